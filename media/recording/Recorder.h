#pragma once

#include "media/recording/TimestampGapRepair.h"

#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVBSFContext;
struct AVFormatContext;
struct AVOutputFormat;
struct AVPacket;
}

class QThreadPool;

// Told of every failed write and, once, of the end of a recording task.
class RecorederListener {
public:
    virtual ~RecorederListener() = default;
    virtual void onRecorederFinished() = 0;
    virtual void onRecorderError() = 0;
};

// One recording: copies the packets of one open input into a file whose
// container the media library picks from the name, without re-encoding.
// Packets pass from the feeding thread through a bounded ring to a task on a
// thread pool, which repairs timestamp gaps, converts ADTS audio for MP4,
// counts failed writes and ends the recording after four in a row.
class Recorder : public QObject {
public:
    Recorder(std::string path, bool gapRepair, int ringSize, QObject *parent = nullptr);
    ~Recorder() override;

    // Listeners are added before the task starts and outlive the recorder's task.
    void addListener(RecorederListener *listener) { m_listeners.push_back(listener); }
    // The feeding side's input, or none while it reopens. Only its presence
    // is used: what writing needs of it is copied by init().
    void setInputContext(AVFormatContext *input) { m_hasInput = input != nullptr; }
    bool hasInputContext() const { return m_hasInput; }
    bool isInitialized() const { return m_initialized; }
    int init(AVFormatContext *input);
    void startThread(QThreadPool *pool);
    // Takes the packet (and its payload) over.
    void pushPacket(AVPacket *packet);
    void stop();
    bool stopRequested() const { return m_stopRequested; }
    float duration() const { return m_recordedSeconds; }
    void waitForFinished();
    const std::string &path() const { return m_path; }

private:
    void recordPackets();
    void finish();
    int writePacket(AVPacket *packet);
    int handle(AVPacket *packet);
    // False for a picture left out of the file: the key frame it depends on
    // is not in it.
    bool referenceKept(const AVPacket *packet);
    void checkSkippedPackets(const AVPacket *packet);
    void freeResources();
    bool tooManyFailures() const;

    // ---- fixed at construction
    const std::string m_path;
    const bool m_gapRepair;
    const int m_ringSize;

    // ---- set before the task starts, read by it
    std::vector<RecorederListener *> m_listeners;

    // ---- m_outputMutex: the output (made by init on the feeding thread,
    // written and closed by the task; packets only reach the task once it exists)
    QMutex m_outputMutex;
    AVFormatContext *m_outputContext = nullptr;
    std::vector<AVBSFContext *> m_adtsToAsc; // per output stream, for ADTS audio going into MP4
    std::vector<struct AVRational> m_inputTimeBases;
    int m_inputStreams = 0;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_hasInput{false};

    // ---- the recording task
    std::vector<int> m_failureCounts;
    // Per stream: pictures wait for a key frame, as the first one written
    // and again after one could not be written, since they depend on it.
    std::vector<bool> m_awaitKey;
    std::vector<bool> m_isVideo;
    std::vector<int64_t> m_firstDtsUs;
    std::vector<int64_t> m_spanUs;
    int64_t m_prevDts[2] = {0, 0};
    int64_t m_originUs = INT64_MIN; // input time of the first packet written
    TimestampGapRepair m_repair;

    // ---- ring: m_producerMutex for the feeding side, m_consumerMutex for the task
    QSemaphore m_freeSlots;
    QSemaphore m_usedSlots;
    QMutex m_producerMutex;
    QMutex m_consumerMutex;
    std::vector<AVPacket *> m_ring;
    int m_writeIndex = 0;
    int m_readIndex = 0;

    // ---- any thread
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_destroying{false};
    std::atomic<bool> m_endedWithin{false}; // the task itself ended the record (end marker, failures)
    std::atomic<float> m_recordedSeconds{0.0f};
    QFuture<void> m_task;
};
