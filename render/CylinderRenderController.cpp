/*
 * Splits a cylinder, or a sphere, into equal angular parts, each with its own vertex buffer,
 * shader and mesh. Frames arrive by part number, and texture controllers are added on demand until
 * that part has one. ownTextureControllers keeps them in order of creation, while
 * textureControllers maps each part to the one it shows, so two parts may hold the same pointer.
 * The builders are virtual, so the class under construction decides the shape.
 */
#include "render/CylinderRenderController.h"

#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"

#include <QVector4D>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr int kCylinderColumns = 32;
constexpr int kSphereColumns = 70;
constexpr int kSphereCapRows = 20;

} // namespace

CylinderRenderController::CylinderRenderController(BaseDrawer *d, int n)
{
    setup(d, n);
}

CylinderRenderController::~CylinderRenderController()
{
    releaseParts();
}

void CylinderRenderController::releaseParts()
{
    vertexBuffers.clear();
    ownTextureControllers.clear();
    meshes.clear();
    textureControllers.clear();
}

void CylinderRenderController::setup(BaseDrawer *d, int n)
{
    // Fewer than one part would leave nothing to draw.
    parts = n > 0 ? n : 1;
    // createVertexBuffers and createShaders loop over parts, so the count has to be stored before
    // anything is built.
    init(d);
    createMeshes();
}

void CylinderRenderController::createVertexBuffers()
{
    // Two parts cover 0 to pi and pi to 2 pi with 32 / 2 = 16 columns each; the division is
    // integral, so three parts would get 10 each.
    for (int i = 0; i < parts; ++i) {
        const float from = float(i) * kTwoPi / float(parts);
        vertexBuffers
            .append(
                std::make_unique<CylinderVertexBuffer>(from, from + kTwoPi / float(parts), kCylinderColumns / parts))
            ->build(drawer);
    }
}

void CylinderRenderController::createShaders()
{
    for (int i = 0; i < parts; ++i)
        shaders.append(std::unique_ptr<ShaderInstance>(createShader(3)));
}

void CylinderRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer)
{
    mesh->indices.clear();
    static_cast<CylinderVertexBuffer *>(buffer)->buildStripIndices(mesh->indices, 0, 3320, 0, 1600);
    mesh->indexCount = int(mesh->indices.size());
}

void CylinderRenderController::draw()
{
    for (MeshRenderer *mesh : qAsConst(meshes))
        mesh->render();
}

void CylinderRenderController::addTextureController()
{
    auto *t = ownTextureControllers.append(std::make_unique<VideoTextureController>(drawer));
    t->loadImageFromUrl();
    if (textureControllers.isEmpty()) {
        for (int i = 0; i < parts; ++i)
            textureControllers.append(t);
    }
    // With three parts and two controllers the parts still share the first; the third one gives
    // every part its own.
    if (ownTextureControllers.size() >= parts) {
        textureControllers.clear();
        for (int i = 0; i < parts; ++i)
            textureControllers.append(ownTextureControllers.at(i));
    }
    for (int i = 0; i < meshes.size(); ++i)
        meshes.at(i)->textureController = textureControllers.value(i);
}

void CylinderRenderController::uploadImage(int part, AVFrame *frame, bool rgb)
{
    if (part < 0 || part >= parts)
        return;
    // A first picture for part 1 makes two controllers here, since at(1) needs entries 0 and 1 to
    // exist.
    while (part >= ownTextureControllers.size())
        addTextureController();
    uploadToTextureController(ownTextureControllers.at(part), frame, rgb);
}

void CylinderRenderController::uploadFrame(int part, const DecodedFrame &frame, bool rgb)
{
    if (part < 0 || part >= parts)
        return;
    while (part >= ownTextureControllers.size())
        addTextureController();
    VideoTextureController *t = ownTextureControllers.at(part);
    if (frame.width != t->frameWidth || frame.height != t->frameHeight || rgb != t->rgb) {
        for (int i = 0; i < textureControllers.size() && i < shaders.size(); ++i) {
            // While one controller serves both parts, both shaders match and are switched
            // together; later only the part's own shader does.
            if (textureControllers.at(i) != t || !shaders.at(i))
                continue;
            shaders.at(i)->rgbTexture = rgb ? 1.0f : 0.0f;
            shaders.at(i)->nv12 = 0.0f;
        }
        t->resetPending = true;
    }
    t->uploadFrame(frame, rgb);
    texturesReady = true;
}

SphereRenderController::SphereRenderController(BaseDrawer *d, int n)
    : CylinderRenderController(DeferSetup{})
{
    // Virtual calls made from the base constructor would reach the cylinder's builders, so setup
    // waits for this one.
    setup(d, n);
}

SphereRenderController::~SphereRenderController() = default;

void SphereRenderController::createVertexBuffers()
{
    for (int i = 0; i < parts; ++i) {
        const float from = float(i) * kTwoPi / float(parts);
        auto *buffer = vertexBuffers.append(std::make_unique<SphereVertexBuffer>(
            from, from + kTwoPi / float(parts), kSphereColumns / parts, kSphereCapRows));
        buffer->build(drawer);
        // Half i spans s from i/2 to (i+1)/2. For i = 1, 0.5 to 1 doubles to 1 to 2, and the shift
        // of -1 brings it to 0 to 1.
        if (parts == 2)
            buffer->applyTextureTransform(QVector4D(2, 1, 0, 0), QVector4D(-float(i), 0, 0, 0));
        else
            buffer->applyTextureTransform(QVector4D(1, 1, 0, 0), QVector4D(0, 0, 0, 0));
    }
}

void SphereRenderController::createShaders()
{
    for (int i = 0; i < parts; ++i)
        shaders.append(std::unique_ptr<ShaderInstance>(createShader(4)));
}

void SphereRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer)
{
    mesh->indices.clear();
    static_cast<SphereVertexBuffer *>(buffer)->buildStripIndices(mesh->indices, 0, 3320, 0, 1600);
    mesh->indexCount = int(mesh->indices.size());
}
