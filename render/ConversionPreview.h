#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
struct AVFrame;
}

// Where the converted picture lies in the view: a viewport of `width` x
// `height` pixels, the picture spanning clip space scaled by zoom / scaleX
// and zoom / scaleY around (panX, panY) as the view places its own picture.
struct PreviewPlacement {
    int width = 0;
    int height = 0;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float zoom = 1.0f;
    float panX = 0.0f;
    float panY = 0.0f;
};

// A conversion's preview picture made from the converted picture itself,
// on the CPU: the planes are there already, and a software renderer spends
// on drawing the lenses again at the viewport's size several times what a
// scaled copy of the planes costs. The encoder task makes a picture while
// the render thread shows the last one; the newest one waits here.
class ConversionPreview {
public:
    // The largest side a preview is made at: a viewport, never outside input.
    static constexpr int kMaxSide = 8192;

    // Packed pixels of placement's size, B, G, R, A in memory and the top
    // row first, from a video-range 4:2:0 picture (I420 or NV12) as the
    // view's lens programs colour it; black outside the picture. That is the
    // order of a window's own picture: a software renderer shows it with a
    // plain copy where any other order costs it a pass of its programs.
    // False (nothing written) for another picture format or an empty or
    // oversized size.
    static bool draw(const AVFrame *picture, const PreviewPlacement &placement, uint8_t *bgra);

    // Any thread: makes a picture and keeps it as the newest.
    bool make(const AVFrame *picture, const PreviewPlacement &placement);
    // Render thread: the newest picture not taken yet, swapped into `bgra`;
    // false when there is none of this size (a viewport resized since is
    // drawn anew by the view).
    bool take(int width, int height, std::vector<uint8_t> &bgra);

private:
    std::mutex m_lock;
    // ==== Guarded by m_lock ====
    std::vector<uint8_t> m_bgra;
    int m_width = 0;
    int m_height = 0;
    bool m_fresh = false;
};
