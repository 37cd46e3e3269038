#pragma once

// Checks whether a newer version of the program is offered, downloads its
// package with the package's signature, and once the signature checks
// against the configured key and the signed manifest names this program and
// a version newer than the running one, unpacks it into a fresh folder and
// starts the package's update script detached ("update.sh", run by /bin/sh
// with the program's folder, the unpacked folder and this process's id).
// Nothing of a package that does not check is unpacked or run.
//
// The script installs the update and ends: exit status 0 when the update is
// in place, anything else when it is not. It may outlive the program (it is
// detached for that), so its status comes back through a result file that
// the shell running it writes once it has ended; the manager watches for
// that file and reports the install as done or failed.

#include "devices/PackageFetch.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

class QFileSystemWatcher;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class SettingsManager;

class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(UM_STATE umState READ umState NOTIFY umStateChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
public:
    enum UM_STATE { UM_IDLE = 0, UM_CHECKING_VERSION = 1, UM_DOWNLOADING = 2, UM_INSTALLING = 3 };
    // Known to the meta-object so that QML gets the state, as a number, from
    // the property and its change signal.
    Q_ENUM(UM_STATE)

    static constexpr int kTimeoutMs = 10000;
    static constexpr int kMaxInfoBytes = 1 << 20;
    // Plain key of the store naming the update-information address; without
    // it "/build-update" on the cloud service's host is asked.
    static constexpr const char *kInfoUrlKey = "updateInfoUrl";
    // The platform's entry of the update information.
    static constexpr const char *kPlatformKey = "Linux";
    static constexpr const char *kScriptName = "update.sh";
    // Where, under the unpack folder's parent, the script's exit status is
    // written once it has ended.
    static constexpr const char *kResultName = "update-result";

    static UpdateManager *instance();

    explicit UpdateManager(SettingsManager *store = nullptr, QObject *parent = nullptr);
    ~UpdateManager() override;

    // Tests: the data and program folders, the current version and the
    // time without an answer or data.
    void setDataFolder(const QString &folder);
    void setProgramFolder(const QString &folder) { m_programFolder = folder; }
    void setCurrentVersion(const QString &version) { m_currentVersion = version; }
    void setTimeoutMs(int ms);
    QUrl infoUrl() const;

    UM_STATE umState() const { return m_state; }
    QString lastError() const { return m_lastError; }

    Q_INVOKABLE void checkAvailableVersion();
    Q_INVOKABLE QString getAvailableVersion() const { return m_availableVersion; }
    Q_INVOKABLE QString getCurrentVersion() const { return m_currentVersion; }
    Q_INVOKABLE bool hasNewVersion() const { return m_hasNewVersion; }
    Q_INVOKABLE void startDownloadNewVersion();
    Q_INVOKABLE void cancelDownload();

signals:
    void availableVersionChecked();
    void umStateChanged(UM_STATE umState);
    void progressChanged(int totalKBytes, int recievedKBytes);
    void downloadError();
    // The update script was started: the program may now be replaced.
    void updateStarted(QString script);
    // The script ended with success: `version` is installed and takes over
    // at the program's next start.
    void updateInstalled(QString version);
    // The script ended with a failure; lastError says how.
    void installError();
    void lastErrorChanged();

private slots:
    void getReplyFinished();
    void onTimeOutTriggered();

private:
    void setUmState(UM_STATE state);
    void setLastError(const QString &text);
    void readUpdateInfo(const QByteArray &body);
    void runUpdate(const QString &folder, const QString &version);
    void failDownload(const QString &message);
    void readInstallResult();

    SettingsManager *const m_store; // not owned

    // ---- GUI thread ----
    QString m_dataFolder;
    QString m_programFolder;
    QString m_currentVersion;
    QString m_availableVersion;
    QUrl m_link;
    bool m_hasNewVersion = false;
    UM_STATE m_state = UM_IDLE;
    QString m_lastError;
    int m_timeoutMs = kTimeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QNetworkReply *m_reply = nullptr; // the version check's
    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<zd::devices::PackageFetch> m_fetch;
    // The install under way: the folder its result file appears in, that
    // file and the version it installs (all empty when none runs).
    std::unique_ptr<QFileSystemWatcher> m_installWatch;
    QString m_resultFile;
    QString m_installVersion;
};
