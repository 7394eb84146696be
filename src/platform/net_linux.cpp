/*
 * Gathers facts about the network interfaces from Linux for the platform layer. It lists adapters
 * and local IPv4 addresses through getifaddrs, adds the hardware address and carrier state from
 * /sys/class/net, and finds default gateways by parsing /proc/net/route. CollectInterfaces merges
 * getifaddrs' records, which come one per address family, into one Entry per interface name.
 * Platform_ListAdapters then filters those entries, fills in missing MACs and looks up each
 * gateway in a route table it reads once. Both list functions keep counting past room, so callers
 * can pass null or a small array to learn the total.
 */
#include "platform/net_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A small text file from /proc or /sys, at most limit bytes.
std::string ReadSmallFile(const char* path, size_t limit) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    // Reading stops once limit is reached, so the text can pass limit by up to one buffer; a file
    // that cannot be opened gives "".
    while (text.size() < limit) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// At most eight digits are accepted, so the value cannot overflow; an empty string or any other
// character fails.
bool ParseHex32(const char* text, uint32_t* value) {
    if (!*text) return false;
    uint32_t v = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (++digits > 8) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

bool ParseDecimal(const char* text, long* value) {
    if (!*text) return false;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        // The bound is checked before multiplying, which keeps v under about 10^9 and so within
        // long.
        if (*p < '0' || *p > '9' || v > 100000000L) return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

bool IsLoopback(const unsigned char address[4]) { return address[0] == 127; }

// hasIPv4 and loopback accumulate over all of an interface's records.
struct Entry {
    PlatformAdapter adapter;
    bool hasIPv4;
    bool loopback;
};

// Every interface with its first IPv4 address, MAC and flags; false when getifaddrs fails.
bool CollectInterfaces(std::vector<Entry>& entries) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // Names that would not fit PlatformAdapter::name are skipped rather than cut short.
        if (!ifa->ifa_name || std::strlen(ifa->ifa_name) >= PLATFORM_ADAPTER_NAME) continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return std::strcmp(e.adapter.name, ifa->ifa_name) == 0;
        });
        if (it == entries.end()) {
            Entry e;
            std::memset(&e, 0, sizeof e);
            std::strcpy(e.adapter.name, ifa->ifa_name);
            e.adapter.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
            entries.push_back(e);
            it = entries.end() - 1;
        }
        PlatformAdapter& a = it->adapter;
        // Flags are ORed across the interface's records, so one record with the flag is enough.
        a.up = a.up || (ifa->ifa_flags & IFF_UP) != 0;
        a.running = a.running || (ifa->ifa_flags & IFF_RUNNING) != 0;
        it->loopback = it->loopback || (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        if (!ifa->ifa_addr) continue;
        // Only the first IPv4 address is kept; later ones on the same interface are ignored.
        if (ifa->ifa_addr->sa_family == AF_INET && !it->hasIPv4) {
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
            std::memcpy(a.address, &in->sin_addr.s_addr, 4);
            it->hasIPv4 = true;
        } else if (ifa->ifa_addr->sa_family == AF_PACKET && !a.hasMac) {
            const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
            // Only 6-byte link addresses count as a MAC; others leave hasMac at 0 for the sysfs
            // fallback.
            if (ll->sll_halen == 6) {
                std::memcpy(a.mac, ll->sll_addr, 6);
                a.hasMac = 1;
            }
        }
    }
    freeifaddrs(list);
    // The sort is stable, so interfaces with equal indices (0 when if_nametoindex fails) keep the
    // order getifaddrs reported.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.adapter.index < y.adapter.index; });
    return true;
}

}  // namespace

int Platform_ParseRouteTable(const char* text, const char* interfaceName, unsigned char gateway[4]) noexcept {
    if (!text || !interfaceName || !gateway) return 0;
    bool found = false;
    long bestMetric = 0;
    uint32_t best = 0;
    const char* line = text;
    // The first line holds the column names and is skipped without parsing.
    bool header = true;
    while (*line) {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        if (header) {
            header = false;  // "Iface Destination Gateway ..."
        } else if (length < 512) {
            char copy[512];
            std::memcpy(copy, line, length);
            copy[length] = 0;
            char* fields[8];
            int count = 0;
            char* save = nullptr;
            // At most 8 fields are taken: interface, destination, gateway, flags, two unused
            // counters, metric and mask.
            for (char* f = strtok_r(copy, " \t", &save); f && count < 8; f = strtok_r(nullptr, " \t", &save)) {
                fields[count++] = f;
            }
            uint32_t destination, via, flags, mask;
            long metric;
            if (count == 8 && std::strcmp(fields[0], interfaceName) == 0 && ParseHex32(fields[1], &destination) &&
                ParseHex32(fields[2], &via) && ParseHex32(fields[3], &flags) && ParseDecimal(fields[6], &metric) &&
                ParseHex32(fields[7], &mask) && destination == 0 && mask == 0 && (flags & 0x3) == 0x3 &&
                (!found || metric < bestMetric)) {
                found = true;
                bestMetric = metric;
                best = via;
            }
        }
        if (!end) break;
        line = end + 1;
    }
    if (!found) return 0;
    // The kernel prints the address as the host's reading of its network-order bytes.
    std::memcpy(gateway, &best, 4);
    return 1;
}

int Platform_ParseMac(const char* text, unsigned char mac[6]) noexcept {
    if (!text || !mac) return 0;
    unsigned values[6];
    char tail = 0;
    // "%2x" reads at most two hex digits per byte; %c captures whatever follows the sixth byte.
    const int n = std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &values[0], &values[1], &values[2], &values[3],
                              &values[4], &values[5], &tail);
    // Text must end right after the sixth byte or be followed only by a newline:
    // "aa:bb:cc:dd:ee:ff\n" passes, "aa:bb:cc:dd:ee:ff:00" fails.
    if (n < 6 || (n == 7 && tail != '\n')) return 0;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(values[i]);
    return 1;
}

int Platform_ReadCarrier(const char* interfaceName) noexcept {
    // A '/' would take the path outside the interface's own directory, so such names give -1.
    if (!interfaceName || std::strchr(interfaceName, '/') || std::strlen(interfaceName) >= PLATFORM_ADAPTER_NAME) {
        return -1;
    }
    char path[160];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/carrier", interfaceName);
    const std::string text = ReadSmallFile(path, 16);
    // An unreadable file or an unexpected first character gives -1, for unknown.
    if (text.empty()) return -1;
    if (text[0] == '1') return 1;
    if (text[0] == '0') return 0;
    return -1;
}

int Platform_ListAdapters(PlatformAdapter* adapters, int room) noexcept {
    std::vector<Entry> entries;
    if (!CollectInterfaces(entries)) return -1;
    // Read once and shared by every adapter's gateway lookup.
    const std::string routes = ReadSmallFile("/proc/net/route", 1 << 20);
    int count = 0;
    for (Entry& e : entries) {
        // Interfaces without IPv4, and loopback interfaces, are neither written nor counted.
        if (!e.hasIPv4 || e.loopback) continue;
        PlatformAdapter& a = e.adapter;
        if (!a.hasMac) {
            char path[160];
            std::snprintf(path, sizeof path, "/sys/class/net/%s/address", a.name);
            // Used when getifaddrs gave no usable link address.
            a.hasMac = Platform_ParseMac(ReadSmallFile(path, 64).c_str(), a.mac);
        }
        a.hasGateway = Platform_ParseRouteTable(routes.c_str(), a.name, a.gateway);
        if (adapters && count < room) adapters[count] = a;
        ++count;
    }
    return count;
}

// Entries are collected per address, not per interface, so an interface with two IPv4 addresses
// appears twice.
int Platform_ListAddresses(unsigned char (*addresses)[4], int room) noexcept {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    struct Item {
        int index;
        int order;
        unsigned char address[4];
    };
    std::vector<Item> items;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        Item item;
        item.index = ifa->ifa_name ? static_cast<int>(if_nametoindex(ifa->ifa_name)) : 0;
        item.order = static_cast<int>(items.size());
        std::memcpy(item.address, &reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr, 4);
        // Any 127.x.x.x address is skipped, even one on an interface that is not flagged as
        // loopback.
        if (IsLoopback(item.address)) continue;
        items.push_back(item);
    }
    freeifaddrs(list);
    // The stable sort keeps getifaddrs' order among addresses of the same interface.
    std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.index < y.index; });
    int count = 0;
    for (const Item& item : items) {
        if (addresses && count < room) std::memcpy(addresses[count], item.address, 4);
        ++count;
    }
    return count;
}
