#include "tiltsense/OrientationSensors.h"

#include <cstdio>
#include <vector>

namespace zs = zd::sensors;

namespace zd::tiltsense {

void SensorEvents::onLeave(const std::string &sensorId)
{
    m_owner.removeSensor(sensorId);
}

SensorManagerEvents::SensorManagerEvents(void *userData)
    : m_userData(userData)
    , m_sensorEvents(*this)
{}

zs::Result SensorManagerEvents::startSensorManager(const std::string &root)
{
    m_manager = std::make_unique<zs::SensorManager>(root);
    std::vector<std::shared_ptr<zs::Sensor>> sensors;
    zs::Result hr = m_manager->sensorsByCategory(zs::SensorCategory::Orientation, &sensors);
    if (zs::failed(hr))
        return hr;
    std::printf("Sensor count=%d\n", int(sensors.size()));
    std::fflush(stdout);
    for (const auto &sensor : sensors)
        hr = attachSensor(sensor);
    return hr;
}

zs::Result SensorManagerEvents::attachSensor(const std::shared_ptr<zs::Sensor> &sensor)
{
    if (!sensor)
        return zs::kPointer;
    switch (sensor->type()) {
    case zs::SensorType::Accelerometer3D: std::printf("Add sensor %s\n", "Accelerometer 3D"); break;
    case zs::SensorType::AggregatedDeviceOrientation: std::printf("Add sensor %s\n", "Device orientation"); break;
    default: {
        const zs::TypeId t = sensor->typeId();
        char text[40];
        std::snprintf(text, sizeof text, "{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}",
                      static_cast<unsigned long>(t.data1), t.data2, t.data3, t.data4[0], t.data4[1], t.data4[2],
                      t.data4[3], t.data4[4], t.data4[5], t.data4[6], t.data4[7]);
        std::printf("Add sensor %s\n", text);
        break;
    }
    }
    std::fflush(stdout);
    if (sensor->type() != zs::SensorType::AggregatedDeviceOrientation)
        return zs::kOk;

    const zs::Result sinkResult = sensor->setEventSink(&m_sensorEvents);
    zs::Result error = zs::kOk;
    if (sensor->setReportInterval(kReportIntervalMs, &error) == zs::kFalse) {
        std::printf("\nSetting current report interval failed with error 0x%X\n", unsigned(error));
        std::fflush(stdout);
    }
    if (zs::failed(sinkResult))
        return sinkResult;
    m_sensorsById[sensor->id()] = Attached{sensor, ++m_attachCount};
    m_attached = sensor;
    readSensorData(*sensor);
    return zs::kOk;
}

zs::Result SensorManagerEvents::readSensorData(zs::Sensor &sensor)
{
    // Data reaches the host only through polling, so a reading made when a
    // sensor is attached goes nowhere; it only shows that the device answers.
    zs::SensorReport report;
    return sensor.getData(&report);
}

zs::Result SensorManagerEvents::removeSensor(const std::string &id)
{
    auto it = m_sensorsById.find(id);
    if (it == m_sensorsById.end())
        return zs::kNotFound;
    const bool wasAttached = m_attached == it->second.sensor;
    m_sensorsById.erase(it);
    if (wasAttached) {
        m_attached.reset();
        const Attached *latest = nullptr;
        for (const auto &entry : m_sensorsById) {
            if (!latest || entry.second.order > latest->order)
                latest = &entry.second;
        }
        if (latest)
            m_attached = latest->sensor;
    }
    return zs::kOk;
}

void SensorManagerEvents::onSensorsEntered()
{
    if (!m_manager)
        return;
    std::vector<std::shared_ptr<zs::Sensor>> sensors;
    if (zs::failed(m_manager->sensorsByCategory(zs::SensorCategory::Orientation, &sensors)))
        return;
    for (const auto &sensor : sensors) {
        if (sensor->type() == zs::SensorType::AggregatedDeviceOrientation && !m_sensorsById.count(sensor->id()))
            attachSensor(sensor);
    }
}

bool SensorManagerEvents::pollOrientation()
{
    // Linux tells nobody when a sensor arrives; look for one whenever none
    // is attached, so that a device plugged in later is picked up.
    if (!m_attached)
        onSensorsEntered();
    zs::SensorReport report;
    // A sensor found gone leaves the map and hands over to the next one, which
    // is read in the same poll; each try removes one sensor, so this ends.
    for (;;) {
        if (!m_attached)
            return false;
        // Keep the sensor alive through the read: a device that vanished
        // removes itself from the map while it is being read.
        std::shared_ptr<zs::Sensor> sensor = m_attached;
        const zs::Result hr = sensor->getData(&report);
        if (zs::succeeded(hr))
            break;
        if (m_attached == sensor)
            return false;
    }
    zs::Quaternion q;
    if (zs::failed(report.quaternionValue(&q)))
        return false;
    if (m_callback)
        m_callback(q.x, q.y, q.z, q.w, m_userData);
    return true;
}

} // namespace zd::tiltsense
