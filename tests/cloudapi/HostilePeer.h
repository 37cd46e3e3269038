#pragma once

// A loopback HTTP peer that misbehaves at the byte level: it reads one request
// per connection and then runs a script that writes whatever it likes (raw
// status lines, endless bodies, trickles, giant headers). It counts the bytes
// the client accepted, so a test can tell how much a client swallowed.

#include <QString>

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zdtest::cloud {

class HostilePeer {
public:
    // Runs on the connection's own thread after the request was read; the
    // connection is closed when it returns.
    using Script = std::function<void(HostilePeer &peer, int fd, const std::string &request)>;

    explicit HostilePeer(Script script)
        : m_script(std::move(script))
    {
        m_listen = zdtest::listenOnLoopback(16, &m_port);
        if (m_listen < 0)
            return;
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~HostilePeer()
    {
        m_stop = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread &t : m_connections)
            t.join();
        ::close(m_listen);
    }

    HostilePeer(const HostilePeer &) = delete;
    HostilePeer &operator=(const HostilePeer &) = delete;

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    bool stopping() const { return m_stop; }
    long long sent() const { return m_sent; }
    int requestCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_requests.size());
    }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Writes all of `data`; false once the client has gone or the peer stops.
    bool send(int fd, const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            if (m_stop)
                return false;
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue; // the client is not reading; look at m_stop again
                return false;
            }
            done += size_t(n);
            m_sent += n;
        }
        return true;
    }

    // Sends `chunk` again and again until the client goes, the peer stops or
    // `limit` bytes went out (0: no limit).
    void sendForever(int fd, const std::string &chunk, long long limit = 0)
    {
        long long total = 0;
        while (send(fd, chunk)) {
            total += static_cast<long long>(chunk.size());
            if (limit > 0 && total >= limit)
                return;
        }
    }

    static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Blocking writes wake up now and then to notice a stop.
            timeval tv{0, 100 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            m_connections.emplace_back([this, fd] {
                const std::string request = readRequest(fd);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(request);
                }
                if (!request.empty())
                    m_script(*this, fd, request);
                ::close(fd);
            });
        }
    }

    std::string readRequest(int fd)
    {
        std::string in;
        char buf[4096];
        size_t want = std::string::npos;
        while (!m_stop) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                want = end + 4;
                const size_t at = lowerCase(in.substr(0, end)).find("content-length:");
                if (at != std::string::npos)
                    want += std::stoul(in.substr(at + 15));
            }
            if (want != std::string::npos && in.size() >= want)
                return in;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0)
                return std::string();
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                return std::string();
            }
            in.append(buf, size_t(n));
        }
        return std::string();
    }

    static std::string lowerCase(std::string s)
    {
        for (char &c : s)
            c = char(::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // acceptor thread only, then the destructor
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

} // namespace zdtest::cloud
