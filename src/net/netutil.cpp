// Helpers shared by the network modules.
#include "net/netutil.h"

#include <cerrno>
#include <time.h>

int NetUtil_IsToken(const char* text) noexcept {
    if (!text || !*text) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (!NetUtil_IsTokenChar(*p)) return 0;
    }
    return 1;
}

int NetUtil_IsSafeValue(const char* text) noexcept {
    if (!text) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (NetUtil_IsControl(*p) && *p != '\t') return 0;
    }
    return 1;
}

int64_t NetUtil_MonotonicMs() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void NetUtil_SleepMs(int ms) noexcept {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int NetUtil_Printable(const char* data, int length, char* out, int room) noexcept {
    if (!out || room <= 0) return 0;
    int n = 0;
    for (int i = 0; data && i < length && n < room - 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        out[n++] = NetUtil_IsControl(c) ? '.' : static_cast<char>(c);
    }
    out[n] = 0;
    return n;
}
