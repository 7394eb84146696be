// The network adapters: the IPv4 interfaces other than loopback, from the platform's list
// (getifaddrs, /sys/class/net, /proc/net/route), chosen by their position in it.
#include "net/adapters.h"

#include <cstring>
#include <vector>

#include "platform/net_linux.h"
#include "runtime/text.h"

static const char* const kCoreSource = "adapters";

namespace {

// The adapter at position n, or false.
bool AdapterAt(int n, PlatformAdapter* adapter) {
    if (n < 0) return false;
    // The adapter list is fetched afresh on every call, so a position always refers to the
    // platform's current order. The vector has room for PLATFORM_MAX_ADAPTERS entries.
    std::vector<PlatformAdapter> list(PLATFORM_MAX_ADAPTERS);
    const int count = Platform_ListAdapters(list.data(), PLATFORM_MAX_ADAPTERS);
    // A negative count (the listing failed) or a position at or past the filled count gives false.
    // The PLATFORM_MAX_ADAPTERS bound keeps the index inside the vector even if the count exceeds
    // it.
    if (count < 0 || n >= count || n >= PLATFORM_MAX_ADAPTERS) return false;
    *adapter = list[static_cast<size_t>(n)];
    return true;
}

}  // namespace

int Socket_GetAdapterMac(int n, unsigned char* buffer, int length) noexcept {
    CORE_CHECK_POINTER(buffer);
    // The length is checked before the lookup, so a wrong length aborts even when no adapter
    // exists at position n.
    if (length != SOCKET_MAC_LENGTH) CORE_ABORT("MAC addresses are 6 bytes in length (%d)\n", length);
    PlatformAdapter adapter;
    // A missing adapter and an adapter without a MAC both return 0, and the buffer is left
    // untouched.
    if (!AdapterAt(n, &adapter) || !adapter.hasMac) return 0;
    std::memcpy(buffer, adapter.mac, SOCKET_MAC_LENGTH);
    return 1;
}

int Socket_GetAdapterName(int n, char* buffer, int size) noexcept {
    CORE_CHECK_POINTER(buffer);
    // The buffer is emptied first, so a failed lookup leaves "" behind for callers that ignore the
    // result.
    if (size > 0) buffer[0] = 0;
    PlatformAdapter adapter;
    if (!AdapterAt(n, &adapter)) return 0;
    Text_Copy(buffer, adapter.name, size);
    return 1;
}

int Socket_GetAdapterGateway(int n, char* buffer, int size) noexcept {
    CORE_CHECK_POINTER(buffer);
    if (size > 0) buffer[0] = 0;
    PlatformAdapter adapter;
    if (!AdapterAt(n, &adapter)) return 0;
    // An adapter without a gateway still returns 1, and the buffer stays the "" written above.
    if (adapter.hasGateway) {
        char text[20];
        Text_Format(text, sizeof text, "%d.%d.%d.%d", adapter.gateway[0], adapter.gateway[1], adapter.gateway[2],
                    adapter.gateway[3]);
        Text_Copy(buffer, text, size);
    }
    return 1;
}

int Socket_GetAdapterAddress(int n, IpAddress* address) noexcept {
    CORE_CHECK_POINTER(address);
    *address = IpAddress{{0, 0, 0, 0}};
    PlatformAdapter adapter;
    if (!AdapterAt(n, &adapter)) return 0;
    std::memcpy(address->bytes, adapter.address, 4);
    return 1;
}

int Socket_IsAdapterConnected(int n, int* connected) noexcept {
    CORE_CHECK_POINTER(connected);
    *connected = 0;
    PlatformAdapter adapter;
    if (!AdapterAt(n, &adapter)) return 0;
    // An interface counts as connected when it is up and running. If it is up but not running, it
    // still counts when Platform_ReadCarrier reports 1 for its name.
    int up = adapter.up && adapter.running;
    if (adapter.up && !adapter.running && Platform_ReadCarrier(adapter.name) == 1) up = 1;
    *connected = up ? 1 : 0;
    return 1;
}
