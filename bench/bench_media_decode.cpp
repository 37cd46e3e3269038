// Decoding throughput: ThreadedVideoDecoder with its video and audio streams
// against `ffmpeg -threads 0 -i CLIP -f null -` on the same clip in the same run.
//
//   bench_media_decode [--trials N] [CLIP ...]   (default: the two generated clips)
//   bench_media_decode --child CLIP              (one decode of ours; prints "frames=N")
//
// Both sides are fresh processes started and timed the same way (fork to
// reaped exit, CPU of that child alone), alternating, best of N each. Ours
// runs as a child of this program. Each run's video frame count is checked
// against the clip's real count (ffprobe's packet count, which ffmpeg's own
// count must match too); a short run, a failing child or a failing ffmpeg ends
// the benchmark with an error instead of a figure. Run it under `taskset -c
// 0,1` for two cores: both children inherit the affinity.
#include "media/AudioStream.h"
#include "media/ThreadedVideoDecoder.h"

#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
    int frames = 0;
    double wall = 0;
    double cpu = 0;
    long peakRssKb = 0;
};

// The child: decodes every stream of the clip to its end as the player's
// pipeline does (video taken and given back at once, sound pulled by a thread
// of its own) and reports how many video frames came out.
int runChild(const QString &clip)
{
    DecoderOptions o;
    o.connectOrder = 0;
    ThreadedVideoDecoder d(clip, 0, 0, o);
    while (d.openState() == ThreadedVideoDecoder::OpenPending)
        QThread::msleep(1);
    if (d.openState() != ThreadedVideoDecoder::Opened || !d.videoStreamAt(0)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(clip));
        return 2;
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> audio;
    for (int i = 0; i < d.audioCount(); ++i) {
        audio.emplace_back([&done, a = d.audioStreamAt(i)] {
            std::vector<char> buf(1 << 16);
            while (!done && a->readSamples(buf.data(), qint64(buf.size()), -1) >= 0) {}
        });
    }
    VideoStream *v = d.videoStreamAt(0);
    int frames = 0;
    zd::media::Status code;
    for (;;) {
        AVFrame *f = nullptr;
        code = v->takeFrame(&f, false); // waits up to 1 ms for a frame
        if (code == zd::media::Ready) {
            ++frames;
            v->releaseFrame();
        } else if (code != zd::media::NotReady) {
            break;
        }
    }
    done = true;
    for (std::thread &t : audio)
        t.join();
    std::printf("frames=%d\n", frames);
    if (code != zd::media::EndOfInput) {
        std::fprintf(stderr, "decoding ended with status %d, not at the end of input\n", int(code));
        return 3;
    }
    return 0;
}

int clipFrameCount(const QString &clip)
{
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", clip.toStdString()});
    if (!p.succeeded())
        zd::bench::fail("ffprobe failed on %s (exit %d):\n%s", qPrintable(clip), p.exitCode, p.err.c_str());
    const int n = std::atoi(p.out.c_str());
    if (n <= 0)
        zd::bench::fail("ffprobe gave no frame count for %s: %s", qPrintable(clip), p.out.c_str());
    return n;
}

Result runOurs(const std::string &self, const QString &clip, int expected)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess({self, "--child", clip.toStdString()});
    if (!p.succeeded())
        zd::bench::fail("our decoder failed on %s (exit %d):\n%s", qPrintable(clip), p.exitCode, p.err.c_str());
    int frames = -1;
    if (std::sscanf(p.out.c_str(), "frames=%d", &frames) != 1 || frames != expected)
        zd::bench::fail("our decoder gave %d frames of %s, the clip has %d", frames, qPrintable(clip), expected);
    return {frames, p.wallSeconds, p.cpuSeconds, p.peakRssKb};
}

Result runFfmpeg(const QString &clip, int expected)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffmpeg", "-hide_banner", "-nostdin", "-threads", "0", "-i", clip.toStdString(), "-f", "null", "-"});
    if (!p.succeeded())
        zd::bench::fail("ffmpeg failed on %s (exit %d):\n%s", qPrintable(clip), p.exitCode, p.err.c_str());
    const int frames = zd::bench::ffmpegFrameCount(p.err);
    if (frames != expected)
        zd::bench::fail("ffmpeg gave %d frames of %s, the clip has %d", frames, qPrintable(clip), expected);
    return {frames, p.wallSeconds, p.cpuSeconds, p.peakRssKb};
}

std::string selfPath(const char *argv0)
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return argv0;
    return std::string(buf, size_t(n));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--child"))
        return runChild(args[1]);

    int trials = 3;
    if (args.size() >= 2 && args[0] == QLatin1String("--trials")) {
        trials = std::max(1, args[1].toInt());
        args = args.mid(2);
    }
    QStringList clips = args;
    if (clips.isEmpty())
        clips << ZD_BENCH_MEDIA "/clip_1920x960.mp4" << ZD_BENCH_MEDIA "/clip_3840x1920.mp4";
    const std::string self = selfPath(argv[0]);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("%d cores, best of %d fresh processes per side\n", cores, trials);

    std::printf("%-22s %7s | %9s %8s %8s %7s | %10s %8s %8s %7s | %6s\n", "clip", "frames", "ours fps", "wall s",
                "cpu s", "RSS MB", "ffmpeg fps", "wall s", "cpu s", "RSS MB", "ratio");
    for (const QString &clip : clips) {
        const int expected = clipFrameCount(clip);
        // One unmeasured run each warms the file cache for both.
        runOurs(self, clip, expected);
        runFfmpeg(clip, expected);
        Result ours, ff;
        for (int trial = 0; trial < trials; ++trial) {
            // Alternating, so a busy moment of the machine hurts neither side alone.
            const Result o = runOurs(self, clip, expected);
            const Result f = runFfmpeg(clip, expected);
            if (trial == 0 || o.wall < ours.wall)
                ours = o;
            if (trial == 0 || f.wall < ff.wall)
                ff = f;
        }
        const double oursFps = ours.frames / ours.wall;
        const double ffFps = ff.frames / ff.wall;
        std::printf("%-22s %7d | %9.1f %8.2f %8.2f %7ld | %10.1f %8.2f %8.2f %7ld | %6.2f\n",
                    qPrintable(clip.section('/', -1)), expected, oursFps, ours.wall, ours.cpu, ours.peakRssKb / 1024,
                    ffFps, ff.wall, ff.cpu, ff.peakRssKb / 1024, oursFps / ffFps);
    }
    return 0;
}
