#pragma once

// Box layout of the growing MP4 file: the fixed head written before any media
// and the index written behind the media data at the end.

#include <cstdint>
#include <vector>

namespace zd::mediasink::mp4 {

struct SampleEntry {
    uint32_t size = 0; // bytes in the media data, length fields included
    int64_t time = 0;  // 100-nanosecond units
    bool keyframe = false;
};

struct TrackInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::vector<uint8_t> sps; // without start code or length
    std::vector<uint8_t> pps;
    int64_t lastDuration = 0; // duration of the last sample, 0 when unknown
};

// "ftyp" followed by the header of an "mdat" box in its 64-bit size form.
std::vector<uint8_t> fileHead();
// Offset of the 8-byte size of the media data box inside fileHead().
constexpr uint64_t kMediaDataSizeOffset = 32;
// Offset of the first byte of media inside fileHead().
constexpr uint64_t kMediaDataStart = 40;

// The "moov" box for samples stored back to back from kMediaDataStart on.
std::vector<uint8_t> movieBox(const TrackInfo &track, const std::vector<SampleEntry> &samples);

void putBE32(uint8_t *p, uint32_t v);
void putBE64(uint8_t *p, uint64_t v);

} // namespace zd::mediasink::mp4
