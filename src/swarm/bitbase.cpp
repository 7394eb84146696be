// The peer set: members, the pass, connects and retries, time-outs, inbound take-over, and
// what the picker and the application read of the peers.
#include "swarm/bitbase.h"

#include <algorithm>
#include <atomic>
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
#include "swarm/choke.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "swarm/piece.h"
#include "swarm/slice.h"
#include "swarm/stream.h"
#include "swarm/tracker.h"
#include "transport/transport.h"
#include "shaping/trafficshape.h"
#include "websource/webbase.h"

// Class tag that CORE_CHECK_CLASS checks on every public entry point. It also serves, as
// kCoreSource, as the source name given to the memory and lock calls.
extern const char BitBaseClass[] = "BASE\\bitbase";
static const char* const kCoreSource = BitBaseClass;
static const char kMemberTag[] = "BitBaseMemberStruct";

// One node of the doubly linked member list, owning one BitPeer. A node is freed only by
// RemoveClosed, and only once it is marked closing and no walker holds a reference (or when
// freeing is forced).
struct BitBaseMember {
    ClassHandle classHandle;
    // Count of walkers holding this member: the FirstMember/NextMember walks, FindHandOffVictim's
    // early exit and Tick's snapshot. It is changed only under b->lock.
    uint8_t refs;
    // Set once, by MarkClosing. A closing member is skipped by walks, counts and totals because
    // its totals have already been folded into BitBase::totals.
    uint8_t closing;
    uint8_t outgoing;   // started here: retried on a failed handshake
    // Copied only for outgoing members; Retry and Tick's connect-timeout handling read address and
    // port only when outgoing is set.
    IpAddress address;
    int port;
    // Owned by the member; RemoveClosed deletes it with BitPeer_Delete after handing its requests
    // back to the picker.
    BitPeer* peer;
    BitBaseMember* next;
    BitBaseMember* prev;
};
CORE_TAG_FIRST(BitBaseMember);

// One verified piece waiting to be announced; FlushHaves sends it to each good peer whose
// handshake came after `queued`.
struct HaveEntry {
    int index;
    double queued;   // on the peers' clock, to compare with their reference times
};

// State of one transfer's peer set, shared between the engine thread running Tick and callers of
// the getters. The list, counts, totals, cumulative counts and rates are guarded by lock; the
// atomics can be set from any thread.
struct BitBase {
    ClassHandle classHandle;
    // Read by Tick and ConnectStep, written by SetActive and Delete; 0 makes the next Tick close
    // every member as "Paused".
    std::atomic<int> active;
    Mutex* lock;
    // Set by CheckSeedMode once the content is complete, and cleared on activation. It switches
    // TimedOut to the send-side check, choke ranking to wait time, and turns off the idle re-pick.
    int seeding;
    int pureSource;
    int seedingMode;
    int order;
    int haveSuppression;
    // Seconds; a value of 0 or less turns off the check that uses it in TimedOut.
    int sliceTimeout;
    int valueTimeout;
    int handOffOnChoke;
    int peerLog;
    int maxOutstanding;
    // A value of 0 or less means no limit: every check tests maxPeers > 0 first.
    std::atomic<int> maxPeers;
    int connectTimeout;
    int connectInterval;
    int keepAliveInterval;
    // Times of the last connect step, keep-alive pass and idle re-pick, all on the Now clock.
    double lastConnectStep;
    double lastKeepAlive;
    double lastIdleCheck;
    // Bytes per second per transport, stored as 0 or more by BitBase_SetRateLimits; split between
    // members when divideRates is set.
    std::atomic<int> receiveLimit;
    std::atomic<int> sendLimit;
    std::atomic<int> divideRates;
    // GetTotals adds the live members' own totals on top of these when they are read.
    int64_t totals[5];   // received, sent, confirmed, corrupt, discarded of ended members
    // Counted in AddMember by whether the transport was accepted, and never lowered, not even by
    // SetActive.
    int64_t cumulativeIn;
    int64_t cumulativeOut;
    // Entries 0 and 1 are replaced each tick by UpdateRates; entry 2 only ever grows.
    double incoming[3];  // current, average, peak
    double outgoing[3];
    // Allocated in Create and deleted in Delete. Entries stay in queue order, so front() is the
    // oldest, which Tick's flush deadline reads.
    std::vector<HaveEntry>* haves;   // verified pieces not yet announced
    // At least 1 once set through SetHaveQueueSize; reaching it in QueueHave flushes at once.
    int haveCapacity;
    double lastChokeEvaluation;
    PieceRandom random;
    void* randomUser;
    // Head of the list; AddMember prepends, so the newest member comes first.
    BitBaseMember* members;
    // Members not yet closing: raised in AddMember, lowered in MarkClosing.
    int memberCount;
    // Select set reused by Tick for each batch of members, only to poll writability.
    TransportSelect* writes;
    Base* base;
    Manager* manager;
    Content* content;
    IPList* addresses;
    Piece* picker;
    // Callback tables whose user pointer is this BitBase, filled in Create. host goes to each peer
    // in Configure; sources goes to the picker in SetBase.
    BitPeerHost host;
    PieceSources sources;
    // Optional clock for Now; when it is null, Clock_Seconds is used.
    std::atomic<BitBaseClock> clock;
    // The last message formatted by BitBase_Log, returned by GetLastLog.
    char lastLog[BITBASE_LOG_ROOM];
    int logCount;
};
CORE_TAG_FIRST(BitBase);

namespace {

// Time used for time-outs and intervals: the injected clock when one is set, otherwise
// Clock_Seconds.
double Now(BitBase* b) {
    const BitBaseClock clock = b->clock.load();
    return clock ? clock() : Clock_Seconds();
}

// The content's name once it has pieces, otherwise "Unmapped", copied with a bound of the smaller
// of room and 10 for the fixed-width log prefix.
const char* ShortName(BitBase* b, char* dst, int room) {
    const char* name = b->content && Content_GetPieceCount(b->content) > 0 ? Content_GetName(b->content) : "Unmapped";
    Text_Copy(dst, name, room < 10 ? room : 10);
    return dst;
}

// --- Members --------------------------------------------------------------------------------

BitBaseMember* AddMember(BitBase* b, BitPeer* peer, const IpAddress* address, int port) {
    // StartConnect passes an address and Inherit passes null, so whether the member is outgoing
    // follows from that argument alone.
    BitBaseMember* m = static_cast<BitBaseMember*>(Memory_Alloc(sizeof(BitBaseMember), MEMORY_FLAGS, kCoreSource, __LINE__));
    m->classHandle = kMemberTag;
    m->peer = peer;
    m->outgoing = address ? 1 : 0;
    if (address) m->address = *address;
    m->port = port;
    // The lock covers only the linking; the fields above are set before the member becomes
    // reachable through the list.
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    m->next = b->members;
    if (b->members) b->members->prev = m;
    b->members = m;
    ++b->memberCount;
    // The cumulative split goes by whether the transport was accepted, not by the outgoing flag.
    if (Transport_IsAccepted(BitPeer_GetTransport(peer))) ++b->cumulativeIn;
    else ++b->cumulativeOut;
    return m;
}

// Folds an ended member's totals in and marks it closing (under the lock).
void MarkClosing(BitBase* b, BitBaseMember* m) {
    // Idempotent: a second call returns here, so totals are folded and memberCount is lowered
    // exactly once. Callers hold b->lock.
    if (m->closing) return;
    int64_t t[5] = {};
    BitPeer_GetTotals(m->peer, &t[0], &t[1], &t[2], &t[3], &t[4]);
    for (int i = 0; i < 5; ++i) b->totals[i] += t[i];
    m->closing = 1;
    --b->memberCount;
}

// Frees the members marked closing that nobody holds.
void RemoveClosed(BitBase* b, bool force) {
    // Unlinking happens under the lock; the hand-off to the picker and the deletes run after the
    // lock is released.
    std::vector<BitBaseMember*> freed;
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        for (BitBaseMember* m = b->members; m;) {
            BitBaseMember* next = m->next;
            // Delete passes force so that members still held are freed too.
            if (m->closing && (m->refs == 0 || force)) {
                if (m->prev) m->prev->next = m->next;
                else b->members = m->next;
                if (m->next) m->next->prev = m->prev;
                freed.push_back(m);
            }
            m = next;
        }
    }
    for (BitBaseMember* m : freed) {
        // The member's outstanding requests go back to the picker before the peer and its queue
        // are deleted, so those pieces can be chosen for others.
        if (m->peer && b->picker) Piece_HandOff(b->picker, BitPeer_GetRequestQueue(m->peer));
        BitPeer_Delete(&m->peer);
        Memory_Free(m, sizeof(BitBaseMember), MEMORY_FLAGS, kCoreSource, __LINE__);
    }
}

bool SameAddress(BitBase* b, BitPeer* peer, const IpAddress& address, int port) {
    IpAddress other{};
    int otherPort = 0;
    if (!Transport_GetRemoteAddress(BitPeer_GetTransport(peer), &other, &otherPort)) return false;
    if (std::memcmp(other.bytes, address.bytes, 4) != 0) return false;
    return !Manager_GetAllowLocalIP(b->manager) || otherPort == port;
}

// --- Host hooks for the members ---------------------------------------------------------------

int HostPick(void* user, BitPeer* peer) {
    // Picks slices for a peer that can take more requests; returns Piece_Choose's result.
    BitBase* b = static_cast<BitBase*>(user);
    if (!b->picker) return 0;
    // The picker is shared by all peers, so each call first sets the asking peer's order.
    Piece_SetOrder(b->picker, BitPeer_GetOrder(peer));
    const int pieceLength = Content_GetPieceLength(b->content);
    // Whole pieces needed to fill the request depth, rounded up. With depth 16, S =
    // SLICE_PEER_SLICE_SIZE and a piece length of 4S, wanted is ceil(16S / 4S) = 4. A piece length
    // of 0 or less gives 1.
    const int wanted = pieceLength > 0 ? (BitPeer_GetRequestDepth(peer) * SLICE_PEER_SLICE_SIZE + pieceLength - 1) /
                                             pieceLength
                                       : 1;
    // chosen and fromList are outputs the host does not use.
    int chosen = 0, fromList = 0;
    return Piece_Choose(b->picker, peer, BitPeer_GetPeerBits(peer), 1, BitPeer_GetRequestQueue(peer),
                        wanted < 1 ? 1 : wanted, &chosen, &fromList);
}

// A slice the peer gave up returns to the picker so that another connection can request it.
void HostRelease(void* user, BitPeer*, int index, int begin, int length) {
    BitBase* b = static_cast<BitBase*>(user);
    if (b->picker) Piece_ReturnSlice(b->picker, index, begin, length);
}

void HostVerified(void* user, BitPeer*, int index) { BitBase_QueueHave(static_cast<BitBase*>(user), index); }

// Tells a peer it may unchoke at once, how many peers are unchoked now and how many slots there
// are.
void HostUnchoke(void* user, int* immediate, int* unchoked, int* slots) {
    BitBase* b = static_cast<BitBase*>(user);
    *immediate = 1;
    *unchoked = BitBase_CountUnchoked(b);
    *slots = BITBASE_UNCHOKE_SLOTS;
}

// Every block we send and every request we make passes the transfer's shaper first.
int HostAllowSend(void* user, int send, int length) {
    BitBase* b = static_cast<BitBase*>(user);
    // Before SetBase there is no shaper, and everything is allowed.
    if (!b->base) return 1;
    // send charges the outgoing direction; otherwise length is charged to the incoming one.
    return Base_AllowTraffic(b->base, 1, nullptr, send ? TRAFFICSHAPE_OUTGOING : TRAFFICSHAPE_INCOMING, length);
}

// The average incoming rate as of the last UpdateRates, that is, the previous tick.
double HostIncomingRate(void* user) {
    BitBase* b = static_cast<BitBase*>(user);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    return b->incoming[1];
}

// --- Sources for the picker ----------------------------------------------------------------

void ForEachQueue(void* user, const SliceQueue* asking, void (*visit)(void*, SliceQueue*), void* context) {
    // Offers the picker every live member's non-empty request queue except the asker's; visit runs
    // with b->lock held.
    BitBase* b = static_cast<BitBase*>(user);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    for (BitBaseMember* m = b->members; m; m = m->next) {
        if (m->closing || !m->peer) continue;
        SliceQueue* queue = BitPeer_GetRequestQueue(m->peer);
        if (queue != asking && !SliceQueue_IsEmpty(queue)) visit(context, queue);
    }
}

// Reliable sources hold every piece: they count like peers that have it.
int Availability(void* user, uint8_t* counts, int pieces) {
    // GetAvailability clears the counts first; it fails when a good peer's bit field size differs
    // from pieces, and web sources are then not added.
    BitBase* b = static_cast<BitBase*>(user);
    if (!BitBase_GetAvailability(b, 1, counts, pieces)) return 0;
    if (b->base) WebBase_AddAvailability(Base_GetWebBase(b->base), 0, counts, pieces);
    return 1;
}

// 0 without a Base or with no running web source. Otherwise the field is sized to the piece count
// and cleared, then the web base marks the pieces it is fetching.
int ReliableTaken(void* user, BitField* taken) {
    BitBase* b = static_cast<BitBase*>(user);
    if (!b->base) return 0;
    WebBase* web = Base_GetWebBase(b->base);
    if (WebBase_GetRunningCount(web) == 0) return 0;
    BitField_SetSize(taken, Content_GetPieceCount(Base_GetContent(b->base)));
    BitField_ClearAll(taken);
    return WebBase_GetTakenPieces(web, taken);
}

BitPeer* Victim(void* user, BitPeer* asking) { return BitBase_FindHandOffVictim(static_cast<BitBase*>(user), asking); }

// Every good member drops its requests for a piece. The walk holds a reference on each member, so
// none is freed during the call; the result is always 0.
int CancelPiece(void* user, int index) {
    BitBase* b = static_cast<BitBase*>(user);
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        if (BitPeer_GetState(m->peer) == BITPEER_STATE_GOOD) BitPeer_CancelPiece(m->peer, index);
    }
    return 0;
}

// --- Connecting -------------------------------------------------------------------------------

void Configure(BitBase* b, BitPeer* peer) {
    // Copies the transfer's settings to a new outgoing or an inherited inbound peer, so a setting
    // changed later reaches only peers configured after it. The peer ends in CONTACT, which
    // TimedOut measures against connectTimeout.
    BitPeer_SetVerbose(peer, 0);
    // An inherited peer may already carry a Base; one is set only when it has none.
    if (!BitPeer_GetBase(peer)) BitPeer_SetBase(peer, b->base);
    BitPeer_SetHost(peer, &b->host);
    BitPeer_SetOrder(peer, b->order);
    BitPeer_SetHaveSuppression(peer, b->haveSuppression);
    BitPeer_SetPeerLog(peer, b->peerLog);
    BitPeer_SetMaxOutstanding(peer, b->maxOutstanding);
    BitPeer_SetHandOffOnChoke(peer, b->handOffOnChoke);
    BitPeer_SetSeedingMode(peer, b->seedingMode);
    // The Fast extension is offered only while the tracker asks for it ("UseFast").
    Tracker* tracker = b->base ? Base_GetTracker(b->base) : nullptr;
    BitPeer_SetTrackerFast(peer, tracker && Tracker_GetUseFast(tracker));
    BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
}

// The next connection type after `type`: masked, obfuscated, plain text after a key exchange,
// standard, among those the Manager tries; an encrypted-only transfer tries the obfuscated one
// alone. 0 when there is none.
int NextType(BitBase* b, int type) {
    // Encrypted-only gives a single try: PE after 0, nothing after any other type.
    if (Content_GetEncryptedOnly(b->content)) return type == 0 ? BITPEER_TYPE_PE : 0;
    // Only the outgoing mask is used; inbound and transports are read but ignored.
    int inbound = 0, outgoing = 0, transports = 0;
    Manager_GetConnectionTypes(b->manager, &inbound, &outgoing, &transports);
    static constexpr int kOrder[] = {BITPEER_TYPE_MUNGE, BITPEER_TYPE_PE, BITPEER_TYPE_PLAINTEXT, BITPEER_TYPE_NORMAL};
    // at is the position just after the current type, or 0 for 0 or an unknown type. From PE
    // (position 1), at is 2, so PLAINTEXT and then NORMAL are tried, the first one set in the
    // outgoing mask winning.
    int at = 0;
    for (int i = 0; i < 4; ++i) {
        if (kOrder[i] == type) at = i + 1;
    }
    for (int i = at; i < 4; ++i) {
        if (outgoing & kOrder[i]) return kOrder[i];
    }
    return 0;
}

// Includes members still connecting or handshaking and excludes closing ones.
int CountOpen(BitBase* b) {
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    return b->memberCount;
}

// A new outgoing connection (or a retry with another type) to the address; 1 when under way.
bool StartConnect(BitBase* b, const IpAddress& address, int port, int type) {
    // A refused start returns false before anything is created, and ConnectStep then puts the
    // address back to available.
    const int maxPeers = b->maxPeers.load();
    if (maxPeers > 0 && CountOpen(b) >= maxPeers) return false;
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        // Members that failed or are closing are skipped, so a retry can reach an address whose
        // previous attempt is still in the list.
        for (BitBaseMember* m = b->members; m; m = m->next) {
            if (m->closing || BitPeer_GetState(m->peer) == BITPEER_STATE_FAILURE) continue;
            if (SameAddress(b, m->peer, address, port)) return false;
        }
    }
    Transport* t = nullptr;
    Transport_Create(&t);
    Transport_SetType(t, TRANSPORT_TYPE_NORMAL);
    // The connect must not block the tick; Transport_Connect below only starts it.
    if (!Transport_Open(t, TRANSPORT_PROTOCOL_STREAM) || !Transport_SetBlocking(t, 0)) {
        Transport_Delete(&t);
        return false;
    }
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, t);
    BitPeer_SetType(peer, type);
    Configure(b, peer);
    const uint8_t* a = address.bytes;
    char names[64];
    BitPeer_TypeNames(type, names, sizeof names);
    BitBase_Log(b, "Contacting peer [%d.%d.%d.%d:%d] [%.8X] [%X] (%s)", a[0], a[1], a[2], a[3], port,
                Stream_GetIdentifier(BitPeer_GetStream(peer)), TRANSPORT_TYPE_NORMAL, names);
    // ConnectStep compares this count against the Manager's active connect limit.
    Manager_SetConnectCount(b->manager, Manager_GetConnectCount(b->manager) + 1);
    if (!Transport_Connect(t, address, port)) {
        BitPeer_Delete(&peer);
        return false;
    }
    // The member is added only once the connect has been started; address and port are kept for
    // Retry and for the retry state on a connect time-out.
    AddMember(b, peer, &address, port);
    return true;
}

void ConnectStep(BitBase* b, double now) {
    // With no open members the interval is skipped, so an idle transfer tries an address every
    // tick.
    if (CountOpen(b) > 0 && now - b->lastConnectStep < b->connectInterval) return;
    b->lastConnectStep = now;
    // Expiry runs even while inactive, because it comes before the active check.
    IPList_Expire(b->addresses);
    if (!b->active.load()) return;
    const int maxPeers = b->maxPeers.load();
    if (maxPeers > 0 && CountOpen(b) >= maxPeers) return;
    const int connects = Manager_GetConnectCount(b->manager), connectLimit = Manager_GetActiveConnectLimit(b->manager);
    // The limits compare with >: with a limit of 10, a count of 10 still connects and 11 stops.
    if (connectLimit > 0 && connects > connectLimit) {
        BitBase_Log(b, "Active connects limit hit (%d > %d)", connects, connectLimit);
        return;
    }
    const int handshakes = Manager_GetHandshakeCount(b->manager), handshakeLimit = Manager_GetHandshakeLimit(b->manager);
    if (handshakeLimit > 0 && handshakes > handshakeLimit) {
        BitBase_Log(b, "Handshake connects limit hit (%d > %d)", handshakes, handshakeLimit);
        return;
    }
    IPListMember* next = nullptr;
    // At most one new connection per step: the next pending peer address.
    if (!IPList_NextPending(b->addresses, IPLIST_KIND_PEER, &next) || !next) return;
    IpAddress address{};
    int port = 0;
    IPList_GetAddress(b->addresses, next, &address, &port);
    // Starting with type 0 makes NextType give the first allowed type.
    if (!StartConnect(b, address, port, NextType(b, 0))) IPList_SetState(b->addresses, next, IPLIST_STATE_AVAILABLE);
}

// After a failed handshake of a connection started here: the next type, on a new connection.
void Retry(BitBase* b, BitBaseMember* m) {
    // Called from Tick, whose reference keeps m allocated after MarkClosing below. When no type is
    // left, the failed member is simply marked closing at the end of the tick.
    const int old = BitPeer_GetType(m->peer);
    const int type = NextType(b, old);
    if (!type) return;
    char from[64], to[64];
    BitPeer_TypeNames(old, from, sizeof from);
    BitPeer_TypeNames(type, to, sizeof to);
    BitBase_Log(b, "Failed to connect using [%s], trying [%s]", from, to);
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        // Closing the old member before the new connect keeps it out of the counts and the
        // duplicate check in StartConnect.
        MarkClosing(b, m);
    }
    StartConnect(b, m->address, m->port, type);
}

bool IsHandshakeClose(const char* reason) {
    // Matches any reason whose first nine characters are "Handshake", and exactly "Connect
    // timeout".
    return Text_EqualN(reason, "Handshake", 9) || Text_Equal(reason, "Connect timeout");
}

// --- Per member ------------------------------------------------------------------------------

// Time-outs; true when the connection was closed.
bool TimedOut(BitBase* b, BitPeer* p, double now) {
    // r is the time since the peer's reference time. With a connectTimeout of 20, a reference of
    // 100 and now at 121, r is 21 and a CONTACT peer is closed.
    const double r = now - BitPeer_GetReferenceTime(p);
    if (BitPeer_GetState(p) == BITPEER_STATE_CONTACT) {
        if (r < b->connectTimeout) return false;
        BitPeer_Close(p, "Connect timeout", 1);
        return true;
    }
    if (BitPeer_GetState(p) != BITPEER_STATE_GOOD) return false;   // the peer's own handshake time-outs
    // A good connection younger than valueTimeout is never timed out; with valueTimeout at 0 or
    // less there is no such grace.
    if (b->valueTimeout > 0 && r < b->valueTimeout) return false;
    if (b->seeding) {
        const double a = now - BitPeer_GetLastServedTime(p);
        const int sends = SliceQueue_Count(BitPeer_GetSendQueue(p));
        // When seeding, the only check is that queued sends have gone unserved for sliceTimeout.
        if (b->sliceTimeout > 0 && sends > 0 && a > b->sliceTimeout) {
            BitPeer_Log(p, "No slice activity (seed) in %d/%d secs (%d slices)", static_cast<int>(r),
                        static_cast<int>(a), sends);
            BitPeer_Close(p, "Slice timeout", 1);
            return true;
        }
        return false;
    }
    const int requests = SliceQueue_Count(BitPeer_GetRequestQueue(p));
    const double activity = now - BitPeer_GetLastActivityTime(p);
    // When downloading: requests are outstanding but nothing has arrived for sliceTimeout.
    if (b->sliceTimeout > 0 && requests > 0 && activity > b->sliceTimeout) {
        BitPeer_Log(p, "No slice activity (client) in %d/%d secs (%d slices)", static_cast<int>(r),
                    static_cast<int>(activity), requests);
        BitPeer_Close(p, "Slice timeout", 1);
        return true;
    }
    const double block = now - BitPeer_GetLastBlockTime(p);
    // A connection useful to neither side: nothing requested from it, no block for valueTimeout,
    // and the peer is not interested in us.
    if (b->valueTimeout > 0 && requests == 0 && block > b->valueTimeout && !BitPeer_IsPeerInterested(p)) {
        BitPeer_Log(p, "No actual transfer activity (client) in %d/%d secs", static_cast<int>(r), static_cast<int>(block));
        BitPeer_Close(p, "Value timeout", 1);
        return true;
    }
    return false;
}

// Runs once per keepAliveInterval. Silence counts from the last message, or from the reference
// time when there has been none.
void KeepAliveCheck(BitBase* b, double now) {
    if (now - b->lastKeepAlive < b->keepAliveInterval) return;
    b->lastKeepAlive = now;
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        BitPeer* p = m->peer;
        if (BitPeer_GetState(p) != BITPEER_STATE_GOOD) continue;
        const double last = BitPeer_GetLastMessageTime(p) > 0 ? BitPeer_GetLastMessageTime(p) : BitPeer_GetReferenceTime(p);
        const double silent = now - last;
        // With an interval of 120, a silence of 130 sends a keep-alive and a silence of 360 or
        // more closes. As the pass itself runs every 120 s, a close comes after 360 to 480 s of
        // silence.
        if (silent >= 3.0 * b->keepAliveInterval) {
            BitPeer_Close(p, "KeepAlive timeout", 1);
        } else if (silent >= b->keepAliveInterval && !BitPeer_SendKeepAlive(p)) {
            BitPeer_Close(p, "KeepAlive Not OK", 1);
        }
    }
}

uint32_t NextRandom(BitBase* b) {
    // The injected generator wins; without it the Manager's is used, and with neither the result
    // is 0, so the random unchoke always picks candidate 0.
    if (b->random) return b->random(b->randomUser);
    return b->manager ? Random_Next(Manager_GetRandom(b->manager)) : 0;
}

// Every 30 s: who may download from us. Candidates are interested peers that lack something
// we have; one random candidate is unchoked whatever its rank, four more by rank (bytes they
// sent us while we download; the longest wait since our last unchoke of them while we seed);
// every other unchoked peer is choked.
void EvaluateChokes(BitBase* b, double now) {
    // Returning with no members leaves the timestamp unchanged, so the first evaluation after
    // members appear runs at once.
    if (now - b->lastChokeEvaluation < CHOKE_INTERVAL_SECONDS) return;
    if (CountOpen(b) == 0) return;
    BitBase_Log(b, "Unchoke check (%.2f) %.2f %d : %d", now - b->lastChokeEvaluation, now,
                static_cast<int>(CHOKE_INTERVAL_SECONDS), CHOKE_SLOTS);
    b->lastChokeEvaluation = now;
    const BitField* have = Content_GetHaveBits(b->content);
    const bool complete = BitField_GetSize(have) > 0 && BitField_IsFull(have);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    std::vector<BitPeer*> good, candidates;
    std::vector<double> rank;
    int unchoked = 0;
    for (BitBaseMember* m = b->members; m; m = m->next) {
        BitPeer* p = m->peer;
        if (m->closing || BitPeer_GetState(p) != BITPEER_STATE_GOOD) continue;
        good.push_back(p);
        if (!BitPeer_IsChoking(p)) ++unchoked;
        if (!BitPeer_IsPeerInterested(p) || !BitPeer_LacksWhatWeHave(p)) continue;
        candidates.push_back(p);
        int64_t received = 0;
        BitPeer_GetTotals(p, &received, nullptr, nullptr, nullptr, nullptr);
        // When seeding, the rank is minus the last unchoke time, so the longest wait ranks
        // highest: unchokes at 100 and 250 give -100 and -250, and -100 is ahead.
        rank.push_back(complete ? -BitPeer_GetLastUnchokeTime(p) : static_cast<double>(received));
    }
    const int count = static_cast<int>(candidates.size());
    // k indexes the random candidate; -1 is passed when there are none, and a slot holding a value
    // below 0 is empty.
    const int k = count > 0 ? static_cast<int>(NextRandom(b) % static_cast<uint32_t>(count)) : 0;
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL,
                  "Potentially %d members (%d total, %d unchoked, %d max) evaluated, opportunistically unchoking member %d",
                  count, b->memberCount, unchoked, CHOKE_SLOTS, k);
    int slots[CHOKE_SLOTS];
    Choke_FillSlots(rank.data(), count, count > 0 ? k : -1, slots);
    const auto holdsSlot = [&](BitPeer* p) {
        for (int s : slots) {
            if (s >= 0 && candidates[static_cast<size_t>(s)] == p) return true;
        }
        return false;
    };
    // Chokes come first: every good peer that is unchoked and holds no slot is choked, and a
    // failed send closes it. b->lock stays held through these sends.
    for (BitPeer* p : good) {
        if (BitPeer_IsChoking(p) || holdsSlot(p)) continue;
        if (!BitPeer_SetFlow(p, STREAM_CHOKE)) BitPeer_Close(p, "Choke Evaluation", 1);
    }
    for (int s : slots) {
        if (s < 0) continue;
        BitPeer* p = candidates[static_cast<size_t>(s)];
        // The state is checked again before sending, and an unchoke that cannot be sent closes the
        // peer.
        if (BitPeer_GetState(p) == BITPEER_STATE_GOOD && !BitPeer_SetFlow(p, STREAM_UNCHOKE)) {
            BitPeer_Close(p, "Eval Unchoke", 1);
        }
    }
}

// Once the content has become complete: announce what is queued, drop connections to other
// complete peers, then serve only (or stop, when this transfer is not to seed).
void CheckSeedMode(BitBase* b) {
    const BitField* have = Content_GetHaveBits(b->content);
    // Runs once: it needs all pieces and also a completion time recorded by the Base.
    if (b->seeding || BitField_GetSize(have) == 0 || !BitField_IsFull(have) || Base_GetCompletionTime(b->base) == 0) {
        return;
    }
    // Pieces not yet announced go out before the seeds are closed, so the remaining peers learn
    // the final pieces.
    BitBase_FlushHaves(b);
    b->seeding = 1;
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        BitPeer* p = m->peer;
        if (BitPeer_GetState(p) >= BITPEER_STATE_FAILURE) continue;
        const BitField* theirs = BitPeer_GetPeerBits(p);
        if (BitField_GetSize(theirs) > 0 && BitField_IsFull(theirs)) BitPeer_Close(p, "Close all seeds", 0);
    }
    if (!b->pureSource) {
        BitBase_Log(b, "Seed mode disabled, shutting down transfer.");
        // Stopping the Base ends the transfer; the members are closed by later ticks as "Paused".
        Base_SetActive(b->base, 0);
        return;
    }
    BitBase_Log(b, "Active as pure content source (seed mode).");
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        BitPeer* p = m->peer;
        if (BitPeer_GetState(p) >= BITPEER_STATE_FAILURE) continue;
        // Requests are dropped without returning slices to the picker, as nothing is left to
        // fetch.
        SliceQueue_Clear(BitPeer_GetRequestQueue(p));
        if (BitPeer_GetState(p) == BITPEER_STATE_GOOD && !BitPeer_SetFlow(p, STREAM_NOT_INTERESTED)) {
            BitPeer_Close(p, "Seed Not Interested", 1);
        }
    }
}

// Refreshed for each driven member every tick; members is the size of the tick's snapshot,
// connecting members included.
void SetRateLimits(BitBase* b, BitPeer* p, int members) {
    int receive = b->receiveLimit.load(), send = b->sendLimit.load();
    if (b->divideRates.load()) {
        receive = BitBase_DivideLimit(receive, members);
        send = BitBase_DivideLimit(send, members);
    }
    Transport_SetRateLimits(BitPeer_GetTransport(p), receive, send);
}

// Sums current and average rates over all members, with negative readings counted as 0. The peak
// is the largest peak of any single transport, and the stored peak never falls. The reads run
// outside the lock, and the walk's references keep the members alive.
void UpdateRates(BitBase* b) {
    double in[2] = {}, out[2] = {}, peakIn = 0, peakOut = 0;
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        Transport* t = BitPeer_GetTransport(m->peer);
        double r = 0, s = 0;
        Transport_GetCurrentRates(t, &r, &s);
        in[0] += std::max(0.0, r);
        out[0] += std::max(0.0, s);
        Transport_GetAverageRates(t, &r, &s);
        in[1] += std::max(0.0, r);
        out[1] += std::max(0.0, s);
        Transport_GetPeakRates(t, &r, &s);
        peakIn = std::max(peakIn, r);
        peakOut = std::max(peakOut, s);
    }
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    b->incoming[0] = in[0];
    b->incoming[1] = in[1];
    b->outgoing[0] = out[0];
    b->outgoing[1] = out[1];
    b->incoming[2] = std::max(b->incoming[2], peakIn);
    b->outgoing[2] = std::max(b->outgoing[2], peakOut);
}

}  // namespace

// --- Lifetime -----------------------------------------------------------------------------------

int BitBase_Create(BitBase** bitbase) noexcept {
    // Until SetBase gives it a Base, Tick does nothing and HostAllowSend lets all traffic through.
    CORE_CHECK_POINTER(bitbase);
    BitBase* b = MEMORY_NEW(BitBase, BitBaseClass);
    Mutex_Create(&b->lock);
    b->pureSource = 1;
    b->order = BASE_ORDER_SCARCITY;
    b->sliceTimeout = 120;
    b->valueTimeout = 300;
    b->maxOutstanding = BITPEER_DEFAULT_OUTSTANDING;
    b->maxPeers = 65536;
    b->connectTimeout = 20;
    b->connectInterval = 5;
    b->keepAliveInterval = 120;
    b->haves = new std::vector<HaveEntry>;
    b->haveCapacity = BITBASE_HAVE_QUEUE_SIZE;
    TransportSelect_Create(&b->writes);
    TransportSelect_SetType(b->writes, TRANSPORT_TYPE_NORMAL);
    b->host = BitPeerHost{b, HostPick, HostRelease, HostVerified, HostUnchoke, HostIncomingRate, HostAllowSend};
    b->sources = PieceSources{b, ForEachQueue, Availability, Victim, CancelPiece, ReliableTaken};
    Text_Copy(b->lastLog, "Initialized", sizeof b->lastLog);
    *bitbase = b;
    return 1;
}

void BitBase_Delete(BitBase** bitbase) noexcept {
    CORE_CHECK_POINTER(bitbase);
    BitBase* b = *bitbase;
    if (!b) return;
    CORE_CHECK_CLASS(b, BitBaseClass);
    // Closing every member and marking it closing, then forcing RemoveClosed, frees even members
    // still held; each such member gets a warning first.
    b->active = 0;
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        for (BitBaseMember* m = b->members; m; m = m->next) {
            if (m->refs) Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "BitBase member instance still in use (%d:%s)",
                                       m->refs, "Peer");
            // Only peers below FAILURE are closed; failed and closed peers need no further close.
            if (m->peer && BitPeer_GetState(m->peer) < BITPEER_STATE_FAILURE) BitPeer_Close(m->peer, "Close all", 0);
            MarkClosing(b, m);
        }
    }
    RemoveClosed(b, true);
    delete b->haves;
    TransportSelect_Delete(&b->writes);
    Mutex_Delete(&b->lock);
    MEMORY_FREE(b, sizeof(BitBase));
    *bitbase = nullptr;
}

int BitBase_SetBase(BitBase* bitbase, Base* base, Piece* picker) noexcept {
    CORE_CHECK_CLASS(bitbase, BitBaseClass);
    // The parent is set once; a second call ends the process.
    if (bitbase->base) CORE_ABORT("Parent handle already set\n");
    bitbase->base = base;
    bitbase->manager = Base_GetManager(base);
    bitbase->content = Base_GetContent(base);
    bitbase->addresses = Base_GetIPList(base);
    bitbase->picker = picker;
    // The picker is optional; when it is given, it reads peers through this BitBase's sources
    // table.
    if (picker) Piece_SetSources(picker, &bitbase->sources);
    return 1;
}

int BitBase_SetActive(BitBase* bitbase, int active) noexcept {
    CORE_CHECK_CLASS(bitbase, BitBaseClass);
    active = active ? 1 : 0;
    // Setting the current state again changes nothing, so totals are not reset twice.
    if (active == bitbase->active.load()) return 1;
    if (active) {
        MutexGuard lock(bitbase->lock, kCoreSource, __LINE__);
        // Starting again forgets the ended members' totals and the seed state, and resets the IP
        // list so that every address can be tried again; the cumulative connection counts stay.
        std::memset(bitbase->totals, 0, sizeof bitbase->totals);
        bitbase->seeding = 0;
        IPList_ResetStates(bitbase->addresses);
    }
    // Stopping only flips the flag: the pass closes every member on the engine thread.
    bitbase->active = active;
    return 1;
}

int BitBase_IsActive(BitBase* bitbase) noexcept {
    CORE_CHECK_CLASS(bitbase, BitBaseClass);
    return bitbase->active.load();
}

// The steps run in order: seed mode first, so a finished transfer is already seeding when connects
// and chokes run; then the have flush; then each member is driven; then members that failed are
// marked closing and freed.
void BitBase_Tick(BitBase* bitbase) noexcept {
    BitBase* b = bitbase;
    CORE_CHECK_CLASS(b, BitBaseClass);
    if (!b->base) return;
    const double now = Now(b);
    const bool active = b->active.load() != 0;
    if (active) {
        CheckSeedMode(b);
        ConnectStep(b, now);
        EvaluateChokes(b, now);
        KeepAliveCheck(b, now);
    }
    // Announcements wait for a batch, but not long: a slow download still tells its peers.
    if (!b->haves->empty() && Clock_Seconds() - b->haves->front().queued >= BITBASE_HAVE_FLUSH_SECONDS) {
        BitBase_FlushHaves(b);
    }
    // Connections with nothing requested pick again now and then, not only when a message
    // comes in: a peer that sends nothing must not keep work from them (its pieces are handed
    // over once it counts as stalled).
    const bool idleCheck = active && !b->seeding && now - b->lastIdleCheck >= 1;
    if (idleCheck) b->lastIdleCheck = now;
    // Members in batches of what one select set holds.
    const int batch = TransportSelect_GetCapacity(b->writes) - 1;
    // The snapshot takes a reference on each member for the whole pass, so nothing driven here is
    // freed, even when it closes during the tick.
    std::vector<BitBaseMember*> all;
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        ++m->refs;
        all.push_back(m);
    }
    const int members = static_cast<int>(all.size());
    for (size_t start = 0; start < all.size(); start += static_cast<size_t>(batch)) {
        const size_t end = std::min(all.size(), start + static_cast<size_t>(batch));
        TransportSelect_Clear(b->writes);
        for (size_t i = start; i < end; ++i) {
            BitPeer* p = all[i]->peer;
            if (BitPeer_GetState(p) < BITPEER_STATE_FAILURE) TransportSelect_Add(b->writes, BitPeer_GetTransport(p));
        }
        int ready = 0;
        // A zero wait with only a write set: a poll for which transports can take more data.
        TransportSelect_Wait(nullptr, b->writes, nullptr, nullptr, 0, &ready);
        for (size_t i = start; i < end; ++i) {
            BitBaseMember* m = all[i];
            BitPeer* p = m->peer;
            if (BitPeer_GetState(p) >= BITPEER_STATE_FAILURE) continue;
            // Inactive: each live member is closed here and marked closing at the end of the tick.
            if (!active) {
                BitPeer_Close(p, "Paused", 0);
                continue;
            }
            const int writable = TransportSelect_IsSet(b->writes, BitPeer_GetTransport(p));
            SetRateLimits(b, p, members);
            if (TimedOut(b, p, now)) {
                // An outgoing connect that timed out puts its IP list entry in the retry state; it
                // does not move on to the next type.
                if (m->outgoing && Text_Equal(BitPeer_GetCloseReason(p), "Connect timeout")) {
                    IPListMember* entry = nullptr;
                    if (IPList_Find(b->addresses, IPLIST_KIND_PEER, m->address, m->port, &entry)) {
                        IPList_SetState(b->addresses, entry, IPLIST_STATE_RETRY);
                    }
                }
                continue;
            }
            // Taken before Drive, so Retry only follows handshake failures of connections that
            // never became good.
            const int wasGood = BitPeer_GetState(p) == BITPEER_STATE_GOOD;
            if (!BitPeer_Drive(p, writable) && m->outgoing && !wasGood && IsHandshakeClose(BitPeer_GetCloseReason(p))) {
                Retry(b, m);
                continue;
            }
            // The idle re-pick runs at most once per second, and only for good peers with no
            // outstanding request.
            if (idleCheck && BitPeer_GetState(p) == BITPEER_STATE_GOOD && SliceQueue_IsEmpty(BitPeer_GetRequestQueue(p))) {
                BitPeer_UpdateInterest(p);
            }
        }
    }
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        for (BitBaseMember* m : all) {
            // Members that failed during this tick are closed now; dropping the snapshot's
            // references lets RemoveClosed free them.
            if (!m->closing && BitPeer_GetState(m->peer) >= BITPEER_STATE_FAILURE) MarkClosing(b, m);
            --m->refs;
        }
    }
    UpdateRates(b);
    RemoveClosed(b, false);
}

// Takes an accepted connection into the set; on 0 the peer has not been added.
int BitBase_Inherit(BitBase* bitbase, BitPeer* peer) noexcept {
    BitBase* b = bitbase;
    CORE_CHECK_CLASS(b, BitBaseClass);
    const int maxPeers = b->maxPeers.load();
    const int count = CountOpen(b);
    if (maxPeers > 0 && count >= maxPeers) {
        BitBase_Log(b, "Too many connected peers (%d >= %d)", count, maxPeers);
        return 0;
    }
    IpAddress address{};
    int port = 0;
    Transport_GetRemoteAddress(BitPeer_GetTransport(peer), &address, &port);
    const uint8_t* a = address.bytes;
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        for (BitBaseMember* m = b->members; m; m = m->next) {
            const int state = BitPeer_GetState(m->peer);
            if (m->closing || state == BITPEER_STATE_FAILURE || !SameAddress(b, m->peer, address, port)) continue;
            // A live duplicate that is handshaking or good keeps its place and the new connection
            // is refused. Any other duplicate, such as one still in CONTACT, is closed and
            // replaced.
            if (state == BITPEER_STATE_SELECT || state == BITPEER_STATE_KEY_EXCHANGE ||
                state == BITPEER_STATE_NEGOTIATE || state == BITPEER_STATE_GOOD) {
                BitBase_Log(b, "Already connected [%d.%d.%d.%d:%d] [%d:%s]", a[0], a[1], a[2], a[3], port, state,
                            BitPeer_StateName(state));
                return 0;
            }
            BitBase_Log(b, "Overriding existing connection [%d.%d.%d.%d:%d] [%d:%s]", a[0], a[1], a[2], a[3], port,
                        state, BitPeer_StateName(state));
            BitPeer_Close(m->peer, "Connect override", 1);
            MarkClosing(b, m);
        }
    }
    IPListMember* entry = nullptr;
    // An unknown address is added as an inbound source; blocked or filtered addresses are refused,
    // and known ones are marked connecting.
    if (!IPList_Find(b->addresses, IPLIST_KIND_PEER, address, port, &entry)) {
        if (IPList_Add(b->addresses, IPLIST_KIND_PEER, address, port, &entry)) {
            IPList_SetSource(b->addresses, entry, IPLIST_SOURCE_INBOUND);
        }
    }
    if (entry) {
        int state = 0;
        IPList_GetState(b->addresses, entry, &state);
        if (state == IPLIST_STATE_FILTERED || state == IPLIST_STATE_BLOCKED) {
            BitBase_Log(b, "This peer has been blocked or filtered");
            return 0;
        }
        IPList_SetState(b->addresses, entry, IPLIST_STATE_CONNECTING);
    }
    Configure(b, peer);
    // Added without an address, so this member is never retried with another type.
    AddMember(b, peer, nullptr, 0);
    return 1;
}

// --- Settings -------------------------------------------------------------------------------------

int BitBase_SetOrder(BitBase* bitbase, int mode) noexcept {
    CORE_CHECK_CLASS(bitbase, BitBaseClass);
    // Takes effect for peers configured after this call; HostPick uses each peer's own order.
    bitbase->order = mode;
    BitBase_Log(bitbase, "BitBase chunk selection set to %s", Base_OrderName(mode));
    return 1;
}

// These settings are copied to peers only in Configure, so existing members keep the old values;
// maxPeers and the time settings are read each tick.
void BitBase_SetSeedingMode(BitBase* b, int mode) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->seedingMode = mode; }
void BitBase_SetHaveSuppression(BitBase* b, int value) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->haveSuppression = value;
}
void BitBase_SetHandOffOnChoke(BitBase* b, int on) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->handOffOnChoke = on; }
void BitBase_SetPeerLog(BitBase* b, int on) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->peerLog = on; }
void BitBase_SetPureSource(BitBase* b, int on) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->pureSource = on; }
void BitBase_SetMaxPeers(BitBase* b, int peers) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->maxPeers = peers; }
int BitBase_GetMaxPeers(BitBase* b) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); return b->maxPeers.load(); }
void BitBase_SetKeepAliveInterval(BitBase* b, int seconds) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->keepAliveInterval = seconds;
}
void BitBase_SetConnectTimeout(BitBase* b, int seconds) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->connectTimeout = seconds;
}
void BitBase_SetConnectInterval(BitBase* b, int seconds) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->connectInterval = seconds;
}
int BitBase_SetRateLimits(BitBase* b, int receive, int send) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    // Negative limits are stored as 0.
    b->receiveLimit = receive > 0 ? receive : 0;
    b->sendLimit = send > 0 ? send : 0;
    return 1;
}
// Splits a limit between members: 100000 over 3 gives 33333, 2 over 5 gives 1 (never below 1), and
// a limit of 0 or less gives 0.
int BitBase_DivideLimit(int limit, int members) noexcept {
    if (limit <= 0) return 0;
    return members > 1 ? std::max(1, limit / members) : limit;
}

int BitBase_SetDivideRates(BitBase* b, int on) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->divideRates = on ? 1 : 0;
    return 1;
}
void BitBase_SetClock(BitBase* b, BitBaseClock clock) noexcept { CORE_CHECK_CLASS(b, BitBaseClass); b->clock = clock; }

// --- Haves and choking --------------------------------------------------------------------------

int BitBase_QueueHave(BitBase* b, int index) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    // Stamped with Clock_Seconds, which Tick's flush deadline compares against.
    b->haves->push_back(HaveEntry{index, Clock_Seconds()});
    if (static_cast<int>(b->haves->size()) >= b->haveCapacity) BitBase_FlushHaves(b);
    return 1;
}

// Every good peer gets the haves queued after its handshake. A failed send closes that peer and
// skips the rest of its list. The queue is cleared in any case, so peers not yet good get nothing
// from this batch.
int BitBase_FlushHaves(BitBase* b) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    if (b->haves->empty()) return 1;
    char line[BITBASE_LOG_ROOM];
    Text_Format(line, sizeof line, "Performing queued flush of %d members:", static_cast<int>(b->haves->size()));
    for (const HaveEntry& e : *b->haves) {
        char index[16];
        Text_Format(index, sizeof index, " %d", e.index);
        Text_Append(line, index, sizeof line);
    }
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%s", line);
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        BitPeer* p = m->peer;
        if (BitPeer_GetState(p) != BITPEER_STATE_GOOD) continue;
        for (const HaveEntry& e : *b->haves) {
            // Pieces verified before the handshake were in the bit field it sent.
            if (e.queued < BitPeer_GetReferenceTime(p)) continue;
            // With suppression on, a piece the peer already holds is not announced to it.
            if (b->haveSuppression && BitField_Get(BitPeer_GetPeerBits(p), e.index)) {
                BitPeer_Log(p, "Global Have supressed (%d)", e.index);
                continue;
            }
            if (!BitPeer_SendHave(p, e.index)) {
                BitPeer_Close(p, "Tell Piece Have", 1);
                break;
            }
        }
    }
    b->haves->clear();
    return 1;
}

int BitBase_SetHaveQueueSize(BitBase* b, int size) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    // The queue is flushed first, so it never holds more than the new capacity; a size below 1
    // becomes 1, which sends each have as soon as it is queued.
    BitBase_FlushHaves(b);
    b->haveCapacity = size < 1 ? 1 : size;
    return 1;
}

void BitBase_SetRandom(BitBase* b, PieceRandom random, void* user) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    b->random = random;
    b->randomUser = user;
}

// Adds the live members whose transport type matches the set; stops at the first add the set
// refuses and returns how many were added.
int BitBase_AddToWaitSet(BitBase* b, TransportSelect* set) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    int added = 0;
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    for (BitBaseMember* m = b->members; m; m = m->next) {
        if (m->closing || BitPeer_GetState(m->peer) >= BITPEER_STATE_FAILURE) continue;
        Transport* t = BitPeer_GetTransport(m->peer);
        if (Transport_GetType(t) != TransportSelect_GetType(set)) continue;
        if (!TransportSelect_Add(set, t)) break;
        ++added;
    }
    return added;
}

int BitBase_GetUnchokeSlots(BitBase*) noexcept { return BITBASE_UNCHOKE_SLOTS; }
int BitBase_GetImmediateUnchoke(BitBase*) noexcept { return 1; }
int BitBase_GetCloseCompletePeers(BitBase*) noexcept { return 1; }

// --- For the picker -------------------------------------------------------------------------------

BitPeer* BitBase_FindHandOffVictim(BitBase* b, BitPeer* asking) noexcept {
    // Candidates are good peers, other than the asker, with queued requests whose first piece the
    // asker has; without an asker, any such piece counts.
    CORE_CHECK_CLASS(b, BitBaseClass);
    const double now = Now(b);
    // The asker's own pace: a connection whose blocks come less than half as often holds its
    // pieces back from a faster one; the slowest such connection gives them up.
    const double reference = asking ? BitPeer_GetAverageReceiveInterval(asking) : 0;
    // With an asker interval of 0.5 s and others at 0.9 s and 1.4 s, only 1.4 s is over twice the
    // reference, so that connection is chosen. Without an asker, the reference is 0 and only
    // stalled peers are returned.
    BitPeer* choice = nullptr;
    double slowest = 0;
    for (BitBaseMember* m = BitBase_FirstMember(b); m; m = BitBase_NextMember(b, m)) {
        BitPeer* p = m->peer;
        if (p == asking || BitPeer_GetState(p) != BITPEER_STATE_GOOD) continue;
        int first = 0;
        if (!SliceQueue_FirstPiece(BitPeer_GetRequestQueue(p), &first)) continue;
        if (asking && !BitField_Get(BitPeer_GetPeerBits(asking), first)) continue;
        // A connection that has received nothing for a while is stalled: its work moves to
        // whoever asks, so that the last pieces never wait on a dead peer.
        if (now - BitPeer_GetLastActivityTime(p) > PIECE_STALLED_SECONDS) {
            // Leaving the walk early keeps a reference on m, which is released here.
            BitBase_ReleaseMember(b, m);
            return p;
        }
        const double interval = BitPeer_GetAverageReceiveInterval(p);
        if (reference > 0 && interval > 2 * reference && interval > slowest) {
            choice = p;
            slowest = interval;
        }
    }
    return choice;
}

// Counts for each piece how many good peers have it, on top of counts when clear is 0. Returns 0
// as soon as a peer's field size differs from pieces, with the counts partly filled.
int BitBase_GetAvailability(BitBase* b, int clear, uint8_t* counts, int pieces) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    if (clear) std::memset(counts, 0, static_cast<size_t>(pieces));
    const auto highestCount = [&] { return pieces > 0 ? *std::max_element(counts, counts + pieces) : 0; };
    // An upper bound of the counts: each member adds at most one, so the counts are looked at
    // for halving only once one of them could have passed the cap.
    int highest = clear ? 0 : highestCount();
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    for (BitBaseMember* m = b->members; m; m = m->next) {
        if (m->closing || BitPeer_GetState(m->peer) != BITPEER_STATE_GOOD) continue;
        BitField* bits = BitPeer_GetPeerBits(m->peer);
        if (BitField_GetSize(bits) != pieces) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Scarcity failed on bit comparision (%d != %d)",
                          BitField_GetSize(bits), pieces);
            return 0;
        }
        if (BitField_IsEmpty(bits)) continue;
        // Empty fields add nothing and do not raise the bound.
        BitField_AddCounts(bits, counts, pieces);
        if (++highest <= PIECE_COUNT_CAP) continue;
        highest = highestCount();
        if (highest <= PIECE_COUNT_CAP) continue;
        // Halving every count above 1 keeps the counts within PIECE_COUNT_CAP and mostly keeps
        // their order, so the rarest pieces stay rarest.
        for (int i = 0; i < pieces; ++i) {
            if (counts[i] > 1) counts[i] = static_cast<uint8_t>(counts[i] >> 1);
        }
        highest = highestCount();
    }
    return 1;
}

// --- Counts, totals, rates --------------------------------------------------------------------------

namespace {
template <typename Test>
int CountWhere(BitBase* b, Test test) {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    int n = 0;
    for (BitBaseMember* m = b->members; m; m = m->next) n += !m->closing && test(m->peer) ? 1 : 0;
    return n;
}
}  // namespace

int BitBase_GetMemberCount(BitBase* b) noexcept { return CountWhere(b, [](BitPeer*) { return true; }); }
int BitBase_CountRequesting(BitBase* b) noexcept {
    return CountWhere(b, [](BitPeer* p) { return !SliceQueue_IsEmpty(BitPeer_GetRequestQueue(p)); });
}
int BitBase_CountUnchoked(BitBase* b) noexcept {
    return CountWhere(b, [](BitPeer* p) { return BitPeer_GetState(p) == BITPEER_STATE_GOOD && !BitPeer_IsChoking(p); });
}
int BitBase_CountConnecting(BitBase* b) noexcept {
    return CountWhere(b, [](BitPeer* p) { return BitPeer_GetState(p) == BITPEER_STATE_CONTACT; });
}
int BitBase_CountGood(BitBase* b) noexcept {
    return CountWhere(b, [](BitPeer* p) { return BitPeer_GetState(p) == BITPEER_STATE_GOOD; });
}

int BitBase_GetConnections(BitBase* b, int64_t* incoming, int64_t* outgoing) noexcept {
    // Inbound means the transport was accepted; the two counts come from two separate holds of the
    // lock.
    const int in = CountWhere(b, [](BitPeer* p) { return Transport_IsAccepted(BitPeer_GetTransport(p)) != 0; });
    const int all = BitBase_GetMemberCount(b);
    if (incoming) *incoming = in;
    if (outgoing) *outgoing = all - in;
    return 1;
}

int BitBase_GetCumulativeConnections(BitBase* b, int64_t* incoming, int64_t* outgoing) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    if (incoming) *incoming = b->cumulativeIn;
    if (outgoing) *outgoing = b->cumulativeOut;
    return 1;
}

// Ended members' totals plus those of the members still live, read under one hold of the lock.
int BitBase_GetTotals(BitBase* b, int64_t* received, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                      int64_t* discarded) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    int64_t t[5];
    std::memcpy(t, b->totals, sizeof t);
    for (BitBaseMember* m = b->members; m; m = m->next) {
        if (m->closing) continue;
        int64_t p[5] = {};
        BitPeer_GetTotals(m->peer, &p[0], &p[1], &p[2], &p[3], &p[4]);
        for (int i = 0; i < 5; ++i) t[i] += p[i];
    }
    if (received) *received = t[0];
    if (sent) *sent = t[1];
    if (confirmed) *confirmed = t[2];
    if (corrupt) *corrupt = t[3];
    if (discarded) *discarded = t[4];
    return 1;
}

int BitBase_GetIncomingRates(BitBase* b, double* current, double* average, double* peak) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    if (current) *current = b->incoming[0];
    if (average) *average = b->incoming[1];
    if (peak) *peak = b->incoming[2];
    return 1;
}

int BitBase_GetOutgoingRates(BitBase* b, double* current, double* average, double* peak) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    if (current) *current = b->outgoing[0];
    if (average) *average = b->outgoing[1];
    if (peak) *peak = b->outgoing[2];
    return 1;
}

// One group per member: a state letter, and for good peers the tenths of pieces it has (X when
// complete), then r/R, l/L, U and D. Once the text passes BITBASE_STATUS_ROOM, "..." ends it and
// counting stops, so members and complete cover only the members reached.
int BitBase_PrintStatus(BitBase* b, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    char text[BITBASE_STATUS_ROOM + 64] = "";
    int complete = 0, members = 0;
    const int pieces = Content_GetPieceCount(b->content);
    {
        MutexGuard lock(b->lock, kCoreSource, __LINE__);
        for (BitBaseMember* m = b->members; m; m = m->next) {
            if (m->closing) continue;
            ++members;
            if (Text_Length(text) > BITBASE_STATUS_ROOM) {
                Text_Append(text, "...", sizeof text);
                break;
            }
            BitPeer* p = m->peer;
            const int state = BitPeer_GetState(p);
            char group[16];
            char letter = 'U';
            switch (state) {
                case BITPEER_STATE_INACTIVE: letter = 'I'; break;
                case BITPEER_STATE_CONTACT: letter = 'C'; break;
                case BITPEER_STATE_HANDOFF: letter = 'H'; break;
                case BITPEER_STATE_SELECT: letter = 'S'; break;
                case BITPEER_STATE_NEGOTIATE: letter = 'N'; break;
                case BITPEER_STATE_GOOD: letter = Transport_IsAccepted(BitPeer_GetTransport(p)) ? 'g' : 'G'; break;
                case BITPEER_STATE_FAILURE: letter = 'F'; break;
                case BITPEER_STATE_CLOSE: letter = 'D'; break;
                default: break;
            }
            int n = 0;
            group[n++] = letter;
            if (state == BITPEER_STATE_GOOD) {
                BitField* bits = BitPeer_GetPeerBits(p);
                const bool full = BitField_GetSize(bits) > 0 && BitField_IsFull(bits);
                complete += full ? 1 : 0;
                // 37 of 100 pieces gives 10 * 37 / 100 = 3, shown as '3'.
                group[n++] = full ? 'X' : static_cast<char>('0' + (pieces > 0 ? 10 * BitField_GetCount(bits) / pieces : 0));
                const bool serving = BitPeer_IsPeerInterested(p) && !BitPeer_IsChoking(p);
                const bool fetching = BitPeer_IsInterested(p) && !BitPeer_IsChokedByPeer(p);
                // r or R: the peer is interested and choked or unchoked by us; l or L: we are
                // interested and choked or unchoked by the peer.
                group[n++] = !BitPeer_IsPeerInterested(p) ? '-' : BitPeer_IsChoking(p) ? 'r' : 'R';
                group[n++] = !BitPeer_IsInterested(p) ? '-' : BitPeer_IsChokedByPeer(p) ? 'l' : 'L';
                group[n++] = serving && !SliceQueue_IsEmpty(BitPeer_GetSendQueue(p)) ? 'U' : '-';
                group[n++] = fetching && !SliceQueue_IsEmpty(BitPeer_GetRequestQueue(p)) ? 'D' : '-';
            }
            group[n] = 0;
            if (text[0]) Text_Append(text, " ", sizeof text);
            Text_Append(text, group, sizeof text);
        }
    }
    BitField* have = Content_GetHaveBits(b->content);
    char progress[32];
    if (pieces > 0 && BitField_IsFull(have)) {
        Text_Copy(progress, "   Complete", sizeof progress);
    } else {
        Text_Format(progress, sizeof progress, "%5d/%5d", BitField_GetCount(have), pieces);
    }
    double in[3] = {}, out[3] = {};
    BitBase_GetIncomingRates(b, &in[0], &in[1], &in[2]);
    BitBase_GetOutgoingRates(b, &out[0], &out[1], &out[2]);
    char name[16];
    char line[BITBASE_STATUS_ROOM + 200];
    // Rates are shown as average/current in units of 1024 bytes per second.
    Text_Format(line, sizeof line, "%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]", ShortName(b, name, sizeof name), progress,
                static_cast<int>(in[1] / 1024), static_cast<int>(in[0] / 1024), static_cast<int>(out[1] / 1024),
                static_cast<int>(out[0] / 1024), members, complete, text);
    Debug_Print("%s\n", line);
    if (dst && room > 0) Text_Copy(dst, line, room);
    return 1;
}

// --- Walks -------------------------------------------------------------------------------------------

BitBaseMember* BitBase_FirstMember(BitBase* b) noexcept {
    // Returns the first non-closing member with a reference taken; pass it to NextMember or
    // ReleaseMember.
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    for (BitBaseMember* m = b->members; m; m = m->next) {
        if (m->closing) continue;
        ++m->refs;
        return m;
    }
    return nullptr;
}

// Drops the given member's reference and takes one on the next live member, so a walk run to its
// end holds nothing; a walk that stops early must call ReleaseMember.
BitBaseMember* BitBase_NextMember(BitBase* b, BitBaseMember* member) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    --member->refs;
    for (BitBaseMember* m = member->next; m; m = m->next) {
        if (m->closing) continue;
        ++m->refs;
        return m;
    }
    return nullptr;
}

void BitBase_ReleaseMember(BitBase* b, BitBaseMember* member) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    if (!member) return;
    MutexGuard lock(b->lock, kCoreSource, __LINE__);
    --member->refs;
}

BitPeer* BitBase_GetMemberPeer(BitBaseMember* member) noexcept { return member ? member->peer : nullptr; }

// The text stays in lastLog for GetLastLog and is printed with the short content name in front.
void BitBase_Log(BitBase* b, const char* format, ...) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    va_list args;
    va_start(args, format);
    Text_FormatArgs(b->lastLog, sizeof b->lastLog, format, args);
    va_end(args);
    ++b->logCount;
    char name[16];
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%10s: %s", ShortName(b, name, sizeof name), b->lastLog);
}

int BitBase_GetLastLog(BitBase* b, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(b, BitBaseClass);
    // 1 when Text_Copy returns 0 or more.
    return Text_Copy(dst, b->lastLog, room) >= 0 ? 1 : 0;
}
