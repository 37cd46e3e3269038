/*
 * Fetches the account's camera list on a worker thread and hands it to the profile registry. The
 * facade, UpdateCameraListThread, turns calls into queued signals; the worker,
 * UpdateCameraListManager, runs one request at a time under a timeout, parses the reply within
 * bounds and passes the list to the registry. Its answer signal carries no data and comes after
 * failures too, so it tells that a fetch ended, not that the list changed. The facade passes it on
 * unless it was stopped meanwhile.
 */
#include "cloudapi/UpdateCameraListThread.h"

#include "cloudapi/CloudRequest.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <new>

// ------------------------------------------------------------------ worker

UpdateCameraListManager::UpdateCameraListManager(const CloudConfig &config, ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry ? registry : ZDProfileManager::instance())
    , m_baseUrl(config.baseUrl().toString() + QStringLiteral("api/"))
    , m_bounds(config.replyBounds)
    , m_timer(std::make_unique<QTimer>(this))
{
    // The timer is a child of the worker, so moveToThread takes it along and it fires on the
    // worker's thread.
    m_timer->setSingleShot(true);
    m_timer->setInterval(config.pollTimeoutMs);
    connect(m_timer.get(), &QTimer::timeout, this, &UpdateCameraListManager::onTimeoutTriggered);
}

UpdateCameraListManager::~UpdateCameraListManager()
{
    m_timer->stop();
    // Let go before the manager, which owns the replies it made.
    dropReply();
    delete m_networkManager.data();
}

void UpdateCameraListManager::onCallMethod()
{
    // A request while one is in flight replaces it; the replaced one reports nothing.
    dropReply();
    if (m_networkManager)
        m_networkManager->deleteLater();
    m_networkManager = new QNetworkAccessManager(this);
    // Read before the request goes out and handed over with the list, so the registry learns which
    // account state and request the list belongs to, not what holds when the reply arrives.
    m_accountGeneration = m_registry->accountGeneration();
    m_listTicket = m_registry->listRequestTicket();
    const QNetworkRequest request =
        cloudRequest(QUrl(m_baseUrl.toString() + QStringLiteral("users/me/cameras")), m_registry->accessToken());
    m_reply = m_networkManager->get(request);
    limitReplySize(m_reply.data());
    connect(m_reply.data(), &QNetworkReply::finished, this, &UpdateCameraListManager::getReplyFinished);
    m_timer->start();
}

void UpdateCameraListManager::getReplyFinished()
{
    QNetworkReply *reply = m_reply.data();
    // Ignores a finished signal from a reply that has since been replaced or dropped. Since
    // sender() is null in a plain call, this works only as a slot.
    if (!reply || sender() != reply)
        return;
    m_timer->stop();
    // Without an HTTP response the attribute is missing and reads as 0, which fails the 2xx test
    // below.
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (replyTooLarge(reply)) {
        qWarning() << "[UpdateCameraListManager]: camera list reply larger than" << kMaxReplyBytes
                   << "bytes, cut off; lists kept";
    } else if (reply->error() == QNetworkReply::NoError && httpCode >= 200 && httpCode <= 299) {
        const QByteArray body = reply->readAll();
        // The list lives in this arena and goes with it at the end of the block, so no pointer
        // into it may be kept beyond that.
        google::protobuf::Arena arena(replyArenaOptions(body.size()));
        auto *list = google::protobuf::Arena::CreateMessage<nimbora::CameraList>(&arena);
        switch (zd::cloudapi::parseBoundedReply(*list, body, m_bounds)) {
        case zd::cloudapi::ReplyParse::Parsed:
            // parseBoundedReply catches only its own allocation failures; this covers the memory
            // the registry needs to take the list over.
            try {
                m_registry->setCloudCameraList(*list, m_accountGeneration, m_listTicket);
            } catch (const std::bad_alloc &) {
                qWarning() << "[UpdateCameraListManager]: not enough memory for the camera list, lists kept";
            }
            break;
        case zd::cloudapi::ReplyParse::OverBound:
            qWarning() << "[UpdateCameraListManager]: camera list longer than" << m_bounds.cameras << "cameras or"
                       << m_bounds.shares << "shares, lists kept";
            break;
        case zd::cloudapi::ReplyParse::OutOfMemory:
            qWarning() << "[UpdateCameraListManager]: not enough memory for the camera list, lists kept";
            break;
        case zd::cloudapi::ReplyParse::Malformed:
            qWarning() << "[UpdateCameraListManager]: camera list reply does not parse, lists kept";
            break;
        }
    } else {
        qDebug() << "[UpdateCameraListManager]: camera list fetch failed:" << reply->error()
                 << "HTTP code:" << httpCode;
    }
    // Every outcome ends here. The reply is deleted later because this runs inside its own signal,
    // and m_reply is cleared before the answer goes out.
    m_reply = nullptr;
    reply->deleteLater();
    emit onMethodAnswered();
}

void UpdateCameraListManager::onTimeoutTriggered()
{
    // Aborting finishes the reply, whose handler reports the fetch once.
    if (QNetworkReply *reply = m_reply.data())
        reply->abort();
    // abort() emits finished at once, so getReplyFinished has normally cleared m_reply already and
    // this finds nothing left to drop.
    dropReply();
}

void UpdateCameraListManager::stopUpdateCameraList()
{
    qDebug() << "void UpdateCameraListManager::stopUpdateCameraList()";
    m_timer->stop();
    if (m_reply) {
        qDebug() << "abort";
        // Dropped without its report: the facade asked for none.
        dropReply();
        qDebug() << "reply deleted";
    }
}

void UpdateCameraListManager::dropReply()
{
    discardReply(m_reply, this);
}

// ------------------------------------------------------------------ facade

UpdateCameraListThread::UpdateCameraListThread(const CloudConfig &config, ZDProfileManager *registry, QObject *parent)
    : CameraListPoller(parent)
    , m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("UpdateCameraListThread"));
    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    auto *manager = new UpdateCameraListManager(config, registry);
    manager->moveToThread(m_thread.get());
    m_manager = manager;
    // Both requests are queued to the same object and arrive in the order they were emitted, so a
    // stop sent after a fetch request finds that fetch started or already over.
    connect(this, &UpdateCameraListThread::needCameraList, manager, &UpdateCameraListManager::onCallMethod,
            Qt::QueuedConnection);
    connect(this, &UpdateCameraListThread::needStopUpdateCameraList, manager,
            &UpdateCameraListManager::stopUpdateCameraList, Qt::QueuedConnection);
    connect(manager, &UpdateCameraListManager::onMethodAnswered, this, &UpdateCameraListThread::onGetCameraList,
            Qt::QueuedConnection);
    // Deferred deletes are still handled as the thread finishes, so the worker, its timer and its
    // network objects are destroyed on their own thread.
    connect(m_thread.get(), &QThread::finished, manager, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
}

UpdateCameraListThread::~UpdateCameraListThread()
{
    // quit() only ends the event loop; a slot already running finishes first, and the wait allows
    // for that.
    m_thread->quit();
    if (!m_thread->wait(kShutdownWaitMs)) {
        // Never terminate a thread that may hold a lock; leaking it at exit is harmless.
        qWarning() << "[UpdateCameraListThread]: worker thread did not end in time";
        (void)m_thread.release();
    }
}

void UpdateCameraListThread::getCameraList()
{
    qDebug() << "void UpdateCameraListThread::getCameraList()";
    m_stopped = false;
    emit needCameraList();
}

void UpdateCameraListThread::stopCameraList()
{
    // The worker cannot take back an answer already queued to this object; the flag makes
    // onGetCameraList swallow it.
    m_stopped = true;
    emit needStopUpdateCameraList();
}

void UpdateCameraListThread::onGetCameraList()
{
    if (!m_stopped)
        emit cameraListGetted();
}
