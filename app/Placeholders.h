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

// The streamer of another maker's camera that one unreachable streaming
// screen names. No such camera is supported: none is ever found, and
// nothing opens or streams.
class ExtCamStreamer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE bool findCamera() { return false; }
    Q_INVOKABLE bool openCamera() { return false; }
    Q_INVOKABLE bool startStream(const QString &url)
    {
        Q_UNUSED(url)
        return false;
    }
    Q_INVOKABLE bool stopStream() { return true; }
};
