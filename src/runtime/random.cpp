// R250 generator and the kernel's secret random source. The constants and the seeding order
// are written down in random.h: changing them breaks hole punching with other ends.
#include "runtime/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "runtime/memory.h"

static const char* const kCoreSource = "random";
// Tag that MEMORY_NEW receives and that CORE_CHECK_CLASS compares at each entry point.
extern const char RandomClass[] = "random";

// position is the index of the word the next draw replaces; it stays in 0..249 and every seeding
// sets it to 0.
struct Random {
    ClassHandle classHandle;
    int position;
    uint32_t table[RANDOM_WORDS];
};
CORE_TAG_FIRST(Random);

namespace {

// One bit on the diagonal of 32 words spaced 7 apart: the words are then linearly
// independent whatever else they hold.
void MakeIndependent(uint32_t* table) noexcept {
    // The indices run 3, 10, ..., 220. For k = 0 the word keeps all its bits and gains bit 31; for
    // k = 31 only bit 0 survives and is then set, so word 220 ends as exactly 1.
    for (int k = 0; k < 32; ++k) {
        uint32_t& word = table[7 * k + 3];
        word &= ~0u >> k;
        word |= 1u << (31 - k);
    }
}

void Fill(Random* r, uint32_t seed) noexcept {
    uint32_t x = seed;
    for (int i = 0; i < RANDOM_WORDS; ++i) {
        // Each word takes the top 16 bits of two consecutive steps, the first one in the high
        // half. x carries on from word to word, so words must be filled in order.
        x = x * RANDOM_LCG_MULTIPLIER + RANDOM_LCG_INCREMENT;
        const uint32_t high = x >> 16;
        x = x * RANDOM_LCG_MULTIPLIER + RANDOM_LCG_INCREMENT;
        r->table[i] = (high << 16) | (x >> 16);
    }
    MakeIndependent(r->table);
    r->position = 0;
}

}  // namespace

int Random_Create(Random** random) noexcept {
    CORE_CHECK_POINTER(random);
    Random* r = MEMORY_NEW(Random, RandomClass);
    Fill(r, RANDOM_DEFAULT_SEED);
    *random = r;
    return 1;
}

void Random_Delete(Random** random) noexcept {
    CORE_CHECK_POINTER(random);
    Random* r = *random;
    if (!r) return;
    CORE_CHECK_CLASS(r, RandomClass);
    std::memset(static_cast<void*>(r), 0, sizeof(Random));
    MEMORY_FREE(r, sizeof(Random));
    *random = nullptr;
}

void Random_Seed(Random* random, uint32_t seed) noexcept {
    CORE_CHECK_CLASS(random, RandomClass);
    Fill(random, seed);
}

// The kernel bytes go into a local table first, so a failed read leaves the generator unchanged.
// The copy is wiped once it is stored.
int Random_SeedSecure(Random* random) noexcept {
    CORE_CHECK_CLASS(random, RandomClass);
    uint32_t table[RANDOM_WORDS];
    if (!Random_Secure(table, sizeof table)) return 0;
    MakeIndependent(table);
    std::memcpy(random->table, table, sizeof table);
    explicit_bzero(table, sizeof table);
    random->position = 0;
    return 1;
}

uint32_t Random_Next(Random* random) noexcept {
    CORE_CHECK_CLASS(random, RandomClass);
    int p = random->position;
    int q = p + RANDOM_LAG;
    // For example, p = 200 gives q = 303 - 250 = 53. Word 200 becomes its XOR with word 53, and
    // that new value is returned.
    if (q >= RANDOM_WORDS) q -= RANDOM_WORDS;
    const uint32_t value = random->table[p] ^= random->table[q];
    random->position = p + 1 == RANDOM_WORDS ? 0 : p + 1;
    return value;
}

namespace {

int FromDevice(uint8_t* p, size_t count) noexcept {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    while (count) {
        ssize_t got = read(fd, p, count);
        if (got < 0 && errno == EINTR) continue;
        // A zero-byte read at end of file fails like an error; otherwise the loop would never end.
        if (got <= 0) {
            close(fd);
            return 0;
        }
        p += got;
        count -= static_cast<size_t>(got);
    }
    close(fd);
    return 1;
}

}  // namespace

int Random_Secure(void* bytes, size_t count) noexcept {
    // A zero count succeeds before the pointer check, so a null buffer is accepted in that case.
    if (count == 0) return 1;
    CORE_CHECK_POINTER(bytes);
    uint8_t* p = static_cast<uint8_t*>(bytes);
    while (count) {
        ssize_t got = getrandom(p, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The device fills only the count bytes still missing at p. Any other error returns 0
            // and leaves the bytes already written in place.
            if (errno == ENOSYS) return FromDevice(p, count);
            return 0;
        }
        p += got;
        count -= static_cast<size_t>(got);
    }
    return 1;
}
