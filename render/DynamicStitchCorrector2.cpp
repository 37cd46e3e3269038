/*
 * Hands out a seam corrector through a replaceable process-wide factory, or null, logged once,
 * while none is set.
 */
#include "render/DynamicStitchCorrector2.h"

#include <QDebug>
#include <atomic>
#include <mutex>

namespace {

std::mutex g_factoryMutex;
DynamicStitchCorrector2::Factory g_factory;
std::atomic<bool> g_reportedMissing{false};

} // namespace

DynamicStitchCorrector2 *DynamicStitchCorrector2::create(RenderController *owner, BaseDrawer *drawer,
                                                         DynamicStitchSettings *settings, CorrectionParams *params)
{
    Factory factory;
    {
        // Only the copy is made under the lock: a factory that itself calls create or setFactory
        // would otherwise block on the mutex this thread already holds.
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        return factory(owner, drawer, settings, params);
    if (!g_reportedMissing.exchange(true))
        qInfo("Dynamic stitching is not available in this build: the two lenses are shown unstitched");
    return nullptr;
}

void DynamicStitchCorrector2::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}
