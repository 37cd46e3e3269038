#pragma once

// Lens pictures with a known circle, made by Debian's ffmpeg: a textured
// equirectangular scene seen through a fisheye (v360), cut to a disc by a
// circular mask and placed on black. Frames are planar 4:2:0, as decoders
// give them.
#include <QString>
#include <opencv2/core.hpp>

extern "C" {
struct AVFrame;
}

namespace zdtest::lens {

struct Disc {
    int width = 1920;
    int height = 1080;
    double cx = 960; // centre in pixel-index coordinates
    double cy = 540;
    double rx = 500; // mask radii (an oval when they differ)
    double ry = 500;
    int noise = 0;        // ffmpeg noise strength over the whole frame
    bool darkRim = false; // picture darkened towards its rim
    QString scene = "testsrc2";
};

// A one-frame raw yuv420p file in `folder` (made once per description);
// empty when ffmpeg fails.
QString makeDisc(const QString &folder, const Disc &d);
// Two 190-degree lenses side by side, each a disc of radius `r` centred in
// its half of a w x h frame (the camera's dual-fisheye picture).
QString makeLensPair(const QString &folder, int w, int h, double r);
// A black frame.
QString makeBlack(const QString &folder, int w, int h);
// One sensor of a four-sensor rig: a `side` x `side` equidistant fisheye of
// 120 degrees (its 90-degree radius 0.75 of the side) looking out at `yaw`
// degrees (-180 to 180) over a noise-textured equirectangular scene.
QString makeSector(const QString &folder, int side, int yaw, double fov = 120.0);

// The frame of a raw yuv420p file; the caller frees it (av_frame_free).
AVFrame *readYuvFrame(const QString &path, int w, int h);
// The same frame as BGR.
cv::Mat readBgr(const QString &path, int w, int h);

} // namespace zdtest::lens
