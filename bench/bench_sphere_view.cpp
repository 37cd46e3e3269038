// CPU per frame of the single-sphere view as the player shows it (1200x700,
// 52.5 degrees high), and of the same view drawn for a headset (two eyes at
// 960x1080 through the lens-warp pass, in a 1920x1080 view): each frame
// uploads one decoded 4096x2048 picture of the equirectangular clip and
// draws. The peer is ffmpeg's v360 filter making the same 1200x700 flat view
// of the same clip: pairs of fresh processes over the clip looped to 10 s, one
// decoding only and one decoding and mapping, whose difference is the mapping
// alone, in alternating order, reported as a spread; ours is timed in-process
// after a warm-up and has no decoding in it. Both run on the same
// cores (use `taskset -c 0,1` for the two-core figure).
// Run under an X display: bash scripts/with-test-env.sh build/bench/bench_sphere_view [frames]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchSupport.h"
#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/CylinderRenderController.h"
#include "render/GLFunctions.h"
#include "render/OculusRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QOpenGLFramebufferObject>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const std::string kClip = ZD_TEST_MEDIA_DIR "/equirect.mp4";
constexpr int kFw = 4096, kFh = 2048;
constexpr int kClipFrames = 60, kClipLoops = 5, kPeerPairs = 5;
const char *kV360 = "v360=input=e:output=flat:h_fov=80.4:v_fov=52.5:w=1200:h=700";

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    zd::bench::OffscreenGl gl(fmt);

    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 10);
    auto *f = zd::gl();

    struct Figures {
        double cpu = 0, wall = 0;
        int drawn = 0;
    };
    // One strategy per run, as a view would have. The process's CPU time
    // includes the GL driver's threads.
    auto run = [&](bool headset) {
        const int w = headset ? 1920 : 1200, h = headset ? 1080 : 700;
        Config::instance()->oculusOffset = 0.064f;
        Config::instance()->oculusUndistorted = 1; // through the warp pass
        BaseDrawer drawer(VIEW_SINGLE_SPHERE);
        drawer.m_up = QVector3D(0, 0, 1);
        drawer.m_phi = float(M_PI) + 0.3f;
        drawer.m_theta = float(M_PI / 2);
        Viewport viewport;
        viewport.setRect(0, 0, w, h);
        viewport.setDrawer(&drawer);
        drawer.updateCamera();
        QOpenGLFramebufferObject target(w, h);
        target.bind();
        std::unique_ptr<RenderController> view = std::make_unique<SphereRenderController>(&drawer, 1);
        view->setViewport(&viewport);
        if (headset) {
            auto wrapper = std::make_unique<OculusRenderController>(&drawer);
            ShaderInstance *warp = createShader(7);
            warp->rgbTexture = 1.0f;
            wrapper->setInnerController(view.release(), warp);
            wrapper->setViewport(&viewport);
            view = std::move(wrapper);
        }
        Figures out;
        auto step = [&](int i) {
            view->setFrames(-1, {clip[size_t(i) % clip.size()].get()}, false);
            f->glViewport(0, 0, w, h);
            f->glClearColor(0, 0, 0, 1);
            f->glClear(GL_COLOR_BUFFER_BIT);
            view->render();
            f->glFinish();
        };
        for (int i = 0; i < 10; ++i) // warm-up: programs, texture storage
            step(i);
        QElapsedTimer wall;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        wall.start();
        for (int i = 0; i < frames; ++i, ++out.drawn)
            step(i);
        out.cpu = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
        out.wall = double(wall.nsecsElapsed()) / 1e6 / frames;
        // A view that drew nothing would time nothing.
        const QImage shot = target.toImage();
        if (qGray(shot.pixel(w / 4, h / 2)) < 4 && qGray(shot.pixel(3 * w / 4, h / 2)) < 4)
            zd::bench::fail("the %s view drew nothing", headset ? "headset" : "sphere");
        return out;
    };
    const Figures sphere = run(false);
    const Figures headset = run(true);
    if (sphere.drawn != frames || headset.drawn != frames)
        zd::bench::fail("a run ended early");

    const zd::bench::FilterFigures v360 =
        zd::bench::ffmpegFilterPerFrame(kClip, kV360, kClipFrames, kClipLoops, kPeerPairs);
    std::printf("sphere views of 4096x2048 frames, %d frames per run\n", frames);
    std::printf("  sphere 1200x700:            CPU %6.2f ms/frame  wall %6.2f ms/frame", sphere.cpu, sphere.wall);
    if (v360.cpuMs.min > 0)
        std::printf("  / v360 %.2f (%.2f-%.2f)", sphere.cpu / v360.cpuMs.median, sphere.cpu / v360.cpuMs.max,
                    sphere.cpu / v360.cpuMs.min);
    std::printf("\n  headset 1920x1080 (2 eyes): CPU %6.2f ms/frame  wall %6.2f ms/frame\n", headset.cpu, headset.wall);
    zd::bench::printFilterFigures("v360", v360);
    return 0;
}
