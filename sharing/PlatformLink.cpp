/*
 * Carries one request at a time for its owner. get and post drop the former request, then sent
 * records the new reply, bounds its size and starts the timer if a time-out callback is set. The
 * request leaves through takeFinished when it is answered, or through drop when it is given up or
 * times out. PlatformAnswer::read turns a reply into plain values.
 */
#include "sharing/PlatformLink.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/CloudRequest.h"

#include <QDebug>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace zd::sharing {

// Without an HTTP status the attribute is empty and toInt gives 0, the value networkFailed() looks
// for.
PlatformAnswer PlatformAnswer::read(QNetworkReply *reply)
{
    PlatformAnswer answer;
    answer.httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    answer.errorText = reply->errorString();
    answer.tooLarge = replyTooLarge(reply);
    if (!answer.tooLarge)
        answer.body = reply->readAll();
    return answer;
}

QJsonObject PlatformAnswer::json() const
{
    return QJsonDocument::fromJson(body).object();
}

PlatformLink::PlatformLink(QObject *owner, const char *logTag, Managers managers, SettingsManager *store)
    : m_owner(owner)
    , m_logTag(logTag)
    , m_managers(managers)
    , m_store(store)
{
    // Drops before calling back, so that the callback can send a new request without losing it to
    // this drop.
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, owner, [this] {
        drop();
        if (m_expired)
            m_expired();
    });
}

// The reply goes before the manager that made it. The manager pointer is already null if the owner
// deleted it first, and deleting null does nothing.
PlatformLink::~PlatformLink()
{
    m_timer.stop();
    discardReply(m_reply, m_owner);
    delete m_manager.data();
}

void PlatformLink::setConfig(const VideoPlatformConfig &config)
{
    m_config = config;
    m_configGiven = true;
}

const VideoPlatformConfig &PlatformLink::refreshConfig()
{
    if (!m_configGiven)
        m_config = VideoPlatformConfig::fromSettings(m_store);
    return m_config;
}

// Logs just the host, which keeps path and query out of the log.
bool PlatformLink::addressAllowed(const QUrl &url) const
{
    if (CloudConfig::baseUrlAllowed(url))
        return true;
    qWarning().noquote() << m_logTag << "address refused, it must use https:" << url.host();
    return false;
}

QNetworkRequest PlatformLink::jsonRequest(const QUrl &url, const QString &bearerToken)
{
    QNetworkRequest request = cloudRequest(url, bearerToken);
    request.setRawHeader("Accept", "application/json");
    return request;
}

QNetworkAccessManager *PlatformLink::manager()
{
    if (!m_manager)
        m_manager = new QNetworkAccessManager(m_owner);
    return m_manager.data();
}

QNetworkReply *PlatformLink::sent(QNetworkReply *reply)
{
    m_reply = reply;
    limitReplySize(reply);
    // Made before the owner's own connections, so the time-out is off
    // whatever the owner does with the answer.
    QObject::connect(reply, &QNetworkReply::finished, m_owner, [this, reply] {
        // A former reply that finishes late must not stop the timer of the request now in flight.
        if (reply == m_reply)
            m_timer.stop();
    });
    if (m_expired)
        m_timer.start();
    return reply;
}

QNetworkReply *PlatformLink::get(const QNetworkRequest &request)
{
    drop();
    return sent(manager()->get(request));
}

QNetworkReply *PlatformLink::post(const QNetworkRequest &request, const QByteArray &body)
{
    drop();
    return sent(manager()->post(request, body));
}

QNetworkReply *PlatformLink::post(const QNetworkRequest &request, QHttpMultiPart *parts)
{
    drop();
    QNetworkReply *reply = manager()->post(request, parts);
    // The parts are read while the upload runs, so they must live as long as the reply and go with
    // it.
    parts->setParent(reply);
    return sent(reply);
}

// A second call for the same reply gives null, as does a reply that was replaced. The caller must
// read the result before returning to the event loop, which then deletes it.
QNetworkReply *PlatformLink::takeFinished(QObject *sender)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender);
    if (!reply || reply != m_reply)
        return nullptr;
    m_timer.stop();
    m_reply = nullptr;
    reply->deleteLater();
    return reply;
}

void PlatformLink::drop()
{
    m_timer.stop();
    discardReply(m_reply, m_owner);
    // A kept manager stays for the next request; otherwise the null pointer makes manager() create
    // a fresh one.
    if (m_managers == Managers::OnePerRequest && m_manager) {
        // Deleted later: the caller may stand inside one of its replies' signals.
        m_manager->clearAccessCache();
        m_manager->deleteLater();
        m_manager = nullptr;
    }
}

// An empty callback means no time-out: sent then leaves the timer off.
void PlatformLink::setTimeout(int ms, std::function<void()> expired)
{
    m_timer.setInterval(ms);
    m_expired = std::move(expired);
}

} // namespace zd::sharing
