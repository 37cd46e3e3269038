#pragma once

#include "render/DynamicStitchCorrector2.h"
#include "render/Framebuffer.h"
#include "stitching/Stitcher.h"

#include <QVector2D>
#include <functional>
#include <memory>
#include <vector>

class SemispheresRenderController;
class StripePrograms;
class StripeRenderController;

// Per corrected vertex of a lens mesh: the sector's shift and the texture
// coordinate correction it turns into.
struct VertexShift {
    float dx = 0.0f; // high-stripe pixels across the seam
    float dy = 0.0f; // along it
    float dPhi = 0.0f;
    float dTheta = 0.0f;
    QVector2D uvCorrection;
    int sectorIndex = 0;
    float phi = 0.0f;
    float theta = 0.0f;
    float reserved = 0.0f;
    bool fade = false;
};

// What one processFrame did, for callers that account for its cost.
enum class StitchFrameKind { Off, Analysis, Skip, Idle };

// Hook through which sphere angles reach the lens projection; identity.
QVector2D mapMeshAngles(QVector2D angles);

// The live seam corrector of the two-lens strategy: renders both lenses'
// overlap bands into stripes every frame set, aligns them sector by sector
// on analysis frames and matches their colours, and writes the result into
// the sphere meshes' correction fields. Render thread only, with the view's
// context current; made and deleted there by the strategy.
class LiveStitchCorrector : public DynamicStitchCorrector2, public Stitcher {
public:
    LiveStitchCorrector(SemispheresRenderController *controller, BaseDrawer *drawer,
                        const DynamicStitchSettings *settings, const CorrectionParams *params);
    ~LiveStitchCorrector() override;

    void syncWithSource(BaseDrawer *drawer) override;
    void processFrame(const QVector<AVFrame *> &frames) override;
    void processFrame();
    void setStitchThetaFactor(float factor) override;
    void applyVertexCorrections(Vertex *vertices, int count, int lensIndex) override;
    void updateStitchSettings(const DynamicStitchSettings &settings) override;
    // A corrector switched off takes no steps, so it never leaves its
    // warm-up: it counts as done.
    bool warmingUp() const override { return (stitchingEnabled || colorCorrectionEnabled) && isWarmingUp(); }

    // Monotonic milliseconds the pause between cycles is measured with
    // (outside a conversion to a file, which takes the pictures' times);
    // replaceable so tests can move time.
    std::function<qint64()> clock;

    // ---- Results of the last processFrame (render thread) ----
    StitchFrameKind lastFrameKind = StitchFrameKind::Off;
    double lastReadBackMs = 0.0; // of which spent rendering and reading stripes
    int highReadBacks = 0;       // counters since construction
    int lowReadBacks = 0;
    int skippedAnalyses = 0; // analysis frames lost to a failed read-back

    float bandStart = 0.0f;
    float bandEnd = 0.0f;
    float bandMargin = 2.0f;
    std::vector<VertexShift> vertexShifts[2];
    // Shared by the four stripes; declared first, so it goes after them.
    std::unique_ptr<StripePrograms> stripePrograms;
    std::unique_ptr<StripeRenderController> stripeHigh0, stripeHigh1, stripeLow0, stripeLow1;
    // Both lenses' stripes of one resolution are drawn into one target and
    // read back together (grey for the high pair, colour for the low one).
    std::unique_ptr<FramebufferYUV> highPair;
    std::unique_ptr<FramebufferRGB> lowPair;
    // Draws and reads back both high stripes of the current frame (grey,
    // unsmoothed) without analysing them.
    bool readHighStripes(cv::Mat &lens0, cv::Mat &lens1);
    // First corrected vertex of the lens meshes.
    int firstCorrectedVertex() const;

private:
    // One frame of the schedule, its pause measured against `now` (ms).
    void processFrameAt(qint64 now);
    qint64 pauseClockOf(const QVector<AVFrame *> &frames) const;
    // What one step draws and uses: alignment, colours, whether the
    // warm-up's selection applies, and which stripe pairs got that far.
    struct StripeStep {
        bool analyse = false;
        bool colours = false;
        bool warming = false;
        bool highDrawn = false;
        bool lowDrawn = false;
        bool lowTaken = false;
        // The colour pair's pixels as read back.
        const uint8_t *rgb0 = nullptr;
        const uint8_t *rgb1 = nullptr;
    };
    // The grey (high) and colour (low) pairs the step needs.
    void drawStripes(StripeStep &step, bool high, bool low);
    // Reads the drawn pairs back into highStripe0/1 and lowStripe0/1; a
    // grey pair that did not come back takes the analysis off the step.
    void takeStripes(StripeStep &step, bool high, bool low);
    void analyseStripes(const StripeStep &step);
    bool readStripe(StripeRenderController *stripe, int width, int height, cv::Mat &out);
    bool drawStripePair(StripeRenderController *a, StripeRenderController *b, Framebuffer *target);
    bool takeStripePair(StripeRenderController *a, StripeRenderController *b, Framebuffer *target, int width,
                        int height, cv::Mat &outA, cv::Mat &outB);
    void updateMeshCorrections();
    void applyColorCorrection(Vertex *vertices, int count, int lens);
    bool correctionsCurrent() const;

    SemispheresRenderController *controller;
    BaseDrawer *drawer;
    qint64 pauseStart = 0;
    // Layout the shift lists were made for (vertex count, first vertex):
    // a mesh of another size gets new lists.
    int m_shiftLayout[2][2] = {{-1, -1}, {-1, -1}};
};

// Makes the two-lens strategy create a LiveStitchCorrector.
void installLiveStitching();
