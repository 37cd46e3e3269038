// Lens profiles and stream metadata: the view a profile asks for, profiles
// detected in the picture or carried in the stream, and the item's default
// profile for sources that bring none. Render thread.
#include "core/Config.h"
#include "lensdetect/ProfileDetector.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/RenderController.h"

#include <QDebug>
#include <cmath>

namespace {

bool isBuiltinViewless(const ProfilePtr &p)
{
    return !p || p == Profile::defaultProfile() || p->name == Profile::builtinEmbedded()->name
        || p->name == Profile::builtinAutoDetect()->name;
}

} // namespace

void GLDrawer::applyProfileView()
{
    if (!m_source)
        return;
    const ProfilePtr p = m_source->currentProfile();
    const double k = M_PI / 180.0;
    m_phi = float(p->camera.phi * k);
    m_theta = float(p->camera.theta * k);
    m_thetaMin = float(p->camera.theta_min * k);
    m_thetaMax = float(p->camera.theta_max * k);
    if (p->camera.theta_min < 0 || p->camera.theta_max < 0)
        m_thetaMin = m_thetaMax = -1.0f;
}

void GLDrawer::onProfileDetected(Source *source, bool updateView, bool, bool)
{
    if (!source || !m_source || source != m_source.get())
        return;
    if (updateView)
        applyProfileView();
    const ProfilePtr p = m_source->currentProfile();
    m_viewType = isBuiltinViewless(p) || m_source->orientationIndex() == 0 ? 0 : p->camera.type;
    createRenderController(false, false);
    if (m_mainController)
        m_mainController->requestMeshRebuild();
    if (m_item)
        m_item->onDrawerProfileApplied();
}

void GLDrawer::onExtendedFrameData(ExtendedFrameData *)
{
    // Profiles and orientation carried in the stream are applied by the
    // lens-profile code, which plugs in here.
}

void GLDrawer::releaseProfileDetector()
{
    m_profileDetector.reset();
}

void GLDrawer::feedProfileDetector(const QVector<AVFrame *> &frames)
{
    if (m_profileDetector && m_profileDetector->processFrames(frames))
        releaseProfileDetector();
}

void GLDrawer::checkDefaultProfile()
{
    const QString text = m_item ? m_item->defaultProfileForRender() : QString();
    if (text.isEmpty() || !m_synchronizer || m_synchronizer->frameInfo().size() <= 1)
        return;
    Config *config = Config::instance();
    Profile parsed = config->parseProfileFromString(text);
    const ProfilePtr current = m_source->currentProfile();
    if (current->name == Profile::builtinEmbedded()->name) {
        parsed.name = current->name;
        parsed = config->addProfile(parsed, false);
    } else {
        parsed.name = current->name;
        config->insertProfile(parsed);
        config->saveProfilesAsync();
    }
    m_source->setCurrentProfileName(parsed.name);
    onProfileDetected(m_source.get(), true, true, false);
    qDebug("Profile from video not detected, use default profile!");
}
