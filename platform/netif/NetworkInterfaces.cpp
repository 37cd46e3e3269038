/*
 * Lists the machine's IPv4 addresses with their link state and gateway, and finds hardware
 * addresses in the kernel's neighbour table. ipv4Interfaces() joins two sources by interface name:
 * getifaddrs for addresses and flags, and the routing table for gateways. The parsers take the
 * table as a string and the functions that open /proc pass them its text, so parsing needs no live
 * system. Addresses become host order as they are read, which the masks and shifts here rely on,
 * and dotted() turns them back for text.
 */
#include "platform/netif/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <cctype>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>

namespace zd::netif {

namespace {

int prefixOf(std::uint32_t mask)
{
    int n = 0;
    while (mask & 0x80000000u) {
        ++n;
        mask <<= 1;
    }
    return n;
}

bool startsWith(const std::string &s, const char *prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(prefix, 0) == 0;
}

} // namespace

std::string dotted(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool parseDotted(const std::string &text, std::uint32_t *address)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

std::vector<std::pair<std::string, std::uint32_t>> parseDefaultGateways(const std::string &routeTable)
{
    std::vector<std::pair<std::string, std::uint32_t>> gateways;
    std::istringstream in(routeTable);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags;
        if (!(fields >> name >> destination >> gateway >> flags))
            continue;
        // RTF_UP (1) and RTF_GATEWAY (2) on a default route.
        unsigned long f = 0, dest = 1, gw = 0;
        // stoul throws on text that is not hexadecimal or does not fit; such a row is skipped and
        // the rest are still read.
        try {
            f = std::stoul(flags, nullptr, 16);
            dest = std::stoul(destination, nullptr, 16);
            gw = std::stoul(gateway, nullptr, 16);
        } catch (...) {
            continue;
        }
        // On a little-endian machine the gateway text 0101A8C0 passes here as 0x0101A8C0, and
        // ntohl makes it 0xC0A80101, which is 192.168.1.1.
        if (dest != 0 || (f & 3) != 3 || gw == 0 || gw > 0xFFFFFFFFul)
            continue;
        // The kernel writes the address in network byte order as a number
        // in the machine's own order.
        gateways.emplace_back(name, ntohl(std::uint32_t(gw)));
    }
    return gateways;
}

std::vector<InterfaceAddress> ipv4Interfaces()
{
    std::vector<InterfaceAddress> list;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    // If the table cannot be opened the text stays empty, so the interfaces are still listed, with
    // gateway 0.
    std::ifstream routeFile("/proc/net/route");
    std::stringstream routes;
    routes << routeFile.rdbuf();
    const auto gateways = parseDefaultGateways(routes.str());
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name)
            continue;
        InterfaceAddress e;
        e.name = i->ifa_name;
        e.address = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask)
            e.netmask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        e.prefixLength = prefixOf(e.netmask);
        e.up = i->ifa_flags & IFF_UP;
        e.running = i->ifa_flags & IFF_RUNNING;
        e.loopback = i->ifa_flags & IFF_LOOPBACK;
        for (const auto &g : gateways)
            if (g.first == e.name) {
                e.gateway = g.second;
                break;
            }
        list.push_back(e);
    }
    ::freeifaddrs(all);
    return list;
}

bool isScannable(const InterfaceAddress &e)
{
    if (!e.up || !e.running || e.loopback)
        return false;
    if (startsWith(e.name, "docker") || startsWith(e.name, "br-") || startsWith(e.name, "veth"))
        return false;
    if ((e.address & 0xFFFF0000u) == 0xA9FE0000u || (e.address >> 24) == 127 || e.address == 0)
        return false;
    return true;
}

} // namespace zd::netif

namespace zd::netif {

std::string hardwareAddressIn(const std::string &arpTable, std::uint32_t address)
{
    std::istringstream in(arpTable);
    std::string line;
    std::getline(in, line); // header
    const std::string wanted = dotted(address);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ip, type, flags, mac;
        if (!(fields >> ip >> type >> flags >> mac) || ip != wanted)
            continue;
        // Flags 0x0: an incomplete entry.
        if (flags == "0x0" || mac == "00:00:00:00:00:00")
            return {};
        // tolower is undefined for negative values, which a plain char may hold, hence the cast.
        for (char &c : mac)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return mac;
    }
    return {};
}

std::string hardwareAddressOf(std::uint32_t address)
{
    std::ifstream file("/proc/net/arp");
    std::stringstream table;
    table << file.rdbuf();
    return hardwareAddressIn(table.str(), address);
}

} // namespace zd::netif
