// Small helpers the network modules share: the character classes of the wire formats (URLs,
// HTTP header lines) and a monotonic millisecond clock for bounded waits (sleeps are
// Thread_SleepPlain, printable bytes Text_Printable). Internal to src/net.
#pragma once

#include <cstdint>

#include "runtime/core.h"

// Upper-case hexadecimal digits, for %XX escapes.
inline constexpr char NET_HEX_DIGITS[] = "0123456789ABCDEF";

inline constexpr bool NetUtil_IsDigit(int c) noexcept { return c >= '0' && c <= '9'; }
inline constexpr bool NetUtil_IsAlpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Blank and tab: the white space inside header lines.
inline constexpr bool NetUtil_IsBlank(int c) noexcept { return c == ' ' || c == '\t'; }
// Bytes 0-31 and DEL (tab included).
inline constexpr bool NetUtil_IsControl(int c) noexcept { return (c >= 0 && c < 0x20) || c == 0x7F; }
// Value of a hexadecimal digit, -1 for any other byte.
inline constexpr int NetUtil_HexValue(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// A character of an HTTP token (header names, cookie names).
inline constexpr bool NetUtil_IsTokenChar(int c) noexcept {
    if (NetUtil_IsAlpha(c) || NetUtil_IsDigit(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// 1 for a non-empty text made of token characters only.
int NetUtil_IsToken(const char* text) noexcept;
// 1 when the text holds no byte that could end a header line: no control character but tab.
int NetUtil_IsSafeValue(const char* text) noexcept;

// Milliseconds of CLOCK_MONOTONIC, for time-outs (never an injectable clock).
int64_t NetUtil_MonotonicMs() noexcept;

