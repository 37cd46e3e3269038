/*
 * Asks the cloud service for a camera's firmware status or starts its upgrade, one request at a
 * time. Both entry points pass begin, which claims m_pending, and then send the request and start
 * the timer. A request ends in getReplyFinished or in onTimeoutTriggered; whichever comes first
 * clears m_pending and lets go of the reply, so the other has nothing left to end. Results leave
 * through report, which picks the signal by the kind of request.
 */
#include "cloudapi/CloudFotaUpdateManager.h"

#include "cloudapi/CloudRequest.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

CloudFotaUpdateManager::CloudFotaUpdateManager(QObject *parent)
    : CloudFotaUpdateManager(CloudConfig::fromSettings(), nullptr, parent)
{}

// The timer is a child of this object, so moveToThread takes it along. The registry is asked for a
// token at every request and is not owned through this pointer, so it must outlive this object.
CloudFotaUpdateManager::CloudFotaUpdateManager(const CloudConfig &config, ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry ? registry : ZDProfileManager::instance())
    , m_baseUrl(config.baseUrl().toString() + QStringLiteral("api/"))
    , m_timeoutMs(config.fotaTimeoutMs)
    , m_timer(std::make_unique<QTimer>(this))
{
    // Lets the result type travel in queued signals when the receiver lives on another thread.
    qRegisterMetaType<ZDTypes::FotaRequestResult>("ZDTypes::FotaRequestResult");
    m_timer->setSingleShot(true);
    m_timer->setInterval(m_timeoutMs);
    connect(m_timer.get(), &QTimer::timeout, this, &CloudFotaUpdateManager::onTimeoutTriggered);
}

CloudFotaUpdateManager::~CloudFotaUpdateManager()
{
    // A request still pending here ends without a report.
    m_timer->stop();
    dropReply();
}

// True obliges the caller to send a request at once, since m_pending stays claimed until a reply
// or the timeout clears it. False means the failure has already been reported and m_pending is
// unchanged.
bool CloudFotaUpdateManager::begin(Pending kind, const QString &camId, quint32 *id)
{
    if (m_pending != Pending::None) {
        // One request at a time: a second one is refused with its own report,
        // and the pending one still ends with its own.
        qWarning() << "[CloudFotaUpdateManager]: a request is pending, refused";
        report(kind, ZDTypes::FOTA_ERROR, {{QStringLiteral("message"), QString::fromLatin1(kUnknownErrorText)}},
               QString::fromLatin1(kUnknownErrorText));
        return false;
    }
    // The camera id goes into the path: only a decimal number is accepted.
    if (!zd::cloudapi::text::parseUnsigned(camId, id)) {
        qWarning() << "[CloudFotaUpdateManager]: camera id is not a number, refused";
        report(kind, ZDTypes::FOTA_ERROR, {{QStringLiteral("message"), QString::fromLatin1(kUnknownErrorText)}},
               QString::fromLatin1(kUnknownErrorText));
        return false;
    }
    // Claimed only once the id is accepted, so a refused id leaves the way free for the next
    // request.
    m_pending = kind;
    // Made on the worker thread by the first request: the facade builds this
    // object on the GUI thread and moves it over.
    if (!m_networkManager)
        m_networkManager = std::make_unique<QNetworkAccessManager>(this);
    return true;
}

void CloudFotaUpdateManager::goGetFotaStatus(QString camId)
{
    quint32 id = 0;
    if (!begin(Pending::Status, camId, &id))
        return;
    // The path is built from the parsed number and not from the caller's text, so "007" is sent as
    // 7. The token is read anew for each request, which picks up a renewed one.
    const QNetworkRequest request =
        cloudRequest(QUrl(m_baseUrl.toString() + QStringLiteral("users/me/cameras/") + QString::number(id)),
                     m_registry->accessToken());
    m_reply = m_networkManager->get(request);
    limitReplySize(m_reply.data());
    connect(m_reply.data(), &QNetworkReply::finished, this, &CloudFotaUpdateManager::getReplyFinished);
    // Single shot and started once, so it limits the whole exchange and not the pause between two
    // pieces of data.
    m_timer->start();
}

void CloudFotaUpdateManager::goStartUpgrade(QString camId)
{
    quint32 id = 0;
    if (!begin(Pending::Upgrade, camId, &id))
        return;
    const QNetworkRequest request = cloudRequest(QUrl(m_baseUrl.toString() + QStringLiteral("users/me/cameras/")
                                                      + QString::number(id) + QStringLiteral("/upgrade")),
                                                 m_registry->accessToken());
    // For camera 42 the path ends in cameras/42/upgrade and the body is id=42.
    m_reply = m_networkManager->put(request, "id=" + QByteArray::number(id));
    limitReplySize(m_reply.data());
    connect(m_reply.data(), &QNetworkReply::finished, this, &CloudFotaUpdateManager::getReplyFinished);
    m_timer->start();
}

void CloudFotaUpdateManager::getReplyFinished()
{
    QNetworkReply *reply = m_reply.data();
    // A late signal from a reply that was dropped or replaced must not end the request now
    // pending.
    if (!reply || sender() != reply)
        return;
    m_timer->stop();
    const Pending kind = m_pending;
    // Cleared, like m_reply below, before anything is reported, so a slot that runs directly on
    // the signal can start the next request without being refused.
    m_pending = Pending::None;
    // 0 when no HTTP status arrived, as after a failed connection.
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    qDebug().noquote() << "Reply error:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error)
                       << "; HTTP code:" << httpCode;
    const bool tooLarge = replyTooLarge(reply);
    const QByteArray body = tooLarge ? QByteArray() : reply->readAll();
    // Copied out together with the body, so nothing below needs the reply once it is let go.
    const QByteArray retryAfter = reply->rawHeader("Retry-After");
    m_reply = nullptr;
    reply->deleteLater();

    const QString unknown = QString::fromLatin1(kUnknownErrorText);
    const QVariantMap unknownMap{{QStringLiteral("message"), unknown}};
    if (tooLarge) {
        qWarning() << "[CloudFotaUpdateManager]: reply larger than" << kMaxReplyBytes << "bytes, cut off";
        report(kind, ZDTypes::FOTA_ERROR, unknownMap, unknown);
        return;
    }
    // Must come before the error tests: Qt flags a 429 as an error too, and it would end there as
    // an unknown one without the waiting time.
    if (httpCode == 429) {
        const QString text = zd::cloudapi::text::rateLimitText(retryAfter);
        report(kind, ZDTypes::FOTA_ERROR, {{QStringLiteral("message"), text}}, text);
        return;
    }
    // Relies on the order of Qt's enum. The range holds the connection failures, such as a refused
    // connection, an unknown host or a failed TLS handshake, and reports them like a timeout.
    // Errors made from an HTTP status have higher values and go on to the next test.
    if (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::BackgroundRequestNotAllowedError) {
        report(kind, ZDTypes::FOTA_TIMEOUT_ERROR, {}, QString());
        return;
    }
    // Only a 2xx reply whose body parses completely is an answer.
    if (error != QNetworkReply::NoError || httpCode < 200 || httpCode > 299) {
        report(kind, ZDTypes::FOTA_ERROR, unknownMap, unknown);
        return;
    }

    if (kind == Pending::Status) {
        nimbora::Camera camera;
        if (zd::cloudapi::parseBoundedReply(camera, body, zd::cloudapi::ReplyBounds())
            != zd::cloudapi::ReplyParse::Parsed) {
            report(kind, ZDTypes::FOTA_ERROR, unknownMap, unknown);
            return;
        }
        const auto &st = camera.camera_status();
        const QString message = QString::fromStdString(st.message());
        // Only these two results end the status request here; every other value goes on to the
        // state map.
        switch (st.result()) {
        case nimbora::Camera_CameraFotaStatus::ERROR_INVALID_STATE:
            // has_message tells an absent message from an empty one: the fallback text stands in
            // only for an absent one.
            report(kind, ZDTypes::FOTA_ERROR,
                   {{QStringLiteral("message"), st.has_message() ? message : QStringLiteral("Error: Invalid State")}},
                   QString());
            return;
        case nimbora::Camera_CameraFotaStatus::ERROR_UNKNOWN:
            report(kind, ZDTypes::FOTA_ERROR, {{QStringLiteral("message"), st.has_message() ? message : unknown}},
                   QString());
            return;
        default: break;
        }
        QVariantMap map{{QStringLiteral("state"), int(st.state())},
                        {QStringLiteral("currentVersion"), QString::fromStdString(st.currentversion())},
                        {QStringLiteral("newVersion"), QString::fromStdString(st.newversion())},
                        {QStringLiteral("message"), message}};
        ZDTypes::FotaRequestResult result = ZDTypes::FOTA_SUCCESS;
        // Only the presence of the errors counts, not their values.
        if (st.has_downloaderror()) {
            map[QStringLiteral("errorMessage")] = QStringLiteral("Download Error: ");
            result = ZDTypes::FOTA_ERROR;
        }
        // With both errors present this text replaces the download one. The map keeps the state
        // and versions even when the result is FOTA_ERROR.
        if (st.has_upgradeerror()) {
            map[QStringLiteral("errorMessage")] = QStringLiteral("Upgrade Error: ");
            result = ZDTypes::FOTA_ERROR;
        }
        report(kind, result, map, QString());
        return;
    }

    // Only an upgrade gets this far, as the status branch returns on each of its paths.
    nimbora::UpgradeResponse answer;
    if (zd::cloudapi::parseBoundedReply(answer, body, zd::cloudapi::ReplyBounds())
        != zd::cloudapi::ReplyParse::Parsed) {
        report(kind, ZDTypes::FOTA_ERROR, unknownMap, unknown);
        return;
    }
    const QString message = QString::fromStdString(answer.message());
    switch (answer.result()) {
    case nimbora::UpgradeResponse::ERROR_INVALID_STATE:
        // The upgrade signal carries no map, so the message goes into the text argument.
        report(kind, ZDTypes::FOTA_ERROR, {}, answer.has_message() ? message : QStringLiteral("Error: invalid state"));
        return;
    case nimbora::UpgradeResponse::ERROR_UNKNOWN:
        report(kind, ZDTypes::FOTA_ERROR, {}, answer.has_message() ? message : unknown);
        return;
    // Any result other than the two errors counts as a started upgrade, and a message sent with it
    // is not passed on.
    default: report(kind, ZDTypes::FOTA_SUCCESS, {}, QString()); return;
    }
}

void CloudFotaUpdateManager::onTimeoutTriggered()
{
    // Kept in a local because report needs the kind after m_pending has been cleared.
    const Pending kind = m_pending;
    if (kind == Pending::None)
        return;
    // Dropped without running its handler, so this is the request's one report.
    m_pending = Pending::None;
    dropReply();
    report(kind, ZDTypes::FOTA_TIMEOUT_ERROR, {}, QString());
}

void CloudFotaUpdateManager::report(Pending kind, ZDTypes::FotaRequestResult result, const QVariantMap &status,
                                    const QString &text)
{
    // A status report ignores the text and an upgrade report ignores the map. Code that serves
    // both kinds, such as begin, therefore fills in both.
    if (kind == Pending::Status)
        emit onFotaStatusRecieved(result, status);
    else if (kind == Pending::Upgrade)
        emit onUpgradeStarted(result, text);
}

void CloudFotaUpdateManager::dropReply()
{
    discardReply(m_reply, this);
}
