#pragma once

#include <cstdint>
#include <deque>
#include <memory>

extern "C" {
struct AVPacket;
}

// Where an output's sound goes on the output's time line, beside its
// pictures, whatever the input's clocks do.
//
// The pictures are placed one after the other: when the input's clock
// steps back (a seek back, a camera setting its clock back, a source
// reopened), the pictures after the step go on one picture after the last
// (the step moves them `shift` later than their own times say). The sound
// has a clock of its own, which jumps with the pictures' when the input
// moves (a seek, a reopen) and not when only the camera's clock is set. So
// the sound keeps the place its own clock gives it while that runs on, and
// where it jumps it follows the pictures' step that the same move made: the
// one whose first picture shows the moment the sound jumped to. Sound that
// jumps back before that step has come waits for it; one whose pictures
// never step (its own source reopened alone) goes on after the sound
// before it once the pictures have moved on a while. Either side may run
// seconds ahead of the other (a loaded machine draws late): sound placed
// ahead of the pictures and not yet handed on gives way to the sound of
// the move. Every packet goes later than the one before, as a live muxer
// wants; one that cannot is left out.
//
// All times are in one unit (the sound's: 1/sample rate), on the input's
// clock for the sound handed in and on the output's time line for the
// pictures and for what comes out. `placed` is the caller's list of placed
// packets not yet handed on, oldest first. Not locked: the encoder's output
// lock guards every call.
class SoundTimeLine {
public:
    using Packets = std::deque<std::shared_ptr<AVPacket>>;

    // Starts afresh for an output whose sound counts `unitsPerSecond`
    // units a second.
    void reset(int64_t unitsPerSecond);

    // The pictures stepped: those from now on lie `shift` later than
    // before on the output's time line, the first of them at `at`.
    void picturesStepped(int64_t shift, int64_t at, Packets *placed);
    // A picture went on the output's time line at `at`.
    void picturePlaced(int64_t at, Packets *placed);
    // A sound packet of `duration` (its own when it has one) on the input's
    // clock; it is appended to `placed` with its time on the output's time
    // line, kept until the pictures show where it goes, or freed.
    void add(AVPacket *packet, int64_t duration, Packets *placed);
    // The output ends: sound still waiting goes on after the sound before it.
    void flush(Packets *placed);

    // Whether sound has been placed at `at` on the output's time line or later.
    bool reached(int64_t at) const { return m_havePlaced && m_lastPlaced >= at; }

    // Sound packets left out so far (they would have gone back in time,
    // gave way to the sound of a move, ran further ahead of the pictures
    // than kMostHeldSeconds, or had a time no clock can hold).
    int dropped() const { return m_dropped; }

    // How far either side may run ahead of the other.
    static constexpr int64_t kMostLeadSeconds = 3;
    // Sound kept for pictures that have not come (an input whose pictures
    // stopped, or that has none): beyond this much, the oldest goes.
    static constexpr int64_t kMostHeldSeconds = 120;
    // Times further from zero than this (in the sound's units) are refused:
    // the sums on them must stay inside 64 bits.
    static constexpr int64_t kMostTime = int64_t(1) << 60;

private:
    struct Step {
        int64_t shift;
        int64_t at;
        int64_t soundSince; // sound that went on without a jump since the step
    };
    // Where a step's first picture lay on the sound's own clock.
    int64_t soundTimeOf(const Step &step) const { return step.at - step.shift - m_offset; }
    // Sound starting at `start` on the output's time line takes the place of
    // what was placed there and is not handed on yet.
    void giveWay(int64_t start, Packets *placed);
    void place(const std::shared_ptr<AVPacket> &packet, Packets *placed);
    void placeWaiting(Packets *placed);
    // Drops the oldest of `packets` while they span more than kMostHeldSeconds.
    void keepHeldBounded(Packets *packets);

    // A second in the sound's units; also how far the moment the sound
    // jumps to may lie from the one a step's first picture shows (a seek
    // lands on a key picture before its place).
    int64_t m_unitsPerSecond = 1;
    static constexpr size_t kMostSteps = 16;
    // Steps of the pictures the sound has not followed, nor outlasted.
    std::deque<Step> m_steps;
    // Added to the sound's own times.
    int64_t m_offset = 0;
    bool m_haveSound = false;
    int64_t m_next = 0; // where the sound goes on without a jump (input clock)
    bool m_havePlaced = false;
    int64_t m_lastPlaced = 0;  // output time of the last packet placed
    int64_t m_lastPicture = 0; // output time of the newest picture
    // Sound that jumped back, until the pictures step too.
    Packets m_waiting;
    int64_t m_waitingSince = 0; // the newest picture's time when it jumped
    int m_dropped = 0;
    bool m_toldHeldBound = false;
};
