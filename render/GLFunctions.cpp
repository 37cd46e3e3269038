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
