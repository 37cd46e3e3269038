#pragma once

#include "core/Profile.h"
#include "lensdetect/CircleFinder.h"
#include "lensdetect/FrameLayoutClassifier.h"
#include "lensdetect/LensPairEstimator.h"
#include "lensdetect/LensShapeModel.h"
#include "lensdetect/SensorAligner.h"
#include "render/ProfileDetector.h"

#include <QFuture>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class Config;

namespace zd::lensdetect {

struct FrameCopy;

// Where the lens-shape data lies: the program folder's "stitching_data".
struct DetectorPaths {
    std::string outlineFolder; // ends with a slash
    std::string cascadePrefix; // + N + ".xml"
    static DetectorPaths besideProgram();
    static DetectorPaths under(const QString &folder);
};

// Finds the lens circles of a source in its decoded frames and stores them
// as the source's profile: one circle in a single frame ("_a360", relative
// units), two lenses side by side in a single frame or one lens per frame
// of a two-frame set ("_a720", pixels), or the four sensors of a rig, one
// per frame of a four-frame set, aligned through the lent sector mapper
// ("_aR").
//
// Threads: processFrames and everything that touches the source and the
// configuration run on the caller's (render) thread. The measurements run
// on a worker thread of the detector's own, one at a time, on copies of the
// frames; frame sets that arrive while one runs are not examined. The
// sensor alignment runs there in slices of a few candidates, one slice per
// four-frame set, and is the only user of the lent mapper meanwhile, which
// must outlive the detector. In synchronous mode (tests, benchmarks) each
// step runs inside the call.
class LensProfileDetector : public ProfileDetector {
public:
    LensProfileDetector(Source *source, bool active, bool constructionFlag,
                        const DetectorPaths &paths = DetectorPaths::besideProgram());
    ~LensProfileDetector() override;

    // Reads the lens-shape data; false when it cannot be used.
    bool load();

    bool processFrames(const QVector<AVFrame *> &frames) override;

    void setSynchronous(bool synchronous) { m_synchronous = synchronous; }
    bool constructionFlag() const { return m_constructionFlag; }
    bool isMeasuring() const { return m_jobPending && !m_job.isFinished(); }

    // Measurements that end detection without a result when they keep
    // failing, and sets of a size no mode handles before detection ends.
    static constexpr int kNoCircleLimit = 20;
    static constexpr int kFailedSampleLimit = 20;
    static constexpr int kUnhandledSetLimit = 20;
    // Four-frame sets that could not be aligned (no mapper lent, or one
    // that maps nothing) before detection ends without a result.
    static constexpr int kUnalignedSetLimit = 20;
    // Pose candidates per slice of the sensor alignment.
    static constexpr size_t kAlignSlice = 8;

    // Default sensor radii (fractions of the width and height) for frames
    // of this height.
    static void sensorRadiiForHeight(int height, float *radiusX, float *radiusY);
    const std::vector<CylSensor> &sensorRecords() const { return m_sensorRecords; }

    const LensShapeModel &shapeModel() const { return *m_model; }

private:
    enum class Layout { Unknown, TwoLenses };
    struct Outcome;

    void processFrameSet(const QVector<AVFrame *> &frames);
    void startStep(std::function<Outcome()> step);
    void takeOutcome(const Outcome &o);
    void stepLensPair(const QVector<AVFrame *> &frames, bool sideBySide);
    Outcome measureSingleFrame(AVFrame *frame, bool sample);
    Outcome measureLensPair(const cv::Mat &image1, const cv::Mat &image2, bool sideBySide);
    Outcome searchLensPair(const cv::Mat &image1, const cv::Mat &image2, bool sideBySide,
                           const LensPairResult &consensus);
    void finishLensPairWith(LensPairResult final);
    void takeLensPairEstimate(const Outcome &o);
    void detectSingleCircle(const LensCircle &circle, int width, int height);
    void writeDetectedProfile(const LensPairResult &r);
    void countNoCircle();
    void noteRefusal(const Outcome &o);
    void processFourFrames(const QVector<AVFrame *> &frames);
    Outcome seedSensors(const std::vector<std::shared_ptr<FrameCopy>> &frames, BaseMapper *mapper);
    Outcome alignSlice(BaseMapper *mapper);
    void countUnaligned();
    void solveSensorPose();
    void finish();
    static void printLensPair(const LensPairResult &r);

    // --- render thread ---
    const bool m_constructionFlag;
    bool m_synchronous = false;
    int m_sampleInterval = 5;
    int m_resultsTarget = 5;
    int m_lensPairCounter = 0;
    bool m_sampleDue = false;
    int m_resultsCount = 0;
    int m_failedSamples = 0;
    int m_noCircleCount = 0;
    int m_unhandledSets = 0;
    bool m_unhandledLogged = false;
    bool m_shapeLogged = false;
    int m_refusedFits = 0;
    bool m_endWithoutResult = false;
    std::vector<LensPairResult> m_results;
    std::vector<LensPairResult> m_keptResults;
    LensPairResult m_finalResult;
    double m_lensAngle1 = 0.0;
    double m_lensAngle2 = 0.0;
    Layout m_layout = Layout::Unknown;
    int m_unalignedSets = 0;
    bool m_unalignedLogged = false;
    int m_sensorFrameWidth = 0;
    int m_sensorFrameHeight = 0;
    bool m_done = false;
    int m_circleCount = -1;
    Profile m_result;
    QFuture<std::shared_ptr<Outcome>> m_job;
    bool m_jobPending = false;
    // --- end render thread ---

    // --- the running step's (read-only while it runs, except the estimator) ---
    CircleFinder m_finder;
    std::unique_ptr<LensShapeModel> m_model;
    LensPairEstimator m_estimator{2, 1, 2};
    FrameLayoutClassifier m_classifier;
    SensorAligner m_aligner;
    // The four alignments (0,1), (1,2), (2,3), (3,0); index 4 when none
    // runs. The records follow the mapper's after every pose written.
    std::vector<CylSensor> m_sensorRecords;
    SensorAligner::Run m_alignRun;
    int m_alignIndex = 4;
    BaseMapper *m_alignMapper = nullptr;
    std::atomic<bool> m_cancel{false};
    // --- end ---
    QThreadPool m_worker;
};

// Stores a detected profile under its name, numbered when the name is
// taken; a stored detection of the same name whose lenses lie within half a
// pixel of these (frame size in pixels, for relative lenses) and which is
// otherwise equal is used instead, so that replays do not pile up copies.
Profile storeDetectedProfile(const Profile &detected, int frameWidth, int frameHeight);

// Makes ProfileDetector::create build this detector.
void installLensDetection();

} // namespace zd::lensdetect
