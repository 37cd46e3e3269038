// Cost of the seam colour balancer's two-lens pass per frame at 1920x960:
// gathering the rim bands of both lenses (sampling) and the per-stripe
// gains, against the live seam corrector's analysis frame on the same
// decoded clip in the same process. Both are timed the same way, in-process
// around the calls on the render thread's side (the corrector's frame with
// its writes into both lens meshes, the frames already uploaded), in rounds
// whose order alternates so that drifting load falls on both; each side
// must measure every frame it was given. Reports the spread of the
// per-round means. Run under an X display, on two cores:
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_overlap_balance [frames] [rounds]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchSupport.h"
#include "core/Profile.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"
#include "stitching/SeamColorBalancer.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;

double msSince(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

double meanOf(const std::vector<double> &v)
{
    double s = 0.0;
    for (double x : v)
        s += x;
    return v.empty() ? 0.0 : s / double(v.size());
}

void printSpread(const char *name, const std::vector<double> &roundMeans)
{
    const zd::bench::Spread s = zd::bench::spreadOf(roundMeans);
    std::printf("  %-44s %7.3f .. %7.3f ms per frame (median %.3f)\n", name, s.min, s.max, s.median);
}

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 120;
    const int rounds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 6;
    zd::bench::OffscreenGl gl(fmt);
    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 30);

    auto source = zdtest::dualFisheyeSource(kFw, kFh);
    source->lens_fov = 190.0f;
    source->dynamicSettings.stitchVisible = false;
    source->dynamicSettings.sourceDynamicStitch = 1;
    source->dynamicSettings.sourceColor = 1;
    // Analysis on every frame set, no pause: every measured corrector frame
    // is an analysis frame.
    source->dynamicSettings.process_scheme = "1";
    source->dynamicSettings.stitch_interval = 0;
    BaseDrawer drawer;
    drawer.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, 1200, 700);
    viewport.setDrawer(&drawer);
    installLiveStitching();
    SemispheresRenderController view(&drawer, false, false);
    view.setViewport(&viewport);
    view.setFrames(-1, {clip[0].get()}, false);
    auto *corrector = dynamic_cast<LiveStitchCorrector *>(view.corrector());
    if (!corrector)
        zd::bench::fail("no seam corrector was made");
    qint64 clipMs = 0;
    corrector->clock = [&clipMs] { return clipMs; };
    auto *f = zd::gl();

    SeamColorBalancer balancer(source.get());
    QElapsedTimer setup;
    setup.start();
    balancer.processFrames({clip[0].get()});
    const double setupMs = msSince(setup);
    if (!balancer.initialised || balancer.disabled || balancer.lens0.redGain.size() != size_t(balancer.stripeCount))
        zd::bench::fail("the balancer did not set up its lens bands");

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("two-lens seam balance, %dx%d frames, %d per side per round, %d rounds, %d cores allowed, %d pool "
                "threads\n",
                kFw, kFh, frames, rounds, allowed, QThread::idealThreadCount());
    std::printf("  band set-up (once): %.2f ms; luminance grid %dx%d, colour stripe %dx%d per lens\n", setupMs,
                balancer.gridColumns, balancer.gridRows, balancer.stripeColumns, balancer.stripeRows);

    std::vector<double> sampling, gains, balance, analysis, readBack;
    int clipIndex = 0;
    auto runBalancer = [&] {
        std::vector<double> s, g, total;
        for (int i = 0; i < frames; ++i) {
            AVFrame *frame = clip[size_t(clipIndex++) % clip.size()].get();
            balancer.lens0.redGain.clear();
            QElapsedTimer t;
            t.start();
            const bool gathered = balancer.gatherLens(frame, true, 0) && balancer.gatherLens(frame, false, 1);
            const double sampled = msSince(t);
            balancer.stripeStatistics();
            const double all = msSince(t);
            if (!gathered || balancer.lens0.redGain.size() != size_t(balancer.stripeCount))
                zd::bench::fail("the balancer measured %d of %d frames", i, frames);
            s.push_back(sampled);
            g.push_back(all - sampled);
            total.push_back(all);
        }
        sampling.push_back(meanOf(s));
        gains.push_back(meanOf(g));
        balance.push_back(meanOf(total));
    };
    auto runCorrector = [&] {
        std::vector<double> total, back;
        for (int i = 0; i < 4 * frames + 40 && int(total.size()) < frames; ++i) {
            clipMs += 1000 / 30;
            view.RenderController::setFrames(-1, {clip[size_t(clipIndex++) % clip.size()].get()}, false);
            f->glFinish();
            QElapsedTimer t;
            t.start();
            corrector->syncWithSource(&drawer);
            corrector->processFrame();
            for (int lens = 1; lens >= 0; --lens)
                view.vertexBuffer(lens)->applyCorrectionIfEnabled(lens);
            f->glFinish();
            const double ms = msSince(t);
            if (corrector->isWarmingUp() || corrector->lastFrameKind != StitchFrameKind::Analysis)
                continue;
            total.push_back(ms);
            back.push_back(corrector->lastReadBackMs);
        }
        if (int(total.size()) != frames)
            zd::bench::fail("the corrector analysed %zu of %d frames", total.size(), frames);
        analysis.push_back(meanOf(total));
        readBack.push_back(meanOf(back));
    };
    // One unmeasured pass of each warms caches, programs and the corrector.
    runBalancer();
    runCorrector();
    sampling.clear();
    gains.clear();
    balance.clear();
    analysis.clear();
    readBack.clear();
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            runCorrector();
            runBalancer();
        } else {
            runBalancer();
            runCorrector();
        }
    }
    printSpread("balancer: sampling (both lenses)", sampling);
    printSpread("balancer: stripe gains", gains);
    printSpread("balancer: sampling + gains", balance);
    printSpread("live corrector: analysis frame", analysis);
    printSpread("  of which stripe rendering and read-back", readBack);
    std::vector<double> share;
    for (size_t i = 0; i < balance.size(); ++i)
        share.push_back(100.0 * balance[i] / analysis[i]);
    const zd::bench::Spread s = zd::bench::spreadOf(share);
    std::printf("  balancer per frame as a share of an analysis frame: %.1f .. %.1f %%\n", s.min, s.max);
    return 0;
}
