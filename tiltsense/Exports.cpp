// The exported C functions; everything else in the library stays hidden.
#include "tiltsense/Tiltsense.h"

#include "tiltsense/OrientationSensors.h"

#include <memory>

namespace {
// The one sink; it lives for the rest of the process once made.
std::unique_ptr<zd::tiltsense::SensorManagerEvents> g_sink;
} // namespace

extern "C" {

bool sensorInit(void *userData)
{
    // A second call replaces the sink (and with it the attached sensors).
    g_sink = std::make_unique<zd::tiltsense::SensorManagerEvents>(userData);
    return zd::sensors::succeeded(g_sink->startSensorManager(zd::sensors::SensorManager::configuredRoot()));
}

bool sensorSetOnOrientationData(SensorOrientationCallback callback)
{
    if (!g_sink)
        return false;
    g_sink->setCallback(callback);
    return true;
}

bool sensorUpdateOrientation(void)
{
    return g_sink && g_sink->pollOrientation();
}

} // extern "C"
