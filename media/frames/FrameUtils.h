#pragma once

extern "C" {
struct AVFrame;
}

// A new media-library video frame of the given size and pixel format (an
// AVPixelFormat value) with its planes allocated, rows aligned to 8 bytes.
// The caller owns it and releases it with av_frame_free. Returns null when
// the size or format is invalid or memory runs out.
AVFrame *allocVideoFrame(int width, int height, int pixelFormat);
