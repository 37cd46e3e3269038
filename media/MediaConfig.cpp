#include "media/MediaConfig.h"

#include "core/Config.h"

#include <QCoreApplication>
#include <QDir>

namespace media {

int configuredConnectOrder()
{
    return Config::instance()->connectOrder.load();
}

QString resolveStreamAddress(const QString &address)
{
    const QString appDir = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    if (address.startsWith(QLatin1String("file:///")))
        return address.mid(7);
    for (const char *prefix : {"bundle://", "bundle:", "file://", "file:"}) {
        const QLatin1String p(prefix);
        if (address.startsWith(p))
            return QDir::cleanPath(appDir + address.mid(p.size()));
    }
    return address;
}

} // namespace media
