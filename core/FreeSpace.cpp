/*
 * Measures the free space on the volume holding a path, unless an installed probe answers instead,
 * and tests it against a limit.
 */
#include "core/FreeSpace.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace zd::storage {

namespace {
FreeSpaceProbe &probe()
{
    static FreeSpaceProbe installed;
    return installed;
}
} // namespace

qint64 availableBytes(const QString &path)
{
    if (probe())
        return probe()(path);
    // A folder not made yet lives on the volume of its nearest existing parent.
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        // A root is its own parent, so a missing drive would otherwise loop forever.
        if (parent == info.absoluteFilePath())
            return -1;
        info = QFileInfo(parent);
    }
    QStorageInfo volume(info.absoluteFilePath());
    if (!volume.isValid() || !volume.isReady())
        return -1;
    return volume.bytesAvailable();
}

bool atOrBelow(const QString &path, qint64 limit)
{
    const qint64 available = availableBytes(path);
    // Unknown space (-1) gives false; exactly `limit` bytes gives true.
    return available >= 0 && available <= limit;
}

void setFreeSpaceProbe(FreeSpaceProbe p)
{
    // An empty probe brings back the real volume query.
    probe() = std::move(p);
}

} // namespace zd::storage
