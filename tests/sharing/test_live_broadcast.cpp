// Live broadcasts against the simulated platform over HTTPS on loopback:
// the requests a broadcast is made of, its life cycle to live and to its
// end, continuing a broadcast of the channel, and every failure told once.
// The ingestion itself (the player's encoder into nginx) is the player
// tests' part; here a stream counts as active once its address was handed
// to the player.
#include "SignedInPlatform.h"
#include "media/encoder/StreamingQualities.h"
#include "sharing/LiveStreamManager.h"
#include "support/LogCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using zd::simvideo::SimVideoPlatform;

namespace {

const QString kIngest = QStringLiteral("rtmp://127.0.0.1:1935/live2/");

class LiveBroadcast : public zdtest::sharing::SignedInPlatform {
protected:
    void SetUp() override
    {
        SignedInPlatform::SetUp();
        if (HasFatalFailure())
            return;
        StreamingQualities::instance()->updateQualityList(false);
        zd::sharing::VideoPlatformConfig c = config();
        c.youtubeIngestUrl = kIngest;
        manager = std::make_unique<LiveStreamManager>(social(), m_session->store.get());
        manager->setConfig(c);
        manager->setTimings(200, 5000, 30000);
        errors = std::make_unique<QSignalSpy>(manager.get(), &LiveStreamManager::errorLiveStream);
        starts = std::make_unique<QSignalSpy>(manager.get(), &LiveStreamManager::needStartLiveStream);
        started = std::make_unique<QSignalSpy>(manager.get(), &LiveStreamManager::liveStreamIsStarted);
        viewers = std::make_unique<QSignalSpy>(manager.get(), &LiveStreamManager::viewersCountRecieved);
        // The player's output reaches the ingest once it has the address.
        platform().setIngestProbe([this](const std::string &key) { return active.count(key) > 0; });
        QObject::connect(manager.get(), &LiveStreamManager::needStartLiveStream, [this](const QString &url, int, int) {
            active.insert(url.section(QLatin1Char('/'), -1).toStdString());
        });
    }
    void TearDown() override
    {
        platform().setIngestProbe(nullptr);
        manager.reset();
        SignedInPlatform::TearDown();
    }
    QString lastError() const { return errors->isEmpty() ? QString() : errors->last().at(0).toString(); }
    QJsonObject bodyOf(const std::string &path)
    {
        for (const auto &r : m_session->platform.requests())
            if (r.path == path && r.method == "POST")
                return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        return QJsonObject();
    }

    std::unique_ptr<LiveStreamManager> manager;
    std::unique_ptr<QSignalSpy> errors;
    std::unique_ptr<QSignalSpy> starts;
    std::unique_ptr<QSignalSpy> started;
    std::unique_ptr<QSignalSpy> viewers;
    std::set<std::string> active; // stream keys the player streams to
};

// A new broadcast: what the platform is sent (the texts as typed, the
// privacy, the 360 projection, the start time in UTC with milliseconds, the
// row's resolution at 30 fps), the address and size the player gets, then
// ready, testing, live with viewer counts, and the end by the user.
TEST_F(LiveBroadcast, NewBroadcastGoesLiveWithViewersAndEndsWhenStopped)
{
    LogCapture log;
    platform().setViewers(7);
    const QString title = QStringLiteral("Roof \"cam\" DESCRIPTION");
    const QString description = QStringLiteral("line\none\ttab \\ TITLE");
    manager->startLiveBroadcasts(title, description, 3, 1);
    ASSERT_TRUE(zdtest::waitFor([&] { return viewers->count() >= 2 || !errors->isEmpty(); }, 30000))
        << lastError().toStdString();
    ASSERT_TRUE(errors->isEmpty()) << lastError().toStdString();

    const QJsonObject broadcast = bodyOf("/youtube/v3/liveBroadcasts");
    EXPECT_EQ(broadcast["snippet"].toObject()["title"].toString(), title);
    EXPECT_EQ(broadcast["snippet"].toObject()["description"].toString(), description);
    EXPECT_EQ(broadcast["status"].toObject()["privacyStatus"].toString(), "unlisted");
    EXPECT_EQ(broadcast["contentDetails"].toObject()["projection"].toString(), "360");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(broadcast["snippet"].toObject()["scheduledStartTime"].toString())
                    .hasMatch());
    const QJsonObject stream = bodyOf("/youtube/v3/liveStreams");
    EXPECT_EQ(stream["cdn"].toObject()["resolution"].toString(), "720p");
    EXPECT_EQ(stream["cdn"].toObject()["frameRate"].toString(), "30fps");

    ASSERT_EQ(starts->count(), 1);
    const auto s = platform().streams();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(starts->first().at(0).toString(), kIngest + QString::fromStdString(s.front().streamName));
    EXPECT_EQ(starts->first().at(1).toInt(), 1280);
    EXPECT_EQ(starts->first().at(2).toInt(), 720);
    EXPECT_EQ(started->count(), 1);
    EXPECT_EQ(viewers->first().at(0).toString(), "7");
    EXPECT_TRUE(manager->broadcastIsLive());
    const auto b = platform().broadcasts().front();
    EXPECT_EQ(b.lifeCycleSeen, (std::vector<std::string>{"created", "ready", "testing", "liveStarting", "live"}));
    EXPECT_EQ(manager->getUrlCurrentStream(), QString::fromLatin1(kWatch) + QString::fromStdString(b.id));

    manager->stopLiveStream();
    manager->stopTimer();
    ASSERT_TRUE(zdtest::waitFor([&] { return platform().broadcasts().front().lifeCycle == "complete"; }, 10000));
    ASSERT_TRUE(zdtest::waitFor([&] { return manager->reqState() == LiveStreamManager::NO_WORK; }, 10000));
    EXPECT_FALSE(manager->broadcastIsLive());
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
    EXPECT_FALSE(log.containsText(QString::fromStdString(s.front().streamName))) << "the stream key was logged";
}

// The platform ends a live broadcast: the manager says so once and polls
// no more.
TEST_F(LiveBroadcast, BroadcastEndedByThePlatformIsCompleted)
{
    QSignalSpy completed(manager.get(), &LiveStreamManager::streamIsCompleted);
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return started->count() == 1; }, 30000)) << lastError().toStdString();
    platform().completeBroadcast(platform().broadcasts().front().id);
    ASSERT_TRUE(zdtest::waitFor([&] { return completed.count() == 1; }, 10000));
    const size_t requests = platform().requests().size();
    zdtest::waitFor([] { return false; }, 800);
    EXPECT_EQ(platform().requests().size(), requests);
    EXPECT_EQ(completed.count(), 1);
}

// Each failure of a new broadcast is told once: the channel without live
// streaming, the platform's own message, no answer at all, a stream that
// never arrives; a stop before going live leaves no late time-out behind.
TEST_F(LiveBroadcast, FailuresOfANewBroadcastAreToldOnce)
{
    QSignalSpy permission(manager.get(), &LiveStreamManager::permisionError);
    SimVideoPlatform::Script notEnabled;
    notEnabled.liveNotEnabled = true;
    platform().setScript(notEnabled);
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return permission.count() == 1; }, 10000));

    SimVideoPlatform::Script refused;
    refused.liveStatus = 400;
    refused.liveMessage = "Title is too long.";
    platform().setScript(refused);
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return errors->count() == 1; }, 10000));
    EXPECT_EQ(lastError(), "Title is too long.");

    SimVideoPlatform::Script silent;
    silent.hangLive = true;
    platform().setScript(silent);
    manager->setTimings(200, 700, 30000);
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return errors->count() == 2; }, 10000));
    EXPECT_EQ(lastError(), QString::fromLatin1(LiveStreamManager::kNetworkErrorText));
    platform().setScript({});

    // The stream never arrives at the ingest.
    platform().setIngestProbe([](const std::string &) { return false; });
    manager->setTimings(200, 5000, 1500);
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return errors->count() == 3; }, 15000));
    EXPECT_EQ(lastError(), QString::fromLatin1(LiveStreamManager::kStartTimeoutText));
    EXPECT_EQ(started->count(), 0);

    // Stopped before it went live: no time-out comes after.
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return starts->count() == 2; }, 10000));
    manager->stopTimer();
    zdtest::waitFor([] { return false; }, 2500);
    EXPECT_EQ(errors->count(), 3) << lastError().toStdString();
    EXPECT_EQ(permission.count(), 1);
}

// A redirect is not followed, and is not an answer either: the list and a
// new broadcast each end with it said once, never as an empty list or a
// broadcast without an id that goes on.
TEST_F(LiveBroadcast, RedirectIsToldAsTheErrorItIs)
{
    QSignalSpy lists(manager.get(), &LiveStreamManager::listOfBroadcastsRecieved);
    SimVideoPlatform::Script redirect;
    redirect.liveRedirect = 307;
    platform().setScript(redirect);
    const struct {
        const char *what;
        std::function<void()> ask;
    } cases[] = {
        {"the live list", [&] { manager->getListOfBroadcasts(); }},
        {"a new broadcast", [&] { manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errors->clear();
        platform().clearRequests();
        c.ask();
        ASSERT_TRUE(zdtest::waitFor([&] { return !errors->isEmpty(); }, 10000));
        zdtest::waitFor([] { return false; }, 500);
        EXPECT_EQ(errors->count(), 1);
        EXPECT_TRUE(lastError().contains(QStringLiteral("redirect (HTTP 307)"))) << lastError().toStdString();
        EXPECT_EQ(platform().requests().size(), 1u) << "nothing asked after the redirect";
        EXPECT_EQ(manager->reqState(), LiveStreamManager::NO_WORK);
    }
    EXPECT_EQ(lists.count(), 0);
    EXPECT_EQ(starts->count(), 0);
    platform().setScript({});
}

// An access token the platform no longer takes is renewed with the kept
// refresh token and the request made again; a sign-in that cannot be
// renewed is told, once.
TEST_F(LiveBroadcast, ExpiredTokenIsRenewedOnceAndAFailedRenewalIsTold)
{
    platform().revokeAccessTokens();
    const QString before = social()->googleAccessToken();
    manager->getListOfBroadcasts();
    QSignalSpy lists(manager.get(), &LiveStreamManager::listOfBroadcastsRecieved);
    ASSERT_TRUE(zdtest::waitFor([&] { return lists.count() == 1 || !errors->isEmpty(); }, 20000));
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
    EXPECT_NE(social()->googleAccessToken(), before);

    platform().revokeTokens();
    manager->startLiveBroadcasts(QStringLiteral("T"), QStringLiteral("D"), 1, 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return !errors->isEmpty(); }, 20000));
    zdtest::waitFor([] { return false; }, 1000);
    EXPECT_EQ(errors->count(), 1);
    EXPECT_EQ(starts->count(), 0);
}

// Continuing: the list keeps only the live broadcasts; a broadcast whose
// stream has no quality row here is refused, one that has is streamed to
// at its row's size and polled until live.
TEST_F(LiveBroadcast, ContinuingABroadcastOfTheChannel)
{
    const std::string live = platform().addBroadcast("Garden", "live", "1080p", "2026-03-04T05:06:07.089Z");
    platform().addBroadcast("Done", "complete", "1080p", "2026-03-04T05:06:07.089Z");
    platform().addBroadcast("Soon", "ready", "720p", "2026-03-04T05:06:07.089Z");
    const std::string big = platform().addBroadcast("Wide", "live", "1440p", "2026-03-04T05:06:07Z");
    QSignalSpy lists(manager.get(), &LiveStreamManager::listOfBroadcastsRecieved);
    QSignalSpy received(manager.get(), &LiveStreamManager::liveStreamRecieved);
    manager->getListOfBroadcasts();
    ASSERT_TRUE(zdtest::waitFor([&] { return lists.count() == 1; }, 10000));
    const QVariantList list = lists.first().at(0).toList();
    ASSERT_EQ(list.size(), 2);
    const QVariantMap garden = list.at(0).toMap();
    EXPECT_EQ(garden["title"].toString(), "Garden");
    EXPECT_EQ(garden["id"].toString().toStdString(), live);
    EXPECT_FALSE(garden["publishedAt"].toString().isEmpty());
    EXPECT_TRUE(list.at(1).toMap()["publishedAt"].toString().isEmpty()) << "no milliseconds, no time";

    manager->getLiveStream(list.at(1).toMap()["boundStream_id"].toString(), QString::fromStdString(big));
    ASSERT_TRUE(zdtest::waitFor([&] { return received.count() == 1; }, 10000));
    EXPECT_FALSE(received.first().at(0).toBool());
    EXPECT_EQ(starts->count(), 0);

    manager->getLiveStream(garden["boundStream_id"].toString(), garden["id"].toString());
    ASSERT_TRUE(zdtest::waitFor([&] { return received.count() == 2 && started->count() == 1; }, 10000));
    EXPECT_TRUE(received.last().at(0).toBool());
    ASSERT_EQ(starts->count(), 1);
    EXPECT_TRUE(starts->first().at(0).toString().startsWith(QStringLiteral("rtmp://127.0.0.1/live2/")));
    EXPECT_EQ(starts->first().at(1).toInt(), 1920);
    EXPECT_EQ(starts->first().at(2).toInt(), 1080);
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
    // No transition was asked for: the broadcast was live already.
    for (const auto &r : platform().requests())
        EXPECT_EQ(r.path.find("transition"), std::string::npos);
}

} // namespace
