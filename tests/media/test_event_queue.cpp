/*
 * Checks which posted record types change the event queue's remembered values, that post owns and
 * destroys the record it is given, and that all threads get the same queue. The tests share that
 * one process-wide instance, so those that read remembered values clear them first. They read them
 * only after post has returned or the posting threads have joined.
 */
#include "media/events/EventQueue.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

int g_destroyed = 0;

struct CountedCallback : Callback {
    using Callback::Callback;
    // post sees only a Callback pointer, so this count rises only because the base destructor is
    // virtual.
    ~CountedCallback() override { ++g_destroyed; }
};

void resetRemembered()
{
    auto *q = EventQueue::instance();
    q->lastPlaybackState = 0;
    q->lastRecordingState = 0;
    q->lastSaveResult = 0;
}

} // namespace

TEST(Callback, DefaultsOfEveryField)
{
    Callback c(5, 1);
    EXPECT_EQ(c.type, 5);
    EXPECT_EQ(c.value, 1);
    EXPECT_EQ(c.param1, -1);
    EXPECT_EQ(c.param2, -1);
    EXPECT_EQ(c.param3, -1);
    EXPECT_EQ(c.progress, 0.0);
    EXPECT_TRUE(c.path.isEmpty());
    EXPECT_TRUE(c.message.isEmpty());
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.context, nullptr);
    EXPECT_EQ(c.extra, nullptr);
    EXPECT_EQ(c.extraSize, 0);
}

TEST(EventQueue, RemembersLatestValuePerKind)
{
    struct Case {
        int type, value;
        int playback, recording, save;
    };
    // Applied in order; each row lists the remembered values after its post.
    const Case cases[] = {
        {2, 3, 3, 0, 0}, {2, 1, 1, 0, 0}, // a later playback state overwrites the earlier one
        {4, 2, 1, 2, 0}, {3, 1, 1, 2, 1}, {3, 0, 1, 2, 0},
        {1, 1, 1, 2, 0}, // seek, encoder error, upload, video opened: remembered nowhere
        {7, 0, 1, 2, 0}, {6, 0, 1, 2, 0}, {2, 4, 4, 2, 0},
    };
    resetRemembered();
    auto *q = EventQueue::instance();
    // The rows build on each other: once type 4 has stored 2 as the recording state, the type 3
    // rows change only the save result, to 1 and back to 0.
    for (const Case &c : cases) {
        q->post(new Callback(c.type, c.value));
        EXPECT_EQ(q->lastPlaybackState, c.playback) << c.type << "/" << c.value;
        EXPECT_EQ(q->lastRecordingState, c.recording) << c.type << "/" << c.value;
        EXPECT_EQ(q->lastSaveResult, c.save) << c.type << "/" << c.value;
    }
    // An upload progress record leaves every remembered value alone.
    auto *upload = new Callback(8, 2);
    upload->progress = 37.5;
    q->post(upload);
    EXPECT_EQ(q->lastPlaybackState, 4);
    EXPECT_EQ(q->lastRecordingState, 2);
    EXPECT_EQ(q->lastSaveResult, 0);
}

TEST(EventQueue, PostDestroysRecordWithItsBuffer)
{
    g_destroyed = 0;
    auto *shot = new CountedCallback(5, 1);
    shot->param1 = 64;
    shot->param2 = 32;
    shot->path = QStringLiteral("/tmp/x.jpg");
    // The test never frees these 6144 bytes, so destroying the record has to.
    shot->data = static_cast<uint8_t *>(std::malloc(64 * 32 * 3));
    std::memset(shot->data, 0x7f, 64 * 32 * 3);
    EventQueue::instance()->post(shot); // the buffer leak would show under LeakSanitizer
    EXPECT_EQ(g_destroyed, 1);
    // A null record must be accepted; this step passes by not crashing.
    EventQueue::instance()->post(nullptr);
}

TEST(EventQueue, OneInstanceAcrossThreadsAndConcurrentPosts)
{
    resetRemembered();
    std::vector<EventQueue *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread writes only its own element of the presized vector, so no lock is needed.
        // The index is captured by value because the loop changes it while threads run.
        threads.emplace_back([i, &seen] {
            seen[i] = EventQueue::instance();
            for (int n = 0; n < 1000; ++n)
                seen[i]->post(new Callback(2, 2));
        });
    }
    for (auto &t : threads)
        t.join();
    for (EventQueue *q : seen)
        EXPECT_EQ(q, EventQueue::instance());
    EXPECT_EQ(EventQueue::instance()->lastPlaybackState, 2);
}
