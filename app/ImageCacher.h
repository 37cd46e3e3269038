#pragma once

// The worker of the QML picture `CachedImage`: keeps one JPEG file per
// (camera, thumbnail address) in "image_cache" of the application data
// location, shows a cached file at once, shows an older thumbnail of the same
// camera while a new one downloads, and removes the camera's older
// thumbnails once a new one has arrived.
//
// Only a picture is ever stored, and it replaces the old file only once it
// is completely written. Redirections are followed by hand, at most ten, to
// http or https only and never from https down to http.
//
// GUI thread only (created by the QML engine).

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>

class ImageCacher : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 10;
    // A peer that stops sending ends the download after this long.
    static constexpr int kTransferTimeoutMs = 30000;

    explicit ImageCacher(QObject *parent = nullptr);
    ~ImageCacher() override;

    Q_INVOKABLE void checkImageUrl(QString imageUrl, int cameraId);

    // The cache folder, ending with "/".
    QString cacheFolder() const { return m_cacheFolder; }
    // The file of a (camera, address) pair: "<camera>_" (none for -1), the
    // MD5 of the address text in hexadecimal and ".jpg".
    QString cacheFilePathFor(int cameraId, const QString &imageUrl) const;
    bool isDownloading() const { return m_reply != nullptr; }

signals:
    void showImage(QString url);

private slots:
    void getReplyFinished();

private:
    QString cachedFilePath();
    QString findOldCachedImage();
    void removeOldFiles();
    void downloadImage();
    void abortReply();

    // ---- GUI thread only ----
    QString m_cacheFolder;
    QString m_imageUrl;
    QString m_filePath;
    int m_cameraId = -1;
    std::unique_ptr<QNetworkAccessManager> m_manager; // one per download
    QPointer<QNetworkReply> m_reply;                  // owned by m_manager
    int m_redirects = 0;
    bool m_logging = false;
};
