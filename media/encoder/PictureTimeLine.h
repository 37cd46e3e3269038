#pragma once

#include <cstdint>

// Where an output's pictures go on the output's time line, one after the
// other whatever the input's clock does.
//
// A picture that carries only the camera's clock (a stream without times of
// its own) runs back with that clock when the camera sets it back, and a
// live source reopened within one output starts its clock anew. Those are
// still new pictures, shown in the view: stamped as they come, their
// packets would fall behind the ones already sent and be dropped, and the
// output would stand still until the clock came back to where it was. The
// time line goes on one picture after the last instead, and follows the
// clock's own steps from there.
//
// All times are in the frames' unit. Not locked: the encoder's output lock
// guards every call.
class PictureTimeLine {
public:
    // The time a picture may carry at most, either side of zero, in its own
    // unit: the sums on it stay inside 64 bits.
    static constexpr int64_t kMostPictureTime = int64_t(1) << 60;
    // A place on the output's time line may lie further out (it goes on
    // after the clock's steps back), up to this.
    static constexpr int64_t kMostOutputTime = int64_t(1) << 61;

    void reset();
    // Whether a picture has been placed since the reset.
    bool started() const { return m_started; }
    // Whether `t` is the time of the picture placed last (a picture shown
    // twice is encoded once).
    bool isLast(int64_t t) const { return m_started && t == m_lastInput; }
    // The place of the picture placed last.
    int64_t lastPlace() const { return m_lastPlace; }

    // Places a picture at `t` on the input's clock: `*at` is its place, and
    // `*shift` how much further on than before the pictures from this one
    // on lie. A picture less than `minimumGap` after the last goes
    // `interval` (one picture) after it. False, with nothing changed, when
    // the picture has no place (a clock at the end of its range).
    bool place(int64_t t, int64_t interval, int64_t minimumGap, int64_t *at, int64_t *shift);

private:
    bool m_started = false;
    int64_t m_lastInput = 0;
    // Added to a picture's time to place it (moved on at each step back of
    // the input's clock).
    int64_t m_offset = 0;
    int64_t m_lastPlace = 0;
};
