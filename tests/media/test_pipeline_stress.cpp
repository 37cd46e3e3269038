// The pipeline driven hard, as a careless caller would: seek storms with odd
// targets, destruction at every stage, many decoders at once against the
// bounded pool, inputs whose picture size or stream list changes mid-stream,
// a peer that stalls and resumes, inputs with only sound or only picture.
// Clips are made by ffmpeg for the test.
#include "MediaTestUtil.h"

#include "media/AudioStream.h"
#include "media/Synchronizer.h"
#include "stall/StallingPeer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zdtest::media::takeAll;
using zdtest::media::waitOpened;

namespace {

DecoderOptions options(int openTimeoutMs = 30000, int readTimeoutMs = 30000)
{
    DecoderOptions o;
    o.connectOrder = 2;
    o.openTimeoutMs = openTimeoutMs;
    o.readTimeoutMs = readTimeoutMs;
    return o;
}

QTemporaryDir *g_dir = nullptr;

QString clipPath(const QString &name)
{
    return g_dir->filePath(name);
}

void ffmpeg(const QStringList &args)
{
    QByteArray err;
    ASSERT_EQ(zdtest::runTool("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-y", "-nostdin"} + args,
                              nullptr, &err),
              0)
        << err.toStdString();
}

// `seconds` of 30 fps video of the given size, one key frame a second.
QStringList videoArgs(const char *size, int seconds)
{
    return {"-f",       "lavfi",
            "-i",       QStringLiteral("testsrc2=size=%1:rate=30").arg(size),
            "-t",       QString::number(seconds),
            "-c:v",     "libx264",
            "-preset",  "ultrafast",
            "-g",       "30",
            "-pix_fmt", "yuv420p"};
}

void concatenate(const QStringList &parts, const QString &out)
{
    QFile o(clipPath(out));
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    for (const QString &p : parts) {
        QFile in(clipPath(p));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        o.write(in.readAll());
    }
}

class PipelineStress : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = new QTemporaryDir;
        ffmpeg(videoArgs("320x160", 12) << clipPath("long.mp4"));
        ffmpeg(videoArgs("160x96", 2) << clipPath("short.mp4"));
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:a", "aac", "-ac", "1",
                clipPath("sound.m4a")});
        // Two picture sizes, one after the other in one transport stream.
        ffmpeg(videoArgs("320x160", 1) << "-f"
                                       << "mpegts" << clipPath("small.ts"));
        ffmpeg(videoArgs("640x320", 1) << "-f"
                                       << "mpegts"
                                       << "-tables_version"
                                       << "1" << clipPath("large.ts"));
        concatenate({"small.ts", "large.ts"}, "two_sizes.ts");
        // Picture only for longer than the probing reads, then a new program
        // table that adds a sound stream.
        ffmpeg(videoArgs("160x96", 22) << "-f"
                                       << "mpegts" << clipPath("picture.ts"));
        ffmpeg({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x96:rate=30",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=48000",
                "-t",
                "1",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-g",
                "30",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-ac",
                "1",
                "-f",
                "mpegts",
                "-tables_version",
                "1",
                "-mpegts_start_pid",
                "512",
                clipPath("with_sound.ts")});
        concatenate({"picture.ts", "with_sound.ts"}, "late_stream.ts");
    }
    static void TearDownTestSuite()
    {
        delete g_dir;
        g_dir = nullptr;
    }
};

// Pulls a stream on a thread of its own, as the audio player does.
class Drain {
public:
    explicit Drain(BaseStream *s)
        : m_thread([this, s] {
            while (!m_stop) {
                AVFrame *f = nullptr;
                if (s && s->takeFrame(&f, false) == zd::media::Ready)
                    s->releaseFrame();
            }
        })
    {}
    ~Drain()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Threads of this process other than the decoding pool's (which stay, at
// most the pool's size).
int threadsBesidesPool()
{
    const int all = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    return all - ThreadedVideoDecoder::pool()->threadCount();
}

// Plays a little of a clip, so threads made once per process exist before counting.
int threadsAfterWarmUp()
{
    {
        ThreadedVideoDecoder d(clipPath("short.mp4"), 0, 0, options());
        if (waitOpened(d) && d.videoStreamAt(0))
            takeAll(d.videoStreamAt(0), [](AVFrame *) { return false; });
    }
    return threadsBesidesPool();
}

// The first frame handed out from now on.
AVFrame *firstFrame(BaseStream *s, zd::media::Status *code = nullptr)
{
    AVFrame *f = nullptr;
    zd::media::Status c = zd::media::NotReady;
    zdtest::waitFor(
        [&] {
            c = s->takeFrame(&f, false);
            return c != zd::media::NotReady;
        },
        20000);
    if (code)
        *code = c;
    return c == zd::media::Ready ? f : nullptr;
}

// Waits for the synchroniser's next frame set: what getFrames answered
// other than "not ready", or "not ready" when none came in 20 s.
zd::media::Status nextSet(Synchronizer &sync, QVector<AVFrame *> &frames, float *interval)
{
    zd::media::Status code = zd::media::NotReady;
    zdtest::waitFor(
        [&] {
            code = sync.getFrames(frames, interval);
            return code != zd::media::NotReady;
        },
        20000);
    return code;
}

} // namespace

TEST_F(PipelineStress, SeekStormOnTheDecoderEndsAtTheLastTarget)
{
    // A hundred seeks in a row, some while the consumer takes frames, some
    // with targets out of range; after the storm a seek lands where it asks.
    ThreadedVideoDecoder d(clipPath("long.mp4"), 0, 0, options());
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    VideoStream *v = d.videoStreamAt(0);
    const int64_t start = d.latestStreamStart();
    const int64_t odd[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -5000000,
                           start + 100000000, start + 11900000};
    for (int i = 0; i < 100; ++i) {
        d.requestSeek(i % 10 == 0 ? odd[(i / 10) % 5] : start + (i * 7919) % 12000000);
        for (int k = 0; k < i % 4; ++k) {
            AVFrame *f = nullptr;
            if (v->takeFrame(&f, false) == zd::media::Ready)
                v->releaseFrame();
        }
    }
    ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); })) << "the storm left a seek hanging";
    const int64_t target = start + 6000000;
    d.requestSeek(target);
    ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); }));
    AVFrame *f = firstFrame(v);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->pts, target - 1000);
    EXPECT_LT(f->pts, target + 100000);
    v->releaseFrame();
    // And the rest of the clip follows, to its end.
    int frames = 1;
    EXPECT_EQ(takeAll(v, [&](AVFrame *) { return ++frames; }), zd::media::EndOfInput);
    EXPECT_EQ(frames, 180);
}

TEST_F(PipelineStress, SeeksAtTheEdgesOfTheInput)
{
    // Each seek is followed by the frames it leads to, up to the end of input.
    struct Case {
        const char *name;
        bool playToEndFirst;
        bool holdFrame;     // the consumer keeps a frame through the seek (paused)
        double seconds;     // from the start of the input
        int expectedFrames; // -1: any number, 0 included
    };
    const Case cases[] = {
        {"right after the end, back to the start", true, false, 0.0, 360},
        {"right after the end, to the middle", true, false, 6.0, 180},
        {"past the end", false, false, 100.0, -1},
        {"negative", false, false, -5.0, 360},
        {"while paused on a held frame", false, true, 9.0, 90},
    };
    for (const Case &c : cases) {
        ThreadedVideoDecoder d(clipPath("long.mp4"), 0, 0, options());
        ASSERT_TRUE(waitOpened(d)) << c.name;
        VideoStream *v = d.videoStreamAt(0);
        if (c.playToEndFirst) {
            ASSERT_EQ(takeAll(v, [](AVFrame *) { return true; }), zd::media::EndOfInput) << c.name;
        }
        AVFrame *held = c.holdFrame ? firstFrame(v) : nullptr;
        if (c.holdFrame) {
            ASSERT_TRUE(held) << c.name;
        }
        d.requestSeek(d.latestStreamStart() + int64_t(c.seconds * 1e6));
        ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); })) << c.name;
        if (held)
            v->releaseFrame();
        int frames = 0;
        int64_t first = -1;
        EXPECT_EQ(takeAll(v,
                          [&](AVFrame *f) {
                              if (frames++ == 0)
                                  first = f->pts - d.latestStreamStart();
                              return true;
                          }),
                  zd::media::EndOfInput)
            << c.name;
        if (c.expectedFrames >= 0) {
            EXPECT_EQ(frames, c.expectedFrames) << c.name;
            EXPECT_NEAR(double(first) / 1e6, std::max(0.0, c.seconds), 0.05) << c.name;
        }
    }
}

TEST_F(PipelineStress, SynchronizerSeekStormWithOddPositions)
{
    Synchronizer sync({clipPath("long.mp4")}, false, 0, nullptr, Synchronizer::Initial::Other, options());
    ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; }));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    QVector<AVFrame *> frames(1);
    float interval = 0;
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), -5.0f, 1e30f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int i = 0; i < 100; ++i) {
        sync.seek(i % 10 == 0 ? odd[(i / 10) % 5] : float((i * 37) % 12));
        EXPECT_TRUE(std::isfinite(sync.position())) << "after seek " << i;
        for (int k = 0; k < i % 3; ++k) {
            if (sync.getFrames(frames, &interval) == zd::media::Ready)
                sync.releaseFrames();
        }
    }
    ASSERT_TRUE(zdtest::waitFor([&] {
        const zd::media::Status code = sync.getFrames(frames, &interval);
        if (code == zd::media::Ready)
            sync.releaseFrames();
        return !sync.isSeeking();
    })) << "the storm left a seek hanging";
    sync.seek(3.0f);
    ASSERT_EQ(nextSet(sync, frames, &interval), zd::media::Ready);
    EXPECT_NEAR(sync.position(), 3.0, 0.05);
    sync.releaseFrames();
}

TEST_F(PipelineStress, SynchronizerSeekAskedWhileOpening)
{
    // A seek asked for before the input is open lands where it asks once the
    // input is open, and the position says so meanwhile.
    Synchronizer sync({clipPath("long.mp4")}, false, 0, nullptr, Synchronizer::Initial::Other, options());
    sync.seek(6.0f);
    EXPECT_NEAR(sync.position(), 6.0, 0.05);
    ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; }));
    ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
    EXPECT_NEAR(sync.position(), 6.0, 0.05);
    QVector<AVFrame *> frames(1);
    float interval = 0;
    ASSERT_EQ(nextSet(sync, frames, &interval), zd::media::Ready);
    EXPECT_NEAR(sync.position(), 6.0, 0.05);
    sync.releaseFrames();
}

TEST_F(PipelineStress, SynchronizerSeekWhilePausedThenDestroyedMidSeek)
{
    // Paused: the driver holds a set and asks for nothing, yet the seek
    // finishes; the set shown next is the target's. A seek left running when
    // the owner goes away ends with it.
    auto sync = std::make_unique<Synchronizer>(QStringList{clipPath("long.mp4")}, false, 0, nullptr,
                                               Synchronizer::Initial::Other, options());
    ASSERT_TRUE(zdtest::waitFor([&] { return sync->openState() != ThreadedVideoDecoder::OpenPending; }));
    QVector<AVFrame *> frames(1);
    float interval = 0;
    ASSERT_TRUE(zdtest::waitFor([&] { return sync->getFrames(frames, &interval) == zd::media::Ready; }));
    ASSERT_TRUE(zdtest::waitFor([&] { return sync->frameQueueLevel() >= 9; }));
    sync->seek(6.0f);
    ASSERT_TRUE(zdtest::waitFor([&] { return !sync->decoderAt(0)->seekPending(); }))
        << "the seek waited for the paused driver";
    zd::media::Status code = zd::media::NotReady;
    ASSERT_TRUE(zdtest::waitFor([&] {
        code = sync->getFrames(frames, &interval);
        return code != zd::media::NotReady;
    }));
    ASSERT_EQ(code, zd::media::Ready);
    EXPECT_NEAR(sync->position(), 6.0, 0.05);
    sync->seek(2.0f);
    sync.reset(); // holding the set, with the seek under way
}

TEST_F(PipelineStress, DestroyedAtEveryStage)
{
    // Each stage ends with the decoder destroyed; the destructor must return
    // and leave no thread or frame behind.
    zdtest::StallingPeer mute;
    ASSERT_TRUE(mute.ok());
    enum Stage { Constructed, Opening, Seeking, Decoding, HoldingAFrame, AtTheEnd, SeekAfterTheEnd };
    const std::pair<Stage, const char *> stages[] = {
        {Constructed, "just constructed"},
        {Opening, "while opening"},
        {Seeking, "mid-seek"},
        {Decoding, "while slices run"},
        {HoldingAFrame, "consumer holds a frame"},
        {AtTheEnd, "at the end"},
        {SeekAfterTheEnd, "seek right after the end"},
    };
    const int before = threadsAfterWarmUp();
    for (int round = 0; round < 3; ++round) {
        for (const auto &[stage, name] : stages) {
            const QString address =
                stage == Opening ? QStringLiteral("tcp://127.0.0.1:%1").arg(mute.port()) : clipPath("long.mp4");
            auto d = std::make_unique<ThreadedVideoDecoder>(address, 0, 0, options());
            if (stage == Opening) {
                ASSERT_TRUE(zdtest::waitFor([&] { return mute.accepted() > round; })) << name;
            }
            if (stage != Constructed && stage != Opening) {
                ASSERT_TRUE(waitOpened(*d)) << name;
                ASSERT_EQ(d->openState(), ThreadedVideoDecoder::Opened) << name;
            }
            VideoStream *v = d->videoStreamAt(0);
            switch (stage) {
            case Seeking:
                ASSERT_TRUE(zdtest::waitFor([&] { return v->framesWaiting() >= 10; })) << name;
                d->requestSeek(d->latestStreamStart() + 6000000 + round);
                break;
            case Decoding:
                for (int i = 0; i < 5 * round; ++i) {
                    AVFrame *f = nullptr;
                    if (v->takeFrame(&f, true) == zd::media::Ready)
                        v->releaseFrame();
                }
                break;
            case HoldingAFrame: ASSERT_TRUE(firstFrame(v)) << name; break;
            case AtTheEnd:
            case SeekAfterTheEnd:
                ASSERT_EQ(takeAll(v, [](AVFrame *) { return true; }), zd::media::EndOfInput) << name;
                if (stage == SeekAfterTheEnd)
                    d->requestSeek(d->latestStreamStart());
                break;
            default: break;
            }
            d.reset();
        }
    }
    EXPECT_TRUE(zdtest::waitFor([&] { return threadsBesidesPool() <= before; }))
        << threadsBesidesPool() << " threads besides the pool, " << before << " before";
    EXPECT_LE(ThreadedVideoDecoder::pool()->threadCount(), ThreadedVideoDecoder::pool()->maxThreads());
}

TEST_F(PipelineStress, TwentyDecodersAtOnceShareThePool)
{
    const int before = threadsAfterWarmUp();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<ThreadedVideoDecoder>> decoders;
        for (int i = 0; i < 20; ++i)
            decoders.push_back(std::make_unique<ThreadedVideoDecoder>(clipPath("short.mp4"), i, 0, options(20000)));
        // Every one opens and hands out frames while all the others hold
        // full rings: none is starved of the pool.
        for (size_t i = 0; i < decoders.size(); ++i) {
            ASSERT_TRUE(waitOpened(*decoders[i], 30000)) << "round " << round << " decoder " << i;
            ASSERT_EQ(decoders[i]->openState(), ThreadedVideoDecoder::Opened) << i;
        }
        for (size_t i = 0; i < decoders.size(); ++i) {
            int frames = 0;
            EXPECT_EQ(takeAll(
                          decoders[i]->videoStreamAt(0), [&](AVFrame *) { return ++frames < 15; }, 30000),
                      zd::media::Ready)
                << "round " << round << " decoder " << i;
        }
        // Half of them run to their end, half are destroyed mid-way.
        for (size_t i = 0; i < decoders.size(); i += 2) {
            int frames = 15;
            EXPECT_EQ(takeAll(
                          decoders[i]->videoStreamAt(0), [&](AVFrame *) { return ++frames; }, 30000),
                      zd::media::EndOfInput)
                << i;
            EXPECT_EQ(frames, 60) << i;
        }
        EXPECT_LE(ThreadedVideoDecoder::pool()->threadCount(), ThreadedVideoDecoder::pool()->maxThreads());
    }
    EXPECT_TRUE(zdtest::waitFor([&] { return threadsBesidesPool() <= before; }))
        << threadsBesidesPool() << " threads besides the pool, " << before << " before";
}

TEST_F(PipelineStress, PictureSizeChangesMidStream)
{
    ThreadedVideoDecoder d(clipPath("two_sizes.ts"), 0, 0, options());
    ASSERT_TRUE(waitOpened(d));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    std::vector<std::pair<int, int>> sizes;
    int frames = 0;
    EXPECT_EQ(takeAll(d.videoStreamAt(0),
                      [&](AVFrame *f) {
                          ++frames;
                          if (sizes.empty() || sizes.back() != std::make_pair(f->width, f->height))
                              sizes.emplace_back(f->width, f->height);
                          return f->data[0] != nullptr;
                      }),
              zd::media::EndOfInput);
    EXPECT_EQ(frames, 60);
    const std::vector<std::pair<int, int>> expected{{320, 160}, {640, 320}};
    EXPECT_EQ(sizes, expected);
}

TEST_F(PipelineStress, OnlySoundOrOnlyPicture)
{
    {
        ThreadedVideoDecoder d(clipPath("sound.m4a"), 0, 0, options());
        ASSERT_TRUE(waitOpened(d));
        ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
        EXPECT_EQ(d.videoCount(), 0);
        ASSERT_EQ(d.audioCount(), 1);
        EXPECT_EQ(d.videoStreamAt(0), nullptr);
        AudioStream *a = d.audioStreamAt(0);
        EXPECT_EQ(takeAll(a, [](AVFrame *) { return true; }), zd::media::EndOfInput);
        d.requestSeek(d.latestStreamStart() + 1000000);
        ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); }));
        EXPECT_EQ(takeAll(a, [](AVFrame *) { return true; }), zd::media::EndOfInput);
    }
    for (const char *clip : {"sound.m4a", "long.mp4"}) {
        // Through the synchronizer: a source without picture has no sets to show.
        Synchronizer sync({clipPath(clip)}, false, 0, nullptr, Synchronizer::Initial::Other, options());
        ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; })) << clip;
        ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened) << clip;
        QVector<AVFrame *> frames(1);
        float interval = 0;
        zd::media::Status code = zd::media::NotReady;
        ASSERT_TRUE(zdtest::waitFor([&] {
            code = sync.getFrames(frames, &interval);
            return code != zd::media::NotReady;
        })) << clip;
        EXPECT_EQ(code, QByteArray(clip).endsWith(".m4a") ? zd::media::EndOfInput : zd::media::Ready) << clip;
        sync.releaseFrames();
        sync.seek(1.0f);
        EXPECT_TRUE(zdtest::waitFor([&] {
            if (sync.getFrames(frames, &interval) == zd::media::Ready)
                sync.releaseFrames();
            return !sync.isSeeking();
        })) << clip;
    }
}

namespace {

// A loopback peer that sends the first part of a file, goes silent for a
// while, then sends the rest and closes.
class PausingPeer {
public:
    PausingPeer(QByteArray data, int pauseAt, int pauseMs)
        : m_data(std::move(data))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 1) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this, pauseAt, pauseMs] {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            sendAll(c, 0, pauseAt);
            for (int i = 0; i < pauseMs / 10 && !m_stop; ++i)
                QThread::msleep(10);
            sendAll(c, pauseAt, m_data.size());
            ::close(c);
        });
    }
    ~PausingPeer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    void sendAll(int c, int from, int to)
    {
        while (from < to && !m_stop) {
            const ssize_t n = ::send(c, m_data.constData() + from, size_t(to - from), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            from += int(n);
        }
    }

    QByteArray m_data;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST_F(PipelineStress, PeerStallsThenResumes)
{
    // A pause shorter than the read bound is no failure: every frame arrives.
    // The pause comes after the part that probing reads.
    QFile in(clipPath("picture.ts"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray data = in.readAll();
    PausingPeer peer(data, int(data.size() * 0.97), 2500);
    ASSERT_GT(peer.port(), 0);
    ThreadedVideoDecoder d(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options(20000, 10000));
    ASSERT_TRUE(waitOpened(d, 25000));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    int frames = 0;
    EXPECT_EQ(takeAll(
                  d.videoStreamAt(0), [&](AVFrame *) { return ++frames; }, 30000),
              zd::media::EndOfInput);
    EXPECT_EQ(frames, 660);
}

TEST_F(PipelineStress, StreamsAddedByALateProgramTable)
{
    // Over a connection the new program table comes after opening: its
    // streams have no objects, and the picture opened with plays to its end.
    QFile in(clipPath("late_stream.ts"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray data = in.readAll();
    PausingPeer peer(data, 0, 0);
    ThreadedVideoDecoder d(QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 0, 0, options(20000, 10000));
    ASSERT_TRUE(waitOpened(d, 25000));
    ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
    ASSERT_EQ(d.streamCount(), 1) << "the new table was read while probing";
    int frames = 0;
    EXPECT_EQ(takeAll(
                  d.videoStreamAt(0), [&](AVFrame *) { return ++frames; }, 30000),
              zd::media::EndOfInput);
    EXPECT_EQ(frames, 660);
}
