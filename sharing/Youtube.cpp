/*
 * Uploads one video file to YouTube in two requests: a refresh token is exchanged for an access
 * token, then the metadata and the file go out as one multipart body. m_state holds the stage: 0
 * idle, 1 token request, 2 upload, 3 failure waiting to be reported. The owner must keep calling
 * update(), because finished replies are read and failures announced only there; upload progress
 * is emitted straight from the network reply. Outcomes leave both as a dataUpdated map and as a
 * record on the event queue.
 */
#include "sharing/Youtube.h"

#include <QDebug>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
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
    , m_link(this, "[Youtube]:", zd::sharing::PlatformLink::Managers::Kept)
{
    // The handler is set once here; later calls change only the length of the limit, short for the
    // token and longer for the upload.
    m_link.setTimeout(m_link.config().requestTimeoutMs, [this] { onNoAnswer(); });
    qDebug() << "[Youtube]: Youtube downloader created";
}

Youtube::~Youtube() = default;

// Building the text through QJsonObject escapes quotes and line breaks in the user's title and
// description. The video is always requested as public.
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
    // Tested here as well as in uploadVideo(), or a call during a running upload would replace the
    // client fields before being turned away.
    if (m_state != 0)
        return;
    m_clientId = clientId;
    m_clientSecret = clientSecret;
    uploadVideo(url, refreshToken, title, description);
}

// Ignored unless idle. The old access token is cleared, so each upload fetches a new one, and
// settings are read again for each upload. The file itself is not looked at until the token has
// arrived.
void Youtube::uploadVideo(QString _url, QString _refreshToken, QString _title, QString _description)
{
    if (m_state != 0)
        return;
    m_link.refreshConfig();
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

// Only records the failure. Nothing is emitted until update() finds state 3, so a caller of
// uploadVideo() gets no signal during its own call.
void Youtube::fail(int code, const QString &message)
{
    m_state = 3;
    m_errorText = message;
    m_failure = {{QStringLiteral("state"), 3},
                 {QStringLiteral("progress"), 100},
                 {QStringLiteral("error_code"), code},
                 {QStringLiteral("error_message"), message}};
}

void Youtube::onNoAnswer()
{
    // The link has dropped the request; the next step reports the failure.
    const bool uploading = m_state == 2;
    // Released only now that no request reads from it. The stage was noted above because fail()
    // overwrites m_state.
    m_videoFile.reset();
    fail(NoAnswer,
         uploading ? QStringLiteral("the upload stalled or got no answer in time")
                   : QStringLiteral("the token request got no answer in time"));
}

// Turns the upload's limit into an idle limit: with 60000 ms, an upload of hours goes on as long
// as no gap between moving bytes lasts that long.
void Youtube::stillMoving()
{
    // A finished reply waits for the next step with no time-out of its own.
    if (m_link.reply() && !m_link.reply()->isFinished())
        m_link.restartTimeout();
}

// Sends the refresh-token grant. An early return leaves state 3 for the next update() to report.
void Youtube::refreshTokens()
{
    m_state = 1;
    qDebug() << "[Youtube]: start refresh tokens";
    if (m_refreshToken.isEmpty()) {
        fail(AuthorizationFailed, QStringLiteral("refresh token is empty. Return!"));
        return;
    }
    const QUrl url = m_link.config().google.tokenUrl;
    if (!m_link.addressAllowed(url)) {
        fail(NetworkFailure, QStringLiteral("the token address must use https"));
        return;
    }
    QList<QPair<QString, QString>> fields{{QStringLiteral("client_id"), m_clientId}};
    // Left out of the form when empty, rather than sent as an empty field.
    if (!m_clientSecret.isEmpty())
        fields.append({QStringLiteral("client_secret"), m_clientSecret});
    fields.append({QStringLiteral("refresh_token"), m_refreshToken});
    fields.append({QStringLiteral("grant_type"), QStringLiteral("refresh_token")});
    QNetworkRequest request = zd::sharing::PlatformLink::jsonRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Set for each token request, because a previous upload leaves the longer idle limit in place.
    m_link.setTimeoutMs(m_link.config().requestTimeoutMs);
    m_link.post(request, formBody(fields));
}

// Called from update() once a token is there. A failure recorded here is still reported by that
// same update() call, whose check for state 3 comes last.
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
    // A reference made of a query alone keeps the base's path and replaces its query: ".../videos"
    // becomes ".../videos?part=snippet,status".
    const QUrl url = m_link.config().youtubeUploadUrl.resolved(QUrl(QStringLiteral("?part=snippet,status")));
    if (!m_link.addressAllowed(url)) {
        fail(NetworkFailure, QStringLiteral("the upload address must use https"));
        return;
    }
    const QByteArray json =
        metadataJson(m_title.isEmpty() ? QString::fromLatin1(kDefaultTitle) : m_title,
                     m_description.isEmpty() ? QString::fromLatin1(kDefaultDescription) : m_description);
    // Held as a member because the body part only points to the device, which must stay open until
    // the request has finished or been dropped.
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

    postUploadEvent(7, 0, QStringLiteral("Youtube upload started"));
    m_state = 2;
    // From here the limit measures silence, not the whole transfer; stillMoving() restarts it.
    m_link.setTimeoutMs(m_link.config().uploadIdleMs);
    QNetworkReply *reply = m_link.post(zd::sharing::PlatformLink::jsonRequest(url, m_accessToken), multiPart);
    // Once per request: a step never adds a second connection. Bytes that
    // move either way show the platform is still there.
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        stillMoving();
        onUploadProgress(sent, total);
    });
    // Covers the answer coming back after the last byte of the file has been sent.
    connect(reply, &QNetworkReply::downloadProgress, this, [this] { stillMoving(); });
}

// An unknown total arrives as -1, and zero cannot be divided by, so both are skipped. 25 of 200
// bytes gives 12.5.
void Youtube::onUploadProgress(qlonglong a, qlonglong b)
{
    if (b <= 0)
        return;
    emit dataUpdated({{QStringLiteral("state"), m_state}, {QStringLiteral("progress"), double(a) / double(b) * 100.0}});
}

// Advances the upload by at most one stage and never waits: with no finished reply and no recorded
// failure it does nothing.
void Youtube::update()
{
    using zd::sharing::PlatformAnswer;
    // Taken once, before a branch can replace the reply. An upload started below is therefore not
    // judged until a later call.
    const bool finished = m_link.reply() && m_link.reply()->isFinished();
    if (m_state == 1 && finished) {
        // Read before the drop, which gives up the reply.
        const PlatformAnswer reply = PlatformAnswer::read(m_link.reply());
        m_link.drop();
        // The token's presence decides the step. Without one, a failed connection is told apart
        // from a platform that answered but granted nothing.
        m_accessToken = reply.json().value(QStringLiteral("access_token")).toString();
        if (!m_accessToken.isEmpty())
            startUpload();
        else if (reply.networkFailed())
            fail(NetworkFailure, QStringLiteral("Error on stage refresh token"));
        else
            fail(AuthorizationFailed, QStringLiteral("Error on stage refresh token"));
    } else if (m_state == 2 && finished) {
        const PlatformAnswer reply = PlatformAnswer::read(m_link.reply());
        const QJsonObject answer = reply.json();
        const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
        const QString message = error.value(QStringLiteral("message")).toString();
        const QString id = answer.value(QStringLiteral("id")).toString();
        // An error message in the answer outranks everything else, and its code is passed on, so a
        // 401 reaches the screens as 401.
        if (!message.isEmpty()) {
            const int code = int(error.value(QStringLiteral("code")).toDouble());
            fail(code, message + QLatin1Char(' ') + QString::number(code));
            // fail() put "message code" in both places. The event queue keeps that text, while the
            // map carries the bare message beside its separate code.
            m_failure[QStringLiteral("error_message")] = message;
        } else if (!id.isEmpty() && reply.httpCode >= 200 && reply.httpCode <= 299 && !reply.networkFailed()) {
            // The id is encoded before it joins the prefix, so no character in it can alter the
            // link.
            const QString link = m_link.config().youtubeWatchUrl + QString::fromLatin1(QUrl::toPercentEncoding(id));
            qDebug() << "[Youtube]: Success. Video id:" << id;
            postUploadEvent(5, 0, link);
            m_state = 0;
            emit dataUpdated(
                {{QStringLiteral("state"), 0}, {QStringLiteral("progress"), 100}, {QStringLiteral("videourl"), link}});
        } else {
            // Also reached when an id came with a status outside 200 to 299: an id alone does not
            // count as success.
            fail(NetworkFailure, reply.networkFailed() ? reply.errorText : QStringLiteral("no video id in the answer"));
        }
        if (m_videoFile)
            m_videoFile->close();
        m_videoFile.reset();
        m_link.drop();
    }
    // Separate from the branches above, so that it reports failures they have just recorded as
    // well as those left by a refused start or a time-out.
    if (m_state == 3) {
        if (m_errorText.isEmpty())
            m_errorText = QStringLiteral("unknown");
        postUploadEvent(4, 0, m_errorText);
        qWarning().noquote() << "[Youtube]:" << m_errorText;
        // The state is reset and the map copied and cleared before the signal, so a slot may start
        // a new upload at once without its own failure record being wiped.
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

// Also discards a failure that update() has not reported yet. No signal is emitted, and the next
// update() finds nothing to do.
void Youtube::cancelUpload()
{
    if (!m_link.reply() && m_state == 0)
        return;
    qDebug() << "[Youtube]: cancel upload";
    // The request goes before the file, because it may still be reading from it.
    m_link.drop();
    m_videoFile.reset();
    m_failure.clear();
    m_state = 0;
}
