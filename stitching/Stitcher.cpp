/*
 * Builds the ring of azimuth sectors along the seam and turns per-sector measurements into
 * smoothed shifts and colour corrections. Construction copies the settings, repairs unusable
 * values and then lets init fill the sector table that the other methods index. groupSectors
 * bridges unreliable shifts from reliable neighbours; matchSectorColors reads those smoothed
 * shifts when stitching is on, so it sees new shifts only after grouping has run. Colours pass
 * through rawColors into smoothColors, while visibility depends on viewMatrix and the seam points
 * alone.
 */
#include "stitching/Stitcher.h"

#include "stitching/KeypointDetection.h"
#include "stitching/KeypointMatching.h"
#include "stitching/SectorShifts.h"

#include <QDebug>
#include <QVector4D>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Cosine and sine of 20 degrees; their squares add up to 1, which keeps the seam points on the
// unit sphere.
constexpr float kCos20 = 0.93969262f;
constexpr float kSin20 = 0.34202015f;

// Rounds halves away from zero, so 2.5 gives 3 where a plain cast would give 2.
int nearest(double v)
{
    return int(std::lround(v));
}

// Logs before it assigns, so the message still shows the rejected value.
template<typename T> void replaceBad(const char *name, T &value, T fallback)
{
    qWarning().noquote() << "Stitcher: dynamic_settings" << name << "=" << value << "cannot be used; using" << fallback;
    value = fallback;
}

} // namespace

// Repairs the settings in place. The order matters: stripe heights limit the sector count, and the
// sector count limits the median radius and the length of static_stitch.
bool sanitizeStitchSettings(DynamicStitchSettings &s)
{
    const DynamicStitchSettings d;
    bool ok = true;
    auto positive = [&](const char *name, int &v, int fallback) {
        if (v <= 0) {
            replaceBad(name, v, fallback);
            ok = false;
        }
    };
    positive("stripeHeight", s.stripeHeight, d.stripeHeight);
    positive("stripeWidth", s.stripeWidth, d.stripeWidth);
    positive("stripeHeightLow", s.stripeHeightLow, d.stripeHeightLow);
    positive("stripeWidthLow", s.stripeWidthLow, d.stripeWidthLow);
    // Every sector needs at least one row of either stripe.
    const int maxSectors = std::min(s.stripeHeight, s.stripeHeightLow);
    // With stripe heights 1024 and 64 at most 64 sectors are accepted. The default is capped the
    // same way, because it could be too large for a low stripe.
    if (s.sectorsCount < 1 || s.sectorsCount > maxSectors) {
        replaceBad("sectorsCount", s.sectorsCount, std::min(d.sectorsCount, maxSectors));
        ok = false;
    }
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (!(s.extSectorRelSize > 0.0f) || !std::isfinite(s.extSectorRelSize) || s.extSectorRelSize > 16.0f) {
        replaceBad("extSectorRelSize", s.extSectorRelSize, d.extSectorRelSize);
        ok = false;
    }
    // Takes the nearest usable radius instead of the default: with 8 sectors, 9 becomes 7 and -1
    // becomes 0.
    if (s.sectorMedianWinRad < 0 || s.sectorMedianWinRad >= s.sectorsCount) {
        replaceBad("sectorMedianWinRad", s.sectorMedianWinRad, std::clamp(s.sectorMedianWinRad, 0, s.sectorsCount - 1));
        ok = false;
    }
    // A radius r spans 2r + 1 pixels, so radius 5 needs at least 11 rows and 11 columns in the
    // high stripe.
    if (s.keypointRad < 0 || 2 * s.keypointRad + 1 > std::min(s.stripeWidth, s.stripeHeight)) {
        replaceBad("keypointRad", s.keypointRad, d.keypointRad);
        ok = false;
    }
    if (s.process_scheme.isEmpty()) {
        replaceBad("process_scheme", s.process_scheme, QStringLiteral("01001"));
        ok = false;
    }
    if (s.max_sector_matches < 0) {
        replaceBad("max_sector_matches", s.max_sector_matches, d.max_sector_matches);
        ok = false;
    }
    if (s.sector_step < 1) {
        replaceBad("sector_step", s.sector_step, d.sector_step);
        ok = false;
    }
    // An empty list stays empty. Any other list ends with one entry per sector: for 8 sectors, 6
    // entries gain two default ones and 10 lose the last two. This does not count as an invalid
    // setting.
    if (!s.static_stitch.isEmpty()) {
        while (s.static_stitch.size() < s.sectorsCount)
            s.static_stitch.append(StaticSectorShift());
        while (s.static_stitch.size() > s.sectorsCount)
            s.static_stitch.removeLast();
    }
    return ok;
}

// A null pointer leaves that base class as default-constructed.
Stitcher::Stitcher(const DynamicStitchSettings *settings, const CorrectionParams *params)
{
    if (settings)
        static_cast<DynamicStitchSettings &>(*this) = *settings;
    if (params)
        static_cast<CorrectionParams &>(*this) = *params;
    // Has to precede init, which divides by sectorsCount and sizes the table with it.
    sanitizeStitchSettings(*this);
    init();
}

// Defined here because destroying the match and keypoint vectors needs their element types
// complete, and the header only forward-declares them.
Stitcher::~Stitcher() = default;

// Starts over: the helpers are created anew and every sector loses its measured shifts.
void Stitcher::init()
{
    detector = std::make_shared<FASTFeatureDetector>(this);
    matcher = std::make_shared<KeypointMatcher>(this);
    shiftCalculator = std::make_shared<SphereMeshShiftCalculator>(this);
    const int n = sectorsCount;
    // Kept fractional so that sector starts do not drift: 64 rows over 10 sectors give 6.4, and
    // sector 5 starts at row 32 instead of 30.
    rowsPerSectorLow = double(stripeHeightLow) / double(n);
    sectors.assign(size_t(n), StitchSector());
    fillSeamPoints();
    const float w = float(kTwoPi / n);
    // In radians. With 8 sectors and a relative size of 2 this is a quarter circle, or 256 rows of
    // a 1024-row stripe.
    extWidth = extSectorRelSize * w;
    extRowsHigh = float(stripeHeight * extWidth / kTwoPi);
    extRowsLow = float(stripeHeightLow * extWidth / kTwoPi);
    for (int i = 0; i < n; ++i) {
        StitchSector &s = sectors[size_t(i)];
        s.angle = float(i * kTwoPi / n);
        s.width = w;
        // Half of the extra width goes to either side. In the same example sector 0 would start at
        // -0.393, which wraps to 5.890.
        s.extStart = s.angle - (extWidth - w) * 0.5f;
        if (s.extStart < 0.0f)
            s.extStart += float(kTwoPi);
        s.extWidth = extWidth;

        const int m = int(float(stripeHeight) * s.extStart / float(kTwoPi));
        // Rows by which the extended sector runs past the stripe's end. Sector 0 of the example
        // starts near row 960 and overshoots by 192, so highRect takes rows 0 to 191 and the tail
        // takes the 64 rows before the wrap.
        const int over = int(float(m) + extRowsHigh - float(stripeHeight));
        if (over > 0) {
            s.highRect = QRect(0, 0, stripeWidth, over);
            s.highTailRect = QRect(0, m, stripeWidth, stripeHeight - m);
        } else {
            s.highRect = QRect(0, m, stripeWidth, int(extRowsHigh));
            s.highTailRect = QRect(0, 0, 0, 0);
        }
        const int u = int(s.angle * float(stripeHeightLow) / float(kTwoPi));
        const int overLow = int(float(u) + extRowsLow - float(stripeHeightLow));
        if (overLow > 0) {
            s.lowRect = QRect(0, 0, stripeWidthLow, int(extRowsLow - float(stripeHeightLow) + float(u)));
            s.lowTailRect = QRect(0, u, stripeWidthLow, stripeHeightLow - u);
        } else {
            s.lowRect = QRect(0, u, stripeWidthLow, int(extRowsLow));
            s.lowTailRect = QRect(0, 0, 0, 0);
        }
    }
}

// Places both points at the sector's start azimuth, with z as the axis: for 4 sectors, sector 1
// gets (0, 0.94, 0.34) and (0, 0.94, -0.34). The sector table must be filled first.
void Stitcher::fillSeamPoints()
{
    if (sectors.empty())
        throw "Can't fill points. Fill stitch sectors at first.";
    const int n = int(sectors.size());
    for (int i = 0; i < n; ++i) {
        const double b = i * kTwoPi / n;
        const float c = float(std::cos(b)), s = float(std::sin(b));
        sectors[size_t(i)].upperSeamPoint = QVector3D(c * kCos20, s * kCos20, kSin20);
        sectors[size_t(i)].lowerSeamPoint = QVector3D(c * kCos20, s * kCos20, -kSin20);
    }
}

void Stitcher::updateSectorVisibility()
{
    // Without a visible stitch no sector is ruled out.
    if (!stitchVisible) {
        for (StitchSector &s : sectors)
            s.visible = true;
        return;
    }
    for (StitchSector &s : sectors)
        s.visible = false;
    QMatrix4x4 r;
    // Turns the z axis of the seam points onto y before the view matrix applies.
    r.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
    const QMatrix4x4 m = viewMatrix * r;
    auto inView = [&m](const QVector3D &p) {
        const QVector4D q = m * QVector4D(p, 1.0f);
        if (q.w() == 0.0f)
            return false;
        const QVector3D c = q.toVector3DAffine();
        // With a usual perspective matrix a point behind the eye divides to a z above 1, so the z
        // test drops it.
        return std::fabs(c.x()) < 1.0f && std::fabs(c.y()) < 1.0f && c.z() < 1.0f;
    };
    const int n = int(sectors.size());
    for (int i = 0; i < n; ++i) {
        const StitchSector &s = sectors[size_t(i)];
        // A seam point lies on the border between a sector and the one before it, so both become
        // visible; sector 0 borders on the last one.
        if (inView(s.upperSeamPoint) || inView(s.lowerSeamPoint)) {
            sectors[size_t(i)].visible = true;
            sectors[size_t(i == 0 ? n - 1 : i - 1)].visible = true;
        }
    }
}

// Splits the correction evenly between the lenses. With no damping and a wide enough limit, means
// 100 and 64 give the ratio 1.5625 and gains 0.8 and 1.25, which bring both to 80.
void Stitcher::colorGainPair(float mean0, float mean1, float &gain0, float &gain1) const
{
    float ratio = (mean0 + dampingValue) / (mean1 + dampingValue);
    const float limit = relationLimit > 0.0f ? relationLimit : 1.0f;
    if (!std::isfinite(ratio) || ratio <= 0.0f)
        ratio = 1.0f;
    // Ordering the bounds lets a limit of 2 or 0.5 mean the same range, 0.5 to 2; std::clamp needs
    // its lower bound first.
    ratio = std::clamp(ratio, std::min(1.0f / limit, limit), std::max(1.0f / limit, limit));
    gain1 = std::sqrt(ratio);
    gain0 = 1.0f / std::sqrt(ratio);
}

void Stitcher::matchSectorColors(const cv::Mat &stripe0, const cv::Mat &stripe1, bool stitching)
{
    const int n = int(sectors.size());
    for (int l = 0; l < 2; ++l) {
        rawColors[l].resize(size_t(n));
        smoothColors[l].resize(size_t(n));
    }
    if (stripe0.empty() || stripe1.empty() || stripe0.channels() != 3 || stripe1.channels() != 3)
        return;
    const int W = stripe0.cols;
    // Column x of lens 0's stripe shows what column x + d of lens 1's shows.
    int d = 0;
    // Without stitching one offset serves all sectors. For W = 100, columns 40 to 59 of lens 0 are
    // searched for in columns 25 to 59 of lens 1, so best.x runs from 0 to 15 and d from -15 to 0.
    if (!stitching) {
        cv::Mat half0, half1;
        cv::resize(stripe0, half0, cv::Size(W, std::max(1, stripe0.rows / 2)), 0, 0, cv::INTER_LINEAR);
        cv::resize(stripe1, half1, cv::Size(stripe1.cols, std::max(1, stripe1.rows / 2)), 0, 0, cv::INTER_LINEAR);
        const cv::Rect templ(nearest(0.4 * W), 0, std::max(1, nearest(0.2 * W)), half0.rows);
        const cv::Rect area(nearest(0.25 * W), 0, std::max(1, nearest(0.35 * W)), half1.rows);
        const cv::Rect all0(0, 0, half0.cols, half0.rows), all1(0, 0, half1.cols, half1.rows);
        // A rectangle reaching outside its image would make the cv::Mat view throw; d stays 0 in
        // that case.
        if ((templ & all0) == templ && (area & all1) == area && templ.width <= area.width) {
            cv::Mat result;
            cv::matchTemplate(half1(area), half0(templ), result, cv::TM_SQDIFF_NORMED);
            cv::Point best;
            // Squared differences are smallest at the best match, hence the minimum's position.
            cv::minMaxLoc(result, nullptr, nullptr, &best, nullptr);
            d = best.x + area.x - templ.x;
        }
    }
    // The statistics compare the same scene in both lenses: the columns both
    // stripes show, less a small margin at the stripe ends. Comparing other
    // columns (or a sliver of one) measures the picture, not the lenses, and
    // tints lenses that match.
    const int margin = std::max(1, W / 16);
    for (int i = 0; i < n; ++i) {
        SectorColor neutral;
        for (int c = 0; c < 3; ++c)
            neutral.gain[c] = 1.0;
        neutral.vignetting = vignetting_param;
        // Stored up front, so a sector skipped below still has a valid entry for the smoothing.
        rawColors[0][size_t(i)] = neutral;
        rawColors[1][size_t(i)] = neutral;
        if (stitching)
            d = int(std::lround(float(stripeWidthLow) * -sectors[size_t(i)].smoothShiftX / float(stripeWidth)));
        // For W = 64 and margin 4, d = 3 compares columns 4 to 56 with 7 to 59, and d = -3
        // compares 7 to 59 with 4 to 56.
        const int x0 = margin + std::max(0, -d);
        const int x1 = x0 + d;
        const int w = W - 2 * margin - std::abs(d);
        if (w < 1 || x1 < 0 || x1 + w > stripe1.cols)
            continue; // no common columns: nothing to compare, the sector stays neutral

        auto region = [&](const cv::Mat &img, int x) {
            // The start row and height are limited so that the rectangle holds at least one row
            // and stays inside the image.
            const int y = std::min(int(i * rowsPerSectorLow), img.rows - 1);
            const int h = std::max(1, std::min(int(rowsPerSectorLow), img.rows - y));
            return img(cv::Rect(x, y, w, h));
        };
        cv::Scalar mean0, sd0, mean1, sd1;
        cv::meanStdDev(region(stripe0, x0), mean0, sd0);
        cv::meanStdDev(region(stripe1, x1), mean1, sd1);
        SectorColor r0 = neutral, r1 = neutral;
        for (int c = 0; c < 3; ++c) {
            float g0, g1, o0 = 0.0f, o1 = 0.0f;
            if (type == 0) {
                colorGainPair(float(mean0[c]), float(mean1[c]), g0, g1);
            } else {
                // Matches spread as well as mean. Means 100 and 120 with deviations 19 and 4 give
                // gains 0.5 and 2, and the offsets then move both means to 110. Adding 1 keeps a
                // flat region from dividing by zero.
                const double avg = (mean0[c] + mean1[c]) / 2.0;
                g0 = float(std::sqrt((sd1[c] + 1.0) / (sd0[c] + 1.0)));
                o0 = float((avg - mean0[c] * g0) / 255.0);
                g1 = float(std::sqrt((sd0[c] + 1.0) / (sd1[c] + 1.0)));
                o1 = float((avg - mean1[c] * g1) / 255.0);
            }
            if (threshold > 0.0f) {
                // A logistic weight that fades the correction towards neutral as lens 1 gets
                // brighter than lens 0: 0.5 when the difference equals the threshold, about 0.05
                // when it is 30 above.
                const double q = std::exp(-0.1 * ((mean1[c] - mean0[c]) - threshold));
                const float wgt = float(1.0 - 1.0 / (q + 1.0));
                g0 = g0 * wgt + (1.0f - wgt);
                g1 = g1 * wgt + (1.0f - wgt);
                o0 *= wgt;
                o1 *= wgt;
            }
            // A degenerate sample (NaN) stays neutral.
            r0.gain[c] = std::isfinite(g0) ? g0 : 1.0;
            r1.gain[c] = std::isfinite(g1) ? g1 : 1.0;
            r0.offset[c] = std::isfinite(o0) ? o0 : 0.0;
            r1.offset[c] = std::isfinite(o1) ? o1 : 0.0;
        }
        rawColors[0][size_t(i)] = r0;
        rawColors[1][size_t(i)] = r1;
    }
    for (int l = 0; l < 2; ++l) {
        for (int j = 0; j < n; ++j) {
            SectorColor sum;
            for (int k = j - 2; k <= j + 2; ++k) {
                // The sectors form a ring, so the index wraps both ways: with 8 sectors, -2
                // becomes 6. Below 5 sectors some count more than once, but the weights still add
                // up to 1.
                const SectorColor &c = rawColors[l][size_t(((k % n) + n) % n)];
                for (int x = 0; x < 3; ++x) {
                    sum.gain[x] += c.gain[x] / 5.0;
                    sum.offset[x] += c.offset[x] / 5.0;
                }
                sum.vignetting += c.vignetting / 5.0;
            }
            smoothColors[l][size_t(j)] = sum;
        }
    }
}

// Smoothed shifts start as the measured ones; only the column shift of sectors inside an
// unreliable run is changed afterwards.
void Stitcher::groupSectors()
{
    const int n = int(sectors.size());
    for (StitchSector &s : sectors) {
        s.smoothShiftX = s.shiftX;
        s.smoothShiftY = s.shiftY;
    }
    auto reliable = [this](int i) { return sectors[size_t(i)].distance <= 0.25f; };
    // Each run goes from the last reliable sector before a gap to the first one after it: if 3 and
    // 4 are unreliable, the run is (2, 5).
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int i = 0; i < n; ++i) {
        const int next = (i + 1) % n;
        if (start < 0 && reliable(i) && !reliable(next))
            start = i;
        else if (start >= 0 && !reliable(i) && reliable(next)) {
            runs.emplace_back(start, i + 1);
            start = -1;
        }
    }
    // A gap still open here crosses the end of the ring. With 8 sectors and 7 and 0 unreliable,
    // the run is (6, 9), where 9 stands for sector 1. A single reliable sector becomes both ends
    // of its run.
    if (start >= 0) {
        int k = -1;
        for (int i = 0; i < n; ++i)
            if (reliable(i)) {
                k = i;
                break;
            }
        if (k >= 0)
            runs.emplace_back(start, n + k);
    }
    for (const auto &[s, e] : runs) {
        if (e <= s)
            continue;
        const float x0 = sectors[size_t(s)].shiftX, x1 = sectors[size_t(e % n)].shiftX;
        for (int k = s + 1; k < e; ++k) {
            const int h = k % n;
            const float t = float(k - s) / float(e - s);
            const float interp = x0 + t * (x1 - x0);
            // The worse the distance, the more the interpolated shift counts: 0.5 at the limit of
            // 0.25 and about 0.99 at 0.4, so there is no jump from measured to fully interpolated
            // values.
            const float o = 1.0f / (1.0f + std::exp(7.5000005f - 30.000002f * sectors[size_t(h)].distance));
            sectors[size_t(h)].smoothShiftX = sectors[size_t(h)].shiftX * (1.0f - o) + interp * o;
        }
    }
}
