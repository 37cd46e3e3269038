/*
 * Keeps the derived parts of the lens records in step with the numbers they come from, converts
 * colour polynomials to and from text, and holds the shared built-in profiles. Each rotation or
 * convergence setter stores its number and rebuilds from all the current ones, so the setters may
 * be called in either order. displayName() recognises special profiles by the names of the
 * built-ins.
 */
#include "core/Profile.h"

#include <QtMath>

#include <algorithm>

void LensRotation::setShiftPhi(float degrees)
{
    shift_phi = degrees;
    rebuild();
}

void LensRotation::setShiftTheta(float degrees)
{
    shift_theta = degrees;
    rebuild();
}

void LensRotation::rebuild()
{
    // The theta tilt happens about the x axis as turned by phi, so the two
    // angles behave like azimuth and elevation of the lens axis.
    QMatrix4x4 turn;
    // This turn only finds the tilt axis: phi 90 moves it from x to y. Phi is not applied to the
    // matrix itself, so with shift_theta 0 the matrix stays identity whatever phi is.
    turn.rotate(shift_phi, 0.0f, 0.0f, 1.0f);
    const QVector3D axis = turn.map(QVector3D(1.0f, 0.0f, 0.0f));
    matrix.setToIdentity();
    matrix.rotate(shift_theta, axis);
}

void LensConvergence::setValue(float v)
{
    value = v;
    rebuild();
}

void LensConvergence::setPhi(float degrees)
{
    phi = degrees;
    rebuild();
}

void LensConvergence::rebuild()
{
    // Polar to cartesian: value 2 at phi 90 gives a shift of about (0, 2, 0).
    const double a = double(phi) * M_PI / 180.0;
    translation.setToIdentity();
    translation.translate(float(value * std::cos(a)), float(value * std::sin(a)), 0.0f);
    inverse = translation.inverted();
}

void ColorCorrectionPolyfit::setCoefficients(const QString &text, int channel)
{
    if (channel < 0 || channel > 2)
        return;
    QString source = text;
    if (source.isEmpty()) {
        source = defaultCoefficientText[channel];
        if (source.isEmpty())
            return;
    }
    QVector<double> &list = coefficients[channel];
    list.clear();
    const QStringList parts = source.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        // Skips the empty parts that leading or doubled spaces leave. The green default starts
        // with a space; without this it would gain a leading 0.0 and have seven coefficients
        // instead of six.
        if (part.isEmpty())
            continue;
        list.append(part.toDouble()); // no number gives 0.0, keeping the count
    }
}

QString ColorCorrectionPolyfit::coefficientsText(int channel) const
{
    if (channel < 0 || channel > 2)
        return QString();
    QStringList parts;
    for (double c : coefficients[channel])
        parts << QString::number(c, 'g', 6);
    return parts.join(QLatin1Char(' '));
}

Profile::Profile(const QString &profileName, int cameraType)
    : Profile()
{
    name = profileName;
    camera.type = cameraType;
}

bool DynamicStitchSettings::setSectorStep(int step)
{
    // Stores the nearest allowed value even when the answer is false: step 0 stores 1, step 2000
    // stores 1024.
    sector_step = std::clamp(step, 1, kMaxSectorStep);
    return sector_step == step;
}

bool DynamicStitchSettings::setMaxSectorMatches(int count)
{
    max_sector_matches = std::clamp(count, 0, kMaxSectorMatches);
    return max_sector_matches == count;
}

// Leaves the name, lenses, borders and camera.type alone, so a filled profile is reset only in
// part.
void Profile::resetDefaults()
{
    color = false;
    stripe = false;
    dynamic_stitch = false;
    camera.phi = 0.0f;
    camera.theta = 0.0f;
    camera.theta_min = 0.01f;
    camera.theta_max = 180.0f;
    cone.axis = QVector3D(0.0f, 1.0f, 0.0f);
    cone.angle = 1000.0f;
    scale = 0.001;
}

QString Profile::displayName() const
{
    const QString autoName = builtinAutoDetect()->name;
    // The exact name is tested before the prefix because it would match both: "_a" gives "Auto
    // detect", "_a1" gives "Auto detected".
    if (name == autoName)
        return QStringLiteral("Auto detect");
    if (name.startsWith(autoName))
        return QStringLiteral("Auto detected");
    if (name.startsWith(builtinEmbedded()->name))
        return QStringLiteral("Embedded");
    return name;
}

static bool sameColours(const Semisphere &a, const Semisphere &b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b && a.s1 == b.s1 && a.s2 == b.s2 && a.l == b.l
        && a.color_extra0 == b.color_extra0 && a.color_extra1 == b.color_extra1;
}

bool Profile::operator==(const Profile &o) const
{
    return name == o.name && sameColours(lenses[0], o.lenses[0]) && sameColours(lenses[1], o.lenses[1])
        && camera.type == o.camera.type && cone.angle == o.cone.angle && cone.axis == o.cone.axis
        && border_x0 == o.border_x0 && border_x1 == o.border_x1 && border_y0 == o.border_y0 && border_y1 == o.border_y1;
}

const ProfilePtr &Profile::defaultProfile()
{
    static const ProfilePtr p = std::make_shared<Profile>();
    return p;
}

const ProfilePtr &Profile::builtinVozarIva()
{
    static const ProfilePtr p = std::make_shared<Profile>(QStringLiteral("VozarIva"), VIEW_PLAIN);
    return p;
}

const ProfilePtr &Profile::builtinEmbedded()
{
    static const ProfilePtr p = std::make_shared<Profile>(QStringLiteral("_e"), VIEW_PANO);
    return p;
}

const ProfilePtr &Profile::builtinAutoDetect()
{
    static const ProfilePtr p = std::make_shared<Profile>(QStringLiteral("_a"), VIEW_PANO);
    return p;
}
