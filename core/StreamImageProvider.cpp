/*
 * Keeps one map from ids to shared, read-only pictures and answers QML's picture requests from it.
 * setImage and clearImages change the map while requestImage and imageCount read it, each under
 * m_lock. The slow work, copying and freeing pixels, is left until the lock has been released.
 */
#include "core/StreamImageProvider.h"

StreamImageProvider::StreamImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{}

StreamImageProvider::~StreamImageProvider() = default;

QImage StreamImageProvider::requestImage(const QString &id, QSize *, const QSize &)
{
    std::shared_ptr<const QImage> found;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        found = m_images.value(id);
    }
    // A deep copy made outside the lock: a picture replaced meanwhile stays
    // alive through `found` until the copy is done.
    if (!found)
        return QImage();
    return found->copy();
}

void StreamImageProvider::setImage(const QString &id, QImage *image)
{
    // Declared before the lock guard and so destroyed after it: the old pixels are freed once
    // m_lock is released.
    std::shared_ptr<const QImage> replaced;
    std::lock_guard<std::mutex> locker(m_lock);
    auto it = m_images.find(id);
    if (it != m_images.end()) {
        replaced = std::move(it.value());
        if (image)
            it.value() = std::shared_ptr<const QImage>(image);
        else
            m_images.erase(it);
    } else if (image) {
        m_images.insert(id, std::shared_ptr<const QImage>(image));
    }
}

void StreamImageProvider::clearImages()
{
    QMap<QString, std::shared_ptr<const QImage>> old;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        old.swap(m_images);
    }
}

int StreamImageProvider::imageCount() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_images.size();
}
