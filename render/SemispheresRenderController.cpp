/*
 * Draws the pictures of two lenses on spherical meshes so that they meet in a faded seam. Frames
 * enter through uploadImage, uploadFrame or setFrames; the last of these also runs stitchFrame,
 * which lets the seam corrector change the mesh vertices. draw then brings lens geometry and
 * program settings up to date, sorts the triangles by what their alpha can be, and draws them with
 * specialised programs, falling back to a lens's general program where those can't be used. Once
 * setOutputRotation has been called in unwrap mode, lensBuffer and lensMesh hand out rotated
 * copies of the flat meshes, refreshed on demand. Drawing and remapLenses query GL programs, so
 * both need a current GL context.
 */
#include "render/SemispheresRenderController.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/GLFunctions.h"
#include "render/LensRemap.h"
#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QFile>
#include <QVector4D>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// The result is a borrowed pointer still held by the drawer. It is null without a drawer or a
// source, and callers test for that.
Source *sourceOf(BaseDrawer *drawer)
{
    return drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
}

// The tolerance is relative to the first argument but doesn't shrink below 1e-6. With a = 2000 a
// difference of up to 0.002 passes; with a = 0.5 up to 0.000001.
bool nearlyEqual(float a, float b)
{
    return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(a));
}

// Set from the members by ShaderInstance::apply on every draw.
bool setByApply(const QByteArray &name)
{
    static const char *const names[] = {"mvp_matrix", "a",        "rgbTexture", "nv12",
                                        "l",          "texture0", "texture1",   "texture2"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

// Zero marks a type that isn't copied between programs, such as a sampler or an integer. The
// largest count, 16, is what the value buffer in trimmedProgram has to hold.
int floatCount(GLenum type)
{
    switch (type) {
    case GL_FLOAT: return 1;
    case GL_FLOAT_VEC2: return 2;
    case GL_FLOAT_VEC3: return 3;
    case GL_FLOAT_VEC4: return 4;
    case GL_FLOAT_MAT4: return 16;
    default: return 0;
    }
}

// Reads the value the program holds now, without having to bind it. A uniform that is not
// declared, or that the linker dropped as unused, has location -1 and yields the caller's
// fallback.
float uniformFloat(GLuint program, const char *name, float otherwise)
{
    auto *f = zd::gl();
    const GLint loc = f->glGetUniformLocation(program, name);
    if (loc < 0)
        return otherwise;
    GLfloat v = otherwise;
    f->glGetUniformfv(program, loc, &v);
    return v;
}

// Lens triangles are grouped by the states of their corners.
enum CornerState : unsigned { Opaque = 1, Clear = 2, Sane = 4 };

// Margin by which the lens drawn first still runs under the one drawn over
// it, so the two meshes' rounding can open no gap between them.
constexpr float kCoverMargin = 0.0174533f; // 1 degree
constexpr double kPi = 3.14159265358979323846;

} // namespace

// Programs are built on first use and cached by their define text. Two lenses that arrive at the
// same defines share one program, so the uniform values have to be copied from the given general
// program on every call, not just after the build. The returned program is already bound; null
// means it didn't build.
ShaderInstance *SemispheresRenderController::trimmedProgram(ShaderInstance *general, const QString &defines)
{
    auto found = m_trimmedPrograms.find(defines);
    if (found == m_trimmedPrograms.end()) {
        TrimmedProgram entry;
        auto program = std::make_unique<ShaderInstance>(general->type());
        program->setShaderFiles(general->vertexShaderFile, general->fragmentShaderFile);
        program->defines = defines;
        program->build();
        if (program->program().linked) {
            auto *f = zd::gl();
            const GLuint id = program->program().programId;
            GLint count = 0;
            f->glGetProgramiv(id, GL_ACTIVE_UNIFORMS, &count);
            // This loop pairs the locations of each copied uniform in both programs once, so later
            // draws need no lookups by name.
            for (GLint u = 0; u < count; ++u) {
                char name[128] = {0};
                GLsizei length = 0;
                UniformLink link;
                f->glGetActiveUniform(id, GLuint(u), sizeof(name), &length, &link.size, &link.type, name);
                QByteArray base(name, length);
                if (base.endsWith("[0]"))
                    base.chop(3);
                // The lens programs declare no arrays but the colour matrix,
                // of which they read the first.
                if (setByApply(base) || floatCount(link.type) == 0)
                    continue;
                link.to = f->glGetUniformLocation(id, base.constData());
                link.from = general->program().uniformLocation(base.constData());
                // A uniform without a location in either program gets no link, and the copy loop
                // below leaves it alone.
                if (link.to >= 0 && link.from >= 0)
                    entry.links.push_back(link);
            }
            entry.program = std::move(program);
        } else {
            qWarning().noquote() << "Lens program with" << QString(defines).replace('\n', ' ')
                                 << "did not build; the lens is drawn with its general program";
        }
        // A failed build is stored too, with no program in it. Later calls find that entry and
        // return null at once, so the build and its warning aren't repeated on every draw.
        found = m_trimmedPrograms.emplace(defines, std::move(entry)).first;
    }
    TrimmedProgram &entry = found->second;
    if (!entry.program)
        return nullptr;
    // These members are the source of the uniforms that setByApply excludes from the links, so
    // they travel as members instead.
    ShaderInstance *program = entry.program.get();
    program->mvpMatrix = general->mvpMatrix;
    program->a = general->a;
    program->l = general->l;
    program->rgbTexture = general->rgbTexture;
    program->nv12 = general->nv12;
    auto *f = zd::gl();
    const GLuint from = general->program().programId;
    // The glUniform calls below write to the bound program, so this has to come first. Reading
    // with glGetUniformfv names its program and needs no binding.
    program->useProgram();
    GLfloat values[16];
    // The luma matrix comes from setLumaOutput, not from the general program, so it is set
    // separately from the links.
    if (m_lumaOutput && program->defines.contains(QLatin1String("LUMA_OUTPUT")))
        program->program().setUniform("lumaMat", m_lumaMatrix);
    for (const UniformLink &link : entry.links) {
        f->glGetUniformfv(from, link.from, values);
        switch (link.type) {
        case GL_FLOAT: f->glUniform1fv(link.to, 1, values); break;
        case GL_FLOAT_VEC2: f->glUniform2fv(link.to, 1, values); break;
        case GL_FLOAT_VEC3: f->glUniform3fv(link.to, 1, values); break;
        case GL_FLOAT_VEC4: f->glUniform4fv(link.to, 1, values); break;
        // GL returns and accepts matrices column by column, so the values go across without
        // transposing.
        case GL_FLOAT_MAT4: f->glUniformMatrix4fv(link.to, 1, GL_FALSE, values); break;
        default: break;
        }
    }
    return program;
}

// Builds the define text that selects the cheapest program still giving this lens the right
// picture. An empty string means the general program must be used; a usable result is never empty,
// since it contains at least the LENS_TRIMMED line. The text is worked out afresh on each call
// because uniforms and vertex corrections may have changed since the last draw.
QString SemispheresRenderController::trimmedDefines(int part, ShaderInstance *general)
{
    SphereVertexBuffer *sphere = lensBuffer(part);
    MeshRenderer *mesh = lensMesh(part);
    TextureController *t = mesh ? mesh->textureController : nullptr;
    // The trimmed programs are variants of the resource sources; a program
    // made from other sources (or the built-in pair) has none.
    if (!sphere || !t || !general || !general->program().linked || !general->vertexSource.isEmpty())
        return QString();
    // Whether the resource exists is remembered per fragment file, so the lookup isn't repeated on
    // every draw.
    auto known = m_resourceSourceExists.find(general->fragmentShaderFile);
    if (known == m_resourceSourceExists.end())
        known = m_resourceSourceExists
                    .emplace(general->fragmentShaderFile,
                             QFile::exists(QStringLiteral(":/shaders2/glsl/") + general->fragmentShaderFile))
                    .first;
    if (!known->second)
        return QString();
    const GLuint id = general->program().programId;
    GLfloat m[16];
    const GLint matrix = general->program().uniformLocation("colorMat");
    if (matrix < 0)
        return QString();
    zd::gl()->glGetUniformfv(id, matrix, m);
    // Left-out triangles rely on alpha reaching the target unchanged.
    if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f)
        return QString();
    bool identity = true;
    // In a 4x4 matrix stored as 16 values the diagonal sits at 0, 5, 10 and 15, the multiples of
    // 5. The comparison is exact, so a matrix that is merely close to identity keeps its
    // multiplication.
    for (int k = 0; k < 16; ++k)
        identity = identity && m[k] == ((k % 5 == 0) ? 1.0f : 0.0f);

    QString defines = general->defines + QStringLiteral("#define LENS_TRIMMED\n");
    defines += t->pictureLayoutDefine();
    if (identity)
        defines += QStringLiteral("#define COLOUR_MATRIX_IDENTITY\n");
    if (m_lumaOutput)
        defines += QStringLiteral("#define LUMA_OUTPUT\n");

    // One vertex with a factor other than 1 or a shift other than 0 is enough to keep the
    // correction in the program. The scan stops comparing at the first such value.
    bool neutral = true;
    for (const Vertex &v : sphere->vertices)
        for (int c = 0; c < 3 && neutral; ++c)
            neutral = v.correction_coef[c] == 1.0f && v.correction_shift[c] == 0.0f;
    if (neutral)
        defines += QStringLiteral("#define NO_COLOUR_CORRECTION\n");

    // The border mask cuts nothing when every sampling point lies inside the
    // ellipse and on the inner side of each filled border. Sampling points
    // are blends of the vertices', so their bounding box is enough.
    if (general->defines.isEmpty() && !sphere->vertices.empty()) {
        const float linesize = uniformFloat(id, "linesizeFactor", 1.0f);
        // The box starts inside out, with minima at the largest double and maxima at its negative,
        // so the first vertex sets all four sides.
        double u0 = std::numeric_limits<double>::max(), v0 = u0, u1 = -u0, v1 = -u0;
        for (const Vertex &v : sphere->vertices) {
            const double u = double(v.uv0[0]) * double(linesize) - double(v.texCoordCorr[0]);
            const double w = double(v.uv0[1]) - double(v.texCoordCorr[1]);
            u0 = std::min(u0, u);
            u1 = std::max(u1, u);
            v0 = std::min(v0, w);
            v1 = std::max(v1, w);
        }
        const double cx = uniformFloat(id, "borderCx", 0.5f), cy = uniformFloat(id, "borderCy", 0.5f);
        const double rx = uniformFloat(id, "rBorderX", 2.0f), ry = uniformFloat(id, "rBorderY", 2.0f);
        // The ellipse test is multiplied through by rx² · ry² to avoid dividing by a radius; a
        // zero radius makes rr zero and the test fails. With centre 0.5 and both radii 2, the
        // corner (0, 0) gives ex = ey = -1, and 2 < 0.999 · 16 passes. An ellipse is convex, so if
        // the four corners of the box lie inside, the whole box does. The factor 0.999 leaves room
        // for rounding.
        const double rr = rx * ry * rx * ry;
        bool inside = std::isfinite(u0) && std::isfinite(u1) && std::isfinite(v0) && std::isfinite(v1);
        for (double u : {u0, u1})
            for (double w : {v0, v1}) {
                const double ex = ry * (u - cx), ey = rx * (w - cy);
                inside = inside && ex * ex + ey * ey < 0.999 * rr;
            }
        // A side matters just when its border is switched on and the box reaches or crosses that
        // edge of the picture: 0 for the low sides, 1 for the high ones.
        inside = inside && !(uniformFloat(id, "borderX0", 0.0f) == 1.0f && u0 <= 0.0)
            && !(uniformFloat(id, "borderX1", 0.0f) == 1.0f && u1 >= 1.0)
            && !(uniformFloat(id, "borderY0", 0.0f) == 1.0f && v0 <= 0.0)
            && !(uniformFloat(id, "borderY1", 0.0f) == 1.0f && v1 >= 1.0);
        if (inside)
            defines += QStringLiteral("#define NO_BORDER_MASK\n");
    }
    return defines;
}

// Splits the lens mesh into triangles drawn as opaque and triangles that need the fade, leaving
// out those that can't show. It returns the smallest corner angle found in any triangle that isn't
// fully opaque, so below that angle this lens covers everything behind it; draw uses this to cut
// the other lens. A result of -1 means the mesh can't be sorted, and both lists are then empty.
float SemispheresRenderController::sortTriangles(int part, float blendWidth, float hiddenFrom, LensTriangles *out)
{
    out->opaque.clear();
    out->blended.clear();
    SphereVertexBuffer *sphere = lensBuffer(part);
    MeshRenderer *mesh = lensMesh(part);
    if (!sphere || !mesh || sphere->angles.size() != sphere->vertices.size()
        || mesh->indexCount != int(mesh->indices.size()))
        return -1.0f;

    // The seam alpha of the programs, decided per corner: a triangle whose
    // corners all agree has that state inside too, since the fade is
    // monotonic in edgeDist / bandWidth and the inside values are blends of
    // the corners'.
    const float start = 0.5f - 0.5f * blendWidth;
    // The fade is centred on 0.5: a blend width of 0.2 runs from 0.4 to 0.6, and a width of 0
    // makes both ends 0.5, a hard edge.
    const float end = 0.5f + 0.5f * blendWidth;
    std::vector<unsigned> &state = m_cornerStates;
    state.resize(sphere->vertices.size());
    float meshTop = 0.0f;
    for (size_t k = 0; k < state.size(); ++k) {
        const Vertex &v = sphere->vertices[k];
        const float edge = v.blend_params[0], band = v.blend_params[1], p = v.blend_params[2];
        const float x = edge / band;
        unsigned s = 0;
        if (std::isfinite(edge) && band > 0.0f && std::isfinite(band) && std::isfinite(p))
            s |= Sane;
        // The comparisons are negated so that a NaN ratio also sets Opaque. That alone decides
        // nothing, because the Opaque and Clear bits count below just where Sane is set on all
        // three corners; other triangles go to the blended list, where the program works out the
        // alpha.
        if (p == 1.0f || (!(x < start) && !(x < end)))
            s |= Opaque;
        // Clear needs a third blend parameter of exactly 0 as well as a ratio before the fade
        // starts. Any value between 0 and 1 leaves both bits unset there, so the triangle is
        // blended.
        if (p == 0.0f && x < start)
            s |= Clear;
        state[k] = s;
        // If every triangle turns out opaque, the mesh's largest angle is the value returned.
        meshTop = std::max(meshTop, sphere->angles[k].second);
    }

    // Corners outside a plane of the view volume, one bit per plane: a
    // triangle with all three corners outside the same plane shows nothing.
    std::vector<unsigned> &outside = m_cornerOutside;
    // With all bits zero no triangle is dropped for lying outside the view, which is the outcome
    // whenever the check below can't be made.
    outside.assign(state.size(), 0u);
    ShaderInstance *general = shaders.value(part);
    // Under defines the program may place its vertices otherwise.
    if (general && general->program().linked && general->defines.isEmpty()) {
        GLfloat shift[4] = {0, 0, 0, 0};
        const GLint at = general->program().uniformLocation("vertShift");
        if (at >= 0)
            zd::gl()->glGetUniformfv(general->program().programId, at, shift);
        // This is the matrix the lens will be drawn with, so draw must put the turned placement
        // into the program before sorting; a stale matrix would drop visible triangles.
        const QMatrix4x4 &m = general->mvpMatrix;
        for (size_t k = 0; k < state.size(); ++k) {
            const Vertex &v = sphere->vertices[k];
            const QVector4D c = m
                * QVector4D(v.position[0] + shift[0], v.position[1] + shift[1], v.position[2] + shift[2],
                            1.0f + shift[3]);
            unsigned bits = 0;
            // In clip space a point is in view when x, y and z each lie between -w and w. Corners
            // with bits 1, 3 and 5 share bit 1 and the triangle is dropped; bits 1, 2 and 4 share
            // none, and it stays because it may still cross the view.
            bits |= c.x() < -c.w() ? 1u : 0u;
            bits |= c.x() > c.w() ? 2u : 0u;
            bits |= c.y() < -c.w() ? 4u : 0u;
            bits |= c.y() > c.w() ? 8u : 0u;
            bits |= c.z() < -c.w() ? 16u : 0u;
            bits |= c.z() > c.w() ? 32u : 0u;
            outside[k] = bits;
        }
    }

    float opaqueTo = meshTop;
    const IndexList &strip = mesh->indices;
    for (size_t k = 0; k + 2 < strip.size(); ++k) {
        uint16_t a = strip[k], b = strip[k + 1], c = strip[k + 2];
        // A strip repeats indices to jump from one row to the next, and the triangles that result
        // have no area. Indices beyond the vertices are skipped as well, since they would read
        // past the state arrays.
        if (a == b || b == c || a == c || a >= state.size() || b >= state.size() || c >= state.size())
            continue;
        // Strip 0, 1, 2, 3 gives (0, 1, 2) and then (2, 1, 3), so both face the same way. Parity
        // follows the position in the strip, not the number of triangles kept, and so skipped ones
        // don't upset it.
        if (k % 2 == 1)
            std::swap(a, b); // the strip's winding
        const unsigned all = state[a] & state[b] & state[c];
        const float low = std::min({sphere->angles[a].second, sphere->angles[b].second, sphere->angles[c].second});
        const bool opaque = (all & Sane) && (all & Opaque);
        // This comes before the tests that drop triangles. The returned angle thus describes the
        // whole mesh, including fully transparent parts and parts out of view, and doesn't claim
        // cover that this lens doesn't give.
        if (!opaque)
            opaqueTo = std::min(opaqueTo, low);
        // The smallest corner angle is compared, so a triangle that reaches even partly below
        // hiddenFrom is kept. An infinite hiddenFrom hides nothing.
        if (low >= hiddenFrom || (outside[a] & outside[b] & outside[c]) != 0)
            continue;
        if ((all & Sane) && (all & Clear))
            continue;
        IndexList &list = opaque ? out->opaque : out->blended;
        list.push_back(a);
        list.push_back(b);
        list.push_back(c);
    }
    return opaqueTo;
}

// Returns false before anything has been drawn, so the caller can still draw the whole lens with
// the general program without painting parts of it twice. The triangles must come from
// sortTriangles for the same part in the same draw.
bool SemispheresRenderController::drawTrimmed(int part, const LensTriangles &triangles)
{
    ShaderInstance *general = shaders.value(part);
    const QString defines = trimmedDefines(part, general);
    if (defines.isEmpty())
        return false;
    ShaderInstance *opaque =
        triangles.opaque.empty() ? nullptr : trimmedProgram(general, defines + QStringLiteral("#define LENS_OPAQUE\n"));
    ShaderInstance *blended = triangles.blended.empty() ? nullptr : trimmedProgram(general, defines);
    // A missing program is a failure just when it has triangles to draw; an empty list needs none.
    if ((!opaque && !triangles.opaque.empty()) || (!blended && !triangles.blended.empty()))
        return false;
    const MeshPass passes[2] = {{opaque, &triangles.opaque, GL_TRIANGLES, false},
                                {blended, &triangles.blended, GL_TRIANGLES, true}};
    lensMesh(part)->renderPasses(passes, 2);
    return true;
}

// The matrix is copied, so the caller's object need not outlive the call. Null switches the output
// off, and the old matrix then stays stored but unread.
void SemispheresRenderController::setLumaOutput(const QMatrix4x4 *matrix)
{
    m_lumaOutput = matrix != nullptr;
    if (matrix)
        m_lumaMatrix = *matrix;
}

// Has no effect outside unwrap mode. It merely records the rotation; the turned meshes are laid
// the next time lensBuffer or lensMesh asks for them.
void SemispheresRenderController::setOutputRotation(const QMatrix4x4 &rotation)
{
    if (!unwrapMode)
        return;
    m_turned = true;
    m_outputRotation = rotation;
}

// Each call refreshes the lens it returns. The fine and coarse versions are kept apart, so
// switching between them doesn't throw away a mesh that is still valid.
SemispheresRenderController::TurnedLens *SemispheresRenderController::turnedLens(int part)
{
    if (part < 0 || part >= 2)
        return nullptr;
    // Output cells of 1.5 degrees: the lens coordinates bend by a few
    // hundredths of a source pixel across one, far below what the flat
    // mesh's own cells bend.
    if (!m_coarseTurned) {
        refreshTurnedLens(m_turnedLens[part], part, kTurnedColumns, kTurnedRows);
        return &m_turnedLens[part];
    }
    refreshTurnedLens(m_coarseLens[part], part, kTurnedColumns / kCoarseTurnedStep, kTurnedRows / kCoarseTurnedStep);
    return &m_coarseLens[part];
}

// Sorting, defines and drawing get their geometry here and from lensMesh, so they agree on whether
// the flat or the turned mesh is in use. In the turned case null means the mesh couldn't be laid.
SphereVertexBuffer *SemispheresRenderController::lensBuffer(int part)
{
    if (!m_turned)
        return dynamic_cast<SphereVertexBuffer *>(vertexBuffers.value(part));
    TurnedLens *turned = turnedLens(part);
    return turned && turned->built ? turned->buffer.get() : nullptr;
}

MeshRenderer *SemispheresRenderController::lensMesh(int part)
{
    if (!m_turned)
        return meshes.value(part);
    TurnedLens *turned = turnedLens(part);
    return turned && turned->built ? turned->mesh.get() : nullptr;
}

// Ends in one of three ways: the mesh is current and kept, its vertices are laid again from the
// stored plan, or a new plan is made along with new indices. Whichever it is, the links to the
// source mesh are renewed at the end.
void SemispheresRenderController::refreshTurnedLens(TurnedLens &turned, int part, int columns, int rows)
{
    auto *flat = dynamic_cast<SphereVertexBuffer *>(vertexBuffers.value(part));
    MeshRenderer *source = meshes.value(part);
    if (!flat || !source) {
        turned.built = false;
        return;
    }
    if (!turned.buffer) {
        turned.buffer = std::make_unique<SphereVertexBuffer>(this);
        turned.mesh = std::make_unique<MeshRenderer>();
    }
    // The seam corrector rewrites the flat vertices in place; the turned
    // mesh follows whenever they or the rotation differ from what it was
    // laid from. Asked every draw and every re-projected frame, it compares
    // the meshes only after something wrote to the flat one.
    const bool sameRotation = turned.built && turned.rotation == m_outputRotation;
    // An unchanged generation settles the question cheaply. If it moved, the bytes are compared,
    // since a write may have stored the same values again.
    const bool current = sameRotation
        && (turned.sourceGeneration == flat->generation()
            || (turned.source.size() == flat->vertices.size()
                && std::memcmp(turned.source.data(), flat->vertices.data(), flat->vertices.size() * sizeof(Vertex))
                    == 0));
    // Recorded even when the mesh is kept, so a write that changed no value costs one comparison
    // and not one on every later call.
    turned.sourceGeneration = flat->generation();
    if (!current) {
        // The corrector changes values, not directions: the plan made for
        // this rotation and mesh shape lays them again without trigonometry.
        if (turned.built && turned.plan.fits(*flat, m_outputRotation))
            turned.built = layTurnedLens(*flat, turned.plan, turned.buffer.get());
        else
            turned.built = planTurnedLens(*flat, m_outputRotation, columns, rows, turned.buffer.get(),
                                          &turned.mesh->indices, &turned.plan);
        // This copy is what the next comparison is made against. After a failure built stays
        // false, which rules out both reuse and the stored plan, so the next call plans from
        // scratch.
        turned.source = flat->vertices;
        turned.rotation = m_outputRotation;
        // sortTriangles rejects a mesh whose indexCount differs from the length of its index list,
        // so the two must be kept in step.
        turned.mesh->indexCount = int(turned.mesh->indices.size());
        if (!turned.built)
            qWarning() << "Lens" << part << "could not be laid over the unwrap output; it is not drawn";
    }
    // Renewed on every call because the source mesh's links can change without its vertices
    // changing; addTextureController, for one, assigns new texture controllers.
    turned.mesh->drawer = source->drawer;
    turned.mesh->vertexBuffer = turned.buffer.get();
    turned.mesh->textureController = source->textureController;
    turned.mesh->shader = source->shader;
}

SemispheresRenderController::SemispheresRenderController(BaseDrawer *d, bool unwrap, bool fine)
{
    qDebug("SemispheresRenderController::SemispheresRenderController(BaseDrawer*, bool, bool)");
    // The modes are stored before init and createMeshes run, because createVertexBuffers passes
    // them on to the buffers.
    unwrapMode = unwrap;
    fineMesh = fine;
    textureSets = zd::videoTextureSets();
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
    vertexBuffers.clear();
    ownTextureControllers.clear();
    meshes.clear();
    textureControllers.clear();
}

void SemispheresRenderController::createVertexBuffers()
{
    // The loop index is at once the buffer's position, the part number and the lens index, and the
    // rest of the class relies on these being equal.
    for (int i = 0; i < 2; ++i) {
        auto *sphere = vertexBuffers.append(std::make_unique<SphereVertexBuffer>(this));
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
    }
}

void SemispheresRenderController::createShaders()
{
    Border border;
    // One configuration switch sets all four sides of both lenses alike.
    border.type = Config::instance()->sphere360Border ? 1 : 0;
    border.color = QColor(0, 0, 0, 255);
    for (int i = 0; i < 2; ++i) {
        ShaderInstance *s = shaders.append(std::unique_ptr<ShaderInstance>(createShader(2)));
        if (s) {
            s->setBorderX0(border);
            s->setBorderX1(border);
            s->setBorderY0(border);
            s->setBorderY1(border);
        }
    }
}

// The buffer must be a SphereVertexBuffer, as the cast isn't checked. Besides refilling the index
// list this sets the buffer's thetaFactor from the source's zoom ratio, or to 1 without a source.
void SemispheresRenderController::buildLensIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer, BaseDrawer *drawer)
{
    auto *sphere = static_cast<SphereVertexBuffer *>(buffer);
    mesh->indices.clear();
    sphere->buildStripIndices(mesh->indices, 0, 3320, 0, 1600);
    Source *s = sourceOf(drawer);
    sphere->thetaFactor = s ? s->zoomRatio() : 1.0f;
    mesh->indexCount = int(mesh->indices.size());
}

void SemispheresRenderController::buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer)
{
    buildLensIndices(mesh, buffer, drawer);
}

void SemispheresRenderController::updateLensMesh(int part, int width, int height)
{
    if (part < 0 || part >= vertexBuffers.size())
        return;
    Source *s = sourceOf(drawer);
    if (!s)
        return;
    // The lens is copied, not referenced: the profile pointer is a temporary, and another thread
    // may publish a new profile and let the old one go.
    const Semisphere lens = s->currentProfile()->lenses[part];
    static_cast<SphereVertexBuffer *>(vertexBuffers.at(part))->updateLens(lens, width, height);
}

void SemispheresRenderController::applyCamera()
{
    if (!viewport)
        return;
    QMatrix4x4 r;
    r.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
    // The quarter turn applies to the vertices before the camera does: mesh direction (0, 0, 1)
    // becomes (0, 1, 0), and (0, 1, 0) becomes (0, 0, -1).
    mvpMatrix = viewport->camera.mvp * r;
    for (ShaderInstance *s : qAsConst(shaders))
        if (s)
            s->setMvpMatrix(mvpMatrix);
}

// The first controller serves both lenses, for video that holds both pictures in one frame. When a
// second is added each lens gets its own. The meshes are pointed at the new arrangement at the
// end.
void SemispheresRenderController::addTextureController()
{
    auto *t = ownTextureControllers.append(std::make_unique<VideoTextureController>(drawer));
    // Both lens programs fetch U and V in one go.
    t->interleaveChroma = true;
    // At 3840x1920 a set costs 11 MB; the view and the seam corrector take
    // the same set either way.
    t->setCount = std::max(1, textureSets);
    t->setUploadOnBind(m_uploadOnBind);
    t->loadImageFromUrl();
    if (textureControllers.isEmpty()) {
        textureControllers = {t, t};
    }
    if (ownTextureControllers.size() >= 2)
        textureControllers = {ownTextureControllers.at(0), ownTextureControllers.at(1)};
    for (int i = 0; i < meshes.size(); ++i)
        meshes.at(i)->textureController = textureControllers.value(i);
}

void SemispheresRenderController::setUploadOnBind(bool on)
{
    // Kept as a member so that controllers created later start with the same setting.
    m_uploadOnBind = on;
    for (int i = 0; i < ownTextureControllers.size(); ++i)
        if (VideoTextureController *t = ownTextureControllers.at(i))
            t->setUploadOnBind(on);
}

// Lays the lens meshes again for the frame size their textures currently have. The flag is cleared
// here, so a request is served once; both upload paths call this before passing on the new frame.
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
    // Asking for part 1 first creates both controllers, which keeps a controller's position equal
    // to its part number.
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
    // A change of size or colour format affects every lens fed by this controller. When both
    // lenses share it, the loop matches twice and updates both meshes and both programs.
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
    // With shared textures the base class's handling is skipped, but the seam correction still has
    // to run for this controller's own meshes.
    if (!sharesTextures)
        RenderController::setFrames(part, frames, rgb);
    stitchFrame(frames);
}

void SemispheresRenderController::stitchFrame(const QVector<AVFrame *> &frames)
{
    // A held step leaves the corrector, its schedule and the meshes'
    // corrections as the last step left them.
    if (lensCount < 2 || (drawer && drawer->seamStep().held))
        return;
    Source *s = sourceOf(drawer);
    if (!s)
        return;
    const ProfilePtr profile = s->currentProfile();
    const bool dyn = s->isDynamicStitchEnabled();
    const bool colour = s->isColorCorrectionEnabled();
    // The corrector is created at the first step that needs it and kept afterwards, even if both
    // corrections are switched off later.
    if (!stitchCorrector && !suppressStitching && (dyn || colour))
        stitchCorrector.reset(DynamicStitchCorrector2::create(this, drawer, &s->dynamicSettings, &s->correctionParams));
    if (dyn || colour) {
        if (!stitchCorrector)
            return;
        stitchCorrector->syncWithSource(drawer);
        stitchCorrector->processFrame(frames);
    }
    // No corrections are written while both are switched off or while either lens has an s1 of 0,
    // even though the corrector may just have processed the frames.
    if (!stitchCorrector || profile->lenses[0].s1 == 0.0f || profile->lenses[1].s1 == 0.0f || !(dyn || colour))
        return;
    for (int i = vertexBuffers.size() - 1; i >= 0; --i)
        if (dynamic_cast<SphereVertexBuffer *>(vertexBuffers.at(i)))
            vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
}

// The buffers and the corrector must work with the same factor, so it is set on both. The
// corrector may not exist yet, in which case just the buffers receive it.
void SemispheresRenderController::setThetaFactor(float factor)
{
    if (vertexBuffers.size() < 2)
        return;
    for (int i = 0; i < 2; ++i)
        static_cast<SphereVertexBuffer *>(vertexBuffers.at(i))->thetaFactor = factor;
    if (stitchCorrector)
        stitchCorrector->setStitchThetaFactor(factor);
}

// Writes the lens geometry worked out for the current texture size back into the source's profile.
// Nothing is published while the values agree within tolerance; otherwise rounding alone could
// replace the profile on every frame.
void SemispheresRenderController::completeLensGeometry(int part)
{
    Source *s = sourceOf(drawer);
    const QSize size = partTextureSize(part);
    if (!s || size.width() <= 0 || size.height() <= 0)
        return;
    const ProfilePtr current = s->currentProfile();
    const Semisphere completed = lensParameters(part);
    const Semisphere &lens = current->lenses[part];
    if (lens.relative == completed.relative && nearlyEqual(lens.cx, completed.cx) && nearlyEqual(lens.cy, completed.cy)
        && nearlyEqual(lens.radius, completed.radius) && nearlyEqual(lens.rel_cx, completed.rel_cx)
        && nearlyEqual(lens.rel_cy, completed.rel_cy) && nearlyEqual(lens.rad_x, completed.rad_x)
        && nearlyEqual(lens.rad_y, completed.rad_y))
        return;
    // Other threads may be reading the profile (the configuration shares
    // it): publish a completed copy instead of writing into it.
    auto copy = std::make_shared<Profile>(*current);
    copy->lenses[part] = completed;
    s->profile.store(copy);
}

// Shared first step of draw and remapLenses. Lens geometry is completed before the profile is
// fetched, so the profile returned already contains it. Callers should use this returned profile
// for the rest of the frame and not fetch another.
ProfilePtr SemispheresRenderController::prepareLensPrograms()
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
            // The general program reads the chroma layout the textures hold.
            if (TextureController *t = meshes.at(i)->textureController)
                shaders.at(i)->nv12 = t->chromaInterleaved ? 1.0f : 0.0f;
        }
        // A pending rebuild request also makes the corrections be applied again before drawing;
        // the flag is cleared after all lenses have been handled.
        if (meshRebuildRequested && dynamic_cast<SphereVertexBuffer *>(vertexBuffers.value(i)))
            vertexBuffers.at(i)->applyCorrectionIfEnabled(i);
    }
    meshRebuildRequested = false;
    return profile;
}

// Describes both turned lenses as plain values for a remapping that doesn't use the lens programs.
// It returns false where such a description wouldn't match them, as with extra defines or a colour
// matrix other than identity. On false, out[0] may already be filled and must not be used.
bool SemispheresRenderController::remapLenses(RemapLens out[2])
{
    if (!m_turned || lensCount < 2 || meshes.size() < 2 || shaders.size() < 2)
        return false;
    const ProfilePtr profile = prepareLensPrograms();
    auto *f = zd::gl();
    for (int i = 0; i < 2; ++i) {
        ShaderInstance *general = shaders.at(i);
        SphereVertexBuffer *grid = lensBuffer(i);
        // The grid must have the full turned resolution, so coarse meshes are refused. Vertices
        // sit on cell corners, hence one more than the cells each way: 4 by 2 cells would need 5 ·
        // 3 = 15.
        if (!general || !general->program().linked || !general->defines.isEmpty() || !grid
            || grid->vertices.size() != size_t(kTurnedColumns + 1) * size_t(kTurnedRows + 1))
            return false;
        const GLuint id = general->program().programId;
        const GLint matrix = general->program().uniformLocation("colorMat");
        if (matrix < 0)
            return false;
        GLfloat m[16];
        f->glGetUniformfv(id, matrix, m);
        for (int k = 0; k < 16; ++k)
            if (m[k] != ((k % 5 == 0) ? 1.0f : 0.0f))
                return false;
        RemapLens &lens = out[i];
        // Borrowed from the turned buffer, so it holds until that mesh is laid again; the
        // generation next to it tells one state of the vertices from another.
        lens.grid = grid->vertices.data();
        lens.generation = grid->generation();
        lens.linesizeFactor = uniformFloat(id, "linesizeFactor", 1.0f);
        lens.blendWidth = profile->blend_width;
        lens.borderX0 = uniformFloat(id, "borderX0", 0.0f) == 1.0f;
        lens.borderX1 = uniformFloat(id, "borderX1", 0.0f) == 1.0f;
        lens.borderY0 = uniformFloat(id, "borderY0", 0.0f) == 1.0f;
        lens.borderY1 = uniformFloat(id, "borderY1", 0.0f) == 1.0f;
        lens.borderCx = uniformFloat(id, "borderCx", 0.5f);
        lens.borderCy = uniformFloat(id, "borderCy", 0.5f);
        lens.radiusX = uniformFloat(id, "rBorderX", 2.0f);
        lens.radiusY = uniformFloat(id, "rBorderY", 2.0f);
    }
    return true;
}

void SemispheresRenderController::draw()
{
    const ProfilePtr profile = prepareLensPrograms();
    const int parts = std::min(int(meshes.size()), lensCount);

    // The turned meshes lie in the output's own coordinates.
    QMatrix4x4 flatMvp[2];
    // This has to precede the sorting, which tests triangles against this matrix, and
    // trimmedProgram, which copies it. The camera matrices are saved so they can be put back after
    // drawing.
    if (m_turned)
        for (int i = 0; i < parts && i < shaders.size(); ++i)
            if (shaders.at(i)) {
                flatMvp[i] = shaders.at(i)->mvpMatrix;
                shaders.at(i)->setMvpMatrix(m_turnedPlacement);
            }

    // Lens 1 is drawn first and lens 0 fades into it across the seam band.
    // Lens 0 is left out where it is fully transparent, lens 1 where lens 0
    // covers it opaquely; the two meshes meet at mirrored angles (a point at
    // angle t from lens 1's axis lies at pi - t from lens 0's).
    bool sorted[2] = {false, false};
    if (trimmedDrawing && parts >= 1) {
        const float infinity = std::numeric_limits<float>::infinity();
        const float opaqueTo = sortTriangles(0, profile->blend_width, infinity, &m_triangles[0]);
        sorted[0] = opaqueTo >= 0.0f;
        if (parts >= 2) {
            // If lens 0 is opaque up to 1.5 radians, lens 1 is hidden from 3.1416 - 1.5 + 0.0175 =
            // 1.6591 radians on its own axis. If lens 0 couldn't be sorted its cover is unknown,
            // so lens 1 is drawn in full.
            const float hiddenFrom = sorted[0] ? float(kPi) - opaqueTo + kCoverMargin : infinity;
            sorted[1] = sortTriangles(1, profile->blend_width, hiddenFrom, &m_triangles[1]) >= 0.0f;
        }
    }
    m_drewTrimmed[0] = m_drewTrimmed[1] = false;
    // Starts from what was requested and turns false as soon as one lens falls back to its general
    // program, so true means no lens needed that.
    m_drewLuma = m_lumaOutput;
    for (int i = parts - 1; i >= 0; --i) {
        if (i < 2 && sorted[i] && drawTrimmed(i, m_triangles[i])) {
            m_drewTrimmed[i] = true;
            continue;
        }
        // The general programs write no luma.
        m_drewLuma = false;
        // The fallback draws the complete mesh, including triangles that sorting would have
        // dropped. A turned lens that couldn't be laid has no mesh and is skipped.
        if (MeshRenderer *mesh = lensMesh(i))
            mesh->render();
    }
    // Puts the camera matrices back, so the turned placement doesn't outlast this draw.
    if (m_turned)
        for (int i = 0; i < parts && i < shaders.size(); ++i)
            if (shaders.at(i))
                shaders.at(i)->setMvpMatrix(flatMvp[i]);
}
