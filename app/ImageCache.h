#pragma once

// The preview-image cache of the shell: local copies of the preview pictures
// of configured sources in the folder "imagecache" of the cache location,
// one file per (address, quality, variant). The player's drawer asks it for
// file names and for the best cached copy of a picture (any thread); the
// download side fetches preview pictures, at most four at a time with a
// waiting list for the rest, and writes each with a 400-pixel thumbnail.
//
// A stored picture is never a damaged one: a body that is not a picture is
// refused, and files are replaced only once completely written.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

class Network;
class QImage;
struct Source;
// The signals carry the source by address, also across queued connections.
Q_DECLARE_OPAQUE_POINTER(Source *)
Q_DECLARE_METATYPE(Source *)

class ImageCache : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxDownloads = 4;
    static constexpr int kTimeoutMs = 10000;
    // Shorter replies are error pages or nothing at all.
    static constexpr int kMinImageBytes = 32;
    static constexpr int kThumbnailQuality = 80;

    // The one cache of the process; the download side lives on the thread
    // that asks first (the program asks at start, on the GUI thread).
    static ImageCache *instance();
    explicit ImageCache(QObject *parent = nullptr);
    ~ImageCache() override;

    // Where the picture of `url` is kept for the given quality (-1: the
    // thumbnail "s") and variant (-1: none; else "_P<variant>.jpg" is added).
    // Computes the name only; reads no member state.
    QString cacheFilePath(const QUrl &url, int quality, int variant) const;
    // The first cached file of the preferred quality, 0, 1 or the thumbnail.
    QString findCachedFile(const QUrl &url, int preferredQuality) const;
    // The cache folder, ending with "/".
    QString cacheFolder() const;

    // Writes the thumbnail of a cached picture: fitted into the thumbnail
    // box (400 pixels wide, 800 at the most high), JPEG of quality 80, at
    // `path` with its last character replaced by "s" (the thumbnail quality
    // of the same address). False when nothing was written.
    static bool makeThumbnail(const QImage &image, const QString &path);

    void requestImage(Source *source);
    bool startDownload(Source *source);
    // Ends the running downloads and fetches nothing after (application
    // quit, while the network layer can still be torn down).
    void shutDown();
    Source *takeSourceForUrl(const QUrl &url);
    static void seedFromResources();

    int runningCount() const { return m_running.size(); }
    int waitingCount() const { return m_waiting.size(); }

signals:
    void imageDownloadComplete(Source *pSource);
    void imageDownloadError(Source *pSource);

private slots:
    void onDownloadComplete(QUrl url, QByteArray data);
    void onError(int code, QString message, QUrl url);

private:
    // ---- the creating thread only ----
    std::unique_ptr<Network> m_network;
    QList<Source *> m_running;
    QList<Source *> m_waiting;
};
