#pragma once

#include "render/Framebuffer.h"
#include "render/RenderController.h"

#include <QString>
#include <QVector2D>
#include <map>
#include <memory>
#include <vector>

class ShaderInstance;
class SphereVertexBuffer;

// Which pictures a stripe makes. The grey picture of a colour-only stripe
// is derived from its colour read-back (same weights as the grey pass).
enum class StripePasses { Both, LumaOnly, ColourOnly };

// The grey pass writes the same value into every channel of a four-channel
// target; reading the red one gives it unchanged (a luminance read of a
// colour texture may sum the channels).
inline void useGreyPassFormat(Framebuffer &target)
{
    target.setFormat(GL_RGBA, GL_RED, GL_UNSIGNED_BYTE, 1);
}

// The programs stripes draw with, one per set of defines, shared by all the
// stripes of a corrector: the software renderer keeps compiled code and
// tables per linked program, so four stripes with one program each held
// four copies of the same one. A stripe sets every uniform it depends on
// (camera, lens border, colour matrices, picture layout) before each draw.
// Render thread only, with the view's context current; outlives its stripes.
class StripePrograms {
public:
    StripePrograms();
    ~StripePrograms();
    StripePrograms(const StripePrograms &) = delete;
    StripePrograms &operator=(const StripePrograms &) = delete;

    // The built program for `defines` (empty: the general lens program),
    // made at the first request; null when it does not build (not tried
    // again).
    ShaderInstance *program(const QString &defines);
    int builtCount() const;

private:
    std::map<QString, std::unique_ptr<ShaderInstance>> m_programs;
};

// One lens's overlap band unrolled into a flat stripe (rows along the seam,
// azimuth 0..2pi; columns across it, thetaFrom..thetaTo), drawn from the
// lens texture of the two-lens strategy into two off-screen targets and read
// back: grey (one byte per pixel) and colour (blue, green, red). Render
// thread only, with the view's context current.
class StripeRenderController : public RenderController {
public:
    // Draws with programs from `programs` (null: a set of its own).
    StripeRenderController(BaseDrawer *drawer, float thetaFrom, float thetaTo, int width, int height, int meshColumns,
                           int meshRows, StripePrograms *programs = nullptr);
    ~StripeRenderController() override;

    void setLens(RenderController *source, int lens);
    void useTextureController(TextureController *tc);
    void setStitchThetaFactor(float factor);
    void setTexCoordCorrections(const QVector<QVector2D> &corrections);
    // Drops the stripe's own targets; the next draw without a shared target
    // makes them again at the stripe's size.
    void resizeFramebuffers();
    void setPasses(StripePasses p) { passes = p; }
    // Draws into rows [row, row + height) of a target shared with other
    // stripes instead of reading back on its own (one read-back for all of
    // them saves a pipeline flush per stripe); the owner reads the target
    // back and hands the memory over with takeReadBack. Null: own targets.
    void setSharedTarget(Framebuffer *target, int row);
    // The shared target's read-back (null when it failed).
    void takeReadBack(const uint8_t *targetMemory);
    // RenderController::render, telling whether the stripe was drawn (it is
    // not without a view or a lens picture).
    bool renderStripe();
    void updateLensMesh(int part, int frameWidth, int frameHeight) override;

    // Memory of the last read-backs, null when the last one failed.
    const uint8_t *rgbBuffer() const { return m_rgb; }
    const uint8_t *lumaBuffer() const { return m_luma; }

    int stripeWidth() const { return width; }
    int stripeHeight() const { return height; }
    float bandFrom() const { return thetaFrom; }
    float bandTo() const { return thetaTo; }
    int lens() const { return lensIndex; }
    SphereVertexBuffer *mesh() const;
    // The program of the last draw (null before it).
    ShaderInstance *program() const { return m_program; }

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override;
    void createVertexBuffers() override;
    void createShaders() override;
    void createExtras() override {}
    void applyCamera() override;
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

private:
    void renderAndReadBack();
    // The stripe's own targets for the passes asked, made when missing.
    bool ownTargetsReady(bool luma, bool colour);
    // One draw into the bound target with the program for a grey or a
    // colour picture (see chooseProgram); false without a program.
    bool drawPass(bool grey);
    // Takes the program trimmed to what a stripe draws (opaque, neutral
    // colour, the one picture layout the lens texture holds; for a grey
    // stripe of a 4:2:0 picture, its luma plane alone), or the general one
    // where that does not build.
    ShaderInstance *chooseProgram(const TextureController *texture, bool grey);
    void deriveLuma();

    // ---- Render thread ----
    int frameWidth = 0;
    int frameHeight = 0;
    int width = 0;
    int height = 0;
    float thetaFrom = 0.0f;
    float thetaTo = 0.0f;
    int meshColumns = 70;
    int meshRows = 8;
    int lensIndex = 0;
    StripePasses passes = StripePasses::Both;
    std::unique_ptr<FramebufferRGB> colorFramebuffer;
    std::unique_ptr<FramebufferYUV> lumaFramebuffer;
    Framebuffer *sharedTarget = nullptr;
    int sharedRow = 0;
    const uint8_t *m_rgb = nullptr;
    const uint8_t *m_luma = nullptr;
    std::vector<uint8_t> m_derivedLuma;
    bool m_drawn = false;
    std::unique_ptr<StripePrograms> m_ownPrograms;
    StripePrograms *m_programs = nullptr;
    ShaderInstance *m_program = nullptr; // borrowed from m_programs
};
