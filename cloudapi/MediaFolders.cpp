/*
 * Holds two folder paths and the two preview paths derived from them, and copies the main pair to
 * and from an encrypted map in the store. The getters, set() and toMap() share one lock; store()
 * and restore() go through them and take none themselves.
 */
#include "cloudapi/MediaFolders.h"

#include "cloudapi/SettingsManager.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

const QString kScreenshots = QStringLiteral("/screenshots");

} // namespace

MediaFolders::MediaFolders(SettingsManager *store, QString storeKey, QString storeWord)
    : m_store(store)
    , m_storeKey(std::move(storeKey))
    , m_storeWord(std::move(storeWord))
{}

// All four paths change under one lock; "/a" gives the preview path "/a/screenshots".
void MediaFolders::set(const QString &snapshots, const QString &video)
{
    Lock lock(m_lock);
    m_snapshots = snapshots;
    m_photoPreview = snapshots + kScreenshots;
    m_video = video;
    m_videoPreview = video + kScreenshots;
}

void MediaFolders::store()
{
    // toMap() has released the lock before the store is called, so readers do not wait for the
    // write.
    m_store->setEncryptedValue(m_storeKey, toMap(), m_storeWord);
}

bool MediaFolders::restore()
{
    const QVariantMap stored = m_store->getEncryptedValue(m_storeKey, m_storeWord).toMap();
    const QString photo = stored.value(QStringLiteral("pathToPhoto")).toString();
    // An empty photo path counts as nothing stored, even if a video path is there.
    if (photo.isEmpty()) {
        store();
        return false;
    }
    set(photo, stored.value(QStringLiteral("pathToVideo")).toString());
    return true;
}

QVariantMap MediaFolders::toMap() const
{
    Lock lock(m_lock);
    return {{QStringLiteral("pathToPhoto"), m_snapshots}, {QStringLiteral("pathToVideo"), m_video}};
}

QString MediaFolders::video() const
{
    Lock lock(m_lock);
    return m_video;
}

QString MediaFolders::videoPreview() const
{
    Lock lock(m_lock);
    return m_videoPreview;
}

QString MediaFolders::snapshots() const
{
    Lock lock(m_lock);
    return m_snapshots;
}

QString MediaFolders::photoPreview() const
{
    Lock lock(m_lock);
    return m_photoPreview;
}
