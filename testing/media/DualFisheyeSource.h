#pragma once

// The lens circles of a dual-fisheye picture as ffmpeg's v360 makes it with
// 190-degree lenses (the generated clip of make-test-media.sh and the
// stitching tests' own pictures): two circles side by side, 480 pixels for
// 95 degrees at 1920x960. Shared by the tests and benchmarks that draw them.
#include "core/Profile.h"
#include "core/Source.h"

#include <memory>

namespace zdtest {

// A fresh source on a two-lens profile "dual" with those circles, for
// pictures of frameWidth x frameHeight.
inline SourcePtr dualFisheyeSource(int frameWidth, int frameHeight)
{
    auto profile = std::make_shared<Profile>(QStringLiteral("dual"), 1);
    const double r90 = 480.0 * 90.0 / 95.0;
    for (int i = 0; i < 2; ++i) {
        profile->lenses[i].relative = true;
        profile->lenses[i].rel_cx = i ? 0.75f : 0.25f;
        profile->lenses[i].rel_cy = 0.5f;
        profile->lenses[i].rad_x = float(r90 / frameWidth);
        profile->lenses[i].rad_y = float(r90 / frameHeight);
    }
    auto source = std::make_shared<Source>();
    source->profile = profile;
    return source;
}

} // namespace zdtest
