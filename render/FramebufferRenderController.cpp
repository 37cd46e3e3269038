/*
 * Renders another controller into an off-screen texture and then uses that picture as a source: an
 * output shader may redraw it, and it can go to the view, a screenshot or an encoder. Frames are
 * passed to the inner controller and mark the picture dirty; draw() picks a path by renderType.
 * Types 1 and 2 use offscreenPass, which also hands the pixels on, while the others draw through
 * the output shader. Two textures take turns, so a pass can read one while it fills the other.
 */
#include "render/FramebufferRenderController.h"

#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include "media/events/EventQueue.h"

#include <QDebug>
#include <QOpenGLFunctions>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

const FramebufferRGBPair::LogLines kOffscreenLines = {
    {"FramebufferRenderController::createFramebuffer: framebuffer is broken",
     "FramebufferRenderController::createFramebuffer: ", false},
    {"PBO1 OpenGL error: ", "PBO2 OpenGL error: ", "PBO3 OpenGL error: ", "PBO4 OpenGL error: "},
    "FramebufferRenderController::switchTextures",
};

} // namespace

FramebufferRenderController::FramebufferRenderController(BaseDrawer *d, int w, int h, int type)
    : PlainRenderController(d)
    , renderType(type)
    , width(w)
    , height(h)
    , offscreen(kOffscreenLines)
{
    if (auto *f = zd::gl()) {
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    }
    offscreen.create(width, height);
    displayShader = shaders.value(0);
    if (auto *f = zd::gl())
        qDebug() << "opengl version:" << reinterpret_cast<const char *>(f->glGetString(GL_VERSION));
    screenshotWriter = [](const uchar *rgb, int sw, int sh, const QString &path, bool) {
        RenderController::writeJpeg(rgb, sw, sh, path);
    };
}

FramebufferRenderController::~FramebufferRenderController()
{
    // The mesh renderer may still point at the output shader.
    restoreShader();
}

void FramebufferRenderController::switchTextures(int index)
{
    index &= 1;
    if (index == offscreen.attached())
        return;
    offscreen.attach(index);
}

void FramebufferRenderController::setInnerController(RenderController *inner, ShaderInstance *output)
{
    // Two nulls detach both: the inner controller is let go undeleted, so whoever holds it must
    // free it, while the output shader is deleted.
    if (!inner && !output) {
        (void)innerController.release();
        restoreShader();
        outputShader.reset();
        return;
    }
    (void)innerController.release();
    innerController.reset(inner);
    // The override would point at a deleted shader after the reset below, so it is taken back
    // first.
    if (shaderOverride == outputShader.get())
        restoreShader();
    outputShader.reset(output);
}

std::pair<float, float> FramebufferRenderController::outputScale() const
{
    return viewportFitScale(width, height, viewport);
}

void FramebufferRenderController::setRotationMatrix(const QMatrix4x4 &m)
{
    // The cast gives null for a missing shader or one of another class, and the matrix is then
    // ignored.
    if (auto *unwarp = dynamic_cast<UnwarpShader *>(outputShader.get()))
        unwarp->setRotationMatrix(m);
}

void FramebufferRenderController::setFrames(int part, QVector<AVFrame *> frames, bool rgb)
{
    if (innerController)
        innerController->setFrames(part, frames, rgb);
    texturesReady = true;
    dirty = true;
    if (!frames.isEmpty() && frames.first()) {
        framePts = frames.first()->pts;
        framePacketPts = frames.first()->best_effort_timestamp;
    }
}

void FramebufferRenderController::uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb)
{
    uploadInnerFrames(part, frames, rgb);
}

void FramebufferRenderController::uploadInnerFrames(int part, const QVector<DecodedFrame> &frames, bool rgb)
{
    if (innerController)
        innerController->uploadFrames(part, frames, rgb);
    texturesReady = true;
    dirty = true;
}

void FramebufferRenderController::requestSave(const QString &path, bool thumbnail)
{
    // Set so that a still picture with no new frame is saved too; the flags and path come before
    // the pass because saveFrames reads them.
    dirty = true;
    screenshotRequested = true;
    savePath = path;
    screenshotThumbnail = thumbnail;
    if (innerController)
        offscreenPass();
}

void FramebufferRenderController::shareTextures(RenderController *source)
{
    if (!innerController)
        return;
    innerController->shareTextures(source);
    // Both flags take the inner controller's answer, so a sharing that did not come about also
    // clears texturesReady.
    texturesReady = sharesTextures = innerController->isSharingTextures();
}

void FramebufferRenderController::updateSharedLenses()
{
    if (!innerController)
        return;
    if (meshRebuildRequested) {
        innerController->requestMeshRebuild();
        meshRebuildRequested = false;
    }
    innerController->rebuildChangedLenses();
}

// Returns the framebuffer bound on entry, which the caller must bind again once its further
// off-screen passes are done. Needs GL functions and an inner controller, which both callers check
// first.
GLuint FramebufferRenderController::drawInnerInto(int texture)
{
    auto *f = zd::gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glViewport(0, 0, width, height);
    offscreen.bind();
    switchTextures(texture);
    f->glClear(GL_COLOR_BUFFER_BIT);
    // Where blending is on, a colour of 0.8 at alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 =
    // 0.5.
    f->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    innerController->draw();
    return GLuint(previous);
}

void FramebufferRenderController::renderInner(int texture)
{
    if (!zd::gl() || !innerController || !offscreen.framebufferObject)
        return;
    const GLuint previous = drawInnerInto(texture);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
}

void FramebufferRenderController::draw()
{
    if (renderType == 1 || renderType == 2) {
        if (innerController)
            offscreenPass();
        return;
    }
    renderInner(0);
    // Without an output shader (the sectors unwrap view) there is nothing
    // to draw the picture with.
    if (!outputShader || !viewport)
        return;
    setSourceTexture(offscreen.texture(0), true);
    auto *f = zd::gl();
    if (renderType == 3) {
        f->glViewport(0, 0, width, height);
        outputShader->setAspectScaleShift(1, -1, 1, 0, 0);
    } else {
        viewport->apply();
        // fullFrame uses scale 1, 1 in place of the fit computed from the off-screen size.
        applyViewportCamera(*outputShader, fullFrame ? std::make_pair(1.0f, 1.0f) : outputScale(), viewport);
    }
    outputShader->a = 1.0f;
    setShaderOverride(outputShader.get());
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController::offscreenPass()
{
    auto *f = zd::gl();
    if (!f || !innerController || !offscreen.framebufferObject)
        return;
    mvpMatrix.setToIdentity();
    const GLuint previous = drawInnerInto(0);
    f->glViewport(0, 0, width, height);
    const bool processed = outputShader != nullptr;
    if (processed) {
        outputShader->a = 1.0f;
        // Texture 1 has to be the target before texture 0 is sampled, since reading the texture
        // being drawn into gives undefined results.
        switchTextures(1);
        setSourceTexture(offscreen.texture(0), true);
        setShaderOverride(outputShader.get());
        drawWithTarget(GL_TEXTURE_2D);
    }
    // Comes while the attached texture is the finished picture: 1 after the output shader, else 0.
    saveFrames();
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (renderType != 1 || !displayShader)
        return;
    // The passes above set the GL viewport to the off-screen size, which need not be the view's.
    if (drawer)
        drawer->applyViewport();
    setSourceTexture(offscreen.texture(processed ? 1 : 0), true);
    setShaderOverride(displayShader);
    displayShader->setMvpMatrix(mvpMatrix);
    applyViewportCamera(*displayShader, outputScale(), viewport, false);
    displayShader->a = 1.0f;
    // The off-screen textures hold RGB pictures.
    displayShader->rgbTexture = 1.0f;
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController::saveFrames()
{
    if (!dirty)
        return;
    // Cleared even if nobody wants this picture, so one frame set is considered once; requestSave
    // sets it again.
    dirty = false;
    // Reading back costs a whole picture per frame: only for a requested
    // screenshot or a running encoder output. While the view itself is
    // being encoded the planes go to the encoder and this picture is not
    // wanted.
    const bool encoding = drawer && drawer->viewEncoding();
    const bool pending = screenshotRequested || !savePath.isEmpty() || (drawer && drawer->frameEncodingPending());
    // A screenshot asked for during view encoding keeps its flag and path and waits for a later
    // dirty picture.
    if (!pending || encoding)
        return;
    // Handed on straight from the mapped pixel buffer, without a host copy.
    offscreen.readMapped(offscreen.attached(), [this](const uchar *pixels) {
        ++readBacks;
        saveFrame(pixels, width, height, savePath);
    });
    if (auto *f = zd::gl())
        f->glBindTexture(GL_TEXTURE_2D, 0);
}

void FramebufferRenderController::saveFrame(const uchar *pixels, int w, int h, const QString &path)
{
    if (!screenshotRequested) {
        RenderController::saveFrame(pixels, w, h, path);
        return;
    }
    auto *event = new Callback(EventQueue::ScreenshotFrame, 1);
    event->param1 = w;
    event->param2 = h;
    event->path = path;
    const size_t bytes = size_t(w) * size_t(h) * 3;
    if (pixels) {
        // The event needs its own copy because the mapped pixels are gone once the read-back ends.
        // If malloc fails the event is still posted, only without this copy.
        event->data = static_cast<uint8_t *>(std::malloc(bytes));
        if (event->data)
            std::memcpy(event->data, pixels, bytes);
    }
    EventQueue::instance()->post(event);
    if (screenshotWriter && pixels)
        screenshotWriter(pixels, w, h, savePath, screenshotThumbnail);
    // When saveFrames calls, path is a reference to savePath, so the request is cleared only after
    // the event and the writer have used it.
    screenshotThumbnail = false;
    screenshotRequested = false;
    // One request, one picture: later frames are not written over it.
    savePath.clear();
}
