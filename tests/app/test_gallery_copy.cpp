// The gallery's copy worker: where files go, chunking, progress, stopping,
// failures that must not cost a file (missing or unreadable source, a copy
// onto itself, a full disk) and requests that follow each other closely.

#include "GalleryFixture.h"
#include "app/GalleryManager.h"
#include "app/GalleryManagerThread.h"

#include <QDirIterator>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zdtest;

namespace {

class GalleryCopyTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        QDir().mkpath(videoDir());
        QDir().mkpath(snapDir());
    }
    QString videoDir() const { return path("out/video"); }
    QString snapDir() const { return path("out/snap"); }
    QString source(const QString &name, qint64 size)
    {
        const QString p = path("in/" + name);
        EXPECT_TRUE(writeFile(p, patternBytes(size, char(name.size()))));
        return p;
    }
    void copy(const QStringList &urls)
    {
        QMetaObject::invokeMethod(&m_worker, "copyFiles", Qt::QueuedConnection, Q_ARG(QStringList, urls),
                                  Q_ARG(QString, videoDir()), Q_ARG(QString, snapDir()));
    }
    void stop() { QMetaObject::invokeMethod(&m_worker, "stopCopyFiles", Qt::QueuedConnection); }
    // Every entry of a folder, temporary files included.
    static QStringList entries(const QString &dir)
    {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    GalleryManagerThread m_worker;
    QSignalSpy m_done{&m_worker, &GalleryManagerThread::onCopyComplited};
    QSignalSpy m_progress{&m_worker, &GalleryManagerThread::onCopyProgressChanged};
    QSignalSpy m_errors{&m_worker, &GalleryManagerThread::copyError};
    QSignalSpy m_chunks{&m_worker, &GalleryManagerThread::needCopyBuffer};
    bool m_stopped = false;
};

TEST_F(GalleryCopyTest, PlacesFilesByKindInChunksAndEndsAt100)
{
    // One event moves up to a batch of chunks.
    const qint64 batch = qint64(GalleryManagerThread::kChunkSize) * GalleryManagerThread::kChunksPerEvent;
    const QString jts = source("pano.jts", batch);
    const QString ts = source("rec.ts", batch + 1);
    const QString mp4 = source("conv.mp4", 0);
    const QString other = source("notes.txt", 10);
    copy({jts, ts, mp4, other});
    ASSERT_TRUE(m_done.wait(10000));
    EXPECT_EQ(m_done.count(), 1);
    EXPECT_EQ(m_errors.count(), 0);
    EXPECT_EQ(readFile(snapDir() + "/pano.jts"), readFile(jts));
    EXPECT_EQ(readFile(videoDir() + "/rec.ts"), readFile(ts));
    EXPECT_TRUE(QFileInfo::exists(videoDir() + "/conv.mp4"));
    EXPECT_EQ(readFile(videoDir() + "/notes.txt"), readFile(other));
    EXPECT_EQ(entries(videoDir()), (QStringList{"conv.mp4", "notes.txt", "rec.ts"})); // no temporary left
    // A batch: one chunk event; a byte more: two; empty and small files: one each.
    EXPECT_EQ(m_chunks.count(), 1 + 2 + 1 + 1);
    ASSERT_FALSE(m_progress.isEmpty());
    // Whole percents that only grow, batch after batch and file after file.
    int previous = 0;
    for (const auto &p : m_progress) {
        EXPECT_GT(p.at(0).toInt(), previous);
        previous = p.at(0).toInt();
    }
    EXPECT_EQ(m_progress.last().at(0).toInt(), 100);
    EXPECT_EQ(m_progress.last().at(1).toLongLong(), 2 * batch + 11);
    EXPECT_EQ(m_progress.last().at(2).toLongLong(), 2 * batch + 11);
}

// A different file of the same name in the gallery is another recording:
// it stays, and the copy takes the first free name beside it and says so.
TEST_F(GalleryCopyTest, AFileOfTheSameNameStaysAndTheCopyTakesAFreeName)
{
    QSignalSpy renamed(&m_worker, &GalleryManagerThread::copiedUnderNewName);
    const QString clip = source("clip.ts", 70000);
    const QString notes = source("notes", 10);
    const QString fresh = source("fresh.mp4", 10);
    ASSERT_TRUE(writeFile(videoDir() + "/clip.ts", "earlier recording"));
    ASSERT_TRUE(writeFile(videoDir() + "/clip_2.ts", "another one"));
    ASSERT_TRUE(QFile::link(path("nowhere"), videoDir() + "/notes")); // a dangling link is taken too
    copy({clip, notes, fresh});
    ASSERT_TRUE(m_done.wait(10000));
    EXPECT_EQ(m_errors.count(), 0);
    EXPECT_EQ(readFile(videoDir() + "/clip.ts"), "earlier recording");
    EXPECT_EQ(readFile(videoDir() + "/clip_2.ts"), "another one");
    EXPECT_EQ(readFile(videoDir() + "/clip_3.ts"), readFile(clip));
    EXPECT_EQ(readFile(videoDir() + "/notes_2"), readFile(notes));
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    EXPECT_TRUE(QFileInfo(videoDir() + "/notes").isSymLink());
    EXPECT_EQ(readFile(videoDir() + "/fresh.mp4"), readFile(fresh));
    ASSERT_EQ(renamed.count(), 2);
    EXPECT_EQ(renamed.at(0), (QList<QVariant>{clip, "clip_3.ts"}));
    EXPECT_EQ(renamed.at(1), (QList<QVariant>{notes, "notes_2"}));
    EXPECT_EQ(entries(videoDir()), (QStringList{"clip.ts", "clip_2.ts", "clip_3.ts", "fresh.mp4", "notes_2"}))
        << "the dangling link is not listed";
}

TEST_F(GalleryCopyTest, AnEmptyRequestReports100)
{
    copy({source("a.ts", 0), source("b.ts", 0)});
    ASSERT_TRUE(m_done.wait(10000));
    ASSERT_EQ(m_progress.count(), 1);
    EXPECT_EQ(m_progress.at(0).at(0).toInt(), 100);
    EXPECT_EQ(entries(videoDir()), (QStringList{"a.ts", "b.ts"}));
}

TEST_F(GalleryCopyTest, StopDuringTheSecondFileKeepsTheFirstAndDropsTheRest)
{
    const QString first = source("one.ts", 20000);
    const QString second = source("two.ts", 4000000);
    const QString third = source("three.ts", 100);
    QObject::connect(&m_worker, &GalleryManagerThread::onCopyProgressChanged, &m_worker,
                     [this](int, qlonglong bytes, qlonglong) {
                         if (bytes > 20000 + 100000 && !m_stopped) {
                             m_stopped = true;
                             stop();
                         }
                     });
    copy({first, second, third});
    ASSERT_TRUE(m_done.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 1);
    EXPECT_EQ(entries(videoDir()), QStringList{"one.ts"});
    EXPECT_EQ(readFile(videoDir() + "/one.ts"), readFile(first));
    EXPECT_TRUE(QFileInfo::exists(second));

    // A stop with nothing running changes nothing.
    stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 1);
}

TEST_F(GalleryCopyTest, FailuresNameTheFileAndLoseNothing)
{
    const QString good = source("good.ts", 500);
    const QString missing = path("in/missing.ts");
    const QString later = source("later.ts", 500);
    QDir().mkpath(path("in/folder.ts"));
    ASSERT_TRUE(writeFile(videoDir() + "/self.ts", "mine"));

    struct Case {
        QStringList urls;
        QString failing;
    };
    const Case cases[] = {
        {{good, missing, later}, missing},
        {{path("in/folder.ts")}, path("in/folder.ts")},
        {{videoDir() + "/self.ts"}, videoDir() + "/self.ts"}, // onto itself
    };
    for (const Case &c : cases) {
        m_errors.clear();
        copy(c.urls);
        ASSERT_TRUE(m_errors.wait(10000)) << c.failing.toStdString();
        EXPECT_EQ(m_errors.at(0).at(0).toString(), "Cannot copy " + c.failing);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 0);
    EXPECT_EQ(readFile(videoDir() + "/good.ts"), readFile(good));
    EXPECT_FALSE(QFileInfo::exists(videoDir() + "/later.ts"));
    EXPECT_EQ(readFile(videoDir() + "/self.ts"), "mine");
    EXPECT_EQ(entries(videoDir()), (QStringList{"good.ts", "self.ts"}));
}

TEST_F(GalleryCopyTest, AnyNameTheFileSystemTakesIsCopied)
{
    // The temporary copy's name is longer than the file's own: a name at the
    // file system's limit of 255 bytes must still be copied.
    const QStringList names = {
        QString(252, QLatin1Char('a')) + ".ts",
        QString(126, QChar(0x00e9)) + ".ts",                                  // two bytes each
        QString::fromUcs4(std::u32string(63, U'\U0001F3A5').c_str()) + ".ts", // four bytes each
        "100% #1 ?x <b>&amp;\u202eevil.ts",
    };
    QStringList urls;
    for (const QString &name : names)
        urls << source(name, 3000);
    copy(urls);
    ASSERT_TRUE(m_done.wait(10000));
    EXPECT_EQ(m_errors.count(), 0) << (m_errors.isEmpty() ? "" : m_errors.at(0).at(0).toString().toStdString());
    for (const QString &name : names)
        EXPECT_EQ(readFile(videoDir() + "/" + name), readFile(path("in/" + name))) << name.toStdString();
    EXPECT_EQ(entries(videoDir()).size(), names.size()); // no temporary left
}

TEST_F(GalleryCopyTest, RequestsThatFollowEachOtherStayApart)
{
    const QString big = source("big.ts", 6000000); // several chunk events
    const QString small = source("small.ts", 1000);
    const QString next = source("next.mp4", 2000);

    // A second request while copying follows the first; one completion for both.
    copy({big});
    copy({small});
    ASSERT_TRUE(m_done.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 1);
    EXPECT_EQ(readFile(videoDir() + "/big.ts"), readFile(big));
    EXPECT_EQ(readFile(videoDir() + "/small.ts"), readFile(small));

    // Closed and reopened at once: the stopped copy is dropped, the new one runs
    // with counters of its own and is the only completion.
    QFile::remove(videoDir() + "/big.ts");
    m_done.clear();
    m_progress.clear();
    copy({big});
    ASSERT_TRUE(m_progress.wait(10000));
    stop();
    copy({next});
    ASSERT_TRUE(m_done.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 1);
    EXPECT_FALSE(QFileInfo::exists(videoDir() + "/big.ts"));
    EXPECT_EQ(readFile(videoDir() + "/next.mp4"), readFile(next));
    EXPECT_EQ(m_progress.last().at(0).toInt(), 100);
    EXPECT_EQ(m_progress.last().at(2).toLongLong(), 2000);
    EXPECT_EQ(entries(videoDir()), (QStringList{"next.mp4", "small.ts"}));
}

TEST_F(GalleryCopyTest, PipesDevicesAndTheSameFileUnderAnotherNameAreRefused)
{
    QDir().mkpath(path("in"));
    const QString fifo = path("in/pipe.ts");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a pipe waits for a writer: should the worker block there, this
    // one lets it go on so the test ends with a failure instead of hanging.
    std::atomic<bool> finished{false};
    std::thread unblocker([&] {
        for (int i = 0; i < 50 && !finished; ++i)
            QThread::msleep(100);
        if (!finished) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    struct Join {
        std::atomic<bool> &finished;
        std::thread &thread;
        ~Join()
        {
            finished = true;
            thread.join();
        }
    } join{finished, unblocker};
    const QByteArray mine = patternBytes(40000, 9);
    ASSERT_TRUE(writeFile(videoDir() + "/mine.ts", mine));
    QDir().mkpath(path("in/hardlinked"));
    ASSERT_EQ(::link(QFile::encodeName(videoDir() + "/mine.ts").constData(),
                     QFile::encodeName(path("in/hardlinked/mine.ts")).constData()),
              0);
    QDir().mkpath(path("in/symlinked"));
    ASSERT_TRUE(QFile::link(videoDir() + "/mine.ts", path("in/symlinked/mine.ts")));
    const QString dotted = path("out/video/../video/mine.ts");

    const QStringList failing = {fifo, "/dev/zero", path("in/hardlinked/mine.ts"), path("in/symlinked/mine.ts"),
                                 dotted};
    for (const QString &source : failing) {
        m_errors.clear();
        copy({source});
        ASSERT_TRUE(m_errors.wait(10000)) << source.toStdString();
        EXPECT_EQ(m_errors.at(0).at(0).toString(), "Cannot copy " + source);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(m_done.count(), 0);
    EXPECT_EQ(readFile(videoDir() + "/mine.ts"), mine);
    EXPECT_EQ(entries(videoDir()), QStringList{"mine.ts"});
}

TEST_F(GalleryCopyTest, ASourceChangingWhileCopiedNeverLeavesAWrongCopy)
{
    const QByteArray old = patternBytes(5000, 1);
    ASSERT_TRUE(writeFile(videoDir() + "/grow.ts", old));
    ASSERT_TRUE(writeFile(videoDir() + "/shrink.ts", old));
    const QString grow = source("grow.ts", 100);
    const QString shrink = source("shrink.ts", 40000);
    const QByteArray grown = readFile(grow);
    // Right after the file was opened, before its first chunk is read.
    QString changing;
    QObject::connect(&m_worker, &GalleryManagerThread::needCopyBuffer, &m_worker, [&] {
        QFile f(changing);
        if (changing == grow && f.open(QIODevice::Append))
            f.write(patternBytes(50000, 5));
        if (changing == shrink && f.open(QIODevice::ReadWrite))
            f.resize(20000);
        changing.clear();
    });

    // Grown: copied as it was when the copy began (beside the gallery's own
    // file of that name).
    changing = grow;
    copy({grow});
    ASSERT_TRUE(m_done.wait(10000));
    EXPECT_EQ(readFile(videoDir() + "/grow_2.ts"), grown);
    EXPECT_EQ(readFile(videoDir() + "/grow.ts"), old);

    // Cut short: an error, and the file in the gallery keeps its contents.
    changing = shrink;
    copy({shrink});
    ASSERT_TRUE(m_errors.wait(10000));
    EXPECT_EQ(m_errors.at(0).at(0).toString(), "Cannot copy " + shrink);
    EXPECT_EQ(readFile(videoDir() + "/shrink.ts"), old);
    EXPECT_EQ(entries(videoDir()), (QStringList{"grow.ts", "grow_2.ts", "shrink.ts"}));
}

// The program ends in the middle of a copy: the unfinished copy goes, the
// gallery keeps nothing half-written.
TEST(GalleryCopyTeardown, EndingMidCopyLeavesNoPartialFile)
{
    QTemporaryDir dir;
    AccountFolders account;
    account.video = dir.path() + "/Movies";
    account.snapshots = dir.path() + "/Pictures";
    const QString source = dir.path() + "/big.ts";
    {
        // Sparse: large enough that the copy is still running when the manager goes.
        QFile big(source);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 30));
    }
    {
        GalleryManager manager([account] { return account; });
        QSignalSpy progress(&manager, &GalleryManager::progressCopyChanged);
        manager.copyFiles({source});
        ASSERT_TRUE(progress.wait(10000));
    }
    EXPECT_EQ(QDir(account.video).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

// Through the manager, as the copy panel sees it: a full disk ends the copy
// with the error, the file already in the gallery keeps its contents.
TEST(GalleryCopyDiskFull, TheErrorReachesTheScreenAndSavedFilesStayWhole)
{
    SmallDisk disk(256);
    ASSERT_TRUE(disk.ok());
    QTemporaryDir in;
    AccountFolders account;
    account.video = disk.path() + "/Movies";
    account.snapshots = disk.path() + "/Pictures";
    account.videoPreview = account.video + "/screenshots";
    account.photoPreview = account.snapshots + "/screenshots";
    account.login = "alice";
    GalleryManager manager([account] { return account; });
    const QString saved = account.video + "/alice/clip.ts";
    ASSERT_TRUE(writeFile(saved, patternBytes(50000, 7)));
    const QString bigger = in.path() + "/clip.ts";
    ASSERT_TRUE(writeFile(bigger, patternBytes(400000, 3)));

    QSignalSpy errors(&manager, &GalleryManager::copyError);
    QSignalSpy finished(&manager, &GalleryManager::copyFinished);
    manager.copyFiles({bigger});
    ASSERT_TRUE(errors.wait(20000));
    EXPECT_EQ(errors.at(0).at(0).toString(), "Cannot copy " + bigger);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(readFile(saved), patternBytes(50000, 7));
    EXPECT_EQ(QDir(account.video + "/alice").entryList(QDir::Files | QDir::Hidden), QStringList{"clip.ts"});
}

} // namespace
