// Peer address list: every address one transfer has heard of (tracker responses, the DHT,
// inbound connections, reliable-source hosts), with its state, attempt and hit counters,
// time stamps, remote peer id and the bytes exchanged. The peer set draws the next address
// to dial from it (IPList_NextPending) with retry spacing and an attempt limit.
//
// Members are kept in key order (the address as a 32-bit number, first octet most
// significant); members with equal keys keep their order of arrival. Lookups are binary
// searches over that order.
//
// Addresses come from the network and are checked before they become members:
// - 0.0.0.0/8 (which holds the IpAddress sentinels), multicast and everything above it
//   (224.0.0.0 and up, broadcast included) and ports outside 0-65535 are never added.
// - Loopback (127/8), private (10/8, 172.16/12, 192.168/16) and link-local (169.254/16)
//   peers (kind 1) are added only with allow-local on (IPList_SetAllowLocal; off by
//   default). Reliable-source hosts (kind 2) are never dialled from this list, so a web
//   seed on the local network keeps its entry.
// - Port 0 means "unknown": such a member is kept, so that a later offer of the same address
//   with a port completes it, but it is never handed out for a connect.
// - The list holds at most a maximum number of members (IPLIST_DEFAULT_MAX_MEMBERS unless
//   set). When it is full, the oldest members that never reached the connected state and
//   are not in use (states 1, 2) nor blocked (5) are dropped, a sixteenth of the maximum at
//   a time; when none can go, the new address is refused.
//
// Member pointers stay valid until IPList_Clear, IPList_Delete, IPList_Expire removes the
// member or a full list drops it (never a member in state 1 or 2). Every operation takes the
// list's own mutex, so the list may be shared between threads; member fields are read
// through the operations below only.
#pragma once

#include <cstdint>

#include "net/socket.h"
#include "runtime/core.h"

extern const char IPListClass[];

struct IPList;
struct IPListMember;

// Kinds.
enum : int { IPLIST_KIND_PEER = 1, IPLIST_KIND_RELIABLE = 2 };
// Sources.
enum : int { IPLIST_SOURCE_TRACKER = 2, IPLIST_SOURCE_INBOUND = 3, IPLIST_SOURCE_DHT = 4 };
// States. Only members in IPLIST_STATE_AVAILABLE or above are ever handed out.
enum : int {
    IPLIST_STATE_CONNECTING = 1,   // handed out for a connect, or an inbound connection took it
    IPLIST_STATE_CONNECTED = 2,
    IPLIST_STATE_ENDED = 3,        // the last connection was ended by us (pause, close all): not
                                   // offered again until the list's states are reset
    IPLIST_STATE_FILTERED = 4,     // the IP filter refused the address
    IPLIST_STATE_BLOCKED = 5,
    IPLIST_STATE_AVAILABLE = 100,
    IPLIST_STATE_RETRY = 101,      // the last connection failed or timed out: offered again (within
                                   // the attempt limit)
};

inline constexpr int IPLIST_PEER_ID_LENGTH = 20;
inline constexpr int IPLIST_DEFAULT_MAX_ATTEMPTS = 3;
inline constexpr int IPLIST_DEFAULT_RETRY_INTERVAL = 30;   // seconds
inline constexpr int IPLIST_DEFAULT_EXPIRY = 3600;         // seconds; 0 switches expiry off
// Far more than the peer set can try in an hour (each address up to four times, 30 s apart);
// about 150 bytes each.
inline constexpr int IPLIST_DEFAULT_MAX_MEMBERS = 4000;

// A clock in seconds (Clock_Seconds by default); tests install their own.
typedef double (*IPListClock)();

// A copy of one member, taken under the list's lock.
struct IPListMemberInfo {
    IpAddress address;
    int port;
    int kind;
    int source;
    int state;
    int hits;          // times the address was offered; 1 when added
    int connections;   // times a connection reached the connected state
    int attempts;      // times handed out since it was last offered
    int64_t received;
    int64_t sent;
    double lastAttempt;        // 0 = never
    double connectedTime;      // start of the current or last connection; 0 = never
    double connectedDuration;  // seconds spent connected, closed connections only
    double addedTime;
    uint8_t peerId[IPLIST_PEER_ID_LENGTH];
    int peerIdLength;          // 0 until IPList_SetPeerID
};

int IPList_Create(IPList** list) noexcept;
// Frees every member and the list; a null *list is ignored; *list becomes null.
void IPList_Delete(IPList** list) noexcept;

// --- Settings -----------------------------------------------------------------------------
// Allow-local (the Manager's allow-local-IP setting) also sets match ports: with it on,
// members with one address but different ports are different members (several peers behind
// one local address); with it off there is one member per address and kind, and a new port
// replaces the member's port.
int IPList_SetAllowLocal(IPList* list, int on) noexcept;
// Whether members of one address differ by port (set together with allow-local above; this
// sets it alone, for peers named by the user on one host).
int IPList_SetMatchPorts(IPList* list, int on) noexcept;
// A member whose attempt count exceeds this is not offered again; below 0 counts as 0.
int IPList_SetMaxAttempts(IPList* list, int attempts) noexcept;
// Minimum seconds between two attempts on one member; below 0 counts as 0.
int IPList_SetRetryInterval(IPList* list, int seconds) noexcept;
// Seconds; 0 switches expiry off; below 0 counts as 0.
int IPList_SetExpiry(IPList* list, int seconds) noexcept;
// Below 1 counts as 1. Members beyond a lowered maximum stay until the next add needs room.
int IPList_SetMaxMembers(IPList* list, int members) noexcept;
// Null restores Clock_Seconds.
int IPList_SetClock(IPList* list, IPListClock clock) noexcept;

// --- Members ------------------------------------------------------------------------------
// The member for the address: an existing one that is the same (equal address and kind, and
// with match ports either port 0 or equal ports) gets the new port when it is not 0, hits + 1
// and attempts 0 (an address offered again may be tried at once); otherwise a new member is
// inserted after the members with the same key (state 100, hits 1, added time now).
// 0 with *member null when the address is refused (see above) or the list is full.
int IPList_Add(IPList* list, int kind, IpAddress address, int port, IPListMember** member) noexcept;
// The member IPList_Add would take as the same one, changing nothing; 0 and null if none.
int IPList_Find(IPList* list, int kind, IpAddress address, int port, IPListMember** member) noexcept;
// The first member, in key order, whose peer id was set and equals the 20 bytes.
int IPList_FindByPeerID(IPList* list, const uint8_t* peerId, IPListMember** member) noexcept;
// The next member of the kind to dial: among those in state 100 or above, with a port, whose
// attempts do not exceed the maximum and whose last attempt is 0 or more than the retry
// interval ago, the one with the fewest attempts (the earlier in key order on a tie). It
// gets state 1, attempts + 1 and last attempt now. 0 and null when none is due.
int IPList_NextPending(IPList* list, int kind, IPListMember** member) noexcept;
// Setting the state a member has does nothing; leaving state 2 adds the time since the
// connected time to the connected duration.
int IPList_SetState(IPList* list, IPListMember* member, int state) noexcept;
int IPList_GetState(IPList* list, IPListMember* member, int* state) noexcept;
int IPList_SetSource(IPList* list, IPListMember* member, int source) noexcept;
// State 2, connected time now, connections + 1.
int IPList_SetConnected(IPList* list, IPListMember* member) noexcept;
int IPList_GetAddress(IPList* list, IPListMember* member, IpAddress* address, int* port) noexcept;
// Copies at most 20 bytes (a longer length is cut to 20, a negative one counts as 0); the
// rest of the 20-byte field becomes 0.
int IPList_SetPeerID(IPList* list, IPListMember* member, const uint8_t* bytes, int length) noexcept;
int IPList_SetTotals(IPList* list, IPListMember* member, int64_t received, int64_t sent) noexcept;
int IPList_GetTotals(IPList* list, IPListMember* member, int64_t* received, int64_t* sent) noexcept;
int IPList_GetInfo(IPList* list, IPListMember* member, IPListMemberInfo* info) noexcept;

// --- Whole list ---------------------------------------------------------------------------
// Every member: attempts, hits, connections and the last attempt time 0, state 100 (the peer
// set starts, and dials at once).
int IPList_ResetStates(IPList* list) noexcept;
// With expiry on, removes every member not in state 2 whose last attempt time and connected
// time are both set and both more than expiry seconds ago, each logged (severity 0)
// "Expire (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]": seconds since the last
// attempt and since the connected time, address, port twice, hits, attempts, state and the
// peer id (its leading printable characters, a blank, the hex of all 20 bytes). Members
// never connected are never expired.
int IPList_Expire(IPList* list) noexcept;
int IPList_Clear(IPList* list) noexcept;
int IPList_GetCount(IPList* list, int* count) noexcept;
// The member at a position in key order (from 0); 0 and null beyond the end.
int IPList_GetAt(IPList* list, int index, IPListMember** member) noexcept;

// The peer id as log lines show it: its leading printable characters (32-126) up to the
// first other byte, a blank, then the hex of all 20 bytes. room >= 62 holds every id.
int IPList_FormatPeerID(const uint8_t* peerId, char* dst, int room) noexcept;
