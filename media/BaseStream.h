#pragma once

#include "media/MediaStatus.h"
#include "media/SlotRing.h"

#include "media/WorkerPool.h"

#include <QElapsedTimer>
#include <atomic>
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

namespace media {

// H.264 sequence parameter sets that declare profile 68 are opened as
// Baseline (66): the camera marks its streams so, but they decode as Baseline.
bool rewriteProfile68(uint8_t *data, int size);

} // namespace media

// One elementary stream of an input: the reading thread pushes packets into a
// bounded ring, the stream's decode worker (a task on the decoding pool) turns
// them into frames in a second bounded ring, and one consumer takes frames.
// End of input and read failures arrive in-band as marker packets (negative
// size: -2 end of input, -4 read failure).
class BaseStream {
public:
    BaseStream(AVFormatContext *input, int streamIndex, int packetCapacity, int frameCapacity, int sourceNumber,
               int openRetry);
    virtual ~BaseStream();
    BaseStream(const BaseStream &) = delete;
    BaseStream &operator=(const BaseStream &) = delete;

    // Runs the decode worker on `pool`.
    virtual void start(media::WorkerPool *pool);
    // Takes the packet's payload reference; blocks while the ring is full,
    // returns at once (dropping the packet) once the stream is stopped.
    virtual void pushPacket(AVPacket *packet);
    void pushMarker(media::Status code);
    // Blocks until the worker has emptied both rings and flushed the codec.
    virtual void requestSeek();
    virtual void setFrameListener(IPacketListener *listener);

    void stop();
    void waitForWorker();

    // 0 with the oldest frame in *frame; 3 when a frame is already held; else
    // the end (2) or failure (4) state, or 1. Without blocking waits ≤ 1 ms.
    virtual media::Status takeFrame(AVFrame **frame, bool block);
    void releaseFrame();

    int framesWaiting() const { return m_frames.used(); }
    int packetsWaiting() const { return m_packets.used(); }
    double bitrate() const { return m_bitrate.load(); }
    bool isEnded() const { return m_ended.load(); }
    bool isOpened() const { return m_codecOpened; }
    media::Status status() const { return m_status.load(); }

    int streamIndex() const { return m_streamIndex; }
    int sourceNumber() const { return m_sourceNumber; }
    int64_t startTime() const { return m_startTime; }
    int64_t endTime() const { return m_endTime; }
    int64_t duration() const { return m_duration; }
    AVStream *avStream() const { return m_stream; }
    AVCodecContext *codecContext() const { return m_codecContext; }

protected:
    // Called on the worker before a data packet goes to the codec.
    virtual void preparePacket(AVPacket *) {}
    // Called on the worker for each decoded frame before it is published:
    // the frame time becomes microseconds on the input's time line.
    virtual void onFrameDecoded(AVFrame *frame);
    virtual bool hasWorker() const { return true; }
    void openCodec(int openRetry);

    int m_streamIndex;
    int m_sourceNumber;
    AVStream *m_stream = nullptr;
    AVCodecContext *m_codecContext = nullptr;
    bool m_codecOpened = false;
    int64_t m_startTime = 0;
    int64_t m_duration = 0;
    int64_t m_endTime = 0;
    std::atomic<bool> m_stopping{false};
    SlotRing<AVFrame *> m_frames;

private:
    void workerLoop();
    void performSeek();
    void updateBitrate();
    void decodePacket(AVPacket *packet);
    void receiveFrames();
    AVFrame **currentFrameSlot();

    SlotRing<AVPacket> m_packets;
    std::mutex m_writeMutex;   // one pushPacket at a time
    std::atomic<media::Status> m_status{media::Ready};
    std::atomic<bool> m_ended{false};
    bool m_drained = false;
    AVFrame **m_current = nullptr;
    bool m_frameHeld = false;

    std::mutex m_seekMutex;
    bool m_seekRequested = false;
    std::atomic<bool> m_seekFlag{false};
    media::Semaphore m_seekDone;

    std::mutex m_listenerMutex;
    IPacketListener *m_listener = nullptr;

    QElapsedTimer m_bitrateTimer;
    std::atomic<int64_t> m_bytesCounted{0};
    std::atomic<double> m_bitrate{0.0};
    double m_previousBitrate = 0.0;
    int m_windows = 0;
    double m_smoothing = 6.0;

    media::PoolTask m_worker;
};

// Decodes video and attaches the camera's per-frame metadata records to the
// frames decoded from the packets that carried them.
class VideoStream : public BaseStream {
public:
    VideoStream(AVFormatContext *input, int streamIndex, int sourceNumber, int openRetry = 0);
    ~VideoStream() override;

    float fps() const { return m_fps; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // The metadata chain of a frame handed out by takeFrame (owned by the frame).
    static ExtendedFrameData *frameData(const AVFrame *frame);

protected:
    void preparePacket(AVPacket *packet) override;
    void onFrameDecoded(AVFrame *frame) override;

private:
    float m_fps = 0;
    int m_width = 0;
    int m_height = 0;
    std::mutex m_metadataMutex;
    std::map<int64_t, ExtendedFrameData *> m_metadataByPts;
    int64_t m_syntheticPts = AV_NOPTS_VALUE;
};

// Any stream the player does not decode: swallows its packets, so every
// stream index of an input has an object. Needs no worker.
class DummyStream : public BaseStream {
public:
    DummyStream(AVFormatContext *input, int streamIndex, int sourceNumber);
    ~DummyStream() override;
    void pushPacket(AVPacket *packet) override;
    void requestSeek() override {}

protected:
    bool hasWorker() const override { return false; }
};
