#pragma once

#include <QString>
#include <QUrl>

// The preview-image cache of the shell. Pictures are kept in the folder
// "imagecache" of the application's cache location, one file per address,
// quality and variant.
class ImageCache {
public:
    static ImageCache *instance();

    // Where the picture of `url` is kept for the given quality and variant
    // (-1 for either: none given). Computes the name only; touches no file.
    QString cacheFilePath(const QUrl &url, int quality, int variant) const;

    // The cache folder, ending with "/".
    QString cacheFolder() const;

private:
    ImageCache() = default;
};
