// The packet writer's output multiplexer, the video encoder on both of its
// paths (software and the hardware library) and the encoder controller,
// judged by ffprobe and ffmpeg on the files they write.
#include "EncoderTestUtil.h"
#include "media/AudioStream.h"
#include "media/BaseStream.h"
#include "media/ThreadedVideoDecoder.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/RtmpStreamer.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"
#include "support/LogCapture.h"
#include "support/ThreadSlot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <sys/resource.h>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

using namespace zdtest::encoder;

namespace {

AVPacket *dataPacket(int64_t pts, int size = 16, bool key = true)
{
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, size);
    memset(p->data, 0, size_t(size));
    p->pts = p->dts = pts;
    if (key)
        p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

class StreamerTest : public zdtest::TempDirTest {};

TEST_F(StreamerTest, WritesOnlyAfterOpenIntoExistingStreamsWithTheDeclaredTimeBase)
{
    const QString file = path("x.mp4");
    {
        rtmp::Streamer s(file.toStdString());
        AVPacket *early = dataPacket(0);
        EXPECT_EQ(s.writePacket(early, 0), 1); // "Streamer is not started"
        av_packet_free(&early);
        ASSERT_EQ(s.addVideoStream(1280, 720, 2000000, {20, 1}, {1, 0}, int(sizeof kSps), kSps, AV_CODEC_ID_H264), 0);
        ASSERT_EQ(s.open(), 0);
        AVPacket *stray = dataPacket(0);
        EXPECT_EQ(s.writePacket(stray, 3), 2);
        av_packet_free(&stray);
        for (int64_t pts : {0, 45000, 90000}) {
            AVPacket *p = dataPacket(pts);
            EXPECT_EQ(s.writePacket(p, 0), 0);
            av_packet_free(&p);
        }
    }
    const QJsonObject probed = probe(file);
    EXPECT_EQ(streamOfType(probed, "video").value("codec_name").toString(), QStringLiteral("h264"));
    const QJsonArray packets = packetsOfType(file, "v");
    ASSERT_EQ(packets.size(), 3);
    // 1/0 was taken as 1/90000: 90000 ticks are one second.
    EXPECT_DOUBLE_EQ(packets.at(2).toObject().value("pts_time").toString().toDouble(), 1.0);
}

TEST_F(StreamerTest, SilentTrackFollowsTheVideoTimeLine)
{
    const QString file = path("live.flv");
    {
        rtmp::Streamer s(file.toStdString());
        ASSERT_EQ(s.addVideoStream(1280, 720, 1000000, {20, 1}, {1, 1000}, int(sizeof kSps), kSps, AV_CODEC_ID_H264),
                  0);
        ASSERT_EQ(s.addSilentStream(), 0);
        ASSERT_EQ(s.open(), 0);
        for (int64_t pts : {0, 2000}) {
            AVPacket *p = dataPacket(pts);
            EXPECT_EQ(s.writePacket(p, 0), 0);
            av_packet_free(&p);
        }
    }
    const QJsonObject audio = streamOfType(probe(file), "audio");
    EXPECT_EQ(audio.value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(audio.value("sample_rate").toString(), QStringLiteral("44100"));
    EXPECT_EQ(audio.value("channels").toInt(), 2);
    // None for the first picture; then 1024, 2048, ... up to the first at or past 88200.
    const QJsonArray silent = packetsOfType(file, "a");
    ASSERT_EQ(silent.size(), 87);
    EXPECT_NEAR(silent.last().toObject().value("pts_time").toString().toDouble(), 89088.0 / 44100, 0.002);
    EXPECT_TRUE(decodeErrors(file).isEmpty());
}

TEST(StreamerAddresses, LiveAddressesAreFlvWhateverTheirScheme)
{
    EXPECT_TRUE(rtmp::Streamer::isLiveAddress("rtmp://127.0.0.1/live/k"));
    EXPECT_TRUE(rtmp::Streamer::isLiveAddress("rtmps://127.0.0.1/live/k"));
    EXPECT_FALSE(rtmp::Streamer::isLiveAddress("/tmp/rtmp:x.mp4"));
    rtmp::Streamer unreachable("rtmps://127.0.0.1:1/live/k");
    EXPECT_EQ(unreachable.open(), -3); // an FLV context was made; the peer is not there
}

// ---------------------------------------------------------------- the encoder

// An input clip decoded by the test itself and fed to the encoder as the
// player would: frames with their input timestamps, sound in its own units.
class InputFeeder {
public:
    explicit InputFeeder(const QString &file)
    {
        if (avformat_open_input(&m_input, file.toUtf8().constData(), nullptr, nullptr) < 0
            || avformat_find_stream_info(m_input, nullptr) < 0)
            return;
        for (unsigned i = 0; i < m_input->nb_streams; ++i) {
            const AVCodecParameters *par = m_input->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && m_videoIndex < 0) {
                m_videoIndex = int(i);
                video = std::make_unique<VideoStream>(m_input, int(i), 0);
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && m_audioIndex < 0) {
                m_audioIndex = int(i);
                audio = std::make_unique<AudioStream>(m_input, int(i), 0);
            }
        }
        for (int index : {m_videoIndex, m_audioIndex}) {
            if (index < 0)
                continue;
            const AVCodecParameters *par = m_input->streams[index]->codecpar;
            AVCodecContext *c = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
            avcodec_parameters_to_context(c, par);
            c->pkt_timebase = m_input->streams[index]->time_base;
            avcodec_open2(c, c->codec, nullptr);
            m_decoders[index == m_videoIndex ? 0 : 1] = c;
        }
    }
    ~InputFeeder()
    {
        video.reset();
        audio.reset();
        for (AVCodecContext *&c : m_decoders)
            avcodec_free_context(&c);
        avformat_close_input(&m_input);
    }
    bool ok() const { return m_videoIndex >= 0; }

    // Decodes everything, handing video frames to `onVideo` and audio frames
    // to `onAudio`, in demultiplexing order. Returns the video frame count.
    int run(const std::function<void(AVFrame *)> &onVideo, const std::function<void(AVFrame *)> &onAudio)
    {
        int frames = 0;
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        auto drain = [&](int which) {
            while (avcodec_receive_frame(m_decoders[which], frame) == 0) {
                frame->pts = frame->best_effort_timestamp;
                if (which == 0) {
                    ++frames;
                    onVideo(frame);
                } else if (onAudio) {
                    onAudio(frame);
                }
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(m_input, packet) >= 0) {
            const int which = packet->stream_index == m_videoIndex ? 0 : packet->stream_index == m_audioIndex ? 1 : -1;
            if (which >= 0 && m_decoders[which]) {
                avcodec_send_packet(m_decoders[which], packet);
                drain(which);
            }
            av_packet_unref(packet);
        }
        for (int which : {0, 1}) {
            if (m_decoders[which]) {
                avcodec_send_packet(m_decoders[which], nullptr);
                drain(which);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        return frames;
    }

    std::unique_ptr<VideoStream> video;
    std::unique_ptr<AudioStream> audio;

private:
    AVFormatContext *m_input = nullptr;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    AVCodecContext *m_decoders[2] = {nullptr, nullptr};
};

// A 2 s MPEG-TS clip (90 kHz) at 30 fps with AAC sound, made once per test.
QString makeClip(const QString &dir, const QString &size, bool withAudio, int fps = 30, double seconds = 2.0)
{
    const QString out = dir + "/in.ts";
    QStringList args{
        "-v", "error", "-y", "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=%1:rate=%2").arg(size).arg(fps)};
    if (withAudio)
        args << "-f"
             << "lavfi"
             << "-i"
             << "sine=frequency=440:sample_rate=48000";
    args << "-t" << QString::number(seconds) << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-pix_fmt"
         << "yuv420p";
    if (withAudio)
        args << "-c:a"
             << "aac"
             << "-ac"
             << "2";
    args << out;
    return zdtest::runTool(QStringLiteral("ffmpeg"), args) == 0 ? out : QString();
}

class VideoEncoderTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        EditorSettings *s = EditorSettings::instance();
        s->setConvertingType(EditorSettings::LIBX264_CODEC);
        s->setStreamingType(EditorSettings::LIBX264_CODEC);
        s->setAudioDisabled(false);
        s->setGenerateThirtyFps(false);
        encoder()->streaming = false;
        encoder()->paused = false;
        encoder()->setInputTimeBase({0, 0});
    }
    void TearDown() override
    {
        if (encoder()->isStarted() || encoder()->isActive())
            encoder()->finalize(false);
        EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
    }
    static VideoEncoder *encoder() { return VideoEncoder::instance(); }

    // What becomes of the clip's sound: none taken, taken, or taken with
    // the output's sound left out (audio disabled).
    enum class Sound { None, Taken, LeftOut };

    // Converts `clip` to `out` the way the controller drives the encoder.
    // Returns the pictures fed.
    int convert(const QString &clip, const QString &out, Sound sound)
    {
        InputFeeder feed(clip);
        EXPECT_TRUE(feed.ok());
        encoder()->startEncode(out, sound == Sound::LeftOut);
        encoder()->videoStream = feed.video.get();
        if (sound != Sound::None) {
            EXPECT_TRUE(feed.audio) << "the clip has no sound";
            if (feed.audio)
                encoder()->setAudioStream(feed.audio.get());
        }
        const int frames = feedEncoder(feed);
        encoder()->finalize(true);
        return frames;
    }

    // Feeds `feed`'s pictures and sound to the running encoder, set up at
    // the first picture's size; `picture` and `sound` see each frame before
    // the encoder does. Returns the pictures fed.
    static int feedEncoder(InputFeeder &feed, const std::function<void(AVFrame *)> &picture = {},
                           const std::function<void(AVFrame *)> &sound = {})
    {
        return feed.run(
            [&](AVFrame *f) {
                if (!encoder()->isActive())
                    encoder()->initialize(f->width, f->height);
                if (picture)
                    picture(f);
                encoder()->putFrame(f);
            },
            [&](AVFrame *f) {
                if (sound)
                    sound(f);
                encoder()->encodeAudioFrame(f);
            });
    }
};

TEST_F(VideoEncoderTest, ConversionKeepsTheInputTimeLineWithMainProfileAndAac)
{
    const QString clip = makeClip(path(), "2048x1024", true);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("out.360.mp4");
    LogCapture log;
    const int frames = convert(clip, out, Sound::Taken);
    ASSERT_EQ(frames, 60);
    // 30 pictures a second is a camera's rate, not a wrong one: the output has it.
    EXPECT_FALSE(log.containsText(QStringLiteral("Detected wrong input framerate")));
    EXPECT_TRUE(log.containsText(QStringLiteral("Output bitrate: 8000000\nFramerate30\n")));
    // The set-up's steps say themselves, the sound's among them.
    EXPECT_TRUE(log.containsText(QStringLiteral("void VideoEncoder::add_video_stream()")));
    EXPECT_TRUE(log.containsText(QStringLiteral("void VideoEncoder::add_audio_stream()")));

    const QJsonObject probed = probe(out);
    const QJsonObject v = streamOfType(probed, "video");
    const QJsonObject a = streamOfType(probed, "audio");
    EXPECT_EQ(v.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(v.value("profile").toString(), QStringLiteral("Main"));
    EXPECT_EQ(v.value("width").toInt(), 2048);
    EXPECT_EQ(a.value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(a.value("profile").toString(), QStringLiteral("LC"));
    // Both streams last as long as the input's (2 s), within 0.1 s.
    EXPECT_NEAR(durationOf(v), 2.0, 0.1);
    EXPECT_NEAR(durationOf(a), 2.0, 0.1);

    const QJsonArray packets = packetsOfType(out, "v");
    ASSERT_EQ(packets.size(), 60);
    for (int i = 0; i < packets.size(); ++i) {
        const bool key = packets.at(i).toObject().value("flags").toString().startsWith('K');
        EXPECT_EQ(key, i % 20 == 0) << "packet " << i;
    }
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

TEST_F(VideoEncoderTest, RepeatedTimestampsAreSkippedAndSoundOutsideTheVideoIsPlacedRight)
{
    const QString out = path("steps.mp4");
    encoder()->setInputTimeBase({1, 1000});
    encoder()->startEncode(out, true); // no input sound: a video-only file
    encoder()->initialize(640, 360);
    ASSERT_TRUE(encoder()->isActive());
    const Picture f = greyPicture(640, 360);
    for (int i = 0; i < 20; ++i) {
        f->pts = (i / 2) * 50; // every timestamp twice
        EXPECT_EQ(encoder()->encodeVideoFrame(f.get()), i % 2 == 1) << i;
    }
    encoder()->finalize(true);
    EXPECT_EQ(packetsOfType(out, "v").size(), 10);
    EXPECT_TRUE(streamOfType(probe(out), "audio").isEmpty());
}

// Picture and sound times at the ends of the 64-bit range (a hostile or
// broken stream) are left out, or placed after the last, without a sum on
// them leaving 64 bits (run under UBSan); the pictures and sound around
// them make a file that decodes, its pictures' times still rising.
TEST_F(VideoEncoderTest, PictureAndSoundTimesAtTheLimitsKeepTheTimeLineWhole)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 2);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("limits.mp4");
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t hostile[] = {int64_t(1) << 62,       -(int64_t(1) << 62),     kMax - 100000, kMin + 5,
                               (int64_t(1) << 60) + 1, -(int64_t(1) << 60) - 1, kMax,          kMin};
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok() && feed.audio);
    encoder()->startEncode(out, false);
    encoder()->videoStream = feed.video.get();
    encoder()->setAudioStream(feed.audio.get());
    size_t next = 0;
    int pictures = 0;
    feedEncoder(
        feed,
        [&](AVFrame *f) {
            // Every fifth picture carries a time no clock reaches.
            if (++pictures % 5 == 0 && next < std::size(hostile))
                f->pts = hostile[next++];
        },
        [&](AVFrame *f) {
            if (pictures % 7 == 3)
                f->pts = hostile[pictures % std::size(hostile)];
        });
    encoder()->finalize(true);
    EXPECT_EQ(next, std::size(hostile));
    const QJsonArray video = packetsOfType(out, "v");
    EXPECT_GE(video.size(), pictures - int(std::size(hostile)));
    double last = -1;
    for (const QJsonValue &p : video) {
        const double dts = p.toObject().value("dts_time").toString().toDouble();
        EXPECT_GT(dts, last);
        last = dts;
    }
    EXPECT_FALSE(packetsOfType(out, "a").isEmpty());
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// The end of an output says its steps in their order, the encoders closed
// before the writer is stopped and its output closed, whether the rest is
// drained or not; the drained file is still whole.
TEST_F(VideoEncoderTest, EndingSaysItsStepsInTheirOrder)
{
    const QStringList steps = {
        QStringLiteral("void VideoEncoder::finalize(bool)"),
        QStringLiteral("[VideoEncoder]: start deinit RirEzeredu"),
        QStringLiteral("[VideoEncoder]: close video codec"),
        QStringLiteral("[VideoEndoer]: Waiting writing packets"),
        QStringLiteral("[VideoEndoer]: start reset all tasks"),
        QStringLiteral("[VideoEncoder]: start delete rtmp streamer."),
        QStringLiteral("void StreamerWorker::deinit()"),
    };
    for (const bool flush : {true, false}) {
        const QString out = path(flush ? "drained.mp4" : "cut.mp4");
        encoder()->setInputTimeBase({1, 1000});
        encoder()->startEncode(out, true);
        encoder()->initialize(320, 160);
        ASSERT_TRUE(encoder()->isActive());
        const Picture f = greyPicture(320, 160);
        for (int i = 0; i < 10; ++i) {
            f->pts = i * 50;
            encoder()->putFrame(f.get());
        }
        LogCapture log;
        encoder()->finalize(flush);
        // The wait is said only while packets are still on their way.
        QStringList said;
        for (const QString &line : log.lines())
            if (steps.contains(line))
                said.append(line);
        QStringList expected = steps;
        if (!said.contains(steps.at(3)))
            expected.removeAt(3);
        EXPECT_EQ(said.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString())
            << "flush " << flush;
        if (flush) {
            EXPECT_EQ(packetsOfType(out, "v").size(), 10);
            EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
        }
    }
}

// A picture names the output it was made for: the encoder takes it only
// into that output while it runs, never into one started after it ended.
// An output the encoder starts on its own has a state of its own, ended
// with the encoder's end.
TEST_F(VideoEncoderTest, APictureGoesOnlyIntoItsOwnOutput)
{
    encoder()->setInputTimeBase({1, 1000});
    const Picture f = greyPicture(320, 160);
    auto first = std::make_shared<OutputState>(1);
    encoder()->startEncodeAs(path("first.mp4"), false, false, first);
    encoder()->initialize(320, 160);
    ASSERT_TRUE(encoder()->isActive());
    f->pts = 0;
    encoder()->putFrame(f.get(), first);
    EXPECT_EQ(encoder()->picturesTaken(), 1);
    encoder()->finalize(true);
    EXPECT_TRUE(first->hasEnded());

    auto second = std::make_shared<OutputState>(2);
    encoder()->startEncodeAs(path("second.mp4"), false, false, second);
    encoder()->initialize(320, 160);
    ASSERT_TRUE(encoder()->isActive());
    const struct {
        std::shared_ptr<OutputState> of;
        int taken; // pictures the second output has after it
    } pictures[] = {{first, 0}, {second, 1}, {nullptr, 2}, {first, 2}};
    int64_t pts = 50;
    for (const auto &p : pictures) {
        SCOPED_TRACE(p.of ? int(p.of->id()) : 0);
        f->pts = pts += 50;
        encoder()->putFrame(f.get(), p.of);
        EXPECT_EQ(encoder()->picturesTaken(), p.taken);
    }
    // Stopped: not even its own pictures any more.
    second->end();
    f->pts = pts += 50;
    encoder()->putFrame(f.get(), second);
    EXPECT_EQ(encoder()->picturesTaken(), 2);
    encoder()->finalize(true);
    EXPECT_EQ(packetsOfType(path("second.mp4"), "v").size(), 2);

    // Started without a state: the encoder's own, running until its end.
    encoder()->startEncode(path("own.mp4"), false);
    const std::shared_ptr<OutputState> own = encoder()->output();
    ASSERT_TRUE(own && own != second);
    EXPECT_FALSE(own->hasEnded());
    encoder()->finalize(false);
    EXPECT_TRUE(own->hasEnded());
}

TEST_F(VideoEncoderTest, HeightGivesTheBitrate)
{
    const struct {
        int height, bitrate;
    } cases[] = {{480, 1000000}, {720, 2000000}, {1080, 4000000}, {1440, 8000000}, {2048, 15000000}, {2160, 15000000}};
    for (const auto &c : cases) {
        encoder()->startEncode(path("b.mp4"), true);
        encoder()->initialize(c.height * 2, c.height);
        EXPECT_EQ(EditorSettings::instance()->bitRate(), c.bitrate) << c.height;
        encoder()->finalize(false);
    }
}

TEST_F(VideoEncoderTest, HardwareLibraryPathGivesADecodableFileWithTheTableParameterSets)
{
    EditorSettings::instance()->setConvertingType(EditorSettings::NATIVE_CODEC);
    const QString clip = makeClip(path(), "1280x720", true);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("native.mp4");
    convert(clip, out, Sound::Taken);
    if (qEnvironmentVariableIsSet("ZD_KEEP_ENCODER_OUTPUT"))
        QFile::copy(out, qEnvironmentVariable("ZD_KEEP_ENCODER_OUTPUT"));
    const QJsonObject probed = probe(out);
    const QJsonObject v = streamOfType(probed, "video");
    EXPECT_EQ(v.value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(v.value("width").toInt(), 1280);
    EXPECT_EQ(packetsOfType(out, "v").size(), 60);
    EXPECT_NEAR(durationOf(v), 2.0, 0.2);
    EXPECT_FALSE(streamOfType(probed, "audio").isEmpty());
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// A second instance of the program starting up probes the native encoder,
// which makes and removes its working file: a conversion running meanwhile
// in this process keeps every picture.
TEST_F(VideoEncoderTest, AnotherProcessProbingTheEncoderSpoilsNoConversion)
{
    if (qEnvironmentVariableIsSet("ZD_TEST_PROBE_ONLY")) {
        VideoEncoder::instance()->probeEncoders();
        return;
    }
    EditorSettings::instance()->setConvertingType(EditorSettings::NATIVE_CODEC);
    const QString clip = makeClip(path(), "1280x720", false);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("native.mp4");
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok());
    encoder()->startEncode(out, false);
    encoder()->videoStream = feed.video.get();
    int put = 0;
    bool probed = false;
    feedEncoder(feed, [&](AVFrame *) {
        // The probe runs while the conversion has nine pictures in.
        if (++put == 10) {
            QProcess other;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("ZD_TEST_PROBE_ONLY"), QStringLiteral("1"));
            other.setProcessEnvironment(env);
            other.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--gtest_filter=VideoEncoderTest."
                                        "AnotherProcessProbingTheEncoderSpoilsNoConversion")});
            probed = other.waitForFinished(60000) && other.exitCode() == 0;
        }
    });
    encoder()->finalize(true);
    ASSERT_TRUE(probed);
    EXPECT_EQ(packetsOfType(out, "v").size(), put);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

TEST_F(VideoEncoderTest, HardwareRefusalEndsTheOutputWithTheMessage)
{
    EditorSettings::instance()->setConvertingType(EditorSettings::NATIVE_CODEC);
    qputenv("ENCODRA_FORCE_INIT_RESULT", "3");
    encoder()->startEncode(path("refused.mp4"), true);
    encoder()->initialize(1280, 720);
    qunsetenv("ENCODRA_FORCE_INIT_RESULT");
    EXPECT_FALSE(encoder()->isActive());
    EXPECT_FALSE(encoder()->isStarted());
    EXPECT_EQ(EditorSettings::instance()->encodingErrorMessage(),
              QStringLiteral("Your OS doesn't support hardware encoding with 1280x720 resolution. Please select "
                             "another resolution or use program encoding."));
}

TEST_F(VideoEncoderTest, UnopenableOutputRaisesOpenOutputError)
{
    QSignalSpy failed(EditorSettings::instance(), &EditorSettings::openOutputError);
    LogCapture log;
    encoder()->streaming = true;
    encoder()->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/secretkey").arg(zdtest::unusedLoopbackPort()),
                           true);
    encoder()->initialize(640, 360);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(log.containsText(QStringLiteral("Audio stream not found. Add silent stream.")));
    EXPECT_FALSE(log.containsText(QStringLiteral("secretkey")));
    encoder()->finalize(false);
}

// With its sound left out (audio disabled), an input with sound still has
// its sound encoder set up, as every set-up does, and the file gets no sound.
TEST_F(VideoEncoderTest, SoundLeftOutStillSetsUpItsEncoderButWritesNoSound)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 0.5);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("mute.mp4");
    LogCapture log;
    ASSERT_EQ(convert(clip, out, Sound::LeftOut), 15);
    EXPECT_EQ(log.matching(QStringLiteral("void VideoEncoder::add_audio_stream()")).size(), 1);
    EXPECT_EQ(packetsOfType(out, "a").size(), 0);
    EXPECT_EQ(packetsOfType(out, "v").size(), 15);
}

// The played sound changes format mid-output (a live source switching from
// 48 kHz stereo to 44.1 kHz mono): it is converted afresh, and the sound
// track goes on to the end.
TEST_F(VideoEncoderTest, SoundChangingFormatMidOutputIsConvertedAfresh)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 0.5);
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok() && feed.audio && feed.audio->avStream());
    const AVRational audioTb = feed.audio->avStream()->time_base;
    const QString out = path("switched.mp4");
    encoder()->setInputTimeBase({1, 1000});
    encoder()->startEncode(out, false);
    encoder()->setAudioStream(feed.audio.get());
    encoder()->initialize(320, 160);
    ASSERT_TRUE(encoder()->isActive());

    const Picture picture = greyPicture(320, 160);
    struct Sound {
        int rate, channels;
    } const sounds[2] = {{48000, 2}, {44100, 1}};
    int64_t samplesDone[2] = {0, 0};
    for (int i = 0; i < 40; ++i) { // 2 s of pictures, the sound switching at 1 s
        picture->pts = i * 50;
        encoder()->putFrame(picture.get());
        const double until = (i + 2) * 0.05;
        for (int which = 0; which < 2; ++which) {
            const Sound &sound = sounds[which];
            const double from = which == 0 ? 0.0 : 1.0, to = which == 0 ? 1.0 : 2.0;
            while (from + double(samplesDone[which]) / sound.rate < std::min(until, to)) {
                AVFrame *a = av_frame_alloc();
                a->format = AV_SAMPLE_FMT_FLTP;
                a->sample_rate = sound.rate;
                a->nb_samples = 1024;
                av_channel_layout_default(&a->ch_layout, sound.channels);
                ASSERT_EQ(av_frame_get_buffer(a, 0), 0);
                for (int ch = 0; ch < sound.channels; ++ch)
                    memset(a->data[ch], 0, 1024 * sizeof(float));
                a->pts = av_rescale_q(int64_t((from + double(samplesDone[which]) / sound.rate) * 1e6), {1, 1000000},
                                      audioTb);
                encoder()->encodeAudioFrame(a);
                av_frame_free(&a);
                samplesDone[which] += 1024;
            }
        }
    }
    encoder()->finalize(true);
    const QJsonObject a = streamOfType(probe(out), "audio");
    ASSERT_FALSE(a.isEmpty());
    EXPECT_NEAR(durationOf(a), 2.0, 0.15);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// A disk that fills while the index is written at the end leaves a file no
// player opens: the end of the output says so instead of passing for done.
TEST_F(VideoEncoderTest, FullDiskWhileTheFileIsClosedIsAnError)
{
    const QString clip = makeClip(path(), "320x160", false, 30, 1.0);
    ASSERT_FALSE(clip.isEmpty());
    const QString whole = path("whole.mp4");
    convert(clip, whole, Sound::None);
    const qint64 size = QFileInfo(whole).size();
    ASSERT_GT(size, 1000);

    QSignalSpy failed(EditorSettings::instance(), &EditorSettings::openOutputError);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = rlim_t(size - 64); // the same frames fit, the index at the end does not
    setrlimit(RLIMIT_FSIZE, &limited);
    LogCapture log;
    convert(clip, path("cut.mp4"), Sound::None);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(log.containsText(QStringLiteral("could not be finished")));
}

// ---------------------------------------------------------------- the controller

class EncoderControllerTest : public VideoEncoderTest {
protected:
    // As a renderer submits: on a thread of its own, the caller waiting.
    static void submitOffThisThread(EncoderController *c, AVFrame *frame)
    {
        std::thread([c, frame] { c->submitFrame(frame, 1.0f); }).join();
    }

    void TearDown() override
    {
        EncoderController::instance()->setEncodingRequested(false);
        VideoEncoderTest::TearDown();
    }

    // The controller with a file output to `out` requested and started, as
    // the player item starts a conversion, the input's times in milliseconds.
    static EncoderController *startFileOutput(const QString &out)
    {
        EncoderController *c = EncoderController::instance();
        encoder()->setInputTimeBase({1, 1000});
        c->setEncodingRequested(true);
        c->startEncode(out);
        return c;
    }

    // Submits `f` as the pictures `first` to `first + count - 1`, 50 ms apart.
    static void submitPictures(EncoderController *c, AVFrame *f, int first, int count)
    {
        for (int i = first; i < first + count; ++i) {
            f->pts = i * 50;
            c->submitFrame(f, 1.0f);
        }
    }

    // `clip` converted to `out` as the player drives a conversion: `type`'s
    // encoder at `rate` pictures a second, the clip's pictures handed over
    // one by one with their times in microseconds. `*shown` is the bit rate
    // the settings showed while the pictures went in.
    void convertClip(int type, const QString &clip, int rate, const QString &out, int *shown)
    {
        EncoderController *c = EncoderController::instance();
        EditorSettings::instance()->setConvertingType(type);
        encoder()->setInputTimeBase({1, 1000000});
        encoder()->setOutputFrameRate(rate);
        c->setEncodingRequested(true);
        c->startEncode(out);
        c->onStreamOpened();
        ASSERT_TRUE(c->isStreamOpened());
        InputFeeder feed(clip);
        ASSERT_TRUE(feed.ok());
        const AVRational inputTb = feed.video->avStream()->time_base;
        feed.run(
            [&](AVFrame *f) {
                f->pts = av_rescale_q(f->pts, inputTb, AVRational{1, 1000000});
                submitOffThisThread(c, f);
                *shown = EditorSettings::instance()->bitRate();
            },
            nullptr);
        c->finalizeEncoder(false);
        c->waitForOutputSteps();
    }
};

TEST_F(EncoderControllerTest, OnlyAFileUrlWithAnAbsolutePathIsStripped)
{
    const struct {
        const char *in, *stored;
    } cases[] = {{"file:///home/u/a.mp4", "/home/u/a.mp4"},
                 {"file:///C:/u/a.mp4", "C:/u/a.mp4"},
                 {"file://x/a.mp4", "file://x/a.mp4"},
                 {"/home/u/a.mp4", "/home/u/a.mp4"},
                 {"rtmp://h/live/k", "rtmp://h/live/k"}};
    for (const auto &c : cases) {
        EncoderController::instance()->startEncode(QString::fromLatin1(c.in));
        EXPECT_EQ(EncoderController::instance()->outputPath(), QString::fromLatin1(c.stored)) << c.in;
    }
    EXPECT_EQ(EncoderController::targetPixelFormat(EditorSettings::QSV_CODEC), AV_PIX_FMT_NV12);
    EXPECT_EQ(EncoderController::targetPixelFormat(EditorSettings::HEVC_QSV_CODEC), AV_PIX_FMT_NV12);
    EXPECT_EQ(EncoderController::targetPixelFormat(EditorSettings::LIBX264_CODEC), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(EncoderController::targetPixelFormat(EditorSettings::NATIVE_CODEC), AV_PIX_FMT_YUV420P);
}

TEST_F(EncoderControllerTest, StreamsAreTakenOnlyWhileEncodingIsRequested)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 0.5);
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok() && feed.audio);
    EncoderController *c = EncoderController::instance();
    c->startEncode(path("s.mp4"));
    LogCapture log;
    c->onStreamInited(feed.audio.get());
    EXPECT_EQ(c->audioStream(), nullptr);
    EXPECT_TRUE(log.lines().isEmpty());

    c->setEncodingRequested(true);
    c->onStreamInited(feed.video.get());
    c->onStreamInited(feed.audio.get());
    EXPECT_EQ(c->videoStream(), feed.video.get());
    EXPECT_EQ(c->audioStream(), feed.audio.get());
    // The encoder takes them behind what the start posted (the previous
    // output let go of its streams first).
    c->waitForOutputSteps();
    EXPECT_TRUE(encoder()->hasInputAudio());
    // Another decoder's sound is not taken.
    InputFeeder other(clip);
    c->onStreamInited(other.audio.get());
    EXPECT_EQ(c->audioStream(), feed.audio.get());
    c->finalizeEncoder(true);
    c->waitForOutputSteps();
}

// While a live output's open waits on an ingest that never answers, the
// played input's decoder closing lets go of its streams at once, and a
// picture submitted meanwhile is taken at once: the open holds no lock
// either waits for. Before, both waited out the open's 15 s (the closing
// decoder on the window's or the render thread).
TEST_F(EncoderControllerTest, ADecoderClosingWhileTheOutputOpensWaitsForNoPeer)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());
    const QString clip = makeClip(path(), "320x160", true, 30, 0.5);
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok() && feed.audio);
    EncoderController *c = EncoderController::instance();
    encoder()->streaming = true;
    encoder()->setInputTimeBase({1, 1000});
    c->setEncodingRequested(true);
    c->startEncode(silent.url(QStringLiteral("closing")));
    c->onStreamInited(feed.video.get());
    c->onStreamInited(feed.audio.get());
    c->onStreamOpened();
    const Picture f = greyPicture(320, 160);
    f->pts = 0;
    c->submitFrame(f.get(), 1.0f);
    ASSERT_TRUE(silent.reached(10000));
    ASSERT_TRUE(zdtest::waitFor([] { return encoder()->isActive(); }));

    QElapsedTimer call;
    call.start();
    f->pts = 40;
    c->submitFrame(f.get(), 1.0f);
    const qint64 submitMs = call.restart();
    c->onStreamClosing(feed.audio.get());
    c->onStreamClosing(feed.video.get());
    const qint64 closeMs = call.elapsed();
    EXPECT_EQ(c->audioStream(), nullptr);
    EXPECT_FALSE(encoder()->hasInputAudio());
    qInfo() << "while the output opened, a submission took" << submitMs << "ms and the decoder's close" << closeMs
            << "ms";
    // Generous for a loaded machine: the open alone would take 15 s.
    EXPECT_LT(submitMs, 3000);
    EXPECT_LT(closeMs, 3000);
    // The user's stop of a live output that has sent nothing ends its open too.
    call.restart();
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    const qint64 stepsMs = call.elapsed();
    qInfo() << "the output's steps were over" << stepsMs << "ms after the stop";
    EXPECT_LT(stepsMs, 3000);
    EXPECT_FALSE(encoder()->isStarted());
    encoder()->streaming = false;
}

// A decoder closing its streams while a picture is being encoded lets go
// of them at once: it waits for no encode (x264 takes up to half a second
// over a 4K picture on busy cores). The encode is held at its start until
// the close is seen to have returned. Before, the close waited for the
// encoder's lock, which the encode holds.
TEST_F(EncoderControllerTest, ADecoderClosingWhileAPictureIsEncodedWaitsForNoEncode)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 0.5);
    InputFeeder feed(clip);
    ASSERT_TRUE(feed.ok() && feed.audio);
    EncoderController *c = startFileOutput(path("held.mp4"));
    c->onStreamInited(feed.video.get());
    c->onStreamInited(feed.audio.get());
    c->onStreamOpened();
    const Picture f = greyPicture(320, 160);
    f->pts = 0;
    c->submitFrame(f.get(), 1.0f);
    c->waitForOutputSteps();
    ASSERT_TRUE(encoder()->isActive());
    ASSERT_TRUE(encoder()->hasInputAudio());

    std::promise<void> entered, release, closed;
    std::future<void> entering = entered.get_future(), closing = closed.get_future();
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{true};
    VideoEncoder::setPictureEncodeHookForTesting([&entered, released, &holding] {
        if (holding.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    });
    std::thread submitter([&] {
        f->pts = 50;
        c->submitFrame(f.get(), 1.0f);
    });
    // Bounds for a hang only: nothing here waits on a peer or a clock.
    const bool held = entering.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    bool returned = false;
    std::thread closer;
    if (held) {
        closer = std::thread([&] {
            c->onStreamClosing(feed.audio.get());
            c->onStreamClosing(feed.video.get());
            closed.set_value();
        });
        returned = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    const bool audioKept = encoder()->hasInputAudio();
    const bool videoKept = encoder()->videoStream.load() != nullptr;
    release.set_value();
    submitter.join();
    if (closer.joinable())
        closer.join();
    VideoEncoder::setPictureEncodeHookForTesting(nullptr);
    ASSERT_TRUE(held) << "no picture reached the encoder";
    EXPECT_TRUE(returned) << "the close waited for the held encode";
    EXPECT_FALSE(audioKept);
    EXPECT_FALSE(videoKept);
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_GE(encoder()->picturesTaken(), 2);
}

// A file output at a chosen frame rate has that rate whatever the input's:
// one picture per slot of 1/rate, each the newest input picture drawn by
// then, so a slower input repeats pictures and a faster one leaves some out,
// and the time line keeps the input's length. The thirty-frames setting alone
// asks for 30. Both encoders: the hardware library stamps its packets in
// its own clock, never the frames'.
TEST_F(EncoderControllerTest, FileOutputHasTheChosenFrameRateWhateverTheInputs)
{
    const struct {
        int inputFps, chosen;
        bool thirtySetting;
        int frames; // 2 s of input pictures, the last at 2 s - one interval
    } cases[] = {
        {20, 0, true, 59}, // 0 .. 1950 ms at 33.3 ms: slots 0 .. 58
        {25, 30, false, 59}, {25, 20, false, 40}, {30, 30, false, 60},
        {60, 30, false, 60}, {10, 20, false, 39}, {20, 20, false, 40},
    };
    EncoderController *c = EncoderController::instance();
    for (const int type : {EditorSettings::LIBX264_CODEC, EditorSettings::NATIVE_CODEC})
        for (const auto &k : cases) {
            SCOPED_TRACE(testing::Message() << EditorSettings::codecKey(type).toStdString() << ", " << k.inputFps
                                            << " fps in, " << k.chosen << " chosen");
            EditorSettings::instance()->setConvertingType(type);
            encoder()->setInputTimeBase({1, 1000000});
            EditorSettings::instance()->setGenerateThirtyFps(k.thirtySetting);
            encoder()->setOutputFrameRate(k.chosen);
            c->setEncodingRequested(true);
            const QString out = path(QStringLiteral("rate-%1-%2-%3.mp4").arg(type).arg(k.inputFps).arg(k.chosen));
            c->startEncode(out);
            c->onStreamOpened();
            ASSERT_TRUE(c->isStreamOpened());
            AVFrame *rgba = allocVideoFrame(640, 320, AV_PIX_FMT_RGBA);
            for (int i = 0; i < 2 * k.inputFps; ++i) {
                // Each picture its own grey: the file shows which ones it kept.
                memset(rgba->data[0], (i * 7) % 256, size_t(rgba->linesize[0]) * 320);
                rgba->pts = int64_t(i) * 1000000 / k.inputFps + 5000;
                submitOffThisThread(c, rgba);
            }
            av_frame_free(&rgba);
            c->finalizeEncoder(false);
            c->waitForOutputSteps();
            const int rate = k.chosen ? k.chosen : 30;
            const QJsonArray packets = packetsOfType(out, "v");
            ASSERT_EQ(packets.size(), k.frames);
            for (int i = 0; i < packets.size(); ++i)
                ASSERT_NEAR(packets[i].toObject().value("pts_time").toString().toDouble(), double(i) / rate, 0.0015)
                    << "picture " << i;
            QByteArray probe;
            zdtest::runTool(QStringLiteral("ffprobe"),
                            {"-v", "error", "-select_streams", "v", "-show_entries",
                             "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0", out},
                            &probe);
            EXPECT_TRUE(probe.startsWith(QByteArray::number(rate) + "/1,")) << probe.constData();
            EXPECT_TRUE(decodeErrors(out).isEmpty());
            EXPECT_FALSE(EditorSettings::instance()->generateThirtyFps());
            EXPECT_EQ(encoder()->outputFrameRate(), 0) << "an ended output clears the rate";
        }
}

// A conversion as the player drives it (pictures in microseconds, a slower
// recording filled up to the chosen rate) is written at about the bit rate
// the encoder asks for, with one picture per slot: a rate control that
// believes in more frames a second than the file has spends that many times
// the budget. A busy 1080p picture, so that the budget is what limits the size.
TEST_F(EncoderControllerTest, ConversionKeepsTheAskedBitRateAndTheTimeLine)
{
    const QString clip = path(QStringLiteral("busy.ts"));
    ASSERT_EQ(zdtest::runTool(QStringLiteral("ffmpeg"),
                              {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=10", "-t", "2",
                               "-c:v", "libx264", "-preset", "ultrafast", "-qp", "10", "-pix_fmt", "yuv420p", clip}),
              0);
    const struct {
        int rate, frames; // 10 pictures a second over 2 s, the last at 1.9 s
    } rates[] = {{20, 39}, {30, 58}};
    for (const int type : {EditorSettings::LIBX264_CODEC, EditorSettings::NATIVE_CODEC})
        for (const auto &r : rates) {
            SCOPED_TRACE(testing::Message() << EditorSettings::codecKey(type).toStdString() << " at " << r.rate);
            const QString out = path(QStringLiteral("rate-%1-%2.mp4").arg(type).arg(r.rate));
            int asked = 0;
            ASSERT_NO_FATAL_FAILURE(convertClip(type, clip, r.rate, out, &asked));
            const QJsonObject v = streamOfType(probe(out), "video");
            EXPECT_EQ(packetsOfType(out, "v").size(), r.frames);
            EXPECT_NEAR(durationOf(v), double(r.frames) / r.rate, 0.05);
            const double rate = QFileInfo(out).size() * 8.0 / durationOf(v);
            ASSERT_GT(asked, 0);
            EXPECT_LT(rate, 1.3 * asked);
            EXPECT_TRUE(decodeErrors(out).isEmpty());
        }
}

// A conversion is written at the bit rate the settings show, by either
// encoder: the hardware library starts at a preset of its own for the size
// (20 Mbit/s at 2160 lines, 3 at 720) and is brought to the set one; the
// software encoder is the measure of the usual tolerance. The camera's
// picture with a little grain, so that the budget is what limits the size.
TEST_F(EncoderControllerTest, BothEncodersWriteTheBitRateTheSettingsShow)
{
    const struct {
        int type;
        const char *size;
        int height;
    } cases[] = {
        {EditorSettings::LIBX264_CODEC, "1280x720", 720},
        {EditorSettings::NATIVE_CODEC, "1280x720", 720},
        {EditorSettings::NATIVE_CODEC, "3840x2160", 2160},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << EditorSettings::codecKey(k.type).toStdString() << " at " << k.size);
        const QString clip = path(QStringLiteral("grain-%1.ts").arg(k.height));
        if (!QFileInfo::exists(clip))
            ASSERT_EQ(
                zdtest::runTool(QStringLiteral("ffmpeg"),
                                {"-v", "error", "-y", "-i", zdtest::mediaPath("dfisheye.mp4"), "-vf",
                                 QStringLiteral("scale=%1,noise=alls=4:allf=u").arg(k.size), "-r", "20", "-an", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-qp", "12", "-pix_fmt", "yuv420p", clip}),
                0);
        const QString out = path(QStringLiteral("bitrate-%1-%2.mp4").arg(k.type).arg(k.height));
        LogCapture log;
        int shown = 0;
        ASSERT_NO_FATAL_FAILURE(convertClip(k.type, clip, 20, out, &shown));
        const int asked = k.height == 720 ? 2000000 : 15000000;
        EXPECT_EQ(shown, asked);
        // The log tells the one bit rate the output is written at.
        const QStringList told = log.matching(QStringLiteral("Output bitrate: "));
        ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
        EXPECT_TRUE(told.first().contains(QStringLiteral("Output bitrate: %1\nFramerate20").arg(asked)))
            << told.first().toStdString();
        const QJsonObject v = streamOfType(probe(out), "video");
        EXPECT_EQ(packetsOfType(out, "v").size(), packetsOfType(clip, "v").size());
        const double written = v.value("bit_rate").toString().toDouble();
        EXPECT_NEAR(written / asked, 1.0, 0.2) << written << " bit/s written";
        EXPECT_TRUE(decodeErrors(out).isEmpty());
    }
}

// Filled up to 30 a second, each slot of the file shows the input picture
// nearest its time, whether the pictures were handed over (encoded on the
// controller's thread, repeats held by reference) or submitted from one
// frame the caller draws the next picture into (repeats copied): a repeat
// must show the picture it repeats, never the one drawn after it, and a
// finished output keeps every picture handed over.
TEST_F(EncoderControllerTest, FilledSlotsShowTheirOwnPictureHandedOverOrSubmitted)
{
    constexpr int kPictures = 20, kWidth = 320, kHeight = 160;
    // 10 pictures a second into slots of 1/30 s: slot n shows the picture
    // nearest n / 30 s, the later one on a tie; the last picture's slot is the last.
    std::vector<int> expected;
    for (int n = 0; n <= 3 * (kPictures - 1); ++n)
        expected.push_back((n + 1) / 3);
    EncoderController *c = EncoderController::instance();
    EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
    for (const bool handOver : {true, false}) {
        SCOPED_TRACE(handOver ? "handed over" : "submitted");
        encoder()->setInputTimeBase({1, 1000000});
        encoder()->setOutputFrameRate(30);
        c->setEncodingRequested(true);
        const QString out = path(QStringLiteral("slots-%1.mp4").arg(handOver));
        c->startEncode(out);
        c->onStreamOpened();
        ASSERT_TRUE(c->isStreamOpened());
        VideoFramePool pool;
        AVFrame *reused = allocVideoFrame(kWidth, kHeight, AV_PIX_FMT_YUV420P);
        for (int i = 0; i < kPictures; ++i) {
            AVFrame *f = handOver ? pool.get(kWidth, kHeight, AV_PIX_FMT_YUV420P) : reused;
            ASSERT_NE(f, nullptr);
            // Each picture its own grey, far enough apart to survive the encoder.
            paintLuma(f, 16 + 10 * i);
            memset(f->data[1], 128, size_t(f->linesize[1]) * kHeight / 2);
            memset(f->data[2], 128, size_t(f->linesize[2]) * kHeight / 2);
            f->pts = int64_t(i) * 100000 + 5000;
            if (handOver) {
                c->handOverFrame(f);
                av_frame_free(&f);
            } else {
                c->submitFrame(f, 1.0f);
            }
        }
        av_frame_free(&reused);
        c->finalizeEncoder(false);
        c->waitForOutputSteps();
        // Each picture shrunk to 4x4 luma (16 bytes) and 2x2 of each chroma.
        QByteArray pictures;
        ASSERT_EQ(zdtest::runTool(
                      QStringLiteral("ffmpeg"),
                      {"-v", "error", "-i", out, "-vf", "scale=4:4", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                      &pictures),
                  0);
        ASSERT_EQ(pictures.size(), int(expected.size()) * 24);
        for (size_t n = 0; n < expected.size(); ++n) {
            int sum = 0;
            for (int b = 0; b < 16; ++b)
                sum += uint8_t(pictures[int(n) * 24 + b]);
            EXPECT_NEAR(sum / 16.0, 16 + 10 * expected[n], 4.0) << "slot " << n;
        }
    }
}

TEST_F(EncoderControllerTest, RestartingWhileFramesAreSubmittedIsClean)
{
    EncoderController *c = EncoderController::instance();
    encoder()->setInputTimeBase({1, 1000});
    c->setEncodingRequested(true);
    std::atomic<bool> stop{false};
    std::thread submitter([&] {
        AVFrame *f = allocVideoFrame(320, 160, AV_PIX_FMT_RGBA);
        for (int i = 0; !stop; ++i) {
            f->pts = i * 40;
            c->submitFrame(f, 0.5f);
        }
        av_frame_free(&f);
    });
    for (int round = 0; round < 8; ++round) {
        c->startEncode(path(QStringLiteral("r%1.mp4").arg(round)));
        c->onStreamOpened();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c->finalizeEncoder(round % 2 == 0);
        c->waitForOutputSteps();
    }
    stop = true;
    submitter.join();
    // Every finished output is a whole file.
    for (int round = 1; round < 8; round += 2) {
        const QString out = path(QStringLiteral("r%1.mp4").arg(round));
        if (QFileInfo(out).size() > 0) {
            EXPECT_TRUE(decodeErrors(out).isEmpty()) << round;
        }
    }
}

// The live address (with its stream key) is only ever logged masked.
TEST_F(EncoderControllerTest, StartingALiveOutputLogsNoStreamKey)
{
    LogCapture log;
    EncoderController::instance()->startEncode(QStringLiteral("rtmp://127.0.0.1:1/live/s3cr3t-key"));
    EXPECT_FALSE(log.lines().isEmpty());
    EXPECT_FALSE(log.containsText(QStringLiteral("s3cr3t-key")));
}

// An output the controller opens says the encoder's set-up in the order
// the one set-up writes it, whether its destination opens or not; one that
// cannot be opened is told by openOutputError and the writer's own lines.
TEST_F(EncoderControllerTest, AnOutputsOpenSaysTheSetUpInItsOrder)
{
    const QStringList steps = {
        QStringLiteral("bool VideoEncoder::startEncode(QString, bool)"),
        QStringLiteral("void VideoEncoder::initialize(int, int)"),
        QStringLiteral("[VideoEncoder] outputFile:"),
        QStringLiteral("void VideoEncoder::add_video_stream()"),
        QStringLiteral("void VideoEncoder::open_video()"),
    };
    EncoderController *c = EncoderController::instance();
    for (const bool reachable : {true, false}) {
        const QString out = reachable ? path("said.mp4")
                                      : QStringLiteral("rtmp://127.0.0.1:%1/live/k").arg(zdtest::unusedLoopbackPort());
        encoder()->streaming = !reachable;
        encoder()->setInputTimeBase({1, 1000});
        c->setEncodingRequested(true);
        LogCapture log;
        c->startEncode(out);
        c->onStreamOpened();
        AVFrame *f = allocVideoFrame(320, 160, AV_PIX_FMT_YUV420P);
        f->pts = 0;
        submitOffThisThread(c, f);
        av_frame_free(&f);
        c->waitForOutputSteps();
        c->finalizeEncoder(!reachable);
        c->waitForOutputSteps();
        QStringList said;
        for (const QString &line : log.lines())
            for (const QString &step : steps)
                if (line == step || (step.endsWith(QLatin1Char(':')) && line.startsWith(step)))
                    said.append(step);
        EXPECT_EQ(said.join(QLatin1Char('\n')).toStdString(), steps.join(QLatin1Char('\n')).toStdString())
            << (reachable ? "a file" : "a refused ingest");
        EXPECT_FALSE(log.containsText(QStringLiteral("[VideoEncoder]: the output could not be opened")));
    }
    c->setEncodingRequested(false);
}

// The rendered view changes size (the window, the scale) while an output
// runs: every picture keeps the size the encoder was opened with, scaled
// whole, whether it needs converting or not.
TEST_F(EncoderControllerTest, ViewSizeChangingMidOutputIsScaledToTheOutputSize)
{
    const QString out = path("resized.mp4");
    EncoderController *c = startFileOutput(out);
    c->onStreamOpened();
    int pts = 0;
    auto submit = [&](int w, int h, int format, int count, float scale) {
        AVFrame *f = allocVideoFrame(w, h, format);
        const ptrdiff_t strides[4] = {f->linesize[0], f->linesize[1], f->linesize[2], 0};
        if (format == AV_PIX_FMT_YUV420P) {
            // White, with a black top-left quarter.
            memset(f->data[0], 235, size_t(f->linesize[0]) * h);
            memset(f->data[1], 128, size_t(f->linesize[1]) * h / 2);
            memset(f->data[2], 128, size_t(f->linesize[2]) * h / 2);
            for (int r = 0; r < h / 2; ++r)
                memset(f->data[0] + size_t(r) * f->linesize[0], 16, size_t(w / 2));
        } else {
            av_image_fill_black(f->data, strides, AVPixelFormat(format), AVCOL_RANGE_MPEG, w, h);
        }
        for (int i = 0; i < count; ++i) {
            f->pts = (pts++) * 50;
            c->submitFrame(f, scale);
        }
        av_frame_free(&f);
    };
    submit(640, 320, AV_PIX_FMT_RGBA, 5, 1.0f);    // opens the encoder at 640x320
    submit(320, 160, AV_PIX_FMT_YUV420P, 5, 1.0f); // smaller, already in the encoder's format
    submit(640, 320, AV_PIX_FMT_RGBA, 5, 0.5f);    // smaller by the scale
    submit(1280, 640, AV_PIX_FMT_YUV420P, 5, 1.0f);
    c->finalizeEncoder(false);
    c->waitForOutputSteps();

    const QJsonObject v = streamOfType(probe(out), "video");
    EXPECT_EQ(v.value("width").toInt(), 640);
    EXPECT_EQ(v.value("height").toInt(), 320);
    EXPECT_EQ(packetsOfType(out, "v").size(), 20);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
    // The last picture is the large one scaled down, not its top-left corner.
    QByteArray gray;
    ASSERT_EQ(zdtest::runTool(QStringLiteral("ffmpeg"),
                              {"-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "gray", "-"}, &gray),
              0);
    ASSERT_EQ(gray.size(), 20 * 640 * 320);
    const auto *last = reinterpret_cast<const uint8_t *>(gray.constData()) + 19 * 640 * 320;
    EXPECT_LT(last[80 * 640 + 160], 64);   // in the black quarter
    EXPECT_GT(last[240 * 640 + 480], 192); // in the white
    EXPECT_GT(last[80 * 640 + 480], 192);
}

// A view of odd size (a window 1001 pixels wide, a scale of one half) is
// encoded at the even size below it, which 4:2:0 pictures need; an encoder
// that refuses its size ends the output with an error instead of writing a
// file with no picture in it.
TEST_F(EncoderControllerTest, OddViewSizeIsEncodedAtTheEvenSizeBelow)
{
    QSignalSpy encodingError(EditorSettings::instance(), &EditorSettings::encodingError);
    encoder()->startEncode(path("refused.mp4"), true);
    encoder()->initialize(641, 321);
    EXPECT_FALSE(encoder()->isActive());
    EXPECT_FALSE(encoder()->isStarted());
    EXPECT_EQ(encodingError.count(), 1);

    const QString out = path("odd.mp4");
    EncoderController *c = startFileOutput(out);
    c->onStreamOpened();
    const Picture f(allocVideoFrame(641, 321, AV_PIX_FMT_RGBA));
    submitPictures(c, f.get(), 0, 10);
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    const QJsonObject v = streamOfType(probe(out), "video");
    EXPECT_EQ(v.value("width").toInt(), 640);
    EXPECT_EQ(v.value("height").toInt(), 320);
    EXPECT_EQ(packetsOfType(out, "v").size(), 10);
}

// The first rendered view opens the output on a render thread; when the
// output ends there (an encoder refusing the size), the queue flag QML binds
// to still changes on the GUI thread only.
TEST_F(EncoderControllerTest, OutputEndingOnARenderThreadReportsTheQueueOnTheGuiThread)
{
    EditorSettings *settings = EditorSettings::instance();
    std::vector<QThread *> reportedOn;
    std::mutex reportedMutex;
    zdtest::ThreadSlot watch(settings, &EditorSettings::packageQueueIsLargeChanged, [&] {
        std::lock_guard<std::mutex> lock(reportedMutex);
        reportedOn.push_back(QThread::currentThread());
    });
    encoder()->startEncode(path("refused.mp4"), true);
    {
        std::lock_guard<std::mutex> lock(reportedMutex);
        reportedOn.clear();
    }
    std::thread render([&] { encoder()->initialize(641, 321); });
    (void)settings->packagesInQueue(); // the GUI reads it meanwhile
    render.join();
    EXPECT_FALSE(encoder()->isStarted());
    QCoreApplication::processEvents();
    watch.close();
    EXPECT_FALSE(reportedOn.empty());
    for (QThread *t : reportedOn)
        EXPECT_EQ(t, qApp->thread());
}

// The view reports that the input shows each time a lens profile is
// applied, which may happen again mid-output: the running output goes on,
// it is not restarted over the file it has written so far.
TEST_F(EncoderControllerTest, InputShowingAgainDoesNotRestartTheOutput)
{
    const QString out = path("once.mp4");
    EncoderController *c = startFileOutput(out);
    const Picture f(allocVideoFrame(320, 160, AV_PIX_FMT_RGBA));
    for (int first : {0, 10}) {
        c->onStreamOpened();
        submitPictures(c, f.get(), first, 10);
    }
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_EQ(packetsOfType(out, "v").size(), 20);
}

// The view renders the input's first frame before the GUI thread hears that
// the input shows: that frame starts the requested output, and the
// announcement coming after it goes on with the same output. Once ended,
// later frames of the view start nothing again.
TEST_F(EncoderControllerTest, FirstFrameBeforeTheInputShowsStartsTheOutputOnce)
{
    const QString out = path("first.mp4");
    EncoderController *c = startFileOutput(out);
    const Picture f(allocVideoFrame(320, 160, AV_PIX_FMT_RGBA));
    for (int i = 0; i < 10; ++i) {
        f->pts = 1000 + i * 50;
        submitOffThisThread(c, f.get()); // a pool thread
        if (i == 0) {
            c->waitForOutputSteps(); // it opens on the controller's own thread
            EXPECT_TRUE(encoder()->isActive());
            c->onStreamOpened();
        }
    }
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    const qint64 written = QFileInfo(out).size();
    f->pts = 2000;
    c->submitFrame(f.get(), 1.0f);
    EXPECT_FALSE(encoder()->isStarted());
    EXPECT_EQ(QFileInfo(out).size(), written);
    const QJsonArray packets = packetsOfType(out, "v");
    ASSERT_EQ(packets.size(), 10);
    EXPECT_DOUBLE_EQ(packets.first().toObject().value("pts_time").toString().toDouble(), 0.0);
    EXPECT_NEAR(packets.last().toObject().value("pts_time").toString().toDouble(), 0.45, 0.001);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// The played input is closed (the item deleted, another file opened) while
// an output runs: the encoder lets go of its streams before they go, and the
// output still ends whole.
TEST_F(EncoderControllerTest, DecoderClosedWhileEncodingLetsGoOfItsStreams)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 1.0);
    ASSERT_FALSE(clip.isEmpty());
    const QString out = path("closed.mp4");
    EncoderController *c = startFileOutput(out);
    const Picture f(allocVideoFrame(320, 160, AV_PIX_FMT_RGBA));
    {
        ThreadedVideoDecoder decoder(clip, 0, 0.0f);
        ASSERT_TRUE(zdtest::waitFor([&] { return c->audioStream() && c->videoStream(); }, 15000));
        c->onStreamOpened();
        submitPictures(c, f.get(), 0, 10);
        c->waitForOutputSteps(); // it opens on the controller's own thread
        ASSERT_TRUE(encoder()->isActive());
    }
    EXPECT_EQ(c->audioStream(), nullptr);
    EXPECT_EQ(c->videoStream(), nullptr);
    EXPECT_FALSE(encoder()->hasInputAudio());
    submitPictures(c, f.get(), 10, 10);
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_EQ(packetsOfType(out, "v").size(), 20);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// A file is written from the input's sound as fast as it is decoded, not as
// it is played: with nobody taking the sound from the stream (a sound device
// that takes nothing), the file still gets all of it, the part that outlasts
// the pictures too. A live output keeps to the pace of playback.
TEST_F(EncoderControllerTest, FileGetsTheWholeSoundThatNobodyPlays)
{
    const QString clip = makeClip(path(), "320x160", true, 30, 3.0);
    ASSERT_FALSE(clip.isEmpty());
    const int recorded = packetsOfType(clip, "a").size();
    ASSERT_GT(recorded, 130); // 3 s of 1024-sample frames at 48 kHz
    const QString out = path("sound.mp4");
    EncoderController *c = startFileOutput(out);
    {
        ThreadedVideoDecoder decoder(clip, 0, 0.0f);
        ASSERT_TRUE(zdtest::waitFor([&] { return c->audioStream() && c->videoStream() && c->streamsTaken(); }, 15000));
        // Turned to the encoder alone before the encoder took it.
        EXPECT_TRUE(c->audioStream()->decodesForListenerAlone());
        c->onStreamOpened();
        // Pictures for the first second only: the file ends long before the
        // sound could have been played.
        const Picture f(allocVideoFrame(320, 160, AV_PIX_FMT_RGBA));
        submitPictures(c, f.get(), 0, 20);
        c->finalizeEncoder(false);
        c->waitForOutputSteps();
    }
    // The first frame of sound starts with the first picture's time; the
    // AAC encoder's own priming may add one.
    const int written = packetsOfType(out, "a").size();
    EXPECT_GE(written, recorded - 1);
    EXPECT_LE(written, recorded + 1);
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();

    encoder()->streaming = true;
    c->startEncode(QStringLiteral("rtmp://127.0.0.1:9/live/key"));
    {
        ThreadedVideoDecoder decoder(clip, 0, 0.0f);
        ASSERT_TRUE(zdtest::waitFor([&] { return c->audioStream() != nullptr; }, 15000));
        EXPECT_FALSE(c->audioStream()->decodesForListenerAlone());
        c->finalizeEncoder(true);
        c->waitForOutputSteps();
    }
    encoder()->streaming = false;
}

} // namespace

namespace {

// The program ends while a conversion runs, its encoder made before the
// settings (as the start-up detection does): the file is closed whole on the
// way out, and nothing already gone is used by the encoder's own end.
TEST(EncoderAtExit, QuittingWhileConvertingLeavesAWholeFile)
{
    // The child is a fresh run of this test alone: it makes the encoder
    // before anything made the settings, and finds the parent's file name
    // in the environment it inherits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<QTemporaryDir> dir;
    if (!qEnvironmentVariableIsSet("ZD_TEST_QUIT_OUTPUT")) {
        dir = std::make_unique<QTemporaryDir>();
        qputenv("ZD_TEST_QUIT_OUTPUT", dir->filePath("quit.mp4").toUtf8());
    }
    const QString out = qEnvironmentVariable("ZD_TEST_QUIT_OUTPUT");
    const auto quit = [&] {
        VideoEncoder *e = VideoEncoder::instance();
        EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
        e->setInputTimeBase({1, 1000});
        e->startEncode(out, true);
        e->initialize(320, 160);
        {
            const Picture f = greyPicture(320, 160);
            for (int i = 0; i < 40; ++i) {
                f->pts = i * 50;
                e->putFrame(f.get());
            }
        } // freed before the exit, which ends the child without unwinding
        std::exit(e->isActive() ? 0 : 3);
    };
    EXPECT_EXIT(quit(), ::testing::ExitedWithCode(0), "");
    qunsetenv("ZD_TEST_QUIT_OUTPUT");
    EXPECT_FALSE(streamOfType(probe(out), "video").isEmpty());
    EXPECT_TRUE(decodeErrors(out).isEmpty()) << decodeErrors(out).constData();
}

// The played input's decoder announces its streams to the controller on its
// own thread, and its network failures reach the user interface through it.
TEST(EncoderControllerHooks, DecodersAnnounceTheirStreamsToTheController)
{
    QTemporaryDir dir;
    const QString clip = makeClip(dir.path(), "320x160", true, 30, 1.0);
    ASSERT_FALSE(clip.isEmpty());
    EncoderController *c = EncoderController::instance();
    c->startEncode(dir.filePath("hooked.mp4"));
    c->setEncodingRequested(true);
    {
        ThreadedVideoDecoder decoder(clip, 0, 0.0f);
        ASSERT_TRUE(zdtest::waitFor([&] { return c->audioStream() && c->videoStream() && c->streamsTaken(); }, 15000));
        EXPECT_TRUE(VideoEncoder::instance()->hasInputAudio());
        c->finalizeEncoder(true); // never started: lets go of the streams before they go
        c->waitForOutputSteps();
        EXPECT_FALSE(VideoEncoder::instance()->hasInputAudio());
        QSignalSpy networkError(c, &EncoderController::streamNetworkError);
        emit decoder.errorInternetConnection(); // as an open that fails with an I/O error does
        EXPECT_EQ(networkError.count(), 1);
    }
    c->setEncodingRequested(false);
}

} // namespace
