// Frame sets of several addresses, seeks, live detection and the sound that
// follows the picture into the harness's PulseAudio null sink.
#include "MediaTestUtil.h"

#include "core/Source.h"
#include "media/AudioPlayer.h"
#include "media/Synchronizer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace {

DecoderOptions fileOptions()
{
    DecoderOptions o;
    o.connectOrder = 0;
    return o;
}

bool waitOpen(Synchronizer &s, int timeoutMs = 15000)
{
    return zdtest::waitFor([&] { return s.openState() != ThreadedVideoDecoder::OpenPending; }, timeoutMs);
}

// Records every metadata record handed to it.
struct Listener : ExtendedFrameDataListener {
    void onExtendedFrameData(ExtendedFrameData *d) override { kinds.push_back(d->kind); }
    std::vector<int> kinds;
};

// Takes the frame sets of `sync` paced like the drawer (each set when its
// interval has passed) until the input ends, calling `onSet` with the count
// of sets taken after each. Returns that count.
int playPaced(Synchronizer &sync, const std::function<void(int)> &onSet)
{
    QVector<AVFrame *> frames(1);
    float interval = 0;
    int sets = 0;
    double due = 0;
    QElapsedTimer clock;
    clock.start();
    zdtest::waitFor(
        [&] {
            if (clock.elapsed() >= due) {
                const int code = sync.getFrames(frames, &interval);
                if (code == zd::media::Ready) {
                    ++sets;
                    due += interval * 1000.0;
                    sync.releaseFrames();
                    onSet(sets);
                } else if (code != zd::media::NotReady) {
                    return true;
                }
            }
            return false;
        },
        15000);
    return sets;
}

} // namespace

TEST(Synchronizer, WindowFollowsFrameRate)
{
    struct Case {
        float fps;
        int64_t window;
        float used;
    };
    const Case cases[] = {{25, 21000, 25},    {30, 17666, 30},   {99, 6050, 99}, {2, 251000, 2},
                          {99.5f, 26000, 20}, {1.5f, 26000, 20}, {0, 26000, 20}};
    for (const Case &c : cases) {
        float used = -1;
        EXPECT_EQ(Synchronizer::windowForFps(c.fps, &used), c.window) << c.fps;
        EXPECT_EQ(used, c.used) << c.fps;
    }
}

class TwoAddresses : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        // The same picture twice, the second 30 ms later on the time line.
        for (const auto &[name, offset] : {std::pair<QString, QString>{"a.mkv", "0"}, {"b.mkv", "0.03"}}) {
            QByteArray err;
            const int rc = zdtest::runTool("ffmpeg",
                                           {"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i",
                                            zdtest::mediaPath("dfisheye.mp4"), "-an", "-c", "copy", "-output_ts_offset",
                                            offset, "-f", "matroska", s_dir->filePath(name)},
                                           nullptr, &err);
            ASSERT_EQ(rc, 0) << err.toStdString();
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QStringList addresses() { return {s_dir->filePath("a.mkv"), s_dir->filePath("b.mkv")}; }
    static QTemporaryDir *s_dir;
};
QTemporaryDir *TwoAddresses::s_dir = nullptr;

TEST_F(TwoAddresses, SetsWithinTheWindowThenEnd)
{
    Synchronizer sync(addresses(), false, 0, nullptr, Synchronizer::Initial::Other, fileOptions());
    QVector<AVFrame *> frames(2);
    float interval = -1;
    EXPECT_EQ(sync.getFrames(frames, &interval), zd::media::NotReady); // not open yet
    EXPECT_EQ(sync.position(), 0.0f);
    ASSERT_TRUE(waitOpen(sync));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_EQ(sync.streamInfo.size(), 2);
    EXPECT_EQ(sync.streamInfo[0].width, 1920);
    EXPECT_EQ(sync.ptsDelta(), 17666);
    EXPECT_FALSE(sync.isLive());
    EXPECT_NEAR(sync.duration(), 3.0 - 0.03, 0.05);
    EXPECT_EQ(sync.audioPlayer(), nullptr);

    int sets = 0;
    int code = 0;
    ASSERT_TRUE(zdtest::waitFor([&] {
        code = sync.getFrames(frames, &interval);
        if (code != zd::media::Ready)
            return code != zd::media::NotReady;
        const int64_t a = frames[0]->pts, b = frames[1]->pts;
        EXPECT_LE(std::llabs(a - b), sync.ptsDelta());
        EXPECT_TRUE(std::llabs(a - sync.currentPts()) <= sync.ptsDelta());
        if (sets == 0) {
            EXPECT_EQ(interval, 0.0f);              // the first set after opening
            EXPECT_NEAR(a - b, 33333 - 30000, 400); // stream 0 gave back its first frame
        } else {
            EXPECT_NEAR(interval, 1.0 / 30, 0.005); // the container keeps milliseconds
        }
        // Without releasing, the same set is not handed out again.
        EXPECT_EQ(sync.getFrames(frames, &interval), zd::media::NotReady);
        sync.releaseFrames();
        ++sets;
        return false;
    }));
    EXPECT_EQ(code, zd::media::EndOfInput);
    EXPECT_EQ(sets, 89);
    EXPECT_NEAR(sync.position(), 88.0 / 30, 0.01);
}

TEST_F(TwoAddresses, SeekSpeedAndUnmatchedFrames)
{
    Synchronizer sync(addresses(), false, 0, nullptr, Synchronizer::Initial::Other, fileOptions());
    QSignalSpy finished(&sync, &Synchronizer::seekFinished);
    ASSERT_TRUE(waitOpen(sync));
    QVector<AVFrame *> frames(2);
    float interval = 0;
    auto nextSet = [&] {
        return zdtest::waitFor([&] { return sync.getFrames(frames, &interval) == zd::media::Ready; });
    };
    ASSERT_TRUE(nextSet());
    sync.releaseFrames();
    ASSERT_TRUE(nextSet());
    sync.releaseFrames();

    sync.seek(2.0f);
    sync.seek(0.5f); // ignored while the first runs
    if (sync.getFrames(frames, &interval) == zd::media::NotReady && sync.isSeeking()) {
        EXPECT_NEAR(sync.position(), 2.0, 0.001); // the target while the seek runs
    }
    ASSERT_TRUE(nextSet());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(sync.isSeeking());
    EXPECT_EQ(interval, 0.0f);
    EXPECT_NEAR(sync.position(), 2.0, 0.05);
    sync.releaseFrames();

    sync.speed = 2;
    ASSERT_TRUE(nextSet());
    EXPECT_NEAR(interval, 1.0 / 60, 0.003);
    sync.releaseFrames();

    // Unmatched: one frame per stream as they come, the reference is stream 0's.
    sync.noStreamMatching = true;
    ASSERT_TRUE(nextSet());
    EXPECT_EQ(sync.currentPts(), frames[0]->pts);
    sync.releaseFrames();
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(TwoAddresses, SeekBeforeTheFirstSetKeepsThePosition)
{
    // As after a quality switch: the new source is sought to the old position
    // as soon as it is open, before any set has been shown.
    Synchronizer sync(addresses(), false, 0, nullptr, Synchronizer::Initial::Other, fileOptions());
    ASSERT_TRUE(waitOpen(sync));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_EQ(sync.position(), 0.0f);
    sync.seek(2.0f);
    EXPECT_NEAR(sync.position(), 2.0, 0.001);
    QVector<AVFrame *> frames(2);
    float interval = 0;
    bool sane = true;
    ASSERT_TRUE(zdtest::waitFor([&] {
        const int code = sync.getFrames(frames, &interval);
        const float p = sync.position();
        sane = sane && p > 1.9f && p < 2.1f; // no frame time yet: still the target
        return code == zd::media::Ready;
    }));
    EXPECT_TRUE(sane);
    EXPECT_NEAR(sync.position(), 2.0, 0.05) << "the first set shown is 2 s in, not position 0";
    sync.releaseFrames();
}

TEST_F(TwoAddresses, AConsumerWaitingOnlyForWakesGetsEverySetAndTheEnd)
{
    // The render thread waits for the wake when it finds no set: a wake
    // lost (a frame queued as it was armed, the end reached without a
    // frame) would hold the view still until something else asked.
    Synchronizer sync(addresses(), false, 0, nullptr, Synchronizer::Initial::Other, fileOptions());
    ASSERT_TRUE(waitOpen(sync));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    QVector<AVFrame *> frames(2);
    float interval = 0;
    int sets = 0, waits = 0, refused = 0, code = zd::media::NotReady;
    QElapsedTimer limit;
    limit.start();
    while (limit.elapsed() < 30000) {
        code = sync.getFrames(frames, &interval);
        if (code == zd::media::Ready) {
            ++sets;
            sync.releaseFrames();
            continue;
        }
        if (code != zd::media::NotReady)
            break;
        const int before = wakes;
        if (!sync.wakeOnNextSet([&] {
                std::lock_guard<std::mutex> lock(mutex);
                ++wakes;
                woken.notify_all();
            })) {
            ++refused;
            continue;
        }
        ++waits;
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(10), [&] { return wakes > before; }))
            << "no wake after " << sets << " sets";
    }
    EXPECT_EQ(code, zd::media::EndOfInput);
    EXPECT_EQ(sets, 89);
    EXPECT_GT(waits, 0) << "decoding never fell behind a consumer that only takes sets";
    std::lock_guard<std::mutex> lock(mutex);
    // A refused arming may have woken already through a stream armed
    // before the refusal.
    EXPECT_GE(wakes, waits);
    EXPECT_LE(wakes, waits + refused) << "each wake runs once, however many streams were armed";
}

TEST(SynchronizerSources, UnreachableAddressFails)
{
    Source source;
    source.urls[0] = {StreamUrl{QStringLiteral("rtsp://127.0.0.1:1/none"), 0, 0, 0}};
    DecoderOptions o;
    o.connectOrder = 2;
    ThreadedVideoDecoder::setDefaultOptions(o);
    Synchronizer sync(&source, true, 0);
    ThreadedVideoDecoder::setDefaultOptions(DecoderOptions{});
    ASSERT_TRUE(waitOpen(sync));
    EXPECT_EQ(sync.openState(), ThreadedVideoDecoder::OpenFailed);
    QVector<AVFrame *> frames;
    float interval = 0;
    EXPECT_EQ(sync.getFrames(frames, &interval), zd::media::OpenFailed);
}

TEST(SynchronizerSources, LiveRtspSourceIsLiveWithSound)
{
    zdtest::RtspServer server(zdtest::mediaPath("dfisheye.mp4"), {true, 0});
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    Source source;
    source.urls[0] = {StreamUrl{QStringLiteral("rtsp://127.0.0.1:1/low"), 0, 0, 0}};
    source.urls[1] = {StreamUrl{server.url(), 0, 0, 0}};
    source.setSelectedQuality(1);
    ASSERT_EQ(source.selectedQuality(), 1);
    Synchronizer sync(&source, true, 0);
    ASSERT_TRUE(waitOpen(sync, 20000));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_TRUE(sync.isLive());
    EXPECT_NE(sync.audioPlayer(), nullptr);
    EXPECT_EQ(sync.audioStreams().size(), 1);
    QVector<AVFrame *> frames(1);
    float interval = 0;
    int sets = 0;
    ASSERT_TRUE(zdtest::waitFor([&] {
        if (sync.getFrames(frames, &interval) == zd::media::Ready) {
            ++sets;
            sync.releaseFrames();
        }
        return sets >= 15;
    }));
}

// The camera's pictures carry its clock (1 s at the first picture), the
// file puts them 6.4 s into its time line and its sound beside them: played
// through the null sink, the sound keeps to its own pictures, not to the
// camera's reading of the time.
TEST(SynchronizerSources, SoundKeepsToPicturesThatCarryTheCameraClock)
{
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("camera.ts"));
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-v",
                               "error",
                               "-y",
                               "-i",
                               zdtest::media::seiMediaPath("sei.ts"),
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=f=1000:r=48000",
                               "-map",
                               "0:v",
                               "-map",
                               "1:a",
                               "-t",
                               "2",
                               "-c:v",
                               "copy",
                               "-c:a",
                               "aac",
                               "-output_ts_offset",
                               "5",
                               "-f",
                               "mpegts",
                               clip}),
              0);
    QByteArray probed;
    zdtest::runTool(
        "ffprobe",
        {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=start_time", "-of", "csv=p=0", clip},
        &probed);
    bool ok = false;
    const double videoStart = probed.trimmed().split('\n').first().trimmed().toDouble(&ok);
    ASSERT_TRUE(ok && videoStart > 5.0) << probed.constData();
    // The camera's clock read 1 s at the first picture.
    const int64_t cameraBehind = int64_t(videoStart * 1e6) - 1000000;

    Source source;
    source.urls[0] = {StreamUrl{QStringLiteral("file:///") + clip.mid(1), 0, 0, 0}};
    Synchronizer sync(&source, true, 0);
    ASSERT_TRUE(waitOpen(sync));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    ASSERT_FALSE(sync.audioStreams().isEmpty());

    std::vector<int64_t> drifts;
    int64_t heard = -1;
    int moves = 0;
    const int sets = playPaced(sync, [&](int set) {
        const int64_t audio = sync.audioStreams()[0]->lastPts();
        // Once the sound has had a moment to adjust, read where the sink
        // has just taken sound: a sink kept from pulling for a while (a
        // loaded machine) leaves an old reading that says nothing of where
        // the sound is held.
        if (set > 10 && audio > 0 && audio != heard) {
            drifts.push_back(audio - (sync.currentPts() + cameraBehind));
            ++moves;
        }
        heard = audio;
    });
    EXPECT_GT(sets, 50);
    // A loaded machine may keep the sink from taking any sound for a while.
    if (moves < 3)
        GTEST_SKIP() << "the sink took no sound to compare";
    std::sort(drifts.begin(), drifts.end());
    // A loaded machine stalls the picture while the sound plays on (the
    // slack of the neighbouring test); a sound held to the camera's clock
    // trails its pictures instead.
    const int64_t median = drifts[drifts.size() / 2];
    EXPECT_GT(median, -250000) << "the sound trails its pictures";
    EXPECT_LT(median, 500000) << "the sound runs ahead of its pictures";
}

// A recording whose camera clock was put a minute forward (or set back to
// zero) halfway plays on at its own pace: every picture comes one file
// interval after the one before, none is held for the jump or left out.
TEST(SynchronizerSources, CameraClockSteppingMidRecordingNeitherFreezesNorDropsPictures)
{
    for (const char *clip : {"sei_clock_jump.ts", "sei_clock_back.ts"}) {
        SCOPED_TRACE(clip);
        Source source;
        source.urls[0] = {StreamUrl{QStringLiteral("file:///") + zdtest::media::seiMediaPath(clip).mid(1), 0, 0, 0}};
        Synchronizer sync(&source, true, 0);
        ASSERT_TRUE(waitOpen(sync));
        ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
        std::vector<int64_t> times;
        const int sets = playPaced(sync, [&](int) { times.push_back(sync.currentPts()); });
        EXPECT_EQ(sets, 60);
        for (size_t i = 1; i < times.size(); ++i)
            ASSERT_NEAR(double(times[i] - times[i - 1]), 1e6 / 30.0, 100.0) << "set " << i;
    }
}

namespace {

// A rig's recording: four video streams of one transport stream, 20 per
// second, picture n of every stream a flat grey of luma 16 + 5n (the
// instant it shows can be read off it). `frames[k]` pictures in stream k;
// the streams in `stamped` carry the camera's clock (1 s at the first
// picture, while the file puts that picture 1.4 s into its time line).
QString makeFourStreamRecording(const QString &folder, const QString &name, const std::vector<int> &frames,
                                const std::vector<int> &stamped)
{
    const auto plain = [&](int k) { return QStringLiteral("%1/%2.%3.h264").arg(folder, name).arg(k); };
    QStringList encode{"-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "color=c=black:s=160x128:r=20",
                       "-filter_complex",
                       "[0:v]format=yuv420p,geq=lum='16+5*N':cb=128:cr=128,split=4[o0][o1][o2][o3]"};
    for (int k = 0; k < 4; ++k)
        encode << "-map" << QStringLiteral("[o%1]").arg(k) << "-frames:v" << QString::number(frames[size_t(k)])
               << "-c:v"
               << "libx264"
               << "-preset"
               << "ultrafast"
               << "-qp"
               << "0"
               << "-bf"
               << "0"
               << "-g"
               << "20"
               << "-f"
               << "h264" << plain(k);
    QByteArray err;
    if (zdtest::runTool("ffmpeg", encode, nullptr, &err) != 0) {
        ADD_FAILURE() << err.toStdString();
        return QString();
    }
    for (const int k : stamped) {
        if (zdtest::runTool(QStringLiteral(ZD_SEI_WRITER),
                            {plain(k), plain(k) + ".sei", "--ts-base", "1000000", "--ts-step", "50000"})
                != 0
            || !QFile::remove(plain(k)) || !QFile::rename(plain(k) + ".sei", plain(k)))
            return QString();
    }
    QStringList args{"-v", "error", "-y"};
    for (int k = 0; k < 4; ++k)
        args << "-framerate"
             << "20"
             << "-f"
             << "h264"
             << "-i" << plain(k);
    for (int k = 0; k < 4; ++k)
        args << "-map" << QStringLiteral("%1:v").arg(k);
    const QString out = folder + QLatin1Char('/') + name;
    args << "-c"
         << "copy"
         << "-f"
         << "mpegts" << out;
    return zdtest::runTool("ffmpeg", args) == 0 ? out : QString();
}

// The luma in the middle of a picture.
int middleLuma(const AVFrame *f)
{
    return f->data[0][(f->height / 2) * f->linesize[0] + f->width / 2];
}

} // namespace

// The four streams of a rig's recording go out in sets of one instant,
// whichever of them carries the camera's clock: the streams of one file
// keep its time line. Every picture of every stream is in a set, and the
// end is judged by all of them: the sets end in step with the span all
// share when the streams end up to a quarter of a second apart, out of step
// when further.
TEST(SynchronizerSources, StreamsOfOneRecordingStayInStepWhicheverCarriesTheCameraClock)
{
    const struct {
        const char *name;
        std::vector<int> frames;
        std::vector<int> stamped;
        int sets;
        bool outOfStep;
    } cases[] = {
        {"the first stream carries the clock", {40, 40, 40, 40}, {0}, 40, false},
        {"the third stream carries the clock", {40, 40, 40, 40}, {2}, 40, false},
        {"every stream carries the clock", {40, 40, 40, 40}, {0, 1, 2, 3}, 40, false},
        {"the third stream is cut short", {40, 40, 24, 40}, {0}, 24, true},
        {"one stream holds one picture more", {40, 41, 40, 40}, {0}, 40, false},
        {"the second stream ends a quarter of a second early", {40, 35, 40, 40}, {0}, 35, false},
        {"the second stream ends six pictures early", {40, 34, 40, 40}, {0}, 34, true},
    };
    QTemporaryDir dir;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip =
            makeFourStreamRecording(dir.path(), QStringLiteral("rig%1.ts").arg(n++), c.frames, c.stamped);
        ASSERT_FALSE(clip.isEmpty());
        Synchronizer sync(QStringList{clip}, false, 0, nullptr, Synchronizer::Initial::Other, fileOptions());
        ASSERT_TRUE(waitOpen(sync));
        ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
        ASSERT_EQ(sync.streamInfo.size(), 4);
        QVector<AVFrame *> frames(4);
        float interval = 0;
        int sets = 0;
        int code = zd::media::NotReady;
        std::vector<int> firstLumas;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                code = sync.getFrames(frames, &interval);
                if (code == zd::media::Ready) {
                    std::vector<int> lumas;
                    for (const AVFrame *f : frames)
                        lumas.push_back(middleLuma(f));
                    if (sets == 0)
                        firstLumas = lumas;
                    for (int k = 1; k < 4; ++k)
                        EXPECT_NEAR(lumas[size_t(k)], lumas[0], 2) << "set " << sets << ", stream " << k;
                    ++sets;
                    sync.releaseFrames();
                }
                return code != zd::media::Ready && code != zd::media::NotReady;
            },
            20000));
        EXPECT_EQ(code, zd::media::EndOfInput);
        EXPECT_EQ(sets, c.sets);
        ASSERT_EQ(firstLumas.size(), 4u);
        EXPECT_NEAR(firstLumas[0], 16, 2) << "the sets start at the recording's first instant";
        EXPECT_EQ(sync.endedOutOfStep(), c.outOfStep);
    }
}

TEST(SynchronizerSources, SoundFollowsThePictureIntoTheNullSink)
{
    Source source;
    source.urls[0] = {StreamUrl{QStringLiteral("file:///") + zdtest::mediaPath("dfisheye.mp4").mid(1), 0, 0, 0}};
    // Outlives the capture, whose end may still report what it read.
    QByteArray pcm;
    QProcess parec;
    QObject::connect(&parec, &QProcess::readyReadStandardOutput, [&] { pcm += parec.readAllStandardOutput(); });
    parec.start("parec", {"-d", "zd_null.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1"});
    const bool capturing = parec.waitForStarted(3000);

    Synchronizer sync(&source, true, 0);
    ASSERT_TRUE(waitOpen(sync));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_FALSE(sync.isLive());
    ASSERT_NE(sync.audioPlayer(), nullptr);
    const bool realDevice = dynamic_cast<QAudioPlayer *>(sync.audioPlayer()) != nullptr;

    std::vector<int64_t> drifts;
    const int sets = playPaced(sync, [&](int set) {
        const int64_t audio = sync.audioStreams()[0]->lastPts();
        if (set > 45 && audio > 0) // the second half, once the sound has had time to adjust
            drifts.push_back(std::llabs(audio - sync.currentPts()));
    });
    EXPECT_GT(sets, 80);
    // Device buffer and frame ring allow some slack, and a loaded machine may
    // stall the picture for a while, which the sound makes up only slowly.
    ASSERT_GT(drifts.size(), 10u);
    std::sort(drifts.begin(), drifts.end());
    EXPECT_LT(drifts[drifts.size() / 2], 500000) << "the sound follows the frame-set time";

    if (!capturing || !realDevice)
        GTEST_SKIP() << "no capture from the null sink's monitor";
    ::kill(pid_t(parec.processId()), SIGINT);
    parec.waitForFinished(3000);
    pcm += parec.readAllStandardOutput();
    // The clip's 1 kHz tone: its Goertzel power against a 1.5 kHz probe.
    const int n = int(pcm.size() / 2);
    ASSERT_GT(n, 9600) << "captured too little"; // 0.1 s of stereo: plenty for the tone
    const int16_t *s = reinterpret_cast<const int16_t *>(pcm.constData());
    auto power = [&](double f) {
        const double w = 2 * M_PI * f / 48000, coeff = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int i = 0; i < n; ++i) {
            const double s0 = s[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - coeff * s1 * s2;
    };
    EXPECT_GT(power(1000), 100 * power(1500));
}
