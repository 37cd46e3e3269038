#pragma once

// Client side of the camera's socket RPC: a protobuf RpcChannel that opens
// one TCP connection per call, sends one framed Request, reads one framed
// Response and closes. Everything runs on the calling thread; connect and
// receive are bounded so that a silent camera ends the call on its own, and
// a CallCancel lets another thread abandon the call at once.

#include "camapi/rpc/CallCancel.h"
#include "camapi/rpc/rpc.pb.h"

#include <google/protobuf/service.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace protobuf {
namespace socketrpc {

// Bounds of one call. The defaults stay below the shortest watchdog of the
// callers (5000 ms), so a call normally ends before its watchdog fires.
struct CallLimits {
    int connectTimeoutMs = 2000;
    int receiveTimeoutMs = 4000;
    std::shared_ptr<CallCancel> cancel;
};

// One TCP socket; a negative handle means closed.
class Socket {
public:
    Socket(int fd, const CallLimits &limits);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // One send; a negative result closes the socket.
    long send(const char *data, std::size_t size);
    // One receive, waiting no longer than the call's receive bound; an
    // error or time-out closes the socket and gives -1, 0 means the peer
    // closed.
    long receive(char *data, std::size_t size);
    void close();
    bool isClosed() const { return m_fd < 0; }
    int handle() const { return m_fd; }

private:
    int m_fd;
    CallLimits m_limits;
    bool m_deadlineSet = false;
    std::chrono::steady_clock::time_point m_deadline;
};

class Connection {
public:
    virtual bool sendProtobuf(const google::protobuf::Message &message) = 0;
    virtual bool receiveProtobuf(google::protobuf::Message *message) = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
    virtual ~Connection() = default;
};

class SocketConnection : public Connection {
public:
    SocketConnection(std::unique_ptr<Socket> socket, bool framing);
    bool sendProtobuf(const google::protobuf::Message &message) override;
    bool receiveProtobuf(google::protobuf::Message *message) override;
    void close() override;
    bool isClosed() const override;

private:
    bool receiveExactly(char *data, std::size_t size);

    std::unique_ptr<Socket> m_socket;
    bool m_framing;
    std::unique_ptr<char[]> m_buffer;
};

class RpcConnectionFactory {
public:
    virtual std::unique_ptr<Connection> createConnection() = 0;
    virtual ~RpcConnectionFactory() = default;
};

class SocketRpcConnectionFactory : public RpcConnectionFactory {
public:
    SocketRpcConnectionFactory(const std::string &host, int port, bool framing);
    void setLimits(const CallLimits &limits) { m_limits = limits; }
    const CallLimits &limits() const { return m_limits; }

    // A connected socket, or null when the host is not a dotted IPv4
    // address, refuses, does not answer in time or the call was cancelled.
    std::unique_ptr<Connection> createConnection() override;

private:
    std::string m_host;
    int m_port;
    bool m_framing;
    CallLimits m_limits;
};

class SocketRpcController : public google::protobuf::RpcController {
public:
    SocketRpcController() = default;
    void Reset() override;
    bool Failed() const override { return m_failed; }
    std::string ErrorText() const override { return m_errorText; }
    void StartCancel() override;
    void SetFailed(const std::string &reason) override;
    bool IsCanceled() const override;
    void NotifyOnCancel(google::protobuf::Closure *callback) override;

    void setFailedWithReason(const std::string &text, ErrorReason reason);
    // Meaningful only while Failed().
    ErrorReason reason() const { return m_reason; }

private:
    bool m_failed = false;
    std::string m_errorText;
    ErrorReason m_reason = BAD_REQUEST_DATA;
};

class RpcChannelImpl : public google::protobuf::RpcChannel {
public:
    // The factory stays the caller's.
    explicit RpcChannelImpl(RpcConnectionFactory *factory);
    // Runs `done` exactly once before returning, whatever happens; after
    // that it touches no member, since `done` may delete the channel.
    void CallMethod(const google::protobuf::MethodDescriptor *method, google::protobuf::RpcController *controller,
                    const google::protobuf::Message *request, google::protobuf::Message *response,
                    google::protobuf::Closure *done) override;

private:
    RpcConnectionFactory *m_factory;
};

// The texts every caller compares with.
constexpr const char *kNoResponse = "No response";
constexpr const char *kAccessDenied = "Access denied";
// The transport's own failure texts: for the log, never for a user.
constexpr const char *kConnectFailed = "Error creating connection";
constexpr const char *kRequestIncomplete = "Request is uninitialized";
constexpr const char *kSendFailed = "Error send message";
constexpr const char *kReadFailed = "Error reading over connection";
constexpr const char *kResponseUnparsable = "Response can't be parsed";
constexpr const char *kResponseIncomplete = "Uninitialized RPC Response Proto";

class IOException : public std::exception {
public:
    explicit IOException(std::string message)
        : m_message(std::move(message))
    {}
    const char *what() const noexcept override
    {
        return m_message.empty() ? std::exception::what() : m_message.c_str();
    }

private:
    std::string m_message;
};

class ServiceException : public std::exception {
public:
    explicit ServiceException(std::string message)
        : m_message(std::move(message))
    {}
    const char *what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class RpcServiceException : public ServiceException {
public:
    RpcServiceException(std::string message, ErrorReason reason)
        : ServiceException(std::move(message))
        , m_reason(reason)
    {}
    ErrorReason reason() const { return m_reason; }

private:
    ErrorReason m_reason;
};

} // namespace socketrpc
} // namespace protobuf
