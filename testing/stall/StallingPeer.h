#pragma once

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zdtest {

// A loopback TCP peer that accepts every connection, sends the given bytes (none
// by default) and then goes silent, keeping the connection open until it is
// destroyed. Serves the time-out paths: a mute peer while opening, a stall in
// the middle of a stream.
class StallingPeer {
public:
    explicit StallingPeer(QByteArray prefix = QByteArray());
    ~StallingPeer();
    StallingPeer(const StallingPeer &) = delete;
    StallingPeer &operator=(const StallingPeer &) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    // Whether a connection from loopback port `port` has been accepted.
    // Connections are accepted in the order they were made: once one is,
    // so is every one made before it.
    bool acceptedFrom(int port) const;

private:
    void serve();

    QByteArray m_prefix;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::vector<int> m_clients;
    // ---- m_portsMutex
    mutable std::mutex m_portsMutex;
    std::vector<int> m_ports; // the accepted connections' ports
    std::thread m_thread;
};

} // namespace zdtest
