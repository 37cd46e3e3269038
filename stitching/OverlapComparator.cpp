/*
 * Measures how far the two sides of an image overlap are displaced against each other and turns
 * that into small texture coordinate offsets. Block by block down the overlap, a window moves one
 * way in strip A and the opposite way in strip B; the shift with the lowest mean pixel difference
 * wins, and blocks with little texture count as zero. The shifts are smoothed, averaged with
 * earlier results and scaled by the frame height. Lens strips come as arrays of pixel pointers,
 * sector images as matrices, each with its own entry point. Histories, strip layout and match
 * points persist, so results depend on earlier calls.
 */
#include "stitching/OverlapComparator.h"

#include "core/Source.h"
#include "stitching/SeamBalanceState.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
// A strip is a few hundred rows of a few dozen columns; anything past this
// is not a strip of a seam.
constexpr long kMaxStripCells = 1L << 24;

// Entry `index` of a gain list, neutral where the list has none.
float gainAt(const std::vector<float> &gains, int index)
{
    // A NaN or infinite gain counts as missing too, since a single one would spoil the sum of a
    // whole window.
    if (index < 0 || size_t(index) >= gains.size() || !std::isfinite(gains[size_t(index)]))
        return 1.0f;
    return gains[size_t(index)];
}

// OpenCV throws when a region leaves its matrix, so findShifts tests every window here before
// cutting it out.
bool inside(const cv::Mat &image, int x, int y, int w, int h)
{
    return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= image.cols && y + h <= image.rows;
}

} // namespace

OverlapComparator::OverlapComparator(Source *src)
    : source(src)
{
    // Without a source or a profile the default settings apply.
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    if (profile && profile->camera.type == VIEW_REACTOR)
        applyReactorSettings();
    else
        applyDefaultSettings();
}

void OverlapComparator::applyDefaultSettings()
{
    // Half sizes of 4 give windows of 8 by 8 pixels. Blocks start every 5 rows, so neighbouring
    // windows share 3 rows.
    halfWindowHeight = 4.0f;
    halfWindowWidth = 4.0f;
    blockStep = 5;
    shiftStep = 1;
    textureThreshold = 10.0f;
    brightnessThreshold = 30.0f;
    medianKernel = 5;
    smoothSize = 21.0;
    correctionScale = 11.0f;
    scoreMode = 1;
    historyLength = 5;
    history.assign(size_t(historyLength), {});
}

void OverlapComparator::applyReactorSettings()
{
    // Here the windows are 16 by 16 pixels and move in steps of 3, so a shift is a multiple of 3
    // pixels until smoothing and averaging blend it.
    halfWindowHeight = 8.0f;
    halfWindowWidth = 8.0f;
    blockStep = 3;
    shiftStep = 3;
    textureThreshold = 20.0f;
    medianKernel = 3;
    smoothSize = 9.0;
    correctionScale = 9.0f;
    scoreMode = 1;
    historyLength = 5;
    history.assign(size_t(historyLength), {});
    rowCount = 4;
    // Copies the empty history assigned above, so that assignment has to come first. Each sector
    // row then averages over its own past results only.
    rowHistories.assign(size_t(rowCount), history);
    rowHistoryCounts.assign(size_t(rowCount), 0);
}

// ---- Entry points ----

void OverlapComparator::compareLensStrips(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB,
                                          LensCorrectionState &recordA, LensCorrectionState &recordB,
                                          const std::vector<cv::Point2d> &pointsA,
                                          const std::vector<cv::Point2d> &pointsB, int rows, int columns, int divisor)
{
    std::vector<float> shifts;
    // Has to run before the match points are selected, because its first pass fills the blockRows
    // that selectMatchPoints reads.
    findWindowShifts(pixelsA, pixelsB, shifts, recordA, recordB, rows, columns, divisor);
    averageShifts(shifts);
    m_lastShifts = shifts;
    // The match points are chosen once, as soon as both records have complete positions, and are
    // then kept for later calls.
    if (recordA.positionsComplete && recordB.positionsComplete && matchPointsA.empty())
        selectMatchPoints(pointsA, pointsB, recordA, recordB);
    // Cleared before the early return, so that a call without match points leaves no corrections
    // from an earlier one behind.
    recordA.texCorrections.clear();
    recordB.texCorrections.clear();
    if (matchPointsA.empty() || matchPointsB.empty())
        return;
    // Also computed once and reused. A position added to a record later has no angle here and gets
    // a zero correction in lensCorrections.
    if (anglesA.empty() && anglesB.empty()) {
        positionAngles(recordA, anglesA);
        positionAngles(recordB, anglesB);
    }
    lensCorrections(recordA, negateReversed(shifts), correctionScale, 0, anglesA);
    lensCorrections(recordB, shifts, correctionScale, 1, anglesB);
}

void OverlapComparator::compareSectorStrips(const std::vector<cv::Mat> &images, SeamBalanceState &state, int row, int a,
                                            int b)
{
    if (a < 0 || b < 0 || size_t(a) >= images.size() || size_t(b) >= images.size())
        return;
    const cv::Mat &imageA = images[size_t(a)];
    const cv::Mat &imageB = images[size_t(b)];
    // equalizeHist accepts 8-bit single-channel images only, so other depths stop here and other
    // channel counts a few lines below.
    if (imageA.empty() || imageB.empty() || imageA.depth() != CV_8U || imageB.depth() != CV_8U)
        return;
    cv::Mat A, B;
    if (imageA.channels() == 3 && imageB.channels() == 3) {
        cv::cvtColor(imageA, A, cv::COLOR_BGR2GRAY);
        cv::cvtColor(imageB, B, cv::COLOR_BGR2GRAY);
    } else {
        // Scaling and equalising work in place, so they get copies and the caller's images stay as
        // they are.
        A = imageA.clone();
        B = imageB.clone();
    }
    if (A.channels() != 1 || B.channels() != 1)
        return;
    // The gains go on before equalisation, which then spreads the grey levels of each already
    // scaled strip over the full range.
    scaleSlicesFromTable(A, B, state.gainTable, state.tableRows, row);
    cv::equalizeHist(A, A);
    cv::equalizeHist(B, B);
    std::vector<float> shifts;
    findShifts(A, B, shifts);
    // Runs before the slot checks, so the history of this row advances even when no corrections
    // can be written.
    averageRowShifts(shifts, row);
    int slotA = -1, slotB = -1, sectorA = -1, sectorB = -1;
    seamSlots(a, b, &slotA, &slotB, &sectorA, &sectorB);
    if (state.vertexPositions.empty() || slotA < 0 || slotB < 0)
        return;
    // Both slots use the same reversed list; the mirror flag negates the offsets of the second, so
    // the two sides move in opposite directions.
    const std::vector<float> reversed = negateReversed(shifts);
    sectorCorrections(state, slotA, reversed, correctionScale, false);
    sectorCorrections(state, slotB, reversed, correctionScale, true);
}

// ---- Shift search ----

void OverlapComparator::findShifts(const cv::Mat &A, const cv::Mat &B, std::vector<float> &out)
{
    out.clear();
    if (A.empty() || B.empty() || shiftStep <= 0 || blockStep <= 0)
        return;
    const int c = A.cols / shiftStep;
    // Bounds the shifts to try. A strip 40 columns wide with a step of 1 gives E = 19, so j runs
    // from -19 to 18; with 8-pixel windows starting at column 16, only -16 to 16 fit in both
    // strips.
    const int E = (c - shiftStep) / 2;
    const int w = int(2.0f * halfWindowWidth);
    const int h = int(2.0f * halfWindowHeight);
    std::vector<float> scores, factors;
    int shiftsPerRow = -1;
    bool haveFirst = false;
    int e = 0;
    for (int i = 0; i < A.rows / blockStep; ++i) {
        // A window that would run past the last row yields no entry at all, so the result can be
        // shorter than A.rows / blockStep. With 100 rows, a step of 5 and 8-row windows there are
        // 19 shifts, not 20.
        if (2.0f * halfWindowHeight + float(blockStep * i) > float(A.rows))
            continue;
        const int y = blockStep * i;
        float best = FLT_MAX;
        int bestShift = 0;
        float sdA = 0.0f, sdB = 0.0f, meanA = 0.0f, meanB = 0.0f;
        int fitted = 0;
        for (int j = -E; j <= E - 1; ++j) {
            // The windows start at the centre and part in opposite directions, so shift j moves
            // them 2 * j * shiftStep pixels against each other.
            const int xA = int(float(A.cols / 2) - halfWindowWidth) + j * shiftStep;
            const int xB = int(float(A.cols / 2) - halfWindowWidth) - j * shiftStep;
            if (!inside(A, xA, y, w, h) || !inside(B, xB, y, w, h))
                continue;
            ++fitted;
            const cv::Mat wa = A(cv::Rect(xA, y, w, h));
            const cv::Mat wb = B(cv::Rect(xB, y, w, h));
            if (scoreMode == 2) {
                scores.push_back(meanAbsDiff(wa, wb));
            } else {
                int pairs = 0;
                const float score = meanAbsDiffNonZero(wa, wb, &pairs);
                // Without any usable pair the score is 0, which would pass for a perfect match,
                // hence the test of pairs. On equal scores the first shift tried, the lowest j, is
                // kept.
                if (pairs > 0 && score < best) {
                    best = score;
                    bestShift = j;
                }
            }
            // Texture is judged on the unshifted windows alone. If those do not fit, both
            // deviations stay 0 and the block counts as flat.
            if (j == 0) {
                float m;
                meanStd(wa, &m, &sdA);
                meanStd(wb, &m, &sdB);
            }
            // Remembers the first shift that fits, for all blocks. Where the fitting shifts run
            // from -16 to 16, the brightness means below are therefore taken at shift 16, the
            // other end of the search.
            if (!haveFirst) {
                haveFirst = true;
                e = j;
            }
            if (j == -e) {
                float sd;
                meanStd(wa, &meanA, &sd);
                meanStd(wb, &meanB, &sd);
            }
        }
        // The first block sets the row length of the score table; finishShifts checks that the
        // total number of scores agrees with it.
        if (shiftsPerRow < 0)
            shiftsPerRow = fitted;
        const bool textured = sdA > textureThreshold && sdB > textureThreshold;
        if (scoreMode == 2) {
            factors.push_back(textured ? float(shiftStep) : 0.0f);
        } else {
            const bool bright = meanA > brightnessThreshold && meanB > brightnessThreshold;
            out.push_back(textured && bright ? float(shiftStep * bestShift) : 0.0f);
        }
    }
    finishShifts(scores, factors, shiftsPerRow, e, out);
}

void OverlapComparator::finishShifts(const std::vector<float> &scores, const std::vector<float> &factors,
                                     int shiftsPerRow, int firstShift, std::vector<float> &out) const
{
    // In mode 2 the list is still empty here and is filled from the score table; in the other
    // modes it already holds one shift per block. If the scores do not form a full rectangle,
    // every block gets shift 0.
    if (scoreMode == 2) {
        const int rows = int(factors.size());
        if (shiftsPerRow > 0 && scores.size() == size_t(rows) * size_t(shiftsPerRow))
            bestShiftPerRow(scores, rows, shiftsPerRow, firstShift, factors, out);
        else
            out.assign(size_t(rows), 0.0f);
    }
    smoothShifts(out, medianKernel, smoothSize);
}

bool OverlapComparator::allocateWindowBuffers(int rows, int divisor)
{
    gainIndex.clear();
    if (rows <= 0 || long(rows) > kMaxStripCells)
        return false;
    gainIndex.resize(size_t(rows));
    // Maps each row to its gain entry in equal bands. With 100 rows and a divisor of 4, row 25
    // uses entry 1 and row 99 entry 3.
    for (int r = 0; r < rows; ++r)
        gainIndex[size_t(r)] = int(double(divisor) * r / rows);
    return true;
}

void OverlapComparator::windowBounds(int block, int shift, int columns, int *xA, int *xB, int *rowFrom,
                                     int *rowTo) const
{
    // Nothing is clipped here: a large shift gives columns outside the strip, and findWindowShifts
    // tests for that itself. rowTo is one past the last row.
    const int left = int(float(columns / 2) - halfWindowWidth);
    *xA = left + shift * shiftStep;
    *xB = left - shift * shiftStep;
    *rowFrom = blockStep * block;
    *rowTo = *rowFrom + int(2.0f * halfWindowHeight);
}

void OverlapComparator::findWindowShifts(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB,
                                         std::vector<float> &out, const LensCorrectionState &recordA,
                                         const LensCorrectionState &recordB, int rows, int columns, int divisor)
{
    out.clear();
    if (!pixelsA || !pixelsB || rows <= 0 || columns <= 0 || shiftStep <= 0 || blockStep <= 0
        || long(rows) * long(columns) > kMaxStripCells)
        return;
    // The block rows and gain indexes hold for one strip size; another size
    // lays them out afresh rather than reading past the strip.
    if (firstPass || rows != m_layoutRows || columns != m_layoutColumns || divisor != m_layoutDivisor) {
        if (!allocateWindowBuffers(rows, divisor))
            return;
        // Emptied because the first pass appends one row per block; old entries would otherwise
        // stay in front of the new ones.
        blockRows.clear();
        m_layoutRows = rows;
        m_layoutColumns = columns;
        m_layoutDivisor = divisor;
        firstPass = true;
    }
    const int E = (columns / shiftStep - shiftStep) / 2;
    const int blocks = rows / blockStep;
    const int width = int(2.0f * halfWindowWidth);
    std::vector<float> scores, factors;
    int shiftsPerRow = -1;
    int first = 0;
    bool haveFirst = false;
    for (int block = 0; block < blocks; ++block) {
        float best = FLT_MAX;
        int bestShift = 0;
        float sdA = 0.0f, sdB = 0.0f;
        int fitted = 0;
        int rowFrom = 0, rowTo = 0;
        for (int j = -E; j <= E - 1; ++j) {
            int xA, xB;
            windowBounds(block, j, columns, &xA, &xB, &rowFrom, &rowTo);
            // Unlike findShifts, a block that does not fit still gets an entry, with shift 0, so
            // the list keeps one entry for each blockRows element.
            if (xA < 0 || xB < 0 || xA + width > columns || xB + width > columns || rowTo > rows)
                continue;
            ++fitted;
            if (!haveFirst) {
                haveFirst = true;
                first = j;
            }
            double sum = 0.0, sumA = 0.0, sqA = 0.0, sumB = 0.0, sqB = 0.0;
            int count = 0;
            for (int r = rowFrom; r < rowTo; ++r) {
                const int g = gainIndex[size_t(r)];
                const float gA = gainAt(recordA.redGain, g);
                const float gB = gainAt(recordB.redGain, g);
                // The arrays hold one pointer per pixel, row after row, so row r starts at element
                // r * columns and each value needs a second dereference.
                const uint8_t *const *rowA = pixelsA + size_t(r) * size_t(columns);
                const uint8_t *const *rowB = pixelsB + size_t(r) * size_t(columns);
                for (int x = 0; x < width; ++x) {
                    const int a = *rowA[xA + x];
                    const int b = *rowB[xB + x];
                    // A zero on either side drops the pair from both the difference and the
                    // texture moments.
                    if (!a || !b)
                        continue;
                    // Each pixel is multiplied by the other side's gain, which compares a / gA
                    // with b / gB without dividing. With gains 2 and 1, the values 100 and 50
                    // differ by 100 * 1 - 50 * 2 = 0.
                    sum += std::fabs(double(float(a) * gB - float(b) * gA));
                    if (j == 0) {
                        sumA += a;
                        sqA += double(a) * a;
                        sumB += b;
                        sqB += double(b) * b;
                    }
                    ++count;
                }
            }
            if (j == 0)
                normaliseMoments(sumA, sqA, sumB, sqB, count, &sdA, &sdB);
            if (scoreMode == 2)
                scores.push_back(count ? float(sum / count) : FLT_MAX);
            else if (count)
                keepMinimum(sum, &best, &bestShift, j, count);
        }
        // Records the centre row of the block, for example 5 * 3 + 4 = 19 for block 3 under the
        // default settings. Later passes with the same layout reuse these rows.
        if (firstPass)
            blockRows.push_back(int(float(blockStep * block) + halfWindowHeight));
        if (shiftsPerRow < 0)
            shiftsPerRow = fitted;
        const bool textured = sdA > textureThreshold && sdB > textureThreshold;
        if (scoreMode == 2) {
            factors.push_back(textured ? float(shiftStep) : 0.0f);
        } else {
            const float shift = float(shiftStep * bestShift);
            // Only positive shifts count for lens strips; a negative best shift becomes 0, whereas
            // findShifts keeps its sign.
            out.push_back(textured && shift > 0.0f ? shift : 0.0f);
        }
    }
    firstPass = false;
    finishShifts(scores, factors, shiftsPerRow, first, out);
}

void OverlapComparator::bestShiftPerRow(const std::vector<float> &scores, int rows, int n, int start,
                                        const std::vector<float> &factors, std::vector<float> &out)
{
    if (rows <= 0 || n <= 0 || scores.size() < size_t(rows) * size_t(n))
        return;
    cv::Mat m(rows, n, CV_32FC1);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < n; ++k)
            m.at<float>(r, k) = scores[size_t(r) * size_t(n) + size_t(k)];
    // Smooths across blocks and shifts together, so a lone low score loses to a minimum that its
    // neighbours support.
    smoothImage(m, 5, 11.0);
    for (int r = 0; r < rows; ++r) {
        float best = FLT_MAX;
        int index = 0;
        for (int k = 0; k < n; ++k) {
            if (m.at<float>(r, k) < best) {
                best = m.at<float>(r, k);
                // Column 0 stands for the first fitting shift. With start -4, column 6 is shift 2,
                // and a factor of 3 makes it 6 pixels; the factor 0 of a flat block makes it 0.
                index = start + k;
            }
        }
        out.push_back(float(index) * gainAt(factors, r));
    }
}

namespace {

// Keeps `list` as the newest of at most `length` results and replaces each
// element by its mean over the results kept.
void keepAndAverage(std::vector<std::vector<float>> &results, int &count, int length, std::vector<float> &list)
{
    results.resize(size_t(length));
    // The list is stored before it is averaged, so the means never feed back into the history.
    // Until the history is full only the results so far count: the first call returns its list
    // unchanged.
    if (count < length) {
        results[size_t(count++)] = list;
    } else {
        std::rotate(results.begin(), results.begin() + 1, results.end());
        results.back() = list;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        float sum = 0.0f;
        int n = 0;
        for (int h = 0; h < count; ++h) {
            // Results may differ in length after a change of strip size, so each element is
            // averaged over the results that have it.
            if (i < results[size_t(h)].size()) {
                sum += results[size_t(h)][i];
                ++n;
            }
        }
        if (n)
            list[i] = sum / float(n);
    }
}

} // namespace

void OverlapComparator::averageShifts(std::vector<float> &list)
{
    if (historyLength > 0)
        keepAndAverage(history, historyCount, historyLength, list);
}

void OverlapComparator::averageRowShifts(std::vector<float> &list, int row)
{
    // A row without a history of its own passes through unaveraged.
    if (row < 0 || size_t(row) >= rowHistories.size() || size_t(row) >= rowHistoryCounts.size() || historyLength <= 0)
        return;
    keepAndAverage(rowHistories[size_t(row)], rowHistoryCounts[size_t(row)], historyLength, list);
}

void OverlapComparator::smoothShifts(std::vector<float> &list, int medianKernel, double size)
{
    if (list.empty())
        return;
    // This matrix is a view of the list's own memory, so smoothing it changes the list directly.
    cv::Mat row(1, int(list.size()), CV_32FC1, list.data());
    smoothImage(row, medianKernel, size);
}

void OverlapComparator::smoothImage(cv::Mat &matrix, int medianKernel, double size)
{
    if (matrix.empty() || matrix.type() != CV_32FC1)
        return;
    // The median filter of float images takes apertures of 3 and 5 only.
    if (medianKernel == 3 || medianKernel == 5) {
        cv::Mat filtered;
        cv::medianBlur(matrix, filtered, medianKernel);
        // Copies into the existing buffer; assigning the filtered matrix instead would detach it
        // from the list that smoothShifts wrapped.
        filtered.copyTo(matrix);
    }
    const int k = int(size);
    // OpenCV needs an odd kernel size, so other sizes skip the blur. Sigma is a third of the size:
    // 7 for 21, 3 for 9.
    if (k > 0 && k % 2 == 1)
        cv::GaussianBlur(matrix, matrix, cv::Size(k, k), size / 3.0, size / 3.0);
}

// ---- Scores ----

float OverlapComparator::meanAbsDiffNonZero(const cv::Mat &A, const cv::Mat &B, int *pairs)
{
    *pairs = 0;
    if (A.size() != B.size() || A.type() != CV_8UC1 || B.type() != CV_8UC1)
        return 0.0f;
    double sum = 0.0;
    for (int r = 0; r < A.rows; ++r) {
        const uchar *a = A.ptr<uchar>(r);
        const uchar *b = B.ptr<uchar>(r);
        for (int c = 0; c < A.cols; ++c) {
            if (a[c] && b[c]) {
                sum += std::abs(int(a[c]) - int(b[c]));
                ++*pairs;
            }
        }
    }
    return *pairs ? float(sum / *pairs) : 0.0f;
}

float OverlapComparator::meanAbsDiff(const cv::Mat &A, const cv::Mat &B)
{
    // Windows that cannot be compared get the worst score and so cannot win the search. Black
    // pixels count here, unlike in meanAbsDiffNonZero.
    if (A.empty() || A.size() != B.size() || A.type() != B.type())
        return FLT_MAX;
    cv::Mat d;
    cv::absdiff(A, B, d);
    return float(cv::mean(d)[0]);
}

void OverlapComparator::weightedMeanAbsDiff(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int startA,
                                            int startB, int width, int rowFrom, int rowTo, int rowWidth, int rows,
                                            const std::vector<float> &gainsA, const std::vector<float> &gainsB,
                                            int gainCount, std::vector<float> &out)
{
    double sum = 0.0;
    int count = 0;
    if (pixelsA && pixelsB && rows > 0 && startA >= 0 && startB >= 0 && startA + width <= rowWidth
        && startB + width <= rowWidth) {
        // Rows are clipped to the strip, while columns that leave it reject the whole window.
        // Either way exactly one score is appended, FLT_MAX when no pair was usable.
        for (int r = std::max(rowFrom, 0); r < std::min(rowTo, rows); ++r) {
            // With 100 rows and 4 gains, row 50 falls on entry 2.
            const int g = int(float(r) / float(rows) * float(gainCount));
            const float gA = gainAt(gainsA, g);
            const float gB = gainAt(gainsB, g);
            for (int x = 0; x < width; ++x) {
                const float a = float(*pixelsA[size_t(r) * size_t(rowWidth) + size_t(startA + x)]) * gB;
                const float b = float(*pixelsB[size_t(r) * size_t(rowWidth) + size_t(startB + x)]) * gA;
                if (a == 0.0f || b == 0.0f)
                    continue;
                sum += std::fabs(double(a - b));
                ++count;
            }
        }
    }
    out.push_back(count ? float(sum / count) : FLT_MAX);
}

void OverlapComparator::meanStd(const cv::Mat &window, float *mean, float *deviation)
{
    *mean = 0.0f;
    *deviation = 0.0f;
    if (window.empty())
        return;
    cv::Scalar m, d;
    cv::meanStdDev(window, m, d);
    *mean = float(m[0]);
    *deviation = float(d[0]);
}

void OverlapComparator::normaliseMoments(double sumA, double squaresA, double sumB, double squaresB, int count,
                                         float *deviationA, float *deviationB)
{
    // The variance is the mean square minus the squared mean: the values 2 and 4 give 20 / 2 - 3 *
    // 3 = 1. A count of 0 skips the division, and sums of zero then yield a deviation of 0.
    if (count) {
        sumA /= count;
        squaresA /= count;
        sumB /= count;
        squaresB /= count;
    }
    // Rounding can leave a flat window a hair below zero variance.
    *deviationA = float(std::sqrt(std::max(0.0, squaresA - sumA * sumA)));
    *deviationB = float(std::sqrt(std::max(0.0, squaresB - sumB * sumB)));
}

void OverlapComparator::keepMinimum(double sum, float *best, int *bestIndex, int index, int count)
{
    if (count)
        sum /= count;
    // The comparison is strict, so of equal means the one offered first stays.
    if (float(sum) < *best) {
        *best = float(sum);
        *bestIndex = index;
    }
}

// ---- Geometry and corrections ----

float OverlapComparator::polarAngle(const cv::Point2d &point, const cv::Point2d &centre, float *distance)
{
    // The angle is in degrees from 0 up to 360, measured from the positive y axis towards positive
    // x. Offsets (1, 1), (1, -1), (-1, -1) and (-1, 1) give 45, 135, 225 and 315; a point on the
    // centre gives 0.
    const float dy = float(point.y) - float(centre.y);
    const float dx = float(point.x) - float(centre.x);
    if (distance)
        *distance = std::sqrt(dx * dx + dy * dy);
    if (dx > 0.0f && dy > 0.0f)
        return float(std::atan(double(dx / dy)) * 180.0 / kPi);
    if (dy > 0.0f && dx < 0.0f)
        return float((std::atan(double(dx / dy)) + 2.0 * kPi) * 180.0 / kPi);
    // Covers both signs of dx and dx = 0, which gives 180.
    if (dy < 0.0f)
        return float((std::atan(double(dx / dy)) + kPi) * 180.0 / kPi);
    if (dx > 0.0f && dy == 0.0f)
        return 90.0f;
    if (dx < 0.0f && dy == 0.0f)
        return 270.0f;
    return 0.0f;
}

namespace {

cv::Point2d centreOf(const LensCorrectionState &record)
{
    // A record without two centre coordinates is measured from the origin.
    return record.centre.size() >= 2 ? cv::Point2d(record.centre[0], record.centre[1]) : cv::Point2d();
}

} // namespace

void OverlapComparator::positionAngles(const LensCorrectionState &record, std::vector<float> &out)
{
    const cv::Point2d centre = centreOf(record);
    for (const cv::Point2d &p : record.positions)
        out.push_back(polarAngle(p, centre));
}

void OverlapComparator::selectMatchPoints(const std::vector<cv::Point2d> &pointsA,
                                          const std::vector<cv::Point2d> &pointsB, const LensCorrectionState &recordA,
                                          const LensCorrectionState &recordB)
{
    // The centre row of a block serves as the index into the point lists; rows beyond the end of a
    // list are passed over.
    for (const int index : blockRows) {
        if (index >= 0 && size_t(index) < pointsA.size())
            matchPointsA.push_back(pointsA[size_t(index)]);
        if (index >= 0 && size_t(index) < pointsB.size())
            matchPointsB.push_back(pointsB[size_t(index)]);
    }
    // Both calls write angleStep, so the value that lensCorrections uses for either lens is the
    // spacing of the B points.
    matchPointStats(matchPointsA, recordA, matchPolar[0], &meanRadiusA);
    matchPointStats(matchPointsB, recordB, matchPolar[1], &meanRadiusB);
}

void OverlapComparator::matchPointStats(const std::vector<cv::Point2d> &points, const LensCorrectionState &record,
                                        std::vector<std::pair<double, double>> &polar, float *meanRadius)
{
    const cv::Point2d centre = centreOf(record);
    double radii = 0.0;
    double steps = 0.0;
    float previous = 0.0f;
    for (size_t i = 0; i < points.size(); ++i) {
        float distance = 0.0f;
        const float angle = polarAngle(points[i], centre, &distance);
        polar.emplace_back(distance, angle);
        radii += distance;
        // Adds up the angles between neighbouring points. Angles of 10, 12 and 15 degrees give (2
        // + 3) / 2 = 2.5 as the step.
        if (i > 0)
            steps += std::fabs(double(angle - previous));
        previous = angle;
    }
    // Fewer than two points give no spacing; a zero step then turns every
    // correction off rather than dividing by nothing.
    *meanRadius = points.empty() ? 0.0f : float(radii / double(points.size()));
    angleStep = points.size() < 2 ? 0.0f : float(steps / double(points.size() - 1));
}

void OverlapComparator::sectorCorrections(SeamBalanceState &state, int slot, const std::vector<float> &shifts,
                                          float scale, bool mirror)
{
    if (slot < 0 || size_t(slot) >= state.vertexPositions.size())
        return;
    const size_t s = size_t(slot);
    if (state.texCorrections.size() <= s)
        state.texCorrections.resize(s + 1);
    const size_t count = state.vertexPositions[s].size();
    std::vector<cv::Point2d> &corrections = state.texCorrections[s];
    // Sets one zero offset per vertex first, so each return or skipped vertex below means no
    // correction instead of an old one.
    corrections.assign(count, cv::Point2d());
    if (state.fineCellCount <= 0 || state.frameHeight <= 0 || shifts.empty() || s >= state.fineCells.size()
        || s >= state.fineAngles.size())
        return;
    const std::vector<int> &cells = state.fineCells[s];
    const std::vector<float> &angles = state.fineAngles[s];
    const int n = int(shifts.size());
    for (size_t i = 0; i < count && i < cells.size() && i < angles.size(); ++i) {
        // Spreads the shifts evenly over the fine cells: with 200 cells and 40 shifts, cell 50
        // takes shift 10. A cell number equal to the cell count falls outside and keeps its zero.
        const int k = int(float(cells[i]) / float(state.fineCellCount) * float(n));
        if (k < 0 || k >= n)
            continue;
        // Turns pixels into a fraction of the frame height: a shift of 2 with scale 11 and height
        // 1000 gives 0.022.
        const double h = double(shifts[size_t(k)]) * scale / state.frameHeight;
        // The fine-band angles are degrees.
        const double a = double(angles[i]) * kDegree;
        cv::Point2d c(std::cos(a) * h, std::sin(a) * h);
        corrections[i] = mirror ? -c : c;
    }
}

void OverlapComparator::lensCorrections(LensCorrectionState &record, const std::vector<float> &shifts, float scale,
                                        int lens, const std::vector<float> &angles) const
{
    const int n = int(shifts.size());
    for (size_t i = 0; i < record.positions.size(); ++i) {
        // A zero offset is still appended here, because the corrections must stay in step with the
        // positions. The negated test also catches a NaN step.
        if (i >= angles.size() || !(angleStep > 0.0f) || record.frameHeight <= 0 || n == 0) {
            record.texCorrections.emplace_back();
            continue;
        }
        const float c = angles[i];
        const int k = int(c / angleStep);
        if (k < 0 || k >= n) {
            record.texCorrections.emplace_back();
            continue;
        }
        // The last shift has no successor; it holds on to the end.
        const float next = k + 1 < n ? shifts[size_t(k + 1)] : shifts[size_t(k)];
        // Interpolates between neighbouring shifts, with shift k placed at angle k * angleStep.
        // With a step of 2, angle 5 lies halfway between shifts 2 and 3, so values of 4 and 6 give
        // 5 before scaling.
        const float v = ((next - shifts[size_t(k)]) * (c - float(k) * angleStep) / angleStep + shifts[size_t(k)])
            * scale / float(record.frameHeight);
        const float s = float(std::sin(double(c) * kDegree));
        double x = -v;
        double y = -v * s;
        // Inside each quadrant the two lenses get opposite signs. At 30 degrees with v = 0.02,
        // lens 0 gets (-0.02, -0.01) and lens 1 gets (0.02, 0.01). The sine is itself negative
        // above 180 degrees, which adds to the sign chosen for y.
        if (lens == 1) {
            if ((c > 0.0f && c < 90.0f) || (c > 180.0f && c < 270.0f))
                y = v * s;
            if (c > 0.0f && c < 180.0f)
                x = v;
        } else {
            if ((c > 90.0f && c < 180.0f) || (c > 270.0f && c < 360.0f))
                y = v * s;
            if (c > 180.0f && c < 360.0f)
                x = v;
        }
        record.texCorrections.emplace_back(x, y);
    }
}

void OverlapComparator::seamSlots(int a, int b, int *slotA, int *slotB, int *sectorA, int *sectorB)
{
    // Only the pairs (0, 1), (2, 3), (4, 5) and (6, 7) match; pair (2, 3), for example, gives
    // slots 1 and 2 and sectors 0 and 1. For other pairs the outputs stay untouched, which is why
    // the caller presets them to -1.
    static const int table[4][4] = {{7, 0, 3, 0}, {1, 2, 0, 1}, {3, 4, 1, 2}, {5, 6, 2, 3}};
    for (int i = 0; i < 4; ++i) {
        if (a == 2 * i && b == 2 * i + 1) {
            *slotA = table[i][0];
            *slotB = table[i][1];
            *sectorA = table[i][2];
            *sectorB = table[i][3];
            return;
        }
    }
}

// ---- Image operations ----

void OverlapComparator::scaleSlices(cv::Mat &A, cv::Mat &B, const std::vector<float> &gainsA,
                                    const std::vector<float> &gainsB, int slices)
{
    if (slices <= 0 || A.empty() || B.empty())
        return;
    // The slice height comes from A and serves B as well. Rows left over by the division keep
    // their values: 103 rows in 4 slices scale rows 0 to 99.
    const int h = A.rows / slices;
    if (h <= 0)
        return;
    for (int i = 0; i < slices; ++i) {
        const int from = i * h;
        // A row range shares memory with its matrix, so this scales the image itself, and 8-bit
        // results saturate at 255.
        if (from + h <= A.rows)
            A.rowRange(from, from + h) *= gainAt(gainsA, i);
        if (from + h <= B.rows)
            B.rowRange(from, from + h) *= gainAt(gainsB, i);
    }
}

void OverlapComparator::scaleSlicesFromTable(cv::Mat &A, cv::Mat &B, const cv::Mat &table, int slices, int row)
{
    // Each row index owns two table columns, so both must exist. If the table does not fit, the
    // images stay unscaled.
    if (table.empty() || table.depth() != CV_32F || slices > table.rows || row < 0 || 2 * row + 1 >= table.cols)
        return;
    std::vector<float> gainsA, gainsB;
    for (int i = 0; i < slices; ++i) {
        const float *r = table.ptr<float>(i);
        // Row 1 takes the gains of A from column 3 and those of B from column 2. The channel count
        // steps over whole elements, so the first channel is read.
        gainsA.push_back(r[(2 * row + 1) * table.channels()]);
        gainsB.push_back(r[(2 * row) * table.channels()]);
    }
    scaleSlices(A, B, gainsA, gainsB, slices);
}

void OverlapComparator::copyPixels(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int rows, int columns,
                                   cv::Mat &A, cv::Mat &B)
{
    // On bad input the output matrices are left as the caller passed them.
    if (!pixelsA || !pixelsB || rows <= 0 || columns <= 0 || long(rows) * long(columns) > kMaxStripCells)
        return;
    A.create(rows, columns, CV_8UC1);
    B.create(rows, columns, CV_8UC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const size_t i = size_t(r) * size_t(columns) + size_t(c);
            A.at<uchar>(r, c) = *pixelsA[i];
            B.at<uchar>(r, c) = *pixelsB[i];
        }
    }
}

// The index counts pixels row after row, as in copyPixels. It is not tested, so the caller must
// keep it within both arrays.
void OverlapComparator::pixelPairAt(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int index, uint8_t *a,
                                    uint8_t *b)
{
    *a = *pixelsA[index];
    *b = *pixelsB[index];
}

std::vector<float> OverlapComparator::negateReversed(const std::vector<float> &list)
{
    std::vector<float> out(list.size());
    // Reverses the order as well as the sign: {1, 2, 3} becomes {-3, -2, -1}.
    for (size_t k = 0; k < list.size(); ++k)
        out[k] = -list[list.size() - 1 - k];
    return out;
}

// ---- Diagnostics ----

void OverlapComparator::drawOverlapDebug(cv::Mat &A, cv::Mat &B, int shift, int block, cv::Mat &combined) const
{
    // hconcat needs equal types and row counts. The lines and boxes are drawn into A and B
    // themselves, not into copies.
    if (A.empty() || B.empty() || A.type() != B.type() || A.rows != B.rows)
        return;
    const cv::Scalar red(0, 0, 255), green(0, 255, 0), yellow(0, 255, 255);
    cv::line(A, {A.cols / 2, 0}, {A.cols / 2, A.rows - 1}, red, 1);
    cv::line(B, {B.cols / 2, 0}, {B.cols / 2, B.rows - 1}, red, 1);
    int xA, xB, rowFrom, rowTo;
    // The shift counts search steps, not pixels, and the columns of both boxes are derived from
    // the width of A.
    windowBounds(block, shift, A.cols, &xA, &xB, &rowFrom, &rowTo);
    const int w = int(2.0f * halfWindowWidth);
    cv::rectangle(A, cv::Rect(xA, rowFrom, w, rowTo - rowFrom), green, 1);
    cv::rectangle(B, cv::Rect(xB, rowFrom, w, rowTo - rowFrom), green, 1);
    cv::hconcat(A, B, combined);
    cv::line(combined, {combined.cols / 2, 0}, {combined.cols / 2, combined.rows - 1}, yellow, 3);
}

void OverlapComparator::drawMatches(const std::vector<float> &shifts, cv::Mat &image) const
{
    if (image.empty())
        return;
    const cv::Scalar blue(255, 0, 0), green(0, 255, 0);
    // The image is taken as the two strips side by side, so adding half its width moves a point
    // from the left strip to the right one.
    const double half = image.cols / 2.0;
    for (size_t i = 0; i < debugPointsA.size(); ++i) {
        const cv::Point2d p = debugPointsA[i];
        // A point without a shift is drawn unshifted. Green marks move by +s on the left and -s on
        // the right, the same opposed motion as in the search.
        const double s = i < shifts.size() ? shifts[i] : 0.0;
        cv::circle(image, p, 2, blue, cv::FILLED);
        cv::circle(image, p + cv::Point2d(half, 0.0), 2, blue, cv::FILLED);
        cv::circle(image, p + cv::Point2d(s, 0.0), 2, green, cv::FILLED);
        if (i < debugPointsB.size())
            cv::circle(image, debugPointsB[i] + cv::Point2d(half - s, 0.0), 2, green, cv::FILLED);
    }
}
