// List accelerator: per bucket the lowest recorded key and its node, plus the last recorded
// pair, which serves searches just above the most recent insertion.
#include "runtime/listaccel.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/thread.h"

// Class tag checked on every entry point; through kCoreSource it also names the source for the
// memory and mutex calls.
extern const char ListAcceleratorClass[] = "lista";
static const char* const kCoreSource = ListAcceleratorClass;

namespace {

// One slice of the key range. counter counts every Record that landed here since the last clear,
// duplicates included. key and node hold the lowest of those keys and its node.
struct Bucket {
    void* node;  // null: empty
    uint32_t key;
    int counter;
};

}  // namespace

// MEMORY_NEW zero-fills this, so a new accelerator has no buckets, width 0 and enabled 0. Only
// ClearBuckets sets enabled, and it runs whenever buckets are made or reset.
struct ListAccelerator {
    ClassHandle classHandle;
    Mutex* mutex;
    int enabled;
    uint32_t lastKey;
    void* lastNode;  // null: no last key
    int bucketCount;
    uint32_t width;
    Bucket* buckets;
};
CORE_TAG_FIRST(ListAccelerator);

namespace {

int64_t BucketBytes(int count) { return static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(Bucket)); }

void ClearBuckets(ListAccelerator* a) {
    a->lastKey = 0;
    a->lastNode = nullptr;
    // Zeroing empties every bucket: a null node marks it empty, and the counters restart at 0.
    if (a->buckets) std::memset(a->buckets, 0, static_cast<size_t>(BucketBytes(a->bucketCount)));
    a->enabled = 1;
}

void MakeBuckets(ListAccelerator* a, int count) {
    // Frees the old buckets first, so every recorded node and the last pair are forgotten.
    if (a->buckets) MEMORY_FREE(a->buckets, BucketBytes(a->bucketCount));
    a->buckets = static_cast<Bucket*>(MEMORY_ALLOC(BucketBytes(count)));
    a->bucketCount = count;
    // Example: 5 buckets give width 858993459; the top key 4294967295 then divides to 5, which
    // BucketOf clamps to 4.
    a->width = 4294967295u / static_cast<uint32_t>(count);
    ClearBuckets(a);
}

// Only called with buckets present, so the width is never 0.
inline int BucketOf(const ListAccelerator* a, uint32_t key) {
    // The quotient can pass the last index at the top of the range: with 65536 buckets the width
    // is 65535, so every key from 4294836225 up lands in bucket 65535.
    const uint32_t index = key / a->width;
    const uint32_t top = static_cast<uint32_t>(a->bucketCount - 1);
    return static_cast<int>(index < top ? index : top);
}

}  // namespace

int ListAccelerator_Create(ListAccelerator** accelerator) noexcept {
    CORE_CHECK_POINTER(accelerator);
    ListAccelerator* created = MEMORY_NEW(ListAccelerator, ListAcceleratorClass);
    Mutex_Create(&created->mutex);
    *accelerator = created;
    return 1;
}

void ListAccelerator_Delete(ListAccelerator** accelerator) noexcept {
    CORE_CHECK_POINTER(accelerator);
    ListAccelerator* a = *accelerator;
    if (!a) return;
    CORE_CHECK_CLASS(a, ListAcceleratorClass);
    if (a->buckets) MEMORY_FREE(a->buckets, BucketBytes(a->bucketCount));
    Mutex_Delete(&a->mutex);
    MEMORY_FREE(a, static_cast<int64_t>(sizeof(ListAccelerator)));
    *accelerator = nullptr;
}

int ListAccelerator_SetBuckets(ListAccelerator* accelerator, int buckets) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    // Clamps before taking the lock. Any call, even with the current count, rebuilds and empties
    // the buckets.
    if (buckets < 6) buckets = LISTACCEL_MIN_BUCKETS;
    if (buckets > 65535) buckets = LISTACCEL_MAX_BUCKETS;
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    MakeBuckets(accelerator, buckets);
    return 1;
}

int ListAccelerator_Reset(ListAccelerator* accelerator) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    // Enabled without buckets would divide by a zero width.
    if (!accelerator->buckets) MakeBuckets(accelerator, LISTACCEL_MIN_BUCKETS);
    else ClearBuckets(accelerator);
    return 1;
}

int ListAccelerator_Record(ListAccelerator* accelerator, uint32_t key, void* node) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    // Checked before locking, since a null node would read as an empty bucket.
    if (!node) CORE_ABORT("NULL handle passed to accelerator [%.8X]\n", key);
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    ListAccelerator* a = accelerator;
    if (!a->enabled || !a->buckets) return 0;
    // The last pair is replaced on every record, even when the key is not the lowest in its
    // bucket.
    a->lastKey = key;
    a->lastNode = node;
    Bucket& bucket = a->buckets[BucketOf(a, key)];
    ++bucket.counter;
    // Strict less-than: a repeated lowest key keeps the node recorded first.
    if (!bucket.node || key < bucket.key) {
        bucket.node = node;
        bucket.key = key;
    }
    return 1;
}

int ListAccelerator_Seek(ListAccelerator* accelerator, uint32_t key, void** node) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    CORE_CHECK_POINTER(node);
    *node = nullptr;
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    const ListAccelerator* a = accelerator;
    if (!a->enabled || !a->buckets) return 0;
    // Walks down from the key's own bucket. The first bucket whose lowest key lies strictly below
    // key answers, since lower buckets hold only smaller keys.
    for (int i = BucketOf(a, key); i >= 0; --i) {
        const Bucket& bucket = a->buckets[i];
        if (!bucket.node || bucket.key >= key) continue;
        // The last pair wins when it lies between that bucket's lowest key and key. Example:
        // record 100 as A, then 500 as B, both in bucket 0. Seek(600) gives B, Seek(300) gives A,
        // and Seek(100) fails.
        const bool lastCloser = a->lastNode && a->lastKey < key && a->lastKey > bucket.key;
        *node = lastCloser ? a->lastNode : bucket.node;
        return 1;
    }
    return 0;
}

int ListAccelerator_GetBuckets(ListAccelerator* accelerator) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    return accelerator->bucketCount;
}

int ListAccelerator_GetBucket(ListAccelerator* accelerator, uint32_t key) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    return accelerator->buckets ? BucketOf(accelerator, key) : -1;
}

int ListAccelerator_GetBucketCount(ListAccelerator* accelerator, int bucket) noexcept {
    CORE_CHECK_CLASS(accelerator, ListAcceleratorClass);
    MutexGuard guard(accelerator->mutex, kCoreSource, __LINE__);
    if (!accelerator->buckets || bucket < 0 || bucket >= accelerator->bucketCount) return -1;
    return accelerator->buckets[bucket].counter;
}
