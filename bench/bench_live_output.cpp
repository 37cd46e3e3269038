// The camera player item's live output as the program runs it: a live
// two-lens camera (the RTSP test peer serving a camera recording at 30 fps)
// rendered as an equirectangular view and streamed by startLiveStreamYoutube
// to a loopback RTMP peer (nginx with its RTMP module, recording what it
// receives), at 1280x720 and 1920x1080. Next to it, ffmpeg reads the same
// camera and streams its v360 view with libx264 to the same peer. Both sides
// are fresh processes streaming for the same time; the frames that reached
// the peer are counted by ffprobe in its recordings, and the item's side also
// reports the frames its drawer skipped (the skip counter of the five-second
// checks). The benchmark fails when either side delivers nothing.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_live_output [seconds, default 20]
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "testing/rtmp/NginxRtmpPeer.h"

#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/CameraRecording.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using zd::bench::fail;

constexpr int kFps = 30;

std::atomic<int> g_skipped{0};
std::atomic<int> g_checks{0};

// The streaming side, in a process of its own: the camera item streams the
// camera's view for `seconds` and prints what its drawer skipped.
int runLive(int argc, char **argv, const QString &camera, const QString &address, int width, int height, int seconds)
{
    zd::bench::preparePlayerProcess();
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
        static const QString skipLine = QStringLiteral("[GLItem_ZD]: Skipped frames count: ");
        if (m.startsWith(skipLine)) {
            g_skipped += m.mid(skipLine.size()).trimmed().toInt();
            ++g_checks;
        }
        if (t >= QtWarningMsg)
            fprintf(stderr, "%s\n", qPrintable(m));
    });

    QQuickView view;
    GLItem_ZD *item = zd::bench::showCameraItem(view, "live");
    QTimer page;
    QObject::connect(&page, &QTimer::timeout, [&] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
    // The peer encodes with libx264, and so does this side.
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    // A stream that broke off before the end must not pass as a slow one.
    QString broke;
    QObject::connect(EncoderController::instance(), &EncoderController::streamNetworkError, item,
                     [&broke] { broke = QStringLiteral("the peer went away"); });
    QObject::connect(item, &GLItem_ZD::encodingError, item, [&broke](const QString &m) { broke = m; });
    item->setCurrentUrl(camera);
    item->startLiveStreamYoutube(address, width, height);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!broke.isEmpty() || !item->liveOutput() || !EncoderController::instance()->isStreamOpened())
        fail("live: the stream ended early (%s)", broke.isEmpty() ? "closed" : qPrintable(broke));
    GLDrawer *drawer = item->drawer();
    const long long shown = drawer ? drawer->framesShown() : -1;
    const bool tooBig = EditorSettings::instance()->skipFrameCountTooBig();
    item->stopConverting(false);
    printf("shown=%lld skipped=%d checks=%d skipFrameCountTooBig=%d", shown, g_skipped.load(), g_checks.load(),
           int(tooBig));
    fflush(stdout);
    return 0;
}

// The RTSP test peer serving `file` at its own pace (with its sound).
class CameraPeer {
public:
    explicit CameraPeer(const std::string &file)
    {
        m_process.start(ZD_RTSP_SERVER, {"--audio", QString::fromStdString(file)});
        if (!m_process.waitForStarted(5000))
            fail("the RTSP peer did not start");
        for (int i = 0; i < 100 && m_url.isEmpty(); ++i) {
            if (m_process.canReadLine() || m_process.waitForReadyRead(100)) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith("rtsp://"))
                    m_url = QString::fromUtf8(line) + QStringLiteral("stream");
            }
        }
        if (m_url.isEmpty())
            fail("the RTSP peer gave no address");
    }
    ~CameraPeer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    QString url() const { return m_url; }

private:
    QProcess m_process;
    QString m_url;
};

// What a recording at the peer holds.
struct Received {
    int frames = 0;
    std::string size; // "<width>x<height>"
    double seconds = 0;
};

Received probe(const std::string &file)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_packets,width,height:format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file});
    int w = 0, h = 0, n = 0;
    double duration = 0;
    if (!p.succeeded() || sscanf(p.out.c_str(), "%d %d %d %lf", &w, &h, &n, &duration) != 4)
        fail("ffprobe could not read %s: %s", file.c_str(), p.err.c_str());
    return {n, std::to_string(w) + "x" + std::to_string(h), duration};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 6 && std::strcmp(argv[1], "--live-child") == 0)
        return runLive(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]),
                       std::atoi(argv[5]), std::atoi(argv[6]));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (seconds < 6)
        fail("usage: bench_live_output [seconds, at least 6]");

    QTemporaryDir dir;
    const std::string clip = dir.filePath("camera.ts").toStdString();
    // Long enough for both sides of both sizes, each reading from its start.
    zd::bench::makeCameraRecording(dir.path(), seconds + 15, kFps, clip);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        fail("cannot find this program");
    zdtest::NginxRtmpPeer peer(dir.filePath("nginx"));
    if (!peer.ok())
        fail("nginx-rtmp did not start or does not listen");

    printf("Live output of a 30 fps 1920x960 two-lens camera (RTSP) to nginx-rtmp for %d s (fresh processes)\n",
           seconds);
    const struct {
        int width, height;
    } sizes[] = {{1280, 720}, {1920, 1080}};
    for (const auto &size : sizes) {
        const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
        std::string oursSays;
        {
            CameraPeer camera(clip);
            const zd::bench::ProcessFigures ours = zd::bench::runProcess(
                {self, "--live-child", camera.url().toStdString(),
                 peer.url(QString::fromStdString("ours" + tag)).toStdString(), std::to_string(size.width),
                 std::to_string(size.height), std::to_string(seconds)});
            if (!ours.succeeded())
                fail("the live child failed (exit %d):\n%s", ours.exitCode, ours.err.c_str());
            // The child's own report is its last line (libraries print on
            // its standard output too).
            oursSays = ours.out.substr(std::min(ours.out.size(), ours.out.rfind("shown=")));
        }
        {
            CameraPeer camera(clip);
            const std::string filter = "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w="
                + std::to_string(size.width) + ":h=" + std::to_string(size.height);
            const zd::bench::ProcessFigures ff =
                zd::bench::runProcess({"ffmpeg",
                                       "-hide_banner",
                                       "-nostdin",
                                       "-rtsp_transport",
                                       "tcp",
                                       "-i",
                                       camera.url().toStdString(),
                                       "-t",
                                       std::to_string(seconds),
                                       "-vf",
                                       filter,
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "faster",
                                       "-profile:v",
                                       "main",
                                       "-g",
                                       "20",
                                       "-bf",
                                       "0",
                                       "-b:v",
                                       "6M",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "aac",
                                       "-f",
                                       "flv",
                                       peer.url(QString::fromStdString("ffmpeg" + tag)).toStdString()});
            if (!ff.succeeded())
                fail("ffmpeg failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
        }
        QThread::msleep(1000); // nginx closes its recordings
        const Received ours = probe(peer.recording(QString::fromStdString("ours" + tag)).toStdString());
        const Received theirs = probe(peer.recording(QString::fromStdString("ffmpeg" + tag)).toStdString());
        if (ours.frames <= 0 || theirs.frames <= 0)
            fail("%s: nothing reached the peer (ours %d, ffmpeg %d)", tag.c_str(), ours.frames, theirs.frames);
        // ffmpeg stops by the stream's own clock: less than asked for means
        // the camera or the peer went away, not that it was slow.
        if (theirs.seconds < seconds - 1)
            fail("%s: ffmpeg's stream ended early (%.1f of %d s)", tag.c_str(), theirs.seconds, seconds);
        printf("  %s camera player item: %d frames (%s, %.1f s) = %.2f frames/s at the peer [%s]\n", tag.c_str(),
               ours.frames, ours.size.c_str(), ours.seconds, double(ours.frames) / seconds, oursSays.c_str());
        printf("  %s ffmpeg (v360, x264): %d frames (%s, %.1f s) = %.2f frames/s at the peer\n", tag.c_str(),
               theirs.frames, theirs.size.c_str(), theirs.seconds, double(theirs.frames) / seconds);
    }
    return 0;
}
