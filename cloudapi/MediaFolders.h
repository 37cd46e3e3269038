#pragma once

// Where the program writes recordings and photos: the snapshots and video
// folders with their "/screenshots" preview folders beside them. The folders
// are kept per user in the store (encrypted under a word that guards no
// secret) and read back when an account signs in.
//
// Threads: written on the GUI thread; readers on any thread get copies taken
// under the lock.

#include <QString>
#include <QVariantMap>
#include <mutex>

class SettingsManager;

class MediaFolders {
public:
    // Folders kept in `store` under `storeKey`, encrypted with `storeWord`.
    MediaFolders(SettingsManager *store, QString storeKey, QString storeWord);

    void set(const QString &snapshots, const QString &video);
    // Writes the folders now held to the store.
    void store();
    // Takes the stored folders; when none are stored, stores the ones held.
    // False in that case.
    bool restore();

    // {"pathToPhoto", "pathToVideo"}.
    QVariantMap toMap() const;
    QString video() const;
    QString videoPreview() const;
    QString snapshots() const;
    QString photoPreview() const;

private:
    SettingsManager *const m_store; // not owned
    const QString m_storeKey;
    const QString m_storeWord;

    // ---- guarded by m_lock; written on the GUI thread only ----
    mutable std::mutex m_lock;
    QString m_snapshots;
    QString m_photoPreview;
    QString m_video;
    QString m_videoPreview;
};
