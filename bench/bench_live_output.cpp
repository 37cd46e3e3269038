// The camera player item's live output as the program runs it: a live
// two-lens camera (the RTSP test peer serving a 1920x960 camera recording at
// 30 fps, with its sound) rendered as an equirectangular view and streamed by
// startLiveStreamYoutube to a loopback RTMP peer (nginx with its RTMP module,
// recording what it receives), against ffmpeg reading the same camera and
// streaming its v360 view with libx264 and the program's live settings (the
// same preset, profile, key-picture interval, no B-frames, the bit rate the
// item streams at, its eight slice threads) and aac to the same peer.
//
// Four sides a round, each a fresh process streaming for the same time from
// a fresh camera peer, the order turned round by round: the item with the
// encoder the program picks for a broadcast, the item with libx264, ffmpeg,
// and ffmpeg with a view: its v360 picture also scaled to the window's size
// and shown by ffplay on the same cores, as the item shows its view while it
// broadcasts (ffmpeg alone draws nothing). Each item side is compared with
// ffmpeg at its own bit rate: the program's encoder takes the rate its
// library's presets allow for the height (4 Mbit/s at 960 rows, where the
// program asks 8), so where the two item sides' rates differ a fifth side,
// ffmpeg at the program's encoder's rate, runs too. The rates are the ones
// the item sides report in the first round (they run first there); a run
// without them takes the program's rule for the height. Each side is timed from outside
// (its processor time by wait4, the process with its children) and runs on
// the two cores given (`--cores`, by taskset); the camera peer, nginx and
// this process stay on the others (`--peer-cores`). What reached the peer is
// counted by ffprobe in its recordings: pictures per second of the side's
// whole run (ffmpeg never leaves a picture out, and on busy cores falls
// behind the camera instead, while the item keeps up and leaves sets out),
// and beside it how far the side fell behind the camera from its first
// picture to its last (the wall time between the two reaching the peer,
// less the stream time between them), the pictures per second of the
// stream's own time line, the bit rate of its pictures, and where its sound
// ends against its pictures. A side that ends early, delivers pictures out
// of order, or whose sound ends more than 0.5 s before its pictures, fails
// the run once every round is printed.
//
// One difference stays: ffmpeg codes every picture of the camera, while the
// item leaves sets out when it falls behind. Its libx264 counts pictures at
// the output's own rate, so a picture gets the same share of the bit rate
// either way and the item's stream carries less than the asked rate when
// it leaves sets out; paced by the pictures' times instead, x264 spread the
// rate over fewer, dearer pictures (trellis above all). The bits a picture
// are printed for every side.
//
// The goal: with either encoder, the item delivers at least 0.9 of the
// pictures a second of its whole run that ffmpeg at the same bit rate
// delivers, in every round ("met" or "not met"; how far each fell behind is
// printed beside it, and the ratio against ffmpeg with a view).
//
//   bash scripts/with-test-env.sh build/bench/bench_live_output [seconds] [rounds] [WxH]
//       [--cores 6,7] [--peer-cores 5] [--sides pxfnv]
//
// Sizes worth running: 1920x960 (the camera's own, both encoders),
// 2560x1440 and 1280x720. `--sides` runs some of the sides only (p the item
// with the program's encoder, x with libx264, f ffmpeg, n ffmpeg at the
// program's encoder's rate, v ffmpeg with a view), for a profile of one of
// them; it gives no verdict.
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/StreamingQualities.h"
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zd::bench::fail;

constexpr int kFps = 30;
constexpr double kGoal = 0.9;
// The most the sound may end before the pictures.
constexpr double kSoundShortBy = 0.5;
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
    zd::bench::initializeAsThePageDoes(page, item);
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
    // The rate the output was opened with (the program's encoder's library
    // may allow less than the program asks for).
    const int rate = EditorSettings::instance()->bitRate();
    item->stopConverting(false);
    printf("encoder=%s rate=%d shown=%lld taken=%d passes=%lld skipped=%d checks=%d skipFrameCountTooBig=%d",
           encoderName(type), rate, shown, taken, passes, g_skipped.load(), g_checks.load(), int(tooBig));
    fflush(stdout);
    return 0;
}

// What a recording at the peer holds.
struct Received {
    int frames = 0;
    int outOfOrder = 0; // pictures whose time is not after the one before
    int soundPackets = 0;
    double soundSeconds = 0;
    // The last sound packet's time less the last picture's: below zero,
    // the sound ends first.
    double soundEndsAfter = 0;
    double videoBits = 0;
    std::string size; // "<width>x<height>"
    double seconds = 0;
    double bitRate() const { return seconds > 0 ? videoBits / seconds : 0; }
    double bitsAPicture() const { return frames > 0 ? videoBits / frames : 0; }
};

struct Packets {
    std::vector<double> times;
    double bytes = 0;
};

Packets packetsOf(const std::string &file, const char *stream)
{
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                               "packet=pts_time,size", "-of", "csv=p=0", file});
    if (!p.succeeded())
        fail("ffprobe could not read the packets of %s: %s", file.c_str(), p.err.c_str());
    Packets packets;
    std::istringstream in(p.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        const std::string time = line.substr(0, comma);
        if (time.empty() || time == "N/A")
            continue;
        packets.times.push_back(std::atof(time.c_str()));
        if (comma != std::string::npos)
            packets.bytes += std::atof(line.c_str() + comma + 1);
    }
    return packets;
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
    const Packets pictures = packetsOf(file, "v:0");
    const std::vector<double> &video = pictures.times;
    r.frames = int(video.size());
    r.videoBits = 8.0 * pictures.bytes;
    for (size_t i = 1; i < video.size(); ++i)
        r.outOfOrder += video[i] <= video[i - 1] ? 1 : 0;
    // The stream's own time line: from its first picture to one interval
    // after its last.
    r.seconds = video.empty() ? duration : video.back() - video.front() + 1.0 / kFps;
    const std::vector<double> sound = packetsOf(file, "a:0").times;
    r.soundPackets = int(sound.size());
    r.soundSeconds = sound.empty() ? 0 : sound.back() - sound.front();
    r.soundEndsAfter = sound.empty() || video.empty() ? -r.seconds : sound.back() - video.back();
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

enum class Side { ItemProgram, ItemX264, Ffmpeg, FfmpegAtProgramRate, FfmpegView };
constexpr Side kSides[] = {Side::ItemProgram, Side::ItemX264, Side::Ffmpeg, Side::FfmpegAtProgramRate,
                           Side::FfmpegView};
constexpr int kSideCount = 5;
constexpr char kSideLetters[] = "pxfnv";

bool isItem(Side side)
{
    return side == Side::ItemProgram || side == Side::ItemX264;
}

struct Setup {
    int seconds = 20;
    int rounds = 3;
    int width = 1920;
    int height = 1080;
    std::string cores = "6,7";
    std::string peerCores = "5";
    std::string sides = kSideLetters; // the sides run
    std::string self;
    std::string clip;
    // The bit rates the item sides streamed at, as they reported them (0
    // until then): ffmpeg streams at each.
    int programRate = 0;
    int x264Rate = 0;
};

// One side's round: what reached the peer and what the side cost.
struct Outcome {
    bool ran = false;
    Received received;
    zd::bench::ProcessFigures process;
    std::string says;  // the item's own report
    std::string broke; // why the side ended early, empty when it did not
    // Wall seconds from the first picture reaching the peer to the last,
    // less the stream time between them: how far the side fell behind
    // the camera (negative: none).
    double fellBehind = 0;
    int rate = 0; // the bit rate asked of the encoder
    double streamRate() const { return received.seconds > 0 ? received.frames / received.seconds : 0; }
    // Pictures per second of the side's whole run, start-up included: a
    // side that falls behind the camera delivers its pictures ever later.
    double wallRate() const { return process.wallSeconds > 0 ? received.frames / process.wallSeconds : 0; }
    double cores() const { return process.wallSeconds > 0 ? process.cpuSeconds / process.wallSeconds : 0; }
};

int ffmpegRate(Side side, const Setup &s)
{
    // A run whose item sides did not report their rate takes the program's.
    const int x264 = s.x264Rate > 0 ? s.x264Rate : bitRateForHeight(s.height);
    if (side == Side::FfmpegAtProgramRate)
        return s.programRate > 0 ? s.programRate : x264;
    return x264;
}

// Whether ffmpeg must stream a second time for the program's encoder: its
// rate is not libx264's.
bool programRateDiffers(const Setup &s)
{
    return ffmpegRate(Side::FfmpegAtProgramRate, s) != ffmpegRate(Side::Ffmpeg, s);
}

// The program's x264 settings for a broadcast, its eight slice threads
// among them (ffmpeg would take frame threads as many as the cores).
std::string ffmpegEncoding(int rate)
{
    return "-c:v libx264 -preset faster -profile:v main -g 20 -bf 0 -threads 8 -thread_type slice -b:v "
        + std::to_string(rate) + " -pix_fmt yuv420p -c:a aac -f flv";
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
    case Side::FfmpegAtProgramRate:
        argv.insert(argv.end(),
                    {"sh", "-c",
                     input + " -vf " + v360(s.width, s.height) + " " + ffmpegEncoding(ffmpegRate(side, s)) + " '"
                         + address + "'"});
        return argv;
    case Side::FfmpegView: {
        // The view as the item's window shows it: the unwrapped picture fit
        // into the window, drawn by ffplay; the pipe carries it raw.
        const std::string graph = "[0:v]" + v360(s.width, s.height) + ",split=2[out][view];[view]scale="
            + std::to_string(kViewWidth) + ":" + std::to_string(kViewWidth / 2) + "[shown]";
        const std::string ff = input + " -filter_complex '" + graph + "' -map '[out]' -map 0:a "
            + ffmpegEncoding(ffmpegRate(side, s)) + " '" + address + "' -map '[shown]' -c:v rawvideo -f nut -";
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
    case Side::FfmpegAtProgramRate: return "ffmpeg, program's rate";
    case Side::FfmpegView: return "ffmpeg + ffplay view";
    }
    return "";
}

// Watches a recording grow while a side streams into it: when its first
// picture came (the file past the stream's header and first key picture's
// size at the least) and when it last grew.
class RecordingWatch {
public:
    explicit RecordingWatch(std::string file)
        : m_file(std::move(file))
        , m_thread([this] { watch(); })
    {}
    ~RecordingWatch() { stop(); }
    RecordingWatch(const RecordingWatch &) = delete;
    RecordingWatch &operator=(const RecordingWatch &) = delete;
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Seconds from the first picture to the last growth; negative when the
    // file never held a picture.
    double activeSeconds() const
    {
        return m_first.time_since_epoch().count() == 0 ? -1.0 : std::chrono::duration<double>(m_last - m_first).count();
    }

private:
    // A header and the stream's metadata take a few hundred bytes; a key
    // picture of the smallest size run takes tens of kilobytes.
    static constexpr off_t kFirstPicture = 8192;
    void watch()
    {
        off_t seen = 0;
        while (!m_stop) {
            struct stat st = {};
            if (stat(m_file.c_str(), &st) == 0 && st.st_size != seen) {
                const auto now = std::chrono::steady_clock::now();
                if (m_first.time_since_epoch().count() == 0 && st.st_size >= kFirstPicture)
                    m_first = now;
                m_last = now;
                seen = st.st_size;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string m_file;
    std::atomic<bool> m_stop{false};
    std::chrono::steady_clock::time_point m_first{}, m_last{};
    std::thread m_thread;
};

// The item's report's number after `key` ("rate="), 0 without one.
int reported(const std::string &says, const std::string &key)
{
    const size_t at = says.find(key);
    return at == std::string::npos ? 0 : std::atoi(says.c_str() + at + key.size());
}

Outcome runSide(Side side, const Setup &s, zdtest::NginxRtmpPeer &peer, const std::string &name)
{
    Outcome o;
    o.ran = true;
    const std::string recording = peer.recording(QString::fromStdString(name)).toStdString();
    RecordingWatch watch(recording);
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
    if (isItem(side)) {
        // The child's own report is its last line (libraries print on its
        // standard output too).
        o.says = o.process.out.substr(std::min(o.process.out.size(), o.process.out.rfind("encoder=")));
        o.rate = reported(o.says, "rate=");
    } else {
        o.rate = ffmpegRate(side, s);
    }
    QThread::msleep(1000); // nginx closes its recording
    watch.stop();
    o.received = probe(recording);
    const Received &r = o.received;
    const double active = watch.activeSeconds();
    o.fellBehind = active < 0 ? 0 : active - (r.seconds - 1.0 / kFps);
    if (r.frames <= 0)
        o.broke = "nothing reached the peer";
    else if (r.outOfOrder > 0)
        o.broke = std::to_string(r.outOfOrder) + " pictures out of order";
    else if (r.soundPackets <= 0 || r.soundEndsAfter < -kSoundShortBy)
        o.broke = "the sound ends " + std::to_string(-r.soundEndsAfter) + " s before the pictures";
    // ffmpeg stops by the stream's own clock: less than asked for means the
    // camera or the peer went away, not that it was slow.
    else if (!isItem(side) && r.seconds < s.seconds - 1)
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
            fail("usage: bench_live_output [seconds] [rounds] [WxH] [--cores A,B] [--peer-cores C] [--sides pxfnv]");
    }
    if (s.seconds < 6 || s.rounds < 1 || s.width < 16 || s.height < 16 || s.width > 8192 || s.height > 8192)
        fail("usage: bench_live_output [seconds, at least 6] [rounds] [WxH] [--cores A,B] [--peer-cores C]");
    return s;
}

// The ffmpeg side an item side is judged against: the one at its rate.
const Outcome &ffmpegFor(Side side, const Outcome outcomes[kSideCount])
{
    const Outcome &atProgramRate = outcomes[int(Side::FfmpegAtProgramRate)];
    if (side == Side::ItemProgram && atProgramRate.ran)
        return atProgramRate;
    return outcomes[int(Side::Ffmpeg)];
}

void printOutcome(Side side, const Outcome outcomes[kSideCount])
{
    const Outcome &o = outcomes[int(side)];
    const Received &r = o.received;
    printf("    %-24s %4d pictures (%s, %.1f s) = %5.2f /s of the whole run (%.1f s), fell behind %.1f s; %5.2f /s "
           "of the stream; %.2f Mbit/s (asked %.2f, %.0f kbit a picture); sound ends %+.2f s from the pictures; %.2f "
           "cores (%.1f s CPU, "
           "%.0f ms a picture)",
           sideName(side), r.frames, r.size.c_str(), r.seconds, o.wallRate(), o.process.wallSeconds, o.fellBehind,
           o.streamRate(), r.bitRate() / 1e6, o.rate / 1e6, r.bitsAPicture() / 1e3, r.soundEndsAfter, o.cores(),
           o.process.cpuSeconds, r.frames > 0 ? 1000.0 * o.process.cpuSeconds / r.frames : 0.0);
    if (isItem(side)) {
        const Outcome &ffmpeg = ffmpegFor(side, outcomes);
        const Outcome &view = outcomes[int(Side::FfmpegView)];
        printf("; / %s %.2f (fell behind %.1f s; stream time line %.2f), / ffmpeg + view %.2f [%s]",
               sideName(side == Side::ItemProgram && outcomes[int(Side::FfmpegAtProgramRate)].ran
                            ? Side::FfmpegAtProgramRate
                            : Side::Ffmpeg),
               ffmpeg.wallRate() > 0 ? o.wallRate() / ffmpeg.wallRate() : 0, ffmpeg.fellBehind,
               ffmpeg.streamRate() > 0 ? o.streamRate() / ffmpeg.streamRate() : 0,
               view.wallRate() > 0 ? o.wallRate() / view.wallRate() : 0, o.says.c_str());
    }
    if (!o.broke.empty())
        printf(" FAILED: %s", o.broke.c_str());
    printf("\n");
}

bool wanted(const Setup &s, Side side)
{
    if (s.sides.find(kSideLetters[int(side)]) == std::string::npos)
        return false;
    return side != Side::FfmpegAtProgramRate || programRateDiffers(s);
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
    bool judged[2] = {true, true};
    for (int round = 0; round < s.rounds; ++round) {
        Outcome outcomes[kSideCount];
        // The item sides first in the first round: ffmpeg takes their rates.
        for (int i = 0; i < kSideCount; ++i) {
            const int k = round % 2 == 0 ? i : kSideCount - 1 - i;
            if (!wanted(s, kSides[k]))
                continue;
            const std::string name = "r" + std::to_string(round) + "s" + std::to_string(k);
            outcomes[k] = runSide(kSides[k], s, peer, name);
            if (kSides[k] == Side::ItemProgram && outcomes[k].rate > 0)
                s.programRate = outcomes[k].rate;
            if (kSides[k] == Side::ItemX264 && outcomes[k].rate > 0)
                s.x264Rate = outcomes[k].rate;
        }
        printf("  round %d (%s first; load %.1f):\n", round + 1, sideName(kSides[round % 2 == 0 ? 0 : kSideCount - 1]),
               loadAverage());
        for (int k = 0; k < kSideCount; ++k) {
            if (!outcomes[k].ran)
                continue;
            printOutcome(kSides[k], outcomes);
            failed = failed || !outcomes[k].broke.empty();
        }
        for (int k = 0; k < 2; ++k) {
            const Outcome &ffmpeg = ffmpegFor(kSides[k], outcomes);
            // Compared at another rate than the item's: no verdict.
            if (!outcomes[k].ran || ffmpeg.rate != outcomes[k].rate)
                judged[k] = false;
            if (ffmpeg.wallRate() <= 0 || outcomes[k].wallRate() < kGoal * ffmpeg.wallRate())
                ++missed[k];
        }
        fflush(stdout);
    }
    if (s.sides != kSideLetters) {
        printf("(not every side ran: no verdict)\n");
        return failed ? 1 : 0;
    }
    for (int k = 0; k < 2; ++k) {
        if (!judged[k]) {
            printf("%s: compared with ffmpeg at another bit rate in some round: no verdict\n", sideName(kSides[k]));
            continue;
        }
        printf("%s: at least %.1f of the pictures a second of ffmpeg's whole run at the same bit rate, in every "
               "round: %s (%d of %d rounds below)\n",
               sideName(kSides[k]), kGoal, missed[k] == 0 ? "met" : "not met", missed[k], s.rounds);
    }
    if (failed)
        fail("a side ended early, delivered a broken stream or its sound ended early (see above)");
    return 0;
}
