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

} // namespace

TEST(SensorRig, RecoversKnownMovesOfTheSensorPictures)
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    std::vector<cv::Mat> pictures;
    for (int k = 0; k < 4; ++k) {
        pictures.push_back(readBgr(makeSector(dir, kSide, sensorYaw(k)), kSide, kSide));
        ASSERT_FALSE(pictures.back().empty()) << k;
    }
    const std::vector<CylSensor> base = alignRing(pictures);
    SensorAligner aligner;
    // Unmoved, the search stays at the true pose to within a step.
    for (int k = 0; k < 4; ++k) {
        printf("unmoved sensor %d: %.3f %.3f %.3f\n", k, base[size_t(k)].cx, base[size_t(k)].cy, base[size_t(k)].phi);
        EXPECT_NEAR(base[size_t(k)].cx, 0.5, aligner.positionStep + 1e-6) << k;
        EXPECT_NEAR(base[size_t(k)].cy, 0.5, aligner.positionStep + 1e-6) << k;
        EXPECT_NEAR(base[size_t(k)].phi, 0.0, aligner.rotationStep + 1e-6) << k;
    }

    // Each picture moved by (dx, dy) pixels and turned by `turn` radians
    // about its centre (positive: clockwise as shown, the way phi turns).
    struct Move {
        double dx, dy, turn;
    };
    const auto movedBy = [&](const Move(&moves)[4]) {
        std::vector<cv::Mat> out;
        for (int k = 0; k < 4; ++k) {
            const cv::Point2f centre(kSide / 2.0f, kSide / 2.0f);
            cv::Mat m = cv::getRotationMatrix2D(centre, -moves[k].turn * 180.0 / M_PI, 1.0);
            m.at<double>(0, 2) += moves[k].dx;
            m.at<double>(1, 2) += moves[k].dy;
            cv::Mat picture;
            cv::warpAffine(pictures[size_t(k)], picture, m, pictures[size_t(k)].size(), cv::INTER_LINEAR,
                           cv::BORDER_REFLECT);
            out.push_back(picture);
        }
        return out;
    };
    // One sensor moved, its neighbours where they belong: found to a step.
    const Move one[4] = {{0, 0, 0}, {0, 0, 0}, {6, -5, 0.05}, {0, 0, 0}};
    const std::vector<CylSensor> single = alignRing(movedBy(one));
    printf("one moved: sensor 2 found at %+.1f, %+.1f px, %+.3f rad\n", (single[2].cx - base[2].cx) * kSide,
           (single[2].cy - base[2].cy) * kSide, single[2].phi - base[2].phi);
    EXPECT_NEAR((single[2].cx - base[2].cx) * kSide, 6.0, aligner.positionStep * kSide);
    EXPECT_NEAR((single[2].cy - base[2].cy) * kSide, -5.0, aligner.positionStep * kSide);
    EXPECT_NEAR(single[2].phi - base[2].phi, 0.05, aligner.rotationStep + 1e-6);

    // All four moved.
    const Move moves[4] = {{5, -3, 0.05}, {-8, 6, -0.05}, {0, 10, 0.0}, {12, 0, 0.1}};
    const std::vector<CylSensor> found = alignRing(movedBy(moves));
    printf("sensor | known dx, dy (px), turn (rad) | recovered dx, dy (px), turn (rad) | error\n");
    for (int k = 0; k < 4; ++k) {
        const double rdx = (found[size_t(k)].cx - base[size_t(k)].cx) * kSide;
        const double rdy = (found[size_t(k)].cy - base[size_t(k)].cy) * kSide;
        const double rturn = found[size_t(k)].phi - base[size_t(k)].phi;
        printf("%d | %+.1f, %+.1f, %+.3f | %+.1f, %+.1f, %+.3f | %.1f px, %.3f rad\n", k, moves[k].dx, moves[k].dy,
               moves[k].turn, rdx, rdy, rturn, std::hypot(rdx - moves[k].dx, rdy - moves[k].dy),
               std::fabs(rturn - moves[k].turn));
        // Each sector is aligned once against neighbours that are moved
        // too: turns come back to within a step, positions within the
        // search's reach (three steps) and a step beyond.
        EXPECT_NEAR(rturn, moves[k].turn, aligner.rotationStep + 1e-6) << k;
        EXPECT_NEAR(rdx, moves[k].dx, 4 * aligner.positionStep * kSide) << k;
        EXPECT_NEAR(rdy, moves[k].dy, 4 * aligner.positionStep * kSide) << k;
    }
}
