// Render strategies against a plain drawer: frame-to-part order, texture
// controllers and their sharing, lens-mesh rebuilds, the seam corrector's
// life cycle and the two-lens geometry completion.
#include "RenderTestUtil.h"
#include "SteppedDrawer.h"
#include "render/BaseDrawer.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/MeshRenderer.h"
#include "render/PlainRenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Records what the strategy asks of its seam corrector.
struct CorrectorLog {
    int created = 0;
    int synced = 0;
    int processed = 0;
    int corrected = 0;
};

// Counts calls in a log it does not own, so the totals stay readable whatever happens to the
// corrector itself. The log has to outlive every corrector that writes to it.
class FakeCorrector : public DynamicStitchCorrector2 {
public:
    explicit FakeCorrector(CorrectorLog *log)
        : m_log(log)
    {
        ++m_log->created;
    }
    void syncWithSource(BaseDrawer *) override { ++m_log->synced; }
    void processFrame(const QVector<AVFrame *> &) override { ++m_log->processed; }
    // Not counted, so no expectation here depends on how often the factor is set.
    void setStitchThetaFactor(float) override {}
    // One call stands for one lens mesh: a processed frame set that corrects both lenses adds 2.
    void applyVertexCorrections(Vertex *, int, int) override { ++m_log->corrected; }

private:
    CorrectorLog *m_log;
};

class CountingSemispheres : public SemispheresRenderController {
public:
    explicit CountingSemispheres(BaseDrawer *d)
        : SemispheresRenderController(d, false, false)
    {}
    // Notes the part before handing on to the real rebuild, so the list shows both which meshes
    // were rebuilt and in what order, while the controller still ends up with usable meshes.
    void updateLensMesh(int part, int w, int h) override
    {
        rebuilt.append(part);
        SemispheresRenderController::updateLensMesh(part, w, h);
    }
    QVector<int> rebuilt;
    using RenderController::ensurePartFrameOrder;
};

class Strategies : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        source = std::make_shared<Source>();
        auto profile = std::make_shared<Profile>(QStringLiteral("two"), 1);
        // Two lenses side by side, each centred in its own half of the picture. The radii are
        // shares of width and height, so on a 2:1 frame they describe a circle: at 64x32, 0.24 *
        // 64 and 0.48 * 32 both give 15.36 pixels.
        for (int i = 0; i < 2; ++i) {
            profile->lenses[i].relative = true;
            profile->lenses[i].rel_cx = i ? 0.75f : 0.25f;
            profile->lenses[i].rel_cy = 0.5f;
            profile->lenses[i].rad_x = 0.24f;
            profile->lenses[i].rad_y = 0.48f;
        }
        source->profile = profile;
        // Both switches start off, so a test that is not about stitching gets no seam corrector.
        // Tests that want one turn a switch on before they set frames.
        source->dynamicSettings.sourceDynamicStitch = 0;
        source->dynamicSettings.sourceColor = 0;
        drawer.m_source = source;
        viewport.setRect(0, 0, 64, 64);
        viewport.setDrawer(&drawer);
    }
    void TearDown() override
    {
        // The factory is static and the one installed by countCorrectors() captures this fixture.
        // Left in place, it would write into a destroyed log as soon as a later test created a
        // corrector.
        DynamicStitchCorrector2::setFactory(nullptr);
        zdtest::GLContextTest::TearDown();
    }
    // Must run before the first frame set of a controller whose corrector is to be counted,
    // because that is when the corrector gets created.
    void countCorrectors()
    {
        DynamicStitchCorrector2::setFactory([this](RenderController *, BaseDrawer *, DynamicStitchSettings *,
                                                   CorrectionParams *) { return new FakeCorrector(&corrector); });
    }
    // Gives a uniform mid-grey frame: luma 128 with neutral chroma 128. Chroma planes are filled
    // for h / 2 rows, so pass an even height or the last chroma row stays unset. The fill spans
    // the whole linesize, padding included.
    static zdtest::render::FramePtr frame(int w, int h, int64_t pts = 0)
    {
        zdtest::render::FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
        for (int p = 0; p < 3; ++p)
            memset(f->data[p], 128, size_t(f->linesize[p] * (p ? h / 2 : h)));
        f->pts = pts;
        return f;
    }

    // The viewport keeps a pointer to the drawer. Members are destroyed in reverse order, so
    // declaring the drawer first keeps it alive longer than the viewport.
    zdtest::render::SteppedDrawer drawer;
    Viewport viewport;
    SourcePtr source;
    CorrectorLog corrector;
};

} // namespace

TEST_F(Strategies, FramesReachPartsInTheConfiguredOrder)
{
    // The widths tell which frame reached a part, and the timestamps tell which frame the
    // controller took its time from.
    zdtest::render::FramePtr small = frame(64, 32, 1000), large = frame(128, 64, 2000);
    struct Case {
        QList<int> order;
        int part0Width, part1Width, controllers;
    };
    // Entry i of the order names the frame that part i receives. Empty means frame i for part i,
    // {1, 0} swaps them so part 0 becomes 128 wide, and -1 leaves a part without a frame, so only
    // one controller exists. The 0 width in the last case is never compared.
    const Case cases[] = {{{}, 64, 128, 2}, {{1, 0}, 128, 64, 2}, {{1, -1}, 128, 0, 1}};
    for (const Case &c : cases) {
        source->order = c.order;
        CountingSemispheres s(&drawer);
        s.setFrames(-1, {small.get(), large.get()}, false);
        ASSERT_EQ(s.ownTextureList().size(), c.controllers);
        EXPECT_EQ(s.ownTextureList().at(0)->frameWidth, c.part0Width);
        if (c.controllers > 1) {
            EXPECT_EQ(s.ownTextureList().at(1)->frameWidth, c.part1Width);
        }
        // Stays 1000 even for {1, -1}, where no part shows the small frame: the time comes from
        // the first frame of the set, not from the frame of part 0.
        EXPECT_EQ(s.framePts, 1000);
        EXPECT_TRUE(s.hasTextures());
    }
    source->order.clear();
}

TEST_F(Strategies, OneStreamSharesAControllerAndOnlyNewSizesRebuildMeshes)
{
    CountingSemispheres s(&drawer);
    zdtest::render::FramePtr a = frame(64, 32), b = frame(64, 32), c = frame(128, 64);
    s.setFrames(-1, {a.get()}, false);
    ASSERT_EQ(s.ownTextureList().size(), 1);
    EXPECT_EQ(s.textureList().at(0), s.textureList().at(1)) << "both lenses sample the one frame";
    // Both lens meshes are built although the two parts share one controller, since each lens has
    // its own geometry on the frame.
    EXPECT_EQ(s.rebuilt, QVector<int>({0, 1}));
    s.setFrames(-1, {b.get()}, false);
    EXPECT_EQ(s.rebuilt.size(), 2) << "same size: no rebuild";
    s.setFrames(-1, {c.get()}, false);
    EXPECT_EQ(s.rebuilt, QVector<int>({0, 1, 0, 1}));
    // Two streams: a controller each.
    CountingSemispheres two(&drawer);
    // The same frame passed twice still counts as two streams: controllers follow the entries of
    // the set, not distinct pictures.
    two.setFrames(-1, {c.get(), c.get()}, false);
    ASSERT_EQ(two.ownTextureList().size(), 2);
    EXPECT_EQ(two.textureList(),
              QVector<TextureController *>({two.ownTextureList().at(0), two.ownTextureList().at(1)}));
    // Valid parts are 0 and 1. An index just outside either end yields null instead of reading
    // past the list.
    EXPECT_EQ(s.textureController(-1), nullptr);
    EXPECT_EQ(s.textureController(2), nullptr);
    EXPECT_EQ(s.partCount(), 2);
}

TEST_F(Strategies, ChromaLayoutFollowsTheFrameFormatAtTheSameSize)
{
    // A decoder that falls back between NV12 and planar output keeps the
    // picture size; the programs must read chroma the way it was stored.
    CountingSemispheres s(&drawer);
    zdtest::render::FramePtr planar = frame(64, 32);
    // NV12 has two planes: 32 rows of luma, then 16 rows holding both chroma components
    // interleaved.
    zdtest::render::FramePtr nv12 = zdtest::render::newFrame(64, 32, AV_PIX_FMT_NV12);
    memset(nv12->data[0], 128, size_t(nv12->linesize[0] * 32));
    memset(nv12->data[1], 128, size_t(nv12->linesize[1] * 16));
    // Guards the loops below, which would pass without checking anything if the list were empty.
    ASSERT_EQ(s.shaderList().size(), 2);
    // The second round switches back to NV12 after planar frames at an unchanged size, so the flag
    // has to follow the format in both directions and cannot depend on a mesh rebuild.
    for (int round = 0; round < 2; ++round) {
        s.setFrames(-1, {nv12.get()}, false);
        for (ShaderInstance *sh : s.shaderList())
            EXPECT_EQ(sh->nv12, 1.0f) << "round " << round;
        s.setFrames(-1, {planar.get()}, false);
        for (ShaderInstance *sh : s.shaderList())
            EXPECT_EQ(sh->nv12, 0.0f) << "round " << round;
    }
}

TEST_F(Strategies, SharingNeedsEnoughControllersAndDeletesOwnOnce)
{
    zdtest::render::FramePtr f = frame(64, 32);
    // Declared before the controller that borrows from it, so the borrower is destroyed first,
    // while the lent texture controllers still exist.
    CountingSemispheres owner(&drawer);
    owner.setFrames(-1, {f.get()}, false);
    PlainRenderController plain(&drawer);
    plain.setFrames(-1, {f.get()}, false);
    ASSERT_EQ(plain.ownTextureList().size(), 1);

    CountingSemispheres borrower(&drawer);
    // Never receives a frame and so has no controllers to lend. The two-part borrower must then
    // stay without textures.
    PlainRenderController tooSmall(&drawer);
    borrower.shareTextures(&tooSmall);
    EXPECT_FALSE(borrower.hasTextures());
    EXPECT_EQ(borrower.meshList().at(0)->textureController, nullptr);

    // The first call drops the controller this view made for itself. The second finds that list
    // already empty and must not delete anything again.
    plain.shareTextures(&owner);
    plain.shareTextures(&owner);
    EXPECT_TRUE(plain.isSharingTextures());
    EXPECT_TRUE(plain.ownTextureList().isEmpty());
    EXPECT_EQ(plain.meshList().at(0)->textureController, owner.textureList().at(0));
    // While borrowing, frames are not uploaded twice.
    plain.setFrames(-1, {f.get()}, false);
    EXPECT_TRUE(plain.ownTextureList().isEmpty());
}

TEST_F(Strategies, PlainWithoutViewportLeavesBlendingAlone)
{
    zdtest::render::FramePtr f = frame(64, 32);
    PlainRenderController plain(nullptr);
    plain.setFrames(-1, {f.get()}, false);
    auto *gl = zd::gl();
    // Gives the blend state a known start, so the check after the first render proves that drawing
    // without a viewport leaves it untouched.
    gl->glDisable(GL_BLEND);
    plain.render();
    EXPECT_FALSE(gl->glIsEnabled(GL_BLEND));
    plain.setViewport(&viewport);
    plain.render();
    EXPECT_TRUE(gl->glIsEnabled(GL_BLEND));
    // Uploads to part 1 fill the one controller of the flat view.
    plain.setFrames(1, {f.get(), f.get()}, false);
    EXPECT_EQ(plain.ownTextureList().size(), 1);
    EXPECT_EQ(plain.ownTextureList().first()->setCount, 1);
}

TEST_F(Strategies, SeamCorrectorLifeCycle)
{
    countCorrectors();
    zdtest::render::FramePtr f = frame(64, 32);
    // Expected counts cover two frame sets: processed grows by one per set, corrected by one per
    // set and lens, hence 2 and 4. Either switch alone is enough to create the corrector, and it
    // is created only once.
    struct Case {
        int dyn, colour;
        bool suppress;
        int lensCount;
        float s1;
        int created, processed, corrected;
    };
    const Case cases[] = {
        {0, 0, false, 2, 1, 0, 0, 0},                              // switches off: never created
        {1, 0, false, 2, 1, 1, 2, 4},                              // two frame sets, both lenses corrected
        {0, 1, false, 2, 1, 1, 2, 4}, {1, 1, true, 2, 1, 0, 0, 0}, // the unwrap preview never stitches
        {1, 1, false, 1, 1, 0, 0, 0},                              // one lens: nothing to stitch
        {1, 0, false, 2, 0, 1, 2, 0},                              // a lens without colour: processed, not applied
    };
    for (const Case &c : cases) {
        // The factory logs into the same struct for every case, so the counts have to start from
        // zero each time.
        corrector = CorrectorLog();
        source->dynamicSettings.sourceDynamicStitch = c.dyn;
        source->dynamicSettings.sourceColor = c.colour;
        // Works on a copy so that a profile already handed out is not changed. Each case writes s1
        // again, so the value of the case before does not carry over.
        auto copy = std::make_shared<Profile>(*source->currentProfile());
        copy->lenses[1].s1 = c.s1;
        source->profile = copy;
        {
            // Built after the switches and the profile are in place. The suppress flag and lens
            // count are set before the first frame set, which is when the controller decides
            // whether to create a corrector.
            SemispheresRenderController s(&drawer, false, false);
            s.suppressStitching = c.suppress;
            s.lensCount = c.lensCount;
            s.setFrames(-1, {f.get()}, false);
            s.setFrames(-1, {f.get()}, false);
            EXPECT_EQ(corrector.created, c.created) << c.dyn << c.colour << c.suppress << c.lensCount << c.s1;
            EXPECT_EQ(corrector.processed, c.processed);
            // Each processed set is preceded or followed by exactly one sync with the source, so
            // the two counts match in every case.
            EXPECT_EQ(corrector.synced, c.processed);
            EXPECT_EQ(corrector.corrected, c.corrected);
        }
    }
}

// A set the frame loop holds the seam step back for leaves the corrector,
// its schedule and the meshes' corrections alone; the next set takes it.
TEST_F(Strategies, HeldSeamStepLeavesTheCorrectorAlone)
{
    countCorrectors();
    zdtest::render::FramePtr f = frame(64, 32);
    source->dynamicSettings.sourceDynamicStitch = 1;
    source->dynamicSettings.sourceColor = 1;
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    ASSERT_EQ(corrector.processed, 1);
    const CorrectorLog before = corrector;
    // Held for one set only. The flag is cleared again before the checks so that the last set runs
    // normally.
    drawer.step.held = true;
    s.setFrames(-1, {f.get()}, false);
    drawer.step.held = false;
    EXPECT_EQ(corrector.synced, before.synced);
    EXPECT_EQ(corrector.processed, before.processed);
    EXPECT_EQ(corrector.corrected, before.corrected);
    s.setFrames(-1, {f.get()}, false);
    // One more, not two: the held set is not made up for later. The corrections likewise grow by
    // 2, one for each lens.
    EXPECT_EQ(corrector.processed, before.processed + 1);
    EXPECT_EQ(corrector.corrected, before.corrected + 2);
}

// No factory is installed here, so the switch asks for a corrector that cannot be made. Playback
// has to go on with textures and a null corrector.
TEST_F(Strategies, MissingCorrectorPlaysUnstitchedAndLogsOnce)
{
    source->dynamicSettings.sourceDynamicStitch = 1;
    zdtest::render::FramePtr f = frame(64, 32);
    zdtest::render::LogCapture log;
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    EXPECT_TRUE(log.contains("------------------ Dynamic stitching enabled -------------------------"));
    EXPECT_TRUE(log.contains("------------------ Color correction disabled -------------------------"));
    EXPECT_TRUE(log.contains("Can't create ProfileDetector"));
    EXPECT_EQ(s.corrector(), nullptr);
    EXPECT_TRUE(s.hasTextures());
    EXPECT_EQ(log.messages().filter("shown unstitched").size(), 1);
    s.setFrames(-1, {f.get()}, false);
    SemispheresRenderController other(&drawer, false, false);
    other.setFrames(-1, {f.get()}, false);
    // Neither another set nor a second controller repeats the message, so the once-only rule
    // reaches beyond a single controller.
    EXPECT_EQ(log.messages().filter("shown unstitched").size(), 1);
}

TEST_F(Strategies, PixelLensRecordsBecomeRelativeWithoutTouchingTheSharedProfile)
{
    auto pixels = std::make_shared<Profile>(*source->currentProfile());
    pixels->lenses[0].relative = false;
    // On the 1920x960 frame this becomes 960 / 1920 = 0.5 and 480 / 960 = 0.5 for the centre. The
    // one pixel radius splits into 480 / 1920 = 0.25 of the width and 480 / 960 = 0.5 of the
    // height.
    pixels->lenses[0].cx = 960;
    pixels->lenses[0].cy = 480;
    pixels->lenses[0].radius = 480;
    source->profile = pixels;
    zdtest::render::FramePtr f = frame(1920, 960);
    SemispheresRenderController s(&drawer, false, false);
    s.setViewport(&viewport);
    s.setFrames(-1, {f.get()}, false);
    zdtest::render::Target target(64, 64);
    target.bind();
    s.render();
    const ProfilePtr now = source->currentProfile();
    // Compares pointers: the source must now hold a different record, while the old one, which
    // others may still share, keeps its pixel values.
    ASSERT_NE(now, pixels) << "a completed copy replaces the shared record";
    EXPECT_FALSE(pixels->lenses[0].relative);
    EXPECT_TRUE(now->lenses[0].relative);
    EXPECT_FLOAT_EQ(now->lenses[0].rel_cx, 0.5f);
    EXPECT_FLOAT_EQ(now->lenses[0].rel_cy, 0.5f);
    EXPECT_FLOAT_EQ(now->lenses[0].rad_x, 0.25f);
    EXPECT_FLOAT_EQ(now->lenses[0].rad_y, 0.5f);
    // Drawn again: nothing left to complete, the record stays.
    s.render();
    // Pointer equality again, which shows that a completed profile is not copied anew on each
    // draw.
    EXPECT_EQ(source->currentProfile(), now);
}

// Draws each view twice, once with the general drawing and once with the trimmed one, and compares
// the pictures pixel by pixel. Both must agree up to rounding for every view, seam width and
// format listed.
TEST_F(Strategies, TrimmedLensDrawingKeepsThePicture)
{
    // A picture with detail in every plane, so any sampling change shows.
    auto picture = [](int fmt) {
        zdtest::render::FramePtr f = zdtest::render::newFrame(256, 128, fmt);
        if (fmt == AV_PIX_FMT_RGB24) {
            for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 256 * 3; ++x)
                    f->data[0][y * f->linesize[0] + x] = uint8_t(x * 5 + y * 3);
            return f;
        }
        // Stops at the first missing plane, so NV12 fills two planes and planar frames three.
        // Slopes and offset differ per plane, so a mixed-up plane shows: plane 1 at x = 10, y = 2
        // holds 10 * 4 + 2 * 4 + 40 = 88. Larger values wrap at 256 and add sharp edges.
        for (int p = 0; p < 3 && f->data[p]; ++p) {
            const int rows = p ? 64 : 128;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < f->linesize[p]; ++x)
                    f->data[p][y * f->linesize[p] + x] = uint8_t(x * (3 + p) + y * (5 - p) + 40 * p);
        }
        return f;
    };
    struct Case {
        const char *name;
        float yaw, pitch;
        float blendWidth;
        int lensCount;
        int format;
        bool grayscale;
        // At 400 the ellipse lies far outside the lens circle and cuts nothing. At 0.8 it lies
        // inside, with a horizontal radius of 0.8 * 0.24 = 0.192 of the width.
        float ellipse;  // border ellipse of both lenses, a share of their circles
        bool corrected; // lens 0 carries a colour correction
        bool filledBorders;
    };
    const float pi = 3.14159265f;
    const Case cases[] = {
        {"facing lens 1", pi / 2, pi / 2, 0.5f, 2, AV_PIX_FMT_YUV420P, false, 400.0f, false, false},
        {"across the seam", pi, pi / 2, 0.5f, 2, AV_PIX_FMT_YUV420P, false, 400.0f, false, false},
        {"wide seam", pi, pi / 2, 1.0f, 2, AV_PIX_FMT_YUV420P, false, 400.0f, false, false},
        {"wider than the band", pi, pi / 2, 1.6f, 2, AV_PIX_FMT_YUV420P, false, 400.0f, false, false},
        {"narrow seam, grayscale", pi, 1.3f, 0.2f, 2, AV_PIX_FMT_YUV420P, true, 400.0f, false, false},
        {"one lens", pi, pi / 2, 0.5f, 1, AV_PIX_FMT_YUV420P, false, 400.0f, false, true},
        {"cut by the border ellipse", 0.75f * pi, pi / 2, 0.5f, 2, AV_PIX_FMT_YUV420P, false, 0.8f, false, false},
        {"colour corrected", pi, pi / 2, 0.5f, 2, AV_PIX_FMT_YUV420P, false, 100.0f, true, false},
        {"towards a pole", 0.3f, 0.4f, 0.5f, 2, AV_PIX_FMT_YUV420P, false, 400.0f, false, false},
        {"nv12", pi, pi / 2, 0.5f, 2, AV_PIX_FMT_NV12, false, 400.0f, false, false},
        {"rgb", pi, pi / 2, 0.5f, 2, AV_PIX_FMT_RGB24, false, 400.0f, false, false},
    };
    viewport.setRect(0, 0, 160, 96);
    viewport.camera.up = QVector3D(0, 0, 1);
    // Has to match the viewport size, as the comparison below covers the entire target.
    zdtest::render::Target target(160, 96);
    for (const Case &c : cases) {
        // Copies the profile of the case before, but every field changed here is written again for
        // each case, so no setting leaks from one to the next.
        auto profile = std::make_shared<Profile>(*source->currentProfile());
        profile->blend_width = c.blendWidth;
        for (Semisphere &lens : profile->lenses) {
            lens.border_cx = lens.rel_cx;
            lens.border_cy = lens.rel_cy;
            lens.border_rad_x = c.ellipse * lens.rad_x;
            lens.border_rad_y = c.ellipse * lens.rad_y;
        }
        source->profile = profile;
        viewport.camera.updateMatrices(c.yaw, c.pitch, 0.0f, QVector3D());
        zdtest::render::FramePtr f = picture(c.format);
        const bool rgb = c.format == AV_PIX_FMT_RGB24;
        // Builds a new controller for each drawing, so the two pictures share the frame and
        // profile but no controller state.
        auto draw = [&](bool trimmed) {
            SemispheresRenderController s(&drawer, false, false);
            s.setViewport(&viewport);
            s.lensCount = c.lensCount;
            s.trimmedDrawing = trimmed;
            s.setGrayscale(c.grayscale);
            if (c.filledBorders)
                s.resetBorderColors();
            // The texture controllers exist only after a first set, and the loop below needs them
            // to switch interleaving off. The later sets then go through with that choice in
            // force, and both drawings receive the same number of sets.
            s.setFrames(-1, {f.get()}, rgb);
            if (!trimmed) // the general drawing as it takes planar frames
                for (VideoTextureController *t : s.ownTextureList())
                    t->interleaveChroma = false;
            s.setFrames(-1, {f.get()}, rgb);
            s.setFrames(-1, {f.get()}, rgb);
            if (c.corrected) {
                // Written after the last frame set and before drawing. Every vertex gets the same
                // values, so the correction is uniform across lens 0 while lens 1 stays unchanged.
                for (Vertex &v : s.vertexBuffer(0)->vertices) {
                    v.correction_coef[0] = 0.8f;
                    v.correction_coef[2] = 1.1f;
                    v.correction_shift[1] = 0.05f;
                }
            }
            target.bind();
            target.clear(0, 0, 0, 1);
            s.render();
            // Proves which path really drew each lens. If the trimmed path silently fell back, the
            // test would compare the general drawing with itself and pass.
            for (int i = 0; i < c.lensCount; ++i)
                EXPECT_EQ(s.drewTrimmed(i), trimmed) << c.name << " lens " << i;
            // This format has four bytes per pixel in a fixed order, which the 4 * x + k indexing
            // below relies on.
            return target.image().convertToFormat(QImage::Format_RGBA8888);
        };
        const QImage general = draw(false);
        const QImage trimmed = draw(true);
        int maxDiff = 0, differing = 0, lit = 0;
        for (int y = 0; y < general.height(); ++y) {
            const uchar *a = general.constScanLine(y);
            const uchar *b = trimmed.constScanLine(y);
            for (int x = 0; x < general.width(); ++x) {
                // Takes the largest difference among the four channels, so a pixel counts once
                // however many of its channels differ.
                int d = 0;
                for (int k = 0; k < 4; ++k)
                    d = std::max(d, std::abs(int(a[4 * x + k]) - int(b[4 * x + k])));
                maxDiff = std::max(maxDiff, d);
                differing += d > 0;
                lit += a[4 * x] + a[4 * x + 1] + a[4 * x + 2] > 30;
            }
        }
        const int pixels = general.width() * general.height();
        // Two black pictures would also agree, so more than a third of the general one, 5120 of
        // 15360 pixels, has to be visibly lit.
        EXPECT_GT(lit, pixels / 3) << c.name << ": the view shows the picture";
        EXPECT_LE(maxDiff, 1) << c.name;
        // Even differences of a single level are allowed in at most 153 of the 15360 pixels.
        EXPECT_LE(differing, pixels / 100) << c.name;
    }

    // Black and white come out exact through the trimmed programs.
    viewport.camera.updateMatrices(pi / 2, pi / 2, 0.0f, QVector3D());
    // Only luma changes while chroma stays at the neutral 128, so the result must be pure black or
    // pure white. The profile is the one left by the last case above.
    for (int level : {0, 255}) {
        zdtest::render::FramePtr flat = frame(256, 128);
        std::memset(flat->data[0], level, size_t(flat->linesize[0] * 128));
        SemispheresRenderController s(&drawer, false, false);
        s.setViewport(&viewport);
        s.setFrames(-1, {flat.get()}, false);
        target.bind();
        // Mid-grey differs from both expected levels, so a centre pixel that was never drawn fails
        // in either round.
        target.clear(0.5f, 0.5f, 0.5f, 1);
        s.render();
        EXPECT_TRUE(s.drewTrimmed(1));
        // The centre of the 160x96 target. Here no rounding tolerance applies.
        EXPECT_EQ(target.pixel(80, 48), (std::array<int, 4>{level, level, level, 255}));
    }
}
