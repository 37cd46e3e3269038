#include "player/RelayPump.h"

#include "platform/splice/SocketConduit.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using zd::splice::Flow;

namespace {

// Pieces the bytes of a camera without a player are dropped in.
constexpr std::size_t kDropChunk = 64 * 1024;
// Hand-overs between two looks at the owner's changes: the owner waits for
// the lock while the pump moves bytes.
constexpr int kRoundsPerTurn = 16;
// Without a wake-up pipe (no descriptor was free) the owner's changes are
// seen within this long.
constexpr int kPollWithoutWakeMs = 20;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

RelayPump::RelayPump(std::size_t capacity, std::function<void()> notify)
    : m_notify(std::move(notify))
    , m_conduit(std::make_unique<zd::splice::SocketConduit>(capacity))
{
    m_capacity = m_conduit->capacity();
    if (::pipe(m_wakePipe) == 0) {
        for (const int fd : m_wakePipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        m_wakePipe[0] = m_wakePipe[1] = -1;
    }
    m_cameraLastDataMs = nowMs();
    m_thread = std::thread([this] { run(); });
}

RelayPump::~RelayPump()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    wake();
    m_thread.join();
    for (const int fd : m_wakePipe)
        if (fd >= 0)
            ::close(fd);
}

void RelayPump::setCamera(int fd)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_camera = fd;
        m_cameraEnded = false;
        m_cameraPaused = false;
        m_cameraDoneReported = false;
        // A report about the camera before is no news about this one.
        m_events.cameraDone = false;
        m_cameraLastDataMs = nowMs();
    }
    wake();
}

void RelayPump::setPlayer(int fd)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // What waited for one player is no use to the next.
        m_dropped += qint64(m_conduit->clear());
        m_pending = 0;
        m_player = fd;
        // A descriptor number comes back for the next connection: a failure
        // reported about the one before must not drop this one.
        m_events.failedPlayer = -1;
        m_events.playerError = 0;
    }
    wake();
}

RelayPump::Events RelayPump::takeEvents()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const Events taken = m_events;
    m_events = Events();
    m_notified = false;
    return taken;
}

qint64 RelayPump::cameraQuietMs() const
{
    return nowMs() - m_cameraLastDataMs.load();
}

void RelayPump::wake()
{
    if (m_wakePipe[1] < 0)
        return;
    const char byte = 0;
    // A full pipe has a wake-up waiting already.
    while (::write(m_wakePipe[1], &byte, 1) < 0 && errno == EINTR) {}
}

void RelayPump::run()
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), "zd-relay");
#endif
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        forward();
        report();
        pollfd watched[3];
        nfds_t count = 0;
        if (m_wakePipe[0] >= 0)
            watched[count++] = {m_wakePipe[0], POLLIN, 0};
        if (m_camera >= 0 && !m_cameraEnded && !m_cameraPaused)
            watched[count++] = {m_camera, POLLIN, 0};
        if (m_player >= 0 && m_conduit->pending() > 0)
            watched[count++] = {m_player, POLLOUT, 0};
        lock.unlock();
        // A descriptor the owner replaces meanwhile may still be watched
        // here; nothing is done with it once the lock is taken again.
        ::poll(watched, count, m_wakePipe[0] >= 0 ? -1 : kPollWithoutWakeMs);
        char bytes[64];
        while (m_wakePipe[0] >= 0 && ::read(m_wakePipe[0], bytes, sizeof bytes) > 0) {}
        lock.lock();
    }
}

void RelayPump::forward()
{
    if (m_player < 0) {
        // Nobody to give them to: what waited and what comes is dropped.
        m_dropped += qint64(m_conduit->clear());
        m_cameraPaused = false;
        dropCameraInput();
    } else {
        bool held = false;
        bool refused = false; // the last fill could take none of what the camera had waiting
        for (int round = 0; round < kRoundsPerTurn; ++round) {
            const zd::splice::Step out = m_conduit->drain(m_player);
            if (out.flow == Flow::Failed) {
                m_events.failedPlayer = m_player;
                m_events.playerError = out.error;
                m_player = -1;
                forward();
                return;
            }
            bool progress = out.flow == Flow::Moved;
            // A paused camera is read again below half the cap, so that it
            // is not read in slivers.
            held = m_cameraPaused && m_conduit->pending() > m_capacity / 2;
            if (!held && m_camera >= 0 && !m_cameraEnded) {
                const zd::splice::Step in = m_conduit->fill(m_camera);
                refused = in.flow == Flow::Full;
                if (in.flow == Flow::Moved) {
                    progress = true;
                    m_cameraLastDataMs = nowMs();
                } else if (in.flow == Flow::EndOfStream || in.flow == Flow::Failed) {
                    m_cameraEnded = progress = true;
                }
            }
            if (!progress)
                break;
        }
        // The player took less than the camera sent: the camera waits in its
        // socket, which TCP lets fill and then slows the camera down. Bytes
        // still waiting after a turn that ran out of rounds are no such sign.
        // A full conduit counts as paused even with nothing waiting: a camera
        // that closed meanwhile would otherwise wake the pump again and again
        // for an end it cannot take in yet.
        if (!held)
            m_cameraPaused = m_camera >= 0 && !m_cameraEnded && m_conduit->pending() > 0
                && (m_conduit->pending() >= m_capacity || refused);
    }
    m_pending = m_conduit->pending();
    // A camera that closed its connection is let go once all it sent is on.
    if (m_camera >= 0 && m_cameraEnded && m_conduit->pending() == 0 && !m_cameraDoneReported) {
        m_cameraDoneReported = true;
        m_events.cameraDone = true;
    }
}

void RelayPump::dropCameraInput()
{
    if (m_camera < 0 || m_cameraEnded)
        return;
    if (m_scratch.empty())
        m_scratch.resize(kDropChunk);
    for (int round = 0; round < 4 * kRoundsPerTurn; ++round) {
        const ssize_t n = ::recv(m_camera, m_scratch.data(), m_scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            m_dropped += n;
            m_cameraLastDataMs = nowMs();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            m_cameraEnded = true;
        break;
    }
}

void RelayPump::report()
{
    const bool news = m_events.cameraDone || m_events.failedPlayer >= 0;
    if (news && !m_notified) {
        m_notified = true;
        m_notify();
    }
}
