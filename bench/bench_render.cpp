// Per-frame cost of the texture upload (planar, NV12, a size that needs
// scaling) and of drawing the two fine lens meshes into a 1920x1080 target.
// Prints the median and the 90th percentile of each, in milliseconds.
#include "bench/support/BenchGl.h"
#include "render/GLFunctions.h"
#include "render/LensModel.h"
#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOpenGLFramebufferObject>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Times GPU work on synthetic frames. Each upload case gets a frame with a computed pattern, so no
// media file is needed, and passes it to the texture controller inside a timed step. The draw
// cases then share one offscreen target, one texture uploaded beforehand and two lens meshes with
// their renderers. All timings go through the same helper, which waits for GL to finish before it
// reads the clock.
AVFrame *frame(int w, int h, AVPixelFormat fmt)
{
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    av_frame_get_buffer(f, 32);
    // Stops at the first absent plane, so two-plane NV12 and three-plane YUV420P share the loop.
    // Chroma rows round up, and filling the whole line size covers interleaved chroma and padding.
    for (int p = 0; p < 3 && f->data[p]; ++p)
        for (int y = 0; y < (p ? (h + 1) / 2 : h); ++y)
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] = uint8_t(x ^ y);
    return f;
}

void report(const char *name, int runs, const std::function<void()> &step)
{
    std::vector<double> ms;
    for (int i = 0; i < runs + 3; ++i) {
        QElapsedTimer t;
        t.start();
        step();
        // GL calls may return before the work is done; waiting here puts that work inside the
        // measured time.
        zd::gl()->glFinish();
        if (i >= 3) // warm-up
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // With 30 samples the indices are 15 and 27, so the median is the upper of the two middle
    // values.
    std::printf("%-40s median %8.2f ms   p90 %8.2f ms\n", name, ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
}

} // namespace

int main(int argc, char **argv)
{
    const QSurfaceFormat fmt = zd::bench::useCompatibilityProfile();
    QGuiApplication app(argc, argv);
    zd::bench::OffscreenGl gl(fmt);
    const int runs = 30;

    struct Upload {
        const char *name;
        int w, h;
        AVPixelFormat fmt;
    };
    for (const Upload &u : {Upload{"upload 1920x960 yuv420p", 1920, 960, AV_PIX_FMT_YUV420P},
                            Upload{"upload 1920x960 nv12", 1920, 960, AV_PIX_FMT_NV12},
                            Upload{"upload 3840x1920 yuv420p", 3840, 1920, AV_PIX_FMT_YUV420P},
                            Upload{"upload 3840x1920 nv12", 3840, 1920, AV_PIX_FMT_NV12},
                            Upload{"upload 1000x750 yuv420p (scaled)", 1000, 750, AV_PIX_FMT_YUV420P}}) {
        // A new controller for each case keeps one size's textures from serving the next.
        VideoTextureController textures(nullptr);
        AVFrame *f = frame(u.w, u.h, u.fmt);
        report(u.name, runs, [&] { textures.uploadAVFrame(f, false); });
        av_frame_free(&f);
    }

    QOpenGLFramebufferObject target(1920, 1080);
    target.bind();
    zd::gl()->glViewport(0, 0, 1920, 1080);
    VideoTextureController textures(nullptr);
    AVFrame *f = frame(1920, 960, AV_PIX_FMT_YUV420P);
    textures.uploadAVFrame(f, false);
    SemispheresShader shader;
    SphereVertexBuffer meshes[2] = {SphereVertexBuffer(nullptr), SphereVertexBuffer(nullptr)};
    MeshRenderer renderers[2];
    for (int i = 0; i < 2; ++i) {
        LensGeometry lens;
        // The lenses sit in the left and right halves of a 2:1 frame, so radX is half of radY:
        // 0.2368 x 1920 and 0.4737 x 960 are both about 455 pixels.
        lens.cx = i ? 0.75f : 0.25f;
        lens.radX = 0.2368f;
        lens.radY = 0.4737f;
        meshes[i].setLensIndex(i);
        meshes[i].setFineMesh(true);
        meshes[i].build(nullptr);
        meshes[i].updateLens(lens);
        renderers[i].vertexBuffer = &meshes[i];
        renderers[i].shader = &shader;
        renderers[i].textureController = &textures;
        renderers[i].init(nullptr);
        meshes[i].buildStripIndices(renderers[i].indices, 0, 3320, 0, 1600);
        renderers[i].indexCount = int(renderers[i].indices.size());
    }
    QMatrix4x4 mvp;
    mvp.perspective(60.0f, 16.0f / 9.0f, 0.1f, 10.0f);
    shader.setMvpMatrix(mvp);
    report("draw two fine lens meshes 1920x1080", runs, [&] {
        zd::gl()->glClear(GL_COLOR_BUFFER_BIT);
        zd::gl()->glEnable(GL_BLEND);
        zd::gl()->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        // Lens 0 is blended over lens 1, so the order matters.
        renderers[1].render();
        renderers[0].render();
        zd::gl()->glDisable(GL_BLEND);
    });
    // Comes after the draw timing because it replaces mesh 0's lens with the default geometry.
    report("project lens mesh (9100 vertices)", runs, [&] {
        LensGeometry lens;
        meshes[0].updateLens(lens);
    });
    av_frame_free(&f);
    return 0;
}
