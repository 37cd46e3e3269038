/*
 * Measures, on narrow stripes rendered around the seam, how far the pictures of two lenses are
 * apart and how their colours differ, and turns this into per-vertex corrections. processFrameAt()
 * picks the kind of frame from a repeating scheme, draws and reads back the stripes, and has them
 * analysed; updateMeshCorrections() turns the sector shifts into texture offsets.
 * applyVertexCorrections() later copies the stored results into a mesh, so it has to follow the
 * processing of the same frame. The high stripes serve keypoints, the low ones the shift check and
 * colours. Rendering and read-back need the GL context.
 */
#include "stitching/LiveStitchCorrector.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/LensModel.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Viewport.h"
#include "stitching/KeypointDetection.h"
#include "stitching/KeypointMatching.h"
#include "stitching/SectorShifts.h"
#include "stitching/StripeRenderController.h"

#include <QDebug>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr double kPi = 3.14159265358979323846;

Source *sourceOf(BaseDrawer *drawer)
{
    return drawer && drawer->m_source ? drawer->m_source.get() : nullptr;
}

SphereVertexBuffer *sphereOf(SemispheresRenderController *controller, int lens)
{
    if (!controller || lens < 0 || lens > 1)
        return nullptr;
    // vertexBuffer() does not check its index.
    if (controller->partCount() <= lens || controller->meshList().size() <= lens)
        return nullptr;
    // The cast gives null for a part whose buffer is of another type, so callers have a single
    // null check for each unsuitable mesh.
    return dynamic_cast<SphereVertexBuffer *>(controller->vertexBuffer(lens));
}

} // namespace

// Hands the angles back unchanged. updateMeshCorrections() sends both the plain and the shifted
// angles through it, so a mapping placed here would act on both sides of the difference.
QVector2D mapMeshAngles(QVector2D angles)
{
    return angles;
}

LiveStitchCorrector::LiveStitchCorrector(SemispheresRenderController *owner, BaseDrawer *d,
                                         const DynamicStitchSettings *settings, const CorrectionParams *params)
    : Stitcher(settings, params)
    , controller(owner)
    , drawer(d)
{
    // Set first, because the band limits below are computed from it.
    bandMargin = 2.0f;
    // The lambda shares ownership of the timer, so copies of clock stay usable and count
    // milliseconds from the same start.
    auto monotonic = std::make_shared<QElapsedTimer>();
    monotonic->start();
    clock = [monotonic] { return monotonic->elapsed(); };
    int meshColumns = 139, meshRows = 9;
    if (SphereVertexBuffer *vb = sphereOf(controller, 0)) {
        meshColumns = vb->bandRowWidth();
        meshRows = std::max(2, vb->bandRows);
    }
    Source *src = sourceOf(drawer);
    const float fov = src ? src->lens_fov : -1.0f;
    // A field of view of 190 degrees gives a band from 180 - 95 - 2 = 83 to 95 - 2 = 93 degrees;
    // an unknown one (negative) gives 78 to 98.
    bandStart = float(((fov < 0.0f ? 80.0f : 180.0f - fov / 2.0f) - bandMargin) * float(kPi) / 180.0f);
    bandEnd = float(((fov < 0.0f ? 100.0f : fov / 2.0f) - bandMargin) * float(kPi) / 180.0f);
    stripePrograms = std::make_unique<StripePrograms>();
    auto make = [&](int w, int h, int lens) {
        auto s = std::make_unique<StripeRenderController>(drawer, bandStart, bandEnd, w, h, meshColumns, meshRows,
                                                          stripePrograms.get());
        s->setLens(controller, lens);
        return s;
    };
    stripeHigh0 = make(stripeWidth, stripeHeight, 0);
    stripeHigh1 = make(stripeWidth, stripeHeight, 1);
    stripeLow0 = make(stripeWidthLow, stripeHeightLow, 0);
    stripeLow1 = make(stripeWidthLow, stripeHeightLow, 1);
    highPair = std::make_unique<FramebufferYUV>();
    useGreyPassFormat(*highPair);
    lowPair = std::make_unique<FramebufferRGB>();
    // Each target holds both lenses' stripes one after the other, so one read-back serves the
    // pair. If either target fails, both are dropped, and the null pointers tell drawStripePair()
    // and takeStripePair() to use the stripes' own targets.
    if (highPair->create(stripeWidth, 2 * stripeHeight) && lowPair->create(stripeWidthLow, 2 * stripeHeightLow)) {
        stripeHigh0->setSharedTarget(highPair.get(), 0);
        stripeHigh1->setSharedTarget(highPair.get(), stripeHeight);
        stripeLow0->setSharedTarget(lowPair.get(), 0);
        stripeLow1->setSharedTarget(lowPair.get(), stripeHeightLow);
    } else {
        // Stripes too large for one target: each reads back on its own,
        // the high ones only their grey picture, the low ones only colour.
        highPair.reset();
        lowPair.reset();
        stripeHigh0->setPasses(StripePasses::LumaOnly);
        stripeHigh1->setPasses(StripePasses::LumaOnly);
        stripeLow0->setPasses(StripePasses::ColourOnly);
        stripeLow1->setPasses(StripePasses::ColourOnly);
    }
    rowsPerSectorLow = double(stripeHeightLow) / double(sectorsCount);
    // The stripes reach bandMargin beyond the nominal seam on each side.
    profileSeamShiftX = -2.0f * bandMargin * float(kPi / 180.0) * float(stripeWidth) / (bandEnd - bandStart);
    for (int l = 0; l < 2; ++l) {
        rawColors[l].assign(size_t(sectorsCount), SectorColor());
        smoothColors[l].assign(size_t(sectorsCount), SectorColor());
    }
}

LiveStitchCorrector::~LiveStitchCorrector()
{
    highPair.reset();
    lowPair.reset();
    stripeHigh0.reset();
    stripeHigh1.reset();
    stripeLow0.reset();
    stripeLow1.reset();
    // The stripes were given a plain pointer to these programs, so the programs go last.
    stripePrograms.reset();
}

void LiveStitchCorrector::syncWithSource(BaseDrawer *d)
{
    Source *src = sourceOf(d);
    if (!src)
        return;
    const float calib = src->calibDist();
    const float lens = src->lensDist();
    static_stitch = src->dynamicSettings.static_stitch;
    // An empty list means no fixed shifts and stays empty. Any other is brought to one entry per
    // sector, so that it can be indexed by sector.
    if (!static_stitch.isEmpty()) {
        while (static_stitch.size() < sectorsCount)
            static_stitch.append(StaticSectorShift());
        while (static_stitch.size() > sectorsCount)
            static_stitch.removeLast();
    }
    // Fixed sectors get their angle from the distances: a ratio of 0.98 gives 0.02 * pi / 2, about
    // 0.031 radians or 1.8 degrees. Free sectors keep the measured shift.
    for (StaticSectorShift &e : static_stitch)
        if (!e.free)
            e.derived = float((1.0 - double(zoomRatioFromDistances(calib, e.value, lens))) * kPi / 2.0);
    const ProfilePtr profile = src->currentProfile();
    lenses[0] = profile->lenses[0];
    lenses[1] = profile->lenses[1];
    stitchingEnabled = src->isDynamicStitchEnabled();
    colorCorrectionEnabled = src->isColorCorrectionEnabled();
    if (!d->m_viewports.isEmpty() && d->m_viewports.first())
        viewMatrix = d->m_viewports.first()->camera.mvp;
    stitchVisible = src->dynamicSettings.stitchVisible && !Config::instance()->unwrapSettings().enabled;
}

void LiveStitchCorrector::updateStitchSettings(const DynamicStitchSettings &s)
{
    const int oldLength = process_scheme.size();
    max_sector_matches = std::max(0, s.max_sector_matches);
    // An empty scheme is ignored, as processFrameAt() takes a remainder by the scheme's length.
    if (!s.process_scheme.isEmpty())
        process_scheme = s.process_scheme;
    // At least 1, because analyseStripes() takes remainders by it.
    sector_step = std::max(1, s.sector_step);
    stitch_interval = s.stitch_interval;
    stitchVisible = s.stitchVisible;
    // A position left beyond the new cycle would match no step of the
    // schedule and keep the corrector idle: the new cycle starts afresh.
    // (A pause of the same scheme keeps running.)
    const int L = process_scheme.size();
    // For example, a pause in a scheme of 4 stands at position 5. With a new scheme of 3 that is
    // beyond L + 1 = 4 and restarts; with one of 6 it is an ordinary step and goes on from there.
    if (schemePosition > L + 1 || (L != oldLength && schemePosition >= L && !stitchOnce))
        schemePosition = -1;
}

void LiveStitchCorrector::processFrame(const QVector<AVFrame *> &frames)
{
    processFrameAt(pauseClockOf(frames));
}

qint64 LiveStitchCorrector::pauseClockOf(const QVector<AVFrame *> &frames) const
{
    // A conversion to a file runs as fast as the machine allows, not at the
    // video's rate, while the seam moves only as fast as the video's content:
    // there the pause is measured on the pictures' own times (microseconds).
    // Live viewing plays at the video's rate and keeps the wall clock: a
    // stalled stream's pictures would hold the cycle still.
    const AVFrame *first = frames.isEmpty() ? nullptr : frames.first();
    // Dividing by 1000 gives milliseconds, the unit of clock() and stitch_interval. A missing
    // picture or time stamp falls back to the clock, and processFrameAt() copes with the jump.
    if (drawer && drawer->encodingToFile() && first && first->pts != AV_NOPTS_VALUE)
        return first->pts / 1000;
    return clock();
}

// Skips the cap rows that stay uncorrected: with 9 cap rows of 10 columns, 9 - 4 = 5 rows or 50
// vertices. The value comes from lens 0's sphere but is used for either lens, so both meshes need
// the same cap layout.
int LiveStitchCorrector::firstCorrectedVertex() const
{
    SphereVertexBuffer *vb = sphereOf(controller, 0);
    if (!vb)
        return 0;
    return (vb->capRows - vb->capRows / 2) * vb->columns;
}

bool LiveStitchCorrector::readStripe(StripeRenderController *stripe, int width, int height, cv::Mat &out)
{
    out = cv::Mat();
    if (!stripe)
        return false;
    stripe->renderStripe();
    const uint8_t *luma = stripe->lumaBuffer();
    // A failed read-back (no context, allocation failure) gives no picture.
    if (!luma || stripe->stripeWidth() != width || stripe->stripeHeight() != height)
        return false;
    // This is a header over the stripe's own memory, not a copy. The blur in analyseStripes()
    // writes into that memory, which is why the const is cast away.
    out = cv::Mat(height, width, CV_8UC1, const_cast<uint8_t *>(luma));
    return true;
}

bool LiveStitchCorrector::drawStripePair(StripeRenderController *a, StripeRenderController *b, Framebuffer *target)
{
    // Stripes on targets of their own draw as they are read.
    if (!target)
        return a && b;
    // Both must have drawn, or a shared target holds an older picture.
    return a && b && a->renderStripe() && b->renderStripe();
}

bool LiveStitchCorrector::takeStripePair(StripeRenderController *a, StripeRenderController *b, Framebuffer *target,
                                         int width, int height, cv::Mat &outA, cv::Mat &outB)
{
    // Without a shared target nothing has been drawn yet; readStripe() draws and reads each stripe
    // in turn.
    if (!target)
        return readStripe(a, width, height, outA) && readStripe(b, width, height, outB);
    outA = cv::Mat();
    outB = cv::Mat();
    if (!a || !b)
        return false;
    // One read-back fetches both pictures, and each stripe then takes its part of the same memory.
    // Both must have been drawn into the target before this point.
    const uint8_t *memory = target->readBack(0);
    a->takeReadBack(memory);
    b->takeReadBack(memory);
    if (!a->lumaBuffer() || !b->lumaBuffer() || a->stripeWidth() != width || a->stripeHeight() != height
        || b->stripeWidth() != width || b->stripeHeight() != height)
        return false;
    outA = cv::Mat(height, width, CV_8UC1, const_cast<uint8_t *>(a->lumaBuffer()));
    outB = cv::Mat(height, width, CV_8UC1, const_cast<uint8_t *>(b->lumaBuffer()));
    return true;
}

// Draws and reads the high pair in one go, whereas processFrameAt() draws the low pair as well
// before it reads anything.
bool LiveStitchCorrector::readHighStripes(cv::Mat &lens0, cv::Mat &lens1)
{
    return drawStripePair(stripeHigh0.get(), stripeHigh1.get(), highPair.get())
        && takeStripePair(stripeHigh0.get(), stripeHigh1.get(), highPair.get(), stripeWidth, stripeHeight, lens0,
                          lens1);
}

void LiveStitchCorrector::processFrame()
{
    processFrameAt(clock());
}

// Positions 0 to L - 1 are the steps of the scheme, -1 stands before the first, L is its end and L
// + 1 the pause. A '0' in the scheme is a skip frame, any other character an analysis frame.
// Warm-up frames are analysed without moving the position.
void LiveStitchCorrector::processFrameAt(qint64 now)
{
    lastFrameKind = StitchFrameKind::Off;
    lastReadBackMs = 0.0;
    if (!stitchingEnabled && !colorCorrectionEnabled)
        return;
    if (processedFrames < kWarmUpFrames)
        ++processedFrames;
    const bool warming = isWarmingUp();
    const int L = process_scheme.size();
    bool analysis = true, idle = false;
    if (!warming) {
        if (schemePosition > L + 1 || schemePosition < -1)
            schemePosition = -1;
        int p;
        // A single run goes through the scheme once and then stays at L, which counts as idle.
        if (stitchOnce) {
            if (schemePosition < L) {
                ++schemePosition;
                p = schemePosition;
            } else {
                p = L;
            }
        } else if (stitch_interval <= 0) {
            // Without a pause the steps repeat directly: for L = 4, position -1 gives 4 % 4 = 0
            // and position 3 gives 8 % 4 = 0.
            schemePosition = (L + 1 + schemePosition) % L;
            p = schemePosition;
        } else {
            // With L = 4 and an interval of 500, four frames run the steps, the fifth starts the
            // pause at its time t, and the first frame at t + 500 or later runs step 0 again.
            if (schemePosition < L)
                ++schemePosition;
            p = schemePosition;
            // A clock that went back (a seek, a video starting again, a
            // change of clock) ends the pause rather than stretching it.
            if (p == L) {
                pauseStart = now;
                schemePosition = p = L + 1;
            } else if (p == L + 1 && (now - pauseStart >= stitch_interval || now < pauseStart)) {
                schemePosition = p = 0;
            }
        }
        if (p >= L) {
            idle = true;
            analysis = false;
        } else {
            analysis = process_scheme.at(p) != QLatin1Char('0');
        }
    }
    lastFrameKind = idle ? StitchFrameKind::Idle : analysis ? StitchFrameKind::Analysis : StitchFrameKind::Skip;

    const int n = sectorsCount;
    // Moves on by one on idle and skip frames too; analyseStripes() uses it to choose which
    // sectors have their turn.
    sectorRotation = (n + 1 + sectorRotation) % n;
    updateSectorVisibility();

    // The low stripes feed the shift check of analysis frames and the
    // colour statistics. With alignment on, colours reach the meshes only
    // on the frames whose corrections are current (idle and skip frames keep
    // the vertices as they are), and the statistics are made afresh from
    // each frame's stripes: a frame that would throw them away draws nothing.
    StripeStep step;
    step.analyse = analysis && stitchingEnabled;
    step.colours = colorCorrectionEnabled && (!stitchingEnabled || correctionsCurrent());
    step.warming = warming;
    // The step analyses the stripes of the set it uploads, whatever the
    // view plays by, so the seam drawn with a set is the one measured on
    // it, as in a conversion. Both pairs are drawn before either is read
    // back: one wait for the drawing instead of two.
    QElapsedTimer readTimer;
    readTimer.start();
    drawStripes(step, true, true);
    takeStripes(step, true, true);
    lastReadBackMs = double(readTimer.nsecsElapsed()) / 1e6;
    analyseStripes(step);
}

void LiveStitchCorrector::drawStripes(StripeStep &step, bool high, bool low)
{
    // The flags choose the pairs, and the step records whether the drawing worked, so
    // takeStripes() needs the same step afterwards.
    if (high && step.analyse) {
        step.highDrawn = drawStripePair(stripeHigh0.get(), stripeHigh1.get(), highPair.get());
        highReadBacks += 2;
    }
    if (low && (step.analyse || step.colours)) {
        step.lowDrawn = drawStripePair(stripeLow0.get(), stripeLow1.get(), lowPair.get());
        lowReadBacks += 2;
    }
}

void LiveStitchCorrector::takeStripes(StripeStep &step, bool high, bool low)
{
    if (high && step.analyse
        && !(step.highDrawn
             && takeStripePair(stripeHigh0.get(), stripeHigh1.get(), highPair.get(), stripeWidth, stripeHeight,
                               highStripe0, highStripe1))) {
        // Clearing the flag leaves the colour statistics possible from the low pair. It also keeps
        // this frame from being counted a second time below.
        step.analyse = false;
        ++skippedAnalyses;
    }
    if (!low || !(step.analyse || step.colours))
        return;
    step.lowTaken = step.lowDrawn
        && takeStripePair(stripeLow0.get(), stripeLow1.get(), lowPair.get(), stripeWidthLow, stripeHeightLow,
                          lowStripe0, lowStripe1);
    if (step.lowTaken) {
        step.rgb0 = stripeLow0->rgbBuffer();
        step.rgb1 = stripeLow1->rgbBuffer();
    }
    // Without both low stripes there is nothing to compare this frame.
    if (!step.lowTaken && step.analyse)
        ++skippedAnalyses;
}

void LiveStitchCorrector::analyseStripes(const StripeStep &step)
{
    // The low pair is needed for both jobs, so without it the previous corrections stay as they
    // are, even if the high pair was read.
    if (!step.lowTaken)
        return;
    const bool analyse = step.analyse;
    const bool coloursUsed = step.colours;
    const bool warming = step.warming;
    const int n = sectorsCount;
    if (analyse) {
        // The blur must come before detection: the keypoints' patches are views into these stripes
        // and take their statistics from the blurred pixels.
        cv::GaussianBlur(highStripe0, highStripe0, cv::Size(3, 3), 3.0, 3.0, cv::BORDER_REFLECT_101);
        cv::GaussianBlur(highStripe1, highStripe1, cv::Size(3, 3), 3.0, 3.0, cv::BORDER_REFLECT_101);
        if (keypointProcessing) {
            detector->detect(highStripe0, keypoints0);
            detector->detect(highStripe1, keypoints1);
            matches.clear();
            // match() appends to these lists, and the entries are positions in matches, so both
            // are emptied together.
            for (auto &list : sectorMatches)
                list.clear();
            matcher->match(keypoints0, keypoints1, matches);
        }
        for (StitchSector &s : sectors)
            s.processed = false;
        std::vector<int> selected;
        const int every = sector_step;
        for (int m = 0; m < n; ++m) {
            if (!(sectors[size_t(m)].visible || warming))
                continue;
            // Spreads the work over several frames: with a step of 3, rotation 0 takes sectors 2,
            // 5, 8 and so on, rotation 1 takes 1, 4, 7, and rotation 2 takes 0, 3, 6. Warm-up
            // takes them all, visible or not.
            if (every <= 1 || warming || (sectorRotation + m + every) % every == every - 1)
                selected.push_back(m);
        }
        shiftCalculator->processSectors(selected);
        updateMeshCorrections();
    }

    if (coloursUsed) {
        const uint8_t *c0 = step.rgb0;
        const uint8_t *c1 = step.rgb1;
        if (c0 && c1) {
            lowColorStripe0 = cv::Mat(stripeHeightLow, stripeWidthLow, CV_8UC3, const_cast<uint8_t *>(c0));
            lowColorStripe1 = cv::Mat(stripeHeightLow, stripeWidthLow, CV_8UC3, const_cast<uint8_t *>(c1));
            matchSectorColors(lowColorStripe0, lowColorStripe1, stitchingEnabled);
        }
    }
}

// Turns each sector's smoothed shift into texture offsets for the band around the seam, averages
// them along the first band row, repeats that row down the band and fades it out over the inner
// cap rows. The order matters, as each stage reads the result of the one before.
void LiveStitchCorrector::updateMeshCorrections()
{
    groupSectors();
    const int n = sectorsCount;
    for (int lens = 0; lens < 2; ++lens) {
        SphereVertexBuffer *vb = sphereOf(controller, lens);
        if (!vb)
            continue;
        const int A = vb->columns, B = vb->capRows, C = vb->bandRows, S = std::max(1, vb->bandSubdivision);
        // Subdivision adds vertices between the columns: 5 columns split in 2 give 4 * 2 + 1 = 9
        // per band row. With 5 cap rows and 3 band rows, G is 10, the total is 10 + 27 = 37 and
        // the first corrected vertex is 15.
        const int W = (A - 1) * S + 1;
        const int G = A * (B / 2);
        const int total = G + C * W;
        const int first = (B - B / 2) * A;
        std::vector<VertexShift> &shifts = vertexShifts[lens];
        // A mesh too small for this layout gets an empty list, which makes
        // applyVertexCorrections() leave its texture offsets alone.
        if (A < 2 || first + total > vb->vertexCount()) {
            shifts.clear();
            continue;
        }
        // The cached angles and sectors belong to one mesh layout.
        if (int(shifts.size()) != total || m_shiftLayout[lens][0] != vb->vertexCount()
            || m_shiftLayout[lens][1] != first) {
            shifts.assign(size_t(total), VertexShift());
            for (int i = 0; i < total; ++i) {
                const Vertex &v = vb->vertices[size_t(first + i)];
                VertexShift &r = shifts[size_t(i)];
                r.phi = v.phi;
                r.theta = v.theta;
                int s = int(v.phi * float(n) / float(2.0 * kPi));
                // An angle of a full turn would give n, hence the clamp. Lens 0 counts the sectors
                // the other way round: with 36 sectors, phi = 1 is 5.73, so sector 5 for lens 1
                // and 35 - 5 = 30 for lens 0.
                s = std::clamp(s, 0, n - 1);
                r.sectorIndex = lens == 0 ? n - 1 - s : s;
            }
            m_shiftLayout[lens][0] = vb->vertexCount();
            m_shiftLayout[lens][1] = first;
        }
        const Semisphere lensRecord = controller->lensParameters(lens);
        const float factor = vb->thetaFactor;
        std::vector<QVector2D> raw(size_t(C * W));
        std::vector<QVector2D> rawPixels(size_t(C * W));
        for (int i = G; i < total; ++i) {
            VertexShift &r = shifts[size_t(i)];
            const StitchSector &sec = sectors[size_t(r.sectorIndex)];
            // Each lens takes half of the shift between the two pictures.
            r.dx = -0.5f * sec.smoothShiftX;
            r.dy = -0.5f * sec.smoothShiftY;
            r.dPhi = r.dy * float(2.0 * kPi) / float(stripeHeight);
            // The margin is taken off because the stripes overlap by it on both sides. With a band
            // of 20 degrees on 200 columns and a margin of 2, a shift of -40 gives dx = 20, that
            // is 2 degrees, minus 2 is 0: no correction.
            r.dTheta = r.dx * (bandEnd - bandStart) / float(stripeWidth) - bandMargin * float(kPi) / 180.0f;
            // A fixed sector replaces the angle across the seam; the one along it still comes from
            // the measurement.
            if (!static_stitch.isEmpty() && r.sectorIndex < static_stitch.size()
                && !static_stitch.at(r.sectorIndex).free)
                r.dTheta = -static_stitch.at(r.sectorIndex).derived;
            const QVector2D a0 = mapMeshAngles(QVector2D(r.phi, r.theta));
            const QVector2D a1 = mapMeshAngles(QVector2D(r.phi + r.dPhi, r.theta + r.dTheta));
            const QVector4D t0 = projectToLens(a0.x(), factor * a0.y(), lensRecord);
            const QVector4D t1 = projectToLens(a1.x(), factor * a1.y(), lensRecord);
            // The correction is the distance in the lens picture between where the vertex samples
            // now and where the shifted angles would.
            raw[size_t(i - G)] = QVector2D(t0.x() - t1.x(), t0.y() - t1.y());
            rawPixels[size_t(i - G)] = QVector2D(r.dx, r.dy);
        }
        // The averaging window is 3 columns wide, or 5 from 140 mesh columns on: 139 * 0.5 / 35 is
        // 1.99, cut to 1.
        const int rad = std::clamp(int(float(A) * 0.5f / 35.0f), 1, 2);
        for (int j = 0; j < C * W; ++j) {
            VertexShift &r = shifts[size_t(G + j)];
            if (j < W) {
                QVector2D uv, px;
                for (int k = j - rad; k <= j + rad; ++k) {
                    // The window wraps round the circle: with W = 9 and a radius of 1, column 0
                    // averages columns 8, 0 and 1.
                    const int c = ((k % W) + W) % W;
                    uv += raw[size_t(c)];
                    px += rawPixels[size_t(c)];
                }
                r.uvCorrection = uv / float(2 * rad + 1);
                r.dx = px.x() / float(2 * rad + 1);
                r.dy = px.y() / float(2 * rad + 1);
            } else {
                // Lower band rows repeat the first row's averaged offset, so it must be finished
                // first; row order guarantees that.
                r.uvCorrection = shifts[size_t(G + j % W)].uvCorrection;
            }
        }
        const int half = B / 2;
        for (int t = 0; t < half; ++t) {
            // With half = 4 the squared factors are 0, 1/16, 1/4 and 9/16, so the offset grows
            // gently up to the full one in the first band row. Column c of the cap meets column c
            // * S of the subdivided band.
            const float f = float(t) / float(half);
            for (int c = 0; c < A; ++c) {
                VertexShift &r = shifts[size_t(t * A + c)];
                r.fade = true;
                r.uvCorrection = f * f * shifts[size_t(G + c * S)].uvCorrection;
            }
        }
    }
}

// processFrameAt() asks this to decide on colour statistics and applyVertexCorrections() to decide
// on writing, so both agree on the frame. It depends on the position set for the current frame.
bool LiveStitchCorrector::correctionsCurrent() const
{
    if (isWarmingUp())
        return true;
    const int L = process_scheme.size();
    return schemePosition >= 0 && schemePosition < L && process_scheme.at(schemePosition) != QLatin1Char('0');
}

void LiveStitchCorrector::applyVertexCorrections(Vertex *vertices, int count, int lens)
{
    if (!vertices || count <= 0 || lens < 0 || lens > 1)
        return;
    if (!stitchingEnabled && !colorCorrectionEnabled)
        return;
    // Idle and skip frames keep the corrections the vertices have.
    if (stitchingEnabled && !correctionsCurrent())
        return;
    if (colorCorrectionEnabled)
        applyColorCorrection(vertices, count, lens);
    if (stitchingEnabled) {
        const std::vector<VertexShift> &shifts = vertexShifts[lens];
        const int first = firstCorrectedVertex();
        // Offsets computed for a mesh of another size would land on the wrong vertices, so they
        // wait until updateMeshCorrections() has rebuilt them. Colours have been written by then.
        if (shifts.empty() || m_shiftLayout[lens][0] != count)
            return;
        for (size_t i = 0; i < shifts.size() && first + int(i) < count; ++i) {
            Vertex &v = vertices[size_t(first) + i];
            v.texCoordCorr[0] = shifts[i].uvCorrection.x();
            v.texCoordCorr[1] = shifts[i].uvCorrection.y();
        }
    }
}

void LiveStitchCorrector::applyColorCorrection(Vertex *vertices, int count, int lens)
{
    const int n = sectorsCount;
    const std::vector<SectorColor> &colours = smoothColors[lens];
    if (int(colours.size()) != n || n < 1)
        return;
    const double rps = rowsPerSectorLow;
    const Semisphere &record = lenses[lens];
    // Ordered blue, green, red like the colour statistics, so index x means the same channel in
    // both.
    const float multiplier[3] = {record.b, record.g, record.r};
    for (int i = 0; i < count; ++i) {
        Vertex &v = vertices[i];
        // The vertex's angle counted in sectors, from 0 to n over the full turn.
        const float pos = float(double(float(stripeHeightLow) * v.phi) * 0.5 / kPi / rps);
        float d;
        int c;
        if (lens == 1) {
            d = pos;
            c = std::min(int(std::floor(pos)), n - 1);
        } else {
            // Lens 0 is mirrored, as in updateMeshCorrections(): with 36 sectors, a position of
            // 5.73 becomes 30.27 in sector 30.
            d = float(n) - pos;
            c = std::max(int(float(n - 1) - std::floor(pos)), 0);
        }
        c = std::clamp(c, 0, n - 1);
        int k;
        // The second sector is the neighbour on the side of the centre where the vertex lies,
        // wrapping round at both ends.
        if (d < float(c) + 0.5f) {
            k = c - 1;
            if (k < 0)
                k = n - 1;
        } else {
            k = c + 1;
            if (k >= n)
                k = 0;
        }
        // Linear blend between sector centres: at 5.73 the centre of sector 5 is 0.23 away, so
        // sector 5 counts 0.77 and sector 6 counts 0.23. Colours then change without a step at
        // sector borders.
        const float I = 1.0f - std::fabs(d - (float(c) + 0.5f));
        const float J = 1.0f - I;
        float h = 1.0f;
        if (v.theta < bandStart) {
            // Fades the sector colours out towards the middle of the lens: at 0.75 of bandStart t
            // is 0.45 and h about 0.2, and below about 0.55 of it h is 0, which leaves a gain of 1
            // and no offset from the sectors.
            const float t = (v.theta / bandStart) * 2.2f - 1.2f;
            h = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t * t;
        }
        const float a0 = 0.9f * bandStart;
        const float u = float((v.theta - a0) / (bandEnd - a0));
        // A smooth step from about 1 at 0.9 * bandStart to nearly the full vignetting at bandEnd;
        // halfway, a value of 1.1 gives 1.05.
        const float K =
            float(1.0 + (colours[size_t(c)].vignetting - 1.0) / (1.0 + std::exp(-6.0 * (2.0 * double(u) - 1.0))));
        for (int x = 0; x < 3; ++x) {
            const float gain =
                float(((colours[size_t(c)].gain[x] * I + colours[size_t(k)].gain[x] * J - 1.0) * h + 1.0) * K)
                * multiplier[x];
            const float offset = float((colours[size_t(c)].offset[x] * I + colours[size_t(k)].offset[x] * J) * h * K);
            // Blue, green, red statistics into the red, green, blue fields.
            v.correction_coef[2 - x] = std::isfinite(gain) ? gain : 1.0f;
            v.correction_shift[2 - x] = std::isfinite(offset) ? offset : 0.0f;
        }
    }
}

void LiveStitchCorrector::setStitchThetaFactor(float factor)
{
    for (StripeRenderController *s : {stripeHigh0.get(), stripeHigh1.get(), stripeLow0.get(), stripeLow1.get()}) {
        if (!s)
            continue;
        // The stripes' meshes were built with the old factor, so each is asked to rebuild.
        s->setStitchThetaFactor(factor);
        s->requestMeshRebuild();
    }
}

void installLiveStitching()
{
    DynamicStitchCorrector2::setFactory([](RenderController *owner, BaseDrawer *drawer, DynamicStitchSettings *settings,
                                           CorrectionParams *params) -> DynamicStitchCorrector2 * {
        auto *twoLens = dynamic_cast<SemispheresRenderController *>(owner);
        // Null means that this controller gets no live corrector: it must drive two lenses, and
        // both parts must have sphere meshes, which the correction layout is computed from.
        if (!twoLens || !sphereOf(twoLens, 0) || !sphereOf(twoLens, 1))
            return nullptr;
        return new LiveStitchCorrector(twoLens, drawer, settings, params);
    });
}
