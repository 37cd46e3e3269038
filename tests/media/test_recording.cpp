// The recording writer and its controller against files made by ffmpeg and
// the RTSP test peer, judged by ffprobe and ffmpeg; the file facts the
// recorder measures records by; the timestamp-gap repair in isolation.
#include "MediaTestUtil.h"
#include "RecordingTestUtil.h"
#include "support/LogCapture.h"

#include "media/AudioStream.h"
#include "media/recording/MediaInfo.h"
#include "media/recording/TimestampGapRepair.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using zdtest::recording::clip;
using zdtest::recording::decodeErrors;
using zdtest::recording::feedFile;
using zdtest::recording::keyFrameTimes;

namespace {

QByteArray be32(uint32_t v)
{
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

QByteArray box(const char *type, const QByteArray &payload)
{
    return be32(uint32_t(8 + payload.size())) + QByteArray(type, 4) + payload;
}

QByteArray mvhd(uint32_t timeScale, uint32_t duration)
{
    return box("mvhd", be32(0) + be32(0) + be32(0) + be32(timeScale) + be32(duration) + QByteArray(80, 0));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

std::string s(const QString &q)
{
    return q.toUtf8().toStdString();
}

} // namespace

class MediaInfoTest : public zdtest::TempDirTest {};

TEST_F(MediaInfoTest, KindComesFromTheExtensionAndTheMovieHeaderGivesTheDuration)
{
    const QByteArray movie = box("moov", mvhd(1000, 2500));
    struct Case {
        const char *name;
        double duration;
    } cases[] = {{"clip.mp4", 2.5},
                 {"clip.ts.mp4", 2.5},
                 {"clip.mp4.ts", 2147.483642578125} /* probed: no video */,
                 {"clip", 0},
                 {"clip.MP4", 0}};
    for (const Case &c : cases) {
        writeFile(path(c.name), movie);
        EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path(c.name))), c.duration) << c.name;
    }
    EXPECT_EQ(MediaInfo::probe(s(path("missing.mp4"))).duration, 0.0);
}

TEST_F(MediaInfoTest, BrokenBoxSizesEndTheWalk)
{
    // A size below the header's own (3), and one past the end of the file.
    writeFile(path("small.mp4"), mvhd(1000, 2500) + be32(3) + QByteArray("free") + mvhd(1, 99));
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("small.mp4"))), 2.5);
    // A cut-off file tells what it still holds, and the walk ends at its end.
    writeFile(path("long.mp4"),
              be32(0x7fffffff) + QByteArray("moov") + mvhd(1000, 2500) + be32(0x7fffffff) + QByteArray("free"));
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("long.mp4"))), 2.5);
    // A track header too short to hold its size fields is passed over.
    writeFile(path("tkhd.mp4"), box("moov", mvhd(1000, 4000) + box("trak", box("tkhd", QByteArray(4, 0)))));
    const MediaInfo info = MediaInfo::probe(s(path("tkhd.mp4")));
    EXPECT_DOUBLE_EQ(info.duration, 4.0);
    EXPECT_EQ(info.height, 0);
}

TEST_F(MediaInfoTest, BoxesOfTheSixtyFourBitFormAreWalked)
{
    // size 1, the type, then the 64-bit size: the media data of a record past
    // 4 GiB is written so, with the movie box after it.
    const auto wide = [](const char *type, uint64_t size) {
        return be32(1) + QByteArray(type, 4) + be32(uint32_t(size >> 32)) + be32(uint32_t(size));
    };
    const QByteArray movie = box("moov", mvhd(1000, 2500));
    writeFile(path("wide.mp4"), wide("mdat", 16 + 8) + QByteArray(8, 'x') + movie);
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("wide.mp4"))), 2.5);
    writeFile(path("widemoov.mp4"), wide("moov", 16 + movie.size() - 8) + mvhd(1000, 3500));
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("widemoov.mp4"))), 3.5);
    // A 64-bit size below its own header ends the walk.
    writeFile(path("widesmall.mp4"), wide("mdat", 8) + movie);
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("widesmall.mp4"))), 0.0);
    // Five GiB of (sparse) media data before the movie box.
    const uint64_t big = (uint64_t(5) << 30) + 16;
    QFile f(path("big.mp4"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(wide("mdat", big));
    ASSERT_TRUE(f.resize(qint64(big)));
    ASSERT_TRUE(f.seek(qint64(big)));
    f.write(movie);
    f.close();
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("big.mp4"))), 2.5);
    QFile::remove(path("big.mp4"));
}

TEST_F(MediaInfoTest, Mp4FromFfmpegGivesSizeRateAndBitrate)
{
    const QString mp4 = clip("clip.mp4");
    ASSERT_FALSE(mp4.isEmpty());
    const MediaInfo info = MediaInfo::probe(s(mp4));
    EXPECT_NEAR(info.duration, 12.0, 0.05);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 160);
    EXPECT_EQ(info.frameRate, 30.0); // 360 samples over 12 whole seconds
    EXPECT_GT(info.bitrate, 0u);
}

TEST_F(MediaInfoTest, TsDurationOfTheVideoAndItsCap)
{
    const QStringList common{"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-f", "lavfi"};
    // Video from 1.0 s for 4.0 s.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              QStringList(common) << "-i"
                                                  << "testsrc2=size=64x64:rate=25"
                                                  << "-t"
                                                  << "4"
                                                  << "-c:v"
                                                  << "libx264"
                                                  << "-bf"
                                                  << "0"
                                                  << "-muxdelay"
                                                  << "0"
                                                  << "-muxpreload"
                                                  << "0"
                                                  << "-output_ts_offset"
                                                  << "1" << path("four.ts")),
              0);
    EXPECT_NEAR(MediaInfo::durationOf(s(path("four.ts"))), 4.0, 0.05);
    // 40 minutes from 0: the end is cut at 2147483647 µs.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              QStringList(common) << "-i"
                                                  << "color=size=16x16:rate=1"
                                                  << "-t"
                                                  << "2400"
                                                  << "-c:v"
                                                  << "libx264"
                                                  << "-g"
                                                  << "600"
                                                  << "-bf"
                                                  << "0"
                                                  << "-muxdelay"
                                                  << "0"
                                                  << "-muxpreload"
                                                  << "0" << path("long.ts")),
              0);
    EXPECT_DOUBLE_EQ(MediaInfo::durationOf(s(path("long.ts"))), 2147.483642578125);
}

// ---- timestamp-gap repair

namespace {

struct Written {
    int stream;
    int64_t dts;
};

class GapRepairTest : public ::testing::Test {
protected:
    GapRepairTest()
        : repair([this](AVPacket *p) {
            written.push_back({p->stream_index, p->dts + repair.offset(p->stream_index)});
            repair.noteWritten(p->stream_index, p->dts);
            return 0;
        })
    {}
    void feed(int stream, int64_t dts)
    {
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, 4);
        p->stream_index = stream;
        p->dts = p->pts = dts;
        repair.process(p);
        av_packet_free(&p);
    }
    TimestampGapRepair repair;
    std::vector<Written> written;
};

} // namespace

TEST_F(GapRepairTest, AJumpOnEveryStreamIsClosedByTheGreatestShift)
{
    repair.reset(2);
    // Steps 3000 and 1024, learned from the first two packets of each stream.
    feed(0, 27000);
    feed(1, 29076);
    feed(0, 30000);
    feed(1, 30100);
    LogCapture log;
    feed(0, 1000); // |1000 - 30000| > 4 x 3000: held
    EXPECT_TRUE(repair.gapPending());
    EXPECT_EQ(written.size(), 4u);
    feed(1, 1100); // every stream jumped: shifts 32000 and 30024
    EXPECT_EQ(repair.offset(), 32000);
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written[4].dts, 33000);
    EXPECT_EQ(written[5].dts, 33100);
    EXPECT_TRUE(log.containsText("ptsShiftMax:"));
    // Later packets follow on the new time line.
    feed(0, 4000);
    EXPECT_EQ(written.back().dts, 36000);
}

TEST_F(GapRepairTest, AJumpOnOneStreamOnlyGoesOutUnshifted)
{
    repair.reset(2);
    feed(0, 3000);
    feed(1, 1024);
    feed(0, 6000);
    feed(1, 2048);
    LogCapture log;
    feed(0, 90000); // held
    feed(1, 3072);  // no jump here: the held packet is written as it is
    EXPECT_TRUE(log.containsText("gap is not detected on stream #"));
    EXPECT_EQ(repair.offset(), 0);
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written[4].dts, 90000);
    EXPECT_EQ(written[5].dts, 3072);

    // A jump back on one stream alone continues that stream from its last
    // packet, so the file's timestamps never decrease.
    feed(0, 93000);
    feed(0, 30000); // held
    feed(1, 4096);  // no jump here
    EXPECT_EQ(written[written.size() - 2].dts, 96000);
    EXPECT_EQ(written.back().dts, 4096);
    feed(0, 33000);
    EXPECT_EQ(written.back().dts, 99000);
}

TEST_F(GapRepairTest, OneStreamClosesAtOnceAndHoldingIsBoundedAndFlushed)
{
    repair.reset(1);
    feed(0, 3000);
    feed(0, 6000);
    feed(0, 1000000); // one stream: its own jump closes the gap
    EXPECT_EQ(written.back().dts, 9000);

    repair.reset(2);
    written.clear();
    feed(0, 3000);
    feed(0, 6000);
    feed(1, 1000);
    // Stream 1 never speaks again while stream 0 jumps for good.
    for (int i = 0; i < TimestampGapRepair::kMaxHeldPerStream + 10; ++i)
        feed(0, 10000000 + i * 3000);
    EXPECT_EQ(written.size(), size_t(3 + TimestampGapRepair::kMaxHeldPerStream + 10));
    // What is held at the end still goes out.
    feed(0, 90000000);
    const size_t before = written.size();
    repair.flush();
    EXPECT_EQ(written.size(), before + 1);
}

// ---- the writer and its controller

class RecordingTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        ASSERT_FALSE(clip("clip.ts").isEmpty());
    }
};

TEST_F(RecordingTest, TsIntoTsAndMp4KeepsKeyFramesAndConvertsTheAudio)
{
    for (const char *name : {"copy.ts", "copy.mp4"}) {
        RecorderController c(true);
        QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
        c.startRecord(path(name));
        ASSERT_TRUE(feedFile(c, clip("clip.ts")));
        ASSERT_TRUE(zdtest::waitFor([&] { return !status.isEmpty() && !c.isRecording(); }));
        EXPECT_EQ(c.state(), RECORDER_STATE_STOPPED) << name;
        EXPECT_EQ(decodeErrors(path(name)), QString()) << name;
        // Key frames all through the file (every 0.5 s), and the first frame is one.
        const QList<double> keys = keyFrameTimes(path(name));
        EXPECT_GE(keys.size(), 20) << name;
        EXPECT_EQ(zdtest::recording::ffprobeCount(path(name), "format=nb_streams"), 1) << name;
        QByteArray streams;
        zdtest::runTool("ffprobe", {"-v", "error", "-show_entries", "format=nb_streams", "-of", "csv=p=0", path(name)},
                        &streams);
        EXPECT_EQ(streams.trimmed(), QByteArray("2")) << name;
        EXPECT_NEAR(MediaInfo::durationOf(s(path(name))), 12.0, 0.2) << name;
    }
}

TEST_F(RecordingTest, PacketsBeforeTheFirstKeyFrameAreDroppedAndTheMaximumCountsThem)
{
    RecorderController c(true);
    c.startRecord(path("cut.mp4"));
    c.setMaxDuration(3.0f);
    // The first half second (up to the second key frame) is cut off the input.
    ASSERT_TRUE(feedFile(c, clip("clip.ts"), [&](AVPacket *p) {
        if (p->stream_index == 0 && p->pts < 1.4 * 90000 + 0.25 * 90000 && (p->flags & AV_PKT_FLAG_KEY))
            p->flags &= ~AV_PKT_FLAG_KEY;
        return true;
    }));
    EXPECT_EQ(decodeErrors(path("cut.mp4")), QString());
    const QList<double> keys = keyFrameTimes(path("cut.mp4"));
    ASSERT_FALSE(keys.isEmpty());
    EXPECT_NEAR(keys.first(), 0.0, 0.05) << "the record's time line starts at its first key frame" << keys.first();
    // Starts at the 0.5 s key frame and ends near 3 s of input: the second
    // packet past the maximum (of any stream; the audio runs a little ahead
    // in the input) ends it.
    const MediaInfo info = MediaInfo::probe(s(path("cut.mp4")));
    EXPECT_NEAR(info.duration, 2.4, 0.2);
}

TEST_F(RecordingTest, ShortRecordsUnknownExtensionsAndCancelsAreNotSaved)
{
    struct Case {
        const char *name;
        double seconds; // of input fed
        bool cancel;
    } cases[] = {{"short.ts", 0.5, false}, {"noext", 5, false}, {"cancel.mp4", 5, true}};
    for (const Case &k : cases) {
        RecorderController c(true);
        QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
        LogCapture log;
        c.startRecord(path(k.name));
        feedFile(
            c, clip("clip.ts"),
            [&](AVPacket *p) {
                if (k.cancel && p->pts > 2 * 90000 + 126000 && c.isRecording())
                    c.requestStop();
                return p->pts <= int64_t(k.seconds * 90000) + 126000;
            },
            true, 3000);
        // An output that cannot be made is retried with every packet until a stop.
        c.stopRecord(false);
        ASSERT_TRUE(zdtest::waitFor([&] { return !c.isRecording(); }));
        // The end is judged on the recorder's thread once its task is over.
        zdtest::waitFor([&] { return c.state() == RECORDER_STATE_NOT_SAVED && !QFile::exists(path(k.name)); }, 5000);
        EXPECT_FALSE(QFile::exists(path(k.name))) << k.name;
        if (k.cancel) {
            // "Recording" may have been reported; the end is not.
            for (const QList<QVariant> &event : status)
                EXPECT_EQ(event[1].value<ZuduziZAD360_RecorderState>(), RECORDER_STATE_RECORDING);
        } else {
            EXPECT_EQ(c.state(), RECORDER_STATE_NOT_SAVED) << k.name;
            EXPECT_TRUE(c.hasError());
            EXPECT_TRUE(log.containsText("Record not saved. Not enough video duration: ")) << k.name;
        }
    }
}

// A cut's record that no key frame ever starts (its first one lies past the
// piece's end, or the input ends first) still ends with a status, leaves no
// file, and the next record starts and ends as usual.
TEST_F(RecordingTest, AnOwnersRecordThatNeverStartsStillReportsItsEnd)
{
    const int64_t start = int64_t(1.4 * 90000); // the clip's first timestamp
    const struct {
        const char *name;
        float maxSeconds; // 0: none
        std::function<bool(AVPacket *)> filter;
    } cases[] = {
        {"first key frame past the end", 2.0f, [&](AVPacket *p) { return p->pts >= start + 5 * 90000; }},
        {"input ends before a key frame", 0.0f,
         [](AVPacket *p) { return !(p->stream_index == 0 && (p->flags & AV_PKT_FLAG_KEY)); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        RecorderController c(true);
        QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
        c.startRecord(path("never.ts"), RecorderController::Feed::Owner);
        if (k.maxSeconds > 0)
            c.setMaxDuration(k.maxSeconds);
        ASSERT_TRUE(feedFile(c, clip("clip.ts"), k.filter, true, 20000));
        EXPECT_FALSE(c.isRecording());
        ASSERT_TRUE(zdtest::waitFor([&] { return !status.isEmpty(); }, 20000)) << "no end status";
        EXPECT_EQ(status.size(), 1);
        EXPECT_EQ(status.last()[1].value<ZuduziZAD360_RecorderState>(), RECORDER_STATE_NOT_SAVED);
        EXPECT_FALSE(QFile::exists(path("never.ts")));

        c.startRecord(path("next.ts"), RecorderController::Feed::Owner);
        ASSERT_TRUE(feedFile(c, clip("clip.ts")));
        ASSERT_TRUE(zdtest::waitFor([&] { return status.size() >= 3 && !c.isRecording(); }));
        EXPECT_EQ(c.state(), RECORDER_STATE_STOPPED);
        EXPECT_NEAR(MediaInfo::durationOf(s(path("next.ts"))), 12.0, 0.2);
        QFile::remove(path("next.ts"));
    }
}

TEST_F(RecordingTest, FourFailedWritesInARowEndTheRecordThreeDoNot)
{
    // Packets without dts fail to write; a good one in between resets the count.
    for (const bool resetBetween : {true, false}) {
        RecorderController c(true);
        LogCapture log;
        c.startRecord(path("fail.ts"));
        int video = 0;
        feedFile(
            c, clip("clip.ts"),
            [&](AVPacket *p) {
                if (p->stream_index != 0)
                    return true;
                ++video;
                const bool failing = (video >= 100 && video < 103) || (video >= 104 && video < 107);
                const bool extraFailure = !resetBetween && video == 103;
                if (failing || extraFailure)
                    p->dts = AV_NOPTS_VALUE;
                return true;
            },
            true);
        ASSERT_TRUE(zdtest::waitFor([&] { return !c.isRecording(); }));
        zdtest::waitFor([&] { return log.containsText(" finished"); }, 5000);
        EXPECT_EQ(log.containsText("Internal recording error"), !resetBetween);
        EXPECT_TRUE(log.containsText("invalid dts in stream #"));
        // Saved in both cases (over three seconds were written before the
        // failures); ended early after the fourth.
        EXPECT_TRUE(QFile::exists(path("fail.ts")));
        const double seconds = MediaInfo::durationOf(s(path("fail.ts")));
        if (resetBetween)
            EXPECT_NEAR(seconds, 12.0, 0.2);
        else
            EXPECT_LT(seconds, 6.0);
        QFile::remove(path("fail.ts"));
    }
}

TEST_F(RecordingTest, AnIndexCutOffByAFullDiskIsAWriteErrorNotASavedRecord)
{
    // The whole record once, to learn where its movie box (written last) starts.
    {
        RecorderController c(true);
        c.startRecord(path("whole.mp4"));
        ASSERT_TRUE(feedFile(c, clip("clip.ts")));
        ASSERT_EQ(c.state(), RECORDER_STATE_STOPPED);
    }
    QFile whole(path("whole.mp4"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    const int moovAt = bytes.lastIndexOf("moov") - 4;
    ASSERT_GT(moovAt, 0);
    ASSERT_GT(bytes.size() - moovAt, 1000);
    // The same record on a disk that fills a little into the movie box: its
    // header (and the duration read from it) is there, the index is not.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(moovAt + 400);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    RecorderController c(true);
    QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
    c.startRecord(path("full.mp4"));
    const bool fed = feedFile(c, clip("clip.ts"));
    zdtest::waitFor([&] { return !status.isEmpty() && !c.isRecording(); }, 10000);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(fed);
    EXPECT_EQ(QFileInfo(path("full.mp4")).size(), moovAt + 400);
    EXPECT_EQ(c.state(), RECORDER_STATE_WRITE_ERROR);
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.last()[1].value<ZuduziZAD360_RecorderState>(), RECORDER_STATE_WRITE_ERROR);
}

TEST_F(RecordingTest, StopBeforeAKeyFrameLeavesNothingAndARestartKeepsTheNewRecord)
{
    RecorderController c(true);
    QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
    c.startRecord(path("never.ts"));
    feedFile(
        c, clip("clip.ts"), [](AVPacket *p) { return !(p->flags & AV_PKT_FLAG_KEY); }, false, 0);
    c.stopRecord(true);
    EXPECT_FALSE(c.isRecording());
    EXPECT_FALSE(QFile::exists(path("never.ts")));
    EXPECT_TRUE(status.isEmpty());

    // A record running while the next starts: the first is ended and judged
    // on its own, the second runs on untouched.
    AVFormatContext *in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, clip("clip.ts").toUtf8().constData(), nullptr, nullptr), 0);
    avformat_find_stream_info(in, nullptr);
    AVPacket *p = av_packet_alloc();
    c.startRecord(path("first.ts"));
    int read = 0;
    while (read < 200 && av_read_frame(in, p) >= 0) { // about 4 s
        c.onPacket(p, in);
        av_packet_unref(p);
        ++read;
    }
    c.startRecord(path("second.ts"));
    EXPECT_TRUE(c.isRecording());
    while (av_read_frame(in, p) >= 0) {
        c.onPacket(p, in);
        av_packet_unref(p);
    }
    ASSERT_TRUE(c.isRecording()) << "the first record's end must not end the second";
    EXPECT_TRUE(QFile::exists(path("first.ts")));
    c.stopRecord(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(path("second.ts")) && !c.isRecording(); }));
    zdtest::waitFor([&] { return status.size() >= 4; }, 5000);
    EXPECT_EQ(c.state(), RECORDER_STATE_STOPPED);
    EXPECT_TRUE(QFile::exists(path("second.ts")));
    EXPECT_EQ(decodeErrors(path("second.ts")), QString());
    av_packet_free(&p);
    avformat_close_input(&in);
}

TEST_F(RecordingTest, FiveSecondsOfTheRtspPeerThroughTheDecoder)
{
    zdtest::RtspServer server(clip("clip.ts"), {true, 0});
    ASSERT_TRUE(server.ok()) << qPrintable(server.error());
    RecorderController *c = RecorderController::instance();
    QSignalSpy status(c, &RecorderController::recordingStatusEvent);
    ThreadedVideoDecoder decoder(server.url(), 0, 0);
    ASSERT_TRUE(zdtest::media::waitOpened(decoder));
    ASSERT_EQ(decoder.openState(), ThreadedVideoDecoder::Opened);
    std::unique_ptr<zdtest::media::AudioDrain> drain;
    if (decoder.audioStreamAt(0))
        drain = std::make_unique<zdtest::media::AudioDrain>(static_cast<BaseStream *>(decoder.audioStreamAt(0)));
    std::atomic<bool> done{false};
    std::thread video([&] {
        zdtest::media::takeAll(
            decoder.videoStreamAt(0), [&](AVFrame *) { return !done; }, 20000);
    });
    const QString out = path("Cam_video_20261212_101010.ts");
    c->startRecord(out);
    zdtest::waitFor([] { return false; }, 5000);
    c->stopRecord(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return status.size() >= 2; }, 10000));
    done = true;
    video.join();
    EXPECT_EQ(status[0][1].value<ZuduziZAD360_RecorderState>(), RECORDER_STATE_RECORDING);
    EXPECT_EQ(status[1][1].value<ZuduziZAD360_RecorderState>(), RECORDER_STATE_STOPPED);
    EXPECT_EQ(status.size(), 2);
    EXPECT_EQ(decodeErrors(out), QString()) << qPrintable(decodeErrors(out));
    const QList<double> keys = keyFrameTimes(out);
    ASSERT_GE(keys.size(), 5);
    EXPECT_GE(MediaInfo::durationOf(s(out)), 3.5);
}

TEST_F(RecordingTest, ARecordFromTheFirstPacketOfAnRtspSessionDecodesFromItsFirstFrame)
{
    // The session's first picture comes before the stream's clock is known,
    // without timestamps; a record started right after opening (the reading
    // thread not yet past it, as on a loaded machine) must not begin there.
    zdtest::RtspServer server(clip("clip.ts"), {true, 0});
    ASSERT_TRUE(server.ok()) << qPrintable(server.error());
    AVFormatContext *in = nullptr;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    ASSERT_EQ(avformat_open_input(&in, server.url().toUtf8().constData(), nullptr, &opts), 0);
    av_dict_free(&opts);
    avformat_find_stream_info(in, nullptr);
    RecorderController c(true);
    QSignalSpy status(&c, &RecorderController::recordingStatusEvent);
    const QString out = path("session.ts");
    c.startRecord(out);
    AVPacket *p = av_packet_alloc();
    bool firstPictureUntimed = false;
    int64_t firstPts = AV_NOPTS_VALUE;
    int pictures = 0;
    while (av_read_frame(in, p) >= 0) {
        if (p->stream_index == 0 && ++pictures == 1)
            firstPictureUntimed = p->dts == AV_NOPTS_VALUE && (p->flags & AV_PKT_FLAG_KEY);
        if (p->stream_index == 0 && p->pts != AV_NOPTS_VALUE && firstPts == AV_NOPTS_VALUE)
            firstPts = p->pts;
        c.onPacket(p, in);
        const bool enough = p->stream_index == 0 && p->pts != AV_NOPTS_VALUE && p->pts - firstPts > 3 * 90000;
        av_packet_unref(p);
        if (enough)
            break;
    }
    av_packet_free(&p);
    c.stopRecord(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return !c.isRecording(); }));
    c.waitForFinished();
    avformat_close_input(&in);
    EXPECT_TRUE(firstPictureUntimed) << "the peer no longer shows the case this test is about";
    EXPECT_EQ(c.state(), RECORDER_STATE_STOPPED);
    EXPECT_EQ(decodeErrors(out), QString()) << qPrintable(decodeErrors(out));
    const QList<double> keys = keyFrameTimes(out);
    ASSERT_GE(keys.size(), 4);
    EXPECT_NEAR(keys.first(), 0.0, 0.05) << "the file starts on a key frame";
}

TEST_F(RecordingTest, PicturesWhoseKeyFrameCouldNotBeWrittenAreLeftOutUntilTheNextOne)
{
    // A key frame without timestamps cannot be written; the pictures that
    // depend on it wait for the next key frame (at every 15th picture).
    struct Case {
        const char *name;
        int untimedPicture; // index among the video packets
        double duration;
    } cases[] = {{"first.ts", 0, 11.5}, {"middle.ts", 90, 12.0}};
    for (const Case &k : cases) {
        RecorderController c(true);
        c.startRecord(path(k.name));
        int picture = -1;
        ASSERT_TRUE(feedFile(c, clip("clip.ts"), [&](AVPacket *p) {
            if (p->stream_index == 0 && ++picture == k.untimedPicture)
                p->pts = p->dts = AV_NOPTS_VALUE;
            return true;
        }));
        EXPECT_EQ(decodeErrors(path(k.name)), QString()) << k.name;
        const QList<double> keys = keyFrameTimes(path(k.name));
        ASSERT_FALSE(keys.isEmpty()) << k.name;
        EXPECT_NEAR(keys.first(), 0.0, 0.05) << k.name;
        EXPECT_NEAR(MediaInfo::durationOf(s(path(k.name))), k.duration, 0.2) << k.name;
        // Exactly the broken group is missing: the 12 s at 30 frames a second less 15.
        QByteArray count;
        zdtest::runTool("ffprobe",
                        {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                         "stream=nb_read_packets", "-of", "csv=p=0", path(k.name)},
                        &count);
        EXPECT_EQ(count.trimmed().split('\n').first().toInt(), 360 - 15) << k.name;
    }
}
