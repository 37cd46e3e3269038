/*
 * Sends each set of decoded frames, by its count, to a one-frame, two-frame or four-sector
 * balancing step, and computes the four-sector gains. At each seam the first band of a sector is
 * compared with the second band of the sector before it, segment by segment from the top, and the
 * ratio of their mean brightness becomes a pair of opposing gains. Gaps in the gain table are
 * filled, its columns smoothed and the result averaged over recent calls before it enters the
 * shared seam state. That state also carries the projected positions, so the geometry check has to
 * run before any band is mapped.
 */
#include "stitching/SeamColorBalancer.h"

#include "core/Source.h"
#include "stitching/SectorsMapper.h"

#include <QDebug>
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr int kSectors = SectorsMapper::kSectors;

// Both formats have the same plane layout and differ only in value range. The null test comes
// first, so a missing frame simply yields false.
bool planar420(const AVFrame *f)
{
    return f && (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->width > 0 && f->height > 0;
}

void replaceNan(cv::Mat &m, float value)
{
    // The one-channel view shares the data of m, so writes reach the caller's matrix, and a
    // three-channel row is walked as three times as many floats. The elements must be 32-bit
    // floats.
    cv::Mat flat = m.reshape(1);
    for (int r = 0; r < flat.rows; ++r) {
        float *p = flat.ptr<float>(r);
        for (int c = 0; c < flat.cols; ++c)
            if (std::isnan(p[c]))
                p[c] = value;
    }
}

} // namespace

SeamColorBalancer::SeamColorBalancer(Source *src)
    : source(src)
    , vignette(src, 40.0f)
    , comparator(src)
{
    // The per-vertex correction writes one factor column per sector from the
    // first frame on, so the tables exist from the start, made of the
    // profile's own sensor records.
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    const QList<CylSensor> sensors = profile ? profile->cylSensors : QList<CylSensor>();
    // There is at least one column per sector, and a column without a sensor record keeps the
    // neutral factor 1: with two sensors, columns 2 and 3 stay at 1.
    const int columns = std::max(kSectors, int(sensors.size()));
    state.sectorFactors = cv::Mat(3, columns, CV_32FC1, cv::Scalar(1.0f));
    for (int j = 0; j < sensors.size(); ++j) {
        state.sectorFactors.at<float>(0, j) = sensors.at(j).r;
        state.sectorFactors.at<float>(1, j) = sensors.at(j).g;
        state.sectorFactors.at<float>(2, j) = sensors.at(j).b;
        state.sectorCentres.emplace_back(sensors.at(j).cx, sensors.at(j).cy);
    }
    state.tableRows = gainRows;
    state.vignetteStrength = sensors.isEmpty() ? 0.0f : sensors.first().s2;
}

SeamColorBalancer::~SeamColorBalancer() = default;

void SeamColorBalancer::processFrames(const QVector<AVFrame *> &frames)
{
    const int n = frames.size();
    for (const AVFrame *f : frames)
        if (!f)
            return;
    // Only layouts of up to two frames are set up here. With camera type 0 the two lens layouts
    // return with initialised still false, so the next call tries again. An empty set or a single
    // narrower picture sets disabled instead, and while that holds, later calls end before the
    // dispatch.
    if (!initialised && n <= 2) {
        const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
        const int cameraType = profile ? profile->camera.type : 0;
        if (n == 0) {
            disabled = true;
            initialised = true;
        } else if (n == 1) {
            const int w = frames.first()->width, h = frames.first()->height;
            // A picture at least twice as wide as high is taken as two lens images side by side:
            // 3840 x 1920 gives exactly 2.0 and two halves of 1920 columns.
            if (h > 0 && float(w) / float(h) >= 2.0f) {
                imageHeight = h;
                imageWidth = int(float(w) * 0.5f);
                if (cameraType == 0)
                    return;
                m_frameSize = QSize(w, h);
                setupTwoLens(imageWidth, true);
                initialised = true;
            } else {
                disabled = true;
                initialised = true;
            }
        } else {
            imageHeight = frames.first()->height;
            imageWidth = frames.first()->width;
            if (cameraType == 0)
                return;
            m_frameSize = QSize(imageWidth, imageHeight);
            setupTwoLens(imageWidth, false);
            initialised = true;
        }
    }
    if (disabled)
        return;
    // These requests last for one pass; a step that wants them has to raise them again after this
    // point.
    compareOverlap = false;
    lens0.collectPositions = false;
    lens1.collectPositions = false;
    switch (n) {
    case 1: processOneFrame(frames); break;
    case 2: processTwoFrames(frames); break;
    case kSectors: processFourSectors(frames); break;
    default: break;
    }
}

// Five numbers per frame, in frame order, so a change of frame count, size or line size makes two
// lists unequal. The frames must not be null; processFrames has already turned such sets away.
std::vector<int> SeamColorBalancer::frameGeometry(const QVector<AVFrame *> &frames) const
{
    std::vector<int> g;
    for (const AVFrame *f : frames)
        g.insert(g.end(), {f->width, f->height, f->linesize[0], f->linesize[1], f->linesize[2]});
    return g;
}

// Only the values listed here count as geometry: a change to a sensor's colour factors or polyfit
// values leaves the cached positions in use. The lists are compared exactly, so even a tiny change
// of a listed value forces a new projection.
std::vector<float> SeamColorBalancer::sensorGeometry(const std::vector<CylSensor> &records)
{
    std::vector<float> g;
    for (const CylSensor &r : records)
        g.insert(g.end(),
                 {r.cx, r.cy, r.rad_x, r.rad_y, r.phi, r.k1, r.k2, r.k3, r.shift.shift_phi, r.shift.shift_theta});
    return g;
}

// A refusal for lack of a mapper, sensors, suitable frames or usable bands returns without
// touching state.gainTable, so its reader goes on with the previous gains.
void SeamColorBalancer::processFourSectors(const QVector<AVFrame *> &frames)
{
    const int n = frames.size();
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    // Without the balance mapper, four sensor records and four decodable
    // pictures there are no seams to compare.
    if (!mapper || !mapper->isReady() || !profile || profile->cylSensors.size() < n)
        return;
    for (const AVFrame *f : frames)
        if (!planar420(f))
            return;
    sectorRecords = mapper->sectorRecords();

    // The mapper's projections hold for one frame geometry and one set of
    // sensor records; anything else computes them afresh.
    std::vector<CylSensor> current(profile->cylSensors.begin(), profile->cylSensors.begin() + n);
    const std::vector<int> geometry = frameGeometry(frames);
    const std::vector<float> sensors = sensorGeometry(current);
    // The cached lists are stored only after a pass over all seams, so a pass cut short after a
    // geometry change fails this comparison again on the next call and starts over.
    if (geometry != m_cachedFrames || sensors != m_cachedSensors)
        state.mapCacheValid = false;
    if (!state.mapCacheValid) {
        state.mapXCache.resize(size_t(2 * n));
        state.mapYCache.resize(size_t(2 * n));
    }
    state.frameWidth = frames.first()->width;
    state.frameHeight = frames.first()->height;

    std::vector<cv::Mat> seamImages(static_cast<size_t>(2 * n));
    if (!analyse) {
        // Without analysis every gain is the neutral 1. The gain history is left alone and counts
        // again once analysis resumes.
        cv::Mat ones(gainRows, 2 * n, CV_32FC1, cv::Scalar(1.0f));
        ones.copyTo(state.gainTable);
        sectorSetup(frames);
        if (compareOverlap)
            for (int i = 0; i < n; ++i)
                comparator.compareSectorStrips(seamImages, state, i, 2 * i, 2 * i + 1);
        return;
    }
    const int channels = colourSegments ? 3 : 1;
    cv::Mat raw(gainRows, 2 * n, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat perChannel(gainRows, 2 * n, CV_32FC3, cv::Scalar::all(0.0));
    for (int i = 0; i < n; ++i) {
        const CylSensor &record = current.at(size_t(i));
        vignette.setOffset(record.polyfit.offset_r);
        // The record gives the centre relative to the frame size, so it is scaled to pixels: cx
        // 0.5 in a frame 1920 wide becomes 960.
        vignette.centreX = record.cx * float(frames.at(i)->width);
        vignette.centreY = record.cy * float(frames.at(i)->height);
        vignette.coordScale = record.polyfit.poly_scale_r;
        mapper->setSectorRecord(i, record);
        const cv::Mat A = mapper->mapFrame(&frames, i, colourSegments, 0, &vignette, &state);
        const cv::Mat B = previousSectorBand(frames, i, colourSegments, 1);
        // The sector's own band takes the even slot here, whereas its gain goes into the odd
        // column of the gain table.
        seamImages[size_t(2 * i)] = A;
        seamImages[size_t(2 * i + 1)] = B;
        // seamGains cuts the same rectangle out of both bands and pairs their planes by index, so
        // size and channel count must agree.
        if (A.empty() || B.empty() || A.size() != B.size() || A.channels() != channels)
            return;
        seamGains(raw, perChannel, A, B, i);
        // Done once, as soon as vertex positions exist. Each seam appends its two lists in turn,
        // so the order of the seams sets their index in fineAngles. The flag waits for the last
        // seam, because raising it earlier would skip the remaining ones.
        if (!state.vertexPositions.empty() && !state.fineAnglesDone) {
            if (size_t(2 * i + 1) < state.vertexPositions.size()) {
                fineBandAngles(state.vertexPositions[size_t(2 * i)]);
                fineBandAngles(state.vertexPositions[size_t(2 * i + 1)]);
            }
            if (i == n - 1)
                state.fineAnglesDone = true;
        }
    }
    // Every slot has now been projected for this geometry.
    state.mapCacheValid = true;
    m_cachedFrames = geometry;
    m_cachedSensors = sensors;

    cv::Mat table;
    if (!colourSegments) {
        // Gaps are filled before smoothing because NaN breaks the ordering that std::sort relies
        // on.
        replaceNan(raw, 1.0f);
        columnTrimmedMean(raw);
        table = raw.clone();
    } else {
        std::vector<cv::Mat> planes;
        cv::split(perChannel, planes);
        // columnTrimmedMean works only on single-channel float tables, so the colour planes are
        // smoothed separately and merged afterwards.
        for (cv::Mat &p : planes) {
            replaceNan(p, 1.0f);
            columnTrimmedMean(p);
        }
        cv::merge(planes, table);
    }
    state.gainTable = averageGainTables(table);
}

void SeamColorBalancer::sectorSetup(const QVector<AVFrame *> &frames)
{
    // The flag makes later calls return at once, so centres, factors and frame size come from the
    // first non-empty set.
    if (m_sectorSetupDone || frames.isEmpty())
        return;
    m_sectorSetupDone = true;
    state.sectorCentres.clear();
    // These centres come from the mapper's records, which processFourSectors fetches beforehand,
    // and replace those the constructor took from the profile.
    for (int i = 0; i < frames.size() && size_t(i) < sectorRecords.size(); ++i)
        state.sectorCentres.emplace_back(sectorRecords[size_t(i)].cx, sectorRecords[size_t(i)].cy);
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    const QList<CylSensor> sensors = profile ? profile->cylSensors : QList<CylSensor>();
    if (!sensors.isEmpty()) {
        state.sectorFactors = cv::Mat(3, int(sensors.size()), CV_32FC1);
        for (int j = 0; j < sensors.size(); ++j) {
            state.sectorFactors.at<float>(0, j) = sensors.at(j).r;
            state.sectorFactors.at<float>(1, j) = sensors.at(j).g;
            state.sectorFactors.at<float>(2, j) = sensors.at(j).b;
        }
        state.vignetteStrength = sensors.first().s2;
    }
    state.tableRows = gainRows;
    state.frameWidth = frames.first()->width;
    state.frameHeight = frames.first()->height;
    state.applyTexCorrections = compareOverlap;
    state.mapCacheValid = true;
}

cv::Mat SeamColorBalancer::previousSectorBand(const QVector<AVFrame *> &frames, int seam, bool colour, int band)
{
    // The unsigned comparison turns away negative seams as well.
    if (!mapper || unsigned(seam) >= unsigned(kSectors))
        return cv::Mat();
    // Adding 3 modulo 4 steps one sector back without going negative: seam 0 takes sector 3, seam
    // 2 takes sector 1.
    return mapper->mapFrame(&frames, (seam + 3) % kSectors, colour, band, &vignette, &state);
}

void SeamColorBalancer::seamGains(cv::Mat &raw, cv::Mat &perChannel, const cv::Mat &A, const cv::Mat &B, int seam)
{
    if (gainRows <= 0)
        return;
    // Integer division leaves a remainder unmeasured: 200 rows in 17 segments give 11 rows each,
    // so 187 are used and the bottom 13 are not.
    const int h = A.rows / gainRows;
    if (h <= 0)
        return;
    std::vector<cv::Mat> a, b;
    if (colourSegments) {
        cv::split(A, a);
        cv::split(B, b);
    }
    for (int s = 0; s < gainRows; ++s) {
        const cv::Rect rect(0, s * h, A.cols, h);
        if (!colourSegments) {
            float gA, gB;
            segmentGains(A, B, rect, &gA, &gB);
            raw.at<float>(s, 2 * seam) = gB;
            raw.at<float>(s, 2 * seam + 1) = gA;
            continue;
        }
        for (int c = 0; c < 3 && c < int(a.size()); ++c) {
            float gA, gB;
            segmentGains(a[size_t(c)], b[size_t(c)], rect, &gA, &gB);
            perChannel.at<cv::Vec3f>(s, 2 * seam)[c] = gB;
            perChannel.at<cv::Vec3f>(s, 2 * seam + 1)[c] = gA;
        }
    }
}

// The square root shares the correction between both sides: means of 100 and 64 give g = 1.25, so
// A gets 0.8, B gets 1.25 and both reach 80. The limits can leave a difference: for 200 and 50,
// the gains 0.5 and 2 become 0.7 and 1.7 by default, which gives 140 and 85.
void SeamColorBalancer::segmentGains(const cv::Mat &A, const cv::Mat &B, const cv::Rect &rect, float *gainA,
                                     float *gainB) const
{
    const float mA = nonzeroMean(A(rect));
    const float mB = nonzeroMean(B(rect));
    const float g = std::sqrt(mA / mB);
    float a = 1.0f / g;
    float b = g;
    // Each side is limited in its own direction: the brighter side is never
    // pushed brighter, whichever of the two it is.
    if (!std::isnan(a))
        a = std::min(maxSegmentGain, std::max(minSegmentGain, a));
    // One side without a mean makes both gains NaN. Without this test std::max(minSegmentGain,
    // NaN) would return minSegmentGain, and replaceNan could no longer turn the gap into 1.
    if (!std::isnan(b))
        b = std::min(maxSegmentGain, std::max(minSegmentGain, b));
    *gainA = a;
    *gainB = b;
}

// Zero pixels count as empty and do not lower the mean: 0, 0, 10 and 30 give 20. If nothing is
// left the result is NaN rather than 0, which marks the segment as unmeasured. Input must be
// 8-bit.
float SeamColorBalancer::nonzeroMean(const cv::Mat &image)
{
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image;
    double sum = 0.0;
    long count = 0;
    for (int r = 0; r < grey.rows; ++r) {
        const uchar *p = grey.ptr<uchar>(r);
        for (int c = 0; c < grey.cols; ++c) {
            if (p[c]) {
                sum += p[c];
                ++count;
            }
        }
    }
    return count ? float(sum / double(count)) : std::numeric_limits<float>::quiet_NaN();
}

void SeamColorBalancer::columnTrimmedMean(cv::Mat &table)
{
    const int R = table.rows;
    if (R < 5 || table.type() != CV_32FC1)
        return;
    std::vector<float> column(static_cast<size_t>(R));
    for (int c = 0; c < table.cols; ++c) {
        for (int r = 0; r < R; ++r)
            column[size_t(r)] = table.at<float>(r, c);
        // Each window covers its own row and the four below and drops its smallest and largest
        // value, so a single outlier has no effect: 1.0, 1.1, 1.7, 0.9, 1.0 give (1.0 + 1.0 + 1.1)
        // / 3. With 17 rows, rows 0 to 12 are replaced and the last four keep their values.
        for (int k = 0; k + 5 <= R; ++k) {
            float w[5];
            std::copy_n(column.begin() + k, 5, w);
            std::sort(w, w + 5);
            table.at<float>(k, c) = (w[1] + w[2] + w[3]) / 3.0f;
        }
    }
}

cv::Mat SeamColorBalancer::averageGainTables(const cv::Mat &table)
{
    // A table of another shape (the frame count changed) starts a new history.
    if (!gainHistory.empty()
        && (gainHistory.front().size() != table.size() || gainHistory.front().type() != table.type()))
        gainHistory.clear();
    // The oldest table leaves before the new one enters, which holds the mean at historyLength
    // tables. Early calls average what there is, so the first table comes back unchanged.
    if (int(gainHistory.size()) >= historyLength && !gainHistory.empty())
        gainHistory.erase(gainHistory.begin());
    gainHistory.push_back(table.clone());
    cv::Mat sum(table.size(), CV_MAKETYPE(CV_32F, table.channels()), cv::Scalar::all(0.0));
    for (const cv::Mat &t : gainHistory)
        sum += t;
    return sum / float(gainHistory.size());
}

void SeamColorBalancer::fineBandAngles(const std::vector<cv::Point2d> &points)
{
    const int a = state.verticesPerRow;
    const int b = state.fineColumns;
    if (a <= 0 || b <= 0 || gainRows <= 0)
        return;
    const int cellCount = a * gainRows;
    std::vector<int> hits(static_cast<size_t>(cellCount), 0);
    std::vector<cv::Point> firstPoint(static_cast<size_t>(cellCount)), lastPoint(static_cast<size_t>(cellCount));
    std::vector<int> cells;
    cells.reserve(points.size());
    for (size_t k = 0; k < points.size(); ++k) {
        // Points lie in rows of a, and b successive rows form one block; a cell is one column of
        // one block. With a = 4 and b = 3, points 13, 17 and 21 all fall into cell 5, and the line
        // from 13 to 21 gives its angle.
        const int d = a * (int(k) / (a * b)) + int(k) % a;
        cells.push_back(d);
        if (d < 0 || d >= cellCount)
            continue;
        const cv::Point p(int(std::nearbyint(points[k].x)), int(std::nearbyint(points[k].y)));
        if (++hits[size_t(d)] == 1)
            firstPoint[size_t(d)] = p;
        if (hits[size_t(d)] == b)
            lastPoint[size_t(d)] = p;
    }
    state.fineCells.push_back(cells);
    state.fineCellCount = cellCount;
    std::vector<float> cellAngles(static_cast<size_t>(cellCount));
    for (int d = 0; d < cellCount; ++d)
        cellAngles[size_t(d)] = lineAngle(firstPoint[size_t(d)], lastPoint[size_t(d)]);
    std::vector<float> angles;
    angles.reserve(cells.size());
    // Indexes out of range stay in the list to keep it aligned with the points, and those points
    // get angle 0.
    for (const int d : cells)
        angles.push_back(d >= 0 && d < cellCount ? cellAngles[size_t(d)] : 0.0f);
    state.fineAngles.push_back(std::move(angles));
}

// Gives the slope of the line in degrees, positive when it descends to the right in image
// coordinates. From (0, 0) to (10, 10), a is pi and b is 3/4 pi, which gives 45.
float SeamColorBalancer::lineAngle(const cv::Point &F, const cv::Point &L)
{
    const double dx = double(F.x) - double(L.x);
    const double dy = double(F.y) - double(L.y);
    const float a = float(std::fabs(std::atan2(0.0, dx)));
    const float b = float(std::fabs(std::atan2(dy, dx)));
    float angle = float(double((a - b) * 180.0f) / 3.141592);
    // The absolute values above lose the vertical direction, and this restores it: swapping the
    // two ends of a slanted line yields the same angle. Two equal points give 0.
    if (L.y < F.y)
        angle = -angle;
    return angle;
}
