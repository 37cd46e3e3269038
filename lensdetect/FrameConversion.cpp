#include "lensdetect/FrameConversion.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zd::lensdetect {

cv::Mat avFrameToMat(const AVFrame *frame)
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
    SwsContext *ctx =
        sws_getContext(w, h, format, w, h, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx)
        return cv::Mat();
    cv::Mat image(h, w, CV_8UC3);
    uint8_t *dst[4] = {};
    int dstStride[4] = {};
    av_image_fill_arrays(dst, dstStride, image.data, AV_PIX_FMT_BGR24, w, h, 1);
    const int rows = sws_scale(ctx, frame->data, frame->linesize, 0, h, dst, dstStride);
    sws_freeContext(ctx);
    if (rows != h)
        return cv::Mat();
    return image;
}

} // namespace zd::lensdetect
