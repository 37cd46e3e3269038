/*
 * Plays a set of audio streams on a thread of its own, either through the default output device
 * or, in the fake player, by reading and discarding the data. Both take their bytes from pull(),
 * which delivers only the first stream's. In the real player the output asks AudioDevice for data
 * and that forwards to pull(). Stopping works through a shared flag that pull() and both run()
 * loops watch; each destructor stops its thread and waits for it.
 */
#include "media/AudioPlayer.h"

#include <memory>

#include "media/AudioStream.h"

#include <QDebug>
#include <QTimer>
#include <vector>

AudioPlayer::AudioPlayer(const QVector<IAudioStream *> &streams)
    : m_streams(streams)
{
    qDebug("AudioPlayer create");
}

AudioPlayer::~AudioPlayer()
{
    qDebug("virtual AudioPlayer::~AudioPlayer()");
}

qint64 AudioPlayer::pull(char *data, qint64 length)
{
    if (m_stopRequested)
        return -1;
    if (m_streams.isEmpty())
        return -1;
    // The other streams are read for the same length but their bytes are overwritten by stream 0
    // below, so they are consumed without being heard.
    for (int i = 1; i < m_streams.size(); ++i)
        m_streams[i]->read(data, length);
    qint64 filled = 0;
    // A short read is topped up: if 4096 bytes are wanted and 1500 arrive, the next read asks for
    // 2596. A failed read or a stop returns 0, meaning no data now, and drops the part already
    // filled.
    while (filled < length) {
        const qint64 n = m_streams[0]->read(data + filled, length - filled);
        if (n < 0)
            return 0;
        filled += n;
        if (m_stopRequested)
            return 0;
    }
    return length;
}

AudioDevice::AudioDevice(Pull pull)
    : m_pull(std::move(pull))
{
    open(QIODevice::ReadOnly);
}

qint64 AudioDevice::readData(char *data, qint64 length)
{
    if (!m_running)
        return -1;
    return m_pull(data, length);
}

QAudioPlayer::QAudioPlayer(const QVector<IAudioStream *> &streams)
    : AudioPlayer(streams)
    , m_device([this](char *d, qint64 n) { return pull(d, n); })
{
    qDebug("QAudioPlayer::QAudioPlayer(QVector<IAudioStream*>&)");
}

QAudioPlayer::~QAudioPlayer()
{
    qDebug("virtual QAudioPlayer::~QAudioPlayer()");
    // The thread must be over before the members go, since its output reads m_device, which calls
    // back into this object.
    stop();
    wait();
}

bool QAudioPlayer::deviceSupports(const QAudioFormat &format)
{
    const QAudioDeviceInfo info = QAudioDeviceInfo::defaultOutputDevice();
    return !info.isNull() && info.isFormatSupported(format);
}

void QAudioPlayer::stop()
{
    // The flag goes first so that a pull() already waiting for data leaves its loop; afterwards
    // the device refuses further reads and the event loop is told to end.
    m_stopRequested = true;
    m_device.setRunning(false);
    quit();
}

void QAudioPlayer::setVolume(double volume)
{
    m_volume = volume;
    // run() clears m_output under this mutex before deleting the output, so the pointer stays
    // valid while the lock is held.
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (m_output)
        m_output->setVolume(volume);
}

void QAudioPlayer::run()
{
    qDebug("virtual void QAudioPlayer::run()");
    if (m_streams.isEmpty())
        return;
    QAudioFormat format = m_streams[0]->audioFormat();
    const QAudioDeviceInfo info = QAudioDeviceInfo::defaultOutputDevice();
    if (!info.isFormatSupported(format)) {
        qWarning("Default format not supported - trying to use nearest");
        format = info.nearestFormat(format);
    }
    // The output lives on this thread: made here, deleted here once its event loop is over.
    const auto output = std::make_unique<AudioOutput>(info, format);
    // The output belongs to this thread, so signals emitted from another thread are queued and
    // delivered by exec() below.
    connect(this, SIGNAL(pausePlayback()), output.get(), SLOT(onPause()));
    connect(this, SIGNAL(resumePlayback()), output.get(), SLOT(onResume()));
    // A short device buffer keeps what is heard close to the frame-set time the
    // streams align to (the default buffer of the sound server is seconds long).
    output->setBufferSize(format.bytesForDuration(kDeviceBufferUs));
    output->setVolume(m_enabled ? m_volume.load() : 0.0);
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_output = output.get();
    }
    if (!m_stopRequested)
        output->start(&m_device);
    // quit() is lost when stop() comes before the loop runs: look at the flag too.
    QTimer watch;
    connect(&watch, &QTimer::timeout, [this] {
        if (m_stopRequested)
            quit();
    });
    watch.start(20);
    exec();
    {
        // Withdrawn before the output is stopped and destroyed, so setVolume() on another thread
        // finds null instead of a dying object.
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_output = nullptr;
    }
    output->stop();
}

FakeAudioPlayer::FakeAudioPlayer(const QVector<IAudioStream *> &streams)
    : AudioPlayer(streams)
{
    qDebug("FakeAudioPlayer::FakeAudioPlayer(QVector<IAudioStream*>&)");
}

FakeAudioPlayer::~FakeAudioPlayer()
{
    qDebug("virtual FakeAudioPlayer::~FakeAudioPlayer()");
    stop();
    wait();
}

void FakeAudioPlayer::stop()
{
    qDebug() << "Thread::stop called from thread: " << QThread::currentThreadId();
    m_stopRequested = true;
    // run() has no event loop here, so it is the flag that ends it, after the current read and
    // sleep.
    quit();
}

void FakeAudioPlayer::run()
{
    qDebug("virtual void FakeAudioPlayer::run() started");
    std::vector<char> buffer(1024);
    while (!m_stopRequested) {
        // At most 1024 bytes per 10 ms, about 100 kB a second. The result is ignored, so the loop
        // goes on without streams or after a failed read until stop() is called.
        pull(buffer.data(), qint64(buffer.size()));
        QThread::msleep(10);
    }
    qDebug("virtual void FakeAudioPlayer::run() stoped");
}
