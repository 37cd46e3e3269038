#pragma once

#include <cstddef>

extern "C" {
struct AVBufferPool;
struct AVFrame;
}

// A new media-library video frame of the given size and pixel format (an
// AVPixelFormat value) with its planes allocated, rows aligned to 64 bytes
// (so also to 8) with the library's spare rows below each plane: a frame
// the scaler may write into. The caller owns it and releases it with
// av_frame_free. Returns null when the size or format is invalid or memory
// runs out.
AVFrame *allocVideoFrame(int width, int height, int pixelFormat);

// Video frames whose planes come from a pool: a picture handed to another
// thread gives its memory back when its last reference goes, and a later
// frame takes that memory again instead of fresh pages (a 4K picture is
// about three thousand page faults when new). The planes are laid out as
// ScalerLayout (below) says, so the scaler may write into them.
// Frames are taken on one thread; their references may go on any.
class VideoFramePool {
public:
    VideoFramePool() = default;
    ~VideoFramePool();
    VideoFramePool(const VideoFramePool &) = delete;
    VideoFramePool &operator=(const VideoFramePool &) = delete;

    // A new frame the caller owns (av_frame_free), or null when the size or
    // format is invalid or memory runs out. Another size or format than the
    // last starts a new pool; frames of the old one stay valid.
    AVFrame *get(int width, int height, int pixelFormat);

private:
    AVBufferPool *m_pool = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_format = -1;
};

// Where the planes of a picture lie in one block that the scaler may write
// into. The scaler's vector writers store whole blocks of pixels, running
// past the end of a row whose length is no multiple of their width (24
// bytes past a 3000-pixel BGR row), and some of its stores fault on a row
// that does not start on a 16-byte boundary. So every row has room for
// the width rounded up to 64 pixels, starts 64-byte aligned (given a
// 64-byte aligned block), and a tail follows the last plane.
struct ScalerLayout {
    static constexpr int kAlign = 64;
    static constexpr size_t kTail = 256;
    // Blocks beyond this are no picture of ours.
    static constexpr size_t kMaxSize = size_t(1) << 31;

    int linesize[4] = {};
    size_t offset[4] = {};
    size_t size = 0; // the whole block, tail included

    // False, leaving the layout, for a size or format that has none or a
    // block over kMaxSize.
    bool compute(int width, int height, int pixelFormat);
};

// A frame laid out as ScalerLayout says, in one buffer; the caller owns it
// (av_frame_free). Null when the size or format is invalid or memory runs
// out.
AVFrame *allocScalerFrame(int width, int height, int pixelFormat);
