#include "media/MediaConfig.h"

#include "core/Config.h"

namespace media {

int configuredConnectOrder()
{
    return Config::instance()->connectOrder.load();
}

} // namespace media
