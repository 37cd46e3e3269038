#pragma once

#include <QObject>
#include <QVariantList>

// The frame sizes a live broadcast may use on this computer, as the
// encoder detection found them: the three up to 1080p always, 1440p and
// 2160p only when the encoder takes the high resolutions. The live
// broadcast service offers exactly these rows.
class StreamingQualities : public QObject {
    Q_OBJECT
public:
    static StreamingQualities *instance();

    // Rebuilds the list (never appends to it). Each entry a map of
    // "resolution", "width" and "height".
    void updateQualityList(bool highResolution);
    QVariantList qualityList() const { return m_qualities; }
    int qualityCount() const { return m_qualities.size(); }

signals:
    void qualityListChanged(QVariantList qualityList);
    void qualityCountChanged(int qualityCount);

private:
    StreamingQualities() = default;

    // ---- GUI thread
    QVariantList m_qualities;
};

// The bit rate (bit/s) every output of this picture height is encoded at,
// whichever encoder takes it; kept here so that whatever compares its own
// encoding with the program's asks for the same rate.
int bitRateForHeight(int height);
