#pragma once

// A folder laid out like the kernel's IIO sysfs tree, for pointing the sensor
// layer at devices of a test's own.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace zdtest {

class FakeIioTree {
public:
    QString root() const { return m_dir.path(); }
    bool ok() const { return m_dir.isValid(); }

    // A HID rotation device: quaternion channel, scale and sampling rate.
    QString addRotation(const QString &name, const QString &raw, const QString &scale = "0.0001",
                        bool withFrequency = true)
    {
        const QString dev = addDevice(name, "dev_rotation");
        write(dev, "in_rot_quaternion_raw", raw);
        if (!scale.isEmpty())
            write(dev, "in_rot_scale", scale);
        if (withFrequency)
            write(dev, "in_rot_sampling_frequency", "0");
        return dev;
    }

    QString addAccelerometer(const QString &name) { return addThreeAxis(name, "accel_3d", "accel"); }
    QString addInclinometer(const QString &name) { return addThreeAxis(name, "incli_3d", "incli"); }

    // A device with x, y and z channels of one type.
    QString addThreeAxis(const QString &name, const QString &kind, const QString &type)
    {
        const QString dev = addDevice(name, kind);
        for (const char *axis : {"x", "y", "z"})
            write(dev, QString("in_%1_%2_raw").arg(type, axis), "12");
        write(dev, QString("in_%1_scale").arg(type), "0.000098");
        return dev;
    }

    QString addDevice(const QString &name, const QString &kind)
    {
        QDir(root()).mkpath(name);
        const QString dev = root() + "/" + name;
        write(dev, "name", kind);
        return dev;
    }

    static bool write(const QString &dev, const QString &attribute, const QString &text)
    {
        QFile f(dev + "/" + attribute);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return f.write((text + "\n").toUtf8()) > 0;
    }

    static QString read(const QString &dev, const QString &attribute)
    {
        QFile f(dev + "/" + attribute);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }

private:
    QTemporaryDir m_dir;
};

} // namespace zdtest
