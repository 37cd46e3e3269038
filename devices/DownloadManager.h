#pragma once

// Learns which camera firmware the cloud service offers, downloads that
// package with its signature, and hands the flasher a fresh folder of the
// checked and unpacked images. A package whose signature does not check
// against the configured key is neither unpacked nor flashed; the reason
// is kept in lastError for the screen.

#include "devices/PackageFetch.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVersionNumber>
#include <memory>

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
    // The offered firmware as a comparable version (null until a list was read).
    QVersionNumber availableFirmwareVersion() const;

    Q_INVOKABLE void requestAvailableFirmware();
    // The offered version's digits as one number ("ZELVO-R1.0.12": 1012),
    // for callers that only show it; compare with isNewerThan.
    Q_INVOKABLE int getAvailableVersion() const { return m_availableNumber; }
    Q_INVOKABLE QString getAvailableString() const { return m_availableText; }
    Q_INVOKABLE QStringList getMirrors() const { return m_mirrors; }
    Q_INVOKABLE QString getFirmwareUrl() const { return m_firmwareUrl.toString(); }
    // True when the offered firmware is newer than `cameraVersion`,
    // compared number by number.
    Q_INVOKABLE bool isNewerThan(const QString &cameraVersion) const;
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
    Q_INVOKABLE QString lastError() const { return m_lastError; }

signals:
    void loadSuccess(QString path);
    void adbLoadSuccess();
    void fastbootLoadSuccess();
    void process(int progress);
    void downloadError();
    void lastErrorChanged();

private:
    void readFirmwareList(const QByteArray &body);
    void setLastError(const QString &text);
    QString firmwareParent() const;
    QUrl listUrl() const;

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
    bool m_listPending = false;
    std::unique_ptr<zd::devices::PackageFetch> m_fetch;
};
