// The UPnP gateway client and the router port mapper against the simulated
// gateway on loopback (hostile descriptions and external addresses among
// it), against Debian's miniupnpd in a network namespace of the test's own
// in both description versions, and the simulated gateway against a second
// client (upnpc).

#include "p2p/MapperP2P.h"
#include "p2p/UPNPDevice.h"
#include "platform/netif/NetworkInterfaces.h"
#include "support/TestSupport.h"

#include "NetNamespace.h"
#include "UpnpGateway.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(UpnpClient, DescriptionGivesTheConnectionServiceOfEitherVersion)
{
    auto doc = [](const std::string &wanDevices, int v = 1, const std::string &base = "") {
        const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:" + std::to_string(v);
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base + "<device><deviceType>"
            + igd + "</deviceType><deviceList>" + wanDevices + "</deviceList></device></root>";
    };
    auto wan = [](int v, const std::string &inner) {
        return "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:" + std::to_string(v) + "</deviceType>"
            + inner + "</device>";
    };
    auto conn = [](int v, const std::string &services) {
        return "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" + std::to_string(v)
            + "</deviceType><serviceList>" + services + "</serviceList></device></deviceList>";
    };
    auto service = [](const std::string &type, const std::string &control, const std::string &event = "/evt/x") {
        return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control
            + "</controlURL><eventSubURL>" + event + "</eventSubURL></service>";
    };
    const std::string link = service("WANEthernetLinkConfig:1", "/ctl/Link");
    struct Case {
        const char *name;
        std::string xml;
        bool found;
        std::string type;
        std::string control;
        std::string event;
    } cases[] = {
        {"IGD 1", doc(wan(1, conn(1, link + service("WANIPConnection:1", "/ctl/IPConn")))), true,
         "urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn", "/evt/x"},
        {"IGD 2", doc(wan(2, conn(2, service("WANIPConnection:2", "/ctl/IPConn", ""))), 2), true,
         "urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IPConn", ""},
        {"PPP", doc(wan(1, conn(1, service("WANPPPConnection:1", "ctl/ppp")))), true,
         "urn:schemas-upnp-org:service:WANPPPConnection:1", "/desc/ctl/ppp", "/evt/x"},
        // A later WAN device holds the only connection service.
        {"second WAN device", doc(wan(1, "") + wan(1, conn(1, service("WANIPConnection:1", "/c")))), true,
         "urn:schemas-upnp-org:service:WANIPConnection:1", "/c", "/evt/x"},
        {"absolute, same gateway",
         doc(wan(1, conn(1, service("WANIPConnection:1", " http://192.168.1.1:5000/c ", "//192.168.1.1:5000/e")))),
         true, "urn:schemas-upnp-org:service:WANIPConnection:1", "/c", "/e"},
        {"base on the gateway",
         doc(wan(1, conn(1, service("WANIPConnection:1", "c", "e"))), 1,
             "<URLBase>http://192.168.1.1:5000/up/</URLBase>"),
         true, "urn:schemas-upnp-org:service:WANIPConnection:1", "/up/c", "/up/e"},
        {"link config only", doc(wan(1, conn(1, link))), false, "", "", ""},
        {"unknown version", doc(wan(3, conn(1, service("WANIPConnection:1", "/c")))), false, "", "", ""},
        {"no control address", doc(wan(1, conn(1, service("WANIPConnection:1", "")))), false, "", "", ""},
        {"user info", doc(wan(1, conn(1, service("WANIPConnection:1", "@127.0.0.2:5000/ctl")))), false, "", "", ""},
        {"other host", doc(wan(1, conn(1, service("WANIPConnection:1", "http://127.0.0.2:5000/c")))), false, "", "",
         ""},
        {"other port", doc(wan(1, conn(1, service("WANIPConnection:1", "http://192.168.1.1:5001/c")))), false, "", "",
         ""},
        {"other scheme", doc(wan(1, conn(1, service("WANIPConnection:1", "https://192.168.1.1:5000/c")))), false, "",
         "", ""},
        {"event elsewhere", doc(wan(1, conn(1, service("WANIPConnection:1", "/c", "http://10.0.0.9:5000/e")))), false,
         "", "", ""},
        {"base elsewhere",
         doc(wan(1, conn(1, service("WANIPConnection:1", "c"))), 1, "<URLBase>http://10.0.0.9:5000/</URLBase>"), false,
         "", "", ""},
        {"not XML", "<not-xml", false, "", "", ""},
    };
    for (const Case &c : cases) {
        UPNPDevice::Service found;
        std::string why;
        EXPECT_EQ(UPNPDevice::parseDescription(c.xml, "192.168.1.1:5000", "/desc/root.xml", &found, &why), c.found)
            << c.name;
        EXPECT_EQ(found.type, c.type) << c.name;
        EXPECT_EQ(found.controlPath, c.control) << c.name;
        EXPECT_EQ(found.eventPath, c.event) << c.name;
        EXPECT_EQ(why.empty(), c.found) << c.name << ": " << why;
    }
}

TEST(UpnpClient, AddressesResolveOnlyOnTheGateway)
{
    struct Case {
        const char *reference;
        const char *path; // nullptr: refused
    } cases[] = {
        {"/ctl/IPConn", "/ctl/IPConn"},
        {"ctl/IPConn", "/d/ctl/IPConn"},
        {"HTTP://10.0.0.1:5000/x?y", "/x?y"},
        {"http://10.0.0.1:5000", "/"},
        {"//10.0.0.1:5000/x", "/x"},
        {"@10.0.0.2:5000/ctl", nullptr},
        {"http://10.0.0.1:5000@10.0.0.2:5000/ctl", nullptr},
        {"http://user@10.0.0.1:5000/ctl", nullptr},
        {"http://10.0.0.1/ctl", nullptr}, // port 80
        {"http://0x0a.0.0.1:5000/ctl", nullptr},
        {"10.0.0.2:5000/ctl", nullptr},
        {"ftp://10.0.0.1:5000/ctl", nullptr},
        {"/ctl\r\nHost: 10.0.0.2", nullptr},
        {"/c tl", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string path;
        EXPECT_EQ(UPNPDevice::resolveOnGateway(c.reference, "10.0.0.1:5000", "/d/root.xml", &path), c.path != nullptr)
            << c.reference;
        if (c.path) {
            EXPECT_EQ(path, c.path) << c.reference;
        }
    }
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

TEST(UpnpClient, SpeaksTheVersionTheGatewayDescribes)
{
    struct Case {
        int deviceVersion;
        const char *serviceType;
    } cases[] = {
        {2, "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {1, "urn:schemas-upnp-org:service:WANPPPConnection:1"},
    };
    for (const Case &c : cases) {
        GatewayOptions options;
        options.deviceVersion = c.deviceVersion;
        options.serviceType = c.serviceType;
        UpnpGateway gateway(options);
        ASSERT_TRUE(gateway.start());
        UPNPDevice device(limitsFor(gateway));
        ASSERT_EQ(device.discover(net("127.0.0.1")), 0) << c.serviceType << ": " << device.failureReason();
        EXPECT_EQ(device.serviceType(), c.serviceType);
        EXPECT_EQ(device.controlUrl(), "/ctl/IPConn");
        EXPECT_EQ(device.getExternalIPAddress(), "203.0.113.7") << c.serviceType;
        ASSERT_FALSE(gateway.calls().empty());
        EXPECT_EQ(gateway.calls()[0].soapAction, std::string(c.serviceType) + "#GetExternalIPAddress");
        EXPECT_NE(gateway.calls()[0].body.find(std::string("xmlns:u=\"") + c.serviceType + "\""), std::string::npos);
    }
}

// A description that sends the actions to another host: a decoy on
// 127.0.0.2 records whatever reaches it, and nothing may.
TEST(UpnpClient, ADescriptionNeverSendsActionsElsewhere)
{
    GatewayOptions decoyOptions;
    decoyOptions.address = "127.0.0.2";
    UpnpGateway decoy(decoyOptions);
    ASSERT_TRUE(decoy.start()) << decoy.error();
    const std::string elsewhere = "127.0.0.2:" + std::to_string(decoy.httpPort());
    struct Case {
        const char *name;
        std::function<void(GatewayOptions &)> describe;
    } cases[] = {
        {"user info in a relative control URL",
         [&](GatewayOptions &o) { o.controlUrl = "@" + elsewhere + "/ctl/IPConn"; }},
        {"absolute control URL on another host",
         [&](GatewayOptions &o) { o.controlUrl = "http://" + elsewhere + "/ctl/IPConn"; }},
        {"event URL on another host", [&](GatewayOptions &o) { o.eventUrl = "http://" + elsewhere + "/evt/IPConn"; }},
        {"base URL on another host",
         [&](GatewayOptions &o) {
             o.urlBase = "http://" + elsewhere + "/";
             o.controlUrl = "ctl/IPConn";
         }},
    };
    for (const Case &c : cases) {
        GatewayOptions options;
        c.describe(options);
        UpnpGateway gateway(options);
        ASSERT_TRUE(gateway.start());
        UPNPDevice device(limitsFor(gateway));
        EXPECT_NE(device.discover(net("127.0.0.1")), 0) << c.name;
        EXPECT_NE(device.failureReason().find("is not on the gateway"), std::string::npos)
            << c.name << ": " << device.failureReason();
        EXPECT_TRUE(device.controlUrl().empty()) << c.name;
        // Nothing is sent anywhere, and nothing counts as success.
        EXPECT_EQ(device.addPortMapping("d", "", 2000, 49152, "127.0.0.1", 60, "TCP"), UPNPDevice::kNoService);
        EXPECT_FALSE(device.getNATRSIPStatus());
        EXPECT_EQ(device.getExternalIPAddress(), "");

        MapperP2P mapper;
        mapper.setAdapterSource([] { return MapperP2P::AdapterPairs{{"127.0.0.1", "127.0.0.1"}}; });
        mapper.setDeviceLimits(limitsFor(gateway));
        QSignalSpy spy(&mapper, &MapperP2P::externalIpMapped);
        mapper.mapExternalIp();
        ASSERT_TRUE(zdtest::waitFor([&] { return spy.count() == 1; }, 30000));
        const QVariantMap result = spy.takeFirst().at(0).toMap();
        EXPECT_EQ(result.value("result"), false) << c.name;
        EXPECT_TRUE(result.value("reason").toString().contains("is not on the gateway")) << c.name;
        EXPECT_TRUE(gateway.calls().empty()) << c.name;
        EXPECT_TRUE(decoy.calls().empty()) << c.name;
    }
    EXPECT_TRUE(decoy.mappings().empty());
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
        // Addresses nothing outside can reach the camera at.
        {"loopback external address", [](UpnpGateway &g) { g.setExternalAddress("127.0.0.1"); }, {{"result", false}}},
        {"unspecified external address", [](UpnpGateway &g) { g.setExternalAddress("0.0.0.0"); }, {{"result", false}}},
        {"multicast external address",
         [](UpnpGateway &g) { g.setExternalAddress("239.255.255.250"); },
         {{"result", false}}},
        {"link-local external address",
         [](UpnpGateway &g) { g.setExternalAddress("169.254.7.1"); },
         {{"result", false}}},
        {"shared (provider NAT) external address",
         [](UpnpGateway &g) { g.setExternalAddress("100.127.255.254"); },
         {{"result", false}}},
        {"just above the shared range",
         [](UpnpGateway &g) { g.setExternalAddress("100.128.0.1"); },
         {{"result", true},
          {"host", "100.128.0.1"},
          {"external_port", "49152"},
          {"internal_port", "2000"},
          {"camera_address", "198.51.100.4"}}},
        {"NAT disabled", [](UpnpGateway &g) { g.setNatEnabled(false); }, {{"result", false}}},
        {"conflicts everywhere", [](UpnpGateway &g) { g.refuseAllAdds(718); }, {{"result", false}}},
    };
    for (const Case &c : cases) {
        UpnpGateway g;
        ASSERT_TRUE(g.start());
        c.script(g);
        MapperP2P mapper;
        useGateway(mapper, g);
        QVariantMap result = runMapper(mapper, "198.51.100.4");
        const bool mapped = c.expected.value("result").toBool();
        // A failure says why.
        EXPECT_EQ(result.take("reason").toString().isEmpty(), mapped) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
        const auto names = actions(g);
        EXPECT_EQ(g.mappings().size(), mapped ? 1u : 0u) << c.name;
        const auto adds = std::count(names.begin(), names.end(), "AddPortMapping");
        const QString name = c.name;
        if (name == "NAT disabled") {
            EXPECT_EQ(adds, 0);
        } else if (name == "conflicts everywhere") {
            EXPECT_EQ(adds, MapperP2P::kMaxRequestsPerGateway);
        } else if (name == "refused twice") {
            EXPECT_EQ(adds, 2);
        } else if (name.contains("external address")) {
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
        const QVariantMap result = runMapper(mapper);
        EXPECT_EQ(result.value("result"), false);
        EXPECT_FALSE(result.value("reason").toString().isEmpty());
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

// ---- Debian's miniupnpd as the router ----

namespace {

// A router of the test's own: a network namespace on a veth pair whose far
// side is the router's LAN, a second veth pair inside it standing for the
// WAN (the internet is never reached), the nftables chains miniupnpd fills,
// and miniupnpd itself in the foreground.
class MiniupnpdRouter {
public:
    static constexpr const char *kWanAddress = "11.22.33.44";

    static QString unavailableReason()
    {
        const QString why = zdtest::NetNamespace::unavailableReason();
        if (!why.isEmpty())
            return why;
        if (program().isEmpty())
            return QStringLiteral("miniupnpd is not installed (Debian package miniupnpd)");
        if (QStandardPaths::findExecutable("nft", sbin()).isEmpty())
            return QStringLiteral("nft is not installed (Debian package nftables)");
        return {};
    }

    // igdV1: the version 1 description (miniupnpd's force_igd_desc_v1);
    // otherwise its default, version 2.
    explicit MiniupnpdRouter(bool igdV1)
    {
        if (!m_ns.ok()) {
            m_error = m_ns.error();
            return;
        }
        const QString nft = m_dir.filePath("nft.conf");
        const QString conf = m_dir.filePath("miniupnpd.conf");
        write(nft,
              "table inet filter {\n"
              "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
              "  chain miniupnpd { }\n"
              "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
              " jump prerouting_miniupnpd; }\n"
              "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
              " jump postrouting_miniupnpd; }\n"
              "  chain prerouting_miniupnpd { }\n"
              "  chain postrouting_miniupnpd { }\n"
              "}\n");
        write(conf,
              QStringLiteral("ext_ifname=zdwan0\nlistening_ip=%1\nhttp_port=0\nenable_natpmp=no\n"
                             "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                             "uuid=3d3cec3a-8cf0-11e0-98ee-%2\nforce_igd_desc_v1=%3\n"
                             "allow 1024-65535 %4 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
                  .arg(m_ns.innerInterface())
                  .arg(QString::number(::getpid(), 16).rightJustified(12, '0'))
                  .arg(igdV1 ? "yes" : "no")
                  .arg(m_ns.network())
                  .toUtf8());
        if (!m_ns.addAddress(2) || !m_ns.run({"ip", "link", "add", "zdwan0", "type", "veth", "peer", "name", "zdwan1"})
            || !m_ns.run({"ip", "addr", "add", QStringLiteral("%1/24").arg(kWanAddress), "dev", "zdwan0"})
            || !m_ns.run({"ip", "link", "set", "zdwan0", "up"}) || !m_ns.run({"ip", "link", "set", "zdwan1", "up"})
            || !m_ns.run({"nft", "-f", nft})) {
            m_error = m_ns.error();
            return;
        }
        QProcess *daemon = m_ns.start(program(), {"-f", conf, "-d", "-P", m_dir.filePath("miniupnpd.pid")});
        m_ok = zdtest::NetNamespace::waitForLine(daemon, QRegularExpression("HTTP listening on port"), 20000);
        if (!m_ok) {
            m_error = "miniupnpd did not start: " + QString::fromLocal8Bit(daemon->readAll());
            return;
        }
        // Its SSDP socket opens after the HTTP one: a search sent before
        // would meet a closed port.
        m_ok = zdtest::waitFor([this] { return m_ns.output({"ss", "-uln"}).contains(":1900 "); }, 20000);
        if (!m_ok)
            m_error = "miniupnpd does not listen for SSDP: " + m_ns.output({"ss", "-uln"});
    }

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString client() const { return m_ns.address(1); }
    QString gateway() const { return m_ns.address(2); }
    // The port forwards miniupnpd has put in place.
    QString forwards() { return m_ns.output({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}); }

private:
    static QStringList sbin() { return {"/usr/sbin", "/sbin", "/usr/local/sbin"}; }
    static QString program() { return QStandardPaths::findExecutable("miniupnpd", sbin()); }
    static void write(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(text);
    }

    QTemporaryDir m_dir;
    zdtest::NetNamespace m_ns;
    bool m_ok = false;
    QString m_error;
};

} // namespace

TEST(UpnpMiniupnpd, DiscoversMapsAndDeletesInBothDescriptionVersions)
{
    const QString why = MiniupnpdRouter::unavailableReason();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    for (const bool igdV1 : {false, true}) {
        SCOPED_TRACE(igdV1 ? "IGD version 1 description" : "IGD version 2 description (miniupnpd's default)");
        MiniupnpdRouter router(igdV1);
        ASSERT_TRUE(router.ok()) << router.error().toStdString();
        const std::string client = router.client().toStdString();
        const QString forward = QStringLiteral("dport 49152 dnat ip to %1:2000").arg(router.client());

        UPNPDevice device;
        ASSERT_EQ(device.discover(net(qPrintable(router.gateway()))), 0) << device.failureReason();
        EXPECT_EQ(device.serviceType(),
                  igdV1 ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                        : "urn:schemas-upnp-org:service:WANIPConnection:2");
        EXPECT_EQ(device.controlUrl(), "/ctl/IPConn");
        EXPECT_EQ(device.eventUrl(), "/evt/IPConn");
        EXPECT_TRUE(device.getNATRSIPStatus());
        EXPECT_EQ(device.getExternalIPAddress(), MiniupnpdRouter::kWanAddress);
        EXPECT_EQ(device.addPortMapping("Zelvo Desktop", "", 2000, 49152, client, 43200, "TCP"), 0u);
        EXPECT_TRUE(router.forwards().contains(forward)) << router.forwards().toStdString();
        EXPECT_EQ(device.deletePortMapping("", 49152, "TCP"), 0u);
        EXPECT_FALSE(router.forwards().contains("dport 49152")) << router.forwards().toStdString();

        // The mapper end to end: the forward exists while it is recorded.
        MapperP2P mapper;
        mapper.setAdapterSource([&router] { return MapperP2P::AdapterPairs{{router.client(), router.gateway()}}; });
        QSignalSpy spy(&mapper, &MapperP2P::externalIpMapped);
        mapper.mapExternalIp();
        ASSERT_TRUE(zdtest::waitFor([&] { return spy.count() == 1; }, 30000));
        const QVariantMap result = spy.takeFirst().at(0).toMap();
        EXPECT_EQ(result.value("result"), true) << result.value("reason").toString().toStdString();
        EXPECT_EQ(result.value("host"), MiniupnpdRouter::kWanAddress);
        EXPECT_EQ(result.value("external_port"), "49152");
        EXPECT_EQ(result.value("internal_port"), "2000");
        EXPECT_TRUE(router.forwards().contains(forward)) << router.forwards().toStdString();
        QSignalSpy deleted(&mapper, &MapperP2P::portDeleted);
        mapper.deletePort();
        ASSERT_TRUE(zdtest::waitFor([&] { return deleted.count() == 1; }, 30000));
        EXPECT_FALSE(router.forwards().contains("dport 49152")) << router.forwards().toStdString();
    }
}
