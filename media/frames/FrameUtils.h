#pragma once

extern "C" {
struct AVBufferPool;
struct AVFrame;
}

// A new media-library video frame of the given size and pixel format (an
// AVPixelFormat value) with its planes allocated, rows aligned to 8 bytes.
// The caller owns it and releases it with av_frame_free. Returns null when
// the size or format is invalid or memory runs out.
AVFrame *allocVideoFrame(int width, int height, int pixelFormat);

// Video frames whose planes come from a pool: a picture handed to another
// thread gives its memory back when its last reference goes, and a later
// frame takes that memory again instead of fresh pages (a 4K picture is
// about three thousand page faults when new). Rows are aligned to 32 bytes.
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
