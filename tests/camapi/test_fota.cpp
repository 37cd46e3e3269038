// Camera firmware update over RPC and its facade, against the simulated
// camera: the answer table, refusals, an upgrade walked through to the
// reboot, and the watchdog that replaces a worker whose camera hangs.

#include "camapi/FotaManager.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include "SimCam.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using zd::simcam::SimCamOptions;

class FotaTest : public ::testing::Test {
protected:
    void startCamera(SimCamOptions options, bool eventMode = true)
    {
        options.code = "CODE7777";
        m_cam = std::make_unique<zd::simcam::SimCam>(std::move(options));
        ASSERT_TRUE(m_cam->start()) << m_cam->error();
        m_registry.addOneCamera("127.0.0.1", "7", "CODE7777", "Home");
        m_facade = std::make_unique<FotaManager>(&m_registry, &m_store);
        m_facade->setCameraPort(m_cam->port());
        m_status = std::make_unique<QSignalSpy>(m_facade.get(), &FotaManager::fotaStatusRecieved);
        m_upgrade = std::make_unique<QSignalSpy>(m_facade.get(), &FotaManager::upgradeStarted);
        m_facade->init(eventMode);
    }

    std::pair<int, QVariantMap> status(const QString &id = "7")
    {
        const int before = m_status->count();
        m_facade->getFotaStatus(id);
        if (!zdtest::waitFor([&] { return m_status->count() > before; }, 20000))
            return {-1, {}};
        const QList<QVariant> a = m_status->at(before);
        return {a.at(0).value<ZDTypes::FotaRequestResult>(), a.at(1).toMap()};
    }

    std::pair<int, QString> upgrade()
    {
        const int before = m_upgrade->count();
        m_facade->startUpgrade("7");
        if (!zdtest::waitFor([&] { return m_upgrade->count() > before; }, 20000))
            return {-1, {}};
        const QList<QVariant> a = m_upgrade->at(before);
        return {a.at(0).value<ZDTypes::FotaRequestResult>(), a.at(1).toString()};
    }

    SettingsManager m_store;
    ZDProfileManager m_registry{&m_store};
    std::unique_ptr<zd::simcam::SimCam> m_cam;
    std::unique_ptr<FotaManager> m_facade;
    std::unique_ptr<QSignalSpy> m_status;
    std::unique_ptr<QSignalSpy> m_upgrade;
};

TEST_F(FotaTest, StatusAnswersFollowTheCamerasResult)
{
    struct Case {
        const char *name;
        int statusResult;
        std::string failure;
        std::string message;
        int result;
        QVariantMap map;
    };
    const Case cases[] = {
        {"update offered",
         1,
         "",
         "",
         ZDTypes::FOTA_SUCCESS,
         {{"state", 1}, {"currentVersion", "ZELVO-R1.0.9"}, {"newVersion", "ZELVO-R1.0.12"}, {"message", ""}}},
        {"both errors: the upgrade error wins",
         1,
         "both",
         "",
         ZDTypes::FOTA_ERROR,
         {{"state", 1},
          {"currentVersion", "ZELVO-R1.0.9"},
          {"newVersion", "ZELVO-R1.0.12"},
          {"message", "Upgrade Error"}}},
        {"invalid state without text", 101, "", "", ZDTypes::FOTA_ERROR, {{"message", "Error: Invalid State"}}},
        {"unknown error with text", 200, "", "disk gone", ZDTypes::FOTA_ERROR, {{"message", "disk gone"}}},
        {"unknown error without text", 200, "", "", ZDTypes::FOTA_ERROR, {{"message", "Unknown Error"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimCamOptions options;
        options.firmwareStatusResult = c.statusResult;
        options.firmwareFailure = c.failure;
        options.firmwareMessage = c.message;
        startCamera(options);
        const auto [result, map] = status();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(map, c.map);
    }
}

TEST_F(FotaTest, RefusedCodeAndUnknownCameraAreNeverSuccess)
{
    startCamera({});
    // The account holds a code the camera does not take.
    m_registry.updateSettingsForEventMode({{"id", 7}, {"bluetoothPassword", "WRONG123"}});
    auto [result, map] = status();
    EXPECT_EQ(result, ZDTypes::FOTA_ERROR);
    EXPECT_EQ(map.value("message").toString(), "Access denied");
    EXPECT_FALSE(map.contains("state"));

    const auto [upgradeResult, text] = upgrade();
    EXPECT_EQ(upgradeResult, ZDTypes::FOTA_ERROR);
    EXPECT_EQ(text, "Access denied");
    EXPECT_EQ(m_cam->upgradeCalls(), 0);

    // An id the account does not know has no address: no answer can come.
    std::tie(result, map) = status("99");
    EXPECT_EQ(result, ZDTypes::FOTA_TIMEOUT_ERROR);
    EXPECT_TRUE(map.isEmpty());
}

TEST_F(FotaTest, UpgradeRunsThroughTheRebootToTheNewVersion)
{
    SimCamOptions options;
    options.firmwareRebootCalls = 2;
    startCamera(options);
    EXPECT_EQ(upgrade(), std::make_pair(int(ZDTypes::FOTA_SUCCESS), QString()));
    QList<int> states;
    int timeouts = 0;
    for (int i = 0; i < 10; ++i) {
        const auto [result, map] = status();
        if (result == ZDTypes::FOTA_TIMEOUT_ERROR) {
            ++timeouts;
            continue;
        }
        ASSERT_EQ(result, ZDTypes::FOTA_SUCCESS) << map.value("message").toString().toStdString();
        states << map.value("state").toInt();
        if (map.value("state").toInt() == ZDTypes::NO_UPDATE) {
            EXPECT_EQ(map.value("currentVersion").toString(), "ZELVO-R1.0.12");
            break;
        }
    }
    EXPECT_EQ(states,
              (QList<int>{ZDTypes::DOWNLOADING, ZDTypes::READY_TO_UPGRADE, ZDTypes::UPGRADING, ZDTypes::NO_UPDATE}));
    EXPECT_EQ(timeouts, 2);
    // A second upgrade on the same version is the camera's invalid state.
    EXPECT_EQ(upgrade(), std::make_pair(int(ZDTypes::FOTA_ERROR), QString("Error: Invalid State")));
}

TEST_F(FotaTest, FailedStepsReportTheirError)
{
    for (const char *failure : {"download", "upgrade"}) {
        SCOPED_TRACE(failure);
        SimCamOptions options;
        options.firmwareFailure = failure;
        startCamera(options);
        ASSERT_EQ(upgrade().first, ZDTypes::FOTA_SUCCESS);
        QString message;
        for (int i = 0; i < 6 && message.isEmpty(); ++i) {
            const auto [result, map] = status();
            if (result == ZDTypes::FOTA_ERROR)
                message = map.value("message").toString();
        }
        EXPECT_EQ(message, std::string(failure) == "download" ? "Download Error" : "Upgrade Error");
    }
}

// The watchdog answers a hung request once, and the next request reaches
// a fresh worker; whatever the old one says late is dropped.
TEST_F(FotaTest, HungCameraGivesOneTimeoutAndAFreshWorker)
{
    startCamera({});
    m_facade->setCallBoundMs(60000);
    m_facade->init(true);
    m_cam->setFault(zd::simcam::Fault::Hang, 2);
    const auto [result, map] = status();
    EXPECT_EQ(result, ZDTypes::FOTA_TIMEOUT_ERROR);
    EXPECT_TRUE(map.isEmpty());
    EXPECT_EQ(upgrade(), std::make_pair(int(ZDTypes::FOTA_TIMEOUT_ERROR), QString()));

    EXPECT_EQ(status().first, ZDTypes::FOTA_SUCCESS);
    // Nothing further arrives from the abandoned workers.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(m_status->count(), 2);
    EXPECT_EQ(m_upgrade->count(), 1);
}

TEST_F(FotaTest, CloudModeHasNoWatchdogAndDeinitIsIdempotent)
{
    startCamera({}, false);
    EXPECT_FALSE(m_facade->hasWatchdog());
    m_facade->stopTimer();
    m_facade->deinit();
    m_facade->deinit();
    EXPECT_FALSE(m_facade->isInitialised());
    // Uninitialised: the request reaches no worker and gets no answer.
    m_facade->getFotaStatus("7");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(m_status->count(), 0);
    m_facade->init(true);
    EXPECT_TRUE(m_facade->hasWatchdog());
}

} // namespace
