#pragma once

#include <QByteArray>
#include <atomic>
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

private:
    void serve();

    QByteArray m_prefix;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::vector<int> m_clients;
    std::thread m_thread;
};

} // namespace zdtest
