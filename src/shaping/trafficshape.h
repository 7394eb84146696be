// The traffic shaper: a hierarchical token-bucket admission controller. For every block the
// engine is about to move it answers "now" (1) or "not now" (0); a refused caller tries again
// on a later pass. It never queues.
//
// Rules form trees (rule sets), one tree per direction active at a time, chosen by the local
// time of day. The root's ceiling (bytes per second) caps the direction; every other rule's
// ceiling and assured rate are percentages of the root's ceiling, and sibling ceilings act as
// weights that are scaled to add up to their parent's. Each leaf owns a bucket refilled at its
// ceiling and holding at most one second of it; a leaf that ran dry borrows the stored tokens
// of its relatives, except what they keep as their assured reserve.
//
// How an owner uses it:
//   TrafficShape_Create(&shaper);
//   TrafficShape_SetLimits(shaper, up, down)          simple throttles (bytes per second), or
//   TrafficShape_Configure(doc, shaper, "Application.TrafficShape")    rules from settings.xml
//   TrafficShape_GetLookupHandle(shaper, TRAFFICSHAPE_CLASS_PEER, &peerHandle)   once per class
//   TrafficShape_AllowSend(shaper, peerHandle, TRAFFICSHAPE_OUTGOING, bytes)     before each send
//   TrafficShape_AllowSend(shaper, peerHandle, TRAFFICSHAPE_INCOMING, bytes)     before each request
//   TrafficShape_Update(shaper)                        on every pass of the owner's step
//   TrafficShape_Delete(&shaper);
//
// Values from outside never stop traffic as a whole: a rule set without a positive root
// ceiling limits nothing, a handle whose class has no rule is admitted, a request larger than
// its leaf could ever hold passes once the leaf is out of debt.
//
// Threads: AllowSend and Update run on the engine thread; Configure, SetLimits and the
// settings may come from any thread. The shaper's mutex guards the rules, the handles and the
// counters. Operations marked (L) take it themselves and must not be called while holding it;
// the rule operations marked (caller locks) expect TrafficShape_Lock around them. The enabled
// flag and whether each direction is limited are atomics, so the unthrottled case is decided
// without the lock.
#pragma once

#include <cstdint>

#include "runtime/core.h"

extern const char TrafficShapeClass[];

struct TrafficShape;
struct RuleSetStruct;
struct XmlDocument;
struct AssocList;

enum : int { TRAFFICSHAPE_OUTGOING = 0, TRAFFICSHAPE_INCOMING = 1 };

// Class names the simple throttles build and that a configuration usually binds: all peer
// connections share the first, all reliable sources (web seeds) the second.
inline constexpr const char* TRAFFICSHAPE_CLASS_PEER = "Peer";
inline constexpr const char* TRAFFICSHAPE_CLASS_RELIABLE = "ReliableSource";

inline constexpr int TRAFFICSHAPE_ID_ROOM = 64;          // IDs keep at most 63 characters
inline constexpr int TRAFFICSHAPE_CLASS_ROOM = 320;      // a bound peer class
// Rates above this are taken as this (bytes per second; 1 TiB/s).
inline constexpr int64_t TRAFFICSHAPE_MAX_RATE = int64_t{1} << 40;
// Percentages of the root above this are taken as this (they are weights among siblings).
inline constexpr int64_t TRAFFICSHAPE_MAX_PERCENT = 10000;
inline constexpr double TRAFFICSHAPE_STATUS_INTERVAL = 5.0;

// The two clocks the shaper reads: the tick clock (seconds, monotonic) and the local time of
// day (minutes since midnight, 0..1439). Tests install simulated ones.
struct TrafficShapeClock {
    void* user;
    double (*seconds)(void* user);
    int (*minuteOfDay)(void* user);
};

// A rule as the status and tests see it.
struct TrafficShapeRuleInfo {
    char id[TRAFFICSHAPE_ID_ROOM];
    int index;                 // 1-based position in its set; the root is 1
    int parent;                // 0 for the root
    int children;
    int64_t ceilingRate;       // configured: bytes for the root, percent otherwise
    int64_t assuredRate;
    int64_t ceilingRateBytes;  // computed, bytes per second
    int64_t assuredRateBytes;
    int64_t tokens;            // bucket level; for an interior rule the sum of its leaves
    int64_t lendable;          // what it could lend now
    int64_t burstAllowance;
    int64_t sentRate;          // last whole second
    int64_t requestedRate;
    int64_t totalSent;
    int64_t totalRequested;
    int allowBorrow;
    int regulated;
};

// --- Life ---------------------------------------------------------------------------------
// Disabled, no rules, no logging, verbose, status every 5 s, assured borrowing off.
int TrafficShape_Create(TrafficShape** shaper) noexcept;
void TrafficShape_Delete(TrafficShape** shaper) noexcept;
// Null restores the system clocks (CLOCK_MONOTONIC, localtime_r). (L)
int TrafficShape_SetClock(TrafficShape* shaper, const TrafficShapeClock* clock) noexcept;
// The log file; null or empty: trafficshape.log beside the debug log (else in the per-user
// state folder). (L)
int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path) noexcept;

// --- Simple throttles ---------------------------------------------------------------------
// Replaces every rule: per direction with a positive limit (bytes per second) one rule set,
// active all day, whose root "Total" has the leaves TRAFFICSHAPE_CLASS_PEER and
// TRAFFICSHAPE_CLASS_RELIABLE as equal weights that lend to each other, so either class alone
// may use the whole limit. 0 or less: that direction is unlimited. Enables the shaper when a
// direction is limited, disables it when none is. Handles stay valid. (L)
int TrafficShape_SetLimits(TrafficShape* shaper, int64_t upBytesPerSecond, int64_t downBytesPerSecond) noexcept;

// --- Admission and binding ----------------------------------------------------------------
// 1 = go ahead (the bytes are counted), 0 = not now. size <= 0, a disabled shaper, a
// direction without a limiting rule set, handle 0 or a class without a leaf rule: 1. (L)
int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int64_t size) noexcept;
// The handle of a class name (1-based; the same name always gives the same handle), whether or
// not a rule carries the name now: each direction resolves it when it is used. (L)
int TrafficShape_GetLookupHandle(TrafficShape* shaper, const char* className, int* handle) noexcept;
// The same, but only for a class that is a leaf of the direction's active set; otherwise 0 with
// handle 0 and an error message (none when the direction has no active set). (L)
int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* className,
                                       int* handle) noexcept;
// The burst allowance of the rule the handle resolves to (negative values count as 0). (L)
int TrafficShape_SetBurstAllowance(TrafficShape* shaper, int handle, int direction, int64_t value) noexcept;
int TrafficShape_GetBurstAllowance(TrafficShape* shaper, int handle, int direction, int64_t* value) noexcept;
// Bytes admitted and asked for through the handle, both directions; 0 for an unknown handle. (L)
int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, int64_t* sent, int64_t* requested) noexcept;
// 1 when admissions in the direction are shaped now (lock-free; for the owner's fast paths).
int TrafficShape_IsLimited(TrafficShape* shaper, int direction) noexcept;

// --- Periodic work --------------------------------------------------------------------------
// Reselects the active sets by time of day, refills the buckets by the time since the last
// update (at most one second's worth), rotates the per-second counters and writes the status
// dump every status interval. (L)
int TrafficShape_Update(TrafficShape* shaper) noexcept;
// When enabled: reselects the active sets and rotates the per-second counters. (L)
int TrafficShape_ApplySettings(TrafficShape* shaper) noexcept;
// Status of both directions to the log (when logging and verbose) and the debug output. (L)
int TrafficShape_PrintStatus(TrafficShape* shaper) noexcept;
int TrafficShape_Lock(TrafficShape* shaper) noexcept;
int TrafficShape_Unlock(TrafficShape* shaper) noexcept;

// --- Settings (atomics; any thread, with or without the lock) --------------------------------
int TrafficShape_SetEnabled(TrafficShape* shaper, int value) noexcept;
int TrafficShape_GetEnabled(TrafficShape* shaper) noexcept;
int TrafficShape_SetLogging(TrafficShape* shaper, int value) noexcept;
int TrafficShape_SetVerbose(TrafficShape* shaper, int value) noexcept;
int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int value) noexcept;
// Seconds; 0, negative or not a number keep 5 (a dump on every pass would flood the log).
int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds) noexcept;
// Bytes admitted and refused since the last status dump. (L)
int TrafficShape_GetByteCounters(TrafficShape* shaper, int64_t* sent, int64_t* dropped) noexcept;

// --- Rule sets and rules (caller locks) -----------------------------------------------------
// A new set at the end of the list: active, outgoing, all day (00:00 to 24:00), no rules.
int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, RuleSetStruct** set) noexcept;
// The root (index 1): borrowing and regulated, no rates. 0 when the set has a root already.
int TrafficShape_AddRootRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int* index) noexcept;
// A rule under the parent index, after the parent's last child; its index is the new count.
int TrafficShape_AddRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int parent, int* index) noexcept;
// First rule in index order whose ID equals (letter case ignored); 0 when none.
int TrafficShape_FindRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int* index) noexcept;
int TrafficShape_GetRootIndex(TrafficShape* shaper, RuleSetStruct* set, int* index) noexcept;
int TrafficShape_GetRuleCount(TrafficShape* shaper, RuleSetStruct* set) noexcept;
// Configured rates take effect with TrafficShape_ComputeRates.
int TrafficShape_SetRuleCeilingRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t value) noexcept;
int TrafficShape_SetRuleAssuredRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t value) noexcept;
int TrafficShape_GetRuleCeilingRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t* value) noexcept;
int TrafficShape_GetRuleCeilingRateBytes(TrafficShape* shaper, RuleSetStruct* set, int index,
                                         int64_t* value) noexcept;
int TrafficShape_SetRuleAllowBorrow(TrafficShape* shaper, RuleSetStruct* set, int index, int value) noexcept;
int TrafficShape_SetRuleRegulated(TrafficShape* shaper, RuleSetStruct* set, int index, int value) noexcept;
int TrafficShape_GetRuleInfo(TrafficShape* shaper, RuleSetStruct* set, int index, TrafficShapeRuleInfo* info) noexcept;
// Hours and minutes "H:MM"; a bad text leaves 00:00 in its field and gives 0.
int TrafficShape_SetRuleSetTimes(TrafficShape* shaper, RuleSetStruct* set, const char* start,
                                 const char* end) noexcept;
int TrafficShape_SetRuleSetDirection(TrafficShape* shaper, RuleSetStruct* set, int direction) noexcept;
// Sets the flag, then reselects the active sets.
int TrafficShape_SetRuleSetActive(TrafficShape* shaper, RuleSetStruct* set, int value) noexcept;
// Derives the computed rates of the set's tree and empties every bucket. A rule set without a
// positive root ceiling limits nothing; siblings that all lack a ceiling share their parent's
// equally. Both are reported.
int TrafficShape_ComputeRates(TrafficShape* shaper, RuleSetStruct* set) noexcept;
// Drops every rule set; handles stay and resolve again.
int TrafficShape_ClearRules(TrafficShape* shaper) noexcept;
int TrafficShape_SelectActiveRuleSets(TrafficShape* shaper) noexcept;
// Reselects, then the direction's active set; 0 when none.
int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, RuleSetStruct** set) noexcept;
// The set's ID, span (minutes since midnight; the end may be 1440) and direction.
int TrafficShape_GetRuleSetInfo(TrafficShape* shaper, RuleSetStruct* set, char* id, int idRoom, int* start,
                                int* end, int* direction, int* active) noexcept;

// --- Texts ------------------------------------------------------------------------------------
// "H:MM" into minutes since midnight. Hours above 24, minutes above 60 or not a number: 0 and
// minutes 0 (reported). A text without ':' is 00:00. 24:00 is 1440, the end of the day.
int TrafficShape_ParseTime(const char* text, int* minutes) noexcept;
// "Outgoing" 0, "Incoming" 1 (letter case ignored); 0 and direction 0 for other texts.
int TrafficShape_ParseDirection(const char* text, int* direction) noexcept;
const char* TrafficShape_DirectionName(int direction) noexcept;

// --- Configuration from settings.xml (shaperules.cpp) ------------------------------------------
// Reads the traffic shape section at path (for example "Application.TrafficShape"): the
// switches, then "Rules" (which first clears every rule) with its "RuleSet" elements. Settings
// that would shape nothing or block a class are reported as warnings and made harmless. 0 when
// the path does not exist; otherwise 1.
int TrafficShape_Configure(XmlDocument* document, TrafficShape* shaper, const char* path) noexcept;
// In the objects section at path (for example "Application.TrafficShape.Objects"): the first
// object whose "MetaFile" equals metafileName (letter case ignored) gives the class for all
// peers (peerClass, "" when it names none) and the (reliable source, class) pairs, which are
// set into sources (an AssocList the caller owns; may be null). 0 when no object matches.
int TrafficShape_BindClasses(XmlDocument* document, const char* path, const char* metafileName, char* peerClass,
                             int peerClassRoom, AssocList* sources) noexcept;
// The file-name part of a metafile's path or URL (after the last '/' or '\', without a query).
int TrafficShape_MetafileName(const char* source, char* name, int room) noexcept;
