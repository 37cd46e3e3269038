/*
 * Plays a misbehaving RTMP server on loopback. The accept thread runs serve(), which starts one
 * talk() thread per connection; talk() does the hand-shake, then loops sending whatever the chosen
 * kind calls for. Waiting goes through send() and idle(), which poll the client's socket together
 * with the wake pipe, so one stop signal reaches each thread wherever it is blocked. Both return
 * false when the connection is over, and callers must then unwind so that the socket gets closed.
 */
#include "HostileIngest.h"

#include "Loopback.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zdtest {

namespace {

constexpr size_t kHandshakePart = 1536;
// Highest id the three-byte basic header can carry: 65599 - 64 = 65535, which fills its two id
// bytes.
constexpr int kLastChunkStream = 65599;

// A chunk's basic header (format 0) for chunk stream `id`, then a message
// header announcing `length` bytes of message type `type`.
std::vector<char> messageHeader(int id, uint32_t length, uint8_t type)
{
    // The first byte's top two bits stay 0, meaning format 0; its low six hold the id, or 0 or 1
    // to announce one or two further id bytes. Those count from 64, low byte first: id 320 gives
    // 256, sent as 1, 0, 1.
    std::vector<char> h;
    if (id < 64) {
        h.push_back(char(id));
    } else if (id < 320) {
        h.push_back(0);
        h.push_back(char(id - 64));
    } else {
        h.push_back(1);
        h.push_back(char((id - 64) & 0xFF));
        h.push_back(char((id - 64) >> 8));
    }
    // Timestamp 0, then the length in three bytes, high byte first, the type, and message stream
    // 0. The length field tops out at 0xFFFFFF.
    const char rest[11] = {0, 0, 0, char(length >> 16), char(length >> 8), char(length), char(type), 0, 0, 0, 0};
    h.insert(h.end(), rest, rest + sizeof rest);
    return h;
}

} // namespace

HostileIngest::HostileIngest(Kind kind)
    : m_kind(kind)
{
    int port = 0;
    m_listenFd = listenOnLoopback(&port);
    // Failing here leaves m_port at 0, so ok() is false and no thread exists for the destructor to
    // join.
    if (m_listenFd < 0 || ::pipe2(m_wakeFd, O_CLOEXEC) != 0)
        return;
    m_port = port;
    m_thread = std::thread([this] { serve(); });
}

HostileIngest::~HostileIngest()
{
    if (m_thread.joinable()) {
        // Nobody reads this byte, so the pipe stays readable and a single write stops the accept
        // thread and all talks. Joining the accept thread first means m_talks can no longer grow
        // while it is walked; the descriptors are closed last because the threads poll them.
        const char c = 'q';
        (void)!::write(m_wakeFd[1], &c, 1);
        m_thread.join();
    }
    for (std::thread &t : m_talks)
        t.join();
    for (int fd : {m_listenFd, m_wakeFd[0], m_wakeFd[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

QString HostileIngest::url(const QString &key) const
{
    return QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(m_port).arg(key);
}

void HostileIngest::serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const int fd = (fds[0].revents & POLLIN) ? ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0)
            continue;
        ++m_accepted;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_talks.emplace_back([this, fd] {
            talk(fd);
            ::close(fd);
        });
    }
}

bool HostileIngest::idle(int fd, int ms)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
    if (::poll(fds, 2, ms) < 0)
        return errno == EINTR;
    if (fds[1].revents)
        return false;
    // Hang-ups and errors land here too, and recv turns them into 0 or an error, hence false.
    // Arriving data ends the wait early, so `ms` is an upper bound.
    if (fds[0].revents) {
        char sink[64 * 1024];
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    return true;
}

bool HostileIngest::send(int fd, const char *data, size_t size)
{
    for (size_t sent = 0; sent < size;) {
        pollfd fds[2] = {{fd, POLLIN | POLLOUT, 0}, {m_wakeFd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP)))
            return false;
        // Draining while sending keeps a client that writes before it reads from blocking both
        // sides.
        if ((fds[0].revents & POLLIN) && !idle(fd, 0))
            return false;
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            // EAGAIN and EINTR give -1, clamped to 0 so that the same bytes are tried again.
            sent += size_t(std::max<ssize_t>(n, 0));
        }
    }
    return true;
}

bool HostileIngest::handshake(int fd)
{
    // S0, S1 and S2: a publisher checks none of their contents.
    std::vector<char> answer(1 + 2 * kHandshakePart, 0);
    answer[0] = 3;
    if (m_kind == Kind::ByteByByte) {
        // 3073 bytes at up to 20 ms each: about a minute if the client stays silent.
        for (char c : answer) {
            if (!send(fd, &c, 1) || !idle(fd, 20))
                return false;
        }
        return true;
    }
    return send(fd, answer.data(), answer.size());
}

void HostileIngest::talk(int fd)
{
    if (m_kind == Kind::NeverAnswers) {
        while (idle(fd, -1)) {}
        return;
    }
    if (!handshake(fd))
        return;
    // A fixed seed on each connection makes the garbage the same from run to run.
    uint32_t seed = 12345;
    std::vector<char> chunk(4096);
    for (int id = 3;; ++id) {
        std::vector<char> out;
        switch (m_kind) {
        case Kind::Garbage:
            for (char &c : chunk) {
                seed = seed * 1664525u + 1013904223u;
                c = char(seed >> 24);
            }
            out = chunk;
            break;
        case Kind::HugeChunkSize:
            // The headers go out in the first round only. Later rounds just add 4096 zero bytes to
            // the one announced message, which needs no further chunk headers at this chunk size.
            if (id == 3) {
                out = messageHeader(2, 4, 1); // set chunk size
                out.insert(out.end(), {char(0x7F), char(0xFF), char(0xFF), char(0xFF)});
                const std::vector<char> huge = messageHeader(3, 0xFFFFFF, 0x14);
                out.insert(out.end(), huge.begin(), huge.end());
            }
            out.insert(out.end(), chunk.begin(), chunk.end());
            break;
        case Kind::HugeMessages:
            // No header can name a higher chunk stream, so the connection is held open in silence
            // from here.
            if (id > kLastChunkStream) {
                while (idle(fd, -1)) {}
                return;
            }
            ++m_announced;
            out = messageHeader(id, 0xFFFFFF, 0x14);
            // 128 bytes is RTMP's default chunk size, so the next header falls where the client
            // expects one and this message stays unfinished.
            out.insert(out.end(), 128, 'x');
            break;
        case Kind::EndlessPings:
            out = messageHeader(2, 6, 4); // user control: ping request
            out.insert(out.end(), {0, 6, 0, 0, 0, char(id & 0x7F)});
            break;
        default:
            // Byte by byte: its hand-shake took long enough; silence then.
            while (idle(fd, -1)) {}
            return;
        }
        if (!send(fd, out.data(), out.size()))
            return;
        // Trickling: the client's read waits on it, and the ingest's
        // thread spins no core.
        if (m_kind != Kind::HugeMessages && !idle(fd, 5))
            return;
    }
}

} // namespace zdtest
