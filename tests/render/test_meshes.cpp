// Vertex record, screen quad, column grids, sphere meshes and their strips.
#include "render/SphereVertexBuffer.h"
#include "render/VertexBuffers.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace {

// Checks the geometry handed to the renderer without creating a GL context: the byte layout of a
// vertex, the vertex counts, angles and texture coordinates of the meshes, and the index strips
// laid over them. A mesh is configured first, then built, and only then asked for its strip, since
// its shape and lens settings take effect in build. Strips of the grid meshes go through two
// shared helpers, one for the range of the indices and one for coverage. The sphere tests also
// compare two ways of laying a rotated lens and exercise the correction hook.
constexpr float kPi = 3.14159265358979f;

// An empty list is refused first, because the loop would pass it without a check. A failed ASSERT
// leaves only this helper, so the calling test carries on.
void expectIndicesInRange(const IndexList &indices, int vertexCount)
{
    ASSERT_FALSE(indices.empty());
    for (uint16_t i : indices)
        ASSERT_LT(int(i), vertexCount);
}

// Every vertex takes part in some non-degenerate triangle of the strip.
void expectAllVerticesCovered(const IndexList &indices, int vertexCount)
{
    // Slides a window of three over the strip. For 0, 1, 2, 2, 3 the windows are 0 1 2, then 1 2 2
    // and 2 2 3; the last two repeat an index, enclose no area and do not count. The set drops
    // repeats, so its size equals the vertex count only when each vertex is used, given that the
    // indices are in range.
    std::set<int> used;
    for (size_t i = 2; i < indices.size(); ++i) {
        const int a = indices[i - 2], b = indices[i - 1], c = indices[i];
        if (a != b && b != c && a != c)
            used.insert({a, b, c});
    }
    EXPECT_EQ(int(used.size()), vertexCount);
}

} // namespace

TEST(VertexRecord, LayoutIsTheAttributeContract)
{
    // The fields hold 3, 4, 3, 3, 3, 2, 1 and 1 floats, 20 in all, which makes 80 bytes with no
    // gaps. The attribute pointers set by the shaders use these same offsets, so moving a field
    // means changing both sides.
    EXPECT_EQ(sizeof(Vertex), 80u);
    EXPECT_EQ(offsetof(Vertex, position), 0u);
    EXPECT_EQ(offsetof(Vertex, uv0), 12u);
    EXPECT_EQ(offsetof(Vertex, correction_shift), 28u);
    EXPECT_EQ(offsetof(Vertex, correction_coef), 40u);
    EXPECT_EQ(offsetof(Vertex, blend_params), 52u);
    EXPECT_EQ(offsetof(Vertex, texCoordCorr), 64u);
    EXPECT_EQ(offsetof(Vertex, phi), 72u);
    EXPECT_EQ(offsetof(Vertex, theta), 76u);
}

TEST(PlainVertexBuffer, QuadIsOneStrip)
{
    PlainVertexBuffer quad;
    quad.buildQuad();
    ASSERT_EQ(quad.vertexCount(), 4);
    // The list starts with two stray entries to show that the builder replaces the contents
    // instead of appending to them.
    IndexList indices{9, 9};
    buildQuadStripIndices(indices);
    EXPECT_EQ(indices, (IndexList{0, 1, 2, 3}));
    // Top-left first with t = 0 at the top of the picture.
    EXPECT_EQ(quad.vertices[0].position[0], -1.0f);
    EXPECT_EQ(quad.vertices[0].position[1], 1.0f);
    EXPECT_EQ(quad.vertices[0].uv0[1], 0.0f);
    EXPECT_EQ(quad.vertices[3].uv0[0], 1.0f);
    EXPECT_EQ(quad.vertices[3].uv0[1], 1.0f);
    for (const Vertex &v : quad.vertices)
        EXPECT_EQ(v.position[2], -1.0f);
}

TEST(CylinderVertexBuffer, PartsGridsAndAngles)
{
    struct Case {
        int parts;
        int columnsPerPart;
    };
    // The full turn is cut into one part of 32 columns or two of 16. Each column has 2 vertices,
    // so the parts hold 64 or 32.
    for (const Case c : {Case{1, 32}, Case{2, 16}}) {
        for (int i = 0; i < c.parts; ++i) {
            CylinderVertexBuffer part(i * 2 * kPi / c.parts, (i + 1) * 2 * kPi / c.parts, 32 / c.parts);
            part.build(nullptr);
            ASSERT_EQ(part.vertexCount(), c.columnsPerPart * 2);
            EXPECT_EQ(part.angles.size(), part.vertices.size());
            // The horizontal texture coordinate runs from 0 to 1 within each part, not over the
            // whole turn.
            EXPECT_FLOAT_EQ(part.vertices.front().uv0[0], 0.0f);
            EXPECT_FLOAT_EQ(part.vertices.back().uv0[0], 1.0f);
            EXPECT_FLOAT_EQ(part.vertices[0].uv0[1], 0.0f); // lower then upper
            EXPECT_FLOAT_EQ(part.vertices[1].uv0[1], 1.0f);
            EXPECT_NEAR(part.vertices[0].position[0], -1.5f, 1e-6);
            IndexList strip;
            part.buildStripIndices(strip, 0, 3320, 0, 1600);
            expectIndicesInRange(strip, part.vertexCount());
            expectAllVerticesCovered(strip, part.vertexCount());
        }
    }
    CylinderVertexBuffer one(0.0f, 2 * kPi, 32);
    // Angles are measured from the middle of the part's own range. For 0 to 2 pi the middle is pi,
    // which gives pi/2 and 0.
    const auto middle = one.anglesOf(kPi, 0.0f);
    EXPECT_NEAR(middle.first, kPi / 2, 1e-6);
    EXPECT_NEAR(middle.second, 0.0f, 1e-6);
    EXPECT_LT(one.anglesOf(0.1f, 0.5f).second, 0.0f); // behind the middle
}

TEST(SphereVertexBuffer, DensityPresets)
{
    struct Case {
        bool fine;
        int vertices;
        int bandRowWidth;
    };
    // In the coarse preset the band is 9 rows of 139, or 1251 vertices. The other 560 of the 1811
    // are gone when capRows is 0, as the band-only mesh further down shows.
    for (const Case c : {Case{false, 1811, 139}, Case{true, 9100, 140}}) {
        for (int lens : {0, 1}) {
            SphereVertexBuffer mesh(nullptr);
            mesh.setFineMesh(c.fine);
            mesh.setLensIndex(lens);
            mesh.build(nullptr);
            ASSERT_EQ(mesh.vertexCount(), c.vertices);
            EXPECT_EQ(mesh.bandRowWidth(), c.bandRowWidth);
            EXPECT_EQ(mesh.angles.size(), mesh.vertices.size());
            IndexList strip;
            mesh.buildStripIndices(strip, 0, 3320, 0, 1600);
            expectIndicesInRange(strip, mesh.vertexCount());
            expectAllVerticesCovered(strip, mesh.vertexCount());
            // Lens 1 faces -z, lens 0 +z (away from their poles).
            const Vertex &pole = mesh.vertices[0];
            EXPECT_NEAR(pole.position[2], lens == 0 ? 1.0f : -1.0f, 1e-6);
            // The third blend value carries the lens number. The second is the width of the fade
            // band, 0.3490659 radians or 20 degrees, and the first is the distance to the edge,
            // which at the pole of lens 0 is the full 100 degrees.
            EXPECT_EQ(pole.blend_params[2], float(lens));
            EXPECT_NEAR(pole.blend_params[1], 0.3490659f, 1e-7);
            // The fade distance is measured to the 100-degree edge for lens 0.
            if (lens == 0) {
                EXPECT_NEAR(pole.blend_params[0], 1.7453294f, 1e-6);
            }
        }
    }
}

TEST(SphereVertexBuffer, FlatLayoutCoversTheEquirectangularTarget)
{
    for (int lens : {0, 1}) {
        SphereVertexBuffer mesh(nullptr);
        mesh.setFineMesh(false);
        mesh.setLensIndex(lens);
        mesh.setUnwrapMode(true);
        mesh.build(nullptr);
        // The extremes start at 9 and -9, well outside the -1 to 1 target, so the first vertex
        // replaces them.
        float minX = 9, maxX = -9, minY = 9, maxY = -9;
        for (const Vertex &v : mesh.vertices) {
            minX = std::min(minX, v.position[0]);
            maxX = std::max(maxX, v.position[0]);
            minY = std::min(minY, v.position[1]);
            maxY = std::max(maxY, v.position[1]);
            EXPECT_EQ(v.position[2], -1.0f);
        }
        EXPECT_NEAR(minX, -1.0f, 1e-6);
        EXPECT_NEAR(maxX, 1.0f, 1e-6);
        // Lens 0 from the top edge down past the middle (100 degrees), lens 1
        // the same from the bottom edge up.
        const float past = float(2.0 * 1.7453293 / kPi - 1.0);
        // Half a turn of latitude covers 2 units of height, so 100 degrees reach 2 * 1.7453 /
        // 3.1416 = 1.1111 units, 0.1111 past the middle. Lens 0 thus spans 1 to -0.1111 and lens 1
        // spans -1 to 0.1111, and the two overlap around the equator.
        if (lens == 0) {
            EXPECT_NEAR(maxY, 1.0f, 1e-6);
            EXPECT_NEAR(minY, -past, 1e-5);
        } else {
            EXPECT_NEAR(minY, -1.0f, 1e-6);
            EXPECT_NEAR(maxY, past, 1e-5);
        }
    }
}

// The seam corrector rewrites the flat lens every frame: laying its new
// values by the kept plan must give the very vertices a fresh build gives,
// on the mesh and beyond it, and the plan must refuse another rotation or
// mesh shape.
TEST(SphereVertexBuffer, TurnedLensLaidByItsPlanMatchesAFreshBuild)
{
    QMatrix4x4 rotation;
    rotation.rotate(35.0f, 1.0f, 0.5f, 0.0f);
    for (int lens : {0, 1}) {
        SphereVertexBuffer flat(nullptr);
        flat.setFineMesh(false);
        flat.setLensIndex(lens);
        flat.setUnwrapMode(true);
        flat.build(nullptr);
        SphereVertexBuffer planned(nullptr), fresh(nullptr);
        IndexList plannedStrip, freshStrip;
        TurnedLensPlan plan;
        // One call fills the turned mesh, its strip and the plan. The fresh build below must be
        // given the same rotation and the same two sizes, or the meshes could not be compared
        // vertex by vertex.
        ASSERT_TRUE(planTurnedLens(flat, rotation, 40, 20, &planned, &plannedStrip, &plan));
        ASSERT_TRUE(plan.fits(flat, rotation));

        // Only values carried by the vertices change here. Positions and vertex count stay, so the
        // plan still fits. The weight runs from 0 to 96/97 and starts again, so neighbouring
        // vertices differ and a mixed-up source vertex would show.
        for (size_t i = 0; i < flat.vertices.size(); ++i) {
            Vertex &v = flat.vertices[i];
            const float w = float(i % 97) / 97.0f;
            v.uv0[0] += 0.01f * w;
            v.texCoordCorr[1] = 0.002f * w;
            v.blend_params[0] = 0.3f * w - 0.1f;
            v.correction_coef[1] = 1.0f + 0.2f * w;
            v.correction_shift[2] = -0.05f * w;
        }
        ASSERT_TRUE(layTurnedLens(flat, plan, &planned));
        ASSERT_TRUE(buildTurnedLens(flat, rotation, 40, 20, &fresh, &freshStrip));
        ASSERT_EQ(planned.vertices.size(), fresh.vertices.size());
        // The comparison is of raw bytes, so the planned path has to do the same arithmetic in the
        // same order as the full build. Equality within a tolerance is not enough. The record has
        // no padding that could hold stray bytes.
        EXPECT_EQ(0,
                  std::memcmp(planned.vertices.data(), fresh.vertices.data(), fresh.vertices.size() * sizeof(Vertex)));
        EXPECT_EQ(plannedStrip, freshStrip);

        // One more degree of turn is enough for the plan to refuse.
        QMatrix4x4 other = rotation;
        other.rotate(1.0f, 0.0f, 0.0f, 1.0f);
        EXPECT_FALSE(plan.fits(flat, other));
        SphereVertexBuffer fine(nullptr);
        fine.setFineMesh(true);
        fine.setLensIndex(lens);
        fine.setUnwrapMode(true);
        fine.build(nullptr);
        EXPECT_FALSE(plan.fits(fine, rotation));
        // The fine mesh has 9100 vertices against the plan's 1811. Laying must check this itself
        // and return false, because a caller may not have asked fits first.
        EXPECT_FALSE(layTurnedLens(fine, plan, &planned));
    }
}

TEST(SphereVertexBuffer, SingleSphereAndTextureTransform)
{
    SphereVertexBuffer whole(0.0f, 2 * kPi, 70, 20);
    whole.build(nullptr);
    // 70 columns by 20 rows make 1400 vertices, and two further rows of 70 bring the total to
    // 1540.
    EXPECT_EQ(whole.vertexCount(), 70 * 20 + 2 * 70);
    SphereVertexBuffer half(kPi, 2 * kPi, 35, 20);
    half.build(nullptr);
    // This half lies over the right half of the picture, 0.5 to 1. Scale 2 and offset -1 stretch
    // that to 0 to 1: 2 * 0.5 - 1 = 0 and 2 * 1 - 1 = 1.
    half.applyTextureTransform(QVector4D(2, 1, 0, 0), QVector4D(-1, 0, 0, 0));
    float lo = 9, hi = -9;
    for (const Vertex &v : half.vertices) {
        lo = std::min(lo, v.uv0[0]);
        hi = std::max(hi, v.uv0[0]);
        EXPECT_EQ(v.correction_coef[0], 1.0f);
        EXPECT_EQ(v.correction_shift[0], 0.0f);
    }
    EXPECT_NEAR(lo, 0.0f, 1e-6);
    EXPECT_NEAR(hi, 1.0f, 1e-6);

    // A band-only mesh gets band strips only; no strips below 3 columns.
    SphereVertexBuffer band(nullptr);
    band.setFineMesh(false);
    band.capRows = 0;
    band.build(nullptr);
    EXPECT_EQ(band.vertexCount(), 9 * 139);
    IndexList strip;
    band.buildStripIndices(strip, 0, 3320, 0, 1600);
    // Nine rows leave 8 gaps. Each gap takes two indices per column and two more, so 8 * (278 + 2)
    // = 2240.
    EXPECT_EQ(strip.size(), size_t(8 * (2 * 139 + 2)));
    SphereVertexBuffer thin(0.0f, 1.0f, 2, 3);
    thin.build(nullptr);
    // The list still holds the band's 2240 indices, so finding it empty shows that it is cleared
    // even when no strip can be made.
    thin.buildStripIndices(strip, 0, 3320, 0, 1600);
    EXPECT_TRUE(strip.empty());
}

TEST(SphereVertexBuffer, CorrectionHookRunsOnlyWhenEnabled)
{
    SphereVertexBuffer mesh(nullptr);
    mesh.setFineMesh(false);
    mesh.setLensIndex(1);
    mesh.build(nullptr);
    int calls = 0, lens = -1, count = 0;
    mesh.corrector = [&](Vertex *, int n, int l) {
        ++calls;
        count = n;
        lens = l;
    };
    // Setting a hook does not switch it on; the flag is needed as well.
    mesh.applyCorrectionIfEnabled(0);
    EXPECT_EQ(calls, 0);
    mesh.correctionEnabled = true;
    mesh.applyCorrectionIfEnabled(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count, 1811);
    // The hook receives the mesh's own lens index, 1, although the call was given 0.
    EXPECT_EQ(lens, 1);
}

TEST(SphereSectorVertexBuffer, FourSectorsWithBands)
{
    const int n = 4;
    for (int i = 0; i < n; ++i) {
        const float b = i * 2 * kPi / n, c = b + 2 * kPi / n;
        SphereSectorVertexBuffer sector(b, c, 15);
        // Each band reaches pi/16 to both sides of its edge, so neighbouring sectors overlap by
        // pi/8.
        sector.setAngleRange(b - kPi / 16, b + kPi / 16, c - kPi / 16, c + kPi / 16);
        sector.rows = 34;
        sector.bandColumns = 10;
        sector.bandRowSubdivision = 3;
        sector.setSpanTo(kPi);
        // Sector 0 does not fade at its start, and only the last one fades at its end. The seams
        // 0/1, 1/2 and 2/3 are thus faded by the later sector and the seam 3/0 by sector 3, so
        // exactly one side fades at each seam.
        sector.fadeFromStart = i != 0;
        sector.fadeAtEnd = i == n - 1;
        sector.build(nullptr);
        // The 34 rows leave 33 gaps, each cut in 3, so a band has 100 rows. Two bands of 10
        // columns make 2000 vertices, and the 15 by 34 middle adds 510.
        const int fine = 3 * 33 + 1;
        ASSERT_EQ(sector.vertexCount(), 2 * 10 * fine + 15 * 34);
        EXPECT_EQ(sector.angles.size(), sector.vertices.size());
        IndexList strip;
        sector.buildStripIndices(strip, 0, 3320, 0, 1600);
        expectIndicesInRange(strip, sector.vertexCount());
        expectAllVerticesCovered(strip, sector.vertexCount());
        // The first start-band column fades only when the sector fades from its start.
        EXPECT_NEAR(sector.vertices[0].blend_params[0], i != 0 ? 0.0f : kPi, 1e-6);
        EXPECT_NEAR(sector.vertices.back().blend_params[0], i == n - 1 ? 0.0f : kPi, 1e-5);
        // The sector's middle on the equator is theta 0 from its own axis.
        EXPECT_NEAR(sector.anglesOf((b + c) / 2, kPi / 2).second, 0.0f, 1e-6);
    }
}
