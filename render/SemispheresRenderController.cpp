#include "render/SemispheresRenderController.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/Viewport.h"
#include "stitching/DynamicStitchCorrector2.h"

#include <QDebug>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

Source *sourceOf(BaseDrawer *drawer)
{
    return drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
}

bool nearlyEqual(float a, float b)
{
    return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(a));
}

} // namespace

SemispheresRenderController::SemispheresRenderController(BaseDrawer *d, bool unwrap, bool fine)
{
    qDebug("SemispheresRenderController::SemispheresRenderController(BaseDrawer*, bool, bool)");
    unwrapMode = unwrap;
    fineMesh = fine;
    init(d);
    createMeshes();
    Source *s = sourceOf(drawer);
    const bool dyn = s && s->isDynamicStitchEnabled() && !suppressStitching;
    const bool colour = s && s->isColorCorrectionEnabled() && !suppressStitching;
    qDebug(dyn ? "------------------ Dynamic stitching enabled -------------------------"
               : "------------------ Dynamic stitching disabled -------------------------");
    qDebug(colour ? "------------------ Color correction enabled -------------------------"
                  : "------------------ Color correction disabled -------------------------");
}

SemispheresRenderController::~SemispheresRenderController()
{
    qDebug("virtual SemispheresRenderController::~SemispheresRenderController()");
    qDeleteAll(vertexBuffers);
    vertexBuffers.clear();
    qDeleteAll(ownTextureControllers);
    ownTextureControllers.clear();
    qDeleteAll(meshes);
    meshes.clear();
    textureControllers.clear();
}

void SemispheresRenderController::createVertexBuffers()
{
    for (int i = 0; i < 2; ++i) {
        auto *sphere = new SphereVertexBuffer(this);
        sphere->setUnwrapMode(unwrapMode);
        sphere->setFineMesh(fineMesh);
        sphere->setLensIndex(i);
        sphere->correctionEnabled = true;
        sphere->build(drawer);
        // The seam corrector reaches the vertices through the mesh; the hook
        // looks the corrector up at call time since it appears lazily.
        sphere->corrector = [this](Vertex *v, int count, int lens) {
            if (stitchCorrector)
                stitchCorrector->applyVertexCorrections(v, count, lens);
        };
        vertexBuffers.append(sphere);
    }
}

void SemispheresRenderController::createShaders()
{
    Border border;
    border.type = Config::instance()->sphere360Border ? 1 : 0;
    border.color = QColor(0, 0, 0, 255);
    for (int i = 0; i < 2; ++i) {
        ShaderInstance *s = createShader(2);
        if (s) {
            s->setBorderX0(border);
            s->setBorderX1(border);
            s->setBorderY0(border);
            s->setBorderY1(border);
        }
        shaders.append(s);
    }
}

void SemispheresRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer)
{
    auto *sphere = static_cast<SphereVertexBuffer *>(buffer);
    mesh->indices.clear();
    sphere->buildStripIndices(mesh->indices, 0, 3320, 0, 1600);
    Source *s = sourceOf(drawer);
    sphere->thetaFactor = s ? s->zoomRatio() : 1.0f;
    mesh->indexCount = int(mesh->indices.size());
}

void SemispheresRenderController::updateLensMesh(int part, int width, int height)
{
    if (part < 0 || part >= vertexBuffers.size())
        return;
    Source *s = sourceOf(drawer);
    if (!s)
        return;
    const Semisphere lens = s->currentProfile()->lenses[part];
    static_cast<SphereVertexBuffer *>(vertexBuffers.at(part))->updateLens(lens, width, height);
}

void SemispheresRenderController::applyCamera()
{
    if (!viewport)
        return;
    QMatrix4x4 r;
    r.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
    mvpMatrix = viewport->camera.mvp * r;
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(mvpMatrix);
}

void SemispheresRenderController::addTextureController()
{
    auto *t = new VideoTextureController(drawer);
    ownTextureControllers.append(t);
    t->loadImageFromUrl();
    if (textureControllers.isEmpty()) {
        textureControllers = {t, t};
    }
    if (ownTextureControllers.size() >= 2)
        textureControllers = {ownTextureControllers.at(0), ownTextureControllers.at(1)};
    for (int i = 0; i < meshes.size(); ++i)
        meshes.at(i)->textureController = textureControllers.value(i);
}

void SemispheresRenderController::consumeRebuildRequest()
{
    if (!meshRebuildRequested)
        return;
    meshRebuildRequested = false;
    for (int i = 0; i < meshes.size(); ++i)
        if (TextureController *t = meshes.at(i)->textureController)
            updateLensMesh(i, t->frameWidth, t->frameHeight);
}

void SemispheresRenderController::uploadImage(int part, AVFrame *frame, bool rgb)
{
    if (part < 0 || part >= 2 || !frame)
        return;
    while (part >= ownTextureControllers.size())
        addTextureController();
    TextureController *t = ownTextureControllers.at(part);
    consumeRebuildRequest();
    uploadToTextureController(t, frame, rgb);
}

void SemispheresRenderController::uploadFrame(int part, const DecodedFrame &frame, bool rgb)
{
    if (part < 0 || part >= 2)
        return;
    while (part >= ownTextureControllers.size())
        addTextureController();
    TextureController *t = ownTextureControllers.at(part);
    consumeRebuildRequest();
    if (frame.width != t->frameWidth || frame.height != t->frameHeight || rgb != t->rgb) {
        for (int i = 0; i < textureControllers.size(); ++i) {
            if (textureControllers.at(i) != t)
                continue;
            updateLensMesh(i, frame.width, frame.height);
            if (i < shaders.size() && shaders.at(i))
                shaders.at(i)->rgbTexture = rgb ? 1.0f : 0.0f;
        }
        t->resetPending = true;
    }
    t->uploadFrame(frame, rgb);
}

void SemispheresRenderController::setFrames(int part, QVector<AVFrame *> frames, bool rgb)
{
    if (!sharesTextures)
        RenderController::setFrames(part, frames, rgb);
    stitchFrame(frames);
}

void SemispheresRenderController::stitchFrame(const QVector<AVFrame *> &frames)
{
    if (lensCount < 2)
        return;
    Source *s = sourceOf(drawer);
    if (!s)
        return;
    const ProfilePtr profile = s->currentProfile();
    const bool dyn = s->isDynamicStitchEnabled();
    const bool colour = s->isColorCorrectionEnabled();
    if (!stitchCorrector && !suppressStitching && (dyn || colour))
        stitchCorrector = DynamicStitchCorrector2::create(this, drawer, &s->dynamicSettings, &s->correctionParams);
    if (dyn || colour) {
        if (!stitchCorrector)
            return;
        stitchCorrector->syncWithSource(drawer);
        stitchCorrector->processFrame(frames);
    }
    if (!stitchCorrector || profile->lenses[0].s1 == 0.0f || profile->lenses[1].s1 == 0.0f || !(dyn || colour))
        return;
    for (int i = vertexBuffers.size() - 1; i >= 0; --i)
        if (dynamic_cast<SphereVertexBuffer *>(vertexBuffers.at(i)))
            vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
}

void SemispheresRenderController::setThetaFactor(float factor)
{
    if (vertexBuffers.size() < 2)
        return;
    for (int i = 0; i < 2; ++i)
        static_cast<SphereVertexBuffer *>(vertexBuffers.at(i))->thetaFactor = factor;
    if (stitchCorrector)
        stitchCorrector->setStitchThetaFactor(factor);
}

void SemispheresRenderController::completeLensGeometry(int part)
{
    Source *s = sourceOf(drawer);
    const QSize size = partTextureSize(part);
    if (!s || size.width() <= 0 || size.height() <= 0)
        return;
    const ProfilePtr current = s->currentProfile();
    const Semisphere completed = lensParameters(part);
    const Semisphere &lens = current->lenses[part];
    if (lens.relative == completed.relative && nearlyEqual(lens.cx, completed.cx)
        && nearlyEqual(lens.cy, completed.cy) && nearlyEqual(lens.radius, completed.radius)
        && nearlyEqual(lens.rel_cx, completed.rel_cx) && nearlyEqual(lens.rel_cy, completed.rel_cy)
        && nearlyEqual(lens.rad_x, completed.rad_x) && nearlyEqual(lens.rad_y, completed.rad_y))
        return;
    // Other threads may be reading the profile (the configuration shares
    // it): publish a completed copy instead of writing into it.
    auto copy = std::make_shared<Profile>(*current);
    copy->lenses[part] = completed;
    s->profile.store(copy);
}

void SemispheresRenderController::draw()
{
    Source *s = sourceOf(drawer);
    const int parts = std::min(int(meshes.size()), lensCount);
    if (texturesReady)
        for (int i = parts - 1; i >= 0; --i)
            completeLensGeometry(i);
    // One profile for the whole frame, whatever changes meanwhile.
    const ProfilePtr profile = s ? s->currentProfile() : Profile::defaultProfile();
    for (int i = parts - 1; i >= 0; --i) {
        const Semisphere &lens = profile->lenses[qBound(0, i, 1)];
        if (i < shaders.size() && shaders.at(i)) {
            shaders.at(i)->setBorderEllipse(lens.border_cx, lens.border_cy, lens.border_rad_x, lens.border_rad_y);
            shaders.at(i)->setBlendWidth(profile->blend_width);
        }
        if (meshRebuildRequested && dynamic_cast<SphereVertexBuffer *>(vertexBuffers.value(i)))
            vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
        meshes.at(i)->render();
    }
    meshRebuildRequested = false;
}
