#pragma once

// A simulated UPnP Internet Gateway Device (IGD version 1, or 2 on
// request): an SSDP responder on a UDP port of its own, an HTTP server with
// the device description and the connection service's SOAP control
// endpoint, and a real table of port mappings. A hostile description (its
// addresses pointing elsewhere) can be asked for. Conflicts (718) and refusals (724, or any code)
// can be scripted per external port; every SOAP call is recorded.
//
// Tests use it in-process; zd-upnpgw runs it as a program, so that a second
// client (miniupnpc's upnpc) can be pointed at it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zd::upnpgw {

struct GatewayOptions {
    std::string address = "127.0.0.1"; // where both servers listen
    int ssdpPort = 0;                  // 0: a free port
    int httpPort = 0;                  // 0: a free port
    std::string externalAddress = "203.0.113.7";
    bool natEnabled = true;
    // Spelling of the location header in the search answer ("LOCATION" is
    // what common router daemons send).
    std::string locationHeader = "LOCATION";
    // Delay before the search answer leaves.
    int ssdpDelayMs = 0;
    // Answer the search at all.
    bool answerSearch = true;
    // Version of the device types (InternetGatewayDevice, WANDevice,
    // WANConnectionDevice) in the description.
    int deviceVersion = 1;
    std::string serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The service's addresses as the description writes them (the control
    // endpoint itself stays at /ctl/IPConn), and a <URLBase> when not empty.
    std::string controlUrl = "/ctl/IPConn";
    std::string eventUrl = "/evt/IPConn";
    std::string urlBase;
};

// One SOAP call as it reached the control endpoint.
struct SoapCall {
    std::string action;     // from the SOAPACTION header, after '#'
    std::string soapAction; // the header as sent
    std::string body;
    std::map<std::string, std::string> arguments; // element name -> text
};

struct Mapping {
    std::string internalClient;
    int internalPort = 0;
    std::string protocol;
    std::string description;
    int lease = 0;
};

class UpnpGateway {
public:
    explicit UpnpGateway(GatewayOptions options = {});
    ~UpnpGateway();
    UpnpGateway(const UpnpGateway &) = delete;
    UpnpGateway &operator=(const UpnpGateway &) = delete;

    bool start();
    void stop();
    int ssdpPort() const { return m_ssdpPort; }
    int httpPort() const { return m_httpPort; }
    std::string descriptionUrl() const;
    std::string error() const;

    // AddPortMapping for this external port answers the UPnP error `code`
    // (718: conflict, 724: same port values required, ...), `times` times
    // (-1: always).
    void scriptAddError(int externalPort, int code, int times = -1);
    // AddPortMapping answers `code` whenever internal and external port
    // differ (a router that supports only same-port mappings: 724).
    void requireSamePort(int code = 724);
    // Every AddPortMapping answers `code` (-1: back to normal).
    void refuseAllAdds(int code);
    void setExternalAddress(const std::string &address);
    void setNatEnabled(bool enabled);
    // The control endpoint answers every call with this HTTP status and
    // body (0: normal answers again).
    void setRawAnswer(int status, const std::string &body);
    // The control endpoint accepts the call and answers only after this long.
    void setControlDelayMs(int ms);

    std::vector<SoapCall> calls() const;
    std::vector<std::string> searches() const; // search datagrams received
    std::map<int, Mapping> mappings() const;   // by external port (TCP and UDP mixed)

private:
    void serveSsdp();
    std::string description() const;
    std::string response(const std::string &action, const std::vector<std::pair<std::string, std::string>> &out) const;
    std::string handleSoap(const std::string &action, const std::string &soapAction, const std::string &body,
                           int *status);

    GatewayOptions m_options;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_httpThread;
    std::thread m_ssdpThread;
    int m_udpFd = -1;
    int m_wake[2] = {-1, -1};
    int m_ssdpPort = 0;
    int m_httpPort = 0;

    // ---- guarded by m_mutex (server threads and the owner's thread) ----
    mutable std::mutex m_mutex;
    std::map<int, std::pair<int, int>> m_addErrors; // port -> (code, times left)
    int m_samePortCode = 0;
    int m_refuseAllCode = -1;
    int m_rawStatus = 0;
    std::string m_rawBody;
    int m_controlDelayMs = 0;
    std::vector<SoapCall> m_calls;
    std::vector<std::string> m_searches;
    std::map<int, Mapping> m_mappings;
    std::string m_error;
};

} // namespace zd::upnpgw
