// The cloud firmware-update client against the simulated cloud, on a worker
// thread as the firmware-update facade runs it.

#include "CloudTestKit.h"
#include "cloudapi/CloudFotaUpdateManager.h"

#include <QThread>

using namespace zdtest::cloud;

namespace {

// Text in front of the wait time, which is split into minutes and seconds. A wait of 90 gives "1
// minutes 30 seconds", 60 gives "1 minutes " with its trailing space, 45 gives "45 seconds", and a
// missing header leaves the prefix alone.
const QString kPrefix = QStringLiteral("Too many requests. Please try after ");

// Fixture that keeps the manager on a worker thread while the test stays on its own. ask() posts a
// slot by name and waits until a report lands in one of the two lists; lastStatus() and
// lastUpgrade() then check the newest entry. The worker starts with the first ask(), so a test can
// still change the configuration before that.
class CloudFotaTest : public CloudTest {
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
        // The cloud and the registry get the same token pair, so requests are authorized without a
        // sign-in call, and a test's request count holds only its own requests.
        cloud.setTokens(kDemo, "fota-token", "fota-refresh");
        registry->setTokens("fota-token", "fota-refresh", 3600);
    }
    void TearDown() override
    {
        // The worker ends before the base fixture is torn down, because the manager was handed a
        // raw pointer to the registry.
        stopWorker();
        CloudTest::TearDown();
    }

    void startWorker()
    {
        m_thread = std::make_unique<QThread>();
        // Created without a parent, since Qt refuses to move an object that has one to another
        // thread.
        fota = new CloudFotaUpdateManager(config, registry.get());
        fota->moveToThread(m_thread.get());
        // This connection is what frees the manager: Qt still handles deferred deletion once the
        // thread's event loop has stopped, so the object goes before wait() returns.
        QObject::connect(m_thread.get(), &QThread::finished, fota, &QObject::deleteLater);
        // Reports reach this thread queued, as they reach the firmware-update facade.
        QObject::connect(fota, &CloudFotaUpdateManager::onFotaStatusRecieved, &m_receiver,
                         [this](ZDTypes::FotaRequestResult r, QVariantMap m) {
                             // Runs on the thread of m_receiver, which is the test's, so the lists
                             // need no lock.
                             statuses.append({r, m});
                         });
        QObject::connect(fota, &CloudFotaUpdateManager::onUpgradeStarted, &m_receiver,
                         [this](ZDTypes::FotaRequestResult r, QString t) {
                             upgrades.append({r, t});
                         });
        m_thread->start();
    }
    void stopWorker()
    {
        // Reached with no worker when a test never asked, or when it had already stopped the
        // worker itself.
        if (!m_thread)
            return;
        m_thread->quit();
        // quit() only asks the event loop to end; destroying a QThread that still runs aborts the
        // program, so the wait must come before the reset.
        m_thread->wait();
        // The null pointer makes the next ask() build a new thread and manager. Until then fota
        // points to a deleted object.
        m_thread.reset();
    }

    // Asks on the worker thread and waits for the next report of either kind.
    void ask(const char *slot, const QString &camId)
    {
        if (!m_thread)
            startWorker();
        // Counted before the call is posted, so that a quick report is not missed. With one status
        // and no upgrade so far, the wait ends at a total of two.
        const int before = statuses.size() + upgrades.size();
        QMetaObject::invokeMethod(fota, slot, Qt::QueuedConnection, Q_ARG(QString, camId));
        ASSERT_TRUE(zdtest::waitFor([&] { return statuses.size() + upgrades.size() > before; }));
    }
    QVariantMap lastStatus(ZDTypes::FotaRequestResult expected)
    {
        // Needs at least one report in the list, as last() is not allowed on an empty one.
        EXPECT_EQ(statuses.last().first, expected);
        return statuses.last().second;
    }
    QString lastUpgrade(ZDTypes::FotaRequestResult expected)
    {
        EXPECT_EQ(upgrades.last().first, expected);
        return upgrades.last().second;
    }

    static zd::simcloud::Fault cameraBody(const nimbora::Camera &c)
    {
        zd::simcloud::Fault f;
        f.path = "/api/users/me/cameras/1001";
        f.status = 200;
        f.body = c.SerializeAsString();
        return f;
    }

    CloudFotaUpdateManager *fota = nullptr; // lives on m_thread
    QList<QPair<ZDTypes::FotaRequestResult, QVariantMap>> statuses;
    QList<QPair<ZDTypes::FotaRequestResult, QString>> upgrades;

private:
    // Declared after the lists and before the thread, so it is destroyed after the thread and
    // before the lists its handlers write to.
    QObject m_receiver;
    std::unique_ptr<QThread> m_thread;
};

} // namespace

// The steps depend on each other: the simulated camera goes from state 1 to 4 with the upgrade,
// and later status requests move it on to 0.
TEST_F(CloudFotaTest, StatusAndUpgradeOfACamera)
{
    ask("goGetFotaStatus", "1001");
    QVariantMap status = lastStatus(ZDTypes::FOTA_SUCCESS);
    // Comparing the whole map also catches an extra key, such as an errorMessage on success.
    EXPECT_EQ(status,
              (QVariantMap{
                  {"state", 1}, {"currentVersion", "ZELVO-R1.0.5"}, {"newVersion", "ZELVO-R1.0.6"}, {"message", ""}}));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].method, "GET");
    EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer fota-token");

    cloud.clearRequests();
    ask("goStartUpgrade", "1001");
    EXPECT_EQ(lastUpgrade(ZDTypes::FOTA_SUCCESS), "");
    ASSERT_EQ(cloud.requests().size(), 1u);
    const zd::simcloud::RecordedRequest put = cloud.requests()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/api/users/me/cameras/1001/upgrade");
    EXPECT_EQ(put.body, "id=1001");
    EXPECT_EQ(put.header("Authorization"), "Bearer fota-token");
    EXPECT_EQ(cloud.camera(1001).fotaState, 4);

    // Upgrading already: the service refuses without a text.
    ask("goStartUpgrade", "1001");
    // Lower case here, while the status report for the same condition reads "Error: Invalid
    // State".
    EXPECT_EQ(lastUpgrade(ZDTypes::FOTA_ERROR), "Error: invalid state");
    EXPECT_EQ(statuses.size(), 1) << "upgrade answers never reach the status signal";

    // The upgrade runs on and ends with the record naming the new firmware
    // and offering nothing more.
    ask("goGetFotaStatus", "1001");
    EXPECT_EQ(lastStatus(ZDTypes::FOTA_SUCCESS).value("state"), 4);
    ask("goGetFotaStatus", "1001");
    EXPECT_EQ(lastStatus(ZDTypes::FOTA_SUCCESS),
              (QVariantMap{{"state", 0}, {"currentVersion", "ZELVO-R1.0.6"}, {"newVersion", ""}, {"message", ""}}));

    // A camera id that is not a number is refused before anything is sent.
    cloud.clearRequests();
    ask("goStartUpgrade", "abc");
    EXPECT_EQ(lastUpgrade(ZDTypes::FOTA_ERROR), "Unknown Error");
    // Starts with a valid number, so it is refused only if the whole text is checked, not just its
    // leading digits.
    ask("goGetFotaStatus", "1001/../..");
    EXPECT_EQ(lastStatus(ZDTypes::FOTA_ERROR), (QVariantMap{{"message", "Unknown Error"}}));
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudFotaTest, StatusBodies)
{
    nimbora::Camera bare = camera(1001);
    nimbora::Camera bothErrors = camera(1001);
    auto *st = bothErrors.mutable_camera_status();
    // The result says SUCCESS, yet the expected report is FOTA_ERROR with state 5: a failed
    // upgrade counts as an error whatever the result field says.
    st->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
    st->set_state(nimbora::Camera_CameraFotaStatus::UPGRADE_FAILED);
    st->set_downloaderror(nimbora::Camera_CameraFotaStatus::NO_NETWORK);
    st->set_upgradeerror(nimbora::Camera_CameraFotaStatus::LOW_POWER);
    nimbora::Camera downloadOnly = bothErrors;
    // With both errors set the upgrade error is the one reported; clearing it lets the download
    // error show.
    downloadOnly.mutable_camera_status()->clear_upgradeerror();
    nimbora::Camera invalid = camera(1001);
    invalid.mutable_camera_status()->set_result(nimbora::Camera_CameraFotaStatus::ERROR_INVALID_STATE);
    // A state is set, but a result other than SUCCESS must yield a map with the message alone.
    invalid.mutable_camera_status()->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
    nimbora::Camera unknownWithText = invalid;
    unknownWithText.mutable_camera_status()->set_result(nimbora::Camera_CameraFotaStatus::ERROR_UNKNOWN);
    // The service's own text replaces the built-in one.
    unknownWithText.mutable_camera_status()->set_message("Camera is busy");

    const struct {
        const char *what;
        zd::simcloud::Fault fault;
        ZDTypes::FotaRequestResult result;
        QVariantMap map;
    } cases[] = {
        {"no firmware status",
         cameraBody(bare),
         ZDTypes::FOTA_SUCCESS,
         {{"state", 0}, {"currentVersion", ""}, {"newVersion", ""}, {"message", ""}}},
        {"both errors",
         cameraBody(bothErrors),
         ZDTypes::FOTA_ERROR,
         {{"state", 5},
          {"currentVersion", ""},
          {"newVersion", ""},
          {"message", ""},
          {"errorMessage", "Upgrade Error: "}}},
        {"download error",
         cameraBody(downloadOnly),
         ZDTypes::FOTA_ERROR,
         {{"state", 5},
          {"currentVersion", ""},
          {"newVersion", ""},
          {"message", ""},
          {"errorMessage", "Download Error: "}}},
        {"invalid state", cameraBody(invalid), ZDTypes::FOTA_ERROR, {{"message", "Error: Invalid State"}}},
        {"unknown with text", cameraBody(unknownWithText), ZDTypes::FOTA_ERROR, {{"message", "Camera is busy"}}},
        {"not found",
         zd::simcloud::Fault::notFound("/api/users/me/cameras/1001", "gone"),
         ZDTypes::FOTA_ERROR,
         {{"message", "Unknown Error"}}},
        {"portal page",
         zd::simcloud::Fault::htmlPortal("/api/users/me/cameras/1001"),
         ZDTypes::FOTA_ERROR,
         {{"message", "Unknown Error"}}},
        {"rate limit",
         zd::simcloud::Fault::tooManyRequests("/api/users/me/cameras/1001", 90),
         ZDTypes::FOTA_ERROR,
         {{"message", kPrefix + "1 minutes 30 seconds"}}},
    };
    // One manager serves all the cases, so nothing from one answer may show up in the next report.
    for (const auto &c : cases) {
        cloud.addFault(c.fault);
        ask("goGetFotaStatus", "1001");
        EXPECT_EQ(lastStatus(c.result), c.map) << c.what;
    }
    EXPECT_EQ(upgrades.size(), 0);
}

TEST_F(CloudFotaTest, UpgradeFailuresEachReportOnce)
{
    const struct {
        const char *what;
        zd::simcloud::Fault fault;
        ZDTypes::FotaRequestResult result;
        QString text;
    } cases[] = {
        {"not found", zd::simcloud::Fault::notFound("/api/users/me/cameras/1001/upgrade", ""), ZDTypes::FOTA_ERROR,
         "Unknown Error"},
        {"rate limit 60", zd::simcloud::Fault::tooManyRequests("/api/users/me/cameras/1001/upgrade", 60),
         ZDTypes::FOTA_ERROR, kPrefix + "1 minutes "},
        {"rate limit 45", zd::simcloud::Fault::tooManyRequests("/api/users/me/cameras/1001/upgrade", 45),
         ZDTypes::FOTA_ERROR, kPrefix + "45 seconds"},
        {"rate limit without a header", zd::simcloud::Fault::tooManyRequests("/api/users/me/cameras/1001/upgrade", -1),
         ZDTypes::FOTA_ERROR, kPrefix},
    };
    for (const auto &c : cases) {
        cloud.addFault(c.fault);
        ask("goStartUpgrade", "1001");
        EXPECT_EQ(lastUpgrade(c.result), c.text) << c.what;
    }
    EXPECT_EQ(statuses.size(), 0);
}

TEST_F(CloudFotaTest, TimeOutAndRefusedConnectionReportTimeOutErrorOnce)
{
    // Set before the first ask() creates the manager, and far below the 1500 ms delay, so the
    // time-out comes first.
    config.fotaTimeoutMs = 300;
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras/1001", 1500));
    ask("goGetFotaStatus", "1001");
    // A time-out carries an empty map, without even a message.
    EXPECT_TRUE(lastStatus(ZDTypes::FOTA_TIMEOUT_ERROR).isEmpty());

    // A second request while one is pending gets its own report; the pending one still ends once.
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras/1001/upgrade", 1500));
    // Posted directly, because ask() would wait for the first report. Both calls run in order on
    // the worker, so the status request finds the upgrade pending.
    QMetaObject::invokeMethod(fota, "goStartUpgrade", Qt::QueuedConnection, Q_ARG(QString, "1001"));
    QMetaObject::invokeMethod(fota, "goGetFotaStatus", Qt::QueuedConnection, Q_ARG(QString, "1001"));
    // Two statuses, because the time-out above already left one.
    ASSERT_TRUE(zdtest::waitFor([&] { return upgrades.size() == 1 && statuses.size() == 2; }));
    EXPECT_EQ(lastStatus(ZDTypes::FOTA_ERROR), (QVariantMap{{"message", "Unknown Error"}}));
    EXPECT_EQ(lastUpgrade(ZDTypes::FOTA_TIMEOUT_ERROR), "");
    // Outlasts the 1500 ms delay, so a late reply would show up as an extra report.
    settle(1800);
    EXPECT_EQ(upgrades.size(), 1);
    EXPECT_EQ(statuses.size(), 2);

    // Stopped so that the next ask() builds a manager from the changed address.
    stopWorker();
    ASSERT_TRUE(config.setBaseUrl(QString::fromStdString(zd::simcloud::SimCloud::refusedBaseUrl())));
    ask("goStartUpgrade", "1001");
    EXPECT_EQ(lastUpgrade(ZDTypes::FOTA_TIMEOUT_ERROR), "");
    ask("goGetFotaStatus", "1001");
    EXPECT_TRUE(lastStatus(ZDTypes::FOTA_TIMEOUT_ERROR).isEmpty());
}
