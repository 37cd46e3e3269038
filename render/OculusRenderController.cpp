/*
 * Draws the inner strategy once per eye in each frame, the left eye first. For each eye draw()
 * stores the sideways shift in the drawer, and the eye pass then refreshes the camera from it, so
 * the shift has to be set before the pass starts. Both kinds of pass end by drawing into that
 * eye's half of the viewport.
 */
#include "render/OculusRenderController.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

OculusRenderController::OculusRenderController(BaseDrawer *d)
    : FramebufferRenderController(d, kHeadsetViewportWidth, kHeadsetViewportHeight, 0)
{}

OculusRenderController::~OculusRenderController() = default;

void OculusRenderController::draw()
{
    if (!innerController || !viewport)
        return;
    Config *config = Config::instance();
    // A zero or negative zoom counts as 1, which keeps the division below defined.
    const float zoom = viewport->camera.zoom > 0.0f ? viewport->camera.zoom : 1.0f;
    // Dividing by the zoom keeps the shift in proportion to the magnified view: an offset of 4 at
    // zoom 2 gives e = 1, so the eyes stand at +1 and -1.
    const float e = 0.5f * config->oculusOffset.load() / zoom;
    // The document's `distorted` flag is kept inverted, as "undistorted".
    const bool distorted = config->oculusUndistorted.load() == 0;
    if (drawer)
        drawer->m_translation = QVector3D(e, 0, 0);
    if (distorted)
        directEyePass(LeftEye);
    else
        framebufferEyePass(LeftEye);
    if (drawer)
        drawer->m_translation = QVector3D(-e, 0, 0);
    if (distorted)
        directEyePass(RightEye);
    else
        framebufferEyePass(RightEye);
}

void OculusRenderController::eyeViewport(Eye eye)
{
    auto *f = zd::gl();
    if (!f)
        return;
    // Fractions are cut off: a width of 1921 at x 0 gives two halves of 960 pixels, the right one
    // starting at x 960.
    const int half = int(float(viewport->width) * 0.5f);
    const int x = eye == LeftEye ? viewport->x : int(float(viewport->x) + float(viewport->width) * 0.5f);
    f->glViewport(x, viewport->y, half, viewport->height);
}

void OculusRenderController::prepareEyeCamera()
{
    // The eye's camera (its translation and the half-width aspect) must be
    // in place before the inner strategy takes its matrix, or each eye
    // would be drawn from the other eye's position of the frame before.
    viewport->camera.aspectFactor = 0.5f;
    if (drawer)
        drawer->refreshCamera();
    applyInnerCamera();
}

void OculusRenderController::directEyePass(Eye eye)
{
    prepareEyeCamera();
    eyeViewport(eye);
    drawInner();
}

void OculusRenderController::framebufferEyePass(Eye eye)
{
    prepareEyeCamera();
    renderInner(0);
    if (!outputShader)
        return;
    // From here on drawWithTarget samples the eye's picture instead of the mesh's own textures.
    setSourceTexture(texture(0), true);
    const auto scale = fullFrame ? std::make_pair(1.0f, 1.0f) : outputScale();
    const ViewportCamera &c = viewport->camera;
    // The vertical scale and pan change sign together, so that the pan keeps following the picture
    // once its vertical axis is turned over.
    outputShader->setAspectScaleShift(scale.first, -scale.second, c.zoom, c.panX, -c.panY);
    outputShader->a = 1.0f;
    setShaderOverride(outputShader.get());
    // Set after the off-screen rendering and right before the final draw, so that the quad lands
    // in this eye's half.
    eyeViewport(eye);
    drawWithTarget(GL_TEXTURE_2D);
}
