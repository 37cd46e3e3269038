// One output's state: the phases it may move through, who wins when
// threads race to move it, and whose news is told.
#include "media/encoder/OutputState.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using Phase = OutputState::Phase;

// An output walked to `phase` by the one way there is (Open: through Connecting).
void walkTo(OutputState &output, Phase phase)
{
    if (phase == Phase::Ended) {
        ASSERT_TRUE(output.end());
        return;
    }
    const Phase path[] = {Phase::Announced, Phase::Opening,
                          phase == Phase::Sending ? Phase::Sending : Phase::Connecting, Phase::Open};
    for (Phase p : path) {
        if (output.phase() == phase)
            return;
        ASSERT_TRUE(output.moveTo(p));
    }
}

TEST(OutputState, PhasesGoForwardOneWayOrStraightToTheirEnd)
{
    const struct {
        Phase from;
        Phase to;
        bool moves;
    } cases[] = {
        {Phase::Started, Phase::Announced, true},
        {Phase::Announced, Phase::Opening, true},
        {Phase::Opening, Phase::Connecting, true},
        {Phase::Connecting, Phase::Open, true},
        // A destination connected ahead opens before the held pictures go.
        {Phase::Opening, Phase::Sending, true},
        {Phase::Sending, Phase::Open, true},
        // A second picture does not post a second open.
        {Phase::Opening, Phase::Opening, false},
        {Phase::Announced, Phase::Announced, false},
        // Nothing is skipped: an open is posted only by a picture of an
        // announced input, and held pictures go before the destination opens.
        {Phase::Started, Phase::Opening, false},
        {Phase::Announced, Phase::Connecting, false},
        {Phase::Opening, Phase::Open, false},
        {Phase::Announced, Phase::Sending, false},
        // One way or the other, never both.
        {Phase::Sending, Phase::Connecting, false},
        {Phase::Connecting, Phase::Sending, false},
        // Nothing goes back.
        {Phase::Open, Phase::Opening, false},
        {Phase::Connecting, Phase::Announced, false},
        {Phase::Open, Phase::Sending, false},
        // Any phase ends; an ended output stays ended (a stale picture,
        // or the open step of a stopped output, opens nothing).
        {Phase::Started, Phase::Ended, true},
        {Phase::Opening, Phase::Ended, true},
        {Phase::Sending, Phase::Ended, true},
        {Phase::Open, Phase::Ended, true},
        {Phase::Ended, Phase::Ended, false},
        {Phase::Ended, Phase::Started, false},
        {Phase::Ended, Phase::Announced, false},
        {Phase::Ended, Phase::Opening, false},
        {Phase::Ended, Phase::Sending, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << int(c.from) << " to " << int(c.to));
        OutputState output(1);
        walkTo(output, c.from);
        EXPECT_EQ(output.moveTo(c.to), c.moves);
        EXPECT_EQ(output.phase(), c.moves ? c.to : c.from);
    }
}

TEST(OutputState, WhatEachPhaseTakes)
{
    const struct {
        Phase phase;
        bool announced; // a picture goes to it, is held for it, or opens it
        bool passes;    // the encoder takes its pictures directly
        bool holds;     // its pictures are held
        bool awaits;    // nothing of it can have reached its destination
    } cases[] = {
        {Phase::Started, false, false, false, false}, {Phase::Announced, true, false, false, false},
        {Phase::Opening, true, false, true, true},    {Phase::Sending, true, false, true, false},
        {Phase::Connecting, true, true, false, true}, {Phase::Open, true, true, false, false},
        {Phase::Ended, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.phase));
        OutputState output(1);
        walkTo(output, c.phase);
        ASSERT_EQ(output.phase(), c.phase);
        EXPECT_EQ(output.isAnnounced(), c.announced);
        EXPECT_EQ(output.passesPictures(), c.passes);
        EXPECT_EQ(output.holdsPictures(), c.holds);
        EXPECT_EQ(output.awaitsDestination(), c.awaits);
        EXPECT_EQ(output.hasEnded(), c.phase == Phase::Ended);
    }
}

// The first pictures of an output race on several pool threads to post its
// open, and a stop races with them: one of them posts it, once, and the
// stop wins over every move after it.
TEST(OutputState, ThreadsRacingToMoveItOnMoveItOnce)
{
    for (int round = 0; round < 200; ++round) {
        OutputState output(7);
        ASSERT_TRUE(output.moveTo(Phase::Announced));
        std::atomic<int> opened{0}, ended{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                if (output.moveTo(Phase::Opening))
                    ++opened;
                if (output.end())
                    ++ended;
            });
        go = true;
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(opened.load(), 1);
        EXPECT_EQ(ended.load(), 1);
        EXPECT_FALSE(output.moveTo(Phase::Connecting));
    }
}

TEST(OutputState, NewsIsToldThroughItsGateUntilItIsSilenced)
{
    std::vector<int> told;
    OutputState output(3);
    // Without a gate, told at once.
    output.tell([&] { told.push_back(1); });
    std::vector<std::function<void()>> gated;
    output.setNewsGate([&](std::function<void()> news) { gated.push_back(std::move(news)); });
    output.tell([&] { told.push_back(2); });
    ASSERT_EQ(gated.size(), 1u);
    gated.front()();
    // A finished file's failure at its close is still its page's news,
    // though it takes no more pictures.
    ASSERT_TRUE(output.end());
    output.tell([&] { told.push_back(3); });
    ASSERT_EQ(gated.size(), 2u);
    gated.back()();
    // Stopped, or replaced by a next output: nothing more of it is told.
    output.silence();
    EXPECT_FALSE(output.newsCounts());
    output.tell([&] { told.push_back(4); });
    EXPECT_EQ(gated.size(), 2u);
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
}

} // namespace
