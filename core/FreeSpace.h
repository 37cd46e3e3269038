#pragma once

#include <QString>
#include <functional>

namespace zd::storage {

// Bytes available to this user on the volume that holds `path` (or would
// hold it: the nearest existing folder above a path not made yet); -1 when
// no volume can be read.
qint64 availableBytes(const QString &path);

// True when the volume of `path` has `limit` bytes or fewer available. A
// volume that cannot be read is not called full: writing there fails on its
// own, with the writer's error, rather than with a storage message that may
// not be true.
bool atOrBelow(const QString &path, qint64 limit);

// Tests set a probe in place of the file system; an empty function restores
// the real one. GUI thread only, like its callers.
using FreeSpaceProbe = std::function<qint64(const QString &path)>;
void setFreeSpaceProbe(FreeSpaceProbe probe);

} // namespace zd::storage
