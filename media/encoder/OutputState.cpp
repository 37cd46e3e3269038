#include "media/encoder/OutputState.h"

#include <utility>

OutputState::OutputState(unsigned id, bool live, int frameRate)
    : m_id(id)
    , m_live(live)
    , m_frameRate(frameRate)
{}

bool OutputState::moveTo(Phase next)
{
    Phase now = m_phase.load();
    for (;;) {
        const bool allowed = now != Phase::Ended && (next == Phase::Ended || int(next) == int(now) + 1);
        if (!allowed)
            return false;
        if (m_phase.compare_exchange_weak(now, next))
            return true;
    }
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
        gate = m_gate;
    }
    tellThrough(gate, std::move(news));
}
