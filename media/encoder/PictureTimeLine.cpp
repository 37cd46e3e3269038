#include "media/encoder/PictureTimeLine.h"

void PictureTimeLine::reset()
{
    m_started = false;
    m_lastInput = m_offset = m_lastPlace = 0;
}

bool PictureTimeLine::place(int64_t t, int64_t interval, int64_t minimumGap, int64_t *at, int64_t *shift)
{
    if (!m_started) {
        m_started = true;
        m_offset = 0;
        m_lastInput = t;
        m_lastPlace = *at = t;
        *shift = 0;
        return true;
    }
    // A live container counts in milliseconds, and of two pictures at one
    // of its times the second is refused by whoever decodes the stream: a
    // picture stamped closer than `minimumGap` to the last (the player's
    // times around a clock set back can be microseconds apart) steps too.
    int64_t next = 0;
    int64_t offset = m_offset;
    if (__builtin_add_overflow(t, m_offset, &next) || next <= m_lastPlace || next - m_lastPlace < minimumGap) {
        if (__builtin_add_overflow(m_lastPlace, interval, &next) || __builtin_sub_overflow(next, t, &offset))
            return false;
    }
    // A clock that keeps jumping from one end of its range to the other
    // would carry the time line past what the sums on it can hold: both the
    // time line and the offset stay within a few kMostPictureTime, so the
    // shift fits.
    if (next < -kMostOutputTime || next > kMostOutputTime || offset < -kMostOutputTime - kMostPictureTime
        || offset > kMostOutputTime + kMostPictureTime)
        return false;
    *shift = offset - m_offset;
    m_offset = offset;
    m_lastInput = t;
    m_lastPlace = *at = next;
    return true;
}
