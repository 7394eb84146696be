// The Manager: the one engine-wide object. It owns the engine thread and its pass, the
// listeners and the inbound connections that have not named a torrent yet, the list of
// transfers (Bases) with their reference counts, the installation's identity on the wire
// (peer id, unique id, user agent) and the shared services (block cache, storage, IP
// filter, random numbers, a shared scratch buffer).
//
// Threads: the engine thread runs the pass (listeners, pending connections, Base ticks). The
// controlling thread creates and deletes the Manager, starts and stops the thread, adds and
// closes Bases and sets settings before the thread starts. The member lock guards the
// member list, reference counts and close flags and is never held across a call into a Base:
// a walk takes a reference, releases the lock, calls, and retakes it. A closed member leaves
// the list only when nobody holds a reference. Shutdown never frees what a running engine
// thread still uses: Manager_Delete waits for the thread without a time limit once it has
// asked it to stop.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Base;
struct Cache;
struct IpAddress;
struct Manager;
struct ManagerMember;
struct Random;
struct Storage;

extern const char ManagerClass[];   // "BASE\manager"

inline constexpr const char* MANAGER_PRODUCT = "Torva Core";
inline constexpr const char* MANAGER_VERSION = "0.80";
inline constexpr const char* MANAGER_STAGE = "Beta";
inline constexpr const char* MANAGER_TORRENT_AGENT = "-TQ0081-";
// The three characters of this build and of the previous one, inside the peer id.
inline constexpr const char* MANAGER_BUILD_TAG = "T81";
inline constexpr const char* MANAGER_PREVIOUS_BUILD_TAG = "T80";
inline constexpr int MANAGER_PEER_ID_SIZE = 20;
inline constexpr int MANAGER_TEXT_ROOM = 80;
inline constexpr int MANAGER_AGENT_ROOM = 10;
inline constexpr int MANAGER_RANDOM_PORT_MIN = 1024;
inline constexpr int MANAGER_RANDOM_PORT_MAX = 65535;
// A pass waits at most this long for something to do; with no transfer running and nothing
// pending, up to MANAGER_IDLE_MS (a connection still wakes it at once).
inline constexpr int MANAGER_PASS_MS = 1;
inline constexpr int MANAGER_IDLE_MS = 20;
// Web-seed connections of one transfer that join a pass's wait.
inline constexpr int MANAGER_WEB_WAIT_SOCKETS = 8;
// Inbound connections that have not named a torrent yet: at most this many in all and from
// one address, each for at most MANAGER_PENDING_SECONDS.
inline constexpr int MANAGER_PENDING_LIMIT = 64;
inline constexpr int MANAGER_PENDING_PER_ADDRESS = 4;
inline constexpr int MANAGER_PENDING_SECONDS = 30;
inline constexpr int MANAGER_LISTEN_BACKLOG = 1000;
inline constexpr int MANAGER_ACCEPT_POLLS = 10;   // accepts per pass: this many plus one

struct IPFilter;
typedef double (*ManagerClock)();

// --- Creation and lifetime ------------------------------------------------------------------
int Manager_Create(Manager** manager) noexcept;
// Stops the thread (waiting for it, however long its Bases take to wind down), closes every
// member and frees everything; *manager becomes null.
int Manager_Delete(Manager** manager) noexcept;
// 1 starts the engine thread, 0 asks it to stop and waits for it. Asking for the current
// state does nothing. 0 when the thread cannot be created.
int Manager_SetActive(Manager* manager, int active) noexcept;
int Manager_IsActive(Manager* manager) noexcept;

// --- Members ------------------------------------------------------------------------------------
// Creates a Base for a new transfer and returns its member holding the caller's reference.
int Manager_AddBase(Manager* manager, ManagerMember** member) noexcept;
// Marks the member closed and stops its Base (outside the member lock). It is freed once no
// reference is held and its tracker is idle.
int Manager_CloseBase(Manager* manager, ManagerMember* member) noexcept;
// The open members in order; each returned member carries one reference, which NextBase
// drops on the current one. 0 (and *member null) when there is none.
int Manager_FirstBase(Manager* manager, ManagerMember** member) noexcept;
int Manager_NextBase(Manager* manager, ManagerMember** member) noexcept;
// Drops one reference; *member becomes null.
int Manager_ReleaseBase(Manager* manager, ManagerMember** member) noexcept;
Base* Manager_GetMemberBase(ManagerMember* member) noexcept;
int Manager_SetMemberValue(ManagerMember* member, int value) noexcept;
int Manager_GetMemberValue(ManagerMember* member) noexcept;
int Manager_GetMemberCount(Manager* manager) noexcept;
// Frees the closed members nobody holds (force: whether or not their tracker is idle).
void Manager_RemoveClosed(Manager* manager, int force) noexcept;

// --- Identity -----------------------------------------------------------------------------------
// The unique id is CRC-32 of the first adapter's MAC address xor CRC-32 of the seed text.
int Manager_SetUniqueSeed(Manager* manager, const char* seed) noexcept;
uint32_t Manager_GetUniqueID(Manager* manager) noexcept;
int Manager_SetUserAgent(Manager* manager, const char* agent) noexcept;
int Manager_GetUserAgent(Manager* manager, char* dst, int room) noexcept;
// At most 8 characters become the peer id's prefix; the peer id is built anew.
int Manager_SetTorrentAgent(Manager* manager, const char* agent) noexcept;
// Copies the 20 bytes; 0 when room is below 20.
int Manager_GetPeerID(Manager* manager, void* dst, int room) noexcept;

// The peer id: agent (at most 8 characters), a zero byte, a key byte, then the unique id's
// four bytes and the three-character build tag masked with the key and a running value,
// random filler up to byte 18, and the running value as a check byte at 19.
void Manager_BuildPeerID(uint8_t id[MANAGER_PEER_ID_SIZE], const char* agent, uint8_t key, uint32_t uniqueId,
                         const char* tag, Random* random) noexcept;
// Reads the block of a peer id from anyone: 1 with the unique id and the three-character tag
// (tag room at least 4) when the check byte matches, else 0. Never reads past the 20 bytes.
int Manager_ReadPeerID(const uint8_t id[MANAGER_PEER_ID_SIZE], uint32_t* uniqueId, char* tag, int room) noexcept;

// --- Settings -------------------------------------------------------------------------------------
int Manager_SetAllowLocalIP(Manager* manager, int allow) noexcept;
int Manager_GetAllowLocalIP(Manager* manager) noexcept;
int Manager_SetUseFast(Manager* manager, int use) noexcept;
int Manager_GetUseFast(Manager* manager) noexcept;
// The address to bind (first octet 0: all interfaces) and the port (0: a random one). A
// change makes the next pass listen anew.
int Manager_SetListenAddress(Manager* manager, const IpAddress* address) noexcept;
int Manager_SetListenPort(Manager* manager, int port) noexcept;
// The port the TCP listener holds (0 while none). UDT comes with its own library; until then
// the engine listens on TCP only.
int Manager_GetListenPort(Manager* manager) noexcept;
// Maximum at most 65535, minimum at least 1024, swapped when the minimum is the larger.
int Manager_SetRandomPortRange(Manager* manager, int minimum, int maximum) noexcept;
int Manager_GetRandomPortRange(Manager* manager, int* minimum, int* maximum) noexcept;
// m when maximum - minimum <= 1, else minimum + (random mod (maximum - minimum - 1)): the
// result lies in minimum .. maximum - 2.
int Manager_RandomPort(int minimum, int maximum, uint32_t random) noexcept;
// Connection types (bit mask, the handshake's kinds) accepted inbound (default all, -1) and
// tried outgoing (default 11: plain, masked, obfuscated), and transports tried outgoing (bit
// mask: 1 TCP, 2 UDT; default 1).
int Manager_SetConnectionTypes(Manager* manager, int inbound, int outgoing, int transports) noexcept;
int Manager_GetConnectionTypes(Manager* manager, int* inbound, int* outgoing, int* transports) noexcept;
int Manager_GetActiveConnectLimit(Manager* manager) noexcept;
int Manager_GetHandshakeLimit(Manager* manager) noexcept;

// SHA-1 of the bytes (the key exchange's digests on the engine thread).
int Manager_Digest(Manager* manager, const void* bytes, int length, uint8_t digest[20]) noexcept;

// --- Counters -------------------------------------------------------------------------------------
int Manager_GetConnectCount(Manager* manager) noexcept;
int Manager_SetConnectCount(Manager* manager, int count) noexcept;
int Manager_GetHandshakeCount(Manager* manager) noexcept;
int Manager_HandshakeBegin(Manager* manager) noexcept;
int Manager_HandshakeEnd(Manager* manager) noexcept;   // never below 0
// Passes the engine thread has run (for tests and benchmarks).
int64_t Manager_GetPassCount(Manager* manager) noexcept;
// Inbound connections waiting to name a torrent.
int Manager_GetPendingCount(Manager* manager) noexcept;
// Tests: the clock of pending time-outs (null: Clock_Seconds).
void Manager_SetClock(Manager* manager, ManagerClock clock) noexcept;

// --- Shared services ------------------------------------------------------------------------------
Cache* Manager_GetCache(Manager* manager) noexcept;
// The block cache's buffer from a setting (bytes): clamped to what the cache accepts (at most
// MANAGER_CACHE_LIMIT), only ever enlarged while the engine runs; write-back on with a buffer.
inline constexpr int64_t MANAGER_CACHE_LIMIT = 1ll << 30;
int Manager_SetCacheSize(Manager* manager, int64_t bytes) noexcept;
// The local address of the TCP listener; 0 when it cannot be read.
int Manager_GetLocalAddress(Manager* manager, IpAddress* address) noexcept;
Storage* Manager_GetStorage(Manager* manager) noexcept;
Random* Manager_GetRandom(Manager* manager) noexcept;
IPFilter* Manager_GetIPFilter(Manager* manager) noexcept;
// Lends the scratch buffer (grown to at least size, never shrunk; old contents dropped on
// growth) until Manager_UnlockSharedBuffer. Not re-entrant: one holder at a time.
uint8_t* Manager_LockSharedBuffer(Manager* manager, int64_t size) noexcept;
void Manager_UnlockSharedBuffer(Manager* manager) noexcept;
