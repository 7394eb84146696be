// The Base: one torrent's transfer. It owns the content description (with its files and
// verification state), the peer set, the piece picker, the tracker client and the reliable
// sources (web peers); it forwards settings to its parts, detects completion
// once, and writes the transfer summaries.
//
// Threads: the controlling thread calls the setters and Base_SetActive; the engine thread
// calls Base_Tick. The lock covers the active and enabled flags and is held across the start
// and stop sequences; the tick reads `active` without it (an atomic). Lock order: the Base
// lock before the locks of its parts (cache, then storage); never the reverse.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Base;
struct BitBase;
struct Piece;
struct Content;
struct TrafficShape;
struct Event;
struct IPList;
struct Manager;
struct Tracker;
struct WebBase;

extern const char BaseClass[];   // "BASE\base"

// Piece order modes.
enum : int {
    BASE_ORDER_SEQUENTIAL = 0,
    BASE_ORDER_RANDOM = 1,
    BASE_ORDER_SCARCITY = 2,
    BASE_ORDER_BACKWARD = 3,
    BASE_ORDER_SCISSOR = 4,
    BASE_ORDER_SEQUENTIAL_RANGED = 5,
};
inline constexpr int BASE_LOG_ROOM = 320;
// How often the pieces the peers are fetching are handed down to the web peers to avoid.
inline constexpr double BASE_WEB_WANTED_SECONDS = 0.01;

int Base_Create(Base** base) noexcept;
// Stops the Base and frees everything it owns; *base becomes null.
void Base_Delete(Base** base) noexcept;
// Once: a second call stops the process with "Parent handle already set\n". Links the content
// to the Manager's cache and storage and to this Base's stop event.
int Base_SetManager(Base* base, Manager* manager) noexcept;
Manager* Base_GetManager(Base* base) noexcept;
// Starting resets the stop event and the start and completion times; stopping sets the stop
// event (always), writes the summary and flushes and closes the files in the cache.
int Base_SetActive(Base* base, int active) noexcept;
int Base_IsActive(Base* base) noexcept;
// On the engine thread, once per pass: detects completion once per start.
void Base_Tick(Base* base) noexcept;
void Base_SetVerbose(Base* base, int verbose) noexcept;
int Base_SetPeersEnabled(Base* base, int enabled) noexcept;
int Base_GetPeersEnabled(Base* base) noexcept;
int Base_SetReliableEnabled(Base* base, int enabled) noexcept;
int Base_GetReliableEnabled(Base* base) noexcept;
// Two members per reliable source, the second asking while the first is halfway through.
void Base_SetReliableStagger(Base* base, int stagger) noexcept;
// Logs "Base chunk selection set to %s"; 0 for a mode outside 0-5 (logged as "Unknown").
int Base_SetOrder(Base* base, int mode) noexcept;
int Base_GetOrder(Base* base) noexcept;
const char* Base_OrderName(int mode) noexcept;
int Base_IsAcceleratorAllowed(Base* base) noexcept;
// Clock_Seconds of the completion found since the last start; 0: not yet.
double Base_GetCompletionTime(Base* base) noexcept;
// Whether the transfer's tracker client still has an announce to finish ("stopped" included):
// the Manager frees a closed transfer only once this is 0.
int Base_IsTrackerActive(Base* base) noexcept;
// The transfer's tracker client: started and stopped with the transfer while peers are
// enabled, ticked by Base_Tick (also while stopping, so that "stopped" goes out).
Tracker* Base_GetTracker(Base* base) noexcept;
// Told by the file list when one file is complete; nothing to do.
void Base_FileCompleted(Base* base, const char* path) noexcept;
void Base_PrintSummary(Base* base) noexcept;
Content* Base_GetContent(Base* base) noexcept;
// The peer set and the piece picker of the transfer.
BitBase* Base_GetBitBase(Base* base) noexcept;
Piece* Base_GetPicker(Base* base) noexcept;
// The transfer's reliable sources (web peers): enabled while the transfer runs with reliable
// sources on, ticked by Base_Tick; they stop when the transfer stops or the content is complete.
WebBase* Base_GetWebBase(Base* base) noexcept;
// Traffic shaping. The transfer's own shaper, created once (any thread) and ticked by
// Base_Tick; without one everything is admitted. Rule names bind the peers (kind 1, the
// identifier unused) and each reliable source (kind 2, by its URL) to a class of the shaper;
// a source without a name of its own takes the first one set. 0 for another kind.
TrafficShape* Base_CreateShaper(Base* base) noexcept;
TrafficShape* Base_GetShaper(Base* base) noexcept;
int Base_SetRuleID(Base* base, int kind, const char* identifier, const char* rule) noexcept;
// The peer rule name; 0 when it is empty.
int Base_GetRuleID(Base* base, char* dst, int room) noexcept;
// The shaper's handle for the peers (kind 1) or a reliable source (kind 2); 0 when there is no
// shaper or no rule name.
int Base_GetRuleHandle(Base* base, int kind, const char* identifier, int* handle) noexcept;
// Engine thread: whether bytes may move now for the peers (kind 1) or a reliable source (kind
// 2), in the shaper's direction (TRAFFICSHAPE_OUTGOING: we send, TRAFFICSHAPE_INCOMING: we ask).
int Base_AllowTraffic(Base* base, int kind, const char* identifier, int direction, int64_t bytes) noexcept;
inline constexpr int BASE_RULE_ROOM = 80;

// The transfer's peer addresses; emptied whenever its content loads.
IPList* Base_GetIPList(Base* base) noexcept;
Event* Base_GetStopEvent(Base* base) noexcept;
// At most 319 characters; when verbose, logged as "%10s: %s" with the first nine
// characters of the content's name.
void Base_Log(Base* base, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
// The last line logged (for tests).
int Base_GetLastLog(Base* base, char* dst, int room) noexcept;
