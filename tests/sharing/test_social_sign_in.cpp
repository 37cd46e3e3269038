// Signing in to the video platforms through the browser against the
// simulated platform over HTTPS on loopback: the sound road, the kept
// sign-ins and every way a sign-in can go wrong.
#include "BrowserStandIn.h"
#include "SimVideoPlatform.h"
#include "cloudapi/SettingsManager.h"
#include "sharing/SocialNetworkManager.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <memory>

using zd::sharing::VideoPlatformConfig;
using zd::simvideo::SimVideoPlatform;
using zdtest::sharing::BrowserStandIn;

namespace {

// Drives SocialNetworkManager through sign-ins, renewals, sign-out and failures, with a simulated
// platform and a BrowserStandIn in place of the user's browser. A sign-in starts with
// openGoogleWebView or openFaceBookWebView, browser.follow() then visits the opened address and
// carries the code back to the manager's loopback listener, and settle() waits until the manager
// is idle. Calling makeManager() again stands for a restart or a changed config: the store and the
// platform stay, so kept sign-ins carry over. The failure cases share one parameterized test, fed
// by a table of platform scripts.
const QString kLogin = QStringLiteral("demo@zelvo.test");
const char kClientId[] = "zd-test-client";
const char kSecret[] = "s3cr3t-of-the-test-client";

class SignInTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path());
        m_savedSsl = QSslConfiguration::defaultConfiguration();
        // Relies on m_savedSsl, so it has to follow the line that saves it, and it comes before
        // the first manager is made.
        trustTestCa(true);
        platform.setClient(kClientId, kSecret);
        ASSERT_TRUE(platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"));
        store = std::make_unique<SettingsManager>();
        manager = makeManager();
    }
    // The order matters: the manager was given a bare pointer to the store, so it goes before the
    // store does. The SSL default applies to the whole process and is put back for the tests that
    // follow.
    void TearDown() override
    {
        manager.reset();
        store.reset();
        platform.stop();
        QSslConfiguration::setDefaultConfiguration(m_savedSsl);
    }

    // Starts from the saved configuration each time rather than from the current default, so
    // passing false really takes the test CA away again.
    void trustTestCa(bool trust)
    {
        QSslConfiguration config = m_savedSsl;
        if (trust)
            config.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
        QSslConfiguration::setDefaultConfiguration(config);
    }

    // Call it after platform.start(), since the addresses are built from baseUrl(). Both accounts
    // get the same client and the same endpoints, so one simulated platform plays both of them.
    VideoPlatformConfig config() const
    {
        VideoPlatformConfig c = VideoPlatformConfig::defaults();
        const QString base = QString::fromStdString(platform.baseUrl());
        for (auto *p : {&c.google, &c.facebook}) {
            p->clientId = QString::fromLatin1(kClientId);
            p->clientSecret = QString::fromLatin1(kSecret);
            p->authUrl = QUrl(base + QStringLiteral("auth"));
            p->tokenUrl = QUrl(base + QStringLiteral("token"));
            p->accountUrl = QUrl(base + QStringLiteral("me"));
            p->scope = QStringLiteral("profile video");
        }
        // Both limits stay below the 15 seconds that settle() allows. Tests that want a time-out
        // pass a config with shorter ones.
        c.requestTimeoutMs = 10000;
        c.browserWaitMs = 10000;
        return c;
    }

    // A null config means the default from config(). The errors spy is replaced here too, so its
    // count starts at zero with each new manager. When the result is assigned to manager, the old
    // one is destroyed only after the new one is complete. The fixed login source lets a later
    // manager find what an earlier one kept, since the store's keys begin with the login.
    std::unique_ptr<SocialNetworkManager> makeManager(const VideoPlatformConfig *given = nullptr)
    {
        auto m = std::make_unique<SocialNetworkManager>(store.get());
        m->setLoginSource([] { return kLogin; });
        m->setConfig(given ? *given : config());
        errors = std::make_unique<QSignalSpy>(m.get(), &SocialNetworkManager::authorizationError);
        return m;
    }

    // Waits until the manager is done: a name, an error, or neither loading
    // nor a browser sign-in.
    void settle(int ms = 15000)
    {
        // Being idle may just mean that the work has not begun yet, so this first wait also asks
        // for an error and otherwise lets 300 ms pass. The second wait then takes idle as the end.
        // Neither result is checked here, so the caller has to assert the outcome.
        zdtest::waitFor([&] { return !manager->loading() && !manager->browserSignIn() && !errors->isEmpty(); }, 300);
        zdtest::waitFor([&] { return !manager->loading() && !manager->browserSignIn(); }, ms);
        // Queued answers and the last reply's clean-up.
        zdtest::waitFor([] { return false; }, 50);
    }

    QString lastError() const { return errors->isEmpty() ? QString() : errors->last().at(0).toString(); }
    // The bytes as they lie on disk, not as SettingsManager returns them, which is what shows
    // whether a token was written in the clear.
    QByteArray storeFile() const
    {
        QFile file(store->fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Nothing of the platform's sign-in is kept for the login.
    bool nothingKept() const
    {
        // Looks at both platforms' keys, so a failed sign-in to one is also caught if it leaves
        // something under the other.
        return !store->containsValue(kLogin + SocialNetworkManager::kGoogleRefreshTokenSuffix)
            && !store->containsValue(kLogin + SocialNetworkManager::kFacebookTokenSuffix);
    }

    SimVideoPlatform platform;
    BrowserStandIn browser;
    std::unique_ptr<SettingsManager> store;
    std::unique_ptr<SocialNetworkManager> manager;
    // Watches the current manager only; see makeManager().
    std::unique_ptr<QSignalSpy> errors;

private:
    QSslConfiguration m_savedSsl;
};

TEST_F(SignInTest, YoutubeThroughTheBrowserWithPkceAndLoopbackRedirect)
{
    LogCapture log;
    manager->openGoogleWebView(true);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_TRUE(manager->loading());
    EXPECT_TRUE(manager->browserSignIn());
    EXPECT_TRUE(manager->browserOpened());
    EXPECT_EQ(manager->browserSignInName(), "YouTube");

    const QUrl address = browser.opened.first();
    const QUrlQuery query(address);
    EXPECT_EQ(address.scheme(), "https");
    EXPECT_EQ(query.queryItemValue("client_id"), kClientId);
    EXPECT_EQ(query.queryItemValue("response_type"), "code");
    EXPECT_EQ(query.queryItemValue("code_challenge_method"), "S256");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
    // needs 43 characters.
    EXPECT_EQ(query.queryItemValue("code_challenge").size(), 43);
    EXPECT_GE(query.queryItemValue("state").size(), 32);
    // The redirect address is percent-encoded inside the query and has to be fully decoded before
    // it can be parsed as an address. Its port is used again below, to see that the browser came
    // back to it and that nothing listens there afterwards.
    const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(redirect.scheme(), "http");
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    EXPECT_GT(redirect.port(), 0);
    EXPECT_FALSE(address.toString().contains(kSecret)) << "no secret in the browser's address";

    const BrowserStandIn::Visit visit = browser.follow();
    // The visit has two halves: status is the platform's redirect, and backStatus is what the
    // manager's own listener answered to the returning browser.
    EXPECT_EQ(visit.status, 302);
    EXPECT_EQ(visit.location.port(), redirect.port());
    EXPECT_EQ(visit.backStatus, 200);
    EXPECT_TRUE(visit.page.contains("You are signed in to YouTube")) << visit.page.toStdString();
    settle();

    EXPECT_EQ(manager->googleName(), "viewer@video.test");
    ASSERT_EQ(platform.accessTokens().size(), 1u);
    EXPECT_EQ(manager->googleAccessToken().toStdString(), platform.accessTokens().front());
    ASSERT_EQ(platform.refreshTokens().size(), 1u);
    const std::string refresh = platform.refreshTokens().front();
    EXPECT_EQ(manager->googleRefreshToken().toStdString(), refresh);
    EXPECT_FALSE(manager->loading());
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
    EXPECT_EQ(platform.codesRedeemed(), 1);
    // The listener is gone with the sign-in.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    EXPECT_FALSE(probe.waitForConnected(2000));

    // Tokens travel in headers and bodies only; the account call has the bearer.
    for (const auto &r : platform.requests()) {
        EXPECT_EQ(r.query.find(platform.accessTokens().front()), std::string::npos) << r.path;
        if (r.path == "/token") {
            EXPECT_NE(r.body.find("code_verifier="), std::string::npos);
            EXPECT_NE(r.body.find("redirect_uri="), std::string::npos);
        }
        if (r.path == "/me")
            EXPECT_EQ(r.authorization, "Bearer " + platform.accessTokens().front());
    }
    // Kept scrambled in the user's store, never in the clear; never logged.
    EXPECT_TRUE(store->containsValue(kLogin + SocialNetworkManager::kGoogleRefreshTokenSuffix));
    EXPECT_FALSE(storeFile().contains(QByteArray::fromStdString(refresh)));
    const QString code = QUrlQuery(visit.location).queryItemValue("code", QUrl::FullyDecoded);
    // The failure message does not say which secret was found, so that a failing run does not
    // print it.
    for (const QString &secret :
         {QString::fromStdString(refresh), manager->googleAccessToken(), code, QString::fromLatin1(kSecret)})
        EXPECT_FALSE(log.containsText(secret)) << "logged: a secret";
    // The mask keeps just the two read bits that must be off. A file with mode 0600 passes, while
    // 0640 fails on ReadGroup.
    EXPECT_EQ(QFile::permissions(store->fileName()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(SignInTest, KeptSignInsComeBackWithoutTheBrowser)
{
    // In this state a finished YouTube sign-in must also ask for the list of broadcasts, once, and
    // then fall back to MN_DEFAULT. A state that stayed set would ask again at the next sign-in.
    manager->setMainState(SocialNetworkManager::MN_LOGIN_FOR_STREAMING);
    QSignalSpy broadcasts(manager.get(), &SocialNetworkManager::needGetListOfBroadcasts);
    manager->openGoogleWebView(true);
    browser.follow();
    settle();
    EXPECT_EQ(broadcasts.count(), 1);
    EXPECT_EQ(manager->mainState(), SocialNetworkManager::MN_DEFAULT);
    manager->openFaceBookWebView(true);
    browser.follow();
    settle();
    ASSERT_EQ(manager->facebookName(), "viewer@video.test");
    ASSERT_EQ(browser.opened.size(), 2);

    // The next start: the silent check of the screens finds both.
    manager = makeManager();
    // Passing false asks for the silent check. One call on the Facebook side brings back both
    // sign-ins, and the Facebook name has to be there by the time the Google name arrives.
    manager->openFaceBookWebView(false);
    ASSERT_TRUE(zdtest::waitFor([&] { return !manager->googleName().isEmpty(); }, 15000));
    EXPECT_EQ(manager->facebookName(), "viewer@video.test");
    EXPECT_EQ(browser.opened.size(), 2) << "no browser for a kept sign-in";
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();

    // A renewal for the live broadcast: one answer, a fresh token.
    const QString before = manager->googleAccessToken();
    QSignalSpy renewed(manager.get(), &SocialNetworkManager::accessTokenUpdated);
    manager->updateGoogleAccessToken();
    // The signal must come from the event loop, so that a caller may start to wait for it after
    // making the call.
    EXPECT_EQ(renewed.count(), 0) << "never inside the call";
    ASSERT_TRUE(renewed.wait(15000));
    // Leaves room for a second signal, which the exact count below would catch.
    zdtest::waitFor([] { return false; }, 100);
    EXPECT_EQ(renewed.count(), 1);
    EXPECT_FALSE(manager->googleAccessToken().isEmpty());
    EXPECT_NE(manager->googleAccessToken(), before);

    // Refused kept sign-ins are forgotten: the silent check then stays silent.
    platform.revokeTokens();
    // The platform has dropped the tokens but the store still holds them, so the new manager
    // starts with kept sign-ins that will be refused.
    manager = makeManager();
    manager->openFaceBookWebView(false);
    settle();
    EXPECT_TRUE(manager->facebookAccessToken().isEmpty());
    // Forgotten can mean either that the key is gone or that it holds a null value. The check
    // fails only when the key is there with a value.
    EXPECT_FALSE(store->containsValue(kLogin + SocialNetworkManager::kFacebookTokenSuffix)
                 && !store->getValue(kLogin + SocialNetworkManager::kFacebookTokenSuffix).isNull());
    EXPECT_EQ(browser.opened.size(), 2);

    // Sign-out forgets what was kept.
    manager->logoutYoutube();
    manager->logoutFacebook();
    EXPECT_TRUE(store->getValue(kLogin + SocialNetworkManager::kGoogleRefreshTokenSuffix).isNull());
}

TEST_F(SignInTest, RenewalWithoutAKeptSignInAndAPlatformOutOfReach)
{
    // Nothing kept: no request, and the waiter is released from the loop.
    QSignalSpy renewed(manager.get(), &SocialNetworkManager::accessTokenUpdated);
    manager->updateGoogleAccessToken();
    EXPECT_EQ(renewed.count(), 0);
    // The signal comes even though nothing was renewed. A waiter has to look at the token, which
    // is empty here, to learn that the renewal failed.
    ASSERT_TRUE(renewed.wait(5000));
    EXPECT_TRUE(manager->googleAccessToken().isEmpty());
    EXPECT_TRUE(platform.requests().empty());

    // A kept sign-in whose platform does not answer: the message says so,
    // and the kept sign-in stays for the next try.
    manager->openGoogleWebView(true);
    browser.follow();
    settle();
    ASSERT_FALSE(manager->googleName().isEmpty());
    VideoPlatformConfig c = config();
    // Short, so that the silent token endpoint set up below ends in a time-out well within the 10
    // seconds the test waits.
    c.requestTimeoutMs = 800;
    manager = makeManager(&c);
    SimVideoPlatform::Script hang;
    hang.hangToken = true;
    platform.setScript(hang);
    QSignalSpy loading(manager.get(), &SocialNetworkManager::loadingChanged);
    manager->openGoogleWebView(true);
    // Passing true allows the browser, yet a kept sign-in is tried first. The one address counted
    // here is from the sign-in above.
    EXPECT_EQ(browser.opened.size(), 1) << "no browser for a kept sign-in";
    ASSERT_TRUE(errors->wait(10000));
    EXPECT_TRUE(lastError().contains("did not answer in time")) << lastError().toStdString();
    EXPECT_TRUE(manager->googleAccessToken().isEmpty());
    EXPECT_TRUE(store->containsValue(kLogin + SocialNetworkManager::kGoogleRefreshTokenSuffix));
    EXPECT_TRUE(loading.isEmpty()) << "a kept sign-in leaves loading alone";
    platform.setScript(SimVideoPlatform::Script());
}

// One row of the failure table: the name becomes the test's name and labels its messages, and the
// script is the way the platform misbehaves.
struct Failure {
    const char *name;
    SimVideoPlatform::Script script;
    const char *message; // a part of the message the user reads
};

class SignInFailureTest : public SignInTest, public ::testing::WithParamInterface<Failure> {};

// Runs each failure for YouTube and then Facebook on the same manager, so it also shows that a
// failed sign-in does not block the next one.
TEST_P(SignInFailureTest, ClearMessageAndNoTokenKept)
{
    const Failure &failure = GetParam();
    VideoPlatformConfig c = config();
    // Two limits for two kinds of failure: the request limit ends a token call without an answer,
    // and the browser limit ends a sign-in whose code does not come back.
    c.requestTimeoutMs = 1500;
    c.browserWaitMs = 1500;
    manager = makeManager(&c);
    platform.setScript(failure.script);
    // Someone else's listener on the port the platform sends the browser to
    // gets the code, and cannot use it without the verifier.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    // In the table a redirectPort other than zero is just a mark. The real port is known only now
    // that the system has picked one for the other listener, so the script is copied and set
    // again.
    if (failure.script.redirectPort) {
        SimVideoPlatform::Script script = failure.script;
        script.redirectPort = other.serverPort();
        platform.setScript(script);
    }
    for (bool google : {true, false}) {
        errors->clear();
        google ? manager->openGoogleWebView(true) : manager->openFaceBookWebView(true);
        // Nothing answers where the platform sends the browser.
        const BrowserStandIn::Visit visit = browser.follow(!failure.script.redirectPort);
        if (failure.script.redirectPort) {
            EXPECT_EQ(visit.location.port(), other.serverPort());
            // The intruder tries the code at the token endpoint.
            QNetworkAccessManager network;
            QNetworkRequest request(QUrl(QString::fromStdString(platform.baseUrl()) + "token"));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
            // The client id, secret, code and redirect address are all the right ones. Just the
            // verifier is wrong, so the 400 below can be put down to it.
            QNetworkReply *stolen = network.post(
                request,
                "grant_type=authorization_code&client_id=" + QByteArray(kClientId) + "&client_secret=" + kSecret
                    + "&code=" + QUrlQuery(visit.location).queryItemValue("code").toLatin1() + "&redirect_uri="
                    + QUrl::toPercentEncoding(
                        QUrlQuery(browser.opened.last()).queryItemValue("redirect_uri", QUrl::FullyDecoded))
                    + "&code_verifier=guessed-verifier-guessed-verifier-guessed-verifier");
            ASSERT_TRUE(zdtest::waitFor([stolen] { return stolen->isFinished(); }, 10000));
            EXPECT_EQ(stolen->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
            delete stolen;
        }
        ASSERT_TRUE(zdtest::waitFor([&] { return !errors->isEmpty(); }, 15000)) << failure.name;
        // Gives a second error time to show up before the count is checked.
        settle();
        EXPECT_TRUE(lastError().contains(QString::fromLatin1(failure.message)))
            << failure.name << ": " << lastError().toStdString();
        EXPECT_EQ(errors->count(), 1) << failure.name;
        EXPECT_TRUE(manager->googleAccessToken().isEmpty());
        EXPECT_TRUE(manager->facebookAccessToken().isEmpty());
        EXPECT_FALSE(manager->loading());
        EXPECT_FALSE(manager->browserSignIn());
        EXPECT_TRUE(nothingKept()) << failure.name;
    }
    // One refusal for each of the two platforms in the loop above.
    if (failure.script.redirectPort)
        EXPECT_EQ(platform.verifierRefusals(), 2);
    platform.setScript(SimVideoPlatform::Script());
}

// Lets a row of the table change one field of a default script within a single expression. The
// lambdas capture nothing, so they convert to this plain function pointer, which also settles the
// type of their auto parameter.
SimVideoPlatform::Script script(void (*edit)(SimVideoPlatform::Script &))
{
    SimVideoPlatform::Script s;
    edit(s);
    return s;
}

// The messages are fragments, matched with contains(). The wrong state and the redirect elsewhere
// share one text because both end the same way: no acceptable answer reaches the listener before
// the browser limit runs out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailureTest,
    ::testing::Values(
        Failure{"token without access", script([](auto &s) { s.tokenWithoutAccess = true; }), "answer was incomplete"},
        Failure{"token without type", script([](auto &s) { s.tokenWithoutType = true; }), "answer was incomplete"},
        // Refused by the listener, which waits on for the right one until
        // the sign-in's own time-out.
        Failure{"wrong state", script([](auto &s) { s.wrongState = true; }), "did not come back from the browser"},
        Failure{"denied", script([](auto &s) { s.deny = true; }), "was not allowed in the browser"},
        Failure{"redirect elsewhere", script([](auto &s) { s.redirectPort = 1; }),
                "did not come back from the browser"},
        Failure{"token never answers", script([](auto &s) { s.hangToken = true; }), "did not answer in time"},
        Failure{"token refused", script([](auto &s) { s.tokenStatus = 500; }),
                "Authorization error. Plese try again."}),
    [](const ::testing::TestParamInfo<Failure> &info) {
        // GoogleTest takes only letters, digits and underscores in these names, so "token without
        // type" becomes "token_without_type". Two names that differ only in other characters would
        // collide.
        std::string name = info.param.name;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(SignInTest, CertificateErrorsFailTheSignIn)
{
    // The trust is taken away before the new manager is made, so that its requests to the platform
    // meet a certificate they cannot verify.
    trustTestCa(false);
    manager = makeManager();
    manager->openGoogleWebView(true);
    // The browser, with its own trust, brings the code back.
    browser.follow();
    ASSERT_TRUE(zdtest::waitFor([&] { return !errors->isEmpty(); }, 15000));
    EXPECT_TRUE(lastError().contains("certificate could not be verified")) << lastError().toStdString();
    // The check of the certificate fails before the request is sent, so the code does not reach
    // the platform.
    EXPECT_EQ(platform.codesRedeemed(), 0);
    EXPECT_TRUE(nothingKept());
}

TEST_F(SignInTest, NotSetUpNoBrowserAndCancel)
{
    // No client id: nothing opens, the message names the setting.
    VideoPlatformConfig c = config();
    c.google.clientId.clear();
    manager = makeManager(&c);
    manager->openGoogleWebView(true);
    EXPECT_TRUE(errors->isEmpty()) << "never inside the call";
    ASSERT_TRUE(errors->wait(5000));
    EXPECT_TRUE(lastError().contains("\"googleClientId\"")) << lastError().toStdString();
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_FALSE(manager->loading());

    // An address that is not https is refused before anything opens.
    c = config();
    c.facebook.authUrl = QUrl("http://video.example/auth");
    manager = makeManager(&c);
    manager->openFaceBookWebView(true);
    ASSERT_TRUE(errors->wait(5000));
    EXPECT_TRUE(lastError().contains("must use https")) << lastError().toStdString();
    EXPECT_TRUE(browser.opened.isEmpty());

    // Without a browser the address stays to be opened by hand; Cancel ends it.
    for (const char *scheme : {"https", "http"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // Back to the full config, since the manager before this one had a Facebook address that is
    // refused.
    manager = makeManager();
    QSignalSpy closed(manager.get(), &SocialNetworkManager::webViewWinowClosed);
    manager->openGoogleWebView(true);
    ASSERT_TRUE(manager->browserSignIn());
    // The sign-in is under way although no browser opened: the listener waits, and
    // browserSignInUrl() gives the address to open by hand.
    EXPECT_FALSE(manager->browserOpened());
    const QUrl address(manager->browserSignInUrl());
    EXPECT_TRUE(address.toString().startsWith(QString::fromStdString(platform.baseUrl()) + "auth?"));
    // Read before the cancel, which empties the address. The port is needed afterwards to see that
    // the listener is gone.
    const QUrl redirect(QUrlQuery(address).queryItemValue("redirect_uri", QUrl::FullyDecoded));
    manager->cancelSignIn();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(manager->browserSignIn());
    EXPECT_FALSE(manager->loading());
    EXPECT_TRUE(manager->browserSignInUrl().isEmpty());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    EXPECT_FALSE(probe.waitForConnected(2000));
    // A cancel is told by webViewWinowClosed, not as an error.
    EXPECT_TRUE(errors->isEmpty());
}

TEST_F(SignInTest, TheLoopbackListenerTakesOnlyTheWayBack)
{
    manager->openGoogleWebView(true);
    const QUrl redirect(QUrlQuery(browser.opened.first()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
    // Uses a bare socket because some of these requests are not what a browser or
    // QNetworkAccessManager would send. It reads until the listener closes the connection, so an
    // answer counts as complete only then, and gives up after 8 seconds. An empty result means the
    // connection ended without an answer.
    auto ask = [&](const QByteArray &request) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        EXPECT_TRUE(socket.waitForConnected(5000));
        socket.write(request);
        QByteArray answer;
        zdtest::waitFor(
            [&] {
                socket.waitForReadyRead(50);
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            8000);
        return answer;
    };
    // The browser's own requests and strangers' leave the sign-in waiting.
    EXPECT_TRUE(ask("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n").startsWith("HTTP/1.1 404"));
    // The path is the right one here, so the refusal is about the method: 400, where an unknown
    // path gets 404.
    EXPECT_TRUE(ask("POST /?code=x HTTP/1.1\r\nHost: x\r\n\r\n").startsWith("HTTP/1.1 400"));
    // A request past the bound is cut off.
    EXPECT_TRUE(ask("GET /?" + QByteArray(40000, 'a')).isEmpty());
    // Any program here can reach the listener: a way back without this
    // sign-in's state gets an error page and ends nothing.
    for (const QString &query : {QStringLiteral("?code=stolen&state=another-sign-in"), QStringLiteral("?code=x"),
                                 QStringLiteral("?error=access_denied&state=")}) {
        // The three queries carry a foreign state, no state and an empty state. The last also
        // reports an error, which must not end the sign-in either.
        SCOPED_TRACE(query.toStdString());
        QNetworkReply *reply = browser.get(QUrl(redirect.toString() + query));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
        EXPECT_TRUE(QString::fromUtf8(reply->readAll()).contains("does not belong to the sign-in"));
        delete reply;
    }
    // After six stray requests the sign-in is still waiting and nothing has been told to the user.
    EXPECT_TRUE(manager->browserSignIn());
    EXPECT_TRUE(errors->isEmpty());
    // The real way back still completes it.
    browser.follow();
    settle();
    EXPECT_EQ(manager->googleName(), "viewer@video.test");
}

} // namespace

#include "test_social_sign_in.moc"
