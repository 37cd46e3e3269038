#pragma once

#include <cstdint>
#include <functional>
#include <vector>

extern "C" {
struct AVPacket;
}

// Repairs jumps in the decoding timestamps of a recording: a packet whose dts
// lies more than four steps away from its stream's last written dts is held
// back, and once every stream has shown the jump the greatest shift joins the
// running offset, so each stream's first packet after the gap follows its last
// one before it. A jump on only some streams is no gap: the held packets go
// out unshifted. Holding is bounded, so a stream that jumps for good cannot
// make the recording hold packets without end. Runs on the recording task.
class TimestampGapRepair {
public:
    // Writes one packet (its dts plus offset()); the caller keeps the packet.
    using Writer = std::function<int(AVPacket *)>;
    // Packets held per stream before the jump is taken as no gap.
    static constexpr int kMaxHeldPerStream = 256;

    explicit TimestampGapRepair(Writer writer);
    ~TimestampGapRepair();

    void reset(int streamCount);
    // The caller keeps `packet`; a held packet is copied.
    int process(AVPacket *packet);
    // Writes every held packet unshifted (the end of the recording).
    void flush();
    // A packet was written with this input dts: the stream's reference point.
    void noteWritten(int stream, int64_t dts);

    int64_t offset() const { return m_offset; }
    // The offset of one stream's packets: the common one plus what a jump
    // back on that stream alone added.
    int64_t offset(int stream) const { return m_offset + m_streamOffset.at(size_t(stream)); }
    int64_t lastDts(int stream) const { return m_lastDts.at(size_t(stream)); }
    int64_t step(int stream) const { return m_step.at(size_t(stream)); }
    bool gapPending() const { return m_gapPending; }

private:
    void writeHeld(bool shift);

    Writer m_writer;
    std::vector<std::vector<AVPacket *>> m_held;
    std::vector<int64_t> m_lastDts;
    std::vector<int64_t> m_step;
    std::vector<int64_t> m_streamOffset;
    int64_t m_offset = 0;
    bool m_gapPending = false;
};
