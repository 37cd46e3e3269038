// The gallery and the preview cache against the commands a user would reach
// for, every side a fresh process started and timed the same way:
//
//   copy   copying one large file into the gallery (copy worker, 16000-byte
//          chunk events) against `cp`;
//   list   listing and sorting 10,000 gallery files (newest first, then by
//          name and by size) against `ls -lt` on the same folder;
//   thumb  the preview cache's thumbnail of a 3840x1920 JPEG against
//          `ffmpeg -i x.jpg -vf scale=400:-1`.
//
//   bench_gallery [copy|list|thumb|all] [RUNS] [COPY_MB]   (all, 5, 1024)
//
// Work files go to a fresh folder under /tmp and are deleted at the end.
// Every run of ours prints what it produced and is checked (bytes copied,
// elements listed, thumbnail size); a run that ends early or a peer that
// fails ends the benchmark without a figure.
#include "app/GalleryManager.h"
#include "app/ImageCache.h"
#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zd::bench::fail;
using zd::bench::ProcessFigures;
using zd::bench::runProcess;

// Parent and children both derive their paths from this one layout, so a file the parent writes or
// measures under Movies is the one the child's manager works on. With root /tmp/w/ours, a copied
// source.ts is looked for at /tmp/w/ours/Movies/source.ts.
AccountFolders foldersIn(const QString &root)
{
    AccountFolders f;
    f.video = root + "/Movies";
    f.snapshots = root + "/Pictures";
    f.videoPreview = f.video + "/screenshots";
    f.photoPreview = f.snapshots + "/screenshots";
    return f;
}

// ---- children: one operation each, printing its result ----

int copyOnce(int argc, char **argv, const QString &source, const QString &root)
{
    QCoreApplication app(argc, argv);
    const AccountFolders folders = foldersIn(root);
    GalleryManager manager([folders] { return folders; });
    // Both spies are attached before the copy starts, since a spy records only signals emitted
    // after its construction.
    QSignalSpy finished(&manager, &GalleryManager::copyFinished);
    QSignalSpy errors(&manager, &GalleryManager::copyError);
    manager.copyFiles({source});
    // Each wait runs the event loop for at most 60 s and then both spies are looked at again, so a
    // copy longer than a minute is not cut off. Only the finished signal ends a wait early; an
    // error is seen once the current wait returns.
    while (finished.isEmpty() && errors.isEmpty())
        finished.wait(60000);
    if (!errors.isEmpty())
        return 2;
    // The size comes from the file on disk, not from the signal. A missing file gives 0, which the
    // parent's comparison with the expected byte count rejects.
    std::printf("copied=%lld\n", QFileInfo(folders.video + "/" + QFileInfo(source).fileName()).size());
    return 0;
}

int listOnce(int argc, char **argv, const QString &root)
{
    QCoreApplication app(argc, argv);
    const AccountFolders folders = foldersIn(root);
    GalleryManager manager([folders] { return folders; });
    QSignalSpy lists(&manager, &GalleryManager::galleryListRecieved);
    manager.getList();
    // A listing that does not arrive within 60 s becomes exit code 2, which the parent's check
    // turns into a failed run.
    if (!lists.wait(60000))
        return 2;
    manager.waitForTasks();
    manager.setCurrentSortType(GalleryManager::SORT_BY_NAME);
    manager.setCurrentSortType(GalleryManager::SORT_BY_SIZE);
    // The count is read with no event loop run after the two order changes, so it reaches 3 only
    // if both had emitted their lists by the time they returned. The file count is taken from the
    // first list alone.
    std::printf("listed=%d sorts=%d\n", lists.first().at(0).toList().size(), lists.count());
    return 0;
}

int thumbOnce(int argc, char **argv, const QString &source, const QString &target)
{
    QCoreApplication app(argc, argv);
    // As the cache does it: decode the stored picture, write its thumbnail.
    QImage image;
    if (!image.load(source) || !ImageCache::makeThumbnail(image, target))
        return 2;
    // The thumbnail is looked for under the target's name with its last character turned into "s":
    // x.jpg.0 becomes x.jpg.s. The replacement works on a copy because QString::replace changes
    // the string in place. An unreadable file gives an invalid size, whose width is -1, so the
    // parent's search for width=400 fails.
    std::printf("width=%d\n", QImageReader(QString(target).replace(target.size() - 1, 1, "s")).size().width());
    return 0;
}

// ---- the parent ----

double median(std::vector<double> v)
{
    // The vector is taken by value, so sorting leaves the caller's rounds in order. An even count
    // yields the upper of the two middle values: of 4 sorted figures, index 2, the third.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Collects the counted rounds of two sides. The ratio is formed within a round, from runs made
// close together, so the printed median is that of the ratios and can differ from the quotient of
// the two median times. Memory is kept as the highest peak of any round.
struct Pair {
    std::vector<double> oursWall, peerWall, oursCpu, peerCpu, ratio;
    long oursRss = 0, peerRss = 0;
    void add(const ProcessFigures &ours, const ProcessFigures &peer)
    {
        oursWall.push_back(ours.wallSeconds);
        peerWall.push_back(peer.wallSeconds);
        oursCpu.push_back(ours.cpuSeconds);
        peerCpu.push_back(peer.cpuSeconds);
        // The lower bound on the divisor keeps a peer time of zero from dividing by zero.
        ratio.push_back(ours.wallSeconds / std::max(peer.wallSeconds, 1e-9));
        oursRss = std::max(oursRss, ours.peakRssKb);
        peerRss = std::max(peerRss, peer.peakRssKb);
    }
    // Needs at least one added round, because the minimum and maximum are dereferenced without a
    // test for an empty vector. The callers meet this: main raises the run count to at least 1.
    void print(const char *what, const char *peer) const
    {
        std::printf("%-6s ours wall %.3f s cpu %.3f s rss %ld KiB | %s wall %.3f s cpu %.3f s rss %ld KiB | "
                    "ratio ours/peer median %.2f (min %.2f, max %.2f), %zu runs\n",
                    what, median(oursWall), median(oursCpu), oursRss, peer, median(peerWall), median(peerCpu), peerRss,
                    median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()), ratio.size());
    }
};

// An empty expected text means that success of the process is enough, as for cp and dd, which
// leave their result on disk. Otherwise the text may stand anywhere in the standard output.
void check(const ProcessFigures &run, const char *what, const std::string &expected)
{
    if (!run.succeeded())
        fail("%s: the run failed (exit %d): %s", what, run.exitCode, run.err.c_str());
    if (!expected.empty() && run.out.find(expected) == std::string::npos)
        fail("%s: ended without its result (%s), printed: %s", what, expected.c_str(), run.out.c_str());
}

void writeBigFile(const QString &path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        fail("cannot write %s", qPrintable(path));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 131);
    // The last write is cut to what is left: 2.5 MiB would go out as 1, 1 and 0.5 MiB. The file
    // object closes on return, so buffered data is flushed before a child opens the file.
    for (qint64 done = 0; done < bytes; done += block.size())
        if (f.write(block.constData(), std::min<qint64>(block.size(), bytes - done)) < 0)
            fail("cannot write %s", qPrintable(path));
}

// One run of ours per round is paired with both cp and dd, so the two printed lines share the same
// figures for our side. The folder "ours" is only removed here, never created, so making it falls
// within the timed run, while the peer's folder is made outside it.
void benchCopy(const std::string &self, const QString &work, int runs, qint64 megabytes)
{
    const QString source = work + "/source.ts";
    const qint64 bytes = megabytes << 20;
    writeBigFile(source, bytes);
    const QString ours = work + "/ours";
    const QString peer = work + "/peer";
    Pair pair, pairDd;
    const std::string expected = "copied=" + std::to_string(bytes);
    for (int i = 0; i <= runs; ++i) { // the first round warms the page cache
        QDir(ours).removeRecursively();
        QDir(peer).removeRecursively();
        QDir().mkpath(peer);
        const ProcessFigures a = runProcess({self, "--copy", source.toStdString(), ours.toStdString()});
        check(a, "copy", expected);
        // Each copy is deleted before the next begins, so the disk holds the source and at most
        // one copy: about 2 GiB for the default 1024 MiB.
        QDir(ours).removeRecursively();
        const ProcessFigures b = runProcess({"cp", source.toStdString(), peer.toStdString() + "/"});
        check(b, "cp", "");
        if (QFileInfo(peer + "/source.ts").size() != bytes)
            fail("cp copied %lld bytes", QFileInfo(peer + "/source.ts").size());
        QDir(peer).removeRecursively();
        QDir().mkpath(peer);
        // The same chunk size as the copy worker, without its events.
        const ProcessFigures c =
            runProcess({"dd", "if=" + source.toStdString(), "of=" + peer.toStdString() + "/source.ts", "bs=16000"});
        check(c, "dd", "");
        if (QFileInfo(peer + "/source.ts").size() != bytes)
            fail("dd copied %lld bytes", QFileInfo(peer + "/source.ts").size());
        if (i > 0) {
            pair.add(a, b);
            pairDd.add(a, c);
        }
    }
    QDir(ours).removeRecursively();
    QDir(peer).removeRecursively();
    QFile::remove(source);
    std::printf("copy of %lld MiB:\n", megabytes);
    pair.print("copy", "cp");
    pairDd.print("copy", "dd bs=16000");
}

void benchList(const std::string &self, const QString &work, int runs)
{
    const QString folder = foldersIn(work + "/gallery").video;
    QDir().mkpath(folder);
    // The four endings repeat, so 10,000 files give 5,000 .ts, 2,500 .mp4 and 2,500 .txt. The .txt
    // files are not counted, which makes the expected listing 7,500.
    const char *endings[] = {".ts", ".mp4", ".txt", ".ts"};
    int galleryFiles = 0;
    for (int i = 0; i < 10000; ++i) {
        const char *ending = endings[i % 4];
        galleryFiles += std::strcmp(ending, ".txt") != 0;
        // 7919 shares no factor with 10000, so every number from 0 to 9999 occurs once and no file
        // overwrites another. Creation order differs from name order: 0, 7919, 5838 and so on.
        // Sizes run from 0 to 96 bytes and repeat, so the sort by size meets many ties.
        QFile f(folder + QString::asprintf("/clip_%05d%s", (i * 7919) % 10000, ending));
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(i % 97, 'x')) < 0)
            fail("cannot write the gallery files");
    }
    Pair pair;
    // Three lists are expected: the first listing and one for each of the two order changes.
    const std::string expected = "listed=" + std::to_string(galleryFiles) + " sorts=3";
    for (int i = 0; i <= runs; ++i) {
        const ProcessFigures a = runProcess({self, "--list", (work + "/gallery").toStdString()});
        check(a, "list", expected);
        const ProcessFigures b = runProcess({"ls", "-lt", folder.toStdString()});
        check(b, "ls", "clip_");
        if (i > 0)
            pair.add(a, b);
    }
    QDir(work + "/gallery").removeRecursively();
    std::printf("listing and sorting 10000 files (%d of them gallery files):\n", galleryFiles);
    pair.print("list", "ls -lt");
}

void benchThumb(const std::string &self, const QString &work, int runs)
{
    const std::string picture = (work + "/x.jpg").toStdString();
    // The picture is made once, outside the timed runs, and both sides decode this same file.
    const ProcessFigures made = runProcess({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc2=size=3840x1920", "-frames:v", "1", "-q:v", "2", picture});
    check(made, "making the picture", "");
    const std::string ours = (work + "/x.jpg.0").toStdString();
    const std::string peer = (work + "/peer.jpg").toStdString();
    Pair pair;
    for (int i = 0; i <= runs; ++i) {
        const ProcessFigures a = runProcess({self, "--thumb", picture, ours});
        check(a, "thumb", "width=400");
        const ProcessFigures b =
            runProcess({"ffmpeg", "-y", "-loglevel", "error", "-i", picture, "-vf", "scale=400:-1", peer});
        check(b, "ffmpeg", "");
        // The peer's output must have the same width as ours; at 400 wide, scale=400:-1 keeps the
        // proportions and gives 400x200.
        if (QImageReader(QString::fromStdString(peer)).size().width() != 400)
            fail("ffmpeg wrote no 400-pixel picture");
        if (i > 0)
            pair.add(a, b);
    }
    std::printf("thumbnail of a 3840x1920 JPEG:\n");
    pair.print("thumb", "ffmpeg");
}

} // namespace

int main(int argc, char **argv)
{
    // The child modes are tested first, before the arguments are read as benchmark name and
    // counts. Qt is handed an argument count of 1, so it sees only the program name and not the
    // paths.
    if (argc >= 4 && std::strcmp(argv[1], "--copy") == 0)
        return copyOnce(1, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "--list") == 0)
        return listOnce(1, argv, QString::fromLocal8Bit(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "--thumb") == 0)
        return thumbOnce(1, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    const std::string which = argc > 1 ? argv[1] : "all";
    // atoi gives 0 for text that is not a number, so such a value, like zero or a negative one,
    // becomes 1.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const qint64 megabytes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1024;
    // The folder is deleted when this object goes out of scope at the end of main, so it has to
    // outlive the benchmarks below.
    QTemporaryDir work(QStringLiteral("/tmp/bench_gallery-XXXXXX"));
    if (!work.isValid())
        fail("no work folder under /tmp");
    // The children are started from this path. A relative argv[0] is resolved against the current
    // folder, not searched for in PATH.
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    if (which == "copy" || which == "all")
        benchCopy(self, work.path(), runs, megabytes);
    if (which == "list" || which == "all")
        benchList(self, work.path(), runs);
    if (which == "thumb" || which == "all")
        benchThumb(self, work.path(), runs);
    return 0;
}
