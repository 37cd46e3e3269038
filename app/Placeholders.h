#pragma once

// Stand-ins for the services of the program that are not built yet. Each
// one is registered under the real service's name, does nothing, and says
// so once in the log, so the QML loads cleanly and every screen finds the
// name it uses. A service replaces its stand-in in the registration table
// the moment it exists.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class PlaceholderService : public QObject {
    Q_OBJECT
public:
    // Logs "<name>: not available in this build" once per name.
    explicit PlaceholderService(const char *name, QObject *parent = nullptr);
    QString serviceName() const { return m_name; }

private:
    QString m_name;
};

// The program's self-update: no update is ever offered in this build. A
// check ends, as the real one does after a failed request, with
// availableVersionChecked from the event loop; the sign-in waits for it.
class PlaceholderUpdateManager : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderUpdateManager();
    Q_INVOKABLE void checkAvailableVersion();
    Q_INVOKABLE bool hasNewVersion() const { return false; }
    Q_INVOKABLE QString getAvailableVersion() const { return QString(); }
    Q_INVOKABLE void startDownloadNewVersion() {}
    Q_INVOKABLE void cancelDownload() {}

    // How long a check takes before it answers (0: the next turn of the
    // event loop), so a slow update server can be stood for.
    void setCheckDelayMs(int ms) { m_checkDelayMs = ms < 0 ? 0 : ms; }

signals:
    void availableVersionChecked();
    void progressChanged(int totalKBytes, int recievedKBytes);
    void downloadError();

private:
    // ---- GUI thread ----
    int m_checkDelayMs = 0;
};

// The firmware and tool downloads: nothing is downloaded in this build. The
// two tool steps report success before they return, and the firmware
// catalogue stays empty (version 0, no firmware offered).
class PlaceholderDownloadManager : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderDownloadManager();
    Q_INVOKABLE void downloadAdb() { emit adbLoadSuccess(); }
    Q_INVOKABLE void downloadFastBoot() { emit fastbootLoadSuccess(); }
    Q_INVOKABLE void requestAvailableFirmware() {}
    Q_INVOKABLE int getAvailableVersion() const { return 0; }

signals:
    void adbLoadSuccess();
    void fastbootLoadSuccess();
    void downloadError();
};
