/*
 * Ends another thread's socket work: one mutex guards the cancelled flag and the registered
 * descriptor, so a cancel either finds the socket attached and shuts it down or makes the later
 * attach fail.
 */
#include "camapi/rpc/CallCancel.h"

#include <sys/socket.h>

namespace protobuf {
namespace socketrpc {

void CallCancel::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    m_wake.notify_all();
}

bool CallCancel::isCancelled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

bool CallCancel::attach(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled)
        return false;
    m_fd = fd;
    return true;
}

void CallCancel::detach(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd == fd)
        m_fd = -1;
}

bool CallCancel::sleepFor(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate ignores spurious wake-ups and returns at once when the cancel came before the
    // sleep.
    return m_wake.wait_for(lock, duration, [this] { return m_cancelled; });
}

} // namespace socketrpc
} // namespace protobuf
