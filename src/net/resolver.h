// Name resolution and the machine's own addresses (part of the socket interface;
// net/socket.h includes it). IPv4 only.
#pragma once

#include "net/socket.h"

// Clears the record. A dotted quad (four decimal parts 0-255) is taken as it stands, with
// the name copied, and no look-up; any other name goes to getaddrinfo (IPv4): the record
// takes the canonical name and the first address. 0 when the look-up fails.
int Socket_ResolveHost(HostRecord* record, const char* name) noexcept;
// The same, with the Winsock-numbered reason of a failure in *error (may be null).
int Socket_LookupHost(HostRecord* record, const char* name, int* error) noexcept;
// Splits the URL, resolves its host and stores the URL's port (explicit or the scheme's).
int Socket_ResolveUrlHost(HostRecord* record, const char* url) noexcept;
// getaddrinfo's EAI_* codes to WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA.
int Socket_ErrorFromResolver(int eaiCode) noexcept;

// --- Look-ups off the caller's thread -----------------------------------------------------
// For threads that must never wait on a name server (the engine's pass): a query returns at
// once. A dotted quad, or a name looked up lately (kept RESOLVER_KEEP_SECONDS after an
// answer, RESOLVER_FAILED_SECONDS after a failure), is answered now; any other name is handed
// to a small pool of look-up threads and answered by a later query. Each slow look-up
// holds one worker only, so other names go on being answered.
enum : int { RESOLVER_FAILED = 0, RESOLVER_DONE = 1, RESOLVER_PENDING = 2 };
inline constexpr int RESOLVER_WORKERS = 4;
inline constexpr int RESOLVER_KEEP_SECONDS = 300;
inline constexpr int RESOLVER_FAILED_SECONDS = 30;
inline constexpr int RESOLVER_CACHE_SIZE = 256;

// DONE with the record, FAILED with the Winsock-numbered reason in *error (may be null), or
// PENDING: ask again later.
int Resolver_Query(const char* name, HostRecord* record, int* error) noexcept;
// Tests: the look-up the workers run (null: Socket_LookupHost), and forgetting every answer.
typedef int (*ResolverLookup)(HostRecord* record, const char* name, int* error);
void Resolver_SetLookup(ResolverLookup lookup) noexcept;
void Resolver_Clear() noexcept;

// The first local IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; 0 when none
// (*address stays 0.0.0.0).
int Socket_GetPrivateAddress(IpAddress* address) noexcept;
// The n-th (from 0) IPv4 address of the interfaces that are up, loopback excluded.
int Socket_GetLocalAddressByIndex(int n, IpAddress* address) noexcept;
