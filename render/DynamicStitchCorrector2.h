#pragma once

#include <QVector>
#include <functional>

extern "C" {
struct AVFrame;
}

class BaseDrawer;
class RenderController;
struct CorrectionParams;
struct DynamicStitchSettings;
struct Vertex;

// Seam alignment and colour matching of the two-lens view. The two-lens
// strategy creates one lazily, runs it once per presented frame set and lets
// it rewrite the correction fields of its sphere meshes. Everything runs on
// the render thread.
class DynamicStitchCorrector2 {
public:
    virtual ~DynamicStitchCorrector2() = default;

    // Copies the drawer source's stitching state and lens geometry; called
    // before every processing step.
    virtual void syncWithSource(BaseDrawer *drawer) = 0;
    // One alignment / colour-statistics step; the corrector decides itself
    // whether this frame set is worked on.
    virtual void processFrame(const QVector<AVFrame *> &frames) = 0;
    virtual void setStitchThetaFactor(float factor) = 0;
    // Writes correction_coef / correction_shift / texCoordCorr of a lens mesh.
    virtual void applyVertexCorrections(Vertex *vertices, int count, int lensIndex) = 0;
    // The player's stitch-quality presets: the matches, scheme, step,
    // interval and visibility switch of `settings` replace the corrector's.
    virtual void updateStitchSettings(const DynamicStitchSettings &settings) { (void)settings; }
    // Still in the first steps after an open, which work on every set they
    // are handed: the view's costliest sets. False where nothing is done.
    virtual bool warmingUp() const { return false; }

    using Factory = std::function<DynamicStitchCorrector2 *(RenderController *, BaseDrawer *, DynamicStitchSettings *,
                                                            CorrectionParams *)>;

    // A corrector for the strategy, or null when this build carries no seam
    // correction (the view then plays unstitched; that is logged once per
    // process). The settings and parameters stay owned by the source.
    static DynamicStitchCorrector2 *create(RenderController *owner, BaseDrawer *drawer, DynamicStitchSettings *settings,
                                           CorrectionParams *params);
    // Replaces the implementation create() returns (null restores the
    // default). Lets the seam correction plug in, and tests observe calls.
    static void setFactory(Factory factory);
};
