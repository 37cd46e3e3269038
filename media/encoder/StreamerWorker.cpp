#include "media/encoder/StreamerWorker.h"

#include "media/encoder/EditorSettings.h"
#include "media/encoder/OutputThreads.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

// An output ended by finishInBackground, on its way to being closed.
struct StreamerWorker::EndingOutput {
    // ---- the finishing thread's alone (the worker's writing thread may
    // still write one packet into `streamer` while writeRunning is set)
    std::unique_ptr<rtmp::Streamer> streamer;
    std::shared_ptr<OutputState> output; // the output it finishes
    std::deque<std::shared_ptr<AVPacket>> queue;
    // ---- mutex
    std::mutex mutex;
    std::condition_variable changed;
    bool writeRunning = false; // the worker's writing thread still writes a packet of it
    bool done = false;         // closed: the thread has nothing more to do
    // ---- started by finishInBackground, joined by the worker
    std::thread thread;
};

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
    // At exit, after the application object: nobody reads them any more.
    if (!QCoreApplication::instance())
        return;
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
    m_timer.setInterval(2000);
    connect(&m_timer, &QTimer::timeout, this, &StreamerWorker::onTimerTriggered);
    // The queue reports run on the GUI thread, whichever thread made the
    // encoder (the first decoder closing on a pool thread may). A timer is
    // started only by its own thread: moved there, it is started from
    // there, or it would never fire.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread()) {
        moveToThread(app->thread());
        QMetaObject::invokeMethod(
            this, [this] { m_timer.start(); }, Qt::QueuedConnection);
    } else {
        m_timer.start();
    }
    // The encoder outlives the application at exit: its running timer is
    // stopped while the GUI thread is still the one Qt knows, not in a
    // static destructor after it.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(
            app, &QObject::destroyed, this, [this] { m_timer.stop(); }, Qt::DirectConnection);
    m_writer = std::thread(&StreamerWorker::writerLoop, this);
}

StreamerWorker::~StreamerWorker()
{
    stop();
    deinit();
    // An output finishing in the background gives up within its limits.
    std::vector<std::unique_ptr<EndingOutput>> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ending = std::move(m_endingOutputs);
    }
    join(ending);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_writer.join();
}

void StreamerWorker::init(const QString &url, std::shared_ptr<OutputState> output)
{
    const std::string address = url.toUtf8().toStdString();
    std::unique_ptr<rtmp::Connection> ahead = output ? output->takeConnection() : nullptr;
    if (ahead && ahead->url() != address)
        ahead.reset();
    begin([&] { return std::make_unique<rtmp::Streamer>(address, std::move(ahead)); }, std::move(output));
}

void StreamerWorker::init(const QString &format, AVIOContext *io, std::shared_ptr<OutputState> output)
{
    begin([&] { return std::make_unique<rtmp::Streamer>(format.toUtf8().toStdString(), io); }, std::move(output));
}

void StreamerWorker::begin(const std::function<std::unique_ptr<rtmp::Streamer>()> &makeStreamer,
                           std::shared_ptr<OutputState> output)
{
    if (!output)
        output = std::make_shared<OutputState>();
    // Every output starts with clean figures, whatever it writes to.
    stop();
    deinit();
    std::vector<std::unique_ptr<EndingOutput>> closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closed = collectClosed();
        m_active = true;
        m_failed = false;
        m_failures = 0;
        m_written = 0;
        m_openTried = false;
        m_dropped = 0;
        m_waitKeyFrame = false;
        m_awaitingOpen = true;
        m_streamer = makeStreamer();
        // With the figures: a write of the output before returns to them
        // as another output's.
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_output = std::move(output);
    }
    join(closed);
    resetQueueReport();
}

bool StreamerWorker::start()
{
    rtmp::Streamer *streamer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_streamer) {
            qDebug() << "[StreamerWorker]: Can't start streamer, mStreamer is null pointer.";
            return false;
        }
        streamer = m_streamer.get();
        m_openRunning = true;
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_opening = streamer;
        if (m_output->hasEnded())
            m_opening->abort(); // stopped just before the open began
        else
            m_openTried = true;
    }
    // The open waits on its destination for as long as that takes: the
    // queue report, a pause and the figures the window reads do not wait
    // with it. Whoever would end the streamer meanwhile waits for
    // m_openRunning to clear (see waitForOpenLocked).
    noteOutputStep(OutputStep::Open);
    const int rc = streamer->open();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        {
            std::lock_guard<std::mutex> openLock(m_openMutex);
            m_opening = nullptr;
        }
        m_openRunning = false;
        if (streamer == m_streamer.get())
            m_awaitingOpen = false;
        // A destination that never opened takes nothing: what waited for it
        // goes, and so does whatever comes. An open ended by a stop is no failure.
        if (rc != 0 && streamer == m_streamer.get() && !streamer->wasAborted()) {
            m_failed = true;
            m_queue.clear();
            m_busy = m_writing;
        }
    }
    m_changed.notify_all();
    return rc == 0;
}

std::shared_ptr<OutputState> StreamerWorker::output() const
{
    std::lock_guard<std::mutex> openLock(m_openMutex);
    return m_output;
}

void StreamerWorker::waitForOpenLocked(std::unique_lock<std::mutex> &lock)
{
    if (!m_openRunning)
        return;
    // Ending an output while it opens ends the open.
    abortOpen();
    m_changed.wait(lock, [this] { return !m_openRunning; });
}

void StreamerWorker::abortOpen()
{
    // Nobody ends the streamer while an open runs (waitForOpenLocked): the
    // streamer being opened cannot go while m_opening names it.
    std::lock_guard<std::mutex> openLock(m_openMutex);
    m_output->end();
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
        // Nothing is written into a streamer while it opens.
        m_changed.wait(lock, [this] { return m_quit || (!m_queue.empty() && !m_openRunning && !m_awaitingOpen); });
        if (m_quit)
            return;
        std::shared_ptr<AVPacket> packet = std::move(m_queue.front());
        m_queue.pop_front();
        rtmp::Streamer *streamer = m_streamer.get();
        if (!streamer || m_failed)
            continue;
        m_writing = true;
        const std::shared_ptr<OutputState> writingFor = output();
        {
            std::lock_guard<std::mutex> handLock(m_handMutex);
            m_writeRunning = true;
        }
        lock.unlock();
        // Only this thread writes; stop() and deinit() wait for m_writing to clear.
        const bool flush = !packet;
        const int rc = flush ? streamer->flush() : streamer->writePacket(packet.get(), packet->stream_index);
        packet.reset();
        {
            // Told before m_mutex is taken again: an open holds that for as
            // long as its destination makes it wait, and the output this
            // write was handed to keeps its own limits meanwhile.
            std::lock_guard<std::mutex> handLock(m_handMutex);
            m_writeRunning = false;
            if (EndingOutput *handedTo = std::exchange(m_writeHandedTo, nullptr)) {
                std::lock_guard<std::mutex> finishingLock(handedTo->mutex);
                handedTo->writeRunning = false;
                handedTo->changed.notify_all();
            }
        }
        lock.lock();
        // The output ended meanwhile and finishes on its own: its figures
        // are not the next one's.
        if (writingFor != output())
            continue;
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
            const std::shared_ptr<OutputState> failed = failedNow ? writingFor : nullptr;
            lock.unlock();
            if (failed) {
                qWarning() << "[StreamerWorker]: the output failed after" << kMaxConsecutiveFailures
                           << "failed writes in a row";
                failed->tell([] { emit EditorSettings::instance()->openOutputError(); });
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
        waitForOpenLocked(lock);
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
    std::shared_ptr<OutputState> closing;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        waitForOpenLocked(lock);
        if (!m_streamer)
            return;
        qDebug() << "void StreamerWorker::deinit()";
        m_queue.clear();
        m_changed.wait(lock, [this] { return !m_writing; });
        m_busy = false;
        streamer = std::move(m_streamer);
        alreadyFailed = m_failed;
        closing = output();
        m_awaitingOpen = false;
    }
    const bool wasStarted = streamer->isStarted() && !streamer->wasAborted();
    noteOutputStep(OutputStep::Close);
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
        closing->tell([] { emit EditorSettings::instance()->openOutputError(); });
    }
}

bool StreamerWorker::isConnected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamer && m_streamer->isConnected();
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

void StreamerWorker::finishInBackground(int stallMs, int totalMs)
{
    auto output = std::make_unique<EndingOutput>();
    std::vector<std::unique_ptr<EndingOutput>> closed;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        waitForOpenLocked(lock);
        m_active = false;
        closed = collectClosed();
        if (m_streamer) {
            output->streamer = std::move(m_streamer);
            // A failed output, or one never opened, takes nothing more: it is only closed.
            if (!m_failed && output->streamer->isStarted())
                output->queue = std::move(m_queue);
            m_queue.clear();
            m_awaitingOpen = false;
            {
                std::lock_guard<std::mutex> openLock(m_openMutex);
                output->output = std::exchange(m_output, std::make_shared<OutputState>());
            }
            {
                std::lock_guard<std::mutex> handLock(m_handMutex);
                if (m_writing && m_writeRunning) {
                    m_writeHandedTo = output.get();
                    output->writeRunning = true;
                }
            }
            m_writing = false;
            m_busy = false;
            output->thread = std::thread([this, ending = output.get(), stallMs, totalMs] {
                sendRestAndClose(ending, stallMs, totalMs);
                // Its thread is joined on the worker's own, without waiting
                // for the next output (or by joinFinishing, which this call
                // comes before if at all).
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_quietEndings)
                    QMetaObject::invokeMethod(this, "watcherFinished", Qt::QueuedConnection);
            });
            m_endingOutputs.push_back(std::move(output));
        }
    }
    m_changed.notify_all();
    join(closed);
    resetQueueReport();
}

void StreamerWorker::sendRestAndClose(EndingOutput *output, int stallMs, int totalMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(totalMs);
    // Each step has `stallMs` to make progress, and none reaches past the end.
    const auto nextDeadline = [&] { return std::min(Clock::now() + std::chrono::milliseconds(stallMs), end); };
    rtmp::Streamer *streamer = output->streamer.get();
    {
        std::unique_lock<std::mutex> lock(output->mutex);
        if (!output->changed.wait_until(lock, nextDeadline(), [output] { return !output->writeRunning; })) {
            streamer->abort();
            output->changed.wait(lock, [output] { return !output->writeRunning; });
        }
    }
    const size_t held = output->queue.size();
    size_t sent = 0;
    int failures = 0;
    while (!output->queue.empty() && !streamer->wasAborted()) {
        std::shared_ptr<AVPacket> packet = std::move(output->queue.front());
        output->queue.pop_front();
        const Clock::time_point deadline = nextDeadline();
        streamer->setDeadline(deadline);
        const int rc = packet ? streamer->writePacket(packet.get(), packet->stream_index) : streamer->flush();
        if (rc >= 0) {
            failures = 0;
            ++sent;
        } else if (Clock::now() >= deadline || ++failures >= kMaxConsecutiveFailures) {
            streamer->abort();
        }
    }
    if (streamer->wasAborted())
        qWarning() << "[StreamerWorker]: the stopped output takes no packet or too slowly; sent" << sent << "of the"
                   << held << "it held, the rest is dropped";
    output->queue.clear();
    streamer->setDeadline(nextDeadline());
    noteOutputStep(OutputStep::Close);
    output->streamer.reset(); // writes the trailer and closes
    std::lock_guard<std::mutex> lock(output->mutex);
    output->done = true;
}

void StreamerWorker::join(const std::vector<std::unique_ptr<EndingOutput>> &closed)
{
    for (const std::unique_ptr<EndingOutput> &output : closed)
        output->thread.join();
}

void StreamerWorker::watcherFinished()
{
    std::vector<std::unique_ptr<EndingOutput>> closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closed = collectClosed();
    }
    join(closed);
}

std::vector<std::unique_ptr<StreamerWorker::EndingOutput>> StreamerWorker::collectClosed()
{
    std::vector<std::unique_ptr<EndingOutput>> finished;
    for (auto it = m_endingOutputs.begin(); it != m_endingOutputs.end();) {
        std::lock_guard<std::mutex> finishingLock((*it)->mutex);
        if ((*it)->done) {
            finished.push_back(std::move(*it));
            it = m_endingOutputs.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void StreamerWorker::joinFinishing()
{
    std::vector<std::unique_ptr<EndingOutput>> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quietEndings = true;
        ending = std::move(m_endingOutputs);
        m_endingOutputs.clear();
    }
    join(ending);
}

int StreamerWorker::finishingOutputs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::unique_ptr<EndingOutput> &output : m_endingOutputs) {
        std::lock_guard<std::mutex> finishingLock(output->mutex);
        n += output->done ? 0 : 1;
    }
    return n;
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
        // Packets wait for a destination still opening: that says nothing
        // of the connection yet.
        if (!m_active || m_awaitingOpen || m_openRunning)
            return;
        n = int(m_queue.size());
        nudge = m_nudge;
    }
    if (nudge)
        nudge(n <= 100);
    EditorSettings::instance()->reportQueue(n);
    qDebug().noquote() << "[StreamerWorker]: packets in queue: " + QString::number(n);
}
