// The strategy the drawer builds for a two-lens source by the unwrap
// settings: on screen, the unwrap strategy, or an off-screen framebuffer or
// plane strategy around the two-lens layout, plain or sharpened.
#include "ScriptedPipeline.h"
#include "core/Config.h"
#include "player/GLItem.h"
#include "render/FramebufferRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresRenderController.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/ShaderInstance.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <memory>

namespace {

class DrawerUnwrap : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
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
        GLDrawerTestAccess::setMainController(drawer, nullptr);
        delete GLDrawerTestAccess::detach(drawer);
        item.reset();
        Config::instance()->setUnwrapSettings(saved);
        zdtest::GLContextTest::TearDown();
    }

    UnwrapSettings saved;
    std::unique_ptr<GLItem> item;
    GLDrawer *drawer = nullptr;
    ScriptedPipeline *pipeline = nullptr;
};

// What a strategy is, inner strategies included: "yuv(fb3(semi-fine))".
QString describe(RenderController *c)
{
    if (!c)
        return "none";
    if (auto *u = dynamic_cast<SemispheresUnwarpRenderController *>(c))
        return QStringLiteral("unwrap%1x%2").arg(u->outputWidth()).arg(u->outputHeight());
    if (auto *s = dynamic_cast<SemispheresRenderController *>(c))
        return s->vertexBuffer(0) && s->vertexBuffer(0)->vertexCount() > 5000 ? "semi-fine" : "semi";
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
        UnwrapSettings s = saved;
        s.enabled = c.enabled;
        s.class_ = c.unwrapClass;
        s.unsharp = c.unsharp;
        s.render_type = c.renderType;
        s.width = 320;
        s.height = 160;
        Config::instance()->setUnwrapSettings(s);
        GLDrawerTestAccess::createRenderController(drawer);
        EXPECT_EQ(describe(drawer->mainController()), QString(c.expected))
            << "class " << c.unwrapClass << " unsharp " << c.unsharp;
    }
}
