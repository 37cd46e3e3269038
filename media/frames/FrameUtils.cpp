#include "media/frames/FrameUtils.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

AVFrame *allocVideoFrame(int width, int height, int pixelFormat)
{
    if (width <= 0 || height <= 0 || pixelFormat < 0 || pixelFormat >= AV_PIX_FMT_NB)
        return nullptr;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->width = width;
    frame->height = height;
    frame->format = pixelFormat;
    if (av_frame_get_buffer(frame, 8) < 0)
        av_frame_free(&frame);
    return frame;
}

VideoFramePool::~VideoFramePool()
{
    // Buffers still referenced elsewhere keep the pool alive until they go.
    av_buffer_pool_uninit(&m_pool);
}

AVFrame *VideoFramePool::get(int width, int height, int pixelFormat)
{
    if (width <= 0 || height <= 0 || pixelFormat < 0 || pixelFormat >= AV_PIX_FMT_NB)
        return nullptr;
    const AVPixelFormat format = AVPixelFormat(pixelFormat);
    int linesizes[4] = {};
    if (av_image_fill_linesizes(linesizes, format, FFALIGN(width, 32)) < 0)
        return nullptr;
    const ptrdiff_t strides[4] = {linesizes[0], linesizes[1], linesizes[2], linesizes[3]};
    size_t planes[4] = {};
    if (av_image_fill_plane_sizes(planes, format, height, strides) < 0)
        return nullptr;
    // Readers that load whole vectors may run a little past a plane's end.
    size_t total = 64;
    for (size_t p : planes)
        total += p;
    if (total > size_t(1) << 31)
        return nullptr;
    if (!m_pool || width != m_width || height != m_height || pixelFormat != m_format) {
        av_buffer_pool_uninit(&m_pool);
        m_pool = av_buffer_pool_init(total, nullptr);
        if (!m_pool)
            return nullptr;
        m_width = width;
        m_height = height;
        m_format = pixelFormat;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->buf[0] = av_buffer_pool_get(m_pool);
    if (!frame->buf[0] || av_image_fill_pointers(frame->data, format, height, frame->buf[0]->data, linesizes) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    for (int i = 0; i < 4; ++i)
        frame->linesize[i] = linesizes[i];
    frame->width = width;
    frame->height = height;
    frame->format = pixelFormat;
    return frame;
}
