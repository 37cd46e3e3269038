#include "app/ImageCache.h"

#include "app/PictureLimits.h"

#include "core/Network.h"
#include "core/Source.h"
#include "core/ViewMath.h"
#include "media/preview/ThumbnailFit.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtDebug>

namespace {

const QString kFolder = QStringLiteral("imagecache");

// Writes `data` in place of `path` only once all of it is on disk, readable
// by the user only (the pictures of the user's cameras among them).
bool writeWhole(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    // Unbuffered: a buffered save file commits even when its closing flush
    // failed on a full disk, leaving a truncated file under the name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

// The thumbnail beside a cached picture, at the path with its last
// character replaced by "s".
bool ImageCache::makeThumbnail(const QImage &image, const QString &path)
{
    if (image.width() == 0) {
        qDebug("Error: image width=0. Path=%s", qUtf8Printable(path));
        return false;
    }
    // Fitted into a box, not scaled to the width: a picture far taller than
    // wide would make a thumbnail of hundreds of megabytes (and more rows
    // than a JPEG holds), one far wider than tall a thumbnail of no rows.
    const QImage scaled =
        image.scaled(zd::media::fittedThumbnailSize(image.size()), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QString target = path;
    target[target.size() - 1] = QLatin1Char('s');
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(kThumbnailQuality);
    if (!writer.write(scaled))
        return false;
    return writeWhole(target, jpeg);
}

ImageCache *ImageCache::instance()
{
    // Downloads end with the application's event loop, not at static
    // destruction after the application object has gone.
    static ImageCache *made = [] {
        static ImageCache cache;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &cache, &ImageCache::shutDown);
        return &cache;
    }();
    return made;
}

void ImageCache::shutDown()
{
    if (!m_network)
        return;
    m_waiting.clear();
    m_network->abortAllRequests();
    m_network.reset();
    m_running.clear();
}

ImageCache::ImageCache(QObject *parent)
    : QObject(parent)
    , m_network(std::make_unique<Network>(kTimeoutMs))
{
    qRegisterMetaType<Source *>("Source*");
    m_network->setMaxBodyBytes(kMaxPictureBytes);
    connect(m_network.get(), &Network::onDownloadComplete, this, &ImageCache::onDownloadComplete);
    connect(m_network.get(), &Network::onError, this, &ImageCache::onError);
    QDir().mkpath(cacheDirPath() + kFolder);
}

ImageCache::~ImageCache() = default;

QString ImageCache::cacheFolder() const
{
    return cacheDirPath() + kFolder + QLatin1Char('/');
}

QString ImageCache::cacheFilePath(const QUrl &url, int quality, int variant) const
{
    // Addresses that differ only in their credentials or port share a file,
    // and the credentials never show up in a file name.
    QUrl address(url);
    address.setUserInfo(QString());
    address.setPort(-1);
    static const QRegularExpression separators(QStringLiteral("(:|\\?|&|\\\\|\\/|@)+"));
    QString name = address.toString();
    name.replace(separators, QStringLiteral("_"));
    name += QLatin1Char('.') + (quality >= 0 ? QString::number(quality) : QStringLiteral("s"));
    if (variant >= 0)
        name += QStringLiteral("_P") + QString::number(variant) + QStringLiteral(".jpg");
    return cacheDirPath() + kFolder + QLatin1Char('/') + name;
}

QString ImageCache::findCachedFile(const QUrl &url, int preferredQuality) const
{
    for (int quality : {preferredQuality, 0, 1, -1}) {
        const QString path = cacheFilePath(url, quality, -1);
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

bool ImageCache::startDownload(Source *source)
{
    // A source already loading is not fetched again, whether or not all
    // places are taken.
    if (m_running.contains(source))
        return true;
    if (m_running.size() >= kMaxDownloads)
        return false;
    if (!m_network)
        return true; // shut down: nothing is fetched any more
    m_running.append(source);
    m_network->get(source->preview);
    return true;
}

void ImageCache::requestImage(Source *source)
{
    if (!startDownload(source) && !m_waiting.contains(source))
        m_waiting.append(source);
}

Source *ImageCache::takeSourceForUrl(const QUrl &url)
{
    Source *result = nullptr;
    for (int i = 0; i < m_running.size(); ++i) {
        if (QUrl(m_running.at(i)->preview) == url) {
            result = m_running.takeAt(i);
            break;
        }
    }
    if (!m_waiting.isEmpty() && startDownload(m_waiting.first()))
        m_waiting.removeFirst();
    return result;
}

void ImageCache::onDownloadComplete(QUrl url, QByteArray data)
{
    Source *source = takeSourceForUrl(url);
    if (data.size() < kMinImageBytes) {
        emit imageDownloadError(source);
        return;
    }
    // Only a picture is stored: an error page or a cut-off body is not.
    const QImage image = readBoundedPicture(data);
    if (image.isNull()) {
        qWarning().noquote() << "[ImageCache]: not a picture:" << url.toDisplayString(QUrl::RemoveUserInfo);
        emit imageDownloadError(source);
        return;
    }
    const QString path = cacheFilePath(url, 0, -1);
    if (!writeWhole(path, data) || !makeThumbnail(image, path)) {
        qWarning().noquote() << "[ImageCache]: cannot write" << path;
        emit imageDownloadError(source);
        return;
    }
    emit imageDownloadComplete(source);
}

void ImageCache::onError(int, QString, QUrl url)
{
    emit imageDownloadError(takeSourceForUrl(url));
}

void ImageCache::seedFromResources()
{
    const QString resources = QStringLiteral(":/img-resources/images/imagecache/");
    const QString folder = cacheDirPath() + kFolder + QLatin1Char('/');
    QDir().mkpath(folder);
    QDirIterator it(resources, QDir::Files);
    while (it.hasNext()) {
        it.next();
        const QString target = folder + it.fileName();
        if (QFileInfo::exists(target))
            continue;
        if (QFile::copy(it.filePath(), target))
            QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}
