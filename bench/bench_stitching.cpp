// Cost of the live seam corrector per frame set at 1920x960, by frame kind
// (analysis, skip, idle, colour only), with the stripe rendering and
// read-back share reported apart, and the mean over a clip played at 30
// frame sets a second (the pause between analysis cycles on that clock). Timed in-process after a warm-up, on the
// render thread's side: the corrector's processFrame and its writes into
// both lens meshes, the frames already uploaded. Seam alignment has no
// peer; for scale, ffmpeg's v360 turning the same clip into an
// equirectangular picture is timed as a fresh process (decode subtracted).
// Run under an X display, for the two-core figure with `taskset -c 0,1`:
//   bash scripts/with-test-env.sh build/bench/bench_stitching [frames]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchSupport.h"
#include "core/Profile.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;
constexpr int kClipFrames = 90;

struct Samples {
    std::vector<double> total, readBack;
    double mean(const std::vector<double> &v) const
    {
        double s = 0;
        for (double x : v)
            s += x;
        return v.empty() ? 0 : s / double(v.size());
    }
    double p95(std::vector<double> v) const
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
    }
};

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(40, std::atoi(argv[1])) : 300;
    zd::bench::OffscreenGl gl(fmt);
    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 30);

    auto source = zdtest::dualFisheyeSource(kFw, kFh);
    source->lens_fov = 190.0f;
    source->dynamicSettings.stitchVisible = false;
    BaseDrawer drawer;
    drawer.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, 1200, 700);
    viewport.setDrawer(&drawer);
    installLiveStitching();

    // One played clip per mode: the scheme of the middle stitch-quality
    // preset (analysis every frame of "1", then a pause) and colour only.
    struct Mode {
        const char *name;
        int stitch, colour;
        const char *scheme;
        int interval;
    };
    const Mode modes[] = {{"stitch+colour, scheme \"01\" no pause", 1, 1, "01", 0},
                          {"stitch+colour, scheme \"1\" pause 1000 ms", 1, 1, "1", 1000},
                          {"stitch only, scheme \"1\" pause 1000 ms", 1, 0, "1", 1000},
                          {"colour only", 0, 1, "1", 1000}};
    std::printf("live seam corrector, 1920x960 frames, %d frame sets per mode, %d pool threads\n", frames,
                QThread::idealThreadCount());
    for (const Mode &m : modes) {
        source->dynamicSettings.sourceDynamicStitch = m.stitch;
        source->dynamicSettings.sourceColor = m.colour;
        source->dynamicSettings.process_scheme = m.scheme;
        source->dynamicSettings.stitch_interval = m.interval;
        SemispheresRenderController view(&drawer, false, false);
        view.setViewport(&viewport);
        view.setFrames(-1, {clip[0].get()}, false); // makes the corrector
        auto *c = dynamic_cast<LiveStitchCorrector *>(view.corrector());
        if (!c)
            zd::bench::fail("no corrector was made");
        // The pause runs on the clip's clock (30 frame sets a second), not
        // on the benchmark's, which is faster than real time.
        qint64 clipMs = 0;
        c->clock = [&clipMs] { return clipMs; };
        auto *f = zd::gl();
        std::map<StitchFrameKind, Samples> byKind;
        Samples all;
        int warm = 0;
        for (int i = 0; i < frames + 25; ++i) {
            clipMs = qint64(i) * 1000 / 30;
            view.RenderController::setFrames(-1, {clip[size_t(i) % clip.size()].get()}, false);
            f->glFinish();
            QElapsedTimer t;
            t.start();
            c->syncWithSource(&drawer);
            c->processFrame();
            for (int lens = 1; lens >= 0; --lens)
                view.vertexBuffer(lens)->applyCorrectionIfEnabled(lens);
            f->glFinish();
            const double ms = double(t.nsecsElapsed()) / 1e6;
            if (c->isWarmingUp() || warm < 5) { // warm-up of the corrector and the programs
                ++warm;
                continue;
            }
            Samples &s = byKind[c->lastFrameKind];
            s.total.push_back(ms);
            s.readBack.push_back(c->lastReadBackMs);
            all.total.push_back(ms);
            all.readBack.push_back(c->lastReadBackMs);
            if (int(all.total.size()) == frames)
                break;
        }
        if (int(all.total.size()) != frames)
            zd::bench::fail("the run ended after %zu of %d frame sets", all.total.size(), frames);
        std::printf("  %s: mean over the clip %.2f ms per frame set (read-back %.2f)\n", m.name, all.mean(all.total),
                    all.mean(all.readBack));
        for (auto &[kind, s] : byKind) {
            const char *name = kind == StitchFrameKind::Analysis ? "analysis"
                : kind == StitchFrameKind::Skip                  ? "skip"
                : kind == StitchFrameKind::Idle                  ? "idle"
                                                                 : "off";
            std::printf("    %-9s %4zu frames  mean %7.2f ms  p95 %7.2f ms  read-back mean %6.2f ms\n",
                        m.stitch ? name : "colour", s.total.size(), s.mean(s.total), s.p95(s.total),
                        s.mean(s.readBack));
        }
    }
    const double decodeOnly = zd::bench::ffmpegCpuMsPerFrame(kClip, {}, kClipFrames);
    const double withV360 = zd::bench::ffmpegCpuMsPerFrame(
        kClip, {"-vf", "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190"}, kClipFrames);
    std::printf("  ffmpeg v360 dfisheye->equirect alone: CPU %.2f ms/frame (decode %.2f subtracted)\n",
                withV360 - decodeOnly, decodeOnly);
    return 0;
}
