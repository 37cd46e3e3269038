#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class IPacketListener;

namespace zd::media {

class WorkerPool;

// Decodes a played stream's packets a second time, for the stream's frame
// listener alone, as they are read. A live output's sound then goes at the
// pace the source sends it: the player's own decoding waits for room in its
// frame ring, which the sound device empties at the pace the view shows the
// pictures, and a listener's call may wait long (the encoder's lock, held
// while it encodes a picture); neither holds up the other here.
//
// Until a listener comes, the last packets read are kept (the sound read but
// not yet played belongs to the pictures still to come); with a listener,
// packets wait until they are decoded for it. Either way at most
// `mostPackets` packets or `mostBytes` payload bytes wait: beyond that the
// oldest goes.
class ListenerFeed {
public:
    ListenerFeed(const AVStream *stream, int mostPackets, int64_t mostBytes);
    ~ListenerFeed();
    ListenerFeed(const ListenerFeed &) = delete;
    ListenerFeed &operator=(const ListenerFeed &) = delete;

    // ---- the reading thread
    // Keeps a reference to a data packet's payload.
    void push(const AVPacket &packet);
    // The input ended (or failed): what the codec still holds is handed out.
    void pushEnd();
    // A seek: the packets waiting are from the old place.
    void restart();

    // ---- any thread
    // Decodes on `pool` from now on.
    void start(WorkerPool *pool);
    // Null stops the calls; returns once no call to the listener before runs.
    // A listener coming to a feed that had none starts with every packet
    // kept: the player may have played the sound well ahead of the pictures
    // still to come, and the listener leaves out what it does not need.
    void setListener(IPacketListener *listener);
    // Waits until every packet read so far has been handed to the listener
    // (true at once without one, or once it leaves), a stopped feed's
    // included; false after `timeoutMs`.
    bool waitUntilHandedOver(int timeoutMs);
    // Nothing more is taken in. What was read before is still handed to a
    // listener (on the pool); without one it goes. waitForWorker waits
    // until no slice runs: with a listener, until what it was owed at the
    // stop (at most `mostPackets` packets) has been handed over.
    void stop();
    void waitForWorker();
    // Packets that went unheard by a listener: it was too far behind.
    int64_t packetsLeftOut() const { return m_leftOut.load(); }

    // Before the reading starts, for a live session's sound: its clock can
    // jump while the sound itself goes on (the peer's first sender report
    // moves the session's clock by up to a second). Each frame then follows
    // the one before it, as long as that keeps it within kMostBridged of its
    // own time; a larger jump (a real gap, a reconnection) is kept.
    void bridgeClockJumps() { m_bridgesJumps = true; }
    static constexpr double kSmallestJumpSeconds = 0.1;
    static constexpr double kMostBridgedSeconds = 1.5;

private:
    struct PacketFree {
        void operator()(AVPacket *p) const { av_packet_free(&p); }
    };
    using Packet = std::unique_ptr<AVPacket, PacketFree>;
    struct CodecFree {
        void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
    };
    struct FrameFree {
        void operator()(AVFrame *f) const { av_frame_free(&f); }
    };

    void openCodec(const AVStream *stream);
    // The reading thread: `packet` (null: the input's end) waits for the
    // listener, the oldest going beyond the bounds.
    void enqueue(Packet packet);
    // Under m_mutex: queues a slice when there is work, a listener and a pool.
    void scheduleLocked();
    void runSlice();
    // Decoding: the packet's frames (or, for null, the codec's rest) to the listener.
    void decode(const AVPacket *packet);
    void dropOldestLocked();
    void clearLocked();
    // Decoding: moves a live session's frame to follow the one before.
    void bridge(AVFrame *frame);

    // ---- fixed after construction
    const int m_mostPackets;
    const int64_t m_mostBytes;

    // ---- decoding: the one slice that runs
    std::unique_ptr<AVCodecContext, CodecFree> m_codec;
    std::unique_ptr<AVFrame, FrameFree> m_frame;
    bool m_drained = false;              // the codec was told the input ended
    bool m_bridgesJumps = false;         // set before the reading starts
    int64_t m_soundEnd = AV_NOPTS_VALUE; // where the frames handed out end
    int64_t m_bridged = 0;               // how far they lie from their own times

    // ---- m_mutex: what waits, and the slice on the pool
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<Packet> m_waiting; // null: the input's end
    int64_t m_waitingBytes = 0;
    bool m_flush = false; // the codec starts afresh before the next packet
    bool m_hasListener = false;
    WorkerPool *m_pool = nullptr;
    bool m_taskQueued = false; // a slice is queued or running
    bool m_stopping = false;
    bool m_toldLeftOut = false;

    // ---- m_listenerMutex: held while the listener is called
    std::mutex m_listenerMutex;
    IPacketListener *m_listener = nullptr;

    // ---- written under m_mutex, read by any thread
    std::atomic<int64_t> m_leftOut{0};
};

} // namespace zd::media
