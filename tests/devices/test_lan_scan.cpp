// The LAN scanner: its host ranges and interface choice, and whole scans of
// a /28 in a network namespace of the test's own holding several simulated
// cameras (a new one, a hanging one, an own one that moved, a foreign one).

#include "devices/NetworkScanner.h"

#include "NetNamespace.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "cloudapi/proto/zelvo.pb.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using zd::netif::InterfaceAddress;

namespace {

// Builds an interface entry as the system table would hold it, so that the tests can describe a
// network without having one.
InterfaceAddress entry(const char *name, const char *address, int prefix, bool up = true)
{
    InterfaceAddress e;
    e.name = name;
    zd::netif::parseDotted(address, &e.address);
    e.prefixLength = prefix;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. A
    // prefix of 24 shifts by 8 and gives 0xFFFFFF00.
    e.netmask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    // One flag sets both states, so an entry made with `up` false is neither up nor running.
    e.up = e.running = up;
    e.loopback = std::string(name) == "lo";
    return e;
}

// Adds a camera to `list` in the form in which the registry receives it from the cloud. The serial
// number is derived from the id (2002 gives SN2002), and `mac` may be empty for a camera whose
// hardware address is not known.
void addOwnCamera(nimbora::CameraList *list, quint32 id, const std::string &code, const std::string &ip,
                  const std::string &mac)
{
    // The list owns the new message, and the pointer is only borrowed to fill it in.
    nimbora::Camera *c = list->add_cameras();
    c->set_id(id);
    c->set_mode(nimbora::Camera::EVENT);
    c->set_available(true);
    auto *about = c->mutable_settings()->mutable_about();
    about->set_serialnumber("SN" + std::to_string(id));
    about->set_appversion("ZELVO-R1.0.9");
    about->set_ipaddress(ip);
    about->set_macaddress(mac);
    c->mutable_settings()->set_bluetoothpassword(code);
}

} // namespace

TEST(LanScanRanges, HostsAreTheSubnetAtMostTheSlash22AroundUs)
{
    struct Case {
        const char *address;
        int prefix;
        int count;
        const char *first;
        const char *last;
    } cases[] = {
        {"192.168.1.37", 24, 256, "192.168.1.0", "192.168.1.255"},
        {"10.0.0.6", 30, 4, "10.0.0.4", "10.0.0.7"},
        {"10.20.30.40", 8, 1024, "10.20.28.0", "10.20.31.255"},
        {"172.16.5.9", 16, 1024, "172.16.4.0", "172.16.7.255"},
        {"10.1.1.1", 32, 1, "10.1.1.1", "10.1.1.1"},
    };
    for (const Case &c : cases) {
        const QStringList hosts = NetworkScanner::hostsOf(entry("eth0", c.address, c.prefix));
        // The size has to be asserted first, since first() and last() must not be called on an
        // empty list.
        ASSERT_EQ(hosts.size(), c.count) << c.address << "/" << c.prefix;
        EXPECT_EQ(hosts.first(), c.first);
        EXPECT_EQ(hosts.last(), c.last);
    }
}

TEST(LanScanRanges, OnlyUsableInterfacesAreScanned)
{
    NetworkScanner scanner;
    scanner.setInterfaceSource([] {
        // The entries differ in what rules them out: loopback, a link-local 169.254 address, a
        // link that is down, and two bridges that are up with ordinary private addresses and so
        // can only be told by their names.
        return std::vector<InterfaceAddress>{entry("lo", "127.0.0.1", 8), entry("docker0", "172.17.0.1", 16),
                                             entry("eth1", "169.254.3.3", 16), entry("eth2", "192.168.9.9", 24, false),
                                             entry("br-1a2b", "172.18.0.1", 16)};
    });
    QSignalSpy cant(&scanner, &NetworkScanner::cantScanThisNetwork);
    QSignalSpy finished(&scanner, &NetworkScanner::scanningFinished);
    scanner.startScanning();
    // No event loop runs between the start and this check, so the refusal must be signalled from
    // inside startScanning(). It takes the place of scanningFinished and does not precede it.
    EXPECT_EQ(cant.count(), 1);
    EXPECT_FALSE(scanner.scanning());
    EXPECT_EQ(finished.count(), 0);
    // The real table has at least loopback, which is never scanned.
    EXPECT_FALSE(zd::netif::isScannable(entry("lo", "127.0.0.1", 8)));
    // The address is passed as a number with its first octet highest: 0x0A4D0004 is 10.77.0.4. The
    // first line of the table is a heading, and the hardware address comes back in lower case
    // whatever the table holds.
    EXPECT_EQ(zd::netif::hardwareAddressIn("IP address HW type Flags HW address Mask Device\n"
                                           "10.77.0.4 0x1 0x2 AA:BB:CC:00:11:22 * eth0\n"
                                           "10.77.0.5 0x1 0x0 00:00:00:00:00:00 * eth0\n",
                                           0x0A4D0004u),
              "aa:bb:cc:00:11:22");
    // A neighbour that was asked for but never resolved is listed with flags 0x0 and a zero
    // address, which must count as no address.
    EXPECT_EQ(zd::netif::hardwareAddressIn("h\n10.77.0.5 0x1 0x0 00:00:00:00:00:00 * eth0\n", 0x0A4D0005u), "");
}

// The demo's confinement: a set range replaces the interfaces entirely,
// and one that cannot be read scans nothing rather than the real network.
TEST(LanScanRanges, ASetRangeIsAllThatIsScanned)
{
    // A real camera process listens on a second loopback address. It is given no port, so the test
    // has to learn the port from its output, and the merged channels make it unimportant which
    // stream carries the line.
    QProcess camera;
    camera.setProcessChannelMode(QProcess::MergedChannels);
    camera.start(QStringLiteral(ZD_SIMCAM), {"--listen", "127.0.0.2", "--title", "New Zelvo", "--camera-id", "1009"});
    QRegularExpressionMatch listening;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            // peek() leaves the bytes in the buffer, so a line that arrives in pieces can still be
            // matched as a whole on a later round.
            camera.waitForReadyRead(50);
            listening = QRegularExpression("zd-simcam listening on 127\\.0\\.0\\.2:(\\d+)")
                            .match(QString::fromLocal8Bit(camera.peek(4096)));
            return listening.hasMatch();
        },
        20000));
    const int port = listening.captured(1).toInt();

    // Counts how often the interface source is asked, which must stay at zero as long as a range
    // is set, readable or not.
    int interfaceReads = 0;
    NetworkScanner scanner;
    scanner.setInterfaceSource([&interfaceReads] {
        ++interfaceReads;
        return std::vector<InterfaceAddress>{entry("eth0", "192.168.9.9", 24)};
    });
    scanner.setCameraPort(port);
    scanner.setScanRange("127.0.0.0/29");
    QSignalSpy detected(&scanner, &NetworkScanner::camDetected);
    QSignalSpy finished(&scanner, &NetworkScanner::scanningFinished);
    QSignalSpy cant(&scanner, &NetworkScanner::cantScanThisNetwork);
    scanner.startScanning();
    ASSERT_TRUE(zdtest::waitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(scanner.scannedRange(), "127.0.0.0/29");
    EXPECT_EQ(scanner.cameraPort(), port);
    ASSERT_EQ(detected.count(), 1);
    EXPECT_EQ(detected.at(0).at(0).toMap(), QVariantMap({{"result", 0}, {"ip", "127.0.0.2"}, {"title", "New Zelvo"}}));
    EXPECT_EQ(cant.count(), 0);

    // In turn: no prefix, a prefix above 32, an octet above 255, a name in place of an address,
    // and a blank address. Each must also empty scannedRange(), which still held the range of the
    // scan before.
    for (const char *bad : {"127.0.0.0", "127.0.0.0/33", "300.0.0.0/29", "loopback/29", " /29"}) {
        scanner.setScanRange(bad);
        scanner.startScanning();
        EXPECT_EQ(cant.count(), 1) << bad;
        EXPECT_FALSE(scanner.scanning()) << bad;
        EXPECT_TRUE(scanner.scannedRange().isEmpty()) << bad;
        // Cleared so that each range is judged by its own signal.
        cant.clear();
    }
    EXPECT_EQ(interfaceReads, 0);
    // Still the one from the first scan: a refused start does not report an end.
    EXPECT_EQ(finished.count(), 1);

    // Without a range the interfaces count again: none here.
    scanner.setScanRange(QString());
    scanner.setInterfaceSource([] { return std::vector<InterfaceAddress>(); });
    scanner.startScanning();
    EXPECT_EQ(cant.count(), 1);
    // The camera is asked to end and waited for, because the destructor of a QProcess kills a
    // process that is still running.
    camera.terminate();
    camera.waitForFinished(5000);
}

class LanScan : public ::testing::Test {
protected:
    // A machine that does not allow network namespaces skips these tests and does not fail them. A
    // skip here also keeps the test body from running, so no test meets the scanner pointer while
    // it is null.
    void SetUp() override
    {
        const QString why = zdtest::NetNamespace::unavailableReason();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        m_ns = std::make_unique<zdtest::NetNamespace>();
        if (!m_ns->ok())
            GTEST_SKIP() << "no network namespace: " << m_ns->error().toStdString();
        m_scanner = std::make_unique<NetworkScanner>(&m_registry);
        // Copied into the source below by value, since the scanner calls that function long after
        // SetUp has returned.
        const std::string host = m_ns->hostInterface().toStdString();
        // The real interface table, narrowed to the namespace's link.
        m_scanner->setInterfaceSource([host] {
            std::vector<InterfaceAddress> mine;
            for (const InterfaceAddress &e : zd::netif::ipv4Interfaces())
                if (e.name == host)
                    mine.push_back(e);
            return mine;
        });
        // Short enough that a hanging host does not hold up a scan for long.
        m_scanner->setProbeTimeoutMs(1500);
    }

    // Starts a simulated camera on the given host number of the namespace. The address must exist
    // before the process can listen on it, and the call returns only once the camera has said that
    // it listens, so a scan started afterwards finds it.
    void camera(int host, const QStringList &args)
    {
        ASSERT_TRUE(m_ns->addAddress(host)) << m_ns->error().toStdString();
        QProcess *p = m_ns->start(QStringLiteral(ZD_SIMCAM),
                                  QStringList{"--listen", m_ns->address(host), "--port", "5000"} + args);
        ASSERT_TRUE(zdtest::NetNamespace::waitForLine(p, QRegularExpression("^zd-simcam listening on ")))
            << "camera " << host;
    }

    // Gives the first report for `ip`, or an empty map when there was none, which is how the tests
    // check that a host was not reported.
    QVariantMap reportFor(const QSignalSpy &spy, const QString &ip)
    {
        for (const QList<QVariant> &s : spy)
            if (s.at(0).toMap().value("ip") == ip)
                return s.at(0).toMap();
        return {};
    }

    // The order of these members matters: the registry keeps a pointer to the store and the
    // scanner one to the registry, and members are destroyed in reverse order.
    SettingsManager m_store;
    ZDProfileManager m_registry{&m_store};
    std::unique_ptr<zdtest::NetNamespace> m_ns;
    std::unique_ptr<NetworkScanner> m_scanner;
};

TEST_F(LanScan, FindsNewCamerasRepointsOwnOnlyByItsIdAndSkipsHangingHosts)
{
    // No --code is passed for this camera or for the one at host 6, and these two are expected as
    // new ones.
    camera(2, {"--title", "Garage", "--camera-id", "1002"});
    camera(3, {"--fault", "hang"});
    camera(4, {"--code", "OWNCODE1", "--camera-id", "2002", "--title", "Moved"});
    camera(5, {"--code", "OTHER123", "--camera-id", "5005"});
    camera(6, {"--title", "", "--camera-id", "1006"});
    // The own cameras as the registry knows them before the scan. The first is stored with an
    // address at which it does not answer and a hardware address in upper case, so matching it
    // must not depend on case.
    nimbora::CameraList own;
    // Moved to .4: named by its hardware address only.
    addOwnCamera(&own, 2002, "OWNCODE1", "10.9.9.9", m_ns->innerMac().toUpper().toStdString());
    // Its code is the foreign camera's, and it was last seen there, but the
    // camera there is another one.
    addOwnCamera(&own, 4004, "OTHER123", m_ns->address(5).toStdString(), "");
    m_registry.setCloudCameraList(own);

    QSignalSpy detected(m_scanner.get(), &NetworkScanner::camDetected);
    QSignalSpy finished(m_scanner.get(), &NetworkScanner::scanningFinished);
    m_scanner->startScanning();
    // The scan goes on in the event loop after startScanning() has returned.
    EXPECT_TRUE(m_scanner->scanning());
    ASSERT_TRUE(zdtest::waitFor([&] { return finished.count() == 1; }, 30000));

    EXPECT_EQ(reportFor(detected, m_ns->address(2)),
              QVariantMap({{"result", 0}, {"ip", m_ns->address(2)}, {"title", "Garage"}}));
    EXPECT_EQ(reportFor(detected, m_ns->address(6)),
              QVariantMap({{"result", 0}, {"ip", m_ns->address(6)}, {"title", ""}}));
    // A foreign camera is reported with result 1 and without a title, whereas a new one has result
    // 0 and keeps its title key even when the title is empty.
    EXPECT_EQ(reportFor(detected, m_ns->address(5)), QVariantMap({{"result", 1}, {"ip", m_ns->address(5)}}));
    // An own camera is not reported. Finding it shows only in the registry, checked below.
    EXPECT_TRUE(reportFor(detected, m_ns->address(4)).isEmpty());
    EXPECT_TRUE(reportFor(detected, m_ns->address(3)).isEmpty());
    EXPECT_EQ(detected.count(), 3);

    const QList<CameraRecord> records = m_registry.ownCamerasCopy();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].settings.about.IpAddress, m_ns->address(4));
    EXPECT_EQ(records[1].settings.about.IpAddress, m_ns->address(5));
    // Leaves time for a second end signal, which would be a late probe finishing the scan again.
    QTest::qWait(300);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(m_scanner->scanning());
}

TEST_F(LanScan, StopEndsEverythingAndANewScanStartsAfresh)
{
    camera(2, {"--fault", "hang"});
    camera(3, {"--title", "Porch"});
    // Longer than the wait after the stop, so a probe of the hanging host that was not ended would
    // still be open when the second scan begins.
    m_scanner->setProbeTimeoutMs(4000);
    QSignalSpy detected(m_scanner.get(), &NetworkScanner::camDetected);
    QSignalSpy finished(m_scanner.get(), &NetworkScanner::scanningFinished);
    m_scanner->startScanning();
    // Stopped before the event loop has run, so nothing can have been found yet.
    m_scanner->stopScanning();
    EXPECT_FALSE(m_scanner->scanning());
    QTest::qWait(1500);
    // The wait was long enough for the camera at host 3 to have answered. A stopped scan reports
    // neither cameras nor an end.
    EXPECT_EQ(detected.count(), 0);
    EXPECT_EQ(finished.count(), 0);

    // The same scanner is used again. A single report at its end shows that nothing of the stopped
    // scan was carried over.
    m_scanner->startScanning();
    ASSERT_TRUE(zdtest::waitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(detected.count(), 1);
    EXPECT_EQ(reportFor(detected, m_ns->address(3)).value("title"), "Porch");
}
