#pragma once

// Lets one thread abandon the blocking camera calls of another: the socket
// of the call in flight is shut down, later connects fail at once and
// pauses end early. Shared between the thread that makes the calls and the
// one that may give up on them.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace protobuf {
namespace socketrpc {

class CallCancel {
public:
    // Any thread. Irreversible.
    void cancel();
    bool isCancelled() const;

    // Calling thread: registers the socket of the call in flight. False
    // when already cancelled (the caller must not use the socket then).
    bool attach(int fd);
    // Must run before the socket is closed, so that a cancel never shuts
    // down a descriptor number that was already reused.
    void detach(int fd);

    // Sleeps for `duration` unless cancelled first; true when cancelled.
    bool sleepFor(std::chrono::milliseconds duration);

private:
    // ---- guarded by m_mutex (calling thread and cancelling thread) ----
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    int m_fd = -1;
};

} // namespace socketrpc
} // namespace protobuf
