/*
 * Fetches a body over HTTP on a worker thread while the caller blocks. get() stores the address,
 * starts the thread and waits; run() makes the network manager and enters an event loop;
 * onReplyFinished() either sends the next hop or records the outcome and leaves that loop. The
 * members carry no lock, because get() touches them only before start() and after wait().
 */
#include "app/SyncHTTPWorker.h"

#include "core/Network.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>

namespace {

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // A missing port counts as the default, so an https address without a port matches one that
    // names port 443.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

SyncHTTPWorker::SyncHTTPWorker() = default;

SyncHTTPWorker::~SyncHTTPWorker()
{
    wait();
}

const QByteArray &SyncHTTPWorker::get(const QUrl &address)
{
    m_address = address;
    // Taken decoded, the form setUserName() and setPassword() expect when a redirection gets them
    // back.
    m_userName = address.userName(QUrl::FullyDecoded);
    m_password = address.password(QUrl::FullyDecoded);
    start(QThread::InheritPriority);
    wait();
    return m_body;
}

void SyncHTTPWorker::run()
{
    m_redirects = 0;
    m_failed = false;
    m_manager = new QNetworkAccessManager;
    // This object belongs to the thread that created it, which is blocked in get(); a queued call
    // would wait there forever, so the slot runs directly on the worker.
    connect(m_manager, &QNetworkAccessManager::finished, this, &SyncHTTPWorker::onReplyFinished, Qt::DirectConnection);
    send(m_address);
    exec();
    delete m_manager;
    m_manager = nullptr;
}

void SyncHTTPWorker::send(const QUrl &url)
{
    m_current = url;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(m_timeoutMs);
    QNetworkReply *reply = m_manager->get(request);
    connect(
        reply, &QNetworkReply::downloadProgress, reply,
        [reply](qint64 received, qint64 total) {
            if (received > kMaxBodyBytes || total > kMaxBodyBytes)
                reply->abort(); // finishes with an error: the fetch failed
        },
        Qt::DirectConnection);
}

void SyncHTTPWorker::onReplyFinished(QNetworkReply *pReply)
{
    pReply->deleteLater();
    const QVariant redirection = pReply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (pReply->error() == QNetworkReply::NoError && redirection.isValid()) {
        QUrl target = m_current.resolved(redirection.toUrl());
        // Ten hops pass and the eleventh is refused. The hop is checked against the current
        // address, the credentials against the first.
        if (++m_redirects <= kMaxRedirects && NetworkRequest::redirectAllowed(m_current, target)) {
            // The credentials go to the origin they were given for, not to
            // wherever a redirection points.
            if (sameOrigin(m_address, target)) {
                target.setUserName(m_userName);
                target.setPassword(m_password);
            } else {
                target.setUserInfo(QString());
            }
            send(target);
            return;
        }
        qWarning() << Q_FUNC_INFO << "Refused redirection from" << maskedUrl(m_address);
        m_failed = true;
        exit();
        return;
    }
    if (pReply->error() != QNetworkReply::NoError) {
        qWarning() << Q_FUNC_INFO << "Failed to get data from url: " << maskedUrl(m_address)
                   << "Error: " << pReply->error();
        m_failed = true;
    } else {
        m_body = pReply->readAll();
    }
    exit();
}
