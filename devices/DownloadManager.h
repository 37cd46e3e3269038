#pragma once

// Learns which camera firmware the cloud service offers, downloads that
// package with its signature, and hands the flasher a fresh folder of the
// checked and unpacked images. A package whose signature does not check
// against the configured key, or whose signed manifest names another camera
// model or a firmware not newer than the camera's, is neither unpacked nor
// flashed, and none is while the camera's version is unknown; the reason is
// kept in lastError for the screen.

#include "devices/PackageFetch.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class SettingsManager;

class DownloadManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
public:
    static constexpr int kIdleTimeoutMs = 30000;
    static constexpr int kListTimeoutMs = 30000;
    static constexpr int kMaxListBytes = 1 << 20;
    static constexpr int kMaxMirrors = 16;

    static DownloadManager *instance();

    // On the given store (the process-wide one when null). GUI thread.
    explicit DownloadManager(SettingsManager *store = nullptr, QObject *parent = nullptr);
    ~DownloadManager() override;

    // The program's writable data folder (the platform's one by default).
    void setDataFolder(const QString &folder) { m_dataFolder = folder; }
    QString dataFolder() const { return m_dataFolder; }
    void setIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms; }
    void setListTimeoutMs(int ms) { m_listTimeoutMs = ms; }
    // The offered firmware as a comparable version (null until a list was read).
    QVersionNumber availableFirmwareVersion() const;

    // Asks for the list without waiting for it; availableFirmwareChecked
    // follows once it was read, refused or ran out of time. A request while
    // one is under way is left to that one.
    Q_INVOKABLE void requestAvailableFirmware();
    // The offered version's digits as one number ("ZELVO-R1.0.12": 1012),
    // for callers that only show it; compare with isNewerThan.
    Q_INVOKABLE int getAvailableVersion() const { return m_availableNumber; }
    Q_INVOKABLE QString getAvailableString() const { return m_availableText; }
    Q_INVOKABLE QStringList getMirrors() const { return m_mirrors; }
    Q_INVOKABLE QString getFirmwareUrl() const { return m_firmwareUrl.toString(); }
    Q_INVOKABLE QString checkStorageForFirmware(int needMbytes);
    Q_INVOKABLE void downloadFirmware();
    // Checks and unpacks a package the user picked (its signature beside it
    // as "<file>.sig"); the folder, or "" with lastError set. Waits in a
    // local event loop while a worker does the work.
    Q_INVOKABLE QString unzipFirmware(QString zipFile);
    Q_INVOKABLE void removeFirmware();
    Q_INVOKABLE void stopDownload();
    Q_INVOKABLE void downloadAdb() { emit adbLoadSuccess(); }
    Q_INVOKABLE void downloadFastBoot() { emit fastbootLoadSuccess(); }
    // Additions after the fixed members, so that their indexes stay put.
    Q_INVOKABLE QString lastError() const { return m_lastError; }
    // True when the offered firmware is newer than `cameraVersion`,
    // compared number by number.
    Q_INVOKABLE bool isNewerThan(const QString &cameraVersion) const;
    // The firmware version the camera at hand reports: a package must carry
    // a newer one to be flashed.
    Q_INVOKABLE void setCameraVersion(const QString &version) { m_cameraVersion = version; }

signals:
    void loadSuccess(QString path);
    void adbLoadSuccess();
    void fastbootLoadSuccess();
    void process(int progress);
    void downloadError();
    void lastErrorChanged();
    void availableFirmwareChecked();

private:
    void onListFinished();
    void onListTimeout();
    void readFirmwareList(const QByteArray &body);
    void setLastError(const QString &text);
    QString firmwareParent() const;
    zd::devices::PackageRequirement firmwareRequirement() const;
    QUrl listUrl() const;
    // False, with lastError saying why, while the camera's version is not
    // known: any signed firmware would count as newer than nothing.
    bool cameraVersionKnown();

    SettingsManager *const m_store; // not owned

    // ---- GUI thread ----
    QString m_dataFolder;
    int m_idleTimeoutMs = kIdleTimeoutMs;
    QUrl m_firmwareUrl;
    QString m_firmwareFolder;
    int m_availableNumber = 0;
    QString m_availableText;
    QStringList m_mirrors;
    QString m_lastError;
    QString m_cameraVersion;
    int m_listTimeoutMs = kListTimeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_listReply;
    QTimer m_listBound;
    std::unique_ptr<zd::devices::PackageFetch> m_fetch;
};
