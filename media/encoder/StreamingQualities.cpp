#include "media/encoder/LiveStreamManager.h"

#include <QDebug>
#include <QTimer>
#include <QVariantMap>

LiveStreamManager *LiveStreamManager::instance()
{
    static LiveStreamManager manager;
    return &manager;
}

void LiveStreamManager::updateQualityList(bool highResolution)
{
    auto quality = [](const char *name, int width, int height) {
        return QVariantMap{{QStringLiteral("resolution"), QString::fromLatin1(name)},
                           {QStringLiteral("width"), width},
                           {QStringLiteral("height"), height}};
    };
    m_qualities = {quality("360p", 640, 360), quality("720p", 1280, 720), quality("1080p", 1920, 1080)};
    if (highResolution) {
        m_qualities.append(quality("1440p", 2560, 1440));
        m_qualities.append(quality("2160p", 3840, 2160));
    }
    emit qualityListChanged();
    emit qualityCountChanged();
}

QString LiveStreamManager::notAvailableMessage()
{
    return QStringLiteral("Live broadcasts are not available in this version.");
}

void LiveStreamManager::getListOfBroadcasts()
{
    qDebug() << "void LiveStreamManager::getListOfBroadcasts()";
    QTimer::singleShot(0, this, [this] { emit listOfBroadcastsRecieved(QVariantList()); });
}

void LiveStreamManager::continueToStream()
{
    qDebug() << "void LiveStreamManager::continueToStream()";
    QTimer::singleShot(0, this, [this] { emit errorLiveStream(notAvailableMessage()); });
}

void LiveStreamManager::stopLiveStream()
{
    // No broadcast was started, so none ends.
    qDebug() << "void LiveStreamManager::stopLiveStream()";
}

void LiveStreamManager::stopTimer()
{
    // No viewer count is polled.
}
