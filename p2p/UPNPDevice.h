#pragma once

// Client side of a UPnP Internet Gateway Device (IGD version 1 or 2), as
// far as the router port mapping needs it: an SSDP search sent straight to
// one gateway, the control URL of its connection service (WANIPConnection
// version 1 or 2, or WANPPPConnection version 1) from the device
// description, and four SOAP actions. Every exchange blocks its caller and
// is bounded, so it must run on a worker thread, never the GUI thread.
//
// Trust: every request goes to the gateway asked, on the port its search
// answer named. A description whose control or event address names another
// scheme, host or port, or carries user info, is refused as a whole.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

typedef void CURL;

class UPNPDevice {
public:
    // Result codes of the actions (callers read the low 16 bits): 0, a UPnP
    // error code from a SOAP fault, kCurlErrorBase + a libcurl code, or
    // kBadReply for an answer that is neither a fault nor a readable
    // response (a status other than 200, a body that is not the envelope).
    static constexpr unsigned kCurlErrorBase = 16384;
    static constexpr unsigned kBadReply = 32767;
    // A SOAP fault without a readable errorCode: "Action Failed".
    static constexpr unsigned kActionFailed = 501;
    // An action asked of an instance whose search found no service: nothing
    // is sent.
    static constexpr unsigned kNoService = 32766;

    // What the description offers: the connection service found and its
    // addresses, as paths on the gateway's own host and port.
    struct Service {
        std::string type;
        std::string controlPath;
        std::string eventPath; // empty when the description names none
    };

    struct Limits {
        int ssdpPort = 1900;
        // How long the search collects answers (the request's MX is 2 s).
        std::chrono::milliseconds searchWindow{2500};
        long connectTimeoutMs = 2000;
        long transferTimeoutMs = 5000;
        // Largest description or SOAP answer read.
        std::size_t maxReplyBytes = 256 * 1024;
    };

    UPNPDevice();
    explicit UPNPDevice(const Limits &limits);
    virtual ~UPNPDevice();
    UPNPDevice(const UPNPDevice &) = delete;
    UPNPDevice &operator=(const UPNPDevice &) = delete;

    // gatewayAddress in network byte order. 0 when a control URL was found;
    // otherwise failureReason() says why.
    int discover(std::uint32_t gatewayAddress);
    const std::string &failureReason() const { return m_failure; }

    // Empty when the action failed or the answer carries no address.
    std::string getExternalIPAddress();
    bool getNATRSIPStatus();
    unsigned addPortMapping(const std::string &description, const std::string &remoteHost, int internalPort,
                            int externalPort, const std::string &internalClient, int leaseDuration,
                            const std::string &protocol);
    unsigned deletePortMapping(const std::string &remoteHost, int externalPort, const std::string &protocol);

    // What the search found (tests and logs).
    int descriptionPort() const { return m_descriptionPort; }
    const std::string &descriptionPath() const { return m_descriptionPath; }
    const std::string &controlUrl() const { return m_controlUrl; }
    const std::string &eventUrl() const { return m_eventUrl; }
    const std::string &serviceType() const { return m_serviceType; }

    // The pieces, exposed for tests of the exact texts.
    static std::string buildSearchRequest(const std::string &gateway);
    // False for an unusable answer; the header name is matched without
    // regard to case, as HTTP header names are.
    static bool parseSearchResponse(const std::string &answer, int *port, std::string *path);
    std::string buildSoapEnvelope(const std::string &action, const std::map<std::string, std::string> *args) const;
    // The first connection service of a known type, in document order,
    // under a WAN connection device of a WAN device (each of version 1 or
    // 2), its addresses resolved against the description's own address
    // (http://`authority``descriptionPath`, authority being the gateway's
    // dotted address, ':' and the port). False, with the reason, when there
    // is none or when an address leaves that authority.
    static bool parseDescription(const std::string &xml, const std::string &authority,
                                 const std::string &descriptionPath, Service *service, std::string *why);
    // One address of the description (a control, event or base URL) against
    // the base path, on `authority` only: the path to request, or false.
    static bool resolveOnGateway(const std::string &reference, const std::string &authority,
                                 const std::string &basePath, std::string *path);
    unsigned parseSoapReply(const std::string &reply, long httpStatus, const std::string &action,
                            std::map<std::string, std::string> *output) const;

private:
    int searchGateway();
    bool fetchDescription(std::string *text);
    unsigned invokeAction(const std::string &action, const std::map<std::string, std::string> *args,
                          std::map<std::string, std::string> *output);
    // One transfer on the handle; gives the libcurl code and the status.
    int perform(const std::string &url, struct curl_slist *headers, const std::string *postBody, std::string *reply,
                long *httpStatus);
    std::string gatewayText() const;
    std::string authority() const;

    Limits m_limits;
    std::uint32_t m_gateway = 0; // network byte order
    int m_descriptionPort = 0;
    std::string m_descriptionPath;
    std::string m_controlUrl; // a path on the gateway; empty until found
    std::string m_eventUrl;
    // The one found; version 1 of WANIPConnection until then.
    std::string m_serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::string m_failure;
    CURL *m_curl = nullptr;
};
