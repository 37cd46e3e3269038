/*
 * Accepts connections, sends each the same prefix, then leaves it open and silent, reading
 * nothing, until destruction. A single thread does this for one client after another, while tests
 * ask acceptedFrom() whether a given client port got through.
 */
#include "StallingPeer.h"

#include "Loopback.h"

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zdtest {

StallingPeer::StallingPeer(QByteArray prefix)
    : m_prefix(std::move(prefix))
{
    int port = 0;
    m_listenFd = listenOnLoopback(&port);
    if (m_listenFd < 0 || ::pipe(m_wakeFd) != 0)
        return;
    m_port = port;
    m_thread = std::thread([this] { serve(); });
}

StallingPeer::~StallingPeer()
{
    // The thread is joined first because it alone fills m_clients, which is why that list needs no
    // lock.
    if (m_thread.joinable()) {
        const char c = 'q';
        (void)!::write(m_wakeFd[1], &c, 1);
        m_thread.join();
    }
    for (int fd : m_clients)
        ::close(fd);
    for (int fd : {m_listenFd, m_wakeFd[0], m_wakeFd[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool StallingPeer::acceptedFrom(int port) const
{
    std::lock_guard<std::mutex> lock(m_portsMutex);
    return std::find(m_ports.begin(), m_ports.end(), port) != m_ports.end();
}

void StallingPeer::serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The client's own port is stored before any prefix byte goes out, so a client that has
        // received some can already be found by acceptedFrom().
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&from), &length) == 0) {
            std::lock_guard<std::mutex> lock(m_portsMutex);
            m_ports.push_back(ntohs(from.sin_port));
        }
        ++m_accepted;
        m_clients.push_back(fd);
        qint64 sent = 0;
        while (sent < m_prefix.size()) {
            const ssize_t n = ::send(fd, m_prefix.constData() + sent, size_t(m_prefix.size() - sent), MSG_NOSIGNAL);
            // A client that leaves early only ends its own prefix; its descriptor stays in
            // m_clients for the destructor to close.
            if (n <= 0)
                break;
            sent += n;
        }
    }
}

} // namespace zdtest
