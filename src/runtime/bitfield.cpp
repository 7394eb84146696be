// Bit fields. The bytes are held in whole 64-bit words: the padding after the last byte and
// the spare bits of the last byte stay zero at all times, so the whole-field loops work a
// word at a time and the bytes can be sent as they are.
#include "runtime/bitfield.h"

#include <bit>
#include <cstring>

#include "runtime/memory.h"

extern const char BitFieldClass[] = "bitfield";
static const char* const kCoreSource = BitFieldClass;

// bytes follows the wire order. words counts the allocated 64-bit words and byteCount is ceil(bits
// / 8). count is kept equal to the number of set bits by every operation below, so the getters
// never scan.
struct BitField {
    ClassHandle classHandle;
    unsigned char* bytes;  // words * 8 bytes, null for an empty field
    int64_t words;
    int byteCount;
    int bits;
    int count;
};
CORE_TAG_FIRST(BitField);

namespace {

// memcpy loads and stores avoid alignment and aliasing trouble. The word uses native byte order,
// which only popcount and AddCounts rely on.
inline uint64_t LoadWord(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline void StoreWord(unsigned char* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

// The bits of the last byte that lie below the size (0xFF when the size fills it).
inline unsigned LastByteMask(int bits) {
    // Example: 13 bits leave 5 used bits in the last byte, so the mask is (0xFF << 3) & 0xFF =
    // 0xF8.
    const int used = bits & 7;
    return used ? (0xFFu << (8 - used)) & 0xFFu : 0xFFu;
}

enum class Op { Or, AndNot, And };

// Word loops, built twice on x86-64: with the popcnt instruction where the processor has it,
// portable otherwise. Each combines other into bytes and returns the set bits of the result.
template <Op op>
inline int64_t CombineWords(unsigned char* bytes, const unsigned char* other, int64_t words) {
    int64_t total = 0;
    for (int64_t i = 0; i < words; ++i) {
        const uint64_t a = LoadWord(bytes + i * 8);
        const uint64_t b = LoadWord(other + i * 8);
        // Padding is zero in both inputs and each operation keeps zero on zero, so the padding
        // stays zero and the popcount of the words equals the field's count.
        const uint64_t r = op == Op::Or ? (a | b) : op == Op::AndNot ? (a & ~b) : (a & b);
        StoreWord(bytes + i * 8, r);
        total += std::popcount(r);
    }
    return total;
}

inline int64_t CountWords(const unsigned char* bytes, int64_t words) {
    int64_t total = 0;
    for (int64_t i = 0; i < words; ++i) total += std::popcount(LoadWord(bytes + i * 8));
    return total;
}

typedef int64_t (*CombineFn)(unsigned char*, const unsigned char*, int64_t);
typedef int64_t (*CountFn)(const unsigned char*, int64_t);

int64_t OrPortable(unsigned char* a, const unsigned char* b, int64_t n) { return CombineWords<Op::Or>(a, b, n); }
int64_t AndNotPortable(unsigned char* a, const unsigned char* b, int64_t n) {
    return CombineWords<Op::AndNot>(a, b, n);
}
int64_t AndPortable(unsigned char* a, const unsigned char* b, int64_t n) { return CombineWords<Op::And>(a, b, n); }
int64_t CountPortable(const unsigned char* a, int64_t n) { return CountWords(a, n); }

// One set of function pointers, chosen once. All later calls go through it without testing the
// processor again.
struct Kernels {
    CombineFn orWords, andNotWords, andWords;
    CountFn countWords;
};

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets the compiler use the popcnt instruction inside these functions only.
// The rest of the program still runs on processors without it.
#define BITFIELD_POPCNT __attribute__((target("popcnt")))
BITFIELD_POPCNT int64_t OrPopcnt(unsigned char* a, const unsigned char* b, int64_t n) {
    return CombineWords<Op::Or>(a, b, n);
}
BITFIELD_POPCNT int64_t AndNotPopcnt(unsigned char* a, const unsigned char* b, int64_t n) {
    return CombineWords<Op::AndNot>(a, b, n);
}
BITFIELD_POPCNT int64_t AndPopcnt(unsigned char* a, const unsigned char* b, int64_t n) {
    return CombineWords<Op::And>(a, b, n);
}
BITFIELD_POPCNT int64_t CountPopcnt(const unsigned char* a, int64_t n) { return CountWords(a, n); }

Kernels ChooseKernels() {
    // The processor feature data is initialised before __builtin_cpu_supports reads it.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt")) return {OrPopcnt, AndNotPopcnt, AndPopcnt, CountPopcnt};
    return {OrPortable, AndNotPortable, AndPortable, CountPortable};
}
#else
Kernels ChooseKernels() { return {OrPortable, AndNotPortable, AndPortable, CountPortable}; }
#endif

const Kernels& K() {
    // A function-local static is initialised once, on first use, and C++ makes that initialisation
    // thread-safe.
    static const Kernels kernels = ChooseKernels();
    return kernels;
}

// Index compared as unsigned: a negative index (a wire value of 2^31 or more) is outside too.
inline void CheckIndex(const BitField* field, int index) {
    // Example: index -1 becomes 0xFFFFFFFF, which is at or above any size, so it aborts.
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(field->bits)) {
        CORE_ABORT("Bit outside boundary %d >= %d\n", index, field->bits);
    }
}

inline void CheckLength(const BitField* field, int length) {
    if (length != field->byteCount) CORE_ABORT("Buffer mismatch on except (%d != %d)\n", field->byteCount, length);
}

void FreeBytes(BitField* field) {
    // The freed size matches the words * 8 bytes that AllocateBytes took.
    if (field->bytes) MEMORY_FREE(field->bytes, field->words * 8);
    field->bytes = nullptr;
    field->words = 0;
    field->byteCount = 0;
    field->bits = 0;
    field->count = 0;
}

// Zero bytes for this many bits; 0 bits holds no memory.
void AllocateBytes(BitField* field, int bits) {
    FreeBytes(field);
    // The sum is done in 64 bits so that bits + 7 cannot overflow near INT_MAX. Example: 13 bits
    // give 2 bytes and 1 word, so 8 bytes are allocated.
    const int64_t byteCount = (int64_t{bits} + 7) / 8;
    field->words = (byteCount + 7) / 8;
    if (field->words) field->bytes = static_cast<unsigned char*>(MEMORY_ALLOC(field->words * 8));
    field->byteCount = static_cast<int>(byteCount);
    field->bits = bits;
}

// Spare bits of the last byte and the padding after it back to zero.
void ClearTail(BitField* field) {
    if (!field->byteCount) return;
    // Example: 13 bits, 2 bytes, 1 word. Byte 1 is ANDed with 0xF8 and bytes 2 to 7 are set to
    // zero.
    field->bytes[field->byteCount - 1] &= static_cast<unsigned char>(LastByteMask(field->bits));
    std::memset(field->bytes + field->byteCount, 0, static_cast<size_t>(field->words * 8 - field->byteCount));
}

// Whole words before the last byte, then the bytes left, the last one masked to the size.
int CountBits(const BitField* field) {
    if (!field->byteCount) return 0;
    // Example: byteCount 20 gives fullWords 2. The words cover bytes 0 to 15, the loop covers
    // bytes 16 to 18, and byte 19 is masked. The last byte is kept out of the words so that spare
    // bits never enter the count.
    const int64_t fullWords = (field->byteCount - 1) / 8;
    int64_t total = K().countWords(field->bytes, fullWords);
    for (int64_t i = fullWords * 8; i < field->byteCount - 1; ++i) total += std::popcount(unsigned{field->bytes[i]});
    total += std::popcount(field->bytes[field->byteCount - 1] & LastByteMask(field->bits));
    return static_cast<int>(total);
}

// Padding and spare bits are zero in both fields, so whole words are combined and counted.
// Fields of different sizes are a caller's fault; `verb` names the operation in the report.
template <Op op>
void CombineWith(BitField* field, const BitField* other, const char* verb) {
    // Sizes are compared before any byte is touched. Equal sizes also mean equal word counts.
    if (other->bits != field->bits) CORE_ABORT("Bit mismatch on %s (%d != %d)\n", verb, field->bits, other->bits);
    const Kernels& k = K();
    const CombineFn fn = op == Op::Or ? k.orWords : op == Op::AndNot ? k.andNotWords : k.andWords;
    // The count comes from the kernel's own popcounts, so no recount is needed.
    field->count = static_cast<int>(fn(field->bytes, other->bytes, field->words));
}

}  // namespace

int BitField_Create(BitField** field) noexcept {
    CORE_CHECK_POINTER(field);
    *field = MEMORY_NEW(BitField, BitFieldClass);
    return 1;
}

void BitField_Delete(BitField** field) noexcept {
    CORE_CHECK_POINTER(field);
    BitField* f = *field;
    if (!f) return;
    CORE_CHECK_CLASS(f, BitFieldClass);
    FreeBytes(f);
    MEMORY_FREE(f, static_cast<int64_t>(sizeof(BitField)));
    *field = nullptr;
}

int BitField_SetSize(BitField* field, int bits) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_ASSERT(bits >= 0, "Invalid bit field size (%d)\n", bits);
    // The same size keeps the bits and the count. A new size drops the old bits, because
    // AllocateBytes frees them first.
    if (bits == field->bits) return 1;
    AllocateBytes(field, bits);
    return 1;
}

int BitField_Set(BitField* field, int index) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CheckIndex(field, index);
    // Example: index 10 is in byte 1 under the mask 0x80 >> 2 = 0x20. count changes only when the
    // bit actually flips, so setting a bit twice counts once.
    unsigned char& byte = field->bytes[static_cast<uint32_t>(index) >> 3];
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (index & 7));
    if (!(byte & mask)) {
        byte |= mask;
        ++field->count;
    }
    return 1;
}

int BitField_Clear(BitField* field, int index) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CheckIndex(field, index);
    unsigned char& byte = field->bytes[static_cast<uint32_t>(index) >> 3];
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (index & 7));
    if (byte & mask) {
        byte &= static_cast<unsigned char>(~mask);
        --field->count;
    }
    return 1;
}

int BitField_Get(const BitField* field, int index) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CheckIndex(field, index);
    // Example: index 10 shifts byte 1 right by 5 to bring its bit to the lowest place.
    return (field->bytes[static_cast<uint32_t>(index) >> 3] >> (7 - (index & 7))) & 1;
}

int BitField_SetAll(BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    if (!field->byteCount) return 1;
    // Only byteCount bytes become 0xFF. ClearTail then clears the spare bits of the last byte.
    std::memset(field->bytes, 0xFF, static_cast<size_t>(field->byteCount));
    ClearTail(field);
    field->count = field->bits;
    return 1;
}

int BitField_ClearAll(BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    if (!field->byteCount) return 1;
    // Whole words are zeroed, padding included.
    std::memset(field->bytes, 0, static_cast<size_t>(field->words * 8));
    field->count = 0;
    return 1;
}

int BitField_Invert(BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    if (!field->byteCount) return 1;
    // Inverting whole words turns the padding and spare bits to one, so ClearTail must follow. The
    // new count bits - count holds only because count was exact.
    for (int64_t i = 0; i < field->words; ++i) StoreWord(field->bytes + i * 8, ~LoadWord(field->bytes + i * 8));
    ClearTail(field);
    field->count = field->bits - field->count;
    return 1;
}

int BitField_IsFull(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->count == field->bits ? 1 : 0;
}

int BitField_IsEmpty(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->count <= 0 ? 1 : 0;
}

int BitField_GetCount(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->count;
}

int BitField_GetMissing(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->bits - field->count;
}

int BitField_GetSize(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->bits;
}

int BitField_GetByteCount(const BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    return field->byteCount;
}

int BitField_HasIndex(const BitField* field, int64_t index) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    // The index is taken as 64 bits, so a wire value beyond int range is tested without being cut
    // first.
    return index >= 0 && index < field->bits ? 1 : 0;
}

int BitField_CheckBytes(const BitField* field, const void* bytes, int length, int* spareBitsSet) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    if (spareBitsSet) *spareBitsSet = 0;
    if (length != field->byteCount) return 0;
    if (!length) return 1;
    CORE_CHECK_POINTER(bytes);
    const unsigned last = static_cast<const unsigned char*>(bytes)[length - 1];
    // Example: with 13 bits the mask is 0xF8, so a last byte of 0x0F has spare bits 0x07 set and
    // the flag becomes 1.
    if (spareBitsSet) *spareBitsSet = (last & ~LastByteMask(field->bits) & 0xFFu) ? 1 : 0;
    return 1;
}

int BitField_GetBytes(const BitField* field, void* destination, int length) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CheckLength(field, length);
    if (!length) return 1;
    CORE_CHECK_POINTER(destination);
    // Only byteCount bytes are copied; the padding is not part of the output.
    std::memcpy(destination, field->bytes, static_cast<size_t>(length));
    return 1;
}

int BitField_SetBytes(BitField* field, const void* source, int length) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CheckLength(field, length);
    if (!length) return 1;
    CORE_CHECK_POINTER(source);
    std::memcpy(field->bytes, source, static_cast<size_t>(length));
    // Spare bits from outside data are cleared before counting, so they never enter the count.
    ClearTail(field);
    field->count = CountBits(field);
    return 1;
}

int BitField_Copy(BitField* field, const BitField* other) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_CHECK_CLASS(other, BitFieldClass);
    // Copying a field onto itself changes nothing.
    if (field == other) return 1;
    // Different sizes reallocate, which frees the old bytes. After that both fields have the same
    // word count, and whole words are copied together with the other's zero padding.
    if (field->bits != other->bits) AllocateBytes(field, other->bits);
    if (field->words) std::memcpy(field->bytes, other->bytes, static_cast<size_t>(field->words * 8));
    field->count = other->count;
    return 1;
}

int BitField_Combine(BitField* field, const BitField* other) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_CHECK_CLASS(other, BitFieldClass);
    CombineWith<Op::Or>(field, other, "combine");
    return 1;
}

int BitField_Except(BitField* field, const BitField* other) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_CHECK_CLASS(other, BitFieldClass);
    CombineWith<Op::AndNot>(field, other, "except");
    return 1;
}

int BitField_Intersect(BitField* field, const BitField* other) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_CHECK_CLASS(other, BitFieldClass);
    CombineWith<Op::And>(field, other, "except");
    return 1;
}

namespace {

// Bit b of a byte (from the most significant, the wire order) as byte b of a word.
struct ExpandTable {
    uint64_t word[256];
    constexpr ExpandTable() : word{} {
        for (int v = 0; v < 256; ++v) {
            uint64_t w = 0;
            for (int b = 0; b < 8; ++b) {
                if (v & (0x80 >> b)) w |= uint64_t{1} << (8 * b);
            }
            word[v] = w;
        }
    }
};
constexpr ExpandTable kExpand;

}  // namespace

int BitField_AddCounts(const BitField* field, uint8_t* counts, int size) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    CORE_CHECK_POINTER(counts);
    CORE_ASSERT(size == field->bits, "Bit mismatch on counts (%d != %d)\n", size, field->bits);
    // Bytes are little-endian in the word: count 8j+b is byte b.
    static_assert(std::endian::native == std::endian::little);
    // Each whole byte adds its expanded word to eight counts in one 64-bit add. Every byte of that
    // word is 0 or 1, and no count is 255, so no carry crosses between counts. Zero bytes are
    // skipped.
    const int whole = size / 8;
    const unsigned char* bytes = field->bytes;
    for (int j = 0; j < whole; ++j) {
        const unsigned char v = bytes[j];
        if (!v) continue;
        StoreWord(counts + 8 * j, LoadWord(counts + 8 * j) + kExpand.word[v]);
    }
    // The bits of a last partial byte are added one by one, so nothing is written past counts[size
    // - 1]. Example: size 13 gives whole 1 and covers i = 8 to 12 here.
    for (int i = whole * 8; i < size; ++i) counts[i] = static_cast<uint8_t>(counts[i] + ((bytes[i / 8] >> (7 - i % 8)) & 1));
    return 1;
}

int BitField_Recount(BitField* field) noexcept {
    CORE_CHECK_CLASS(field, BitFieldClass);
    // Rebuilds count from the bytes, masking the spare bits of the last byte.
    field->count = CountBits(field);
    return 1;
}
