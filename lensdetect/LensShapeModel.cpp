/*
 * Predicts where the points of a lens rim lie in an image, from the mean of a set of outline
 * files. Loading reads the optional cascades first, then centres each outline on its own mean and
 * runs a PCA over them. Detection scales and shifts the mean outline onto a given circle and, if
 * cascades were loaded, moves each point to the nearest hit around it. Both sides share one vector
 * layout, all y values before all x values.
 */
#include "lensdetect/LensShapeModel.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <cmath>
#include <iostream>
#include <mutex>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

// An outline file is ten points; anything past a few hundred numbers is
// not one, and is not read further.
constexpr int kMaxOutlineNumbers = 1000;

} // namespace

// Only stores the paths, so until load succeeds detect returns the centre for every point. The
// folder must end with a slash because file names are appended directly.
LensShapeModel::LensShapeModel(std::string outlineFolder, std::string cascadePrefix)
    : m_outlineFolder(std::move(outlineFolder))
    , m_cascadePrefix(std::move(cascadePrefix))
{}

bool LensShapeModel::load()
{
    if (!loadCascades())
        return false;
    return loadPoints();
}

bool LensShapeModel::loadCascades()
{
    // Cleared first so that a load failing halfway, with some classifiers already replaced, leaves
    // refinement off.
    m_cascadesLoaded = false;
    // No trained rim-point cascades ship with the program: without their
    // folder the outline alone places the rim points. A folder that is
    // there must be complete.
    const QString folder = QFileInfo(QString::fromStdString(m_cascadePrefix)).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        static std::once_flag logged;
        std::call_once(logged, [&] {
            qInfo("Lens detection: no rim-point cascades in %s; rim-point refinement is off", qUtf8Printable(folder));
        });
        return true;
    }
    // Files are numbered from 1 and classifiers from 0: "1.xml" goes to index 0 and refines
    // outline point 0.
    for (int n = 1; n <= kPoints; ++n) {
        const QString path = QString::fromStdString(m_cascadePrefix) + QString::number(n) + QStringLiteral(".xml");
        bool ok = false;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QTextStream in(&file);
            const std::string text = in.readAll().toStdString();
            try {
                cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
                cv::FileNode root = storage.root();
                // The cascade is the first top-level node; the size check avoids dereferencing
                // begin() of an empty document.
                cv::FileNode first = root.size() > 0 ? *root.begin() : cv::FileNode();
                ok = m_classifiers[size_t(n - 1)].read(first);
            } catch (const cv::Exception &) {
                ok = false;
            }
        }
        if (!ok) {
            std::cerr << "Error loading cascade " << n << std::endl;
            return false;
        }
    }
    m_cascadesLoaded = true;
    return true;
}

bool LensShapeModel::loadPoints()
{
    const QString folder = QString::fromStdString(m_outlineFolder);
    QStringList names;
    const QDir dir(folder);
    if (dir.exists()) {
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot);
        for (const QFileInfo &e : entries)
            if (e.isFile())
                names.append(e.fileName());
    }
    // Surplus files are allowed, but only the first m_outlineFileCount in listing order enter the
    // statistics.
    if (m_outlineFileCount > names.size()) {
        std::cerr << "\nFile " << m_outlineFolder << "'stitching_data/Points/*' not found\n" << std::flush;
        return false;
    }
    cv::Mat samples(2 * kPoints, m_outlineFileCount, CV_64F);
    for (int j = 0; j < m_outlineFileCount; ++j) {
        const QString path = folder + names.at(j);
        std::vector<cv::Point2d> points;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QTextStream in(&file);
            for (int read = 0; read < kMaxOutlineNumbers && !in.atEnd() && int(points.size()) < kPoints; read += 2) {
                int x = 0;
                int y = 0;
                in >> x >> y;
                if (in.status() == QTextStream::ReadCorruptData)
                    break;
                // A failed read at the end of the file yields 0 0, which this drops. A real point
                // at the origin is dropped too, so an outline must not contain one.
                if (x != 0 || y != 0)
                    points.emplace_back(x, y);
            }
        }
        // Reading past a short outline would make up points.
        if (int(points.size()) < kPoints) {
            std::cerr << "Outline file " << path.toStdString() << " holds fewer than " << kPoints << " points"
                      << std::endl;
            return false;
        }
        // Subtracting each outline's own mean removes its position, leaving shape and size. Points
        // are averaged by index, so every file must list them in the same order.
        cv::Point2d mean(0.0, 0.0);
        for (const cv::Point2d &p : points)
            mean += p;
        mean *= 1.0 / kPoints;
        for (int k = 0; k < kPoints; ++k) {
            samples.at<double>(k, j) = points[size_t(k)].y - mean.y;
            samples.at<double>(kPoints + k, j) = points[size_t(k)].x - mean.x;
        }
    }
    try {
        m_pca = cv::PCA(samples, cv::Mat(), cv::PCA::DATA_AS_COL, 0);
    } catch (const cv::Exception &e) {
        std::cerr << "Outline statistics failed: " << e.what() << std::endl;
        return false;
    }
    const cv::Mat values = m_pca.eigenvalues;
    double total = 0.0;
    for (int i = 0; i < values.rows; ++i)
        total += values.at<double>(i);
    int keep = values.rows;
    double running = 0.0;
    for (int i = 0; i < values.rows; ++i) {
        running += values.at<double>(i);
        // Eigenvalues come in descending order, so this keeps the fewest leading components above
        // 98% of the variance: 90, 7, 2, 1 sums to 90, 97, 99 and keeps three. If all outlines are
        // equal the total is 0, the test never passes and all stay.
        if (running > 0.98 * total) {
            keep = i + 1;
            break;
        }
    }
    if (keep > 0 && keep < values.rows) {
        m_pca.eigenvalues = m_pca.eigenvalues.rowRange(0, keep).clone();
        m_pca.eigenvectors = m_pca.eigenvectors.rowRange(0, keep).clone();
    }
    return m_pca.mean.rows == 2 * kPoints;
}

double LensShapeModel::distance(double x1, double y1, double x2, double y2)
{
    return std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
}

// Takes centre and radius in image pixels and returns points in the same units, but computes on a
// scale where the image is 300 rows high.
LensShapeModel::RimPoints LensShapeModel::detect(const cv::Mat &image, cv::Point2d centre, double radius) const
{
    RimPoints out;
    out.fill(centre);
    if (image.empty() || m_pca.mean.rows != 2 * kPoints)
        return out;
    const double m = image.rows / 300.0;
    const cv::Mat &mean = m_pca.mean;
    std::array<cv::Point2d, kPoints> predicted;
    for (int k = 0; k < kPoints; ++k)
        predicted[size_t(k)] = cv::Point2d(mean.at<double>(kPoints + k) / m, mean.at<double>(k) / m);
    const double t = distance(predicted[2].x, predicted[2].y, predicted[7].x, predicted[7].y);
    // No scale without a diameter or a radius: every point is the centre,
    // which no circle fit accepts.
    if (!(t > 0.0) || !(radius > 0.0) || !std::isfinite(radius) || !std::isfinite(centre.x) || !std::isfinite(centre.y))
        return out;
    // The division by m in the outline and in t cancels out, so only the radius sets the size.
    // With 1200 rows m is 4; an x offset of 32 on a diameter of 64 becomes 8 on 16, radius 400
    // gives u = 12.5 and the offset 100. Centre x 1000 adds 250, and 350 times 4 is 1400, the
    // centre plus the radius.
    const double u = (radius / m) / (0.5 * t);
    const double ox = std::trunc(-centre.x / m);
    const double oy = std::trunc(-centre.y / m);
    for (cv::Point2d &p : predicted)
        p = cv::Point2d(std::trunc(p.x * u - ox), std::trunc(p.y * u - oy));

    if (m_cascadesLoaded) {
        // Widened to 64 bits so the product cannot overflow. A very narrow image gives 0 columns,
        // which leaves shrunk empty and skips the search.
        const int cols = int((static_cast<long long>(image.cols) * 300) / image.rows);
        cv::Mat shrunk;
        if (cols > 0)
            cv::resize(image, shrunk, cv::Size(cols, 300), 0, 0, cv::INTER_LINEAR);
        const int h = int(300.0 / m);
        for (int k = 0; k < kPoints && !shrunk.empty(); ++k) {
            const cv::Point2d p = predicted[size_t(k)];
            // Converting a double outside the int range is undefined, so such points keep their
            // prediction.
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 1e6 || std::fabs(p.y) > 1e6)
                continue;
            int left = std::max(0, int(p.x - h));
            int top = std::max(0, int(p.y - h));
            // Cut only at the far edge: with 400 columns and h = 75, a point at 350 gets left 275
            // and width 125. Near 0 the window keeps its full 2h and reaches further past the
            // point.
            int width = left + 2 * h > shrunk.cols ? shrunk.cols - left : 2 * h;
            int height = top + 2 * h > shrunk.rows ? shrunk.rows - top : 2 * h;
            width = std::max(0, width);
            height = std::max(0, height);
            if (left >= shrunk.cols)
                left = shrunk.cols - 1;
            if (top >= shrunk.rows)
                top = shrunk.rows - 1;
            // A window clipped to nothing has nothing to search.
            if (width <= 0 || height <= 0)
                continue;
            std::vector<cv::Rect> hits;
            try {
                m_classifiers[size_t(k)].detectMultiScale(shrunk(cv::Rect(left, top, width, height)), hits, 1.4, 1,
                                                          cv::CASCADE_FIND_BIGGEST_OBJECT, cv::Size(20, 20),
                                                          cv::Size());
            } catch (const cv::Exception &) {
                hits.clear();
            }
            double best = -1.0;
            for (const cv::Rect &r : hits) {
                // Hits are relative to the window, so its corner is added back.
                const cv::Point2d c(left + r.x + r.width / 2, top + r.y + r.height / 2);
                const double d = distance(c.x, c.y, p.x, p.y);
                // Distances are taken from p, a copy of the prediction, so overwriting the point
                // does not shift the reference for later hits. Without hits the prediction stands.
                if (best < 0.0 || d < best) {
                    best = d;
                    predicted[size_t(k)] = c;
                }
            }
        }
    }
    // Back to image pixels; as the points are whole numbers here, results fall on multiples of m.
    for (int k = 0; k < kPoints; ++k)
        out[size_t(k)] = predicted[size_t(k)] * m;
    return out;
}

} // namespace zd::lensdetect
