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
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

const FramebufferRGBPair::LogLines kOffscreenLines = {
    {"SemisphereUnwarpRenderController: frame buffer is broken",
     "SemisphereUnwarpRenderController::createFramebuffer: ", true},
    {nullptr, nullptr, nullptr, "PBO OpenGL error: "},
    nullptr,
};

} // namespace

SemispheresUnwarpRenderController::SemispheresUnwarpRenderController(BaseDrawer *d, int w, int h, int type)
    // The fine mesh: the coarse one bends straight edges of the picture
    // between its vertices by a pixel or two at output sizes.
    : SemispheresRenderController(d, true, true)
    , width(w)
    , height(h)
    , offscreen(kOffscreenLines)
    , renderType(type)
{
    displayController = std::make_unique<PlainRenderController>(d);
    offscreen.create(width, height);
    displayController->setSourceTexture(offscreen.texture(0), true);
    // The lenses are drawn turned straight into the output picture; the
    // output program only copies it.
    unwarpShader = std::make_unique<UnwarpShader>(UnwarpShader::KeepDirections);
    unwarpShader->a = 1.0f;
    displayShader = displayController->firstShader();
    Source *source = drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
    const ProfilePtr profile = source ? source->currentProfile() : Profile::defaultProfile();
    const QVector3D up = source ? source->up : QVector3D(-1, 0, 0);
    setOutputRotation(initialRotation(up, profile ? profile->camera.phi : 0.0f));
}

SemispheresUnwarpRenderController::~SemispheresUnwarpRenderController()
{
    // The conversion task reads the host buffer and the cached frame.
    waitForConversion();
    displayController.reset();
    hostBuffer.reset();
    unwarpShader.reset();
}

QMatrix4x4 SemispheresUnwarpRenderController::initialRotation(const QVector3D &up, float phiDegrees)
{
    return unwrapInitialRotation(up, phiDegrees);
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
    if (!offscreen.framebufferObject || !unwarpShader || !displayController)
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
    offscreen.bind();
    if (offscreen.attached() != 0)
        offscreen.attach(0);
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
    if (offscreen.attached() != 1)
        offscreen.attach(1);
    displayController->setSourceTexture(offscreen.texture(0), true);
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
    if (offscreen.attached() != 1)
        offscreen.attach(1);
    displayController->restoreShader();
    displayController->setSourceTexture(offscreen.texture(0), true);
    displayController->drawWithTarget(GL_TEXTURE_2D);
}

void SemispheresUnwarpRenderController::waitForConversion()
{
    if (encodeFuture.isRunning() || encodeFuture.isStarted())
        encodeFuture.waitForFinished();
}

void SemispheresUnwarpRenderController::saveImage()
{
    qDebug() << "void SemispheresUnwarpRenderController::saveImage()";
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
    offscreen.readTexture(hostBuffer.get(), offscreen.attached(), bgra ? GL_BGRA : GL_BGR, GL_UNSIGNED_BYTE,
                          bytesPerPixel);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    ++readBacks;
    const uchar *pixels = hostBuffer.get();
    // The timestamps go by value: the next frame set overwrites them while
    // this one is converted.
    const int64_t pts = framePts, packetPts = framePacketPts;
    // Taken as the picture is read back: a stop and a next start while it
    // is converted on the pool leave it the stopped output's.
    EncoderController::PictureTicket ticket = EncoderController::instance()->pictureOnItsWay();
    encodeFuture = QtConcurrent::run(QThreadPool::globalInstance(),
                                     [this, pixels, bytesPerPixel, pts, packetPts, ticket = std::move(ticket)] {
                                         convert(pixels, bytesPerPixel, pts, packetPts, ticket);
                                     });
}

void SemispheresUnwarpRenderController::convert(const uchar *pixels, int bytesPerPixel, int64_t pts, int64_t packetPts,
                                                const EncoderController::PictureTicket &ticket)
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
    encoder->submitFrame(encodeFrame, 1.0f, ticket);
}
