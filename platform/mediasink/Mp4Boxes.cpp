/*
 * Builds the MP4 bytes that surround the encoded media: a fixed 40-byte head placed before it and
 * a "moov" index placed behind it. Both are assembled in memory by a Writer, which reserves each
 * box's size field on opening and fills it in on closing. For the index, sample times are first
 * turned into durations and totals; these feed the headers, and then the sample table is written
 * from the same sample list. The functions keep no state between calls, but the index is right
 * only if the samples are listed in the order in which their bytes lie in the file.
 */
#include "platform/mediasink/Mp4Boxes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace zd::mediasink::mp4 {

// Shifting gives big-endian output whatever the host's byte order. The caller provides four
// writable bytes; 24 becomes 00 00 00 18.
void putBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void putBE64(uint8_t *p, uint64_t v)
{
    putBE32(p, uint32_t(v >> 32));
    putBE32(p + 4, uint32_t(v));
}

namespace {

constexpr uint32_t kMediaTimescale = 10000000; // sample times are in 100 ns
constexpr uint32_t kMovieTimescale = 1000;

// Append-only byte buffer for nested boxes. An open box is remembered by its offset, not by a
// pointer, because appending may reallocate the vector.
class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void zeros(size_t n) { m_out.insert(m_out.end(), n, 0); }
    void tag(const char *t) { m_out.insert(m_out.end(), t, t + 4); }
    void bytes(const std::vector<uint8_t> &b) { m_out.insert(m_out.end(), b.begin(), b.end()); }

    // Returns the offset of a zero size field, to be handed to close() after everything inside the
    // box, nested boxes included, has been appended.
    size_t open(const char *type)
    {
        size_t at = m_out.size();
        u32(0);
        tag(type);
        return at;
    }
    // A full box adds one word after the type: the version in the top 8 bits, the flags in the
    // lower 24.
    size_t openFull(const char *type, uint8_t version, uint32_t flags)
    {
        size_t at = open(type);
        u32((uint32_t(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
    // The size counts the box's own header: "vmhd" comes to 8 + 4 + 8 = 20 bytes. It has 32 bits,
    // which the index must fit.
    void close(size_t at) { putBE32(m_out.data() + at, uint32_t(m_out.size() - at)); }

    // The identity matrix. The first two columns are 16.16 fixed point, the last is 2.30, so 1.0
    // is 0x00010000 in the former and 0x40000000 in the latter.
    void matrix()
    {
        for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
            u32(v);
    }

    std::vector<uint8_t> take() { return std::move(m_out); }

private:
    std::vector<uint8_t> m_out;
};

// Saturates instead of wrapping: a negative difference becomes 0, not a huge duration.
uint32_t clampU32(__int128 v)
{
    return uint32_t(std::clamp<__int128>(v, 0, UINT32_MAX));
}

int64_t clampI64(__int128 v)
{
    return int64_t(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
}

} // namespace

// "ftyp" takes 24 bytes, which puts the 64-bit size at 24 + 8 = 32 and the media at 40. Adding or
// removing a brand moves both, so kMediaDataSizeOffset and kMediaDataStart must change with it.
std::vector<uint8_t> fileHead()
{
    Writer w;
    size_t ftyp = w.open("ftyp");
    w.tag("mp42");
    w.u32(0);
    w.tag("mp42");
    w.tag("isom");
    w.close(ftyp);
    // The media data box's own size field says "see the 64-bit size"; the
    // 64-bit size covers the header only until the file is finalized.
    w.u32(1);
    w.tag("mdat");
    // 4 bytes of size field, 4 of type and 8 of this size make 16.
    w.u64(16);
    return w.take();
}

namespace {

// Sample durations from the times of consecutive samples, and their sums.
struct Durations {
    std::vector<uint32_t> deltas;
    int64_t media = 0;  // in kMediaTimescale units
    uint32_t movie = 0; // in kMovieTimescale units
};

// Times come from the caller's clock and may leap anywhere in the 64-bit
// range; differences and sums are taken wide and clamped to the fields.
Durations sampleDurations(const TrackInfo &track, const std::vector<SampleEntry> &samples)
{
    const uint32_t fps = track.fps ? track.fps : 20;
    // Used only for a lone sample without a known duration; 30 fps gives 333333 units. The
    // fallback rate above keeps the division from meeting zero.
    const int64_t nominal = kMediaTimescale / fps;
    Durations d;
    d.deltas.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        __int128 delta;
        // Each sample lasts until the next one starts. The last has no successor, so it takes the
        // given duration, else repeats the one before. Times 0, 333333 and 666666 with no last
        // duration give three times 333333.
        if (i + 1 < samples.size())
            delta = __int128(samples[i + 1].time) - samples[i].time;
        else if (track.lastDuration > 0)
            delta = track.lastDuration;
        else if (i > 0)
            delta = d.deltas[i - 1];
        else
            delta = nominal;
        // If time steps back, as from 333333 to 200000, the sample gets duration 0. Only
        // differences are stored, so the track starts at 0 whatever the first sample's time is.
        d.deltas[i] = clampU32(delta);
        d.media = clampI64(__int128(d.media) + d.deltas[i]);
    }
    // Multiplying before dividing keeps the fraction of a second: 999999 units become 99 ms,
    // rounded down.
    d.movie = clampU32(__int128(d.media) * kMovieTimescale / kMediaTimescale);
    return d;
}

void movieHeader(Writer &w, uint32_t movieDuration)
{
    size_t mvhd = w.openFull("mvhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(kMovieTimescale);
    w.u32(movieDuration);
    w.u32(0x00010000); // rate 1.0
    w.u16(0x0100);     // volume 1.0
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    w.u32(2); // next track id
    w.close(mvhd);
}

void trackHeader(Writer &w, const TrackInfo &track, uint32_t movieDuration)
{
    size_t tkhd = w.openFull("tkhd", 0, 3); // enabled, in movie
    w.u32(0);
    w.u32(0);
    w.u32(1); // track id
    w.u32(0);
    w.u32(movieDuration);
    w.zeros(8);
    w.u16(0); // layer
    w.u16(0); // alternate group
    w.u16(0); // volume
    w.u16(0);
    w.matrix();
    // Width and height are 16.16 fixed point here, so 1920 is stored as 0x07800000; only the low
    // 16 bits of each survive the shift.
    w.u32(track.width << 16);
    w.u32(track.height << 16);
    w.close(tkhd);
}

void mediaHeader(Writer &w, int64_t mediaDuration)
{
    size_t mdhd = w.openFull("mdhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(kMediaTimescale);
    w.u32(clampU32(mediaDuration));
    // Three 5-bit letters counted from a = 1: u = 21, n = 14, d = 4, so 21 << 10 | 14 << 5 | 4 =
    // 0x55C4.
    w.u16(0x55C4); // "und"
    w.u16(0);
    w.close(mdhd);
}

void handler(Writer &w)
{
    size_t hdlr = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.tag("vide");
    w.zeros(12);
    for (const char *c = "VideoHandler"; *c; ++c)
        w.u8(uint8_t(*c));
    w.u8(0);
    w.close(hdlr);
}

void videoMediaHeader(Writer &w)
{
    size_t vmhd = w.openFull("vmhd", 0, 1);
    w.zeros(8);
    w.close(vmhd);
}

void dataInformation(Writer &w)
{
    size_t dinf = w.open("dinf");
    size_t dref = w.openFull("dref", 0, 0);
    w.u32(1);
    size_t url = w.openFull("url ", 0, 1); // media in this file
    w.close(url);
    w.close(dref);
    w.close(dinf);
}

// The decoder's set-up record. Profile, compatibility and level are copied from SPS bytes 1 to 3,
// after the unit's header byte; a shorter SPS falls back to 66, 0 and 30. A missing parameter set
// is written as a count of 0.
void avcConfiguration(Writer &w, const TrackInfo &track)
{
    size_t avcC = w.open("avcC");
    w.u8(1);
    w.u8(track.sps.size() > 1 ? track.sps[1] : 66);
    w.u8(track.sps.size() > 2 ? track.sps[2] : 0);
    w.u8(track.sps.size() > 3 ? track.sps[3] : 30);
    // The low two bits hold the length size minus one, so 3 means 4 bytes and must match the
    // prefixes in the media data; the upper six bits are reserved ones.
    w.u8(0xFF); // 4-byte length fields
    w.u8(uint8_t(0xE0 | (track.sps.empty() ? 0 : 1)));
    if (!track.sps.empty()) {
        w.u16(uint16_t(track.sps.size()));
        w.bytes(track.sps);
    }
    w.u8(track.pps.empty() ? 0 : 1);
    if (!track.pps.empty()) {
        w.u16(uint16_t(track.pps.size()));
        w.bytes(track.pps);
    }
    w.close(avcC);
}

void sampleDescription(Writer &w, const TrackInfo &track)
{
    size_t stsd = w.openFull("stsd", 0, 0);
    w.u32(1);
    size_t avc1 = w.open("avc1");
    w.zeros(6);
    w.u16(1); // data reference index
    w.zeros(16);
    w.u16(uint16_t(track.width));
    w.u16(uint16_t(track.height));
    w.u32(0x00480000); // 72 dpi
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1); // frames per sample
    w.zeros(32);
    w.u16(0x0018);
    w.u16(0xFFFF);
    avcConfiguration(w, track);
    w.close(avc1);
    w.close(stsd);
}

// Equal durations in a row share one entry.
void timeToSample(Writer &w, const std::vector<uint32_t> &deltas)
{
    size_t stts = w.openFull("stts", 0, 0);
    // Pairs of count and duration: 5, 5, 7 becomes (2, 5), (1, 7). Only neighbours merge, since
    // the order carries the timing.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t d : deltas) {
        if (!runs.empty() && runs.back().second == d)
            ++runs.back().first;
        else
            runs.emplace_back(1, d);
    }
    w.u32(uint32_t(runs.size()));
    for (const auto &r : runs) {
        w.u32(r.first);
        w.u32(r.second);
    }
    w.close(stts);
}

// Lists keyframes by sample number, counted from 1: indexes 0 and 30 are written as 1 and 31. The
// count precedes the list, hence two passes.
void syncSamples(Writer &w, const std::vector<SampleEntry> &samples)
{
    size_t stss = w.openFull("stss", 0, 0);
    uint32_t keys = 0;
    for (const auto &s : samples)
        keys += s.keyframe ? 1 : 0;
    w.u32(keys);
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].keyframe)
            w.u32(uint32_t(i + 1));
    w.close(stss);
}

// All samples lie back to back in one chunk.
void sampleToChunk(Writer &w, const std::vector<SampleEntry> &samples)
{
    size_t stsc = w.openFull("stsc", 0, 0);
    w.u32(samples.empty() ? 0 : 1);
    if (!samples.empty()) {
        // First chunk 1, all samples in it, sample description 1.
        w.u32(1);
        w.u32(uint32_t(samples.size()));
        w.u32(1);
    }
    w.close(stsc);
}

void sampleSizes(Writer &w, const std::vector<SampleEntry> &samples)
{
    size_t stsz = w.openFull("stsz", 0, 0);
    // Zero means there is no common size and one size per sample follows. Readers find a sample by
    // adding up the sizes before it, so one wrong entry shifts all later samples.
    w.u32(0);
    w.u32(uint32_t(samples.size()));
    for (const auto &s : samples)
        w.u32(s.size);
    w.close(stsz);
}

void chunkOffsets(Writer &w, const std::vector<SampleEntry> &samples)
{
    size_t co64 = w.openFull("co64", 0, 0);
    w.u32(samples.empty() ? 0 : 1);
    // The offset counts from the start of the file, not of the "mdat" box.
    if (!samples.empty())
        w.u64(kMediaDataStart);
    w.close(co64);
}

void sampleTable(Writer &w, const TrackInfo &track, const std::vector<SampleEntry> &samples,
                 const std::vector<uint32_t> &deltas)
{
    size_t stbl = w.open("stbl");
    sampleDescription(w, track);
    timeToSample(w, deltas);
    syncSamples(w, samples);
    sampleToChunk(w, samples);
    sampleSizes(w, samples);
    chunkOffsets(w, samples);
    w.close(stbl);
}

void media(Writer &w, const TrackInfo &track, const std::vector<SampleEntry> &samples, const Durations &durations)
{
    size_t mdia = w.open("mdia");
    mediaHeader(w, durations.media);
    handler(w);
    size_t minf = w.open("minf");
    videoMediaHeader(w);
    dataInformation(w);
    sampleTable(w, track, samples, durations.deltas);
    w.close(minf);
    w.close(mdia);
}

} // namespace

std::vector<uint8_t> movieBox(const TrackInfo &track, const std::vector<SampleEntry> &samples)
{
    // Computed first, because the movie and track headers carry the total duration and precede the
    // sample table.
    const Durations durations = sampleDurations(track, samples);
    Writer w;
    size_t moov = w.open("moov");
    movieHeader(w, durations.movie);
    size_t trak = w.open("trak");
    trackHeader(w, track, durations.movie);
    media(w, track, samples, durations);
    w.close(trak);
    w.close(moov);
    return w.take();
}

} // namespace zd::mediasink::mp4
