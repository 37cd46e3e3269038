/*
 * Holds a view's state and hands it to the first viewport's camera; further viewports are only
 * stored here. refreshCamera goes through the virtual updateCamera, so a subclass can replace the
 * push.
 */
#include "render/BaseDrawer.h"

#include "render/ShaderInstance.h"

#include "render/Viewport.h"

BaseDrawer::BaseDrawer(int viewType, QObject *parent)
    : QObject(parent)
    , m_source(Source::placeholder())
    , m_viewType(viewType)
{
    // A copy taken once: replacing m_source later leaves m_up as it was.
    if (m_source)
        m_up = m_source->up;
}

BaseDrawer::~BaseDrawer() = default;

void BaseDrawer::addViewport(Viewport *viewport)
{
    m_viewports.append(viewport);
}

void BaseDrawer::applyViewport()
{
    if (!m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->apply();
}

void BaseDrawer::refreshCamera()
{
    if (!m_viewports.isEmpty())
        updateCamera();
}

void BaseDrawer::updateCamera()
{
    if (m_viewports.isEmpty() || !m_viewports.first())
        return;
    ViewportCamera &camera = m_viewports.first()->camera;
    camera.up = m_up;
    camera.zoom = m_zoom;
    camera.updateMatrices(m_phi, m_theta, m_roll, m_translation);
}

QMatrix4x4 BaseDrawer::unwrapRotation() const
{
    if (!m_source)
        return unwrapInitialRotation(Source().up, 0.0f);
    const ProfilePtr profile = m_source->currentProfile();
    // Uses the source's own up vector, not m_up, and a phi of 0 without a profile.
    return unwrapInitialRotation(m_source->up, profile ? profile->camera.phi : 0.0f);
}
