/*
 * Allocates picture frames whose rows are aligned for the scaler. allocVideoFrame leaves the plane
 * layout to the library, while allocScalerFrame and VideoFramePool::get have ScalerLayout::compute
 * work it out and placePlanes apply it to a single block. The first two allocate fresh memory each
 * time; the pool reuses blocks while size and format stay the same. On failure they return null,
 * otherwise the caller owns the frame.
 */
#include "media/frames/FrameUtils.h"

#include <climits>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

// Only points into the block and takes no reference: the caller puts the owning buffer in buf[0]
// first. A plane with no stride gets a null pointer, as the third and fourth of NV12 do.
void placePlanes(AVFrame *frame, const ScalerLayout &layout, uint8_t *block, int width, int height, int pixelFormat)
{
    for (int p = 0; p < 4; ++p) {
        frame->data[p] = layout.linesize[p] ? block + layout.offset[p] : nullptr;
        frame->linesize[p] = layout.linesize[p];
    }
    frame->width = width;
    frame->height = height;
    frame->format = pixelFormat;
}

} // namespace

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
    // The scaler writes into these frames: rows 8-byte aligned fault in its
    // aligned stores (NV12 to planar 4:2:0 at 1921 pixels, chroma rows of
    // 968 bytes).
    if (av_frame_get_buffer(frame, ScalerLayout::kAlign) < 0)
        av_frame_free(&frame);
    // Null after a failed allocation, because av_frame_free clears the pointer.
    return frame;
}

// Changes the object only on success, since the result is built in a local and copied at the end.
bool ScalerLayout::compute(int width, int height, int pixelFormat)
{
    if (width <= 0 || height <= 0 || pixelFormat < 0 || pixelFormat >= AV_PIX_FMT_NB
        || av_image_check_size(unsigned(width), unsigned(height), 0, nullptr) < 0 || width > INT_MAX - kAlign)
        return false;
    const AVPixelFormat format = AVPixelFormat(pixelFormat);
    int lines[4] = {};
    // The width is rounded up before the strides are derived, and each stride is rounded again
    // below, since a chroma row can lose the alignment. With an alignment of 64, 1921 becomes
    // 1984, its planar 4:2:0 chroma row 992, and that 1024.
    if (av_image_fill_linesizes(lines, format, FFALIGN(width, kAlign)) < 0)
        return false;
    ptrdiff_t strides[4] = {};
    for (int p = 0; p < 4; ++p) {
        // Checked first because FFALIGN adds to the value and could overflow an int.
        if (lines[p] < 0 || lines[p] > INT_MAX - kAlign)
            return false;
        lines[p] = FFALIGN(lines[p], kAlign);
        strides[p] = lines[p];
    }
    size_t planes[4] = {};
    if (av_image_fill_plane_sizes(planes, format, height, strides) < 0)
        return false;
    ScalerLayout out;
    size_t at = 0;
    for (int p = 0; p < 4; ++p) {
        out.linesize[p] = lines[p];
        out.offset[p] = at;
        // Compared by subtraction so that the sum cannot wrap; at never exceeds kMaxSize here.
        if (planes[p] > kMaxSize - at)
            return false;
        at += planes[p];
    }
    if (at > kMaxSize - kTail)
        return false;
    out.size = at + kTail;
    *this = out;
    return true;
}

AVFrame *allocScalerFrame(int width, int height, int pixelFormat)
{
    ScalerLayout layout;
    if (!layout.compute(width, height, pixelFormat))
        return nullptr;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->buf[0] = av_buffer_alloc(layout.size);
    if (!frame->buf[0]) {
        av_frame_free(&frame);
        return nullptr;
    }
    placePlanes(frame, layout, frame->buf[0]->data, width, height, pixelFormat);
    return frame;
}

VideoFramePool::~VideoFramePool()
{
    // Buffers still referenced elsewhere keep the pool alive until they go.
    av_buffer_pool_uninit(&m_pool);
}

AVFrame *VideoFramePool::get(int width, int height, int pixelFormat)
{
    ScalerLayout layout;
    if (!layout.compute(width, height, pixelFormat))
        return nullptr;
    // A pool hands out blocks of one size, so a change of size or format replaces it. Blocks still
    // in use stay valid until their last reference goes.
    if (!m_pool || width != m_width || height != m_height || pixelFormat != m_format) {
        av_buffer_pool_uninit(&m_pool);
        m_pool = av_buffer_pool_init(layout.size, nullptr);
        if (!m_pool)
            return nullptr;
        m_width = width;
        m_height = height;
        m_format = pixelFormat;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    // The block returns to the pool when its last reference is dropped. It is not cleared, so a
    // reused one still holds old picture data.
    frame->buf[0] = av_buffer_pool_get(m_pool);
    if (!frame->buf[0]) {
        av_frame_free(&frame);
        return nullptr;
    }
    placePlanes(frame, layout, frame->buf[0]->data, width, height, pixelFormat);
    return frame;
}
