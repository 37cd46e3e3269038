#pragma once

#include <QImage>
#include <QMap>
#include <QQuickImageProvider>
#include <memory>
#include <mutex>

// Hands the camera preview pictures to QML ("image://streamimages/<id>").
// The preview fetcher stores pictures from its worker thread, a new preview
// cycle clears them from another, and the QML engine reads them from its
// image loader thread: every access goes through one lock.
class StreamImageProvider : public QQuickImageProvider {
public:
    StreamImageProvider();
    ~StreamImageProvider() override;

    // A copy of the picture stored under `id`, at its stored size; an empty
    // image when none is stored (the request leaves nothing behind).
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // Stores `image` under `id` and owns it; a picture stored there before is
    // deleted. A null pointer removes the entry.
    void setImage(const QString &id, QImage *image);
    // Deletes every stored picture.
    void clearImages();
    int imageCount() const;

private:
    // ---- guarded by m_lock (fetcher, preview-cycle and QML loader threads) ----
    mutable std::mutex m_lock;
    QMap<QString, std::shared_ptr<const QImage>> m_images;
};
