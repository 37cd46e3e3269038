#pragma once

#include <atomic>
#include <chrono>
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
    // An impatient ingest: the first connection is reset (both ways) once
    // its client has sent nothing for `ms` (as one that publishes and sends
    // no media), or, `whenItResumes`, when it sends again after such a
    // silence (what it sends then is not carried); later ones are carried
    // as usual. Set before it is made.
    void resetFirstWhenSilentFor(int ms, bool whenItResumes = false)
    {
        m_resetSilentMs = ms;
        m_resetOnResume = whenItResumes;
    }
    // How long the first connection's client has sent nothing (0 before it
    // is made or once it has ended).
    int firstQuietMs() const;
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Pair {
        int client = -1;
        int target = -1;
        bool impatient = false;
        Clock::time_point heard; // when the client last sent
    };
    // Closes `p`, resetting its client's side when `reset`.
    void end(Pair &p, bool reset);
    // How long poll may wait before an impatient pair's time is up (-1: no limit).
    int impatienceLeft() const;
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
    std::atomic<int> m_resetSilentMs{0};
    std::atomic<bool> m_resetOnResume{false};
    std::atomic<Clock::rep> m_firstHeard{0};
    std::atomic<int> m_accepted{0};
    std::vector<Pair> m_pairs; // the proxy's thread alone
    std::thread m_thread;
};

} // namespace zdtest
