// The orientation library through its exported C interface, against a fake
// IIO sysfs tree. Every test runs in a process of its own, so "before
// sensorInit" really is before.
#include "platform/ExportedSymbols.h"
#include "platform/FakeIioTree.h"
#include "support/TestSupport.h"

#include "tiltsense/Tiltsense.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <cmath>
#include <vector>

using zdtest::FakeIioTree;

namespace {

struct Reading {
    float x, y, z, w;
    void *user;
};
std::vector<Reading> g_readings;

void onOrientation(float x, float y, float z, float w, void *user)
{
    g_readings.push_back({x, y, z, w, user});
}

class TiltsenseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.ok());
        qputenv("ZD_IIO_SYSFS_ROOT", tree.root().toUtf8());
        g_readings.clear();
    }
    // sensorInit with its standard output.
    bool init(void *user, std::string *log)
    {
        ::testing::internal::CaptureStdout();
        const bool ok = sensorInit(user);
        *log = ::testing::internal::GetCapturedStdout();
        return ok;
    }
    FakeIioTree tree;
    int user = 0;
};

} // namespace

TEST(Tiltsense, ExportsExactlyTheCInterface)
{
    EXPECT_EQ(zdtest::exportedFunctions(ZD_TILTSENSE_LIB),
              (QSet<QString>{"sensorInit", "sensorSetOnOrientationData", "sensorUpdateOrientation"}));
}

TEST(Tiltsense, EverythingFailsBeforeInit)
{
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_FALSE(sensorSetOnOrientationData(onOrientation));
    EXPECT_FALSE(sensorUpdateOrientation());
}

TEST_F(TiltsenseTest, PollingHandsTheScaledUnitQuaternionToTheCallback)
{
    tree.addAccelerometer("iio:device0");
    const QString rot = tree.addRotation("iio:device1", "1000 2000 -3000 9000", "0.0001");
    std::string log;
    ASSERT_TRUE(init(&user, &log));
    EXPECT_NE(log.find("Sensor count=2\n"), std::string::npos) << log;
    const size_t accel = log.find("Add sensor Accelerometer 3D\n");
    const size_t orientation = log.find("Add sensor Device orientation\n");
    EXPECT_NE(accel, std::string::npos) << log;
    EXPECT_NE(orientation, std::string::npos) << log;
    EXPECT_LT(accel, orientation);
    // The report interval asked of the device (60 ms) as its sampling rate.
    EXPECT_EQ(FakeIioTree::read(rot, "in_rot_sampling_frequency"), "16.666667");
    EXPECT_TRUE(g_readings.empty()); // attaching reads, but hands nothing out

    // Without a callback a successful read still counts.
    EXPECT_TRUE(sensorUpdateOrientation());
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 1u);
    // (0.1, 0.2, -0.3, 0.9) scaled, then brought to unit length.
    const double norm = std::sqrt(0.95);
    EXPECT_FLOAT_EQ(g_readings[0].x, float(0.1 / norm));
    EXPECT_FLOAT_EQ(g_readings[0].y, float(0.2 / norm));
    EXPECT_FLOAT_EQ(g_readings[0].z, float(-0.3 / norm));
    EXPECT_FLOAT_EQ(g_readings[0].w, float(0.9 / norm));
    EXPECT_EQ(g_readings[0].user, &user);

    // Each poll reads afresh and calls back exactly once.
    FakeIioTree::write(rot, "in_rot_quaternion_raw", "0 0 7071 7071");
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 2u);
    EXPECT_FLOAT_EQ(g_readings[1].z, float(M_SQRT1_2));

    // A reading that cannot be parsed reaches nobody.
    FakeIioTree::write(rot, "in_rot_quaternion_raw", "garbage");
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_EQ(g_readings.size(), 2u);
}

TEST_F(TiltsenseTest, NoOrientationDeviceFailsInit)
{
    tree.addDevice("iio:device0", "als");
    std::string log;
    EXPECT_FALSE(init(&user, &log));
    // The sink exists all the same; there is just nothing to read.
    EXPECT_TRUE(sensorSetOnOrientationData(onOrientation));
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_TRUE(g_readings.empty());

    // A device that arrives later is attached at the next poll.
    tree.addRotation("iio:device1", "0 0 10000 0");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(sensorUpdateOrientation());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Add sensor Device orientation\n");
    ASSERT_EQ(g_readings.size(), 1u);
    EXPECT_FLOAT_EQ(g_readings[0].z, 1.0f);

    qputenv("ZD_IIO_SYSFS_ROOT", QByteArray("/nonexistent/iio"));
    EXPECT_FALSE(init(&user, &log));
    EXPECT_FALSE(sensorUpdateOrientation());
}

TEST_F(TiltsenseTest, OnlyTheOrientationSensorIsAttached)
{
    tree.addAccelerometer("iio:device0");
    tree.addInclinometer("iio:device1");
    std::string log;
    // Other sensor types are named, not attached; init still succeeds.
    EXPECT_TRUE(init(&user, &log));
    EXPECT_NE(log.find("Add sensor {5A440003-11A0-4C31-9E21-696E636C6933}\n"), std::string::npos) << log;
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    EXPECT_FALSE(sensorUpdateOrientation());
}

TEST_F(TiltsenseTest, DeviceWithoutRateControlIsStillRead)
{
    tree.addRotation("iio:device0", "0 0 0 10000", "0.0001", false);
    std::string log;
    ASSERT_TRUE(init(&user, &log));
    EXPECT_NE(log.find("\nSetting current report interval failed with error 0x80070490\n"), std::string::npos) << log;
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    EXPECT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 1u);
    EXPECT_FLOAT_EQ(g_readings[0].w, 1.0f);
}

TEST_F(TiltsenseTest, RemovedDeviceStopsReadingAndReinitFindsANewOne)
{
    const QString rot = tree.addRotation("iio:device0", "0 0 0 10000");
    std::string log;
    ASSERT_TRUE(init(&user, &log));
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_TRUE(QDir(rot).removeRecursively());
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_EQ(g_readings.size(), 1u);

    tree.addRotation("iio:device1", "5000 0 0 5000");
    int other = 0;
    ASSERT_TRUE(init(&other, &log));
    // A new init makes a new sink: the callback must be set again.
    EXPECT_TRUE(sensorUpdateOrientation());
    EXPECT_EQ(g_readings.size(), 1u);
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 2u);
    EXPECT_EQ(g_readings[1].user, &other);
    EXPECT_FLOAT_EQ(g_readings[1].x, float(M_SQRT1_2));
}

TEST_F(TiltsenseTest, AGoneDeviceHandsOverToTheNextOne)
{
    const QString first = tree.addRotation("iio:device0", "5000 0 0 5000");
    const QString second = tree.addRotation("iio:device1", "0 5000 0 5000");
    std::string log;
    ASSERT_TRUE(init(&user, &log));
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    // The last one attached is read.
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 1u);
    EXPECT_FLOAT_EQ(g_readings[0].y, float(M_SQRT1_2));

    // It goes: the same poll reads the other one.
    ASSERT_TRUE(QDir(second).removeRecursively());
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 2u);
    EXPECT_FLOAT_EQ(g_readings[1].x, float(M_SQRT1_2));

    // Its channel goes while the device folder stays: it is dropped.
    ASSERT_TRUE(QFile::remove(first + "/in_rot_quaternion_raw"));
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_FALSE(sensorUpdateOrientation());
    EXPECT_EQ(g_readings.size(), 2u);

    // Offered again, the channel is a device entering anew and is attached.
    FakeIioTree::write(first, "in_rot_quaternion_raw", "0 0 5000 5000");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(sensorUpdateOrientation());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Add sensor Device orientation\n");
    ASSERT_EQ(g_readings.size(), 3u);
    EXPECT_FLOAT_EQ(g_readings[2].z, float(M_SQRT1_2));
}

TEST_F(TiltsenseTest, DegenerateReadingsReachNoCallback)
{
    const QString rot = tree.addRotation("iio:device0", "0 0 0 10000");
    std::string log;
    ASSERT_TRUE(init(&user, &log));
    ASSERT_TRUE(sensorSetOnOrientationData(onOrientation));
    const struct {
        const char *name, *raw, *scale;
    } cases[] = {
        {"zero scale", "0 0 0 10000", "0"},           {"negative scale", "0 0 0 10000", "-0.0001"},
        {"all-zero quaternion", "0 0 0 0", "0.0001"}, {"trailing text", "0 0 0 10000 deg", "0.0001"},
        {"fifth value", "0 0 0 10000 1", "0.0001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeIioTree::write(rot, "in_rot_quaternion_raw", c.raw);
        FakeIioTree::write(rot, "in_rot_scale", c.scale);
        EXPECT_FALSE(sensorUpdateOrientation());
        EXPECT_TRUE(g_readings.empty());
    }
    // The device itself stays attached: the next sound reading goes through.
    FakeIioTree::write(rot, "in_rot_quaternion_raw", "0 0 0 10000");
    FakeIioTree::write(rot, "in_rot_scale", "0.0001");
    ASSERT_TRUE(sensorUpdateOrientation());
    ASSERT_EQ(g_readings.size(), 1u);
    EXPECT_FLOAT_EQ(g_readings[0].w, 1.0f);

    // Finite parts whose squares vanish or overflow in float: the callback
    // still gets a rotation of unit length, never a zero or an infinite one.
    FakeIioTree::write(rot, "in_rot_scale", "1");
    for (const char *raw : {"1e-40 0 0 0", "1e36 0 0 1"}) {
        SCOPED_TRACE(raw);
        g_readings.clear();
        FakeIioTree::write(rot, "in_rot_quaternion_raw", raw);
        ASSERT_TRUE(sensorUpdateOrientation());
        ASSERT_EQ(g_readings.size(), 1u);
        const auto &r = g_readings[0];
        EXPECT_FLOAT_EQ(r.x, 1.0f);
        EXPECT_NEAR(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z + double(r.w) * r.w, 1.0, 1e-6);
    }
}
