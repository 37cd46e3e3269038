/*
 * Carries out one RPC per TCP connection on the calling thread. CallMethod gets a connection from
 * the factory, sends the request inside a Request envelope, reads a Response envelope and merges
 * its payload into the caller's message. SocketConnection turns messages into length-prefixed
 * bytes and back, using one buffer for both directions, so a send must be finished before a
 * receive begins. Socket owns the descriptor and starts the receive deadline at its first receive.
 */
#include "camapi/rpc/SocketRpc.h"

#include "camapi/rpc/Framing.h"

#include <QDebug>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace protobuf {
namespace socketrpc {

namespace {

// Clamped at 0 because poll takes a negative timeout as an endless wait. The cast drops fractions,
// so 0.9 ms left counts as 0 and poll only checks once.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The remaining time is worked out again on each pass, so signals that interrupt poll
        // cannot stretch the wait.
        const int rc = ::poll(&p, 1, remainingMs(deadline));
        // Errors and hang-ups count as ready too; the recv or SO_ERROR query that follows tells
        // them from success.
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

// ---------------------------------------------------------------- Socket

Socket::Socket(int fd, const CallLimits &limits)
    : m_fd(fd)
    , m_limits(limits)
{}

Socket::~Socket()
{
    close();
}

long Socket::send(const char *data, std::size_t size)
{
    if (m_fd < 0)
        return -1;
    long rc;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        rc = ::send(m_fd, data, size, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        close();
    return rc;
}

long Socket::receive(char *data, std::size_t size)
{
    if (m_fd < 0)
        return -1;
    // One deadline covers the whole response, however many pieces it arrives in: with 4000 ms, a
    // prefix that takes 3000 leaves 1000 for the body.
    if (!m_deadlineSet) {
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.receiveTimeoutMs);
        m_deadlineSet = true;
    }
    if (!waitReady(m_fd, POLLIN, m_deadline)) {
        close();
        return -1;
    }
    long rc;
    do {
        rc = ::recv(m_fd, data, size, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        close();
    return rc;
}

void Socket::close()
{
    // Makes repeated closing harmless: a failed receive, CallMethod and the destructor may each
    // get here for the same socket.
    if (m_fd < 0)
        return;
    if (m_limits.cancel)
        m_limits.cancel->detach(m_fd);
    ::close(m_fd);
    m_fd = -1;
}

// ------------------------------------------------------ SocketConnection

SocketConnection::SocketConnection(std::unique_ptr<Socket> socket, bool framing)
    : m_socket(std::move(socket))
    , m_framing(framing)
    , m_buffer(new char[kFrameBufferSize])
{}

bool SocketConnection::sendProtobuf(const google::protobuf::Message &message)
{
    const std::size_t size = message.ByteSizeLong();
    const std::string prefix = m_framing ? encodeRequestLength(std::uint32_t(size)) : std::string();
    // Prefix and body must fit the buffer together. Above 255 bytes the prefix takes 4, so the
    // largest framed body is 10240 - 4 = 10236 bytes; anything larger fails before a byte is sent.
    if (size > kFrameBufferSize || prefix.size() + size > kFrameBufferSize)
        return false;
    std::copy(prefix.begin(), prefix.end(), m_buffer.get());
    if (!message.SerializeToArray(m_buffer.get() + prefix.size(), int(size)))
        return false;
    const std::size_t total = prefix.size() + size;
    return m_socket->send(m_buffer.get(), total) >= 0;
}

bool SocketConnection::receiveExactly(char *data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const long rc = m_socket->receive(data + got, size - got);
        // A peer that closes (0) is a failure as well, since the frame is then cut short. A size
        // of 0 never enters the loop and succeeds.
        if (rc <= 0)
            return false;
        got += std::size_t(rc);
    }
    return true;
}

bool SocketConnection::receiveProtobuf(google::protobuf::Message *message)
{
    unsigned char prefix[2];
    std::size_t prefixSize = 0;
    std::uint32_t length = 0;
    // Read byte by byte so that no body byte is taken with the prefix. For 0xAC 0x02 the first
    // byte has its top bit set and asks for a second; the length is then 44 + (2 << 7) = 300.
    if (!receiveExactly(reinterpret_cast<char *>(prefix), 1))
        return false;
    PrefixStatus status = decodeResponseLength(prefix, 1, &prefixSize, &length);
    if (status == PrefixStatus::NeedMore) {
        if (!receiveExactly(reinterpret_cast<char *>(prefix) + 1, 1))
            return false;
        status = decodeResponseLength(prefix, 2, &prefixSize, &length);
    }
    // Two prefix bytes can announce up to 16383, more than the buffer holds, so the length is
    // checked before the body is read.
    if (status != PrefixStatus::Complete || length > kFrameBufferSize)
        return false;
    if (!receiveExactly(m_buffer.get(), length))
        return false;
    // A body that stops parsing part-way keeps what was read; the caller's
    // checks on the result decide.
    if (!message->ParsePartialFromArray(m_buffer.get(), int(length)))
        qDebug() << "Other error...";
    return true;
}

void SocketConnection::close()
{
    m_socket->close();
}

bool SocketConnection::isClosed() const
{
    return m_socket->isClosed();
}

// --------------------------------------------- SocketRpcConnectionFactory

SocketRpcConnectionFactory::SocketRpcConnectionFactory(const std::string &host, int port, bool framing)
    : m_host(host)
    , m_port(port)
    , m_framing(framing)
{}

std::unique_ptr<Connection> SocketRpcConnectionFactory::createConnection()
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(m_port));
    if (m_host.empty() || ::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1)
        return nullptr;
    if (m_limits.cancel && m_limits.cancel->isCancelled())
        return nullptr;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return nullptr;
    // From here the Socket owns fd, so each early return below closes it and detaches it from the
    // CallCancel.
    auto socket = std::make_unique<Socket>(fd, m_limits);
    // Registered before connect so that a cancel can shut the socket down while the connect is
    // still pending.
    if (m_limits.cancel && !m_limits.cancel->attach(fd))
        return nullptr;

    // Non-blocking mode lets connect return with EINPROGRESS so that waitReady can bound it. It is
    // switched off again before the connection is handed out, as send does not wait for readiness
    // itself.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.connectTimeoutMs);
        if (!waitReady(fd, POLLOUT, deadline))
            return nullptr;
        // A refused connect also ends the wait; SO_ERROR holds the real result.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0)
            return nullptr;
        rc = 0;
    }
    if (rc < 0)
        return nullptr;
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A cancel that came while connecting shut the socket down; report it
    // as a failed connect rather than a connection that cannot carry data.
    if (m_limits.cancel && m_limits.cancel->isCancelled())
        return nullptr;
    return std::make_unique<SocketConnection>(std::move(socket), m_framing);
}

// ---------------------------------------------------- SocketRpcController

void SocketRpcController::Reset()
{
    m_failed = false;
    m_errorText.clear();
}

void SocketRpcController::StartCancel()
{
    qDebug() << "Not supported";
}

void SocketRpcController::SetFailed(const std::string &reason)
{
    m_failed = true;
    m_errorText = reason;
}

bool SocketRpcController::IsCanceled() const
{
    qDebug() << "Not supported";
    return false;
}

void SocketRpcController::NotifyOnCancel(google::protobuf::Closure *)
{
    qDebug() << "Not supported";
}

void SocketRpcController::setFailedWithReason(const std::string &text, ErrorReason reason)
{
    m_failed = true;
    m_errorText = text;
    m_reason = reason;
}

// --------------------------------------------------------- RpcChannelImpl

RpcChannelImpl::RpcChannelImpl(RpcConnectionFactory *factory)
    : m_factory(factory)
{}

void RpcChannelImpl::CallMethod(const google::protobuf::MethodDescriptor *method,
                                google::protobuf::RpcController *rpcController,
                                const google::protobuf::Message *request, google::protobuf::Message *response,
                                google::protobuf::Closure *done)
{
    // Every step runs even after an earlier failure; the last failure is
    // what the caller sees. Only locals are used from here on.
    auto *controller = dynamic_cast<SocketRpcController *>(rpcController);
    // A controller of another type gets the text without the reason; a null one gets neither.
    auto fail = [controller, rpcController](const std::string &text, ErrorReason reason) {
        if (controller)
            controller->setFailedWithReason(text, reason);
        else if (rpcController)
            rpcController->SetFailed(text);
    };

    // Without a connection the later steps still fail in turn: send, read, then the empty reply.
    // The caller therefore ends up with kNoResponse, not kConnectFailed.
    std::unique_ptr<Connection> connection = m_factory->createConnection();
    if (!connection)
        fail(kConnectFailed, IO_ERROR);

    bool sent = false;
    if (!request->IsInitialized()) {
        fail(kRequestIncomplete, INVALID_REQUEST_PROTO);
    } else {
        Request envelope;
        envelope.set_service_name(method->service()->full_name());
        envelope.set_method_name(method->name());
        envelope.set_request_proto(request->SerializeAsString());
        sent = connection && connection->sendProtobuf(envelope);
        if (!sent)
            fail(kSendFailed, IO_ERROR);
    }

    Response reply;
    if (!sent || !connection || !connection->receiveProtobuf(&reply))
        fail(kReadFailed, IO_ERROR);

    if (reply.has_error()) {
        fail(reply.error(), reply.has_error_reason() ? reply.error_reason() : BAD_REQUEST_DATA);
    } else if (reply.has_response_proto()) {
        const std::string &body = reply.response_proto();
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t *>(body.data()),
                                                  int(body.size()));
        // Partial parsing accepts missing required fields, which lets the next check report them
        // apart from malformed bytes. Merging adds to what response already holds.
        if (!response->MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage())
            fail(kResponseUnparsable, BAD_RESPONSE_PROTO);
        else if (!response->IsInitialized())
            fail(kResponseIncomplete, BAD_RESPONSE_PROTO);
    } else {
        fail(kNoResponse, BAD_RESPONSE_PROTO);
    }

    // The connection belongs to this call, not to the channel, so it can still be closed after
    // done has deleted the channel.
    done->Run();

    if (connection)
        connection->close();
}

} // namespace socketrpc
} // namespace protobuf
