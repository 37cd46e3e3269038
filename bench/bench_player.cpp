// Frames per second and CPU per frame of the 360 player at 1200x700 playing
// the 1920x960 dual-fisheye clip, next to ffmpeg's v360 filter turning the
// same clip into a 1200x700 flat view as fast as it can.
#include "core/Config.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include "bench/support/BenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QQuickView>
#include <QRegularExpression>
#include <QSurfaceFormat>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

namespace {

const QString kClip = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
constexpr int kClipFrames = 90; // 3 s at 30 fps

struct Figures {
    double fps = 0;
    double cpuMsPerFrame = 0;
};

Figures runFfmpeg()
{
    QProcess p;
    p.start("ffmpeg", {"-hide_banner", "-nostdin", "-benchmark", "-i", kClip, "-vf",
                       "v360=input=dfisheye:output=flat:ih_fov=190:iv_fov=190:w=1200:h=700", "-f", "null", "-"});
    p.waitForFinished(120000);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    const QRegularExpression re("bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s");
    const auto m = re.match(err);
    Figures f;
    if (!m.hasMatch()) {
        fprintf(stderr, "ffmpeg gave no benchmark line:\n%s\n", qPrintable(err));
        return f;
    }
    const double cpu = m.captured(1).toDouble() + m.captured(2).toDouble();
    f.fps = kClipFrames / m.captured(3).toDouble();
    f.cpuMsPerFrame = 1000.0 * cpu / kClipFrames;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QString(argv[1]).toInt() : 10;
    qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
        if (t >= QtWarningMsg)
            fprintf(stderr, "%s\n", qPrintable(m));
    });

    const double r90 = 480.0 * 90.0 / 95.0;
    const QString radii = QStringLiteral("rad_x=\"%1\" rad_y=\"%2\"").arg(r90 / 1920.0).arg(r90 / 960.0);
    const QString doc =
        "<config><sources><source name=\"bench\" uid=\"1\" profile=\"dual\" orientation=\"brenn_wall_v1\"><url>"
        + kClip.toHtmlEscaped()
        + "</url></source></sources><profiles><profile name=\"dual\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>"
          "<semisphere><geometry units=\"relative\" cx=\"0.25\" cy=\"0.5\" " + radii + "/></semisphere>"
          "<semisphere><geometry units=\"relative\" cx=\"0.75\" cy=\"0.5\" " + radii + "/></semisphere>"
          "</profile></profiles></config>";
    Config::instance()->loadFromString(doc.toUtf8().constData());
    SourcePtr source = Config::instance()->sourceAt(0);

    GLItem::registerQmlType();
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem *>(view.rootObject());
    if (!item) {
        fprintf(stderr, "no player item\n");
        return 1;
    }
    view.show();
    qint64 drawn = 0;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { ++drawn; });
    QTimer page;
    QObject::connect(&page, &QTimer::timeout, [&] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
    item->onVideoShow(true);
    item->startRender();
    GLDrawer *drawer = item->drawer();
    drawer->selectVideo_async(source.get(), 0, false);

    // Runs the event loop (blocking, not spinning) for ms milliseconds.
    auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // One second to open and settle, then the measured window.
    runFor(1000);
    QElapsedTimer clock;
    const qint64 shown0 = drawer->framesShown(), dropped0 = drawer->framesDropped(), drawn0 = drawn;
    const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
    clock.start();
    runFor(seconds * 1000);
    const double wall = clock.elapsed() / 1000.0;
    const double cpu = zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0;
    const qint64 shown = drawer->framesShown() - shown0;
    const qint64 dropped = drawer->framesDropped() - dropped0;
    const qint64 passes = drawn - drawn0;
    item->stopRender();

    const Figures ff = runFfmpeg();
    const double playerCpuMs = shown > 0 ? 1000.0 * cpu / double(shown) : 0.0;
    QTextStream out(stdout);
    out << "player 1200x700, dual-fisheye 1920x960 @30 fps, " << wall << " s\n";
    out << "  frame sets shown/s: " << shown / wall << "  dropped: " << dropped << "  scene-graph frames/s: "
        << passes / wall << "\n";
    out << "  CPU per shown frame: " << playerCpuMs << " ms (all threads: decoding, audio, drawing)\n";
    out << "ffmpeg v360 dfisheye->flat 1200x700 (decode + remap, as fast as it can)\n";
    out << "  frames/s: " << ff.fps << "  CPU per frame: " << ff.cpuMsPerFrame << " ms\n";
    if (ff.cpuMsPerFrame > 0)
        out << "CPU per frame, player / ffmpeg: " << playerCpuMs / ff.cpuMsPerFrame << "\n";
    out << "target: 30 frame sets/s without drops -> " << ((shown / wall >= 29.0 && dropped == 0) ? "met" : "not met")
        << "\n";
    return 0;
}
