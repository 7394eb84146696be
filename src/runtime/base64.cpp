// Base64 (RFC 4648). Decoding takes text from files and the network, so it accepts only the
// canonical shape: whole groups of four, padding only at the very end.
#include "runtime/base64.h"

#include <array>
#include <cstdint>

static const char* const kCoreSource = "base64";

namespace {

// The position of a character in this text is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

// Builds a table from byte to 6-bit value at compile time, with kInvalid for every other byte and
// kPad for '='. Both markers are negative, so one "< 0" test in the decoder rejects either.
constexpr std::array<int8_t, 256> MakeValues() {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    v['='] = kPad;
    return v;
}

constexpr std::array<int8_t, 256> kValues = MakeValues();

}  // namespace

int Base64_EncodedSize(int count) noexcept {
    CORE_ASSERT(count >= 0 && count <= BASE64_MAX_INPUT, "Base64 input size %d\n", count);
    // Example: count 5 gives (7 / 3) * 4 + 1 = 9, which is two groups and the zero.
    return (count + 2) / 3 * 4 + 1;
}

int Base64_DecodedSize(int length) noexcept {
    CORE_ASSERT(length >= 0, "Base64 text length %d\n", length);
    // Example: 8 characters give 6. "QQ==" gives 3 although only 1 byte comes out.
    return length / 4 * 3;
}

int Base64_Encode(const void* bytes, int count, char* destination, int room, int* length) noexcept {
    CORE_CHECK_POINTER(length);
    *length = 0;
    CORE_ASSERT(count >= 0 && count <= BASE64_MAX_INPUT, "Base64 input size %d\n", count);
    if (count) CORE_CHECK_POINTER(bytes);
    if (room < 1) return 0;
    CORE_CHECK_POINTER(destination);
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    const int needed = Base64_EncodedSize(count);
    // Only whole groups are written, and always the zero after them.
    const int groups = (needed <= room ? needed - 1 : room - 1) / 4;
    char* out = destination;
    int done = 0;
    for (int g = 0; g < groups; ++g, done += 3) {
        const int left = count - done;
        // left counts the bytes not yet encoded. Missing bytes enter as zero and their characters
        // become '='. With left 1, two characters are followed by "==".
        const uint32_t v = (static_cast<uint32_t>(in[done]) << 16) |
                           (left > 1 ? static_cast<uint32_t>(in[done + 1]) << 8 : 0) |
                           (left > 2 ? static_cast<uint32_t>(in[done + 2]) : 0);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = left > 2 ? kAlphabet[v & 63] : '=';
    }
    *out++ = '\0';
    *length = static_cast<int>(out - destination);
    return needed <= room ? 1 : 0;
}

int Base64_Decode(const char* text, int length, void* destination, int room, int* count) noexcept {
    CORE_CHECK_POINTER(count);
    *count = 0;
    // An empty text decodes to nothing and may be null.
    if (length == 0) return 1;
    CORE_CHECK_POINTER(text);
    if (length < 0 || length % 4 != 0) return 0;
    // A negative room counts as 0, so the first group fails.
    if (room < 0) room = 0;
    if (room > 0) CORE_CHECK_POINTER(destination);
    uint8_t* out = static_cast<uint8_t*>(destination);
    int written = 0;
    for (int at = 0; at < length; at += 4) {
        const bool last = at + 4 == length;
        int8_t c[4];
        for (int k = 0; k < 4; ++k) c[k] = kValues[static_cast<unsigned char>(text[at + k])];
        // Padding: "xx==" or "xxx=" in the last group only.
        int produce = 3;
        // '=' is accepted only in the last group. Anywhere else it maps to kPad and fails the sign
        // check below.
        if (c[3] == kPad && last) {
            produce = 2;
            if (c[2] == kPad) produce = 1;
        }
        // Only the characters that carry bits are checked. "QQ==" gives produce 1 and checks c[0]
        // and c[1]. "QQ=A" keeps produce 3, so its '=' fails here.
        for (int k = 0; k < produce + 1; ++k)
            if (c[k] < 0) {
                *count = written;
                return 0;
            }
        // A group whose bytes do not all fit is refused whole; the groups before it stay written.
        if (written + produce > room) {
            *count = written;
            return 0;
        }
        const uint32_t v = (static_cast<uint32_t>(c[0]) << 18) | (static_cast<uint32_t>(c[1]) << 12) |
                           (produce > 1 ? static_cast<uint32_t>(c[2]) << 6 : 0) |
                           (produce > 2 ? static_cast<uint32_t>(c[3]) : 0);
        out[written++] = static_cast<uint8_t>(v >> 16);
        if (produce > 1) out[written++] = static_cast<uint8_t>(v >> 8);
        if (produce > 2) out[written++] = static_cast<uint8_t>(v);
    }
    *count = written;
    return 1;
}
