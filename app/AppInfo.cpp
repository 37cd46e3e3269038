/*
 * Registers the fixed title and version with Qt as application-wide values.
 */
#include "app/AppInfo.h"

#include <QCoreApplication>

namespace AppInfo {

void applyToApplication()
{
    QCoreApplication::setApplicationName(kWindowTitle);
    QCoreApplication::setApplicationVersion(kSoftwareVersion);
}

} // namespace AppInfo
