// The peer wire messages of a Good connection: reading and checking every message, choking
// and interest, requests issued and answered, blocks written and pieces verified, and the
// allowed-fast set.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "content/content.h"
#include "content/scan.h"
#include "runtime/bitfield.h"
#include "runtime/memory.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "swarm/bitpeer.h"
#include "swarm/bitpeer_private.h"
#include "swarm/bufferio.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "swarm/stream.h"
#include "transport/transport.h"

static const char* const kCoreSource = BitPeerClass;

namespace {

uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
}

constexpr const char* kReadNames[] = {"Choke", "Unchoke", "Interested", "Not Interested", "Have",
                                      "BitField", "Request", "Piece", "Cancel", "Port"};

int PieceCount(BitPeer* p) { return p->content ? Content_GetPieceCount(p->content) : 0; }

bool WeHave(BitPeer* p, uint32_t index) {
    return index < static_cast<uint32_t>(PieceCount(p)) &&
           BitField_Get(Content_GetHaveBits(p->content), static_cast<int>(index));
}

bool WeAreComplete(BitPeer* p) {
    BitField* have = Content_GetHaveBits(p->content);
    return BitField_GetSize(have) > 0 && BitField_IsFull(have);
}

bool PeerIsComplete(BitPeer* p) { return BitField_GetSize(p->peerBits) > 0 && BitField_IsFull(p->peerBits); }

// The peer has a piece we want and lack.
bool PeerHasWhatWeLack(BitPeer* p) {
    const int pieces = PieceCount(p);
    if (pieces <= 0 || BitField_IsEmpty(p->peerBits)) return false;
    BitField* have = Content_GetHaveBits(p->content);
    BitField* wanted = Content_GetWantedBits(p->content);
    // Runs after every block: a field kept for it, never one made per call.
    BitField_Copy(p->scratch, p->peerBits);
    BitField_Except(p->scratch, have);
    if (BitField_GetSize(wanted) == pieces) BitField_Intersect(p->scratch, wanted);
    return !BitField_IsEmpty(p->scratch);
}

bool Fail(BitPeer* p, const char* name, uint32_t got, uint32_t want) {
    BitPeer_Log(p, "[Read]  %s (Failed; Message length (%d != %d)", name, static_cast<int>(got),
                static_cast<int>(want));
    return false;
}

bool FailFast(BitPeer* p, const char* name, uint32_t got, uint32_t want) {
    BitPeer_Log(p, "[Read] Fast-%s (Failed; Message length (%d != %d)", name, static_cast<int>(got),
                static_cast<int>(want));
    return false;
}

bool Reject(BitPeer* p, uint32_t index, uint32_t begin, uint32_t length) {
    return Stream_WriteReject(p->stream, static_cast<int>(index), static_cast<int>(begin), static_cast<int>(length)) ||
           !Stream_HasFailed(p->stream);
}

// Every queued request of the peer answered with a Reject (Fast), then the queue emptied; the
// pieces we granted stay when `keepGranted`.
bool RejectSendQueue(BitPeer* p, bool keepGranted) {
    SliceNode* node = SliceQueue_First(p->sends);
    while (node) {
        SliceNode* next = SliceQueue_Next(p->sends, node);
        int index = 0, begin = 0, length = 0;
        SliceQueue_Get(p->sends, node, &index, &begin, &length);
        bool keep = false;
        for (int i = 0; keepGranted && i < p->grantedCount; ++i) keep = keep || p->granted[i] == index;
        if (!keep) {
            if (p->fast && !Reject(p, index, begin, length)) return false;
            SliceQueue_RemoveNode(p->sends, node);
        }
        node = next;
    }
    return true;
}

bool Granted(BitPeer* p, uint32_t index) {
    for (int i = 0; i < p->grantedCount; ++i) {
        if (static_cast<uint32_t>(p->granted[i]) == index) return true;
    }
    return false;
}

bool AllowedFastFromPeer(BitPeer* p, int index) {
    for (int i = 0; i < p->allowedFastCount; ++i) {
        if (p->allowedFast[i].index == index) return true;
    }
    return false;
}

void Average(double* average, double interval) { *average = *average > 0 ? (*average + interval) / 2 : interval; }

// Allowed-fast requests while the peer chokes us.
void TopUpAllowedFast(BitPeer* p) {
    for (int i = 0; i < p->allowedFastCount; ++i) {
        if (SliceQueue_HasPiece(p->requests, p->allowedFast[i].index)) p->allowedFast[i].active = 0;
    }
    const int slice = SLICE_PEER_SLICE_SIZE;
    const double rate = p->host.incomingRate ? p->host.incomingRate(p->host.user) : 0;
    int depth = static_cast<int>(rate * 4 / slice) + 2;
    if (p->received.load() < 4 * slice && depth <= 10) depth = 10;
    if (depth > 50) {
        const int scaled = static_cast<int>(depth * 0.075);
        depth = scaled > 50 ? scaled : 50;
    }
    // Entries already served or useless do not use up the depth: counting them would leave
    // the later entries unasked for good once the first ones are done.
    int room = depth - SliceQueue_Count(p->requests);
    for (int i = 0; i < p->allowedFastCount && room > 0; ++i) {
        BitPeerFastEntry& entry = p->allowedFast[i];
        if (!entry.active) continue;
        // Only pieces we lack and the peer has: anything else is a request it must reject.
        if (WeHave(p, static_cast<uint32_t>(entry.index)) || !BitField_Get(p->peerBits, entry.index)) continue;
        if (SliceQueue_AddPiece(p->requests, entry.index)) {
            p->lastActivity = BitPeer_Now();
            --room;
        }
    }
}

bool Pick(BitPeer* p) {
    if (!p->host.pick) return false;
    if (!p->host.pick(p->host.user, p)) return false;
    p->lastActivity = BitPeer_Now();
    return true;
}

// --- Receiving a block ------------------------------------------------------------------------

// The outcome of a completed piece for this connection's counts: good, corrupt (failed), or
// neither (it could not be checked).
void Judge(BitPeer* p, int index, int good, int failed) {
    const int size = Content_GetPieceSize(p->content, index);
    if (good) {
        ++p->good;
        p->confirmed += size;
        if (p->host.verified) p->host.verified(p->host.user, p, index);
        return;
    }
    ++p->errors;
    if (failed) {
        ++p->corrupt;
        p->corruptBytes += size;
        p->lastCorrupt = index;
        if (p->corruptRetryAllowed && !p->corruptRetry) {
            BitPeer_Log(p, "Building full (3) request off index (%d) on corrupt content", index);
            SliceQueue_AddPiece(p->requests, index);
            p->corruptRetry = 1;
        }
    } else {
        ++p->bad;
        p->discarded += size;
    }
}

void VerifyPiece(BitPeer* p, int index) {
    int failed = 0;
    const int good = Content_AuthenticatePiece(p->content, index, &failed);
    Judge(p, index, good, failed);
}

void NoteResumedCorrupt(BitPeer* p, int index) {
    if (!p->corruptRetry || p->lastCorrupt != index) return;
    BitPeer_Log(p, "Resumed corrupt partial slice now complete");
    p->corruptRetry = 0;
}

// --- Gathering the blocks of a piece ---------------------------------------------------------

constexpr int kBlock = SLICE_PEER_SLICE_SIZE;
constexpr int kHeldBits = 32;  // BitPeerAssembly::held
static_assert(BITPEER_ASSEMBLY_BYTES / kBlock <= kHeldBits, "a window's blocks fit the held bits");

// Bytes of gathering buffers the connections hold, against BITPEER_ASSEMBLY_BUDGET.
std::atomic<int64_t> gAssemblyBytes{0};

int BlockLength(int size, int at) { return size - at < kBlock ? size - at : kBlock; }

BitPeerAssembly* AssemblyOf(BitPeer* p, int index) {
    for (BitPeerAssembly& a : p->assembly) {
        if (a.index == index) return &a;
    }
    return nullptr;
}

// The window is free again; what it held is written or not wanted.
void Forget(BitPeerAssembly& a) {
    a.held = 0;
    a.index = -1;
}

// A connection's first buffer may use the whole budget; its others only its first half, so
// that one fast connection leaves room for the first buffers of others.
bool TakeAssemblyBuffer(BitPeer* p, BitPeerAssembly& a, bool first) {
    if (a.buffer) return true;
    const int pieceLength = Content_GetPieceLength(p->content);
    const int capacity = pieceLength < BITPEER_ASSEMBLY_BYTES ? pieceLength : BITPEER_ASSEMBLY_BYTES;
    if (capacity <= 0) return false;
    const int64_t limit = first ? BITPEER_ASSEMBLY_BUDGET : BITPEER_ASSEMBLY_BUDGET / 2;
    if (gAssemblyBytes.fetch_add(capacity) + capacity > limit) {
        gAssemblyBytes -= capacity;
        return false;
    }
    if (!a.sha && !Sha1_Create(&a.sha)) {
        gAssemblyBytes -= capacity;
        return false;
    }
    a.buffer = static_cast<uint8_t*>(MEMORY_ALLOC(capacity));
    a.capacity = capacity;
    return true;
}

// Writes blocks the window holds, in runs, from its start up to `limit` (a piece offset).
// When a write fails every block still held goes back to the picker and the gathering ends
// (nothing of them is in the files).
bool WriteHeld(BitPeer* p, BitPeerAssembly& a, int limit) {
    const int size = Content_GetPieceSize(p->content, a.index);
    const int blocks = (limit - a.start + kBlock - 1) / kBlock;
    for (int k = 0; k < blocks;) {
        if (!(a.held >> k & 1u)) {
            ++k;
            continue;
        }
        int j = k, end = a.start + k * kBlock;
        while (j < blocks && (a.held >> j & 1u)) end += BlockLength(size, a.start + j++ * kBlock);
        if (!Content_WriteBlock(p->content, a.index, a.start + k * kBlock, a.buffer + k * kBlock, end - a.start - k * kBlock)) {
            ++p->errors;
            BitPeer_Log(p, "Receiver unable to write (%d)", p->errors);
            for (int n = 0; n < kHeldBits && p->host.release; ++n) {
                const int at = a.start + n * kBlock;
                if (a.held >> n & 1u) p->host.release(p->host.user, p, a.index, at, BlockLength(size, at));
            }
            Forget(a);
            return false;
        }
        for (; k < j; ++k) a.held &= ~(1u << k);
    }
    return true;
}

// Ends a gathering: what is held goes to the files, unless the piece is had or sealed
// meanwhile (then it is not needed and must not be written over the checked bytes).
void FinishAssembly(BitPeer* p, BitPeerAssembly& a) {
    if (a.index < 0) return;
    if (!WeHave(p, static_cast<uint32_t>(a.index)) && !Content_IsPieceSealed(p->content, a.index)) {
        WriteHeld(p, a, a.start + a.capacity);
    }
    Forget(a);
}

// Before a slice of a piece being gathered leaves this connection: whoever fetches it next
// finds the blocks held here in the files.
void FinishAssemblyOf(BitPeer* p, int index) {
    if (BitPeerAssembly* a = AssemblyOf(p, index)) FinishAssembly(p, *a);
}

void FinishAssemblies(BitPeer* p) {
    for (BitPeerAssembly& a : p->assembly) FinishAssembly(p, a);
}

// A free window (with a buffer, or one the budget still allows), else the oldest gathering,
// written out to make room; null when the budget allows this connection none.
BitPeerAssembly* StartAssembly(BitPeer* p, int index) {
    BitPeerAssembly* use = nullptr;
    BitPeerAssembly* oldest = nullptr;
    bool first = true;
    for (BitPeerAssembly& a : p->assembly) {
        if (a.buffer) first = false;
        if (a.index < 0 && a.buffer && !use) use = &a;
        if (a.index >= 0 && (!oldest || a.age < oldest->age)) oldest = &a;
    }
    for (BitPeerAssembly& a : p->assembly) {
        if (use) break;
        if (a.index < 0 && TakeAssemblyBuffer(p, a, first)) use = &a;
    }
    if (!use && oldest) {
        FinishAssembly(p, *oldest);
        use = oldest;
    }
    if (!use) return nullptr;
    use->index = index;
    use->start = use->hashed = 0;
    use->held = 0;
    use->age = ++p->assemblyClock;
    Sha1_Reset(use->sha);
    return use;
}

// A piece longer than the window: the run the digest has passed is written and the window
// moves on to the end of it.
bool SlideAssembly(BitPeer* p, BitPeerAssembly& a) {
    const int shift = (a.hashed - a.start) / kBlock;
    if (shift == 0) return true;
    if (!WriteHeld(p, a, a.hashed)) return false;
    const uint32_t rest = a.held >> shift;
    if (rest) {
        const int top = kHeldBits - __builtin_clz(rest);
        std::memmove(a.buffer, a.buffer + shift * kBlock, static_cast<size_t>(top) * kBlock);
    }
    a.held = rest;
    a.start += shift * kBlock;
    return true;
}

// Takes a block of the piece into its window; false when it does not fit (the gathering may
// have ended then: a failed write).
bool Gather(BitPeer* p, BitPeerAssembly& a, int size, int begin, const uint8_t* block, int length) {
    if (begin < a.start || (begin - a.start) % kBlock != 0 || length != BlockLength(size, begin)) return false;
    if (begin + length > a.start + a.capacity && (!SlideAssembly(p, a) || begin + length > a.start + a.capacity)) {
        return false;
    }
    const int k = (begin - a.start) / kBlock;
    // A second copy of a block may differ from the one the digest took: it goes the long way.
    if (a.held >> k & 1u) return false;
    std::memcpy(a.buffer + (begin - a.start), block, static_cast<size_t>(length));
    a.held |= 1u << k;
    // The digest takes the run from the piece's first byte as far as it is here.
    while (a.hashed < size && a.hashed < a.start + a.capacity && (a.held >> ((a.hashed - a.start) / kBlock) & 1u)) {
        const int n = BlockLength(size, a.hashed);
        Sha1_Update(a.sha, a.buffer + (a.hashed - a.start), static_cast<size_t>(n));
        a.hashed += n;
    }
    return true;
}

// The piece came whole through the window: checked by the digest taken on arrival. When all
// of it is in the buffer it is written only if good.
void CompleteAssembly(BitPeer* p, BitPeerAssembly& a) {
    const int index = a.index;
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1_Final(a.sha);
    Sha1_GetDigest(a.sha, digest, sizeof digest);
    int failed = 0, good = 0;
    if (a.start == 0) {
        good = Content_AcceptPieceData(p->content, index, a.buffer, a.hashed, digest, &failed);
        Forget(a);
        if (!good && !failed) {
            // Our disk failed, not the peer: nothing is charged; the piece is picked again.
            ++p->errors;
            BitPeer_Log(p, "Receiver unable to write (%d)", p->errors);
            return;
        }
    } else {
        if (!WriteHeld(p, a, a.hashed)) return;
        Forget(a);
        good = Content_AcceptWrittenPiece(p->content, index, digest, &failed);
    }
    NoteResumedCorrupt(p, index);
    Judge(p, index, good, failed);
}

void ReceiveBlock(BitPeer* p, int index, int begin, const uint8_t* block, int length) {
    if (!SliceQueue_Remove(p->requests, index, begin, length)) {
        ++p->errors;
        BitPeer_Log(p, "Receiver unable to remove from queue (%d)", p->errors);
        p->discarded += length;
        return;
    }
    const double now = BitPeer_Now();
    const double interval = p->lastBlock > 0 ? now - p->lastBlock : 0;
    BitPeerAssembly* a = AssemblyOf(p, index);
    // A piece we have, or one a web seed's verified copy is being written over, takes no block.
    if (WeHave(p, static_cast<uint32_t>(index)) || Content_IsPieceSealed(p->content, index)) {
        BitPeer_Log(p, "Received %d:%d:%d in %.2f secs", index, begin, length, interval);
        p->received += length;
        p->discarded += length;
        BitPeer_Log(p, "Receiver discarding %d bytes", length);
        Average(&p->averageReceive, interval);
        p->lastBlock = p->lastActivity = now;
        if (a) Forget(*a);
        return;
    }
    const int size = Content_GetPieceSize(p->content, index);
    if (!a && begin < BITPEER_ASSEMBLY_BYTES) a = StartAssembly(p, index);
    const bool gathered = a && Gather(p, *a, size, begin, block, length);
    // A block the window cannot take: what it holds goes to the files first, and the piece is
    // checked from there.
    if (a && !gathered) FinishAssembly(p, *a);
    if (!gathered && !Content_WriteBlock(p->content, index, begin, block, length)) {
        // Our disk failed, not the peer: the block goes back to be fetched again, nothing is
        // verified and nothing is charged to the peer.
        ++p->errors;
        BitPeer_Log(p, "Receiver unable to write (%d)", p->errors);
        if (p->host.release) p->host.release(p->host.user, p, index, begin, length);
        return;
    }
    BitPeer_Log(p, "Received %d:%d:%d in %.2f secs", index, begin, length, interval);
    p->received += length;
    Average(&p->averageReceive, interval);
    p->lastBlock = p->lastActivity = now;
    if (gathered) {
        if (a->hashed == size) {
            CompleteAssembly(p, *a);
            return;
        }
        if (SliceQueue_HasPiece(p->requests, index)) return;
        // The rest of the piece comes from elsewhere: what is held goes to the files now.
        FinishAssembly(p, *a);
    }
    if (p->corruptRetry && Content_IsPieceWritten(p->content, index)) NoteResumedCorrupt(p, index);
    // Complete only when no slice of it is still expected here and every block of it is in the
    // content: slices handed out to other connections, or rejected and handed back, are not.
    if (SliceQueue_HasPiece(p->requests, index) || !Content_IsPieceWritten(p->content, index)) return;
    VerifyPiece(p, index);
}

// --- Dispatch ---------------------------------------------------------------------------------

bool Interest(BitPeer* p) { return BitPeer_UpdateInterest(p) != 0; }

bool OnHave(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 5) return Fail(p, "Have", length, 5);
    const uint32_t index = Get32(m + 1);
    const int pieces = PieceCount(p);
    if (index >= static_cast<uint32_t>(pieces)) {
        BitPeer_Log(p, "[Read]  Have (Failed; Index invalid (%u >= %d)", index, pieces);
        return false;
    }
    if (BitField_Get(p->peerBits, static_cast<int>(index))) {
        BitPeer_Log(p, "[Read]  Have (Index already set as having (%u))", index);
        return true;
    }
    BitField_Set(p->peerBits, static_cast<int>(index));
    if (p->closeComplete && PeerIsComplete(p) && WeAreComplete(p)) {
        BitPeer_Log(p, "[Read]  Have (Disconnect; Both peers complete %u)", index);
        return false;
    }
    BitPeer_Log(p, "[Read]  Have (Successful %u, %d left)", index, BitField_GetMissing(p->peerBits));
    return Interest(p);
}

bool OnBitField(BitPeer* p, const uint8_t* m, uint32_t length) {
    const int bytes = BitField_GetByteCount(p->peerBits);
    if (length != static_cast<uint32_t>(bytes) + 1) return Fail(p, "BitField", length - 1, static_cast<uint32_t>(bytes));
    // A peer's pieces only grow, and some clients send their whole bit field again in place of
    // Have messages: a later one is merged, never a reason to close.
    if (BitField_IsEmpty(p->peerBits)) {
        BitField_SetBytes(p->peerBits, m + 1, bytes);
    } else {
        BitField_SetBytes(p->scratch, m + 1, bytes);
        BitField_Combine(p->peerBits, p->scratch);
    }
    if (p->closeComplete && PeerIsComplete(p) && WeAreComplete(p)) {
        BitPeer_Log(p, "[Read]  BitField (Disconnect; Both peers complete)");
        return false;
    }
    BitPeer_Log(p, "[Read]  BitField (Successful; needs %d pieces)", BitField_GetMissing(p->peerBits));
    return Interest(p);
}

bool OnRequest(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 13) return Fail(p, "Request", length, 13);
    const uint32_t index = Get32(m + 1), begin = Get32(m + 5), size = Get32(m + 9);
    const int i = static_cast<int>(index), b = static_cast<int>(begin), n = static_cast<int>(size);
    // Every value is checked before it reaches the bit field or the content.
    const bool valid = index < static_cast<uint32_t>(PieceCount(p)) && begin <= 0x7FFFFFFFu &&
                       size <= 0x7FFFFFFFu && SliceQueue_IsValidRequest(p->sends, i, b, n);
    const char* failure = !valid ? "Not valid" : !p->peerInterested ? "BitPeer not interested"
                                           : !WeHave(p, index)     ? "Not available"
                                                                   : nullptr;
    if (failure) {
        BitPeer_Log(p, "[Read]  Request (Failed; %s %d:%d:%d)", failure, i, b, n);
        if (p->fast) Reject(p, index, begin, size);
        return false;
    }
    if (p->choking && !(p->fast && Granted(p, index))) {
        // A request that crossed our Choke is normal; without Fast it is simply dropped.
        BitPeer_Log(p, "[Read]  Request (Failed; BitPeer is choked %d:%d:%d)", i, b, n);
        return !p->fast || Reject(p, index, begin, size);
    }
    int refusal = SLICE_REFUSED_NONE;
    if (!SliceQueue_Add(p->sends, i, b, n, &refusal)) {
        if (refusal == SLICE_REFUSED_DUPLICATE) {
            ++p->errors;
            BitPeer_Log(p, "[Read]  Request (Failed; Duplicate %d:%d:%d)", i, b, n);
        } else {
            BitPeer_Log(p, "[Read]  Request (Failed; Unable to add %d:%d:%d)", i, b, n);
            // Without Fast a dropped request would be waited for forever: end the connection.
            if (!p->fast) return false;
        }
        return !p->fast || Reject(p, index, begin, size);
    }
    p->lastServed = BitPeer_Now();
    BitPeer_Log(p, "[Read]  Request (Successful %d:%d:%d)", i, b, n);
    return true;
}

bool OnPiece(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length < 9) {
        BitPeer_Log(p, "[Read]  Piece (Failed; Message length (%d < %d)", static_cast<int>(length), 9);
        return false;
    }
    const int index = static_cast<int>(Get32(m + 1)), begin = static_cast<int>(Get32(m + 5));
    const int size = static_cast<int>(length - 9);
    // A block we did not ask for (or no longer ask for: it crossed our Cancel or a hand-off)
    // is dropped; it is a race, not the peer's fault, and no Reject goes back for it.
    if (SliceQueue_IsEmpty(p->requests) || !p->interested || !SliceQueue_HasPiece(p->requests, index)) {
        BitPeer_Log(p, "[Read]  Piece (Failed; Nothing in queue %d %d:%d:%d)", p->errors, index, begin, size);
        p->received += size;
        p->discarded += size;
        return true;
    }
    ++p->piecesSinceUnchoke;
    BitPeer_Log(p, "[Read]  Piece (Successful %d:%d:%d  Left %d:%d)", index, begin, size,
                SliceQueue_Count(p->requests) - 1, SliceQueue_SentCount(p->requests));
    ReceiveBlock(p, index, begin, m + 9, size);
    // A peer whose pieces fail more often than they pass (twice at least) is sending bad data:
    // it goes now, blocked by the close, instead of being fed requests until its error limit.
    if (p->corrupt > p->good && p->corrupt > 1) {
        BitPeer_Log(p, "Corrupt data from peer (%d corrupt, %d good)", p->corrupt, p->good);
        return false;
    }
    return p->state < BITPEER_STATE_FAILURE ? Interest(p) : false;
}

bool OnCancel(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 13) return Fail(p, "Cancel", length, 13);
    const int i = static_cast<int>(Get32(m + 1)), b = static_cast<int>(Get32(m + 5)), n = static_cast<int>(Get32(m + 9));
    // A cancel that crosses the block is normal: it is logged, never counted against the peer.
    if (SliceQueue_Remove(p->sends, i, b, n)) {
        BitPeer_Log(p, "[Read]  Cancel (Success %d:%d:%d)", i, b, n);
        // Fast: every request is answered once; a cancelled one with a Reject.
        return !p->fast || Reject(p, Get32(m + 1), Get32(m + 5), Get32(m + 9));
    }
    BitPeer_Log(p, "[Read]  Cancel (Failed; Unable to remove %d:%d:%d %d [%d])", i, b, n, p->errors,
                SliceQueue_Count(p->sends));
    return true;
}

bool OnReject(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 13) return FailFast(p, "HaveReject", length, 13);
    const int i = static_cast<int>(Get32(m + 1)), b = static_cast<int>(Get32(m + 5)), n = static_cast<int>(Get32(m + 9));
    // The very slice rejected leaves the queue and goes back to the picker; a Reject for a
    // request we cancelled meanwhile is the standard answer to the Cancel.
    if (!SliceQueue_Remove(p->requests, i, b, n)) {
        BitPeer_Log(p, "[Read] Fast-HaveReject (Member %d not active %d:%d)", i, b, n);
        return true;
    }
    BitPeer_Log(p, "[Read] Fast-HaveReject (Successful %d:%d:%d)", i, b, n);
    FinishAssemblyOf(p, i);
    if (p->host.release) p->host.release(p->host.user, p, i, b, n);
    return true;
}

bool OnAllowFast(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 5) return FailFast(p, "HaveAllowFast", length, 5);
    const uint32_t index = Get32(m + 1);
    if (index >= static_cast<uint32_t>(PieceCount(p))) {
        BitPeer_Log(p, "[Read] Fast-AllowFast (Ignored; Index invalid (%u >= %d)", index, PieceCount(p));
        return true;
    }
    const int i = static_cast<int>(index);
    if (!SliceQueue_HasPiece(p->requests, i) && p->allowedFastCount < BITPEER_LIST_LIMIT && !AllowedFastFromPeer(p, i) &&
        !WeHave(p, index)) {
        p->allowedFast[p->allowedFastCount++] = BitPeerFastEntry{i, 1};
    }
    return Interest(p);
}

bool OnSuggest(BitPeer* p, const uint8_t* m, uint32_t length) {
    if (length != 5) return FailFast(p, "Suggest", length, 5);
    const uint32_t index = Get32(m + 1);
    if (index >= static_cast<uint32_t>(PieceCount(p))) return Interest(p);
    const int i = static_cast<int>(index);
    bool listed = false;
    for (int k = 0; k < p->suggestionCount; ++k) listed = listed || p->suggestions[k] == i;
    if (!SliceQueue_HasPiece(p->requests, i) && !listed && p->suggestionCount < BITPEER_LIST_LIMIT) {
        p->suggestions[p->suggestionCount++] = i;
    }
    return Interest(p);
}

bool Dispatch(BitPeer* p, const uint8_t* m, uint32_t length) {
    const double now = BitPeer_Now();
    ++p->messages;
    if (length == 0) {
        if (p->keepAlivePending) {
            p->keepAlivePending = 0;
        } else if (!Stream_WriteKeepAlive(p->stream) && Stream_HasFailed(p->stream)) {
            return false;
        }
        return SliceQueue_IsEmpty(p->requests) ? Interest(p) : true;
    }
    p->lastMessage = now;
    const int id = m[0];
    if (id >= STREAM_SUGGEST && id <= STREAM_ALLOW_FAST && !p->fast) {
        static constexpr const char* kNames[] = {"Suggest", "HaveAll", "HaveNone", "Reject", "AllowFast"};
        BitPeer_Log(p, "[Read] Fast-%s message received when FastExtension is not enabled on the connection",
                    kNames[id - STREAM_SUGGEST]);
        return false;
    }
    switch (id) {
        case STREAM_CHOKE:
            if (length != 1) return Fail(p, kReadNames[id], length, 1);
            if (!p->chokedByPeer && p->lastUnchokeByPeer > 0) p->unchokedByPeerTotal += now - p->lastUnchokeByPeer;
            p->chokedByPeer = 1;
            if (p->fast) return true;   // outstanding requests stay: the peer answers or rejects each
            SliceQueue_ClearSent(p->requests);
            BitPeer_Log(p, "[Read]  Choke (Successful, %d slices in queue, %d received, unchoked total %d secs)",
                        SliceQueue_Count(p->requests), p->piecesSinceUnchoke, static_cast<int>(p->unchokedByPeerTotal));
            if (p->handOffOnChoke) BitPeer_ReleaseRequests(p);
            return true;
        case STREAM_UNCHOKE: {
            if (length != 1) return Fail(p, kReadNames[id], length, 1);
            const bool wasChoked = p->chokedByPeer != 0;
            p->chokedByPeer = 0;
            p->piecesSinceUnchoke = 0;
            p->lastUnchokeByPeer = now;
            BitPeer_Log(p, "[Read]  Unchoke (Successful, %d slices in queue)", SliceQueue_Count(p->requests));
            if (SliceQueue_IsEmpty(p->requests)) return Interest(p);
            // Without Fast a choke dropped every request, so all go again; with Fast the ones
            // sent while choked (allowed-fast pieces) still stand and are not repeated. An
            // Unchoke while unchoked (libtorrent sends them) drops nothing: the blocks would
            // come twice.
            if (!p->fast && wasChoked) SliceQueue_ClearSent(p->requests);
            return BitPeer_SendRequests(p, 1) != 0;
        }
        case STREAM_INTERESTED: {
            if (length != 1) return Fail(p, kReadNames[id], length, 1);
            p->peerInterested = 1;
            int immediate = 0, unchoked = 0, slots = 0;
            if (p->host.unchoke) p->host.unchoke(p->host.user, &immediate, &unchoked, &slots);
            BitPeer_Log(p, "[Read]  Interested (Successful %d:%d:%d)", immediate, unchoked, slots);
            if (immediate && unchoked < slots && p->choking && !BitPeer_SetFlow(p, STREAM_UNCHOKE)) {
                BitPeer_Log(p, "[Read]  Interested (Failed; available unchoke)");
                return false;
            }
            return true;
        }
        case STREAM_NOT_INTERESTED:
            if (length != 1) return Fail(p, kReadNames[id], length, 1);
            p->peerInterested = 0;
            if (p->fast && !RejectSendQueue(p, false)) return false;
            BitPeer_Log(p, "[Read]  Not Interested (Successful)");
            return true;
        case STREAM_HAVE: return OnHave(p, m, length);
        case STREAM_BITFIELD: return OnBitField(p, m, length);
        case STREAM_REQUEST: return OnRequest(p, m, length);
        case STREAM_PIECE: return OnPiece(p, m, length);
        case STREAM_CANCEL: return OnCancel(p, m, length);
        case STREAM_PORT:
            if (length != 3) return Fail(p, kReadNames[id], length, 3);
            BitPeer_Log(p, "[Read]  Port (Successful %d)", m[1] << 8 | m[2]);
            return true;
        case STREAM_SUGGEST: return OnSuggest(p, m, length);
        case STREAM_HAVE_ALL:
            if (length != 1) return FailFast(p, "HaveAll", length, 1);
            BitField_SetAll(p->peerBits);
            if (p->closeComplete && WeAreComplete(p)) {
                BitPeer_Log(p, "[Read]  BitField (Disconnect; Both peers complete)");
                return false;
            }
            BitPeer_Log(p, "[Read]  HaveAll (Successful; needs 0 pieces)");
            return Interest(p);
        case STREAM_HAVE_NONE:
            if (length != 1) return FailFast(p, "HaveNone", length, 1);
            BitField_ClearAll(p->peerBits);
            BitPeer_Log(p, "[Read]  HaveNone (Successful; needs %d pieces)", PieceCount(p));
            return Interest(p);
        case STREAM_REJECT: return OnReject(p, m, length);
        case STREAM_ALLOW_FAST: return OnAllowFast(p, m, length);
        default:
            BitPeer_Log(p, "[Read]  Unknown [%d]", id);
            return false;
    }
}

// One queued request answered; *sent tells whether a block went out (false: wait for room or
// the shaper).
bool SendBlock(BitPeer* p, bool* sentOne) {
    *sentOne = false;
    SliceNode* node = SliceQueue_First(p->sends);
    if (!node) return true;
    int index = 0, begin = 0, length = 0;
    SliceQueue_Get(p->sends, node, &index, &begin, &length);
    // The shaper and the room in the output first: a refused block is not read in vain.
    if (p->host.allowSend && !p->host.allowSend(p->host.user, 1, length)) return true;
    if (!BufferIO_Reserve(Stream_GetOutputBuffer(p->stream), p->transport, length + STREAM_PIECE_HEADER)) {
        return !Stream_HasFailed(p->stream);
    }
    uint8_t* buffer = Manager_LockSharedBuffer(p->manager, length);
    if (!buffer || !Content_ReadPiece(p->content, index, begin, buffer, length)) {
        if (buffer) Manager_UnlockSharedBuffer(p->manager);
        BitPeer_Log(p, "Response unable to read piece (%d:%d)", index, begin);
        return false;
    }
    int taken = 0;
    const int written = Stream_WritePiece(p->stream, index, begin, buffer, length, &taken);
    Manager_UnlockSharedBuffer(p->manager);
    if (!written) {
        BitPeer_Log(p, "Response unable to send piece (%d:%d)", index, begin);
        return false;
    }
    if (!taken) return true;
    if (!SliceQueue_RemoveNode(p->sends, node)) {
        ++p->errors;
        BitPeer_Log(p, "Response unable to remove from queue (%d)", p->errors);
    }
    const double now = BitPeer_Now();
    Average(&p->averageSend, p->lastServed > 0 ? now - p->lastServed : 0);
    p->lastServed = now;
    p->sent += length;
    *sentOne = true;
    return true;
}

}  // namespace

// --- Handlers ---------------------------------------------------------------------------------

int BitPeer_ReadHandler(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (p->errors > BITPEER_ERROR_LIMIT) {
        BitPeer_Log(p, "Too many errors (%d)", p->errors);
        return 0;
    }
    BufferIO* input = Stream_GetInputBuffer(p->stream);
    const int64_t start = BufferIO_GetTotal(input);
    // Read until the socket has nothing more or the pass's share is used; every complete
    // message is handled after each read, so the buffer never holds more than one partial one.
    for (;;) {
        const int64_t before = BufferIO_GetTotal(input);
        const bool alive = Stream_Read(p->stream, 0) != 0;
        // The requests that the blocks of one read make room for leave in one write, not one
        // each.
        struct Hold {
            BitPeer* p;
            explicit Hold(BitPeer* peer) : p(peer) { p->holdFlush = 1; }
            ~Hold() { p->holdFlush = 0; }
        };
        {
            Hold hold(p);
            for (;;) {
                int complete = 0;
                if (!Stream_HasMessage(p->stream, &complete)) return 0;
                if (!complete) break;
                const uint8_t* data = nullptr;
                int length = 0;
                Stream_GetInput(p->stream, &data, &length);
                if (!Dispatch(p, data + 4, Get32(data))) return 0;
                if (p->state >= BITPEER_STATE_FAILURE) return 0;
                Stream_ConsumeMessage(p->stream);
            }
        }
        if (!Stream_Flush(p->stream)) return 0;
        if (!alive) return 0;
        const int64_t after = BufferIO_GetTotal(input);
        if (after == before || after - start >= BITPEER_PASS_BYTES) break;
    }
    return 1;
}

int BitPeer_WriteHandler(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (!Stream_Flush(p->stream)) return 0;
    int64_t moved = 0;
    while (!SliceQueue_IsEmpty(p->sends) && moved < BITPEER_PASS_BYTES) {
        bool sentOne = false;
        const int64_t before = p->sent.load();
        if (!SendBlock(p, &sentOne)) return 0;
        if (!sentOne) break;
        moved += p->sent.load() - before;
    }
    return BitPeer_SendRequests(p, 1);
}

int BitPeer_SetFlow(BitPeer* peer, int flow) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    const double now = BitPeer_Now();
    std::atomic<int>* flag = nullptr;
    int value = 0;
    switch (flow) {
        case STREAM_CHOKE: flag = &p->choking; value = 1; break;
        case STREAM_UNCHOKE: flag = &p->choking; value = 0; break;
        case STREAM_INTERESTED: flag = &p->interested; value = 1; break;
        case STREAM_NOT_INTERESTED: flag = &p->interested; value = 0; break;
        default:
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unknown flow [%d]", flow);
            return 0;
    }
    if (*flag == value) return 1;
    *flag = value;
    if (flow == STREAM_CHOKE) {
        if (p->lastUnchokeOfPeer > 0) p->unchokingTotal += now - p->lastUnchokeOfPeer;
        // With Fast every pending request gets its Reject, except those of pieces we granted.
        if (!RejectSendQueue(p, p->fast)) return 0;
    } else if (flow == STREAM_UNCHOKE) {
        p->lastUnchokeOfPeer = now;
    }
    return Stream_WriteFlow(p->stream, flow) || !Stream_HasFailed(p->stream) ? 1 : 0;
}

int BitPeer_UpdateInterest(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (WeAreComplete(p)) {
        if (p->closeComplete && PeerIsComplete(p)) return 0;
        return BitPeer_SetFlow(p, STREAM_NOT_INTERESTED);
    }
    if (!PeerHasWhatWeLack(p)) return BitPeer_SetFlow(p, STREAM_NOT_INTERESTED);
    if (p->fast && p->chokedByPeer) TopUpAllowedFast(p);
    if (!BitPeer_SetFlow(p, STREAM_INTERESTED)) return 0;
    if (p->fast && !SliceQueue_IsEmpty(p->requests)) return BitPeer_SendRequests(p, 0);
    if (SliceQueue_IsEmpty(p->requests) && !p->chokedByPeer) {
        Pick(p);
        return BitPeer_SendRequests(p, 1);
    }
    return 1;
}

int BitPeer_LacksWhatWeHave(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    const int pieces = PieceCount(p);
    if (pieces <= 0 || PeerIsComplete(p) || BitField_GetSize(p->peerBits) != pieces) return 0;
    BitField* have = Content_GetHaveBits(p->content);
    if (BitField_IsFull(have)) return 1;
    BitField_Copy(p->scratch, have);
    BitField_Except(p->scratch, p->peerBits);
    return BitField_IsEmpty(p->scratch) ? 0 : 1;
}

int BitPeer_GetRequestDepth(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    const int depth = p->maxOutstanding;
    // A peer known to drown in requests keeps its small limit.
    if (depth <= BITPEER_PREVIOUS_BUILD_OUTSTANDING || !p->transport) return depth;
    double rate = 0, unused = 0;
    Transport_GetCurrentRates(p->transport, &rate, &unused);
    // The rate above is that of the last whole second: none in a connection's first one, so
    // the average since the handshake stands in until two seconds have passed.
    const double since = BitPeer_Now() - p->handshakeTime;
    if (p->handshakeTime > 0 && since >= 0.05 && since < 2) {
        rate = std::max(rate, static_cast<double>(p->received.load()) / since);
    }
    const double grown = rate * BITPEER_REQUEST_SECONDS / SLICE_PEER_SLICE_SIZE;
    if (grown <= depth) return depth;
    return grown < BITPEER_MAX_OUTSTANDING ? static_cast<int>(grown) : BITPEER_MAX_OUTSTANDING;
}

int BitPeer_SendRequests(BitPeer* peer, int respectChoke) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if ((respectChoke && p->chokedByPeer) || SliceQueue_IsEmpty(p->requests)) return 1;
    const int depth = BitPeer_GetRequestDepth(p);
    // Requests go out in batches of at least a quarter of the pipeline, so that a peer serving
    // us is woken once per batch rather than once per block.
    const int batch = depth / 4 > 1 ? depth / 4 : 1;
    if (SliceQueue_SentCount(p->requests) > depth - batch) return p->holdFlush || Stream_Flush(p->stream) ? 1 : 0;
    int walked = 0;
    bool picked = false, stopped = false;
    SliceNode* cursor = nullptr;
    for (;;) {
        while (SliceNode* node = SliceQueue_NextUnsent(p->requests, &cursor, depth, &walked)) {
            int index = 0, begin = 0, length = 0;
            SliceQueue_Get(p->requests, node, &index, &begin, &length);
            // While choked only the pieces the peer allowed: anything else it must reject.
            if (p->chokedByPeer && !AllowedFastFromPeer(p, index)) continue;
            if (p->host.allowSend && !p->host.allowSend(p->host.user, 0, length)) {
                stopped = true;
                break;
            }
            if (!Stream_WriteRequest(p->stream, index, begin, length)) {
                if (Stream_HasFailed(p->stream)) return 0;
                stopped = true;
                break;
            }
            SliceQueue_SetSent(p->requests, node, 1);
        }
        if (stopped || walked >= depth || p->chokedByPeer || picked) break;
        picked = true;
        if (!Pick(p)) break;
    }
    if (p->holdFlush) return 1;
    return Stream_Flush(p->stream) ? 1 : 0;
}

int BitPeer_CancelAll(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    int ok = 1;
    for (SliceNode* node = SliceQueue_First(p->requests); node; node = SliceQueue_Next(p->requests, node)) {
        if (!SliceQueue_IsSent(p->requests, node)) continue;
        int index = 0, begin = 0, length = 0;
        SliceQueue_Get(p->requests, node, &index, &begin, &length);
        if (!Stream_WriteCancel(p->stream, index, begin, length)) {
            BitPeer_Log(p, "Failed to cancel request (%d:%d:%d)", index, begin, length);
            ok = 0;
            break;
        }
    }
    BitPeer_ReleaseRequests(p);
    return Stream_Flush(p->stream) && ok ? 1 : 0;
}

int BitPeer_CancelPiece(BitPeer* peer, int index) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    FinishAssemblyOf(p, index);
    SliceNode* node = SliceQueue_First(p->requests);
    while (node) {
        SliceNode* next = SliceQueue_Next(p->requests, node);
        int i = 0, begin = 0, length = 0;
        SliceQueue_Get(p->requests, node, &i, &begin, &length);
        if (i == index) {
            if (SliceQueue_IsSent(p->requests, node) && !Stream_WriteCancel(p->stream, i, begin, length)) {
                BitPeer_Log(p, "Failed to cancel request (%d:%d:%d)", i, begin, length);
                return 0;
            }
            SliceQueue_RemoveNode(p->requests, node);
        }
        node = next;
    }
    return Stream_Flush(p->stream);
}

int BitPeer_SendKeepAlive(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    p->keepAlivePending = 1;
    return Stream_WriteKeepAlive(p->stream) || !Stream_HasFailed(p->stream) ? 1 : 0;
}

int BitPeer_SendHave(BitPeer* peer, int index) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    return Stream_WriteHave(p->stream, index) || !Stream_HasFailed(p->stream) ? 1 : 0;
}

void BitPeer_ReleaseRequests(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    FinishAssemblies(p);
    if (p->host.release) {
        for (SliceNode* node = SliceQueue_First(p->requests); node; node = SliceQueue_Next(p->requests, node)) {
            int index = 0, begin = 0, length = 0;
            SliceQueue_Get(p->requests, node, &index, &begin, &length);
            p->host.release(p->host.user, p, index, begin, length);
        }
    }
    SliceQueue_Clear(p->requests);
}

void BitPeer_FreeAssembly(BitPeer* peer) noexcept {
    for (BitPeerAssembly& a : BitPeer_Checked(peer)->assembly) {
        if (a.buffer) {
            MEMORY_FREE(a.buffer, a.capacity);
            gAssemblyBytes -= a.capacity;
            a.buffer = nullptr;
            a.capacity = 0;
        }
        Sha1_Delete(&a.sha);
        a.index = -1;
    }
}

// --- Allowed-fast set ---------------------------------------------------------------------------

int BitPeer_ComputeFastSet(const uint8_t address[4], const uint8_t infoHash[20], int pieces, int k, int* set) noexcept {
    CORE_ASSERT(pieces > 0, "BitPeer_GenerateFastSet() NumPiecesTorrent < 0\n");
    CORE_ASSERT(k > 0 && k <= 32, "Allowed-fast set size out of range (%d)\n", k);
    if (pieces < k) {
        for (int i = 0; i < pieces; ++i) set[i] = i;
        return pieces;
    }
    uint8_t x[24];
    std::memcpy(x, address, 3);
    x[3] = 0;
    std::memcpy(x + 4, infoHash, 20);
    uint8_t digest[20];
    Sha1_Compute(x, sizeof x, digest);
    int count = 0;
    for (;;) {
        for (int w = 0; w < 5 && count < k; ++w) {
            const int index = static_cast<int>(Get32(digest + 4 * w) % static_cast<uint32_t>(pieces));
            bool present = false;
            for (int i = 0; i < count; ++i) present = present || set[i] == index;
            if (!present) set[count++] = index;
        }
        if (count >= k) return count;
        uint8_t next[20];
        Sha1_Compute(digest, sizeof digest, next);
        std::memcpy(digest, next, sizeof digest);
    }
}

int BitPeer_GenerateFastSet(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    const int pieces = PieceCount(p);
    CORE_ASSERT(pieces > 0, "BitPeer_GenerateFastSet() NumPiecesTorrent < 0\n");
    CORE_ASSERT(p->manager, "BitPeer_GenerateFastSet() ManagerHandle not initialized\n");
    IpAddress address{};
    int port = 0;
    if (p->transport) Transport_GetRemoteAddress(p->transport, &address, &port);
    p->grantedCount = BitPeer_ComputeFastSet(address.bytes, p->skey, pieces, BITPEER_FAST_SET_SIZE, p->granted);
    for (int i = 0; i < p->grantedCount; ++i) {
        if (!Stream_WriteAllowFast(p->stream, p->granted[i]) && Stream_HasFailed(p->stream)) return 0;
    }
    for (int i = 0; i < p->grantedCount; ++i) {
        if (!BitField_Get(p->advertised, p->granted[i])) continue;
        if (!Stream_WriteSuggest(p->stream, p->granted[i]) && Stream_HasFailed(p->stream)) return 0;
    }
    return 1;
}
