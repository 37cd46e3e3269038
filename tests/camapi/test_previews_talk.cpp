// Camera previews and talk audio against simulated cameras on loopback:
// previews through getPreview and the camera's own HTTP picture, talk over
// the camera's talk port with the test environment's null sound devices.

#include "camapi/AudioStreamer.h"
#include "camapi/TCPPreviewThread.h"

#include "support/LogCapture.h"
#include "support/MetaOrder.h"
#include "support/TestSupport.h"

#include "SimCam.h"

#include <QCryptographicHash>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A 1920x1080 frame: red, with its central 1280x720 green.
QString writeFrame(const QTemporaryDir &dir)
{
    QImage frame(1920, 1080, QImage::Format_RGB32);
    frame.fill(Qt::red);
    for (int y = 180; y < 900; ++y)
        for (int x = 320; x < 1600; ++x)
            frame.setPixel(x, y, qRgb(0, 255, 0));
    const QString path = dir.filePath("frame.jpg");
    frame.save(path, "JPEG", 95);
    return path;
}

CameraRecord record(quint32 id, const QString &ip, const QString &code)
{
    CameraRecord r;
    r.id = id;
    r.settings.about.IpAddress = ip;
    r.settings.bluetoothPassword = code;
    return r;
}

} // namespace

TEST(Previews, ThreeCamerasTheSecondOffGiveTwoCentredThumbnails)
{
    QTemporaryDir dir;
    const QString frame = writeFrame(dir);
    std::vector<std::unique_ptr<zd::simcam::SimCam>> cams;
    int port = 0;
    for (const char *address : {"127.0.0.2", "127.0.0.4"}) {
        zd::simcam::SimCamOptions o;
        o.listenAddress = address;
        o.port = port;
        o.code = std::string("CODE") + address[8];
        o.previewFile = frame.toStdString();
        cams.push_back(std::make_unique<zd::simcam::SimCam>(o));
        ASSERT_TRUE(cams.back()->start()) << cams.back()->error();
        port = cams.back()->port();
    }
    QMap<QString, QImage> images;
    QMap<quint32, QString> thumbs;
    int clears = 0;
    TCPPreviewThread previews;
    previews.setCameraPort(port);
    previews.setStepMs(2000);
    previews.setSinks([&](const QString &id, const QImage &p) { images[id] = p; },
                      [&](quint32 id, const QString &url) { thumbs[id] = url; }, [&] { ++clears; });
    QSignalSpy done(&previews, &TCPPreviewThread::previewRecieved);
    previews.updatePreviews(
        {record(1, "127.0.0.2", "CODE2"), record(2, "127.0.0.3", "CODE3"), record(3, "127.0.0.4", "CODE4")});
    ASSERT_TRUE(zdtest::waitFor([&] { return done.count() == 1; }, 20000));
    EXPECT_EQ(clears, 1);
    ASSERT_EQ(thumbs.size(), 2);
    const QString url1 = QStringLiteral("http://127.0.0.2:%1/preview/0.jpg").arg(cams[0]->previewPort());
    const QString id1 = TCPPreviewThread::pictureId(url1);
    EXPECT_EQ(id1.size(), 32);
    EXPECT_EQ(id1, QString::fromLatin1(QCryptographicHash::hash(url1.toUtf8(), QCryptographicHash::Md5).toHex()));
    EXPECT_EQ(thumbs.value(1), "image://streamimages/" + id1);
    EXPECT_FALSE(thumbs.contains(2));
    EXPECT_TRUE(thumbs.value(3).startsWith("image://streamimages/"));
    const QImage centre = images.value(id1);
    ASSERT_EQ(centre.size(), QSize(1280, 720));
    for (const QPoint &p : {QPoint(2, 2), QPoint(640, 360), QPoint(1277, 717)}) {
        const QColor c = centre.pixelColor(p);
        EXPECT_GT(c.green(), 200) << p.x() << "," << p.y();
        EXPECT_LT(c.red(), 60) << p.x() << "," << p.y();
    }
    EXPECT_EQ(done.count(), 1);

    // The same address gives the same id on the next pass; an empty list
    // ends at once.
    thumbs.clear();
    previews.updatePreviews({record(1, "127.0.0.2", "CODE2")});
    ASSERT_TRUE(zdtest::waitFor([&] { return done.count() == 2; }, 20000));
    EXPECT_EQ(thumbs.value(1), "image://streamimages/" + id1);
    previews.updatePreviews({});
    EXPECT_EQ(done.count(), 3);
}

TEST(Previews, StopEndsThePassQuietlyAndRefusedOrForeignPicturesAreSkipped)
{
    QTemporaryDir dir;
    zd::simcam::SimCamOptions o;
    o.previewFile = writeFrame(dir).toStdString();
    o.code = "RIGHT";
    zd::simcam::SimCam cam(o);
    ASSERT_TRUE(cam.start());
    QMap<quint32, QString> thumbs;
    TCPPreviewThread previews;
    previews.setCameraPort(cam.port());
    previews.setStepMs(1500);
    previews.setSinks([](const QString &, const QImage &) {}, [&](quint32 id, const QString &u) { thumbs[id] = u; },
                      [] {});
    QSignalSpy done(&previews, &TCPPreviewThread::previewRecieved);
    // A wrong code: no thumbnail, the pass goes on.
    previews.updatePreviews({record(1, "127.0.0.1", "WRONG"), record(2, "127.0.0.1", "RIGHT")});
    ASSERT_TRUE(zdtest::waitFor([&] { return done.count() == 1; }, 20000));
    EXPECT_EQ(thumbs.keys(), QList<quint32>{2});
    EXPECT_EQ(cam.previewRequests(), 1);

    // A stop during the pass: it ends without a report; a new one works.
    cam.setFault(zd::simcam::Fault::Hang, 1);
    previews.updatePreviews({record(1, "127.0.0.1", "RIGHT"), record(2, "127.0.0.1", "RIGHT")});
    previews.requestStop();
    ASSERT_TRUE(zdtest::waitFor([&] { return !previews.running(); }, 10000));
    QTest::qWait(200);
    EXPECT_EQ(done.count(), 1);
    previews.updatePreviews({record(2, "127.0.0.1", "RIGHT")});
    ASSERT_TRUE(zdtest::waitFor([&] { return done.count() == 2; }, 20000));
}

// The streamer's meta-object holds its fixed members in their order and no
// others: the talk's state and failures come from the object beside it.
TEST(Talk, StreamerInterfaceInItsOrder)
{
    const QMetaObject *mo = &AudioStreamer::staticMetaObject;
    QStringList all;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        all << QString::fromLatin1(mo->method(i).methodSignature());
    EXPECT_EQ(all,
              QStringList({"handleStateChanged(QAudio::State)", "process()", "startAudioRecord(QString)",
                           "stopAudioRecord()"}));
    EXPECT_EQ(mo->method(mo->indexOfMethod("process()")).access(), QMetaMethod::Private);
    EXPECT_TRUE(
        ownMethods(&TalkState::staticMetaObject, QMetaMethod::Signal).contains(QStringLiteral("talkFailed(QString)")));
}

TEST(Talk, HeaderThenMicrophoneAudioAndBackAgain)
{
    zd::simcam::SimCamOptions o;
    o.talkPort = 0;
    zd::simcam::SimCam cam(o);
    ASSERT_TRUE(cam.start()) << cam.error();
    AudioStreamer streamer;
    QSignalSpy failed(streamer.talk(), &TalkState::talkFailed);
    streamer.setTalkPort(quint16(cam.talkPort()));
    EXPECT_EQ(AudioStreamer::header(streamer.format()), QByteArray("ZELV\x22\x56\x01\x02", 8));

    streamer.stopAudioRecord(); // nothing running: harmless
    streamer.startAudioRecord(QStringLiteral("127.0.0.1"));
    // "Talking" once the camera has taken the connection, not before.
    EXPECT_FALSE(streamer.talking());
    ASSERT_TRUE(zdtest::waitFor([&] { return streamer.talking(); }, 10000));
    ASSERT_TRUE(zdtest::waitFor([&] { return cam.talk().header.size() == 8; }, 10000));
    EXPECT_EQ(cam.talk().header, std::string("ZELV\x22\x56\x01\x02", 8));
    // The null source captures in real time: 44100 bytes a second.
    ASSERT_TRUE(zdtest::waitFor([&] { return cam.talk().pcmBytes > 22050; }, 15000))
        << "PCM bytes: " << cam.talk().pcmBytes;
    streamer.stopAudioRecord();
    EXPECT_FALSE(streamer.talking());

    // A new talk builds everything afresh.
    streamer.startAudioRecord(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(zdtest::waitFor([&] { return cam.talk().connections == 2 && cam.talk().header.size() == 8; }));
    ASSERT_TRUE(zdtest::waitFor([&] { return streamer.talking(); }));
    // The camera going away ends the talk, and says so.
    cam.stop();
    ASSERT_TRUE(zdtest::waitFor([&] { return failed.count() == 1; }, 10000));
    EXPECT_FALSE(streamer.talking());
    EXPECT_TRUE(failed.at(0).at(0).toString().contains("ended")) << failed.at(0).at(0).toString().toStdString();
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(failed.count(), 1);
}

// A talk that cannot start never shows as talking and says why, once, and
// nothing is written to a socket that never connected (Qt warns of that).
TEST(Talk, ATalkThatCannotStartSaysSo)
{
    LogCapture log;
    AudioStreamer streamer;
    QSignalSpy failed(streamer.talk(), &TalkState::talkFailed);
    QSignalSpy talking(streamer.talk(), &TalkState::talkingChanged);
    struct Case {
        const char *name;
        QString address;
        const char *words;
    };
    const Case cases[] = {
        {"nothing listens on the talk port", QStringLiteral("127.0.0.1"), "does not accept"},
        {"no address", QString(), "not known"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        failed.clear();
        streamer.setTalkPort(quint16(zdtest::unusedLoopbackPort()));
        streamer.startAudioRecord(c.address);
        ASSERT_TRUE(zdtest::waitFor([&] { return failed.count() == 1; }, 10000));
        zdtest::waitFor([] { return false; }, 300);
        EXPECT_EQ(failed.count(), 1);
        EXPECT_TRUE(failed.at(0).at(0).toString().contains(c.words)) << failed.at(0).at(0).toString().toStdString();
        EXPECT_FALSE(streamer.talking());
    }
    EXPECT_EQ(talking.count(), 0);
    streamer.stopAudioRecord();
    EXPECT_EQ(failed.count(), 1);
    const QStringList socketWarnings = log.matching(QStringLiteral("QNativeSocketEngine"));
    EXPECT_TRUE(socketWarnings.isEmpty()) << socketWarnings.join('\n').toStdString();
}
