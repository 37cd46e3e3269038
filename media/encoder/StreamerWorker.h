#pragma once

#include "media/encoder/OutputState.h"
#include "media/encoder/RtmpStreamer.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
struct AVPacket;
}

// Takes the encoder's packets to the output without ever blocking the
// encoding threads: they are queued and written one at a time, in order, by
// the worker's own writing thread. Every 2 s the queue length is reported to
// the encoder settings (above 199 packets the player warns of a bad
// connection) and, for the hardware encoder, turned into a bitrate nudge.
// Consecutive write failures end the output with openOutputError, and the
// queue is bounded, so a dead or stalled destination never eats the memory.
class StreamerWorker : public QObject {
    Q_OBJECT
public:
    // Packets beyond this many waiting are dropped (video then waits for
    // the next key frame).
    static constexpr int kMaxQueuedPackets = 3000;
    // This many failed writes in a row end the output.
    static constexpr int kMaxConsecutiveFailures = 5;

    StreamerWorker();
    ~StreamerWorker() override;

    // `output`: the state of the output the writer is for from now on (it
    // asks it whether the output has ended, and tells its news through
    // it); without one the writer makes its own, whose news is told at once.
    void init(const QString &url, std::shared_ptr<OutputState> output = nullptr);
    void init(const QString &format, AVIOContext *io, std::shared_ptr<OutputState> output = nullptr);
    bool start();
    void addVideoStream(int width, int height, int bitRate, AVRational frameRate, AVRational timeBase,
                        int extradataSize, const uint8_t *extradata, int codecId);
    void addAudioStream(int codecId, int channels, int sampleRate, int sampleFormat, int bitRate, AVRational timeBase,
                        int frameSize, int extradataSize, const uint8_t *extradata);
    void addStream(const AVCodecContext *context, AVRational timeBase);
    void addSilentStream();
    // Any thread. Takes the packet.
    void putPacket(std::shared_ptr<AVPacket> packet, int streamIndex);
    // Any thread. Once the packets queued before it are written, the muxer
    // writes what it keeps back for interleaving and the output's buffer
    // goes to the destination: the input ended while the output stays open.
    void flushOutput();
    // Any thread, without waiting: the output ends; an open that waits on
    // its destination (a peer that accepts and never answers) fails now,
    // and so does the next one until init.
    void abortOpen();
    // GUI thread: waits for the running write and discards the rest.
    void stop();
    void clearQueue();
    // Writes the trailer and closes the output.
    void deinit();

    // A write runs or packets wait.
    bool isBusy() const;
    // The destination's connection is made already: start() waits on no peer.
    bool isConnected() const;
    int queuedPackets() const;
    // Packets written since the output started.
    long long writtenPackets() const;
    bool hasFailed() const;
    // Whether an open of the output began since init: a file at its path
    // may have been created or emptied. Until then a file already there is
    // untouched. Final once deinit returned (an open holds the writer).
    bool openTried() const;
    // Waits until the queue ran empty; false when the writes stopped making
    // progress for `stallMs` (the destination hangs), took longer than
    // `totalMs` in all (when given), or the output failed.
    bool waitUntilDrained(int stallMs, int totalMs = -1);
    // Asked at each report: true to nudge the hardware encoder's bitrate
    // (raise when the queue is short, lower when it is long).
    void setBitrateNudge(std::function<void(bool raise)> nudge);
    // How long the encoder's finalize waits for a destination that takes no
    // packet before it gives the rest up (10 s).
    void setStallLimitMs(int ms) { m_stallLimitMs = ms; }
    int stallLimitMs() const { return m_stallLimitMs; }

    // Test hook: the queue report now.
    void reportQueueNow() { onTimerTriggered(); }

    // Ends the output without waiting on its destination: the packets
    // queued, and the write under way, go on to it on a thread of the
    // output's own for as long as it takes them (a pause of `stallMs`
    // without one, or `totalMs` in all, gives the rest up), and the output
    // is closed after them. The worker is free for the next output at once;
    // its destructor waits for outputs still finishing (within the same
    // limits).
    void finishInBackground(int stallMs, int totalMs);
    // Outputs ended by finishInBackground that are not closed yet.
    int finishingOutputs() const;
    // Waits for every output finishing in the background (each gives up
    // within its own limits) and joins its thread; those ended later tell
    // the worker's thread nothing. Called before the application object
    // goes: a thread still posting to it would race its teardown.
    void joinFinishing();
    // The output the writer writes for: the one given last, until it is
    // finished in the background.
    std::shared_ptr<OutputState> output() const;

signals:
    void finished();

private slots:
    // An output ended in the background has closed: its thread is joined.
    void watcherFinished();
    void onTimerTriggered();

private:
    void writerLoop();
    // Ends any output and starts the one `makeStreamer` makes, under m_mutex.
    void begin(const std::function<std::unique_ptr<rtmp::Streamer>()> &makeStreamer,
               std::shared_ptr<OutputState> output);
    struct EndingOutput;
    // An ended output's own thread: sends what it held, then closes it.
    static void sendRestAndClose(EndingOutput *output, int stallMs, int totalMs);
    // m_mutex held: takes the closed ones out of m_endingOutputs, to be
    // joined once the lock is let go.
    std::vector<std::unique_ptr<EndingOutput>> collectClosed();
    // Joins the closed ones.
    static void join(const std::vector<std::unique_ptr<EndingOutput>> &closed);
    // m_mutex held through `lock`: an open under way is ended, and waited for.
    void waitForOpenLocked(std::unique_lock<std::mutex> &lock);

    // ---- GUI thread
    QTimer m_timer;
    std::atomic<int> m_stallLimitMs{10000};

    // ---- m_mutex: the queue, the writer and the streamer's existence
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_active = false;
    std::unique_ptr<rtmp::Streamer> m_streamer;
    std::deque<std::shared_ptr<AVPacket>> m_queue;
    bool m_quit = false;
    bool m_busy = false;    // packets wait or one is being written
    bool m_writing = false; // a packet is being written
    bool m_waitKeyFrame = false;
    bool m_failed = false;
    int m_failures = 0;
    long long m_written = 0;
    bool m_openTried = false;
    bool m_openRunning = false; // start() opens m_streamer without m_mutex held
    // From init until start() has opened: packets wait (the encoder takes
    // pictures while its destination opens).
    bool m_awaitingOpen = false;
    int m_dropped = 0;
    std::function<void(bool)> m_nudge;
    std::vector<std::unique_ptr<EndingOutput>> m_endingOutputs;
    bool m_quietEndings = false; // joinFinishing ran: an ending thread posts nothing
    // ---- m_openMutex (taken inside m_mutex, or alone): the streamer start()
    // opens, and the output the writer writes for (never null: once it has
    // ended, an open of it fails at once; an output handed to its own
    // thread by finishInBackground leaves a state of the writer's own, so
    // that a write for it that returns later counts for no other)
    mutable std::mutex m_openMutex;
    rtmp::Streamer *m_opening = nullptr;
    std::shared_ptr<OutputState> m_output = std::make_shared<OutputState>();
    // ---- m_handMutex (taken inside m_mutex, or alone; never held across a
    // write): the write under way, and the finishing output it was handed to
    // when its output ended meanwhile.
    std::mutex m_handMutex;
    bool m_writeRunning = false;
    EndingOutput *m_writeHandedTo = nullptr;
    // ---- started by the constructor, joined by the destructor
    std::thread m_writer;
};
