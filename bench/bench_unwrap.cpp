// Unwrapping the dual-fisheye clip to equirectangular frames of 3840x1920
// for the encoder, against ffmpeg's v360 filter making the same frames:
//   ffmpeg -i clip -vf v360=input=dfisheye:output=e:w=3840:h=1920 -f null -
// Two of our strategies are timed: the planes strategy the conversion and
// the live output use (I420 planes of the turned lenses; while the view is
// encoded they are re-projected on the CPU from the decoded planes, with
// the hand-over to the encoder on the thread pool), and the unwrap class 0
// strategy (both lenses drawn turned on the GPU, the RGB picture read back
// and handed over on the pool).
// Both sides are timed by wall clock over whole runs: ffmpeg as pairs of
// fresh processes over the clip looped to 12 s, decoding only and decoding
// with the filter, whose difference is the filter alone, in alternating order
// and reported as a spread; ours in-process after a warm-up, without decoding
// (the pictures are decoded beforehand), in rounds alternating between the
// two strategies. Our frames are counted as they are handed over; a run that
// hands over fewer frames than it drew fails.
// Run under an X display, on two cores:
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_unwrap [frames] [rounds]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchScene.h"
#include "bench/support/BenchSupport.h"
#include "core/Config.h"
#include "core/Profile.h"
#include "media/encoder/EncoderController.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/UnwrapBuilders.h"
#include "render/Viewport.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;
constexpr int kOw = 3840, kOh = 1920;
constexpr int kClipFrames = 90, kClipLoops = 4, kPeerPairs = 5;
const char *kV360 = "v360=input=dfisheye:output=e:w=3840:h=1920";

} // namespace

// The view is encoded: the planes strategy hands every new frame over.
class EncodedDrawer : public BaseDrawer {
public:
    bool viewEncoding() const override { return true; }
};

struct Timing {
    double wallMs = 0, cpuMs = 0;
};

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 90;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    zd::bench::OffscreenGl gl(fmt);

    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 30);
    zd::bench::DualFisheyeScene scene(kFw, kFh, 1200, 700);
    EncodedDrawer drawer;
    drawer.m_source = scene.source;
    Viewport viewport;
    viewport.setRect(0, 0, 1200, 700);
    viewport.setDrawer(&drawer);
    UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    unwrap.enabled = true;
    unwrap.render_type = 2;
    unwrap.width = kOw;
    unwrap.height = kOh;

    // The encoder service belongs to the main thread, as in the program.
    EncoderController::instance();
    auto *f = zd::gl();
    // One timed run of a strategy: frames drawn, handed over, waited for.
    auto run = [&](RenderController &strategy, auto handedOver, auto wait) {
        auto step = [&](int i) {
            strategy.setFrames(-1, {clip[size_t(i) % clip.size()].get()}, false);
            strategy.render();
        };
        for (int i = 0; i < 5; ++i) // warm-up: programs, texture storage, buffers
            step(i);
        wait();
        const int before = handedOver();
        QElapsedTimer wall;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        wall.start();
        for (int i = 0; i < frames; ++i)
            step(i);
        wait();
        f->glFinish();
        Timing t;
        t.wallMs = double(wall.nsecsElapsed()) / 1e6 / frames;
        t.cpuMs = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
        const int done = handedOver() - before;
        if (done != frames)
            zd::bench::fail("handed over %d frames of %d", done, frames);
        return t;
    };
    auto planes = [&] {
        unwrap.class_ = 2;
        Config::instance()->setUnwrapSettings(unwrap);
        std::unique_ptr<FramebufferRenderController_YUV> strategy(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(2, 1, false, true));
        strategy->setViewport(&viewport);
        const Timing t = run(
            *strategy, [&] { return strategy->submittedFrames(); }, [&] { strategy->waitForEncoder(); });
        if (strategy->remappedFrames() != strategy->submittedFrames())
            zd::bench::fail("%d of %d frames were not re-projected on the CPU",
                            strategy->submittedFrames() - strategy->remappedFrames(), strategy->submittedFrames());
        return t;
    };
    auto readBack = [&] {
        unwrap.class_ = 0;
        Config::instance()->setUnwrapSettings(unwrap);
        SemispheresUnwarpRenderController strategy(&drawer, kOw, kOh, 2);
        return run(
            strategy, [&] { return strategy.readBackCount(); }, [&] { strategy.waitForConversion(); });
    };
    std::vector<double> planeWall, planeCpu, readWall, readCpu;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool planesFirst = r % 2 == 0;
            const Timing t = (k == 0) == planesFirst ? planes() : readBack();
            auto &wall = (k == 0) == planesFirst ? planeWall : readWall;
            auto &cpu = (k == 0) == planesFirst ? planeCpu : readCpu;
            wall.push_back(t.wallMs);
            cpu.push_back(t.cpuMs);
        }
    }

    // Ours as soon as they are known: the peer takes minutes.
    for (int k = 0; k < 2; ++k)
        for (size_t r = 0; r < planeWall.size(); ++r)
            std::fprintf(stderr, "  %s round %zu: wall %.2f CPU %.2f ms/frame\n", k ? "class 0" : "planes", r + 1,
                         (k ? readWall : planeWall)[r], (k ? readCpu : planeCpu)[r]);
    const zd::bench::FilterFigures v360 =
        zd::bench::ffmpegFilterPerFrame(kClip, kV360, kClipFrames, kClipLoops, kPeerPairs);
    std::printf("unwrap 1920x960 -> %dx%d equirectangular for the encoder, %d frames, %d rounds\n", kOw, kOh, frames,
                rounds);
    auto report = [&](const char *name, std::vector<double> wall, std::vector<double> cpu) {
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        const double median = wall[wall.size() / 2];
        std::printf("  %-34s wall %7.2f ms/frame (%.2f-%.2f)  CPU %7.2f ms/frame (%.2f-%.2f)\n", name, median,
                    wall.front(), wall.back(), cpu[cpu.size() / 2], cpu.front(), cpu.back());
        if (v360.wallMs.min > 0 && v360.cpuMs.min > 0)
            std::printf("    frame rate / v360's: %.2fx (%.2f-%.2f, wall), CPU / v360's %.2f (%.2f-%.2f)\n",
                        v360.wallMs.median / median, v360.wallMs.min / wall.back(), v360.wallMs.max / wall.front(),
                        cpu[cpu.size() / 2] / v360.cpuMs.median, cpu.front() / v360.cpuMs.max,
                        cpu.back() / v360.cpuMs.min);
    };
    report("ours, planes (CPU re-projection):", planeWall, planeCpu);
    report("ours, class 0 (GPU, RGB read back):", readWall, readCpu);
    zd::bench::printFilterFigures("v360", v360);
    return 0;
}
