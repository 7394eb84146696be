// Big integers. Values keep 32-bit words; the arithmetic works on raw word arrays into
// scratch blocks and copies the result last, so a result may alias an operand and a failure
// leaves it untouched. Division is Knuth's algorithm D. ModExp with an odd modulus packs the
// words into 64-bit limbs and multiplies in Montgomery form (CIOS with 128-bit products):
// about 200 products of 12 limbs for a 768-bit modulus and a 160-bit exponent.
#include "swarm/bigint.h"

#include <bit>
#include <cstring>
#include <utility>

#include "runtime/memory.h"

extern const char BigIntClass[] = "BASE\\bigint";
static const char* const kCoreSource = BigIntClass;

struct BigInt {
    ClassHandle classHandle;
    uint32_t* words;   // capacity words, the first `used` significant
    int capacity;
    int used;          // no leading zero words
    int negative;      // never set for zero
};
CORE_TAG_FIRST(BigInt);

namespace {

constexpr int kGrowWords = 64;

typedef unsigned __int128 Wide;

// A zero-filled block of words from the tracked heap, wiped and freed on the way out: the
// intermediate values of a key exchange are as secret as the key.
template <typename Word>
class Scratch {
public:
    explicit Scratch(int64_t count) : count_(count > 0 ? count : 1) {
        data_ = static_cast<Word*>(MEMORY_ALLOC(count_ * static_cast<int64_t>(sizeof(Word))));
    }
    ~Scratch() {
        explicit_bzero(data_, static_cast<size_t>(count_) * sizeof(Word));
        MEMORY_FREE(data_, count_ * static_cast<int64_t>(sizeof(Word)));
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Word* get() const { return data_; }

private:
    int64_t count_;
    Word* data_;
};
typedef Scratch<uint32_t> Words;
typedef Scratch<uint64_t> Limbs;

// --- Magnitudes: word arrays, least significant first ----------------------------------------

int Significant(const uint32_t* a, int n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

int MagCompare(const uint32_t* a, int an, const uint32_t* b, int bn) {
    an = Significant(a, an);
    bn = Significant(b, bn);
    if (an != bn) return an < bn ? -1 : 1;
    for (int i = an - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// r = a + b; r has room for max(an, bn) + 1 words. Returns the words written.
int MagAdd(uint32_t* r, const uint32_t* a, int an, const uint32_t* b, int bn) {
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    uint64_t carry = 0;
    for (int i = 0; i < an; ++i) {
        carry += uint64_t{a[i]} + (i < bn ? b[i] : 0u);
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    r[an] = static_cast<uint32_t>(carry);
    return an + 1;
}

// r = a - b for a >= b; r has room for an words (it may be a itself).
void MagSub(uint32_t* r, const uint32_t* a, int an, const uint32_t* b, int bn) {
    uint64_t borrow = 0;
    for (int i = 0; i < an; ++i) {
        const uint64_t d = uint64_t{a[i]} - (i < bn ? b[i] : 0u) - borrow;
        r[i] = static_cast<uint32_t>(d);
        borrow = (d >> 63) & 1;
    }
}

// r = a * b; r has room for an + bn words and does not overlap the operands.
void MagMul(uint32_t* r, const uint32_t* a, int an, const uint32_t* b, int bn) {
    std::memset(r, 0, static_cast<size_t>(an + bn) * sizeof(uint32_t));
    for (int i = 0; i < an; ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        if (ai == 0) continue;
        for (int j = 0; j < bn; ++j) {
            carry += ai * b[j] + r[i + j];
            r[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        r[i + bn] = static_cast<uint32_t>(carry);
    }
}

// r = a mod v (Knuth's algorithm D), vn significant words, v[vn - 1] != 0; r has room for vn
// words. Time grows with an * vn.
void MagMod(uint32_t* r, const uint32_t* a, int an, const uint32_t* v, int vn) {
    an = Significant(a, an);
    std::memset(r, 0, static_cast<size_t>(vn) * sizeof(uint32_t));
    if (MagCompare(a, an, v, vn) < 0) {
        if (an > 0) std::memcpy(r, a, static_cast<size_t>(an) * sizeof(uint32_t));
        return;
    }
    if (vn == 1) {
        uint64_t rest = 0;
        for (int j = an - 1; j >= 0; --j) rest = ((rest << 32) | a[j]) % v[0];
        r[0] = static_cast<uint32_t>(rest);
        return;
    }
    constexpr uint64_t kBase = uint64_t{1} << 32;
    // Normalise so the divisor's top bit is set; the quotient digits are never kept.
    const int s = std::countl_zero(v[vn - 1]);
    Words vBlock(vn);
    Words uBlock(an + 1);
    uint32_t* vs = vBlock.get();
    uint32_t* u = uBlock.get();
    for (int i = vn - 1; i > 0; --i) vs[i] = (v[i] << s) | static_cast<uint32_t>(uint64_t{v[i - 1]} >> (32 - s));
    vs[0] = v[0] << s;
    u[an] = static_cast<uint32_t>(uint64_t{a[an - 1]} >> (32 - s));
    for (int i = an - 1; i > 0; --i) u[i] = (a[i] << s) | static_cast<uint32_t>(uint64_t{a[i - 1]} >> (32 - s));
    u[0] = a[0] << s;
    for (int j = an - vn; j >= 0; --j) {
        const uint64_t top = (uint64_t{u[j + vn]} << 32) | u[j + vn - 1];
        uint64_t qhat = top / vs[vn - 1];
        uint64_t rhat = top - qhat * vs[vn - 1];
        while (qhat >= kBase || qhat * vs[vn - 2] > ((rhat << 32) | u[j + vn - 2])) {
            --qhat;
            rhat += vs[vn - 1];
            if (rhat >= kBase) break;
        }
        // u[j .. j + vn] -= qhat * vs
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (int i = 0; i < vn; ++i) {
            const uint64_t p = qhat * vs[i] + carry;
            carry = p >> 32;
            const int64_t t = int64_t{u[i + j]} - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
            u[i + j] = static_cast<uint32_t>(t);
            borrow = t < 0 ? 1 : 0;
        }
        const int64_t t = int64_t{u[j + vn]} - borrow - static_cast<int64_t>(carry);
        u[j + vn] = static_cast<uint32_t>(t);
        if (t < 0) {
            // qhat was one too large: add the divisor back.
            uint64_t c = 0;
            for (int i = 0; i < vn; ++i) {
                c += uint64_t{u[i + j]} + vs[i];
                u[i + j] = static_cast<uint32_t>(c);
                c >>= 32;
            }
            u[j + vn] = static_cast<uint32_t>(u[j + vn] + c);
        }
    }
    for (int i = 0; i < vn - 1; ++i)
        r[i] = (u[i] >> s) | static_cast<uint32_t>((uint64_t{u[i + 1]} << (32 - s)) & 0xFFFFFFFFu);
    r[vn - 1] = u[vn - 1] >> s;
}

// --- Values ----------------------------------------------------------------------------

void Wipe(BigInt* v, int from) {
    if (v->words && v->capacity > from)
        explicit_bzero(v->words + from, static_cast<size_t>(v->capacity - from) * sizeof(uint32_t));
}

// Room for `words` words, keeping the value. 0 above the limit.
int Reserve(BigInt* v, int64_t words) {
    if (words > BIGINT_MAX_WORDS) return 0;
    if (words <= v->capacity) return 1;
    const int64_t capacity = (words + kGrowWords - 1) / kGrowWords * kGrowWords;
    uint32_t* grown = static_cast<uint32_t*>(MEMORY_ALLOC(capacity * 4));
    if (v->words) {
        std::memcpy(grown, v->words, static_cast<size_t>(v->used) * sizeof(uint32_t));
        Wipe(v, 0);
        MEMORY_FREE(v->words, int64_t{v->capacity} * 4);
    }
    v->words = grown;
    v->capacity = static_cast<int>(capacity);
    return 1;
}

// The value becomes the n words at w with the sign; 0 (value unchanged) above the limit.
int Assign(BigInt* v, const uint32_t* w, int64_t n, int negative) {
    if (n > BIGINT_MAX_WORDS + 1) return 0;
    const int count = Significant(w, static_cast<int>(n));
    if (!Reserve(v, count)) return 0;
    if (count > 0 && v->words != w) std::memmove(v->words, w, static_cast<size_t>(count) * sizeof(uint32_t));
    if (v->used > count) explicit_bzero(v->words + count, static_cast<size_t>(v->used - count) * sizeof(uint32_t));
    v->used = count;
    v->negative = count > 0 && negative;
    return 1;
}

int SetSmall(BigInt* v, uint32_t word) {
    return Assign(v, &word, 1, 0);
}

// result = a + (bNegative ? -|b| : |b|) with a's own sign.
int AddSigned(BigInt* result, const BigInt* a, const BigInt* b, int bNegative) {
    const int64_t room = int64_t{a->used > b->used ? a->used : b->used} + 1;
    if (room > BIGINT_MAX_WORDS + 1) return 0;
    Words r(room);
    if (a->negative == bNegative) {
        const int n = MagAdd(r.get(), a->words, a->used, b->words, b->used);
        return Assign(result, r.get(), n, a->negative);
    }
    const int order = MagCompare(a->words, a->used, b->words, b->used);
    if (order == 0) return SetSmall(result, 0);
    if (order > 0) {
        MagSub(r.get(), a->words, a->used, b->words, b->used);
        return Assign(result, r.get(), a->used, a->negative);
    }
    MagSub(r.get(), b->words, b->used, a->words, a->used);
    return Assign(result, r.get(), b->used, bNegative);
}

// The residue of `value` in 0 .. m - 1 into r (room for mn words); m has mn significant words.
void Residue(uint32_t* r, const BigInt* value, const uint32_t* m, int mn) {
    MagMod(r, value->words, value->used, m, mn);
    if (value->negative && Significant(r, mn) > 0) MagSub(r, m, mn, r, mn);
}

// --- Montgomery arithmetic over 64-bit limbs ---------------------------------------------

// -m^-1 mod 2^64 for odd m0, by Newton's iteration (each step doubles the correct bits).
uint64_t NegInverse(uint64_t m0) {
    uint64_t x = m0;   // correct to 3 bits for odd m0
    for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
    return ~x + 1;
}

// r = a * b * R^-1 mod m for a, b < m, R = 2^(64n); t has room for n + 2 limbs. r may be a or b.
void MontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t mPrime, int n,
             uint64_t* t) {
    std::memset(t, 0, static_cast<size_t>(n + 2) * sizeof(uint64_t));
    for (int i = 0; i < n; ++i) {
        const uint64_t bi = b[i];
        Wide c = 0;
        for (int j = 0; j < n; ++j) {
            c += Wide{a[j]} * bi + t[j];
            t[j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[n];
        t[n] = static_cast<uint64_t>(c);
        t[n + 1] = static_cast<uint64_t>(c >> 64);
        const uint64_t q = t[0] * mPrime;
        c = Wide{q} * m[0] + t[0];
        c >>= 64;
        for (int j = 1; j < n; ++j) {
            c += Wide{q} * m[j] + t[j];
            t[j - 1] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[n];
        t[n - 1] = static_cast<uint64_t>(c);
        t[n] = t[n + 1] + static_cast<uint64_t>(c >> 64);
    }
    // t < 2m: one subtraction at most.
    bool subtract = t[n] != 0;
    if (!subtract) {
        subtract = true;
        for (int j = n - 1; j >= 0; --j) {
            if (t[j] != m[j]) {
                subtract = t[j] > m[j];
                break;
            }
        }
    }
    if (subtract) {
        uint64_t borrow = 0;
        for (int j = 0; j < n; ++j) {
            const Wide d = Wide{t[j]} - m[j] - borrow;
            r[j] = static_cast<uint64_t>(d);
            borrow = static_cast<uint64_t>(d >> 64) & 1;
        }
    } else {
        std::memcpy(r, t, static_cast<size_t>(n) * sizeof(uint64_t));
    }
}

void ToLimbs(uint64_t* limbs, int n, const uint32_t* words, int wn) {
    for (int i = 0; i < n; ++i) {
        const uint64_t low = 2 * i < wn ? words[2 * i] : 0u;
        const uint64_t high = 2 * i + 1 < wn ? words[2 * i + 1] : 0u;
        limbs[i] = low | (high << 32);
    }
}

void FromLimbs(uint32_t* words, const uint64_t* limbs, int n) {
    for (int i = 0; i < n; ++i) {
        words[2 * i] = static_cast<uint32_t>(limbs[i]);
        words[2 * i + 1] = static_cast<uint32_t>(limbs[i] >> 32);
    }
}

int ExponentBit(const BigInt* e, int64_t bit) {
    return static_cast<int>((e->words[bit / 32] >> (bit % 32)) & 1u);
}

// Bits bit .. bit + width - 1 of e (beyond its top: zero).
unsigned ExponentDigit(const BigInt* e, int64_t bit, int width, int64_t bits) {
    unsigned digit = 0;
    for (int k = width - 1; k >= 0; --k) digit = (digit << 1) | (bit + k < bits ? ExponentBit(e, bit + k) : 0);
    return digit;
}

int WindowFor(int64_t bits) {
    if (bits > 512) return 5;
    if (bits > 96) return 4;
    if (bits > 24) return 3;
    if (bits > 6) return 2;
    return 1;
}

// base^e mod m for an odd m > 1 and e > 0; out has room for mn words.
void ModExpOdd(uint32_t* out, const BigInt* base, const BigInt* e, const uint32_t* mw, int mn) {
    const int n = (mn + 1) / 2;
    const int64_t bits = BigInt_NumBits(e);
    const int width = WindowFor(bits);
    const int entries = 1 << width;
    // Limbs: modulus, R^2 mod m, accumulator, one, scratch of n + 2, then the table.
    Limbs block(int64_t{n} * (5 + entries) + 2);
    uint64_t* m = block.get();
    uint64_t* r2 = m + n;
    uint64_t* acc = r2 + n;
    uint64_t* one = acc + n;
    uint64_t* t = one + n;            // n + 2
    uint64_t* table = t + n + 2;      // entries * n
    ToLimbs(m, n, mw, mn);
    const uint64_t mPrime = NegInverse(m[0]);

    {
        // R^2 mod m, from 2^(128n) as words; and the base's residue.
        Words wide(int64_t{4} * n + 1);
        wide.get()[4 * n] = 1;
        Words w(int64_t{2} * n);
        MagMod(w.get(), wide.get(), 4 * n + 1, mw, mn);
        ToLimbs(r2, n, w.get(), 2 * n);
        std::memset(w.get(), 0, static_cast<size_t>(2 * n) * sizeof(uint32_t));
        Residue(w.get(), base, mw, mn);
        ToLimbs(acc, n, w.get(), 2 * n);
    }
    one[0] = 1;
    // table[k] = base^k in Montgomery form; table[0] = R mod m.
    MontMul(table, one, r2, m, mPrime, n, t);
    MontMul(table + n, acc, r2, m, mPrime, n, t);
    for (int k = 2; k < entries; ++k) MontMul(table + int64_t{k} * n, table + int64_t{k - 1} * n, table + n, m, mPrime, n, t);

    // Left to right over fixed windows; the multiplication happens for a zero digit too, so
    // the work does not follow the exponent's bits.
    const int64_t digits = (bits + width - 1) / width;
    int64_t position = (digits - 1) * width;
    std::memcpy(acc, table + int64_t{ExponentDigit(e, position, width, bits)} * n, static_cast<size_t>(n) * 8);
    while (position > 0) {
        position -= width;
        for (int s = 0; s < width; ++s) MontMul(acc, acc, acc, m, mPrime, n, t);
        MontMul(acc, acc, table + int64_t{ExponentDigit(e, position, width, bits)} * n, m, mPrime, n, t);
    }
    MontMul(acc, acc, one, m, mPrime, n, t);
    Words w(int64_t{2} * n);
    FromLimbs(w.get(), acc, n);
    std::memcpy(out, w.get(), static_cast<size_t>(mn) * sizeof(uint32_t));
}

// base^e mod m for any m > 1 and e > 0, right to left with products reduced by division.
void ModExpPlain(uint32_t* out, const BigInt* base, const BigInt* e, const uint32_t* mw, int mn) {
    Words block(int64_t{4} * mn);
    uint32_t* power = block.get();
    uint32_t* result = power + mn;
    uint32_t* product = result + mn;   // 2 * mn
    Residue(power, base, mw, mn);
    result[0] = 1;
    const int64_t bits = BigInt_NumBits(e);
    for (int64_t bit = 0; bit < bits; ++bit) {
        if (ExponentBit(e, bit)) {
            MagMul(product, result, mn, power, mn);
            MagMod(result, product, 2 * mn, mw, mn);
        }
        if (bit + 1 < bits) {
            MagMul(product, power, mn, power, mn);
            MagMod(power, product, 2 * mn, mw, mn);
        }
    }
    std::memcpy(out, result, static_cast<size_t>(mn) * sizeof(uint32_t));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int BigInt_Create(BigInt** value) noexcept {
    CORE_CHECK_POINTER(value);
    *value = MEMORY_NEW(BigInt, BigIntClass);
    return 1;
}

void BigInt_Delete(BigInt** value) noexcept {
    CORE_CHECK_POINTER(value);
    BigInt* v = *value;
    if (!v) return;
    CORE_CHECK_CLASS(v, BigIntClass);
    if (v->words) {
        Wipe(v, 0);
        MEMORY_FREE(v->words, int64_t{v->capacity} * 4);
    }
    v->classHandle = nullptr;
    MEMORY_FREE(v, sizeof(BigInt));
    *value = nullptr;
}

int BigInt_FromBytes(BigInt* value, const void* bytes, int length) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    if (length < 0 || length > BIGINT_MAX_BYTES) return 0;
    if (length == 0) return SetSmall(value, 0);
    CORE_CHECK_POINTER(bytes);
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    const int n = (length + 3) / 4;
    Words w(n);
    for (int i = 0; i < length; ++i) {
        const int from = length - 1 - i;   // i-th least significant byte
        w.get()[i / 4] |= uint32_t{b[from]} << (8 * (i % 4));
    }
    return Assign(value, w.get(), n, 0);
}

int BigInt_FromHex(BigInt* value, const char* text) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    CORE_CHECK_POINTER(text);
    int negative = 0;
    const char* p = text;
    if (*p == '-') {
        negative = 1;
        ++p;
    }
    int64_t digits = 0;
    while (p[digits] != '\0') {
        if (HexDigit(p[digits]) < 0 || digits >= int64_t{BIGINT_MAX_BYTES} * 2) return 0;
        ++digits;
    }
    if (digits == 0) return 0;
    const int64_t n = (digits + 7) / 8;
    Words w(n);
    for (int64_t i = 0; i < digits; ++i) {
        const int64_t from = digits - 1 - i;   // i-th least significant digit
        w.get()[i / 8] |= static_cast<uint32_t>(HexDigit(p[from])) << (4 * (i % 8));
    }
    return Assign(value, w.get(), n, negative);
}

int BigInt_ToBytes(const BigInt* value, void* buffer, int length) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    const int bytes = BigInt_NumBytes(value);
    if (value->negative || length < bytes) return 0;
    return BigInt_ToBytesPadded(value, buffer, bytes);
}

int BigInt_ToBytesPadded(const BigInt* value, void* buffer, int length) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    const int bytes = BigInt_NumBytes(value);
    if (value->negative || length < bytes) return 0;
    if (length == 0) return 1;
    CORE_CHECK_POINTER(buffer);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < length; ++i) {
        const int k = length - 1 - i;   // byte k from the least significant end
        out[i] = k < bytes ? static_cast<uint8_t>(value->words[k / 4] >> (8 * (k % 4))) : 0;
    }
    return 1;
}

int BigInt_ToHex(const BigInt* value, char* text, int room) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    CORE_CHECK_POINTER(text);
    static const char kDigits[] = "0123456789abcdef";
    const int bits = BigInt_NumBits(value);
    const int digits = bits == 0 ? 1 : (bits + 3) / 4;
    const int64_t need = int64_t{value->negative} + digits + 1;
    if (room < need) {
        if (room > 0) text[0] = '\0';
        return 0;
    }
    char* p = text;
    if (value->negative) *p++ = '-';
    for (int i = digits - 1; i >= 0; --i) {
        const uint32_t word = value->used ? value->words[i / 8] : 0u;
        *p++ = kDigits[(word >> (4 * (i % 8))) & 0xF];
    }
    *p = '\0';
    return 1;
}

int BigInt_NumBits(const BigInt* value) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    if (value->used == 0) return 0;
    return (value->used - 1) * 32 + static_cast<int>(std::bit_width(value->words[value->used - 1]));
}

int BigInt_NumBytes(const BigInt* value) noexcept {
    return (BigInt_NumBits(value) + 7) / 8;
}

int BigInt_Compare(const BigInt* a, const BigInt* b) noexcept {
    CORE_CHECK_CLASS(a, BigIntClass);
    CORE_CHECK_CLASS(b, BigIntClass);
    if (a->negative != b->negative) return a->negative ? -1 : 1;
    const int order = MagCompare(a->words, a->used, b->words, b->used);
    return a->negative ? -order : order;
}

int BigInt_Copy(BigInt* result, const BigInt* value) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(value, BigIntClass);
    if (result == value) return 1;
    return Assign(result, value->words, value->used, value->negative);
}

int BigInt_SetWord(BigInt* value, uint32_t word) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    return SetSmall(value, word);
}

int BigInt_IsZero(const BigInt* value) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    return value->used == 0;
}

int BigInt_IsNegative(const BigInt* value) noexcept {
    CORE_CHECK_CLASS(value, BigIntClass);
    return value->negative;
}

int BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(a, BigIntClass);
    CORE_CHECK_CLASS(b, BigIntClass);
    return AddSigned(result, a, b, b->negative);
}

int BigInt_Sub(BigInt* result, const BigInt* a, const BigInt* b) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(a, BigIntClass);
    CORE_CHECK_CLASS(b, BigIntClass);
    return AddSigned(result, a, b, b->used > 0 && !b->negative);
}

int BigInt_Mul(BigInt* result, const BigInt* a, const BigInt* b) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(a, BigIntClass);
    CORE_CHECK_CLASS(b, BigIntClass);
    const int64_t n = int64_t{a->used} + b->used;
    if (n > BIGINT_MAX_WORDS + 1) return 0;
    if (a->used == 0 || b->used == 0) return SetSmall(result, 0);
    Words r(n);
    MagMul(r.get(), a->words, a->used, b->words, b->used);
    return Assign(result, r.get(), n, a->negative != b->negative);
}

int BigInt_ShiftLeft(BigInt* result, const BigInt* value, int bits) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(value, BigIntClass);
    if (bits < 0) return 0;
    if (value->used == 0) return SetSmall(result, 0);
    const int wordShift = bits / 32;
    const int bitShift = bits % 32;
    const int64_t n = int64_t{value->used} + wordShift + 1;
    if (n > BIGINT_MAX_WORDS + 1) return 0;
    Words r(n);
    uint32_t* w = r.get();
    for (int i = 0; i < value->used; ++i) {
        const uint64_t shifted = uint64_t{value->words[i]} << bitShift;
        w[i + wordShift] |= static_cast<uint32_t>(shifted);
        w[i + wordShift + 1] |= static_cast<uint32_t>(shifted >> 32);
    }
    return Assign(result, w, n, value->negative);
}

int BigInt_ShiftRight(BigInt* result, const BigInt* value, int bits) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(value, BigIntClass);
    if (bits < 0) return 0;
    const int wordShift = bits / 32;
    const int bitShift = bits % 32;
    if (wordShift >= value->used) return SetSmall(result, 0);
    const int n = value->used - wordShift;
    Words r(n);
    uint32_t* w = r.get();
    for (int i = 0; i < n; ++i) {
        const uint64_t pair = uint64_t{value->words[i + wordShift]} |
                              (i + 1 < n ? uint64_t{value->words[i + wordShift + 1]} << 32 : 0u);
        w[i] = static_cast<uint32_t>(pair >> bitShift);
    }
    return Assign(result, w, n, value->negative);
}

int BigInt_Mod(BigInt* result, const BigInt* a, const BigInt* m) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(a, BigIntClass);
    CORE_CHECK_CLASS(m, BigIntClass);
    if (m->used == 0 || m->negative) return 0;
    Words r(m->used);
    Residue(r.get(), a, m->words, m->used);
    return Assign(result, r.get(), m->used, 0);
}

int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* modulus) noexcept {
    CORE_CHECK_CLASS(result, BigIntClass);
    CORE_CHECK_CLASS(base, BigIntClass);
    CORE_CHECK_CLASS(exponent, BigIntClass);
    CORE_CHECK_CLASS(modulus, BigIntClass);
    if (modulus->used == 0 || modulus->negative || exponent->negative) return 0;
    const int mn = modulus->used;
    if (mn == 1 && modulus->words[0] == 1) return SetSmall(result, 0);
    if (exponent->used == 0) return SetSmall(result, 1);
    Words r(mn);
    if (modulus->words[0] & 1u) ModExpOdd(r.get(), base, exponent, modulus->words, mn);
    else ModExpPlain(r.get(), base, exponent, modulus->words, mn);
    return Assign(result, r.get(), mn, 0);
}
