#pragma once

#include "media/ListenerFeed.h"
#include "media/MediaStatus.h"
#include "media/SlotRing.h"

#include "media/WorkerPool.h"

#include <QElapsedTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class IPacketListener;
struct ExtendedFrameData;

namespace zd::media {

// H.264 sequence parameter sets that declare profile 68 are opened as
// Baseline (66): the camera marks its streams so, but they decode as Baseline.
bool rewriteProfile68(uint8_t *data, int size);

// Whether an H.264 access unit holds a picture no other picture refers to
// (its first slice's nal_ref_idc is 0): leaving it out of decoding changes
// no other picture. `lengthSize` is the NAL length prefix's size of a
// length-prefixed stream (1, 2 or 4), 0 for start codes. False for
// anything it cannot read.
bool isNonReferenceH264(const uint8_t *data, int size, int lengthSize);

} // namespace zd::media

// One elementary stream of an input: the reading thread pushes packets into a
// bounded ring, the stream's decoding runs on the decoding pool in short
// slices that turn them into frames in a second bounded ring, and one consumer
// takes frames. End of input and read failures arrive in-band as marker
// packets (size -EndOfInput, -ReadFailure).
//
// A slice never waits: it decodes while there are packets and free frame
// slots (up to a budget, then it queues itself again behind the pool's other
// work) and returns. Pushing a packet, giving a frame back and asking for a
// seek queue a slice when none is queued, so no stream holds a pool thread
// while it has nothing to do, and any number of streams share the pool.
class BaseStream {
public:
    enum class Push { Queued, Dropped, Interrupted, LeftOut };

    BaseStream(AVFormatContext *input, int streamIndex, int packetCapacity, int frameCapacity, int sourceNumber,
               int openRetry);
    virtual ~BaseStream();
    BaseStream(const BaseStream &) = delete;
    BaseStream &operator=(const BaseStream &) = delete;

    // Decodes on `pool` from now on.
    virtual void start(zd::media::WorkerPool *pool);
    // Takes the packet's payload reference; waits while the ring is full.
    // Dropped (the packet released) once the stream is stopped, Interrupted
    // (released too) when interruptPush(true) came while it waited, LeftOut
    // (released) where the stream is read at its source's pace.
    virtual Push pushPacket(AVPacket *packet);
    Push pushMarker(zd::media::Status code);
    // While set, pushPacket gives up instead of waiting for room: the reading
    // thread has a seek to carry out, and the packets in hand are stale.
    void interruptPush(bool on);
    // Waits until decoding has emptied the packet ring and flushed the codec.
    // Frames decoded before are never handed out afterwards; the consumer may
    // keep the frame it holds until it gives it back.
    virtual void requestSeek();
    // The listener hears every frame decoded from now on. A stream whose
    // frames a consumer takes (the player) and that decodes for its
    // listener from the packets as they are read (see decodeAgainForListener)
    // hands it frames decoded for it alone, so neither waits for the other.
    virtual void setFrameListener(IPacketListener *listener);
    // Before start(): decoded frames go to the frame listener alone, never
    // into the frame ring, so decoding keeps pace with the packets and not
    // with a consumer (a file being written from the stream's sound must not
    // wait for the sound device to play it). False once started.
    bool decodeForListenerAlone();
    bool decodesForListenerAlone() const { return m_listenerAlone.load(); }
    // Waits until every packet up to the input's end (or a read failure)
    // has been decoded, or the stream stops; false after `timeoutMs` without
    // that. Only a stream that feeds its listener alone gets there without a
    // consumer.
    bool waitUntilDecoded(int timeoutMs);
    // Waits until every packet read so far has been decoded for the
    // listener, where the stream decodes for it as it reads (true at once
    // elsewhere, or without a listener); false after `timeoutMs` without that.
    bool waitUntilListenedTo(int timeoutMs);
    // Packets whose sound the listener never heard: it fell too far behind
    // the input.
    int64_t packetsUnheard() const;

    void stop();
    // Waits until no slice runs or is queued, and lets none start again.
    void waitForWorker();

    // Ready with the oldest frame in *frame; StillLent when a frame is already
    // held; else the end or failure state, or NotReady. Without blocking it
    // waits at most 1 ms.
    virtual zd::media::Status takeFrame(AVFrame **frame, bool block);
    void releaseFrame();
    // Once a frame is queued (or the stream ends or fails) after this call,
    // `wake` runs once on the decoding thread; it must not block. Replaces a
    // wake armed before; null disarms. A consumer that found the queue empty
    // waits for it rather than asking again and again. False, and nothing
    // armed, when a frame waits already.
    bool wakeOnNextFrame(std::function<void()> wake);

    // Threads a codec decodes with on a machine that lets this process run
    // on `cores` cores: one per core, at most kMostDecoderThreads. Frame
    // threads hand each picture's progress on row by row, so on a busy
    // machine every thread beyond what really runs at once slows decoding
    // down (a 4096x2048 clip took twice as long with nine as with two);
    // and each holds a picture of its own.
    static constexpr int kMostDecoderThreads = 4;
    static int decoderThreads(int cores);
    // The codec's thread count (0 before it is open).
    int codecThreads() const;

    // Before the reading starts, for a live session's sound: its listener
    // hears it without the jumps of the session's clock.
    void bridgeSoundClockJumps();
    // Before the reading starts, for a live session: a peer sends at its own
    // pace and drops what a reader does not take in time, the sound with the
    // pictures. A data packet that finds the ring full is then left out
    // (Push::LeftOut) instead of waited for, and so is every packet after
    // it until one that can start decoding again (a key picture) finds
    // room (or VideoStream::kMostSkippedToKey packets later). The listener still hears
    // each sound packet as it is read. Markers still wait: they carry the
    // end or a failure.
    void readAtSourcePace() { m_sourcePace = true; }
    bool readsAtSourcePace() const { return m_sourcePace; }
    // Packets left out as they were read, for want of room.
    int64_t packetsLeftOutAtRead() const { return m_leftOutAtRead.load(); }

    // Payload bytes of the packets waiting to be decoded.
    int64_t packetBytesWaiting() const { return m_packetBytes.load(); }
    int framesWaiting() const { return m_frames.used(); }
    int frameCapacity() const { return m_frames.capacity(); }
    int packetsWaiting() const { return m_packets.used(); }
    double bitrate() const { return m_bitrate.load(); }
    bool isEnded() const { return m_ended.load(); }
    bool isOpened() const { return m_codecOpened; }
    zd::media::Status status() const { return m_status.load(); }

    int streamIndex() const { return m_streamIndex; }
    int sourceNumber() const { return m_sourceNumber; }
    int64_t startTime() const { return m_startTime; }
    int64_t endTime() const { return m_endTime; }
    int64_t duration() const { return m_duration; }
    AVStream *avStream() const { return m_stream; }
    AVCodecContext *codecContext() const { return m_codecContext.get(); }
    // How far the camera's clock its pictures carry runs ahead of the
    // input's own (microseconds); false for a stream without such a clock
    // (see VideoStream).
    virtual bool cameraClockShift(int64_t *us) const
    {
        (void)us;
        return false;
    }

protected:
    // Called while decoding, before a data packet goes to the codec.
    virtual void preparePacket(AVPacket *) {}
    // Called while decoding, once for each data packet read from the ring:
    // true leaves the packet out, never given to the codec.
    virtual bool leavesOut(const AVPacket &) { return false; }
    // The reading side of a stream read at its source's pace: whether
    // decoding can go on from this packet after packets before it were
    // left out (any sound packet can; a picture needs a key picture).
    virtual bool resumesAfterGap(const AVPacket &) const { return true; }
    // The reading side: a data packet was left out for want of room.
    virtual void packetLeftOutAtRead() {}
    // Called while decoding for each frame before it is published: the frame
    // time becomes microseconds on the input's time line.
    virtual void onFrameDecoded(AVFrame *frame);
    virtual bool hasWorker() const { return true; }
    // Before start(), from the constructor of the subclass.
    void openCodec(int openRetry);
    // Before start(): a packet waits for room while the ring holds this many
    // payload bytes or more, unless fewer than `leastPackets` packets wait.
    void boundPacketBytes(int64_t bytes, int leastPackets);
    // From the constructor of the subclass: the packets are decoded a second
    // time, as they are read, for a listener set while a consumer takes the
    // frames, with at most `mostPackets` (or `mostBytes`) of them waiting.
    void decodeAgainForListener(int mostPackets, int64_t mostBytes);

    struct CodecContextFree {
        void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
    };

    // ---- fixed after construction
    int m_streamIndex;
    int m_sourceNumber;
    AVStream *m_stream = nullptr; // the input's; the decoder closes the input after the stream
    std::unique_ptr<AVCodecContext, CodecContextFree> m_codecContext;
    bool m_codecOpened = false;
    int64_t m_startTime = 0;
    int64_t m_duration = 0;
    int64_t m_endTime = 0;

private:
    struct DecodedFrame {
        AVFrame *frame = nullptr;
        unsigned epoch = 0; // the seek count when it was decoded
    };
    enum class Receive { Frame, NoRoom, Empty };

    void schedule();
    void runSlice();
    bool decodeSlice();
    void performSeek();
    void updateBitrate();
    bool sendPacket(AVPacket *packet);
    Receive receiveFrame();
    // The reading side: false when the stream stopped or the push was
    // interrupted while waiting.
    bool waitForPacketRoom(int64_t bytes);
    // The reading side of a stream read at its source's pace: a free slot
    // for a data packet, or null when it is left out.
    AVPacket *slotAtSourcePace(const AVPacket &packet, int64_t bytes);
    void packetLeftRing(const AVPacket &packet);
    void runFrameWake();

    // ---- the rings (each synchronises itself; one producer, one consumer)
    SlotRing<AVPacket> m_packets;    // reading thread -> decoding
    SlotRing<DecodedFrame> m_frames; // decoding -> frame consumer

    // ---- shared, lock-free
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_pushInterrupted{false};
    std::atomic<zd::media::Status> m_status{zd::media::Ready};
    std::atomic<bool> m_ended{false};
    std::atomic<unsigned> m_epoch{0}; // raised by each seek
    std::atomic<bool> m_seekFlag{false};
    std::atomic<int64_t> m_bytesCounted{0};
    std::atomic<bool> m_listenerAlone{false}; // set before start() only
    std::atomic<double> m_bitrate{0.0};

    // ---- m_writeMutex: one pushPacket at a time
    std::mutex m_writeMutex;
    bool m_readGap = false;   // packets were left out; decoding resumes at the next that can start it
    int m_readGapPackets = 0; // left out since the gap began

    // ---- fixed before the reading starts
    bool m_sourcePace = false;
    // ---- written by the reading thread, read by any thread
    std::atomic<int64_t> m_leftOutAtRead{0};

    // ---- the packet ring's byte bound: fixed before start(); m_roomMutex
    // orders the wake-ups of a reading thread waiting for room
    int64_t m_packetByteBound = 0; // 0: only the count bounds the ring
    int m_leastPackets = 0;
    std::atomic<int64_t> m_packetBytes{0};
    std::mutex m_roomMutex;
    std::condition_variable m_roomCv;

    // ---- the frame consumer's thread
    bool m_frameHeld = false;

    // ---- decoding: the one slice that runs (or the seeking thread before start)
    DecodedFrame *m_current = nullptr;                    // a free frame slot taken, not yet filled
    AVFrame *m_listenerFrame = nullptr;                   // decoded into when the listener alone takes frames
    AVPacket *m_pendingPacket = nullptr;                  // read from the ring, not yet taken by the codec
    bool m_needReceive = false;                           // the codec may have frames to give
    bool m_drained = false;                               // the codec was told the input ended
    zd::media::Status m_pendingStatus = zd::media::Ready; // published once the codec is drained
    QElapsedTimer m_bitrateTimer;
    double m_previousBitrate = 0.0;
    int m_windows = 0;
    double m_smoothing = 6.0;

    // ---- m_seekMutex: the seek hand-over
    std::mutex m_seekMutex;
    bool m_seekRequested = false;
    zd::media::Semaphore m_seekDone;

    // ---- m_taskMutex: the slice on the pool
    std::mutex m_taskMutex;
    std::condition_variable m_taskCv;
    zd::media::WorkerPool *m_pool = nullptr;
    bool m_taskQueued = false; // a slice is queued or running
    bool m_taskAgain = false;  // work arrived while it was
    bool m_taskClosed = false; // waitForWorker ran: no slice starts again

    // ---- m_wakeMutex: the consumer's wake; m_wakeArmed lets the decoding
    // thread pass by without the lock
    std::mutex m_wakeMutex;
    std::function<void()> m_frameWake;
    std::atomic<bool> m_wakeArmed{false};

    // ---- m_listenerMutex: the listener of a stream that feeds it alone
    std::mutex m_listenerMutex;
    IPacketListener *m_listener = nullptr;

    // ---- made by the subclass's constructor; then each call as its
    // operation says (the reading thread pushes, any thread sets the listener)
    std::unique_ptr<zd::media::ListenerFeed> m_feed;
};

// Decodes video and attaches the camera's per-frame metadata records to the
// frames decoded from the packets that carried them.
class VideoStream : public BaseStream {
public:
    // `takenAtOnce`: the pictures are taken as fast as they are drawn, not
    // at a play clock (see frameQueueDepth).
    VideoStream(AVFormatContext *input, int streamIndex, int sourceNumber, int openRetry = 0, bool takenAtOnce = false);
    ~VideoStream() override;

    float fps() const { return m_fps; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // The metadata chain of a frame handed out by takeFrame (owned by the frame).
    static ExtendedFrameData *frameData(const AVFrame *frame);

    // Pictures carrying the camera's clock leave the stream on the file's
    // time line placed where the camera's clock put the first of them,
    // while the input's sound stays on the file's own time line. How far the
    // camera's clock runs ahead of the file's (microseconds), as the first
    // such picture showed it: whoever puts the sound beside the pictures
    // shifts it by this. False until such a picture was decoded.
    bool cameraClockShift(int64_t *us) const override;
    // The pictures are placed on the camera's clock when they are taken, by
    // one shift for every video stream of an input: a container keeps its
    // streams in step on its own time line, and the camera's clock, read
    // wherever it is carried first, must not pull one of them out of it.
    zd::media::Status takeFrame(AVFrame **frame, bool block) override;
    // Places this stream's pictures by the shift `other` found or finds:
    // both streams are of one input. Before start().
    void shareCameraClock(const VideoStream &other);

    // Decoded pictures a stream of this size keeps ready for the renderer:
    // kMostQueuedFrames while they are small, fewer as they grow, so that
    // the queue stays near kQueuedFrameBytes (a 3840x1920 picture takes
    // 11 MB, and the decoder's own frame threads hold a few more), never
    // fewer than `least`. A view played at its clock keeps five: the pacing
    // reads the queue's level as a share of its depth, and with three a
    // queue one short of full already spaces the sets wider than 30 fps
    // apart, so a 5760x2880 or 3840x1920 clip that two cores decode barely
    // faster than it plays was shown late and dropped while the cores sat
    // a quarter idle. Pictures taken as fast as they are drawn (a conversion
    // to a file) follow no clock: three keep the decoder busy there, and
    // each picture more stays alive for the whole conversion (25 MB at
    // 5760x2880).
    static constexpr int kMostQueuedFrames = 10;
    static constexpr int kLeastQueuedFrames = 5;
    static constexpr int kLeastQueuedFramesTakenAtOnce = 3;
    static constexpr qint64 kQueuedFrameBytes = 36ll * 1024 * 1024;
    static int frameQueueDepth(int width, int height, int least = kLeastQueuedFrames);

    // Packets read ahead of decoding: at most a hundred, and no more once
    // they hold kQueuedPacketBytes unless fewer than kLeastQueuedPackets
    // wait. A 3840x1920 stream at 25 Mbit/s filled a hundred with 11 MB;
    // 4 MiB is still over a second of it.
    static constexpr int kMostQueuedPackets = 100;
    static constexpr int kLeastQueuedPackets = 8;
    static constexpr int64_t kQueuedPacketBytes = 4ll * 1024 * 1024;

    // Decoding that cannot keep up with the play clock leaves pictures out
    // instead of handing out every one later and later: none (every
    // picture), pictures no other refers to (H.264's non-reference ones;
    // other codecs decode them all), or in addition, once, everything up to
    // the next key picture. Any thread; the decoding reads it per packet.
    enum class Leave { Nothing, NonReference };
    void setLeaveOut(Leave leave) { m_leave.store(leave); }
    Leave leaveOut() const { return m_leave.load(); }
    // Leaves out every picture up to the next key picture (one skip a call;
    // a seek ends it).
    void skipToKeyPicture() { m_skipToKey.store(true); }
    // The pictures left out since the stream opened.
    int64_t picturesLeftOut() const { return m_leftOut.load(); }
    // Skips to a key picture that have ended with that picture decoded.
    int64_t keySkipsEnded() const { return m_keySkipsEnded.load(); }
    // A stream that has skipped this many pictures without finding a key
    // picture decodes again: its keys may not be flagged.
    static constexpr int kMostSkippedToKey = 300;
    // Tests only: every picture given to the codec costs this much more
    // (ms), a decoder slower than the clip.
    static void setDecodeDelayForTesting(int ms);

protected:
    void preparePacket(AVPacket *packet) override;
    void onFrameDecoded(AVFrame *frame) override;
    bool leavesOut(const AVPacket &packet) override;
    bool resumesAfterGap(const AVPacket &packet) const override;
    void packetLeftOutAtRead() override;

private:
    // ---- fixed after construction
    float m_fps = 0;
    int m_width = 0;
    int m_height = 0;
    // ---- m_metadataMutex
    std::mutex m_metadataMutex;
    std::map<int64_t, std::unique_ptr<ExtendedFrameData>> m_metadataByPts;
    // ---- decoding
    int64_t m_syntheticPts = AV_NOPTS_VALUE;
    // ---- written by decoding, read by the frame consumer
    // Pictures without a time of their own in the file came: the stream's
    // times are the camera's clock itself.
    std::atomic<bool> m_timesMadeUp{false};
    // ---- fixed before start(); the shift in it is written once by the
    // decoding of any video stream of the input, read by any thread
    static constexpr int64_t kNoClockShift = INT64_MIN;
    std::shared_ptr<std::atomic<int64_t>> m_cameraClockShift = std::make_shared<std::atomic<int64_t>>(kNoClockShift);
    // ---- fixed after construction: 1..4 for length-prefixed H.264, 0 for
    // start codes, -1 for a codec whose references are not read
    int m_nalLengthSize = -1;
    // ---- written by any thread, read by decoding
    std::atomic<Leave> m_leave{Leave::Nothing};
    std::atomic<bool> m_skipToKey{false};
    // ---- decoding
    int m_skippedToKey = 0;
    // The packet time of the key picture a skip ended at, until it is decoded.
    int64_t m_skipEndedAt = AV_NOPTS_VALUE;
    // ---- written by decoding, read by any thread
    std::atomic<int64_t> m_leftOut{0};
    std::atomic<int64_t> m_keySkipsEnded{0};
};

// Any stream the player does not decode: swallows its packets, so every
// stream index of an input has an object. Needs no worker.
class DummyStream : public BaseStream {
public:
    DummyStream(AVFormatContext *input, int streamIndex, int sourceNumber);
    ~DummyStream() override;
    Push pushPacket(AVPacket *packet) override;
    void requestSeek() override {}

protected:
    bool hasWorker() const override { return false; }
};
