#pragma once

// A small media framework of our own: start-up and shut-down, memory buffers,
// samples and a sink writer that encodes I420 frames to H.264 and writes them
// into an MP4 file while it grows.
//
// The file grows exactly as a streaming MP4 file sink writes it: an "ftyp"
// box, then an "mdat" box whose header carries the 64-bit size form (size
// field 1, the type, an 8-byte size patched at finalize), then the encoded
// units, each prefixed by its length as a 4-byte big-endian number and
// flushed to the file as soon as the encoder hands out its frame. The index
// ("moov") follows the media data once the writer is finalized. Readers may
// follow the file while it is written.

#include "platform/PlatformResult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zd::mediasink {

using namespace zd::platform;

// Errors of the media layer itself.
constexpr Result kNotInitialized = int32_t(0xC00D36B0u);
constexpr Result kInvalidRequest = int32_t(0xC00D36B2u);
constexpr Result kInvalidStreamNumber = int32_t(0xC00D36B3u);
constexpr Result kInvalidMediaType = int32_t(0xC00D36B4u);
constexpr Result kUnsupportedFileType = int32_t(0xC00D36C4u);
constexpr Result kCodecNotFound = int32_t(0xC00D5212u);

// Version the callers are built against; startup() refuses any other.
constexpr uint32_t kVersion = 0x20070;

// Per-thread set-up: kOk the first time on a thread, kFalse when the thread
// was already set up. Every successful call is paired with uninitializeThread().
Result initializeThread();
void uninitializeThread();

// Process-wide start-up and shut-down, counted.
Result startup(uint32_t version);
Result shutdown();
bool isStarted();

enum class MajorType { Unknown, Video };
enum class Subtype { Unknown, H264, I420 };
enum class InterlaceMode : uint32_t { Unknown = 0, Progressive = 2 };

struct MediaType {
    MajorType major = MajorType::Unknown;
    Subtype subtype = Subtype::Unknown;
    uint32_t averageBitrate = 0; // bits per second; output types only
    InterlaceMode interlace = InterlaceMode::Unknown;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRateNum = 0;
    uint32_t frameRateDen = 1;
    uint32_t pixelAspectNum = 1;
    uint32_t pixelAspectDen = 1;
};

// A block of memory with a capacity and a current length.
class MemoryBuffer {
public:
    static Result create(uint32_t maxLength, std::shared_ptr<MemoryBuffer> *out);

    Result lock(uint8_t **data, uint32_t *maxLength, uint32_t *currentLength);
    Result unlock();
    Result setCurrentLength(uint32_t length);
    uint32_t currentLength() const { return m_length; }
    uint32_t maxLength() const { return m_size; }
    const uint8_t *data() const { return m_data.get(); }

private:
    // Left uninitialised: every caller fills the buffer before use, and
    // clearing a 4K picture's worth per frame is measurable.
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_size = 0;
    uint32_t m_length = 0;
    bool m_locked = false;
};

// One media sample: buffers in order, a time and an optional duration, both
// in 100-nanosecond units.
class Sample {
public:
    Result addBuffer(std::shared_ptr<MemoryBuffer> buffer);
    void setTime(int64_t time)
    {
        m_time = time;
        m_hasTime = true;
    }
    void setDuration(int64_t duration) { m_duration = duration; }
    bool hasTime() const { return m_hasTime; }
    int64_t time() const { return m_time; }
    int64_t duration() const { return m_duration; }
    uint64_t totalLength() const;
    const std::vector<std::shared_ptr<MemoryBuffer>> &buffers() const { return m_buffers; }

private:
    std::vector<std::shared_ptr<MemoryBuffer>> m_buffers;
    int64_t m_time = 0;
    int64_t m_duration = 0;
    bool m_hasTime = false;
};

// Encoder settings shared by the writer and by anything that has to encode
// the same way (the benchmark's command-line peer).
struct H264Settings {
    // Rates above this are refused as a media type.
    static constexpr uint32_t kMaxFrameRate = 1000;
    // Threads of the encoder, each coding a slice of the same picture. A
    // keyframe's access unit is delimiter, SPS, PPS and one unit per slice,
    // and readers of the file take at most five units per access unit.
    static constexpr int kEncoderThreads = 2;

    static const char *preset();
    static const char *profile();
    // x264 options: access-unit delimiters, parameter sets before every
    // IDR, no B-frames, no frame held back by the encoder.
    static std::string x264Params(uint32_t bitrate);
    static uint32_t keyframeInterval(uint32_t fps);
};

// Sink writer to one MP4 file with one H.264 video stream.
class SinkWriter {
public:
    // Creates (and truncates) the file; only ".mp4" names select the MP4 sink.
    static Result createFromUrl(const std::string &path, std::unique_ptr<SinkWriter> *out);
    ~SinkWriter();

    SinkWriter(const SinkWriter &) = delete;
    SinkWriter &operator=(const SinkWriter &) = delete;

    // The output (encoded) type; the one stream gets index 0.
    Result addStream(const MediaType &outputType, uint32_t *streamIndex);
    // The type of the samples the caller writes; opens the encoder.
    Result setInputMediaType(uint32_t streamIndex, const MediaType &inputType);
    Result beginWriting();
    // Encodes one I420 frame (buffers Y, U, V, tightly packed, in order or as
    // one block) and appends whatever the encoder hands out.
    Result writeSample(uint32_t streamIndex, const Sample &sample);
    // Drains the encoder, closes the media data and writes the index.
    Result finalize();

    const std::string &path() const;
    uint64_t bytesWritten() const;

private:
    SinkWriter();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zd::mediasink
