#include "render/SemispheresUnwarpRenderController.h"

#include "core/Config.h"
#include "core/ViewMath.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/RgbaToNv12.h"
#include "media/frames/FrameUtils.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/PlainRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QOpenGLFunctions>
#include <QThreadPool>
#include <QtConcurrent>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

SemispheresUnwarpRenderController::SemispheresUnwarpRenderController(BaseDrawer *d, int w, int h, int type)
    // The fine mesh: the coarse one bends straight edges of the picture
    // between its vertices by a pixel or two at output sizes.
    : SemispheresRenderController(d, true, true)
    , width(w)
    , height(h)
    , renderType(type)
{
    displayController = std::make_unique<PlainRenderController>(d);
    createFramebuffer();
    displayController->setSourceTexture(textures[0], true);
    // The lenses are drawn turned straight into the output picture; the
    // output program only copies it.
    unwarpShader = std::make_unique<UnwarpShader>(UnwarpShader::KeepDirections);
    unwarpShader->a = 1.0f;
    displayShader = displayController->firstShader();
    Source *source = drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
    const ProfilePtr profile = source ? source->currentProfile() : Profile::defaultProfile();
    const QVector3D up = source ? source->up : QVector3D(-1, 0, 0);
    setOutputRotation(initialRotation(up, profile ? profile->camera.phi : 0.0f));
    auto *f = zd::gl();
    if (!f || w < 1 || h < 1)
        return;
    while (f->glGetError() != GL_NO_ERROR) {}
    f->glGenBuffers(1, &pixelBuffer);
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, pixelBuffer);
    f->glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(w) * h * 3, nullptr, GL_STREAM_READ);
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    const GLenum e = f->glGetError();
    if (e != GL_NO_ERROR)
        std::fprintf(stderr, "PBO OpenGL error: %u\n", unsigned(e));
}

SemispheresUnwarpRenderController::~SemispheresUnwarpRenderController()
{
    // The conversion task reads the host buffer and the cached frame.
    waitForConversion();
    if (auto *f = zd::gl()) {
        if (framebufferObject)
            zd::fbo()->glDeleteFramebuffers(1, &framebufferObject);
        f->glDeleteTextures(2, textures);
        if (pixelBuffer)
            f->glDeleteBuffers(1, &pixelBuffer);
    }
    displayController.reset();
    hostBuffer.reset();
    unwarpShader.reset();
}

QMatrix4x4 SemispheresUnwarpRenderController::initialRotation(const QVector3D &up, float phiDegrees)
{
    return unwrapInitialRotation(up, phiDegrees);
}

void SemispheresUnwarpRenderController::createFramebuffer()
{
    auto *f = zd::gl();
    if (!f || width < 1 || height < 1)
        return;
    while (f->glGetError() != GL_NO_ERROR) {}
    framebufferObject = 0;
    currentTexture = 0;
    const GLenum status = zd::createRgbFramebuffer(f, framebufferObject, textures, width, height);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qDebug() << "SemisphereUnwarpRenderController: frame buffer is broken" << status;
    for (int i = 0; i < 64; ++i) {
        const GLenum e = f->glGetError();
        if (e == GL_NO_ERROR)
            break;
        qDebug() << "SemisphereUnwarpRenderController::createFramebuffer: OpenGL error: " << e;
    }
}

void SemispheresUnwarpRenderController::selectTexture(int index)
{
    auto *f = zd::gl();
    if (!f || !framebufferObject)
        return;
    currentTexture = index & 1;
    f->glBindTexture(GL_TEXTURE_2D, textures[currentTexture]);
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[currentTexture], 0);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
}

std::pair<float, float> SemispheresUnwarpRenderController::outputScale() const
{
    return viewportFitScale(width, height, viewport);
}

void SemispheresUnwarpRenderController::applyCamera()
{
    mvpMatrix.setToIdentity();
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(mvpMatrix);
}

void SemispheresUnwarpRenderController::uploadImage(int part, AVFrame *frame, bool rgb)
{
    if (part < 2)
        SemispheresRenderController::uploadImage(part, frame, rgb);
    newFrame = true;
}

void SemispheresUnwarpRenderController::uploadFrame(int part, const DecodedFrame &frame, bool rgb)
{
    if (part < 2)
        SemispheresRenderController::uploadFrame(part, frame, rgb);
    newFrame = true;
}

void SemispheresUnwarpRenderController::draw()
{
    if (!framebufferObject || !unwarpShader || !displayController)
        return;
    if (renderType == 0)
        displayPass();
    else
        readBackPass();
}

GLuint SemispheresUnwarpRenderController::bindFirstTexture()
{
    auto *f = zd::gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glViewport(0, 0, width, height);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    if (currentTexture != 0)
        selectTexture(0);
    return GLuint(previous);
}

void SemispheresUnwarpRenderController::displayPass()
{
    const GLuint previous = bindFirstTexture();
    SemispheresRenderController::draw();
    applyViewportCamera(*unwarpShader, outputScale(), viewport);
    unwarpShader->a = 1.0f;
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (drawer)
        drawer->applyViewport();
    // Texture 0 is sampled: it must not stay attached.
    if (currentTexture != 1)
        selectTexture(1);
    displayController->setSourceTexture(textures[0], true);
    displayController->setShaderOverride(unwarpShader.get());
    displayController->drawWithTarget(GL_TEXTURE_2D);
}

void SemispheresUnwarpRenderController::readBackPass()
{
    const GLuint previous = bindFirstTexture();
    mvpMatrix.setToIdentity();
    if (ShaderInstance *first = firstShader())
        first->setMvpMatrix(mvpMatrix);
    // The lenses land turned in texture 0, whose first row is the picture's
    // top, as the encoder takes it: read back as drawn.
    SemispheresRenderController::draw();
    saveImage();
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (renderType != 1)
        return;
    if (displayShader) {
        applyViewportCamera(*displayShader, outputScale(), viewport, false);
        displayShader->setColorMatrices({0});
        displayShader->setMvpMatrix(QMatrix4x4());
        displayShader->a = 1.0f;
        // The off-screen textures hold RGB pictures.
        displayShader->rgbTexture = 1.0f;
    }
    if (drawer)
        drawer->applyViewport();
    // Texture 0 is sampled: it must not stay attached.
    if (currentTexture != 1)
        selectTexture(1);
    displayController->restoreShader();
    displayController->setSourceTexture(textures[0], true);
    displayController->drawWithTarget(GL_TEXTURE_2D);
}

void SemispheresUnwarpRenderController::waitForConversion()
{
    if (encodeFuture.isRunning() || encodeFuture.isStarted())
        encodeFuture.waitForFinished();
}

void SemispheresUnwarpRenderController::saveImage()
{
    if (!newFrame)
        return;
    newFrame = false;
    waitForConversion();
    auto *f = zd::gl();
    if (!f || width < 1 || height < 1)
        return;
    // The class can change while the strategy lives; the buffer is sized by
    // the format actually read.
    const bool bgra = Config::instance()->unwrapSettings().class_ == 3;
    const int bytesPerPixel = bgra ? 4 : 3;
    const size_t size = size_t(width) * size_t(height) * size_t(bytesPerPixel);
    if (!hostBuffer || hostBufferSize != size) {
        hostBuffer.reset();
        hostBufferSize = 0;
        hostBuffer.reset(static_cast<uchar *>(std::malloc(size)));
        if (!hostBuffer)
            return;
        hostBufferSize = size;
    }
    {
        zd::PackedRows packed(f);
        f->glBindTexture(GL_TEXTURE_2D, textures[currentTexture]);
        f->glGetTexImage(GL_TEXTURE_2D, 0, bgra ? GL_BGRA : GL_BGR, GL_UNSIGNED_BYTE, hostBuffer.get());
        f->glBindTexture(GL_TEXTURE_2D, 0);
    }
    ++readBacks;
    const uchar *pixels = hostBuffer.get();
    // The timestamps go by value: the next frame set overwrites them while
    // this one is converted.
    const int64_t pts = framePts, packetPts = framePacketPts;
    encodeFuture = QtConcurrent::run(QThreadPool::globalInstance(), [this, pixels, bytesPerPixel, pts, packetPts] {
        convert(pixels, bytesPerPixel, pts, packetPts);
    });
}

void SemispheresUnwarpRenderController::convert(const uchar *pixels, int bytesPerPixel, int64_t pts, int64_t packetPts)
{
    EncoderController *encoder = EncoderController::instance();
    const int format = bytesPerPixel == 4 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGR24;
    // A frame of another size or layout (the class changed) is replaced.
    if (encodeFrame && (encodeFrame->width != width || encodeFrame->height != height || encodeFrame->format != format))
        av_frame_free(&encodeFrame);
    if (!encodeFrame)
        encodeFrame = allocVideoFrame(width, height, format);
    if (!encodeFrame)
        return;
    if (bytesPerPixel == 4) {
        if (!convertRgbaToNv12(pixels, encodeFrame->data[0], encodeFrame->data[1], nullptr, width, height, width * 4,
                               encodeFrame->linesize[0], encodeFrame->linesize[1]))
            return;
    } else {
        // Packed rows: a row of 3-byte pixels need not fill the frame's
        // aligned stride, so the frame points at the read-back as it is.
        encodeFrame->data[0] = const_cast<uchar *>(pixels);
        encodeFrame->linesize[0] = width * 3;
    }
    encodeFrame->pts = pts;
    encodeFrame->pkt_dts = packetPts;
    encodeFrame->best_effort_timestamp = packetPts;
    encoder->submitFrame(encodeFrame, 1.0f);
}
