// The audio stream's pull side and the two players, with the harness's
// PulseAudio null sink as the real output device.
#include "MediaTestUtil.h"

#include "media/AudioPlayer.h"
#include "media/AudioStream.h"
#include "media/ListenerFeed.h"
#include "media/PacketListener.h"

#include <QAudioDeviceInfo>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using zdtest::media::waitOpened;

namespace {

DecoderOptions fileOptions()
{
    DecoderOptions o;
    o.connectOrder = 0;
    return o;
}

// An endless source of silence that counts what is pulled from it.
class CountingStream : public IAudioStream {
public:
    explicit CountingStream(bool dry = false)
        : m_dry(dry)
    {}
    qint64 read(char *dst, qint64 maxBytes) override { return readSamples(dst, maxBytes, 0); }
    qint64 readSamples(char *dst, qint64 maxBytes, qint64) override
    {
        ++calls;
        if (m_dry) {
            QThread::msleep(10); // as a stream with nothing decoded yet
            return 0;
        }
        std::memset(dst, 0, size_t(maxBytes));
        bytes += maxBytes;
        return maxBytes;
    }
    QAudioFormat audioFormat() const override
    {
        QAudioFormat f;
        f.setSampleRate(48000);
        f.setChannelCount(2);
        f.setSampleSize(16);
        f.setCodec("audio/pcm");
        f.setByteOrder(QAudioFormat::LittleEndian);
        f.setSampleType(QAudioFormat::SignedInt);
        return f;
    }
    int64_t lastPts() const override { return 0; }
    bool isEnded() const override { return false; }
    void setNoAudioSync(bool) override {}

    std::atomic<qint64> bytes{0};
    std::atomic<int> calls{0};

private:
    bool m_dry;
};

struct EndCounter : IAudioSteamListener {
    void onReadAudioFinished() override { ++ends; }
    std::atomic<int> ends{0};
};

} // namespace

TEST(AudioStream, PullsInTheCallersSizes)
{
    ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
    ASSERT_TRUE(waitOpened(d));
    AudioStream *a = d.audioStreamAt(0);
    ASSERT_NE(a, nullptr);
    EndCounter listener;
    a->setFinishedListener(&listener);
    EXPECT_EQ(d.videoCount(), 0);
    const QAudioFormat f = a->audioFormat();
    EXPECT_EQ(f.sampleRate(), 48000);
    EXPECT_EQ(f.channelCount(), 2);
    EXPECT_EQ(f.sampleSize(), 16);
    EXPECT_EQ(f.sampleType(), QAudioFormat::SignedInt);

    // 1024 stereo samples per AAC frame are 4096 bytes: 1000 x 4 + 96.
    std::vector<char> buf(1000);
    std::vector<qint64> sizes;
    ASSERT_TRUE(zdtest::waitFor([&] {
        const qint64 n = a->readSamples(buf.data(), 1000, -1);
        if (n > 0)
            sizes.push_back(n);
        return sizes.size() >= 15;
    }));
    int boundary = -1;
    for (int i = 0; i < int(sizes.size()); ++i) {
        if (sizes[i] == 96) {
            boundary = i;
            break;
        }
    }
    ASSERT_GE(boundary, 0);
    ASSERT_LT(boundary + 5, int(sizes.size()));
    EXPECT_EQ(std::vector<qint64>(sizes.begin() + boundary + 1, sizes.begin() + boundary + 6),
              (std::vector<qint64>{1000, 1000, 1000, 1000, 96}));

    // At the end of input the pull answers -1.
    qint64 last = 0;
    ASSERT_TRUE(zdtest::waitFor([&] { return (last = a->readSamples(buf.data(), 1000, -1)) < 0; }));
    EXPECT_EQ(last, -1);
    // Pulls after the end keep answering -1; the listener heard of it once.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a->readSamples(buf.data(), 1000, -1), -1);
    EXPECT_EQ(listener.ends.load(), 1);
    a->setFinishedListener(nullptr);
}

TEST(AudioStream, EarlySoundIsSlowedLateSoundDropped)
{
    struct Case {
        const char *name;
        int64_t clock; // a picture that stands still at this time
    };
    // Early: the picture stays at the start while the sound runs ahead of it.
    // Late: the picture is already 10 s on.
    for (const Case c : {Case{"early", 1}, Case{"late", 10000000}}) {
        ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
        ASSERT_TRUE(waitOpened(d));
        AudioStream *a = d.audioStreamAt(0);
        std::vector<char> buf(1 << 16);
        qint64 total = 0, largest = 0;
        ASSERT_TRUE(zdtest::waitFor([&] {
            const qint64 n = a->readSamples(buf.data(), qint64(buf.size()), c.clock);
            if (n > 0) {
                total += n;
                largest = std::max(largest, n);
            }
            return n < 0;
        })) << c.name;
        const qint64 plain = 2 * 48000 * 4; // the clip's two seconds as they are
        if (c.clock < 1000000) {
            EXPECT_GT(largest, 4096) << "a frame went through the tempo filter";
            EXPECT_GT(total, plain);
        } else {
            EXPECT_LT(total, plain / 4) << "late frames are dropped";
            EXPECT_LT(a->averageDrift(), -150000);
        }
    }
}

// The tempo filter's library (and the twenty-odd it needs) is mapped only
// once a sound is pulled, never at start-up for a player of video nor for
// a sound stream only decoded (a file output takes its sound that way).
TEST(AudioStream, FilterLibraryIsLoadedWithTheFirstSound)
{
    const auto mapped = [] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libavfilter.so");
    };
    EXPECT_FALSE(mapped());
    ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
    ASSERT_TRUE(waitOpened(d));
    AudioStream *a = d.audioStreamAt(0);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(mapped());
    char buf[4096];
    a->readSamples(buf, sizeof(buf), 1);
    EXPECT_TRUE(mapped());
}

TEST(AudioPlayers, FakePlayerDrainsAndStopsWhileStarved)
{
    QVector<IAudioStream *> streams;
    CountingStream first, second;
    streams << &first << &second;
    {
        FakeAudioPlayer player(streams);
        player.start();
        ASSERT_TRUE(zdtest::waitFor([&] { return first.bytes.load() >= 10 * 1024; }));
        player.stop();
        EXPECT_TRUE(player.wait(2000));
        // Every other stream is pulled with the same sizes (compared once the
        // thread has ended, so a pull between the two reads cannot skew them).
        EXPECT_NEAR(double(second.bytes.load()), double(first.bytes.load()), 1024.0);
    }
    CountingStream dry(true);
    QVector<IAudioStream *> dryList{&dry};
    FakeAudioPlayer starved(dryList);
    starved.start();
    ASSERT_TRUE(zdtest::waitFor([&] { return dry.calls.load() > 3; }));
    // A pull that never gets its bytes would keep the thread forever.
    starved.stop();
    EXPECT_TRUE(starved.wait(5000));
}

TEST(AudioPlayers, DevicePlayerPullsFromNullSinkAndStops)
{
    CountingStream stream;
    QVector<IAudioStream *> streams{&stream};
    if (!QAudioPlayer::deviceSupports(stream.audioFormat()))
        GTEST_SKIP() << "no audio output device in this environment";
    QAudioPlayer player(streams);
    player.setEnabled(false); // starts muted
    player.start();
    ASSERT_TRUE(zdtest::waitFor([&] { return stream.bytes.load() > 48000; }, 10000));
    player.pause();
    player.resume();
    player.setVolume(1.0);
    const qint64 before = stream.bytes.load();
    ASSERT_TRUE(zdtest::waitFor([&] { return stream.bytes.load() > before + 19200; }, 10000));
    player.stop();
    EXPECT_TRUE(player.wait(3000));

    CountingStream dry(true);
    QVector<IAudioStream *> dryList{&dry};
    QAudioPlayer starved(dryList);
    starved.start();
    ASSERT_TRUE(zdtest::waitFor([&] { return dry.calls.load() > 3; }, 10000));
    starved.stop();
    EXPECT_TRUE(starved.wait(2000));
}

namespace {

// A frame listener that counts what it hears; while `hold` is locked by
// the test, each call waits for it, as the encoder's do for its lock.
struct Tap : IPacketListener {
    void putPacket(AVPacket *) override {}
    void encodeAudioFrame(AVFrame *f) override
    {
        std::lock_guard<std::mutex> lock(hold);
        ++frames;
        samples += f->nb_samples;
        lastPts = f->pts;
    }
    std::mutex hold;
    std::atomic<int> frames{0};
    std::atomic<int64_t> samples{0};
    std::atomic<int64_t> lastPts{-1};
};

// Reads the stream's sound as the player does, to its end; false when it
// stopped coming for 10 s.
bool playThrough(AudioStream *a)
{
    std::vector<char> buf(1 << 16);
    return zdtest::waitFor([&] { return a->readSamples(buf.data(), qint64(buf.size()), -1) < 0; });
}

} // namespace

TEST(AudioStream, FrameListenerSeesEveryDecodedFrame)
{
    Tap tap;
    ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
    ASSERT_TRUE(waitOpened(d));
    AudioStream *a = d.audioStreamAt(0);
    a->setFrameListener(&tap); // the first frames may already wait in the ring
    ASSERT_TRUE(playThrough(a));
    EXPECT_TRUE(a->waitUntilListenedTo(10000));
    a->setFrameListener(nullptr);
    EXPECT_GT(tap.frames.load(), 50);
    EXPECT_EQ(tap.samples.load() % 1024, 0);
    // Still in the stream's time base (1/48000), not microseconds.
    EXPECT_NEAR(double(tap.lastPts.load()), 2 * 48000.0, 3000.0);
    EXPECT_EQ(a->packetsUnheard(), 0);
}

// The listener of a played stream (a live output's encoder) hears the sound
// as it is read, whatever the player takes: a player that takes nothing (its
// ring full, as when the view is behind) holds none of it back, and a
// listener that waits long holds back none of the player's. Before, both
// went at the pace of the slower: the listener heard only what fitted the
// player's ring, and the player got nothing while the listener waited.
TEST(AudioStream, ListenerAndPlayerEachGetTheSoundAtTheInputsPace)
{
    {
        SCOPED_TRACE("a player that takes nothing");
        Tap tap;
        ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
        ASSERT_TRUE(waitOpened(d));
        AudioStream *a = d.audioStreamAt(0);
        a->setFrameListener(&tap);
        EXPECT_TRUE(zdtest::waitFor([&] { return tap.lastPts.load() > 47000 * 2; }))
            << "heard to " << tap.lastPts.load() / 48000.0 << " s of 2 s";
        a->setFrameListener(nullptr);
    }
    {
        SCOPED_TRACE("a listener that waits");
        Tap tap;
        ThreadedVideoDecoder d(zdtest::mediaPath("tone_48k.m4a"), 0, 0, fileOptions());
        ASSERT_TRUE(waitOpened(d));
        AudioStream *a = d.audioStreamAt(0);
        std::unique_lock<std::mutex> held(tap.hold);
        a->setFrameListener(&tap);
        EXPECT_TRUE(playThrough(a));
        EXPECT_FALSE(a->waitUntilListenedTo(0));
        held.unlock();
        EXPECT_TRUE(a->waitUntilListenedTo(10000));
        EXPECT_NEAR(double(tap.lastPts.load()), 2 * 48000.0, 3000.0);
        a->setFrameListener(nullptr);
    }
}

// A live session's sound stream whose player takes nothing (its rings full,
// as when the view is far behind) leaves packets out of the player's ring
// without waiting, and its listener (a live output) still hears every one.
TEST(AudioStream, ALiveSessionsListenerHearsWhatThePlayersFullRingLeavesOut)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("long.m4a"));
    // More packets than the player's ring holds (500, about 10.7 s).
    ASSERT_EQ(zdtest::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "14", "-c:a", "aac",
                                 "-ac", "2", file}),
              0);
    AVFormatContext *input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, file.toUtf8().constData(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    int packets = 0;
    int leftOut = 0;
    Tap tap;
    {
        AudioStream a(input, 0, 0);
        a.readAtSourcePace();
        a.setFrameListener(&tap);
        a.start(ThreadedVideoDecoder::pool());
        AVPacket *packet = av_packet_alloc();
        while (av_read_frame(input, packet) >= 0) {
            if (packet->stream_index != 0) {
                av_packet_unref(packet);
                continue;
            }
            // Never waits: a wait here would hang the test.
            if (a.pushPacket(packet) == BaseStream::Push::LeftOut)
                ++leftOut;
            // A source sends at its own pace: the listener keeps up with
            // it, where a file read at once would outrun its feed's bound.
            if (++packets % 100 == 0) {
                ASSERT_TRUE(a.waitUntilListenedTo(30000));
            }
        }
        av_packet_free(&packet);
        EXPECT_TRUE(a.waitUntilListenedTo(30000));
        a.setFrameListener(nullptr);
        EXPECT_EQ(a.packetsLeftOutAtRead(), leftOut);
        EXPECT_EQ(a.packetsUnheard(), 0);
    }
    avformat_close_input(&input);
    EXPECT_GT(leftOut, 0);
    // Every packet's sound reached the listener (but the frames the codec
    // holds until the input's end, which never came).
    EXPECT_NEAR(double(tap.samples.load()), 14.0 * 48000, 3 * 1024.0)
        << packets << " packets, " << leftOut << " left out";
}

// A played stream stops (the view closes its source as the user stops a
// broadcast) while its listener is behind: the sound read before the stop
// still reaches the listener, and its end waits for nothing once the
// listener has left. Before, the stop dropped what waited, and the
// broadcast's recording ended up to 1.7 s of sound short of its pictures.
TEST(AudioStream, AStoppedStreamsListenerHearsWhatWasReadBeforeTheStop)
{
    for (const bool listenerStays : {true, false}) {
        SCOPED_TRACE(listenerStays ? "the listener stays" : "the listener leaves");
        AVFormatContext *raw = nullptr;
        ASSERT_EQ(avformat_open_input(&raw, zdtest::mediaPath("tone_48k.m4a").toUtf8().constData(), nullptr, nullptr),
                  0);
        std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> input(
            raw, [](AVFormatContext *c) { avformat_close_input(&c); });
        ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
        Tap tap;
        AudioStream a(input.get(), 0, 0);
        a.readAtSourcePace();
        std::unique_lock<std::mutex> held(tap.hold);
        a.setFrameListener(&tap);
        a.start(ThreadedVideoDecoder::pool());
        AVPacket *packet = av_packet_alloc();
        int packets = 0;
        while (av_read_frame(input.get(), packet) >= 0) {
            if (packet->stream_index == 0) {
                a.pushPacket(packet); // the player's ring may leave it out, the feed keeps it
                ++packets;
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        ASSERT_GT(packets, 80);
        // The listener is held in its first call, the rest still waits.
        EXPECT_FALSE(a.waitUntilListenedTo(0));
        a.stop();
        if (listenerStays) {
            held.unlock();
            EXPECT_TRUE(a.waitUntilListenedTo(10000));
            a.waitForWorker();
            // All of it but the frames the codec keeps for an end that never came.
            EXPECT_NEAR(double(tap.samples.load()), double(packets) * 1024, 2 * 1024.0);
            EXPECT_EQ(a.packetsUnheard(), 0);
        } else {
            // The leaving listener waits for its call under way only.
            std::thread leaving([&] { a.setFrameListener(nullptr); });
            held.unlock();
            leaving.join();
            const int heard = tap.frames.load();
            EXPECT_TRUE(a.waitUntilListenedTo(0));
            a.waitForWorker();
            EXPECT_EQ(tap.frames.load(), heard);
        }
        a.setFrameListener(nullptr);
    }
}

TEST(AudioStream, ChannelLayoutChangingMidStream)
{
    // An MPEG-TS whose AAC turns from stereo to mono half-way (two recordings
    // joined), and the other way round: the frames of the second half no
    // longer have the planes the resampler was set up for.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto make = [&](const QString &name, int channels, const char *offset) {
        QByteArray err;
        const int rc = zdtest::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1",
                                          "-c:a", "aac", "-ac", QString::number(channels), "-output_ts_offset", offset,
                                          "-f", "mpegts", dir.filePath(name)},
                                         nullptr, &err);
        EXPECT_EQ(rc, 0) << err.toStdString();
        QFile f(dir.filePath(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    const QByteArray stereo = make("s.ts", 2, "0"), mono = make("m.ts", 1, "1");
    const QByteArray stereoLate = make("s1.ts", 2, "1"), monoEarly = make("m0.ts", 1, "0");
    struct Case {
        const char *name;
        QByteArray bytes;
        int channels; // of the output, fixed by the first half
    };
    for (const Case &c :
         {Case{"stereo then mono", stereo + mono, 2}, Case{"mono then stereo", monoEarly + stereoLate, 1}}) {
        QFile out(dir.filePath("joined.ts"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.bytes);
        out.close();
        ThreadedVideoDecoder d(out.fileName(), 0, 0, fileOptions());
        ASSERT_TRUE(waitOpened(d)) << c.name;
        AudioStream *a = d.audioStreamAt(0);
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_EQ(a->audioFormat().channelCount(), c.channels) << c.name;
        std::vector<char> buf(4096);
        qint64 total = 0;
        ASSERT_TRUE(zdtest::waitFor([&] {
            const qint64 n = a->readSamples(buf.data(), qint64(buf.size()), -1);
            if (n > 0)
                total += n;
            return n < 0;
        })) << c.name;
        // Both seconds come out, in the stream's own output layout.
        const qint64 twoSeconds = 2 * 48000 * 2 * c.channels;
        EXPECT_GT(total, twoSeconds * 95 / 100) << c.name;
        EXPECT_LT(total, twoSeconds * 105 / 100) << c.name;
    }
}

namespace {

// Each frame's time and length as the listener hears them.
struct Heard : IPacketListener {
    void putPacket(AVPacket *) override {}
    void encodeAudioFrame(AVFrame *f) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({f->pts, f->nb_samples});
    }
    std::mutex mutex;
    std::vector<std::pair<int64_t, int>> frames;
};

} // namespace

namespace {

// The packets of the test tone, in order.
struct TonePackets {
    TonePackets()
    {
        AVFormatContext *raw = nullptr;
        if (avformat_open_input(&raw, zdtest::mediaPath("tone_48k.m4a").toUtf8().constData(), nullptr, nullptr) != 0)
            return;
        input.reset(raw);
        if (avformat_find_stream_info(raw, nullptr) < 0)
            return;
        for (;;) {
            std::shared_ptr<AVPacket> p(av_packet_alloc(), [](AVPacket *q) { av_packet_free(&q); });
            if (av_read_frame(raw, p.get()) < 0)
                break;
            packets.push_back(p);
        }
    }
    const AVStream *stream() const { return input ? input->streams[0] : nullptr; }
    struct Close {
        void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
    };
    std::unique_ptr<AVFormatContext, Close> input;
    std::vector<std::shared_ptr<AVPacket>> packets;
};

} // namespace

// Before a listener comes, the feed keeps the last packets read within its
// bounds, the input's end among them; the listener then hears those. The
// end counts as a packet but carries no bytes: a packet larger than the
// byte bound waits alone, and still with the end behind it.
TEST(ListenerFeed, PacketsWaitWithinTheirBoundsWithTheEndBehindThem)
{
    const TonePackets tone;
    ASSERT_NE(tone.stream(), nullptr);
    ASSERT_GT(tone.packets.size(), 40u);
    const struct {
        const char *name;
        int mostPackets;
        int64_t mostBytes;
        size_t heard; // frames, one a packet
    } cases[] = {
        {"within both", 520, 8 << 20, 40},
        {"past the packets", 10, 8 << 20, 9},
        {"past the bytes", 520, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        zd::media::ListenerFeed feed(tone.stream(), c.mostPackets, c.mostBytes);
        feed.start(ThreadedVideoDecoder::pool());
        // From the second packet: the first one's frame is the encoder's
        // priming, which the decoder leaves out.
        for (size_t i = 1; i <= 40; ++i)
            feed.push(*tone.packets[i]);
        feed.pushEnd();
        feed.setListener(&heard);
        ASSERT_TRUE(feed.waitUntilHandedOver(10000));
        feed.setListener(nullptr);
        EXPECT_EQ(heard.frames.size(), c.heard);
        EXPECT_EQ(feed.packetsLeftOut(), 0) << "nobody listened while they were left out";
    }
}

// A live session's sound clock jumps while the sound itself goes on (the
// peer's first sender report moves it by up to a second): its listener (a
// broadcast) hears the sound without the hole or overlap the jump would
// make. A jump past the bound (sound really missing, a reconnection) is
// kept, and so is every jump of sound that is not a live session's.
TEST(ListenerFeed, ALiveSessionsClockJumpIsBridged)
{
    AVFormatContext *raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, zdtest::mediaPath("tone_48k.m4a").toUtf8().constData(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> input(
        raw, [](AVFormatContext *c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const AVStream *stream = input->streams[0];
    const double tick = av_q2d(stream->time_base);
    std::vector<std::shared_ptr<AVPacket>> packets;
    for (;;) {
        std::shared_ptr<AVPacket> p(av_packet_alloc(), [](AVPacket *q) { av_packet_free(&q); });
        if (av_read_frame(input.get(), p.get()) < 0)
            break;
        packets.push_back(p);
    }
    ASSERT_GT(packets.size(), 80u);
    struct Jump {
        size_t at;
        double seconds;
    };
    const struct {
        const char *name;
        bool live;
        std::vector<Jump> jumps;
        std::vector<double> holes; // what the listener hears, in order
    } cases[] = {
        {"live, forward then back", true, {{30, 0.72}, {60, -0.5}}, {}},
        {"live, past the bound", true, {{30, 0.72}, {60, 3.0}}, {3.72}},
        {"file", false, {{30, 0.72}, {60, 3.0}}, {0.72, 3.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        zd::media::ListenerFeed feed(stream, 520, 8 << 20);
        if (c.live)
            feed.bridgeClockJumps();
        feed.start(ThreadedVideoDecoder::pool());
        feed.setListener(&heard);
        int64_t moved = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            for (const Jump &j : c.jumps)
                if (j.at == i)
                    moved += int64_t(j.seconds / tick);
            AVPacket *copy = av_packet_clone(packets[i].get());
            copy->pts += moved;
            copy->dts += moved;
            feed.push(*copy);
            av_packet_free(&copy);
        }
        feed.pushEnd();
        ASSERT_TRUE(feed.waitUntilHandedOver(10000));
        feed.setListener(nullptr);
        std::vector<double> holes;
        for (size_t i = 1; i < heard.frames.size(); ++i) {
            const auto &[pts, samples] = heard.frames[i - 1];
            const double gap = double(heard.frames[i].first - pts) * tick - samples / 48000.0;
            if (std::abs(gap) > 0.002)
                holes.push_back(gap);
        }
        ASSERT_EQ(holes.size(), c.holes.size());
        for (size_t i = 0; i < holes.size(); ++i)
            EXPECT_NEAR(holes[i], c.holes[i], 0.01) << "hole " << i;
    }
}
