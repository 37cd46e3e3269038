#pragma once

// The computer's IPv4 interfaces with their state, and the default gateway
// of each, read from getifaddrs and the kernel's routing table
// (/proc/net/route). Addresses are in host byte order.

#include <cstdint>
#include <string>
#include <vector>

namespace zd::netif {

struct InterfaceAddress {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    int prefixLength = 0;
    bool up = false;
    bool running = false;
    bool loopback = false;
    // The interface's first default gateway; 0 when it has none.
    std::uint32_t gateway = 0;
};

// Every IPv4 address of every interface, in the system's order.
std::vector<InterfaceAddress> ipv4Interfaces();

// The default gateways of a routing table in the kernel's text form
// (interface name, gateway), in table order.
std::vector<std::pair<std::string, std::uint32_t>> parseDefaultGateways(const std::string &routeTable);

// Interfaces a scan of the local network may use: up and running, not
// loopback, not a container bridge (docker*, br-*, veth*), not link-local
// (169.254/16).
bool isScannable(const InterfaceAddress &entry);

std::string dotted(std::uint32_t address);
// False for anything but a dotted IPv4 address.
bool parseDotted(const std::string &text, std::uint32_t *address);

} // namespace zd::netif

namespace zd::netif {

// The hardware address the kernel's neighbour table (/proc/net/arp) holds
// for an IPv4 address, lower case "aa:bb:cc:dd:ee:ff"; empty when none.
std::string hardwareAddressOf(std::uint32_t address);
// The same lookup in a table in the kernel's text form.
std::string hardwareAddressIn(const std::string &arpTable, std::uint32_t address);

} // namespace zd::netif
