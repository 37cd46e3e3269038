#pragma once

// A live broadcast of the player's view on the user's video channel
// ("live_stream_manager"): creates a broadcast and an RTMP ingestion
// stream, binds them, hands the ingestion address and frame size to the
// player, asks the platform to go live until it reports the broadcast live,
// then polls its status and viewer count until it ends, and completes it
// when the user stops. It also lists the channel's broadcasts that are
// already live, so that the user continues one, and offers the streaming
// qualities the encoder detection found.
//
// One request at a time, each on a network manager of its own, guarded by a
// request time-out; an expired token is renewed through the sign-in (a
// nested event loop that its one accessTokenUpdated ends) and the request
// tried once more; a failure that survives that is reported. Bodies are
// JSON objects, never text with values pasted in. The stream key is part
// of the ingestion address and never reaches the log.

#include "sharing/PlatformLink.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>

class SettingsManager;
class SocialNetworkManager;
class StreamingQualities;

class LiveStreamManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList qualityList READ qualityList NOTIFY qualityListChanged)
    Q_PROPERTY(int qualityCount READ qualityCount NOTIFY qualityCountChanged)
public:
    enum REQ_STATE {
        NO_WORK = 0,
        LIVE_BROADCAST = 1,
        LIVE_STREAM = 2,
        BIND_STREAM = 3,
        CHECK_LIVE_STREAM = 4,
        TRANSITION = 5,
        COMPLETE_BROADCAST = 6,
        GET_LIST_OF_BROADCASTS = 7,
        GET_LIVE_STREAM = 8,
        GET_VIEWERS = 9,
    };
    Q_ENUM(REQ_STATE)

    static constexpr const char *kNetworkErrorText = "Network error. Please check internet connection";
    static constexpr const char *kStartTimeoutText = "Can't start live stream. Try to choose a lower resolution.";

    static LiveStreamManager *instance();
    // A manager on the given sign-in and store (the process-wide ones when null).
    explicit LiveStreamManager(SocialNetworkManager *social = nullptr, SettingsManager *store = nullptr,
                               QObject *parent = nullptr);
    ~LiveStreamManager() override;

    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_link.setConfig(config); }
    // The status poll, the request time-out and the time a new broadcast
    // has to go live (10000, 30000 and 120000 ms by default).
    void setTimings(int statusMs, int requestMs, int startMs);

    QVariantList qualityList() const;
    int qualityCount() const;
    // Called by the encoder detection (through the qualities it found).
    void updateQualityList(bool highResolution);

    Q_INVOKABLE void startLiveBroadcasts(QString title, QString description, int privacy, int quality);
    Q_INVOKABLE void getListOfBroadcasts();
    Q_INVOKABLE void getLiveStream(QString idLive, QString idBroadcast);
    Q_INVOKABLE void continueToStream();
    Q_INVOKABLE void stopLiveStream();
    Q_INVOKABLE void stopTimer();
    Q_INVOKABLE QString getUrlCurrentStream() const;

    REQ_STATE reqState() const { return m_reqState; }
    bool broadcastIsLive() const { return m_broadcastIsLive; }
    QString streamUrl() const { return m_streamUrl; }

    // An ingest address as the log may show it (the one masking rule, in core).
    static QString maskedAddress(const QString &address);
    // The entries of a broadcast-list answer that are live.
    static QVariantList parseBroadcastList(const QByteArray &body);

signals:
    void qualityListChanged(QVariantList qualityList);
    void qualityCountChanged(int qualityCount);
    void errorLiveStream(QString error_message);
    void listOfBroadcastsRecieved(QVariantList listOfBroadcasts);
    void viewersCountRecieved(QString count);
    void liveStreamRecieved(bool success);
    void permisionError();
    void streamIsCompleted();
    void liveStreamIsStarted();
    void needStartLiveStream(QString streamUrl, int streamWidth, int streamHeight);

private slots:
    void getReplyFinished();
    void onTimeoutTriggered();
    void onStartLiveStreamTimoutTriggered();

private:
    enum class Verb { Get, Post };
    void insertLiveStream();
    void bindStream();
    void checkBroadcastStatus();
    void transition();
    void requestViewersCount();
    void setReqState(REQ_STATE state);
    static QString reqStateName(REQ_STATE state);
    static QString parseErrorMessage(const QByteArray &body);
    void send(REQ_STATE state, const QString &path, const QList<QPair<QString, QString>> &query, Verb verb,
              const QJsonObject &body = QJsonObject());
    void commonEnd();
    void renewTokenAndRetry(const QString &errorText);
    void handleSuccess(const QByteArray &body);
    // The answers of each request (handleSuccess's table): the answer as
    // an object, and as it came.
    void broadcastInserted(const QJsonObject &json, const QByteArray &body);
    void streamInserted(const QJsonObject &json, const QByteArray &body);
    void streamBound(const QJsonObject &json, const QByteArray &body);
    void statusChecked(const QJsonObject &json, const QByteArray &body);
    void transitionAsked(const QJsonObject &json, const QByteArray &body);
    void broadcastCompleted(const QJsonObject &json, const QByteArray &body);
    void broadcastListReceived(const QJsonObject &json, const QByteArray &body);
    void boundStreamReceived(const QJsonObject &json, const QByteArray &body);
    void viewersReceived(const QJsonObject &json, const QByteArray &body);
    // Logs a member the answer of the request in flight lacks.
    void missing(const char *member) const;
    // The answer's "id" into `into`; without one, `into` keeps what it held
    // and the gap is logged.
    void takeId(const QJsonObject &json, QString &into) const;
    void reportLater(const QString &message);
    QJsonObject snippet() const;
    QVariantMap qualityRow(int index) const;
    static QString scheduledStartTime();

    SocialNetworkManager *m_social;
    StreamingQualities *m_qualities;

    // ---- GUI thread ----
    zd::sharing::PlatformLink m_link;
    REQ_STATE m_reqState = NO_WORK;
    QTimer m_statusTimer;
    QTimer m_startTimeoutTimer;
    QVariantList m_listOfBroadcasts;
    QString m_title;
    QString m_description;
    int m_privacy = 0;
    int m_quality = 0;
    QString m_idBroadcast;
    QString m_idLive;
    QString m_streamUrl;
    bool m_broadcastIsLive = false;
    // How to send the request in flight again, and whether it already was
    // after a renewed token.
    std::function<void()> m_resend;
    bool m_retriedAfterRenewal = false;
    bool m_renewing = false;
};

Q_DECLARE_METATYPE(LiveStreamManager::REQ_STATE)
