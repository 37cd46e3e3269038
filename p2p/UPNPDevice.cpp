/*
 * Finds a router's UPnP control address and sends it SOAP actions over HTTP. discover comes first:
 * it sends a search datagram to the gateway, takes port and path from the answer, fetches the
 * device description and picks a WAN connection service from it. The control path and service type
 * found there are what invokeAction later uses for the address and port mapping calls. Requests
 * share one curl handle through perform, which bounds time and reply size, and addresses in the
 * description are accepted only if they resolve to the gateway itself. Calls block until they are
 * answered or time out.
 */
#include "p2p/UPNPDevice.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kSoapEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kSoapEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";

// Points to the caller's string without owning it; the limit is for the whole reply, not for one
// chunk.
struct ReplyBuffer {
    std::string *text = nullptr;
    std::size_t limit = 0;
};

// Appends the received bytes; a reply past the limit ends the transfer
// (libcurl then reports a write error).
std::size_t writeCallback(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *buffer = static_cast<ReplyBuffer *>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the text never passes the limit: with a limit of 1000 and 900
    // bytes stored, a chunk of 101 is refused whole and the text stays at 900.
    if (!buffer || !buffer->text || buffer->text->size() + n > buffer->limit)
        return 0;
    buffer->text->append(data, n);
    return n;
}

std::string localName(const char *name)
{
    // "s:Body" gives "Body"; a name without a colon is returned whole.
    const char *colon = std::strchr(name, ':');
    return colon ? std::string(colon + 1) : std::string(name);
}

// The namespace an element's name is in, from the xmlns declarations in
// scope (prefixes are the document's choice, never fixed).
std::string namespaceOf(pugi::xml_node node)
{
    const char *name = node.name();
    const char *colon = std::strchr(name, ':');
    // For "s:Body" the attribute looked up is "xmlns:s", for a plain "Body" it is "xmlns". The
    // search climbs from the node itself to the root, so the innermost declaration wins. If there
    // is none, the result is empty.
    const std::string attribute = colon ? "xmlns:" + std::string(name, colon) : std::string("xmlns");
    for (pugi::xml_node n = node; n; n = n.parent())
        if (pugi::xml_attribute a = n.attribute(attribute.c_str()))
            return a.value();
    return {};
}

// Returns the first matching element. A null namespace accepts every one. A null parent has no
// children in pugixml, so calls can be nested without a check in between.
pugi::xml_node child(pugi::xml_node parent, const std::string &local, const char *ns)
{
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element && localName(n.name()) == local && (!ns || namespaceOf(n) == ns))
            return n;
    return {};
}

// A decimal number at the start of the text, or -1.
long leadingNumber(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    const std::size_t start = i;
    long value = 0;
    // Nine digits at most, because 999999999 still fits a 32-bit long. "718 x" gives 718, while
    // "-5" gives -1 since no digit stands at the start.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9)
        value = value * 10 + (text[i++] - '0');
    return i == start ? -1 : value;
}

bool startsWithNoCase(const std::string &text, std::size_t at, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    // The length is tested first, which keeps the comparison inside the text when the position is
    // near its end.
    return text.size() >= at + n && strncasecmp(text.c_str() + at, prefix, n) == 0;
}

// The device and service types a gateway of either IGD version describes.
const char *const kWanDeviceTypes[] = {"urn:schemas-upnp-org:device:WANDevice:1",
                                       "urn:schemas-upnp-org:device:WANDevice:2"};
const char *const kConnectionDeviceTypes[] = {"urn:schemas-upnp-org:device:WANConnectionDevice:1",
                                              "urn:schemas-upnp-org:device:WANConnectionDevice:2"};
const char *const kServiceTypes[] = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                     "urn:schemas-upnp-org:service:WANIPConnection:2",
                                     "urn:schemas-upnp-org:service:WANPPPConnection:1"};

template<std::size_t N> bool oneOf(const char *value, const char *const (&known)[N])
{
    for (const char *k : known)
        if (std::strcmp(value, k) == 0)
            return true;
    return false;
}

// Outside text for a log line: bounded, printable ASCII only.
std::string shown(const std::string &text)
{
    // The cut counts bytes, and a character of several bytes becomes several question marks. Line
    // breaks are replaced too, so outside text cannot start a log line of its own.
    std::string out = text.substr(0, 200);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return out;
}

std::string trimmed(const std::string &text)
{
    const char *space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    // Text of white space alone has already returned, so both searches find a character here.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

UPNPDevice::UPNPDevice()
    : UPNPDevice(Limits{})
{}

// curl_easy_init may return null. The object can still be built then: perform answers with
// CURLE_FAILED_INIT and the destructor skips the clean-up.
UPNPDevice::UPNPDevice(const Limits &limits)
    : m_limits(limits)
    , m_curl(curl_easy_init())
{}

UPNPDevice::~UPNPDevice()
{
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

std::string UPNPDevice::gatewayText() const
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // m_gateway is already in network order, which is what in_addr and inet_ntop expect.
    a.s_addr = m_gateway;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string UPNPDevice::authority() const
{
    // The port is always written out. This text serves as the URL's host, as the HOST header and
    // as the value resolveOnGateway compares with, so all three agree.
    return gatewayText() + ":" + std::to_string(m_descriptionPort);
}

// Takes the address in network order and returns 0 on success, -1 otherwise. The actions depend on
// it, because it sets the control path and service type they are sent with.
int UPNPDevice::discover(std::uint32_t gatewayAddress)
{
    m_gateway = gatewayAddress;
    m_failure.clear();
    return searchGateway();
}

// The search goes to one gateway instead of the multicast group. The HOST line names port 1900
// whatever port the limits choose for sending. The empty line at the end closes the request.
std::string UPNPDevice::buildSearchRequest(const std::string &gateway)
{
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: "
        + gateway
        + ":1900\r\n"
          "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "MAN: \"ssdp:discover\"\r\n"
          "MX: 2\r\n"
          "\r\n";
}

// Reads port and path from the location line of a 200 answer. A location that ends in
// ":5000/desc.xml" gives port 5000 and path "/desc.xml". The host named there is not returned, as
// the requests go to the gateway's own address. On false both outputs keep their values.
bool UPNPDevice::parseSearchResponse(const std::string &answer, int *port, std::string *path)
{
    const std::size_t space = answer.find(' ');
    if (space == std::string::npos || answer.compare(space + 1, 3, "200") != 0)
        return false;
    std::size_t line = answer.find("\r\n");
    std::size_t value = std::string::npos;
    while (line != std::string::npos) {
        // Steps over the line break, so header names are compared only at the start of a line and
        // the status line is never taken for one.
        line += 2;
        if (startsWithNoCase(answer, line, "location:")) {
            value = line + 9;
            break;
        }
        line = answer.find("\r\n", line);
    }
    if (value == std::string::npos)
        return false;
    while (value < answer.size() && answer[value] == ' ')
        ++value;
    const std::size_t end = answer.find("\r\n", value);
    const std::string location = answer.substr(value, end == std::string::npos ? std::string::npos : end - value);
    const std::size_t scheme = location.find(':');
    // The first colon ends the scheme, the second one starts the port. A location without an
    // explicit port is refused.
    const std::size_t portColon = scheme == std::string::npos ? scheme : location.find(':', scheme + 1);
    if (portColon == std::string::npos)
        return false;
    // Six characters are read, one more than a port can have: "123456" is seen as too large and
    // refused, where five characters would have turned it into 12345.
    const long number = leadingNumber(location.substr(portColon + 1, 6));
    // Searched from behind the port colon, so the two slashes after the scheme do not match.
    const std::size_t slash = location.find('/', portColon + 1);
    if (number <= 0 || number > 65535 || slash == std::string::npos)
        return false;
    *port = int(number);
    *path = location.substr(slash);
    return true;
}

int UPNPDevice::searchGateway()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("open socket error");
        return -1;
    }
    // Address and port are zero, so the system picks a free port on any interface, and the
    // gateway's answer comes back to it.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = buildSearchRequest(gatewayText());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_gateway;
    to.sin_port = htons(std::uint16_t(m_limits.ssdpPort));
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        std::perror("sendto error");
        ::close(fd);
        return -1;
    }
    // Gateways answer at a random moment within MX seconds: answers are
    // collected until a usable one arrives or the window has passed. Only
    // the gateway asked may answer.
    const auto deadline = std::chrono::steady_clock::now() + m_limits.searchWindow;
    bool found = false;
    int port = 0;
    std::string path;
    while (!found) {
        // Worked out anew in each round, so datagrams that are passed over cannot stretch the
        // search window.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        // A signal interrupted the wait; the next round waits only for the time that is left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Only the sender's address is compared, so the gateway may answer from a port other than
        // the one asked.
        if (n <= 0 || from.sin_addr.s_addr != m_gateway)
            continue;
        found = parseSearchResponse(std::string(buffer, std::size_t(n)), &port, &path);
    }
    ::close(fd);
    if (!found) {
        m_failure = "no usable answer to the search from " + gatewayText();
        std::fprintf(stderr, "recvfrom error: no usable answer from the gateway\n");
        return -1;
    }
    // Set before the fetch because authority and fetchDescription build the request from them.
    m_descriptionPort = port;
    m_descriptionPath = path;
    std::string description;
    if (!fetchDescription(&description)) {
        m_failure = "the device description of " + authority() + " could not be read";
        return -1;
    }
    // Filled apart from the members, so a description that is refused leaves the control path,
    // event path and service type untouched.
    Service service;
    if (!parseDescription(description, authority(), m_descriptionPath, &service, &m_failure))
        return -1;
    m_controlUrl = service.controlPath;
    m_eventUrl = service.eventPath;
    m_serviceType = service.type;
    return 0;
}

// Returns the curl code, with the HTTP status in its own output; that status stays 0 unless the
// transfer completed. The received bytes are appended to the reply, so the caller passes an empty
// string.
int UPNPDevice::perform(const std::string &url, curl_slist *headers, const std::string *postBody, std::string *reply,
                        long *httpStatus)
{
    if (!m_curl)
        return CURLE_FAILED_INIT;
    ReplyBuffer buffer{reply, m_limits.maxReplyBytes};
    // The handle is used again for each request. Without the reset a fetch after an action would
    // still carry the POST options and a pointer to a body that is gone. Open connections survive
    // the reset.
    curl_easy_reset(m_curl);
    CURLcode rc = CURLE_OK;
    // After the first option that fails, the rest are skipped and no transfer starts, so a request
    // never runs without one of its bounds, such as the time-outs or the refusal of redirects.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(m_curl, option, value);
    };
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, m_limits.connectTimeoutMs);
    set(CURLOPT_TIMEOUT_MS, m_limits.transferTimeoutMs);
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");
    // libcurl does not copy this body, so it must stay alive until the transfer ends. Its length
    // is passed along, so none has to be measured.
    if (postBody) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, postBody->c_str());
        set(CURLOPT_POSTFIELDSIZE, long(postBody->size()));
    }
    set(CURLOPT_WRITEFUNCTION, &writeCallback);
    set(CURLOPT_WRITEDATA, &buffer);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(m_curl);
    *httpStatus = 0;
    if (rc == CURLE_OK)
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, httpStatus);
    return int(rc);
}

bool UPNPDevice::fetchDescription(std::string *text)
{
    const std::string host = authority();
    curl_slist *headers = nullptr;
    // A header name with nothing after the colon makes libcurl leave out the header it would add
    // by itself.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Content-type:");
    headers = curl_slist_append(headers, ("HOST: " + host).c_str());
    long status = 0;
    const int rc = perform("http://" + host + m_descriptionPath, headers, nullptr, text, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200) {
        // A transfer that broke off or an error page may have left text behind; the caller gets
        // none of it.
        text->clear();
        return false;
    }
    return true;
}

// Turns an address from the description into a path on the gateway, or refuses it. A full address
// must name exactly the given authority, a path with a leading slash is taken as it stands, and a
// relative one is joined to the directory of the base path. The output is written only when the
// result is true.
bool UPNPDevice::resolveOnGateway(const std::string &reference, const std::string &authority,
                                  const std::string &basePath, std::string *path)
{
    const std::string ref = trimmed(reference);
    if (ref.empty())
        return false;
    // The result is put into a URL unescaped, so blanks, control characters, bytes outside ASCII
    // and backslashes are refused first.
    for (const char c : ref)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\')
            return false;
    const std::size_t colon = ref.find(':');
    const std::size_t firstDelimiter = ref.find_first_of("/?#");
    // A colon marks a scheme only ahead of the first slash, question mark or hash: "a/b:c" is a
    // relative path, while "ctl:1" counts as having a scheme and is refused below.
    const bool hasScheme = colon != std::string::npos && colon > 0
        && (firstDelimiter == std::string::npos || colon < firstDelimiter)
        && std::isalpha(static_cast<unsigned char>(ref[0]));
    std::size_t authorityAt = std::string::npos;
    if (ref.compare(0, 2, "//") == 0) {
        authorityAt = 2;
    } else if (hasScheme) {
        if (strncasecmp(ref.c_str(), "http://", 7) != 0 || colon != 4)
            return false;
        authorityAt = 7;
    }
    if (authorityAt != std::string::npos) {
        const std::size_t end = ref.find_first_of("/?#", authorityAt);
        std::string named = ref.substr(authorityAt, end == std::string::npos ? std::string::npos : end - authorityAt);
        // User info would move the request to whatever host follows it.
        if (named.find('@') != std::string::npos)
            return false;
        // Port 80 is what HTTP implies when none is named. For a gateway described on port 5000,
        // an address without a port therefore does not match.
        if (named.find(':') == std::string::npos)
            named += ":80";
        if (strcasecmp(named.c_str(), authority.c_str()) != 0)
            return false;
        // Nothing after the authority becomes "/", and "?x" becomes "/?x", so the path always
        // begins with a slash.
        const std::string rest = end == std::string::npos ? std::string() : ref.substr(end);
        *path = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
        return true;
    }
    if (ref[0] == '/') {
        *path = ref;
        return true;
    }
    // A relative path: its first segment can hold neither a colon (it
    // would read as a scheme) nor user info; clients that glue it after
    // the authority would go elsewhere.
    const std::string first = ref.substr(0, firstDelimiter);
    if (first.find_first_of(":@") != std::string::npos)
        return false;
    // Keeps the base up to its last slash: "/dev/desc.xml" with "ctl" gives "/dev/ctl". A base
    // without a slash counts as the root.
    const std::size_t slash = basePath.rfind('/');
    *path = (slash == std::string::npos ? std::string("/") : basePath.substr(0, slash + 1)) + ref;
    return true;
}

// Walks from the WAN device through its connection devices to the services, and the first service
// of a known type decides. If its addresses do not resolve to the gateway, the whole description
// is refused and no later service is tried. The service is written only on success, the reason
// only on failure.
bool UPNPDevice::parseDescription(const std::string &xml, const std::string &authority,
                                  const std::string &descriptionPath, Service *service, std::string *why)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) {
        *why = "the device description is not XML";
        return false;
    }
    pugi::xml_node root = doc.document_element();
    // Relative addresses are resolved against the description's own path unless the document names
    // a base. Of that base only the path is kept, once it has been found to be on the gateway.
    std::string base = descriptionPath;
    const std::string urlBase = trimmed(root.child_value("URLBase"));
    if (!urlBase.empty() && !resolveOnGateway(urlBase, authority, descriptionPath, &base)) {
        *why = "the base address \"" + shown(urlBase) + "\" is not on the gateway " + authority;
        return false;
    }
    for (pugi::xml_node wan = root.first_element_by_path("device/deviceList/device"); wan;
         wan = wan.next_sibling("device")) {
        if (!oneOf(wan.child_value("deviceType"), kWanDeviceTypes))
            continue;
        for (pugi::xml_node conn = wan.first_element_by_path("deviceList/device"); conn;
             conn = conn.next_sibling("device")) {
            if (!oneOf(conn.child_value("deviceType"), kConnectionDeviceTypes))
                continue;
            for (pugi::xml_node s = conn.first_element_by_path("serviceList/service"); s;
                 s = s.next_sibling("service")) {
                if (!oneOf(s.child_value("serviceType"), kServiceTypes))
                    continue;
                Service found;
                found.type = s.child_value("serviceType");
                const std::string control = s.child_value("controlURL");
                const std::string event = trimmed(s.child_value("eventSubURL"));
                if (!resolveOnGateway(control, authority, base, &found.controlPath)) {
                    *why = "the control address \"" + shown(control) + "\" is not on the gateway " + authority;
                    return false;
                }
                // The event address is optional: blank text was trimmed to nothing and leaves the
                // path empty. One that is given must resolve like the control address.
                if (!event.empty() && !resolveOnGateway(event, authority, base, &found.eventPath)) {
                    *why = "the event address \"" + shown(event) + "\" is not on the gateway " + authority;
                    return false;
                }
                *service = found;
                return true;
            }
        }
    }
    *why = "the description names no WANIPConnection or WANPPPConnection service";
    return false;
}

std::string UPNPDevice::buildSoapEnvelope(const std::string &action,
                                          const std::map<std::string, std::string> *args) const
{
    pugi::xml_document doc;
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = kSoapEnvelopeNs;
    envelope.append_attribute("s:encodingStyle") = kSoapEncodingNs;
    pugi::xml_node call = envelope.append_child("s:Body").append_child(("u:" + action).c_str());
    // The same service type stands in the SOAPACTION header, and parseSoapReply expects the answer
    // in this namespace.
    call.append_attribute("xmlns:u") = m_serviceType.c_str();
    // The text is set through pugixml, which escapes characters such as "&" and "<" on saving.
    // Without arguments the call element stays empty.
    if (args)
        for (const auto &kv : *args)
            call.append_child(kv.first.c_str()).text().set(kv.second.c_str());
    std::ostringstream out;
    doc.save(out, "\t");
    return out.str();
}

// Returns 0 for a success, the router's own error code for a fault, and one of the class's codes
// for a reply it cannot use. The output is filled only on success.
unsigned UPNPDevice::parseSoapReply(const std::string &reply, long httpStatus, const std::string &action,
                                    std::map<std::string, std::string> *output) const
{
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.data(), reply.size()))
        return kBadReply;
    pugi::xml_node envelope = doc.document_element();
    if (localName(envelope.name()) != "Envelope" || namespaceOf(envelope) != kSoapEnvelopeNs)
        return kBadReply;
    pugi::xml_node body = child(envelope, "Body", kSoapEnvelopeNs);
    // Looked at before the HTTP status, because UPnP sends faults with status 500. With the order
    // turned round, code 718 would be lost and mapPort could not move on to the next port.
    if (pugi::xml_node fault = child(body, "Fault", kSoapEnvelopeNs)) {
        pugi::xml_node error =
            child(child(child(fault, "detail", nullptr), "UPnPError", nullptr), "errorCode", nullptr);
        // A missing element reads as empty text and gives -1, which becomes kActionFailed below,
        // as does a code of 0.
        const long code = leadingNumber(error.text().get());
        // A fault is never a success, whatever it carries.
        return code > 0 && code <= 0xFFFF ? unsigned(code) : kActionFailed;
    }
    if (httpStatus != 200)
        return kBadReply;
    // The element must carry the name of the action asked for and lie in the service's namespace,
    // so a reply to something else is not taken as a success.
    pugi::xml_node answer = child(body, action + "Response", m_serviceType.c_str());
    if (!answer)
        return kBadReply;
    for (pugi::xml_node n = answer.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element)
            (*output)[localName(n.name())] = n.text().get();
    return 0;
}

// Sends one action and waits for its answer. Transfer errors are returned above kCurlErrorBase,
// the rest is what parseSoapReply makes of the reply. Output may be passed even if the action
// returns no values.
unsigned UPNPDevice::invokeAction(const std::string &action, const std::map<std::string, std::string> *args,
                                  std::map<std::string, std::string> *output)
{
    // Without a service found there is nowhere to send it: never the
    // gateway's root.
    if (m_controlUrl.empty())
        return kNoService;
    const std::string host = authority();
    const std::string body = buildSoapEnvelope(action, args);
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, ("HOST: " + host).c_str());
    headers = curl_slist_append(headers, "CONTENT-TYPE: text/xml; charset=\"utf-8\"");
    headers = curl_slist_append(headers, ("SOAPACTION: " + m_serviceType + "#" + action).c_str());
    // Counts the same string that perform sends, so header and body agree.
    headers = curl_slist_append(headers, ("CONTENT-LENGTH: " + std::to_string(body.size())).c_str());
    std::string reply;
    long status = 0;
    const int rc = perform("http://" + host + m_controlUrl, headers, &body, &reply, &status);
    // Freed only after the transfer, as libcurl uses the list without copying it.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
        return kCurlErrorBase + unsigned(rc);
    return parseSoapReply(reply, status, action, output);
}

std::string UPNPDevice::getExternalIPAddress()
{
    std::map<std::string, std::string> out;
    if ((invokeAction("GetExternalIPAddress", nullptr, &out) & 0xFFFF) != 0)
        return {};
    // A reply without this element yields an empty string, just like a failed call, and runMapping
    // refuses both as no external address.
    return out["NewExternalIPAddress"];
}

bool UPNPDevice::getNATRSIPStatus()
{
    std::map<std::string, std::string> out;
    if ((invokeAction("GetNATRSIPStatus", nullptr, &out) & 0xFFFF) != 0)
        return false;
    // Only the exact text "1" counts as enabled. A failed call and a missing element give false as
    // well, so the caller cannot tell them from a disabled NAT.
    return out["NewNATEnabled"] == "1";
}

unsigned UPNPDevice::addPortMapping(const std::string &description, const std::string &remoteHost, int internalPort,
                                    int externalPort, const std::string &internalClient, int leaseDuration,
                                    const std::string &protocol)
{
    // The router forwards what arrives at the external port to this client and internal port,
    // until the lease, given in seconds, runs out.
    std::map<std::string, std::string> args{{"NewEnabled", "1"},
                                            {"NewExternalPort", std::to_string(externalPort)},
                                            {"NewInternalClient", internalClient},
                                            {"NewInternalPort", std::to_string(internalPort)},
                                            {"NewLeaseDuration", std::to_string(leaseDuration)},
                                            {"NewPortMappingDescription", description},
                                            {"NewProtocol", protocol},
                                            {"NewRemoteHost", remoteHost}};
    std::map<std::string, std::string> out;
    return invokeAction("AddPortMapping", &args, &out);
}

unsigned UPNPDevice::deletePortMapping(const std::string &remoteHost, int externalPort, const std::string &protocol)
{
    // Remote host, external port and protocol together identify a mapping, so they must be the
    // same values it was added with.
    std::map<std::string, std::string> args{
        {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", protocol}, {"NewRemoteHost", remoteHost}};
    std::map<std::string, std::string> out;
    return invokeAction("DeletePortMapping", &args, &out);
}
