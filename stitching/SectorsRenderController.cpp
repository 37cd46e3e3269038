/*
 * Draws a multi-sensor rig as a ring of sector meshes, either as a sphere or laid flat. The
 * constructor builds the meshes first, then two mappers over them with different grids, then the
 * balancer and the vertex correction. For a frame set, setFrames uploads the pictures, lets the
 * balancer measure the seams and then corrects the meshes with the balancer's state; draw renders
 * them afterwards. Meshes, shaders and texture controllers are matched by sector index, so their
 * lists must keep the same order.
 */
#include "stitching/SectorsRenderController.h"

#include "render/BaseDrawer.h"
#include "render/MeshRenderer.h"
#include "render/ProfileDetector.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "stitching/SeamColorBalancer.h"
#include "stitching/SectorsMapper.h"
#include "stitching/VertexCorrection.h"

#include <QDebug>
#include <QVector4D>

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 2.0f * kPi;
constexpr int kMainColumns = 15;

// Gives a null pointer when there is no drawer or source, so callers test the result before
// reading it.
ProfilePtr currentProfile(BaseDrawer *drawer)
{
    return drawer && drawer->m_source ? drawer->m_source->currentProfile() : ProfilePtr();
}

} // namespace

bool SectorsRenderController::canShow(const Profile &profile)
{
    return profile.cylSensors.size() >= SectorsMapper::kSectors;
}

SectorsRenderController::SectorsRenderController(BaseDrawer *d, bool unwrap)
    : unwrapMode(unwrap)
{
    // The meshes must exist before the mappers below take their pointers from vertexBuffers.
    init(d);
    createMeshes();
    const ProfilePtr profile = currentProfile(drawer);
    const Profile p = profile ? *profile : Profile();
    // The mappers copy the (borrowed) sector meshes they are given.
    const QVector<SharedVertexBuffer *> sectorMeshes = vertexBuffers.borrowed();
    detectionMapper = std::make_unique<SectorsMapper>();
    // 40 phi by 200 theta samples per band. The theta range leaves out 0.55 rad at both poles,
    // since 2.5915926 is pi - 0.55.
    detectionMapper->init(p, &sectorMeshes, 40, 200, 0.55f, 2.5915926f);
    if (profileDetector)
        profileDetector->mapper = detectionMapper.get();
    balanceMapper = std::make_unique<SectorsMapper>();
    // Dynamic stitching samples 35 * 175 = 6125 cells per band, otherwise 5 * 25 = 125 do. Both
    // grids span theta from pole to pole.
    if (p.dynamic_stitch)
        balanceMapper->init(p, &sectorMeshes, 35, 175, 0.0f, kPi);
    else
        balanceMapper->init(p, &sectorMeshes, 5, 25, 0.0f, kPi);
    createCorrectors();
    if (colorBalancer)
        colorBalancer->mapper = balanceMapper.get();
}

SectorsRenderController::~SectorsRenderController()
{
    // The detector only borrows the detection mapper; it must not see it go.
    if (profileDetector)
        profileDetector->mapper = nullptr;
    // The corrector lambdas captured this controller, so they are removed before the buffers and
    // the helpers they use go away.
    for (SharedVertexBuffer *b : qAsConst(vertexBuffers))
        if (auto *s = dynamic_cast<SphereSectorVertexBuffer *>(b))
            s->corrector = nullptr;
    vertexBuffers.clear();
    ownTextureControllers.clear();
    meshes.clear();
    // Holds borrowed pointers into ownTextureControllers, possibly the same one several times, so
    // it is emptied rather than deleted through.
    textureControllers.clear();
    // The balancer borrows balanceMapper, which is a member and therefore still alive here.
    colorBalancer.reset();
    vertexCorrection.reset();
}

void SectorsRenderController::createCorrectors()
{
    Source *source = drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
    vertexCorrection = std::make_unique<VertexCorrection>(source, vertexBuffers.value(0));
    colorBalancer = std::make_unique<SeamColorBalancer>(source);
}

// Read from the profile at the time of the call, so it can differ from sectorCount, which was
// fixed when the meshes were made.
int SectorsRenderController::partCount() const
{
    const ProfilePtr profile = currentProfile(drawer);
    return profile ? int(profile->cylSensors.size()) : 0;
}

void SectorsRenderController::createVertexBuffers()
{
    const ProfilePtr profile = currentProfile(drawer);
    sectorCount = profile ? int(profile->cylSensors.size()) : 0;
    if (sectorCount < 1)
        return;
    for (int i = 0; i < sectorCount; ++i) {
        // Sectors divide the circle evenly: with four, sector 1 spans pi/2 to pi.
        const float b = float(i) * kTwoPi / float(sectorCount);
        auto *buffer = vertexBuffers.append(
            std::make_unique<SphereSectorVertexBuffer>(b, b + kTwoPi / float(sectorCount), kMainColumns, this));
        buffer->configureSector(i, sectorCount);
        buffer->correctionEnabled = true;
        buffer->flatLayout = unwrapMode;
        // Both helpers are looked up at each call because the constructor creates them after the
        // meshes. While either is missing, the vertices stay as they are.
        buffer->corrector = [this](Vertex *v, int count, int sector) {
            if (vertexCorrection && colorBalancer)
                vertexCorrection->correctSector(v, &colorBalancer->state, sector, count);
        };
        buffer->build(drawer);
    }
}

void SectorsRenderController::createShaders()
{
    // One shader per mesh, so the vertex buffers must have been created first. A shader of its own
    // lets drawSector shift one sector without moving the others.
    for (int i = 0; i < vertexBuffers.size(); ++i) {
        ShaderInstance *shader = shaders.append(std::unique_ptr<ShaderInstance>(createShader(2)));
        if (shader && unwrapMode) {
            // The defines are set before rebuild so that the rebuilt shader contains them; the
            // flat matrix follows.
            shader->defines = QStringLiteral("#define MIRROR_BORDERS_Y0\n#define MIRROR_BORDERS_Y1\n");
            shader->rebuild();
            shader->setMvpMatrix(flatPlacement());
        }
    }
}

QMatrix4x4 SectorsRenderController::flatPlacement() const
{
    QMatrix4x4 m;
    // Mirrors the picture vertically: a vertex at y 0.8 goes to -0.8. Otherwise the matrix is the
    // identity.
    if (topAtLastRow)
        m.scale(1.0f, -1.0f, 1.0f);
    return m;
}

void SectorsRenderController::setTopAtLastRow(bool lastRow)
{
    // Stored in both modes, but the sphere view does not use it. Laid flat, the shaders get the
    // new matrix at once, without waiting for applyCamera.
    topAtLastRow = lastRow;
    if (!unwrapMode)
        return;
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(flatPlacement());
}

void SectorsRenderController::applyCamera()
{
    if (!unwrapMode) {
        RenderController::applyCamera();
        return;
    }
    mvpMatrix = flatPlacement();
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(mvpMatrix);
}

void SectorsRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer)
{
    mesh->indices.clear();
    // The cast is unchecked, so the buffers made by createVertexBuffers must remain
    // CylinderVertexBuffer types.
    static_cast<CylinderVertexBuffer *>(buffer)->buildStripIndices(mesh->indices, 0, 3320, 0, 1600);
    // Has to follow the rebuilt index list, or the count would describe the previous one.
    mesh->indexCount = int(mesh->indices.size());
}

void SectorsRenderController::updateLensMesh(int part, int, int)
{
    const ProfilePtr profile = currentProfile(drawer);
    // The profile may have changed since the meshes were built, so the part is checked against
    // both lists.
    if (!profile || part < 0 || part >= vertexBuffers.size() || part >= profile->cylSensors.size())
        return;
    if (auto *b = dynamic_cast<SphereSectorVertexBuffer *>(vertexBuffers.at(part)))
        b->updateLens(CylSensor(profile->cylSensors.at(part)));
}

void SectorsRenderController::addTextureController()
{
    auto *t = ownTextureControllers.append(std::make_unique<VideoTextureController>(drawer));
    t->loadImageFromUrl();
    // The first controller serves all sectors until others arrive. With four sectors and streams A
    // to D the list goes from A A A A to A B A A, then A B C A, then A B C D.
    if (textureControllers.isEmpty())
        for (int i = 0; i < sectorCount; ++i)
            textureControllers.append(t);
    // The k-th stream takes over sector k; the others keep the first.
    for (int i = 0; i < ownTextureControllers.size() && i < textureControllers.size(); ++i)
        textureControllers[i] = ownTextureControllers.at(i);
    for (int i = 0; i < meshes.size(); ++i)
        meshes.at(i)->textureController = textureControllers.value(i);
}

void SectorsRenderController::uploadImage(int part, AVFrame *frame, bool rgb)
{
    if (part < 0 || part >= sectorCount)
        return;
    // Streams may arrive in any order: if part 2 comes first, controllers 0 to 2 are created. The
    // check against sectorCount above bounds this loop.
    while (part >= ownTextureControllers.size())
        addTextureController();
    if (meshRebuildRequested) {
        // Dropped before the loop, so one upload refreshes the lens data of all sectors and the
        // uploads after it do not repeat that.
        meshRebuildRequested = false;
        for (int i = 0; i < textureControllers.size(); ++i)
            updateLensMesh(i, 0, 0);
    }
    // An encoded picture carries the time of the set just taken: it must
    // show that set, not the one before it that a ring of two would bind
    // (the movie would start with its first picture twice and lose its last).
    VideoTextureController *t = ownTextureControllers.at(part);
    const int sets = drawer && drawer->viewEncoding() ? 1 : 2;
    // A reset is requested just when the number of sets changes, as when encoding starts or stops,
    // not on each frame.
    if (t->setCount != sets) {
        t->setCount = sets;
        t->resetPending = true;
    }
    uploadToTextureController(t, frame, rgb);
}

void SectorsRenderController::setFrames(int part, QVector<AVFrame *> frames, bool rgb)
{
    if (!sharesTextures)
        RenderController::setFrames(part, frames, rgb);
    const ProfilePtr profile = currentProfile(drawer);
    if (colorBalancer && profile && !profile->cylSensors.isEmpty()) {
        const CylSensor &first = profile->cylSensors.first();
        // Analysis is switched off here and not switched on again by later frame sets.
        if (first.s1 == 0.0f && first.s2 != 0.0f)
            colorBalancer->analyse = false;
        // One picture per sensor: the seams of this set are measured (a
        // single picture for every sector has no seams of its own).
        if (!rgb && frames.size() == SectorsMapper::kSectors)
            colorBalancer->processFrames(frames);
    }
    // Runs after processFrames, so the meshes are corrected with the balancer's state as this
    // frame set left it. It also runs for sets that were not measured.
    for (int i = 0; i < meshes.size() && i < vertexBuffers.size(); ++i)
        if (vertexBuffers.at(i))
            vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
}

void SectorsRenderController::drawSector(int i, float shift)
{
    ShaderInstance *shader = shaders.value(i);
    if (shift != 0.0f && shader)
        shader->setVertShift(QVector4D(shift, 0, 0, 0));
    if (meshRebuildRequested)
        vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
    meshes.at(i)->render();
    ++lastMeshDraws;
    // The shift is put back to zero because the same shader draws the sector again at its normal
    // place.
    if (shift != 0.0f && shader)
        shader->setVertShift(QVector4D(0, 0, 0, 0));
}

void SectorsRenderController::draw()
{
    lastMeshDraws = 0;
    // The shorter list decides, since drawSector indexes both without a check.
    const int n = std::min(meshes.size(), vertexBuffers.size());
    if (n == 0)
        return;
    // Flat, the copies of the first and the last sector shifted by the
    // target's width complete the overlap bands at azimuth 0 on both sides.
    if (unwrapMode)
        drawSector(0, 2.0f);
    for (int i = 0; i < n; ++i)
        drawSector(i, 0.0f);
    // At both edges the last sector is drawn after the first, so the two halves of that seam are
    // layered alike. Four sectors take six draws when flat and four on the sphere.
    if (unwrapMode)
        drawSector(n - 1, -2.0f);
    // Cleared after the last sector, because each drawSector call above still reads it.
    meshRebuildRequested = false;
}
