#include "p2p/UPNPDevice.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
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
    if (!buffer || !buffer->text || buffer->text->size() + n > buffer->limit)
        return 0;
    buffer->text->append(data, n);
    return n;
}

std::string localName(const char *name)
{
    const char *colon = std::strchr(name, ':');
    return colon ? std::string(colon + 1) : std::string(name);
}

// The namespace an element's name is in, from the xmlns declarations in
// scope (prefixes are the document's choice, never fixed).
std::string namespaceOf(pugi::xml_node node)
{
    const char *name = node.name();
    const char *colon = std::strchr(name, ':');
    const std::string attribute = colon ? "xmlns:" + std::string(name, colon) : std::string("xmlns");
    for (pugi::xml_node n = node; n; n = n.parent())
        if (pugi::xml_attribute a = n.attribute(attribute.c_str()))
            return a.value();
    return {};
}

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
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9)
        value = value * 10 + (text[i++] - '0');
    return i == start ? -1 : value;
}

bool startsWithNoCase(const std::string &text, std::size_t at, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return text.size() >= at + n && strncasecmp(text.c_str() + at, prefix, n) == 0;
}

} // namespace

UPNPDevice::UPNPDevice()
    : UPNPDevice(Limits{})
{}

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
    a.s_addr = m_gateway;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int UPNPDevice::discover(std::uint32_t gatewayAddress)
{
    m_gateway = gatewayAddress;
    return searchGateway();
}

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

bool UPNPDevice::parseSearchResponse(const std::string &answer, int *port, std::string *path)
{
    const std::size_t space = answer.find(' ');
    if (space == std::string::npos || answer.compare(space + 1, 3, "200") != 0)
        return false;
    std::size_t line = answer.find("\r\n");
    std::size_t value = std::string::npos;
    while (line != std::string::npos) {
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
    const std::size_t portColon = scheme == std::string::npos ? scheme : location.find(':', scheme + 1);
    if (portColon == std::string::npos)
        return false;
    const long number = leadingNumber(location.substr(portColon + 1, 6));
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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0 || from.sin_addr.s_addr != m_gateway)
            continue;
        found = parseSearchResponse(std::string(buffer, std::size_t(n)), &port, &path);
    }
    ::close(fd);
    if (!found) {
        std::fprintf(stderr, "recvfrom error: no usable answer from the gateway\n");
        return -1;
    }
    m_descriptionPort = port;
    m_descriptionPath = path;
    std::string description;
    if (!fetchDescription(&description))
        return -1;
    m_controlUrl = parseDescription(description);
    return m_controlUrl.empty() ? -1 : 0;
}

int UPNPDevice::perform(const std::string &url, curl_slist *headers, const std::string *postBody, std::string *reply,
                        long *httpStatus)
{
    if (!m_curl)
        return CURLE_FAILED_INIT;
    ReplyBuffer buffer{reply, m_limits.maxReplyBytes};
    curl_easy_reset(m_curl);
    CURLcode rc = CURLE_OK;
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
    const std::string host = gatewayText() + ":" + std::to_string(m_descriptionPort);
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Content-type:");
    headers = curl_slist_append(headers, ("HOST: " + host).c_str());
    long status = 0;
    const int rc = perform("http://" + host + m_descriptionPath, headers, nullptr, text, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200) {
        text->clear();
        return false;
    }
    return true;
}

std::string UPNPDevice::parseDescription(const std::string &xml) const
{
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size()))
        return {};
    pugi::xml_node root = doc.first_child();
    while (root && root.type() != pugi::node_element)
        root = root.next_sibling();
    for (pugi::xml_node wan = root.first_element_by_path("device/deviceList/device"); wan;
         wan = wan.next_sibling("device")) {
        if (m_deviceType != wan.child_value("deviceType"))
            continue;
        for (pugi::xml_node conn = wan.first_element_by_path("deviceList/device"); conn;
             conn = conn.next_sibling("device")) {
            if (m_connectionDeviceType == conn.child_value("deviceType"))
                return conn.first_element_by_path("serviceList/service/controlURL").text().get();
        }
        // Only the first matching WAN device is looked at.
        return {};
    }
    return {};
}

std::string UPNPDevice::buildSoapEnvelope(const std::string &action,
                                          const std::map<std::string, std::string> *args) const
{
    pugi::xml_document doc;
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = kSoapEnvelopeNs;
    envelope.append_attribute("s:encodingStyle") = kSoapEncodingNs;
    pugi::xml_node call = envelope.append_child("s:Body").append_child(("u:" + action).c_str());
    call.append_attribute("xmlns:u") = m_serviceType.c_str();
    if (args)
        for (const auto &kv : *args)
            call.append_child(kv.first.c_str()).text().set(kv.second.c_str());
    std::ostringstream out;
    doc.save(out, "\t");
    return out.str();
}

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
    if (pugi::xml_node fault = child(body, "Fault", kSoapEnvelopeNs)) {
        pugi::xml_node error =
            child(child(child(fault, "detail", nullptr), "UPnPError", nullptr), "errorCode", nullptr);
        const long code = leadingNumber(error.text().get());
        // A fault is never a success, whatever it carries.
        return code > 0 && code <= 0xFFFF ? unsigned(code) : kActionFailed;
    }
    if (httpStatus != 200)
        return kBadReply;
    pugi::xml_node answer = child(body, action + "Response", m_serviceType.c_str());
    if (!answer)
        return kBadReply;
    for (pugi::xml_node n = answer.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element)
            (*output)[localName(n.name())] = n.text().get();
    return 0;
}

unsigned UPNPDevice::invokeAction(const std::string &action, const std::map<std::string, std::string> *args,
                                  std::map<std::string, std::string> *output)
{
    const std::string host = gatewayText() + ":" + std::to_string(m_descriptionPort);
    const std::string body = buildSoapEnvelope(action, args);
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, ("HOST: " + host).c_str());
    headers = curl_slist_append(headers, "CONTENT-TYPE: text/xml; charset=\"utf-8\"");
    headers = curl_slist_append(headers, ("SOAPACTION: " + m_serviceType + "#" + action).c_str());
    headers = curl_slist_append(headers, ("CONTENT-LENGTH: " + std::to_string(body.size())).c_str());
    std::string reply;
    long status = 0;
    const int rc = perform("http://" + host + m_controlUrl, headers, &body, &reply, &status);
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
    return out["NewExternalIPAddress"];
}

bool UPNPDevice::getNATRSIPStatus()
{
    std::map<std::string, std::string> out;
    if ((invokeAction("GetNATRSIPStatus", nullptr, &out) & 0xFFFF) != 0)
        return false;
    return out["NewNATEnabled"] == "1";
}

unsigned UPNPDevice::addPortMapping(const std::string &description, const std::string &remoteHost, int internalPort,
                                    int externalPort, const std::string &internalClient, int leaseDuration,
                                    const std::string &protocol)
{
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
    std::map<std::string, std::string> args{
        {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", protocol}, {"NewRemoteHost", remoteHost}};
    std::map<std::string, std::string> out;
    return invokeAction("DeletePortMapping", &args, &out);
}
