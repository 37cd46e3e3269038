#pragma once

#include <QString>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zdtest {

// A loopback RTMP ingest that never lets a publisher open: each connection
// gets the behaviour it was made with, on a thread of its own, until the
// client goes or the ingest is destroyed. What the client sends is read and
// thrown away, so that a client's writes never wait on it.
class HostileIngest {
public:
    enum class Kind {
        NeverAnswers,  // accepts and sends nothing
        Garbage,       // a hand-shake, then random bytes without end
        ByteByByte,    // the hand-shake's answer one byte at a time
        HugeChunkSize, // a hand-shake, the largest chunk size, one huge message trickling in
        HugeMessages,  // a hand-shake, then on every chunk stream a 16 MB message's first chunk
        EndlessPings,  // a hand-shake, then ping requests without end
    };

    explicit HostileIngest(Kind kind);
    ~HostileIngest();
    HostileIngest(const HostileIngest &) = delete;
    HostileIngest &operator=(const HostileIngest &) = delete;

    bool ok() const { return m_port > 0; }
    QString url(const QString &key) const;
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }
    // Messages announced so far (huge message headers), on all connections.
    int announced() const { return m_announced.load(); }

private:
    void serve();
    void talk(int fd);
    // Sends all of `data`, reading what the client sends meanwhile: false
    // once the client has gone or the ingest stops.
    bool send(int fd, const char *data, size_t size);
    // Reads and drops what the client sends for up to `ms`: false as send.
    bool idle(int fd, int ms);
    bool handshake(int fd);

    const Kind m_kind;
    int m_listenFd = -1;
    int m_wakeFd[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_announced{0};
    // ---- m_mutex
    std::mutex m_mutex;
    std::vector<std::thread> m_talks;
    std::thread m_thread;
};

} // namespace zdtest
