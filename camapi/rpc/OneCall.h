#pragma once

// One bounded camera call made from a worker that keeps no connection: the
// factory, channel, stub and controller of the call live only for it.

#include "camapi/rpc/SocketRpc.h"

#include <algorithm>
#include <memory>
#include <string>

namespace protobuf {
namespace socketrpc {

struct CallOutcome {
    bool failed = false;
    std::string errorText;
};

// Connect within min(2000, boundMs), answer within boundMs; `cancel` may
// end the call from another thread.
inline CallLimits boundedBy(int boundMs, std::shared_ptr<CallCancel> cancel = {})
{
    CallLimits limits;
    limits.connectTimeoutMs = std::min(2000, boundMs);
    limits.receiveTimeoutMs = boundMs;
    limits.cancel = std::move(cancel);
    return limits;
}

// Calls `method` of a stub of type Stub on host:port (blocking).
template<typename Stub, typename Request, typename Response>
CallOutcome callOnce(const std::string &host, int port, const CallLimits &limits,
                     void (Stub::*method)(google::protobuf::RpcController *, const Request *, Response *,
                                          google::protobuf::Closure *),
                     const Request &request, Response *response)
{
    struct Noop : google::protobuf::Closure {
        void Run() override {}
    } done;
    SocketRpcConnectionFactory factory(host, port, true);
    factory.setLimits(limits);
    Stub stub(new RpcChannelImpl(&factory), google::protobuf::Service::STUB_OWNS_CHANNEL);
    SocketRpcController controller;
    (stub.*method)(&controller, &request, response, &done);
    return {controller.Failed(), controller.ErrorText()};
}

} // namespace socketrpc
} // namespace protobuf
