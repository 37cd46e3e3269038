#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class QNetworkReply;

namespace QtGoogleAnalytics {

// A client of the Measurement Protocol (version 1): screen views, events or
// any list of parameters become a hit that is checked and sent to the
// collection address, one `tracked()` per finished request.
//
// Hits leave only over https, and only once a tracking id is set: a tracker
// nobody configured sends nothing.
class Tracker : public QObject {
    Q_OBJECT
public:
    using Items = QList<QPair<QString, QString>>;

    static constexpr const char *kProtocolVersion = "1";
    static constexpr int kPostLimit = 8192;
    static constexpr int kGetLimit = 2000;
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit Tracker(QObject *parent = nullptr);
    ~Tracker() override;

    QString trackingId() const { return m_trackingId; }
    // Cleared first; kept only when the whole id reads like "UA-123-4" (also
    // "YT-" and "MO-", any case).
    void setTrackingId(const QString &id);
    QString userAgent() const { return m_userAgent; }
    void setUserAgent(const QString &agent);
    QUrl url() const { return m_url; }
    // Only a valid https address is taken.
    void setUrl(const QUrl &url);
    QString clientId() const { return m_clientId; }
    void setClientId(const QString &id);
    int operation() const { return m_operation; }
    // QNetworkAccessManager::GetOperation or PostOperation; others ignored.
    void setOperation(int operation);
    // How long a request may go without any traffic before it ends as
    // failed (a collector that hangs holds no reply forever); values below
    // 1 ms are ignored.
    int timeout() const { return m_timeoutMs; }
    void setTimeout(int ms);
    bool cacheBusting() const { return m_cacheBusting; }
    void setCacheBusting(bool on) { m_cacheBusting = on; }
    QNetworkAccessManager *networkAccessManager() const { return m_manager; }
    // Null is ignored; a manager of our own is deleted, another one stays
    // alive and connected.
    void setNetworkAccessManager(QNetworkAccessManager *manager);

    void sendScreenview(const QString &appName, const QString &screenName);
    void sendEvent(const QString &category, const QString &action, const QString &label, int value);
    // Drops an invalid hit silently.
    void send(const Items &items);
    static bool isValid(const Items &items);
    void sendQuery(const QUrlQuery &query);

signals:
    void tracked();

private slots:
    void onFinished(QNetworkReply *reply);

private:
    // ---- owning thread (no locking) ----
    QPointer<QNetworkAccessManager> m_manager;
    QString m_trackingId;
    QString m_userAgent = QStringLiteral("QtGoogleAnalyticsTracker/1.0");
    QUrl m_url;
    QString m_clientId = QStringLiteral("QtGoogleAnalytics");
    int m_operation = QNetworkAccessManager::PostOperation;
    bool m_cacheBusting = false;
    int m_timeoutMs = kDefaultTimeoutMs;
    QSet<QNetworkReply *> m_pendingReplies;
};

} // namespace QtGoogleAnalytics
