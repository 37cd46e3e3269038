#pragma once

#include <cstdint>
#include <limits>

extern "C" {
#include <libavutil/rational.h>
}

namespace zd::media {

// The media library's no-value marker and its neighbours count as time 0.
constexpr int64_t kNoValueFloor = -8646911284551352320LL;

// Synchronizer time markers (microseconds).
constexpr int64_t PTS_UNSET = std::numeric_limits<int64_t>::min() + 1;
constexpr int64_t PTS_NOT_STARTED = std::numeric_limits<int64_t>::min() + 2;
constexpr float TIME_NONE = -9.223372036854775808e18f;

// A stream time in `timeBase` units as microseconds on the input's time line.
int64_t toMicroseconds(int64_t t, AVRational timeBase);

} // namespace zd::media
