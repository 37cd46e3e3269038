#include "EncodraTestSupport.h"
#include "platform/ExportedSymbols.h"

#include "encodra/Encoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using zd::encodra::Encoder;
using zdtest::Frame;
using zdtest::StdoutCapture;

namespace {

class EncoderTest : public zdtest::TempDirTest {
protected:
    std::string dir() const { return path().toStdString(); }
    QString tempFile() const { return path("temp_stream.mp4"); }

    // Pulls every ready access unit into out; returns how many.
    int pull(Encoder &e, QByteArray *out = nullptr, std::vector<int64_t> *pts = nullptr)
    {
        int n = 0;
        for (;;) {
            char got = 0;
            uint32_t size = 0;
            int64_t p = 0;
            const uint8_t *au = e.getEncodedPacket(&got, &size, &p);
            if (!got || !au)
                return n;
            if (out)
                out->append(reinterpret_cast<const char *>(au), int(size));
            if (pts)
                pts->push_back(p);
            e.freeLastBuffer();
            ++n;
        }
    }
};

} // namespace

TEST(EncodraLibrary, ExportsExactlyTheCInterface)
{
    const QSet<QString> expected{"init",     "putVideoFrame", "getEncodedPacket", "freeLastBuffer",
                                 "finalize", "deinitialize",  "increaseBitrate",  "lowerBitrate"};
    EXPECT_EQ(zdtest::exportedFunctions(ZD_ENCODRA_LIB), expected);
}

TEST_F(EncoderTest, BitratePresetsFollowTheFrameHeight)
{
    struct Case {
        int width, height;
        uint32_t lower, upper;
    };
    const Case cases[] = {
        {640, 360, 500000, 1000000},    {1280, 720, 1000000, 3000000},   {1920, 1080, 2000000, 4000000},
        {2560, 1440, 4000000, 8000000}, {4096, 2048, 8000000, 16000000}, {3840, 2160, 10000000, 20000000},
        {1000, 500, 2000000, 4000000},
    };
    Encoder e;
    EXPECT_EQ(e.lowerPreset(), 4000000u);
    EXPECT_EQ(e.upperPreset(), 8000000u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(e.init(c.width, c.height, 20, dir().c_str(), true), 0);
        EXPECT_EQ(e.lowerPreset(), c.lower);
        EXPECT_EQ(e.upperPreset(), c.upper);
        EXPECT_EQ(e.currentBitrate(), c.upper);
        ASSERT_NE(e.session(), nullptr);
        EXPECT_EQ(e.session()->bitrate, c.upper);
        EXPECT_TRUE(e.deinitialize());
    }
}

TEST_F(EncoderTest, BitrateStepsApplyOnlyWhenAllowed)
{
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        Encoder e;
        ASSERT_EQ(e.init(640, 360, 20, dir().c_str(), allow), 0);
        // At the upper preset already: increasing leaves the target alone.
        EXPECT_EQ(e.increaseBitrate(), 1000000u);
        EXPECT_EQ(e.targetBitrate(), 1000000u);
        EXPECT_EQ(e.lowerBitrate(), 500000u);
        EXPECT_EQ(e.targetBitrate(), 500000u);

        Frame f(640, 360, 0);
        ASSERT_TRUE(e.putVideoFrame(f.planes, 90000));
        StdoutCapture log;
        char got = 1;
        uint32_t size = 0;
        int64_t pts = 0;
        const uint8_t *au = e.getEncodedPacket(&got, &size, &pts);
        const std::string text = log.take();
        if (!allow) {
            EXPECT_EQ(e.currentBitrate(), 1000000u);
            EXPECT_EQ(e.session()->bitrate, 1000000u);
            EXPECT_EQ(text.find("bitrate changed"), std::string::npos);
            // The target keeps moving with every call; it is never applied.
            e.lowerBitrate();
            EXPECT_EQ(e.targetBitrate(), 0u);
            EXPECT_EQ(e.session()->bitrate, 1000000u);
        } else {
            // The frame put before the change still comes out, from the old session.
            EXPECT_NE(au, nullptr);
            EXPECT_EQ(got, 1);
            EXPECT_NE(text.find("[RirEzeredu]: need reinit RirEzeredu"), std::string::npos) << text;
            EXPECT_NE(text.find("[RirEzeredu]: bitrate changed to 500000 "), std::string::npos) << text;
            EXPECT_EQ(e.currentBitrate(), 500000u);
            EXPECT_EQ(e.session()->bitrate, 500000u);
            // Now below the upper preset, increasing steps up again.
            e.increaseBitrate();
            EXPECT_EQ(e.targetBitrate(), 1000000u);
        }
        EXPECT_TRUE(e.deinitialize());
    }
}

// Every unit leaves with the time of its own frame, whatever the cadence:
// steady, slow (a gap the encoder once filled with made-up times), jittery,
// a pause, and the caller collecting only every sixth frame as the player's
// encoder does.
TEST_F(EncoderTest, EachUnitCarriesItsOwnFramesTime)
{
    std::vector<int64_t> input{90000};
    auto add = [&](int frames, int64_t step) {
        for (int i = 0; i < frames; ++i)
            input.push_back(input.back() + step);
    };
    add(10, 4500);  // 20 fps
    add(10, 9000);  // 10 fps
    add(6, 18000);  // 5 fps
    add(1, 5000);   // exactly the old gap limit
    add(1, 5001);   // just above it
    add(1, 270000); // a 3 s pause
    for (int64_t step : {4000, 6000, 3000, 7000, 4470, 4530})
        add(1, step);
    add(9, 4500);

    Encoder e;
    StdoutCapture quiet;
    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    std::vector<int64_t> out;
    int pending = 0;
    for (size_t n = 0; n < input.size(); ++n) {
        Frame f(320, 240, int(n));
        ASSERT_TRUE(e.putVideoFrame(f.planes, input[n]));
        if (++pending > 5) {
            pending = 0;
            pull(e, nullptr, &out);
        }
    }
    ASSERT_TRUE(e.finalize());
    pull(e, nullptr, &out);
    EXPECT_EQ(out, input);
    EXPECT_TRUE(e.session()->inputPtsQueue.empty());
    EXPECT_TRUE(e.deinitialize());
}

TEST_F(EncoderTest, WildTimestampsAreKeptAsGiven)
{
    // A clock that leaps far ahead or back (restarted or damaged) is queued
    // as it is, and the file's index written from those times stays readable.
    const int64_t leap = int64_t(1) << 50;
    const std::vector<int64_t> input{90000,
                                     90000 + leap,
                                     90000 + leap + 9000,
                                     std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::min() + 1,
                                     90000};
    Encoder e;
    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    Frame f(320, 240, 0);
    StdoutCapture quiet;
    for (int64_t pts : input)
        ASSERT_TRUE(e.putVideoFrame(f.planes, pts));
    const auto &q = e.session()->inputPtsQueue;
    EXPECT_EQ(std::vector<int64_t>(q.begin(), q.end()), input);

    ASSERT_TRUE(e.finalize());
    std::vector<int64_t> out;
    EXPECT_EQ(pull(e, nullptr, &out), 6);
    EXPECT_EQ(out, input);
    QByteArray probed;
    EXPECT_EQ(zdtest::runTool("ffprobe",
                              {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", tempFile()},
                              &probed),
              0);
    EXPECT_EQ(probed.trimmed(), QByteArray("6"));
}

TEST_F(EncoderTest, SampleTimesCountFromTheFirstFrame)
{
    Encoder e;
    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    for (int64_t pts : {900000, 990000, 1080000}) {
        Frame f(320, 240, int(pts / 1000));
        ASSERT_TRUE(e.putVideoFrame(f.planes, pts));
    }
    ASSERT_TRUE(e.finalize());
    QByteArray out;
    ASSERT_EQ(zdtest::runTool("ffprobe",
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                               "csv=p=0", tempFile()},
                              &out),
              0);
    EXPECT_EQ(out.simplified(), QByteArray("0.000000 1.000000 2.000000"));
    EXPECT_TRUE(e.deinitialize());
    EXPECT_FALSE(QFileInfo::exists(tempFile()));
}

TEST_F(EncoderTest, BadParametersFailTheWriterSetUp)
{
    QFile blocker(path("plain-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        const char *name;
        int width, height, fps;
        std::string folder;
    };
    const Case cases[] = {
        {"odd width", 1281, 720, 20, dir()},
        {"odd height", 1280, 719, 20, dir()},
        {"zero size", 0, 0, 20, dir()},
        {"negative size", -640, 360, 20, dir()},
        {"zero rate", 640, 360, 0, dir()},
        {"negative rate", 640, 360, -20, dir()},
        {"absurd rate", 640, 360, 1 << 30, dir()},
        {"missing folder", 640, 360, 20, dir() + "/no/such/folder"},
        {"folder is a file", 640, 360, 20, blocker.fileName().toStdString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        StdoutCapture log;
        EXPECT_EQ(e.init(c.width, c.height, c.fps, c.folder.c_str(), false), 3);
        EXPECT_NE(log.take().find("[RirEzeredu]: encoder initialized, result 3"), std::string::npos);
        // A session without a writer: nothing comes out, frames fail.
        char got = 1;
        uint32_t size = 0;
        int64_t pts = 0;
        EXPECT_EQ(e.getEncodedPacket(&got, &size, &pts), nullptr);
        EXPECT_EQ(got, 0);
        EXPECT_FALSE(e.finalize());
        if (c.width > 0 && c.height > 0) {
            Frame f(c.width, c.height, 0);
            EXPECT_FALSE(e.putVideoFrame(f.planes, 9000));
        }
        EXPECT_TRUE(e.deinitialize());
        EXPECT_FALSE(e.deinitialize());
    }
    Encoder e;
    EXPECT_EQ(e.init(640, 360, 20, nullptr, false), 3);
}

TEST_F(EncoderTest, CallsWithoutASessionAreRefused)
{
    Encoder e;
    Frame f(320, 240, 0);
    EXPECT_FALSE(e.putVideoFrame(f.planes, 9000));
    char got = 7;
    uint32_t size = 0;
    int64_t pts = 0;
    EXPECT_EQ(e.getEncodedPacket(&got, &size, &pts), nullptr);
    EXPECT_EQ(got, 7); // left as the caller set it
    EXPECT_FALSE(e.freeLastBuffer());
    EXPECT_FALSE(e.finalize());
    EXPECT_FALSE(e.deinitialize());

    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    // Nothing written yet: no unit, and no re-initialisation.
    EXPECT_EQ(e.getEncodedPacket(&got, &size, &pts), nullptr);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(e.getEncodedPacket(nullptr, &size, &pts), nullptr);
    EXPECT_FALSE(e.putVideoFrame(nullptr, 9000));
    uint8_t *missing[3] = {f.planes[0], nullptr, f.planes[2]};
    EXPECT_FALSE(e.putVideoFrame(missing, 9000));
    EXPECT_TRUE(e.putVideoFrame(f.planes, 9000));
    // A second init ends the first session cleanly.
    EXPECT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    EXPECT_TRUE(e.session()->inputPtsQueue.empty());
    EXPECT_TRUE(e.deinitialize());
}

// A temporary file that outgrows its limit, or vanishes, makes the library
// start a new session; the stream goes on with a fresh IDR picture and the
// whole output still decodes.
TEST_F(EncoderTest, ReinitialisationKeepsTheStreamDecodable)
{
    enum class Damage { Oversize, Vanish };
    for (Damage damage : {Damage::Oversize, Damage::Vanish}) {
        SCOPED_TRACE(damage == Damage::Oversize ? "oversize" : "vanish");
        Encoder e;
        ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
        QByteArray stream;
        int units = 0, n = 0;
        for (; n < 30; ++n) {
            Frame f(320, 240, n);
            ASSERT_TRUE(e.putVideoFrame(f.planes, 90000 + n * 4500));
            units += pull(e, &stream);
        }
        ASSERT_GT(units, 0);
        if (damage == Damage::Oversize)
            ASSERT_EQ(::truncate(tempFile().toLocal8Bit().constData(), zd::encodra::kTempFileLimit + 1), 0);
        else
            ASSERT_TRUE(QFile::remove(tempFile()));

        // The call that starts the new session hands out what the old one
        // still held (nothing once its file has vanished).
        StdoutCapture log;
        const int carried = pull(e, &stream);
        units += carried;
        const std::string text = log.take();
        EXPECT_NE(text.find("[RirEzeredu]: encoder reinitialized, result 0"), std::string::npos) << text;
        EXPECT_LT(QFileInfo(tempFile()).size(), 1000);
        if (damage == Damage::Vanish)
            EXPECT_EQ(carried, 0);

        const int before = stream.size();
        for (; n < 60; ++n) {
            Frame f(320, 240, n);
            ASSERT_TRUE(e.putVideoFrame(f.planes, 90000 + n * 4500));
            units += pull(e, &stream);
        }
        ASSERT_TRUE(e.finalize());
        units += pull(e, &stream);
        ASSERT_GT(stream.size(), before + 5);
        // The new session opens with its parameter sets and an IDR picture.
        EXPECT_EQ(stream.mid(before, 5), QByteArray("\0\0\0\1\x67", 5));
        EXPECT_TRUE(e.deinitialize());

        QFile out(path("stream.h264"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(stream);
        out.close();
        int frames = 0;
        EXPECT_EQ(zdtest::decodeErrors(out.fileName(), &frames), QString());
        EXPECT_EQ(frames, units);
        // An outgrown file still held every frame put into it.
        if (damage == Damage::Oversize)
            EXPECT_EQ(units, 60);
    }
}

TEST_F(EncoderTest, FramesAfterFinalizeComeOutWithTheLastUnit)
{
    // Every frame put before finalize is handed out, the last one included.
    Encoder e;
    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    for (int n = 0; n < 12; ++n) {
        Frame f(320, 240, n);
        ASSERT_TRUE(e.putVideoFrame(f.planes, 4500 * (n + 1)));
    }
    ASSERT_TRUE(e.finalize());
    std::vector<int64_t> pts;
    EXPECT_EQ(pull(e, nullptr, &pts), 12);
    std::vector<int64_t> expected;
    for (int n = 0; n < 12; ++n)
        expected.push_back(4500 * (n + 1));
    EXPECT_EQ(pts, expected);
    EXPECT_EQ(pull(e), 0);
    EXPECT_TRUE(e.deinitialize());
}

// However often the encoder starts a new session in the middle of a stream,
// the presentation times it hands out keep rising: a muxer downstream
// refuses a stream whose time restarts or steps back.
TEST_F(EncoderTest, TimestampsKeepRisingAcrossReinitialisation)
{
    enum class Trigger { RollOver, BitrateChange, WriteFailure };
    const struct {
        const char *name;
        Trigger trigger;
    } cases[] = {
        {"temporary file roll-over", Trigger::RollOver},
        {"bitrate change", Trigger::BitrateChange},
        {"write failure", Trigger::WriteFailure},
    };
    // A write beyond the file size limit fails with EFBIG instead of a signal.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        ASSERT_EQ(e.init(640, 360, 20, dir().c_str(), c.trigger == Trigger::BitrateChange), 0);
        if (c.trigger == Trigger::RollOver)
            e.setTempFileLimit(96 * 1024);

        StdoutCapture log;
        std::vector<int64_t> pts;
        int failedPuts = 0;
        for (int n = 0; n < 90; ++n) {
            const bool fail = c.trigger == Trigger::WriteFailure && (n == 30 || n == 60);
            if (c.trigger == Trigger::BitrateChange && n == 30)
                e.lowerBitrate();
            if (c.trigger == Trigger::BitrateChange && n == 60)
                e.increaseBitrate();
            rlimit saved{};
            if (fail) {
                // Room for the head of a new file, none for the next frame of this one.
                ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
                rlimit tight = saved;
                tight.rlim_cur = rlim_t(QFileInfo(tempFile()).size());
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
            }
            Frame f(640, 360, n);
            if (!e.putVideoFrame(f.planes, 90000 + int64_t(n) * 4500))
                ++failedPuts;
            if (fail) {
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            }
            pull(e, nullptr, &pts);
        }
        ASSERT_TRUE(e.finalize());
        pull(e, nullptr, &pts);
        const std::string text = log.take();
        EXPECT_TRUE(e.deinitialize());

        size_t reinits = 0;
        for (size_t at = 0; (at = text.find("encoder reinitialized, result 0", at)) != std::string::npos; ++at)
            ++reinits;
        EXPECT_GE(reinits, 2u);
        EXPECT_EQ(failedPuts, c.trigger == Trigger::WriteFailure ? 2 : 0);
        // Every frame the encoder took comes out: a new session first hands
        // on what the old one still held. A write failure loses the frames
        // of its file that were never written.
        // Each keeps its own frame's time.
        std::vector<int64_t> input;
        for (int n = 0; n < 90; ++n)
            input.push_back(90000 + int64_t(n) * 4500);
        if (c.trigger == Trigger::WriteFailure) {
            EXPECT_GE(pts.size(), 90 - 2 * reinits);
            for (int64_t p : pts)
                EXPECT_EQ((p - 90000) % 4500, 0) << p;
        } else {
            EXPECT_EQ(pts, input);
        }
        for (size_t i = 1; i < pts.size(); ++i)
            ASSERT_GT(pts[i], pts[i - 1]) << "unit " << i;
    }
    std::signal(SIGXFSZ, oldHandler);
}

// At the camera's pace, frames leave the encoder as they come: no more than
// two are ever waiting inside it.
TEST_F(EncoderTest, AtTheLivePaceAtMostTwoFramesAreInFlight)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kFrames = 30;
    std::vector<Frame> frames;
    for (int n = 0; n < kFrames; ++n)
        frames.emplace_back(1280, 720, n);
    Encoder e;
    StdoutCapture quiet;
    ASSERT_EQ(e.init(1280, 720, 20, dir().c_str(), false), 0);
    int units = 0, maxInFlight = 0;
    const auto start = Clock::now();
    for (int n = 0; n < kFrames; ++n) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50) * n);
        ASSERT_TRUE(e.putVideoFrame(frames[size_t(n)].planes, 90000 + int64_t(n) * 4500));
        units += pull(e);
        maxInFlight = std::max(maxInFlight, n + 1 - units);
    }
    EXPECT_LE(maxInFlight, 2);
    ASSERT_TRUE(e.finalize());
    EXPECT_EQ(units + pull(e), kFrames);
    EXPECT_TRUE(e.deinitialize());
}

// The stream describes its own frame rate: copied into an MP4 file without
// any rate given, 300 frames at 20 frames per second last 15 seconds.
TEST_F(EncoderTest, StreamTimingSurvivesACopyIntoMp4)
{
    Encoder e;
    StdoutCapture quiet;
    ASSERT_EQ(e.init(320, 240, 20, dir().c_str(), false), 0);
    QByteArray stream;
    int units = 0;
    for (int n = 0; n < 300; ++n) {
        Frame f(320, 240, n);
        ASSERT_TRUE(e.putVideoFrame(f.planes, 90000 + int64_t(n) * 4500));
        units += pull(e, &stream);
    }
    ASSERT_TRUE(e.finalize());
    units += pull(e, &stream);
    EXPECT_TRUE(e.deinitialize());
    ASSERT_EQ(units, 300);

    QFile raw(path("out.h264"));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write(stream);
    raw.close();
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-nostdin", "-v", "error", "-f", "h264", "-i", raw.fileName(), "-c", "copy", "-y",
                               path("copy.mp4")}),
              0);
    QByteArray out;
    ASSERT_EQ(zdtest::runTool("ffprobe",
                              {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_packets,r_frame_rate:format=duration", "-of", "default=nw=1",
                               path("copy.mp4")},
                              &out),
              0);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3) << out.constData();
    EXPECT_EQ(lines[0], QByteArray("r_frame_rate=20/1"));
    EXPECT_EQ(lines[1], QByteArray("nb_read_packets=300"));
    ASSERT_TRUE(lines[2].startsWith("duration="));
    EXPECT_NEAR(lines[2].mid(9).toDouble(), 15.0, 0.06);
}
