// The transport against a camera that lies about lengths, trickles, resets,
// sends bodies that parse but say nothing sound, or never completes the
// connection: every such call ends through the normal failure texts, with
// the completion run once and no buffer beyond the frame's.

#include "camapi/proto/camera.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/SocketRpc.h"

#include "HostilePeer.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <memory>
#include <thread>

namespace rpc = protobuf::socketrpc;
namespace pb = google::protobuf;
using hostile::Peer;

namespace {

struct CountingClosure : pb::Closure {
    void Run() override { ++runs; }
    int runs = 0;
};

struct Outcome {
    bool failed = false;
    std::string text;
    int reason = -1;
    int doneRuns = 0;
};

template <typename Stub, typename Request, typename Response>
Outcome call(int port, void (Stub::*rpcMethod)(pb::RpcController *, const Request *, Response *,
                                               pb::Closure *),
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
        hostile::readRequest(fd);
        hostile::sendAll(fd, bytes);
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
        {"two-byte prefix beyond the buffer", answerWith("\xff\x7f" + std::string(200, 'x')), 4000,
         -1},
        {"body of exactly the buffer", answerWith(framed(fullBody)), 4000, fullCount},
        {"body one byte over the buffer", answerWith(framed(overBody)), 4000, -1},
        {"close inside the prefix", answerWith("\x85"), 4000, -1},
        {"reset inside the body",
         [&](int &fd) {
             hostile::readRequest(fd);
             const std::string f = framed(twoBody);
             hostile::sendAll(fd, f.substr(0, f.size() / 2));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             hostile::reset(fd);
             fd = -1;
         },
         4000, -1},
        {"a body that is no Response", answerWith(framed(std::string(40, '\xff'))), 4000, -1},
        // The bound holds over the whole answer, not per read: each byte
        // comes well within it, the whole answer far beyond it.
        {"one byte at a time past the bound",
         [&](int &fd) {
             hostile::readRequest(fd);
             for (char c : framed(twoBody)) {
                 if (!hostile::sendAll(fd, std::string(1, c)))
                     return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
             }
         },
         700, -1},
        {"answer followed by endless bytes",
         [&](int &fd) {
             hostile::readRequest(fd);
             std::string junk = framed(twoBody) + std::string(4096, '\x85');
             while (hostile::sendAll(fd, junk))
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
        {"error bytes with a zero and broken UTF-8, unknown reason", errorBody(textBytes, 77),
         textBytes, rpc::BAD_REQUEST_DATA},
        {"required enum out of range", withProto(idResult(7)), "Uninitialized RPC Response Proto",
         rpc::BAD_RESPONSE_PROTO},
        {"required field missing", withProto(std::string{0x08, 0x05}),
         "Uninitialized RPC Response Proto", rpc::BAD_RESPONSE_PROTO},
        {"groups nested 200 deep", withProto(idResult(1) + deep), "Response can't be parsed",
         rpc::BAD_RESPONSE_PROTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(answerWith(framed(c.body)));
        ZelvoRPC::GetCameraIdRequest request;
        request.set_password("qubex");
        request.set_cloudlogin("a@b.c");
        request.set_cloudpassword("pw");
        ZelvoRPC::GetCameraIdResponse response;
        const Outcome o =
            call(peer.port(), &ZelvoRPC::CameraService_Stub::getCameraId, request, &response);
        EXPECT_EQ(o.doneRuns, 1);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.reason, c.reason);
    }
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

} // namespace
