#include "player/CameraConfigTexts.h"

namespace zd::cameraplayer {

QString orientationProfile(int)
{
    return QStringLiteral("auto");
}

QByteArray cameraConfigText(const QString &, const QString &)
{
    return QByteArray();
}

QByteArray liveOutputConfigText(const QString &)
{
    return QByteArray();
}

QByteArray conversionConfigText(const QString &, const QString &)
{
    return QByteArray();
}

QByteArray demoConfigText(const QString &)
{
    return QByteArray();
}

} // namespace zd::cameraplayer
