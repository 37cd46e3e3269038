// Sound times from a broken or hostile input (at the ends of the 64-bit
// range) reach the encoder's sample clock and the output's sound time line:
// they are refused with no undefined behaviour (the sanitizer build says so),
// times just inside the bound still go through, and sound whose pictures
// never come is held for a bounded time only.
#include "media/encoder/AudioEncoder.h"
#include "media/encoder/SoundTimeLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1; // the least that is not "no time"

AVPacket *soundPacket(int64_t pts, int64_t duration)
{
    AVPacket *p = av_packet_alloc();
    p->pts = p->dts = pts;
    p->duration = duration;
    return p;
}

TEST(SoundTimeLine, TimesAtTheEndsOfTheRangeAreRefusedAndThoseInsideKept)
{
    struct Case {
        const char *name;
        int64_t pts;
        int64_t duration;
        bool kept;
    };
    const int64_t edge = SoundTimeLine::kMostTime;
    for (const Case &c :
         {Case{"largest", kMax, 1024, false}, Case{"least", kMin, 1024, false},
          Case{"past the bound", edge + 1, 1024, false}, Case{"below the bound", -edge - 1, 1024, false},
          Case{"ending at the bound", edge - 1024, 1024, true}, Case{"at the negative bound", -edge, 1024, true},
          Case{"duration at the largest", 0, kMax, false}, Case{"ordinary", 48000, 1024, true}}) {
        SCOPED_TRACE(c.name);
        SoundTimeLine line;
        line.reset(48000);
        SoundTimeLine::Packets placed;
        line.add(soundPacket(c.pts, c.duration), 1024, &placed);
        // The next packet follows on from it: its time is the sum the bound protects.
        line.add(soundPacket(AV_NOPTS_VALUE, 1024), 1024, &placed);
        line.picturePlaced(c.kept ? c.pts : 0, &placed);
        line.flush(&placed);
        EXPECT_EQ(line.dropped() == 0, c.kept) << line.dropped();
    }
}

// The pictures' side of the time line handed times at the ends of the range
// (steps and places a hostile clock would make) leaves every sum inside 64
// bits (the sanitizer build says so), and what sound is placed beside them
// is in order.
TEST(SoundTimeLine, PictureTimesAtTheEndsOfTheRangeLeaveTheSoundInOrder)
{
    const int64_t edge = SoundTimeLine::kMostTime;
    const int64_t hostile[] = {kMax, kMin, edge * 2 + 1, -edge * 2 - 1, edge * 2, -edge * 2, 0};
    SoundTimeLine line;
    line.reset(48000);
    SoundTimeLine::Packets placed;
    int64_t sound = 0;
    int turns = 0;
    for (int64_t at : hostile) {
        for (int64_t shift : hostile) {
            line.picturesStepped(shift, at, &placed);
            line.picturePlaced(at, &placed);
            // Sound that goes on, and now and then jumps back (a seek),
            // looking for the pictures' step of the same move.
            line.add(soundPacket(sound, 1024), 1024, &placed);
            sound += ++turns % 3 == 0 ? -10 * 48000 : 1024;
        }
    }
    line.flush(&placed);
    for (size_t i = 1; i < placed.size(); ++i)
        EXPECT_GT(placed[i]->pts, placed[i - 1]->pts) << i;
}

TEST(SoundTimeLine, SoundWithoutPicturesIsHeldForABoundedTime)
{
    SoundTimeLine line;
    line.reset(48000);
    SoundTimeLine::Packets placed;
    // Ten minutes of sound at 48 kHz in AAC frames, no picture at all.
    const int64_t frame = 1024;
    const int64_t packets = 10 * 60 * 48000 / frame;
    for (int64_t i = 0; i < packets; ++i)
        line.add(soundPacket(i * frame, frame), frame, &placed);
    ASSERT_FALSE(placed.empty());
    const int64_t held = placed.back()->pts - placed.front()->pts;
    EXPECT_LE(held, SoundTimeLine::kMostHeldSeconds * 48000);
    EXPECT_GE(held, SoundTimeLine::kMostHeldSeconds * 48000 - frame);
    EXPECT_EQ(int64_t(placed.size()) + line.dropped(), packets);
    // The newest is what is kept.
    EXPECT_EQ(placed.back()->pts, (packets - 1) * frame);
}

// Frames whose times no clock can hold are left out; those beside them are
// encoded on a clock that stays where their own times put it.
TEST(AudioEncoderTimes, FramesAtTheEndsOfTheRangeAreLeftOut)
{
    std::vector<int64_t> times;
    AudioEncoder encoder({[&](AVPacket *p) {
                              times.push_back(p->pts);
                              av_packet_free(&p);
                          },
                          [] {}});
    AVCodecContext *input = avcodec_alloc_context3(nullptr);
    input->sample_rate = 48000;
    av_channel_layout_default(&input->ch_layout, 2);
    encoder.open(input);
    ASSERT_NE(encoder.context(), nullptr);
    encoder.setInputTimeBase({1, 48000});
    const auto frameAt = [](int64_t pts) {
        AVFrame *f = av_frame_alloc();
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = 48000;
        av_channel_layout_default(&f->ch_layout, 2);
        f->nb_samples = 1024;
        av_frame_get_buffer(f, 0);
        av_samples_set_silence(f->data, 0, 1024, 2, AV_SAMPLE_FMT_FLTP);
        f->pts = pts;
        return f;
    };
    const int64_t edge = int64_t(1) << 60;
    for (int64_t pts : {int64_t(0), kMax, kMin, edge + 1, int64_t(1024), int64_t(2048), -edge, kMax - 1024}) {
        AVFrame *f = frameAt(pts);
        encoder.queue(f);
        av_frame_free(&f);
        encoder.encodeQueued();
    }
    // A shift at the end of the range moves every time past the bound.
    encoder.setClockShift(kMax);
    AVFrame *f = frameAt(3072);
    encoder.queue(f);
    av_frame_free(&f);
    encoder.encodeQueued();
    encoder.drain();
    ASSERT_FALSE(times.empty());
    for (int64_t t : times) {
        EXPECT_GE(t, -edge - 2048);
        EXPECT_LE(t, edge + 2048);
    }
    avcodec_free_context(&input);
}

} // namespace
