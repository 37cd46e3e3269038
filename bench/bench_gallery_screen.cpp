// The gallery page over 3,000 files: how long the window is held from
// opening the page (or choosing another order) until the first frame with
// its tiles, and how many tiles it made for that. Two page documents are
// compared, each in fresh processes timed the same way:
//
//   bench_gallery_screen [RUNS] [PAGE_A] [PAGE_B]
//
// PAGE_A and PAGE_B are URLs of a gallery page document (default: the
// program's own "qrc:/qml/Gallery/GalleryScreen.qml" for A and no B). To
// compare with another version of the page, export that version's
// app/qml folder somewhere and pass its "file:///.../Gallery/GalleryScreen.qml";
// pass the current tree exported the same way as the other side, so that
// both are read from files.
//
// Run under an X display: bash scripts/with-test-env.sh build/bench/bench_gallery_screen
//
// Every run prints the files listed and the tiles made; a run that lists
// fewer than the 3,000 files, makes no tile, or ends early ends the
// benchmark without a figure.
#include "app/GalleryManager.h"
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"
#include "bench/support/ProgramRoot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using zd::bench::fail;
using zd::bench::ProcessFigures;
using zd::bench::runProcess;

constexpr int kFiles = 3000;

AccountFolders foldersIn(const QString &root)
{
    AccountFolders f;
    f.video = root + "/Movies";
    f.snapshots = root + "/Pictures";
    f.videoPreview = f.video + "/screenshots";
    f.photoPreview = f.snapshots + "/screenshots";
    f.login = QStringLiteral("bench");
    return f;
}

int countTiles(QQuickItem *item)
{
    int n = item->objectName().startsWith(QLatin1String("tile_")) ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        n += countTiles(child);
    return n;
}

// Runs `trigger` (which leads to a listing) and waits for the page's
// handling of that listing and then for the frame that shows it; the
// milliseconds from the trigger to that frame, -1 when either never came.
double timeShown(QQuickView &view, GalleryManager &gallery, const std::function<void()> &trigger, int *listed)
{
    // Queued: runs once the page's own (direct) handler has built the page.
    bool handled = false;
    QMetaObject::Connection c = QObject::connect(
        &gallery, &GalleryManager::galleryListRecieved, &view,
        [&](const QVariantList &list) {
            *listed = list.size();
            handled = true;
        },
        Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    trigger();
    zd::bench::waitUntil([&] { return handled; }, 120000);
    QObject::disconnect(c);
    if (!handled)
        return -1;
    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    view.update();
    if (!swapped.wait(60000))
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

int pageOnce(int argc, char **argv, const QString &root, const QString &pageUrl)
{
    QGuiApplication app(argc, argv);
    Shell::registerEarlyTypes();
    const AccountFolders folders = foldersIn(root);
    GalleryManager gallery([folders] { return folders; });
    gallery.setCurrentSortType(GalleryManager::SORT_BY_DATE);
    QQuickView view;
    registerQmlTypes(view.rootContext(), &view);
    view.rootContext()->setContextProperty(QStringLiteral("gallery_manager"), &gallery);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    const QString rootFile = root + "/BenchRoot.qml";
    QFile rootOut(rootFile);
    if (!rootOut.open(QIODevice::WriteOnly) || rootOut.write(zd::bench::kProgramRoot) < 0)
        return 2;
    rootOut.close();
    view.setSource(QUrl::fromLocalFile(rootFile));
    QObject *rootObject = view.rootObject();
    if (!rootObject)
        return 2;
    view.resize(1200, 700);
    view.show();
    QObject *mainItem = rootObject->property("main").value<QObject *>();
    if (!mainItem)
        return 2;
    QObject *stack = mainItem->property("mainStackView").value<QObject *>();
    QObject *stackView = mainItem->property("stackViewRoot").value<QObject *>();
    auto settle = [&] {
        zd::bench::waitUntil([&] { return !stackView->property("busy").toBool(); }, 30000);
        QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
        view.update();
        swapped.wait(10000);
    };
    settle();

    // Opening the page lists the gallery and builds it.
    int listed = 0;
    const double openMs = timeShown(
        view, gallery,
        [&] { QMetaObject::invokeMethod(stack, "next", Q_ARG(QVariant, pageUrl), Q_ARG(QVariant, QVariant())); },
        &listed);
    if (openMs < 0)
        return 3;
    const int openTiles = countTiles(view.contentItem());
    const int openListed = listed;
    settle();

    // Another order lists and builds it again.
    const double sortMs = timeShown(
        view, gallery, [&] { gallery.setCurrentSortType(GalleryManager::SORT_BY_NAME); }, &listed);
    if (sortMs < 0)
        return 3;
    const int sortTiles = countTiles(view.contentItem());
    std::printf("open_ms=%.1f open_listed=%d open_tiles=%d sort_ms=%.1f sort_listed=%d sort_tiles=%d\n", openMs,
                openListed, openTiles, sortMs, listed, sortTiles);
    gallery.shutDown();
    return 0;
}

// ---- the parent ----

struct Figures {
    std::vector<double> openMs, sortMs, wall;
    int openTiles = 0, sortTiles = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void runOnce(const std::string &self, const QString &root, const std::string &page, Figures &figures)
{
    const ProcessFigures run = runProcess({self, "--page", root.toStdString(), page});
    if (!run.succeeded())
        fail("%s: the run failed (exit %d): %s", page.c_str(), run.exitCode, run.err.c_str());
    double openMs = -1, sortMs = -1;
    int openListed = 0, openTiles = 0, sortListed = 0, sortTiles = 0;
    const size_t at = run.out.find("open_ms=");
    if (at == std::string::npos
        || std::sscanf(run.out.c_str() + at,
                       "open_ms=%lf open_listed=%d open_tiles=%d sort_ms=%lf sort_listed=%d sort_tiles=%d", &openMs,
                       &openListed, &openTiles, &sortMs, &sortListed, &sortTiles)
            != 6)
        fail("%s: ended without its figures, printed: %s", page.c_str(), run.out.c_str());
    if (openListed != kFiles || sortListed != kFiles)
        fail("%s: listed %d and %d files of %d", page.c_str(), openListed, sortListed, kFiles);
    if (openTiles <= 0 || sortTiles <= 0)
        fail("%s: made no tile (%d, %d)", page.c_str(), openTiles, sortTiles);
    figures.openMs.push_back(openMs);
    figures.sortMs.push_back(sortMs);
    figures.wall.push_back(run.wallSeconds);
    figures.openTiles = openTiles;
    figures.sortTiles = sortTiles;
}

void print(const char *name, const std::string &page, const Figures &f)
{
    std::printf("%s %s\n  open: %.0f ms to the first frame, %d tiles made | sort: %.0f ms, %d tiles made | "
                "process wall %.2f s (medians of %zu runs)\n",
                name, page.c_str(), median(f.openMs), f.openTiles, median(f.sortMs), f.sortTiles, median(f.wall),
                f.openMs.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--page")
        return pageOnce(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string pageA = argc > 2 ? argv[2] : "qrc:/qml/Gallery/GalleryScreen.qml";
    const std::string pageB = argc > 3 ? argv[3] : "";
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();

    QTemporaryDir work(QDir::tempPath() + "/zd-bench-gallery-screen-XXXXXX");
    if (!work.isValid())
        fail("cannot make a work folder");
    const AccountFolders account = foldersIn(work.path());
    const QString videos = account.video + "/" + account.login;
    const QString photos = account.snapshots + "/" + account.login;
    QDir().mkpath(videos);
    QDir().mkpath(photos);
    // A third each of raw recordings, converted videos and photos.
    const char *endings[] = {".ts", ".mp4", ".jpg"};
    for (int i = 0; i < kFiles; ++i) {
        const char *ending = endings[i % 3];
        const QString folder = i % 3 == 2 ? photos : videos;
        QFile f(folder + QString::asprintf("/file_%04d%s", (i * 7919) % kFiles, ending));
        if (!f.open(QIODevice::WriteOnly) || f.write("x", 1) != 1)
            fail("cannot write %s", qPrintable(f.fileName()));
    }

    Figures a, b, warmUp;
    for (int i = 0; i <= runs; ++i) { // the first round warms the caches
        runOnce(self, work.path(), pageA, i == 0 ? warmUp : a);
        if (!pageB.empty())
            runOnce(self, work.path(), pageB, i == 0 ? warmUp : b);
    }
    std::printf("gallery page over %d files:\n", kFiles);
    print("A", pageA, a);
    if (!pageB.empty()) {
        print("B", pageB, b);
        std::printf("open A/B %.2f, sort A/B %.2f\n", median(a.openMs) / std::max(median(b.openMs), 1e-9),
                    median(a.sortMs) / std::max(median(b.sortMs), 1e-9));
    }
    return 0;
}
