// The piece picker. A pick builds the candidate field word-wise from the asker's bit field,
// our have and wanted bits and the pieces other queues hold, then scans it 64 pieces at a
// time; nothing walks peers x pieces bit by bit. The counts for Scarcity come from the peer
// set through PieceSources.availability.
//
// Locks: `lists` keeps the walks over the partial and priority lists whole against
// Piece_SetPriority from another thread; `logLock` guards the last line. Neither is held
// while calling out (sources, BitPeer_CancelPiece, BitPeer_Close), because those may come
// back here (a closing peer returns its slices through Piece_ReturnSlice).
#include "swarm/piece.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "content/content.h"
#include "runtime/bitfield.h"
#include "runtime/memory.h"
#include "runtime/random.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitpeer.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "swarm/stream.h"

extern const char PieceClass[] = "BASE\\piece";
static const char* const kCoreSource = PieceClass;

struct Piece {
    ClassHandle classHandle;
    int verbose;
    int order;
    int allowInProgress;
    int partialOn;
    int priorityOn;
    int streamPiece;
    Mutex* logLock;
    char lastLog[PIECE_LOG_ROOM];
    int lineCount;
    PieceLogTap tap;
    void* tapUser;
    Mutex* lists;
    SliceQueue* partial;
    SliceQueue* priority;
    uint8_t* counts;         // one per piece, for one Scarcity pick
    uint8_t* scan;           // the candidate bytes, padded to whole 64-bit words
    int size;                // pieces the two buffers above are sized for
    BitField* candidates;
    BitField* reliable;      // pieces reliable sources are fetching, for one pick
    Manager* manager;
    Base* base;
    Content* content;
    PieceSources sources;
    PieceRandom random;
    void* randomUser;
    Random* ownRandom;       // a Base without a Manager (benchmarks) draws from this
};
CORE_TAG_FIRST(Piece);

namespace {

const char* const kOrderNames[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};
constexpr int kOrderCount = 6;

Piece* Checked(Piece* piece) {
    CORE_CHECK_CLASS(piece, PieceClass);
    return piece;
}

void Log(Piece* p, const char* format, ...) TORVA_PRINTF(2, 3);
void Log(Piece* p, const char* format, ...) {
    char line[PIECE_LOG_ROOM];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(line, sizeof line, format, args);
    va_end(args);
    PieceLogTap tap = nullptr;
    void* tapUser = nullptr;
    {
        MutexGuard lock(p->logLock, kCoreSource, __LINE__);
        Text_Copy(p->lastLog, line, sizeof p->lastLog);
        ++p->lineCount;
        tap = p->tap;
        tapUser = p->tapUser;
    }
    if (tap) tap(line, tapUser);
    if (p->verbose) {
        char name[10];
        Text_Copy(name, p->content ? Content_GetName(p->content) : "", sizeof name);
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "%10s: %s", name, line);
    }
}

uint32_t NextRandom(Piece* p) {
    if (p->random) return p->random(p->randomUser);
    if (p->manager) return Random_Next(Manager_GetRandom(p->manager));
    if (!p->ownRandom) {
        Random_Create(&p->ownRandom);
        Random_SeedSecure(p->ownRandom);
    }
    return Random_Next(p->ownRandom);
}

int ScanBytes(int pieces) { return (pieces + 63) / 64 * 8; }

// The candidate field as 64-bit words: bit 63 of word w is piece 64 w (the wire's order).
uint64_t Word(const uint8_t* bytes, int w) {
    uint64_t v;
    std::memcpy(&v, bytes + static_cast<size_t>(w) * 8, sizeof v);
    return __builtin_bswap64(v);
}

constexpr uint64_t kTop = uint64_t{1} << 63;

// The first candidate at or after `from`; -1 when none.
int NextSet(const uint8_t* bytes, int pieces, int from) {
    if (from < 0) from = 0;
    if (from >= pieces) return -1;
    const int words = (pieces + 63) / 64;
    int w = from / 64;
    uint64_t word = Word(bytes, w) & (~uint64_t{0} >> (from % 64));
    while (!word) {
        if (++w >= words) return -1;
        word = Word(bytes, w);
    }
    return w * 64 + __builtin_clzll(word);
}

// The last candidate at or before `from`; -1 when none.
int PrevSet(const uint8_t* bytes, int pieces, int from) {
    if (from >= pieces) from = pieces - 1;
    if (from < 0) return -1;
    int w = from / 64;
    uint64_t word = Word(bytes, w) & (~uint64_t{0} << (63 - from % 64));
    while (!word) {
        if (--w < 0) return -1;
        word = Word(bytes, w);
    }
    return w * 64 + 63 - __builtin_ctzll(word);
}

// The r-th candidate (from 1) counted from piece 0; -1 when there are fewer.
int SelectSet(const uint8_t* bytes, int pieces, int r) {
    const int words = (pieces + 63) / 64;
    for (int w = 0; w < words; ++w) {
        uint64_t word = Word(bytes, w);
        const int bits = __builtin_popcountll(word);
        if (r > bits) {
            r -= bits;
            continue;
        }
        for (;;) {
            const int j = __builtin_clzll(word);
            if (--r == 0) return w * 64 + j;
            word &= ~(kTop >> j);
        }
    }
    return -1;
}

// Calls visit(index) for every candidate in ascending order; visit returns false to stop.
template <typename Visit>
void ForEachSet(const uint8_t* bytes, int pieces, Visit visit) {
    const int words = (pieces + 63) / 64;
    for (int w = 0; w < words; ++w) {
        uint64_t word = Word(bytes, w);
        while (word) {
            const int j = __builtin_clzll(word);
            if (!visit(w * 64 + j)) return;
            word &= ~(kTop >> j);
        }
    }
}

// Clears from the candidates every piece with a slice in the queue.
void ExcludeQueued(BitField* candidates, int pieces, SliceQueue* queue) {
    struct Exclusion {
        BitField* candidates;
        int pieces;
    } exclusion{candidates, pieces};
    SliceQueue_ForEachPiece(
        queue,
        [](void* context, int index) {
            auto* e = static_cast<Exclusion*>(context);
            if (index >= 0 && index < e->pieces) BitField_Clear(e->candidates, index);
        },
        &exclusion);
}

struct QueueVisit {
    BitField* candidates;
    int pieces;
    int busy;   // queues with requests
};

void VisitQueue(void* context, SliceQueue* queue) {
    auto* v = static_cast<QueueVisit*>(context);
    if (!queue || SliceQueue_IsEmpty(queue)) return;
    ++v->busy;
    ExcludeQueued(v->candidates, v->pieces, queue);
}

void Resize(Piece* p, int pieces) {
    if (p->size == pieces && p->counts) return;
    if (p->counts) MEMORY_FREE(p->counts, p->size);
    if (p->scan) MEMORY_FREE(p->scan, ScanBytes(p->size));
    p->size = pieces;
    p->counts = static_cast<uint8_t*>(MEMORY_ALLOC(pieces));
    p->scan = static_cast<uint8_t*>(MEMORY_ALLOC(ScanBytes(pieces)));
    std::memset(p->scan, 0, static_cast<size_t>(ScanBytes(pieces)));
    BitField_SetSize(p->candidates, pieces);
}

// Whether a piece may still be requested at all: one we have, or one the content does not
// want, is dropped from the lists.
bool Needed(Piece* p, int index, int pieces) {
    if (index < 0 || index >= pieces) return false;
    const BitField* wanted = Content_GetWantedBits(p->content);
    return !BitField_Get(Content_GetHaveBits(p->content), index) &&
           (BitField_GetSize(wanted) != pieces || BitField_Get(wanted, index));
}

// Moves the slices of the first piece in the list the connection has into its queue.
// 1 with the piece in *chosen.
int FillFromList(Piece* p, SliceQueue* list, const char* name, const BitField* theirs, SliceQueue* queue,
                 int pieces, int* chosen) {
    if (SliceQueue_IsEmpty(list)) return 0;
    Log(p, "Filling request queue from %s list", name);
    std::vector<int> reported;   // pieces already logged as not available
    std::vector<int> dropped;    // pieces we have or do not want
    int found = -1;
    {
        MutexGuard lock(p->lists, kCoreSource, __LINE__);
        for (SliceNode* node = SliceQueue_First(list); node; node = SliceQueue_Next(list, node)) {
            int index = -1;
            SliceQueue_Get(list, node, &index, nullptr, nullptr);
            if (!Needed(p, index, pieces)) {
                if (dropped.empty() || dropped.back() != index) dropped.push_back(index);
                continue;
            }
            if (theirs && !BitField_Get(theirs, index)) {
                bool seen = false;
                for (int r : reported) seen = seen || r == index;
                if (!seen) reported.push_back(index);
                continue;
            }
            found = index;
            break;
        }
        for (int index : dropped) {
            SliceNode* node = nullptr;
            while (SliceQueue_FindPiece(list, index, &node)) SliceQueue_RemoveNode(list, node);
        }
    }
    for (int index : reported) Log(p, "Piece from %s list not available from peer [%d]", name, index);
    if (found < 0) return 0;

    // The whole piece moves, wherever its slices sit in the list, so that one connection
    // finishes it.
    int moved = 0;
    for (;;) {
        int begin = 0, length = 0;
        {
            MutexGuard lock(p->lists, kCoreSource, __LINE__);
            SliceNode* node = nullptr;
            if (!SliceQueue_FindPiece(list, found, &node)) break;
            SliceQueue_Get(list, node, nullptr, &begin, &length);
            int refusal = SLICE_REFUSED_NONE;
            if (!SliceQueue_Add(queue, found, begin, length, &refusal) && refusal == SLICE_REFUSED_FULL) break;
            if (!SliceQueue_RemoveNode(list, node)) {
                Log(p, "Unable to remove from %s list", name);
                break;
            }
            if (refusal == SLICE_REFUSED_NONE) ++moved;
        }
        Log(p, "Continuing %s request [%d:%d:%d]", name, found, begin, length);
    }
    if (!moved) return 0;
    *chosen = found;
    return 1;
}

// One index by the order mode among the current candidates; -1 for an unknown mode.
int ChooseIndex(Piece* p, int pieces, bool* countsReady) {
    BitField_GetBytes(p->candidates, p->scan, BitField_GetByteCount(p->candidates));
    const int c = BitField_GetCount(p->candidates);
    switch (p->order) {
    case BASE_ORDER_SEQUENTIAL:
    case BASE_ORDER_SEQUENTIAL_RANGED: {
        int start = p->streamPiece;
        if (start < 0) start = 0;
        if (start > pieces - 1) start = pieces - 1;
        int index = NextSet(p->scan, pieces, start);
        if (index < 0) index = NextSet(p->scan, pieces, 0);
        Log(p, "Filling request queue sequentially (%d)", index);
        return index;
    }
    case BASE_ORDER_RANDOM: {
        const uint32_t value = NextRandom(p);
        const int index = c == pieces ? static_cast<int>(value % static_cast<uint32_t>(pieces))
                                      : SelectSet(p->scan, pieces, static_cast<int>(value % static_cast<uint32_t>(c)) + 1);
        Log(p, "Filling request queue randomly (%d)", index);
        return index;
    }
    case BASE_ORDER_BACKWARD: {
        const int index = PrevSet(p->scan, pieces, pieces - 1);
        Log(p, "Filling request queue backward (%d)", index);
        return index;
    }
    case BASE_ORDER_SCARCITY: {
        Log(p, "Filling request queue based on scarcity");
        if (!*countsReady) {
            if (!p->sources.availability || !p->sources.availability(p->sources.user, p->counts, pieces)) {
                std::memset(p->counts, 0, static_cast<size_t>(pieces));
            }
            *countsReady = true;
        }
        Log(p, "Scarcity calculated, selecting index");
        // A count of 0 means the peer set knows nothing of the piece (the asker has it, yet
        // no count says so): such pieces are taken only when no candidate has a count.
        int least = 256, start = -1, hits = 0, most = 0, first = -1;
        const uint8_t* counts = p->counts;
        ForEachSet(p->scan, pieces, [&](int i) {
            const int count = counts[i];
            if (first < 0) first = i;
            if (count > most) most = count;
            if (count == 0) return true;
            if (count < least) {
                least = count;
                start = i;
                hits = 1;
            } else if (count == least) {
                ++hits;
            }
            return true;
        });
        if (first < 0) return -1;
        int index;
        if (hits == 0) {
            least = 0;
            start = first;
            hits = c;
            index = SelectSet(p->scan, pieces, static_cast<int>(NextRandom(p) % static_cast<uint32_t>(c)) + 1);
        } else {
            int r = static_cast<int>(NextRandom(p) % static_cast<uint32_t>(hits)) + 1;
            index = -1;
            ForEachSet(p->scan, pieces, [&](int i) {
                if (i < start || counts[i] != least) return true;
                if (--r == 0) {
                    index = i;
                    return false;
                }
                return true;
            });
        }
        Log(p, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", hits, start, least, most, index,
            index >= 0 ? counts[index] : 0);
        return index;
    }
    default:
        Log(p, "Unknown piece order mode (%d)", p->order);
        return -1;
    }
}

// Takes over a slower connection's queued pieces that the asker has. 1 with the last
// copied piece in *chosen.
int HandOffFrom(Piece* p, BitPeer* asking, const BitField* theirs, SliceQueue* queue, int pieces, int* chosen) {
    Log(p, "Evaluating handoff");
    if (!p->sources.handOffVictim) return 0;
    BitPeer* victim = p->sources.handOffVictim(p->sources.user, asking);
    if (!victim || victim == asking) return 0;
    SliceQueue* theirQueue = BitPeer_GetRequestQueue(victim);
    if (!theirQueue || theirQueue == queue) return 0;
    Stream* stream = BitPeer_GetStream(victim);
    Log(p, "Instructing peer [%.8X] to cancel", stream ? Stream_GetIdentifier(stream) : 0u);

    std::vector<int> copied;   // pieces, in the victim's queue order
    for (SliceNode* node = SliceQueue_First(theirQueue); node; node = SliceQueue_Next(theirQueue, node)) {
        int index = -1, begin = 0, length = 0;
        SliceQueue_Get(theirQueue, node, &index, &begin, &length);
        if (!Needed(p, index, pieces) || (theirs && !BitField_Get(theirs, index))) continue;
        int refusal = SLICE_REFUSED_NONE;
        if (!SliceQueue_Add(queue, index, begin, length, &refusal) && refusal == SLICE_REFUSED_FULL) break;
        if (copied.empty() || copied.back() != index) copied.push_back(index);
    }
    if (copied.empty()) return 0;
    for (int index : copied) {
        if (!BitPeer_CancelPiece(victim, index)) {
            BitPeer_Close(victim, "Piece handoff", 1);
            break;
        }
    }
    // A closing victim hands back what it still held; none of the taken pieces stays listed.
    for (int index : copied) Piece_RemovePartial(p, index);
    *chosen = copied.back();
    return 1;
}

}  // namespace

int Piece_Create(Piece** piece) noexcept {
    CORE_CHECK_POINTER(piece);
    Piece* p = MEMORY_NEW(Piece, PieceClass);
    p->verbose = 1;
    p->order = BASE_ORDER_SCARCITY;
    p->partialOn = 1;
    p->priorityOn = 1;
    Text_Copy(p->lastLog, "Initialized", sizeof p->lastLog);
    Mutex_Create(&p->logLock);
    Mutex_Create(&p->lists);
    SliceQueue_Create(&p->partial);
    SliceQueue_Create(&p->priority);
    SliceQueue_SetSliceSize(p->partial, SLICE_PEER_SLICE_SIZE);
    SliceQueue_SetSliceSize(p->priority, SLICE_PEER_SLICE_SIZE);
    BitField_Create(&p->candidates);
    BitField_Create(&p->reliable);
    *piece = p;
    return 1;
}

void Piece_Delete(Piece** piece) noexcept {
    CORE_CHECK_POINTER(piece);
    Piece* p = *piece;
    if (!p) return;
    CORE_CHECK_CLASS(p, PieceClass);
    SliceQueue_Delete(&p->partial);
    SliceQueue_Delete(&p->priority);
    BitField_Delete(&p->candidates);
    BitField_Delete(&p->reliable);
    if (p->counts) MEMORY_FREE(p->counts, p->size);
    if (p->scan) MEMORY_FREE(p->scan, ScanBytes(p->size));
    if (p->ownRandom) Random_Delete(&p->ownRandom);
    Mutex_Delete(&p->lists);
    Mutex_Delete(&p->logLock);
    p->classHandle = nullptr;
    MEMORY_FREE(p, static_cast<int64_t>(sizeof(Piece)));
    *piece = nullptr;
}

int Piece_SetBase(Piece* piece, Base* base) noexcept {
    Piece* p = Checked(piece);
    CORE_CHECK_POINTER(base);
    if (p->base) CORE_ABORT("Parent handle already set\n");
    p->base = base;
    p->content = Base_GetContent(base);
    p->manager = Base_GetManager(base);
    SliceQueue_SetBase(p->partial, base);
    SliceQueue_SetBase(p->priority, base);
    return 1;
}

void Piece_SetSources(Piece* piece, const PieceSources* sources) noexcept {
    Piece* p = Checked(piece);
    if (sources) p->sources = *sources;
    else p->sources = PieceSources{};
}

void Piece_SetRandom(Piece* piece, PieceRandom random, void* user) noexcept {
    Piece* p = Checked(piece);
    p->random = random;
    p->randomUser = user;
}

void Piece_SetVerbose(Piece* piece, int verbose) noexcept { Checked(piece)->verbose = verbose ? 1 : 0; }

// An unknown mode is kept (the pick then refuses with a line) but reported as 0.
int Piece_SetOrder(Piece* piece, int mode) noexcept {
    Piece* p = Checked(piece);
    p->order = mode;
    return mode >= 0 && mode < kOrderCount && mode != BASE_ORDER_SCISSOR ? 1 : 0;
}

int Piece_GetOrder(Piece* piece) noexcept { return Checked(piece)->order; }

int Piece_ParseOrder(const char* text, int* mode) noexcept {
    CORE_CHECK_POINTER(mode);
    if (!text) return 0;
    for (int i = 0; i < kOrderCount; ++i) {
        if (Text_EqualNoCase(text, kOrderNames[i])) {
            *mode = i;
            return 1;
        }
    }
    return 0;
}

const char* Piece_OrderName(int mode) noexcept {
    return mode >= 0 && mode < kOrderCount ? kOrderNames[mode] : "Unknown";
}

void Piece_SetStreamPiece(Piece* piece, int index) noexcept { Checked(piece)->streamPiece = index; }

void Piece_SetPriorityList(Piece* piece, int on) noexcept {
    Piece* p = Checked(piece);
    MutexGuard lock(p->lists, kCoreSource, __LINE__);
    p->priorityOn = on ? 1 : 0;
    if (!on) SliceQueue_Clear(p->priority);
}

// Off also empties the list: its pieces become ordinary candidates, and stale entries must
// not come back when it is turned on again.
void Piece_SetPartialList(Piece* piece, int on) noexcept {
    Piece* p = Checked(piece);
    MutexGuard lock(p->lists, kCoreSource, __LINE__);
    p->partialOn = on ? 1 : 0;
    if (!on) SliceQueue_Clear(p->partial);
}

int Piece_GetAllowInProgress(Piece* piece) noexcept { return Checked(piece)->allowInProgress; }

int Piece_Choose(Piece* piece, BitPeer* asking, const BitField* theirs, int usePartial, SliceQueue* queue,
                 int maxPieces, int* chosen, int* fromList) noexcept {
    Piece* p = Checked(piece);
    CORE_CHECK_POINTER(queue);
    CORE_CHECK_POINTER(chosen);
    CORE_CHECK_POINTER(fromList);
    if (!p->content) CORE_ABORT("Piece picker without a Base\n");
    *chosen = -1;
    *fromList = 0;
    if (maxPieces < 1) maxPieces = 1;
    const BitField* have = Content_GetHaveBits(p->content);
    const BitField* wanted = Content_GetWantedBits(p->content);
    const int pieces = BitField_GetSize(have);
    if (pieces <= 0) return 0;
    // The peer's field was checked against the piece count when it arrived; a field of
    // another size here (the content changed under it) is refused rather than trusted.
    if (theirs && BitField_GetSize(theirs) != pieces) return 0;
    Resize(p, pieces);

    BitField* candidates = p->candidates;
    if (theirs) BitField_Copy(candidates, theirs);
    else BitField_SetAll(candidates);
    BitField_Except(candidates, have);
    QueueVisit visit{candidates, pieces, 0};
    if (p->sources.forEachQueue) p->sources.forEachQueue(p->sources.user, queue, VisitQueue, &visit);
    // What the asker already queued is not picked again, nor a piece waiting in a list
    // (another connection takes it from there; no piece is fetched twice).
    ExcludeQueued(candidates, pieces, queue);
    const int usingPartial = p->partialOn && usePartial;
    {
        MutexGuard lock(p->lists, kCoreSource, __LINE__);
        if (usingPartial) ExcludeQueued(candidates, pieces, p->partial);
        if (p->priorityOn) ExcludeQueued(candidates, pieces, p->priority);
    }
    if (BitField_GetSize(wanted) == pieces) BitField_Intersect(candidates, wanted);
    // Pieces a reliable source is fetching are kept aside for the end.
    bool reliableHeld = false;
    if (p->sources.reliableTaken && p->sources.reliableTaken(p->sources.user, p->reliable) &&
        BitField_GetSize(p->reliable) == pieces) {
        BitField_Intersect(p->reliable, candidates);
        BitField_Except(candidates, p->reliable);
        reliableHeld = !BitField_IsEmpty(p->reliable);
    }

    // Queues with requests, list on, the caller's flags (uses the list, is a BitTorrent
    // connection), list length, pieces we have, pieces.
    Log(p, "Choose next (%d or %d:%d/%d/%d) [%d:%d]", visit.busy, p->partialOn, usePartial ? 1 : 0,
        asking ? 1 : 0, SliceQueue_Count(p->partial), BitField_GetCount(have), pieces);

    if (p->priorityOn && FillFromList(p, p->priority, "Priority", theirs, queue, pieces, chosen)) {
        *fromList = 1;
        return 1;
    }
    if (usingPartial && FillFromList(p, p->partial, "Partial", theirs, queue, pieces, chosen)) {
        *fromList = 1;
        return 1;
    }

    if (BitField_IsEmpty(candidates)) {
        if (HandOffFrom(p, asking, theirs, queue, pieces, chosen)) {
            *fromList = 1;
            return 1;
        }
        if (!reliableHeld) return 0;
        // Only pieces reliable sources are fetching are left: this connection fetches them
        // too, and whichever is first completes the piece.
        Log(p, "Joining reliable sources on %d pieces", BitField_GetCount(p->reliable));
        BitField_Copy(candidates, p->reliable);
    }

    bool countsReady = false;
    int built = 0;
    while (built < maxPieces && !BitField_IsEmpty(candidates)) {
        const int index = ChooseIndex(p, pieces, &countsReady);
        if (index < 0 || index >= pieces || !BitField_Get(candidates, index)) {
            if (p->order >= 0 && p->order < kOrderCount) Log(p, "Building full request off index (%d:%d)", index, 0);
            break;
        }
        BitField_Clear(candidates, index);
        if (!SliceQueue_AddPiece(queue, index)) {
            Log(p, "Building full request off index (%d:%d)", index, 0);
            break;
        }
        Piece_RemovePartial(p, index);
        Log(p, "Building full request off index (%d:%d)", index, 1);
        if (built == 0) *chosen = index;
        ++built;
    }
    return built > 0 ? 1 : 0;
}

int Piece_ExcludeBusy(Piece* piece, BitField* field) noexcept {
    Piece* p = Checked(piece);
    CORE_CHECK_POINTER(field);
    const int pieces = BitField_GetSize(field);
    QueueVisit visit{field, pieces, 0};
    if (p->sources.forEachQueue) p->sources.forEachQueue(p->sources.user, nullptr, VisitQueue, &visit);
    return 1;
}

int Piece_HandOff(Piece* piece, SliceQueue* queue) noexcept {
    Piece* p = Checked(piece);
    CORE_CHECK_POINTER(queue);
    if (p->partialOn && p->content) {
        const BitField* have = Content_GetHaveBits(p->content);
        const int pieces = BitField_GetSize(have);
        for (SliceNode* node = SliceQueue_First(queue); node; node = SliceQueue_Next(queue, node)) {
            int index = -1, begin = 0, length = 0;
            SliceQueue_Get(queue, node, &index, &begin, &length);
            if (index < 0 || index >= pieces || BitField_Get(have, index)) continue;
            {
                MutexGuard lock(p->lists, kCoreSource, __LINE__);
                SliceQueue_Add(p->partial, index, begin, length, nullptr);
            }
            Log(p, "Queuing partial request [%d:%d:%d]", index, begin, length);
        }
        int entries = 0, unique = 0;
        {
            MutexGuard lock(p->lists, kCoreSource, __LINE__);
            entries = SliceQueue_Count(p->partial);
            unique = SliceQueue_CountPieces(p->partial);
        }
        const int64_t slice = SLICE_PEER_SLICE_SIZE;
        const int64_t perPiece = SliceQueue_SliceCount(Content_GetPieceLength(p->content), SLICE_PEER_SLICE_SIZE);
        Log(p, "Queue contains %d members (%d unique pieces) (%dk of %dk)", entries, unique,
            static_cast<int>(entries * slice / 1024), static_cast<int>(perPiece * slice * unique / 1024));
    }
    SliceQueue_Clear(queue);
    return 1;
}

int Piece_ReturnSlice(Piece* piece, int index, int begin, int length) noexcept {
    Piece* p = Checked(piece);
    if (!p->partialOn || !p->content) return 0;
    const int pieces = BitField_GetSize(Content_GetHaveBits(p->content));
    if (!Needed(p, index, pieces) || begin < 0 || length <= 0) return 0;
    int added = 0;
    {
        MutexGuard lock(p->lists, kCoreSource, __LINE__);
        added = SliceQueue_Add(p->partial, index, begin, length, nullptr);
    }
    if (added) Log(p, "Queuing partial request [%d:%d:%d]", index, begin, length);
    return added;
}

int Piece_SetPriority(Piece* piece, int index) noexcept {
    Piece* p = Checked(piece);
    if (!p->content) return 0;
    if (!p->priorityOn) {
        MutexGuard lock(p->lists, kCoreSource, __LINE__);
        SliceQueue_Clear(p->priority);
        return 0;
    }
    const BitField* have = Content_GetHaveBits(p->content);
    if (!BitField_HasIndex(have, index)) return 0;
    if (BitField_Get(have, index)) {
        Log(p, "Piece %d already available - skipping priority", index);
        return 0;
    }
    if (SliceQueue_HasPiece(p->priority, index)) {
        Log(p, "Piece %d already in list - skipping priority", index);
        return 1;
    }
    if (p->sources.cancelPiece && p->sources.cancelPiece(p->sources.user, index)) {
        Log(p, "Piece %d already in progress (web) - skipping priority", index);
        return 0;
    }
    int ahead = 0, added = 0;
    {
        MutexGuard lock(p->lists, kCoreSource, __LINE__);
        ahead = SliceQueue_CountPieces(p->priority);
        added = SliceQueue_AddPiece(p->priority, index);
    }
    if (!added) {
        Log(p, "Unable to set priority for piece %d", index);
        return 0;
    }
    // Slices of the piece left in the partial list would be fetched a second time.
    Piece_RemovePartial(p, index);
    Log(p, "Priority set for piece %d (%d other pieces ahead in queue)", index, ahead);
    return 1;
}

int Piece_RemovePartial(Piece* piece, int index) noexcept {
    Piece* p = Checked(piece);
    int removed = 0;
    for (;;) {
        int begin = 0, length = 0;
        {
            MutexGuard lock(p->lists, kCoreSource, __LINE__);
            SliceNode* node = nullptr;
            if (!SliceQueue_FindPiece(p->partial, index, &node)) break;
            SliceQueue_Get(p->partial, node, nullptr, &begin, &length);
            SliceQueue_RemoveNode(p->partial, node);
        }
        Log(p, "Removing partial request [%d:%d:%d]", index, begin, length);
        ++removed;
    }
    return removed ? 1 : 0;
}

SliceQueue* Piece_GetPartialList(Piece* piece) noexcept { return Checked(piece)->partial; }

SliceQueue* Piece_GetPriorityList(Piece* piece) noexcept { return Checked(piece)->priority; }

int Piece_GetLastLog(Piece* piece, char* dst, int room) noexcept {
    Piece* p = Checked(piece);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(p->logLock, kCoreSource, __LINE__);
    return Text_Copy(dst, p->lastLog, room);
}

void Piece_SetLogTap(Piece* piece, PieceLogTap tap, void* user) noexcept {
    Piece* p = Checked(piece);
    MutexGuard lock(p->logLock, kCoreSource, __LINE__);
    p->tap = tap;
    p->tapUser = user;
}
