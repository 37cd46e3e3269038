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
// Both sides are timed the same way by this process: from the user's stop
// of the sending broadcast (the line that asks the item's child to stop and
// start again at once; ffmpeg's SIGINT, the new ffmpeg launched right after)
// to the first picture of the new broadcast in the ingest's FLV recording,
// which this process reads as it grows, every few milliseconds (each figure
// is late by at most one such poll). Beside the item's figure: how much of
// it the stop and the start took on the window's thread. The sides take
// turns, the order turned round by round, each in a fresh process. A side
// whose new broadcast never reaches the ingest, or whose first broadcast
// never does, fails the run.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

// The pictures in an ingest's FLV recording, read as it grows: each poll
// reads only the bytes written since the last, so a poll costs a stat and a
// read, not a process. A picture is a video tag carrying coded pictures (an
// AVC tag of packet type 1); the decoder set-up before it is none.
class FlvPictures {
public:
    explicit FlvPictures(const QString &recording)
        : m_path(recording.toStdString())
    {}
    ~FlvPictures()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FlvPictures(const FlvPictures &) = delete;
    FlvPictures &operator=(const FlvPictures &) = delete;

    // The pictures recorded so far.
    int count()
    {
        if (m_fd < 0 && (m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            return 0;
        char chunk[1 << 16];
        ssize_t got;
        while ((got = ::read(m_fd, chunk, sizeof chunk)) > 0)
            m_buffer.append(chunk, int(got));
        parse();
        return m_pictures;
    }

private:
    static constexpr int kFileHeader = 9 + 4; // the header and the first tag size
    static constexpr int kTagHeader = 11;
    static constexpr int kTagTrailer = 4;
    static constexpr uint8_t kVideoTag = 9;
    static constexpr uint8_t kAvc = 7;

    static uint32_t bigEndian(const char *p, int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | uint8_t(p[i]);
        return v;
    }

    // Takes the whole tags in the buffer, leaving a partly written one.
    void parse()
    {
        if (!m_pastHeader) {
            if (m_buffer.size() < kFileHeader)
                return;
            if (!m_buffer.startsWith("FLV"))
                fail("%s is no FLV recording", m_path.c_str());
            m_buffer.remove(0, kFileHeader);
            m_pastHeader = true;
        }
        int at = 0;
        while (m_buffer.size() - at >= kTagHeader) {
            const char *tag = m_buffer.constData() + at;
            const int size = int(bigEndian(tag + 1, 3));
            if (m_buffer.size() - at < kTagHeader + size + kTagTrailer)
                break;
            if (uint8_t(tag[0]) == kVideoTag && size >= 2 && (uint8_t(tag[kTagHeader]) & 0x0F) == kAvc
                && tag[kTagHeader + 1] == 1)
                ++m_pictures;
            at += kTagHeader + size + kTagTrailer;
        }
        m_buffer.remove(0, at);
    }

    const std::string m_path;
    int m_fd = -1;
    QByteArray m_buffer;
    bool m_pastHeader = false;
    int m_pictures = 0;
};

// How often the recording is read: each figure is late by at most this.
constexpr int kPollMs = 5;

// Reads the recording until it has `pictures`; the seconds since `from`
// that took, or -1.
double waitForPictures(const QString &recording, int pictures, Clock::time_point from)
{
    FlvPictures flv(recording);
    while (secondsSince(from) * 1000 < kReachMs) {
        if (flv.count() >= pictures)
            return secondsSince(from);
        usleep(kPollMs * 1000);
    }
    return -1;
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
        const Clock::time_point asked = Clock::now();
        qInfo("restart asked");
        item->stopConverting(false);
        item->startLiveStreamYoutube(second, width, height);
        printf("started calls=%.4f\n", secondsSince(asked));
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

// With a trace asked for (ZD_BENCH_LOG), the stop and the new broadcast's
// first picture on the steady clock the child's messages are stamped with.
void printTrace(Clock::time_point stopped, double delay)
{
    if (!qEnvironmentVariableIsSet("ZD_BENCH_LOG"))
        return;
    const double at = std::chrono::duration<double>(stopped.time_since_epoch()).count();
    printf("trace: stop at %.3f, the new broadcast's first picture at the ingest %.3f\n", at, at + delay);
}

struct Side {
    double delay = -1;
    double calls = 0; // the item's stop and start on the window's thread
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
    if (waitForPictures(peer.recording(key + "a"), kSendingPictures, Clock::now()) < 0)
        fail("item: the first broadcast never reached the ingest (%d pictures; %s)",
             FlvPictures(peer.recording(key + "a")).count(), child.readAllStandardError().constData());
    const Clock::time_point stopped = Clock::now();
    child.write("restart\n");
    // Written only from an event loop or a wait: the poll below has none.
    if (!child.waitForBytesWritten(10000))
        fail("item: the child took no restart");
    Side side;
    side.delay = waitForPictures(peer.recording(key + "b"), 1, stopped);
    printTrace(stopped, side.delay);
    side.calls = zd::bench::reportField(readLine(child, "started", "item"), "calls");
    child.closeWriteChannel();
    if (!child.waitForFinished(30000))
        child.kill();
    if (side.delay < 0)
        fail("item: the new broadcast never reached the ingest");
    return side;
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
    if (waitForPictures(peer.recording(key + "a"), kSendingPictures, Clock::now()) < 0)
        fail("ffmpeg: the first broadcast never reached the ingest");
    const Clock::time_point stopped = Clock::now();
    stopFfmpeg(first);
    QProcess second;
    second.start("ffmpeg", ffmpegArgs(camera, peer.url(key + "b"), width, height, rate));
    if (!second.waitForStarted(10000))
        fail("ffmpeg did not start again");
    Side side;
    side.delay = waitForPictures(peer.recording(key + "b"), 1, stopped);
    printTrace(stopped, side.delay);
    stopFfmpeg(second);
    for (QProcess *p : {&first, &second})
        if (!p->waitForFinished(30000))
            p->kill();
    if (side.delay < 0)
        fail("ffmpeg: the new broadcast never reached the ingest (%s)", second.readAllStandardError().constData());
    return side;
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
        printf("round %d: item %.3f s (its stop and start %.3f s of it), ffmpeg %.3f s, ratio %.2f\n", round,
               item.delay, item.calls, ffmpeg.delay, ffmpeg.delay > 0 ? item.delay / ffmpeg.delay : 0.0);
        fflush(stdout);
    }
    return 0;
}
