#pragma once

// What every client of the video platforms needs besides its own protocol:
// where the platform is (the store's values, read again at each job unless
// given), a network manager, and the one request in flight with its size
// bound and, where the client wants one, a time-out. A member of the
// client, not a base: each client keeps its own signals and states.

#include "sharing/VideoPlatform.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkRequest;
class SettingsManager;

namespace zd::sharing {

// A finished reply as the clients judge it; the body is left empty when it
// passed the size bound.
struct PlatformAnswer {
    int httpCode = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    bool tooLarge = false;
    QByteArray body;

    static PlatformAnswer read(QNetworkReply *reply);
    // No HTTP status came back: the connection itself failed.
    bool networkFailed() const { return error != QNetworkReply::NoError && httpCode == 0; }
    bool ok() const { return error == QNetworkReply::NoError && !tooLarge && httpCode >= 200 && httpCode <= 299; }
    // The body as an object; empty when it is not one.
    QJsonObject json() const;
};

class PlatformLink {
public:
    enum class Managers {
        // One for the client's life: a chunked upload keeps its connection.
        Kept,
        // A fresh one for each request, so that a request given up on takes
        // its connections with it.
        OnePerRequest,
    };

    // `logTag` ("[Facebook]") opens the link's log lines; `store` null means
    // the process-wide store at each read.
    PlatformLink(QObject *owner, const char *logTag, Managers managers, SettingsManager *store = nullptr);
    ~PlatformLink();
    PlatformLink(const PlatformLink &) = delete;
    PlatformLink &operator=(const PlatformLink &) = delete;

    // A configuration given once holds from then on; tests give theirs.
    void setConfig(const VideoPlatformConfig &config);
    // The given configuration, or the store's read afresh: at a job's start.
    const VideoPlatformConfig &refreshConfig();
    const VideoPlatformConfig &config() const { return m_config; }

    // Https, or plain http to this machine; a refusal is logged.
    bool addressAllowed(const QUrl &url) const;
    // A request as every platform call starts: the cloud's rules on
    // redirects and bearer tokens, JSON asked for.
    static QNetworkRequest jsonRequest(const QUrl &url, const QString &bearerToken = QString());

    // Each forgets the request in flight first. `parts` goes to the reply.
    QNetworkReply *get(const QNetworkRequest &request);
    QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body);
    QNetworkReply *post(const QNetworkRequest &request, QHttpMultiPart *parts);

    QNetworkReply *reply() const { return m_reply.data(); }
    // The reply `sender` when it is the one in flight, no longer in flight
    // and deleted later; null for any other.
    QNetworkReply *takeFinished(QObject *sender);
    // Forgets the request in flight; a per-request manager goes with it.
    void drop();

    // A request unanswered after `ms` is dropped, then `expired` runs.
    void setTimeout(int ms, std::function<void()> expired);
    void setTimeoutMs(int ms) { m_timer.setInterval(ms); }
    // The request in flight gets the whole time-out again.
    void restartTimeout() { m_timer.start(); }
    void stopTimeout() { m_timer.stop(); }

private:
    QNetworkAccessManager *manager();
    QNetworkReply *sent(QNetworkReply *reply);

    QObject *m_owner;
    const char *m_logTag;
    Managers m_managers;
    SettingsManager *m_store; // not owned; null: the process-wide one
    VideoPlatformConfig m_config;
    bool m_configGiven = false;

    // ---- the owner's thread ----
    QPointer<QNetworkAccessManager> m_manager; // child of the owner; a replaced one is deleted later
    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;
    std::function<void()> m_expired;
};

} // namespace zd::sharing
