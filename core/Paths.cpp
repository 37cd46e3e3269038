/*
 * Translates between the program's address forms and local paths, and decides where pictures,
 * videos and cached images are kept. resolveResourcePath() is the step that a new gallery folder,
 * the video folders and cached images pass through on their way to a plain path;
 * localFileAddress() goes the other way. The gallery folder is a setting kept through Lib360Utils,
 * with a default under the system's pictures folder. Names in the image cache come from a function
 * that the program must install before the first lookup.
 */
#include "core/Paths.h"

#include "core/Lib360Utils.h"
#include "core/ViewMath.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

const QString fileUrlPrefix = QStringLiteral("file:///");

namespace {

const QString kBundleLong = QStringLiteral("bundle://");
const QString kBundle = QStringLiteral("bundle:");
const QString kFileLong = QStringLiteral("file://");
const QString kFile = QStringLiteral("file:");
const QString kGalleryKey = QStringLiteral("gallery_paths");
const QString kBrenn = QStringLiteral("/Brenn");

QString programFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Qt's lookup needs an application object; before there is one the link to the running
    // executable is followed, and canonicalPath() drops the file name: /opt/x/prog gives /opt/x.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace

QByteArray applicationDirPath()
{
    return (programFolder() + QLatin1Char('/')).toUtf8();
}

QString resolveResourcePath(const QString &address)
{
    QString path = address;
    if (path.startsWith(kBundle)) {
        path.remove(path.startsWith(kBundleLong) ? kBundleLong : kBundle);
        path.prepend(QString::fromUtf8(applicationDirPath()));
    }
    if (path.startsWith(fileUrlPrefix)) {
        path.remove(fileUrlPrefix);
#ifndef Q_OS_WIN
        // "file:///C:/x" leaves "C:/x"; here absolute paths start with the
        // slash that the prefix consumed.
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
#endif
    } else if (path.startsWith(kFile)) {
        path.remove(path.startsWith(kFileLong) ? kFileLong : kFile);
        path.prepend(QString::fromUtf8(applicationDirPath()));
    }
    return path;
}

QString localFileAddress(const QString &path)
{
#ifndef Q_OS_WIN
    if (path.startsWith(QLatin1Char('/')))
        return kFileLong + path;
#endif
    return fileUrlPrefix + path;
}

QString pathInFolder(const QString &folder, const QString &name)
{
    return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

QString freeFileName(const QString &folder, const QString &name, const QString &suffix)
{
    const auto taken = [&folder](const QString &file) {
        const QFileInfo info(folder + QLatin1Char('/') + file);
        // exists() follows links and is false for a dangling one, yet the name is taken.
        return info.exists() || info.isSymLink();
    };
    QString file = name + suffix;
    // clip.mp4 is followed by clip_2.mp4, clip_3.mp4 and so on; the search stops at clip_9999.mp4.
    for (int n = 2; taken(file) && n < 10000; ++n)
        file = name + QLatin1Char('_') + QString::number(n) + suffix;
    return file;
}

QString galleryPath(bool asUrl)
{
    QString folder = Lib360Utils::instance()->getQSettingsVal(kGalleryKey);
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + kBrenn;
        // A fresh account may not have its pictures folder yet.
        if (!QFileInfo::exists(folder))
            QDir().mkpath(folder);
    }
    return asUrl ? localFileAddress(folder) : folder;
}

void setGalleryPath(const QString &path)
{
    // Stored resolved, so galleryPath() gets a plain path even when a file: address was given
    // here.
    Lib360Utils::instance()->setQSettingsVal(kGalleryKey, resolveResourcePath(path));
}

QStringList videoFolders()
{
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + kBrenn + QLatin1Char('/');
    if (!QFileInfo::exists(movies))
        QDir().mkpath(movies);
    return {kFileLong, movies};
}

QStringList videoFiles()
{
    const QStringList filters{QStringLiteral("*.mp4*"), QStringLiteral("*.ts*")};
    const QStringList folders = videoFolders();
    qDebug() << "videoFolders" << folders;
    QStringList files;
    for (const QString &folder : folders) {
        const QDir dir(resolveResourcePath(folder));
        const QStringList names = dir.entryList(filters, QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QString &name : names)
            files.append(folder + name);
    }
    return files;
}

namespace {
// Set once by the program before any lookup; read from any thread after.
ImageCacheNamer &imageCacheNamer()
{
    static ImageCacheNamer namer;
    return namer;
}
} // namespace

void setImageCacheNamer(ImageCacheNamer namer)
{
    imageCacheNamer() = std::move(namer);
}

QString imageCacheFilePath(const QUrl &address, int quality, int variant)
{
    const ImageCacheNamer &namer = imageCacheNamer();
    return namer ? namer(address, quality, variant) : QString();
}

QString cachedImageFileUrl(const QString &imageAddress, bool raw)
{
    const ImageCacheNamer &namer = imageCacheNamer();
    if (!namer)
        return QString(); // no cache in this process: nothing is cached
    const QString path = namer(QUrl(imageAddress), -1, -1);
    if (raw)
        return path;
    // From here on only a file that exists gets an address; the raw path above is returned
    // unchecked.
    const QString local = resolveResourcePath(path);
    return QFileInfo::exists(local) ? localFileAddress(local) : QString();
}

QString webCacheFileName(const QUrl &address, const QString &folder, const QString &suffix)
{
    // The digest covers the whole address, query included, so two addresses with the same file
    // name get different cache files.
    const QByteArray digest = QCryptographicHash::hash(address.toString().toUtf8(), QCryptographicHash::Md5).toHex();
    const QString fileName = address.fileName(QUrl::FullyDecoded);
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // a.tar.gz gives gz; a name without a dot gives nothing, and the result then ends in a bare
    // dot.
    QString extension = dot < 0 ? QString() : fileName.mid(dot + 1);
    // The extension comes decoded from the address: a control character
    // (NUL above all) or a separator in it names no file, or another one.
    for (const QChar c : qAsConst(extension)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\')) {
            extension.clear();
            break;
        }
    }
    return cacheDirPath() + folder + QLatin1Char('/') + QString::fromLatin1(digest) + suffix + QLatin1Char('.')
        + extension;
}
