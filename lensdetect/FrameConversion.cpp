#include "lensdetect/FrameConversion.h"
#include "media/frames/FrameUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zd::lensdetect {

namespace {

cv::Mat convertFrame(const AVFrame *frame, AVPixelFormat to, int flags)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || frame->width > kMaxFrameSide
        || frame->height > kMaxFrameSide || !frame->data[0])
        return cv::Mat();
    const int w = frame->width;
    const int h = frame->height;
    // swscale asserts (ends the process) on a format it has no description
    // of, rather than refusing it.
    const AVPixelFormat format = AVPixelFormat(frame->format);
    if (!av_pix_fmt_desc_get(format) || !sws_isSupportedInput(format))
        return cv::Mat();
    // A context per call: frames of any size and format may follow, and the
    // conversion is not the detector's dominant cost.
    SwsContext *ctx = sws_getContext(w, h, format, w, h, to, flags, nullptr, nullptr, nullptr);
    if (!ctx)
        return cv::Mat();
    // The scaler writes into rows with room to spare (it runs past the end
    // of a row in whole vector blocks); the rows are then drawn together in
    // place into the continuous picture at the block's start.
    ScalerLayout layout;
    if (!layout.compute(w, h, to) || layout.size > size_t(INT_MAX)) {
        sws_freeContext(ctx);
        return cv::Mat();
    }
    cv::Mat block(1, int(layout.size), CV_8UC1);
    uint8_t *dst[4] = {block.data, nullptr, nullptr, nullptr};
    const int dstStride[4] = {layout.linesize[0], 0, 0, 0};
    const int rows = sws_scale(ctx, frame->data, frame->linesize, 0, h, dst, dstStride);
    sws_freeContext(ctx);
    if (rows != h)
        return cv::Mat();
    // Each row moves to a place at or before its own, past every row
    // already moved: none is overwritten before it moves.
    const size_t rowBytes = size_t(w) * 3;
    for (int y = 1; y < h; ++y)
        memmove(block.data + size_t(y) * rowBytes, block.data + size_t(y) * size_t(layout.linesize[0]), rowBytes);
    return block.colRange(0, int(rowBytes * size_t(h))).reshape(3, h);
}

} // namespace

cv::Mat avFrameToMat(const AVFrame *frame)
{
    return convertFrame(frame, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
}

cv::Mat avFrameToRgbMat(const AVFrame *frame)
{
    return convertFrame(frame, AV_PIX_FMT_RGB24, SWS_BILINEAR);
}

bool canHoldLens(int width, int height)
{
    if (width < kMinLensFrameSide || height < kMinLensFrameSide || width > kMaxFrameSide || height > kMaxFrameSide)
        return false;
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    return longer <= kMaxLensFrameAspect * shorter;
}

size_t I420Picture::sizeFor(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const size_t cw = size_t(width + 1) / 2;
    const size_t ch = size_t(height + 1) / 2;
    return size_t(width) * size_t(height) + 2 * cw * ch;
}

bool I420Picture::copyI420ToFrame(AVFrame *frame) const
{
    if (!frame || frame->format != AV_PIX_FMT_YUV420P || frame->width != width || frame->height != height || width <= 0
        || height <= 0 || bytes.size() < sizeFor(width, height))
        return false;
    for (int p = 0; p < 3; ++p)
        if (!frame->data[p])
            return false;
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    const uint8_t *from = bytes.data();
    const int planeWidths[3] = {width, cw, cw};
    const int planeHeights[3] = {height, ch, ch};
    for (int p = 0; p < 3; ++p) {
        if (frame->linesize[p] < planeWidths[p])
            return false;
    }
    for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < planeHeights[p]; ++y) {
            memcpy(frame->data[p] + size_t(y) * size_t(frame->linesize[p]), from, size_t(planeWidths[p]));
            from += planeWidths[p];
        }
    }
    return true;
}

} // namespace zd::lensdetect
