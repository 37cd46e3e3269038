// Live output to a real RTMP peer: nginx with its RTMP module on loopback,
// recording what it receives, started and stopped by the fixture on a port
// of its own.
#include "EncoderTestUtil.h"
#include "media/AudioStream.h"
#include "media/BaseStream.h"
#include "media/PacketListener.h"
#include "media/ThreadedVideoDecoder.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"
#include "support/LogCapture.h"
#include "support/ThreadSlot.h"
#include "testing/rtmp/NginxRtmpPeer.h"
#include "testing/stall/ThrottledProxy.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

using namespace zdtest::encoder;

namespace {

// The video packets in a recording so far (ffprobe reads one still written).
int videoPacketsIn(const QString &recording)
{
    if (!QFileInfo::exists(recording))
        return 0;
    QByteArray out;
    zdtest::runTool(
        QStringLiteral("ffprobe"),
        {"-v", "quiet", "-select_streams", "v", "-show_entries", "packet=dts_time", "-of", "csv=p=0", recording}, &out);
    return int(out.count('\n'));
}

// Picture `i` of a moving pattern with grain that no bit rate a live
// output asks for codes whole, so that the budget is what limits its size.
void paintBusyPicture(AVFrame *f, int i, uint32_t *grain)
{
    for (int y = 0; y < f->height; ++y) {
        uint8_t *row = f->data[0] + size_t(y) * size_t(f->linesize[0]);
        for (int x = 0; x < f->width; ++x) {
            *grain = *grain * 1664525u + 1013904223u;
            row[x] = uint8_t(((y + i * 5) & 0x7F) + 64 + int(*grain >> 28));
        }
    }
}

// The bytes of a recording's video packets.
qint64 videoBytesIn(const QString &recording)
{
    QByteArray sizes;
    zdtest::runTool(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-select_streams", "v", "-show_entries", "packet=size", "-of", "csv=p=0", recording}, &sizes);
    qint64 bytes = 0;
    for (const QByteArray &line : sizes.split('\n'))
        bytes += line.trimmed().toLongLong();
    return bytes;
}

// A camera's stream that says it sends 30 pictures a second (1 s of them),
// opened as the player opens one; no stream when it could not be made.
class CameraAt30 {
public:
    explicit CameraAt30(const QString &clip)
    {
        if (zdtest::runTool(QStringLiteral("ffmpeg"),
                            {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "1",
                             "-c:v", "libx264", "-preset", "ultrafast", clip})
                != 0
            || avformat_open_input(&m_input, clip.toUtf8().constData(), nullptr, nullptr) != 0
            || avformat_find_stream_info(m_input, nullptr) < 0)
            return;
        m_stream = std::make_unique<VideoStream>(m_input, 0, 0);
        EXPECT_EQ(av_q2d(m_stream->avStream()->r_frame_rate), 30.0);
    }
    ~CameraAt30()
    {
        m_stream.reset();
        avformat_close_input(&m_input);
    }
    CameraAt30(const CameraAt30 &) = delete;
    CameraAt30 &operator=(const CameraAt30 &) = delete;
    VideoStream *stream() const { return m_stream.get(); }

private:
    AVFormatContext *m_input = nullptr;
    std::unique_ptr<VideoStream> m_stream;
};

// This process's open descriptors, and its threads.
int entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

using RtmpPeer = zdtest::NginxRtmpPeer;

class LiveOutput : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        peer = std::make_unique<RtmpPeer>(path());
        ASSERT_TRUE(peer->ok()) << peer->log().toStdString();
        encoder()->streaming = true;
        encoder()->paused = false;
        encoder()->setInputTimeBase({1, 1000});
        EditorSettings::instance()->setAudioDisabled(false);
    }
    void TearDown() override
    {
        if (m_requested)
            EncoderController::instance()->setEncodingRequested(false);
        if (encoder()->isStarted() || encoder()->isActive())
            encoder()->finalize(false);
        encoder()->streaming = false;
        peer.reset();
    }
    static VideoEncoder *encoder() { return VideoEncoder::instance(); }
    // The controller with an output requested, as the player item asks for
    // a broadcast, streaming with libx264; the request ends with the test.
    EncoderController *requestedController()
    {
        EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
        EncoderController *c = EncoderController::instance();
        c->setEncodingRequested(true);
        m_requested = true;
        return c;
    }
    // The bound of a stopped live output's rest, set for one test and put
    // back as it ends.
    static auto liveRestBound(int ms)
    {
        VideoEncoder *enc = encoder();
        const int before = enc->liveRestMs();
        enc->setLiveRestMs(ms);
        return qScopeGuard([enc, before] { enc->setLiveRestMs(before); });
    }
    // Stops the output as the user does, and waits until what it held has
    // reached the ingest (it goes on behind the stop).
    static void endOutput()
    {
        encoder()->finalize(true);
        EXPECT_TRUE(zdtest::waitFor([] { return encoder()->writer().finishingOutputs() == 0; }, 15000));
    }

    // The encoders a live output runs on.
    struct LiveEncoder {
        const char *name;
        int type;
    };
    static constexpr LiveEncoder kEncoders[] = {{"library", EditorSettings::NATIVE_CODEC},
                                                {"libx264", EditorSettings::LIBX264_CODEC}};
    // A peer of its own for one encoder's run, recording under `folder`
    // (it closes its recording when it stops), with that encoder chosen for
    // streaming. Null, and the test failed, when the peer did not start.
    std::unique_ptr<RtmpPeer> ingestFor(const LiveEncoder &e, const QString &folder)
    {
        auto ingest = std::make_unique<RtmpPeer>(path(folder));
        if (!ingest->ok()) {
            ADD_FAILURE() << ingest->log().toStdString();
            return nullptr;
        }
        EditorSettings::instance()->setStreamingType(e.type);
        return ingest;
    }

    void feedFrames(int count, int64_t firstPts = 0)
    {
        std::vector<int64_t> times;
        for (int i = 0; i < count; ++i)
            times.push_back(firstPts + i * 50);
        putPictures(times);
    }

    // Puts one 640x320 picture for each time in `times` (each a grey of its
    // own) into the encoder.
    static void putPictures(const std::vector<int64_t> &times)
    {
        const Picture f = greyPicture(640, 320);
        for (size_t i = 0; i < times.size(); ++i) {
            paintLuma(f.get(), int(i * 7));
            f->pts = times[i];
            encoder()->putFrame(f.get());
        }
    }

    // Sends one picture for each time in `input` (ms; each a picture of its
    // own) through encoder `c` to an ingest of its own under `key`, ends the
    // output, and gives the video packets the ingest recorded.
    void sendPictures(const LiveEncoder &c, const QString &key, const std::vector<int64_t> &input, QJsonArray *packets)
    {
        const std::unique_ptr<RtmpPeer> ingest = ingestFor(c, QString::fromLatin1(c.name));
        ASSERT_TRUE(ingest);
        encoder()->startEncode(ingest->url(key), true);
        encoder()->initialize(640, 320);
        ASSERT_TRUE(encoder()->isActive());
        putPictures(input);
        endOutput();

        const QString rec = ingest->recording(key);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(rec) && QFile(rec).size() > 10000; }, 15000))
            << "the ingest recorded " << QFile(rec).size() << " bytes";
        ingest->stopGracefully();
        *packets = packetsOfType(rec, "v");
    }

    // Sends `input` through either encoder (see sendPictures): every picture
    // arrives once, picture i at `expectedAt(i)` seconds.
    void expectEachPictureAt(const QString &key, const std::vector<int64_t> &input,
                             const std::function<double(int)> &expectedAt)
    {
        for (const LiveEncoder &c : kEncoders) {
            SCOPED_TRACE(c.name);
            QJsonArray packets;
            ASSERT_NO_FATAL_FAILURE(sendPictures(c, key, input, &packets));
            ASSERT_EQ(packets.size(), int(input.size()));
            for (int i = 0; i < packets.size(); ++i) {
                const double at = packets.at(i).toObject().value("pts_time").toString().toDouble();
                EXPECT_NEAR(at, expectedAt(i), 0.0015) << "frame " << i;
            }
        }
    }

    // A second of 48 kHz stereo sound (see EncoderTestUtil.h).
    Input openSoundClip() { return zdtest::encoder::openSoundClip(path("sound.m4a")); }
    // An owned frame of any kind.
    using Frame = Picture;

    std::unique_ptr<RtmpPeer> peer;

private:
    bool m_requested = false;
};

TEST_F(LiveOutput, InputWithoutSoundIsStreamedWithASilentAacTrack)
{
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    LogCapture log;
    encoder()->startEncode(peer->url("s3cr3t"), false);
    encoder()->initialize(640, 320);
    ASSERT_TRUE(encoder()->isActive());
    EXPECT_TRUE(log.containsText(QStringLiteral("[VideoEncoder]: Audio stream not found. Add silent stream.")));
    feedFrames(60); // 3 s
    endOutput();
    EXPECT_FALSE(log.containsText(QStringLiteral("s3cr3t")));

    // The peer closes its recording when the connection ends.
    const QString rec = peer->recording("s3cr3t");
    ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(rec) && QFile(rec).size() > 10000; }, 15000));
    peer->stopGracefully();
    const QJsonObject probed = probe(rec);
    const QJsonObject v = streamOfType(probed, "video");
    const QJsonObject a = streamOfType(probed, "audio");
    EXPECT_EQ(v.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(a.value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(a.value("sample_rate").toString(), QStringLiteral("44100"));
    EXPECT_EQ(a.value("channels").toInt(), 2);
    EXPECT_EQ(packetsOfType(rec, "v").size(), 60);
    // The silent track covers the video's time line (2.95 s) in 1024-sample steps.
    EXPECT_NEAR(packetsOfType(rec, "a").size(), 2.95 * 44100 / 1024, 2);
}

// The sound a source read before its output opened waits in the encoder's
// queue, and a source that has read ahead sends no more for a while. It
// goes out with the first pictures, with either encoder: an ingest's muxer
// holds the pictures back until sound comes, so before, nothing at all
// reached the ingest until the next sound frame (a restart's first picture
// came a fifth to a third of a second late on busy cores).
TEST_F(LiveOutput, SoundReadBeforeTheOutputOpenedGoesOutWithTheFirstPictures)
{
    const Input input = openSoundClip();
    ASSERT_TRUE(input);
    const AVRational soundTb = input->streams[0]->time_base;
    const Frame chunk = silentChunk();
    ASSERT_TRUE(chunk);
    for (const LiveEncoder &c : kEncoders) {
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("early");
        const std::unique_ptr<RtmpPeer> ingest = ingestFor(c, QString::fromLatin1(c.name));
        ASSERT_TRUE(ingest);
        AudioStream sound(input.get(), 0, 0);
        encoder()->startEncode(ingest->url(key), false);
        encoder()->setAudioStream(&sound);
        ASSERT_FALSE(encoder()->isActive());
        for (int64_t t = 0; t < 1000; t += 20) {
            chunk->pts = av_rescale_q(t, {1, 1000}, soundTb);
            encoder()->encodeAudioFrame(chunk.get());
        }
        encoder()->initialize(640, 320);
        ASSERT_TRUE(encoder()->isActive());
        feedFrames(20); // 0.95 s
        const QString rec = ingest->recording(key);
        // While the output still runs, and no sound frame has come since.
        EXPECT_TRUE(zdtest::waitFor(
            [&] {
                return QFileInfo(rec).size() > 1000 && packetsOfType(rec, "v").size() >= 10
                    && packetsOfType(rec, "a").size() >= 10;
            },
            15000))
            << packetsOfType(rec, "v").size() << " pictures, " << packetsOfType(rec, "a").size() << " sound packets";
        endOutput();
        ingest->stopGracefully();
    }
}

// What arrives at the ingest is one packet per input frame, each at its
// frame's own time, with either encoder, whatever the camera's cadence:
// steady, slower than the old gap limit (the library once queued made-up
// times for it), jittery, and a pause.
TEST_F(LiveOutput, EveryFrameArrivesOnceAtItsOwnTime)
{
    std::vector<int64_t> input{1000};
    auto add = [&](int frames, int64_t stepMs) {
        for (int i = 0; i < frames; ++i)
            input.push_back(input.back() + stepMs);
    };
    add(20, 50);  // 20 fps
    add(15, 100); // 10 fps
    add(6, 200);  // 5 fps
    add(1, 2000); // a pause
    for (int64_t step : {45, 67, 33, 80, 50, 56, 44})
        add(1, step);
    add(12, 50);

    expectEachPictureAt(QStringLiteral("cadence"), input,
                        [&](int i) { return double(input[size_t(i)] - input.front()) / 1000.0; });
}

// A camera whose stream carries no times but its own clock sets that clock
// back mid-stream, to zero and then by a little more than two pictures:
// with either encoder every picture still reaches the ingest once, the
// first after a step one picture (at the output's 20 a second) after the
// last before it, the others at their own steps from there. Stamped with
// the clock as it came, the pictures after a step fell behind those sent:
// libx264's were left out, the library's bunched a tick apart.
TEST_F(LiveOutput, EveryFrameArrivesWhenTheCameraClockStepsBack)
{
    std::vector<int64_t> input;
    for (const int64_t start : {5000, 0, 830})
        for (int i = 0; i < 20; ++i)
            input.push_back(start + i * 50);

    expectEachPictureAt(QStringLiteral("stepback"), input, [](int i) { return i * 0.05; });
}

// The input of a live output ends (a file played through) and later goes
// on (moved back in): with either encoder, every picture taken by the end
// is at the ingest while the output still runs, and the pictures after it
// follow on the same time line and decode with the stream's own parameter
// sets. Until the end of the output, libx264 kept the last 20 pictures
// back, the library up to 5.
TEST_F(LiveOutput, PicturesHeldAtTheInputsEndAreSentWhileTheOutputGoesOn)
{
    const QString key = QStringLiteral("ended");
    for (const LiveEncoder &c : kEncoders) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<RtmpPeer> ingest = ingestFor(c, QStringLiteral("end-") + QString::fromLatin1(c.name));
        ASSERT_TRUE(ingest);
        const QString rec = ingest->recording(key);
        qint64 probedSize = -1;
        int arrived = 0;
        const auto arrivedPictures = [&] {
            const qint64 size = QFileInfo(rec).size();
            if (size > 0 && size != probedSize) {
                probedSize = size;
                arrived = videoPacketsIn(rec);
            }
            return arrived;
        };
        encoder()->startEncode(ingest->url(key), true);
        encoder()->initialize(640, 320);
        ASSERT_TRUE(encoder()->isActive());
        feedFrames(30);
        encoder()->sendHeldPictures();
        EXPECT_TRUE(zdtest::waitFor([&] { return arrivedPictures() >= 30; }, 15000)) << arrivedPictures();
        EXPECT_EQ(arrivedPictures(), 30);
        // Said twice, the end sends nothing more.
        encoder()->sendHeldPictures();
        feedFrames(20, 2500);
        EXPECT_EQ(encoder()->picturesTaken(), 50);
        endOutput();

        ASSERT_TRUE(zdtest::waitFor([&] { return arrivedPictures() >= 50; }, 15000)) << arrivedPictures();
        ingest->stopGracefully();
        const QJsonArray packets = packetsOfType(rec, "v");
        ASSERT_EQ(packets.size(), 50);
        for (int i = 0; i < packets.size(); ++i) {
            const double at = packets.at(i).toObject().value("pts_time").toString().toDouble();
            EXPECT_NEAR(at, i < 30 ? i * 0.05 : 2.5 + (i - 30) * 0.05, 0.0015) << "frame " << i;
        }
        EXPECT_TRUE(decodeErrors(rec).isEmpty()) << decodeErrors(rec).left(2000).constData();
    }
}

// A live libx264 output holds no pictures back while it runs: each one is
// at the ingest before the stop (the last may wait for its sound to be
// interleaved). Looking twenty pictures ahead, x264 kept a 4K broadcast
// off the ingest for seconds after its start, and a restart waited for
// the ended one's twenty.
TEST_F(LiveOutput, ALiveLibX264OutputHoldsNoPicturesBack)
{
    const QString key = QStringLiteral("now");
    const std::unique_ptr<RtmpPeer> ingest = ingestFor(kEncoders[1], key);
    ASSERT_TRUE(ingest);
    const QString rec = ingest->recording(key);
    encoder()->startEncode(ingest->url(key), true);
    encoder()->initialize(640, 320);
    ASSERT_TRUE(encoder()->isActive());
    feedFrames(12);
    EXPECT_TRUE(zdtest::waitFor([&] { return videoPacketsIn(rec) >= 11; }, 10000)) << videoPacketsIn(rec);
    endOutput();
}

namespace {

// Stands between a stream and the encoder listening to it: each frame goes
// on only once the test opens it, as a stream's sound goes when decoding it
// lags (its slice behind other work on a loaded machine).
class LatchedListener : public IPacketListener {
public:
    explicit LatchedListener(IPacketListener *to)
        : m_to(to)
    {}
    void putPacket(AVPacket *packet) override { m_to->putPacket(packet); }
    void encodeAudioFrame(AVFrame *frame) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_open; });
        }
        m_to->encodeAudioFrame(frame);
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    IPacketListener *const m_to;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

// A broadcast's source stops as the user stops the broadcast (the view
// closes it) while its sound still lags in decoding: the sound read with
// the last pictures reaches the ingest all the same, whether the source has
// closed before the output's end runs or the end finds it still closing.
// Before, the stop dropped what the source's sound feed held, and the
// recording's sound ended seconds before its pictures (1.66 s in one of 53
// 4K broadcasts on busy cores).
TEST_F(LiveOutput, AStoppedSourcesSoundReachesTheBroadcastsLastPicture)
{
    const QString clip = path("three-seconds.m4a");
    ASSERT_EQ(zdtest::runTool(QStringLiteral("ffmpeg"),
                              {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                               "3", "-c:a", "aac", "-ac", "2", clip}),
              0);
    for (const bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed before the end" : "still closing at the end");
        const QString key = QStringLiteral("lagging");
        const std::unique_ptr<RtmpPeer> ingest =
            ingestFor(kEncoders[1], closedFirst ? QStringLiteral("closed") : QStringLiteral("closing"));
        ASSERT_TRUE(ingest);
        AVFormatContext *raw = nullptr;
        ASSERT_EQ(avformat_open_input(&raw, QFile::encodeName(clip).constData(), nullptr, nullptr), 0);
        const Input input(raw, [](AVFormatContext *c) { avformat_close_input(&c); });
        ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
        auto sound = std::make_unique<AudioStream>(input.get(), 0, 0);
        sound->readAtSourcePace();
        encoder()->startEncode(ingest->url(key), false);
        encoder()->setAudioStream(sound.get());
        LatchedListener latch(encoder());
        sound->setFrameListener(&latch);
        sound->start(ThreadedVideoDecoder::pool());
        encoder()->initialize(640, 320);
        ASSERT_TRUE(encoder()->isActive());
        AVPacket *packet = av_packet_alloc();
        while (av_read_frame(input.get(), packet) >= 0) {
            if (packet->stream_index == 0)
                sound->pushPacket(packet);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        feedFrames(60); // to 2.95 s
        // The user's stop: the view stops its source while the sound of
        // the pictures taken still waits to be decoded.
        sound->stop();
        if (closedFirst) {
            latch.open();
            sound->waitForWorker();
            encoder()->forgetInputStream(sound.get());
            sound.reset();
            endOutput();
        } else {
            LogCapture log;
            std::thread end([] { endOutput(); });
            EXPECT_TRUE(zdtest::waitFor(
                [&] { return !log.matching(QStringLiteral("void VideoEncoder::finalize(bool)")).isEmpty(); }, 10000));
            latch.open();
            end.join();
            sound->waitForWorker();
            sound.reset();
        }
        const QString rec = ingest->recording(key);
        // The ingest may still be taking in what the writer sent before it
        // closed: a stop now would cut the recording short.
        EXPECT_TRUE(zdtest::waitFor([&] { return packetsOfType(rec, "v").size() >= 60; }, 15000));
        ingest->stopGracefully();
        const QJsonArray video = packetsOfType(rec, "v");
        const QJsonArray audio = packetsOfType(rec, "a");
        ASSERT_EQ(video.size(), 60);
        const auto at = [](const QJsonArray &packets, int i) {
            return packets.at(i).toObject().value("pts_time").toString().toDouble();
        };
        const double lastPicture = at(video, video.size() - 1);
        const double lastSound = audio.isEmpty() ? 0.0 : at(audio, audio.size() - 1);
        std::cout << "[ figures  ] sound to " << lastSound << " s, pictures to " << lastPicture << " s, "
                  << audio.size() << " sound packets" << std::endl;
        // The sound runs to the last picture's end, in whole 1024-sample packets.
        EXPECT_GE(lastSound, lastPicture - 1024.0 / 48000);
        EXPECT_NEAR(audio.size(), (lastPicture + 0.05) * 48000 / 1024, 2);
    }
}

// Once a next output has waited its bound, what a stopped live output
// still holds is left out instead of encoded, and the output still ends:
// a user who starts again does not wait for it. The bound has passed
// before the stop here, so the cut is certain whatever x264 still holds.
TEST_F(LiveOutput, AStoppedBroadcastsRestIsLeftOutOnceItsBoundHasPassed)
{
    VideoEncoder *enc = encoder();
    const auto bound = liveRestBound(0);
    const QString key = QStringLiteral("cut");
    const std::unique_ptr<RtmpPeer> ingest = ingestFor(kEncoders[1], key);
    ASSERT_TRUE(ingest);
    const QString rec = ingest->recording(key);
    enc->startEncode(ingest->url(key), true);
    enc->initialize(640, 320);
    ASSERT_TRUE(enc->isActive());
    feedFrames(30); // more than the encoder's threads can still hold at the stop
    ASSERT_TRUE(zdtest::waitFor([&] { return videoPacketsIn(rec) >= 1; }, 10000));
    const int cutBefore = enc->restsCut();
    enc->cutRest();
    endOutput();
    EXPECT_EQ(enc->restsCut(), cutBefore + 1) << "the rest was encoded past its bound";
    EXPECT_FALSE(enc->isActive());
}

// A stopped broadcast's rest is cut for a next output while its sound
// still lags its pictures: the sound still comes to the pictures already
// sent, and no further, so the cut leaves no picture without its sound.
// Before, the cut ended the wait for the sound too, and a restart's
// stopped broadcast sent its last 0.88 s of pictures without sound.
TEST_F(LiveOutput, ACutRestEndsItsPicturesAndSoundAtOneTime)
{
    const auto bound = liveRestBound(0);
    const Input input = openSoundClip();
    ASSERT_TRUE(input);
    const AVRational soundTb = input->streams[0]->time_base;
    const Frame chunk = silentChunk();
    ASSERT_TRUE(chunk);
    const auto feedSound = [&](int64_t fromMs, int64_t toMs) {
        for (int64_t t = fromMs; t < toMs; t += 20) {
            chunk->pts = av_rescale_q(t, {1, 1000}, soundTb);
            encoder()->encodeAudioFrame(chunk.get());
        }
    };
    const QString key = QStringLiteral("cutsound");
    const std::unique_ptr<RtmpPeer> ingest = ingestFor(kEncoders[1], key);
    ASSERT_TRUE(ingest);
    AudioStream sound(input.get(), 0, 0);
    encoder()->startEncode(ingest->url(key), false);
    encoder()->setAudioStream(&sound);
    encoder()->initialize(640, 320);
    ASSERT_TRUE(encoder()->isActive());
    feedSound(0, 1000);
    feedFrames(60); // to 2.95 s, the sound 2 s behind
    const int cutBefore = encoder()->restsCut();
    encoder()->cutRest(); // a next output waits, and its bound has passed
    {
        LogCapture log;
        std::thread end([] { endOutput(); });
        EXPECT_TRUE(zdtest::waitFor(
            [&] { return !log.matching(QStringLiteral("void VideoEncoder::finalize(bool)")).isEmpty(); }, 10000));
        feedSound(1000, 3000); // the lagging sound comes in while the output ends
        end.join();
    }
    EXPECT_EQ(encoder()->restsCut(), cutBefore + 1) << "the rest was not cut";
    const QString rec = ingest->recording(key);
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 0; }, 15000));
    ingest->stopGracefully();
    const QJsonArray video = packetsOfType(rec, "v");
    const QJsonArray audio = packetsOfType(rec, "a");
    ASSERT_FALSE(video.isEmpty());
    const auto at = [](const QJsonArray &packets, int i) {
        return packets.at(i).toObject().value("pts_time").toString().toDouble();
    };
    const double lastPicture = at(video, video.size() - 1);
    const double lastSound = audio.isEmpty() ? 0.0 : at(audio, audio.size() - 1);
    std::cout << "[ figures  ] " << video.size() << " pictures to " << lastPicture << " s, sound to " << lastSound
              << " s" << std::endl;
    const double soundPacket = 1024.0 / 48000;
    EXPECT_GE(lastSound, lastPicture - soundPacket);
    EXPECT_LE(lastSound, lastPicture + 0.05 + soundPacket);
}

// The input's sound and pictures jump, with either encoder: a move back
// after the end (the sound reaching the encoder first) and part-way (the
// pictures first), a camera setting the pictures' clock back while the
// sound's runs on, and a sound source starting its clock anew alone. The
// pictures go on one after the other; the sound goes beside them on rising
// times, without a hole or an overlap, to their end. Stamped with its own
// times, the sound of a second pass went behind what had been sent and
// the muxer refused it until the output failed.
TEST_F(LiveOutput, SoundFollowsThePicturesAcrossEveryJump)
{
    // Each stream's runs on its own clock (from, length; ms), one after the
    // other, the sound fed `leadMs` ahead of the pictures.
    struct Run {
        int64_t from, length;
    };
    const struct {
        const char *name;
        std::vector<Run> pictures, sound;
        int64_t leadMs;
    } cases[] = {
        {"back after the end", {{0, 2000}, {0, 2000}}, {{0, 2000}, {0, 2000}}, 150},
        {"back part-way", {{0, 1000}, {300, 1700}}, {{0, 1000}, {300, 1700}}, -150},
        {"camera clock set back", {{0, 1000}, {0, 1000}}, {{0, 2000}}, 0},
        {"sound clock anew", {{0, 2000}}, {{0, 1000}, {0, 1000}}, 0},
        // Live sound is decoded at the source's pace, so at a stop it can
        // run a second ahead of the last picture: that second would be
        // heard over a picture standing still.
        {"sound a second ahead at the stop", {{0, 2000}}, {{0, 3000}}, 0},
    };
    const Input input = openSoundClip();
    ASSERT_TRUE(input);
    for (const LiveEncoder &c : kEncoders) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.name);
            const QString key = QStringLiteral("jumps");
            const std::unique_ptr<RtmpPeer> ingest = ingestFor(
                c, QString::fromLatin1(c.name) + QStringLiteral("-") + QString::fromLatin1(k.name).replace(' ', '-'));
            ASSERT_TRUE(ingest);
            // What is fed, in the order it comes: when (ms from the start),
            // whether it is sound, and its time on its own clock.
            struct Fed {
                int64_t when;
                bool sound;
                int64_t at;
            };
            std::vector<Fed> fed;
            int64_t when = 0;
            for (const Run &r : k.pictures)
                for (int64_t t = 0; t < r.length; t += 50, when += 50)
                    fed.push_back({when, false, r.from + t});
            const int pictures = int(fed.size());
            when = -k.leadMs;
            for (const Run &r : k.sound)
                for (int64_t t = 0; t < r.length; t += 20, when += 20)
                    fed.push_back({when, true, r.from + t});
            std::stable_sort(fed.begin(), fed.end(), [](const Fed &a, const Fed &b) { return a.when < b.when; });

            AudioStream sound(input.get(), 0, 0);
            const AVRational soundTb = input->streams[0]->time_base;
            LogCapture log;
            encoder()->startEncode(ingest->url(key), false);
            encoder()->setAudioStream(&sound);
            encoder()->initialize(640, 320);
            ASSERT_TRUE(encoder()->isActive());
            const Picture picture = greyPicture(640, 320);
            const Frame chunk = silentChunk();
            ASSERT_TRUE(chunk);
            int shown = 0;
            for (const Fed &f : fed) {
                if (f.sound) {
                    chunk->pts = av_rescale_q(f.at, {1, 1000}, soundTb);
                    encoder()->encodeAudioFrame(chunk.get());
                    continue;
                }
                paintLuma(picture.get(), shown++ * 7);
                picture->pts = f.at;
                encoder()->putFrame(picture.get());
            }
            encoder()->finalize(true);

            const QString rec = ingest->recording(key);
            EXPECT_TRUE(zdtest::waitFor(
                [&] { return QFileInfo(rec).size() > 1000 && packetsOfType(rec, "v").size() >= pictures; }, 15000));
            ingest->stopGracefully();
            const QJsonArray video = packetsOfType(rec, "v");
            const QJsonArray audio = packetsOfType(rec, "a");
            const auto dts = [](const QJsonArray &packets, int i) {
                return packets.at(i).toObject().value("dts_time").toString().toDouble();
            };
            EXPECT_EQ(video.size(), pictures);
            ASSERT_FALSE(video.isEmpty());
            ASSERT_FALSE(audio.isEmpty());
            for (int i = 1; i < video.size(); ++i)
                EXPECT_NEAR(dts(video, i) - dts(video, i - 1), 0.05, 0.0015) << "picture " << i;
            // AAC packets of 1024 samples at 48 kHz (21 ms); where the
            // pictures moved on by one, a picture's time and the part of a
            // packet the jump cut off lie between two.
            for (int i = 1; i < audio.size(); ++i) {
                EXPECT_GT(dts(audio, i), dts(audio, i - 1)) << "sound packet " << i;
                EXPECT_LT(dts(audio, i) - dts(audio, i - 1), 0.1) << "sound packet " << i;
            }
            EXPECT_NEAR(dts(audio, int(audio.size()) - 1), dts(video, int(video.size()) - 1), 0.1);
            EXPECT_TRUE(log.matching(QStringLiteral("failed writes in a row")).isEmpty());
        }
    }
}

// Pictures stamped in microseconds, one of them 10 us after the picture
// before it (as the player's times can be around a clock set back): every
// picture arrives at a time of its own, the close one a picture (at the
// output's 20 a second) after the one before, and the rest follow on from
// there. Placed as stamped, the two shared one millisecond at the ingest
// and the second was refused by decoders.
TEST_F(LiveOutput, PicturesMicrosecondsApartArriveAtTimesOfTheirOwn)
{
    std::vector<int64_t> input;
    for (int i = 0; i < 30; ++i)
        input.push_back(i * 50000);
    input.push_back(input.back() + 10);
    for (int i = 0; i < 29; ++i)
        input.push_back(input.back() + 50000);
    encoder()->setInputTimeBase({1, 1000000});
    expectEachPictureAt(QStringLiteral("close"), input, [](int i) { return i * 0.05; });
}

// A camera sending 30 pictures a second is streamed at 30, by either
// encoder: the peer reads that rate, every picture at its own time with
// rising decoding times, the stream spends the set bit rate, and the log
// tells the one rate and the one bit rate the output has. Announced at a
// lower rate than it has, the stream decodes into pictures sharing a time
// (ffmpeg's "non monotonically increasing dts"), and the library, pacing its
// rate control by the announced rate, spends more than it says. The
// pictures carry grain, so that the budget is what limits their size.
TEST_F(LiveOutput, SourceRateAndTheSetBitRateReachThePeer)
{
    const CameraAt30 camera(path("camera30.ts"));
    ASSERT_TRUE(camera.stream());
    for (const LiveEncoder &c : kEncoders) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<RtmpPeer> ingest = ingestFor(c, QStringLiteral("rate-") + QString::fromLatin1(c.name));
        ASSERT_TRUE(ingest);
        LogCapture log;
        encoder()->startEncode(ingest->url(QStringLiteral("thirty")), true);
        encoder()->videoStream = camera.stream();
        encoder()->initialize(1280, 720);
        ASSERT_TRUE(encoder()->isActive());
        constexpr int kFrames = 90;
        const Picture f = greyPicture(1280, 720);
        uint32_t grain = 12345;
        for (int i = 0; i < kFrames; ++i) {
            paintBusyPicture(f.get(), i, &grain);
            f->pts = 1000 + int64_t(i) * 1000 / 30;
            encoder()->putFrame(f.get());
        }
        endOutput();
        encoder()->videoStream = nullptr;

        const QStringList told = log.matching(QStringLiteral("Output bitrate: "));
        ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
        EXPECT_TRUE(told.first().startsWith(QStringLiteral("Output bitrate: 2000000\nFramerate30\n")))
            << told.first().toStdString();
        EXPECT_EQ(EditorSettings::instance()->bitRate(), 2000000);

        const QString rec = ingest->recording(QStringLiteral("thirty"));
        ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(rec) && QFile(rec).size() > 10000; }, 15000));
        ingest->stopGracefully();
        const QJsonObject v = streamOfType(probe(rec), "video");
        EXPECT_EQ(v.value("r_frame_rate").toString(), QStringLiteral("30/1"));
        const QJsonArray packets = packetsOfType(rec, "v");
        ASSERT_EQ(packets.size(), kFrames);
        for (int i = 1; i < packets.size(); ++i)
            EXPECT_GT(packets.at(i).toObject().value("dts_time").toString().toDouble(),
                      packets.at(i - 1).toObject().value("dts_time").toString().toDouble())
                << "packet " << i;
        // What the stream spent a second, by its packets (the file's
        // own header says what the sender announced).
        const double spent = double(videoBytesIn(rec)) * 8.0 * 30.0 / kFrames;
        EXPECT_NEAR(spent / 2000000.0, 1.0, 0.25) << spent << " bit/s spent";
        // Decoded as a player does, and copied as a recorder does: no
        // two pictures at one time.
        for (const QStringList &output :
             {QStringList{"-f", "null", "-"},
              QStringList{"-y", "-c", "copy", "-f", "mp4",
                          path(QStringLiteral("copy-%1.mp4").arg(QString::fromLatin1(c.name)))}}) {
            QByteArray said;
            zdtest::runTool(QStringLiteral("ffmpeg"), QStringList{"-v", "warning", "-i", rec} + output, nullptr, &said);
            EXPECT_EQ(said.count("non monotonically increasing dts"), 0) << output.join(' ').toStdString() << ":\n"
                                                                         << said.left(2000).constData();
        }
    }
}

// A view that falls behind leaves pictures out, and stamps those it sends
// with their own times: libx264 spends on each the share of the set bit rate
// that the camera's rate gives it, whether every picture is sent or every
// second one (an ingest then gets half the rate), never the whole rate over
// the fewer pictures. Paced by the pictures' times, it spent twice the bits
// a picture on half of them, and each took it that much longer to code.
TEST_F(LiveOutput, LibX264SpendsAPicturesShareOfTheRateWhateverIsLeftOut)
{
    const CameraAt30 camera(path("camera30.ts"));
    ASSERT_TRUE(camera.stream());
    constexpr int kFrames = 90;
    constexpr double kShare = 2000000.0 / 30; // bits a picture at 720 rows
    for (const int every : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "every " << every << " picture(s)");
        const std::unique_ptr<RtmpPeer> ingest = ingestFor(kEncoders[1], QStringLiteral("share-%1").arg(every));
        ASSERT_TRUE(ingest);
        const QString key = QStringLiteral("share");
        encoder()->startEncode(ingest->url(key), true);
        encoder()->videoStream = camera.stream();
        encoder()->initialize(1280, 720);
        ASSERT_TRUE(encoder()->isActive());
        const Picture f = greyPicture(1280, 720);
        uint32_t grain = 12345;
        for (int i = 0; i < kFrames; i += every) {
            paintBusyPicture(f.get(), i, &grain);
            f->pts = 1000 + int64_t(i) * 1000 / 30;
            encoder()->putFrame(f.get());
        }
        endOutput();
        encoder()->videoStream = nullptr;

        const QString rec = ingest->recording(key);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFile::exists(rec) && QFile(rec).size() > 10000; }, 15000));
        ingest->stopGracefully();
        const int sent = kFrames / every;
        ASSERT_EQ(packetsOfType(rec, "v").size(), sent);
        const double aPicture = double(videoBytesIn(rec)) * 8.0 / sent;
        EXPECT_NEAR(aPicture / kShare, 1.0, 0.25) << aPicture << " bits a picture";
    }
}

// A peer that stops reading lets the queue grow: the reports raise the
// large-queue flag and, with the hardware encoder, ask for a lower bitrate.
// Once the peer dies, the writes fail and the output ends with an error.
TEST_F(LiveOutput, StalledPeerRaisesTheQueueFlagsAndADeadOneEndsTheOutput)
{
    EditorSettings *settings = EditorSettings::instance();
    settings->setStreamingType(EditorSettings::NATIVE_CODEC);
    encoder()->startEncode(peer->url("stall"), true);
    encoder()->initialize(640, 360);
    ASSERT_TRUE(encoder()->isActive());
    StreamerWorker &writer = encoder()->writer();
    // Said on the writer's thread: counted there (a spy's list is not for two threads).
    std::atomic<int> openErrors{0};
    const zdtest::ThreadSlot counting(settings, &EditorSettings::openOutputError, [&openErrors] { ++openErrors; });

    peer->signal(SIGSTOP);
    // Large packets fill the socket buffers quickly; then they wait in the queue.
    const int lowerBefore = encoder()->bitrateLowerings();
    for (int i = 0; i < 2000 && writer.queuedPackets() <= 250; ++i) {
        writer.putPacket(keyFramePacket(256 * 1024, i * 4500), 0);
        if (writer.queuedPackets() < 10)
            QThread::msleep(2); // let the writer take what the socket still accepts
    }
    ASSERT_GT(writer.queuedPackets(), 250) << "failed " << writer.hasFailed() << " written " << writer.writtenPackets()
                                           << " state " << peer->state().toStdString();
    // The writer's own 2 s report.
    ASSERT_TRUE(zdtest::waitFor([&] { return settings->packageQueueIsLarge(); }, 10000));
    EXPECT_GT(settings->packagesInQueue(), 199);
    EXPECT_GT(encoder()->bitrateLowerings(), lowerBefore);
    EXPECT_LE(writer.queuedPackets(), StreamerWorker::kMaxQueuedPackets);

    // Ending the output while the peer hangs gives the rest up after the stall limit.
    writer.setStallLimitMs(1500);
    QElapsedTimer ending;
    ending.start();
    encoder()->finalize(true);
    EXPECT_FALSE(encoder()->isActive());
    EXPECT_EQ(writer.queuedPackets(), 0);
    writer.setStallLimitMs(10000);
    EXPECT_TRUE(zdtest::waitFor([&] { return writer.finishingOutputs() == 0; }, 10000));
    qInfo() << "the rest was given up against a stalled peer after" << ending.elapsed() << "ms";

    // A second output to the same peer, which then dies: the writes fail and
    // the output ends with an error within seconds.
    peer->signal(SIGCONT);
    encoder()->startEncode(peer->url("stall2"), true);
    encoder()->initialize(640, 360);
    ASSERT_TRUE(encoder()->isActive());
    peer->signal(SIGKILL);
    QElapsedTimer dying;
    dying.start();
    for (int i = 0; openErrors == 0 && dying.elapsed() < 20000; ++i) {
        writer.putPacket(keyFramePacket(16 * 1024, i * 4500), 0);
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    ASSERT_GT(openErrors.load(), 0);
    EXPECT_EQ(openErrors.load(), 1);
    EXPECT_TRUE(writer.hasFailed());
    encoder()->finalize(false);
    EXPECT_FALSE(settings->packageQueueIsLarge());
}

// A live output stopped while its ingest takes nothing, or takes it slowly,
// ends at once: the stop returns without waiting on the ingest, and the
// packets the output held reach it once it reads (or as it does), while an
// output started meanwhile goes to a recording of its own. The stopped
// output leaves no thread or descriptor behind once it has closed. Ended in
// front of the user, the stop took until the ingest had it all, or until
// the limits (2 s without progress, 5 s in all) gave it up.
TEST_F(LiveOutput, AStopWaitsNeitherForAStalledNorForASlowIngest)
{
    struct Case {
        const char *name;
        int rate; // bytes a second the ingest reads while the output stops
        int held; // packets waiting in the queue when it does
    };
    // 12 packets of 32 KB at 150 KB/s: about 2.6 s of sending after the stop.
    for (const Case &c : {Case{"stalled", 0, 12}, Case{"slow", 150 * 1024, 12}}) {
        SCOPED_TRACE(c.name);
        const int descriptors = entriesOf(QStringLiteral("/proc/self/fd"));
        const int threads = entriesOf(QStringLiteral("/proc/self/task"));
        {
            zdtest::ThrottledProxy proxy(peer->port());
            ASSERT_TRUE(proxy.ok());
            EditorSettings::instance()->setStreamingType(EditorSettings::NATIVE_CODEC);
            const QString key = QStringLiteral("held-") + QString::fromLatin1(c.name);
            encoder()->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(proxy.port()).arg(key), true);
            encoder()->initialize(640, 360);
            ASSERT_TRUE(encoder()->isActive());
            StreamerWorker &writer = encoder()->writer();
            // The connection's buffers take some megabytes; then packets wait
            // behind a write that the ingest does not take.
            proxy.setRate(0);
            int put = 0;
            while (put < 3000) {
                if (writer.queuedPackets() >= c.held) {
                    const long long written = writer.writtenPackets();
                    if (!zdtest::waitFor([&] { return writer.writtenPackets() != written; }, 300))
                        break;
                }
                writer.putPacket(keyFramePacket(32 * 1024, put++ * 4500), 0);
                if (writer.queuedPackets() < 2)
                    QThread::msleep(1); // let the writer take what the buffers still take
            }
            ASSERT_GE(writer.queuedPackets(), c.held) << "written " << writer.writtenPackets();
            proxy.setRate(c.rate);

            QElapsedTimer stopping;
            stopping.start();
            EncoderController::instance()->finalizeEncoder(false); // the user's stop, the rest kept
            const qint64 stopMs = stopping.elapsed();
            qInfo() << c.name << "ingest: the stop took" << stopMs << "ms with" << put << "packets put";
            EXPECT_LT(stopMs, 100);
            // The output ends behind the stop, on a thread of the encoder's own.
            EncoderController::instance()->waitForOutputSteps();
            EXPECT_FALSE(encoder()->isActive());

            // The next output, to the ingest itself, while the stopped one is still sending.
            const QString next = QStringLiteral("next-") + QString::fromLatin1(c.name);
            encoder()->startEncode(peer->url(next), true);
            encoder()->initialize(640, 320);
            ASSERT_TRUE(encoder()->isActive());
            if (c.rate == 0)
                proxy.setRate(-1); // the ingest reads again
            feedFrames(10);
            encoder()->finalize(true);

            // The stopped output closes once it has sent what it held.
            ASSERT_TRUE(zdtest::waitFor([&] { return writer.finishingOutputs() == 0; }, 15000));
            proxy.setRate(-1); // what waited in the connection's buffers goes on quickly
            const QString rec = peer->recording(key);
            EXPECT_TRUE(zdtest::waitFor([&] { return videoPacketsIn(rec) >= put; }, 20000));
            EXPECT_EQ(videoPacketsIn(rec), put);
            EXPECT_TRUE(zdtest::waitFor([&] { return videoPacketsIn(peer->recording(next)) >= 10; }, 20000));
            EXPECT_EQ(videoPacketsIn(peer->recording(next)), 10);
        }
        EXPECT_TRUE(zdtest::waitFor(
            [&] {
                return entriesOf(QStringLiteral("/proc/self/fd")) <= descriptors
                    && entriesOf(QStringLiteral("/proc/self/task")) <= threads;
            },
            10000))
            << entriesOf(QStringLiteral("/proc/self/fd")) << " descriptors (" << descriptors << " before), "
            << entriesOf(QStringLiteral("/proc/self/task")) << " threads (" << threads << " before)";
    }
}

// A live output the user stops while its ingest takes nothing, and a
// conversion started at once behind it, as the player item does: the live
// output ends as a live output (what it held goes on being sent behind the
// stop, within its own limits, while the conversion opens), and the
// conversion is written at its own frame rate. The end once read the
// encoder's kind and rate as the conversion had set them by then: the live
// output was ended as a file, waiting on the stalled ingest with the
// conversion behind it, and the conversion lost its rate.
TEST_F(LiveOutput, ALiveOutputStoppedForAConversionEndsAsALiveOutput)
{
    zdtest::ThrottledProxy proxy(peer->port());
    ASSERT_TRUE(proxy.ok());
    EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
    EncoderController *c = requestedController();
    c->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/kind").arg(proxy.port()));
    c->onStreamOpened();
    const Picture f = greyPicture(640, 320);
    f->pts = 0;
    c->submitFrame(f.get(), 1.0f);
    c->waitForOutputSteps(); // it opens on the controller's thread
    ASSERT_TRUE(encoder()->isActive());
    StreamerWorker &writer = encoder()->writer();
    // Packets wait behind a write that the ingest does not take.
    proxy.setRate(0);
    int put = 0;
    while (put < 3000) {
        if (writer.queuedPackets() >= 8) {
            const long long written = writer.writtenPackets();
            if (!zdtest::waitFor([&] { return writer.writtenPackets() != written; }, 300))
                break;
        }
        writer.putPacket(keyFramePacket(32 * 1024, 40 + put++ * 4500), 0);
        if (writer.queuedPackets() < 2)
            QThread::msleep(1);
    }
    ASSERT_GE(writer.queuedPackets(), 8) << "written " << writer.writtenPackets();

    c->finalizeEncoder(false); // the user's stop, the rest kept
    encoder()->streaming = false;
    encoder()->setOutputFrameRate(20);
    const QString out = path(QStringLiteral("after-live.mp4"));
    c->startEncode(out);
    c->onStreamOpened();
    QElapsedTimer ending;
    ending.start();
    c->waitForOutputSteps();
    const qint64 endMs = ending.elapsed();
    // Handed to a thread of the writer's own, which still sends to the stalled ingest.
    EXPECT_EQ(writer.finishingOutputs(), 1);
    EXPECT_LT(endMs, writer.stallLimitMs()) << "the live output was ended as a file";
    proxy.setRate(-1);

    // Ten pictures a second for 2 s, written at 20 a second.
    for (int i = 0; i < 20; ++i) {
        f->pts = 1000 + i * 100;
        c->submitFrame(f.get(), 1.0f);
    }
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    QByteArray probe;
    zdtest::runTool(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0", out}, &probe);
    EXPECT_TRUE(probe.startsWith("20/1")) << probe.constData();
    EXPECT_EQ(packetsOfType(out, "v").size(), 39);
    EXPECT_TRUE(zdtest::waitFor([&] { return writer.finishingOutputs() == 0; }, 15000));
}

// The program ends while a stopped output still waits on an ingest that
// never reads again: the writer's end waits no longer than the limits, and
// the output is closed with it.
TEST_F(LiveOutput, AWriterEndedWhileAStoppedOutputFinishesKeepsTheLimits)
{
    const int descriptors = entriesOf(QStringLiteral("/proc/self/fd"));
    const int threads = entriesOf(QStringLiteral("/proc/self/task"));
    {
        zdtest::ThrottledProxy proxy(peer->port());
        ASSERT_TRUE(proxy.ok());
        auto writer = std::make_unique<StreamerWorker>();
        writer->init(QStringLiteral("rtmp://127.0.0.1:%1/live/quit").arg(proxy.port()));
        writer->addVideoStream(640, 360, 1000000, {20, 1}, {1, 90000}, 0, nullptr, AV_CODEC_ID_H264);
        writer->addSilentStream();
        ASSERT_TRUE(writer->start());
        proxy.setRate(0);
        // More than the connection's buffers take.
        for (int i = 0; i < 32; ++i)
            writer->putPacket(keyFramePacket(256 * 1024, i * 4500), 0);
        QElapsedTimer ending;
        ending.start();
        writer->finishInBackground(1000, 5000);
        EXPECT_EQ(writer->finishingOutputs(), 1);
        writer.reset();
        qInfo() << "the writer ended in" << ending.elapsed() << "ms";
        EXPECT_LT(ending.elapsed(), 5000);
        // Closed: once the ingest reads what waited, the connection ends.
        proxy.setRate(-1);
        EXPECT_TRUE(zdtest::waitFor([&] { return proxy.connections() == 0; }, 10000));
    }
    EXPECT_TRUE(zdtest::waitFor(
        [&] {
            return entriesOf(QStringLiteral("/proc/self/fd")) <= descriptors
                && entriesOf(QStringLiteral("/proc/self/task")) <= threads;
        },
        10000));
}

// A stop while the ingest has said nothing ends the open with it, and a
// start right after is the new output's alone: no picture waits on the
// ended open, and every picture submitted since the start reaches the new
// ingest. Before, a submission waited up to the open's 15 s for the encoder
// the open held, and the ended open took the new output's first pictures
// into its dead encoder.
TEST_F(LiveOutput, StopThenStartDuringASilentOpenLeavesEachOutputItsOwnPictures)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());
    EncoderController *c = requestedController();
    const Picture f = greyPicture(640, 320);
    int64_t pts = 0;
    qint64 longestMs = 0;
    const auto submit = [&](int luma) {
        paintLuma(f.get(), luma);
        f->pts = pts;
        pts += 33;
        QElapsedTimer submitting;
        submitting.start();
        c->submitFrame(f.get(), 1.0f);
        longestMs = std::max(longestMs, submitting.elapsed());
    };

    c->startEncode(silent.url(QStringLiteral("first")));
    c->onStreamOpened();
    submit(40);
    ASSERT_TRUE(silent.reached(10000));
    for (int i = 0; i < 20; ++i)
        submit(40);
    QElapsedTimer switching;
    switching.start();
    c->finalizeEncoder(false); // the user's stop of a live output
    c->startEncode(peer->url(QStringLiteral("second")));
    c->onStreamOpened();
    constexpr int kSecond = 60;
    for (int i = 0; i < kSecond; ++i)
        submit(200);
    const qint64 switchedMs = switching.elapsed();
    // The new output opens behind the ended one, with the pictures held meanwhile.
    const QString rec = peer->recording(QStringLiteral("second"));
    ASSERT_TRUE(zdtest::waitFor([] { return encoder()->picturesTaken() == kSecond; }, 15000))
        << encoder()->picturesTaken();
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 0; }, 15000));
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_EQ(encoder()->picturesTaken(), kSecond);
    EXPECT_TRUE(zdtest::waitFor([] { return encoder()->writer().finishingOutputs() == 0; }, 15000));
    qInfo() << "the longest submission took" << longestMs << "ms; the stop, the start and the second output's"
            << kSecond << "pictures" << switchedMs << "ms";
    // Generous for a loaded machine: a submission that waited on the open
    // took its 15 s.
    EXPECT_LT(longestMs, 3000);
    ASSERT_TRUE(zdtest::waitFor([&] { return videoPacketsIn(rec) >= kSecond; }, 15000))
        << videoPacketsIn(rec) << " of " << kSecond;
    EXPECT_EQ(videoPacketsIn(rec), kSecond);
}

// A picture the render thread chose for a broadcast the user then stopped
// reaches the controller only after the next broadcast has started: it is
// the ended broadcast's, and neither opens nor goes into the next one (it
// opened it before that one's source had announced its sound, and the
// broadcast went out with a silent track). The next broadcast's own
// pictures open it.
TEST_F(LiveOutput, APictureOfAnEndedBroadcastOpensNoOther)
{
    EncoderController *c = requestedController();
    const Picture f = greyPicture(640, 320, 90);

    const struct {
        const char *name;
        bool handedOver;
    } roads[] = {{"submitted", false}, {"handed over", true}};
    for (const auto &road : roads) {
        SCOPED_TRACE(road.name);
        const auto give = [&](const EncoderController::PictureTicket &ticket) {
            if (road.handedOver) {
                // Memory of its own: the encoder keeps what is handed over.
                AVFrame *own = av_frame_clone(f.get());
                av_frame_make_writable(own);
                c->handOverFrame(own, ticket);
                av_frame_free(&own);
            } else {
                c->submitFrame(f.get(), 1.0f, ticket);
            }
        };
        c->startEncode(peer->url(QStringLiteral("first")));
        EncoderController::PictureTicket stale = c->pictureOnItsWay();
        c->finalizeEncoder(true);
        c->startEncode(peer->url(QStringLiteral("second")));
        f->pts = 0;
        give(stale);
        stale.reset();
        c->waitForOutputSteps();
        EXPECT_FALSE(encoder()->isStarted());
        EXPECT_EQ(c->heldPictures(), 0);

        constexpr int kOwn = 10;
        for (int i = 1; i <= kOwn; ++i) {
            f->pts = 50 * i;
            give(c->pictureOnItsWay());
        }
        EXPECT_TRUE(zdtest::waitFor([] { return encoder()->picturesTaken() == kOwn; }, 15000))
            << encoder()->picturesTaken();
        c->finalizeEncoder(true);
        c->waitForOutputSteps();
    }
}

// The pictures held while a broadcast opened are encoded one at a time: a
// picture submitted while that burst runs is held behind it and returns at
// once, instead of waiting under the controller's lock for the whole burst
// (1-3.5 s at the start of a broadcast, which the render thread waited
// for). Every picture still reaches the encoder, in order.
TEST_F(LiveOutput, APictureSubmittedWhileTheHeldOnesAreEncodedDoesNotWaitForThem)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());
    EncoderController *c = requestedController();
    constexpr int kH = 960;
    const Picture f = greyPicture(1920, kH);
    uint32_t seed = 7;
    int64_t pts = 0;
    const auto submit = [&] {
        // Noise of its own in every picture: x264 takes a while over each.
        for (size_t i = 0; i < size_t(f->linesize[0]) * kH; ++i)
            f->data[0][i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        f->pts = pts;
        pts += 50;
        c->submitFrame(f.get(), 1.0f);
    };

    // The open waits on an ingest that never answers. The output steps'
    // thread is kept busy until every picture is held: the open then
    // encodes all of them in one burst.
    c->startEncode(silent.url(QStringLiteral("held")));
    c->onStreamOpened();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    c->afterOutputEnd([&](const EncoderController::EndedOutput &) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return gateOpen; });
    });
    constexpr int kHeld = 60;
    for (int i = 0; i < kHeld; ++i)
        submit();
    EXPECT_EQ(c->heldPictures(), kHeld);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(zdtest::waitFor([] { return encoder()->picturesTaken() > 0; }, 30000));
    submit();
    const int takenWhenBack = encoder()->picturesTaken();
    EXPECT_LT(takenWhenBack, kHeld) << "the submission waited for the whole burst";
    EXPECT_TRUE(zdtest::waitFor([] { return encoder()->picturesTaken() == kHeld + 1; }, 60000))
        << encoder()->picturesTaken();
    c->finalizeEncoder(true);
    c->waitForOutputSteps();
}

// A user who stops a sending 3840x1920 broadcast and starts another waits
// for the old one's rest no longer than its bound, and the next broadcast
// opens behind it and reaches the ingest. Before, the whole rest was
// encoded first (6.4 s on two busy cores). The bound is the test's own,
// one no rest reaches, so the rest arrives whole: what x264's threads
// still encode at the stop may outlast the program's 0.7 s, and whether it
// does depends on the machine's speed (the cut has its own test above).
TEST_F(LiveOutput, AStoppedBroadcastsRestIsWholeAndTheNextOpensBehindIt)
{
    const auto bound = liveRestBound(60000);
    EncoderController *c = requestedController();
    constexpr int kH = 1920;
    const Picture f = greyPicture(3840, kH);
    std::vector<uint8_t> noise(size_t(f->linesize[0]) * kH + 4096);
    uint32_t seed = 11;
    for (uint8_t &b : noise)
        b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    int64_t pts = 0;
    const auto submit = [&] {
        memcpy(f->data[0], noise.data() + (pts / 50) % 4096, size_t(f->linesize[0]) * kH);
        f->pts = pts;
        pts += 50;
        c->submitFrame(f.get(), 1.0f);
    };

    c->startEncode(peer->url(QStringLiteral("first")));
    c->onStreamOpened();
    const QString first = peer->recording(QStringLiteral("first"));
    // Sending: the ingest has its first packets, and x264 holds the pictures after them.
    for (int i = 0; i < 24 || QFileInfo(first).size() == 0; ++i) {
        submit();
        ASSERT_LT(i, 400) << "nothing reached the ingest";
    }
    const int cutBefore = encoder()->restsCut();
    c->finalizeEncoder(false); // the user's stop: what it holds is sent
    c->startEncode(peer->url(QStringLiteral("second")));
    c->onStreamOpened();
    submit();
    const QString second = peer->recording(QStringLiteral("second"));
    for (int i = 0; i < 100 && QFileInfo(second).size() == 0; ++i)
        submit();
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(second).size() > 0; }, 30000));
    EXPECT_EQ(encoder()->restsCut(), cutBefore) << "the stopped broadcast's rest was cut short of its bound";
    c->finalizeEncoder(true);
    c->waitForOutputSteps();
    EXPECT_TRUE(zdtest::waitFor([] { return encoder()->writer().finishingOutputs() == 0; }, 15000));
}

// A program that quits while a live output opens on an ingest that never
// answers (stopped or not), or while three stopped outputs still send their
// rest, exits at once: within the stop's own limits, with rc 0 and nothing
// on standard error. Before, the quit waited out the open's 15 s, and after
// a stop then crashed in the encoder's end, which waited for a thread pool
// the application object had taken with it.
TEST_F(LiveOutput, AProgramQuittingWhileOutputsOpenOrEndExitsAtOnce)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());
    const struct {
        const char *mode;
        QString url;
    } cases[] = {{"open", silent.url(QStringLiteral("quit"))},
                 {"stop", silent.url(QStringLiteral("quit"))},
                 {"ends", peer->url(QStringLiteral("ends"))}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        QProcess child;
        child.start(QStringLiteral(ZD_ENCODER_QUIT_CHILD), {QString::fromLatin1(c.mode), c.url});
        ASSERT_TRUE(child.waitForFinished(90000));
        const qint64 exited = QDateTime::currentMSecsSinceEpoch();
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        const int at = out.indexOf("quitting ");
        ASSERT_GE(at, 0) << out.constData() << err.constData();
        const qint64 quitting = out.mid(at + 9).trimmed().split('\n').first().toLongLong();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_TRUE(err.isEmpty()) << err.left(2000).constData();
        qInfo() << c.mode << "- the program exited" << exited - quitting << "ms after it returned from main";
        // Generous for a loaded machine: the stop's limits are 2 s without
        // progress and 5 s in all; the open alone would take 15 s.
        EXPECT_LT(exited - quitting, 10000);
    }
    if (QFileInfo::exists(peer->recording(QStringLiteral("ends2")))) {
        EXPECT_GT(videoPacketsIn(peer->recording(QStringLiteral("ends2"))), 0);
    }
}

// A peer that takes the connection and never answers the handshake: stopping
// the output while it opens ends it at once (the open alone would wait 15 s),
// and a stop is no error to report.
TEST(LiveOutputOpening, StopWhileAPeerNeverAnswersDoesNotWaitForIt)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());

    VideoEncoder *encoder = VideoEncoder::instance();
    EditorSettings *settings = EditorSettings::instance();
    settings->setStreamingType(EditorSettings::LIBX264_CODEC);
    encoder->streaming = true;
    QSignalSpy openError(settings, &EditorSettings::openOutputError);
    encoder->startEncode(silent.url(QStringLiteral("key")), true);
    std::thread opener([&] { encoder->initialize(640, 320); });
    EXPECT_TRUE(silent.reached(10000));

    QElapsedTimer stopping;
    stopping.start();
    encoder->finalize(false);
    opener.join();
    EXPECT_LT(stopping.elapsed(), 10000);
    EXPECT_FALSE(encoder->isActive());
    EXPECT_FALSE(encoder->isStarted());
    EXPECT_EQ(openError.count(), 0);
    encoder->streaming = false;
}

} // namespace

namespace {

int appendToString(void *opaque, uint8_t *data, int size)
{
    static_cast<std::string *>(opaque)->append(reinterpret_cast<const char *>(data), size_t(size));
    return size;
}

} // namespace

// An output into memory starts with clean figures like a network one: the
// packets written by the output before it are not counted again.
TEST(StreamerWorkerOutputs, EachOutputIntoMemoryCountsItsOwnPackets)
{
    std::string bytes;
    auto makeIo = [&] {
        constexpr int kBuffer = 4096;
        return avio_alloc_context(static_cast<unsigned char *>(av_malloc(kBuffer)), kBuffer, 1, &bytes, nullptr,
                                  appendToString, nullptr);
    };
    auto freeIo = [](AVIOContext *io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    };
    StreamerWorker writer;
    for (int output = 0; output < 2; ++output) {
        AVIOContext *io = makeIo();
        writer.init("mpegts", io);
        EXPECT_EQ(writer.writtenPackets(), 0) << "output " << output;
        writer.addVideoStream(640, 360, 1000000, {20, 1}, {1, 90000}, 0, nullptr, AV_CODEC_ID_H264);
        ASSERT_TRUE(writer.start()) << "output " << output;
        for (int i = 0; i < 3; ++i)
            writer.putPacket(keyFramePacket(4096, i * 4500), 0);
        ASSERT_TRUE(writer.waitUntilDrained(10000)) << "output " << output;
        EXPECT_EQ(writer.writtenPackets(), 3) << "output " << output;
        writer.deinit();
        freeIo(io);
    }
    EXPECT_FALSE(bytes.empty());
}

// The encoder, and so its writer, is made by whoever needs it first: a
// decoder closing on a pool thread may. The writer still reports its queue
// every 2 s on the GUI thread, its timer started there without a warning.
TEST(StreamerWorkerOutputs, WriterMadeOffTheGuiThreadReportsItsQueue)
{
    LogCapture log;
    std::unique_ptr<StreamerWorker> writer;
    std::thread maker([&] { writer = std::make_unique<StreamerWorker>(); });
    maker.join();
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->thread(), qApp->thread());
    std::vector<QThread *> reportedOn;
    const zdtest::ThreadSlot watch(EditorSettings::instance(), &EditorSettings::packageQueueIsLargeChanged,
                                   [&] { reportedOn.push_back(QThread::currentThread()); });
    std::string bytes;
    constexpr int kBuffer = 4096;
    AVIOContext *io = avio_alloc_context(static_cast<unsigned char *>(av_malloc(kBuffer)), kBuffer, 1, &bytes, nullptr,
                                         appendToString, nullptr);
    writer->init("mpegts", io);
    writer->addVideoStream(640, 360, 1000000, {20, 1}, {1, 90000}, 0, nullptr, AV_CODEC_ID_H264);
    ASSERT_TRUE(writer->start());
    // Two reports of the timer's own, 2 s apart (the output's start clears
    // the figures besides).
    const auto reports = [&] { return log.matching(QStringLiteral("[StreamerWorker]: packets in queue: ")).size(); };
    EXPECT_TRUE(zdtest::waitFor([&] { return reports() >= 2; }, 15000)) << "reports: " << reports();
    writer->deinit();
    av_freep(&io->buffer);
    avio_context_free(&io);
    for (QThread *t : reportedOn)
        EXPECT_EQ(t, qApp->thread());
    EXPECT_FALSE(log.containsText(QStringLiteral("Timers cannot be started from another thread")));
    EXPECT_TRUE(log.matching(QStringLiteral("QObject::")).isEmpty())
        << log.matching("QObject::").join('\n').toStdString();
}

// A write under way when its output is finished in the background belongs
// to that output: returning after the next output began, it counts for
// none of the next one's packets and fails nothing of it.
TEST_F(LiveOutput, AWriteHandedToAFinishingOutputCountsForNoLaterOne)
{
    zdtest::ThrottledProxy proxy(peer->port());
    ASSERT_TRUE(proxy.ok());
    StreamerWorker writer;
    writer.init(QStringLiteral("rtmp://127.0.0.1:%1/live/handed").arg(proxy.port()));
    writer.addVideoStream(640, 360, 1000000, {20, 1}, {1, 90000}, 0, nullptr, AV_CODEC_ID_H264);
    writer.addSilentStream();
    ASSERT_TRUE(writer.start());
    proxy.setRate(0);
    constexpr int kPackets = 32; // more than the connection's buffers take
    for (int i = 0; i < kPackets; ++i)
        writer.putPacket(keyFramePacket(256 * 1024, i * 4500), 0);
    // A packet taken out and not counted: its write waits on the ingest.
    ASSERT_TRUE(zdtest::waitFor(
        [&] { return writer.finishingOutputs() == 0 && kPackets - writer.queuedPackets() > writer.writtenPackets(); },
        15000));
    writer.finishInBackground(10000, 20000);

    std::string bytes;
    constexpr int kBuffer = 4096;
    AVIOContext *io = avio_alloc_context(static_cast<unsigned char *>(av_malloc(kBuffer)), kBuffer, 1, &bytes, nullptr,
                                         appendToString, nullptr);
    writer.init("mpegts", io);
    writer.addVideoStream(640, 360, 1000000, {20, 1}, {1, 90000}, 0, nullptr, AV_CODEC_ID_H264);
    ASSERT_TRUE(writer.start());
    // The ingest reads again: the handed write returns, and its output closes.
    proxy.setRate(-1);
    EXPECT_TRUE(zdtest::waitFor([&] { return writer.finishingOutputs() == 0; }, 20000));
    EXPECT_EQ(writer.writtenPackets(), 0);
    EXPECT_FALSE(writer.hasFailed());
    writer.putPacket(keyFramePacket(4096, 0), 0);
    ASSERT_TRUE(writer.waitUntilDrained(10000));
    EXPECT_EQ(writer.writtenPackets(), 1);
    writer.deinit();
    av_freep(&io->buffer);
    avio_context_free(&io);
}
