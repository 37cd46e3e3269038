// The gallery manager on real folders: listing and filtering, preview names,
// sorting, navigation across removals, deletion with a file that will not go,
// the account login as a folder name, leftovers of converting, and pictures
// made from videos that have none.

#include "GalleryFixture.h"
#include "app/GalleryManager.h"
#include "media/preview/VideoThumbnail.h"
#include "support/LogCapture.h"
#include "support/MetaOrder.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <gtest/gtest.h>
#include <utime.h>

using namespace zdtest;

namespace {

class GalleryManagerTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        m_account.video = path("Movies");
        m_account.videoPreview = path("Movies/screenshots");
        m_account.snapshots = path("Pictures");
        m_account.photoPreview = path("Pictures/screenshots");
        m_account.login = QStringLiteral("alice");
        m_manager = std::make_unique<GalleryManager>([this] { return m_account; });
    }
    void TearDown() override { m_manager.reset(); }

    QString video(const QString &name) const { return m_account.video + "/alice/" + name; }
    QString photo(const QString &name) const { return m_account.snapshots + "/alice/" + name; }

    // Lists and waits for the list the GUI thread receives.
    QVariantList list()
    {
        QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
        m_manager->getList();
        EXPECT_TRUE(spy.wait(10000));
        m_manager->waitForTasks();
        return spy.isEmpty() ? QVariantList() : spy.last().at(0).toList();
    }
    static QStringList names(const QVariantList &elements)
    {
        QStringList out;
        for (const QVariant &v : elements)
            out << v.toMap().value("filename").toString();
        return out;
    }
    void settle()
    {
        m_manager->waitForTasks();
        QCoreApplication::processEvents();
    }

    AccountFolders m_account;
    std::unique_ptr<GalleryManager> m_manager;
};

TEST_F(GalleryManagerTest, ListsTheFilesOfEachScreenWithTheirPreviews)
{
    for (const char *n : {"rec.ts", "conv.mp4", "UPPER.TS", "notes.txt", ".hidden.ts"})
        ASSERT_TRUE(writeFile(video(n), "v"));
    for (const char *n : {"shot.jpg", "x_jts_pano.jts", "UP.JPG"})
        ASSERT_TRUE(writeFile(photo(n), "p"));
    QDir().mkpath(video("folder.mp4"));

    struct Case {
        GalleryManager::SCREEN_INDEX screen;
        QSet<QString> expected;
    };
    const Case cases[] = {
        {GalleryManager::ALL_ELEMENTS, {"rec.ts", "conv.mp4", "shot.jpg", "x_jts_pano.jts"}},
        {GalleryManager::RAW_ELEMENTS, {"rec.ts"}},
        {GalleryManager::CONVERTED_ELEMENTS, {"conv.mp4"}},
        {GalleryManager::PHOTO_ELEMENTS, {"shot.jpg", "x_jts_pano.jts"}},
    };
    for (const Case &c : cases) {
        settle();
        QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
        m_manager->setCurrentScreenIndex(c.screen);
        if (c.screen == GalleryManager::ALL_ELEMENTS)
            m_manager->getList(); // already the screen: no change, list by hand
        ASSERT_TRUE(spy.wait(10000));
        const QStringList got = names(spy.last().at(0).toList());
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()), c.expected) << int(c.screen);
    }

    settle();
    m_manager->setCurrentScreenIndex(GalleryManager::ALL_ELEMENTS);
    settle();
    for (const QVariant &v : m_manager->publishedList()) {
        const QVariantMap e = v.toMap();
        const QString name = e.value("filename").toString();
        if (name == "rec.ts") {
            EXPECT_EQ(e.value("preview").toString(), m_account.videoPreview + "/alice/rec.ts.jpg");
            EXPECT_TRUE(e.value("video").toBool());
            EXPECT_TRUE(e.value("isTS").toBool());
            EXPECT_EQ(e.value("pathToFile").toString(), video("rec.ts"));
        } else if (name == "conv.mp4") {
            EXPECT_FALSE(e.value("isTS").toBool());
        } else if (name == "x_jts_pano.jts") {
            // Only the ending changes, not a "jts" inside the name.
            EXPECT_EQ(e.value("preview").toString(), m_account.photoPreview + "/alice/x_jts_pano.jpg");
            EXPECT_FALSE(e.contains("isTS"));
        } else if (name == "shot.jpg") {
            EXPECT_EQ(e.value("preview").toString(), m_account.photoPreview + "/alice/shot.jpg");
            EXPECT_EQ(e.value("size").toLongLong(), 1);
        }
    }
}

// Folders from the settings end with one separator or more, or none; the
// paths handed to the pages are the same clean ones whatever the form.
TEST_F(GalleryManagerTest, ListedPathsAreCleanWhateverTheFoldersEndWith)
{
    const QString base = path("Movies");
    ASSERT_TRUE(writeFile(base + "/trip 360.mp4", "v"));
    ASSERT_TRUE(writeFile(base + "/alice/trip 360.mp4", "v"));
    struct Case {
        QString video;
        QString login;
    };
    const Case cases[] = {{base, ""},      {base + "/", ""},      {base + "//", ""},
                          {base, "alice"}, {base + "/", "alice"}, {base + "///", "alice"}};
    for (const Case &c : cases) {
        const QString folder = c.login.isEmpty() ? base : base + "/" + c.login;
        m_account.video = c.video;
        m_account.videoPreview = c.video + (c.video.endsWith('/') ? "shots/" : "/shots");
        m_account.login = c.login;
        EXPECT_EQ(GalleryManager::accountFolder(c.video, c.login), folder) << c.video.toStdString();
        const QVariantList elements = list();
        ASSERT_EQ(elements.size(), 1) << c.video.toStdString();
        const QVariantMap e = elements.first().toMap();
        EXPECT_EQ(e.value("pathToFile").toString(), folder + "/trip 360.mp4") << c.video.toStdString();
        const QString shots = c.login.isEmpty() ? base + "/shots" : base + "/shots/" + c.login;
        EXPECT_EQ(e.value("preview").toString(), shots + "/trip 360.mp4.jpg") << c.video.toStdString();
    }
    // No base folder is no folder at all, not the root of the file system.
    EXPECT_EQ(GalleryManager::accountFolder(QString(), QString()), QString());
    EXPECT_EQ(GalleryManager::accountFolder(QString(), "alice"), QString());
}

TEST_F(GalleryManagerTest, MissingFoldersGiveAnEmptyList)
{
    EXPECT_TRUE(list().isEmpty());
}

TEST_F(GalleryManagerTest, ALoginThatIsNoFolderNameKeepsTheGalleryClosed)
{
    // A file one level up that a login of ".." would reach.
    ASSERT_TRUE(writeFile(m_account.video + "/outside.ts", "x"));
    for (const QString &login : {QString(".."), QString("../x"), QString("a/b"), QString("a\\b"), QString(".hidden"),
                                 QString::fromUtf16(u"a\0b", 3)}) {
        EXPECT_FALSE(GalleryManager::isUsableLogin(login)) << login.toStdString();
        m_account.login = login;
        EXPECT_TRUE(list().isEmpty()) << login.toStdString();
        QSignalSpy errors(m_manager.get(), &GalleryManager::copyError);
        m_manager->copyFiles({path("any.ts")});
        EXPECT_EQ(errors.count(), 1);
    }
    EXPECT_TRUE(GalleryManager::isUsableLogin("bob@example.com"));
    EXPECT_FALSE(QFileInfo::exists(m_account.video + "/../x"));
}

TEST_F(GalleryManagerTest, SortsByEachOrderAndRenumbers)
{
    // Created one after another: the newest is the last.
    const QList<QPair<QString, int>> files{
        {"b_raw.ts", 30}, {"a_conv.mp4", 10}, {"B_photo.jpg", 50}, {"c_conv.mp4", 20}, {"d_photo.jts", 40}};
    for (const auto &f : files) {
        ASSERT_TRUE(writeFile(f.first.endsWith(".ts") || f.first.endsWith(".mp4") ? video(f.first) : photo(f.first),
                              QByteArray(f.second, 'x')));
        QThread::msleep(30);
    }
    list();

    struct Case {
        GalleryManager::SORT_TYPE sort;
        QStringList expected; // empty: only the kind groups are checked
    };
    const Case cases[] = {
        {GalleryManager::SORT_BY_NAME, {"B_photo.jpg", "a_conv.mp4", "b_raw.ts", "c_conv.mp4", "d_photo.jts"}},
        {GalleryManager::SORT_BY_SIZE, {"B_photo.jpg", "d_photo.jts", "b_raw.ts", "c_conv.mp4", "a_conv.mp4"}},
        {GalleryManager::SORT_BY_DATE, {"d_photo.jts", "c_conv.mp4", "B_photo.jpg", "a_conv.mp4", "b_raw.ts"}},
        {GalleryManager::SORT_BY_KIND, {}},
    };
    for (const Case &c : cases) {
        QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
        QSignalSpy changed(m_manager.get(), &GalleryManager::currentSortTypeChanged);
        m_manager->setCurrentSortType(c.sort);
        ASSERT_FALSE(spy.isEmpty());
        EXPECT_EQ(changed.last().at(0).value<GalleryManager::SORT_TYPE>(), c.sort);
        const QVariantList sorted = spy.last().at(0).toList();
        for (int i = 0; i < sorted.size(); ++i)
            EXPECT_EQ(sorted.at(i).toMap().value("_index").toInt(), i);
        const QStringList got = names(sorted);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(got, c.expected) << int(c.sort);
        } else {
            const QStringList converted = got.mid(0, 2), photos = got.mid(3);
            EXPECT_EQ(QSet<QString>(converted.begin(), converted.end()), (QSet<QString>{"a_conv.mp4", "c_conv.mp4"}));
            EXPECT_EQ(got.at(2), "b_raw.ts");
            EXPECT_EQ(QSet<QString>(photos.begin(), photos.end()), (QSet<QString>{"B_photo.jpg", "d_photo.jts"}));
        }
    }

    // The same order again changes and sends nothing.
    QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
    QSignalSpy changed(m_manager.get(), &GalleryManager::currentSortTypeChanged);
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_KIND);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count() + changed.count(), 0);
}

TEST_F(GalleryManagerTest, AScreenIndexOutsideTheEnumKeepsAndResendsTheList)
{
    ASSERT_TRUE(writeFile(video("a.ts"), "x"));
    list();
    ASSERT_TRUE(writeFile(video("b.ts"), "x"));
    QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
    m_manager->setCurrentScreenIndex(GalleryManager::SCREEN_INDEX(7));
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(names(spy.last().at(0).toList()), QStringList{"a.ts"});
    EXPECT_EQ(int(m_manager->currentScreenIndex()), 7);
}

TEST_F(GalleryManagerTest, NavigationWrapsAndFollowsRemovals)
{
    for (const char *n : {"v1.ts", "v2.ts", "v3.ts", "v4.ts"})
        ASSERT_TRUE(writeFile(video(n), "x"));
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_NAME);
    list();

    // No photos: nothing, and the place stays.
    m_manager->setCurrentVideo(1);
    EXPECT_EQ(m_manager->nextSnapshot(), QString());
    EXPECT_EQ(m_manager->prewSnapshot(), QString());
    EXPECT_EQ(m_manager->getCurrentFileName(), "v2.ts");

    m_manager->setCurrentVideo(3);
    EXPECT_EQ(m_manager->nextVideo(), video("v1.ts")); // wraps to the first
    EXPECT_EQ(m_manager->prewVideo(), video("v4.ts")); // and back to the last
    EXPECT_EQ(m_manager->getCurrentFileName(), "v4.ts");

    // The player shows v2; "Delete selected" takes v2 and v3 without listing again.
    m_manager->setCurrentVideo(1);
    m_manager->removeElements({1, 2});
    settle();
    EXPECT_EQ(names(m_manager->publishedList()), (QStringList{"v1.ts", "v4.ts"}));
    EXPECT_FALSE(QFileInfo::exists(video("v2.ts")));
    // The right neighbour of the removed one comes next, not a position count.
    EXPECT_EQ(m_manager->nextVideo(), video("v4.ts"));
    EXPECT_EQ(m_manager->getCurrentFileName(), "v4.ts");
    EXPECT_EQ(m_manager->prewVideo(), video("v1.ts"));
}

TEST_F(GalleryManagerTest, RemovalTakesTheFileThePageShowsEvenWhenANewerListIsOnItsWay)
{
    ASSERT_TRUE(writeFile(video("b.ts"), "x"));
    ASSERT_TRUE(writeFile(video("c.ts"), "x"));
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_NAME);
    const QVariantList shown = list();
    ASSERT_EQ(names(shown), (QStringList{"b.ts", "c.ts"}));

    // A file arrives (a copy ended) and a listing numbers it first; its
    // result has not reached the GUI thread when the user deletes "b.ts",
    // number 0 of the page.
    ASSERT_TRUE(writeFile(video("a.ts"), "x"));
    m_manager->getList();
    // The scan ends on its pool thread (waiting on the manager could run it here).
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    m_manager->removeElement(shown.at(0).toMap().value("_index").toInt());
    settle();
    EXPECT_FALSE(QFileInfo::exists(video("b.ts")));
    EXPECT_TRUE(QFileInfo::exists(video("a.ts")));
    EXPECT_TRUE(QFileInfo::exists(video("c.ts")));
    EXPECT_EQ(names(list()), (QStringList{"a.ts", "c.ts"}));
}

TEST_F(GalleryManagerTest, AListingAskedForWhileOneRunsFollowsIt)
{
    // A copy ends while a listing runs that read the folders before the
    // copied file was there: the copy's listing must still come.
    ASSERT_TRUE(writeFile(video("a.ts"), "x"));
    QSemaphore reading, goOn;
    std::atomic<bool> hold{true};
    GalleryManager manager([&] {
        if (hold.exchange(false)) {
            reading.release();
            goOn.acquire();
        }
        return m_account;
    });
    QSignalSpy lists(&manager, &GalleryManager::galleryListRecieved);
    manager.getList();
    ASSERT_TRUE(reading.tryAcquire(1, 10000));
    manager.getList();
    goOn.release();
    ASSERT_TRUE(lists.wait(10000));
    if (lists.count() < 2)
        lists.wait(10000);
    EXPECT_EQ(lists.count(), 2);
    manager.waitForTasks();
    QCoreApplication::processEvents();
    EXPECT_EQ(lists.count(), 2); // and no more
}

TEST_F(GalleryManagerTest, RemovalDeletesTheFileThenItsPreview)
{
    ASSERT_TRUE(writeFile(video("clip.ts"), "x"));
    ASSERT_TRUE(writeFile(m_account.videoPreview + "/alice/clip.ts.jpg", "p"));
    ASSERT_TRUE(writeFile(photo("pano.jts"), "x"));
    ASSERT_TRUE(writeFile(m_account.photoPreview + "/alice/pano.jpg", "p"));
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_NAME);
    list();
    m_manager->removeElement(0);
    m_manager->removeElement(1);
    settle();
    EXPECT_FALSE(QFileInfo::exists(video("clip.ts")));
    EXPECT_FALSE(QFileInfo::exists(m_account.videoPreview + "/alice/clip.ts.jpg"));
    EXPECT_FALSE(QFileInfo::exists(photo("pano.jts")));
    EXPECT_FALSE(QFileInfo::exists(m_account.photoPreview + "/alice/pano.jpg"));
    EXPECT_TRUE(m_manager->publishedList().isEmpty());

    // An index nobody has removes nothing; asked to, it still lists again.
    ASSERT_TRUE(writeFile(video("late.ts"), "x"));
    QSignalSpy spy(m_manager.get(), &GalleryManager::galleryListRecieved);
    m_manager->removeElement(42, true);
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(names(spy.last().at(0).toList()), QStringList{"late.ts"});
    EXPECT_TRUE(QFileInfo::exists(video("late.ts")));
}

// "shot.jpg" and "shot.jts" have one preview between them.
TEST_F(GalleryManagerTest, APreviewStaysWhileAnotherFileUsesItOrIsItself)
{
    const QString shared = m_account.photoPreview + "/alice/shot.jpg";
    ASSERT_TRUE(writeFile(photo("shot.jpg"), "photo"));
    ASSERT_TRUE(writeFile(photo("shot.jts"), "pano"));
    ASSERT_TRUE(writeFile(shared, "p"));
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_NAME);
    list();
    m_manager->removeElement(0); // shot.jpg
    settle();
    EXPECT_FALSE(QFileInfo::exists(photo("shot.jpg")));
    EXPECT_TRUE(QFileInfo::exists(shared));
    m_manager->removeElement(1); // shot.jts, the last one using it
    settle();
    EXPECT_FALSE(QFileInfo::exists(shared));

    // Previews kept beside the photos: the preview of "pano.jts" is the photo.
    m_account.photoPreview = m_account.snapshots;
    ASSERT_TRUE(writeFile(photo("pano.jts"), "pano"));
    ASSERT_TRUE(writeFile(photo("pano.jpg"), "photo"));
    list();
    m_manager->removeElement(1); // pano.jts
    settle();
    EXPECT_FALSE(QFileInfo::exists(photo("pano.jts")));
    EXPECT_EQ(readFile(photo("pano.jpg")), "photo");
}

// A clip of one colour, made by ffmpeg (with B-frames in MP4, so the first
// picture comes out of the decoder only after later packets).
bool makeColourClip(const QString &path, const QString &colour, int frames)
{
    QDir().mkpath(QFileInfo(path).path());
    return runFfmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x160:r=10", "-frames:v",
                      QString::number(frames), "-c:v", "libx264", "-pix_fmt", "yuv420p", path})
        == 0;
}

QRgb centreOf(const QString &picture)
{
    const QImage image(picture);
    return image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2);
}

bool near(QRgb got, QRgb want)
{
    return std::abs(qRed(got) - qRed(want)) < 40 && std::abs(qGreen(got) - qGreen(want)) < 40
        && std::abs(qBlue(got) - qBlue(want)) < 40;
}

TEST_F(GalleryManagerTest, AVideoWithoutAPictureGetsOneMadeFromItsOwnFile)
{
    const QString previews = m_account.videoPreview + "/alice/";
    ASSERT_TRUE(makeColourClip(video("red.mp4"), "red", 8));
    ASSERT_TRUE(makeColourClip(video("green.ts"), "lime", 8));
    ASSERT_TRUE(makeColourClip(video("single.mp4"), "blue", 1));
    ASSERT_TRUE(makeColourClip(video("played.mp4"), "red", 8));
    ASSERT_TRUE(writeFile(video("broken.mp4"), patternBytes(4096)));
    // The player's own picture of a file stays as it is.
    ASSERT_TRUE(QDir().mkpath(previews));
    QImage written(64, 32, QImage::Format_RGB32);
    written.fill(Qt::magenta);
    ASSERT_TRUE(written.save(previews + "played.mp4.jpg"));
    // A picture of an earlier "stale.mp4", long gone, and the new file of
    // that name; only a file system that keeps birth times can tell them
    // apart.
    ASSERT_TRUE(makeColourClip(video("stale.mp4"), "blue", 8));
    written.fill(Qt::yellow);
    ASSERT_TRUE(written.save(previews + "stale.mp4.jpg"));
    const utimbuf old{::time(nullptr) - 7200, ::time(nullptr) - 7200};
    ASSERT_EQ(::utime(QFile::encodeName(previews + "stale.mp4.jpg").constData(), &old), 0);
    const bool birthTimes = QFileInfo(video("stale.mp4")).birthTime().isValid();

    // Pictures are made for the tiles that ask, as the page's tiles do.
    const QStringList files{"red.mp4", "green.ts", "single.mp4", "played.mp4", "broken.mp4", "stale.mp4"};
    const auto askForAll = [&] {
        QMap<QString, bool> ready;
        for (const QString &name : files)
            ready[name] = m_manager->previewReady(video(name));
        return ready;
    };
    QSignalSpy made(m_manager.get(), &GalleryManager::previewMade);
    LogCapture log;
    list();
    const QMap<QString, bool> firstAnswers = askForAll();
    EXPECT_TRUE(firstAnswers.value("played.mp4"));
    EXPECT_FALSE(firstAnswers.value("red.mp4"));
    EXPECT_EQ(firstAnswers.value("stale.mp4"), !birthTimes);
    // Outside the account's folder nothing is made.
    ASSERT_TRUE(makeColourClip(path("elsewhere.mp4"), "red", 2));
    EXPECT_TRUE(m_manager->previewReady(path("elsewhere.mp4")));
    m_manager->waitForThumbnails();
    QCoreApplication::processEvents();
    QSet<QString> madeFor;
    for (const QList<QVariant> &args : made)
        madeFor << args.at(0).toString();

    struct Case {
        const char *file;
        QRgb colour;
    };
    const Case cases[] = {
        {"red.mp4", qRgb(255, 0, 0)},
        {"green.ts", qRgb(0, 255, 0)},
        {"single.mp4", qRgb(0, 0, 255)},
        {"played.mp4", qRgb(255, 0, 255)},
        {"stale.mp4", birthTimes ? qRgb(0, 0, 255) : qRgb(255, 255, 0)},
    };
    for (const Case &c : cases) {
        const QString picture = previews + c.file + ".jpg";
        const QRgb got = centreOf(picture);
        EXPECT_TRUE(near(got, c.colour)) << c.file << " shows " << qPrintable(QColor(got).name());
        const bool fromFile = QString(c.file) != "played.mp4" && (QString(c.file) != "stale.mp4" || birthTimes);
        EXPECT_EQ(madeFor.contains(video(c.file)), fromFile) << c.file;
        EXPECT_EQ(zd::media::isVideoThumbnail(picture), fromFile) << c.file;
        if (fromFile) {
            EXPECT_EQ(QImage(picture).width(), zd::media::kThumbnailWidth) << c.file;
        }
    }
    EXPECT_FALSE(QFileInfo::exists(previews + "broken.mp4.jpg"));
    EXPECT_FALSE(madeFor.contains(video("broken.mp4")));
    EXPECT_FALSE(madeFor.contains(path("elsewhere.mp4")));

    // Asked again, nothing is made twice, nor tried again of a file that
    // showed no picture and has not changed since.
    made.clear();
    const QMap<QString, bool> again = askForAll();
    m_manager->waitForThumbnails();
    QCoreApplication::processEvents();
    EXPECT_TRUE(made.isEmpty());
    EXPECT_EQ(log.matching("no picture could be made of " + video("broken.mp4")).size(), 1);
    for (const char *name : {"red.mp4", "green.ts", "single.mp4", "played.mp4", "stale.mp4"})
        EXPECT_TRUE(again.value(name)) << name;
}

// Pictures of videos of every shape fit one bounded box: a strip of pixels
// costs no more memory than a usual clip, and a picture that cannot be
// written (its name is longer than the file system takes) is not made
// again at the next ask, as one that could not be decoded is not.
TEST_F(GalleryManagerTest, PicturesOfVideosOfAnyShapeStaySmallAndAreMadeOnce)
{
    const QString previews = m_account.videoPreview + "/alice/";
    const QString longName = QString(248, QLatin1Char('n')) + ".mp4";
    struct Case {
        QString file;
        QString size;
        QString codec;
        QSize picture; // invalid: none is written
    };
    const Case cases[] = {
        {"tall.mp4", "16x16384", "mjpeg", QSize(2, zd::media::kThumbnailMaxHeight)},
        {"wide.mp4", "8192x16", "libx264", QSize(zd::media::kThumbnailWidth, 2)},
        {"landscape.mp4", "640x320", "libx264", QSize(zd::media::kThumbnailWidth, 200)},
        {"portrait.mp4", "320x640", "libx264", QSize(zd::media::kThumbnailWidth, zd::media::kThumbnailMaxHeight)},
        {"portrait-taller.mp4", "320x680", "libx264", QSize(376, zd::media::kThumbnailMaxHeight)},
        {longName, "640x320", "libx264", QSize()},
    };
    for (const Case &c : cases) {
        QDir().mkpath(QFileInfo(video(c.file)).path());
        ASSERT_EQ(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=r=10:s=" + c.size, "-frames:v", "3", "-c:v", c.codec,
                             "-pix_fmt", c.codec == "mjpeg" ? "yuvj420p" : "yuv420p", video(c.file)}),
                  0)
            << qPrintable(c.file);
    }
    QSignalSpy made(m_manager.get(), &GalleryManager::previewMade);
    LogCapture log;
    list();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.left(20).toStdString());
        const long before = statusKb("VmRSS");
        ASSERT_TRUE(resetPeakMemory());
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(m_manager->previewReady(video(c.file)));
        m_manager->waitForThumbnails();
        const long peakMiB = (statusKb("VmHWM") - before) / 1024;
        const QImage picture(previews + c.file + ".jpg");
        std::printf("%s (%s): %lld ms, peak %ld MiB above the resident size before, picture %dx%d\n",
                    qPrintable(c.file.left(20)), qPrintable(c.size), clock.elapsed(), peakMiB, picture.width(),
                    picture.height());
        EXPECT_LT(peakMiB, 48);
        EXPECT_EQ(picture.isNull() ? QSize() : picture.size(), c.picture);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(made.count(), 5);
    EXPECT_EQ(log.matching("cannot write the picture").size(), 1);

    // Asked again, nothing is decoded: a picture that is there is shown, one
    // that could not be written is not tried again.
    made.clear();
    for (const Case &c : cases)
        EXPECT_EQ(m_manager->previewReady(video(c.file)), c.picture.isValid()) << qPrintable(c.file.left(20));
    m_manager->waitForThumbnails();
    QCoreApplication::processEvents();
    EXPECT_TRUE(made.isEmpty());
    EXPECT_EQ(log.matching("cannot write the picture").size(), 1);
    EXPECT_TRUE(log.matching("no picture could be made").isEmpty());
}

TEST_F(GalleryManagerTest, AFileThatWillNotGoStaysListedWithItsPreviewAndIsReported)
{
    ASSERT_TRUE(writeFile(video("held.ts"), "x"));
    ASSERT_TRUE(writeFile(m_account.videoPreview + "/alice/held.ts.jpg", "p"));
    ASSERT_TRUE(writeFile(video("other.ts"), "x"));
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_NAME);
    list();
    // Running as root, no permission stops a deletion: a non-empty folder
    // in the file's place does.
    ASSERT_TRUE(QFile::remove(video("held.ts")));
    ASSERT_TRUE(writeFile(video("held.ts") + "/inside", "y"));

    LogCapture log;
    QSignalSpy errors(m_manager.get(), &GalleryManager::removeError);
    m_manager->removeElement(0);
    // The GUI thread is free meanwhile: sorting answers while the removal retries.
    QSignalSpy lists(m_manager.get(), &GalleryManager::galleryListRecieved);
    m_manager->setCurrentSortType(GalleryManager::SORT_BY_SIZE);
    EXPECT_EQ(lists.count(), 1);
    EXPECT_EQ(errors.count(), 0);

    ASSERT_TRUE(errors.wait(10000));
    EXPECT_EQ(errors.last().at(0).toString(), "Cannot remove " + video("held.ts"));
    EXPECT_EQ(log.matching("[GalleryManager]: Can't remove index 0, file name: held.ts").size(),
              GalleryManager::kRemoveAttempts);
    settle();
    EXPECT_TRUE(names(m_manager->publishedList()).contains("held.ts"));
    EXPECT_TRUE(QFileInfo::exists(m_account.videoPreview + "/alice/held.ts.jpg"));
}

TEST_F(GalleryManagerTest, CleanUpRemovesOnlyInterruptedMetadataFiles)
{
    for (const char *n : {"a.mp4", "a.360.mp4", "a.ts", "ab.mp4", "lone.360.mp4", "a.360.mp4.txt"})
        ASSERT_TRUE(writeFile(video(n), "x"));
    m_manager->removeUnnecessaryElements();
    EXPECT_FALSE(QFileInfo::exists(video("a.360.mp4")));
    for (const char *n : {"a.mp4", "a.ts", "ab.mp4", "lone.360.mp4", "a.360.mp4.txt"})
        EXPECT_TRUE(QFileInfo::exists(video(n))) << n;
}

TEST_F(GalleryManagerTest, SmallOperations)
{
    ASSERT_TRUE(writeFile(video("a.ts"), QByteArray(1234, 'x')));
    EXPECT_TRUE(m_manager->checkFile(video("a.ts")));
    EXPECT_FALSE(m_manager->checkFile(video("b.ts")));
    EXPECT_EQ(m_manager->getSizeFile(video("a.ts")), 1234u);
    EXPECT_EQ(m_manager->getSizeFile(video("b.ts")), 0u);
}

// Listings, removals and sorting at once: under the thread checker the list
// and the published copy are touched by one thread at a time.
TEST_F(GalleryManagerTest, ListingDuringRemovalsAndSorting)
{
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(writeFile(video(QStringLiteral("f%1.ts").arg(i, 2, 10, QLatin1Char('0'))), QByteArray(i, 'x')));
    list();
    for (int round = 0; round < 20; ++round) {
        m_manager->removeElement(round, round % 3 == 0);
        m_manager->getList();
        m_manager->setCurrentSortType(round % 2 ? GalleryManager::SORT_BY_NAME : GalleryManager::SORT_BY_SIZE);
        m_manager->nextVideo();
        QCoreApplication::processEvents();
    }
    settle();
    const QVariantList final = list();
    EXPECT_GE(final.size(), 40);
    EXPECT_LT(final.size(), 60);
}

} // namespace

// The gallery manager's interface in its fixed order; later additions follow.
TEST(GalleryManagerMetaObject, MembersInInterfaceOrder)
{
    const QMetaObject *mo = &GalleryManager::staticMetaObject;
    const QStringList signalTable = {"galleryListRecieved(QVariantList)",
                                     "needCopyFiles(QStringList,QString,QString)",
                                     "needStopCopyFiles()",
                                     "progressCopyChanged(int,qlonglong,qlonglong)",
                                     "copyFinished()",
                                     "copyError(QString)",
                                     "currentScreenIndexChanged(SCREEN_INDEX)",
                                     "currentSortTypeChanged(SORT_TYPE)"};
    const QStringList slotTable = {"copyComplited()", "copyProgressChanged(int,qlonglong,qlonglong)",
                                   "onCopyError(QString)", "setCurrentSortType(SORT_TYPE)",
                                   "setCurrentScreenIndex(SCREEN_INDEX)"};
    const QStringList methodTable = {"getList()",
                                     "setCurrentVideo(int)",
                                     "nextVideo()",
                                     "prewVideo()",
                                     "nextSnapshot()",
                                     "prewSnapshot()",
                                     "getCurrentFileName()",
                                     "removeElement(int,bool)",
                                     "removeElement(int)",
                                     "removeElements(QVariantList)",
                                     "removeUnnecessaryElements()",
                                     "checkFile(QString)",
                                     "copyFiles(QStringList)",
                                     "stopCopyFiles()",
                                     "showInFinder(QString)",
                                     "getSizeFile(QString)"};
    expectFixedMembers(mo, signalTable, slotTable, methodTable);
    EXPECT_EQ(mo->method(mo->indexOfMethod("showInFinder(QString)")).returnType(), int(QMetaType::Void));
}
