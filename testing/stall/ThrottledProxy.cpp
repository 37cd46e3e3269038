/*
 * One thread polls the listening socket, a wake pipe and both ends of every carried connection,
 * and moves bytes between them. Bytes from clients are metered by an allowance that grows with
 * time, while answers go through unmetered. That thread alone touches the list of pairs until the
 * destructor has joined it. The owner steers it through atomics, so the reset settings have to be
 * in place before the first connection comes.
 */
#include "ThrottledProxy.h"

#include "Loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zdtest {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    return addr;
}

} // namespace

ThrottledProxy::ThrottledProxy(int targetPort)
    : m_targetPort(targetPort)
{
    // What the proxy holds back waits in the client's buffers, not in its own.
    int port = 0;
    m_listenFd = listenOnLoopback(&port, 16 * 1024);
    if (m_listenFd < 0 || ::pipe2(m_wakeFd, O_CLOEXEC) != 0)
        return;
    // The port is published only once both the socket and the pipe exist, so ok() stays false
    // after a failure.
    m_port = port;
    m_thread = std::thread([this] { serve(); });
}

ThrottledProxy::~ThrottledProxy()
{
    if (m_thread.joinable()) {
        const char c = 'q';
        (void)!::write(m_wakeFd[1], &c, 1);
        // The join has to come before the closing below, since the thread still polls these
        // descriptors and changes m_pairs until it returns.
        m_thread.join();
    }
    for (const Pair &p : m_pairs) {
        ::close(p.client);
        ::close(p.target);
    }
    for (int fd : {m_listenFd, m_wakeFd[0], m_wakeFd[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void ThrottledProxy::accept()
{
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(m_targetPort);
    if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (target >= 0)
            ::close(target);
        return;
    }
    // Tested before the count goes up, so only the first connection that reached the target can be
    // impatient. A client whose target refused is closed above and not counted.
    const bool impatient = m_resetSilentMs > 0 && m_accepted == 0;
    ++m_accepted;
    if (impatient)
        m_firstHeard = Clock::now().time_since_epoch().count();
    m_pairs.push_back({client, target, impatient, Clock::now()});
    ++m_open;
}

void ThrottledProxy::end(Pair &p, bool reset)
{
    if (reset) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
        // orderly end.
        const linger now{1, 0};
        ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(p.client);
    ::close(p.target);
    // The pair stays in the list with -1 as a mark. serve() erases it after its loop, because
    // erasing here would shift the indices that match pairs to poll entries.
    p.client = p.target = -1;
    if (p.impatient)
        m_firstHeard = 0;
    --m_open;
}

int ThrottledProxy::firstQuietMs() const
{
    const Clock::rep heard = m_firstHeard;
    return heard == 0 ? 0
                      : int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                Clock::now() - Clock::time_point(Clock::duration(heard)))
                                .count());
}

int ThrottledProxy::impatienceLeft() const
{
    int left = -1;
    for (const Pair &p : m_pairs) {
        if (!p.impatient || m_resetOnResume)
            continue;
        // With a limit of 500 ms, 480 ms of silence leaves 20 and 520 ms leaves 0, so poll returns
        // at once. Waited time is rounded down, so the wake-up does not come early.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.heard).count();
        const int ms = std::max(0, int(m_resetSilentMs - waited));
        left = left < 0 ? ms : std::min(left, ms);
    }
    return left;
}

long ThrottledProxy::carry(int from, int to, size_t most)
{
    char buffer[16 * 1024];
    const ssize_t n = ::recv(from, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return -1;
    // send() may take only part of the buffer, so the rest is offered again until all of it is
    // gone.
    for (ssize_t sent = 0; n > 0 && sent < n;) {
        const ssize_t w = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
        if (w <= 0)
            return -1;
        sent += w;
    }
    // Nothing to read right now (EAGAIN or EINTR) counts as 0 bytes moved, not as an end.
    return std::max<long>(n, 0);
}

void ThrottledProxy::serve()
{
    constexpr size_t kAll = 1 << 20;
    // Bytes the clients may still send, topped up at the rate (at most a
    // tenth of a second's worth is saved up).
    double allowance = 0;
    Clock::time_point last = Clock::now();
    for (;;) {
        const int rate = m_rate;
        const Clock::time_point now = Clock::now();
        // At 1000 bytes a second, 10 ms add 10 bytes and the savings stop at 100. A rate of 0
        // wipes out what was saved.
        allowance = std::min(rate / 10.0, allowance + rate * std::chrono::duration<double>(now - last).count());
        last = now;
        const bool take = rate < 0 || allowance >= 1;
        const size_t pairs = m_pairs.size();
        std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
        for (const Pair &p : m_pairs) {
            // Taking nothing at all, a client is still watched for hanging up.
            fds.push_back({p.client, short(take ? POLLIN : rate == 0 ? POLLRDHUP : 0), 0});
            fds.push_back({p.target, POLLIN, 0});
        }
        // Held back, the clients are looked at again as the allowance grows
        // (or the rate is changed).
        const int impatience = impatienceLeft();
        // The 10 ms turns are needed because a client with unread data would otherwise wake poll
        // at once, again and again.
        int wait = take ? -1 : 10;
        if (impatience >= 0)
            wait = wait < 0 ? impatience : std::min(wait, impatience);
        if (::poll(fds.data(), nfds_t(fds.size()), wait) < 0)
            continue;
        if (fds[1].revents)
            return;
        for (size_t i = 0; i < pairs; ++i) {
            Pair &p = m_pairs[i];
            long carried = 0;
            // Measured before carry() can renew p.heard, so the silence that just ended is still
            // seen below.
            const bool waitedLong =
                p.impatient && Clock::now() - p.heard >= std::chrono::milliseconds(int(m_resetSilentMs));
            if (rate == 0 && (fds[2 + 2 * i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                carried = -1;
            } else if (waitedLong && m_resetOnResume && fds[2 + 2 * i].revents) {
                end(p, true);
                continue;
            } else if (fds[2 + 2 * i].revents) {
                carried = carry(p.client, p.target, rate < 0 ? kAll : size_t(allowance));
                if (carried > 0 && rate >= 0)
                    allowance -= double(carried);
                if (carried > 0)
                    p.heard = Clock::now();
                if (carried > 0 && p.impatient)
                    m_firstHeard = p.heard.time_since_epoch().count();
            }
            if (carried >= 0 && fds[3 + 2 * i].revents)
                carried = carry(p.target, p.client, kAll);
            const bool impatient = carried >= 0 && waitedLong && !m_resetOnResume;
            if (carried < 0 || impatient)
                end(p, impatient);
        }
        // Both the erasing and the accepting wait until the loop is over, as entry 2 + 2 * i
        // belongs to pair i only while the list is unchanged.
        m_pairs.erase(std::remove_if(m_pairs.begin(), m_pairs.end(), [](const Pair &p) { return p.client < 0; }),
                      m_pairs.end());
        if (fds[0].revents & POLLIN)
            accept();
    }
}

} // namespace zdtest
