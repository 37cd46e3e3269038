/*
 * Passes recording packets on to a writer callback, and holds back those whose dts jumps until it
 * is clear whether all streams jumped. process decides per packet against the reference that
 * noteWritten leaves, and writeHeld releases the held clones after adjusting the common or the
 * per-stream offset. reset must size the per-stream tables first, since a stream index outside
 * them goes straight to the writer. flush releases what is still held at the end.
 */
#include "media/recording/TimestampGapRepair.h"

#include <QDebug>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

TimestampGapRepair::TimestampGapRepair(Writer writer)
    : m_writer(std::move(writer))
{}

TimestampGapRepair::~TimestampGapRepair()
{
    reset(0);
}

void TimestampGapRepair::reset(int streamCount)
{
    // The clones belong to this object, so they are freed here without being written; flush has to
    // come first if they are wanted.
    for (auto &list : m_held)
        for (AVPacket *p : list)
            av_packet_free(&p);
    m_held.assign(size_t(streamCount), {});
    m_lastDts.assign(size_t(streamCount), 0);
    m_step.assign(size_t(streamCount), 0);
    m_streamOffset.assign(size_t(streamCount), 0);
    m_offset = 0;
    m_gapPending = false;
}

void TimestampGapRepair::noteWritten(int stream, int64_t dts)
{
    if (stream >= 0 && size_t(stream) < m_lastDts.size())
        m_lastDts[size_t(stream)] = dts;
}

void TimestampGapRepair::writeHeld(bool shift)
{
    // Needs a packet held on every stream, as front() is read from each list. Last dts 1000 and
    // 2000, steps 40 and 20, first held 500 and 1510 give shifts 540 and 510. Adding 540 to both
    // puts them at 1040 and 2050, so neither overlaps.
    if (shift) {
        int64_t greatest = INT64_MIN;
        for (size_t i = 0; i < m_held.size(); ++i) {
            const int64_t s = m_lastDts[i] + m_step[i] - m_held[i].front()->dts;
            qDebug() << "ptsShift: " << s;
            greatest = std::max(greatest, s);
        }
        m_offset += greatest;
        qDebug() << "ptsShiftMax: " << greatest;
        qDebug() << "ptsShift:" << m_offset;
    } else {
        // A stream that jumped back alone would write decreasing timestamps,
        // which no container takes: it continues from its own last packet.
        for (size_t i = 0; i < m_held.size(); ++i) {
            // Only a backward jump is corrected: last 1000, step 40 and a held 300 add 740, so the
            // packet continues at 1040.
            if (!m_held[i].empty() && m_held[i].front()->dts <= m_lastDts[i])
                m_streamOffset[i] += m_lastDts[i] + m_step[i] - m_held[i].front()->dts;
        }
    }
    for (auto &list : m_held) {
        for (AVPacket *p : list) {
            m_writer(p);
            av_packet_free(&p);
        }
        list.clear();
    }
    m_gapPending = false;
}

void TimestampGapRepair::flush()
{
    bool any = false;
    for (const auto &list : m_held)
        any = any || !list.empty();
    if (any)
        writeHeld(false);
    m_gapPending = false;
}

int TimestampGapRepair::process(AVPacket *packet)
{
    const int s = packet->stream_index;
    if (s < 0 || size_t(s) >= m_held.size())
        return m_writer(packet); // the writer refuses it with its own message
    const int64_t d = packet->dts;
    if (d == AV_NOPTS_VALUE) {
        qDebug() << "invalid dts in stream #" << s;
        return -2;
    }
    int64_t &last = m_lastDts[size_t(s)];
    int64_t &step = m_step[size_t(s)];
    if (step == 0 && last != 0) {
        step = d - last;
        qDebug() << "ptsDelta #" << s << step;
    }
    // With last 1000 and step 40, a dts of 1160 still passes and 1161 is held.
    if (last != 0 && std::fabs(double(d - last)) > 4.0 * double(step)) {
        if (int(m_held[size_t(s)].size()) >= kMaxHeldPerStream) {
            // The other streams never showed the jump: it was no gap.
            qDebug() << "gap is not detected on stream #" << s << last << d;
            writeHeld(false);
            // The lists are empty now, so this second pass cannot come back here.
            return process(packet);
        }
        m_gapPending = true;
        m_held[size_t(s)].push_back(av_packet_clone(packet));
        qDebug() << "pts gap detected in stream #" << s << last << d;
        bool all = true;
        for (const auto &list : m_held)
            all = all && !list.empty();
        if (all)
            writeHeld(true);
        return 0;
    }
    if (m_gapPending) {
        qDebug() << "gap is not detected on stream #" << s << last << d;
        writeHeld(false);
    }
    return m_writer(packet);
}
