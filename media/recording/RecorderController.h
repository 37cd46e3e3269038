#pragma once

#include "media/ThreadedVideoDecoder.h"
#include "media/recording/Recorder.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QThreadPool;

// The outcome of a stream recording; every value from 2 to 8 is a failure.
enum ZuduziZAD360_RecorderState : int {
    RECORDER_STATE_STOPPED = 0,
    RECORDER_STATE_RECORDING = 1,
    RECORDER_STATE_INIT_ERROR = 2,
    RECORDER_STATE_WRITE_ERROR = 4,
    RECORDER_STATE_NOT_SAVED = 7,
};
Q_DECLARE_METATYPE(ZuduziZAD360_RecorderState)

// What the recorder tells beyond its fixed signals. It stands beside the
// controller, whose own meta-object keeps only the controller's fixed
// members, and signals from whichever thread ends a record.
class RecorderNews : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // Beside recordingStatusEvent: the same status with its record's number.
    void recordStatusChanged(quint64 record, ZuduziZAD360_RecorderState status);
};

// The program's one front of stream recording: starts and stops records,
// takes the demultiplexed packets, feeds one Recorder per record, reports the
// outcome and the recorded duration, and deletes a finished file shorter than
// a second. Records run one after another on a pool of exactly one thread.
class RecorderController : public QObject, public RecorederListener {
    Q_OBJECT
public:
    // Who feeds a record: every decoder of the process (a stream recording),
    // or only its owner through onPacket (a trim), so that no other open input
    // leaks into the file.
    enum class Feed { Decoders, Owner };

    static RecorderController *instance();
    explicit RecorderController(bool gapRepair, QObject *parent = nullptr);
    ~RecorderController() override;

    void startRecord(const QString &path, Feed feed = Feed::Decoders);
    void stopRecord(bool userStop);
    void requestStop();
    // The caller keeps the packet; what is kept is a reference with its flags
    // and side data. Marker packets (size 0 or below) end the record.
    void onPacket(const AVPacket *packet, AVFormatContext *input);
    void setInputContext(AVFormatContext *input);
    void setMaxDuration(float seconds);
    bool isRecording() const { return !m_stopped; }
    bool hasError() const { return m_state > RECORDER_STATE_RECORDING; }
    float recordedDuration() const;
    QString path() const;
    ZuduziZAD360_RecorderState state() const { return m_state; }
    // The number startRecord gave the current or last record (0: none yet).
    // A status is told with the number of its record, so that a receiver
    // queued behind a next start can tell an old record's end from its own.
    quint64 recordNumber() const;
    // Waits until the task of the current or last record has ended (its end
    // notice has run). Called on the owner's thread, like startRecord.
    void waitForFinished();

    // The hook through which decoders hand over their packets.
    IStreamRecorder *decoderFeed();
    // Lives as long as the controller.
    RecorderNews *news() const { return m_news.get(); }

    void onRecorederFinished() override;
    void onRecorderError() override;

signals:
    void recordingStatusEvent(const void *pSender, ZuduziZAD360_RecorderState &status);
    void recordingDurationChanged(float duration);

public slots:
    void onRecordingDurationEventChanged(float duration);
    void onInternalRecorderStateChanged(ZuduziZAD360_RecorderState status);

private:
    class DecoderFeed;
    bool checkRecordedFile(bool force);
    // One packet's step under m_mutex; false when nothing is to be reported.
    bool feedLocked(const AVPacket *packet, AVFormatContext *input, bool *statusNow, bool *initFailed, float *duration);
    // Tells the status of record `record` (taken under m_mutex when the
    // status was set).
    void emitStatus(quint64 record);
    // Waits for the task of a stopped record and lets its recorder go.
    void retireStoppedRecorder();
    // A cut's sound read before its first key frame, under m_mutex.
    void holdBeforeStart(const AVPacket *packet);
    // Under m_mutex, for a cut: whether this packet, timed past the piece's
    // end, ends the record (it is never written).
    bool pastEnd(const AVPacket *packet, AVFormatContext *input);
    void releaseHeldFrom(const AVPacket *key, AVFormatContext *input);
    void dropHeld();

    // ---- fixed at construction
    const bool m_gapRepair;
    std::unique_ptr<DecoderFeed> m_decoderFeed;
    const std::unique_ptr<RecorderNews> m_news;

    // ---- m_mutex: the current record (the single flags below are also read without it)
    QMutex m_mutex;
    QString m_path;
    // The current or last record's number; each start takes the next one.
    quint64 m_record = 0;
    float m_lastDuration = 0;
    std::unique_ptr<Recorder> m_recorder;
    // The recorder whose task has ended (or never started), kept until its
    // task is surely gone: the next start or the destructor deletes it.
    std::unique_ptr<Recorder> m_finished;
    AVFormatContext *m_input = nullptr; // the input the current record was first given
    int m_overLimitCount = 0;
    float m_maxDuration = 0;
    bool m_maxDurationSet = false;
    bool m_statusEmitted = false;
    // The feed just ended a record whose task never started.
    bool m_endedUnstarted = false;
    // A cut's packets of its other streams read before the key frame that
    // starts it, oldest first (a few blocks of sound at most).
    static constexpr size_t kMaxHeldBeforeStart = 64;
    std::deque<AVPacket *> m_heldBeforeStart;
    // A cut's streams that have passed its end, by input stream.
    std::vector<bool> m_streamPastEnd;

    // ---- any thread
    std::atomic<ZuduziZAD360_RecorderState> m_state{RECORDER_STATE_STOPPED};
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_stopped{true};
    std::atomic<bool> m_started{false};
    std::atomic<Feed> m_feed{Feed::Decoders};
    // The current record's recorder, for a stop from any thread; it is only
    // deleted by startRecord or the destructor, on the owner's thread.
    std::atomic<Recorder *> m_active{nullptr};
};
