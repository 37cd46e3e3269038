// The seam arithmetic without GL: sector table, settings screening,
// visibility, grouping, colour gains, keypoints, matching and shifts.
#include "stitching/KeypointDetection.h"
#include "stitching/KeypointMatching.h"
#include "stitching/SectorShifts.h"
#include "stitching/Stitcher.h"

#include <QRect>
#include <cmath>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <random>

namespace {

DynamicStitchSettings defaults()
{
    return DynamicStitchSettings();
}

// The default arguments are temporaries that live until the end of the calling expression, so the
// addresses passed on here are good during construction but not afterwards.
std::unique_ptr<Stitcher> stitcher(const DynamicStitchSettings &s = defaults(),
                                   const CorrectionParams &c = CorrectionParams())
{
    return std::make_unique<Stitcher>(&s, &c);
}

// The same seed gives the same stripe on every run. The C++ standard fixes the output of mt19937
// but not how uniform_int_distribution maps it, so pixels can differ between standard libraries
// and tests should compare with margins, not exact pixel values.
cv::Mat noise(int rows, int cols, unsigned seed)
{
    cv::Mat m(rows, cols, CV_8UC1);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            m.at<uchar>(y, x) = uchar(d(rng));
    // The light blur ties neighbouring pixels together, so a patch still resembles itself when it
    // is compared a fraction of a pixel off.
    cv::GaussianBlur(m, m, cv::Size(3, 3), 0.8);
    return m;
}

} // namespace

TEST(Stitcher, SectorRowsFollowTheExtendedWidthAndWrap)
{
    struct Case {
        float rel;
        int sector;
        QRect high, highTail, low, lowTail;
    };
    // With 36 sectors a high stripe of 2048 rows has 56.89 rows per sector and a low one of 512
    // has 14.22. Sector 35 thus starts at 35 * 56.89 = 1991 and at 35 * 14.22 = 497. At relative
    // size 3 sector 0 reaches one sector to each side: rows 0 to 113 form the main rectangle, and
    // the part before row 0 wraps to a tail at row 1991. The low rectangle keeps its 42 rows in
    // one piece from row 0.
    const Case cases[] = {
        {1.0f, 35, {0, 1991, 128, 56}, {0, 0, 0, 0}, {0, 497, 32, 14}, {0, 0, 0, 0}},
        {3.0f, 0, {0, 0, 128, 113}, {0, 1991, 128, 57}, {0, 0, 32, 42}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        DynamicStitchSettings s;
        s.extSectorRelSize = c.rel;
        auto st = stitcher(s);
        const StitchSector &sec = st->sectors.at(size_t(c.sector));
        EXPECT_EQ(sec.highRect, c.high) << c.rel;
        EXPECT_EQ(sec.highTailRect, c.highTail) << c.rel;
        EXPECT_EQ(sec.lowRect, c.low) << c.rel;
        EXPECT_EQ(sec.lowTailRect, c.lowTail) << c.rel;
    }
}

TEST(Stitcher, UnworkableSettingsFallBackToDefaults)
{
    struct Case {
        int sectors;
        int heightLow;
        QString scheme;
        int expectSectors;
    };
    // Each sector needs at least one low row. 600 sectors in 512 rows would have 0.85 each, so the
    // default 36 applies; in 16 rows even 36 are too many and the count drops to 16. 512 sectors
    // in 512 rows sit exactly on the limit and stay. The empty scheme is replaced without touching
    // the count of 7.
    const Case cases[] = {{0, 512, "1", 36}, {-5, 512, "1", 36}, {600, 512, "1", 36},
                          {36, 16, "1", 16}, {7, 512, "", 7},    {512, 512, "01", 512}};
    for (const Case &c : cases) {
        DynamicStitchSettings s;
        s.sectorsCount = c.sectors;
        s.stripeHeightLow = c.heightLow;
        s.process_scheme = c.scheme;
        auto st = stitcher(s);
        EXPECT_EQ(st->sectorsCount, c.expectSectors) << c.sectors << " " << c.heightLow;
        EXPECT_EQ(int(st->sectors.size()), c.expectSectors);
        EXPECT_FALSE(st->process_scheme.isEmpty());
        EXPECT_GE(st->rowsPerSectorLow, 1.0);
    }
    // The screening repairs the struct in place and returns false when it had to change something.
    // The radius of 99 comes down to 35, one less than the number of sectors.
    DynamicStitchSettings s;
    s.stripeWidth = 0;
    s.sectorMedianWinRad = 99;
    EXPECT_FALSE(sanitizeStitchSettings(s));
    EXPECT_EQ(s.stripeWidth, 128);
    EXPECT_EQ(s.sectorMedianWinRad, 35);
    DynamicStitchSettings fine;
    EXPECT_TRUE(sanitizeStitchSettings(fine));
}

TEST(Stitcher, VisibilityFollowsTheSeamPointsInView)
{
    auto st = stitcher();
    // With this switch off the view is not consulted: a matrix that shows nothing still leaves
    // every sector visible.
    st->stitchVisible = false;
    st->viewMatrix.setToIdentity();
    st->viewMatrix.translate(0, 0, 100); // nothing in view
    st->updateSectorVisibility();
    for (const StitchSector &s : st->sectors)
        EXPECT_TRUE(s.visible);

    // A narrow view on the upper seam point at the start of sector 5.
    QMatrix4x4 r;
    // The stored seam point has to get this quarter turn about x before the camera can be aimed at
    // it; a view aimed at the unturned coordinates would look elsewhere.
    r.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
    const QVector3D target = r * st->sectors[5].upperSeamPoint;
    QMatrix4x4 view;
    view.perspective(3.0f, 1.0f, 0.1f, 10.0f);
    view.lookAt(QVector3D(0, 0, 0), target, QVector3D(0, 1, 0));
    st->stitchVisible = true;
    st->viewMatrix = view;
    st->updateSectorVisibility();
    std::vector<int> visible;
    for (int i = 0; i < int(st->sectors.size()); ++i)
        if (st->sectors[size_t(i)].visible)
            visible.push_back(i);
    // The start of sector 5 is also the end of sector 4, so one boundary point in view makes both
    // sectors visible, while the 3 degree view leaves the neighbouring boundaries out.
    EXPECT_EQ(visible, (std::vector<int>{4, 5}));
}

TEST(Stitcher, UnreliableRunsAreInterpolatedBetweenReliableNeighbours)
{
    auto st = stitcher();
    const int n = int(st->sectors.size());
    // Shifts run through 0, 3, 6, 9, 12 and repeat, so smoothing applied where none is due would
    // change the values and show up.
    auto reset = [&](float distance) {
        for (int i = 0; i < n; ++i) {
            st->sectors[size_t(i)].shiftX = float(i % 5) * 3.0f;
            st->sectors[size_t(i)].distance = distance;
        }
    };
    // A large distance means a poor match. Interpolation needs both reliable and unreliable
    // sectors: when all are bad there is nothing to lean on, and when all are good there is
    // nothing to fill, so the smoothed shift equals the raw one in both cases.
    for (float d : {1e10f, 0.1f}) {
        reset(d);
        st->groupSectors();
        for (const StitchSector &s : st->sectors)
            EXPECT_EQ(s.smoothShiftX, s.shiftX);
    }
    reset(1e10f);
    st->sectors[3] = StitchSector(st->sectors[3]);
    st->sectors[3].distance = 0.1f;
    st->sectors[3].shiftX = 2.0f;
    st->sectors[7].distance = 0.1f;
    st->sectors[7].shiftX = 10.0f;
    // Sectors 3 and 7 are the reliable ends, with shifts 2 and 10. The gap is four steps wide, so
    // each step adds (10 - 2) / 4 = 2, which gives 4, 6 and 8; the raw shifts of sectors 4 to 6
    // are ignored.
    st->groupSectors();
    EXPECT_FLOAT_EQ(st->sectors[4].smoothShiftX, 4.0f);
    EXPECT_FLOAT_EQ(st->sectors[5].smoothShiftX, 6.0f);
    EXPECT_FLOAT_EQ(st->sectors[6].smoothShiftX, 8.0f);

    // Across the wrap: 35 and 1 reliable, 0 unreliable.
    reset(0.1f);
    st->sectors[35].shiftX = 4.0f;
    st->sectors[1].shiftX = 8.0f;
    st->sectors[0].distance = 1e10f;
    st->sectors[0].shiftX = 100.0f;
    // Sector 0 lies halfway between 35 and 1 on the closed ring and gets (4 + 8) / 2 = 6; its own
    // 100 must not leak in.
    st->groupSectors();
    EXPECT_FLOAT_EQ(st->sectors[0].smoothShiftX, 6.0f);
    EXPECT_FLOAT_EQ(st->sectors[0].smoothShiftY, st->sectors[0].shiftY);
}

TEST(Stitcher, ColourGainsPullTheLensesTogether)
{
    CorrectionParams p;
    // With this type the correction is a pure gain, which is why the offsets below have to be
    // exactly 0.
    p.type = 0;
    p.threshold = 0.0f;
    auto st = stitcher(defaults(), p);
    float g0 = 0, g1 = 0;
    st->colorGainPair(80.0f, 80.0f, g0, g1);
    EXPECT_EQ(g0, 1.0f);
    EXPECT_EQ(g1, 1.0f);

    // Lens 1 is brighter by the same factor of 1.5 in each channel (90/60, 120/80, 150/100), so
    // every channel must raise lens 0 and lower lens 1.
    cv::Mat a(512, 32, CV_8UC3, cv::Scalar(60, 80, 100)), b(512, 32, CV_8UC3, cv::Scalar(90, 120, 150));
    st->matchSectorColors(a, b, false);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(st->smoothColors[0][7].gain[c], 1.0);
        EXPECT_LT(st->smoothColors[1][7].gain[c], 1.0);
        EXPECT_EQ(st->smoothColors[0][7].offset[c], 0.0);
    }
    // Gain and offset model: the offsets move the means towards each other.
    CorrectionParams q;
    q.threshold = 0.0f;
    auto st2 = stitcher(defaults(), q);
    st2->matchSectorColors(a, b, true);
    EXPECT_GT(st2->rawColors[0][3].offset[0], 0.0);
    EXPECT_LT(st2->rawColors[1][3].offset[0], 0.0);
    // Empty stripes leave every value finite.
    st2->matchSectorColors(cv::Mat(), cv::Mat(), true);
    EXPECT_TRUE(std::isfinite(st2->smoothColors[0][0].gain[0]));
}

TEST(Keypoints, BorderAndPatchPlacement)
{
    auto st = stitcher();
    cv::Mat stripe = noise(64, 128, 1);
    struct Case {
        float x;
        bool valid;
        int left;
        float offsetX;
    };
    // The 7 x 7 patch is pushed inwards to stay whole, and offsetX is its centre column minus the
    // point's x. For x = 1.5 the patch starts at 0 with centre 3, giving 1.5; for x = 125.2 it
    // starts at 121 with centre 124, giving -1.2. Points nearer to the edge than that are refused.
    const Case cases[] = {
        {1.4f, false, 0, 0}, {1.5f, true, 0, 1.5f}, {125.2f, true, 121, -1.2f}, {125.7f, false, 0, 0}};
    for (const Case &c : cases) {
        const KeypointStats k = st->detector->makeKeypoint(cv::KeyPoint(c.x, 30.0f, 1.0f), stripe);
        EXPECT_EQ(k.valid, c.valid) << c.x;
        if (c.valid) {
            EXPECT_EQ(k.patchRect.x, c.left);
            EXPECT_NEAR(k.offsetX, c.offsetX, 1e-5);
            EXPECT_EQ(k.patch.rows, 7);
            EXPECT_GE(k.stdDev, 10.0f);
        }
    }
    // This point is far from any border, but a uniform patch has deviation 0, below the minimum of
    // 10, and offers nothing to match.
    cv::Mat flat(64, 128, CV_8UC1, cv::Scalar(90));
    EXPECT_FALSE(st->detector->makeKeypoint(cv::KeyPoint(50, 30, 1), flat).valid);
}

TEST(Keypoints, ChunksAndOutputOrder)
{
    // Both ends of a range are inclusive. 1000 items in 8 parts give 125 each, so the first is 0
    // to 124 and the last 875 to 999. The minimum size limits the number of parts: 30 items at 10
    // or more make 3, not 8. No items yield the single range 0 to -1, over which an inclusive loop
    // runs zero times.
    auto ranges = chunkRanges(1000, 8, std::max(10, int(std::ceil(1000.0f / 8))));
    ASSERT_EQ(ranges.size(), 8u);
    EXPECT_EQ(ranges.front(), std::make_pair(0, 124));
    EXPECT_EQ(ranges.back(), std::make_pair(875, 999));
    EXPECT_EQ(chunkRanges(30, 8, 10), (std::vector<std::pair<int, int>>{{0, 9}, {10, 19}, {20, 29}}));
    EXPECT_EQ(chunkRanges(0, 8, 10), (std::vector<std::pair<int, int>>{{0, -1}}));

    auto st = stitcher();
    cv::Mat stripe = noise(256, 128, 2);
    std::vector<cv::KeyPoint> points;
    // x grows by one per point, so the x of a result tells its input position. Four chunks of ten
    // come out last to first: inputs 30 to 39 lead with x = 40 to 49, and inputs 0 to 9 close with
    // x = 10 to 19.
    for (int i = 0; i < 40; ++i)
        points.emplace_back(float(10 + i), float(10 + 5 * i), 1.0f);
    std::vector<KeypointStats> out;
    st->detector->detectPoints(stripe, points, 4, out);
    ASSERT_EQ(out.size(), 40u);
    // Last chunk first, point order within a chunk, indices by position.
    EXPECT_EQ(out[0].x, 40.0f);
    EXPECT_EQ(out[9].x, 49.0f);
    EXPECT_EQ(out[39].x, 19.0f);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].index, int(i));
    // The vector still holds the 40 earlier points; a stripe without keypoints has to empty it.
    st->detector->detect(cv::Mat(256, 128, CV_8UC1, cv::Scalar(7)), out);
    EXPECT_TRUE(out.empty());
}

TEST(Matching, GatesAndPatchDistance)
{
    auto st = stitcher();
    st->highStripe0 = noise(2048, 128, 3);
    st->highStripe1 = st->highStripe0.clone();
    auto kp = [&](const cv::Mat &img, float x, float y) {
        return st->detector->makeKeypoint(cv::KeyPoint(x, y, 1.0f), img);
    };
    struct Case {
        float dx, dy;
        bool valid;
    };
    // The cases bracket the two gates: a pair passes up to a row difference between 2.84 and 2.85
    // and a column difference between 89.6 and 89.7. The base point at x = 20, y = 500 keeps both
    // keypoints clear of the stripe borders, so only the gates decide.
    const Case cases[] = {{0, 2.84f, true}, {0, 2.85f, false}, {89.6f, 0, true}, {89.7f, 0, false}};
    for (const Case &c : cases) {
        const KeypointStats a = kp(st->highStripe0, 20.0f + c.dx, 500.0f);
        const KeypointStats b = kp(st->highStripe1, 20.0f, 500.0f + c.dy);
        ASSERT_TRUE(a.valid && b.valid);
        EXPECT_EQ(isCandidatePair(st->matcher.get(), st->highStripe0, st->highStripe1, a, b, 0, 0).valid, c.valid)
            << c.dx << " " << c.dy;
    }
    // Inverting a patch keeps its deviation and gives correlation -1, the far end of the scale at
    // distance 1; a patch against itself gives 0.
    cv::Mat p = noise(7, 7, 4), inv = 255 - p;
    cv::Scalar m, s, mi, si;
    cv::meanStdDev(p, m, s);
    cv::meanStdDev(inv, mi, si);
    EXPECT_NEAR(patchDistance(p, p, float(m[0]), float(m[0]), float(s[0]), float(s[0])), 0.0f, 1e-5);
    EXPECT_NEAR(patchDistance(p, inv, float(m[0]), float(mi[0]), float(s[0]), float(si[0])), 1.0f, 1e-5);
}

TEST(Matching, PairBudgetAndSectorLists)
{
    DynamicStitchSettings s;
    s.max_sector_matches = 10;
    auto st = stitcher(s);
    st->highStripe0 = noise(2048, 128, 5);
    st->highStripe1 = st->highStripe0.clone();
    // Sector 4 spans rows 227.6..284.4; 25 lens-0 points there, 30 lens-1
    // points in sectors 3 and 4 (all far apart in rows: no pair passes).
    std::vector<cv::KeyPoint> p0, p1;
    for (int i = 0; i < 25; ++i)
        p0.emplace_back(20.0f + i, 230.0f + 2.0f * i, 1.0f);
    for (int i = 0; i < 30; ++i)
        p1.emplace_back(20.0f + i, 175.0f + 3.5f * i, 1.0f);
    st->detector->detectPoints(st->highStripe0, p0, 1, st->keypoints0);
    st->detector->detectPoints(st->highStripe1, p1, 1, st->keypoints1);
    ASSERT_EQ(st->keypoints0.size(), 25u);
    ASSERT_EQ(st->keypoints1.size(), 30u);
    st->matches.clear();
    st->matcher->match(st->keypoints0, st->keypoints1, st->matches);
    // The limit of 10 thins the points before pairing, so 200 + 100 = 300 pairs are tested,
    // whereas crossing all points would take 25 * 30 = 750.
    EXPECT_EQ(st->matcher->pairTests, 10 * 20 + 10 * 10);

    // One pair across the sector boundary (rows 228 and 226.5): in both
    // sectors' lists; a pair inside sector 4 in one.
    for (float y1 : {226.5f, 240.0f}) {
        st->detector->detectPoints(st->highStripe0, {cv::KeyPoint(60.0f, y1 == 240.0f ? 241.0f : 228.0f, 1.0f)}, 1,
                                   st->keypoints0);
        st->detector->detectPoints(st->highStripe1, {cv::KeyPoint(60.0f, y1, 1.0f)}, 1, st->keypoints1);
        // The sector lists hold positions in matches, so both are emptied together; entries left
        // from an earlier pass would refer to pairs that are gone and spoil the counts below.
        st->matches.clear();
        for (auto &l : st->sectorMatches)
            l.clear();
        st->matcher->match(st->keypoints0, st->keypoints1, st->matches);
        ASSERT_EQ(st->matches.size(), 1u);
        EXPECT_EQ(st->sectorMatches[4].size(), 1u);
        EXPECT_EQ(st->sectorMatches[3].size(), y1 < 227.0f ? 1u : 0u);
    }
}

TEST(SectorShifts, NoiseStripesShiftedBySixColumns)
{
    auto st = stitcher();
    // The 12 extra columns leave room for the second crop, which starts at column 6 and ends at
    // 133. What lens 0 shows at column x, lens 1 shows at x - 6, hence a shift of +6, or 1.5
    // columns in the low stripes.
    cv::Mat base = noise(2048, 140, 6);
    st->highStripe0 = base(cv::Rect(0, 0, 128, 2048)).clone();
    st->highStripe1 = base(cv::Rect(6, 0, 128, 2048)).clone(); // lens 1 sees everything 6 columns earlier
    cv::resize(st->highStripe0, st->lowStripe0, cv::Size(32, 512), 0, 0, cv::INTER_AREA);
    cv::resize(st->highStripe1, st->lowStripe1, cv::Size(32, 512), 0, 0, cv::INTER_AREA);
    st->detector->detect(st->highStripe0, st->keypoints0);
    st->detector->detect(st->highStripe1, st->keypoints1);
    st->matcher->match(st->keypoints0, st->keypoints1, st->matches);
    std::vector<int> all;
    for (int i = 0; i < 36; ++i)
        all.push_back(i);
    // Shifts come last because they build on the matches, which in turn need the keypoints of both
    // stripes.
    st->shiftCalculator->processSectors(all);
    int good = 0;
    for (const StitchSector &s : st->sectors) {
        EXPECT_TRUE(s.processed);
        if (std::fabs(s.shiftX - 6.0f) < 0.75f && std::fabs(s.shiftY) < 0.75f && s.distance <= 0.25f)
            ++good;
    }
    // The estimate is statistical, so two of the 36 sectors may miss the tolerance.
    EXPECT_GE(good, 34);
}

TEST(SectorShifts, NeighbourMedianAndZeroDistance)
{
    auto st = stitcher();
    cv::Mat stripe = noise(2048, 128, 7);
    // Assigning a cv::Mat shares the pixels instead of copying them, so the two lenses are
    // identical by construction.
    st->highStripe0 = st->highStripe1 = stripe;
    cv::resize(stripe, st->lowStripe0, cv::Size(32, 512), 0, 0, cv::INTER_AREA);
    st->lowStripe1 = st->lowStripe0;
    // Pixel-identical stripes: every match has distance 0 and the shift
    // must still be finite (and zero).
    st->detector->detect(st->highStripe0, st->keypoints0);
    st->detector->detect(st->highStripe1, st->keypoints1);
    st->matcher->match(st->keypoints0, st->keypoints1, st->matches);
    ASSERT_FALSE(st->matches.empty());
    // A weight that simply divided by the distance would be infinite here and the weighted mean
    // NaN.
    const cv::Point2f w = weightedMatchShift(*st, st->matches.data(), int(st->matches.size()));
    EXPECT_TRUE(std::isfinite(w.x) && std::isfinite(w.y));
    st->shiftCalculator->processSectors({5});
    EXPECT_TRUE(std::isfinite(st->sectors[5].shiftX));
    EXPECT_NEAR(st->sectors[5].shiftX, 0.0f, 0.01f);
    EXPECT_NEAR(st->sectors[5].distance, 0.0f, 1e-4f);

    // Neighbour median over 35, 0, 1; a hidden sector is not filtered.
    for (StitchSector &x : st->sectors) {
        x.shiftX = 0.0f;
        x.visible = true;
    }
    st->sectors[35].shiftX = 3.0f;
    st->sectors[0].shiftX = 9.0f;
    st->sectors[1].shiftX = 4.0f;
    st->sectors[18].shiftX = 50.0f;
    st->sectors[18].visible = false;
    st->static_stitch.clear();
    std::vector<int> none;
    // An empty list measures no sector but still runs the neighbour median. Sector 0 takes the
    // middle of 3, 9 and 4, which is 4. Sector 17 sees 0, 0 and 50 and stays 0, and hidden sector
    // 18 keeps its 50.
    st->shiftCalculator->processSectors(none);
    EXPECT_EQ(st->sectors[0].shiftX, 4.0f);
    EXPECT_EQ(st->sectors[18].shiftX, 50.0f);
    EXPECT_EQ(st->sectors[17].shiftX, 0.0f);
}

namespace {

// Stripes in which lens 1 sees everything `shift` high columns earlier,
// with their low-resolution versions.
void shiftedStripes(Stitcher &st, int shift, unsigned seed)
{
    // The base is exactly wide enough for the second crop, which ends at column shift + 128. The
    // shift must not be negative, since the crop would then start outside the base.
    cv::Mat base = noise(2048, 128 + shift, seed);
    st.highStripe0 = base(cv::Rect(0, 0, 128, 2048)).clone();
    st.highStripe1 = base(cv::Rect(shift, 0, 128, 2048)).clone();
    cv::resize(st.highStripe0, st.lowStripe0, cv::Size(32, 512), 0, 0, cv::INTER_AREA);
    cv::resize(st.highStripe1, st.lowStripe1, cv::Size(32, 512), 0, 0, cv::INTER_AREA);
}

// Runs the chain up to the matches on stripes that are already filled in. Old matches and sector
// lists are dropped first, so a stitcher can be used again; the shifts are left to the caller.
void detectAndMatch(Stitcher &st)
{
    st.detector->detect(st.highStripe0, st.keypoints0);
    st.detector->detect(st.highStripe1, st.keypoints1);
    st.matches.clear();
    for (auto &l : st.sectorMatches)
        l.clear();
    st.matcher->match(st.keypoints0, st.keypoints1, st.matches);
}

} // namespace

// A shift the time or neighbour median keeps must carry its own distance,
// not that of the estimate it displaced: otherwise a wrong shift counts as
// reliable and blocks every later estimate that is not better still.
TEST(SectorShifts, KeptShiftsCarryTheirOwnDistance)
{
    auto st = stitcher();
    shiftedStripes(*st, 6, 11);
    detectAndMatch(*st);

    // Time median: two earlier frames measured 30; this frame finds 6.
    st->sectorMedianWinRad = 0;
    StitchSector &s5 = st->sectors[5];
    s5.shiftX = 30.0f;
    s5.shiftHistory = {30.0f, 30.0f};
    s5.distance = 0.5f;
    // The history 30, 30 and the new 6 have the median 30, so the old shift stays although this
    // frame measured 6. Its distance must then be measured again at 30, where the crops do not
    // line up.
    st->shiftCalculator->processSectors({5});
    EXPECT_EQ(s5.shiftX, 30.0f);
    EXPECT_FLOAT_EQ(s5.distance, shiftedPatchDistance(*st, s5, 30.0f, s5.shiftY));
    EXPECT_GT(s5.distance, 0.25f);
    // Two good frames in a row take over.
    st->shiftCalculator->processSectors({5});
    EXPECT_NEAR(s5.shiftX, 6.0f, 0.75f);
    EXPECT_LE(s5.distance, 0.25f);

    // Neighbour median: sector 10 measures 6 but both neighbours hold 30.
    st->sectorMedianWinRad = 1;
    std::vector<int> all;
    for (int i = 0; i < 36; ++i)
        all.push_back(i);
    st->shiftCalculator->processSectors(all);
    ASSERT_NEAR(st->sectors[10].shiftX, 6.0f, 0.75f);
    st->sectors[9].shiftX = st->sectors[11].shiftX = 30.0f;
    // No sector is measured again, only filtered. Sector 10 sees 30, 6, 30 and becomes 30; sector
    // 9 sees 6, 30, 6 and becomes 6. Both hold only if the filter reads the values from before the
    // pass: updating in place would turn sector 9 into 6 first, and sector 10 would then see 6, 6,
    // 30 and stay at 6.
    st->shiftCalculator->processSectors({});
    EXPECT_EQ(st->sectors[10].shiftX, 30.0f);
    EXPECT_GT(st->sectors[10].distance, 0.25f);
    // Sector 9 got its neighbours' 6 back, and with it a reliable distance.
    EXPECT_NEAR(st->sectors[9].shiftX, 6.0f, 0.75f);
    EXPECT_LE(st->sectors[9].distance, 0.25f);
}

// Pairs of patches that do not look alike say nothing about the shift; a
// handful of them must not drag the estimate off the one true pair.
TEST(SectorShifts, UnlikePairsDoNotSwayTheEstimate)
{
    auto st = stitcher();
    shiftedStripes(*st, 6, 12);
    const int sector = 8;
    const float y = float(st->sectors[sector].highRect.y() + 20);
    // These keypoints are made by hand and carry no patch; the matcher is not run on them.
    auto point = [](float x, float y) {
        KeypointStats k;
        k.x = x;
        k.y = y;
        k.stdDev = 20.0f;
        k.response = 10.0f;
        return k;
    };
    st->keypoints0 = {point(60.0f, y)};
    st->keypoints1 = {point(54.0f, y)};
    st->matches = {KeypointMatch{0, 0, 0.02f, 0.0f, true}};
    // The true pair says 60 - 54 = 6 at distance 0.02, while these five say 20 - 60 = -40 at
    // distance 0.5. A plain mean would be (6 - 200) / 6 = -32.3, so the tolerance of 0.01 holds
    // only if the unlike pairs have next to no influence.
    for (int i = 0; i < 5; ++i) {
        st->keypoints0.push_back(point(20.0f + float(i), y + 1.0f));
        st->keypoints1.push_back(point(60.0f + float(i), y + 1.0f));
        st->matches.push_back(KeypointMatch{i + 1, i + 1, 0.5f, 0.0f, true});
    }
    // Since the matcher did not run, the sector's list of match positions has to be filled by
    // hand, or the estimate would have no pairs to work with.
    st->sectorMatches.assign(36, {});
    for (int k = 0; k < int(st->matches.size()); ++k)
        st->sectorMatches[size_t(sector)].push_back(k);
    st->sectorMedianWinRad = 0;
    st->shiftCalculator->processSectors({sector});
    EXPECT_NEAR(st->sectors[size_t(sector)].shiftX, 6.0f, 0.01f);
    EXPECT_LE(st->sectors[size_t(sector)].distance, 0.25f);
}

// Large shifts compare the two crops over the overlap they leave, never
// over repeated border columns.
TEST(SectorShifts, LargeShiftsCompareInsideTheCrops)
{
    auto st = stitcher();
    const int lowShift = 20; // 80 high columns
    // Each crop is 32 columns wide, so at a shift of 20 only 12 columns show the same content. The
    // comparison has to be confined to these.
    cv::Mat base = noise(14, 32 + lowShift, 13);
    for (int sign : {1, -1}) {
        // This is a copy, so replacing its crops leaves the stitcher's own sector alone. Swapping
        // the crops reverses the direction of the shift.
        StitchSector s = st->sectors[3];
        const cv::Mat a = base(cv::Rect(0, 0, 32, 14)).clone(), b = base(cv::Rect(lowShift, 0, 32, 14)).clone();
        s.crop0Low = sign > 0 ? a : b;
        s.crop1Low = sign > 0 ? b : a;
        EXPECT_LT(shiftedPatchDistance(*st, s, float(sign * 4 * lowShift), 0.0f), 0.01f) << sign;
        // Three low columns off, at 17 instead of 20, the noise no longer lines up, so the
        // distance has to rise above 0.25.
        EXPECT_GT(shiftedPatchDistance(*st, s, float(sign * 4 * (lowShift - 3)), 0.0f), 0.25f) << sign;
    }
}
