// Unwrapping the dual-fisheye clip to equirectangular frames of 3840x1920
// for the encoder, against ffmpeg's v360 filter making the same frames:
//   ffmpeg -i clip -vf v360=input=dfisheye:output=e:w=3840:h=1920 -f null -
// Two of our strategies are timed: the planes strategy the conversion and
// the live output use (I420 planes of the turned lenses; while the view is
// encoded they are re-projected on the CPU from the decoded planes, with
// the hand-over to the encoder on the thread pool), and the unwrap class 0
// strategy (both lenses drawn turned on the GPU, the RGB picture read back
// and handed over on the pool). The planes strategy runs twice: with
// neutral lens grids, and with the colour terms a seam corrector leaves on
// them, as in a conversion, where most cells carry terms of their own and
// the re-projection works them out per chroma row; a fault that only
// colour-corrected cells pay would not show with neutral grids.
// The peer is ffmpeg's v360 filter with the same 190-degree lenses, run in
// this process by libavfilter (as the ffmpeg command builds it, with its
// slice threads) on the same pictures decoded beforehand, so that both sides
// are timed the same way: wall clock and processor time over the same
// frames, no decoding or process start on either side. Every round runs the
// four sides in turn, the order turning from round to round, and prints
// each strategy's ratio to that round's v360. Our frames are counted as
// they are handed over, v360's as they come out of its graph; a run that
// hands over fewer frames than it drew fails.
// Run under an X display, on two cores:
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_unwrap [frames] [rounds]
#include "bench/support/BenchFilter.h"
#include "bench/support/BenchGl.h"
#include "bench/support/BenchScene.h"
#include "bench/support/BenchSupport.h"
#include "core/Config.h"
#include "core/Profile.h"
#include "media/encoder/EncoderController.h"
#include "render/BaseDrawer.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/GLFunctions.h"
#include "render/LensRemap.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/UnwrapBuilders.h"
#include "render/Vertex.h"
#include "render/Viewport.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;
constexpr int kOw = 3840, kOh = 1920;
// The scene's lenses see 190 degrees, as the generated clip's do.
const char *kV360 = "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=3840:h=1920";

// A seam corrector of fixed colour terms shaped as colour matching leaves
// them: gains and offsets per channel that change around each lens (its
// sectors) and fade to neutral towards the lens axis, where no overlap was
// measured. The neutral caps are narrow, as the lens axes are the poles
// here and a cap stretches over whole rows: nearly every cell carries
// terms, somewhat more than the four in five of a conversion, where the
// axes lie on the horizon. Fixed, so that the rounds time the
// re-projection and not the corrector's analysis.
class FixedColourCorrector : public DynamicStitchCorrector2 {
public:
    void syncWithSource(BaseDrawer *) override {}
    void processFrame(const QVector<AVFrame *> &) override {}
    void setStitchThetaFactor(float) override {}
    void applyVertexCorrections(Vertex *vertices, int count, int lens) override
    {
        // Neutral up to 18 degrees from the axis, full from 80.
        constexpr float kFrom = 18.0f * float(M_PI) / 180.0f, kTo = 80.0f * float(M_PI) / 180.0f;
        for (int i = 0; i < count; ++i) {
            Vertex &v = vertices[i];
            const float t = std::clamp((v.theta - kFrom) / (kTo - kFrom), 0.0f, 1.0f);
            const float h = t * t;
            const float s = std::sin(3.0f * v.phi + float(lens));
            const float c = std::cos(2.0f * v.phi - float(lens));
            v.correction_coef[0] = 1.0f + h * (0.10f * s + 0.02f);
            v.correction_coef[1] = 1.0f + h * (0.06f * c - 0.03f);
            v.correction_coef[2] = 1.0f + h * (0.04f - 0.08f * s);
            v.correction_shift[0] = h * 0.02f * c;
            v.correction_shift[1] = h * (0.01f * s - 0.01f);
            v.correction_shift[2] = h * 0.01f;
        }
    }
};

// Cells of the re-projection's grids whose front lens (the one nearer its
// axis there, which draws the cell or its seam side) carries colour terms
// at a corner, and all cells.
std::pair<int, int> colouredCells(RenderController *inner)
{
    auto *twoLens = dynamic_cast<SemispheresRenderController *>(inner);
    RemapLens lenses[2];
    if (!twoLens || !twoLens->remapLenses(lenses))
        return {-1, -1};
    constexpr int cols = SemispheresRenderController::kTurnedColumns, rows = SemispheresRenderController::kTurnedRows;
    auto neutral = [](const Vertex &v) {
        for (int k = 0; k < 3; ++k)
            if (v.correction_coef[k] != 1.0f || v.correction_shift[k] != 0.0f)
                return false;
        return true;
    };
    int coloured = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const Vertex *corners[2][4];
            float theta[2];
            for (int l = 0; l < 2; ++l) {
                const Vertex *top = lenses[l].grid + size_t(r) * (cols + 1) + size_t(c), *bottom = top + cols + 1;
                const Vertex *k[4] = {top, top + 1, bottom, bottom + 1};
                theta[l] = 0;
                for (int n = 0; n < 4; ++n) {
                    corners[l][n] = k[n];
                    theta[l] += k[n]->theta;
                }
            }
            const int front = theta[1] < theta[0] ? 1 : 0;
            bool any = false;
            for (const Vertex *k : corners[front])
                any = any || !neutral(*k);
            coloured += any ? 1 : 0;
        }
    return {coloured, cols * rows};
}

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
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new FixedColourCorrector;
        });
    std::pair<int, int> coloured{-1, -1};
    auto planes = [&](bool colour) {
        unwrap.class_ = 2;
        Config::instance()->setUnwrapSettings(unwrap);
        scene.source->dynamicSettings.sourceColor = colour ? 1 : 0;
        std::unique_ptr<FramebufferRenderController_YUV> strategy(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(2, 1, false, true));
        strategy->setViewport(&viewport);
        const Timing t = run(
            *strategy, [&] { return strategy->submittedFrames(); }, [&] { strategy->waitForEncoder(); });
        if (strategy->remappedFrames() != strategy->submittedFrames())
            zd::bench::fail("%d of %d frames were not re-projected on the CPU",
                            strategy->submittedFrames() - strategy->remappedFrames(), strategy->submittedFrames());
        const std::pair<int, int> cells = colouredCells(strategy->inner());
        if (cells.second <= 0)
            zd::bench::fail("the re-projection's lens grids could not be read");
        if (colour ? cells.first * 2 < cells.second : cells.first != 0)
            zd::bench::fail("%d of %d cells carry colour terms in the %s round", cells.first, cells.second,
                            colour ? "colour-corrected" : "neutral");
        if (colour)
            coloured = cells;
        return t;
    };
    auto readBack = [&] {
        unwrap.class_ = 0;
        Config::instance()->setUnwrapSettings(unwrap);
        scene.source->dynamicSettings.sourceColor = 0;
        SemispheresUnwarpRenderController strategy(&drawer, kOw, kOh, 2);
        return run(
            strategy, [&] { return strategy.readBackCount(); }, [&] { strategy.waitForConversion(); });
    };
    zd::bench::InProcessFilter v360Graph(kV360, *clip.front(), 30);
    auto v360 = [&] {
        v360Graph.run(clip, 5); // the same warm-up as ours
        QElapsedTimer wall;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        wall.start();
        const int made = v360Graph.run(clip, frames);
        Timing t;
        t.wallMs = double(wall.nsecsElapsed()) / 1e6 / frames;
        t.cpuMs = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
        if (made != frames)
            zd::bench::fail("v360 made %d pictures of %d", made, frames);
        return t;
    };
    // Per side: planes, planes with colour terms, class 0, v360.
    const char *names[4] = {"planes colour", "planes", "class 0", "v360"};
    std::vector<double> wall[4], cpu[4], wallRatio[3], cpuRatio[3];
    std::printf("unwrap 1920x960 -> %dx%d equirectangular for the encoder, %d frames a side a round, %d rounds\n", kOw,
                kOh, frames, rounds);
    for (int r = 0; r < rounds; ++r) {
        Timing t[4];
        for (int k = 0; k < 4; ++k) {
            const int which = (k + r) % 4;
            t[which] = which == 3 ? v360() : which == 2 ? readBack() : planes(which == 0);
            wall[which].push_back(t[which].wallMs);
            cpu[which].push_back(t[which].cpuMs);
        }
        std::printf("round %d: v360 wall %.2f CPU %.2f ms/frame\n", r + 1, t[3].wallMs, t[3].cpuMs);
        for (int k = 0; k < 3; ++k) {
            wallRatio[k].push_back(t[3].wallMs / t[k].wallMs);
            cpuRatio[k].push_back(t[k].cpuMs / t[3].cpuMs);
            std::printf("  %-14s wall %7.2f CPU %7.2f ms/frame: frame rate / v360's %.2f, CPU / v360's %.2f\n",
                        names[k], t[k].wallMs, t[k].cpuMs, wallRatio[k].back(), cpuRatio[k].back());
        }
        std::fflush(stdout);
    }
    std::printf("colour terms on %d of %d cells of the lens grids\n", coloured.first, coloured.second);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // A conversion's grids carry the seam corrector's colour terms on most
    // cells: that strategy is the headline, the others beside it.
    std::printf("per-round ratios, median (range):\n");
    for (int k = 0; k < 3; ++k) {
        const auto [wlo, whi] = std::minmax_element(wallRatio[k].begin(), wallRatio[k].end());
        const auto [clo, chi] = std::minmax_element(cpuRatio[k].begin(), cpuRatio[k].end());
        std::printf("  %-14s frame rate / v360's %.2f (%.2f-%.2f), CPU / v360's %.2f (%.2f-%.2f); wall %.2f, CPU %.2f "
                    "ms/frame\n",
                    names[k], median(wallRatio[k]), *wlo, *whi, median(cpuRatio[k]), *clo, *chi, median(wall[k]),
                    median(cpu[k]));
    }
    std::printf("  v360 (in process)  wall %.2f, CPU %.2f ms/frame\n", median(wall[3]), median(cpu[3]));
    return 0;
}
