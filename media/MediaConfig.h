#pragma once

#include <QString>

namespace media {

// The RTSP transport order of the configuration (0 TCP then UDP, 1 UDP then
// TCP, 2 TCP only, 3 UDP only).
int configuredConnectOrder();

// A configured stream address as something the media library can open (the
// program's own address prefixes resolved; network addresses unchanged).
QString resolveStreamAddress(const QString &address);

} // namespace media
