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

// The first local IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; 0 when none
// (*address stays 0.0.0.0).
int Socket_GetPrivateAddress(IpAddress* address) noexcept;
// The n-th (from 0) IPv4 address of the interfaces that are up, loopback excluded.
int Socket_GetLocalAddressByIndex(int n, IpAddress* address) noexcept;
