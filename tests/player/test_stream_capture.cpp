// The camera item's stream recording, its snapshots with photo-sphere XMP and
// the gallery's preview pictures: a real RTSP peer and ffmpeg-made clips,
// checked with ffprobe, exiv2 and exiftool, under a fixed clock and a
// scripted free-space probe.
#include "PlayerHost.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/FreeSpace.h"
#include "media/events/EventQueue.h"
#include "media/recording/RecorderController.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <cmath>

namespace {

using zdtest::player::PlayerHost;

const QString kLogin = QStringLiteral("viewer@example.test");

QDateTime july5th() // 2016-07-05 09:03:07
{
    return QDateTime(QDate(2016, 7, 5), QTime(9, 3, 7));
}

QString toolOutput(const QString &program, const QStringList &args)
{
    QByteArray out;
    QByteArray err;
    if (zdtest::runTool(program, args, &out, &err) != 0)
        return QStringLiteral("<%1 failed: %2>").arg(program, QString::fromUtf8(err));
    return QString::fromUtf8(out);
}

// One line per stream: what a copy of the packets must keep.
QString streamParameters(const QString &file)
{
    return toolOutput(QStringLiteral("ffprobe"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                       QStringLiteral("stream=codec_type,codec_name,profile,width,height,pix_fmt,sample_rate,channels"),
                       QStringLiteral("-of"), QStringLiteral("compact=p=0"), file})
        .trimmed();
}

class StreamCapture : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral("settings")));
        ZDProfileManager *profile = ZDProfileManager::instance();
        // The login first: signing in reloads the stored folders.
        profile->setCloudLoginAndPassword(kLogin, QStringLiteral("pw"));
        profile->setNewPathToVideo(path(QStringLiteral("video")));
        profile->setNewPathToSnapshots(path(QStringLiteral("photo")));
        zd::storage::setFreeSpaceProbe([this](const QString &folder) {
            probed.append(folder);
            return freeBytes;
        });
    }
    void TearDown() override
    {
        RecorderController *recorder = RecorderController::instance();
        if (recorder->isRecording())
            recorder->stopRecord(false);
        recorder->waitForFinished();
        zd::storage::setFreeSpaceProbe(nullptr);
        UnwrapSettings u = Config::instance()->unwrapSettings();
        u.enabled = false;
        Config::instance()->setUnwrapSettings(u);
    }
    QString under(const QString &root, const QString &name) const
    {
        return path(root) + QLatin1Char('/') + kLogin + QLatin1Char('/') + name;
    }
    // A 640x320 H.264 + AAC transport stream with a key frame every 0.6 s.
    QString makeClip(const QString &name, int seconds = 8)
    {
        const QString file = path(name);
        const int rc = zdtest::runFfmpeg({QStringLiteral("-f"),
                                          QStringLiteral("lavfi"),
                                          QStringLiteral("-i"),
                                          QStringLiteral("testsrc2=size=640x320:rate=25"),
                                          QStringLiteral("-f"),
                                          QStringLiteral("lavfi"),
                                          QStringLiteral("-i"),
                                          QStringLiteral("sine=frequency=1000:sample_rate=48000"),
                                          QStringLiteral("-t"),
                                          QString::number(seconds),
                                          QStringLiteral("-c:v"),
                                          QStringLiteral("libx264"),
                                          QStringLiteral("-preset"),
                                          QStringLiteral("ultrafast"),
                                          QStringLiteral("-g"),
                                          QStringLiteral("15"),
                                          QStringLiteral("-bf"),
                                          QStringLiteral("0"),
                                          QStringLiteral("-pix_fmt"),
                                          QStringLiteral("yuv420p"),
                                          QStringLiteral("-c:a"),
                                          QStringLiteral("aac"),
                                          QStringLiteral("-ac"),
                                          QStringLiteral("2"),
                                          QStringLiteral("-f"),
                                          QStringLiteral("mpegts"),
                                          file});
        return rc == 0 ? file : QString();
    }
    // Shows `source` in `host` until its first picture.
    ::testing::AssertionResult show(PlayerHost &host, Source *source, bool paused = false)
    {
        if (!host.ok())
            return ::testing::AssertionFailure() << host.errors().toStdString();
        host.play(source, paused);
        if (!zdtest::waitFor([&] { return host.firstPaints >= 1; }, 20000))
            return ::testing::AssertionFailure() << "no first picture";
        return ::testing::AssertionSuccess();
    }
    // Polls the record time as the record button does until an error comes.
    static bool pollUntilError(GLItem_ZD *item, QSignalSpy &errors, int timeoutMs = 20000)
    {
        return zdtest::waitFor(
            [&] {
                item->getCurrentRecordTime();
                return !errors.isEmpty();
            },
            timeoutMs);
    }

    qint64 freeBytes = 100LL * 1000 * 1000 * 1000;
    QStringList probed;
};

} // namespace

// A record of a live RTSP camera is a copy of its packets, named after the
// camera (slashes removed) and the local time without leading zeros, with
// the preview picture of the view beside it in the preview folder.
TEST_F(StreamCapture, LiveStreamIsRecordedUnderTheCameraNameAndTime)
{
    const QString clip = makeClip(QStringLiteral("clip.ts"));
    ASSERT_FALSE(clip.isEmpty());
    zdtest::RtspServer server(clip, {true, 0});
    ASSERT_TRUE(server.ok()) << qPrintable(server.error());
    SourcePtr source = zdtest::player::loadSingleSphereSource(server.url());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get()));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    QSignalSpy errors(item, &GLItem_ZD::recordingError);

    ASSERT_TRUE(item->startRecord(QStringLiteral("a/b")));
    EXPECT_TRUE(probed.contains(path(QStringLiteral("video")))) << probed.join(QLatin1Char(' ')).toStdString();
    const QString file = under(QStringLiteral("video"), QStringLiteral("ab_video_2016-7-5_9-3-7.ts"));
    EXPECT_EQ(RecorderController::instance()->path(), file);
    ASSERT_TRUE(zdtest::waitFor([&] { return item->getCurrentRecordTime() >= 3; }, 30000));
    EXPECT_TRUE(errors.isEmpty()) << errors.first().first().toString().toStdString();
    const qint64 grown = QFileInfo(file).size();
    EXPECT_GT(grown, 0);
    item->stopRecord();
    ASSERT_TRUE(zdtest::waitFor([] { return !RecorderController::instance()->isRecording(); }, 10000));
    RecorderController::instance()->waitForFinished();
    EXPECT_EQ(RecorderController::instance()->state(), RECORDER_STATE_STOPPED);
    EXPECT_EQ(streamParameters(file), streamParameters(clip));
    EXPECT_GE(QFileInfo(file).size(), grown);

    const QString preview =
        under(QStringLiteral("video/screenshots"), QStringLiteral("ab_video_2016-7-5_9-3-7.ts.jpg"));
    EXPECT_TRUE(zdtest::waitFor([&] { return QImage(preview).width() > 0; }, 20000)) << preview.toStdString();

    // Without a record, stopping does nothing.
    item->stopRecord();
    EXPECT_FALSE(RecorderController::instance()->isRecording());
}

// A start needs more than 1,999,999 free bytes where the recordings go, and
// a source whose first address is not a transport stream file of ours (any
// case, path or file URL). Network addresses record whatever they end with.
// A refusal is posted as (4, 2) "Init record error" and leaves nothing made.
TEST_F(StreamCapture, StartIsRefusedOnFullStorageAndForLocalTransportStreams)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    struct Row {
        QString address;
        qint64 free;
        bool starts;
        bool initError;
    };
    const QString local = path(QStringLiteral("rec.TS"));
    const QVector<Row> rows = {
        {QStringLiteral("rtsp://127.0.0.1:9/cam/streamts"), 1999999, false, false},
        {QStringLiteral("rtsp://127.0.0.1:9/cam/streamts"), 2000000, true, false},
        {QStringLiteral("tcp://127.0.0.1:9/live.TS"), 2000000, true, false},
        {path(QStringLiteral("clip.mp4")), 2000000, true, false},
        {local, 2000000, false, true},
        {QUrl::fromLocalFile(path(QStringLiteral("old.ts"))).toString(), 2000000, false, true},
        {QString(), 2000000, false, true},
    };
    for (int i = 0; i < rows.size(); ++i) {
        const Row &row = rows.at(i);
        SCOPED_TRACE(row.address.toStdString() + " free " + std::to_string(row.free));
        // Each row records under folders of its own, to see what it made.
        const QString root = QStringLiteral("v%1").arg(i);
        ZDProfileManager::instance()->setNewPathToVideo(path(root));
        zdtest::player::loadSingleSphereSource(row.address);
        freeBytes = row.free;
        EventQueue::instance()->lastRecordingState = 0;
        const int events = host.events.size();
        EXPECT_EQ(item->startRecord(QStringLiteral("cam")), row.starts);
        EXPECT_EQ(QFileInfo::exists(path(root)), row.starts);
        const int initErrors = zdtest::player::indexOf(host.events, 4, 2, events) >= 0 ? 1 : 0;
        EXPECT_EQ(initErrors, row.initError ? 1 : 0);
        EXPECT_EQ(EventQueue::instance()->lastRecordingState.load(), row.initError ? 2 : 0);
        if (row.starts) {
            EXPECT_EQ(RecorderController::instance()->path(),
                      path(root) + QLatin1Char('/') + kLogin + QStringLiteral("/cam_video_2016-7-5_9-3-7.ts"));
        }
        item->stopRecord();
        RecorderController::instance()->waitForFinished();
    }

    // Names: an empty camera name begins with the kind; slashes never lead
    // out of the login's folder.
    ZDProfileManager::instance()->setNewPathToVideo(path(QStringLiteral("named")));
    zdtest::player::loadSingleSphereSource(QStringLiteral("rtsp://127.0.0.1:9/cam"));
    const QString folder = path(QStringLiteral("named")) + QLatin1Char('/') + kLogin + QLatin1Char('/');
    for (const auto &name :
         {std::make_pair(QString(), QStringLiteral("_video_2016-7-5_9-3-7.ts")),
          std::make_pair(QStringLiteral("../../etc"), QStringLiteral("....etc_video_2016-7-5_9-3-7.ts"))}) {
        ASSERT_TRUE(item->startRecord(name.first));
        EXPECT_EQ(RecorderController::instance()->path(), folder + name.second);
        item->stopRecord();
        RecorderController::instance()->waitForFinished();
    }
}

// Playing a recording of ours and pressing record: refused before the
// preview picture is asked for or the view is stored, though the view shows
// a picture that a request would be served with.
TEST_F(StreamCapture, RecordedFileIsRefusedWithoutPreviewOrViewState)
{
    const QString clip = makeClip(QStringLiteral("old.TS"), 2);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = zdtest::player::loadSingleSphereSource(clip);
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    const int events = host.events.size();
    EXPECT_FALSE(item->startRecord(QStringLiteral("cam")));
    EXPECT_GE(zdtest::player::indexOf(host.events, 4, 2, events), 0);
    host.drawer()->requestFrameUpdate();
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("video"))));
    EXPECT_EQ(SettingsManager::instance()->getSourceState(QStringLiteral("cam_video_2016-7-5_9-3-7.ts")).phi,
              SourceState().phi);
}

// A recorder in its error state is explained on every poll: a folder that
// is not there, storage at or below 9,999,999 free bytes, or else a write
// error.
TEST_F(StreamCapture, RecorderErrorsAreExplainedOnEveryPoll)
{
    const QString clip = makeClip(QStringLiteral("clip.ts"));
    ASSERT_FALSE(clip.isEmpty());
    zdtest::RtspServer server(clip, {false, 0});
    ASSERT_TRUE(server.ok()) << qPrintable(server.error());
    SourcePtr source = zdtest::player::loadSingleSphereSource(server.url());
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get()));
    GLItem_ZD *item = host.cameraItem();
    item->setClock([] { return QDateTime(QDate(2026, 12, 13), QTime(23, 45, 59)); });
    QSignalSpy errors(item, &GLItem_ZD::recordingError);

    // The video folder lies under a file: it cannot be made.
    QFile blocker(path(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ZDProfileManager::instance()->setNewPathToVideo(path(QStringLiteral("blocker/video")));
    ASSERT_TRUE(item->startRecord(QStringLiteral("cam")));
    ASSERT_TRUE(pollUntilError(item, errors));
    EXPECT_EQ(errors.last().first().toString(),
              QStringLiteral("Directory is unavailable. Please change path in settings."));
    item->stopRecord();
    RecorderController::instance()->waitForFinished();

    // The folder is there, the file cannot be opened (a folder of its name).
    ZDProfileManager::instance()->setNewPathToVideo(path(QStringLiteral("video")));
    ASSERT_TRUE(QDir().mkpath(under(QStringLiteral("video"), QStringLiteral("cam_video_2026-12-13_23-45-59.ts"))));
    errors.clear();
    ASSERT_TRUE(item->startRecord(QStringLiteral("cam")));
    freeBytes = 9999999;
    ASSERT_TRUE(pollUntilError(item, errors));
    EXPECT_EQ(errors.last().first().toString(), QStringLiteral("Cannot write video. The storage is full."));
    freeBytes = 10000000;
    const int before = errors.size();
    EXPECT_EQ(item->getCurrentRecordTime(), 0);
    item->getCurrentRecordTime();
    ASSERT_EQ(errors.size(), before + 2);
    EXPECT_EQ(errors.last().first().toString(), QStringLiteral("Error writing the file."));
    EXPECT_TRUE(probed.contains(under(QStringLiteral("video"), QString()).chopped(1)));
    item->stopRecord();
}

// A snapshot of "a/b" is "ab_snapshot_<time>.jpg" in the login's snapshot
// folder, its preview of the same name among the photo previews; the XMP is
// in the standard GPano namespace with the picture's own size, as exiv2 and
// exiftool read it. A full snapshot volume refuses it; 2,000,000 bytes do not.
TEST_F(StreamCapture, SnapshotIsAPanoramaJpegThatViewersRecognise)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    LogCapture log;

    freeBytes = 1999999;
    EXPECT_FALSE(item->takeSnapshotZD(QStringLiteral("a/b")));
    EXPECT_TRUE(probed.contains(path(QStringLiteral("photo"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("photo"))));

    freeBytes = 2000000;
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("a/b")));
    const QString file = under(QStringLiteral("photo"), QStringLiteral("ab_snapshot_2016-7-5_9-3-7.jpg"));
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(log.containsText(QStringLiteral("MetaData successfully wrote")));

    const QString exiv2 = toolOutput(QStringLiteral("exiv2"), {QStringLiteral("-px"), file});
    for (const QString &expected : {QStringLiteral("Xmp.GPano.ProjectionType +XmpText +15 +equirectangular"),
                                    QStringLiteral("Xmp.GPano.FullPanoWidthPixels +XmpText +4 +1000"),
                                    QStringLiteral("Xmp.GPano.FullPanoHeightPixels +XmpText +3 +750"),
                                    QStringLiteral("Xmp.GPano.CroppedAreaImageWidthPixels +XmpText +4 +1000"),
                                    QStringLiteral("Xmp.GPano.CroppedAreaImageHeightPixels +XmpText +3 +750"),
                                    QStringLiteral("Xmp.GPano.CroppedAreaLeftPixels +XmpText +1 +0"),
                                    QStringLiteral("Xmp.GPano.CroppedAreaTopPixels +XmpText +1 +0")})
        EXPECT_TRUE(QRegularExpression(expected).match(exiv2).hasMatch()) << exiv2.toStdString();
    const QString exiftool =
        toolOutput(QStringLiteral("exiftool"), {QStringLiteral("-XMP-GPano:all"), QStringLiteral("-s"), file});
    for (const QString &expected :
         {QStringLiteral("ProjectionType +: equirectangular"), QStringLiteral("FullPanoWidthPixels +: 1000"),
          QStringLiteral("FullPanoHeightPixels +: 750"), QStringLiteral("CroppedAreaImageWidthPixels +: 1000"),
          QStringLiteral("CroppedAreaImageHeightPixels +: 750")})
        EXPECT_TRUE(QRegularExpression(expected).match(exiftool).hasMatch()) << exiftool.toStdString();
    // The picture itself stays whole.
    EXPECT_EQ(QImage(file).size(), QSize(1000, 750));

    const QString preview =
        under(QStringLiteral("photo/screenshots"), QStringLiteral("ab_snapshot_2016-7-5_9-3-7.jpg"));
    EXPECT_TRUE(zdtest::waitFor([&] { return QImage(preview).width() > 0; }, 20000));
}

// The camera's ".jts" photo is converted beside it: only the file name's
// suffix changes, and the photo itself is never the output. Nothing goes
// to the snapshot folder.
TEST_F(StreamCapture, JtsPhotoIsConvertedBesideIt)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    const QVector<std::pair<QString, QString>> rows = {
        {QStringLiteral("P/x.jts"), QStringLiteral("P/x.jpg")},
        {QStringLiteral("album.jts/y.JTS"), QStringLiteral("album.jts/y.jpg")},
        {QStringLiteral("P/z"), QStringLiteral("P/z.jpg")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first.toStdString());
        const QString photo = path(row.first);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(photo).absolutePath()));
        QFile f(photo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("camera photo");
        f.close();
        EXPECT_TRUE(item->takeSnapshotZD(photo, true));
        EXPECT_EQ(QImage(path(row.second)).size(), QSize(1000, 750));
        EXPECT_TRUE(toolOutput(QStringLiteral("exiv2"), {QStringLiteral("-px"), path(row.second)})
                        .contains(QStringLiteral("equirectangular")));
        QFile again(photo);
        ASSERT_TRUE(again.open(QIODevice::ReadOnly));
        EXPECT_EQ(again.readAll(), QByteArray("camera photo"));
    }
    EXPECT_TRUE(QDir(path(QStringLiteral("photo")) + QLatin1Char('/') + kLogin).entryList(QDir::Files).isEmpty());
}

// A snapshot that cannot come does not hold the caller: without an open
// source nothing is asked for; one the drawer holds back while the view is
// unwrapped is not waited for (it is written, bare, when unwrapping ends);
// one waiting for a window that draws nothing ends when the video stops,
// and the cleared request writes nothing.
TEST_F(StreamCapture, SnapshotWaitsAreBounded)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    LogCapture log;
    const QString missing = QStringLiteral("Can't set write metadata to snapshot, file doesn't exist.");
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("cam")));
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(log.containsText(missing));

    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    ASSERT_TRUE(show(host, source.get(), true));
    UnwrapSettings u = Config::instance()->unwrapSettings();
    u.enabled = true;
    Config::instance()->setUnwrapSettings(u);
    log.clear();
    timer.restart();
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("unwrapped")));
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(log.containsText(missing));
    u.enabled = false;
    Config::instance()->setUnwrapSettings(u);
    host.drawer()->requestFrameUpdate();
    const QString late = under(QStringLiteral("photo"), QStringLiteral("unwrapped_snapshot_2016-7-5_9-3-7.jpg"));
    EXPECT_TRUE(zdtest::waitFor([&] { return QImage(late).width() > 0; }, 20000));

    // A hidden window draws no frame to take the snapshot from.
    host.view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.view()->isExposed(); }, 5000));
    log.clear();
    bool cleared = false;
    QTimer::singleShot(300, item, [item, &cleared] {
        item->clearPathSnapShots();
        cleared = true;
    });
    timer.restart();
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("hidden")));
    EXPECT_TRUE(cleared) << "the snapshot did not wait";
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(log.containsText(missing));
    host.view()->show();
    host.drawer()->requestFrameUpdate();
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(
        QFileInfo::exists(under(QStringLiteral("photo"), QStringLiteral("hidden_snapshot_2016-7-5_9-3-7.jpg"))));
}

// The gallery's preview of a file is made on its first play only, in the
// folder its kind goes to; other kinds (the suffixes are case-sensitive)
// get none and make no folder.
TEST_F(StreamCapture, FilePreviewsAreMadeOncePerFile)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    LogCapture log;
    const QString announce = QStringLiteral("void GLItem_ZD::createScreenShotForFile(QString)");

    for (const QString &none : {QStringLiteral("x.avi"), QStringLiteral("X.MP4"), QStringLiteral("y.ts.txt")})
        item->createScreenShotForFile(none);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("video/screenshots"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("photo/screenshots"))));
    EXPECT_TRUE(log.matching(announce).isEmpty());

    const QVector<std::pair<QString, QString>> rows = {
        {QStringLiteral("x.mp4"), under(QStringLiteral("video/screenshots"), QStringLiteral("x.mp4.jpg"))},
        {QStringLiteral("r.ts"), under(QStringLiteral("video/screenshots"), QStringLiteral("r.ts.jpg"))},
        {QStringLiteral("p.jpg"), under(QStringLiteral("photo/screenshots"), QStringLiteral("p.jpg"))},
        {QStringLiteral("q.jts"), under(QStringLiteral("photo/screenshots"), QStringLiteral("q.jpg"))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first.toStdString());
        item->createScreenShotForFile(row.first);
        EXPECT_TRUE(zdtest::waitFor([&] { return QImage(row.second).width() > 0; }, 20000));
    }
    host.item()->waitForCaptureWrites();
    const QDateTime made = QFileInfo(rows.first().second).lastModified();
    item->createScreenShotForFile(QStringLiteral("x.mp4"));
    ASSERT_TRUE(host.settle());
    host.item()->waitForCaptureWrites();
    EXPECT_EQ(log.matching(announce).size(), rows.size());
    EXPECT_EQ(QFileInfo(rows.first().second).lastModified(), made);
}

// The view when recording or taking the snapshot is stored under the file's
// name: as shown for a recording, half a turn around for a snapshot (it
// opens later as an equirectangular picture).
TEST_F(StreamCapture, ViewStatesAreStoredUnderTheFileNames)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    host.drawer()->setPhiTheta(4.0f, 1.2f);
    ASSERT_TRUE(host.settle());
    const float phi = host.drawer()->published().phi;
    const float theta = host.drawer()->published().theta;

    ASSERT_TRUE(item->startRecord(QStringLiteral("a/b")));
    item->stopRecord();
    const SourceState recorded =
        SettingsManager::instance()->getSourceState(QStringLiteral("ab_video_2016-7-5_9-3-7.ts"));
    EXPECT_NEAR(recorded.phi, phi, 1e-4);
    EXPECT_NEAR(recorded.theta, theta, 1e-4);

    ASSERT_TRUE(item->takeSnapshotZD(QStringLiteral("a/b")));
    const SourceState shot =
        SettingsManager::instance()->getSourceState(QStringLiteral("ab_snapshot_2016-7-5_9-3-7.jpg"));
    EXPECT_NEAR(shot.phi, phi - M_PI, 1e-4);
    EXPECT_NEAR(shot.theta, theta, 1e-4);
}

// The player closing mid-operation: the item's record stops with it, and a
// snapshot waiting for its frame returns without touching the item again.
TEST_F(StreamCapture, ClosingThePlayerEndsItsRecordAndSnapshot)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    auto host = std::make_unique<PlayerHost>(QByteArray(), true);
    ASSERT_TRUE(show(*host, source.get()));
    ASSERT_TRUE(host->cameraItem()->startRecord(QStringLiteral("cam")));
    ASSERT_TRUE(RecorderController::instance()->isRecording());
    host.reset();
    EXPECT_FALSE(RecorderController::instance()->isRecording());
    RecorderController::instance()->waitForFinished();

    host = std::make_unique<PlayerHost>(QByteArray(), true);
    ASSERT_TRUE(show(*host, source.get(), true));
    // A hidden window draws no frame to take the snapshot from.
    host->view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host->view()->isExposed(); }, 5000));
    GLItem_ZD *item = host->cameraItem();
    QTimer::singleShot(300, [&host] { host.reset(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("cam")));
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(host);
}
