// Bounded rings: back-pressure instead of dropping, and stop() releases everyone.
#include "media/BaseStream.h"
#include "media/SlotRing.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Fills a three-slot ring, then shows that a fourth write waits for a read, and that the values
// come out in the order they went in.
TEST(SlotRing, FullRingBlocksProducerUntilConsumerTakes)
{
    SlotRing<int> ring(3);
    for (int i = 0; i < 3; ++i) {
        int *slot = ring.beginWrite();
        ASSERT_NE(slot, nullptr);
        *slot = i;
        ring.commitWrite();
    }
    EXPECT_EQ(ring.beginWrite(20), nullptr); // full: times out

    std::atomic<bool> written{false};
    std::thread producer([&] {
        int *slot = ring.beginWrite();
        *slot = 3;
        ring.commitWrite();
        written = true;
    });
    // Expects false: the producer must still be waiting after 100 ms, because no slot has been
    // read yet.
    EXPECT_FALSE(zdtest::waitFor([&] { return written.load(); }, 100));
    int *first = ring.beginRead();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 0);
    ring.endRead();
    producer.join();
    EXPECT_TRUE(written);
    // 1 and 2 were queued before the ring filled and 3 came from the blocked producer, so reading
    // 1, 2, 3 shows that the late write queued behind the older ones.
    for (int expect = 1; expect <= 3; ++expect) {
        int *v = ring.beginRead(0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, expect);
        ring.endRead();
    }
    EXPECT_EQ(ring.beginRead(10), nullptr);
}

TEST(SlotRing, StopReleasesBlockedProducerAndConsumer)
{
    SlotRing<int> full(1);
    *full.beginWrite() = 1;
    full.commitWrite();
    SlotRing<int> empty(1);
    std::atomic<int> returned{0};
    std::thread producer([&] {
        EXPECT_EQ(full.beginWrite(), nullptr);
        ++returned;
    });
    std::thread consumer([&] {
        EXPECT_EQ(empty.beginRead(), nullptr);
        ++returned;
    });
    // Either thread returning early would make this true, so both must still be blocked when
    // stop() is called.
    EXPECT_FALSE(zdtest::waitFor([&] { return returned.load() > 0; }, 50));
    full.stop();
    empty.stop();
    producer.join();
    consumer.join();
    EXPECT_EQ(returned, 2);
    // The committed value was not read, yet stop() leaves nothing counted. The next beginWrite()
    // still returns null, so it is the stopped state that refuses it, not a lack of room.
    EXPECT_EQ(full.used(), 0);
    EXPECT_EQ(full.beginWrite(), nullptr);
}

TEST(SlotRing, DrainNeverWaitsAndLeavesAHeldSlotAlone)
{
    SlotRing<int> ring(4);
    int released = 0;
    ring.releaseSlot = [&](int &) { ++released; };
    for (int i = 0; i < 3; ++i) {
        ring.beginWrite();
        ring.commitWrite();
    }
    ASSERT_NE(ring.beginRead(), nullptr); // consumer holds one
    EXPECT_FALSE(ring.tryDrain());
    EXPECT_EQ(released, 0);
    // Three were committed and one is held by the reader, so used() counts the two still queued.
    EXPECT_EQ(ring.used(), 2);
    ring.endRead();
    EXPECT_TRUE(ring.tryDrain());
    // Nothing had been released before endRead(), so the count of 3 covers the two queued slots
    // and the one that was held.
    EXPECT_EQ(released, 3);
    EXPECT_EQ(ring.used(), 0);
    EXPECT_NE(ring.beginWrite(0), nullptr); // the room is back
}

TEST(SlotRing, CancelledProducerGivesUpWithoutTakingASlot)
{
    SlotRing<int> ring(1);
    ring.beginWrite();
    ring.commitWrite();
    std::atomic<bool> cancel{false};
    std::atomic<bool> returned{false};
    // Starts as a non-null dummy, so the null checked after the join must have come from
    // beginWrite().
    int *got = reinterpret_cast<int *>(1);
    std::thread producer([&] {
        got = ring.beginWrite(-1, &cancel);
        returned = true;
    });
    EXPECT_FALSE(zdtest::waitFor([&] { return returned.load(); }, 50));
    cancel = true;
    // Storing to the atomic flag notifies nobody, so the sleeping producer has to be woken. The
    // flag is set first so that the producer finds it true when it wakes.
    ring.wakeProducer();
    producer.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(ring.used(), 1);
    EXPECT_EQ(ring.beginWrite(0, &cancel), nullptr); // still full, still cancelled
    cancel = false;
    ASSERT_NE(ring.beginRead(0), nullptr);
    ring.endRead();
    EXPECT_NE(ring.beginWrite(0, &cancel), nullptr);
}

TEST(Profile68, SpsIsRewrittenToBaseline)
{
    uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x44, 0x00, 0x1f};
    EXPECT_TRUE(zd::media::rewriteProfile68(sps, sizeof sps));
    EXPECT_EQ(sps[5], 0x42);
    uint8_t high[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f};
    EXPECT_FALSE(zd::media::rewriteProfile68(high, sizeof high));
    EXPECT_EQ(high[5], 0x64);
    // Five bytes end just before index 5, the byte that gets rewritten above, so there is nothing
    // to change.
    uint8_t shortOne[] = {0, 0, 0, 1, 0x67};
    EXPECT_FALSE(zd::media::rewriteProfile68(shortOne, sizeof shortOne));
}
