/*
 * Builds the client-side meshes for the flat quad and for cylinder-like grids, along with the
 * triangle strip indices that draw them. A grid is stored column by column, first the start band,
 * then the main columns, then the end band, and band columns may hold more rows than main ones.
 * The index code finds vertices through columnHeight and columnStart, so these must agree with the
 * order and counts that buildGrid writes. Each build also renews the buffer's generation number.
 */
#include "render/VertexBuffers.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// Shared by every buffer, so that a version number is never met again,
// even by a buffer made where a deleted one lay.
uint64_t newGeneration()
{
    // Relaxed order is enough because only the uniqueness of the number matters, not the order of
    // other memory writes. The first number given out is 1, so 0 can mark "nothing built yet".
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

constexpr double kPi = 3.14159265358979323846;

// Fields not set here stay zero, the gain among them. The grid builder fills the blend parameters,
// phi and theta afterwards.
Vertex makeVertex(const QVector3D &p, float s, float t)
{
    Vertex v{};
    v.position[0] = p.x();
    v.position[1] = p.y();
    v.position[2] = p.z();
    v.uv0[0] = s;
    v.uv0[1] = t;
    v.uv0[2] = 0.0f;
    // The lens update sets the neutral gain and offset before a corrected
    // mesh is drawn; until then the offset slot holds 1 like w.
    v.uv0[3] = 1.0f;
    v.correction_shift[0] = v.correction_shift[1] = v.correction_shift[2] = 1.0f;
    return v;
}

} // namespace

SharedVertexBuffer::SharedVertexBuffer()
    : m_generation(newGeneration())
{}

void SharedVertexBuffer::markChanged()
{
    m_generation = newGeneration();
}

// Corners go in as top left, top right, bottom left, bottom right, the order in which the strip 0,
// 1, 2, 3 covers the quad with two triangles.
void PlainVertexBuffer::buildQuad()
{
    markChanged();
    vertices.clear();
    const float corners[4][4] = {
        {-1.0f, 1.0f, 0.0f, 0.0f},
        {1.0f, 1.0f, 1.0f, 0.0f},
        {-1.0f, -1.0f, 0.0f, 1.0f},
        {1.0f, -1.0f, 1.0f, 1.0f},
    };
    for (const auto &c : corners) {
        Vertex v{};
        v.position[0] = c[0];
        v.position[1] = c[1];
        v.position[2] = -1.0f;
        v.uv0[0] = c[2];
        v.uv0[1] = c[3];
        v.uv0[2] = 0.0f;
        v.uv0[3] = 1.0f;
        for (int i = 0; i < 3; ++i) {
            v.correction_shift[i] = 1.0f;
            v.correction_coef[i] = 1.0f;
            v.blend_params[i] = 1.0f;
        }
        vertices.push_back(v);
    }
}

void buildQuadStripIndices(IndexList &indices)
{
    indices.clear();
    indices.insert(indices.end(), {0, 1, 2, 3});
}

// ---------------------------------------------------------------------------

CylinderVertexBuffer::CylinderVertexBuffer(float angleFrom, float angleTo, int columns)
    : outerFrom(angleFrom)
    , innerFrom(angleFrom)
    , innerTo(angleTo)
    , outerTo(angleTo)
    , mainColumns(std::max(columns, 2))
{}

// A point on the unit cylinder around the x axis: angle 0 gives (height, 1, 0) and a quarter turn
// gives (height, 0, 1).
QVector3D CylinderVertexBuffer::pointAt(float angle, float height) const
{
    return QVector3D(height, std::cos(angle), std::sin(angle));
}

// Turns a grid point into polar angles around the middle of the outer range. phi is atan2(h, s)
// written out, with a quarter turn where s vanishes; theta is the tilt away from the middle
// direction. At the middle angle with h = 1, phi is pi/2 and theta is atan(1) = pi/4.
std::pair<float, float> CylinderVertexBuffer::anglesOf(float angle, float height) const
{
    const double a = double(angle) - (double(outerFrom) + double(outerTo)) / 2.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double h = height;
    double phi;
    if (std::fabs(s) <= 1e-10) {
        phi = h < 0 ? -kPi / 2 : kPi / 2;
    } else {
        phi = std::atan(h / s);
        if (s < 0)
            phi += phi > 0 ? -kPi : kPi;
    }
    const double theta = std::fabs(c) < 1e-10 ? kPi / 2 : std::atan(std::sqrt(h * h + s * s) / c);
    return {float(phi), float(theta)};
}

void CylinderVertexBuffer::build(BaseDrawer *d)
{
    drawer = d;
    buildGrid(spanFrom, spanTo, rows, bandRowSubdivision);
}

// from and to must differ, since t divides by their difference. The clamped row count and
// subdivision are stored back, because the index code reads them later. With 5 rows and a
// subdivision of 4, a main column has 5 vertices and a band column 17.
void CylinderVertexBuffer::buildGrid(float from, float to, int rowCount, int m)
{
    markChanged();
    vertices.clear();
    rows = std::max(rowCount, 2);
    bandRowSubdivision = std::max(m, 1);
    const int R = rows;
    const int fine = bandRowSubdivision * (R - 1);
    const float span = outerTo - outerFrom;
    auto addColumn = [&](float a, int steps, float edge) {
        for (int j = 0; j <= steps; ++j) {
            const float h = from + j * (to - from) / steps;
            Vertex v =
                makeVertex(pointAt(a, h), span != 0.0f ? (a - outerFrom) / span : 0.0f, (h - from) / (to - from));
            v.blend_params[0] = edge;
            v.blend_params[1] = innerFrom - outerFrom;
            v.blend_params[2] = 0.0f;
            v.phi = a;
            v.theta = h;
            vertices.push_back(v);
            angles.push_back(anglesOf(a, h));
        }
    };
    // Columns that do not fade get pi as their distance to the fading edge.
    const float noFade = float(kPi);
    const int B = bandColumns;
    // Stops one step short of innerFrom, where the first main column stands. Four band columns
    // from 0 to 0.4 lie at 0, 0.1, 0.2 and 0.3.
    for (int i = 0; i < B; ++i) {
        const float a = outerFrom + i * (innerFrom - outerFrom) / B;
        addColumn(a, fine, fadeFromStart ? std::fabs(outerFrom - a) : noFade);
    }
    for (int i = 0; i < mainColumns; ++i) {
        const float a = innerFrom + (innerTo - innerFrom) * i / (mainColumns - 1);
        addColumn(a, R - 1, noFade);
    }
    // Starts one step past innerTo, for the same reason, and ends exactly on outerTo, where the
    // edge distance is 0.
    for (int j = 0; j < B; ++j) {
        const float a = innerTo + (j + 1) * (outerTo - innerTo) / B;
        addColumn(a, fine, fadeAtEnd ? std::fabs(outerTo - a) : noFade);
    }
}

int CylinderVertexBuffer::columnHeight(int column) const
{
    const bool band = column < bandColumns || column >= bandColumns + mainColumns;
    return band ? bandRowSubdivision * (rows - 1) + 1 : rows;
}

// Heights differ between band and main columns, so the start is a sum and not a product.
int CylinderVertexBuffer::columnStart(int column) const
{
    int start = 0;
    for (int c = 0; c < column; ++c)
        start += columnHeight(c);
    return start;
}

// Joins neighbouring columns into one strip over a window of cells, clamped to the grid; an empty
// window gives no indices. Indices are 16 bits wide, so the mesh must not exceed 65536 vertices.
void CylinderVertexBuffer::buildStripIndices(IndexList &indices, int firstColumn, int columnCount, int firstRow,
                                             int rowCount) const
{
    indices.clear();
    const int total = totalColumns();
    const int cells = rows - 1;
    const int cellFrom = std::max(firstRow, 0);
    const int cellTo = std::min(cells, cellFrom + std::max(rowCount, 0)); // exclusive
    if (cellFrom >= cellTo)
        return;
    const int m = bandRowSubdivision;
    // columnCount counts gaps between columns: first 2 and count 3 join the pairs 2-3, 3-4 and
    // 4-5, if the grid reaches that far.
    const int lastPair = std::min(total - 1, std::max(firstColumn, 0) + columnCount) - 1;
    for (int k = std::max(firstColumn, 0); k <= lastPair; ++k) {
        const int left = columnStart(k);
        const int right = columnStart(k + 1);
        const int hl = columnHeight(k);
        const int hr = columnHeight(k + 1);
        if (hl == hr) {
            // Same density: rows of the window, scaled to the column's density.
            const int step = hl == rows ? 1 : m;
            const int r0 = cellFrom * step;
            const int r1 = cellTo * step; // inclusive last vertex row
            // The first and last index of each pair are repeated, which makes empty triangles that
            // carry the strip to the next pair without drawing anything.
            indices.push_back(uint16_t(left + r0));
            for (int r = r0; r <= r1; ++r) {
                indices.push_back(uint16_t(left + r));
                indices.push_back(uint16_t(right + r));
            }
            indices.push_back(uint16_t(right + r1));
        } else {
            const int coarse = hl == rows ? left : right;
            const int fineStart = hl == rows ? right : left;
            // Each coarse cell is a fan about its coarse vertex. With m = 4 it emits F0 F0 C F1 F2
            // C F3 F4 C D, where D is the next coarse vertex and F4 C D closes the cell, so the
            // differing densities meet without a gap.
            for (int c = cellFrom; c < cellTo; ++c) {
                indices.push_back(uint16_t(fineStart + c * m));
                for (int j = 0; j <= m; ++j) {
                    indices.push_back(uint16_t(fineStart + c * m + j));
                    if (j % 2 == 0)
                        indices.push_back(uint16_t(coarse + c));
                }
                indices.push_back(uint16_t(coarse + c + 1));
            }
            indices.push_back(uint16_t(coarse + cellTo));
        }
    }
}
