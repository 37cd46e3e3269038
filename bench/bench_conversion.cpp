// The whole 360 conversion of the player: the 1920x960 dual-fisheye clip
// decoded, unwrapped to 4096x2048 equirectangular on the GPU (llvmpipe here)
// and encoded to H.264 + AAC by the view recording, next to ffmpeg doing the
// same with its v360 filter and libx264 at the same encoder settings (preset
// "faster", main profile, GOP 20, no B-frames, 15 Mbit/s, 8 slice threads).
// Both sides are fresh processes timed the same way (wall and CPU of the
// child alone, from fork to reaped exit, which includes start-up and the
// file's finalisation on both sides); each output's frames are counted by
// ffprobe, and the benchmark fails when either side ends early.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_conversion
#include "core/Config.h"
#include "media/encoder/EncoderController.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"

#include "bench/support/BenchSupport.h"
#include "testing/media/DualFisheyeSource.h"

#include <QApplication>
#include <QEventLoop>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const QString kClip = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
constexpr int kClipFrames = 90;
constexpr int kTimeoutMs = 600000;

// The converting side, in a process of its own: records the view of the
// whole clip, finalises the file and prints the frame sets it showed.
int runConversion(int argc, char **argv, const QString &clip, const QString &out)
{
    qunsetenv("QSG_RENDER_LOOP");
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
        if (t >= QtWarningMsg)
            fprintf(stderr, "%s\n", qPrintable(m));
    });
    Config::instance()->loadFromString(zdtest::dualFisheyeConfig(clip).constData());
    SourcePtr source = Config::instance()->sourceAt(0);

    GLItem::registerQmlType();
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem *>(view.rootObject());
    if (!item)
        zd::bench::fail("conversion: no player item");
    view.show();
    QEventLoop loop;
    QObject::connect(item, &GLItem::streamEOF, &loop, &QEventLoop::quit);
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    QTimer page;
    QObject::connect(&page, &QTimer::timeout, [&] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
    item->startViewRecording(out);
    item->onVideoShow(true);
    item->startRender();
    GLDrawer *drawer = item->drawer();
    drawer->selectVideo_async(source.get(), 0, false);
    loop.exec();
    item->stopViewRecording();
    QThreadPool::globalInstance()->waitForDone();
    EncoderController::instance()->finalizeEncoder(false);
    printf("shown=%lld dropped=%lld\n", static_cast<long long>(drawer->framesShown()),
           static_cast<long long>(drawer->framesDropped()));
    fflush(stdout);
    return 0;
}

// Video frames and size of a movie, by ffprobe: "<frames> <width>x<height>".
std::string probe(const std::string &file)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames,width,height", "-of", "default=noprint_wrappers=1:nokey=1", file});
    if (!p.succeeded())
        zd::bench::fail("ffprobe could not read %s: %s", file.c_str(), p.err.c_str());
    // width, height, frames, one a line.
    int w = 0, h = 0, n = 0;
    if (sscanf(p.out.c_str(), "%d %d %d", &w, &h, &n) != 3)
        zd::bench::fail("ffprobe said nothing usable of %s: %s", file.c_str(), p.out.c_str());
    return std::to_string(n) + " " + std::to_string(w) + "x" + std::to_string(h);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--conversion-child") == 0)
        return runConversion(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    QTemporaryDir dir;
    const std::string ours = dir.filePath("ours.mp4").toStdString();
    const std::string theirs = dir.filePath("ffmpeg.mp4").toStdString();
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");

    const zd::bench::ProcessFigures conv =
        zd::bench::runProcess({self, "--conversion-child", kClip.toStdString(), ours});
    if (!conv.succeeded())
        zd::bench::fail("the conversion child failed (exit %d):\n%s", conv.exitCode, conv.err.c_str());
    const std::string oursProbe = probe(ours);
    const int oursFrames = std::atoi(oursProbe.c_str());
    // The first set of an encoded view only opens the view.
    if (oursFrames < kClipFrames - 1 || oursProbe.find("4096x2048") == std::string::npos)
        zd::bench::fail("the conversion ended early: %s of %d frames (%s)", oursProbe.c_str(), kClipFrames,
                        conv.out.c_str());

    const zd::bench::ProcessFigures ff =
        zd::bench::runProcess({"ffmpeg",       "-hide_banner",
                               "-nostdin",     "-y",
                               "-i",           kClip.toStdString(),
                               "-vf",          "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=4096:h=2048",
                               "-c:v",         "libx264",
                               "-preset",      "faster",
                               "-profile:v",   "main",
                               "-g",           "20",
                               "-bf",          "0",
                               "-b:v",         "15M",
                               "-threads",     "8",
                               "-thread_type", "slice",
                               "-pix_fmt",     "yuv420p",
                               "-c:a",         "aac",
                               theirs});
    if (!ff.succeeded())
        zd::bench::fail("ffmpeg failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
    const std::string theirsProbe = probe(theirs);
    const int theirFrames = std::atoi(theirsProbe.c_str());
    if (theirFrames != kClipFrames)
        zd::bench::fail("ffmpeg made %s of %d frames", theirsProbe.c_str(), kClipFrames);

    const double oursFps = oursFrames / conv.wallSeconds;
    const double theirFps = theirFrames / ff.wallSeconds;
    printf("360 conversion of the 1920x960 dual-fisheye clip to 4096x2048 H.264 + AAC (fresh processes)\n");
    printf("  player (decode, GPU unwrap on llvmpipe, encoder planes, x264): %s, %.2f s wall, %.2f s CPU, "
           "%.2f frames/s\n",
           oursProbe.c_str(), conv.wallSeconds, conv.cpuSeconds, oursFps);
    printf("  ffmpeg (decode, v360, x264): %s, %.2f s wall, %.2f s CPU, %.2f frames/s\n", theirsProbe.c_str(),
           ff.wallSeconds, ff.cpuSeconds, theirFps);
    printf("speed, player / ffmpeg: %.2fx (target > 1.0x) -> %s\n", oursFps / theirFps,
           oursFps > theirFps ? "met" : "not met");
    return 0;
}
