#pragma once

#include "render/FramebufferRenderController.h"

// The drawer's view drawn twice, side by side, for a head-mounted display:
// each eye sees the inner strategy from a camera shifted sideways by half
// the configured eye offset. With the configuration's `distorted` flag the
// eyes are drawn straight into their halves; otherwise each eye is first
// rendered at 960 x 1080 and drawn into its half through the lens-warp
// output shader. Render thread only.
class OculusRenderController : public FramebufferRenderController {
public:
    explicit OculusRenderController(BaseDrawer *drawer);
    ~OculusRenderController() override;

protected:
    void draw() override;

private:
    enum Eye { LeftEye = 0, RightEye = 1 };
    void eyeViewport(Eye eye);
    void prepareEyeCamera();
    void directEyePass(Eye eye);
    void framebufferEyePass(Eye eye);
};
