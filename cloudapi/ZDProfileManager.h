#pragma once

// The one registry of the signed-in cloud account: login, tokens, the own,
// shared and public camera lists, the media folders, the offline profile,
// the remembered sign-in and the background camera-list poll cycle.
//
// Threads: the registry lives on the GUI thread. Every change of the lists,
// the login and the folders runs there; a setter called on another thread
// (the cloud client's or the poller's worker) does its parsing on the caller's
// thread and queues the change to the GUI thread, so a later queued report
// from the same worker sees it. Readers on any thread get copies taken under
// the one lock. Changes queued from workers are handed over under that lock
// too, not inside the event, so every hand-over is one a race detector sees.
// Tokens are written under the same lock from whichever thread
// received them, since the cloud worker re-sends with a fresh token at once.

#include "cloudapi/CameraRecord.h"
#include "cloudapi/RegistryWorkers.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QVersionNumber>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class SettingsManager;
class StreamImageProvider;
class MediaFolders;
class OfflineProfile;

namespace nimbora {
class Camera;
class CameraList;
} // namespace nimbora

// One public demo camera of the cloud service.
struct PublicCameraRecord {
    quint32 id = 0;
    QString title;
    QString video_url;
    QString thumb_url;
};

class ZDProfileManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 30000;
    static constexpr const char *kAppVersion = "2.0.9";
    static constexpr const char *kBuildNumber = "781";

    // The process-wide registry on SettingsManager::instance(); made on first
    // use, which must be on the GUI thread. Its workers are shut down when
    // the application quits, while the event loop still exists.
    static ZDProfileManager *instance();

    // A registry on the given store (the process-wide one when null).
    explicit ZDProfileManager(SettingsManager *store = nullptr, QObject *parent = nullptr);
    ~ZDProfileManager() override;

signals:
    void publicCamListGetted();
    void cameraSettingsUpdated(QVariantMap camera);
    void cameraListUpdated();

private slots:
    void onTimeoutTriggered();
    void updateCameraList();
    void onPreviewListRecieved();

public:
    // ---- QML (GUI thread) ----
    Q_INVOKABLE QVariantMap getCloudLoginAndPassword();
    Q_INVOKABLE void setCloudLoginAndPassword(QString login, QString password);
    // Remembers the login for the next start (an empty login forgets it).
    // The password is never stored: the next start signs in with the
    // refresh token kept for that login.
    Q_INVOKABLE void rememberCloudLoginAndPassword(QString login, QString password);
    // {"login", "password"}: "password" is always empty; "hasToken" tells
    // whether a refresh token is kept for the login.
    Q_INVOKABLE QVariantMap getRememberCloudLoginAndPassword();
    // Signs in as the remembered login with its kept refresh token (no
    // password); false when nothing usable is remembered.
    Q_INVOKABLE bool useRememberedSignIn();
    Q_INVOKABLE QVariantList getCameraList();
    Q_INVOKABLE QVariantList getSharedCameraList();
    Q_INVOKABLE QVariantList getPublicCameraList();
    Q_INVOKABLE QVariantList getMySharedEmails(uint camid);
    Q_INVOKABLE void updateSettingsForEventMode(QVariantMap data);
    Q_INVOKABLE bool loadLocalProfile(QString login, QString password);
    // Forgets the signed-in user: own, shared and public lists, login,
    // password, tokens and the poll cycle. Stored data stays.
    Q_INVOKABLE void logout();
    Q_INVOKABLE uint getCameraIdOfPhoneId(QString phone_id);
    Q_INVOKABLE void saveCurrentProfile();
    Q_INVOKABLE void setNewPathToVideo(QString newPathToVideo);
    Q_INVOKABLE void setNewPathToSnapshots(QString newPathToShapshots);
    Q_INVOKABLE QVariantMap getPathToVideoAndPhotos();
    Q_INVOKABLE void startUpdatePreview();
    Q_INVOKABLE bool updatePreviewIsStarted();
    Q_INVOKABLE void stopUpdatePreview();
    Q_INVOKABLE int getTimeZoneForCam(uint camId);
    Q_INVOKABLE void setSound(bool sound, uint camId);
    Q_INVOKABLE QString getSystemInfo();
    Q_INVOKABLE void addOneCamera(QString ip, QString id, QString currentBlePassword, QString ssid);
    // Whether this program could show camera `camId` when it last tried:
    // the lists carry "unreachable" for a camera that failed, whatever the
    // cloud says of it, until it is shown again or the user signs out.
    // cameraListUpdated() follows a change.
    Q_INVOKABLE void setCameraReachable(uint camId, bool reachable);

    // ---- cloud answers (any thread) ----
    // Replaces the own and shared lists.
    void setCloudCameraList(const nimbora::CameraList &list);
    // The same for a list asked for while accountGeneration() was
    // `generation`: dropped when the user signed out or another login
    // signed in since.
    void setCloudCameraList(const nimbora::CameraList &list, quint64 generation);
    // The same for a list whose request took `ticket` from
    // listRequestTicket() when it was sent: also dropped when a list asked
    // for later has already been applied, so that a slow answer never puts
    // back what a newer one removed.
    void setCloudCameraList(const nimbora::CameraList &list, quint64 generation, quint64 ticket);
    // A new number for a camera-list request about to be sent; rises with
    // every call.
    quint64 listRequestTicket();
    // Changes with every sign-out and change of login. Workers take it when
    // they ask the service, so that an answer for an account that has gone
    // never lands in the next one.
    quint64 accountGeneration() const;
    // Replaces the public list, then emits publicCamListGetted().
    void setPublicCameraList(const nimbora::CameraList &list);
    // Refreshes the own camera with the message's id, then emits
    // cameraSettingsUpdated(map); an unknown id changes nothing.
    void updateCameraSettings(const nimbora::Camera &camera);

    // ---- lookups (any thread) ----
    // {"ip", "password"} of the own camera whose decimal id is exactly
    // `id`; empty when none.
    QVariantMap getCameraIpAndPassword(const QString &id) const;
    QList<CameraRecord> ownCamerasCopy() const;
    QList<CameraRecord> sharedCamerasCopy() const;
    QList<PublicCameraRecord> publicCamerasCopy() const;
    // Access codes of the own cameras, in list order (the LAN scanner's
    // candidate passwords).
    QStringList ownBlePasswords() const;

    // ---- changes from camera control (any thread; applied on the GUI thread) ----
    // The first own camera whose access code is `password` gets `ip`.
    void setIpAddressForBlePassword(const QString &password, const QString &ip);
    // Own camera `id` answered, with its own id, at `ip` on the local network.
    void setCameraIp(quint32 id, const QString &ip);
    // A preview picture arrived for own camera `id`.
    void setCameraThumbUrl(quint32 id, const QString &url);

    // ---- account (any thread) ----
    QString cloudLogin() const;
    QString cloudPassword() const;
    QString accessToken() const;
    QString refreshToken() const;
    qint32 expiresIn() const;
    // Written by the cloud client after every grant. A new refresh token of
    // the remembered login is also kept in the store. An empty refresh token
    // clears it: a grant that sends no new one sets the access token and the
    // expiry alone.
    void setTokens(const QString &accessToken, const QString &refreshToken, qint32 expiresIn);
    void setAccessToken(const QString &token);
    void setRefreshToken(const QString &token);
    void setExpiresIn(qint32 seconds);

    // ---- media folders (any thread) ----
    QString pathToVideo() const;
    QString pathToVideoPreview() const;
    QString pathToSnapShots() const;
    QString pathToPhotoPreview() const;

    // ---- wiring (GUI thread, at start-up) ----
    StreamImageProvider *imageProvider() const { return m_imageProvider.load(); }
    void setImageProvider(StreamImageProvider *provider) { m_imageProvider.store(provider); }
    void setCameraListPoller(std::unique_ptr<CameraListPoller> poller);
    CameraListPoller *cameraListPoller() const { return m_cameraListThread.get(); }
    void setPreviewFetcher(std::unique_ptr<CameraPreviewFetcher> fetcher);
    CameraPreviewFetcher *previewFetcher() const { return m_previewThread.get(); }
    // The firmware version the program can offer (null while unknown).
    void setAvailableFirmwareSource(std::function<QVersionNumber()> source);
    void setPollInterval(int ms);
    int pollInterval() const { return m_pollTimer.interval(); }
    // Stops the poll cycle and ends both workers (GUI thread).
    void shutdownWorkers();

    // ---- rules, exposed for their callers ----
    // True when `currentVersion` carries the model prefix and the version
    // after it is lower than `available`.
    static bool firmwareIsOlder(const QString &currentVersion, const QVersionNumber &available);
    // Only a "high" path segment followed by "/" becomes "medium".
    static QString publicVideoUrl(const QString &url);
    // Offset of the zone from UTC in minutes at `at`; 0 for unknown zones.
    static int timeZoneOffsetMinutes(const QString &zoneId, const QDateTime &at);

    static constexpr const char *kRememberedKey = "rememberedData";
    static constexpr const char *kFoldersKey = "pathToVideoAndPhoto";

private slots:
    void applyPendingChanges();

private:
    template<typename F> void runOnOwnerThread(F &&change);
    void saveProfile();
    QVariantList camerasToVariantList(const QList<CameraRecord> &list, bool isShared);
    QVariantMap settingsUpdateMap(const CameraRecord &record) const;
    void persistRefreshToken(const QString &login, const QString &token);
    QVariantMap readRemembered();
    void startFetch();

    SettingsManager *m_store; // not owned

    // ---- any thread (its own lock) ----
    std::unique_ptr<MediaFolders> m_folders;

    // ---- any thread ----
    std::atomic<quint64> m_listTickets{0};

    // ---- changes queued by other threads, guarded by m_pendingLock ----
    std::mutex m_pendingLock;
    std::vector<std::function<void()>> m_pending;

    // ---- guarded by m_lock; lists and login written on the GUI thread only ----
    mutable std::mutex m_lock;
    QList<CameraRecord> m_ownCameras;
    QList<PublicCameraRecord> m_publicCameras;
    QList<CameraRecord> m_sharedCameras;
    QString m_cloudLogin;
    QString m_cloudPassword;
    QString m_accessToken;  // written by the cloud worker
    QString m_refreshToken; // written by the cloud worker
    qint32 m_expiresIn = 0;
    QString m_rememberedLogin;
    std::function<QVersionNumber()> m_availableFirmware;
    // Bumped by logout and by a change of login: a list change queued
    // before it is dropped.
    quint64 m_accountGeneration = 0;
    // The ticket of the list the lists now hold.
    quint64 m_appliedListTicket = 0;
    // Cameras whose last opening here failed (setCameraReachable).
    QSet<quint32> m_unreachable;

    // ---- GUI thread ----
    QTimer m_pollTimer;
    std::unique_ptr<CameraListPoller> m_cameraListThread;
    std::unique_ptr<CameraPreviewFetcher> m_previewThread;
    bool m_previewUpdateStarted = false;
    // Keeps the key of the signed-in login's profile after the first
    // derivation, so that later saves need no new one.
    std::unique_ptr<OfflineProfile> m_offlineProfile;

    // ---- any thread ----
    std::atomic<StreamImageProvider *> m_imageProvider{nullptr};
};
