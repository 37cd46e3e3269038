// An output's end: the pictures and sound the encoders still hold go out,
// and the writer sends or drops the rest.
#include "media/encoder/VideoEncoder.h"

#include "encodra/Encodra.h"
#include "media/AudioStream.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/OutputThreads.h"

#include <QDebug>
#include <algorithm>
#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

bool VideoEncoder::drainVideoEncoder(bool mayCut)
{
    if (m_pictureEncoderDrained)
        return true;
    m_pictureEncoderDrained = true;
    noteOutputStep(OutputStep::Drain);
    if (activeType() == EditorSettings::NATIVE_CODEC) {
        if (m_nativeOpen) {
            {
                std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
                ::finalize();
            }
            pendingNativeFrames = 6;
            pullNativePackets();
        }
    } else if (videoContext && avcodec_is_open(videoContext.get())) {
        avcodec_send_frame(videoContext.get(), nullptr);
        for (int handedOn = 0;; ++handedOn) {
            // Each call encodes one held picture (seconds for all of them
            // at 4K on busy cores); once a next output has waited its while,
            // the rest is left out.
            const int64_t cutAt = m_restDeadlineMs;
            if (mayCut && cutAt != 0 && steadyMs() >= cutAt) {
                qDebug() << "[VideoEncoder]: the stopped output's rest was cut at its bound after" << handedOn
                         << "pictures";
                ++m_restsCut;
                return false;
            }
            AVPacket *packet = av_packet_alloc();
            if (avcodec_receive_packet(videoContext.get(), packet) < 0) {
                av_packet_free(&packet);
                break;
            }
            if (packet->pts > lastVideoPts || lastVideoPts == -1)
                handOnVideoPacket(packet);
            else
                av_packet_free(&packet);
        }
    }
    return true;
}

bool VideoEncoder::restartPictureEncoder()
{
    // The drained encoder takes no more pictures; one made anew with the
    // same settings starts with a key picture. The stream's parameter sets,
    // sent with the output's header, are those of the same settings.
    if (activeType() == EditorSettings::NATIVE_CODEC) {
        const QByteArray folder = nativeDataFolder().toUtf8();
        int rc;
        {
            std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
            ::deinitialize();
            rc = ::init(width, height, nativeFrameRate(), folder.constData(), 1);
            if (rc != 0)
                ::deinitialize();
        }
        m_nativeOpen = rc == 0;
        if (!m_nativeOpen) {
            qDebug() << "[VideoEncoder]: the hardware encoder could not be started again:" << rc;
            postEncoderError();
            return false;
        }
        pendingNativeFrames = 0;
        applyNativeBitrate(videoContext->bit_rate);
    } else {
        const AVCodecContext *drained = videoContext.get();
        if (!drained || !drained->codec)
            return false;
        CodecContextPtr next(avcodec_alloc_context3(drained->codec));
        if (!next)
            return false;
        next->width = drained->width;
        next->height = drained->height;
        next->flags = drained->flags;
        next->thread_count = drained->thread_count;
        next->thread_type = drained->thread_type;
        next->profile = drained->profile;
        next->time_base = drained->time_base;
        next->pix_fmt = drained->pix_fmt;
        next->gop_size = drained->gop_size;
        next->max_b_frames = drained->max_b_frames;
        next->bit_rate = drained->bit_rate;
        next->framerate = drained->framerate;
        videoContext = std::move(next);
        if (!open_video())
            return false;
    }
    m_pictureEncoderDrained = false;
    return true;
}

void VideoEncoder::sendHeldPictures()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!isActive() || !m_pictureLine.started() || m_pictureEncoderDrained)
        return;
    qDebug() << "[VideoEncoder]: the input ended; the pictures the encoder holds are sent";
    drainVideoEncoder(false);
    // The sound handed in while the pictures were drained goes with them.
    encodeQueuedSound();
    releaseAudioPackets();
    streamer.flushOutput();
}

void VideoEncoder::finalizeStream()
{
    qDebug() << "void VideoEncoder::finalizeStream()";
    // A live output's rest goes out behind the user's stop, and is cut
    // short once a next output waits for it.
    const bool whole = drainVideoEncoder(m_live);
    if (m_audio.context()) {
        followPicturesClock();
        takeSoundIn();
        m_audio.encodeQueued();
        m_audio.drain();
        m_soundLine.flush(&audioPackets);
        if (m_soundLine.dropped() > 0)
            qDebug().noquote() << "[VideoEncoder]: sound packets left out to keep the sound beside the pictures: "
                    + QString::number(m_soundLine.dropped());
        const AVRational atb = m_audio.context()->time_base;
        const int64_t base = av_rescale_q(baseDts, videoTb, atb);
        const int64_t lastPictureEnd = lastVideoPts + av_rescale_q(pictureInterval(), m_inputTb, videoTb);
        while (!audioPackets.empty()) {
            AVPacket *p = audioPackets.front().get();
            // Sound from before the first picture has no place on the time
            // line. Nor has a live output's sound after its last picture
            // (decoded ahead, or the pictures' rest was cut): viewers would
            // hear it over a picture that stands still.
            const bool afterLast = (!whole || m_live) && av_compare_ts(p->pts, atb, lastPictureEnd, videoTb) > 0;
            if (m_haveFirstVideo && !afterLast && av_compare_ts(p->pts, atb, firstVideoPts, videoTb) > 0) {
                p->pts -= base;
                p->dts = p->pts;
                streamer.putPacket(audioPackets.front(), 1);
            }
            audioPackets.pop_front();
        }
    }
}

void VideoEncoder::abortOpening()
{
    if (const std::shared_ptr<OutputState> running = output())
        running->end();
    streamer.abortOpen();
}

void VideoEncoder::finalize(bool flush)
{
    qDebug() << "void VideoEncoder::finalize(bool)";
    // An output still opening holds the lock until its destination answers:
    // a stop does not wait for a peer that never does.
    abortOpening();
    std::lock_guard<std::mutex> inputLock(m_inputMutex);
    if (flush)
        waitForSound();
    // What was handed over is placed beside the pictures by the encoder.
    if (flush && m_live)
        waitForLiveSound();
    AudioStream *a;
    {
        std::lock_guard<std::mutex> lock(mutex);
        a = finalizeLocked(flush);
    }
    if (a)
        a->setFrameListener(nullptr);
    // Handed in after the end took the sound: no output's.
    dropQueuedSound();
}

void VideoEncoder::waitForSound()
{
    // A file ends with the pictures, when the input has been read through,
    // but its sound may still be on its way through the decoder: the rest
    // of it belongs in the file too.
    AudioStream *sound = audioStream.load();
    if (!sound || !isActive())
        return;
    if (!sound->decodesForListenerAlone()) {
        // A live output's sound is decoded for it as it is read, at the
        // source's pace: what was read with the pictures it sent is handed
        // over before it ends, for at most a short while.
        if (!sound->waitUntilListenedTo(kLiveSoundMs))
            qDebug() << "[VideoEncoder]: The sound read with the last pictures was not decoded in time";
        return;
    }
    if (!sound->waitUntilDecoded(kSoundDrainMs))
        qDebug() << "[VideoEncoder]: The input's sound was not decoded to its end in time; the file ends without the "
                    "rest";
}

void VideoEncoder::waitForLiveSound()
{
    std::unique_lock<std::mutex> lock(mutex);
    const AVCodecContext *sound = m_audio.context();
    if (!isActive() || paused || !audioStream.load() || !sound || !m_pictureLine.started()
        || EditorSettings::instance()->audioDisabled())
        return;
    const int64_t last = av_rescale_q(m_pictureLine.lastPlace(), m_inputTb, sound->time_base);
    // Once a next output waits, the pictures the encoder still holds are
    // cut (see drainVideoEncoder), but those already sent keep their sound:
    // the rest ends at one time point for both.
    const bool anySent = lastVideoPts >= 0;
    const int64_t sent = anySent ? av_rescale_q(lastVideoPts, videoTb, sound->time_base) : 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kLiveSoundWaitMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> in(m_soundInMutex);
            seen = m_soundInCount;
        }
        encodeQueuedSound();
        const int64_t cutAt = m_restDeadlineMs;
        const bool cut = cutAt != 0 && steadyMs() >= cutAt;
        if (!isActive() || !audioStream.load() || m_soundLine.reached(last)
            || (cut && (!anySent || m_soundLine.reached(sent))))
            return;
        if (Clock::now() >= until)
            break;
        // The stream hands its sound in without this lock: it is let go
        // while the wait lasts.
        lock.unlock();
        {
            std::unique_lock<std::mutex> in(m_soundInMutex);
            const Clock::time_point wake = cutAt != 0 && !cut
                ? std::min(until, Clock::now() + std::chrono::milliseconds(cutAt - steadyMs()))
                : until;
            m_soundInChanged.wait_until(in, wake, [&] { return m_soundInCount != seen || m_restDeadlineMs != cutAt; });
        }
        lock.lock();
    }
    qDebug() << "[VideoEncoder]: the sound did not reach the live output's last picture in time; it ends without "
                "the rest";
}

AudioStream *VideoEncoder::finalizeLocked(bool flush)
{
    const bool wasActive = m_running.exchange(Running::Idle) == Running::Active;
    // Its pictures still on their way are refused from now on (one the
    // encoder started on its own has nobody else to end it).
    if (const std::shared_ptr<OutputState> running = output())
        running->end();
    if (flush && wasActive) {
        // The sound still queued (all of it, when the input was decoded
        // ahead of the first picture) and the encoders' delay come out here,
        // after the output stopped taking new input: their packets are kept.
        m_flushing = true;
        finalizeStream();
        m_flushing = false;
    }
    AudioStream *listenedTo = audioStream.exchange(nullptr);
    inputAudioContext = nullptr;
    videoStream = nullptr;
    qDebug() << "[VideoEncoder]: start deinit RirEzeredu";
    if (m_nativeOpen) {
        std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
        ::deinitialize();
        m_nativeOpen = false;
    }
    m_audio.clearQueue();
    audioPackets.clear();
    m_soundLine.reset(1);
    // The writer holds only packets and copies of the streams' parameters:
    // the encoders can go before it writes the rest and the trailer.
    qDebug() << "[VideoEncoder]: close video codec";
    videoContext.reset();
    m_audio.close();
    if (flush && m_live) {
        // A live output ends when the user stops it, and the stop waits for
        // no destination: the rest is sent behind it, as long as the
        // destination keeps taking it but not for longer than a stop would
        // have been worth waiting for, and a next output may start meanwhile.
        streamer.finishInBackground(std::min(streamer.stallLimitMs(), kLiveStallMs), kLiveDrainMs);
    } else if (flush && streamer.isBusy()) {
        qDebug() << "[VideoEndoer]: Waiting writing packets";
        // A destination that takes nothing for a while is given up.
        streamer.waitUntilDrained(streamer.stallLimitMs());
    }
    qDebug() << "[VideoEndoer]: start reset all tasks";
    streamer.stop();
    qDebug() << "[VideoEncoder]: start delete rtmp streamer.";
    streamer.deinit();
    lastVideoPts = lastVideoDts = firstVideoPts = -1;
    baseDts = 0;
    m_pictureLine.reset();
    m_haveFirstVideo = m_soundOnPicturesClock = m_pictureEncoderDrained = false;
    EditorSettings::instance()->setGenerateThirtyFps(false);
    m_outputFrameRate = 0;
    m_outputType = -1;
    return listenedTo;
}
