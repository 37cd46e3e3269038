#include "media/encoder/RtmpConnection.h"

#include "media/encoder/RtmpStreamer.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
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
    // ---- mutex
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // the open returned
    bool taken = false; // take() began: the interrupt is the streamer's
    bool givenUp = false;
    AVIOContext *io = nullptr; // opened, not yet taken
    int error = 0;
    Interrupt::Clock::time_point openedAt;

    // mutex held: opened, not taken, and not idle too long.
    bool fresh() const { return io && Interrupt::Clock::now() - openedAt <= mostIdle; }
};

namespace {

// Connections whose thread runs. A thread still connecting when the
// program quits is left to end with it, as an output's own open is: it
// touches nothing but its own state and the media library.
std::atomic<int> g_running{0};

void closeIo(AVIOContext *io)
{
    if (io)
        avio_closep(&io);
}

} // namespace

void Connection::finish(State &state, int rc, AVIOContext *io)
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.done = true;
        state.error = rc < 0 ? rc : 0;
        state.openedAt = Interrupt::Clock::now();
        if (rc >= 0 && !state.givenUp)
            state.io = std::exchange(io, nullptr);
    }
    state.changed.notify_all();
    closeIo(io); // given up meanwhile
    --g_running;
}

Connection::Connection(std::string url, std::chrono::milliseconds openTimeout, std::chrono::milliseconds mostIdle)
    : m_url(std::move(url))
    , m_interrupt(std::make_shared<Interrupt>())
    , m_state(std::make_shared<State>())
{
    m_state->interrupt = m_interrupt;
    m_state->mostIdle = mostIdle;
    m_interrupt->openDeadline = (Interrupt::Clock::now() + openTimeout).time_since_epoch().count();
    ++g_running;
    // Detached: whoever gives the connection up does not wait for a peer.
    // The thread holds what its open's callback asks until the open returns.
    const auto connect = [state = m_state, url = m_url] {
        const AVIOInterruptCB callback{&Interrupt::check, state->interrupt.get()};
        AVIOContext *io = nullptr;
        const int rc = openForWriting(&io, url, &callback);
        finish(*state, rc, io);
    };
    try {
        std::thread(connect).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the output's open connects itself.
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
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (m_state->taken || m_state->givenUp) {
            rc = AVERROR_EXIT;
        } else {
            m_state->taken = true;
            m_state->changed.wait(lock, [this] { return m_state->done; });
            idle = m_state->io && !m_state->fresh();
            io = std::exchange(m_state->io, nullptr);
            rc = m_state->error;
        }
    }
    if (idle) {
        closeIo(io);
        io = nullptr;
        rc = AVERROR(ETIMEDOUT);
    }
    if (error)
        *error = io ? 0 : (rc < 0 ? rc : AVERROR_UNKNOWN);
    return io;
}

void Connection::giveUp()
{
    AVIOContext *io = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->taken || m_state->givenUp)
            return;
        m_state->givenUp = true;
        // Its waits give up at once, the close's included.
        m_interrupt->aborted = true;
        io = std::exchange(m_state->io, nullptr);
    }
    closeIo(io);
}

bool Connection::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->fresh();
}

int Connection::running()
{
    return g_running;
}

} // namespace rtmp
