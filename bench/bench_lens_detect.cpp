// Lens circle detection against OpenCV's HoughCircles, both on the same
// decoded frames (planar 4:2:0, converted to BGR the same way).
//
// accuracy: single discs with a known centre and radius (1920x1080 to
//   4096x2048, radii 0.40-0.50 of the height, off-centre, with noise): centre
//   and radius error of both, one table.
// speed: the camera's two-lens frame at 1920x960 and 3840x1920: our
//   measurement of both lenses (a sampled lens-pair step: two circle fits)
//   and of one lens circle in the frame's left half, against HoughCircles
//   finding the two circles; ms per frame, ranges over alternating rounds.
#include "bench/support/BenchSupport.h"
#include "lensdetect/CircleFinder.h"
#include "lensdetect/FrameConversion.h"
#include "lensdetect/LensPairEstimator.h"
#include "lensdetect/LensProfileDetector.h"
#include "lensdetect/LensShapeModel.h"
#include "testing/lens/LensFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

struct Found {
    bool ok = false;
    double x = NAN, y = NAN, r = NAN;
};

// HoughCircles told what to look for: the radius range of a lens circle
// (0.35 to 0.55 of the height) and one circle per lens (centres at least 0.8
// of the height apart). Its method and thresholds are tuned on the accuracy
// fixtures themselves: every setting below is tried and the one that finds
// the most circles with the lowest mean error is reported.
struct HoughSetting {
    int method;
    double dp, param1, param2;
    bool median;
    const char *name;
};
const HoughSetting kHoughSettings[] = {
    {cv::HOUGH_GRADIENT, 1.0, 100, 30, true, "gradient dp 1, Canny 100, votes 30, median 5"},
    {cv::HOUGH_GRADIENT, 1.0, 100, 60, true, "gradient dp 1, Canny 100, votes 60, median 5"},
    {cv::HOUGH_GRADIENT, 2.0, 100, 60, true, "gradient dp 2, Canny 100, votes 60, median 5"},
    {cv::HOUGH_GRADIENT_ALT, 1.5, 300, 0.5, false, "gradient-alt dp 1.5, Canny 300, perfectness 0.5"},
    {cv::HOUGH_GRADIENT_ALT, 1.0, 200, 0.7, false, "gradient-alt dp 1, Canny 200, perfectness 0.7"},
};
HoughSetting g_hough = kHoughSettings[0];

std::vector<cv::Vec3f> hough(const cv::Mat &bgr, const HoughSetting &h = g_hough)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    if (h.median)
        cv::medianBlur(grey, grey, 5);
    std::vector<cv::Vec3f> circles;
    const int rows = grey.rows;
    cv::HoughCircles(grey, circles, h.method, h.dp, 0.8 * rows, h.param1, h.param2, int(0.35 * rows), int(0.55 * rows));
    return circles;
}

Found bestHough(const cv::Mat &bgr, const HoughSetting &h = g_hough)
{
    const std::vector<cv::Vec3f> c = hough(bgr, h);
    if (c.empty())
        return {};
    return {true, c[0][0], c[0][1], c[0][2]};
}

double ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void accuracy()
{
    const QString dir = QString(ZD_TEST_MEDIA_DIR) + "/lens";
    QDir().mkpath(dir);
    const Disc cases[] = {
        {1920, 1080, 960, 540, 540, 540},          {1920, 1080, 960, 540, 432, 432},
        {1920, 1080, 900.5, 560, 480, 480, 12},    {1920, 1080, 1010, 520, 500, 500, 20},
        {2048, 1024, 1024, 512, 500, 500},         {2048, 1024, 980, 530, 430, 430, 12},
        {2880, 1440, 1440, 720, 700, 700, 8},      {3840, 1920, 1920, 960, 930, 930},
        {3840, 1920, 1850.5, 990, 800, 800, 16},   {3840, 2160, 1920, 1080, 1000, 1000, 12},
        {4096, 2048, 2048, 1024, 1020, 1020},      {4096, 2048, 2000, 1060, 860, 860, 20},
        {1920, 1080, 960, 540, 510, 510, 0, true},
    };
    // Tune HoughCircles first, on the same frames.
    std::vector<std::pair<Disc, cv::Mat>> frames;
    for (const Disc &d : cases) {
        const QString file = makeDisc(dir, d);
        if (file.isEmpty())
            zd::bench::fail("no fixture for %dx%d", d.width, d.height);
        frames.emplace_back(d, readBgr(file, d.width, d.height));
    }
    int bestFound = -1;
    double bestError = 0.0;
    for (const HoughSetting &h : kHoughSettings) {
        int found = 0;
        double error = 0.0;
        for (const auto &[d, bgr] : frames) {
            const Found f = bestHough(bgr, h);
            if (!f.ok)
                continue;
            ++found;
            error += std::hypot(f.x - d.cx, f.y - d.cy) + std::fabs(f.r - d.rx);
        }
        error = found ? error / found : 0.0;
        std::printf("HoughCircles %-50s found %2d of %zu, mean centre + radius error %.2f px\n", h.name, found,
                    frames.size(), error);
        if (found > bestFound || (found == bestFound && error < bestError)) {
            bestFound = found;
            bestError = error;
            g_hough = h;
        }
    }
    std::printf("HoughCircles below: %s\n\n", g_hough.name);
    std::printf("%-11s %-22s %6s | %-28s | %-28s\n", "size", "truth (x, y, r)", "noise", "ours: dx dy dr (px)",
                "HoughCircles: dx dy dr (px)");
    double sumOurs[2] = {0, 0};
    double sumHough[2] = {0, 0};
    int n = 0;
    int houghMissed = 0;
    double worstCentre = 0.0;
    double worstRadius = 0.0;
    CircleFinder finder;
    for (const Disc &d : cases) {
        const QString file = makeDisc(dir, d);
        if (file.isEmpty())
            zd::bench::fail("no fixture for %dx%d", d.width, d.height);
        AVFrame *frame = readYuvFrame(file, d.width, d.height);
        const cv::Mat bgr = avFrameToMat(frame);
        LensCircle c;
        const bool ok = finder.findCircle(frame, &c);
        av_frame_free(&frame);
        if (!ok)
            zd::bench::fail("no circle found in %s", qPrintable(file));
        const Found h = bestHough(bgr);
        const double oc = std::hypot(c.centre.x - d.cx, c.centre.y - d.cy);
        const double orr = std::fabs(c.rx - d.rx);
        const double hc = h.ok ? std::hypot(h.x - d.cx, h.y - d.cy) : NAN;
        const double hr = h.ok ? std::fabs(h.r - d.rx) : NAN;
        std::printf("%4dx%-6d (%7.1f, %6.1f, %6.1f) %3d%s | %+7.2f %+7.2f %+7.2f     | %+7.2f %+7.2f %+7.2f\n", d.width,
                    d.height, d.cx, d.cy, d.rx, d.noise, d.darkRim ? "d" : " ", c.centre.x - d.cx, c.centre.y - d.cy,
                    c.rx - d.rx, h.x - d.cx, h.y - d.cy, h.r - d.rx);
        sumOurs[0] += oc;
        sumOurs[1] += orr;
        if (h.ok) {
            sumHough[0] += hc;
            sumHough[1] += hr;
        } else {
            ++houghMissed;
        }
        worstCentre = std::max(worstCentre, oc);
        worstRadius = std::max(worstRadius, orr);
        ++n;
    }
    const int houghFound = std::max(1, n - houghMissed);
    std::printf("mean centre error: ours %.2f px, HoughCircles %.2f px; mean radius error: ours %.2f px, "
                "HoughCircles %.2f px (HoughCircles found %d of %d)\nworst of ours: centre %.2f px, radius %.2f px "
                "(d: dark rim)\n",
                sumOurs[0] / n, sumHough[0] / houghFound, sumOurs[1] / n, sumHough[1] / houghFound, n - houghMissed, n,
                worstCentre, worstRadius);
}

void speed(int rounds)
{
    const QString dir = QString(ZD_TEST_MEDIA_DIR) + "/lens";
    QDir().mkpath(dir);
    const QString data = QCoreApplication::applicationDirPath() + "/stitching_data";
    const DetectorPaths paths = DetectorPaths::under(data);
    LensShapeModel model(paths.outlineFolder, paths.cascadePrefix);
    if (!model.load())
        zd::bench::fail("no lens-shape data in %s", qPrintable(data));
    struct Size {
        int w, h;
    };
    for (const Size s : {Size{1920, 960}, Size{3840, 1920}}) {
        const QString file = makeLensPair(dir, s.w, s.h, s.h / 2.0);
        if (file.isEmpty())
            zd::bench::fail("no fixture at %dx%d", s.w, s.h);
        AVFrame *frame = readYuvFrame(file, s.w, s.h);
        constexpr int kFrames = 10;
        std::vector<double> pair, single, houghPair;
        for (int round = 0; round < rounds; ++round) {
            // Alternating: ours, then HoughCircles, each on fresh conversions.
            auto t0 = std::chrono::steady_clock::now();
            int measured = 0;
            for (int i = 0; i < kFrames; ++i) {
                const cv::Mat bgr = avFrameToMat(frame);
                const cv::Mat left = bgr.colRange(0, s.w / 2);
                const cv::Mat right = bgr.colRange(s.w / 2, s.w);
                LensPairEstimator e(2, 1, 2);
                CircleFinder finder;
                LensPairResult r;
                measured += e.estimate(left, right, 0.0, 0.0, true, finder, model, &r) && r.isUsable();
            }
            pair.push_back(ms(std::chrono::steady_clock::now() - t0) / kFrames);
            t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; ++i) {
                const cv::Mat bgr = avFrameToMat(frame);
                LensCircle c;
                measured += CircleFinder().findCircle(bgr.colRange(0, s.w / 2), &c);
            }
            single.push_back(ms(std::chrono::steady_clock::now() - t0) / kFrames);
            t0 = std::chrono::steady_clock::now();
            int houghFound = 0;
            for (int i = 0; i < kFrames; ++i)
                houghFound += int(hough(avFrameToMat(frame)).size()) >= 2;
            houghPair.push_back(ms(std::chrono::steady_clock::now() - t0) / kFrames);
            if (measured != 2 * kFrames)
                zd::bench::fail("ours measured %d of %d", measured, 2 * kFrames);
            if (houghFound != kFrames)
                std::printf("  (HoughCircles found both circles in %d of %d frames)\n", houghFound, kFrames);
        }
        // The final step of the lens-pair mode: the strip search around a
        // consensus, once per detection.
        std::vector<double> refine;
        {
            const cv::Mat bgr = avFrameToMat(frame);
            const cv::Mat left = bgr.colRange(0, s.w / 2);
            const cv::Mat right = bgr.colRange(s.w / 2, s.w);
            LensPairEstimator e(2, 1, 2);
            CircleFinder finder;
            LensPairResult first;
            if (!e.estimate(left, right, 0.0, 0.0, true, finder, model, &first))
                zd::bench::fail("no lens pair at %dx%d", s.w, s.h);
            for (int round = 0; round < rounds; ++round) {
                LensPairResult r = first;
                const long before = e.stripCosts.load();
                const auto t0 = std::chrono::steady_clock::now();
                if (!e.estimate(left, right, 0.0, 0.0, true, finder, model, &r) || e.stripCosts.load() - before != 192)
                    zd::bench::fail("the strip search ended early");
                refine.push_back(ms(std::chrono::steady_clock::now() - t0));
            }
        }
        av_frame_free(&frame);
        auto range = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return std::make_pair(v.front(), v.back());
        };
        const auto p = range(pair);
        const auto o = range(single);
        const auto h = range(houghPair);
        const auto f = range(refine);
        std::printf("%dx%d, ms per frame (min-max of %d rounds of %d frames, conversion included):\n"
                    "  ours, both lenses (two circle fits):  %.1f - %.1f\n"
                    "  ours, one lens circle (left half):    %.1f - %.1f\n"
                    "  HoughCircles, both circles:           %.1f - %.1f\n"
                    "  ours, strip search (once, 192 costs): %.1f - %.1f\n",
                    s.w, s.h, rounds, kFrames, p.first, p.second, o.first, o.second, h.first, h.second, f.first,
                    f.second);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString what = argc > 1 ? QString(argv[1]) : QString("all");
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    cv::setNumThreads(2);
    if (what == "accuracy" || what == "all")
        accuracy();
    if (what == "speed" || what == "all")
        speed(rounds);
    return 0;
}
