/*
 * Chooses between an installed factory's pipeline and a Synchronizer in its adapter, and
 * implements the default catch-up loop. That loop works purely through the virtual calls, so
 * scripted pipelines can run it too. The factory is process-wide state under a mutex.
 */
#include "player/PlaybackPipeline.h"

#include "media/MediaTime.h"

#include <mutex>

namespace {

std::mutex g_factoryMutex;
PlaybackPipeline::Factory g_factory;

} // namespace

PlaybackPipeline *PlaybackPipeline::create(Source *source, int quality, bool soundOn, float startTime, bool takenAtOnce)
{
    Factory factory;
    {
        // Copied under the lock but called after it, so a factory may itself call setFactory() or
        // create() without deadlock.
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        return factory(source, quality, soundOn, startTime, takenAtOnce);
    DecoderOptions options = ThreadedVideoDecoder::defaultOptions();
    options.takenAtOnce = takenAtOnce;
    Synchronizer *s = quality < 0 ? new Synchronizer(source, soundOn, startTime, nullptr, options)
                                  : new Synchronizer(source, quality, soundOn, startTime, nullptr, options);
    return new SynchronizerPipeline(s);
}

void PlaybackPipeline::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

int PlaybackPipeline::skipToSetDue(FrameStatus &status, QVector<AVFrame *> &frames, float &interval, double &lateMs,
                                   double &skippedMs)
{
    // The lateness counts from the set before the taken one: the taken set
    // is late by the lateness less its interval, and the next falls due one
    // interval after it. At most one queue's worth a call.
    skippedMs = 0.0;
    int skipped = 0;
    // With 40 ms intervals and lateMs 130, two sets go (130, 90, then 50 is below 80) and
    // skippedMs ends at 80.
    while (skipped < VideoStream::kMostQueuedFrames && status == SetReady && interval > 0.0f
           && lateMs >= 2.0 * double(interval) * 1000.0 && frameQueueLevel() > 0) {
        // The held set goes back first, since getFrames() answers SetStillLent otherwise.
        releaseFrames();
        lateMs -= double(interval) * 1000.0;
        skippedMs += double(interval) * 1000.0;
        ++skipped;
        status = getFrames(frames, &interval);
    }
    return skipped;
}

SynchronizerPipeline::SynchronizerPipeline(Synchronizer *synchronizer)
    : m_sync(synchronizer)
{
    // Direct, so the signal is passed on in the emitting thread without waiting for an event loop.
    connect(m_sync.get(), &Synchronizer::seekFinished, this, &PlaybackPipeline::seekFinished, Qt::DirectConnection);
}

SynchronizerPipeline::~SynchronizerPipeline() = default;

bool SynchronizerPipeline::hasCurrentPts() const
{
    // Read once, so that all three tests judge the same value.
    const int64_t pts = m_sync->currentPts();
    return pts != zd::media::PTS_UNSET && pts != zd::media::PTS_NOT_STARTED && pts >= 0;
}
