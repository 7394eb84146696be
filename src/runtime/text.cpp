// Strings and numbers: bounded text helpers, the bounded formatter, conversions between
// text and numbers, hexadecimal text and command-line fields.
#include "runtime/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

static const char* const kCoreSource = "orix-str";

namespace {

// Wide enough for m << e with e up to 74, since m is below 2^53 and 53 + 74 = 127 bits.
typedef unsigned __int128 U128;

// Integers, pointers and addresses are composed in this scratch. Fixed-point doubles
// get a larger one: the exact digits of the largest double (309) plus 9 decimals.
constexpr int kNumberScratch = 54;
constexpr int kFixedScratch = 336;
// Keeps m * 10^decimals below 2^83: 2^53 * 10^9 < 2^53 * 2^30. EmitFixed clamps larger precisions
// to this.
constexpr int kFixedMaxDecimals = 9;
constexpr int kFixedDefaultDecimals = 6;
// Widths and precisions from the format or '*' saturate here; output is bounded by the
// room anyway.
constexpr int kMaxWidth = 1 << 30;
// A digit or sign run longer than this is refused by MeasureRun, and the conversion gives 0.
constexpr int kRunLimit = 69;

// Written to the debug output and followed by the format string that overran.
const char kOverrunNotice[] = "\n\nERROR: The next string overran the print buffer!\nLINE: ";
const char kTooSmallNotice[] = "\n\nERROR: The next string too small to contain anything!\nLINE: ";

// The two characters of k (0..99) sit at indexes 2k and 2k+1: for 37 these are 74 and 75, which
// hold '3' and '7'.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// kPow10[19] is the largest power of ten below 2^64. DecimalDigits128 cuts 19 digits at a time
// with it.
constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// ASCII only and independent of the locale. Bytes of 0x80 and above pass through unchanged.
inline int LowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline int UpperAscii(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// Returns -1 for any byte that is not a hexadecimal digit. Callers use -1 either as the end of a
// run or as 0 (Hex_Decode).
inline int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Command-line separators and word boundaries: every byte below '!' (bytes of 0x80 and
// above are text, not blanks).
inline bool IsBlank(int c) { return static_cast<unsigned char>(c) < '!'; }

// True when `part` stands at `at`, ASCII letters compared without case.
inline bool MatchNoCase(const char* at, const char* part) {
    // Stops at part's zero. If the text ends first, its zero differs from part's character, so
    // nothing past the text's end is read.
    for (; *part; ++at, ++part) {
        if (LowerAscii(static_cast<unsigned char>(*at)) != LowerAscii(static_cast<unsigned char>(*part))) return false;
    }
    return true;
}

// The last place where `part` stands in `text` as `match(at, part, length)` sees it.
template <typename Match>
const char* FindLastWith(const char* text, const char* part, Match match) {
    // Scans from n - m down to 0. An empty part matches at text + n, the terminator.
    const size_t n = strlen(text);
    const size_t m = strlen(part);
    if (m > n) return nullptr;
    for (size_t i = n - m + 1; i-- > 0;) {
        if (match(text + i, part, m)) return text + i;
    }
    return nullptr;
}

// --- Digits ---------------------------------------------------------------------------
// Each writes backwards ending at `end` and returns the first character.
inline char* DecimalDigits(uint64_t value, char* end) {
    // Takes two digits per division: 1234 writes "34", leaves 12, then writes "12". Zero gives
    // "0".
    char* p = end;
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        p -= 2;
        p[0] = kDigitPairs[pair];
        p[1] = kDigitPairs[pair + 1];
    }
    if (value >= 10) {
        const unsigned pair = static_cast<unsigned>(value) * 2;
        p -= 2;
        p[0] = kDigitPairs[pair];
        p[1] = kDigitPairs[pair + 1];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

inline char* HexDigits(uint64_t value, char* end, const char* digits) {
    char* p = end;
    // The do/while makes 0 give one "0" digit.
    do {
        *--p = digits[value & 15];
        value >>= 4;
    } while (value);
    return p;
}

inline char* OctalDigits(uint64_t value, char* end) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + (value & 7));
        value >>= 3;
    } while (value);
    return p;
}

char* DecimalDigits128(U128 value, char* end) {
    char* p = end;
    // While the value needs more than 64 bits, it takes off the low 19 decimal digits, leading
    // zeros included. The remaining top part goes through DecimalDigits without padding.
    while (value >> 64) {
        const U128 quotient = value / kPow10[19];
        uint64_t low = static_cast<uint64_t>(value - quotient * kPow10[19]);
        for (int i = 0; i < 19; ++i) {
            *--p = static_cast<char>('0' + low % 10);
            low /= 10;
        }
        value = quotient;
    }
    return DecimalDigits(static_cast<uint64_t>(value), p);
}

// m * 2^e for exponents too large for 128 bits: base-1e9 limbs, least significant first.
char* DecimalDigitsBig(uint64_t m, int e, char* end) {
    // 40 limbs of 9 digits hold 360 digits, more than the 309 integer digits of the largest
    // double. With m of zero nothing is stored, and the result is "0".
    uint32_t limbs[40];
    int count = 0;
    while (m) {
        limbs[count++] = static_cast<uint32_t>(m % 1000000000u);
        m /= 1000000000u;
    }
    while (e > 0) {
        const int step = e > 32 ? 32 : e;
        e -= step;
        uint64_t carry = 0;
        for (int i = 0; i < count; ++i) {
            // A limb is below 10^9 < 2^30, so a shift of up to 32 plus the carry stays below 2^64.
            const uint64_t v = (static_cast<uint64_t>(limbs[i]) << step) + carry;
            limbs[i] = static_cast<uint32_t>(v % 1000000000u);
            carry = v / 1000000000u;
        }
        while (carry) {
            limbs[count++] = static_cast<uint32_t>(carry % 1000000000u);
            carry /= 1000000000u;
        }
    }
    char* p = end;
    // Every limb but the top one is written as exactly 9 digits; the top limb is written without
    // leading zeros.
    for (int i = 0; i < count - 1; ++i) {
        uint32_t v = limbs[i];
        for (int k = 0; k < 9; ++k) {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return DecimalDigits(count ? limbs[count - 1] : 0, p);
}

// The magnitude of a finite double with `decimals` digits after the point, rounded from
// the exact binary value with ties away from zero ("0.125" -> "0.13"). Returns the
// length written to out (at most kFixedScratch).
int FixedDigits(uint64_t bits, int decimals, char* out) {
    // Splits the IEEE double into m * 2^e. A biased exponent of zero is subnormal: no hidden bit,
    // e = -1074. For 1.5, m = 3 * 2^51 and e = -52.
    const uint64_t fraction = bits & ((1ull << 52) - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = biased ? (fraction | (1ull << 52)) : fraction;
    int e = biased ? biased - 1075 : -1074;
    // Zero takes the integer path and gives "0" before the point.
    if (m == 0) e = 0;

    char digits[kFixedScratch];
    char* const end = digits + sizeof digits;
    char* first;
    int integerDigits;
    int fractionDigits = 0;   // decimals already present in the digit run
    if (e >= 0) {
        first = e <= 74 ? DecimalDigits128(static_cast<U128>(m) << e, end) : DecimalDigitsBig(m, e, end);
        integerDigits = static_cast<int>(end - first);
    } else {
        // m * 10^decimals < 2^83, so a shift of 84 or more leaves less than half a unit.
        const int shift = -e;
        const U128 scaled = static_cast<U128>(m) * kPow10[decimals];
        U128 q = 0;
        if (shift < 84) {
            // For 1.5 with 2 decimals: scaled is 150 * 2^52 and the shift is 52, so q = 150, rest
            // = 0, and the output is "1.50". For 0.125 the rest equals 2^(shift-1), so q rounds
            // from 12 up to 13.
            q = scaled >> shift;
            const U128 rest = scaled - (q << shift);
            if (rest >= (static_cast<U128>(1) << (shift - 1))) ++q;
        }
        first = DecimalDigits128(q, end);
        int n = static_cast<int>(end - first);
        // Pads with zeros so at least one digit precedes the point: q = 13 with 2 decimals becomes
        // "013", so integerDigits is 1.
        while (n <= decimals) {
            *--first = '0';
            ++n;
        }
        integerDigits = n - decimals;
        fractionDigits = decimals;
    }
    const int length = integerDigits + (decimals ? 1 + decimals : 0);
    if (length > kFixedScratch) {
        CORE_ABORT("Value exceeds buffer size (%d > %d)\n", length, kFixedScratch);
    }
    char* o = out;
    memcpy(o, first, static_cast<size_t>(integerDigits));
    o += integerDigits;
    if (decimals) {
        *o++ = '.';
        // On the integer path there are no fractional digits, so the decimals are all zeros.
        if (fractionDigits) {
            memcpy(o, first + integerDigits, static_cast<size_t>(decimals));
        } else {
            memset(o, '0', static_cast<size_t>(decimals));
        }
        o += decimals;
    }
    return static_cast<int>(o - out);
}

// --- Output ---------------------------------------------------------------------------
struct Sink {
    // cap is room - 1, so one byte is always left for the terminator that Text_FormatArgs writes
    // at the end. over stays set once any byte was dropped.
    char* dst;
    size_t pos;
    size_t cap;   // room - 1
    bool over;
};

inline void SinkPut(Sink& s, const char* text, size_t n) {
    // Copies what fits, sets over when bytes were dropped, and never writes past cap.
    if (n == 0) return;
    const size_t left = s.cap - s.pos;
    if (n > left) {
        n = left;
        s.over = true;
    }
    memcpy(s.dst + s.pos, text, n);
    s.pos += n;
}

inline void SinkFill(Sink& s, char c, size_t n) {
    const size_t left = s.cap - s.pos;
    if (n > left) {
        n = left;
        s.over = true;
    }
    memset(s.dst + s.pos, c, n);
    s.pos += n;
}

// Bits for the flag characters '#', '-', '+', '0' and ' '.
enum : unsigned { kAlt = 1, kLeft = 2, kPlus = 4, kZero = 8, kSpace = 16 };

// prefix (sign, "0x"), then `zeros` zeros, then the body, padded to width.
void EmitPadded(Sink& s, const char* prefix, size_t prefixLength, size_t zeros, const char* body,
                size_t bodyLength, size_t width, unsigned flags, bool zeroPadAllowed) {
    // With width 6, prefix "-" and body "42": left-justified gives "-42   ", zero-padded gives
    // "-00042", and otherwise "   -42". With zeroPadAllowed false, the '0' flag falls back to
    // spaces.
    const size_t total = prefixLength + zeros + bodyLength;
    const size_t pad = width > total ? width - total : 0;
    if (flags & kLeft) {
        SinkPut(s, prefix, prefixLength);
        SinkFill(s, '0', zeros);
        SinkPut(s, body, bodyLength);
        SinkFill(s, ' ', pad);
    } else if ((flags & kZero) && zeroPadAllowed) {
        SinkPut(s, prefix, prefixLength);
        SinkFill(s, '0', zeros + pad);
        SinkPut(s, body, bodyLength);
    } else {
        SinkFill(s, ' ', pad);
        SinkPut(s, prefix, prefixLength);
        SinkFill(s, '0', zeros);
        SinkPut(s, body, bodyLength);
    }
}

void EmitInteger(Sink& s, uint64_t magnitude, bool negative, bool isSigned, int base, bool upper,
                 unsigned flags, int width, int precision) {
    char scratch[kNumberScratch];
    char* const end = scratch + sizeof scratch;
    char* first;
    // Precision 0 with value 0 prints no digits, as in C.
    if (precision == 0 && magnitude == 0) {
        first = end;
    } else if (base == 10) {
        first = DecimalDigits(magnitude, end);
    } else if (base == 16) {
        first = HexDigits(magnitude, end, upper ? kHexUpper : kHexLower);
    } else {
        first = OctalDigits(magnitude, end);
    }
    const size_t digits = static_cast<size_t>(end - first);
    // Precision sets the minimum number of digits: %.5d of 42 adds 3 zeros, giving "00042".
    size_t zeros = precision > 0 && static_cast<size_t>(precision) > digits ? precision - digits : 0;
    char prefix[2];
    size_t prefixLength = 0;
    if (isSigned) {
        if (negative) {
            prefix[prefixLength++] = '-';
        } else if (flags & kPlus) {
            prefix[prefixLength++] = '+';
        } else if (flags & kSpace) {
            prefix[prefixLength++] = ' ';
        }
    }
    if (flags & kAlt) {
        // '#' adds "0x" only for a nonzero value. For octal it adds one leading zero unless one is
        // already there; this also covers the empty body of value 0 with precision 0.
        if (base == 16 && magnitude != 0) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        } else if (base == 8 && zeros == 0 && (digits == 0 || *first != '0')) {
            zeros = 1;
        }
    }
    // Zero padding is allowed only when no precision was given.
    EmitPadded(s, prefix, prefixLength, zeros, first, digits, static_cast<size_t>(width), flags,
               precision < 0);
}

void EmitFixed(Sink& s, double value, unsigned flags, int width, int precision, bool upper) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    // The sign comes from bit 63, so -0.0 prints with its minus sign. NaN never gets a sign.
    const bool negative = (bits >> 63) != 0;
    char prefix[1];
    size_t prefixLength = 0;
    const bool isNan = value != value;
    if (negative && !isNan) {
        prefix[prefixLength++] = '-';
    } else if (!isNan && (flags & kPlus)) {
        prefix[prefixLength++] = '+';
    } else if (!isNan && (flags & kSpace)) {
        prefix[prefixLength++] = ' ';
    }
    // An all-ones exponent means infinity or NaN. These print as a three-letter word and are never
    // zero-padded.
    if (isNan || ((bits >> 52) & 0x7FF) == 0x7FF) {
        const char* word = isNan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        EmitPadded(s, prefix, prefixLength, 0, word, 3, static_cast<size_t>(width), flags, false);
        return;
    }
    if (precision < 0) precision = kFixedDefaultDecimals;
    if (precision > kFixedMaxDecimals) precision = kFixedMaxDecimals;
    // One byte more than FixedDigits can write, to hold the point that '#' adds.
    char scratch[kFixedScratch + 1];
    size_t length = static_cast<size_t>(FixedDigits(bits, precision, scratch));
    // '#' with zero decimals keeps the point, so 3.0 prints as "3.".
    if (precision == 0 && (flags & kAlt)) scratch[length++] = '.';
    EmitPadded(s, prefix, prefixLength, 0, scratch, length, static_cast<size_t>(width), flags, true);
}

// e, E, g, G, a, A: not used by the system's own texts; the C library composes the body
// with a bounded precision and we pad it.
void EmitOtherFloat(Sink& s, double value, char conversion, unsigned flags, int width, int precision) {
    // The directive is built as, for example, "%+.*e". Width and the '-' and '0' flags are left
    // out, because EmitPadded applies them.
    char directive[16];
    int n = 0;
    directive[n++] = '%';
    if (flags & kAlt) directive[n++] = '#';
    if (flags & kPlus) directive[n++] = '+';
    if (flags & kSpace) directive[n++] = ' ';
    directive[n++] = '.';
    directive[n++] = '*';
    directive[n++] = conversion;
    directive[n] = 0;
    // The default for a and A is 13 hexadecimal digits, one for each 4 of the 52 fraction bits.
    // Precision is clamped to 40.
    if (precision < 0) precision = conversion == 'a' || conversion == 'A' ? 13 : 6;
    if (precision > 40) precision = 40;
    char body[128];
    // The directive is built above from checked flags and one conversion letter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = snprintf(body, sizeof body, directive, precision, value);
#pragma GCC diagnostic pop
    if (length < 0) length = 0;
    // When snprintf reports a longer result than body holds, the length is cut to what it actually
    // stored.
    if (length >= static_cast<int>(sizeof body)) length = sizeof body - 1;
    // A leading sign or blank is split off as the prefix, so zero padding goes between the sign
    // and the digits.
    size_t prefixLength = (length > 0 && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // value - value is NaN for infinities and NaN, so only finite values may be zero-padded.
    const bool finite = value == value && value - value == 0;
    EmitPadded(s, body, prefixLength, 0, body + prefixLength, static_cast<size_t>(length) - prefixLength,
               static_cast<size_t>(width), flags, finite);
}

void EmitText(Sink& s, const char* text, unsigned flags, int width, int precision) {
    // A null string prints as "NULL". With a precision, strnlen reads no more than that many
    // bytes.
    if (!text) text = "NULL";
    const size_t length = precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : strlen(text);
    EmitPadded(s, nullptr, 0, 0, text, length, static_cast<size_t>(width), flags, false);
}

void EmitAddress(Sink& s, const unsigned char* address, unsigned flags, int width) {
    if (!address) {
        EmitText(s, nullptr, flags, width, -1);
        return;
    }
    char scratch[16];
    char* p = scratch;
    for (int i = 0; i < 4; ++i) {
        char digits[3];
        char* first = DecimalDigits(address[i], digits + 3);
        const size_t n = static_cast<size_t>(digits + 3 - first);
        memcpy(p, first, n);
        p += n;
        if (i < 3) *p++ = '.';
    }
    EmitPadded(s, nullptr, 0, 0, scratch, static_cast<size_t>(p - scratch), static_cast<size_t>(width), flags,
               false);
}

enum LengthModifier { kLenNone, kLenChar, kLenShort, kLenLong, kLenLongLong, kLenSize, kLenMax, kLenPtrdiff,
                      kLen64, kLen32, kLenLongDouble };

// A width or precision written in the format, saturated at kMaxWidth.
int ReadCount(const char*& f) {
    int n = 0;
    // Reads every digit. Once n reaches kMaxWidth / 10, the next digit pins it at kMaxWidth and it
    // stays there.
    for (; IsDigit(*f); ++f) n = n >= kMaxWidth / 10 ? kMaxWidth : n * 10 + (*f - '0');
    return n;
}

void ReportOverrun(const char* notice, const char* format) {
    // The lock keeps the notice and the format from being interleaved with other debug writes.
    Debug_Lock();
    Debug_Write(notice);
    Debug_Write(format);
    Debug_Unlock();
}

}  // namespace

// --- The formatter --------------------------------------------------------------------

int Text_Format(char* dst, int room, const char* format, ...) noexcept {
    // Returns the number of characters written, without the terminator.
    va_list args;
    va_start(args, format);
    const int n = Text_FormatArgs(dst, room, format, args);
    va_end(args);
    return n;
}

int Text_FormatArgs(char* dst, int room, const char* format, va_list args) noexcept {
    CORE_CHECK_POINTER(dst);
    CORE_CHECK_POINTER(format);
    // With room 1 or 2 only an empty string is written (when room is 1 or more), the overrun is
    // reported, and 0 is returned.
    if (room <= 2) {
        if (room >= 1) dst[0] = 0;
        ReportOverrun(kTooSmallNotice, format);
        return 0;
    }
    Sink s{dst, 0, static_cast<size_t>(room) - 1, false};
    va_list ap;
    // Arguments are read from a copy, so the caller's va_list is not advanced.
    va_copy(ap, args);
    const char* f = format;
    // Formatting stops at the first truncation; the overrun is reported once, after the loop.
    while (*f && !s.over) {
        // Literal run up to the next '%' or tab.
        const char* run = f;
        while (*f && *f != '%' && *f != '\t') ++f;
        if (f != run) {
            SinkPut(s, run, static_cast<size_t>(f - run));
            continue;
        }
        if (*f == '\t') {
            // A tab moves to the next multiple of 4 counted from the start of dst: at position 5
            // it adds 3 spaces, at position 8 it adds 4.
            SinkFill(s, ' ', 4 - (s.pos & 3));
            ++f;
            continue;
        }
        const char* start = f++;   // at '%'
        if (*f == '%') {
            SinkPut(s, "%", 1);
            ++f;
            continue;
        }
        unsigned flags = 0;
        for (;; ++f) {
            if (*f == '#') flags |= kAlt;
            else if (*f == '-') flags |= kLeft;
            else if (*f == '+') flags |= kPlus;
            else if (*f == '0') flags |= kZero;
            else if (*f == ' ') flags |= kSpace;
            else break;
        }
        int width = 0;
        if (*f == '*') {
            const int w = va_arg(ap, int);
            // A negative '*' width means left-justify with its magnitude. INT_MIN is handled
            // separately because negating it overflows.
            if (w < 0) {
                flags |= kLeft;
                width = w == INT_MIN ? kMaxWidth : -w;
            } else {
                width = w;
            }
            if (width > kMaxWidth) width = kMaxWidth;
            ++f;
        } else {
            width = ReadCount(f);
        }
        int precision = -1;
        if (*f == '.') {
            ++f;
            precision = 0;
            if (*f == '*') {
                const int p = va_arg(ap, int);
                // A negative '*' precision counts as no precision.
                precision = p < 0 ? -1 : (p > kMaxWidth ? kMaxWidth : p);
                ++f;
            } else {
                precision = ReadCount(f);
            }
        }
        LengthModifier length = kLenNone;
        switch (*f) {
        case 'h':
            ++f;
            if (*f == 'h') {
                ++f;
                length = kLenChar;
            } else {
                length = kLenShort;
            }
            break;
        case 'l':
            ++f;
            if (*f == 'l') {
                ++f;
                length = kLenLongLong;
            } else {
                length = kLenLong;
            }
            break;
        case 'q': ++f; length = kLenLongLong; break;
        case 'z': ++f; length = kLenSize; break;
        case 'j': ++f; length = kLenMax; break;
        case 't': ++f; length = kLenPtrdiff; break;
        case 'L': ++f; length = kLenLongDouble; break;
        // "I64" and "I32" are read as 64- and 32-bit sizes; a bare 'I' means size_t.
        case 'I':
            if (f[1] == '6' && f[2] == '4') {
                f += 3;
                length = kLen64;
            } else if (f[1] == '3' && f[2] == '2') {
                f += 3;
                length = kLen32;
            } else {
                ++f;
                length = kLenSize;
            }
            break;
        default: break;
        }
        const char conversion = *f;
        // The format ended inside a directive, so nothing is left to convert.
        if (conversion == 0) {
            // A conversion cut off by the end of the format is copied as it stands.
            SinkPut(s, start, static_cast<size_t>(f - start));
            break;
        }
        ++f;
        switch (conversion) {
        case 'd':
        case 'i': {
            // "%ipv4", taken only without a length modifier, reads a pointer to four bytes and
            // prints them as an address.
            if (conversion == 'i' && length == kLenNone && f[0] == 'p' && f[1] == 'v' && f[2] == '4') {
                f += 3;
                EmitAddress(s, static_cast<const unsigned char*>(va_arg(ap, const void*)), flags, width);
                break;
            }
            int64_t v;
            switch (length) {
            // char and short arrive promoted to int and are narrowed back to their own size here.
            case kLenChar: v = static_cast<signed char>(va_arg(ap, int)); break;
            case kLenShort: v = static_cast<short>(va_arg(ap, int)); break;
            case kLenLong: v = va_arg(ap, long); break;
            case kLenLongLong:
            case kLen64: v = va_arg(ap, long long); break;
            case kLenSize:
            case kLenPtrdiff: v = va_arg(ap, ptrdiff_t); break;
            case kLenMax: v = va_arg(ap, intmax_t); break;
            default: v = va_arg(ap, int); break;
            }
            const bool negative = v < 0;
            // The negation is done in unsigned arithmetic, so INT64_MIN gives the magnitude
            // 9223372036854775808 without overflow.
            const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(s, magnitude, negative, true, 10, false, flags, width, precision);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            switch (length) {
            case kLenChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case kLenShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case kLenLong: v = va_arg(ap, unsigned long); break;
            case kLenLongLong:
            case kLen64: v = va_arg(ap, unsigned long long); break;
            case kLenSize:
            case kLenPtrdiff: v = va_arg(ap, size_t); break;
            case kLenMax: v = va_arg(ap, uintmax_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            const int base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            EmitInteger(s, v, false, false, base, conversion == 'X', flags, width, precision);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(ap, int));
            EmitPadded(s, nullptr, 0, 0, &c, 1, static_cast<size_t>(width), flags, false);
            break;
        }
        case 's':
            EmitText(s, va_arg(ap, const char*), flags, width, precision);
            break;
        case 'p': {
            const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, const void*));
            // Always prints 2 * sizeof(uintptr_t) uppercase hexadecimal digits, zero-filled and
            // without "0x": 16 digits for 8-byte pointers.
            char scratch[2 * sizeof(uintptr_t)];
            char* const end = scratch + sizeof scratch;
            char* first = HexDigits(v, end, kHexUpper);
            while (first > scratch) *--first = '0';
            EmitPadded(s, nullptr, 0, 0, scratch, sizeof scratch, static_cast<size_t>(width), flags, false);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // A long double is narrowed to double before it is formatted.
            const double v = length == kLenLongDouble ? static_cast<double>(va_arg(ap, long double))
                                                      : va_arg(ap, double);
            if (conversion == 'f' || conversion == 'F') {
                EmitFixed(s, v, flags, width, precision, conversion == 'F');
            } else {
                EmitOtherFloat(s, v, conversion, flags, width, precision);
            }
            break;
        }
        case 'n':
            // Never writes through an argument: formats are checked, but this one is refused.
            (void)va_arg(ap, void*);
            break;
        default:
            // An unknown conversion is copied as written, from '%' through the letter ("%5k"
            // prints "%5k"), and no argument is consumed.
            SinkPut(s, start, static_cast<size_t>(f - start));
            break;
        }
    }
    va_end(ap);
    // pos never passes cap = room - 1, so the terminator always fits.
    s.dst[s.pos] = 0;
    if (s.over) ReportOverrun(kOverrunNotice, format);
    return static_cast<int>(s.pos);
}

// --- Texts ----------------------------------------------------------------------------

int Text_Length(const char* text) noexcept {
    CORE_CHECK_POINTER(text);
    const size_t n = strlen(text);
    // Lengths above INT_MAX are reported as INT_MAX.
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int Text_Copy(char* dst, const char* src, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    CORE_CHECK_POINTER(src);
    if (room <= 0) return 0;
    const size_t limit = static_cast<size_t>(room) - 1;
    // Reads at most room bytes of src. memmove allows the two buffers to overlap. Room 4 with
    // "hello" stores "hel" and returns 0.
    const size_t n = strnlen(src, limit + 1);
    const size_t copied = n > limit ? limit : n;
    memmove(dst, src, copied);
    dst[copied] = 0;
    return n <= limit ? 1 : 0;
}

int Text_Append(char* dst, const char* src, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    CORE_CHECK_POINTER(src);
    if (room <= 0) return 0;
    // Text_Copy fills the space after the text already there: dst "ab" with room 5 and src "cde"
    // becomes "abcd" and returns 0, because "e" was cut.
    const size_t used = strnlen(dst, static_cast<size_t>(room));
    if (used >= static_cast<size_t>(room)) return 0;   // no terminator inside the room
    // An empty src counts as success even when dst is full.
    if (*src == 0) return 1;
    if (used + 1 >= static_cast<size_t>(room)) return 0;   // no room left: write nothing
    return Text_Copy(dst + used, src, room - static_cast<int>(used));
}

int Text_Equal(const char* a, const char* b) noexcept {
    CORE_CHECK_POINTER(a);
    CORE_CHECK_POINTER(b);
    return strcmp(a, b) == 0;
}

int Text_EqualNoCase(const char* a, const char* b) noexcept {
    CORE_CHECK_POINTER(a);
    CORE_CHECK_POINTER(b);
    for (;; ++a, ++b) {
        // The terminators are compared too, so "abc" does not equal "ab". Only ASCII letters are
        // folded.
        if (LowerAscii(static_cast<unsigned char>(*a)) != LowerAscii(static_cast<unsigned char>(*b))) return 0;
        if (*a == 0) return 1;
    }
}

int Text_EqualN(const char* a, const char* b, int n) noexcept {
    CORE_CHECK_POINTER(a);
    CORE_CHECK_POINTER(b);
    // A count of zero or less always counts as equal.
    if (n <= 0) return 1;
    return strncmp(a, b, static_cast<size_t>(n)) == 0;
}

int Text_EqualNoCaseN(const char* a, const char* b, int n) noexcept {
    CORE_CHECK_POINTER(a);
    CORE_CHECK_POINTER(b);
    for (int i = 0; i < n; ++i) {
        if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i]))) return 0;
        // Both texts ended together within n characters, so they are equal.
        if (a[i] == 0) return 1;
    }
    return 1;
}

int Text_StartsWith(const char* text, const char* prefix) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(prefix);
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix) return 0;
    }
    return 1;
}

int Text_StartsWithNoCase(const char* text, const char* prefix) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(prefix);
    return MatchNoCase(text, prefix) ? 1 : 0;
}

int Text_EndsWithNoCase(const char* text, const char* suffix) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(suffix);
    const size_t n = strlen(text);
    const size_t m = strlen(suffix);
    // A suffix longer than the text never matches.
    if (m > n) return 0;
    return MatchNoCase(text + (n - m), suffix) ? 1 : 0;
}

const char* Text_FindChar(const char* text, int character) noexcept {
    CORE_CHECK_POINTER(text);
    return strchr(text, character);
}

const char* Text_FindLastChar(const char* text, int character) noexcept {
    CORE_CHECK_POINTER(text);
    return strrchr(text, character);
}

const char* Text_Find(const char* text, const char* part) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(part);
    return strstr(text, part);
}

const char* Text_FindNoCase(const char* text, const char* part) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(part);
    const size_t n = strlen(text);
    const size_t m = strlen(part);
    if (m > n) return nullptr;
    // Returns the first match going forward; an empty part matches at the start.
    for (size_t i = 0; i + m <= n; ++i) {
        if (MatchNoCase(text + i, part)) return text + i;
    }
    return nullptr;
}

const char* Text_FindLast(const char* text, const char* part) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(part);
    return FindLastWith(text, part, [](const char* at, const char* p, size_t m) { return memcmp(at, p, m) == 0; });
}

const char* Text_FindLastNoCase(const char* text, const char* part) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(part);
    return FindLastWith(text, part, [](const char* at, const char* p, size_t) { return MatchNoCase(at, p); });
}

int Bytes_Equal(const void* a, const void* b, int count) noexcept {
    // With a count of zero or less, the pointers are not checked and may be null.
    if (count <= 0) return 1;
    CORE_CHECK_POINTER(a);
    CORE_CHECK_POINTER(b);
    return memcmp(a, b, static_cast<size_t>(count)) == 0;
}

const void* Bytes_Find(const void* data, int length, const void* pattern, int patternLength) noexcept {
    CORE_CHECK_POINTER(data);
    CORE_CHECK_POINTER(pattern);
    // An empty pattern, or one longer than the data, gives null. Otherwise memmem does the search.
    if (patternLength <= 0 || length < patternLength) return nullptr;
    return memmem(data, static_cast<size_t>(length), pattern, static_cast<size_t>(patternLength));
}

int Text_FindWord(const char* text, int separator, const char* word) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(word);
    const size_t n = strlen(text);
    const size_t m = strlen(word);
    if (m == 0 || m > n) return 0;
    // The text's start and end, any blank and the separator all count as word boundaries. With ','
    // the word "foo" is found in "a,Foo,b", but not in "a,food".
    const auto boundary = [separator](unsigned char c) { return c == 0 || IsBlank(c) || c == separator; };
    for (size_t i = 0; i + m <= n; ++i) {
        if (i > 0 && !boundary(static_cast<unsigned char>(text[i - 1]))) continue;
        // text[i + m] can reach text[n], the terminator, which counts as a boundary.
        if (!boundary(static_cast<unsigned char>(text[i + m]))) continue;
        if (MatchNoCase(text + i, word)) return 1;
    }
    return 0;
}

void Text_Upper(char* text) noexcept {
    CORE_CHECK_POINTER(text);
    for (; *text; ++text) *text = static_cast<char>(UpperAscii(static_cast<unsigned char>(*text)));
}

void Text_Lower(char* text) noexcept {
    CORE_CHECK_POINTER(text);
    for (; *text; ++text) *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

void Text_Reverse(char* text) noexcept {
    CORE_CHECK_POINTER(text);
    size_t n = strlen(text);
    for (size_t i = 0; i < n / 2; ++i) {
        const char c = text[i];
        text[i] = text[n - 1 - i];
        text[n - 1 - i] = c;
    }
}

int Text_Printable(const char* bytes, int length, char* dst, int room) noexcept {
    // Control bytes and 0x7F become \xHH; other bytes, 0x80 and above included, are copied. A null
    // byte pointer gives an empty result.
    if (!dst || room <= 0) return 0;
    int out = 0;
    for (int i = 0; bytes && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const bool escape = c < 0x20 || c == 0x7F;
        // Only whole items are written: with room 5, "a" followed by byte 1 gives just "a",
        // because "\x01" would need 4 more.
        if (out + (escape ? 4 : 1) > room - 1) break;
        if (escape) {
            static const char kHex[] = "0123456789ABCDEF";
            dst[out++] = '\\';
            dst[out++] = 'x';
            dst[out++] = kHex[c >> 4];
            dst[out++] = kHex[c & 15];
        } else {
            dst[out++] = static_cast<char>(c);
        }
    }
    dst[out] = 0;
    return out;
}

int Text_IsUtf8(const char* bytes, int length) noexcept {
    if (length > 0) CORE_CHECK_POINTER(bytes);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    for (int i = 0; i < length;) {
        // Lead bytes C0, C1 and F5 and above fall to the last branch and are rejected, and so is
        // any stray continuation byte.
        const unsigned c = b[i];
        int extra = 0;
        unsigned low = 0x80, high = 0xBF;   // the range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // A second byte of at least A0 after E0 rules out overlong three-byte forms; 90 after
            // F0 does the same for four-byte forms.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;     // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;     // nothing past U+10FFFF
        } else {
            return 0;
        }
        // The sequence must end inside length: E2 82 AC needs i + 2 < length.
        if (length - i <= extra) return 0;
        if (b[i + 1] < low || b[i + 1] > high) return 0;
        for (int k = 2; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return 0;
        }
        i += extra + 1;
    }
    return 1;
}

// --- Numbers --------------------------------------------------------------------------

namespace {
// The offending run in the "too large" diagnostics, cut so a hostile text cannot flood
// the log line.
void ReportLongRun(const char* conversion, const char* run, size_t length) {
    // At most 127 characters of the run are shown.
    char shown[128];
    const size_t n = length < sizeof shown - 1 ? length : sizeof shown - 1;
    memcpy(shown, run, n);
    shown[n] = 0;
    Debug_Print("Input %s string too large (%s)\n", conversion, shown);
}

// The length of the run of characters at `run` that `inRun` takes. A run longer than
// kRunLimit is reported as too large for `conversion` and gives false: the text then reads as 0.
template <typename InRun>
bool MeasureRun(const char* run, InRun inRun, const char* conversion, size_t* length) {
    size_t n = 0;
    while (inRun(run[n]) && n <= static_cast<size_t>(kRunLimit)) ++n;
    if (n > static_cast<size_t>(kRunLimit)) {
        while (inRun(run[n]) && n < 127) ++n;
        ReportLongRun(conversion, run, n);
        return false;
    }
    *length = n;
    return true;
}

// Skips one leading sign of the n-character run; returns where the digits start.
size_t ReadSign(const char* run, size_t n, bool* negative) {
    *negative = n > 0 && run[0] == '-';
    // Only one sign is skipped: for "--5" the digits would start at '-', so the loop reads nothing
    // and the result is 0.
    return n > 0 && (run[0] == '+' || run[0] == '-') ? 1 : 0;
}
}  // namespace

// Overflow saturates: a decimal run beyond the int64 range gives INT64_MAX (or INT64_MIN
// when negative); a hexadecimal run is read as a 64-bit pattern and beyond 64 bits gives
// all ones. A wrapped value could pass a caller's range check; a saturated one cannot.
int64_t Text_ToInt64(const char* text) noexcept {
    if (!text) return 0;
    // A "0x" or "0X" prefix is accepted only at the very start. Neither a sign nor leading blanks
    // are taken, and " 42" reads as 0.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char* run = text + 2;
        const auto isHex = [](char c) { return HexValue(static_cast<unsigned char>(c)) >= 0; };
        size_t n = 0;
        if (!MeasureRun(run, isHex, "AtoI", &n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            // A nonzero top nibble means one more digit would push bits out, so the result
            // saturates to all ones, -1 as int64.
            if (v >> 60) return static_cast<int64_t>(UINT64_MAX);
            v = (v << 4) | static_cast<uint64_t>(HexValue(static_cast<unsigned char>(run[i])));
        }
        return static_cast<int64_t>(v);
    }
    const auto inRun = [](char c) { return IsDigit(c) || c == '+' || c == '-'; };
    size_t n = 0;
    if (!MeasureRun(text, inRun, "AtoI", &n)) return 0;
    bool negative = false;
    size_t i = ReadSign(text, n, &negative);
    // Negative values may reach 2^63, so "-9223372036854775808" reads exactly.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        // Checks v * 10 + d <= limit without overflowing.
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int32_t Text_ToInt(const char* text) noexcept {
    // Keeps the low 32 bits of the 64-bit result: "4294967297" gives 1, and INT64_MAX gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Text_ToInt64(text))));
}

double Text_ToDouble(const char* text) noexcept {
    if (!text) return 0;
    const auto inRun = [](char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.'; };
    size_t n = 0;
    if (!MeasureRun(text, inRun, "AtoF", &n)) return 0;
    bool negative = false;
    const size_t i = ReadSign(text, n, &negative);
    // Digits and one point only; from_chars is locale-independent and correctly rounded.
    if (i < n && (text[i] == '+' || text[i] == '-')) return 0;
    double v = 0;
    // Fixed format only: there is no exponent, and parsing stops at a second point, so "1.2.3"
    // reads 1.2.
    const std::from_chars_result r = std::from_chars(text + i, text + n, v, std::chars_format::fixed);
    if (r.ec == std::errc::invalid_argument) return 0;
    // Out of range: from_chars leaves v alone; the run can only be too large (or tiny).
    if (r.ec == std::errc::result_out_of_range) return 0;
    return negative ? -v : v;
}

int Text_ToBool(const char* text, int defaultValue) noexcept {
    if (!text) return defaultValue;
    // At most 7 characters are upper-cased and compared, so case is ignored and longer texts fall
    // to the default.
    char word[8];
    int n = 0;
    while (n < 7 && text[n]) {
        word[n] = static_cast<char>(UpperAscii(static_cast<unsigned char>(text[n])));
        ++n;
    }
    word[n] = 0;
    if (!strcmp(word, "1") || !strcmp(word, "TRUE") || !strcmp(word, "YES") || !strcmp(word, "ON")) return 1;
    if (!strcmp(word, "0") || !strcmp(word, "FALSE") || !strcmp(word, "NO") || !strcmp(word, "OFF")) return 0;
    return defaultValue;
}

int Text_ToIPv4(const char* text, uint32_t* address) noexcept {
    CORE_CHECK_POINTER(address);
    *address = 0;
    if (!text) return 0;
    unsigned char bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return 0;
            ++p;
        }
        if (!IsDigit(*p)) return 0;
        unsigned v = 0;
        while (IsDigit(*p)) {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            // Leading zeros are allowed ("010" is 10), but the scan stops once 19 characters have
            // been read.
            if (v > 255 || p - text >= 19) return 0;
            ++p;
        }
        bytes[part] = static_cast<unsigned char>(v);
    }
    if (*p != 0) return 0;
    memcpy(address, bytes, 4);
    return 1;
}

int Text_FormatNumber(double value, char* dst, int room, int thousands, int decimals, int trim) noexcept {
    CORE_CHECK_POINTER(dst);
    // Any decimals outside 1..8 become 0.
    if (decimals < 1 || decimals > 8) decimals = 0;
    char raw[kFixedScratch + 8];
    int n = Text_Format(raw, sizeof raw, "%.*f", decimals, value);
    int start = (raw[0] == '-') ? 1 : 0;
    // Trimming drops trailing zeros and then a bare point: 2.50 becomes "2.5" and 3.00 becomes
    // "3". It applies only when the text starts with a digit, so "nan" and "inf" are left alone.
    if (trim && decimals > 0 && IsDigit(raw[start])) {
        while (n > 0 && raw[n - 1] == '0') --n;
        if (n > 0 && raw[n - 1] == '.') --n;
        raw[n] = 0;
    }
    // A value that rounds to zero shows no sign.
    if (start) {
        bool zero = true;
        for (int i = start; i < n; ++i) {
            if (raw[i] != '0' && raw[i] != '.') zero = false;
        }
        // The sign is dropped when every digit is zero, so "-0.00" becomes "0.00".
        if (zero && IsDigit(raw[start])) {
            memmove(raw, raw + 1, static_cast<size_t>(n));
            --n;
            start = 0;
        }
    }
    char out[sizeof raw + sizeof raw / 3 + 2];
    int o = 0;
    int digitsEnd = start;
    while (digitsEnd < n && IsDigit(raw[digitsEnd])) ++digitsEnd;
    for (int i = 0; i < start; ++i) out[o++] = raw[i];
    for (int i = start; i < digitsEnd; ++i) {
        // A comma goes before each digit that has a multiple of three digits left: 1234567.5
        // becomes "1,234,567.5".
        if (thousands && i > start && (digitsEnd - i) % 3 == 0) out[o++] = ',';
        out[o++] = raw[i];
    }
    for (int i = digitsEnd; i < n; ++i) out[o++] = raw[i];
    out[o] = 0;
    return Text_Copy(dst, out, room);
}

int Hex_Encode(const void* bytes, int count, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    if (room <= 0) return 0;
    if (count < 0) count = 0;
    if (count) CORE_CHECK_POINTER(bytes);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    // Only whole bytes are encoded, in uppercase: room 5 holds 2 bytes. A negative count counts as
    // 0. Returns 1 only when every byte was encoded.
    const int fit = (room - 1) / 2;
    const int n = count < fit ? count : fit;
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = kHexUpper[b[i] >> 4];
        dst[2 * i + 1] = kHexUpper[b[i] & 15];
    }
    dst[2 * n] = 0;
    return n == count;
}

int Hex_Decode(const char* text, int length, void* dst, int room) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(dst);
    if (length < 0) length = Text_Length(text);
    // The length never goes past the text's zero.
    length = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
    int i = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    unsigned char* out = static_cast<unsigned char*>(dst);
    int written = 0;
    for (; i + 1 < length && written < room; i += 2) {
        const int high = HexValue(static_cast<unsigned char>(text[i]));
        const int low = HexValue(static_cast<unsigned char>(text[i + 1]));
        // A non-hexadecimal character counts as 0 ("1G" gives 0x10). A last odd digit is ignored,
        // and at most room bytes are written.
        out[written++] = static_cast<unsigned char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
    }
    return written;
}

// --- Command line ---------------------------------------------------------------------

namespace {
inline const char* SkipBlanks(const char* p) {
    while (*p && IsBlank(*p)) ++p;
    return p;
}

// Walks one field starting at p (not a blank), handing each character of its value to
// emit; returns the position after the field.
template <typename Emit>
const char* WalkField(const char* p, Emit&& emit) {
    // Quotes switch quoting on and off and are not emitted. Blanks inside quotes belong to the
    // field, and a doubled quote inside quotes emits one quote. a"b c"d gives "ab cd", and "" on
    // its own is an empty field.
    bool quoted = false;
    for (;;) {
        const char c = *p;
        if (c == 0 || (!quoted && IsBlank(c))) return p;
        if (c == '"') {
            if (quoted && p[1] == '"') {
                emit('"');
                p += 2;
            } else {
                quoted = !quoted;
                ++p;
            }
            continue;
        }
        emit(c);
        ++p;
    }
}
}  // namespace

int CommandLine_CountFields(const char* line) noexcept {
    CORE_CHECK_POINTER(line);
    int count = 0;
    // Each field is walked and the blanks after it skipped, so an empty quoted field still counts.
    const char* p = SkipBlanks(line);
    while (*p) {
        p = SkipBlanks(WalkField(p, [](char) {}));
        ++count;
    }
    return count;
}

// 1 when the field existed and fitted; a field cut to room - 1 characters gives 0, so a
// cut path is never taken for the whole one.
int CommandLine_GetField(const char* line, int index, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(line);
    CORE_CHECK_POINTER(dst);
    // dst already holds an empty string if any later step fails.
    if (room >= 1) dst[0] = 0;
    if (index < 0) return 0;
    const char* p = SkipBlanks(line);
    for (int i = 0; *p; ++i) {
        if (i == index) {
            size_t n = 0;
            bool cut = false;
            const size_t limit = room > 0 ? static_cast<size_t>(room) - 1 : 0;
            // The whole field is walked even after dst is full, so a cut is always noticed.
            WalkField(p, [&](char c) {
                if (n < limit) dst[n++] = c;
                else cut = true;
            });
            if (room <= 0) return 0;
            dst[n] = 0;
            return cut ? 0 : 1;
        }
        p = SkipBlanks(WalkField(p, [](char) {}));
    }
    return 0;
}

int CommandLine_HasOption(const char* line, const char* word) noexcept {
    CORE_CHECK_POINTER(line);
    CORE_CHECK_POINTER(word);
    const size_t m = strlen(word);
    if (m == 0) return 0;
    const char* p = SkipBlanks(line);
    while (*p) {
        // Compare the field's value with "-word" / "/word" as it streams by.
        size_t n = 0;
        bool match = true;
        p = WalkField(p, [&](char c) {
            if (!match) return;
            if (n == 0) match = c == '-' || c == '/';
            else if (n <= m) match = LowerAscii(static_cast<unsigned char>(c)) == LowerAscii(static_cast<unsigned char>(word[n - 1]));
            else match = false;
            ++n;
        });
        // The field must be exactly '-' or '/' followed by the whole word: "-verbose" does not
        // match "verb".
        if (match && n == m + 1) return 1;
        p = SkipBlanks(p);
    }
    return 0;
}

// Each argument that is empty or holds blanks or quotes is quoted, its quotes doubled;
// arguments are joined by one blank. Only whole arguments are written: 0 when one did
// not fit (dst then holds those before it).
int CommandLine_Join(int argc, const char* const* argv, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    if (room <= 0) return 0;
    dst[0] = 0;
    if (argc > 0) CORE_CHECK_POINTER(argv);
    const size_t cap = static_cast<size_t>(room) - 1;
    size_t pos = 0;
    for (int i = 0; i < argc; ++i) {
        // A null argument is joined as an empty one, which gets quoted. {"a b", "x\"y", ""} gives
        // "a b" "x""y" "" with each argument in quotes.
        const char* arg = argv[i] ? argv[i] : "";
        bool quote = *arg == 0;
        size_t quotes = 0;
        size_t length = 0;
        for (const char* q = arg; *q; ++q, ++length) {
            if (*q == '"') ++quotes;
            if (IsBlank(*q) || *q == '"') quote = true;
        }
        const size_t need = (i > 0 ? 1 : 0) + length + quotes + (quote ? 2 : 0);
        // pos never passes cap, so cap - pos cannot wrap.
        if (need > cap - pos) {
            dst[pos] = 0;
            return 0;
        }
        if (i > 0) dst[pos++] = ' ';
        if (quote) dst[pos++] = '"';
        for (const char* q = arg; *q; ++q) {
            if (*q == '"') dst[pos++] = '"';
            dst[pos++] = *q;
        }
        if (quote) dst[pos++] = '"';
    }
    dst[pos] = 0;
    return 1;
}

int Text_SafeUrl(const char* url, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    if (room < 1) return 0;
    dst[0] = 0;
    if (!url) return 0;
    if (!url[0]) return 1;
    const char* scheme = Text_Find(url, "://");
    // Without "://" the whole URL is read as the authority, and the scheme shown is "http". A
    // scheme of 16 characters or more also leaves "http".
    const char* authority = scheme ? scheme + 3 : url;
    size_t end = std::strcspn(authority, "/?#");
    // User info (name:password@) may itself be a secret.
    const char* at = authority;
    for (size_t i = 0; i < end; ++i) {
        if (authority[i] == '@') at = authority + i + 1;
    }
    end -= static_cast<size_t>(at - authority);
    char host[320];
    // At most 319 bytes of host are read. Control bytes are escaped and take four places each, so
    // fewer may fit.
    Text_Printable(at, static_cast<int>(std::min<size_t>(end, sizeof host - 1)), host, sizeof host);
    char schemeText[16] = "http";
    if (scheme && scheme - url < static_cast<long>(sizeof schemeText)) {
        Text_Printable(url, static_cast<int>(scheme - url), schemeText, sizeof schemeText);
    }
    // "/..." only where something was left out.
    const bool cut = at != authority || (at + end)[0] != 0;
    // Returns 1 when anything was written. An empty URL gives an empty result and 1; a null one
    // gives 0.
    return Text_Format(dst, room, "%s://%s%s", schemeText, host, cut ? "/..." : "") > 0 ? 1 : 0;
}
