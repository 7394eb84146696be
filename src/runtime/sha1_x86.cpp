// SHA-1 compression with the x86 SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1/2). Only the
// functions here carry the "sha,sse4.1" target, so the rest of the build needs no extra
// flags; sha1.cpp calls them only after Sha1X86_Available said yes.
#include <cstddef>
#include <cstdint>

// These must match the declarations in sha1.cpp exactly; both branches below define them.
int Sha1X86_Available() noexcept;
void Sha1X86_Blocks(uint32_t state[5], const uint8_t* data, size_t blocks) noexcept;

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

int Sha1X86_Available() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // This leaf reports the flags read as ssse3 and sse41. Both are required.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!ssse3 || !sse41) return 0;
    // Leaf 7 is queried only when the processor reports it. The result is bit 29 of its EBX.
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return static_cast<int>((b >> 29) & 1);
}

// Four rounds per step; twenty steps per block. Step g works on message register M[g % 4];
// the schedule for later steps is prepared with MSG1 (steps 1-16), XOR (2-17) and MSG2
// (3-18), and the E value alternates between e0 and e1.
#define SHA1X86_STEP(g, eIn, eOut, m, mNext, mPrev, mPlus2)                 \
    do {                                                                    \
        if ((g) == 0)                                                       \
            eIn = _mm_add_epi32(eIn, m);                                    \
        else                                                                \
            eIn = _mm_sha1nexte_epu32(eIn, m);                              \
        eOut = abcd;                                                        \
        if ((g) >= 3 && (g) <= 18) mNext = _mm_sha1msg2_epu32(mNext, m);    \
        abcd = _mm_sha1rnds4_epu32(abcd, eIn, (g) / 5);                     \
        if ((g) >= 1 && (g) <= 16) mPrev = _mm_sha1msg1_epu32(mPrev, m);    \
        if ((g) >= 2 && (g) <= 17) mPlus2 = _mm_xor_si128(mPlus2, m);       \
    } while (0)

__attribute__((target("sha,sse4.1"))) void Sha1X86_Blocks(uint32_t state[5], const uint8_t* data,
                                                           size_t blocks) noexcept {
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // a, b, c and d are loaded as one vector and shuffled into lane order for the round
    // instructions. E sits alone in the top lane, the lane read back at the end.
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    abcd = _mm_shuffle_epi32(abcd, 0x1B);

    for (; blocks; --blocks, data += 64) {
        // Saved for the feed-forward after the twenty steps.
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i e1;
        // Each 16-byte quarter of the block is loaded unaligned and shuffled with order before
        // use.
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), order);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), order);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), order);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), order);

        // Step g uses M[g % 4] and updates M[(g+1) % 4], M[(g+3) % 4] and M[(g+2) % 4]. This is
        // why the register arguments rotate each line. The round immediate g / 5 gives 0 for steps
        // 0-4 up to 3 for steps 15-19.
        SHA1X86_STEP(0, e0, e1, m0, m1, m3, m2);
        SHA1X86_STEP(1, e1, e0, m1, m2, m0, m3);
        SHA1X86_STEP(2, e0, e1, m2, m3, m1, m0);
        SHA1X86_STEP(3, e1, e0, m3, m0, m2, m1);
        SHA1X86_STEP(4, e0, e1, m0, m1, m3, m2);
        SHA1X86_STEP(5, e1, e0, m1, m2, m0, m3);
        SHA1X86_STEP(6, e0, e1, m2, m3, m1, m0);
        SHA1X86_STEP(7, e1, e0, m3, m0, m2, m1);
        SHA1X86_STEP(8, e0, e1, m0, m1, m3, m2);
        SHA1X86_STEP(9, e1, e0, m1, m2, m0, m3);
        SHA1X86_STEP(10, e0, e1, m2, m3, m1, m0);
        SHA1X86_STEP(11, e1, e0, m3, m0, m2, m1);
        SHA1X86_STEP(12, e0, e1, m0, m1, m3, m2);
        SHA1X86_STEP(13, e1, e0, m1, m2, m0, m3);
        SHA1X86_STEP(14, e0, e1, m2, m3, m1, m0);
        SHA1X86_STEP(15, e1, e0, m3, m0, m2, m1);
        SHA1X86_STEP(16, e0, e1, m0, m1, m3, m2);
        SHA1X86_STEP(17, e1, e0, m1, m2, m0, m3);
        SHA1X86_STEP(18, e0, e1, m2, m3, m1, m0);
        SHA1X86_STEP(19, e1, e0, m3, m0, m2, m1);

        // After step 19, e0 holds abcd from before that step's rounds. SHA1NEXTE derives E from it
        // and adds the saved E.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    // Lane 3 is where E was placed on entry.
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1X86_STEP

#else

// Reporting 0 here means neither detection nor Sha1_UseImplementation ever selects the empty
// function below.
int Sha1X86_Available() noexcept { return 0; }
void Sha1X86_Blocks(uint32_t*, const uint8_t*, size_t) noexcept {}

#endif
