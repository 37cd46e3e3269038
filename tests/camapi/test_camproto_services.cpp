// The generated services and stubs of the camera's seven services: dispatch
// by method index, the default server bodies, what a stub hands its channel,
// and who deletes the channel.

#include "camapi/proto/ac.pb.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/proto/facade.pb.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/proto/light.pb.h"
#include "camapi/proto/system.pb.h"
#include "camapi/proto/wifi.pb.h"

#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pb = google::protobuf;

namespace {

// Keeps the outcome of one call so a test can read it afterwards. The tests make a new one per
// call, so a failure left by one method cannot be mistaken for the next one's.
class TestController : public pb::RpcController {
public:
    void Reset() override
    {
        // Flag and text are cleared together, otherwise ErrorText would still give the old reason
        // after a reset.
        m_failed = false;
        m_error.clear();
    }
    bool Failed() const override { return m_failed; }
    std::string ErrorText() const override { return m_error; }
    // Cancellation is inert here: this does nothing and IsCanceled stays false.
    void StartCancel() override {}
    void SetFailed(const std::string &reason) override
    {
        m_failed = true;
        m_error = reason;
    }
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(pb::Closure *) override {}

private:
    bool m_failed = false;
    std::string m_error;
};

// Unlike the closures made by NewCallback, this one does not delete itself in Run, so it can live
// on the stack and its count can be read after the call.
struct CountingClosure : pb::Closure {
    void Run() override { ++runs; }
    int runs = 0;
};

// Records what a stub passes on and counts its own destruction.
class RecordingChannel : public pb::RpcChannel {
public:
    // The counter is optional and not owned. When given, it must outlive the channel, because the
    // destructor writes to it.
    explicit RecordingChannel(int *deletions = nullptr)
        : m_deletions(deletions)
    {}
    ~RecordingChannel() override
    {
        if (m_deletions)
            ++*m_deletions;
    }
    void CallMethod(const pb::MethodDescriptor *method, pb::RpcController *controller, const pb::Message *request,
                    pb::Message *response, pb::Closure *done) override
    {
        // Only the raw pointers are stored; done is not run and the response is not filled. An
        // entry's controller, messages and closure are usable only while the caller's objects
        // live, so the tests look at the latest call alone.
        calls.push_back({method, controller, request, response, done});
    }
    // The order of the members must match the braced list in CallMethod, which fills them by
    // position.
    struct Call {
        const pb::MethodDescriptor *method;
        pb::RpcController *controller;
        const pb::Message *request;
        pb::Message *response;
        pb::Closure *done;
    };
    std::vector<Call> calls;

private:
    int *m_deletions;
};

// A service class with nothing overridden: what a server gets for free.
template<class S> struct BareServer : S {};

// One row per service with the concrete types erased, so that each test can loop over all the
// services with the same code.
struct ServiceKind {
    const char *fullName;
    std::function<std::unique_ptr<pb::Service>()> server;
    std::function<std::unique_ptr<pb::Service>(pb::RpcChannel *, pb::Service::ChannelOwnership)> stub;
};

// Turns a service class and its stub class into a row. BareServer is needed because the generated
// service constructors are protected, so S cannot be created directly.
template<class S, class Stub> ServiceKind kind(const char *fullName)
{
    return {fullName, [] { return std::unique_ptr<pb::Service>(new BareServer<S>); },
            [](pb::RpcChannel *ch, pb::Service::ChannelOwnership own) {
                return std::unique_ptr<pb::Service>(new Stub(ch, own));
            }};
}

// A function-local static, built on the first call, so no test depends on the initialisation order
// of globals.
const std::vector<ServiceKind> &services()
{
    static const std::vector<ServiceKind> all = {
        kind<ZelvoRPC::WifiService, ZelvoRPC::WifiService_Stub>("ZelvoRPC.WifiService"),
        kind<ZelvoRPC::CameraService, ZelvoRPC::CameraService_Stub>("ZelvoRPC.CameraService"),
        kind<ZelvoRPC::AccessControlService, ZelvoRPC::AccessControlService_Stub>("ZelvoRPC.AccessControlService"),
        kind<ZelvoRPC::FotaService, ZelvoRPC::FotaService_Stub>("ZelvoRPC.FotaService"),
        kind<ZelvoRPC::LightService, ZelvoRPC::LightService_Stub>("ZelvoRPC.LightService"),
        kind<ZelvoRPC::SystemService, ZelvoRPC::SystemService_Stub>("ZelvoRPC.SystemService"),
        kind<ZelvoRPC::FacadeService, ZelvoRPC::FacadeService_Stub>("ZelvoRPC.FacadeService"),
    };
    return all;
}

} // namespace

TEST(CamProtoServices, DefaultBodiesFailWithNotImplemented)
{
    int methods = 0;
    for (const ServiceKind &k : services()) {
        std::unique_ptr<pb::Service> server = k.server();
        const pb::ServiceDescriptor *sd = server->GetDescriptor();
        EXPECT_EQ(sd->full_name(), k.fullName);
        for (int i = 0; i < sd->method_count(); ++i, ++methods) {
            const pb::MethodDescriptor *m = sd->method(i);
            SCOPED_TRACE(m->full_name());
            // Prototypes are shared default instances owned by the library. They are only
            // inspected, and New() below makes the objects that are passed to the call.
            const pb::Message &reqProto = server->GetRequestPrototype(m);
            const pb::Message &respProto = server->GetResponsePrototype(m);
            // Comparing pointers is enough, as a message type has one descriptor within the pool.
            EXPECT_EQ(reqProto.GetDescriptor(), m->input_type());
            EXPECT_EQ(respProto.GetDescriptor(), m->output_type());
            std::unique_ptr<pb::Message> req(reqProto.New());
            std::unique_ptr<pb::Message> resp(respProto.New());
            TestController ctrl;
            CountingClosure done;
            // Dispatch goes by the method's index and casts both messages to the concrete types,
            // so they have to come from the prototypes of this same method.
            server->CallMethod(m, &ctrl, req.get(), resp.get(), &done);
            EXPECT_TRUE(ctrl.Failed());
            EXPECT_EQ(ctrl.ErrorText(), "Method " + m->name() + "() not implemented.");
            // A failed call must still complete, and exactly once, or its caller would wait
            // forever.
            EXPECT_EQ(done.runs, 1);
        }
    }
    // Shows that the loops really reached all the rpcs.
    EXPECT_EQ(methods, 28);

    // Called by name, as a server author would leave it.
    BareServer<ZelvoRPC::WifiService> wifi;
    ZelvoRPC::WifiRequest req;
    ZelvoRPC::WifiResponse resp;
    TestController ctrl;
    CountingClosure done;
    wifi.getWifiNetworks(&ctrl, &req, &resp, &done);
    EXPECT_EQ(ctrl.ErrorText(), "Method getWifiNetworks() not implemented.");
    EXPECT_EQ(done.runs, 1);
}

TEST(CamProtoServices, StubsHandEveryCallToTheirChannel)
{
    for (const ServiceKind &k : services()) {
        // A fresh channel per service lets the call count start again at zero. Declared before the
        // stub, it also outlives it.
        RecordingChannel channel;
        std::unique_ptr<pb::Service> stub = k.stub(&channel, pb::Service::STUB_DOESNT_OWN_CHANNEL);
        const pb::ServiceDescriptor *sd = stub->GetDescriptor();
        for (int i = 0; i < sd->method_count(); ++i) {
            const pb::MethodDescriptor *m = sd->method(i);
            SCOPED_TRACE(m->full_name());
            std::unique_ptr<pb::Message> req(stub->GetRequestPrototype(m).New());
            std::unique_ptr<pb::Message> resp(stub->GetResponsePrototype(m).New());
            TestController ctrl;
            CountingClosure done;
            stub->CallMethod(m, &ctrl, req.get(), resp.get(), &done);
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_EQ(channel.calls.size(), static_cast<size_t>(i + 1));
            const RecordingChannel::Call &c = channel.calls.back();
            EXPECT_EQ(c.method, m);
            // Method indexes start at 0 in each service, so the service name shows that the stub
            // did not use another service's descriptor.
            EXPECT_EQ(c.method->service()->full_name(), k.fullName);
            EXPECT_EQ(c.controller, &ctrl);
            EXPECT_EQ(c.request, req.get());
            EXPECT_EQ(c.response, resp.get());
            EXPECT_EQ(c.done, &done);
            EXPECT_EQ(done.runs, 0) << "completion is the channel's to run";
            EXPECT_FALSE(ctrl.Failed());
        }
    }

    RecordingChannel channel;
    ZelvoRPC::AccessControlService_Stub stub(&channel);
    ZelvoRPC::SetPasswordRequest req;
    ZelvoRPC::SetPasswordResponse resp;
    TestController ctrl;
    CountingClosure done;
    stub.setPassword(&ctrl, &req, &resp, &done);
    ASSERT_EQ(channel.calls.size(), 1u);
    EXPECT_EQ(channel.calls[0].method->service()->full_name(), "ZelvoRPC.AccessControlService");
    EXPECT_EQ(channel.calls[0].method->name(), "setPassword");
    EXPECT_EQ(stub.channel(), &channel);
}

TEST(CamProtoServices, StubOwnershipOfTheChannel)
{
    static_assert(pb::Service::STUB_OWNS_CHANNEL == 0 && pb::Service::STUB_DOESNT_OWN_CHANNEL == 1);
    for (const ServiceKind &k : services()) {
        SCOPED_TRACE(k.fullName);
        int deletions = 0;
        // reset() destroys the temporary stub at once, and the stub then deletes its channel,
        // which is why this channel has to come from new.
        k.stub(new RecordingChannel(&deletions), pb::Service::STUB_OWNS_CHANNEL).reset();
        EXPECT_EQ(deletions, 1);

        // Shares the counter, which must still read 1 once the stub is gone. The channel's own
        // destruction adds to it only at the end of the loop body, before deletions itself goes
        // out of scope.
        RecordingChannel kept(&deletions);
        k.stub(&kept, pb::Service::STUB_DOESNT_OWN_CHANNEL).reset();
        EXPECT_EQ(deletions, 1);
    }

    int deletions = 0;
    {
        RecordingChannel kept(&deletions);
        {
            ZelvoRPC::WifiService_Stub probe(&kept);
        }
        EXPECT_EQ(deletions, 0) << "the one-argument stub leaves the channel alone";
    }
    // Proves that the 0 above was a real result: the same counter does move once the channel
    // leaves its scope.
    EXPECT_EQ(deletions, 1);
}
