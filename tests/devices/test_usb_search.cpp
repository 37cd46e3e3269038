// The USB camera search against Debian's adb stand-in scripts (a scripted
// "platforms/zelvohelper" in a temporary program folder) and the simulated
// camera as the forwarded camera port.

#include "devices/SearcherDevicesThread.h"

#include "support/TestSupport.h"

#include "SimCam.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

class UsbSearch : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        ASSERT_TRUE(QDir(path()).mkpath("platforms"));
        // Logs its arguments and prints what the test scripted for the run's
        // first argument ("-s ID x" counts as "x"), or sleeps when told so
        // for that device ("ID.x.sleep").
        write("platforms/zelvohelper",
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")/..\"\n"
              "echo \"$*\" >> \"$d/calls.log\"\n"
              "key=\"$1\"; dev=any; [ \"$1\" = \"-s\" ] && key=\"$3\" && dev=\"$2\"\n"
              "[ -f \"$d/$dev.$key.sleep\" ] && exec sleep \"$(cat \"$d/$dev.$key.sleep\")\"\n"
              "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
              "exit 0\n");
        QFile::setPermissions(path("platforms/zelvohelper"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write("devices.out", "List of devices attached\nSER1\tdevice\nSER2\tdevice\n\n");
        write("shell.out", "  PID2\n");
        startCamera("qubex");
        m_adb = std::make_unique<AdbManager>(path());
        m_search = std::make_unique<SearcherDevicesThread>(m_adb.get());
        m_search->setProbePort(m_cam->port());
        m_search->setWaits(4000, 2000);
        m_got = std::make_unique<QSignalSpy>(m_search.get(), &SearcherDevicesThread::devicesGot);
        m_found = std::make_unique<QSignalSpy>(m_search.get(), &SearcherDevicesThread::cameraFound);
    }
    void TearDown() override
    {
        m_search.reset();
        m_adb.reset();
    }

    void startCamera(const std::string &code)
    {
        zd::simcam::SimCamOptions options;
        options.code = code;
        m_cam = std::make_unique<zd::simcam::SimCam>(options);
        ASSERT_TRUE(m_cam->start()) << m_cam->error();
        // The phone at SER1 is probed first and is no camera.
        m_cam->setFault(zd::simcam::Fault::CloseEarly, 1);
    }
    void write(const QString &name, const QByteArray &content)
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QStringList calls(const QString &containing)
    {
        QFile f(path("calls.log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QStringList all = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        return containing.startsWith('=') ? QStringList(all).filter(QRegularExpression("^" + containing.mid(1) + "$"))
                                          : all.filter(containing);
    }
    QVariantList waitForList()
    {
        if (!zdtest::waitFor([&] { return m_got->count() == 1; }, 30000))
            return {QStringLiteral("no answer")};
        return m_got->takeFirst().at(0).toList();
    }

    std::unique_ptr<zd::simcam::SimCam> m_cam;
    std::unique_ptr<AdbManager> m_adb;
    std::unique_ptr<SearcherDevicesThread> m_search;
    std::unique_ptr<QSignalSpy> m_got;
    std::unique_ptr<QSignalSpy> m_found;
};

} // namespace

TEST_F(UsbSearch, ListsTheCameraAmongThePhonesWithItsPhoneId)
{
    m_search->getDevices();
    const QVariantList list = waitForList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap(), QVariantMap({{"adbId", "SER2"}, {"registred", false}, {"phone_id", "PID2"}}));
    EXPECT_EQ(calls("=devices").size(), 1);
    EXPECT_EQ(calls("forward tcp:49555 tcp:5000").size(), 2);
    EXPECT_EQ(calls("shell cat /data/configs/phoneid.bin").size(), 1);
    EXPECT_EQ(m_found->count(), 0);
}

TEST_F(UsbSearch, OnePhoneIdIsFoundOrNot)
{
    m_search->getDevices(QStringLiteral("PID2"));
    // A second request while the first runs follows it with its own answer.
    m_search->getDevices(QStringLiteral("PID9"));
    ASSERT_TRUE(zdtest::waitFor([&] { return m_found->count() == 2; }, 30000));
    EXPECT_TRUE(m_found->at(0).at(0).toBool());
    EXPECT_EQ(m_found->at(0).at(1).toMap().value("adbId"), "SER2");
    EXPECT_FALSE(m_found->at(1).at(0).toBool());
    EXPECT_FALSE(m_found->at(1).at(1).isValid());
    EXPECT_EQ(m_got->count(), 0);
}

TEST_F(UsbSearch, ACameraWithItsOwnCodeIsRegistered)
{
    startCamera("OWNCODE1");
    m_search->setProbePort(m_cam->port());
    m_search->getDevices();
    const QVariantList list = waitForList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value("registred"), true);
}

TEST_F(UsbSearch, SilentToolsAndCamerasCostTheirTimeOutOnly)
{
    // The first device's forward never ends: the second one is still
    // probed (and answers, the first having used no connection).
    write("SER1.forward.sleep", "600");
    m_cam->setFault(zd::simcam::Fault::None);
    QElapsedTimer clock;
    clock.start();
    m_search->getDevices();
    EXPECT_EQ(waitForList().size(), 1);
    QFile::remove(path("SER1.forward.sleep"));
    // A camera that accepts and never answers costs the probe's bound.
    m_cam->setFault(zd::simcam::Fault::Hang);
    m_search->getDevices();
    EXPECT_EQ(waitForList().size(), 0);
    EXPECT_LT(clock.elapsed(), 25000);
}

TEST_F(UsbSearch, StopDuringAWaitStillAnswers)
{
    write("SER1.forward.sleep", "600");
    m_search->getDevices();
    ASSERT_TRUE(zdtest::waitFor([&] { return !calls("forward").isEmpty(); }));
    m_search->stopSearching();
    const QVariantList list = waitForList();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(m_search->searching());
}
