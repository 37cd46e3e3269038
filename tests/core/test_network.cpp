// The HTTP helper against a loopback HTTP server.

#include "core/Network.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using zdtest::HttpTestServer;
using zdtest::waitFor;

namespace {

// Everything a Network reports, in order.
struct Recorder {
    struct Error {
        int code;
        QString text;
        QUrl url;
    };
    QList<Error> errors;
    QList<QPair<QUrl, QByteArray>> completed;
    QList<QPair<QUrl, QByteArray>> parts;
    QList<QPair<QUrl, qlonglong>> progress;
    int sent = 0;

    explicit Recorder(Network &n)
    {
        QObject::connect(&n, &Network::onError, [this](int c, QString t, QUrl u) { errors.append({c, t, u}); });
        QObject::connect(&n, &Network::onDownloadComplete, [this](QUrl u, QByteArray d) { completed.append({u, d}); });
        QObject::connect(&n, &Network::onDataPartAvailable, [this](QUrl u, QByteArray d) { parts.append({u, d}); });
        QObject::connect(&n, &Network::onProgressChanged, [this](QUrl u, qlonglong r, qlonglong) {
            progress.append({u, r});
        });
        QObject::connect(&n, &Network::onRequestSend, [this](NetworkRequest *) { ++sent; });
    }
    int ends() const { return errors.size() + completed.size(); }
};

QByteArray pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char('a' + (i * 7) % 26);
    return b;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()); }
    HttpTestServer server;
};

} // namespace

TEST_F(NetworkTest, PlainGetDeliversTheBodyWithProgress)
{
    const QByteArray body = pattern(200000);
    server.setBody("/file.bin", body);
    Network net(5000);
    Recorder rec(net);
    net.get(server.url("/file.bin"));
    EXPECT_EQ(rec.sent, 1);
    EXPECT_EQ(net.openRequestCount(), 1);
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }));
    ASSERT_TRUE(rec.errors.isEmpty()) << rec.errors.first().text.toStdString();
    ASSERT_EQ(rec.completed.size(), 1);
    EXPECT_EQ(rec.completed.first().first, QUrl(server.url("/file.bin")));
    EXPECT_EQ(rec.completed.first().second, body);
    ASSERT_FALSE(rec.progress.isEmpty());
    EXPECT_EQ(rec.progress.last().second, body.size());
    EXPECT_EQ(net.openRequestCount(), 0);
    EXPECT_TRUE(rec.parts.isEmpty()); // plain requests hand out no parts
}

TEST_F(NetworkTest, RangedGetStreamsTheRestFromTheOffset)
{
    const QByteArray body = pattern(6000);
    HttpTestServer::Response r;
    r.body = body;
    r.ranges = true;
    r.chunkSize = 1000;
    r.chunkIntervalMs = 20;
    server.setRoute("/video.ts", r);
    Network net(5000);
    Recorder rec(net);
    net.getRanges(server.url("/video.ts"), 1500);
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }));
    ASSERT_TRUE(rec.errors.isEmpty()) << rec.errors.first().text.toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().headers.value("range"), QByteArray("bytes=1500-"));
    QByteArray joined;
    for (const auto &p : rec.parts)
        joined += p.second;
    joined += rec.completed.first().second; // what was left when it ended
    EXPECT_EQ(joined, body.mid(1500));
    EXPECT_GT(rec.parts.size(), 1);
}

TEST_F(NetworkTest, SilentServerTimesOutExactlyOnce)
{
    HttpTestServer::Response r;
    r.silent = true;
    server.setRoute("/silent", r);
    Network net(300);
    Recorder rec(net);
    net.get(server.url("/silent"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }, 5000));
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_EQ(rec.errors.first().code, 4);
    EXPECT_EQ(rec.errors.first().text, QStringLiteral("Time out"));
    EXPECT_EQ(rec.errors.first().url, QUrl(server.url("/silent")));
    // Nothing more arrives for several further intervals.
    EXPECT_FALSE(waitFor([&] { return rec.ends() > 1; }, 1000));
    EXPECT_EQ(net.openRequestCount(), 0);
}

TEST_F(NetworkTest, ProgressKeepsADownloadAliveAndAStallEndsIt)
{
    // 20 pieces, one every 60 ms: about 1.2 s, four times the interval.
    HttpTestServer::Response slow;
    slow.body = pattern(2000);
    slow.chunkSize = 100;
    slow.chunkIntervalMs = 60;
    server.setRoute("/slow", slow);
    // Half the body, then nothing while the connection stays open.
    HttpTestServer::Response stalled;
    stalled.body = pattern(2000);
    stalled.truncateAt = 1000;
    stalled.stallAfterBody = true;
    server.setRoute("/stalled", stalled);

    Network net(300);
    Recorder rec(net);
    net.get(server.url("/slow"));
    net.get(server.url("/stalled"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() == 2; }, 8000));
    ASSERT_EQ(rec.completed.size(), 1);
    EXPECT_EQ(rec.completed.first().first, QUrl(server.url("/slow")));
    EXPECT_EQ(rec.completed.first().second, slow.body);
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_EQ(rec.errors.first().url, QUrl(server.url("/stalled")));
    EXPECT_EQ(rec.errors.first().code, 4);
    EXPECT_EQ(rec.errors.first().text, QStringLiteral("Time out"));
}

// A bound on plain bodies: one announced longer, or one that keeps coming
// without a length, ends in an error instead of filling the memory; a ranged
// request (data handed out as it comes) and a body within the bound pass.
TEST_F(NetworkTest, BodiesLongerThanTheBoundEndInAnError)
{
    HttpTestServer::Response announced;
    announced.body = pattern(300000);
    announced.chunkSize = 20000;
    announced.chunkIntervalMs = 5;
    server.setRoute("/announced", announced);
    HttpTestServer::Response unannounced = announced;
    unannounced.noContentLength = true;
    server.setRoute("/unannounced", unannounced);
    HttpTestServer::Response ranged = announced;
    ranged.ranges = true;
    server.setRoute("/ranged", ranged);
    server.setBody("/small", pattern(50000));

    Network net(5000);
    net.setMaxBodyBytes(100000);
    Recorder rec(net);
    for (const char *route : {"/announced", "/unannounced", "/small"})
        net.get(server.url(route));
    net.getRanges(server.url("/ranged"), 1000);
    ASSERT_TRUE(waitFor([&] { return rec.ends() == 4; }, 10000));
    ASSERT_EQ(rec.errors.size(), 2);
    for (const auto &e : rec.errors) {
        EXPECT_EQ(e.code, int(QNetworkReply::UnknownContentError)) << e.url.toString().toStdString();
        EXPECT_EQ(e.text, "Response too large");
    }
    ASSERT_EQ(rec.completed.size(), 2);
    for (const auto &c : rec.completed)
        EXPECT_TRUE(c.first.path() == "/small" || c.first.path() == "/ranged") << c.first.toString().toStdString();
    EXPECT_EQ(net.openRequestCount(), 0);
}

TEST_F(NetworkTest, RedirectsAreFollowedUnderTheOriginalAddress)
{
    server.setBody("/target", "payload");
    server.setRedirect("/absolute", server.url("/target"));
    server.setRedirect("/relative", QStringLiteral("/absolute"), 301);
    Network net(5000);
    Recorder rec(net);
    net.get(server.url("/relative"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }));
    ASSERT_EQ(rec.completed.size(), 1);
    EXPECT_EQ(rec.completed.first().first, QUrl(server.url("/relative")));
    EXPECT_EQ(rec.completed.first().second, QByteArray("payload"));
    EXPECT_EQ(server.requestCount("/relative"), 1);
    EXPECT_EQ(server.requestCount("/absolute"), 1);
    EXPECT_EQ(server.requestCount("/target"), 1);
    for (const auto &p : rec.progress)
        EXPECT_EQ(p.first, QUrl(server.url("/relative")));
}

TEST_F(NetworkTest, RedirectLoopsAndUnsafeTargetsEndInAnError)
{
    server.setRedirect("/loop", server.url("/loop"));
    server.setRedirect("/tofile", QStringLiteral("file:///etc/passwd"));
    Network net(5000);
    Recorder rec(net);
    net.get(server.url("/loop"));
    net.get(server.url("/tofile"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() == 2; }));
    EXPECT_TRUE(rec.completed.isEmpty());
    ASSERT_EQ(rec.errors.size(), 2);
    for (const auto &e : rec.errors) {
        if (e.url == QUrl(server.url("/loop")))
            EXPECT_EQ(e.code, int(QNetworkReply::TooManyRedirectsError));
        else
            EXPECT_EQ(e.code, int(QNetworkReply::InsecureRedirectError));
    }
    EXPECT_EQ(server.requestCount("/loop"), 1 + NetworkRequest::kMaxRedirects);

    struct Case {
        const char *from, *to;
        bool allowed;
    } cases[] = {
        {"http://a/x", "http://b/y", true},   {"http://a/x", "https://b/y", true},
        {"https://a/x", "https://b/y", true}, {"https://a/x", "http://a/x", false},
        {"HTTPS://a/x", "http://a/x", false}, {"http://a/x", "file:///etc/passwd", false},
        {"http://a/x", "ftp://b/y", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NetworkRequest::redirectAllowed(QUrl(c.from), QUrl(c.to)), c.allowed) << c.from << " -> " << c.to;
}

TEST_F(NetworkTest, ErrorsAreLoggedWithoutCredentials)
{
    LogCapture log;
    Network net(5000);
    Recorder rec(net);
    QUrl withPassword(server.url("/missing"));
    withPassword.setUserName(QStringLiteral("user"));
    withPassword.setPassword(QStringLiteral("s3cret"));
    net.get(withPassword.toString());
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }));
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_EQ(rec.errors.first().code, int(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(rec.errors.first().url.password(), QStringLiteral("s3cret")); // the signal keeps it
    const QStringList lines = log.matching(QStringLiteral("NetworkError: "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("user:***@127.0.0.1"))) << lines.first().toStdString();
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("s3cret"))) << line.toStdString();
}

TEST(Credentials, MaskedInParsedAndRawAddresses)
{
    // Parsed addresses keep the user when there is a password; raw address
    // text (stream addresses) loses the whole user info.
    const std::pair<QString, QString> parsed[] = {
        {"https://token@h/p", "https://***@h/p"},
        {"https://user:s3cret@h:8443/p?q=1", "https://user:***@h:8443/p?q=1"},
        {"https://user:p%40ss@h/p", "https://user:***@h/p"},
        {"https://h/p", "https://h/p"},
    };
    for (const auto &[in, out] : parsed)
        EXPECT_EQ(maskedUrl(QUrl(in)), out) << in.toStdString();
    const std::pair<QString, QString> raw[] = {
        {"rtsp://admin:s3cret@192.168.1.5:554/live", "rtsp://***@192.168.1.5:554/live"},
        {"https://user:p@ss@cdn.example/x.m3u8", "https://***@cdn.example/x.m3u8"},
        {"rtsp://admin@10.0.0.2/ch0", "rtsp://***@10.0.0.2/ch0"},
        {"rtsp://127.0.0.1:8554/stream", "rtsp://127.0.0.1:8554/stream"},
        {"http://host/path/a@b.ts", "http://host/path/a@b.ts"},
        {"/home/u/video.mp4", "/home/u/video.mp4"},
    };
    for (const auto &[in, out] : raw)
        EXPECT_EQ(maskedAddress(in), out) << in.toStdString();
}

TEST_F(NetworkTest, RequestsThatCannotBeSentNeverComplete)
{
    server.setBody("/ok", "ok");
    LogCapture log;
    Network net(200);
    Recorder rec(net);
    net.getRanges(server.url("/ranged"), -1);
    net.sendRequest(server.url("/typed"), 7, false, QVariant(-1));
    EXPECT_EQ(rec.sent, 2);
    EXPECT_EQ(log.matching(QStringLiteral("NetworkRequest::send() NETWORK_REQUEST_TYPE_GET_RANGES type requires "
                                          "positive number in userData"))
                  .size(),
              1);
    EXPECT_EQ(log.matching(QStringLiteral("NetworkRequest::send() Unknown network request type: 7")).size(), 1);
    // A later request completes; the two unsent ones neither end nor time out.
    net.get(server.url("/ok"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() > 0; }));
    EXPECT_EQ(rec.completed.size(), 1);
    EXPECT_FALSE(waitFor([&] { return rec.ends() > 1; }, 600));
    EXPECT_EQ(net.openRequestCount(), 2);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(NetworkTest, AbortMatchesBySuffixAndReportsTheCancellation)
{
    HttpTestServer::Response r;
    r.silent = true;
    server.setRoute("/a/first.jpg", r);
    server.setRoute("/a/second.jpg", r);
    auto net = std::make_unique<Network>(0); // no watchdog
    Recorder rec(*net);
    net->get(server.url("/a/first.jpg"));
    net->get(server.url("/a/second.jpg"));
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));

    net->abortRequest(QUrl(QStringLiteral("nothing.jpg")));
    EXPECT_EQ(net->openRequestCount(), 2);
    EXPECT_EQ(rec.ends(), 0);

    net->abortRequest(QUrl(QStringLiteral("first.jpg")));
    EXPECT_EQ(net->openRequestCount(), 1);
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_EQ(rec.errors.first().code, int(QNetworkReply::OperationCanceledError));
    EXPECT_EQ(rec.errors.first().url, QUrl(server.url("/a/first.jpg")));

    // Destroying the helper ends what is still open, silently.
    net.reset();
    EXPECT_FALSE(waitFor([&] { return rec.ends() > 1; }, 300));
}

TEST(NetworkTls, CertificatesAreCheckedAndHttpsNeverFallsBackToHttp)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray err;
    ASSERT_EQ(zdtest::runTool(QStringLiteral("openssl"),
                              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                               "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"},
                              nullptr, &err),
              0)
        << err.toStdString();
    QFile certFile(dir.filePath("cert.pem")), keyFile(dir.filePath("key.pem"));
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    const QSslCertificate cert(certFile.readAll());
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    ASSERT_FALSE(cert.isNull());
    ASSERT_FALSE(key.isNull());

    HttpTestServer tls(cert, key);
    HttpTestServer plain;
    ASSERT_TRUE(tls.ok() && plain.ok());
    tls.setBody("/doc", "secure");
    tls.setRedirect("/down", plain.url("/doc"));
    plain.setBody("/doc", "plain");

    Network net(5000);
    Recorder rec(net);
    // A certificate nobody vouches for fails the request.
    net.get(tls.url("/doc"));
    ASSERT_TRUE(waitFor([&] { return rec.ends() == 1; }));
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_EQ(rec.errors.first().code, int(QNetworkReply::SslHandshakeFailedError));

    // Trusted, the same server answers, but never hands the request down to http.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.setCaCertificates(saved.caCertificates() << cert);
    QSslConfiguration::setDefaultConfiguration(trusting);
    net.get(tls.url("/doc"));
    net.get(tls.url("/down"));
    const bool ended = waitFor([&] { return rec.ends() == 3; });
    QSslConfiguration::setDefaultConfiguration(saved);
    ASSERT_TRUE(ended);
    ASSERT_EQ(rec.completed.size(), 1);
    EXPECT_EQ(rec.completed.first().second, QByteArray("secure"));
    ASSERT_EQ(rec.errors.size(), 2);
    EXPECT_EQ(rec.errors.last().url, QUrl(tls.url("/down")));
    EXPECT_EQ(rec.errors.last().code, int(QNetworkReply::InsecureRedirectError));
    EXPECT_EQ(plain.requests().size(), 0);
}

TEST_F(NetworkTest, ReceiversMayAbortEverythingFromTheirSlots)
{
    // A receiver that reacts to an answer by cancelling all it asked for,
    // the answered request included, is served without touching freed requests.
    HttpTestServer::Response silent;
    silent.silent = true;
    server.setRoute("/slow", silent);
    server.setBody("/ok", "ok");
    Network net(0);
    Recorder rec(net);
    int aborts = 0;
    QObject::connect(&net, &Network::onDownloadComplete, [&](QUrl, QByteArray) {
        ++aborts;
        net.abortAllRequests();
    });
    QObject::connect(&net, &Network::onError, [&](int, QString, QUrl url) {
        if (url.path() == QLatin1String("/missing"))
            net.abortRequest(url);
    });
    net.get(server.url("/slow"));
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    net.get(server.url("/ok"));
    ASSERT_TRUE(waitFor([&] { return rec.completed.size() == 1; }));
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(rec.errors.size(), 1); // the slow one, cancelled
    EXPECT_EQ(net.openRequestCount(), 0);

    net.get(server.url("/missing"));
    ASSERT_TRUE(waitFor([&] { return rec.errors.size() == 2; }));
    EXPECT_EQ(net.openRequestCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(waitFor([&] { return rec.ends() > 3; }, 200));
}
