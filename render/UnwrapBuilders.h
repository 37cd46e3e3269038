/*
 * Assembles render controllers that take the configured unwrap width and height and hold an inner
 * controller together with its shader. The plain builder uses a semispheres mesh as the inner
 * part, and the sharpened builder nests the plain result inside a second controller. Both read the
 * settings at each call.
 */
#pragma once

// Definitions of the unwrap builders of BaseDrawer; include where a builder
// is used.
#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/FramebufferRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"

namespace zd::detail {

inline void attachInner(FramebufferRenderController *outer, RenderController *inner, ShaderInstance *shader)
{
    outer->setInnerController(inner, shader);
}

// The overload is picked at compile time from the builder's T, which lets one template body serve
// both outer types.
inline void attachInner(FramebufferRenderController_YUV *outer, RenderController *inner, ShaderInstance *shader)
{
    outer->setInnerController(inner, shader);
}

} // namespace zd::detail

template<class T>
T *BaseDrawer::createUnwrapController(int renderType, int colourMatrix, bool suppressStitching, bool fineMesh)
{
    const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    auto *inner = new SemispheresRenderController(this, true, fineMesh);
    inner->suppressStitching = suppressStitching;
    T *outer = new T(this, unwrap.width, unwrap.height, renderType);
    ShaderInstance *shader = createShader(5);
    if (auto *unwarp = dynamic_cast<UnwarpShader *>(shader))
        unwarp->setRotationMatrix(unwrapRotation());
    // A null shader skips this set-up, but the inner controller is attached all the same.
    if (shader) {
        shader->rgbTexture = 1.0f;
        shader->setAspectScaleShift(1, 1, 1, 0, 0);
        shader->setColorMatrices({colourMatrix});
    }
    zd::detail::attachInner(outer, inner, shader);
    return outer;
}

template<class T> T *BaseDrawer::createSharpenedUnwrapController(int renderType, int colourMatrix)
{
    const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    auto *inner = createUnwrapController<FramebufferRenderController>(3, colourMatrix, false, true);
    T *outer = new T(this, unwrap.width, unwrap.height, renderType);
    auto *shader = new PlainShader(true, false);
    // colourMatrix goes to the inner pass alone; this second pass gets 0.
    shader->setColorMatrices({0});
    shader->setAspectScaleShift(1, 1, 1, 0, 0);
    // The first two values are one texel in texture coordinates, so a width of 2000 gives 0.0005.
    // The test keeps an empty size from dividing by zero.
    if (unwrap.width > 0 && unwrap.height > 0)
        shader->setSharpenParams(1.0f / float(unwrap.width), 1.0f / float(unwrap.height), 5.0f);
    shader->rgbTexture = 1.0f;
    zd::detail::attachInner(outer, inner, shader);
    return outer;
}
