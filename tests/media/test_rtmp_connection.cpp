// A live output's connection made ahead of its open, against a real nginx
// ingest (its log says each publish it took) and an ingest that never answers.
#include "EncoderTestUtil.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/RtmpStreamer.h"
#include "media/encoder/VideoEncoder.h"
#include "testing/rtmp/NginxRtmpPeer.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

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
        // What a test left connecting ends with it.
        EXPECT_TRUE(zdtest::waitFor([] { return rtmp::Connection::running() == 0; }, 10000));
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
    encoder->streaming = true;
    encoder->paused = false;
    encoder->setInputTimeBase({1, 1000});
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    EncoderController *c = EncoderController::instance();
    c->setEncodingRequested(true);
    const auto cleanUp = qScopeGuard([&] {
        c->setEncodingRequested(false);
        c->finalizeEncoder(true);
        c->waitForOutputSteps();
        encoder->streaming = false;
    });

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
    encoder->streaming = true;
    encoder->paused = false;
    encoder->setInputTimeBase({1, 1000});
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    EncoderController *c = EncoderController::instance();
    c->setEncodingRequested(true);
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
    const auto cleanUp = qScopeGuard([&] {
        openGate();
        c->setEncodingRequested(false);
        c->finalizeEncoder(true);
        c->waitForOutputSteps();
        encoder->streaming = false;
    });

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

} // namespace
