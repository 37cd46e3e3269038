#include "media/frames/FrameUtils.h"

extern "C" {
#include <libavutil/frame.h>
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
