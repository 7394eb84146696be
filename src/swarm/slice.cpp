// Slice queues: a doubly linked order list, each slice also linked to the other slices of its
// piece (in queue order), and two chained hash tables beside them: slices by (index, begin,
// length) and pieces by index. Nodes and piece records come from pools; removed ones wait on
// the queue's own spare lists for reuse, because handing a member back to a pool looks it up
// in the pool's fixed table of chains, which costs more the longer the queue has been.
#include "swarm/slice.h"

#include <atomic>
#include <cstring>

#include "content/content.h"
#include "runtime/memory.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "swarm/base.h"

// Class tag of every queue: each entry point checks it with CORE_CHECK_CLASS, and
// SliceQueue_Delete clears it before the memory is freed.
extern const char SliceQueueClass[] = "BASE\\slice";
// Tag of a live node: GiveNode clears it, so CheckNode and SliceQueue_RemoveNode can tell a
// removed node from a queued one.
extern const char SliceNodeClass[] = "SliceStruct";
// Source name passed to the pools and to every MutexGuard in the queue's functions.
static const char* const kCoreSource = SliceQueueClass;

namespace {
// Starting chunk size of the node pool; TakeNode also uses it as the lower bound when it sizes
// chunks by queue length.
constexpr int kNodesPerChunk = 10;
constexpr int kPiecesPerChunk = 10;
// A long queue takes nodes in larger chunks (a quarter of its length, up to this many), so
// that filling it is not one tracked allocation per ten slices.
constexpr int kMaxNodesPerChunk = 1024;
// Size of a table at its first growth; sizes stay powers of two because a bucket is chosen by
// masking the hash with the bucket count minus one.
constexpr int kFirstBuckets = 16;
}  // namespace

struct SlicePiece;

// One queued request, on three lists at once: queue order (prev/next), its piece's chain
// (piecePrev/pieceNext) and a hash chain (hashNext); Unlink must detach it from all three.
struct SliceNode {
    ClassHandle classHandle;
    // Set by Insert; CheckNode and SliceQueue_RemoveNode compare it, so a node of one queue is not
    // accepted by another.
    SliceQueue* owner;
    SliceNode* prev;       // queue order
    SliceNode* next;
    SliceNode* piecePrev;  // the slices of the same piece, in queue order
    SliceNode* pieceNext;
    SliceNode* hashNext;
    SlicePiece* piece;
    int index;
    int begin;
    int length;
    // 0 or 1; Insert leaves it at the zero TakeNode gave it, and every change also moves sentCount
    // so that the two stay in step.
    int sent;
};
CORE_TAG_FIRST(SliceNode);

// The queued slices of one piece.
struct SlicePiece {
    // First and last slice of the piece in queue order: Insert searches backwards from tail,
    // SliceQueue_FindPiece returns head.
    SliceNode* head;
    SliceNode* tail;
    SlicePiece* hashNext;
    int index;
    // Slices in the chain; when Unlink brings it to 0 the record leaves the piece table and is
    // parked for reuse.
    int count;
};

// The mutex guards every field; count and sentCount are atomics only so that SliceQueue_Count,
// SliceQueue_SentCount and SliceQueue_IsEmpty can read them without it.
struct SliceQueue {
    ClassHandle classHandle;
    Mutex* mutex;
    SliceNode* head;
    SliceNode* tail;
    std::atomic<int> count;      // read without the lock
    std::atomic<int> sentCount;  // read without the lock
    Base* base;
    Pool* nodes;
    Pool* pieces;
    SliceNode* spareNodes;       // removed, linked through next
    SlicePiece* sparePieces;     // linked through hashNext
    SliceNode** sliceBuckets;    // power-of-two sizes; null until the first add
    int sliceBucketCount;
    SlicePiece** pieceBuckets;
    int pieceBucketCount;
    // Piece records in pieceBuckets; Insert grows that table from this number.
    int pieceEntries;
    uint64_t seed;               // keeps the bucket of a request unguessable for a peer
    // Sum of the lengths of the queued slices, added by Insert and subtracted by Unlink.
    int64_t totalLength;
    // Most slices the queue takes; 0 means no limit (SliceQueue_SetLimit turns negatives into 0).
    int limit;
    // 0: SliceQueue_AddPiece uses the content's slice size.
    int sliceSize;
    int duplicates;              // refused adds; the first of each kind is logged
    int overLimit;
};
CORE_TAG_FIRST(SliceQueue);

namespace {

// Scrambles all 64 bits, so that keys differing only in a few bits end up in unrelated buckets;
// only the low bits of the result pick the bucket.
uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Index goes into the high and begin into the low 32 bits, that word is mixed with the seed, and
// the length is mixed in by a second round; within one queue an equal triple always gives an equal
// hash.
uint64_t SliceHash(const SliceQueue* q, int index, int begin, int length) {
    const uint64_t first = (uint64_t{static_cast<uint32_t>(index)} << 32) | static_cast<uint32_t>(begin);
    return Mix(Mix(first ^ q->seed) ^ static_cast<uint32_t>(length));
}

// The seed's two 32-bit halves are swapped before the xor, so the piece table uses a differently
// keyed hash from the slice table.
uint64_t PieceHash(const SliceQueue* q, int index) {
    return Mix(static_cast<uint32_t>(index) ^ (q->seed >> 32) ^ (q->seed << 32));
}

template <typename T>
void FreeBuckets(T**& buckets, int& bucketCount) {
    // Frees the table and sets its count to 0; the caller's pointer is left as it is.
    if (buckets) MEMORY_FREE(buckets, static_cast<int64_t>(bucketCount) * static_cast<int64_t>(sizeof(T*)));
    bucketCount = 0;
}

// Grows a table to keep at most one entry per bucket on average; next(entry) is its chain
// link and hash(entry) its hash.
template <typename T, typename Hash>
void GrowBuckets(T**& buckets, int& bucketCount, int entries, T* T::*link, Hash hash) {
    // Grows only when the entries outnumber the buckets: with 16 buckets the 17th entry doubles
    // the table to 32, and every existing entry is relinked into its new chain by its hash.
    if (buckets && entries <= bucketCount) return;
    const int grown = buckets ? bucketCount * 2 : kFirstBuckets;
    auto* table = static_cast<T**>(MEMORY_ALLOC(static_cast<int64_t>(grown) * static_cast<int64_t>(sizeof(T*))));
    const uint64_t mask = static_cast<uint64_t>(grown) - 1;
    for (int b = 0; b < bucketCount; ++b) {
        for (T* e = buckets[b]; e;) {
            T* following = e->*link;
            T** slot = &table[hash(e) & mask];
            e->*link = *slot;
            *slot = e;
            e = following;
        }
    }
    FreeBuckets(buckets, bucketCount);
    buckets = table;
    bucketCount = grown;
}

// Only an exact (index, begin, length) match counts: the same index and begin with another length
// is a different slice.
SliceNode* FindSlice(const SliceQueue* q, int index, int begin, int length) {
    if (!q->sliceBuckets) return nullptr;
    const uint64_t bucket = SliceHash(q, index, begin, length) & static_cast<uint64_t>(q->sliceBucketCount - 1);
    for (SliceNode* n = q->sliceBuckets[bucket]; n; n = n->hashNext) {
        if (n->index == index && n->begin == begin && n->length == length) return n;
    }
    return nullptr;
}

SlicePiece* FindPieceEntry(const SliceQueue* q, int index) {
    if (!q->pieceBuckets) return nullptr;
    const uint64_t bucket = PieceHash(q, index) & static_cast<uint64_t>(q->pieceBucketCount - 1);
    for (SlicePiece* p = q->pieceBuckets[bucket]; p; p = p->hashNext) {
        if (p->index == index) return p;
    }
    return nullptr;
}

// The bucket comes from the node's current fields, so Insert and Unlink find the same chain only
// while index, begin and length stay unchanged.
SliceNode** SliceSlot(SliceQueue* q, const SliceNode* n) {
    return &q->sliceBuckets[SliceHash(q, n->index, n->begin, n->length) &
                            static_cast<uint64_t>(q->sliceBucketCount - 1)];
}

SlicePiece** PieceSlot(SliceQueue* q, const SlicePiece* p) {
    return &q->pieceBuckets[PieceHash(q, p->index) & static_cast<uint64_t>(q->pieceBucketCount - 1)];
}

// A zero-filled node; count is the queue's length with it.
SliceNode* TakeNode(SliceQueue* q, int count) {
    // Spare nodes come first; they are zeroed because Insert never sets sent and relies on it
    // starting at 0.
    if (SliceNode* n = q->spareNodes) {
        q->spareNodes = n->next;
        std::memset(static_cast<void*>(n), 0, sizeof *n);
        return n;
    }
    // A quarter of the queue length, kept within 10..1024: count 20 gives 10, count 400 gives 100,
    // count 10000 gives 1024.
    int chunk = count / 4;
    chunk = chunk < kNodesPerChunk ? kNodesPerChunk : chunk > kMaxNodesPerChunk ? kMaxNodesPerChunk : chunk;
    Pool_SetChunkCount(q->nodes, chunk);
    return static_cast<SliceNode*>(POOL_ALLOC(q->nodes, static_cast<int>(sizeof(SliceNode))));
}

void GiveNode(SliceQueue* q, SliceNode* n) {
    n->classHandle = nullptr;  // a stale node pointer then fails its check
    n->owner = nullptr;
    // The node is parked on the queue's own spare list through next; the pool still counts it as
    // handed out.
    n->next = q->spareNodes;
    q->spareNodes = n;
}

SlicePiece* TakePiece(SliceQueue* q) {
    if (SlicePiece* p = q->sparePieces) {
        q->sparePieces = p->hashNext;
        std::memset(static_cast<void*>(p), 0, sizeof *p);
        return p;
    }
    return static_cast<SlicePiece*>(POOL_ALLOC(q->pieces, static_cast<int>(sizeof(SlicePiece))));
}

// Reuses hashNext as the spare-list link, so the record must already be out of the piece table.
void GivePiece(SliceQueue* q, SlicePiece* p) {
    p->hashNext = q->sparePieces;
    q->sparePieces = p;
}

// Inserts a new slice by the order rule. The caller checked that it is not queued.
void Insert(SliceQueue* q, int index, int begin, int length) {
    // The length the queue will have with the new node; both tables are grown before anything is
    // hashed into them.
    const int count = q->count.load(std::memory_order_relaxed) + 1;
    GrowBuckets(q->sliceBuckets, q->sliceBucketCount, count, &SliceNode::hashNext,
                [q](const SliceNode* n) { return SliceHash(q, n->index, n->begin, n->length); });
    SliceNode* n = TakeNode(q, count);
    n->classHandle = SliceNodeClass;
    n->owner = q;
    n->index = index;
    n->begin = begin;
    n->length = length;

    // The first slice of a piece creates its record, growing the piece table for one more entry
    // first.
    SlicePiece* piece = FindPieceEntry(q, index);
    if (!piece) {
        GrowBuckets(q->pieceBuckets, q->pieceBucketCount, q->pieceEntries + 1, &SlicePiece::hashNext,
                    [q](const SlicePiece* p) { return PieceHash(q, p->index); });
        piece = TakePiece(q);
        piece->index = index;
        SlicePiece** slot = PieceSlot(q, piece);
        piece->hashNext = *slot;
        *slot = piece;
        ++q->pieceEntries;
    }
    // The last slice of the piece, in queue order, with a smaller begin.
    SliceNode* after = piece->tail;
    while (after && after->begin >= begin) after = after->piecePrev;
    if (!after) after = q->tail;  // none: the tail, which is also the end of the piece's run

    // Example: piece 5 queued with begins 0 and 32768; adding 16384 walks back from 32768 to 0 and
    // goes right after it in the queue and in the chain. Adding 0 then finds no smaller begin and
    // goes to the queue tail, at the end of the chain.
    n->prev = after;
    n->next = after ? after->next : nullptr;
    if (n->next) n->next->prev = n;
    else q->tail = n;
    if (after) after->next = n;
    else q->head = n;

    // In the piece's chain: right after `after` when it is of this piece, else at its end.
    SliceNode* pieceAfter = after && after->piece == piece ? after : piece->tail;
    // The chain stays in queue order: after `after` when that is one of the piece's slices, else
    // at the chain's end, which is also the queue's end.
    n->piecePrev = pieceAfter;
    n->pieceNext = pieceAfter ? pieceAfter->pieceNext : nullptr;
    if (n->pieceNext) n->pieceNext->piecePrev = n;
    else piece->tail = n;
    if (pieceAfter) pieceAfter->pieceNext = n;
    else piece->head = n;
    n->piece = piece;
    ++piece->count;

    SliceNode** slot = SliceSlot(q, n);
    n->hashNext = *slot;
    *slot = n;
    q->totalLength += length;
    // Relaxed store under the mutex; a lock-free reader may still see the old length.
    q->count.store(count, std::memory_order_relaxed);
}

// Precondition: n is queued in q; the chain walks below stop only when they reach it. Detaches it
// from queue order, its piece chain and its hash chain, updates the totals and parks it.
void Unlink(SliceQueue* q, SliceNode* n) {
    if (n->prev) n->prev->next = n->next;
    else q->head = n->next;
    if (n->next) n->next->prev = n->prev;
    else q->tail = n->prev;

    SlicePiece* piece = n->piece;
    if (n->piecePrev) n->piecePrev->pieceNext = n->pieceNext;
    else piece->head = n->pieceNext;
    if (n->pieceNext) n->pieceNext->piecePrev = n->piecePrev;
    else piece->tail = n->piecePrev;
    if (--piece->count == 0) {
        // The record leaves the table before GivePiece, which overwrites hashNext with the
        // spare-list link.
        SlicePiece** link = PieceSlot(q, piece);
        while (*link != piece) link = &(*link)->hashNext;
        *link = piece->hashNext;
        --q->pieceEntries;
        GivePiece(q, piece);
    }

    // The node's own bucket is recomputed from its fields, which GiveNode leaves unchanged.
    SliceNode** link = SliceSlot(q, n);
    while (*link != n) link = &(*link)->hashNext;
    *link = n->hashNext;

    q->totalLength -= n->length;
    // A sent node also leaves sentCount, keeping it equal to the number of queued nodes with sent
    // set.
    if (n->sent) q->sentCount.fetch_sub(1, std::memory_order_relaxed);
    q->count.fetch_sub(1, std::memory_order_relaxed);
    GiveNode(q, n);
}

// Caller holds the mutex. Parks every node and piece record at once instead of unlinking each; the
// spare lists keep them for the next Insert.
void ClearLocked(SliceQueue* q) {
    for (SliceNode* n = q->head; n;) {
        SliceNode* following = n->next;
        GiveNode(q, n);
        n = following;
    }
    // Piece records are reached through the table, the only structure that links all of them.
    for (int b = 0; b < q->pieceBucketCount; ++b) {
        for (SlicePiece* p = q->pieceBuckets[b]; p;) {
            SlicePiece* following = p->hashNext;
            GivePiece(q, p);
            p = following;
        }
    }
    // The tables go too: a queue that was long once should not keep its buckets.
    FreeBuckets(q->sliceBuckets, q->sliceBucketCount);
    FreeBuckets(q->pieceBuckets, q->pieceBucketCount);
    q->head = nullptr;
    q->tail = nullptr;
    q->pieceEntries = 0;
    q->totalLength = 0;
    q->count.store(0, std::memory_order_relaxed);
    q->sentCount.store(0, std::memory_order_relaxed);
}

// A limit of 0 is never full; with limit 4 and count 3, adding 1 fits and adding 2 does not.
bool Full(const SliceQueue* q, int adding) {
    return q->limit > 0 && q->count.load(std::memory_order_relaxed) + adding > q->limit;
}

// Every refusal is counted, only the first is logged; SliceQueue_Delete reports the total.
void NoteFull(SliceQueue* q, int index, int begin, int length) {
    if (q->overLimit++ == 0) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Slice queue full (%d) - refused [%d:%d:%d]", q->limit, index,
                      begin, length);
    }
}

// Guards caller-given node pointers: the tag fails for a node GiveNode parked, the owner check for
// a node of another queue.
void CheckNode(const SliceQueue* q, const SliceNode* n) {
    CORE_CHECK_RECORD(n, SliceNodeClass);
    CORE_ASSERT(n->owner == q, "Slice [%p] belongs to another queue\n", static_cast<const void*>(n));
}

// SliceQueue_SetBase must come before SliceQueue_AddPiece and SliceQueue_IsValidRequest, which
// need the content.
Content* ContentOf(const SliceQueue* q) {
    CORE_ASSERT(q->base != nullptr, "Slice queue [%p] has no Base\n", static_cast<const void*>(q));
    return Base_GetContent(q->base);
}

}  // namespace

int SliceQueue_Create(SliceQueue** queue) noexcept {
    CORE_CHECK_POINTER(queue);
    SliceQueue* q = MEMORY_NEW(SliceQueue, SliceQueueClass);
    Mutex_Create(&q->mutex);
    Pool_Create(&q->nodes, kCoreSource, __LINE__);
    Pool_SetMemberSize(q->nodes, static_cast<int>(sizeof(SliceNode)));
    Pool_SetChunkCount(q->nodes, kNodesPerChunk);
    Pool_Create(&q->pieces, kCoreSource, __LINE__);
    Pool_SetMemberSize(q->pieces, static_cast<int>(sizeof(SlicePiece)));
    Pool_SetChunkCount(q->pieces, kPiecesPerChunk);
    // When no secure random value is available, the seed is mixed from the queue's address and the
    // clock, so two queues still hash differently.
    if (!Random_Secure(&q->seed, sizeof q->seed)) {
        q->seed = Mix(reinterpret_cast<uintptr_t>(q) ^ static_cast<uint64_t>(Clock_Precise() * 1e9));
    }
    *queue = q;
    return 1;
}

// A null *queue is left alone. The queue is emptied under its mutex, and the pools are reset and
// deleted before the mutex itself goes.
void SliceQueue_Delete(SliceQueue** queue) noexcept {
    CORE_CHECK_POINTER(queue);
    SliceQueue* q = *queue;
    if (!q) return;
    CORE_CHECK_CLASS(q, SliceQueueClass);
    {
        MutexGuard lock(q->mutex, kCoreSource, __LINE__);
        ClearLocked(q);
        const int left = q->count.load(std::memory_order_relaxed);
        if (left != 0) Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Member list count not empty (%d)", left);
        if (q->duplicates > 1 || q->overLimit > 1) {
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Slice queue refused %d duplicate and %d over-limit requests",
                          q->duplicates, q->overLimit);
        }
        // The spare members are still handed out as far as the pools know.
        Pool_Reset(q->nodes);
        Pool_Reset(q->pieces);
        Pool_Delete(&q->nodes);
        Pool_Delete(&q->pieces);
    }
    // Only after the guard's scope has released the mutex.
    Mutex_Delete(&q->mutex);
    q->classHandle = nullptr;
    MEMORY_FREE(q, static_cast<int64_t>(sizeof(SliceQueue)));
    *queue = nullptr;
}

int SliceQueue_SetBase(SliceQueue* queue, Base* base) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    CORE_CHECK_POINTER(base);
    Base_GetContent(base);   // checks the Base's tag
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    // A second call stops the process, even with the same Base.
    if (queue->base) CORE_ABORT("Parent handle already set\n");
    queue->base = base;
    return 1;
}

Base* SliceQueue_GetBase(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    return queue->base;
}

int SliceQueue_SetLimit(SliceQueue* queue, int limit) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    // Negative values become 0, which Full reads as no limit.
    queue->limit = limit < 0 ? 0 : limit;
    return 1;
}

int SliceQueue_GetLimit(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    return queue->limit;
}

int SliceQueue_SetSliceSize(SliceQueue* queue, int size) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    // 0 is accepted and makes SliceQueue_AddPiece fall back to the content's slice size; any other
    // value outside the content bounds is refused with the old size kept.
    if (size != 0 && (size < CONTENT_MIN_SLICE_SIZE || size > CONTENT_MAX_SLICE_SIZE)) return 0;
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    queue->sliceSize = size;
    return 1;
}

// Ceiling division: a 40000-byte piece with 16384-byte slices gives 2 + 1 = 3; a non-positive
// length or size gives 0.
int SliceQueue_SliceCount(int pieceLength, int sliceSize) noexcept {
    if (pieceLength < 1 || sliceSize < 1) return 0;
    return pieceLength / sliceSize + (pieceLength % sliceSize ? 1 : 0);
}

// Slice 2 of a 40000-byte piece with 16384-byte slices: begin 32768, length 40000 % 16384 = 7232.
// When the size divides the piece evenly, number never reaches pieceLength / sliceSize, so every
// slice gets the full size.
int SliceQueue_SliceAt(int pieceLength, int sliceSize, int number, int* begin, int* length) noexcept {
    CORE_CHECK_POINTER(begin);
    CORE_CHECK_POINTER(length);
    if (number < 0 || number >= SliceQueue_SliceCount(pieceLength, sliceSize)) return 0;
    *begin = number * sliceSize;   // below pieceLength, so it fits
    *length = number == pieceLength / sliceSize ? pieceLength % sliceSize : sliceSize;
    return 1;
}

// The duplicate check runs before the limit check, so a duplicate sent to a full queue is reported
// as a duplicate; refusal may be null.
int SliceQueue_Add(SliceQueue* queue, int index, int begin, int length, int* refusal) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    if (refusal) *refusal = SLICE_REFUSED_NONE;
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    if (FindSlice(queue, index, begin, length)) {
        if (queue->duplicates++ == 0) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Duplicate request made [%d:%d:%d]", index, begin, length);
        }
        if (refusal) *refusal = SLICE_REFUSED_DUPLICATE;
        return 0;
    }
    if (Full(queue, 1)) {
        NoteFull(queue, index, begin, length);
        if (refusal) *refusal = SLICE_REFUSED_FULL;
        return 0;
    }
    Insert(queue, index, begin, length);
    return 1;
}

// Queues the piece's slices that are not queued yet. Under a limit it counts the missing ones
// first, so the piece goes in whole or not at all.
int SliceQueue_AddPiece(SliceQueue* queue, int index) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    Content* content = ContentOf(queue);
    // An index outside the content gives 0 slices and the call returns 0 with nothing queued.
    const int pieceLength = Content_GetPieceSize(content, index);   // 0 outside the content
    const int sliceSize = queue->sliceSize ? queue->sliceSize : Content_GetSliceSize(content);
    const int slices = SliceQueue_SliceCount(pieceLength, sliceSize);
    if (slices == 0) return 0;
    // Example: limit 10, count 8, a 3-slice piece with 1 slice already queued: missing is 2, 8 + 2
    // fits, and only those two are inserted.
    if (queue->limit > 0) {
        int missing = 0;
        for (int i = 0; i < slices; ++i) {
            int begin = 0;
            int length = 0;
            SliceQueue_SliceAt(pieceLength, sliceSize, i, &begin, &length);
            if (!FindSlice(queue, index, begin, length)) ++missing;
        }
        if (Full(queue, missing)) {
            NoteFull(queue, index, 0, pieceLength);
            return 0;
        }
    }
    for (int i = 0; i < slices; ++i) {
        int begin = 0;
        int length = 0;
        SliceQueue_SliceAt(pieceLength, sliceSize, i, &begin, &length);
        if (!FindSlice(queue, index, begin, length)) Insert(queue, index, begin, length);
    }
    return 1;
}

// Looks the slice up by value; 0 when it is not queued.
int SliceQueue_Remove(SliceQueue* queue, int index, int begin, int length) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    SliceNode* n = FindSlice(queue, index, begin, length);
    if (!n) return 0;
    Unlink(queue, n);
    return 1;
}

// Unlike SliceQueue_Next or SliceQueue_Get, a parked or foreign node makes this return 0 instead
// of failing a check.
int SliceQueue_RemoveNode(SliceQueue* queue, SliceNode* node) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    if (!node) return 0;
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    // A removed node keeps its pool slot with the tag cleared until it is handed out again.
    if (node->classHandle != SliceNodeClass || node->owner != queue) return 0;
    Unlink(queue, node);
    return 1;
}

int SliceQueue_Clear(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    ClearLocked(queue);
    return 1;
}

// Gives the piece's first queued slice in queue order; 0 and a null node when none of its slices
// is queued.
int SliceQueue_FindPiece(SliceQueue* queue, int index, SliceNode** node) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    CORE_CHECK_POINTER(node);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    const SlicePiece* piece = FindPieceEntry(queue, index);
    *node = piece ? piece->head : nullptr;
    return *node ? 1 : 0;
}

int SliceQueue_Find(SliceQueue* queue, int index, int begin, int length, SliceNode** node) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    CORE_CHECK_POINTER(node);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    *node = FindSlice(queue, index, begin, length);
    return *node ? 1 : 0;
}

int SliceQueue_HasPiece(SliceQueue* queue, int index) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    return FindPieceEntry(queue, index) ? 1 : 0;
}

// visit runs while the mutex is held. A node is skipped only when the node before it has the same
// index, so a piece whose slices are not adjacent is visited once per run.
void SliceQueue_ForEachPiece(SliceQueue* queue, void (*visit)(void* context, int index), void* context) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    int last = -1;
    bool first = true;
    for (const SliceNode* node = queue->head; node; node = node->next) {
        if (!first && node->index == last) continue;
        first = false;
        last = node->index;
        visit(context, node->index);
    }
}

SliceNode* SliceQueue_First(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    return queue->head;
}

SliceNode* SliceQueue_Next(SliceQueue* queue, SliceNode* node) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    CheckNode(queue, node);
    return node->next;
}

int SliceQueue_Get(SliceQueue* queue, SliceNode* node, int* index, int* begin, int* length) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    CheckNode(queue, node);
    if (index) *index = node->index;
    if (begin) *begin = node->begin;
    if (length) *length = node->length;
    return 1;
}

int SliceQueue_SetSent(SliceQueue* queue, SliceNode* node, int sent) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    CheckNode(queue, node);
    const int flag = sent ? 1 : 0;
    if (node->sent != flag) {
        node->sent = flag;
        queue->sentCount.fetch_add(flag ? 1 : -1, std::memory_order_relaxed);
    }
    return 1;
}

int SliceQueue_IsSent(SliceQueue* queue, SliceNode* node) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    CheckNode(queue, node);
    return node->sent;
}

// Resumable scan: a null *cursor starts at the head, else the scan continues after it. *walked
// counts visited nodes across calls and the scan stops once it reaches limit. Sent nodes are
// passed over, but the cursor still moves past them; returns null at the end or the limit.
SliceNode* SliceQueue_NextUnsent(SliceQueue* queue, SliceNode** cursor, int limit, int* walked) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    if (*cursor) CheckNode(queue, *cursor);
    for (SliceNode* n = *cursor ? (*cursor)->next : queue->head; n && *walked < limit; n = n->next) {
        ++*walked;
        *cursor = n;
        if (!n->sent) return n;
    }
    return nullptr;
}

// Clears every flag in one pass and sets sentCount to 0 to match.
int SliceQueue_ClearSent(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    for (SliceNode* n = queue->head; n; n = n->next) n->sent = 0;
    queue->sentCount.store(0, std::memory_order_relaxed);
    return 1;
}

// Read without the mutex; it may lag behind an add or remove in progress on another thread.
int SliceQueue_Count(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    return queue->count.load(std::memory_order_relaxed);
}

int SliceQueue_SentCount(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    return queue->sentCount.load(std::memory_order_relaxed);
}

int SliceQueue_IsEmpty(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    return queue->count.load(std::memory_order_relaxed) == 0 ? 1 : 0;
}

// Counts runs of adjacent nodes with the same index, so a piece whose slices are split in two
// places counts twice.
int SliceQueue_CountPieces(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    int runs = 0;
    for (const SliceNode* n = queue->head; n; n = n->next) {
        if (!n->prev || n->prev->index != n->index) ++runs;
    }
    for (SliceNode* n = queue->head; n; n = n->next) n->sent = 0;
    queue->sentCount.store(0, std::memory_order_relaxed);
    return runs;
}

int64_t SliceQueue_TotalLength(SliceQueue* queue) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    return queue->totalLength;
}

// The piece of the head slice; 0 on an empty queue.
int SliceQueue_FirstPiece(SliceQueue* queue, int* index) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    CORE_CHECK_POINTER(index);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    if (!queue->head) return 0;
    *index = queue->head->index;
    return 1;
}

// A request is accepted only when its index is inside the content, its length is
// 1..SLICE_MAX_REQUEST_LENGTH, begin is not negative and the slice ends inside the piece.
int SliceQueue_IsValidRequest(SliceQueue* queue, int index, int begin, int length) noexcept {
    CORE_CHECK_CLASS(queue, SliceQueueClass);
    MutexGuard lock(queue->mutex, kCoreSource, __LINE__);
    Content* content = ContentOf(queue);
    // Unsigned, so that an index of 0x80000000 and above (negative as an int) is refused.
    const int pieces = Content_GetPieceCount(content);
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(pieces < 0 ? 0 : pieces)) return 0;
    if (length <= 0 || length > SLICE_MAX_REQUEST_LENGTH) return 0;
    if (begin < 0) return 0;
    // The end is summed in 64 bits: begin 2147483647 plus length 16384 would wrap as an int and
    // pass the check.
    return int64_t{begin} + length <= int64_t{Content_GetPieceSize(content, index)} ? 1 : 0;
}
