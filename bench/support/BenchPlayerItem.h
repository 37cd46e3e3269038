#pragma once

// What the benchmarks of the player item share: each runs the item in a
// process of its own, as the program does.

#include "bench/support/BenchSupport.h"
#include "platform/memory/AllocatorSetup.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/GLItem_ZD.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace zd::bench {

// Runs the event loop (blocking, not spinning) for ms milliseconds.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The number after "name=" in a child's one-line report; ends the
// benchmark when the child printed none.
inline double reportField(const std::string &line, const char *name)
{
    const std::string key = std::string(name) + "=";
    size_t at = 0;
    while ((at = line.find(key, at)) != std::string::npos) {
        if (at == 0 || line[at - 1] == ' ')
            return std::stod(line.substr(at + key.size()));
        at += key.size();
    }
    fail("player child printed no %s: %s", name, line.c_str());
}

// Before the application object: the program's allocator set-up and render
// loop (not the one the test environment forces), and the compatibility
// profile.
inline void preparePlayerProcess()
{
    zd::platform::limitAllocatorArenas();
    qunsetenv("QSG_RENDER_LOOP");
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
}

// Warnings and worse go to standard error, the rest nowhere; with
// ZD_BENCH_LOG naming a file, every message also goes there, stamped with the
// seconds of the machine's steady clock, to trace one slow round.
inline void printWarningsOnly()
{
    static std::FILE *const trace = [] {
        const QByteArray path = qgetenv("ZD_BENCH_LOG");
        return path.isEmpty() ? nullptr : std::fopen(path.constData(), "a");
    }();
    qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
        if (trace) {
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            std::fprintf(trace, "%.3f %s\n", now, qPrintable(m));
            std::fflush(trace);
        }
        if (t >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(m));
    });
}

// The player item alone in `view` at 1200x700, shown; ends the benchmark
// (named `who` in the message) when there is none.
inline GLItem *showPlayerItem(QQuickView &view, const char *who)
{
    GLItem::registerQmlType();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem *>(view.rootObject());
    if (!item)
        fail("%s: no player item", who);
    view.show();
    return item;
}

// Plays `source` in `item` as the player page does: the item initialised
// again on the page's 10 ms cadence (through `page`), shown and rendering.
inline GLDrawer *startPlaying(GLItem *item, Source *source, QTimer &page)
{
    QObject::connect(&page, &QTimer::timeout, item, [item] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
    item->onVideoShow(true);
    item->startRender();
    GLDrawer *drawer = item->drawer();
    drawer->selectVideo_async(source, 0, false);
    return drawer;
}

// Opening a clip, its first decode and llvmpipe compiling the programs can
// take many seconds on a busy machine; only a player that never shows a
// frame set fails.
constexpr int kFirstFrameBoundMs = 60000;

// Runs the event loop until the first frame set is shown (checked every
// 20 ms), then one second more for playback to settle. False, with a message
// on standard error, when nothing was shown within the bound: the caller
// then ends playback and returns, never exit() with the player's threads
// running.
[[nodiscard]] inline bool waitUntilPlaying(GLDrawer *drawer, const char *who)
{
    const auto shown = [drawer] { return drawer->framesShown() > 0; };
    if (!shown()) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (shown())
                loop.quit();
        });
        check.start(20);
        QTimer::singleShot(kFirstFrameBoundMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!shown()) {
        std::fprintf(stderr, "%s: nothing shown after %d s\n", who, kFirstFrameBoundMs / 1000);
        return false;
    }
    runFor(1000);
    return true;
}

// Stops what startPlaying started, so that the item, the view and the
// application can then be torn down in order.
inline void endPlaying(GLItem *item, QTimer &page)
{
    page.stop();
    item->stopRender();
    runFor(100);
}

// What a drawer showed over a measured window of playback, with this
// process's CPU time over the same window.
struct PlayWindow {
    double wall = 0;
    double cpu = 0;
    qint64 shown = 0;
    qint64 dropped = 0;
    // Shown more than 100 ms behind the play clock, and how far behind the
    // last set was: a view short of decoded sets falls behind without
    // dropping any.
    qint64 late = 0;
    double behindMs = 0;
    // Sets that started the play clock again while the view was still
    // starting, shown and not late.
    qint64 clockRestarts = 0;
};

inline PlayWindow measurePlaying(GLDrawer *drawer, int seconds)
{
    QElapsedTimer clock;
    const qint64 shown0 = drawer->framesShown(), dropped0 = drawer->framesDropped(), late0 = drawer->framesLate();
    const qint64 restarts0 = drawer->clockRestartsAtStartUp();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    clock.start();
    runFor(seconds * 1000);
    PlayWindow w;
    w.wall = clock.elapsed() / 1000.0;
    w.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    w.shown = drawer->framesShown() - shown0;
    w.dropped = drawer->framesDropped() - dropped0;
    w.late = drawer->framesLate() - late0;
    w.behindMs = drawer->lastLatenessMs();
    w.clockRestarts = drawer->clockRestartsAtStartUp() - restarts0;
    return w;
}

// The camera player item (the program's QML "GLItem") alone in `view` at
// 1200x700, shown; ends the benchmark when there is none.
inline GLItem_ZD *showCameraItem(QQuickView &view, const char *who)
{
    GLItem_ZD::registerQmlType();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem_ZD *>(view.rootObject());
    if (!item)
        fail("%s: no camera player item", who);
    view.show();
    return item;
}

// Initializes the item the way its page does once the view is up: `page`
// asks every 10 ms until it is.
inline void initializeAsThePageDoes(QTimer &page, GLItem_ZD *item)
{
    QObject::connect(&page, &QTimer::timeout, [item] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
}

} // namespace zd::bench
