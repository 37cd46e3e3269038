#pragma once

// The one place where the user signs in to the two video platforms
// (Facebook, and Google for YouTube) for sharing and live broadcasts
// ("social_network_manager").
//
// A sign-in goes through the desktop's browser (LoopbackSignIn): the program
// shows a screen saying so while the browser has the sign-in, then trades
// the code for tokens and asks the platform for the account's name. Later
// sign-ins run without the browser: YouTube with the kept refresh token,
// Facebook with its kept long-lived token. Those are kept scrambled in the
// services' store, which only the user can read, per cloud login as the
// cloud's own sign-in is; tokens, codes and secrets never reach the log.
//
// Every request is guarded by the 10000 ms timer and carries its token in
// the Authorization header only. TLS errors fail the request.

#include "sharing/LoopbackSignIn.h"
#include "sharing/PlatformLink.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

class QQuickView;
class QQuickCloseEvent;
class SettingsManager;

class SocialNetworkManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString facebookAccessToken READ facebookAccessToken WRITE setFacebookAccessToken NOTIFY
                   facebookAccessTokenChanged)
    Q_PROPERTY(
        QString googleAccessToken READ googleAccessToken WRITE setGoogleAccessToken NOTIFY googleAccessTokenChanged)
    Q_PROPERTY(QString facebookName READ facebookName WRITE setFacebookName NOTIFY facebookNameChanged)
    Q_PROPERTY(QString googleName READ googleName WRITE setGoogleName NOTIFY googleNameChanged)
    Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
    Q_PROPERTY(MAIN_STATE mainState READ mainState NOTIFY mainStateChanged)
    // While the browser has a sign-in: which platform, the address it was
    // given, and whether a browser took it (if not, the user opens it).
    Q_PROPERTY(bool browserSignIn READ browserSignIn NOTIFY browserSignInChanged)
    Q_PROPERTY(QString browserSignInName READ browserSignInName NOTIFY browserSignInChanged)
    Q_PROPERTY(QString browserSignInUrl READ browserSignInUrl NOTIFY browserSignInChanged)
    Q_PROPERTY(bool browserOpened READ browserOpened NOTIFY browserSignInChanged)
public:
    enum SOCIAL_REQ_STATE {
        GOOGLE = 0,
        FACEBOOK = 1,
        GOOGLE_GET_ACCESS = 2,
        GOOGLE_GET_ACCESS_REFRESH = 3,
        GOOGLE_GET_ACCESS_REFRESH_BLOCKER = 4,
        FACEBOOK_GET_ACCESS = 5,
    };
    Q_ENUM(SOCIAL_REQ_STATE)
    enum MAIN_STATE { MN_DEFAULT = 0, MN_LOGIN_FOR_STREAMING = 1 };
    Q_ENUM(MAIN_STATE)

    static constexpr const char *kAuthorizationError = "Authorization error. Plese try again.";
    // Keys of the store; the two per login start with the cloud login.
    static constexpr const char *kGoogleRefreshTokenSuffix = "_google_refresh_token";
    static constexpr const char *kFacebookTokenSuffix = "_facebook_token";

    static SocialNetworkManager *instance();

    // A manager on the given store (the process-wide one when null). It
    // reads the platforms from the store at every sign-in unless they were
    // given with setConfig.
    explicit SocialNetworkManager(SettingsManager *store = nullptr, QObject *parent = nullptr);
    ~SocialNetworkManager() override;

    // The cloud login the kept sign-ins belong to; by default the registry's.
    void setLoginSource(std::function<QString()> source) { m_loginSource = std::move(source); }
    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_link.setConfig(config); }

    QString facebookAccessToken() const { return m_facebookAccessToken; }
    QString googleAccessToken() const { return m_googleAccessToken; }
    QString facebookName() const { return m_facebookName; }
    QString googleName() const { return m_googleName; }
    bool loading() const { return m_loading; }
    MAIN_STATE mainState() const { return m_mainState; }
    bool browserSignIn() const { return m_signIn.active(); }
    QString browserSignInName() const { return m_signIn.active() ? m_browserProvider : QString(); }
    QString browserSignInUrl() const;
    bool browserOpened() const { return m_signIn.active() && m_signIn.browserOpened(); }
    SOCIAL_REQ_STATE reqState() const { return m_reqState; }

    void setFacebookAccessToken(const QString &token);
    void setGoogleAccessToken(const QString &token);
    void setFacebookName(const QString &name);
    void setGoogleName(const QString &name);
    void setLoading(bool loading);

    // What the uploaders and the live broadcasts read.
    QString googleClientId() const { return m_link.config().google.clientId; }
    QString googleClientSecret() const { return m_link.config().google.clientSecret; }
    QString googleRefreshToken() const { return m_googleRefreshToken; }

    Q_INVOKABLE void openFaceBookWebView(bool showWebView);
    Q_INVOKABLE void openGoogleWebView(bool showWebView);
    Q_INVOKABLE void logoutFacebook();
    Q_INVOKABLE void logoutYoutube();
    // Ends a sign-in the browser has, without a word.
    Q_INVOKABLE void closeWebView();
    // The user gave up the browser's sign-in (the screen's Cancel).
    Q_INVOKABLE void cancelSignIn();
    // The cloud account signed out: the next one starts with no platform
    // account of this one's in memory (each keeps its own in the store).
    Q_INVOKABLE void endSession();
    Q_INVOKABLE void setMainState(SocialNetworkManager::MAIN_STATE state);
    Q_INVOKABLE void setAccessTokenForFacebook(const QString &token);
    Q_INVOKABLE void setAccessTokenForGoogle(const QString &token);
    // No sign-in window of the program's own exists any more: the browser
    // is not a window whose closing could be taken for the program's.
    Q_INVOKABLE void webViewOpened() { m_webViewWasOpened = true; }
    Q_INVOKABLE void webViewClosed() { m_webViewWasOpened = false; }
    Q_INVOKABLE bool webViewDidOpened() const { return m_webViewWasOpened; }

    // Renews the Google access token; ends with exactly one
    // accessTokenUpdated from the event loop, googleAccessToken empty when
    // no new token came.
    void updateGoogleAccessToken();
    void connectViewClosing(QQuickView *view);

signals:
    void facebookAccessTokenChanged(QString facebookAccessToken);
    void googleAccessTokenChanged(QString googleAccessToken);
    void facebookNameChanged(QString facebookName);
    void googleNameChanged(QString googleName);
    void loadingChanged(bool loading);
    void webViewWinowClosed();
    void authorizationError(QString message);
    void needGetListOfBroadcasts();
    void accessTokenUpdated();
    void mainStateChanged();
    void browserSignInChanged();

private slots:
    // The program's window closes: a sign-in in the browser ends with it.
    void onClosing();

private:
    enum class Verb { Get, Post };
    void startBrowserSignIn(bool google);
    void onCodeReceived(const QString &code);
    void onBrowserFailed(const QString &message);
    void requestTokens(SOCIAL_REQ_STATE state, const QList<QPair<QString, QString>> &form);
    void requestUserName();
    void send(SOCIAL_REQ_STATE state, const QUrl &url, Verb verb, const QByteArray &body, const QString &bearer);
    void getReplyFinished();
    void onTimeoutTriggered();
    void handleFailure(SOCIAL_REQ_STATE state, const QString &message, bool forgetKept);
    void handleTokens(SOCIAL_REQ_STATE state, int httpCode, const QByteArray &body);
    void handleAccount(SOCIAL_REQ_STATE state, const QByteArray &body);
    void dropReply();
    void releaseWaiter();
    bool checkConfigured(const zd::sharing::OAuthProvider &provider, const char *idKey);

    QString login() const;
    QString keptGoogleRefreshToken();
    void keepGoogleRefreshToken(const QString &token);
    QString keptFacebookToken();
    void keepFacebookToken(const QString &token);
    void forget(const QString &key);

    SettingsManager *m_store; // not owned
    std::function<QString()> m_loginSource;

    // ---- GUI thread ----
    // The platforms (the store's, read at every sign-in unless given) and
    // the one request in flight, on a network manager of its own.
    zd::sharing::PlatformLink m_link;
    zd::sharing::LoopbackSignIn m_signIn;
    QString m_browserProvider;
    QPointer<QQuickView> m_mainView;
    SOCIAL_REQ_STATE m_reqState = GOOGLE;
    // The state of the reply in flight (m_reqState says what comes next).
    SOCIAL_REQ_STATE m_replyState = GOOGLE;
    MAIN_STATE m_mainState = MN_DEFAULT;
    QString m_facebookName;
    QString m_googleAccessToken;
    QString m_facebookAccessToken;
    QString m_googleName;
    bool m_loading = false;
    bool m_showWebView = false;
    bool m_webViewWasOpened = false;
    QString m_googleRefreshToken;
    // Tokens of a sign-in under way: they become the account's only with
    // its name, so that a failed step leaves none behind.
    QString m_pendingAccessToken;
    QString m_pendingRefreshToken;
    bool m_pendingFromBrowser = false;
    // A blocking refresh waits for its accessTokenUpdated.
    bool m_waiterPending = false;
};

Q_DECLARE_METATYPE(SocialNetworkManager::MAIN_STATE)
