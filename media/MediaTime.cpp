/*
 * Rescales stream timestamps to microseconds, answering 0 for unusable input.
 */
#include "media/MediaTime.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace zd::media {

int64_t toMicroseconds(int64_t t, AVRational timeBase)
{
    if (t < kNoValueFloor || timeBase.den == 0)
        return 0;
    // For example, 45000 in a 1/90000 time base gives 500000.
    return av_rescale_q(t, timeBase, AV_TIME_BASE_Q);
}

} // namespace zd::media
