/*
 * Samples the two overlap bands of four sector pictures on a regular phi/theta grid, so that
 * neighbouring sectors can be compared at their seams. init stores the grid, the lens records and
 * the borrowed meshes; until it succeeds, the mapping calls return empty results. bandRange picks
 * a band's phi interval, projectBand turns the grid cells into source pixels through the mesh and
 * lens, and the render step copies those pixels and turns the grid upright. BGR pictures go
 * through mapImages, which keeps its results for edgeImage, while decoded YUV frames go through
 * mapFrame, whose projected coordinates are kept in the caller's SeamBalanceState.
 */
#include "stitching/SectorsMapper.h"

#include "render/VertexBuffers.h"
#include "stitching/SeamBalanceState.h"
#include "stitching/VignetteModel.h"

#include <QDebug>
#include <algorithm>
#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr int kSlots = 2 * SectorsMapper::kSectors;
// A band image is small; anything larger is a caller's mistake, not a grid.
constexpr int kMaxGridSide = 4096;

bool isPlanar420(const AVFrame *f)
{
    return f && (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->width > 0 && f->height > 0
        && f->data[0] && f->data[1] && f->data[2];
}

// The conversion to int drops the fraction and comes before the clamp, so v must be finite and
// within int range. 300.7 gives 255 and -4.2 gives 0.
uchar clampByte(float v)
{
    const int i = int(v);
    return uchar(std::min(255, std::max(0, i)));
}

// Rows x cols walk order to the shown orientation: theta down the rows,
// largest first, phi along the columns.
cv::Mat toShown(const cv::Mat &grid)
{
    // Walk cell (i, j) ends at row cols - 1 - j, column i. On a 40 by 200 grid, cell (3, 0) lands
    // in row 199, column 3.
    cv::Mat out;
    cv::transpose(grid, out);
    cv::flip(out, out, 0);
    return out;
}

} // namespace

bool SectorsMapper::init(const Profile &profile, const QVector<SharedVertexBuffer *> *meshes, int rows, int cols,
                         float thetaFrom, float thetaTo)
{
    m_rows = std::min(std::max(rows, 0), kMaxGridSide);
    m_cols = std::min(std::max(cols, 0), kMaxGridSide);
    m_thetaFrom = thetaFrom;
    m_thetaTo = thetaTo;
    lumaOffsets.resize(kSlots);
    // Cleared before the checks, so a failed second init leaves isReady false instead of keeping
    // the old rig.
    sectors.clear();
    buffers.clear();
    m_geometry.clear();
    // A rig of fewer sensors has no four seams to map; the mapper stays empty
    // rather than reading records that are not there.
    if (profile.cylSensors.size() < kSectors || !meshes || meshes->size() < kSectors) {
        qWarning("SectorsMapper: the profile has %d sensor records and %d sector meshes, four of each are needed",
                 int(profile.cylSensors.size()), meshes ? int(meshes->size()) : 0);
        return false;
    }
    // All meshes are checked before one is stored, so the lists are never half filled. The
    // unchecked casts in bandRange and projectBand rely on this test.
    for (int s = 0; s < kSectors; ++s) {
        if (!dynamic_cast<CylinderVertexBuffer *>(meshes->at(s))) {
            qWarning("SectorsMapper: sector mesh %d is not a sector grid", s);
            return false;
        }
    }
    for (int s = 0; s < kSectors; ++s) {
        sectors.push_back(profile.cylSensors.at(s));
        m_geometry.push_back(LensGeometry::fromSensor(sectors.back()));
        // Just the pointer is kept: the meshes stay with their owner and must outlive the use of
        // this mapper.
        buffers.append(meshes->at(s));
    }
    return true;
}

// Band 0 runs from the sector's outer start to its inner start, band 1 from its inner end to its
// outer end. On failure the outputs are left unset, so callers must test the result before using
// them.
bool SectorsMapper::bandRange(int sector, int band, float *from, float *to) const
{
    if (!isReady() || sector < 0 || sector >= kSectors || (band != 0 && band != 1))
        return false;
    const auto *b = static_cast<const CylinderVertexBuffer *>(buffers.at(sector));
    *from = band == 0 ? b->outerFrom : b->innerTo;
    *to = band == 0 ? b->innerFrom : b->outerTo;
    return true;
}

void SectorsMapper::projectBand(int sector, float phiFrom, float phiTo, int width, int height, std::vector<int> *xs,
                                std::vector<int> *ys) const
{
    const auto *b = static_cast<const CylinderVertexBuffer *>(buffers.at(sector));
    const LensGeometry &lens = m_geometry.at(size_t(sector));
    // Dividing by the count makes the end value exclusive: 5 rows over 0 to 1 sample 0, 0.2, 0.4,
    // 0.6 and 0.8.
    const float phiStep = (phiTo - phiFrom) / float(m_rows);
    const float thetaStep = (m_thetaTo - m_thetaFrom) / float(m_cols);
    xs->clear();
    ys->clear();
    xs->reserve(size_t(m_rows) * size_t(m_cols));
    ys->reserve(size_t(m_rows) * size_t(m_cols));
    for (int i = 0; i < m_rows; ++i) {
        const float phi = float(i) * phiStep + phiFrom;
        for (int j = 0; j < m_cols; ++j) {
            const float theta = float(j) * thetaStep + m_thetaFrom;
            const std::pair<float, float> a = b->anglesOf(phi, theta);
            const QVector4D uv = projectToSectorLens(a.first, a.second, lens);
            // The projection is scaled by the picture size but not clipped. Cells that fall
            // outside the picture stay in the lists, which keeps index i * m_cols + j valid; the
            // readers skip them.
            xs->push_back(int(float(width) * uv.x()));
            ys->push_back(int(float(height) * uv.y()));
        }
    }
}

cv::Mat SectorsMapper::renderGrid(int sector, float phiFrom, float phiTo) const
{
    if (sector < 0 || size_t(sector) >= frames.size() || frames.at(size_t(sector)).empty())
        return cv::Mat::zeros(m_cols, m_rows, CV_8UC3);
    const cv::Mat &src = frames.at(size_t(sector));
    cv::Mat grid = cv::Mat::zeros(m_rows, m_cols, src.type());
    std::vector<int> xs, ys;
    projectBand(sector, phiFrom, phiTo, src.cols, src.rows, &xs, &ys);
    // At most three bytes are copied. With a four-channel source the fourth byte of the grid stays
    // 0.
    const size_t pixel = std::min<size_t>(3, src.elemSize());
    for (int i = 0, k = 0; i < m_rows; ++i) {
        for (int j = 0; j < m_cols; ++j, ++k) {
            const int x = xs[size_t(k)], y = ys[size_t(k)];
            if (x < 0 || y < 0 || x >= src.cols || y >= src.rows)
                continue;
            std::copy_n(src.ptr(y, x), pixel, grid.ptr(i, j));
        }
    }
    return toShown(grid);
}

std::vector<std::vector<cv::Mat>> SectorsMapper::mapImages(const std::vector<cv::Mat> &images_)
{
    // Each call replaces the pairs of the call before: the list neither
    // grows nor keeps answering with the first pictures it saw.
    images.clear();
    if (!isReady() || images_.size() < size_t(kSectors))
        return images;
    // Must be set before mapSector, which reads its pictures from here. The cv::Mat copies share
    // pixels with the caller's pictures.
    frames = images_;
    for (int s = 0; s < kSectors; ++s)
        images.push_back(mapSector(s));
    return images;
}

std::vector<cv::Mat> SectorsMapper::mapSector(int sector)
{
    float f0, t0, f1, t1;
    if (!bandRange(sector, 0, &f0, &t0) || !bandRange(sector, 1, &f1, &t1))
        return {};
    return {renderGrid(sector, f0, t0), renderGrid(sector, f1, t1)};
}

cv::Mat SectorsMapper::mapFrame(const QVector<AVFrame *> *list, int sector, bool colour, int band, VignetteModel *model,
                                SeamBalanceState *state)
{
    float phiFrom, phiTo;
    // bandRange has limited the sector to 0 to 3 by the time it is compared with the list size, so
    // the later at() is in range.
    if (!list || !state || !bandRange(sector, band, &phiFrom, &phiTo) || sector >= list->size())
        return cv::Mat();
    const AVFrame *f = list->at(sector);
    if (!isPlanar420(f))
        return cv::Mat();
    // Two slots per sector: sector 3, band 1 uses slot 7, the last one.
    const int k = 2 * sector + band;
    const size_t cells = size_t(m_rows) * size_t(m_cols);
    if (state->mapXCache.size() < size_t(kSlots))
        state->mapXCache.resize(kSlots);
    if (state->mapYCache.size() < size_t(kSlots))
        state->mapYCache.resize(kSlots);
    std::vector<int> &xs = state->mapXCache[size_t(k)];
    std::vector<int> &ys = state->mapYCache[size_t(k)];
    // A cache of another grid (or never filled) is no cache.
    const bool cached = state->mapCacheValid && xs.size() == cells && ys.size() == cells;
    // Fills the caller's cache in place but leaves mapCacheValid alone, so projection is repeated
    // until the flag's owner sets it. The cell count reveals another grid size, not a new lens
    // record or frame size; those need the flag cleared.
    if (!cached)
        projectBand(sector, phiFrom, phiTo, f->width, f->height, &xs, &ys);

    cv::Mat grid = cv::Mat::zeros(m_rows, m_cols, colour ? CV_8UC3 : CV_8UC1);
    std::vector<int> offsets;
    const int ls0 = f->linesize[0], ls1 = f->linesize[1], ls2 = f->linesize[2];
    const float scale = model ? model->coordScale : 1.0f;
    for (int i = 0, c = 0; i < m_rows; ++i) {
        for (int j = 0; j < m_cols; ++j, ++c) {
            const int x = xs[size_t(c)], y = ys[size_t(c)];
            if (x < 0 || y < 0 || x >= f->width || y >= f->height)
                continue;
            // Offsets follow the frame's own line sizes, so a frame with
            // other padding never reads through a stale offset.
            const int o = x + y * ls0;
            if (!cached)
                offsets.push_back(o);
            // The grey grid takes raw luminance; the vignette model plays no part in it.
            if (!colour) {
                grid.at<uchar>(i, j) = f->data[0][o];
                continue;
            }
            const double Y = f->data[0][o];
            // Chroma planes have half the resolution both ways, so pixel (5, 3) reads chroma
            // sample (2, 1).
            const double U = f->data[1][(y / 2) * ls1 + x / 2];
            const double V = f->data[2][(y / 2) * ls2 + x / 2];
            // Full-range conversion, without the offset of 16 for luminance. Y 100, U 128, V 178
            // gives R 170, G 64, B 100.
            const int R = int(Y + 1.402 * (V - 128.0));
            const int G = int(Y - 0.344 * (U - 128.0) - 0.714 * (V - 128.0));
            const int B = int(Y + 1.772 * (U - 128.0));
            float gR = 1.0f, gG = 1.0f, gB = 1.0f;
            if (model)
                model->gains(int(float(x) * scale), int(float(y) * scale), &gR, &gG, &gB);
            // Non-finite gains (a polynomial that vanishes) brighten nothing.
            gR = std::isfinite(gR) ? std::max(gR, 1.0f) : 1.0f;
            gG = std::isfinite(gG) ? std::max(gG, 1.0f) : 1.0f;
            gB = std::isfinite(gB) ? std::max(gB, 1.0f) : 1.0f;
            uchar *px = grid.ptr(i, j);
            // Stored as B, G, R, the channel order OpenCV expects.
            px[0] = clampByte(float(B) * gB);
            px[1] = clampByte(float(G) * gG);
            px[2] = clampByte(float(R) * gR);
        }
    }
    if (!cached) {
        if (lumaOffsets.size() < size_t(kSlots))
            lumaOffsets.resize(kSlots);
        // Holds entries for cells inside the picture alone, so it can be shorter than the grid and
        // its index is not a cell number.
        lumaOffsets[size_t(k)].swap(offsets);
    }
    return toShown(grid);
}

void SectorsMapper::setSectorRecord(int sector, const CylSensor &record)
{
    if (sectors.size() != size_t(kSectors) || sector < 0 || sector >= kSectors)
        return;
    sectors[size_t(sector)] = record;
    // The geometry is derived from the record and is what projectBand reads, so both must change
    // together.
    m_geometry[size_t(sector)] = LensGeometry::fromSensor(record);
}

std::vector<CylSensor> SectorsMapper::sectorRecords() const
{
    return sectors;
}

bool SectorsMapper::edgeImage(int sector, int side, cv::Mat &out) const
{
    if (unsigned(side) > 1u || unsigned(sector) >= unsigned(kSectors) || images.size() < size_t(kSectors))
        return false;
    // Side 1 looks at the next sector's band 0, side 0 at the previous sector's band 1, which is
    // the other half of the shared seam. The ring closes: sector 3, side 1 gives sector 0, and
    // sector 0, side 0 gives sector 3. Adding kSectors - 1 keeps the dividend from going negative.
    const size_t neighbour = size_t(side == 1 ? (sector + 1) % kSectors : (sector + kSectors - 1) % kSectors);
    if (images[neighbour].size() < 2)
        return false;
    // Shares its pixels with the stored image, so writing into out changes that too.
    out = images[neighbour][side == 1 ? 0 : 1];
    return true;
}
