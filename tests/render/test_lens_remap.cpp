// The CPU re-projection on made-up lens grids: the vector and the portable
// sampling loops make the same planes, neither reads past a plane, and an
// identity grid gives back the source picture.
#include "RenderTestUtil.h"
#include "render/LensRemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

using zdtest::render::FramePtr;
using zdtest::render::newFrame;

namespace {

// A plane whose last byte is followed by an unreadable page (or whose first
// byte follows one), with rows of exactly its width: a read past its end
// (or before its start) faults.
class GuardedPlane {
public:
    GuardedPlane(int width, int height, bool guardBefore = false)
        : bytes(size_t(width) * size_t(height))
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        mapped = (bytes + page - 1) / page * page + page;
        base =
            static_cast<uint8_t *>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED) {
            base = nullptr;
            return;
        }
        if (guardBefore) {
            mprotect(base, page, PROT_NONE);
            data = base + page;
            return;
        }
        mprotect(base + mapped - page, page, PROT_NONE);
        data = base + (mapped - page - bytes);
    }
    ~GuardedPlane()
    {
        if (base)
            munmap(base, mapped);
    }
    GuardedPlane(const GuardedPlane &) = delete;
    GuardedPlane &operator=(const GuardedPlane &) = delete;
    uint8_t *data = nullptr;

private:
    size_t bytes;
    size_t mapped = 0;
    uint8_t *base = nullptr;
};

// A 4:2:0 source of busy content, each plane guarded.
struct Source {
    Source(int w, int h, int seed, bool guardBefore = false)
        : y(w, h, guardBefore)
        , u(w / 2, h / 2, guardBefore)
        , v(w / 2, h / 2, guardBefore)
    {
        frame = av_frame_alloc();
        frame->width = w;
        frame->height = h;
        frame->format = AV_PIX_FMT_YUV420P;
        GuardedPlane *planes[3] = {&y, &u, &v};
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            for (int r = 0; r < ph; ++r)
                for (int c = 0; c < pw; ++c)
                    planes[p]->data[r * pw + c] = uint8_t((c * 7 + r * 13 + ((c * r + seed) % 31) * 5 + p * 40) & 255);
            frame->data[p] = planes[p]->data;
            frame->linesize[p] = pw;
        }
    }
    ~Source() { av_frame_free(&frame); }
    GuardedPlane y, u, v;
    AVFrame *frame = nullptr;
};

struct GridCase {
    const char *name;
    int sourceWidth, sourceHeight;
    int outputWidth, outputHeight;
    int columns, rows;
    bool colour;
    AVPixelFormat format;
    bool guardBefore = false; // the sources' unreadable page before each plane, not after
};

// Two lenses over the whole output: lens 0 runs a little past the source
// on every side (clamped samples at the first and last rows and columns),
// fades out across the middle of the picture and is masked by a border
// circle; lens 1, mirrored, shows through where it fades.
std::vector<Vertex> lensGrid(const GridCase &k, int lens)
{
    std::vector<Vertex> grid(size_t(k.columns + 1) * size_t(k.rows + 1));
    for (int r = 0; r <= k.rows; ++r)
        for (int c = 0; c <= k.columns; ++c) {
            Vertex &v = grid[size_t(r) * size_t(k.columns + 1) + size_t(c)];
            std::memset(&v, 0, sizeof v);
            const float s = float(c) / float(k.columns), t = float(r) / float(k.rows);
            const float u = lens == 0 ? -0.06f + 1.12f * s + 0.04f * t : 1.03f - 1.02f * s;
            v.uv0[0] = u;
            v.uv0[1] = lens == 0 ? 1.05f - 1.1f * t + 0.03f * s : 0.97f - 0.9f * t;
            v.uv0[3] = 1.0f;
            v.blend_params[0] = lens == 0 ? 2.0f * s : 1.0f;
            v.blend_params[1] = 1.0f;
            v.blend_params[2] = lens == 0 ? 0.0f : 1.0f;
            for (int ch = 0; ch < 3; ++ch) {
                v.correction_coef[ch] = k.colour ? 1.0f + 0.1f * std::sin(3.0f * s + float(ch + lens)) : 1.0f;
                v.correction_shift[ch] = k.colour ? 0.03f * std::cos(2.0f * t + float(ch)) : 0.0f;
            }
        }
    return grid;
}

// Output pixel centres on source pixel centres, the whole lens drawn, its
// part index `part` (0: faded out wherever the fade has not begun).
std::vector<Vertex> identityGrid(int columns, int rows, float part)
{
    std::vector<Vertex> grid(size_t(columns + 1) * size_t(rows + 1));
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c) {
            Vertex &v = grid[size_t(r) * size_t(columns + 1) + size_t(c)];
            std::memset(&v, 0, sizeof v);
            v.uv0[0] = float(c) / float(columns);
            // The grid's first row is the top as drawn, the output's last.
            v.uv0[1] = 1.0f - float(r) / float(rows);
            v.blend_params[1] = 1.0f;
            v.blend_params[2] = part;
            for (int ch = 0; ch < 3; ++ch)
                v.correction_coef[ch] = 1.0f;
        }
    return grid;
}

struct Planes {
    std::vector<uint8_t> y, u, v;
};

Planes packed(const AVFrame *out)
{
    Planes planes;
    const int cw = (out->width + 1) / 2, ch = (out->height + 1) / 2;
    const bool nv12 = out->format == AV_PIX_FMT_NV12;
    for (int r = 0; r < out->height; ++r)
        planes.y.insert(planes.y.end(), out->data[0] + r * out->linesize[0],
                        out->data[0] + r * out->linesize[0] + out->width);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            planes.u.push_back(nv12 ? out->data[1][r * out->linesize[1] + 2 * c]
                                    : out->data[1][r * out->linesize[1] + c]);
            planes.v.push_back(nv12 ? out->data[1][r * out->linesize[1] + 2 * c + 1]
                                    : out->data[2][r * out->linesize[2] + c]);
        }
    return planes;
}

Planes remap(const GridCase &k, LensRemap::Kernels kernels, const AVFrame *const sources[2])
{
    const std::vector<Vertex> grids[2] = {lensGrid(k, 0), lensGrid(k, 1)};
    RemapLens lenses[2];
    for (int l = 0; l < 2; ++l) {
        lenses[l].grid = grids[l].data();
        lenses[l].blendWidth = 0.5f;
    }
    lenses[0].radiusX = lenses[0].radiusY = 0.47f;
    LensRemap remap;
    remap.setKernels(kernels);
    Planes planes;
    EXPECT_TRUE(remap.prepare(lenses, k.columns, k.rows, k.outputWidth, k.outputHeight, k.sourceWidth, k.sourceHeight));
    const FramePtr frame = newFrame(k.outputWidth, k.outputHeight, k.format);
    AVFrame *out = frame.get();
    if (!out)
        return planes;
    EXPECT_TRUE(remap.run(sources, out));
    return packed(out);
}

// Two opposed 190-degree lenses laid over an equirectangular output of
// `columns` x `rows` cells, as the turned lens grids lie: lens 0 looks
// forward and fades out across the last five degrees of its field, lens 1
// looks back and is drawn whole under it. The texture positions bend as a
// real lens's do, so a grid read between its vertices is no longer exact.
std::vector<Vertex> fisheyeGrid(int columns, int rows, int lens)
{
    constexpr double kPi = 3.14159265358979323846, kHalfField = 95.0 * kPi / 180.0;
    std::vector<Vertex> grid(size_t(columns + 1) * size_t(rows + 1));
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c) {
            Vertex &v = grid[size_t(r) * size_t(columns + 1) + size_t(c)];
            std::memset(&v, 0, sizeof v);
            const double lon = (double(c) / columns - 0.5) * 2.0 * kPi, lat = (0.5 - double(r) / rows) * kPi;
            const double x = std::cos(lat) * std::sin(lon), y = std::sin(lat);
            const double z = (lens == 0 ? 1.0 : -1.0) * std::cos(lat) * std::cos(lon);
            const double theta = std::acos(std::max(-1.0, std::min(1.0, z)));
            const double phi = std::atan2(y, lens == 0 ? x : -x);
            const double radius = 0.5 * theta / kHalfField;
            v.uv0[0] = float(0.5 + radius * std::cos(phi));
            v.uv0[1] = float(0.5 + radius * std::sin(phi));
            v.uv0[3] = 1.0f;
            v.blend_params[0] = float((kHalfField - theta) / (5.0 * kPi / 180.0));
            v.blend_params[1] = 1.0f;
            v.blend_params[2] = lens == 0 ? 0.0f : 1.0f;
            for (int ch = 0; ch < 3; ++ch)
                v.correction_coef[ch] = 1.0f;
        }
    return grid;
}

// A lens picture of soft detail, as a camera's is: a sample a fraction of
// a pixel off changes it a little, not by the whole range.
FramePtr softPicture(int width, int height, int seed)
{
    FramePtr frame = newFrame(width, height, AV_PIX_FMT_YUV420P);
    if (!frame)
        return frame;
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? width / 2 : width, ph = p ? height / 2 : height, scale = p ? 2 : 1;
        for (int r = 0; r < ph; ++r)
            for (int c = 0; c < pw; ++c) {
                const double x = double(c * scale), y = double(r * scale);
                const double value = 128.0 + 50.0 * std::sin(x / (6.0 + seed) + p) * std::cos(y / 9.0)
                    + 30.0 * std::sin((x + y) / 23.0 + seed);
                frame->data[p][r * frame->linesize[p] + c] = uint8_t(std::lround(value));
            }
    }
    return frame;
}

double planesPsnr(const Planes &a, const Planes &b)
{
    double sum = 0;
    size_t count = 0;
    for (const auto plane : {&Planes::y, &Planes::u, &Planes::v}) {
        const std::vector<uint8_t> &x = a.*plane, &y = b.*plane;
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            const double d = double(x[i]) - double(y[i]);
            sum += d * d;
        }
        count += x.size();
    }
    return sum > 0 && count > 0 ? 10.0 * std::log10(255.0 * 255.0 / (sum / double(count))) : 99.0;
}

} // namespace

TEST(LensRemapTest, VectorAndPortableLoopsMakeTheSamePlanes)
{
    if (!LensRemap::vectorKernelsAvailable())
        GTEST_SKIP() << "no vector sampling loops on this processor";
    // Sources whose cropped rows end well before the last row and one so
    // small that samples reach the last row and column, odd output sizes
    // (half blocks at the right and bottom), cells of uneven widths; cells
    // of sixteen pixels by sixteen rows (worked out whole by the vector
    // loops) where neighbouring samples lie close together in the source,
    // far apart (each four of them within sixteen columns, or not), and
    // in chroma rows narrower than what the vector loops read at once.
    const GridCase cases[] = {
        {"wide", 640, 520, 301, 157, 17, 9, false, AV_PIX_FMT_YUV420P},
        {"wide, colour corrected", 640, 520, 301, 157, 17, 9, true, AV_PIX_FMT_YUV420P},
        {"nv12, colour corrected", 642, 484, 256, 128, 16, 8, true, AV_PIX_FMT_NV12},
        {"small source", 64, 48, 97, 61, 7, 5, true, AV_PIX_FMT_YUV420P},
        {"whole cells", 400, 300, 640, 320, 40, 20, false, AV_PIX_FMT_YUV420P},
        {"whole cells, coarse output", 640, 520, 160, 80, 10, 5, false, AV_PIX_FMT_NV12},
        {"whole cells, samples three pixels apart", 640, 520, 208, 104, 13, 7, true, AV_PIX_FMT_YUV420P, true},
        {"whole cells, narrow source", 28, 20, 64, 32, 4, 2, true, AV_PIX_FMT_YUV420P, true},
    };
    for (const GridCase &k : cases) {
        SCOPED_TRACE(k.name);
        Source a(k.sourceWidth, k.sourceHeight, 3, k.guardBefore), b(k.sourceWidth, k.sourceHeight, 11, k.guardBefore);
        const AVFrame *sources[2] = {a.frame, b.frame};
        const Planes vector = remap(k, LensRemap::Kernels::Best, sources);
        const Planes portable = remap(k, LensRemap::Kernels::Portable, sources);
        ASSERT_EQ(vector.y.size(), size_t(k.outputWidth) * size_t(k.outputHeight));
        EXPECT_EQ(vector.y, portable.y);
        EXPECT_EQ(vector.u, portable.u);
        EXPECT_EQ(vector.v, portable.v);
        // Both lenses, the fade and the border's black all show.
        int black = 0, bright = 0;
        for (uint8_t y : vector.y) {
            black += y == 16;
            bright += y > 40;
        }
        EXPECT_GT(black, 0);
        EXPECT_GT(bright, int(vector.y.size()) / 4);
    }
}

TEST(LensRemapTest, APreparedRemapFollowsEveryChangeOfItsLenses)
{
    // Prepared again for every frame, a remap makes what a fresh one makes,
    // whether nothing changed, the meshes moved or only the border did:
    // with grids of their own and no versions (every grid read), and as the
    // two-lens view gives them, the same grids rewritten in place, each
    // write with a version of its own.
    const GridCase plain{"plain", 640, 520, 301, 157, 17, 9, false, AV_PIX_FMT_YUV420P};
    GridCase corrected = plain;
    corrected.colour = true;
    const std::vector<Vertex> grids[2][2] = {{lensGrid(plain, 0), lensGrid(plain, 1)},
                                             {lensGrid(corrected, 0), lensGrid(corrected, 1)}};
    struct Step {
        const char *name;
        int grids;
        float radius;
        uint64_t version;
    };
    const Step steps[] = {
        {"first", 0, 0.47f, 7},       {"nothing changed", 0, 0.47f, 7},    {"meshes moved", 1, 0.47f, 9},
        {"border only", 1, 0.40f, 9}, {"back to the first", 0, 0.47f, 12}, {"version unknown", 1, 0.47f, 0}};
    Source a(plain.sourceWidth, plain.sourceHeight, 3), b(plain.sourceWidth, plain.sourceHeight, 11);
    const AVFrame *sources[2] = {a.frame, b.frame};
    for (const bool inPlace : {false, true}) {
        LensRemap kept;
        std::vector<Vertex> live[2];
        for (const Step &step : steps) {
            SCOPED_TRACE(std::string(inPlace ? "in place, " : "grids apart, ") + step.name);
            RemapLens lenses[2];
            for (int l = 0; l < 2; ++l) {
                if (inPlace) {
                    live[l].resize(grids[step.grids][l].size());
                    std::copy(grids[step.grids][l].begin(), grids[step.grids][l].end(), live[l].begin());
                }
                lenses[l].grid = inPlace ? live[l].data() : grids[step.grids][l].data();
                lenses[l].generation = inPlace ? step.version : 0;
                lenses[l].blendWidth = 0.5f;
            }
            lenses[0].radiusX = lenses[0].radiusY = step.radius;
            Planes made[2];
            LensRemap fresh;
            LensRemap *remaps[2] = {&kept, &fresh};
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(remaps[i]->prepare(lenses, plain.columns, plain.rows, plain.outputWidth, plain.outputHeight,
                                               plain.sourceWidth, plain.sourceHeight));
                const FramePtr out = newFrame(plain.outputWidth, plain.outputHeight, plain.format);
                ASSERT_TRUE(out && remaps[i]->run(sources, out.get()));
                made[i] = packed(out.get());
            }
            EXPECT_EQ(made[0].y, made[1].y);
            EXPECT_EQ(made[0].u, made[1].u);
            EXPECT_EQ(made[0].v, made[1].v);
        }
    }
}

TEST(LensRemapTest, AGridReadEveryFewColumnsMakesThePlanesOfThoseColumns)
{
    // A remap whose cells take every second (third) vertex column of a finer
    // grid makes what a remap of a grid holding only those columns makes,
    // with either loops, in cells worked out whole and in others.
    struct StepCase {
        GridCase fine;
        int step;
    };
    const StepCase cases[] = {
        {{"whole cells, every second column", 400, 300, 640, 320, 80, 20, true, AV_PIX_FMT_YUV420P}, 2},
        {{"uneven cells, every third column", 640, 520, 301, 157, 51, 9, true, AV_PIX_FMT_NV12}, 3},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.fine.name);
        GridCase coarse = c.fine;
        coarse.columns = c.fine.columns / c.step;
        Source a(c.fine.sourceWidth, c.fine.sourceHeight, 3), b(c.fine.sourceWidth, c.fine.sourceHeight, 11);
        const AVFrame *sources[2] = {a.frame, b.frame};
        std::vector<Vertex> fine[2], taken[2];
        for (int l = 0; l < 2; ++l) {
            fine[l] = lensGrid(c.fine, l);
            for (int r = 0; r <= c.fine.rows; ++r)
                for (int col = 0; col <= c.fine.columns; col += c.step)
                    taken[l].push_back(fine[l][size_t(r) * size_t(c.fine.columns + 1) + size_t(col)]);
        }
        for (const auto kernels : {LensRemap::Kernels::Best, LensRemap::Kernels::Portable}) {
            Planes made[2];
            for (int i = 0; i < 2; ++i) {
                RemapLens lenses[2];
                for (int l = 0; l < 2; ++l) {
                    lenses[l].grid = i == 0 ? fine[l].data() : taken[l].data();
                    lenses[l].gridStep = i == 0 ? c.step : 1;
                    lenses[l].blendWidth = 0.5f;
                }
                lenses[0].radiusX = lenses[0].radiusY = 0.47f;
                LensRemap remap;
                remap.setKernels(kernels);
                ASSERT_TRUE(remap.prepare(lenses, coarse.columns, coarse.rows, coarse.outputWidth, coarse.outputHeight,
                                          coarse.sourceWidth, coarse.sourceHeight));
                const FramePtr out = newFrame(coarse.outputWidth, coarse.outputHeight, coarse.format);
                ASSERT_TRUE(out && remap.run(sources, out.get()));
                made[i] = packed(out.get());
            }
            EXPECT_EQ(made[0].y, made[1].y);
            EXPECT_EQ(made[0].u, made[1].u);
            EXPECT_EQ(made[0].v, made[1].v);
        }
    }
}

TEST(LensRemapTest, EveryBroadcastWidthTakesWholeCellsAndKeepsThePicture)
{
    // The turned grid has 240 columns. Cells of sixteen pixels at every
    // width the program broadcasts or converts to, their corners between
    // the grid's vertices where its columns do not divide into them (2560,
    // 640): the vector loops take every cell whole, and the picture stays
    // what the full grid makes, which interpolates over every vertex.
    // Read every few columns of the grid instead, 2560 and 640 fell to
    // cells of another width, each worked pixel by pixel.
    constexpr int kGridColumns = 240, kGridRows = 120, kLens = 960;
    struct SizeCase {
        int width, height;
        double leastPsnr;
    };
    // Cells of 9 degrees at 640 wide bend furthest from the lens.
    // (Measured: 52 dB at 640 wide, 59-69 dB at the others, the same
    // planes where cell corners are grid vertices.)
    const SizeCase cases[] = {{640, 360, 46.0},   {1280, 720, 52.0},  {1920, 1080, 52.0},
                              {2560, 1440, 52.0}, {3840, 2160, 99.0}, {4096, 2048, 52.0}};
    const std::vector<Vertex> grids[2] = {fisheyeGrid(kGridColumns, kGridRows, 0),
                                          fisheyeGrid(kGridColumns, kGridRows, 1)};
    const FramePtr pictures[2] = {softPicture(kLens, kLens, 0), softPicture(kLens, kLens, 3)};
    ASSERT_TRUE(pictures[0] && pictures[1]);
    const AVFrame *sources[2] = {pictures[0].get(), pictures[1].get()};
    for (const SizeCase &k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
        const int columns = LensRemap::columnsFor(k.width, kGridColumns);
        EXPECT_EQ(columns * 16, k.width);
        Planes made[2];
        for (int full = 0; full < 2; ++full) {
            RemapLens lenses[2];
            for (int l = 0; l < 2; ++l) {
                lenses[l].grid = grids[l].data();
                lenses[l].gridColumns = kGridColumns;
                lenses[l].blendWidth = 0.5f;
            }
            LensRemap remap;
            ASSERT_TRUE(
                remap.prepare(lenses, full ? kGridColumns : columns, kGridRows, k.width, k.height, kLens, kLens));
            if (!full)
                EXPECT_EQ(remap.cellsByPixel(), 0);
            const FramePtr out = newFrame(k.width, k.height, AV_PIX_FMT_YUV420P);
            ASSERT_TRUE(out && remap.run(sources, out.get()));
            made[full] = packed(out.get());
        }
        const double psnr = planesPsnr(made[0], made[1]);
        std::cout << k.width << "x" << k.height << ": cells of 16 pixels against the full grid " << psnr << " dB\n";
        EXPECT_GE(psnr, k.leastPsnr);
    }
}

TEST(LensRemapTest, IdentityGridGivesBackTheSource)
{
    // Output pixel centres on source pixel centres, one lens, no fade or
    // border: the output is the source in video range, whichever loops.
    constexpr int kW = 320, kH = 480, kColumns = 20, kRows = 15;
    Source source(kW, kH, 5);
    const std::vector<Vertex> grid = identityGrid(kColumns, kRows, 1.0f);
    RemapLens lenses[2];
    lenses[0].grid = lenses[1].grid = grid.data();
    for (const auto kernels : {LensRemap::Kernels::Best, LensRemap::Kernels::Portable}) {
        SCOPED_TRACE(kernels == LensRemap::Kernels::Best ? "best" : "portable");
        LensRemap remap;
        remap.setKernels(kernels);
        ASSERT_TRUE(remap.prepare(lenses, kColumns, kRows, kW, kH, kW, kH));
        const FramePtr frame = newFrame(kW, kH, AV_PIX_FMT_YUV420P);
        AVFrame *out = frame.get();
        ASSERT_NE(out, nullptr);
        const AVFrame *sources[2] = {source.frame, source.frame};
        ASSERT_TRUE(remap.run(sources, out));
        // Rows inside the crop the lens programs keep from the frame edges.
        // Within rounding: a position a hair off a pixel centre takes 1/256
        // of its neighbour.
        int worst = 0;
        double sum = 0;
        for (int r = 8; r < kH - 8; ++r)
            for (int c = 0; c < kW; ++c) {
                const uint8_t *s = source.frame->data[0];
                const double want = 16.0 + 219.0 / 255.0 * s[r * kW + c]
                    + 219.0 / 255.0
                        * ((-0.344 * 0.58706 + 1.772 * 0.1139665)
                               * (source.frame->data[1][(r / 2) * (kW / 2) + c / 2] - 128)
                           + (1.402 * 0.2989735 - 0.714 * 0.58706)
                               * (source.frame->data[2][(r / 2) * (kW / 2) + c / 2] - 128));
                const double d = std::fabs(out->data[0][r * out->linesize[0] + c] - want);
                worst = std::max(worst, int(std::lround(d)));
                sum += d;
            }
        EXPECT_LE(worst, 2);
        EXPECT_LE(sum / (double(kH - 16) * kW), 0.5);
    }
}

TEST(LensRemapTest, LensBehindShowsInsideItsBorderWhereTheFrontLensIsAbsent)
{
    // Lens 0 faded out everywhere, lens 1 whole but cut by a border circle
    // that crosses many cells: inside the circle the picture is lens 1's,
    // outside it black, in the cells the circle crosses as in the others.
    constexpr int kW = 256, kH = 256, kColumns = 16, kRows = 16;
    constexpr float kRadius = 0.35f;
    Source source(kW, kH, 9);
    const std::vector<Vertex> absent = identityGrid(kColumns, kRows, 0.0f);
    const std::vector<Vertex> behind = identityGrid(kColumns, kRows, 1.0f);
    const AVFrame *sources[2] = {source.frame, source.frame};
    for (const auto kernels : {LensRemap::Kernels::Best, LensRemap::Kernels::Portable}) {
        SCOPED_TRACE(kernels == LensRemap::Kernels::Best ? "best" : "portable");
        std::vector<uint8_t> luma[2];
        for (const bool bordered : {false, true}) {
            RemapLens lenses[2];
            lenses[0].grid = absent.data();
            lenses[1].grid = behind.data();
            if (bordered)
                lenses[1].radiusX = lenses[1].radiusY = kRadius;
            LensRemap remap;
            remap.setKernels(kernels);
            ASSERT_TRUE(remap.prepare(lenses, kColumns, kRows, kW, kH, kW, kH));
            const FramePtr out = newFrame(kW, kH, AV_PIX_FMT_YUV420P);
            ASSERT_TRUE(out && remap.run(sources, out.get()));
            for (int r = 0; r < kH; ++r)
                luma[bordered].insert(luma[bordered].end(), out->data[0] + r * out->linesize[0],
                                      out->data[0] + r * out->linesize[0] + kW);
        }
        // Cells the circle crosses blend per pixel, the others not: the
        // two may round apart by one.
        int inside = 0, outside = 0, wrongInside = 0, wrongOutside = 0;
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                const float d = std::hypot((float(c) + 0.5f) / kW - 0.5f, (float(r) + 0.5f) / kH - 0.5f);
                const size_t at = size_t(r) * kW + size_t(c);
                if (d < kRadius - 0.02f) {
                    ++inside;
                    wrongInside += std::abs(int(luma[1][at]) - int(luma[0][at])) > 1;
                } else if (d > kRadius + 0.02f) {
                    ++outside;
                    wrongOutside += luma[1][at] != 16;
                }
            }
        EXPECT_EQ(wrongInside, 0);
        EXPECT_EQ(wrongOutside, 0);
        EXPECT_GT(inside, kW * kH / 3);
        EXPECT_GT(outside, kW * kH / 4);
    }
}

TEST(LensRemapTest, RefusesSourcesTooSmallToSample)
{
    // The chroma planes of a 3-pixel source are one pixel across: no
    // bilinear neighbour to read.
    std::vector<Vertex> grid(4);
    RemapLens lenses[2];
    lenses[0].grid = lenses[1].grid = grid.data();
    LensRemap remap;
    EXPECT_FALSE(remap.prepare(lenses, 1, 1, 16, 16, 3, 64));
    EXPECT_FALSE(remap.prepare(lenses, 1, 1, 16, 16, 64, 3));
    EXPECT_TRUE(remap.prepare(lenses, 1, 1, 16, 16, 4, 4));
}
