/*
 * Answers a request for a picture with a cached file, a download, or an older file followed by a
 * download. A request cancels the running transfer, then the lookup sets m_filePath; this must
 * come before the download, which writes there when it ends. The finished handler either starts
 * the next hop of a redirection or checks, stores and shows the body, then deletes the camera's
 * older files. One reply and one manager are current at a time, and abortReply retires both.
 */
#include "app/ImageCacher.h"

#include "app/PictureLimits.h"

#include "core/Network.h"
#include "core/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>

ImageCacher::ImageCacher(QObject *parent)
    : QObject(parent)
    , m_cacheFolder(QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/image_cache/"))
{
    // The cameras' pictures are the user's own, like the settings.
    if (QDir().mkpath(m_cacheFolder))
        QFile::setPermissions(m_cacheFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

ImageCacher::~ImageCacher()
{
    if (m_logging)
        qDebug() << Q_FUNC_INFO;
    abortReply();
}

// Camera 7 gives "7_" plus 32 hexadecimal digits plus ".jpg". findOldCachedImage and
// removeOldFiles build the same "7_" prefix themselves, so the form must change in all three
// places together.
QString ImageCacher::cacheFilePathFor(int cameraId, const QString &imageUrl) const
{
    const QString prefix = cameraId == -1 ? QString() : QString::number(cameraId) + QLatin1Char('_');
    const QByteArray digest = QCryptographicHash::hash(imageUrl.toUtf8(), QCryptographicHash::Md5).toHex();
    return m_cacheFolder + prefix + QString::fromLatin1(digest) + QStringLiteral(".jpg");
}

// Sets m_filePath even when no file is found, since that is where getReplyFinished later stores
// the download.
QString ImageCacher::cachedFilePath()
{
    m_filePath = cacheFilePathFor(m_cameraId, m_imageUrl);
    if (QFileInfo::exists(m_filePath)) {
        if (m_logging)
            qDebug().noquote() << "[ImageCacher]: Image found: " + m_filePath;
        return m_filePath;
    }
    if (m_logging)
        qDebug() << "[ImageCacher]: Cached image not found";
    return QString();
}

void ImageCacher::checkImageUrl(QString imageUrl, int cameraId)
{
    // Must come before the members change: an earlier download finishing later would otherwise
    // store its picture under the new request's path.
    abortReply();
    if (m_logging)
        qDebug().noquote() << "[ImageCacher]: url: " + imageUrl + ", cameraId: " + QString::number(cameraId);
    m_imageUrl = imageUrl;
    m_cameraId = cameraId;
    // Reset here and not in downloadImage, which runs again for each hop and would make the limit
    // useless.
    m_redirects = 0;
    const QString cached = cachedFilePath();
    if (!cached.isEmpty()) {
        emit showImage(localFileAddress(cached));
        return;
    }
    // Files for camera -1 carry no prefix, so no older one can be found. An older picture only
    // fills the wait: the download still starts, and showImage may be emitted twice.
    if (cameraId != -1) {
        const QString old = findOldCachedImage();
        if (!old.isEmpty())
            emit showImage(localFileAddress(old));
    }
    downloadImage();
}

// Takes the first match in unsorted directory order, not the newest. The underscore in the prefix
// keeps camera 1 from matching "12_".
QString ImageCacher::findOldCachedImage()
{
    const QString prefix = QString::number(m_cameraId) + QLatin1Char('_');
    const QFileInfoList files = QDir(m_cacheFolder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : files) {
        if (info.fileName().startsWith(prefix)) {
            if (m_logging)
                qDebug().noquote() << "[ImageCacher]: Found old cached image: " + info.fileName();
            return info.filePath();
        }
    }
    if (m_logging)
        qDebug() << "[ImageCacher]: Old cached image not found";
    return QString();
}

void ImageCacher::removeOldFiles()
{
    const QString prefix = QString::number(m_cameraId) + QLatin1Char('_');
    const QFileInfoList files = QDir(m_cacheFolder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : files) {
        // The test of m_logging stands last so that removal happens whether or not logging is on.
        if (info.filePath() != m_filePath && info.fileName().startsWith(prefix) && QFile::remove(info.filePath())
            && m_logging)
            qDebug().noquote() << "[ImageCacher]: Removed old file: " + info.fileName();
    }
}

void ImageCacher::downloadImage()
{
    if (m_logging)
        qDebug().noquote() << "[ImageCacher]: Start download image: " + m_imageUrl;
    // Callers run abortReply first; replacing a manager still held here would delete it at once,
    // possibly inside its own signal.
    m_manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request{QUrl(m_imageUrl)};
    // No Accept-Encoding of our own: the access manager then asks for the
    // encodings it can undo and hands over the decoded picture.
    request.setRawHeader("Content-Type", "image/jpeg");
    request.setRawHeader("Connection", "keep-alive");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &ImageCacher::getReplyFinished);
    // The body stays in memory until it ends: one that never does is cut off.
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // The total is -1 when the peer declares no length, so the bytes received are checked too.
        // A larger declared length ends the transfer early.
        if (received > kMaxPictureBytes || total > kMaxPictureBytes) {
            qWarning().noquote() << "[ImageCacher]: picture too large:"
                                 << QUrl(m_imageUrl).toDisplayString(QUrl::RemoveUserInfo);
            abortReply();
        }
    });
}

void ImageCacher::getReplyFinished()
{
    QNetworkReply *reply = m_reply;
    // Only the current reply is handled; a signal from one already replaced is dropped.
    if (!reply || sender() != reply)
        return;
    if (reply->error() == QNetworkReply::NoError) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty()) {
            if (m_logging)
                qDebug() << "[ImageCacher]: Need redirect";
            // The target may be relative, such as "/new.jpg", and is completed from the address of
            // this hop.
            const QUrl resolved = reply->url().resolved(target);
            // Counted before comparing: hops 1 to 10 may pass, the 11th is refused.
            if (++m_redirects > kMaxRedirects || !NetworkRequest::redirectAllowed(reply->url(), resolved)) {
                qWarning().noquote() << "[ImageCacher]: redirection refused:"
                                     << resolved.toDisplayString(QUrl::RemoveUserInfo);
                abortReply();
                return;
            }
            // The file path stays: the picture is kept under the address first asked for.
            m_imageUrl = resolved.toString();
            abortReply();
            downloadImage();
            return;
        }
        const QByteArray data = reply->readAll();
        // Decoded only as a test; the bytes stored are those received.
        if (readBoundedPicture(data).isNull()) {
            qWarning().noquote() << "[ImageCacher]: not a picture:"
                                 << QUrl(m_imageUrl).toDisplayString(QUrl::RemoveUserInfo);
        } else {
            QSaveFile file(m_filePath);
            // Unbuffered: a buffered save file commits even when its closing flush
            // failed on a full disk, leaving a truncated file under the name.
            if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
                && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && file.write(data) == data.size() && file.commit()) {
                // Shown before the older files go, so the new picture is announced while the old
                // one still exists.
                emit showImage(localFileAddress(m_filePath));
                removeOldFiles();
            } else {
                qWarning().noquote() << "[ImageCacher]: Can't open file for writing: " + m_filePath;
            }
        }
    } else if (m_logging) {
        qDebug() << "[ImageCacher]: File download error: " << reply->error();
    }
    abortReply();
}

void ImageCacher::abortReply()
{
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        if (reply->isRunning()) {
            // abort() emits finished before it returns, which would otherwise call
            // getReplyFinished from in here.
            disconnect(reply, &QNetworkReply::finished, this, &ImageCacher::getReplyFinished);
            reply->abort();
        }
        reply->deleteLater();
    }
    if (m_manager)
        m_manager.release()->deleteLater(); // may be inside its own signal right now
}
