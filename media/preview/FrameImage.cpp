#include "media/preview/FrameImage.h"

#include "media/frames/FrameUtils.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace zd::media {

namespace {

void releaseFrame(void *frame)
{
    AVFrame *f = static_cast<AVFrame *>(frame);
    av_frame_free(&f);
}

} // namespace

QImage scaledFrameImage(SwsContext *scaler, const AVFrame *frame, int width, int height)
{
    if (!scaler || !frame || frame->height <= 0)
        return {};
    // An image of Qt's own rows would end where the scaler's last vector
    // block of the last row does not (32 bytes past a 3000-pixel row).
    AVFrame *bgra = allocScalerFrame(width, height, AV_PIX_FMT_BGRA);
    if (!bgra)
        return {};
    if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, bgra->data, bgra->linesize) != height) {
        av_frame_free(&bgra);
        return {};
    }
    // The image frees the frame when its last copy goes, on whichever
    // thread that is.
    QImage image(bgra->data[0], width, height, bgra->linesize[0], QImage::Format_RGB32, releaseFrame, bgra);
    if (image.isNull())
        av_frame_free(&bgra);
    return image;
}

} // namespace zd::media
