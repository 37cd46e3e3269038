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

class PlaceholderSocialNetworkManager : public PlaceholderService {
    Q_OBJECT
public:
    PlaceholderSocialNetworkManager();
    void connectViewClosing(QQuickView *view) { m_view = view; }

private:
    // ---- GUI thread ----
    QPointer<QQuickView> m_view;
};

// The router port mapping: no mapping is made, so the remote view goes on
// to the restream server.
class PlaceholderMapperP2P : public PlaceholderService {
    Q_OBJECT
public:
    explicit PlaceholderMapperP2P(QObject *parent = nullptr);
    Q_INVOKABLE QVariantMap mapExternalIp();
};
