#include "render/ProfileDetector.h"

#include <mutex>

namespace {

std::mutex g_factoryMutex;
ProfileDetector::Factory g_factory;

} // namespace

ProfileDetector *ProfileDetector::create(Source *source, bool active, bool flag)
{
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    // Without a detector implementation there is no lens-shape data to load.
    return factory ? factory(source, active, flag) : nullptr;
}

void ProfileDetector::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}
