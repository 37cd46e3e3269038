#pragma once

// Stand-ins for the services of the program that are not built yet. Each
// one is registered under the real service's name, does nothing, and says
// so once in the log, so the QML loads cleanly and every screen finds the
// name it uses. A service replaces its stand-in in the registration table
// the moment it exists.

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QQuickWindow>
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

// The calls the shell's own documents make on services that are still
// stand-ins answer as an idle service would.
class PlaceholderUpdateManager : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderUpdateManager();
    Q_INVOKABLE bool hasNewVersion() const { return false; }
    Q_INVOKABLE QString getAvailableVersion() const { return QString(); }
};

// The social-network sign-in: there is no sign-in window in this build, so a
// sign-in answers at once (from the event loop, as the real service would)
// that it is not available, and no busy text waits on it.
class PlaceholderSocialNetworkManager : public PlaceholderService {
    Q_OBJECT
    Q_PROPERTY(MAIN_STATE mainState READ mainState NOTIFY mainStateChanged)
public:
    enum MAIN_STATE { MN_DEFAULT = 0, MN_LOGIN_FOR_STREAMING = 1 };
    Q_ENUM(MAIN_STATE)

    static QString notAvailableMessage();

    PlaceholderSocialNetworkManager();
    void connectViewClosing(QQuickView *view) { m_view = view; }

    MAIN_STATE mainState() const { return m_mainState; }
    Q_INVOKABLE void setMainState(PlaceholderSocialNetworkManager::MAIN_STATE state);
    Q_INVOKABLE void openGoogleWebView(bool showWebView);
    Q_INVOKABLE void openFaceBookWebView(bool showWebView);
    Q_INVOKABLE void closeWebView() {}
    Q_INVOKABLE bool webViewDidOpened() const { return false; }
    Q_INVOKABLE void webViewClosed() {}

signals:
    void mainStateChanged();
    void webViewWinowClosed();
    void authorizationError(QString message);
    void needGetListOfBroadcasts();

private:
    // ---- GUI thread ----
    QPointer<QQuickView> m_view;
    MAIN_STATE m_mainState = MN_DEFAULT;
};

// The USB camera search: no device bridge is searched in this build, so a
// search for a camera answers, from the event loop, that none was found.
class PlaceholderSearchManager : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderSearchManager();
    Q_INVOKABLE void getDevices(const QString &phoneId);
    Q_INVOKABLE void stopSearching() {}

signals:
    void cameraFound(bool camFound, QVariant data = QVariant());
};

// Two-way talk with a camera: there is no talk link in this build.
class PlaceholderAudioStreamer : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderAudioStreamer();
    Q_INVOKABLE void startAudioRecord(const QString &cameraIp);
    Q_INVOKABLE void stopAudioRecord() {}
};

// The router port mapping: no mapping is made, so the remote view goes on
// to the restream server.
class PlaceholderMapperP2P : public PlaceholderService {
    Q_OBJECT
public:
    explicit PlaceholderMapperP2P(QObject *parent = nullptr);
    Q_INVOKABLE QVariantMap mapExternalIp();
};
