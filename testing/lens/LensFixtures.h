#pragma once

// Lens pictures with a known circle, made by Debian's ffmpeg: a textured
// equirectangular scene seen through a fisheye (v360), cut to a disc by a
// circular mask and placed on black. Frames are planar 4:2:0, as decoders
// give them.
#include <QString>
#include <opencv2/core.hpp>
#include <vector>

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

// A scene the way a camera at night sees it: a smooth, textured outdoor
// panorama (sky lit, ground below the horizon) through 200-degree fisheyes
// at the given rims, each with a soft edge, sensor noise over the frame, and
// the whole frame through H.264 and back, as the stream delivers it.
struct NightLens {
    double cx = 0; // rim centre, pixel-index coordinates of the frame
    double cy = 0;
    double r = 0; // rim radius: where the soft edge is at half height
    int yaw = 0;  // the way the lens looks, degrees
};
struct NightScene {
    int width = 0;
    int height = 0;
    std::vector<NightLens> lenses;
    // Brightness of the sky (1 full), and of the ground against the sky:
    // a dim scene is lit evenly low, a dark one has a near-black ground.
    double sky = 1.0;
    double ground = 1.0;
    double soft = 4.0; // width of the rim's edge, pixels
    int noise = 8;
    int crf = 30;
};
// A one-frame raw yuv420p file in `folder` (made once per description);
// empty when ffmpeg fails. The rim is the soft mask's circle, exact to a
// fraction of a pixel wherever the centre lies.
QString makeNightScene(const QString &folder, const NightScene &scene);

// The frame of a raw yuv420p file; the caller frees it (av_frame_free).
AVFrame *readYuvFrame(const QString &path, int w, int h);
// The same frame as BGR.
cv::Mat readBgr(const QString &path, int w, int h);

} // namespace zdtest::lens
