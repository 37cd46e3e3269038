/* C interface of the orientation sensor library.
 *
 * sensorInit() finds the device-orientation sensor; sensorSetOnOrientationData()
 * registers the callback; every sensorUpdateOrientation() reads the sensor and
 * hands its quaternion to the callback. */
#ifndef TILTSENSE_TILTSENSE_H
#define TILTSENSE_TILTSENSE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TILTSENSE_BUILDING)
#define TILTSENSE_API __attribute__((visibility("default")))
#else
#define TILTSENSE_API
#endif

/* x, y, z, w of the orientation quaternion and the pointer given to sensorInit(). */
typedef void (*SensorOrientationCallback)(float x, float y, float z, float w, void *userData);

TILTSENSE_API bool sensorInit(void *userData);
TILTSENSE_API bool sensorSetOnOrientationData(SensorOrientationCallback callback);
TILTSENSE_API bool sensorUpdateOrientation(void);

#ifdef __cplusplus
}
#endif

#endif
