// CPU per frame of the two-lens view as the player shows it (1200x700, the
// profile's camera on the horizon, once facing a lens and once turned to the
// seam): each frame uploads one decoded 1920x960 picture of the
// dual-fisheye clip and draws both lenses, with the trimmed drawing and with
// the general programs over the whole meshes. The peer is ffmpeg's v360 filter
// making the same 1200x700 flat view of the same clip: pairs of fresh
// processes over the clip looped to 18 s, one decoding only and one decoding
// and mapping, whose difference is the mapping alone (start-up and decoding
// cancel out), in alternating order, reported as a spread; ours is timed
// in-process after a warm-up and has no decoding in it. The player as a whole against
// ffmpeg is bench_player. Both run on the same cores (use `taskset -c 0,1`
// for the two-core figure).
// Run under an X display: bash scripts/with-test-env.sh build/bench/bench_lens_view [frames]
#include "bench/support/BenchGl.h"
#include "bench/support/BenchScene.h"
#include "bench/support/BenchSupport.h"
#include "core/Profile.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/SemispheresRenderController.h"
#include "render/TextureController.h"
#include "render/Viewport.h"
#include "testing/media/DualFisheyeSource.h"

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

const std::string kClip = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
constexpr int kFw = 1920, kFh = 960;
constexpr int kW = 1200, kH = 700;
constexpr int kClipFrames = 90, kClipLoops = 6, kPeerPairs = 5;
const char *kV360 = "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700";

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    zd::bench::OffscreenGl gl(fmt);

    const std::vector<zd::bench::FramePtr> clip = zd::bench::decodeClip(kClip, kFw, kFh, 30);

    // The lens records and camera of the player benchmark's profile.
    zd::bench::DualFisheyeScene scene(kFw, kFh, kW, kH);
    BaseDrawer &drawer = scene.drawer;
    Viewport &viewport = scene.viewport;
    viewport.camera.up = QVector3D(0, 0, 1);

    QOpenGLFramebufferObject target(kW, kH, QOpenGLFramebufferObject::CombinedDepthStencil);
    target.bind();
    auto *f = zd::gl();

    struct Figures {
        double cpu = 0, wall = 0, upload = 0, draw = 0;
    };
    // One strategy per run, as a view would have; upload and draw are timed
    // apart. The process's CPU time includes the GL driver's threads.
    auto run = [&](bool trimmed, float yaw, const char *save) {
        viewport.camera.updateMatrices(yaw, float(M_PI / 2), 0.0f, QVector3D());
        SemispheresRenderController view(&drawer, false, false);
        view.setViewport(&viewport);
        view.trimmedDrawing = trimmed;
        Figures out;
        auto step = [&](int i) {
            const double c0 = zd::bench::cpuSeconds(RUSAGE_SELF);
            view.setFrames(-1, {clip[size_t(i) % clip.size()].get()}, false);
            if (i == 0 && !trimmed) // the general drawing takes the planes as they come
                for (VideoTextureController *t : view.ownTextureList())
                    t->interleaveChroma = false;
            f->glFinish();
            const double c1 = zd::bench::cpuSeconds(RUSAGE_SELF);
            viewport.apply();
            f->glClearColor(0, 0, 0, 1);
            f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            view.render();
            f->glFinish();
            out.upload += c1 - c0;
            out.draw += zd::bench::cpuSeconds(RUSAGE_SELF) - c1;
        };
        for (int i = 0; i < 10; ++i) // warm-up: programs, texture storage
            step(i);
        out = Figures();
        QElapsedTimer wall;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        wall.start();
        for (int i = 0; i < frames; ++i)
            step(i);
        out.cpu = 1000.0 * (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / frames;
        out.wall = double(wall.nsecsElapsed()) / 1e6 / frames;
        out.upload *= 1000.0 / frames;
        out.draw *= 1000.0 / frames;
        if (save && std::getenv("ZD_BENCH_SAVE"))
            target.toImage().save(QString::fromLocal8Bit(std::getenv("ZD_BENCH_SAVE")) + save);
        return out;
    };
    struct View {
        const char *name;
        float yaw;
    };
    // The profile's camera faces lens 1; a quarter turn puts the seam
    // across the middle of the view.
    const View views[] = {{"facing a lens", float(M_PI / 2)}, {"across the seam", float(M_PI)}};
    Figures figures[2][2];
    for (int v = 0; v < 2; ++v)
        for (int trimmed = 0; trimmed < 2; ++trimmed)
            figures[v][trimmed] = run(trimmed != 0, views[v].yaw,
                                      v == 0 ? (trimmed ? "-lens-trimmed.png" : "-lens-general.png")
                                             : (trimmed ? "-seam-trimmed.png" : "-seam-general.png"));

    const zd::bench::FilterFigures v360 =
        zd::bench::ffmpegFilterPerFrame(kClip, kV360, kClipFrames, kClipLoops, kPeerPairs);
    std::printf("two-lens view 1200x700, 1920x960 frames, %d frames per run\n", frames);
    for (int v = 0; v < 2; ++v)
        for (int trimmed = 0; trimmed < 2; ++trimmed) {
            const Figures &o = figures[v][trimmed];
            std::printf("  %-16s %-8s CPU %6.2f ms/frame (upload %5.2f, draw %6.2f)  wall %6.2f ms/frame",
                        views[v].name, trimmed ? "trimmed" : "general", o.cpu, o.upload, o.draw, o.wall);
            if (v360.cpuMs.min > 0)
                std::printf("  / v360 %.2f (%.2f-%.2f)", o.cpu / v360.cpuMs.median, o.cpu / v360.cpuMs.max,
                            o.cpu / v360.cpuMs.min);
            std::printf("\n");
        }
    zd::bench::printFilterFigures("v360", v360);
    return 0;
}
