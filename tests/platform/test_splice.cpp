// The socket conduit between real TCP connections on 127.0.0.1, in both of
// its modes: the kernel's pipe and the fallback buffer.
#include "platform/splice/SocketConduit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using zd::splice::Flow;
using zd::splice::SocketConduit;

namespace {

char patternAt(size_t i)
{
    return char((i * 2654435761u) >> 24);
}

// Two loopback connections: the sender writes into `source`'s peer, the
// conduit moves `source` to `destination`, the reader reads its peer.
struct Wires {
    int sender = -1, source = -1, destination = -1, reader = -1;

    Wires()
    {
        connectPair(&sender, &source);
        connectPair(&destination, &reader);
        for (int fd : {sender, source, destination, reader})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Wires()
    {
        for (int fd : {sender, source, destination, reader})
            if (fd >= 0)
                ::close(fd);
    }
    static void connectPair(int *client, int *accepted)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(server, 1), 0);
        ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr *>(&a), &len), 0);
        *client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        *accepted = ::accept(server, nullptr, nullptr);
        ::close(server);
        ASSERT_GE(*accepted, 0);
    }
};

struct Stream {
    size_t sent = 0, received = 0;
    bool intact = true;

    void send(int fd, size_t upTo)
    {
        char chunk[65536];
        while (sent < upTo) {
            const size_t n = std::min(sizeof chunk, upTo - sent);
            for (size_t k = 0; k < n; ++k)
                chunk[k] = patternAt(sent + k);
            const ssize_t w = ::send(fd, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w <= 0)
                return;
            sent += size_t(w);
        }
    }
    void receive(int fd)
    {
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            for (ssize_t k = 0; k < n; ++k)
                intact = intact && chunk[k] == patternAt(received + size_t(k));
            received += size_t(n);
        }
    }
};

// Moves and reads until the reader has `total` bytes (or gives up).
void deliver(SocketConduit &conduit, const Wires &w, Stream &s, size_t total)
{
    for (int spins = 0; s.received < total && spins < 10000000; ++spins) {
        conduit.fill(w.source);
        conduit.drain(w.destination);
        s.receive(w.reader);
    }
}

const SocketConduit::Mode kModes[] = {SocketConduit::Mode::Kernel, SocketConduit::Mode::Buffer};

const char *nameOf(SocketConduit::Mode mode)
{
    return mode == SocketConduit::Mode::Kernel ? "kernel" : "buffer";
}

} // namespace

TEST(SocketConduit, MovesAStreamIntactAndReportsItsEnd)
{
    for (const SocketConduit::Mode mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        Wires w;
        SocketConduit conduit(256 * 1024, mode);
#ifdef __linux__
        EXPECT_EQ(conduit.mode(), mode);
#endif
        const size_t total = 24 * 1024 * 1024;
        Stream s;
        bool ended = false;
        for (int spins = 0; !ended && spins < 10000000; ++spins) {
            s.send(w.sender, total);
            if (s.sent == total && w.sender >= 0) {
                ::shutdown(w.sender, SHUT_WR);
                ::close(w.sender);
                w.sender = -1;
            }
            const zd::splice::Step in = conduit.fill(w.source);
            ASSERT_NE(in.flow, Flow::Failed) << in.error;
            EXPECT_LE(conduit.pending(), conduit.capacity());
            ASSERT_NE(conduit.drain(w.destination).flow, Flow::Failed);
            s.receive(w.reader);
            ended = in.flow == Flow::EndOfStream;
        }
        ASSERT_TRUE(ended);
        deliver(conduit, w, s, total);
        EXPECT_EQ(s.received, total);
        EXPECT_TRUE(s.intact);
    }
}

// A reader that stops: the conduit stops taking at its capacity and the
// rest waits in the source's socket; nothing is lost when it reads again.
TEST(SocketConduit, HoldsAtMostItsCapacityForAStalledReader)
{
    for (const SocketConduit::Mode mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        Wires w;
        const int small = 16 * 1024;
        ::setsockopt(w.reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SocketConduit conduit(64 * 1024, mode);
        Stream s;
        bool full = false;
        for (int spins = 0; !full && spins < 1000000; ++spins) {
            s.send(w.sender, 64 * 1024 * 1024);
            const zd::splice::Step in = conduit.fill(w.source);
            conduit.drain(w.destination);
            full = in.flow == Flow::Full;
            ASSERT_LE(conduit.pending(), conduit.capacity());
        }
        ASSERT_TRUE(full);
        EXPECT_GT(conduit.pending(), 0u);
        EXPECT_LT(s.sent, size_t(64 * 1024 * 1024));

        const size_t all = s.sent;
        deliver(conduit, w, s, all);
        EXPECT_EQ(s.received, all);
        EXPECT_TRUE(s.intact);
    }
}

// Each splice takes one of the pipe's slots however few bytes it brings, so
// a sender of small pieces fills the pipe long before its capacity in
// bytes. That refusal is Full, which an empty source never is: the relay
// holds a camera back on Full alone.
TEST(SocketConduit, TellsAPipeFullOfSmallPiecesFromAnEmptySource)
{
    Wires w;
    const int on = 1;
    ::setsockopt(w.sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SocketConduit conduit(64 * 1024, SocketConduit::Mode::Kernel);
    if (conduit.mode() != SocketConduit::Mode::Kernel)
        GTEST_SKIP() << "no pipe here";
    EXPECT_EQ(conduit.fill(w.source).flow, Flow::WouldBlock);

    Stream s;
    zd::splice::Step in;
    for (int pieces = 0; in.flow != Flow::Full && pieces < 100000; ++pieces) {
        s.send(w.sender, s.sent + 1);
        // Until the byte has arrived.
        in = {};
        for (int spins = 0; in.flow == Flow::WouldBlock && spins < 1000000; ++spins)
            in = conduit.fill(w.source);
        ASSERT_TRUE(in.flow == Flow::Moved || in.flow == Flow::Full) << int(in.flow) << " " << in.error;
    }
    ASSERT_EQ(in.flow, Flow::Full);
    EXPECT_LT(conduit.pending(), conduit.capacity() / 16);

    const size_t all = s.sent;
    deliver(conduit, w, s, all);
    EXPECT_EQ(s.received, all);
    EXPECT_TRUE(s.intact);
    EXPECT_EQ(conduit.fill(w.source).flow, Flow::WouldBlock);
}

// A destination whose reader has gone fails the drain, without the signal
// that would end the process; clear() drops what was held and says how much.
TEST(SocketConduit, GoneDestinationFailsWithoutASignalAndClearDrops)
{
    for (const SocketConduit::Mode mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        Wires w;
        SocketConduit conduit(64 * 1024, mode);
        ASSERT_EQ(::send(w.sender, "abcdef", 6, 0), 6);
        zd::splice::Step in;
        for (int spins = 0; in.flow != Flow::Moved && spins < 1000000; ++spins)
            in = conduit.fill(w.source);
        ASSERT_EQ(in.flow, Flow::Moved);
        EXPECT_EQ(conduit.pending(), 6u);

        ::close(w.reader);
        w.reader = -1;
        zd::splice::Step out;
        std::vector<char> more(4096, 'm');
        // The first write after the peer's close may still be taken; the
        // peer's reset then fails the next.
        for (int spins = 0; out.flow != Flow::Failed && spins < 1000000; ++spins) {
            if (conduit.pending() == 0) {
                ASSERT_EQ(::send(w.sender, more.data(), more.size(), 0), ssize_t(more.size()));
                while (conduit.fill(w.source).flow != Flow::Moved) {}
            }
            out = conduit.drain(w.destination);
        }
        ASSERT_EQ(out.flow, Flow::Failed);
        EXPECT_TRUE(out.error == EPIPE || out.error == ECONNRESET) << out.error;

        const size_t held = conduit.pending();
        EXPECT_EQ(conduit.clear(), held);
        EXPECT_EQ(conduit.pending(), 0u);
        EXPECT_EQ(conduit.drain(w.destination).flow, Flow::WouldBlock);
    }
}
