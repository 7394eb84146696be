// Block cache: the Manager's memory cache between the file list and the storage.
//
// File data is held in fixed-size blocks carved from one buffer. Reads are served from
// cached blocks and missing ones are filled with read-ahead; with write-back on, written data
// stays in dirty blocks and goes to the storage later, in file order and in contiguous runs.
// When no block is free, the oldest blocks are freed, clean ones about `clean factor` times
// sooner than dirty ones. Without a buffer every call goes straight to the storage.
//
// Files are known by their exact name (byte-for-byte, as the storage opens them).
//
// Dirty data is never thrown away because the storage refused it: a block whose write-back
// fails stays dirty (and is tried again by the next flush, eviction or close), the file's
// write failure count rises, and the flush or close reports 0. The failure count of a file
// outlives Cache_CloseFile, so the owner can still see it when the file is closed; only
// Cache_DiscardFile and Cache_ClearWriteFailures forget it. Dirty data is lost only when the
// cache itself is set up again or deleted while the storage keeps refusing it; that is
// reported and counted in Cache_GetTotalWriteFailures.
//
// Every operation except the setters of single values takes the cache's mutex and calls the
// storage with it held: lock order is cache, then storage.
#pragma once

#include <cstdint>

#include "content/storage.h"
#include "runtime/core.h"

struct Cache;
extern const char CacheClass[];   // "BASE\cache"

inline constexpr int CACHE_DEFAULT_BLOCK_SIZE = 16384;
inline constexpr int CACHE_DEFAULT_FREE_COUNT = 20;
inline constexpr int CACHE_DEFAULT_CLEAN_FACTOR = 10;
inline constexpr int CACHE_DEFAULT_READ_FACTOR = 4;
inline constexpr int CACHE_MIN_BLOCKS = 10;
inline constexpr int CACHE_INDEX_SLOTS = 32;

// Cache-wide counters since the last set-up.
struct CacheStats {
    int64_t hits, misses;          // blocks found / blocks filled or created
    int64_t storageWrites;         // blocks written back
    int64_t runs;                  // contiguous runs written back
    int64_t dirty;                 // dirty blocks now
    int64_t storageReads;          // block fills read from the storage
    int64_t writeFailures;         // failed write-backs (all files, also closed and discarded ones)
    int64_t lostBlocks;            // dirty blocks dropped unwritten by a set-up or delete
    int blocks, freeBlocks;        // blocks carved from the buffer / on the free list
};

// Counters of one file.
struct CacheFileStats {
    int64_t hits, misses, highestHit, freedWithoutHit, storageWrites, runs, dirty, storageReads;
    int64_t writeFailures;
    int64_t size;                  // -1 when unknown
    int blocks;
};

// A clock in seconds (Clock_Seconds by default); tests install their own.
typedef double (*CacheClock)();

// --- Objects ------------------------------------------------------------------------------
// Write-back on, clean factor 10, free count 20, block size 16384, read factor 4, no buffer.
int Cache_Create(Cache** cache) noexcept;
// Writes back what it can, frees everything; *cache becomes null.
void Cache_Delete(Cache** cache) noexcept;
// The storage that every read and write ends in; set once (a second call aborts with
// "Parent handle already set\n"). The Manager sets it when it creates both.
int Cache_SetStorage(Cache* cache, Storage* storage) noexcept;

// --- Settings -----------------------------------------------------------------------------
void Cache_SetWriteBack(Cache* cache, int on) noexcept;
void Cache_SetCleanFactor(Cache* cache, int factor) noexcept;   // below 1 counts as 1
void Cache_SetReadFactor(Cache* cache, int factor) noexcept;    // below 1 counts as 1
int64_t Cache_GetBufferSize(Cache* cache) noexcept;
int Cache_GetBlockSize(Cache* cache) noexcept;
// Abort (our own misuse) when a buffer exists and holds fewer than CACHE_MIN_BLOCKS blocks
// of the new size, or the size is below 1. Sets the cache up again (see below).
void Cache_SetBlockSize(Cache* cache, int bytes) noexcept;
// 0: no cache. A size that holds fewer than CACHE_MIN_BLOCKS blocks aborts: callers that
// take the size from a setting clamp it first (Cache_ClampBufferSize). Writes everything
// back, replaces the buffer and sets the cache up again.
void Cache_SetBufferSize(Cache* cache, int64_t bytes) noexcept;
// A buffer size taken from a setting, made acceptable: 0 and below stay 0 (no cache), a
// size below CACHE_MIN_BLOCKS blocks becomes that minimum, and a size above limit becomes
// limit (rounded down to whole blocks, never below the minimum).
int64_t Cache_ClampBufferSize(int64_t bytes, int blockSize, int64_t limit) noexcept;
// Below 1 aborts. Sets the cache up again.
void Cache_SetFreeCount(Cache* cache, int count) noexcept;
// Set-up again means: every file is closed as by Cache_CloseFile (dirty data written back),
// the blocks are carved anew and the cache-wide counters start from 0.

// --- Contents -----------------------------------------------------------------------------
// Reads length bytes at position: cached blocks are hits, missing ranges are filled from the
// storage with read-ahead (the piece length when known, else read factor x length, never
// past the known file size). 0 when the storage cannot supply the bytes.
int Cache_Read(Cache* cache, const char* name, int64_t position, void* buffer, int64_t length) noexcept;
// Writes length bytes at position: cached blocks in the range are written back and freed,
// then the bytes go into fresh blocks (dirty with write-back on; with write-back off they go
// to the storage first). When no block can be freed the bytes go straight to the storage.
// 0 when the bytes could not be taken (nothing in the range changed then, or the storage
// refused a direct write).
int Cache_Write(Cache* cache, const char* name, int64_t position, const void* bytes, int64_t length) noexcept;
// Records the file's size and piece length (read-ahead). Without a buffer nothing.
int Cache_SetFileInfo(Cache* cache, const char* name, int64_t size, int pieceLength) noexcept;

// --- Write-back -----------------------------------------------------------------------------
// Writes back every dirty block of the file and frees its blocks. 1 when nothing of the file
// stays dirty; 0 when the storage refused some (those blocks stay cached and dirty).
int Cache_CloseFile(Cache* cache, const char* name) noexcept;
// Drops every block of the file, dirty or not, without writing anything, and forgets its
// counters (for files being erased).
int Cache_DiscardFile(Cache* cache, const char* name) noexcept;
// Writes back every dirty block of the file; blocks stay cached, now clean. 0 as above.
int Cache_FlushFile(Cache* cache, const char* name) noexcept;
// Cache_FlushFile for every file; 0 when any failed.
int Cache_FlushAll(Cache* cache) noexcept;
// Writes back the dirty runs of the blocks that overlap [from, to). 0 as above.
int Cache_FlushRange(Cache* cache, const char* name, int64_t from, int64_t to) noexcept;

// --- Reports --------------------------------------------------------------------------------
// Valid bytes / capacity of the file's blocks x 100 (100 without blocks) and the bytes cached.
int Cache_GetFill(Cache* cache, const char* name, double* fill, int64_t* bytes) noexcept;
// Average fill over all files and the total bytes cached.
int Cache_GetAverageFill(Cache* cache, double* fill, int64_t* bytes) noexcept;
// Failed write-backs of the file (kept after Cache_CloseFile).
int Cache_GetWriteFailures(Cache* cache, const char* name) noexcept;
int64_t Cache_GetTotalWriteFailures(Cache* cache) noexcept;
int Cache_ClearWriteFailures(Cache* cache, const char* name) noexcept;
// Dirty bytes of the file not yet written (0 when the file is unknown).
int64_t Cache_GetDirtyBytes(Cache* cache, const char* name) noexcept;
int Cache_GetStats(Cache* cache, CacheStats* stats) noexcept;
// 0 when the cache has no entry for the file (stats zero-filled, size -1).
int Cache_GetFileStats(Cache* cache, const char* name, CacheFileStats* stats) noexcept;
// Print_Message report of the file's counters.
void Cache_PrintFile(Cache* cache, const char* name) noexcept;

// Null restores Clock_Seconds.
void Cache_SetClock(Cache* cache, CacheClock clock) noexcept;
