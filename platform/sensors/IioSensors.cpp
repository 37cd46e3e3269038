#include "platform/sensors/IioSensors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>

namespace zd::sensors {

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a small sysfs attribute; false with errno set when it cannot be read.
bool readAttribute(const std::string &path, std::string *text)
{
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        errno = EIO;
        return false;
    }
    text->assign(buf, n);
    return true;
}

bool parseDouble(const std::string &text, double *value)
{
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (end == s || errno != 0 || !std::isfinite(v))
        return false;
    while (*end == ' ' || *end == '\n' || *end == '\t')
        ++end;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

// The first readable number among the attributes, or `fallback` when none
// exists. False when an attribute exists but does not hold a number.
bool numberAttribute(const std::vector<std::string> &paths, double fallback, double *value)
{
    for (const auto &p : paths) {
        std::string text;
        if (!readAttribute(p, &text))
            continue;
        return parseDouble(text, value);
    }
    *value = fallback;
    return true;
}

bool hasChannels(const std::string &dir, const char *type)
{
    for (const char *axis : {"x", "y", "z"}) {
        if (!exists(dir + "/in_" + type + "_" + axis + "_raw"))
            return false;
    }
    return true;
}

} // namespace

Result SensorReport::quaternionValue(Quaternion *out) const
{
    if (!out)
        return kPointer;
    if (!hasQuaternion)
        return kNotFound;
    *out = quaternion;
    return kOk;
}

Sensor::Sensor(std::string id, std::string path, SensorType type)
    : m_id(std::move(id))
    , m_path(std::move(path))
    , m_type(type)
{}

TypeId Sensor::typeId() const
{
    // Identifiers of our own, stable across runs.
    switch (m_type) {
    case SensorType::Accelerometer3D:
        return {0x5A440001, 0x11A0, 0x4C31, {0x9E, 0x21, 0x61, 0x63, 0x63, 0x65, 0x6C, 0x33}};
    case SensorType::AggregatedDeviceOrientation:
        return {0x5A440002, 0x11A0, 0x4C31, {0x9E, 0x21, 0x71, 0x75, 0x61, 0x74, 0x65, 0x72}};
    case SensorType::Inclinometer3D: break;
    }
    return {0x5A440003, 0x11A0, 0x4C31, {0x9E, 0x21, 0x69, 0x6E, 0x63, 0x6C, 0x69, 0x33}};
}

std::string Sensor::attribute(const char *suffix) const
{
    return m_path + "/" + suffix;
}

Result Sensor::setEventSink(SensorEventSink *sink)
{
    m_sink = sink;
    return kOk;
}

Result Sensor::setReportInterval(uint32_t milliseconds, Result *error)
{
    if (milliseconds == 0)
        return kInvalidArg;
    const char *type = m_type == SensorType::AggregatedDeviceOrientation ? "rot"
        : m_type == SensorType::Accelerometer3D                          ? "accel"
                                                                         : "incli";
    const std::string path = attribute((std::string("in_") + type + "_sampling_frequency").c_str());
    Result why = kOk;
    if (!exists(path)) {
        why = kNotFound;
    } else {
        std::FILE *f = std::fopen(path.c_str(), "we");
        if (!f) {
            why = fromErrno(errno);
        } else {
            // IIO takes the rate in Hz.
            const int written = std::fprintf(f, "%.6f\n", 1000.0 / milliseconds);
            const int closed = std::fclose(f);
            if (written < 0 || closed != 0)
                why = fromErrno(errno ? errno : EIO);
        }
    }
    if (error)
        *error = why;
    return why == kOk ? kOk : kFalse;
}

Result Sensor::getData(SensorReport *report)
{
    if (!report)
        return kPointer;
    *report = SensorReport();
    if (!isDirectory(m_path)) {
        if (m_sink)
            m_sink->onLeave(m_id);
        return kNotFound;
    }
    if (m_type != SensorType::AggregatedDeviceOrientation)
        return kOk;

    std::string text;
    if (!readAttribute(attribute("in_rot_quaternion_raw"), &text)) {
        // The device stays but no longer offers the channel (its driver was
        // rebound, or the channel was switched off): it reads no more data.
        if (errno == ENOENT) {
            if (m_sink)
                m_sink->onLeave(m_id);
            return kNotFound;
        }
        return fromErrno(errno);
    }
    // Exactly four numbers; anything more is a format this reader does not know.
    double raw[4];
    const char *s = text.c_str();
    for (double &v : raw) {
        char *end = nullptr;
        errno = 0;
        v = std::strtod(s, &end);
        if (end == s || errno != 0 || !std::isfinite(v))
            return kInvalidData;
        s = end;
    }
    while (*s == ' ' || *s == '\n' || *s == '\t')
        ++s;
    if (*s != '\0')
        return kInvalidData;
    double scale = 1.0, offset = 0.0;
    if (!numberAttribute({attribute("in_rot_quaternion_scale"), attribute("in_rot_scale")}, 1.0, &scale)
        || !numberAttribute({attribute("in_rot_quaternion_offset"), attribute("in_rot_offset")}, 0.0, &offset))
        return kInvalidData;
    // A scale of zero turns every reading into nothing and a negative one
    // mirrors it; neither is a calibration a device reports.
    if (!(scale > 0))
        return kInvalidData;

    // Each number may be finite and the scaled value still not fit a float;
    // an infinity would turn the host's view rotation into NaNs.
    double v[4];
    double largest = 0.0;
    for (int i = 0; i < 4; ++i) {
        v[i] = (raw[i] + offset) * scale;
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > double(std::numeric_limits<float>::max()))
            return kInvalidData;
        largest = std::max(largest, std::fabs(v[i]));
    }
    // The host gets a unit quaternion. Its length is taken in double and
    // relative to the largest part, so that neither tiny parts (whose squares
    // vanish) nor large ones (whose squares overflow) make it zero or
    // infinite; a zero quaternion is no rotation at all.
    if (!(largest > 0.0))
        return kInvalidData;
    double sum = 0.0;
    for (double &x : v) {
        x /= largest;
        sum += x * x;
    }
    const double norm = std::sqrt(sum);
    if (!std::isfinite(norm) || !(norm > 0.0))
        return kInvalidData;
    float q[4];
    for (int i = 0; i < 4; ++i) {
        q[i] = float(v[i] / norm);
        if (!std::isfinite(q[i]))
            return kInvalidData;
    }
    report->hasQuaternion = true;
    report->quaternion.x = q[0];
    report->quaternion.y = q[1];
    report->quaternion.z = q[2];
    report->quaternion.w = q[3];
    return kOk;
}

std::string SensorManager::configuredRoot()
{
    const char *root = std::getenv(kRootSetting);
    return root && *root ? std::string(root) : std::string(kDefaultRoot);
}

SensorManager::SensorManager(std::string root)
    : m_root(std::move(root))
{}

Result SensorManager::sensorsByCategory(SensorCategory category, std::vector<std::shared_ptr<Sensor>> *out) const
{
    if (!out)
        return kPointer;
    out->clear();
    if (category != SensorCategory::Orientation)
        return kInvalidArg;
    DIR *dir = ::opendir(m_root.c_str());
    if (!dir)
        return kNotFound;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    for (const auto &name : names) {
        const std::string path = m_root + "/" + name;
        if (!isDirectory(path))
            continue;
        if (exists(path + "/in_rot_quaternion_raw"))
            out->push_back(std::make_shared<Sensor>(name, path, SensorType::AggregatedDeviceOrientation));
        else if (hasChannels(path, "accel"))
            out->push_back(std::make_shared<Sensor>(name, path, SensorType::Accelerometer3D));
        else if (hasChannels(path, "incli"))
            out->push_back(std::make_shared<Sensor>(name, path, SensorType::Inclinometer3D));
    }
    return out->empty() ? kNotFound : kOk;
}

} // namespace zd::sensors
