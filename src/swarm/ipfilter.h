// IP filter: address ranges, each marked Allow or Deny, and a default verdict (Allow unless
// set). An address takes the verdict of the narrowest rule that covers it (the one with the
// lower start when two are equally narrow), wherever that rule starts; an address that no
// rule covers takes the default. Adding a range that is already held (same start and end)
// replaces its verdict.
//
// The Manager keeps one filter for inbound connections and offered addresses; the DHT keeps
// another as its list of nodes to skip. Every operation takes the filter's own mutex.
//
// Rules are held sorted by start, then end. From them the filter derives, when it is next
// asked after a change, the key space cut into stretches of one verdict each, so that a
// check is one short binary search however the rules nest.
#pragma once

#include <cstdint>

#include "net/socket.h"
#include "runtime/core.h"

extern const char IPFilterClass[];

struct IPFilter;

enum : int { IPFILTER_DENY = 0, IPFILTER_ALLOW = 1 };

// Beyond this many rules an add is refused (64 MiB of rules).
inline constexpr int IPFILTER_MAX_RULES = 1 << 22;

int IPFilter_Create(IPFilter** filter) noexcept;
// A null *filter is ignored; *filter becomes null.
void IPFilter_Delete(IPFilter** filter) noexcept;

// Adds the range start-end (both included; start's key, the address as a number with the
// first octet most significant, at most end's) with a verdict (IPFILTER_ALLOW or
// IPFILTER_DENY; anything else is our own misuse). The name is only traced ("Filter rule
// ...") when not empty; it may be null. 0 (with a warning) for a start after the end or
// a full filter.
int IPFilter_AddRule(IPFilter* filter, IpAddress start, IpAddress end, int verdict, const char* name) noexcept;
// 1 when the address may be used, else 0. The port is not looked at.
int IPFilter_Allow(IPFilter* filter, IpAddress address, int port) noexcept;
int IPFilter_Clear(IPFilter* filter) noexcept;
// A single-address Deny rule named "Local IP" for every IPv4 address of this machine's
// interfaces that are up, as the net layer lists them (Socket_GetLocalAddressByIndex from
// index 0 until it fails). Loopback is not among them: peers and DHT nodes on 127.0.0.0/8
// are other programs on this machine (tests run swarms there), and whether they may be used
// is the peer address list's allow-local setting.
int IPFilter_AddLocalAddresses(IPFilter* filter) noexcept;
int IPFilter_SetDefault(IPFilter* filter, int verdict) noexcept;
// Rules held, duplicates counted once.
int IPFilter_GetCount(IPFilter* filter, int* count) noexcept;
// Debug_Print of "Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n" (Allow or Deny) for every rule
// in order of start, then end.
int IPFilter_Print(IPFilter* filter) noexcept;
