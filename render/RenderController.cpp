/*
 * Holds the part-by-part machinery shared by the drawing strategies, which supply the buffers,
 * shaders, uploads and the draw call through virtual methods. Frames come in through setFrames or
 * uploadFrames, are matched to parts by partFrameOrder and reach a texture controller through the
 * strategy's upload methods. A change of size or pixel layout is passed on to the lens mesh and
 * shader of the parts concerned. render then draws, provided there is a viewport and texturesReady
 * is set. A strategy can also borrow another's texture controllers, and then setFrames ignores
 * incoming frames.
 */
#include "render/RenderController.h"

#include "core/Config.h"
#include "media/events/EventQueue.h"
#include "render/BaseDrawer.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/GLFunctions.h"
#include "render/MeshRenderer.h"
#include "render/ProfileDetector.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

RenderController::RenderController() = default;

RenderController::~RenderController()
{
    // In this order: the parts, then the corrector and the detector that
    // read them.
    vertexBuffers.clear();
    // The own list is the owning one; textureControllers below holds borrowed pointers, so
    // clearing it deletes nothing.
    ownTextureControllers.clear();
    meshes.clear();
    shaders.clear();
    textureControllers.clear();
    stitchCorrector.reset();
    profileDetector.reset();
    // The background task has to end before encodeFrame is freed, since it could still be using
    // that frame.
    if (encodeFuture.isRunning())
        encodeFuture.waitForFinished();
    if (encodeFrame)
        av_frame_free(&encodeFrame);
}

// Cannot be part of the constructor, because the create methods are virtual and belong to the
// derived class. The drawer, unwrap settings and viewport are set first so that those methods can
// use them. A viewportIndex outside the drawer's list leaves the viewport unchanged.
void RenderController::init(BaseDrawer *d)
{
    drawer = d;
    unwrapSettings = Config::instance()->unwrapSettings();
    if (drawer && viewportIndex >= 0 && viewportIndex < drawer->m_viewports.size())
        viewport = drawer->m_viewports.at(viewportIndex);
    createVertexBuffers();
    createShaders();
    createExtras();
    Source *source = drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
    profileDetector.reset(ProfileDetector::create(source, true, true));
    // Not fatal: detector() then returns null, and drawing goes on without detection.
    if (!profileDetector)
        qWarning("Can't create ProfileDetector");
}

void RenderController::createMeshes()
{
    // Stops at the shorter list, so a buffer without a shader gets no mesh. Each mesh has its
    // buffer, shader and init done before buildIndices sees it.
    for (int i = 0; i < vertexBuffers.size() && i < shaders.size(); ++i) {
        auto *mesh = meshes.append(std::make_unique<MeshRenderer>());
        mesh->vertexBuffer = vertexBuffers.at(i);
        mesh->shader = shaders.at(i);
        mesh->init(drawer);
        buildIndices(mesh, vertexBuffers.at(i));
    }
}

void RenderController::render()
{
    if (!viewport || !texturesReady)
        return;
    applyCamera();
    // Borrowed textures can change size without an upload passing through this object, so the
    // strategy gets a chance to adjust its lenses before each draw.
    if (sharesTextures)
        updateSharedLenses();
    if (auto *f = zd::gl()) {
        f->glEnable(GL_BLEND);
        f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    draw();
}

void RenderController::applyViewport()
{
    if (viewport)
        viewport->apply();
}

TextureController *RenderController::textureController(int part) const
{
    if (part < 0 || part >= textureControllers.size())
        return nullptr;
    return textureControllers.at(part);
}

QSize RenderController::partTextureSize(int part) const
{
    // Asks the mesh rather than textureControllers, because that list is empty while textures are
    // shared and the mesh pointer is valid in both modes.
    if (part < 0 || part >= meshes.size() || !meshes.at(part)->textureController)
        return QSize();
    const TextureController *t = meshes.at(part)->textureController;
    return QSize(t->frameWidth, t->frameHeight);
}

// Returns a copy holding both pixel and relative values, leaving the profile untouched. Parts
// other than 0 and 1, or a missing source, give a default lens; without a known texture size the
// profile's values come back unconverted.
Semisphere RenderController::lensParameters(int part) const
{
    Semisphere lens;
    if (!drawer || !drawer->m_source || part < 0 || part > 1)
        return lens;
    lens = drawer->m_source->currentProfile()->lenses[part];
    const QSize size = partTextureSize(part);
    const float w = float(size.width());
    const float h = float(size.height());
    if (w <= 0.0f || h <= 0.0f)
        return lens;
    if (lens.relative) {
        // In a 1920 x 960 texture, rel_cx 0.25 and rel_cy 0.5 become cx 480 and cy 480. The pixel
        // radius is taken from the width alone.
        lens.cx = lens.rel_cx * w;
        lens.cy = lens.rel_cy * h;
        lens.radius = lens.rad_x * w;
    } else {
        lens.relative = true;
        lens.rel_cx = lens.cx / w;
        lens.rel_cy = lens.cy / h;
        lens.rad_x = lens.radius / w;
        lens.rad_y = lens.radius / h;
    }
    return lens;
}

void RenderController::updateLensMesh(int part, int frameWidth, int frameHeight)
{
    (void)part;
    (void)frameWidth;
    (void)frameHeight;
}

void RenderController::applyCamera()
{
    if (!viewport)
        return;
    mvpMatrix = viewport->camera.mvp;
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(mvpMatrix);
}

void RenderController::shareTextures(RenderController *source)
{
    // The source needs a controller for every mesh. Otherwise the meshes are detached and
    // texturesReady is cleared, so render draws nothing instead of sampling a missing texture.
    if (!source || source->textureControllers.size() < meshes.size()) {
        sharesTextures = false;
        textureSource = nullptr;
        for (MeshRenderer *m : qAsConst(meshes))
            m->textureController = nullptr;
        texturesReady = false;
        return;
    }
    // Own controllers are destroyed here while the meshes may still point at them; the loop below
    // replaces the pointer of every mesh. The new pointers are borrowed, so the source's
    // controllers must outlive their use here.
    ownTextureControllers.clear();
    textureControllers.clear();
    texturesReady = true;
    sharesTextures = true;
    textureSource = source;
    for (int i = 0; i < meshes.size(); ++i) {
        TextureController *t = source->textureControllers.at(i);
        meshes.at(i)->textureController = t;
        if (meshes.at(i)->shader && t)
            meshes.at(i)->shader->setLinesizeFactor(t->linesizeFactor);
    }
}

// Takes the source's configured order, or counts up when there is none: two frames give {0, 1}. A
// counted order differs from the empty configured one, so each call rebuilds it for the current
// frame count.
const QVector<int> &RenderController::ensurePartFrameOrder(int frameCount)
{
    const QList<int> configured = drawer && drawer->m_source ? drawer->m_source->order : QList<int>();
    const QVector<int> asVector(configured.begin(), configured.end());
    if (partFrameOrder != asVector)
        partFrameOrder = asVector;
    if (partFrameOrder.isEmpty())
        for (int i = 0; i < frameCount; ++i)
            partFrameOrder.append(i);
    return partFrameOrder;
}

void RenderController::forEachServedPart(int part, int frameCount, const std::function<void(int, int)> &upload)
{
    // An order that is already filled is used as it stands. With {1, 0} and two frames, part -1
    // calls upload(0, 1) and then upload(1, 0), while part 1 calls just upload(1, 0).
    if (partFrameOrder.isEmpty())
        ensurePartFrameOrder(frameCount);
    const int from = part < 0 ? 0 : part;
    const int to = part < 0 ? frameCount : part + 1;
    for (int a = from; a < to && a < partFrameOrder.size(); ++a) {
        const int e = partFrameOrder.at(a);
        // Entries that name a frame outside this set are skipped, so the part keeps the picture it
        // had.
        if (e >= 0 && e < frameCount)
            upload(a, e);
    }
}

void RenderController::setFrames(int part, QVector<AVFrame *> frames, bool rgb)
{
    if (sharesTextures)
        return;
    forEachServedPart(part, frames.size(), [&](int a, int e) {
        if (!frames.at(e))
            return;
        uploadImage(a, frames.at(e), rgb);
        texturesReady = true;
    });
    // Timestamps come from the first frame of the set, whichever part was asked for; a null first
    // frame leaves the previous ones in place.
    if (!frames.isEmpty() && frames.first()) {
        framePts = frames.first()->pts;
        framePacketPts = frames.first()->best_effort_timestamp;
    }
}

void RenderController::uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb)
{
    forEachServedPart(part, frames.size(), [&](int a, int e) { uploadFrame(a, frames.at(e), rgb); });
}

void RenderController::uploadToTextureController(TextureController *t, AVFrame *frame, bool rgb)
{
    if (!t || !frame)
        return;
    // The chroma layout can change at the same size (a decoder falling back
    // between NV12 and planar output); the programs must follow it.
    const bool sameChroma = rgb || (frame->format == AV_PIX_FMT_NV12) == t->isNv12;
    // Has to be worked out before uploadAVFrame, while the controller still describes the previous
    // picture. Chroma layout is ignored for RGB input.
    const bool unchanged =
        frame->width == t->frameWidth && frame->height == t->frameHeight && rgb == t->rgb && sameChroma;
    QVector<int> changedParts;
    if (!unchanged) {
        // One controller may serve several parts, so the whole list is searched and each matching
        // part gets its mesh and shader flags updated.
        for (int i = 0; i < textureControllers.size(); ++i) {
            if (textureControllers.at(i) != t)
                continue;
            updateLensMesh(i, frame->width, frame->height);
            if (i < shaders.size() && shaders.at(i)) {
                shaders.at(i)->rgbTexture = rgb ? 1.0f : 0.0f;
                shaders.at(i)->nv12 = frame->format == AV_PIX_FMT_NV12 ? 1.0f : 0.0f;
            }
            t->resetPending = true;
            changedParts.append(i);
        }
    }
    t->uploadAVFrame(frame, rgb);
    // Waits until after the upload so that the shaders get the factor belonging to the new frame,
    // not the one before it.
    if (useLinesize)
        for (int i : qAsConst(changedParts))
            if (i < shaders.size() && shaders.at(i))
                shaders.at(i)->setLinesizeFactor(t->linesizeFactor);
}

void RenderController::rebuildChangedLenses()
{
    for (int i = 0; i < meshes.size(); ++i) {
        TextureController *t = meshes.at(i)->textureController;
        // Going through the meshes' controllers covers shared textures as well. A part is handled
        // when its controller reports a reset or a rebuild was requested for all parts.
        if (!t || !(t->wasReset || meshRebuildRequested))
            continue;
        updateLensMesh(i, t->frameWidth, t->frameHeight);
        if (i < shaders.size() && shaders.at(i)) {
            shaders.at(i)->rgbTexture = t->rgb ? 1.0f : 0.0f;
            if (useLinesize)
                shaders.at(i)->setLinesizeFactor(t->linesizeFactor);
        }
    }
}

void RenderController::resetBorderColors()
{
    Border fill;
    fill.type = 1;
    fill.color = QColor(0, 0, 0, 255);
    for (ShaderInstance *s : qAsConst(shaders)) {
        if (!s)
            continue;
        s->setBorderX0(fill);
        s->setBorderX1(fill);
        s->setBorderY0(fill);
        s->setBorderY1(fill);
    }
}

void RenderController::setGrayscale(bool on)
{
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setColorMatrices({on ? 6 : 0});
}

void RenderController::setXScroll(float scroll)
{
    if (!shaders.isEmpty() && shaders.first())
        shaders.first()->setXScroll(scroll);
}

void RenderController::saveFrame(const uchar *pixels, int width, int height, const QString &path)
{
    // An empty path is the video route and posts no event. With a path, a save result is posted
    // even for missing pixels or a zero size, so the receiver hears of failures too.
    if (path.isEmpty()) {
        if (drawer)
            drawer->encodeVideoPacket(pixels, width, height);
        return;
    }
    const bool saved = pixels && width > 0 && height > 0 && writeJpeg(pixels, width, height, path);
    EventQueue::instance()->post(new Callback(EventQueue::SaveResult, saved ? 1 : 0));
}

bool RenderController::writeJpeg(const uchar *rgb, int width, int height, const QString &path)
{
    // The row length is given because QImage otherwise expects rows padded to 4 bytes: a width of
    // 5 has 15-byte rows here, not 16. The image wraps the caller's pixels without copying, so
    // they must stay valid until the write is done.
    const QImage image(rgb, width, height, width * 3, QImage::Format_RGB888);
    QSaveFile file(path);
    // Unbuffered: a buffered save file commits even when its closing flush
    // failed on a full disk, leaving a truncated file under the name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    QImageWriter writer(&file, "jpg");
    // The file takes its final name at commit; on failure the temporary one is dropped and an
    // earlier picture under the path survives.
    if (!writer.write(image) || !file.commit()) {
        file.cancelWriting();
        return false;
    }
    return true;
}
