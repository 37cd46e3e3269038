// The drawer's side of the off-screen strategies: what they ask of the
// player item while they read pictures back.
#include "player/GLDrawer.h"

#include "media/encoder/EncoderController.h"
#include "player/GLItem.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/UnwrapBuilders.h"

bool GLDrawer::viewEncoding() const
{
    // The source shown before an output's own opens is not encoded: its
    // picture would open the output before the input's streams are known
    // (no sound) and take the place of the input's first picture.
    return m_item && m_item->viewEncoding() && !m_item->outputAwaitsSource();
}

bool GLDrawer::viewOutputInTransition() const
{
    // A stop ends the render, but not a pass already under way.
    return m_item && ((m_item->viewEncoding() && m_item->outputAwaitsSource()) || m_item->isRenderStopped());
}

bool GLDrawer::encodingToFile() const
{
    return viewEncoding() && !m_item->liveOutput();
}

bool GLDrawer::frameEncodingPending() const
{
    return m_item && EncoderController::instance()->encodingRequested();
}

std::unique_ptr<RenderController> GLDrawer::createPanoController(const UnwrapSettings &unwrap, int renderType)
{
    if (!unwrap.enabled)
        return std::make_unique<SemispheresRenderController>(this, false, false);
    switch (unwrap.class_) {
    case 0: return std::make_unique<SemispheresUnwarpRenderController>(this, unwrap.width, unwrap.height, renderType);
    case 2:
        return std::unique_ptr<RenderController>(
            unwrap.unsharp ? createSharpenedUnwrapController<FramebufferRenderController_YUV>(renderType, 0)
                           : createUnwrapController<FramebufferRenderController_YUV>(renderType, 1, false, true));
    case 3:
        return std::unique_ptr<RenderController>(
            unwrap.unsharp ? createSharpenedUnwrapController<FramebufferRenderController_NV12>(renderType, 0)
                           : createUnwrapController<FramebufferRenderController_NV12>(renderType, 1, false, true));
    default:
        return std::unique_ptr<RenderController>(
            unwrap.unsharp ? createSharpenedUnwrapController<FramebufferRenderController>(renderType, 0)
                           : createUnwrapController<FramebufferRenderController>(renderType, 0, false, true));
    }
}
