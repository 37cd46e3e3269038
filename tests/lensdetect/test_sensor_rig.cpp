// The sensor aligner with the real sector mapper, on four fisheye pictures
// of one scene made by ffmpeg and on the same pictures moved and turned by
// known amounts.
#include "lensdetect/SensorAligner.h"
#include "render/SphereVertexBuffer.h"
#include "stitching/SectorsMapper.h"
#include "testing/lens/LensFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <sstream>

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

constexpr int kSide = 512;

// ffmpeg's yaw of sensor k: the rig's sector k is centred 45 degrees past
// its start, and yaw runs from -180 to 180.
int sensorYaw(int k)
{
    return k == 3 ? -90 : 90 * k;
}

struct Rig {
    Rig()
    {
        for (int i = 0; i < 4; ++i) {
            auto *b = new SphereSectorVertexBuffer(0, 0, 15);
            b->configureSector(i, 4);
            b->build(nullptr);
            owned.emplace_back(b);
            meshes.append(b);
            CylSensor s;
            s.cx = s.cy = 0.5f;
            s.rad_x = s.rad_y = 0.75f;
            profile.cylSensors.append(s);
        }
    }
    std::vector<std::unique_ptr<SphereSectorVertexBuffer>> owned;
    QVector<SharedVertexBuffer *> meshes;
    Profile profile;
};

// The four alignments of the ring from the rig's records; the poses found.
std::vector<CylSensor> alignRing(const std::vector<cv::Mat> &pictures)
{
    Rig rig;
    SectorsMapper mapper;
    EXPECT_TRUE(mapper.init(rig.profile, &rig.meshes, 40, 200, 0.55f, 2.5915926f));
    EXPECT_EQ(mapper.mapImages(pictures).size(), 4u);
    std::vector<CylSensor> records = mapper.sectorRecords();
    SensorAligner aligner;
    std::ostringstream quiet;
    for (const auto &pair : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 0}})
        aligner.align(pair.first, pair.second, mapper, records, quiet);
    return records;
}

// The mean of the four seams' costs with the given poses.
float ringCost(const std::vector<cv::Mat> &pictures, const std::vector<CylSensor> &poses)
{
    Rig rig;
    SectorsMapper mapper;
    EXPECT_TRUE(mapper.init(rig.profile, &rig.meshes, 40, 200, 0.55f, 2.5915926f));
    EXPECT_EQ(mapper.mapImages(pictures).size(), 4u);
    for (int k = 0; k < 4; ++k)
        mapper.setSectorRecord(k, poses[size_t(k)]);
    const SensorAligner aligner;
    int counter = 0;
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k)
        sum += aligner.imageDifference(mapper.mapSector(k)[0], SensorAligner::neighbourImage(mapper, k), counter);
    return sum / 4.0f;
}

// A turn of the whole rig, as the four sensors' records see it: turning
// the rig about the vertical moves every picture sideways alike; turning it
// about sensor 0's axis by a turns sensor 0's picture by a and sensor 2's
// by -a and moves sensor 1's (on sensor 0's right) down and sensor 3's up
// by f * a; about sensor 1's axis likewise one sensor on. The seams of the
// ring look the same either way, so the ring can only find the poses up to
// such a turn.
struct RigTurn {
    double sideways = 0.0;   // px
    double a = 0.0, b = 0.0; // rad
    double dx(int) const { return sideways; }
    double dy(int k, double f) const
    {
        const double by[4] = {-b, a, b, -a};
        return f * by[k];
    }
    double turn(int k) const
    {
        const double by[4] = {a, b, -a, -b};
        return by[k];
    }
};

// The rig turn closest (least squares, turns weighed as f * angle pixels)
// to the given pose errors.
RigTurn fitRigTurn(const double (&dx)[4], const double (&dy)[4], const double (&turn)[4], double f)
{
    RigTurn t;
    t.sideways = (dx[0] + dx[1] + dx[2] + dx[3]) / 4.0;
    t.a = (f * turn[0] - f * turn[2] + dy[1] - dy[3]) / (4.0 * f);
    t.b = (f * turn[1] - f * turn[3] + dy[2] - dy[0]) / (4.0 * f);
    return t;
}

} // namespace

TEST(SensorRig, RecoversKnownMovesOfTheSensorPictures)
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    // Each sensor is rendered wider than its frame at the same focal
    // length, so a moved sensor shows more of the scene at its edge rather
    // than a mirrored or empty border.
    constexpr int kMargin = 48;
    constexpr int kWide = kSide + 2 * kMargin;
    std::vector<cv::Mat> wide;
    for (int k = 0; k < 4; ++k) {
        wide.push_back(readBgr(makeSector(dir, kWide, sensorYaw(k), 120.0 * kWide / kSide), kWide, kWide));
        ASSERT_FALSE(wide.back().empty()) << k;
    }
    // Each picture moved by (dx, dy) pixels and turned by `turn` radians
    // about its centre (positive: clockwise as shown, the way phi turns).
    struct Move {
        double dx, dy, turn;
    };
    const auto movedBy = [&](const Move(&moves)[4]) {
        std::vector<cv::Mat> out;
        for (int k = 0; k < 4; ++k) {
            const cv::Point2f centre(kWide / 2.0f, kWide / 2.0f);
            cv::Mat m = cv::getRotationMatrix2D(centre, -moves[k].turn * 180.0 / M_PI, 1.0);
            m.at<double>(0, 2) += moves[k].dx - kMargin;
            m.at<double>(1, 2) += moves[k].dy - kMargin;
            cv::Mat picture;
            cv::warpAffine(wide[size_t(k)], picture, m, cv::Size(kSide, kSide), cv::INTER_LINEAR);
            out.push_back(picture);
        }
        return out;
    };

    const Move still[4] = {};
    const std::vector<CylSensor> base = alignRing(movedBy(still));
    SensorAligner aligner;
    const double step = aligner.positionStep * kSide;
    // Unmoved, the search stays at the true pose to within a step.
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(base[size_t(k)].cx, 0.5, aligner.positionStep + 1e-6) << k;
        EXPECT_NEAR(base[size_t(k)].cy, 0.5, aligner.positionStep + 1e-6) << k;
        EXPECT_NEAR(base[size_t(k)].phi, 0.0, aligner.rotationStep + 1e-6) << k;
    }

    // One sensor moved, its neighbours where they belong: found to a step.
    const Move one[4] = {{0, 0, 0}, {0, 0, 0}, {6, -5, 0.05}, {0, 0, 0}};
    const std::vector<CylSensor> single = alignRing(movedBy(one));
    printf("one moved: sensor 2 found at %+.1f, %+.1f px, %+.3f rad\n", (single[2].cx - base[2].cx) * kSide,
           (single[2].cy - base[2].cy) * kSide, single[2].phi - base[2].phi);
    EXPECT_NEAR((single[2].cx - base[2].cx) * kSide, 6.0, step);
    EXPECT_NEAR((single[2].cy - base[2].cy) * kSide, -5.0, step);
    EXPECT_NEAR(single[2].phi - base[2].phi, 0.05, aligner.rotationStep + 1e-6);

    // All four moved. Sector 0 is searched first, against two neighbours
    // still at their seeds, and the others follow it round the ring: what
    // comes back is the known poses turned as a whole, which no seam shows.
    const Move moves[4] = {{5, -3, 0.05}, {-8, 6, -0.05}, {0, 10, 0.0}, {12, 0, 0.1}};
    const std::vector<cv::Mat> moved = movedBy(moves);
    const std::vector<CylSensor> found = alignRing(moved);
    double ex[4], ey[4], et[4];
    for (int k = 0; k < 4; ++k) {
        ex[k] = (found[size_t(k)].cx - base[size_t(k)].cx) * kSide - moves[k].dx;
        ey[k] = (found[size_t(k)].cy - base[size_t(k)].cy) * kSide - moves[k].dy;
        et[k] = found[size_t(k)].phi - base[size_t(k)].phi - moves[k].turn;
    }
    const double f = 0.75 * kSide / (M_PI / 2.0); // px per radian at the sensor's centre
    const RigTurn rig = fitRigTurn(ex, ey, et, f);
    printf("rig turned by %+.1f px sideways, %+.3f rad about sensor 0, %+.3f rad about sensor 1\n", rig.sideways, rig.a,
           rig.b);
    // The seams do not tell the known poses from the same turned by the
    // rig turn found, while the seeds' seams show it.
    std::vector<CylSensor> known = base, turnedKnown = base, seeds = base, onGrid = base;
    for (int k = 0; k < 4; ++k) {
        known[size_t(k)].cx += float(moves[k].dx / kSide);
        known[size_t(k)].cy += float(moves[k].dy / kSide);
        known[size_t(k)].phi += float(moves[k].turn);
        turnedKnown[size_t(k)].cx = known[size_t(k)].cx + float(rig.dx(k) / kSide);
        turnedKnown[size_t(k)].cy = known[size_t(k)].cy + float(rig.dy(k, f) / kSide);
        turnedKnown[size_t(k)].phi = known[size_t(k)].phi + float(rig.turn(k));
        // The search's grid point nearest to the known pose.
        onGrid[size_t(k)].cx += float(std::round(moves[k].dx / step) * aligner.positionStep);
        onGrid[size_t(k)].cy += float(std::round(moves[k].dy / step) * aligner.positionStep);
        onGrid[size_t(k)].phi += float(std::round(moves[k].turn / aligner.rotationStep) * aligner.rotationStep);
    }
    const float atKnown = ringCost(moved, known), atGrid = ringCost(moved, onGrid),
                atTurned = ringCost(moved, turnedKnown), atFound = ringCost(moved, found),
                atSeeds = ringCost(moved, seeds);
    printf("mean seam cost: known poses %.1f, the grid's nearest to them %.1f, known turned by the rig turn %.1f, "
           "found %.1f, seeds %.1f\n",
           atKnown, atGrid, atTurned, atFound, atSeeds);
    EXPECT_LT(atTurned, 0.5f * atSeeds) << "a turn of the whole rig hardly shows at the seams";
    printf("sensor | known dx, dy (px), turn (rad) | recovered | error | error less the rig's turn\n");
    for (int k = 0; k < 4; ++k) {
        const double rx = ex[k] - rig.dx(k), ry = ey[k] - rig.dy(k, f), rt = et[k] - rig.turn(k);
        printf("%d | %+.1f, %+.1f, %+.3f | %+.1f, %+.1f, %+.3f | %+.1f, %+.1f, %+.3f | %+.1f, %+.1f, %+.3f\n", k,
               moves[k].dx, moves[k].dy, moves[k].turn, moves[k].dx + ex[k], moves[k].dy + ey[k], moves[k].turn + et[k],
               ex[k], ey[k], et[k], rx, ry, rt);
        EXPECT_NEAR(et[k], 0.0, aligner.rotationStep + 1e-6) << k;
        EXPECT_NEAR(rt, 0.0, aligner.rotationStep + 1e-6) << k;
        // Sector 0, searched against neighbours that were both still wrong,
        // keeps the largest share: within a step and a half; the others,
        // each searched after a neighbour was aligned, within a step.
        EXPECT_LE(std::hypot(rx, ry), (k == 0 ? 1.5 : 1.0) * step) << k;
    }
}
