// The how-to playlist against the simulated platform's paged playlist.
#include "SimVideoPlatform.h"
#include "cloudapi/SettingsManager.h"
#include "sharing/YoutubePlaylistManager.h"
#include "support/TestSupport.h"

#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <memory>

using zd::sharing::VideoPlatformConfig;
using zd::simvideo::SimVideoPlatform;

namespace {

// Checks what YoutubePlaylistManager makes of a paged playlist, served by a simulated platform
// over HTTPS on loopback. SetUp prepares a working config, a test then spoils the part it is
// about, and fetch() builds a new manager from the config as it stands, so a change counts from
// the next fetch. What fetch() returns is either the list or the error text, and the test tells
// them apart by converting the QVariant. parseItems is also called directly, with no request at
// all.
class PlaylistTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        // Must come before SettingsManager is made below, so that native-format user settings land
        // under the test's own directory.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path());
        m_savedSsl = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = m_savedSsl;
        trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
        QSslConfiguration::setDefaultConfiguration(trusting);
        ASSERT_TRUE(platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"));
        store = std::make_unique<SettingsManager>();
        config = VideoPlatformConfig::defaults();
        // The address can be built only after start(), when the platform is listening. baseUrl()
        // has to end in a slash for this join to work.
        config.youtubeApiUrl = QUrl(QString::fromStdString(platform.baseUrl()) + "youtube/v3/");
        config.youtubeApiKey = QStringLiteral("test-api-key");
        config.howToPlaylistId = QStringLiteral("PLhowto");
        // Far below the 15 seconds fetch() waits, so a request that gets no answer still ends as
        // an error text.
        config.requestTimeoutMs = 2000;
    }
    void TearDown() override
    {
        manager.reset();
        platform.stop();
        QSslConfiguration::setDefaultConfiguration(m_savedSsl);
    }

    // The list, or the error text, of one request.
    QVariant fetch(const QString &token = QString())
    {
        manager = std::make_unique<YoutubePlaylistManager>(store.get());
        manager->setConfig(config);
        // The lambda keeps its own copy of the token, because the manager outlives this call.
        manager->setTokenSource([token] { return token; });
        QSignalSpy got(manager.get(), &YoutubePlaylistManager::playListGot);
        QSignalSpy error(manager.get(), &YoutubePlaylistManager::playListError);
        manager->getPlaylistHowTo();
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value. If neither signal comes, the result is an invalid QVariant, which reads as an
        // empty list and an empty text.
        EXPECT_TRUE(zdtest::waitFor([&] { return got.count() + error.count() > 0; }, 15000));
        return got.isEmpty() ? (error.isEmpty() ? QVariant() : error.first().at(0)) : got.first().at(0);
    }

    SimVideoPlatform platform;
    std::unique_ptr<SettingsManager> store;
    std::unique_ptr<YoutubePlaylistManager> manager;
    VideoPlatformConfig config;

private:
    QSslConfiguration m_savedSsl;
};

TEST_F(PlaylistTest, FirstFiftyItemsWithHttpsLinksAndTheKeyInAHeader)
{
    platform.setPlaylist("PLhowto", 60);
    const QVariantList list = fetch().toList();
    ASSERT_EQ(list.size(), 50);
    const QVariantMap first = list.at(0).toMap();
    EXPECT_EQ(first.value("id").toString(), "https://www.youtube.com/watch?v=vid1");
    EXPECT_EQ(first.value("title").toString(), "Video 1");
    EXPECT_TRUE(first.value("url").toString().startsWith("https://127.0.0.1:"));
    // An item without the large picture has an empty one.
    EXPECT_EQ(list.at(2).toMap().value("url").toString(), "");
    // The check above would also pass with the key missing, as value() then gives an empty string.
    // This one proves that the key is there.
    EXPECT_TRUE(list.at(2).toMap().contains("url"));
    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1u);
    const QUrlQuery query(QString::fromStdString(requests.front().query));
    EXPECT_EQ(query.queryItemValue("maxResults"), "50");
    EXPECT_EQ(query.queryItemValue("part"), "contentDetails,snippet");
    EXPECT_FALSE(query.hasQueryItem("key"));
    EXPECT_EQ(requests.front().query.find("test-api-key"), std::string::npos);

    // Without a key a signed-in account's token serves, in the header.
    config.youtubeApiKey.clear();
    // Without this, front() below would be the request of the first fetch.
    platform.clearRequests();
    const QVariant refused = fetch(QStringLiteral("not-a-token"));
    EXPECT_EQ(refused.toString(), YoutubePlaylistManager::kNetworkErrorText);
    EXPECT_EQ(platform.requests().front().authorization, "Bearer not-a-token");
}

TEST_F(PlaylistTest, ItemsAsTheyCome)
{
    // The delimiter j is needed because the text holds a parenthesis followed by a quote, after
    // alert(1), which would end a plain raw string.
    const QByteArray body = R"j({"items":[{"kind":"x"},
        {"snippet":{"title":"T","thumbnails":{"maxres":{"url":"javascript:alert(1)"}}}},
        {"snippet":{"resourceId":{"videoId":"a&b"},"thumbnails":{"high":{"url":"https://h"}}}}]})j";
    const QVariantList list = YoutubePlaylistManager::parseItems(body, "https://watch.example/?v=");
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list.at(0).toMap(), QVariantMap({{"url", QString()}}));
    EXPECT_EQ(list.at(1).toMap().value("url").toString(), "") << "not a picture address";
    // The ampersand has to become %26, or "b" would be read as a parameter of its own.
    EXPECT_EQ(list.at(2).toMap().value("id").toString(), "https://watch.example/?v=a%26b");
    EXPECT_TRUE(YoutubePlaylistManager::parseItems("<html>", "w").isEmpty());
}

TEST_F(PlaylistTest, Failures)
{
    // Nothing to ask with, and nothing to ask for: said before any request.
    config.youtubeApiKey.clear();
    EXPECT_TRUE(fetch().toString().contains("\"youtubeApiKey\""));
    config.youtubeApiKey = QStringLiteral("k");
    config.howToPlaylistId.clear();
    EXPECT_TRUE(fetch().toString().contains("\"howToPlaylistId\""));
    EXPECT_TRUE(platform.requests().empty());
    // An unknown playlist and a platform out of reach.
    config.howToPlaylistId = QStringLiteral("PLother");
    EXPECT_EQ(fetch().toString(), YoutubePlaylistManager::kNetworkErrorText);
    config.youtubeApiUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(zdtest::unusedLoopbackPort()));
    EXPECT_EQ(fetch().toString(), YoutubePlaylistManager::kNetworkErrorText);
}

} // namespace
