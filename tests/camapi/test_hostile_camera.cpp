// The transport against a camera that lies about lengths, trickles, resets,
// sends bodies that parse but say nothing sound, or never completes the
// connection: every such call ends through the normal failure texts, with
// the completion run once and no buffer beyond the frame's. Then the front
// and its worker against such a camera: odd texts in the answer maps, no
// secret in a log line, calls while busy, a front destroyed mid-call and a
// watchdog that is due as the answer arrives.

#include "camapi/CamManager.h"
#include "camapi/proto/ac.pb.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/proto/light.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/SocketRpc.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include "HostilePeer.h"
#include "RpcOutcome.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <memory>
#include <thread>

namespace rpc = protobuf::socketrpc;
namespace pb = google::protobuf;
using zdtest::hostile::Peer;

using zdtest::camapi::CountingClosure;
using zdtest::camapi::Outcome;

namespace {

// A camera description with every required setting, so that only what a
// test changes makes the answer odd.
ZelvoRPC::GetCameraResponse cameraAnswer(const std::string &timezone, ZelvoRPC::Camera::Mode mode)
{
    ZelvoRPC::GetCameraResponse r;
    ZelvoRPC::Camera *c = r.mutable_camera();
    c->mutable_settings()->set_microphone(true);
    c->mutable_settings()->set_gyroscope(false);
    c->mutable_settings()->set_sleep(false);
    c->mutable_settings()->set_speaker(0.5f);
    c->mutable_settings()->set_timezone(timezone);
    c->set_mode(mode);
    return r;
}

template<typename Stub, typename Request, typename Response>
Outcome call(int port, void (Stub::*rpcMethod)(pb::RpcController *, const Request *, Response *, pb::Closure *),
             const Request &request, Response *response, rpc::CallLimits limits = {})
{
    rpc::SocketRpcConnectionFactory factory("127.0.0.1", port, true);
    factory.setLimits(limits);
    Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
    rpc::SocketRpcController controller;
    CountingClosure done;
    (stub.*rpcMethod)(&controller, &request, response, &done);
    return {controller.Failed(), controller.ErrorText(), controller.reason(), done.runs};
}

Outcome scan(int port, ZelvoRPC::WifiResponse *response, rpc::CallLimits limits = {})
{
    ZelvoRPC::WifiRequest request;
    request.set_password("CODE1234");
    return call(port, &ZelvoRPC::WifiService_Stub::getWifiNetworks, request, response, limits);
}

std::string framed(const std::string &body)
{
    return rpc::encodeResponseLength(std::uint32_t(body.size())) + body;
}

std::string answering(const pb::Message &message)
{
    rpc::Response r;
    r.set_response_proto(message.SerializeAsString());
    return r.SerializeAsString();
}

// A Response body of exactly `size` bytes carrying a Wi-Fi list; `count`
// gets the number of networks in it.
std::string wifiBodyOfSize(std::size_t size, int *count)
{
    ZelvoRPC::WifiResponse list;
    auto body = [&list] { return answering(list); };
    while (body().size() < size) {
        ZelvoRPC::WifiNetwork *net = list.add_networks();
        net->set_ssid("net" + std::to_string(list.networks_size()));
        net->set_level(-40 - list.networks_size() % 50);
    }
    list.mutable_networks()->RemoveLast();
    // Padding one address grows the body a byte at a time (two where a
    // length's varint widens); one network fewer gives room to retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (std::size_t pad = 0; pad < 300 && body().size() <= size; ++pad) {
            list.mutable_networks(0)->set_bssid(std::string(pad, 'b'));
            if (body().size() == size) {
                *count = list.networks_size();
                return body();
            }
        }
        list.mutable_networks(0)->clear_bssid();
        list.mutable_networks()->RemoveLast();
    }
    return {};
}

// Each script reads the request first, as a camera would.
Peer::Script answerWith(std::string bytes)
{
    return [bytes](int &fd) {
        zdtest::hostile::readRequest(fd);
        zdtest::hostile::sendAll(fd, bytes);
    };
}

TEST(HostileCamera, LengthsTricklesAndResets)
{
    ZelvoRPC::WifiResponse two;
    two.add_networks()->set_ssid("Home");
    two.add_networks()->set_ssid("Cafe");
    const std::string twoBody = answering(two);
    int fullCount = 0;
    const std::string fullBody = wifiBodyOfSize(rpc::kFrameBufferSize, &fullCount);
    ASSERT_EQ(fullBody.size(), rpc::kFrameBufferSize);
    int overCount = 0;
    const std::string overBody = wifiBodyOfSize(rpc::kFrameBufferSize + 1, &overCount);
    ASSERT_EQ(overBody.size(), rpc::kFrameBufferSize + 1);

    struct Case {
        const char *name;
        Peer::Script script;
        int receiveMs;
        int networks; // -1: the call fails with "No response"
    };
    const Case cases[] = {
        {"varint prefix that never ends", answerWith(std::string(64, '\xff')), 4000, -1},
        {"five-byte varint claiming 2^31", answerWith("\x80\x80\x80\x80\x08" + twoBody), 4000, -1},
        {"two-byte prefix beyond the buffer", answerWith("\xff\x7f" + std::string(200, 'x')), 4000, -1},
        {"body of exactly the buffer", answerWith(framed(fullBody)), 4000, fullCount},
        {"body one byte over the buffer", answerWith(framed(overBody)), 4000, -1},
        {"close inside the prefix", answerWith("\x85"), 4000, -1},
        {"reset inside the body",
         [&](int &fd) {
             zdtest::hostile::readRequest(fd);
             const std::string f = framed(twoBody);
             zdtest::hostile::sendAll(fd, f.substr(0, f.size() / 2));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             zdtest::hostile::reset(fd);
             fd = -1;
         },
         4000, -1},
        {"a body that is no Response", answerWith(framed(std::string(40, '\xff'))), 4000, -1},
        // The bound holds over the whole answer, not per read: each byte
        // comes well within it, the whole answer far beyond it.
        {"one byte at a time past the bound",
         [&](int &fd) {
             zdtest::hostile::readRequest(fd);
             for (char c : framed(twoBody)) {
                 if (!zdtest::hostile::sendAll(fd, std::string(1, c)))
                     return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
             }
         },
         700, -1},
        {"answer followed by endless bytes",
         [&](int &fd) {
             zdtest::hostile::readRequest(fd);
             std::string junk = framed(twoBody) + std::string(4096, '\x85');
             while (zdtest::hostile::sendAll(fd, junk))
                 junk.assign(4096, '\x85');
         },
         4000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        rpc::CallLimits limits;
        limits.receiveTimeoutMs = c.receiveMs;
        ZelvoRPC::WifiResponse response;
        const Outcome o = scan(peer.port(), &response, limits);
        EXPECT_EQ(o.doneRuns, 1);
        if (c.networks < 0) {
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(o.text, rpc::kNoResponse);
            EXPECT_EQ(o.reason, rpc::BAD_RESPONSE_PROTO);
        } else {
            EXPECT_FALSE(o.failed) << o.text;
            EXPECT_EQ(response.networks_size(), c.networks);
        }
    }
}

// Bodies that parse but do not make a sound answer: the camera's error
// bytes pass as they are (an unknown reason reads as the default), a
// missing required field or an out-of-range required enum is incomplete,
// nesting beyond the parser's depth is unreadable.
TEST(HostileCamera, BodiesThatParseButSayNothingSound)
{
    auto errorBody = [](const std::string &text, int reason) {
        std::string body;
        pb::io::StringOutputStream out(&body);
        pb::io::CodedOutputStream coded(&out);
        coded.WriteTag(2 << 3 | 2);
        coded.WriteVarint32(std::uint32_t(text.size()));
        coded.WriteString(text);
        coded.WriteTag(4 << 3);
        coded.WriteVarint32(std::uint32_t(reason));
        coded.Trim();
        return body;
    };
    auto withProto = [](const std::string &proto) {
        rpc::Response r;
        r.set_response_proto(proto);
        return r.SerializeAsString();
    };
    // GetCameraIdResponse: field 2 (result) as a raw varint.
    auto idResult = [](int value) { return std::string{0x08, 0x05, 0x10, char(value)}; };
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += char(15 << 3 | 3); // start of group 15
    for (int i = 0; i < 200; ++i)
        deep += char(15 << 3 | 4);
    const std::string textBytes("den\0ied \xff\xfe\xc3", 11);

    struct Case {
        const char *name;
        std::string body;
        std::string text;
        int reason;
    };
    const Case cases[] = {
        {"error bytes with a zero and broken UTF-8, unknown reason", errorBody(textBytes, 77), textBytes,
         rpc::BAD_REQUEST_DATA},
        {"required enum out of range", withProto(idResult(7)), "Uninitialized RPC Response Proto",
         rpc::BAD_RESPONSE_PROTO},
        {"required field missing", withProto(std::string{0x08, 0x05}), "Uninitialized RPC Response Proto",
         rpc::BAD_RESPONSE_PROTO},
        {"groups nested 200 deep", withProto(idResult(1) + deep), "Response can't be parsed", rpc::BAD_RESPONSE_PROTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(answerWith(framed(c.body)));
        ZelvoRPC::GetCameraIdRequest request;
        request.set_password("qubex");
        request.set_cloudlogin("a@b.c");
        request.set_cloudpassword("pw");
        ZelvoRPC::GetCameraIdResponse response;
        const Outcome o = call(peer.port(), &ZelvoRPC::CameraService_Stub::getCameraId, request, &response);
        EXPECT_EQ(o.doneRuns, 1);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.reason, c.reason);
    }
}

// A camera that takes the connection but never reads: the largest request
// the frame allows still leaves, and the call's own bound ends it.
TEST(HostileCamera, CameraThatNeverReadsTheRequest)
{
    std::atomic<bool> release{false};
    Peer peer(
        [&](int &) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        8, 1);
    ZelvoRPC::WifiConnectRequest request;
    request.set_password("CODE1234");
    request.mutable_network()->set_ssid("Home");
    request.set_networkpassword(std::string(10100, 'p'));
    rpc::CallLimits limits;
    limits.receiveTimeoutMs = 500;
    ZelvoRPC::WifiConnectResponse response;
    const Outcome o = call(peer.port(), &ZelvoRPC::WifiService_Stub::connectWifiNetwork, request, &response, limits);
    release = true;
    EXPECT_EQ(o.text, rpc::kNoResponse);
    EXPECT_EQ(o.doneRuns, 1);
}

// A camera whose accept queue is full never completes the connection; a
// cancel from another thread ends the connect at once, not at its bound.
TEST(HostileCamera, CancelEndsAConnectThatNeverCompletes)
{
    Peer peer(nullptr, 0);
    // Fill the accept queue so that further handshakes are dropped.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(peer.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    rpc::CallLimits limits;
    limits.connectTimeoutMs = 600000;
    limits.cancel = std::make_shared<rpc::CallCancel>();
    std::thread canceller([cancel = limits.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->cancel();
    });
    ZelvoRPC::WifiResponse response;
    const Outcome o = scan(peer.port(), &response, limits);
    canceller.join();
    EXPECT_EQ(o.text, rpc::kNoResponse);
    EXPECT_EQ(o.doneRuns, 1);
    for (int fd : fillers)
        ::close(fd);
}

// ------------------------------------------------ the front and worker

// The camera's answer (a Response body) to one decoded request.
using Responder = std::function<std::string(const rpc::Request &)>;

Peer::Script serving(Responder responder)
{
    return [responder](int &fd) {
        rpc::Request request;
        if (!request.ParseFromString(zdtest::hostile::readRequest(fd)))
            return;
        const std::string body = responder(request);
        if (body.empty())
            zdtest::hostile::waitForClientClose(fd, 60000); // silent until abandoned
        else
            zdtest::hostile::sendAll(fd, framed(body));
    };
}

std::string refusal()
{
    rpc::Response r;
    r.set_error("Access denied");
    r.set_error_reason(rpc::SECURITY_ERROR);
    return r.SerializeAsString();
}

class HostileFront : public ::testing::Test {
protected:
    void SetUp() override { m_registry.addOneCamera("127.0.0.1", "7", "AcCode77", "Home"); }

    std::unique_ptr<CamManager> makeFront(int port)
    {
        auto front = std::make_unique<CamManager>(&m_registry, &m_store);
        front->setCameraPorts(port, port);
        return front;
    }

    SettingsManager m_store;
    ZDProfileManager m_registry{&m_store};
};

QVariantMap runOn(CamManager &front, QSignalSpy &answers, CamAlg::METHOD_NAME method, const QVariantMap &map)
{
    const int before = answers.count();
    front.callMethod(method, map);
    if (!zdtest::waitFor([&] { return answers.count() > before; }, 20000))
        return {{"timedOut", true}};
    EXPECT_EQ(answers.at(before).at(0).value<CamAlg::METHOD_NAME>(), method);
    return answers.at(before).at(1).toMap();
}

// Every command with a code, password or credentialed address in it, and
// odd texts coming back: the maps carry them, no log line does.
TEST_F(HostileFront, OddTextsReachTheMapsAndNoSecretALogLine)
{
    const std::string oddTitle("Cam\0era \xff\xfe", 11);
    const std::string streamUrl = "rtsp://admin:StreamPw9@127.0.0.1:8554/live";
    int fullCount = 0;
    const std::string fullList = wifiBodyOfSize(rpc::kFrameBufferSize - 40, &fullCount);
    ASSERT_FALSE(fullList.empty());
    Peer cam(serving([&](const rpc::Request &rq) -> std::string {
        const std::string &m = rq.method_name();
        if (m == "getCamera") {
            ZelvoRPC::GetCameraResponse r = cameraAnswer("Europe/Riga\n[fake line]", ZelvoRPC::Camera::EVENT);
            ZelvoRPC::Camera *c = r.mutable_camera();
            c->set_title(oddTitle);
            return answering(r);
        }
        if (m == "setPassword")
            return answering(ZelvoRPC::SetPasswordResponse());
        if (m == "connectWifiNetwork") {
            ZelvoRPC::WifiConnectResponse r;
            r.set_connected(false);
            return answering(r);
        }
        if (m == "getCameraId") {
            ZelvoRPC::GetCameraIdResponse r;
            r.set_result(ZelvoRPC::GetCameraIdResponse::ERROR_SECURITY);
            return answering(r);
        }
        if (m == "startLiveStream") {
            ZelvoRPC::StartLiveStreamResponse r;
            r.set_result(ZelvoRPC::StartLiveStreamResponse::SUCCESS);
            r.set_url(streamUrl);
            return answering(r);
        }
        if (m == "updateCamera") {
            ZelvoRPC::UpdateCameraResponse r;
            r.set_result(ZelvoRPC::UpdateCameraResponse::SUCCESS);
            return answering(r);
        }
        if (m == "getWifiNetworks")
            return fullList;
        if (m == "getStatus") {
            ZelvoRPC::GetStatusResponse r;
            r.set_result(ZelvoRPC::SUCCESS);
            r.set_state(ZelvoRPC::GetStatusResponse::UPDATE_AVAILABLE);
            r.set_currentversion(oddTitle);
            return answering(r);
        }
        return refusal();
    }));
    LogCapture log;
    auto front = makeFront(cam.port());
    QSignalSpy answers(front.get(), &CamManager::methodAnswered);

    struct Step {
        CamAlg::METHOD_NAME method;
        QVariantMap request;
        int result;
    };
    const Step steps[] = {
        {CamAlg::M_GET_CAMERA, {{"id", 7}}, 0},
        {CamAlg::M_CREATE_PASSWORD, {{"id", 7}, {"newPassword", "NewCode88"}}, 0},
        {CamAlg::M_CREATE_PASSWORD, {{"newCam", 1}, {"newPassword", "NewCode89"}}, 0},
        {CamAlg::M_CONNECT_NETWORK,
         {{"blePassword", "BleCode22"}, {"nameWiFi", "Home"}, {"passwordWiFi", "WifiPass99"}},
         1},
        {CamAlg::M_LOGIN_TO_CLOUD, {{"loginCloud", "me@example.com"}, {"passwordCloud", "CloudPass11"}}, 1},
        {CamAlg::M_START_LIVE_STREAM,
         {{"camIp", "127.0.0.1"}, {"blePassword", "BleCode33"}, {"networkName", "Home"}},
         0},
        {CamAlg::M_UPDATE_SETTINGS_CAMERA, {{"id", 7}, {"currentBlePassword", "BleCode44"}}, 0},
        {CamAlg::M_GET_WIFI_NETWORKS, {{"blePassword", "BleCode55"}}, 0},
        {CamAlg::M_GET_IR, {{"id", 7}}, 1},
        {CamAlg::M_GET_FOTA_STATUS, {{"id", 7}}, 0},
    };
    QMap<CamAlg::METHOD_NAME, QVariantMap> got;
    for (const Step &step : steps) {
        SCOPED_TRACE(int(step.method));
        const QVariantMap a = runOn(*front, answers, step.method, step.request);
        EXPECT_EQ(a.value("result").toInt(), step.result) << a.value("message").toString().toStdString();
        got.insert(step.method, a);
    }

    const QString title = QString::fromUtf8(oddTitle.data(), int(oddTitle.size()));
    EXPECT_EQ(got[CamAlg::M_GET_CAMERA].value("title").toString(), title);
    EXPECT_EQ(got[CamAlg::M_GET_FOTA_STATUS].value("currentVersion").toString(), title);
    EXPECT_EQ(got[CamAlg::M_START_LIVE_STREAM].value("url").toString(), QString::fromStdString(streamUrl));
    const QVariantList list = got[CamAlg::M_GET_WIFI_NETWORKS].value("wifiList").toList();
    EXPECT_EQ(list.size(), fullCount);
    EXPECT_EQ(got[CamAlg::M_GET_IR].value("message").toString(), "Access denied");

    const QStringList lines = log.lines();
    EXPECT_FALSE(lines.isEmpty());
    for (const char *secret : {"AcCode77", "NewCode88", "NewCode89", "qubex", "BleCode22", "WifiPass99", "CloudPass11",
                               "StreamPw9", "BleCode33", "BleCode44", "BleCode55"}) {
        for (const QString &line : lines)
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << secret << " in " << line.toStdString();
    }
    // A camera's text cannot start a log line of its own.
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(QLatin1String("\n[fake line]"))) << line.toStdString();
}

// Destroying the front while its call hangs on a silent camera ends the
// call at once: the camera sees the connection closed.
TEST_F(HostileFront, DestroyedWhileACallHangs)
{
    std::atomic<int> closed{0};
    Peer cam([&](int &fd) {
        zdtest::hostile::readRequest(fd);
        if (zdtest::hostile::waitForClientClose(fd, 60000))
            ++closed;
    });
    auto front = makeFront(cam.port());
    front->setReceiveBoundMs(600000);
    front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
    ASSERT_TRUE(zdtest::waitFor([&] { return cam.accepted() == 1; }));
    front.reset();
    EXPECT_TRUE(zdtest::waitFor([&] { return closed.load() == 1; }));
}

// Calls while busy never reach the camera and are answered busy; the very
// call that is out, made again, is not; when the watchdog abandons the
// worker, one answer comes for the stuck call and nothing else goes out.
TEST_F(HostileFront, CallsWhileBusyAndQueuedBehindAStuckCall)
{
    std::atomic<bool> silent{true};
    Peer cam(serving([&](const rpc::Request &rq) -> std::string {
        if (silent)
            return {};
        const ZelvoRPC::GetCameraResponse r = cameraAnswer("UTC", ZelvoRPC::Camera::SECURITY);
        return rq.method_name() == "getCamera" ? answering(r) : refusal();
    }));
    auto front = makeFront(cam.port());
    QSignalSpy answers(front.get(), &CamManager::methodAnswered);

    front->setReceiveBoundMs(500);
    front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        const auto method = CamAlg::METHOD_NAME(i % 14);
        front->callMethod(method, {{"id", 7}, {"camIp", "127.0.0.1"}});
        refused += method == CamAlg::M_STOP_RESCAN_NETWORKS ? 0 : 1; // a stop is never answered
    }
    ASSERT_TRUE(zdtest::waitFor([&] { return answers.count() == refused + 1; }, 20000));
    zdtest::waitFor([] { return false; }, 300);
    ASSERT_EQ(answers.count(), refused + 1);
    for (int i = 0; i < refused; ++i)
        EXPECT_TRUE(answers.at(i).at(1).toMap().value("busy").toBool()) << i;
    EXPECT_EQ(answers.at(refused).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_CAMERA);
    EXPECT_EQ(answers.at(refused).at(1).toMap(), (QVariantMap{{"result", 2}}));
    EXPECT_EQ(cam.accepted(), 1);
    answers.clear();

    // The expiry's answer chains the next call at once, as a screen does:
    // what the abandoned worker still sends must neither stop the new
    // call's watchdog nor answer it.
    front->setReceiveBoundMs(600000);
    bool chained = false;
    QObject::connect(front.get(), &CamManager::methodAnswered, front.get(),
                     [&](CamAlg::METHOD_NAME name, const QVariantMap &) {
                         if (name == CamAlg::M_START_LIVE_STREAM && !chained) {
                             chained = true;
                             front->callMethod(CamAlg::M_GET_CAMERA, {{"id", 7}});
                         }
                     });
    for (int i = 0; i < 5; ++i)
        front->callMethod(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}});
    EXPECT_EQ(front->camManagerState(), CamManager::NOWORKING);
    ASSERT_TRUE(zdtest::waitFor([&] { return answers.count() == 2; }, 30000));
    zdtest::waitFor([] { return false; }, 500);
    ASSERT_EQ(answers.count(), 2);
    EXPECT_EQ(answers.at(0).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_START_LIVE_STREAM);
    EXPECT_EQ(answers.at(0).at(1).toMap(), (QVariantMap{{"result", 2}}));
    EXPECT_EQ(answers.at(1).at(0).value<CamAlg::METHOD_NAME>(), CamAlg::M_GET_CAMERA);
    EXPECT_EQ(answers.at(1).at(1).toMap(), (QVariantMap{{"result", 2}}));
    // One connection for the stuck start and one for the chained call: the
    // same start made again while it was out never went out.
    EXPECT_EQ(cam.accepted(), 3);

    silent = false;
    front->setReceiveBoundMs(0);
    EXPECT_EQ(runOn(*front, answers, CamAlg::M_GET_CAMERA, {{"id", 7}}).value("result").toInt(), 0);
}

// The GUI thread is held past the watchdog while the camera answers: the
// answer and the expiry are both due at once, and exactly one answer comes.
TEST_F(HostileFront, WatchdogDueAsTheAnswerArrives)
{
    std::atomic<int> served{0};
    Peer cam(serving([&](const rpc::Request &) {
        ++served;
        ZelvoRPC::WifiResponse r;
        r.add_networks()->set_ssid("Home");
        return answering(r);
    }));
    auto front = makeFront(cam.port());
    QSignalSpy answers(front.get(), &CamManager::methodAnswered);
    front->callMethod(CamAlg::M_GET_WIFI_NETWORKS);
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    ASSERT_EQ(served.load(), 1);
    ASSERT_TRUE(zdtest::waitFor([&] { return answers.count() == 1; }, 20000));
    zdtest::waitFor([] { return false; }, 500);
    EXPECT_EQ(answers.count(), 1);
    EXPECT_EQ(front->camManagerState(), CamManager::NOWORKING);
    const QVariantMap a = runOn(*front, answers, CamAlg::M_GET_WIFI_NETWORKS, {});
    EXPECT_EQ(a.value("result").toInt(), 0);
    EXPECT_EQ(a.value("wifiList").toList().size(), 1);
}

} // namespace
