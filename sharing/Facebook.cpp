/*
 * Uploads a video file in steps: ask for the user id, open an upload session, send the file in
 * chunks, then publish the post. m_state holds the step: 0 idle, 1 user id, 2 session and chunks,
 * 3 last chunk sent, 4 publishing, 5 failed. Each step sends one request, and update() reads its
 * answer and starts the next step, run by the finished reply or by an outside call. Failures are
 * only recorded where they happen; update() reports them and returns to idle.
 */
#include "sharing/Facebook.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

using zd::sharing::formBody;
using zd::sharing::postUploadEvent;

// Made on the first call and kept until the program ends; callers must not delete it.
Facebook *Facebook::instance()
{
    static Facebook made;
    return &made;
}

Facebook::Facebook(QObject *parent)
    : QObject(parent)
    , m_link(this, "[Facebook]:", zd::sharing::PlatformLink::Managers::Kept)
{
    // The handler only records the failure, so listeners hear of it at the next update().
    m_link.setTimeout(m_link.config().requestTimeoutMs, [this] {
        qWarning() << "[Facebook]: the platform stopped answering on stage" << m_state;
        fail(tr("The platform stopped answering. Please try again."));
    });
}

Facebook::~Facebook()
{
    qDebug() << "[Facebook]: delete object";
}

double Facebook::progress() const
{
    // An empty file is refused before any chunk, so it never reads as done.
    return m_fileSize > 0 ? double(m_offset) / double(m_fileSize) * 100.0 : 0.0;
}

// Needs m_userId, so it is valid only after the first step. The id is percent-encoded to stay a
// single path segment.
QUrl Facebook::videosUrl() const
{
    return m_link.config().facebookVideoUrl.resolved(QUrl(
        QStringLiteral("v2.5/") + QString::fromLatin1(QUrl::toPercentEncoding(m_userId)) + QStringLiteral("/videos")));
}

// Ignored unless idle, and a failed upload counts as busy until update() has reported it.
// Everything left from an earlier upload is reset before the first request goes out.
void Facebook::startUpload(const QString &path, const QString &accessToken, const QString &title,
                           const QString &description)
{
    if (m_state != 0)
        return;
    m_link.refreshConfig();
    qDebug() << "[Facebook]: Start upload video";
    m_path = path;
    m_accessToken = accessToken;
    m_title = title;
    m_description = description;
    m_uploadSessionId.clear();
    m_videoId.clear();
    m_errorText.clear();
    m_offset = 0;
    m_lastProgress = 0;
    m_paused = false;
    m_fileName = QFileInfo(path).fileName();
    m_file = std::make_unique<QFile>(path);
    if (!m_file->open(QIODevice::ReadOnly)) {
        m_file.reset();
        // A size of 0 makes progress() read 0 instead of a value from the previous file.
        m_fileSize = 0;
        fail(tr("Cannot open the video file."));
        return;
    }
    m_fileSize = m_file->size();
    if (m_fileSize <= 0) {
        m_file.reset();
        fail(tr("The video file is empty."));
        return;
    }
    getUserId();
    postUploadEvent(3, 0, QStringLiteral("Facebook upload started"));
}

// Records the failure without signalling. State 5 makes the next update() post the event, clean up
// and emit uploadError; a later call before that replaces the text.
void Facebook::fail(const QString &text)
{
    m_state = 5;
    m_errorText = text;
}

// Sends the one request of the current step, with the time limit that suits it. The previous reply
// is dropped first, so a caller must have taken what it needs from that reply before calling.
void Facebook::send(const QUrl &url, const QByteArray &contentType, const QByteArray &body, bool get)
{
    m_link.drop();
    if (!m_link.addressAllowed(url)) {
        fail(tr("Network error: the platform's address must use https."));
        return;
    }
    QNetworkRequest request = zd::sharing::PlatformLink::jsonRequest(url, m_accessToken);
    // A chunk has the upload's idle bound, every other request the
    // request time-out; bytes moving either way restart it.
    const bool chunk = contentType.startsWith("multipart/");
    m_link.setTimeoutMs(chunk ? m_link.config().uploadIdleMs : m_link.config().requestTimeoutMs);
    QNetworkReply *reply = nullptr;
    if (get) {
        reply = m_link.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        reply = m_link.post(request, body);
    }
    // The timeout restarts only while the current reply is still running, so a late progress
    // signal cannot arm it again after the answer has come.
    const auto stillMoving = [this] {
        if (m_link.reply() && !m_link.reply()->isFinished())
            m_link.restartTimeout();
    };
    connect(reply, &QNetworkReply::uploadProgress, this, stillMoving);
    connect(reply, &QNetworkReply::downloadProgress, this, stillMoving);
    // The next step runs as soon as the platform answers, not a poll later.
    connect(reply, &QNetworkReply::finished, this, [this] {
        // The zero timer leaves the reply's own signal handler before update() may drop that
        // reply. The reply is looked up again when the timer fires, since it may have been dropped
        // or replaced by then.
        QTimer::singleShot(0, this, [this] {
            if (m_link.reply() && m_link.reply()->isFinished())
                update();
        });
    });
}

void Facebook::getUserId()
{
    m_state = 1;
    // An empty token fails here without any request.
    if (m_accessToken.isEmpty()) {
        fail(QStringLiteral("Authorization error"));
        return;
    }
    send(m_link.config().facebookGraphUrl.resolved(QUrl(QStringLiteral("me"))), QByteArray(), QByteArray(), true);
}

void Facebook::initUploadSession()
{
    if (m_state == 2)
        return;
    qDebug() << "[Facebook]: Init upload session, videoFileSize" << m_fileSize;
    // State 2 covers both opening the session and sending chunks, because both answers carry the
    // offsets of the next piece to send.
    m_state = 2;
    send(videosUrl(), QByteArrayLiteral("application/x-www-form-urlencoded"),
         formBody({{QStringLiteral("upload_phase"), QStringLiteral("start")},
                   {QStringLiteral("file_size"), QString::number(m_fileSize)}}));
}

void Facebook::transferChunk(qint64 start, qint64 suggestedEnd)
{
    // The piece is limited by the chunk size, by what is left of the file and by the range the
    // platform asked for. An end that is not past the start is taken as no limit. For a file of
    // 100 bytes with start 60 and suggested end 80, at most 20 bytes are sent.
    qint64 n = qMin(kChunkSize, m_fileSize - start);
    if (suggestedEnd > start)
        n = qMin(n, suggestedEnd - start);
    QByteArray chunk;
    // A short read is a failure, for example when the file shrank meanwhile, because the body must
    // hold exactly the bytes between the two offsets sent with it.
    if (!m_file || !m_file->seek(start) || (chunk = m_file->read(n)).size() != n) {
        fail(tr("Cannot read the video file."));
        return;
    }
    const qint64 end = start + n;
    const QByteArray b = QByteArray(kBoundary);
    QByteArray body;
    // Each part opens with the delimiter line, and the empty line separates its header from the
    // value.
    auto field = [&](const char *name, const QByteArray &value) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("upload_phase", "transfer");
    field("start_offset", QByteArray::number(start));
    field("end_offset", QByteArray::number(end));
    field("upload_session_id", m_uploadSessionId.toUtf8());
    // Quotes and line breaks would end the quoted file name or the header line early, so they are
    // taken out.
    QString safeName = m_fileName;
    safeName.remove(QLatin1Char('"')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"video_file_chunk\"; filename=\"" + safeName.toUtf8()
        + "\"\r\nContent-Type: video/mp4\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    body += chunk;
    body += "\r\n--" + b + "--\r\n";
    send(videosUrl(), "multipart/form-data; boundary=" + b, body);
    // Counts the chunk as sent while it is still on its way. update() then replaces the value with
    // the offset from the platform's answer, so progress can step back.
    m_offset = end;
    // State 3 is handled like 2, except that no more progress events are posted while its answer
    // is awaited.
    m_state = end == m_fileSize ? 3 : 2;
    if (m_state == 3)
        qDebug() << "[Facebook]: Upload finished";
}

void Facebook::finishUpload()
{
    if (m_state == 4)
        return;
    qDebug() << "[Facebook]: Create post";
    QList<QPair<QString, QString>> fields;
    // Empty texts are left out of the form altogether.
    if (!m_title.isEmpty())
        fields.append({QStringLiteral("title"), m_title});
    if (!m_description.isEmpty())
        fields.append({QStringLiteral("description"), m_description});
    fields.append({QStringLiteral("upload_phase"), QStringLiteral("finish")});
    fields.append({QStringLiteral("upload_session_id"), m_uploadSessionId});
    // Set before send(), which may itself change the state to 5.
    m_state = 4;
    send(videosUrl(), QByteArrayLiteral("application/x-www-form-urlencoded"), formBody(fields));
}

QJsonObject Facebook::readReplyJson()
{
    // Without a reply the object is empty, so each lookup gives an empty value and the step's own
    // check fails.
    return m_link.reply() ? zd::sharing::PlatformAnswer::read(m_link.reply()).json() : QJsonObject();
}

QString Facebook::answerErrorText(const QJsonObject &answer) const
{
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    const QJsonValue code = error.value(QStringLiteral("code"));
    // The code may be a number or a string. Going through an integer keeps long codes from being
    // printed with an exponent, as 1234567 would be from a double.
    const QString codeText = code.isDouble() ? QString::number(qint64(code.toDouble())) : code.toString();
    // Joins message, code and type, as in "Bad token 190 AuthError". An answer without an error
    // object leaves only blanks, which state 5 turns into "unknown".
    return error.value(QStringLiteral("message")).toString() + QLatin1Char(' ') + codeText + QLatin1Char(' ')
        + error.value(QStringLiteral("type")).toString();
}

// A network failure, when the answer itself said nothing: "Network error: …".
bool Facebook::checkNetworkError()
{
    const QNetworkReply *reply = m_link.reply();
    // An earlier failure keeps its text.
    if (m_state == 5 || !reply || reply->error() == QNetworkReply::NoError)
        return false;
    fail(QStringLiteral("Network error: ") + reply->errorString());
    return true;
}

// The offsets must be JSON strings holding whole numbers, with 0 <= start <= end <= file size.
// Both outputs are written even when the result is false, so use them only after true.
bool Facebook::readOffsets(const QJsonObject &answer, qint64 *start, qint64 *end) const
{
    bool okStart = false;
    bool okEnd = false;
    *start = answer.value(QStringLiteral("start_offset")).toString().toLongLong(&okStart);
    *end = answer.value(QStringLiteral("end_offset")).toString().toLongLong(&okEnd);
    return okStart && okEnd && *start >= 0 && *start <= m_fileSize && *end >= *start && *end <= m_fileSize;
}

// Takes at most one step per call and returns at once while an answer is outstanding. Listeners
// get dataUpdated each time, even when idle or paused.
void Facebook::update()
{
    // A step started from inside a step (an answer that arrived while one ran).
    if (m_stepping)
        return;
    m_stepping = true;
    // Clears the flag on every way out, including the early returns below; otherwise later calls
    // would do nothing.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_stepping};

    emit dataUpdated({{QStringLiteral("state"), m_state}, {QStringLiteral("progress"), progress()}});
    // Pausing stops the next step, not the request already running. Its answer stays in the link
    // until an update() after the pause.
    if (m_paused)
        return;
    const QNetworkReply *reply = m_link.reply();
    const bool finished = reply && reply->isFinished();
    switch (m_state) {
    case 0: return;
    case 1: {
        if (!finished)
            return;
        const QJsonObject answer = readReplyJson();
        m_userId = answer.value(QStringLiteral("id")).toString();
        if (!m_userId.isEmpty() && reply->error() == QNetworkReply::NoError) {
            initUploadSession();
            return;
        }
        qWarning() << "[Facebook]: Error. Problems on stage get user id.";
        // The platform's own error text wins over the network text. The network text stays only
        // when the answer has no error object.
        if (!checkNetworkError() || answer.contains(QStringLiteral("error")))
            fail(answerErrorText(answer));
        return;
    }
    case 2:
    case 3: {
        if (!finished) {
            const double p = progress();
            // Posts an event only when the figure has changed, since this branch may run many
            // times for one chunk.
            if (m_state == 2 && p != m_lastProgress) {
                postUploadEvent(2, p, QString());
                m_lastProgress = p;
            }
            return;
        }
        const QJsonObject answer = readReplyJson();
        const QString session = answer.value(QStringLiteral("upload_session_id")).toString();
        // An answer without a session id leaves the stored session and video ids as they are.
        if (!session.isEmpty()) {
            m_uploadSessionId = session;
            m_videoId = answer.value(QStringLiteral("video_id")).toString();
        }
        m_startOffset = answer.value(QStringLiteral("start_offset")).toString();
        m_endOffset = answer.value(QStringLiteral("end_offset")).toString();
        qDebug().noquote() << "[Facebook]: --upload info-- start_offset" << m_startOffset << "end_offset"
                           << m_endOffset;
        qint64 start = 0;
        qint64 end = 0;
        if (reply->error() != QNetworkReply::NoError || m_uploadSessionId.isEmpty()
            || !readOffsets(answer, &start, &end)) {
            qWarning() << "[Facebook]: Error. Problems on stage upload video.";
            if (!checkNetworkError() || answer.contains(QStringLiteral("error")))
                fail(answer.contains(QStringLiteral("error"))
                         ? answerErrorText(answer)
                         : tr("The platform did not say where the upload stands."));
            return;
        }
        // The platform's word on what it holds moves the upload, never ours.
        m_offset = start;
        // A start equal to the file size means the platform holds the whole file. Any other start
        // is where sending goes on, even if that repeats bytes already sent.
        if (start == m_fileSize)
            finishUpload();
        else
            transferChunk(start, end);
        return;
    }
    case 4: {
        if (!finished)
            return;
        const QJsonObject answer = readReplyJson();
        if (answer.value(QStringLiteral("success")).toBool() && reply->error() == QNetworkReply::NoError) {
            const QString link = m_link.config().facebookWebUrl + QString::fromLatin1(QUrl::toPercentEncoding(m_userId))
                + QStringLiteral("/videos/") + QString::fromLatin1(QUrl::toPercentEncoding(m_videoId));
            qDebug() << "[Facebook]: Success";
            // The first argument tells the kind of event: 3 start, 2 progress, 1 finished with the
            // link, 0 failure with the text.
            postUploadEvent(2, 100.0, QString());
            postUploadEvent(1, 0, link);
            // Back to idle with the file closed before the signal, so that a slot may start the
            // next upload right away.
            m_state = 0;
            m_file.reset();
            m_link.drop();
            emit uploadFinished(link);
            return;
        }
        qWarning() << "[Facebook]: Error. Problems on stage create post.";
        if (!checkNetworkError() || answer.contains(QStringLiteral("error")))
            fail(answerErrorText(answer));
        // Sends a fixed text now; the detailed text follows when the next update() handles state
        // 5.
        emit uploadError(QString::fromLatin1(kCreatePostError));
        return;
    }
    case 5: {
        if (m_errorText.trimmed().isEmpty())
            m_errorText = QStringLiteral("unknown");
        postUploadEvent(0, 0, m_errorText);
        qWarning().noquote() << "[Facebook]: Error!" << m_errorText;
        // A copy, because a slot that starts a new upload clears m_errorText while the signal is
        // still being delivered.
        const QString text = m_errorText;
        cancelUpload();
        emit uploadError(text);
        return;
    }
    default: return;
    }
}

// Returns false when there was nothing to cancel. The offset and file size stay, so progress()
// keeps its last value until the next start.
bool Facebook::cancelUpload()
{
    qDebug() << "[Facebook]: Cancel upload video";
    if (m_state == 0)
        return false;
    m_state = 0;
    m_link.drop();
    m_file.reset();
    m_lastProgress = 0;
    return true;
}
