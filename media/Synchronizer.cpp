#include "media/Synchronizer.h"

#include "core/Credentials.h"
#include "core/Paths.h"
#include "core/Source.h"
#include "media/AudioPlayer.h"
#include "media/MediaConfig.h"
#include "media/events/EventQueue.h"

#include <QDebug>
#include <algorithm>
#include <cmath>

using zd::media::PTS_NOT_STARTED;
using zd::media::PTS_UNSET;
using zd::media::TIME_NONE;

Synchronizer::Synchronizer(const QStringList &addresses, bool soundOn, float startTime, QObject *parent,
                           Initial initial, const DecoderOptions &options)
    : QObject(parent)
    , m_startTime(startTime)
    , m_soundOn(soundOn)
{
    if (initial == Initial::Other) {
        m_currentPts = PTS_NOT_STARTED;
        m_previousPts = PTS_NOT_STARTED;
        m_latestStreamStart = PTS_UNSET;
        m_durationSeconds = TIME_NONE;
    }
    createDecoders(addresses, options);
}

Synchronizer::Synchronizer(Source *source, bool soundOn, float startTime, QObject *parent,
                           const DecoderOptions &options)
    : QObject(parent)
    , m_startTime(startTime)
    , m_soundOn(soundOn)
{
    createDecoders(sourceAddresses(source), options);
    qDebug() << "maxPtsDelta: " << m_ptsDelta;
}

Synchronizer::Synchronizer(Source *source, int quality, bool soundOn, float startTime, QObject *parent,
                           const DecoderOptions &options)
    : QObject(parent)
    , m_startTime(startTime)
    , m_soundOn(soundOn)
{
    m_currentPts = PTS_NOT_STARTED;
    m_previousPts = PTS_NOT_STARTED;
    m_latestStreamStart = PTS_UNSET;
    m_durationSeconds = TIME_NONE;
    if (source)
        source->setSelectedQuality(quality);
    qDebug() << "!!!!!!!!!!!!!! Selected quality !!!!!!!!!!!! " << (source ? source->selectedQuality() : -1);
    createDecoders(sourceAddresses(source), options);
}

QStringList Synchronizer::sourceAddresses(Source *source)
{
    QStringList out;
    if (!source)
        return out;
    for (const StreamUrl &u : source->urls[source->selectedQuality()])
        out << resolveResourcePath(u.url);
    return out;
}

void Synchronizer::createDecoders(const QStringList &addresses, const DecoderOptions &options)
{
    for (int i = 0; i < addresses.size(); ++i) {
        qDebug("Path=%s", qUtf8Printable(maskedAddress(addresses[i])));
        m_decoders.push_back(std::make_unique<ThreadedVideoDecoder>(addresses[i], i, m_startTime, options));
    }
}

int64_t Synchronizer::windowForFps(float fps, float *usedFps)
{
    if (fps > 99 || fps < 2) {
        if (usedFps)
            *usedFps = 20;
        return 26000;
    }
    if (usedFps)
        *usedFps = fps;
    return int64_t(500000.0 / double(fps) + 1000.0);
}

Synchronizer::~Synchronizer()
{
    releaseFrames();
    listeners.clear();
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        m_audioPlayer->wait();
        m_audioPlayer.reset();
    }
    for (auto &d : m_decoders) {
        d->stop();
        d.reset();
    }
    m_decoders.clear();
    qDebug("virtual Synchronizer::~Synchronizer()");
}

ThreadedVideoDecoder::OpenState Synchronizer::openState()
{
    if (m_openStatus == ThreadedVideoDecoder::OpenPending)
        pollOpenState();
    return m_openStatus;
}

void Synchronizer::pollOpenState()
{
    for (const auto &d : m_decoders) {
        const ThreadedVideoDecoder::OpenState s = d->openState();
        if (s == ThreadedVideoDecoder::OpenPending)
            return;
        if (s == ThreadedVideoDecoder::OpenFailed) {
            m_openStatus = ThreadedVideoDecoder::OpenFailed;
            return;
        }
    }
    setupStreams();
    emit videoOpened();
}

void Synchronizer::setupStreams()
{
    int64_t latestStart = m_latestStreamStart;
    for (const auto &d : m_decoders) {
        for (int j = 0; j < d->videoCount(); ++j) {
            VideoStream *v = d->videoStreamAt(j);
            if (!v)
                continue;
            latestStart = std::max(latestStart, v->startTime());
            m_earliestStreamEnd = std::min(m_earliestStreamEnd, v->endTime());
            m_videoStreams.append(v);
            streamInfo.append({v->fps(), v->width(), v->height()});
            if (v->fps() > m_fps)
                m_fps = v->fps();
            m_retained.append(nullptr);
        }
        for (int j = 0; j < d->audioCount(); ++j) {
            AudioStream *a = d->audioStreamAt(j);
            if (!a)
                continue;
            a->setNoAudioSync(m_noAudioSync);
            a->setClock(this);
            m_audioStreams.append(a);
        }
    }
    m_latestStreamStart = latestStart;

    // Every decoder's audio is collected before the player starts: the player
    // thread reads the list, which must not grow under it.
    if (!m_audioStreams.isEmpty() && !m_audioPlayer) {
        if (QAudioPlayer::deviceSupports(m_audioStreams.first()->audioFormat())) {
            m_audioPlayer = std::make_unique<QAudioPlayer>(m_audioStreams);
        } else {
            qDebug("[Synchronizer]: Audio format is not supported, use FakeAudioPlayer");
            m_audioPlayer = std::make_unique<FakeAudioPlayer>(m_audioStreams);
        }
        m_audioPlayer->setEnabled(m_soundOn);
        m_audioPlayer->start(QThread::TimeCriticalPriority);
    }

    if (m_fps > 99 || m_fps < 2) {
        qDebug("[Synchronizer] Wrong FPS detected, using default value for PTS_DELTA=26ms");
        m_fps = 20;
    } else {
        m_ptsDelta = windowForFps(m_fps);
        qDebug("[Synchronizer] FPS=%g, PTS_DELTA=%lldms", double(m_fps), (long long)(m_ptsDelta / 1000));
    }

    const int64_t end = m_earliestStreamEnd;
    const int64_t start = m_latestStreamStart;
    if (end <= 0 || end > INT64_MAX - 1000000 || end == start)
        m_durationSeconds = TIME_NONE;
    else
        m_durationSeconds = float(double(end - start) / 1000000.0);
    m_openStatus = ThreadedVideoDecoder::Opened;
    issueSeek(); // one asked for while the input was opening
}

void Synchronizer::releaseFrames()
{
    for (int i = 0; i < m_retained.size(); ++i) {
        if (m_retained[i]) {
            m_videoStreams[i]->releaseFrame();
            m_retained[i] = nullptr;
        }
    }
}

bool Synchronizer::seekRunning()
{
    if (!m_seeking)
        return false;
    if (!m_seekIssued)
        return true; // seek() has not reached every decoder yet
    for (const auto &d : m_decoders) {
        if (d->seekPending())
            return true;
    }
    m_seekIssued = false;
    m_seeking = false;
    // The target is kept: it stays the position until a set from the new place
    // has been handed out, since until then there is no frame time to measure from.
    EventQueue::instance()->post(new Callback(EventQueue::Seek, 1));
    emit seekFinished();
    return false;
}

zd::media::Status Synchronizer::getFrames(QVector<AVFrame *> &frames, float *interval)
{
    if (m_openStatus != ThreadedVideoDecoder::Opened)
        return m_openStatus == ThreadedVideoDecoder::OpenFailed ? zd::media::OpenFailed : zd::media::NotReady;
    if (m_seeking) {
        // Running or finished since the last call: either way nothing from
        // before the seek may stay the reference, or the matching would throw
        // the new position's frames away as too old. The lent frames go back
        // too. No frame is taken while it runs: a stream that has flushed
        // already decodes from the new position, and those frames must not be
        // thrown away.
        const bool running = seekRunning();
        m_currentPts = PTS_UNSET;
        m_previousPts = PTS_UNSET;
        m_endJudged = false;
        m_endedOutOfStep = false;
        releaseFrames();
        if (running)
            return zd::media::NotReady;
    }
    m_lastCode = retainFrames();
    if (m_lastCode == zd::media::BufferingStarted) {
        if (m_audioPlayer) {
            qDebug("start buffering!");
            m_audioPlayer->pause();
        }
        return zd::media::BufferingStarted;
    }
    if (m_lastCode == zd::media::BufferingEnded) {
        if (m_audioPlayer) {
            qDebug("end buffering!");
            m_audioPlayer->resume();
        }
        return zd::media::BufferingEnded;
    }
    if (m_lastCode != zd::media::Ready)
        return m_lastCode;

    if (frames.size() < m_retained.size())
        frames.resize(m_retained.size());
    for (int i = 0; i < m_retained.size(); ++i)
        frames[i] = m_retained[i];
    const int64_t cur = m_currentPts;
    float step = 0;
    if (!(m_previousPts == PTS_UNSET || m_previousPts == PTS_NOT_STARTED || m_previousPts == -1 || cur == PTS_UNSET
          || cur == PTS_NOT_STARTED)) {
        step = float(double(cur - m_previousPts) / 1000000.0);
        const int s = speed;
        if (s != 1 && s != 0)
            step /= float(s);
    }
    if (interval)
        *interval = step;
    m_previousPts = cur;
    return zd::media::Ready;
}

void Synchronizer::deliverFrameData(AVFrame *frame)
{
    for (ExtendedFrameData *r = VideoStream::frameData(frame); r; r = r->next) {
        for (ExtendedFrameDataListener *l : listeners)
            l->onExtendedFrameData(r);
    }
}

int64_t Synchronizer::soundClockPts() const
{
    // The pictures may carry the camera's clock while the sound keeps the
    // file's: the sound is held to the picture's moment on its own line.
    const int64_t cur = m_currentPts.load();
    if (cur == PTS_UNSET || cur == PTS_NOT_STARTED || cur == -1)
        return cur;
    return cur - m_soundShift.load();
}

zd::media::Status Synchronizer::retainFrames()
{
    const int n = m_retained.size();
    if (n == 0)
        return zd::media::EndOfInput;
    // The streams of an input are placed on the camera's clock by whichever
    // of them carries it: none is taken before each has its first picture.
    if (m_startPts == PTS_UNSET && !firstPicturesDecoded())
        return zd::media::NotReady;
    const double window = double(m_ptsDelta);
    bool took = false;
    bool moved = true;
    while (moved) {
        moved = false;
        for (int i = 0; i < n;) {
            AVFrame *&slot = m_retained[i];
            if (slot) {
                if (std::fabs(double(slot->pts) - double(m_currentPts.load())) <= window) {
                    ++i;
                    continue;
                }
                m_videoStreams[i]->releaseFrame();
                slot = nullptr;
            }
            AVFrame *f = nullptr;
            const zd::media::Status code = m_videoStreams[i]->takeFrame(&f, false);
            if (code != zd::media::Ready) {
                if (code == zd::media::StillLent)
                    qDebug("Already retained frames[%d]", i);
                slot = nullptr;
                if (code == zd::media::EndOfInput && !m_endJudged && !noStreamMatching) {
                    // The end is the end of every stream, not of the first
                    // that runs out.
                    const Tail tail = judgeTails(i);
                    if (tail == Tail::Undecided)
                        return zd::media::NotReady;
                    m_endJudged = true;
                    m_endedOutOfStep = tail == Tail::Beyond;
                    if (m_endedOutOfStep)
                        qDebug("[Synchronizer] Stream %d ended while another still had pictures past the last set", i);
                }
                return code;
            }
            slot = f;
            took = true;
            deliverFrameData(f);
            if (!m_haveSoundShift) {
                int64_t shift = 0;
                if (m_videoStreams[i]->cameraClockShift(&shift)) {
                    m_soundShift = shift;
                    m_haveSoundShift = true;
                }
            }
            if (noStreamMatching) {
                ++i;
                continue;
            }
            const int64_t cur = m_currentPts;
            const double d = double(f->pts) - double(cur);
            if (cur == PTS_UNSET || cur == PTS_NOT_STARTED || d > window) {
                m_currentPts = f->pts;
                moved = true;
                ++i;
                continue;
            }
            if (d < -window)
                continue; // older than the window: take this stream's next frame
            ++i;
        }
    }
    if (noStreamMatching && m_retained[0])
        m_currentPts = m_retained[0]->pts;
    if (m_startPts == PTS_UNSET) {
        // After a seek asked for before the first set (a quality switch seeks the
        // new source to the old position) the first set is not position 0: count
        // from the latest stream start, as the seek target does.
        const bool seekedFirst = m_seekTarget.load() != TIME_NONE;
        m_startPts = m_startTime > 0 || seekedFirst ? m_latestStreamStart.load() : m_currentPts.load();
    }
    return took ? zd::media::Ready : zd::media::NotReady;
}

bool Synchronizer::firstPicturesDecoded() const
{
    for (VideoStream *v : m_videoStreams) {
        if (v->framesWaiting() == 0 && v->status() == zd::media::Ready)
            return false;
    }
    return true;
}

Synchronizer::Tail Synchronizer::judgeTails(int ended)
{
    const int64_t last = m_previousPts;
    if (last == PTS_UNSET || last == PTS_NOT_STARTED || last == -1)
        return Tail::InStep;
    // The encoders of a rig stop a few pictures apart: the others may run on
    // for the whole pictures that fit in kEndSpreadUs (one at least), counted
    // in the recording's picture interval rather than the matching window,
    // with half a picture for jitter. The sets end with the span all share.
    // An odd rate has been replaced by the fallback one already, which keeps
    // the bound near its time.
    const double interval = 1000000.0 / double(m_fps);
    const double pictures = std::max(1.0, std::floor(double(kEndSpreadUs) / interval + 1e-6));
    const double limit = double(last) + (pictures + 0.5) * interval;
    Tail tail = Tail::InStep;
    for (int j = 0; j < m_retained.size(); ++j) {
        if (j == ended)
            continue;
        if (m_retained[j]) {
            const bool beyond = double(m_retained[j]->pts) > limit;
            m_videoStreams[j]->releaseFrame();
            m_retained[j] = nullptr;
            if (beyond)
                return Tail::Beyond;
        }
        // At the end the pictures left are read through: they are shown
        // in no set.
        for (;;) {
            AVFrame *f = nullptr;
            const zd::media::Status code = m_videoStreams[j]->takeFrame(&f, false);
            if (code != zd::media::Ready) {
                if (code == zd::media::NotReady)
                    tail = Tail::Undecided;
                break;
            }
            const bool beyond = double(f->pts) > limit;
            m_videoStreams[j]->releaseFrame();
            if (beyond)
                return Tail::Beyond;
        }
    }
    return tail;
}

int Synchronizer::frameQueueLevel() const
{
    if (m_videoStreams.isEmpty())
        return 0;
    int level = INT_MAX;
    for (VideoStream *v : m_videoStreams)
        level = std::min(level, v->framesWaiting());
    return level;
}

int Synchronizer::frameQueueDepth() const
{
    int depth = INT_MAX;
    for (VideoStream *v : m_videoStreams)
        depth = std::min(depth, v->frameCapacity());
    return m_videoStreams.isEmpty() ? VideoStream::kMostQueuedFrames : depth;
}

int Synchronizer::packetQueueLevel() const
{
    if (m_videoStreams.isEmpty())
        return 0;
    int level = INT_MAX;
    for (VideoStream *v : m_videoStreams)
        level = std::min(level, v->packetsWaiting());
    return level;
}

void Synchronizer::seek(float seconds)
{
    // A position that is no number (a caller's 0/0) has nowhere to go: playback
    // stays where it is rather than jumping to an undefined target.
    if (!std::isfinite(seconds))
        return;
    bool expected = false;
    if (!m_seeking.compare_exchange_strong(expected, true))
        return;
    m_askedSeconds = seconds;
    m_seekWaiting = true;
    // Until the input is open its start is unknown and a target would count
    // from nothing: the opening issues the seek (see setupStreams).
    if (m_openStatus.load() == ThreadedVideoDecoder::Opened)
        issueSeek();
}

void Synchronizer::issueSeek()
{
    // Exactly one of seek() and the opening gets here for each seek.
    if (!m_seekWaiting.exchange(false))
        return;
    // Far beyond either end still seeks to that end; the target must stay a
    // 64-bit number.
    const float target =
        std::clamp(float(m_latestStreamStart.load()) + m_askedSeconds.load() * 1000000.0f, -9.0e18f, 9.0e18f);
    m_seekTarget = target;
    for (const auto &d : m_decoders)
        d->requestSeek(qint64(target));
    m_seekIssued = true;
}

void Synchronizer::setNoAudioSync(bool on)
{
    m_noAudioSync = on;
    for (IAudioStream *a : m_audioStreams)
        a->setNoAudioSync(on);
}

float Synchronizer::position() const
{
    if (m_seekWaiting)
        return m_askedSeconds.load(); // asked for while opening, not issued yet
    const int64_t start = m_startPts;
    const int64_t cur = m_currentPts;
    if (start != PTS_UNSET && start <= cur)
        return float(double(cur - start) / 1000000.0);
    const float target = m_seekTarget.load();
    if (target == TIME_NONE)
        return 0.0f;
    // A seek asked for before the first set: the target counts from the latest
    // stream start, which is where position 0 will be.
    const int64_t origin = start != PTS_UNSET ? start : m_latestStreamStart.load();
    if (origin == PTS_UNSET)
        return 0.0f;
    return float((double(target) - double(origin)) / 1000000.0);
}

double Synchronizer::bitrate() const
{
    double sum = 0;
    for (VideoStream *v : m_videoStreams)
        sum += v->bitrate();
    return sum;
}

void Synchronizer::setLeaveOut(VideoStream::Leave leave)
{
    for (VideoStream *v : qAsConst(m_videoStreams))
        v->setLeaveOut(leave);
}

void Synchronizer::skipToKeyPictures()
{
    for (VideoStream *v : qAsConst(m_videoStreams))
        v->skipToKeyPicture();
}

bool Synchronizer::wakeOnNextSet(std::function<void()> wake)
{
    // Every stream still to deliver is armed; the first to queue a frame
    // wakes, the others then find the wake spent.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<std::function<void()>>(std::move(wake));
    const auto runOnce = [once, shared] {
        if (!once->exchange(true))
            (*shared)();
    };
    bool armed = false;
    for (VideoStream *v : qAsConst(m_videoStreams)) {
        if (v->framesWaiting() > 0)
            continue;
        if (!v->wakeOnNextFrame(runOnce)) {
            forgetSetWake();
            return false;
        }
        armed = true;
    }
    return armed;
}

void Synchronizer::forgetSetWake()
{
    for (VideoStream *v : qAsConst(m_videoStreams))
        v->wakeOnNextFrame(nullptr);
}

int64_t Synchronizer::setsLeftOut() const
{
    int64_t most = 0;
    for (VideoStream *v : m_videoStreams)
        most = std::max(most, v->picturesLeftOut());
    return most;
}

int64_t Synchronizer::keySkipsEnded() const
{
    int64_t least = INT64_MAX;
    for (VideoStream *v : m_videoStreams)
        least = std::min(least, v->keySkipsEnded());
    return m_videoStreams.isEmpty() ? 0 : least;
}
