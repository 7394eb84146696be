/*
 * Hands out memory from chunks that are each one tracked block: fixed-size members, or, in String
 * Mode, byte strings packed end to end. A fixed-size chunk holds its header, then one slot per
 * member, then the members. Free slots form a single list across all chunks. Handed-out slots sit
 * in 256 chains hashed by member address, so Pool_Free can find them. Member size and chunk count
 * must both be set before Pool_Alloc, and changing the rounded size or the mode drops every chunk.
 * In String Mode a free only lowers the count; the space comes back on reset or delete.
 */
#include <cstdint>
#include <cstring>

#include "runtime/memory.h"

extern const char PoolClass[] = "pool";
static const char* const kCoreSource = PoolClass;

namespace {

constexpr int kBuckets = 256;
constexpr int64_t kHeader = sizeof(PoolChunk);
constexpr int64_t kSlot = sizeof(PoolSlot);
// Members follow the header and the slot array in a caller's area that is 16-byte aligned, and
// rounded sizes are multiples of 8, so every member lands on an 8-byte boundary.
static_assert(kHeader % 8 == 0 && kSlot % 8 == 0, "members stay 8-byte aligned");

}  // namespace

// memberSize is the size callers must pass, and roundedSize is the stride between fixed members.
// chunkCount applies to each new chunk only.
struct Pool {
    ClassHandle classHandle;
    const char* source;  // the creator, also named by the chunks' tracking records
    int line;
    int memberSize;
    int64_t roundedSize;
    int chunkCount;
    int stringMode;
    int64_t chunkBytes;
    int inUse;
    int maxInUse;
    PoolSlot* buckets[kBuckets];
    PoolSlot* freeList;
    PoolChunk* chunks;
};
CORE_TAG_FIRST(Pool);

namespace {

// Uses bits 3 to 10 of the address, since the low 3 are zero for 8-aligned members: a member at
// 0x1008 goes to chain 1.
int Bucket(const void* member) { return static_cast<int>((reinterpret_cast<uintptr_t>(member) >> 3) & 0xFF); }

// Slots and members plus the header: with a 40-byte header and 16-byte slots on 64-bit, 10 members
// of 24 bytes need 440 bytes.
int64_t FixedChunkSize(int64_t members, int64_t roundedSize) { return members * (roundedSize + kSlot) + kHeader; }

PoolChunk* AddChunk(Pool* pool, int64_t size) {
    auto* chunk = static_cast<PoolChunk*>(Memory_Alloc(size, MEMORY_FLAGS, pool->source, pool->line));
    chunk->self = chunk;
    chunk->size = size;
    chunk->cursor = reinterpret_cast<char*>(chunk) + kHeader;
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    pool->chunkBytes += size;
    return chunk;
}

// Lays out the slots of a fixed-size chunk and puts all of them on the free list, in order.
void FormatChunk(Pool* pool, PoolChunk* chunk) {
    // A damaged count must not overflow the size arithmetic: shown as -1.
    const bool countSane = chunk->members >= 1 && chunk->members <= INT32_MAX;
    const int64_t expected = countSane ? FixedChunkSize(chunk->members, pool->roundedSize) : -1;
    // Recomputes the size from the member count, so an overwritten chunk header aborts here
    // instead of having slots laid over it.
    if (chunk->self != chunk || !countSane || expected != chunk->size) {
        CORE_ABORT("Pool corrupted (%lld != %lld) [0x%p 0x%p]\n", static_cast<long long>(expected),
                   static_cast<long long>(chunk->size), static_cast<void*>(chunk), static_cast<void*>(chunk->self));
    }
    auto* slots = reinterpret_cast<PoolSlot*>(reinterpret_cast<char*>(chunk) + kHeader);
    char* members = reinterpret_cast<char*>(slots + chunk->members);
    for (int64_t i = 0; i < chunk->members; ++i) {
        slots[i].member = members + i * pool->roundedSize;
        // The last slot links to the existing free list, so chunks chain together: 3 members give
        // s0, s1, s2, then the old list.
        slots[i].link = i + 1 < chunk->members ? &slots[i + 1] : pool->freeList;
    }
    pool->freeList = &slots[0];
}

void DropChunks(Pool* pool) {
    while (pool->chunks) {
        PoolChunk* chunk = pool->chunks;
        pool->chunks = chunk->next;
        MEMORY_FREE(chunk, chunk->size);
    }
    // Clears everything that pointed into the freed chunks; maxInUse is kept.
    pool->freeList = nullptr;
    std::memset(pool->buckets, 0, sizeof pool->buckets);
    pool->chunkBytes = 0;
    pool->inUse = 0;
}

// The layout of every chunk depends on the rounded size and the mode; changing either
// starts the pool afresh, which is only sound while nothing is handed out.
void StartAfresh(Pool* pool, const char* what) {
    CORE_ASSERT(pool->inUse == 0, "Pool %s changed with members in use (%d) for (%s/%d)\n", what, pool->inUse,
                pool->source, pool->line);
    DropChunks(pool);
}

void* AllocString(Pool* pool, int size) {
    // The 4 bytes past the string stay zero because chunks come zero-filled and String Mode never
    // reuses space within a chunk.
    const int64_t need = int64_t{size} + 4;
    PoolChunk* chunk = pool->chunks;
    while (chunk && reinterpret_cast<char*>(chunk) + chunk->size - chunk->cursor <= need) chunk = chunk->next;
    if (!chunk) {
        // A new chunk holds the larger of memberSize + 8 and the size rounded to 4 plus 8, which
        // always exceeds need: memberSize 100 and size 10 give 108 bytes after the header.
        int64_t room = int64_t{pool->memberSize} + 8;
        const int64_t own = ((int64_t{size} + 3) & ~int64_t{3}) + 8;
        if (own > room) room = own;
        chunk = AddChunk(pool, kHeader + room);
        chunk->members = 1;
    }
    char* member = chunk->cursor;
    chunk->cursor += need;
    return member;
}

void* AllocFixed(Pool* pool, int size, const char* source, int line) {
    // The exact requested size is required, not merely one with the same rounding.
    if (size != pool->memberSize) {
        CORE_ABORT("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, source, line);
    }
    if (!pool->freeList) {
        PoolChunk* chunk = AddChunk(pool, FixedChunkSize(pool->chunkCount, pool->roundedSize));
        chunk->members = pool->chunkCount;
        FormatChunk(pool, chunk);
    }
    PoolSlot* slot = pool->freeList;
    pool->freeList = slot->link;
    // The slot moves onto its address chain, where Pool_Free looks for it.
    PoolSlot** bucket = &pool->buckets[Bucket(slot->member)];
    slot->link = *bucket;
    *bucket = slot;
    // Members are reused after a free or a reset; callers get them zero-filled every time.
    std::memset(slot->member, 0, static_cast<size_t>(pool->roundedSize));
    return slot->member;
}

}  // namespace

int Pool_Create(Pool** pool, const char* source, int line) noexcept {
    CORE_CHECK_POINTER(pool);
    *pool = nullptr;
    Pool* created = Memory_NewTagged<Pool>(PoolClass, source, line);
    created->source = source;
    created->line = line;
    *pool = created;
    return 1;
}

void Pool_Delete(Pool** pool) noexcept {
    CORE_CHECK_POINTER(pool);
    Pool* p = *pool;
    CORE_CHECK_CLASS(p, PoolClass);
    if (p->inUse) Debug_Print("Not all pool memory was freed (%d) for (%s/%d)\n", p->inUse, p->source, p->line);
    DropChunks(p);
    MEMORY_FREE(p, static_cast<int64_t>(sizeof(Pool)));
    *pool = nullptr;
}

void Pool_SetMemberSize(Pool* pool, int size) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    CORE_ASSERT(size >= 1, "Invalid pool member size (%d)\n", size);
    // Going from 17 to 24 keeps the chunks, since both round to 24, yet later calls must then pass
    // 24.
    const int64_t rounded = (int64_t{size} + 7) & ~int64_t{7};
    if (rounded != pool->roundedSize) StartAfresh(pool, "member size");
    pool->memberSize = size;
    pool->roundedSize = rounded;
}

void Pool_SetChunkCount(Pool* pool, int members) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    CORE_ASSERT(members >= 1, "Invalid pool chunk count (%d)\n", members);
    if (pool->stringMode && members != 1) {
        CORE_ABORT("Member chunk size must be 1 to use String Mode (%d != 1)\n", members);
    }
    // Chunks keep the count they were made with, so a change applies to new chunks only.
    pool->chunkCount = members;
}

void Pool_SetStringMode(Pool* pool, int on) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    const int mode = on ? 1 : 0;
    if (mode && pool->chunkCount != 1) {
        CORE_ABORT("Member chunk size must be 1 to use String Mode (%d != 1)\n", pool->chunkCount);
    }
    if (mode != pool->stringMode) StartAfresh(pool, "mode");
    pool->stringMode = mode;
}

void* Pool_Alloc(Pool* pool, int size, const char* source, int line) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    CORE_ASSERT(pool->memberSize >= 1 && pool->chunkCount >= 1,
                "Pool used before its member size and chunk count were set (%d / %d) from (%s/%d)\n",
                pool->memberSize, pool->chunkCount, source, line);
    // Size 0 passes this check: in String Mode it takes just the 4 zero bytes, while fixed mode
    // rejects it as a size mismatch.
    if (size < 0) {
        CORE_ABORT("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, source, line);
    }
    void* member = pool->stringMode ? AllocString(pool, size) : AllocFixed(pool, size, source, line);
    ++pool->inUse;
    if (pool->inUse > pool->maxInUse) pool->maxInUse = pool->inUse;
    return member;
}

void Pool_Free(Pool* pool, void** pointer, int size, const char* source, int line) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    CORE_CHECK_POINTER(pointer);
    if (pool->stringMode) {
        // String members are not reclaimed and the size is not checked; only the count drops, and
        // never below 0.
        if (*pointer && pool->inUse > 0) --pool->inUse;
        *pointer = nullptr;
        return;
    }
    if (size != pool->memberSize) {
        CORE_ABORT("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, source, line);
    }
    void* member = *pointer;
    if (!member) return;
    PoolSlot** link = &pool->buckets[Bucket(member)];
    while (*link && (*link)->member != member) link = &(*link)->link;
    PoolSlot* slot = *link;
    if (!slot) {
        PoolSlot* freed = pool->freeList;
        while (freed && freed->member != member) freed = freed->link;
        CORE_ABORT("Unable to find member to free [0x%p] [0x%p]\n", member, static_cast<void*>(freed));
    }
    *link = slot->link;
    // The member is not cleared here; AllocFixed zero-fills it when it is handed out again.
    slot->link = pool->freeList;
    pool->freeList = slot;
    --pool->inUse;
    *pointer = nullptr;
}

void Pool_Reset(Pool* pool) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    std::memset(pool->buckets, 0, sizeof pool->buckets);
    if (pool->stringMode) {
        DropChunks(pool);
        return;
    }
    // Chunks are kept; each is laid out again with the count it was made with.
    pool->freeList = nullptr;
    // The chunk list runs newest first and each chunk prepends its slots, so afterwards the free
    // list starts with the oldest chunk's slots.
    for (PoolChunk* chunk = pool->chunks; chunk; chunk = chunk->next) FormatChunk(pool, chunk);
    pool->inUse = 0;
}

int Pool_GetCount(Pool* pool) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    return pool->inUse;
}

int Pool_GetMaximum(Pool* pool) noexcept {
    CORE_CHECK_CLASS(pool, PoolClass);
    // Highest count ever in use; neither Pool_Reset nor dropped chunks lower it.
    return pool->maxInUse;
}
