// The four-sensor pose search against ffmpeg's v360 rendering the same
// number of sector views of the same size from the same sensor pictures.
//
// Ours: one detection's search, the ring of four alignments of 245
// candidates, run in slices of the detector's size on one thread as the
// detector's worker runs it. Every candidate evaluates two seams, and every
// evaluation renders the two boundary views of its sector and of the
// neighbour (40 x 200 cells from a 2048 x 2048 sensor picture, the pose
// projected anew for each view) and compares one pair: 7840 views.
// ffmpeg: v360 from a 120-degree fisheye of the same picture to a 22.5 x 117
// degree equirectangular view of 40 x 200 cells, nearest sample, turned
// every frame by sendcmd so that its map is made anew for each view as ours
// is, for 7840 frames; and the same without the turns (one map, sampling
// only). All are whole processes timed alike (wall and CPU of the child
// alone), alternating, each checked for the work it did.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_sensor_search [rounds]
#include "bench/support/BenchSupport.h"
#include "lensdetect/LensProfileDetector.h"
#include "lensdetect/SensorAligner.h"
#include "render/SphereVertexBuffer.h"
#include "stitching/SectorsMapper.h"
#include "testing/lens/LensFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <sstream>
#include <unistd.h>

using namespace zd::lensdetect;

namespace {

constexpr int kSide = 2048;
constexpr int kGridRows = 40;  // along the azimuth
constexpr int kGridCols = 200; // along theta
constexpr float kThetaFrom = 0.55f;
constexpr float kThetaTo = 2.5915926f;
constexpr int kPairs[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
// Views per evaluation: the sector's two and the neighbour's two.
constexpr int kViewsPerEvaluation = 4;

int sensorYaw(int k)
{
    return k == 3 ? -90 : 90 * k;
}

QString fixtureDir()
{
    const QString dir = QString(ZD_TEST_MEDIA_DIR) + "/lens";
    QDir().mkpath(dir);
    return dir;
}

// One search in this process; prints its own count of views and slices.
int runOurs()
{
    std::vector<cv::Mat> pictures;
    for (int k = 0; k < 4; ++k) {
        pictures.push_back(
            zdtest::lens::readBgr(zdtest::lens::makeSector(fixtureDir(), kSide, sensorYaw(k)), kSide, kSide));
        if (pictures.back().empty())
            zd::bench::fail("no sensor picture %d", k);
    }
    std::vector<std::unique_ptr<SphereSectorVertexBuffer>> meshes;
    QVector<SharedVertexBuffer *> list;
    Profile profile;
    for (int i = 0; i < 4; ++i) {
        meshes.emplace_back(new SphereSectorVertexBuffer(0, 0, 15));
        meshes.back()->configureSector(i, 4);
        meshes.back()->build(nullptr);
        list.append(meshes.back().get());
        CylSensor s;
        s.cx = s.cy = 0.5f;
        s.rad_x = 0.645f; // the detector's seeds for 2048-high frames
        s.rad_y = 0.63f;
        profile.cylSensors.append(s);
    }
    SectorsMapper mapper;
    if (!mapper.init(profile, &list, kGridRows, kGridCols, kThetaFrom, kThetaTo))
        zd::bench::fail("the sector mapper did not take the rig");
    if (mapper.mapImages(pictures).size() != 4)
        zd::bench::fail("the sector mapper mapped no views");
    std::vector<CylSensor> records = mapper.sectorRecords();
    const SensorAligner aligner;
    std::ostringstream lines;
    long evaluations = 0;
    std::vector<double> sliceMs;
    for (const auto &pair : kPairs) {
        SensorAligner::Run run = aligner.startAlignment(pair[0], pair[1], records);
        for (;;) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool done =
                aligner.continueAlignment(run, mapper, records, LensProfileDetector::kAlignSlice, lines, nullptr);
            sliceMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (done)
                break;
        }
        evaluations += run.counter;
    }
    std::sort(sliceMs.begin(), sliceMs.end());
    std::printf("views=%ld slices=%zu median_slice_ms=%.2f\n", evaluations * kViewsPerEvaluation, sliceMs.size(),
                sliceMs[sliceMs.size() / 2]);
    return 0;
}

struct Side {
    std::vector<double> wall, cpu;
};

std::string range(std::vector<double> v, const char *format)
{
    std::sort(v.begin(), v.end());
    char a[64], b[64];
    std::snprintf(a, sizeof a, format, v.front());
    std::snprintf(b, sizeof b, format, v.back());
    return std::string(a) + " .. " + b;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    cv::setNumThreads(1);
    if (argc > 1 && std::strcmp(argv[1], "--ours") == 0)
        return runOurs();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // The same candidates as the search: 4 alignments of 5 x 7 x 7 poses.
    const long expected = 4L * 5 * 7 * 7 * 2 * kViewsPerEvaluation;
    QTemporaryDir tmp;
    const QString picture = zdtest::lens::makeSector(fixtureDir(), kSide, 0);
    if (picture.isEmpty())
        zd::bench::fail("no sensor picture");
    // A new turn every frame (25 per second of the raw input's clock); the
    // turns step through the x candidates as the search does.
    const QString commands = tmp.filePath("turns.txt");
    {
        QFile f(commands);
        if (!f.open(QIODevice::WriteOnly))
            zd::bench::fail("cannot write %s", qPrintable(commands));
        for (long i = 1; i < expected; ++i)
            f.write(QString("%1 v360 yaw %2;\n").arg(double(i) / 25.0, 0, 'f', 4).arg((i % 7 - 3) * 0.3).toUtf8());
    }
    // With the turns, v360 makes its map anew for every view, as our search
    // projects every view anew; without them it makes one map and only
    // samples, the floor of the peer's cost.
    const auto peerCommand = [&](bool turned) {
        const std::string chain = "loop=loop=-1:size=1:start=0,"
            + (turned ? "sendcmd=f=" + commands.toStdString() + "," : std::string())
            + "v360=input=fisheye:ih_fov=120:iv_fov=120:output=e:h_fov=22.5:v_fov=117:w=" + std::to_string(kGridRows)
            + ":h=" + std::to_string(kGridCols) + ":interp=near";
        return std::vector<std::string>{"ffmpeg",
                                        "-hide_banner",
                                        "-nostdin",
                                        "-threads",
                                        "1",
                                        "-filter_threads",
                                        "1",
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-s",
                                        std::to_string(kSide) + "x" + std::to_string(kSide),
                                        "-i",
                                        picture.toStdString(),
                                        "-vf",
                                        chain,
                                        "-frames:v",
                                        std::to_string(expected),
                                        "-f",
                                        "null",
                                        "-"};
    };
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        zd::bench::fail("cannot find this program");
    // Made once before timing, so that neither side pays for ffmpeg's
    // fixture rendering.
    for (int k = 0; k < 4; ++k)
        if (zdtest::lens::makeSector(fixtureDir(), kSide, sensorYaw(k)).isEmpty())
            zd::bench::fail("no sensor picture %d", k);

    Side ours, turned, fixed;
    std::vector<double> medianSlice;
    int slices = 0;
    const auto runPeer = [&](bool turns, Side &side) {
        const zd::bench::ProcessFigures f = zd::bench::runProcess(peerCommand(turns));
        if (!f.succeeded())
            zd::bench::fail("ffmpeg failed (exit %d):\n%s", f.exitCode, f.err.c_str());
        const int frames = zd::bench::ffmpegFrameCount(f.err);
        if (frames != expected)
            zd::bench::fail("ffmpeg rendered %d views of %ld", frames, expected);
        side.wall.push_back(f.wallSeconds);
        side.cpu.push_back(f.cpuSeconds);
    };
    for (int r = 0; r < rounds; ++r) {
        const zd::bench::ProcessFigures o = zd::bench::runProcess({self, "--ours"});
        if (!o.succeeded())
            zd::bench::fail("our search failed (exit %d):\n%s", o.exitCode, o.err.c_str());
        long views = -1;
        double slice = 0.0;
        if (std::sscanf(o.out.c_str(), "views=%ld slices=%d median_slice_ms=%lf", &views, &slices, &slice) != 3
            || views != expected)
            zd::bench::fail("our search rendered %ld views of %ld", views, expected);
        medianSlice.push_back(slice);
        ours.wall.push_back(o.wallSeconds);
        ours.cpu.push_back(o.cpuSeconds);
        runPeer(true, turned);
        runPeer(false, fixed);
        std::printf("round %d: ours %.2f s wall %.2f s CPU; ffmpeg turned %.2f s wall %.2f s CPU; ffmpeg one map "
                    "%.2f s wall %.2f s CPU\n",
                    r + 1, o.wallSeconds, o.cpuSeconds, turned.wall.back(), turned.cpu.back(), fixed.wall.back(),
                    fixed.cpu.back());
        std::fflush(stdout);
    }
    std::vector<double> ratio, floorRatio;
    for (int r = 0; r < rounds; ++r) {
        ratio.push_back(ours.cpu[size_t(r)] / turned.cpu[size_t(r)]);
        floorRatio.push_back(ours.cpu[size_t(r)] / fixed.cpu[size_t(r)]);
    }
    std::printf("%ld views of %dx%d cells from %dx%d sensor pictures, %d alternating rounds, whole processes:\n",
                expected, kGridRows, kGridCols, kSide, kSide, rounds);
    std::printf("  ours (the search, one thread, %d slices):  wall %s s, CPU %s s\n", slices,
                range(ours.wall, "%.2f").c_str(), range(ours.cpu, "%.2f").c_str());
    std::printf("  ffmpeg v360, a new map every view:        wall %s s, CPU %s s\n", range(turned.wall, "%.2f").c_str(),
                range(turned.cpu, "%.2f").c_str());
    std::printf("  ffmpeg v360, one map:                     wall %s s, CPU %s s\n", range(fixed.wall, "%.2f").c_str(),
                range(fixed.cpu, "%.2f").c_str());
    std::printf("  ours / ffmpeg CPU: %s (a new map every view), %s (one map); median slice of ours %s ms\n",
                range(ratio, "%.2f").c_str(), range(floorRatio, "%.2f").c_str(), range(medianSlice, "%.0f").c_str());
    return 0;
}
