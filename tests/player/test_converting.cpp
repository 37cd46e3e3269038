// The camera player item's conversion of two-lens recordings to 360 movies
// and its live output to a real RTMP peer (nginx with its RTMP module on
// loopback), run in a window as the player runs them. Movies are checked
// with ffprobe and exiftool.
#include "PlayerHost.h"
#include "SimVideoPlatform.h"
#include "cloudapi/SettingsManager.h"
#include "core/CameraTables.h"
#include "core/FreeSpace.h"
#include "media/EncoderTestUtil.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/OutputThreads.h"
#include "media/encoder/StreamingQualities.h"
#include "media/encoder/VideoEncoder.h"
#include "player/PlaybackPipeline.h"
#include "render/PlaneRenderControllers.h"
#include "sharing/LiveStreamManager.h"
#include "sharing/SocialNetworkManager.h"
#include "support/LogCapture.h"
#include "support/ThreadSlot.h"
#include "testing/rtmp/NginxRtmpPeer.h"
#include "testing/stall/ThrottledProxy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QRunnable>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zdtest::player::PlayerHost;

const QString kStorageFull = QStringLiteral("Cannot convert video. The storage is full.");

// What ffprobe says of a movie's streams, one "codec_type=...|..." line each.
QString probeStreams(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                     QStringLiteral("stream=codec_type,codec_name,width,height,nb_frames,duration"),
                     QStringLiteral("-of"), QStringLiteral("compact"), movie},
                    &out);
    return QString::fromUtf8(out);
}

// The video stream's frame rate as ffprobe reads it from the timestamps.
QString probeFrameRate(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                     QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=r_frame_rate"),
                     QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie},
                    &out);
    return QString::fromUtf8(out).trimmed().section(QLatin1Char(','), 0, 0);
}

// PSNR (dB) that ffmpeg's psnr filter, the last of `graph` (which writes
// its figures to `stats`), finds over the first picture of two inputs.
double ffmpegPsnr(const QString &first, const QString &second, const QString &graph, const QString &stats)
{
    QFile::remove(stats);
    QByteArray err;
    if (zdtest::runTool(QStringLiteral("ffmpeg"),
                        {"-hide_banner", "-nostdin", "-v", "error", "-i", first, "-i", second, "-filter_complex", graph,
                         "-frames:v", "1", "-an", "-f", "null", "-"},
                        nullptr, &err)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return 0.0;
    }
    QFile f(stats);
    if (!f.open(QIODevice::ReadOnly))
        return 0.0;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("psnr_avg:([0-9.]+|inf)")).match(QString::fromLatin1(f.readAll()));
    return !m.hasMatch() ? 0.0 : m.captured(1) == "inf" ? 99.0 : m.captured(1).toDouble();
}

// PSNR (dB) of the first picture of a converted movie, seen straight ahead
// through a 90x60-degree window, against ffmpeg's v360 view of the camera's
// own two-lens picture in the direction yaw/pitch (degrees).
double straightAheadPsnr(const QString &movie, int movieFrame, const QString &recording, int recordingFrame, double yaw,
                         double pitch, const QString &stats)
{
    const QString flat = QStringLiteral("output=flat:h_fov=90:v_fov=60:w=480:h=320:interp=linear");
    const QString graph =
        QStringLiteral("[0:v]select=eq(n\\,%5),setpts=N,v360=input=e:%1,format=rgb24[ours];"
                       "[1:v]select=eq(n\\,%6),setpts=N,v360=input=dfisheye:ih_fov=190:iv_fov=190:yaw=%2:pitch=%3:%1,"
                       "format=rgb24[ref];[ours][ref]psnr=stats_file=%4")
            .arg(flat)
            .arg(yaw)
            .arg(pitch)
            .arg(stats)
            .arg(movieFrame)
            .arg(recordingFrame);
    return ffmpegPsnr(movie, recording, graph, stats);
}

// PSNR (dB) of a picture file against picture `movieFrame` of a movie, both
// scaled to 1024x512 by ffmpeg: two equirectangular pictures of the same
// sphere, whatever their sizes.
double equirectPsnr(const QString &picture, const QString &movie, int movieFrame, const QString &stats)
{
    const QString graph = QStringLiteral("[0:v]scale=1024:512,format=rgb24[ours];"
                                         "[1:v]select=eq(n\\,%1),setpts=N,scale=1024:512,format=rgb24[ref];"
                                         "[ours][ref]psnr=stats_file=%2")
                              .arg(movieFrame)
                              .arg(stats);
    return ffmpegPsnr(picture, movie, graph, stats);
}

// PSNR (dB) of the picture a window shows (its lit part: what is not black)
// against a movie's picture scaled to that part, which is given back.
double shownPicturePsnr(const QImage &window, const QImage &movie, QRect *litPart)
{
    const QImage shown = window.convertToFormat(QImage::Format_RGB32);
    QRect lit;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (qGray(shown.pixel(x, y)) > 8)
                lit |= QRect(x, y, 1, 1);
    *litPart = lit;
    if (lit.isEmpty() || movie.isNull())
        return 0.0;
    const QImage expected =
        movie.scaled(lit.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double squared = 0;
    for (int y = 0; y < lit.height(); ++y)
        for (int x = 0; x < lit.width(); ++x) {
            const QRgb a = shown.pixel(lit.x() + x, lit.y() + y), b = expected.pixel(x, y);
            for (const int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)})
                squared += double(d) * double(d);
        }
    const double mse = squared / (3.0 * lit.width() * lit.height());
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// The presentation times, in seconds from the first, of every video frame
// ffprobe decodes from a movie, in order.
QVector<double> videoFrameTimes(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                     QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
                     QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie},
                    &out);
    QVector<double> times;
    // A frame's line may end in empty fields of its side data.
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        const double t = line.split(',').first().trimmed().toDouble(&ok);
        if (ok)
            times.append(t);
    }
    for (int i = times.size() - 1; i >= 0; --i)
        times[i] -= times.first();
    return times;
}

// When each kind of stream of a movie starts, in seconds on its time line
// (its edit list taken into account), as ffprobe reads it.
struct StreamStarts {
    double video = qQNaN();
    double audio = qQNaN();
};
StreamStarts streamStarts(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                     QStringLiteral("stream=codec_type,start_time"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                     movie},
                    &out);
    StreamStarts starts;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() < 2)
            continue;
        bool ok = false;
        const double t = fields.at(1).toDouble(&ok);
        if (ok && fields.at(0) == "video" && qIsNaN(starts.video))
            starts.video = t;
        else if (ok && fields.at(0) == "audio" && qIsNaN(starts.audio))
            starts.audio = t;
    }
    return starts;
}

bool exiftoolSaysSpherical(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("exiftool"), {QStringLiteral("-a"), QStringLiteral("-G1"), movie}, &out);
    const QString text = QString::fromUtf8(out);
    return text.contains(
               QRegularExpression(QStringLiteral("Spherical\\s+: true"), QRegularExpression::CaseInsensitiveOption))
        && text.contains(QRegularExpression(QStringLiteral("Projection Type\\s+: equirectangular"),
                                            QRegularExpression::CaseInsensitiveOption));
}

// The window once the item has applied what follows its first picture (a
// view set from a stored state or a reading): grabbed until two grabs in a
// row agree. False when it kept changing.
bool settledGrab(PlayerHost &host, QImage *view)
{
    *view = host.grab();
    return zdtest::waitFor(
        [&] {
            const QImage next = host.grab();
            const bool same = next == *view;
            *view = next;
            return same;
        },
        30000);
}

// Seconds of sound a movie's first audio stream decodes to: every sample
// ffprobe's decoder gives out (the encoder's priming left out where the
// file says so).
double soundSeconds(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                     QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                     QStringLiteral("frame=nb_samples:stream=sample_rate"), QStringLiteral("-of"),
                     QStringLiteral("compact"), movie},
                    &out);
    qint64 samples = 0;
    int rate = 0;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split('|');
        const QByteArray field = fields.value(1);
        const QByteArray value = field.mid(field.indexOf('=') + 1);
        if (fields.first() == "frame")
            samples += value.toLongLong();
        else if (fields.first() == "stream")
            rate = value.toInt();
    }
    return rate > 0 ? double(samples) / rate : 0.0;
}

// A sink of the sound server of its own that takes no sound (as a
// suspended or stalled sound device), for as long as this lives. Only this
// process's playback is moved onto it: other tests sharing the server keep
// theirs.
class SilentSink {
public:
    SilentSink()
        : m_name(QStringLiteral("zd_silent_%1").arg(QCoreApplication::applicationPid()))
    {
        QByteArray out;
        if (pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                   QStringLiteral("sink_name=") + m_name},
                  &out)
            && pactl({QStringLiteral("suspend-sink"), m_name, QStringLiteral("1")}))
            m_module = out.trimmed();
    }
    ~SilentSink()
    {
        // This process's playback goes back to the default sink.
        if (!m_module.isEmpty())
            pactl({QStringLiteral("unload-module"), QString::fromLatin1(m_module)});
    }
    bool ok() const { return !m_module.isEmpty(); }

    // Moves this process's playback onto the sink; false while it has none.
    bool takeOwnPlayback() const
    {
        QByteArray out;
        if (!pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &out))
            return false;
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        QByteArray index;
        bool moved = false;
        for (const QByteArray &raw : out.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.startsWith("Sink Input #"))
                index = line.mid(12);
            else if (line == "application.process.id = \"" + pid + "\"" && !index.isEmpty())
                moved = pactl({QStringLiteral("move-sink-input"), QString::fromLatin1(index), m_name}) || moved;
        }
        return moved;
    }

private:
    static bool pactl(const QStringList &args, QByteArray *out = nullptr)
    {
        return zdtest::runTool(QStringLiteral("pactl"), args, out) == 0;
    }
    QString m_name;
    QByteArray m_module;
};

using RtmpPeer = zdtest::NginxRtmpPeer;

// Holds the GUI thread where a conversion's end has stopped asking for
// pictures and is about to finish the encoder (where a stop on a loaded
// machine spends seconds: the last pictures and the sound are waited for).
// Meanwhile the render thread draws the view on its own, as it does a frame
// it began before, until its drawer has found the played-through file's end
// twice more, or has played the file again (its seek finished). A render
// loop on the GUI thread draws nothing while that thread waits: the hold is
// taken with a render thread of its own only. Made before the player host:
// its pipelines are the real ones, watched.
class EncoderEndHold {
public:
    EncoderEndHold()
    {
        PlaybackPipeline::setFactory([this](Source *source, int quality, bool soundOn, float start, bool atOnce) {
            ++(atOnce ? m_madeTakenAtOnce : m_madePlayed);
            DecoderOptions options = ThreadedVideoDecoder::defaultOptions();
            options.takenAtOnce = atOnce;
            Synchronizer *s = quality < 0 ? new Synchronizer(source, soundOn, start, nullptr, options)
                                          : new Synchronizer(source, quality, soundOn, start, nullptr, options);
            return new WatchedPipeline(s, this);
        });
    }
    ~EncoderEndHold()
    {
        PlaybackPipeline::setFactory(nullptr);
        std::lock_guard<std::mutex> lock(registry());
        if (current() == this) {
            qInstallMessageHandler(m_previous);
            current() = nullptr;
        }
    }
    EncoderEndHold(const EncoderEndHold &) = delete;
    EncoderEndHold &operator=(const EncoderEndHold &) = delete;

    // Takes the hold at the next end of a conversion shown in the host.
    void arm(PlayerHost &host)
    {
        m_view = host.view();
        const QOpenGLContext *context = m_view->openglContext();
        m_renderThread = context && context->thread() != QThread::currentThread();
        QObject::connect(
            m_view, &QQuickWindow::afterRendering, m_view,
            [this] {
                if (m_drawing)
                    m_view->update(); // on the render thread: a frame of its own, no synchronisation
            },
            Qt::DirectConnection);
        std::lock_guard<std::mutex> lock(registry());
        m_armed = true;
        if (current() != this) {
            m_previous = qInstallMessageHandler(&EncoderEndHold::handler);
            current() = this;
        }
    }
    bool renderThread() const { return m_renderThread; }
    bool taken() const { return m_taken; }
    // The render thread did what the hold waits for (not the time limit).
    bool seenThrough() const { return m_seenThrough; }
    // Seeks the drawer asked of its pipeline while the hold was taken.
    int seeksWhileHeld() const { return m_seeksWhileHeld; }
    // Pipelines made for sets taken as fast as they are drawn, and for the play clock.
    int madeTakenAtOnce() const { return m_madeTakenAtOnce; }
    int madePlayed() const { return m_madePlayed; }

private:
    // The real pipeline, counting the ends it answers and the seeks asked.
    class WatchedPipeline : public SynchronizerPipeline {
    public:
        WatchedPipeline(Synchronizer *synchronizer, EncoderEndHold *hold)
            : SynchronizerPipeline(synchronizer)
            , m_hold(hold)
        {
            connect(
                this, &PlaybackPipeline::seekFinished, this,
                [hold] {
                    ++hold->m_seeksFinished;
                    hold->wake();
                },
                Qt::DirectConnection);
        }
        FrameStatus getFrames(QVector<AVFrame *> &frames, float *interval) override
        {
            const FrameStatus status = SynchronizerPipeline::getFrames(frames, interval);
            if (status == EndOfStream) {
                ++m_hold->m_ends;
                m_hold->wake();
            }
            return status;
        }
        void seek(float seconds) override
        {
            ++m_hold->m_seeks;
            SynchronizerPipeline::seek(seconds);
        }

    private:
        EncoderEndHold *m_hold;
    };

    // Runs on the render thread: its first frame of its own.
    class DrawAgain : public QRunnable {
    public:
        explicit DrawAgain(QQuickWindow *view)
            : m_view(view)
        {}
        void run() override { m_view->update(); }

    private:
        QQuickWindow *m_view;
    };

    static std::mutex &registry()
    {
        static std::mutex m;
        return m;
    }
    static EncoderEndHold *&current()
    {
        static EncoderEndHold *c = nullptr;
        return c;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        EncoderEndHold *hold;
        QtMessageHandler previous;
        {
            std::lock_guard<std::mutex> lock(registry());
            hold = current();
            previous = hold ? hold->m_previous : nullptr;
        }
        if (previous)
            previous(type, context, message);
        if (hold && message == QLatin1String("void EncoderController::finalizeEncoder(bool)")
            && QThread::currentThread() == QCoreApplication::instance()->thread())
            hold->hold();
    }

    void hold()
    {
        if (!m_armed.exchange(false) || !m_renderThread)
            return;
        m_taken = true;
        const int ends = m_ends.load();
        const int seeks = m_seeks.load();
        const int seeksFinished = m_seeksFinished.load();
        m_drawing = true;
        m_view->scheduleRenderJob(new DrawAgain(m_view), QQuickWindow::NoStage);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_seenThrough = m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
                return m_ends.load() >= ends + 2 || m_seeksFinished.load() > seeksFinished;
            });
        }
        m_drawing = false;
        m_seeksWhileHeld = m_seeks.load() - seeks;
    }
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
        }
        m_changed.notify_all();
    }

    QtMessageHandler m_previous = nullptr;
    QQuickWindow *m_view = nullptr;
    bool m_renderThread = false;
    bool m_taken = false;
    bool m_seenThrough = false;
    int m_seeksWhileHeld = 0;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_drawing{false};
    std::atomic<int> m_ends{0};
    std::atomic<int> m_seeks{0};
    std::atomic<int> m_seeksFinished{0};
    std::atomic<int> m_madeTakenAtOnce{0};
    std::atomic<int> m_madePlayed{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A file not even root may delete, for as long as this lives.
class ImmutableFile {
public:
    explicit ImmutableFile(const QString &file)
        : m_file(file)
        , m_ok(zdtest::runTool(QStringLiteral("chattr"), {QStringLiteral("+i"), file}) == 0)
    {}
    ~ImmutableFile()
    {
        if (m_ok)
            zdtest::runTool(QStringLiteral("chattr"), {QStringLiteral("-i"), m_file});
    }
    bool ok() const { return m_ok; }

private:
    QString m_file;
    bool m_ok;
};

// What the item reported, counted per signal.
struct ItemSignals {
    explicit ItemSignals(GLItem_ZD *item)
        : completed(item, &GLItem_ZD::encodingCompited)
        , errors(item, &GLItem_ZD::encodingError)
        , paused(item, &GLItem_ZD::streamPausedChanged)
        , sound(item, &GLItem_ZD::soundChanged)
        , finished(item, &GLItem::videoFinished)
    {}
    QSignalSpy completed;
    QSignalSpy errors;
    QSignalSpy paused;
    QSignalSpy sound;
    QSignalSpy finished;
};

// How the camera's clock and the sound lie against a recording's time line:
// the first picture's clock reading (microseconds), and how much later than
// the pictures the sound starts in the file (seconds). A marked recording
// shows, in place of the two-lens clip, a dark picture that turns bright
// for the second half of every second second, and is quiet but for a tone
// at the same moments of its own time line.
struct ClipClock {
    qint64 cameraStartUs = 1000000;
    double soundDelay = 0.0;
    bool marked = false;
    // One picture of the camera's clip, held throughout.
    bool still = false;
    // How fast the camera's clock runs against the file's, and a step of
    // `jumpUs` it makes at picture `jumpAt` (none when negative), as a
    // camera setting its clock during a recording does.
    double rate = 1.0;
    int jumpAt = -1;
    qint64 jumpUs = 0;
};

// The lens profile a recording carries: the camera's own (two lenses on a
// sphere, looking along yaw 90), another `camera` element (empty: none), or
// no profile record at all.
struct ClipProfile {
    QString camera = QStringLiteral("<camera type=\"pano\" phi=\"90\" theta=\"90\"/>");
    bool carried = true;
};

// Where a movie's marks begin, in seconds on its time line: each picture
// bright after a dark one, each audio frame loud after a quiet one.
struct Marks {
    QVector<double> pictures;
    QVector<double> sound;
};
Marks marksOf(const QString &movie)
{
    auto rises = [&](const QString &graph, const QString &tag, double threshold) {
        QByteArray out;
        zdtest::runTool(QStringLiteral("ffprobe"),
                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                         graph.arg(movie), QStringLiteral("-show_entries"),
                         QStringLiteral("frame=pts_time:frame_tags=") + tag, QStringLiteral("-of"),
                         QStringLiteral("csv=p=0")},
                        &out);
        QVector<double> times;
        bool high = true; // a movie that starts marked has no rise there
        for (const QByteArray &line : out.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(',');
            bool ok = false;
            const double t = fields.value(0).toDouble(&ok);
            if (!ok || fields.size() < 2)
                continue;
            bool isNumber = false;
            const double level = fields.at(1).toDouble(&isNumber);
            const bool now = isNumber && level > threshold;
            if (now && !high)
                times.append(t);
            high = now;
        }
        return times;
    };
    return {rises(QStringLiteral("movie=%1,signalstats"), QStringLiteral("lavfi.signalstats.YAVG"), 60.0),
            rises(QStringLiteral("amovie=%1,astats=metadata=1:reset=1"),
                  QStringLiteral("lavfi.astats.Overall.RMS_level"), -40.0)};
}

// The largest distance between a picture mark and the sound mark nearest to
// where it should be (`soundDelay` later); infinite without a pair.
double worstMarkDistance(const Marks &marks, double soundDelay)
{
    double worst = -1.0;
    for (double p : marks.pictures) {
        double nearest = qInf();
        for (double a : marks.sound)
            nearest = std::min(nearest, std::fabs(a - p - soundDelay));
        worst = std::max(worst, nearest);
    }
    return worst < 0 ? qInf() : worst;
}

class Converting : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        // Remembered views go to this test's own settings store.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral("settings")));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path(QStringLiteral("settings")));
        // The software encoder on both roads, whatever the detection found
        // on this machine.
        EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
        EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
        zd::storage::setFreeSpaceProbe([](const QString &) { return qint64(1) << 40; });
    }
    void TearDown() override
    {
        zd::storage::setFreeSpaceProbe(nullptr);
        FramebufferRenderController_YUV::setConversionPreviewInterval(
            FramebufferRenderController_YUV::kConversionPreviewMs);
        GLItem::setFileOutputWindowInterval(GLItem::kFileOutputWindowMs);
        // The outputs ended go on closing behind their stops: not into the next test.
        outputsEnded();
        if (VideoEncoder::instance()->isStarted() || VideoEncoder::instance()->isActive())
            EncoderController::instance()->finalizeEncoder(true);
        outputsEnded();
        EncoderController::instance()->setEncodingRequested(false);
        UnwrapSettings u = Config::instance()->unwrapSettings();
        u.enabled = false;
        u.render_type = 0;
        Config::instance()->setUnwrapSettings(u);
    }

    // The outputs ended so far have closed on the encoder's thread, and what
    // follows their close (the item's signals, its file removals) is done.
    static void outputsEnded()
    {
        EncoderController::instance()->waitForOutputSteps();
        QCoreApplication::processEvents();
    }

    // Making a clip of many seconds on two cores that other tests share
    // takes minutes, not the tools' usual one.
    static constexpr int kMakingMs = 240000;

    // A recording of the camera: the two-lens clip (looped up to `seconds`)
    // at `fps` frames per second, with its sound, carrying the camera's lens
    // profile and its clock in every frame's SEI records, as the camera
    // writes them.
    QString cameraClip(const QString &name, int seconds, int fps, const QString &accel = QString(),
                       const ClipClock &clock = ClipClock(), const ClipProfile &lensProfile = ClipProfile())
    {
        const double r90 = 480.0 * 90.0 / 95.0;
        const QString radii =
            QStringLiteral("rad_x=\"%1\" rad_y=\"%2\"").arg(r90 / 1920.0, 0, 'g', 8).arg(r90 / 960.0, 0, 'g', 8);
        const QString lens = QStringLiteral("<semisphere><geometry units=\"relative\" cx=\"%1\" cy=\"0.5\" %2/>"
                                            "</semisphere>");
        const QString profileText = QStringLiteral("<profile name=\"camera\" scale=\"0.001\">") + lensProfile.camera
            + lens.arg(QStringLiteral("0.25"), radii) + lens.arg(QStringLiteral("0.75"), radii)
            + QStringLiteral("</profile>");
        const QString profileFile = path(name + QStringLiteral(".profile.xml"));
        const QString plain = path(name + QStringLiteral(".plain.h264"));
        const QString withSei = path(name + QStringLiteral(".sei.h264"));
        const QString clip = path(name);
        QFile f(profileFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(profileText.toUtf8()) < 0)
            return QString();
        f.close();
        const QString rate = QString::number(fps);
        const QString length = QString::number(seconds);
        const QString source = zdtest::mediaPath("dfisheye.mp4");
        const QString marks = QStringLiteral("between(mod(t,2),1,1.5)");
        QStringList pictureSource = clock.marked
            ? QStringList{"-f", "lavfi", "-i",
                          QStringLiteral("color=c=black:s=1920x960:r=%1,drawbox=c=white:t=fill:enable='%2'")
                              .arg(rate, marks)}
            : QStringList{"-stream_loop", "-1", "-i", source};
        if (clock.still) {
            const QString picture = path(name + QStringLiteral(".png"));
            if (zdtest::runFfmpeg({"-ss", "1", "-i", source, "-frames:v", "1", picture}, nullptr, nullptr, kMakingMs)
                != 0)
                return QString();
            pictureSource = QStringList{"-loop", "1", "-i", picture};
        }
        const QStringList soundSource = clock.marked
            ? QStringList{"-f", "lavfi", "-i",
                          QStringLiteral("sine=f=1000:r=48000,volume=volume=0:enable='not(%1)'").arg(marks)}
            : QStringList{"-stream_loop", "-1", "-i", source};
        const QStringList pictures = pictureSource
            + QStringList{"-t",   length, "-r", rate, "-an",      "-c:v",    "libx264", "-preset",          "ultrafast",
                          "-bf",  "0",    "-g", rate, "-pix_fmt", "yuv420p", "-bsf:v",  "h264_mp4toannexb", "-f",
                          "h264", plain};
        if (zdtest::runFfmpeg(pictures, nullptr, nullptr, kMakingMs) != 0)
            return QString();
        QStringList seiArgs{plain,
                            withSei,
                            "--profile-number",
                            lensProfile.carried ? "3" : "0",
                            "--profile-file",
                            profileFile,
                            "--ts-step",
                            QString::number(qRound64(1000000.0 / fps * clock.rate)),
                            "--ts-base",
                            QString::number(clock.cameraStartUs)};
        if (!accel.isEmpty())
            seiArgs << "--accel" << accel;
        if (clock.jumpAt >= 0)
            seiArgs << "--ts-jump" << QStringLiteral("%1,%2").arg(clock.jumpAt).arg(clock.jumpUs);
        if (zdtest::runTool(QStringLiteral(ZD_SEI_WRITER), seiArgs, nullptr, nullptr, kMakingMs) != 0)
            return QString();
        const QStringList recording =
            QStringList{"-framerate", rate,    "-f",         "h264",
                        "-i",         withSei, "-itsoffset", QString::number(clock.soundDelay)}
            + soundSource + QStringList{"-map", "0:v",  "-map", "1:a", "-t",     length, "-c:v",
                                        "copy", "-c:a", "aac",  "-f",  "mpegts", clip};
        if (zdtest::runFfmpeg(recording, nullptr, nullptr, kMakingMs) != 0)
            return QString();
        return clip;
    }

    // 2 s at 10 frames per second: every picture is drawn at 3840x2160 in
    // software.
    QString shortClip() { return cameraClip(QStringLiteral("in.ts"), 2, 10); }

    // Waits for the clip's end or an error for as long as pictures keep
    // being drawn: a loaded machine is slow, a stuck conversion draws no new
    // picture for a minute.
    bool waitPlayedThrough(PlayerHost &host, ItemSignals &seen)
    {
        qint64 shown = host.drawer()->framesShown();
        for (;;) {
            if (zdtest::waitFor([&] { return seen.finished.count() > 0 || seen.errors.count() > 0; }, 60000))
                return true;
            const qint64 now = host.drawer()->framesShown();
            if (now == shown)
                return false;
            shown = now;
        }
    }

    // Converts `in` to `out` until the file has been played through, and
    // ends the conversion as the progress screen does.
    ::testing::AssertionResult convertWhole(PlayerHost &host, ItemSignals &seen, const QString &in, const QString &out,
                                            bool removeInput, bool useAccelerometer = true)
    {
        GLItem_ZD *item = host.cameraItem();
        item->startConvertingVideo(in, out, removeInput, useAccelerometer);
        if (!waitPlayedThrough(host, seen))
            return ::testing::AssertionFailure()
                << "the clip was not played through; shown " << host.drawer()->framesShown();
        item->stopConverting(true);
        outputsEnded();
        return ::testing::AssertionSuccess();
    }

    // Converts as above with the camera's stored view looking level along
    // yaw `viewPhi` (degrees), as the framing drag leaves it; the stored
    // view is put back afterwards.
    ::testing::AssertionResult convertWithStoredView(PlayerHost &host, ItemSignals &seen, const QString &in,
                                                     const QString &out, double viewPhi, bool useAccelerometer)
    {
        SettingsManager *store = SettingsManager::instance();
        const SourceState stored = store->getSourceState(QString());
        SourceState view = stored;
        view.phi = float(qDegreesToRadians(viewPhi));
        view.theta = float(M_PI / 2);
        store->saveSourceState(view);
        seen.finished.clear();
        const ::testing::AssertionResult converted = convertWhole(host, seen, in, out, false, useAccelerometer);
        store->saveSourceState(stored);
        return converted;
    }
};

} // namespace

// The whole road: the clip is played through off screen, encoded at
// 3840x2160 with its sound, marked as spherical, and announced; the input is
// kept unless the caller asked for it to go.
TEST_F(Converting, TwoLensClipBecomesA360MovieAndTheInputGoesOnlyWhenAsked)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);

    const QString out = path(QStringLiteral("out.mp4"));
    ASSERT_TRUE(convertWhole(host, seen, clip, out, false));
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 1);
    EXPECT_EQ(seen.completed.first().first().toString(), out);
    const QString streams = probeStreams(out);
    EXPECT_TRUE(streams.contains("codec_name=h264|codec_type=video|width=3840|height=2160")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("codec_name=aac|codec_type=audio")) << streams.toStdString();
    // The movie has the frame rate chosen (20 by default), whatever the
    // recording's (10 here): one picture every 50 ms over the clip's whole
    // time line, each source picture in the two slots nearest to it, and
    // the sound spans the pictures' time line.
    const QVector<double> inputTimes = videoFrameTimes(clip);
    const QVector<double> outputTimes = videoFrameTimes(out);
    ASSERT_EQ(inputTimes.size(), 20);
    ASSERT_EQ(outputTimes.size(), 39);
    for (int i = 0; i < outputTimes.size(); ++i)
        EXPECT_NEAR(outputTimes[i], inputTimes[0] + i * 0.05, 0.002) << "frame " << i;
    EXPECT_EQ(probeFrameRate(out), QStringLiteral("20/1"));
    const QRegularExpression video(QStringLiteral("codec_type=video\\|.*duration=([0-9.]+)\\|nb_frames=(\\d+)"));
    const QRegularExpressionMatch v = video.match(streams);
    ASSERT_TRUE(v.hasMatch()) << streams.toStdString();
    EXPECT_EQ(v.captured(2).toInt(), 39);
    EXPECT_NEAR(v.captured(1).toDouble(), 2.0, 0.15);
    const QRegularExpression audio(QStringLiteral("codec_type=audio\\|.*duration=([0-9.]+)"));
    const QRegularExpressionMatch a = audio.match(streams);
    ASSERT_TRUE(a.hasMatch()) << streams.toStdString();
    EXPECT_NEAR(a.captured(1).toDouble(), 2.0, 0.3);
    EXPECT_TRUE(exiftoolSaysSpherical(out));
    EXPECT_TRUE(QFileInfo::exists(clip));
    EXPECT_FALSE(item->viewEncoding());
    EXPECT_FALSE(Config::instance()->unwrapSettings().enabled);

    // Again without the accelerometer's data, and with the input to go.
    const QString out2 = path(QStringLiteral("out2.mp4"));
    seen.finished.clear();
    // The drawer says the file was played through at each pass until its
    // view stops: a word of the first run may still be on its way, and it
    // ends nothing of the second.
    QMetaObject::invokeMethod(item, "decoderVideoFinished", Qt::QueuedConnection);
    item->startConvertingVideo(clip, out2, true, false);
    ASSERT_TRUE(Config::instance()->sourceAt(0));
    EXPECT_EQ(Config::instance()->sourceAt(0)->orientationIndex(), ORIENTATION_BRENN_DESK);
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    item->stopConverting(true);
    outputsEnded();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 2);
    EXPECT_EQ(seen.completed.last().first().toString(), out2);
    EXPECT_TRUE(zdtest::waitFor([&] { return !QFileInfo::exists(clip); }, 5000));
    EXPECT_TRUE(QFileInfo::exists(out2));
    // A second conversion by the same item carries every frame as well.
    EXPECT_EQ(videoFrameTimes(out2), outputTimes);
}

// The pictures reach the movie on the camera's clock, the sound on the
// file's: however far apart the two clocks lie, the movie keeps the sound
// where the recording has it beside the pictures. Each bright picture of a
// marked recording is heard with its tone in the movie, within one picture
// of the movie and one AAC frame, and the sound starts as in the recording
// (never before the first picture). The AAC encoder's priming puts the
// first packet one frame ahead of the sound it carries, as ffmpeg's own
// transcoding does: a start a few samples over one frame early passes.
TEST_F(Converting, SoundKeepsItsPlaceBesideThePicturesWhateverTheCameraClock)
{
    const struct {
        const char *name;
        ClipClock clock;
    } cases[] = {
        {"together, the camera's clock behind the file's", {1000000, 0.0, true}},
        {"sound 0.2 s late, the camera's clock far ahead", {7000000, 0.2, true}},
    };
    const double aacFrame = 1024.0 / 48000.0;
    const double moviePicture = 1.0 / 20.0;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = cameraClip(QStringLiteral("sync%1.ts").arg(n), 4, 10, QString(), c.clock);
        ASSERT_FALSE(clip.isEmpty());
        const StreamStarts in = streamStarts(clip);
        ASSERT_FALSE(qIsNaN(in.video) || qIsNaN(in.audio));
        ASSERT_NEAR(in.audio - in.video, c.clock.soundDelay, aacFrame);
        const Marks inMarks = marksOf(clip);
        ASSERT_EQ(inMarks.pictures.size(), 2);
        ASSERT_LE(worstMarkDistance(inMarks, c.clock.soundDelay), aacFrame);

        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        ItemSignals seen(host.cameraItem());
        const QString out = path(QStringLiteral("sync%1.mp4").arg(n++));
        ASSERT_TRUE(convertWhole(host, seen, clip, out, false));
        ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
        const StreamStarts movie = streamStarts(out);
        ASSERT_FALSE(qIsNaN(movie.video) || qIsNaN(movie.audio)) << probeStreams(out).toStdString();
        EXPECT_NEAR(movie.audio - movie.video, std::max(0.0, in.audio - in.video), aacFrame + 0.001)
            << "recording: video " << in.video << " s, audio " << in.audio << " s; movie: video " << movie.video
            << " s, audio " << movie.audio << " s";
        const Marks marks = marksOf(out);
        EXPECT_EQ(marks.pictures.size(), 2);
        EXPECT_LE(worstMarkDistance(marks, c.clock.soundDelay), moviePicture + aacFrame)
            << "pictures " << marks.pictures.value(0) << ", " << marks.pictures.value(1) << " s; tones "
            << marks.sound.value(0) << ", " << marks.sound.value(1) << " s";
    }
}

// A movie keeps the recording's own time line whatever the camera's clock
// does meanwhile: set back to zero, put forward a minute, or running ten
// times slow or fast. As long as the recording, the movie has as many
// pictures as that length holds at its rate, each bright picture where the
// recording has it and heard with its tone, and the whole sound.
TEST_F(Converting, MovieFollowsTheRecordingWhateverTheCameraClockDoes)
{
    constexpr int kSeconds = 4;
    constexpr int kFps = 10;
    constexpr qint64 kStart = 1000000;
    constexpr int kHalf = kSeconds * kFps / 2;
    const qint64 atHalf = kStart + kHalf * qRound64(1000000.0 / kFps);
    const struct {
        const char *name;
        ClipClock clock;
    } cases[] = {
        {"set back to zero halfway", {kStart, 0.0, true, false, 1.0, kHalf, -atHalf}},
        {"a minute forward halfway", {kStart, 0.0, true, false, 1.0, kHalf, 60000000}},
        {"ten times slow", {kStart, 0.0, true, false, 0.1}},
        {"ten times fast", {kStart, 0.0, true, false, 10.0}},
    };
    const double moviePicture = 1.0 / 20.0;
    const double aacFrame = 1024.0 / 48000.0;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = cameraClip(QStringLiteral("clock%1.ts").arg(n), kSeconds, kFps, QString(), c.clock);
        ASSERT_FALSE(clip.isEmpty());
        const QString in = probeStreams(clip);
        const QRegularExpression video(QStringLiteral("codec_type=video\\|.*duration=([0-9.]+)"));
        const QRegularExpressionMatch inVideo = video.match(in);
        ASSERT_TRUE(inVideo.hasMatch()) << in.toStdString();
        const double length = inVideo.captured(1).toDouble();
        ASSERT_NEAR(length, kSeconds, 0.1);
        const StreamStarts inStarts = streamStarts(clip);
        const Marks inMarks = marksOf(clip);
        ASSERT_EQ(inMarks.pictures.size(), kSeconds / 2);

        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        ItemSignals seen(host.cameraItem());
        const QString out = path(QStringLiteral("clock%1.mp4").arg(n++));
        ASSERT_TRUE(convertWhole(host, seen, clip, out, false));
        ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
        ASSERT_EQ(seen.completed.count(), 1);

        const QString streams = probeStreams(out);
        const QRegularExpression movieVideo(
            QStringLiteral("codec_type=video\\|.*duration=([0-9.]+)\\|nb_frames=(\\d+)"));
        const QRegularExpressionMatch v = movieVideo.match(streams);
        ASSERT_TRUE(v.hasMatch()) << streams.toStdString();
        EXPECT_NEAR(v.captured(1).toDouble(), length, moviePicture + 0.001) << streams.toStdString();
        EXPECT_NEAR(v.captured(2).toInt(), qRound(length / moviePicture), 1) << streams.toStdString();
        const QRegularExpression movieAudio(QStringLiteral("codec_type=audio\\|.*duration=([0-9.]+)"));
        const QRegularExpressionMatch a = movieAudio.match(streams);
        ASSERT_TRUE(a.hasMatch()) << "the movie has no sound: " << streams.toStdString();
        EXPECT_NEAR(soundSeconds(out), length, 2 * aacFrame + 0.001);

        const StreamStarts starts = streamStarts(out);
        const Marks marks = marksOf(out);
        ASSERT_EQ(marks.pictures.size(), inMarks.pictures.size())
            << "pictures " << marks.pictures.value(0) << ", " << marks.pictures.value(1) << " s";
        for (int i = 0; i < marks.pictures.size(); ++i)
            EXPECT_NEAR(marks.pictures[i] - starts.video, inMarks.pictures[i] - inStarts.video, moviePicture + 0.001)
                << "mark " << i;
        EXPECT_LE(worstMarkDistance(marks, 0.0), moviePicture + aacFrame)
            << "pictures " << marks.pictures.value(0) << ", " << marks.pictures.value(1) << " s; tones "
            << marks.sound.value(0) << ", " << marks.sound.value(1) << " s";
    }
}

// A movie gets the recording's whole sound however the sound device keeps
// up: the conversion (its sound muted) writes the sound as fast as it is
// decoded, and its end waits for the rest to be decoded. Here the device
// takes nothing at all while the pictures are converted.
TEST_F(Converting, MovieHasTheWholeSoundWhileTheSoundDeviceTakesNone)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const StreamStarts in = streamStarts(clip);
    ASSERT_FALSE(qIsNaN(in.video) || qIsNaN(in.audio));
    // Where the recording's sound ends, and how much of it there is from
    // its first picture on, on a time line starting at that picture.
    const double recordedEnd = in.audio + soundSeconds(clip) - in.video;
    const double recorded = recordedEnd - std::max(0.0, in.audio - in.video);
    ASSERT_GT(recorded, 1.9);
    const SilentSink silent;
    ASSERT_TRUE(silent.ok());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    const QString out = path(QStringLiteral("out.mp4"));
    item->startConvertingVideo(clip, out, false, true);
    // The device stops taking sound as soon as the conversion plays any.
    ASSERT_TRUE(zdtest::waitFor([&] { return silent.takeOwnPlayback(); }, 30000));
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    item->stopConverting(true);
    outputsEnded();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 1);
    const StreamStarts movie = streamStarts(out);
    ASSERT_FALSE(qIsNaN(movie.video) || qIsNaN(movie.audio)) << probeStreams(out).toStdString();
    const double aacFrame = 1024.0 / 48000.0;
    const double written = soundSeconds(out);
    EXPECT_NEAR(movie.audio - movie.video + written, recordedEnd, aacFrame + 0.001);
    // The first frame of sound may begin before the first picture and stay out.
    EXPECT_NEAR(written, recorded, aacFrame + 0.001);
}

// A file played through is not played again into the movie still being
// finished: the render thread goes on drawing while the end of the
// conversion waits for the encoder, and finds the file's end again and
// again; the sound of the file played once more would go into the movie
// behind its end, which the muxer refuses, and the conversion would be
// reported as one whose movie could not be written. Here the end is held
// until the render thread has been at the file's end twice (with the
// threaded render loop).
TEST_F(Converting, FilePlayedThroughIsNotPlayedAgainIntoTheMovieBeingFinished)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const StreamStarts in = streamStarts(clip);
    ASSERT_FALSE(qIsNaN(in.video) || qIsNaN(in.audio));
    const double recorded = in.audio + soundSeconds(clip) - in.video - std::max(0.0, in.audio - in.video);
    ASSERT_GT(recorded, 1.9);
    // Outlives the window, whose render thread may draw until it goes.
    EncoderEndHold hold;
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    const QString out = path(QStringLiteral("out.mp4"));
    item->startConvertingVideo(clip, out, false, true);
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    // The input is decoded for a conversion: fewer pictures kept ahead.
    EXPECT_GE(hold.madeTakenAtOnce(), 1);
    EXPECT_EQ(hold.madePlayed(), 0);
    hold.arm(host);
    item->stopConverting(true);
    outputsEnded();
    if (hold.renderThread()) {
        EXPECT_TRUE(hold.taken());
        EXPECT_TRUE(hold.seenThrough()) << "the render thread was not at the file's end while the end was held";
        EXPECT_EQ(hold.seeksWhileHeld(), 0) << "the file was played again into the movie being finished";
    }
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 1);
    const double aacFrame = 1024.0 / 48000.0;
    EXPECT_NEAR(soundSeconds(out), recorded, aacFrame + 0.001);
}

// An input that cannot be deleted after a successful conversion (here an
// immutable file, which not even root may delete) is tried a bounded number of
// times and then kept and reported; the conversion itself still succeeded.
// The view of a conversion shows a picture kept from time to time, not one
// drawn for every converted frame: with the interval longer than the whole
// conversion, the first picture stays on screen while every frame is
// re-projected and encoded.
TEST_F(Converting, PreviewIsKeptBetweenPicturesNotDrawnPerConvertedFrame)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    FramebufferRenderController_YUV::setConversionPreviewInterval(3600 * 1000);
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    item->startConvertingVideo(clip, path(QStringLiteral("out.mp4")));
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();

    const auto *planes = dynamic_cast<const FramebufferRenderController_YUV *>(host.drawer()->mainController());
    ASSERT_NE(planes, nullptr);
    EXPECT_EQ(planes->remappedFrames(), 20);
    EXPECT_EQ(planes->previewPictures(), 1);
    // Passes after the last frame show the kept picture (the lenses, not
    // the black the window is cleared to).
    const QImage shown = host.grab().convertToFormat(QImage::Format_RGB32);
    int lit = 0;
    for (int y = 0; y < shown.height(); y += 4)
        for (int x = 0; x < shown.width(); x += 4)
            lit += qGray(shown.pixel(x, y)) > 24 ? 1 : 0;
    EXPECT_GT(lit, (shown.width() / 4) * (shown.height() / 4) / 3);
    EXPECT_EQ(planes->previewPictures(), 1);
    item->stopConverting(true);
    outputsEnded();
    EXPECT_EQ(seen.completed.count(), 1);
}

// After the first picture, the view of a conversion is scaled from the
// converted planes themselves, not drawn again from the lenses: with a
// picture from the planes for every frame set, the window ends showing the
// movie's last picture, the right way up, where the view places it.
TEST_F(Converting, PreviewFromTheConvertedPlanesShowsTheConvertedPicture)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    FramebufferRenderController_YUV::setConversionPreviewInterval(0);
    // Each set in a frame of the window, which shows each set's picture.
    GLItem::setFileOutputWindowInterval(0);
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    const QString out = path(QStringLiteral("out.mp4"));
    item->startConvertingVideo(clip, out);
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    const auto *planes = dynamic_cast<const FramebufferRenderController_YUV *>(host.drawer()->mainController());
    ASSERT_NE(planes, nullptr);
    // The first set's picture is drawn from the lenses, every later one
    // made by its encoder task and shown by the pass after it (a grab is one).
    EXPECT_TRUE(zdtest::waitFor(
        [&] {
            host.grab();
            return planes->previewPictures() >= planes->remappedFrames();
        },
        30000))
        << planes->previewPictures() << " of " << planes->remappedFrames();
    const QImage shown = host.grab().convertToFormat(QImage::Format_RGB32);
    item->stopConverting(true);
    outputsEnded();
    ASSERT_EQ(seen.completed.count(), 1);

    // The movie's last picture (each decoded picture replaces the last).
    const QString last = path(QStringLiteral("last.png"));
    ASSERT_EQ(zdtest::runFfmpeg({"-i", out, "-update", "1", last}), 0);
    const QImage movie(last);
    ASSERT_FALSE(movie.isNull());
    // The picture fills the view's width and is centred in its height.
    QRect lit;
    const double psnr = shownPicturePsnr(shown, movie, &lit);
    ASSERT_FALSE(lit.isEmpty());
    EXPECT_NEAR(double(lit.width()) / lit.height(), double(movie.width()) / movie.height(), 0.05);
    RecordProperty("preview_psnr_db", QString::number(psnr, 'f', 2).toStdString());
    EXPECT_GT(psnr, 26.0);
}

// The framing view before a conversion shows the recording's first picture
// as the movie will start: stood up by the camera's accelerometer, or as on
// a desk without it. A grab of the paused view is the movie's first picture
// (not one turned a quarter, poles on the horizon), in both settings.
TEST_F(Converting, FramingViewShowsThePictureTheMovieStartsWith)
{
    // One picture held throughout, from a camera lying on its side: its
    // accelerometer stands the picture otherwise than a desk (or a stored
    // view) does.
    ClipClock held;
    held.still = true;
    const QString clip = cameraClip(QStringLiteral("framed.ts"), 1, 10, QStringLiteral("-9.81,0,0"), held);
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    QVector<QImage> firstPictures;
    for (const bool accelerometer : {true, false}) {
        SCOPED_TRACE(accelerometer ? "with the accelerometer" : "without it");
        // As the converting screen opens the recording: paused on the first
        // picture once it showed.
        const int painted = host.firstPaints;
        item->prepareConvertingWithAccelerometer(clip, accelerometer);
        item->onVideoShow(true);
        item->restartRender();
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints > painted; }, 60000));
        if (!item->isPaused())
            item->hitPause();
        // The view the item applies after the first picture is part of it.
        QImage framing;
        ASSERT_TRUE(settledGrab(host, &framing));
        // Convert, as the screen does: the view remembered, the player stopped.
        item->rememberCurrentSourceState();
        item->stopRender();
        const QString out = path(accelerometer ? QStringLiteral("with.mp4") : QStringLiteral("without.mp4"));
        seen.finished.clear();
        ASSERT_TRUE(convertWhole(host, seen, clip, out, false, accelerometer));
        ASSERT_EQ(seen.errors.count(), 0);
        // The movie's first picture, and one from the middle that the
        // reading stood up as every other.
        const QString first = path(accelerometer ? QStringLiteral("first-with.png") : QStringLiteral("first.png"));
        const QString middle = path(QStringLiteral("middle.png"));
        QFile::remove(first);
        QFile::remove(middle);
        ASSERT_EQ(zdtest::runFfmpeg({"-i", out, "-frames:v", "1", first}), 0);
        ASSERT_EQ(zdtest::runFfmpeg({"-i", out, "-vf", "select=eq(n\\,8)", "-frames:v", "1", middle}), 0);
        QRect lit;
        const double framed = shownPicturePsnr(framing, QImage(first), &lit);
        ASSERT_FALSE(lit.isEmpty());
        const double framedMiddle = shownPicturePsnr(framing, QImage(middle), &lit);
        QRect whole;
        const double firstMiddle = shownPicturePsnr(QImage(first).scaled(960, 540), QImage(middle), &whole);
        std::cout << (accelerometer ? "with" : "without") << " the accelerometer: framing view against the movie's "
                  << "first picture " << framed << " dB, against its middle one " << framedMiddle
                  << " dB; first against middle " << firstMiddle << " dB\n";
        RecordProperty(accelerometer ? "framing_psnr_with_accelerometer_db" : "framing_psnr_without_db",
                       QString::number(framed, 'f', 2).toStdString());
        EXPECT_GT(framed, 26.0);
        EXPECT_GT(framedMiddle, 26.0);
        EXPECT_GT(firstMiddle, 26.0);
        firstPictures.append(QImage(first));
    }
    // The choice is seen: the movies, and so their framing views, stand
    // differently with the accelerometer and without it.
    ASSERT_EQ(firstPictures.size(), 2);
    QRect lit;
    const double between = shownPicturePsnr(firstPictures.at(0).scaled(960, 540), firstPictures.at(1), &lit);
    std::cout << "first pictures with and without the accelerometer: " << between << " dB\n";
    EXPECT_LT(between, 20.0);
}

// A snapshot stands as the view on screen and the converted movie do, by
// the camera's accelerometer: the 4096x2048 picture is the movie's picture
// of the same moment. An upright camera's reading stands the picture a
// quarter turn from what its automatic mounting presumes (its poles would
// lie on the horizon); a camera lying on its side reads what that mounting
// presumes.
TEST_F(Converting, SnapshotStandsAsTheMovieByTheCamerasAccelerometer)
{
    for (const char *reading : {"0,0,-9.81", "-9.81,0,0"}) {
        SCOPED_TRACE(reading);
        ClipClock held;
        held.still = true;
        const QString name = QStringLiteral("mounted%1").arg(QString::fromLatin1(reading).remove(QLatin1Char(',')));
        const QString clip = cameraClip(name + QStringLiteral(".ts"), 2, 10, QString::fromLatin1(reading), held);
        ASSERT_FALSE(clip.isEmpty());
        // Each camera in a player of its own, opened as for the first time:
        // a view paused at its first picture still stands as the camera
        // before until it plays on to the reading.
        SettingsManager::instance()->saveSourceState(SourceState());
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        ItemSignals seen(item);
        // Opened as the live view opens a camera (oriented by the camera
        // itself), paused once its picture showed.
        const int painted = host.firstPaints;
        item->setUrl(clip);
        item->onVideoShow(true);
        item->restartRender();
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints > painted; }, 60000));
        if (!item->isPaused())
            item->hitPause();
        // The view the item applies after the first picture is part of it.
        QImage view;
        ASSERT_TRUE(settledGrab(host, &view));
        const QString snapshot = path(name + QStringLiteral("_snapshot_.jpg"));
        item->takeShot(false, snapshot);
        ASSERT_TRUE(item->waitForShot(snapshot, 60000));
        ASSERT_EQ(QImage(snapshot).size(), QSize(4096, 2048));
        item->stopRender();
        // The movie looks where the snapshot does: along the profile's yaw.
        const QString movie = path(name + QStringLiteral(".mp4"));
        ASSERT_TRUE(convertWithStoredView(host, seen, clip, movie, 90.0, true));
        ASSERT_EQ(seen.errors.count(), 0);
        const double psnr = equirectPsnr(snapshot, movie, 10, path(QStringLiteral("psnr.txt")));
        std::cout << "camera reading " << reading << ": snapshot against the movie's picture " << psnr << " dB\n";
        RecordProperty(QStringLiteral("snapshot_movie_psnr_db_%1").arg(name).toStdString(),
                       QString::number(psnr, 'f', 2).toStdString());
        EXPECT_GT(psnr, 26.0);
    }
}

// Nor is the window drawn for every converted frame: with its interval
// longer than the whole conversion, the frame sets go to the encoder between
// the window's frames, all of them and in order, and the window draws only
// for what the item asks of it.
TEST_F(Converting, ConvertedFramesNeedNoFrameOfTheWindowEach)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    GLItem::setFileOutputWindowInterval(3600 * 1000);
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    std::atomic<int> windowFrames{0};
    const zdtest::ThreadSlot countFrames(host.view(), &QQuickWindow::afterRendering,
                                         [&windowFrames] { ++windowFrames; });
    const QString out = path(QStringLiteral("out.mp4"));
    item->startConvertingVideo(clip, out);
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    const int framesDrawn = windowFrames.load();
    const auto *planes = dynamic_cast<const FramebufferRenderController_YUV *>(host.drawer()->mainController());
    ASSERT_NE(planes, nullptr);
    EXPECT_EQ(planes->remappedFrames(), 20);
    // The window still draws for the item's own changes (progress, times),
    // more of them the busier the machine; what shows that a set needs no
    // frame of it is a set that went on by a feed.
    const qint64 fed = host.drawer()->framesFed();
    RecordProperty("window_frames", framesDrawn);
    RecordProperty("sets_fed", int(fed));
    EXPECT_GT(fed, 0) << framesDrawn << " window frames";
    EXPECT_LE(fed, 20);
    item->stopConverting(true);
    outputsEnded();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 1);
    const QVector<double> times = videoFrameTimes(out);
    ASSERT_EQ(times.size(), 39);
    for (int i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
}

// A recording faster than the movie has pictures that fall between two of
// the movie's slots: they are never unwrapped, and the movie is the one
// that unwrapping all of them gave (one picture every 50 ms over the
// recording's time line, with its sound).
TEST_F(Converting, PicturesTheMovieLeavesOutAreNotUnwrapped)
{
    const QString clip = cameraClip(QStringLiteral("in30.ts"), 5, 30);
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    const QString out = path(QStringLiteral("out.mp4"));
    item->startConvertingVideo(clip, out);
    ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
    item->stopConverting(true);
    // Counted before the view lets its strategy go (at its next frame).
    const auto *planes = dynamic_cast<const FramebufferRenderController_YUV *>(host.drawer()->mainController());
    ASSERT_NE(planes, nullptr);
    const int remapped = planes->remappedFrames();
    const int submitted = planes->submittedFrames();
    outputsEnded();
    ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
    ASSERT_EQ(seen.completed.count(), 1);
    const QVector<double> inputTimes = videoFrameTimes(clip);
    const QVector<double> outputTimes = videoFrameTimes(out);
    ASSERT_EQ(inputTimes.size(), 150);
    ASSERT_EQ(outputTimes.size(), 100);
    for (int i = 0; i < outputTimes.size(); ++i)
        EXPECT_NEAR(outputTimes[i], inputTimes[0] + i * 0.05, 0.002) << "frame " << i;
    EXPECT_EQ(remapped, 100);
    EXPECT_EQ(submitted, 100);
    const QString streams = probeStreams(out);
    const QRegularExpression video(QStringLiteral("codec_type=video\\|.*duration=([0-9.]+)\\|nb_frames=(\\d+)"));
    const QRegularExpressionMatch v = video.match(streams);
    ASSERT_TRUE(v.hasMatch()) << streams.toStdString();
    EXPECT_EQ(v.captured(2).toInt(), 100);
    EXPECT_NEAR(v.captured(1).toDouble(), 5.0, 0.15);
    const QRegularExpression audio(QStringLiteral("codec_type=audio\\|.*duration=([0-9.]+)"));
    const QRegularExpressionMatch a = audio.match(streams);
    ASSERT_TRUE(a.hasMatch()) << streams.toStdString();
    EXPECT_NEAR(a.captured(1).toDouble(), 5.0, 0.3);
}

TEST_F(Converting, InputThatCannotBeDeletedIsKeptAndReported)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const ImmutableFile immutable(clip);
    if (!immutable.ok())
        GTEST_SKIP() << "files cannot be made immutable here";
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ItemSignals seen(host.cameraItem());
    LogCapture log;
    const QString out = path(QStringLiteral("out.mp4"));
    ASSERT_TRUE(convertWhole(host, seen, clip, out, true));
    ASSERT_EQ(seen.completed.count(), 1);
    EXPECT_EQ(seen.completed.first().first().toString(), out);
    EXPECT_EQ(seen.errors.count(), 0);
    EXPECT_TRUE(zdtest::waitFor(
        [&] { return log.containsText(QStringLiteral("Can't remove converted input, it is kept")); }, 20000));
    EXPECT_TRUE(QFileInfo::exists(clip));
}

// Stopped by the user part-way, the conversion deletes the file it was
// writing and says nothing; stopped before its encoder opened anything, it
// leaves a file that was already at that path. With nothing running a stop
// does nothing at all.
TEST_F(Converting, StoppedWithoutSuccessDeletesOnlyItsOwnOutputAndEmitsNothing)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);

    item->stopConverting(false);
    item->stopConverting(true);
    outputsEnded();
    EXPECT_EQ(seen.paused.count(), 0);

    const QString out = path(QStringLiteral("part.mp4"));
    item->startConvertingVideo(clip, out);
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(out).size() > 0; }, 60000));
    // The user's stop encodes none of the pictures the encoder holds back:
    // it closes the file and removes it.
    clearOutputStepThreads();
    QElapsedTimer stopping;
    stopping.start();
    item->stopConverting(false);
    qInfo() << "the user's stop of a conversion took" << stopping.elapsed() << "ms";
    outputsEnded();
    EXPECT_TRUE(outputStepThreads(OutputStep::Drain).empty());
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(QFileInfo::exists(clip));
    item->stopConverting(false);

    // Asked for but not opened: the view has said its input shows, and its
    // first picture, which opens the output, never comes (the window is
    // hidden). A file already at that path is left as it was.
    const QString existing = path(QStringLiteral("existing.mp4"));
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept");
    }
    host.view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.view()->isExposed(); }, 10000));
    item->startConvertingVideo(clip, existing);
    EncoderController::instance()->onStreamOpened();
    ASSERT_TRUE(EncoderController::instance()->isStreamOpened());
    // The encoder starts, and opens the file, with the output's first picture.
    EXPECT_FALSE(VideoEncoder::instance()->isStarted());
    item->stopConverting(false);
    outputsEnded();
    EXPECT_TRUE(QFileInfo::exists(existing));
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("kept"));
    }

    QThread::msleep(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.completed.count(), 0);
    EXPECT_EQ(seen.errors.count(), 0);
    EXPECT_FALSE(item->viewEncoding());
}

// The item going while it converts (the program ends), at any moment: at
// once (nothing opened yet, the input still opening), as the movie's first
// bytes arrive, and well into it (sound and picture both flowing). Its
// input's decoders close on a pool thread meanwhile; the output ends
// unfinished without reaching them, no movie stays, and the encoder is free
// for the next output.
TEST_F(Converting, ItemGoingAtAnyMomentOfAConversionLeavesNoMovieBehind)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const struct {
        const char *moment;
        int outputBytes; // waited for before the item goes; 0: none
        int afterMs;     // then this long
    } cases[] = {{"at once", 0, 0}, {"as its first bytes arrive", 1, 0}, {"well into it", 1, 800}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.moment);
        const QString out = path(QStringLiteral("gone_%1_%2.mp4").arg(c.outputBytes).arg(c.afterMs));
        {
            PlayerHost host(QByteArray(), true);
            ASSERT_TRUE(host.ok()) << host.errors().toStdString();
            host.cameraItem()->startConvertingVideo(clip, out, true);
            if (c.outputBytes > 0) {
                ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(out).size() >= c.outputBytes; }, 60000));
            }
            if (c.afterMs > 0)
                zdtest::waitFor([] { return false; }, c.afterMs);
        }
        outputsEnded();
        EXPECT_FALSE(QFileInfo::exists(out));
        EXPECT_TRUE(QFileInfo::exists(clip));
        EXPECT_FALSE(VideoEncoder::instance()->isStarted());
        EXPECT_FALSE(EncoderController::instance()->encodingRequested());
    }
}

// The check during a conversion: at 4,999,999 bytes free or fewer the
// conversion ends with the storage error and its output goes; one byte more
// and it goes on.
TEST_F(Converting, FullStorageEndsTheConversionWithTheStorageError)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const struct {
        qint64 free;
        bool ends;
    } cases[] = {{4999999, true}, {5000000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.free);
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        ItemSignals seen(item);
        item->setSkipCheckInterval(200);
        const QString out = path(QStringLiteral("full_%1.mp4").arg(c.free));
        item->startConvertingVideo(clip, out);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(out).size() > 0; }, 60000));
        zd::storage::setFreeSpaceProbe([&](const QString &) { return c.free; });
        if (c.ends) {
            ASSERT_TRUE(zdtest::waitFor([&] { return seen.errors.count() > 0; }, 10000));
            EXPECT_EQ(seen.errors.count(), 1);
            EXPECT_EQ(seen.errors.first().first().toString(), kStorageFull);
            EXPECT_FALSE(item->viewEncoding());
            outputsEnded();
            EXPECT_FALSE(QFileInfo::exists(out));
            // The progress screen stops once more, without effect.
            item->stopConverting(false);
        } else {
            zdtest::waitFor([] { return false; }, 1000);
            EXPECT_EQ(seen.errors.count(), 0);
            EXPECT_TRUE(item->viewEncoding());
            item->stopConverting(false);
        }
        EXPECT_EQ(seen.completed.count(), 0);
        zd::storage::setFreeSpaceProbe([](const QString &) { return qint64(1) << 40; });
    }
}

// Before any live start there is nothing to continue (nor after a start
// without a size); pausing outside a live output only changes the property
// (and says so, also without a change); the converting preview encodes
// nothing.
TEST_F(Converting, IdleItemHasNothingToContinuePausesOnlyItsPropertyAndPreviewsWithoutEncoding)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    EXPECT_FALSE(item->continueStream());
    item->startLiveStreamYoutube(QStringLiteral("rtmp://127.0.0.1:1/live/k"), 0, 720);
    EXPECT_FALSE(item->viewEncoding());
    EXPECT_FALSE(item->continueStream());

    item->setStreamPaused(true);
    item->setStreamPaused(true);
    EXPECT_TRUE(item->streamPaused());
    ASSERT_EQ(seen.paused.count(), 2);
    EXPECT_FALSE(VideoEncoder::instance()->paused.load());

    // The converting preview shows the file unwrapped at the conversion's
    // size, in the class the view already had, until the next stop.
    UnwrapSettings before = Config::instance()->unwrapSettings();
    before.class_ = 3;
    Config::instance()->setUnwrapSettings(before);
    item->prepareConverting(zdtest::mediaPath("dfisheye.mp4"));
    const UnwrapSettings preview = Config::instance()->unwrapSettings();
    EXPECT_TRUE(preview.enabled);
    EXPECT_EQ(preview.render_type, 1);
    EXPECT_EQ(preview.class_, 3);
    EXPECT_EQ(preview.width, 3840);
    EXPECT_EQ(preview.height, 2160);
    item->startRender();
    item->stopRender();
    EXPECT_FALSE(Config::instance()->unwrapSettings().enabled);
    EXPECT_FALSE(item->viewEncoding());
}

// A conversion into its own input would overwrite the recording it reads:
// it is refused with an error, and the recording stays as it was.
TEST_F(Converting, ConversionIntoItsOwnInputIsRefused)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    const QString recording = path(QStringLiteral("rec.ts"));
    {
        QFile f(recording);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("recording");
    }
    const QString sameByAnotherName = path(QStringLiteral("sub/../rec.ts"));
    QDir().mkpath(path(QStringLiteral("sub")));
    for (const QString &out : {recording, sameByAnotherName}) {
        seen.errors.clear();
        item->startConvertingVideo(recording, out, true);
        ASSERT_EQ(seen.errors.count(), 1);
        EXPECT_EQ(seen.errors.first().first().toString(),
                  QStringLiteral("Cannot convert video. The output file is the input file."));
        EXPECT_FALSE(item->viewEncoding());
        item->stopConverting(false);
    }
    EXPECT_EQ(QFileInfo(recording).size(), 9);
}

// The rendered view of a live camera (the RTSP test peer) goes to nginx at
// 1280x720; the sound goes off once; a pause stops the recording there from
// growing; the stop deletes no file named like the address; and the stream
// key appears in no log line.
// The window's thread, watched: the longest it went without answering a
// timer of its own.
class Heartbeat {
public:
    Heartbeat()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 longestSilenceMs() const { return std::max(m_longest, m_since.elapsed()); }
    void restart()
    {
        m_longest = 0;
        m_since.restart();
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

// The window's thread and the thread that renders the view (the same with
// the basic loop), for checking where an output's steps ran.
class GuiThreads {
public:
    explicit GuiThreads(QQuickWindow *view)
        : m_window(std::this_thread::get_id())
        , m_watch(view, &QQuickWindow::beforeRendering, [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_render = std::this_thread::get_id();
        })
    {}
    std::thread::id render() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_render;
    }
    void expectNoneRan(std::initializer_list<OutputStep> steps) const
    {
        const std::thread::id renderThread = render();
        for (OutputStep step : steps) {
            for (const std::thread::id &ran : outputStepThreads(step)) {
                EXPECT_NE(ran, m_window) << "step " << int(step);
                EXPECT_NE(ran, renderThread) << "step " << int(step);
            }
        }
    }

private:
    const std::thread::id m_window;
    mutable std::mutex m_mutex;
    std::thread::id m_render;
    // Ends before what it writes; the window may outlive this object.
    zdtest::ThreadSlot m_watch;
};

// Waits, on another thread, for the output steps posted so far while this
// thread goes on answering its events.
bool outputStepsEndWhileTheWindowAnswers()
{
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        EncoderController::instance()->waitForOutputSteps();
        ended = true;
    });
    const bool endedInTime = zdtest::waitFor([&] { return ended.load(); }, 60000);
    waiter.join();
    return endedInTime;
}

// Every output stopped so far has ended on the encoder's side and sent its
// rest: a live output is handed to the writer only at the end of its stop
// step, so the writer's count alone says nothing before that step ran.
bool liveOutputsSent(int ms = 20000)
{
    return outputStepsEndWhileTheWindowAnswers()
        && zdtest::waitFor([] { return VideoEncoder::instance()->writer().finishingOutputs() == 0; }, ms);
}

// A broadcast's open, the pictures its encoder holds and its end wait on the
// ingest or on the encoder: none of them runs on the window's thread or on
// the render thread, whatever the ingest does and whichever encoder runs, and
// the pictures handed in while the open waits reach the ingest once it
// answers. Before, an ingest that accepted the connection and never answered
// held the window until the 15 s open limit, and a stop of libx264 held it
// while the encoder's lookahead was encoded.
TEST_F(Converting, ABroadcastsOpenAndEndNeverRunOnTheWindowOrRenderThread)
{
    RtmpPeer peer(path(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const QString camera = cameraClip(QStringLiteral("camera.ts"), 60, 15);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    item->setCurrentUrl(rtsp.url());

    GuiThreads gui(host.view());
    ASSERT_TRUE(zdtest::waitFor([&] { return gui.render() != std::thread::id(); }));

    enum class Ingest { StalledFromTheConnection, StalledAfterTheOpen, SlowOpen, Reading };
    struct Case {
        const char *name;
        Ingest ingest;
        int encoder;
    };
    for (const Case &c :
         {Case{"stalled from the connection, libx264", Ingest::StalledFromTheConnection, EditorSettings::LIBX264_CODEC},
          Case{"stalled from the connection, library", Ingest::StalledFromTheConnection, EditorSettings::NATIVE_CODEC},
          Case{"stalled after the open, libx264", Ingest::StalledAfterTheOpen, EditorSettings::LIBX264_CODEC},
          Case{"slow open, library", Ingest::SlowOpen, EditorSettings::NATIVE_CODEC},
          Case{"reading, libx264", Ingest::Reading, EditorSettings::LIBX264_CODEC}}) {
        SCOPED_TRACE(c.name);
        clearOutputStepThreads();
        zdtest::ThrottledProxy proxy(peer.port());
        ASSERT_TRUE(proxy.ok());
        const bool stallAtOnce = c.ingest == Ingest::StalledFromTheConnection || c.ingest == Ingest::SlowOpen;
        proxy.setRate(stallAtOnce ? 0 : -1);
        EditorSettings::instance()->setStreamingType(c.encoder);
        const QString key = QStringLiteral("threads%1%2").arg(int(c.ingest)).arg(c.encoder);
        Heartbeat beat;

        QElapsedTimer call;
        call.start();
        item->startLiveStreamYoutube(QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(proxy.port()).arg(key), 1280,
                                     720);
        const qint64 startMs = call.elapsed();
        const QString rec = peer.recording(key);
        if (stallAtOnce) {
            // The open waits on the ingest while pictures come: they are
            // encoded, and their packets wait for it.
            ASSERT_TRUE(zdtest::waitFor([] { return !outputStepThreads(OutputStep::Open).empty(); }, 60000));
            beat.restart();
            ASSERT_TRUE(zdtest::waitFor([&] { return VideoEncoder::instance()->picturesTaken() >= 3; }, 60000));
        } else {
            ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 50000; }, 60000))
                << peer.log().toStdString();
            if (c.ingest == Ingest::StalledAfterTheOpen)
                proxy.setRate(0);
        }
        const qint64 openSilenceMs = beat.longestSilenceMs();
        int taken = 0;
        if (c.ingest == Ingest::SlowOpen) {
            // The ingest answers: the open ends, and the pictures encoded meanwhile go to it first.
            const int before = VideoEncoder::instance()->picturesTaken();
            proxy.setRate(-1);
            ASSERT_TRUE(
                zdtest::waitFor([&] { return VideoEncoder::instance()->picturesTaken() > before + 15; }, 60000));
            EXPECT_EQ(EncoderController::instance()->heldPictures(), 0);
        }
        beat.restart();
        call.restart();
        item->stopConverting(false); // the player leaving the camera
        const qint64 stopMs = call.elapsed();
        taken = VideoEncoder::instance()->picturesTaken();
        // The end goes on behind the stop; the window keeps answering while it does.
        ASSERT_TRUE(outputStepsEndWhileTheWindowAnswers());
        const qint64 stopSilenceMs = beat.longestSilenceMs();
        taken = std::max(taken, VideoEncoder::instance()->picturesTaken());
        proxy.setRate(-1);
        ASSERT_TRUE(liveOutputsSent());
        qInfo().noquote() << c.name << "- start" << startMs << "ms, stop" << stopMs
                          << "ms; the window's longest silence: while it opened" << openSilenceMs << "ms, at the stop"
                          << stopSilenceMs << "ms";
        // Generous: a loaded machine may be slow to run anything (an open
        // that held the window took up to 15 s); the threads below say
        // where the work went.
        EXPECT_LT(startMs, 1000);
        EXPECT_LT(stopMs, 1000);
        if (stallAtOnce) {
            EXPECT_LT(openSilenceMs, 5000);
        }
        EXPECT_LT(stopSilenceMs, 5000);

        gui.expectNoneRan({OutputStep::Open, OutputStep::Drain, OutputStep::Close});
        // The open and the close happened (so the check above looked at them).
        EXPECT_FALSE(outputStepThreads(OutputStep::Open).empty());
        EXPECT_FALSE(outputStepThreads(OutputStep::Close).empty());
        if (c.ingest == Ingest::Reading || c.ingest == Ingest::SlowOpen) {
            EXPECT_FALSE(outputStepThreads(OutputStep::Drain).empty());
            // Every picture the encoder took, those held during the open first, reached the ingest.
            EXPECT_TRUE(zdtest::waitFor([&] { return videoFrameTimes(rec).size() >= taken; }, 30000))
                << videoFrameTimes(rec).size() << " of " << taken;
        }
    }
    EXPECT_EQ(seen.errors.count(), 0);
}

// A conversion's open, the pictures its encoder holds back, its trailer and
// close, and the removal of a stopped conversion's file run on neither the
// window's thread nor the render thread; the start and the stop return at
// once and the window keeps answering while the output ends. The movie
// played through is whole and announced; the stopped one's file goes and
// nothing is said. Before, the first picture opened the file on the thread
// that rendered it, and both stops ended the encoder (libx264's held
// pictures, the trailer, the close) on the window's thread.
TEST_F(Converting, AConversionsOpenAndEndNeverRunOnTheWindowOrRenderThread)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);

    GuiThreads gui(host.view());

    for (const bool playedThrough : {true, false}) {
        SCOPED_TRACE(playedThrough ? "played through" : "stopped by the user");
        seen.completed.clear();
        seen.errors.clear();
        clearOutputStepThreads();
        const QString out = path(playedThrough ? QStringLiteral("whole.mp4") : QStringLiteral("stopped.mp4"));
        Heartbeat beat;
        QElapsedTimer call;
        call.start();
        item->startConvertingVideo(clip, out);
        const qint64 startMs = call.elapsed();
        if (playedThrough) {
            ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
            ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
        } else {
            ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(out).size() > 0; }, 60000));
        }
        const qint64 runSilenceMs = beat.longestSilenceMs();

        beat.restart();
        call.restart();
        item->stopConverting(playedThrough);
        const qint64 stopMs = call.elapsed();
        // The end goes on behind the stop; the window keeps answering while it does.
        ASSERT_TRUE(outputStepsEndWhileTheWindowAnswers());
        if (playedThrough) {
            ASSERT_TRUE(zdtest::waitFor([&] { return seen.completed.count() + seen.errors.count() > 0; }, 30000));
        }
        const qint64 stopSilenceMs = beat.longestSilenceMs();
        qInfo().noquote() << (playedThrough ? "played through" : "stopped by the user") << "- start" << startMs
                          << "ms, stop" << stopMs << "ms; the window's longest silence: while it converted"
                          << runSilenceMs << "ms, from the stop to the file's end" << stopSilenceMs << "ms";
        // Generous: a loaded machine may be slow to run anything; the threads below say where the work went.
        EXPECT_LT(startMs, 1000);
        EXPECT_LT(stopMs, 1000);

        ASSERT_NE(gui.render(), std::thread::id());
        gui.expectNoneRan({OutputStep::Open, OutputStep::Drain, OutputStep::Close, OutputStep::Remove});
        // The steps happened (so the check above looked at them).
        EXPECT_FALSE(outputStepThreads(OutputStep::Open).empty());
        EXPECT_FALSE(outputStepThreads(OutputStep::Close).empty());
        if (playedThrough) {
            EXPECT_FALSE(outputStepThreads(OutputStep::Drain).empty());
            EXPECT_TRUE(outputStepThreads(OutputStep::Remove).empty());
            ASSERT_EQ(seen.errors.count(), 0) << seen.errors.first().first().toString().toStdString();
            ASSERT_EQ(seen.completed.count(), 1);
            EXPECT_EQ(seen.completed.first().first().toString(), out);
            // The whole clip, every picture the encoder held back among them: 2 s at 20 a second.
            EXPECT_EQ(videoFrameTimes(out).size(), 39);
        } else {
            // The user's stop encodes none of the held pictures, and the file goes.
            EXPECT_TRUE(outputStepThreads(OutputStep::Drain).empty());
            EXPECT_FALSE(outputStepThreads(OutputStep::Remove).empty());
            EXPECT_FALSE(QFileInfo::exists(out));
            QCoreApplication::processEvents();
            EXPECT_EQ(seen.completed.count(), 0);
            EXPECT_EQ(seen.errors.count(), 0);
        }
        EXPECT_TRUE(QFileInfo::exists(clip));
    }
}

TEST_F(Converting, LiveOutputReachesTheRtmpPeerPausesAndLeavesFilesAlone)
{
    RtmpPeer peer(path(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    // 20 s of the camera, served at its own pace.
    const QString camera = cameraClip(QStringLiteral("camera.ts"), 20, 15);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();

    const QString key = QStringLiteral("s3cr3tStreamKey");
    const QString address = peer.url(key);
    // A file named like the address, as a relative path from the current folder.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(path()));
    const QString lookalike = path(QStringLiteral("rtmp:/127.0.0.1:%1/live/%2").arg(peer.port()).arg(key));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(lookalike).path()));
    {
        QFile f(lookalike);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a stream");
    }

    LogCapture log;
    {
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        ItemSignals seen(item);
        item->setSoundEnabled(true);
        item->setCurrentUrl(rtsp.url());
        item->startLiveStreamYoutube(address, 1280, 720);
        EXPECT_TRUE(item->viewEncoding());
        EXPECT_TRUE(item->liveOutput());
        ASSERT_EQ(seen.sound.count(), 1);
        EXPECT_FALSE(seen.sound.first().first().toBool());
        EXPECT_FALSE(item->sound());

        const QString rec = peer.recording(key);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 50000; }, 60000)) << peer.log().toStdString();
        const QString streams = probeStreams(rec);
        EXPECT_TRUE(streams.contains("codec_name=h264|codec_type=video|width=1280|height=720"))
            << streams.toStdString();

        item->setStreamPaused(true);
        EXPECT_TRUE(VideoEncoder::instance()->paused.load());
        // What was already on its way arrives; then nothing more.
        qint64 settled = -1;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                const qint64 now = QFileInfo(rec).size();
                const bool same = now == settled;
                settled = now;
                return same;
            },
            15000))
            << "the recording kept growing";
        // The polls above were ~10 ms apart: watch a longer while.
        zdtest::waitFor([] { return false; }, 2000);
        EXPECT_EQ(QFileInfo(rec).size(), settled);
        item->setStreamPaused(false);
        EXPECT_FALSE(VideoEncoder::instance()->paused.load());
        EXPECT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > settled; }, 20000));

        // Restarted after a reconnection (sound already off: no second change).
        EXPECT_TRUE(item->continueStream());
        EXPECT_EQ(seen.sound.count(), 1);
        item->stopConverting(false);
        EXPECT_FALSE(item->viewEncoding());
        EXPECT_FALSE(item->liveOutput());
        EXPECT_EQ(seen.completed.count(), 0);
        EXPECT_EQ(seen.errors.count(), 0);
    }
    QDir::setCurrent(cwd);
    EXPECT_TRUE(QFileInfo::exists(lookalike));
    // The address itself is logged, with its key masked.
    EXPECT_TRUE(log.containsText(QStringLiteral("rtmp://127.0.0.1:%1/live/***").arg(peer.port())));
    const QStringList leaks = log.matching(key);
    EXPECT_TRUE(leaks.isEmpty()) << leaks.join('\n').toStdString();
}

// A camera sending 30 pictures a second, broadcast from the player through
// the hardware library (the default where it runs): the log tells the rate
// and bit rate the stream has, and what reaches the ingest decodes as a
// player decodes it without two pictures at one time (a stream announced at
// 20 while 30 came decoded with a "non monotonically increasing dts" line
// for every third picture).
TEST_F(Converting, LiveOutputOfAThirtyPictureCameraDecodesOnItsOwnTimes)
{
    RtmpPeer peer(path(QStringLiteral("nginx30")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const QString camera = cameraClip(QStringLiteral("camera30.ts"), 20, 30);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();
    EditorSettings::instance()->setStreamingType(EditorSettings::NATIVE_CODEC);
    const QString key = QStringLiteral("thirty");
    LogCapture log;
    {
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        item->setCurrentUrl(rtsp.url());
        item->startLiveStreamYoutube(peer.url(key), 1280, 720);
        const QString rec = peer.recording(key);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 600000; }, 120000))
            << peer.log().toStdString();
        item->stopConverting(false);
    }
    const QStringList told = log.matching(QStringLiteral("Output bitrate: "));
    ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
    EXPECT_TRUE(told.first().startsWith(QStringLiteral("Output bitrate: 2000000\nFramerate30\n")))
        << told.first().toStdString();
    const QString rec = peer.recording(key);
    ASSERT_TRUE(zdtest::waitFor([&] { return !QFileInfo(rec).exists() || QFileInfo(rec).size() > 0; }, 15000));
    peer.stopGracefully();
    QByteArray said;
    zdtest::runTool(QStringLiteral("ffmpeg"), {"-v", "warning", "-i", rec, "-f", "null", "-"}, nullptr, &said);
    EXPECT_EQ(said.count("non monotonically increasing dts"), 0) << said.left(2000).constData();
    QByteArray times;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {"-v", "error", "-select_streams", "v", "-show_entries", "packet=dts_time", "-of", "csv=p=0", rec},
                    &times);
    const QList<QByteArray> lines = times.trimmed().split('\n');
    EXPECT_GT(lines.size(), 20);
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_GT(lines.at(i).toDouble(), lines.at(i - 1).toDouble()) << "packet " << i;
}

// The decoding times, in seconds, of the packets of one kind ("v", "a") a
// peer's recording holds, in order.
QVector<double> packetTimes(const QString &recording, const QString &kind)
{
    QByteArray out;
    zdtest::runTool(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-select_streams", kind, "-show_entries", "packet=dts_time", "-of", "csv=p=0", recording},
        &out);
    QVector<double> times;
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok)
            times.append(t);
    }
    return times;
}

QVector<double> videoPacketTimes(const QString &recording)
{
    return packetTimes(recording, QStringLiteral("v"));
}

// While the view is broadcast, the window shows the broadcast's own picture,
// scaled from the planes that go to the encoder for every set, instead of
// drawing both lenses again; what reaches the ingest is unchanged: the
// pictures in order, with their sound.
TEST_F(Converting, LiveOutputShowsTheBroadcastPictureAndSendsEverySetInOrder)
{
    RtmpPeer peer(path(QStringLiteral("nginxview")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const QString camera = cameraClip(QStringLiteral("cameraview.ts"), 20, 30);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    const QString key = QStringLiteral("view");
    QImage shown;
    int previews = 0, remapped = 0;
    {
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        item->setCurrentUrl(rtsp.url());
        item->startLiveStreamYoutube(peer.url(key), 1280, 720);
        const auto planes = [&] {
            return dynamic_cast<const FramebufferRenderController_YUV *>(host.drawer()->mainController());
        };
        // The window's own passes show the pictures (a grab before the
        // threaded loop has shown the window would find none to read).
        EXPECT_TRUE(zdtest::waitFor([&] { return planes() && planes()->previewPictures() >= 10; }, 120000))
            << (planes() ? planes()->previewPictures() : -1) << " pictures from the planes";
        shown = host.grab().convertToFormat(QImage::Format_RGB32);
        if (planes()) {
            previews = planes()->previewPictures();
            remapped = planes()->remappedFrames();
        }
        const QString rec = peer.recording(key);
        ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 300000; }, 120000))
            << peer.log().toStdString();
        item->stopConverting(false);
    }
    // Never more pictures than sets re-projected; the lenses drew the first.
    EXPECT_LE(previews, remapped);
    int lit = 0;
    for (int y = 0; y < shown.height(); y += 4)
        for (int x = 0; x < shown.width(); x += 4)
            lit += qGray(shown.pixel(x, y)) > 24 ? 1 : 0;
    EXPECT_GT(lit, (shown.width() / 4) * (shown.height() / 4) / 3);

    const QString rec = peer.recording(key);
    // What the stopped broadcast still held goes on behind the stop.
    ASSERT_TRUE(liveOutputsSent());
    peer.stopGracefully();
    const QVector<double> video = videoPacketTimes(rec);
    ASSERT_GT(video.size(), 20);
    for (int i = 1; i < video.size(); ++i)
        EXPECT_GT(video.at(i), video.at(i - 1)) << "picture " << i;
    const QVector<double> sound = packetTimes(rec, QStringLiteral("a"));
    ASSERT_GT(sound.size(), 20);
    EXPECT_GT(sound.last(), video.last() - 1.0) << "the sound ends before the pictures";
}

// The pictures a peer's recording holds so far, probed again only when the
// recording grew.
class ArrivedPictures {
public:
    explicit ArrivedPictures(const QString &recording)
        : m_recording(recording)
    {}
    int operator()()
    {
        const qint64 size = QFileInfo(m_recording).size();
        if (size != m_probedSize) {
            m_probedSize = size;
            m_arrived = videoPacketTimes(m_recording).size();
        }
        return m_arrived;
    }

private:
    QString m_recording;
    qint64 m_probedSize = -1;
    int m_arrived = 0;
};

// What this process prints to its standard output while this lives (the
// muxer's refusals are printed there), handed on to the real one at the end.
class PrintedText {
public:
    explicit PrintedText(const QString &file)
        : m_file(file)
    {
        std::cout.flush();
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0 && m_saved >= 0)
            dup2(fd, STDOUT_FILENO);
        if (fd >= 0)
            ::close(fd);
    }
    ~PrintedText() { text(); }
    PrintedText(const PrintedText &) = delete;
    PrintedText &operator=(const PrintedText &) = delete;

    // Ends the capture (at the first call) and gives what was printed.
    QByteArray text()
    {
        if (m_saved >= 0) {
            std::cout.flush();
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
            QFile f(m_file);
            if (f.open(QIODevice::ReadOnly))
                m_text = f.readAll();
            std::cout << m_text.constData() << std::flush;
        }
        return m_text;
    }

private:
    QString m_file;
    int m_saved = -1;
    QByteArray m_text;
};

// A camera whose stream has no times but its own clock (its elementary
// stream, as it sends it) sets that clock back two seconds halfway: every
// picture the view shows still reaches the ingest, one after the other on
// a time line that goes on through the step, and decodes there. Stamped
// with the clock as it came, the 30 pictures after the step fell behind
// those already sent and were left out (61 of 90 reached the peer, the
// last of them 2 s short of the stream's length), and so was every
// picture of the stream played again.
TEST_F(Converting, LiveOutputKeepsEveryPictureWhenTheCameraClockStepsBack)
{
    constexpr int kSeconds = 6;
    constexpr int kFps = 15;
    constexpr int kPictures = kSeconds * kFps;
    constexpr qint64 kStart = 1000000;
    ClipClock clock;
    clock.cameraStartUs = kStart;
    clock.jumpAt = kPictures / 2;
    clock.jumpUs = -2000000;
    ASSERT_FALSE(cameraClip(QStringLiteral("stepback.ts"), kSeconds, kFps, QString(), clock).isEmpty());
    // The camera's stream before it was put into the recording's container.
    const QString camera = path(QStringLiteral("stepback.ts.sei.h264"));
    ASSERT_TRUE(QFileInfo::exists(camera));
    RtmpPeer peer(path(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const QString key = QStringLiteral("stepback");
    const QString rec = peer.recording(key);
    // The stream plays again once it ended; a picture past its length on
    // the ingest's time line means all of the first run is there (the
    // encoder holds back a few dozen pictures). Three runs through the view
    // without one, and it never comes.
    const double wholeRun = (kPictures - 0.5) / kFps;
    qint64 droppedInFirstRun = -1;
    {
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        item->setCurrentUrl(camera);
        item->startLiveStreamYoutube(peer.url(key), 1280, 720);
        bool past = false;
        qint64 probedSize = 0;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                const GLDrawer *d = host.drawer();
                const qint64 handled = d->framesShown() + d->framesDropped();
                if (droppedInFirstRun < 0 && handled >= kPictures)
                    droppedInFirstRun = d->framesDropped();
                const qint64 size = QFileInfo(rec).size();
                if (size != probedSize) {
                    probedSize = size;
                    const QVector<double> times = videoPacketTimes(rec);
                    past = !times.isEmpty() && times.last() > wholeRun;
                }
                return past || handled >= 3 * kPictures;
            },
            300000))
            << "the view stopped; shown " << host.drawer()->framesShown();
        item->stopConverting(false);
        EXPECT_TRUE(past) << "the ingest's time line never went past the stream's length";
    }
    peer.stopGracefully();
    const QVector<double> times = videoPacketTimes(rec);
    ASSERT_FALSE(times.isEmpty()) << peer.log().toStdString();
    const auto firstRun = std::count_if(times.begin(), times.end(), [&](double t) { return t <= wholeRun; });
    // Pictures the view itself left out (it keeps up with the stream on a
    // loaded machine) are no loss of the output's.
    EXPECT_GE(firstRun + droppedInFirstRun, kPictures)
        << droppedInFirstRun << " left out by the view, " << firstRun << " pictures of the first run, the last at "
        << times.value(int(firstRun) - 1) << " s";
    for (int i = 1; i < times.size(); ++i)
        EXPECT_GT(times.at(i), times.at(i - 1)) << "packet " << i;
    QByteArray said;
    zdtest::runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-i", rec, "-f", "null", "-"}, nullptr, &said);
    EXPECT_TRUE(said.isEmpty()) << said.left(2000).constData();
}

// A file broadcast live arrives whole, with either encoder: once the file
// has played through, every picture the encoder took is at the ingest
// while the broadcast still runs, and the stop loses none of them either;
// the last packet lies within one picture of the last picture taken. The
// pictures an encoder still held at the end of the file (libx264 plans its
// bit rate a second ahead, the library hands its units out six at a time)
// stayed there until the stop, which dropped them: a 6 s file reached the
// ingest 1.4 s short.
TEST_F(Converting, LiveOutputOfAFileDeliversTheWholeFile)
{
    constexpr int kSeconds = 6;
    constexpr int kFps = 15;
    const QString clip = cameraClip(QStringLiteral("broadcast.ts"), kSeconds, kFps);
    ASSERT_FALSE(clip.isEmpty());
    const struct {
        const char *name;
        int type;
    } encoders[] = {{"libx264", EditorSettings::LIBX264_CODEC}, {"library", EditorSettings::NATIVE_CODEC}};
    VideoEncoder *encoder = VideoEncoder::instance();
    for (const auto &e : encoders) {
        SCOPED_TRACE(e.name);
        EditorSettings::instance()->setStreamingType(e.type);
        RtmpPeer peer(path(QString::fromLatin1(e.name)));
        ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
        const QString key = QStringLiteral("file");
        const QString rec = peer.recording(key);
        ArrivedPictures arrivedPictures(rec);
        int takenAtEnd = 0;
        int arrivedAtEnd = 0;
        qint64 shown = 0;
        qint64 dropped = 0;
        {
            PlayerHost host(QByteArray(), true);
            ASSERT_TRUE(host.ok()) << host.errors().toStdString();
            GLItem_ZD *item = host.cameraItem();
            ItemSignals seen(item);
            item->setCurrentUrl(clip);
            item->startLiveStreamYoutube(peer.url(key), 1280, 720);
            ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
            ASSERT_EQ(seen.errors.count(), 0);
            zdtest::waitFor([&] { return arrivedPictures() >= encoder->picturesTaken(); }, 15000);
            takenAtEnd = encoder->picturesTaken();
            arrivedAtEnd = arrivedPictures();
            shown = host.drawer()->framesShown();
            dropped = host.drawer()->framesDropped();
            item->stopConverting(false);
        }
        // What the stop left to send goes on behind it.
        EXPECT_TRUE(liveOutputsSent());
        peer.stopGracefully();
        const QVector<double> times = videoPacketTimes(rec);
        const int taken = encoder->picturesTaken();
        const double lastTaken = encoder->lastPictureSeconds();
        std::cout << "[ figures  ] " << e.name << ": " << shown << " shown, " << dropped << " left out by the view; "
                  << takenAtEnd << " pictures taken by the end of the file, " << arrivedAtEnd
                  << " of them at the ingest then; " << taken << " taken, " << times.size()
                  << " at the ingest after the stop, the last at " << times.value(times.size() - 1) << " s of "
                  << lastTaken << " s" << std::endl;
        // The view played the whole file (a loaded machine leaves pictures out).
        EXPECT_GE(shown + dropped, kSeconds * kFps);
        EXPECT_GT(takenAtEnd, 0);
        EXPECT_EQ(arrivedAtEnd, takenAtEnd) << "not at the ingest when the file had ended";
        EXPECT_EQ(times.size(), taken);
        ASSERT_FALSE(times.isEmpty());
        EXPECT_NEAR(times.last(), lastTaken, 1.0 / kFps);
        for (int i = 1; i < times.size(); ++i)
            EXPECT_GT(times.at(i), times.at(i - 1)) << "packet " << i;
    }
}

// A broadcast started at once after the user stopped the one before, while
// that one still opened on an ingest that never answered or while it sent,
// at 1920x960 and at 3840x1920: the new broadcast carries its source's sound
// (its beeps heard) from within half a second of its first picture to within
// half a second of its last. Before, a picture of the source shown before
// the restart, already on its way to the encoder, opened the new broadcast
// before the reloaded source had announced its sound: it went out with a
// silent track, and the real sound was thrown away.
//
// Two rounds for each size (one stop of each kind) fit the suite's time;
// ZD_RESTART_ROUNDS=N makes it N rounds for each size, the kinds taking
// turns, and ZD_RESTART_BUSY=1 holds the process to two cores that two busy
// loops share (see docs/development.md).
namespace {
class BusyCores;
std::shared_ptr<BusyCores> busyCores(int loops, int mostMs);
} // namespace

TEST_F(Converting, ABroadcastStartedRightAfterAStopCarriesItsWholeSound)
{
    ClipClock beeps;
    beeps.marked = true;
    const QString clip = cameraClip(QStringLiteral("beeps.ts"), 6, 15, QString(), beeps);
    ASSERT_FALSE(clip.isEmpty());
    RtmpPeer peer(path(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const struct {
        const char *name;
        int width;
        int height;
    } sizes[] = {{"1920x960", 1920, 960}, {"3840x1920", 3840, 1920}};
    // The clip beeps from 1 to 1.5 s of every two: the new broadcast is
    // stopped once its pictures are past the first beep, however soon its
    // first picture reached the ingest.
    constexpr double kPastFirstBeep = 1.6;
    const int perSize = std::clamp(qEnvironmentVariableIntValue("ZD_RESTART_ROUNDS"), 0, 100);
    struct Round {
        std::string name;
        int width;
        int height;
        bool stopWhileOpening;
    };
    std::vector<Round> rounds;
    for (const auto &size : sizes)
        for (int i = 0; i < (perSize > 0 ? perSize : 2); ++i) {
            const bool opening = i % 2 == 0;
            rounds.push_back({std::string(size.name) + (opening ? ", stopped while opening" : ", stopped while sending")
                                  + " #" + std::to_string(i + 1),
                              size.width, size.height, opening});
        }
    const std::shared_ptr<BusyCores> busy =
        qEnvironmentVariableIntValue("ZD_RESTART_BUSY") == 1 ? busyCores(2, 3600000) : nullptr;
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    item->setCurrentUrl(clip);
    VideoEncoder *encoder = VideoEncoder::instance();
    int n = 0;
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.name);
        const QString before = QStringLiteral("before%1").arg(n);
        const QString key = QStringLiteral("after%1").arg(n++);
        // An ingest of its own each time: a connection left in its backlog
        // would pass for the next one.
        zdtest::encoder::SilentIngest silent;
        ASSERT_TRUE(silent.ok());
        if (r.stopWhileOpening) {
            item->startLiveStreamYoutube(silent.url(before), r.width, r.height);
            ASSERT_TRUE(zdtest::waitFor([&] { return silent.reached(0); }, 60000));
        } else {
            item->startLiveStreamYoutube(peer.url(before), r.width, r.height);
            ASSERT_TRUE(zdtest::waitFor([&] { return videoPacketTimes(peer.recording(before)).size() > 0; }, 60000));
        }
        item->stopConverting(false);
        item->startLiveStreamYoutube(peer.url(key), r.width, r.height);
        const QString rec = peer.recording(key);
        // The ended broadcast's figures stand until the new one has opened.
        ASSERT_TRUE(zdtest::waitFor([&] { return videoPacketTimes(rec).size() > 0; }, 90000));
        ASSERT_TRUE(zdtest::waitFor([&] { return encoder->lastPictureSeconds() >= kPastFirstBeep; }, 90000))
            << encoder->lastPictureSeconds();
        item->stopConverting(false);
        ASSERT_TRUE(liveOutputsSent());
        const QVector<double> video = videoPacketTimes(rec);
        const QVector<double> sound = packetTimes(rec, QStringLiteral("a"));
        ASSERT_FALSE(video.isEmpty());
        ASSERT_FALSE(sound.isEmpty()) << "a sound track without packets";
        std::cout << "[ figures  ] " << r.name << ": pictures " << video.first() << "-" << video.last() << " s, sound "
                  << sound.first() << "-" << sound.last() << " s" << std::endl;
        EXPECT_LE(sound.first() - video.first(), 0.5);
        EXPECT_NEAR(sound.last(), video.last(), 0.5);
        EXPECT_FALSE(marksOf(rec).sound.isEmpty()) << "no beep in the broadcast's sound";
    }
    EXPECT_EQ(seen.errors.count(), 0);
}

// A file broadcast live goes on when the user moves back to its start,
// with either encoder, once it has played through and part-way: every
// picture taken, of both passes, reaches the ingest, both streams on rising
// times, the sound to within a second of the pictures' end without a hole,
// and no write is refused. The pictures after the move went on one picture
// after the last, but their sound kept its own times in the file, behind
// what had been sent: the muxer refused it ("Error muxing packet in
// stream=#1"), and five refusals ended the broadcast with the first pass.
TEST_F(Converting, LiveOutputOfAFileGoesOnAfterASeekBack)
{
    constexpr int kSeconds = 5;
    constexpr int kFps = 30;
    const QString clip = cameraClip(QStringLiteral("seek.ts"), kSeconds, kFps);
    ASSERT_FALSE(clip.isEmpty());
    const struct {
        const char *name;
        int type;
        bool afterTheEnd;
    } cases[] = {{"libx264-after-the-end", EditorSettings::LIBX264_CODEC, true},
                 {"libx264-part-way", EditorSettings::LIBX264_CODEC, false},
                 {"library-after-the-end", EditorSettings::NATIVE_CODEC, true},
                 {"library-part-way", EditorSettings::NATIVE_CODEC, false}};
    VideoEncoder *encoder = VideoEncoder::instance();
    // Waits for `done` for as long as the encoder keeps taking pictures.
    const auto whileTaking = [&](const std::function<bool()> &done) {
        int taken = encoder->picturesTaken();
        while (!zdtest::waitFor(done, 20000)) {
            if (encoder->picturesTaken() == taken)
                return false;
            taken = encoder->picturesTaken();
        }
        return true;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's output may still be ending (its rest and the
        // sound of its last picture): its figures are not this case's.
        ASSERT_TRUE(liveOutputsSent());
        const QString name = QString::fromLatin1(c.name);
        EditorSettings::instance()->setStreamingType(c.type);
        RtmpPeer peer(path(name));
        ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
        const QString key = QStringLiteral("seek");
        const QString rec = peer.recording(key);
        ArrivedPictures arrivedPictures(rec);
        LogCapture log;
        PrintedText printed(path(name + QStringLiteral(".printed")));
        double firstPass = 0;
        int refusals = 0;
        {
            PlayerHost host(QByteArray(), true);
            ASSERT_TRUE(host.ok()) << host.errors().toStdString();
            GLItem_ZD *item = host.cameraItem();
            ItemSignals seen(item);
            QSignalSpy refused(EditorSettings::instance(), &EditorSettings::openOutputError);
            item->setCurrentUrl(clip);
            item->startLiveStreamYoutube(peer.url(key), 1280, 720);
            if (c.afterTheEnd)
                ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
            else
                ASSERT_TRUE(whileTaking([&] {
                    // The figures are the last output's until this one took a picture.
                    return encoder->isActive() && encoder->picturesTaken() > 0
                        && encoder->lastPictureSeconds() >= kSeconds / 2.0;
                }));
            firstPass = encoder->lastPictureSeconds();
            ASSERT_TRUE(item->seek(0.0f));
            // The second pass is the whole file again; its end is reported
            // once its last pictures were taken.
            EXPECT_TRUE(whileTaking([&] { return encoder->lastPictureSeconds() >= firstPass + kSeconds - 0.5; }))
                << "the pictures taken stopped at " << encoder->lastPictureSeconds() << " s";
            seen.finished.clear();
            EXPECT_TRUE(waitPlayedThrough(host, seen));
            zdtest::waitFor([&] { return arrivedPictures() >= encoder->picturesTaken(); }, 15000);
            refusals = refused.count();
            item->stopConverting(false);
        }
        // What the stop left to send goes on behind it.
        EXPECT_TRUE(liveOutputsSent());
        peer.stopGracefully();
        const QByteArray said = printed.text();
        const QVector<double> video = videoPacketTimes(rec);
        const QVector<double> sound = packetTimes(rec, QStringLiteral("a"));
        const int taken = encoder->picturesTaken();
        const double lastTaken = encoder->lastPictureSeconds();
        double soundHole = 0;
        for (int i = 1; i < sound.size(); ++i)
            soundHole = std::max(soundHole, sound.at(i) - sound.at(i - 1));
        const int muxerRefusals = int(said.count("Error muxing packet"));
        std::cout << "[ figures  ] " << c.name << ": first pass to " << firstPass << " s; " << taken
                  << " pictures taken to " << lastTaken << " s, " << video.size() << " at the ingest to "
                  << video.value(video.size() - 1) << " s; sound to " << sound.value(sound.size() - 1)
                  << " s, largest hole " << soundHole << " s; " << muxerRefusals << " muxer refusals" << std::endl;
        ASSERT_FALSE(video.isEmpty()) << peer.log().toStdString();
        ASSERT_FALSE(sound.isEmpty());
        EXPECT_GT(lastTaken, firstPass + kSeconds - 0.5) << "the second pass was not taken";
        EXPECT_EQ(video.size(), taken);
        EXPECT_NEAR(video.last(), lastTaken, 1.0 / kFps);
        for (const QVector<double> *times : {&video, &sound})
            for (int i = 1; i < times->size(); ++i)
                EXPECT_GT(times->at(i), times->at(i - 1)) << (times == &video ? "picture " : "sound packet ") << i;
        EXPECT_NEAR(sound.last(), video.last(), 1.0);
        EXPECT_LT(soundHole, 0.5);
        EXPECT_EQ(muxerRefusals, 0);
        EXPECT_TRUE(log.matching(QStringLiteral("failed writes in a row")).isEmpty());
        EXPECT_EQ(refusals, 0);
    }
}

namespace {

// Two cores of those this process may use, every thread of the process held
// to them, shared with `loops` threads that spin until this goes (or for at
// most `mostMs`). Threads started meanwhile inherit the two cores from their
// makers; all of them get the old cores back at the end.
class BusyCores {
public:
    BusyCores(int loops, int mostMs)
    {
        sched_getaffinity(0, sizeof(m_before), &m_before);
        CPU_ZERO(&m_two);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &m_before) && ++n)
                CPU_SET(c, &m_two);
        pinAll(m_two);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mostMs);
        for (int i = 0; i < loops; ++i)
            m_loops.emplace_back([this, until] {
                volatile unsigned spin = 0;
                while (!m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
                    for (int k = 0; k < 100000; ++k)
                        spin = spin + 1;
            });
    }
    ~BusyCores()
    {
        m_stop = true;
        for (std::thread &t : m_loops)
            t.join();
        pinAll(m_before);
    }
    BusyCores(const BusyCores &) = delete;
    BusyCores &operator=(const BusyCores &) = delete;

private:
    static void pinAll(const cpu_set_t &set)
    {
        for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            sched_setaffinity(pid_t(task.toInt()), sizeof(set), &set);
    }

    cpu_set_t m_before;
    cpu_set_t m_two;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_loops;
};

std::shared_ptr<BusyCores> busyCores(int loops, int mostMs)
{
    return std::make_shared<BusyCores>(loops, mostMs);
}

} // namespace

// A live camera with sound broadcast at the dialog's best quality and at
// 1920x960 with libx264, the process's work sharing two cores with two busy
// loops, then stopped: the ingest's recording has the sound to within half
// a second of its last picture. The sound reached the encoder only as the
// player decoded it, held up by the player's frame ring (emptied at the
// view's pace) and by every wait for the encoder's lock: the recording
// ended with seconds of pictures without sound.
TEST_F(Converting, BroadcastKeepsItsSoundToItsLastPictureOnBusyCores)
{
    const QString camera = cameraClip(QStringLiteral("camera.ts"), 24, 30);
    ASSERT_FALSE(camera.isEmpty());
    const struct {
        const char *name;
        int width;
        int height;
    } sizes[] = {{"3840x2160", 3840, 2160}, {"1920x960", 1920, 960}};
    VideoEncoder *encoder = VideoEncoder::instance();
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.name);
        RtmpPeer peer(path(QString::fromLatin1(size.name)));
        ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
        zdtest::RtspServer rtsp(camera, {true, 0});
        ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();
        const QString key = QStringLiteral("busy");
        const QString rec = peer.recording(key);
        double taken = 0;
        {
            BusyCores busy(2, 120000);
            PlayerHost host(QByteArray(), true);
            ASSERT_TRUE(host.ok()) << host.errors().toStdString();
            GLItem_ZD *item = host.cameraItem();
            item->setCurrentUrl(rtsp.url());
            item->startLiveStreamYoutube(peer.url(key), size.width, size.height);
            // The figures are the last output's until this one took a
            // picture; and the stop comes once the ingest has some of them.
            ArrivedPictures arrived(rec);
            EXPECT_TRUE(zdtest::waitFor(
                [&] {
                    return encoder->isActive() && encoder->picturesTaken() > 0 && encoder->lastPictureSeconds() >= 6.0
                        && arrived() >= 20;
                },
                120000))
                << encoder->lastPictureSeconds() << " s taken, " << arrived() << " pictures at the ingest";
            taken = encoder->lastPictureSeconds();
            item->stopConverting(false);
        }
        EXPECT_TRUE(liveOutputsSent());
        peer.stopGracefully();
        const QVector<double> video = videoPacketTimes(rec);
        const QVector<double> sound = packetTimes(rec, QStringLiteral("a"));
        std::cout << "[ figures  ] " << size.name << ": pictures taken to " << taken << " s; at the ingest "
                  << video.size() << " pictures to " << video.value(video.size() - 1) << " s, " << sound.size()
                  << " sound packets from " << sound.value(0) << " to " << sound.value(sound.size() - 1) << " s"
                  << std::endl;
        ASSERT_FALSE(video.isEmpty()) << peer.log().toStdString();
        ASSERT_FALSE(sound.isEmpty());
        // Sound from the first picture to the last, without a hole.
        double hole = sound.first() - video.first();
        double holeAt = video.first();
        for (int i = 1; i < sound.size(); ++i)
            if (sound.at(i) - sound.at(i - 1) > hole) {
                hole = sound.at(i) - sound.at(i - 1);
                holeAt = sound.at(i - 1);
            }
        EXPECT_LT(hole, 0.5) << "from " << holeAt << " s";
        EXPECT_GE(sound.last(), video.last() - 0.5);
    }
}

namespace {
const QString kOutputNotWritten = QStringLiteral("Cannot convert video. The output file could not be written.");
}

// A conversion whose movie never reached its file is no success, even when
// the file was played through: an output folder that does not exist, a
// device that takes no byte (the disk full from the first write), a stop
// before the first picture. The screen hears of it once, and the input the
// caller wanted gone stays.
TEST_F(Converting, ConversionThatWroteNoMovieIsAnErrorAndKeepsItsInput)
{
    const QString clip = cameraClip(QStringLiteral("in.ts"), 1, 10);
    ASSERT_FALSE(clip.isEmpty());
    const QString fullDisk = path(QStringLiteral("full.mp4"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), fullDisk));
    const struct {
        const char *name;
        QString out;
        bool playThrough;
    } cases[] = {{"missing folder", path(QStringLiteral("no/such/folder/out.mp4")), true},
                 {"full disk", fullDisk, true},
                 {"stopped at once", path(QStringLiteral("early.mp4")), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        ItemSignals seen(item);
        if (c.playThrough) {
            ASSERT_TRUE(convertWhole(host, seen, clip, c.out, true));
        } else {
            item->startConvertingVideo(clip, c.out, true);
            item->stopConverting(true);
        }
        outputsEnded();
        item->stopConverting(false);                 // the progress screen, once more
        zdtest::waitFor([] { return false; }, 2500); // any retried input deletion
        EXPECT_EQ(seen.completed.count(), 0);
        ASSERT_EQ(seen.errors.count(), 1);
        EXPECT_EQ(seen.errors.first().first().toString(), kOutputNotWritten);
        EXPECT_TRUE(QFileInfo::exists(clip));
        EXPECT_FALSE(item->viewEncoding());
        if (c.out != fullDisk) {
            EXPECT_FALSE(QFileInfo::exists(c.out));
        }
    }
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/dev/full")));
}

// A start while a conversion runs ends that one unfinished: its
// half-written movie goes (and so does its wish to delete its input), and
// the second conversion is the one finished and announced.
TEST_F(Converting, StartWhileConvertingEndsTheFirstConversionUnfinished)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);

    const QString first = path(QStringLiteral("first.mp4"));
    item->startConvertingVideo(clip, first, true);
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(first).size() > 0; }, 60000));
    const QString second = path(QStringLiteral("second.mp4"));
    ASSERT_TRUE(convertWhole(host, seen, clip, second, false));
    EXPECT_EQ(seen.errors.count(), 0);
    ASSERT_EQ(seen.completed.count(), 1);
    EXPECT_EQ(seen.completed.first().first().toString(), second);
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(QFileInfo::exists(clip));
    EXPECT_TRUE(probeStreams(second).contains("codec_name=h264|codec_type=video|width=3840|height=2160"));
}

// An output given as a "file:///" address is written at the absolute path
// it names, marked and announced there; a handler that stops again while
// the stop reports (the pause going off) changes nothing.
TEST_F(Converting, FileAddressOutputIsTheAbsoluteFileAndAStopReenteredChangesNothing)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    QObject::connect(item, &GLItem_ZD::streamPausedChanged, item, [item] { item->stopConverting(false); });

    const QString out = path(QStringLiteral("url.mp4"));
    ASSERT_TRUE(out.startsWith('/'));
    ASSERT_TRUE(convertWhole(host, seen, clip, QStringLiteral("file://") + out, false));
    EXPECT_EQ(seen.errors.count(), 0);
    ASSERT_EQ(seen.completed.count(), 1);
    EXPECT_EQ(seen.completed.first().first().toString(), out);
    EXPECT_TRUE(exiftoolSaysSpherical(out));
}

// The input of a finished conversion that could not be deleted at once is
// not deleted later when a new conversion reads it again.
TEST_F(Converting, InputConvertedAgainIsNotDeletedByTheEarlierRetries)
{
    const QString clip = shortClip();
    ASSERT_FALSE(clip.isEmpty());
    const ImmutableFile immutable(clip);
    if (!immutable.ok())
        GTEST_SKIP() << "files cannot be made immutable here";
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    ASSERT_TRUE(convertWhole(host, seen, clip, path(QStringLiteral("a.mp4")), true));
    ASSERT_EQ(seen.completed.count(), 1);
    // Converted once more while the deletion is still being retried, and
    // deletable again from then on.
    item->startConvertingVideo(clip, path(QStringLiteral("b.mp4")));
    ASSERT_EQ(zdtest::runTool(QStringLiteral("chattr"), {QStringLiteral("-i"), clip}), 0);
    zdtest::waitFor([] { return false; }, 3000);
    EXPECT_TRUE(QFileInfo::exists(clip));
    item->stopConverting(false);
}

// An upright camera's recording, with the accelerometer records the camera
// writes into it (gravity along the sensor's -z), converts to a level
// movie: its straight-ahead view is ffmpeg's view of the same two-lens
// picture, with the accelerometer's data used as without it. The movie looks
// where the view looked when the conversion started (the framing drag turns
// it): its straight-ahead yaw is the view's phi.
TEST_F(Converting, UprightCameraRecordingConvertsLevelWithItsAccelerometer)
{
    const QString clip = cameraClip(QStringLiteral("upright.ts"), 2, 10, QStringLiteral("0,0,-9.81"));
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ItemSignals seen(host.cameraItem());
    struct Case {
        bool accelerometer;
        double viewPhi; // degrees
        const char *movie;
    };
    for (const Case &c :
         {Case{true, 90.0, "with.mp4"}, Case{false, 90.0, "without.mp4"}, Case{true, 120.0, "turned.mp4"}}) {
        SCOPED_TRACE(c.movie);
        const QString out = path(QString::fromLatin1(c.movie));
        ASSERT_TRUE(convertWithStoredView(host, seen, clip, out, c.viewPhi, c.accelerometer));
        ASSERT_EQ(seen.errors.count(), 0);
        // The first pictures, while the view takes the camera's reading,
        // and the last. Level, the view straight ahead is that of v360 at
        // the view's yaw; lying on its side, it would be its view down
        // (pitch -90); turned the other way, that of the mirrored yaw.
        const double mirrored = 180.0 - c.viewPhi;
        // The turned view is checked once the view has taken the reading.
        // The first picture is encoded after the reading came, with or
        // without the accelerometer: it stands as the rest.
        for (int frame : c.viewPhi == 90.0 ? std::vector<int>{0, 5, 19} : std::vector<int>{19}) {
            const double level = straightAheadPsnr(out, 2 * frame, clip, frame, c.viewPhi, 0.0, path("psnr.txt"));
            const double down = straightAheadPsnr(out, 2 * frame, clip, frame, c.viewPhi, -90.0, path("psnr.txt"));
            std::cout << c.movie << ", picture " << frame << ": straight ahead against v360 " << level
                      << " dB (looking down: " << down << " dB)\n";
            if (frame == 19 && c.viewPhi == 90.0)
                RecordProperty(c.accelerometer ? "level_psnr_with_accelerometer_db" : "level_psnr_without_db",
                               QString::number(level, 'f', 2).toStdString());
            EXPECT_GE(level, 15.0) << "picture " << frame;
            EXPECT_GE(level, down + 10.0) << "picture " << frame;
            if (mirrored != c.viewPhi) {
                const double other = straightAheadPsnr(out, 2 * frame, clip, frame, mirrored, 0.0, path("psnr.txt"));
                std::cout << "  against the mirrored yaw " << mirrored << ": " << other << " dB\n";
                EXPECT_GE(level, other + 3.0) << "picture " << frame;
            }
        }
    }
}

// A recording whose lens profile has no 360 view is no 360 movie: a profile
// without a `camera` element is a plain picture, as is one whose element
// names no view type, and a cylinder is only wrapped around the viewer. Such
// a conversion ends with an error that names the cause, not the output,
// once the profile is applied; one without a profile at all is played flat
// to its end and told the same. No movie is left, and the input stays.
TEST_F(Converting, RecordingWithoutA360LensProfileIsRefusedByItsProfile)
{
    const QString noUnwrap = QStringLiteral("Cannot convert video. The recording has no 360 lens profile.");
    const struct {
        const char *name;
        ClipProfile profile;
    } cases[] = {{"no camera element", {QString(), true}},
                 {"camera element without a type", {QStringLiteral("<camera phi=\"90\" theta=\"90\"/>"), true}},
                 {"cylinder", {QStringLiteral("<camera type=\"pano_cylinder\"/>"), true}},
                 {"no lens profile", {ClipProfile().camera, false}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = cameraClip(QStringLiteral("flat.ts"), 1, 10, QString(), ClipClock(), c.profile);
        ASSERT_FALSE(clip.isEmpty());
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        ItemSignals seen(item);
        const QString out = path(QStringLiteral("flat.mp4"));
        item->startConvertingVideo(clip, out, true);
        // As the progress screen does: the end of the file ends it, an error
        // stops it once more.
        ASSERT_TRUE(waitPlayedThrough(host, seen)) << "shown " << host.drawer()->framesShown();
        if (seen.errors.isEmpty())
            item->stopConverting(true);
        outputsEnded();
        item->stopConverting(false);
        EXPECT_EQ(seen.completed.count(), 0);
        ASSERT_EQ(seen.errors.count(), 1);
        EXPECT_EQ(seen.errors.first().first().toString().toStdString(), noUnwrap.toStdString());
        EXPECT_TRUE(QFileInfo::exists(clip));
        EXPECT_FALSE(QFileInfo::exists(out));
        EXPECT_FALSE(item->viewEncoding());
        EXPECT_FALSE(Config::instance()->unwrapSettings().enabled);
    }
}

// The stored view reaches the drawer from the GUI thread after the lens
// profile has set the profile's own: the movie starts with the stored view
// all the same, its first pictures included, and loses none of them.
TEST_F(Converting, FirstPicturesOfAConversionHaveTheStoredView)
{
    const QString clip = cameraClip(QStringLiteral("first.ts"), 2, 10, QStringLiteral("0,0,-9.81"));
    ASSERT_FALSE(clip.isEmpty());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ItemSignals seen(host.cameraItem());
    const double viewPhi = 120.0;
    const QString out = path(QStringLiteral("first.mp4"));
    ASSERT_TRUE(convertWithStoredView(host, seen, clip, out, viewPhi, false));
    ASSERT_EQ(seen.errors.count(), 0);
    const QVector<double> times = videoFrameTimes(out);
    const QVector<double> inputTimes = videoFrameTimes(clip);
    ASSERT_EQ(times.size(), 2 * inputTimes.size() - 1);
    // The profile's view looks along yaw 90, as far from the stored view's
    // 120 as from its mirror 60.
    for (int frame : {0, 1, 19}) {
        const double ahead = straightAheadPsnr(out, 2 * frame, clip, frame, viewPhi, 0.0, path("psnr.txt"));
        const double mirrored = straightAheadPsnr(out, 2 * frame, clip, frame, 180.0 - viewPhi, 0.0, path("psnr.txt"));
        std::cout << "picture " << frame << ": stored view " << ahead << " dB, its mirror " << mirrored << " dB\n";
        EXPECT_GE(ahead, 15.0) << "picture " << frame;
        EXPECT_GE(ahead, mirrored + 3.0) << "picture " << frame;
    }
}

// A broadcast's first picture is the view of every later one. Its first set
// came before the lens meshes were laid for the output, and went down the
// GPU passes, whose picture was the sphere half a turn round from the CPU
// re-projection's (pictures 1-2 at 3-17 dB where 2-3 are alike).
TEST_F(Converting, FirstPictureOfABroadcastIsTheViewOfTheNext)
{
    RtmpPeer peer(path(QStringLiteral("nginxfirst")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    ClipClock held;
    held.still = true;
    // A camera at rest: its accelerometer says the same from the first
    // picture on.
    const QString camera = cameraClip(QStringLiteral("stillcamera.ts"), 10, 30, QStringLiteral("0,0,-9.81"), held);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    const QString key = QStringLiteral("first");
    const QString rec = peer.recording(key);
    {
        PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        item->setCurrentUrl(rtsp.url());
        item->startLiveStreamYoutube(peer.url(key), 1280, 720);
        ArrivedPictures arrived(rec);
        ASSERT_TRUE(zdtest::waitFor([&] { return arrived() >= 4; }, 120000)) << peer.log().toStdString();
        item->stopConverting(false);
    }
    ASSERT_TRUE(liveOutputsSent());
    peer.stopGracefully();
    // Picture a against picture b of the recording.
    const auto alike = [&](int a, int b) {
        const QString graph = QStringLiteral("[0:v]select=eq(n\\,%1),setpts=N[a];[1:v]select=eq(n\\,%2),setpts=N[b];"
                                             "[a][b]psnr=stats_file=%3")
                                  .arg(a)
                                  .arg(b)
                                  .arg(path("first-psnr.txt"));
        return ffmpegPsnr(rec, rec, graph, path("first-psnr.txt"));
    };
    const double first = alike(0, 1), later = alike(1, 2);
    std::cout << "pictures 1-2 " << first << " dB, 2-3 " << later << " dB\n";
    EXPECT_GE(later, 30.0);
    EXPECT_GE(first, 30.0);
}

// A live broadcast from end to end: the broadcast service creates and binds
// it on the simulated platform, the camera item encodes the camera's view
// into the ingest (nginx) at the chosen quality's size, the platform sees
// the stream arrive and the broadcast goes ready, testing, live with
// viewers; the user's stop completes it and ends the output. The stream key
// reaches no log line.
TEST_F(Converting, LiveBroadcastReachesTheIngestGoesLiveAndStops)
{
    RtmpPeer peer(path(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();
    const QString camera = cameraClip(QStringLiteral("camera.ts"), 20, 15);
    ASSERT_FALSE(camera.isEmpty());
    zdtest::RtspServer rtsp(camera);
    ASSERT_TRUE(rtsp.ok()) << rtsp.error().toStdString();

    // The platform over HTTPS with the test authority, and a user signed in
    // to its video side.
    const QSslConfiguration savedSsl = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = savedSsl;
    trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(trusting);
    struct RestoreSsl {
        QSslConfiguration saved;
        ~RestoreSsl() { QSslConfiguration::setDefaultConfiguration(saved); }
    } restoreSsl{savedSsl};
    zd::simvideo::SimVideoPlatform platform;
    platform.setClient("zd-test-client", "");
    platform.setStorageDir(path().toStdString());
    ASSERT_TRUE(platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"));
    const QString base = QString::fromStdString(platform.baseUrl());
    zd::sharing::VideoPlatformConfig config = zd::sharing::VideoPlatformConfig::defaults();
    config.google.clientId = QStringLiteral("zd-test-client");
    config.google.tokenUrl = QUrl(base + QStringLiteral("token"));
    config.google.accountUrl = QUrl(base + QStringLiteral("me"));
    config.youtubeApiUrl = QUrl(base + QStringLiteral("youtube/v3/"));
    config.youtubeIngestUrl = peer.url(QString()); // "rtmp://127.0.0.1:<port>/live/"
    SettingsManager store;
    SocialNetworkManager social(&store);
    social.setLoginSource([] { return QStringLiteral("demo@zelvo.test"); });
    social.setConfig(config);
    social.setAccessTokenForGoogle(QString::fromStdString(platform.issueTokens().first));
    ASSERT_TRUE(zdtest::waitFor([&] { return !social.googleName().isEmpty(); }, 20000));
    platform.setViewers(3);
    // The platform takes a stream as active once the ingest has its bytes.
    platform.setIngestProbe(
        [&peer](const std::string &key) { return QFileInfo(peer.recording(QString::fromStdString(key))).size() > 0; });
    StreamingQualities::instance()->updateQualityList(false);
    LiveStreamManager manager(&social, &store);
    manager.setConfig(config);
    manager.setTimings(300, 15000, 120000);
    QSignalSpy started(&manager, &LiveStreamManager::liveStreamIsStarted);
    QSignalSpy viewers(&manager, &LiveStreamManager::viewersCountRecieved);
    QSignalSpy errors(&manager, &LiveStreamManager::errorLiveStream);

    LogCapture log;
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ItemSignals seen(item);
    item->setCurrentUrl(rtsp.url());
    QObject::connect(&manager, &LiveStreamManager::needStartLiveStream, item,
                     [item](const QString &url, int w, int h) { item->startLiveStreamYoutube(url, w, h); });
    manager.startLiveBroadcasts(QStringLiteral("Roof"), QStringLiteral("Live from the roof"), 1, 1);

    ASSERT_TRUE(zdtest::waitFor([&] { return viewers.count() > 0 || errors.count() > 0; }, 120000))
        << peer.log().toStdString();
    ASSERT_EQ(errors.count(), 0) << errors.first().first().toString().toStdString();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(viewers.first().first().toString(), QStringLiteral("3"));
    ASSERT_EQ(platform.streams().size(), 1u);
    const QString key = QString::fromStdString(platform.streams().front().streamName);
    const QString rec = peer.recording(key);
    ASSERT_TRUE(zdtest::waitFor([&] { return QFileInfo(rec).size() > 50000; }, 60000));
    const QString streams = probeStreams(rec);
    EXPECT_TRUE(streams.contains("codec_name=h264|codec_type=video|width=1280|height=720")) << streams.toStdString();
    EXPECT_EQ(platform.broadcasts().front().lifeCycleSeen,
              (std::vector<std::string>{"created", "ready", "testing", "liveStarting", "live"}));

    manager.stopLiveStream();
    item->stopConverting(false);
    manager.stopTimer();
    EXPECT_FALSE(item->liveOutput());
    ASSERT_TRUE(zdtest::waitFor([&] { return platform.broadcasts().front().lifeCycle == "complete"; }, 15000));
    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(seen.errors.count(), 0);
    const QStringList leaks = log.matching(key);
    EXPECT_TRUE(leaks.isEmpty()) << leaks.join('\n').toStdString();
}
