// Lens profiles and accelerometer records from the stream, the default
// profile fallback, the detector feed, lens-mesh updates and the strategy
// chosen for the cylinder, sphere and headset views.
#include "../render/RenderTestUtil.h"
#include "ScriptedPipeline.h"
#include "core/Config.h"
#include "core/SettingsBackup.h"
#include "player/GLItem.h"
#include "render/CylinderRenderController.h"
#include "render/MeshRenderer.h"
#include "render/OculusRenderController.h"
#include "render/PlainRenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Builds the smallest config these tests need: one source and one user profile, "cam". The profile
// argument decides which record the source starts with: "_e" picks the built-in one, "cam" the one
// defined here. Neither argument is escaped, so both must be valid as XML attribute values.
QByteArray configText(const char *profile, const char *orientation)
{
    return QByteArray("<config><sources><source name=\"s\" uid=\"1\" profile=\"") + profile + "\" orientation=\""
        + orientation
        + "\"><url>x.ts</url></source></sources>"
          "<profiles><profile name=\"cam\"><camera type=\"pano\"/></profile></profiles></config>";
}

// The geometry text goes in as raw attributes, so a caller can choose pixel values, relative units
// or deliberately bad numbers. The angles are fixed at 30 and 60 degrees, and the two-argument
// arg() fills both places in one pass.
QString lensProfile(const QString &geometry, const QString &view = QStringLiteral("pano_cylinder"))
{
    return QStringLiteral("<profile name=\"x\"><camera type=\"%1\" phi=\"30\" theta=\"60\"/>"
                          "<semisphere><geometry %2/></semisphere></profile>")
        .arg(view, geometry);
}

// Gives every test a drawer with one source and a scripted pipeline in place of a real one. Tests
// push records straight into the drawer through send() and accel(), then read the result from the
// source, the drawer or the captured log.
class DrawerMetadata : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the item and its drawer are set up for use with the GL
        // context. load() runs while drawer is still null, so it only fills source; the drawer
        // gets that source by hand a few lines further down.
        zdtest::GLContextTest::SetUp();
        load("_e", "brenn_wall_v1");
        item = std::make_unique<GLItem>();
        drawer = item->drawer();
        item->viewport()->setRect(0, 0, 800, 400);
        drawer->m_source = source;
        pipeline = new ScriptedPipeline;
        GLDrawerTestAccess::attach(drawer, pipeline);
    }
    // Takes things down in reverse: the controller and the pipeline leave the drawer before the
    // item that provides the drawer is destroyed, and the base class comes last. Config is shared
    // by the whole process, so the headset flag has to be switched off or it would carry over into
    // the next test.
    void TearDown() override
    {
        GLDrawerTestAccess::setMainController(drawer, nullptr);
        delete GLDrawerTestAccess::detach(drawer);
        item.reset();
        Config::instance()->setOculusEnabled(false);
        zdtest::GLContextTest::TearDown();
    }
    // Replaces the whole configuration and takes its first source. Called in the middle of a test,
    // it also hands the new source to the drawer, which is how tests switch the source or its
    // mount.
    void load(const char *profile, const char *orientation)
    {
        Config::instance()->loadFromString(configText(profile, orientation).constData());
        source = Config::instance()->sourceAt(0);
        if (drawer)
            drawer->m_source = source;
    }
    // Delivers one profile record synchronously, as if it had arrived with a frame. The record
    // lives on the stack, so it is valid only during the call. The number is what the drawer goes
    // by when it decides whether a profile is new.
    void send(int number, const QString &text)
    {
        ProfileData record;
        record.profileNumber = number;
        record.profileText = text;
        drawer->onExtendedFrameData(&record);
    }
    // Uses the same entry point as send(), with x, y and z passed on exactly as given, so zero,
    // NaN and huge readings reach the drawer unfiltered.
    void accel(float x, float y, float z)
    {
        AccelerometerData record;
        record.x = x;
        record.y = y;
        record.z = z;
        drawer->onExtendedFrameData(&record);
    }
    // Asks the source for its current profile each time, because applying a stream profile makes
    // the source point to another record.
    QString profileName() const { return source->currentProfile()->name; }

    SourcePtr source;
    std::unique_ptr<GLItem> item;
    GLDrawer *drawer = nullptr;
    ScriptedPipeline *pipeline = nullptr;
};

} // namespace

TEST_F(DrawerMetadata, StreamProfileAppliedOncePerNumber)
{
    zdtest::render::LogCapture log;
    // Set up before the first record is sent, so that no signal is missed. Only the total is
    // checked, at the end of the test.
    QSignalSpy detected(item.get(), &GLItem::profileDetected);
    const QString text = lensProfile("cx=\"480\" cy=\"480\" radius=\"455\"");

    send(0, text); // the initial number: nothing new
    EXPECT_EQ(profileName(), "_e");
    send(5, text);
    send(5, text);
    EXPECT_EQ(log.messages().filter("apply profile from network").size(), 1);
    EXPECT_TRUE(
        log.contains("virtual void GLDrawer::onExtendedFrameData(ExtendedFrameData*): apply profile from network"));
    // "_e" is taken by the built-in record: stored under the next free name.
    EXPECT_EQ(profileName(), "_e_01");
    EXPECT_FLOAT_EQ(source->currentProfile()->lenses[0].radius, 455.0f);
    EXPECT_EQ(drawer->m_viewType, VIEW_CYLINDER) << "the view follows the stream's profile";
    EXPECT_NE(dynamic_cast<CylinderRenderController *>(drawer->mainController()), nullptr);
    // The profile text gives phi in degrees and the drawer keeps radians: 30 becomes about 0.5236.
    EXPECT_NEAR(drawer->m_phi, 30.0f * M_PI / 180.0f, 1e-5);

    // A new number replaces the derived record in place.
    send(6, lensProfile("cx=\"480\" cy=\"480\" radius=\"300\""));
    EXPECT_EQ(profileName(), "_e_01");
    EXPECT_FLOAT_EQ(Config::instance()->getProfile("_e_01")->lenses[0].radius, 300.0f);
    // A lookup of an unknown name must still return a record, since the result is dereferenced
    // here. The name is therefore compared to show that number 6 did not create a second derived
    // profile.
    EXPECT_NE(Config::instance()->getProfile("_e_02")->name, "_e_02");
    // One signal for each applied number, 5 and 6, and none for the repeated 5 or the initial 0.
    // The wait allows for signals that arrive after the call that caused them.
    EXPECT_TRUE(zdtest::waitFor([&] { return detected.size() == 2; }, 5000));
}

TEST_F(DrawerMetadata, StreamProfileIgnoredWithoutEmbeddedProfile)
{
    // The source now names a profile of its own instead of "_e". The record sent below is a valid
    // one with a new number, so the source's profile is the only reason left to ignore it.
    load("cam", "brenn_wall_v1");
    zdtest::render::LogCapture log;
    send(5, lensProfile("cx=\"480\" cy=\"480\" radius=\"455\""));
    EXPECT_EQ(profileName(), "cam");
    EXPECT_FALSE(log.contains("apply profile from network"));
}

TEST_F(DrawerMetadata, HostileStreamProfilesAreRefused)
{
    // Opens and closes 1000 elements in balance, so the text is well-formed and only its depth is
    // unusual.
    QString deep;
    for (int i = 0; i < 1000; ++i)
        deep += "<a>";
    for (int i = 0; i < 1000; ++i)
        deep += "</a>";
    // The bulk sits inside a comment, so this is well-formed XML too, of a little over 10 MB.
    const QString huge = "<profile name=\"x\"><!--" + QString(10 * 1024 * 1024, 'x') + "--></profile>";
    struct Case {
        const char *what;
        QString text;
    };
    const Case cases[] = {
        {"NaN radius", lensProfile("cx=\"480\" cy=\"480\" radius=\"NaN\"")},
        {"infinite centre", lensProfile("cx=\"-inf\" cy=\"480\" radius=\"400\"")},
        {"overflowing number", lensProfile("cx=\"1e999\" cy=\"480\" radius=\"400\"")},
        {"negative radius", lensProfile("cx=\"480\" cy=\"480\" radius=\"-5\"")},
        {"negative relative size",
         lensProfile("units=\"relative\" cx=\"0.5\" cy=\"0.5\" rad_x=\"-0.2\" rad_y=\"0.4\"")},
        // A lens circle of no size leaves its half of the view black.
        {"zero radius", lensProfile("cx=\"480\" cy=\"480\" radius=\"0\"")},
        {"zero relative size", lensProfile("units=\"relative\" cx=\"0.5\" cy=\"0.5\" rad_x=\"0\" rad_y=\"0.4\"")},
        {"10 MB of XML", huge},
        {"1000 nested elements", "<profile name=\"x\">" + deep + "</profile>"},
        {"broken XML", "<profile name=\"x\"><camera type=\"pano\""},
        {"not a profile", "<config/>"},
        {"output settings", "<profile name=\"x\"><unwrap_settings enabled=\"true\" width=\"100000\"/></profile>"},
    };
    // Raised before each send, so the twelve cases use 11 to 22. Each needs a number of its own,
    // because a repeated one could be skipped as already seen and would then prove nothing about
    // its text.
    int number = 10;
    for (const Case &c : cases) {
        // A fresh capture for each case keeps the messages of earlier cases out of the checks.
        zdtest::render::LogCapture log;
        send(++number, c.text);
        EXPECT_EQ(profileName(), "_e") << c.what;
        EXPECT_TRUE(log.contains(QStringLiteral("Profile %1 from network refused").arg(number))) << c.what;
        EXPECT_FALSE(log.contains("apply profile from network")) << c.what;
    }
    // The last case asks for output settings with enabled="true". These belong to the global
    // configuration, and a profile from the stream must not change them.
    EXPECT_FALSE(Config::instance()->unwrapSettings().enabled);
    // A good profile after them is still applied.
    send(++number, lensProfile("cx=\"480\" cy=\"480\" radius=\"400\""));
    // Number 23 gets the first derived name, so the refused texts before it did not use that name
    // up.
    EXPECT_EQ(profileName(), "_e_01");
}

// A stream alternating two profile numbers (two cameras' records spliced, a
// camera switching back and forth) applies each once for its source, and the
// profiles are stored at most once per change, not with every frame.
TEST_F(DrawerMetadata, AlternatingStreamProfilesApplyAndSaveOncePerNumber)
{
    zdtest::render::LogCapture log;
    const QString wide = lensProfile("cx=\"480\" cy=\"480\" radius=\"455\"");
    const QString narrow = lensProfile("cx=\"480\" cy=\"480\" radius=\"300\"");
    // Read before the loop so that the check at the end works on the difference, whatever the
    // value was when the test began.
    const int savesBefore = SettingsBackup(QStringLiteral("profiles")).nv();
    // Even frames send number 7 with radius 455, odd frames number 8 with radius 300. Frame 0
    // applies 7, frame 1 applies 8, and the other 38 change nothing. That is why the radius stays
    // at 300 even though 7 keeps coming back.
    for (int frame = 0; frame < 40; ++frame) {
        send(frame % 2 ? 8 : 7, frame % 2 ? narrow : wide);
        QThreadPool::globalInstance()->waitForDone(); // no save can cover a later one
    }
    EXPECT_EQ(log.messages().filter("apply profile from network").size(), 2);
    EXPECT_EQ(profileName(), "_e_01");
    EXPECT_FLOAT_EQ(source->currentProfile()->lenses[0].radius, 300.0f);
    // An upper bound, not an exact count: two changes may be covered by fewer saves, but repeated
    // frames must not add more.
    EXPECT_LE(SettingsBackup(QStringLiteral("profiles")).nv() - savesBefore, 2);

    // Another source starts afresh.
    load("_e", "brenn_wall_v1");
    // Number 7 was already applied for the previous source. The count rising from 2 to 3 shows
    // that the numbers seen are forgotten when the source changes.
    send(7, wide);
    EXPECT_EQ(log.messages().filter("apply profile from network").size(), 3);

    // A stream that keeps inventing numbers is followed only so far.
    for (int number = 100; number < 100 + 3 * GLDrawer::kMaxStreamProfileNumbers; ++number)
        send(number, number % 2 ? narrow : wide);
    // Number 7 above already took one of the new source's places, so kMaxStreamProfileNumbers - 1
    // of the invented numbers are applied. Added to the 3 counted before, that gives 2 +
    // kMaxStreamProfileNumbers.
    EXPECT_EQ(log.messages().filter("apply profile from network").size(), 2 + GLDrawer::kMaxStreamProfileNumbers);
    // The notice about the limit appears once, although far more numbers than one are turned away;
    // otherwise such a stream would fill the log.
    EXPECT_EQ(log.messages().filter("more than").size(), 1);
}

TEST_F(DrawerMetadata, DefaultProfileWhenTheStreamBringsNone)
{
    zdtest::render::LogCapture log;
    // Radius 420 is used nowhere else in this test, so finding it in the current profile later
    // proves that the default profile was the one applied.
    item->setDefaultProfile(lensProfile("cx=\"480\" cy=\"480\" radius=\"420\"", "pano"));
    GLDrawerTestAccess::checkDefaultProfile(drawer);
    EXPECT_EQ(profileName(), "_e") << "one video stream: no fallback";
    // The second stream is the only thing that changes between the two calls, so the fallback
    // depends on the stream count.
    pipeline->streams = 2;
    GLDrawerTestAccess::checkDefaultProfile(drawer);
    EXPECT_TRUE(log.contains("Profile from video not detected, use default profile!"));
    EXPECT_EQ(profileName(), "_e_01");
    EXPECT_FLOAT_EQ(source->currentProfile()->lenses[0].radius, 420.0f);
}

TEST_F(DrawerMetadata, AccelerometerTurnsTheUpVectorOfAutoMountsOnly)
{
    // M = Rx(-90) Ry(90) takes v = (-x, -y, z) to (v.z, -v.x, -v.y), so a
    // reading (x, y, z) becomes the up vector (z, x, y) normalised.
    load("_e", "brenn_wall_v1");
    // At frame count 0 a reading is taken over at once; later ones start an animation towards the
    // target. Using 0 here means an accepted reading would show in the up vector immediately.
    GLDrawerTestAccess::setFramesSinceOpen(drawer, 0);
    const QVector3D before = GLDrawerTestAccess::up(drawer);
    accel(0, 0, 1);
    EXPECT_EQ(GLDrawerTestAccess::up(drawer), before) << "not the automatic orientation";

    load("_e", "auto");
    ASSERT_EQ(source->orientationIndex(), 12);
    // The reading (0, 0, 1) becomes (1, 0, 0) by the rule above. This is the first record that
    // counts: the one sent under the fixed mount was not kept, which is why the next reading is
    // number two.
    accel(0, 0, 1);
    EXPECT_TRUE(qFuzzyCompare(GLDrawerTestAccess::up(drawer), QVector3D(1, 0, 0)));

    // After the first frame: fewer than five records give the newest value,
    // five or more the median of the last five per axis.
    GLDrawerTestAccess::setFramesSinceOpen(drawer, 3);
    accel(1, 0, 0); // 2 records: newest = (1, 0, 0) -> (0, 1, 0)
    EXPECT_TRUE(GLDrawerTestAccess::upAnimating(drawer));
    EXPECT_TRUE(qFuzzyCompare(GLDrawerTestAccess::upTarget(drawer), QVector3D(0, 1, 0)));
    // The up vector moves a tenth of the remaining way per shown frame.
    const QVector3D start = GLDrawerTestAccess::up(drawer);
    const QVector3D target = GLDrawerTestAccess::upTarget(drawer);
    // From (1, 0, 0) towards (0, 1, 0) the first step gives (0.9, 0.1, 0). Vectors on the way are
    // not normalised, so their length can drop below 1.
    drawer->stepUpVectorAnimation();
    EXPECT_TRUE(qFuzzyCompare(GLDrawerTestAccess::up(drawer), start + 0.1f * (target - start)));
    // Runs the animation to its end. The limit of 1000 steps turns an animation that never stops
    // into a failure instead of a hang. The exact comparison after it requires the last step to
    // land on the target itself, not merely near it.
    auto settle = [&] {
        for (int i = 0; i < 1000 && GLDrawerTestAccess::upAnimating(drawer); ++i)
            drawer->stepUpVectorAnimation();
        ASSERT_FALSE(GLDrawerTestAccess::upAnimating(drawer));
    };
    settle();
    EXPECT_EQ(GLDrawerTestAccess::up(drawer), QVector3D(0, 1, 0));

    accel(0, 0, 1);
    accel(0, 0, 1);
    settle();
    // This fifth record switches the rule from newest value to median. Under the old rule it would
    // have pulled the target towards (1, 5, 0); as a single outlier among five it now has no
    // effect.
    accel(5, 0, 1); // newest (5, 0, 1); median of x 0 1 0 0 5 and z 1 0 1 1 1 -> (0, 0, 1)
    EXPECT_FALSE(GLDrawerTestAccess::upAnimating(drawer)) << "the median did not move";
    EXPECT_EQ(GLDrawerTestAccess::up(drawer), QVector3D(1, 0, 0));

    // Changes below 0.1 are ignored; broken records too.
    const QVector3D settled = GLDrawerTestAccess::up(drawer);
    ASSERT_FALSE(GLDrawerTestAccess::upAnimating(drawer));
    // Five equal readings fill the whole median window and push the outlier out. The median is
    // then (0.04, 0, 1), which gives about (1, 0.04, 0), only 0.04 away from the current vector.
    for (int i = 0; i < 5; ++i)
        accel(0.04f, 0, 1);
    EXPECT_FALSE(GLDrawerTestAccess::upAnimating(drawer));
    // Neither this reading nor the zero one below has a direction that could be normalised, so the
    // up vector must stay as it is.
    accel(std::nanf(""), 0, 1);
    accel(0, 0, 0);
    EXPECT_FALSE(GLDrawerTestAccess::upAnimating(drawer));
    EXPECT_EQ(GLDrawerTestAccess::up(drawer), settled);

    // The headset mode ignores them.
    Config::instance()->setOculusEnabled(true);
    // Back at frame count 0, this reading would move the up vector to (0, 1, 0) at once if the
    // headset mode let it through.
    GLDrawerTestAccess::setFramesSinceOpen(drawer, 0);
    accel(1, 0, 0);
    EXPECT_EQ(GLDrawerTestAccess::up(drawer), settled);
}

// Readings at the edge of "no direction" (the float next to the smallest
// accepted length, denormals, the largest floats) leave a unit up vector,
// on the first frame and after it.
TEST_F(DrawerMetadata, AccelerometerReadingsAtTheLimitsKeepAUnitUpVector)
{
    load("_e", "auto");
    const float tiny = 1e-6f; // just below 1e-6 in double
    // Squared in float, 1e-40 underflows to zero and 3e38 overflows to infinity, so a plain float
    // length would be useless for dividing. The ordinary reading at the end checks that normal
    // input still works after the extreme ones.
    const float cases[][3] = {
        {0, 0, tiny}, {tiny, 0, 0}, {0, tiny, 0}, {1e-40f, 0, 1e-40f}, {3e38f, 3e38f, -3e38f}, {0, 0, 1},
    };
    for (const int frames : {0, 3}) {
        for (const auto &c : cases) {
            GLDrawerTestAccess::setFramesSinceOpen(drawer, frames);
            accel(c[0], c[1], c[2]);
            // The animation has to finish before the length is measured, because the steps in
            // between are shorter than a unit vector: (0.9, 0.1, 0) has a length of about 0.906.
            for (int i = 0; i < 1000 && GLDrawerTestAccess::upAnimating(drawer); ++i)
                drawer->stepUpVectorAnimation();
            const QVector3D up = GLDrawerTestAccess::up(drawer);
            EXPECT_NEAR(up.length(), 1.0f, 1e-4f) << c[0] << " " << c[1] << " " << c[2] << " after " << frames;
        }
    }
}

namespace {

class CountingSemispheres : public SemispheresRenderController {
public:
    explicit CountingSemispheres(BaseDrawer *d)
        : SemispheresRenderController(d, false, false)
    {}
    // Replaces the base method without calling it, so no mesh is rebuilt; only the part indices
    // are noted, in call order. The size check runs on every update, whichever lens index caused
    // it.
    void updateLensMesh(int part, int w, int h) override
    {
        updated.append(part);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 960);
    }
    QVector<int> updated;
};

class CountingDetector : public ProfileDetector {
public:
    // Answers false twice and true from the third call on, which tells the drawer that detection
    // is over. The frames are never looked at, so empty ones will do.
    bool processFrames(const QVector<AVFrame *> &) override { return ++calls >= 3; }
    int calls = 0;
};

} // namespace

TEST_F(DrawerMetadata, LensMeshUpdatesByIndex)
{
    auto *c = new CountingSemispheres(drawer);
    GLDrawerTestAccess::setMainController(drawer, c);
    struct Case {
        int lens;
        QVector<int> parts;
    };
    // 0 and 1 name one lens each. An index outside that range, on either side, updates both parts
    // in ascending order.
    for (const Case &k : {Case{7, {0, 1}}, Case{-1, {0, 1}}, Case{1, {1}}, Case{0, {0}}}) {
        // The same controller serves all cases, so the list has to be emptied or the parts of
        // earlier cases would be counted again.
        c->updated.clear();
        drawer->updateLensMeshes(k.lens);
        EXPECT_EQ(c->updated, k.parts) << k.lens;
    }
}

TEST_F(DrawerMetadata, FourFrameDetectionPreparesItsRecordsOnce)
{
    auto *detector = new CountingDetector;
    detector->source = source.get();
    GLDrawerTestAccess::setDetector(drawer, detector);
    // A frame without picture data is enough here. It is listed four times below but remains a
    // single allocation, so it is freed once at the end.
    AVFrame *f = av_frame_alloc();
    const QVector<AVFrame *> four{f, f, f, f};
    GLDrawerTestAccess::feedDetector(drawer, four);
    // Holding this pointer keeps the record alive and lets the second feed be compared by
    // identity: a record prepared again would be another object even with equal values.
    const ProfilePtr prepared = source->currentProfile();
    ASSERT_EQ(prepared->cylSensors.size(), 4);
    const CylSensor &s = prepared->cylSensors.at(0);
    EXPECT_FLOAT_EQ(s.cx, 0.5f);
    EXPECT_FLOAT_EQ(s.rad_x, 0.66f);
    EXPECT_FLOAT_EQ(s.rad_y, 0.62f);
    EXPECT_EQ(s.polyfit.coefficients[0].size(), 6);
    GLDrawerTestAccess::feedDetector(drawer, four);
    EXPECT_EQ(source->currentProfile(), prepared) << "prepared once per detection, not per frame set";
    // Read before the third feed, after which the drawer no longer has the detector.
    EXPECT_EQ(detector->calls, 2);
    GLDrawerTestAccess::feedDetector(drawer, four); // detection over
    EXPECT_FALSE(GLDrawerTestAccess::hasDetector(drawer));
    av_frame_free(&f);
}

TEST_F(DrawerMetadata, StrategyByViewTypeAndHeadsetWrap)
{
    struct Case {
        int viewType;
        bool headset;
        const char *expected;
    };
    // The plain view stays plain even with the headset on; the panorama, cylinder and sphere views
    // get wrapped.
    const Case cases[] = {
        {VIEW_CYLINDER, false, "cylinder"}, {VIEW_SINGLE_SPHERE, false, "sphere"},
        {VIEW_PLAIN, true, "plain"},        {VIEW_PANO, true, "headset"},
        {VIEW_CYLINDER, true, "headset"},   {VIEW_SINGLE_SPHERE, true, "headset"},
    };
    for (const Case &c : cases) {
        Config::instance()->setOculusEnabled(c.headset);
        GLDrawerTestAccess::setViewType(drawer, c.viewType);
        GLDrawerTestAccess::createRenderController(drawer);
        RenderController *m = drawer->mainController();
        QString kind = "plain";
        // The order of these casts matters. A sphere controller also passes as a cylinder
        // controller, so the sphere has to be tried first or it would be reported as "cylinder".
        // The plain kind is the starting value and is confirmed by its type in the last branch.
        if (auto *o = dynamic_cast<OculusRenderController *>(m)) {
            kind = "headset";
            EXPECT_EQ(o->outputWidth(), 960);
            EXPECT_EQ(o->outputHeight(), 1080);
            ASSERT_NE(o->output(), nullptr);
            EXPECT_EQ(o->output()->type(), 7);
            EXPECT_NE(o->inner(), nullptr);
        } else if (dynamic_cast<SphereRenderController *>(m)) {
            kind = "sphere";
            EXPECT_EQ(static_cast<SphereRenderController *>(m)->parts, 1);
        } else if (auto *cyl = dynamic_cast<CylinderRenderController *>(m)) {
            kind = "cylinder";
            EXPECT_EQ(cyl->parts, 2);
        } else {
            EXPECT_NE(dynamic_cast<PlainRenderController *>(m), nullptr);
        }
        EXPECT_EQ(kind, c.expected) << "view type " << c.viewType << " headset " << c.headset;
    }
}

TEST_F(DrawerMetadata, ViewSetUpMatchesPartsToStreamsAndTheHeadsetMode)
{
    struct Step {
        int viewType, streams;
        bool headset;
        bool sphere;
        int parts;
    };
    // The steps run in sequence on one drawer, so each also tests the change from the one before:
    // more streams, headset on, headset off, another view type, and finally fewer streams together
    // with the headset.
    const Step steps[] = {
        {VIEW_CYLINDER, 1, false, false, 1},     {VIEW_CYLINDER, 2, false, false, 2},
        {VIEW_CYLINDER, 2, true, false, 2},      {VIEW_CYLINDER, 2, false, false, 2},
        {VIEW_SINGLE_SPHERE, 2, false, true, 2}, {VIEW_SINGLE_SPHERE, 1, true, true, 1},
    };
    // Gives the drawer a main controller before the loop, so that even the first step sets up a
    // view that already has one.
    GLDrawerTestAccess::setViewType(drawer, VIEW_CYLINDER);
    GLDrawerTestAccess::createRenderController(drawer);
    for (const Step &s : steps) {
        Config::instance()->setOculusEnabled(s.headset);
        GLDrawerTestAccess::setViewType(drawer, s.viewType);
        pipeline->streams = s.streams;
        GLDrawerTestAccess::setupView(drawer);
        RenderController *m = drawer->mainController();
        auto *wrapper = dynamic_cast<OculusRenderController *>(m);
        EXPECT_EQ(wrapper != nullptr, s.headset) << s.viewType << "/" << s.streams;
        // With the headset on, the view sits inside the wrapper, so the part count is read from
        // the inner controller. The cast to cylinder accepts both views, and the next check tells
        // the sphere apart.
        auto *view = dynamic_cast<CylinderRenderController *>(wrapper ? wrapper->inner() : m);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(dynamic_cast<SphereRenderController *>(view) != nullptr, s.sphere);
        EXPECT_EQ(view->parts, s.parts) << s.viewType << "/" << s.streams;
    }
}

// Leaving the headset mode while the source plays: the view is drawn again
// with the whole viewport's aspect and from the centre, not from the last
// eye's place.
TEST_F(DrawerMetadata, LeavingTheHeadsetModeRestoresTheSingleCamera)
{
    Config::instance()->oculusOffset = 0.064f;
    const float offsetBefore = Config::instance()->oculusOffset;
    Config::instance()->setOculusEnabled(true);
    GLDrawerTestAccess::setViewType(drawer, VIEW_SINGLE_SPHERE);
    GLDrawerTestAccess::createRenderController(drawer);
    ASSERT_NE(dynamic_cast<OculusRenderController *>(drawer->mainController()), nullptr);
    zdtest::render::FramePtr grey = zdtest::render::rgbFrame(64, 32, [](int, int) {
        return std::array<uint8_t, 3>{128, 128, 128};
    });
    // The controller gets a bare pointer, so grey has to stay in scope while the frame is in use.
    drawer->mainController()->setFrames(-1, {grey.get()}, true);
    {
        zdtest::render::Target target(800, 400);
        // Drawing the headset view is what changes the shared camera: each eye gets half of the
        // 800 pixel width, hence the aspect factor 0.5, and the translation is left at an eye's
        // position.
        drawer->mainController()->render();
    }
    // These two asserts make sure there is something to restore. If the camera were untouched
    // here, the checks after the switch would pass without testing anything.
    ASSERT_FLOAT_EQ(item->viewport()->camera.aspectFactor, 0.5f);
    ASSERT_NE(drawer->m_translation, QVector3D());

    Config::instance()->setOculusEnabled(false);
    // Goes through the view set-up rather than creating a controller directly, since this is the
    // path that has to notice the changed flag and reset the camera.
    GLDrawerTestAccess::setupView(drawer);
    ASSERT_EQ(dynamic_cast<OculusRenderController *>(drawer->mainController()), nullptr);
    EXPECT_FLOAT_EQ(item->viewport()->camera.aspectFactor, 1.0f);
    EXPECT_EQ(drawer->m_translation, QVector3D());
    Config::instance()->oculusOffset = offsetBefore;
}

// The sphere's preview picture samples the main strategy's textures; a view
// set-up that replaces that strategy (more streams, headset mode) must not
// leave the preview pointing at the old one's.
TEST_F(DrawerMetadata, PreviewFollowsTheStrategyTheViewSetUpReplaces)
{
    GLDrawerTestAccess::setViewType(drawer, VIEW_SINGLE_SPHERE);
    GLDrawerTestAccess::createRenderController(drawer);
    zdtest::render::FramePtr grey = zdtest::render::rgbFrame(64, 32, [](int, int) {
        return std::array<uint8_t, 3>{128, 128, 128};
    });
    GLDrawerTestAccess::showPreview(drawer);

    struct Step {
        int streams;
        bool headset;
    };
    // Starting from one stream without the headset, the steps switch the headset on, switch it off
    // again and then add a second stream. Each gives the set-up a reason to replace the main
    // strategy while the preview still uses its textures.
    for (const Step s : {Step{1, true}, Step{1, false}, Step{2, false}}) {
        // A frame shown, then the preview made from its textures.
        drawer->mainController()->setFrames(-1, {grey.get()}, true);
        GLDrawerTestAccess::updatePreview(drawer);
        // Without a preview at this point the step would end at the early continue below and check
        // nothing.
        ASSERT_NE(GLDrawerTestAccess::preview(drawer), nullptr);
        pipeline->streams = s.streams;
        Config::instance()->setOculusEnabled(s.headset);
        GLDrawerTestAccess::setupView(drawer);
        const RenderController *view = drawer->mainController();
        // In headset mode the textures to compare with are those of the wrapped strategy, so the
        // wrapper is taken off first.
        if (auto *wrapper = dynamic_cast<const OculusRenderController *>(view))
            view = wrapper->inner();
        ASSERT_NE(view, nullptr);
        const RenderController *preview = GLDrawerTestAccess::preview(drawer);
        // Dropping the preview during the set-up is as good as renewing it, because no old texture
        // can be sampled then.
        if (!preview)
            continue;
        for (const MeshRenderer *mesh : preview->meshList())
            EXPECT_TRUE(!mesh->textureController || view->textureList().contains(mesh->textureController))
                << "the preview samples a texture of a strategy that is gone (" << s.streams << " streams)";
    }
}
