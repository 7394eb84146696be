// One connection to one BitTorrent peer: its handshake (plain, masked, or after a
// Diffie-Hellman key exchange with or without RC4 on the whole connection), the matching of
// an inbound connection to its torrent, the announcement of our pieces, every peer wire
// message with the Fast extension, requests issued and answered, blocks written into the
// content and pieces verified as they complete, and the close.
//
// Drivers: for an inbound connection the Manager calls BitPeer_Identify until the peer names
// its torrent; from then on (and for outgoing connections from the start) the peer set calls
// BitPeer_Drive on each pass, which runs the handshake states and then the read and write
// handlers. The peer set, piece picker and shaper sit above this module: what the connection
// needs of them comes through a BitPeerHost (hooks a null host or null entry leaves at their
// defaults, given with each entry).
//
// Everything a peer sends is checked before it reaches an index, an allocation or an abort:
// an index outside the torrent, a block outside its piece, a length that does not match its
// message, a key or pad length out of range closes the connection with a logged reason.
//
// Threads: the engine thread only. The counters that the application reads (totals, rates)
// are atomics.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Base;
struct BitField;
struct BitPeer;
struct Content;
struct Manager;
struct ManagerMember;
struct SliceQueue;
struct Stream;
struct Transport;

extern const char BitPeerClass[];   // "BASE\bitpeer"

// Connection states.
enum : int {
    BITPEER_STATE_INACTIVE = 0,
    BITPEER_STATE_CONTACT = 1,
    BITPEER_STATE_IDENTIFY = 2,
    BITPEER_STATE_HANDOFF = 3,
    BITPEER_STATE_SELECT = 4,
    BITPEER_STATE_KEY_EXCHANGE = 5,
    BITPEER_STATE_NEGOTIATE = 6,
    BITPEER_STATE_GOOD = 7,
    BITPEER_STATE_FAILURE = 10,
    BITPEER_STATE_CLOSE = 11,
};

// Connection types (a bit set).
enum : int {
    BITPEER_TYPE_NORMAL = 1,      // the standard 68-byte handshake in clear
    BITPEER_TYPE_MUNGE = 2,       // 48 bytes masked with the SHA-1 of the info hash
    BITPEER_TYPE_PLAINTEXT = 4,   // key exchange; only the handshake is encrypted
    BITPEER_TYPE_PE = 8,          // key exchange; the whole connection is RC4
    BITPEER_TYPE_ALL = -1,
};

// Seeding modes (what a complete peer advertises).
enum : int { BITPEER_SEED_NORMAL = 0, BITPEER_SEED_SUPER = 1, BITPEER_SEED_STEALTH = 2 };

inline constexpr int BITPEER_HANDSHAKE_SIZE = 68;
inline constexpr int BITPEER_MUNGE_SIZE = 48;
inline constexpr int BITPEER_RESERVED_FAST_BYTE = 27;   // offset in the 68-byte handshake
inline constexpr uint8_t BITPEER_RESERVED_FAST_BIT = 0x04;
inline constexpr int BITPEER_ERROR_LIMIT = 64;       // more protocol irregularities close
inline constexpr int BITPEER_LIST_LIMIT = 15;        // allowed-fast and suggestion lists received
inline constexpr int BITPEER_FAST_SET_SIZE = 16;     // allowed-fast pieces we grant
inline constexpr int BITPEER_DEFAULT_OUTSTANDING = 20;
inline constexpr int BITPEER_PREVIOUS_BUILD_OUTSTANDING = 3;
// A fast connection keeps about this many seconds of its current rate requested, up to the
// ceiling, so that one peer is not held to the fixed depth's bytes per round trip.
inline constexpr double BITPEER_REQUEST_SECONDS = 1.0;
inline constexpr int BITPEER_MAX_OUTSTANDING = 256;
inline constexpr int BITPEER_LOG_ROOM = 320;
// Longest initial payload accepted inside the key exchange: a handshake and a few messages
// (the standard lets it be any length; every peer seen sends 68 or nothing).
inline constexpr int BITPEER_MAX_IA = 4096;
// What one call of the read or write handler moves at most, so that one fast connection
// cannot hold the engine's pass; the socket is read and written until it would block or
// this is reached.
inline constexpr int BITPEER_PASS_BYTES = 8 << 20;
// The blocks of a piece are gathered in a window of up to this many bytes (fewer, larger
// writes) and hashed on arrival, in whatever order they come, so that a piece that came whole
// is checked without being read back (and, when it fits, written only if good).
inline constexpr int BITPEER_ASSEMBLY_BYTES = 256 << 10;
// What all connections of the process hold for that at most (a connection's second and later
// windows only while half of it is free); a connection that finds no room ends its oldest
// gathering for the new piece, or without any window writes its blocks one by one.
inline constexpr int64_t BITPEER_ASSEMBLY_BUDGET = int64_t{4} << 20;

// What the connection asks of the peer set, the piece picker and the shaper. Every entry may
// be null; the default is given with it.
struct BitPeerHost {
    void* user;
    // Adds slices to ask this peer for to its request queue (BitPeer_GetRequestQueue), in the
    // order mode of the peer; 1 when it added any. Default: nothing to ask for.
    int (*pick)(void* user, BitPeer* peer);
    // A slice of the request queue that this peer will not deliver (a close, a choke with
    // hand-off, a reject, a cancel) goes back to the picker. Default: dropped.
    void (*release)(void* user, BitPeer* peer, int index, int begin, int length);
    // A piece completed through this peer passed verification (the Have announcement is the
    // peer set's). Default: a Have is sent on this connection only.
    void (*verified)(void* user, BitPeer* peer, int index);
    // Interested from a choked peer: the immediate-unchoke flag, how many peers we unchoke and
    // the unchoke slots. Default: 0 (no immediate unchoke).
    void (*unchoke)(void* user, int* immediate, int* unchoked, int* slots);
    // Average incoming bytes per second of the transfer (allowed-fast depth). Default: 0.
    double (*incomingRate)(void* user);
    // Traffic shaping: 1 when `length` bytes may go now (send: 1 our block to the peer, 0 a
    // request whose block will come in). Default: always.
    int (*allowSend)(void* user, int send, int length);
};

// --- Lifetime ---------------------------------------------------------------------------------
// State Contact, choked both ways, not interested, at most 1 outstanding request.
int BitPeer_Create(BitPeer** peer) noexcept;
// Ends the handshake count when counted, frees everything and destroys the Transport.
void BitPeer_Delete(BitPeer** peer) noexcept;
// The connection, owned by the peer from now on (BitPeer_Delete destroys it).
int BitPeer_SetTransport(BitPeer* peer, Transport* transport) noexcept;
Transport* BitPeer_GetTransport(BitPeer* peer) noexcept;
// The engine. Inbound connections get it from the Manager before BitPeer_Identify.
int BitPeer_SetManager(BitPeer* peer, Manager* manager) noexcept;
// The torrent: its Base gives the Manager, the content and the address list, and sizes the
// bit fields and queues to the content. Once.
int BitPeer_SetBase(BitPeer* peer, Base* base) noexcept;
Base* BitPeer_GetBase(BitPeer* peer) noexcept;
void BitPeer_SetHost(BitPeer* peer, const BitPeerHost* host) noexcept;

// --- Settings (from the peer set) -------------------------------------------------------------
int BitPeer_SetType(BitPeer* peer, int type) noexcept;
int BitPeer_GetType(BitPeer* peer) noexcept;
// Every change logs "BitPeer State changed from (%s to %s)"; entering Contact notes the time.
int BitPeer_SetState(BitPeer* peer, int state) noexcept;
int BitPeer_GetState(BitPeer* peer) noexcept;
const char* BitPeer_StateName(int state) noexcept;
// The names of the set bits joined by "/" ("Normal", "PE", "Munge", "PlainText"); -1 "All".
int BitPeer_TypeNames(int type, char* dst, int room) noexcept;
void BitPeer_SetVerbose(BitPeer* peer, int verbose) noexcept;
// Per-peer log files "<folder>/peers/%.8X.log" (the diagnostic folder); off by default.
void BitPeer_SetPeerLog(BitPeer* peer, int on) noexcept;
void BitPeer_SetOrder(BitPeer* peer, int mode) noexcept;
int BitPeer_GetOrder(BitPeer* peer) noexcept;
void BitPeer_SetHaveSuppression(BitPeer* peer, int value) noexcept;
void BitPeer_SetMaxOutstanding(BitPeer* peer, int requests) noexcept;
int BitPeer_GetMaxOutstanding(BitPeer* peer) noexcept;
// Requests kept outstanding now: the maximum, grown with the connection's receive rate.
int BitPeer_GetRequestDepth(BitPeer* peer) noexcept;
void BitPeer_SetHandOffOnChoke(BitPeer* peer, int on) noexcept;
void BitPeer_SetSeedingMode(BitPeer* peer, int mode) noexcept;
// Connections between two complete peers end (default 1).
void BitPeer_SetCloseComplete(BitPeer* peer, int on) noexcept;
// The tracker's word on the Fast extension (default 1); it is offered only when the Manager's
// setting is on too.
void BitPeer_SetTrackerFast(BitPeer* peer, int on) noexcept;
// Retry a corrupt piece in full from the same peer (the picker's choice; default 0).
void BitPeer_SetCorruptRetry(BitPeer* peer, int on) noexcept;

// --- Handshake and key exchange ---------------------------------------------------------------
// Inbound, before the torrent is known; called by the Manager each pass. 0: drop the
// connection. 1: keep it; *member (holding one reference, the caller's to release) names the
// torrent once the handshake told it, else stays null (wait).
int BitPeer_Identify(BitPeer* peer, Manager* manager, ManagerMember** member) noexcept;
// A fresh Diffie-Hellman key pair from the kernel's random source.
int BitPeer_CreateKeys(BitPeer* peer) noexcept;
// Once per connection: the masked handshake for type Munge, the standard one otherwise.
int BitPeer_SendHandshake(BitPeer* peer) noexcept;
// Re-checks an identified inbound handshake still buffered; enters target with 48 bytes.
int BitPeer_SyncHandshake(BitPeer* peer, int target) noexcept;
// The peer's handshake from the bytes buffered so far; 1 to go on (target reached or more
// to come), 0 to close.
int BitPeer_ReceiveHandshake(BitPeer* peer, int target) noexcept;
// One step or more of the key exchange; enters target when done. 0 to close.
int BitPeer_KeyExchange(BitPeer* peer, int target) noexcept;
// One pass of the connection, as the peer set runs it: the handshake states (writable: the
// last poll found the Transport writable), then in Good the read and the write handler. 0
// when the connection was closed in this call (its reason logged, BitPeer_GetCloseReason).
int BitPeer_Drive(BitPeer* peer, int writable) noexcept;
// Once: logs the summary, hands requests back, records the outcome in the address list,
// state Failure (failure 1) or Close, closes the Transport.
int BitPeer_Close(BitPeer* peer, const char* reason, int failure) noexcept;
// The reason given to the close; "" while open.
const char* BitPeer_GetCloseReason(BitPeer* peer) noexcept;
void BitPeer_Log(BitPeer* peer, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
// The last line logged (at most room - 1 characters).
int BitPeer_GetLastLog(BitPeer* peer, char* dst, int room) noexcept;
// Every line the peer logs also goes to this function (tests); null stops it.
typedef void (*BitPeerLogTap)(BitPeer* peer, const char* line, void* user);
void BitPeer_SetLogTap(BitPeer* peer, BitPeerLogTap tap, void* user) noexcept;

// --- Wire messages ----------------------------------------------------------------------------
// Reads what the Transport has and handles every complete message. 0 to close.
int BitPeer_ReadHandler(BitPeer* peer) noexcept;
// Flushes, answers queued requests, issues requests. 0 to close.
int BitPeer_WriteHandler(BitPeer* peer) noexcept;
// 0 choke, 1 unchoke, 2 interested, 3 not interested; sent only on a change.
int BitPeer_SetFlow(BitPeer* peer, int flow) noexcept;
int BitPeer_UpdateInterest(BitPeer* peer) noexcept;
int BitPeer_SendRequests(BitPeer* peer, int respectChoke) noexcept;
int BitPeer_CancelAll(BitPeer* peer) noexcept;
int BitPeer_CancelPiece(BitPeer* peer, int index) noexcept;
int BitPeer_SendKeepAlive(BitPeer* peer) noexcept;
int BitPeer_SendHave(BitPeer* peer, int index) noexcept;
// The allowed-fast set of the standard for an IPv4 address, an info hash and n pieces: every
// piece when n < k, else k indices (k at most 32). n must be positive (our misuse otherwise).
int BitPeer_ComputeFastSet(const uint8_t address[4], const uint8_t infoHash[20], int pieces, int k, int* set) noexcept;
// Computes this connection's set, stores it (requests for its pieces are served while we
// choke the peer) and sends AllowFast for each and Suggest for those we advertise.
int BitPeer_GenerateFastSet(BitPeer* peer) noexcept;

// --- Getters ----------------------------------------------------------------------------------
int BitPeer_IsFast(BitPeer* peer) noexcept;
int BitPeer_IsChokedByPeer(BitPeer* peer) noexcept;   // the peer chokes us
int BitPeer_IsPeerInterested(BitPeer* peer) noexcept;
int BitPeer_IsChoking(BitPeer* peer) noexcept;        // we choke the peer
int BitPeer_IsInterested(BitPeer* peer) noexcept;     // we are interested
BitField* BitPeer_GetPeerBits(BitPeer* peer) noexcept;
BitField* BitPeer_GetAdvertisedBits(BitPeer* peer) noexcept;
SliceQueue* BitPeer_GetRequestQueue(BitPeer* peer) noexcept;
SliceQueue* BitPeer_GetSendQueue(BitPeer* peer) noexcept;
Stream* BitPeer_GetStream(BitPeer* peer) noexcept;
int BitPeer_GetPeerID(BitPeer* peer, uint8_t* dst, int room) noexcept;
int BitPeer_GetErrors(BitPeer* peer) noexcept;
// Pieces verified through this connection: good, corrupt, bad (the check itself failed).
void BitPeer_GetPieceResults(BitPeer* peer, int* good, int* corrupt, int* bad) noexcept;
// Byte totals: received, sent, confirmed, corrupt, discarded.
void BitPeer_GetTotals(BitPeer* peer, int64_t* received, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                       int64_t* discarded) noexcept;
// The allowed-fast indices we granted (at most BITPEER_FAST_SET_SIZE); returns the count.
int BitPeer_GetGrantedFast(BitPeer* peer, int* set, int room) noexcept;
// Seconds (Clock_Seconds) of the peer's reference time, last message, last block received,
// last receive activity and last request served.
double BitPeer_GetReferenceTime(BitPeer* peer) noexcept;
double BitPeer_GetLastMessageTime(BitPeer* peer) noexcept;
double BitPeer_GetLastBlockTime(BitPeer* peer) noexcept;
double BitPeer_GetLastActivityTime(BitPeer* peer) noexcept;
// When we last unchoked the peer; 0 = never.
double BitPeer_GetLastUnchokeTime(BitPeer* peer) noexcept;
// 1 when the peer is not complete and we have a piece it lacks (everything, when complete).
int BitPeer_LacksWhatWeHave(BitPeer* peer) noexcept;
double BitPeer_GetLastServedTime(BitPeer* peer) noexcept;
double BitPeer_GetAverageReceiveInterval(BitPeer* peer) noexcept;
