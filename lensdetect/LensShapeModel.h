#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>

namespace zd::lensdetect {

// Ten points on the rim of a fisheye lens image, found around a first
// estimate of its circle: a mean outline (from the outline file) scaled to
// the circle and, where rim-point cascades are installed, each point moved
// to what its cascade finds near it. Read-only once loaded.
class LensShapeModel {
public:
    static constexpr int kPoints = 10;
    using RimPoints = std::array<cv::Point2d, kPoints>;

    // outlineFolder ends with a slash; cascadePrefix + N + ".xml" names
    // cascade N (1 to 10).
    LensShapeModel(std::string outlineFolder, std::string cascadePrefix);

    // Cascades, then the outline. False (with a line on standard error)
    // when either cannot be used.
    bool load();
    bool loadCascades();
    bool loadPoints();

    // Exactly ten points in pixels of image, in rim order.
    RimPoints detect(const cv::Mat &image, cv::Point2d centre, double radius) const;

    // False when no cascade folder is installed: the points are the outline
    // placed on the circle.
    bool hasCascades() const { return m_cascadesLoaded; }
    // The outline's mean, ten y values then ten x values.
    const cv::Mat &outlineMean() const { return m_pca.mean; }

    static double distance(double x1, double y1, double x2, double y2);

private:
    std::string m_outlineFolder;
    std::string m_cascadePrefix;
    // detectMultiScale is not const; one detection job uses the model at a time.
    mutable std::array<cv::CascadeClassifier, kPoints> m_classifiers;
    bool m_cascadesLoaded = false;
    const int m_outlineFileCount = 1;
    cv::PCA m_pca;
};

} // namespace zd::lensdetect
