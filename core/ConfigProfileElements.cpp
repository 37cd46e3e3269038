// Readers of the lens profiles: their lenses, camera, cone and borders.

#include "core/Config.h"
#include "core/ConfigAttributes.h"

#include <QtDebug>

namespace {

using namespace zd::core::configread;
using zd::core::XmlNode;

// The distortion and colour children, alike for fisheye and sensor lenses.
template<typename Lens> bool readLensChild(const QString &tag, const XmlNode &e, Lens &s)
{
    // Returns true when the tag was one of the shared ones. On false the callers go on to their
    // own tags and finally to logUnknown.
    if (tag == QLatin1String("distorsion")) {
        s.k1 = floatAttr(e, "k1");
        s.k2 = floatAttr(e, "k2");
        s.k3 = floatAttr(e, "k3");
        return true;
    }
    if (tag == QLatin1String("color")) {
        // Attributes missing from a color element fall back to 1. Without the element the lens
        // keeps the values it was constructed with.
        s.r = floatAttr(e, "r", "1");
        s.g = floatAttr(e, "g", "1");
        s.b = floatAttr(e, "b", "1");
        s.s1 = floatAttr(e, "s1", "1");
        s.s2 = floatAttr(e, "s2", "1");
        s.l = floatAttr(e, "l", "1");
        s.vignetting_param = floatAttr(e, "vignetting_param", "1.0");
        return true;
    }
    return false;
}

// Fills p from one element. Most missing attributes get a fixed default, while the offsets and the
// poly scales fall back to values p already holds.
void readPolyfit(const XmlNode &e, ColorCorrectionPolyfit &p, bool lineFit)
{
    p.setCoefficients(attr(e, "coefficents_r"), 0);
    p.setCoefficients(attr(e, "coefficents_g"), 1);
    p.setCoefficients(attr(e, "coefficents_b"), 2);
    // Defaults are passed to attr as text, so the number makes a round trip through six
    // significant digits: 0.1234567 would come back as 0.123457.
    const QString offset = QString::number(double(p.defaultOffset), 'g', 6);
    p.offset_r = toFloat(attr(e, "offset_r", offset));
    p.offset_g = toFloat(attr(e, "offset_g", offset));
    p.offset_b = toFloat(attr(e, "offset_b", offset));
    p.r_norm = doubleAttr(e, "r_norm", "-1");
    p.g_norm = doubleAttr(e, "g_norm", "-1");
    p.b_norm = doubleAttr(e, "b_norm", "-1");
    // Without lineFit these eight members keep their initial values, and the sensor writer leaves
    // them out of the store too.
    if (lineFit) {
        p.a_R = floatAttr(e, "a_R", "-0.00138265");
        p.b_R = floatAttr(e, "b_R", "1.00117");
        p.a_G = floatAttr(e, "a_G", "-0.00177127");
        p.b_G = floatAttr(e, "b_G", "0.997967");
        p.a_B = floatAttr(e, "a_B", "-0.00149518");
        p.b_B = floatAttr(e, "b_B", "0.99991");
        p.k_line = floatAttr(e, "k_line", "0.6");
        p.offset_line = floatAttr(e, "offset_line", "1065");
    }
    p.am_p = intAttr(e, "am_p", "-1");
    p.min_d = doubleAttr(e, "min_d", "-1");
    p.max_d = doubleAttr(e, "max_d", "-1");
    p.rads = doubleAttr(e, "rads", "-1");
    p.scale = doubleAttr(e, "scale", "-1");
    // The current value serves as its own default, so a missing attribute leaves the scale as it
    // was, apart from rounding to six digits.
    p.poly_scale_r = toFloat(attr(e, "poly_scale_r", QString::number(double(p.poly_scale_r), 'g', 6)));
    p.poly_scale_g = toFloat(attr(e, "poly_scale_g", QString::number(double(p.poly_scale_g), 'g', 6)));
    p.poly_scale_b = toFloat(attr(e, "poly_scale_b", QString::number(double(p.poly_scale_b), 'g', 6)));
}

} // namespace

// ---------------------------------------------------------------- profiles

void Config::parseProfiles(const XmlNode &profilesElement)
{
    // Profiles are inserted in document order, each one fully parsed before insertProfile sees it.
    // Other tags are logged and skipped.
    forEachChild(profilesElement, [&](const QString &tag, const XmlNode &node) {
        if (tag == QLatin1String("profile"))
            insertProfile(parseProfile(node));
        else
            logUnknown(node, "profiles");
    });
}

// Builds a profile from the attributes, then from the children in whatever order they come.
// Sensors add up, while a repeated single element such as camera or cone replaces the earlier one.
// Unknown children are logged and don't stop the reading.
Profile Config::parseProfile(const XmlNode &profileElement)
{
    Profile p;
    const XmlNode &e = profileElement;
    p.name = attr(e, "name");
    p.scale = doubleAttr(e, "scale", "0.001");
    // Only the exact text "true" switches these on; a missing attribute, "1" or "True" leaves them
    // off.
    p.dynamic_stitch = attr(e, "dynamic_stitch") == QLatin1String("true");
    p.color = attr(e, "color") == QLatin1String("true");
    p.stripe = attr(e, "stripe") == QLatin1String("true");
    const float blend = floatAttr(e, "blend_width", "-1");
    // A negative or missing width gives 0.5, and anything from 0 up to 0.1 gives the floor of
    // 0.005. From there it is divided by 20, so 0.1 meets the floor at 0.005 and 1 gives 0.05.
    p.blend_width = blend < 0.0f ? 0.5f : blend < 0.1f ? 0.005f : blend / 20.0f;

    // Lenses are gathered in a list first, because its size tells which place comes next and when
    // both are taken.
    QList<Semisphere> lenses;
    forEachChild(profileElement, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &c = node;
        if (tag == QLatin1String("semisphere")) {
            const Semisphere s = parseSemisphere(node);
            if (lenses.size() < 2) // further lenses are read and dropped
                lenses.append(s);
        } else if (tag == QLatin1String("cyl_sensor")) {
            p.cylSensors.append(parseCylSensor(node));
        } else if (tag == QLatin1String("up")) {
            // The vector is the element's text, not an attribute.
            p.up = parseUpVector(c.firstChild().value());
        } else if (tag == QLatin1String("camera")) {
            p.camera = parseCamera(node);
        } else if (tag == QLatin1String("cone")) {
            p.cone = parseCone(node);
        } else if (tag == QLatin1String("border_x0")) {
            p.border_x0 = parseBorder(node);
        } else if (tag == QLatin1String("border_x1")) {
            p.border_x1 = parseBorder(node);
        } else if (tag == QLatin1String("border_y0")) {
            p.border_y0 = parseBorder(node);
        } else if (tag == QLatin1String("border_y1")) {
            p.border_y1 = parseBorder(node);
        } else if (tag == QLatin1String("correction_params")) {
            p.correctionParams = parseCorrectionParams(node);
        } else if (tag == QLatin1String("unwrap_settings")) {
            // These settings go to the Config itself and not into p, through the same setter
            // parseConfig uses for the element at the top level.
            setUnwrapSettings(parseUnwrapSettings(node));
        } else if (tag == QLatin1String("calib_settings")) {
            // Kept on the profile; the element of the same name directly under the root fills the
            // Config's own three distances.
            p.calib_dist = floatAttr(c, "calib_dist", "-1.0");
            p.target_dist = floatAttr(c, "target_dist", "-1.0");
            p.lens_dist = floatAttr(c, "lens_dist", "-1.0");
        } else {
            logUnknown(node, "profile");
        }
    });
    // The list holds at most two lenses, so the index stays inside p.lenses. With one lens the
    // second place keeps its default.
    for (int i = 0; i < lenses.size(); ++i)
        p.lenses[i] = lenses.at(i);
    return p;
}

// Reads one fisheye lens. The geometry decides which members are filled, and writeSemisphere later
// uses the same relative flag to choose which centre to store.
Semisphere Config::parseSemisphere(const XmlNode &node)
{
    Semisphere s;
    forEachChild(node, [&](const QString &tag, const XmlNode &child) {
        const XmlNode &c = child;
        if (tag == QLatin1String("geometry")) {
            // An explicit units attribute wins, and any text other than "relative" means not
            // relative. Without it the document-wide default counts; parseConfig sets that when it
            // meets stitch_defaults, so the element affects only profiles that come after it.
            s.relative =
                c.hasAttribute("units") ? attr(c, "units") == QLatin1String("relative") : stitchDefaultsRelative.load();
            // The two forms fill different members: rel_cx, rel_cy and two radii here, cx, cy and
            // a single radius below. The members of the other form keep their defaults.
            if (s.relative) {
                s.rel_cx = floatAttr(c, "cx");
                s.rel_cy = floatAttr(c, "cy");
                s.rad_x = floatAttr(c, "rad_x");
                s.rad_y = floatAttr(c, "rad_y");
            } else {
                s.cx = floatAttr(c, "cx");
                s.cy = floatAttr(c, "cy");
                s.radius = floatAttr(c, "radius");
            }
            s.shift.setShiftPhi(floatAttr(c, "shift_phi"));
            s.shift.setShiftTheta(floatAttr(c, "shift_theta"));
            s.phi = floatAttr(c, "phi");
            s.convergence.setPhi(floatAttr(c, "convergence_phi"));
            s.convergence.setValue(floatAttr(c, "convergence_value"));
        } else if (readLensChild(tag, c, s)) {
        } else if (tag == QLatin1String("color_correction_polyfit")) {
            readPolyfit(c, s.polyfit, true);
        } else if (tag == QLatin1String("border_radius")) {
            // A centre and radii of their own, separate from those of the geometry element.
            s.border_cx = floatAttr(c, "cx");
            s.border_cy = floatAttr(c, "cy");
            s.border_rad_x = floatAttr(c, "rad_x");
            s.border_rad_y = floatAttr(c, "rad_y");
        } else {
            logUnknown(child, "semisphere");
        }
    });
    return s;
}

// Reads one sensor lens. Unlike the fisheye reader it knows no relative units and always takes two
// radii.
CylSensor Config::parseCylSensor(const XmlNode &node)
{
    CylSensor s;
    forEachChild(node, [&](const QString &tag, const XmlNode &child) {
        const XmlNode &c = child;
        if (tag == QLatin1String("geometry")) {
            s.cx = floatAttr(c, "cx");
            s.cy = floatAttr(c, "cy");
            s.rad_x = floatAttr(c, "rad_x");
            s.rad_y = floatAttr(c, "rad_y");
            s.shift.setShiftPhi(floatAttr(c, "shift_phi"));
            s.shift.setShiftTheta(floatAttr(c, "shift_theta"));
            s.phi = floatAttr(c, "phi");
        } else if (readLensChild(tag, c, s)) {
        } else if (tag == QLatin1String("color_correction_polyfit")) {
            // The last argument leaves the line fit out, which sensor lenses don't have.
            readPolyfit(c, s.polyfit, false);
        } else {
            logUnknown(child, "cyl_sensor");
        }
    });
    return s;
}

// Maps the document's words to view constants. The type "pano" is split further by sphere_type:
// "single" gives the single sphere, anything else the ordinary panorama. An unknown or missing
// type ends up as the plain view.
CameraParams Config::parseCamera(const XmlNode &node)
{
    const XmlNode &e = node;
    CameraParams c;
    const QString type = attr(e, "type");
    if (type == QLatin1String("pano"))
        c.type = attr(e, "sphere_type") == QLatin1String("single") ? VIEW_SINGLE_SPHERE : VIEW_PANO;
    else if (type == QLatin1String("pano_cylinder"))
        c.type = VIEW_CYLINDER;
    else if (type == QLatin1String("pano_reactor"))
        c.type = VIEW_REACTOR;
    else
        c.type = VIEW_PLAIN;
    c.phi = floatAttr(e, "phi", "0.0");
    c.theta = floatAttr(e, "theta", "1.0");
    c.theta_min = floatAttr(e, "theta_min", "-1");
    c.theta_max = floatAttr(e, "theta_max", "-1");
    const QString unroll = attr(e, "sphere_unroll_type", QStringLiteral("none"));
    // writeProfile stores this number, not the word, so renumbering would change the meaning of
    // profiles already in the store.
    c.sphere_unroll_type = unroll == QLatin1String("wall_unroll") ? 1
        : unroll == QLatin1String("ceiling_unroll")               ? 2
                                                                  : 0;
    return c;
}

// Uses the vector reader of the up element for the axis, so fewer than three numbers give a zero
// axis here too.
Cone Config::parseCone(const XmlNode &node)
{
    const XmlNode &e = node;
    Cone c;
    c.axis = parseUpVector(attr(e, "axis", QStringLiteral("0 0 0")));
    c.angle = floatAttr(e, "angle", "1000.0");
    return c;
}

Border Config::parseBorder(const XmlNode &node)
{
    const XmlNode &e = node;
    Border b;
    const QString type = attr(e, "type");
    // An unknown or missing type counts as 0, the same as a border that is neither filled nor
    // mirrored.
    b.type = type == QLatin1String("fill") ? 1 : type == QLatin1String("mirror") ? 2 : 0;
    // Qt reads eight hex digits as alpha, red, green, blue, so the default is opaque black. Text
    // that is no colour ends in the same black through the check below.
    const QColor color(attr(e, "color", QStringLiteral("#ff000000")));
    b.color = color.isValid() ? color : QColor(0, 0, 0, 255);
    return b;
}
