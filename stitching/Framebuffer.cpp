/*
 * Renders into an off-screen texture and copies the pixels to main memory. The order is setFormat,
 * create, bind, draw, then readBack, with the same OpenGL context current throughout. create and
 * readBack restore the caller's framebuffer binding, whereas bind leaves this one bound.
 */
#include "stitching/Framebuffer.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>
#include <new>

namespace {

// Null when the calling thread has no current context; the callers then skip their OpenGL work.
QOpenGLFunctions *glf()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    return ctx ? ctx->functions() : nullptr;
}

void logError(QOpenGLFunctions *f, const char *owner, const char *operation)
{
    // OpenGL can hold several error flags at once, so they are read until none is left; otherwise
    // a later check would report them as its own.
    for (GLenum e = f->glGetError(); e != GL_NO_ERROR; e = f->glGetError())
        qWarning("%s::%s: OpenGL error 0x%x", owner, operation, unsigned(e));
}

} // namespace

Framebuffer::~Framebuffer()
{
    release();
}

// Needs the context current for the OpenGL objects to be deleted; the ids are zeroed in either
// case, so a second call is harmless. The pixel buffer is kept.
void Framebuffer::release()
{
    QOpenGLFunctions *f = glf();
    if (f) {
        if (m_framebuffer)
            f->glDeleteFramebuffers(1, &m_framebuffer);
        if (m_texture)
            f->glDeleteTextures(1, &m_texture);
    }
    m_framebuffer = 0;
    m_texture = 0;
    m_complete = false;
}

// Sets how readBack reads, and can be changed without a new create. bytesPerPixel must match the
// read format and type, because it alone sizes the buffer glReadPixels writes into.
void Framebuffer::setFormat(GLenum internalFormat, GLenum readFormat, GLenum type, int bytesPerPixel)
{
    m_internalFormat = internalFormat;
    m_readFormat = readFormat;
    m_type = type;
    m_bytesPerPixel = bytesPerPixel;
}

bool Framebuffer::create(int width, int height)
{
    // Runs before the size check, so a failed call also gives up the previous target.
    release();
    m_width = width;
    m_height = height;
    QOpenGLFunctions *f = glf();
    if (!f || width <= 0 || height <= 0)
        return false;
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glGenTextures(1, &m_texture);
    f->glBindTexture(GL_TEXTURE_2D, m_texture);
    // The default minifying filter expects mipmaps, and this texture has just level 0.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Always a four-channel colour target: renderable everywhere, and the
    // read format picks what comes back.
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glGenFramebuffers(1, &m_framebuffer);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
    m_complete = f->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (!m_complete)
        qWarning("%s::initFramebuffer: frame buffer is broken", name());
    logError(f, name(), "create");
    // The earlier binding is put back instead of 0, since under Qt the default target may be a
    // framebuffer object of its own.
    f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    return m_complete;
}

void Framebuffer::bind()
{
    if (QOpenGLFunctions *f = glf())
        f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
}

// Returns a pointer into this object's buffer, valid until a later call resizes it and overwritten
// by the next read. Rows come bottom first, as OpenGL delivers them. Null means no context, no
// complete target, no memory or an OpenGL error.
const uint8_t *Framebuffer::readBack(int plane)
{
    (void)plane;
    QOpenGLFunctions *f = glf();
    if (!f || !m_complete)
        return nullptr;
    const size_t size = size_t(m_width) * size_t(m_height) * size_t(m_bytesPerPixel);
    try {
        if (m_buffer.size() != size)
            m_buffer.resize(size);
    } catch (const std::bad_alloc &) {
        m_buffer.clear();
        return nullptr;
    }
    GLint previous = 0, alignment = 4;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    f->glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // Rows are packed (a 3-byte pixel row need not be a multiple of 4).
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f->glReadPixels(0, 0, m_width, m_height, m_readFormat, m_type, m_buffer.data());
    f->glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    bool failed = false;
    // Errors left over from earlier OpenGL calls are caught here too and also make the result
    // null.
    for (GLenum e = f->glGetError(); e != GL_NO_ERROR; e = f->glGetError()) {
        qWarning("%s::readBack: OpenGL error 0x%x", name(), unsigned(e));
        failed = true;
    }
    return failed ? nullptr : m_buffer.data();
}

// One byte per pixel: a 1920 by 1080 target reads back as 2,073,600 bytes.
FramebufferYUV::FramebufferYUV()
{
    // The grey pass writes the same value into every channel; reading the
    // red one gives it unchanged (a luminance read would sum the channels).
    setFormat(GL_RGBA, GL_RED, GL_UNSIGNED_BYTE, 1);
}
