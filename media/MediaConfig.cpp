/*
 * Reads the transport order afresh from the shared configuration on every call.
 */
#include "media/MediaConfig.h"

#include "core/Config.h"

namespace zd::media {

int configuredConnectOrder()
{
    return Config::instance()->connectOrder.load();
}

} // namespace zd::media
