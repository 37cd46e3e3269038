#include "platform/memory/WorkingSetTrim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

using zd::platform::TrimmableMapping;

namespace {

std::vector<TrimmableMapping> readList(const std::string &text, std::size_t capacity = 64)
{
    std::vector<TrimmableMapping> out(capacity);
    std::FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!in)
        return {};
    out.resize(zd::platform::readTrimmableMappings(in, out.data(), out.size()));
    std::fclose(in);
    return out;
}

// One mapping of a list in the kernel's form.
std::string mapping(const char *range, const char *perms, const char *inode, const std::string &path, int rssKb,
                    int anonymousKb, int swapKb, const char *flags)
{
    std::string s = std::string(range) + " " + perms + " 00001000 fe:01 " + inode + "                    " + path
        + "\nSize:                128 kB\nRss:                 " + std::to_string(rssKb) + " kB\nPss:        10 kB\n";
    if (anonymousKb >= 0)
        s += "Anonymous:           " + std::to_string(anonymousKb) + " kB\n";
    s += "AnonHugePages:         0 kB\nSwap:                " + std::to_string(swapKb)
        + " kB\nLocked:                0 kB\nVmFlags: " + flags + "\n";
    return s;
}

} // namespace

// Only a private, read-only file mapping holding nothing but the file's own
// pages may be given back; everything else the list shows is left alone.
TEST(WorkingSetTrimList, TakesOnlyUnchangedPrivateReadOnlyFileMappings)
{
    const std::string lib = "/usr/lib/x86_64-linux-gnu/libfoo.so.1";
    const std::string longPath = "/usr/lib/" + std::string(900, 'x') + ".so";
    struct Case {
        const char *what;
        std::string text;
        bool taken;
    } cases[] = {
        {"code", mapping("7f0000000000-7f0000020000", "r-xp", "4242", lib, 64, 0, 0, "rd ex mr mw me sd"), true},
        {"constants", mapping("7f0000020000-7f0000030000", "r--p", "4242", lib, 12, 0, 0, "rd mr mw me sd"), true},
        {"path longer than a line buffer",
         mapping("7f0000030000-7f0000031000", "r--p", "77", longPath, 4, 0, 0, "rd mr mw me sd"), true},
        {"relocated (changed) pages",
         mapping("7f0000040000-7f0000041000", "r--p", "4242", lib, 4, 4, 0, "rd mr mw me ac sd"), false},
        {"changed pages swapped out",
         mapping("7f0000041000-7f0000042000", "r--p", "4242", lib, 0, 0, 4, "rd mr mw me ac sd"), false},
        {"writable", mapping("7f0000042000-7f0000043000", "rw-p", "4242", lib, 4, 0, 0, "rd wr mr mw me sd"), false},
        {"shared", mapping("7f0000050000-7f0000060000", "r--s", "4242", lib, 64, 0, 0, "rd sh mr me sd"), false},
        {"locked", mapping("7f0000060000-7f0000061000", "r--p", "4242", lib, 4, 0, 0, "rd mr mw me lo sd"), false},
        {"a device's", mapping("7f0000062000-7f0000063000", "r--p", "9", "/dev/dri/card0", 4, 0, 0, "rd io pf"), false},
        {"nothing resident", mapping("7f0000064000-7f0000065000", "r--p", "4242", lib, 0, 0, 0, "rd mr"), false},
        {"no anonymous count", mapping("7f0000066000-7f0000067000", "r--p", "4242", lib, 4, -1, 0, "rd mr"), false},
        {"inaccessible", mapping("7f0000068000-7f0000069000", "---p", "4242", lib, 4, 0, 0, "mr mw me"), false},
        {"anonymous", mapping("7f0000070000-7f0000080000", "r--p", "0", "", 64, 64, 0, "rd mr mw me ac"), false},
        {"heap", mapping("55550000-55560000", "rw-p", "0", "[heap]", 64, 64, 0, "rd wr mr mw me ac"), false},
        {"vdso", mapping("7fff00000000-7fff00002000", "r-xp", "0", "[vdso]", 8, 0, 0, "rd ex mr mw me de"), false},
    };
    std::string all;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<TrimmableMapping> got = readList(c.text);
        ASSERT_EQ(got.size(), c.taken ? 1u : 0u);
        all += c.text;
    }
    // In one list, in address order, each with its resident size.
    const std::vector<TrimmableMapping> got = readList(all);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].start, 0x7f0000000000u);
    EXPECT_EQ(got[0].end, 0x7f0000020000u);
    EXPECT_EQ(got[0].residentKb, 64u);
    EXPECT_EQ(got[1].residentKb, 12u);
    EXPECT_EQ(got[2].start, 0x7f0000030000u);
    // The list stops at the bound.
    EXPECT_EQ(readList(all, 2).size(), 2u);
    // A list cut inside a mapping's fields gives no half-read mapping.
    EXPECT_TRUE(readList(cases[0].text.substr(0, cases[0].text.find("Anonymous"))).empty());
}

#if defined(__linux__) && defined(__GLIBC__)

namespace {

// Resident kB of this process's mappings that start in [lo, hi).
std::uint64_t residentKbIn(std::uintptr_t lo, std::uintptr_t hi)
{
    std::FILE *smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps)
        return 0;
    std::uint64_t kb = 0;
    bool inside = false;
    char line[4096];
    while (std::fgets(line, sizeof(line), smaps)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2) {
            inside = start >= lo && start < hi;
            continue;
        }
        if (inside && std::strncmp(line, "Rss:", 4) == 0)
            kb += std::strtoull(line + 4, nullptr, 10);
    }
    std::fclose(smaps);
    return kb;
}

// The largest read-only segment of the loaded object whose name contains
// `name`.
struct Segment {
    const unsigned char *start = nullptr;
    std::size_t size = 0;
};

Segment readOnlySegmentOf(const char *name)
{
    struct Search {
        const char *name;
        Segment found;
    } search{name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto &s = *static_cast<Search *>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, s.name))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W) && ph.p_memsz > s.found.size)
                    s.found = {reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr),
                               std::size_t(ph.p_memsz)};
            }
            return 1;
        },
        &search);
    return search.found;
}

std::uint64_t checksum(const unsigned char *at, std::size_t size)
{
    std::uint64_t sum = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i)
        sum = (sum ^ at[i]) * 1099511628211ull;
    return sum;
}

// Written at run time: the test program's own writable data, a private
// mapping of its file.
volatile int g_changedData = 1;

// Constants of the test program with whole pages of their own, one of which
// the test changes.
alignas(4096) const unsigned char kConstants[3 * 4096] = {1, 2, 3, 4, 5, 6, 7, 8};

} // namespace

// The constants of a real library (the Unicode tables Qt loads) are given
// back once touched and read the same when they fault in again; a page of
// constants the process changed, and a writable segment it wrote, keep
// their bytes.
TEST(WorkingSetTrim, GivesBackLibraryPagesAndKeepsChangedOnes)
{
    const Segment data = readOnlySegmentOf("libicudata");
    if (!data.start)
        GTEST_SKIP() << "no Unicode data library loaded";
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t lo = std::uintptr_t(data.start) & ~(page - 1);
    const std::uintptr_t hi = (std::uintptr_t(data.start) + data.size + page - 1) & ~(page - 1);
    ASSERT_GT(hi - lo, 64 * page);

    // A page of constants changed the way a loader relocates one.
    ASSERT_EQ(page, 4096u);
    auto *changed = const_cast<volatile unsigned char *>(kConstants + 4096);
    ASSERT_EQ(mprotect(const_cast<unsigned char *>(kConstants + 4096), page, PROT_READ | PROT_WRITE), 0);
    changed[100] = 0x5a;
    ASSERT_EQ(mprotect(const_cast<unsigned char *>(kConstants + 4096), page, PROT_READ), 0);
    g_changedData = 42;

    const std::uint64_t before = checksum(data.start, data.size);
    const std::uint64_t residentBefore = residentKbIn(lo, hi);
    ASSERT_GT(residentBefore * 1024, (hi - lo) / 2);

    const zd::platform::TrimResult r = zd::platform::trimStartupWorkingSet();
    ASSERT_EQ(r.status, zd::platform::TrimStatus::Trimmed);
    EXPECT_GT(r.mappings, 0);
    EXPECT_GE(r.bytes, (hi - lo) / 4);
    EXPECT_LT(residentKbIn(lo, hi) * 4, residentBefore);

    EXPECT_EQ(changed[100], 0x5a);
    EXPECT_EQ(changed[101], 0);
    EXPECT_EQ(checksum(data.start, data.size), before);
    EXPECT_EQ(g_changedData, 42);
}

#endif
