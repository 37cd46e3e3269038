#pragma once

// Orientation sensors over the Linux Industrial I/O (IIO) sysfs tree.
//
// Every folder under the sysfs root (by default /sys/bus/iio/devices, or the
// folder named by the environment setting ZD_IIO_SYSFS_ROOT) is one device.
// A device with the channel "in_rot_quaternion_raw" is a device-orientation
// sensor: its four raw values (x y z w) become the quaternion
// (raw + offset) x scale, with the channel's or the type's "scale" and
// "offset" attributes. Devices with the three channels "in_accel_{x,y,z}_raw"
// are 3D accelerometers and with "in_incli_{x,y,z}_raw" inclinometers; both
// also belong to the orientation category.

#include "platform/PlatformResult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zd::sensors {

using namespace zd::platform;

// Name of the environment setting that moves the sysfs root.
constexpr const char *kRootSetting = "ZD_IIO_SYSFS_ROOT";
constexpr const char *kDefaultRoot = "/sys/bus/iio/devices";

enum class SensorCategory { Orientation };
enum class SensorType { Accelerometer3D, AggregatedDeviceOrientation, Inclinometer3D };

// A 128-bit type identifier, for naming types that callers do not know.
struct TypeId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct Quaternion {
    float x = 0, y = 0, z = 0, w = 1;
};

// One reading of a sensor.
struct SensorReport {
    bool hasQuaternion = false;
    Quaternion quaternion;
    Result quaternionValue(Quaternion *out) const;
};

class Sensor;

// Receives what happens to a sensor after it was handed out.
class SensorEventSink {
public:
    virtual ~SensorEventSink() = default;
    // The device went away; the sensor with this id reads no more data.
    virtual void onLeave(const std::string &sensorId) = 0;
};

class Sensor {
public:
    Sensor(std::string id, std::string path, SensorType type);

    const std::string &id() const { return m_id; }
    const std::string &path() const { return m_path; }
    SensorType type() const { return m_type; }
    TypeId typeId() const;

    Result setEventSink(SensorEventSink *sink);
    // Asks the device to report every `milliseconds`. kFalse when the device
    // has no adjustable rate or refused it; *error then tells why.
    Result setReportInterval(uint32_t milliseconds, Result *error);
    // Reads the current values. A device that vanished, or whose quaternion
    // channel did, gives kNotFound and is reported to the event sink as
    // leaving. A reading that is not exactly four numbers, has a scale that
    // is not positive or is all zero gives kInvalidData.
    Result getData(SensorReport *report);

private:
    std::string attribute(const char *suffix) const;

    std::string m_id;
    std::string m_path;
    SensorType m_type;
    SensorEventSink *m_sink = nullptr;
};

class SensorManager {
public:
    // The root from the environment setting, else the system's IIO tree.
    static std::string configuredRoot();

    explicit SensorManager(std::string root = configuredRoot());
    const std::string &root() const { return m_root; }

    // The sensors of a category, ordered by id; kNotFound when there are none.
    Result sensorsByCategory(SensorCategory category, std::vector<std::shared_ptr<Sensor>> *out) const;

private:
    std::string m_root;
};

} // namespace zd::sensors
