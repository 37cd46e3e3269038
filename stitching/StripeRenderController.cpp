/*
 * Unrolls one lens's part of the seam band into a flat picture and brings its pixels back to
 * memory for analysis. The constructor builds the mesh but leaves programs and targets to the
 * first draw, and setLens must supply a lens texture before anything is drawn. renderStripe runs
 * the base class's render; draw then refreshes the mesh if needed, and renderAndReadBack calls
 * drawPass for each picture wanted. With its own targets the stripe reads back at once, while with
 * a shared target the pixels arrive later through takeReadBack.
 */
#include "stitching/StripeRenderController.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/MeshRenderer.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <cmath>

namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr float kPiF = 3.14159265f;

// Folds a missing drawer and a drawer without a source into one null result, so callers test a
// single pointer.
Source *sourceOf(BaseDrawer *drawer)
{
    return drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
}

} // namespace

StripePrograms::StripePrograms() = default;
StripePrograms::~StripePrograms() = default;

// The key is the exact text of the defines, so the same defines in another order would build a
// second program.
ShaderInstance *StripePrograms::program(const QString &defines)
{
    auto found = m_programs.find(defines);
    if (found != m_programs.end())
        return found->second.get();
    auto made = std::make_unique<SemispheresShader>(defines);
    if (made->program().linked) {
        Border border;
        border.type = Config::instance()->sphere360Border ? 1 : 0;
        border.color = QColor(0, 0, 0, 255);
        made->setBorderX0(border);
        made->setBorderX1(border);
        made->setBorderY0(border);
        made->setBorderY1(border);
    } else {
        // The null is stored like a program, which is how a failed build is remembered. Empty
        // defines give no warning here because they name the fallback itself.
        made.reset();
        if (!defines.isEmpty())
            qWarning("StripePrograms: trimmed stripe program did not build; the general one draws");
    }
    // The map owns the program through a unique_ptr, so the returned pointer stays valid when
    // further programs are added.
    return m_programs.emplace(defines, std::move(made)).first->second.get();
}

int StripePrograms::builtCount() const
{
    // Failed builds sit in the map as null and are not counted.
    return int(std::count_if(m_programs.begin(), m_programs.end(), [](const auto &p) { return p.second != nullptr; }));
}

StripeRenderController::StripeRenderController(BaseDrawer *d, float from, float to, int w, int h, int columns, int rows,
                                               StripePrograms *programs)
{
    // The two angles must still differ after clamping, with the lower one first, because
    // applyCamera divides by their difference.
    thetaFrom = std::clamp(from, 0.0f, kTwoPiF);
    thetaTo = std::clamp(to, 0.0f, kTwoPiF);
    meshColumns = columns;
    meshRows = rows;
    if (!programs) {
        // Held in a member so that the borrowed m_programs pointer lasts as long as the stripe.
        m_ownPrograms = std::make_unique<StripePrograms>();
        programs = m_ownPrograms.get();
    }
    m_programs = programs;
    // What the base init does, without a lens-profile detector of its own:
    // a stripe only reads the lens pictures the two-lens strategy holds.
    drawer = d;
    unwrapSettings = Config::instance()->unwrapSettings();
    if (drawer && !drawer->m_viewports.isEmpty())
        viewport = drawer->m_viewports.first();
    // Needs the band angles, the mesh size and the drawer set above. Called from a constructor, it
    // runs this class's version even if a derived class overrides it.
    createVertexBuffers();
    width = w;
    height = h;
    // The mesh gets its program at the first draw, when the lens texture
    // tells which one: no program is built for a stripe that never draws.
    auto *m = meshes.append(std::make_unique<MeshRenderer>());
    m->vertexBuffer = vertexBuffers.first();
    m->drawer = drawer;
    buildIndices(m, m->vertexBuffer);
}

StripeRenderController::~StripeRenderController()
{
    // Shared textures belong to the two-lens strategy.
    if (sharesTextures)
        textureControllers.clear();
    colorFramebuffer.reset();
    lumaFramebuffer.reset();
}

// The cast holds because createVertexBuffers appends nothing but a SphereVertexBuffer.
SphereVertexBuffer *StripeRenderController::mesh() const
{
    return vertexBuffers.isEmpty() ? nullptr : static_cast<SphereVertexBuffer *>(vertexBuffers.first());
}

void StripeRenderController::createVertexBuffers()
{
    auto *sphere = vertexBuffers.append(std::make_unique<SphereVertexBuffer>(this));
    sphere->setUnwrapMode(true);
    // Part index 1 in the blend parameters: drawn fully opaque.
    sphere->setLensIndex(1);
    sphere->capRows = 0;
    sphere->bandSubdivision = 1;
    sphere->columns = meshColumns;
    sphere->bandRows = meshRows;
    sphere->bandFrom = thetaFrom;
    sphere->bandTo = thetaTo;
    // Comes after the settings above, since the mesh is built from them.
    sphere->build(drawer);
}

// Programs come from the shared set at the first draw (chooseProgram).
void StripeRenderController::createShaders() {}

// The defines depend on the texture's layout and on the kind of picture, so the grey and colour
// passes of one stripe can use different programs. The choice is therefore made again for every
// pass.
ShaderInstance *StripeRenderController::chooseProgram(const TextureController *t, bool grey)
{
    QString defines = QStringLiteral("#define LENS_TRIMMED\n#define LENS_OPAQUE\n#define NO_COLOUR_CORRECTION\n")
        + t->pictureLayoutDefine();
    // The grey stripes are the most pixels a frame's analysis draws; a
    // software renderer spends most of a lens draw sampling its three planes.
    if (grey && !t->rgb)
        defines += QStringLiteral("#define LUMA_PLANE_ONLY\n");
    ShaderInstance *p = m_programs->program(defines);
    // The general program can fail as well; the result is then null and drawPass gives up.
    return p ? p : m_programs->program(QString());
}

void StripeRenderController::buildIndices(MeshRenderer *m, SharedVertexBuffer *buffer)
{
    SemispheresRenderController::buildLensIndices(m, buffer, drawer);
}

void StripeRenderController::resizeFramebuffers()
{
    colorFramebuffer.reset();
    lumaFramebuffer.reset();
    // Both pointers may come from a readBack of the targets just dropped, so they are cleared
    // along with them.
    m_rgb = m_luma = nullptr;
}

bool StripeRenderController::ownTargetsReady(bool luma, bool colour)
{
    // Made at the first draw that needs them: stripes drawing into a shared
    // target never do, and each texture with its read-back buffer is memory
    // the software renderer keeps for as long as the stripe lives.
    if (luma && !lumaFramebuffer) {
        lumaFramebuffer = std::make_unique<FramebufferYUV>();
        // The format has to be chosen before create makes the target.
        useGreyPassFormat(*lumaFramebuffer);
        lumaFramebuffer->create(width, height);
    }
    if (colour && !colorFramebuffer) {
        colorFramebuffer = std::make_unique<FramebufferRGB>();
        colorFramebuffer->create(width, height);
    }
    // A picture that was not asked for counts as ready, and the short circuit keeps its null
    // framebuffer from being dereferenced.
    return (!luma || lumaFramebuffer->isComplete()) && (!colour || colorFramebuffer->isComplete());
}

void StripeRenderController::setLens(RenderController *source, int lens)
{
    // Set first, because useTextureController updates the mesh, and that picks the lens by this
    // index.
    lensIndex = lens;
    useTextureController(source ? source->textureController(lens) : nullptr);
}

// Borrows the controller. A null one is stored too: the frame size becomes 0 by 0 and draw returns
// without drawing.
void StripeRenderController::useTextureController(TextureController *tc)
{
    ownTextureControllers.clear();
    textureControllers.clear();
    textureControllers.append(tc);
    for (MeshRenderer *m : qAsConst(meshes))
        m->textureController = tc;
    frameWidth = tc ? tc->frameWidth : 0;
    frameHeight = tc ? tc->frameHeight : 0;
    updateLensMesh(0, frameWidth, frameHeight);
    texturesReady = tc != nullptr;
    // Tells the destructor to empty the list of borrowed controllers.
    sharesTextures = true;
}

void StripeRenderController::setStitchThetaFactor(float factor)
{
    if (SphereVertexBuffer *m = mesh())
        m->thetaFactor = factor;
}

// A list longer than the mesh is refused as a whole. A shorter one changes only the first
// vertices, and the others keep the corrections they had.
void StripeRenderController::setTexCoordCorrections(const QVector<QVector2D> &corrections)
{
    SphereVertexBuffer *m = mesh();
    if (!m || corrections.size() > m->vertexCount())
        return;
    m->markChanged();
    for (int i = 0; i < corrections.size(); ++i) {
        m->vertices[size_t(i)].texCoordCorr[0] = corrections.at(i).x();
        m->vertices[size_t(i)].texCoordCorr[1] = corrections.at(i).y();
    }
}

void StripeRenderController::updateLensMesh(int part, int w, int h)
{
    frameWidth = w;
    frameHeight = h;
    SphereVertexBuffer *m = mesh();
    Source *s = sourceOf(drawer);
    if (part != 0 || !m || !s)
        return;
    // The profile entry follows lensIndex and not part: a stripe has a single mesh part, whichever
    // lens it shows.
    m->updateLens(s->currentProfile()->lenses[std::clamp(lensIndex, 0, 1)], w, h);
}

void StripeRenderController::applyCamera()
{
    // k stretches the band across the width and c centres it. A band from 0.4 pi to 0.6 pi gives k
    // = 5 and c = 0; one from 0.5 pi to 0.7 pi gives k = 5 and c = 1.
    const float k = kPiF / (thetaTo - thetaFrom);
    const float c = ((thetaFrom + thetaTo) / kPiF - 1.0f) * k;
    QMatrix4x4 m;
    // QMatrix4x4 calls multiply from the right, so a vertex is rotated first, then scaled and
    // moved along x. Lens 1's matrix equals lens 0's turned by 180 degrees about z.
    if (lensIndex == 1) {
        m.translate(-c, 0.0f, 0.0f);
        m.scale(k, 1.0f, 1.0f);
        m.rotate(-90.0f, 0.0f, 0.0f, 1.0f);
    } else {
        m.translate(c, 0.0f, 0.0f);
        m.scale(k, 1.0f, 1.0f);
        m.rotate(90.0f, 0.0f, 0.0f, 1.0f);
    }
    mvpMatrix = m;
}

void StripeRenderController::draw()
{
    MeshRenderer *m = meshes.value(0);
    TextureController *t = m ? m->textureController : nullptr;
    if (!t)
        return;
    // The frame the strategy follows; the lens texture size may have changed.
    if (meshRebuildRequested || t->frameWidth != frameWidth || t->frameHeight != frameHeight) {
        meshRebuildRequested = false;
        updateLensMesh(0, t->frameWidth, t->frameHeight);
    }
    renderAndReadBack();
}

void StripeRenderController::setSharedTarget(Framebuffer *target, int row)
{
    sharedTarget = target;
    sharedRow = row;
    if (target)
        resizeFramebuffers();
}

bool StripeRenderController::renderStripe()
{
    // Cleared first, since render can return before a pass is drawn and the result must not come
    // from an earlier call.
    m_drawn = false;
    render();
    return m_drawn;
}

// Keeps pointers into the caller's memory without copying, so that memory must outlive their use.
void StripeRenderController::takeReadBack(const uint8_t *memory)
{
    m_rgb = m_luma = nullptr;
    if (!memory || !sharedTarget)
        return;
    // Assumes rows packed without padding: row 128 of a target 64 wide with 3 bytes per pixel
    // starts at byte 24576.
    const size_t offset = size_t(sharedRow) * size_t(sharedTarget->width) * size_t(sharedTarget->bytesPerPixel);
    // Three bytes per pixel mean a colour target, from which grey is computed; any other target
    // holds grey only, and the colour pointer stays null.
    if (sharedTarget->bytesPerPixel == 3) {
        m_rgb = memory + offset;
        deriveLuma();
    } else {
        m_luma = memory + offset;
    }
}

void StripeRenderController::deriveLuma()
{
    if (!m_rgb) {
        m_luma = nullptr;
        return;
    }
    const size_t n = size_t(width) * size_t(height);
    m_derivedLuma.resize(n);
    // Blue, green, red in memory; the grey pass's weights in 16-bit fixed point.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = m_rgb + 3 * i;
        // The weights add up to 65536, so white stays 255, and 32768 rounds to the nearest value:
        // pure green gives 150.
        m_derivedLuma[i] = uint8_t((7471u * p[0] + 38470u * p[1] + 19595u * p[2] + 32768u) >> 16);
    }
    m_luma = m_derivedLuma.data();
}

void StripeRenderController::renderAndReadBack()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    MeshRenderer *m = meshes.value(0);
    // Cleared before the checks, so every early return leaves the buffers reading as failed.
    m_rgb = m_luma = nullptr;
    const bool luma = passes != StripePasses::ColourOnly;
    const bool colour = passes != StripePasses::LumaOnly;
    if (!ctx || !m || !m->textureController)
        return;
    // The width must match exactly because takeReadBack and deriveLuma treat the stripe's rows as
    // one unbroken run of pixels.
    if (sharedTarget
        && (!sharedTarget->isComplete() || sharedTarget->width != width || sharedRow + height > sharedTarget->height))
        return;
    if (!sharedTarget && !ownTargetsReady(luma, colour))
        return;
    QOpenGLFunctions *f = ctx->functions();
    GLint previous = 0;
    GLint view[4] = {0, 0, 0, 0};
    // The caller's framebuffer, viewport and blending are noted here and restored at the end; the
    // returns above happen before any of them changes.
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glGetIntegerv(GL_VIEWPORT, view);
    const GLboolean blending = f->glIsEnabled(GL_BLEND);
    f->glDisable(GL_BLEND);
    f->glViewport(0, sharedTarget ? sharedRow : 0, width, height);
    // Drawing the stripe must not use up the strategy's request to show
    // the newest picture on its next draw.
    auto *video = dynamic_cast<VideoTextureController *>(m->textureController);
    const bool newestOnce = video && video->bindNewestOnce;

    if (sharedTarget) {
        sharedTarget->bind();
        // The target's pixel size decides between colour and grey. Nothing is read back here,
        // because the target's owner does that once for all stripes.
        m_drawn = drawPass(sharedTarget->bytesPerPixel != 3);
    } else {
        if (luma) {
            lumaFramebuffer->bind();
            m_drawn = drawPass(true);
            // A pass without a program leaves null instead of the pixels of an earlier frame.
            m_luma = m_drawn ? lumaFramebuffer->readBack(0) : nullptr;
        }
        // Restored between the passes as well, so the colour pass starts with the same request as
        // the grey one.
        if (video)
            video->bindNewestOnce = newestOnce;
        if (colour) {
            colorFramebuffer->bind();
            m_drawn = drawPass(false);
            m_rgb = m_drawn ? colorFramebuffer->readBack(0) : nullptr;
            // With both passes the grey picture already came from its own target and is kept.
            if (!luma)
                deriveLuma();
        }
    }
    if (video)
        video->bindNewestOnce = newestOnce;

    f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glViewport(view[0], view[1], view[2], view[3]);
    if (blending)
        f->glEnable(GL_BLEND);
}

// Expects the target bound, the viewport set and a texture controller on the mesh.
bool StripeRenderController::drawPass(bool grey)
{
    MeshRenderer *m = meshes.value(0);
    ShaderInstance *shader = chooseProgram(m->textureController, grey);
    m_program = shader;
    if (!shader)
        return false;
    m->shader = shader;
    shader->setMvpMatrix(mvpMatrix);
    shader->nv12 = m->textureController->chromaInterleaved ? 1.0f : 0.0f;
    shader->rgbTexture = m->textureController->rgb ? 1.0f : 0.0f;
    // The grey row of the colour matrices, or blue, green, red as the
    // colour targets keep them.
    shader->setColorMatrices({grey ? 6 : 1});
    if (Source *s = sourceOf(drawer)) {
        // Uses the same clamped lens entry as updateLensMesh, so border and mesh describe one
        // lens.
        const Semisphere &lens = s->currentProfile()->lenses[std::clamp(lensIndex, 0, 1)];
        shader->setBorderEllipse(lens.border_cx, lens.border_cy, lens.border_rad_x, lens.border_rad_y);
    }
    QOpenGLFunctions *f = QOpenGLContext::currentContext()->functions();
    // Only this stripe's rows: a shared target holds the others' too.
    f->glEnable(GL_SCISSOR_TEST);
    // glClear ignores the viewport but obeys the scissor box; without it the clear would wipe
    // stripes already drawn into a shared target.
    f->glScissor(0, sharedTarget ? sharedRow : 0, width, height);
    f->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glDisable(GL_SCISSOR_TEST);
    m->render();
    // The program is shared, so this pass's matrix choice is not left behind in it.
    shader->setColorMatrices({0});
    return true;
}

void StripeRenderController::uploadImage(int part, AVFrame *frame, bool rgb)
{
    // The lens pictures come through the two-lens strategy's textures.
    (void)part;
    (void)frame;
    (void)rgb;
}

// Stays empty like uploadImage: draw reads only the controller given to useTextureController.
void StripeRenderController::uploadFrame(int part, const DecodedFrame &frame, bool rgb)
{
    (void)part;
    (void)frame;
    (void)rgb;
}
