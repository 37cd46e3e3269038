#include "app/ImageCache.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QStandardPaths>

ImageCache *ImageCache::instance()
{
    static ImageCache cache;
    return &cache;
}

QString ImageCache::cacheFolder() const
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/imagecache/");
}

QString ImageCache::cacheFilePath(const QUrl &url, int quality, int variant) const
{
    // The address is hashed: it may be long, hold characters no file system
    // takes, or carry credentials that must not show up in a file name.
    QString name = QString::fromLatin1(
        QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha1).toHex());
    if (quality >= 0)
        name += QStringLiteral("_q%1").arg(quality);
    if (variant >= 0)
        name += QStringLiteral("_v%1").arg(variant);
    const QString suffix = QFileInfo(url.path()).suffix();
    if (!suffix.isEmpty() && suffix.size() <= 5)
        name += QLatin1Char('.') + suffix.toLower();
    return cacheFolder() + name;
}
