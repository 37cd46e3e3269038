#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

// The live-broadcast service as the player sees it ("live_stream_manager"):
// the qualities a broadcast may use, which the encoder detection rebuilds,
// and the broadcast calls and answers of the player's live screens.
//
// No broadcast service is connected in this build: asking for broadcasts
// answers with an empty list, continuing a broadcast answers that none is
// available, and stopping one has nothing to stop. The answers come from the
// event loop, as a service's would, never from inside the call.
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

    // ---- The broadcast calls (GUI thread) ----
    // Answers with listOfBroadcastsRecieved.
    Q_INVOKABLE void getListOfBroadcasts();
    // Goes on with the broadcast after the camera came back: needStartLiveStream,
    // or errorLiveStream when there is none.
    Q_INVOKABLE void continueToStream();
    // Ends the broadcast (streamIsCompleted once it has ended).
    Q_INVOKABLE void stopLiveStream();
    // Stops polling the broadcast's viewer count.
    Q_INVOKABLE void stopTimer();
    // The watch address of the running broadcast; empty without one.
    Q_INVOKABLE QString getUrlCurrentStream() const { return QString(); }

    // The answer continueToStream gives without a broadcast service.
    static QString notAvailableMessage();

signals:
    void qualityListChanged();
    void qualityCountChanged();
    void listOfBroadcastsRecieved(QVariantList listOfBroadcasts);
    void viewersCountRecieved(int count);
    void errorLiveStream(QString error_message);
    void permisionError();
    void liveStreamIsStarted();
    void streamIsCompleted();
    // A broadcast's ingestion address and the output size of the chosen
    // quality; the player starts its live output with them.
    void needStartLiveStream(QString streamUrl, int streamWidth, int streamHeight);

private:
    LiveStreamManager() = default;

    // ---- GUI thread
    QVariantList m_qualities;
};
