/*
 * Plays a home router for port mapping clients: a UDP thread answers searches with the address of
 * the description, and an HTTP server hands out that description and takes SOAP calls. start()
 * binds both servers and stop() takes them down, joining their threads before their resources go.
 * Each control request passes through handleSoap(), which records it, applies any scripted answer
 * and otherwise works on the mapping table. Scripts, records and mappings are shared with the
 * owner's thread under m_mutex.
 */
#include "UpnpGateway.h"

#include <httplib.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zd::upnpgw {

namespace {

const char kControlPath[] = "/ctl/IPConn";

// Clients choose their own namespace prefixes, so names are compared without them: "s:Body" and
// "SOAP-ENV:Body" both become "Body".
std::string localName(const char *name)
{
    const char *colon = std::strchr(name, ':');
    return colon ? std::string(colon + 1) : std::string(name);
}

// The first child element with that local name (any prefix).
pugi::xml_node childByLocalName(pugi::xml_node parent, const std::string &name)
{
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && localName(n.name()) == name)
            return n;
    // A null node comes back when nothing matches. pugixml lets it be searched further and tests
    // false, so callers can chain lookups without checks.
    return {};
}

std::string envelope(const std::string &inner)
{
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        + inner + "</s:Body></s:Envelope>\r\n";
}

} // namespace

// An empty `out` still gives the response element, which is the whole answer to a successful add
// or delete.
std::string UpnpGateway::response(const std::string &action,
                                  const std::vector<std::pair<std::string, std::string>> &out) const
{
    std::string inner = "<u:" + action + "Response xmlns:u=\"" + m_options.serviceType + "\">";
    for (const auto &kv : out)
        inner += "<" + kv.first + ">" + kv.second + "</" + kv.first + ">";
    inner += "</u:" + action + "Response>";
    return envelope(inner);
}

namespace {

// Only builds the body. The caller has to set HTTP status 500 itself, as SOAP expects for a fault.
std::string fault(int code, const std::string &description)
{
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                    + std::to_string(code) + "</errorCode><errorDescription>" + description
                    + "</errorDescription></UPnPError></detail></s:Fault>");
}

bool parsePort(const std::string &text, int *port)
{
    // Five digits at most keep std::stoi from overflowing: "99999" is converted and then fails the
    // range check, while "123456" is turned down here. A sign or a space is refused too.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::stoi(text);
    // Port 0 passes, so callers that can't use it check for it themselves. After "70000" the
    // result is false but *port already holds 70000, so it must not be used.
    return *port <= 65535;
}

} // namespace

UpnpGateway::UpnpGateway(GatewayOptions options)
    : m_options(std::move(options))
{}

UpnpGateway::~UpnpGateway()
{
    stop();
}

std::string UpnpGateway::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

// Holds the real port only after start() has bound the HTTP server; before that the port in it is
// 0.
std::string UpnpGateway::descriptionUrl() const
{
    return "http://" + m_options.address + ":" + std::to_string(m_httpPort) + "/rootDesc.xml";
}

bool UpnpGateway::start()
{
    m_http = std::make_unique<httplib::Server>();
    m_http->Get("/rootDesc.xml", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(description(), "text/xml; charset=\"utf-8\"");
    });
    auto control = [this](const httplib::Request &req, httplib::Response &res) {
        std::string soapAction;
        for (const auto &h : req.headers)
            if (strcasecmp(h.first.c_str(), "SOAPAction") == 0)
                soapAction = h.second;
        // The header value "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping", with
        // or without quotes, gives AddPortMapping. Without a '#' the action is empty, matches no
        // element of the body and ends as error 401.
        std::string action = soapAction;
        if (!action.empty() && action.front() == '"')
            action.erase(0, 1);
        if (!action.empty() && action.back() == '"')
            action.pop_back();
        const std::size_t hash = action.find('#');
        action = hash == std::string::npos ? std::string() : action.substr(hash + 1);
        int delay = 0;
        {
            // The delay is copied and the lock released before sleeping, so the owner can still
            // change settings or read the records meanwhile. The call is recorded only after the
            // delay, in handleSoap().
            std::lock_guard<std::mutex> lock(m_mutex);
            delay = m_controlDelayMs;
        }
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        int status = 200;
        const std::string body = handleSoap(action, soapAction, req.body, &status);
        res.status = status;
        res.set_content(body, "text/xml; charset=\"utf-8\"");
    };
    m_http->Post(kControlPath, control);
    // The common interface service is named in the description, so its address exists, but each
    // action posted to it is refused.
    m_http->Post("/ctl/CmnIfCfg", [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_content(fault(401, "Invalid Action"), "text/xml; charset=\"utf-8\"");
    });

    // Binding is done here and not on the thread, so that a failure can be returned and the port
    // is known when start() returns. A fixed port that can't be bound becomes -1, which the check
    // below treats like a failed search for a free one.
    m_httpPort = m_options.httpPort > 0
        ? (m_http->bind_to_port(m_options.address.c_str(), m_options.httpPort) ? m_options.httpPort : -1)
        : m_http->bind_to_any_port(m_options.address.c_str());
    if (m_httpPort <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "cannot listen for HTTP on " + m_options.address;
        return false;
    }
    m_httpThread = std::thread([this] { m_http->listen_after_bind(); });

    m_udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(m_options.ssdpPort));
    ::inet_pton(AF_INET, m_options.address.c_str(), &addr.sin_addr);
    // With port 0 the system picks one at bind(), and getsockname() writes it back into addr, from
    // where m_ssdpPort is read.
    socklen_t len = sizeof addr;
    if (m_udpFd < 0 || ::bind(m_udpFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::getsockname(m_udpFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = std::string("cannot listen for SSDP: ") + std::strerror(errno);
        stop();
        return false;
    }
    m_ssdpPort = ntohs(addr.sin_port);
    m_ssdpThread = std::thread([this] { serveSsdp(); });
    return true;
}

// May be called again, or after a start() that got only part of the way: each step checks whether
// its resource exists and leaves it marked as gone.
void UpnpGateway::stop()
{
    if (m_http) {
        m_http->stop();
        // The thread runs inside the server object, so it has to finish before the object is
        // destroyed.
        if (m_httpThread.joinable())
            m_httpThread.join();
        m_http.reset();
    }
    if (m_wake[1] >= 0) {
        const char b = 1;
        (void)!::write(m_wake[1], &b, 1);
    }
    // A search answer being delayed is waited for here, since the thread looks at the wake pipe
    // only between datagrams.
    if (m_ssdpThread.joinable())
        m_ssdpThread.join();
    // Closed only after the join, because the thread polls these descriptors. Setting them to -1
    // keeps a second stop() from closing numbers that may have been reused.
    for (int *fd : {&m_udpFd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void UpnpGateway::serveSsdp()
{
    for (;;) {
        pollfd p[2] = {{m_udpFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // An interrupted poll falls through with both revents still 0 and so starts the next turn.
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0)
            continue;
        const std::string request(buf, std::size_t(n));
        {
            // Recorded before the filter below, so searches() also shows datagrams that got no
            // answer, whether by option or because they don't start with M-SEARCH.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_searches.push_back(request);
        }
        if (!m_options.answerSearch || request.compare(0, 8, "M-SEARCH") != 0)
            continue;
        // Sleeping here holds up the whole responder: with a delay of 500 ms, two searches sent
        // together are answered about 500 and 1000 ms later.
        if (m_options.ssdpDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.ssdpDelayMs));
        // The search target in the answer is fixed at version 1, whatever the request asked for
        // and whatever deviceVersion says; that option changes only the description.
        const std::string answer = "HTTP/1.1 200 OK\r\n"
                                   "CACHE-CONTROL: max-age=120\r\n"
                                   "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                   "USN: uuid:5a1e0000-0000-0000-0000-000000000001::"
                                   "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                   "EXT:\r\n"
                                   "SERVER: Linux UPnP/1.1 zd-upnpgw/1.0\r\n"
            + m_options.locationHeader + ": " + descriptionUrl() + "\r\n\r\n";
        ::sendto(m_udpFd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

// Nests the devices as IGD does: gateway, WAN device, WAN connection device, and the connection
// service innermost. Reads m_options without the lock, which works because the setters change only
// externalAddress and natEnabled, and neither appears here.
std::string UpnpGateway::description() const
{
    const std::string v = std::to_string(m_options.deviceVersion);
    const std::string service = "<service><serviceType>" + m_options.serviceType
        + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
          "<controlURL>"
        + m_options.controlUrl + "</controlURL><eventSubURL>" + m_options.eventUrl
        + "</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>";
    const std::string base = m_options.urlBase.empty() ? std::string() : "<URLBase>" + m_options.urlBase + "</URLBase>";
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor>"
           "</specVersion>"
        + base
        + "<device>"
          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:"
        + v
        + "</deviceType>"
          "<friendlyName>Simulated gateway</friendlyName><UDN>uuid:5a1e0000-0000-0000-0000-000000000001</UDN>"
          "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:"
        + v
        + "</deviceType>"
          "<friendlyName>WAN device</friendlyName><UDN>uuid:5a1e0000-0000-0000-0000-000000000002</UDN>"
          "<serviceList><service>"
          "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
          "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
          "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
          "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:"
        + v
        + "</deviceType>"
          "<friendlyName>WAN connection</friendlyName><UDN>uuid:5a1e0000-0000-0000-0000-000000000003</UDN>"
          "<serviceList>"
        + service + "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

// Answers one control call with the body to send, and changes *status only when it isn't the
// caller's 200. The order of the checks decides which error a client sees: raw answer first, then
// a missing action element, then the rules of the action itself.
std::string UpnpGateway::handleSoap(const std::string &action, const std::string &soapAction, const std::string &body,
                                    int *status)
{
    SoapCall call;
    call.action = action;
    call.soapAction = soapAction;
    call.body = body;
    // Declared out here because actionNode points into the document and is still tested after the
    // parsing block.
    pugi::xml_document doc;
    pugi::xml_node actionNode;
    if (doc.load_string(body.c_str())) {
        pugi::xml_node env = doc.document_element();
        pugi::xml_node bodyNode =
            localName(env.name()) == "Envelope" ? childByLocalName(env, "Body") : pugi::xml_node();
        // The header and the body have to name the same action. If they differ, or the XML can't
        // be parsed, the node stays null and the arguments stay empty.
        actionNode = bodyNode ? childByLocalName(bodyNode, action) : pugi::xml_node();
        for (pugi::xml_node n = actionNode.first_child(); n; n = n.next_sibling())
            if (n.type() == pugi::node_element)
                call.arguments[localName(n.name())] = n.text().get();
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before any answer is chosen, so malformed, refused and raw-answered calls appear in
    // calls() as well.
    m_calls.push_back(call);
    if (m_rawStatus != 0) {
        *status = m_rawStatus;
        return m_rawBody;
    }
    auto refuse = [&](int code, const char *text) {
        *status = 500;
        return fault(code, text);
    };
    if (!actionNode)
        return refuse(401, "Invalid Action");
    const auto &a = call.arguments;
    // A missing argument reads as an empty string, which parsePort() refuses and std::atoi turns
    // into 0.
    auto arg = [&](const char *name) {
        const auto it = a.find(name);
        return it == a.end() ? std::string() : it->second;
    };

    if (action == "GetExternalIPAddress")
        return response(action, {{"NewExternalIPAddress", m_options.externalAddress}});
    if (action == "GetNATRSIPStatus")
        return response(action, {{"NewRSIPAvailable", "0"}, {"NewNATEnabled", m_options.natEnabled ? "1" : "0"}});
    if (action == "GetStatusInfo")
        return response(
            action,
            {{"NewConnectionStatus", "Connected"}, {"NewLastConnectionError", "ERROR_NONE"}, {"NewUptime", "1000"}});
    if (action == "GetConnectionTypeInfo")
        return response(action, {{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}});

    int external = 0;
    const std::string protocol = arg("NewProtocol");
    if (action == "AddPortMapping") {
        int internal = 0;
        if (!parsePort(arg("NewExternalPort"), &external) || !parsePort(arg("NewInternalPort"), &internal)
            || internal == 0 || (protocol != "TCP" && protocol != "UDP") || arg("NewInternalClient").empty())
            return refuse(402, "Invalid Args");
        // Comes before the scripted errors, so an add refused here doesn't use up one of their
        // counted times.
        if (m_refuseAllCode >= 0)
            return refuse(m_refuseAllCode, "Refused");
        const auto scripted = m_addErrors.find(external);
        // With {718, 2} the first two adds for the port are refused, the count reaches 0 and the
        // third goes on to the checks below. A count of -1 is not lowered and so refuses for good.
        if (scripted != m_addErrors.end() && scripted->second.second != 0) {
            if (scripted->second.second > 0)
                --scripted->second.second;
            return refuse(scripted->second.first, "Scripted");
        }
        if (m_samePortCode != 0 && internal != external)
            return refuse(m_samePortCode, "SamePortValuesRequired");
        // The table is keyed by external port alone. UDP 5000 therefore conflicts with an existing
        // TCP 5000 even from the same client, while a repeat with the same client and protocol
        // replaces the entry, including its internal port and lease.
        const auto existing = m_mappings.find(external);
        if (existing != m_mappings.end()
            && (existing->second.internalClient != arg("NewInternalClient") || existing->second.protocol != protocol))
            return refuse(718, "ConflictInMappingEntry");
        Mapping m;
        m.internalClient = arg("NewInternalClient");
        m.internalPort = internal;
        m.protocol = protocol;
        m.description = arg("NewPortMappingDescription");
        // The lease is only stored and reported back; no timer removes the mapping.
        m.lease = std::atoi(arg("NewLeaseDuration").c_str());
        m_mappings[external] = m;
        return response(action, {});
    }
    if (action == "DeletePortMapping") {
        if (!parsePort(arg("NewExternalPort"), &external))
            return refuse(402, "Invalid Args");
        const auto it = m_mappings.find(external);
        // A mapping for the other protocol counts as absent, and so does a call that leaves the
        // protocol out.
        if (it == m_mappings.end() || it->second.protocol != protocol)
            return refuse(714, "NoSuchEntryInArray");
        m_mappings.erase(it);
        return response(action, {});
    }
    if (action == "GetSpecificPortMappingEntry") {
        if (!parsePort(arg("NewExternalPort"), &external))
            return refuse(402, "Invalid Args");
        const auto it = m_mappings.find(external);
        if (it == m_mappings.end() || it->second.protocol != protocol)
            return refuse(714, "NoSuchEntryInArray");
        return response(action,
                        {{"NewInternalPort", std::to_string(it->second.internalPort)},
                         {"NewInternalClient", it->second.internalClient},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", it->second.description},
                         {"NewLeaseDuration", std::to_string(it->second.lease)}});
    }
    if (action == "GetGenericPortMappingEntry") {
        int index = 0;
        // The index goes through the port parser, so "-1" or "70000" gives 402 instead of 713.
        if (!parsePort(arg("NewPortMappingIndex"), &index))
            return refuse(402, "Invalid Args");
        // Entries are numbered by ascending external port. With 5000 and 6000 mapped, index 1 is
        // 6000 and index 2 gives 713, which tells a client listing the table that it has reached
        // the end. Deleting an entry moves the later ones down by one.
        auto it = m_mappings.begin();
        for (int i = 0; i < index && it != m_mappings.end(); ++i)
            ++it;
        if (it == m_mappings.end())
            return refuse(713, "SpecifiedArrayIndexInvalid");
        return response(action,
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", std::to_string(it->first)},
                         {"NewProtocol", it->second.protocol},
                         {"NewInternalPort", std::to_string(it->second.internalPort)},
                         {"NewInternalClient", it->second.internalClient},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", it->second.description},
                         {"NewLeaseDuration", std::to_string(it->second.lease)}});
    }
    // Reached when header and body agree on an action that isn't handled above.
    return refuse(401, "Invalid Action");
}

// A second script for the same port replaces the first along with its remaining count, and `times`
// 0 switches it off.
void UpnpGateway::scriptAddError(int externalPort, int code, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addErrors[externalPort] = {code, times};
}

void UpnpGateway::requireSamePort(int code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samePortCode = code;
}

void UpnpGateway::refuseAllAdds(int code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseAllCode = code;
}

// This field of m_options and natEnabled can change while the servers run, so both are read under
// the lock in handleSoap().
void UpnpGateway::setExternalAddress(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.externalAddress = address;
}

void UpnpGateway::setNatEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.natEnabled = enabled;
}

void UpnpGateway::setRawAnswer(int status, const std::string &body)
{
    // Status and body change under one lock, so a call can't get the new status with the old body.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawStatus = status;
    m_rawBody = body;
}

void UpnpGateway::setControlDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_controlDelayMs = ms;
}

// Returns a copy, as do searches() and mappings(), so a test can go through it while the servers
// keep adding.
std::vector<SoapCall> UpnpGateway::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> UpnpGateway::searches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_searches;
}

std::map<int, Mapping> UpnpGateway::mappings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mappings;
}

} // namespace zd::upnpgw
