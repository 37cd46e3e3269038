// The socket-RPC transport against the simulated camera: failure texts and
// reasons, the bytes on the wire, both length forms, answers in pieces,
// oversized and empty answers, bounded and cancelled calls.

#include "camapi/proto/camera.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/SocketRpc.h"

#include "RpcOutcome.h"
#include "SimCam.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace rpc = protobuf::socketrpc;
namespace pb = google::protobuf;

using zdtest::camapi::CountingClosure;
using zdtest::camapi::Outcome;

namespace {

// Takes plain ints so that values such as 0xC8 can be listed without a narrowing error, and casts
// each to one char. Zero bytes are kept, which a string built from a C literal would lose at the
// first zero.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

// One getWifiNetworks call on a fresh set of transport objects.
Outcome scan(int port, const std::string &password, ZelvoRPC::WifiResponse *response, rpc::CallLimits limits = {})
{
    // The channel is given a pointer to this factory, so the factory is declared before the stub:
    // locals are destroyed in reverse order, and the stub and its channel go first.
    rpc::SocketRpcConnectionFactory factory("127.0.0.1", port, true);
    factory.setLimits(limits);
    // With STUB_OWNS_CHANNEL the stub deletes the channel made here, so no other owner may hold or
    // free it.
    ZelvoRPC::WifiService_Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
    rpc::SocketRpcController controller;
    ZelvoRPC::WifiRequest request;
    request.set_password(password);
    CountingClosure done;
    stub.getWifiNetworks(&controller, &request, response, &done);
    // The outcome is read as soon as the stub call returns, so this helper counts on the call
    // being over by then, with the closure already run.
    return {controller.Failed(), controller.ErrorText(), controller.reason(), done.runs};
}

// Each test gets a simulated camera of its own, so the recorded frames and the count of accepted
// connections start afresh and can be compared with exact numbers.
class SocketRpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zd::simcam::SimCamOptions options;
        options.code = "CODE1234";
        m_cam = std::make_unique<zd::simcam::SimCam>(options);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // camera that did not start.
        ASSERT_TRUE(m_cam->start()) << m_cam->error();
    }
    int port() const { return m_cam->port(); }
    std::unique_ptr<zd::simcam::SimCam> m_cam;
};

TEST_F(SocketRpcTest, SuccessLeavesControllerCleanAndFillsResponse)
{
    ZelvoRPC::WifiResponse response;
    const Outcome o = scan(port(), "CODE1234", &response);
    EXPECT_FALSE(o.failed);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.doneRuns, 1);
    ASSERT_EQ(response.networks_size(), 2);
    EXPECT_EQ(response.networks(0).ssid(), "Home");

    // The camera's own record shows what arrived on the wire: one call makes one frame, carrying
    // the full service name with its package and the bare method name.
    const auto frames = m_cam->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].service, "ZelvoRPC.WifiService");
    EXPECT_EQ(frames[0].method, "getWifiNetworks");
}

// Every way of not getting an answer ends in the same text and reason, and
// the completion runs exactly once.
TEST_F(SocketRpcTest, NoAnswerPathsEndInNoResponse)
{
    struct Case {
        const char *name;
        zd::simcam::Fault fault;
        std::string canned;
    };
    // The canned answers break the length prefix in different ways. 00 announces an empty body. 85
    // 81 01 has the continuation bit set in its second byte too, so the length would need a third.
    // 05 12 02 announces five bytes, but only two follow.
    const Case cases[] = {
        {"closed port", zd::simcam::Fault::None, {}},
        {"closed before answering", zd::simcam::Fault::CloseEarly, {}},
        {"oversized prefix", zd::simcam::Fault::OversizedPrefix, {}},
        {"empty response", zd::simcam::Fault::Canned, bytes({0x00})},
        {"third prefix byte", zd::simcam::Fault::Canned, bytes({0x85, 0x81, 0x01})},
        {"body cut short", zd::simcam::Fault::Canned, bytes({0x05, 0x12, 0x02})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int target = port();
        // A canned answer is installed through its own setter, other faults through setFault. The
        // None row leaves the camera alone and aims the call at a port where nothing listens.
        if (c.fault == zd::simcam::Fault::Canned)
            m_cam->setCannedAnswer(c.canned);
        else if (c.fault != zd::simcam::Fault::None)
            m_cam->setFault(c.fault, 1);
        else
            target = zdtest::unusedLoopbackPort();
        ZelvoRPC::WifiResponse response;
        const Outcome o = scan(target, "CODE1234", &response);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, rpc::kNoResponse);
        EXPECT_EQ(o.reason, rpc::BAD_RESPONSE_PROTO);
        EXPECT_EQ(o.doneRuns, 1);
        EXPECT_EQ(response.networks_size(), 0);
    }
}

TEST_F(SocketRpcTest, CameraErrorsReachTheCallerWithTheirReason)
{
    // This body is valid and holds a network, so if the client parsed it in spite of the error,
    // the check for zero networks below would catch it.
    ZelvoRPC::WifiResponse inner;
    inner.add_networks()->set_ssid("ShouldNotAppear");
    rpc::Response both;
    both.set_error("Busy");
    both.set_error_reason(rpc::RPC_ERROR);
    both.set_response_proto(inner.SerializeAsString());
    // The reason is left unset here, and the table expects the caller to see BAD_REQUEST_DATA for
    // it.
    rpc::Response errorOnly;
    errorOnly.set_error("Something else");
    rpc::Response incomplete; // a GetCameraResponse without its required camera
    incomplete.set_response_proto(std::string());
    rpc::Response garbage;
    // In protobuf's wire format 0A opens field 1 as length-delimited and 7F announces 127 bytes.
    // Only one byte follows, so parsing has to fail.
    garbage.set_response_proto(bytes({0x0A, 0x7F, 0x01}));

    struct Case {
        const char *name;
        bool refuse;
        std::string password;
        std::string canned;
        bool getCamera;
        std::string text;
        int reason;
    };
    // Builds a complete answer as the camera would send it: the response-form length prefix, then
    // the serialised Response. The length counts the body only, not the prefix.
    auto frame = [](const rpc::Response &r) {
        const std::string body = r.SerializeAsString();
        return rpc::encodeResponseLength(std::uint32_t(body.size())) + body;
    };
    const Case cases[] = {
        {"wrong code", false, "nope", {}, false, "Access denied", rpc::SECURITY_ERROR},
        {"scripted refusal", true, "CODE1234", {}, false, "Access denied", 10},
        {"error wins over body", false, "CODE1234", frame(both), false, "Busy", rpc::RPC_ERROR},
        {"error without reason", false, "CODE1234", frame(errorOnly), false, "Something else", rpc::BAD_REQUEST_DATA},
        {"required field missing", false, "CODE1234", frame(incomplete), true, "Uninitialized RPC Response Proto",
         rpc::BAD_RESPONSE_PROTO},
        {"unparsable body", false, "CODE1234", frame(garbage), true, "Response can't be parsed",
         rpc::BAD_RESPONSE_PROTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal row sends the right code, so its "Access denied" can only come from the
        // fault and not from the password check.
        if (c.refuse)
            m_cam->setFault(zd::simcam::Fault::Refuse, 1);
        if (!c.canned.empty())
            m_cam->setCannedAnswer(c.canned);
        Outcome o;
        // scan() can only call getWifiNetworks, so rows that need a GetCameraResponse repeat its
        // steps here with the camera service's stub.
        if (c.getCamera) {
            rpc::SocketRpcConnectionFactory factory("127.0.0.1", port(), true);
            ZelvoRPC::CameraService_Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
            rpc::SocketRpcController controller;
            ZelvoRPC::GetCameraRequest request;
            request.set_password(c.password);
            ZelvoRPC::GetCameraResponse response;
            CountingClosure done;
            stub.getCamera(&controller, &request, &response, &done);
            o = {controller.Failed(), controller.ErrorText(), controller.reason(), done.runs};
        } else {
            ZelvoRPC::WifiResponse response;
            o = scan(port(), c.password, &response);
            EXPECT_EQ(response.networks_size(), 0) << "response touched";
        }
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(o.doneRuns, 1);
    }
}

// Request prefixes: one raw byte up to 255 (also 128..255), four bytes
// little-endian above; the camera reads each.
TEST_F(SocketRpcTest, RequestLengthPrefixForms)
{
    struct Case {
        // Size of the serialised Request alone; the prefix bytes are not part of it.
        std::size_t envelope;
        std::string prefix;
        const char *form;
    };
    // 255 is the last size that fits one raw byte, and 256 the first that needs four: 00 01 00 00.
    // 300 is 0x012C, so its low byte 2C comes first, then 01 and two zeros.
    const Case cases[] = {
        {100, bytes({100}), "raw1"},
        {200, bytes({0xC8}), "raw1"},
        {255, bytes({0xFF}), "raw1"},
        {256, bytes({0x00, 0x01, 0x00, 0x00}), "raw4"},
        {300, bytes({0x2C, 0x01, 0x00, 0x00}), "raw4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.envelope);
        // Size the password so that the whole Request has the wanted size.
        std::string password;
        // Tries passwords one byte longer each time until the envelope has the wanted size. Adding
        // a byte can grow the envelope by more than one, where a nested length goes from one byte
        // to two, so a size may be stepped over. The password then stays empty and the assertion
        // after the loop reports it.
        for (std::size_t n = 0; n < 400; ++n) {
            ZelvoRPC::WifiRequest r;
            r.set_password(std::string(n, 'p'));
            rpc::Request env;
            env.set_service_name("ZelvoRPC.WifiService");
            env.set_method_name("getWifiNetworks");
            env.set_request_proto(r.SerializeAsString());
            if (env.ByteSizeLong() == c.envelope) {
                password = r.password();
                break;
            }
        }
        ASSERT_FALSE(password.empty());
        ZelvoRPC::WifiResponse response;
        const Outcome o = scan(port(), password, &response);
        EXPECT_EQ(o.text, "Access denied"); // answered, so the camera read the frame
        const auto frames = m_cam->frames();
        ASSERT_FALSE(frames.empty());
        // The same camera serves all rows and keeps its earlier frames, so only the last one
        // belongs to this call.
        EXPECT_EQ(frames.back().prefix, c.prefix);
        EXPECT_EQ(frames.back().form, c.form);
    }
}

// The camera also reads a varint request prefix, as its own side writes.
TEST_F(SocketRpcTest, CameraReadsVarintRequests)
{
    rpc::Request env;
    env.set_service_name("ZelvoRPC.CameraService");
    env.set_method_name("getCamera");
    ZelvoRPC::GetCameraRequest gc;
    gc.set_password("CODE1234");
    // Pad with an unknown field so the body passes 127 bytes.
    std::string body = gc.SerializeAsString() + bytes({0x7A, 0x78}) + std::string(0x78, 'x');
    env.set_request_proto(body);
    const std::string payload = env.SerializeAsString();
    // Past 127 a varint takes two bytes. A shorter payload would have a single prefix byte, the
    // same as in the raw form, and the test would not tell the two apart.
    ASSERT_GT(payload.size(), 127u);
    const std::string frame = rpc::encodeResponseLength(std::uint32_t(payload.size())) + payload;

    // The frame goes out over a plain socket, because the client's own channel writes the raw
    // prefix forms and would not produce a varint one.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    // Reads until the peer closes, so the test relies on the camera ending the connection after
    // its answer. A receive error ends the loop too, and the prefix check below then judges what
    // has arrived.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, std::size_t(n));
    ::close(fd);

    std::size_t prefixSize = 0;
    std::uint32_t length = 0;
    // The prefix size is needed as well as the length, since the body starts right after a prefix
    // that may be one or two bytes long.
    ASSERT_EQ(rpc::decodeResponseLength(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(),
                                        &prefixSize, &length),
              rpc::PrefixStatus::Complete);
    rpc::Response reply;
    ASSERT_TRUE(reply.ParseFromArray(answer.data() + prefixSize, int(length)));
    EXPECT_FALSE(reply.has_error()) << reply.error();
    ZelvoRPC::GetCameraResponse cam;
    ASSERT_TRUE(cam.ParseFromString(reply.response_proto()));
    EXPECT_EQ(cam.camera().cameraid(), 1001u);
    EXPECT_EQ(m_cam->frames().back().form, "varint");
}

// A two-byte prefix (85 01 = 133) and a body arriving in several pieces.
TEST_F(SocketRpcTest, AnswersInPiecesAreReadWhole)
{
    ZelvoRPC::WifiResponse inner;
    for (int i = 0; inner.ByteSizeLong() < 120; ++i)
        inner.add_networks()->set_ssid("net" + std::to_string(i));
    // Pad to 133 bytes with an unknown field.
    std::string body;
    rpc::Response padded;
    padded.set_response_proto(inner.SerializeAsString());
    std::string padding;
    // Each round appends field 5 (tag 2A, length-delimited) with one more 'z' than before. The
    // one-byte length is valid because the padding stays well under 128.
    while (true) {
        std::string candidate = padded.SerializeAsString() + bytes({0x2A, int(padding.size())}) + padding;
        if (candidate.size() == 133) {
            body = candidate;
            break;
        }
        padding.push_back('z');
        // Ends the search if the size ever passes 133 without meeting it; the loop has no other
        // way out in that case.
        ASSERT_LT(candidate.size(), 133u);
    }
    // 133 is 128 + 5, so the low seven bits give 05, which becomes 85 with the continuation bit,
    // and the remaining 1 follows as 01.
    const std::string frame = rpc::encodeResponseLength(133) + body;
    ASSERT_EQ(frame.substr(0, 2), bytes({0x85, 0x01}));
    m_cam->setCannedAnswer(frame);
    ZelvoRPC::WifiResponse response;
    Outcome o = scan(port(), "CODE1234", &response);
    EXPECT_FALSE(o.failed) << o.text;
    EXPECT_EQ(response.networks_size(), inner.networks_size());

    // The camera's own answer in split writes.
    m_cam->setFault(zd::simcam::Fault::SplitWrites, 1);
    ZelvoRPC::WifiResponse split;
    o = scan(port(), "CODE1234", &split);
    EXPECT_FALSE(o.failed) << o.text;
    EXPECT_EQ(split.networks_size(), 2);
}

// A request with required fields unset must fail on the client's side. The caller sees the usual
// no-response text and one completion, while the camera records no frame.
TEST_F(SocketRpcTest, UninitialisedRequestIsNeverSent)
{
    rpc::SocketRpcConnectionFactory factory("127.0.0.1", port(), true);
    ZelvoRPC::WifiService_Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
    rpc::SocketRpcController controller;
    ZelvoRPC::WifiConnectRequest request; // password, network, networkPassword unset
    request.set_password("CODE1234");
    ZelvoRPC::WifiConnectResponse response;
    CountingClosure done;
    stub.connectWifiNetwork(&controller, &request, &response, &done);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), rpc::kNoResponse);
    EXPECT_EQ(done.runs, 1);
    EXPECT_TRUE(m_cam->frames().empty());
}

// A camera that accepts and goes silent: the receive bound ends the call,
// and so does a cancel from another thread well before it.
TEST_F(SocketRpcTest, SilentCameraEndsByTimeOutOrCancel)
{
    // Set once for the whole test: the timed-out call and the cancelled one both need a camera
    // that stays silent.
    m_cam->setFault(zd::simcam::Fault::Hang);
    rpc::CallLimits limits;
    limits.receiveTimeoutMs = 300;
    ZelvoRPC::WifiResponse response;
    Outcome o = scan(port(), "CODE1234", &response, limits);
    EXPECT_EQ(o.text, rpc::kNoResponse);
    EXPECT_EQ(o.doneRuns, 1);

    // Ten minutes, so that the second call's early end can only be the work of the cancel and not
    // of the receive bound.
    limits.receiveTimeoutMs = 600000;
    limits.cancel = std::make_shared<rpc::CallCancel>();
    // The thread holds its own shared reference to the cancel object. It waits for the second
    // accepted connection, the first being the timed-out call's, and then 50 ms more so that the
    // call is likely to be waiting for its answer when the cancel comes.
    std::thread canceller([cancel = limits.cancel, this] {
        while (m_cam->accepted() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel->cancel();
    });
    o = scan(port(), "CODE1234", &response, limits);
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // terminates the program.
    canceller.join();
    EXPECT_EQ(o.text, rpc::kNoResponse);
    EXPECT_EQ(o.doneRuns, 1);

    // Once cancelled, no further connection is made.
    o = scan(port(), "CODE1234", &response, limits);
    EXPECT_EQ(o.text, rpc::kNoResponse);
    EXPECT_EQ(m_cam->accepted(), 2);
}

// StartCancel leaves the controller unchanged, neither cancelled nor failed; a running call is
// ended through the cancel object in CallLimits instead. The second half sets a failure first, so
// that Reset has a flag and a text to clear.
TEST(SocketRpcController, CancelIsNotSupported)
{
    rpc::SocketRpcController c;
    c.StartCancel();
    EXPECT_FALSE(c.IsCanceled());
    EXPECT_FALSE(c.Failed());
    c.setFailedWithReason("x", rpc::IO_ERROR);
    c.Reset();
    EXPECT_FALSE(c.Failed());
    EXPECT_EQ(c.ErrorText(), "");
}

} // namespace
