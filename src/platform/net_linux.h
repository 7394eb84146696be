// Network interface facts from Linux: local IPv4 addresses and adapters (getifaddrs,
// /sys/class/net) and default gateways (/proc/net/route).
// Plain C++ without the runtime: the runtime and the socket module build on this.
#pragma once

#include <cstddef>

inline constexpr int PLATFORM_ADAPTER_NAME = 64;
inline constexpr int PLATFORM_MAX_ADAPTERS = 64;

struct PlatformAdapter {
    char name[PLATFORM_ADAPTER_NAME];
    int index;                  // interface index
    unsigned char address[4];   // first IPv4 address, network order
    unsigned char mac[6];
    int hasMac;                 // 1 when a 6-byte hardware address is known
    unsigned char gateway[4];   // first default-route gateway, network order
    int hasGateway;
    int up;                     // IFF_UP
    int running;                // IFF_RUNNING (link and carrier present)
};

// The IPv4 interfaces other than loopback, in interface index order. Writes at most room
// entries and returns how many there are in all (may exceed room), or -1 when the list
// could not be read.
int Platform_ListAdapters(PlatformAdapter* adapters, int room) noexcept;

// The IPv4 addresses (network order) of interfaces that are up, loopback excluded, in
// interface index order. Same counting as above.
int Platform_ListAddresses(unsigned char (*addresses)[4], int room) noexcept;

// Looks up the first default route (destination 0, gateway flag set, lowest metric first,
// table order among equals) of the named interface in the text of /proc/net/route.
// 1 with the gateway in network order, 0 when there is none. Malformed lines are skipped.
int Platform_ParseRouteTable(const char* text, const char* interfaceName, unsigned char gateway[4]) noexcept;

// Reads /sys/class/net/<name>/carrier: 1, 0, or -1 when unknown.
int Platform_ReadCarrier(const char* interfaceName) noexcept;

// Parses a hardware address "aa:bb:cc:dd:ee:ff" (as in /sys/class/net/<name>/address).
int Platform_ParseMac(const char* text, unsigned char mac[6]) noexcept;
