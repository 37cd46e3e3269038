#include "sharing/Youtube.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/CloudRequest.h"

#include <QDebug>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using zd::sharing::formBody;
using zd::sharing::postUploadEvent;

Youtube *Youtube::instance()
{
    static Youtube made;
    return &made;
}

Youtube::Youtube(QObject *parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
{
    qDebug() << "[Youtube]: Youtube downloader created";
}

Youtube::~Youtube()
{
    releaseReply();
}

void Youtube::releaseReply()
{
    discardReply(m_reply, this);
}

QByteArray Youtube::metadataJson(const QString &title, const QString &description)
{
    const QJsonObject body{
        {QStringLiteral("snippet"),
         QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("description"), description}}},
        {QStringLiteral("status"),
         QJsonObject{{QStringLiteral("privacyStatus"), QStringLiteral("public")},
                     {QStringLiteral("license"), QStringLiteral("youtube")}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

void Youtube::uploadVideoWithClient(const QString &url, const QString &refreshToken, const QString &title,
                                    const QString &description, const QString &clientId, const QString &clientSecret)
{
    if (m_state != 0)
        return;
    m_clientId = clientId;
    m_clientSecret = clientSecret;
    uploadVideo(url, refreshToken, title, description);
}

void Youtube::uploadVideo(QString _url, QString _refreshToken, QString _title, QString _description)
{
    if (m_state != 0)
        return;
    if (!m_configGiven)
        m_config = zd::sharing::VideoPlatformConfig::fromSettings();
    qDebug() << "[Youtube]: upload started";
    m_videoPath = _url;
    m_refreshToken = _refreshToken;
    m_title = _title;
    m_description = _description;
    m_accessToken.clear();
    m_errorText.clear();
    m_failure.clear();
    refreshTokens();
}

void Youtube::fail(int code, const QString &message)
{
    m_state = 3;
    m_errorText = message;
    m_failure = {{QStringLiteral("state"), 3},
                 {QStringLiteral("progress"), 100},
                 {QStringLiteral("error_code"), code},
                 {QStringLiteral("error_message"), message}};
}

void Youtube::refreshTokens()
{
    m_state = 1;
    qDebug() << "[Youtube]: start refresh tokens";
    if (m_refreshToken.isEmpty()) {
        fail(AuthorizationFailed, QStringLiteral("refresh token is empty. Return!"));
        return;
    }
    const QUrl url = m_config.google.tokenUrl;
    if (!CloudConfig::baseUrlAllowed(url)) {
        fail(NetworkFailure, QStringLiteral("the token address must use https"));
        return;
    }
    QList<QPair<QString, QString>> fields{{QStringLiteral("client_id"), m_clientId}};
    if (!m_clientSecret.isEmpty())
        fields.append({QStringLiteral("client_secret"), m_clientSecret});
    fields.append({QStringLiteral("refresh_token"), m_refreshToken});
    fields.append({QStringLiteral("grant_type"), QStringLiteral("refresh_token")});
    QNetworkRequest request = cloudRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    releaseReply();
    m_reply = m_networkManager->post(request, formBody(fields));
    limitReplySize(m_reply.data());
}

void Youtube::startUpload()
{
    qDebug() << "[Youtube]: Start upload";
    if (m_accessToken.isEmpty()) {
        fail(AuthorizationFailed, QStringLiteral("Not enought tokens! Aborting!"));
        return;
    }
    if (m_videoPath.isEmpty()) {
        fail(FileUnreadable, QStringLiteral("Upload video filename is empty. Aborting!"));
        return;
    }
    const QUrl url = m_config.youtubeUploadUrl.resolved(QUrl(QStringLiteral("?part=snippet,status")));
    if (!CloudConfig::baseUrlAllowed(url)) {
        fail(NetworkFailure, QStringLiteral("the upload address must use https"));
        return;
    }
    const QByteArray json =
        metadataJson(m_title.isEmpty() ? QString::fromLatin1(kDefaultTitle) : m_title,
                     m_description.isEmpty() ? QString::fromLatin1(kDefaultDescription) : m_description);
    m_videoFile = std::make_unique<QFile>(m_videoPath);
    if (!m_videoFile->open(QIODevice::ReadOnly)) {
        m_videoFile.reset();
        fail(FileUnreadable, QStringLiteral("Video file is corrupted. Aborting!"));
        return;
    }
    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::MixedType);
    QHttpPart metaPart;
    metaPart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    metaPart.setHeader(QNetworkRequest::ContentLengthHeader, json.size());
    metaPart.setBody(json);
    QHttpPart videoPart;
    videoPart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("video/*"));
    videoPart.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArrayLiteral("Slug"));
    videoPart.setHeader(QNetworkRequest::ContentLengthHeader, m_videoFile->size());
    videoPart.setRawHeader("X-Upload-Content-Type", "video/*");
    videoPart.setBodyDevice(m_videoFile.get());
    multiPart->append(metaPart);
    multiPart->append(videoPart);

    QNetworkRequest request = cloudRequest(url, m_accessToken);
    request.setRawHeader("Accept", "application/json");
    postUploadEvent(7, 0, QStringLiteral("Youtube upload started"));
    m_state = 2;
    releaseReply();
    m_reply = m_networkManager->post(request, multiPart);
    multiPart->setParent(m_reply.data());
    limitReplySize(m_reply.data());
    // Once per request: a step never adds a second connection.
    connect(m_reply.data(), &QNetworkReply::uploadProgress, this,
            [this](qint64 sent, qint64 total) { onUploadProgress(sent, total); });
}

void Youtube::onUploadProgress(qlonglong a, qlonglong b)
{
    if (b <= 0)
        return;
    emit dataUpdated({{QStringLiteral("state"), m_state}, {QStringLiteral("progress"), double(a) / double(b) * 100.0}});
}

void Youtube::update()
{
    const bool finished = m_reply && m_reply->isFinished();
    if (m_state == 1 && finished) {
        const int httpCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool networkFailed = m_reply->error() != QNetworkReply::NoError && httpCode == 0;
        const QJsonObject answer =
            replyTooLarge(m_reply.data()) ? QJsonObject() : QJsonDocument::fromJson(m_reply->readAll()).object();
        releaseReply();
        m_accessToken = answer.value(QStringLiteral("access_token")).toString();
        if (!m_accessToken.isEmpty())
            startUpload();
        else if (networkFailed)
            fail(NetworkFailure, QStringLiteral("Error on stage refresh token"));
        else
            fail(AuthorizationFailed, QStringLiteral("Error on stage refresh token"));
    } else if (m_state == 2 && finished) {
        const int httpCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool networkFailed = m_reply->error() != QNetworkReply::NoError && httpCode == 0;
        const QJsonObject answer =
            replyTooLarge(m_reply.data()) ? QJsonObject() : QJsonDocument::fromJson(m_reply->readAll()).object();
        const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
        const QString message = error.value(QStringLiteral("message")).toString();
        const QString id = answer.value(QStringLiteral("id")).toString();
        if (!message.isEmpty()) {
            const int code = int(error.value(QStringLiteral("code")).toDouble());
            fail(code, message + QLatin1Char(' ') + QString::number(code));
            m_failure[QStringLiteral("error_message")] = message;
        } else if (!id.isEmpty() && httpCode >= 200 && httpCode <= 299 && !networkFailed) {
            const QString link = m_config.youtubeWatchUrl + QString::fromLatin1(QUrl::toPercentEncoding(id));
            qDebug() << "[Youtube]: Success. Video id:" << id;
            postUploadEvent(5, 0, link);
            m_state = 0;
            emit dataUpdated(
                {{QStringLiteral("state"), 0}, {QStringLiteral("progress"), 100}, {QStringLiteral("videourl"), link}});
        } else {
            fail(NetworkFailure, networkFailed ? m_reply->errorString() : QStringLiteral("no video id in the answer"));
        }
        if (m_videoFile)
            m_videoFile->close();
        m_videoFile.reset();
        releaseReply();
    }
    if (m_state == 3) {
        if (m_errorText.isEmpty())
            m_errorText = QStringLiteral("unknown");
        postUploadEvent(4, 0, m_errorText);
        qWarning().noquote() << "[Youtube]:" << m_errorText;
        m_state = 0;
        QVariantMap failure = m_failure;
        if (failure.isEmpty())
            failure = {{QStringLiteral("state"), 3},
                       {QStringLiteral("progress"), 100},
                       {QStringLiteral("error_code"), int(UnknownFailure)}};
        m_failure.clear();
        emit dataUpdated(failure);
    }
}

void Youtube::cancelUpload()
{
    if (!m_reply && m_state == 0)
        return;
    qDebug() << "[Youtube]: cancel upload";
    releaseReply();
    m_videoFile.reset();
    m_failure.clear();
    m_state = 0;
}
