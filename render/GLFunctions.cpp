#include "render/GLFunctions.h"

#include <QByteArray>
#include <atomic>

namespace zd {

namespace {
std::atomic<int> g_maxTextureSize{0};
}

void setMaxTextureSize(int size)
{
    g_maxTextureSize.store(size, std::memory_order_release);
}

GLenum createRgbFramebuffer(QOpenGLFunctions_2_0 *f, GLuint &framebuffer, GLuint (&textures)[2], int width, int height)
{
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    fbo()->glGenFramebuffers(1, &framebuffer);
    fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glGenTextures(2, textures);
    for (GLuint t : textures) {
        f->glBindTexture(GL_TEXTURE_2D, t);
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[0], 0);
    f->glClear(GL_COLOR_BUFFER_BIT);
    const GLenum status = fbo()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
    return status;
}

int videoTextureSets(const char *renderer)
{
    if (!renderer || !*renderer)
        return 1;
    // Mesa's processor renderers, Windows' own GL and Direct3D fall-backs
    // (also behind ANGLE), and the processor renderer of browsers' ANGLE.
    // A card's text may name LLVM (its shader compiler), never "llvmpipe".
    static const char *const kSoftware[] = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "gdi generic", "basic render driver", "swiftshader"};
    const QByteArray text = QByteArray(renderer).toLower();
    for (const char *name : kSoftware)
        if (text.contains(name))
            return 1;
    return 2;
}

int videoTextureSets()
{
    QOpenGLFunctions_2_0 *f = gl();
    return videoTextureSets(f ? reinterpret_cast<const char *>(f->glGetString(GL_RENDERER)) : nullptr);
}

int maxTextureSize()
{
    int size = g_maxTextureSize.load(std::memory_order_acquire);
    if (size > 0)
        return size;
    if (QOpenGLFunctions_2_0 *f = gl()) {
        GLint value = 0;
        f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
        if (value > 0)
            return value;
    }
    return 2048; // the least a GL 2 implementation offers
}

} // namespace zd
