/*
 * Computes colour corrections for two kinds of mesh, cylinder sectors and a two-lens sphere, and
 * writes them straight into the vertices. correctSector() sends both edges of a sector through
 * edgePass() and rowPass(), which fade the seam gain towards 1 and combine it with vignetting and
 * colour factors. correct() calls updateLens(), walks the seam part of a lens mesh through
 * vertexGain(), then gives the interior a flat colour. Both paths set the offset of one shared
 * VignetteModel first. Early passes can record seam positions in the state; later passes match
 * texture corrections to vertices by the same visiting order, so loop order matters.
 */
#include "stitching/VertexCorrection.h"

#include "core/Source.h"
#include "render/BaseDrawer.h"
#include "render/SphereVertexBuffer.h"
#include "render/Vertex.h"
#include "render/VertexBuffers.h"
#include "stitching/SeamBalanceState.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSectors = 4;
constexpr int kTableColumns = 2 * kSectors;

// Keeps vignetting from ever darkening a vertex, and turns the infinity or NaN of a polynomial
// that hits zero into the neutral 1.
float atLeastOne(float g)
{
    return std::isfinite(g) ? std::max(g, 1.0f) : 1.0f;
}

} // namespace

void extractColumns(const cv::Mat &table, int a, int b, std::vector<float> *A, std::vector<float> *B)
{
    const int u = table.rows;
    const int channels = table.channels();
    // Both lists are filled with the neutral gain 1 before the checks, so a table of another depth
    // or a column out of range yields lists of full length that change nothing.
    A->assign(size_t(u) * size_t(channels), 1.0f);
    B->assign(size_t(u) * size_t(channels), 1.0f);
    if (table.depth() != CV_32F || a < 0 || b < 0 || a >= table.cols || b >= table.cols)
        return;
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < u; ++i) {
            // With u = 4, entry 0 comes from table row 3 and entry 3 from row 0.
            const float *row = table.ptr<float>(u - 1 - i);
            (*A)[size_t(c * u + i)] = row[a * channels + c];
            (*B)[size_t(c * u + i)] = row[b * channels + c];
        }
    }
}

VertexCorrection::VertexCorrection(Source *src, SharedVertexBuffer *gridMesh)
    : source(src)
    , lensBuffer(gridMesh)
    , gridBuffer(gridMesh)
    , model(src, 40.0f)
{}

// Fails when the mesh is no cylinder or its sizes are unusable. The check on m and f also keeps
// P() at 2 or more.
bool VertexCorrection::grid(Grid *out) const
{
    const auto *b = dynamic_cast<const CylinderVertexBuffer *>(gridBuffer);
    if (!b)
        return false;
    out->m = b->rows;
    out->f = b->bandRowSubdivision;
    out->M = b->mainColumns;
    out->E = b->bandColumns;
    return out->m > 1 && out->f > 0 && out->M > 0;
}

void VertexCorrection::gainsAtCentre(float x, float y, float cx, float cy, float out[3]) const
{
    for (int c = 0; c < 3; ++c)
        out[c] = float(double(model.channelGain(model.coefficients[c], x, y, cx, cy, float(model.gainRadius)))
                       / model.norms[c]);
}

void VertexCorrection::correctSector(Vertex *vertices, SeamBalanceState *state, int sector, int vertexCount)
{
    // The unsigned comparison also rejects negative sectors, which wrap to large values.
    if (unsigned(sector) >= unsigned(kSectors) || !state)
        return;
    Source *src = source;
    // The drawer's source wins over the one given at construction, so the profile belongs to what
    // is being drawn.
    if (const auto *b = dynamic_cast<const CylinderVertexBuffer *>(gridBuffer); b && b->drawer && b->drawer->m_source)
        src = b->drawer->m_source.get();
    const ProfilePtr profile = src ? src->currentProfile() : ProfilePtr();
    if (!profile || profile->cylSensors.size() <= sector)
        return;
    const CylSensor record = profile->cylSensors.at(sector);
    model.setOffset(record.polyfit.offset_r);
    polyScale = record.polyfit.poly_scale_r;

    // The factor table normally comes from the balancer; a state that has
    // none yet gets one here instead of a write past its end.
    cv::Mat &factors = state->sectorFactors;
    // Existing factors survive the growth when their type and row count fit; the added columns
    // start at 1. Since `factors` is a reference, the assignment below replaces the state's own
    // table.
    if (factors.rows != 3 || factors.cols < kSectors || factors.type() != CV_32FC1) {
        cv::Mat grown(3, std::max(kSectors, factors.cols), CV_32FC1, cv::Scalar(1.0f));
        if (factors.rows == 3 && factors.type() == CV_32FC1)
            factors.copyTo(grown(cv::Rect(0, 0, factors.cols, 3)));
        factors = grown;
    }
    // Stored before the checks on table and mesh, so the sector's colour factors are current even
    // when no vertex can be corrected yet.
    factors.at<float>(0, sector) = record.r;
    factors.at<float>(1, sector) = record.g;
    factors.at<float>(2, sector) = record.b;

    const int u = state->gainTable.rows;
    Grid g;
    if (u == 0 || !vertices || vertexCount <= 0 || state->gainTable.cols < kTableColumns
        || state->gainTable.depth() != CV_32F || !grid(&g))
        return;
    // The mesh must hold both edge bands and the middle it is said to hold.
    if (vertexCount < 2 * g.E * g.P() + g.M * g.m)
        return;

    std::vector<float> A, B;
    // Two neighbouring columns belong to a sector, shifted by one: sector 0 reads columns 1 and 2,
    // sector 3 reads 7 and, through the modulo, 0. The ring of four sectors closes there.
    extractColumns(state->gainTable, 2 * sector + 1, (2 * sector + 2) % kTableColumns, &A, &B);
    const int channels = state->gainTable.channels();

    Pass pass{vertices, state, sector, 0, vertexCount, {}, {}, 0};
    for (int c = 0; c < 3; ++c)
        pass.factors[c] = factors.at<float>(c, sector);
    // Centres are fractions of the frame, scaled to pixels below. The state's centre takes
    // precedence over the profile's.
    const cv::Point2d rel = size_t(sector) < state->sectorCentres.size() ? state->sectorCentres[size_t(sector)]
                                                                         : cv::Point2d(record.cx, record.cy);
    pass.centre[0] = float(double(state->frameWidth) * rel.x);
    pass.centre[1] = float(double(state->frameHeight) * rel.y);

    // Read once, before either side runs, because the flag changes at the end of this method and
    // both sides must agree on it.
    const bool collecting = !state->positionsComplete;
    if (collecting)
        state->pixelPositions.clear();
    pass.side = 0;
    edgePass(pass, g, A, u, channels);
    if (collecting) {
        // Lists are appended as side 0, then side 1 of a sector. rowPass() looks them up as 2 *
        // sector + side, so the first series has to run through sectors 0 to 3 in order, once
        // each.
        state->vertexPositions.push_back(state->pixelPositions);
        state->pixelPositions.clear();
    }
    pass.side = 1;
    // Each side has its own correction list, so the index starts again at 0.
    pass.correctionIndex = 0;
    edgePass(pass, g, B, u, channels);
    if (collecting)
        state->vertexPositions.push_back(state->pixelPositions);
    // The positions are frozen once the first series of sectors is through;
    // later corrections (every frame) add nothing more to the lists.
    if (sector == kSectors - 1 && collecting) {
        state->positionsComplete = true;
        // The new lists are zero, meaning no shift. The last side's length serves for all of them,
        // since each side visits the E * P band vertices of the same grid.
        for (size_t i = 0; i < state->vertexPositions.size(); ++i)
            state->texCorrections.emplace_back(state->pixelPositions.size(), cv::Point2d(0.0, 0.0));
    }
}

// Walks one edge of the mesh from the outside inwards, first the fine band, then the middle up to
// its centre. `k` counts columns across both parts without a reset, so the fade runs smoothly over
// their border. `u` must not be 0, which the caller ensures.
void VertexCorrection::edgePass(Pass &pass, const Grid &g, const std::vector<float> &gains, int u, int channels)
{
    const int P = g.P();
    const int m = g.m;
    const int E = g.E;
    const int H = g.H();
    const int b2 = m / u;
    // Side 0 is addressed from the front of the buffer and side 1 from its end: band, middle,
    // band. The caller's size check keeps side 1's middle start from falling before the first
    // band.
    const int fineStart = pass.side == 0 ? 0 : pass.vertexCount - E * P;
    const int middleStart = pass.side == 0 ? E * P : fineStart - (H + 1) * m;
    // The last middle column has k = E + H, exactly `fade`, so the seam gain has reached 1 there.
    const int fade = E + H;
    // Runs differ by at most one vertex; the fine-band cells use the base one.
    if (!pass.state->positionsComplete) {
        pass.state->fineColumns = E;
        pass.state->verticesPerRow = P / u;
    }
    for (int row = 0; row < u; ++row) {
        float gain[3];
        // A table without three channels applies its first channel to all three colours.
        for (int c = 0; c < 3; ++c)
            gain[c] = gains[size_t((channels == 3 ? c : 0) * u + row)];
        int k = 0;
        // Fine rows split the column of P vertices into u runs with the
        // remainder spread over them, so the runs of all rows fill the
        // column exactly and never reach into the next one.
        const int runStart = int((long long)row * P / u);
        // For P = 10 and u = 4 the runs start at 0, 2, 5 and 7 and hold 2, 3, 2 and 3 vertices.
        // The wide type keeps row * P from overflowing.
        const int run = int((long long)(row + 1) * P / u) - runStart;
        for (int i = 0; i < E; ++i, ++k) {
            // Side 1 counts its columns backwards, so that i = 0 is the outer edge on both sides.
            const int column = pass.side == 0 ? i : E - 1 - i;
            rowPass(pass, P, run, fineStart + runStart, fade, column, 0, gain, k, true);
        }
        for (int i = 0; i <= H; ++i, ++k) {
            const int column = pass.side == 0 ? i : H - i;
            rowPass(pass, m, b2, middleStart + b2 * row, fade, column, 0, gain, k, false);
        }
    }
}

// Corrects `run` consecutive vertices of one column with the same faded seam gain. `counter` is
// the distance from the edge in columns, and `fine` limits position recording and texture
// corrections to the edge band.
void VertexCorrection::rowPass(Pass &pass, int columnLength, int run, int blockStart, int fade, int column, int,
                               const float gain[3], int counter, bool fine)
{
    SeamBalanceState *state = pass.state;
    float faded[3];
    // With gain 1.3 and fade 6, counter 0 gives 1.3, counter 3 gives 1.15 and counter 6 gives 1.
    for (int c = 0; c < 3; ++c)
        faded[c] = gain[c] - (gain[c] - 1.0f) / float(fade) * float(counter);
    const int first = blockStart + columnLength * column;
    const bool texLists = state->applyTexCorrections && fine && !state->texCorrections.empty();
    const size_t texList = size_t(2 * pass.sector + pass.side);
    for (int j = 0; j < run; ++j) {
        const int index = first + j;
        if (index < 0 || index >= pass.vertexCount)
            continue;
        Vertex &v = pass.vertices[index];
        const float x = float(state->frameWidth) * v.uv0[0];
        const float y = float(state->frameHeight) * v.uv0[1];
        // Recorded in visiting order, the order in which correctionIndex later consumes the
        // matching list.
        if (fine && !state->positionsComplete)
            state->pixelPositions.emplace_back(double(x), double(y));
        float g[3] = {1.0f, 1.0f, 1.0f};
        // The strength acts purely as a switch here; its size does not scale the gain.
        if (state->vignetteStrength != 0.0f) {
            gainsAtCentre(x * polyScale, y * polyScale, pass.centre[0], pass.centre[1], g);
            for (float &gi : g)
                gi = atLeastOne(gi);
        }
        // The colour factor is added relative to 1, so 1 is neutral: 1.2 * 1.15 + 0.95 - 1 gives
        // 1.33.
        for (int c = 0; c < 3; ++c)
            v.correction_coef[c] = g[c] * faded[c] + pass.factors[c] - 1.0f;
        if (texLists && texList < state->texCorrections.size()) {
            const std::vector<cv::Point2d> &list = state->texCorrections[texList];
            if (size_t(pass.correctionIndex) < list.size()) {
                v.texCoordCorr[0] = float(list[size_t(pass.correctionIndex)].x);
                v.texCoordCorr[1] = float(list[size_t(pass.correctionIndex)].y);
            }
            // Advances even when the list is too short. Such a vertex keeps its previous texture
            // correction.
            ++pass.correctionIndex;
        }
    }
}

// ---------------------------------------------------------------------------
// Two-lens sphere

namespace {

float entry(const std::vector<float> &list, int k, float missing)
{
    return k >= 0 && size_t(k) < list.size() ? list[size_t(k)] : missing;
}

} // namespace

// Leaves the vertex's correction_shift as it was, unlike setCorrection().
void VertexCorrection::setCoefficients(Vertex &vertex, float r, float g, float b)
{
    vertex.correction_coef[0] = r;
    vertex.correction_coef[1] = g;
    vertex.correction_coef[2] = b;
}

void VertexCorrection::setCorrection(Vertex &vertex, const float coefficients[3], const float shifts[3])
{
    for (int c = 0; c < 3; ++c) {
        vertex.correction_coef[c] = coefficients[c];
        vertex.correction_shift[c] = shifts[c];
    }
}

void VertexCorrection::gainsOf(const LensCorrectionState &state, int k, float out[3])
{
    out[0] = entry(state.redGain, k, 1.0f);
    out[1] = entry(state.greenGain, k, 1.0f);
    out[2] = entry(state.blueGain, k, 1.0f);
}

void VertexCorrection::offsetsOf(const LensCorrectionState &state, int k, float out[3])
{
    out[0] = entry(state.redOffset, k, 0.0f);
    out[1] = entry(state.greenOffset, k, 0.0f);
    out[2] = entry(state.blueOffset, k, 0.0f);
}

// Offsets fade towards 0, their neutral value, where gains fade towards 1. `steps` must not be 0.
void VertexCorrection::fadeOffsets(const LensCorrectionState &state, int k, int steps, int step, float out[3])
{
    offsetsOf(state, k, out);
    for (int c = 0; c < 3; ++c)
        out[c] = out[c] - out[c] / float(steps) * float(step);
}

void VertexCorrection::fadeGains(const float gains[3], int steps, int step, float out[3])
{
    for (int c = 0; c < 3; ++c)
        out[c] = gains[c] - (gains[c] - 1.0f) / float(steps) * float(step);
}

bool VertexCorrection::cachedGains(const LensCorrectionState &state, int *counter, float out[3])
{
    // A triple is read whole or not at all: with seven floats cached, counter 3 still succeeds and
    // counter 6 fails.
    if (*counter < 0 || size_t(*counter) + 3 > state.gainCache.size())
        return false;
    for (int c = 0; c < 3; ++c)
        out[c] = state.gainCache[size_t(*counter + c)];
    *counter += 3;
    return true;
}

void VertexCorrection::nextCorrection(Vertex &vertex, const LensCorrectionState &state, int *counter)
{
    if (*counter >= 0 && size_t(*counter) < state.texCorrections.size()) {
        const cv::Point2d &p = state.texCorrections[size_t(*counter)];
        vertex.texCoordCorr[0] = float(p.x);
        vertex.texCoordCorr[1] = float(p.y);
    }
    // Moves on even without an entry, so the index keeps counting visited vertices.
    ++*counter;
}

void VertexCorrection::lensCentre(const LensCorrectionState &state, float *cx, float *cy) const
{
    // A state without a centre yet is taken as centred in its frame.
    if (state.centre.size() >= 2) {
        *cx = state.centre[0];
        *cy = state.centre[1];
    } else {
        *cx = float(state.frameWidth) / 2.0f;
        *cy = float(state.frameHeight) / 2.0f;
    }
}

void VertexCorrection::gainsAt(const LensCorrectionState &state, float x, float y, float out[3]) const
{
    float cx, cy;
    lensCentre(state, &cx, &cy);
    gainsAtCentre(x, y, cx, cy, out);
}

void VertexCorrection::limitedGains(const LensCorrectionState &state, float x, float y, float out[3]) const
{
    float cx, cy;
    lensCentre(state, &cx, &cy);
    // Outside the ring between minRadius and maxRadius the fitted polynomial is not evaluated.
    // Both limits move with the model's offset.
    const double d = VignetteModel::distance(x, y, cx, cy);
    if (state.vignetteStrength == 0.0f || d > model.maxRadius || d < model.minRadius) {
        out[0] = out[1] = out[2] = 1.0f;
        return;
    }
    gainsAt(state, x, y, out);
    for (int c = 0; c < 3; ++c)
        out[c] = atLeastOne(out[c]);
}

void VertexCorrection::updateLens(const Semisphere &record, LensCorrectionState *state)
{
    float offset = record.polyfit.offset_r;
    // Records written before the offset was measured hold a tiny fraction;
    // the offset then follows the frame height.
    if (std::fabs(offset) < 1.0f && offset != 0.0f)
        offset = float(state->frameHeight) * heightFactor + heightOffset;
    model.setOffset(offset);
    model.lineOffset = record.polyfit.offset_line + record.color_extra0;
    // The comparison uses the derived offset, so a new frame height can also drop the cache.
    // Clearing matters as well as the flag, because vertexGain() appends to the cache while it is
    // invalid.
    if (offset != state->lastOffset || model.lineOffset != state->lastLineOffset) {
        state->gainCacheValid = false;
        state->gainCache.clear();
    }
    state->lastOffset = offset;
    state->lastLineOffset = model.lineOffset;
}

// Takes the vignetting gain from the cache or computes it, then combines it with the seam values.
// The cache holds no seam gain, so those may change on each call while the cache stays in use.
void VertexCorrection::vertexGain(LensCorrectionState *state, const float gains[3], const float offsets[3],
                                  Vertex &vertex, int *cacheIndex, bool secondPart)
{
    const float x = float(state->frameWidth) * vertex.uv0[0];
    const float y = float(state->frameHeight) * vertex.uv0[1];
    if (secondPart && !state->positionsComplete && state->collectPositions)
        state->positions.emplace_back(double(x), double(y));
    float g[3];
    if (!state->gainCacheValid || !cachedGains(*state, cacheIndex, g)) {
        if (model.scale != 0.0) {
            float cx, cy;
            lensCentre(*state, &cx, &cy);
            const float d = VignetteModel::distance(x, y, cx, cy);
            // Inside the ring the model switches curves: from amP * kLine upwards the polynomial
            // applies, below it the straight line. With amP = 428 and kLine = 0.5 the switch lies
            // at 214. The line is measured from lineOffset instead of gainRadius.
            if (state->vignetteStrength == 0.0f || d > model.maxRadius || d < model.minRadius) {
                g[0] = g[1] = g[2] = 1.0f;
            } else if (float(d - model.gainRadius + model.amP) >= float(model.amP) * model.kLine) {
                gainsAt(*state, x, y, g);
            } else {
                for (int c = 0; c < 3; ++c)
                    g[c] = model.linearGain(x, y, model.lineA[c], model.lineB[c], cx, cy, model.lineOffset);
            }
            for (float &gi : g)
                gi = atLeastOne(gi);
        } else {
            limitedGains(*state, x, y, g);
        }
        // A valid cache that ran short is read no further but not extended:
        // its triples belong to the vertices of an earlier correction.
        if (!state->gainCacheValid)
            state->gainCache.insert(state->gainCache.end(), g, g + 3);
    }
    float coefficients[3], shifts[3];
    for (int c = 0; c < 3; ++c) {
        const float scale = entry(state->colourScale, c, 1.0f);
        coefficients[c] = gains[c] * scale * g[c] * model.levelSlope[c];
        // The shift carries the same colour scale, vignetting gain and slope as the coefficient,
        // but not the seam gain.
        shifts[c] = scale * offsets[c] * g[c] * model.levelSlope[c];
    }
    setCorrection(vertex, coefficients, shifts);
}

void VertexCorrection::correct(Vertex *vertices, LensCorrectionState *state, int lens)
{
    auto *buffer = dynamic_cast<SphereVertexBuffer *>(lensBuffer);
    if (!vertices || !state || !buffer)
        return;
    Source *src = source;
    if (buffer->drawer && buffer->drawer->m_source)
        src = buffer->drawer->m_source.get();
    const ProfilePtr profile = src ? src->currentProfile() : ProfilePtr();
    if (!profile)
        return;
    const Semisphere record = profile->lenses[lens == 0 ? 0 : 1];
    // Has to run before the seam loop, since it sets the radii and decides whether the cache may
    // be replayed.
    updateLens(record, state);

    const int n = int(state->redGain.size());
    // The cap rows of C vertices come first, the band rows of (C - 1) * S + 1
    // after them; the seam gains fade out over the outer quarter of the cap.
    const int C = buffer->columns;
    const int R = buffer->capRows;
    const int Q = buffer->bandRows;
    const int S = std::max(buffer->bandSubdivision, 1);
    const int vertexCount = buffer->vertexCount();
    const int o = R * 3 / 4;
    // With R = 8, o is 6 and F is 2: row 7, next to the band, gets the full seam gain and row 6
    // half of its deviation from 1. F is at least 1 whenever there are cap rows.
    const int F = R - o;
    int cacheIndex = 0;
    int correctionIndex = 0;

    if (n > 0 && C > 0) {
        state->colourScale = {std::fabs(record.r), std::fabs(record.g), std::fabs(record.b)};
        // Band vertices per seam entry: C = 100 and n = 10 give 20. A cap row uses w / S of them,
        // 10 for S = 2.
        const float w = std::round(float(2 * C) / float(n));
        const bool texCorrections =
            state->collectPositions && state->positionsComplete && !state->texCorrections.empty();
        for (int l = 0; l < n; ++l) {
            // Lens 0 reads the seam lists from the end, lens 1 from the start: with n = 10, l = 0
            // means entry 9 or entry 0.
            const int k = lens == 0 ? n - 1 - l : l;
            float gains[3], faded[3], offsets[3];
            gainsOf(*state, k, gains);
            for (int i = R - 1, t = 0; i >= o; --i, ++t) {
                fadeGains(gains, F, t, faded);
                fadeOffsets(*state, k, F, t, offsets);
                // For C = 100, w = 20, S = 2, entry 1 covers vertices 710 to 719 of cap row 7.
                const int start = int(float(l) * w / float(S) + float(i * C));
                const int end = std::min(vertexCount, int(w / float(S) + float(start)));
                for (int v = std::max(start, 0); v < end; ++v)
                    vertexGain(state, faded, offsets, vertices[v], &cacheIndex, false);
            }
            offsetsOf(*state, k, offsets);
            for (int j = 0; j < Q; ++j) {
                // With S = 2 a band row has 2 * C - 1 vertices, which is why j is subtracted. For
                // R = 8, C = 100 and w = 20, entry 1 of row 1 starts at 1000 + 20 - 1 = 1019.
                const int start = int(float((j * S + R) * C) + float(l) * w - float(j));
                const int end = std::min(vertexCount, int(float(start) + w));
                for (int v = std::max(start, 0); v < end; ++v) {
                    vertexGain(state, gains, offsets, vertices[v], &cacheIndex, true);
                    // Entries are the outer loop, so leaving out the last one merely leaves the
                    // tail of the list unread; earlier indices still match the recorded positions.
                    if (texCorrections && l != n - 1)
                        nextCorrection(vertices[v], *state, &correctionIndex);
                }
            }
        }
        // Set after the whole walk, because the cache is replayed by position: later calls must
        // visit the same vertices in the same order.
        state->gainCacheValid = true;
        if (state->collectPositions)
            state->positionsComplete = true;
    }

    if (!state->redGain.empty() || !state->lumaGain.empty()) {
        // Rows before o are untouched by the seam loop, so the two parts do not overwrite each
        // other. They get neither seam nor vignetting gain.
        const int interior = std::min(vertexCount, o * C);
        const float r = std::fabs(record.r) * model.levelSlope[0];
        const float g = std::fabs(record.g) * model.levelSlope[1];
        const float b = std::fabs(record.b) * model.levelSlope[2];
        for (int v = 0; v < interior; ++v)
            setCoefficients(vertices[v], r, g, b);
    }
}
