#include "media/encoder/RtmpConnection.h"

#include "media/encoder/RtmpStreamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace rtmp {

int Interrupt::check(void *opaque)
{
    const auto *self = static_cast<const Interrupt *>(opaque);
    if (self->aborted)
        return 1;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep until = self->deadline;
    if (until != 0 && now > until)
        return 1;
    const Clock::rep openUntil = self->openDeadline;
    return openUntil != 0 && now > openUntil ? 1 : 0;
}

void Interrupt::abort()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        aborted = true;
    }
    changed.notify_all();
}

void Interrupt::setDeadline(Clock::time_point at)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        deadline = at.time_since_epoch().count();
    }
    changed.notify_all();
}

bool Interrupt::waitUntil(std::unique_lock<std::mutex> &lock, const std::function<bool()> &ready)
{
    for (;;) {
        if (ready())
            return true;
        if (check(this))
            return false;
        // Without a deadline only an abort or `ready` ends the wait; it
        // looks again now and then all the same.
        Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        for (const Clock::rep end : {deadline.load(), openDeadline.load()}) {
            if (end != 0)
                until = std::min(until, Clock::time_point(Clock::duration(end)));
        }
        changed.wait_until(lock, until);
    }
}

int openForWriting(AVIOContext **io, const std::string &url, const AVIOInterruptCB *callback)
{
    // Each step of an RTMP peer's hand-shake is a small write followed by a
    // wait for its answer: with Nagle's rule every one of them waited for
    // the peer's delayed acknowledgement first.
    AVDictionary *options = nullptr;
    if (Streamer::isLiveAddress(url))
        av_dict_set(&options, "tcp_nodelay", "1", 0);
    const int rc = avio_open2(io, url.c_str(), AVIO_FLAG_WRITE, callback, &options);
    av_dict_free(&options);
    return rc;
}

struct Connection::State {
    // ---- fixed at construction
    std::shared_ptr<Interrupt> interrupt; // the open's callback asks it
    std::chrono::milliseconds mostIdle;
    std::string url;
    // ---- any thread: given up on; its open's waits, and those of what it
    // opened, give up at once
    std::atomic<bool> abandoned{false};
    // ---- interrupt->mutex
    bool done = false;         // the open returned
    bool taken = false;        // take() began: the interrupt is the streamer's
    bool givenUp = false;      // what the open returns is closed by its thread
    AVIOContext *io = nullptr; // opened, not yet taken
    int error = 0;
    Interrupt::Clock::time_point openedAt;

    // mutex held: opened, not taken, and not idle too long.
    bool fresh() const { return io && Interrupt::Clock::now() - openedAt <= mostIdle; }

    // The media library's callback for what this connection opens; `opaque`
    // is a State.
    static int check(void *opaque)
    {
        const auto *self = static_cast<const State *>(opaque);
        return self->abandoned ? 1 : Interrupt::check(self->interrupt.get());
    }
};

namespace {

// Connections whose thread runs. A thread still connecting when the
// program quits is left to end with it, as an output's own open is: it
// touches nothing but its own state and the media library.
std::atomic<int> g_running{0};
// Of them, those given up on while their open ran.
std::atomic<int> g_abandoned{0};

void closeIo(AVIOContext *io)
{
    if (io)
        avio_closep(&io);
}

bool hasClass(const void *object, const char *name)
{
    const AVClass *c = object ? *static_cast<const AVClass *const *>(object) : nullptr;
    return c && c->class_name && std::strcmp(c->class_name, name) == 0;
}

// The TCP socket under an "rtmp:" destination, or -1 when it cannot be
// told. The media library keeps it in structures it does not publish: each
// step is checked by its class's name, and anything else gives -1.
int socketOf(AVIOContext *io)
{
    void *url = io ? io->opaque : nullptr;
    if (!hasClass(url, "URLContext"))
        return -1;
    void *protocol = av_opt_child_next(url, nullptr);
    if (!hasClass(protocol, "rtmp"))
        return -1;
    // The protocol's state starts with its class, then its transport.
    void *transport = static_cast<void **>(protocol)[1];
    if (!hasClass(transport, "URLContext"))
        return -1;
    void *tcp = av_opt_child_next(transport, nullptr);
    if (!hasClass(tcp, "tcp"))
        return -1;
    // The TCP state: its class, then the socket.
    const int fd = *reinterpret_cast<const int *>(static_cast<const char *>(tcp) + sizeof(void *));
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return -1;
    return fd;
}

// Whether the peer has closed or reset `io`'s connection (false when that
// cannot be told). Anything it sent is left for the media library.
bool closedByPeer(AVIOContext *io)
{
    const int fd = socketOf(io);
    if (fd < 0)
        return false;
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0)
        return false;
    if (watched.revents & (POLLERR | POLLHUP | POLLRDHUP))
        return true;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

void Connection::finish(State &state, int rc, AVIOContext *io)
{
    {
        std::lock_guard<std::mutex> lock(state.interrupt->mutex);
        state.done = true;
        state.error = rc < 0 ? rc : 0;
        state.openedAt = Interrupt::Clock::now();
        if (rc >= 0 && !state.givenUp)
            state.io = std::exchange(io, nullptr);
        if (state.givenUp)
            --g_abandoned;
    }
    state.interrupt->changed.notify_all();
    closeIo(io); // given up meanwhile
    --g_running;
}

Connection::Connection(std::string url, std::chrono::milliseconds openTimeout, std::chrono::milliseconds mostIdle)
    : m_url(std::move(url))
    , m_interrupt(std::make_shared<Interrupt>())
    , m_state(std::make_shared<State>())
{
    m_state->mostIdle = mostIdle;
    m_interrupt->openDeadline = (Interrupt::Clock::now() + openTimeout).time_since_epoch().count();
    start();
}

Connection::Connection(std::string url, std::shared_ptr<Interrupt> interrupt)
    : m_url(std::move(url))
    , m_interrupt(std::move(interrupt))
    , m_state(std::make_shared<State>())
{
    m_state->mostIdle = kMostIdle;
    start();
}

void Connection::start()
{
    m_state->interrupt = m_interrupt;
    m_state->url = m_url;
    ++g_running;
    if (g_abandoned >= kMostAbandoned) {
        printf("%d connections given up on still end; no other is made now\n", int(g_abandoned));
        finish(*m_state, AVERROR(EBUSY), nullptr);
        return;
    }
    // Detached: whoever gives the connection up does not wait for a peer.
    // The thread holds what its open's callback asks until the open returns.
    const auto connect = [state = m_state] {
        const AVIOInterruptCB callback{&State::check, state.get()};
        AVIOContext *io = nullptr;
        // Stopped before its thread ran: nothing is dialled.
        const int rc = State::check(state.get()) ? AVERROR_EXIT : openForWriting(&io, state->url, &callback);
        finish(*state, rc, io);
    };
    try {
        std::thread(connect).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the open fails with the output's own error.
        finish(*m_state, AVERROR(EAGAIN), nullptr);
    }
}

Connection::~Connection()
{
    giveUp();
}

AVIOContext *Connection::take(int *error)
{
    AVIOContext *io = nullptr;
    int rc = 0;
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(m_interrupt->mutex);
        if (m_state->taken || m_state->givenUp) {
            rc = AVERROR_EXIT;
        } else {
            m_state->taken = true;
            if (m_interrupt->waitUntil(lock, [this] { return m_state->done; })) {
                idle = m_state->io && !m_state->fresh();
                io = std::exchange(m_state->io, nullptr);
                rc = m_state->error;
            } else {
                // The media library may hold its thread long after it was
                // interrupted (freeing what a hostile peer made it
                // allocate): the caller does not wait for that.
                abandonLocked();
                rc = m_interrupt->aborted ? AVERROR_EXIT : AVERROR(ETIMEDOUT);
            }
        }
    }
    if (idle || (io && closedByPeer(io))) {
        printf("The connection %s; it is not used\n", idle ? "was idle too long" : "was closed by its peer");
        closeIo(io);
        io = nullptr;
        rc = AVERROR(idle ? ETIMEDOUT : ECONNRESET);
    }
    if (error)
        *error = io ? 0 : (rc < 0 ? rc : AVERROR_UNKNOWN);
    return io;
}

void Connection::giveUp()
{
    AVIOContext *io = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_interrupt->mutex);
        if (m_state->taken || m_state->givenUp)
            return;
        // Its waits give up at once, the close's included.
        abandonLocked();
        io = std::exchange(m_state->io, nullptr);
    }
    m_interrupt->changed.notify_all();
    closeIo(io);
}

void Connection::abandonLocked()
{
    m_state->givenUp = true;
    m_state->abandoned = true;
    if (!m_state->done)
        ++g_abandoned;
}

bool Connection::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_interrupt->mutex);
    return m_state->fresh();
}

int Connection::running()
{
    return g_running;
}

int Connection::abandoned()
{
    return g_abandoned;
}

} // namespace rtmp
