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
