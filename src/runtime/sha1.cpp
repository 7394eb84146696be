// SHA-1 contexts, padding and the portable compression function; the x86 SHA extension
// path lives in sha1_x86.cpp so that only its functions carry the extra target.
#include "runtime/sha1.h"

#include <atomic>
#include <cstring>

#include "runtime/memory.h"

static const char* const kCoreSource = "sha1";
// Class tag that MEMORY_NEW receives and that CORE_CHECK_CLASS checks in every context method.
extern const char Sha1Class[] = "sha1";

// Compression of whole 64-byte blocks into the five state words.
typedef void (*Sha1Blocks)(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept;

// In sha1_x86.cpp: 1 when the processor has the SHA extensions (and the SSE levels they
// need), and the compression function that uses them.
int Sha1X86_Available() noexcept;
void Sha1X86_Blocks(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept;

namespace {

// h holds the chaining values. length counts all bytes added and feeds the padding. buffered stays
// below 64 between calls, because a full block is compressed at once.
struct Sha1State {
    uint32_t h[5];
    uint64_t length;          // bytes added so far
    uint32_t buffered;        // bytes waiting in block
    uint8_t block[SHA1_BLOCK_SIZE];
};

// n must lie in 1..31, since n = 0 would shift by 32. The callers pass only 1, 5 and 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// memcpy allows unaligned input. The swap on little-endian hosts makes the first byte the most
// significant.
inline uint32_t LoadBig32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// The message schedule keeps 16 words and extends it in place.
#define SHA1_W(t) \
    (w[(t) & 15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// R0 reads the 16 loaded words directly. The later rounds extend the schedule in place: SHA1_W(16)
// overwrites w[0] with Rol(w[13] ^ w[8] ^ w[2] ^ w[0], 1). ((c ^ d) & b) ^ d picks c where b has a
// 1 and d elsewhere.
#define SHA1_R0(a, b, c, d, e, t) e += (((c ^ d) & b) ^ d) + w[t] + 0x5A827999u + Rol(a, 5), b = Rol(b, 30)
#define SHA1_R1(a, b, c, d, e, t) e += (((c ^ d) & b) ^ d) + SHA1_W(t) + 0x5A827999u + Rol(a, 5), b = Rol(b, 30)
#define SHA1_R2(a, b, c, d, e, t) e += (b ^ c ^ d) + SHA1_W(t) + 0x6ED9EBA1u + Rol(a, 5), b = Rol(b, 30)
// Majority of b, c and d.
#define SHA1_R3(a, b, c, d, e, t) \
    e += ((b & c) | (d & (b | c))) + SHA1_W(t) + 0x8F1BBCDCu + Rol(a, 5), b = Rol(b, 30)
#define SHA1_R4(a, b, c, d, e, t) e += (b ^ c ^ d) + SHA1_W(t) + 0xCA62C1D6u + Rol(a, 5), b = Rol(b, 30)
// Five rounds rotate the roles of the working variables back to where they started.
#define SHA1_FIVE(R, t) \
    R(a, b, c, d, e, t); R(e, a, b, c, d, t + 1); R(d, e, a, b, c, t + 2); R(c, d, e, a, b, t + 3); R(b, c, d, e, a, t + 4)

void PortableBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept {
    uint32_t h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3], h4 = state[4];
    for (; blocks; --blocks, data += SHA1_BLOCK_SIZE) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = LoadBig32(data + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        SHA1_FIVE(SHA1_R0, 0);
        SHA1_FIVE(SHA1_R0, 5);
        SHA1_FIVE(SHA1_R0, 10);
        // Rounds 15 to 19 are written out because round 15 still reads loaded words while 16
        // onward extend the schedule. They continue the role rotation left by the three groups
        // before them.
        SHA1_R0(a, b, c, d, e, 15);
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_FIVE(SHA1_R2, 20);
        SHA1_FIVE(SHA1_R2, 25);
        SHA1_FIVE(SHA1_R2, 30);
        SHA1_FIVE(SHA1_R2, 35);
        SHA1_FIVE(SHA1_R3, 40);
        SHA1_FIVE(SHA1_R3, 45);
        SHA1_FIVE(SHA1_R3, 50);
        SHA1_FIVE(SHA1_R3, 55);
        SHA1_FIVE(SHA1_R4, 60);
        SHA1_FIVE(SHA1_R4, 65);
        SHA1_FIVE(SHA1_R4, 70);
        SHA1_FIVE(SHA1_R4, 75);
        // This is the feed-forward: the block's result is added to the chaining values from before
        // the block.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    state[0] = h0;
    state[1] = h1;
    state[2] = h2;
    state[3] = h3;
    state[4] = h4;
}

#undef SHA1_W
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_FIVE

void FirstBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept;

// Starts at FirstBlocks so that detection happens on first use. The relaxed loads are enough here,
// since every value ever stored is a complete function.
std::atomic<Sha1Blocks> gBlocks{FirstBlocks};
// -1 means no implementation has been chosen yet. Select stores the chosen enum value here.
std::atomic<int> gImplementation{-1};

int Available(int which) noexcept {
    // Any value other than the two enum entries is reported as unavailable.
    if (which == SHA1_PORTABLE) return 1;
    if (which == SHA1_SHA_EXTENSIONS) return Sha1X86_Available();
    return 0;
}

void Select(int which) noexcept {
    gImplementation.store(which, std::memory_order_relaxed);
    gBlocks.store(which == SHA1_SHA_EXTENSIONS ? Sha1X86_Blocks : PortableBlocks, std::memory_order_relaxed);
}

// The processor check runs once, on the first digest, never before main.
void FirstBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept {
    // If two threads race here, both make the same choice. When Sha1_UseImplementation has already
    // stored a choice, this only forwards the call to it.
    if (gImplementation.load(std::memory_order_relaxed) < 0)
        Select(Available(SHA1_SHA_EXTENSIONS) ? SHA1_SHA_EXTENSIONS : SHA1_PORTABLE);
    gBlocks.load(std::memory_order_relaxed)(state, data, blocks);
}

void StateReset(Sha1State* s) noexcept {
    s->h[0] = 0x67452301u;
    s->h[1] = 0xEFCDAB89u;
    s->h[2] = 0x98BADCFEu;
    s->h[3] = 0x10325476u;
    s->h[4] = 0xC3D2E1F0u;
    s->length = 0;
    s->buffered = 0;
}

void StateUpdate(Sha1State* s, const uint8_t* p, size_t n) noexcept {
    if (n == 0) return;
    // The function is loaded once per call, so one update never mixes implementations.
    const Sha1Blocks blocks = gBlocks.load(std::memory_order_relaxed);
    s->length += n;
    // For example, with 50 bytes buffered and n = 100, 14 bytes complete the block, one 64-byte
    // block is compressed straight from p, and 22 bytes are buffered.
    if (s->buffered) {
        size_t take = SHA1_BLOCK_SIZE - s->buffered;
        if (take > n) take = n;
        std::memcpy(s->block + s->buffered, p, take);
        s->buffered += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (s->buffered < SHA1_BLOCK_SIZE) return;
        blocks(s->h, s->block, 1);
        s->buffered = 0;
    }
    if (n >= SHA1_BLOCK_SIZE) {
        size_t whole = n / SHA1_BLOCK_SIZE;
        blocks(s->h, p, whole);
        p += whole * SHA1_BLOCK_SIZE;
        n -= whole * SHA1_BLOCK_SIZE;
    }
    if (n) {
        std::memcpy(s->block, p, n);
        s->buffered = static_cast<uint32_t>(n);
    }
}

void StateFinal(Sha1State* s, uint8_t digest[SHA1_DIGEST_SIZE]) noexcept {
    const Sha1Blocks blocks = gBlocks.load(std::memory_order_relaxed);
    const uint64_t bits = s->length * 8;
    uint32_t n = s->buffered;
    s->block[n++] = 0x80;
    // Worked example: with 55 bytes buffered, n becomes 56 and the length fits in the same block.
    // With 56 buffered, n becomes 57, so this block is zero-filled and compressed, and the length
    // goes into a second block.
    if (n > SHA1_BLOCK_SIZE - 8) {
        std::memset(s->block + n, 0, SHA1_BLOCK_SIZE - n);
        blocks(s->h, s->block, 1);
        n = 0;
    }
    std::memset(s->block + n, 0, SHA1_BLOCK_SIZE - 8 - n);
    // The bit count is stored big-endian in the last 8 bytes and wraps modulo 2^64.
    for (int i = 0; i < 8; ++i) s->block[SHA1_BLOCK_SIZE - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    blocks(s->h, s->block, 1);
    s->buffered = 0;
    for (int i = 0; i < 5; ++i) {
        // Each state word is written most significant byte first.
        digest[4 * i] = static_cast<uint8_t>(s->h[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(s->h[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(s->h[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(s->h[i]);
    }
}

}  // namespace

// finished blocks further updates and allows GetDigest. digest keeps the result, so a second Final
// changes nothing.
struct Sha1 {
    ClassHandle classHandle;
    int finished;
    Sha1State state;
    uint8_t digest[SHA1_DIGEST_SIZE];
};
CORE_TAG_FIRST(Sha1);

int Sha1_Create(Sha1** sha) noexcept {
    CORE_CHECK_POINTER(sha);
    Sha1* s = MEMORY_NEW(Sha1, Sha1Class);
    StateReset(&s->state);
    *sha = s;
    return 1;
}

void Sha1_Delete(Sha1** sha) noexcept {
    CORE_CHECK_POINTER(sha);
    Sha1* s = *sha;
    if (!s) return;
    CORE_CHECK_CLASS(s, Sha1Class);
    // Only the handle is cleared before freeing; the hash state stays in the memory.
    s->classHandle = nullptr;
    MEMORY_FREE(s, sizeof(Sha1));
    *sha = nullptr;
}

void Sha1_Reset(Sha1* sha) noexcept {
    CORE_CHECK_CLASS(sha, Sha1Class);
    StateReset(&sha->state);
    sha->finished = 0;
}

void Sha1_Update(Sha1* sha, const void* bytes, size_t count) noexcept {
    CORE_CHECK_CLASS(sha, Sha1Class);
    // A zero-length update returns before the finished assertion, so one after Final passes
    // unnoticed.
    if (count == 0) return;
    CORE_CHECK_POINTER(bytes);
    CORE_ASSERT(!sha->finished, "SHA1 updated after final without a reset\n");
    StateUpdate(&sha->state, static_cast<const uint8_t*>(bytes), count);
}

void Sha1_Final(Sha1* sha) noexcept {
    CORE_CHECK_CLASS(sha, Sha1Class);
    if (sha->finished) return;
    StateFinal(&sha->state, sha->digest);
    sha->finished = 1;
}

int Sha1_GetDigest(Sha1* sha, void* destination, int room) noexcept {
    CORE_CHECK_CLASS(sha, Sha1Class);
    if (!sha->finished) {
        Debug_Print("SHA1 must be generated first!\n");
        return 0;
    }
    // A too-small room returns 0 without printing anything.
    if (room < SHA1_DIGEST_SIZE) return 0;
    CORE_CHECK_POINTER(destination);
    std::memcpy(destination, sha->digest, SHA1_DIGEST_SIZE);
    return 1;
}

// Works on a state on the stack with no class object. With count 0, StateUpdate returns before
// reading bytes, so null is then allowed.
void Sha1_Compute(const void* bytes, size_t count, uint8_t digest[SHA1_DIGEST_SIZE]) noexcept {
    CORE_CHECK_POINTER(digest);
    if (count) CORE_CHECK_POINTER(bytes);
    Sha1State s;
    StateReset(&s);
    StateUpdate(&s, static_cast<const uint8_t*>(bytes), count);
    StateFinal(&s, digest);
}

int Sha1_HasImplementation(int which) noexcept { return Available(which); }

int Sha1_UseImplementation(int which) noexcept {
    if (!Available(which)) return 0;
    Select(which);
    return 1;
}

int Sha1_GetImplementation() noexcept {
    // If no digest has run yet, detection runs here, as it would on the first digest.
    int which = gImplementation.load(std::memory_order_relaxed);
    if (which < 0) {
        Select(Available(SHA1_SHA_EXTENSIONS) ? SHA1_SHA_EXTENSIONS : SHA1_PORTABLE);
        which = gImplementation.load(std::memory_order_relaxed);
    }
    return which;
}
