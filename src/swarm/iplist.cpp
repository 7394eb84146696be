// Peer address list: members from a pool, reached through an array of pointers sorted by
// key (equal keys in order of arrival), so that adds and look-ups are binary searches and
// member pointers stay put while the array moves.
#include "swarm/iplist.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

extern const char IPListClass[] = "BASE\\iplist";
static const char* const kCoreSource = IPListClass;

namespace {
const char kMemberTag[] = "IPListMemberStruct";
constexpr int kMembersPerChunk = 50;
constexpr int kMinCapacity = 16;
}  // namespace

struct IPListMember {
    ClassHandle classHandle;
    // What IPList_NextPending reads of every member, in the first cache line.
    int kind;
    int state;
    int attempts;
    int port;
    double lastAttempt;
    uint32_t key;
    IpAddress address;
    IPList* owner;
    int source;
    int hits;
    int connections;
    int peerIdLength;
    uint8_t peerId[IPLIST_PEER_ID_LENGTH];
    int64_t received;
    int64_t sent;
    double connectedTime;
    double connectedDuration;
    double addedTime;
    uint64_t arrival;  // order of arrival: the oldest go first when the list is full
};
CORE_TAG_FIRST(IPListMember);

struct IPList {
    ClassHandle classHandle;
    Mutex* mutex;
    int maxAttempts;
    int retryInterval;
    int matchPorts;
    int allowLocal;
    int expiry;
    int maxMembers;
    IPListClock clock;
    Pool* pool;
    IPListMember** members;  // sorted by key
    int count;
    int capacity;
    uint64_t nextArrival;
    // The peer set asks for the next address and for expiry on every pass while it has no
    // peers. A walk that found nothing remembers when the first waiting member comes due, so
    // that the next calls return at once until then or until a member changes.
    int pendingIdle;        // the last walk for pendingKind found no member due
    int pendingKind;
    int pendingWaiting;     // it passed members that come due later
    double pendingMinLast;  // the earliest last attempt among those
    int expireIdle;
    int expireWaiting;
    double expireMinLast;   // the earliest max(last attempt, connected time) of expiry candidates
};
CORE_TAG_FIRST(IPList);

namespace {

inline uint32_t KeyOf(IpAddress a) {
    return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) |
           uint32_t{a.bytes[3]};
}

double Now(const IPList* l) { return l->clock ? l->clock() : Clock_Seconds(); }

// Any change to a member, a setting or the membership may make a member due or expirable.
void Changed(IPList* l) {
    l->pendingIdle = 0;
    l->expireIdle = 0;
}

// Whole seconds for a log line, without overflowing an int.
int Seconds(double value) {
    if (!(value > INT_MIN)) return INT_MIN;
    if (!(value < INT_MAX)) return INT_MAX;
    return static_cast<int>(value);
}

bool IsLocal(uint32_t key) {
    return (key >> 24) == 127 || (key >> 24) == 10 || (key >> 20) == 0xAC1 /* 172.16/12 */ ||
           (key >> 16) == 0xC0A8 /* 192.168/16 */ || (key >> 16) == 0xA9FE /* 169.254/16 */;
}

// Why an offered address cannot become a member; null when it can.
const char* Refusal(const IPList* l, int kind, uint32_t key, int port) {
    if (port < 0 || port > 65535) return "bad port";
    if ((key >> 24) == 0) return "unspecified address";
    if (key >= 0xE0000000u) return "multicast or reserved address";
    if (kind == IPLIST_KIND_PEER && !l->allowLocal && IsLocal(key)) return "local address";
    return nullptr;
}

void CheckMember(const IPList* l, const IPListMember* m) {
    CORE_CHECK_RECORD(m, kMemberTag);
    CORE_ASSERT(m->owner == l, "Member [%p] belongs to another IP list\n", static_cast<const void*>(m));
}

// First position whose key is not below key.
int LowerBound(const IPList* l, uint32_t key) {
    const auto at = std::lower_bound(l->members, l->members + l->count, key,
                                     [](const IPListMember* m, uint32_t k) { return m->key < k; });
    return static_cast<int>(at - l->members);
}

bool SameMember(const IPList* l, const IPListMember* m, int kind, int port) {
    return m->kind == kind && (!l->matchPorts || port == 0 || m->port == 0 || m->port == port);
}

IPListMember* FindLocked(const IPList* l, int kind, uint32_t key, int port) {
    for (int i = LowerBound(l, key); i < l->count && l->members[i]->key == key; ++i) {
        if (SameMember(l, l->members[i], kind, port)) return l->members[i];
    }
    return nullptr;
}

void FreeMember(IPList* l, IPListMember*& m) {
    m->classHandle = nullptr;  // a stale member pointer then fails its check
    POOL_FREE(l->pool, m, static_cast<int>(sizeof(IPListMember)));
}

// Drops the members whose slots were set to null, keeping the order of the rest.
void Compact(IPList* l) {
    int kept = 0;
    for (int i = 0; i < l->count; ++i) {
        if (l->members[i]) l->members[kept++] = l->members[i];
    }
    l->count = kept;
}

void Reserve(IPList* l, int needed) {
    if (needed <= l->capacity) return;
    int capacity = l->capacity < kMinCapacity ? kMinCapacity : l->capacity;
    while (capacity < needed) capacity = capacity > INT_MAX / 2 ? INT_MAX : capacity * 2;
    const int64_t bytes = static_cast<int64_t>(capacity) * static_cast<int64_t>(sizeof(IPListMember*));
    auto* grown = static_cast<IPListMember**>(MEMORY_ALLOC(bytes));
    if (l->count) std::memcpy(grown, l->members, static_cast<size_t>(l->count) * sizeof(IPListMember*));
    if (l->members) MEMORY_FREE(l->members, static_cast<int64_t>(l->capacity) * static_cast<int64_t>(sizeof(IPListMember*)));
    l->members = grown;
    l->capacity = capacity;
}

// A member that may go when the list is full: it never connected, and no connection is being
// made (1) or open (2) with it; blocked peers (5) stay so that they keep being refused.
bool Evictable(const IPListMember* m) {
    return m->connections == 0 && m->state != IPLIST_STATE_CONNECTING && m->state != IPLIST_STATE_CONNECTED &&
           m->state != IPLIST_STATE_BLOCKED;
}

// Makes room for one member by dropping the oldest evictable ones, a batch at a time so that
// a stream of offers to a full list does not pay a scan each. 1 when there is room now.
bool MakeRoom(IPList* l) {
    if (l->count < l->maxMembers) return true;
    int batch = l->maxMembers / 16;
    if (batch < l->count - l->maxMembers + 1) batch = l->count - l->maxMembers + 1;
    struct Candidate {
        uint64_t arrival;
        int index;
    };
    const int64_t bytes = static_cast<int64_t>(l->count) * static_cast<int64_t>(sizeof(Candidate));
    auto* candidates = static_cast<Candidate*>(MEMORY_ALLOC(bytes));
    int found = 0;
    for (int i = 0; i < l->count; ++i) {
        if (Evictable(l->members[i])) candidates[found++] = Candidate{l->members[i]->arrival, i};
    }
    const auto older = [](const Candidate& a, const Candidate& b) { return a.arrival < b.arrival; };
    if (found > batch) {
        std::nth_element(candidates, candidates + batch, candidates + found, older);
        found = batch;
    }
    for (int i = 0; i < found; ++i) FreeMember(l, l->members[candidates[i].index]);
    MEMORY_FREE(candidates, bytes);
    if (found) {
        Compact(l);
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Address list full (%d) - dropped %d never connected", l->maxMembers,
                      found);
    }
    return l->count < l->maxMembers;
}

// Closes the connected interval of a member that leaves state 2.
void LeaveState(IPListMember* m, double now) {
    if (m->state == IPLIST_STATE_CONNECTED && m->connectedTime != 0) m->connectedDuration += now - m->connectedTime;
}

}  // namespace

int IPList_FormatPeerID(const uint8_t* peerId, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(peerId);
    CORE_CHECK_POINTER(dst);
    if (room < 1) return 0;
    char text[IPLIST_PEER_ID_LENGTH * 3 + 2];
    int n = 0;
    while (n < IPLIST_PEER_ID_LENGTH && peerId[n] >= 32 && peerId[n] <= 126) {
        text[n] = static_cast<char>(peerId[n]);
        ++n;
    }
    text[n++] = ' ';
    Hex_Encode(peerId, IPLIST_PEER_ID_LENGTH, text + n, static_cast<int>(sizeof text) - n);
    return Text_Copy(dst, text, room);
}

int IPList_Create(IPList** list) noexcept {
    CORE_CHECK_POINTER(list);
    IPList* l = MEMORY_NEW(IPList, IPListClass);
    Mutex_Create(&l->mutex);
    Pool_Create(&l->pool, kCoreSource, __LINE__);
    Pool_SetMemberSize(l->pool, static_cast<int>(sizeof(IPListMember)));
    Pool_SetChunkCount(l->pool, kMembersPerChunk);
    l->maxAttempts = IPLIST_DEFAULT_MAX_ATTEMPTS;
    l->retryInterval = IPLIST_DEFAULT_RETRY_INTERVAL;
    l->expiry = IPLIST_DEFAULT_EXPIRY;
    l->maxMembers = IPLIST_DEFAULT_MAX_MEMBERS;
    *list = l;
    return 1;
}

void IPList_Delete(IPList** list) noexcept {
    CORE_CHECK_POINTER(list);
    IPList* l = *list;
    if (!l) return;
    CORE_CHECK_CLASS(l, IPListClass);
    const int locked = Mutex_Lock(l->mutex, MUTEX_INFINITE, kCoreSource, __LINE__);
    if (!locked) Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to lock IP list mutex");
    for (int i = 0; i < l->count; ++i) FreeMember(l, l->members[i]);
    if (l->members) MEMORY_FREE(l->members, static_cast<int64_t>(l->capacity) * static_cast<int64_t>(sizeof(IPListMember*)));
    Pool_Delete(&l->pool);
    if (locked) Mutex_Unlock(l->mutex, kCoreSource, __LINE__);
    Mutex_Delete(&l->mutex);
    l->classHandle = nullptr;
    MEMORY_FREE(l, static_cast<int64_t>(sizeof(IPList)));
    *list = nullptr;
}

int IPList_SetAllowLocal(IPList* list, int on) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->allowLocal = on ? 1 : 0;
    list->matchPorts = on ? 1 : 0;
    return 1;
}

int IPList_SetMatchPorts(IPList* list, int on) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->matchPorts = on ? 1 : 0;
    return 1;
}

int IPList_SetMaxAttempts(IPList* list, int attempts) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->maxAttempts = attempts < 0 ? 0 : attempts;
    Changed(list);
    return 1;
}

int IPList_SetRetryInterval(IPList* list, int seconds) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->retryInterval = seconds < 0 ? 0 : seconds;
    Changed(list);
    return 1;
}

int IPList_SetExpiry(IPList* list, int seconds) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->expiry = seconds < 0 ? 0 : seconds;
    Changed(list);
    return 1;
}

int IPList_SetMaxMembers(IPList* list, int members) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->maxMembers = members < 1 ? 1 : members;
    return 1;
}

int IPList_SetClock(IPList* list, IPListClock clock) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    list->clock = clock;
    Changed(list);
    return 1;
}

int IPList_Add(IPList* list, int kind, IpAddress address, int port, IPListMember** member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(member);
    *member = nullptr;
    const uint32_t key = KeyOf(address);
    const auto& a = address.bytes;
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    IPList* l = list;
    if (const char* reason = Refusal(l, kind, key, port)) {
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Address refused (%s) [%d.%d.%d.%d:%d]", reason, a[0], a[1], a[2],
                      a[3], port);
        return 0;
    }
    if (IPListMember* same = FindLocked(l, kind, key, port)) {
        if (port != 0) same->port = port;
        // Offered by someone now, so the port is one to dial (an inbound peer's was its source port).
        if (same->source == IPLIST_SOURCE_INBOUND) same->source = 0;
        ++same->hits;
        same->attempts = 0;
        Changed(l);
        *member = same;
        return 1;
    }
    if (!MakeRoom(l)) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_DETAIL, "Address list full (%d) - skipped [%d.%d.%d.%d:%d]",
                      l->maxMembers, a[0], a[1], a[2], a[3], port);
        return 0;
    }
    Reserve(l, l->count + 1);
    // After the members with an equal key, so that they keep their order of arrival.
    const auto at = std::upper_bound(l->members, l->members + l->count, key,
                                     [](uint32_t k, const IPListMember* m) { return k < m->key; });
    const int index = static_cast<int>(at - l->members);
    auto* m = static_cast<IPListMember*>(POOL_ALLOC(l->pool, static_cast<int>(sizeof(IPListMember))));
    m->classHandle = kMemberTag;
    m->owner = l;
    m->address = address;
    m->key = key;
    m->kind = kind;
    m->state = IPLIST_STATE_AVAILABLE;
    m->port = port;
    m->hits = 1;
    m->addedTime = Now(l);
    m->arrival = l->nextArrival++;
    std::memmove(l->members + index + 1, l->members + index,
                 static_cast<size_t>(l->count - index) * sizeof(IPListMember*));
    l->members[index] = m;
    ++l->count;
    Changed(l);
    *member = m;
    return 1;
}

int IPList_Find(IPList* list, int kind, IpAddress address, int port, IPListMember** member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(member);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    *member = FindLocked(list, kind, KeyOf(address), port);
    return *member ? 1 : 0;
}

int IPList_FindByPeerID(IPList* list, const uint8_t* peerId, IPListMember** member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(peerId);
    CORE_CHECK_POINTER(member);
    *member = nullptr;
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    for (int i = 0; i < list->count; ++i) {
        IPListMember* m = list->members[i];
        if (m->peerIdLength > 0 && std::memcmp(m->peerId, peerId, IPLIST_PEER_ID_LENGTH) == 0) {
            *member = m;
            return 1;
        }
    }
    return 0;
}

int IPList_NextPending(IPList* list, int kind, IPListMember** member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(member);
    *member = nullptr;
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    IPList* l = list;
    const double now = Now(l);
    // The same test as for each member below, applied to the one that comes due first.
    if (l->pendingIdle && l->pendingKind == kind &&
        (!l->pendingWaiting || !(now - l->pendingMinLast > l->retryInterval)))
        return 0;
    IPListMember* best = nullptr;
    int waiting = 0;
    double minLast = 0;
    for (int i = 0; i < l->count; ++i) {
        IPListMember* m = l->members[i];
        // An inbound peer's port is the source port of its connection, not one it listens on.
        if (m->kind != kind || m->attempts > l->maxAttempts || m->state < IPLIST_STATE_AVAILABLE || m->port == 0 ||
            m->source == IPLIST_SOURCE_INBOUND)
            continue;
        if (m->lastAttempt != 0 && !(now - m->lastAttempt > l->retryInterval)) {
            if (!waiting || m->lastAttempt < minLast) minLast = m->lastAttempt;
            waiting = 1;
            continue;
        }
        if (!best || m->attempts < best->attempts) {
            best = m;
            if (best->attempts == 0) break;
        }
    }
    if (!best) {
        l->pendingIdle = 1;
        l->pendingKind = kind;
        l->pendingWaiting = waiting;
        l->pendingMinLast = minLast;
        return 0;
    }
    Changed(l);
    best->state = IPLIST_STATE_CONNECTING;
    ++best->attempts;
    best->lastAttempt = now;
    *member = best;
    return 1;
}

int IPList_SetState(IPList* list, IPListMember* member, int state) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    if (member->state == state) return 1;
    LeaveState(member, Now(list));
    member->state = state;
    Changed(list);
    return 1;
}

int IPList_GetState(IPList* list, IPListMember* member, int* state) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(state);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    *state = member->state;
    return 1;
}

int IPList_SetSource(IPList* list, IPListMember* member, int source) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    member->source = source;
    return 1;
}

int IPList_SetConnected(IPList* list, IPListMember* member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    const double now = Now(list);
    LeaveState(member, now);  // a connection still counted as open ends here
    member->state = IPLIST_STATE_CONNECTED;
    member->connectedTime = now;
    ++member->connections;
    Changed(list);
    return 1;
}

int IPList_GetAddress(IPList* list, IPListMember* member, IpAddress* address, int* port) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(address);
    CORE_CHECK_POINTER(port);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    *address = member->address;
    *port = member->port;
    return 1;
}

int IPList_SetPeerID(IPList* list, IPListMember* member, const uint8_t* bytes, int length) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(bytes);
    if (length < 0) length = 0;
    if (length > IPLIST_PEER_ID_LENGTH) length = IPLIST_PEER_ID_LENGTH;
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    std::memset(member->peerId, 0, sizeof member->peerId);
    std::memcpy(member->peerId, bytes, static_cast<size_t>(length));
    member->peerIdLength = length;
    return 1;
}

int IPList_SetTotals(IPList* list, IPListMember* member, int64_t received, int64_t sent) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    member->received = received;
    member->sent = sent;
    return 1;
}

int IPList_GetTotals(IPList* list, IPListMember* member, int64_t* received, int64_t* sent) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(received);
    CORE_CHECK_POINTER(sent);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    *received = member->received;
    *sent = member->sent;
    return 1;
}

int IPList_GetInfo(IPList* list, IPListMember* member, IPListMemberInfo* info) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(info);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    CheckMember(list, member);
    const IPListMember* m = member;
    *info = IPListMemberInfo{};
    info->address = m->address;
    info->port = m->port;
    info->kind = m->kind;
    info->source = m->source;
    info->state = m->state;
    info->hits = m->hits;
    info->connections = m->connections;
    info->attempts = m->attempts;
    info->received = m->received;
    info->sent = m->sent;
    info->lastAttempt = m->lastAttempt;
    info->connectedTime = m->connectedTime;
    info->connectedDuration = m->connectedDuration;
    info->addedTime = m->addedTime;
    std::memcpy(info->peerId, m->peerId, sizeof info->peerId);
    info->peerIdLength = m->peerIdLength;
    return 1;
}

int IPList_ResetStates(IPList* list) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    const double now = Now(list);
    for (int i = 0; i < list->count; ++i) {
        IPListMember* m = list->members[i];
        LeaveState(m, now);
        m->attempts = 0;
        m->hits = 0;
        m->connections = 0;
        // A restart dials at once: the retry wait belonged to the stopped session.
        m->lastAttempt = 0;
        m->state = IPLIST_STATE_AVAILABLE;
    }
    Changed(list);
    return 1;
}

int IPList_Expire(IPList* list) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    IPList* l = list;
    if (l->expiry == 0) return 1;
    const double now = Now(l);
    // A member expires when both times lie more than expiry ago, that is when the later of
    // the two does (the subtraction keeps the order of its operands' values).
    if (l->expireIdle && (!l->expireWaiting || !(now - l->expireMinLast > l->expiry))) return 1;
    int removed = 0;
    int waiting = 0;
    double minLast = 0;
    for (int i = 0; i < l->count; ++i) {
        IPListMember* m = l->members[i];
        if (m->state == IPLIST_STATE_CONNECTED || m->lastAttempt == 0 || m->connectedTime == 0) continue;
        const double sinceAttempt = now - m->lastAttempt;
        const double sinceConnected = now - m->connectedTime;
        if (!(sinceAttempt > l->expiry) || !(sinceConnected > l->expiry)) {
            const double later = std::max(m->lastAttempt, m->connectedTime);
            if (!waiting || later < minLast) minLast = later;
            waiting = 1;
            continue;
        }
        char id[IPLIST_PEER_ID_LENGTH * 3 + 2];
        IPList_FormatPeerID(m->peerId, id, static_cast<int>(sizeof id));
        const auto& a = m->address.bytes;
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Expire (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]",
                      Seconds(sinceAttempt), Seconds(sinceConnected), a[0], a[1], a[2], a[3], m->port, m->port,
                      m->hits, m->attempts, static_cast<unsigned>(m->state), id);
        FreeMember(l, l->members[i]);
        ++removed;
    }
    if (removed) Compact(l);
    l->expireIdle = 1;
    l->expireWaiting = waiting;
    l->expireMinLast = minLast;
    return 1;
}

int IPList_Clear(IPList* list) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    for (int i = 0; i < list->count; ++i) FreeMember(list, list->members[i]);
    list->count = 0;
    Changed(list);
    return 1;
}

int IPList_GetCount(IPList* list, int* count) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(count);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    *count = list->count;
    return 1;
}

int IPList_GetAt(IPList* list, int index, IPListMember** member) noexcept {
    CORE_CHECK_CLASS(list, IPListClass);
    CORE_CHECK_POINTER(member);
    MutexGuard lock(list->mutex, kCoreSource, __LINE__);
    *member = index >= 0 && index < list->count ? list->members[index] : nullptr;
    return *member ? 1 : 0;
}
