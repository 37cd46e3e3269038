#pragma once

// The lens circles of a dual-fisheye picture as ffmpeg's v360 makes it with
// 190-degree lenses (the generated clip of make-test-media.sh and the
// stitching tests' own pictures): two circles side by side, 480 pixels for
// 95 degrees at 1920x960. Shared by the tests and benchmarks that draw them.
#include "core/Profile.h"
#include "core/Source.h"

#include <QByteArray>
#include <QString>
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

// The same profile as a configuration document with one source "dual"
// (uid 7) playing `url`, for 1920x960 pictures; `sourceAttributes` go into
// the source element as they are.
inline QByteArray dualFisheyeConfig(const QString &url, const QByteArray &sourceAttributes = {})
{
    const double r90 = 480.0 * 90.0 / 95.0;
    const QByteArray radii =
        QStringLiteral("rad_x=\"%1\" rad_y=\"%2\"").arg(r90 / 1920.0, 0, 'g', 8).arg(r90 / 960.0, 0, 'g', 8).toUtf8();
    return "<config><sources><source name=\"dual\" uid=\"7\" profile=\"dual\" orientation=\"brenn_wall_v1\" "
        + sourceAttributes + "><url>" + url.toHtmlEscaped().toUtf8()
        + "</url></source></sources>"
          "<profiles><profile name=\"dual\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>"
          "<semisphere><geometry units=\"relative\" cx=\"0.25\" cy=\"0.5\" "
        + radii
        + "/></semisphere>"
          "<semisphere><geometry units=\"relative\" cx=\"0.75\" cy=\"0.5\" "
        + radii
        + "/></semisphere>"
          "</profile></profiles></config>";
}

} // namespace zdtest
