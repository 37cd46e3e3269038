// The seam a two-lens view settles on while the player item plays it by its
// clock, against the seam a conversion of the same recording reaches (each
// set's stripes read back at once). The recording: a noisy test picture
// (fresh noise every frame) seen by two 190-degree lenses, lens 1 projected
// 194 degrees wide, 1920x960 at 30 fps. Each run is a fresh player process;
// once its corrector has ended the warm-up and the first cycle after it, the
// sector shifts it holds are taken and both seams are scored on the same
// stripes: PSNR between lens 0 and lens 1 displaced by the shifts, across
// the overlap band (the seam region), higher is better.
// Run: bash scripts/with-test-env.sh build/bench/bench_played_seam [runs]
#include "bench/support/BenchGl.h"
#include "bench/support/PlayerChild.h"
#include "bench/support/SeamPsnr.h"
#include "render/BaseDrawer.h"
#include "render/SemispheresRenderController.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"
#include "testing/media/DualFisheyeSource.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFw = 1920, kFh = 960;
constexpr int kSeconds = 8;
// The first sets a conversion aligns its seam on: the warm-up, the first
// cycle's analysis and its idle step.
constexpr int kConversionSets = Stitcher::kWarmUpFrames + 2;

struct Shifts {
    std::vector<float> x, y;
};

Shifts shiftsOf(const LiveStitchCorrector &c)
{
    Shifts s;
    for (const StitchSector &sector : c.sectors) {
        s.x.push_back(sector.smoothShiftX);
        s.y.push_back(sector.smoothShiftY);
    }
    return s;
}

void makeRecording(const std::string &file)
{
    auto fisheye = [](int fov) {
        return "v360=input=e:output=dfisheye:w=1920:h=960:h_fov=" + std::to_string(fov)
            + ":v_fov=" + std::to_string(fov) + ":pitch=90";
    };
    const std::string graph = "[0:v]noise=alls=60:allf=t,split[a][b];[a]" + fisheye(190) + ",crop=960:960:0:0[l];[b]"
        + fisheye(194) + ",crop=960:960:960:0[r];[l][r]hstack,format=yuv420p";
    const auto made = zd::bench::runProcess({"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-nostdin",
                                             "-y",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "testsrc2=size=1920x960:rate=30",
                                             "-filter_complex",
                                             graph,
                                             "-t",
                                             std::to_string(kSeconds),
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-crf",
                                             "16",
                                             "-bf",
                                             "0",
                                             "-g",
                                             "30",
                                             "-pix_fmt",
                                             "yuv420p",
                                             file});
    if (!made.succeeded())
        zd::bench::fail("ffmpeg could not make the recording: %s", made.err.c_str());
}

// One run: plays the recording until the seam has settled, then scores the
// played and the converted seam. Prints one line.
int runChild(int argc, char **argv, const QString &clip)
{
    zd::bench::PlayerChild child(argc, argv, zdtest::dualFisheyeConfig(clip), "played seam");
    if (!child.source)
        zd::bench::fail("no source");
    // All sectors on every analysis: the seam does not depend on the view.
    child.source->dynamicSettings.stitchVisible = false;
    installLiveStitching();
    QTimer page;
    GLDrawer *drawer = zd::bench::startPlaying(child.item, child.source.get(), page);
    Shifts played;
    bool settled = false;
    QElapsedTimer bound;
    bound.start();
    while (!settled && bound.elapsed() < 60000) {
        drawer->requestRenderSide([&] {
            SemispheresRenderController *s = drawer->twoLensStrategy();
            auto *c = s ? dynamic_cast<LiveStitchCorrector *>(s->corrector()) : nullptr;
            if (c && !c->isWarmingUp() && c->schemePosition > c->process_scheme.size()) {
                played = shiftsOf(*c);
                settled = true;
            }
        });
        zd::bench::runFor(50);
    }
    zd::bench::endPlaying(child.item, page);
    if (!settled) {
        std::fprintf(stderr, "played seam: the corrector did not settle within 60 s\n");
        return 1;
    }

    zd::bench::OffscreenGl gl(QSurfaceFormat::defaultFormat());
    const std::vector<zd::bench::FramePtr> frames =
        zd::bench::decodeClip(clip.toStdString(), kFw, kFh, kConversionSets);
    const SourcePtr source = zdtest::dualFisheyeSource(kFw, kFh);
    source->dynamicSettings = child.source->dynamicSettings;
    source->lens_fov = child.source->lens_fov;
    BaseDrawer converter;
    converter.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, 1200, 700);
    viewport.setDrawer(&converter);
    double psnrPlayed = 0.0, psnrConverted = 0.0, psnrNone = 0.0;
    {
        SemispheresRenderController strategy(&converter, false, false);
        strategy.setViewport(&viewport);
        for (const auto &f : frames)
            strategy.setFrames(-1, {f.get()}, false);
        auto *c = dynamic_cast<LiveStitchCorrector *>(strategy.corrector());
        cv::Mat m0, m1;
        if (!c || !c->readHighStripes(m0, m1))
            zd::bench::fail("the conversion's corrector read no stripes");
        const cv::Mat a = m0.clone(), b = m1.clone();
        psnrPlayed = zd::bench::seamPsnr(a, b, played.x, played.y);
        const Shifts converted = shiftsOf(*c);
        psnrConverted = zd::bench::seamPsnr(a, b, converted.x, converted.y);
        Shifts none;
        none.x.assign(c->sectors.size(), c->profileSeamShiftX);
        none.y.assign(c->sectors.size(), 0.0f);
        psnrNone = zd::bench::seamPsnr(a, b, none.x, none.y);
    }
    std::printf("played=%.2f converted=%.2f uncorrected=%.2f\n", psnrPlayed, psnrConverted, psnrNone);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    QTemporaryDir dir;
    const std::string clip = dir.filePath("seam.mp4").toStdString();
    makeRecording(clip);
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        zd::bench::fail("cannot find this program");
    std::vector<double> played;
    for (int r = 0; r < runs; ++r) {
        const auto run = zd::bench::runProcess({self, "--child", clip});
        if (!run.succeeded())
            zd::bench::fail("run %d failed: %s", r + 1, run.err.c_str());
        std::printf("run %d: seam-region PSNR %s", r + 1, run.out.c_str());
        std::fflush(stdout);
        played.push_back(zd::bench::reportField(run.out, "played"));
    }
    const zd::bench::Spread s = zd::bench::spreadOf(played);
    std::printf("played seam-region PSNR over %d runs: min %.2f median %.2f max %.2f dB\n", runs, s.min, s.median,
                s.max);
    return 0;
}
