/*
 * Finds corner points with FAST in a grey stripe and turns each into a record holding a square
 * patch with its mean and deviation. detect() hands FAST's points to detectPoints(), which splits
 * them into index ranges, measures the ranges in parallel and joins the valid records into one
 * list. The tasks read the same stripe and points but write to lists of their own, so they need no
 * lock. The patches are views into the stripe, so its memory has to outlive the use of the
 * records.
 */
#include "stitching/KeypointDetection.h"

#include "stitching/Stitcher.h"

#include <QThread>
#include <QVector>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// The pointers borrow the stripe, the points and the counter from detectPoints(), which does not
// return before the tasks are done.
struct CalcKeypointsStatsTask2 {
    FeatureDetector *detector = nullptr;
    const cv::Mat *image = nullptr;
    const std::vector<cv::KeyPoint> *keypoints = nullptr;
    int first = 0;
    int last = -1;
    std::vector<KeypointStats> stats;
    // Counts finished chunks; the caller's acquire read after the map makes
    // the chunks' results visible to it (explicitly, not only through the
    // pool's own synchronisation).
    std::atomic<int> *finished = nullptr;
};

void runCalcKeypointsStatsTask(CalcKeypointsStatsTask2 &task)
{
    for (int i = task.first; i <= task.last; ++i) {
        KeypointStats k = task.detector->makeKeypoint((*task.keypoints)[size_t(i)], *task.image);
        if (k.valid)
            task.stats.push_back(std::move(k));
    }
    if (task.finished)
        task.finished->fetch_add(1, std::memory_order_release);
}

} // namespace

int stitchThreadCount()
{
    static std::atomic<int> threads{QThread::idealThreadCount()};
    int t = threads.load();
    if (t < 1) {
        t = 1;
        threads.store(t);
    }
    return t;
}

std::vector<std::pair<int, int>> chunkRanges(int n, int threads, int chunk)
{
    std::vector<std::pair<int, int>> out;
    threads = std::max(1, threads);
    chunk = std::max(1, chunk);
    // With no items the last index lies below the first, so the task's loop runs zero times and
    // the caller still has one task to run.
    if (n <= 0) {
        out.emplace_back(0, -1);
        return out;
    }
    int first = 0;
    while (first < n && int(out.size()) < threads) {
        // 25 items in chunks of 10 on 4 threads give {0, 9}, {10, 19} and {20, 24}; on 2 threads
        // the loop stops after 19 and the last range is stretched to {10, 24}.
        const int last = std::min(first + chunk - 1, n - 1);
        out.emplace_back(first, last);
        first = last + 1;
    }
    // A chunk size that is too small for the pool leaves points over: the
    // last chunk takes them (the planned sizes always cover n).
    if (first < n)
        out.back().second = n - 1;
    return out;
}

KeypointStats FeatureDetector::makeKeypoint(const cv::KeyPoint &point, const cv::Mat &stripe)
{
    KeypointStats k;
    const float r = float(stitcher->keypointRad);
    const float h = 0.5f * r;
    const float W = float(stripe.cols), H = float(stripe.rows);
    const float x = point.pt.x, y = point.pt.y;
    // A point nearer to an edge than half the radius is refused. Farther in, the patch is pushed
    // back inside the stripe, so its centre misses the point by about half the radius at most.
    if (x < h || x > (W - 1.0f) - h || y < h || y > (H - 1.0f) - h) {
        k.valid = false;
        return k;
    }
    const int s = int(2.0f * r + 1.0f);
    int L = x - r > 0.0f ? int(x - r) : 0;
    int T = y - r > 0.0f ? int(y - r) : 0;
    if (L + s >= stripe.cols)
        L = stripe.cols - s;
    if (T + s >= stripe.rows)
        T = stripe.rows - s;
    k.patchRect = cv::Rect(L, T, s, s);
    // With a radius of 8 and x = 5, L is 0 and the offset is 3. isCandidatePair() moves the other
    // patch by this amount, so both show the same surroundings.
    k.offsetX = float(L) + r - x;
    k.offsetY = float(T) + r - y;
    k.x = x;
    k.y = y;
    // A stripe smaller than the patch leaves a negative corner, and OpenCV would throw on cutting
    // that rectangle.
    if (T < 0 || L < 0) {
        k.valid = false;
        return k;
    }
    k.patch = stripe(k.patchRect);
    cv::Scalar mean, sd;
    cv::meanStdDev(k.patch, mean, sd);
    k.mean = float(mean[0]);
    k.stdDev = float(sd[0]);
    k.response = point.response;
    // A deviation of zero would also become a zero divisor in patchDistance().
    if (k.stdDev < stitcher->kpStdDevThreshold)
        k.valid = false;
    return k;
}

FASTFeatureDetector::FASTFeatureDetector(Stitcher *owner)
    : FeatureDetector(owner)
    , fast(cv::FastFeatureDetector::create(1, true))
{}

FASTFeatureDetector::~FASTFeatureDetector()
{
    fast.release();
}

void FASTFeatureDetector::detect(const cv::Mat &stripe, std::vector<KeypointStats> &out)
{
    std::vector<cv::KeyPoint> points;
    if (!stripe.empty())
        fast->detect(stripe, points);
    detectPoints(stripe, points, stitchThreadCount(), out);
}

void FASTFeatureDetector::detectPoints(const cv::Mat &stripe, const std::vector<cv::KeyPoint> &points, int threads,
                                       std::vector<KeypointStats> &out)
{
    out.clear();
    const int n = int(points.size());
    threads = std::max(1, threads);
    // 25 points on 4 threads give ceil(6.25) = 7, raised to 10, hence three chunks.
    const int chunk = std::max(10, int(std::ceil(float(n) / float(threads))));
    QVector<CalcKeypointsStatsTask2> tasks;
    std::atomic<int> finished{0};
    for (const auto &[first, last] : chunkRanges(n, threads, chunk)) {
        CalcKeypointsStatsTask2 t;
        t.detector = this;
        t.image = &stripe;
        t.keypoints = &points;
        t.first = first;
        t.last = last;
        t.finished = &finished;
        tasks.append(std::move(t));
    }
    if (tasks.size() == 1)
        runCalcKeypointsStatsTask(tasks[0]);
    else
        QtConcurrent::blockingMap(tasks, runCalcKeypointsStatsTask);
    if (finished.load(std::memory_order_acquire) != tasks.size())
        qWarning("FASTFeatureDetector::detect: %d of %d chunks finished", finished.load(), int(tasks.size()));
    // The last chunk's records come first; within a chunk they keep point order.
    for (CalcKeypointsStatsTask2 &t : tasks)
        out.insert(out.begin(), std::make_move_iterator(t.stats.begin()), std::make_move_iterator(t.stats.end()));
    // The matcher works on sorted copies and refers back by index, so the index has to equal the
    // position in the merged list and is set after the reordering above.
    for (size_t i = 0; i < out.size(); ++i)
        out[i].index = int(i);
}
