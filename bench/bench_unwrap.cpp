// Unwrapping the dual-fisheye clip to equirectangular frames for the
// encoder at every width the program broadcasts or converts to (640x360,
// 1280x720, 1920x1080, 2560x1440, 3840x2160), against ffmpeg's v360 filter
// making the same frames:
//   ffmpeg -i clip -vf v360=input=dfisheye:output=e:w=W:h=H -f null -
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
// frames, no decoding or process start on either side. Every round runs
// every size, and at each size the four sides in turn, the order turning
// from round to round; it prints each strategy's ratio to that round's
// v360 and, per output pixel, its cost against its own cost at 1920x1080
// in the same round: the re-projection's cells are of one width at every
// size, so a size that pays more a pixel has cells its vector loops cannot
// take whole (the cells left pixel by pixel are printed beside). Our frames
// are counted as they are handed over, v360's as they come out of its
// graph; a run that hands over fewer frames than it drew fails.
// The goal, for both planes sides at every size but 1920x1080: processor
// time a pixel at most 1.2 times its own at 1920x1080 (median of the
// rounds), or where v360 pays more than that at the same size against its
// own 1080p, no more than v360's ratio: at 640x360 both sides read about as
// many source rows as at 1080p for a ninth of the pixels, a cost neither
// shrinks with the output.
// Run under an X display, on two cores:
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_unwrap [frames] [rounds] [WxH,...] [sides]
// `sides` runs some of the sides only, for a profile of one of them (c the
// planes with colour terms, p the planes, g class 0, v v360; all by
// default): a ratio to a side not run prints as 0.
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
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;

struct OutputSize {
    int width, height;
};
// The sizes the broadcast dialog offers (the conversion's is the last).
const std::vector<OutputSize> kSizes = {{640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// The size every other is compared with, per pixel.
constexpr int kBaseWidth = 1920;
// The most a pixel may cost against the base size's, where the peer pays
// less than that itself.
constexpr double kPixelGoal = 1.2;

// The scene's lenses see 190 degrees, as the generated clip's do.
std::string v360For(const OutputSize &size)
{
    return "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=" + std::to_string(size.width)
        + ":h=" + std::to_string(size.height);
}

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

static std::vector<OutputSize> parseSizes(const char *text)
{
    std::vector<OutputSize> sizes;
    std::string list = text;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        OutputSize size{0, 0};
        if (std::sscanf(list.substr(at, end - at).c_str(), "%dx%d", &size.width, &size.height) != 2 || size.width < 16
            || size.height < 16 || size.width > 8192 || size.height > 8192)
            zd::bench::fail("sizes are given as WxH,WxH,... (16 to 8192 each way)");
        sizes.push_back(size);
        at = end + 1;
    }
    return sizes;
}

static double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::vector<OutputSize> sizes = argc > 3 ? parseSizes(argv[3]) : kSizes;
    const std::string sidesRun = argc > 4 ? argv[4] : "cpgv";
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
    // Per size, the cells the last planes run left pixel by pixel.
    std::vector<int> byPixel(sizes.size(), -1);
    auto planes = [&](size_t size, bool colour) {
        unwrap.class_ = 2;
        unwrap.width = sizes[size].width;
        unwrap.height = sizes[size].height;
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
        byPixel[size] = strategy->remapCellsByPixel();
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
    auto readBack = [&](size_t size) {
        unwrap.class_ = 0;
        unwrap.width = sizes[size].width;
        unwrap.height = sizes[size].height;
        Config::instance()->setUnwrapSettings(unwrap);
        scene.source->dynamicSettings.sourceColor = 0;
        SemispheresUnwarpRenderController strategy(&drawer, sizes[size].width, sizes[size].height, 2);
        return run(
            strategy, [&] { return strategy.readBackCount(); }, [&] { strategy.waitForConversion(); });
    };
    std::vector<std::unique_ptr<zd::bench::InProcessFilter>> v360Graphs;
    for (const OutputSize &size : sizes)
        v360Graphs.push_back(std::make_unique<zd::bench::InProcessFilter>(v360For(size), *clip.front(), 30));
    auto v360 = [&](size_t size) {
        zd::bench::InProcessFilter &graph = *v360Graphs[size];
        graph.run(clip, 5); // the same warm-up as ours
        QElapsedTimer wall;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        wall.start();
        const int made = graph.run(clip, frames);
        Timing t;
        t.wallMs = double(wall.nsecsElapsed()) / 1e6 / frames;
        t.cpuMs = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
        if (made != frames)
            zd::bench::fail("v360 made %d pictures of %d", made, frames);
        return t;
    };
    // Per side: planes, planes with colour terms, class 0, v360.
    constexpr int kSides = 4;
    const char *names[kSides] = {"planes colour", "planes", "class 0", "v360"};
    const auto base =
        std::find_if(sizes.begin(), sizes.end(), [](const OutputSize &s) { return s.width == kBaseWidth; });
    const size_t baseSize = base == sizes.end() ? sizes.size() : size_t(base - sizes.begin());
    // Per size and side: wall and CPU ms a frame, ratios to v360, CPU a
    // pixel against the base size's.
    struct Figures {
        std::vector<double> wall, cpu, wallRatio, cpuRatio, perPixelRatio;
    };
    std::vector<std::array<Figures, kSides>> figures(sizes.size());
    std::printf("unwrap 1920x960 -> equirectangular for the encoder at %zu sizes, %d frames a side a round, %d "
                "rounds\n",
                sizes.size(), frames, rounds);
    auto pixels = [&](size_t size) { return double(sizes[size].width) * double(sizes[size].height); };
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::array<Timing, kSides>> t(sizes.size());
        for (size_t n = 0; n < sizes.size(); ++n) {
            const size_t size = r % 2 == 0 ? n : sizes.size() - 1 - n;
            for (int k = 0; k < kSides; ++k) {
                const int which = (k + r) % kSides;
                if (sidesRun.find("cpgv"[which]) == std::string::npos)
                    continue;
                t[size][size_t(which)] = which == 3 ? v360(size)
                    : which == 2                    ? readBack(size)
                                                    : planes(size, which == 0);
            }
        }
        std::printf("round %d:\n", r + 1);
        for (size_t size = 0; size < sizes.size(); ++size) {
            const Timing &peer = t[size][3];
            std::printf("  %dx%d: v360 wall %.2f CPU %.2f ms/frame (%.2f ns a pixel)\n", sizes[size].width,
                        sizes[size].height, peer.wallMs, peer.cpuMs, 1e6 * peer.cpuMs / pixels(size));
            for (int k = 0; k < kSides; ++k) {
                Figures &fig = figures[size][size_t(k)];
                const Timing &own = t[size][size_t(k)];
                fig.wall.push_back(own.wallMs);
                fig.cpu.push_back(own.cpuMs);
                const double perPixel = own.cpuMs / pixels(size);
                const double basePerPixel =
                    baseSize < sizes.size() ? t[baseSize][size_t(k)].cpuMs / pixels(baseSize) : 0.0;
                fig.perPixelRatio.push_back(basePerPixel > 0 ? perPixel / basePerPixel : 0.0);
                if (k == 3)
                    continue;
                fig.wallRatio.push_back(own.wallMs > 0 ? peer.wallMs / own.wallMs : 0.0);
                fig.cpuRatio.push_back(peer.cpuMs > 0 ? own.cpuMs / peer.cpuMs : 0.0);
                std::printf("    %-14s wall %7.2f CPU %7.2f ms/frame: frame rate / v360's %.2f, CPU / v360's %.2f; "
                            "CPU %.2f ns a pixel, / %d wide's %.2f\n",
                            names[k], own.wallMs, own.cpuMs, fig.wallRatio.back(), fig.cpuRatio.back(), 1e6 * perPixel,
                            kBaseWidth, fig.perPixelRatio.back());
            }
        }
        std::fflush(stdout);
    }
    std::printf("colour terms on %d of %d cells of the lens grids\n", coloured.first, coloured.second);
    // A conversion's grids carry the seam corrector's colour terms on most
    // cells: that strategy is the headline, the others beside it.
    std::printf("per-round figures, median (range):\n");
    for (size_t size = 0; size < sizes.size(); ++size) {
        std::printf("  %dx%d (re-projection cells pixel by pixel: %d):\n", sizes[size].width, sizes[size].height,
                    byPixel[size]);
        for (int k = 0; k < kSides; ++k) {
            const Figures &fig = figures[size][size_t(k)];
            const auto [plo, phi] = std::minmax_element(fig.perPixelRatio.begin(), fig.perPixelRatio.end());
            std::printf("    %-14s CPU %.2f ns a pixel, / %d wide's %.2f (%.2f-%.2f); wall %.2f, CPU %.2f ms/frame",
                        names[k], 1e6 * median(fig.cpu) / pixels(size), kBaseWidth, median(fig.perPixelRatio), *plo,
                        *phi, median(fig.wall), median(fig.cpu));
            if (k != 3) {
                const auto [wlo, whi] = std::minmax_element(fig.wallRatio.begin(), fig.wallRatio.end());
                const auto [clo, chi] = std::minmax_element(fig.cpuRatio.begin(), fig.cpuRatio.end());
                std::printf("; frame rate / v360's %.2f (%.2f-%.2f), CPU / v360's %.2f (%.2f-%.2f)",
                            median(fig.wallRatio), *wlo, *whi, median(fig.cpuRatio), *clo, *chi);
            }
            std::printf("\n");
        }
    }
    // The goal, judged on the medians: ours against the base size as the
    // peer grows against its own at the same size.
    const bool judged = baseSize < sizes.size() && sidesRun.find('v') != std::string::npos
        && (sidesRun.find('c') != std::string::npos || sidesRun.find('p') != std::string::npos);
    if (!judged) {
        std::printf("goal: no verdict (1920x1080, v360 and a planes side must all run)\n");
        return 0;
    }
    bool met = true;
    for (size_t size = 0; size < sizes.size(); ++size) {
        if (size == baseSize)
            continue;
        const double peer = median(figures[size][3].perPixelRatio);
        const double bound = std::max(kPixelGoal, peer);
        std::printf("  %dx%d: a pixel against %d wide's, bound %.2f (%s)", sizes[size].width, sizes[size].height,
                    kBaseWidth, bound, peer > kPixelGoal ? "v360's own at this size" : "1.2");
        for (int k = 0; k < 2; ++k) {
            if (sidesRun.find("cp"[k]) == std::string::npos)
                continue;
            const double own = median(figures[size][size_t(k)].perPixelRatio);
            met = met && own <= bound;
            std::printf("; %s %.2f %s", names[k], own, own <= bound ? "within" : "above");
        }
        std::printf("\n");
    }
    std::printf("goal: a pixel at most %.1f times 1920x1080's, or v360's own ratio where it pays more, at every "
                "size (planes sides, medians) -> %s\n",
                kPixelGoal, met ? "met" : "not met");
    return 0;
}
