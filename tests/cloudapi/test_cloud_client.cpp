// The cloud REST client's call life cycle against the simulated cloud: one
// call at a time, time-out, cancel, token refresh, rate limits, error texts,
// what counts as success, encoding, TLS, shutdown and what it logs.

#include "CloudTestKit.h"
#include "support/LogCapture.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTimer>
#include <chrono>

using namespace zdtest::cloud;
using M = CloudApiManager;

namespace {

const QString kPrefix = QStringLiteral("Too many requests. Please try after ");

class CloudClientTest : public CloudTest {};

} // namespace

TEST(CloudConfigTest, BaseAddressMustBeHttpsExceptOnThisMachine)
{
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://cloud.example/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost:9/", true},
        {"http://[::1]:5/", true},
        {"http://cloud.example/", false},
        {"http://127.0.0.1.example/", false},
        {"ftp://127.0.0.1/", false},
        {"https://user:pw@cloud.example/", false},
        {"not a url", false},
    };
    for (const auto &c : cases) {
        CloudConfig config;
        EXPECT_EQ(config.setBaseUrl(QString::fromLatin1(c.url)), c.allowed) << c.url;
        EXPECT_EQ(config.baseUrl().toString(),
                  c.allowed ? QString::fromLatin1(c.url) : QString::fromLatin1(CloudConfig::kDefaultBaseUrl))
            << c.url;
    }
    CloudConfig config;
    EXPECT_TRUE(config.setBaseUrl("https://cloud.example/v2"));
    EXPECT_EQ(config.baseUrl().toString(), "https://cloud.example/v2/");
}

TEST_F(CloudClientTest, ConfigurationComesFromTheSettingsStoreWithTheBuiltInDefaults)
{
    CloudConfig defaults = CloudConfig::fromSettings(store.get());
    EXPECT_EQ(defaults.clientId, CloudConfig::kDefaultClientId);
    EXPECT_EQ(defaults.clientSecret, CloudConfig::kDefaultClientSecret);
    EXPECT_EQ(defaults.callTimeoutMs, 30000);

    store->setValue(CloudConfig::kClientIdKey, "desk-client");
    store->setValue(CloudConfig::kClientSecretKey, "desk-secret");
    store->setValue(CloudConfig::kBaseUrlKey, "http://cloud.example/");
    CloudConfig c = CloudConfig::fromSettings(store.get());
    EXPECT_EQ(c.clientId, "desk-client");
    EXPECT_EQ(c.clientSecret, "desk-secret");
    EXPECT_EQ(c.baseUrl().toString(), CloudConfig::kDefaultBaseUrl) << "plain http to another host is refused";
    store->setValue(CloudConfig::kBaseUrlKey, "https://other.example/api-root/");
    EXPECT_EQ(CloudConfig::fromSettings(store.get()).baseUrl().toString(), "https://other.example/api-root/");
}

TEST_F(CloudClientTest, OneCallAtATimeAndLaterCallsAccepted)
{
    signIn();
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 600));
    client().callMethod(M::M_GET_USER);
    client().callMethod(M::M_GET_PLANS); // dropped: the first is in flight
    ASSERT_TRUE(zdtest::waitFor([&] { return answers->count() == 2; }));
    settle(500);
    EXPECT_EQ(answers->count(), 2) << "the dropped call is never answered";
    EXPECT_EQ(answers->at(1).at(0).value<M::METHOD_NAME>(), M::M_GET_USER);
    EXPECT_TRUE(cloud.requestsTo("/api/plans").empty());

    EXPECT_EQ(call(M::M_GET_PLANS).value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(cloud.requestsTo("/api/plans").size(), 1u);

    // M_NO_WORKING sends nothing and is never answered.
    const size_t sent = cloud.requests().size();
    client().callMethod(M::M_NO_WORKING);
    settle();
    EXPECT_EQ(cloud.requests().size(), sent);
    EXPECT_EQ(answers->count(), 3);
}

TEST_F(CloudClientTest, TimeOutAnswersOnceAndCancelAnswersNever)
{
    signIn(); // under the default bound: a busy machine may be slow to sign in
    front.reset();
    config.callTimeoutMs = 1000;
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 2500));
    const QVariantMap timedOut = call(M::M_GET_USER);
    EXPECT_EQ(timedOut.value("result").toInt(), M::M_TIMEOUT_ERROR);
    EXPECT_EQ(timedOut.value("message").toString(), "Please check your Internet connection");
    EXPECT_FALSE(timedOut.contains("http_code"));
    const int afterTimeOut = answers->count();

    cloud.addFault(zd::simcloud::Fault::delay("/api/plans", 2000));
    client().callMethod(M::M_GET_PLANS);
    ASSERT_TRUE(zdtest::waitFor([&] { return cloud.requestsTo("/api/plans").size() == 1; }));
    client().cancelMethod();
    settle(2500); // past the late replies of both calls
    EXPECT_EQ(answers->count(), afterTimeOut) << "no late or cancelled answer";

    config.callTimeoutMs = 30000;
    EXPECT_EQ(call(M::M_GET_PLANS).value("result").toInt(), M::M_SUCCESS) << "the client is idle again";
}

// Screens share the client: a cancel naming a call ends that call only, so a
// screen closing after its own call ended leaves the next screen's running.
TEST_F(CloudClientTest, CancelNamingACallEndsThatCallOnly)
{
    signIn();
    const QVariantMap plans = call(M::M_GET_PLANS);
    ASSERT_EQ(plans.value("result").toInt(), M::M_SUCCESS);
    const int ended = answers->last().at(2).toInt();

    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 600));
    const int before = answers->count();
    const int running = client().callMethod(M::M_GET_USER);
    EXPECT_NE(running, ended);
    client().cancelCall(ended);
    ASSERT_TRUE(zdtest::waitFor([&] { return answers->count() == before + 1; }));
    EXPECT_EQ(answers->last().at(0).value<M::METHOD_NAME>(), M::M_GET_USER);
    EXPECT_EQ(answers->last().at(2).toInt(), running);

    // Its own number ends a held call at once: the next call is taken, not
    // dropped, and the held one is never answered.
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::delay("/api/plans", 3000));
    const int held = client().callMethod(M::M_GET_PLANS);
    ASSERT_TRUE(zdtest::waitFor([&] { return cloud.requestsTo("/api/plans").size() == 1; }));
    client().cancelCall(held);
    EXPECT_EQ(call(M::M_GET_USER).value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(answers->count(), before + 2);
}

TEST_F(CloudClientTest, ExpiredTokenIsRefreshedOnceWithTheEncodedRefreshTokenAndTheCallResent)
{
    registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
    // A refresh token with every character a form would otherwise misread.
    const std::string refresh = "r+/=&x y%";
    cloud.setTokens(kDemo, "", refresh);
    registry->setTokens("stale", QString::fromStdString(refresh), 0);

    const QVariantMap a = call(M::M_GET_CAMERA_LIST);
    EXPECT_EQ(a.value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(a.value("http_code").toInt(), 200);
    const auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/api/users/me/cameras");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(reqs[1].path, "/oauth/v2/token");
    EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
    EXPECT_EQ(reqs[1].body,
              std::string("client_id=") + CloudConfig::kDefaultClientId
                  + "&client_secret=" + CloudConfig::kDefaultClientSecret
                  + "&grant_type=refresh_token&refresh_token=r%2B%2F%3D%26x%20y%25");
    EXPECT_EQ(reqs[2].path, "/api/users/me/cameras");
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + cloud.accessTokenOf(kDemo));
    EXPECT_EQ(registry->accessToken().toStdString(), cloud.accessTokenOf(kDemo));
    EXPECT_EQ(registry->refreshToken().toStdString(), cloud.refreshTokenOf(kDemo));
    EXPECT_EQ(registry->expiresIn(), 3600);
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);

    // Two 401s in one call: one refresh, then the login error. The next call refreshes again.
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::status401("/api/users/me", 2));
    const QVariantMap twice = call(M::M_GET_USER);
    EXPECT_EQ(twice.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(twice.value("message").toString(), "Incorrect Username or Password");
    EXPECT_EQ(twice.value("http_code").toInt(), 401);
    EXPECT_EQ(cloud.requestsTo("/oauth/v2/token").size(), 1u);
    EXPECT_EQ(cloud.requestsTo("/api/users/me").size(), 2u);
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::status401("/api/users/me", 1));
    EXPECT_EQ(call(M::M_GET_USER).value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(cloud.requestsTo("/oauth/v2/token").size(), 1u);
}

TEST_F(CloudClientTest, SignInGrantsAndTheirFailures)
{
    // Password grant: every value encoded; a refused login is never refreshed.
    registry->setCloudLoginAndPassword(kDemoQ, "wrong & pass");
    const QVariantMap refused = call(M::M_GET_ACCESS_TOKEN);
    EXPECT_EQ(refused.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(refused.value("message").toString(), "Incorrect Username or Password");
    EXPECT_EQ(refused.value("http_code").toInt(), 401);
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].body,
              std::string("client_id=") + CloudConfig::kDefaultClientId
                  + "&client_secret=" + CloudConfig::kDefaultClientSecret
                  + "&grant_type=password&username=demo%40zelvo.test" + "&password=wrong%20%26%20pass");
    EXPECT_EQ(cloud.requests()[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(registry->accessToken().isEmpty());

    // A token answer without "access_token" is no sign-in, and keeps the old tokens.
    registry->setTokens("old-access", "old-refresh", 5);
    zd::simcloud::Fault noToken;
    noToken.path = "/oauth/v2/token";
    noToken.status = 200;
    noToken.contentType = "application/json";
    noToken.body = R"({"refresh_token":"new-refresh","expires_in":3600})";
    cloud.addFault(noToken);
    registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
    const QVariantMap empty = call(M::M_GET_ACCESS_TOKEN);
    EXPECT_EQ(empty.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(empty.value("message").toString(), "Unknown error");
    EXPECT_EQ(registry->accessToken(), "old-access");
    EXPECT_EQ(registry->refreshToken(), "old-refresh");

    // The real grant, then a remembered sign-in that holds no password uses the refresh grant.
    signIn();
    EXPECT_EQ(registry->accessToken().toStdString(), cloud.accessTokenOf(kDemo));
    registry->rememberCloudLoginAndPassword(kDemoQ, kDemoPassword);
    registry->logout();
    ASSERT_TRUE(registry->useRememberedSignIn());
    ASSERT_TRUE(registry->cloudPassword().isEmpty());
    cloud.clearRequests();
    EXPECT_EQ(call(M::M_GET_ACCESS_TOKEN).value("result").toInt(), M::M_SUCCESS);
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_NE(cloud.requests()[0].body.find("grant_type=refresh_token&refresh_token="), std::string::npos);
    EXPECT_EQ(cloud.requests()[0].body.find("password="), std::string::npos);
    EXPECT_EQ(registry->accessToken().toStdString(), cloud.accessTokenOf(kDemo));
}

TEST_F(CloudClientTest, RateLimitTexts)
{
    signIn();
    const struct {
        int retryAfter;
        QString message;
    } cases[] = {
        {125, kPrefix + "2 minutes 5 seconds"},
        {60, kPrefix + "1 minutes "},
        {45, kPrefix + "45 seconds"},
        {3600, kPrefix + "60 minutes "},
        {0, kPrefix},
        {-1, kPrefix},
    };
    for (const auto &c : cases) {
        cloud.clearRequests();
        cloud.addFault(zd::simcloud::Fault::tooManyRequests("/api/users/me", c.retryAfter));
        const QVariantMap a = call(M::M_GET_USER);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << c.retryAfter;
        EXPECT_EQ(a.value("message").toString(), c.message) << c.retryAfter;
        EXPECT_EQ(a.value("http_code").toInt(), 429);
        EXPECT_EQ(cloud.requests().size(), 1u) << "a rate limit is not retried";
    }
}

// Every failure answers M_ERROR with a text and keeps the registry's lists;
// a redirect or a captive portal's page is no success either.
TEST_F(CloudClientTest, FailuresKeepTheListsAndAnswerTheirTexts)
{
    signIn();
    ASSERT_EQ(call(M::M_GET_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    ASSERT_EQ(registry->ownCamerasCopy().size(), 2);
    ASSERT_EQ(registry->sharedCamerasCopy().size(), 1);

    const struct {
        const char *what;
        zd::simcloud::Fault fault;
        int httpCode;
        QString message;
    } cases[] = {
        {"404 with an Error body", zd::simcloud::Fault::notFound("/api/users/me/cameras", "No such account"), 404,
         "No such account"},
        {"404 without a body", zd::simcloud::Fault::notFound("/api/users/me/cameras", ""), 404, "Unknown error"},
        {"captive portal page", zd::simcloud::Fault::htmlPortal("/api/users/me/cameras"), 200, "Unknown error"},
        {"redirect", zd::simcloud::Fault::redirect("/api/users/me/cameras", cloud.baseUrl() + "elsewhere"), 302,
         "Unknown error"},
        {"server error",
         [] {
             zd::simcloud::Fault f;
             f.path = "/api/users/me/cameras";
             f.status = 503;
             f.contentType = "application/json";
             f.body = R"({"error":"down","error_description":"Maintenance"})";
             return f;
         }(),
         503, "Maintenance"},
    };
    for (const auto &c : cases) {
        cloud.clearRequests();
        cloud.addFault(c.fault);
        const QVariantMap a = call(M::M_GET_CAMERA_LIST);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << c.what;
        EXPECT_EQ(a.value("http_code").toInt(), c.httpCode) << c.what;
        EXPECT_EQ(a.value("message").toString(), c.message) << c.what;
        settle(100);
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2) << c.what;
        EXPECT_EQ(registry->sharedCamerasCopy().size(), 1) << c.what;
        EXPECT_EQ(cloud.requests().size(), 1u) << c.what << ": a redirect is not followed";
    }

    // Nothing listens: the connection text, http_code 0.
    front.reset();
    ASSERT_TRUE(config.setBaseUrl(QString::fromStdString(zd::simcloud::SimCloud::refusedBaseUrl())));
    const QVariantMap refused = call(M::M_GET_CAMERA_LIST);
    EXPECT_EQ(refused.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(refused.value("message").toString(), "Please check your Internet connection");
    EXPECT_EQ(refused.value("http_code").toInt(), 0);
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
}

TEST_F(CloudClientTest, TlsWithATrustedCertificateOnlyAndCertificateChecksOn)
{
    zd::simcloud::SimCloud tls;
    ASSERT_TRUE(tls.loadSeedFile(QStringLiteral(ZD_SIMCLOUD_SEED)));
    zd::simcloud::ServerOptions options;
    options.tls = true;
    options.certFile = ZD_SIMCLOUD_CA_DIR "/server.pem";
    options.keyFile = ZD_SIMCLOUD_CA_DIR "/server.key";
    ASSERT_TRUE(tls.start(options));
    ASSERT_TRUE(config.setBaseUrl(tls.baseUrlQ()));
    ASSERT_TRUE(config.baseUrl().toString().startsWith("https://127.0.0.1:"));

    // Not trusted yet: the handshake fails and nothing is sent.
    registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
    const QVariantMap untrusted = call(M::M_GET_ACCESS_TOKEN);
    EXPECT_EQ(untrusted.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(untrusted.value("message").toString(), "Please check your Internet connection");
    EXPECT_TRUE(tls.requests().empty());

    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(trusting);
    front.reset();
    EXPECT_EQ(call(M::M_GET_ACCESS_TOKEN).value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(call(M::M_GET_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    QSslConfiguration::setDefaultConfiguration(saved);
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
    EXPECT_EQ(tls.requests().size(), 2u);
}

TEST_F(CloudClientTest, AfterShutdownNothingIsSentOrAnswered)
{
    signIn();
    cloud.clearRequests();
    client().callMethod(M::M_DESTROY);
    client().callMethod(M::M_GET_USER);
    client().callMethod(M::M_GET_PLANS);
    settle(600);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(answers->count(), 1);

    // Destroying the front while a call hangs ends promptly and answers
    // nothing: the call is given up, not waited for. The answer would come
    // long after the front's bounded wait, which would then have to leave
    // its worker behind (and say so).
    front.reset();
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 4 * CloudApiThread::kShutdownWaitMs));
    client().callMethod(M::M_GET_USER);
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/api/users/me").empty(); }));
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    front.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // A liveness bound, not a speed figure: well inside the bounded wait.
    EXPECT_LT(took, CloudApiThread::kShutdownWaitMs / 2);
    EXPECT_FALSE(log.containsText("did not end in time"));
}

TEST_F(CloudClientTest, LogOfASignInAndCameraListRunHoldsNoSecret)
{
    LogCapture log;
    const QString password = QStringLiteral("Secret-Pass-9x");
    zd::simcloud::SimCloud own;
    QString error;
    ASSERT_TRUE(own.loadSeed(QJsonDocument::fromJson(R"({
        "accounts": [ { "email": "logcheck@zelvo.test", "password": "Secret-Pass-9x" } ],
        "cameras": [ { "id": 77, "owner": "logcheck@zelvo.test", "access_code": "CamCode-41QX", "serial": "ZS77" } ]
    })")
                                 .object(),
                             &error))
        << error.toStdString();
    ASSERT_TRUE(own.start());
    ASSERT_TRUE(config.setBaseUrl(own.baseUrlQ()));

    signIn("logcheck@zelvo.test", password);
    const QString firstAccess = registry->accessToken();
    const QString firstRefresh = registry->refreshToken();
    EXPECT_EQ(call(M::M_SET_DEVICE_INFO).value("result").toInt(), M::M_SUCCESS);
    EXPECT_EQ(call(M::M_GET_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    own.expireAccessTokens(); // a refresh too
    EXPECT_EQ(call(M::M_GET_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    ASSERT_EQ(registry->ownCamerasCopy().size(), 1);
    ASSERT_NE(registry->accessToken(), firstAccess);

    const QStringList secrets{password,
                              firstAccess,
                              firstRefresh,
                              registry->accessToken(),
                              registry->refreshToken(),
                              QStringLiteral("CamCode-41QX"),
                              QString::fromLatin1(QUrl::toPercentEncoding(password))};
    ASSERT_GT(log.lines().size(), 5);
    for (const QString &line : log.lines())
        for (const QString &secret : secrets)
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    EXPECT_TRUE(log.containsText("[CloudApiManager]: Set device info"));
    EXPECT_TRUE(log.containsText("Access token updated!"));
}

// A call that ends by time-out or rate limit after refreshing lets the next
// call refresh again; a cancel while the refresh runs ends the call without
// an answer and without sending it again.
TEST_F(CloudClientTest, RefreshStateEndsWithTheCall)
{
    signIn(); // under the default bound: a busy machine may be slow to sign in
    front.reset();
    config.callTimeoutMs = 1000;
    const struct {
        const char *what;
        zd::simcloud::Fault afterRefresh;
        int result;
    } cases[] = {
        {"time-out", zd::simcloud::Fault::delay("/api/users/me", 2500), M::M_TIMEOUT_ERROR},
        {"rate limit", zd::simcloud::Fault::tooManyRequests("/api/users/me", 5), M::M_ERROR},
    };
    for (const auto &c : cases) {
        cloud.clearRequests();
        cloud.addFault(zd::simcloud::Fault::status401("/api/users/me", 1));
        cloud.addFault(c.afterRefresh);
        EXPECT_EQ(call(M::M_GET_USER).value("result").toInt(), c.result) << c.what;
        settle(1700); // the delayed reply, if any, is over
        cloud.clearRequests();
        cloud.addFault(zd::simcloud::Fault::status401("/api/users/me", 1));
        EXPECT_EQ(call(M::M_GET_USER).value("result").toInt(), M::M_SUCCESS) << c.what;
        EXPECT_EQ(cloud.requestsTo("/oauth/v2/token").size(), 1u) << c.what << ": refreshed again";
    }

    cloud.clearRequests();
    const int before = answers->count();
    cloud.expireAccessTokens();
    cloud.addFault(zd::simcloud::Fault::delay("/oauth/v2/token", 800));
    client().callMethod(M::M_GET_CAMERA_LIST);
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/oauth/v2/token").empty(); }));
    client().cancelMethod();
    settle(1400);
    EXPECT_EQ(answers->count(), before);
    EXPECT_EQ(cloud.requestsTo("/api/users/me/cameras").size(), 1u) << "never sent again";
    EXPECT_TRUE(call(M::M_GET_PLANS).contains("result")) << "idle again";
}

// One bound for the whole call: a slow 401, a slow refresh and a slow
// re-send, each well inside the bound alone, end in one time-out together.
TEST_F(CloudClientTest, OneTimeOutCoversTheRefreshAndTheResend)
{
    signIn(); // under the default bound: a busy machine may be slow to sign in
    front.reset();
    // Each stage ends half a second away from the bound, so that a loaded
    // machine cannot move one across it.
    config.callTimeoutMs = 2500;
    cloud.clearRequests();
    zd::simcloud::Fault unauthorized = zd::simcloud::Fault::status401("/api/users/me", 1);
    unauthorized.delayMs = 1000;
    cloud.addFault(unauthorized);
    cloud.addFault(zd::simcloud::Fault::delay("/oauth/v2/token", 1000));
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 1000));
    const QVariantMap a = call(M::M_GET_USER);
    EXPECT_EQ(a.value("result").toInt(), M::M_TIMEOUT_ERROR);
    settle(1500); // the late replies, if any, are over
    EXPECT_EQ(answers->count(), 1) << "one answer for the call";
    EXPECT_LE(cloud.requestsTo("/api/users/me").size(), 2u);
    config.callTimeoutMs = 30000;
    front.reset();
    EXPECT_EQ(call(M::M_GET_USER).value("result").toInt(), M::M_SUCCESS) << "the client is idle again";
}

TEST_F(CloudClientTest, CallingClearsTheAcceptedMark)
{
    QSignalSpy changes(&client(), &CloudApiThread::eventAcceptedChanged);
    client().setEventAccepted(true);
    client().setEventAccepted(true);
    ASSERT_EQ(changes.count(), 1);
    client().callMethod(M::M_NO_WORKING);
    EXPECT_FALSE(client().eventAccepted());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_FALSE(changes.at(1).at(0).toBool());
    client().callMethod(M::M_NO_WORKING);
    EXPECT_EQ(changes.count(), 2) << "no change signal when it was already clear";
}

// The program's own front, as the program makes and ends it: the process-wide
// instance on the settings store, a call still hanging when the application
// quits. Run in a child process by the test below.
TEST(CloudClientChild, QuitWhileACallHangs)
{
    const QByteArray base = qgetenv("ZD_CHILD_CLOUD_BASE");
    if (base.isEmpty())
        GTEST_SKIP() << "runs only as the child of ProgramExitsCleanlyWithACallInFlight";
    SettingsManager::instance()->setValue(CloudConfig::kBaseUrlKey, QString::fromUtf8(base));
    ZDProfileManager::instance()->setTokens("child-token", "child-refresh", 0);
    CloudApiThread::instance()->callMethod(M::M_GET_USER);
    QTimer::singleShot(500, qApp, &QCoreApplication::quit);
    qApp->exec();
}

TEST_F(CloudClientTest, ProgramExitsCleanlyWithACallInFlight)
{
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me", 20000));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZD_CHILD_CLOUD_BASE", cloud.baseUrlQ());
    env.insert("XDG_CONFIG_HOME", path("child-config"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=CloudClientChild.QuitWhileACallHangs", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(15000)) << "the exit must not wait for the hanging call";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    ASSERT_EQ(cloud.requestsTo("/api/users/me").size(), 1u);
    EXPECT_EQ(cloud.requestsTo("/api/users/me")[0].header("Authorization"), "Bearer child-token");
    EXPECT_TRUE(child.readAllStandardError().contains("virtual CloudApiThread::~CloudApiThread()"));
}
