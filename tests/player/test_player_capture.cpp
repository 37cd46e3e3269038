// Captures of the player item in a window: view screenshots, source
// snapshots, preview pictures of the image cache, and the spherical
// metadata of recorded movies. Pictures are checked with ImageMagick's
// identify, movies with ffprobe and exiftool.
#include "PlayerHost.h"
#include "core/Paths.h"
#include "media/encoder/EncoderController.h"
#include "player/CaptureFiles.h"
#include "support/LogCapture.h"
#include "support/ThreadSlot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using zdtest::player::PlayerHost;

struct Shot {
    QString path;
    bool ok = false;
};

// What identify says of a picture: "<width> <height> <format>".
QString identify(const QString &path)
{
    QByteArray out;
    if (zdtest::runTool(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h %m"), path}, &out)
        != 0)
        return QString();
    return QString::fromUtf8(out).trimmed();
}

// The image cache of a program: files in one folder, named after the
// address, quality and lens.
void installCacheNamer(const QString &folder)
{
    setImageCacheNamer([folder](const QUrl &address, int quality, int variant) {
        QString name = QString::fromLatin1(address.toString().toUtf8().toHex().left(24));
        name += QLatin1Char('.') + QString::number(quality);
        if (variant >= 0)
            name += QStringLiteral("_P") + QString::number(variant) + QStringLiteral(".jpg");
        return folder + QLatin1Char('/') + name;
    });
}

class Capture : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        // The gallery folder is a program setting: this process keeps its
        // own, apart from tests running beside it.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral("settings")));
        m_gallery = galleryPath();
        setGalleryPath(path(QStringLiteral("gallery")));
        QDir().mkpath(path(QStringLiteral("gallery")));
    }
    void TearDown() override
    {
        setGalleryPath(m_gallery);
        setImageCacheNamer(nullptr);
        GLItem::setFileOutputWindowInterval(GLItem::kFileOutputWindowMs);
        UnwrapSettings u = Config::instance()->unwrapSettings();
        u.enabled = false;
        Config::instance()->setUnwrapSettings(u);
    }
    // Records shotSaved (with whether the file existed then) and shotFinished.
    void watch(GLItem *item)
    {
        QObject::connect(item, &GLItem::shotSaved, item, [this](const QString &p) {
            announced.append(p);
            existedWhenAnnounced.append(QFileInfo::exists(p));
        });
        QObject::connect(item->news(), &GLItemNews::shotFinished, item, [this](const QString &p, bool ok) {
            finished.append({p, ok});
        });
    }
    // Plays `source` in `host` (of `size`, when given) with its shots
    // watched, until the first picture is drawn.
    ::testing::AssertionResult showWatched(PlayerHost &host, Source *source, bool paused = true, QSize size = QSize())
    {
        if (!host.ok())
            return ::testing::AssertionFailure() << host.errors().toStdString();
        if (size.isValid())
            host.view()->resize(size);
        watch(host.item());
        host.play(source, paused);
        if (!zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000))
            return ::testing::AssertionFailure() << "no first picture";
        return ::testing::AssertionSuccess();
    }
    bool waitFinished(int count, int timeoutMs = 20000)
    {
        return zdtest::waitFor([&] { return finished.size() >= count; }, timeoutMs);
    }
    QStringList announced;
    QList<bool> existedWhenAnnounced;
    QVector<Shot> finished;
    QString m_gallery;
};

} // namespace

// takeShot() names the file after the source and the local time, announces
// it before it exists, and writes a JPEG of the view's width rounded down to
// a multiple of 4 (1366 -> 1364) with the type-5 record; the thumbnail is
// 400 pixels wide, whatever the view's shape.
TEST_F(Capture, ViewScreenshotsAreNamedAnnouncedAndWritten)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("equirect.mp4"));
    PlayerHost host;
    ASSERT_TRUE(showWatched(host, source.get(), true, QSize(1366, 700)));
    // Looking down at the bottom of the picture: a flipped shot would differ.
    host.drawer()->setPhiTheta(float(M_PI + 0.6), float(M_PI / 2 + 0.9));
    ASSERT_TRUE(host.settle());
    const QImage window = host.grab();

    host.item()->takeShot();
    ASSERT_EQ(announced.size(), 1);
    const QRegularExpression name(
        QStringLiteral("^%1/Screenshot_Front_door_\\d{4}\\.\\d\\d\\.\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.jpg$")
            .arg(QRegularExpression::escape(path(QStringLiteral("gallery")))));
    EXPECT_TRUE(name.match(announced.first()).hasMatch()) << announced.first().toStdString();
    EXPECT_FALSE(existedWhenAnnounced.first());
    ASSERT_TRUE(waitFinished(1));
    EXPECT_TRUE(finished.first().ok);
    EXPECT_EQ(finished.first().path, announced.first());
    EXPECT_EQ(identify(announced.first()), QStringLiteral("1364 700 JPEG"));
    EXPECT_GE(zdtest::player::indexOf(host.events, 5, 1, 0), 0);
    // The paused view as the window shows it, the right way up.
    const QImage shot = QImage(announced.first()).scaled(48, 24).convertToFormat(QImage::Format_RGB888);
    const QImage shown = window.scaled(48, 24).convertToFormat(QImage::Format_RGB888);
    double difference = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            difference += std::abs(qGray(shot.pixel(x, y)) - qGray(shown.pixel(x, y)));
    EXPECT_LT(difference / (48 * 24), 12.0);
    EXPECT_GT(qGray(shot.pixel(24, 12)) + qGray(shot.pixel(5, 5)), 40) << "not a black frame";
    // Only the finished picture is ever in the gallery.
    EXPECT_EQ(QDir(path(QStringLiteral("gallery"))).entryList(QDir::Files).size(), 1);

    const QString thumb = path(QStringLiteral("deeper/folder/thumb.jpg"));
    host.item()->takeShot(true, thumb, true);
    ASSERT_TRUE(waitFinished(2));
    EXPECT_TRUE(finished.at(1).ok);
    EXPECT_EQ(identify(thumb).section(QLatin1Char(' '), 0, 0), QStringLiteral("400"));

    // A view more than twice as tall as it is wide keeps that width too.
    host.view()->resize(300, 900);
    ASSERT_TRUE(host.settle());
    const QString tall = path(QStringLiteral("tall_thumb.jpg"));
    host.item()->takeShot(true, tall, true);
    ASSERT_TRUE(waitFinished(3));
    EXPECT_TRUE(finished.at(2).ok);
    EXPECT_EQ(identify(tall).toStdString(), "400 1200 JPEG");
}

// A source snapshot of a single-sphere source is the frame as decoded,
// announced by (3,3) and answered by (3,1); a path that cannot be written
// is answered by (3,0) and shotFinished false, never by silence.
TEST_F(Capture, SourceSnapshotsWriteTheFrameAndAlwaysAnswer)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host;
    ASSERT_TRUE(showWatched(host, source.get()));

    const QString file = path(QStringLiteral("s.jpg"));
    host.item()->takeShot(false, file);
    ASSERT_EQ(announced, QStringList{file});
    EXPECT_TRUE(host.item()->waitForShot(file, 20000));
    ASSERT_TRUE(waitFinished(1));
    EXPECT_TRUE(finished.first().ok);
    EXPECT_EQ(identify(file), QStringLiteral("1000 750 JPEG"));
    const int requested = zdtest::player::indexOf(host.events, 3, 3, 0);
    EXPECT_GE(requested, 0);
    EXPECT_GT(zdtest::player::indexOf(host.events, 3, 1, requested), requested);

    // A folder that is a file: nothing to write into.
    QFile blocker(path(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    host.item()->takeShot(false, path(QStringLiteral("blocker/s.jpg")));
    ASSERT_TRUE(waitFinished(2));
    EXPECT_FALSE(finished.at(1).ok);
    EXPECT_GE(zdtest::player::indexOf(host.events, 3, 0, 0), 0);
}

// Shots asked for in a burst, before the next frame is drawn: every file
// asked for is written and answered, none is dropped with its caller
// waiting (view screenshots share the frame; a repeated name is one shot).
TEST_F(Capture, ShotsAskedForInABurstAreAllWritten)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    PlayerHost host;
    ASSERT_TRUE(showWatched(host, source.get(), true, QSize(640, 360)));
    ASSERT_TRUE(host.settle());

    const QStringList views{path(QStringLiteral("v1.jpg")), path(QStringLiteral("v2.jpg")),
                            path(QStringLiteral("v3.jpg"))};
    for (const QString &file : views)
        host.item()->takeShot(true, file);
    host.item()->takeShot(true, views.first());
    const QStringList sources{path(QStringLiteral("s1.jpg")), path(QStringLiteral("s2.jpg"))};
    for (const QString &file : sources)
        host.item()->takeShot(false, file);
    for (const QString &file : views + sources)
        EXPECT_TRUE(host.item()->waitForShot(file, 20000)) << file.toStdString();
    for (const QString &file : views)
        EXPECT_EQ(identify(file), QStringLiteral("640 360 JPEG")) << file.toStdString();
    for (const QString &file : sources)
        EXPECT_EQ(identify(file), QStringLiteral("1000 750 JPEG")) << file.toStdString();
    host.item()->waitForCaptureWrites();
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.size(), 5);
    for (const Shot &shot : qAsConst(finished))
        EXPECT_TRUE(shot.ok) << shot.path.toStdString();
}

// A view that shows no picture serves no screenshot: requests beyond the
// pending limit are answered at once as failed, the pending ones stay, and
// a repeated name of a pending shot is still the same shot.
TEST_F(Capture, PendingScreenshotsAreBounded)
{
    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    watch(host.item());
    QStringList files;
    for (int i = 0; i < 40; ++i)
        files << path(QStringLiteral("p%1.jpg").arg(i));
    for (const QString &file : qAsConst(files))
        host.item()->takeShot(true, file);
    host.item()->takeShot(true, files.first());
    ASSERT_TRUE(waitFinished(8));
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.size(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(finished.at(i).path, files.at(32 + i));
        EXPECT_FALSE(finished.at(i).ok);
    }
    EXPECT_EQ(announced.size(), 41);
}

// The window goes while shots are asked for and being written: no crash,
// and every file that appears is a whole picture, with no temporary file
// left beside it.
TEST_F(Capture, ClosingTheWindowMidShotLeavesOnlyWholeFiles)
{
    SourcePtr source = zdtest::player::loadSingleSphereSource(zdtest::mediaPath("odd_1000x750.mp4"));
    const QString folder = path(QStringLiteral("closing"));
    for (int round = 0; round < 3; ++round) {
        auto host = std::make_unique<PlayerHost>();
        ASSERT_TRUE(host->ok()) << host->errors().toStdString();
        host->play(source.get(), round == 1);
        ASSERT_TRUE(zdtest::waitFor([&] { return host->firstPaints == 1; }, 15000));
        for (int i = 0; i < 4; ++i) {
            const QString name = QStringLiteral("/%1_%2").arg(round).arg(i);
            host->item()->takeShot(true, folder + name + QStringLiteral("v.jpg"));
            host->item()->takeShot(false, folder + name + QStringLiteral("s.jpg"));
        }
        if (round == 2)
            host->waitFrames(1);
        host.reset();
    }
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &file : files) {
        EXPECT_TRUE(file.endsWith(QLatin1String(".jpg"))) << file.toStdString();
        EXPECT_FALSE(identify(folder + QLatin1Char('/') + file).isEmpty()) << file.toStdString();
    }
}

// The item goes while a caller waits for its shot: the wait ends at once,
// false, without touching the deleted item.
TEST_F(Capture, WaitForShotEndsWhenTheItemGoes)
{
    auto host = std::make_unique<PlayerHost>();
    ASSERT_TRUE(host->ok()) << host->errors().toStdString();
    // No source: the shot cannot come before the item goes.
    const QString file = path(QStringLiteral("never.jpg"));
    host->item()->takeShot(true, file);
    QTimer::singleShot(50, [&] { host.reset(); });
    // A wait that outlived the item would run into the test's time limit.
    EXPECT_FALSE(host->item()->waitForShot(file, 600000));
    EXPECT_FALSE(host);
}

// A two-lens source is written as one 4096x2048 equirectangular picture,
// whatever the number of frames in the set.
TEST_F(Capture, TwoLensSnapshotIsUnwrapped)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.ts"));
    PlayerHost host;
    ASSERT_TRUE(showWatched(host, source.get()));
    const QString file = path(QStringLiteral("s.jpg"));
    host.item()->takeShot(false, file);
    ASSERT_TRUE(waitFinished(1));
    EXPECT_TRUE(finished.first().ok);
    EXPECT_EQ(identify(file), QStringLiteral("4096 2048 JPEG"));
    const int requested = zdtest::player::indexOf(host.events, 3, 3, 0);
    EXPECT_GT(zdtest::player::indexOf(host.events, 3, 1, requested), requested);
    const QImage shot(file);
    EXPECT_GT(qGray(shot.pixel(1024, 1024)) + qGray(shot.pixel(3072, 1024)), 40) << "both lenses are in the picture";
}

// A snapshot of an unwrapped view is answered with its picture (the table
// of render types is the rig's, in the sectors tests), and asking for it
// leaves a paused view paused.
TEST_F(Capture, SnapshotOfAnUnwrappedViewIsWrittenAndTheViewStaysPaused)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.ts"));
    UnwrapSettings u = Config::instance()->unwrapSettings();
    u.enabled = true;
    u.render_type = 0;
    Config::instance()->setUnwrapSettings(u);
    PlayerHost host;
    ASSERT_TRUE(showWatched(host, source.get()));
    const QString file = path(QStringLiteral("unwrapped.jpg"));
    host.item()->takeShot(false, file);
    EXPECT_TRUE(host.item()->waitForShot(file, 60000));
    ASSERT_TRUE(waitFinished(1, 60000));
    EXPECT_TRUE(finished.first().ok);
    EXPECT_EQ(identify(file), QStringLiteral("4096 2048 JPEG"));
    const QImage shot(file);
    EXPECT_GT(qGray(shot.pixel(1024, 1024)) + qGray(shot.pixel(3072, 1024)), 40) << "both lenses are in it";
    // The request made one set due, no more.
    const qint64 shown = host.drawer()->framesShown();
    host.drawer()->wantNextPass();
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.drawer()->framesShown(), shown);
}

// cacheSnapshot on a source with two video streams writes one preview file
// per stream, each its frame's size with the width rounded down to a
// multiple of 4; the next time the source opens they are shown before its
// first frame.
TEST_F(Capture, PreviewPicturesAreCachedAndShownOnReopen)
{
    const QString two = path(QStringLiteral("two.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg(
                  {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                   QStringLiteral("testsrc2=size=642x320:rate=25"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                   QStringLiteral("-i"), QStringLiteral("testsrc=size=322x240:rate=25"), QStringLiteral("-t"),
                   QStringLiteral("2"), QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-map"),
                   QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                   QStringLiteral("yuv420p"), two}),
              0);
    const QString cache = path(QStringLiteral("imagecache"));
    QDir().mkpath(cache);
    installCacheNamer(cache);
    SourcePtr source = zdtest::player::loadDualFisheyeSource(two);
    {
        PlayerHost host;
        ASSERT_TRUE(showWatched(host, source.get(), false));
        host.item()->cacheSnapshot();
        ASSERT_TRUE(waitFinished(2));
        EXPECT_TRUE(finished.at(0).ok && finished.at(1).ok);
    }
    const QString p0 = imageCacheFilePath(QUrl(two), 0, 0);
    const QString p1 = imageCacheFilePath(QUrl(two), 0, 1);
    EXPECT_EQ(identify(p0), QStringLiteral("640 320 JPEG"));
    EXPECT_EQ(identify(p1), QStringLiteral("320 240 JPEG"));
    EXPECT_EQ(GLDrawer::collectPreviewFiles(*source), (QStringList{p0, p1}));
}

namespace {

// A loopback peer that accepts one connection, waits, then sends a file and
// keeps the connection open until it goes.
class DelayedFilePeer {
public:
    DelayedFilePeer(const QString &file, int delayMs)
    {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            m_bytes = f.readAll();
        m_listen = zdtest::listenOnLoopback(1, &m_port);
        if (m_listen < 0)
            return;
        m_thread = std::thread([this, delayMs] {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return;
            m_client = ::accept(m_listen, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (qsizetype sent = 0; m_client >= 0 && sent < m_bytes.size();) {
                const ssize_t n =
                    ::send(m_client, m_bytes.constData() + sent, size_t(m_bytes.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        });
    }
    ~DelayedFilePeer()
    {
        if (m_listen >= 0)
            ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_client >= 0)
            ::close(m_client);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    QByteArray m_bytes;
    int m_listen = -1;
    int m_port = 0;
    int m_client = -1;
    std::thread m_thread;
};

} // namespace

// A source that takes its time to connect has its preview pictures, in lens
// order, handed to the view before its first frame set.
TEST_F(Capture, PreviewPicturesComeBeforeTheFirstFrame)
{
    const QString two = path(QStringLiteral("two.ts"));
    ASSERT_EQ(
        zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=640x320:rate=25"), QStringLiteral("-t"), QStringLiteral("1"),
                           QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p"), QStringLiteral("-f"), QStringLiteral("mpegts"), two}),
        0);
    installCacheNamer(path());
    DelayedFilePeer peer(two, 1500);
    ASSERT_GT(peer.port(), 0);
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port());
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(imageCacheFilePath(QUrl(url), 0, 0), "jpg"));
    ASSERT_TRUE(picture.scaled(32, 16).save(imageCacheFilePath(QUrl(url), 0, 1), "jpg"));
    SourcePtr source = zdtest::player::loadDualFisheyeSource(url);
    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    int shownAtFirstFrame = -1;
    QObject::connect(host.item(), &GLItem::firstPainted, host.item(),
                     [&] { shownAtFirstFrame = host.drawer()->previewPicturesShown(); });
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 20000));
    EXPECT_EQ(shownAtFirstFrame, 2);
}

// The preview files of a source are found in lens order, gaps skipped, and
// read as RGB888 whatever their format.
TEST_F(Capture, PreviewFilesAreFoundInOrderAndReadAsRgb)
{
    installCacheNamer(path());
    SourcePtr source = zdtest::player::loadDualFisheyeSource(QStringLiteral("rtsp://cam/live"));
    const QString base = imageCacheFilePath(QUrl(QStringLiteral("rtsp://cam/live")), 0, -1);
    QImage argb(10, 6, QImage::Format_ARGB32);
    argb.fill(Qt::red);
    ASSERT_TRUE(argb.save(base + QStringLiteral("_P2.jpg"), "jpg"));
    ASSERT_TRUE(argb.save(base + QStringLiteral("_P0.jpg"), "jpg"));
    QFile junk(base + QStringLiteral("_P1.txt"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.close();
    const QStringList files = GLDrawer::collectPreviewFiles(*source);
    EXPECT_EQ(files, (QStringList{base + QStringLiteral("_P0.jpg"), base + QStringLiteral("_P2.jpg")}));
    const QVector<QImage> pictures = GLDrawer::loadPreviewPictures(files);
    ASSERT_EQ(pictures.size(), 2);
    EXPECT_EQ(pictures.first().format(), QImage::Format_RGB888);
    EXPECT_EQ(pictures.first().bytesPerLine(), 32); // 10 x 3, padded to 4
    // No addresses, no namer: nothing.
    Source bare;
    EXPECT_TRUE(GLDrawer::collectPreviewFiles(bare).isEmpty());
}

// ---------------------------------------------------------------------------
// View recording and 360 metadata

namespace {

// Whether exiftool reads the file as a spherical video.
bool exiftoolSaysSpherical(const QString &file)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("exiftool"), {QStringLiteral("-a"), QStringLiteral("-G1"), file}, &out);
    return QString::fromUtf8(out).contains(QRegularExpression(
        QStringLiteral("\\[XMP-GSpherical\\]\\s+Spherical\\s+: true"), QRegularExpression::CaseInsensitiveOption));
}

QByteArray readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// 5 s of the two-lens clip (at 10 frames per second: every picture is
// drawn at 4096x2048 in software) recorded from the view: a 4096x2048 H.264 movie
// with the clip's sound, one picture for each frame set the view showed;
// the spherical metadata then goes into the same file.
TEST_F(Capture, ViewRecordingIsAnUnwrappedMovieOfTheShownFrames)
{
    const QString clip = path(QStringLiteral("five.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-stream_loop"), QStringLiteral("1"), QStringLiteral("-i"),
                                 zdtest::mediaPath("dfisheye.mp4"), QStringLiteral("-t"), QStringLiteral("5"),
                                 QStringLiteral("-r"), QStringLiteral("10"), QStringLiteral("-c:v"),
                                 QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                                 QStringLiteral("-c:a"), QStringLiteral("aac"), clip}),
              0);
    SourcePtr source = zdtest::player::loadDualFisheyeSource(clip);
    const QString movie = path(QStringLiteral("v.mp4"));
    // The user watches what is recorded: however long a file output may go
    // without a frame of the window, each set shown is drawn in the window.
    GLItem::setFileOutputWindowInterval(3600 * 1000);
    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    int ends = 0;
    QObject::connect(host.item(), &GLItem::streamEOF, host.item(), [&] { ++ends; });
    host.item()->startViewRecording(movie);
    host.play(source.get());
    // Connected before the event loop runs a frame of the window.
    GLDrawer *drawer = host.drawer();
    ASSERT_NE(drawer, nullptr);
    std::mutex drawnLock;
    QSet<qint64> drawnInWindow;
    const zdtest::ThreadSlot watchWindow(host.view(), &QQuickWindow::afterRendering, [&, drawer] {
        std::lock_guard<std::mutex> lock(drawnLock);
        drawnInWindow.insert(drawer->framesShown());
    });
    ASSERT_TRUE(zdtest::waitFor([&] { return ends > 0; }, 100000)) << "shown " << host.drawer()->framesShown();
    host.item()->stopViewRecording();
    const qint64 shown = host.drawer()->framesShown();
    {
        std::lock_guard<std::mutex> lock(drawnLock);
        for (qint64 set = 1; set <= shown; ++set)
            EXPECT_TRUE(drawnInWindow.contains(set)) << "set " << set << " of " << shown << " not in the window";
    }
    QThreadPool::globalInstance()->waitForDone();
    EncoderController::instance()->finalizeEncoder(false);
    EncoderController::instance()->waitForOutputSteps(); // it closes behind the stop

    QByteArray probe;
    ASSERT_EQ(zdtest::runTool(QStringLiteral("ffprobe"),
                              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                               QStringLiteral("-show_entries"),
                               QStringLiteral("stream=codec_type,codec_name,width,height,nb_read_frames,duration"),
                               QStringLiteral("-of"), QStringLiteral("compact"), movie},
                              &probe),
              0);
    qInfo().noquote() << probe << "shown" << shown;
    EXPECT_TRUE(probe.contains("codec_name=h264|codec_type=video|width=4096|height=2048")) << probe.constData();
    EXPECT_TRUE(probe.contains("codec_name=aac|codec_type=audio")) << probe.constData();
    const QRegularExpression frames(QStringLiteral("codec_type=video\\|.*nb_read_frames=(\\d+)"));
    const QRegularExpressionMatch m = frames.match(QString::fromUtf8(probe));
    ASSERT_TRUE(m.hasMatch());
    // Every set the view showed, the first among them, is drawn and recorded.
    EXPECT_EQ(host.drawer()->framesDropped(), 0);
    EXPECT_EQ(m.captured(1).toLongLong(), shown);
    EXPECT_GE(shown, 48) << "5 s at 10 frames per second";
    // Pictures and sound on one time line, each about the clip's length.
    const QRegularExpression durations(QStringLiteral("codec_type=(video|audio)\\|.*duration=([0-9.]+)"));
    int streams = 0;
    for (auto it = durations.globalMatch(QString::fromUtf8(probe)); it.hasNext();) {
        const QRegularExpressionMatch d = it.next();
        ++streams;
        EXPECT_NEAR(d.captured(2).toDouble(), 5.0, 0.5) << d.captured(1).toStdString();
    }
    EXPECT_EQ(streams, 2);

    EXPECT_EQ(host.item()->write360Metadata(movie), movie);
    EXPECT_TRUE(exiftoolSaysSpherical(movie));
}

// A view recording stopped before any picture came writes no file, and
// one asked for twice records once, into the last file asked for.
TEST_F(Capture, ViewRecordingStoppedAtOnceOrStartedTwice)
{
    const QString early = path(QStringLiteral("early.mp4"));
    {
        PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.item()->startViewRecording(early);
        host.item()->stopViewRecording();
        EncoderController::instance()->finalizeEncoder(false);
        EncoderController::instance()->waitForOutputSteps(); // it closes behind the stop
    }
    EXPECT_FALSE(QFileInfo::exists(early));

    const QString clip = path(QStringLiteral("one.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-i"), zdtest::mediaPath("dfisheye.mp4"), QStringLiteral("-t"),
                                 QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("10"), QStringLiteral("-an"),
                                 QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                                 QStringLiteral("ultrafast"), clip}),
              0);
    SourcePtr source = zdtest::player::loadDualFisheyeSource(clip);
    const QString first = path(QStringLiteral("first.mp4"));
    const QString second = path(QStringLiteral("second.mp4"));
    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    int ends = 0;
    QObject::connect(host.item(), &GLItem::streamEOF, host.item(), [&] { ++ends; });
    host.item()->startViewRecording(first);
    host.item()->startViewRecording(second);
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return ends > 0; }, 60000));
    host.item()->stopViewRecording();
    QThreadPool::globalInstance()->waitForDone();
    EncoderController::instance()->finalizeEncoder(false);
    EncoderController::instance()->waitForOutputSteps(); // it closes behind the stop
    EXPECT_FALSE(QFileInfo::exists(first));
    QByteArray probe;
    EXPECT_EQ(zdtest::runTool(QStringLiteral("ffprobe"),
                              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                               QStringLiteral("stream=width,height"), QStringLiteral("-of"), QStringLiteral("compact"),
                               second},
                              &probe),
              0);
    EXPECT_TRUE(probe.contains("width=4096|height=2048")) << probe.constData();
}

// The recording keeps its name in every case; the marked copy replaces it
// only when complete, and no temporary file is left behind. Any case of the
// extension works, and a ".mp4" in a folder name changes nothing.
TEST_F(Capture, SphericalMetadataReplacesTheRecordingInPlace)
{
    const QString clip = path(QStringLiteral("clip.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("testsrc2=size=256x128:rate=25"), QStringLiteral("-t"),
                                 QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"), clip}),
              0);
    const QByteArray original = readAll(clip);
    GLItem item;
    for (const QString name : {"a.mp4", "B.MP4", "in.mp4/c.mp4", "no_extension"}) {
        const QString file = path(name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        ASSERT_TRUE(QFile::copy(clip, file));
        LogCapture log;
        EXPECT_EQ(item.write360Metadata(file), file) << name.toStdString();
        EXPECT_TRUE(exiftoolSaysSpherical(file)) << name.toStdString();
        EXPECT_GT(QFileInfo(file).size(), original.size());
        EXPECT_FALSE(QFileInfo::exists(capture::sphericalCopyPath(file))) << name.toStdString();
        EXPECT_TRUE(log.containsText(QStringLiteral("Meta data successfully wrote")));
    }
    EXPECT_EQ(capture::sphericalCopyPath(QStringLiteral("x.mp4/A.MP4")), QStringLiteral("x.mp4/A.360.mp4"));
}

// A file that cannot be marked (not a movie, a movie whose own metadata
// box the writer refuses, missing) is left exactly as it was, with the log
// line and no temporary file. A movie that is spherical already is left as
// it was too, but is the answer, and nothing says it failed.
TEST_F(Capture, SphericalMetadataFailureLeavesTheInputUntouched)
{
    const QString text = path(QStringLiteral("not_media.mp4"));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(20000, 'x'));
    f.close();
    const QString clip = path(QStringLiteral("marked.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("testsrc2=size=256x128:rate=25"), QStringLiteral("-t"),
                                 QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"), clip}),
              0);
    // The handheld-console flavour of MP4 carries metadata boxes of the same
    // kind as the spherical one, and is not spherical.
    const QString foreign = path(QStringLiteral("foreign_box.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("testsrc2=size=256x128:rate=25"), QStringLiteral("-f"),
                                 QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"), QStringLiteral("1"),
                                 QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"),
                                 QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("psp"), foreign}),
              0);
    GLItem item;
    ASSERT_EQ(item.write360Metadata(clip), clip);
    struct Case {
        QString file;
        bool spherical;
    };
    for (const Case &c : {Case{text, false}, Case{foreign, false}, Case{path(QStringLiteral("missing.mp4")), false},
                          Case{clip, true}}) {
        const QByteArray before = readAll(c.file);
        LogCapture log;
        EXPECT_EQ(item.write360Metadata(c.file), c.spherical ? c.file : QString()) << c.file.toStdString();
        EXPECT_EQ(log.containsText(QStringLiteral("Can't write 360 metadata.")), !c.spherical) << c.file.toStdString();
        EXPECT_EQ(readAll(c.file), before) << c.file.toStdString();
        EXPECT_FALSE(QFileInfo::exists(capture::sphericalCopyPath(c.file))) << c.file.toStdString();
    }
    EXPECT_TRUE(exiftoolSaysSpherical(clip));
}

// Names around the movie that are the user's own: a file already called
// like the marked copy is neither overwritten nor removed, whether the
// marking works or fails; a link is followed and stays a link; a folder
// that cannot be written into fails with the movie untouched.
TEST_F(Capture, SphericalMetadataSparesTheFilesAroundTheMovie)
{
    const QString clip = path(QStringLiteral("clip.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("testsrc2=size=256x128:rate=25"), QStringLiteral("-t"),
                                 QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"), clip}),
              0);
    GLItem item;
    auto writeFile = [](const QString &file, const QByteArray &bytes) {
        QFile f(file);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const QByteArray mine("the user's own a.360.mp4");
    // Marking works: the user's file stays as it was.
    const QString movie = path(QStringLiteral("a.mp4"));
    ASSERT_TRUE(QFile::copy(clip, movie));
    ASSERT_TRUE(writeFile(path(QStringLiteral("a.360.mp4")), mine));
    EXPECT_EQ(item.write360Metadata(movie), movie);
    EXPECT_TRUE(exiftoolSaysSpherical(movie));
    EXPECT_EQ(readAll(path(QStringLiteral("a.360.mp4"))), mine);
    // Marking fails (not a movie): the user's file is not removed.
    const QString text = path(QStringLiteral("t.mp4"));
    ASSERT_TRUE(writeFile(text, QByteArray(5000, 'x')));
    ASSERT_TRUE(writeFile(path(QStringLiteral("t.360.mp4")), mine));
    EXPECT_EQ(item.write360Metadata(text), QString());
    EXPECT_EQ(readAll(path(QStringLiteral("t.360.mp4"))), mine);
    EXPECT_EQ(readAll(text), QByteArray(5000, 'x'));

    // A link to a movie elsewhere: the movie is marked, the link remains.
    QDir().mkpath(path(QStringLiteral("real")));
    const QString real = path(QStringLiteral("real/r.mp4"));
    ASSERT_TRUE(QFile::copy(clip, real));
    const QString link = path(QStringLiteral("link.mp4"));
    ASSERT_TRUE(QFile::link(real, link));
    EXPECT_EQ(item.write360Metadata(link), link);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(exiftoolSaysSpherical(real));
    EXPECT_EQ(QDir(path()).entryList({QStringLiteral("*.360*")}).size(), 2) << "only the user's two files";
    EXPECT_TRUE(QDir(path(QStringLiteral("real"))).entryList({QStringLiteral("*.360*")}).isEmpty());

    // A folder that cannot be written into (root ignores the mode bits).
    if (::geteuid() != 0) {
        QDir().mkpath(path(QStringLiteral("ro")));
        const QString locked = path(QStringLiteral("ro/l.mp4"));
        ASSERT_TRUE(QFile::copy(clip, locked));
        const QByteArray before = readAll(locked);
        QFile::setPermissions(path(QStringLiteral("ro")), QFile::ReadOwner | QFile::ExeOwner);
        EXPECT_EQ(item.write360Metadata(locked), QString());
        QFile::setPermissions(path(QStringLiteral("ro")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(readAll(locked), before);
        EXPECT_EQ(QDir(path(QStringLiteral("ro"))).entryList(QDir::Files), QStringList{QStringLiteral("l.mp4")});
    }
}

// A preview file whose header claims a picture bigger than any lens gives
// is passed over without being decoded; the others still load.
TEST_F(Capture, OversizedPreviewPicturesAreSkipped)
{
    QImage small(16, 8, QImage::Format_RGB888);
    small.fill(Qt::blue);
    const QString good = path(QStringLiteral("good.jpg"));
    ASSERT_TRUE(small.save(good, "jpg"));
    // The same picture with the frame header's size raised to 9000 x 9000.
    QByteArray bytes = readAll(good);
    const int sof = bytes.indexOf(QByteArray("\xff\xc0", 2));
    ASSERT_GT(sof, 0);
    for (int at : {sof + 5, sof + 7}) {
        bytes[at] = char(9000 >> 8);
        bytes[at + 1] = char(9000 & 0xff);
    }
    const QString huge = path(QStringLiteral("huge.jpg"));
    QFile f(huge);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    ASSERT_EQ(QImageReader(huge).size(), QSize(9000, 9000));
    const QVector<QImage> pictures = GLDrawer::loadPreviewPictures({huge, good});
    ASSERT_EQ(pictures.size(), 1);
    EXPECT_EQ(pictures.first().size(), QSize(16, 8));
}

// A disk that fills up at the very end of a picture: the last bytes of the
// file fail where a buffered writer would only learn it when closing.
TEST_F(Capture, DiskFullAtTheLastBytesOfAPictureIsAFailure)
{
    QImage noise(1024, 512, QImage::Format_RGB888);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb((x * 7919 + y * 104729) & 255, (x * y) & 255, (x ^ y) & 255));
    const QString probe = path(QStringLiteral("probe.jpg"));
    ASSERT_TRUE(capture::writeJpeg(noise, probe));
    const qint64 size = QFileInfo(probe).size();
    ASSERT_GT(size, 64 * 1024);
    const QString picture = path(QStringLiteral("late/p.jpg"));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("late"))));

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = rlim_t(size - 100);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = capture::writeJpeg(noise, picture);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(QFileInfo::exists(picture));
    EXPECT_TRUE(QDir(path(QStringLiteral("late"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A disk that fills up while a picture or the marked movie is written
// (here: a file size limit, which fails writes as a full disk does): the
// answer is false, nothing half-written appears under the name, no
// temporary file stays, and the movie is left as it was.
TEST_F(Capture, FullDiskLeavesNoHalfWrittenFile)
{
    const QString clip = path(QStringLiteral("m.mp4"));
    ASSERT_EQ(zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("testsrc2=size=256x128:rate=25"), QStringLiteral("-t"),
                                 QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"), clip}),
              0);
    const QByteArray movie = readAll(clip);
    QImage noise(1024, 512, QImage::Format_RGB888);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb((x * 7919 + y * 104729) & 255, (x * y) & 255, (x ^ y) & 255));
    const QString picture = path(QStringLiteral("full/p.jpg"));

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool pictureWritten = capture::writeJpeg(noise, picture);
    GLItem item;
    const QString marked = item.write360Metadata(clip);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(pictureWritten);
    EXPECT_FALSE(QFileInfo::exists(picture));
    EXPECT_TRUE(QDir(path(QStringLiteral("full"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(marked, QString());
    EXPECT_EQ(readAll(clip), movie);
    EXPECT_EQ(QDir(path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("m.mp4")});
}
