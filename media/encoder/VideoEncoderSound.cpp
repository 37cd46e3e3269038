// The input's sound: which stream the encoder listens to, and how its
// packets join the pictures' on the output's time line.
#include "media/encoder/VideoEncoder.h"

#include "media/AudioStream.h"
#include "media/BaseStream.h"
#include "media/encoder/EditorSettings.h"

#include <QDebug>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

void VideoEncoder::setAudioStream(AudioStream *stream)
{
    if (stream)
        setAudioStreamIf([stream] { return stream; });
}

void VideoEncoder::setAudioStreamIf(const std::function<AudioStream *()> &pick)
{
    std::lock_guard<std::mutex> inputLock(m_inputMutex);
    AudioStream *stream = pick();
    if (!stream)
        return;
    AudioStream *before = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = audioStream.exchange(stream);
        if (before == stream)
            return;
        m_audio.setInputTimeBase(stream->avStream() ? stream->avStream()->time_base : AVRational{1, 44100});
        inputAudioContext = stream->codecContext();
    }
    // Alive while m_inputMutex is held (its closing waits for it): it
    // stops calling the encoder before the new stream starts.
    if (before)
        before->setFrameListener(nullptr);
    stream->setFrameListener(this);
}

void VideoEncoder::forgetInputStreams()
{
    std::lock_guard<std::mutex> inputLock(m_inputMutex);
    AudioStream *a = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (isActive())
            return; // an output in progress keeps its input until finalize
        a = audioStream.exchange(nullptr);
        inputAudioContext = nullptr;
        videoStream = nullptr;
    }
    if (a)
        a->setFrameListener(nullptr);
    dropQueuedSound();
}

void VideoEncoder::dropQueuedSound()
{
    std::lock_guard<std::mutex> lock(mutex);
    m_audio.clearQueue();
    std::lock_guard<std::mutex> in(m_soundInMutex);
    m_soundIn.clear();
}

void VideoEncoder::forgetInputStream(BaseStream *stream)
{
    if (!stream)
        return;
    // Whoever took the stream out just before still talks to it: the input
    // deletes it only once that is over. A picture's encode (up to half a
    // second) holds neither lock, so a decoder's close never waits for one;
    // only an output's end holds m_inputMutex, over its bounded waits.
    std::lock_guard<std::mutex> inputLock(m_inputMutex);
    AudioStream *a = nullptr;
    {
        std::lock_guard<std::mutex> streamLock(m_streamMutex);
        BaseStream *expected = stream;
        videoStream.compare_exchange_strong(expected, nullptr);
        if (audioStream.load() == stream) {
            a = audioStream.exchange(nullptr);
            inputAudioContext = nullptr;
        }
    }
    if (a)
        a->setFrameListener(nullptr);
}

bool VideoEncoder::outputSize(int *w, int *h)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!isActive())
        return false;
    *w = width;
    *h = height;
    return true;
}

void VideoEncoder::putPacket(AVPacket *packet)
{
    // At the output's end the sound it was handed is its own, its stream
    // closed since or not (a broadcast's source closes as the user stops it).
    if (!EditorSettings::instance()->audioDisabled() && ((isActive() && inputAudioContext.load()) || m_flushing)
        && !paused && m_audio.context()) {
        m_soundLine.add(packet, m_audio.context()->frame_size, &audioPackets);
        return;
    }
    av_packet_free(&packet);
}

void VideoEncoder::FrameFree::operator()(AVFrame *f) const
{
    av_frame_free(&f);
}

void VideoEncoder::encodeAudioFrame(AVFrame *frame)
{
    if (!frame || EditorSettings::instance()->audioDisabled())
        return;
    std::unique_ptr<AVFrame, FrameFree> copy(av_frame_clone(frame));
    if (!copy)
        return;
    bool full = false;
    {
        std::lock_guard<std::mutex> in(m_soundInMutex);
        m_soundIn.push_back(std::move(copy));
        ++m_soundInCount;
        full = m_soundIn.size() >= kMostSoundIn;
    }
    m_soundInChanged.notify_all();
    // Whoever holds the lock takes the frame before the output uses its
    // sound (the next picture, the end).
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (full)
        lock.lock();
    else if (!lock.try_lock())
        return;
    encodeQueuedSound();
}

void VideoEncoder::takeSoundIn()
{
    std::deque<std::unique_ptr<AVFrame, FrameFree>> taken;
    {
        std::lock_guard<std::mutex> in(m_soundInMutex);
        taken.swap(m_soundIn);
    }
    for (const auto &frame : taken)
        m_audio.queue(frame.get());
}

void VideoEncoder::encodeQueuedSound()
{
    takeSoundIn();
    if (isActive() && inputAudioContext.load() && !paused) {
        followPicturesClock();
        m_audio.encodeQueued();
    }
}

void VideoEncoder::followPicturesClock()
{
    // The pictures come on the camera's clock and the sound on the file's;
    // placed side by side unmoved, the sound would start late or early by
    // however far the two clocks lie apart. The shift is taken once, so the
    // sound's own clock never jumps mid-output; the output opens with the
    // first picture, so a stream that has one has already seen it.
    if (m_soundOnPicturesClock)
        return;
    // Asked for every sound frame until the first picture came: a virtual
    // call, where a cast would look the stream's type up each time.
    int64_t shift = 0;
    {
        std::lock_guard<std::mutex> streamLock(m_streamMutex);
        const BaseStream *pictures = videoStream.load();
        if (!pictures || !pictures->cameraClockShift(&shift))
            return;
    }
    m_audio.setClockShift(shift);
    m_soundOnPicturesClock = true;
}

void VideoEncoder::releaseAudioPackets()
{
    if (!m_audio.context())
        return;
    const AVRational atb = m_audio.context()->time_base;
    while (!audioPackets.empty()) {
        AVPacket *p = audioPackets.front().get();
        const int64_t a = p->pts; // on the output's time line, as the pictures' are
        const bool afterFirst = m_haveFirstVideo && av_compare_ts(a, atb, firstVideoPts, videoTb) > 0;
        if (afterFirst && av_compare_ts(a, atb, lastVideoPts, videoTb) <= 0) {
            const int64_t base = av_rescale_q(baseDts, videoTb, atb);
            p->pts = a - base;
            p->dts = p->pts;
            streamer.putPacket(audioPackets.front(), 1);
            audioPackets.pop_front();
        } else if (afterFirst || !m_haveFirstVideo) {
            break; // waits for the video to reach it
        } else {
            audioPackets.pop_front(); // before the first picture
        }
    }
}
