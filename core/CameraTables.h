#pragma once

// The constant mount-orientation and camera-type tables.

#include <QList>
#include <QString>
#include <QVector3D>

struct CameraTypeInfo {
    QString name;
    QString imageUrl; // empty in every row
    QString lightImage;
    bool advanced = false;
    int viewType = -1; // profile view type the row stands for
};

// Copy of row `index` of the six-row camera-type table; an index outside
// 0..5 gives an empty row (no name, view type -1).
CameraTypeInfo cameraTypeAt(int index);
int cameraTypeCount();

struct MountOrientation {
    QString name;
    QString key;
    QVector3D upVector; // not normalised; (0,0,0) presets no up direction
    int id = -1;
    QString darkIcon;
    QString lightIcon;
    QList<int> cameraTypes;
    bool inverted = false;
    float phi = 0.0f;   // radians
    float theta = 0.0f; // radians

    bool appliesToCameraType(int cameraType) const { return cameraTypes.contains(cameraType); }
};

enum MountOrientationIndex {
    ORIENTATION_PLAIN = 0,
    ORIENTATION_WALL = 1,
    ORIENTATION_CEILING = 2,
    ORIENTATION_DESKTOP = 3,
    ORIENTATION_CORNER = 4,
    ORIENTATION_BRENN_CEILING = 5,
    ORIENTATION_BRENN_DESK = 6,
    ORIENTATION_BRENN_WALL_H1 = 7,
    ORIENTATION_BRENN_WALL_H2 = 8,
    ORIENTATION_BRENN_WALL_V1 = 9,
    ORIENTATION_BRENN_WALL_V2 = 10,
    ORIENTATION_CUSTOM = 11,
    ORIENTATION_AUTO = 12,
    ORIENTATION_UNDEFINED = -1,
};

// Row at `index`; anything outside 0..12 gives the undefined row (id -1).
const MountOrientation &orientationAt(int index);
int orientationCount();
// Case-sensitive; an empty key or no match gives the undefined row.
const MountOrientation &orientationByKey(const QString &key);
int orientationIndexById(int id);
const MountOrientation &undefinedOrientationRow();
