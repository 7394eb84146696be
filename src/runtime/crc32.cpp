// CRC-32 with slicing-by-8 tables built at compile time: eight table look-ups per eight
// bytes instead of one per byte, which is what the data container's large members need.
#include "runtime/crc32.h"

#include <array>
#include <cstring>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// t[0][i] is byte i pushed through eight reflected bit steps. t[s][i] is t[s-1][i] advanced by one
// more zero byte, so t[s] gives a byte's effect when s further bytes follow it.
constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = MakeTables();

// The raw register (no initial or final XOR).
uint32_t Run(uint32_t c, const unsigned char* p, size_t n) noexcept {
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        // On big-endian hosts the words are swapped so the low byte of lo is always p[0], which is
        // the order the table indices below assume.
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        // The earliest byte (lo & 0xFF) still has seven bytes after it, so it uses table 7. The
        // last byte (hi >> 24) has none after it, so it uses table 0.
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return c;
}

}  // namespace

uint32_t Crc32_Update(uint32_t crc, const void* bytes, size_t count) noexcept {
    // A null pointer with any count also returns crc unchanged.
    if (count == 0 || !bytes) return crc;
    return ~Run(~crc, static_cast<const unsigned char*>(bytes), count);
}

uint32_t Crc32_Compute(const void* bytes, size_t count) noexcept {
    return Crc32_Update(0, bytes, count);
}

// The folded path starts from all ones and inverts at the end, just as Crc32_Compute does. So text
// without lower-case letters gives the same value either way, and "ab" folds to the value of "AB".
uint32_t Crc32_Text(const char* text, int exact) noexcept {
    if (!text || !*text) return 0;
    if (exact) return Crc32_Compute(text, std::strlen(text));
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char ch = *p;
        if (ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
        c = (c >> 8) ^ kTables[0][(c ^ ch) & 0xFF];
    }
    return ~c;
}
