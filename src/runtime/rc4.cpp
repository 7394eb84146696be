// RC4. The permutation is kept in 32-bit cells (byte cells cost partial-register stalls on
// x86), the two indices in bytes (they wrap by themselves, with no masking), and the key
// stream is gathered eight bytes at a time so the data is read and written in words.
#include "runtime/rc4.h"

#include <cstring>

#include "runtime/memory.h"

static const char* const kCoreSource = "rc4";
extern const char Rc4Class[] = "rc4";

struct Rc4 {
    ClassHandle classHandle;
    uint32_t i, j;
    uint32_t s[256];
};
CORE_TAG_FIRST(Rc4);

namespace {

void Identity(Rc4* r) noexcept {
    for (uint32_t k = 0; k < 256; ++k) r->s[k] = k;
    r->i = 0;
    r->j = 0;
}

}  // namespace

int Rc4_Create(Rc4** rc4) noexcept {
    CORE_CHECK_POINTER(rc4);
    Rc4* r = MEMORY_NEW(Rc4, Rc4Class);
    Identity(r);
    *rc4 = r;
    return 1;
}

void Rc4_Delete(Rc4** rc4) noexcept {
    CORE_CHECK_POINTER(rc4);
    Rc4* r = *rc4;
    if (!r) return;
    CORE_CHECK_CLASS(r, Rc4Class);
    // The permutation is key material.
    std::memset(static_cast<void*>(r), 0, sizeof(Rc4));
    MEMORY_FREE(r, sizeof(Rc4));
    *rc4 = nullptr;
}

void Rc4_Reset(Rc4* rc4) noexcept {
    CORE_CHECK_CLASS(rc4, Rc4Class);
    Identity(rc4);
}

void Rc4_SetKey(Rc4* rc4, const void* key, int length) noexcept {
    CORE_CHECK_CLASS(rc4, Rc4Class);
    if (length > RC4_MAX_KEY) CORE_ABORT("Key length too long (%d > %d)\n", length, RC4_MAX_KEY + 1);
    // An empty key would make the schedule divide by zero.
    CORE_ASSERT(length >= 1, "RC4 key length %d\n", length);
    CORE_CHECK_POINTER(key);
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t* s = rc4->s;
    uint32_t j = 0;
    for (int i = 0, at = 0; i < 256; ++i) {
        const uint32_t t = s[i];
        j = (j + t + k[at]) & 0xFF;
        s[i] = s[j];
        s[j] = t;
        if (++at == length) at = 0;
    }
    rc4->i = 0;
    rc4->j = 0;
}

void Rc4_Crypt(Rc4* rc4, void* buffer, size_t length) noexcept {
    CORE_CHECK_CLASS(rc4, Rc4Class);
    if (length == 0) return;
    CORE_CHECK_POINTER(buffer);
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t* s = rc4->s;
    uint8_t x = static_cast<uint8_t>(rc4->i), y = static_cast<uint8_t>(rc4->j);
    uint32_t tx, ty;
#define RC4_NEXT()                         \
    (++x,                                  \
     tx = s[x],                            \
     y = static_cast<uint8_t>(y + tx),     \
     ty = s[y],                            \
     s[x] = ty,                            \
     s[y] = tx,                            \
     static_cast<uint64_t>(s[static_cast<uint8_t>(tx + ty)]))
    while (length >= 8) {
        uint64_t stream = RC4_NEXT();
        stream |= RC4_NEXT() << 8;
        stream |= RC4_NEXT() << 16;
        stream |= RC4_NEXT() << 24;
        stream |= RC4_NEXT() << 32;
        stream |= RC4_NEXT() << 40;
        stream |= RC4_NEXT() << 48;
        stream |= RC4_NEXT() << 56;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        stream = __builtin_bswap64(stream);
#endif
        uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= stream;
        std::memcpy(p, &word, 8);
        p += 8;
        length -= 8;
    }
    while (length--) *p++ ^= static_cast<uint8_t>(RC4_NEXT());
#undef RC4_NEXT
    rc4->i = x;
    rc4->j = y;
}
