/*
 * Builds the vertex grids that lens pictures are drawn on, either on a unit sphere or in a flat
 * layout, and the triangle strips that join them. A grid must be built first; the lens update then
 * projects the angles stored beside each vertex to texture coordinates, and the colour corrector
 * runs last, because a lens update resets its values. A flat lens mesh can also be resampled onto
 * a regular output grid under a rotation. That work is split into a plan, which finds the mesh
 * vertices behind each output point, and a laying step, which blends their current values and can
 * be repeated while the mesh shape stays the same. Sector meshes follow the same order with angles
 * measured around their own centre.
 */
#include "render/SphereVertexBuffer.h"

#include "render/BaseDrawer.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Shift 0 with coefficient 1 is the state a corrector starts from after each lens update or
// texture transform.
void setNeutralCorrection(Vertex &v)
{
    for (int i = 0; i < 3; ++i) {
        v.correction_shift[i] = 0.0f;
        v.correction_coef[i] = 1.0f;
    }
}

} // namespace

SphereVertexBuffer::SphereVertexBuffer(RenderController *owner)
    : controller(owner)
{}

// The band starts and ends at pi, so its two rows coincide there and close the mesh at the far
// pole; the cap rows stop one step short of it.
SphereVertexBuffer::SphereVertexBuffer(float from, float to, int cols, int caps)
    : bandFrom(float(kPi))
    , bandTo(float(kPi))
    , phiFrom(from)
    , phiTo(to)
    , columns(cols)
    , capRows(caps)
    , bandRows(2)
    , bandSubdivision(1)
{}

// Takes effect at the next build. The fine mesh has 32 * 140 + 33 * 140 = 9100 vertices, the
// coarse one 8 * 70 + 9 * 139 = 1811, so both fit 16-bit indices.
void SphereVertexBuffer::setFineMesh(bool fine)
{
    if (fine) {
        columns = 140;
        capRows = 32;
        bandRows = 33;
        bandSubdivision = 1;
    } else {
        columns = 70;
        capRows = 8;
        bandRows = 9;
        bandSubdivision = 2;
    }
}

// Lays the cap rows first and the band rows after them; buildStripIndices and planTurnedLens
// compute vertex numbers from this order. With fewer than two columns the mesh stays empty, since
// the column step divides by columns - 1.
void SphereVertexBuffer::build(BaseDrawer *d)
{
    drawer = d;
    markChanged();
    vertices.clear();
    angles.clear();
    if (columns < 2)
        return;

    // Signs that place the two lenses opposite each other. In the flat layout theta 0 gives y =
    // -1, which lens 0 flips to the top edge and lens 1 keeps at the bottom; on the sphere lens
    // 1's axis is turned to -z.
    float sx, sy, sz;
    if (unwrapMode) {
        sx = lensIndex == 1 ? -1.0f : 1.0f;
        sy = lensIndex == 1 ? 1.0f : -1.0f;
        sz = 1.0f;
    } else {
        sx = 1.0f;
        sy = lensIndex == 1 ? 1.0f : -1.0f;
        sz = lensIndex == 1 ? -1.0f : 1.0f;
    }
    auto point = [&](float phi, float theta) {
        QVector3D p;
        if (unwrapMode)
            p = QVector3D(float(phi / kPi - 1.0), float(2.0 * theta / kPi - 1.0), -1.0f);
        else
            p = QVector3D(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta))
                    .normalized();
        return p;
    };
    // The first blend value falls with theta for lens 0 and rises for lens 1. It crosses zero at
    // theta 1.745 for lens 0 and at pi - 1.745 = 1.396 for lens 1.
    const float edgeBase = 1.7453294f;
    auto add = [&](const QVector3D &p, float phi, float theta) {
        Vertex v{};
        v.position[0] = p.x() * sx;
        v.position[1] = p.y() * sy;
        v.position[2] = p.z() * sz;
        // Plain angle fractions that hold until updateLens puts the projected coordinates in their
        // place.
        v.uv0[0] = float(phi / (2.0 * kPi));
        v.uv0[1] = float(theta / kPi);
        v.uv0[2] = 0.0f;
        v.uv0[3] = 1.0f;
        v.correction_shift[0] = v.correction_shift[1] = v.correction_shift[2] = 1.0f;
        v.blend_params[0] = lensIndex == 0 ? edgeBase - theta : (edgeBase + theta) - float(kPi);
        v.blend_params[1] = 0.3490659f;
        v.blend_params[2] = float(lensIndex);
        // The angles are kept in the vertex and in the parallel list; updateLens reads the list,
        // so both must stay in the same order.
        v.phi = phi;
        v.theta = theta;
        vertices.push_back(v);
        angles.emplace_back(phi, theta);
    };
    // The first column lies at phiFrom and the last at phiTo, so 70 columns make 69 steps.
    auto columnPhi = [&](int c) { return phiFrom + (phiTo - phiFrom) * c / (columns - 1); };

    for (int r = 0; r < capRows; ++r) {
        // Stops short of bandFrom, which the first band row takes. With 8 cap rows the last one
        // lies at 7/8 of bandFrom.
        const float theta = r * bandFrom / capRows;
        for (int c = 0; c < columns; ++c)
            add(point(columnPhi(c), theta), columnPhi(c), theta);
    }
    const int s = std::max(bandSubdivision, 1);
    for (int k = 0; k < bandRows; ++k) {
        // A single band row would divide by zero, so it simply lies at bandFrom.
        const float theta = bandRows > 1 ? bandFrom + (bandTo - bandFrom) * k / (bandRows - 1) : bandFrom;
        for (int c = 1; c < columns; ++c) {
            const float p0 = columnPhi(c - 1);
            const float p1 = columnPhi(c);
            const QVector3D a = point(p0, theta);
            const QVector3D b = point(p1, theta);
            // Each step leaves its end point to the next one, and only the last step adds it. A
            // row therefore has (columns - 1) * s + 1 vertices: 69 * 2 + 1 = 139 for the coarse
            // mesh.
            const int last = c == columns - 1 ? s : s - 1;
            // Subdivided points lie on the straight line between two columns, so on the sphere
            // they sit slightly inside the surface, while their angles advance evenly.
            for (int i = 0; i <= last; ++i)
                add(a + (b - a) * (float(i) / s), p0 + i * (p1 - p0) / s, theta);
        }
    }
}

// Makes one continuous strip. Each row of quads repeats its first and last index, which yields
// zero-area triangles on the jump to the next row, and its even index count keeps the winding the
// same from row to row.
void SphereVertexBuffer::buildStripIndices(IndexList &indices, int firstColumn, int columnCount, int firstRow,
                                           int rowCount) const
{
    // Every caller asks for the whole grid; the window is accepted for the
    // interface's sake and clipped to the mesh.
    (void)firstColumn;
    (void)columnCount;
    (void)firstRow;
    (void)rowCount;
    indices.clear();
    const int C = columns;
    if (C < 3)
        return;
    const int s = std::max(bandSubdivision, 1);
    const int W = bandRowWidth();
    auto cap = [&](int r, int c) { return uint16_t(r * C + c); };
    // Band vertices follow all capRows * C cap vertices. The cast to 16 bits needs a mesh of at
    // most 65536 vertices.
    auto band = [&](int k, int p) { return uint16_t(capRows * C + k * W + p); };

    for (int r = 0; r + 1 < capRows; ++r) {
        indices.push_back(cap(r, 0));
        for (int c = 0; c < C; ++c) {
            indices.push_back(cap(r, c));
            indices.push_back(cap(r + 1, c));
        }
        indices.push_back(cap(r + 1, C - 1));
    }
    // Joins the last cap row to the first band row, which has s times as many steps.
    if (capRows > 0 && bandRows > 0) {
        const int u = capRows - 1;
        indices.push_back(cap(u, 0));
        for (int c = 0; c + 1 < C; ++c) {
            indices.push_back(cap(u, c));
            for (int i = 0; i <= s; ++i) {
                // Repeating the cap vertex at even steps makes the smaller band triangles meet in
                // it. For s = 2 the first column gives cap 0, cap 1, band 0, band 1, cap 1, band
                // 2.
                if (i % 2 == 0)
                    indices.push_back(cap(u, c + 1));
                indices.push_back(band(0, c * s + i));
            }
        }
        indices.push_back(band(0, (C - 1) * s));
    }
    for (int k = 0; k + 1 < bandRows; ++k) {
        indices.push_back(band(k, 0));
        for (int p = 0; p < W; ++p) {
            indices.push_back(band(k, p));
            indices.push_back(band(k + 1, p));
        }
        indices.push_back(band(k + 1, W - 1));
    }
}

// Needs a built mesh. Positions and blend values stay, but corrections are reset, so
// applyCorrection has to come after it.
void SphereVertexBuffer::updateLens(const LensGeometry &lens)
{
    markChanged();
    for (size_t j = 0; j < vertices.size() && j < angles.size(); ++j) {
        Vertex &v = vertices[j];
        // thetaFactor scales the polar angle for this projection only; the stored angle stays as
        // built, so repeated updates don't accumulate.
        const QVector4D uv = projectToLens(angles[j].first, thetaFactor * angles[j].second, lens);
        v.uv0[0] = uv.x();
        v.uv0[1] = uv.y();
        v.uv0[2] = uv.z();
        v.uv0[3] = uv.w();
        setNeutralCorrection(v);
    }
}

void SphereVertexBuffer::updateLens(const Semisphere &lens, int frameWidth, int frameHeight)
{
    LensGeometry geometry;
    // When the conversion fails, the mesh keeps its previous coordinates and isn't marked as
    // changed.
    if (LensGeometry::fromSemisphere(lens, frameWidth, frameHeight, &geometry))
        updateLens(geometry);
}

void SphereVertexBuffer::applyTextureTransform(const QVector4D &scale, const QVector4D &offset)
{
    markChanged();
    for (Vertex &v : vertices) {
        for (int i = 0; i < 4; ++i)
            v.uv0[i] = v.uv0[i] * scale[i] + offset[i];
        setNeutralCorrection(v);
    }
}

void SphereVertexBuffer::applyCorrection(int index)
{
    (void)index;
    if (vertices.empty() || !corrector)
        return;
    // Skips the corrector only when a known source has both dynamic stitching and colour
    // correction off; without a drawer or source it still runs.
    if (drawer && drawer->m_source
        && !(drawer->m_source->isDynamicStitchEnabled() || drawer->m_source->isColorCorrectionEnabled()))
        return;
    // The corrector may leave the vertices as they were (idle and held
    // steps): what follows them still compares before it lays anything.
    markChanged();
    corrector(vertices.data(), vertexCount(), lensIndex);
}

// ---------------------------------------------------------------------------

namespace {

// One row of a flat lens mesh: vertices at one angle from the lens axis,
// evenly spaced over the lens's azimuth range.
struct MeshRow {
    float theta;
    // Index of the row's first vertex in the lens's vertex list.
    int first;
    int count;
};

// Fields the programs interpolate, blended as the rasteriser would.
void blendInto(Vertex &out, const Vertex &a, const Vertex &b, float t)
{
    // Position, phi and theta are left alone, since the output vertex has its own.
    auto mix = [t](float x, float y) { return x + (y - x) * t; };
    for (int i = 0; i < 4; ++i)
        out.uv0[i] = mix(a.uv0[i], b.uv0[i]);
    for (int i = 0; i < 3; ++i) {
        out.correction_shift[i] = mix(a.correction_shift[i], b.correction_shift[i]);
        out.correction_coef[i] = mix(a.correction_coef[i], b.correction_coef[i]);
        out.blend_params[i] = mix(a.blend_params[i], b.blend_params[i]);
    }
    for (int i = 0; i < 2; ++i)
        out.texCoordCorr[i] = mix(a.texCoordCorr[i], b.texCoordCorr[i]);
}

// Takes the same fields as blendInto, and likewise leaves position and angles to the output
// vertex.
void copyValues(Vertex &out, const Vertex &in)
{
    std::copy(std::begin(in.uv0), std::end(in.uv0), out.uv0);
    std::copy(std::begin(in.correction_shift), std::end(in.correction_shift), out.correction_shift);
    std::copy(std::begin(in.correction_coef), std::end(in.correction_coef), out.correction_coef);
    std::copy(std::begin(in.blend_params), std::end(in.blend_params), out.blend_params);
    std::copy(std::begin(in.texCoordCorr), std::end(in.texCoordCorr), out.texCoordCorr);
}

} // namespace

// For a single use: the plan is dropped afterwards, so another call searches the mesh again.
bool buildTurnedLens(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation, int columns, int rows,
                     SphereVertexBuffer *out, IndexList *strip)
{
    TurnedLensPlan plan;
    return planTurnedLens(lens, rotation, columns, rows, out, strip, &plan);
}

// Compares the floats exactly. Any difference could shift the rows or columns that the stored
// vertex numbers refer to.
bool TurnedLensPlan::Shape::operator==(const Shape &o) const
{
    return lensIndex == o.lensIndex && columns == o.columns && capRows == o.capRows && bandRows == o.bandRows
        && bandSubdivision == o.bandSubdivision && bandFrom == o.bandFrom && bandTo == o.bandTo && phiFrom == o.phiFrom
        && phiTo == o.phiTo && vertexCount == o.vertexCount;
}

TurnedLensPlan::Shape TurnedLensPlan::shapeOf(const SphereVertexBuffer &lens)
{
    return {lens.lensIndex, lens.columns, lens.capRows, lens.bandRows, lens.bandSubdivision,
            lens.bandFrom,  lens.bandTo,  lens.phiFrom, lens.phiTo,    lens.vertices.size()};
}

// The rotation must match exactly as well, so even a slight turn calls for a new plan. An empty
// plan fits nothing.
bool TurnedLensPlan::fits(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation) const
{
    return !m_sources.empty() && m_rotation == rotation && m_shape == shapeOf(lens);
}

// Finds, for each output point, the four mesh vertices around it and their weights, then lays the
// values once. On false the output, strip and plan have been cleared.
bool planTurnedLens(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation, int columns, int rows,
                    SphereVertexBuffer *out, IndexList *strip, TurnedLensPlan *plan)
{
    out->markChanged();
    out->vertices.clear();
    out->angles.clear();
    strip->clear();
    plan->clear();
    const int C = lens.columns;
    const int W = lens.bandRowWidth();
    // The vertex count must match the grid settings, or the computed row offsets would point at
    // wrong vertices. The output is limited by its 16-bit indices: 255 by 255 cells make exactly
    // 65536 points. At least two band rows guarantee an outer pair of rows to continue from.
    if (!lens.unwrapMode || C < 2 || lens.capRows < 0 || lens.bandRows < 2 || columns < 2 || rows < 2
        || size_t(lens.capRows) * C + size_t(lens.bandRows) * W != lens.vertices.size()
        || size_t(columns + 1) * size_t(rows + 1) > 65536 || !(lens.phiTo > lens.phiFrom))
        return false;
    std::vector<MeshRow> meshRows;
    // Repeats the row angles of build, so these formulas have to change together.
    for (int r = 0; r < lens.capRows; ++r)
        meshRows.push_back({r * lens.bandFrom / lens.capRows, r * C, C});
    for (int k = 0; k < lens.bandRows; ++k)
        meshRows.push_back(
            {lens.bandFrom + (lens.bandTo - lens.bandFrom) * k / (lens.bandRows - 1), lens.capRows * C + k * W, W});
    const size_t n = meshRows.size();
    // Angle between the two outermost rows, the divisor for the fade slope in layTurnedLens.
    plan->m_outerGap = double(meshRows[n - 1].theta) - meshRows[n - 2].theta;

    const double span = double(lens.phiTo) - double(lens.phiFrom);
    // The point at azimuth phi along one row: the vertex before it and how
    // far towards the next one.
    auto alongRow = [&](const MeshRow &row, double phi, uint32_t *vertex, float *at) {
        // Brings the azimuth into one turn counted from phiFrom; fmod keeps the sign, hence the
        // correction below.
        double a = std::fmod(phi - lens.phiFrom, 2.0 * kPi);
        if (a < 0)
            a += 2.0 * kPi;
        // Azimuths past the end of the span stay on the last vertex. With a full-turn span and 70
        // vertices, half a turn gives x = 34.5: vertex 34, halfway to 35.
        const double x = std::min(a / span, 1.0) * (row.count - 1);
        // Stops at count - 2 so that the next vertex always belongs to the same row.
        const int j = std::min(int(x), row.count - 2);
        *vertex = uint32_t(row.first + j);
        *at = float(x - j);
    };
    auto sourceOf = [&](double phi, double theta) {
        TurnedLensPlan::Source src{};
        if (theta >= meshRows.back().theta) {
            // Beyond the mesh the lens keeps its border's sampling point, and
            // its seam fade goes on as it runs towards the border.
            alongRow(meshRows[n - 2], phi, &src.inner, &src.innerAt);
            alongRow(meshRows[n - 1], phi, &src.outer, &src.outerAt);
            // Here the weight is the angle past the border, not a fraction between two rows as in
            // the other case.
            src.weight = theta - meshRows[n - 1].theta;
            src.beyond = true;
            return src;
        }
        // Ends with row k - 1 at or below theta and row k above it.
        size_t k = 1;
        while (k + 1 < n && meshRows[k].theta <= theta)
            ++k;
        alongRow(meshRows[k - 1], phi, &src.inner, &src.innerAt);
        alongRow(meshRows[k], phi, &src.outer, &src.outerAt);
        const double t = (theta - meshRows[k - 1].theta) / (double(meshRows[k].theta) - meshRows[k - 1].theta);
        // The fraction is negative only for a mesh without cap rows, when theta lies inside
        // bandFrom; the innermost row's values are then held.
        src.weight = float(std::max(0.0, t));
        return src;
    };

    // The unwarp program's mapping from an output point to the flat layout,
    // where lens 0's axis is the layout's top and lens 1's its bottom.
    const size_t count = size_t(columns + 1) * size_t(rows + 1);
    out->vertices.reserve(count);
    out->angles.reserve(count);
    plan->m_sources.reserve(count);
    for (int j = 0; j <= rows; ++j) {
        const double ov = double(j) / rows;
        const double t = kPi * ov;
        for (int i = 0; i <= columns; ++i) {
            const double ou = double(i) / columns;
            // Azimuth runs against the picture's x direction. The centre, ou = ov = 0.5, gives p =
            // pi and t = pi / 2, the direction (-1, 0, 0) before rotation.
            const double p = 2.0 * kPi * (1.0 - ou);
            const QVector4D d = rotation
                * QVector4D(float(std::cos(p) * std::sin(t)), float(std::sin(p) * std::sin(t)), float(std::cos(t)),
                            1.0f);
            QVector3D dir = d.toVector3D();
            const float length = dir.length();
            if (length > 0.0f)
                dir /= length;
            // Rounding can push z just past 1, where acos would return NaN.
            const double t2 = std::acos(std::max(-1.0, std::min(1.0, double(dir.z()))));
            double p2 = std::atan2(double(dir.y()), double(dir.x()));
            if (p2 < 0)
                p2 += 2.0 * kPi;
            // The lenses look along opposite axes: for one direction their thetas add up to pi and
            // their azimuths to a full turn. An azimuth of exactly 2 pi for lens 1 is wrapped to 0
            // by alongRow.
            const double phi = lens.lensIndex == 1 ? 2.0 * kPi - p2 : p2;
            const double theta = lens.lensIndex == 1 ? t2 : kPi - t2;
            plan->m_sources.push_back(sourceOf(phi, theta));
            Vertex v{};
            // The output grid is regular whatever the rotation; only the sources turn. The
            // remaining vertex values stay zero until layTurnedLens fills them.
            v.position[0] = float(2.0 * ou - 1.0);
            v.position[1] = float(1.0 - 2.0 * ov);
            v.position[2] = -1.0f;
            v.phi = float(phi);
            v.theta = float(theta);
            out->vertices.push_back(v);
            out->angles.emplace_back(float(phi), float(theta));
        }
    }
    const int stride = columns + 1;
    auto at = [stride](int r, int c) { return uint16_t(r * stride + c); };
    for (int r = 0; r < rows; ++r) {
        // Uses the same doubled first and last indices as buildStripIndices to join the rows.
        strip->push_back(at(r, 0));
        for (int c = 0; c <= columns; ++c) {
            strip->push_back(at(r, c));
            strip->push_back(at(r + 1, c));
        }
        strip->push_back(at(r + 1, columns));
    }
    out->unwrapMode = true;
    out->lensIndex = lens.lensIndex;
    // Has to be recorded before the laying step, which refuses a plan whose shape differs from the
    // lens.
    plan->m_shape = TurnedLensPlan::shapeOf(lens);
    plan->m_rotation = rotation;
    return layTurnedLens(lens, *plan, out);
}

// Carries the lens's current coordinates and corrections over to the turned mesh without a new
// search, leaving positions, angles and strip as planned. A mismatch returns false before the
// output is touched.
bool layTurnedLens(const SphereVertexBuffer &lens, const TurnedLensPlan &plan, SphereVertexBuffer *out)
{
    if (plan.m_sources.empty() || !(plan.m_shape == TurnedLensPlan::shapeOf(lens))
        || out->vertices.size() != plan.m_sources.size())
        return false;
    out->markChanged();
    const Vertex *flat = lens.vertices.data();
    for (size_t i = 0; i < plan.m_sources.size(); ++i) {
        const TurnedLensPlan::Source &src = plan.m_sources[i];
        Vertex inner{}, outer{};
        blendInto(inner, flat[src.inner], flat[src.inner + 1], src.innerAt);
        blendInto(outer, flat[src.outer], flat[src.outer + 1], src.outerAt);
        Vertex &v = out->vertices[i];
        if (src.beyond) {
            copyValues(v, outer);
            // Continues the fade linearly past the border. With 0.30 on the inner row, 0.25 on the
            // outer and a gap of 0.05, the slope is -1, so 0.1 further out the value is 0.15.
            const double slope = (double(outer.blend_params[0]) - inner.blend_params[0]) / plan.m_outerGap;
            v.blend_params[0] = float(outer.blend_params[0] + slope * src.weight);
        } else {
            blendInto(v, inner, outer, float(src.weight));
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

SphereSectorVertexBuffer::SphereSectorVertexBuffer(float angleFrom, float angleTo, int columns, void *owner)
    : CylinderVertexBuffer(angleFrom, angleTo, columns)
    , controller(owner)
{
    spanFrom = 0.0f;
    spanTo = float(kPi);
}

void SphereSectorVertexBuffer::setAngleRange(float oFrom, float iFrom, float iTo, float oTo)
{
    outerFrom = oFrom;
    innerFrom = iFrom;
    innerTo = iTo;
    outerTo = oTo;
}

// Each sector reaches kBand past both of its edges, so neighbours overlap by pi / 8. Sector 1 of 4
// runs from 1.374 to 3.338 outside and from 1.767 to 2.945 inside. The inner range stays non-empty
// for up to 15 sectors.
void SphereSectorVertexBuffer::configureSector(int index, int count)
{
    constexpr float kBand = 0.19634955f; // pi / 16
    const float width = float(2.0 * kPi) / float(std::max(count, 1));
    const float from = float(index) * width;
    const float to = from + width;
    setAngleRange(from - kBand, from + kBand, to - kBand, to + kBand);
    mainColumns = 15;
    rows = 34;
    bandColumns = 10;
    bandRowSubdivision = 3;
    spanFrom = 0.0f;
    setSpanTo(float(kPi));
    // Every sector but the first fades at its start, and only the last also fades at its end.
    fadeFromStart = index > 0;
    fadeAtEnd = index == count - 1;
}

// On the sphere b is measured from the +x axis and a turns around that axis.
QVector3D SphereSectorVertexBuffer::pointAt(float a, float b) const
{
    if (flatLayout)
        return QVector3D(float(a / kPi - 1.0), float(2.0 * b / kPi - 1.0), -1.0f);
    return QVector3D(std::cos(b), std::cos(a) * std::sin(b), std::sin(a) * std::sin(b));
}

// Converts sector angles to azimuth and polar angle about the sector's middle direction. At b = pi
// / 2, a point 0.5 from the middle gets phi 0 and theta 0.5.
std::pair<float, float> SphereSectorVertexBuffer::anglesOf(float angle, float b) const
{
    const double a = double(angle) - (double(outerFrom) + double(outerTo)) / 2.0;
    const double q = std::sin(double(b)) * std::sin(a);
    const double cb = std::cos(double(b));
    double phi;
    // Avoids dividing by a vanishing q; the azimuth is then straight up or down by the sign of cb.
    if (std::fabs(q) <= 1e-10) {
        phi = cb < 0 ? -kPi / 2 : kPi / 2;
    } else {
        phi = std::atan(cb / q);
        // Moves the result to the correct half turn, since atan alone covers only positive q.
        if (q < 0)
            phi += phi > 0 ? -kPi : kPi;
    }
    const double c = std::max(-1.0, std::min(1.0, std::cos(a) * std::sin(double(b))));
    return {float(phi), float(std::acos(c))};
}

// Takes the stored angles without thetaFactor, and resets corrections like the sphere version.
void SphereSectorVertexBuffer::updateLens(const LensGeometry &sector)
{
    markChanged();
    for (size_t j = 0; j < vertices.size() && j < angles.size(); ++j) {
        Vertex &v = vertices[j];
        const QVector4D uv = projectToSectorLens(angles[j].first, angles[j].second, sector);
        for (int i = 0; i < 4; ++i)
            v.uv0[i] = uv[i];
        setNeutralCorrection(v);
    }
}

void SphereSectorVertexBuffer::updateLens(const CylSensor &sector)
{
    updateLens(LensGeometry::fromSensor(sector));
}

// Unlike the sphere version, this passes the caller's index on and doesn't consult the source's
// settings.
void SphereSectorVertexBuffer::applyCorrection(int index)
{
    if (corrector && !vertices.empty()) {
        markChanged();
        corrector(vertices.data(), vertexCount(), index);
    }
}
