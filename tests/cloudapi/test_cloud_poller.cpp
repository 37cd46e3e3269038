// The background camera-list poller, alone and driven by the registry's poll
// cycle, against the simulated cloud.

#include "CloudTestKit.h"
#include "cloudapi/UpdateCameraListThread.h"
#include "support/LogCapture.h"

#include <chrono>

using namespace zdtest::cloud;

namespace {

// registry, cloud and config come from the CloudTest base. The tests either hand a poller to the
// registry and let its cycle drive the fetches, or keep one local and trigger each fetch by hand.
class CloudPollerTest : public CloudTest {
protected:
    // The demo account signed in with a fresh token and its lists loaded.
    void signInWithLists()
    {
        // The simulated cloud learns the token before the registry gets it, so a request carrying
        // it can be recognised from the start. The registry's own camera copy is still empty after
        // this; the timeout and stop tests depend on that.
        registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
        cloud.setTokens(kDemo, "poll-token", "poll-refresh");
        registry->setTokens("poll-token", "poll-refresh", 3600);
    }
    // The caller owns the poller, which holds only a plain pointer to the registry and must not
    // outlive it. Change config before calling this, as the timeout test does.
    std::unique_ptr<UpdateCameraListThread> makePoller()
    {
        return std::make_unique<UpdateCameraListThread>(config, registry.get());
    }
};

} // namespace

TEST_F(CloudPollerTest, PollCycleFetchesWithTheBearerTokenAndPausesBetweenFetches)
{
    signInWithLists();
    // Poller, interval and spy are all in place before the cycle starts, so the first fetch
    // already uses them and its report is counted.
    registry->setCameraListPoller(makePoller());
    registry->setPollInterval(400);
    QSignalSpy updated(registry.get(), &ZDProfileManager::cameraListUpdated);
    registry->startUpdatePreview();
    ASSERT_TRUE(zdtest::waitFor([&] { return updated.count() >= 1; }));
    const auto first = cloud.requestsTo("/api/users/me/cameras");
    ASSERT_GE(first.size(), 1u);
    EXPECT_EQ(first[0].method, "GET");
    EXPECT_EQ(first[0].header("Authorization"), "Bearer poll-token");
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
    EXPECT_EQ(registry->sharedCamerasCopy().size(), 1);

    // The next fetch follows the pause, and so on while the cycle runs.
    ASSERT_TRUE(zdtest::waitFor([&] { return updated.count() >= 3; }));
    registry->stopUpdatePreview();
    // A fetch under way at the stop gets 300 ms to finish before the two counts are taken as the
    // baseline.
    settle(300);
    const size_t fetches = cloud.requestsTo("/api/users/me/cameras").size();
    const int reports = updated.count();
    // 900 ms is more than two pauses of 400 ms, so a cycle that was still running would show up as
    // a further fetch.
    settle(900);
    EXPECT_EQ(cloud.requestsTo("/api/users/me/cameras").size(), fetches) << "stopped: no further fetch";
    EXPECT_EQ(updated.count(), reports);
}

// Every fetch is reported once; only a 2xx camera list reaches the registry.
TEST_F(CloudPollerTest, FailedFetchesKeepTheListsAndStillReport)
{
    signInWithLists();
    // This poller is not given to the registry, so a fetch happens only when the test asks for one
    // and the reports can be counted exactly.
    auto poller = makePoller();
    QSignalSpy reports(poller.get(), &CameraListPoller::cameraListGetted);
    // A good fetch first fills the list with two cameras; otherwise a list that was kept could not
    // be told from one that was never loaded.
    poller->getCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return reports.count() == 1; }));
    settle(50);
    ASSERT_EQ(registry->ownCamerasCopy().size(), 2);

    zd::simcloud::Fault emptyList;
    emptyList.path = "/api/users/me/cameras";
    emptyList.status = 200;
    // The empty list has to stay last: it brings the own cameras down to 0, and the rows expecting
    // 2 would fail after it.
    const struct {
        const char *what;
        zd::simcloud::Fault fault;
        int ownAfter;
    } cases[] = {
        {"expired token", zd::simcloud::Fault::status401("/api/users/me/cameras"), 2},
        {"captive portal page", zd::simcloud::Fault::htmlPortal("/api/users/me/cameras"), 2},
        {"redirect", zd::simcloud::Fault::redirect("/api/users/me/cameras", "http://127.0.0.1:1/"), 2},
        {"not found", zd::simcloud::Fault::notFound("/api/users/me/cameras", "gone"), 2},
        // An empty body is a valid, empty list.
        {"empty list", emptyList, 0},
    };
    // Starts at 1 for the good fetch above and ends at 6 after the five cases.
    int expected = 1;
    for (const auto &c : cases) {
        cloud.addFault(c.fault);
        poller->getCameraList();
        ++expected;
        ASSERT_TRUE(zdtest::waitFor([&] { return reports.count() == expected; })) << c.what;
        settle(50);
        EXPECT_EQ(registry->ownCamerasCopy().size(), c.ownAfter) << c.what;
    }
    // The waits end as soon as the count matches, so a second report for the last fetch could only
    // be seen after a further pause.
    settle(300);
    EXPECT_EQ(reports.count(), expected) << "one report per fetch";
}

TEST_F(CloudPollerTest, TimedOutFetchIsAbortedAndReportedOnce)
{
    signInWithLists();
    // The reply is held back for 1500 ms, five times this timeout, so the timeout surely comes
    // first.
    config.pollTimeoutMs = 300;
    auto poller = makePoller();
    QSignalSpy reports(poller.get(), &CameraListPoller::cameraListGetted);
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras", 1500));
    poller->getCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return reports.count() == 1; }));
    // Outlasts the delayed reply, which would otherwise arrive unnoticed as a second report or a
    // filled list.
    settle(1600);
    EXPECT_EQ(reports.count(), 1);
    EXPECT_TRUE(registry->ownCamerasCopy().isEmpty());
}

TEST_F(CloudPollerTest, StopDuringAFetchAbortsItWithoutAReport)
{
    signInWithLists();
    LogCapture log;
    auto poller = makePoller();
    QSignalSpy reports(poller.get(), &CameraListPoller::cameraListGetted);
    poller->stopCameraList(); // idle: only the first line
    // The text is matched literally, class name included, so rewording that log line breaks this
    // wait.
    ASSERT_TRUE(zdtest::waitFor([&] { return log.contains("void UpdateCameraListManager::stopUpdateCameraList()"); }));
    settle(100);
    EXPECT_FALSE(log.contains("abort"));

    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras", 1000));
    poller->getCameraList();
    // Stopping only once the request has reached the cloud makes sure that a running fetch is hit,
    // not one still about to start.
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/api/users/me/cameras").empty(); }));
    poller->stopCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return log.contains("reply deleted"); }));
    EXPECT_TRUE(log.contains("abort"));
    // Longer than the 1000 ms delay, so a reply that survived the abort would have been reported
    // by now.
    settle(1300);
    EXPECT_EQ(reports.count(), 0);
    EXPECT_TRUE(registry->ownCamerasCopy().isEmpty());

    // A new fetch after the stop is reported again.
    poller->getCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return reports.count() == 1; }));
}

TEST_F(CloudPollerTest, SignedOutCycleFetchesNothingAndShutdownDoesNotHang)
{
    registry->setCameraListPoller(makePoller());
    registry->startUpdatePreview();
    EXPECT_TRUE(registry->updatePreviewIsStarted());
    // No account is signed in, so the running cycle must send no request to any path, not just to
    // the camera list.
    settle(500);
    EXPECT_TRUE(cloud.requests().empty());
    registry->stopUpdatePreview();
    EXPECT_FALSE(registry->updatePreviewIsStarted());

    // Destroyed in the middle of a fetch: the fetch is given up, so the
    // bounded wait ends well inside its bound, with no worker left behind.
    signInWithLists();
    auto poller = makePoller();
    // The reply comes only after four times the shutdown bound, so it cannot be what ends the
    // fetch in time.
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras", 4 * UpdateCameraListThread::kShutdownWaitMs));
    poller->getCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/api/users/me/cameras").empty(); }));
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    // Runs the destructor here, between the two clock readings, so that only the shutdown is
    // measured.
    poller.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // A liveness bound, not a speed figure.
    EXPECT_LT(took, UpdateCameraListThread::kShutdownWaitMs / 2);
    EXPECT_FALSE(log.containsText("did not end in time"));
}
