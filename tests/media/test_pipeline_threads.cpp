// The pipeline's threads under load: seeking while both rings are full, an
// input with many streams next to another decoder, and inputs that carry no
// stream at all. Clips are made by ffmpeg for the test.
#include "MediaTestUtil.h"

#include "media/AudioStream.h"
#include "media/Synchronizer.h"
#include "media/events/EventQueue.h"

#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zdtest::media::AudioDrain;
using zdtest::media::takeAll;
using zdtest::media::waitOpened;

namespace {

DecoderOptions options(int openTimeoutMs = 30000)
{
    DecoderOptions o;
    o.connectOrder = 2;
    o.openTimeoutMs = openTimeoutMs;
    return o;
}

// Lives from SetUpTestSuite to TearDownTestSuite. clipPath() dereferences it, so no path may be
// asked for outside that span. Deleting it removes the directory with the clips in it.
QTemporaryDir *g_dir = nullptr;

QString clipPath(const QString &name)
{
    return g_dir->filePath(name);
}

// 12 s of small video (360 frames at 30 fps: more packets than the packet ring
// holds) with `audioStreams` mono 48 kHz tones of their own.
void makeClip(const QString &name, int audioStreams)
{
    // The picture is ffmpeg's input 0, so tone i becomes input i + 1; the -map arguments below
    // rely on that order.
    QStringList args{
        "-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=320x160:rate=30"};
    for (int i = 0; i < audioStreams; ++i)
        args << "-f"
             << "lavfi"
             << "-i" << QStringLiteral("sine=frequency=%1:sample_rate=48000").arg(300 + 100 * i);
    // Standing after the inputs, -t limits the output, which ends the otherwise endless generators
    // at 12 s: 12 * 30 = 360 frames, the number the tests count on.
    args << "-t"
         << "12"
         << "-map"
         << "0:v";
    for (int i = 0; i < audioStreams; ++i)
        args << "-map" << QStringLiteral("%1:a").arg(i + 1);
    args << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-g"
         << "30"
         << "-pix_fmt"
         << "yuv420p";
    if (audioStreams > 0)
        args << "-c:a"
             << "aac"
             << "-ac"
             << "1"
             << "-b:a"
             << "32k";
    args << clipPath(name);
    QByteArray err;
    ASSERT_EQ(zdtest::runTool("ffmpeg", args, nullptr, &err), 0) << err.toStdString();
}

class PipelineThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = new QTemporaryDir;
        makeClip("long.mp4", 0);
        makeClip("ten_streams.mkv", 9);
    }
    static void TearDownTestSuite()
    {
        delete g_dir;
        g_dir = nullptr;
    }
};

} // namespace

TEST_F(PipelineThreads, SeekDuringPlaybackWithFullRingsFinishesAtTheTarget)
{
    // Both rings fill while the sets are shown at the clip's pace; then a
    // seek must still finish and show the new position.
    for (const float pacedSeconds : {1.0f, 2.0f}) {
        Synchronizer sync({clipPath("long.mp4")}, false, 0, nullptr, Synchronizer::Initial::Other, options());
        ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; }));
        ASSERT_EQ(sync.openState(), ThreadedVideoDecoder::Opened);
        QVector<AVFrame *> frames(1);
        float interval = 0;
        int sets = 0;
        QElapsedTimer clock;
        clock.start();
        // Milliseconds since the clock's start at which the next set may be taken. Intervals are
        // added up, not measured from the last showing, so a late poll does not delay later sets:
        // at 30 fps they fall due at 0, 33.3, 66.7 and so on.
        double due = 0;
        while (clock.elapsed() < pacedSeconds * 1000) {
            if (clock.elapsed() < due) {
                QThread::msleep(2);
                continue;
            }
            if (sync.getFrames(frames, &interval) == zd::media::Ready) {
                ++sets;
                due += interval * 1000.0;
                sync.releaseFrames();
            }
        }
        ASSERT_GT(sets, 10);
        // No set is taken during this wait, so nothing makes room and the packets pile up. After 2
        // s about 60 of the 360 frames are shown, which leaves some 300 to fill the rings.
        ASSERT_TRUE(zdtest::waitFor([&] { return sync.decoderAt(0)->videoStreamAt(0)->packetsWaiting() > 90; }))
            << "the packet ring never filled: the clip is too short to show the fault";

        sync.seek(6.0f);
        zd::media::Status code = zd::media::NotReady;
        // The wait ends on any status but NotReady, so a failure shows up at once through code and
        // not as a 20 s timeout.
        const bool shown = zdtest::waitFor(
            [&] {
                code = sync.getFrames(frames, &interval);
                return code != zd::media::NotReady;
            },
            20000);
        ASSERT_TRUE(shown) << "the seek never finished (paced " << pacedSeconds << " s)";
        ASSERT_EQ(code, zd::media::Ready);
        EXPECT_FALSE(sync.isSeeking());
        // The 0.05 s allowed is one and a half frames at 30 fps, far from the 1 s or 2 s where
        // playback stood before the seek.
        EXPECT_NEAR(sync.position(), 6.0, 0.05) << "the first set after the seek is from the new position";
        sync.releaseFrames();

        // And playback goes on from there to the end, frame after frame.
        int after = 1;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                code = sync.getFrames(frames, &interval);
                if (code == zd::media::Ready) {
                    ++after;
                    sync.releaseFrames();
                }
                return code != zd::media::Ready && code != zd::media::NotReady;
            },
            20000));
        EXPECT_EQ(code, zd::media::EndOfInput);
        // From 6 s to 12 s there are 6 * 30 = 180 frames. The count started at 1 for the set
        // already shown, so a frame lost or shown twice changes the sum.
        EXPECT_EQ(after, 180);
    }
}

TEST_F(PipelineThreads, SeekFinishedBetweenTwoCallsStillShowsTheNewPosition)
{
    // The seek may be over before the driver asks again: the first set shown
    // must still be the new position's, not frames matched against the old one.
    struct Case {
        const char *name;
        bool playToTheEnd;
        float target;
    };
    // One case seeks back from 12 s to 0, the other forward from about 1 s (30 sets) to 6 s, so in
    // both the old position lies far outside the tolerance.
    const Case cases[] = {{"restart after the end", true, 0.0f}, {"jump while playing", false, 6.0f}};
    for (const Case &c : cases) {
        Synchronizer sync({clipPath("long.mp4")}, false, 0, nullptr, Synchronizer::Initial::Other, options());
        ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; }));
        QVector<AVFrame *> frames(1);
        float interval = 0;
        zd::media::Status code = zd::media::NotReady;
        int sets = 0;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                code = sync.getFrames(frames, &interval);
                if (code == zd::media::Ready) {
                    ++sets;
                    sync.releaseFrames();
                }
                return c.playToTheEnd ? code == zd::media::EndOfInput : sets >= 30;
            },
            20000))
            << c.name;
        sync.seek(c.target);
        // The decoder is watched directly and getFrames() is not called meanwhile, so the seek is
        // over before the synchronizer is asked again. Polling getFrames() here would let it run
        // during the seek and miss the case.
        ASSERT_TRUE(zdtest::waitFor([&] { return !sync.decoderAt(0)->seekPending(); })) << c.name;
        ASSERT_TRUE(zdtest::waitFor([&] {
            code = sync.getFrames(frames, &interval);
            return code != zd::media::NotReady;
        })) << c.name;
        ASSERT_EQ(code, zd::media::Ready) << c.name;
        EXPECT_NEAR(sync.position(), c.target, 0.05) << c.name;
        sync.releaseFrames();
    }
}

TEST_F(PipelineThreads, SeekWithAFullFrameRingNeverShowsAnOldFrame)
{
    // With the frame ring full, the seek finishes whether or not the consumer
    // holds a frame; the first frame taken afterwards is from the target.
    for (const bool holding : {false, true}) {
        ThreadedVideoDecoder d(clipPath("long.mp4"), 0, 0, options());
        ASSERT_TRUE(waitOpened(d));
        VideoStream *v = d.videoStreamAt(0);
        AVFrame *held = nullptr;
        if (holding) {
            ASSERT_TRUE(zdtest::waitFor([&] { return v->takeFrame(&held, false) == zd::media::Ready; }));
        }
        // A held frame no longer counts as waiting, so nine waiting and one held make the same ten
        // as in the other case.
        ASSERT_TRUE(zdtest::waitFor([&] { return v->framesWaiting() >= (holding ? 9 : 10); }));
        // Both pts and target count microseconds: 6000000 is 6 s past the first frame, the middle
        // of the clip.
        const int64_t target = d.latestStreamStart() + 6000000;
        d.requestSeek(target);
        // No frame is taken or released while this waits, so the seek has to get through without
        // help from the consumer.
        ASSERT_TRUE(zdtest::waitFor([&] { return !d.seekPending(); })) << "holding " << holding;
        if (holding) {
            EXPECT_EQ(held->pts, d.latestStreamStart()); // still the consumer's, untouched
            v->releaseFrame();
        }
        AVFrame *f = nullptr;
        ASSERT_TRUE(zdtest::waitFor([&] { return v->takeFrame(&f, false) == zd::media::Ready; }));
        // At about 33333 microseconds a frame, the window admits the target's frame and a few
        // after it, while frames queued before the seek, near the clip's start, fall below the
        // lower bound.
        EXPECT_GE(f->pts, target - 1000) << "holding " << holding;
        EXPECT_LT(f->pts, target + 100000) << "holding " << holding;
        v->releaseFrame();
    }
}

TEST_F(PipelineThreads, TenStreamsPlayToTheEndWhileAnotherDecoderOpens)
{
    ThreadedVideoDecoder many(clipPath("ten_streams.mkv"), 0, 0, options());
    ASSERT_TRUE(waitOpened(many));
    ASSERT_EQ(many.openState(), ThreadedVideoDecoder::Opened);
    ASSERT_EQ(many.videoCount(), 1);
    ASSERT_EQ(many.audioCount(), 9);
    // Declared after the decoder, so the drains are destroyed first and do not outlive the streams
    // they were given.
    std::vector<std::unique_ptr<AudioDrain>> drains;
    for (int i = 0; i < many.audioCount(); ++i)
        drains.push_back(std::make_unique<AudioDrain>(many.audioStreamAt(i)));

    // Take a third of the video, then open another input next to it.
    int frames = 0;
    // The callback returns false on frame 120, which ends the taking. From here on no video is
    // taken from this decoder until the other one has opened and delivered its frames.
    takeAll(many.videoStreamAt(0), [&](AVFrame *) { return ++frames < 120; });
    ASSERT_EQ(frames, 120);
    ThreadedVideoDecoder other(zdtest::mediaPath("dfisheye.mp4"), 1, 0, options(5000));
    ASSERT_TRUE(waitOpened(other, 15000)) << "the other decoder never got to open";
    EXPECT_EQ(other.openState(), ThreadedVideoDecoder::Opened);
    AudioDrain otherAudio(other.audioStreamAt(0));
    int otherFrames = 0;
    EXPECT_EQ(takeAll(other.videoStreamAt(0), [&](AVFrame *) { return ++otherFrames < 30; }), zd::media::Ready);

    // The callback returns the running count, which is never zero here and so means go on. It
    // continues from 120 and must reach 360, which shows that the pause lost no frame.
    EXPECT_EQ(takeAll(
                  many.videoStreamAt(0), [&](AVFrame *) { return ++frames; }, 30000),
              zd::media::EndOfInput);
    EXPECT_EQ(frames, 360);
    for (int i = 0; i < many.audioCount(); ++i)
        EXPECT_TRUE(zdtest::waitFor([&] { return many.audioStreamAt(i)->isEnded(); })) << "audio " << i;
}

namespace {

// An RTSP peer on loopback that answers every request with 200 and, to
// DESCRIBE, a session description that names no media.
class JunkSdpPeer {
public:
    // Port 0 lets the system pick a free port, which getsockname() reads back; if a step fails,
    // m_port stays 0 and the test stops at its check of port(). Listening starts before the
    // constructor returns, so a client can connect at once.
    JunkSdpPeer()
    {
        // Close-on-exec keeps the socket out of the ffmpeg processes that the test starts while
        // the peer is running.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 8) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~JunkSdpPeer()
    {
        // The order matters: an idle thread sees the flag within one poll timeout of 50 ms, and
        // only after the join may the listening socket be closed, since serve() polls and accepts
        // on it until then.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int described() const { return m_described.load(); }

private:
    // One thread serves all connections. Entry 0 of fds is the listener and entry i belongs to
    // clients[i - 1] and pending[i - 1]. Clients are not removed while the loop runs, which keeps
    // these indexes matched.
    void serve()
    {
        std::vector<int> clients;
        std::vector<QByteArray> pending;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                // A new client is not in this round's fds, so the loop below does not touch it; it
                // is polled from the next round on.
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    pending.emplace_back();
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                QByteArray &in = pending[i - 1];
                // TCP keeps no message borders: a request may arrive in pieces, or several in one
                // read. The bytes gather per client and are cut at each blank line; an incomplete
                // rest stays for the next read.
                in.append(buf, int(n));
                int end;
                while ((end = in.indexOf("\r\n\r\n")) >= 0) {
                    answer(fds[i].fd, in.left(end));
                    in.remove(0, end + 4);
                }
            }
        }
        for (int c : clients)
            ::close(c);
    }
    void answer(int fd, const QByteArray &request)
    {
        QByteArray cseq = "0";
        for (const QByteArray &line : request.split('\n')) {
            // The reply must carry the request's CSeq. Header names ignore case, mid(5) skips the
            // name with its colon, and trimmed() drops the space and the carriage return that
            // split() leaves, so "CSeq: 2" gives 2.
            if (line.toLower().startsWith("cseq:"))
                cseq = line.mid(5).trimmed();
        }
        QByteArray body;
        QByteArray reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: 12345678\r\n";
        if (request.startsWith("OPTIONS"))
            reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
        if (request.startsWith("DESCRIBE")) {
            ++m_described;
            body = "v=0\r\nthis is no session description\r\n~~~\r\n";
            reply += "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/junk/\r\n";
        }
        // Requests other than DESCRIBE get an empty body and a length of 0. MSG_NOSIGNAL makes
        // sending to a client that has gone an error, not a signal that ends the test program.
        reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_described{0};
    std::thread m_thread;
};

// The fast-start copy of the test clip cut right after the movie header: the
// index is there but every track of it is gone.
QString writeCutIndexCopy()
{
    QFile in(zdtest::mediaPath("dfisheye_faststart.mp4"));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = in.read(65536);
    const int mvhd = head.indexOf("mvhd");
    // Covers a name not found (-1) as well as one too near the start to have a size before it.
    if (mvhd < 4)
        return {};
    // An MP4 box begins with a four-byte big-endian size that counts the whole box, then its type,
    // so the box starts 4 bytes before the name. With mvhd at offset 44 and a size of 108, the
    // copy ends at 44 - 4 + 108 = 148.
    const uchar *p = reinterpret_cast<const uchar *>(head.constData()) + mvhd - 4;
    const int size = int((uint(p[0]) << 24) | (uint(p[1]) << 16) | (uint(p[2]) << 8) | p[3]);
    const QString path = clipPath("cut_index.mp4");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(head.left(mvhd - 4 + size)) < 0)
        return {};
    return path;
}

// Subtitles alone, in the container `extension` names.
QString writeSubtitlesOnly(const QString &extension)
{
    const QString srt = clipPath("cues.srt");
    QFile cues(srt);
    if (!cues.open(QIODevice::WriteOnly)
        || cues.write("1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n2\n00:00:02,000 --> 00:00:04,000\nsecond\n") < 0)
        return {};
    // Closed before ffmpeg runs, since another process reads the file and the buffered text has to
    // be written out by then.
    cues.close();
    const QString path = clipPath("subtitles_only." + extension);
    const QStringList args{"-hide_banner",
                           "-loglevel",
                           "error",
                           "-y",
                           "-nostdin",
                           "-i",
                           srt,
                           "-c:s",
                           extension == "mp4" ? "mov_text" : "srt",
                           path};
    return zdtest::runTool("ffmpeg", args) == 0 ? path : QString();
}

// A PCM WAV file whose header declares `rate` samples a second.
QString writeWav(const QString &name, quint32 rate)
{
    QByteArray header;
    // WAV numbers are little-endian: the lowest byte goes first, so 0x7fffffff is written as ff ff
    // ff 7f.
    auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            header.append(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](quint16 v) {
        header.append(char(v & 0xff));
        header.append(char(v >> 8));
    };
    const QByteArray samples(4800, '\0');
    header.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's header make 36, and 4800 bytes of samples bring it to 4836.
    u32(quint32(36 + samples.size()));
    header.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(rate);
    // Bytes per second at 2 bytes a sample. The rate the test passes, 0x7fffffff, gives
    // 0xfffffffe, which still fits the 32-bit field.
    u32(rate * 2);
    u16(2);
    u16(16);
    header.append("data");
    u32(quint32(samples.size()));
    const QString path = clipPath(name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(header + samples) < 0)
        return {};
    return path;
}

} // namespace

TEST_F(PipelineThreads, InputsWithoutStreamsFailToOpen)
{
    JunkSdpPeer peer;
    ASSERT_GT(peer.port(), 0);
    const QString cut = writeCutIndexCopy();
    ASSERT_FALSE(cut.isEmpty());
    // Inputs that open but hold nothing to show or play fail like those
    // without any stream.
    const QString subtitlesMp4 = writeSubtitlesOnly("mp4"), subtitlesMkv = writeSubtitlesOnly("mkv");
    // (A header declaring 2^31 or more is refused by the demuxer itself.)
    const QString wavMax = writeWav("rate_max.wav", 0x7fffffffu);
    for (const QString &made : {subtitlesMp4, subtitlesMkv, wavMax})
        ASSERT_FALSE(made.isEmpty());
    const std::pair<const char *, QString> cases[] = {
        {"junk session description", QStringLiteral("rtsp://127.0.0.1:%1/junk").arg(peer.port())},
        {"index cut after the movie header", cut},
        {"subtitles only, MP4", subtitlesMp4},
        {"subtitles only, Matroska", subtitlesMkv},
        {"WAV declaring 2^31-1 Hz", wavMax},
    };
    for (const auto &[name, address] : cases) {
        // Overwritten before each case, so the check below cannot pass on the state that the case
        // before left behind.
        EventQueue::instance()->lastPlaybackState = 9;
        ThreadedVideoDecoder d(address, 0, 0, options(10000));
        ASSERT_TRUE(waitOpened(d)) << name;
        EXPECT_EQ(d.openState(), ThreadedVideoDecoder::OpenFailed) << name;
        EXPECT_EQ(EventQueue::instance()->lastPlaybackState, EventQueue::PlaybackOpenFailed) << name;
        EXPECT_EQ(d.streamCount(), 0) << name;

        // Through the synchronizer the source fails; it is not taken for live.
        Synchronizer sync({address}, false, 0, nullptr, Synchronizer::Initial::Other, options(10000));
        ASSERT_TRUE(zdtest::waitFor([&] { return sync.openState() != ThreadedVideoDecoder::OpenPending; })) << name;
        EXPECT_EQ(sync.openState(), ThreadedVideoDecoder::OpenFailed) << name;
        QVector<AVFrame *> frames;
        float interval = 0;
        EXPECT_EQ(sync.getFrames(frames, &interval), zd::media::OpenFailed) << name;
    }
    // Shows that a client got as far as asking for the session description, so the junk case did
    // not fail merely for want of a connection.
    EXPECT_GE(peer.described(), 1);
}
