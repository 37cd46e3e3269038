#pragma once

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_0>

namespace zd {

// The renderer uses the compatibility-profile entry points (client-side
// attribute arrays, luminance textures), so it resolves the 2.0 set of the
// current context rather than the ES-compatible subset.
inline QOpenGLFunctions_2_0 *gl()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    if (!ctx)
        return nullptr;
    auto *f = ctx->versionFunctions<QOpenGLFunctions_2_0>();
    if (f)
        f->initializeOpenGLFunctions();
    return f;
}

// Framebuffer objects are core in every context the renderer runs on (GL 2
// with the extension, GL 3 and later), outside the 2.0 function set.
inline QOpenGLFunctions *fbo()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    return ctx ? ctx->functions() : nullptr;
}

// Pixel reads of packed rows (a row of 3-byte pixels need not be a multiple
// of 4 bytes) with `rowLength` pixels a row (0: the read's width) for the
// scope's duration; the previous pack state is restored afterwards.
class PackedRows {
public:
    explicit PackedRows(QOpenGLFunctions_2_0 *f, int rowLength = 0)
        : m_f(f)
    {
        f->glGetIntegerv(GL_PACK_ALIGNMENT, &m_alignment);
        f->glGetIntegerv(GL_PACK_ROW_LENGTH, &m_rowLength);
        f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
        f->glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    }
    ~PackedRows()
    {
        m_f->glPixelStorei(GL_PACK_ALIGNMENT, m_alignment);
        m_f->glPixelStorei(GL_PACK_ROW_LENGTH, m_rowLength);
    }
    PackedRows(const PackedRows &) = delete;
    PackedRows &operator=(const PackedRows &) = delete;

private:
    QOpenGLFunctions_2_0 *m_f;
    GLint m_alignment = 4;
    GLint m_rowLength = 0;
};

// How many texture sets a video view rings through on the renderer named by
// `renderer` (GL_RENDERER). A graphics card may still be drawing from a
// texture when the next picture is uploaded into it, and a driver then
// stalls or copies: two sets, the view one picture behind. A renderer that
// draws on the processor has finished every pass before the next upload, so
// one set shows each picture on the pass that uploads it, for half the
// memory. Unknown (no text): one set.
int videoTextureSets(const char *renderer);
// The same for the current context (one set without a context).
int videoTextureSets();

// GL_MAX_TEXTURE_SIZE is read once on the first frame by whoever owns the
// view and published program-wide; the texture controllers scale below it.
// Until it is published the current context is asked directly.
void setMaxTextureSize(int size);
int maxTextureSize();

} // namespace zd
