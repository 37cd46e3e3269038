// The re-projection's plan: the lens grids' corners in source pixels, how
// each cell draws each lens, where its chroma blocks lie, and which cells
// the row runner works out whole.
#include "render/LensRemap.h"

#include "render/LensRemapKernels.h"
#include "render/LensRemapPlan.h"

#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __linux__
#include <sched.h>
#endif

using namespace zd::render::remap;

namespace {

// The processors this process may run on: more workers than that only
// take turns on them, and a band held by a worker waiting for its turn
// holds back the whole frame.
int usableProcessors()
{
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    return QThread::idealThreadCount();
}

bool sameUniforms(const RemapLens &a, const RemapLens &b)
{
    return a.linesizeFactor == b.linesizeFactor && a.blendWidth == b.blendWidth && a.borderX0 == b.borderX0
        && a.borderX1 == b.borderX1 && a.borderY0 == b.borderY0 && a.borderY1 == b.borderY1 && a.borderCx == b.borderCx
        && a.borderCy == b.borderCy && a.radiusX == b.radiusX && a.radiusY == b.radiusY && a.gridStep == b.gridStep
        && a.gridColumns == b.gridColumns;
}

// Vertex columns of a lens's grid laid under `columns` cells.
long long gridColumnsOf(const RemapLens &lens, int columns)
{
    return lens.gridColumns > 0 ? lens.gridColumns : (long long)columns * lens.gridStep;
}

// A lens vertex's corner values: its texture position in source pixels,
// its seam fade and its colour correction.
LensRemap::Corner cornerOf(const Vertex &v, float lsf, int sourceWidth, int sourceHeight)
{
    using F = LensRemap::Field;
    LensRemap::Corner k;
    const float u = v.uv0[0] * lsf - v.texCoordCorr[0];
    const float w = v.uv0[1] - v.texCoordCorr[1];
    k[F::X] = u * float(sourceWidth) - 0.5f;
    k[F::Y] = w * float(sourceHeight) - 0.5f;
    k[F::Edge] = v.blend_params[0];
    k[F::Band] = v.blend_params[1];
    k[F::Part] = v.blend_params[2];
    for (int ch = 0; ch < 3; ++ch) {
        k[F::Gain0 + ch] = v.correction_coef[ch];
        k[F::Offset0 + ch] = v.correction_shift[ch];
    }
    return k;
}

} // namespace

LensRemap::LensRemap()
{
    // The caller works too: one helper fewer than there are processors.
    m_helpers = std::max(0, std::min(8, usableProcessors()) - 1);
    m_pool.setMaxThreadCount(std::max(1, m_helpers));
    m_pool.setExpiryTimeout(-1);
}

LensRemap::~LensRemap()
{
    m_pool.waitForDone();
}

bool LensRemap::prepare(const RemapLens lenses[2], int columns, int rows, int outputWidth, int outputHeight,
                        int sourceWidth, int sourceHeight)
{
    // The lens meshes stay as they are from frame to frame until the view
    // turns or the seam corrector moves them: the layout is then the last
    // one, and only the corners are worked out to see that.
    const bool sameSizes = m_columns == columns && m_rows == rows && m_width == outputWidth && m_height == outputHeight
        && m_sourceWidth == sourceWidth && m_sourceHeight == sourceHeight;
    m_columns = m_rows = 0;
    // Bilinear samples need two chroma pixels each way.
    if (columns < 1 || rows < 1 || outputWidth < 2 || outputHeight < 2 || sourceWidth < 4 || sourceHeight < 4
        || !lenses[0].grid || !lenses[1].grid || lenses[0].gridStep < 1 || lenses[1].gridStep < 1
        || lenses[0].gridColumns < 0 || lenses[1].gridColumns < 0)
        return false;
    if (takeLenses(lenses, columns, rows, sourceWidth, sourceHeight, sameSizes)) {
        m_columns = columns;
        m_rows = rows;
        return true;
    }
    splitFields();
    classifyCells(columns, rows, sourceWidth, sourceHeight);
    placeBlocks(columns, outputWidth);
    planCells(columns, rows, outputWidth);
    m_columns = columns;
    m_rows = rows;
    m_width = outputWidth;
    m_height = outputHeight;
    m_sourceWidth = sourceWidth;
    m_sourceHeight = sourceHeight;
    return true;
}

// Keeps both lenses' uniforms and corners; true where `compare` holds and
// they are the same bits as those kept before.
bool LensRemap::takeLenses(const RemapLens lenses[2], int columns, int rows, int sourceWidth, int sourceHeight,
                           bool compare)
{
    bool unchanged = compare;
    // Reading both grids costs as much whatever the output's size, which
    // tells at small sizes: a grid of a version already read is not read
    // again.
    bool sameVersions = compare;
    for (int l = 0; l < 2; ++l) {
        unchanged = unchanged && sameUniforms(m_lenses[l], lenses[l]);
        sameVersions = sameVersions && lenses[l].generation != 0 && lenses[l].generation == m_lenses[l].generation
            && lenses[l].grid == m_grids[l];
    }
    if (unchanged && sameVersions)
        return true;
    const size_t stride = size_t(columns) + 1;
    const size_t count = stride * (size_t(rows) + 1);
    for (int l = 0; l < 2; ++l) {
        m_grids[l] = lenses[l].grid;
        m_lenses[l] = lenses[l];
        m_lenses[l].grid = nullptr;
        const float lsf = lenses[l].linesizeFactor;
        const long long gridColumns = gridColumnsOf(lenses[l], columns);
        const size_t gridStride = size_t(gridColumns) + 1;
        std::vector<Corner> &corners = m_corners[l];
        corners.resize(count);
        for (int r = 0; r <= rows; ++r)
            for (int c = 0; c <= columns; ++c) {
                // The read-back's first row is the bottom of what is drawn.
                const Vertex *row = lenses[l].grid + size_t(rows - r) * gridStride;
                const long long at = c * gridColumns;
                const size_t left = size_t(at / columns);
                Corner k = cornerOf(row[left], lsf, sourceWidth, sourceHeight);
                if (at % columns != 0) {
                    const float t = float(at % columns) / float(columns);
                    const Corner right = cornerOf(row[left + 1], lsf, sourceWidth, sourceHeight);
                    for (int f = 0; f < kFields; ++f)
                        k[size_t(f)] += (right[size_t(f)] - k[size_t(f)]) * t;
                }
                Corner &kept = corners[size_t(r) * stride + size_t(c)];
                // Bit for bit: the layout is a function of these bits.
                if (unchanged && std::memcmp(&kept, &k, sizeof k) != 0)
                    unchanged = false;
                kept = k;
            }
    }
    return unchanged;
}

// The corners' fields up to the part index, field by field, for loops over
// a row of cells.
void LensRemap::splitFields()
{
    for (int l = 0; l < 2; ++l)
        for (int f = 0; f <= Part; ++f) {
            const size_t count = m_corners[l].size();
            m_cornerFields[l][f].resize(count);
            for (size_t n = 0; n < count; ++n)
                m_cornerFields[l][f][n] = m_corners[l][n][size_t(f)];
        }
}

// How each cell draws each lens, from what holds at its four corners.
void LensRemap::classifyCells(int columns, int rows, int sourceWidth, int sourceHeight)
{
    const size_t stride = size_t(columns) + 1;
    m_cells.assign(size_t(columns) * size_t(rows), Cell{});
    for (int l = 0; l < 2; ++l) {
        const std::vector<uint8_t> state = cornerStates(l, sourceWidth, sourceHeight);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const size_t n = size_t(r) * stride + size_t(c);
                // Every point of a cell is a blend of its corners with
                // weights of one sign, so what holds at all four holds
                // inside: the fade is monotonic and the border convex.
                const uint8_t all = state[n] & state[n + 1] & state[n + stride] & state[n + stride + 1];
                Cell &cell = m_cells[size_t(r) * size_t(columns) + size_t(c)];
                cell.alpha[l] = (all & 1) ? Cell::Full : (all & 2) ? Cell::None : Cell::Mixed;
                cell.masked[l] = !(all & 4);
                cell.neutral[l] = (all & 8) != 0;
            }
    }
}

// Per corner of lens l: 1 alpha 1, 2 alpha 0, 4 inside the border, 8
// neutral.
std::vector<uint8_t> LensRemap::cornerStates(int l, int sourceWidth, int sourceHeight) const
{
    const RemapLens &lens = m_lenses[l];
    const float start = 0.5f - 0.5f * lens.blendWidth;
    const float end = 0.5f + 0.5f * lens.blendWidth;
    const std::vector<Corner> &corners = m_corners[l];
    std::vector<uint8_t> state(corners.size());
    for (size_t n = 0; n < corners.size(); ++n) {
        const Corner &k = corners[n];
        const float x = k[Edge] / k[Band];
        const bool sane = std::isfinite(k[Edge]) && k[Band] > 0.0f && std::isfinite(k[Band]) && std::isfinite(k[Part]);
        uint8_t s = 0;
        if (sane && (k[Part] == 1.0f || (!(x < start) && !(x < end))))
            s |= 1;
        if (sane && k[Part] == 0.0f && x < start)
            s |= 2;
        if (insideBorder(lens, (k[X] + 0.5f) / float(sourceWidth), (k[Y] + 0.5f) / float(sourceHeight)))
            s |= 4;
        if (k[Gain0] == 1.0f && k[Gain1] == 1.0f && k[Gain2] == 1.0f && k[Offset0] == 0.0f && k[Offset1] == 0.0f
            && k[Offset2] == 0.0f)
            s |= 8;
        state[n] = s;
    }
    return state;
}

// Which chroma blocks each cell column holds, and per cell column its first
// pixel's centre and its index.
void LensRemap::placeBlocks(int columns, int outputWidth)
{
    m_cellFirstColumn.resize(size_t(columns) + 1);
    const int chromaWidth = (outputWidth + 1) / 2;
    // A chroma block belongs to the cell its centre (luma x = 2 cx + 1)
    // lies in.
    for (int c = 0; c <= columns; ++c) {
        const double edge = double(c) * outputWidth / columns;
        const int first = int(std::ceil((edge - 1.0) / 2.0));
        m_cellFirstColumn[size_t(c)] = std::max(0, std::min(chromaWidth, first));
    }
    m_cellFirstColumn[size_t(columns)] = chromaWidth;
    m_cellStart.resize(size_t(columns));
    m_cellIndex.resize(size_t(columns));
    for (int c = 0; c < columns; ++c) {
        m_cellStart[size_t(c)] = float(2 * m_cellFirstColumn[size_t(c)]) + 0.5f;
        m_cellIndex[size_t(c)] = float(c);
    }
}

// The vector loops take cells of sixteen pixels whole, and a cell of any
// other width pixel by pixel at two to three times the cost: an output
// whose width is a multiple of sixteen gets cells of sixteen pixels, their
// corners between the grid's vertices where its columns do not divide into
// them (2560 and 640 wide over the turned grid's 240). A cell then spans up
// to 9 degrees of the sphere (640 wide): two 190-degree lenses came out 52
// dB PSNR from the full grid's picture there, 59-69 dB at 1280 to 4096
// wide, far below what the encoder changes.
int LensRemap::columnsFor(int outputWidth, int gridColumns)
{
    constexpr int kWholeCell = 16;
    if (outputWidth < kWholeCell || outputWidth % kWholeCell != 0)
        return gridColumns;
    return outputWidth / kWholeCell;
}

int LensRemap::cellsByPixel() const
{
    if (!m_plans || m_columns < 1)
        return 0;
    size_t cells = 0;
    for (const std::vector<int> &row : m_plans->others)
        cells += row.size();
    return int(cells);
}

// Per cell row, the cells of sixteen pixels and eight blocks that some lens
// draws go whole: alone, or as a seam cell with how each lens is drawn.
void LensRemap::planCells(int columns, int rows, int outputWidth)
{
    if (!m_plans)
        m_plans = std::make_unique<Plans>();
    Plans &plans = *m_plans;
    plans.all.resize(size_t(columns));
    for (int i = 0; i < columns; ++i)
        plans.all[size_t(i)] = i;
    plans.whole.resize(size_t(rows));
    plans.seams.resize(size_t(rows));
    plans.others.resize(size_t(rows));
    for (int j = 0; j < rows; ++j) {
        plans.whole[size_t(j)].clear();
        plans.seams[size_t(j)].clear();
        plans.others[size_t(j)].clear();
        for (int i = 0; i < columns; ++i) {
            const int c0 = m_cellFirstColumn[size_t(i)], c1 = m_cellFirstColumn[size_t(i) + 1];
            const Cell &cell = m_cells[size_t(j) * size_t(columns) + size_t(i)];
            bool use[2], perPixel;
            drawnBy(cell, use, &perPixel);
            if (c1 - c0 != 8 || std::min(outputWidth, 2 * c1) - 2 * c0 != 16 || !(use[0] || use[1])) {
                plans.others[size_t(j)].push_back(i);
                continue;
            }
            PlannedCell planned{};
            planned.column = i;
            planned.firstBlock = c0;
            if (!perPixel) {
                planned.lens = use[0] ? 0 : 1;
                planned.varies[planned.lens] = !cell.neutral[planned.lens];
                plans.whole[size_t(j)].push_back(planned);
                continue;
            }
            for (int l = 0; l < 2; ++l) {
                planned.use[l] = use[l];
                planned.mixed[l] = use[l] && cell.alpha[l] == Cell::Mixed;
                planned.alpha[l] = cell.alpha[l] == Cell::Full ? 1.0f : 0.0f;
                planned.masked[l] = cell.masked[l];
                planned.varies[l] = use[l] && !cell.neutral[l];
            }
            plans.seams[size_t(j)].push_back(planned);
        }
    }
}
