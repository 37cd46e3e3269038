/*
 * Makes the shared enumerations known to QML and to Qt's meta-type system, and maps orientation
 * values to text keys.
 */
#include "core/ZDTypes.h"

#include <QtQml>

void ZDTypes::registerTypes()
{
    qmlRegisterUncreatableType<ZDTypes>("CppImport", 1, 0, "ZDTypes", QStringLiteral("NOT MAY CREATE"));
    // Queued connections look argument types up by name, so these strings must match the signal
    // signatures.
    qRegisterMetaType<ZDTypes::FotaRequestResult>("ZDTypes::FotaRequestResult");
    qRegisterMetaType<ZDTypes::ZDOrientation>("ZDTypes::ZDOrientation");
}

QString ZDTypes::orientationKey(int orientation)
{
    switch (orientation) {
    case AUTO: return QStringLiteral("auto");
    case CEILING: return QStringLiteral("brenn_ceiling");
    case TABLE: return QStringLiteral("brenn_desk");
    case WALL_LENS_UP_DOWN: return QStringLiteral("brenn_wall_h1");
    case WALL_LENS_SIDES: return QStringLiteral("brenn_wall_v1");
    default: return QString();
    }
}
