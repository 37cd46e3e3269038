/*
 * Builds libav frames as input for render tests, and an off-screen GL target whose pixels can be
 * read back. The target binds itself on construction. Clearing and single-pixel reads act on
 * whichever framebuffer is bound at the time, so call bind() again after binding another.
 */
#include "RenderTestUtil.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zdtest::render {

void FrameFree::operator()(AVFrame *f) const
{
    av_frame_free(&f);
}

FramePtr newFrame(int width, int height, int pixelFormat)
{
    AVFrame *f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = pixelFormat;
    // On failure av_frame_free also nulls f, so the caller gets an empty FramePtr.
    if (av_frame_get_buffer(f, 32) < 0)
        av_frame_free(&f);
    return FramePtr(f);
}

FramePtr rgbFrame(int width, int height, const std::function<std::array<uint8_t, 3>(int x, int y)> &colour)
{
    FramePtr f = newFrame(width, height, AV_PIX_FMT_RGB24);
    for (int y = 0; f && y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto c = colour(x, y);
            // Step rows by linesize, since alignment padding can make it larger than 3 * width.
            uint8_t *p = f->data[0] + y * f->linesize[0] + 3 * x;
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
        }
    return f;
}

Target::Target(int width, int height)
{
    QOpenGLFramebufferObjectFormat fmt;
    fmt.setInternalTextureFormat(GL_RGBA8);
    m_fbo = std::make_unique<QOpenGLFramebufferObject>(width, height, fmt);
    bind();
}

void Target::bind()
{
    m_fbo->bind();
    zd::gl()->glViewport(0, 0, m_fbo->width(), m_fbo->height());
}

void Target::clear(float r, float g, float b, float a)
{
    auto *f = zd::gl();
    f->glClearColor(r, g, b, a);
    f->glClear(GL_COLOR_BUFFER_BIT);
}

std::array<int, 4> Target::pixel(int x, int y)
{
    unsigned char px[4] = {0, 0, 0, 0};
    auto *f = zd::gl();
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom, so y is flipped: at height 16, y = 0 reads row 15.
    f->glReadPixels(x, m_fbo->height() - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return {px[0], px[1], px[2], px[3]};
}

QImage Target::image()
{
    return m_fbo->toImage().convertToFormat(QImage::Format_RGBA8888);
}

} // namespace zdtest::render
