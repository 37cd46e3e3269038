/*
 * Searches a grid of centre positions and rotations for one sensor: each candidate is written into
 * the mapper, the sector is rendered, and its first grid is scored against the second grid of the
 * sector before it. Scores come from imageDifference() or, with cost method 1, from
 * matchFeatures(); lower is better and NaN means not measured. startAlignment() fixes the
 * candidates, continueAlignment() walks them in slices, and setSensorPose() writes the winner
 * back. Until that last write the mapper's record for the sector is whichever candidate was tried
 * last.
 */
#include "lensdetect/SensorAligner.h"

#include "lensdetect/LensPairEstimator.h"
#include "stitching/BaseMapper.h"

#include <cfloat>
#include <cmath>
#include <iostream>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

void closingBlock(std::ostream &out, float best, float x, float y, float phi)
{
    out << "min_XY = " << best << "  best x,y,phi: " << x << " " << y << " " << phi << std::endl;
    out << "--------------------------\n" << std::endl;
}

} // namespace

SensorAligner::SensorAligner(int method)
    : costMethod(method)
{}

std::vector<float> SensorAligner::steps(float from, float range, float step)
{
    std::vector<float> out;
    // A step of zero, below zero or NaN could never carry the loop to its end. The empty list
    // makes a search try nothing and keep its start pose.
    if (!(step > 0.0f) || !std::isfinite(from))
        return out;
    const float end = from + range;
    // Around 0 with range 0.1 and step 0.05 this visits nominally -0.1, -0.05, 0, 0.05 and 0.1.
    // The sum is built up in float, so rounding decides whether the last value is still within the
    // end.
    for (float v = from - range; v <= end; v += step)
        out.push_back(v);
    return out;
}

// Sets the radii along with the pose, whereas setSensorPose() keeps those already in record. Both
// then overwrite the whole of records with the mapper's list, so the two agree afterwards.
void SensorAligner::applySensorPose(float x, float y, float phi, float radiusX, float radiusY, CylSensor &record,
                                    int sector, BaseMapper &mapper, std::vector<CylSensor> &records) const
{
    record.cx = x;
    record.cy = y;
    record.rad_x = radiusX;
    record.rad_y = radiusY;
    record.phi = phi;
    mapper.setSectorRecord(sector, record);
    records = mapper.sectorRecords();
}

void SensorAligner::setSensorPose(float x, float y, float phi, CylSensor &record, int sector, BaseMapper &mapper,
                                  std::vector<CylSensor> &records) const
{
    record.cx = x;
    record.cy = y;
    record.phi = phi;
    mapper.setSectorRecord(sector, record);
    records = mapper.sectorRecords();
}

cv::Mat SensorAligner::sectorGridImage(BaseMapper &mapper, int sector)
{
    const std::vector<cv::Mat> grids = mapper.mapSector(sector);
    // A sector that yields fewer than two grids gives an empty image, which both cost functions
    // turn into a NaN pose cost.
    return grids.size() >= 2 ? grids[1] : cv::Mat();
}

cv::Mat SensorAligner::neighbourImage(BaseMapper &mapper, int k)
{
    if (k < 0 || k > 3)
        return cv::Mat();
    // Adding 3 modulo 4 steps back one sector without going negative: sector 0 meets sector 3, and
    // sector 2 meets sector 1.
    return sectorGridImage(mapper, (k + 3) % 4);
}

// Leaves the tried pose in both record and the mapper, so the next caller must set its own. Each
// call adds exactly one to counter, whichever cost is used and even when nothing could be
// compared; the progress output relies on that.
float SensorAligner::evaluatePose(float x, float y, float phi, int k, CylSensor &record, BaseMapper &mapper,
                                  int &counter) const
{
    record.cx = x;
    record.cy = y;
    record.phi = phi;
    mapper.setSectorRecord(k, record);
    const std::vector<cv::Mat> grids = mapper.mapSector(k);
    const cv::Mat neighbour = neighbourImage(mapper, k);
    const cv::Mat first = grids.empty() ? cv::Mat() : grids[0];
    if (costMethod == 1) {
        // Without features there is no horizontal cost: the pose is not
        // measured, and must not win as a perfect match.
        float xCost = NAN;
        const float yCost = matchFeatures(first, neighbour, &xCost, counter);
        return (xCost + yCost) * 0.5f;
    }
    return imageDifference(first, neighbour, counter);
}

float SensorAligner::imageDifference(const cv::Mat &a, const cv::Mat &b, int &counter) const
{
    // Grids the mapper could not make (or of different sizes) compare as
    // nothing rather than as a perfect match.
    if (a.empty() || a.size() != b.size() || a.type() != CV_8UC3 || b.type() != CV_8UC3) {
        ++counter;
        return NAN;
    }
    cv::Mat greyA;
    cv::Mat greyB;
    cv::cvtColor(a, greyA, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, greyB, cv::COLOR_BGR2GRAY);
    const cv::Rect region(0, 0, a.cols, (2 * a.rows) / 3);
    if (region.height <= 0) {
        ++counter;
        return NAN;
    }
    cv::Mat regionA = greyA(region).clone();
    cv::Mat regionB = greyB(region).clone();
    // Each region is equalised on its own, so a difference in exposure or contrast between the two
    // lenses weighs less than a difference in structure.
    cv::equalizeHist(regionA, regionA);
    cv::equalizeHist(regionB, regionB);
    cv::Mat diff;
    cv::absdiff(regionA, regionB, diff);
    const double s = cv::sum(diff)[0];
    ++counter;
    return float(s / (double(region.height) * double(region.width)));
}

float SensorAligner::matchFeatures(const cv::Mat &a, const cv::Mat &b, float *xCost, int &counter) const
{
    if (a.empty() || b.empty()) {
        ++counter;
        return 0.0f;
    }
    cv::Mat small[2];
    // Both strips are brought to 100 by 500 pixels, so the distances below are in pixels of that
    // size, whatever the grids measured.
    cv::resize(a, small[0], cv::Size(resizeCols, resizeRows), 0, 0, cv::INTER_LINEAR);
    cv::resize(b, small[1], cv::Size(resizeCols, resizeRows), 0, 0, cv::INTER_LINEAR);
    const cv::Ptr<cv::GFTTDetector> detector = cv::GFTTDetector::create(500, 0.01, 1.0, 3, false, 0.04);
    const cv::Ptr<cv::ORB> extractor = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31);
    std::vector<cv::KeyPoint> keypoints[2];
    cv::Mat descriptors[2];
    std::vector<cv::Point2f> positions[2];
    for (int i = 0; i < 2; ++i) {
        detector->detect(small[i], keypoints[i]);
        extractor->compute(small[i], keypoints[i], descriptors[i]);
        // Positions are taken after compute(), which drops keypoints it cannot describe. Converted
        // earlier, they would no longer line up with the descriptor rows that the match indices
        // refer to.
        cv::KeyPoint::convert(keypoints[i], positions[i]);
    }
    ++counter;
    if (descriptors[0].empty() || descriptors[1].empty())
        return 0.0f;
    // Bit-string descriptors: the Hamming distance.
    const cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    std::vector<cv::DMatch> matches;
    matcher.match(descriptors[0], descriptors[1], matches);
    struct Line {
        cv::Point a, b;
        cv::Point2f q;
        double angle;
    };
    std::vector<Line> lines;
    std::vector<double> level;
    for (const cv::DMatch &m : matches) {
        const cv::Point2f &p = positions[0][size_t(m.queryIdx)];
        const cv::Point2f &q = positions[1][size_t(m.trainIdx)];
        Line l;
        l.a = cv::Point(int(std::lrint(p.x)), int(std::lrint(p.y)));
        // The second strip is imagined to the right of the first, so a match becomes a line across
        // both. A point at (40, 200) matched to (42, 203.6) gives a line from (40, 200) to (142,
        // 203), nearly level when the strips agree.
        l.b = cv::Point(int(float(resizeCols) + q.x), int(q.y));
        l.q = q;
        l.angle = LensPairEstimator::lineAngle(l.a, l.b);
        lines.push_back(l);
        // Steep lines are mostly false matches; they get no vote in choosing the dominant angle.
        if (std::fabs(l.angle) < angleLimit)
            level.push_back(l.angle);
    }
    double angleLow = 0.0, angleHigh = 0.0;
    LensPairEstimator::dominantBinCentred(level, angleBins, 90.0, -90.0, &angleLow, &angleHigh);
    auto length = [](const Line &l) {
        const float dx = float(l.a.x - l.b.x);
        const float dy = float(l.a.y - l.b.y);
        return double(std::sqrt(dx * dx + dy * dy));
    };
    std::vector<double> lengths;
    double longest = 0.0;
    double shortest = INFINITY;
    // Lengths are gathered only from lines inside the chosen angle range, so that stray matches do
    // not stretch the span the length bins divide.
    for (const Line &l : lines) {
        if (!(l.angle > angleLow && l.angle < angleHigh))
            continue;
        lengths.push_back(length(l));
        longest = std::max(longest, lengths.back());
        shortest = std::min(shortest, lengths.back());
    }
    double lengthLow = 0.0, lengthHigh = 0.0;
    LensPairEstimator::dominantBin(lengths, lengthBins, longest, shortest, &lengthLow, &lengthHigh);
    // Rows count downwards, so top is the larger limit: with 500 rows both ends of a line must lie
    // strictly between rows 100 and 333.3.
    const double top = 2.0 * resizeRows / 3.0;
    const int bottom = resizeRows / 5;
    float xSum = 0.0f, ySum = 0.0f;
    int count = 0;
    for (const Line &l : lines) {
        const double len = length(l);
        if (!(l.angle > angleLow && l.angle < angleHigh) || !(len >= lengthLow && len <= lengthHigh))
            continue;
        if (!(top > l.a.y && bottom < l.a.y && top > l.b.y && bottom < l.b.y))
            continue;
        // Uses the unshifted point q, since the line's own end includes the strip width and was
        // truncated rather than rounded. The example above costs 2 across and 4 down.
        xSum += std::fabs(float(l.a.x) - float(std::lrint(l.q.x)));
        ySum += std::fabs(float(l.a.y) - float(std::lrint(l.q.y)));
        ++count;
    }
    // Dividing by the square of the count gives the mean divided once more by the count, which
    // favours poses with many matches. Ten matches 3 pixels apart cost 30 / 100 = 0.3, two such
    // matches 6 / 4 = 1.5.
    const float n2 = float(count) * float(count);
    *xCost = xSum / n2; // NaN without an accepted match
    return ySum / n2;
}

SensorAligner::Run SensorAligner::startAlignment(int a, int b, const std::vector<CylSensor> &records) const
{
    Run run;
    run.a = a;
    run.b = b;
    // An unknown sector yields a run that is already done, so continueAlignment() returns at once
    // without printing or writing a pose.
    if (a < 0 || b < 0 || size_t(a) >= records.size() || size_t(b) >= records.size()) {
        run.done = true;
        return run;
    }
    run.recordA = records[size_t(a)];
    run.recordB = records[size_t(b)];
    // The candidate values are fixed here from the starting pose. They must not be derived again
    // later, because evaluatePose() overwrites recordA with each candidate.
    run.phis = steps(run.recordA.phi, rotationRange, rotationStep);
    run.xs = steps(run.recordA.cx, positionRange, positionStep);
    run.ys = steps(run.recordA.cy, positionRange, positionStep);
    run.best = FLT_MAX;
    // No candidate may win (costs that are not numbers): the start pose
    // stays, rather than a pose that was never set.
    run.bestX = run.recordA.cx;
    run.bestY = run.recordA.cy;
    run.bestPhi = run.recordA.phi;
    return run;
}

bool SensorAligner::continueAlignment(Run &run, BaseMapper &mapper, std::vector<CylSensor> &records,
                                      size_t maxCandidates, std::ostream &out, const std::atomic<bool> *cancel) const
{
    if (run.done)
        return true;
    const size_t total = run.candidates();
    const size_t perPhi = run.xs.size() * run.ys.size();
    size_t taken = 0;
    while (run.next < total && (maxCandidates == 0 || taken < maxCandidates)) {
        // Checked before the index advances, so a cancelled run resumes with the candidate it had
        // not yet tried.
        if (cancel && cancel->load())
            return false;
        const size_t i = run.next++;
        ++taken;
        // Splits the index into three. With 7 x and 7 y values, index 60 gives phi 60 / 49 = 1, x
        // 11 / 7 = 1 and y 60 % 7 = 4.
        const float phi = run.phis[i / perPhi];
        const float x = run.xs[(i % perPhi) / run.ys.size()];
        const float y = run.ys[i % run.ys.size()];
        const float costA = evaluatePose(x, y, phi, run.a, run.recordA, mapper, run.counter);
        // Sector b keeps its own pose, but when it follows a its start boundary is compared with
        // a's far side, so moving a changes this cost too.
        const float costB =
            evaluatePose(run.recordB.cx, run.recordB.cy, run.recordB.phi, run.b, run.recordB, mapper, run.counter);
        const float cost = (costA + costB) * 0.5f;
        // A NaN from either boundary makes this comparison false, so such a candidate cannot win.
        // On a tie the earlier one stays.
        if (run.best > cost) {
            run.best = cost;
            run.bestX = x;
            run.bestY = y;
            run.bestPhi = phi;
        }
        // Two evaluations per candidate, hence half the counter is the candidate's number.
        out << run.counter / 2 << " mean_XY1,2 = " << cost << " " << costA << "  " << costB << std::endl;
    }
    if (run.next < total)
        return false;
    closingBlock(out, run.best, run.bestX, run.bestY, run.bestPhi);
    setSensorPose(run.bestX, run.bestY, run.bestPhi, run.recordA, run.a, mapper, records);
    run.done = true;
    return true;
}

void SensorAligner::align(int a, int b, BaseMapper &mapper, std::vector<CylSensor> &records, std::ostream &out) const
{
    Run run = startAlignment(a, b, records);
    continueAlignment(run, mapper, records, 0, out);
}

void SensorAligner::alignSingle(int a, BaseMapper &mapper, std::vector<CylSensor> &records, std::ostream &out) const
{
    if (a < 0 || size_t(a) >= records.size())
        return;
    CylSensor record = records[size_t(a)];
    int counter = 0;
    float best = FLT_MAX;
    // Should no cost be a number, the sector keeps its own rotation, even though the search tries
    // angles around 0.
    float bestX = record.cx, bestY = record.cy, bestPhi = record.phi;
    for (const float phi : steps(0.0f, rotationRange, rotationStep))
        for (const float x : steps(record.cx, positionRange, positionStep))
            for (const float y : steps(record.cy, positionRange, positionStep)) {
                const float cost = evaluatePose(x, y, phi, a, record, mapper, counter);
                if (best > cost) {
                    best = cost;
                    bestX = x;
                    bestY = y;
                    bestPhi = phi;
                }
                out << counter << " x,y: " << x << " " << y << "  mean_XY = " << cost << std::endl;
            }
    closingBlock(out, best, bestX, bestY, bestPhi);
    setSensorPose(bestX, bestY, bestPhi, record, a, mapper, records);
}

// Scores by features whatever costMethod says, and also tries a horizontal radius; rad_y stays as
// it is in record.
float SensorAligner::evaluateFeaturePose(float x, float y, float phi, float radiusX, int k, CylSensor &record,
                                         BaseMapper &mapper, int &counter) const
{
    record.cx = x;
    record.cy = y;
    record.phi = phi;
    record.rad_x = radiusX;
    mapper.setSectorRecord(k, record);
    const std::vector<cv::Mat> grids = mapper.mapSector(k);
    float xCost = NAN;
    const float yCost = matchFeatures(grids.empty() ? cv::Mat() : grids[0], neighbourImage(mapper, k), &xCost, counter);
    return (xCost + yCost) * 0.5f;
}

} // namespace zd::lensdetect
