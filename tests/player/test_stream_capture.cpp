// The camera item's stream recording, its snapshots with photo-sphere XMP and
// the gallery's preview pictures: a real RTSP peer and ffmpeg-made clips,
// checked with ffprobe, exiv2 and exiftool, under a fixed clock and a
// scripted free-space probe.
#include "PlayerHost.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/FreeSpace.h"
#include "media/events/EventQueue.h"
#include "media/preview/VideoThumbnail.h"
#include "media/recording/RecorderController.h"
#include "player/PanoramaXmp.h"
#include "support/LogCapture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <sys/resource.h>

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

// Nobody signed in: the login is empty, and the record, its preview and the
// saved notice name the folders themselves, without a doubled separator.
TEST_F(StreamCapture, WithoutASignInRecordsAreNamedInTheFolderItself)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    ZDProfileManager *profile = ZDProfileManager::instance();
    profile->setCloudLoginAndPassword(QString(), QString());
    profile->setNewPathToVideo(path(QStringLiteral("anon")));
    ASSERT_EQ(profile->cloudLogin(), QString());
    zdtest::player::loadSingleSphereSource(QStringLiteral("rtsp://127.0.0.1:9/cam"));
    ASSERT_TRUE(item->startRecord(QStringLiteral("cam")));
    const QString file = RecorderController::instance()->path();
    EXPECT_EQ(file, path(QStringLiteral("anon")) + QStringLiteral("/cam_video_2016-7-5_9-3-7.ts"));
    EXPECT_FALSE(file.contains(QStringLiteral("//"))) << file.toStdString();
    item->stopRecord();
    RecorderController::instance()->waitForFinished();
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

    // The folder is there, the file cannot be made: its name is longer
    // than a file name may be.
    ZDProfileManager::instance()->setNewPathToVideo(path(QStringLiteral("video")));
    errors.clear();
    ASSERT_TRUE(item->startRecord(QString(250, QLatin1Char('c'))));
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
    RecorderController::instance()->waitForFinished();

    // The folder removed while the record runs: the writes still succeed
    // (into the unlinked file) and the recorder sees nothing wrong until the
    // stream reconnects, hours later for a camera; the next poll tells.
    ZDProfileManager::instance()->setNewPathToVideo(path(QStringLiteral("gone")));
    errors.clear();
    ASSERT_TRUE(item->startRecord(QStringLiteral("cam")));
    ASSERT_TRUE(zdtest::waitFor([&] { return item->getCurrentRecordTime() >= 1; }, 30000));
    EXPECT_TRUE(errors.isEmpty());
    ASSERT_TRUE(QDir(path(QStringLiteral("gone"))).removeRecursively());
    item->getCurrentRecordTime();
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(errors.last().first().toString(),
              QStringLiteral("Directory is unavailable. Please change path in settings."));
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
// source nothing is asked for; one waiting for a window that draws nothing
// ends when the video stops, and the cleared request writes nothing. One of
// an unwrapped view is waited for and written, with its metadata, at once.
TEST_F(StreamCapture, SnapshotWaitsAreBounded)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    LogCapture log;
    const QString missing = QStringLiteral("Can't set write metadata to snapshot, file doesn't exist.");
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("cam")));
    EXPECT_FALSE(log.containsText(QStringLiteral("did not come in"))) << "the wait ran out instead of ending";
    EXPECT_TRUE(log.containsText(missing));

    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    ASSERT_TRUE(show(host, source.get(), true));
    UnwrapSettings u = Config::instance()->unwrapSettings();
    u.enabled = true;
    Config::instance()->setUnwrapSettings(u);
    log.clear();
    QSignalSpy saved(item->news(), &CameraItemNews::snapshotSaved);
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("unwrapped")));
    EXPECT_FALSE(log.containsText(QStringLiteral("did not come in"))) << "the wait ran out instead of ending";
    EXPECT_FALSE(log.containsText(missing));
    const QString unwrapped = under(QStringLiteral("photo"), QStringLiteral("unwrapped_snapshot_2016-7-5_9-3-7.jpg"));
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.first().first().toString(), unwrapped);
    EXPECT_GT(QImage(unwrapped).width(), 0);
    u.enabled = false;
    Config::instance()->setUnwrapSettings(u);

    // A hidden window draws no frame to take the snapshot from.
    host.view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.view()->isExposed(); }, 5000));
    log.clear();
    bool cleared = false;
    QTimer::singleShot(300, item, [item, &cleared] {
        item->clearPathSnapShots();
        cleared = true;
    });
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("hidden")));
    EXPECT_TRUE(cleared) << "the snapshot did not wait";
    EXPECT_FALSE(log.containsText(QStringLiteral("did not come in"))) << "the wait ran out instead of ending";
    EXPECT_TRUE(log.containsText(missing));
    host.view()->show();
    host.drawer()->requestFrameUpdate();
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(
        QFileInfo::exists(under(QStringLiteral("photo"), QStringLiteral("hidden_snapshot_2016-7-5_9-3-7.jpg"))));
}

// The gallery's preview of a file is made on its first play only (unless
// the gallery made a stand-in of the file's first picture), in the folder
// its kind goes to; other kinds (the suffixes are case-sensitive)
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

    // The gallery's stand-in, made from the file before it was shown, gives
    // way to the view.
    const QString standIn = under(QStringLiteral("video/screenshots"), QStringLiteral("s.mp4.jpg"));
    QImage first(64, 32, QImage::Format_RGB32);
    first.fill(Qt::red);
    ASSERT_TRUE(zd::media::writeVideoThumbnail(first, standIn));
    ASSERT_TRUE(zd::media::isVideoThumbnail(standIn));
    item->createScreenShotForFile(QStringLiteral("s.mp4"));
    EXPECT_TRUE(
        zdtest::waitFor([&] { return !zd::media::isVideoThumbnail(standIn) && QImage(standIn).width() > 64; }, 20000));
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
    LogCapture log;
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("cam")));
    EXPECT_FALSE(log.containsText(QStringLiteral("did not come in"))) << "the wait ran out instead of ending";
    EXPECT_FALSE(host);
}

namespace {

QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &file, const QByteArray &data)
{
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray smallJpeg()
{
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return data;
}

// `jpeg` with an XMP segment of about `bytes` bytes right after its start.
QByteArray withXmpPacket(const QByteArray &jpeg, int bytes)
{
    const QByteArray packet = "http://ns.adobe.com/xap/1.0/" + QByteArray(1, '\0')
        + "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
          "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
          "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Label>"
        + QByteArray(bytes, 'A') + "</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    const int length = packet.size() + 2;
    QByteArray segment("\xFF\xE1");
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(packet);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

} // namespace

// Records and snapshots within the same second (or an earlier file of the
// name, or a link there) get a name of their own: an earlier recording is
// neither truncated nor deleted when the new record fails, and no link is
// written through (nor at a preview's or a converted photo's path). A NUL
// in the camera name does not end the file name, other scripts are kept,
// and a name too long for a file fails without a crash.
TEST_F(StreamCapture, CapturesNeverReplaceEarlierFiles)
{
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    zdtest::player::loadSingleSphereSource(QStringLiteral("rtsp://127.0.0.1:9/cam"));
    const QString folder = under(QStringLiteral("video"), QString());
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray earlier("an earlier recording");
    ASSERT_TRUE(writeFile(folder + QStringLiteral("cam_video_2016-7-5_9-3-7.ts"), earlier));
    const QString elsewhere = path(QStringLiteral("elsewhere.ts"));
    ASSERT_TRUE(QFile::link(elsewhere, folder + QStringLiteral("cam_video_2016-7-5_9-3-7_2.ts")));

    ASSERT_TRUE(item->startRecord(QStringLiteral("cam")));
    EXPECT_EQ(RecorderController::instance()->path(), folder + QStringLiteral("cam_video_2016-7-5_9-3-7_3.ts"));
    // This record gets no packet: it ends unsaved and its file is removed.
    item->stopRecord();
    RecorderController::instance()->waitForFinished();
    EXPECT_EQ(contents(folder + QStringLiteral("cam_video_2016-7-5_9-3-7.ts")), earlier);
    EXPECT_FALSE(QFileInfo::exists(elsewhere));

    ASSERT_TRUE(item->startRecord(QStringLiteral("x") + QChar(0) + QStringLiteral("y")));
    EXPECT_EQ(RecorderController::instance()->path(), folder + QStringLiteral("xy_video_2016-7-5_9-3-7.ts"));
    item->stopRecord();
    RecorderController::instance()->waitForFinished();

    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    ASSERT_TRUE(show(host, source.get(), true));
    ASSERT_TRUE(item->takeSnapshotZD(QStringLiteral("a")));
    const QString first = under(QStringLiteral("photo"), QStringLiteral("a_snapshot_2016-7-5_9-3-7.jpg"));
    const QByteArray firstBytes = contents(first);
    ASSERT_FALSE(firstBytes.isEmpty());
    ASSERT_TRUE(item->takeSnapshotZD(QStringLiteral("a")));
    const QString second = under(QStringLiteral("photo"), QStringLiteral("a_snapshot_2016-7-5_9-3-7_2.jpg"));
    EXPECT_EQ(QImage(second).size(), QSize(1000, 750));
    EXPECT_TRUE(toolOutput(QStringLiteral("exiv2"), {QStringLiteral("-px"), second})
                    .contains(QStringLiteral("equirectangular")));
    EXPECT_EQ(contents(first), firstBytes);
    EXPECT_TRUE(zdtest::waitFor(
        [&] {
            return QImage(under(QStringLiteral("photo/screenshots"), QStringLiteral("a_snapshot_2016-7-5_9-3-7_2.jpg")))
                       .width()
                > 0;
        },
        20000));

    // A name in another script is kept, and the metadata reaches its file;
    // a link at its preview's path is not written through.
    const QString previewElsewhere = path(QStringLiteral("preview-elsewhere.jpg"));
    ASSERT_TRUE(QFile::link(
        previewElsewhere,
        under(QStringLiteral("photo/screenshots"), QStringLiteral("Камера 360_snapshot_2016-7-5_9-3-7.jpg"))));
    ASSERT_TRUE(item->takeSnapshotZD(QStringLiteral("Камера 360")));
    const QString named = under(QStringLiteral("photo"), QStringLiteral("Камера 360_snapshot_2016-7-5_9-3-7.jpg"));
    EXPECT_TRUE(toolOutput(QStringLiteral("exiv2"), {QStringLiteral("-px"), named})
                    .contains(QStringLiteral("equirectangular")));

    ASSERT_TRUE(host.settle());
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(QFileInfo::exists(previewElsewhere));

    // A camera photo whose converted path is a link: nothing is written
    // through it.
    ASSERT_TRUE(writeFile(path(QStringLiteral("l.jts")), "camera photo"));
    const QString jtsElsewhere = path(QStringLiteral("jts-elsewhere.jpg"));
    ASSERT_TRUE(QFile::link(jtsElsewhere, path(QStringLiteral("l.jpg"))));
    EXPECT_TRUE(item->takeSnapshotZD(path(QStringLiteral("l.jts")), true));
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(QFileInfo::exists(jtsElsewhere));

    // Half a surrogate pair is left out of the file name (the shot was
    // written under a stand-in character and its wait never ended); a
    // whole pair stays.
    const QString lone = QStringLiteral("s") + QChar(0xD83D) + QStringLiteral("t");
    ASSERT_TRUE(item->takeSnapshotZD(lone + QChar(0xD83D) + QChar(0xDE00)));
    EXPECT_FALSE(
        contents(under(QStringLiteral("photo"), QStringLiteral("st\U0001F600_snapshot_2016-7-5_9-3-7.jpg"))).isEmpty());

    // A name longer than a file name may be: no file, no crash, no metadata.
    LogCapture log;
    EXPECT_TRUE(item->takeSnapshotZD(QString(300, QLatin1Char('n'))));
    EXPECT_TRUE(log.containsText(QStringLiteral("Can't set write metadata to snapshot, file doesn't exist.")));
}

// The XMP goes into a regular JPEG only, and the file is replaced whole or
// not at all: a broken file, a link (to a photo outside or to nowhere), a
// folder, an oversized packet already there, or a write that fails midway
// leave every file as it was.
TEST_F(StreamCapture, PanoramaXmpIsWrittenWholeOrNotAtAll)
{
    const QByteArray jpeg = smallJpeg();
    ASSERT_FALSE(jpeg.isEmpty());
    const QString outside = path(QStringLiteral("outside.jpg"));
    ASSERT_TRUE(writeFile(outside, jpeg));
    struct Row {
        const char *name;
        QByteArray data; // empty: made below
        bool writes;
    };
    const QVector<Row> rows = {
        {"plain.jpg", jpeg, true},
        {"text.jpg", QByteArray("not a picture at all"), false},
        {"garbage.jpg", QByteArray("\xFF\xD8\xFF\xE1\xFF\xFF") + QByteArray(100, '\x7F'), false},
        {"huge-xmp.jpg", withXmpPacket(jpeg, 65000), false},
        {"link.jpg", QByteArray(), false},
        {"dangling.jpg", QByteArray(), false},
        {"folder.jpg", QByteArray(), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = path(QString::fromLatin1(row.name));
        if (!row.data.isEmpty())
            ASSERT_TRUE(writeFile(file, row.data));
        else if (QByteArray(row.name) == "link.jpg")
            ASSERT_TRUE(QFile::link(outside, file));
        else if (QByteArray(row.name) == "dangling.jpg")
            ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere.jpg")), file));
        else
            ASSERT_TRUE(QDir().mkpath(file));
        const QString error = zd::player::writePanoramaXmp(file);
        EXPECT_EQ(error.isEmpty(), row.writes) << error.toStdString();
        if (row.writes) {
            EXPECT_TRUE(toolOutput(QStringLiteral("exiv2"), {QStringLiteral("-px"), file})
                            .contains(QStringLiteral("equirectangular")));
            EXPECT_EQ(QImage(file).size(), QSize(64, 32));
        } else if (!row.data.isEmpty()) {
            EXPECT_EQ(contents(file), row.data);
        }
    }
    EXPECT_EQ(contents(outside), jpeg);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("nowhere.jpg"))));

    // A write cut off halfway (the file size limit of the process, as a
    // full disk would): the photo keeps every byte.
    const QString photo = path(QStringLiteral("cut.jpg"));
    ASSERT_TRUE(writeFile(photo, jpeg));
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = rlim_t(jpeg.size() / 2);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const QString error = zd::player::writePanoramaXmp(photo);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contents(photo), jpeg);
    EXPECT_EQ(QDir(path()).entryList({QStringLiteral("cut.jpg*")}, QDir::Files | QDir::Hidden).size(), 1);
}

// Previews stay in their folder whatever the name, and a link at the
// preview's path (even one leading nowhere) counts as the preview.
TEST_F(StreamCapture, FilePreviewsStayInTheirFolder)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    const QString previews = under(QStringLiteral("video/screenshots"), QString());
    ASSERT_TRUE(QDir().mkpath(previews));
    const QString elsewhere = path(QStringLiteral("elsewhere.jpg"));
    ASSERT_TRUE(QFile::link(elsewhere, previews + QStringLiteral("d.mp4.jpg")));

    item->createScreenShotForFile(QStringLiteral("d.mp4"));
    const QVector<std::pair<QString, QString>> rows = {
        {QStringLiteral("x.mp4/"), QStringLiteral("x.mp4.jpg")},
        {QStringLiteral("../y.mp4"), QStringLiteral("..y.mp4.jpg")},
        {QStringLiteral(".mp4"), QStringLiteral(".mp4.jpg")},
    };
    for (const auto &row : rows)
        item->createScreenShotForFile(row.first);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first.toStdString());
        EXPECT_TRUE(zdtest::waitFor([&] { return QImage(previews + row.second).width() > 0; }, 20000));
    }
    host.item()->waitForCaptureWrites();
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    EXPECT_TRUE(QFileInfo(previews + QStringLiteral("d.mp4.jpg")).isSymLink());
}

// A snapshot asked for from QML while another waits nests inside that
// wait; stopping the video ends both waits, not only the inner one.
TEST_F(StreamCapture, StoppedVideoEndsNestedSnapshotWaits)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    // A hidden window draws no frame to take the snapshot from.
    host.view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.view()->isExposed(); }, 5000));
    LogCapture log;
    bool innerReturned = false;
    QTimer::singleShot(300, item, [item, &innerReturned] {
        EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("inner")));
        innerReturned = true;
    });
    QTimer::singleShot(900, item, [item] { item->clearPathSnapShots(); });
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("outer")));
    EXPECT_TRUE(innerReturned);
    EXPECT_TRUE(log.matching(QStringLiteral("did not come in")).isEmpty()) << log.lines().join('\n').toStdString();
}

// A snapshot cleared by a stopped video before any frame reached it is not
// written later with the frames a following request brings (those of the
// next source): its waiter is told it will not come.
TEST_F(StreamCapture, ClearedSnapshotIsNeverWrittenLater)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(show(host, source.get(), true));
    GLItem_ZD *item = host.cameraItem();
    item->setClock(july5th);
    // Told from the render and writer threads: collected on this thread.
    QList<QList<QVariant>> finished;
    QObject::connect(item->news(), &GLItemNews::shotFinished, item, [&finished](const QString &file, bool ok) {
        finished.append({file, ok});
    });
    // A hidden window draws no frame to take the snapshot from.
    host.view()->hide();
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.view()->isExposed(); }, 5000));
    QTimer::singleShot(300, item, [item] { item->clearPathSnapShots(); });
    EXPECT_TRUE(item->takeSnapshotZD(QStringLiteral("stopped")));
    const QString stopped = under(QStringLiteral("photo"), QStringLiteral("stopped_snapshot_2016-7-5_9-3-7.jpg"));

    const QString next = path(QStringLiteral("next.jpg"));
    ASSERT_TRUE(item->takeSourceSnapshot(next.toStdString()));
    host.view()->show();
    host.drawer()->requestFrameUpdate();
    // The outcome of each file, as told (the last word for each).
    auto told = [&](const QString &file) -> QVariant {
        QVariant ok;
        for (const QList<QVariant> &args : finished)
            if (args.at(0).toString() == file)
                ok = args.at(1);
        return ok;
    };
    // Both are told, in whichever order the threads that tell them run.
    ASSERT_TRUE(zdtest::waitFor([&] { return told(next).isValid() && told(stopped).isValid(); }, 20000))
        << told(next).isValid() << told(stopped).isValid();
    host.item()->waitForCaptureWrites();
    EXPECT_TRUE(told(next).toBool());
    EXPECT_TRUE(QImage(next).width() > 0);
    EXPECT_FALSE(told(stopped).toBool());
    EXPECT_FALSE(QFileInfo::exists(stopped));
}
