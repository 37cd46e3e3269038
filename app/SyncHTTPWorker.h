#pragma once

// Fetches one web resource with a blocking call: get() runs an HTTP GET on
// a thread of its own, with its own event loop, and returns the body once
// that thread has ended.
//
// The credentials of the address go along on redirections to the same
// origin only (scheme, host and port); redirections are followed at most ten
// times, to http or https only and never from https down to http. A peer
// that stops sending ends the fetch after a time-out, so get() always comes
// back.

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

class SyncHTTPWorker : public QThread {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 10;
    static constexpr int kDefaultTimeoutMs = 60000;
    // The body is held in memory: a longer one (or a peer that never stops
    // sending) ends the fetch as failed.
    static constexpr qint64 kMaxBodyBytes = 64LL * 1024 * 1024;

    SyncHTTPWorker();
    ~SyncHTTPWorker() override;

    // The body of a successful fetch; after a failure the previous body
    // (empty for a fresh worker) and lastFetchFailed() is true.
    const QByteArray &get(const QUrl &address);
    bool lastFetchFailed() const { return m_failed; }
    // How long a fetch may go without receiving anything.
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

protected:
    void run() override;

private slots:
    void onReplyFinished(QNetworkReply *pReply);

private:
    void send(const QUrl &url);

    // ---- written by get() before the thread starts, read by it after ----
    QUrl m_address;
    QString m_userName;
    QString m_password;
    int m_timeoutMs = kDefaultTimeoutMs;
    // ---- the worker thread while it runs; get() reads them after wait() ----
    QNetworkAccessManager *m_manager = nullptr;
    QUrl m_current;
    int m_redirects = 0;
    bool m_failed = false;
    QByteArray m_body;
};
