#pragma once

// The drawing benchmarks' scene: the generated dual-fisheye clip's source,
// a bare drawer and one viewport.

#include "render/BaseDrawer.h"
#include "render/Viewport.h"
#include "testing/media/DualFisheyeSource.h"

namespace zd::bench {

// Frames of frameWidth x frameHeight drawn into a viewport of viewWidth x
// viewHeight; the source has no dynamic stitching and no colour correction,
// so that the drawing alone is measured.
struct DualFisheyeScene {
    DualFisheyeScene(int frameWidth, int frameHeight, int viewWidth, int viewHeight)
        : source(zdtest::dualFisheyeSource(frameWidth, frameHeight))
    {
        source->dynamicSettings.sourceDynamicStitch = 0;
        source->dynamicSettings.sourceColor = 0;
        drawer.m_source = source;
        viewport.setRect(0, 0, viewWidth, viewHeight);
        viewport.setDrawer(&drawer);
    }

    SourcePtr source;
    BaseDrawer drawer;
    Viewport viewport;
};

} // namespace zd::bench
