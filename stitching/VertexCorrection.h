#pragma once

#include "stitching/VignetteModel.h"

#include <opencv2/core/mat.hpp>
#include <vector>

class SharedVertexBuffer;
struct LensCorrectionState;
struct SeamBalanceState;
struct Semisphere;
struct Source;
struct Vertex;

// Writes colour gains into the vertices of the sector meshes of a
// four-sector rig: the sensor's vignetting gain at the vertex's image
// position, times the seam gain of the balancer faded from the mesh's edge
// towards its middle, plus the sensor's constant colour factor. Render
// thread only.
class VertexCorrection {
public:
    // `gridMesh` is the first sector mesh: it gives the grid of every sector.
    VertexCorrection(Source *source, SharedVertexBuffer *gridMesh);
    virtual ~VertexCorrection() = default;

    // Corrects the `vertexCount` vertices of sector mesh `sector` (0 to 3)
    // with the balancer's state; any other sector is left alone.
    virtual void correctSector(Vertex *vertices, SeamBalanceState *state, int sector, int vertexCount);
    // Corrects one lens mesh of a two-lens sphere (lens 0, any other value
    // lens 1) with the balancer's per-lens state. `vertices` holds the lens
    // buffer's vertex count of vertices; nothing past them is written.
    virtual void correct(Vertex *vertices, LensCorrectionState *state, int lens);

    // Points the model at the lens record's fall-off; a change of either
    // offset invalidates the state's cached gains.
    void updateLens(const Semisphere &record, LensCorrectionState *state);
    // Writes the correction of one seam vertex; `cacheIndex` walks the
    // state's gain cache. `secondPart` marks the rows after the faded ones.
    void vertexGain(LensCorrectionState *state, const float gains[3], const float offsets[3], Vertex &vertex,
                    int *cacheIndex, bool secondPart);
    // G - (G - 1) / steps * step: the seam gains faded towards 1.
    static void fadeGains(const float gains[3], int steps, int step, float out[3]);
    // The model's gains around the state's lens centre.
    void gainsAt(const LensCorrectionState &state, float x, float y, float out[3]) const;
    // Gains of 1 outside the model's radius range, else at least 1.
    void limitedGains(const LensCorrectionState &state, float x, float y, float out[3]) const;

    static void setCoefficients(Vertex &vertex, float r, float g, float b);
    static void setCorrection(Vertex &vertex, const float coefficients[3], const float shifts[3]);
    // Entry k of the three seam-gain (1 where a list is short) and
    // seam-offset (0 where short) lists.
    static void gainsOf(const LensCorrectionState &state, int k, float out[3]);
    static void offsetsOf(const LensCorrectionState &state, int k, float out[3]);
    static void fadeOffsets(const LensCorrectionState &state, int k, int steps, int step, float out[3]);
    // The next cached triple; false (counter unchanged) when the cache has
    // no more.
    static bool cachedGains(const LensCorrectionState &state, int *counter, float out[3]);
    static void nextCorrection(Vertex &vertex, const LensCorrectionState &state, int *counter);

    Source *source = nullptr;
    SharedVertexBuffer *lensBuffer = nullptr;
    SharedVertexBuffer *gridBuffer = nullptr;
    VignetteModel model;
    float polyScale = 1.0f;
    float heightFactor = 0.5134f;
    float heightOffset = -1000.0f;

private:
    struct Grid {
        int m = 0; // vertices per middle column
        int f = 1; // band row subdivision
        int M = 0; // middle columns
        int E = 0; // edge-band columns
        int P() const { return (m - 1) * f + 1; }
        int H() const { return M / 2; }
    };
    struct Pass {
        Vertex *vertices;
        SeamBalanceState *state;
        int sector;
        int side;
        int vertexCount;
        float factors[3];
        float centre[2];
        int correctionIndex = 0;
    };

    bool grid(Grid *out) const;
    void edgePass(Pass &pass, const Grid &g, const std::vector<float> &gains, int rows, int channels);
    void rowPass(Pass &pass, int columnLength, int run, int blockStart, int fade, int column, int row,
                 const float gain[3], int counter, bool fine);
    void gainsAtCentre(float x, float y, float cx, float cy, float out[3]) const;
    void lensCentre(const LensCorrectionState &state, float *cx, float *cy) const;
};

// The two channels lists of columns a and b of a gain table, rows read from
// the last to the first: out[c * rows + i] = element (rows - 1 - i, column)
// of channel c.
void extractColumns(const cv::Mat &table, int a, int b, std::vector<float> *A, std::vector<float> *B);
