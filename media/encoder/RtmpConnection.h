#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

extern "C" {
struct AVIOContext;
struct AVIOInterruptCB;
}

namespace rtmp {

// What the media library asks, at every wait on a destination, whether to
// give the wait up. It keeps asking the one a destination was opened with
// for as long as that stays open: a connection made ahead of its output
// hands its own over with it.
struct Interrupt {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> aborted{false};
    // An open (or the connection's) gives up past it; 0: none.
    std::atomic<Clock::rep> openDeadline{0};
    // Any wait gives up past it; 0: none.
    std::atomic<Clock::rep> deadline{0};

    // The media library's callback; `opaque` is an Interrupt.
    static int check(void *opaque);
};

// Opens `url` for writing, as every output's destination is opened; the
// media library's result. `callback`'s object must outlive `*io`.
int openForWriting(AVIOContext **io, const std::string &url, const AVIOInterruptCB *callback);

// A live ingest's connection, opened (hand-shake and publish) on a thread of
// its own from the moment an output is started, while its source still
// loads: on a busy machine those round trips took over a second, and the
// output's first picture waited for them. The output's streamer takes it
// over when it opens.
class Connection {
public:
    // A connection opened this long before its output's open is not used:
    // an ingest may since have dropped a publisher that sent nothing.
    static constexpr std::chrono::milliseconds kMostIdle{5000};

    // Starts connecting at once, giving up past `openTimeout`.
    Connection(std::string url, std::chrono::milliseconds openTimeout, std::chrono::milliseconds mostIdle = kMostIdle);
    // Without waiting: unless a streamer took it, the open ends and what
    // it opened is closed by its own thread.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const std::string &url() const { return m_url; }
    // Shared with the streamer that takes the connection over.
    const std::shared_ptr<Interrupt> &interrupt() const { return m_interrupt; }

    // Waits until the open has ended (ended early through the interrupt);
    // the opened destination, the caller's to close, or null with the
    // media library's error in `*error` (when not null; AVERROR(ETIMEDOUT)
    // for a connection idle too long, which is closed). Once only.
    AVIOContext *take(int *error);
    // Any thread, without waiting: unless taken, the open ends and what it
    // opened is closed.
    void giveUp();
    // Opened, not taken, and not idle too long: take() returns at once.
    bool isOpen() const;

    // Connections whose thread still runs.
    static int running();

private:
    struct State;
    // The open returned `rc` (`io` when it opened): kept for take(), or
    // closed when given up meanwhile.
    static void finish(State &state, int rc, AVIOContext *io);

    const std::string m_url;
    const std::shared_ptr<Interrupt> m_interrupt;
    std::shared_ptr<State> m_state;
};

} // namespace rtmp
