#include "render/FramebufferRenderController.h"

#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QOpenGLFunctions>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Framebuffer objects are core in every context the renderer runs on (GL 2
// with the extension, GL 3 and later), outside the 2.0 function set.
QOpenGLFunctions *fb()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    return ctx ? ctx->functions() : nullptr;
}

} // namespace

FramebufferRenderController::FramebufferRenderController(BaseDrawer *d, int w, int h, int type)
    : PlainRenderController(d)
    , renderType(type)
    , width(w)
    , height(h)
{
    displayShader = shaders.value(0);
    createFramebuffer();
}

FramebufferRenderController::~FramebufferRenderController()
{
    if (auto *f = zd::gl()) {
        if (framebufferObject)
            fb()->glDeleteFramebuffers(1, &framebufferObject);
        f->glDeleteTextures(2, textures);
    }
    // The mesh renderer may still point at the output shader.
    restoreShader();
}

void FramebufferRenderController::createFramebuffer()
{
    auto *f = zd::gl();
    if (!f || width < 1 || height < 1)
        return;
    while (f->glGetError() != GL_NO_ERROR) {}
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    fb()->glGenFramebuffers(1, &framebufferObject);
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    f->glGenTextures(2, textures);
    for (GLuint t : textures) {
        f->glBindTexture(GL_TEXTURE_2D, t);
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    currentTexture = 0;
    fb()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[0], 0);
    f->glClear(GL_COLOR_BUFFER_BIT);
    const GLenum status = fb()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qDebug() << "FramebufferRenderController::createFramebuffer: framebuffer is broken" << status;
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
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
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    fb()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[index], 0);
    if (!f->glIsTexture(textures[index]))
        qDebug() << "index " << index << " is not texture";
    const GLenum status = fb()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qDebug() << "FramebufferRenderController::switchTextures: framebuffer is broken" << status;
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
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
    if (width < 1 || height < 1 || !viewport || viewport->width < 1 || viewport->height < 1)
        return {1.0f, 1.0f};
    const float fa = float(width) / float(height);
    const float va = float(viewport->width) / float(viewport->height);
    if (fa > va)
        return {1.0f, fa / va};
    return {va / fa, 1.0f};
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
    if (!frames.isEmpty() && frames.first()) {
        framePts = frames.first()->pts;
        framePacketPts = frames.first()->best_effort_timestamp;
    }
}

void FramebufferRenderController::uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb)
{
    if (innerController)
        innerController->uploadFrames(part, frames, rgb);
    texturesReady = true;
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

void FramebufferRenderController::renderInner(int texture)
{
    auto *f = zd::gl();
    if (!f || !innerController || !framebufferObject)
        return;
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glViewport(0, 0, width, height);
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    switchTextures(texture);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    innerController->draw();
    fb()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
}

void FramebufferRenderController::draw()
{
    if (renderType != 0 && renderType != 3)
        return; // read-back and saving come with the off-screen outputs
    renderInner(0);
    if (!outputShader || !viewport)
        return;
    setSourceTexture(textures[0], true);
    auto *f = zd::gl();
    if (renderType == 3) {
        f->glViewport(0, 0, width, height);
        outputShader->setAspectScaleShift(1, -1, 1, 0, 0);
    } else {
        viewport->apply();
        const auto scale = fullFrame ? std::make_pair(1.0f, 1.0f) : outputScale();
        const ViewportCamera &c = viewport->camera;
        outputShader->setAspectScaleShift(scale.first, -scale.second, c.zoom, c.panX, -c.panY);
    }
    outputShader->a = 1.0f;
    setShaderOverride(outputShader.get());
    drawWithTarget(GL_TEXTURE_2D);
}
