#include "runtime/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/text.h"

// Leak checking does not look into mappings on its own; heap blocks whose only pointers sit
// in a mapped block (its record's links, the caller's data) would be reported as leaked.
#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_LEAK_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_LEAK_ROOTS 1
#endif
#endif
#ifdef MEMORY_LEAK_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

static const char* const kCoreSource = "orix-core";

namespace {

// The tracking record in front of every block.
struct alignas(16) Record {
    int32_t line;
    int32_t flags;
    int64_t size;        // requested bytes
    const char* source;
    Record* next;        // older
    Record* prev;        // newer
    char* block;         // start of the front guard
    int32_t listed;      // linked into the list of tracked blocks
};
static_assert(sizeof(Record) == MEMORY_RECORD_SIZE, "tracking record layout");
static_assert(MEMORY_RECORD_SIZE % 16 == 0 && MEMORY_FRONT_GUARD == 16, "caller's area must stay 16-byte aligned");

constexpr int kTail = 4;
constexpr int kGuardBytes = 4;
constexpr int64_t kSizeCeiling = INT64_MAX / 4;  // above it no size arithmetic is done
constexpr int64_t kMaxLimit = int64_t{1} << 62;

// Addresses handed out, from the lowest start (record included) to the highest end (tail
// included); empty while both are 0.
struct Span {
    uintptr_t lowest = 0;
    uintptr_t highest = 0;

    void Add(uintptr_t start, uintptr_t end) {
        if (lowest == 0 || start < lowest) lowest = start;
        if (end > highest) highest = end;
    }
    bool Holds(uintptr_t address, uintptr_t length) const {
        return address >= lowest && address <= highest && length <= highest - address;
    }
};

// Guarded by the diagnostic lock, except the limit, which is also read before taking it.
struct MemoryState {
    int tracking = 1;
    Record* newest = nullptr;
    int64_t blocks = 0;
    int64_t bytes = 0;
    int64_t maxBlocks = 0;
    int64_t maxBytes = 0;
    std::atomic<int64_t> limit{MEMORY_DEFAULT_LIMIT};
    // Heap blocks and mapped blocks are ranged apart: mappings lie far from the heap, and one
    // range over both would take in everything between them. The mapped range is emptied
    // when the last mapped block is unmapped, since nothing in it can be read any more.
    Span heap;
    Span mapped;
    int64_t mappedBlocks = 0;
};

MemoryState gMemory;

class LockGuard {
public:
    LockGuard() { Debug_Lock(); }
    ~LockGuard() { Debug_Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

int64_t RoundUp4(int64_t n) { return (n + 3) & ~int64_t{3}; }

bool IsMapped(int64_t n) { return n >= MEMORY_MAPPED_SIZE; }

// Heap (or mapped) bytes behind a block of n (n already known to be in 1..kSizeCeiling).
size_t HeapSize(int64_t n) {
    int64_t total = MEMORY_RECORD_SIZE + Memory_BlockSize(n) + kTail;
    return static_cast<size_t>((total + 15) & ~int64_t{15});
}

uint32_t GuardWord(uintptr_t block) {
    unsigned char guard[4];
    Memory_GuardBytes(block, guard);
    uint32_t word;
    std::memcpy(&word, guard, sizeof word);
    return word;
}

bool InRange(uintptr_t address, uintptr_t length) {
    const MemoryState& m = gMemory;
    return m.heap.Holds(address, length) || m.mapped.Holds(address, length);
}

// Fresh zeroed pages, or null.
char* MapBlock(size_t bytes) {
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    // Large blocks are buffers that get written through; faulting them in 2 MiB at a time
    // instead of 4 KiB made writing one byte per page 2 to 40 times faster for 64 MiB to
    // 1 GiB (bench/memory_bench.cpp). Untouched stretches still cost nothing; a touched one
    // commits 2 MiB (the guards at either end commit one each). Advice only: where huge pages
    // are off this changes nothing.
    madvise(region, bytes, MADV_HUGEPAGE);
#ifdef MEMORY_LEAK_ROOTS
    __lsan_register_root_region(region, bytes);
#endif
    return static_cast<char*>(region);
}

void UnmapBlock(void* region, size_t bytes) {
#ifdef MEMORY_LEAK_ROOTS
    __lsan_unregister_root_region(region, bytes);
#endif
    munmap(region, bytes);
}

// Lists the tracked blocks, newest first. Bounded and range-checked: it also runs when the
// list itself is what is broken.
void ListBlocks() {
    if (!gMemory.tracking) return;
    if (!(Debug_GetOptions() & (LOG_CONSOLE | LOG_FILE | LOG_EXTERNAL))) return;  // nothing would be written
    int64_t budget = gMemory.blocks;
    for (Record* r = gMemory.newest; r && budget-- > 0; r = r->next) {
        if (!InRange(reinterpret_cast<uintptr_t>(r), sizeof(Record))) break;
        // The source name is read carefully: the record may be the damaged one.
        char source[101];
        Debug_Print("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%lld/0x%.8X]\n",
                    static_cast<void*>(reinterpret_cast<char*>(r) + sizeof(Record) + MEMORY_FRONT_GUARD), r->line,
                    r->source ? Debug_TagText(r->source, source, sizeof source) : "Unknown",
                    static_cast<long long>(r->size), static_cast<unsigned>(r->flags));
    }
}

// Before a tracker report: the list, then the location that says the record is not trusted.
void PrepareUnsafeReport() {
    ListBlocks();
    Debug_SetLocation("Unsafe", 0);
}

void PrintGuardBytes(const char* title, const unsigned char* bytes) {
    char line[64];
    int used = Text_Format(line, sizeof line, "%s", title);
    for (int i = 0; i < 8; ++i) used += Text_Format(line + used, static_cast<int>(sizeof line) - used, " %.2X", bytes[i]);
    Debug_Print("%s\n", line);
}

}  // namespace

int64_t Memory_BlockSize(int64_t size) noexcept {
    if (size < 1) return 0;
    if (size > kSizeCeiling) return INT64_MAX;
    return MEMORY_FRONT_GUARD + RoundUp4(size) + MEMORY_REAR_GUARD;
}

void Memory_GuardBytes(uintptr_t blockAddress, unsigned char guard[4]) noexcept {
    for (int k = 0; k < kGuardBytes; ++k) guard[k] = static_cast<unsigned char>((blockAddress >> k) ^ 0xCC);
}

void Memory_SetTracking(int on) noexcept {
    LockGuard lock;
    gMemory.tracking = on ? 1 : 0;
}

int Memory_GetTracking() noexcept {
    LockGuard lock;
    return gMemory.tracking;
}

void Memory_Init(int64_t limit) noexcept {
    if (limit < 0) limit = 0;
    if (limit > kMaxLimit) limit = kMaxLimit;
    {
        LockGuard lock;
        MemoryState& m = gMemory;
        m.limit = limit;
        // Blocks that are still in use keep their counts and their address range, or their
        // free would fail the checks.
        m.maxBlocks = m.blocks;
        m.maxBytes = m.bytes;
        if (m.blocks == 0) m.heap = m.mapped = Span{};
    }
    if (Debug_GetOptions() & LOG_REPORT) {
        Debug_Banner("Memory Init");
        if (limit == MEMORY_DEFAULT_LIMIT)
            Debug_Print("Memory Initialized (Maximum)\n");
        else
            Debug_Print("Memory Initialized (limit %lldk)\n", static_cast<long long>(limit / 1024));
        Debug_Banner(nullptr);
    }
}

int Memory_Remove() noexcept {
    LockGuard lock;
    const MemoryState& m = gMemory;
    const bool report = (Debug_GetOptions() & LOG_REPORT) != 0;
    if (report) {
        Debug_Banner("Memory Remove");
        Debug_Print("Maximum Memory in use (%lld / %lldk)\n", static_cast<long long>(m.maxBlocks),
                    static_cast<long long>(m.maxBytes / 1024));
    }
    if (m.bytes > 0) {
        if (m.bytes >= 1024)
            Debug_Print("Not all memory was free'd (%lld / %lldk)\n", static_cast<long long>(m.blocks),
                        static_cast<long long>(m.bytes / 1024));
        else
            Debug_Print("Not all memory was free'd (%lld / %lldb)\n", static_cast<long long>(m.blocks),
                        static_cast<long long>(m.bytes));
        ListBlocks();
    }
    if (report) Debug_Banner(nullptr);
    return 1;
}

void Memory_GetStats(MemoryStats* stats) noexcept {
    CORE_CHECK_POINTER(stats);
    LockGuard lock;
    const MemoryState& m = gMemory;
    *stats = MemoryStats{m.blocks, m.bytes, m.maxBlocks, m.maxBytes, m.limit.load()};
}

void* Memory_Alloc(int64_t size, int flags, const char* source, int line) noexcept {
    if (size < 1) {
        Debug_Locate(source, line);
        Debug_Abort("Invalid Memory Size (%lld)\n", static_cast<long long>(size));
    }
    const int64_t blockSize = Memory_BlockSize(size);
    // A size beyond the limit never reaches the heap or any further arithmetic.
    if (size > gMemory.limit.load(std::memory_order_relaxed)) {
        Debug_Locate(source, line);
        Debug_Abort("Memory exceeds limit ((%lld + %lld) / %lld)\n", static_cast<long long>(gMemory.bytes),
                    static_cast<long long>(blockSize), static_cast<long long>(gMemory.limit.load()));
    }

    // The heap call and the zero fill need no lock: nobody else knows the block yet.
    const bool mapped = IsMapped(size);
    const size_t heapSize = HeapSize(size);
    char* heap = nullptr;
    if (mapped) {
        heap = MapBlock(heapSize);
    } else {
        heap = static_cast<char*>(std::aligned_alloc(16, heapSize));
        if (heap) std::memset(heap, 0, heapSize);
    }
    if (heap) {
        char* block = heap + MEMORY_RECORD_SIZE;
        const uint32_t guard = GuardWord(reinterpret_cast<uintptr_t>(block));
        for (int i = 0; i < MEMORY_FRONT_GUARD; i += kGuardBytes) std::memcpy(block + i, &guard, kGuardBytes);
        std::memcpy(block + MEMORY_FRONT_GUARD + RoundUp4(size), &guard, kGuardBytes);
    }

    LockGuard lock;
    MemoryState& m = gMemory;
    const int64_t limit = m.limit.load();
    if (blockSize > limit - m.bytes) {
        Debug_Locate(source, line);
        Debug_Abort("Memory exceeds limit ((%lld + %lld) / %lld)\n", static_cast<long long>(m.bytes),
                    static_cast<long long>(blockSize), static_cast<long long>(limit));
    }
    if (!heap) {
        Debug_Locate(source, line);
        Debug_Abort("No Memory available (%lld / %lld)\n", static_cast<long long>(size),
                    static_cast<long long>(blockSize));
    }

    Record* record = reinterpret_cast<Record*>(heap);
    record->line = line;
    record->flags = flags;
    record->size = size;
    record->source = source;
    record->block = heap + MEMORY_RECORD_SIZE;
    if (m.tracking) {
        record->listed = 1;
        record->next = m.newest;
        if (m.newest) m.newest->prev = record;
        m.newest = record;
    }

    const uintptr_t start = reinterpret_cast<uintptr_t>(heap);
    if (mapped) {
        m.mapped.Add(start, start + heapSize);
        ++m.mappedBlocks;
    } else {
        m.heap.Add(start, start + heapSize);
    }

    ++m.blocks;
    m.bytes += blockSize;
    if (m.blocks > m.maxBlocks) m.maxBlocks = m.blocks;
    if (m.bytes > m.maxBytes) m.maxBytes = m.bytes;
    return record->block + MEMORY_FRONT_GUARD;
}

void* Memory_Free(void* pointer, int64_t size, int flags, const char* source, int line) noexcept {
    (void)flags;
    Debug_Lock();
    MemoryState& m = gMemory;
    if (size < 1) {
        Debug_Locate(source, line);
        Debug_Abort("Invalid Memory Size (%lld)\n", static_cast<long long>(size));
    }
    if (!pointer) {
        Debug_Locate(source, line);
        Debug_Abort("No Memory address to free (%lld / %lld)\n", static_cast<long long>(size),
                    static_cast<long long>(Memory_BlockSize(size)));
    }

    // Every address is checked against the range handed out before it is read.
    const uintptr_t callerArea = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t recordAddress = callerArea - MEMORY_FRONT_GUARD - MEMORY_RECORD_SIZE;
    Record* record = reinterpret_cast<Record*>(recordAddress);
    if (callerArea < MEMORY_FRONT_GUARD + MEMORY_RECORD_SIZE || !InRange(recordAddress, sizeof(Record))) {
        PrepareUnsafeReport();
        Debug_Abort("Tracker invalid address <0x%p>\n", static_cast<void*>(record));
    }
    if (record->listed) {
        if (record->next && !InRange(reinterpret_cast<uintptr_t>(record->next), sizeof(Record))) {
            PrepareUnsafeReport();
            Debug_Abort("Tracker next invalid address <0x%p->0x%p>\n", static_cast<void*>(record),
                        static_cast<void*>(record->next));
        }
        if (record->prev && !InRange(reinterpret_cast<uintptr_t>(record->prev), sizeof(Record))) {
            PrepareUnsafeReport();
            Debug_Abort("Tracker prev invalid address <0x%p->0x%p>\n", static_cast<void*>(record),
                        static_cast<void*>(record->prev));
        }
    }
    if (!InRange(reinterpret_cast<uintptr_t>(record->block), MEMORY_FRONT_GUARD)) {
        PrepareUnsafeReport();
        Debug_Abort("Tracker pointer invalid address <0x%p->0x%p>\n", static_cast<void*>(record),
                    static_cast<void*>(record->block));
    }
    if (record->listed) {
        // Null links mark the newest and the oldest record; a record without a newer one must
        // be the head of the list.
        if (record->next && record->next->prev != record) {
            PrepareUnsafeReport();
            Debug_Abort("Tracker next invalid link <0x%p->0x%p->0x%p>\n", static_cast<void*>(record),
                        static_cast<void*>(record->next), static_cast<void*>(record->next->prev));
        }
        if (record->prev && record->prev->next != record) {
            PrepareUnsafeReport();
            Debug_Abort("Tracker prev invalid link <0x%p->0x%p->0x%p>\n", static_cast<void*>(record),
                        static_cast<void*>(record->prev), static_cast<void*>(record->prev->next));
        }
        if (!record->prev && m.newest != record) {
            PrepareUnsafeReport();
            Debug_Abort("Tracker prev invalid link <0x%p->0x%p->0x%p>\n", static_cast<void*>(record),
                        static_cast<void*>(nullptr), static_cast<void*>(m.newest));
        }
    }

    char* block = static_cast<char*>(pointer) - MEMORY_FRONT_GUARD;
    if (record->size != size || record->block != block) {
        ListBlocks();
        Debug_Locate(source, line);
        Debug_Abort("Memory tracking mismatch (%lld / %lld) [0x%p / 0x%p]\n", static_cast<long long>(size),
                    static_cast<long long>(record->size), static_cast<void*>(block),
                    static_cast<void*>(record->block));
    }

    // Sizes are equal to a size that was allocated, so the arithmetic below is safe.
    const int64_t area = RoundUp4(size);
    if (!InRange(reinterpret_cast<uintptr_t>(block),
                 static_cast<uintptr_t>(MEMORY_FRONT_GUARD + area + MEMORY_REAR_GUARD + kTail))) {
        ListBlocks();
        Debug_Locate(source, line);
        Debug_Abort("Invalid memory address (%lld) <From:0x%p To:0x%p>\n", static_cast<long long>(size),
                    static_cast<void*>(block), static_cast<void*>(block + size));
    }
    unsigned char guard[kGuardBytes];
    Memory_GuardBytes(reinterpret_cast<uintptr_t>(block), guard);
    const auto* front = reinterpret_cast<const unsigned char*>(block);
    const auto* rear = reinterpret_cast<const unsigned char*>(block) + MEMORY_FRONT_GUARD + area;
    int before = 0;
    int after = 0;
    for (int i = 0; i < kGuardBytes; ++i) {
        bool damaged = false;
        for (int k = i; k < MEMORY_FRONT_GUARD; k += kGuardBytes) damaged = damaged || front[k] != guard[i];
        before += damaged;
        after += rear[i] != guard[i];
    }
    if (before || after) {
        Debug_Print("Memory corrupt (%lld) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size),
                    pointer, before, after, kGuardBytes);
        // The 8 bytes from 4 before the caller's area, and from the rear guard on.
        if (before) PrintGuardBytes("Prior corruption:", front + MEMORY_FRONT_GUARD - kGuardBytes);
        if (after) PrintGuardBytes("After corruption:", rear);
        ListBlocks();
        Debug_Locate(source, line);
        Debug_Abort("Memory corrupt (%lld) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size),
                    pointer, before, after, kGuardBytes);
    }

    if (record->listed) {
        if (record->prev)
            record->prev->next = record->next;
        else
            m.newest = record->next;
        if (record->next) record->next->prev = record->prev;
    }
    --m.blocks;
    m.bytes -= Memory_BlockSize(size);
    // The size equals the recorded one, so this is the choice the allocation made.
    const bool mapped = IsMapped(size);
    if (mapped && --m.mappedBlocks == 0) m.mapped = Span{};
    Debug_Unlock();

    // Unlinked and uncounted: the block is this thread's alone now. Mapped pages go back to
    // the kernel, which clears them before anyone sees them again.
    if (mapped) {
        UnmapBlock(record, HeapSize(size));
    } else {
        std::memset(record, 0, HeapSize(size));
        std::free(record);
    }
    return nullptr;
}
