// A live output's connection made ahead of its open, against a real nginx
// ingest (its log says each publish it took), an ingest that never answers,
// hostile ingests that never let a publisher open, and an impatient one.
#include "EncoderTestUtil.h"
#include "media/AudioStream.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/RtmpStreamer.h"
#include "media/encoder/VideoEncoder.h"
#include "support/LogCapture.h"
#include "testing/rtmp/NginxRtmpPeer.h"
#include "testing/stall/HostileIngest.h"
#include "testing/stall/StallingPeer.h"
#include "testing/stall/ThrottledProxy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace zdtest::encoder;

namespace {

// Opens `streamer`, writes `count` key pictures a tenth of a second apart
// and closes it: the open's result, or the close's.
int sendPictures(rtmp::Streamer &streamer, int count)
{
    if (streamer.addVideoStream(1280, 720, 2000000, {10, 1}, {1, 1000}, int(sizeof kSps), kSps, AV_CODEC_ID_H264) != 0)
        return -1;
    if (const int rc = streamer.open(); rc != 0)
        return rc;
    for (int i = 0; i < count; ++i) {
        if (const int rc = streamer.writePacket(keyFramePacket(64, i * 100).get(), 0); rc != 0)
            return rc;
    }
    return streamer.close();
}

int videoPackets(const QString &recording)
{
    return QFileInfo::exists(recording) ? int(packetsOfType(recording, "v").size()) : 0;
}

// Whether an FLV recording being written holds a picture (an H.264 unit,
// not the parameter sets): read tag by tag, at once.
bool holdsAPicture(const QString &recording)
{
    QFile f(recording);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray flv = f.readAll();
    for (int at = 13; at + 11 + 2 <= flv.size();) {
        const auto byte = [&](int i) { return int(uint8_t(flv.at(at + i))); };
        const int size = (byte(1) << 16) | (byte(2) << 8) | byte(3);
        if (byte(0) == 9 && byte(12) == 1)
            return true;
        at += 11 + size + 4;
    }
    return false;
}

// This process's resident memory, in MB.
long residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * sysconf(_SC_PAGESIZE) / (1024 * 1024) : 0;
}

// The limit of an output's open, and what a test allows past it.
constexpr qint64 kOpenLimitMs = 15000;
constexpr qint64 kOpenSlackMs = 1000;
// How long the media library may take to let go of a connection to a
// hostile ingest once interrupted (freeing what it was made to allocate):
// some 20 s, several times that under the sanitizers' allocators.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLibraryLetsGoMs = 400000;
#else
constexpr int kLibraryLetsGoMs = 60000;
#endif

class RtmpConnection : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        peer = std::make_unique<zdtest::NginxRtmpPeer>(path());
        ASSERT_TRUE(peer->ok()) << peer->log().toStdString();
    }
    void TearDown() override
    {
        // What a test left connecting ends with it (the media library may
        // take long to let go of a hostile ingest's).
        EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, kLibraryLetsGoMs));
    }
    // The controller streaming with libx264, as the player item asks for a
    // broadcast; the request and the output end with `guard`.
    static EncoderController *controller()
    {
        VideoEncoder *encoder = VideoEncoder::instance();
        encoder->streaming = true;
        encoder->paused = false;
        encoder->setInputTimeBase({1, 1000});
        EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
        EncoderController *c = EncoderController::instance();
        c->setEncodingRequested(true);
        return c;
    }
    static auto endsWithTheTest(EncoderController *c)
    {
        return qScopeGuard([c] {
            c->setEncodingRequested(false);
            c->finalizeEncoder(true);
            c->waitForOutputSteps();
            VideoEncoder::instance()->streaming = false;
        });
    }
    // The publishes of `key` the ingest took.
    int publishes(const QString &key) const { return peer->log().count(QStringLiteral("publish: name='%1'").arg(key)); }
    // The sessions the ingest has seen end.
    int disconnects() const { return peer->log().count(QStringLiteral(" disconnect,")); }
    std::unique_ptr<zdtest::NginxRtmpPeer> peer;
};

// The ingest takes the publish while the output has no picture yet; the
// output's open then sends over that connection, and the broadcast is whole.
// A connection idle for longer than an ingest may keep it is left for a new
// one (the broadcast then has two publishes). A file gets no connection.
TEST_F(RtmpConnection, TheOpenSendsOverTheConnectionMadeAhead)
{
    EXPECT_EQ(rtmp::Streamer::connectAhead(path("x.flv").toStdString()), nullptr);
    const struct {
        const char *key;
        std::chrono::milliseconds mostIdle;
        int publishes;
    } rows[] = {{"ahead", rtmp::Connection::kMostIdle, 1}, {"idle", std::chrono::milliseconds(0), 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        const QString key = QString::fromLatin1(row.key);
        const std::string url = peer->url(key).toStdString();
        auto ahead = row.mostIdle == rtmp::Connection::kMostIdle
            ? rtmp::Streamer::connectAhead(url)
            : std::make_unique<rtmp::Connection>(url, std::chrono::seconds(15), row.mostIdle);
        ASSERT_NE(ahead, nullptr);
        ASSERT_TRUE(zdtest::waitFor([&] { return publishes(key) == 1; }, 15000)) << peer->log().toStdString();
        ASSERT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 15000));
        {
            rtmp::Streamer streamer(url, std::move(ahead));
            EXPECT_EQ(sendPictures(streamer, 20), 0);
        }
        EXPECT_TRUE(zdtest::waitFor([&] { return videoPackets(peer->recording(key)) == 20; }, 15000))
            << videoPackets(peer->recording(key));
        EXPECT_EQ(publishes(key), row.publishes);
    }
}

// A connection given up while its ingest says nothing, or whose streamer
// is stopped in its open, ends at once (the open alone waits 15 s); one
// that failed leaves the open to connect again, which fails the same way.
TEST_F(RtmpConnection, AConnectionStoppedOrFailedEndsItsOpen)
{
    SilentIngest silent;
    ASSERT_TRUE(silent.ok());
    const std::string quiet = silent.url(QStringLiteral("quiet")).toStdString();
    {
        auto ahead = rtmp::Streamer::connectAhead(quiet);
        ASSERT_TRUE(silent.reached(10000));
        EXPECT_EQ(rtmp::Connection::running(), 1);
    }
    EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 10000)) << "given up";

    rtmp::Streamer waiting(quiet, rtmp::Streamer::connectAhead(quiet));
    int opened = 0;
    std::thread opener([&] { opened = sendPictures(waiting, 1); });
    EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 1; }, 10000));
    waiting.abort();
    opener.join();
    EXPECT_EQ(opened, -3);
    EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 10000)) << "stopped in its open";

    // Nobody listens on a port just let go of.
    int freePort = 0;
    {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        freePort = server.serverPort();
    }
    const std::string refused = QStringLiteral("rtmp://127.0.0.1:%1/live/x").arg(freePort).toStdString();
    rtmp::Streamer failing(refused, rtmp::Streamer::connectAhead(refused));
    EXPECT_EQ(sendPictures(failing, 1), -3);
}

// A started broadcast connects before its source shows: the ingest has its
// publish while no picture exists. A stop before the first picture ends the
// connection, and the next broadcast has its own.
TEST_F(RtmpConnection, ABroadcastConnectsWhileItsSourceLoads)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    EncoderController *c = controller();
    const auto cleanUp = endsWithTheTest(c);

    c->startEncode(peer->url(QStringLiteral("early")));
    EXPECT_TRUE(zdtest::waitFor([&] { return publishes(QStringLiteral("early")) == 1; }, 15000));
    const int ended = disconnects();
    c->finalizeEncoder(true);
    EXPECT_TRUE(zdtest::waitFor([&] { return disconnects() == ended + 1; }, 10000)) << peer->log().toStdString();

    c->startEncode(peer->url(QStringLiteral("second")));
    EXPECT_TRUE(zdtest::waitFor([&] { return publishes(QStringLiteral("second")) == 1; }, 15000));
    c->onStreamOpened();
    const Picture f = greyPicture(640, 320);
    for (int i = 0; i < 30; ++i) {
        f->pts = i * 50;
        c->submitFrame(f.get(), 1.0f);
    }
    ASSERT_TRUE(zdtest::waitFor([&] { return encoder->picturesTaken() == 30; }, 15000)) << encoder->picturesTaken();
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_TRUE(zdtest::waitFor([&] { return encoder->writer().finishingOutputs() == 0; }, 15000));
    EXPECT_TRUE(zdtest::waitFor([&] { return videoPackets(peer->recording(QStringLiteral("second"))) == 30; }, 15000))
        << videoPackets(peer->recording(QStringLiteral("second")));
    EXPECT_EQ(publishes(QStringLiteral("second")), 1);
    EXPECT_EQ(publishes(QStringLiteral("early")), 1);
}

// A broadcast connected while its source loaded opens its destination
// before the pictures held meanwhile are encoded, and they go out one by
// one. A user's stop while they do sends every picture encoded by then:
// before, the output counted as one whose destination had not opened, and
// what was encoded and still in the encoder or the writer was dropped.
TEST_F(RtmpConnection, AStopWhileTheHeldPicturesGoOutSendsWhatWasEncoded)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    EncoderController *c = controller();
    const auto cleanUp = endsWithTheTest(c);
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    const auto openGate = [&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    };
    // Ends before the output does: the steps' thread may wait at the gate.
    const auto gateOpensFirst = qScopeGuard(openGate);

    const QString key = QStringLiteral("burst");
    c->startEncode(peer->url(key));
    ASSERT_TRUE(zdtest::waitFor([&] { return publishes(key) == 1; }, 15000)) << peer->log().toStdString();
    ASSERT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 15000));
    c->onStreamOpened();
    // The output steps' thread is kept busy until every picture is held:
    // the open then encodes all of them in one burst.
    c->afterOutputEnd([&](const EncoderController::EndedOutput &) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return gateOpen; });
    });
    constexpr int kH = 960;
    constexpr int kHeld = 60;
    const Picture f = greyPicture(1920, kH);
    uint32_t seed = 5;
    for (int i = 0; i < kHeld; ++i) {
        // Noise of its own in every picture: x264 takes a while over each.
        for (size_t b = 0; b < size_t(f->linesize[0]) * kH; ++b)
            f->data[0][b] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        f->pts = i * 50;
        c->submitFrame(f.get(), 1.0f);
    }
    ASSERT_EQ(c->heldPictures(), kHeld);
    openGate();
    ASSERT_TRUE(zdtest::waitFor([&] { return encoder->picturesTaken() >= 3; }, 30000));
    c->finalizeEncoder(false); // the user's stop: what was encoded is sent
    const int takenAtStop = encoder->picturesTaken();
    c->waitForOutputSteps();
    EXPECT_LT(takenAtStop, kHeld) << "the stop came after the burst";
    EXPECT_TRUE(zdtest::waitFor([&] { return encoder->writer().finishingOutputs() == 0; }, 15000));
    const QString recording = peer->recording(key);
    const int taken = encoder->picturesTaken();
    EXPECT_GE(taken, takenAtStop);
    EXPECT_TRUE(zdtest::waitFor([&] { return videoPackets(recording) == taken; }, 15000))
        << videoPackets(recording) << " of " << taken << " encoded pictures reached the ingest";
    EXPECT_EQ(publishes(key), 1);
}

// Every ingest that completes no publish: the open gives up within its
// limit, whatever the media library still does with the connection (which
// its own thread then ends), and memory stays bounded. Before, against the
// huge messages the open ended 40 s after its start. All at once: each open
// has its own limit.
TEST_F(RtmpConnection, AnOpenGivesUpOnEveryHostileIngestWithinItsLimit)
{
    using Kind = zdtest::HostileIngest::Kind;
    const struct {
        const char *name;
        Kind kind;
    } rows[] = {{"never answers", Kind::NeverAnswers},        {"garbage", Kind::Garbage},
                {"byte by byte", Kind::ByteByByte},           {"huge chunk size", Kind::HugeChunkSize},
                {"huge message headers", Kind::HugeMessages}, {"endless pings", Kind::EndlessPings}};
    struct Run {
        std::unique_ptr<zdtest::HostileIngest> ingest;
        int rc = 0;
        qint64 ms = 0;
    };
    std::vector<Run> runs;
    for (const auto &row : rows) {
        runs.push_back({std::make_unique<zdtest::HostileIngest>(row.kind)});
        ASSERT_TRUE(runs.back().ingest->ok()) << row.name;
    }
    const long before = residentMb();
    std::vector<std::thread> openers;
    for (Run &run : runs) {
        openers.emplace_back([&run] {
            const std::string url = run.ingest->url(QStringLiteral("key")).toStdString();
            rtmp::Streamer streamer(url, rtmp::Streamer::connectAhead(url));
            QElapsedTimer opening;
            opening.start();
            run.rc = sendPictures(streamer, 1);
            run.ms = opening.elapsed();
        });
    }
    for (std::thread &t : openers)
        t.join();
    const long opened = residentMb();
    QElapsedTimer ending;
    ending.start();
    zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, kLibraryLetsGoMs);
    qInfo() << "resident memory" << before << "MB before," << opened << "MB as the opens gave up," << residentMb()
            << "MB once their threads ended" << ending.elapsed() << "ms later";
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        qInfo() << rows[i].name << "- the open gave up after" << runs[i].ms << "ms";
        EXPECT_EQ(runs[i].rc, -3);
        EXPECT_LT(runs[i].ms, kOpenLimitMs + kOpenSlackMs);
        EXPECT_GE(runs[i].ingest->accepted(), 1);
    }
    // A hostile ingest makes the media library allocate what it announces;
    // bounded by the connections it may still hold.
    EXPECT_LT(opened - before, 1024);
}

// A broadcast to an ingest that floods its connection with huge message
// headers fails within the open's limit; one stopped there holds no later
// broadcast: the next one's first picture reaches a working ingest within
// 2 s of its start. Before, the open failed after 40 s, and the next
// broadcast's first picture came 10-15 s after its start.
TEST_F(RtmpConnection, AHostileIngestHoldsNoBroadcastPastItsLimitOrItsStop)
{
    zdtest::HostileIngest hostile(zdtest::HostileIngest::Kind::HugeMessages);
    ASSERT_TRUE(hostile.ok());
    EncoderController *c = controller();
    const auto cleanUp = endsWithTheTest(c);
    QSignalSpy openError(EditorSettings::instance(), &EditorSettings::openOutputError);
    const Picture f = greyPicture(640, 320);
    int64_t pts = 0;
    const auto submit = [&] {
        f->pts = pts;
        pts += 33;
        c->submitFrame(f.get(), 1.0f);
    };

    // Stopped once the ingest has announced many huge messages (the media
    // library took each), then a broadcast to nginx at once.
    const int announced = hostile.announced();
    c->startEncode(hostile.url(QStringLiteral("stopped")));
    c->onStreamOpened();
    submit();
    QElapsedTimer flooding;
    flooding.start();
    // Some 8 s on a quiet machine; a busy one is stopped a little before
    // its open's limit all the same.
    zdtest::waitFor([&] { return hostile.announced() > announced + 50000; }, kOpenLimitMs - 5000);
    ASSERT_GT(hostile.announced(), announced + 10000);
    qInfo() << "the ingest announced" << hostile.announced() - announced << "huge messages in" << flooding.elapsed()
            << "ms";
    c->finalizeEncoder(false);
    QElapsedTimer starting;
    starting.start();
    c->startEncode(peer->url(QStringLiteral("next")));
    c->onStreamOpened();
    const QString rec = peer->recording(QStringLiteral("next"));
    while (!holdsAPicture(rec) && starting.elapsed() < 30000) {
        submit();
        zdtest::waitFor([&] { return holdsAPicture(rec); }, 33);
    }
    const qint64 firstPictureMs = starting.elapsed();
    qInfo() << "the next broadcast's first picture reached the ingest" << firstPictureMs << "ms after its start";
    EXPECT_LT(firstPictureMs, 2000);
    EXPECT_EQ(openError.count(), 0);

    // Left to itself (the stopped one's connection may still be ending).
    c->startEncode(hostile.url(QStringLiteral("left")));
    c->onStreamOpened();
    submit();
    // From the writer's open of this output (its encoder is set up before).
    StreamerWorker &writer = VideoEncoder::instance()->writer();
    ASSERT_TRUE(
        zdtest::waitFor([&] { return writer.output()->id() == c->outputNumber() && writer.openTried(); }, 30000));
    QElapsedTimer opening;
    opening.start();
    ASSERT_TRUE(zdtest::waitFor([&] { return openError.count() > 0; }, 60000));
    EXPECT_LT(opening.elapsed(), kOpenLimitMs + kOpenSlackMs);
    EXPECT_EQ(openError.count(), 1);
}

// A stop while the open waits on an ingest that accepts and never answers:
// nothing is dialled after the stop. Before, the open dialled the stopped
// output's ingest afresh, 17 ms to 3 s after the stop.
TEST_F(RtmpConnection, AStoppedOutputDialsNothing)
{
    zdtest::StallingPeer silent;
    ASSERT_TRUE(silent.ok());
    EncoderController *c = controller();
    const auto cleanUp = endsWithTheTest(c);
    c->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/key").arg(silent.port()));
    c->onStreamOpened();
    const Picture f = greyPicture(640, 320);
    c->submitFrame(f.get(), 1.0f);
    ASSERT_TRUE(zdtest::waitFor([&] { return silent.accepted() == 1; }, 10000));
    ASSERT_TRUE(zdtest::waitFor([] { return VideoEncoder::instance()->writer().openTried(); }, 10000));
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 10000));
    // A connection of the test's own, accepted after any made before it.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(silent.port()));
    ASSERT_TRUE(probe.waitForConnected(10000));
    ASSERT_TRUE(zdtest::waitFor([&] { return silent.acceptedFrom(probe.localPort()); }, 10000));
    EXPECT_EQ(silent.accepted(), 2) << "the ingest was dialled after the stop";
}

// An ingest that resets a publisher which has sent no media for 1.5 s (its
// first connection only), and a source whose first picture comes later:
// the output dials afresh, and the broadcast is whole at the ingest, with
// its sound. Before, the output opened on the dead connection and failed
// after five writes ("Connection reset by peer"), with nothing sent.
TEST_F(RtmpConnection, AnIngestThatDropsASilentPublisherGetsTheWholeBroadcast)
{
    zdtest::ThrottledProxy impatient(peer->port());
    impatient.resetFirstWhenSilentFor(1500);
    ASSERT_TRUE(impatient.ok());
    const Input input = openSoundClip(path("sound.m4a"));
    ASSERT_TRUE(input);
    const AVRational soundTb = input->streams[0]->time_base;
    const Picture chunk = silentChunk();
    ASSERT_TRUE(chunk);
    AudioStream sound(input.get(), 0, 0);
    EncoderController *c = controller();
    const auto cleanUp = endsWithTheTest(c);
    LogCapture log;

    c->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/late").arg(impatient.port()));
    c->onStreamInited(&sound);
    // The ingest has dropped the connection made ahead: the source's first
    // picture comes only now.
    ASSERT_TRUE(zdtest::waitFor([&] { return impatient.accepted() == 1 && impatient.connections() == 0; }, 15000));
    c->onStreamOpened();
    constexpr int kPictures = 30;
    const Picture f = greyPicture(640, 320);
    for (int i = 0; i < kPictures; ++i) {
        for (int64_t t = i * 50; t < (i + 1) * 50; t += 20) {
            chunk->pts = av_rescale_q(t, {1, 1000}, soundTb);
            VideoEncoder::instance()->encodeAudioFrame(chunk.get());
        }
        paintLuma(f.get(), i * 7);
        f->pts = i * 50;
        c->submitFrame(f.get(), 1.0f);
    }
    ASSERT_TRUE(zdtest::waitFor([] { return VideoEncoder::instance()->picturesTaken() == kPictures; }, 15000));
    c->finalizeEncoder(false);
    c->waitForOutputSteps();
    EXPECT_TRUE(zdtest::waitFor([] { return VideoEncoder::instance()->writer().finishingOutputs() == 0; }, 15000));

    const QString rec = peer->recording(QStringLiteral("late"));
    EXPECT_TRUE(zdtest::waitFor([&] { return videoPackets(rec) == kPictures; }, 15000)) << videoPackets(rec);
    const QJsonArray video = packetsOfType(rec, "v");
    const QJsonArray audio = packetsOfType(rec, "a");
    ASSERT_FALSE(video.isEmpty());
    ASSERT_FALSE(audio.isEmpty());
    const auto dts = [](const QJsonArray &packets, int i) {
        return packets.at(i).toObject().value("dts_time").toString().toDouble();
    };
    EXPECT_NEAR(dts(audio, 0), dts(video, 0), 0.1);
    EXPECT_NEAR(dts(audio, int(audio.size()) - 1), dts(video, int(video.size()) - 1), 0.1);
    EXPECT_TRUE(log.matching(QStringLiteral("failed writes in a row")).isEmpty());
    EXPECT_EQ(impatient.accepted(), 2);
}

// An ingest that resets its first publisher when it sends again after a
// silence, as one that drops silent publishers may do just as the media
// begins (after the open found the connection standing): the output dials
// once more, within the open's limit, and the ingest has every picture.
// Before, the header went into the dead connection and the writes failed.
TEST_F(RtmpConnection, AConnectionDroppedAtTheFirstMediaIsDialledOnceMore)
{
    zdtest::ThrottledProxy impatient(peer->port());
    impatient.resetFirstWhenSilentFor(500, true);
    ASSERT_TRUE(impatient.ok());
    const QString key = QStringLiteral("again");
    const std::string url = QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(impatient.port()).arg(key).toStdString();
    {
        rtmp::Streamer streamer(url, rtmp::Streamer::connectAhead(url));
        ASSERT_TRUE(zdtest::waitFor([&] { return publishes(key) == 1; }, 15000)) << peer->log().toStdString();
        ASSERT_TRUE(zdtest::waitFor([&] { return impatient.firstQuietMs() > 600; }, 15000));
        ASSERT_EQ(
            streamer.addVideoStream(1280, 720, 2000000, {10, 1}, {1, 1000}, int(sizeof kSps), kSps, AV_CODEC_ID_H264),
            0);
        ASSERT_EQ(streamer.open(), 0);
        // The ingest has reset the connection the header went into (the
        // open may have seen it already and dialled once more).
        ASSERT_TRUE(zdtest::waitFor([&] { return impatient.firstQuietMs() == 0; }, 15000));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(streamer.writePacket(keyFramePacket(64, i * 100).get(), 0), 0) << "picture " << i;
        EXPECT_EQ(streamer.close(), 0);
    }
    EXPECT_TRUE(zdtest::waitFor([&] { return videoPackets(peer->recording(key)) == 20; }, 15000))
        << videoPackets(peer->recording(key));
    EXPECT_EQ(impatient.accepted(), 2);
    EXPECT_EQ(publishes(key), 2);
}

} // namespace
