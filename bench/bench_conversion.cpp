// The player's 360 conversion as the program runs it: the camera player
// item's startConvertingVideo on a two-lens camera recording (1920x960,
// 30 fps, with its sound and the camera's lens profile in every frame's SEI
// records), decoded, unwrapped to 3840x2160 equirectangular on the GPU
// (llvmpipe here), encoded to H.264 + AAC and marked as spherical, next to
// ffmpeg doing the same with its v360 filter and libx264 at the same encoder
// settings (preset "faster", main profile, GOP 20, no B-frames, 15 Mbit/s, 8
// slice threads). Both sides are fresh processes timed the same way (wall
// and CPU of the child alone, from fork to reaped exit, which includes
// start-up and the file's finalisation on both sides); each output's frames
// are counted by ffprobe, and the benchmark fails when either side ends
// early or when the encoder options the two files carry differ.
//
// Rounds alternate which side runs first; each side's frame rate and the
// ratio of each round are reported as min / median / max.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_conversion [seconds, default 30] [rounds, default 3]
#include "core/Config.h"
#include "media/encoder/EditorSettings.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "render/PlaneRenderControllers.h"

#include "bench/support/BenchGl.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/CameraRecording.h"

#include <QApplication>
#include <QEventLoop>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFps = 30;
constexpr int kTimeoutMs = 3600000;

// The converting side, in a process of its own: the camera player item
// converts the recording as the progress screen drives it (stopConverting
// with success at the end of the file) and prints the frame sets it showed.
int runConversion(int argc, char **argv, const QString &clip, const QString &out)
{
    zd::bench::preparePlayerProcess();
    QApplication app(argc, argv);
    zd::bench::printWarningsOnly();
    QQuickView view;
    GLItem_ZD *item = zd::bench::showCameraItem(view, "conversion");
    QEventLoop loop;
    QString error;
    QString result;
    // What the view drew while converting: scene-graph passes asked for and
    // preview pictures, read before the conversion ends and its strategy goes.
    int passes = 0;
    int previews = -1;
    QObject::connect(item, &GLItem::passAsked, item, [&passes] { ++passes; });
    QObject::connect(item, &GLItem::videoFinished, item, [item, &previews] {
        GLDrawer *d = item->drawer();
        if (auto *planes = dynamic_cast<FramebufferRenderController_YUV *>(d ? d->mainController() : nullptr))
            previews = planes->previewPictures();
        item->stopConverting(true);
    });
    QObject::connect(item, &GLItem_ZD::encodingCompited, &loop, [&](const QString &path) {
        result = path;
        loop.quit();
    });
    QObject::connect(item, &GLItem_ZD::encodingError, &loop, [&](const QString &message) {
        error = message;
        loop.quit();
    });
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    QTimer page;
    QObject::connect(&page, &QTimer::timeout, [&] {
        if (!item->isInitialized())
            item->initialize();
    });
    page.start(10);
    // The item's encoder detection ran when it was made; the peer encodes
    // with libx264, and so does this side.
    EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
    // The file keeps the recording's 30 pictures a second, as ffmpeg's does.
    EditorSettings::instance()->setGenerateThirtyFps(true);
    item->startConvertingVideo(clip, out);
    loop.exec();
    GLDrawer *drawer = item->drawer();
    if (!error.isEmpty() || result != out)
        zd::bench::fail("conversion: %s (result \"%s\")", qPrintable(error), qPrintable(result));
    printf("shown=%lld dropped=%lld passes=%d previews=%d encoder=%s\n",
           static_cast<long long>(drawer ? drawer->framesShown() : -1),
           static_cast<long long>(drawer ? drawer->framesDropped() : -1), passes, previews,
           qPrintable(EditorSettings::codecKey(EditorSettings::instance()->convertingType())));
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

// The options x264 wrote into a movie's first picture ("" when none): both
// sides must have encoded alike for the comparison to mean anything.
std::string x264Options(const std::string &file)
{
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (!f)
        return std::string();
    std::string head(size_t(8) << 20, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), f));
    std::fclose(f);
    const size_t at = head.find("options: ");
    if (at == std::string::npos)
        return std::string();
    const size_t end = head.find('\0', at);
    return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--conversion-child") == 0)
        return runConversion(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds < 1 || rounds < 1)
        zd::bench::fail("usage: bench_conversion [seconds] [rounds]");
    const int frames = seconds * kFps;

    QTemporaryDir dir;
    const std::string clip = dir.filePath("dual.ts").toStdString();
    zd::bench::makeCameraRecording(dir.path(), seconds, kFps, clip);
    const std::string ours = dir.filePath("ours.mp4").toStdString();
    const std::string theirs = dir.filePath("ffmpeg.mp4").toStdString();
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");

    // Every picture of the recording is to be carried over, the first and
    // the last among them.
    const int inputFrames = std::atoi(probe(clip).c_str());
    if (inputFrames != frames)
        zd::bench::fail("the recording has %d of %d frames", inputFrames, frames);

    auto runOurs = [&] {
        std::remove(ours.c_str());
        const zd::bench::ProcessFigures conv = zd::bench::runProcess({self, "--conversion-child", clip, ours});
        if (!conv.succeeded())
            zd::bench::fail("the conversion child failed (exit %d):\n%s", conv.exitCode, conv.err.c_str());
        const std::string oursProbe = probe(ours);
        const int oursFrames = std::atoi(oursProbe.c_str());
        if (oursFrames != inputFrames || oursProbe.find("3840x2160") == std::string::npos)
            zd::bench::fail("the conversion carried %s of the recording's %d frames (%s)", oursProbe.c_str(),
                            inputFrames, conv.out.c_str());
        // The child's own report is its last line (libraries print on its
        // standard output too).
        std::string childSays = conv.out.substr(std::min(conv.out.size(), conv.out.rfind("shown=")));
        while (!childSays.empty() && (childSays.back() == '\n' || childSays.back() == '\r'))
            childSays.pop_back();
        printf("  camera player item: %s, %.2f s wall, %.2f s CPU, %.2f frames/s, peak %ld MiB [%s]\n",
               oursProbe.c_str(), conv.wallSeconds, conv.cpuSeconds, oursFrames / conv.wallSeconds,
               conv.peakRssKb / 1024, childSays.c_str());
        fflush(stdout);
        return oursFrames / conv.wallSeconds;
    };
    auto runFfmpeg = [&] {
        const zd::bench::ProcessFigures ff =
            zd::bench::runProcess({"ffmpeg",       "-hide_banner",
                                   "-nostdin",     "-y",
                                   "-i",           clip,
                                   "-vf",          "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=3840:h=2160",
                                   "-c:v",         "libx264",
                                   "-preset",      "faster",
                                   "-profile:v",   "main",
                                   "-g",           "20",
                                   "-bf",          "0",
                                   "-b:v",         "15M",
                                   "-threads",     "8",
                                   "-thread_type", "slice",
                                   "-pix_fmt",     "yuv420p",
                                   "-fps_mode",    "passthrough",
                                   "-c:a",         "aac",
                                   theirs});
        if (!ff.succeeded())
            zd::bench::fail("ffmpeg failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
        const std::string theirsProbe = probe(theirs);
        const int theirFrames = std::atoi(theirsProbe.c_str());
        if (theirFrames != frames)
            zd::bench::fail("ffmpeg made %s of %d frames", theirsProbe.c_str(), frames);
        printf("  ffmpeg (decode, v360, x264): %s, %.2f s wall, %.2f s CPU, %.2f frames/s, peak %ld MiB\n",
               theirsProbe.c_str(), ff.wallSeconds, ff.cpuSeconds, theirFrames / ff.wallSeconds, ff.peakRssKb / 1024);
        fflush(stdout);
        return theirFrames / ff.wallSeconds;
    };

    printf("360 conversion of a %d s, %d fps 1920x960 two-lens recording to 3840x2160 H.264 + AAC (fresh processes, "
           "%d rounds in alternating order)\n",
           seconds, kFps, rounds);
    const zd::bench::AlternatingRuns runs = zd::bench::alternate(rounds, runOurs, runFfmpeg);
    const std::string oursOptions = x264Options(ours), theirOptions = x264Options(theirs);
    if (oursOptions.empty() || oursOptions != theirOptions)
        zd::bench::fail("the two sides encoded differently:\n  ours:   %s\n  ffmpeg: %s", oursOptions.c_str(),
                        theirOptions.c_str());
    std::vector<double> ratios;
    for (size_t r = 0; r < runs.ours.size(); ++r)
        ratios.push_back(runs.ours[r] / runs.theirs[r]);
    const zd::bench::Spread o = zd::bench::spreadOf(runs.ours), t = zd::bench::spreadOf(runs.theirs),
                            q = zd::bench::spreadOf(ratios);
    printf("frames/s min / median / max: player %.2f / %.2f / %.2f, ffmpeg %.2f / %.2f / %.2f\n", o.min, o.median,
           o.max, t.min, t.median, t.max);
    printf("speed, player / ffmpeg, round by round: %.2fx / %.2fx / %.2fx (target > 1.0x) -> %s\n", q.min, q.median,
           q.max, q.median > 1.0 ? "met" : "not met");
    return 0;
}
