// The 360 player at 1200x700 playing a 1920x960 dual-fisheye clip at 30 fps,
// next to ffmpeg's v360 filter turning the same clip into a 1200x700 flat
// view, in the same run. Both sides are fresh processes timed the same way
// (wall and CPU of the child alone, from fork to reaped exit); the player
// child counts the frame sets it showed itself and the benchmark fails when
// either side ends early.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player [seconds]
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
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString kClip = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
constexpr int kClipCopies = 8; // 8 x 3 s: the measured window never reaches the end
constexpr int kClipFrames = 90 * kClipCopies;
constexpr double kClipFps = 30.0;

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

    printf("shown=%lld dropped=%lld late=%lld behind_ms=%.1f passes=%lld wall=%.3f cpu=%.3f ends=%d total_shown=%lld "
           "paused_wall=%.3f paused_cpu=%.3f paused_passes=%lld\n",
           static_cast<long long>(shown), static_cast<long long>(dropped), static_cast<long long>(w.late), w.behindMs,
           static_cast<long long>(played), wall, cpu, ends, static_cast<long long>(drawer->framesShown()), pausedWall,
           pausedCpu, static_cast<long long>(pausedPasses));
    fflush(stdout);
    return 0;
}

int cpusAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--player-child") == 0)
        return runPlayer(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));

    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    // One long clip for both sides: eight copies of the test clip joined by
    // ffmpeg's concat demuxer.
    QTemporaryDir dir;
    const QString list = dir.filePath("list.txt"), clip = dir.filePath("long.mp4");
    {
        QFile f(list);
        if (!f.open(QIODevice::WriteOnly))
            zd::bench::fail("cannot write %s", qPrintable(list));
        for (int i = 0; i < kClipCopies; ++i)
            f.write("file '" + kClip.toUtf8() + "'\n");
    }
    const zd::bench::ProcessFigures concat =
        zd::bench::runProcess({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0",
                               "-i", list.toStdString(), "-c", "copy", clip.toStdString()});
    if (!concat.succeeded())
        zd::bench::fail("ffmpeg could not join the clip: %s", concat.err.c_str());

    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");
    const zd::bench::ProcessFigures player =
        zd::bench::runProcess({self, "--player-child", clip.toStdString(), std::to_string(seconds)});
    if (!player.succeeded())
        zd::bench::fail("the player child failed (exit %d):\n%s", player.exitCode, player.err.c_str());
    const std::string line = player.out.substr(0, player.out.find('\n'));
    const double shown = zd::bench::reportField(line, "shown"), dropped = zd::bench::reportField(line, "dropped"),
                 passes = zd::bench::reportField(line, "passes");
    const double wall = zd::bench::reportField(line, "wall"), cpu = zd::bench::reportField(line, "cpu"),
                 ends = zd::bench::reportField(line, "ends");
    const double totalShown = zd::bench::reportField(line, "total_shown");
    const double pausedWall = zd::bench::reportField(line, "paused_wall"),
                 pausedCpu = zd::bench::reportField(line, "paused_cpu");
    const double pausedPasses = zd::bench::reportField(line, "paused_passes");
    // The clip is far longer than the run: an end or a starved window means
    // the figures would describe something else.
    if (ends > 0)
        zd::bench::fail("the player reached the end of the clip during the run");
    if (shown < kClipFps)
        zd::bench::fail("the player stalled: %.0f sets in %.1f s", shown, wall);
    // A view that falls behind real time shows every set, only later and
    // later: its rate would read as the machine's, not as real-time playing.
    const double late = zd::bench::reportField(line, "late"), behindMs = zd::bench::reportField(line, "behind_ms");
    printf("late sets: %.0f of %.0f (more than 100 ms behind the clip's clock); the last %.0f ms behind\n", late, shown,
           behindMs);
    if (late > 0.05 * shown || behindMs > 500.0)
        zd::bench::fail("the view fell behind real time: %.0f of %.0f sets late, the last %.0f ms behind", late, shown,
                        behindMs);

    const zd::bench::ProcessFigures ff = zd::bench::runProcess(
        {"ffmpeg", "-hide_banner", "-nostdin", "-i", clip.toStdString(), "-an", "-vf",
         "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700", "-f", "null", "-"});
    if (!ff.succeeded())
        zd::bench::fail("ffmpeg v360 failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
    const int ffFrames = zd::bench::ffmpegFrameCount(ff.err);
    if (ffFrames != kClipFrames)
        zd::bench::fail("ffmpeg v360 made %d frames of %d", ffFrames, kClipFrames);

    const double playerCpuMs = 1000.0 * cpu / shown;
    const double playerProcessCpuMs = 1000.0 * player.cpuSeconds / totalShown;
    const double ffCpuMs = 1000.0 * ff.cpuSeconds / ffFrames;
    printf("CPUs available: %d\n", cpusAvailable());
    printf("player 1200x700, dual-fisheye 1920x960 @30 fps, threaded render loop, %.1f s measured\n", wall);
    printf("  shown sets/s: %.2f  skipped: %.0f  scene-graph passes/s: %.2f (%.2f per shown set)\n", shown / wall,
           dropped, passes / wall, shown > 0 ? passes / shown : 0.0);
    printf("  CPU per shown set: %.1f ms in the window, %.1f ms over the whole process (%.1f s, %.0f sets)\n",
           playerCpuMs, playerProcessCpuMs, player.cpuSeconds, totalShown);
    printf("  paused: %.3f CPU-s/s, %.1f passes/s\n", pausedCpu / pausedWall, pausedPasses / pausedWall);
    printf("ffmpeg v360 dfisheye->flat 1200x700 (decode + remap, as fast as it can, fresh process)\n");
    printf("  frames/s: %.1f  CPU per frame: %.1f ms (%.1f s, %d frames)\n", ffFrames / ff.wallSeconds, ffCpuMs,
           ff.cpuSeconds, ffFrames);
    printf("CPU per frame, player / ffmpeg: %.2f in the window, %.2f over the whole process\n", playerCpuMs / ffCpuMs,
           playerProcessCpuMs / ffCpuMs);

    // The like-for-like peer: ffplay showing the same view in a window of the
    // same size at the clip's own rate, where ffmpeg above runs flat out.
    // Its CPU is per second of playing, as the player's in its window.
    const zd::bench::ProcessFigures fp = zd::bench::runProcess(
        {"ffplay", "-hide_banner", "-an", "-autoexit", "-stats", "-t", std::to_string(int(wall + 0.5)), "-x", "1200",
         "-y", "700", "-vf", "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700", clip.toStdString()});
    if (!fp.succeeded())
        zd::bench::fail("ffplay failed (exit %d):\n%s", fp.exitCode, fp.err.c_str());
    // Its status line counts the frames it dropped to keep to the clock.
    const QRegularExpressionMatchIterator drops =
        QRegularExpression(QStringLiteral("fd=\\s*(\\d+)")).globalMatch(QString::fromStdString(fp.err));
    int ffplayDropped = -1;
    for (QRegularExpressionMatchIterator it = drops; it.hasNext();)
        ffplayDropped = it.next().captured(1).toInt();
    if (ffplayDropped < 0)
        zd::bench::fail("ffplay printed no status line:\n%s", fp.err.c_str());
    printf("ffplay v360 dfisheye->flat in a 1200x700 window at the clip's rate (fresh process, %.1f s)\n",
           fp.wallSeconds);
    printf("  CPU: %.3f CPU-s per second (whole process), %d frames dropped\n", fp.cpuSeconds / fp.wallSeconds,
           ffplayDropped);
    printf("CPU per second of playing, player / ffplay: %.2f in the window, %.2f over the whole process\n",
           (cpu / wall) / (fp.cpuSeconds / fp.wallSeconds),
           (player.cpuSeconds / player.wallSeconds) / (fp.cpuSeconds / fp.wallSeconds));
    const bool met = shown / wall >= 29.5 && dropped == 0 && late == 0 && passes <= 1.1 * shown;
    printf("target: >= 29.5 sets/s, none skipped or late, <= 1.1 passes per set -> %s\n", met ? "met" : "not met");
    return 0;
}
