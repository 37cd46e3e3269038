// Lens circle detection against OpenCV's HoughCircles, both on the same
// decoded frames (planar 4:2:0, converted to BGR the same way).
//
// accuracy: single discs with a known centre and radius (1920x1080 to
//   4096x2048, radii 0.40-0.50 of the height, off-centre, with noise): centre
//   and radius error of both, one table.
// speed: the camera's two-lens frame at 1920x960 and 3840x1920, each side
//   timed from the decoded frame to its answer. Ours as the detector runs
//   it: a sampled lens-pair step (the conversion, two circle fits and the
//   rim check of both fits), and the single-frame step on the frame's left
//   half (layout count, circle fit, rim check). The peer is HoughCircles as
//   one would run it for a circle this size: on the grey picture scaled to
//   960 pixels wide (a quarter of the pixels of 1920x960, a sixteenth of
//   3840x1920), no median filter, the fastest of a grid of settings that
//   finds both circles; against the single-frame step, on the same left
//   half scaled alike, the fastest setting that finds its one circle.
//   Rounds alternate which side goes first and print their ratio; the
//   strip search (once per detection) is timed apart.
#include "bench/support/BenchSupport.h"
#include "lensdetect/CircleFinder.h"
#include "lensdetect/FrameConversion.h"
#include "lensdetect/FrameLayoutClassifier.h"
#include "lensdetect/LensPairEstimator.h"
#include "lensdetect/LensProfileDetector.h"
#include "lensdetect/LensShapeModel.h"
#include "lensdetect/RimEvidence.h"
#include "testing/lens/LensFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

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

// HoughCircles on the grey picture scaled by `scale`: the frame's to 960
// pixels wide, where a lens circle still spans hundreds of pixels (a quarter
// of the pixels of a 1920x960 frame; a larger frame is scaled further, as
// one would), also for a part of the frame, so a circle is searched at the
// same size either way; no median filter, with one of the settings below:
// the fastest that finds the circles wanted, chosen once per frame size
// before any timing, as one would tune it for this picture. The grid spans
// the accumulator's resolution and the edge threshold, which set how much
// work a pass does, so the peer is not held to a slow setting the picture
// does not need.
constexpr int kWorkingWidth = 960;

double workingScale(int frameWidth)
{
    return std::min(1.0, double(kWorkingWidth) / frameWidth);
}

std::vector<HoughSetting> quarterSettings()
{
    static std::vector<std::string> names;
    std::vector<HoughSetting> settings;
    names.clear();
    names.reserve(64);
    for (const double dp : {1.0, 1.5, 2.0})
        for (const double canny : {100.0, 200.0, 300.0})
            for (const double votes : {30.0, 60.0, 100.0}) {
                char name[96];
                std::snprintf(name, sizeof(name), "gradient dp %.1f, Canny %.0f, votes %.0f", dp, canny, votes);
                names.emplace_back(name);
                settings.push_back({cv::HOUGH_GRADIENT, dp, canny, votes, false, names.back().c_str()});
            }
    for (const double dp : {1.5, 2.0})
        for (const double canny : {200.0, 300.0})
            for (const double perfectness : {0.5, 0.7}) {
                char name[96];
                std::snprintf(name, sizeof(name), "gradient-alt dp %.1f, Canny %.0f, perfectness %.1f", dp, canny,
                              perfectness);
                names.emplace_back(name);
                settings.push_back({cv::HOUGH_GRADIENT_ALT, dp, canny, perfectness, false, names.back().c_str()});
            }
    return settings;
}

std::vector<cv::Vec3f> quarterHough(const cv::Mat &bgr, const HoughSetting &h, double scale)
{
    cv::Mat grey, small;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    std::vector<cv::Vec3f> circles;
    const int rows = small.rows;
    cv::HoughCircles(small, circles, h.method, h.dp, 0.8 * rows, h.param1, h.param2, int(0.35 * rows),
                     int(0.55 * rows));
    for (cv::Vec3f &c : circles)
        c *= float(1.0 / scale);
    return circles;
}

// The first `lenses` lens circles of a side-by-side picture of `lenses`
// halves, each w x h: every one found within 3% of the height of where it
// is.
bool lensesFound(const std::vector<cv::Vec3f> &circles, int w, int h, int lenses)
{
    bool found[2] = {false, false};
    for (const cv::Vec3f &c : circles)
        for (int k = 0; k < lenses; ++k)
            found[k] = found[k]
                || (std::hypot(c[0] - (w / 2.0 + k * w), c[1] - h / 2.0) < 0.03 * h
                    && std::fabs(c[2] - h / 2.0) < 0.03 * h);
    return found[0] && (lenses < 2 || found[1]);
}

// The fastest setting that finds the `lenses` circles of `bgr` (both
// lenses of a frame, or the one of its left half) at `scale`.
HoughSetting chooseQuarterSetting(const cv::Mat &bgr, int lenses, double scale)
{
    const HoughSetting *best = nullptr;
    double bestMs = 0;
    static const std::vector<HoughSetting> settings = quarterSettings();
    const int w = bgr.cols / lenses;
    for (const HoughSetting &h : settings) {
        quarterHough(bgr, h, scale); // the first run pays for the library's start
        // The least of three runs, so one preempted run does not choose.
        bool ok = true;
        double took = 0;
        for (int run = 0; run < 3 && ok; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = lensesFound(quarterHough(bgr, h, scale), w, bgr.rows, lenses);
            const double t = ms(std::chrono::steady_clock::now() - t0);
            took = run == 0 ? t : std::min(took, t);
        }
        if (ok && (!best || took < bestMs)) {
            best = &h;
            bestMs = took;
        }
    }
    if (!best)
        zd::bench::fail("no HoughCircles setting finds %d lens(es) in %dx%d", lenses, bgr.cols, bgr.rows);
    return *best;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    constexpr int kFrames = 10;
    for (const Size s : {Size{1920, 960}, Size{3840, 1920}}) {
        const QString file = makeLensPair(dir, s.w, s.h, s.h / 2.0);
        if (file.isEmpty())
            zd::bench::fail("no fixture at %dx%d", s.w, s.h);
        AVFrame *frame = readYuvFrame(file, s.w, s.h);
        // The lens-pair step as the detector takes it, rim check included.
        auto pairStep = [&] {
            int measured = 0;
            for (int i = 0; i < kFrames; ++i) {
                const cv::Mat bgr = avFrameToMat(frame);
                const cv::Mat left = bgr.colRange(0, s.w / 2);
                const cv::Mat right = bgr.colRange(s.w / 2, s.w);
                LensPairEstimator e(2, 1, 2);
                CircleFinder finder;
                LensPairResult r;
                if (!e.estimate(left, right, 0.0, 0.0, true, finder, model, &r) || !r.isUsable())
                    continue;
                const RimEvidence e1 = rimEvidence(left, e.fitted1.centre, e.fitted1.radius, e.fitted1.radius);
                const RimEvidence e2 = rimEvidence(right, e.fitted2.centre, e.fitted2.radius, e.fitted2.radius);
                measured += e1.supportsCircle() && e2.supportsCircle();
            }
            return measured;
        };
        // The single-frame step on one lens.
        auto singleStep = [&] {
            int measured = 0;
            FrameLayoutClassifier classifier;
            for (int i = 0; i < kFrames; ++i) {
                const cv::Mat bgr = avFrameToMat(frame);
                const cv::Mat left = bgr.colRange(0, s.w / 2);
                LensCircle c;
                if (classifier.countCircles(left) != 1 || !CircleFinder().findCircle(left, &c))
                    continue;
                measured += rimEvidence(left, c.centre, c.rx, c.ry).supportsCircle();
            }
            return measured;
        };
        const double scale = workingScale(s.w);
        const HoughSetting quarter = chooseQuarterSetting(avFrameToMat(frame), 2, scale);
        const HoughSetting quarterHalf = chooseQuarterSetting(avFrameToMat(frame).colRange(0, s.w / 2), 1, scale);
        auto houghStep = [&] {
            int found = 0;
            for (int i = 0; i < kFrames; ++i)
                found += lensesFound(quarterHough(avFrameToMat(frame), quarter, scale), s.w / 2, s.h, 2);
            return found;
        };
        // The same half the single-frame step looks at, scaled alike.
        auto houghHalfStep = [&] {
            int found = 0;
            for (int i = 0; i < kFrames; ++i) {
                const cv::Mat bgr = avFrameToMat(frame);
                found += lensesFound(quarterHough(bgr.colRange(0, s.w / 2), quarterHalf, scale), s.w / 2, s.h, 1);
            }
            return found;
        };
        auto timed = [&](auto step, const char *who) {
            const auto t0 = std::chrono::steady_clock::now();
            const int done = step();
            if (done != kFrames)
                zd::bench::fail("%dx%d: %s measured %d of %d frames", s.w, s.h, who, done, kFrames);
            return ms(std::chrono::steady_clock::now() - t0) / kFrames;
        };
        std::printf("%dx%d, ms per frame (%d frames a side a round, conversion included); HoughCircles scaled by "
                    "%.3g: both lenses %s; the left half %s\n",
                    s.w, s.h, kFrames, scale, quarter.name, quarterHalf.name);
        std::vector<double> pairRatio, singleRatio;
        std::vector<double> pairMs, singleMs, houghMs, houghHalfMs;
        for (int round = 0; round < rounds; ++round) {
            double pair = 0, single = 0, hough = 0, houghHalf = 0;
            if (round % 2 == 0) {
                pair = timed(pairStep, "the lens-pair step");
                hough = timed(houghStep, "HoughCircles");
                single = timed(singleStep, "the single-frame step");
                houghHalf = timed(houghHalfStep, "HoughCircles on the half");
            } else {
                houghHalf = timed(houghHalfStep, "HoughCircles on the half");
                single = timed(singleStep, "the single-frame step");
                hough = timed(houghStep, "HoughCircles");
                pair = timed(pairStep, "the lens-pair step");
            }
            pairRatio.push_back(hough / pair);
            singleRatio.push_back(houghHalf / single);
            pairMs.push_back(pair);
            singleMs.push_back(single);
            houghMs.push_back(hough);
            houghHalfMs.push_back(houghHalf);
            std::printf("  round %d: both lenses: ours %.1f, HoughCircles %.1f: speed %.2f; one lens (left half): "
                        "ours %.1f, HoughCircles %.1f: speed %.2f\n",
                        round + 1, pair, hough, pairRatio.back(), single, houghHalf, singleRatio.back());
            std::fflush(stdout);
        }
        const auto range = [](const std::vector<double> &v) {
            return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        };
        std::printf("  ms a frame, least-most: both lenses ours %.1f-%.1f, HoughCircles %.1f-%.1f; one lens ours "
                    "%.1f-%.1f, HoughCircles %.1f-%.1f\n",
                    range(pairMs).first, range(pairMs).second, range(houghMs).first, range(houghMs).second,
                    range(singleMs).first, range(singleMs).second, range(houghHalfMs).first, range(houghHalfMs).second);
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
        std::printf("  speed per round (HoughCircles time / ours), median: %.2f both lenses, %.2f one lens; strip "
                    "search once per detection %.1f ms (median)\n",
                    median(pairRatio), median(singleRatio), median(refine));
        std::fflush(stdout);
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
