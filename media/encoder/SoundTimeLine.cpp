#include "media/encoder/SoundTimeLine.h"

#include <QDebug>
#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

void SoundTimeLine::reset(int64_t unitsPerSecond)
{
    m_unitsPerSecond = std::clamp<int64_t>(unitsPerSecond, 1, 10000000);
    m_steps.clear();
    m_offset = 0;
    m_haveSound = m_havePlaced = false;
    m_next = m_lastPlaced = m_lastPicture = m_waitingSince = 0;
    m_waiting.clear();
    m_dropped = 0;
    m_toldHeldBound = false;
}

namespace {

// A picture's place on the output's time line (and a step of the
// pictures) may lie further from zero than any input time, since the time
// line goes on after the pictures' steps, and the offset to it further
// still: bounded, every sum on them stays inside 64 bits.
constexpr int64_t kMostPicturePlace = 2 * SoundTimeLine::kMostTime;
constexpr int64_t kMostOffset = 3 * SoundTimeLine::kMostTime;

bool within(int64_t value, int64_t most)
{
    return value >= -most && value <= most;
}

} // namespace

void SoundTimeLine::picturesStepped(int64_t shift, int64_t at, Packets *placed)
{
    if (!within(at, kMostPicturePlace) || !within(shift, kMostPicturePlace))
        return;
    m_lastPicture = at;
    const Step step{shift, at, 0};
    if (!m_waiting.empty() && within(m_offset + shift, kMostOffset)
        && std::llabs(m_waiting.front()->pts - soundTimeOf(step)) <= m_unitsPerSecond) {
        m_offset += shift;
        giveWay(m_waiting.front()->pts + m_offset, placed);
        for (const std::shared_ptr<AVPacket> &p : m_waiting)
            place(p, placed);
        m_waiting.clear();
        return;
    }
    m_steps.push_back(step);
    if (m_steps.size() > kMostSteps)
        m_steps.pop_front();
}

void SoundTimeLine::picturePlaced(int64_t at, Packets *placed)
{
    if (!within(at, kMostPicturePlace))
        return;
    m_lastPicture = at;
    if (!m_waiting.empty() && at - m_waitingSince > kMostLeadSeconds * m_unitsPerSecond)
        placeWaiting(placed);
}

void SoundTimeLine::add(AVPacket *packet, int64_t duration, Packets *placed)
{
    const std::shared_ptr<AVPacket> shared(packet, [](AVPacket *p) { av_packet_free(&p); });
    if (packet->pts == AV_NOPTS_VALUE)
        packet->pts = m_next;
    const int64_t s = packet->pts;
    const int64_t d = std::max<int64_t>(1, packet->duration > 0 ? packet->duration : duration);
    if (s < -kMostTime || s > kMostTime || d > m_unitsPerSecond * kMostHeldSeconds) {
        ++m_dropped;
        return;
    }
    // The encoder's packets follow one another to the sample; a jump is
    // where the input's sound clock moved (the encoder's own rule for that
    // is far coarser than half a packet).
    const bool goesOn = !m_haveSound || std::llabs(s - m_next) <= d / 2;
    m_haveSound = true;
    m_next = s + d;
    if (!m_waiting.empty()) {
        if (goesOn) {
            m_waiting.push_back(shared);
            keepHeldBounded(&m_waiting);
            return;
        }
        placeWaiting(placed);
    }
    if (goesOn) {
        // A step the sound outlasted without a jump of its own (seconds of
        // it, more than either side runs ahead) was the pictures' alone.
        for (Step &step : m_steps)
            step.soundSince += d;
        while (!m_steps.empty() && m_steps.front().soundSince > kMostLeadSeconds * m_unitsPerSecond)
            m_steps.pop_front();
        place(shared, placed);
        return;
    }
    // A jump: the newest step whose first picture shows the moment the
    // sound jumped to is the same move, seen first by the pictures.
    for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
        if (std::llabs(s - soundTimeOf(*step)) <= m_unitsPerSecond && within(m_offset + step->shift, kMostOffset)) {
            m_offset += step->shift;
            m_steps.erase(m_steps.begin(), step.base());
            giveWay(s + m_offset, placed);
            place(shared, placed);
            return;
        }
    }
    // Without a step: ahead of the newest picture (a move forward, which
    // the pictures make without a step) its own clock places it, in place
    // of what ran ahead of the pictures there.
    if (!m_havePlaced || s + m_offset > m_lastPicture) {
        giveWay(s + m_offset, placed);
        place(shared, placed);
        return;
    }
    // Back, behind the pictures: they step too, soon.
    m_waiting.push_back(shared);
    m_waitingSince = m_lastPicture;
    keepHeldBounded(&m_waiting);
}

void SoundTimeLine::flush(Packets *placed)
{
    if (!m_waiting.empty())
        placeWaiting(placed);
}

void SoundTimeLine::giveWay(int64_t start, Packets *placed)
{
    if (!m_havePlaced || start > m_lastPlaced)
        return;
    bool gaveWay = false;
    int64_t firstGone = 0;
    while (!placed->empty() && placed->back()->pts >= start) {
        firstGone = placed->back()->pts;
        gaveWay = true;
        placed->pop_back();
        ++m_dropped;
    }
    // Whatever was handed on lies before the first packet that gave way.
    if (!placed->empty())
        m_lastPlaced = placed->back()->pts;
    else if (gaveWay)
        m_lastPlaced = firstGone - 1;
}

void SoundTimeLine::placeWaiting(Packets *placed)
{
    // The pictures did not step with the sound: it goes on after the sound
    // before it.
    const AVPacket *first = m_waiting.front().get();
    const int64_t offset = m_lastPlaced + std::max<int64_t>(1, first->duration) - first->pts;
    if (!within(offset, kMostOffset)) {
        m_dropped += int(m_waiting.size());
        m_waiting.clear();
        return;
    }
    m_offset = offset;
    for (const std::shared_ptr<AVPacket> &p : m_waiting)
        place(p, placed);
    m_waiting.clear();
}

void SoundTimeLine::place(const std::shared_ptr<AVPacket> &packet, Packets *placed)
{
    const int64_t at = packet->pts + m_offset;
    if (m_havePlaced && at <= m_lastPlaced) {
        ++m_dropped;
        return;
    }
    packet->pts = packet->dts = at;
    m_lastPlaced = at;
    m_havePlaced = true;
    placed->push_back(packet);
    keepHeldBounded(placed);
}

void SoundTimeLine::keepHeldBounded(Packets *packets)
{
    const int64_t most = kMostHeldSeconds * m_unitsPerSecond;
    while (packets->size() > 1 && packets->back()->pts - packets->front()->pts > most) {
        packets->pop_front();
        ++m_dropped;
        if (!m_toldHeldBound) {
            m_toldHeldBound = true;
            qWarning().noquote() << "[SoundTimeLine]: the sound runs more than" << kMostHeldSeconds
                                 << "s ahead of the pictures; the oldest is left out";
        }
    }
}
