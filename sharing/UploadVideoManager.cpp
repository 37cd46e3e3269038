/*
 * Runs a video upload to one or two platforms as a single job with one progress value, and posts a
 * photo with a separate request. uploadVideo() starts the Facebook or YouTube stage, a timer keeps
 * calling update() on the uploader named by m_type, and the uploaders' signals come back to slots
 * that drop whatever belongs to another stage. With both targets chosen, Facebook goes first and
 * its finish starts YouTube. The photo path uses none of the video state: it goes through
 * m_photoLink from uploadPhoto() to getReplyFinished().
 */
#include "sharing/UploadVideoManager.h"

#include "sharing/Facebook.h"
#include "sharing/SocialNetworkManager.h"
#include "sharing/Youtube.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>

// Built on the first call and destroyed at program exit, so callers must not delete the pointer.
UploadVideoManager *UploadVideoManager::instance()
{
    static UploadVideoManager made;
    return &made;
}

// A null argument falls back to the shared instance. The given objects are only borrowed, neither
// reparented nor deleted here, so they must outlive this one.
UploadVideoManager::UploadVideoManager(Facebook *facebook, Youtube *youtube, SocialNetworkManager *social,
                                       QObject *parent)
    : QObject(parent)
    , m_facebook(facebook ? facebook : Facebook::instance())
    , m_youtube(youtube ? youtube : Youtube::instance())
    , m_social(social ? social : SocialNetworkManager::instance())
    , m_photoLink(this, "[UploadVideoManager]:", zd::sharing::PlatformLink::Managers::OnePerRequest)
{
    // The names are spelled with the class, as in the signals, so that queued connections can find
    // the types by name.
    qRegisterMetaType<UploadVideoManager::UPLOAD_STATE>("UploadVideoManager::UPLOAD_STATE");
    qRegisterMetaType<UploadVideoManager::UPLOAD_TYPE>("UploadVideoManager::UPLOAD_TYPE");
    m_pollTimer.setInterval(1000);
    m_photoLink.setTimeout(20000, [this] {
        qWarning() << "[UploadVideoManager]: the photo upload got no answer in time";
        emit photoUploaded(false, QString::fromLatin1(kNetworkError));
    });
    connect(&m_pollTimer, &QTimer::timeout, this, &UploadVideoManager::onTimeoutTriggered);
    // These connections stay in place through idle times and both stages, which is why the
    // uploader slots test m_type first.
    connect(m_facebook, &Facebook::dataUpdated, this, &UploadVideoManager::onDataUpdatedFacebook);
    connect(m_facebook, &Facebook::uploadFinished, this, &UploadVideoManager::onUploadFinishedFacebook);
    connect(m_facebook, &Facebook::uploadError, this, &UploadVideoManager::onUploadErrorFacebook);
    connect(m_youtube, &Youtube::dataUpdated, this, &UploadVideoManager::onDataUpdatedYoutube);
}

UploadVideoManager::~UploadVideoManager() = default;

// Emits on a real change only, so equal values repeated during an upload cause no signals. The
// value is stored first, so a slot that reads progress() sees the new one.
void UploadVideoManager::setProgress(int progress)
{
    if (m_progress == progress)
        return;
    m_progress = progress;
    emit progressChanged(progress);
}

void UploadVideoManager::setState(UploadVideoManager::UPLOAD_STATE state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void UploadVideoManager::setType(UploadVideoManager::UPLOAD_TYPE type)
{
    if (m_type == type)
        return;
    m_type = type;
    emit typeChanged(type);
}

// Goes through the setters so that the screens hear of the return to idle. Once the type is
// NO_UPLOAD_TYPE, late signals from the uploaders are ignored. The result links are cleared too,
// so they can be read after a finish but not after a cancel.
void UploadVideoManager::resetState()
{
    m_path.clear();
    m_title.clear();
    m_description.clear();
    m_urlFacebook.clear();
    m_urlYoutube.clear();
    m_toFacebook = false;
    m_toYoutube = false;
    setProgress(0);
    setState(NULL_STATE);
    setType(NO_UPLOAD_TYPE);
}

// Starts one stage only. With both flags set that is Facebook, and m_toYoutube later makes
// onUploadFinishedFacebook() go on to YouTube. With neither, the state stays NULL_STATE and a
// warning is logged.
void UploadVideoManager::uploadVideo(QString url, QString title, QString description, bool facebook, bool youtube)
{
    resetState();
    // The file's name only: the folder says who the user is.
    qDebug() << "[UploadVideoManager]: upload to Facebook:" << facebook;
    qDebug() << "[UploadVideoManager]: upload to Youtube:" << youtube;
    qDebug().noquote() << "[UploadVideoManager]: video:" << QFileInfo(url).fileName();
    m_title = title;
    m_description = description;
    m_toFacebook = facebook;
    m_toYoutube = youtube;
    m_path = url;
    if (facebook)
        startFacebookUpload();
    else if (youtube)
        startYoutubeUpload();
    else
        qWarning() << "[UploadVideoManager]: Error, not target for upload!";
}

void UploadVideoManager::startFacebookUpload()
{
    qDebug() << "[UploadVideoManager]: Start upload video to FaceBook";
    // Set before the uploader is called, because the slots discard whatever arrives under another
    // type.
    setType(UPLOAD_TO_FACEBOOK);
    setState(INIT_UPLOAD);
    m_facebook->startUpload(m_path, m_social->facebookAccessToken(), m_title, m_description);
    m_pollTimer.start();
}

// Reached from uploadVideo() or after the Facebook stage. In the second case INIT_UPLOAD is
// entered again while the progress stays where it was.
void UploadVideoManager::startYoutubeUpload()
{
    qDebug() << "[UploadVideoManager]: Start upload video to YouTube";
    setType(UPLOAD_TO_YOUTUBE);
    setState(INIT_UPLOAD);
    m_youtube->uploadVideoWithClient(m_path, m_social->googleRefreshToken(), m_title, m_description,
                                     m_social->googleClientId(), m_social->googleClientSecret());
    // The YouTube uploader reports a refused start, such as an empty refresh token, only from
    // update(), so the poll has to run even then.
    m_pollTimer.start();
}

void UploadVideoManager::onTimeoutTriggered()
{
    if (m_type == UPLOAD_TO_YOUTUBE)
        m_youtube->update();
    else if (m_type == UPLOAD_TO_FACEBOOK)
        m_facebook->update();
}

void UploadVideoManager::onDataUpdatedFacebook(QVariantMap data)
{
    if (m_type != UPLOAD_TO_FACEBOOK)
        return;
    // The first status of the stage moves the state on, whatever progress it carries.
    if (m_state == INIT_UPLOAD)
        setState(UPLOADING);
    int p = data.value(QStringLiteral("progress")).toInt();
    // A missing or zero progress leaves the shown value alone.
    if (p == 0)
        return;
    // With YouTube still to come, Facebook fills the lower half of the scale: 80 is shown as 40.
    if (m_toYoutube)
        p = p / 2;
    setProgress(p);
}

void UploadVideoManager::onUploadFinishedFacebook(QString url)
{
    if (m_type != UPLOAD_TO_FACEBOOK)
        return;
    if (!url.isEmpty())
        m_urlFacebook = url;
    // Stopped before the branch, because startYoutubeUpload() starts the timer again.
    m_pollTimer.stop();
    if (m_toYoutube)
        startYoutubeUpload();
    else
        emit uploadFinished();
}

void UploadVideoManager::onUploadErrorFacebook(QString error)
{
    if (m_type != UPLOAD_TO_FACEBOOK)
        return;
    emit uploadError(error);
}

// Takes the uploader's own failure codes and also codes from the platform's error answer, of which
// 401 has its own text. A code without a case gives "Unknown error".
QString UploadVideoManager::youtubeErrorMessage(int code)
{
    switch (code) {
    case Youtube::UnknownFailure:
        return QStringLiteral("There was a problem uploading your video file. Please try again with another file.");
    case Youtube::AuthorizationFailed: return QString::fromLatin1(SocialNetworkManager::kAuthorizationError);
    case Youtube::NetworkFailure: return QStringLiteral("Network error.");
    case Youtube::FileUnreadable: return QStringLiteral("Video file is corrupted.");
    case Youtube::NoAnswer: return tr("The video platform stopped answering. Please try again.");
    case 401: return QStringLiteral("Error. You should create channel on your youtube account");
    default: return QStringLiteral("Unknown error");
    }
}

// Handles the uploader's status maps: state 2 with a progress, state 3 for a failure, state 0 with
// the link for a success.
void UploadVideoManager::onDataUpdatedYoutube(QVariantMap data)
{
    if (m_type != UPLOAD_TO_YOUTUBE)
        return;
    if (m_state == INIT_UPLOAD)
        setState(UPLOADING);
    const QString link = data.value(QStringLiteral("videourl")).toString();
    if (!link.isEmpty())
        m_urlYoutube = link;
    const int s = data.value(QStringLiteral("state")).toInt();
    int p = data.value(QStringLiteral("progress")).toInt();
    // 100 is left out because the failure map carries it too, and a failed upload must not show a
    // full bar.
    if (p != 0 && s != 1 && p != 100) {
        // After Facebook, YouTube takes the upper half: 40 becomes 40 / 2 + 50 = 70, so the bar
        // does not fall back.
        if (m_toFacebook)
            p = p / 2 + 50;
        setProgress(p);
    }
    // Both outcomes stop the poll before the signal goes out, so a slot that starts another upload
    // keeps its newly started timer.
    if (s == 3) {
        const int code =
            data.contains(QStringLiteral("error_code")) ? data.value(QStringLiteral("error_code")).toInt() : 0;
        qWarning() << "[UploadVideoManager]: error upload to YouTube, code:" << code;
        m_pollTimer.stop();
        emit uploadError(youtubeErrorMessage(code));
    } else if (s == 0) {
        m_pollTimer.stop();
        qDebug() << "[UploadVideoManager]: upload to YouTube is finished, success!";
        emit uploadFinished();
    }
}

// The uploader is cancelled while m_type still names it, since resetState() erases that choice.
// The screens see the cancel through the property signals; no outcome signal is emitted here.
void UploadVideoManager::cancelUploadVideo()
{
    if (m_type == UPLOAD_TO_YOUTUBE)
        m_youtube->cancelUpload();
    else if (m_type == UPLOAD_TO_FACEBOOK)
        m_facebook->cancelUpload();
    else
        qWarning() << "[UploadVideoManager]: Error, nothing to be canceled, upload type is null!";
    m_pollTimer.stop();
    resetState();
}

// ------------------------------------------------------------ photo

void UploadVideoManager::photoAnswered(bool success, const QString &data)
{
    // From the event loop: the screen shows its progress box after the call.
    QMetaObject::invokeMethod(
        this, [this, success, data] { emit photoUploaded(success, data); }, Qt::QueuedConnection);
}

// Builds the request by hand and sends it. A failure before sending goes through photoAnswered(),
// so it arrives after this call has returned.
void UploadVideoManager::uploadPhoto(QString url, QString message)
{
    const zd::sharing::VideoPlatformConfig &config = m_photoLink.refreshConfig();
    m_photoLink.drop();
    const QString token = m_social->facebookAccessToken();
    QFile file(url);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "[UploadVideoManager]: Can't open file for upload to Facebook!!!";
        photoAnswered(false, tr("Cannot open the photo file."));
        return;
    }
    // A relative path replaces whatever follows the last slash of the base, so the configured
    // address must end in one: "/v1/" gives "/v1/me/photos", but "/v1" gives "/me/photos".
    QUrl address = config.facebookGraphUrl.resolved(QUrl(QStringLiteral("me/photos")));
    address.setQuery(QStringLiteral("allow_spherical_photo=true"));
    if (!m_photoLink.addressAllowed(address)) {
        photoAnswered(false, QString::fromLatin1(kNetworkError));
        return;
    }
    const QFileInfo info(url);
    QString name = info.fileName();
    // A quote would end the file name early and a line break would end the header line, so neither
    // may reach the part's header.
    name.remove(QLatin1Char('"')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    QString suffix = info.suffix().toLower();
    // Only ASCII letters and digits may enter the Content-Type line: "JPG" becomes "image/jpg".
    suffix.remove(QRegularExpression(QStringLiteral("[^a-z0-9]")));
    const QByteArray boundary(kPhotoBoundary);
    QByteArray body;
    // A part opens with two dashes and the boundary, and the closing line adds two more dashes at
    // its end. The whole photo is held in memory.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"source\"; filename=\"" + name.toUtf8() + "\"\r\n";
    body += "Content-Type: image/" + suffix.toUtf8() + "\r\n\r\n";
    body += file.readAll();
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"caption\"\r\n\r\n";
    body += message.toUtf8();
    body += "\r\n--" + boundary + "--\r\n";
    file.close();

    QNetworkRequest request = zd::sharing::PlatformLink::jsonRequest(address, token);
    // Must name the boundary without the two leading dashes of the body's lines, or the receiver
    // cannot split the parts.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=") + boundary);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QNetworkReply *reply = m_photoLink.post(request, body);
    connect(reply, &QNetworkReply::finished, this, &UploadVideoManager::getReplyFinished);
}

void UploadVideoManager::getReplyFinished()
{
    // Null means there is no reply to handle for this signal, so nothing is emitted.
    QNetworkReply *reply = m_photoLink.takeFinished(sender());
    if (!reply)
        return;
    // The result is taken out of the reply before the link is dropped, because the rest of the
    // function still needs it.
    const zd::sharing::PlatformAnswer outcome = zd::sharing::PlatformAnswer::read(reply);
    const bool ok = outcome.ok();
    const QJsonObject answer = outcome.json();
    // Nothing more goes to the platform until the next photo.
    m_photoLink.drop();
    const QString postId = answer.value(QStringLiteral("post_id")).toString();
    if (ok && !postId.isEmpty()) {
        // "123_456" becomes "123/posts/456"; an id without an underscore is used whole. The pieces
        // are encoded separately so that the slashes between them survive.
        const int cut = postId.indexOf(QLatin1Char('_'));
        const QString path = cut < 0 ? QString::fromLatin1(QUrl::toPercentEncoding(postId))
                                     : QString::fromLatin1(QUrl::toPercentEncoding(postId.left(cut)))
                + QStringLiteral("/posts/") + QString::fromLatin1(QUrl::toPercentEncoding(postId.mid(cut + 1)));
        emit photoUploaded(true, m_photoLink.config().facebookWebUrl + path);
        return;
    }
    // A good answer without a post id gets kNoPostError. For a failed request the platform's own
    // message, if there is one, replaces the general network text.
    QString data = QString::fromLatin1(ok ? kNoPostError : kNetworkError);
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    if (!ok && error.contains(QStringLiteral("message")))
        data = error.value(QStringLiteral("message")).toString();
    qWarning().noquote() << "[UploadVideoManager]: photo not posted:" << outcome.errorText;
    emit photoUploaded(false, data);
}

void UploadVideoManager::stopUploadPhoto()
{
    // Read before the drop, so that stopping with no photo under way emits nothing.
    const bool inFlight = m_photoLink.reply() != nullptr;
    m_photoLink.drop();
    if (inFlight)
        emit photoUploaded(false, QString::fromLatin1(kNetworkError));
}
