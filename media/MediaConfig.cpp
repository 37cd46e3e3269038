#include "media/MediaConfig.h"

namespace media {

int configuredConnectOrder()
{
    return 0;
}

} // namespace media
