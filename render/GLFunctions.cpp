#include "render/GLFunctions.h"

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
