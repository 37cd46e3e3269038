#pragma once

#include <QImage>

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace zd::media {

// The frame scaled by `scaler` (made for the frame's size and format to
// width x height in BGRA) as an RGB32 image. The image owns its pixels; its
// rows are padded past width x 4 bytes, the room the scaler writes into. A
// null image when the scaler converts no whole picture or memory runs out.
QImage scaledFrameImage(SwsContext *scaler, const AVFrame *frame, int width, int height);

} // namespace zd::media
