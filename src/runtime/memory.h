// Tracked memory and pools. Every block carries guards before and after the caller's area
// and a tracking record naming the source and line that asked for it, so overruns,
// mismatched frees and leaks are reported with their origin.
//
// Heap layout of one block on 64-bit Linux, in this order:
//   tracking record   MEMORY_RECORD_SIZE bytes, native pointers (always present; it joins
//                     the list of tracked blocks only while tracking is on)
//   front guard       16 bytes: the 4 guard bytes of the block address A, repeated, so the
//                     guard starts at A and also ends right before the caller's area
//   caller's area     n rounded up to 4 bytes, zero-filled, 16-byte aligned
//   rear guard        the same 4 guard bytes
//   tail              4 zero bytes, so a report can show 8 bytes from the rear guard on
// "The block" is front guard + caller's area + rear guard (Memory_BlockSize); A is its start.
// The record sits in front so that it is found from the caller's pointer alone: a free with a
// wrong size is reported as a mismatch instead of reading a record somewhere else.
// Requests of MEMORY_MAPPED_SIZE bytes or more get the same layout at the start of a private
// anonymous mapping of their own (page-aligned, so the caller's area is still 16-byte
// aligned); the kernel hands those pages over zeroed, so they are not filled again, and the
// free unmaps them. Whether a block is mapped follows from its requested size alone, which
// the free checks against the record before acting on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/core.h"

inline constexpr int MEMORY_FLAGS = 1;               // every request passes this
inline constexpr int64_t MEMORY_DEFAULT_LIMIT = 2147483647;
inline constexpr int MEMORY_FRONT_GUARD = 16;
inline constexpr int MEMORY_REAR_GUARD = 4;
inline constexpr int MEMORY_RECORD_SIZE = 64;
// 32 MiB: the C library's largest mmap threshold on 64-bit Linux (mallopt(3)). Below it the
// heap keeps freed blocks resident and hands them out again, and filling resident pages costs
// far less than faulting in fresh ones: a 1 MiB block taken, written once per page and freed
// in a loop took 10 us from the heap and 3.7 ms when mapped each time (bench/memory_bench.cpp;
// 16 MiB: 0.2 ms against 43 ms). At and above it the heap maps fresh pages for every request
// anyway, so the fill on allocation only faults in pages the caller may never touch (an
// untouched 1 GiB block took 5 s that way) and the fill on free writes pages about to go.
inline constexpr int64_t MEMORY_MAPPED_SIZE = int64_t{32} << 20;

void Memory_SetTracking(int on) noexcept;
int Memory_GetTracking() noexcept;
void Memory_Init(int64_t limit) noexcept;
int Memory_Remove() noexcept;
// Never returns null: misuse and an exhausted heap abort. Sizes from outside are capped by
// the caller first.
void* Memory_Alloc(int64_t size, int flags, const char* source, int line) noexcept;
void* Memory_Free(void* pointer, int64_t size, int flags, const char* source, int line) noexcept;

// Counters, for reports and tests.
struct MemoryStats {
    int64_t blocks, bytes, maxBlocks, maxBytes, limit;
};
void Memory_GetStats(MemoryStats* stats) noexcept;
// Bytes of one block of n: front guard, caller's area, rear guard; the tracking record and
// the tail are not counted. 0 for n < 1; saturates instead of overflowing.
int64_t Memory_BlockSize(int64_t size) noexcept;
// The four guard bytes of a block at this address: (A >> k) ^ 0xCC for k = 0..3, low 8 bits.
void Memory_GuardBytes(uintptr_t blockAddress, unsigned char guard[4]) noexcept;

#define MEMORY_ALLOC(size) Memory_Alloc((size), MEMORY_FLAGS, kCoreSource, __LINE__)
// Frees and sets the caller's pointer (any pointer lvalue: variable, member, element) to null.
#define MEMORY_FREE(pointer, size)                                      \
    ((pointer) = static_cast<std::remove_reference_t<decltype(pointer)>>( \
         Memory_Free((pointer), (size), MEMORY_FLAGS, kCoreSource, __LINE__)))

// Zero-filled, tagged structure of type T (T has a first member `classHandle`).
#define MEMORY_NEW(T, tag) Memory_NewTagged<T>((tag), kCoreSource, __LINE__)
template <typename T>
inline T* Memory_NewTagged(ClassHandle tag, const char* source, int line) noexcept {
    T* object = static_cast<T*>(Memory_Alloc(sizeof(T), MEMORY_FLAGS, source, line));
    object->classHandle = tag;
    return object;
}

// --- Pools --------------------------------------------------------------------------------
// Fixed-size members are 8-byte aligned. String Mode hands out byte strings (request + 4
// zero bytes) packed one after the other, without alignment; its memory comes back only
// with Pool_Reset or Pool_Delete. A pool has no lock: its owner serialises the calls.
struct Pool;
extern const char PoolClass[];

// A chunk is one tracked block: this header, then in fixed-size mode one slot per member and
// the members, in String Mode free space walked by the cursor.
struct PoolChunk {
    PoolChunk* self;
    char* cursor;
    int64_t size;     // bytes of the block
    int64_t members;  // slots in fixed-size mode
    PoolChunk* next;
};
struct PoolSlot {
    void* member;
    PoolSlot* link;   // free list or hash bucket chain
};

int Pool_Create(Pool** pool, const char* source, int line) noexcept;
void Pool_Delete(Pool** pool) noexcept;
// A change of the rounded size drops every chunk; no member may be in use then.
void Pool_SetMemberSize(Pool* pool, int size) noexcept;
void Pool_SetChunkCount(Pool* pool, int members) noexcept;
// A change of mode drops every chunk; no member may be in use then.
void Pool_SetStringMode(Pool* pool, int on) noexcept;
// Fixed-size members come back zero-filled, also after Pool_Free and Pool_Reset.
void* Pool_Alloc(Pool* pool, int size, const char* source, int line) noexcept;
void Pool_Free(Pool* pool, void** pointer, int size, const char* source, int line) noexcept;
void Pool_Reset(Pool* pool) noexcept;
int Pool_GetCount(Pool* pool) noexcept;
int Pool_GetMaximum(Pool* pool) noexcept;

#define POOL_ALLOC(pool, size) Pool_Alloc((pool), (size), kCoreSource, __LINE__)
#define POOL_FREE(pool, pointer, size) Pool_FreeTyped((pool), (pointer), (size), kCoreSource, __LINE__)
// Frees through a typed pointer and sets it to null.
template <typename T>
inline void Pool_FreeTyped(Pool* pool, T*& pointer, int size, const char* source, int line) noexcept {
    void* member = const_cast<void*>(static_cast<const void*>(pointer));
    Pool_Free(pool, &member, size, source, line);
    pointer = static_cast<T*>(member);
}
