/*
 * Turns raw video frames into encoded units by way of a temporary file: putVideoFrame writes each
 * frame through the session's sink writer, and getEncodedPacket reads finished units back out of
 * the growing file. init must come first, because both work on the session it builds. When the
 * file passes its size limit, the bitrate changes or a write fails, reinitializeEncoder replaces
 * the session and keeps the old one's unread units in m_carried, which are handed out first. The
 * saved parameters, the bitrates and m_clock live outside the session, so the stream continues
 * across such a change.
 */
#include "encodra/Encoder.h"

#include "encodra/AccessUnitReader.h"
#include "encodra/Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ms = zd::mediasink;

namespace zd::encodra {

namespace {

constexpr uint32_t kBitrateStep = 500000;

// A wild timestamp gives the nearest representable sample time instead of
// an overflow.
int64_t saturated(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

} // namespace

// Goes through deinitialize so that the temporary file is removed and the framework and thread
// start-up are undone.
Encoder::~Encoder()
{
    if (m_session)
        deinitialize();
}

// Only an exact height match takes a table row. A height of 1080 has none and keeps the defaults,
// 2000000 to 4000000.
void Encoder::selectBitratePresets(uint32_t height)
{
    struct Preset {
        uint32_t height, lower, upper;
    };
    static const Preset table[] = {
        {360, 500000, 1000000},    {720, 1000000, 3000000},    {1440, 4000000, 8000000},
        {2048, 8000000, 16000000}, {2160, 10000000, 20000000},
    };
    m_lowerPreset = 2000000;
    m_upperPreset = 4000000;
    for (const Preset &p : table) {
        if (p.height == height) {
            m_lowerPreset = p.lower;
            m_upperPreset = p.upper;
        }
    }
}

// Returns 0 on success, or the step that failed: 1 thread set-up, 2 framework start-up, 3 sink
// writer or no data folder. The session stays in place after a failure, without a writer.
int Encoder::init(int width, int height, int fps, const char *dataDir, bool allowBitrateChange)
{
    // A second init without deinitialize ends the previous session first, so
    // that its writer, file and start-up are not leaked.
    if (m_session)
        deinitialize();
    // deinitialize leaves carried units alone because reinitializeEncoder needs them afterwards,
    // so a new stream has to drop them here.
    m_carried.clear();

    m_allowBitrateChange = allowBitrateChange;
    m_savedWidth = uint32_t(width);
    m_savedHeight = uint32_t(height);
    m_savedFps = uint32_t(fps);
    selectBitratePresets(m_savedHeight);
    m_currentBitrate = m_targetBitrate = m_upperPreset;
    m_dataDir = dataDir ? dataDir : "";
    m_clock = OutputClock();

    buildSession();
    int result;
    // Test switch: ENCODRA_FORCE_INIT_RESULT=<1..3> makes every set-up fail
    // with that code, as the platform encoder does on a machine that refuses it.
    const char *forced = std::getenv("ENCODRA_FORCE_INIT_RESULT");
    const int forcedResult = forced ? std::atoi(forced) : 0;
    if (forcedResult >= 1 && forcedResult <= 3) {
        ENCODRA_LOG("set-up refused by ENCODRA_FORCE_INIT_RESULT \n");
        result = forcedResult;
    } else if (!dataDir) {
        ENCODRA_LOG("no data folder given \n");
        result = 3;
    } else {
        result = startEncoderSession();
    }
    ENCODRA_LOG("encoder initialized, result %d \n", result);
    return result;
}

// Uses only values that outlive a session, so init and reinitializeEncoder share it.
// m_currentBitrate must be set before the call.
void Encoder::buildSession()
{
    m_session = std::make_unique<EncoderSession>();
    EncoderSession &s = *m_session;
    s.width = m_savedWidth;
    s.height = m_savedHeight;
    s.fps = m_savedFps;
    s.bitrate = m_currentBitrate;
    s.tempPath = m_dataDir + kTempFileName;
}

// Each flag is set as soon as its step succeeds, so deinitialize undoes exactly the steps that
// were completed, even after a partial start.
int Encoder::startEncoderSession()
{
    EncoderSession &s = *m_session;
    if (ms::failed(ms::initializeThread()))
        return 1;
    s.threadInitialized = true;
    if (ms::failed(ms::startup(ms::kVersion)))
        return 2;
    s.frameworkStarted = true;
    return ms::failed(createSinkWriter()) ? 3 : 0;
}

// The calls are chained through hr: after the first failure no further writer call is made, and
// that failure is returned.
int32_t Encoder::createSinkWriter()
{
    EncoderSession &s = *m_session;
    ENCODRA_LOG("start initialize \n");
    s.parsePosition = 0;
    s.waitForKeyframe = true;
    s.inputPtsQueue.clear();

    std::unique_ptr<ms::SinkWriter> writer;
    ms::Result hr = ms::SinkWriter::createFromUrl(s.tempPath, &writer);
    ENCODRA_LOG("Sink Writer created, result: %d \n", hr);

    ms::MediaType out;
    out.major = ms::MajorType::Video;
    out.subtype = s.outputSubtype;
    out.averageBitrate = s.bitrate;
    out.interlace = ms::InterlaceMode::Progressive;
    out.width = s.width;
    out.height = s.height;
    out.frameRateNum = s.fps;
    out.frameRateDen = 1;
    if (ms::succeeded(hr))
        hr = writer->addStream(out, &s.streamIndex);

    // The input description shares size and frame rate with the output; only the subtype and the
    // bitrate differ.
    ms::MediaType in = out;
    in.subtype = s.inputSubtype;
    in.averageBitrate = 0;
    if (ms::succeeded(hr))
        hr = writer->setInputMediaType(s.streamIndex, in);

    ENCODRA_LOG("add input stream, result: %d \n", hr);
    if (hr == ms::kInvalidStreamNumber) {
        ENCODRA_LOG("INVALID STREAM NUMBER \n");
    } else if (hr == ms::kInvalidMediaType) {
        ENCODRA_LOG("INVALID MEDIA TYPE, Resulution %d x %d, bitrate: %d \n", int(s.width), int(s.height),
                    int(s.bitrate));
    } else if (hr == ms::kCodecNotFound) {
        ENCODRA_LOG("CODEC NOT FOUND \n");
    } else if (ms::succeeded(hr)) {
        ENCODRA_LOG("Success init resulution %d x %d, bitrate: %d \n", int(s.width), int(s.height), int(s.bitrate));
        hr = writer->beginWriting();
    }
    ENCODRA_LOG("BeginWriting, result: %d \n", hr);
    // The writer is stored only once writing has begun. A null sinkWriter is therefore how the
    // other methods recognise a failed set-up.
    if (ms::succeeded(hr))
        s.sinkWriter = std::move(writer);
    ENCODRA_LOG("finish initialize \n");
    return hr;
}

void Encoder::pushInputPts(int64_t pts)
{
    // Each frame's own time and nothing else: the encoder makes exactly one
    // unit of every frame, in order, so the queue pairs them one to one.
    // Values made up for a gap (or an entry dropped to catch up) would shift
    // every later unit onto another frame's time.
    EncoderSession &s = *m_session;
    s.inputPtsQueue.push_back(pts);
    s.lastInputPts = pts;
}

// Returns false whenever the frame was not accepted. After a failed write the session is rebuilt
// but this frame is not retried.
bool Encoder::putVideoFrame(uint8_t **planes, int64_t pts)
{
    if (!m_session)
        return false;
    if (!planes || !planes[0] || !planes[1] || !planes[2]) {
        ENCODRA_LOG("frame without planes, ignored \n");
        return false;
    }
    EncoderSession &s = *m_session;

    // Without a writer the frame cannot be written; its planes are not even
    // read, since the size they were described with may never have been valid.
    if (!s.sinkWriter) {
        reinitializeEncoder();
        return false;
    }

    // Planes are copied without row padding, the two chroma planes at a quarter of the luma size.
    // For 1920 x 1080 that is 2073600 bytes and twice 518400.
    const uint32_t lumaSize = s.width * s.height;
    const uint32_t planeSizes[3] = {lumaSize, lumaSize >> 2, lumaSize >> 2};
    ms::Sample sample;
    bool ok = true;
    for (int p = 0; p < 3 && ok; ++p) {
        std::shared_ptr<ms::MemoryBuffer> buffer;
        uint8_t *data = nullptr;
        ok = ms::succeeded(ms::MemoryBuffer::create(planeSizes[p], &buffer))
            && ms::succeeded(buffer->lock(&data, nullptr, nullptr));
        if (ok) {
            std::memcpy(data, planes[p], planeSizes[p]);
            ok = ms::succeeded(buffer->unlock()) && ms::succeeded(buffer->setCurrentLength(planeSizes[p]))
                && ms::succeeded(sample.addBuffer(buffer));
        }
    }

    if (ok) {
        // If the write below fails, this entry disappears with the session being replaced.
        pushInputPts(pts);
        // Sample times count from the session's first frame. With a first pts of 90000 (scaled
        // 100000), pts 93003 gives 93003 / 9 = 10333, scaled 103330, and a sample time of 3330 *
        // 100 = 333000. The 128-bit steps keep extreme values from overflowing before they are
        // clamped.
        const int64_t scaled = saturated(__int128(pts / 9) * 10);
        // -1 can mean "not set" because a scaled time is a multiple of 10 or one of the clamped
        // limits.
        if (s.firstSampleTime == -1)
            s.firstSampleTime = scaled;
        sample.setTime(saturated((__int128(scaled) - s.firstSampleTime) * 100));
        ok = ms::succeeded(s.sinkWriter->writeSample(s.streamIndex, sample));
    }
    if (!ok) {
        reinitializeEncoder();
        return false;
    }
    return true;
}

// The returned pointer belongs to the session. It is valid until the next unit is read,
// freeLastBuffer is called or the session ends, which a failing putVideoFrame can also cause.
const uint8_t *Encoder::getEncodedPacket(char *gotPacket, uint32_t *size, int64_t *pts)
{
    if (!m_session || !gotPacket || !size || !pts)
        return nullptr;

    // Carried units are older than anything in the current file, so they must go out first to keep
    // the order.
    if (!m_carried.empty())
        return handOutCarried(gotPacket, size, pts);
    if (fileSize(m_session->tempPath) > m_tempFileLimit) {
        reinitializeEncoder();
        return handOutCarried(gotPacket, size, pts);
    }
    if (m_targetBitrate != m_currentBitrate && m_allowBitrateChange) {
        // Set before the rebuild, since buildSession copies m_currentBitrate into the new session.
        m_currentBitrate = m_targetBitrate;
        reinitializeEncoder();
        ENCODRA_LOG("bitrate changed to %d \n", int(m_currentBitrate));
        return handOutCarried(gotPacket, size, pts);
    }
    for (;;) {
        bool reinitialize = false;
        const uint8_t *unit = readNextAccessUnit(*m_session, m_clock, gotPacket, size, pts, &reinitialize);
        if (reinitialize) {
            reinitializeEncoder();
            return handOutCarried(gotPacket, size, pts);
        }
        // A null unit with *gotPacket set means the reader only moved forward, so it is asked
        // again.
        if (!*gotPacket || unit)
            return unit;
    }
}

const uint8_t *Encoder::handOutCarried(char *gotPacket, uint32_t *size, int64_t *pts)
{
    *gotPacket = 0;
    if (m_carried.empty() || !m_session)
        return nullptr;
    CarriedUnit &unit = m_carried.front();
    *size = unit.size;
    *pts = unit.pts;
    *gotPacket = 1;
    // The session takes over the buffer, so carried units follow the same lifetime rule as units
    // read directly.
    m_session->lastOutputBuffer = std::move(unit.data);
    m_carried.pop_front();
    return m_session->lastOutputBuffer.get();
}

// Needs the finalized flag set: only then does the reader know where the media data ends and
// accept the last unit, which no delimiter follows. Reading here already advances m_clock.
void Encoder::carryRemainingUnits()
{
    EncoderSession &s = *m_session;
    // The finalized file ends its media data where the reader stops; the
    // bound only guards against a damaged file that never lets it advance.
    for (int step = 0; step < 1000000; ++step) {
        const int64_t before = s.parsePosition;
        char got = 0;
        uint32_t size = 0;
        int64_t pts = 0;
        bool reinitialize = false;
        const uint8_t *unit = readNextAccessUnit(s, m_clock, &got, &size, &pts, &reinitialize);
        if (unit) {
            // Takes the buffer away from the session, which is about to be destroyed.
            m_carried.push_back({std::move(s.lastOutputBuffer), size, pts});
            continue;
        }
        // A null unit with a moved position is progress, such as a skipped parameter set; an
        // unmoved position means nothing is left.
        if (reinitialize || s.parsePosition == before)
            break;
    }
    if (!m_carried.empty())
        ENCODRA_LOG("%d units carried over to the new session \n", int(m_carried.size()));
}

// Only moves the target; getEncodedPacket applies it, if changes are allowed. Returns the upper
// limit, not the new rate. As init starts at that limit, a raise has no effect until a lowering
// was applied.
uint32_t Encoder::increaseBitrate()
{
    if (m_currentBitrate < m_upperPreset)
        m_targetBitrate += kBitrateStep;
    return m_upperPreset;
}

// Counterpart of increaseBitrate, returning the lower limit. At height 1080 the first call moves
// the target from 4000000 to 3500000.
uint32_t Encoder::lowerBitrate()
{
    if (m_currentBitrate > m_lowerPreset)
        m_targetBitrate -= kBitrateStep;
    return m_lowerPreset;
}

void Encoder::reinitializeEncoder()
{
    ENCODRA_LOG("need reinit RirEzeredu \n");
    // The writer still holds frames (and the file units not yet read):
    // finalizing flushes them, and they are read out before the file goes.
    if (m_session && m_session->sinkWriter && ms::succeeded(m_session->sinkWriter->finalize())) {
        m_session->finalized = true;
        carryRemainingUnits();
    }
    // The old session must be gone before the new one starts, because both use the same temporary
    // path.
    deinitialize();
    buildSession();
    const int result = startEncoderSession();
    ENCODRA_LOG("encoder reinitialized, result %d \n", result);
}

// Ends writing but keeps the session and its file, so the remaining units can still be fetched
// with getEncodedPacket.
bool Encoder::finalize()
{
    if (!m_session || !m_session->sinkWriter)
        return false;
    if (ms::failed(m_session->sinkWriter->finalize()))
        return false;
    m_session->finalized = true;
    return true;
}

bool Encoder::freeLastBuffer()
{
    if (!m_session || !m_session->lastOutputBuffer)
        return false;
    m_session->lastOutputBuffer.reset();
    return true;
}

bool Encoder::deinitialize()
{
    if (!m_session)
        return false;
    EncoderSession &s = *m_session;
    // The writer is released before its file is removed and while the framework is still running;
    // the start-up steps are then undone in reverse order.
    s.sinkWriter.reset();
    std::remove(s.tempPath.c_str());
    if (s.frameworkStarted)
        ms::shutdown();
    if (s.threadInitialized)
        ms::uninitializeThread();
    m_session.reset();
    return true;
}

} // namespace zd::encodra
