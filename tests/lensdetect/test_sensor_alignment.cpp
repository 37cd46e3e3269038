// The four-sensor mode: corner circles, the pose search through a sector
// mapper, and the stored rig profile.
#include "core/Config.h"
#include "core/Source.h"
#include "lensdetect/CircleFinder.h"
#include "lensdetect/DiagnosticWindow.h"
#include "lensdetect/LensProfileDetector.h"
#include "lensdetect/SensorAligner.h"
#include "stitching/BaseMapper.h"
#include "support/TestSupport.h"

#include "core/Lib360Utils.h"

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace zd::lensdetect;

namespace {

// The generator has a fixed seed, so calls with the same size return the same picture and the
// searches below are repeatable. The blur makes neighbouring pixels alike, so the difference
// between two crops grows gradually with their shift.
cv::Mat texture(int rows, int cols)
{
    cv::Mat noise(rows, cols, CV_8UC3);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    return noise;
}

// A mapper whose boundary grids are one texture, moved by how far a
// sector's pose lies from its target pose: the search's cost is lowest at
// the target. Every call is recorded.
class RecordingMapper : public BaseMapper {
public:
    RecordingMapper()
        : records(4)
        , targets(4)
        , picture(texture(80, 80))
    {
        for (CylSensor &t : targets) {
            t.cx = 0.5f;
            t.cy = 0.5f;
        }
    }

    bool init(const Profile &, const QVector<SharedVertexBuffer *> *, int, int, float, float) override { return true; }
    // The call is logged before any mode is looked at, so calls that return nothing are recorded
    // too. When both switches are set, flat wins over empty.
    std::vector<cv::Mat> mapSector(int sector) override
    {
        calls.push_back(sector);
        if (flat)
            return {cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(90)), cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(90))};
        if (empty)
            return {};
        const CylSensor &r = records[size_t(sector)];
        const CylSensor &t = targets[size_t(sector)];
        // A hundredth of cx is one pixel: cx 0.47 against a target of 0.50 moves the crop 3
        // columns to the left.
        const int dx = int(std::lround((r.cx - t.cx) * 100.0f));
        // One phi step of 0.05 counts as 7 rows, the number of y candidates, so every pair of y
        // and phi in one search gets its own row offset and only one pose matches. With the start
        // on the target, dy runs from -3 - 14 = -17 to 17. Offsets beyond 30 either way would
        // leave the 80 pixel picture and make the crop throw.
        const int dy = int(std::lround((r.cy - t.cy) * 100.0f)) + 7 * int(std::lround((r.phi - t.phi) * 20.0f));
        // The first grid moves with the pose; the second (the neighbour's
        // view of the next boundary) is where the next sector expects it.
        return {picture(cv::Rect(30 + dx, 30 + dy, 20, 20)).clone(), picture(cv::Rect(30, 30, 20, 20)).clone()};
    }
    cv::Mat mapFrame(const QVector<AVFrame *> *, int, bool, int, VignetteModel *, SeamBalanceState *) override
    {
        return cv::Mat();
    }
    // The pixels are ignored; only the number of pictures is kept. With mapsSectors at 3, four
    // pictures give three results, which is how a test plays a mapper that falls short.
    std::vector<std::vector<cv::Mat>> mapImages(const std::vector<cv::Mat> &images) override
    {
        mapped = images.size();
        std::vector<std::vector<cv::Mat>> out;
        for (size_t k = 0; k < std::min<size_t>(images.size(), size_t(mapsSectors)); ++k)
            out.push_back(mapSector(int(k)));
        // Drops the entries that mapSector has just logged, so the log afterwards starts with the
        // caller's own evaluations.
        calls.clear();
        return out;
    }
    // The log keeps every write in order, while records holds the latest pose, which the next
    // mapSector call uses. The sector must be 0 to 3, as the index is not checked.
    void setSectorRecord(int sector, const CylSensor &record) override
    {
        set.emplace_back(sector, record);
        records[size_t(sector)] = record;
    }
    // Returns a copy, so a caller's records and the mapper's drift apart unless both are written.
    std::vector<CylSensor> sectorRecords() const override { return records; }
    bool edgeImage(int, int, cv::Mat &) const override { return false; }
    int rows() const override { return 20; }
    int cols() const override { return 20; }

    std::vector<CylSensor> records;
    std::vector<CylSensor> targets;
    cv::Mat picture;
    bool flat = false;
    bool empty = false;
    int mapsSectors = 4;
    size_t mapped = 0;
    std::vector<int> calls;
    std::vector<std::pair<int, CylSensor>> set;
};

// A final newline adds no entry, but an empty line does: "a\n\n" gives "a" and "". The aligner
// test relies on this for its last, empty line.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// av_frame_free takes the address of the pointer and nulls it; here that is the local copy f,
// while the unique_ptr gives up its own.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Returns null when the buffer cannot be allocated; the frame itself is then released by the
// deleter.
FramePtr greyFrame(int w, int h)
{
    FramePtr f(av_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_GRAY8;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    // Filled row by row, because linesize may be larger than the width when FFmpeg pads the rows.
    // One byte per pixel holds for GRAY8 only.
    for (int y = 0; y < h; ++y)
        memset(f->data[0] + y * f->linesize[0], 60, size_t(w));
    return f;
}

} // namespace

// The searches share one mapper and one set of records, so each starts from the poses the earlier
// ones left behind. Moving a block changes the start poses of those after it.
TEST(SensorAligner, SearchesTheGridInOrderAndWritesTheBestPose)
{
    SensorAligner aligner;
    RecordingMapper mapper;
    std::vector<CylSensor> records = mapper.records;
    for (CylSensor &r : records) {
        r.cx = r.cy = 0.5f;
        r.rad_x = 0.6f;
    }
    // Both copies must start alike. It also puts sector 0 on its target, so in the second search
    // its seam with sector 3 costs nothing and the other seam alone decides.
    mapper.records = records;

    // Equal costs everywhere: the first candidate stays best.
    mapper.flat = true;
    std::ostringstream out;
    aligner.align(1, 2, mapper, records, out);
    const std::vector<std::string> text = lines(out.str());
    // 5 phis times 7 x times 7 y make 245 candidate lines; the result, a rule of dashes and an
    // empty line follow.
    ASSERT_EQ(text.size(), 245u + 3u);
    for (size_t i = 0; i < 245; ++i)
        ASSERT_EQ(text[i].rfind(std::to_string(i + 1) + " mean_XY1,2 = 0 0  0", 0), 0u) << text[i];
    // Every cost ties at 0, so the winner is the low end of each range: 0.5 - 0.03 for x and y, 0
    // - 0.1 for phi. A comparison that accepted equal costs would end at the high end instead.
    EXPECT_EQ(text[245], "min_XY = 0  best x,y,phi: 0.47 0.47 -0.1");
    EXPECT_EQ(text[246], std::string(26, '-'));
    EXPECT_EQ(text[247], "");
    // Candidates: phi outer, then x, then y; sector b set back each time.
    std::vector<float> phis, xs;
    // Only changes of value are collected. The x values are taken during the first phi alone, or
    // each later phi would add the same seven again.
    for (const auto &s : mapper.set) {
        if (s.first != 1)
            continue;
        if (phis.empty() || phis.back() != s.second.phi)
            phis.push_back(s.second.phi);
        if (phis.size() == 1 && (xs.empty() || xs.back() != s.second.cx))
            xs.push_back(s.second.cx);
    }
    // The sixth entry is the closing write of the best pose, which goes from 0.1 back to -0.1 and
    // so counts as a change.
    ASSERT_EQ(phis.size(), 6u) << "five phis, then the best pose written";
    const float wantPhi[5] = {-0.1f, -0.05f, 0.0f, 0.05f, 0.1f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(phis[size_t(i)], wantPhi[i], 1e-6) << i;
    ASSERT_EQ(xs.size(), 7u);
    EXPECT_NEAR(xs.front(), 0.47f, 1e-6);
    EXPECT_NEAR(xs.back(), 0.53f, 1e-6);
    EXPECT_EQ(records[1].cx, 0.47f) << "the records follow the mapper";
    EXPECT_EQ(records[1].rad_x, 0.6f) << "the search leaves the radii";

    // A unique best pose is found, for (3, 0) through sectors 2 and 3.
    mapper.flat = false;
    mapper.set.clear();
    mapper.calls.clear();
    // The target lies on the search grid, two position steps from the start in x and y and one
    // rotation step in phi, so one candidate hits it exactly with cost 0.
    mapper.targets[3].cx = 0.52f;
    mapper.targets[3].cy = 0.48f;
    mapper.targets[3].phi = 0.05f;
    out.str("");
    aligner.align(3, 0, mapper, records, out);
    EXPECT_NEAR(records[3].cx, 0.52f, 1e-6);
    EXPECT_NEAR(records[3].cy, 0.48f, 1e-6);
    EXPECT_NEAR(records[3].phi, 0.05f, 1e-6);
    ASSERT_GE(mapper.calls.size(), 4u);
    EXPECT_EQ(std::vector<int>(mapper.calls.begin(), mapper.calls.begin() + 4), (std::vector<int>{3, 2, 0, 3}))
        << "cost A: sector 3 against 2; cost B: sector 0 against 3";

    // Nothing comparable: no candidate wins and the start pose stays.
    mapper.empty = true;
    const CylSensor before = records[2];
    out.str("");
    aligner.align(2, 3, mapper, records, out);
    EXPECT_EQ(records[2].cx, before.cx);
    EXPECT_EQ(records[2].phi, before.phi);

    // Resumable: slices of 10 end where one whole run ends.
    mapper.empty = false;
    // Sector 3 already stands on its target here, so the sliced run has to find the middle of its
    // grid again.
    std::vector<CylSensor> sliced = records;
    SensorAligner::Run run = aligner.startAlignment(3, 0, sliced);
    int slices = 0;
    std::ostringstream quiet;
    // The call returns false while candidates remain. 245 is 24 slices of 10 and one of 5, so 24
    // calls return false and the 25th finishes.
    while (!aligner.continueAlignment(run, mapper, sliced, 10, quiet))
        ++slices;
    EXPECT_EQ(slices, 24);
    EXPECT_NEAR(sliced[3].cx, 0.52f, 1e-6);

    const cv::Mat a = texture(30, 30);
    int counter = 0;
    EXPECT_EQ(aligner.imageDifference(a, a, counter), 0.0f);
    EXPECT_EQ(counter, 1);
    // Both ends of the range are included: 0.47 to 0.53 in steps of 0.01 gives 7 values, not 6.
    EXPECT_EQ(SensorAligner::steps(0.5f, 0.03f, 0.01f).size(), 7u);
}

TEST(CornerCircle, FindsTheRimFromTheFourCornersAndSaysSo)
{
    CircleFinder finder;
    // A bright disc of radius 800 in a 1200 x 1200 picture: the corners'
    // diagonals meet its rim.
    cv::Mat disc(1200, 1200, CV_8UC3, cv::Scalar::all(0));
    // The half diagonal is about 848 pixels, so the disc runs past all four sides and leaves only
    // some 48 black pixels along the diagonal in each corner. The rim is visible nowhere else.
    cv::circle(disc, {600, 600}, 800, cv::Scalar::all(200), -1, cv::LINE_8);
    cv::Mat shown;
    // The assignment shares the pixels rather than copying them, which is enough as only the size
    // is compared.
    finder.diagnostics = [&](const cv::Mat &m) { shown = m; };
    cv::Point2d c;
    double r = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(finder.findCornerCircle(disc, &c, &r));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(c.x, 0.5, 0.01);
    EXPECT_NEAR(c.y, 0.5, 0.01);
    EXPECT_NEAR(r, 800.0 / 1200.0, 0.02);
    EXPECT_EQ(out.rfind("Center = [", 0), 0u) << out;
    EXPECT_NE(out.find("]\nRadius = "), std::string::npos) << out;
    EXPECT_EQ(shown.size(), disc.size()) << "the picture with its circle goes to the window";

    // No edges anywhere: the four window centres.
    finder.diagnostics = nullptr;
    const cv::Mat flat(600, 800, CV_8UC3, cv::Scalar::all(80));
    std::vector<cv::Point2d> centres;
    std::vector<double> radii;
    testing::internal::CaptureStdout();
    finder.addCornerCircle(flat, &centres, &radii);
    testing::internal::GetCapturedStdout();
    // The expected points are in the half-size picture, 400 x 300, each 18 pixels in from the
    // outermost pixel on both axes.
    const int cols = 400;
    const Circle want = CircleFinder::fitCircleLeastSquares({{18, 18}, {cols - 19, 18}, {18, 281}, {cols - 19, 281}});
    ASSERT_EQ(centres.size(), 1u);
    // The factor 2 returns to full size; x is then relative to the width, y and the radius to the
    // height. The points' middle is (199.5, 149.5), so the centre is 0.49875 and 0.49833, slightly
    // off 0.5.
    EXPECT_NEAR(centres[0].x, want.centre.x * 2.0 / 800, 1e-9);
    EXPECT_NEAR(centres[0].y, want.centre.y * 2.0 / 600, 1e-9);
    EXPECT_NEAR(radii[0], want.radius * 2.0 / 600, 1e-9);
    // Too narrow for a corner window: no circle, nothing thrown.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(finder.findCornerCircle(cv::Mat(300, 20, CV_8UC3, cv::Scalar::all(0)), &c, &r));
    testing::internal::GetCapturedStdout();
}

class FourSensorDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so the directory outlives each single test and the settings paths set from it
        // stay valid for the later ones.
        static QTemporaryDir settings;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
        Config *c = Config::instance();
        c->loadFromString("<config><sources><source name=\"rig\" uid=\"5\" profile=\"_a\" "
                          "orientation=\"auto\"><url>file:///none.mp4</url>"
                          "</source></sources></config>");
        source = c->source(5);
        ASSERT_TRUE(source);
    }
    SourcePtr source;
};

TEST_F(FourSensorDetection, AlignsTheRingThroughTheLentMapperAndStoresTheRig)
{
    for (const int height : {2048, 1080}) {
        // The first pass leaves the source on the rig profile it stored, so the second has to go
        // back to the starting profile.
        source->setCurrentProfileName("_a");
        RecordingMapper mapper;
        mapper.targets[2].cx = 0.51f;
        LensProfileDetector d(source.get(), true, true);
        ASSERT_TRUE(d.load());
        // The alignment then runs inside processFrames, so its output and the mapper's log can be
        // read as soon as the call returns.
        d.setSynchronous(true);
        d.mapper = &mapper;
        // Owns the frames; the set below holds bare pointers, so this vector must outlive every
        // processFrames call.
        std::vector<FramePtr> frames;
        for (int i = 0; i < 4; ++i)
            frames.push_back(greyFrame(height * 4 / 3, height));
        const QVector<AVFrame *> set{frames[0].get(), frames[1].get(), frames[2].get(), frames[3].get()};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(d.processFrames(set));
        const std::string out = testing::internal::GetCapturedStdout();
        // The first call did the work yet returned false; the end is reported by the next call.
        EXPECT_TRUE(d.processFrames(set));
        EXPECT_EQ(mapper.mapped, 4u);
        // Seeds: the corner circle's centre, phi 0, the height's radii.
        ASSERT_GE(mapper.set.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(mapper.set[size_t(k)].first, k);
            EXPECT_EQ(mapper.set[size_t(k)].second.rad_x, height == 2048 ? 0.645f : 0.655f);
            EXPECT_EQ(mapper.set[size_t(k)].second.rad_y, height == 2048 ? 0.63f : 0.62f);
        }
        // Four alignments, in ring order: the first evaluation of each.
        std::vector<int> order;
        // After the 4 seeds, each alignment makes two writes per candidate (the searched sector,
        // then its neighbour) and one closing write, 491 in all. The searches therefore start at
        // 4, 495, 986 and 1477, and extra writes after the fourth would add a fifth entry.
        for (size_t i = 4; i < mapper.set.size(); i += 2 * 245 + 1)
            order.push_back(mapper.set[i].first);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
        int closing = 0;
        for (const std::string &l : lines(out))
            closing += l.rfind("min_XY = ", 0) == 0;
        EXPECT_EQ(closing, 4);
        for (int k = 0; k < 4; ++k)
            EXPECT_NE(out.find("sensor" + std::to_string(k) + " x, y, phi, rx, ry: "), std::string::npos) << out;
        const ProfilePtr p = source->currentProfile();
        // The second rig is another one: a numbered name of its own.
        EXPECT_EQ(p->name.toStdString(), height == 2048 ? "_aR" : "_aR_01");
        EXPECT_EQ(p->camera.type, VIEW_REACTOR);
        ASSERT_EQ(p->cylSensors.size(), 4);
        for (const CylSensor &s : p->cylSensors)
            EXPECT_EQ(s.s1, 1.0f);
        // Seeded at the corner circle's centre, just off 0.5: the candidate
        // nearest the target wins.
        EXPECT_NEAR(p->cylSensors[2].cx, 0.51f, 0.005) << "sector 2 moved to where its seams match";
        EXPECT_EQ(source->orientationIndex(), 6);
        // The stored radii are still the seeds, since the search varies only cx, cy and phi.
        EXPECT_EQ(p->cylSensors[0].rad_x, height == 2048 ? 0.645f : 0.655f);
    }
    int rigs = 0;
    for (const ProfilePtr &p : Config::instance()->profiles())
        rigs += p->name.startsWith("_aR");
    EXPECT_EQ(rigs, 2);
}

TEST_F(FourSensorDetection, WithoutAMapperNothingIsStoredAndDetectionEndsAfterAWhile)
{
    LensProfileDetector d(source.get(), true, true);
    ASSERT_TRUE(d.load());
    d.setSynchronous(true);
    std::vector<FramePtr> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(greyFrame(160, 120));
    const QVector<AVFrame *> set{frames[0].get(), frames[1].get(), frames[2].get(), frames[3].get()};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.processFrames(set));
    EXPECT_TRUE(d.active) << "one set without a mapper leaves it active";
    // One set was processed above, so calls is the number of the call about to be made. The loop
    // ends with the number of the call that returned true: the limit's worth of sets return false,
    // the next one ends detection. The bound of 100 keeps a detector that never ends from hanging
    // the test.
    int calls = 2;
    while (!d.processFrames(set) && calls < 100)
        ++calls;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, LensProfileDetector::kUnalignedSetLimit + 1);
    EXPECT_EQ(source->currentProfile()->name, "_a") << "the source keeps its profile";

    // A mapper that maps fewer than four sectors does not align either.
    RecordingMapper few;
    few.mapsSectors = 3;
    LensProfileDetector e(source.get(), true, true);
    ASSERT_TRUE(e.load());
    e.setSynchronous(true);
    e.mapper = &few;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(e.processFrames(set));
    testing::internal::GetCapturedStdout();
    // Not even the seeds are written when a sector is missing, so the mapper's poses stay as they
    // were.
    EXPECT_TRUE(few.set.empty());
    EXPECT_TRUE(e.active);
}

TEST(DiagnosticWindow, OffUnlessSetAndShownWithoutWaitingForAKey)
{
    QSettings settings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication));
    // A value left by an earlier run would hide the default, so the key is removed before the
    // default is checked.
    settings.remove(QStringLiteral("lensDetection/diagnosticWindow"));
    EXPECT_FALSE(diagnosticWindowEnabled());
    settings.setValue(QStringLiteral("lensDetection/diagnosticWindow"), true);
    settings.sync();
    EXPECT_TRUE(diagnosticWindowEnabled());
    settings.remove(QStringLiteral("lensDetection/diagnosticWindow"));

    // From a worker, as the detector calls it: the call returns at once.
    cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(0, 0, 255));
    // The lambda borrows the picture, which lives past the join. A call that waited for a key
    // would block the join.
    std::thread worker([&] { showDiagnosticPicture(picture); });
    worker.join();
    // The window may appear only after the worker has ended, so the test keeps looking for a
    // visible top-level window with this title until the time limit.
    auto shown = [] {
        for (QWindow *w : QGuiApplication::topLevelWindows())
            if (w->title() == QLatin1String("rgb") && w->isVisible())
                return true;
        return false;
    };
    EXPECT_TRUE(zdtest::waitFor(shown, 10000));
}
