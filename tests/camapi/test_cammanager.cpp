// The camera command front and worker against the simulated camera: what
// reaches the camera, the answer maps, refusals, the busy gate, pauses and
// the watchdog that replaces a stuck worker.

#include "camapi/CamManager.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/SocketRpc.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include "NetNamespace.h"
#include "SimCam.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class CamManagerTest : public ::testing::Test {
protected:
    void SetUp() override { startCamera({}); }

    void startCamera(zd::simcam::SimCamOptions options)
    {
        m_front.reset();
        m_cam.reset();
        m_cam = std::make_unique<zd::simcam::SimCam>(std::move(options));
        ASSERT_TRUE(m_cam->start()) << m_cam->error();
        m_front = std::make_unique<CamManager>(&m_registry, &m_store);
        m_front->setCameraPorts(m_cam->port(), m_cam->port());
        m_answers = std::make_unique<QSignalSpy>(m_front.get(), &CamManager::methodAnswered);
        m_states = std::make_unique<QSignalSpy>(m_front.get(), &CamManager::camManagerStateChanged);
    }

    // Calls and waits for the one answer.
    QVariantMap run(CamAlg::METHOD_NAME method, const QVariantMap &map = {}, int timeoutMs = 20000)
    {
        const int before = m_answers->count();
        m_front->callMethod(method, map);
        if (!zdtest::waitFor([&] { return m_answers->count() > before; }, timeoutMs))
            return {{"timedOut", true}};
        const QList<QVariant> a = m_answers->at(before);
        EXPECT_EQ(a.at(0).value<CamAlg::METHOD_NAME>(), method);
        return a.at(1).toMap();
    }

    SettingsManager m_store;
    ZDProfileManager m_registry{&m_store};
    std::unique_ptr<zd::simcam::SimCam> m_cam;
    std::unique_ptr<CamManager> m_front;
    std::unique_ptr<QSignalSpy> m_answers;
    std::unique_ptr<QSignalSpy> m_states;
};

// The host rule: USB forward with "localHost", else the account's address
// on the LAN port; the account's code goes with both.
TEST_F(CamManagerTest, CameraSettingsReachTheCameraWithTheAccountCode)
{
    zd::simcam::SimCamOptions options;
    options.code = "CODE7777";
    startCamera(options);
    m_registry.addOneCamera("127.0.0.1", "7", "CODE7777", "Home");
    const int usb = m_cam->port();
    struct Case {
        const char *name;
        QVariantMap request;
        int lanPort, usbPort;
        int result;
    };
    const Case cases[] = {
        {"usb", {{"id", 7}, {"localHost", 1}}, zdtest::unusedLoopbackPort(), usb, 0},
        {"lan", {{"id", "7"}}, usb, zdtest::unusedLoopbackPort(), 0},
        {"unknown id on lan", {{"id", 8}}, usb, usb, 2},
        {"unknown id on usb: no code", {{"id", 8}, {"localHost", true}}, usb, usb, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_front->setCameraPorts(c.lanPort, c.usbPort);
        const QVariantMap a = run(CamAlg::M_GET_CAMERA, c.request);
        EXPECT_EQ(a.value("result").toInt(), c.result) << a.value("message").toString().toStdString();
        if (c.result == 0) {
            EXPECT_EQ(a.value("mode").toString(), "2");
            EXPECT_EQ(a.value("blePassword").toString(), "CODE7777");
            EXPECT_EQ(a.value("IpAddress").toString(), "127.0.0.1");
            EXPECT_EQ(a.value("title").toString(), "Zelvo");
            EXPECT_TRUE(a.contains("wifi"));
            EXPECT_TRUE(a.contains("microphone") && a.contains("speaker") && a.contains("sleep"));
        } else if (c.result == 1) {
            EXPECT_EQ(a.value("message").toString(), "Access denied");
        }
    }
}

TEST_F(CamManagerTest, WifiScanCodesAndAnswers)
{
    // No "blePassword": the factory code; a changed factory setting is used.
    QVariantMap a = run(CamAlg::M_GET_WIFI_NETWORKS);
    ASSERT_EQ(a.value("result").toInt(), 0);
    const QVariantList list = a.value("wifiList").toList();
    ASSERT_EQ(list.size(), 2);
    const QVariantMap full = list.at(0).toMap();
    EXPECT_EQ(full.keys().size(), 6);
    EXPECT_EQ(full.value("ssid").toString(), "Home");
    EXPECT_EQ(full.value("level").toInt(), -45);
    EXPECT_EQ(list.at(1).toMap(), (QVariantMap{{"ssid", "Cafe"}}));

    struct Case {
        const char *name;
        QVariantMap request;
        QString factorySetting;
        QVariantMap expected;
    };
    const QVariantMap denied{{"result", 1}, {"message", "Acess denied"}};
    const Case cases[] = {
        {"empty code is sent as empty", {{"blePassword", ""}}, "", denied},
        {"wrong code", {{"blePassword", "WRONG"}}, "", denied},
        {"factory setting moved", {}, "other", denied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_store.setValue(CamManager::kFactoryPasswordKey, c.factorySetting);
        EXPECT_EQ(run(CamAlg::M_GET_WIFI_NETWORKS, c.request), c.expected);
    }
    m_store.setValue(CamManager::kFactoryPasswordKey, QString());
}

// A refused command is an error carrying the camera's text, never a
// success; a changed code is the camera's only once it accepted it.
TEST_F(CamManagerTest, AccessCodeChangeOnlyWhenAccepted)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    QVariantMap a = run(CamAlg::M_CREATE_PASSWORD, {{"id", 7}, {"newPassword", ""}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}, {"message", "Invalid password"}}));
    EXPECT_EQ(m_cam->code(), "qubex");

    a = run(CamAlg::M_CREATE_PASSWORD, {{"id", 7}, {"newPassword", "NewCode1"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 0}}));
    EXPECT_EQ(m_cam->code(), "NewCode1");
    // The account's record follows the camera as soon as it took the code.
    EXPECT_EQ(m_registry.getCameraIpAndPassword("7").value("password").toString(), "NewCode1");
    EXPECT_TRUE(m_front->pendingAccessCode().isEmpty());

    // An account holding another code is refused, and nothing changes.
    m_registry.updateSettingsForEventMode({{"id", 7}, {"bluetoothPassword", "Stale123"}});
    a = run(CamAlg::M_CREATE_PASSWORD, {{"id", 7}, {"newPassword", "Another1"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}, {"message", "Access denied"}}));
    EXPECT_EQ(m_cam->code(), "NewCode1");
    EXPECT_EQ(m_registry.getCameraIpAndPassword("7").value("password").toString(), "Stale123");
    EXPECT_TRUE(m_front->pendingAccessCode().isEmpty());
}

// A new camera's code is kept as pending before the camera is asked to
// take it, stays pending until the account's list holds it, and is rolled
// back when the camera does not confirm it.
TEST_F(CamManagerTest, NewCameraCodeIsPendingUntilStored)
{
    zd::simcam::SimCamOptions options;
    options.cameraId = 4242;
    startCamera(options);
    ASSERT_EQ(run(CamAlg::M_LOGIN_TO_CLOUD, {{"loginCloud", "a@b.c"}, {"passwordCloud", "p"}}).value("result"), 0);

    // A camera that never answers: the code was pending while it was asked.
    m_cam->setFault(zd::simcam::Fault::Hang, 1);
    QVariantMap seenWhileAsked;
    m_front->callMethod(CamAlg::M_CREATE_PASSWORD, {{"newCam", 1}, {"localHost", 1}, {"newPassword", "Lost1234"}});
    seenWhileAsked = m_front->pendingAccessCode();
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 2; }, 20000));
    EXPECT_EQ(seenWhileAsked.value("code").toString(), "Lost1234");
    EXPECT_EQ(seenWhileAsked.value("cameraId").toString(), "4242");
    EXPECT_EQ(m_answers->last().at(1).toMap().value("result").toInt(), 2);
    EXPECT_TRUE(m_front->pendingAccessCode().isEmpty());

    // Taken: pending until the set-up adds the camera with that code.
    QVariantMap a = run(CamAlg::M_CREATE_PASSWORD, {{"newCam", 1}, {"localHost", 1}, {"newPassword", "Kept1234"}});
    ASSERT_EQ(a.value("result").toInt(), 0);
    EXPECT_EQ(m_front->pendingAccessCode().value("code").toString(), "Kept1234");
    QObject::connect(m_front.get(), &CamManager::methodAnswered, [&](CamAlg::METHOD_NAME name, QVariantMap data) {
        if (name == CamAlg::M_GET_NO_ADDED_CAMERA && data.value("result").toInt() == 0)
            m_registry.addOneCamera(data.value("IpAddress").toString(), data.value("currentID").toString(), "Kept1234",
                                    "Home");
    });
    a = run(CamAlg::M_GET_NO_ADDED_CAMERA, {{"currentBlePassword", "Kept1234"}});
    EXPECT_EQ(a.value("currentID").toString(), "4242");
    EXPECT_TRUE(m_front->pendingAccessCode().isEmpty());
    EXPECT_EQ(m_registry.getCameraIpAndPassword("4242").value("password").toString(), m_cam->code().c_str());
}

TEST_F(CamManagerTest, CloudLoginAnswers)
{
    zd::simcam::SimCamOptions options;
    options.accountLogin = "user@example.com";
    options.accountPassword = "secret";
    options.cameraId = 3000000000u;
    startCamera(options);
    const QString security = "Incorrect email and password combination. Or please confirm your email address";
    struct Case {
        const char *name;
        QVariantMap request;
        bool offline;
        QVariantMap expected;
    };
    const Case cases[] = {
        {"wrong password",
         {{"loginCloud", "user@example.com"}, {"passwordCloud", "x"}},
         false,
         {{"result", 1}, {"message", security}}},
        {"camera offline",
         {{"loginCloud", "user@example.com"}, {"passwordCloud", "secret"}},
         true,
         {{"result", 1}, {"message", "No internet connection"}}},
        {"id above 2^31",
         {{"loginCloud", "user@example.com"}, {"passwordCloud", "secret"}},
         false,
         {{"result", 0}, {"cameraId", "3000000000"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_cam->setCloudReachable(!c.offline);
        EXPECT_EQ(run(CamAlg::M_LOGIN_TO_CLOUD, c.request), c.expected);
    }
    // The id the login answered is the worker's until it is replaced.
    QVariantMap a = run(CamAlg::M_GET_NO_ADDED_CAMERA, {{"currentBlePassword", "qubex"}});
    EXPECT_EQ(a.value("currentID").toString(), "3000000000");

    // The new camera gets its code on the host of that login.
    m_front->setCameraPorts(zdtest::unusedLoopbackPort(), m_cam->port());
    a = run(CamAlg::M_CREATE_PASSWORD, {{"newCam", 1}, {"localHost", 1}, {"newPassword", "Fresh123"}});
    EXPECT_EQ(a.value("result").toInt(), 0);
    EXPECT_EQ(m_cam->code(), "Fresh123");
}

// The account's login goes only to an address that first shows itself a
// camera for the factory code.
TEST_F(CamManagerTest, LoginByAddressNeedsACameraFirst)
{
    zd::simcam::SimCamOptions options;
    options.code = "Taken123";
    startCamera(options);
    const QVariantMap a =
        run(CamAlg::M_LOGIN_TO_CLOUD,
            {{"cam_ip", "127.0.0.1"}, {"loginCloud", "user@example.com"}, {"passwordCloud", "secret"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}, {"message", "Access denied"}}));
    for (const zd::simcam::FrameRecord &f : m_cam->frames())
        EXPECT_NE(f.method, "getCameraId");
}

// A new camera found on the network is signed in and given its code on its
// own RPC port, the one the scan found it on, never the USB forward's.
TEST_F(CamManagerTest, NewCameraOnTheNetworkIsAddedOnItsOwnPort)
{
    const QString why = zdtest::NetNamespace::unavailableReason();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // The namespace's link gives this computer an address off loopback.
    zdtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error().toStdString();
    zd::simcam::SimCamOptions options;
    options.listenAddress = options.ip = ns.address(1).toStdString();
    options.accountLogin = "user@example.com";
    options.accountPassword = "secret";
    options.cameraId = 4242;
    startCamera(options);
    m_front->setCameraPorts(m_cam->port(), zdtest::unusedLoopbackPort());
    const QVariantMap login{{"cam_ip", ns.address(1)}, {"loginCloud", "user@example.com"}, {"passwordCloud", "secret"}};
    EXPECT_EQ(run(CamAlg::M_LOGIN_TO_CLOUD, login), (QVariantMap{{"result", 0}, {"cameraId", "4242"}}));
    QVariantMap a = run(CamAlg::M_CREATE_PASSWORD, {{"newCam", 1}, {"localHost", 0}, {"newPassword", "Fresh123"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 0}}));
    EXPECT_EQ(m_cam->code(), "Fresh123");
    QStringList methods;
    for (const zd::simcam::FrameRecord &f : m_cam->frames())
        methods << QString::fromStdString(f.method);
    EXPECT_EQ(methods, (QStringList{"getCamera", "getCameraId", "setPassword"}));

    // Once it has its code it is no new camera: the login goes nowhere.
    EXPECT_EQ(run(CamAlg::M_LOGIN_TO_CLOUD, login), (QVariantMap{{"result", 1}, {"message", "Access denied"}}));
    EXPECT_EQ(m_cam->frames().size(), 4u);
}

TEST_F(CamManagerTest, SettingsLightSystemFirmwareAndLiveStream)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    const QVariantMap id{{"id", 7}};
    // A worker without a cloud login knows no camera id.
    QVariantMap a = run(CamAlg::M_GET_NO_ADDED_CAMERA, {{"currentBlePassword", "qubex"}});
    EXPECT_EQ(
        a,
        (QVariantMap{{"result", 0}, {"title", "Zelvo"}, {"mode", "2"}, {"IpAddress", "127.0.0.1"}, {"currentID", ""}}));
    a = run(CamAlg::M_SET_IR,
            {{"id", 7}, {"infraredAuto", 0}, {"infraredLed", 1}, {"infraredDay", 55.5}, {"infraredNight", 7}});
    EXPECT_EQ(a, (QVariantMap{{"result", 0}}));
    a = run(CamAlg::M_GET_IR, id);
    EXPECT_EQ(a.value("autoEnabled").toBool(), false);
    EXPECT_EQ(a.value("irLedEnabled").toBool(), true);
    EXPECT_FLOAT_EQ(a.value("dayThreshold").toFloat(), 55.5f);
    a = run(CamAlg::M_GET_SYSTEM, id);
    EXPECT_EQ(a.value("irledon").toBool(), true);
    EXPECT_TRUE(a.contains("illuminance"));
    a = run(CamAlg::M_GET_FOTA_STATUS, id);
    EXPECT_EQ(a, (QVariantMap{{"result", 0}, {"state", 1}, {"currentVersion", "ZELVO-R1.0.9"}}));

    // "mode" outside the schema's two values sets SECURITY.
    a = run(CamAlg::M_UPDATE_SETTINGS_CAMERA, {{"id", 7}, {"mode", 7}, {"microphone", false}});
    EXPECT_EQ(a, (QVariantMap{{"result", 0}}));
    a = run(CamAlg::M_GET_CAMERA, id);
    EXPECT_EQ(a.value("mode").toString(), "1");
    EXPECT_EQ(a.value("microphone").toBool(), false);

    // Without a clip the camera has no stream address to give.
    a = run(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}, {"blePassword", "qubex"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}, {"message", "Error: no IP"}}));
    a = run(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}, {"message", "Access denied"}}));
}

// A call made while the camera holds its answer to another is answered at
// once as busy without reaching the camera, and does not use up the
// hand-over of the answer that is still to come; the very call that is out,
// made again, waits for that answer.
TEST_F(CamManagerTest, BusyGateAnswersBusyAndStopRescan)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    m_cam->setFault(zd::simcam::Fault::Hold, 1);
    // Taken as a screen takes answers: the first to see one keeps it.
    QList<QVariantList> taken;
    QObject::connect(m_front.get(), &CamManager::methodAnswered, m_front.get(),
                     [&](CamAlg::METHOD_NAME name, const QVariantMap &data) {
                         if (m_front->eventAccepted())
                             return;
                         m_front->setEventAccepted(true);
                         taken.append({QVariant::fromValue(name), data});
                     });
    m_front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
    ASSERT_EQ(m_front->camManagerState(), CamManager::GET_SETTINGS);
    ASSERT_TRUE(zdtest::waitFor([&] { return m_cam->holding(); }));
    const int states = m_states->count();

    m_front->callMethod(CamAlg::M_GET_IR, {{"id", 7}});
    m_front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}}); // the call that is out
    EXPECT_EQ(m_answers->count(), 0) << "answered from the event loop, not inside the call";
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 1; }));
    EXPECT_EQ(m_answers->at(0).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_IR);
    const QVariantMap busy = m_answers->at(0).at(1).toMap();
    EXPECT_EQ(busy.value("result").toInt(), int(CamAlg::M_ERROR));
    EXPECT_TRUE(busy.value("busy").toBool());
    EXPECT_TRUE(busy.value("message").toString().contains("busy")) << busy.value("message").toString().toStdString();
    EXPECT_EQ(m_states->count(), states);
    EXPECT_EQ(m_front->camManagerState(), CamManager::GET_SETTINGS);
    EXPECT_FALSE(m_front->eventAccepted()) << "the answer still to come is not taken";

    m_cam->releaseHeld();
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 2; }));
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(m_answers->count(), 2);
    EXPECT_EQ(m_answers->at(1).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_CAMERA);
    EXPECT_EQ(m_answers->at(1).at(1).toMap().value("result").toInt(), 0);
    ASSERT_EQ(taken.size(), 2) << "each answer reached a screen";
    EXPECT_EQ(taken.at(1).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_CAMERA);
    EXPECT_EQ(m_front->camManagerState(), CamManager::NOWORKING);
    EXPECT_EQ(m_cam->accepted(), 1) << "the busy calls never reached the camera";

    // A new call clears the hand-over flag; stopping a rescan only
    // announces the idle state again.
    QSignalSpy accepted(m_front.get(), &CamManager::eventAcceptedChanged);
    m_states->clear();
    m_front->callMethod(CamAlg::M_STOP_RESCAN_NETWORKS);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_FALSE(m_front->eventAccepted());
    ASSERT_EQ(m_states->count(), 1);
    EXPECT_EQ(m_states->at(0).at(0).value<CamManager::CAMMANAGER_STATE>(), CamManager::NOWORKING);
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(m_answers->count(), 2);
}

// A camera's answer this program cannot read reaches the screens in a
// user's words, never in the transport's.
TEST_F(CamManagerTest, UnreadableAnswersInAUsersWords)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    auto answer = [](const std::string &proto) {
        protobuf::socketrpc::Response r;
        r.set_response_proto(proto);
        const std::string body = r.SerializeAsString();
        return protobuf::socketrpc::encodeResponseLength(std::uint32_t(body.size())) + body;
    };
    // A camera description without its required settings, and one whose
    // first field claims more bytes than follow.
    ZelvoRPC::GetCameraResponse partial;
    partial.mutable_camera();
    const std::string incomplete = answer(partial.SerializePartialAsString());
    const std::string unparsable = answer(std::string("\x0a\x05\x01", 3));
    struct Case {
        const char *name;
        std::string canned;
    };
    const Case cases[] = {
        {"incomplete", incomplete},
        {"unparsable", unparsable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_cam->setCannedAnswer(c.canned);
        const QVariantMap a = run(CamAlg::M_GET_CAMERA, {{"id", 7}});
        EXPECT_EQ(a.value("result").toInt(), int(CamAlg::M_ERROR));
        const QString message = a.value("message").toString();
        EXPECT_TRUE(message.contains("cannot read")) << message.toStdString();
        for (const char *transport : {"Uninitialized", "Proto", "parsed"})
            EXPECT_FALSE(message.contains(transport)) << message.toStdString();
    }
    EXPECT_EQ(run(CamAlg::M_GET_CAMERA, {{"id", 7}}).value("result").toInt(), 0);
}

// A call that leaves the shown state idle (a live-stream start) or a rescan
// stop meanwhile never opens the gate: nothing else goes out until the open
// call is answered, here by the watchdog, and then the front works again.
TEST_F(CamManagerTest, OneCallAtATimeWhateverTheShownState)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    m_front->setReceiveBoundMs(60000); // the watchdog answers a silent camera
    m_cam->setFault(zd::simcam::Fault::Hang, 1);
    m_front->callMethod(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}, {"blePassword", "qubex"}});
    ASSERT_EQ(m_front->camManagerState(), CamManager::NOWORKING);
    m_states->clear();
    m_front->callMethod(CamAlg::M_GET_IR, {{"id", 7}});
    m_front->callMethod(CamAlg::M_STOP_RESCAN_NETWORKS);
    m_front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
    EXPECT_EQ(m_states->count(), 0) << "calls while one is open do not start";
    // The two calls are answered busy, the stop not at all, then the
    // watchdog answers the open call.
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 3; }, 20000));
    EXPECT_TRUE(m_answers->at(0).at(1).toMap().value("busy").toBool());
    EXPECT_TRUE(m_answers->at(1).at(1).toMap().value("busy").toBool());
    EXPECT_EQ(m_answers->at(2).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_START_LIVE_STREAM);
    EXPECT_EQ(m_answers->at(2).at(1).toMap(), (QVariantMap{{"result", 2}}));
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(m_answers->count(), 3);
    EXPECT_EQ(m_cam->accepted(), 1);

    // A busy state shown by a call is not cleared by a rescan stop either.
    m_cam->setFault(zd::simcam::Fault::Hang, 1);
    m_front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
    m_front->callMethod(CamAlg::M_STOP_RESCAN_NETWORKS);
    EXPECT_EQ(m_front->camManagerState(), CamManager::GET_SETTINGS);
    m_front->callMethod(CamAlg::M_GET_IR, {{"id", 7}});
    EXPECT_EQ(m_front->camManagerState(), CamManager::GET_SETTINGS);
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 5; }, 20000));
    EXPECT_EQ(m_answers->at(3).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_IR);
    EXPECT_EQ(m_answers->at(4).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_CAMERA);
    m_front->setReceiveBoundMs(0);
    EXPECT_EQ(run(CamAlg::M_GET_IR, {{"id", 7}}).value("result").toInt(), 0);
}

// A joined network keeps the front busy through the camera's pause: calls
// meanwhile are answered busy, then the join's answer comes. A refused join
// answers at once.
TEST_F(CamManagerTest, WifiJoinPausesBeforeAnswering)
{
    QVariantMap a = run(CamAlg::M_CONNECT_NETWORK, {{"nameWiFi", "Home"}, {"passwordWiFi", "bad"}});
    EXPECT_EQ(a, (QVariantMap{{"result", 1}}));

    m_front->callMethod(CamAlg::M_CONNECT_NETWORK, {{"nameWiFi", "Home"}, {"passwordWiFi", "homepass1"}});
    ASSERT_TRUE(zdtest::waitFor([&] { return m_cam->joinedNetwork() == "Home"; }));
    zdtest::waitFor([] { return false; }, 500);
    EXPECT_EQ(m_front->camManagerState(), CamManager::CONNECT_NETWORK);
    const int frames = int(m_cam->frames().size());
    m_front->callMethod(CamAlg::M_GET_WIFI_NETWORKS);
    ASSERT_TRUE(zdtest::waitFor([&] { return m_answers->count() == 3; }, 20000));
    EXPECT_TRUE(m_answers->at(1).at(1).toMap().value("busy").toBool());
    EXPECT_EQ(m_answers->at(2).at(1).toMap(), (QVariantMap{{"result", 0}}));
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(m_answers->count(), 3);
    EXPECT_EQ(int(m_cam->frames().size()), frames);
}

// A silent camera: the call's own bound answers 2; with the bound above the
// watchdog, the watchdog answers 2 once, abandons the stuck worker and the
// next call works on a fresh one. A command the worker ignores is answered
// by the watchdog alone.
TEST_F(CamManagerTest, SilentCameraAndIgnoredCommandAnswerNoResponse)
{
    m_registry.addOneCamera("127.0.0.1", "7", "qubex", "Home");
    for (int bound : {0, 60000}) {
        SCOPED_TRACE(bound);
        m_front->setReceiveBoundMs(bound);
        m_cam->setFault(zd::simcam::Fault::Hang, 1);
        m_states->clear();
        const int before = m_answers->count();
        QVariantMap a = run(CamAlg::M_GET_CAMERA, {{"id", 7}});
        EXPECT_EQ(a, (QVariantMap{{"result", 2}}));
        ASSERT_GE(m_states->count(), 2);
        EXPECT_EQ(m_states->last().at(0).value<CamManager::CAMMANAGER_STATE>(), CamManager::NOWORKING);
        zdtest::waitFor([] { return false; }, 300);
        EXPECT_EQ(m_answers->count(), before + 1);
        a = run(CamAlg::M_GET_CAMERA, {{"id", 7}});
        EXPECT_EQ(a.value("result").toInt(), 0);
    }
    m_front->setReceiveBoundMs(0);
    EXPECT_EQ(run(CamAlg::M_ADB_KILLED_ON_START), (QVariantMap{{"result", 2}}));
    EXPECT_EQ(run(CamAlg::M_GET_SYSTEM, {{"id", 7}}).value("result").toInt(), 0);
}

TEST(CamManagerCodes, GeneratedCodesAreEightAlphanumerics)
{
    SettingsManager store;
    ZDProfileManager registry(&store);
    CamManager front(&registry, &store);
    const QRegularExpression shape("^[A-Za-z0-9]{8}$");
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString code = front.generatePassword();
        EXPECT_TRUE(shape.match(code).hasMatch()) << code.toStdString();
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 50);
}

} // namespace
