#include "app/Placeholders.h"

#include <QDebug>
#include <QMutex>
#include <QSet>
#include <QTimer>

PlaceholderService::PlaceholderService(const char *name, QObject *parent)
    : QObject(parent)
    , m_name(QString::fromLatin1(name))
{
    setObjectName(m_name);
    static QMutex lock;
    static QSet<QString> said;
    QMutexLocker locker(&lock);
    if (!said.contains(m_name)) {
        said.insert(m_name);
        qInfo().noquote() << m_name + QStringLiteral(": not available in this build");
    }
}

PlaceholderUpdateManager::PlaceholderUpdateManager()
    : PlaceholderService("UpdateManager")
{}

void PlaceholderUpdateManager::checkAvailableVersion()
{
    // Never before the caller has returned: it shows its busy text after the call.
    QTimer::singleShot(m_checkDelayMs, this, [this] { emit availableVersionChecked(); });
}

PlaceholderDownloadManager::PlaceholderDownloadManager()
    : PlaceholderService("DownloadManager")
{}

PlaceholderSearchManager::PlaceholderSearchManager()
    : PlaceholderService("SearcherDevicesThread")
{}

void PlaceholderSearchManager::getDevices(const QString &phoneId)
{
    Q_UNUSED(phoneId)
    QMetaObject::invokeMethod(
        this, [this] { emit cameraFound(false, QVariant()); }, Qt::QueuedConnection);
}

PlaceholderAudioStreamer::PlaceholderAudioStreamer()
    : PlaceholderService("AudioStreamer")
{}

void PlaceholderAudioStreamer::startAudioRecord(const QString &cameraIp)
{
    Q_UNUSED(cameraIp)
    static bool said = false;
    if (!said) {
        said = true;
        qInfo("AudioStreamer: talk with the camera is not available in this build");
    }
}

PlaceholderMapperP2P::PlaceholderMapperP2P(QObject *parent)
    : PlaceholderService("MapperP2P", parent)
{}

QVariantMap PlaceholderMapperP2P::mapExternalIp()
{
    return {{QStringLiteral("result"), false},
            {QStringLiteral("host"), QString()},
            {QStringLiteral("external_port"), 0},
            {QStringLiteral("internal_port"), 0}};
}
