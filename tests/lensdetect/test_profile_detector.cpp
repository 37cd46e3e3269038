// The detector from frames to the stored profile and the source switched to
// it, on a real configuration.
#include "core/Config.h"
#include "core/Source.h"
#include "lensdetect/LensProfileDetector.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "testing/lens/LensFixtures.h"
#include "testing/lens/MatGuard.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cmath>
#include <iostream>
#include <sys/resource.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

// av_frame_free wants the address of a frame pointer and sets that pointer to null. The argument
// here is a by-value copy, so only the copy is cleared. unique_ptr does not call the deleter when
// it holds null.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

QString fixtureDir()
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    return dir;
}

// Expects three bytes per pixel in BGR order and returns a null pointer if FFmpeg cannot allocate
// the buffer. The pixels are copied, so the picture may be a temporary or a view into a larger
// one.
FramePtr frameFromBgr(const cv::Mat &bgr)
{
    FramePtr f(av_frame_alloc());
    // Width, height and format have to be set before av_frame_get_buffer, which works out the
    // plane and row sizes from them.
    f->width = bgr.cols;
    f->height = bgr.rows;
    f->format = AV_PIX_FMT_BGR24;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    // Rows go one at a time because both sides have their own stride. FFmpeg may pad linesize for
    // alignment, so a 960 pixel row carries 2880 bytes but can occupy more, and one single copy
    // would shear the picture.
    for (int y = 0; y < bgr.rows; ++y)
        memcpy(f->data[0] + y * f->linesize[0], bgr.ptr(y), size_t(bgr.cols) * 3);
    return f;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The messages counted in these tests cannot overlap themselves.
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ProfileDetectorTest : public ::testing::Test {
protected:
    // Several tests also call this in mid-body to start over. It reloads the configuration and
    // replaces `source`, so the profile is "_a" again with no usable orientation. A detector made
    // earlier still belongs to the previous source and must not be reused for checks on the new
    // one.
    void SetUp() override
    {
        // Static, so the directory lasts until the process ends. Every test in the process shares
        // this settings store, and it has to outlive the writes that detections cause.
        static QTemporaryDir settings;
        // The initialiser of a static local runs once, which redirects both settings formats
        // before the configuration is first touched here. Without it the detected profiles would
        // land in the real user settings.
        static const bool once = [] {
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
            return true;
        }();
        (void)once;
        Config *c = Config::instance();
        c->loadFromString("<config><sources><source name=\"cam\" uid=\"3\" profile=\"_a\" "
                          "orientation=\"auto\"><url>file:///none.mp4</url>"
                          "</source></sources></config>");
        ASSERT_EQ(c->state(), Config::STATE_OK);
        source = c->source(3);
        ASSERT_TRUE(source && source->uid == 3);
        ASSERT_EQ(source->currentProfile()->name, "_a");
        // The detector picks a mount only where none is defined, so tests that expect an
        // orientation index after a detection depend on this starting point.
        ASSERT_FALSE(source->hasUsableOrientation());
    }

    // In synchronous mode a measurement is finished when processFrames returns, which is what lets
    // the tests count calls exactly. The detector gets a raw pointer, so the fixture's `source`
    // has to stay alive as long as it does.
    std::unique_ptr<LensProfileDetector> detector(bool synchronous = true)
    {
        auto d = std::make_unique<LensProfileDetector>(source.get(), true, true);
        EXPECT_TRUE(d->load());
        d->setSynchronous(synchronous);
        return d;
    }

    // Feeds `frames` until the detector says it is done; the number of calls.
    int runToEnd(LensProfileDetector *d, const QVector<AVFrame *> &frames, int limit = 200)
    {
        // The returned number includes the call that answers true. A detector that gives up after
        // 20 misses therefore yields 21, and -1 means the limit was reached without an end.
        for (int i = 1; i <= limit; ++i)
            if (d->processFrames(frames))
                return i;
        return -1;
    }

    SourcePtr source;
};

} // namespace

TEST_F(ProfileDetectorTest, CreatedThroughTheInterfaceOnlyWithItsData)
{
    // Registers the factory that ProfileDetector::create relies on. It is global state, so the end
    // of the test takes it out again.
    installLensDetection();
    std::unique_ptr<ProfileDetector> made(ProfileDetector::create(source.get(), true, true));
    ASSERT_TRUE(made) << "our outline lies beside the tests";
    EXPECT_TRUE(made->active);
    EXPECT_EQ(made->source, source.get());
    QTemporaryDir empty;
    // Pointing the detector at an empty directory makes load() fail for want of its data,
    // independently of what lies beside the test binary.
    LensProfileDetector bare(source.get(), true, true, DetectorPaths::under(empty.path()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bare.load());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("'stitching_data/Points/*' not found"), std::string::npos);
    // Inactive from the start: done without looking at anything.
    LensProfileDetector inactive(source.get(), false, true);
    // The null frame proves the early exit: an inactive detector has to answer before it reads any
    // frame.
    EXPECT_TRUE(inactive.processFrames({nullptr}));
    ProfileDetector::setFactory(nullptr);
}

TEST_F(ProfileDetectorTest, OneCircleInOneFrameBecomesA360)
{
    // A replay of the same picture takes the stored detection again; other
    // lenses get a numbered name of their own.
    const Disc disc{1920, 1080, 960, 540, 500, 500};
    const Disc moved{1920, 1080, 964, 537, 500, 500};
    // The order matters. Each disc comes twice in a row, so the second run must meet the detection
    // the first one stored, and the moved disc must meet a taken name and get the suffix _01.
    const struct {
        Disc disc;
        const char *name;
    } runs[] = {{disc, "_a360"}, {disc, "_a360"}, {moved, "_a360_01"}, {moved, "_a360_01"}};
    for (const auto &run : runs) {
        FramePtr frame(readYuvFrame(makeDisc(fixtureDir(), run.disc), run.disc.width, run.disc.height));
        ASSERT_TRUE(frame);
        // The previous run left the source on the detected profile, so it is put back before a new
        // detector starts.
        source->setCurrentProfileName("_a");
        auto d = detector();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(d->processFrames({frame.get()})) << "the finishing call answers false";
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(d->processFrames({frame.get()}));
        // rfind with position 0 can only match at the very start, so this checks that the output
        // begins with the message.
        EXPECT_EQ(out.rfind("Circle_definition for one frame one circle:\n   Center X,Y: (", 0), 0u) << out;
        EXPECT_NE(out.find(")\n\n"), std::string::npos) << out;
        EXPECT_EQ(source->currentProfile()->name, run.name);
        const ProfilePtr p = Config::instance()->getProfile(run.name);
        // Excludes the default profile, so the lens values checked below really come from a
        // detection.
        ASSERT_NE(p, Profile::defaultProfile());
        const Semisphere &lens = p->lenses[0];
        EXPECT_TRUE(lens.relative);
        // The disc's centre is pixel (960, 540): the middle of that pixel.
        EXPECT_NEAR(lens.rel_cx, (run.disc.cx + 0.5) / 1920, 0.5 / 1920);
        // For the first disc this is 540.5 / 1080 = 0.50046, for the moved one 537.5 / 1080 =
        // 0.49769. The tolerance is half a pixel, so the shift of three rows cannot pass
        // unnoticed.
        EXPECT_NEAR(lens.rel_cy, (run.disc.cy + 0.5) / 1080, 0.5 / 1080);
        // The radii are fractions of the width and the height separately, so one round circle has
        // two values: 500 / 1920 = 0.2604167 and 500 / 1080 = 0.4629630.
        EXPECT_NEAR(lens.rad_x, 0.2604167, 0.5 / 1920);
        EXPECT_NEAR(lens.rad_y, 0.4629630, 0.5 / 1080);
        EXPECT_EQ(p->lenses[1].rel_cx, 0.0f);
        EXPECT_EQ(p->lenses[1].rad_y, 0.0f);
        EXPECT_EQ(p->camera.type, VIEW_PANO);
        EXPECT_EQ(p->cone.angle, 140.0f);
        EXPECT_EQ(source->orientationIndex(), 2) << "an undefined mount becomes the ceiling for one lens";
    }
    // Four runs with two different discs must leave two profiles. A third would mean that a replay
    // was stored again.
    int detections = 0;
    for (const ProfilePtr &p : Config::instance()->profiles())
        detections += p->name.startsWith("_a360");
    EXPECT_EQ(detections, 2);
    // Storing may still be under way in the global thread pool. Reading the settings before it is
    // idle could miss the newest profile.
    QThreadPool::globalInstance()->waitForDone();
    QSettings store("Velmora", "Vevudize");
    bool saved = false;
    const int n = store.beginReadArray("profiles");
    for (int i = 0; i < n; ++i) {
        store.setArrayIndex(i);
        saved = saved || store.value("name").toString() == "_a360_01";
    }
    store.endArray();
    EXPECT_TRUE(saved) << "the detected profile is kept in the settings store";
}

TEST_F(ProfileDetectorTest, TwentyFramesWithoutACircleEndOnTheTemplate)
{
    FramePtr black(readYuvFrame(makeBlack(fixtureDir(), 1920, 1080), 1920, 1080));
    const int profilesBefore = Config::instance()->profiles().size();
    auto d = detector();
    testing::internal::CaptureStdout();
    // The twentieth miss ends the detection, but that call still answers false. Only the next one,
    // after this loop, answers true.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(d->processFrames({black.get()})) << i;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "One frame. No circles!\n"), 20);
    EXPECT_TRUE(d->processFrames({black.get()}));
    // value(0) gives an empty string for an empty list, so a source without profiles fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(source->profileNamesSnapshot().value(0), "VozarIva");
    EXPECT_EQ(source->orientationIndex(), 6);
    EXPECT_EQ(Config::instance()->profiles().size(), profilesBefore) << "nothing stored";

    // The count is over the whole run: nineteen misses, then a circle.
    SetUp();
    const Disc disc{1920, 1080, 960, 540, 500, 500};
    FramePtr frame(readYuvFrame(makeDisc(fixtureDir(), disc), disc.width, disc.height));
    auto again = detector();
    testing::internal::CaptureStdout();
    // Nineteen misses stay one short of the limit, so the following call must still measure its
    // frame and find the circle.
    for (int i = 0; i < 19; ++i)
        again->processFrames({black.get()});
    EXPECT_FALSE(again->processFrames({frame.get()}));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(again->processFrames({frame.get()}));
    EXPECT_TRUE(source->currentProfile()->name.startsWith("_a360"));
}

TEST_F(ProfileDetectorTest, BrokenFramesCountAsFramesWithoutACircle)
{
    FramePtr broken(av_frame_alloc());
    broken->width = 1920;
    broken->height = 1080;
    broken->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(broken.get(), 0), 0);
    // The buffer is allocated under a valid format first, because av_frame_get_buffer rejects an
    // unknown one. The value then lies past the end of FFmpeg's format list, while the planes and
    // sizes remain those of a real picture.
    broken->format = AV_PIX_FMT_NB + 3;
    FramePtr tiny(av_frame_alloc());
    tiny->width = 7;
    tiny->height = 3;
    tiny->format = AV_PIX_FMT_GRAY8;
    ASSERT_EQ(av_frame_get_buffer(tiny.get(), 0), 0);
    // Clears whole rows including their padding, so the three rows hold no uninitialised bytes.
    memset(tiny->data[0], 0, size_t(tiny->linesize[0]) * 3);
    auto d = detector();
    testing::internal::CaptureStdout();
    // Ten misses are only half of the limit of 20, so the helper runs out of calls and returns -1.
    // The same detector goes on below, which shows that misses of both kinds add up.
    EXPECT_EQ(runToEnd(d.get(), {broken.get()}, 10), -1);
    EXPECT_EQ(runToEnd(d.get(), {tiny.get()}), 11) << "ten more misses, then done";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(source->profileNamesSnapshot().value(0), "VozarIva");
}

TEST_F(ProfileDetectorTest, SetsOfOtherSizesEndDetectionAfterAWhileSayingSoOnce)
{
    FramePtr black(readYuvFrame(makeBlack(fixtureDir(), 64, 48), 64, 48));
    // Three and five are sizes the detector has no handling for. A set of four is different: its
    // misses count towards kNoCircleLimit, as a later test shows.
    for (int size : {3, 5}) {
        SetUp();
        auto d = detector();
        // The set repeats one pointer, and `black` remains the only owner of the frame.
        const QVector<AVFrame *> set(size, black.get());
        testing::internal::CaptureStdout();
        EXPECT_EQ(runToEnd(d.get(), set), LensProfileDetector::kUnhandledSetLimit + 1);
        // Comparing the entire output, not searching in it, is what proves the message came once
        // and not with each call.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "No frames. No circles!\n");
        EXPECT_EQ(source->currentProfile()->name, "_a") << "the source keeps its profile";
        EXPECT_EQ(source->orientationIndex(), 12);
    }
}

TEST_F(ProfileDetectorTest, TwoLensesSideBySideBecomeA720)
{
    FramePtr frame(readYuvFrame(makeLensPair(fixtureDir(), 1920, 960, 480), 1920, 960));
    ASSERT_TRUE(frame);
    auto d = detector();
    testing::internal::CaptureStdout();
    // Calls 0 to 20 do the work and answer false, the last of them finishing the detection, so the
    // 22nd call is the first to answer true.
    for (int i = 0; i < 21; ++i)
        ASSERT_FALSE(d->processFrames({frame.get()})) << i;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(d->processFrames({frame.get()}));
    EXPECT_NE(out.find("frame: 0\n"), std::string::npos);
    EXPECT_NE(out.find("frame: 20\n"), std::string::npos);
    EXPECT_EQ(out.find("frame: 21\n"), std::string::npos);
    // One of the six stands under Params_result, as checked below, which leaves five printed on
    // the way there.
    EXPECT_EQ(count(out, "Center1: ("), 6) << out;
    EXPECT_EQ(count(out, " px  Angle2: 0 rad\n\n"), 5) << out;
    EXPECT_NE(out.find("Params_result:\nCenter1: ("), std::string::npos);
    // Only the start of the name is compared, since a suffix such as _01 depends on which
    // detections were stored before.
    EXPECT_EQ(source->currentProfile()->name.left(5), "_a720");
    const ProfilePtr p = source->currentProfile();
    // Profile coordinates put pixel centres at halves.
    const double want[2][2] = {{480, 480}, {1440, 480}};
    for (int i = 0; i < 2; ++i) {
        const Semisphere &lens = p->lenses[i];
        // A pair is stored in pixels, unlike the single circle, which is stored in fractions of
        // the frame.
        EXPECT_FALSE(lens.relative);
        EXPECT_NEAR(lens.cx, want[i][0], 1.0) << i;
        EXPECT_NEAR(lens.cy, want[i][1], 1.0) << i;
        // The lens's 90-degree radius: 0.95 of its 190-degree circle.
        EXPECT_NEAR(lens.radius, 90.0 / 95.0 * 480, 1.0) << i;
        EXPECT_EQ(lens.phi, 0.0f);
        // Negative zero compares equal to zero, so the check above cannot tell them apart. The
        // sign bit pins the stored value to -0.0.
        EXPECT_TRUE(std::signbit(lens.phi));
    }
    EXPECT_EQ(p->camera.type, VIEW_PANO);
    EXPECT_EQ(source->orientationIndex(), 6);
}

TEST_F(ProfileDetectorTest, OneLensPerFrameBecomesA720InEachFramesPixels)
{
    const cv::Mat pair = readBgr(makeLensPair(fixtureDir(), 1920, 960, 480), 1920, 960);
    // Each half becomes a frame of its own, 960 pixels square, with its lens in the middle.
    FramePtr left = frameFromBgr(pair.colRange(0, 960).clone());
    FramePtr right = frameFromBgr(pair.colRange(960, 1920).clone());
    QString first;
    for (int run = 0; run < 2; ++run) {
        source->setCurrentProfileName("_a");
        auto d = detector();
        testing::internal::CaptureStdout();
        EXPECT_EQ(runToEnd(d.get(), {left.get(), right.get()}), 22);
        testing::internal::GetCapturedStdout();
        const ProfilePtr p = source->currentProfile();
        ASSERT_TRUE(p->name.startsWith("_a720"));
        // Both centres are near 480 because each is measured in its own frame. In the side-by-side
        // picture the second lens sits at 1440.
        EXPECT_NEAR(p->lenses[0].cx, 480, 1.0);
        EXPECT_NEAR(p->lenses[1].cx, 480, 1.0);
        if (run == 0)
            first = p->name;
        else
            EXPECT_EQ(p->name, first) << "a replay takes the stored detection";
    }
}

TEST_F(ProfileDetectorTest, MeasuresOffTheCallersThread)
{
    const Disc disc{3840, 1920, 1920, 960, 930, 930};
    FramePtr frame(readYuvFrame(makeDisc(fixtureDir(), disc), disc.width, disc.height));
    // Without synchronous mode processFrames returns before the measurement is complete, so the
    // test has to keep calling until it answers true.
    auto d = detector(false);
    testing::internal::CaptureStdout();
    int whileMeasuring = 0;
    bool done = false;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            done = d->processFrames({frame.get()});
            whileMeasuring += d->isMeasuring();
            return done;
        },
        60000));
    testing::internal::GetCapturedStdout();
    EXPECT_GT(whileMeasuring, 0) << "calls return while the measurement runs";
    EXPECT_TRUE(source->currentProfile()->name.startsWith("_a360"));
    // Multiplying by the frame height of 1920 turns the stored fraction back into pixels, to
    // compare with the disc's radius of 930.
    EXPECT_NEAR(source->currentProfile()->lenses[0].rad_y * 1920.0, 930.0, 1.0);
}

// Camera pictures whose rows are no multiple of the scaler's vector width,
// measured whole and then as a lens pair: every picture the detector makes
// of them keeps to its memory (each OpenCV picture ends in a guard).
TEST_F(ProfileDetectorTest, DualFisheyePicturesOfOddSizesAreMeasuredInsideTheirMemory)
{
    // All have the 2:1 shape of a lens pair, none has a width divisible by 16, and 1499, 683 and
    // 1151 are odd heights as well.
    const cv::Size sizes[] = {{3000, 1500}, {2998, 1499}, {1366, 683}, {2302, 1151}, {1368, 684}};
    MatGuard guard;
    for (const cv::Size &size : sizes) {
        SCOPED_TRACE(testing::Message() << size);
        // The radius is a little less than half the height, so the rims stay inside the picture:
        // 705 for a height of 1500, where 750 would touch the edges.
        const QString file = makeLensPair(fixtureDir(), size.width, size.height, 0.47 * size.height);
        FramePtr frame(readYuvFrame(file, size.width, size.height));
        ASSERT_TRUE(frame);
        SetUp();
        {
            // The inner block destroys the detector before the guards are checked, so anything
            // written up to its end is covered.
            auto d = detector();
            testing::internal::CaptureStdout();
            EXPECT_FALSE(d->processFrames({frame.get()}));
            EXPECT_FALSE(d->processFrames({frame.get()}));
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_NE(out.find("frame: 0\n"), std::string::npos) << "measured as two lenses: " << out;
        }
        EXPECT_EQ(MatGuard::broken(), 0) << "written up to " << MatGuard::worstOverrun() << " bytes past a picture";
    }
}

// A frame no lens circle fits in (a line of pixels, a strip) is refused
// before it is converted or measured, and counts as a frame without one.
TEST_F(ProfileDetectorTest, FramesOfNoLensShapeAreRefusedBeforeAnyWork)
{
    // The last number is how many frames go in per call. The 12x12 entry is square but far too
    // small, so size is tested as well as proportion, and the two-frame entry covers the path for
    // one lens per frame.
    const struct {
        int w, h, frames;
    } shapes[] = {{16384, 2, 1}, {2, 16384, 1}, {8192, 512, 1}, {16384, 2, 2}, {12, 12, 4}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.w) + "x" + std::to_string(shape.h));
        FramePtr f(av_frame_alloc());
        f->width = shape.w;
        f->height = shape.h;
        f->format = AV_PIX_FMT_YUV420P;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        // Plane 0 is luma at full height, while the two chroma planes of YUV420P have half as many
        // rows, rounded up. Filling everything with 128 gives an even grey.
        for (int p = 0; p < 3; ++p)
            memset(f->data[p], 128, size_t(f->linesize[p]) * size_t(p == 0 ? shape.h : (shape.h + 1) / 2));
        SetUp();
        auto d = detector();
        rusage before{};
        // Taken after the detector has loaded its data, so that memory is not charged to the
        // frames.
        getrusage(RUSAGE_SELF, &before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(runToEnd(d.get(), QVector<AVFrame *>(shape.frames, f.get())),
                  LensProfileDetector::kNoCircleLimit + 1);
        const std::string out = testing::internal::GetCapturedStdout();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // The detector prints these messages when it measures a picture, so silence shows that the
        // frame was turned away beforehand.
        EXPECT_EQ(out.find("No circles"), std::string::npos) << "measured: " << out;
        EXPECT_EQ(out.find("frame: "), std::string::npos) << "measured: " << out;
        // ru_maxrss is a high-water mark in kB on Linux and never falls, so the difference shows
        // only growth beyond the earlier peak. The bound is 64 MB.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB more at the peak";
        EXPECT_EQ(source->profileNamesSnapshot().value(0), "VozarIva");
    }
}

namespace {

// The circle a detection stored for lens `i`, in pixel-index coordinates
// of the frame and as its rim radius.
struct Found {
    double cx, cy, r;
};

// Undoes both storage forms so they can be compared with the scene. A relative centre of 1263.1 /
// 2560 becomes 1262.6 again once the half pixel is taken off, and the radius is the mean of the
// two axes. For a pair, a rim of 655 is stored as about 620.5 and multiplied back by 95 / 90.
Found foundLens(const ProfilePtr &p, int i, int width, int height)
{
    const Semisphere &lens = p->lenses[i];
    if (lens.relative)
        return {lens.rel_cx * width - 0.5, lens.rel_cy * height - 0.5,
                0.5 * (lens.rad_x * width + lens.rad_y * height)};
    // A lens pair stores its 90-degree radius, 90/95 of its rim's.
    return {lens.cx - 0.5, lens.cy - 0.5, lens.radius * 95.0 / 90.0};
}

} // namespace

// Scenes at night through 200-degree lenses whose circles are not centred,
// with soft rims, noise and an H.264 round trip, at sizes of their own: a
// dark one (ground near black: the lower half of each circle shows no rim)
// and a dim one. The detector either finds each circle to within a few
// pixels or says it found no profile and leaves the source on the template;
// it never stores a circle far off.
TEST_F(ProfileDetectorTest, NightScenesAreMeasuredWithinPixelsOrRefused)
{
    const std::vector<NightLens> pair = {{700.3, 735.6, 655.0, 0}, {2148.2, 704.4, 655.0, 180}};
    // Circles larger than the frame's height, cut at the top and bottom.
    const std::vector<NightLens> cut = {{760.4, 700.2, 800.0, 0}, {2300.7, 790.5, 800.0, 180}};
    const std::vector<NightLens> single = {{1262.6, 716.2, 690.0, 0}};
    const struct {
        const char *name;
        NightScene scene;
        const char *detected; // the profile a detection makes
    } scenes[] = {
        {"dark pair", {2880, 1440, pair, 1.0, 0.04}, "_a720"},
        {"dim pair", {2880, 1440, pair, 0.7, 0.7}, "_a720"},
        // Fitted 48 px off in centre without the rim's evidence.
        {"dark pair, cut, soft and coarse", {3072, 1536, cut, 0.6, 0.12, 20.0, 24, 36}, "_a720"},
        {"dark single", {2560, 1440, single, 1.0, 0.04}, "_a360"},
        {"dim single", {2560, 1440, single, 0.7, 0.7}, "_a360"},
    };
    int measured = 0;
    for (const auto &s : scenes) {
        SCOPED_TRACE(s.name);
        const QString file = makeNightScene(fixtureDir(), s.scene);
        ASSERT_FALSE(file.isEmpty());
        FramePtr frame(readYuvFrame(file, s.scene.width, s.scene.height));
        ASSERT_TRUE(frame);
        SetUp();
        auto d = detector();
        // Has to exist before the detector runs, because the refusal is looked for in what was
        // logged meanwhile.
        LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_GT(runToEnd(d.get(), {frame.get()}), 0);
        testing::internal::GetCapturedStdout();
        // The template's name in first place marks a refusal. That is an accepted outcome,
        // provided the log says so.
        if (source->profileNamesSnapshot().value(0) == "VozarIva") {
            EXPECT_TRUE(log.containsText("no profile found")) << "a refusal is said";
            continue;
        }
        ++measured;
        const ProfilePtr p = source->currentProfile();
        ASSERT_TRUE(p->name.startsWith(s.detected)) << "stored \"" << p->name.toStdString() << "\"";
        // Lenses are compared index by index, so a pair must be stored in the order in which the
        // scene lists it.
        for (size_t i = 0; i < s.scene.lenses.size(); ++i) {
            const NightLens &want = s.scene.lenses[i];
            const Found got = foundLens(p, int(i), s.scene.width, s.scene.height);
            EXPECT_NEAR(got.cx, want.cx, 3.0) << i;
            EXPECT_NEAR(got.cy, want.cy, 3.0) << i;
            EXPECT_NEAR(got.r, want.r, 3.0) << i;
        }
    }
    // The split is printed and not asserted, because measuring and refusing are both allowed for
    // each scene.
    std::cout << measured << " of " << std::size(scenes) << " night scenes measured, the rest refused" << std::endl;
}
