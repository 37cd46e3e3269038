// The camera player item's live output as the program runs it: a live
// two-lens camera (the RTSP test peer serving a 1920x960 camera recording at
// 30 fps, with its sound) rendered as an equirectangular view and streamed by
// startLiveStreamYoutube to a loopback RTMP peer (nginx with its RTMP module,
// recording what it receives), against ffmpeg reading the same camera and
// streaming its v360 view with libx264 and the program's live settings (the
// same preset, profile, key-picture interval, no B-frames, the bit rate the
// program gives the size) and aac to the same peer.
//
// Four sides a round, each a fresh process streaming for the same time from
// a fresh camera peer, the order turned round by round: the item with the
// encoder the program picks for a broadcast, the item with libx264, ffmpeg,
// and ffmpeg with a view: its v360 picture also scaled to the window's size
// and shown by ffplay on the same cores, as the item shows its view while it
// broadcasts (ffmpeg alone draws nothing). Each side is timed from outside
// (its processor time by wait4, the process with its children) and runs on
// the two cores given (`--cores`, by taskset); the camera peer, nginx and
// this process stay on the others (`--peer-cores`). What reached the peer is
// counted by ffprobe in its recordings: pictures per second of the stream's
// own time line (and of the side's whole run: ffmpeg never leaves a picture
// out, and on busy cores falls behind the camera instead), the pictures in
// order, the sound with them. A side that
// ends early, or delivers pictures out of order or without their sound,
// fails the run once every round is printed.
//
// The goal: with either encoder, the item delivers at least 0.9 of the
// pictures ffmpeg delivers in every round ("met" or "not met"; the ratio
// against ffmpeg with a view is printed beside it).
//
//   bash scripts/with-test-env.sh build/bench/bench_live_output [seconds] [rounds] [WxH]
//       [--cores 6,7] [--peer-cores 5] [--sides pxfv]
//
// `--sides` runs some of the sides only (p the item with the program's
// encoder, x with libx264, f ffmpeg, v ffmpeg with a view), for a profile of
// one of them; it gives no verdict.
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/VideoEncoder.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "testing/rtmp/NginxRtmpPeer.h"

#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/CameraRecording.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QQuickView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zd::bench::fail;

constexpr int kFps = 30;
constexpr double kGoal = 0.9;
// The window the item shows its view in, and the size ffplay shows its in.
constexpr int kViewWidth = 1200;
constexpr int kViewHeight = 700;

std::atomic<int> g_skipped{0};
std::atomic<int> g_checks{0};

const char *encoderName(int type)
{
    switch (type) {
    case EditorSettings::LIBX264_CODEC: return "libx264";
    case EditorSettings::QSV_CODEC: return "h264_qsv";
    case EditorSettings::NATIVE_CODEC: return "Encodra";
    case EditorSettings::NO_CODEC: return "none";
    default: return "other";
    }
}

// The streaming side, in a process of its own: the camera item streams the
// camera's view for `seconds` with the program's encoder or libx264 and
// prints what its drawer skipped and how many pictures its encoder took.
int runLive(int argc, char **argv, const QString &camera, const QString &address, int width, int height, int seconds,
            bool libx264)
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
    // The item picked its encoder as it was made; the libx264 side overrides
    // that choice as a user's setting would.
    if (libx264)
        EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    const int type = EditorSettings::instance()->streamingType();
    // A stream that broke off before the end must not pass as a slow one.
    QString broke;
    QObject::connect(EncoderController::instance(), &EncoderController::streamNetworkError, item,
                     [&broke] { broke = QStringLiteral("the peer went away"); });
    QObject::connect(item, &GLItem_ZD::encodingError, item, [&broke](const QString &m) { broke = m; });
    // The window's passes, each drawn on screen.
    long long passes = 0;
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view, [&passes] { ++passes; }, Qt::QueuedConnection);
    item->setCurrentUrl(camera);
    item->startLiveStreamYoutube(address, width, height);
    zd::bench::runFor(seconds * 1000);
    if (!broke.isEmpty() || !item->liveOutput() || !EncoderController::instance()->isStreamOpened())
        fail("live: the stream ended early (%s)", broke.isEmpty() ? "closed" : qPrintable(broke));
    GLDrawer *drawer = item->drawer();
    const long long shown = drawer ? drawer->framesShown() : -1;
    const int taken = VideoEncoder::instance()->picturesTaken();
    const bool tooBig = EditorSettings::instance()->skipFrameCountTooBig();
    item->stopConverting(false);
    printf("encoder=%s shown=%lld taken=%d passes=%lld skipped=%d checks=%d skipFrameCountTooBig=%d", encoderName(type),
           shown, taken, passes, g_skipped.load(), g_checks.load(), int(tooBig));
    fflush(stdout);
    return 0;
}

// What a recording at the peer holds.
struct Received {
    int frames = 0;
    int outOfOrder = 0; // pictures whose time is not after the one before
    int soundPackets = 0;
    double soundSeconds = 0;
    std::string size; // "<width>x<height>"
    double seconds = 0;
};

std::vector<double> packetTimes(const std::string &file, const char *stream)
{
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                               "-of", "csv=p=0", file});
    if (!p.succeeded())
        fail("ffprobe could not read the packets of %s: %s", file.c_str(), p.err.c_str());
    std::vector<double> times;
    std::istringstream in(p.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A")
            times.push_back(std::atof(line.c_str()));
    return times;
}

Received probe(const std::string &file)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                               "-show_entries", "stream=width,height:format=duration",
                                                               "-of", "default=noprint_wrappers=1:nokey=1", file});
    int w = 0, h = 0;
    double duration = 0;
    if (!p.succeeded() || sscanf(p.out.c_str(), "%d %d %lf", &w, &h, &duration) != 3)
        fail("ffprobe could not read %s: %s", file.c_str(), p.err.c_str());
    Received r;
    r.size = std::to_string(w) + "x" + std::to_string(h);
    const std::vector<double> video = packetTimes(file, "v:0");
    r.frames = int(video.size());
    for (size_t i = 1; i < video.size(); ++i)
        r.outOfOrder += video[i] <= video[i - 1] ? 1 : 0;
    // The stream's own time line: from its first picture to one interval
    // after its last.
    r.seconds = video.empty() ? duration : video.back() - video.front() + 1.0 / kFps;
    const std::vector<double> sound = packetTimes(file, "a:0");
    r.soundPackets = int(sound.size());
    r.soundSeconds = sound.empty() ? 0 : sound.back() - sound.front();
    return r;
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

enum class Side { ItemProgram, ItemX264, Ffmpeg, FfmpegView };
constexpr Side kSides[] = {Side::ItemProgram, Side::ItemX264, Side::Ffmpeg, Side::FfmpegView};
constexpr int kSideCount = 4;

struct Setup {
    int seconds = 20;
    int rounds = 3;
    int width = 1920;
    int height = 1080;
    std::string cores = "6,7";
    std::string peerCores = "5";
    std::string sides = "pxfv"; // the sides run: letters of kSideLetters
    std::string self;
    std::string clip;
};

constexpr char kSideLetters[] = "pxfv";

// One side's round: what reached the peer and what the side cost.
struct Outcome {
    Received received;
    zd::bench::ProcessFigures process;
    std::string says;  // the item's own report
    std::string broke; // why the side ended early, empty when it did not
    double rate() const { return received.seconds > 0 ? received.frames / received.seconds : 0; }
    // Pictures per second of the side's whole run, start-up included: a
    // side that falls behind the camera delivers its pictures ever later.
    double wallRate() const { return process.wallSeconds > 0 ? received.frames / process.wallSeconds : 0; }
    double cores() const { return process.wallSeconds > 0 ? process.cpuSeconds / process.wallSeconds : 0; }
};

// The program's live settings for a picture of this height.
std::string bitRateFor(int height)
{
    switch (height) {
    case 480: return "1M";
    case 720: return "2M";
    case 1080: return "4M";
    default: return "8M";
    }
}

std::string ffmpegEncoding(const Setup &s)
{
    return "-c:v libx264 -preset faster -profile:v main -g 20 -bf 0 -b:v " + bitRateFor(s.height)
        + " -pix_fmt yuv420p -c:a aac -f flv";
}

std::string v360(int width, int height)
{
    return "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=" + std::to_string(width)
        + ":h=" + std::to_string(height);
}

std::vector<std::string> sideCommand(Side side, const Setup &s, const std::string &camera, const std::string &address)
{
    const std::vector<std::string> pinned = {"taskset", "-c", s.cores};
    std::vector<std::string> argv = pinned;
    // Read for the same time by the stream's own clock, for every output.
    const std::string input = "ffmpeg -hide_banner -nostdin -loglevel error -rtsp_transport tcp -t "
        + std::to_string(s.seconds) + " -i '" + camera + "'";
    switch (side) {
    case Side::ItemProgram:
    case Side::ItemX264:
        argv.insert(argv.end(),
                    {s.self, "--live-child", camera, address, std::to_string(s.width), std::to_string(s.height),
                     std::to_string(s.seconds), side == Side::ItemX264 ? "libx264" : "program"});
        return argv;
    case Side::Ffmpeg:
        argv.insert(
            argv.end(),
            {"sh", "-c", input + " -vf " + v360(s.width, s.height) + " " + ffmpegEncoding(s) + " '" + address + "'"});
        return argv;
    case Side::FfmpegView: {
        // The view as the item's window shows it: the unwrapped picture fit
        // into the window, drawn by ffplay; the pipe carries it raw.
        const std::string graph = "[0:v]" + v360(s.width, s.height) + ",split=2[out][view];[view]scale="
            + std::to_string(kViewWidth) + ":" + std::to_string(kViewWidth / 2) + "[shown]";
        const std::string ff = input + " -filter_complex '" + graph + "' -map '[out]' -map 0:a " + ffmpegEncoding(s)
            + " '" + address + "' -map '[shown]' -c:v rawvideo -f nut -";
        const std::string play = "ffplay -hide_banner -loglevel error -autoexit -an -x " + std::to_string(kViewWidth)
            + " -y " + std::to_string(kViewHeight) + " -";
        argv.insert(argv.end(), {"bash", "-c", "set -o pipefail; " + ff + " | " + play});
        return argv;
    }
    }
    return argv;
}

const char *sideName(Side side)
{
    switch (side) {
    case Side::ItemProgram: return "item, program's encoder";
    case Side::ItemX264: return "item, libx264";
    case Side::Ffmpeg: return "ffmpeg (no view)";
    case Side::FfmpegView: return "ffmpeg + ffplay view";
    }
    return "";
}

Outcome runSide(Side side, const Setup &s, zdtest::NginxRtmpPeer &peer, const std::string &name)
{
    Outcome o;
    {
        CameraPeer camera(s.clip);
        o.process = zd::bench::runProcess(
            sideCommand(side, s, camera.url().toStdString(), peer.url(QString::fromStdString(name)).toStdString()));
    }
    if (!o.process.succeeded()) {
        // The end of what it said tells why it stopped.
        const std::string &err = o.process.err;
        o.broke = (o.process.exitedNormally ? "exit " + std::to_string(o.process.exitCode) : std::string("killed"))
            + ": " + err.substr(err.size() > 800 ? err.size() - 800 : 0);
        return o;
    }
    if (side == Side::ItemProgram || side == Side::ItemX264) {
        // The child's own report is its last line (libraries print on its
        // standard output too).
        o.says = o.process.out.substr(std::min(o.process.out.size(), o.process.out.rfind("encoder=")));
    }
    QThread::msleep(1000); // nginx closes its recording
    o.received = probe(peer.recording(QString::fromStdString(name)).toStdString());
    const Received &r = o.received;
    if (r.frames <= 0)
        o.broke = "nothing reached the peer";
    else if (r.outOfOrder > 0)
        o.broke = std::to_string(r.outOfOrder) + " pictures out of order";
    else if (r.soundPackets <= 0 || r.soundSeconds < r.seconds - 1.0)
        o.broke = "sound " + std::to_string(r.soundSeconds) + " s of the pictures' " + std::to_string(r.seconds);
    // ffmpeg stops by the stream's own clock: less than asked for means the
    // camera or the peer went away, not that it was slow.
    else if ((side == Side::Ffmpeg || side == Side::FfmpegView) && r.seconds < s.seconds - 1)
        o.broke = "the stream ended early (" + std::to_string(r.seconds) + " s)";
    return o;
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// This process, the camera peers and nginx run on the peer cores; each side
// is pinned to its own by taskset.
void pinSelf(const std::string &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(cores);
    std::string part;
    while (std::getline(in, part, ','))
        CPU_SET(std::atoi(part.c_str()), &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0)
        fail("cannot pin the benchmark to cores %s", cores.c_str());
}

Setup parse(int argc, char **argv)
{
    Setup s;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cores" && i + 1 < argc)
            s.cores = argv[++i];
        else if (a == "--peer-cores" && i + 1 < argc)
            s.peerCores = argv[++i];
        else if (a == "--sides" && i + 1 < argc)
            s.sides = argv[++i];
        else if (positional == 0 && ++positional)
            s.seconds = std::atoi(a.c_str());
        else if (positional == 1 && ++positional)
            s.rounds = std::atoi(a.c_str());
        else if (positional == 2 && ++positional && sscanf(a.c_str(), "%dx%d", &s.width, &s.height) != 2)
            fail("usage: bench_live_output [seconds] [rounds] [WxH] [--cores A,B] [--peer-cores C]");
    }
    if (s.seconds < 6 || s.rounds < 1 || s.width < 16 || s.height < 16)
        fail("usage: bench_live_output [seconds, at least 6] [rounds] [WxH] [--cores A,B] [--peer-cores C]");
    return s;
}

void printOutcome(Side side, const Outcome &o, const Outcome &ffmpeg, const Outcome &ffmpegView, int seconds)
{
    const Received &r = o.received;
    printf("    %-24s %4d pictures (%s, %.1f s, sound %.1f s) = %5.2f /s, %.2f cores (%.1f s CPU in %.1f s, %.0f ms "
           "a picture)",
           sideName(side), r.frames, r.size.c_str(), r.seconds, r.soundSeconds, o.rate(), o.cores(),
           o.process.cpuSeconds, o.process.wallSeconds, r.frames > 0 ? 1000.0 * o.process.cpuSeconds / r.frames : 0.0);
    // ffmpeg reads the camera as fast as it can encode: a side that took
    // longer than the stream sent its pictures ever later.
    if ((side == Side::Ffmpeg || side == Side::FfmpegView) && o.process.wallSeconds > seconds + 1.0)
        printf(", %.1f s behind the camera at the end", o.process.wallSeconds - seconds);
    printf(", %.2f /s of the whole run", o.wallRate());
    if (side == Side::ItemProgram || side == Side::ItemX264)
        printf("; / ffmpeg %.2f (whole runs %.2f), / ffmpeg + view %.2f (%.2f) [%s]",
               ffmpeg.rate() > 0 ? o.rate() / ffmpeg.rate() : 0,
               ffmpeg.wallRate() > 0 ? o.wallRate() / ffmpeg.wallRate() : 0,
               ffmpegView.rate() > 0 ? o.rate() / ffmpegView.rate() : 0,
               ffmpegView.wallRate() > 0 ? o.wallRate() / ffmpegView.wallRate() : 0, o.says.c_str());
    if (!o.broke.empty())
        printf(" FAILED: %s", o.broke.c_str());
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 7 && std::strcmp(argv[1], "--live-child") == 0)
        return runLive(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]),
                       std::atoi(argv[5]), std::atoi(argv[6]), std::strcmp(argv[7], "libx264") == 0);
    Setup s = parse(argc, argv);
    pinSelf(s.peerCores);

    QTemporaryDir dir;
    s.clip = dir.filePath("camera.ts").toStdString();
    // Long enough for every side, each reading from its start.
    zd::bench::makeCameraRecording(dir.path(), s.seconds + 15, kFps, s.clip);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        fail("cannot find this program");
    s.self = self;
    zdtest::NginxRtmpPeer peer(dir.filePath("nginx"));
    if (!peer.ok())
        fail("nginx-rtmp did not start or does not listen");

    printf("Live output of a 30 fps 1920x960 two-lens camera (RTSP, with sound) to nginx-rtmp at %dx%d, %d s a side, "
           "%d rounds; sides on cores %s, camera peer and nginx on %s; machine load %.1f\n",
           s.width, s.height, s.seconds, s.rounds, s.cores.c_str(), s.peerCores.c_str(), loadAverage());
    printf("  (the item draws its view in a %dx%d window while it broadcasts; ffmpeg alone draws nothing, "
           "ffmpeg + ffplay shows its picture in a window of the same size)\n",
           kViewWidth, kViewHeight);
    bool failed = false;
    int missed[2] = {0, 0};
    for (int round = 0; round < s.rounds; ++round) {
        Outcome outcomes[kSideCount];
        for (int i = 0; i < kSideCount; ++i) {
            const int k = round % 2 == 0 ? i : kSideCount - 1 - i;
            if (s.sides.find(kSideLetters[k]) == std::string::npos)
                continue;
            const std::string name = "r" + std::to_string(round) + "s" + std::to_string(k);
            outcomes[k] = runSide(kSides[k], s, peer, name);
        }
        printf("  round %d (%s first; load %.1f):\n", round + 1, sideName(kSides[round % 2 == 0 ? 0 : kSideCount - 1]),
               loadAverage());
        const Outcome &ffmpeg = outcomes[int(Side::Ffmpeg)];
        for (int k = 0; k < kSideCount; ++k) {
            if (s.sides.find(kSideLetters[k]) == std::string::npos)
                continue;
            printOutcome(kSides[k], outcomes[k], ffmpeg, outcomes[int(Side::FfmpegView)], s.seconds);
            failed = failed || !outcomes[k].broke.empty();
        }
        for (int k = 0; k < 2; ++k)
            if (ffmpeg.rate() <= 0 || outcomes[k].rate() < kGoal * ffmpeg.rate())
                ++missed[k];
        fflush(stdout);
    }
    if (s.sides != kSideLetters) {
        printf("(not every side ran: no verdict)\n");
        return failed ? 1 : 0;
    }
    for (int k = 0; k < 2; ++k)
        printf("%s: at least %.1f of ffmpeg's pictures in every round: %s (%d of %d rounds below)\n",
               sideName(kSides[k]), kGoal, missed[k] == 0 ? "met" : "not met", missed[k], s.rounds);
    if (failed)
        fail("a side ended early or delivered a broken stream (see above)");
    return 0;
}
