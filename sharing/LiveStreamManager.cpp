/*
 * Runs a YouTube live broadcast as a chain of API requests, with m_reqState naming the step in
 * hand. Each request goes out through send() and comes back in getReplyFinished(), which sorts out
 * failures and hands a good answer to handleSuccess(); the handler picked there by state usually
 * sends the next request. A new broadcast is inserted, then a stream, then the two are bound, and
 * needStartLiveStream tells the encoder where to send. From then on a one-shot timer drives status
 * checks, which ask for the transition to live and, once live, alternate with viewer counts. A
 * step that ends without a follow-up must return the state to NO_WORK, or the next timer tick is
 * put off.
 */
#include "sharing/LiveStreamManager.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/SettingsManager.h"
#include "core/Credentials.h"
#include "media/encoder/StreamingQualities.h"
#include "sharing/SocialNetworkManager.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

// Only 1, 2 and 3 have a status text; any other number gives an empty string, which
// startLiveBroadcasts puts into the request as it stands.
QString privacyText(int privacy)
{
    switch (privacy) {
    case 1: return QStringLiteral("public");
    case 2: return QStringLiteral("private");
    case 3: return QStringLiteral("unlisted");
    default: return QString();
    }
}

// A stream key as it may become part of an address: no separator, no space.
bool plainKey(const QString &key)
{
    // Built on the first call and kept for later ones. The length bound refuses an empty key as
    // well as one over 200 characters; "ab/cd" fails at the slash, which would otherwise add a
    // path segment to the address.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._~-]{1,200}$"));
    return allowed.match(key).hasMatch();
}

bool rtmpAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("rtmp") || scheme == QLatin1String("rtmps"));
}

// Works on the numeric values of Qt's enum: 1 to 9 and 99 are network failures, 101 to 105 and 199
// proxy failures. SslHandshakeFailedError is 6 and so falls in the first range, which is why
// getReplyFinished has to test for it before calling this.
bool connectionError(QNetworkReply::NetworkError e)
{
    const int v = int(e);
    return (v >= 1 && v <= 9) || v == 99 || (v >= 101 && v <= 105) || v == 199;
}

// Covers content, protocol and server errors by number. Left out are 201 and 202 (access denied,
// operation not permitted) and 204 (authentication required), since getReplyFinished gives those
// their own branches.
bool contentOrServerError(QNetworkReply::NetworkError e)
{
    const int v = int(e);
    return v == 203 || (v >= 205 && v <= 207) || v == 299 || v == 301 || v == 302 || v == 399 || (v >= 401 && v <= 403)
        || v == 499;
}

} // namespace

// The object is made on the first call, with the shared social manager and settings store as its
// partners, and lives until the program exits.
LiveStreamManager *LiveStreamManager::instance()
{
    static LiveStreamManager made;
    return &made;
}

// A null social or store is replaced by the shared instance, so the rest of the class uses both
// without testing them.
LiveStreamManager::LiveStreamManager(SocialNetworkManager *social, SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_social(social ? social : SocialNetworkManager::instance())
    , m_qualities(StreamingQualities::instance())
    , m_link(this, "[LiveStreamManager]:", zd::sharing::PlatformLink::Managers::OnePerRequest,
             store ? store : SettingsManager::instance())
{
    // Registers the enum by name so that it can be carried by queued signals and in a QVariant.
    qRegisterMetaType<LiveStreamManager::REQ_STATE>("LiveStreamManager::REQ_STATE");
    // One-shot on purpose: a poll follows only when a handler starts the timer again, so slow
    // answers cannot pile up requests. The price is that each path meant to keep polling has to
    // restart it.
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setInterval(10000);
    // The state is read when the time-out fires, not when the request was sent. A status check or
    // viewer count that times out raises no error, while a time-out in another state is reported.
    m_link.setTimeout(30000, [this] {
        qWarning().noquote() << "[LiveStreamManager]: timeout error on state:" << reqStateName(m_reqState);
        m_statusTimer.stop();
        if (m_reqState != CHECK_LIVE_STREAM && m_reqState != GET_VIEWERS)
            emit errorLiveStream(QString::fromLatin1(kNetworkErrorText));
    });
    // Limits the wait between a successful bind and the platform reporting the broadcast live.
    // streamBound starts it, and statusChecked or stopTimer ends it.
    m_startTimeoutTimer.setSingleShot(true);
    m_startTimeoutTimer.setInterval(120000);
    connect(&m_statusTimer, &QTimer::timeout, this, &LiveStreamManager::onTimeoutTriggered);
    connect(&m_startTimeoutTimer, &QTimer::timeout, this, &LiveStreamManager::onStartLiveStreamTimoutTriggered);
    connect(m_qualities, &StreamingQualities::qualityListChanged, this, &LiveStreamManager::qualityListChanged);
    connect(m_qualities, &StreamingQualities::qualityCountChanged, this, &LiveStreamManager::qualityCountChanged);
}

LiveStreamManager::~LiveStreamManager() = default;

// All three values are in milliseconds. Changing the interval of a QTimer that is already running
// also restarts its countdown.
void LiveStreamManager::setTimings(int statusMs, int requestMs, int startMs)
{
    m_statusTimer.setInterval(statusMs);
    m_link.setTimeoutMs(requestMs);
    m_startTimeoutTimer.setInterval(startMs);
}

QVariantList LiveStreamManager::qualityList() const
{
    return m_qualities->qualityList();
}

int LiveStreamManager::qualityCount() const
{
    return m_qualities->qualityCount();
}

void LiveStreamManager::updateQualityList(bool highResolution)
{
    m_qualities->updateQualityList(highResolution);
}

// An index outside the list gives an empty map, so callers that read width and height from it get
// 0 instead of an out-of-range access.
QVariantMap LiveStreamManager::qualityRow(int index) const
{
    const QVariantList list = qualityList();
    return index >= 0 && index < list.size() ? list.at(index).toMap() : QVariantMap();
}

// Empty until a broadcast id is known. The id is percent-encoded because it comes from an answer
// or from the caller and must stay a single value in the address. Completing a broadcast does not
// clear the id, so its address can still be asked for afterwards.
QString LiveStreamManager::getUrlCurrentStream() const
{
    if (m_idBroadcast.isEmpty())
        return QString();
    return m_link.config().youtubeWatchUrl + QString::fromLatin1(QUrl::toPercentEncoding(m_idBroadcast));
}

// The leading :: is essential: inside the class the plain name means this method, which would then
// call itself without end.
QString LiveStreamManager::maskedAddress(const QString &address)
{
    return ::maskedAddress(address);
}

// A value the enum has no name for gives a null key and so an empty string.
QString LiveStreamManager::reqStateName(REQ_STATE state)
{
    return QString::fromLatin1(QMetaEnum::fromType<REQ_STATE>().valueToKey(state));
}

void LiveStreamManager::setReqState(REQ_STATE state)
{
    if (m_reqState == state)
        return;
    m_reqState = state;
    qDebug().noquote() << "[LiveStreamManager]: new state:" << reqStateName(state);
}

// The time has to be taken in UTC because the Z in the pattern is plain text: it is written
// whatever the time zone of the value, and a local time would be sent under a false label.
QString LiveStreamManager::scheduledStartTime()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"));
}

// Digs out the message of the first entry in error.errors. Qt's JSON getters give empty values for
// a missing level or for a body that is not JSON, so such answers end as an empty string and the
// callers fall back on the network error's text.
QString LiveStreamManager::parseErrorMessage(const QByteArray &body)
{
    const QJsonArray errors = QJsonDocument::fromJson(body)
                                  .object()
                                  .value(QStringLiteral("error"))
                                  .toObject()
                                  .value(QStringLiteral("errors"))
                                  .toArray();
    if (errors.isEmpty())
        return QString();
    return errors.first().toObject().value(QStringLiteral("message")).toString();
}

// Queued so that the error reaches listeners after the current call has returned; a caller of
// startLiveBroadcasts is thus not re-entered by its own failure. With this object as the context,
// the pending call is dropped if the object is destroyed first.
void LiveStreamManager::reportLater(const QString &message)
{
    QMetaObject::invokeMethod(
        this, [this, message] { emit errorLiveStream(message); }, Qt::QueuedConnection);
}

// The one way out for API requests: it records the state, keeps what is needed to repeat the call,
// checks the address, and only then attaches the token.
void LiveStreamManager::send(REQ_STATE state, const QString &path, const QList<QPair<QString, QString>> &query,
                             Verb verb, const QJsonObject &body)
{
    // Refreshed for each request, so a changed platform address takes effect at the next step of
    // the chain.
    const zd::sharing::VideoPlatformConfig &config = m_link.refreshConfig();
    setReqState(state);
    // Holds copies of the arguments, not the finished request. A repeat therefore builds the
    // request anew and picks up the renewed token, which renewTokenAndRetry depends on.
    m_resend = [this, state, path, query, verb, body] { send(state, path, query, verb, body); };
    // Normal relative resolution: a base path of /v3/ with liveStreams gives /v3/liveStreams, but
    // a base of /v3 without the last slash would lose that segment and give /liveStreams.
    QUrl url = config.youtubeApiUrl.resolved(QUrl(path));
    QUrlQuery q;
    // Values are encoded before they go in, so an "&" inside an id becomes %26 and cannot begin
    // another parameter. The comma is exempt to keep lists such as "id,status" readable as they
    // are.
    for (const auto &item : query)
        q.addQueryItem(item.first, QString::fromLatin1(QUrl::toPercentEncoding(item.second, ",")));
    url.setQuery(q);
    // Checked before the request is built, so the access token is not attached for an address that
    // is refused. The state goes back to NO_WORK because no answer will come to do it.
    if (!m_link.addressAllowed(url)) {
        m_link.drop();
        setReqState(NO_WORK);
        reportLater(QString::fromLatin1(kNetworkErrorText));
        return;
    }
    QNetworkRequest request = zd::sharing::PlatformLink::jsonRequest(url, m_social->googleAccessToken());
    QNetworkReply *reply = nullptr;
    if (verb == Verb::Post) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = m_link.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    } else {
        reply = m_link.get(request);
    }
    connect(reply, &QNetworkReply::finished, this, &LiveStreamManager::getReplyFinished);
}

// Shared by the broadcast and the stream. The start time is taken at each call, so the two carry
// slightly different times, both meaning "now".
QJsonObject LiveStreamManager::snippet() const
{
    return QJsonObject{{QStringLiteral("title"), m_title},
                       {QStringLiteral("description"), m_description},
                       {QStringLiteral("scheduledStartTime"), scheduledStartTime()}};
}

// First step of a new broadcast. The quality row is checked before the title, privacy and quality
// are stored, so a refused call leaves the previous values in place and sends nothing.
void LiveStreamManager::startLiveBroadcasts(QString title, QString description, int privacy, int quality)
{
    // Both flags may be left over from an earlier broadcast: the first would make statusChecked
    // take the new one for live, the second would deny this chain its one token renewal.
    m_broadcastIsLive = false;
    m_retriedAfterRenewal = false;
    if (quality < 0 || quality >= qualityCount()) {
        qWarning() << "[LiveStreamManager]: no quality row" << quality;
        reportLater(tr("This video quality is not available on this computer."));
        return;
    }
    m_title = title;
    m_description = description;
    m_privacy = privacy;
    m_quality = quality;
    // With the monitor stream off the broadcast needs no testing stage, which is what lets
    // transition() ask for "live" directly.
    const QJsonObject body{
        {QStringLiteral("snippet"), snippet()},
        {QStringLiteral("status"), QJsonObject{{QStringLiteral("privacyStatus"), privacyText(privacy)}}},
        {QStringLiteral("contentDetails"),
         QJsonObject{{QStringLiteral("enableLowLatency"), QStringLiteral("true")},
                     {QStringLiteral("projection"), QStringLiteral("360")},
                     {QStringLiteral("monitorStream"),
                      QJsonObject{{QStringLiteral("enableMonitorStream"), QStringLiteral("false")}}}}}};
    send(LIVE_BROADCAST, QStringLiteral("liveBroadcasts"),
         {{QStringLiteral("part"), QStringLiteral("snippet,status,contentDetails")}}, Verb::Post, body);
}

// The resolution is the text in the chosen quality row, the same text boundStreamReceived later
// compares with the platform's format. The frame rate is fixed and does not come from the row.
void LiveStreamManager::insertLiveStream()
{
    const QJsonObject body{{QStringLiteral("snippet"), snippet()},
                           {QStringLiteral("cdn"),
                            QJsonObject{{QStringLiteral("ingestionType"), QStringLiteral("rtmp")},
                                        {QStringLiteral("resolution"),
                                         qualityRow(m_quality).value(QStringLiteral("resolution")).toString()},
                                        {QStringLiteral("frameRate"), QStringLiteral("30fps")}}}};
    send(LIVE_STREAM, QStringLiteral("liveStreams"), {{QStringLiteral("part"), QStringLiteral("id,snippet,cdn")}},
         Verb::Post, body);
}

// Needs both ids, so it can run only after broadcastInserted and streamInserted have stored them.
void LiveStreamManager::bindStream()
{
    send(BIND_STREAM, QStringLiteral("liveBroadcasts/bind"),
         {{QStringLiteral("part"), QStringLiteral("id")},
          {QStringLiteral("id"), m_idBroadcast},
          {QStringLiteral("streamId"), m_idLive}},
         Verb::Post, QJsonObject{{QStringLiteral("id"), m_idBroadcast}});
}

void LiveStreamManager::checkBroadcastStatus()
{
    send(CHECK_LIVE_STREAM, QStringLiteral("liveBroadcasts"),
         {{QStringLiteral("part"), QStringLiteral("id,status")}, {QStringLiteral("id"), m_idBroadcast}}, Verb::Get);
}

// Only asks for the change. Whether the broadcast is live is decided by a later status check, and
// a refusal with HTTP 403 restarts the status timer so that the next check can ask again.
void LiveStreamManager::transition()
{
    qDebug() << "void LiveStreamManager::transition()";
    send(TRANSITION, QStringLiteral("liveBroadcasts/transition"),
         {{QStringLiteral("part"), QStringLiteral("id,status")},
          {QStringLiteral("id"), m_idBroadcast},
          {QStringLiteral("broadcastStatus"), QStringLiteral("live")}},
         Verb::Post, QJsonObject{{QStringLiteral("id"), m_idBroadcast}});
}

// The broadcast's id doubles as the id of its video, so no separate lookup is needed.
void LiveStreamManager::requestViewersCount()
{
    send(GET_VIEWERS, QStringLiteral("videos"),
         {{QStringLiteral("part"), QStringLiteral("liveStreamingDetails")}, {QStringLiteral("id"), m_idBroadcast}},
         Verb::Get);
}

// Asks for broadcasts in every status; parseBroadcastList does the choosing and stops at the same
// 50 entries as the request.
void LiveStreamManager::getListOfBroadcasts()
{
    m_retriedAfterRenewal = false;
    send(GET_LIST_OF_BROADCASTS, QStringLiteral("liveBroadcasts"),
         {{QStringLiteral("part"), QStringLiteral("status,snippet,contentDetails")},
          {QStringLiteral("broadcastStatus"), QStringLiteral("all")},
          {QStringLiteral("maxResults"), QStringLiteral("50")}},
         Verb::Get);
}

// Rejoins a broadcast that already exists. Both ids are stored before the request goes out: the
// stream id for this lookup, the broadcast id for the status checks that follow a successful
// answer.
void LiveStreamManager::getLiveStream(QString idLive, QString idBroadcast)
{
    m_idLive = idLive;
    m_idBroadcast = idBroadcast;
    m_broadcastIsLive = false;
    m_retriedAfterRenewal = false;
    send(GET_LIVE_STREAM, QStringLiteral("liveStreams"),
         {{QStringLiteral("part"), QStringLiteral("cdn")}, {QStringLiteral("id"), m_idLive}}, Verb::Get);
}

// Starts the encoder again with the address and quality kept from the earlier start, without
// asking the platform for them.
void LiveStreamManager::continueToStream()
{
    if (m_streamUrl.isEmpty()) {
        reportLater(tr("There is no live broadcast to go on with."));
        return;
    }
    const QVariantMap row = qualityRow(m_quality);
    emit needStartLiveStream(m_streamUrl, row.value(QStringLiteral("width")).toInt(),
                             row.value(QStringLiteral("height")).toInt());
    // Treated as not yet live, so the next status check that finds it live emits
    // liveStreamIsStarted again and takes up the viewer counts.
    m_broadcastIsLive = false;
    setReqState(NO_WORK);
    m_statusTimer.start();
}

// Ends the broadcast on the platform, and only once it has been seen live; before that, stopTimer
// is the way to stop. A poll still in flight is dropped first so that its answer cannot be taken
// for the answer to the completion request. m_broadcastIsLive stays true until that answer comes.
void LiveStreamManager::stopLiveStream()
{
    if (!m_broadcastIsLive)
        return;
    if (m_reqState != NO_WORK) {
        qDebug().noquote() << "[LiveStreamManager]: need abort request, when complete broadcast. State:"
                           << reqStateName(m_reqState);
        m_link.drop();
    }
    m_statusTimer.stop();
    send(COMPLETE_BROADCAST, QStringLiteral("liveBroadcasts/transition"),
         {{QStringLiteral("part"), QStringLiteral("id,status")},
          {QStringLiteral("id"), m_idBroadcast},
          {QStringLiteral("broadcastStatus"), QStringLiteral("complete")}},
         Verb::Post, QJsonObject{{QStringLiteral("id"), m_idBroadcast}});
}

// Stops the local side only; no request is sent from here.
void LiveStreamManager::stopTimer()
{
    m_broadcastIsLive = false;
    m_link.stopTimeout();
    // A stream stopped before it went live has nothing left to time out.
    m_startTimeoutTimer.stop();
    if (m_reqState != NO_WORK)
        qDebug().noquote() << "[LiveStreamManager]: Stop timer on state:" << reqStateName(m_reqState);
    m_statusTimer.stop();
    // A completion request already on its way is left to finish, with its time-out running again,
    // because dropping it could leave the broadcast open on the platform. Any other request is
    // abandoned.
    if (m_reqState == COMPLETE_BROADCAST) {
        m_link.restartTimeout();
        return;
    }
    m_link.drop();
    setReqState(NO_WORK);
}

// A tick that finds a request still in hand does not send a second one: it starts the timer again
// and looks one interval later.
void LiveStreamManager::onTimeoutTriggered()
{
    if (m_reqState != NO_WORK) {
        qDebug().noquote() << "[LiveStreamManager]: can't check live stream, reply is worked on state:"
                           << reqStateName(m_reqState);
        m_statusTimer.start();
        return;
    }
    checkBroadcastStatus();
}

// The error is emitted last, after everything has been stopped. A listener that starts a new
// broadcast in response would otherwise have its fresh request dropped by stopTimer.
void LiveStreamManager::onStartLiveStreamTimoutTriggered()
{
    m_statusTimer.stop();
    stopTimer();
    emit errorLiveStream(QString::fromLatin1(kStartTimeoutText));
}

// Closes a step and keeps the live cycle turning: a check on a live broadcast leads straight to a
// viewer count, and the end of that count starts the timer for the next check. With the default
// interval the pair runs about every 10 seconds. Outside that cycle it only frees the state, so
// handlers that want another poll start the timer themselves.
void LiveStreamManager::commonEnd()
{
    if (m_reqState == CHECK_LIVE_STREAM && m_broadcastIsLive) {
        requestViewersCount();
        return;
    }
    if (m_reqState == GET_VIEWERS)
        m_statusTimer.start();
    setReqState(NO_WORK);
}

// Gets a new access token and repeats the failed request once. Lost connections come here as well
// as refused tokens, so a brief network failure also gets a second try.
void LiveStreamManager::renewTokenAndRetry(const QString &errorText)
{
    if (m_renewing || m_retriedAfterRenewal) {
        // Renewed once already and still refused: said once, never a silent wait.
        m_retriedAfterRenewal = false;
        // Saved because the state is cleared before the signal goes out, so a listener already
        // finds the manager idle. If it was idle to begin with, the request had been stopped and
        // there is nothing to tell.
        const REQ_STATE failed = m_reqState;
        setReqState(NO_WORK);
        if (failed != NO_WORK)
            emit errorLiveStream(errorText);
        return;
    }
    m_renewing = true;
    {
        // The nested loop waits here for the new token while timers, replies and user actions go
        // on being handled. Anything may therefore have changed once exec() returns, which is why
        // m_reqState is read afresh below and m_renewing guards against a second renewal inside
        // the first.
        QEventLoop loop;
        connect(m_social, &SocialNetworkManager::accessTokenUpdated, &loop, &QEventLoop::quit);
        m_social->updateGoogleAccessToken();
        loop.exec();
    }
    m_renewing = false;
    if (m_social->googleAccessToken().isEmpty()) {
        emit errorLiveStream(errorText);
        return;
    }
    // Set before the repeat so that a second refusal is reported instead of renewed again. The
    // next successful answer clears it.
    m_retriedAfterRenewal = true;
    // The two polls are rebuilt from the current broadcast id; other requests are repeated from
    // the stored call. A completion is repeated only while the broadcast still counts as live,
    // since stopTimer may have cleared that during the wait.
    switch (m_reqState) {
    case NO_WORK: return; // stopped while the token was renewed
    case GET_VIEWERS: requestViewersCount(); return;
    case CHECK_LIVE_STREAM: checkBroadcastStatus(); return;
    case COMPLETE_BROADCAST:
        if (!m_broadcastIsLive)
            return;
        break;
    default: break;
    }
    // send() replaces the stored call while it still reads the arguments
    // that call holds; a copy keeps them alive until it returns.
    if (const std::function<void()> resend = m_resend)
        resend();
}

// The order of the tests matters: success, redirect, certificate, connection or token, HTTP 403,
// then the remaining errors. Each branch either passes the state on or ends the step through
// commonEnd.
void LiveStreamManager::getReplyFinished()
{
    QNetworkReply *reply = m_link.takeFinished(sender());
    if (!reply)
        return;
    const zd::sharing::PlatformAnswer answer = zd::sharing::PlatformAnswer::read(reply);
    const QByteArray &body = answer.body;
    const int httpCode = answer.httpCode;
    const QNetworkReply::NetworkError error = answer.error;
    const QString &errorText = answer.errorText;
    qDebug().noquote() << "\n\n******************************************\n"
                       << "void LiveStreamManager::getReplyFinished()"
                       << "\nError:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error)
                       << "\nCode:" << httpCode << "\nState:" << reqStateName(m_reqState);
    // In the branches below a failed poll raises no error text, unlike the states listed next.
    // TRANSITION belongs to neither group: a refusal there is expected while the platform is not
    // ready.
    const bool polling = m_reqState == CHECK_LIVE_STREAM || m_reqState == GET_VIEWERS;
    // The states the user waits on: every failure there is told.
    const bool userWaits = m_reqState == LIVE_BROADCAST || m_reqState == LIVE_STREAM || m_reqState == BIND_STREAM
        || m_reqState == GET_LIST_OF_BROADCASTS || m_reqState == GET_LIVE_STREAM || m_reqState == COMPLETE_BROADCAST;

    // Redirects are not followed (a token must not travel to another
    // address), so one arrives here as an answer without an error, and
    // without the body it would take the place of.
    const bool redirected = error == QNetworkReply::NoError && (httpCode < 200 || httpCode > 299);
    // An answer over the size limit is not parsed even though the transfer went well. Clearing the
    // flag here gives each later failure a renewal of its own.
    if (error == QNetworkReply::NoError && !answer.tooLarge && !redirected) {
        m_retriedAfterRenewal = false;
        handleSuccess(body);
        return;
    }
    if (redirected) {
        qWarning().noquote() << "[LiveStreamManager]: redirect" << httpCode << "not followed, state"
                             << reqStateName(m_reqState);
        if (m_reqState == TRANSITION)
            m_statusTimer.start();
        else if (userWaits)
            emit errorLiveStream(
                tr("The video platform answered with a redirect (HTTP %1), which is not followed. Please try again "
                   "later.")
                    .arg(httpCode));
        commonEnd();
        return;
    }
    // Has to come before connectionError, which also accepts this code: a new token cannot mend a
    // bad certificate, and the repeat would only hide the reason.
    if (error == QNetworkReply::SslHandshakeFailedError) {
        if (!polling)
            emit errorLiveStream(tr("The video platform's certificate could not be verified."));
        commonEnd();
        return;
    }
    if (connectionError(error) || error == QNetworkReply::AuthenticationRequiredError) {
        renewTokenAndRetry(errorText);
        return;
    }
    const QString message = parseErrorMessage(body);
    if (message.isEmpty() == false)
        qWarning().noquote() << "[LiveStreamManager]: Message yt:" << message;
    // Qt reports an HTTP 403 as access denied or as an operation not
    // permitted, depending on its version: the status decides.
    if ((error == QNetworkReply::ContentOperationNotPermittedError || error == QNetworkReply::ContentAccessDenied)
        && httpCode == 403) {
        // A 403 on creating or listing broadcasts concerns what the account may do, so it has a
        // signal of its own instead of an error text.
        if (m_reqState == LIVE_BROADCAST || m_reqState == GET_LIST_OF_BROADCASTS)
            emit permisionError();
        else if (m_reqState == TRANSITION)
            m_statusTimer.start();
        else if (userWaits)
            emit errorLiveStream(message.isEmpty() ? errorText : message);
        commonEnd();
        return;
    }
    if (contentOrServerError(error) && httpCode != 200) {
        if (polling) {
            // Opens the sign-in page and keeps polling meanwhile. The state is cleared directly
            // because commonEnd would answer a failed check on a live broadcast with a viewer
            // request at once, using the same refused token.
            if (httpCode == 401) {
                m_social->setMainState(SocialNetworkManager::MN_DEFAULT);
                m_social->openGoogleWebView(true);
                m_statusTimer.start();
                setReqState(NO_WORK);
                return;
            }
            commonEnd();
            return;
        }
        if (m_reqState != TRANSITION)
            emit errorLiveStream(message.isEmpty() ? errorText : message);
        else
            m_statusTimer.start();
        commonEnd();
        return;
    }
    // What is left includes access errors with a status other than 403 and answers that were too
    // large. The latter have no network error, so they pass each test above.
    if (userWaits)
        emit errorLiveStream(message.isEmpty() ? errorText : message);
    commonEnd();
}

// Only logs; the caller decides whether the chain can go on.
void LiveStreamManager::missing(const char *member) const
{
    qDebug().noquote() << "[LiveStreamManager]:" << reqStateName(m_reqState) + QStringLiteral(":") << member
                       << "not found";
}

void LiveStreamManager::takeId(const QJsonObject &json, QString &into) const
{
    if (json.contains(QStringLiteral("id")))
        into = json.value(QStringLiteral("id")).toString();
    else
        missing("id");
}

void LiveStreamManager::handleSuccess(const QByteArray &body)
{
    // What the answer to each request does, one step per request sent.
    using Take = void (LiveStreamManager::*)(const QJsonObject &, const QByteArray &);
    static const struct {
        REQ_STATE state;
        Take take;
    } kReplies[] = {
        {LIVE_BROADCAST, &LiveStreamManager::broadcastInserted},
        {LIVE_STREAM, &LiveStreamManager::streamInserted},
        {BIND_STREAM, &LiveStreamManager::streamBound},
        {CHECK_LIVE_STREAM, &LiveStreamManager::statusChecked},
        {TRANSITION, &LiveStreamManager::transitionAsked},
        {COMPLETE_BROADCAST, &LiveStreamManager::broadcastCompleted},
        {GET_LIST_OF_BROADCASTS, &LiveStreamManager::broadcastListReceived},
        {GET_LIVE_STREAM, &LiveStreamManager::boundStreamReceived},
        {GET_VIEWERS, &LiveStreamManager::viewersReceived},
    };
    // A body that is not a JSON object becomes an empty one, so each handler meets missing
    // members, not a parse error.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    // The return after the call is needed: a handler usually moves m_reqState on.
    // broadcastInserted sets LIVE_STREAM, which is the very next row, and the loop would otherwise
    // run streamInserted on the broadcast's answer.
    for (const auto &reply : kReplies) {
        if (reply.state == m_reqState) {
            (this->*reply.take)(json, body);
            return;
        }
    }
    commonEnd();
}

void LiveStreamManager::broadcastInserted(const QJsonObject &json, const QByteArray &)
{
    takeId(json, m_idBroadcast);
    qDebug().noquote() << "[LiveStreamManager]: LIVE_BROADCAST: broadcast id:" << m_idBroadcast;
    insertLiveStream();
}

void LiveStreamManager::streamInserted(const QJsonObject &json, const QByteArray &)
{
    takeId(json, m_idLive);
    const QString name = json.value(QStringLiteral("cdn"))
                             .toObject()
                             .value(QStringLiteral("ingestionInfo"))
                             .toObject()
                             .value(QStringLiteral("streamName"))
                             .toString();
    // The key is joined without a separator, so the configured ingest address has to end with its
    // own slash. The joined result is checked too, since a valid key does not make up for a base
    // that is not RTMP.
    if (plainKey(name) && rtmpAddress(m_link.config().youtubeIngestUrl + name))
        m_streamUrl = m_link.config().youtubeIngestUrl + name;
    else
        missing("cdn.ingestionInfo.streamName");
    bindStream();
    qDebug().noquote() << "[LiveStreamManager]: live url" << maskedAddress(m_streamUrl);
}

void LiveStreamManager::streamBound(const QJsonObject &, const QByteArray &)
{
    if (m_streamUrl.isEmpty()) {
        emit errorLiveStream(tr("The video platform gave no address to stream to."));
        commonEnd();
        return;
    }
    // The start limit runs from here. The encoder is told to begin, the first status check comes
    // one timer interval later, and commonEnd frees the state in time for it.
    m_startTimeoutTimer.start();
    const QVariantMap row = qualityRow(m_quality);
    emit needStartLiveStream(m_streamUrl, row.value(QStringLiteral("width")).toInt(),
                             row.value(QStringLiteral("height")).toInt());
    qDebug() << "[LiveStreamManager]: bind stream success";
    m_statusTimer.start();
    commonEnd();
}

// Before the broadcast is live, each check either sees it start or asks for the transition. For
// example "ready" leads to transition(), the timer runs once more, and a following "liveStarting"
// counts as started. Once it is live, only "complete" ends the polling; other statuses go on to
// the viewer count.
void LiveStreamManager::statusChecked(const QJsonObject &json, const QByteArray &)
{
    if (!json.contains(QStringLiteral("items"))) {
        missing("items");
        commonEnd();
        return;
    }
    const QJsonArray items = json.value(QStringLiteral("items")).toArray();
    const QJsonObject status =
        items.isEmpty() ? QJsonObject() : items.first().toObject().value(QStringLiteral("status")).toObject();
    const QString life = status.value(QStringLiteral("lifeCycleStatus")).toString();
    if (!m_broadcastIsLive) {
        if (life.isEmpty()) {
            // Neither live nor refused: the next poll looks again.
            missing(items.isEmpty() ? "items is void" : "status.lifeCycleStatus");
            m_statusTimer.start();
            setReqState(NO_WORK);
            return;
        }
        if (life == QLatin1String("liveStarting") || life == QLatin1String("live")) {
            // Must be set before the viewer request: commonEnd and stopLiveStream both go by this
            // flag.
            m_broadcastIsLive = true;
            qDebug() << "[LiveStreamManager]: live stream is started!";
            m_startTimeoutTimer.stop();
            emit liveStreamIsStarted();
            requestViewersCount();
            return;
        }
        transition();
        return;
    }
    // The platform says the broadcast is over, so the timer is stopped and not started again.
    if (life == QLatin1String("complete")) {
        m_statusTimer.stop();
        setReqState(NO_WORK);
        emit streamIsCompleted();
        return;
    }
    qDebug().noquote() << "[LiveStreamManager]: status stream:" << life;
    commonEnd();
}

// The answer's content is not used; the next status check tells whether the change took place.
void LiveStreamManager::transitionAsked(const QJsonObject &, const QByteArray &)
{
    m_statusTimer.start();
    commonEnd();
}

// Clearing the flag makes a further stopLiveStream do nothing. streamIsCompleted is not emitted
// here; it comes only from a status check that reads "complete".
void LiveStreamManager::broadcastCompleted(const QJsonObject &, const QByteArray &)
{
    m_broadcastIsLive = false;
    qDebug() << "[LiveStreamManager]: broadcast complited";
    commonEnd();
}

void LiveStreamManager::broadcastListReceived(const QJsonObject &, const QByteArray &body)
{
    m_listOfBroadcasts = parseBroadcastList(body);
    emit listOfBroadcastsRecieved(m_listOfBroadcasts);
    commonEnd();
}

void LiveStreamManager::boundStreamReceived(const QJsonObject &json, const QByteArray &)
{
    const QJsonArray items = json.value(QStringLiteral("items")).toArray();
    const QJsonObject cdn =
        items.isEmpty() ? QJsonObject() : items.first().toObject().value(QStringLiteral("cdn")).toObject();
    if (cdn.contains(QStringLiteral("ingestionInfo"))) {
        const QJsonObject info = cdn.value(QStringLiteral("ingestionInfo")).toObject();
        const QString address = info.value(QStringLiteral("ingestionAddress")).toString();
        const QString name = info.value(QStringLiteral("streamName")).toString();
        // Here the address comes from the answer and has no trailing slash of its own, so one is
        // added, unlike in streamInserted.
        if (plainKey(name) && rtmpAddress(address))
            m_streamUrl = address + QLatin1Char('/') + name;
        else
            missing("cdn.ingestionInfo");
    }
    const QString format = cdn.value(QStringLiteral("format")).toString();
    qDebug().noquote() << "\nliveUrl" << maskedAddress(m_streamUrl) << "format" << format;
    // Looks for the quality row whose resolution equals the stream's format. With rows "720p",
    // "1080p" and "1440p" a format of "1080p" gives 1; if two rows share a resolution, the later
    // one wins. No match leaves -1, and the broadcast is then reported as not joined.
    int match = -1;
    const QVariantList list = qualityList();
    for (int i = 0; i < list.size(); ++i)
        if (!format.isEmpty() && list.at(i).toMap().value(QStringLiteral("resolution")).toString() == format)
            match = i;
    if (match >= 0 && !m_streamUrl.isEmpty()) {
        m_quality = match;
        const QVariantMap row = qualityRow(match);
        emit needStartLiveStream(m_streamUrl, row.value(QStringLiteral("width")).toInt(),
                                 row.value(QStringLiteral("height")).toInt());
        m_statusTimer.start();
        emit liveStreamRecieved(true);
    } else {
        emit liveStreamRecieved(false);
    }
    commonEnd();
}

void LiveStreamManager::viewersReceived(const QJsonObject &json, const QByteArray &)
{
    const QJsonArray items = json.value(QStringLiteral("items")).toArray();
    if (!items.isEmpty()) {
        const QJsonValue viewers = items.first()
                                       .toObject()
                                       .value(QStringLiteral("liveStreamingDetails"))
                                       .toObject()
                                       .value(QStringLiteral("concurrentViewers"));
        // The count may arrive as a number or as text: 12 becomes "12" and "37" stays as it is. A
        // missing or non-numeric value fails the conversion below and is reported as "0".
        QString count = viewers.isDouble() ? QString::number(qint64(viewers.toDouble())) : viewers.toString();
        bool ok = false;
        count.toLongLong(&ok);
        emit viewersCountRecieved(ok ? count : QStringLiteral("0"));
    } else {
        missing("items");
    }
    commonEnd();
}

// Turns the answer into one map per running broadcast. Title, picture, id and bound stream are
// left out of the map when the platform gave none, so readers must allow for missing keys;
// publishedAt is always there, though it may be empty.
QVariantList LiveStreamManager::parseBroadcastList(const QByteArray &body)
{
    QVariantList list;
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    if (!json.contains(QStringLiteral("items"))) {
        qDebug() << "[LiveStreamManager]: GET_LIST_OF_BROADCASTS: items not found";
        return list;
    }
    for (const QJsonValue &value : json.value(QStringLiteral("items")).toArray()) {
        if (list.size() >= 50)
            break;
        const QJsonObject item = value.toObject();
        const QString life =
            item.value(QStringLiteral("status")).toObject().value(QStringLiteral("lifeCycleStatus")).toString();
        if (life != QLatin1String("live") && life != QLatin1String("liveStarted"))
            continue;
        QVariantMap entry;
        const QJsonObject snippet = item.value(QStringLiteral("snippet")).toObject();
        if (snippet.contains(QStringLiteral("title")))
            entry[QStringLiteral("title")] = snippet.value(QStringLiteral("title")).toString();
        const QString thumb = snippet.value(QStringLiteral("thumbnails"))
                                  .toObject()
                                  .value(QStringLiteral("medium"))
                                  .toObject()
                                  .value(QStringLiteral("url"))
                                  .toString();
        // Pictures stay https (or plain http to this machine, as the test platform serves them).
        if (!thumb.isEmpty() && CloudConfig::baseUrlAllowed(QUrl(thumb, QUrl::StrictMode)))
            entry[QStringLiteral("url")] = thumb;
        if (item.contains(QStringLiteral("id")))
            entry[QStringLiteral("id")] = item.value(QStringLiteral("id")).toString();
        // Together with the broadcast's id this is what getLiveStream needs to rejoin the
        // broadcast.
        const QString bound =
            item.value(QStringLiteral("contentDetails")).toObject().value(QStringLiteral("boundStreamId")).toString();
        if (!bound.isEmpty())
            entry[QStringLiteral("boundStream_id")] = bound;
        QDateTime start = QDateTime::fromString(snippet.value(QStringLiteral("scheduledStartTime")).toString(),
                                                QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"));
        // The Z in the pattern is matched as plain text, so the parsed time counts as local. This
        // relabels it as UTC without moving the clock, and toLocalTime then makes the real shift:
        // 12:00 is shown as 14:00 where local time is two hours ahead.
        start.setTimeSpec(Qt::UTC);
        entry[QStringLiteral("publishedAt")] =
            start.isValid() ? start.toLocalTime().toString(QStringLiteral("MM.dd.yyyy hh:mm:ss")) : QString();
        list << entry;
    }
    return list;
}
