/*
 * Keeps the process-wide list of broadcast frame sizes and maps a picture height to its encoding
 * bit rate; the two share no state.
 */
#include "media/encoder/StreamingQualities.h"

#include <QVariantMap>

StreamingQualities *StreamingQualities::instance()
{
    static StreamingQualities made;
    return &made;
}

void StreamingQualities::updateQualityList(bool highResolution)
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
    // Both signals go out after the list is complete, so a directly connected slot reading it back
    // sees the new rows, and they are sent even if nothing changed.
    emit qualityListChanged(m_qualities);
    emit qualityCountChanged(m_qualities.size());
}

int bitRateForHeight(int height)
{
    switch (height) {
    case 480: return 1000000;
    case 720: return 2000000;
    case 1080: return 4000000;
    case 2048:
    case 2160: return 15000000;
    // A height must match exactly: 1440 has no case of its own and gets 8000000.
    default: return 8000000;
    }
}
