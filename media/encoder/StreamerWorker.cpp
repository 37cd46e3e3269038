#include "media/encoder/StreamerWorker.h"

#include "media/encoder/EditorSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace {

QString errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

// The queue figures are GUI state (QML binds to them): an output opened or
// ended on another thread (a render thread's first view) clears them there.
void resetQueueReport()
{
    EditorSettings *settings = EditorSettings::instance();
    if (QThread::currentThread() == settings->thread())
        settings->setPackageCountInQueue(0);
    else
        QMetaObject::invokeMethod(
            settings, [settings] { settings->setPackageCountInQueue(0); }, Qt::QueuedConnection);
}

} // namespace

StreamerWorker::StreamerWorker()
    : m_timer(this)
{
    // The queue reports run on the GUI thread, whichever thread made the encoder.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
    m_timer.setInterval(2000);
    connect(&m_timer, &QTimer::timeout, this, &StreamerWorker::onTimerTriggered);
    m_timer.start();
    m_writer = std::thread(&StreamerWorker::writerLoop, this);
}

StreamerWorker::~StreamerWorker()
{
    stop();
    deinit();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_writer.join();
}

void StreamerWorker::init(const QString &url)
{
    begin([&] { return std::make_unique<rtmp::Streamer>(url.toUtf8().toStdString()); });
}

void StreamerWorker::init(const QString &format, AVIOContext *io)
{
    begin([&] { return std::make_unique<rtmp::Streamer>(format.toUtf8().toStdString(), io); });
}

void StreamerWorker::begin(const std::function<std::unique_ptr<rtmp::Streamer>()> &makeStreamer)
{
    // Every output starts with clean figures, whatever it writes to.
    stop();
    deinit();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = true;
        m_failed = false;
        m_failures = 0;
        m_written = 0;
        m_openTried = false;
        m_dropped = 0;
        m_waitKeyFrame = false;
        m_streamer = makeStreamer();
    }
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_openAborted = false;
    }
    resetQueueReport();
}

bool StreamerWorker::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "[StreamerWorker]: Can't start streamer, mStreamer is null pointer.";
        return false;
    }
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_opening = m_streamer.get();
        if (m_openAborted)
            m_opening->abort(); // stopped just before the open began
        else
            m_openTried = true;
    }
    const int rc = m_streamer->open();
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_opening = nullptr;
    }
    return rc == 0;
}

void StreamerWorker::abortOpen()
{
    // m_mutex is held for the whole of an open: the streamer being opened
    // cannot go while m_opening names it.
    std::lock_guard<std::mutex> openLock(m_openMutex);
    m_openAborted = true;
    if (m_opening)
        m_opening->abort();
}

void StreamerWorker::addVideoStream(int width, int height, int bitRate, AVRational frameRate, AVRational timeBase,
                                    int extradataSize, const uint8_t *extradata, int codecId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "Can't add video stream, mStreamer is null pointer.";
        return;
    }
    m_streamer->addVideoStream(width, height, bitRate, frameRate, timeBase, extradataSize, extradata, codecId);
}

void StreamerWorker::addAudioStream(int codecId, int channels, int sampleRate, int sampleFormat, int bitRate,
                                    AVRational timeBase, int frameSize, int extradataSize, const uint8_t *extradata)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "Can't add audio stream, mStreamer is null pointer.";
        return;
    }
    m_streamer->addAudioStream(codecId, channels, sampleRate, sampleFormat, bitRate, timeBase, frameSize, extradataSize,
                               extradata);
}

void StreamerWorker::addStream(const AVCodecContext *context, AVRational timeBase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "Can't add stream, mStreamer is null pointer.";
        return;
    }
    m_streamer->addStream(context, timeBase);
}

void StreamerWorker::addSilentStream()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "Can't add silent stream, mStreamer is null pointer.";
        return;
    }
    m_streamer->addSilentStream();
}

void StreamerWorker::putPacket(std::shared_ptr<AVPacket> packet, int streamIndex)
{
    if (!packet)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer) {
        qDebug() << "[StreamerWorker]: Can't put packet to streamer, mStreamer is null pointer.";
        return;
    }
    if (m_failed)
        return;
    const bool video = streamIndex == 0;
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    if (int(m_queue.size()) >= kMaxQueuedPackets || (video && m_waitKeyFrame && !key)) {
        // A picture that depends on a dropped one would only show damage:
        // video resumes at the next key frame.
        if (video)
            m_waitKeyFrame = true;
        if (m_dropped++ % 500 == 0)
            qDebug() << "[StreamerWorker]: queue full, dropping packets:" << m_dropped;
        return;
    }
    if (video && key)
        m_waitKeyFrame = false;
    packet->stream_index = streamIndex;
    m_queue.push_back(std::move(packet));
    m_busy = true;
    m_changed.notify_all();
}

void StreamerWorker::flushOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_streamer || m_failed)
        return;
    // An empty entry in the queue stands for the flush.
    m_queue.push_back(nullptr);
    m_busy = true;
    m_changed.notify_all();
}

void StreamerWorker::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        if (m_quit)
            return;
        std::shared_ptr<AVPacket> packet = std::move(m_queue.front());
        m_queue.pop_front();
        rtmp::Streamer *streamer = m_streamer.get();
        if (!streamer || m_failed)
            continue;
        m_writing = true;
        lock.unlock();
        // Only this thread writes; stop() and deinit() wait for m_writing to clear.
        const bool flush = !packet;
        const int rc = flush ? streamer->flush() : streamer->writePacket(packet.get(), packet->stream_index);
        packet.reset();
        lock.lock();
        m_writing = false;
        bool failedNow = false;
        if (rc < 0) {
            if (++m_failures >= kMaxConsecutiveFailures && !m_failed) {
                m_failed = failedNow = true;
                m_queue.clear();
            }
        } else {
            m_failures = 0;
            // A positive answer is a packet the output did not take (it was
            // never opened): nothing of it reached the destination.
            if (rc == 0 && !flush)
                ++m_written;
        }
        const bool drained = m_queue.empty();
        if (drained)
            m_busy = false;
        m_changed.notify_all();
        if (failedNow || drained) {
            lock.unlock();
            if (failedNow) {
                qWarning() << "[StreamerWorker]: the output failed after" << kMaxConsecutiveFailures
                           << "failed writes in a row";
                emit outputFailed(rc);
                emit EditorSettings::instance()->openOutputError();
            }
            if (drained)
                emit finished();
            lock.lock();
        }
    }
}

void StreamerWorker::stop()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_active = false;
        m_queue.clear();
        // A destination that hangs would hold the running write for ever.
        if (!m_changed.wait_for(lock, std::chrono::seconds(2), [this] { return !m_writing; }) && m_streamer)
            m_streamer->abort();
        m_changed.wait(lock, [this] { return !m_writing; });
        m_busy = false;
    }
    resetQueueReport();
}

void StreamerWorker::clearQueue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    if (!m_writing)
        m_busy = false;
    // The next picture written must not need a discarded one.
    m_waitKeyFrame = true;
}

void StreamerWorker::deinit()
{
    std::unique_ptr<rtmp::Streamer> streamer;
    bool alreadyFailed = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_streamer)
            return;
        qDebug() << "void StreamerWorker::deinit()";
        m_queue.clear();
        m_changed.wait(lock, [this] { return !m_writing; });
        m_busy = false;
        streamer = std::move(m_streamer);
        alreadyFailed = m_failed;
    }
    const bool wasStarted = streamer->isStarted() && !streamer->wasAborted();
    const int rc = streamer->close();
    streamer.reset();
    // A file whose end could not be written (a full disk, a lost share) opens
    // nowhere: that is a failed output, not a finished one. (An output given
    // up on, or stopped, while its destination hung has said so already.)
    if (rc < 0 && wasStarted && !alreadyFailed) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failed = true;
        }
        qWarning().noquote() << "[StreamerWorker]: the output could not be finished:" << errorText(rc);
        emit outputFailed(rc);
        emit EditorSettings::instance()->openOutputError();
    }
}

bool StreamerWorker::isBusy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy || !m_queue.empty();
}

int StreamerWorker::queuedPackets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_queue.size());
}

long long StreamerWorker::writtenPackets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

bool StreamerWorker::hasFailed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

bool StreamerWorker::openTried() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openTried;
}

bool StreamerWorker::waitUntilDrained(int stallMs, int totalMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        totalMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(totalMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    long long seen = m_written;
    while (m_busy && !m_failed) {
        const Clock::time_point stalled = Clock::now() + std::chrono::milliseconds(stallMs);
        if (!m_changed.wait_until(lock, std::min(stalled, end), [&] { return !m_busy || m_written != seen; })
            || (m_busy && Clock::now() >= end)) {
            qWarning() << "[StreamerWorker]: the output takes no packet or too slowly; the rest is dropped";
            m_queue.clear();
            if (m_streamer)
                m_streamer->abort();
            m_changed.wait(lock, [this] { return !m_writing; });
            m_busy = false;
            return false;
        }
        seen = m_written;
    }
    return !m_failed;
}

void StreamerWorker::setBitrateNudge(std::function<void(bool)> nudge)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nudge = std::move(nudge);
}

void StreamerWorker::onTimerTriggered()
{
    int n = 0;
    std::function<void(bool)> nudge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_active)
            return;
        n = int(m_queue.size());
        nudge = m_nudge;
    }
    if (nudge)
        nudge(n <= 100);
    EditorSettings::instance()->reportQueue(n);
    qDebug().noquote() << "[StreamerWorker]: packets in queue: " + QString::number(n);
}
