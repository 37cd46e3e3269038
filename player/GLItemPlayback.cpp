// The player item's playback control and configuration: what to play, pause
// and seek, position and duration, quality and sound, and the stream clock.
// GUI thread, except the stream clock (render thread).
#include "core/Config.h"
#include "core/Credentials.h"
#include "core/Paths.h"
#include "media/AudioPlayer.h"
#include "media/events/EventQueue.h"
#include "media/memory/MemoryStream.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include <QDebug>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <cmath>

namespace {

// The largest forward jump of the stream clock taken as time gone by.
constexpr double kMaxStreamClockJumpMs = 60000.0;

// The addresses of the source's lowest quality index, in order.
QStringList firstQualityAddresses(const SourcePtr &source)
{
    QStringList addresses;
    if (!source || source->urls.isEmpty())
        return addresses;
    for (const StreamUrl &u : source->urls.first())
        addresses << u.url;
    return addresses;
}

bool configHasSources()
{
    return Config::instance()->sourcesCount() > 0;
}

// An address as the log may show it: a network address by its scheme and
// host alone (user info, a path's stream key or a query's token are
// secrets), anything else with its user info masked.
QString loggableAddress(const QString &address)
{
    const QUrl url(address);
    if (url.isValid() && !url.host().isEmpty()) {
        QString shown = url.scheme() + QStringLiteral("://") + url.host();
        if (url.port() >= 0)
            shown += QLatin1Char(':') + QString::number(url.port());
        return shown;
    }
    return maskedAddress(address);
}

} // namespace

// ---------------------------------------------------------------------------
// Playback

void GLItem::play()
{
    if (EventQueue::instance()->lastPlaybackState == EventQueue::PlaybackEnded) {
        for (const std::unique_ptr<GLDrawer> &d : m_drawers)
            if (d)
                d->requestReplay();
    }
    if (m_paused)
        hitPause(false);
}

void GLItem::reopen(float pos)
{
    const SourcePtr source = Config::instance()->sourceAt(0);
    if (GLDrawer *d = drawer(m_currentDrawer); d && source)
        d->selectSource(source, 0, true, std::isfinite(pos) ? pos : 0.0f);
    stopRender();
    m_renderStopped = false;
    play();
}

void GLItem::hitPause(bool pauseState)
{
    setPaused(pauseState);
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        AudioPlayer *audio = m_audioPlayer.load();
        if (audio && pauseState)
            audio->pause();
        else if (audio)
            audio->resume();
    }
    if (pauseState) {
        EventQueue::instance()->post(new Callback(EventQueue::PlaybackState, EventQueue::PlaybackPaused));
        emit m_news->eventPosted(EventQueue::PlaybackState, EventQueue::PlaybackPaused);
    }
    // setPaused restarted the drawers' frame clocks on a resume.
    emit pausedUpdated();
    emit pauseHit(m_paused);
}

void GLItem::hitPause()
{
    hitPause(!m_paused);
}

bool GLItem::seek(float pos)
{
    GLDrawer *d = drawer(0);
    // A position that is no number has nowhere to go.
    if (!d || !d->hasOpenSource() || !std::isfinite(pos)) {
        EventQueue::instance()->post(new Callback(EventQueue::Seek, 0));
        emit m_news->eventPosted(EventQueue::Seek, 0);
        return false;
    }
    if (!m_paused) {
        d->seekTo(pos);
        return true;
    }
    // Paused: the view stays paused (nothing from before the seek is shown)
    // and shows the first set from the new place. The wait is bounded: a
    // pipeline that never reports the seek done (it closed, the input hangs)
    // must not hold the GUI thread.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool finished = false;
    const QMetaObject::Connection done = connect(this, &GLItem::seekFinished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The item may go while the loop runs (the page is closed).
    QPointer<GLItem> self(this);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    d->seekAndStep(pos);
    limit.start(m_seekWaitLimitMs);
    loop.exec();
    if (!self)
        return false;
    disconnect(done);
    if (!finished)
        qWarning() << "GLItem::seek: the seek to" << pos << "s did not finish within" << m_seekWaitLimitMs << "ms";
    // The page kept running during the wait: a resume the user asked for
    // meanwhile stands.
    if (m_paused)
        hitPause(true);
    return true;
}

// ---------------------------------------------------------------------------
// Configuration

void GLItem::runConfig(QString configContent)
{
    runConfigInternal(configContent, true);
}

void GLItem::runConfigInternal(const QString &content, bool useCache)
{
    Config *config = Config::instance();
    config->loadFromString(content.toUtf8().constData());
    if (useCache && configHasSources()) {
        const SourcePtr first = config->sourceAt(0);
        if (first && !first->urls.isEmpty()) {
            QList<StreamUrl> &entry = first->urls.first();
            for (StreamUrl &u : entry)
                u.url = webCacheFileName(QUrl(u.url), QStringLiteral("filecache"));
        }
    }
    for (size_t i = 0; i < m_drawers.size(); ++i) {
        GLDrawer *d = m_drawers[i].get();
        if (!d)
            continue;
        d->setStartPosition(m_startRelPos);
        // The shared record: with no source configured this is the default
        // source, which nothing else keeps alive.
        d->selectSource(config->sourceAt(int(i % 2)), 0, true, m_startRelPos);
    }
    stopRender();
    m_videoShown = true;
}

QString GLItem::getUrlsFromConfig(QString configContent)
{
    Config::instance()->loadFromString(configContent.toUtf8().constData());
    if (!configHasSources())
        return QString();
    return firstQualityAddresses(Config::instance()->sourceAt(0)).join(QLatin1Char('|'));
}

void GLItem::updateConfigFromFile(QString filename, QString currentUrl)
{
    // The address may carry credentials: the log shows scheme and host only.
    qDebug() << "void GLItem::updateConfigFromFile(QString, QString)" << filename << loggableAddress(currentUrl);
    m_configReloading = true;
    Config::instance()->load(filename);
    GLDrawer *d = drawer(0);
    const SourcePtr current = d ? d->currentSource() : SourcePtr();
    if (!currentUrl.isEmpty() && current && !current->isPlaceholder() && current->uid >= 0) {
        // The reloaded first source becomes the drawer's, playing
        // `currentUrl` in place of its first address where it has one.
        const SourcePtr first = Config::instance()->sourceAt(0);
        int quality = first ? first->selectedQuality() : 0;
        if (first && first->urls.contains(0) && !first->urls[0].isEmpty()) {
            first->urls[0][0].url = currentUrl;
            quality = 0;
        }
        if (first)
            d->selectSource(first, quality, true, 0.0f);
    }
    m_configReloading = false;
}

void GLItem::onConfigUpdatedFromNetwork(QByteArray data)
{
    m_configReloading = true;
    const bool installed = Config::instance()->saveDownloadedConfig(data);
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->onConfigUpdatedFromNetwork();
    // A rejected download (broken, unwritable) left the configuration as it
    // was: nothing was applied.
    if (installed)
        emit configUpdatedFromNetwork();
    m_configReloading = false;
}

void GLItem::onConfigUpdatedFromNetwork2()
{
    m_configReloading = true;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->onConfigUpdatedFromNetwork();
    m_configReloading = false;
}

bool GLItem::memoryInputs(QList<MemorySourceCallbacks> &list) const
{
    if (m_memoryInputs.isEmpty())
        return false;
    for (const MemoryStream *ring : m_memoryInputs)
        list.append(MemoryStream::makeSourceCallbacks(ring));
    return true;
}

// ---------------------------------------------------------------------------
// Position and progress

float GLItem::getCurrentTime()
{
    GLDrawer *d = drawer(0);
    if (!d || !d->hasOpenSource())
        return -1.0f;
    const float position = d->published().position;
    if (position < 0.0f || !std::isfinite(position))
        return m_lastPosition;
    m_lastPosition = position;
    return position;
}

float GLItem::getDuration() const
{
    GLDrawer *d = drawer(0);
    if (!d || !d->hasOpenSource())
        return -1.0f;
    return d->duration();
}

double GLItem::getVideoProgress() const
{
    // Without a known duration there is no progress to show.
    if (!(m_duration > 0.0))
        return 0.0;
    return m_currentTime.load() / m_duration;
}

void GLItem::changeSliderValue(double value)
{
    // Thousandths of an unknown duration (a live source, one still opening)
    // name no place: 0 s would be a jump to the start.
    if (!(m_duration > 0.0))
        return;
    const float t = float(value * 0.001 * m_duration);
    // A target no float holds would be refused by the pipeline, and the
    // item would stay seeking for ever.
    if (!std::isfinite(t))
        return;
    if (std::fabs(m_currentTime.load() - double(t)) > 0.5) {
        m_currentTime = double(t);
        setSeeking(true);
    }
}

// ---------------------------------------------------------------------------
// Quality, frames and sound

void GLItem::changeQualityTo(int to)
{
    if (GLDrawer *d = drawer(0))
        d->switchQualityTo(to);
}

void GLItem::updateQuality(int to)
{
    if (GLDrawer *d = drawer(0))
        d->setQualityStep(to);
}

void GLItem::setNoAudioSync(bool value)
{
    if (GLDrawer *d = drawer(m_currentDrawer))
        d->setNoAudioSync(value);
}

void GLItem::setSoundEnabled(bool on)
{
    soundEnabled = on;
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        if (AudioPlayer *audio = m_audioPlayer.load())
            audio->setVolume(on ? 1.0 : 0.0);
    }
    emit soundEnabledUpdated(on);
}

void GLItem::setBitrate(int br)
{
    m_bitrate = br;
    emit bitrateUpdated(br);
}

float GLItem::getDrawerFPS() const
{
    GLDrawer *d = drawer(m_currentDrawer);
    return d ? d->measuredFps() : 0.0f;
}

int GLItem::getVideoType() const
{
    GLDrawer *d = drawer(m_currentDrawer);
    return m_currentDrawer < 0 || !d ? 0 : d->viewType();
}

double GLItem::VideoStreamsQueueSize() const
{
    double sum = 0.0;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d && d->hasOpenSource())
            sum += d->published().queueBitrate;
    return sum;
}

QVector<GLItem::FrameInfoRecord> GLItem::drawerFrameInfo() const
{
    QVector<FrameInfoRecord> records;
    GLDrawer *d = drawer(0);
    if (!d || !d->hasOpenSource())
        return records;
    for (const VideoStreamInfo &info : d->frameInfo())
        records.append(FrameInfoRecord{info.fps, info.width / 8 * 8, info.height});
    return records;
}

// ---------------------------------------------------------------------------
// Stream clock (render thread)

void GLItem::resetStreamClock(int seconds)
{
    std::lock_guard<std::mutex> lock(m_clockLock);
    m_streamTime = QDateTime::currentDateTime().addSecs(seconds);
    m_clockLastPts = -1;
}

void GLItem::advanceStreamClock(float frameInterval, qint64 pts)
{
    if (pts == -1)
        return;
    QDateTime emitTime;
    {
        std::lock_guard<std::mutex> lock(m_clockLock);
        const qint64 previous = m_clockLastPts;
        m_clockLastPts = pts;
        qint64 step = 0;
        if (previous != -1) {
            // The difference of two hostile timestamps may not fit in 64 bits.
            qint64 us = 0;
            const bool overflow = __builtin_sub_overflow(pts, previous, &us);
            double ms = double(us) / 1000.0;
            // The stream jumped back, or further forwards than any pause of
            // a real stream: one frame went by.
            if (overflow || !(ms >= 0.0 && ms <= kMaxStreamClockJumpMs))
                ms = double(frameInterval * 1000.0f);
            step = ms >= 0.0 && ms <= kMaxStreamClockJumpMs ? qint64(ms) : 0;
        }
        if (!m_streamTime.isValid())
            m_streamTime = QDateTime::currentDateTime();
        m_streamTime = m_streamTime.addMSecs(step);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - m_clockLastEmit > 1000) {
            m_clockLastEmit = now;
            emitTime = m_streamTime;
        }
    }
    if (emitTime.isValid())
        report(&GLItem::onProgress, emitTime);
}

QDateTime GLItem::streamTime() const
{
    std::lock_guard<std::mutex> lock(m_clockLock);
    return m_streamTime;
}
