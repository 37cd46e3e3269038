#pragma once

#include <QString>

namespace zd::media {

// The RTSP transport order of the configuration (0 TCP then UDP, 1 UDP then
// TCP, 2 TCP only, 3 UDP only).
int configuredConnectOrder();

} // namespace zd::media
