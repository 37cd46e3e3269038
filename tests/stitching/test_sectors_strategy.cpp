// The sectors strategy of a four-sensor rig against a plain drawer: its
// meshes and their fading bands, textures per stream, the unwrap copies of
// the first and last sector, the balancer switch and the per-frame vertex
// correction.
#include "../render/RenderTestUtil.h"
#include "render/BaseDrawer.h"
#include "render/MeshRenderer.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/Viewport.h"
#include "stitching/SeamColorBalancer.h"
#include "stitching/SectorsMapper.h"
#include "stitching/SectorsRenderController.h"
#include "support/TestSupport.h"

#include <QtMath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

class SectorsStrategy : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        source = std::make_shared<Source>();
        profile = std::make_shared<Profile>(QStringLiteral("reactor"), VIEW_REACTOR);
        for (int i = 0; i < 4; ++i) {
            CylSensor s;
            s.cx = 0.5f;
            s.cy = 0.5f;
            s.rad_x = 0.75f;
            s.rad_y = 0.75f;
            s.r = 1.25f;
            profile->cylSensors.append(s);
        }
        source->profile = profile;
        drawer.m_source = source;
        viewport.setRect(0, 0, 64, 64);
        viewport.setDrawer(&drawer);
    }
    static zdtest::render::FramePtr frame(int w, int h, uint8_t luma = 128)
    {
        zdtest::render::FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
        memset(f->data[0], luma, size_t(f->linesize[0] * h));
        for (int p = 1; p < 3; ++p)
            memset(f->data[p], 128, size_t(f->linesize[p] * h / 2));
        return f;
    }

    BaseDrawer drawer;
    Viewport viewport;
    SourcePtr source;
    ProfilePtr profile;
};

} // namespace

TEST_F(SectorsStrategy, FourMeshesOverTheQuadrantsWithFadingBands)
{
    SectorsRenderController s(&drawer, false);
    ASSERT_EQ(s.partCount(), 4);
    ASSERT_EQ(s.meshList().size(), 4);
    const float band = float(M_PI / 16);
    for (int i = 0; i < 4; ++i) {
        auto *b = dynamic_cast<SphereSectorVertexBuffer *>(s.vertexBuffer(i));
        ASSERT_NE(b, nullptr);
        EXPECT_NEAR(b->outerFrom, i * M_PI / 2 - band, 1e-5);
        EXPECT_NEAR(b->innerFrom, i * M_PI / 2 + band, 1e-5);
        EXPECT_NEAR(b->innerTo, (i + 1) * M_PI / 2 - band, 1e-5);
        EXPECT_NEAR(b->outerTo, (i + 1) * M_PI / 2 + band, 1e-5);
        EXPECT_EQ(b->fadeFromStart, i > 0) << i;
        EXPECT_EQ(b->fadeAtEnd, i == 3) << i;
        EXPECT_EQ(b->vertexCount(), 2 * 10 * 100 + 15 * 34);
        EXPECT_FALSE(b->flatLayout);
    }
    // Mappers on the strategy's own meshes; the balancer measures with the
    // small grid unless the profile asks for dynamic stitching.
    ASSERT_TRUE(s.detection()->isReady());
    EXPECT_EQ(s.detection()->rows(), 40);
    EXPECT_EQ(s.detection()->cols(), 200);
    EXPECT_EQ(s.balance()->rows(), 5);
    EXPECT_EQ(s.balancer()->mapper, s.balance());
    profile->dynamic_stitch = true;
    SectorsRenderController fine(&drawer, false);
    EXPECT_EQ(fine.balance()->cols(), 175);
}

TEST_F(SectorsStrategy, OneStreamForAllSectorsOrOnePerSensor)
{
    zdtest::render::FramePtr a = frame(64, 64), b = frame(32, 32);
    SectorsRenderController one(&drawer, false);
    one.setFrames(-1, {a.get()}, false);
    ASSERT_EQ(one.ownTextureList().size(), 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(one.meshList().at(i)->textureController, one.ownTextureList().at(0));
    SectorsRenderController two(&drawer, false);
    two.setFrames(-1, {a.get(), b.get()}, false);
    ASSERT_EQ(two.ownTextureList().size(), 2);
    EXPECT_EQ(two.meshList().at(1)->textureController, two.ownTextureList().at(1));
    EXPECT_EQ(two.meshList().at(2)->textureController, two.ownTextureList().at(0));
    EXPECT_EQ(two.partTextureSize(1), QSize(32, 32));
    // A fifth stream has no sector.
    SectorsRenderController five(&drawer, false);
    five.setFrames(-1, {a.get(), b.get(), a.get(), a.get(), a.get()}, false);
    EXPECT_EQ(five.ownTextureList().size(), 4);
}

TEST_F(SectorsStrategy, UnwrapDrawsTheFirstAndLastSectorTwice)
{
    zdtest::render::FramePtr f = frame(64, 64);
    for (const bool unwrap : {false, true}) {
        SectorsRenderController s(&drawer, unwrap);
        s.setFrames(-1, {f.get(), f.get(), f.get(), f.get()}, false);
        s.render();
        EXPECT_EQ(s.lastMeshDraws, unwrap ? 6 : 4);
        EXPECT_EQ(dynamic_cast<SphereSectorVertexBuffer *>(s.vertexBuffer(2))->flatLayout, unwrap);
    }
}

// The profile's first sensor with colour s1 0 and s2 set switches the
// measuring off at the first frame set: the seams keep gain 1.
TEST_F(SectorsStrategy, FirstSensorSwitchesTheBalancerOff)
{
    zdtest::render::FramePtr f = frame(96, 96);
    for (const float s1 : {0.0f, 1.0f}) {
        profile->cylSensors[0].s1 = s1;
        profile->cylSensors[0].s2 = 0.5f;
        SectorsRenderController s(&drawer, false);
        EXPECT_TRUE(s.balancer()->analyse);
        s.setFrames(-1, {f.get(), f.get(), f.get(), f.get()}, false);
        EXPECT_EQ(s.balancer()->analyse, s1 != 0.0f);
        EXPECT_EQ(s.balancer()->state.gainTable.size(), cv::Size(8, 17));
    }
}

// Every frame set corrects the meshes: the sensor factor reaches the
// vertices, the same whatever size the lens update is told.
TEST_F(SectorsStrategy, FrameSetsCorrectTheMeshesAndLensUpdatesIgnoreTheSize)
{
    zdtest::render::FramePtr f = frame(96, 96);
    SectorsRenderController s(&drawer, false);
    s.setFrames(-1, {f.get(), f.get(), f.get(), f.get()}, false);
    const Vertex *v = s.vertexBuffer(2)->vertexData();
    EXPECT_FLOAT_EQ(v[1200].correction_coef[0], 1.25f);
    EXPECT_FLOAT_EQ(v[1200].correction_coef[1], 1.0f);

    s.updateLensMesh(1, 100, 100);
    const std::vector<Vertex> first = s.vertexBuffer(1)->vertices;
    s.updateLensMesh(1, 4000, 7);
    EXPECT_EQ(std::memcmp(first.data(), s.vertexBuffer(1)->vertexData(), first.size() * sizeof(Vertex)), 0);
}

// Fewer than four sensor records: the strategy draws its sectors but its
// mappers map nothing and the balancer measures nothing; no frame set reads
// a missing record.
TEST_F(SectorsStrategy, ThreeSensorsDrawWithoutMappingOrBalancing)
{
    profile->cylSensors.removeLast();
    EXPECT_FALSE(SectorsRenderController::canShow(*profile));
    zdtest::render::FramePtr f = frame(64, 64);
    SectorsRenderController s(&drawer, true);
    EXPECT_EQ(s.partCount(), 3);
    EXPECT_FALSE(s.detection()->isReady());
    s.setFrames(-1, {f.get(), f.get(), f.get()}, false);
    s.setFrames(-1, {f.get(), f.get(), f.get(), f.get()}, false);
    s.render();
    EXPECT_EQ(s.lastMeshDraws, 5);
    EXPECT_TRUE(s.balancer()->state.gainTable.empty());
}
