// How long a user who stops a sending broadcast and starts another at once
// waits for the new one to reach the ingest: the camera item broadcasts a
// two-lens camera recording (1920x960 at 30 fps, with its sound) as a
// 3840x1920 view with libx264 to a loopback RTMP peer (nginx with its RTMP
// module, recording what it receives); once the ingest has had pictures of
// it for a while, the item is stopped and a new broadcast started at once.
// Against it, ffmpeg streaming the same recording's v360 view at the same
// size, with libx264 and aac, stopped the way a user stops it (SIGINT) and a
// new ffmpeg started at once.
//
// Both sides are timed the same way by this process: from the start of the
// new broadcast (the item's child says it returned from starting it; the new
// ffmpeg was launched) to the first picture of it in the ingest's recording
// (read by ffprobe every few tens of milliseconds: each figure is late by at
// most one such read, printed beside it). The sides take turns, the order
// turned round by round, each in a fresh process. A side whose new broadcast
// never reaches the ingest, or whose first broadcast never does, fails the
// run.
//
//   bash scripts/with-test-env.sh build/bench/bench_live_restart [rounds] [WxH]
#include "media/encoder/EditorSettings.h"
#include "media/encoder/VideoEncoder.h"
#include "player/GLItem_ZD.h"
#include "testing/rtmp/NginxRtmpPeer.h"

#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/CameraRecording.h"

#include <QApplication>
#include <QProcess>
#include <QQuickView>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using zd::bench::fail;
using zdtest::NginxRtmpPeer;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
// Pictures the first broadcast has at the ingest before it is stopped.
constexpr int kSendingPictures = 15;
// How long either broadcast may take to reach the ingest.
constexpr int kReachMs = 120000;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Pictures in the ingest's recording so far (0 while it has none, or no file).
int picturesAt(const QString &recording)
{
    if (!QFile::exists(recording))
        return 0;
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", recording.toStdString()});
    return p.succeeded() ? std::atoi(p.out.c_str()) : 0;
}

// Reads the recording until it has `pictures`; the seconds that took, and
// how long the last read took (how late the figure may be).
struct Reached {
    double seconds = -1;
    double lastRead = 0;
};

Reached waitForPictures(const QString &recording, int pictures, Clock::time_point from)
{
    Reached r;
    while (secondsSince(from) * 1000 < kReachMs) {
        const Clock::time_point read = Clock::now();
        const bool there = picturesAt(recording) >= pictures;
        r.lastRead = secondsSince(read);
        if (there) {
            r.seconds = secondsSince(from);
            return r;
        }
        usleep(20000);
    }
    return r;
}

// The item's child: broadcasts `first`, and once the parent says so (a line
// on standard input) stops it and starts `second` at once, saying so; ends
// when its input closes.
int runItem(int argc, char **argv, const QString &camera, const QString &first, const QString &second, int width,
            int height)
{
    zd::bench::preparePlayerProcess();
    QApplication app(argc, argv);
    zd::bench::printWarningsOnly();
    QQuickView view;
    GLItem_ZD *item = zd::bench::showCameraItem(view, "restart");
    QTimer page;
    zd::bench::initializeAsThePageDoes(page, item);
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    item->setCurrentUrl(camera);
    item->startLiveStreamYoutube(first, width, height);
    printf("rate=%d\n", EditorSettings::instance()->bitRate());
    fflush(stdout);
    bool restarted = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64];
        if (read(STDIN_FILENO, line, sizeof(line)) <= 0) {
            input.setEnabled(false);
            item->stopConverting(false);
            app.quit();
            return;
        }
        if (restarted)
            return;
        restarted = true;
        item->stopConverting(false);
        item->startLiveStreamYoutube(second, width, height);
        printf("started\n");
        fflush(stdout);
    });
    return app.exec();
}

// The child's next line that starts with `start` (the libraries it loads
// print lines of their own).
std::string readLine(QProcess &child, const char *start, const char *who)
{
    for (;;) {
        while (!child.canReadLine())
            if (!child.waitForReadyRead(kReachMs))
                fail("%s: the child said no %s (%s)", who, start, child.readAllStandardError().constData());
        const std::string line = child.readLine().trimmed().toStdString();
        if (line.rfind(start, 0) == 0)
            return line;
    }
}

struct Side {
    double delay = -1;
    double lastRead = 0;
};

Side runItemSide(const std::string &self, const QString &camera, const NginxRtmpPeer &peer, const QString &key,
                 int width, int height, int *rate)
{
    QProcess child;
    child.start(QString::fromStdString(self),
                {QStringLiteral("--item-child"), camera, peer.url(key + "a"), peer.url(key + "b"),
                 QString::number(width), QString::number(height)});
    if (!child.waitForStarted(10000))
        fail("item: the child did not start");
    const std::string said = readLine(child, "rate=", "item");
    *rate = int(zd::bench::reportField(said, "rate"));
    if (waitForPictures(peer.recording(key + "a"), kSendingPictures, Clock::now()).seconds < 0)
        fail("item: the first broadcast never reached the ingest (%d pictures; %s)",
             picturesAt(peer.recording(key + "a")), child.readAllStandardError().constData());
    child.write("restart\n");
    readLine(child, "started", "item");
    const Reached reached = waitForPictures(peer.recording(key + "b"), 1, Clock::now());
    child.closeWriteChannel();
    if (!child.waitForFinished(30000))
        child.kill();
    if (reached.seconds < 0)
        fail("item: the new broadcast never reached the ingest");
    return {reached.seconds, reached.lastRead};
}

QStringList ffmpegArgs(const QString &camera, const QString &address, int width, int height, int rate)
{
    return {"-hide_banner",
            "-nostdin",
            "-loglevel",
            "error",
            "-re",
            "-stream_loop",
            "-1",
            "-i",
            camera,
            "-vf",
            QStringLiteral("v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=%1:h=%2").arg(width).arg(height),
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
            QString::number(rate),
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-f",
            "flv",
            address};
}

void stopFfmpeg(QProcess &ffmpeg)
{
    ::kill(pid_t(ffmpeg.processId()), SIGINT);
}

Side runFfmpegSide(const QString &camera, const NginxRtmpPeer &peer, const QString &key, int width, int height,
                   int rate)
{
    QProcess first;
    first.start("ffmpeg", ffmpegArgs(camera, peer.url(key + "a"), width, height, rate));
    if (!first.waitForStarted(10000))
        fail("ffmpeg did not start");
    if (waitForPictures(peer.recording(key + "a"), kSendingPictures, Clock::now()).seconds < 0)
        fail("ffmpeg: the first broadcast never reached the ingest");
    stopFfmpeg(first);
    QProcess second;
    second.start("ffmpeg", ffmpegArgs(camera, peer.url(key + "b"), width, height, rate));
    const Clock::time_point started = Clock::now();
    if (!second.waitForStarted(10000))
        fail("ffmpeg did not start again");
    const Reached reached = waitForPictures(peer.recording(key + "b"), 1, started);
    stopFfmpeg(second);
    for (QProcess *p : {&first, &second})
        if (!p->waitForFinished(30000))
            p->kill();
    if (reached.seconds < 0)
        fail("ffmpeg: the new broadcast never reached the ingest (%s)", second.readAllStandardError().constData());
    return {reached.seconds, reached.lastRead};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::string(argv[1]) == "--item-child")
        return runItem(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       QString::fromLocal8Bit(argv[4]), atoi(argv[5]), atoi(argv[6]));
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    int width = 3840, height = 1920;
    if (argc > 2 && sscanf(argv[2], "%dx%d", &width, &height) != 2)
        fail("size: WxH, not %s", argv[2]);
    QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder");
    const std::string clip = (dir.path() + QStringLiteral("/camera.ts")).toStdString();
    zd::bench::makeCameraRecording(dir.path(), 30, kFps, clip);
    NginxRtmpPeer peer(dir.path() + QStringLiteral("/nginx"));
    if (!peer.ok())
        fail("nginx did not start: %s", qPrintable(peer.log()));
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const QString camera = QString::fromStdString(clip);
    printf("restart of a sending %dx%d broadcast: seconds from the new start to its first picture at the ingest\n",
           width, height);
    int rate = 0;
    for (int round = 1; round <= rounds; ++round) {
        Side item, ffmpeg;
        // The item goes first in the first round: ffmpeg takes the rate it reports.
        for (int turn = 0; turn < 2; ++turn) {
            const bool itemNow = (turn == 0) == (round % 2 == 1);
            const QString key = QStringLiteral("r%1%2").arg(round).arg(itemNow ? "item" : "ffmpeg");
            if (itemNow)
                item = runItemSide(self, camera, peer, key, width, height, &rate);
            else
                ffmpeg = runFfmpegSide(camera, peer, key, width, height, rate > 0 ? rate : 8000000);
        }
        printf("round %d: item %.3f s (read %.3f s), ffmpeg %.3f s (read %.3f s), ratio %.2f\n", round, item.delay,
               item.lastRead, ffmpeg.delay, ffmpeg.lastRead, ffmpeg.delay > 0 ? item.delay / ffmpeg.delay : 0.0);
        fflush(stdout);
    }
    return 0;
}
