#include "render/FramebufferRenderController.h"

#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include "media/events/EventQueue.h"

#include <QDebug>
#include <QOpenGLFunctions>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Each pixel-buffer step is checked on its own; the lines go to standard
// error as "<label> <code>".
void checkStep(QOpenGLFunctions_2_0 *f, const char *label)
{
    const GLenum e = f->glGetError();
    if (e != GL_NO_ERROR)
        std::fprintf(stderr, "%s%u\n", label, unsigned(e));
    while (f->glGetError() != GL_NO_ERROR) {}
}

} // namespace

FramebufferRenderController::FramebufferRenderController(BaseDrawer *d, int w, int h, int type)
    : PlainRenderController(d)
    , renderType(type)
    , width(w)
    , height(h)
{
    createFramebuffer();
    displayShader = shaders.value(0);
    if (auto *f = zd::gl())
        qDebug() << "opengl version:" << reinterpret_cast<const char *>(f->glGetString(GL_VERSION));
    createPixelBuffer();
    screenshotWriter = [](const uchar *rgb, int sw, int sh, const QString &path, bool) {
        RenderController::writeJpeg(rgb, sw, sh, path);
    };
}

FramebufferRenderController::~FramebufferRenderController()
{
    if (auto *f = zd::gl()) {
        if (framebufferObject)
            zd::fbo()->glDeleteFramebuffers(1, &framebufferObject);
        f->glDeleteTextures(2, textures);
        if (pixelBuffer)
            f->glDeleteBuffers(1, &pixelBuffer);
    }
    // The mesh renderer may still point at the output shader.
    restoreShader();
}

void FramebufferRenderController::createPixelBuffer()
{
    auto *f = zd::gl();
    if (!f || width < 1 || height < 1)
        return;
    while (f->glGetError() != GL_NO_ERROR) {}
    f->glGenBuffers(1, &pixelBuffer);
    checkStep(f, "PBO1 OpenGL error: ");
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, pixelBuffer);
    checkStep(f, "PBO2 OpenGL error: ");
    f->glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(width) * height * 3, nullptr, GL_STREAM_READ);
    checkStep(f, "PBO3 OpenGL error: ");
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    checkStep(f, "PBO4 OpenGL error: ");
}

void FramebufferRenderController::createFramebuffer()
{
    auto *f = zd::gl();
    if (!f || width < 1 || height < 1)
        return;
    while (f->glGetError() != GL_NO_ERROR) {}
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    currentTexture = 0;
    const GLenum status = zd::createRgbFramebuffer(f, framebufferObject, textures, width, height);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qDebug() << "FramebufferRenderController::createFramebuffer: framebuffer is broken" << status;
    const GLenum error = f->glGetError();
    if (error != GL_NO_ERROR)
        qDebug() << "FramebufferRenderController::createFramebuffer: OpenGL error: " << error;
}

void FramebufferRenderController::switchTextures(int index)
{
    index &= 1;
    if (index == currentTexture)
        return;
    currentTexture = index;
    auto *f = zd::gl();
    if (!f || !framebufferObject)
        return;
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[index], 0);
    if (!f->glIsTexture(textures[index]))
        qDebug() << "index " << index << " is not texture";
    const GLenum status = zd::fbo()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qDebug() << "FramebufferRenderController::switchTextures: framebuffer is broken" << status;
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
    const GLenum error = f->glGetError();
    if (error != GL_NO_ERROR)
        qDebug() << "FramebufferRenderController::switchTextures error " << error << " index " << index;
}

void FramebufferRenderController::setInnerController(RenderController *inner, ShaderInstance *output)
{
    if (!inner && !output) {
        (void)innerController.release();
        restoreShader();
        outputShader.reset();
        return;
    }
    (void)innerController.release();
    innerController.reset(inner);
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

GLuint FramebufferRenderController::drawInnerInto(int texture)
{
    auto *f = zd::gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glViewport(0, 0, width, height);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    switchTextures(texture);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    innerController->draw();
    return GLuint(previous);
}

void FramebufferRenderController::renderInner(int texture)
{
    if (!zd::gl() || !innerController || !framebufferObject)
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
    setSourceTexture(textures[0], true);
    auto *f = zd::gl();
    if (renderType == 3) {
        f->glViewport(0, 0, width, height);
        outputShader->setAspectScaleShift(1, -1, 1, 0, 0);
    } else {
        viewport->apply();
        applyViewportCamera(*outputShader, fullFrame ? std::make_pair(1.0f, 1.0f) : outputScale(), viewport);
    }
    outputShader->a = 1.0f;
    setShaderOverride(outputShader.get());
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController::offscreenPass()
{
    auto *f = zd::gl();
    if (!f || !innerController || !framebufferObject)
        return;
    mvpMatrix.setToIdentity();
    const GLuint previous = drawInnerInto(0);
    f->glViewport(0, 0, width, height);
    const bool processed = outputShader != nullptr;
    if (processed) {
        outputShader->a = 1.0f;
        switchTextures(1);
        setSourceTexture(textures[0], true);
        setShaderOverride(outputShader.get());
        drawWithTarget(GL_TEXTURE_2D);
    }
    saveFrames();
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (renderType != 1 || !displayShader)
        return;
    if (drawer)
        drawer->applyViewport();
    setSourceTexture(textures[processed ? 1 : 0], true);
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
    dirty = false;
    // Reading back costs a whole picture per frame: only for a requested
    // screenshot or a running encoder output. While the view itself is
    // being encoded the planes go to the encoder and this picture is not
    // wanted.
    const bool encoding = drawer && drawer->viewEncoding();
    const bool pending = screenshotRequested || !savePath.isEmpty() || (drawer && drawer->frameEncodingPending());
    if (!pending || encoding)
        return;
    auto *f = zd::gl();
    if (!f || !pixelBuffer)
        return;
    f->glBindTexture(GL_TEXTURE_2D, textures[currentTexture]);
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, pixelBuffer);
    {
        zd::PackedRows packed(f);
        f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    }
    if (const auto *mapped = static_cast<const uchar *>(f->glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY))) {
        ++readBacks;
        saveFrame(mapped, width, height, savePath);
        f->glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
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
        event->data = static_cast<uint8_t *>(std::malloc(bytes));
        if (event->data)
            std::memcpy(event->data, pixels, bytes);
    }
    EventQueue::instance()->post(event);
    if (screenshotWriter && pixels)
        screenshotWriter(pixels, w, h, savePath, screenshotThumbnail);
    screenshotThumbnail = false;
    screenshotRequested = false;
    // One request, one picture: later frames are not written over it.
    savePath.clear();
}
