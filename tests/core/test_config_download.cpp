// Replacing the configuration document from a loopback configuration server,
// resetting it and loading it from a named file.

#include "StoreFixture.h"
#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSignalSpy>

using zdtest::HttpTestServer;
using zdtest::waitFor;

namespace {

// Checks how a configuration file is replaced, and above all that the old one survives when the
// new one cannot be used. The fixture installs a one-source document, loads it and points a
// private Config at a local HTTP server. A download then runs from updateConfigFromNetwork() to
// the glItemUpdateConfig signal, whose handler here calls saveDownloadedConfig() to write and load
// the document. Failures are told by configUpdatedFromNetwork instead, so the tests wait for one
// signal and check that the other stayed silent.
const QByteArray kOldDocument = "<config>\n  <sources><source name=\"old\"><url>rtsp://127.0.0.1/a</url></source>"
                                "</sources>\n</config>\n";
// Two sources against one in the old document, so sourcesCount() alone tells which of them is
// loaded.
const QByteArray kNewDocument = "<config>\n  <sources><source name=\"new1\"><url>rtsp://127.0.0.1/b</url></source>"
                                "<source name=\"new2\"><url>rtsp://127.0.0.1/c</url></source></sources>\n</config>\n";

// A file that cannot be opened gives a marker text, so a lost file is not taken for an empty one
// and equals neither document.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class DownloadTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The base goes first: path() and the redirected settings store depend on the temporary
        // folder it checks and sets up.
        StoreTest::SetUp();
        ASSERT_TRUE(server.ok());
        QDir().mkpath(path("app"));
        file = path("app/config.xml");
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kOldDocument);
        // Closing writes the buffered text out; reload() below opens the file by its path and
        // would otherwise find it incomplete.
        f.close();
        config.setConfigFilePath(file);
        config.reload();
        ASSERT_EQ(config.state(), Config::STATE_OK);
        ASSERT_EQ(config.sourcesCount(), 1);
        // The address is set after the load, because loading a document without a <server> element
        // leaves no address.
        config.changeConfigUrl(server.url("/config.xml"));
        // What the player item does with an announced document.
        QObject::connect(&config, &Config::glItemUpdateConfig, &config,
                         [this](QByteArray data) { config.saveDownloadedConfig(data); });
    }

    HttpTestServer server;
    Config config;
    QString file;
};

} // namespace

TEST_F(DownloadTest, AGoodDocumentIsInstalledAndAnnounced)
{
    server.setBody("/config.xml", kNewDocument, "application/xml");
    // Slots run in the order of their connection and the fixture connected first. Once this spy
    // holds the signal, the document has already been saved and loaded, and the checks after the
    // wait can look at the file.
    QSignalSpy announced(&config, &Config::glItemUpdateConfig);
    QSignalSpy updated(&config, &Config::configUpdated);
    // Here the signal means failure in spite of its name: it must stay at 0 for a good document,
    // and the tests below wait for it after a bad one.
    QSignalSpy failed(&config, &Config::configUpdatedFromNetwork);
    LogCapture log;
    config.updateConfigFromNetwork();
    EXPECT_TRUE(log.contains("Updating config from " + server.url("/config.xml")));
    ASSERT_TRUE(waitFor([&] { return announced.size() > 0; }));
    EXPECT_EQ(announced.first().first().toByteArray(), kNewDocument);
    EXPECT_EQ(readFile(file), kNewDocument);
    EXPECT_EQ(config.state(), Config::STATE_OK);
    EXPECT_EQ(config.sourcesCount(), 2);
    EXPECT_GE(updated.size(), 1);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_TRUE(QDir(path("app")).entryList(QDir::Files) == QStringList{"config.xml"}); // nothing left aside
}

TEST_F(DownloadTest, ABadDownloadLeavesTheOldFileAndConfiguration)
{
    struct Case {
        const char *name;
        HttpTestServer::Response response;
    };
    HttpTestServer::Response broken;
    // The <source> element is never closed, so this is not well-formed XML.
    broken.body = "<config><sources><source name=\"x\"></sources>";
    HttpTestServer::Response truncated;
    truncated.body = kNewDocument;
    truncated.truncateAt = kNewDocument.size() / 2;
    HttpTestServer::Response html;
    // Well-formed, so only the root element gives it away as an error page and not a
    // configuration.
    html.body = "<html><body><h1>Service unavailable</h1></body></html>";
    HttpTestServer::Response notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    // The body would load as an empty configuration; the status alone has to cause the refusal.
    notFound.body = "<config/>";
    HttpTestServer::Response empty;
    // A well-formed document, but far larger than any configuration: a
    // server streaming without end looks the same until memory runs out.
    HttpTestServer::Response oversized;
    oversized.body = "<config><!--" + QByteArray(Config::kMaxConfigDownloadBytes + 1024, 'a') + "--></config>";
    oversized.chunkSize = 1 << 20;
    const Case cases[] = {{"broken", broken}, {"truncated", truncated}, {"html", html},
                          {"404", notFound},  {"empty", empty},         {"oversized", oversized}};

    // All cases share one Config, so each also shows that the refusals before it did no harm. The
    // spies are made anew in each round and count from 0.
    for (const Case &c : cases) {
        server.setRoute("/config.xml", c.response);
        QSignalSpy announced(&config, &Config::glItemUpdateConfig);
        QSignalSpy failed(&config, &Config::configUpdatedFromNetwork);
        config.updateConfigFromNetwork();
        // Waiting for the failure first gives the check on announced its meaning: 0 before the
        // request has ended would prove nothing.
        ASSERT_TRUE(waitFor([&] { return failed.size() > 0; })) << c.name;
        EXPECT_EQ(announced.size(), 0) << c.name;
        EXPECT_EQ(readFile(file), kOldDocument) << c.name;
        EXPECT_EQ(config.state(), Config::STATE_OK) << c.name;
        EXPECT_EQ(config.sourcesCount(), 1) << c.name;
    }
}

TEST_F(DownloadTest, InstallingRefusesWhatWouldNotLoad)
{
    QSignalSpy failed(&config, &Config::configUpdatedFromNetwork);
    // The first text has the wrong root and the second does not parse. Each refusal gives the
    // signal once, which makes 2.
    EXPECT_FALSE(config.saveDownloadedConfig("<cfg/>"));
    EXPECT_FALSE(config.saveDownloadedConfig("<config>"));
    EXPECT_EQ(failed.size(), 2);
    EXPECT_EQ(readFile(file), kOldDocument);
    EXPECT_EQ(config.sourcesCount(), 1);

    // A folder that cannot take the file: the old configuration stays loaded.
    config.setConfigFilePath(path("missing/folder/config.xml"));
    // The document is good, so only the write can fail: the folder in the path was never made.
    // This is the third signal.
    EXPECT_FALSE(config.saveDownloadedConfig(kNewDocument));
    EXPECT_EQ(failed.size(), 3);
    EXPECT_EQ(config.sourcesCount(), 1);
    EXPECT_EQ(config.state(), Config::STATE_OK);
}

TEST_F(DownloadTest, AddressRulesAndRepeatedRequests)
{
    // No address: nothing is sent or logged.
    config.changeConfigUrl(QString());
    LogCapture log;
    config.updateConfigFromNetwork();
    EXPECT_TRUE(log.matching("Updating config").isEmpty());
    EXPECT_EQ(server.requests().size(), 0);

    // Credentials never reach the log; two calls send two requests.
    server.setBody("/config.xml", kNewDocument);
    // toString() keeps the user name and password, so Config does receive them and the search of
    // the log below is a real test.
    QUrl withPassword(server.url("/config.xml"));
    withPassword.setUserName("u");
    withPassword.setPassword("pw123");
    config.changeConfigUrl(withPassword.toString());
    QSignalSpy announced(&config, &Config::glItemUpdateConfig);
    config.updateConfigFromNetwork();
    config.updateConfigFromNetwork();
    // Both requests are made before any reply is waited for, so neither may replace or swallow the
    // other.
    ASSERT_TRUE(waitFor([&] { return announced.size() == 2; }));
    EXPECT_EQ(server.requestCount("/config.xml"), 2);
    EXPECT_EQ(log.matching("Updating config from").size(), 2);
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains("pw123")) << line.toStdString();
}

TEST_F(DownloadTest, ResetRemovesTheFileAndLoadsTheDefault)
{
    QSignalSpy updated(&config, &Config::configUpdated);
    config.resetConfigToDefault();
    ASSERT_TRUE(waitFor([&] { return updated.size() > 0; }));
    EXPECT_FALSE(QFile::exists(file));
    // With the file gone this is the normal outcome of a reset, not an error: no sources, and the
    // two built-in profiles.
    EXPECT_EQ(config.state(), Config::STATE_CANNOT_OPEN);
    EXPECT_EQ(config.sourcesCount(), 0);
    EXPECT_EQ(config.getProfilesCount(), 2);

    // Again, with no file left: a warning naming the file, and the same load.
    LogCapture log;
    config.resetConfigToDefault();
    ASSERT_TRUE(waitFor([&] { return updated.size() > 1; }));
    const QStringList lines = log.matching("Failed delete default config file at: ");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith("Config::deleteDefaultConfig"));
    EXPECT_TRUE(lines.first().endsWith(file));
    EXPECT_EQ(config.state(), Config::STATE_CANNOT_OPEN);
}

TEST_F(DownloadTest, LoadFromANamedFile)
{
    QFile other(path("other.xml"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(kNewDocument);
    other.close();

    config.load("file:///" + path("other.xml"));
    EXPECT_EQ(config.state(), Config::STATE_OK);
    EXPECT_EQ(config.sourcesCount(), 2);
    EXPECT_EQ(Lib360Utils::instance()->getQSettingsVal("DEFAULT_CONFIG_PATH"), path("other.xml"));

    config.load(path("other.xml"));
    EXPECT_EQ(config.state(), Config::STATE_OK);

    config.load(path("nothing.xml"));
    EXPECT_EQ(config.state(), Config::STATE_CANNOT_OPEN);
    // The name is remembered although the file could not be opened.
    EXPECT_EQ(Lib360Utils::instance()->getQSettingsVal("DEFAULT_CONFIG_PATH"), path("nothing.xml"));
}
