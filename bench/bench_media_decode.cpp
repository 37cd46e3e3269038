// Decoding throughput: ThreadedVideoDecoder with its video and audio streams
// against `ffmpeg -threads 0 -i CLIP -f null -` on the same clip in the same run.
//
//   bench_media_decode [CLIP ...]    (default: the two generated clips)
//
// For each clip (best of three runs each): frames per second, wall and CPU time
// of both, the ratio of rates, and the peak resident memory of this process
// (bounded by the rings and the codec's own frame threads).
#include "media/AudioStream.h"
#include "media/ThreadedVideoDecoder.h"

#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

using zd::bench::cpuSeconds;
using zd::bench::peakRssKb;

namespace {

struct Result {
    int frames = 0;
    double wall = 0;
    double cpu = 0;
};

Result runDecoder(const QString &clip)
{
    Result r;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer t;
    t.start();
    DecoderOptions o;
    o.connectOrder = 0;
    ThreadedVideoDecoder d(clip, 0, 0, o);
    while (d.openState() == ThreadedVideoDecoder::OpenPending)
        QThread::msleep(1);
    if (d.openState() != ThreadedVideoDecoder::Opened) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(clip));
        return r;
    }
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // Pull the sound as fast as it decodes, as the encoder would.
        AudioStream *a = d.audioStreamAt(0);
        std::vector<char> buf(1 << 16);
        while (a && !done && a->readSamples(buf.data(), qint64(buf.size()), -1) >= 0) {
        }
    });
    VideoStream *v = d.videoStreamAt(0);
    for (;;) {
        AVFrame *f = nullptr;
        const int code = v->takeFrame(&f, false);
        if (code == media::Ready) {
            ++r.frames;
            v->releaseFrame();
        } else if (code != media::NotReady) {
            break;
        }
    }
    r.wall = double(t.nsecsElapsed()) / 1e9;
    done = true;
    audio.join();
    r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    return r;
}

Result runFfmpeg(const QString &clip)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffmpeg", "-hide_banner", "-nostdin", "-threads", "0", "-i", clip.toStdString(), "-f", "null", "-"});
    if (!p.succeeded())
        zd::bench::fail("ffmpeg failed on %s (exit %d):\n%s", qPrintable(clip), p.exitCode, p.err.c_str());
    Result r;
    r.wall = p.wallSeconds;
    r.cpu = p.cpuSeconds;
    r.frames = zd::bench::ffmpegFrameCount(p.err);
    if (r.frames <= 0)
        zd::bench::fail("ffmpeg reported no frame count for %s", qPrintable(clip));
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QStringList clips = app.arguments().mid(1);
    if (clips.isEmpty())
        clips << ZD_BENCH_MEDIA "/clip_1920x960.mp4" << ZD_BENCH_MEDIA "/clip_3840x1920.mp4";

    std::printf("%-22s %7s | %9s %8s %8s | %9s %8s %8s | %6s | %8s\n", "clip", "frames", "ours fps", "wall s",
                "cpu s", "ffmpeg fps", "wall s", "cpu s", "ratio", "peak RSS");
    for (const QString &clip : clips) {
        runDecoder(clip);   // warm the file cache and the pool
        // Best of three, alternating, so a busy moment of the machine hurts neither side alone.
        Result ours, ff;
        for (int trial = 0; trial < 3; ++trial) {
            const Result o = runDecoder(clip);
            const Result f = runFfmpeg(clip);
            if (trial == 0 || o.wall < ours.wall)
                ours = o;
            if (trial == 0 || f.wall < ff.wall)
                ff = f;
        }
        const double oursFps = ours.wall > 0 ? ours.frames / ours.wall : 0;
        const double ffFps = ff.wall > 0 ? ff.frames / ff.wall : 0;
        std::printf("%-22s %7d | %9.1f %8.2f %8.2f | %9.1f %8.2f %8.2f | %6.2f | %6ld MB\n",
                    qPrintable(clip.section('/', -1)), ours.frames, oursFps, ours.wall, ours.cpu, ffFps, ff.wall,
                    ff.cpu, ffFps > 0 ? oursFps / ffFps : 0.0, peakRssKb() / 1024);
    }
    return 0;
}
