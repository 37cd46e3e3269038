/*
 * Keeps one output's phase in an atomic that moves only along the steps follows() allows, so when
 * threads race for the same step one of them wins it. The phase questions each judge a single read
 * of it. The news gate and the waiting connection have a mutex each, and news is told and an
 * unwanted connection closed outside those locks.
 */
#include "media/encoder/OutputState.h"

#include "media/encoder/RtmpConnection.h"

#include <utility>

OutputState::OutputState(unsigned id, bool live, int frameRate)
    : m_id(id)
    , m_live(live)
    , m_frameRate(frameRate)
{}

OutputState::~OutputState() = default;

namespace {

bool follows(OutputState::Phase now, OutputState::Phase next)
{
    using Phase = OutputState::Phase;
    switch (next) {
    case Phase::Started: return false;
    case Phase::Announced: return now == Phase::Started;
    case Phase::Opening: return now == Phase::Announced;
    case Phase::Sending:
    case Phase::Connecting: return now == Phase::Opening;
    case Phase::Open: return now == Phase::Connecting || now == Phase::Sending;
    case Phase::Ended: return now != Phase::Ended;
    }
    return false;
}

} // namespace

bool OutputState::moveTo(Phase next)
{
    Phase now = m_phase.load();
    for (;;) {
        if (!follows(now, next))
            return false;
        // On failure `now` is reloaded, so the step is judged again from the phase another thread
        // has just set: an Open that loses to Ended returns false.
        if (m_phase.compare_exchange_weak(now, next))
            break;
    }
    // A connection nobody will take is closed now, not when the last
    // picture on its way lets go of the output.
    if (next == Phase::Ended)
        takeConnection().reset();
    return true;
}

bool OutputState::isAnnounced() const
{
    const Phase now = phase();
    return now != Phase::Started && now != Phase::Ended;
}

bool OutputState::passesPictures() const
{
    const Phase now = phase();
    return now == Phase::Connecting || now == Phase::Open;
}

bool OutputState::holdsPictures() const
{
    const Phase now = phase();
    return now == Phase::Opening || now == Phase::Sending;
}

bool OutputState::awaitsDestination() const
{
    const Phase now = phase();
    return now == Phase::Opening || now == Phase::Connecting;
}

void OutputState::setNewsGate(OutputNewsGate gate)
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gate = std::move(gate);
}

void OutputState::tell(std::function<void()> news) const
{
    if (!newsCounts())
        return;
    OutputNewsGate gate;
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        // Copied so that the news runs without the lock and may itself set a gate.
        gate = m_gate;
    }
    tellThrough(gate, std::move(news));
}

void OutputState::setConnection(std::unique_ptr<rtmp::Connection> connection)
{
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        // Asked under the lock because moveTo stores Ended before it takes the connection: either
        // Ended is seen here, or that take finds the connection just stored.
        if (!hasEnded())
            std::swap(m_connection, connection);
    }
    // Ended meanwhile (or replaced): given up here, out of the lock.
    connection.reset();
}

std::unique_ptr<rtmp::Connection> OutputState::takeConnection()
{
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return std::move(m_connection);
}
