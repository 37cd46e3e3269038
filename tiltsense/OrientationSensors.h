#pragma once

#include "platform/sensors/IioSensors.h"
#include "tiltsense/Tiltsense.h"

#include <map>
#include <memory>
#include <string>

namespace zd::tiltsense {

// Interval the library asks of the device-orientation sensor. Data reaches
// the callback only when the host polls, so a moderate rate is enough.
constexpr uint32_t kReportIntervalMs = 60;

class SensorManagerEvents;

// Event sink given to every attached sensor.
class SensorEvents : public zd::sensors::SensorEventSink {
public:
    explicit SensorEvents(SensorManagerEvents &owner)
        : m_owner(owner)
    {}
    void onLeave(const std::string &sensorId) override;

private:
    SensorManagerEvents &m_owner;
};

// The library's one sink: the sensors it attached, the callback and the
// host's pointer.
class SensorManagerEvents {
public:
    explicit SensorManagerEvents(void *userData);

    zd::sensors::Result startSensorManager(const std::string &root);
    zd::sensors::Result attachSensor(const std::shared_ptr<zd::sensors::Sensor> &sensor);
    zd::sensors::Result removeSensor(const std::string &id);
    void setCallback(SensorOrientationCallback callback) { m_callback = callback; }
    bool pollOrientation();

    const zd::sensors::Sensor *attachedSensor() const { return m_attached.get(); }
    size_t sensorCount() const { return m_sensorsById.size(); }

private:
    zd::sensors::Result readSensorData(zd::sensors::Sensor &sensor);
    // Attaches device-orientation sensors that appeared since the last look.
    void onSensorsEntered();

    SensorOrientationCallback m_callback = nullptr;
    void *m_userData = nullptr;
    std::shared_ptr<zd::sensors::Sensor> m_attached;
    SensorEvents m_sensorEvents;
    std::unique_ptr<zd::sensors::SensorManager> m_manager;
    // Every attached sensor with the order it was attached in: when the
    // one that polling reads goes away, the one attached latest before it
    // takes over.
    struct Attached {
        std::shared_ptr<zd::sensors::Sensor> sensor;
        uint64_t order = 0;
    };
    std::map<std::string, Attached> m_sensorsById;
    uint64_t m_attachCount = 0;
};

} // namespace zd::tiltsense
