/*
 * Runs the Facebook and Google sign-ins as a chain of single HTTP requests, starting from a kept
 * token or from the code that the browser's sign-in delivers. Both requestTokens and
 * requestUserName go through send, and getReplyFinished passes the answer to handleTokens or
 * handleAccount by the state its request was sent with. m_reqState names the platform for
 * requestUserName and onCodeReceived, so it must be set before they run, while m_replyState
 * belongs to the reply in flight. New tokens wait in the pending members until handleAccount takes
 * them over or handleFailure discards them. updateGoogleAccessToken takes a shorter path: it skips
 * the account lookup and answers its caller through releaseWaiter.
 */
#include "sharing/SocialNetworkManager.h"

#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QQuickView>
#include <QUrlQuery>

using zd::sharing::formBody;
using zd::sharing::OAuthProvider;
using zd::sharing::VideoPlatformConfig;

namespace {

// The scrambler's key text of the kept sign-ins; the file itself is the
// user's alone.
const QString kKeyText = QStringLiteral("desk");

// Covers both Facebook steps, the code exchange and the account lookup. Callers treat every other
// state as Google's, so a new Facebook state has to be added here.
bool isFacebook(SocialNetworkManager::SOCIAL_REQ_STATE state)
{
    return state == SocialNetworkManager::FACEBOOK || state == SocialNetworkManager::FACEBOOK_GET_ACCESS;
}

QString stateName(SocialNetworkManager::SOCIAL_REQ_STATE state)
{
    return QString::fromLatin1(QMetaEnum::fromType<SocialNetworkManager::SOCIAL_REQ_STATE>().valueToKey(state));
}

} // namespace

// Built on the first call with the default store and no parent, and destroyed with the other
// statics when the program ends.
SocialNetworkManager *SocialNetworkManager::instance()
{
    static SocialNetworkManager made;
    return &made;
}

// m_link is given m_store, so m_store has to stay declared before it in the class: members are
// initialised in declaration order, whatever the order written here.
SocialNetworkManager::SocialNetworkManager(SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_store(store ? store : SettingsManager::instance())
    , m_link(this, "[SocialNetworkManager]:", zd::sharing::PlatformLink::Managers::OnePerRequest, m_store)
    , m_signIn(this)
{
    qRegisterMetaType<SocialNetworkManager::MAIN_STATE>("SocialNetworkManager::MAIN_STATE");
    // The settings are loaded first because the timeout on the next line is taken from them; send
    // sets it again for each request, so a later change takes effect too.
    m_link.refreshConfig();
    m_link.setTimeout(m_link.config().requestTimeoutMs, [this] { onTimeoutTriggered(); });
    connect(&m_signIn, &zd::sharing::LoopbackSignIn::codeReceived, this, &SocialNetworkManager::onCodeReceived);
    connect(&m_signIn, &zd::sharing::LoopbackSignIn::failed, this, &SocialNetworkManager::onBrowserFailed);
}

SocialNetworkManager::~SocialNetworkManager()
{
    dropReply();
}

// Asked anew at each use and never cached, so the store keys built from it follow a change of the
// cloud login.
QString SocialNetworkManager::login() const
{
    return m_loginSource ? m_loginSource() : ZDProfileManager::instance()->cloudLogin();
}

QString SocialNetworkManager::browserSignInUrl() const
{
    return m_signIn.active() ? m_signIn.authorizationUrl().toString(QUrl::FullyEncoded) : QString();
}

// ------------------------------------------------------------ properties

void SocialNetworkManager::setFacebookAccessToken(const QString &token)
{
    // The four account setters change memory only and signal only a real change. Storing or
    // erasing a sign-in is left to the keep methods, which is why endSession can blank these
    // values without losing the kept tokens.
    if (m_facebookAccessToken == token)
        return;
    m_facebookAccessToken = token;
    emit facebookAccessTokenChanged(token);
}

void SocialNetworkManager::setGoogleAccessToken(const QString &token)
{
    if (m_googleAccessToken == token)
        return;
    m_googleAccessToken = token;
    emit googleAccessTokenChanged(token);
}

void SocialNetworkManager::setFacebookName(const QString &name)
{
    if (m_facebookName == name)
        return;
    m_facebookName = name;
    emit facebookNameChanged(name);
}

void SocialNetworkManager::setGoogleName(const QString &name)
{
    if (m_googleName == name)
        return;
    m_googleName = name;
    emit googleNameChanged(name);
}

void SocialNetworkManager::setLoading(bool loading)
{
    if (m_loading == loading)
        return;
    m_loading = loading;
    emit loadingChanged(loading);
}

void SocialNetworkManager::setMainState(SocialNetworkManager::MAIN_STATE state)
{
    qDebug() << "void SocialNetworkManager::setMainState(SocialNetworkManager::MAIN_STATE)" << int(state);
    if (m_mainState == state)
        return;
    m_mainState = state;
    emit mainStateChanged();
}

// ------------------------------------------------------------ kept sign-ins

QString SocialNetworkManager::keptGoogleRefreshToken()
{
    // The key is the login followed by the suffix: login "ann" gives "ann_google_refresh_token".
    // Callers read an empty result as no kept sign-in.
    return m_store->getEncryptedValue(login() + QLatin1String(kGoogleRefreshTokenSuffix), kKeyText).toString();
}

// An empty token means forget, so logouts and refusals go through the same call as storing a new
// one.
void SocialNetworkManager::keepGoogleRefreshToken(const QString &token)
{
    if (token.isEmpty())
        forget(login() + QLatin1String(kGoogleRefreshTokenSuffix));
    else
        m_store->setEncryptedValue(login() + QLatin1String(kGoogleRefreshTokenSuffix), token, kKeyText);
}

QString SocialNetworkManager::keptFacebookToken()
{
    return m_store->getEncryptedValue(login() + QLatin1String(kFacebookTokenSuffix), kKeyText).toString();
}

void SocialNetworkManager::keepFacebookToken(const QString &token)
{
    if (token.isEmpty())
        forget(login() + QLatin1String(kFacebookTokenSuffix));
    else
        m_store->setEncryptedValue(login() + QLatin1String(kFacebookTokenSuffix), token, kKeyText);
}

void SocialNetworkManager::forget(const QString &key)
{
    // The check avoids creating a blank entry for a login that never kept a sign-in.
    if (m_store->containsValue(key))
        m_store->setValue(key, QVariant());
}

// ------------------------------------------------------------ sign-in

bool SocialNetworkManager::checkConfigured(const OAuthProvider &provider, const char *idKey)
{
    if (provider.configured())
        return true;
    qWarning().noquote() << "[SocialNetworkManager]:" << provider.name << "sign-in has no client id";
    const QString message = tr("Signing in to %1 is not set up in this build: its client id (setting \"%2\") is empty.")
                                .arg(provider.name, QString::fromLatin1(idKey));
    // Callers show their busy text after the call.
    QMetaObject::invokeMethod(
        this, [this, message] { emit authorizationError(message); }, Qt::QueuedConnection);
    return false;
}

// With showWebView false this is a silent restore of both platforms: a kept Facebook token is
// tried first, and handleAccount then goes on to Google; without a usable one, Google's turn comes
// at once. With true, only Facebook is signed in, through the browser if nothing is kept.
void SocialNetworkManager::openFaceBookWebView(bool showWebView)
{
    m_link.refreshConfig();
    m_showWebView = showWebView;
    // Set before requestUserName, which picks the platform's address from it.
    m_reqState = FACEBOOK;
    const QString kept = keptFacebookToken();
    if (!kept.isEmpty() && m_link.config().facebook.configured()) {
        setLoading(true);
        // The kept token is only a candidate until the account lookup succeeds; a 400, 401 or 403
        // there erases it from the store.
        m_pendingAccessToken = kept;
        m_pendingFromBrowser = false;
        requestUserName();
        return;
    }
    if (!showWebView) {
        openGoogleWebView(false);
        return;
    }
    if (checkConfigured(m_link.config().facebook, VideoPlatformConfig::kFacebookAppIdKey))
        startBrowserSignIn(false);
}

// A kept refresh token is exchanged without the browser, whatever showWebView says. The flag is
// remembered because handleTokens calls back here with it if Google refuses that token.
void SocialNetworkManager::openGoogleWebView(bool showWebView)
{
    m_link.refreshConfig();
    m_showWebView = showWebView;
    const QString refresh = keptGoogleRefreshToken();
    if (!refresh.isEmpty() && m_link.config().google.configured()) {
        m_googleRefreshToken = refresh;
        requestTokens(GOOGLE_GET_ACCESS_REFRESH,
                      {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                       {QStringLiteral("refresh_token"), refresh}});
        return;
    }
    m_reqState = GOOGLE;
    if (!showWebView) {
        // End of a silent restore with nothing to restore: no error is shown, only the busy state
        // ends.
        setLoading(false);
        return;
    }
    if (checkConfigured(m_link.config().google, VideoPlatformConfig::kGoogleClientIdKey))
        startBrowserSignIn(true);
}

void SocialNetworkManager::startBrowserSignIn(bool google)
{
    const OAuthProvider &provider = google ? m_link.config().google : m_link.config().facebook;
    // onCodeReceived learns from this value which platform the code belongs to.
    m_reqState = google ? GOOGLE : FACEBOOK;
    m_browserProvider = provider.name;
    setLoading(true);
    QString error;
    if (!m_signIn.start(provider, m_link.config().browserWaitMs, &error)) {
        setLoading(false);
        // Queued like the error in checkConfigured, so that it arrives after the caller has
        // returned and shown its busy text.
        QMetaObject::invokeMethod(
            this, [this, error] { emit authorizationError(error); }, Qt::QueuedConnection);
        return;
    }
    emit browserSignInChanged();
}

void SocialNetworkManager::onCodeReceived(const QString &code)
{
    emit browserSignInChanged();
    const bool google = m_reqState == GOOGLE;
    qInfo().noquote() << "[SocialNetworkManager]:" << (google ? "Google" : "Facebook") << "authorisation code recieved";
    m_pendingFromBrowser = true;
    // The redirect address and the verifier must be the ones this browser sign-in began with,
    // since OAuth ties the code to both. They are read from m_signIn, so cancel comes only after
    // the request has been made.
    requestTokens(google ? GOOGLE_GET_ACCESS : FACEBOOK_GET_ACCESS,
                  {{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                   {QStringLiteral("code"), code},
                   {QStringLiteral("redirect_uri"), m_signIn.redirectUri()},
                   {QStringLiteral("code_verifier"), m_signIn.codeVerifier()}});
    m_signIn.cancel();
}

void SocialNetworkManager::onBrowserFailed(const QString &message)
{
    emit browserSignInChanged();
    setLoading(false);
    emit authorizationError(message);
}

void SocialNetworkManager::closeWebView()
{
    // Read before cancel, which ends the active state; listeners are then told only if there was a
    // sign-in to end.
    const bool wasActive = m_signIn.active();
    m_signIn.cancel();
    if (wasActive)
        emit browserSignInChanged();
    setLoading(false);
}

// Does nothing unless the browser has a sign-in, so webViewWinowClosed is not sent for a stray
// Cancel. closeWebView alone ends the sign-in without that signal.
void SocialNetworkManager::cancelSignIn()
{
    if (!m_signIn.active())
        return;
    qInfo() << "[SocialNetworkManager]: sign-in in the browser cancelled";
    closeWebView();
    emit webViewWinowClosed();
}

void SocialNetworkManager::endSession()
{
    // The request goes first, so that a late answer cannot put the old account's tokens back after
    // they are cleared. A caller waiting for a refresh is still released, and since that signal is
    // queued it finds the Google token already empty.
    m_link.drop();
    releaseWaiter();
    closeWebView();
    m_pendingAccessToken.clear();
    m_pendingRefreshToken.clear();
    m_googleRefreshToken.clear();
    setFacebookAccessToken(QString());
    setFacebookName(QString());
    setGoogleAccessToken(QString());
    setGoogleName(QString());
}

void SocialNetworkManager::connectViewClosing(QQuickView *view)
{
    m_mainView = view;
    // Connected by signature text, which Qt looks up at run time: onClosing must stay declared as
    // a slot, and a renamed signal or slot shows up as a run-time warning, not as a build error.
    if (view)
        connect(view, SIGNAL(closing(QQuickCloseEvent *)), this, SLOT(onClosing()));
}

void SocialNetworkManager::onClosing()
{
    closeWebView();
}

// Signals even if the values were already empty, unlike the setters. The store's entry goes as
// well, so the next openFaceBookWebView finds no token to restore.
void SocialNetworkManager::logoutFacebook()
{
    m_facebookName.clear();
    emit facebookNameChanged(m_facebookName);
    m_facebookAccessToken.clear();
    emit facebookAccessTokenChanged(m_facebookAccessToken);
    keepFacebookToken(QString());
}

void SocialNetworkManager::logoutYoutube()
{
    m_googleName.clear();
    emit googleNameChanged(m_googleName);
    m_googleAccessToken.clear();
    emit googleAccessTokenChanged(m_googleAccessToken);
    m_googleRefreshToken.clear();
    keepGoogleRefreshToken(QString());
}

void SocialNetworkManager::setAccessTokenForFacebook(const QString &token)
{
    m_link.refreshConfig();
    m_reqState = FACEBOOK;
    m_pendingAccessToken = token;
    m_pendingFromBrowser = true;
    requestUserName();
}

void SocialNetworkManager::setAccessTokenForGoogle(const QString &token)
{
    m_link.refreshConfig();
    m_reqState = GOOGLE;
    m_pendingAccessToken = token;
    // handleAccount writes the pending refresh token over the kept one, and an empty one would
    // erase it. Carrying the current token along preserves it when only an access token is
    // supplied.
    m_pendingRefreshToken = m_googleRefreshToken;
    m_pendingFromBrowser = false;
    requestUserName();
}

void SocialNetworkManager::updateGoogleAccessToken()
{
    m_link.refreshConfig();
    const QString refresh = keptGoogleRefreshToken();
    // Raised before the checks, because releaseWaiter does nothing without it and the early return
    // below must answer the caller too.
    m_waiterPending = true;
    if (refresh.isEmpty() || !m_link.config().google.configured()) {
        qWarning() << "[SocialNetworkManager]: Error update access token, google_refresh_token not found!!!";
        m_googleAccessToken.clear();
        releaseWaiter();
        return;
    }
    qDebug() << "[SocialNetworkManager]: updateGoogleAccessToken";
    m_googleRefreshToken = refresh;
    requestTokens(
        GOOGLE_GET_ACCESS_REFRESH_BLOCKER,
        {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}, {QStringLiteral("refresh_token"), refresh}});
}

// Lowering the flag before queueing means one raised flag gives one accessTokenUpdated, even if
// several endings of the same refresh call this.
void SocialNetworkManager::releaseWaiter()
{
    if (!m_waiterPending)
        return;
    m_waiterPending = false;
    // Never inside the caller's call: it starts waiting once the call returns.
    QMetaObject::invokeMethod(
        this, [this] { emit accessTokenUpdated(); }, Qt::QueuedConnection);
}

// ------------------------------------------------------------ requests

void SocialNetworkManager::requestTokens(SOCIAL_REQ_STATE state, const QList<QPair<QString, QString>> &form)
{
    const OAuthProvider &provider = isFacebook(state) ? m_link.config().facebook : m_link.config().google;
    QList<QPair<QString, QString>> fields = form;
    fields.append({QStringLiteral("client_id"), provider.clientId});
    if (!provider.clientSecret.isEmpty())
        fields.append({QStringLiteral("client_secret"), provider.clientSecret});
    m_reqState = state;
    send(state, provider.tokenUrl, Verb::Post, formBody(fields), QString());
}

// m_reqState must be plain FACEBOOK or GOOGLE here. It is also sent along as the reply's state,
// and getReplyFinished takes only those two for account answers; any other would be read as a
// token answer.
void SocialNetworkManager::requestUserName()
{
    const bool facebook = m_reqState == FACEBOOK;
    const OAuthProvider &provider = facebook ? m_link.config().facebook : m_link.config().google;
    send(m_reqState, provider.accountUrl, Verb::Get, QByteArray(), m_pendingAccessToken);
}

void SocialNetworkManager::send(SOCIAL_REQ_STATE state, const QUrl &url, Verb verb, const QByteArray &body,
                                const QString &bearer)
{
    // One request at a time: a new one takes the place of the one in flight.
    dropReply();
    // Checked before a request is built, so neither a token nor a code goes to a refused address.
    // No reply will come in this case, so the failure and the waiter's release are settled on the
    // spot.
    if (!m_link.addressAllowed(url)) {
        handleFailure(state, tr("Signing in failed: the platform's address must use https."), false);
        if (state == GOOGLE_GET_ACCESS_REFRESH_BLOCKER)
            releaseWaiter();
        return;
    }
    QNetworkRequest request = zd::sharing::PlatformLink::jsonRequest(url, bearer);
    // Set for each request, since the configuration may have been read again since the last one.
    m_link.setTimeoutMs(m_link.config().requestTimeoutMs);
    QNetworkReply *reply = nullptr;
    if (verb == Verb::Post) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = m_link.post(request, body);
    } else {
        reply = m_link.get(request);
    }
    // Written only now because dropReply above still needs the old value to tell whether the
    // replaced request was a blocking refresh.
    m_replyState = state;
    connect(reply, &QNetworkReply::finished, this, &SocialNetworkManager::getReplyFinished);
}

void SocialNetworkManager::dropReply()
{
    const bool hadReply = m_link.reply() != nullptr;
    m_link.drop();
    // A blocking refresh replaced by another request still ends for its caller.
    if (hadReply && m_replyState == GOOGLE_GET_ACCESS_REFRESH_BLOCKER && m_waiterPending) {
        m_googleAccessToken.clear();
        releaseWaiter();
    }
}

void SocialNetworkManager::getReplyFinished()
{
    // A null result means the signal is not from a reply to be handled now, and the state members
    // stay as they are.
    QNetworkReply *reply = m_link.takeFinished(sender());
    if (!reply)
        return;
    const SOCIAL_REQ_STATE state = m_replyState;
    const zd::sharing::PlatformAnswer answer = zd::sharing::PlatformAnswer::read(reply);
    const int httpCode = answer.httpCode;
    const QNetworkReply::NetworkError error = answer.error;
    const bool tooLarge = answer.tooLarge;
    const QByteArray &body = answer.body;
    // What the platform said, never what it gave: bodies hold tokens.
    qDebug().noquote() << "\n\n******************************************\n"
                       << "void SocialNetworkManager::getReplyFinished()"
                       << "\nError:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error)
                       << "\nCode:" << httpCode << "\nState:" << stateName(state)
                       << "\n******************************************\n\n";
    const QString name = isFacebook(state) ? m_link.config().facebook.name : m_link.config().google.name;

    if (state == FACEBOOK || state == GOOGLE) {
        if (error != QNetworkReply::NoError || tooLarge || httpCode < 200 || httpCode > 299) {
            // A token the platform no longer takes is forgotten; a platform
            // out of reach leaves the kept sign-in for the next try.
            const bool refused = httpCode == 400 || httpCode == 401 || httpCode == 403;
            handleFailure(state,
                          error == QNetworkReply::SslHandshakeFailedError
                              ? tr("Signing in to %1 failed: its certificate could not be verified.").arg(name)
                              : QString::fromLatin1(kAuthorizationError),
                          refused);
            return;
        }
        handleAccount(state, body);
        return;
    }
    // Caught before handleTokens, which would show only the general error text. As that method is
    // skipped, the waiter has to be released here.
    if (error == QNetworkReply::SslHandshakeFailedError) {
        handleFailure(state, tr("Signing in to %1 failed: its certificate could not be verified.").arg(name), false);
        if (state == GOOGLE_GET_ACCESS_REFRESH_BLOCKER)
            releaseWaiter();
        return;
    }
    // An oversized answer is passed on as code 0, which counts as neither answered nor refused. A
    // kept refresh token therefore survives it, whereas a 200 without a usable token would erase
    // it.
    handleTokens(state, tooLarge ? 0 : httpCode, body);
}

void SocialNetworkManager::onTimeoutTriggered()
{
    const SOCIAL_REQ_STATE state = m_replyState;
    const bool waiting = state == GOOGLE_GET_ACCESS_REFRESH_BLOCKER && m_waiterPending;
    // With the flag down, nothing that reacts to handleFailure's signals can release the waiter
    // early. It is raised again afterwards because releaseWaiter ignores a lowered flag.
    m_waiterPending = false; // released below, after the failure is settled
    // The link has dropped the request and its manager already.
    const QString name = isFacebook(state) ? m_link.config().facebook.name : m_link.config().google.name;
    qWarning().noquote() << "[SocialNetworkManager]:" << name << "did not answer in time, state" << stateName(state);
    handleFailure(
        state, tr("%1 did not answer in time. Please check your internet connection and try again.").arg(name), false);
    if (waiting) {
        m_waiterPending = true;
        releaseWaiter();
    }
}

void SocialNetworkManager::handleTokens(SOCIAL_REQ_STATE state, int httpCode, const QByteArray &body)
{
    const bool answered = httpCode >= 200 && httpCode <= 299;
    // The platform refused the grant (its code or refresh token is spent).
    const bool refused = httpCode == 400 || httpCode == 401;
    // A non-2xx answer or malformed JSON gives an empty object, so all the fields below come out
    // empty and complete is false without further checks.
    const QJsonObject json = answered ? QJsonDocument::fromJson(body).object() : QJsonObject();
    const QString access = json.value(QStringLiteral("access_token")).toString();
    const QString type = json.value(QStringLiteral("token_type")).toString();
    // The token will be sent as a bearer token, so another type is no use. Case is ignored:
    // "Bearer" and "bearer" both pass.
    const bool complete = !access.isEmpty() && type.compare(QLatin1String("bearer"), Qt::CaseInsensitive) == 0;
    const QString refresh = json.value(QStringLiteral("refresh_token")).toString();
    const QString name = isFacebook(state) ? m_link.config().facebook.name : m_link.config().google.name;
    if (answered && !complete)
        qWarning().noquote() << "[SocialNetworkManager]:" << name << "token answer without"
                             << (access.isEmpty() ? "access_token" : "a bearer token_type");

    switch (state) {
    case GOOGLE_GET_ACCESS:
    case FACEBOOK_GET_ACCESS:
        if (!complete) {
            handleFailure(state,
                          answered
                              ? tr("Signing in to %1 failed: its answer was incomplete. Please try again.").arg(name)
                              : QString::fromLatin1(kAuthorizationError),
                          false);
            return;
        }
        qInfo().noquote() << "[SocialNetworkManager]:" << name << "access token recieved";
        m_pendingAccessToken = access;
        // The code exchange without a refresh token keeps none: the next
        // sign-in goes through the browser again.
        m_pendingRefreshToken = refresh;
        // Moves from the exchange step to the lookup step of the same platform, as requestUserName
        // expects.
        m_reqState = state == GOOGLE_GET_ACCESS ? GOOGLE : FACEBOOK;
        requestUserName();
        return;
    case GOOGLE_GET_ACCESS_REFRESH:
        if (complete) {
            qInfo() << "[SocialNetworkManager]: Google access token renewed";
            m_pendingAccessToken = access;
            // A renewal may come without a new refresh token; the old one then stays valid and is
            // carried on, or handleAccount would erase it.
            m_pendingRefreshToken = refresh.isEmpty() ? m_googleRefreshToken : refresh;
            m_pendingFromBrowser = false;
            m_reqState = GOOGLE;
            requestUserName();
            return;
        }
        if (answered || refused) {
            // The kept sign-in is spent: the browser's way, if it may be shown.
            qInfo() << "[SocialNetworkManager]: Access old";
            m_googleRefreshToken.clear();
            // Must come before openGoogleWebView, which reads the store again: with the token
            // still there it would send the same refused refresh once more.
            keepGoogleRefreshToken(QString());
            openGoogleWebView(m_showWebView);
            return;
        }
        // Reached with codes such as 500, which say nothing about the token itself, so the kept
        // sign-in stays for another try.
        handleFailure(state, QString::fromLatin1(kAuthorizationError), false);
        return;
    case GOOGLE_GET_ACCESS_REFRESH_BLOCKER:
        if (complete) {
            // This path has no account lookup, so a replaced refresh token is stored right here
            // and the account's name is left as it was.
            if (!refresh.isEmpty()) {
                m_googleRefreshToken = refresh;
                keepGoogleRefreshToken(refresh);
            }
            setGoogleAccessToken(access);
        } else {
            // Cleared whatever the reason, because the waiting caller recognises failure by the
            // empty token. A refusal shows no error message; only an unclear failure goes through
            // handleFailure.
            m_googleAccessToken.clear();
            if (answered || refused) {
                m_googleRefreshToken.clear();
                keepGoogleRefreshToken(QString());
            } else {
                handleFailure(state, QString::fromLatin1(kAuthorizationError), false);
            }
        }
        releaseWaiter();
        return;
    // getReplyFinished sends these two to handleAccount; they are listed so that the switch names
    // every state.
    case GOOGLE:
    case FACEBOOK: break;
    }
}

// Turns the pending tokens into the account's own. Members and store are updated before the token
// signal goes out, so a listener that reads them back finds the new values.
void SocialNetworkManager::handleAccount(SOCIAL_REQ_STATE state, const QByteArray &body)
{
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    if (state == FACEBOOK) {
        QString name = json.value(QStringLiteral("email")).toString();
        // The e-mail field can be absent from the answer, in which case the display name stands
        // in.
        if (name.isEmpty())
            name = json.value(QStringLiteral("name")).toString();
        m_facebookAccessToken = m_pendingAccessToken;
        keepFacebookToken(m_pendingAccessToken);
        m_pendingAccessToken.clear();
        emit facebookAccessTokenChanged(m_facebookAccessToken);
        m_facebookName = name;
        emit facebookNameChanged(name);
        setLoading(false);
        // Second half of the silent restore begun by openFaceBookWebView(false).
        if (!m_showWebView)
            openGoogleWebView(false);
        return;
    }
    QString name = json.value(QStringLiteral("email")).toString();
    // Two answer shapes are accepted: a plain "email" field, or an "emails" list whose first entry
    // holds the address under "value". With neither, the sign-in fails but the kept token is not
    // erased.
    if (name.isEmpty()) {
        const QJsonArray emails = json.value(QStringLiteral("emails")).toArray();
        if (!emails.isEmpty())
            name = emails.first().toObject().value(QStringLiteral("value")).toString();
    }
    if (name.isEmpty()) {
        qWarning() << "[SocialNetworkManager]: GOOGLE not contain emails";
        handleFailure(state, QString::fromLatin1(kAuthorizationError), false);
        return;
    }
    m_googleAccessToken = m_pendingAccessToken;
    m_googleRefreshToken = m_pendingRefreshToken;
    // An empty refresh token erases the stored one, so a token of an earlier sign-in does not
    // outlive an exchange that brought none.
    keepGoogleRefreshToken(m_googleRefreshToken);
    m_pendingAccessToken.clear();
    m_pendingRefreshToken.clear();
    emit googleAccessTokenChanged(m_googleAccessToken);
    m_googleName = name;
    emit googleNameChanged(name);
    setLoading(false);
    if (m_mainState == MN_LOGIN_FOR_STREAMING) {
        // Reset before the signal, so that the broadcasts are requested once for this login and
        // not again at the next token renewal.
        setMainState(MN_DEFAULT);
        qInfo() << "[SocialNetworkManager]: Login for stream ready";
        emit needGetListOfBroadcasts();
    }
}

// Clears the platform's name and access token and signals both even if they were already empty.
// forgetKept decides about the stored sign-in: true only when the platform refused the token,
// false when the cause may pass.
void SocialNetworkManager::handleFailure(SOCIAL_REQ_STATE state, const QString &message, bool forgetKept)
{
    m_pendingAccessToken.clear();
    m_pendingRefreshToken.clear();
    if (isFacebook(state)) {
        m_facebookName.clear();
        emit facebookNameChanged(m_facebookName);
        m_facebookAccessToken.clear();
        emit facebookAccessTokenChanged(m_facebookAccessToken);
        if (forgetKept)
            keepFacebookToken(QString());
    } else {
        m_googleName.clear();
        emit googleNameChanged(m_googleName);
        m_googleAccessToken.clear();
        emit googleAccessTokenChanged(m_googleAccessToken);
        if (forgetKept) {
            m_googleRefreshToken.clear();
            keepGoogleRefreshToken(QString());
        }
    }
    // The busy state ends before the message goes out, so a listener showing the error already
    // sees loading as false.
    setLoading(false);
    emit authorizationError(message);
}
