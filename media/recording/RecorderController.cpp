#include "media/recording/RecorderController.h"

#include "media/recording/MediaInfo.h"

#include <QDebug>
#include <QFile>
#include <QThreadPool>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The controller whose feed the decoders hold.
std::atomic<RecorderController *> g_installed{nullptr};

QThreadPool *recorderPool()
{
    // Never deleted: a task may still be ending while statics go away.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

} // namespace

// Decoders reach the record only while it is theirs to feed.
class RecorderController::DecoderFeed : public IStreamRecorder {
public:
    explicit DecoderFeed(RecorderController *c)
        : m_c(c)
    {}
    bool isRecording() const override { return m_c->isRecording() && m_c->m_feed == Feed::Decoders; }
    void onPacket(const AVPacket *packet, AVFormatContext *input) override
    {
        if (m_c->m_feed == Feed::Decoders)
            m_c->onPacket(packet, input);
    }
    void setInputContext(AVFormatContext *input) override
    {
        if (m_c->m_feed == Feed::Decoders)
            m_c->setInputContext(input);
    }

private:
    RecorderController *m_c;
};

IStreamRecorder *RecorderController::decoderFeed()
{
    return m_decoderFeed.get();
}

RecorderController *RecorderController::instance()
{
    static RecorderController controller(true);
    static const bool installed = [] {
        ThreadedVideoDecoder::setStreamRecorder(controller.decoderFeed());
        g_installed = &controller;
        return true;
    }();
    (void)installed;
    return &controller;
}

RecorderController::RecorderController(bool gapRepair, QObject *parent)
    : QObject(parent)
    , m_gapRepair(gapRepair)
    , m_decoderFeed(std::make_unique<DecoderFeed>(this))
    , m_news(std::make_unique<RecorderNews>())
{
    static const int registered = [] {
        qRegisterMetaType<ZuduziZAD360_RecorderState>("ZuduziZAD360_RecorderState");
        qRegisterMetaType<ZuduziZAD360_RecorderState>("ZuduziZAD360_RecorderState&");
        qRegisterMetaType<const void *>("const void*");
        return 0;
    }();
    (void)registered;
    recorderPool();
}

RecorderController::~RecorderController()
{
    if (this == g_installed.load())
        ThreadedVideoDecoder::setStreamRecorder(nullptr);
    if (m_recorder)
        stopRecord(false);
    retireStoppedRecorder();
    dropHeld();
}

void RecorderController::retireStoppedRecorder()
{
    std::unique_ptr<Recorder> old;
    {
        QMutexLocker lock(&m_mutex);
        if (m_recorder && m_stopped) {
            // Stopped before any key frame, or its task is still ending.
            old = std::move(m_recorder);
            m_active = nullptr;
        }
    }
    if (old)
        old->waitForFinished();
    std::unique_ptr<Recorder> finished;
    {
        QMutexLocker lock(&m_mutex);
        finished = std::move(m_finished);
    }
    if (finished)
        finished->waitForFinished();
    // The notice of a record stopped this way has run by now: the state of
    // the next record is its own.
}

void RecorderController::waitForFinished()
{
    Recorder *recorder = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        recorder = m_recorder ? m_recorder.get() : m_finished.get();
    }
    // Only this thread deletes recorders, so the pointer stays valid here.
    if (recorder)
        recorder->waitForFinished();
}

void RecorderController::startRecord(const QString &path, Feed feed)
{
    qDebug("void RecorderController::startRecord(QString)");
    if (!m_stopped) {
        qDebug("Stopping previous record before start next...");
        stopRecord(false);
    }
    // A late finish notice of the stopped record must not act on the new one.
    retireStoppedRecorder();
    QMutexLocker lock(&m_mutex);
    m_state = RECORDER_STATE_STOPPED;
    m_path = path;
    ++m_record;
    m_recorder = std::make_unique<Recorder>(path.toUtf8().toStdString(), m_gapRepair, 50);
    m_recorder->addListener(this);
    m_active = m_recorder.get();
    m_input = nullptr;
    m_overLimitCount = 0;
    m_streamPastEnd.clear();
    m_maxDuration = 0;
    m_maxDurationSet = false;
    m_statusEmitted = false;
    m_cancelRequested = false;
    m_started = false;
    dropHeld();
    m_feed = feed;
    m_stopped = false;
    qDebug("void RecorderController::startRecord(QString) success");
}

void RecorderController::stopRecord(bool userStop)
{
    qDebug() << "void RecorderController::stopRecord(bool)" << (userStop ? "true" : "false");
    // Without the mutex: a feeding thread may hold it while it waits for room
    // in the ring, which only this stop lets it give up.
    Recorder *recorder = m_active.load();
    if (!recorder)
        return;
    m_stopped = true;
    recorder->stop();
    m_started = false;
}

void RecorderController::requestStop()
{
    m_cancelRequested = true;
    stopRecord(false);
}

void RecorderController::setInputContext(AVFormatContext *input)
{
    QMutexLocker lock(&m_mutex);
    if (!m_recorder)
        return;
    m_recorder->setInputContext(input);
    if (!input)
        m_input = nullptr; // a reopened input continues the record
}

void RecorderController::setMaxDuration(float seconds)
{
    QMutexLocker lock(&m_mutex);
    m_maxDuration = seconds;
    m_maxDurationSet = true;
}

float RecorderController::recordedDuration() const
{
    auto *self = const_cast<RecorderController *>(this);
    QMutexLocker lock(&self->m_mutex);
    return m_recorder ? m_recorder->duration() : 0.0f;
}

QString RecorderController::path() const
{
    auto *self = const_cast<RecorderController *>(this);
    QMutexLocker lock(&self->m_mutex);
    return m_path;
}

quint64 RecorderController::recordNumber() const
{
    auto *self = const_cast<RecorderController *>(this);
    QMutexLocker lock(&self->m_mutex);
    return m_record;
}

void RecorderController::emitStatus(quint64 record)
{
    ZuduziZAD360_RecorderState state = m_state;
    emit recordingStatusEvent(this, state);
    emit m_news->recordStatusChanged(record, state);
}

void RecorderController::onPacket(const AVPacket *packet, AVFormatContext *input)
{
    // Signals go out after the mutex is released: a receiver on the feeding
    // thread may ask the controller back.
    bool statusNow = false;
    bool initFailed = false;
    bool endedUnstarted = false;
    float duration = -1;
    quint64 record = 0;
    {
        QMutexLocker lock(&m_mutex);
        record = m_record;
        const bool report = feedLocked(packet, input, &statusNow, &initFailed, &duration);
        endedUnstarted = m_endedUnstarted;
        m_endedUnstarted = false;
        if (!report && !endedUnstarted)
            return;
    }
    if (endedUnstarted) {
        // No task ever ran to report the end: the record ends here, unsaved.
        onRecorederFinished();
        return;
    }
    if (initFailed) {
        m_state = RECORDER_STATE_INIT_ERROR;
        emitStatus(record);
        return;
    }
    if (statusNow)
        emitStatus(record);
    if (duration >= 0)
        emit recordingDurationChanged(duration);
}

bool RecorderController::feedLocked(const AVPacket *packet, AVFormatContext *input, bool *statusNow, bool *initFailed,
                                    float *duration)
{
    // A record whose task is ending (an end marker, too many failures) takes
    // nothing more, even before its end notice has run.
    if (m_stopped || !packet || !m_recorder || !input || m_recorder->stopRequested())
        return false;
    if (m_input && input != m_input)
        return false; // another input's packets never join this record
    const bool marker = packet->size <= 0;
    const int s = packet->stream_index;
    const bool known = s >= 0 && unsigned(s) < input->nb_streams;
    if (!marker && !known)
        return false;
    if (m_maxDurationSet && !marker && pastEnd(packet, input)) {
        m_stopped = true;
        m_recorder->stop();
        // A piece whose first key frame lies past its end never began.
        m_endedUnstarted = !m_started;
        m_started = false;
        qDebug() << "void RecorderController::stopRecord(bool)"
                 << "false";
        return false;
    }
    if (m_maxDurationSet && !marker && m_streamPastEnd.size() > size_t(s) && m_streamPastEnd[size_t(s)])
        return false;
    const AVPacket *startedAt = nullptr;
    if (!m_started) {
        // The record begins on a key frame of the picture (any stream's
        // when there is no picture): audio frames are all key frames.
        bool hasVideo = false;
        for (unsigned i = 0; i < input->nb_streams; ++i)
            hasVideo = hasVideo || input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        // A network session's first picture often comes before the stream's
        // clock is known, without timestamps: it cannot be written, and the
        // pictures after it would then lack their reference and parameter sets.
        const bool startsRecord = !marker && (packet->flags & AV_PKT_FLAG_KEY) && packet->dts != AV_NOPTS_VALUE
            && (!hasVideo || input->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
        if (!startsRecord) {
            if (!marker && m_feed == Feed::Owner && hasVideo
                && input->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                holdBeforeStart(packet);
            if (marker && m_feed == Feed::Owner) {
                // The owner's input ended (or failed) before any key frame:
                // nothing will ever start the record, and no task would
                // report it. (A camera's stream may come back and start it.)
                m_stopped = true;
                m_recorder->stop();
                m_endedUnstarted = true;
                return false;
            }
            *duration = m_recorder->duration();
            return true;
        }
        m_recorder->startThread(recorderPool());
        m_started = true;
        startedAt = packet;
        if (m_stopped) {
            *duration = m_recorder->duration();
            return true;
        }
    }
    if (!m_recorder->hasInputContext() || !m_input) {
        m_recorder->setInputContext(input);
        m_input = input;
    }
    if (!m_recorder->isInitialized() && m_recorder->init(input) != 0) {
        *initFailed = true;
        return true;
    }
    AVPacket *copy = av_packet_alloc();
    if (!copy)
        return false;
    if (marker) {
        copy->size = packet->size;
        copy->stream_index = packet->stream_index;
    } else {
        const int rc = av_packet_ref(copy, packet);
        if (rc < 0) {
            char text[64] = "";
            av_strerror(rc, text, sizeof text);
            qDebug() << "Error on av_new_packet: " << rc << "(" << text << ")";
            av_packet_free(&copy);
            return false;
        }
    }
    m_recorder->pushPacket(copy);
    if (startedAt)
        releaseHeldFrom(startedAt, input);
    if (!m_statusEmitted && checkRecordedFile(false)) {
        m_state = RECORDER_STATE_RECORDING;
        *statusNow = true;
        m_statusEmitted = true;
    }
    *duration = m_recorder->duration();
    return true;
}

bool RecorderController::pastEnd(const AVPacket *packet, AVFormatContext *input)
{
    const int s = packet->stream_index;
    if (m_streamPastEnd.size() != input->nb_streams)
        m_streamPastEnd.assign(input->nb_streams, false);
    if (packet->pts == AV_NOPTS_VALUE)
        return false;
    const AVStream *st = input->streams[s];
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    const int64_t elapsedUs = av_rescale_q(packet->pts - start, st->time_base, AV_TIME_BASE_Q);
    const float elapsed = float(double(elapsedUs) / 1e6);
    if (!(elapsed > m_maxDuration))
        return false;
    // A piece ends with the last picture at or before its end, whatever
    // the container: a packet timed past the end is left out, and so is
    // every later one of its stream, since pictures read after it (B-frames)
    // may refer to it. The record ends once the pictures and the sound have
    // passed the end; containers carry their sound a little ahead of or
    // behind the pictures, but never this far, so a packet far beyond the
    // end also ends it (a stream that had its last packet before the end).
    ++m_overLimitCount;
    m_streamPastEnd[size_t(s)] = true;
    constexpr float kFarBeyondEnd = 2.0f;
    bool all = true;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVMediaType type = input->streams[i]->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && !m_streamPastEnd[i])
            all = false;
    }
    return all || elapsed > m_maxDuration + kFarBeyondEnd;
}

void RecorderController::holdBeforeStart(const AVPacket *packet)
{
    AVPacket *copy = av_packet_clone(packet);
    if (!copy)
        return;
    m_heldBeforeStart.push_back(copy);
    if (m_heldBeforeStart.size() > kMaxHeldBeforeStart) {
        av_packet_free(&m_heldBeforeStart.front());
        m_heldBeforeStart.pop_front();
    }
}

void RecorderController::releaseHeldFrom(const AVPacket *key, AVFormatContext *input)
{
    // Sound read before the key frame that starts the record but timed at or
    // after it belongs to the record: a transport stream carries its sound
    // in blocks written ahead of the pictures they go with.
    const AVStream *kst = input->streams[key->stream_index];
    const int64_t keyTs = key->pts != AV_NOPTS_VALUE ? key->pts : key->dts;
    const int64_t startUs = av_rescale_q(keyTs, kst->time_base, AV_TIME_BASE_Q);
    while (!m_heldBeforeStart.empty()) {
        AVPacket *held = m_heldBeforeStart.front();
        m_heldBeforeStart.pop_front();
        const bool known = held->stream_index >= 0 && unsigned(held->stream_index) < input->nb_streams;
        const int64_t ts = held->pts != AV_NOPTS_VALUE ? held->pts : held->dts;
        if (known && ts != AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE
            && av_rescale_q(ts, input->streams[held->stream_index]->time_base, AV_TIME_BASE_Q) >= startUs)
            m_recorder->pushPacket(held);
        else
            av_packet_free(&held);
    }
}

void RecorderController::dropHeld()
{
    for (AVPacket *&p : m_heldBeforeStart)
        av_packet_free(&p);
    m_heldBeforeStart.clear();
}

bool RecorderController::checkRecordedFile(bool force)
{
    if (m_path.isEmpty() || !QFile::exists(m_path)) {
        m_lastDuration = 0; // nothing written: not the last record's length
        return false;
    }
    m_lastDuration = m_recorder ? m_recorder->duration() : 0.0f;
    if (!force && m_lastDuration < 1.0f)
        return false;
    if (force || m_path.endsWith(QLatin1String(".ts"))) {
        m_lastDuration = float(MediaInfo::durationOf(m_path.toUtf8().toStdString()));
        return m_lastDuration >= 1.0f;
    }
    return true;
}

void RecorderController::onRecorederFinished()
{
    qDebug("virtual void RecorderController::onRecorederFinished()");
    bool cancelled = false;
    float saved = -1;
    quint64 record = 0;
    {
        QMutexLocker lock(&m_mutex);
        record = m_record;
        if (m_state == RECORDER_STATE_RECORDING)
            m_state = RECORDER_STATE_STOPPED;
        // Every record whose task ran is measured, however it was stopped.
        if (m_cancelRequested || !checkRecordedFile(true)) {
            m_state = RECORDER_STATE_NOT_SAVED;
            qDebug() << "virtual void RecorderController::onRecorederFinished()"
                     << "Record not saved. Not enough video duration: " << m_lastDuration;
            if (QFile::exists(m_path))
                QFile::remove(m_path);
        } else {
            qDebug() << "virtual void RecorderController::onRecorederFinished()"
                     << ": " << m_path << ", " << m_lastDuration;
            saved = m_lastDuration;
        }
        // Called from the recorder's own task: it is deleted once that task is gone.
        if (m_recorder)
            m_finished = std::move(m_recorder);
        m_active = nullptr;
        m_stopped = true;
        m_started = false;
        m_statusEmitted = false;
        cancelled = m_cancelRequested;
        m_maxDuration = 0;
        m_overLimitCount = 0;
        m_streamPastEnd.clear();
        m_maxDurationSet = false;
        m_cancelRequested = false;
        m_input = nullptr;
        m_feed = Feed::Decoders;
        dropHeld();
    }
    if (saved >= 0)
        emit recordingDurationChanged(saved);
    if (!cancelled)
        emitStatus(record);
}

void RecorderController::onRecorderError()
{
    m_state = RECORDER_STATE_WRITE_ERROR;
}

void RecorderController::onRecordingDurationEventChanged(float duration)
{
    qDebug("void RecorderController::onRecordingDurationEventChanged(float)");
    emit recordingDurationChanged(duration);
}

void RecorderController::onInternalRecorderStateChanged(ZuduziZAD360_RecorderState status)
{
    qDebug("void RecorderController::onInternalRecorderStateChanged(ZuduziZAD360_RecorderState)");
    if (status == RECORDER_STATE_STOPPED)
        onRecorederFinished();
}
