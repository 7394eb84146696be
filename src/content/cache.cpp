// Block cache: fixed-size blocks carved from one buffer, per-file sorted block lists with a
// small index, read-ahead on misses, dirty blocks written back in file order, and eviction by
// age that prefers clean blocks.
#include "content/cache.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Caches file bytes between callers and a Storage in fixed-size blocks carved from one buffer.
// Each file name gets an entry with a sorted doubly linked list of its blocks plus a slot index
// that speeds lookups; unused blocks wait on one free list. Reads fill missing blocks from storage
// with read-ahead, and writes replace overlapping blocks with new ones, which stay dirty under
// write-back. Dirty runs reach storage in file order when flushed, closed or evicted, and eviction
// frees the longest-idle blocks, clean ones counted older. Every public call takes the cache
// mutex, and Cache_SetStorage must precede a nonzero buffer size.
extern const char CacheClass[] = "BASE\\cache";
static const char* const kCoreSource = CacheClass;

namespace {

constexpr int kEntriesPerChunk = 50;
// Index slots: at least CACHE_INDEX_SLOTS, otherwise one per few blocks of the file, so that a
// search walks a handful of blocks even in a large file; capped for very large files.
constexpr int64_t kIndexBlocksPerSlot = 4;
constexpr int64_t kIndexMaxSlots = 65536;

struct CacheEntry;

// One header per block of the shared buffer; data points at its slice. A header is on exactly one
// list: its file's sorted list (inUse 1, owner set) or the free list, which reuses next. Offsets
// on a file's list rise and blocks never overlap, because reads stop a fill at the next block and
// writes free overlapping blocks before inserting.
struct CacheBlock {
    int dirty;
    int capacity;
    int valid;                 // bytes held, from offset on
    int inUse;                 // on a file's list (not on the free list)
    CacheEntry* owner;         // the file whose list holds it
    double created;
    double lastUse;
    // Copies served from the block; a block made by a write starts at 1.
    int64_t hits;
    int64_t offset;
    unsigned char* data;
    CacheBlock* prev;
    CacheBlock* next;          // next block of the file, or next free block
};

// One per file name seen, kept on the cache's singly linked list in creation order. It holds the
// file's blocks in offset order between first and last, the slot index, and counters read by
// Cache_GetFileStats and Cache_PrintFile. An entry may outlive all its blocks when write failures
// were counted.
struct CacheEntry {
    uint32_t key;              // exact CRC-32 of the name: a quick pre-check
    // Zero when unknown; otherwise a read fetches at least one piece's length ahead.
    int pieceLength;
    int modified;
    int blockCount;
    int64_t size;              // bytes known to be on disk (or set by the owner); -1: unknown
    int64_t divisor;           // index slot = offset / divisor; 0: no index
    int indexSlots;
    int64_t hits, misses, highestHit, freedWithoutHit, storageWrites, runs, dirty, storageReads, writeFailures;
    double lastTouch;
    CacheBlock* first;
    CacheBlock* last;
    CacheBlock** index;        // indexSlots entries (tracked memory), null without an index
    CacheEntry* next;
    char name[FILE_PATH_ROOM];
};

// One eviction choice: a block, the file that owns it and its score.
struct Candidate {
    double score;
    CacheEntry* entry;
    CacheBlock* block;
};

}  // namespace

// The mutex guards every field. Each public function takes it, and the helpers above and below
// assume it is held.
struct Cache {
    ClassHandle classHandle;
    Mutex* mutex;
    Storage* storage;
    // Null means Clock_Seconds; block ages, the start time and last-touch times all come from it.
    CacheClock clock;
    // 1: written bytes stay dirty in the cache until written back. 0: writes go straight to
    // storage and the new blocks are clean.
    int writeBack;
    // At least 1; a clean block's idle time is multiplied by it when eviction scores blocks, so
    // clean blocks leave first.
    int cleanFactor;
    // At least 1; without a piece length, a read fetches this many times the request, rounded to
    // whole blocks.
    int readFactor;
    int blockSize;
    int freeCount;             // blocks freed by one eviction pass
    int blockTotal;
    // Blocks on the free list; equals blockTotal when nothing is cached.
    int freeBlocks;
    double startTime;
    int64_t bufferSize;
    // Setup resets most of these but keeps writeFailures and lostBlocks.
    int64_t hits, misses, storageWrites, runs, dirty, storageReads, writeFailures, lostBlocks, highestHit;
    unsigned char* buffer;
    CacheBlock* blocks;        // blockTotal headers, one per block of the buffer
    CacheBlock* freeList;
    Candidate* candidates;     // freeCount entries
    CacheEntry* entries;
    Pool* entryPool;
};
CORE_TAG_FIRST(Cache);

namespace {

double Now(Cache* cache) { return cache->clock ? cache->clock() : Clock_Seconds(); }

// One past the last byte the block holds.
int64_t End(const CacheBlock* block) { return block->offset + block->valid; }

// --- Index and lists --------------------------------------------------------------------------

int IndexSlot(const CacheEntry* entry, int64_t offset) {
    // Offsets past the covered range go to the last slot. Example: divisor 1,000 and 64 slots put
    // offset 70,000 in slot 70, clamped to 63.
    const int64_t slot = offset / entry->divisor;
    return slot >= entry->indexSlots ? entry->indexSlots - 1 : static_cast<int>(slot);
}

// Leaves divisor 0, which every lookup reads as "no index".
void DropIndex(CacheEntry* entry) {
    if (entry->index) MEMORY_FREE(entry->index, static_cast<int64_t>(sizeof(CacheBlock*)) * entry->indexSlots);
    entry->indexSlots = 0;
    entry->divisor = 0;
}

// The slots cover the file evenly: divisor ceil((size + 1) / slots), at least 1, so the last
// byte falls in the last slot at most (offsets past the size are clamped to it). Without a
// known size there is no index and searches walk the list.
void RebuildIndex(CacheEntry* entry, int blockSize) {
    DropIndex(entry);
    if (entry->size < 0) return;
    // Example: a 10,000,000-byte file with 16,384-byte blocks gives 10,000,001 / 65,536 + 1 = 153
    // slots (when CACHE_INDEX_SLOTS is no larger), and the divisor is (10,000,000 + 153) / 153 =
    // 65,360, putting byte 9,999,999 in slot 152, the last.
    int64_t slots = (entry->size + 1) / (kIndexBlocksPerSlot * blockSize) + 1;
    if (slots < CACHE_INDEX_SLOTS) slots = CACHE_INDEX_SLOTS;
    if (slots > kIndexMaxSlots) slots = kIndexMaxSlots;
    entry->indexSlots = static_cast<int>(slots);
    entry->divisor = (entry->size + slots) / slots;
    if (entry->divisor < 1) entry->divisor = 1;
    entry->index = static_cast<CacheBlock**>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(CacheBlock*)) * slots));
    // Each slot points at the lowest-offset block in it; the list is sorted, so the first block
    // met for a slot is that block.
    for (CacheBlock* b = entry->first; b; b = b->next) {
        const int k = IndexSlot(entry, b->offset);
        if (!entry->index[k]) entry->index[k] = b;
    }
}

// The last block that starts at or before offset; null when none does.
CacheBlock* FindAtOrBefore(const CacheEntry* entry, int64_t offset) {
    if (!entry->first || entry->first->offset > offset) return nullptr;
    // Appending (a download in order, a scan) asks about the end most of the time.
    if (entry->last->offset <= offset) return entry->last;
    CacheBlock* start = entry->first;
    // Walks down from the offset's slot to the nearest slot whose first block starts at or before
    // offset, then forward along the list. Without an index, the walk starts at the first block.
    if (entry->divisor) {
        for (int k = IndexSlot(entry, offset); k >= 0; --k) {
            CacheBlock* b = entry->index[k];
            if (b && b->offset <= offset) {
                start = b;
                break;
            }
        }
    }
    while (start->next && start->next->offset <= offset) start = start->next;
    return start;
}

// Links block after prev, or at the head when prev is null. Callers choose prev with
// FindAtOrBefore, so the list stays sorted. The slot keeps its lowest-offset block.
void InsertAfter(CacheEntry* entry, CacheBlock* prev, CacheBlock* block) {
    block->prev = prev;
    block->next = prev ? prev->next : entry->first;
    if (block->next) block->next->prev = block;
    else entry->last = block;
    if (prev) prev->next = block;
    else entry->first = block;
    block->inUse = 1;
    block->owner = entry;
    ++entry->blockCount;
    if (entry->divisor) {
        const int k = IndexSlot(entry, block->offset);
        if (!entry->index[k] || block->offset < entry->index[k]->offset) entry->index[k] = block;
    }
}

// When the block heads its slot, its successor takes the slot if it falls in the same one;
// otherwise the slot empties, as the sorted list puts every later block in a later slot.
void Unlink(CacheEntry* entry, CacheBlock* block) {
    if (entry->divisor) {
        const int k = IndexSlot(entry, block->offset);
        if (entry->index[k] == block) {
            CacheBlock* next = block->next;
            entry->index[k] = next && IndexSlot(entry, next->offset) == k ? next : nullptr;
        }
    }
    if (block->prev) block->prev->next = block->next;
    else entry->first = block->next;
    if (block->next) block->next->prev = block->prev;
    else entry->last = block->prev;
    block->prev = block->next = nullptr;
    block->inUse = 0;
    block->owner = nullptr;
    --entry->blockCount;
}

// Clears the data fields and prepends to the free list. It does not touch the dirty counters or
// any file list, so callers unlink and mark the block clean first.
void PushFree(Cache* cache, CacheBlock* block) {
    block->dirty = 0;
    block->offset = 0;
    block->valid = 0;
    block->hits = 0;
    block->prev = nullptr;
    block->next = cache->freeList;
    cache->freeList = block;
    ++cache->freeBlocks;
}

CacheBlock* PopFree(Cache* cache) {
    CacheBlock* block = cache->freeList;
    if (!block) return nullptr;
    cache->freeList = block->next;
    block->next = nullptr;
    --cache->freeBlocks;
    return block;
}

// Keeps the per-file and cache dirty counts in step with the flag; a clean block changes nothing.
void MarkClean(Cache* cache, CacheEntry* entry, CacheBlock* block) {
    if (!block->dirty) return;
    block->dirty = 0;
    --entry->dirty;
    --cache->dirty;
}

// --- Write-back ---------------------------------------------------------------------------------

// Writes the contiguous dirty run that holds block, in file order. A block the storage refuses
// stays dirty, and the run stops there. 1 when the whole run reached the storage.
int WriteBackRun(Cache* cache, CacheEntry* entry, CacheBlock* block) {
    if (!block->dirty) return 1;
    CacheBlock* b = block;
    while (b->prev && b->prev->dirty && End(b->prev) == b->offset) b = b->prev;
    int ok = 1;
    for (;;) {
        if (!Storage_Write(cache->storage, entry->name, b->offset, b->data, b->valid)) {
            ++entry->writeFailures;
            ++cache->writeFailures;
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "IO Failure, write not successfully performed [%lld:%d] (%d) (%s)",
                          static_cast<long long>(b->offset), b->valid, static_cast<int>(entry->writeFailures),
                          entry->name);
            ok = 0;
            break;
        }
        MarkClean(cache, entry, b);
        // The recorded size only grows, and only when it is known; an unknown size stays -1.
        if (entry->size >= 0 && End(b) > entry->size) entry->size = End(b);
        ++entry->storageWrites;
        ++cache->storageWrites;
        CacheBlock* next = b->next;
        if (!next || !next->dirty || next->offset != End(b)) break;
        b = next;
    }
    // Counts every attempt, including one stopped by a refused block.
    ++entry->runs;
    ++cache->runs;
    return ok;
}

// Returns the block to the free list: dirty data is written back first, and a block whose
// data the storage refuses is kept (result 0). With discard the data is dropped unwritten.
int FreeBlock(Cache* cache, CacheEntry* entry, CacheBlock* block, bool discard) {
    // With discard, a dirty block is only marked clean, so its bytes are lost. Without discard,
    // the whole run containing it is written first.
    if (block->dirty) {
        if (!discard) WriteBackRun(cache, entry, block);
        if (block->dirty && !discard) return 0;
        MarkClean(cache, entry, block);
    }
    Unlink(entry, block);
    if (block->hits == 0) ++entry->freedWithoutHit;
    if (block->hits > entry->highestHit) entry->highestHit = block->hits;
    if (block->hits > cache->highestHit) cache->highestHit = block->hits;
    PushFree(cache, block);
    return 1;
}

// Frees the blocks with the highest scores (age, clean blocks aged by the clean factor).
void EvictionPass(Cache* cache) {
    const double now = Now(cache);
    int filled = 0;
    int lowest = 0;
    // The headers sit in one array: walking it is cheaper than walking every file's list.
    for (int i = 0; i < cache->blockTotal; ++i) {
        CacheBlock* b = &cache->blocks[i];
        if (!b->inUse) continue;
        // The score is idle time; a clock that steps back gives 0. Example with clean factor 4: a
        // clean block idle 3 s scores 12 and goes before a dirty block idle 10 s.
        double score = now - b->lastUse;
        if (score < 0) score = 0;
        if (!b->dirty) score *= cache->cleanFactor;
        // The first freeCount blocks fill the table. After that, a block replaces the lowest entry
        // only by scoring higher, and the lowest is found again after each change once the table
        // is full.
        if (filled < cache->freeCount) {
            cache->candidates[filled++] = Candidate{score, b->owner, b};
        } else if (score > cache->candidates[lowest].score) {
            cache->candidates[lowest] = Candidate{score, b->owner, b};
        } else {
            continue;
        }
        // Ties fill the empty slots too, so a pass frees blocks even when every score is 0.
        if (filled == cache->freeCount) {
            lowest = 0;
            for (int k = 1; k < filled; ++k) {
                if (cache->candidates[k].score < cache->candidates[lowest].score) lowest = k;
            }
        }
    }
    // Dirty candidates are written back first; one the storage refuses stays in place, so a pass
    // may free fewer than freeCount blocks.
    for (int i = 0; i < filled; ++i) FreeBlock(cache, cache->candidates[i].entry, cache->candidates[i].block, false);
}

// A free block, evicting when none is left; null when every block holds data the storage
// refuses (the caller then goes to the storage directly).
CacheBlock* GetFreeBlock(Cache* cache, CacheEntry* serving) {
    if (!cache->freeList) EvictionPass(cache);
    if (!cache->freeList) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Cache failed into random free");
        // Last resort: frees blocks of the file being served, then of every file in list order,
        // until one block is free. Each FreeBlock still writes back first, so only blocks whose
        // data is refused are skipped.
        for (CacheBlock* b = serving->first; b && !cache->freeList;) {
            CacheBlock* next = b->next;
            FreeBlock(cache, serving, b, false);
            b = next;
        }
        for (CacheEntry* e = cache->entries; e && !cache->freeList; e = e->next) {
            for (CacheBlock* b = e->first; b && !cache->freeList;) {
                CacheBlock* next = b->next;
                FreeBlock(cache, e, b, false);
                b = next;
            }
        }
    }
    return PopFree(cache);
}

// --- Entries ---------------------------------------------------------------------------------

// Reports look without touching, so "last touch" stays meaningful.
CacheEntry* FindEntry(Cache* cache, const char* name, bool touch) {
    // The CRC key screens names cheaply, and Text_Equal decides. Report functions pass touch
    // false.
    const uint32_t key = Crc32_Text(name, 1);
    for (CacheEntry* e = cache->entries; e; e = e->next) {
        if (e->key == key && Text_Equal(e->name, name)) {
            if (touch) e->lastTouch = Now(cache);
            return e;
        }
    }
    return nullptr;
}

CacheEntry* FindOrCreateEntry(Cache* cache, const char* name) {
    if (CacheEntry* e = FindEntry(cache, name, true)) return e;
    // Names that do not fit the entry's fixed buffer are refused, and the read or write that asked
    // then fails.
    if (Text_Length(name) >= FILE_PATH_ROOM) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Name too long for cache [%.200s]", name);
        return nullptr;
    }
    CacheEntry* e = static_cast<CacheEntry*>(POOL_ALLOC(cache->entryPool, sizeof(CacheEntry)));
    e->key = Crc32_Text(name, 1);
    Text_Copy(e->name, name, FILE_PATH_ROOM);
    // Size and modified come from storage, and the index is built from that size.
    Storage_GetSize(cache->storage, name, &e->size);
    Storage_GetModified(cache->storage, name, &e->modified);
    RebuildIndex(e, cache->blockSize);
    e->lastTouch = Now(cache);
    // New entries go at the tail, so the list stays in creation order.
    CacheEntry** tail = &cache->entries;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return e;
}

// Unhooks the entry and returns it to the pool; callers have already freed or discarded its
// blocks.
void RemoveEntry(Cache* cache, CacheEntry* entry) {
    for (CacheEntry** link = &cache->entries; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    }
    DropIndex(entry);
    POOL_FREE(cache->entryPool, entry, sizeof(CacheEntry));
}

// Frees every block of the entry (writing dirty ones back) and removes the entry unless
// something must outlive the close: blocks the storage refused, or the failure count.
int CloseEntry(Cache* cache, CacheEntry* entry) {
    for (CacheBlock* b = entry->first; b;) {
        CacheBlock* next = b->next;
        FreeBlock(cache, entry, b, false);
        b = next;
    }
    // After the frees, only dirty blocks the storage refused should remain. The counts are checked
    // against blockCount and the entry's dirty counter, with a warning on mismatch only.
    int remaining = 0;
    int dirtyLeft = 0;
    for (CacheBlock* b = entry->first; b; b = b->next) {
        ++remaining;
        if (b->dirty) ++dirtyLeft;
    }
    if (remaining != entry->blockCount || remaining != dirtyLeft) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Cache used member tracking problem (%d)", entry->blockCount);
    }
    if (entry->dirty != dirtyLeft) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Cache write active tracking problem (%d)",
                      static_cast<int>(entry->dirty));
    }
    // With refused blocks left, the entry stays with them and 0 tells the caller.
    if (dirtyLeft) return 0;
    // An entry with counted failures stays without blocks, so Cache_GetWriteFailures can still
    // report it until Cache_ClearWriteFailures.
    if (!entry->writeFailures) RemoveEntry(cache, entry);
    return 1;
}

// Drops every block unwritten, dirty or not, and removes the entry even when failures were
// counted.
void DiscardEntry(Cache* cache, CacheEntry* entry) {
    for (CacheBlock* b = entry->first; b;) {
        CacheBlock* next = b->next;
        FreeBlock(cache, entry, b, true);
        b = next;
    }
    RemoveEntry(cache, entry);
}

// --- Set-up -------------------------------------------------------------------------------------

// Writes back and frees every block. Data the storage still refuses is dropped here (the cache
// is changing shape) and counted; entries that saw failures stay, without blocks, so their
// counts remain visible.
void ReleaseAll(Cache* cache) {
    for (CacheEntry* e = cache->entries; e;) {
        // next is read first, because CloseEntry may return the entry to the pool.
        CacheEntry* next = e->next;
        if (!CloseEntry(cache, e)) {
            int lost = 0;
            for (CacheBlock* b = e->first; b;) {
                CacheBlock* after = b->next;
                if (b->dirty) ++lost;
                FreeBlock(cache, e, b, true);
                b = after;
            }
            // Lost blocks count as failures, so the entry survives without blocks and both totals
            // show the loss; Setup keeps these counters.
            e->writeFailures += lost;
            cache->lostBlocks += lost;
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Cache dropped %d unwritten blocks of (%s)", lost, e->name);
        }
        e = next;
    }
}

void Setup(Cache* cache, int64_t newBufferSize) {
    // Every block goes back to the free list before the headers are freed.
    ReleaseAll(cache);
    if (cache->freeBlocks != cache->blockTotal) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Cache free member tracking problem (%d)",
                      cache->blockTotal - cache->freeBlocks);
    }
    if (cache->dirty != 0) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Cache write active tracking problem (%d)",
                      static_cast<int>(cache->dirty));
    }
    if (cache->blocks) MEMORY_FREE(cache->blocks, static_cast<int64_t>(sizeof(CacheBlock)) * cache->blockTotal);
    // The buffer is kept when its size is unchanged, as when only the block size or free count
    // changes; only the headers are carved anew.
    if (cache->buffer && newBufferSize != cache->bufferSize) MEMORY_FREE(cache->buffer, cache->bufferSize);
    cache->freeList = nullptr;
    cache->freeBlocks = 0;
    cache->blockTotal = 0;
    if (newBufferSize > 0 && !cache->buffer) cache->buffer = static_cast<unsigned char*>(MEMORY_ALLOC(newBufferSize));
    cache->bufferSize = newBufferSize;
    // Example: 1,048,576 bytes with 16,384-byte blocks gives 64 blocks. A remainder smaller than a
    // block is never used.
    const int64_t count = newBufferSize / cache->blockSize;
    if (count > 0) {
        cache->blocks = static_cast<CacheBlock*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(CacheBlock)) * count));
        cache->blockTotal = static_cast<int>(count);
        // Pushed from the end so the free list hands blocks out in buffer order.
        for (int64_t i = count - 1; i >= 0; --i) {
            CacheBlock* b = &cache->blocks[i];
            b->data = cache->buffer + i * cache->blockSize;
            b->capacity = cache->blockSize;
            PushFree(cache, b);
        }
    }
    cache->startTime = Now(cache);
    cache->hits = cache->misses = cache->storageWrites = cache->runs = cache->dirty = cache->storageReads = 0;
    cache->highestHit = 0;
}

void CheckBufferForBlock(int64_t bufferSize, int blockSize) {
    // A zero buffer means no cache and passes. Otherwise, the buffer must hold at least one block
    // and at least CACHE_MIN_BLOCKS blocks, or the process aborts.
    if (bufferSize <= 0) return;
    if (bufferSize < blockSize) {
        CORE_ABORT("An invalid block size for cache was set (%lld bytes:%d bytes)\n", static_cast<long long>(bufferSize),
                   blockSize);
    }
    if (bufferSize / blockSize < CACHE_MIN_BLOCKS) {
        CORE_ABORT("A minimum of 10 blocks must be specified (%lld bytes:%d bytes) - %lld blocks\n",
                   static_cast<long long>(bufferSize), blockSize, static_cast<long long>(bufferSize / blockSize));
    }
}

// --- Reading and writing ---------------------------------------------------------------------

int ReadCached(Cache* cache, CacheEntry* entry, int64_t position, unsigned char* out, int64_t length) {
    // A file whose size was unknown takes it from storage now, with a fresh index.
    if (entry->size < 0 && Storage_GetSize(cache->storage, entry->name, &entry->size)) {
        RebuildIndex(entry, cache->blockSize);
    }
    // Read-ahead: a piece when the piece length is known, else a multiple of the request, in
    // whole blocks, not past the known end of the file, and never less than the request.
    int64_t span = length;
    if (entry->pieceLength > 0) {
        if (span < entry->pieceLength) span = entry->pieceLength;
    } else if (length <= INT64_MAX / 4 / cache->readFactor) {
        span = length * cache->readFactor;
    }
    if (span <= INT64_MAX - cache->blockSize) span = (span + cache->blockSize - 1) / cache->blockSize * cache->blockSize;
    // An unknown size, or a position at or past the size, makes span negative; the next line then
    // raises it to length.
    if (entry->size < 0 || span > entry->size - position) span = entry->size - position;
    if (span < length) span = length;

    int64_t x = position;
    int64_t left = length;
    while (left > 0) {
        CacheBlock* block = FindAtOrBefore(entry, x);
        bool hit = block && End(block) > x;
        if (!hit) {
            // Filling a block needs a known size, so a miss without one fails the read.
            if (entry->size < 0) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to retrieve size on read [%s]", entry->name);
                return 0;
            }
            CacheBlock* fresh = GetFreeBlock(cache, entry);
            // Eviction only takes blocks away, so x is still missing; the neighbours may differ.
            CacheBlock* prev = FindAtOrBefore(entry, x);
            CacheBlock* next = prev ? prev->next : entry->first;
            // A fill stops at the next block's offset, which keeps blocks from overlapping.
            const int64_t gap = next ? next->offset - x : INT64_MAX;
            ++entry->misses;
            ++cache->misses;
            ++entry->storageReads;
            ++cache->storageReads;
            if (!fresh) {
                // Every block holds data the storage refused: read past the cache.
                const int64_t direct = left < gap ? left : gap;
                if (!Storage_Read(cache->storage, entry->name, x, out, direct)) return 0;
                out += direct;
                x += direct;
                left -= direct;
                span -= direct;
                continue;
            }
            // Each block holds at most its capacity. Read-ahead beyond the request therefore lands
            // only in the block that holds the request's end, and span shrinks by what has been
            // copied.
            int64_t fill = span < fresh->capacity ? span : fresh->capacity;
            if (fill > gap) fill = gap;
            // An empty fill would never move the read on.
            bool read = fill > 0 && Storage_Read(cache->storage, entry->name, x, fresh->data, fill);
            if (!read && fill > left) {
                // The file may be shorter than recorded: the read-ahead failed, the range asked
                // for may not. The size is then taken anew.
                fill = left;
                span = left;
                read = Storage_Read(cache->storage, entry->name, x, fresh->data, fill);
                int64_t size = -1;
                if (read && Storage_GetSize(cache->storage, entry->name, &size)) {
                    entry->size = size;
                    RebuildIndex(entry, cache->blockSize);
                }
            }
            // The unused block returns to the free list and the read fails; blocks filled earlier
            // in this call stay cached.
            if (!read) {
                PushFree(cache, fresh);
                return 0;
            }
            const double now = Now(cache);
            fresh->dirty = 0;
            fresh->hits = 0;
            fresh->created = now;
            fresh->lastUse = now;
            fresh->offset = x;
            fresh->valid = static_cast<int>(fill);
            // prev was taken after eviction, so the insertion keeps the list sorted.
            InsertAfter(entry, prev, fresh);
            block = fresh;
        } else {
            ++entry->hits;
            ++cache->hits;
        }
        // Copies up to the block's end; the loop then moves on to the next block or a miss.
        const int64_t take = End(block) - x < left ? End(block) - x : left;
        std::memcpy(out, block->data + (x - block->offset), static_cast<size_t>(take));
        ++block->hits;
        block->lastUse = Now(cache);
        out += take;
        x += take;
        left -= take;
        span -= take;
    }
    return 1;
}

// Written back when dirty; 0 when the storage refuses it.
bool CleanBlock(Cache* cache, CacheEntry* entry, CacheBlock* block) {
    // Writes the whole run holding the block, so neighbours may become clean too.
    if (block->dirty) WriteBackRun(cache, entry, block);
    return !block->dirty;
}

int WriteCached(Cache* cache, CacheEntry* entry, int64_t position, const unsigned char* bytes, int64_t length) {
    const int64_t end = position + length;
    CacheBlock* first = FindAtOrBefore(entry, position);
    // first is the first block that ends after position: the block at or before it when that
    // reaches past position, else its successor, or the list's head when none starts at or before
    // it.
    if (!first || End(first) <= position) first = first ? first->next : entry->first;
    // A block starting at or after the range's end does not overlap, so nothing is freed.
    if (first && first->offset >= end) first = nullptr;
    if (first) {
        CacheBlock* last = first;
        while (last->next && last->next->offset < end) last = last->next;
        // Blocks that reach outside the range keep bytes nobody rewrites: they must reach the
        // storage before they go, or the write is refused with nothing changed.
        const bool firstPartial = first->offset < position || End(first) > end;
        const bool lastPartial = End(last) > end;
        if ((firstPartial && !CleanBlock(cache, entry, first)) || (lastPartial && !CleanBlock(cache, entry, last))) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Cache cannot take write (%s) (%lld:%lld)", entry->name,
                          static_cast<long long>(position), static_cast<long long>(length));
            return 0;
        }
        // Every overlapping block is freed, partial ones already written, so the new blocks
        // replace them whole and the list never holds two copies of a byte.
        for (CacheBlock* b = first; b && b->offset < end;) {
            CacheBlock* next = b->next;
            // A block wholly inside the range is superseded by the new bytes: when the storage
            // refuses its old data, that data is dropped (the failure stays counted).
            if (!FreeBlock(cache, entry, b, false)) FreeBlock(cache, entry, b, true);
            b = next;
        }
    }
    // Without write-back, storage takes the bytes before they are cached, and the new blocks are
    // clean.
    if (!cache->writeBack) {
        if (!Storage_Write(cache->storage, entry->name, position, bytes, length)) return 0;
        if (entry->size >= 0 && end > entry->size) entry->size = end;
    }
    int64_t x = position;
    int64_t left = length;
    while (left > 0) {
        // Each free block takes up to its capacity of the bytes, so a range becomes contiguous
        // blocks in offset order.
        CacheBlock* fresh = GetFreeBlock(cache, entry);
        if (!fresh) {
            // Every block holds data the storage refused: the rest goes past the cache.
            if (cache->writeBack) {
                if (!Storage_Write(cache->storage, entry->name, x, bytes, left)) return 0;
                if (entry->size >= 0 && end > entry->size) entry->size = end;
            }
            break;
        }
        // Taken after GetFreeBlock, since eviction may have changed the neighbours.
        CacheBlock* prev = FindAtOrBefore(entry, x);
        const int64_t take = left < fresh->capacity ? left : fresh->capacity;
        const double now = Now(cache);
        fresh->dirty = cache->writeBack ? 1 : 0;
        // New blocks count as misses and start with one hit.
        fresh->hits = 1;
        fresh->created = now;
        fresh->lastUse = now;
        fresh->offset = x;
        fresh->valid = static_cast<int>(take);
        std::memcpy(fresh->data, bytes, static_cast<size_t>(take));
        InsertAfter(entry, prev, fresh);
        ++entry->misses;
        ++cache->misses;
        if (fresh->dirty) {
            ++entry->dirty;
            ++cache->dirty;
        }
        bytes += take;
        x += take;
        left -= take;
    }
    return 1;
}

bool RangeIsSound(const char* what, const char* name, int64_t position, int64_t length) {
    // Refuses negative values and ranges whose end overflows int64; length 0 passes.
    if (position >= 0 && length >= 0 && position <= INT64_MAX - length) return true;
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s failed (%s) (%lld / %lld)", what, name,
                  static_cast<long long>(position), static_cast<long long>(length));
    return false;
}

// Example: two 16,384-byte blocks holding 16,384 and 8,192 bytes give 75 percent and 24,576 bytes.
// A file with no blocks reports 100.
void FillOf(const CacheEntry* entry, double* fill, int64_t* bytes) {
    int64_t valid = 0;
    int64_t capacity = 0;
    for (const CacheBlock* b = entry->first; b; b = b->next) {
        valid += b->valid;
        capacity += b->capacity;
    }
    *fill = capacity ? static_cast<double>(valid) / static_cast<double>(capacity) * 100.0 : 100.0;
    *bytes = valid;
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int Cache_Create(Cache** cache) noexcept {
    // Starts with write-back on, the default factors and block size, no storage and a zero buffer,
    // so reads and writes pass straight to storage until Cache_SetBufferSize.
    CORE_CHECK_POINTER(cache);
    Cache* created = MEMORY_NEW(Cache, CacheClass);
    Mutex_Create(&created->mutex);
    Pool_Create(&created->entryPool, kCoreSource, __LINE__);
    Pool_SetMemberSize(created->entryPool, sizeof(CacheEntry));
    Pool_SetChunkCount(created->entryPool, kEntriesPerChunk);
    created->writeBack = 1;
    created->cleanFactor = CACHE_DEFAULT_CLEAN_FACTOR;
    created->readFactor = CACHE_DEFAULT_READ_FACTOR;
    created->blockSize = CACHE_DEFAULT_BLOCK_SIZE;
    created->freeCount = CACHE_DEFAULT_FREE_COUNT;
    created->candidates =
        static_cast<Candidate*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(Candidate)) * created->freeCount));
    created->startTime = Clock_Seconds();
    *cache = created;
    return 1;
}

void Cache_Delete(Cache** cache) noexcept {
    CORE_CHECK_POINTER(cache);
    Cache* c = *cache;
    if (!c) return;
    CORE_CHECK_CLASS(c, CacheClass);
    {
        MutexGuard lock(c->mutex, kCoreSource, __LINE__);
        // Writes back and frees the blocks, but only when a storage exists, because write-back
        // needs it.
        if (c->storage) Setup(c, 0);
        // Entries kept for their failure counts are freed here.
        for (CacheEntry* e = c->entries; e;) {
            CacheEntry* next = e->next;
            DropIndex(e);
            POOL_FREE(c->entryPool, e, sizeof(CacheEntry));
            e = next;
        }
        c->entries = nullptr;
        if (c->blocks) MEMORY_FREE(c->blocks, static_cast<int64_t>(sizeof(CacheBlock)) * c->blockTotal);
        if (c->buffer) MEMORY_FREE(c->buffer, c->bufferSize);
        MEMORY_FREE(c->candidates, static_cast<int64_t>(sizeof(Candidate)) * c->freeCount);
        Pool_Delete(&c->entryPool);
    }
    // Deleted only once released: a locked mutex is never destroyed.
    Mutex_Delete(&c->mutex);
    c->classHandle = nullptr;
    Memory_Free(c, sizeof(Cache), MEMORY_FLAGS, kCoreSource, __LINE__);
    *cache = nullptr;
}

int Cache_SetStorage(Cache* cache, Storage* storage) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(storage);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // The storage can be set only once; a second call aborts.
    if (cache->storage) CORE_ABORT("Parent handle already set\n");
    cache->storage = storage;
    return 1;
}

// --- Settings -----------------------------------------------------------------------------

void Cache_SetWriteBack(Cache* cache, int on) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    cache->writeBack = on ? 1 : 0;
}

void Cache_SetCleanFactor(Cache* cache, int factor) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    cache->cleanFactor = factor < 1 ? 1 : factor;
}

void Cache_SetReadFactor(Cache* cache, int factor) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    cache->readFactor = factor < 1 ? 1 : factor;
}

int64_t Cache_GetBufferSize(Cache* cache) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    return cache->bufferSize;
}

int Cache_GetBlockSize(Cache* cache) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    return cache->blockSize;
}

void Cache_SetBlockSize(Cache* cache, int bytes) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Aborts below 1 byte, or when the buffer would hold too few blocks; otherwise the blocks are
    // written back and the same buffer is carved anew.
    if (bytes == cache->blockSize) return;
    if (bytes < 1) CORE_ABORT("An invalid block size for cache was set (%lld bytes:%d bytes)\n",
                              static_cast<long long>(cache->bufferSize), bytes);
    CheckBufferForBlock(cache->bufferSize, bytes);
    if (cache->bufferSize > 0) CORE_ASSERT(cache->storage, "Cache_SetBlockSize: no storage set\n");
    // The old blocks are written back before they are carved anew.
    ReleaseAll(cache);
    cache->blockSize = bytes;
    Setup(cache, cache->bufferSize);
}

void Cache_SetBufferSize(Cache* cache, int64_t bytes) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    // A negative size counts as zero. Zero frees every block, and reads and writes then go
    // straight to storage.
    if (bytes < 0) bytes = 0;
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    if (bytes == cache->bufferSize) return;
    if (bytes > 0 && bytes < cache->blockSize) {
        CORE_ABORT("An invalid buffer size for cache was set (%lld bytes:%d bytes)\n", static_cast<long long>(bytes),
                   cache->blockSize);
    }
    if (bytes > 0 && bytes / cache->blockSize < CACHE_MIN_BLOCKS) CORE_ABORT("A minimum of 10 blocks must be specified\n");
    if (bytes > 0) CORE_ASSERT(cache->storage, "Cache_SetBufferSize: no storage set\n");
    Setup(cache, bytes);
}

int64_t Cache_ClampBufferSize(int64_t bytes, int blockSize, int64_t limit) noexcept {
    // Example: 100,000,000 bytes with a 50,000,000 limit and 16,384-byte blocks gives 3,051
    // blocks, 49,987,584 bytes, then raised to the minimum of CACHE_MIN_BLOCKS blocks if smaller.
    // A size under the limit is not rounded.
    if (bytes <= 0 || blockSize < 1) return 0;
    const int64_t minimum = static_cast<int64_t>(blockSize) * CACHE_MIN_BLOCKS;
    if (limit > 0 && bytes > limit) bytes = limit / blockSize * blockSize;
    return bytes < minimum ? minimum : bytes;
}

void Cache_SetFreeCount(Cache* cache, int count) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    if (count < 1) CORE_ABORT("An invalid free count size was specified (%d)\n", count);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // The blocks are written back before the candidate table is replaced, and the same buffer is
    // carved anew.
    ReleaseAll(cache);
    MEMORY_FREE(cache->candidates, static_cast<int64_t>(sizeof(Candidate)) * cache->freeCount);
    cache->freeCount = count;
    cache->candidates = static_cast<Candidate*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(Candidate)) * count));
    Setup(cache, cache->bufferSize);
}

// --- Contents -----------------------------------------------------------------------------

int Cache_Read(Cache* cache, const char* name, int64_t position, void* buffer, int64_t length) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    CORE_ASSERT(cache->storage, "Cache_Read: no storage set\n");
    if (!RangeIsSound("Read", name, position, length)) return 0;
    // A zero length succeeds before the buffer is checked.
    if (length == 0) return 1;
    CORE_CHECK_POINTER(buffer);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Without blocks, the cache adds nothing and the read goes to storage.
    if (!cache->blockTotal) return Storage_Read(cache->storage, name, position, buffer, length);
    CacheEntry* entry = FindOrCreateEntry(cache, name);
    if (!entry) return 0;
    return ReadCached(cache, entry, position, static_cast<unsigned char*>(buffer), length);
}

int Cache_Write(Cache* cache, const char* name, int64_t position, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    CORE_ASSERT(cache->storage, "Cache_Write: no storage set\n");
    if (!RangeIsSound("Write", name, position, length)) return 0;
    if (length == 0) return 1;
    CORE_CHECK_POINTER(bytes);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Without blocks, the write goes straight to storage.
    if (!cache->blockTotal) return Storage_Write(cache->storage, name, position, bytes, length);
    CacheEntry* entry = FindOrCreateEntry(cache, name);
    if (!entry) return 0;
    return WriteCached(cache, entry, position, static_cast<const unsigned char*>(bytes), length);
}

int Cache_SetFileInfo(Cache* cache, const char* name, int64_t size, int pieceLength) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Without blocks there is nothing to record.
    if (!cache->blockTotal) return 1;
    CacheEntry* entry = FindOrCreateEntry(cache, name);
    if (!entry) return 0;
    // A negative size means unknown, which leaves no index; the given size replaces what storage
    // reported.
    entry->size = size < 0 ? -1 : size;
    entry->pieceLength = pieceLength < 0 ? 0 : pieceLength;
    RebuildIndex(entry, cache->blockSize);
    return 1;
}

// --- Write-back -----------------------------------------------------------------------------

int Cache_CloseFile(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    CacheEntry* entry = FindEntry(cache, name, true);
    // An unknown name counts as closed. 0 means dirty blocks the storage refused are still held.
    return entry ? CloseEntry(cache, entry) : 1;
}

int Cache_DiscardFile(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Not touched, since the entry is about to go.
    CacheEntry* entry = FindEntry(cache, name, false);
    if (entry) DiscardEntry(cache, entry);
    return 1;
}

int Cache_FlushFile(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    CacheEntry* entry = FindEntry(cache, name, true);
    if (!entry) return 1;
    int ok = 1;
    // Each CleanBlock writes the whole run, so later blocks of that run are already clean when the
    // loop reaches them. One refused block makes the result 0, but the loop goes on.
    for (CacheBlock* b = entry->first; b; b = b->next) {
        if (!CleanBlock(cache, entry, b)) ok = 0;
    }
    return ok;
}

int Cache_FlushAll(Cache* cache) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    int ok = 1;
    for (CacheEntry* e = cache->entries; e; e = e->next) {
        for (CacheBlock* b = e->first; b; b = b->next) {
            if (!CleanBlock(cache, e, b)) ok = 0;
        }
    }
    return ok;
}

int Cache_FlushRange(Cache* cache, const char* name, int64_t from, int64_t to) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    CacheEntry* entry = FindEntry(cache, name, true);
    if (!entry || to <= from) return 1;
    CacheBlock* b = FindAtOrBefore(entry, from);
    // Starts at the first block reaching past from. Whole runs are written, so bytes past to may
    // reach storage too.
    if (!b || End(b) <= from) b = b ? b->next : entry->first;
    int ok = 1;
    for (; b && b->offset < to; b = b->next) {
        if (!CleanBlock(cache, entry, b)) ok = 0;
    }
    return ok;
}

// --- Reports --------------------------------------------------------------------------------

int Cache_GetFill(Cache* cache, const char* name, double* fill, int64_t* bytes) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(fill);
    CORE_CHECK_POINTER(bytes);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    *fill = 100.0;
    *bytes = 0;
    if (CacheEntry* entry = FindEntry(cache, name, false)) FillOf(entry, fill, bytes);
    return 1;
}

int Cache_GetAverageFill(Cache* cache, double* fill, int64_t* bytes) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(fill);
    CORE_CHECK_POINTER(bytes);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    double sum = 0;
    int count = 0;
    *bytes = 0;
    // A plain mean of the per-file fills, not weighted by block count.
    for (const CacheEntry* e = cache->entries; e; e = e->next) {
        double one = 0;
        int64_t held = 0;
        FillOf(e, &one, &held);
        sum += one;
        *bytes += held;
        ++count;
    }
    *fill = count ? sum / count : 100.0;
    return 1;
}

int Cache_GetWriteFailures(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    const CacheEntry* entry = FindEntry(cache, name, false);
    if (!entry) return 0;
    // Clamped, since the count is 64-bit.
    return entry->writeFailures > INT32_MAX ? INT32_MAX : static_cast<int>(entry->writeFailures);
}

int64_t Cache_GetTotalWriteFailures(Cache* cache) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    return cache->writeFailures;
}

int Cache_ClearWriteFailures(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    CacheEntry* entry = FindEntry(cache, name, false);
    if (!entry) return 1;
    entry->writeFailures = 0;
    // A blockless entry existed only for its count, so it goes now.
    if (!entry->first) RemoveEntry(cache, entry);
    return 1;
}

int64_t Cache_GetDirtyBytes(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    const CacheEntry* entry = FindEntry(cache, name, false);
    int64_t bytes = 0;
    if (entry) {
        for (const CacheBlock* b = entry->first; b; b = b->next) {
            if (b->dirty) bytes += b->valid;
        }
    }
    return bytes;
}

int Cache_GetStats(Cache* cache, CacheStats* stats) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(stats);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    *stats = CacheStats{cache->hits, cache->misses, cache->storageWrites, cache->runs, cache->dirty,
                        cache->storageReads, cache->writeFailures, cache->lostBlocks, cache->blockTotal,
                        cache->freeBlocks};
    return 1;
}

int Cache_GetFileStats(Cache* cache, const char* name, CacheFileStats* stats) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(stats);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    *stats = CacheFileStats{};
    stats->size = -1;
    const CacheEntry* e = FindEntry(cache, name, false);
    if (!e) return 0;
    *stats = CacheFileStats{e->hits,  e->misses,       e->highestHit,    e->freedWithoutHit, e->storageWrites,
                            e->runs,  e->dirty,        e->storageReads,  e->writeFailures,   e->size,
                            e->blockCount};
    return 1;
}

void Cache_PrintFile(Cache* cache, const char* name) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    const CacheEntry* e = FindEntry(cache, name, false);
    if (!e) return;
    double fill = 0;
    int64_t bytes = 0;
    FillOf(e, &fill, &bytes);
    // "avg" is lookups per storage transfer by integer division; the line is printed only when
    // both are nonzero, which also avoids dividing by zero.
    const int64_t lookups = e->hits + e->misses;
    const int64_t transfers = e->storageReads + e->storageWrites;
    if (lookups && transfers) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL,
                      "Cache ran at %.2f%% efficiency with a %.2f%% hit rate (%lld hits, %lld misses, %d avg), last "
                      "touch %d seconds ago",
                      fill, static_cast<double>(e->hits) / static_cast<double>(lookups) * 100.0,
                      static_cast<long long>(e->hits), static_cast<long long>(e->misses),
                      static_cast<int>(lookups / transfers), static_cast<int>(Now(cache) - e->lastTouch));
    }
    if (e->runs) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL,
                      "Cache write averaged combining %.1f pieces, highest single hit was %lld (%lld writes, %lld reads)",
                      static_cast<double>(e->storageWrites) / static_cast<double>(e->runs),
                      static_cast<long long>(e->highestHit), static_cast<long long>(e->storageWrites),
                      static_cast<long long>(e->storageReads));
    }
    // Utilization is measured against the whole buffer, not this file's share.
    if (bytes && cache->bufferSize) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Cache utilization was %.1f%%, or %.1f megs (block size of %dk)",
                      static_cast<double>(bytes) / static_cast<double>(cache->bufferSize) * 100.0,
                      static_cast<double>(bytes) / 1048576.0, e->pieceLength / 1024);
    }
}

void Cache_SetClock(Cache* cache, CacheClock clock) noexcept {
    CORE_CHECK_CLASS(cache, CacheClass);
    MutexGuard lock(cache->mutex, kCoreSource, __LINE__);
    // Null restores Clock_Seconds.
    cache->clock = clock;
}
