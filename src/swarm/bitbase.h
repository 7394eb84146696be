// The peer set of one transfer: its BitTorrent connections (members), on the engine thread.
// Each pass (BitBase_Tick) may start one outgoing connection from the address list, probes
// idle peers, and runs every member: rate limits, time-outs, the connection driver
// (handshakes, then the wire messages), retrying a failed handshake with the next connection
// type. It takes over inbound connections the Manager identified, and gives the piece picker
// and the application what they read of the peers: availability counts, the hand-off victim,
// counts, byte totals, rates and a status line.
//
// Threads: the engine thread runs the pass, Inherit and everything a peer does. Other threads
// call the setters, SetActive and the getters. The lock guards the member list, the totals and
// the rate sums; a member is held by its reference count while a walker works on its peer
// without the lock. Stopping only flips `active`: the pass itself closes every member ("Paused"),
// so no peer is ever touched off the engine thread.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "swarm/piece.h"

struct Base;
struct BitBase;
struct BitBaseMember;
struct BitPeer;
struct IpAddress;
struct Piece;
struct TransportSelect;

extern const char BitBaseClass[];   // "BASE\bitbase"

inline constexpr int BITBASE_LOG_ROOM = 320;
inline constexpr int BITBASE_UNCHOKE_SLOTS = 4;
inline constexpr int BITBASE_HAVE_QUEUE_SIZE = 16;        // Haves go out in batches of this many
inline constexpr double BITBASE_HAVE_FLUSH_SECONDS = 5;   // or once the oldest waited this long
inline constexpr int BITBASE_STATUS_ROOM = 300;
typedef double (*BitBaseClock)();

int BitBase_Create(BitBase** bitbase) noexcept;
// Closes and frees every member; *bitbase becomes null.
void BitBase_Delete(BitBase** bitbase) noexcept;
// Once ("Parent handle already set\n" on a second call): the Manager, content and address list
// come from the Base; the picker serves the members' requests.
int BitBase_SetBase(BitBase* bitbase, Base* base, Piece* picker) noexcept;
// 1: totals and the have queue start afresh, the address list offers every address again.
// 0: members are closed ("Paused") by the next pass.
int BitBase_SetActive(BitBase* bitbase, int active) noexcept;
int BitBase_IsActive(BitBase* bitbase) noexcept;
// One pass on the engine thread.
void BitBase_Tick(BitBase* bitbase) noexcept;
// Adds the open members' Transports of the set's kind to a select set (until it is full), so
// that the engine's wait between passes ends when a peer sends something. Engine thread only.
int BitBase_AddToWaitSet(BitBase* bitbase, TransportSelect* set) noexcept;
// Takes over an identified inbound peer (1); 0 refused (the caller closes and frees it).
int BitBase_Inherit(BitBase* bitbase, BitPeer* peer) noexcept;

// --- Settings -----------------------------------------------------------------------------------
int BitBase_SetOrder(BitBase* bitbase, int mode) noexcept;
void BitBase_SetSeedingMode(BitBase* bitbase, int mode) noexcept;
void BitBase_SetHaveSuppression(BitBase* bitbase, int value) noexcept;
void BitBase_SetHandOffOnChoke(BitBase* bitbase, int on) noexcept;
void BitBase_SetPeerLog(BitBase* bitbase, int on) noexcept;
void BitBase_SetPureSource(BitBase* bitbase, int on) noexcept;
// Members at which no connection is started or taken over; 0 or less: no limit.
void BitBase_SetMaxPeers(BitBase* bitbase, int peers) noexcept;
int BitBase_GetMaxPeers(BitBase* bitbase) noexcept;
void BitBase_SetKeepAliveInterval(BitBase* bitbase, int seconds) noexcept;
void BitBase_SetConnectTimeout(BitBase* bitbase, int seconds) noexcept;
void BitBase_SetConnectInterval(BitBase* bitbase, int seconds) noexcept;
// Bytes per second, 0 = none; with divide rates on, shared equally among the members (never
// below 1 byte per second each, so a small limit over many members stays a limit).
int BitBase_SetRateLimits(BitBase* bitbase, int receive, int send) noexcept;
int BitBase_SetDivideRates(BitBase* bitbase, int on) noexcept;
// One member's share of a limit (0 = none) with divide rates on.
int BitBase_DivideLimit(int limit, int members) noexcept;
// Tests: the clock of the pass (null: Clock_Seconds).
void BitBase_SetClock(BitBase* bitbase, BitBaseClock clock) noexcept;

// --- Have announcements and choking ---------------------------------------------------------
// A piece verified: queued; the queue goes out to every Good member when it holds
// BITBASE_HAVE_QUEUE_SIZE pieces, when its oldest entry has waited BITBASE_HAVE_FLUSH_SECONDS,
// and when seed mode begins. A member hears only of pieces verified since its handshake, and
// with have suppression not of pieces it has.
int BitBase_QueueHave(BitBase* bitbase, int index) noexcept;
int BitBase_FlushHaves(BitBase* bitbase) noexcept;
// Flushes the queue, then takes the new capacity (at least 1).
int BitBase_SetHaveQueueSize(BitBase* bitbase, int size) noexcept;
// Tests: the random values of the choke evaluation (default: the Manager's generator).
void BitBase_SetRandom(BitBase* bitbase, PieceRandom random, void* user) noexcept;
int BitBase_GetUnchokeSlots(BitBase* bitbase) noexcept;
int BitBase_GetImmediateUnchoke(BitBase* bitbase) noexcept;
int BitBase_GetCloseCompletePeers(BitBase* bitbase) noexcept;

// --- For the picker ---------------------------------------------------------------------------
// The Good member other than `asking` whose queued work should move, among those whose first
// queued piece the asker has: the first that has received nothing for 30 s (stalled), else the
// slowest whose blocks arrive less than half as often as the asker's (an asker without a
// measured pace takes only from stalled ones). Null when none.
BitPeer* BitBase_FindHandOffVictim(BitBase* bitbase, BitPeer* asking) noexcept;
// Counts per piece over the open members (clear: zero them first); 0 when a member's bit field
// has another size.
int BitBase_GetAvailability(BitBase* bitbase, int clear, uint8_t* counts, int pieces) noexcept;

// --- Counts, totals, rates, status -------------------------------------------------------------
int BitBase_GetMemberCount(BitBase* bitbase) noexcept;
int BitBase_CountRequesting(BitBase* bitbase) noexcept;
int BitBase_CountUnchoked(BitBase* bitbase) noexcept;
int BitBase_CountConnecting(BitBase* bitbase) noexcept;
int BitBase_CountGood(BitBase* bitbase) noexcept;
int BitBase_GetConnections(BitBase* bitbase, int64_t* incoming, int64_t* outgoing) noexcept;
int BitBase_GetCumulativeConnections(BitBase* bitbase, int64_t* incoming, int64_t* outgoing) noexcept;
int BitBase_GetTotals(BitBase* bitbase, int64_t* received, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                      int64_t* discarded) noexcept;
int BitBase_GetIncomingRates(BitBase* bitbase, double* current, double* average, double* peak) noexcept;
int BitBase_GetOutgoingRates(BitBase* bitbase, double* current, double* average, double* peak) noexcept;
// "%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]" through Debug_Print; also into dst when given.
int BitBase_PrintStatus(BitBase* bitbase, char* dst, int room) noexcept;

// --- Member walks ----------------------------------------------------------------------------
// Each step takes the lock briefly; the returned member carries a reference that NextMember
// drops (or ReleaseMember, for a walker that stops early). Members marked closing are skipped.
BitBaseMember* BitBase_FirstMember(BitBase* bitbase) noexcept;
BitBaseMember* BitBase_NextMember(BitBase* bitbase, BitBaseMember* member) noexcept;
void BitBase_ReleaseMember(BitBase* bitbase, BitBaseMember* member) noexcept;
BitPeer* BitBase_GetMemberPeer(BitBaseMember* member) noexcept;

void BitBase_Log(BitBase* bitbase, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
int BitBase_GetLastLog(BitBase* bitbase, char* dst, int room) noexcept;
