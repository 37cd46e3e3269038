// The player's 360 conversion as the program runs it: the camera player
// item's startConvertingVideo on a two-lens camera recording (1920x960, then
// the same recording at 5760x2880; 30 fps, with its sound and the camera's lens profile in every frame's SEI
// records), decoded, unwrapped to 3840x2160 equirectangular, encoded to
// H.264 + AAC and marked as spherical, next to ffmpeg doing the same with its
// v360 filter and libx264 at the same encoder settings (preset "faster",
// main profile, GOP 20, no B-frames, 15 Mbit/s, 8 slice threads). Both sides
// are fresh processes timed the same way (wall and CPU of the child alone,
// from fork to reaped exit, which includes start-up and the file's
// finalisation on both sides); each output's frames are counted by ffprobe,
// and the benchmark fails when either side ends early or when the encoder
// options the two files carry differ.
//
// Both encoders must be given the same picture, or the comparison measures
// the content: x264 spends its time by what it sees, and a turned picture
// costs it a fifth more. The recording is of a camera standing upright and
// still (one accelerometer reading for every frame), so the conversion holds
// the picture level as it would for such a camera; it looks where the
// item's stored view of the camera looks, a fresh one's default direction,
// which ffmpeg is given as v360's yaw. After the rounds the two files are
// compared frame by frame (ffmpeg's psnr filter) and the benchmark fails
// when they lie further apart than two renderings of one picture do (a
// quarter of a degree of yaw already shows). The first pictures of a
// conversion are left out of that check, and their figure is shown apart:
// they are drawn before the stored view has reached the renderer.
//
// The test environment starts every run with an empty shader cache, where
// the program normally finds its programs compiled by an earlier start: one
// conversion runs first, uncounted, and its figures are shown apart.
//
// Rounds alternate which side runs first; each side's frame rate and the
// ratio of each round are reported as min / median / max.
//
// Two encodings are compared in turn. First libx264 at the recording's 30
// pictures a second, as above. Then the program's own choice, untouched:
// the encoder its detection picks for a 4K output (the shared encoder
// library) at the converting screen's default of 20 pictures a second,
// against ffmpeg given that library's x264 settings (preset, profile, its
// x264 options, keyframe interval, the bit rate the conversion reported)
// and the same 20 pictures a second; here too the options the two files
// carry must match, and the pictures must agree. Both sides choose the
// pictures of the 20 slots before unwrapping them: ffmpeg's fps filter runs
// ahead of v360, as its users write it, and the program unwraps only the
// pictures its encoder keeps (100 of every 150). Both start their slots at
// the recording's first picture and keep the same ones (0, 2, 3, 5, ...):
// ffmpeg is given setpts=PTS-STARTPTS ahead of fps, since the recording's
// pictures start two of their intervals after its sound, and fps alone
// lays its slots from the file's start and keeps 0, 1, 3, 4, ..., so that
// every other slot would compare neighbouring pictures.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_conversion [seconds, default 30] [rounds, default 3]
//     [input width: 1920 or 5760, default both]
#include "cloudapi/SettingsManager.h"
#include "core/Config.h"
#include "media/encoder/EditorSettings.h"
#include "platform/mediasink/MediaSink.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "render/PlaneRenderControllers.h"

#include "bench/support/BenchGl.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/CameraRecording.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFps = 30;
constexpr int kTimeoutMs = 3600000;
// Frames at the start left out of the picture check, and how many are
// compared after them.
constexpr int kSettleFrames = 10;
constexpr int kComparedFrames = 30;
// Two renderings of the same picture, each through x264 at 15 Mbit/s, lie
// 27-28 dB apart (the program's colour correction and seam differ); a yaw
// off by a quarter of a degree falls to 25, a picture turned another way to
// 9-17.
constexpr double kLeastPsnrDb = 25.0;

// The pictures a second of the converting screen's default choice.
constexpr int kScreenFps = 20;

// How the converting child encodes: libx264 at 30 pictures a second, or
// whatever the program picks itself.
constexpr const char *kChildX264 = "x264";
constexpr const char *kChildProgram = "program";

// The converting side, in a process of its own: the camera player item
// converts the recording as the progress screen drives it (stopConverting
// with success at the end of the file) and prints the frame sets it showed,
// the encoder it used and the bit rate it asked of it.
int runConversion(int argc, char **argv, const QString &clip, const QString &out, const QString &mode)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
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
    // Start-up: from the child's main to the pass after its first picture.
    double firstSeconds = -1;
    QObject::connect(item->news(), &GLItemNews::passAsked, item, [&] {
        ++passes;
        if (firstSeconds < 0 && item->drawer() && item->drawer()->framesShown() > 0)
            firstSeconds = sinceStart.elapsed() / 1000.0;
    });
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
    zd::bench::initializeAsThePageDoes(page, item);
    if (mode == QLatin1String(kChildX264)) {
        // The item's encoder detection ran when it was made; the peer
        // encodes with libx264, and so does this side.
        EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
        // The file keeps the recording's 30 pictures a second, as ffmpeg's does.
        EditorSettings::instance()->setGenerateThirtyFps(true);
    }
    item->startConvertingVideo(clip, out);
    loop.exec();
    GLDrawer *drawer = item->drawer();
    if (!error.isEmpty() || result != out) {
        // Returned, not exited: the view, the item and the application end
        // in order, their threads with them, as the program's do.
        std::fprintf(stderr, "BENCHMARK FAILED: conversion: %s (result \"%s\")\n", qPrintable(error),
                     qPrintable(result));
        return 1;
    }
    printf("shown=%lld dropped=%lld passes=%d previews=%d first=%.2fs encoder=%s bitrate=%d\n",
           static_cast<long long>(drawer ? drawer->framesShown() : -1),
           static_cast<long long>(drawer ? drawer->framesDropped() : -1), passes, previews, firstSeconds,
           qPrintable(EditorSettings::codecKey(EditorSettings::instance()->convertingType())),
           EditorSettings::instance()->bitRate());
    fflush(stdout);
    return 0;
}

// What ffprobe says of a movie's video stream.
struct Probed {
    int frames = 0, width = 0, height = 0;
    double mbits = 0; // bit rate, Mbit/s

    std::string text() const
    {
        char line[96];
        std::snprintf(line, sizeof(line), "%d frames %dx%d %.1f Mbit/s", frames, width, height, mbits);
        return line;
    }
};

Probed probe(const std::string &file)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames,width,height,bit_rate", "-of", "default=noprint_wrappers=1", file});
    if (!p.succeeded())
        zd::bench::fail("ffprobe could not read %s: %s", file.c_str(), p.err.c_str());
    Probed r;
    const auto field = [&p](const char *key) {
        const std::string k = std::string(key) + "=";
        const size_t at = p.out.find(k);
        return at == std::string::npos ? -1.0 : std::atof(p.out.c_str() + at + k.size());
    };
    r.frames = int(field("nb_read_frames"));
    r.width = int(field("width"));
    r.height = int(field("height"));
    r.mbits = field("bit_rate") / 1e6;
    if (r.frames < 0 || r.width <= 0 || r.height <= 0)
        zd::bench::fail("ffprobe said nothing usable of %s: %s", file.c_str(), p.out.c_str());
    return r;
}

// PSNR of two movies' pictures by ffmpeg's psnr filter, frame by frame, each
// span of frames as one figure (of its mean squared error). At an output
// rate `fps` below the recording's, the settled frames are also split: the
// slots that fall on one of the recording's pictures (every other slot at
// 20 of 30 a second), where there is no choice to make, and those between
// two, where each side chooses one of the two neighbours. The two figures
// lie as close as two sets of renderings do when both sides kept the same
// pictures; neighbouring pictures compared would pull the second down.
struct Psnr {
    double settled = 0; // frames kSettleFrames .. + kComparedFrames
    double first = 0;   // the frames before
    double onPicture = 0, between = 0;
    int onCount = 0, betweenCount = 0;
};

Psnr comparePictures(const std::string &a, const std::string &b, const std::string &statsFile, int fps)
{
    const int frames = kSettleFrames + kComparedFrames;
    // Frames are paired by their place in the file, not by their times: the
    // two files start their pictures at different times (ffmpeg's behind its
    // sound's priming), and pairing by time would compare neighbours.
    const auto restamp = [](int input) {
        return "[" + std::to_string(input) + ":v]setpts=N/" + std::to_string(kFps) + "/TB[" + char('a' + input) + "];";
    };
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffmpeg", "-hide_banner", "-nostdin", "-i", a, "-i", b, "-lavfi",
                               restamp(0) + restamp(1) + "[a][b]psnr=stats_file=" + statsFile, "-frames:v",
                               std::to_string(frames), "-f", "null", "-"});
    if (!p.succeeded())
        zd::bench::fail("ffmpeg could not compare the two movies: %s", p.err.c_str());
    std::FILE *f = std::fopen(statsFile.c_str(), "r");
    if (!f)
        zd::bench::fail("ffmpeg wrote no comparison");
    // One line a frame: "n:1 mse_avg:... mse_y:... ".
    double firstMse = 0, settledMse = 0, onMse = 0, betweenMse = 0;
    int firstCount = 0, settledCount = 0;
    Psnr result;
    char line[512];
    while (std::fgets(line, sizeof(line), f)) {
        int n = 0;
        double mse = 0;
        if (std::sscanf(line, "n:%d mse_avg:%lf", &n, &mse) != 2 || n > frames)
            continue;
        if (n <= kSettleFrames) {
            firstMse += mse;
            ++firstCount;
            continue;
        }
        settledMse += mse;
        ++settledCount;
        const int slot = n - 1;
        if (fps <= 0 || slot * kFps % fps == 0) {
            onMse += mse;
            ++result.onCount;
        } else {
            betweenMse += mse;
            ++result.betweenCount;
        }
    }
    std::fclose(f);
    if (firstCount != kSettleFrames || settledCount != kComparedFrames)
        zd::bench::fail("ffmpeg compared %d of %d frames", firstCount + settledCount, frames);
    const auto db = [](double mse) { return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0; };
    result.settled = db(settledMse / settledCount);
    result.first = db(firstMse / firstCount);
    result.onPicture = db(onMse / std::max(1, result.onCount));
    result.between = result.betweenCount ? db(betweenMse / result.betweenCount) : 0.0;
    return result;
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

// Whether x264's settings record shows the settings given as x264-params
// (key=value pairs joined by ':'): the ones the record names by the same
// key must have the same value, and the record must be there at all.
bool carriesSettings(const std::string &record, const std::string &params)
{
    if (record.empty())
        return false;
    const auto valueIn = [&](std::string key) -> std::string {
        for (char &c : key)
            if (c == '-')
                c = '_';
        const std::string needle = " " + key + "=";
        const size_t at = record.find(needle);
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + needle.size();
        return record.substr(from, record.find(' ', from) - from);
    };
    size_t from = 0;
    while (from <= params.size()) {
        const size_t end = std::min(params.find(':', from), params.size());
        const std::string pair = params.substr(from, end - from);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string have = valueIn(pair.substr(0, eq));
            if (!have.empty() && have != pair.substr(eq + 1))
                return false;
        }
        from = end + 1;
    }
    return true;
}

} // namespace

namespace {

// What a conversion child said of itself, from its last line.
struct ChildRun {
    double framesPerSecond = 0;
    double cpuSeconds = 0;
    std::string encoder;
    int bitrate = 0;
};

std::string reportField(const std::string &line, const char *key)
{
    const std::string k = std::string(" ") + key + "=";
    const size_t at = line.find(k);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + k.size();
    return line.substr(from, line.find(' ', from) - from);
}

} // namespace

// Both encodings of one recording, `inputWidth` by half of it.
static void benchInput(const char *self, int inputWidth, int seconds, int rounds)
{
    const int frames = seconds * kFps;
    QTemporaryDir dir;
    const std::string clip = dir.filePath("dual.ts").toStdString();
    zd::bench::makeCameraRecording(dir.path(), seconds, kFps, clip, inputWidth);
    const std::string ours = dir.filePath("ours.mp4").toStdString();
    const std::string theirs = dir.filePath("ffmpeg.mp4").toStdString();
    // Every picture of the recording is to be carried over, the first and
    // the last among them.
    const Probed input = probe(clip);
    if (input.frames != frames || input.width != inputWidth || input.height != inputWidth / 2)
        zd::bench::fail("the recording has %s, not %d frames %dx%d", input.text().c_str(), frames, inputWidth,
                        inputWidth / 2);

    auto runOurs = [&](const char *mode, const char *who, int wantFrames) {
        std::remove(ours.c_str());
        const zd::bench::ProcessFigures conv = zd::bench::runProcess({self, "--conversion-child", clip, ours, mode});
        if (!conv.succeeded())
            zd::bench::fail("the conversion child failed (exit %d):\n%s", conv.exitCode, conv.err.c_str());
        const Probed made = probe(ours);
        if (made.frames != wantFrames || made.width != 3840 || made.height != 2160)
            zd::bench::fail("the conversion made %s, not %d frames 3840x2160 (%s)", made.text().c_str(), wantFrames,
                            conv.out.c_str());
        // The child's own report is its last line (libraries print on its
        // standard output too).
        std::string childSays = conv.out.substr(std::min(conv.out.size(), conv.out.rfind("shown=")));
        while (!childSays.empty() && (childSays.back() == '\n' || childSays.back() == '\r'))
            childSays.pop_back();
        printf("  %s: %s, %.2f s wall, %.2f s CPU, %.2f frames/s, peak %ld MiB [%s]\n", who, made.text().c_str(),
               conv.wallSeconds, conv.cpuSeconds, made.frames / conv.wallSeconds, conv.peakRssKb / 1024,
               childSays.c_str());
        fflush(stdout);
        ChildRun run;
        run.framesPerSecond = made.frames / conv.wallSeconds;
        run.cpuSeconds = conv.cpuSeconds;
        run.encoder = reportField(childSays, "encoder");
        run.bitrate = std::atoi(reportField(childSays, "bitrate").c_str());
        return run;
    };
    // The item looks where its stored view of the camera looks; a camera it
    // has never shown gets the default direction. v360 turns the other way
    // round, from the first lens's axis.
    const double yaw = qRadiansToDegrees(double(SourceState().phi)) - 360.0;
    char v360[160];
    std::snprintf(v360, sizeof(v360), "v360=input=dfisheye:output=e:ih_fov=190:iv_fov=190:w=3840:h=2160:yaw=%.3f", yaw);
    // `fps`: the output's pictures a second taken from the recording's by
    // the fps filter (a picture for each slot from the first picture on, as
    // the program's encoder fills its slots: the video's own clock starts
    // there), chosen before v360 unwraps them; 0 keeps every picture.
    auto runFfmpeg = [&](const char *who, const std::vector<std::string> &encoding, int fps, int wantFrames,
                         double *cpuSeconds) {
        const std::string filter =
            fps ? "setpts=PTS-STARTPTS,fps=" + std::to_string(fps) + "," + v360 : std::string(v360);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", clip, "-vf", filter};
        args.insert(args.end(), encoding.begin(), encoding.end());
        args.insert(args.end(), {"-c:a", "aac", theirs});
        const zd::bench::ProcessFigures ff = zd::bench::runProcess(args);
        if (!ff.succeeded())
            zd::bench::fail("ffmpeg failed (exit %d):\n%s", ff.exitCode, ff.err.c_str());
        const Probed made = probe(theirs);
        if (made.frames != wantFrames)
            zd::bench::fail("ffmpeg made %s of %d frames", made.text().c_str(), wantFrames);
        printf("  %s: %s, %.2f s wall, %.2f s CPU, %.2f frames/s, peak %ld MiB\n", who, made.text().c_str(),
               ff.wallSeconds, ff.cpuSeconds, made.frames / ff.wallSeconds, ff.peakRssKb / 1024);
        fflush(stdout);
        *cpuSeconds = ff.cpuSeconds;
        return made.frames / ff.wallSeconds;
    };
    // Rounds of one encoding on both sides, then the check that both
    // encoded and drew alike, then the figures.
    // `settingsFromCode`: the shared encoder library writes no x264 settings
    // record into its stream, so its side cannot be read back from the
    // file; the peer is then given the library's own settings code, and
    // only the peer's record is checked against what it was given.
    auto compare = [&](const char *mode, const char *oursWho, const char *theirsWho,
                       const std::vector<std::string> &encoding, int fps, int wantFrames, const char *psnrLog,
                       const std::string &settingsFromCode = std::string()) {
        // Processor time too: on two shared cores the wall clock also
        // counts the other work the machine does.
        std::vector<double> oursCpu, theirsCpu;
        const zd::bench::AlternatingRuns runs = zd::bench::alternate(
            rounds,
            [&] {
                const ChildRun run = runOurs(mode, oursWho, wantFrames);
                oursCpu.push_back(run.cpuSeconds);
                return run.framesPerSecond;
            },
            [&] {
                theirsCpu.push_back(0);
                return runFfmpeg(theirsWho, encoding, fps, wantFrames, &theirsCpu.back());
            });
        const std::string oursOptions = x264Options(ours), theirOptions = x264Options(theirs);
        if (!settingsFromCode.empty() && oursOptions.empty()) {
            if (!carriesSettings(theirOptions, settingsFromCode))
                zd::bench::fail("ffmpeg did not encode with the library's settings:\n  given:  %s\n  ffmpeg: %s",
                                settingsFromCode.c_str(), theirOptions.c_str());
            printf("  settings: the library's stream carries no x264 record; ffmpeg's record shows the library's "
                   "settings\n");
        } else if (oursOptions.empty() || oursOptions != theirOptions) {
            zd::bench::fail("the two sides encoded differently:\n  ours:   %s\n  ffmpeg: %s", oursOptions.c_str(),
                            theirOptions.c_str());
        }
        const Psnr psnr = comparePictures(ours, theirs, dir.filePath(psnrLog).toStdString(), fps);
        printf("  picture, player against ffmpeg: %.2f dB PSNR over frames %d-%d (least %.0f), %.2f dB before\n",
               psnr.settled, kSettleFrames, kSettleFrames + kComparedFrames - 1, kLeastPsnrDb, psnr.first);
        if (psnr.betweenCount > 0)
            printf("    of those, %.2f dB over the %d slots on one of the recording's pictures, %.2f dB over the %d "
                   "between two (each side keeps one of the two)\n",
                   psnr.onPicture, psnr.onCount, psnr.between, psnr.betweenCount);
        if (psnr.settled < kLeastPsnrDb)
            zd::bench::fail(
                "the two sides made different pictures (%.2f dB PSNR): the comparison would measure content",
                psnr.settled);
        std::vector<double> ratios, cpuRatios;
        for (size_t r = 0; r < runs.ours.size(); ++r) {
            ratios.push_back(runs.ours[r] / runs.theirs[r]);
            cpuRatios.push_back(theirsCpu[r] / oursCpu[r]);
        }
        const zd::bench::Spread o = zd::bench::spreadOf(runs.ours), t = zd::bench::spreadOf(runs.theirs),
                                q = zd::bench::spreadOf(ratios);
        printf("  frames/s min / median / max: player %.2f / %.2f / %.2f, ffmpeg %.2f / %.2f / %.2f\n", o.min, o.median,
               o.max, t.min, t.median, t.max);
        printf("  speed, player / ffmpeg, round by round: %.2fx / %.2fx / %.2fx (target > 1.0x) -> %s\n", q.min,
               q.median, q.max, q.median > 1.0 ? "met" : "not met");
        printf("  each round, frames/s player / ffmpeg and processor time ffmpeg / player:");
        for (size_t r = 0; r < ratios.size(); ++r)
            printf(" %.2fx and %.2fx%s", ratios[r], cpuRatios[r], r + 1 < ratios.size() ? "," : "\n");
        fflush(stdout);
    };

    printf("360 conversion of a %d s, %d fps %dx%d two-lens recording to 3840x2160 H.264 + AAC (fresh processes, "
           "%d rounds in alternating order)\n",
           seconds, kFps, inputWidth, inputWidth / 2, rounds);
    printf("  (ffmpeg: %s)\n", v360);
    // The slots of the output's steady 20 a second over the recording.
    const int screenFrames = frames * kScreenFps / kFps;
    // The program's own choice also tells which encoder and bit rate the
    // peer is to be given.
    const ChildRun chosen = runOurs(kChildProgram, "first conversion (shader cache filled, not counted)", screenFrames);
    const std::string encodra = EditorSettings::codecKey(EditorSettings::NATIVE_CODEC).toStdString();
    if (chosen.encoder != encodra || chosen.bitrate <= 0)
        zd::bench::fail("the program chose encoder \"%s\" at %d bit/s, not the shared encoder library",
                        chosen.encoder.c_str(), chosen.bitrate);

    printf("libx264 at %d frames/s (preset faster, main profile, GOP 20, 15 Mbit/s, 8 slice threads):\n", kFps);
    compare(kChildX264, "camera player item, libx264", "ffmpeg (decode, v360, x264)",
            {"-c:v",         "libx264", "-preset",  "faster",  "-profile:v", "main",       "-g",
             "20",           "-bf",     "0",        "-b:v",    "15M",        "-threads",   "8",
             "-thread_type", "slice",   "-pix_fmt", "yuv420p", "-fps_mode",  "passthrough"},
            0, frames, "psnr-x264.log");

    using zd::mediasink::H264Settings;
    const std::string x264Params = H264Settings::x264Params(uint32_t(chosen.bitrate));
    printf("the program's choice: %s at %d frames/s, %.1f Mbit/s (preset %s, %s profile, GOP %u, %s):\n",
           encodra.c_str(), kScreenFps, chosen.bitrate / 1e6, H264Settings::preset(), H264Settings::profile(),
           H264Settings::keyframeInterval(kScreenFps), x264Params.c_str());
    compare(kChildProgram, "camera player item, its own choice", "ffmpeg (decode, v360, x264 as the library)",
            {"-fps_mode", "passthrough", "-c:v", "libx264", "-preset", H264Settings::preset(), "-profile:v",
             H264Settings::profile(), "-g", std::to_string(H264Settings::keyframeInterval(kScreenFps)), "-bf", "0",
             "-b:v", std::to_string(chosen.bitrate), "-x264-params", x264Params, "-pix_fmt", "yuv420p"},
            kScreenFps, screenFrames, "psnr-library.log", x264Params);
}

int main(int argc, char **argv)
{
    if (argc > 4 && std::strcmp(argv[1], "--conversion-child") == 0)
        return runConversion(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                             QString::fromLocal8Bit(argv[4]));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // One of the two recordings alone when its width is given.
    const int onlyWidth = argc > 3 ? std::atoi(argv[3]) : 0;
    if (seconds < 1 || rounds < 1 || (onlyWidth != 0 && onlyWidth != 1920 && onlyWidth != 5760))
        zd::bench::fail("usage: bench_conversion [seconds] [rounds] [1920 | 5760]");
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");
    for (const int inputWidth : {1920, 5760})
        if (onlyWidth == 0 || onlyWidth == inputWidth)
            benchInput(self, inputWidth, seconds, rounds);
    return 0;
}
