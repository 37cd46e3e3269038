/*
 * Opens the first headset through the runtime and turns its tracking state into Qt quaternions on
 * a timer. The timer starts only once the runtime is initialised and a headset created, and the
 * destructor undoes just the steps that were reached, in reverse order.
 */
#include "render/Oculus.h"

using namespace zd::hmd;

Oculus::Oculus()
    : Oculus(loadRuntime())
{}

Oculus::Oculus(std::unique_ptr<Runtime> runtime)
    : m_runtime(std::move(runtime))
{
    if (!m_runtime || m_runtime->initialize() < 0)
        return;
    m_initialized = true;
    if (m_runtime->createHmd(0, &m_hmd) < 0) {
        m_hmd = nullptr;
        return;
    }
    m_runtime->configureTracking(m_hmd, kTrackingCaps, 0);
    m_timer.setInterval(14);
    connect(&m_timer, &QTimer::timeout, this, &Oculus::onTimerTick);
    m_timer.start();
}

Oculus::~Oculus()
{
    m_timer.stop();
    if (!m_initialized)
        return;
    // The headset goes before the runtime that made it. Shutdown is also owed when initialisation
    // succeeded but no headset was found.
    if (m_hmd)
        m_runtime->destroyHmd(m_hmd);
    m_runtime->shutdown();
}

void Oculus::onTimerTick()
{
    if (!m_runtime || !m_hmd)
        return;
    const double t = m_runtime->timeInSeconds();
    const TrackingState state = m_runtime->trackingState(m_hmd, t);
    // Either flag is enough to report; the tick is dropped only when both are clear.
    if (!(state.statusFlags & (kOrientationTracked | kPositionTracked)))
        return;
    const float *q = state.orientation;
    // The runtime's array keeps the scalar part last, while QQuaternion takes it first.
    emit orientationUpdated(QQuaternion(q[3], q[0], q[1], q[2]));
}
