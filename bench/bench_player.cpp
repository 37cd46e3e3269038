// The 360 player at 1200x700 playing a dual-fisheye clip at 30 fps (the
// 1920x960 test clip, or made from it at a larger size) with its sound,
// round by round against ffplay showing the same view in a window of the
// same size at the clip's rate, also with its sound (both
// into the test environment's PulseAudio), the order alternating. Both are
// fresh processes measured the same way from outside: the processor time of
// the whole process (every thread) over the same stretch, from one second
// after it first shows it plays for `seconds`. The player child counts the
// frame sets it showed, dropped and showed late itself; ffplay's status
// lines, read as the stretch begins and ends, give the frames it dropped
// within it. ffmpeg's v360 running flat out on the same
// clip follows once, as the cost of the bare work. Every round is printed
// before the benchmark fails for a player that fell behind or a side that
// ended early.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player [seconds] [rounds] [width]
//
// `width` 1920 (the default) plays the test clip as it is; 3840, 5760 or
// 7680 play it scaled by ffmpeg to that width (half as high, High profile,
// a key picture a second), a size two cores may not hold: the player then
// has to drop sets and count them while the ones it shows keep to the
// clock, as ffplay drops frames. Its target there is ffplay's: summed over
// the rounds, no more sets dropped than ffplay dropped frames over the same
// stretches, and none shown late in any round. A round whose ffplay drops
// cannot be read from its status lines is reported unreadable and run
// again (three tries), never judged; one still unreadable leaves the run
// without a verdict and fails it.
//
// The player counts apart the sets that came late while its view was
// still being built after the open and started its clock again (not late
// by that clock): the figures show how often a start-up stood still.
//
// The player child runs on Qt's threaded render loop, as the program does,
// whatever the test environment sets.
#include "core/Config.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/PlayerChild.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QQuickView>
#include <QRegularExpression>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kClip = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
constexpr int kClipCopies = 8; // 8 x 3 s: the measured window never reaches the end
constexpr int kClipFps = 30;
constexpr int kTestClipWidth = 1920;
constexpr const char *kMeasuringMarker = "measuring";
// ffplay's status line with sound and pictures; its first figure, the
// clock, is a number once both play ("nan" before).
constexpr const char *kFfplayStatus = " A-V:";
constexpr int kStartBoundMs = 60000;
// Tries of a round whose ffplay drops cannot be read before the bench gives
// up on it: such a round is run again, never judged.
constexpr int kReadTries = 3;

// The player side, in a process of its own: opens the clip, waits for its
// first frame set and lets it settle for one second, measures `seconds` of
// playback and then two seconds paused, and prints one line of counts. It
// leaves by returning on every path, so that the decoder, audio and render
// threads are stopped with the item and the application in order.
int runPlayer(int argc, char **argv, const QString &clip, int seconds)
{
    zd::bench::PlayerChild child(argc, argv, zdtest::dualFisheyeConfig(clip), "player");
    GLItem *item = child.item;
    qint64 passes = 0;
    QObject::connect(
        &child.view, &QQuickWindow::frameSwapped, &child.view, [&] { ++passes; }, Qt::QueuedConnection);
    int ends = 0;
    QObject::connect(item, &GLItem::streamEOF, item, [&] { ++ends; });
    QTimer page;
    GLDrawer *drawer = zd::bench::startPlaying(item, child.source.get(), page);

    if (!zd::bench::waitUntilPlaying(drawer, "player")) {
        zd::bench::endPlaying(item, page);
        return 1;
    }
    const qint64 passes0 = passes;
    // The parent measures this process from outside over the same stretch.
    printf("%s\n", kMeasuringMarker);
    fflush(stdout);
    const zd::bench::PlayWindow w = zd::bench::measurePlaying(drawer, seconds);
    const double wall = w.wall, cpu = w.cpu;
    const qint64 shown = w.shown, dropped = w.dropped;
    const qint64 played = passes - passes0;

    item->setPaused(true);
    zd::bench::runFor(300);
    const qint64 pausedPasses0 = passes;
    const double pausedCpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
    QElapsedTimer pausedClock;
    pausedClock.start();
    zd::bench::runFor(2000);
    const double pausedWall = pausedClock.elapsed() / 1000.0;
    const double pausedCpu = zd::bench::cpuSeconds(RUSAGE_SELF) - pausedCpu0;
    const qint64 pausedPasses = passes - pausedPasses0;
    zd::bench::endPlaying(item, page);

    printf("shown=%lld dropped=%lld late=%lld behind_ms=%.1f restarts=%lld passes=%lld wall=%.3f cpu=%.3f ends=%d "
           "total_shown=%lld paused_wall=%.3f paused_cpu=%.3f paused_passes=%lld\n",
           static_cast<long long>(shown), static_cast<long long>(dropped), static_cast<long long>(w.late), w.behindMs,
           static_cast<long long>(w.clockRestarts), static_cast<long long>(played), wall, cpu, ends,
           static_cast<long long>(drawer->framesShown()), pausedWall, pausedCpu, static_cast<long long>(pausedPasses));
    fflush(stdout);
    return 0;
}

int cpusAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// User + system seconds of every thread of a running process; -1 once it
// is gone.
double processCpuSeconds(pid_t pid)
{
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1.0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// `marker` in `text` at the start of a line or after a number.
bool hasMarker(const std::string &text, const char *marker)
{
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        if (at == 0 || text[at - 1] == '\n' || std::isdigit(static_cast<unsigned char>(text[at - 1])))
            return true;
    }
    return false;
}

// One side of a round: a fresh process, its processor time over `seconds`
// that start one second after `marker` first appears in its output (the
// player child's or ffplay's), and its whole run.
struct SideRun {
    bool started = false, windowDone = false, exitedNormally = false;
    int exitCode = -1;
    double windowWall = 0, windowCpu = 0, processWall = 0, processCpu = 0;
    std::string out, err;
    // Standard error as it stood when the measured stretch began and ended:
    // ffplay's status lines then give what it dropped within the stretch.
    std::string errAtStart, errAtEnd;
    bool succeeded() const { return windowDone && exitedNormally && exitCode == 0; }
    double cpuPerSecond() const { return windowWall > 0 ? windowCpu / windowWall : 0.0; }
};

SideRun runSide(const std::vector<std::string> &argv, const char *marker, int seconds, const QString &folder)
{
    using Clock = std::chrono::steady_clock;
    SideRun run;
    const std::string outPath = (folder + "/side.out").toStdString(), errPath = (folder + "/side.err").toStdString();
    const auto sinceMs = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const Clock::time_point launched = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    run.started = true;
    int status = 0;
    struct rusage usage = {};
    bool reaped = false;
    const auto reapIfDone = [&] {
        if (!reaped && wait4(pid, &status, WNOHANG, &usage) == pid)
            reaped = true;
        return reaped;
    };
    bool marked = false;
    while (!marked && !reapIfDone() && sinceMs(launched) < kStartBoundMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        marked = hasMarker(readAll(outPath), marker) || hasMarker(readAll(errPath), marker);
    }
    if (marked) {
        // The player child settles for a second before it prints the marker;
        // ffplay gets that second after its first status line.
        if (std::strcmp(marker, kMeasuringMarker) != 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu0 = processCpuSeconds(pid);
        const Clock::time_point from = Clock::now();
        run.errAtStart = readAll(errPath);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu1 = processCpuSeconds(pid);
        run.errAtEnd = readAll(errPath);
        run.windowWall = sinceMs(from) / 1000.0;
        run.windowCpu = cpu1 - cpu0;
        run.windowDone = cpu0 >= 0 && cpu1 >= 0 && !reapIfDone();
    } else if (!reaped) {
        kill(pid, SIGKILL);
    }
    if (!reaped)
        wait4(pid, &status, 0, &usage);
    run.processWall = sinceMs(launched) / 1000.0;
    run.processCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.exitedNormally = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readAll(outPath);
    run.err = readAll(errPath);
    return run;
}

struct PlayerFigures {
    double shown = 0, dropped = 0, late = 0, behindMs = 0, restarts = 0, passes = 0, wall = 0, ends = 0;
    double pausedWall = 0, pausedCpu = 0, pausedPasses = 0;
};

PlayerFigures playerFigures(const SideRun &run)
{
    // The counts line follows the marker.
    std::string line;
    std::istringstream lines(run.out);
    while (std::getline(lines, line) && line.find("shown=") == std::string::npos) {}
    PlayerFigures f;
    f.shown = zd::bench::reportField(line, "shown");
    f.dropped = zd::bench::reportField(line, "dropped");
    f.late = zd::bench::reportField(line, "late");
    f.behindMs = zd::bench::reportField(line, "behind_ms");
    f.restarts = zd::bench::reportField(line, "restarts");
    f.passes = zd::bench::reportField(line, "passes");
    f.wall = zd::bench::reportField(line, "wall");
    f.ends = zd::bench::reportField(line, "ends");
    f.pausedWall = zd::bench::reportField(line, "paused_wall");
    f.pausedCpu = zd::bench::reportField(line, "paused_cpu");
    f.pausedPasses = zd::bench::reportField(line, "paused_passes");
    return f;
}

// The frames ffplay dropped to keep to the clock, from its last status line;
// -1 without one.
int ffplayDropped(const std::string &err)
{
    int dropped = -1;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("fd=\\s*(\\d+)")).globalMatch(QString::fromStdString(err));
    while (it.hasNext())
        dropped = it.next().captured(1).toInt();
    return dropped;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--player-child") == 0)
        return runPlayer(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));

    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int width = argc > 3 ? std::atoi(argv[3]) : kTestClipWidth;
    if (width != 1920 && width != 3840 && width != 5760 && width != 7680)
        zd::bench::fail("the clip's width is 1920, 3840, 5760 or 7680, not %s", argv[3]);
    const int height = width / 2;
    QTemporaryDir dir;
    const QString clip = dir.filePath("long.mp4");
    int clipFrames = 0;
    if (width == kTestClipWidth) {
        // One long clip for every side: eight copies of the test clip joined
        // by ffmpeg's concat demuxer.
        const QString list = dir.filePath("list.txt");
        QFile f(list);
        if (!f.open(QIODevice::WriteOnly))
            zd::bench::fail("cannot write %s", qPrintable(list));
        for (int i = 0; i < kClipCopies; ++i)
            f.write("file '" + kClip.toUtf8() + "'\n");
        f.close();
        const zd::bench::ProcessFigures concat =
            zd::bench::runProcess({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe",
                                   "0", "-i", list.toStdString(), "-c", "copy", clip.toStdString()});
        if (!concat.succeeded())
            zd::bench::fail("ffmpeg could not join the clip: %s", concat.err.c_str());
        clipFrames = 90 * kClipCopies;
    } else {
        // The test clip looped and scaled, long enough that neither side
        // reaches its end: High profile (CABAC, B pictures, 8x8 transforms)
        // as a camera or a phone records, a key picture a second as the
        // test clip has, the sound kept.
        const int clipSeconds = seconds + 15;
        zd::bench::makeScaledClip(kClip.toStdString(), clip.toStdString(), width, height, kClipFps, clipSeconds, true,
                                  kClipFps);
        clipFrames = clipSeconds * kClipFps;
    }

    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");
    const std::vector<std::string> playerArgs = {self, "--player-child", clip.toStdString(), std::to_string(seconds)};
    // Long enough for its start, the settling second and the window; the
    // clip's sound plays as the player's does.
    const std::vector<std::string> ffplayArgs = {"ffplay",
                                                 "-hide_banner",
                                                 "-autoexit",
                                                 "-stats",
                                                 "-t",
                                                 std::to_string(seconds + 8),
                                                 "-x",
                                                 "1200",
                                                 "-y",
                                                 "700",
                                                 "-vf",
                                                 "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700",
                                                 clip.toStdString()};

    printf("CPUs available: %d\n", cpusAvailable());
    printf("player 1200x700 (threaded render loop) and ffplay in a 1200x700 window, dual-fisheye %dx%d @30 fps\n"
           "with sound, %d s measured from outside (whole process, every thread), %d rounds\n",
           width, height, seconds, rounds);
    std::vector<std::string> failures;
    double ratioSum = 0;
    int ratios = 0;
    bool targetMet = true;
    std::string missed;
    // At the sizes judged against ffplay: the drops of every round both
    // sides finished, and how far ffplay's own rounds spread.
    const bool peerJudged = width != kTestClipWidth;
    double droppedSum = 0;
    int peerDroppedSum = 0, peerLeast = INT_MAX, peerMost = 0, judgedRounds = 0, roundsAbovePeer = 0;
    int unreadableRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        SideRun ours, peer;
        // ffplay's drops within its measured stretch, as the player's are
        // counted: its whole run also holds its start. -1: unreadable.
        int peerWindowDropped = -1;
        bool unreadable = false;
        for (int attempt = 1;; ++attempt) {
            if (round % 2 == 0) {
                ours = runSide(playerArgs, kMeasuringMarker, seconds, dir.path());
                peer = runSide(ffplayArgs, kFfplayStatus, seconds, dir.path());
            } else {
                peer = runSide(ffplayArgs, kFfplayStatus, seconds, dir.path());
                ours = runSide(playerArgs, kMeasuringMarker, seconds, dir.path());
            }
            const int peerFrom = ffplayDropped(peer.errAtStart), peerTo = ffplayDropped(peer.errAtEnd);
            peerWindowDropped = peerFrom >= 0 && peerTo >= peerFrom ? peerTo - peerFrom : -1;
            // Only a round both sides finished can be read or judged.
            unreadable = peerJudged && ours.succeeded() && peer.succeeded() && peerWindowDropped < 0;
            if (!unreadable || attempt == kReadTries)
                break;
            printf("round %d, try %d: ffplay's drops in the measured stretch could not be read (%d at its start, %d "
                   "at its end): unreadable, run again\n",
                   round + 1, attempt, peerFrom, peerTo);
        }
        const PlayerFigures f = playerFigures(ours);
        const int peerDropped = ffplayDropped(peer.err);
        printf("round %d (%s first)\n", round + 1, round % 2 == 0 ? "player" : "ffplay");
        if (ours.succeeded()) {
            printf("  player: %.3f CPU-s/s; %.2f sets/s, %.0f dropped (%.1f %%), %.0f late (> 100 ms behind the clip's "
                   "clock), the last %.0f ms behind; %.0f shown behind while the view started, each starting its clock "
                   "again; %.2f passes per set; paused %.3f CPU-s/s\n",
                   ours.cpuPerSecond(), f.wall > 0 ? f.shown / f.wall : 0.0, f.dropped,
                   f.shown + f.dropped > 0 ? 100.0 * f.dropped / (f.shown + f.dropped) : 0.0, f.late, f.behindMs,
                   f.restarts, f.shown > 0 ? f.passes / f.shown : 0.0,
                   f.pausedWall > 0 ? f.pausedCpu / f.pausedWall : 0.0);
        } else {
            printf("  player: failed (exit %d)\n", ours.exitCode);
            failures.push_back("round " + std::to_string(round + 1) + ": the player child failed:\n" + ours.err);
        }
        if (peer.succeeded() && peerDropped >= 0 && peerWindowDropped >= 0) {
            printf("  ffplay: %.3f CPU-s/s; %d frames dropped in the measured stretch (%.1f %% of its %d), %d in its "
                   "whole run\n",
                   peer.cpuPerSecond(), peerWindowDropped, 100.0 * peerWindowDropped / (peer.windowWall * kClipFps),
                   int(peer.windowWall * kClipFps + 0.5), peerDropped);
        } else if (peer.succeeded() && peerDropped >= 0) {
            printf("  ffplay: %.3f CPU-s/s; its drops in the measured stretch unreadable, %d in its whole run\n",
                   peer.cpuPerSecond(), peerDropped);
        } else {
            printf("  ffplay: failed (exit %d)\n", peer.exitCode);
            failures.push_back("round " + std::to_string(round + 1) + ": ffplay failed or printed no status:\n"
                               + peer.err.substr(peer.err.size() > 2000 ? peer.err.size() - 2000 : 0));
        }
        if (ours.succeeded() && peer.succeeded() && peer.cpuPerSecond() > 0) {
            const double ratio = ours.cpuPerSecond() / peer.cpuPerSecond();
            printf("  CPU per second of playing, player / ffplay: %.2f\n", ratio);
            ratioSum += ratio;
            ++ratios;
        }
        if (unreadable) {
            ++unreadableRounds;
            printf("  round %d: ffplay's drops unreadable in %d tries: not judged\n", round + 1, kReadTries);
            failures.push_back("round " + std::to_string(round + 1) + ": ffplay's drops could not be read in "
                               + std::to_string(kReadTries) + " tries");
        }
        if (!ours.succeeded())
            continue;
        // The clip is far longer than the run: an end or a starved window
        // means the figures would describe something else.
        if (f.ends > 0)
            failures.push_back("round " + std::to_string(round + 1) + ": the player reached the end of the clip");
        if (f.shown < kClipFps)
            failures.push_back("round " + std::to_string(round + 1) + ": the player stalled");
        // A view that did not hold real time: more than one set in twenty
        // shown late, or the last far behind (a view showing every set,
        // only later and later). Its rate reads as the machine's, not as
        // the clip's; the figures say which.
        if (f.late > 0.05 * f.shown || f.behindMs > 500.0)
            failures.push_back("round " + std::to_string(round + 1)
                               + ": the view did not hold real time: " + std::to_string(int(f.late)) + " of "
                               + std::to_string(int(f.shown)) + " sets shown more than 100 ms late, the last "
                               + std::to_string(int(f.behindMs)) + " ms behind");
        const double rate = f.wall > 0 ? f.shown / f.wall : 0.0;
        // The test clip's size two cores hold: every set, every round.
        // Larger sizes they may not: the drops are judged over the run
        // below; each round still shows none late.
        bool kept = rate >= 29.5 && f.dropped == 0;
        if (unreadable)
            continue;
        if (peerJudged) {
            kept = peerWindowDropped >= 0;
            if (kept) {
                droppedSum += f.dropped;
                peerDroppedSum += peerWindowDropped;
                peerLeast = std::min(peerLeast, peerWindowDropped);
                peerMost = std::max(peerMost, peerWindowDropped);
                ++judgedRounds;
                if (f.dropped > peerWindowDropped)
                    ++roundsAbovePeer;
            }
        }
        const bool met = kept && f.late == 0 && f.passes <= 1.1 * f.shown;
        targetMet = targetMet && met;
        if (!met) {
            char why[200];
            snprintf(why, sizeof why,
                     "\n  round %d: %.2f sets/s, %.0f dropped (ffplay %d), %.0f late, %.2f passes per set", round + 1,
                     rate, f.dropped, peerWindowDropped, f.late, f.shown > 0 ? f.passes / f.shown : 0.0);
            missed += why;
        }
    }
    if (ratios > 0)
        printf("CPU per second of playing, player / ffplay, mean of %d rounds: %.2f\n", ratios, ratioSum / ratios);

    // The bare work: ffmpeg's v360 turning the whole clip into the same view
    // as fast as it can, without its sound.
    const zd::bench::ProcessFigures ff = zd::bench::runProcess(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", clip.toStdString(), "-an", "-vf",
         "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700", "-f", "null", "-"});
    const int ffFrames = ff.succeeded() ? zd::bench::ffmpegFrameCount(ff.err) : -1;
    if (ffFrames == clipFrames)
        printf("ffmpeg v360 dfisheye->flat 1200x700 flat out, no sound: %.1f frames/s, %.1f ms CPU per frame\n",
               ffFrames / ff.wallSeconds, 1000.0 * ff.cpuSeconds / ffFrames);
    else
        failures.push_back("ffmpeg v360 made " + std::to_string(ffFrames) + " frames of " + std::to_string(clipFrames));

    // Told before any failure ends the run: a round that fell behind is
    // one the target was not met in.
    if (width == kTestClipWidth)
        printf("target: >= 29.5 sets/s, none dropped, none late, <= 1.1 passes per set, every round -> %s%s\n",
               targetMet ? "met" : "not met", missed.c_str());
    else {
        // A round's drops move with what else the machine runs in those ten
        // seconds, ffplay's from none to a dozen and more a round on the same
        // clip: one side above the other in a single round says little, and
        // ffplay played against itself would miss a round-by-round target
        // in most runs. The drops are judged summed over the alternated
        // rounds, each over the same stretch; the rounds are told too.
        const bool dropsKept = judgedRounds == rounds && droppedSum <= peerDroppedSum;
        if (judgedRounds > 0)
            printf("dropped over %d rounds: player %.0f, ffplay %d (ffplay %d-%d a round); the player dropped more "
                   "than ffplay in %d of them\n",
                   judgedRounds, droppedSum, peerDroppedSum, peerLeast, peerMost, roundsAbovePeer);
        if (unreadableRounds > 0)
            printf("%d of %d rounds unreadable after %d tries each: no verdict\n", unreadableRounds, rounds,
                   kReadTries);
        else
            printf("target: over the rounds no more dropped than ffplay over the same stretches; none late and <= "
                   "1.1 passes per set every round -> %s%s\n",
                   targetMet && dropsKept ? "met" : "not met", missed.c_str());
    }
    fflush(stdout);
    for (const std::string &failure : failures)
        fprintf(stderr, "%s\n", failure.c_str());
    if (!failures.empty())
        zd::bench::fail("%zu failures", failures.size());
    return 0;
}
