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
// counted by ffprobe in its recordings, and each picture's arrival there is
// read from the recording's growth (its size watched every 10 ms, the
// picture's place in the file from ffprobe). Both sides read the camera's
// first seconds while they start and send them in a burst, so neither the
// whole run nor the first-to-last arrival says whether a side keeps up: a
// burst lifts a side that keeps up above the camera's own rate. A side's
// latency is a picture's arrival less its stream time; its settled latency
// the least of these over the run. What keeps up is judged by pictures a
// second at the peer from the side's first picture to its last, timed as
// if the first had come at the settled latency (the burst's head start
// given back), and by how far behind the camera the side is at its end
// (its last picture's latency above the settled one, in seconds).
// Printed beside them: the rate as the pictures came, the start-up (the
// side's start to its first picture at the peer), pictures a second of the
// stream's own time line, the bit rate of its pictures, and where its sound
// ends against its pictures. A side that ends early (its last picture more
// than 3 s before its end, or for ffmpeg less stream than asked), delivers
// pictures out of order, or whose sound ends more than 0.5 s before its
// pictures, fails the run once every round is printed.
//
// One difference stays: ffmpeg codes every picture of the camera, while the
// item leaves sets out when it falls behind. Its libx264 counts pictures at
// the output's own rate, so a picture gets the same share of the bit rate
// either way and the item's stream carries less than the asked rate when
// it leaves sets out; paced by the pictures' times instead, x264 spread the
// rate over fewer, dearer pictures (trellis above all). The bits a picture
// are printed for every side.
//
// The goal, what keeps up: with either encoder, in every round, the item
// delivers at least 0.9 of the pictures a second at the peer it kept up
// with that ffmpeg at the same bit rate delivers, and is no further
// behind the camera at its end than ffmpeg plus 1 s ("met" or "not met";
// the ratio against ffmpeg with a view is printed beside it). The start-up
// has a bound of its own, judged apart: the item's first picture at the
// peer no later after its start than ffmpeg's plus 1 s, in every round.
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
#include <QElapsedTimer>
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
// How much further behind the camera than ffmpeg the item may be at its end,
// and how much later its first picture may reach the peer after its start.
constexpr double kLagSlack = 1.0;
constexpr double kStartUpSlack = 1.0;
// A side's last picture reaching the peer longer than this before the side
// ended means its stream stopped early.
constexpr double kEndSlack = 3.0;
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
    // Where the start-up goes: the process to the call, the call, the call
    // to the encoder's first picture.
    QElapsedTimer sinceStart;
    sinceStart.start();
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
    double firstTaken = -1;
    QTimer firstPicture;
    QObject::connect(&firstPicture, &QTimer::timeout, &firstPicture, [&] {
        if (VideoEncoder::instance()->picturesTaken() > 0) {
            firstTaken = sinceStart.nsecsElapsed() / 1e9;
            firstPicture.stop();
        }
    });
    firstPicture.start(10);
    const double calling = sinceStart.nsecsElapsed() / 1e9;
    item->setCurrentUrl(camera);
    item->startLiveStreamYoutube(address, width, height);
    const double called = sinceStart.nsecsElapsed() / 1e9;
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
    printf("encoder=%s rate=%d shown=%lld taken=%d passes=%lld skipped=%d checks=%d skipFrameCountTooBig=%d "
           "call_at=%.2f call_s=%.2f first_taken_at=%.2f",
           encoderName(type), rate, shown, taken, passes, g_skipped.load(), g_checks.load(), int(tooBig), calling,
           called - calling, firstTaken);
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
    // Each picture's time in the stream and the file offset its packet ends
    // at, in the file's order.
    std::vector<double> pictureTimes;
    std::vector<double> pictureEnds;
    double bitRate() const { return seconds > 0 ? videoBits / seconds : 0; }
    double bitsAPicture() const { return frames > 0 ? videoBits / frames : 0; }
};

struct Packets {
    std::vector<double> times;
    std::vector<double> ends; // the file offset each packet ends at
    double bytes = 0;
};

// The value after "key=" in one of ffprobe's compact lines; empty without.
std::string compactField(const std::string &line, const std::string &key)
{
    const std::string tag = key + "=";
    size_t at = line.find(tag);
    while (at != std::string::npos && at > 0 && line[at - 1] != '|')
        at = line.find(tag, at + 1);
    if (at == std::string::npos)
        return {};
    const size_t from = at + tag.size();
    return line.substr(from, line.find('|', from) - from);
}

Packets packetsOf(const std::string &file, const char *stream)
{
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                               "packet=pts_time,size,pos", "-of", "compact=p=0", file});
    if (!p.succeeded())
        fail("ffprobe could not read the packets of %s: %s", file.c_str(), p.err.c_str());
    Packets packets;
    std::istringstream in(p.out);
    std::string line;
    while (std::getline(in, line)) {
        const std::string time = compactField(line, "pts_time");
        if (time.empty() || time == "N/A")
            continue;
        const double size = std::atof(compactField(line, "size").c_str());
        const std::string pos = compactField(line, "pos");
        packets.times.push_back(std::atof(time.c_str()));
        packets.ends.push_back(pos.empty() || pos == "N/A" ? -1.0 : std::atof(pos.c_str()) + size);
        packets.bytes += size;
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
    r.pictureTimes = video;
    r.pictureEnds = pictures.ends;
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
    // Seconds from the side's start to its first and its last picture at
    // the peer.
    double firstAt = 0, lastAt = 0;
    // How far behind the camera the side is at its end: its last picture's
    // arrival less its stream time, against the least that was over the run.
    double lagAtEnd = 0;
    // The same for the first picture: the head start the side's burst of
    // the seconds it read while starting gave the rest.
    double headStart = 0;
    int rate = 0; // the bit rate asked of the encoder
    double streamRate() const { return received.seconds > 0 ? received.frames / received.seconds : 0; }
    // Pictures a second at the peer from the first to the last, as they
    // came: a start burst lifts it above the camera's rate.
    double arrivalRate() const { return lastAt > firstAt ? (received.frames - 1) / (lastAt - firstAt) : 0; }
    // The same with the burst's head start given back, as if the first
    // picture had come at the side's settled latency: what it kept up with.
    double ingestRate() const
    {
        const double span = lastAt - firstAt + headStart;
        return span > 0 ? (received.frames - 1) / span : 0;
    }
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

// Watches a recording grow while a side streams into it: every size it
// had and when it first had it, so that a packet's arrival is the first
// time the file reached the packet's end.
class RecordingWatch {
public:
    using Clock = std::chrono::steady_clock;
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
    // Seconds from `origin` to when the file first held `end` bytes;
    // negative when it never did. Only once stopped.
    double arrival(double end, Clock::time_point origin) const
    {
        const auto at = std::lower_bound(m_growth.begin(), m_growth.end(), end,
                                         [](const Growth &g, double e) { return double(g.size) < e; });
        return at == m_growth.end() ? -1.0 : std::chrono::duration<double>(at->when - origin).count();
    }

private:
    struct Growth {
        Clock::time_point when;
        off_t size;
    };
    void watch()
    {
        off_t seen = 0;
        while (!m_stop) {
            struct stat st = {};
            if (stat(m_file.c_str(), &st) == 0 && st.st_size > seen) {
                m_growth.push_back({Clock::now(), st.st_size});
                seen = st.st_size;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string m_file;
    std::atomic<bool> m_stop{false};
    // The watching thread's until stop() joins it; then the reader's.
    std::vector<Growth> m_growth;
    std::thread m_thread;
};

// The item's report's number after `key` ("rate="), 0 without one.
int reported(const std::string &says, const std::string &key)
{
    const size_t at = says.find(key);
    return at == std::string::npos ? 0 : std::atoi(says.c_str() + at + key.size());
}

// Each picture's arrival at the peer, from the side's start: the first, the
// last, and how far behind the camera the last is against the side's best.
bool timeArrivals(const RecordingWatch &watch, RecordingWatch::Clock::time_point started, Outcome &o)
{
    const Received &r = o.received;
    if (r.pictureEnds.empty() || r.pictureEnds.size() != r.pictureTimes.size())
        return false;
    double least = 0, first = 0, last = 0;
    for (size_t i = 0; i < r.pictureEnds.size(); ++i) {
        const double at = r.pictureEnds[i] < 0 ? -1.0 : watch.arrival(r.pictureEnds[i], started);
        if (at < 0)
            return false;
        const double behind = at - r.pictureTimes[i];
        least = i == 0 ? behind : std::min(least, behind);
        last = behind;
        if (i == 0) {
            o.firstAt = at;
            first = behind;
        }
        o.lastAt = at;
    }
    o.lagAtEnd = last - least;
    o.headStart = first - least;
    return true;
}

Outcome runSide(Side side, const Setup &s, zdtest::NginxRtmpPeer &peer, const std::string &name)
{
    Outcome o;
    o.ran = true;
    const std::string recording = peer.recording(QString::fromStdString(name)).toStdString();
    RecordingWatch watch(recording);
    RecordingWatch::Clock::time_point started;
    {
        CameraPeer camera(s.clip);
        started = RecordingWatch::Clock::now();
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
    const bool timed = timeArrivals(watch, started, o);
    if (r.frames <= 0)
        o.broke = "nothing reached the peer";
    else if (!timed)
        o.broke = "the pictures' arrivals could not be read from the recording";
    else if (o.lastAt < o.process.wallSeconds - kEndSlack)
        o.broke = "its last picture reached the peer " + std::to_string(o.process.wallSeconds - o.lastAt)
            + " s before it ended";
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

// The side an item side is judged against, named.
Side ffmpegSideFor(Side side, const Outcome outcomes[kSideCount])
{
    return side == Side::ItemProgram && outcomes[int(Side::FfmpegAtProgramRate)].ran ? Side::FfmpegAtProgramRate
                                                                                     : Side::Ffmpeg;
}

double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : 0;
}

// What an item side's round says against ffmpeg at its rate.
struct Verdict {
    bool keptUp = false; // the pictures a second at the peer and the lag at its end
    bool startedInTime = false;
};

Verdict judge(Side side, const Outcome outcomes[kSideCount])
{
    const Outcome &o = outcomes[int(side)];
    const Outcome &ffmpeg = ffmpegFor(side, outcomes);
    Verdict v;
    v.keptUp = ffmpeg.ingestRate() > 0 && o.ingestRate() >= kGoal * ffmpeg.ingestRate()
        && o.lagAtEnd <= std::max(ffmpeg.lagAtEnd, 0.0) + kLagSlack;
    v.startedInTime = ffmpeg.firstAt > 0 && o.firstAt > 0 && o.firstAt <= ffmpeg.firstAt + kStartUpSlack;
    return v;
}

void printOutcome(Side side, const Outcome outcomes[kSideCount])
{
    const Outcome &o = outcomes[int(side)];
    const Received &r = o.received;
    printf("    %-24s %4d pictures (%s, %.1f s): %5.2f /s at the peer kept up with (%5.2f as they came over %.1f s, "
           "%.2f s of head start), %.2f s behind at its end; first picture %.2f s after its start; %5.2f /s of the "
           "stream; %.2f Mbit/s (asked %.2f, %.0f kbit a picture); sound ends %+.2f s from the pictures; %.2f cores "
           "(%.1f s CPU, %.0f ms a picture)",
           sideName(side), r.frames, r.size.c_str(), r.seconds, o.ingestRate(), o.arrivalRate(), o.lastAt - o.firstAt,
           o.headStart, o.lagAtEnd, o.firstAt, o.streamRate(), r.bitRate() / 1e6, o.rate / 1e6, r.bitsAPicture() / 1e3,
           r.soundEndsAfter, o.cores(), o.process.cpuSeconds,
           r.frames > 0 ? 1000.0 * o.process.cpuSeconds / r.frames : 0.0);
    if (isItem(side)) {
        const Outcome &ffmpeg = ffmpegFor(side, outcomes);
        const Outcome &view = outcomes[int(Side::FfmpegView)];
        const Verdict v = judge(side, outcomes);
        printf("; / %s %.2f at the peer (%s), start-up %+.2f s (%s); stream time line %.2f, / ffmpeg + view %.2f [%s]",
               sideName(ffmpegSideFor(side, outcomes)), ratio(o.ingestRate(), ffmpeg.ingestRate()),
               v.keptUp ? "kept up" : "did not keep up", o.firstAt - ffmpeg.firstAt,
               v.startedInTime ? "in time" : "late", ratio(o.streamRate(), ffmpeg.streamRate()),
               ratio(o.ingestRate(), view.ingestRate()), o.says.c_str());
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
    int missed[2] = {0, 0}, late[2] = {0, 0};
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
            const Verdict v = judge(kSides[k], outcomes);
            missed[k] += v.keptUp ? 0 : 1;
            late[k] += v.startedInTime ? 0 : 1;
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
        printf("%s: at least %.1f of the pictures a second at the peer kept up with of ffmpeg at the same bit "
               "rate, and at its end no more than %.0f s further behind the camera, in every round: %s (%d of %d "
               "rounds kept up)\n",
               sideName(kSides[k]), kGoal, kLagSlack, missed[k] == 0 ? "met" : "not met", s.rounds - missed[k],
               s.rounds);
        printf("%s: start-up, its first picture at the peer no more than %.0f s after ffmpeg's, in every round: %s "
               "(%d of %d rounds in time)\n",
               sideName(kSides[k]), kStartUpSlack, late[k] == 0 ? "met" : "not met", s.rounds - late[k], s.rounds);
    }
    if (failed)
        fail("a side ended early, delivered a broken stream or its sound ended early (see above)");
    return 0;
}
