#include "media/MediaConfig.h"

#include "core/Config.h"
#include "core/Paths.h"

namespace media {

int configuredConnectOrder()
{
    return Config::instance()->connectOrder.load();
}

QString resolveStreamAddress(const QString &address)
{
    return resolveResourcePath(address);
}

} // namespace media
