#include "stitching/VertexCorrection.h"

#include "core/Source.h"
#include "render/BaseDrawer.h"
#include "render/Vertex.h"
#include "render/VertexBuffers.h"
#include "stitching/SeamBalanceState.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSectors = 4;
constexpr int kTableColumns = 2 * kSectors;

float atLeastOne(float g)
{
    return std::isfinite(g) ? std::max(g, 1.0f) : 1.0f;
}

} // namespace

void extractColumns(const cv::Mat &table, int a, int b, std::vector<float> *A, std::vector<float> *B)
{
    const int u = table.rows;
    const int channels = table.channels();
    A->assign(size_t(u) * size_t(channels), 1.0f);
    B->assign(size_t(u) * size_t(channels), 1.0f);
    if (table.depth() != CV_32F || a < 0 || b < 0 || a >= table.cols || b >= table.cols)
        return;
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < u; ++i) {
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
    if (unsigned(sector) >= unsigned(kSectors) || !state)
        return;
    Source *src = source;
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
    if (factors.rows != 3 || factors.cols < kSectors || factors.type() != CV_32FC1) {
        cv::Mat grown(3, std::max(kSectors, factors.cols), CV_32FC1, cv::Scalar(1.0f));
        if (factors.rows == 3 && factors.type() == CV_32FC1)
            factors.copyTo(grown(cv::Rect(0, 0, factors.cols, 3)));
        factors = grown;
    }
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
    extractColumns(state->gainTable, 2 * sector + 1, (2 * sector + 2) % kTableColumns, &A, &B);
    const int channels = state->gainTable.channels();

    Pass pass{vertices, state, sector, 0, vertexCount, {}, {}, 0};
    for (int c = 0; c < 3; ++c)
        pass.factors[c] = factors.at<float>(c, sector);
    const cv::Point2d rel = size_t(sector) < state->sectorCentres.size() ? state->sectorCentres[size_t(sector)]
                                                                         : cv::Point2d(record.cx, record.cy);
    pass.centre[0] = float(double(state->frameWidth) * rel.x);
    pass.centre[1] = float(double(state->frameHeight) * rel.y);

    const bool collecting = !state->positionsComplete;
    if (collecting)
        state->pixelPositions.clear();
    pass.side = 0;
    edgePass(pass, g, A, u, channels);
    if (collecting) {
        state->vertexPositions.push_back(state->pixelPositions);
        state->pixelPositions.clear();
    }
    pass.side = 1;
    pass.correctionIndex = 0;
    edgePass(pass, g, B, u, channels);
    if (collecting)
        state->vertexPositions.push_back(state->pixelPositions);
    // The positions are frozen once the first series of sectors is through;
    // later corrections (every frame) add nothing more to the lists.
    if (sector == kSectors - 1 && collecting) {
        state->positionsComplete = true;
        for (size_t i = 0; i < state->vertexPositions.size(); ++i)
            state->texCorrections.emplace_back(state->pixelPositions.size(), cv::Point2d(0.0, 0.0));
    }
}

void VertexCorrection::edgePass(Pass &pass, const Grid &g, const std::vector<float> &gains, int u, int channels)
{
    const int P = g.P();
    const int m = g.m;
    const int E = g.E;
    const int H = g.H();
    const int b2 = m / u;
    const int fineStart = pass.side == 0 ? 0 : pass.vertexCount - E * P;
    const int middleStart = pass.side == 0 ? E * P : fineStart - (H + 1) * m;
    const int fade = E + H;
    // Runs differ by at most one vertex; the fine-band cells use the base one.
    if (!pass.state->positionsComplete) {
        pass.state->fineColumns = E;
        pass.state->verticesPerRow = P / u;
    }
    for (int row = 0; row < u; ++row) {
        float gain[3];
        for (int c = 0; c < 3; ++c)
            gain[c] = gains[size_t((channels == 3 ? c : 0) * u + row)];
        int k = 0;
        // Fine rows split the column of P vertices into u runs with the
        // remainder spread over them, so the runs of all rows fill the
        // column exactly and never reach into the next one.
        const int runStart = int((long long)row * P / u);
        const int run = int((long long)(row + 1) * P / u) - runStart;
        for (int i = 0; i < E; ++i, ++k) {
            const int column = pass.side == 0 ? i : E - 1 - i;
            rowPass(pass, P, run, fineStart + runStart, fade, column, 0, gain, k, true);
        }
        for (int i = 0; i <= H; ++i, ++k) {
            const int column = pass.side == 0 ? i : H - i;
            rowPass(pass, m, b2, middleStart + b2 * row, fade, column, 0, gain, k, false);
        }
    }
}

void VertexCorrection::rowPass(Pass &pass, int columnLength, int run, int blockStart, int fade, int column, int,
                               const float gain[3], int counter, bool fine)
{
    SeamBalanceState *state = pass.state;
    float faded[3];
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
        if (fine && !state->positionsComplete)
            state->pixelPositions.emplace_back(double(x), double(y));
        float g[3] = {1.0f, 1.0f, 1.0f};
        if (state->vignetteStrength != 0.0f) {
            gainsAtCentre(x * polyScale, y * polyScale, pass.centre[0], pass.centre[1], g);
            for (float &gi : g)
                gi = atLeastOne(gi);
        }
        for (int c = 0; c < 3; ++c)
            v.correction_coef[c] = g[c] * faded[c] + pass.factors[c] - 1.0f;
        if (texLists && texList < state->texCorrections.size()) {
            const std::vector<cv::Point2d> &list = state->texCorrections[texList];
            if (size_t(pass.correctionIndex) < list.size()) {
                v.texCoordCorr[0] = float(list[size_t(pass.correctionIndex)].x);
                v.texCoordCorr[1] = float(list[size_t(pass.correctionIndex)].y);
            }
            ++pass.correctionIndex;
        }
    }
}
