#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
struct AVIOContext;
struct AVIOInterruptCB;
}

namespace rtmp {

// What the media library asks, at every wait on a destination, whether to
// give the wait up. A connection made ahead of its output hands its own
// over with it; what a connection opens asks the connection, which asks
// the interrupt, for as long as it stays open: whoever takes it keeps the
// connection until it is closed.
struct Interrupt {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> aborted{false};
    // An open (or the connection's) gives up past it; 0: none.
    std::atomic<Clock::rep> openDeadline{0};
    // Any wait gives up past it; 0: none.
    std::atomic<Clock::rep> deadline{0};

    // The media library's callback; `opaque` is an Interrupt.
    static int check(void *opaque);
    // Any thread: every wait on it gives up at once, a take()'s included.
    void abort();
    // Any thread: `deadline` becomes `at`, and a take() waiting looks at it.
    void setDeadline(Clock::time_point at);
    // `mutex` held through `lock`: waits until `ready` holds (true) or the
    // callback would give the wait up (false), whichever comes first.
    bool waitUntil(std::unique_lock<std::mutex> &lock, const std::function<bool()> &ready);

    // ---- the states of the connections that ask it, and their waits
    std::mutex mutex;
    std::condition_variable changed;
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

    // A connection given up on (stopped, or past its limit) while its open
    // still ran goes on until the media library lets its thread end, holding
    // what a hostile ingest made the library allocate meanwhile (a hundred
    // MB and more); while this many still run, a new connection fails at once.
    static constexpr int kMostAbandoned = 2;

    // Starts connecting at once, giving up past `openTimeout`.
    Connection(std::string url, std::chrono::milliseconds openTimeout, std::chrono::milliseconds mostIdle = kMostIdle);
    // Starts connecting at once under `interrupt` (a streamer's own), whose
    // deadlines and abort it keeps to.
    Connection(std::string url, std::shared_ptr<Interrupt> interrupt);
    // Without waiting: unless a streamer took it, the open ends and what
    // it opened is closed by its own thread.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const std::string &url() const { return m_url; }
    // Shared with the streamer that takes the connection over.
    const std::shared_ptr<Interrupt> &interrupt() const { return m_interrupt; }

    // Waits until the open has ended, or until the interrupt is aborted or
    // past a deadline (the thread then closes what it opens by itself); the
    // opened destination, the caller's to close, or null with the media
    // library's error in `*error` (when not null; AVERROR(ETIMEDOUT) for a
    // connection idle too long and AVERROR(ECONNRESET) for one its peer
    // closed meanwhile, both closed). Once only.
    AVIOContext *take(int *error);
    // Any thread, without waiting: unless taken, the open ends and what it
    // opened is closed. The interrupt is left as it is.
    void giveUp();
    // Opened, not taken, and not idle too long: take() returns at once.
    bool isOpen() const;

    // Connections whose thread still runs.
    static int running();
    // Of them, those given up on.
    static int abandoned();

private:
    struct State;
    // Starts the thread that opens the connection.
    void start();
    // The open returned `rc` (`io` when it opened): kept for take(), or
    // closed when given up meanwhile.
    static void finish(State &state, int rc, AVIOContext *io);
    // interrupt->mutex held: what the open returns is closed by its thread.
    void abandonLocked();

    const std::string m_url;
    const std::shared_ptr<Interrupt> m_interrupt;
    std::shared_ptr<State> m_state;
};

} // namespace rtmp
