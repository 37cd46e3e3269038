// The shell's services without a window: the stream image provider, the
// translation manager and the analytics tracker.
#include "app/AnalyticsTracker.h"
#include "app/TranslationManager.h"
#include "cloudapi/CloudApiManager.h"
#include "core/StreamImageProvider.h"
#include "devices/PackageFetch.h"
#include "devices/PackageUnpack.h"
#include "sharing/LoopbackSignIn.h"
#include "sharing/VideoPlatform.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <atomic>
#include <memory>
#include <thread>

using QtGoogleAnalytics::Tracker;

namespace {

QImage filled(QColor colour, int w = 8, int h = 4)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

TEST(StreamImageProvider, StoresReplacesAndClearsIndependentCopies)
{
    StreamImageProvider provider;
    QSize size(-7, -7);
    EXPECT_TRUE(provider.requestImage(QStringLiteral("missing"), &size, QSize()).isNull());
    EXPECT_EQ(provider.imageCount(), 0) << "asking for an unknown id must leave nothing behind";
    EXPECT_EQ(size, QSize(-7, -7));

    provider.setImage(QStringLiteral("cam"), new QImage(filled(Qt::red)));
    QImage handed = provider.requestImage(QStringLiteral("cam"), &size, QSize(2, 2));
    EXPECT_EQ(handed.size(), QSize(8, 4)) << "the requested size is ignored";
    EXPECT_EQ(handed.pixelColor(0, 0), QColor(Qt::red));

    // A second picture under the id replaces (and frees) the first; the one
    // handed out earlier is a copy and stays as it was, also after clearing.
    provider.setImage(QStringLiteral("cam"), new QImage(filled(Qt::blue)));
    EXPECT_EQ(provider.imageCount(), 1);
    EXPECT_EQ(provider.requestImage(QStringLiteral("cam"), nullptr, QSize()).pixelColor(0, 0), QColor(Qt::blue));
    provider.clearImages();
    EXPECT_EQ(provider.imageCount(), 0);
    EXPECT_TRUE(provider.requestImage(QStringLiteral("cam"), nullptr, QSize()).isNull());
    EXPECT_EQ(handed.pixelColor(0, 0), QColor(Qt::red));
}

TEST(StreamImageProvider, FetcherCycleAndQmlReadsRunTogether)
{
    // The fetcher stores, a new cycle clears and QML reads, each from its own
    // thread; under ASan/TSan this shows no freed picture is read.
    StreamImageProvider provider;
    std::atomic<bool> stop{false};
    std::thread fetcher([&] {
        for (int i = 0; !stop; ++i)
            provider.setImage(QString::number(i % 5), new QImage(filled(QColor(i % 255, 0, 0), 64, 64)));
    });
    std::thread cycle([&] {
        while (!stop)
            provider.clearImages();
    });
    int seen = 0;
    for (int i = 0; i < 20000; ++i) {
        const QImage image = provider.requestImage(QString::number(i % 5), nullptr, QSize());
        if (!image.isNull()) {
            ++seen;
            ASSERT_EQ(image.size(), QSize(64, 64));
        }
    }
    stop = true;
    fetcher.join();
    cycle.join();
    SUCCEED() << seen << " pictures read";
}

TEST(TranslationManager, SwitchesLanguageImageFolderAndTranslator)
{
    QQmlEngine engine;
    TranslationManager manager;
    QSignalSpy changed(&manager, &TranslationManager::languageChanged);
    const auto tab = [] { return QCoreApplication::translate("HeaderBar", "My Gallery"); };
    ASSERT_EQ(tab(), QStringLiteral("My Gallery"));

    struct Step {
        const char *language;
        bool translated;
    };
    // "de" keeps whatever translator is installed; only "en" removes it.
    const Step steps[] = {{"ru", true}, {"ru", true}, {"de", true}, {"en", false}, {"de", false}};
    int emitted = 0;
    for (const Step &step : steps) {
        const QString language = QString::fromLatin1(step.language);
        manager.selectLanguage(engine.rootContext(), language);
        EXPECT_EQ(changed.count(), ++emitted) << step.language;
        EXPECT_EQ(engine.rootContext()->contextProperty(QStringLiteral("img_prefix")).toString(),
                  QStringLiteral("images/") + language + '/');
        EXPECT_EQ(tab() != QStringLiteral("My Gallery"), step.translated)
            << step.language << ": " << tab().toStdString();
    }
    manager.selectLanguage(engine.rootContext(), QStringLiteral("ru"));
    EXPECT_EQ(tab(), QStringLiteral("Моя галерея")) << "the translation compiled at build time is in the resources";
}

// A text is found only under the context the code asks for it by: a
// namespaced class's full name, or the context declared for free functions.
// Each case runs the real code of its layer with the Russian file installed.
TEST(TranslationManager, TextsOfEveryLayerAreFoundUnderTheirContext)
{
    QQmlEngine engine;
    TranslationManager manager;
    manager.selectLanguage(engine.rootContext(), QStringLiteral("ru"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notZip = dir.filePath(QStringLiteral("package.zip"));
    {
        QFile file(notZip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a zip archive");
    }

    // The unpacker's free functions.
    EXPECT_EQ(zd::devices::unpackPackage(notZip, dir.path()).error.toStdString(),
              "Пакет не является читаемым zip-файлом.");

    // A class in a namespace: the download has no folder to go to, as one
    // cannot be made under a file.
    zd::devices::PackageFetch fetch;
    QSignalSpy failed(&fetch, &zd::devices::PackageFetch::failed);
    zd::devices::PackageJob job;
    job.url = QUrl(QStringLiteral("http://127.0.0.1:9/package.zip"));
    job.file = notZip + QStringLiteral("/inside/package.zip");
    fetch.start(job);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString().toStdString(), "Не удаётся сохранить загрузку.");

    zd::sharing::LoopbackSignIn signIn;
    zd::sharing::OAuthProvider provider;
    provider.name = QStringLiteral("YouTube");
    provider.authUrl = QUrl(QStringLiteral("http://signin.invalid/auth"));
    QString error;
    EXPECT_FALSE(signIn.start(provider, 1000, &error));
    EXPECT_EQ(error.toStdString(), "Вход в YouTube невозможен: его адрес authorization должен использовать https.");

    // The cloud worker's own message keeps its English in the answer and is
    // translated where a screen shows it; the service's own words pass.
    QQmlComponent probe(&engine);
    probe.setData(QByteArray("import QtQml 2.15\nimport \"CloudText.js\" as CloudText\nQtObject {\n"
                             "    property string ours: CloudText.message(\"")
                      + CloudApiManager::kUnknownErrorText
                      + "\")\n    property string theirs: CloudText.message(\"Card declined\")\n}\n",
                  QUrl(QStringLiteral("qrc:/qml/ui/TranslationProbe.qml")));
    std::unique_ptr<QObject> shown(probe.create());
    ASSERT_TRUE(shown) << probe.errorString().toStdString();
    EXPECT_EQ(shown->property("ours").toString().toStdString(), "Неизвестная ошибка");
    EXPECT_EQ(shown->property("theirs").toString().toStdString(), "Card declined");
    manager.selectLanguage(engine.rootContext(), QStringLiteral("en"));
}

TEST(AnalyticsTracker, TrackingIdAndValueChecks)
{
    Tracker tracker;
    struct Id {
        const char *id;
        bool kept;
    };
    for (const Id &c : {Id{"UA-12345-6", true}, Id{"ua-1-2", true}, Id{"XX-1-2", false}, Id{" UA-1-2", false}}) {
        tracker.setTrackingId(QStringLiteral("UA-9-9"));
        tracker.setTrackingId(QString::fromLatin1(c.id));
        EXPECT_EQ(tracker.trackingId(), c.kept ? QString::fromLatin1(c.id) : QString()) << c.id;
    }

    struct Value {
        const char *name;
        const char *value;
        bool valid;
    };
    const Value values[] = {
        {"ev", "7", true},      {"ev", "-5", true},    {"ev", "007", false},     {"ev", "+5", false},
        {"ev", "5.0", false},   {"ev", "", false},     {"tr", "10.50", true},    {"tr", "-0.123456", true},
        {"tr", "x.12", true},   {"tr", "10.5", false}, {"tr", "10", false},      {"tr", "1.1234567", false},
        {"aip", "true", false}, {"aip", "1", true},    {"zz", "anything", true},
    };
    for (const Value &v : values) {
        const Tracker::Items items{{QStringLiteral("t"), QStringLiteral("event")},
                                   {QString::fromLatin1(v.name), QString::fromLatin1(v.value)}};
        EXPECT_EQ(Tracker::isValid(items), v.valid) << v.name << "=" << v.value;
    }
    using I = Tracker::Items;
    EXPECT_FALSE(Tracker::isValid(I{{"ec", "x"}})) << "no hit type";
    EXPECT_FALSE(Tracker::isValid(I{{"t", "Event"}}));
    EXPECT_FALSE(Tracker::isValid(I{{"t", "item"}, {"ti", "1"}}));
    EXPECT_TRUE(Tracker::isValid(I{{"t", "social"}, {"sn", ""}, {"sa", ""}, {"st", ""}}));
    EXPECT_FALSE(Tracker::isValid(I{{"t", "event"}, {"ev", "x"}, {"t", "pageview"}})) << "a failed value stays failed";
}

class TrackerServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
        QByteArray err;
        ASSERT_EQ(
            zdtest::runTool("openssl",
                            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                            nullptr, &err),
            0)
            << err.toStdString();
        QFile c(cert), k(key);
        ASSERT_TRUE(c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
        certificate = QSslCertificate(c.readAll());
        server = std::make_unique<zdtest::HttpTestServer>(certificate, QSslKey(k.readAll(), QSsl::Rsa));
        ASSERT_TRUE(server->ok());
        server->setBody("/collect", "");
        // The test's own certificate authority is trusted by this process only.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        previous = config;
        config.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(config);
        tracker.setUrl(QUrl(server->url("/collect")));
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous); }

    QTemporaryDir dir;
    QSslCertificate certificate;
    QSslConfiguration previous;
    std::unique_ptr<zdtest::HttpTestServer> server;
    Tracker tracker;
};

TEST_F(TrackerServer, PostsHitOverHttpsWithProtocolBodyAndAgent)
{
    ASSERT_EQ(tracker.url().scheme(), QStringLiteral("https"));
    QSignalSpy tracked(&tracker, &Tracker::tracked);
    // No tracking id: nothing is sent (the next hit is the only request).
    tracker.sendEvent(QStringLiteral("video"), QStringLiteral("play"), QStringLiteral("a b&c"), 3);

    tracker.setTrackingId(QStringLiteral("UA-12345-6"));
    LogCapture log;
    tracker.sendEvent(QStringLiteral("video"), QStringLiteral("play"), QStringLiteral("a b&c"), 3);
    ASSERT_TRUE(zdtest::waitFor([&] { return tracked.count() == 1; }, 20000));
    ASSERT_EQ(server->requestCount("/collect"), 1);
    const auto request = server->requests().constLast();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.value("user-agent"), "QtGoogleAnalyticsTracker/1.0");
    EXPECT_EQ(request.headers.value("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "t=event&ec=video&ea=play&el=a%20b%26c&ev=3&v=1&tid=UA-12345-6&cid=QtGoogleAnalytics");
    EXPECT_FALSE(log.containsText("error")) << log.lines().join('\n').toStdString();

    // An invalid hit is dropped without a word.
    tracker.send({{QStringLiteral("t"), QStringLiteral("Event")}});
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount("/collect"), 1);
}

TEST_F(TrackerServer, PayloadLimitsAndFailuresAreReported)
{
    tracker.setTrackingId(QStringLiteral("UA-1-2"));
    QSignalSpy tracked(&tracker, &Tracker::tracked);
    const QString prefix = QStringLiteral("v=1&tid=UA-1-2&cid=QtGoogleAnalytics&t=event&cd=");

    // A POST body of exactly 8192 bytes passes silently.
    {
        LogCapture log;
        QUrlQuery query(prefix + QString(8192 - prefix.size(), 'a'));
        ASSERT_EQ(query.toString(QUrl::FullyEncoded).size(), 8192);
        tracker.sendQuery(query);
        ASSERT_TRUE(zdtest::waitFor([&] { return tracked.count() == 1; }, 20000));
        EXPECT_TRUE(log.matching("payload size limit").isEmpty());
    }
    // A GET address of 2001 characters is warned about and still sent.
    {
        LogCapture log;
        tracker.setOperation(2);
        const QString base = QUrl(server->url("/collect")).toString(QUrl::FullyEncoded) + '?';
        QUrlQuery query(prefix + QString(2001 - base.size() - prefix.size(), 'b'));
        tracker.sendQuery(query);
        ASSERT_TRUE(zdtest::waitFor([&] { return tracked.count() == 2; }, 20000));
        EXPECT_EQ(log.matching("exceeds 2000 byte payload size limit for GET operations.").value(0),
                  QStringLiteral("2001 exceeds 2000 byte payload size limit for GET operations."));
        EXPECT_EQ(server->requests().constLast().method, "GET");
    }
    // A refused connection is logged and still ends in exactly one tracked().
    {
        LogCapture log;
        tracker.setUrl(QUrl(QStringLiteral("https://127.0.0.1:%1/collect").arg(zdtest::unusedLoopbackPort())));
        tracker.sendScreenview(QStringLiteral("Zelvo Desk"), QStringLiteral("About"));
        ASSERT_TRUE(zdtest::waitFor([&] { return tracked.count() == 3; }, 20000));
        QCoreApplication::processEvents();
        EXPECT_EQ(tracked.count(), 3);
        EXPECT_EQ(log.matching("Network reply finished with error: ").size(), 1);
    }
    // Plain http is never taken as the collection address.
    const QUrl before = tracker.url();
    tracker.setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/collect")));
    EXPECT_EQ(tracker.url(), before);
}

// A collector that takes the hit and never answers ends the request with an
// error after the tracker's time-out, like any failed one; one that answers
// garbage ends it at once, also as a failure.
TEST_F(TrackerServer, HangingOrGarbageCollectorEndsTheRequest)
{
    tracker.setTrackingId(QStringLiteral("UA-1-2"));
    tracker.setTimeout(300);
    EXPECT_EQ(tracker.timeout(), 300);
    QSignalSpy tracked(&tracker, &Tracker::tracked);
    zdtest::HttpTestServer::Response silent;
    silent.silent = true;
    server->setRoute("/hang", silent);
    zdtest::HttpTestServer::Response garbage;
    garbage.status = 999;
    garbage.reason = "\x01\xff";
    garbage.body = QByteArray(4096, '\xfe');
    server->setRoute("/garbage", garbage);
    struct Case {
        const char *path;
        bool error;
    };
    for (const Case c : {Case{"/hang", true}, Case{"/garbage", true}}) {
        LogCapture log;
        tracker.setUrl(QUrl(server->url(c.path)));
        tracker.sendScreenview(QStringLiteral("Zelvo Desk"), QStringLiteral("About"));
        const int before = tracked.count();
        ASSERT_TRUE(zdtest::waitFor([&] { return tracked.count() == before + 1; }, 20000)) << c.path;
        EXPECT_EQ(log.matching("Network reply finished with error: ").size(), c.error ? 1 : 0) << c.path;
    }
    // A time-out of zero or less is not taken.
    tracker.setTimeout(0);
    EXPECT_EQ(tracker.timeout(), 300);
}
