// Peak memory of the 360 player at 1200x700 playing a 3840x1920
// dual-fisheye clip, against ffmpeg decoding the same clip. Both sides are
// fresh processes measured the same way: the peak resident set of the child
// alone (wait4's ru_maxrss), which takes in everything the process touched,
// textures of the software renderer and read-back buffers among them. The
// player child counts the frame sets it showed and the benchmark fails when
// either side ends early or the player falls below half the clip's rate.
// Memory is judged only for a player that played the clip: rounds where it
// showed fewer than 95 % of the clip's sets in real time, or more than 5 %
// of them late, are printed as such, and the run then gives no verdict and
// fails after printing its figures.
// Runs alternate which side goes first; each side's peak and the ratio of
// each round are reported as min / median / max. A third fresh process, the
// same window with the item and no video, shows what the libraries and the
// software renderer take before any picture (ffmpeg has no such floor).
// Both sides are also sampled every 20 ms for their resident set split into
// anonymous memory (heaps, pictures, textures, stacks, relocated library
// data) and file-backed pages (mapped library code and read-only data),
// each reported as its largest sampled value, so a reader can tell memory
// the process allocated from code the kernel mapped in. A first player run,
// not counted, fills the software renderer's shader cache (see below).
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_memory [seconds] [rounds]
#include "core/Config.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include "bench/support/BenchGl.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/PlayerChild.h"
#include "testing/media/DualFisheyeSource.h"

#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSampleMs = 20;

// Resident peaks of one side, round by round (MiB).
struct SplitPeaks {
    std::vector<double> anon, file, shmem;
    void add(const zd::bench::ProcessFigures &p)
    {
        anon.push_back(p.peakAnonKb / 1024.0);
        file.push_back(p.peakFileKb / 1024.0);
        shmem.push_back(p.peakShmemKb / 1024.0);
    }
    void print(const char *who) const
    {
        const zd::bench::Spread a = zd::bench::spreadOf(anon), f = zd::bench::spreadOf(file),
                                m = zd::bench::spreadOf(shmem);
        printf("  %s sampled peaks MiB min / median / max: anonymous %.1f / %.1f / %.1f, file-backed %.1f / %.1f / "
               "%.1f, shared memory %.1f / %.1f / %.1f\n",
               who, a.min, a.median, a.max, f.min, f.median, f.max, m.min, m.median, m.max);
    }
};

constexpr int kWidth = 3840, kHeight = 1920, kFps = 30, kClipSeconds = 40;

// The player side: plays `seconds` of the clip after its first frame set and
// prints how many sets it showed.
int runPlayer(int argc, char **argv, const QString &clip, int seconds)
{
    zd::bench::PlayerChild child(argc, argv, zdtest::dualFisheyeConfig(clip), "player");
    GLItem *item = child.item;
    QTimer page;
    GLDrawer *drawer = zd::bench::startPlaying(item, child.source.get(), page);
    if (!zd::bench::waitUntilPlaying(drawer, "player")) {
        zd::bench::endPlaying(item, page);
        return 1;
    }
    const zd::bench::PlayWindow w = zd::bench::measurePlaying(drawer, seconds);
    zd::bench::endPlaying(item, page);
    printf("shown=%lld dropped=%lld late=%lld wall=%.3f\n", static_cast<long long>(w.shown),
           static_cast<long long>(w.dropped), static_cast<long long>(w.late), w.wall);
    fflush(stdout);
    return 0;
}

// The same window and item, idle for `seconds`.
int runIdle(int argc, char **argv, int seconds)
{
    zd::bench::PlayerChild child(argc, argv, QByteArray(), "idle player");
    zd::bench::runFor(seconds * 1000);
    printf("idle=1\n");
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--player-child") == 0)
        return runPlayer(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    if (argc > 2 && std::strcmp(argv[1], "--idle-child") == 0)
        return runIdle(argc, argv, std::atoi(argv[2]));
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (seconds + 5 > kClipSeconds)
        zd::bench::fail("at most %d seconds", kClipSeconds - 5);

    // A 3840x1920 two-lens clip made from the test clip, long enough that
    // the measured window never reaches its end.
    QTemporaryDir dir;
    const std::string clip = dir.filePath("dfisheye_4k.mp4").toStdString();
    const std::string source = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
    zd::bench::makeScaledClip(source, clip, kWidth, kHeight, kFps, kClipSeconds, false);
    const int clipFrames = kClipSeconds * kFps;

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        zd::bench::fail("cannot find this program");

    SplitPeaks playerSplit, decoderSplit, idleSplit;
    int roundsHeld = 0, roundsCounted = 0;
    // One player run, checked and printed; `role` names it in the output.
    bool lastHeld = false;
    auto playOnce = [&](const char *role) {
        const zd::bench::ProcessFigures p =
            zd::bench::runProcess({self, "--player-child", clip, std::to_string(seconds)}, kSampleMs);
        if (!p.succeeded())
            zd::bench::fail("the player child failed (exit %d):\n%s", p.exitCode, p.err.c_str());
        const std::string line = p.out.substr(p.out.rfind("shown="));
        const double shown = zd::bench::reportField(line, "shown");
        const double wall = zd::bench::reportField(line, "wall");
        // A player that saves memory by not keeping up has not played.
        if (wall < 0.9 * seconds || shown < 0.5 * kFps * wall)
            zd::bench::fail("the player fell behind: %.0f sets in %.1f s of a %d fps clip", shown, wall, kFps);
        // Fewer pictures in flight weigh less: only a run that showed the
        // clip at its rate, in time, measures the player's memory.
        const double late = zd::bench::reportField(line, "late");
        const bool held = shown >= 0.95 * kFps * wall && late <= 0.05 * shown;
        printf("  %s: peak %.1f MiB (anonymous %.1f, file-backed %.1f), %.0f sets shown (%.1f/s), %.0f dropped, "
               "%.0f late, in %.1f s%s\n",
               role, p.peakRssKb / 1024.0, p.peakAnonKb / 1024.0, p.peakFileKb / 1024.0, shown, shown / wall,
               zd::bench::reportField(line, "dropped"), late, wall, held ? "" : " -- did not hold the clip's rate");
        lastHeld = held;
        fflush(stdout);
        return p;
    };
    auto player = [&] {
        const zd::bench::ProcessFigures p = playOnce("player");
        ++roundsCounted;
        roundsHeld += lastHeld ? 1 : 0;
        playerSplit.add(p);
        return p.peakRssKb / 1024.0;
    };
    auto decoder = [&] {
        const zd::bench::ProcessFigures ff = zd::bench::runProcess(
            {"ffmpeg", "-hide_banner", "-nostdin", "-i", clip, "-an", "-f", "null", "-"}, kSampleMs);
        if (!ff.succeeded())
            zd::bench::fail("ffmpeg failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
        const int frames = zd::bench::ffmpegFrameCount(ff.err);
        if (frames != clipFrames)
            zd::bench::fail("ffmpeg decoded %d frames of %d", frames, clipFrames);
        printf("  ffmpeg decode: peak %.1f MiB (anonymous %.1f, file-backed %.1f), %d frames\n", ff.peakRssKb / 1024.0,
               ff.peakAnonKb / 1024.0, ff.peakFileKb / 1024.0, frames);
        fflush(stdout);
        decoderSplit.add(ff);
        return ff.peakRssKb / 1024.0;
    };

    std::vector<double> idle;
    for (int r = 0; r < rounds; ++r) {
        const zd::bench::ProcessFigures p = zd::bench::runProcess({self, "--idle-child", "2"}, kSampleMs);
        if (!p.succeeded() || p.out.find("idle=1") == std::string::npos)
            zd::bench::fail("the idle player child failed (exit %d):\n%s", p.exitCode, p.err.c_str());
        idle.push_back(p.peakRssKb / 1024.0);
        idleSplit.add(p);
    }
    printf("peak memory: player 1200x700 playing %dx%d two-lens video for %d s, against ffmpeg decoding it "
           "(fresh processes, %d rounds in alternating order)\n",
           kWidth, kHeight, seconds, rounds);
    // The software renderer compiles the lens programs on a player's first
    // run and keeps them in its shader cache; every later start (as every
    // start of the program after its first) finds them there and peaks
    // lower. That first run is shown, not counted, so every counted round
    // starts as the program usually does.
    playOnce("first player run (programs compiled, not counted)");
    const zd::bench::AlternatingRuns runs = zd::bench::alternate(rounds, player, decoder);
    std::vector<double> ratios;
    for (size_t r = 0; r < runs.ours.size(); ++r)
        ratios.push_back(runs.ours[r] / runs.theirs[r]);
    const zd::bench::Spread o = zd::bench::spreadOf(runs.ours), t = zd::bench::spreadOf(runs.theirs),
                            q = zd::bench::spreadOf(ratios);
    printf("MiB min / median / max: player %.1f / %.1f / %.1f, ffmpeg %.1f / %.1f / %.1f\n", o.min, o.median, o.max,
           t.min, t.median, t.max);
    const zd::bench::Spread i = zd::bench::spreadOf(idle);
    printf("idle player window (no video) MiB min / median / max: %.1f / %.1f / %.1f; the video adds %.1f (median)\n",
           i.min, i.median, i.max, o.median - i.median);
    playerSplit.print("player");
    decoderSplit.print("ffmpeg");
    idleSplit.print("idle window");
    std::vector<double> anonRatios;
    for (size_t r = 0; r < playerSplit.anon.size() && r < decoderSplit.anon.size(); ++r)
        anonRatios.push_back(playerSplit.anon[r] / decoderSplit.anon[r]);
    const zd::bench::Spread qa = zd::bench::spreadOf(anonRatios);
    printf("anonymous player / ffmpeg, round by round: %.2f / %.2f / %.2f\n", qa.min, qa.median, qa.max);
    if (roundsHeld < roundsCounted) {
        printf("player / ffmpeg, round by round: %.2f / %.2f / %.2f (target <= 1.5) -> not judged: the player held "
               "the clip's %d sets/s in %d of %d rounds\n",
               q.min, q.median, q.max, kFps, roundsHeld, roundsCounted);
        zd::bench::fail("the player did not play the clip at its rate in %d of %d rounds", roundsCounted - roundsHeld,
                        roundsCounted);
    }
    printf("player / ffmpeg, round by round: %.2f / %.2f / %.2f (target <= 1.5) -> %s\n", q.min, q.median, q.max,
           q.max <= 1.5 ? "met" : "not met");
    return 0;
}
