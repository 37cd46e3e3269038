// The program's own window as a user has it: the root document with the
// player page playing a 1920x960 dual-fisheye clip at 30 frames per second,
// the same page paused, the camera list with no player showing, and the
// page showing an equirectangular photo. For
// each it counts the scene-graph passes (frames swapped) and the process's
// CPU time per second; playing, also the frame sets shown, dropped and shown
// late. The peer is
// ffmpeg turning the same clip into the same 1200x700 view at its own pace
// (-re), the work a player of the clip cannot avoid. Both sides are fresh
// processes timed the same way; runs alternate.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_player_page [RUNS] [SECONDS]
//
// The program side runs on Qt's threaded render loop, as the program does.
// A run that shows no frame set while playing, or whose page does not open,
// ends the benchmark without a figure.
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/ProgramRoot.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using zd::bench::fail;
using zd::bench::ProcessFigures;
using zd::bench::runProcess;

const QString kClip = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
const QString kPhoto = QStringLiteral(ZD_TEST_MEDIA_DIR "/equirect.jpg");

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One measured stretch: passes and CPU seconds per second of wall time.
struct Stretch {
    double passesPerSecond = 0, syncsPerSecond = 0, cpuPerSecond = 0, shownPerSecond = 0;
    // Sets dropped to keep to the clock, and sets shown more than 100 ms
    // behind it: a view that shows more sets per second than the clip has
    // is catching up.
    double dropped = 0, late = 0;
};

int programOnce(int argc, char **argv, const QString &work, const QString &clip, const QString &photo, int seconds)
{
    zd::bench::preparePlayerProcess();
    QGuiApplication app(argc, argv);
    zd::bench::printWarningsOnly();
    installShellHooks();
    Shell::registerEarlyTypes();
    QQuickView view;
    registerQmlTypes(view.rootContext(), &view);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    const QString rootFile = work + "/BenchRoot.qml";
    QFile rootOut(rootFile);
    if (!rootOut.open(QIODevice::WriteOnly) || rootOut.write(zd::bench::kProgramRoot) < 0)
        return 2;
    rootOut.close();
    view.setSource(QUrl::fromLocalFile(rootFile));
    QObject *rootObject = view.rootObject();
    QObject *mainItem = rootObject ? rootObject->property("main").value<QObject *>() : nullptr;
    if (!mainItem)
        return 2;
    // The program publishes its window before showing it: repaints asked
    // for by the page reach it.
    mainWindow = &view;
    view.resize(1200, 700);
    view.show();
    qint64 passes = 0;
    QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view, [&] { ++passes; }, Qt::QueuedConnection);
    // Every synchronisation wakes the render thread, drawn or not.
    std::atomic<qint64> syncs{0};
    QObject::connect(
        &view, &QQuickWindow::beforeSynchronizing, &view, [&] { ++syncs; }, Qt::DirectConnection);
    auto *player = qobject_cast<GLItem *>(mainItem->property("glitem1").value<QObject *>());
    QObject *stack = mainItem->property("mainStackView").value<QObject *>();
    QObject *pageLoader = mainItem->property("loaderPlayerScreen").value<QObject *>();
    if (!player || !stack || !pageLoader)
        return 2;
    QMetaObject::invokeMethod(stack, "next", Q_ARG(QVariant, QStringLiteral("qrc:/qml/CameraListScreen.qml")),
                              Q_ARG(QVariant, QVariant()));
    runFor(1000);

    const auto measure = [&](GLDrawer *drawer) {
        const qint64 passes0 = passes, syncs0 = syncs.load(), shown0 = drawer ? drawer->framesShown() : 0;
        const qint64 dropped0 = drawer ? drawer->framesDropped() : 0, late0 = drawer ? drawer->framesLate() : 0;
        const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        QElapsedTimer wall;
        wall.start();
        runFor(seconds * 1000);
        const double s = wall.nsecsElapsed() / 1e9;
        Stretch out;
        out.passesPerSecond = (passes - passes0) / s;
        out.syncsPerSecond = (syncs.load() - syncs0) / s;
        out.cpuPerSecond = (zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0) / s;
        out.shownPerSecond = drawer ? (drawer->framesShown() - shown0) / s : 0;
        out.dropped = drawer ? double(drawer->framesDropped() - dropped0) : 0;
        out.late = drawer ? double(drawer->framesLate() - late0) : 0;
        return out;
    };

    const Stretch listFirst = measure(nullptr);
    // The player page opens on the clip as the gallery opens a file.
    player->setProperty("state", QStringLiteral("Video"));
    player->setProperty("currentVideoName", QFileInfo(clip).fileName());
    player->setProperty("currentVideoPath", clip);
    player->setProperty("videoUrl", clip);
    pageLoader->setProperty("source", QStringLiteral("qrc:/qml/PlayerScreen.qml"));
    GLDrawer *drawer = player->drawer(0);
    QElapsedTimer opening;
    opening.start();
    while (drawer->framesShown() < 30 && opening.elapsed() < 60000)
        runFor(100);
    if (drawer->framesShown() < 30)
        return 3;
    runFor(1000);
    const Stretch playing = measure(drawer);
    QMetaObject::invokeMethod(player, "hitPause");
    runFor(1000);
    const Stretch paused = measure(drawer);
    // Back to the camera list as the page's close button goes: the page
    // goes, the player item stays.
    if (!QMetaObject::invokeMethod(player, "closePage", Q_ARG(QVariant, false)))
        return 4;
    runFor(2000);
    const Stretch list = measure(nullptr);
    // A photo on the same page: one picture, nothing to play.
    player->setProperty("state", QStringLiteral("Snapshot"));
    player->setProperty("currentVideoName", QFileInfo(photo).fileName());
    player->setProperty("videoUrl", photo);
    pageLoader->setProperty("source", QStringLiteral("qrc:/qml/PlayerScreen.qml"));
    const qint64 photoShown = drawer->framesShown();
    opening.restart();
    while (drawer->framesShown() == photoShown && opening.elapsed() < 60000)
        runFor(100);
    if (drawer->framesShown() == photoShown)
        return 5;
    runFor(1000);
    const Stretch still = measure(nullptr);
    std::printf("first_list_passes=%.2f first_list_cpu=%.4f ", listFirst.passesPerSecond, listFirst.cpuPerSecond);
    std::printf("playing_passes=%.2f playing_cpu=%.4f playing_shown=%.2f paused_passes=%.2f paused_cpu=%.4f "
                "list_passes=%.2f list_cpu=%.4f paused_syncs=%.2f list_syncs=%.2f playing_dropped=%.0f "
                "playing_late=%.0f\n",
                playing.passesPerSecond, playing.cpuPerSecond, playing.shownPerSecond, paused.passesPerSecond,
                paused.cpuPerSecond, list.passesPerSecond, list.cpuPerSecond, paused.syncsPerSecond,
                list.syncsPerSecond, playing.dropped, playing.late);
    std::printf("photo_passes=%.2f photo_cpu=%.4f\n", still.passesPerSecond, still.cpuPerSecond);
    std::fflush(stdout);
    return 0;
}

double field(const std::string &line, const char *name)
{
    const std::string key = std::string(name) + "=";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        fail("no %s in: %s", name, line.c_str());
    return std::atof(line.c_str() + at + key.size());
}

struct Range {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    std::string text(const char *format) const
    {
        char a[64], b[64];
        std::snprintf(a, sizeof a, format, *std::min_element(v.begin(), v.end()));
        std::snprintf(b, sizeof b, format, *std::max_element(v.begin(), v.end()));
        return std::string(a) + " .. " + b;
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::string(argv[1]) == "--program")
        return programOnce(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           QString::fromLocal8Bit(argv[4]), std::atoi(argv[5]));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    QTemporaryDir work(QDir::tempPath() + "/zd-bench-player-page-XXXXXX");
    if (!work.isValid() || !QFileInfo::exists(kClip) || !QFileInfo::exists(kPhoto))
        fail("no work folder, or no clip %s or photo %s", kClip.toUtf8().constData(), kPhoto.toUtf8().constData());
    // The clip looped long enough for the whole run: 30 fps, 1920x960.
    const QString clip = work.filePath("clip.mp4");
    const ProcessFigures made = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-stream_loop", "20", "-i",
                                            kClip.toStdString(), "-c", "copy", "-an", clip.toStdString()});
    if (!made.succeeded())
        fail("ffmpeg could not loop the clip: %s", made.err.c_str());

    Range pauseSyncs, listSyncs, playPasses, playPerShown, playCpu, playShown, pausePasses, pauseCpu, listPasses,
        listCpu, photoPasses, photoCpu, peerCpu, playDropped, playLate;
    for (int run = 0; run < runs; ++run) {
        const ProcessFigures program = runProcess({self, "--program", work.path().toStdString(), clip.toStdString(),
                                                   kPhoto.toStdString(), std::to_string(seconds)});
        if (!program.succeeded())
            fail("the program side failed (exit %d): %s", program.exitCode, program.err.c_str());
        const size_t at = program.out.find("first_list_passes=");
        if (at == std::string::npos)
            fail("the program side ended without its figures: %s", program.out.c_str());
        const std::string line = program.out.substr(at);
        const double shown = field(line, "playing_shown");
        if (shown <= 0)
            fail("no frame set shown while playing");
        playPasses.add(field(line, "playing_passes"));
        playPerShown.add(field(line, "playing_passes") / shown);
        playCpu.add(100 * field(line, "playing_cpu"));
        playShown.add(shown);
        playDropped.add(field(line, "playing_dropped"));
        playLate.add(field(line, "playing_late"));
        pausePasses.add(field(line, "paused_passes"));
        pauseCpu.add(100 * field(line, "paused_cpu"));
        listPasses.add(field(line, "list_passes"));
        listCpu.add(100 * field(line, "list_cpu"));
        pauseSyncs.add(field(line, "paused_syncs"));
        listSyncs.add(field(line, "list_syncs"));
        photoPasses.add(field(line, "photo_passes"));
        photoCpu.add(100 * field(line, "photo_cpu"));

        // The peer: the same clip turned into the same view at its own pace.
        const ProcessFigures peer = runProcess(
            {"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", clip.toStdString(), "-t", std::to_string(seconds), "-vf",
             "v360=input=dfisheye:ih_fov=190:iv_fov=190:output=flat:h_fov=90:v_fov=60:w=1200:h=700", "-f", "null",
             "-"});
        if (!peer.succeeded() || peer.wallSeconds < seconds * 0.9)
            fail("the peer ended early (exit %d, %.2f s): %s", peer.exitCode, peer.wallSeconds, peer.err.c_str());
        peerCpu.add(100 * peer.cpuSeconds / peer.wallSeconds);
    }
    std::printf("player page, 1200x700 window, 30 fps clip, %d runs of %d s (ranges):\n", runs, seconds);
    std::printf("  playing:     %s passes/s, %s shown sets/s, %s passes per shown set, %s %% of a core\n",
                playPasses.text("%.1f").c_str(), playShown.text("%.1f").c_str(), playPerShown.text("%.2f").c_str(),
                playCpu.text("%.0f").c_str());
    std::printf("               %s sets dropped, %s shown late (more than 100 ms behind the clip's clock) in %d s\n",
                playDropped.text("%.0f").c_str(), playLate.text("%.0f").c_str(), seconds);
    std::printf("  paused:      %s passes/s (%s synchronisations/s), %s %% of a core\n",
                pausePasses.text("%.2f").c_str(), pauseSyncs.text("%.1f").c_str(), pauseCpu.text("%.1f").c_str());
    std::printf("  camera list: %s passes/s (%s synchronisations/s), %s %% of a core\n",
                listPasses.text("%.2f").c_str(), listSyncs.text("%.1f").c_str(), listCpu.text("%.1f").c_str());
    std::printf("  photo:       %s passes/s, %s %% of a core\n", photoPasses.text("%.2f").c_str(),
                photoCpu.text("%.1f").c_str());
    std::printf("  peer (ffmpeg -re v360 to the same view): %s %% of a core\n", peerCpu.text("%.0f").c_str());
    return 0;
}
