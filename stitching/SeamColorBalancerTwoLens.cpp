// The two-lens paths of the seam colour balancer: the lens bands along the
// rim of both fisheye circles, gathered from every frame through index
// tables, and the per-stripe gains that bring both lenses to one level.
#include "stitching/SeamColorBalancer.h"

#include "core/Source.h"
#include "render/LensModel.h"

#include <QDebug>
#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr double kPi = 3.14159265358979323846;
// Marks a stripe that could not be measured. The gain functions set their outputs to it before any
// test, and fillGaps later replaces it, so it has to be gone before the lists are sorted or
// blurred.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A lens image is at most this many pixels on a side; larger sizes are not
// a camera picture and would only make the tables huge.
constexpr int kMaxImageSide = 16384;

// Both formats lay their planes out alike, full-size luma and chroma halved in each direction, so
// one set of offsets serves either. A null frame or one with a missing plane is turned down here,
// before a pointer is read.
bool planar420(const AVFrame *f)
{
    return f && (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->data[0] && f->data[1]
        && f->data[2];
}

// Converted colours can leave the byte range, and a plain cast would wrap them: 350 would be
// stored as 94 instead of 255.
uint8_t clampByte(int v)
{
    return uint8_t(std::min(255, std::max(0, v)));
}

// A region measures a lens only when at least half its cells hold a sample:
// a few pixels at the band's ends say nothing of a stripe.
bool enoughSamples(int count, int cells)
{
    // Doubling the count keeps odd sizes exact: of 5 cells, 3 samples are enough and 2 are not.
    // The first test refuses an empty region, where 0 >= 0 would pass.
    return count > 0 && 2 * count >= cells;
}

// The number of values from, from + step, ... that stay at or below `to`,
// in the single precision the band radii are stepped in.
int stepCount(float from, float to, float step)
{
    // The comparisons are negated so that a NaN bound or step also ends in 0, which setupTwoLens
    // takes as a reason to switch off.
    if (!(step > 0.0f) || !(from <= to))
        return 0;
    int n = 0;
    // Both ends count, so 0 to 360 in steps of 1 gives 361. The cap also ends the loop when the
    // step is too small to change f in single precision.
    for (float f = from; f <= to && n <= kMaxImageSide; f += step)
        ++n;
    return n;
}

} // namespace

// Grid cells are pointers, and a cell that no lens position falls into points at this zero byte.
// It can then be read like any other cell, and lumaGains skips it because it skips zeros.
const uint8_t SeamColorBalancer::kEmptySample = 0;

const std::vector<uint8_t> &SeamColorBalancer::colourPlane(int lens, int channel) const
{
    const LensTables &t = m_tables[lens ? 1 : 0];
    return channel == 0 ? t.red : channel == 1 ? t.green : t.blue;
}

// W is the width of one lens image, not of a side-by-side frame. The positions found here are
// later shifted by imageWidth, so the two have to agree. Each lens gets two paired lists per band:
// where to read in its image and which table cell that fills.
void SeamColorBalancer::setupTwoLens(int W, bool sideBySide)
{
    const int H = imageHeight;
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    if (!profile || W <= 0 || H <= 0 || W > kMaxImageSide || H > kMaxImageSide) {
        disabled = true;
        return;
    }
    m_sideBySide = sideBySide;
    if (!m_frameSize.isValid())
        m_frameSize = QSize(sideBySide ? 2 * W : W, H);
    // Relative records are fractions of the whole frame (both lenses of a
    // side-by-side picture share it), as everywhere else they are read.
    const int frameWidth = sideBySide ? 2 * W : W;
    double cx[2], cy[2], radius[2];
    for (int i = 0; i < 2; ++i) {
        const Semisphere &lens = profile->lenses[i];
        if (!lens.relative) {
            cx[i] = lens.cx;
            cy[i] = lens.cy;
            radius[i] = lens.radius;
        } else {
            // Radius and horizontal centre scale with the width of the whole frame, the vertical
            // centre with its height. In a side-by-side frame lens 1's centre therefore already
            // includes the offset W.
            cx[i] = double(lens.rel_cx * float(frameWidth));
            cy[i] = double(lens.rel_cy * float(H));
            radius[i] = double(lens.rad_x * float(frameWidth));
        }
        if (!std::isfinite(cx[i]) || !std::isfinite(cy[i]) || !std::isfinite(radius[i]) || !(radius[i] > 0.0)
            || radius[i] > kMaxImageSide) {
            qWarning("[SeamColorBalancer]: lens %d has no usable circle (centre %g, %g, radius %g); two-lens balancing "
                     "is off",
                     i, cx[i], cy[i], radius[i]);
            disabled = true;
            return;
        }
    }
    centre0 = cv::Point2d(cx[0], cy[0]);
    centre1 = cv::Point2d(cx[1], cy[1]);
    radius0 = radius[0];
    radius1 = radius[1];
    LensCorrectionState *states[2] = {&lens0, &lens1};
    for (int i = 0; i < 2; ++i) {
        LensCorrectionState &s = *states[i];
        s.radius = float(radius[i]);
        s.centre = {float(cx[i]), float(cy[i])};
        s.frameHeight = H;
        s.frameWidth = frameWidth;
        const Semisphere &lens = profile->lenses[i];
        s.colourScale = {std::fabs(lens.r), std::fabs(lens.g), std::fabs(lens.b)};
        s.vignetteStrength = lens.s2;
        s.collectPositions = compareOverlap;
    }

    lumaBandWidth = int(float(H) / lumaBandDivisor);
    colourBandWidth = int(float(H) / colourBandDivisor);
    // A step below one pixel would sample one pixel many times over.
    lumaRadialStep = std::max(1.0f, std::round(float(H) / 2048.0f * 7.0f));
    float L[2], C[2];
    for (int i = 0; i < 2; ++i) {
        // Adding half the width centres the luma band on the rim of the circle. The colour band is
        // moved inwards by a further l pixels.
        L[i] = float(radius[i] + double(lumaBandWidth / 2));
        C[i] = float(radius[i] + double(colourBandWidth / 2) - double(profile->lenses[i].l));
    }
    // The column counts come from one shared radius, the smaller one. Counting per lens could
    // differ by one through float rounding, and the two tables would no longer match cell by cell.
    const float Rl = std::min(L[0], L[1]);
    const float Rc = std::min(C[0], C[1]);
    // Both edges of the band are sampled: a band 70 pixels wide stepped by 7 gives 11 columns.
    lumaColumns = stepCount(Rl - float(lumaBandWidth), Rl, lumaRadialStep);
    colourColumns = stepCount(Rc - float(colourBandWidth), Rc, colourRadialStep);
    lumaRows = stepCount(0.0f, 360.0f, lumaAngleStep);
    colourRows = stepCount(0.0f, 360.0f, colourAngleStep);
    if (lumaColumns <= 0 || colourColumns <= 0 || lumaRows <= 0 || colourRows <= 0) {
        disabled = true;
        return;
    }

    // Lens 1's centre is brought back into its own half, so that both lenses are projected within
    // one W-wide image: with W 1000, a centre at 1500 becomes 500. The offset returns when the
    // frame is read.
    const double samplingCx[2] = {cx[0], sideBySide ? cx[1] - W : cx[1]};
    for (int i = 0; i < 2; ++i) {
        const Semisphere &lens = profile->lenses[i];
        Semisphere record = lens;
        record.relative = true;
        record.rel_cx = float(samplingCx[i] / W);
        // The vertical centre is divided by W, not H, because both projected coordinates are
        // multiplied by W below. Using H here would displace the band whenever the lens image is
        // not square.
        record.rel_cy = float(cy[i] / W);
        auto band = [&](double outer, float radialStep, float angleStep, int width, int columns, int rows,
                        std::vector<cv::Point> &frame, std::vector<cv::Point> &stripe) {
            record.rad_x = record.rad_y = float(outer / W);
            frame.clear();
            stripe.clear();
            const int angles = stepCount(0.0f, 360.0f, angleStep);
            // Exactly `columns` radial samples per angle, so that every row
            // of both lenses covers the same radii cell by cell.
            for (int ai = 0; ai < angles; ++ai) {
                const float a = float(ai) * angleStep;
                for (int k = 0; k < columns; ++k) {
                    const float r = float(outer) - float(width) + float(k) * radialStep;
                    const float phi = float(double(a) * kPi / 180.0);
                    // The angle grows in proportion to the radius and reaches 90 degrees at the
                    // band's outer edge: with an outer radius of 1000, a radius of 900 gives 81
                    // degrees.
                    const float theta = float(double(r) / outer * kPi / 2.0);
                    const QVector4D uv = projectToLens(phi, theta, record);
                    const float ux = uv.x() * float(W);
                    const float vy = uv.y() * float(W);
                    // Tested before the casts below, since converting NaN or infinity to int is
                    // undefined.
                    if (!std::isfinite(ux) || !std::isfinite(vy))
                        continue;
                    const int x = int(ux);
                    const int y = int(vy);
                    // Lens 0 fills the rows from the bottom up and lens 1 from the top down. With
                    // 361 rows, angle 10 of lens 0 and angle 350 of lens 1 share row 350.
                    // buildTables mirrors the columns to match.
                    const int q = i == 0 ? rows - 1 - ai : ai;
                    // The sign is tested on the floats because the cast truncates towards zero:
                    // -0.5 would become column 0 and pass as a pixel of the image.
                    if (ux < 0.0f || vy < 0.0f || x >= W || y >= H || q < 0 || q >= rows)
                        continue;
                    // The two lists grow together, and entry k of one belongs to entry k of the
                    // other. buildTables and gatherLens rely on that pairing.
                    frame.emplace_back(x, y);
                    stripe.emplace_back(k, q);
                }
            }
        };
        band(L[i], lumaRadialStep, lumaAngleStep, lumaBandWidth, lumaColumns, lumaRows, lumaFramePositions[size_t(i)],
             lumaStripePositions[size_t(i)]);
        band(C[i], colourRadialStep, colourAngleStep, colourBandWidth, colourColumns, colourRows,
             colourFramePositions[size_t(i)], colourStripePositions[size_t(i)]);
    }
}

// The table offsets are not checked again when pixels are read, so this test is what keeps them
// inside the planes. The size must match exactly, and a negative line size fails the width test.
bool SeamColorBalancer::acceptFrame(const AVFrame *f)
{
    const int W = imageWidth;
    bool ok = planar420(f) && f->width == m_frameSize.width() && f->height == m_frameSize.height();
    // The shifted offsets of a side-by-side frame reach W past the lens
    // image in every plane row.
    const int lumaWidth = m_sideBySide ? 2 * W : W;
    ok = ok && f->linesize[0] >= lumaWidth && f->linesize[1] >= (lumaWidth + 1) / 2
        && f->linesize[2] >= (lumaWidth + 1) / 2;
    if (ok) {
        // Forgetting the refused size lets the same bad size be reported again after a good frame.
        // Between good frames a run of equal bad frames gives one message.
        m_refusedSize = QSize();
        return true;
    }
    const QSize size = f ? QSize(f->width, f->height) : QSize();
    if (size != m_refusedSize) {
        m_refusedSize = size;
        qWarning("[SeamColorBalancer]: a %dx%d frame (format %d) is not the %dx%d planar 4:2:0 picture the lens bands "
                 "were set up for; it is not measured",
                 size.width(), size.height(), f ? f->format : -1, m_frameSize.width(), m_frameSize.height());
    }
    return false;
}

// Works at two rates. Tables and cell indices are made once, while the grid is still empty, and
// the pixel offsets are made again whenever a line size changes.
void SeamColorBalancer::buildTables(int lens, const AVFrame *frame)
{
    LensTables &t = m_tables[size_t(lens)];
    const int W = imageWidth;
    const int ls0 = frame->linesize[0], ls1 = frame->linesize[1], ls2 = frame->linesize[2];
    const std::vector<cv::Point> &lumaFrame = lumaFramePositions[size_t(lens)];
    const std::vector<cv::Point> &lumaStripe = lumaStripePositions[size_t(lens)];
    const std::vector<cv::Point> &colourFrame = colourFramePositions[size_t(lens)];
    const std::vector<cv::Point> &colourStripe = colourStripePositions[size_t(lens)];
    auto cellIndex = [lens](int columns, const cv::Point &cell) {
        // Lens 1's columns are mirrored within their row. With 11 columns, cell 0 of row 2 is
        // index 22 for lens 0 and 32 for lens 1, the last cell of the same row.
        return lens == 0 ? columns * cell.y + cell.x : columns * (cell.y + 1) - cell.x - 1;
    };
    if (t.grid.empty()) {
        t.grid.assign(size_t(lumaColumns) * size_t(lumaRows), &kEmptySample);
        // Zero stands for "no sample": cells that no position reaches keep it, and channelGains
        // leaves them out of its sums.
        t.red.assign(size_t(colourColumns) * size_t(colourRows), 0);
        t.green = t.red;
        t.blue = t.red;
        t.lumaCells.clear();
        for (const cv::Point &cell : lumaStripe)
            t.lumaCells.push_back(cellIndex(lumaColumns, cell));
        t.colourCells.clear();
        for (const cv::Point &cell : colourStripe)
            t.colourCells.push_back(cellIndex(colourColumns, cell));
        // The shared sizes are set with lens 1's tables. Both process functions gather lens 0
        // first, so by then the tables of both lenses exist and stripeStatistics can go ahead.
        if (lens == 1) {
            gridRows = lumaRows;
            gridColumns = lumaColumns;
            stripeRows = colourRows;
            stripeColumns = colourColumns;
        }
    }
    // Every frame is read with its own line sizes: the offsets follow a
    // change of them rather than reading the old rows.
    if (t.lineSizes[0] == ls0 && t.lineSizes[1] == ls1 && t.lineSizes[2] == ls2)
        return;
    t.lineSizes[0] = ls0;
    t.lineSizes[1] = ls1;
    t.lineSizes[2] = ls2;
    t.lumaPlain.clear();
    t.lumaShifted.clear();
    for (const cv::Point &p : lumaFrame) {
        // The plain offset serves a lens at the left edge of its frame, the shifted one a lens in
        // the right half. With a line size of 2048 and W 1000, pixel (10, 3) gives 6154 and 7154.
        t.lumaPlain.push_back(ls0 * p.y + p.x);
        t.lumaShifted.push_back(W + p.x + ls0 * p.y);
    }
    t.colourY.clear();
    t.colourU.clear();
    t.colourV.clear();
    t.colourYShifted.clear();
    t.colourUShifted.clear();
    t.colourVShifted.clear();
    for (const cv::Point &p : colourFrame) {
        t.colourY.push_back(ls0 * p.y + p.x);
        // The row is halved before it is multiplied. With a line size of 1024, pixel (101, 51)
        // gives 1024 * 25 + 50 = 25650; halving the product instead would land half a line further
        // on.
        t.colourU.push_back(ls1 * (p.y / 2) + p.x / 2);
        t.colourV.push_back(ls2 * (p.y / 2) + p.x / 2);
        t.colourYShifted.push_back(t.colourY.back() + W);
        t.colourUShifted.push_back(t.colourU.back() + W / 2);
        t.colourVShifted.push_back(t.colourV.back() + W / 2);
    }
}

// Fills one lens's tables from a frame; atLeft is false when the lens sits W pixels to the right.
// Colours are copied, but the luma grid keeps pointers into the frame, which must therefore stay
// alive and unchanged until stripeStatistics and runComparator are through.
bool SeamColorBalancer::gatherLens(const AVFrame *frame, bool atLeft, int lens)
{
    if (lens < 0 || lens > 1 || lumaColumns <= 0 || colourColumns <= 0 || !acceptFrame(frame))
        return false;
    const int W = imageWidth;
    // The seam line depends on the setup alone, so it is collected on a lens's first successful
    // pass. The middle column lies near the rim: in a 70 pixel band stepped by 7, column 5 of 11
    // is 35 pixels inside the outer edge, which is the rim itself.
    if (!(seamLineDone[0] && seamLineDone[1]) && !seamLineDone[lens]) {
        const int middle = lumaColumns / 2;
        const std::vector<cv::Point> &positions = lumaFramePositions[size_t(lens)];
        const std::vector<cv::Point> &cells = lumaStripePositions[size_t(lens)];
        for (size_t k = 0; k < positions.size(); ++k)
            if (cells[k].x == middle)
                seamLine[size_t(lens)].emplace_back(atLeft ? positions[k].x : positions[k].x + W, positions[k].y);
    }
    buildTables(lens, frame);
    LensTables &t = m_tables[size_t(lens)];

    const uint8_t *Y = frame->data[0];
    const uint8_t *U = frame->data[1];
    const uint8_t *V = frame->data[2];
    const std::vector<int> &lumaOffsets = atLeft ? t.lumaPlain : t.lumaShifted;
    for (size_t k = 0; k < lumaOffsets.size(); ++k)
        t.grid[size_t(t.lumaCells[k])] = Y + lumaOffsets[k];

    const std::vector<int> &yOff = atLeft ? t.colourY : t.colourYShifted;
    const std::vector<int> &uOff = atLeft ? t.colourU : t.colourUShifted;
    const std::vector<int> &vOff = atLeft ? t.colourV : t.colourVShifted;
    const LensCorrectionState &state = lens == 0 ? lens0 : lens1;
    const float cx = state.centre.size() >= 2 ? state.centre[0] : 0.0f;
    const float cy = state.centre.size() >= 2 ? state.centre[1] : 0.0f;
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    // The r of both lenses decides for all three channels: if either is zero or negative, neither
    // lens is scaled. It also implies a profile, so record is not null where it is used.
    const bool factors = profile && profile->lenses[0].r > 0.0f && profile->lenses[1].r > 0.0f;
    const Semisphere *record = profile ? &profile->lenses[lens] : nullptr;
    const std::vector<cv::Point> &positions = colourFramePositions[size_t(lens)];
    const size_t columns = size_t(colourColumns);
    std::vector<float> gains[3];
    for (std::vector<float> &g : gains)
        g.resize(columns);
    for (size_t k = 0; k < yOff.size(); ++k) {
        const int y = Y[yOff[k]];
        const int u = U[uOff[k]];
        const int v = V[vOff[k]];
        // The fall-off depends on the radius only, and each angle repeats
        // the same radii: the first angle's gains serve every other.
        if (k < columns) {
            // The lens centre is held in whole-frame pixels, so a position in the right half needs
            // W added before the two can be compared.
            const float px = float(atLeft ? positions[k].x : positions[k].x + W);
            const float py = float(positions[k].y);
            for (int c = 0; c < 3; ++c) {
                const float g = float(
                    double(vignette.channelGain(vignette.coefficients[c], px, py, cx, cy, float(vignette.gainRadius)))
                    / vignette.norms[c]);
                // The correction may brighten but not darken: 0.9 becomes 1, and so does a NaN or
                // infinite gain.
                gains[c][k] = g < 1.0f || !std::isfinite(g) ? 1.0f : g;
            }
        }
        const size_t gk = k % columns;
        // Chroma is centred on 128. For y 100, u 128 and v 178 this gives R 170, G 64 and B 100.
        // Results may be negative or above 255 at this point.
        int R = int(y + 1.402 * (v - 128));
        int G = int(y - 0.344 * (u - 128) - 0.714 * (v - 128));
        int B = int(y + 1.772 * (u - 128));
        R = int(float(R) * gains[0][gk]);
        G = int(float(G) * gains[1][gk]);
        B = int(float(B) * gains[2][gk]);
        if (factors) {
            R = int(float(R) * record->r);
            G = int(float(G) * record->g);
            B = int(float(B) * record->b);
        }
        const size_t cell = size_t(t.colourCells[k]);
        // Clamping waits until both scalings are done, so a value above 255 can still be brought
        // back into range by a factor below 1.
        t.red[cell] = clampByte(R);
        t.green[cell] = clampByte(G);
        t.blue[cell] = clampByte(B);
    }
    seamLineDone[lens] = true;
    return true;
}

// Judges the mean of a sparse luma grid: at a step of 16, a 1920x1080 frame is read at 120 x 68
// points. Without a frame, or with a step of zero or less, the test does not apply and the answer
// is true.
bool SeamColorBalancer::isBrightEnough(const AVFrame *frame) const
{
    if (!frame || !frame->data[0] || darkStep <= 0)
        return true;
    double sum = 0.0;
    long count = 0;
    for (int y = 0; y < frame->height; y += darkStep) {
        const uint8_t *row = frame->data[0] + long(frame->linesize[0]) * y;
        for (int x = 0; x < frame->width && x < std::abs(frame->linesize[0]); x += darkStep) {
            sum += row[x];
            ++count;
        }
    }
    // A mean exactly at the limit passes, and so does a frame from which no pixel was read.
    return count == 0 || !(double(minBrightness) > sum / double(count));
}

// One bright frame among the first two is enough. An empty list gives false, while a null entry
// counts as bright.
bool SeamColorBalancer::anyBrightEnough(const QVector<AVFrame *> &frames) const
{
    return (frames.size() > 0 && isBrightEnough(frames[0])) || (frames.size() > 1 && isBrightEnough(frames[1]));
}

// Takes both lenses from one side-by-side frame, lens 0 from the left half and lens 1 from the
// right. A refused frame leaves the gains of the last good one in place.
void SeamColorBalancer::processOneFrame(const QVector<AVFrame *> &frames)
{
    if (frames.size() < 1 || !acceptFrame(frames[0]))
        return;
    if (!gatherLens(frames[0], true, 0) || !gatherLens(frames[0], false, 1))
        return;
    stripeStatistics();
    if (compareOverlap)
        runComparator();
}

void SeamColorBalancer::processTwoFrames(const QVector<AVFrame *> &frames)
{
    // Both frames are tested before either is gathered. Otherwise a bad second frame would leave
    // lens 0's grid on the new picture and lens 1's on an older one.
    if (frames.size() < 2 || !acceptFrame(frames[0]) || !acceptFrame(frames[1]))
        return;
    if (!gatherLens(frames[0], true, 0) || !gatherLens(frames[1], true, 1))
        return;
    stripeStatistics();
    if (compareOverlap)
        runComparator();
}

void SeamColorBalancer::stripeStatistics()
{
    const int n = stripeCount;
    if (n <= 0 || gridRows <= 0 || stripeRows <= 0 || m_tables[0].grid.empty() || m_tables[1].grid.empty())
        return;
    // Rows left over by the division are not measured: 361 rows in 36 stripes give 10 each and
    // leave the last one out. With fewer rows than stripes the height is 0 and the stripes stay
    // unmeasured.
    const int hL = gridRows / n;
    const int hC = stripeRows / n;
    const int a = gridColumns;
    const int w = int(float(a) * overlapPercent / 100.0f);
    const int c0 = a / 2 - w / 2 - 1;
    LensCorrectionState *states[2] = {&lens0, &lens1};
    // The lists are rebuilt by push_back for each measurement. The values that bridge gaps live on
    // in m_previousLists, so clearing loses nothing.
    for (LensCorrectionState *s : states) {
        for (std::vector<float> *l :
             {&s->redGain, &s->greenGain, &s->blueGain, &s->redOffset, &s->greenOffset, &s->blueOffset, &s->lumaGain})
            l->clear();
    }
    const LensTables &t0 = m_tables[0];
    const LensTables &t1 = m_tables[1];
    // Lens 1 comes first in each pair, as channelGains expects. Swapping the pair would hand each
    // lens the other's gain.
    const std::vector<uint8_t> *planes[3][2] = {{&t1.red, &t0.red}, {&t1.green, &t0.green}, {&t1.blue, &t0.blue}};
    for (int s = 0; s < n; ++s) {
        for (int c = 0; c < 3; ++c) {
            float g0, g1, o0, o1;
            channelGains(planes[c][0]->data(), planes[c][1]->data(), 0, s * hC, stripeColumns, hC, &g0, &g1, &o0, &o1);
            std::vector<float> *gain0 = c == 0 ? &lens0.redGain : c == 1 ? &lens0.greenGain : &lens0.blueGain;
            std::vector<float> *gain1 = c == 0 ? &lens1.redGain : c == 1 ? &lens1.greenGain : &lens1.blueGain;
            std::vector<float> *off0 = c == 0 ? &lens0.redOffset : c == 1 ? &lens0.greenOffset : &lens0.blueOffset;
            std::vector<float> *off1 = c == 0 ? &lens1.redOffset : c == 1 ? &lens1.greenOffset : &lens1.blueOffset;
            gain0->push_back(g0);
            off0->push_back(o0);
            gain1->push_back(g1);
            off1->push_back(o1);
        }
        float l0, l1;
        lumaGains(c0, s * hL, w, hL, &l0, &l1);
        lens0.lumaGain.push_back(l0);
        lens1.lumaGain.push_back(l1);
    }
    smoothGainLists();
    smoothOffsetLists();
}

void SeamColorBalancer::channelGains(const uint8_t *plane1, const uint8_t *plane0, int firstColumn, int firstRow,
                                     int columns, int rows, float *gain0, float *gain1, float *offset0,
                                     float *offset1) const
{
    *gain0 = *gain1 = *offset0 = *offset1 = kNaN;
    // The region is clipped to the stripe: a stripe table narrower than the
    // request is read only where it has cells.
    const int c0 = std::max(0, firstColumn);
    const int c1 = std::min(stripeColumns, firstColumn + columns);
    const int r0 = std::max(0, firstRow);
    const int r1 = std::min(stripeRows, firstRow + rows);
    const int cells = std::max(0, c1 - c0) * std::max(0, r1 - r0);
    if (!plane1 || !plane0 || cells == 0)
        return;
    int N[2] = {0, 0};
    double S[2] = {0.0, 0.0}, Q[2] = {0.0, 0.0};
    // Slot 0 of N, S and Q belongs to lens 1 and slot 1 to lens 0, here and in all the sums below.
    const uint8_t *planes[2] = {plane1, plane0};
    for (int p = 0; p < 2; ++p) {
        for (int r = r0; r < r1; ++r) {
            const uint8_t *row = planes[p] + size_t(r) * size_t(stripeColumns);
            for (int c = c0; c < c1; ++c) {
                const int v = row[c];
                if (!v)
                    continue;
                ++N[p];
                S[p] += v;
                Q[p] += double(v * v);
            }
        }
    }
    if (!enoughSamples(N[0], cells) || !enoughSamples(N[1], cells))
        return;
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    const CorrectionParams params = profile ? profile->correctionParams : CorrectionParams();
    if (params.type != 0) {
        float m[2], d[2];
        for (int p = 0; p < 2; ++p) {
            const double mean = S[p] / N[p];
            // Rounding can leave a flat region a hair below zero variance.
            m[p] = float(mean / 255.0);
            d[p] = float(std::sqrt(std::max(0.0, Q[p] / N[p] - mean * mean)) / 255.0);
        }
        // Each lens's level is half the sum of mean and deviation, and both are scaled to the
        // average level. Means of 0.4 and 0.5 with deviations of 0.1 give levels 0.25 and 0.3, a
        // target of 0.275 and gains of 1.1 and about 0.917.
        const float t1 = (m[0] + d[0]) * 0.5f;
        const float t0 = (m[1] + d[1]) * 0.5f;
        const float t = (t0 + t1) * 0.5f;
        *gain1 = double(t1) > 1e-10 ? t / t1 : 1.0f;
        *gain0 = double(t0) > 1e-10 ? t / t0 : 1.0f;
        // The offsets move both scaled means to the midpoint. In the same example 0.4 * 1.1 + 0.01
        // is 0.45, and lens 0 gets about -0.008 to arrive there too.
        const float mid = (m[0] + m[1]) * 0.5f;
        *offset1 = mid - m[0] * *gain1;
        *offset0 = mid - m[1] * *gain0;
        return;
    }
    const float m1 = float(S[0] / N[0]);
    const float m0 = float(S[1] / N[1]);
    // Damping pulls the ratio towards 1, most strongly in dark stripes: means of 100 and 50 give 2
    // without it and 1.5 with a damping of 50.
    float r = (m0 + params.dampingValue) / (m1 + params.dampingValue);
    const float L = params.relationLimit;
    // A limit of 1.5 keeps the ratio between about 0.667 and 1.5. A limit that is zero, negative
    // or not finite switches this off.
    if (L > 0.0f && std::isfinite(L)) {
        if (!(1.0f / L <= r))
            r = 1.0f / L;
        if (!(r <= L))
            r = L;
    }
    if (!(r > 0.0f) || !std::isfinite(r))
        return;
    // The root splits the correction evenly. For means of 90 (lens 0) and 40 (lens 1) without
    // damping, r is 2.25 and g 1.5, and 90 / 1.5 and 40 * 1.5 both come to 60.
    const float g = std::sqrt(r);
    *gain1 = g;
    *gain0 = 1.0f / g;
    *offset0 = *offset1 = 0.0f;
}

void SeamColorBalancer::lumaGains(int firstColumn, int firstRow, int columns, int rows, float *gain0,
                                  float *gain1) const
{
    *gain0 = *gain1 = kNaN;
    // The requested window can start below zero: 11 columns at 100 percent overlap ask for column
    // -1. Clipping first also makes the half-full rule count just the cells that exist.
    const int c0 = std::max(0, firstColumn);
    const int c1 = std::min(gridColumns, firstColumn + columns);
    const int r0 = std::max(0, firstRow);
    const int r1 = std::min(gridRows, firstRow + rows);
    const int cells = std::max(0, c1 - c0) * std::max(0, r1 - r0);
    const std::vector<const uint8_t *> &g1 = m_tables[1].grid;
    const std::vector<const uint8_t *> &g0 = m_tables[0].grid;
    if (cells == 0 || g1.size() < size_t(gridRows) * size_t(gridColumns) || g0.size() < g1.size())
        return;
    int N[2] = {0, 0};
    double S[2] = {0.0, 0.0};
    for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) {
            const size_t i = size_t(r) * size_t(gridColumns) + size_t(c);
            if (const int v = *g1[i]) {
                ++N[0];
                S[0] += v;
            }
            if (const int v = *g0[i]) {
                ++N[1];
                S[1] += v;
            }
        }
    }
    if (!enoughSamples(N[0], cells) || !enoughSamples(N[1], cells))
        return;
    const float m1 = float(S[0] / N[0]);
    const float m0 = float(S[1] / N[1]);
    // Zero samples are skipped, so both means are at least 1 and the division is defined. The
    // split is the one channelGains uses, without damping, limit or offset.
    const float g = std::sqrt(m0 / m1);
    *gain0 = 1.0f / g;
    *gain1 = g;
}

// An unmeasured stripe takes its smoothed value from the previous measurement, or the neutral
// value if there is none yet.
void SeamColorBalancer::fillGaps(std::vector<float> &list, const std::vector<float> &previous, float neutral)
{
    for (size_t k = 0; k < list.size(); ++k)
        if (!std::isfinite(list[k]))
            list[k] = k < previous.size() ? previous[k] : neutral;
}

void SeamColorBalancer::smoothGainLists()
{
    LensCorrectionState *states[2] = {&lens0, &lens1};
    for (int l = 0; l < 2; ++l) {
        std::vector<float> *lists[4] = {&states[l]->redGain, &states[l]->greenGain, &states[l]->blueGain,
                                        &states[l]->lumaGain};
        for (int i = 0; i < 4; ++i) {
            // Gaps must be filled first: NaN would break the ordering that the sort in
            // circularTrimmedMean needs, and the blur would spread it to neighbouring stripes.
            fillGaps(*lists[i], m_previousLists[size_t(l)][size_t(i)], 1.0f);
            circularTrimmedMean(*lists[i]);
            gaussianSmooth(*lists[i], smoothingKernel);
            m_previousLists[size_t(l)][size_t(i)] = *lists[i];
        }
    }
}

void SeamColorBalancer::smoothOffsetLists()
{
    LensCorrectionState *states[2] = {&lens0, &lens1};
    for (int l = 0; l < 2; ++l) {
        std::vector<float> *lists[3] = {&states[l]->redOffset, &states[l]->greenOffset, &states[l]->blueOffset};
        // Slots 4 to 6 follow the four gain lists that smoothGainLists keeps in slots 0 to 3, so
        // another gain list would mean moving these.
        for (int i = 0; i < 3; ++i) {
            // An offset without a measurement shifts nothing (the offsets
            // are added to the 0..1 picture).
            fillGaps(*lists[i], m_previousLists[size_t(l)][size_t(4 + i)], 0.0f);
            circularTrimmedMean(*lists[i]);
            gaussianSmooth(*lists[i], smoothingKernel);
            m_previousLists[size_t(l)][size_t(4 + i)] = *lists[i];
        }
    }
}

void SeamColorBalancer::circularTrimmedMean(std::vector<float> &x)
{
    const int n = int(x.size());
    // With fewer than five stripes the wrapped window would hold the same stripe twice, so the
    // list is left as it is.
    if (n < 5)
        return;
    // The results go to a separate list so that later windows still read unsmoothed neighbours.
    std::vector<float> out(x.size());
    for (int k = 0; k < n; ++k) {
        float w[5];
        for (int j = -2; j <= 2; ++j)
            w[j + 2] = x[size_t(((k + j) % n + n) % n)];
        // Dropping the smallest and the largest removes a single outlier: 1.0, 1.1, 3.0, 0.9 and
        // 1.0 give about 1.03, where a plain mean would give 1.4.
        std::sort(w, w + 5);
        out[size_t(k)] = (w[1] + w[2] + w[3]) / 3.0f;
    }
    x = std::move(out);
}

void SeamColorBalancer::gaussianSmooth(std::vector<float> &x, float kernel)
{
    const int n = int(x.size());
    const int k = int(kernel);
    if (n == 0)
        return;
    // GaussianBlur takes odd sizes, so an even or zero kernel skips the blur but not the joining
    // of the ends below.
    if (k > 0 && k % 2 == 1) {
        // The matrix wraps the vector's own memory, so the blur writes its result straight into x.
        cv::Mat column(n, 1, CV_32FC1, x.data());
        cv::GaussianBlur(column, column, cv::Size(k, k), double(kernel) / 3.0, double(kernel) / 3.0);
    }
    // The blur does not wrap around, although the first and last stripes are neighbours on the
    // circle. Giving both their mean avoids a step where the ring closes.
    const float ends = (x[0] + x[size_t(n - 1)]) * 0.5f;
    x[0] = ends;
    x[size_t(n - 1)] = ends;
}

// Needs the gain lists of stripeStatistics and the grids of the current frames, whose pixels it
// reads through the stored pointers. Here too lens 1's grid is passed first, while the states and
// seam lines start with lens 0.
void SeamColorBalancer::runComparator()
{
    const std::vector<const uint8_t *> &g1 = m_tables[1].grid;
    const std::vector<const uint8_t *> &g0 = m_tables[0].grid;
    if (g1.empty() || g0.size() != g1.size() || g1.size() != size_t(gridRows) * size_t(gridColumns))
        return;
    // The grids are gridRows x gridColumns and the gain lists hold one
    // entry per stripe.
    comparator.compareLensStrips(g1.data(), g0.data(), lens0, lens1, seamLine[0], seamLine[1], gridRows, gridColumns,
                                 stripeCount);
}
