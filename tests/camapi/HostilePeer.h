#pragma once

// A camera that misbehaves on purpose: a listening socket on 127.0.0.1 whose
// every accepted connection is handed to a script of the test, on the
// peer's own thread. The script reads the request and answers whatever
// bytes it likes, as slowly as it likes, or resets the connection.

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zdtest::hostile {

inline bool sendAll(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// Reads one request frame in the client's raw forms (one byte, or four
// bytes little-endian above 255); empty when none arrives whole.
inline std::string readRequest(int fd)
{
    std::string buf;
    for (;;) {
        std::size_t want = 0;
        if (!buf.empty()) {
            const auto *d = reinterpret_cast<const unsigned char *>(buf.data());
            if (buf.size() == 1u + d[0])
                return buf.substr(1);
            if (buf.size() >= 4) {
                want = std::size_t(d[0]) | (std::size_t(d[1]) << 8) | (std::size_t(d[2]) << 16)
                    | (std::size_t(d[3]) << 24);
                if (want > 255 && buf.size() == 4 + want)
                    return buf.substr(4);
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return {};
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        buf.append(chunk, std::size_t(n));
    }
}

// Waits until the client closes its side (or the time runs out); true on
// a close.
inline bool waitForClientClose(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return false;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return true;
    }
}

// Closes with a reset instead of an orderly end.
inline void reset(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

class Peer {
public:
    // The script owns nothing: the peer closes the descriptor after it
    // returns (a script that closed it already returns -1 in `fd`).
    using Script = std::function<void(int &fd)>;

    // A positive `receiveBuffer` shrinks what the peer's side takes in
    // before it reads.
    explicit Peer(Script script, int backlog = 8, int receiveBuffer = 0)
        : m_script(std::move(script))
    {
        m_listen = zdtest::listenOnLoopback(backlog, &m_port, receiveBuffer);
        if (m_script)
            m_thread = std::thread([this] { serve(); });
    }
    ~Peer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    int finished() const { return m_finished.load(); }

private:
    void serve()
    {
        while (!m_stop) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (m_stop)
                    return;
                continue;
            }
            ++m_accepted;
            m_script(fd);
            if (fd >= 0)
                ::close(fd);
            ++m_finished;
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_finished{0};
    std::thread m_thread;
};

} // namespace zdtest::hostile
