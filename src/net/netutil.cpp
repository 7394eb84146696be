// Helpers shared by the network modules.
#include "net/netutil.h"

#include <cerrno>
#include <time.h>

// Two of these helpers scan a zero-terminated text byte by byte and stop at the first byte that
// fails their test. The third reads CLOCK_MONOTONIC and turns its seconds and nanoseconds into
// milliseconds.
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
    // For example, 5 s and 250,000,000 ns give 5250 ms; the leftover nanoseconds are dropped, not
    // rounded.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

