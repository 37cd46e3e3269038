/*
 * Reads duration, picture size, frame rate and bitrate from a recorded file, choosing the method
 * by extension. For MP4 it walks the boxes in file order with one flat loop, where the movie
 * header's time scale feeds the track header's seconds, and those feed the rates taken from the
 * sample tables. For TS it lets FFmpeg estimate the values and takes the time its video streams
 * share. Facts that are not found stay 0.
 */
#include "media/recording/MediaInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// Reads a big-endian number, the byte order of MP4 boxes. On a short read the value is left as it
// was.
bool readU32(FILE *f, uint32_t *value)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    *value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    return true;
}

// Lists the boxes whose content is itself boxes that the walk has to enter. The type must be
// zero-terminated.
bool isContainer(const char *type)
{
    static const char *const containers[] = {"trak", "stbl", "minf", "moov", "mdia", "edts", "dinf"};
    for (const char *c : containers)
        if (std::strcmp(type, c) == 0)
            return true;
    return false;
}

} // namespace

MediaInfo MediaInfo::probe(const std::string &path)
{
    const size_t dot = path.rfind('.');
    // The comparison is case-sensitive, so "MP4" is not handled. A path without a dot is compared
    // whole.
    const std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    if (ext == "mp4")
        return readMp4Info(path);
    if (ext == "ts")
        return readTsInfo(path);
    return {};
}

double MediaInfo::durationOf(const std::string &path)
{
    return probe(path).duration;
}

MediaInfo MediaInfo::readMp4Info(const std::string &path)
{
    MediaInfo info;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return info;
    FILE *f = file.get();
    uint32_t timeScale = 0;
    // Stays 0 until a track header with a height is seen; sample tables met before that add
    // nothing to the rates.
    uint32_t trackSeconds = 0;
    for (;;) {
        const off_t boxStart = ftello(f);
        uint32_t size = 0;
        char type[5] = {};
        if (!readU32(f, &size) || std::fread(type, 1, 4, f) != 4)
            break;
        // A zero size ends the walk. Sizes below the header's own length would
        // loop or run backwards: they end it too. The 64-bit form is what the
        // media data of a record past 4 GiB has, with the movie box behind it.
        uint64_t boxSize = size;
        if (size == 1) {
            uint32_t high = 0, low = 0;
            if (!readU32(f, &high) || !readU32(f, &low))
                break;
            boxSize = (uint64_t(high) << 32) | low;
            // The long form has a 16-byte header, so a smaller size is invalid. The upper bound
            // keeps boxStart + boxSize from overflowing a signed 64-bit number.
            if (boxSize < 16 || boxSize > uint64_t(INT64_MAX) - uint64_t(boxStart))
                break;
        } else if (size < 8) {
            break;
        }
        const off_t payload = ftello(f);
        const off_t boxEnd = boxStart + off_t(boxSize);
        if (std::strcmp(type, "mvhd") == 0) {
            uint32_t w[5];
            bool ok = true;
            for (uint32_t &word : w)
                ok = ok && readU32(f, &word);
            if (ok) {
                // Word 3 holds ticks per second and word 4 the length in ticks: 1000 and 10000
                // give 10 s.
                timeScale = w[3];
                if (timeScale != 0)
                    info.duration = double(w[4]) / double(timeScale);
            }
        } else if (std::strcmp(type, "tkhd") == 0 && boxEnd - payload >= 42) {
            uint32_t trackDuration = 0;
            uint32_t w = 0, h = 0;
            // Width and height are 16.16 fixed point in the last 8 bytes. Starting 2 bytes early
            // puts the whole part in the low half of each word: with zeros before it, a width
            // stored as 07 80 00 00 reads as 1920. The first track with a height wins; audio
            // tracks normally have none.
            if (fseeko(f, payload + 20, SEEK_SET) == 0 && readU32(f, &trackDuration)
                && fseeko(f, boxEnd - 10, SEEK_SET) == 0 && readU32(f, &w) && readU32(f, &h) && info.height == 0
                && h != 0) {
                // Whole seconds only: 10500 ticks at 1000 per second give 10, and a track under
                // one second gives 0, which leaves the rates unset.
                trackSeconds = timeScale ? trackDuration / timeScale : 0;
                info.width = int32_t(w);
                info.height = int32_t(h);
            }
        } else if (std::strcmp(type, "stsz") == 0) {
            uint32_t skip = 0, sampleSize = 0, count = 0;
            if (readU32(f, &skip) && readU32(f, &sampleSize) && readU32(f, &count)) {
                uint64_t bytes = 0;
                if (sampleSize != 0) {
                    bytes = uint32_t(sampleSize * count);
                } else {
                    // Entries never reach past the box's own end.
                    const uint64_t room = boxEnd - payload >= 12 ? uint64_t(boxEnd - payload - 12) / 4 : 0;
                    for (uint64_t i = 0; i < count && i < room; ++i) {
                        uint32_t entry = 0;
                        if (!readU32(f, &entry))
                            break;
                        bytes += entry;
                    }
                }
                if (trackSeconds != 0) {
                    // Bytes times 8 over 1024 is bytes over 128: 1280000 bytes in 10 s add 1000.
                    // Each later table adds its share over the same seconds.
                    info.bitrate += bytes / (uint64_t(trackSeconds) * 128);
                    if (info.frameRate == 0)
                        info.frameRate = double(count / trackSeconds);
                }
            }
        }
        // Entering a container just means going on right behind its header, so its children come
        // up in this same loop without recursion. Other boxes are skipped whole, however much of
        // them was read. A seek past the end of the file succeeds, and the next header read then
        // ends the walk.
        const off_t next = isContainer(type) ? payload : boxEnd;
        if (fseeko(f, next, SEEK_SET) != 0)
            break;
    }
    return info;
}

MediaInfo MediaInfo::readTsInfo(const std::string &path)
{
    MediaInfo info;
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return info;
    // Both limits must be set before the open. More bytes may be probed, but at most 0.1 s of
    // media is analysed.
    context->probesize *= 10;
    context->max_analyze_duration = 100000;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) {
        std::printf("get_info: couldn't open file %s\n", path.c_str());
        std::fflush(stdout);
        return info; // the failed open freed the context
    }
    avformat_find_stream_info(context, nullptr);
    int64_t start = -1;
    int64_t end = 2147483647;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *s = context->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const int64_t streamStart =
            s->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(s->start_time, s->time_base, AV_TIME_BASE_Q);
        const int64_t streamDuration =
            s->duration == AV_NOPTS_VALUE ? context->duration : av_rescale_q(s->duration, s->time_base, AV_TIME_BASE_Q);
        // Narrows the span to what the video streams share: 0 to 10 s and 2 to 12 s leave 2 to 10
        // s.
        start = std::max(start, streamStart);
        end = std::min(end, streamStart + streamDuration);
    }
    float seconds = float(end - start) / 1e6f;
    // Streams that do not overlap give a negative span; the container's own duration is used then.
    if (seconds < 0)
        seconds = float(context->duration) / 1e6f;
    info.duration = double(seconds);
    // A negative estimate would turn into a huge unsigned number, so it is raised to 0 first.
    info.bitrate = uint64_t(std::max<int64_t>(context->bit_rate, 0));
    avformat_close_input(&context);
    return info;
}
