#pragma once

// The offline profile: the own camera list of a login, sealed in the store
// under a key derived from the account's password, so that the program can
// sign in without the cloud. Every field of the stored record but the
// sealed list is public, and the login is bound into the sealed data, so a
// record moved to another login's key does not open.
//
// Threads: GUI thread only (the derivation is slow by design).

#include "cloudapi/CameraRecord.h"

#include <QList>
#include <QString>
#include <memory>

class LocalProfileKey;
class SettingsManager;

class OfflineProfile {
public:
    explicit OfflineProfile(SettingsManager *store);
    ~OfflineProfile();

    // Seals `cameras` as the profile of `login`. The key is derived from
    // `password` on the first save and kept until forgetKey().
    void save(const QString &login, const QString &password, const QList<CameraRecord> &cameras);
    // Opens the profile of `login` with `password`, taking at most
    // `maxCameras` of its cameras; false when there is none or it does not
    // open. On success the key is kept for later saves.
    bool load(const QString &login, const QString &password, int maxCameras, QList<CameraRecord> *cameras);
    // The login or its password changed, or the user signed out.
    void forgetKey();

private:
    SettingsManager *const m_store; // not owned
    std::unique_ptr<LocalProfileKey> m_key;
};
