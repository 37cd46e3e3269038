#pragma once

#include "media/BaseStream.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class AudioStream;
struct AVIOContext;
struct MemorySourceCallbacks;

// Receives every demultiplexed packet while a stream recording runs.
class IStreamRecorder {
public:
    virtual ~IStreamRecorder() = default;
    virtual bool isRecording() const = 0;
    // Copies what it keeps; called on the decoder's reading thread.
    virtual void onPacket(const AVPacket *packet, AVFormatContext *input) = 0;
    // The input is going away; the next packet brings a new one.
    virtual void setInputContext(AVFormatContext *input) = 0;
};

struct DecoderOptions {
    // Transport order for RTSP: 0 TCP then UDP, 1 UDP then TCP, 2 TCP only,
    // 3 UDP only; -1 takes the configured order.
    int connectOrder = -1;
    // Opening and probing a peer that never answers end after this long in
    // all (every transport and retry together), so an owner never waits long
    // for the opening to give up.
    int openTimeoutMs = 30000;
    // A single packet read that stalls longer than this fails (read-failure marker).
    int readTimeoutMs = 30000;
    // Start with packet diversion on (see setPacketDiversion).
    bool divertPackets = false;
    // The pictures are taken as fast as they are drawn (a conversion to a
    // file), not at a play clock: fewer are kept decoded ahead
    // (VideoStream::frameQueueDepth).
    bool takenAtOnce = false;
};

// Demultiplexes one media input (a stream address or a file) on a reading
// thread of its own and feeds each elementary stream's decoding object, which
// decodes on the shared decoding pool. The reading thread may wait long (a
// peer that stalls, a file's full packet ring), so it is never a pool thread:
// opening an input never waits for other inputs. A live session whose peer
// drops what is not read in time (rtsp, rtmp, udp and the like; not a plain
// TCP byte stream) is read at the peer's pace: its streams leave packets out
// rather than wait for decoding (BaseStream::readAtSourcePace). End of input
// and read failures reach the streams in-band as marker packets.
class ThreadedVideoDecoder : public QObject {
    Q_OBJECT
public:
    // An input that cannot be opened, and one that opens without any stream,
    // also post the playback-state record "open failed".
    enum OpenState { OpenPending = 0, OpenFailed = 1, Opened = 2 };

    ThreadedVideoDecoder(const QString &url, int sourceNumber, float startPosition,
                         const DecoderOptions &options = defaultOptions());
    // An in-memory source (see MemoryStream): opened as ":memory" with the
    // ring's format forced; the ring is closed when reading ends or on stop.
    explicit ThreadedVideoDecoder(const MemorySourceCallbacks &source,
                                  const DecoderOptions &options = defaultOptions());
    ~ThreadedVideoDecoder() override;

    // Options given to decoders constructed without any (the synchronizer's).
    static DecoderOptions defaultOptions();
    static void setDefaultOptions(const DecoderOptions &options);
    // The one process-wide stream recorder, or null.
    static void setStreamRecorder(IStreamRecorder *recorder);
    // The object every decoder made from now on tells of its streams and
    // network failures, on the decoding thread (direct connections to its
    // slots onStreamInited(BaseStream*) and onErrorInternetConnection()): the
    // encoder controller, which registers itself when it is made.
    static void setStreamListener(QObject *listener);
    // The decoding pool: at most 8 threads, shared by every stream's decoding.
    static zd::media::WorkerPool *pool();

    // Records a seek target (µs on the input's time line) unless one is
    // pending. A reading thread waiting for room in a packet ring gives up the
    // packet in hand and carries the seek out.
    void requestSeek(qint64 targetMicroseconds);
    bool seekPending();

    // While on, this decoder gives every packet (and marker) away through
    // packetReceived instead of decoding it. Only this decoder is affected.
    // At most kMaxPacketsGivenAway of them are alive at a time: reading waits
    // for the receivers (a queued slot on a busy thread) to let packets go, so
    // a long file is never read into memory ahead of them.
    static constexpr int kMaxPacketsGivenAway = 256;
    // Bounds of the search for a key frame at or before a seek's target.
    static constexpr int kMaxSeekScanPackets = 20000;
    static constexpr int kMaxSeekRounds = 6;
    void setPacketDiversion(bool on) { m_diversion = on; }
    bool packetDiversion() const { return m_diversion; }

    VideoStream *videoStreamAt(int i) const;
    AudioStream *audioStreamAt(int i) const;
    int streamCount() const { return m_streamCount.load(); }
    int videoCount() const { return m_videoCount.load(); }
    int audioCount() const { return m_audioCount.load(); }
    OpenState openState() const { return m_openState.load(); }
    bool isHls() const { return m_isHls; }
    QString address() const { return m_address; }
    int sourceNumber() const { return m_sourceNumber; }
    // Every transport tried while opening, in order ("tcp", "udp", "tcp+mjpeg", ...).
    QStringList triedTransports() const;
    // The open input; valid from the first packet given away until destruction.
    AVFormatContext *formatContext() const { return m_formatContext.get(); }
    // Microseconds the streams start at (the latest start over all streams).
    int64_t latestStreamStart() const { return m_latestStart.load(); }

signals:
    void streamInited(BaseStream *stream);
    // Emitted (on the deleting thread) just before the stream is deleted.
    void streamClosing(BaseStream *stream);
    void bitrateUpdated(int bitrate);
    void streamOpened(bool success);
    void errorInternetConnection();
    void packetReceived(const void *sender, std::shared_ptr<AVPacket> &packet);

public slots:
    void stop();

private:
    void process();
    bool initialize(int maxAnalyze);
    void start();
    bool openTransports();
    bool probeStreams(int maxAnalyze);
    bool openInput(const char *transport);
    bool openMemoryInput();
    void closeMemorySource();
    void deinitialize();
    void readLoop();
    int readFrame(AVPacket *packet);
    void seekNow(qint64 target);
    // Seeks to the key frame at or before the target (µs); the first key
    // frame there when none lies before it. The media library's answer.
    int seekAtOrBefore(qint64 target);
    // Reads on from where the input stands until a picture key frame past
    // `target` (µs) or the end: the byte position of the last key frame at
    // or before it (-1: none), and whether one past it was met.
    struct KeyScan {
        int64_t atOrBefore = -1;
        bool pastTarget = false;
        bool anyKey = false;
        // The input ended within the scan (not its packet limit).
        bool reachedEnd = false;
    };
    KeyScan scanKeyFrames(int videoIndex, qint64 target);
    void setEOF(bool on);
    void setFailedReadFrame(bool on);
    void sendMarker(zd::media::Status code);
    void emitPacket(AVPacket *packet);
    QList<std::shared_ptr<BaseStream>> streamsSnapshot() const;
    static int interruptCallback(void *opaque);

    struct FormatContextClose {
        void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
    };

    // ---- fixed at construction
    const DecoderOptions m_options;
    const QString m_address;
    const int m_sourceNumber;
    const float m_startPosition;
    const bool m_isHls;
    const std::unique_ptr<MemorySourceCallbacks> m_memory; // null for addresses
    const int m_maxAnalyzeDuration;

    // ---- m_streamsMutex: the stream objects (filled while opening, emptied by deinitialize)
    mutable std::mutex m_streamsMutex;
    QList<std::shared_ptr<BaseStream>> m_streams;
    QList<std::shared_ptr<VideoStream>> m_videoStreams;
    QList<std::shared_ptr<AudioStream>> m_audioStreams;

    // ---- m_mutex: the pending seek
    std::mutex m_mutex;
    bool m_seekPending = false;
    qint64 m_seekTarget = 0;

    // ---- the reading thread (and the destructor once it has ended)
    std::unique_ptr<AVFormatContext, FormatContextClose> m_formatContext;
    AVIOContext *m_memoryIo = nullptr; // the custom input of an in-memory source
    QElapsedTimer m_readTimer;         // restarted at each packet read; read by the interrupt callback on this thread
    QElapsedTimer m_phaseTimer;        // restarted when opening and at each seek
    bool m_noStreams = false;          // the last open attempt found no stream

    // ---- shared, lock-free
    std::atomic<int> m_streamCount{0};
    std::atomic<int> m_videoCount{0};
    std::atomic<int> m_audioCount{0};
    std::atomic<OpenState> m_openState{OpenPending};
    std::atomic<bool> m_inRead{false};
    std::atomic<bool> m_endOfInput{false};
    std::atomic<bool> m_readFailed{false};
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_diversion{false};
    std::atomic<int64_t> m_latestStart{0};
    // Packets given away and not yet released; shared with their deleters,
    // which may run after this decoder is gone.
    const std::shared_ptr<std::atomic<int>> m_packetsGivenAway = std::make_shared<std::atomic<int>>(0);

    // ---- m_triedMutex
    mutable std::mutex m_triedMutex;
    QStringList m_tried;

    // ---- the owner's thread: started last, joined by the destructor
    std::thread m_reader;
};

Q_DECLARE_METATYPE(BaseStream *)
Q_DECLARE_METATYPE(std::shared_ptr<AVPacket>)
