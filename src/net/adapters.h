// Network adapter queries (part of the socket interface; net/socket.h includes it).
// Adapters: the IPv4 interfaces other than loopback, in interface index order; n from 0,
// a position past the end gives 0.
#pragma once

#include "net/socket.h"

// length must be 6: anything else is a fatal error "MAC addresses are 6 bytes in length (%d)\n".
int Socket_GetAdapterMac(int n, unsigned char* buffer, int length) noexcept;
int Socket_GetAdapterName(int n, char* buffer, int size) noexcept;
// The first gateway of the adapter's default routes, dotted ("" when it has none).
int Socket_GetAdapterGateway(int n, char* buffer, int size) noexcept;
// The adapter's first IPv4 address.
int Socket_GetAdapterAddress(int n, IpAddress* address) noexcept;
// *connected = 1 when the link is up (running, or carrier when that is all we know).
int Socket_IsAdapterConnected(int n, int* connected) noexcept;
