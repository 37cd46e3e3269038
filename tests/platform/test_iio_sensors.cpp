/*
 * Checks how the sensor layer finds, reads, configures and loses IIO orientation devices. Apart
 * from the root setting test, the tests build a FakeIioTree in a temporary folder, list its
 * sensors through orientationSensors() and then work on the returned objects. A device is nothing
 * but files in that tree, so a test shapes or breaks it by writing or deleting them, and the tree
 * has to outlive the use of its sensors. Outcomes are zs::Result codes, with the values themselves
 * written through pointers.
 */
#include "platform/FakeIioTree.h"

#include "platform/sensors/IioSensors.h"

#include <QFile>
#include <cmath>
#include <gtest/gtest.h>

namespace zs = zd::sensors;
using zdtest::FakeIioTree;

namespace {

// Builds a SensorManager for this one call, so the returned sensors have to keep working after
// their manager is gone. The result code is stored through hr without a check, so hr must not be
// null.
std::vector<std::shared_ptr<zs::Sensor>> orientationSensors(const QString &root, zs::Result *hr)
{
    std::vector<std::shared_ptr<zs::Sensor>> sensors;
    *hr = zs::SensorManager(root.toStdString()).sensorsByCategory(zs::SensorCategory::Orientation, &sensors);
    return sensors;
}

} // namespace

TEST(IioSensors, EnumeratesOrientationDevicesInOrder)
{
    FakeIioTree tree;
    ASSERT_TRUE(tree.ok());
    // The devices are created in the order 2, 0, 1, 3, so expecting iio:device0 first shows that
    // the list does not follow creation order.
    tree.addRotation("iio:device2", "0 0 0 10000");
    tree.addAccelerometer("iio:device0");
    tree.addInclinometer("iio:device1");
    tree.addDevice("iio:device3", "als"); // a light sensor is no orientation sensor
    // Starts as a failure, so the kOk expected below has to come from the call.
    zs::Result hr = zs::kFail;
    const auto sensors = orientationSensors(tree.root(), &hr);
    EXPECT_EQ(hr, zs::kOk);
    ASSERT_EQ(sensors.size(), 3u);
    EXPECT_EQ(sensors[0]->id(), "iio:device0");
    EXPECT_EQ(sensors[0]->type(), zs::SensorType::Accelerometer3D);
    EXPECT_EQ(sensors[1]->type(), zs::SensorType::Inclinometer3D);
    EXPECT_EQ(sensors[2]->type(), zs::SensorType::AggregatedDeviceOrientation);
}

TEST(IioSensors, NoDeviceIsNotFound)
{
    FakeIioTree tree;
    tree.addDevice("iio:device0", "als");
    // A tree with just a light sensor and a root that does not exist must give the same answer: an
    // empty list with kNotFound, not a success with nothing in it.
    for (const QString &root : {tree.root(), tree.root() + "/missing"}) {
        zs::Result hr = zs::kOk;
        EXPECT_TRUE(orientationSensors(root, &hr).empty());
        EXPECT_EQ(hr, zs::kNotFound);
    }
}

TEST(IioSensors, RootComesFromTheSetting)
{
    // The setting is an environment variable, shared by the whole process. It has to be removed
    // before the second check, which would otherwise see this path instead of the default.
    qputenv(zs::kRootSetting, "/tmp/elsewhere");
    EXPECT_EQ(zs::SensorManager::configuredRoot(), "/tmp/elsewhere");
    qunsetenv(zs::kRootSetting);
    EXPECT_EQ(zs::SensorManager::configuredRoot(), zs::kDefaultRoot);
}

// The host gets the scaled and offset reading as a unit quaternion (the
// table gives the reading before normalising).
TEST(IioSensors, QuaternionIsScaledOffsetAndNormalised)
{
    struct Case {
        const char *name;
        QString raw;
        QString scale;            // in_rot_scale, "" for none
        QString channelAttribute; // extra attribute of the channel itself
        QString channelValue;
        zs::Result result;
        // Rows that expect a failure carry zeros here, which are not compared.
        float x, y, z, w;
    };
    // A part is (raw + offset) * scale: in the offset row, raw 20 becomes (20 - 10) * 0.1 = 1,
    // where scaling first would give 2 - 10 = -8. An offset can also turn a good reading into all
    // zeros (5 - 5), which has no length to divide by. The tiny parts 3e-39 and 4e-39 have length
    // 5e-39 and must come out as 0.6 and 0.8.
    const Case cases[] = {
        {"type scale", "1000 -2000 3000 9000", "0.0001", "", "", zs::kOk, 0.1f, -0.2f, 0.3f, 0.9f},
        {"no scale", "1 2 3 4", "", "", "", zs::kOk, 1, 2, 3, 4},
        {"channel scale wins", "10 20 30 40", "0.5", "in_rot_quaternion_scale", "0.01", zs::kOk, 0.1f, 0.2f, 0.3f,
         0.4f},
        {"offset", "10 20 30 40", "0.1", "in_rot_offset", "-10", zs::kOk, 0, 1, 2, 3},
        {"three values", "1 2 3", "0.1", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"not a number", "a b c d", "0.1", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"broken scale", "1 2 3 4", "fast", "", "", zs::kInvalidData, 0, 0, 0, 0},
        // Finite text whose scaled value does not fit a float: no infinity reaches the host.
        {"overflowing value", "1e300 0 0 1", "", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"overflowing scale", "1 2 3 4", "1e300", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"overflowing offset", "1 2 3 4", "1", "in_rot_offset", "1e308", zs::kInvalidData, 0, 0, 0, 0},
        {"infinite scale", "1 2 3 4", "inf", "", "", zs::kInvalidData, 0, 0, 0, 0},
        // Readings that no device reports: refused rather than handed on.
        {"zero scale", "1 2 3 4", "0", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"negative scale", "1 2 3 4", "-0.1", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"negative channel scale", "1 2 3 4", "0.1", "in_rot_quaternion_scale", "-1", zs::kInvalidData, 0, 0, 0, 0},
        {"all zero", "0 0 0 0", "0.0001", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"zero once offset", "5 5 5 5", "0.1", "in_rot_offset", "-5", zs::kInvalidData, 0, 0, 0, 0},
        {"trailing text", "1 2 3 4 rad", "0.1", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"fifth value", "1 2 3 4 5", "0.1", "", "", zs::kInvalidData, 0, 0, 0, 0},
        {"trailing blanks", "1 2 3 4 \t ", "1", "", "", zs::kOk, 1, 2, 3, 4},
        // Parts whose squares vanish or overflow in float still give a unit length.
        {"tiny parts", "1e-40 0 0 0", "1", "", "", zs::kOk, 1, 0, 0, 0},
        {"tiny parts everywhere", "3e-39 0 0 4e-39", "1", "", "", zs::kOk, 3, 0, 0, 4},
        {"huge parts", "1e36 0 0 1", "1", "", "", zs::kOk, 1e36f, 0, 0, 1},
        {"huge parts everywhere", "2e38 2e38 2e38 2e38", "1", "", "", zs::kOk, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeIioTree tree;
        // With an empty scale, addRotation() leaves in_rot_scale out, so those rows test a missing
        // file rather than an empty one.
        const QString dev = tree.addRotation("iio:device0", c.raw, c.scale);
        if (!c.channelAttribute.isEmpty())
            FakeIioTree::write(dev, c.channelAttribute, c.channelValue);
        zs::Result hr;
        auto sensors = orientationSensors(tree.root(), &hr);
        // A device with a broken reading is still listed; the error appears only when getData()
        // reads it.
        ASSERT_EQ(sensors.size(), 1u);
        zs::SensorReport report;
        EXPECT_EQ(sensors[0]->getData(&report), c.result);
        zs::Quaternion q;
        // A refused reading must leave no quaternion in the report, so a caller that overlooks the
        // result code finds nothing to use.
        if (c.result != zs::kOk) {
            EXPECT_EQ(report.quaternionValue(&q), zs::kNotFound);
            continue;
        }
        ASSERT_EQ(report.quaternionValue(&q), zs::kOk);
        // Double keeps the squares in range: 1e36 squared is 1e72, far above the float limit of
        // about 3.4e38.
        const double norm = std::sqrt(double(c.x) * c.x + double(c.y) * c.y + double(c.z) * c.z + double(c.w) * c.w);
        EXPECT_FLOAT_EQ(q.x, float(c.x / norm));
        EXPECT_FLOAT_EQ(q.y, float(c.y / norm));
        EXPECT_FLOAT_EQ(q.z, float(c.z / norm));
        EXPECT_FLOAT_EQ(q.w, float(c.w / norm));
    }
}

TEST(IioSensors, ReportIntervalBecomesTheSamplingRate)
{
    FakeIioTree tree;
    const QString withRate = tree.addRotation("iio:device0", "0 0 0 1");
    tree.addRotation("iio:device1", "0 0 0 1", "0.1", false);
    zs::Result hr;
    auto sensors = orientationSensors(tree.root(), &hr);
    ASSERT_EQ(sensors.size(), 2u);
    zs::Result error = zs::kFail;
    // The interval is in milliseconds and the file holds a rate in hertz: 1000 / 60 = 16.666667.
    EXPECT_EQ(sensors[0]->setReportInterval(60, &error), zs::kOk);
    EXPECT_EQ(error, zs::kOk);
    EXPECT_EQ(FakeIioTree::read(withRate, "in_rot_sampling_frequency"), "16.666667");
    // Without a rate file the answer is kFalse, with the reason in error. That variable still
    // holds kOk from the first sensor, so kNotFound must be written by this call.
    EXPECT_EQ(sensors[1]->setReportInterval(60, &error), zs::kFalse);
    EXPECT_EQ(error, zs::kNotFound);
}

TEST(IioSensors, VanishedDeviceLeavesThroughItsSink)
{
    struct Sink : zs::SensorEventSink {
        void onLeave(const std::string &id) override { left.push_back(id); }
        std::vector<std::string> left;
    };
    // The whole device folder goes, or only its quaternion channel.
    for (bool wholeDevice : {true, false}) {
        SCOPED_TRACE(wholeDevice ? "device" : "channel");
        // Declared before the sensors and so destroyed after them, because setEventSink() is
        // handed a plain pointer to it.
        Sink sink;
        FakeIioTree tree;
        const QString dev = tree.addRotation("iio:device4", "0 0 0 1");
        zs::Result hr;
        auto sensors = orientationSensors(tree.root(), &hr);
        ASSERT_EQ(sensors.size(), 1u);
        sensors[0]->setEventSink(&sink);
        if (wholeDevice)
            ASSERT_TRUE(QDir(dev).removeRecursively());
        else
            ASSERT_TRUE(QFile::remove(dev + "/in_rot_quaternion_raw"));
        zs::SensorReport report;
        // The test makes no call on the sensor between the removal and this read, so by here the
        // loss must be noticed and reported.
        EXPECT_EQ(sensors[0]->getData(&report), zs::kNotFound);
        // Comparing the whole vector also demands exactly one notice.
        EXPECT_EQ(sink.left, std::vector<std::string>{"iio:device4"});
        // When just the channel is removed, the folder and its name file remain, yet the device
        // must no longer be listed.
        EXPECT_TRUE(orientationSensors(tree.root(), &hr).empty());
    }
}
