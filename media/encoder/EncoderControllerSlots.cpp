// The output's steady time line: each slot of a file output's frame rate
// shows the input picture nearest to its time, and the render thread asks
// which pictures it will show before it unwraps them.
#include "media/encoder/EncoderController.h"

#include "media/encoder/EditorSettings.h"
#include "media/encoder/VideoEncoder.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

int EncoderController::slotRate() const
{
    int rate = VideoEncoder::instance()->outputFrameRate();
    if (rate == 0 && EditorSettings::instance()->generateThirtyFps())
        rate = 30;
    return rate;
}

void EncoderController::passOn(AVFrame *frame, bool owned, const std::shared_ptr<OutputState> &output)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    const int rate = slotRate();
    if (rate > 0)
        fillFrameRate(frame, rate, owned, output);
    else
        encoder->putFrame(frame, output);
}

// The output keeps the input's time line at a steady `rate`: each slot of
// the output shows the input picture nearest to its time. A slower input
// has pictures shown again in the slots between two of them; a faster one
// has the pictures that fall between two slots left out. Halving the gap
// after every slow interval instead would double a 25 frames-per-second
// input to 50, half of them repeats, and still not give the rate asked for.
void EncoderController::fillFrameRate(AVFrame *frame, int rate, bool owned, const std::shared_ptr<OutputState> &output)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    const AVRational tb = encoder->frameTimeBase();
    if (tb.num <= 0 || tb.den <= 0 || frame->pts == AV_NOPTS_VALUE) {
        encoder->putFrame(frame, output);
        return;
    }
    if (m_lastFrame
        && (m_lastFrame->width != frame->width || m_lastFrame->height != frame->height
            || m_lastFrame->format != frame->format || m_slotRate != rate))
        av_frame_free(&m_lastFrame);
    const auto slotTime = [&](int64_t n) { return m_slotOrigin + av_rescale_q(n, AVRational{1, rate}, tb); };
    if (!m_lastFrame) {
        m_lastFrame = av_frame_alloc();
        if (!m_lastFrame) {
            encoder->putFrame(frame, output);
            return;
        }
        m_slotRate = rate;
        m_slotOrigin = frame->pts;
        m_nextSlot = 0;
        publishSlots(true, tb);
    } else if (frame->pts <= m_lastFrame->pts) {
        // Nothing newer than the picture held (drawn twice, or a step
        // back): the steady time line goes on from the slots written.
        return;
    } else {
        // The slots nearer the held picture than this one show the held
        // picture. A gap of more than 600 slots (20 s or more: a stalled
        // input) is not filled slot by slot: the time line starts again at
        // this picture.
        constexpr int kMaxRepeats = 10 * 60;
        const int64_t middle = m_lastFrame->pts + (frame->pts - m_lastFrame->pts) / 2;
        int repeats = 0;
        while (slotTime(m_nextSlot) < middle && repeats++ < kMaxRepeats) {
            m_lastFrame->pts = slotTime(m_nextSlot++);
            encoder->putFrame(m_lastFrame, output);
        }
        if (slotTime(m_nextSlot) < middle) {
            m_slotOrigin = frame->pts;
            m_nextSlot = 0;
            publishSlots(true, tb);
        }
    }
    if (!holdPicture(frame, owned)) {
        // Without the picture held the time line starts again at the next.
        av_frame_free(&m_lastFrame);
        publishSlots(false);
        encoder->putFrame(frame, output);
        return;
    }
    // The slots up to this picture's time show it, and so does one a tenth
    // of a slot later (the clocks' rounding would otherwise lose the last
    // picture of an input at the output's own rate).
    const int64_t slack = av_rescale_q(1, AVRational{1, rate * 10}, tb);
    const int64_t pts = frame->pts;
    while (slotTime(m_nextSlot) <= pts + slack) {
        frame->pts = slotTime(m_nextSlot++);
        encoder->putFrame(frame, output);
    }
    frame->pts = pts;
}

void EncoderController::publishSlots(bool started, AVRational tb)
{
    std::lock_guard<std::mutex> lock(m_choiceMutex);
    m_choiceSlots = started;
    m_choiceRate = m_slotRate;
    m_choiceOrigin = m_slotOrigin;
    m_choiceTb = tb;
    // The pictures chosen while the time line started may be later than the
    // one it starts at (they wait in the queue): the choice goes on from them.
    if (started && (!m_chosen || m_chosenPts < m_slotOrigin)) {
        m_chosenPts = m_slotOrigin;
        m_chosen = true;
    } else if (!started) {
        m_chosen = false;
    }
}

bool EncoderController::wantsPicture(int64_t pts, int64_t interval)
{
    if (pts == AV_NOPTS_VALUE)
        return true;
    const int rate = slotRate();
    bool published = false;
    {
        std::lock_guard<std::mutex> lock(m_choiceMutex);
        published = m_choiceSlots;
    }
    // Until fillFrameRate has started the time line, it is the one it will
    // start: at the first picture chosen, on the encoder's clock (taken
    // outside the choice's lock: the encoder holds its own while it encodes).
    const AVRational openingTb = published ? AVRational{0, 1} : VideoEncoder::instance()->frameTimeBase();
    std::lock_guard<std::mutex> lock(m_choiceMutex);
    if (!m_chosen) {
        m_chosen = true;
        m_chosenPts = m_firstChosenPts = pts;
        return true;
    }
    const AVRational tb = m_choiceSlots ? m_choiceTb : openingTb;
    const int64_t origin = m_choiceSlots ? m_choiceOrigin : m_firstChosenPts;
    if (rate <= 0 || (m_choiceSlots && rate != m_choiceRate) || tb.num <= 0 || tb.den <= 0 || interval <= 0
        || pts <= m_chosenPts || pts < origin) {
        m_chosenPts = std::max(m_chosenPts, pts);
        return true;
    }
    // The slots fillFrameRate gives this picture: from halfway after the one
    // shown before it up to a tenth of a slot after it, and on up to halfway
    // to the next (expected one interval later). A picture left out gives
    // none of its slots to another, so the movie stays the same. A slot
    // halfway between two pictures goes to the later one; a clock in whole
    // microseconds puts 30-a-second pictures a tick either side of halfway,
    // so a slot within a hundredth of the interval of it counts as the
    // next picture's (the picture it shows is then that tick further off).
    const int64_t halfway = pts + interval / 2 - interval / 100;
    const auto slotTime = [&](int64_t n) { return origin + av_rescale_q(n, AVRational{1, rate}, tb); };
    const int64_t from = m_chosenPts + (pts - m_chosenPts) / 2;
    int64_t n = std::max<int64_t>(0, av_rescale_q_rnd(from - origin, tb, AVRational{1, rate}, AV_ROUND_DOWN) - 1);
    while (slotTime(n) < from)
        ++n;
    const int64_t slack = av_rescale_q(1, AVRational{1, rate * 10}, tb);
    const bool shown = slotTime(n) <= pts + slack || slotTime(n) < halfway;
    if (shown)
        m_chosenPts = pts;
    return shown;
}

bool EncoderController::holdPicture(AVFrame *frame, bool owned)
{
    // A picture nobody draws into again is held by reference; one its
    // caller reuses is copied into memory of the controller's own (never
    // into a picture held by reference, which the encoder may still read).
    if (owned) {
        av_frame_unref(m_lastFrame);
        return av_frame_ref(m_lastFrame, frame) == 0;
    }
    if (!m_lastFrame->buf[0] || !av_frame_is_writable(m_lastFrame)) {
        av_frame_unref(m_lastFrame);
        m_lastFrame->width = frame->width;
        m_lastFrame->height = frame->height;
        m_lastFrame->format = frame->format;
        if (av_frame_get_buffer(m_lastFrame, 32) < 0)
            return false;
    }
    return av_frame_copy(m_lastFrame, frame) >= 0 && av_frame_copy_props(m_lastFrame, frame) >= 0;
}
