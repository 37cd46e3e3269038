#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zdtest {

// A loopback TCP proxy in front of a port of this computer, on a thread of
// its own: each connection made to it is carried on to the target, both
// ways. What the client sends can be held back (an ingest that stops
// reading) or let through at a rate (a slow one); the answers always pass.
class ThrottledProxy {
public:
    explicit ThrottledProxy(int targetPort);
    ~ThrottledProxy();
    ThrottledProxy(const ThrottledProxy &) = delete;
    ThrottledProxy &operator=(const ThrottledProxy &) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    // Bytes a second taken from the clients: 0 takes none, a negative rate
    // all there is.
    void setRate(int bytesPerSecond) { m_rate = bytesPerSecond; }
    // Connections carried on now.
    int connections() const { return m_open.load(); }

private:
    struct Pair {
        int client = -1;
        int target = -1;
    };
    void serve();
    void accept();
    // Moves what `from` has (at most `most` bytes) on to `to`: the bytes
    // moved, -1 when the connection ended.
    static long carry(int from, int to, size_t most);

    int m_targetPort = 0;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_rate{-1};
    std::atomic<int> m_open{0};
    std::vector<Pair> m_pairs; // the proxy's thread alone
    std::thread m_thread;
};

} // namespace zdtest
