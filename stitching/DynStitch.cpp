/*
 * Finds how far the seam between two lens pictures should move in latitude, and applies that to
 * mesh texture coordinates. computeSeamTable tries several latitudes for each seam angle:
 * sampleSeamGrid fills one grid per lens, seamDifference scores the pair, and the best latitude
 * goes into seamTable. handleBuffer, reached through the hook that setVertexBuffer installs, later
 * reads that table. Lens records, pictures and the lens 0 buffer must be set before the table is
 * computed. The grids and their means are shared scratch state that each sampling overwrites.
 */
#include "stitching/DynStitch.h"

#include "render/LensModel.h"
#include "render/SphereVertexBuffer.h"
#include "render/Vertex.h"

#include <QDebug>
#include <QDir>
#include <QImage>
#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPi = float(2.0 * kPi);
// The one seam angle whose vertices the corrector moves, and its value as
// the debug line measures it.
constexpr double kCorrectedAngle = 4.735154144541138;
constexpr float kCorrectedAngleF = 4.7351546f;

bool usable(const GreyImage *image)
{
    return image && image->pixels && image->width > 0 && image->height > 0;
}

} // namespace

DynStitch::DynStitch(const Semisphere *lensPair)
{
    if (lensPair) {
        lenses[0] = lensPair[0];
        lenses[1] = lensPair[1];
    }
}

void DynStitch::setLensProfile(const Profile &profile)
{
    lenses[0] = profile.lenses[0];
    lenses[1] = profile.lenses[1];
}

void DynStitch::setVertexBuffer(int lens, SphereVertexBuffer *buffer)
{
    const int i = lens != 0 ? 1 : 0;
    if (buffer) {
        // The hook holds a weak pointer to a cell that contains this object's address. The cell
        // dies with the object, so a later call of the hook finds it expired and does nothing. A
        // null buffer just clears the slot.
        std::weak_ptr<DynStitch *> self = m_self;
        buffer->corrector = [self, i](Vertex *vertices, int count, int) {
            if (const std::shared_ptr<DynStitch *> alive = self.lock())
                (*alive)->handleBuffer(i, count, vertices);
        };
    }
    vertexBuffers[i] = buffer;
}

void DynStitch::setImages(const GreyImage *lens0, const GreyImage *lens1)
{
    images[0] = lens0;
    images[1] = lens1;
}

void DynStitch::setImage(int lens, const GreyImage *image)
{
    images[lens != 0 ? 1 : 0] = image;
}

// Works on a copy, so a relative record in lenses fits pictures of any size: rel_cx 0.25 gives cx
// 960 at width 3840 and 480 at width 1920. Without a picture a relative record gets zero pixel
// geometry, and a pixel record is returned unchanged.
Semisphere DynStitch::workingLens(int lens) const
{
    Semisphere r = lenses[lens];
    const GreyImage *image = images[lens];
    const float w = image ? float(image->width) : 0.0f;
    const float h = image ? float(image->height) : 0.0f;
    if (r.relative) {
        r.cx = r.rel_cx * w;
        r.cy = r.rel_cy * h;
        r.radius = r.rad_x * w;
    } else if (w > 0.0f && h > 0.0f) {
        r.rel_cx = r.cx / w;
        r.rel_cy = r.cy / h;
        r.rad_x = r.radius / w;
        r.rad_y = r.radius / h;
        r.relative = true;
    }
    return r;
}

void DynStitch::sampleSeamGrid(int lens, float phi, float theta)
{
    // On this early return the lens keeps the grid and mean of its previous sampling.
    if (lens < 0 || lens > 1 || !usable(images[lens]) || gridWidth <= 0 || gridHeight <= 0)
        return;
    const GreyImage &image = *images[lens];
    std::vector<uint8_t> &grid = samples[lens];
    grid.resize(size_t(gridWidth) * size_t(gridHeight), 0);
    meanBrightness[lens] = 0.0f;
    const Semisphere record = workingLens(lens);
    // The grid is laid around the given point: 20 columns of 0.005 start 0.05 below phi and end
    // 0.045 above it.
    const float phi0 = phi - float(gridWidth) * 0.5f * stepPhi;
    const float theta0 = theta - float(gridHeight) * 0.5f * stepTheta;
    // Samples up to 5 percent beyond the lens circle still count.
    const float limit = 1.05f * record.rad_x * float(image.width);
    for (int iy = 0; iy < gridHeight; ++iy) {
        for (int ix = 0; ix < gridWidth; ++ix) {
            QVector2D offset;
            const QVector4D uv =
                projectToLens(phi0 + float(ix) * stepPhi, theta0 + float(iy) * stepTheta, record, &offset);
            // Lens 1 is stored turned by 180 degrees, because its seam angle runs the opposite
            // way. In a 20 by 20 grid its first sample goes to cell 399 and its last to cell 0, so
            // equal indices can be compared across the lenses.
            const int cell = lens == 0 ? ix + gridWidth * iy : gridWidth * (gridHeight - iy) - ix - 1;
            // The offset is relative to the picture; the circle is measured
            // in its pixels.
            const float dx = offset.x() * float(image.width);
            const float dy = offset.y() * float(image.height);
            // Written as a negated test so that a NaN distance is also treated as outside the
            // circle.
            if (!(std::sqrt(dx * dx + dy * dy) <= limit)) {
                grid[size_t(cell)] = 0;
                continue;
            }
            const float u = std::min(1.0f, std::max(0.0f, uv.x()));
            const float v = std::min(1.0f, std::max(0.0f, uv.y()));
            // u or v of exactly 1 is the last column or row, not one past it.
            const int row = std::min(int(v * float(image.height)), image.height - 1);
            const int column = std::min(int(u * float(image.width)), image.width - 1);
            const uint8_t value = image.pixels[size_t(row) * size_t(image.width) + size_t(column)];
            grid[size_t(cell)] = value;
            meanBrightness[lens] += float(value);
        }
    }
    // Cells outside the circle add nothing to the sum but do count in the divisor, so they lower
    // the mean.
    meanBrightness[lens] /= float(grid.size());
}

// Scores how badly the two grids match; lower is better and 0 means all cells agree. The grids are
// divided by their means in place, so they must be sampled again before another call. With 400
// cells, both means 100 and 100 cells differing by 1, the score is 10 / 99.75, about 0.1.
float DynStitch::seamDifference()
{
    const size_t n = std::min(samples[0].size(), samples[1].size());
    if (n == 0)
        return FLT_MAX;
    const float m = (meanBrightness[0] + meanBrightness[1]) * 0.5f;
    double sa = 0.0, sv = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Division by the mean evens out the exposure of the two lenses; the fraction is cut off,
        // so 200 at mean 80 becomes 2. A nearly black grid is left alone to avoid dividing by
        // about zero.
        if (meanBrightness[0] > 0.1f)
            samples[0][i] = uint8_t(int(float(samples[0][i]) / meanBrightness[0]));
        if (meanBrightness[1] > 0.1f)
            samples[1][i] = uint8_t(int(float(samples[1][i]) / meanBrightness[1]));
        const float d = float(std::abs(int(samples[0][i]) - int(samples[1][i])));
        sa += d;
        sv += double(m - d) * double(m - d);
    }
    if (!(sv > 0.0))
        return FLT_MAX;
    return float(std::sqrt(sa) / std::sqrt(sv / double(n)));
}

void DynStitch::computeSeamTable()
{
    if (!vertexBuffers[0] || tableSize <= 0)
        return;
    const float thetaFrom = vertexBuffers[0]->bandFrom;
    const float thetaTo = vertexBuffers[0]->bandTo;
    // The band's upper end is not tried itself: with 10 steps the last candidate lies one step
    // below it.
    const float thetaStep = searchSteps > 0 ? (thetaTo - thetaFrom) / float(searchSteps) : 0.0f;
    const float phiStep = kTwoPi / float(tableSize);
    previousSeamTable = seamTable;
    seamTable.resize(size_t(tableSize) + 1);
    for (int i = 0; i < tableSize; ++i) {
        const float phi = float(i) * phiStep;
        // Lower than FLT_MAX, so a pair that cannot be scored never wins. If no candidate wins,
        // bestTheta stays at pi/2 and the entry becomes 0, meaning no correction.
        float best = 1e33f;
        float bestTheta = float(kPi / 2.0);
        for (int j = 0; j < searchSteps; ++j) {
            const float theta = float(j) * thetaStep + thetaFrom;
            sampleSeamGrid(0, phi, theta);
            // The same seam point has angle 2 pi - phi in lens 1; handleBuffer mirrors the angle
            // in the same way.
            sampleSeamGrid(1, kTwoPi - phi, theta);
            if (samples[0].empty() || samples[1].empty())
                break;
            const float q = seamDifference();
            if (q < best) {
                best = q;
                bestTheta = theta;
            }
        }
        seamTable[size_t(i)] = float(double(bestTheta) - kPi / 2.0);
    }
    // The closing entry lets interpolation run across 2 pi without a special case: 69 angles give
    // 70 entries.
    seamTable[size_t(tableSize)] = seamTable[0];
}

float DynStitch::interpolateSeamTable(const std::vector<float> &table, float angle, bool debug)
{
    if (table.empty())
        return 0.0f;
    if (std::fabs(angle - kTwoPi) < 1e-5f || table.size() < 2 || !std::isfinite(angle))
        return table[0];
    // Outside [0, 2 pi) the angle is wrapped rather than read past the table.
    angle = std::fmod(angle, kTwoPi);
    if (angle < 0.0f)
        angle += kTwoPi;
    const float step = kTwoPi / float(table.size() - 1);
    const int last = int(table.size()) - 2;
    // Adding 2 pi to a tiny negative angle can round to 2 pi itself; the clamp keeps entry i + 1
    // inside the table then.
    const int i = std::min(last, std::max(0, int(std::floor(angle / step))));
    const float t = (angle - float(i) * step) / step;
    if (debug)
        qDebug() << "i0:" << i << "a:" << t << "f0:" << table[size_t(i)];
    return t * (table[size_t(i) + 1] - table[size_t(i)]) + table[size_t(i)];
}

// Fades a correction out away from the seam: full from pi/2 upwards, zero below pi/4 and linear
// between, so 3 pi/8 gives half the value.
float DynStitch::thetaFade(float value, float theta)
{
    const float quarter = float(kPi / 4.0);
    if (theta > float(kPi / 2.0))
        return value;
    if (theta < quarter)
        return 0.0f;
    return (theta - quarter) * value / quarter;
}

bool DynStitch::saveSampleImage(int lens, const QString &name) const
{
    const std::vector<uint8_t> &grid = samples[lens != 0 ? 1 : 0];
    // Fails if the grid size was changed after the last sampling. After seamDifference the grid
    // holds brightness ratios instead of grey levels.
    if (grid.size() != size_t(gridWidth) * size_t(gridHeight) || grid.empty())
        return false;
    QImage image(gridWidth, gridHeight, QImage::Format_Indexed8);
    QVector<QRgb> greys(256);
    for (int i = 0; i < 256; ++i)
        greys[i] = qRgb(i, i, i);
    image.setColorTable(greys);
    // Copied row by row because QImage pads its scan lines to multiples of 4 bytes.
    for (int y = 0; y < gridHeight; ++y)
        std::copy_n(grid.begin() + long(y) * gridWidth, gridWidth, image.scanLine(y));
    QDir().mkpath(QStringLiteral("fragments"));
    return image.save(QStringLiteral("fragments/image_%1_%2.jpg").arg(name).arg(lens != 0 ? 1 : 0));
}

void DynStitch::handleBuffer(int lens, int count, Vertex *vertices)
{
    if (lens < 0 || lens > 1 || !usable(images[lens]) || !vertices || count <= 0)
        return;
    const Semisphere record = workingLens(lens);
    for (int k = 0; k < count; ++k) {
        Vertex &v = vertices[k];
        const float a = lens == 0 ? v.phi : kTwoPi - v.phi;
        if (!(std::fabs(double(a) - kCorrectedAngle) <= 0.01))
            continue;
        // With 69 table steps this angle equals 52 * 2 pi / 69, so the value comes practically
        // from entry 52 alone. An empty table gives 0.
        const float x = interpolateSeamTable(seamTable, a, false);
        const QVector4D uv = projectToLens(v.phi, v.theta + x, record);
        // Stored as the distance from uv0, which stays untouched, so repeated calls do not add up.
        v.texCoordCorr[0] = uv.x() - v.uv0[0];
        v.texCoordCorr[1] = uv.y() - v.uv0[1];
    }
    // From here on the shift is just measured for the log, in picture pixels at pi/2; no vertex
    // changes.
    const float x0 = interpolateSeamTable(seamTable, kCorrectedAngleF, false);
    const QVector4D A = projectToLens(kCorrectedAngleF, float(kPi / 2.0), record);
    const QVector4D B = projectToLens(kCorrectedAngleF, float(kPi / 2.0) + x0, record);
    const float dx = (B.x() - A.x()) * float(images[lens]->width);
    const float dy = (B.y() - A.y()) * float(images[lens]->height);
    qDebug() << "texCoord1 shift" << std::sqrt(dx * dx + dy * dy);
}
