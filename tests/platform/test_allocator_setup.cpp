#include "platform/memory/AllocatorSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>

namespace {

// The heaps the allocator has made so far, as its own report lists them.
int heapCount()
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out)
        return -1;
    malloc_info(0, out);
    std::fclose(out);
    int heaps = 0;
    for (const char *at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++heaps;
    std::free(text);
    return heaps;
}

} // namespace

// Threads that allocate at once each get a heap of their own unless the
// limit holds; a set-up that silently did nothing would leave one per thread.
TEST(AllocatorSetup, ThreadsAllocatingAtOnceShareTheLimitedHeaps)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator stands in for glibc's and has no such heaps.
    EXPECT_FALSE(zd::platform::limitAllocatorArenas(2));
    return;
#endif
    const int before = heapCount();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(zd::platform::limitAllocatorArenas(2));

    constexpr int kThreads = 8;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            void *block = std::malloc(4096);
            ++holding;
            while (!release.load())
                std::this_thread::yield();
            std::free(block);
        });
    }
    while (holding.load() < kThreads)
        std::this_thread::yield();
    const int during = heapCount();
    release = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_LE(during, std::max(before, 2));
}

#endif
