#include "platform/splice/SocketConduit.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zd::splice {

namespace {

Step moved(ssize_t n)
{
    return n > 0 ? Step{Flow::Moved, std::size_t(n), 0} : Step{Flow::EndOfStream, 0, 0};
}

Step failedOrBlocked(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        return {Flow::WouldBlock, 0, 0};
    return {Flow::Failed, 0, error};
}

bool hasBytesWaiting(int socket)
{
    int n = 0;
    return ::ioctl(socket, FIONREAD, &n) == 0 && n > 0;
}

#ifdef __linux__
// Splicing into a socket whose peer has gone raises SIGPIPE (there is no
// MSG_NOSIGNAL for it), which would end the program. The signal is held
// back for this thread while splicing, and one that the splice raised is
// taken off before it is let through again.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&m_pipeOnly);
        sigaddset(&m_pipeOnly, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &m_pipeOnly, &m_saved) == 0;
    }
    ~SigpipeHeld()
    {
        if (!m_blocked)
            return;
        if (m_raised && !m_wasPending) {
            const timespec none{0, 0};
            const int saved = errno;
            while (sigtimedwait(&m_pipeOnly, nullptr, &none) < 0 && errno == EINTR) {}
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    void raised() { m_raised = true; }

private:
    sigset_t m_pipeOnly;
    sigset_t m_saved;
    bool m_wasPending = false;
    bool m_blocked = false;
    bool m_raised = false;
};
#endif

} // namespace

SocketConduit::SocketConduit(std::size_t capacity, Mode wanted)
{
    m_capacity = capacity > 0 ? capacity : 1;
#ifdef __linux__
    if (wanted == Mode::Kernel && ::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        // The system may allow less than asked for (its per-pipe and
        // per-user limits); the pipe then holds what it got.
        int size = ::fcntl(m_pipe[1], F_SETPIPE_SZ, int(m_capacity));
        if (size < 0)
            size = ::fcntl(m_pipe[1], F_GETPIPE_SZ);
        if (size > 0) {
            m_capacity = std::size_t(size);
            m_mode = Mode::Kernel;
            return;
        }
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        m_pipe[0] = m_pipe[1] = -1;
    }
#else
    (void)wanted;
#endif
    m_mode = Mode::Buffer;
    m_buffer.reset(new char[m_capacity]);
}

SocketConduit::~SocketConduit()
{
    for (int fd : m_pipe)
        if (fd >= 0)
            ::close(fd);
}

Step SocketConduit::fill(int source)
{
    if (m_pending >= m_capacity)
        return {hasBytesWaiting(source) ? Flow::Full : Flow::WouldBlock, 0, 0};
    if (m_mode == Mode::Buffer)
        return fillBuffer(source);
#ifdef __linux__
    // The same refusal comes from an empty socket and from a full pipe.
    // Bytes seen waiting after it may have come since; only a second
    // refusal with them already waiting is the pipe's (nothing else reads
    // the source).
    bool sawBytesWaiting = false;
    for (;;) {
        const ssize_t n =
            ::splice(source, nullptr, m_pipe[1], nullptr, m_capacity - m_pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            m_pending += std::size_t(n);
            return moved(n);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (sawBytesWaiting)
                return {Flow::Full, 0, 0};
            if (hasBytesWaiting(source)) {
                sawBytesWaiting = true;
                continue;
            }
        }
        if (errno == EINVAL && m_pending == 0) {
            // A source the kernel cannot splice from: bytes go through a
            // buffer from now on.
            ::close(m_pipe[0]);
            ::close(m_pipe[1]);
            m_pipe[0] = m_pipe[1] = -1;
            m_mode = Mode::Buffer;
            m_buffer.reset(new char[m_capacity]);
            return fillBuffer(source);
        }
        return failedOrBlocked(errno);
    }
#else
    return fillBuffer(source);
#endif
}

Step SocketConduit::drain(int destination)
{
    if (m_pending == 0)
        return {Flow::WouldBlock, 0, 0};
    if (m_mode == Mode::Buffer)
        return drainBuffer(destination);
#ifdef __linux__
    SigpipeHeld held;
    for (;;) {
        const ssize_t n =
            ::splice(m_pipe[0], nullptr, destination, nullptr, m_pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            m_pending -= std::size_t(n);
            return {Flow::Moved, std::size_t(n), 0};
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            held.raised();
        return n == 0 ? Step{Flow::WouldBlock, 0, 0} : failedOrBlocked(errno);
    }
#else
    return drainBuffer(destination);
#endif
}

std::size_t SocketConduit::clear()
{
    const std::size_t dropped = m_pending;
    if (m_mode == Mode::Kernel && m_pending > 0) {
        std::vector<char> scratch(64 * 1024);
        while (::read(m_pipe[0], scratch.data(), scratch.size()) > 0) {}
    }
    m_pending = 0;
    m_head = 0;
    return dropped;
}

Step SocketConduit::fillBuffer(int source)
{
    if (m_pending == 0)
        m_head = 0;
    if (m_head + m_pending == m_capacity) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_head, m_pending);
        m_head = 0;
    }
    for (;;) {
        const ssize_t n =
            ::recv(source, m_buffer.get() + m_head + m_pending, m_capacity - m_head - m_pending, MSG_DONTWAIT);
        if (n >= 0) {
            m_pending += std::size_t(n);
            return moved(n);
        }
        if (errno != EINTR)
            return failedOrBlocked(errno);
    }
}

Step SocketConduit::drainBuffer(int destination)
{
    for (;;) {
        const ssize_t n = ::send(destination, m_buffer.get() + m_head, m_pending, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            m_head += std::size_t(n);
            m_pending -= std::size_t(n);
            return {Flow::Moved, std::size_t(n), 0};
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 ? Step{Flow::WouldBlock, 0, 0} : failedOrBlocked(errno);
    }
}

bool useLoopbackCongestionControl(int socket)
{
#if defined(__linux__) && defined(TCP_CONGESTION)
    // Loopback loses nothing and shares no link, so there is nothing for
    // congestion control to find out; yet a pacing algorithm, which a system
    // may use by default, still spreads every burst out with timers and
    // softirqs, and on loopback that doubles the processor time per byte.
    // Reno is in every kernel and any process may choose it; on a path that
    // loses nothing it never leaves slow start, so only the receiver's window
    // sets the pace.
    static const char kReno[] = "reno";
    return ::setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, kReno, socklen_t(sizeof kReno - 1)) == 0;
#else
    (void)socket;
    return false;
#endif
}

} // namespace zd::splice
