#include "render/PlaneRenderControllers.h"

#include "media/encoder/EncoderController.h"
#include "media/frames/FrameUtils.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/LensRemap.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QThreadPool>
#include <QtConcurrent>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Plane targets: one byte per pixel in the red channel, renderable in every
// context the renderer runs on. Planes are never written as image files.
void usePlaneFormat(Framebuffer &target)
{
    target.setFormat(GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1);
    target.writesImageFile = false;
}

// While a file is converted the view only has to show that the work goes
// on: a software renderer would spend on a picture for every converted frame
// what the encoder needs.
std::atomic<int> g_conversionPreviewMs{FramebufferRenderController_YUV::kConversionPreviewMs};

// The decoded pictures the CPU re-projection reads.
bool remappable(const AVFrame *frame)
{
    return frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) && frame->width >= 2
        && frame->height >= 2;
}

} // namespace

FramebufferRenderController_YUV::FramebufferRenderController_YUV(BaseDrawer *d, int w, int h, int type)
    : FramebufferRenderController_YUV(d, w, h, type, Deferred{})
{
    initialise();
}

FramebufferRenderController_YUV::FramebufferRenderController_YUV(BaseDrawer *d, int w, int h, int type, Deferred)
    : PlainRenderController(d)
    , width(w)
    , height(h)
    , renderType(type)
{
    unwrapClass = unwrapSettings.class_;
}

void FramebufferRenderController_YUV::initialise()
{
    m_frameBufferY.textureCount = 1;
    if (unwrapClass == 2) {
        m_frameBufferU.textureCount = 1;
        m_frameBufferV.textureCount = 1;
    } else {
        m_frameBufferUV.textureCount = 2;
    }
    outputShader.reset(createShader(5));
    if (outputShader)
        outputShader->a = 1.0f;
    // The order the encoder task makes the preview in: uploaded and shown
    // as plain copies.
    m_previewPicture.setFormat(GL_RGBA, GL_BGRA, GL_UNSIGNED_BYTE, 4);
}

FramebufferRenderController_YUV::~FramebufferRenderController_YUV()
{
    // The encoder task reads the frame.
    waitForEncoder();
    restoreShader();
    innerController.reset();
    outputShader.reset();
    if (videoFrame)
        av_frame_free(&videoFrame);
    av_frame_free(&heldFrame);
    av_frame_free(&remapSource);
}

void FramebufferRenderController_YUV::waitForEncoder()
{
    if (encodeTask.isStarted())
        encodeTask.waitForFinished();
}

int FramebufferRenderController_YUV::remapCellsByPixel() const
{
    // The last one laid out is the one before the next.
    const LensRemap *last = remaps[1 - nextRemap].get();
    return last ? last->cellsByPixel() : -1;
}

bool FramebufferRenderController_YUV::makeGpuTargets()
{
    // Made by the first frame the GPU passes draw, once: the CPU
    // re-projection draws into none of them, and a software renderer spends
    // about half a second making and clearing targets of the output's size.
    if (!gpuTargetsMade) {
        gpuTargetsMade = true;
        createFramebuffers();
    }
    return m_frameBuffer0.isComplete();
}

void FramebufferRenderController_YUV::createFramebuffers()
{
    usePlaneFormat(m_frameBufferY);
    usePlaneFormat(m_frameBufferU);
    usePlaneFormat(m_frameBufferV);
    usePlaneFormat(m_frameBufferUV);
    if (width < 1 || height < 1)
        return;
    qDebug("create m_frameBuffer0");
    // The preview's own copy (m_frameBuffer1) is made only when the picture
    // needs turning for it.
    m_frameBuffer0.create(width, height);
    qDebug("create m_frameBufferY");
    m_frameBufferY.create(width, height);
    if (unwrapClass == 2) {
        qDebug("create m_frameBufferU");
        m_frameBufferU.create(chromaWidth(), chromaHeight());
        qDebug("create m_frameBufferV");
        m_frameBufferV.create(chromaWidth(), chromaHeight());
    } else {
        qDebug("create m_frameBufferUV");
        m_frameBufferUV.create(chromaWidth(), chromaHeight());
    }
}

void FramebufferRenderController_YUV::setInnerController(RenderController *inner, ShaderInstance *output)
{
    (void)innerController.release();
    innerController.reset(inner);
    if (shaderOverride == outputShader.get())
        restoreShader();
    outputShader.reset(output ? output : new PlainShader(false, false));
    turnedInner = nullptr;
    // Two flat lenses are drawn straight into the output directions, once a
    // frame; the planes and the preview are then plain copies of that one
    // picture instead of a re-projection each.
    auto *lenses = dynamic_cast<SemispheresRenderController *>(inner);
    auto *unwarp = dynamic_cast<UnwarpShader *>(outputShader.get());
    if (lenses && lenses->isUnwrapMode() && unwarp && !unwarp->keepsDirections()) {
        auto copy = std::make_unique<UnwarpShader>(UnwarpShader::KeepDirections);
        copy->rgbTexture = unwarp->rgbTexture;
        copy->a = unwarp->a;
        copy->setColorMatrices(unwarp->colorMatrixIds());
        copy->setAspectScaleShift(1, 1, 1, 0, 0);
        lenses->setOutputRotation(unwarp->rotationMatrix);
        outputShader = std::move(copy);
        turnedInner = lenses;
    }
}

void FramebufferRenderController_YUV::setRotationMatrix(const QMatrix4x4 &m)
{
    if (turnedInner)
        turnedInner->setOutputRotation(m);
    else if (auto *unwarp = dynamic_cast<UnwarpShader *>(outputShader.get()))
        unwarp->setRotationMatrix(m);
}

std::pair<float, float> FramebufferRenderController_YUV::outputScale() const
{
    return viewportFitScale(width, height, viewport);
}

void FramebufferRenderController_YUV::setConversionPreviewInterval(int ms)
{
    g_conversionPreviewMs.store(std::max(0, ms));
}

void FramebufferRenderController_YUV::setFrames(int part, QVector<AVFrame *> frames, bool rgb)
{
    if (!innerController)
        return;
    if (turnedInner)
        turnedInner->setUploadOnBind(planesWanted());
    innerController->setFrames(part, frames, rgb);
    texturesReady = newFrame = innerController->hasTextures();
    if (turnedInner && !rgb)
        holdFrames(frames);
    if (!frames.isEmpty() && frames.first()) {
        framePts = frames.first()->pts;
        framePacketPts = frames.first()->best_effort_timestamp;
        framePacketDts = frames.first()->pkt_dts;
    }
}

void FramebufferRenderController_YUV::uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb)
{
    if (!innerController)
        return;
    innerController->uploadFrames(part, frames, rgb);
    texturesReady = newFrame = innerController->hasTextures();
}

void FramebufferRenderController_YUV::holdFrames(const QVector<AVFrame *> &frames)
{
    if (heldFrame)
        av_frame_unref(heldFrame);
    // One picture holding both lenses; two pictures take the GPU passes.
    if (frames.size() != 1 || !remappable(frames.first()))
        return;
    if (!heldFrame)
        heldFrame = av_frame_alloc();
    if (heldFrame && av_frame_ref(heldFrame, frames.first()) < 0)
        av_frame_unref(heldFrame);
}

bool FramebufferRenderController_YUV::onScreen() const
{
    return !drawer || drawer->passOnScreen();
}

bool FramebufferRenderController_YUV::planesWanted() const
{
    return drawer && drawer->viewEncoding();
}

bool FramebufferRenderController_YUV::viewFromPlanes() const
{
    return planesWanted();
}

int FramebufferRenderController_YUV::planeFormat() const
{
    return AV_PIX_FMT_YUV420P;
}

bool FramebufferRenderController_YUV::remapPass()
{
    if (!turnedInner || renderType == 0)
        return false;
    // No new set (the decoder is behind, or the conversion has just ended):
    // the planes of the last one are on their way already, and the GPU
    // passes would only draw them again, making their targets for it.
    if (!newFrame && lastSetRemapped) {
        if (renderType == 1 && onScreen())
            showPreview();
        return true;
    }
    // Taken before the view is asked whether it encodes: a picture of an
    // output that ends meanwhile carries that output, not the next one's.
    EncoderController::PictureTicket ticket = newFrame ? EncoderController::instance()->pictureOnItsWay() : nullptr;
    const bool wanted = planesWanted();
    if (!wanted && drawer && drawer->viewOutputInTransition()) {
        // Shown from the lenses as they are: the GPU passes would make
        // their targets first, which holds a software renderer's render
        // thread, and a restart's reload behind it, for up to half a second.
        // Only a strategy that kept its lenses gets here: a start that came
        // before the render thread saw the stop shows the last set of the
        // source before, until the new source opens. Once a pass has seen
        // the stop, the drawer has let go of its strategies and decoders
        // (its textures with them), and the window stays black until the
        // new source's first set; from the new source's open to that set it
        // is black either way.
        newFrame = false;
        if (heldFrame)
            av_frame_unref(heldFrame);
        if (renderType == 1 && onScreen())
            showTurned();
        return true;
    }
    if (!wanted || !heldFrame || !heldFrame->buf[0])
        return false;
    RemapLens lenses[2];
    if (!turnedInner->remapLenses(lenses))
        return false;
    if (newFrame) {
        // A set that falls between two slots of the movie's time line is
        // left out by the encoder: it is not unwrapped at all, and the
        // planes of the last one stay on their way.
        const int64_t interval = setPtsSeen && framePts != AV_NOPTS_VALUE ? framePts - lastSetPts : 0;
        setPtsSeen = framePts != AV_NOPTS_VALUE;
        lastSetPts = framePts;
        const bool wanted = EncoderController::instance()->wantsPicture(framePts, interval);
        if (lastSetRemapped && !wanted) {
            newFrame = false;
            av_frame_unref(heldFrame);
            if (renderType == 1 && onScreen())
                showPreview();
            return true;
        }
        // The next frame's remap is laid out while the last task still runs
        // on the other one; that task also reads its source and the frame.
        std::unique_ptr<LensRemap> &next = remaps[nextRemap];
        if (!next)
            next = std::make_unique<LensRemap>();
        constexpr int kGridColumns = SemispheresRenderController::kTurnedColumns;
        lenses[0].gridColumns = lenses[1].gridColumns = kGridColumns;
        const bool prepared =
            next->prepare(lenses, LensRemap::columnsFor(width, kGridColumns), SemispheresRenderController::kTurnedRows,
                          width, height, heldFrame->width, heldFrame->height);
        waitForEncoder();
        if (!prepared)
            return false;
        // The last picture is the encoder's now: this one takes memory of
        // its own from the pool while the encoder still reads that one.
        av_frame_free(&videoFrame);
        videoFrame = remapFrames.get(width, height, planeFormat());
        if (!remapSource)
            remapSource = av_frame_alloc();
        if (!videoFrame || !remapSource)
            return false;
        av_frame_unref(remapSource);
        av_frame_move_ref(remapSource, heldFrame);
        newFrame = false;
        videoFrame->pts = framePts;
        videoFrame->best_effort_timestamp = framePacketPts;
        videoFrame->pkt_dts = planeDts();
        AVFrame *frame = videoFrame;
        const AVFrame *source = remapSource;
        LensRemap *planes = next.get();
        nextRemap = 1 - nextRemap;
        ++submitted;
        ++remapped;
        PreviewPlacement placement;
        ConversionPreview *preview = renderType == 1 && previewDue(&placement) ? cpuPreview.get() : nullptr;
        // The output's end waits for this picture by its ticket.
        encodeTask =
            QtConcurrent::run(QThreadPool::globalInstance(),
                              [frame, source, planes, preview, placement, ticket = std::move(ticket)]() mutable {
                                  const AVFrame *sources[2] = {source, source};
                                  const bool made = planes->run(sources, frame);
                                  if (made)
                                      EncoderController::instance()->handOverFrame(frame, ticket);
                                  ticket.reset();
                                  if (!made)
                                      return;
                                  // The encoder reads its own reference meanwhile; the render
                                  // thread keeps the frame until this task is over.
                                  if (preview)
                                      preview->make(frame, placement);
                              });
        lastSetRemapped = true;
    }
    if (renderType == 1 && onScreen())
        showPreview();
    return true;
}

void FramebufferRenderController_YUV::drawTurned()
{
    // Placed where the view's own shader shows the turned picture: the
    // picture's first row (the encoder's top) at the top, as a texture's
    // first row is shown.
    const auto scale = outputScale();
    const ViewportCamera *c = viewport ? &viewport->camera : nullptr;
    const float zoom = c ? c->zoom : 1.0f;
    QMatrix4x4 placement;
    placement.scale(zoom / scale.first, -zoom / scale.second, 1.0f);
    placement.translate(c ? -c->panX : 0.0f, c ? -c->panY : 0.0f, 0.0f);
    turnedInner->setLumaOutput(nullptr);
    turnedInner->setTurnedPlacement(placement);
    innerController->draw();
    turnedInner->setTurnedPlacement(QMatrix4x4());
}

void FramebufferRenderController_YUV::showTurned()
{
    if (drawer)
        drawer->applyViewport();
    drawTurned();
}

bool FramebufferRenderController_YUV::previewDue(PreviewPlacement *placement)
{
    auto *f = zd::gl();
    // A broadcast's view is the broadcast's own picture, made for every set:
    // the user watches it, and it costs a fraction of drawing the lenses.
    const int interval = drawer && drawer->encodingToFile() ? g_conversionPreviewMs.load() : 0;
    if (!f || !viewFromPlanes() || !m_previewPicture.isComplete() || !previewClock.isValid()
        || previewClock.elapsed() < interval)
        return false;
    drawer->applyViewport();
    GLint area[4] = {0, 0, 0, 0};
    f->glGetIntegerv(GL_VIEWPORT, area);
    // A resized viewport is drawn by the lenses at its new size first.
    if (area[2] != m_previewPicture.width || area[3] != m_previewPicture.height)
        return false;
    const auto scale = outputScale();
    const ViewportCamera *c = viewport ? &viewport->camera : nullptr;
    placement->width = area[2];
    placement->height = area[3];
    placement->scaleX = scale.first;
    placement->scaleY = scale.second;
    placement->zoom = c ? c->zoom : 1.0f;
    placement->panX = c ? c->panX : 0.0f;
    placement->panY = c ? c->panY : 0.0f;
    previewClock.start();
    return true;
}

void FramebufferRenderController_YUV::showPreview()
{
    auto *f = zd::gl();
    if (!f || !viewFromPlanes()) {
        showTurned();
        return;
    }
    drawer->applyViewport();
    GLint area[4] = {0, 0, 0, 0};
    f->glGetIntegerv(GL_VIEWPORT, area);
    const bool resized = area[2] != m_previewPicture.width || area[3] != m_previewPicture.height;
    if (resized)
        m_previewPicture.create(area[2], area[3]);
    if (!m_previewPicture.isComplete()) {
        showTurned();
        return;
    }
    if (cpuPreview->take(area[2], area[3], previewUpload)) {
        GLint texture = 0, alignment = 4;
        f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        f->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        f->glBindTexture(GL_TEXTURE_2D, m_previewPicture.texture(0));
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, area[2], area[3], GL_BGRA, GL_UNSIGNED_BYTE, previewUpload.data());
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        f->glBindTexture(GL_TEXTURE_2D, GLuint(texture));
        previewTopFirst = true;
        ++previewsDrawn;
    } else if (resized || !previewClock.isValid()) {
        GLint previous = 0;
        f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
        m_previewPicture.bind();
        f->glViewport(0, 0, area[2], area[3]);
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
        // A picture of the viewport's size: the lenses over the coarse grid
        // cost a software renderer a fraction and look the same there.
        turnedInner->setCoarseTurned(true);
        drawTurned();
        turnedInner->setCoarseTurned(false);
        previewTopFirst = false;
        zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
        drawer->applyViewport();
        previewClock.start();
        ++previewsDrawn;
    }
    showPreviewPicture(area);
}

void FramebufferRenderController_YUV::showPreviewPicture(const GLint area[4])
{
    auto *f = zd::gl();
    QOpenGLContext *context = QOpenGLContext::currentContext();
    GLint target = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &target);
    GLint samples = 0;
    f->glGetIntegerv(GL_SAMPLE_BUFFERS, &samples);
    if (previewBlits < 0) {
        // The context's reported format can be the requested one; ask GL.
        GLint major = 0;
        f->glGetIntegerv(0x821B /* GL_MAJOR_VERSION */, &major);
        const bool gl3 = f->glGetError() == GL_NO_ERROR && major >= 3;
        previewBlits = context && (gl3 || context->hasExtension("GL_ARB_framebuffer_object")) ? 1 : 0;
    }
    // A copy of the picture costs a software renderer far less than a draw
    // through the view's programs with blending. A picture kept top row
    // first is turned over on its way: a window keeps its rows that way
    // round, and a software renderer then copies the memory as it is.
    if (previewBlits == 1 && samples == 0) {
        QOpenGLExtraFunctions *extra = context->extraFunctions();
        extra->glBindFramebuffer(GL_READ_FRAMEBUFFER, m_previewPicture.framebufferObject);
        const GLint bottom = previewTopFirst ? area[1] + area[3] : area[1];
        const GLint top = previewTopFirst ? area[1] : area[1] + area[3];
        extra->glBlitFramebuffer(0, 0, area[2], area[3], area[0], bottom, area[0] + area[2], top, GL_COLOR_BUFFER_BIT,
                                 GL_NEAREST);
        extra->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(target));
        return;
    }
    ShaderInstance *own = firstShader();
    if (!own)
        return;
    // Rows as kept: the lenses' picture its first row at the bottom as GL
    // draws it, the encoder task's its first row at the top.
    own->setAspectScaleShift(1, previewTopFirst ? 1 : -1, 1, 0, 0);
    own->a = 1.0f;
    own->rgbTexture = 1.0f;
    own->setColorMatrices({0});
    setSourceTexture(m_previewPicture.texture(0), true);
    restoreShader();
    const GLboolean blending = f->glIsEnabled(GL_BLEND);
    f->glDisable(GL_BLEND);
    drawWithTarget(GL_TEXTURE_2D);
    if (blending)
        f->glEnable(GL_BLEND);
}

void FramebufferRenderController_YUV::draw()
{
    if (!innerController || !outputShader)
        return;
    if (remapPass())
        return;
    lastSetRemapped = false;
    if (!makeGpuTargets())
        return;
    if (renderType == 1 || renderType == 2)
        planePass();
    else
        displayPass();
}

GLuint FramebufferRenderController_YUV::drawInnerOffscreen(bool withLuma)
{
    auto *f = zd::gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glViewport(0, 0, width, height);
    m_frameBuffer0.bind();
    lumaDrawn = false;
    // Lenses drawn turned write the luma plane in the same draw, attached
    // as the second output, which saves a whole pass over the picture.
    const bool luma = withLuma && turnedInner && m_frameBufferY.isComplete();
    if (turnedInner)
        turnedInner->setLumaOutput(luma ? &colorMatrix(kVideoLuma) : nullptr);
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    if (luma) {
        zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D,
                                          m_frameBufferY.texture(0), 0);
        f->glDrawBuffers(2, both);
    }
    f->glClear(GL_COLOR_BUFFER_BIT);
    innerController->draw();
    if (luma) {
        lumaDrawn = turnedInner->drewLuma();
        f->glDrawBuffers(1, both);
        zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
    }
    return GLuint(previous);
}

void FramebufferRenderController_YUV::displayPass()
{
    const GLuint previous = drawInnerOffscreen(false);
    applyViewportCamera(*outputShader, outputScale(), viewport);
    outputShader->a = 1.0f;
    outputShader->setColorMatrices({0});
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (drawer)
        drawer->applyViewport();
    setSourceTexture(m_frameBuffer0.texture(0), true);
    setShaderOverride(outputShader.get());
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController_YUV::planeDraw(Framebuffer &target, int w, int h, const QVector<int> &matrices,
                                                int outputs)
{
    auto *f = zd::gl();
    outputShader->setColorMatrices(matrices);
    target.bind();
    f->glViewport(0, 0, w, h);
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    f->glDrawBuffers(outputs, buffers);
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController_YUV::planePass()
{
    auto *f = zd::gl();
    const GLuint previous = drawInnerOffscreen(true);
    // The plane draws replace what they cover; blending would mix in the
    // previous frame's planes wherever alpha is below 1.
    const GLboolean blending = f->glIsEnabled(GL_BLEND);
    f->glDisable(GL_BLEND);
    setShaderOverride(outputShader.get());
    outputShader->useProgram();
    setSourceTexture(m_frameBuffer0.texture(0), true);
    renderPlanes();
    if (blending)
        f->glEnable(GL_BLEND);
    const auto scale = outputScale();
    if (!onScreen()) {
        zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
        return;
    }
    if (unwrapClass == 2 && dynamic_cast<FramebufferRenderController_NV12 *>(this) == nullptr) {
        if (renderType != 1) {
            zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
            return;
        }
        // The picture shown with the strategy's own shader: the turned
        // picture as it is, any other through the output shader first.
        const Framebuffer *shown = &m_frameBuffer0;
        if (!turnedInner) {
            if (!m_frameBuffer1.isComplete())
                m_frameBuffer1.create(width, height);
            if (!m_frameBuffer1.isComplete()) {
                zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
                return;
            }
            outputShader->setColorMatrices({0});
            m_frameBuffer1.bind();
            f->glViewport(0, 0, width, height);
            const GLenum one = GL_COLOR_ATTACHMENT0;
            f->glDrawBuffers(1, &one);
            drawWithTarget(GL_TEXTURE_2D);
            shown = &m_frameBuffer1;
        }
        zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
        ShaderInstance *own = firstShader();
        if (drawer)
            drawer->applyViewport();
        if (own) {
            applyViewportCamera(*own, scale, viewport, false);
            own->a = 1.0f;
            own->rgbTexture = 1.0f;
            own->setColorMatrices({0});
        }
        setSourceTexture(shown->texture(0), true);
        restoreShader();
        drawWithTarget(GL_TEXTURE_2D);
        return;
    }
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, previous);
    if (drawer)
        drawer->applyViewport();
    applyViewportCamera(*outputShader, scale, viewport);
    outputShader->setColorMatrices({0});
    setSourceTexture(m_frameBuffer0.texture(0), true);
    setShaderOverride(outputShader.get());
    drawWithTarget(GL_TEXTURE_2D);
}

void FramebufferRenderController_YUV::renderPlanes()
{
    outputShader->setAspectScaleShift(1, 1, 1, 0, 0);
    if (!lumaDrawn)
        planeDraw(m_frameBufferY, width, height, {kVideoLuma}, 1);
    waitForEncoder();
    // A picture handed over to the encoder is never drawn into again.
    if (videoFrame && (videoFrame->width != width || videoFrame->height != height || !av_frame_is_writable(videoFrame)))
        av_frame_free(&videoFrame);
    if (!videoFrame)
        videoFrame = allocVideoFrame(width, height, AV_PIX_FMT_YUV420P);
    EncoderController::PictureTicket ticket = newFrame ? EncoderController::instance()->pictureOnItsWay() : nullptr;
    // Reading back is wanted only while the view is being encoded.
    const bool encoding = drawer && drawer->viewEncoding() && videoFrame;
    const bool read = newFrame && encoding;
    if (read)
        m_frameBufferY.readTexture(videoFrame->data[0], 0, videoFrame->linesize[0]);
    if (unwrapClass == 2) {
        planeDraw(m_frameBufferU, chromaWidth(), chromaHeight(), {kVideoCb}, 1);
        if (read)
            m_frameBufferU.readTexture(videoFrame->data[1], 0, videoFrame->linesize[1]);
        planeDraw(m_frameBufferV, chromaWidth(), chromaHeight(), {kVideoCr}, 1);
        if (read)
            m_frameBufferV.readTexture(videoFrame->data[2], 0, videoFrame->linesize[2]);
    } else {
        planeDraw(m_frameBufferUV, chromaWidth(), chromaHeight(), {kVideoCb, kVideoCr}, 2);
        if (read) {
            m_frameBufferUV.readTexture(videoFrame->data[1], 0, videoFrame->linesize[1]);
            m_frameBufferUV.readTexture(videoFrame->data[2], 1, videoFrame->linesize[2]);
        }
    }
    if (read)
        submit(framePacketPts, std::move(ticket));
    newFrame = false;
}

void FramebufferRenderController_YUV::submit(int64_t dts, std::shared_ptr<const PictureOnItsWay> ticket)
{
    videoFrame->pts = framePts;
    videoFrame->best_effort_timestamp = framePacketPts;
    videoFrame->pkt_dts = dts;
    AVFrame *frame = videoFrame;
    ++submitted;
    EncoderController *encoder = EncoderController::instance();
    encodeTask =
        QtConcurrent::run(QThreadPool::globalInstance(), [encoder, frame, ticket = std::move(ticket)]() mutable {
            encoder->submitFrame(frame, 1.0f, ticket);
            ticket.reset();
        });
}

// ---------------------------------------------------------------------------

FramebufferRenderController_NV12::FramebufferRenderController_NV12(BaseDrawer *d, int w, int h, int type)
    : FramebufferRenderController_YUV(d, w, h, type, Deferred{})
{
    if (h > 0)
        initialise();
}

FramebufferRenderController_NV12::~FramebufferRenderController_NV12() = default;

void FramebufferRenderController_NV12::createFramebuffers()
{
    usePlaneFormat(m_frameBufferY);
    m_frameBufferUV.textureCount = 1;
    m_frameBufferUV.setFormat(GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2);
    m_frameBufferUV.imageFormat = QImage::Format_RGB16;
    m_frameBufferUV.writesImageFile = false;
    if (width < 1 || height < 1)
        return;
    m_frameBuffer0.create(width, height);
    m_frameBufferY.create(width, height);
    m_frameBufferUV.create(chromaWidth(), chromaHeight());
}

int FramebufferRenderController_NV12::planeFormat() const
{
    return AV_PIX_FMT_NV12;
}

void FramebufferRenderController_NV12::renderPlanes()
{
    if (!newFrame)
        return;
    EncoderController::PictureTicket ticket = EncoderController::instance()->pictureOnItsWay();
    // Planes are read back only while some encoder output takes them.
    if (!drawer || !(drawer->viewEncoding() || drawer->frameEncodingPending())) {
        newFrame = false;
        return;
    }
    outputShader->setAspectScaleShift(1, 1, 1, 0, 0);
    waitForEncoder();
    // A picture handed over to the encoder is never drawn into again.
    if (videoFrame && (videoFrame->width != width || videoFrame->height != height || !av_frame_is_writable(videoFrame)))
        av_frame_free(&videoFrame);
    if (!videoFrame)
        videoFrame = allocVideoFrame(width, height, AV_PIX_FMT_NV12);
    if (!videoFrame) {
        newFrame = false;
        return;
    }
    if (!lumaDrawn)
        planeDraw(m_frameBufferY, width, height, {kVideoLuma}, 1);
    m_frameBufferY.readTexture(videoFrame->data[0], 0, videoFrame->linesize[0]);
    planeDraw(m_frameBufferUV, chromaWidth(), chromaHeight(), {kVideoCbCr}, 1);
    m_frameBufferUV.readTexture(videoFrame->data[1], 0, videoFrame->linesize[1]);
    submit(framePacketDts, std::move(ticket));
    newFrame = false;
}
