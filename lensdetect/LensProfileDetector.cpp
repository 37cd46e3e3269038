#include "lensdetect/LensProfileDetector.h"

#include "core/Config.h"
#include "core/Source.h"
#include "lensdetect/DiagnosticWindow.h"
#include "lensdetect/FrameConversion.h"
#include "lensdetect/RimEvidence.h"
#include "stitching/BaseMapper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <iostream>

extern "C" {
#include <libavutil/frame.h>
}

namespace zd::lensdetect {

// A reference to a decoded frame that outlives the caller's set.
struct FrameCopy {
    explicit FrameCopy(const AVFrame *f)
        : frame(f ? av_frame_clone(f) : nullptr)
    {}
    ~FrameCopy() { av_frame_free(&frame); }
    FrameCopy(const FrameCopy &) = delete;
    FrameCopy &operator=(const FrameCopy &) = delete;
    AVFrame *frame;
};

namespace {

// The four alignments of a ring of four sectors, each against the next.
constexpr int kAlignPairs[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};

// The halves of a frame that shows both lenses side by side.
void splitSideBySide(const cv::Mat &image, cv::Mat *left, cv::Mat *right)
{
    const int half = image.cols / 2;
    // Views of the frame's picture, which the measurement only reads.
    *left = image(cv::Rect(0, 0, half, image.rows));
    *right = image(cv::Rect(half, 0, half, image.rows));
}

const QString kBuiltinAutoName = QStringLiteral("_a");

// Measurements count pixels by their index (pixel centres at whole
// numbers); a profile's lens geometry puts the frame's edge at 0 and pixel
// centres at halves, as texture coordinates do.
constexpr double kPixelCentre = 0.5;

// Pixels by which lens-pair measurements may differ and still agree.
constexpr double kRimAgreement = 2.0;

// The largest difference of a centre coordinate or radius between them.
double spreadOf(const std::vector<LensPairResult> &results)
{
    double spread = 0.0;
    for (const LensPairResult &a : results)
        for (const LensPairResult &b : results)
            for (double d : {a.c1x - b.c1x, a.c1y - b.c1y, a.c2x - b.c2x, a.c2y - b.c2y, a.r1 - b.r1, a.r2 - b.r2})
                spread = std::max(spread, std::fabs(d));
    return spread;
}

// Lens geometry that differs by less than this many pixels is the same
// lens: repeated measurements of one recording scatter by about a tenth of a
// pixel, and half a pixel moves the picture by nothing one can see.
constexpr double kSameLensPixels = 0.5;

bool isNumberedFrom(const QString &name, const QString &base)
{
    if (name == base)
        return true;
    if (!name.startsWith(base + QLatin1Char('_')))
        return false;
    const QStringRef number = name.midRef(base.size() + 1);
    if (number.size() < 2)
        return false;
    for (const QChar c : number)
        if (!c.isDigit())
            return false;
    return true;
}

bool near(float a, float b, double tolerance)
{
    return std::fabs(double(a) - double(b)) <= tolerance;
}

// Geometry compared in pixels: absolute lenses directly, relative ones
// through the frame size they were measured on.
bool sameLens(const Semisphere &a, const Semisphere &b, int width, int height)
{
    if (a.relative != b.relative)
        return false;
    const double tx = a.relative ? kSameLensPixels / std::max(width, 1) : kSameLensPixels;
    const double ty = a.relative ? kSameLensPixels / std::max(height, 1) : kSameLensPixels;
    if (a.relative)
        return near(a.rel_cx, b.rel_cx, tx) && near(a.rel_cy, b.rel_cy, ty) && near(a.rad_x, b.rad_x, tx)
            && near(a.rad_y, b.rad_y, ty) && near(a.phi, b.phi, 1e-4);
    return near(a.cx, b.cx, tx) && near(a.cy, b.cy, ty) && near(a.radius, b.radius, tx) && near(a.phi, b.phi, 1e-4);
}

bool sameSensors(const QList<CylSensor> &a, const QList<CylSensor> &b, int width, int height)
{
    if (a.size() != b.size())
        return false;
    const double tx = kSameLensPixels / std::max(width, 1);
    const double ty = kSameLensPixels / std::max(height, 1);
    for (int i = 0; i < a.size(); ++i) {
        const CylSensor &p = a.at(i);
        const CylSensor &q = b.at(i);
        if (!(near(p.cx, q.cx, tx) && near(p.cy, q.cy, ty) && near(p.rad_x, q.rad_x, tx) && near(p.rad_y, q.rad_y, ty)
              && near(p.phi, q.phi, 1e-4) && p.s1 == q.s1))
            return false;
    }
    return true;
}

} // namespace

Profile storeDetectedProfile(const Profile &detected, int frameWidth, int frameHeight)
{
    Config *config = Config::instance();
    for (const ProfilePtr &stored : config->profiles()) {
        if (!stored || !isNumberedFrom(stored->name, detected.name))
            continue;
        Profile renamed = *stored;
        renamed.name = detected.name;
        if (renamed == detected && sameSensors(renamed.cylSensors, detected.cylSensors, frameWidth, frameHeight)
            && sameLens(renamed.lenses[0], detected.lenses[0], frameWidth, frameHeight)
            && sameLens(renamed.lenses[1], detected.lenses[1], frameWidth, frameHeight))
            return *stored;
    }
    return config->addProfile(detected, true);
}

void LensProfileDetector::sensorRadiiForHeight(int height, float *radiusX, float *radiusY)
{
    *radiusX = height == 2048 ? 0.645f : 0.655f;
    *radiusY = height == 2048 ? 0.63f : 0.62f;
}

DetectorPaths DetectorPaths::besideProgram()
{
    return under(QCoreApplication::applicationDirPath() + QStringLiteral("/stitching_data"));
}

DetectorPaths DetectorPaths::under(const QString &folder)
{
    DetectorPaths p;
    p.outlineFolder = (folder + QStringLiteral("/Points/")).toStdString();
    p.cascadePrefix = (folder + QStringLiteral("/Cascades/cascade")).toStdString();
    return p;
}

// What one measuring step found; applied on the caller's thread.
struct LensProfileDetector::Outcome {
    enum Kind {
        SingleFrame,
        LensPairEstimate,
        LensPairFinal,
        SensorsSeeded,
        SensorsUnaligned,
        AlignSlice,
        Failed
    } kind = Failed;
    std::string error;
    // single frame
    int count = 0;
    bool found = false;
    LensCircle circle;
    int width = 0;
    int height = 0;
    // lens pair
    bool estimated = false;
    LensPairResult estimate;
    cv::Mat image1, image2;
    bool sideBySide = false;
    // a fit its own picture does not bear out
    bool refused = false;
    RimEvidence evidence;
    double radii[2] = {NAN, NAN};
    // final
    std::vector<LensPairResult> kept;
    LensPairResult mean;
    LensPairResult final;
    bool refined = false;
};

LensProfileDetector::LensProfileDetector(Source *src, bool isActive, bool constructionFlag, const DetectorPaths &paths)
    : m_constructionFlag(constructionFlag)
    , m_model(std::make_unique<LensShapeModel>(paths.outlineFolder, paths.cascadePrefix))
{
    active = isActive;
    source = src;
    m_estimator.cancel = &m_cancel;
    // The corner circles' picture, only on request, and never waited for.
    if (diagnosticWindowEnabled())
        m_finder.diagnostics = showDiagnosticPicture;
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
}

LensProfileDetector::~LensProfileDetector()
{
    // A measurement still running ends at its next check; its result is
    // not wanted.
    m_cancel.store(true);
    m_worker.waitForDone();
}

bool LensProfileDetector::load()
{
    try {
        return m_model->load();
    } catch (const std::exception &e) {
        std::cerr << "Lens shape data failed to load: " << e.what() << std::endl;
        return false;
    }
}

bool LensProfileDetector::processFrames(const QVector<AVFrame *> &frames)
{
    if (!active)
        return true;
    // A frame the image library chokes on is one bad measurement, not the
    // end of the program.
    try {
        processFrameSet(QVector<AVFrame *>(frames));
    } catch (const std::exception &e) {
        qWarning("Lens detection: a frame set could not be measured: %s", e.what());
        countNoCircle();
        if (m_done)
            finish();
    }
    return false;
}

void LensProfileDetector::processFrameSet(const QVector<AVFrame *> &frames)
{
    m_result = *Profile::builtinVozarIva();
    if (const ProfilePtr p = Config::instance()->getProfile(Profile::builtinVozarIva()->name);
        p && p != Profile::defaultProfile())
        m_result = *p;
    if (m_jobPending && m_job.isFinished()) {
        const std::shared_ptr<Outcome> outcome = m_job.result();
        m_jobPending = false;
        m_job = QFuture<std::shared_ptr<Outcome>>();
        if (outcome)
            takeOutcome(*outcome);
        if (m_done) {
            finish();
            return;
        }
    }
    const int n = frames.size();
    if (n == 1 || n == 2 || n == 4) {
        for (const AVFrame *f : frames) {
            if (f && canHoldLens(f->width, f->height))
                continue;
            // Not looked at: a frame of no lens shape counts as one without
            // a circle, said once.
            if (!m_shapeLogged) {
                m_shapeLogged = true;
                qInfo("Lens detection: a %dx%d frame cannot hold a lens image; such frames are not measured",
                      f ? f->width : 0, f ? f->height : 0);
            }
            countNoCircle();
            if (m_done)
                finish();
            return;
        }
    }
    if (n == 1) {
        if (m_layout == Layout::TwoLenses) {
            stepLensPair(frames, true);
        } else if (!m_jobPending) {
            // Frames that come while one is measured are not looked at.
            auto copy = std::make_shared<FrameCopy>(frames.at(0));
            const bool sample = m_lensPairCounter % m_sampleInterval == 0 && m_resultsCount < m_resultsTarget;
            startStep([this, copy, sample] { return measureSingleFrame(copy->frame, sample); });
        }
    } else if (n == 2) {
        stepLensPair(frames, false);
    } else if (n == 4) {
        processFourFrames(frames);
    } else {
        // Other counts are no camera this program knows. Said once, and
        // given up after a while.
        if (!m_unhandledLogged) {
            m_unhandledLogged = true;
            std::cout << "No frames. No circles!" << std::endl;
            qInfo("Lens detection: sets of %d frames are not measured; detection ends after %d of them", int(n),
                  kUnhandledSetLimit);
        }
        if (++m_unhandledSets >= kUnhandledSetLimit) {
            m_endWithoutResult = true;
            m_done = true;
        }
    }
    if (m_done)
        finish();
}

void LensProfileDetector::startStep(std::function<Outcome()> step)
{
    auto guarded = [step = std::move(step)]() -> std::shared_ptr<Outcome> {
        auto o = std::make_shared<Outcome>();
        try {
            *o = step();
        } catch (const std::exception &e) {
            o->kind = Outcome::Failed;
            o->error = e.what();
        }
        return o;
    };
    if (m_synchronous) {
        const std::shared_ptr<Outcome> o = guarded();
        takeOutcome(*o);
        return;
    }
    m_job = QtConcurrent::run(&m_worker, guarded);
    m_jobPending = true;
}

void LensProfileDetector::takeOutcome(const Outcome &o)
{
    if (o.refused)
        noteRefusal(o);
    switch (o.kind) {
    case Outcome::Failed:
        qWarning("Lens detection: a frame set could not be measured: %s", o.error.c_str());
        if (m_layout == Layout::TwoLenses)
            takeLensPairEstimate(o);
        else
            countNoCircle();
        return;
    case Outcome::SingleFrame:
        m_circleCount = o.count;
        if (o.count == 1 && o.found) {
            detectSingleCircle(o.circle, o.width, o.height);
        } else if (o.count == 2) {
            // Both lenses side by side in one frame: the lens-pair mode on
            // the frame's halves, this frame being its first set.
            m_layout = Layout::TwoLenses;
            std::cout << "frame: " << m_lensPairCounter << std::endl;
            const bool sampled = m_lensPairCounter % m_sampleInterval == 0 && m_resultsCount < m_resultsTarget;
            ++m_lensPairCounter;
            if (sampled)
                takeLensPairEstimate(o);
        } else {
            std::cout << "One frame. No circles!" << std::endl;
            countNoCircle();
        }
        return;
    case Outcome::LensPairEstimate: takeLensPairEstimate(o); return;
    case Outcome::SensorsUnaligned: countUnaligned(); return;
    case Outcome::SensorsSeeded:
    case Outcome::AlignSlice:
        // The run and the records were left by the job; a finished ring is
        // the result.
        if (m_alignIndex >= 4)
            solveSensorPose();
        return;
    case Outcome::LensPairFinal: {
        // An answer of the strip search that is not usable leaves the
        // consensus.
        finishLensPairWith(o.refined && o.final.isUsable() ? o.final : o.mean);
        return;
    }
    }
}

void LensProfileDetector::stepLensPair(const QVector<AVFrame *> &frames, bool sideBySide)
{
    std::cout << "frame: " << m_lensPairCounter << std::endl;
    // A sample due while a measurement still runs is taken with the first
    // set after it.
    const bool due = (m_lensPairCounter % m_sampleInterval == 0 || m_sampleDue) && m_resultsCount < m_resultsTarget;
    ++m_lensPairCounter;
    if (!due)
        return;
    if (m_jobPending) {
        m_sampleDue = true;
        return;
    }
    m_sampleDue = false;
    auto first = std::make_shared<FrameCopy>(frames.at(0));
    auto second = std::make_shared<FrameCopy>(sideBySide ? nullptr : frames.at(1));
    startStep([this, first, second, sideBySide] {
        cv::Mat image1 = avFrameToMat(first->frame);
        cv::Mat image2;
        if (sideBySide) {
            const cv::Mat whole = image1;
            if (!whole.empty())
                splitSideBySide(whole, &image1, &image2);
        } else {
            image2 = avFrameToMat(second->frame);
        }
        return measureLensPair(image1, image2, sideBySide);
    });
}

LensProfileDetector::Outcome LensProfileDetector::measureSingleFrame(AVFrame *frame, bool sample)
{
    Outcome o;
    o.kind = Outcome::SingleFrame;
    const cv::Mat image = avFrameToMat(frame);
    o.count = image.empty() ? 0 : m_classifier.countCircles(image);
    o.width = image.cols;
    o.height = image.rows;
    if (o.count == 1) {
        o.found = m_finder.findCircle(image, &o.circle);
        if (o.found) {
            const RimEvidence e = rimEvidence(image, o.circle.centre, o.circle.rx, o.circle.ry);
            if (!e.supportsCircle()) {
                o.found = false;
                o.refused = true;
                o.evidence = e;
                o.radii[0] = o.circle.rx;
                o.radii[1] = o.circle.ry;
            }
        }
    } else if (o.count == 2 && sample) {
        cv::Mat left;
        cv::Mat right;
        splitSideBySide(image, &left, &right);
        const Outcome pair = measureLensPair(left, right, true);
        o.estimated = pair.estimated;
        o.estimate = pair.estimate;
        o.refused = pair.refused;
        o.evidence = pair.evidence;
        o.radii[0] = pair.radii[0];
        o.radii[1] = pair.radii[1];
        o.image1 = pair.image1;
        o.image2 = pair.image2;
        o.sideBySide = true;
    }
    return o;
}

LensProfileDetector::Outcome LensProfileDetector::measureLensPair(const cv::Mat &image1, const cv::Mat &image2,
                                                                  bool sideBySide)
{
    Outcome o;
    o.kind = Outcome::LensPairEstimate;
    o.sideBySide = sideBySide;
    if (image1.empty() || image2.empty())
        return o;
    LensPairResult r;
    o.estimated = m_estimator.estimate(image1, image2, m_lensAngle1, m_lensAngle2, sideBySide, m_finder, *m_model, &r);
    if (o.estimated && m_estimator.fitMode == 1 && m_lensAngle1 == 0.0 && m_lensAngle2 == 0.0) {
        // The pair's radius is made of the larger fit: two fits that do not
        // agree, or a rim the pictures do not show, are no measurement.
        const Circle &f1 = m_estimator.fitted1;
        const Circle &f2 = m_estimator.fitted2;
        const RimEvidence e1 = rimEvidence(image1, f1.centre, f1.radius, f1.radius);
        const RimEvidence e2 = rimEvidence(image2, f2.centre, f2.radius, f2.radius);
        if (!radiiAgree(f1.radius, f2.radius) || !e1.supportsCircle() || !e2.supportsCircle()) {
            o.estimated = false;
            o.refused = true;
            o.evidence = e1.supportsCircle() ? e2 : e1;
            o.radii[0] = f1.radius;
            o.radii[1] = f2.radius;
        }
    }
    o.estimate = r;
    o.image1 = image1;
    o.image2 = image2;
    return o;
}

LensProfileDetector::Outcome LensProfileDetector::searchLensPair(const cv::Mat &image1, const cv::Mat &image2,
                                                                 bool sideBySide, const LensPairResult &consensus)
{
    Outcome o;
    o.kind = Outcome::LensPairFinal;
    o.mean = consensus;
    LensPairResult refined = consensus;
    o.refined =
        m_estimator.estimate(image1, image2, m_lensAngle1, m_lensAngle2, sideBySide, m_finder, *m_model, &refined);
    o.final = refined;
    return o;
}

void LensProfileDetector::finishLensPairWith(LensPairResult f)
{
    f.a1 = -m_lensAngle1 * 3.14 / 180.0;
    f.a2 = -m_lensAngle2 * 3.14 / 180.0;
    m_finalResult = f;
    std::cout << "Params_result:" << std::endl;
    printLensPair(f);
    m_done = true;
    writeDetectedProfile(f);
}

void LensProfileDetector::takeLensPairEstimate(const Outcome &o)
{
    if (!o.estimated) {
        if (++m_failedSamples >= kFailedSampleLimit) {
            qInfo("Lens detection: %d lens-pair measurements failed; detection ends", m_failedSamples);
            m_result.name = Profile::builtinVozarIva()->name;
            m_done = true;
        }
        return;
    }
    LensPairResult r = o.estimate;
    r.a1 = m_lensAngle1;
    r.a2 = m_lensAngle2;
    printLensPair(r);
    // Not a number, or no positive radius: measured, not kept.
    if (!r.isUsable()) {
        if (++m_failedSamples >= kFailedSampleLimit) {
            m_result.name = Profile::builtinVozarIva()->name;
            m_done = true;
        }
        return;
    }
    m_results.push_back(r);
    ++m_resultsCount;
    if (m_resultsCount != m_resultsTarget)
        return;
    LensPairResult mean;
    mean.c1x = mean.c1y = mean.c2x = mean.c2y = mean.r1 = mean.r2 = mean.a1 = mean.a2 = 0.0;
    m_keptResults.clear();
    m_estimator.prepare(m_results, &m_keptResults, &mean, 10, 2);
    // The strip search compares bands that lie inside the lenses' 90-degree
    // radius rather than around it, so on lenses that map angle to radius
    // evenly it settles a few pixels off the rim. Rim measurements that
    // agree are good to a fraction of a pixel: their consensus stands, and
    // the search runs only where they scatter.
    if (spreadOf(m_keptResults) <= kRimAgreement) {
        finishLensPairWith(mean);
        return;
    }
    const cv::Mat image1 = o.image1;
    const cv::Mat image2 = o.image2;
    const bool sideBySide = o.sideBySide;
    startStep([this, image1, image2, sideBySide, mean] { return searchLensPair(image1, image2, sideBySide, mean); });
}

void LensProfileDetector::printLensPair(const LensPairResult &r)
{
    std::cout << "Center1: (" << r.c1x << ";" << r.c1y << ")  Radius1 = " << r.r1 << " px  Angle1: " << r.a1 << " rad"
              << std::endl;
    std::cout << "Center2: (" << r.c2x << ";" << r.c2y << ")  Radius2 = " << r.r2 << " px  Angle2: " << r.a2 << " rad\n"
              << std::endl;
}

void LensProfileDetector::detectSingleCircle(const LensCircle &c, int width, int height)
{
    std::cout << "Circle_definition for one frame one circle:" << std::endl;
    std::cout << "   Center X,Y: (" << c.centre.x << ";" << c.centre.y << ")  Radius X,Y: (" << c.rx << ";" << c.ry
              << ")"
              << "\n"
              << std::endl;
    m_result.name = kBuiltinAutoName + QStringLiteral("360");
    Semisphere &lens1 = m_result.lenses[0];
    lens1.relative = true;
    lens1.rel_cx = float((c.centre.x + kPixelCentre) / width);
    lens1.rel_cy = float((c.centre.y + kPixelCentre) / height);
    lens1.rad_x = float(c.rx / width);
    lens1.rad_y = float(c.ry / height);
    Semisphere &lens2 = m_result.lenses[1];
    lens2.relative = true;
    lens2.rel_cx = lens2.rel_cy = lens2.rad_x = lens2.rad_y = 0.0f;
    m_result.camera.type = VIEW_PANO;
    m_result.cone.angle = 140.0f;
    m_result = storeDetectedProfile(m_result, width, height);
    m_done = true;
}

void LensProfileDetector::writeDetectedProfile(const LensPairResult &r)
{
    m_result.name = kBuiltinAutoName + QStringLiteral("720");
    const double values[2][4] = {{r.c1x + kPixelCentre, r.c1y + kPixelCentre, r.r1, r.a1},
                                 {r.c2x + kPixelCentre, r.c2y + kPixelCentre, r.r2, r.a2}};
    for (int i = 0; i < 2; ++i) {
        Semisphere &lens = m_result.lenses[i];
        lens.relative = false;
        lens.cx = float(values[i][0]);
        lens.cy = float(values[i][1]);
        lens.radius = float(values[i][2]);
        lens.phi = float(values[i][3]);
    }
    m_result.camera.type = VIEW_PANO;
    m_result = storeDetectedProfile(m_result, 0, 0);
}

void LensProfileDetector::processFourFrames(const QVector<AVFrame *> &frames)
{
    if (m_jobPending)
        return;
    if (m_alignIndex < 4) {
        // The mapper the alignment started with is the one it goes on with.
        BaseMapper *lent = m_alignMapper;
        startStep([this, lent] { return alignSlice(lent); });
        return;
    }
    std::vector<std::shared_ptr<FrameCopy>> copies;
    for (AVFrame *f : frames)
        copies.push_back(std::make_shared<FrameCopy>(f));
    BaseMapper *lent = mapper;
    startStep([this, copies, lent] { return seedSensors(copies, lent); });
}

LensProfileDetector::Outcome LensProfileDetector::seedSensors(const std::vector<std::shared_ptr<FrameCopy>> &frames,
                                                              BaseMapper *lent)
{
    Outcome o;
    o.kind = Outcome::SensorsUnaligned;
    std::vector<cv::Mat> images;
    for (const std::shared_ptr<FrameCopy> &f : frames)
        images.push_back(avFrameToMat(f->frame));
    std::vector<cv::Point2d> centres;
    std::vector<double> radii;
    for (const cv::Mat &image : images)
        m_finder.addCornerCircle(image, &centres, &radii);
    if (!lent)
        return o;
    const std::vector<std::vector<cv::Mat>> grids = lent->mapImages(images);
    m_sensorRecords = lent->sectorRecords();
    if (grids.size() <= 3 || m_sensorRecords.size() < 4)
        return o;
    float radiusX = 0.0f;
    float radiusY = 0.0f;
    sensorRadiiForHeight(images.front().rows, &radiusX, &radiusY);
    m_sensorFrameWidth = images.front().cols;
    m_sensorFrameHeight = images.front().rows;
    for (int k = 0; k < 4; ++k) {
        // A corner that found no circle leaves that sensor where it was.
        const cv::Point2d c = centres[size_t(k)];
        CylSensor record = m_sensorRecords[size_t(k)];
        const bool found = std::isfinite(c.x) && std::isfinite(c.y);
        m_aligner.applySensorPose(found ? float(c.x) : record.cx, found ? float(c.y) : record.cy, 0.0f, radiusX,
                                  radiusY, record, k, *lent, m_sensorRecords);
    }
    m_alignMapper = lent;
    m_alignIndex = 0;
    m_alignRun = m_aligner.startAlignment(kAlignPairs[0][0], kAlignPairs[0][1], m_sensorRecords);
    o.kind = Outcome::SensorsSeeded;
    if (m_synchronous) {
        // Tests and benchmarks take the whole ring in one call.
        while (m_alignIndex < 4 && !m_cancel.load())
            alignSlice(lent);
    }
    return o;
}

LensProfileDetector::Outcome LensProfileDetector::alignSlice(BaseMapper *lent)
{
    Outcome o;
    o.kind = Outcome::AlignSlice;
    if (!lent || m_alignIndex >= 4)
        return o;
    if (!m_aligner.continueAlignment(m_alignRun, *lent, m_sensorRecords, kAlignSlice, std::cout, &m_cancel))
        return o;
    if (++m_alignIndex < 4)
        m_alignRun =
            m_aligner.startAlignment(kAlignPairs[m_alignIndex][0], kAlignPairs[m_alignIndex][1], m_sensorRecords);
    return o;
}

void LensProfileDetector::countUnaligned()
{
    // Without a mapper that maps the four sectors no four-sensor set can be
    // aligned, so trying again with the next set could go on for ever: the
    // retries stop after kUnalignedSetLimit sets, as the other modes' do,
    // and the reason is logged once rather than once per set.
    if (!m_unalignedLogged) {
        m_unalignedLogged = true;
        qInfo("Lens detection: four-sensor sets cannot be aligned without a sector mapper; detection ends after %d "
              "of them",
              kUnalignedSetLimit);
    }
    if (++m_unalignedSets >= kUnalignedSetLimit) {
        m_endWithoutResult = true;
        m_done = true;
    }
}

void LensProfileDetector::solveSensorPose()
{
    m_result.camera.type = VIEW_REACTOR;
    m_result.name = kBuiltinAutoName + QStringLiteral("R");
    m_result.cylSensors.clear();
    for (size_t i = 0; i < m_sensorRecords.size(); ++i) {
        const CylSensor &s = m_sensorRecords[i];
        std::cout << "sensor" << i << " x, y, phi, rx, ry: " << s.cx << " " << s.cy << " " << s.phi << " " << s.rad_x
                  << " " << s.rad_y << std::endl;
        CylSensor copy = s;
        // The record has no second colour value: s1 is the one it keeps.
        copy.s1 = 1.0f;
        m_result.cylSensors.append(copy);
    }
    m_result = storeDetectedProfile(m_result, m_sensorFrameWidth, m_sensorFrameHeight);
    m_done = true;
}

void LensProfileDetector::noteRefusal(const Outcome &o)
{
    ++m_refusedFits;
    if (m_refusedFits > 1)
        return;
    // Said once: every later measurement of the same scene says the same.
    const RimEvidence &e = o.evidence;
    qInfo("Lens detection: a fitted circle is not borne out by its picture (rim seen on %d of %d rays, %d of %d "
          "sides, %.1f px off; radii %.1f and %.1f px); not used",
          e.supported, e.measured, e.octantsSupported, e.octantsMeasured, e.medianOffset, o.radii[0], o.radii[1]);
}

void LensProfileDetector::countNoCircle()
{
    if (++m_noCircleCount >= kNoCircleLimit) {
        m_result.name = Profile::builtinVozarIva()->name;
        m_done = true;
    }
}

void LensProfileDetector::finish()
{
    active = false;
    if (m_result.name == Profile::builtinVozarIva()->name)
        qInfo("Lens detection: no profile found (%d fitted circles refused); the default view stays", m_refusedFits);
    // Nothing was measured: the source keeps its profile and orientation.
    if (!source || m_endWithoutResult)
        return;
    Config *config = Config::instance();
    source->setCurrentProfileName(m_result.name);
    if (!source->hasUsableOrientation()) {
        const QString prefix = kBuiltinAutoName + QStringLiteral("360");
        source->setOrientation(m_result.name.startsWith(prefix) ? 2 : 6, true);
    }
    // The configuration holds its sources by shared pointer; the drawer's
    // source is registered there under its id.
    const SourcePtr registered = source->uid >= 0 ? config->source(source->uid) : SourcePtr();
    if (registered && registered.get() == source)
        config->registerSource(registered);
    // The configuration runs its profiles-saved hook itself after the
    // background save that addProfile started.
}

void installLensDetection()
{
    ProfileDetector::setFactory([](Source *source, bool isActive, bool flag) -> ProfileDetector * {
        auto detector = std::make_unique<LensProfileDetector>(source, isActive, flag);
        if (!detector->load())
            return nullptr;
        return detector.release();
    });
}

} // namespace zd::lensdetect
