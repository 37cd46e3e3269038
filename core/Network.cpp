/*
 * Runs HTTP GETs without blocking and reports bodies, arriving parts, progress and errors as
 * signals. Network::sendRequest() builds a NetworkRequest, connects its signals and sends it; the
 * request follows redirections and watches for stalls and oversized bodies on its own. Its m_error
 * is the state: -1 while running, then 0 or an error code, and the reply and timer handlers ignore
 * what comes after that. The finish signal leads to Network::finished(), which takes the request
 * out of the open set, emits the result and releases request and reply. Aborting a running request
 * goes the same way, except in ~Network(), which disconnects first.
 */
#include "core/Network.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>

namespace {

// Reply texts quote the address; keep its credentials out of the log.
QString maskedText(QString text, const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        if (url.userInfo().isEmpty())
            continue;
        const QString masked = maskedUrl(url);
        text.replace(url.toString(), masked);
        text.replace(url.toString(QUrl::FullyEncoded), masked);
    }
    return text;
}

bool isRedirect(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Both are needed: a 304 has a status in the range but no target, and counts as an ordinary
    // reply.
    return status >= 300 && status < 400 && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

} // namespace

// ---------------------------------------------------------------- request

NetworkRequest::NetworkRequest(const QUrl &url, int type, int timeoutMs, const QVariant &userData)
    : m_manager(new QNetworkAccessManager)
    , m_url(url)
    , m_currentUrl(url)
    , m_type(type)
    , m_timeoutMs(timeoutMs)
    , m_userData(userData)
{
    // Heard from the manager rather than the reply, so this one connection also covers the replies
    // of later redirection hops.
    connect(m_manager, &QNetworkAccessManager::finished, this, &NetworkRequest::onReplyFinish);
    m_timer.setSingleShot(false);
}

NetworkRequest::NetworkRequest(const QString &url, int type, int timeoutMs, const QVariant &userData)
    : NetworkRequest(QUrl(url), type, timeoutMs, userData)
{}

NetworkRequest::~NetworkRequest()
{
    // No signal may reach this object once it is being destroyed. The reply is a child of the
    // manager and goes with it.
    m_manager->disconnect(this);
    if (m_reply)
        m_reply->disconnect(this);
    // Later: the manager may be inside one of its own signals right now.
    m_manager->deleteLater();
}

QString NetworkRequest::errorString() const
{
    if (m_error == kTimeoutError)
        return QStringLiteral("Time out");
    return m_errorText;
}

void NetworkRequest::send(const QUrl &url)
{
    m_currentUrl = url;
    QNetworkRequest request(url);
    // Redirections are followed here, where hops and schemes are checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (m_type == NETWORK_REQUEST_TYPE_GET) {
        m_reply = m_manager->get(request);
    } else if (m_type == NETWORK_REQUEST_TYPE_GET_RANGES) {
        const qint64 start = m_userData.toLongLong();
        if (start < 0) {
            qCritical("NetworkRequest::send() %s",
                      "NETWORK_REQUEST_TYPE_GET_RANGES type requires positive number in userData");
            return;
        }
        // Open-ended, counted from zero: a start of 500 sends "bytes=500-" and skips the first 500
        // bytes. Later hops come through here too and ask for the same range.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(start) + '-');
        m_reply = m_manager->get(request);
        connect(m_reply, &QNetworkReply::readyRead, this, &NetworkRequest::onReplyReadyRead);
    } else {
        qCritical("NetworkRequest::send() Unknown network request type: %d", m_type);
        return;
    }
    connect(m_reply, &QNetworkReply::downloadProgress, this, &NetworkRequest::onReplyProgressChanged);

    // The timer keeps running over redirections, so a hop does not win a fresh interval; zero or
    // less means no watchdog.
    if (m_timeoutMs > 0 && !m_timer.isActive()) {
        connect(&m_timer, &QTimer::timeout, this, &NetworkRequest::onTimeout, Qt::UniqueConnection);
        m_timer.start(m_timeoutMs);
    }
}

void NetworkRequest::abort()
{
    if (m_reply && m_error == -1) {
        m_reply->abort(); // reports the cancellation through finish
        // A reply aborted from one of its own signals (say, its last
        // progress report) may already count as finished and stay silent;
        // the request still ends with exactly one outcome.
        if (m_error == -1)
            failWith(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    }
    // The request must be on the heap, and the caller may not touch it after abort(). A
    // deleteLater() queued by Network::finished() is dropped with the object.
    delete this;
}

bool NetworkRequest::redirectAllowed(const QUrl &from, const QUrl &to)
{
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return !(from.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"));
}

void NetworkRequest::failWith(int error, const QString &text)
{
    m_timer.stop();
    // Set before the abort() below, which runs onReplyFinish() at once: with m_error still -1 the
    // cancellation would be taken as the outcome and finish would go out twice.
    m_error = error;
    m_errorText = text;
    // Ends the transfer now; its own finish is ignored since the outcome is known.
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
    emit finish(this);
}

void NetworkRequest::onTimeout()
{
    if (m_error != -1)
        return;
    // Progress since the last tick buys another interval. With 5000 ms and 300 bytes at the first
    // tick, 300 is noted and the wait goes on; still 300 at the second tick is a stall. Nothing
    // received by the first tick fails right there.
    if (m_bytesReceived != 0 && m_bytesReceived != m_lastSeenBytes) {
        m_lastSeenBytes = m_bytesReceived;
        return;
    }
    failWith(kTimeoutError, QStringLiteral("Time out"));
}

void NetworkRequest::onReplyFinish(QNetworkReply *_pReply)
{
    if (!_pReply || _pReply != m_reply || m_error != -1)
        return;
    const QVariant redirection = _pReply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirection.isValid()) {
        // A relative target is taken relative to the address that answered.
        const QUrl target = m_currentUrl.resolved(redirection.toUrl());
        // Counted before the test: ten hops are followed and the eleventh fails.
        if (++m_redirects > kMaxRedirects) {
            failWith(QNetworkReply::TooManyRedirectsError, QStringLiteral("Too many redirects"));
            return;
        }
        if (!redirectAllowed(m_currentUrl, target)) {
            failWith(QNetworkReply::InsecureRedirectError,
                     QStringLiteral("Refused redirection to %1").arg(maskedUrl(target)));
            return;
        }
        // This reply is inside its own signal, so it is deleted later. No finish is emitted for a
        // hop; for Network it is still the same open request.
        _pReply->disconnect(this);
        _pReply->deleteLater();
        m_reply = nullptr;
        send(target);
        return;
    }
    m_timer.stop();
    m_error = _pReply->error();
    m_errorText = _pReply->errorString();
    emit finish(this);
}

void NetworkRequest::onReplyReadyRead()
{
    if (m_error != -1 || !m_reply || isRedirect(m_reply))
        return; // a redirection's body is not part of the data
    if (m_timer.isActive())
        m_timer.start(); // data keeps the request alive
    emit newDataAvailable(this);
}

void NetworkRequest::onReplyProgressChanged(qlonglong bytesReceived, qlonglong bytesTotal)
{
    if (m_error != -1 || (m_reply && isRedirect(m_reply)))
        return;
    m_bytesReceived = bytesReceived;
    // bytesTotal is -1 while the length is unknown, so then only received bytes count. With a
    // limit of 1000, an announced 5000 fails on the first report and exactly 1000 passes.
    if (m_type == NETWORK_REQUEST_TYPE_GET && m_maxBodyBytes > 0
        && (bytesReceived > m_maxBodyBytes || bytesTotal > m_maxBodyBytes)) {
        failWith(QNetworkReply::UnknownContentError, QStringLiteral("Response too large"));
        return;
    }
    emit progressChanged(this, bytesReceived, bytesTotal);
}

// ---------------------------------------------------------------- network

Network::Network(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{}

Network::Network(const QUrl &baseUrl, int timeoutMs)
    : m_baseUrl(baseUrl)
    , m_timeoutMs(timeoutMs)
{}

Network::~Network()
{
    const QSet<NetworkRequest *> open = m_openRequests;
    m_openRequests.clear();
    for (NetworkRequest *request : open) {
        // Disconnected first, so that abort() cannot call finished() on a Network that is being
        // destroyed.
        request->disconnect(this);
        request->abort();
    }
}

void Network::get(const QString &url)
{
    sendRequest(url, NetworkRequest::NETWORK_REQUEST_TYPE_GET, false, QVariant(-1));
}

void Network::getRanges(const QString &url, qint64 start)
{
    sendRequest(url, NetworkRequest::NETWORK_REQUEST_TYPE_GET_RANGES, false, QVariant(start));
}

void Network::sendRequest(const QString &path, int type, bool useBaseUrl, const QVariant &userData)
{
    // Joined as text, not resolved as a relative address: a base ending in "/api" and the path
    // "/x" give "/api/x", where resolving would drop "/api".
    const QUrl url(useBaseUrl ? m_baseUrl.toString() + path : path);
    auto *request = new NetworkRequest(url, type, m_timeoutMs, userData);
    request->setMaxBodyBytes(m_maxBodyBytes);
    connect(request, &NetworkRequest::finish, this, &Network::finished);
    connect(request, &NetworkRequest::progressChanged, this, &Network::progressChanged);
    if (type == NetworkRequest::NETWORK_REQUEST_TYPE_GET_RANGES)
        connect(request, &NetworkRequest::newDataAvailable, this, &Network::onNewDataAvailable);
    request->send(url);
    // Not under the mutex: a receiver of onError may send again while an
    // abort walks the set on this very thread.
    m_openRequests.insert(request);
    emit onRequestSend(request);
}

bool Network::handleResponse(int, NetworkRequest *, const QByteArray &)
{
    return true;
}

void Network::finished(NetworkRequest *pRequest)
{
    {
        // Out of the open set before anyone hears of the outcome: a receiver
        // that aborts requests from its slot must not find (and delete) this
        // one while it is still being handled. An abort in progress on this
        // thread already holds the (recursive) mutex.
        QMutexLocker lock(&m_mutex);
        m_openRequests.remove(pRequest);
    }
    QNetworkReply *reply = pRequest->reply();
    QString errorText;
    bool failed = pRequest->error() != 0;
    if (failed) {
        errorText = pRequest->errorString();
    } else {
        // For a ranged request the earlier bytes have gone out through onNewDataAvailable(), so
        // this is only the rest, possibly nothing.
        const QByteArray data = reply ? reply->readAll() : QByteArray();
        if (m_verbose)
            qDebug("Response to type=%d, size=%d", pRequest->type(), int(data.size()));
        if (handleResponse(pRequest->type(), pRequest, data)) {
            emit onDownloadComplete(pRequest->url(), data);
        } else {
            failed = true;
            errorText = QStringLiteral("Can't handle network request with type") + QString::number(pRequest->type());
        }
    }
    if (failed) {
        // After a redirection the text may quote the last target instead of the first address, so
        // both are masked.
        const QList<QUrl> urls{pRequest->url(), reply ? reply->url() : QUrl()};
        qDebug("NetworkError: %s for %s", maskedText(errorText, urls).toUtf8().constData(),
               maskedUrl(pRequest->url()).toUtf8().constData());
        emit onError(pRequest->error(), errorText, pRequest->url());
    }

    if (reply)
        reply->deleteLater();
    pRequest->deleteLater();
}

void Network::onNewDataAvailable(NetworkRequest *pRequest)
{
    if (QNetworkReply *reply = pRequest->reply())
        emit onDataPartAvailable(pRequest->url(), reply->readAll());
}

void Network::progressChanged(NetworkRequest *pRequest, qlonglong iBytesReceived, qlonglong iBytesTotal)
{
    emit onProgressChanged(pRequest->url(), iBytesReceived, iBytesTotal);
}

void Network::abortRequest(const QUrl &url)
{
    QMutexLocker lock(&m_mutex);
    // A copy, since abort() comes back into finished(), which edits the set; that also locks
    // again, hence the recursive mutex.
    const QSet<NetworkRequest *> open = m_openRequests;
    const QString suffix = url.toString();
    for (NetworkRequest *request : open) {
        qWarning().noquote() << "\nNetwork::abortRequest: request for" << maskedUrl(request->url());
        // The set has no order, so when several addresses end this way, any one of them is stopped
        // and the others go on.
        if (request->url().toString().endsWith(suffix)) {
            m_openRequests.remove(request);
            request->abort();
            qWarning().noquote() << "Network::abortRequest: request stopped:" << maskedUrl(url);
            return;
        }
    }
}

void Network::abortAllRequests()
{
    QMutexLocker lock(&m_mutex);
    const QSet<NetworkRequest *> open = m_openRequests;
    // Emptied first, so a receiver of onError that aborts again finds none of these; requests it
    // sends meanwhile are new and stay open.
    m_openRequests.clear();
    for (NetworkRequest *request : open)
        request->abort();
}

int Network::openRequestCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_openRequests.size();
}
