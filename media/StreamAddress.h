#pragma once

#include <QString>

namespace media {

// The address as it may appear in a log: any user and password replaced by
// "***" (rtsp://***@host/...). Addresses without user info come back unchanged.
QString maskAddress(const QString &address);

} // namespace media
