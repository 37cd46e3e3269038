/*
 * Serves two constant tables, camera models and mount orientations, linked by number: an
 * orientation lists the camera-type rows it suits. Both are built on first use and not changed
 * afterwards, so threads read them without a lock. Camera rows go out as copies, orientation rows
 * as references into the table, and a bad index or key gives an empty or undefined row instead of
 * an error.
 */
#include "core/CameraTables.h"

#include <array>

namespace {

// Row positions are part of the interface: the orientation rows and Config::getProfileAt() refer
// to camera types by number, so a new row belongs at the end.
const std::array<CameraTypeInfo, 6> &cameraTypes()
{
    static const std::array<CameraTypeInfo, 6> rows = {{
        {QStringLiteral("Generic"), QString(), QStringLiteral("generic.png"), false, 0},
        {QStringLiteral("Orla"), QString(), QStringLiteral("orla.png"), false, 1},
        {QStringLiteral("Brenn"), QString(), QStringLiteral("brenn.png"), false, 1},
        {QStringLiteral("Cylinder"), QString(), QStringLiteral("cylinder.png"), true, 2},
        {QStringLiteral("Equirectangular"), QString(), QStringLiteral("equirectangular.png"), true, 3},
        {QStringLiteral("Zizirev"), QString(), QStringLiteral("reactor.png"), true, 5},
    }};
    return rows;
}

constexpr float kPi = 3.14159265358979f;

MountOrientation row(const char *name, const char *key, QVector3D up, int id, const char *model, const char *pose,
                     QList<int> types, bool inverted, float phi, float theta)
{
    MountOrientation r;
    r.name = QString::fromLatin1(name);
    r.key = QString::fromLatin1(key);
    r.upVector = up;
    r.id = id;
    // Without both parts the icon paths stay empty. "orla" and "ceil" give
    // "orla_icons/orla_ceil.png" and "orla_icons/dark_orla_ceil.png".
    if (model && pose) {
        const QString file = QStringLiteral("%1_%2.png").arg(QLatin1String(model), QLatin1String(pose));
        const QString folder = QStringLiteral("%1_icons/").arg(QLatin1String(model));
        r.lightIcon = folder + file;
        r.darkIcon = folder + QStringLiteral("dark_") + file;
    }
    r.cameraTypes = types;
    r.inverted = inverted;
    r.phi = phi;
    r.theta = theta;
    return r;
}

struct Tables {
    MountOrientation undefined;
    std::array<MountOrientation, 13> rows;

    Tables()
    {
        const QList<int> first{0};
        // Row numbers in the camera-type table, not view types.
        const QList<int> second{1, 2, 3, 5};
        const float p32 = 3.0f * kPi / 2.0f, p2 = kPi / 2.0f, p34 = 3.0f * kPi / 4.0f;

        undefined = row("UNDEFINED", "", QVector3D(), -1, nullptr, nullptr, {}, false, 0, 0);
        undefined.lightIcon = QStringLiteral("ORIENTATION_UNDEFINED");
        // Each row's position equals its id and its MountOrientationIndex value; keep the three in
        // step.
        rows[0] = row("Plain", "plain", QVector3D(), 0, nullptr, nullptr, {}, false, 0, 0);
        rows[0].lightIcon = QStringLiteral("ORIENTATION_PLAIN");
        rows[1] = row("Wall", "wall", {-1, 0, 0}, 1, "orla", "sidewal", first, false, p32, p2);
        rows[2] = row("Ceiling", "ceiling", {0, -1, 0}, 2, "orla", "ceil", first, false, 0, p34);
        rows[3] = row("Desktop", "desk", {0, 1, 0}, 3, "orla", "fl", first, false, 0, p34);
        rows[4] = row("Corner", "corner", {1, 1, 0}, 4, "orla", "corner", first, false, kPi, 0);
        // Display names repeat (row 2 is "Ceiling" too), so a row is told apart by its key or id.
        rows[5] = row("Ceiling", "brenn_ceiling", {1, 0, 0}, 5, "brenn", "ceil", second, false, p32, p2);
        rows[6] = row("Desktop", "brenn_desk", {-1, 0, 0}, 6, "brenn", "floor", second, false, p32, p2);
        rows[7] = row("Horizontal", "brenn_wall_h1", {0, -1, 0}, 7, "brenn", "horizontal", second, true, 0, p34);
        rows[8] = row("Horizontal Inv", "brenn_wall_h2", {0, 1, 0}, 8, "brenn", "horizontal", second, false, 0, p34);
        rows[9] = row("Vertical", "brenn_wall_v1", {0, 0, 1}, 9, "brenn", "vertical", second, true, kPi, 0);
        rows[10] = row("Vertical Inv", "brenn_wall_v2", {0, 0, -1}, 10, "brenn", "vertical", second, false, kPi, 0);
        rows[11] = row("Custom", "", QVector3D(), 11, nullptr, nullptr, {}, false, 0, 0);
        rows[11].lightIcon = QStringLiteral("ORIENTATION_CUSTOM");
        rows[12] = row("Auto", "auto", {0, -1, 0}, 12, nullptr, nullptr, second, false, 0, p34);
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

} // namespace

CameraTypeInfo cameraTypeAt(int index)
{
    if (index < 0 || index >= int(cameraTypes().size()))
        return CameraTypeInfo();
    return cameraTypes()[size_t(index)];
}

int cameraTypeCount()
{
    return int(cameraTypes().size());
}

const MountOrientation &orientationAt(int index)
{
    const Tables &t = tables();
    // A negative index becomes a huge unsigned number, so this one test catches -1 as well as 13.
    if (unsigned(index) >= t.rows.size())
        return t.undefined;
    return t.rows[size_t(index)];
}

int orientationCount()
{
    return int(tables().rows.size());
}

const MountOrientation &orientationByKey(const QString &key)
{
    const Tables &t = tables();
    // The Custom row has an empty key, so without this test an empty key would find that row.
    if (key.isEmpty())
        return t.undefined;
    for (const MountOrientation &r : t.rows) {
        if (r.key == key)
            return r;
    }
    return t.undefined;
}

int orientationIndexById(int id)
{
    const Tables &t = tables();
    for (size_t i = 0; i < t.rows.size(); ++i) {
        if (t.rows[i].id == id)
            return int(i);
    }
    // Passed to orientationAt(), -1 leads to the undefined row.
    return -1;
}

const MountOrientation &undefinedOrientationRow()
{
    return tables().undefined;
}
