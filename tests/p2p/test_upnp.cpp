// The UPnP gateway client and the router port mapper against the simulated
// gateway on loopback, and that gateway against a second client (upnpc).

#include "p2p/MapperP2P.h"
#include "p2p/UPNPDevice.h"
#include "platform/netif/NetworkInterfaces.h"
#include "support/TestSupport.h"

#include "UpnpGateway.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <gtest/gtest.h>

using zd::upnpgw::GatewayOptions;
using zd::upnpgw::UpnpGateway;

namespace {

std::uint32_t net(const char *dotted)
{
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

UPNPDevice::Limits limitsFor(const UpnpGateway &gateway)
{
    UPNPDevice::Limits limits;
    limits.ssdpPort = gateway.ssdpPort();
    limits.searchWindow = std::chrono::milliseconds(1500);
    limits.connectTimeoutMs = 1000;
    limits.transferTimeoutMs = 1500;
    return limits;
}

std::vector<std::string> actions(const UpnpGateway &gateway)
{
    std::vector<std::string> names;
    for (const auto &c : gateway.calls())
        names.push_back(c.action);
    return names;
}

class Gateway : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gateway.start()) << gateway.error(); }
    UpnpGateway gateway;
};

} // namespace

// ---- client ----

TEST(UpnpClient, SearchTextAndAnswerParsing)
{
    EXPECT_EQ(UPNPDevice::buildSearchRequest("192.168.1.1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 192.168.1.1:1900\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
    struct Case {
        const char *answer;
        bool usable;
        int port;
        const char *path;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", true, 5000, "/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\nlocation:   http://10.9.9.9:80/d.xml\r\n\r\n", true, 80, "/d.xml"},
        // Header names are case-insensitive; common router daemons send capitals.
        {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:1780/x/y.xml\r\n\r\n", true, 1780, "/x/y.xml"},
        {"HTTP/1.1 404 Not Found\r\nLocation: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1/rootDesc.xml\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1:99999/r.xml\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", false, 0, ""},
        {"garbage", false, 0, ""},
    };
    for (const Case &c : cases) {
        int port = 0;
        std::string path;
        EXPECT_EQ(UPNPDevice::parseSearchResponse(c.answer, &port, &path), c.usable) << c.answer;
        if (c.usable) {
            EXPECT_EQ(port, c.port) << c.answer;
            EXPECT_EQ(path, c.path) << c.answer;
        }
    }
}

TEST(UpnpClient, DescriptionGivesFirstServiceOfFirstMatchingWanDevice)
{
    UPNPDevice device;
    auto doc = [](const std::string &wanDevices) {
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>"
            + wanDevices + "</deviceList></device></root>";
    };
    const std::string wan = "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>";
    const std::string conn = "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
                             "</deviceType><serviceList>"
                             "<service><serviceType>urn:schemas-upnp-org:service:WANEthernetLinkConfig:1"
                             "</serviceType><controlURL>/ctl/Link</controlURL></service>"
                             "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                             "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList>";
    EXPECT_EQ(device.parseDescription(doc("<device>" + wan + conn + "</device>")), "/ctl/Link");
    // Only the first WAN device of the sought type is looked at.
    EXPECT_EQ(device.parseDescription(doc("<device>" + wan + "</device><device>" + wan + conn + "</device>")), "");
    EXPECT_EQ(device.parseDescription("<not-xml"), "");
}

TEST(UpnpClient, SoapBodyAndReplies)
{
    UPNPDevice device;
    const std::map<std::string, std::string> args{{"NewRemoteHost", ""}, {"NewExternalPort", "49152"}};
    const std::string body = device.buildSoapEnvelope("DeletePortMapping", &args);
    EXPECT_NE(body.find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"),
              std::string::npos)
        << body;
    EXPECT_LT(body.find("<NewExternalPort>49152</NewExternalPort>"), body.find("<NewRemoteHost"));

    auto envelope = [](const std::string &prefix, const std::string &inner) {
        return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix
            + ":Body>" + inner + "</" + prefix + ":Body></" + prefix + ":Envelope>";
    };
    const std::string ok = "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                           "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                           "</u:GetExternalIPAddressResponse>";
    const std::string fault718 = "<s:Fault><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                                 "<errorCode>718</errorCode></UPnPError></detail></s:Fault>";
    const std::string faultBare = "<s:Fault><faultstring>UPnPError</faultstring></s:Fault>";
    struct Case {
        std::string reply;
        long status;
        unsigned code;
        std::string address;
    } cases[] = {
        {envelope("s", ok), 200, 0, "203.0.113.7"},
        // The envelope's prefix is the sender's choice.
        {envelope("SOAP-ENV", ok), 200, 0, "203.0.113.7"},
        {envelope("s", fault718), 500, 718, ""},
        // A fault without a code is still a failure.
        {envelope("s", faultBare), 500, UPNPDevice::kActionFailed, ""},
        // Only HTTP 200 with the action's response counts.
        {envelope("s", ok), 500, UPNPDevice::kBadReply, ""},
        {"<html>Internal error</html>", 500, UPNPDevice::kBadReply, ""},
        {"", 200, UPNPDevice::kBadReply, ""},
        {envelope("s", "<u:OtherResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"), 200,
         UPNPDevice::kBadReply, ""},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(device.parseSoapReply(c.reply, c.status, "GetExternalIPAddress", &out), c.code) << c.reply;
        EXPECT_EQ(out["NewExternalIPAddress"], c.address) << c.reply;
    }
}

TEST_F(Gateway, DiscoversAndSpeaksToTheSimulatedGateway)
{
    UPNPDevice device(limitsFor(gateway));
    ASSERT_EQ(device.discover(net("127.0.0.1")), 0);
    EXPECT_EQ(device.descriptionPort(), gateway.httpPort());
    EXPECT_EQ(device.controlUrl(), "/ctl/IPConn");
    ASSERT_EQ(gateway.searches().size(), 1u);
    EXPECT_EQ(gateway.searches()[0], UPNPDevice::buildSearchRequest("127.0.0.1"));

    EXPECT_TRUE(device.getNATRSIPStatus());
    EXPECT_EQ(device.getExternalIPAddress(), "203.0.113.7");
    EXPECT_EQ(device.addPortMapping("Zelvo Desktop", "", 2000, 49152, "127.0.0.1", 43200, "TCP"), 0u);
    const auto calls = gateway.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].soapAction, "urn:schemas-upnp-org:service:WANIPConnection:1#GetNATRSIPStatus");
    const std::string &body = calls[2].body;
    std::size_t last = 0;
    for (const char *name : {"NewEnabled", "NewExternalPort", "NewInternalClient", "NewInternalPort",
                             "NewLeaseDuration", "NewPortMappingDescription", "NewProtocol", "NewRemoteHost"}) {
        const std::size_t at = body.find(std::string("<") + name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_EQ(calls[2].arguments.at("NewLeaseDuration"), "43200");
    EXPECT_EQ(calls[2].arguments.at("NewPortMappingDescription"), "Zelvo Desktop");
    ASSERT_EQ(gateway.mappings().count(49152), 1u);
    EXPECT_EQ(gateway.mappings().at(49152).internalPort, 2000);

    gateway.scriptAddError(49153, 718, 1);
    EXPECT_EQ(device.addPortMapping("Zelvo Desktop", "", 2000, 49153, "127.0.0.1", 43200, "TCP"), 718u);
    EXPECT_EQ(device.deletePortMapping("", 49152, "TCP"), 0u);
    EXPECT_EQ(device.deletePortMapping("", 49152, "TCP"), 714u);
    EXPECT_TRUE(gateway.mappings().empty());
}

TEST_F(Gateway, FailuresAreNeverSuccess)
{
    UPNPDevice device(limitsFor(gateway));
    ASSERT_EQ(device.discover(net("127.0.0.1")), 0);
    // An HTTP 500 page that is not SOAP, then a 200 that is not XML.
    gateway.setRawAnswer(500, "<html>oops</html>");
    EXPECT_EQ(device.addPortMapping("d", "", 2000, 49152, "127.0.0.1", 60, "TCP"), UPNPDevice::kBadReply);
    EXPECT_FALSE(device.getNATRSIPStatus());
    gateway.setRawAnswer(200, "not xml");
    EXPECT_EQ(device.getExternalIPAddress(), "");
    gateway.setRawAnswer(0, "");

    // A gateway that accepts and never answers ends at the transfer bound.
    gateway.setControlDelayMs(4000);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(device.addPortMapping("d", "", 2000, 49152, "127.0.0.1", 60, "TCP"), UPNPDevice::kCurlErrorBase + 28);
    EXPECT_LT(clock.elapsed(), 3900);
    gateway.setControlDelayMs(0);

    // Nobody listening: libcurl's "could not connect" (7).
    UPNPDevice::Limits limits = limitsFor(gateway);
    UPNPDevice refused(limits);
    gateway.stop();
    EXPECT_NE(refused.discover(net("127.0.0.1")), 0);
    EXPECT_EQ(device.deletePortMapping("", 49152, "TCP"), UPNPDevice::kCurlErrorBase + 7);
}

TEST(UpnpClient, SearchWaitsForALateAnswerAndIgnoresOtherHosts)
{
    // A gateway that answers late within MX, as routers do.
    GatewayOptions options;
    options.ssdpDelayMs = 600;
    UpnpGateway late(options);
    ASSERT_TRUE(late.start());
    UPNPDevice device(limitsFor(late));
    EXPECT_EQ(device.discover(net("127.0.0.1")), 0);

    // Silence: the search gives up after its window.
    GatewayOptions mute;
    mute.answerSearch = false;
    UpnpGateway silent(mute);
    ASSERT_TRUE(silent.start());
    UPNPDevice::Limits limits = limitsFor(silent);
    limits.searchWindow = std::chrono::milliseconds(500);
    UPNPDevice lost(limits);
    QElapsedTimer clock;
    clock.start();
    EXPECT_NE(lost.discover(net("127.0.0.1")), 0);
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_TRUE(lost.controlUrl().empty());
}

// ---- mapper ----

namespace {

QVariantMap runMapper(MapperP2P &mapper, const QString &camera = QString())
{
    QSignalSpy spy(&mapper, &MapperP2P::externalIpMapped);
    mapper.mapExternalIp(camera);
    EXPECT_TRUE(mapper.busy());
    if (!zdtest::waitFor([&] { return spy.count() == 1; }, 30000))
        return {{"timeout", true}};
    EXPECT_FALSE(mapper.busy());
    return spy.takeFirst().at(0).toMap();
}

void useGateway(MapperP2P &mapper, const UpnpGateway &gateway, MapperP2P::AdapterPairs pairs = {})
{
    if (pairs.isEmpty())
        pairs = {{"127.0.0.1", "127.0.0.1"}};
    mapper.setAdapterSource([pairs] { return pairs; });
    mapper.setDeviceLimits(limitsFor(gateway));
}

} // namespace

TEST_F(Gateway, MapperPortSearchCases)
{
    struct Case {
        const char *name;
        std::function<void(UpnpGateway &)> script;
        QVariantMap expected;
    } cases[] = {
        {"at once",
         [](UpnpGateway &) {},
         {{"result", true},
          {"host", "203.0.113.7"},
          {"external_port", "49152"},
          {"internal_port", "2000"},
          {"camera_address", "198.51.100.4"}}},
        {"two conflicts",
         [](UpnpGateway &g) {
             g.scriptAddError(49152, 718);
             g.scriptAddError(49153, 718);
         },
         {{"result", true},
          {"host", "203.0.113.7"},
          {"external_port", "49154"},
          {"internal_port", "2000"},
          {"camera_address", "198.51.100.4"}}},
        {"same port only",
         [](UpnpGateway &g) { g.requireSamePort(724); },
         {{"result", true},
          {"host", "203.0.113.7"},
          {"external_port", "49152"},
          {"internal_port", "49152"},
          {"camera_address", "198.51.100.4"}}},
        {"refused twice", [](UpnpGateway &g) { g.refuseAllAdds(724); }, {{"result", false}}},
        {"private external address", [](UpnpGateway &g) { g.setExternalAddress("192.168.0.10"); }, {{"result", false}}},
        {"no external address", [](UpnpGateway &g) { g.setExternalAddress(""); }, {{"result", false}}},
        {"NAT disabled", [](UpnpGateway &g) { g.setNatEnabled(false); }, {{"result", false}}},
        {"conflicts everywhere", [](UpnpGateway &g) { g.refuseAllAdds(718); }, {{"result", false}}},
    };
    for (const Case &c : cases) {
        UpnpGateway g;
        ASSERT_TRUE(g.start());
        c.script(g);
        MapperP2P mapper;
        useGateway(mapper, g);
        EXPECT_EQ(runMapper(mapper, "198.51.100.4"), c.expected) << c.name;
        const auto names = actions(g);
        const bool mapped = c.expected.value("result").toBool();
        EXPECT_EQ(g.mappings().size(), mapped ? 1u : 0u) << c.name;
        const auto adds = std::count(names.begin(), names.end(), "AddPortMapping");
        const QString name = c.name;
        if (name == "NAT disabled") {
            EXPECT_EQ(adds, 0);
        } else if (name == "conflicts everywhere") {
            EXPECT_EQ(adds, MapperP2P::kMaxRequestsPerGateway);
        } else if (name == "refused twice") {
            EXPECT_EQ(adds, 2);
        } else if (name.startsWith("private") || name.startsWith("no external")) {
            EXPECT_EQ(names.back(), "DeletePortMapping") << c.name;
        }
    }
}

TEST_F(Gateway, MapperNextPairSecondRunAndRemoval)
{
    // No gateway at all.
    {
        MapperP2P mapper;
        mapper.setAdapterSource([] { return MapperP2P::AdapterPairs{{"10.0.0.2", "0.0.0.0"}}; });
        EXPECT_EQ(runMapper(mapper), QVariantMap({{"result", false}}));
    }
    // The first router fails; the second pair's own address is the client.
    GatewayOptions second;
    second.address = "127.0.0.2";
    second.ssdpPort = gateway.ssdpPort();
    UpnpGateway other(second);
    ASSERT_TRUE(other.start()) << other.error();
    gateway.setNatEnabled(false);
    {
        MapperP2P mapper;
        useGateway(mapper, gateway, {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.3", "127.0.0.2"}});
        QSignalSpy deleted(&mapper, &MapperP2P::portDeleted);
        mapper.deletePort(); // before any success: nothing is sent
        ASSERT_TRUE(zdtest::waitFor([&] { return deleted.count() == 1; }));
        EXPECT_TRUE(actions(other).empty());

        const QVariantMap first = runMapper(mapper);
        EXPECT_EQ(first.value("result"), true);
        ASSERT_EQ(other.mappings().count(49152), 1u);
        EXPECT_EQ(other.mappings().at(49152).internalClient, "127.0.0.3");

        // A second run removes the recorded mapping first.
        const QVariantMap again = runMapper(mapper);
        EXPECT_EQ(again.value("external_port"), "49152");
        const auto names = actions(other);
        ASSERT_GE(names.size(), 4u);
        EXPECT_NE(std::find(names.begin(), names.end(), "DeletePortMapping"), names.end());
    }
    // The mapper's end removes what it mapped.
    EXPECT_TRUE(other.mappings().empty());
}

TEST(PlatformNet, DefaultGatewaysFromTheRoutingTable)
{
    const std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                              "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n"
                              "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                              "wlan0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\n"
                              "bad line\n";
    const auto gateways = zd::netif::parseDefaultGateways(table);
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].first, "eth0");
    EXPECT_EQ(zd::netif::dotted(gateways[0].second), "192.0.2.1");
    EXPECT_TRUE(MapperP2P::isPrivateAddress("10.255.255.255"));
    EXPECT_TRUE(MapperP2P::isPrivateAddress("172.31.0.1"));
    EXPECT_FALSE(MapperP2P::isPrivateAddress("172.32.0.1"));
    EXPECT_TRUE(MapperP2P::isPrivateAddress("192.168.0.10"));
    EXPECT_FALSE(MapperP2P::isPrivateAddress("203.0.113.7"));
    EXPECT_FALSE(MapperP2P::isPrivateAddress("not an address"));
}

// ---- the simulated gateway against a second client ----

TEST_F(Gateway, UpnpcMapsListsAndDeletesOnTheSimulatedGateway)
{
    const QString upnpc = QStandardPaths::findExecutable("upnpc");
    if (upnpc.isEmpty())
        GTEST_SKIP() << "upnpc (miniupnpc) is not installed";
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(upnpc, QStringList{"-u", QString::fromStdString(gateway.descriptionUrl())} + args);
        EXPECT_TRUE(p.waitForFinished(20000));
        return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
    };
    QString out = run({"-e", "Zelvo Desktop", "-a", "127.0.0.1", "2000", "49160", "TCP", "3600"});
    EXPECT_TRUE(out.contains("ExternalIPAddress = 203.0.113.7")) << out.toStdString();
    EXPECT_TRUE(out.contains("external 203.0.113.7:49160 TCP is redirected to internal 127.0.0.1:2000"))
        << out.toStdString();
    ASSERT_EQ(gateway.mappings().count(49160), 1u);
    EXPECT_EQ(gateway.mappings().at(49160).description, "Zelvo Desktop");

    // What our client mapped, upnpc lists; what upnpc mapped, our client removes.
    UPNPDevice device(limitsFor(gateway));
    ASSERT_EQ(device.discover(net("127.0.0.1")), 0);
    EXPECT_EQ(device.addPortMapping("Zelvo Desktop", "", 2000, 49152, "127.0.0.1", 43200, "TCP"), 0u);
    out = run({"-l"});
    EXPECT_TRUE(out.contains("49152->127.0.0.1:2000")) << out.toStdString();
    EXPECT_TRUE(out.contains("49160->127.0.0.1:2000")) << out.toStdString();
    EXPECT_EQ(device.deletePortMapping("", 49160, "TCP"), 0u);
    out = run({"-d", "49152", "TCP"});
    EXPECT_TRUE(gateway.mappings().empty()) << out.toStdString();
}
