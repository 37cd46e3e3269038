// The threaded decoder and its streams against files made by ffmpeg, the RTSP
// test peer and a stalling loopback peer.
#include "MediaTestUtil.h"

#include "media/AudioStream.h"
#include "media/FrameData.h"
#include "media/PacketListener.h"
#include "media/events/EventQueue.h"
#include "stall/StallingPeer.h"
#include "support/ThreadSlot.h"

#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
}

using zdtest::media::AudioDrain;
using zdtest::media::takeAll;
using zdtest::media::waitOpened;

namespace {

DecoderOptions options(int connectOrder = 0, int openTimeoutMs = 30000, int readTimeoutMs = 30000)
{
    DecoderOptions o;
    o.connectOrder = connectOrder;
    o.openTimeoutMs = openTimeoutMs;
    o.readTimeoutMs = readTimeoutMs;
    return o;
}

// Occupies every thread of the decoding pool until open() (or destruction).
// A seek the reading thread carries out waits for the streams' decoding, so
// it stays pending for as long as the gate is shut, however the threads are
// scheduled.
class PoolGate {
public:
    PoolGate()
    {
        zd::media::WorkerPool *pool = ThreadedVideoDecoder::pool();
        for (int i = 0; i < pool->maxThreads(); ++i) {
            pool->start([state = m_state] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->held;
                state->cv.wait(lock, [&] { return state->open; });
            });
        }
    }
    ~PoolGate() { open(); }
    PoolGate(const PoolGate &) = delete;
    PoolGate &operator=(const PoolGate &) = delete;

    // True once every pool thread waits here (queued decoding ahead of the
    // gate has run by then).
    bool shut()
    {
        const int all = ThreadedVideoDecoder::pool()->maxThreads();
        return zdtest::waitFor([&] {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->held == all;
        });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->open = true;
        }
        m_state->cv.notify_all();
    }

private:
    // Shared with the tasks, which may outlive the gate on the pool.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int held = 0;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

TEST(Decoder, EveryFrameInOrderThenEndOfInput)
{
    ThreadedVideoDecoder d(zdtest::mediaPath("dfisheye.mp4"), 0, 0, options());
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    ASSERT_EQ(d.videoCount(), 1);
    ASSERT_EQ(d.audioCount(), 1);
    EXPECT_EQ(d.streamCount(), 2);
    VideoStream *v = d.videoStreamAt(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(d.videoStreamAt(1), nullptr);
    EXPECT_EQ(d.audioStreamAt(-1), nullptr);
    EXPECT_EQ(v->width(), 1920);
    EXPECT_EQ(v->height(), 960);
    EXPECT_FLOAT_EQ(v->fps(), 30.0f);
    AudioStream *a = d.audioStreamAt(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->audioFormat().sampleRate(), 48000);
    EXPECT_EQ(a->audioFormat().channelCount(), 2);

    int frames = 0;
    int64_t last = INT64_MIN;
    bool ordered = true;
    AudioDrain drain(a);
    const int code = takeAll(v, [&](AVFrame *f) {
        EXPECT_EQ(f->width, 1920);
        ordered = ordered && f->pts > last;
        last = f->pts;
        ++frames;
        return true;
    });
    EXPECT_EQ(code, zd::media::EndOfInput);
    EXPECT_EQ(frames, 90);
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(zdtest::waitFor([&] { return v->isEnded() && a->isEnded(); }, 2000));
    // Stays at the end: no frame and no new marker.
    AVFrame *f = nullptr;
    EXPECT_EQ(v->takeFrame(&f, false), zd::media::EndOfInput);
}

TEST(Decoder, EndOfInputMarkerOncePerStream)
{
    // With diversion on, the packets and markers leave as signals; count them.
    DecoderOptions o = options();
    o.divertPackets = true;
    ThreadedVideoDecoder d(zdtest::mediaPath("dfisheye.ts"), 0, 0, o);
    std::atomic<int> data{0}, endMarkers{0}, otherMarkers{0};
    const zdtest::ThreadSlot count(&d, &ThreadedVideoDecoder::packetReceived,
                                   [&](const void *sender, std::shared_ptr<AVPacket> &p) {
                                       EXPECT_EQ(sender, &d);
                                       if (p->size == -2)
                                           ++endMarkers;
                                       else if (p->size < 0)
                                           ++otherMarkers;
                                       else
                                           ++data;
                                   });
    ASSERT_TRUE(waitOpened(d));
    ASSERT_TRUE(zdtest::waitFor([&] { return endMarkers.load() >= d.streamCount(); }));
    QThread::msleep(100); // a second marker would follow at once
    EXPECT_EQ(endMarkers, d.streamCount());
    EXPECT_EQ(otherMarkers, 0);
    EXPECT_GT(data, 90);
    // Diverted packets never reached the streams.
    EXPECT_EQ(d.videoStreamAt(0)->packetsWaiting(), 0);
    EXPECT_EQ(d.videoStreamAt(0)->framesWaiting(), 0);
}

TEST(Decoder, DiversionOfOneDecoderLeavesAnotherDecoding)
{
    DecoderOptions o = options();
    o.divertPackets = true;
    ThreadedVideoDecoder trimmed(zdtest::mediaPath("dfisheye.mp4"), 0, 0, o);
    ThreadedVideoDecoder player(zdtest::mediaPath("dfisheye.mp4"), 0, 0, options());
    std::atomic<int> diverted{0};
    const zdtest::ThreadSlot count(&trimmed, &ThreadedVideoDecoder::packetReceived,
                                   [&](const void *, std::shared_ptr<AVPacket> &) { ++diverted; });
    ASSERT_TRUE(waitOpened(player));
    AudioDrain drain(player.audioStreamAt(0));
    int frames = 0;
    EXPECT_EQ(takeAll(player.videoStreamAt(0), [&](AVFrame *) { return ++frames; }), zd::media::EndOfInput);
    EXPECT_EQ(frames, 90);
    EXPECT_TRUE(zdtest::waitFor([&] { return diverted.load() > 90; }));
}

TEST(Decoder, SeekStartPositionAndDoubleTake)
{
    // Start at 2.5 s: reading begins at the key frame at or before it (every 1 s).
    ThreadedVideoDecoder d(zdtest::mediaPath("dfisheye.mp4"), 0, 2.5f, options());
    ASSERT_TRUE(waitOpened(d));
    VideoStream *v = d.videoStreamAt(0);
    const int64_t start = d.latestStreamStart();
    AudioDrain drain(d.audioStreamAt(0));
    AVFrame *f = nullptr;
    ASSERT_TRUE(zdtest::waitFor([&] { return v->takeFrame(&f, false) == zd::media::Ready; }));
    EXPECT_GE(f->pts, start + 2000000 - 1000);
    EXPECT_LE(f->pts, start + 2600000);
    EXPECT_EQ(v->takeFrame(&f, false), zd::media::StillLent);
    v->releaseFrame();

    // Run to the end, then seek back: the end state clears and frames resume there.
    EXPECT_EQ(takeAll(v, [](AVFrame *) { return true; }), zd::media::EndOfInput);
    {
        // The first seek cannot finish while the decoding pool is held, so the
        // second request is made while it is pending, on any schedule.
        PoolGate gate;
        ASSERT_TRUE(gate.shut());
        d.requestSeek(start + 1000000);
        d.requestSeek(start + 2900000); // ignored: one is pending
        EXPECT_TRUE(d.seekPending());
    }
    ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); }));
    EXPECT_FALSE(v->isEnded());
    int64_t first = -1;
    int frames = 0;
    EXPECT_EQ(takeAll(v,
                      [&](AVFrame *fr) {
                          if (first < 0)
                              first = fr->pts;
                          ++frames;
                          return true;
                      }),
              zd::media::EndOfInput);
    EXPECT_GE(first, start + 1000000 - 1000);
    EXPECT_LT(first, start + 1100000);
    EXPECT_EQ(frames, 60);
}

// A machine too busy to run the decoding pool for a while: the input (the
// demo list's 4096x2048 clip, 60 frames, 13 MB) is read until the packet
// ring holds its bytes while no slice can run, and again while decoding is
// half-way with a frame lent out and the frame ring full. Once the pool runs
// again every packet is decoded: no slice is lost while packets wait, and
// reading goes on as decoding makes room.
TEST(Decoder, DecodingHeldBackByABusyPoolLosesNoSlice)
{
    constexpr int kFrames = 60;
    std::unique_ptr<ThreadedVideoDecoder> d;
    VideoStream *v = nullptr;
    {
        PoolGate gate;
        ASSERT_TRUE(gate.shut());
        d = std::make_unique<ThreadedVideoDecoder>(zdtest::mediaPath("equirect.mp4"), 0, 0, options());
        ASSERT_TRUE(waitOpened(*d));
        v = d->videoStreamAt(0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->frameCapacity(), VideoStream::frameQueueDepth(4096, 2048));
        EXPECT_EQ(v->codecThreads(), BaseStream::decoderThreads(av_cpu_count()));
        // Packets wait up to the ring's bytes; nothing has been decoded.
        ASSERT_TRUE(zdtest::waitFor([&] {
            return v->packetsWaiting() >= VideoStream::kLeastQueuedPackets
                && v->packetBytesWaiting() > VideoStream::kQueuedPacketBytes / 2;
        }));
        EXPECT_LT(v->packetsWaiting(), kFrames);
        EXPECT_EQ(v->framesWaiting(), 0);
    }
    int frames = 0;
    int64_t last = INT64_MIN;
    // Half-way, with a frame lent out, the pool is held again until the
    // frame ring has filled behind it and decoding has stopped for want of room.
    bool held = false;
    EXPECT_EQ(takeAll(
                  v,
                  [&](AVFrame *f) {
                      EXPECT_GT(f->pts, last);
                      last = f->pts;
                      if (++frames == kFrames / 2 && !held) {
                          held = true;
                          EXPECT_TRUE(zdtest::waitFor([&] { return v->framesWaiting() == v->frameCapacity() - 1; }));
                          PoolGate gate;
                          EXPECT_TRUE(gate.shut());
                      }
                      return true;
                  },
                  60000),
              zd::media::EndOfInput);
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(v->packetsWaiting(), 0);
}

// Decoded pictures waiting for the renderer are bounded in bytes as well
// as in number: ten small ones, but only a few at 4K and beyond; fewer
// still where the pictures are taken as fast as they are drawn (a
// conversion) than where a view plays them at its clock.
TEST(Decoder, FrameQueueDepthFollowsPictureSizeAndUse)
{
    struct Case {
        int width, height, played, takenAtOnce;
    };
    const Case cases[] = {{1920, 960, 10, 10}, {2880, 1440, 6, 6}, {3072, 1536, 5, 5}, {3840, 1920, 5, 3},
                          {4096, 2048, 5, 3},  {5760, 2880, 5, 3}, {7680, 3840, 5, 3}, {320, 240, 10, 10},
                          {0, 0, 10, 10},      {-5, 100, 10, 10}};
    for (const Case &c : cases) {
        EXPECT_EQ(VideoStream::frameQueueDepth(c.width, c.height), c.played) << c.width << "x" << c.height;
        EXPECT_EQ(VideoStream::frameQueueDepth(c.width, c.height, VideoStream::kLeastQueuedFramesTakenAtOnce),
                  c.takenAtOnce)
            << c.width << "x" << c.height;
    }
}

// The decoder's stream takes its depth from the options it was opened
// with: a 4096x2048 file opened for a conversion queues three pictures,
// played it queues five.
TEST(Decoder, OpenedForAConversionQueuesFewerPictures)
{
    for (const bool atOnce : {false, true}) {
        DecoderOptions o = options();
        o.takenAtOnce = atOnce;
        ThreadedVideoDecoder d(zdtest::mediaPath("equirect.mp4"), 0, 0, o);
        ASSERT_TRUE(waitOpened(d));
        VideoStream *v = d.videoStreamAt(0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->frameCapacity(), atOnce ? 3 : 5) << "taken at once: " << atOnce;
        d.stop();
    }
}

// One decoding thread per core the process may run on, and no more than a
// few: surplus frame threads only wait on each other on a busy machine.
TEST(Decoder, DecoderThreadsFollowTheUsableCores)
{
    const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {8, 4}, {64, 4}, {0, 1}, {-1, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(BaseStream::decoderThreads(c.first), c.second) << c.first << " cores";
}

TEST(Decoder, StreamStartKnownWhenOpeningIsReported)
{
    // The transport stream starts at 1.4 s: a listener told of the opening
    // counts seek targets from that start, so it must already be set.
    ThreadedVideoDecoder d(zdtest::mediaPath("dfisheye.ts"), 0, 0, options());
    std::atomic<int64_t> seen{-1};
    const zdtest::ThreadSlot watch(&d, &ThreadedVideoDecoder::streamOpened,
                                   [&](bool) { seen = d.latestStreamStart(); });
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    ASSERT_TRUE(zdtest::waitFor([&] { return seen.load() >= 0; }));
    EXPECT_GT(d.latestStreamStart(), 1000000);
    EXPECT_EQ(seen.load(), d.latestStreamStart());
}

// Reading waits when the packet ring is full by count (small packets) or by
// bytes (large ones, but never with fewer than a few waiting); the packet in
// hand goes in once decoding takes one off, and is released on stop.
TEST(Decoder, FullPacketRingBlocksUntilRoomOrStop)
{
    AVFormatContext *input = nullptr;
    const QByteArray path = zdtest::mediaPath("dfisheye.mp4").toUtf8();
    ASSERT_EQ(avformat_open_input(&input, path.constData(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    struct Case {
        const char *name;
        int packetBytes;
        int fit;
    };
    constexpr int kBytes = int(VideoStream::kQueuedPacketBytes);
    const Case cases[] = {{"small packets: the count", 64, VideoStream::kMostQueuedPackets},
                          {"the bytes", 300 * 1024, kBytes / (300 * 1024)},
                          {"exactly the bytes", kBytes / 16, 16},
                          {"large packets: the least count", kBytes / 4, VideoStream::kLeastQueuedPackets}};
    for (const Case &c : cases) {
        for (const bool stopWhileWaiting : {true, false}) {
            VideoStream stream(input, video, 0); // worker not started: nobody decodes
            AVPacket *p = av_packet_alloc();
            for (int i = 0; i < c.fit; ++i) {
                ASSERT_EQ(av_new_packet(p, c.packetBytes), 0);
                std::memset(p->data, 0, size_t(c.packetBytes));
                EXPECT_EQ(stream.pushPacket(p), BaseStream::Push::Queued) << c.name;
            }
            EXPECT_EQ(stream.packetsWaiting(), c.fit) << c.name;
            EXPECT_EQ(stream.packetBytesWaiting(), int64_t(c.fit) * c.packetBytes) << c.name;
            std::atomic<bool> returned{false};
            BaseStream::Push result = BaseStream::Push::Queued;
            std::thread producer([&] {
                AVPacket *extra = av_packet_alloc();
                av_new_packet(extra, c.packetBytes);
                std::memset(extra->data, 0, size_t(c.packetBytes));
                result = stream.pushPacket(extra); // one more waits
                EXPECT_EQ(extra->buf, nullptr);    // taken or released, never leaked
                av_packet_free(&extra);
                returned = true;
            });
            EXPECT_FALSE(zdtest::waitFor([&] { return returned.load(); }, 150)) << c.name;
            if (stopWhileWaiting) {
                stream.stop();
                producer.join();
                EXPECT_EQ(result, BaseStream::Push::Dropped) << c.name;
                EXPECT_EQ(stream.packetsWaiting(), 0) << c.name;
            } else {
                // Decoding takes one packet off (the stream's pool slice,
                // run here by hand): the waiting one goes in.
                stream.start(ThreadedVideoDecoder::pool());
                EXPECT_TRUE(zdtest::waitFor([&] { return returned.load(); })) << c.name;
                producer.join();
                EXPECT_EQ(result, BaseStream::Push::Queued) << c.name;
                stream.stop();
            }
            av_packet_free(&p);
        }
    }
    avformat_close_input(&input);
}

TEST(Decoder, FailuresToOpen)
{
    struct Case {
        const char *name;
        QString address;
        int connectOrder;
        QStringList tried;
        bool postsOpenFailed;
    };
    const Case cases[] = {
        // Opens as MJPEG, then fails on its frame size of 0: not an open failure.
        {"not media", zdtest::mediaPath("not_media.mp4"), 2, {"tcp", "tcp+mjpeg", "tcp", "tcp+mjpeg"}, false},
        {"missing file", zdtest::mediaPath("no_such_file.mp4"), 3, {"udp", "udp+mjpeg", "udp", "udp+mjpeg"}, true},
        {"refused rtsp, tcp only", "rtsp://127.0.0.1:1/x", 2, {"tcp", "tcp+mjpeg", "tcp", "tcp+mjpeg"}, true},
        {"refused rtsp, udp then tcp",
         "rtsp://user:secret@127.0.0.1:1/x",
         1,
         {"udp", "udp+mjpeg", "tcp", "tcp+mjpeg", "udp", "udp+mjpeg", "tcp", "tcp+mjpeg"},
         true},
        {"empty address", QString(), 0, {}, false},
    };
    for (const Case &c : cases) {
        EventQueue::instance()->lastPlaybackState = 9;
        ThreadedVideoDecoder d(c.address, 0, 0, options(c.connectOrder, 10000));
        ASSERT_TRUE(waitOpened(d)) << c.name;
        EXPECT_EQ(d.openState(), ThreadedVideoDecoder::OpenFailed) << c.name;
        EXPECT_EQ(d.triedTransports(), c.tried) << c.name;
        EXPECT_EQ(EventQueue::instance()->lastPlaybackState, c.postsOpenFailed ? 0 : 9) << c.name;
        EXPECT_EQ(d.videoStreamAt(0), nullptr);
    }
}

TEST(Decoder, MutePeerOpenIsBounded)
{
    zdtest::StallingPeer peer;
    ASSERT_TRUE(peer.ok());
    QElapsedTimer t;
    t.start();
    ThreadedVideoDecoder d(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options(0, 1500));
    ASSERT_TRUE(waitOpened(d, 15000));
    EXPECT_EQ(d.openState(), ThreadedVideoDecoder::OpenFailed);
    EXPECT_LT(t.elapsed(), 8000);
    EXPECT_GE(peer.accepted(), 1);
}

TEST(Decoder, StalledReadReportsReadFailure)
{
    // The peer sends the first 40 % of a stream, then goes silent.
    zdtest::StallingPeer peer(zdtest::media::readPrefix(zdtest::mediaPath("dfisheye.ts"), 0.4));
    ASSERT_TRUE(peer.ok());
    // Probing reads on into the silence and ends at the open time-out, with what
    // it has found by then: leave a loaded machine time to find both streams.
    ThreadedVideoDecoder d(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options(0, 4000, 800));
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    AudioDrain drain(d.audioStreamAt(0));
    int frames = 0;
    EXPECT_EQ(takeAll(d.videoStreamAt(0), [&](AVFrame *) { return ++frames; }), zd::media::ReadFailure);
    EXPECT_GT(frames, 10);
    EXPECT_FALSE(d.videoStreamAt(0)->isEnded());
}

TEST(Decoder, StopWhileOpeningEndsPromptly)
{
    zdtest::StallingPeer peer;
    QElapsedTimer t;
    {
        ThreadedVideoDecoder d(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options());
        ASSERT_TRUE(zdtest::waitFor([&] { return peer.accepted() > 0; }));
        t.start();
        d.stop();
    } // the destructor waits for the reading task
    EXPECT_LT(t.elapsed(), 3000);
}

class DecoderRtsp : public ::testing::TestWithParam<int> {};

TEST_P(DecoderRtsp, PlaysOverConfiguredTransport)
{
    zdtest::RtspServer server(zdtest::mediaPath("dfisheye.mp4"), {true, 0});
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    const int order = GetParam();
    ThreadedVideoDecoder d(server.url(), 0, 0, options(order));
    ASSERT_TRUE(waitOpened(d, 20000));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_EQ(d.triedTransports().value(0), order == 1 || order == 3 ? "udp" : "tcp");
    EXPECT_EQ(d.videoCount(), 1);
    EXPECT_EQ(d.audioCount(), 1);
    AudioDrain drain(d.audioStreamAt(0));
    int frames = 0;
    int64_t last = INT64_MIN;
    takeAll(d.videoStreamAt(0), [&](AVFrame *f) {
        EXPECT_EQ(f->width, 1920);
        EXPECT_GT(f->pts, last);
        last = f->pts;
        return ++frames < 20;
    });
    EXPECT_EQ(frames, 20);
}

INSTANTIATE_TEST_SUITE_P(Orders, DecoderRtsp, ::testing::Values(0, 1, 2, 3));

namespace {

// Hears a stream's sound as a live output's encoder does: every frame's
// time and length, in the stream's time base.
struct SoundTimes : IPacketListener {
    void putPacket(AVPacket *) override {}
    void encodeAudioFrame(AVFrame *f) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(f->pts, f->nb_samples);
    }
    // Seconds from the first frame's start to the last one's end, and the
    // longest hole between two frames.
    void span(AVRational tb, int rate, double *covered, double *hole)
    {
        std::lock_guard<std::mutex> lock(mutex);
        *covered = 0;
        *hole = 0;
        if (frames.empty())
            return;
        for (size_t i = 1; i < frames.size(); ++i) {
            const double end = double(frames[i - 1].first) * av_q2d(tb) + double(frames[i - 1].second) / rate;
            *hole = std::max(*hole, double(frames[i].first) * av_q2d(tb) - end);
        }
        *covered =
            double(frames.back().first - frames.front().first) * av_q2d(tb) + double(frames.back().second) / rate;
    }
    std::mutex mutex;
    std::vector<std::pair<int64_t, int>> frames;
};

struct SlowPictures {
    explicit SlowPictures(int ms) { VideoStream::setDecodeDelayForTesting(ms); }
    ~SlowPictures() { VideoStream::setDecodeDelayForTesting(0); }
};

} // namespace

// A camera sends at its own pace and drops what its reader does not take.
// Pictures decoded slower than they come (a busy machine, a large view) must
// not hold the reading back: the sound is read, and heard by a live output,
// at the source's pace, whole, while pictures are left out. Before, reading
// waited for room in the pictures' ring, and the sound heard stayed within
// that ring's few seconds of the pictures decoded.
TEST(DecoderLive, SoundKeepsTheSourcesPaceWhilePicturesDecodeSlower)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString clip = dir.filePath(QStringLiteral("live.mkv"));
    constexpr double kSeconds = 8.0;
    ASSERT_EQ(zdtest::runFfmpeg({"-f",       "lavfi",
                                 "-i",       "testsrc2=size=640x320:rate=30",
                                 "-f",       "lavfi",
                                 "-i",       "sine=frequency=1000:sample_rate=48000",
                                 "-t",       QString::number(kSeconds),
                                 "-c:v",     "libx264",
                                 "-preset",  "ultrafast",
                                 "-g",       "30",
                                 "-pix_fmt", "yuv420p",
                                 "-c:a",     "aac",
                                 "-ac",      "2",
                                 clip}),
              0);
    zdtest::RtspServer server(clip, {true, 0});
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    // Five pictures a second against the clip's thirty.
    SlowPictures slow(200);
    ThreadedVideoDecoder d(server.url(), 0, 0, options(2));
    ASSERT_TRUE(waitOpened(d, 20000));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    VideoStream *v = d.videoStreamAt(0);
    AudioStream *a = d.audioStreamAt(0);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    SoundTimes heard;
    a->setFrameListener(&heard);
    AudioDrain drain(a);
    // The view: takes every picture as soon as it is decoded.
    std::atomic<int> pictures{0};
    std::atomic<bool> done{false};
    std::thread view([&] {
        while (!done) {
            AVFrame *f = nullptr;
            if (v->takeFrame(&f, false) == zd::media::Ready) {
                ++pictures;
                v->releaseFrame();
            }
        }
    });
    const AVRational tb = a->avStream()->time_base;
    double covered = 0;
    double hole = 0;
    const bool whole = zdtest::waitFor(
        [&] {
            heard.span(tb, a->sampleRate(), &covered, &hole);
            return covered >= kSeconds - 0.5;
        },
        60000);
    const int decoded = pictures.load();
    a->setFrameListener(nullptr);
    done = true;
    view.join();
    EXPECT_TRUE(whole) << covered << " s of sound heard";
    EXPECT_LT(hole, 0.2);
    // The sound got there while the pictures were still far behind: not
    // held to what their rings and the codec's threads hold past them.
    const int held = VideoStream::kMostQueuedPackets + v->frameCapacity() + 2 * BaseStream::kMostDecoderThreads;
    EXPECT_LT(decoded, int((kSeconds - 0.5) * 30) - held) << "pictures decoded";
    EXPECT_GT(v->picturesLeftOut(), 0);
}

namespace {

// Checks the camera records of every frame of the SEI clip: four kinds, newest
// first, and, the camera's clock being steady, a frame time that keeps to the
// timestamp record (within the rounding of the file's own clock).
void expectSeiFrames(ThreadedVideoDecoder &d, int wanted)
{
    VideoStream *v = d.videoStreamAt(0);
    ASSERT_NE(v, nullptr);
    int frames = 0;
    int64_t previous = -1;
    takeAll(v, [&](AVFrame *f) {
        std::vector<int> kinds;
        const TimestampData *ts = nullptr;
        const AccelerometerData *acc = nullptr;
        for (ExtendedFrameData *r = VideoStream::frameData(f); r; r = r->next) {
            kinds.push_back(r->kind);
            if (r->kind == ExtendedFrameData::Timestamp)
                ts = static_cast<TimestampData *>(r);
            if (r->kind == ExtendedFrameData::Accelerometer)
                acc = static_cast<AccelerometerData *>(r);
            if (r->kind == ExtendedFrameData::Profile) {
                EXPECT_EQ(static_cast<ProfileData *>(r)->profileNumber, 7);
                EXPECT_GT(static_cast<ProfileData *>(r)->profileText.size(), 255);
            }
        }
        EXPECT_EQ(kinds, (std::vector<int>{3, 2, 1, 0})) << "frame " << frames;
        if (ts && acc) {
            EXPECT_NEAR(double(f->pts), double(ts->timestamp), 1000.0);
            EXPECT_EQ(ts->timestamp, 1000000 + ts->value2 * 33333);
            EXPECT_FLOAT_EQ(acc->x, float(ts->value2));
            EXPECT_GT(ts->value2, previous); // stream order
            previous = ts->value2;
        }
        return ++frames < wanted;
    });
    EXPECT_EQ(frames, wanted);
}

} // namespace

TEST(DecoderSei, RecordsOnEveryFrameOfAFile)
{
    ThreadedVideoDecoder d(zdtest::media::seiMediaPath("sei.ts"), 0, 0, options());
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    expectSeiFrames(d, 60);
}

// A camera whose clock is set back, put forward, or runs slow or fast
// during a recording changes nothing of the pictures' time line: the file's,
// one picture every 1/30 s from the camera's first reading. The records
// still carry the camera's own readings.
TEST(DecoderSei, PicturesKeepTheFileTimeLineWhateverTheCameraClock)
{
    const struct {
        const char *clip;
        int64_t step, jumpAt, jump;
    } cases[] = {
        {"sei_clock_back.ts", 33333, 30, -1999990},
        {"sei_clock_jump.ts", 33333, 30, 60000000},
        {"sei_clock_slow.ts", 3333, -1, 0},
        {"sei_clock_fast.ts", 333333, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        ThreadedVideoDecoder d(zdtest::media::seiMediaPath(QString::fromLatin1(c.clip)), 0, 0, options());
        ASSERT_TRUE(waitOpened(d));
        ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
        VideoStream *v = d.videoStreamAt(0);
        ASSERT_NE(v, nullptr);
        int frames = 0;
        int64_t first = 0;
        const int code = takeAll(v, [&](AVFrame *f) {
            const TimestampData *ts = nullptr;
            for (ExtendedFrameData *r = VideoStream::frameData(f); r; r = r->next)
                if (r->kind == ExtendedFrameData::Timestamp)
                    ts = static_cast<TimestampData *>(r);
            EXPECT_NE(ts, nullptr) << "frame " << frames;
            if (ts) {
                const int64_t k = ts->value2;
                EXPECT_EQ(k, frames);
                EXPECT_EQ(ts->timestamp, 1000000 + k * c.step + (c.jumpAt >= 0 && k >= c.jumpAt ? c.jump : 0));
            }
            if (frames == 0)
                first = f->pts;
            // The file's clock, rounded to its own ticks.
            EXPECT_NEAR(double(f->pts - first), frames * 1e6 / 30.0, 100.0) << "frame " << frames;
            return ++frames < 60;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(frames, 60);
        EXPECT_EQ(first, 1000000);
        int64_t shift = 0;
        ASSERT_TRUE(v->cameraClockShift(&shift));
        EXPECT_EQ(shift, 1000000 - v->startTime());
    }
}

TEST(DecoderSei, RecordsSurviveRtsp)
{
    zdtest::RtspServer server(zdtest::media::seiMediaPath("sei.h264"));
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    ThreadedVideoDecoder d(server.url(), 0, 0, options(0));
    ASSERT_TRUE(waitOpened(d, 20000));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    expectSeiFrames(d, 20);
}

namespace {

std::atomic<bool> g_streamStopLogged{false};

void watchStopLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.startsWith(QLatin1String("stop stream #")))
        g_streamStopLogged = true;
}

// A loopback listener whose one connection gets its bytes only when serve()
// is called, and is closed after them.
class GatedPeer {
public:
    GatedPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 4) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~GatedPeer() { ::close(m_fd); }
    int port() const { return m_port; }
    void serve(const QByteArray &bytes)
    {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        for (qint64 sent = 0; client >= 0 && sent < bytes.size();) {
            const ssize_t n = ::send(client, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(client);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace

TEST(DecoderLifecycle, DestroyedWhileItsStreamsAreCreated)
{
    // The owner deletes the decoder just as the opening creates its stream
    // objects: the destructor's stop() sees the video stream but not the audio
    // stream made after it, whose worker must still be ended.
    g_streamStopLogged = false;
    GatedPeer peer;
    ASSERT_GT(peer.port(), 0);
    auto *d = new ThreadedVideoDecoder(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options());
    std::atomic<bool> videoInited{false};
    const zdtest::ThreadSlot hold(d, &ThreadedVideoDecoder::streamInited, [&](BaseStream *s) {
        if (s->streamIndex() != 0)
            return;
        videoInited = true;
        // Hold the opening until the destructor has stopped the streams it knows.
        zdtest::waitFor([] { return g_streamStopLogged.load(); }, 10000);
    });
    peer.serve(zdtest::media::readPrefix(zdtest::mediaPath("dfisheye.ts"), 0.4));
    ASSERT_TRUE(zdtest::waitFor([&] { return videoInited.load(); }));
    const QtMessageHandler previous = qInstallMessageHandler(watchStopLines);
    // Shared: a thread left stuck outlives this test.
    const auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::thread owner([d, destroyed] {
        delete d;
        *destroyed = true;
    });
    const bool ended = zdtest::waitFor([&] { return destroyed->load(); }, 15000);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_streamStopLogged);
    if (!ended) {
        owner.detach(); // stuck for good; joining would hang the suite
        FAIL() << "the destructor waits for a worker nobody stopped";
    }
    owner.join();
}

// Decoding behind the clock leaves pictures out of the test clip (High
// profile, a key picture a second, three B pictures between references):
// the pictures no other refers to, or everything up to a key picture. The
// pictures decoded stay whole and in order, and every picture is either
// handed out or counted as left out.
TEST(Decoder, PicturesLeftOutAreCountedAndTheRestDecodeWhole)
{
    struct Case {
        const char *name;
        bool toKey;
    };
    for (const Case &c : {Case{"non-reference", false}, Case{"to the next key picture", true}}) {
        SCOPED_TRACE(c.name);
        ThreadedVideoDecoder d(zdtest::mediaPath("dfisheye.mp4"), 0, 0, options());
        ASSERT_TRUE(waitOpened(d));
        VideoStream *v = d.videoStreamAt(0);
        ASSERT_NE(v, nullptr);
        AudioDrain drain(d.audioStreamAt(0));
        // The clip's first key picture decoded already.
        ASSERT_TRUE(zdtest::waitFor([&] { return v->framesWaiting() > 0; }, 15000));
        if (c.toKey)
            v->skipToKeyPicture();
        else
            v->setLeaveOut(VideoStream::Leave::NonReference);
        int frames = 0, whole = 0, gaps = 0, gapsAtKeys = 0;
        bool lastGapAtKey = false;
        int64_t last = INT64_MIN;
        bool ordered = true;
        const int code = takeAll(v, [&](AVFrame *f) {
            ordered = ordered && f->pts > last;
            if (last != INT64_MIN && f->pts - last > 50000) {
                ++gaps;
                gapsAtKeys += f->key_frame ? 1 : 0;
                lastGapAtKey = f->key_frame;
            }
            last = f->pts;
            whole += f->decode_error_flags == 0 && !(f->flags & AV_FRAME_FLAG_CORRUPT) ? 1 : 0;
            ++frames;
            return true;
        });
        EXPECT_EQ(code, zd::media::EndOfInput);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(whole, frames);
        EXPECT_EQ(frames + v->picturesLeftOut(), 90);
        EXPECT_GT(gaps, 0);
        if (c.toKey) {
            // One skip, up to a key picture (the first pictures were decoded
            // before the call); the pictures between the references the
            // codec had before it may be missing, never any after it.
            EXPECT_EQ(gapsAtKeys, 1);
            EXPECT_TRUE(lastGapAtKey);
        } else {
            // Two in every four pictures once it took effect.
            EXPECT_GE(v->picturesLeftOut(), 25);
        }
    }
}
