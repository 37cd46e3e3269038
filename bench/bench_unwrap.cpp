// Unwrapping the dual-fisheye clip to equirectangular frames of 3840x1920
// read back to memory, as the unwrap strategy does for the encoder (upload
// of the decoded 1920x960 picture, both lenses drawn into the two-lens
// layout, the unwarp pass, the read-back and its hand-over on the thread
// pool), against ffmpeg's v360 filter making the same frames:
//   ffmpeg -i clip -vf v360=input=dfisheye:output=e:w=3840:h=1920 -f null -
// Both sides are timed by wall clock over whole runs: ffmpeg as pairs of
// fresh processes over the clip looped to 12 s, decoding only and decoding
// with the filter, whose difference is the filter alone, in alternating order
// and reported as a spread; ours in-process after a warm-up, without decoding
// (the pictures are decoded beforehand). Our frames are counted as they are
// read back; a run that reads back fewer frames than it drew fails.
// Run under an X display, on two cores:
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_unwrap [frames]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchScene.h"
#include "bench/support/BenchSupport.h"
#include "core/Config.h"
#include "core/Profile.h"
#include "media/encoder/EncoderController.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/Viewport.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;
constexpr int kOw = 3840, kOh = 1920;
constexpr int kClipFrames = 90, kClipLoops = 4, kPeerPairs = 5;
const char *kV360 = "v360=input=dfisheye:output=e:w=3840:h=1920";

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 90;
    zd::bench::OffscreenGl gl(fmt);

    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 30);
    zd::bench::DualFisheyeScene scene(kFw, kFh, 1200, 700);
    BaseDrawer &drawer = scene.drawer;
    UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    unwrap.enabled = true;
    unwrap.class_ = 0;
    unwrap.render_type = 2;
    unwrap.width = kOw;
    unwrap.height = kOh;
    Config::instance()->setUnwrapSettings(unwrap);

    // The encoder service belongs to the main thread, as in the program.
    EncoderController::instance();
    SemispheresUnwarpRenderController strategy(&drawer, kOw, kOh, 2);
    auto *f = zd::gl();
    auto step = [&](int i) {
        strategy.setFrames(-1, {clip[size_t(i) % clip.size()].get()}, false);
        strategy.render();
    };
    for (int i = 0; i < 5; ++i) // warm-up: programs, texture storage, buffers
        step(i);
    strategy.waitForConversion();
    const int before = strategy.readBackCount();
    QElapsedTimer wall;
    const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
    wall.start();
    for (int i = 0; i < frames; ++i)
        step(i);
    strategy.waitForConversion();
    f->glFinish();
    const double ourWall = double(wall.nsecsElapsed()) / 1e6 / frames;
    const double ourCpu = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
    const int readBack = strategy.readBackCount() - before;
    if (readBack != frames)
        zd::bench::fail("read back %d frames of %d", readBack, frames);

    const zd::bench::FilterFigures v360 =
        zd::bench::ffmpegFilterPerFrame(kClip, kV360, kClipFrames, kClipLoops, kPeerPairs);
    std::printf("unwrap 1920x960 -> %dx%d equirectangular, read back, %d frames\n", kOw, kOh, frames);
    std::printf("  ours:                 wall %7.2f ms/frame (%6.2f fps)  CPU %7.2f ms/frame\n", ourWall,
                1000.0 / ourWall, ourCpu);
    zd::bench::printFilterFigures("v360", v360);
    if (v360.wallMs.min > 0 && v360.cpuMs.min > 0)
        std::printf("  our frame rate / v360's: %.2fx (%.2f-%.2f, wall), CPU ours / v360 %.2f (%.2f-%.2f)\n",
                    v360.wallMs.median / ourWall, v360.wallMs.min / ourWall, v360.wallMs.max / ourWall,
                    ourCpu / v360.cpuMs.median, ourCpu / v360.cpuMs.max, ourCpu / v360.cpuMs.min);
    return 0;
}
