#pragma once

#include <QObject>
#include <QVariantList>

// The qualities a live broadcast may use. Only the list the encoder detection
// rebuilds lives here until the sharing screens need more of it.
class LiveStreamManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList qualityList READ qualityList NOTIFY qualityListChanged)
    Q_PROPERTY(int qualityCount READ qualityCount NOTIFY qualityCountChanged)
public:
    static LiveStreamManager *instance();

    // Each entry a map of "resolution", "width" and "height"; above 1080p only
    // when highResolution is set.
    void updateQualityList(bool highResolution);
    QVariantList qualityList() const { return m_qualities; }
    int qualityCount() const { return m_qualities.size(); }

signals:
    void qualityListChanged();
    void qualityCountChanged();

private:
    LiveStreamManager() = default;

    // ---- GUI thread
    QVariantList m_qualities;
};
