// The strategy the drawer builds for a two-lens source by the unwrap
// settings: on screen, the unwrap strategy, or an off-screen framebuffer or
// plane strategy around the two-lens layout, plain or sharpened.
#include "../render/RenderTestUtil.h"
#include "ScriptedPipeline.h"
#include "core/Config.h"
#include "player/GLItem.h"
#include "render/FramebufferRenderController.h"
#include "render/MeshRenderer.h"
#include "render/PlainRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresRenderController.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/ShaderInstance.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"
#include "stitching/SectorsRenderController.h"
#include "support/TestSupport.h"

#include <memory>

namespace {

// Checks which rendering strategy a drawer picks, by changing the shared Config settings, asking
// the drawer to build its main controller again and reading back what came out. The fixture gives
// each test a fresh item whose drawer has a panoramic source and a scripted pipeline. Controllers
// are identified by dynamic_cast and by following inner(), so a nested strategy turns into a short
// string that a table can hold. Settings must be in Config before createRenderController runs.
// Config is shared by the process, so the fixture puts the unwrap settings back afterwards.
class DrawerUnwrap : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        // Taken before anything is changed, since TearDown writes it back and the table tests copy
        // it as the base of each case.
        saved = Config::instance()->unwrapSettings();
        Config::instance()->loadFromString(
            "<config><sources><source name=\"s\" uid=\"1\" profile=\"cam\"><url>x.ts</url></source></sources>"
            "<profiles><profile name=\"cam\"><camera type=\"pano\"/></profile></profiles></config>");
        item = std::make_unique<GLItem>();
        drawer = item->drawer();
        item->viewport()->setRect(0, 0, 800, 400);
        drawer->m_source = Config::instance()->sourceAt(0);
        pipeline = new ScriptedPipeline;
        GLDrawerTestAccess::attach(drawer, pipeline);
        GLDrawerTestAccess::setViewType(drawer, VIEW_PANO);
    }
    void TearDown() override
    {
        // The controller and the pipeline go while the drawer still exists, because item.reset()
        // ends the drawer's life; the base fixture is torn down last.
        GLDrawerTestAccess::setMainController(drawer, nullptr);
        delete GLDrawerTestAccess::detach(drawer);
        item.reset();
        Config::instance()->setUnwrapSettings(saved);
        zdtest::GLContextTest::TearDown();
    }

    UnwrapSettings saved;
    std::unique_ptr<GLItem> item;
    // Borrowed from item, so it dangles once item is reset.
    GLDrawer *drawer = nullptr;
    // A raw pointer: TearDown deletes what detach() hands back, and nothing in the fixture deletes
    // it through this field.
    ScriptedPipeline *pipeline = nullptr;
};

// What a strategy is, inner strategies included: "yuv(fb3(semi-fine))".
QString describe(RenderController *c)
{
    // Ends the recursion, so a wrapper without an inner strategy reads "fb0(none)" instead of
    // crashing.
    if (!c)
        return "none";
    if (auto *u = dynamic_cast<SemispheresUnwarpRenderController *>(c))
        return QStringLiteral("unwrap%1x%2").arg(u->outputWidth()).arg(u->outputHeight());
    // The fine mesh is told only by its size: more than 5000 vertices in the first buffer. A
    // missing buffer, or exactly 5000, reads as "semi".
    if (auto *s = dynamic_cast<SemispheresRenderController *>(c))
        return s->vertexBuffer(0) && s->vertexBuffer(0)->vertexCount() > 5000 ? "semi-fine" : "semi";
    // Must stay ahead of the YUV test: an NV12 strategy also casts to the YUV type, as
    // describeSectors relies on, so in the other order class 3 would read "yuv(semi-fine)".
    if (auto *n = dynamic_cast<FramebufferRenderController_NV12 *>(c))
        return QStringLiteral("nv12(%1)").arg(describe(n->inner()));
    if (auto *y = dynamic_cast<FramebufferRenderController_YUV *>(c))
        return QStringLiteral("yuv(%1)").arg(describe(y->inner()));
    if (auto *f = dynamic_cast<FramebufferRenderController *>(c))
        return QStringLiteral("fb%1(%2)").arg(f->renderType).arg(describe(f->inner()));
    return "other";
}

} // namespace

TEST_F(DrawerUnwrap, StrategyByUnwrapClass)
{
    struct Case {
        bool enabled;
        int unwrapClass;
        bool unsharp;
        int renderType;
        const char *expected;
    };
    // The first row shows that the enabled flag outweighs the class: class 2 still gives "semi".
    // Class 7 takes the same form as class 1. In the fourth row the outer framebuffer carries the
    // configured render type 2, while sharpening adds an inner one of type 3, hence
    // "fb2(fb3(semi-fine))". Classes 2 and 3 do not show the render type at all.
    const Case cases[] = {
        {false, 2, false, 1, "semi"},
        {true, 0, false, 2, "unwrap320x160"},
        {true, 1, false, 1, "fb1(semi-fine)"},
        {true, 1, true, 2, "fb2(fb3(semi-fine))"},
        {true, 7, false, 0, "fb0(semi-fine)"},
        {true, 2, false, 2, "yuv(semi-fine)"},
        {true, 2, true, 2, "yuv(fb3(semi-fine))"},
        {true, 3, false, 1, "nv12(semi-fine)"},
    };
    for (const Case &c : cases) {
        // Starting from the saved settings keeps one case's values from leaking into the next.
        UnwrapSettings s = saved;
        s.enabled = c.enabled;
        s.class_ = c.unwrapClass;
        s.unsharp = c.unsharp;
        s.render_type = c.renderType;
        // Only the class 0 row prints this size, as "unwrap320x160".
        s.width = 320;
        s.height = 160;
        Config::instance()->setUnwrapSettings(s);
        GLDrawerTestAccess::createRenderController(drawer);
        EXPECT_EQ(describe(drawer->mainController()), QString(c.expected))
            << "class " << c.unwrapClass << " unsharp " << c.unsharp;
    }
}

// The two-lens view's small unwrap preview: the two lenses unwrapped on
// screen from the main view's textures, without a seam corrector of its own;
// kept while the view stays two-lens, dropped for another view type.
TEST_F(DrawerUnwrap, TwoLensPreviewUnwrapsTheMainViewsTextures)
{
    UnwrapSettings s = saved;
    s.enabled = false;
    Config::instance()->setUnwrapSettings(s);
    GLDrawerTestAccess::createRenderController(drawer);
    zdtest::render::FramePtr grey = zdtest::render::rgbFrame(64, 32, [](int, int) {
        return std::array<uint8_t, 3>{128, 128, 128};
    });
    // The main view needs textures before the preview is updated, as the preview is expected to
    // borrow them. The picture's content does not matter.
    drawer->mainController()->setFrames(-1, {grey.get()}, true);
    GLDrawerTestAccess::showPreview(drawer);
    GLDrawerTestAccess::updatePreview(drawer);
    auto *preview = dynamic_cast<FramebufferRenderController *>(GLDrawerTestAccess::preview(drawer));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->renderType, 0);
    EXPECT_TRUE(preview->fullFrame);
    EXPECT_TRUE(preview->hasTextures());
    auto *inner = dynamic_cast<SemispheresRenderController *>(preview->inner());
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->suppressStitching);
    EXPECT_EQ(describe(preview), QString("fb0(semi)"));
    // Compares pointers: the preview has to share the main view's texture object, not hold an
    // equal one.
    EXPECT_EQ(inner->meshList().at(0)->textureController, drawer->mainController()->textureList().at(0));
    // Neither the 64x32 frame nor the 800x400 viewport.
    EXPECT_EQ(drawer->m_frameSize, QSizeF(512, 256));
    GLDrawerTestAccess::updatePreview(drawer);
    EXPECT_EQ(GLDrawerTestAccess::preview(drawer), preview) << "kept while the view is two-lens";
    // The old preview is checked only after the next updatePreview, which follows the change of
    // view type.
    GLDrawerTestAccess::setViewType(drawer, VIEW_REACTOR);
    GLDrawerTestAccess::updatePreview(drawer);
    EXPECT_EQ(GLDrawerTestAccess::preview(drawer), nullptr);
}

// A four-sensor rig: the sectors strategy on screen, or inside an RGB
// framebuffer of the configured unwrap size, or inside the planes strategy
// of the encoder outputs' unwrap classes; a rig profile of three sensor
// records is shown flat.
TEST_F(DrawerUnwrap, SectorsStrategyByUnwrapSettingsAndSensorCount)
{
    auto describeSectors = [](RenderController *c) {
        // The planes strategies must not cast to this type, or the "yuv" and "nv12" rows would be
        // reported as "fb".
        if (auto *f = dynamic_cast<FramebufferRenderController *>(c)) {
            auto *s = dynamic_cast<SectorsRenderController *>(f->inner());
            return QStringLiteral("fb%1 %2x%3 (%4)")
                .arg(f->renderType)
                .arg(f->outputWidth())
                .arg(f->outputHeight())
                .arg(s && s->unwrapMode ? "flat sectors" : "other");
        }
        if (auto *p = dynamic_cast<FramebufferRenderController_YUV *>(c)) {
            auto *s = dynamic_cast<SectorsRenderController *>(p->inner());
            // Inside the YUV branch, so this only tells the two planes forms apart.
            return QStringLiteral("%1 %2x%3 (%4)")
                .arg(dynamic_cast<FramebufferRenderController_NV12 *>(c) ? "nv12" : "yuv")
                .arg(p->outputWidth())
                .arg(p->outputHeight())
                .arg(s && s->unwrapMode ? "flat sectors" : "other");
        }
        if (auto *s = dynamic_cast<SectorsRenderController *>(c))
            return QString(s->unwrapMode ? "flat sectors" : "sectors");
        return QString(dynamic_cast<PlainRenderController *>(c) ? "plain" : "other");
    };
    for (const int sensors : {4, 3}) {
        QByteArray doc = "<config><sources><source name=\"r\" uid=\"2\" profile=\"rig\"><url>x.ts</url></source>"
                         "</sources><profiles><profile name=\"rig\"><camera type=\"pano_reactor\"/>";
        // Identical records, because only their number is meant to decide the strategy.
        for (int i = 0; i < sensors; ++i)
            doc += "<cyl_sensor><geometry cx=\"0.5\" cy=\"0.5\" rad_x=\"0.7\" rad_y=\"0.7\"/></cyl_sensor>";
        Config::instance()->loadFromString(doc + "</profile></profiles></config>");
        // The drawer would otherwise keep the source SetUp gave it, whose profile has no sensors.
        drawer->m_source = Config::instance()->sourceAt(0);
        GLDrawerTestAccess::setViewType(drawer, VIEW_REACTOR);
        // The render type comes before the class here, unlike in the two-lens table: {true, 1, 2}
        // is render type 1, class 2.
        struct Case {
            bool enabled;
            int renderType;
            int unwrapClass;
            const char *expected;
        };
        const Case cases[] = {{false, 1, 0, "sectors"},
                              {true, 2, 0, "fb2 320x160 (flat sectors)"},
                              {true, 0, 0, "fb0 320x160 (flat sectors)"},
                              {true, 1, 2, "yuv 320x160 (flat sectors)"},
                              {true, 1, 3, "nv12 320x160 (flat sectors)"}};
        for (const Case &c : cases) {
            UnwrapSettings s = saved;
            s.enabled = c.enabled;
            s.render_type = c.renderType;
            s.class_ = c.unwrapClass;
            s.width = 320;
            s.height = 160;
            Config::instance()->setUnwrapSettings(s);
            GLDrawerTestAccess::createRenderController(drawer);
            // With three sensors the table's strings are ignored: all five settings must give
            // "plain", even those with unwrapping on.
            EXPECT_EQ(describeSectors(drawer->mainController()), sensors == 4 ? QString(c.expected) : "plain")
                << sensors << " sensors, unwrap " << c.enabled;
        }
    }
}
