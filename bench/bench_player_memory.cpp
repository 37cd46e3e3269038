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
// The peer decodes with two thread counts, both printed and named: the
// player's own (the child reports how many threads its decoder was opened
// with, and ffmpeg is given as many with -threads), which is the like for
// like pair, and ffmpeg's default (libavcodec's frame threads, one more than
// the processors it may run on), which is the command as its users type it.
// Each decoder thread holds a picture in flight, so the counts must match
// for the ratio to weigh the player rather than its decoder's settings.
// Runs turn which side goes first; each side's peak and the ratio of each
// round against each peer are reported as min / median / max. A third fresh process, the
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
#include "player/PlaybackPipeline.h"

#include "bench/support/BenchGl.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"
#include "bench/support/PlayerChild.h"
#include "testing/media/DualFisheyeSource.h"

#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The threads the playing pipeline's video decoder was opened with (0 when
// there is none), read on the render side, which owns the pipeline.
int decoderThreads(GLDrawer *drawer)
{
    std::atomic<int> threads{-1};
    drawer->requestRenderSide([drawer, &threads] {
        auto *sync = dynamic_cast<SynchronizerPipeline *>(drawer->pipeline());
        ThreadedVideoDecoder *decoder = sync ? sync->synchronizer()->decoderAt(0) : nullptr;
        VideoStream *video = decoder ? decoder->videoStreamAt(0) : nullptr;
        threads = video ? video->codecThreads() : 0;
    });
    if (!zd::bench::waitUntil([&] { return threads.load() >= 0; }, 10000))
        zd::bench::fail("player: the render side did not answer");
    return threads.load();
}

// The player side: plays `seconds` of the clip after its first frame set and
// prints how many sets it showed and its decoder's threads.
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
    const int threads = decoderThreads(drawer);
    zd::bench::endPlaying(item, page);
    printf("shown=%lld dropped=%lld late=%lld wall=%.3f threads=%d\n", static_cast<long long>(w.shown),
           static_cast<long long>(w.dropped), static_cast<long long>(w.late), w.wall, threads);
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

    SplitPeaks playerSplit, idleSplit;
    int roundsHeld = 0, roundsCounted = 0;
    // One player run, checked and printed; `role` names it in the output.
    bool lastHeld = false;
    int playerThreads = 0; // the decoder threads of the last player run
    auto playOnce = [&](const char *role) {
        const zd::bench::ProcessFigures p =
            zd::bench::runProcess({self, "--player-child", clip, std::to_string(seconds)}, kSampleMs);
        if (!p.succeeded())
            zd::bench::fail("the player child failed (exit %d):\n%s", p.exitCode, p.err.c_str());
        const size_t report = p.out.rfind("shown=");
        if (report == std::string::npos)
            zd::bench::fail("the player child printed no report:\n%s", p.out.c_str());
        const std::string line = p.out.substr(report);
        const double shown = zd::bench::reportField(line, "shown");
        const double wall = zd::bench::reportField(line, "wall");
        playerThreads = int(zd::bench::reportField(line, "threads"));
        if (playerThreads < 1)
            zd::bench::fail("the player child found no video decoder");
        // A player that saves memory by not keeping up has not played.
        if (wall < 0.9 * seconds || shown < 0.5 * kFps * wall)
            zd::bench::fail("the player fell behind: %.0f sets in %.1f s of a %d fps clip", shown, wall, kFps);
        // Fewer pictures in flight weigh less: only a run that showed the
        // clip at its rate, in time, measures the player's memory.
        const double late = zd::bench::reportField(line, "late");
        const bool held = shown >= 0.95 * kFps * wall && late <= 0.05 * shown;
        printf("  %s: peak %.1f MiB (anonymous %.1f, file-backed %.1f), %.0f sets shown (%.1f/s), %.0f dropped, "
               "%.0f late, in %.1f s, %d decoder threads%s\n",
               role, p.peakRssKb / 1024.0, p.peakAnonKb / 1024.0, p.peakFileKb / 1024.0, shown, shown / wall,
               zd::bench::reportField(line, "dropped"), late, wall, playerThreads,
               held ? "" : " -- did not hold the clip's rate");
        lastHeld = held;
        fflush(stdout);
        return p;
    };
    std::vector<double> playerPeaks;
    auto player = [&] {
        const zd::bench::ProcessFigures p = playOnce("player");
        ++roundsCounted;
        roundsHeld += lastHeld ? 1 : 0;
        playerSplit.add(p);
        playerPeaks.push_back(p.peakRssKb / 1024.0);
    };
    // The two peers: ffmpeg with the player's decoder thread count, and with
    // its own default.
    struct Peer {
        std::string name;
        std::vector<std::string> threads; // the -threads option, or none
        std::vector<double> peaks;
        SplitPeaks split;
    };
    Peer peers[2];
    auto decode = [&](Peer &peer) {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin"};
        args.insert(args.end(), peer.threads.begin(), peer.threads.end());
        args.insert(args.end(), {"-i", clip, "-an", "-f", "null", "-"});
        const zd::bench::ProcessFigures ff = zd::bench::runProcess(args, kSampleMs);
        if (!ff.succeeded())
            zd::bench::fail("%s failed (exit %d):\n%s", peer.name.c_str(), ff.exitCode, ff.err.c_str());
        const int frames = zd::bench::ffmpegFrameCount(ff.err);
        if (frames != clipFrames)
            zd::bench::fail("%s decoded %d frames of %d", peer.name.c_str(), frames, clipFrames);
        printf("  %s: peak %.1f MiB (anonymous %.1f, file-backed %.1f), %d frames\n", peer.name.c_str(),
               ff.peakRssKb / 1024.0, ff.peakAnonKb / 1024.0, ff.peakFileKb / 1024.0, frames);
        fflush(stdout);
        peer.split.add(ff);
        peer.peaks.push_back(ff.peakRssKb / 1024.0);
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
           "(fresh processes, %d rounds, the order turning every round)\n",
           kWidth, kHeight, seconds, rounds);
    // The software renderer compiles the lens programs on a player's first
    // run and keeps them in its shader cache; every later start (as every
    // start of the program after its first) finds them there and peaks
    // lower. That first run is shown, not counted, so every counted round
    // starts as the program usually does. It also tells how many threads
    // the player decodes with.
    playOnce("first player run (programs compiled, not counted)");
    const int threads = playerThreads;
    peers[0].name = "ffmpeg -threads " + std::to_string(threads) + " (the player's decoder threads)";
    peers[0].threads = {"-threads", std::to_string(threads)};
    peers[1].name = "ffmpeg, its default threads";
    const std::function<void()> sides[] = {player, [&] { decode(peers[0]); }, [&] { decode(peers[1]); }};
    for (int round = 0; round < rounds; ++round) {
        printf("round %d\n", round + 1);
        for (int k = 0; k < 3; ++k)
            sides[(k + round) % 3]();
        if (playerThreads != threads)
            zd::bench::fail("the player decoded with %d threads, then %d", threads, playerThreads);
        printf("  player / %s %.2f, player / %s %.2f\n", peers[0].name.c_str(),
               playerPeaks.back() / peers[0].peaks.back(), peers[1].name.c_str(),
               playerPeaks.back() / peers[1].peaks.back());
        fflush(stdout);
    }
    const zd::bench::Spread o = zd::bench::spreadOf(playerPeaks);
    printf("MiB min / median / max: player %.1f / %.1f / %.1f", o.min, o.median, o.max);
    for (const Peer &peer : peers) {
        const zd::bench::Spread t = zd::bench::spreadOf(peer.peaks);
        printf(", %s %.1f / %.1f / %.1f", peer.name.c_str(), t.min, t.median, t.max);
    }
    printf("\n");
    const zd::bench::Spread i = zd::bench::spreadOf(idle);
    printf("idle player window (no video) MiB min / median / max: %.1f / %.1f / %.1f; the video adds %.1f (median)\n",
           i.min, i.median, i.max, o.median - i.median);
    playerSplit.print("player");
    for (const Peer &peer : peers)
        peer.split.print(peer.name.c_str());
    idleSplit.print("idle window");
    // Round by round, against each peer: the whole peak, then anonymous
    // memory alone.
    zd::bench::Spread q[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<double> ratios, anonRatios;
        for (int r = 0; r < rounds; ++r) {
            ratios.push_back(playerPeaks[r] / peers[k].peaks[r]);
            anonRatios.push_back(playerSplit.anon[r] / peers[k].split.anon[r]);
        }
        q[k] = zd::bench::spreadOf(ratios);
        const zd::bench::Spread qa = zd::bench::spreadOf(anonRatios);
        printf("player / %s, round by round: %.2f / %.2f / %.2f; anonymous alone %.2f / %.2f / %.2f\n",
               peers[k].name.c_str(), q[k].min, q[k].median, q[k].max, qa.min, qa.median, qa.max);
    }
    // The verdict is on the like for like pair.
    if (roundsHeld < roundsCounted) {
        printf("player / ffmpeg with as many decoder threads: %.2f / %.2f / %.2f (target <= 1.5) -> not judged: the "
               "player held the clip's %d sets/s in %d of %d rounds\n",
               q[0].min, q[0].median, q[0].max, kFps, roundsHeld, roundsCounted);
        zd::bench::fail("the player did not play the clip at its rate in %d of %d rounds", roundsCounted - roundsHeld,
                        roundsCounted);
    }
    printf("player / ffmpeg with as many decoder threads: %.2f / %.2f / %.2f (target <= 1.5) -> %s\n", q[0].min,
           q[0].median, q[0].max, q[0].max <= 1.5 ? "met" : "not met");
    return 0;
}
