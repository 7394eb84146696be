// The web-seed set of one transfer: one web peer (webpeer.h) per reliable source of the
// content's URL list. It keeps the members in step with the list, hands out whole pieces to
// its members (never one piece to two of them), counts the sources into piece availability
// and sums their totals.
//
// What the transfer wants fetched reaches the set as data (WebBase_SetWanted: a bit field the
// transfer computes from its picker's view each tick); what the set has to tell the transfer
// goes through the callbacks of WebSourceHost. The set never calls into the transfer's code.
//
// Threads: the engine thread runs WebBase_Process and the enabling it applies there; any
// thread may switch the set on or off (a flag the next process sees) and walk the members
// with GetFirst/GetNext/Release. The set's mutex guards the member list, the reference counts,
// the removed flags, the pieces taken and the settings; it is never held while a member is
// stepped. WebBase_Delete runs only once no walker is left (the transfer deletes it after the
// engine thread has let go of it).
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct BitField;
struct Content;
struct HashQueue;
struct Socket;
struct WebBase;
struct WebBaseMember;
struct WebPeer;

extern const char WebBaseClass[];   // "BASE\webbase"

inline constexpr int WEBBASE_COUNT_CAP = 250;
inline constexpr int WEBBASE_STATUS_ROOM = 320;

// The transfer's side. Every entry may be null.
struct WebSourceHost {
    void* user;
    // A piece a web peer wrote passed its hash check (the transfer announces it).
    void (*verified)(void* user, int piece);
    // A piece a web peer wrote failed its hash check.
    void (*failed)(void* user, int piece);
    // Whether a request for `bytes` may go to the source now (the transfer's shaper); the
    // source is named by its URL as the content lists it. Null: always.
    int (*allowRequest)(void* user, const char* source, int64_t bytes);
};

int WebBase_Create(WebBase** set) noexcept;
// Disables the set and frees every member; a member still referenced is reported ("WebBase
// member instance still in use (%d:%s)") and freed too: walkers must be done by now.
void WebBase_Delete(WebBase** set) noexcept;
// Once: a second call stops the process with "Parent handle already set\n".
int WebBase_SetContent(WebBase* set, Content* content) noexcept;
void WebBase_SetHost(WebBase* set, const WebSourceHost* host) noexcept;
// Any thread: the next WebBase_Process applies it. Enabling clears the byte counters, scans
// the sources and starts every member; disabling shuts every member down.
void WebBase_SetEnabled(WebBase* set, int enabled) noexcept;
int WebBase_IsEnabled(WebBase* set) noexcept;
// Logs "WebBase chunk selection set to %s"; new members take it.
int WebBase_SetChunkSelection(WebBase* set, int mode) noexcept;
int WebBase_GetChunkSelection(WebBase* set) noexcept;
// Stagger: each source gets a second member that starts its request while the first is
// halfway through its own, so that the server never idles between requests. Off at creation;
// GetStagger gives 0 under the "Sequential" chunk selection.
void WebBase_SetStagger(WebBase* set, int stagger) noexcept;
int WebBase_GetStagger(WebBase* set) noexcept;
// The delay after one failed request given to members (tests shorten it).
void WebBase_SetShortDelay(WebBase* set, double seconds) noexcept;
// The pieces the transfer wants from web peers (a copy is kept; a size other than the piece
// count, or none, means every piece the content does not have yet).
int WebBase_SetWanted(WebBase* set, const BitField* wanted) noexcept;

// Walking: each call takes the mutex. GetFirst takes a reference on the first member not
// removed; GetNext drops the reference on member and takes one on the next; both give 0 at the
// end. Release drops a reference (a walk that stops early).
int WebBase_GetFirst(WebBase* set, WebBaseMember** member) noexcept;
int WebBase_GetNext(WebBase* set, WebBaseMember* member, WebBaseMember** next) noexcept;
void WebBase_Release(WebBase* set, WebBaseMember* member) noexcept;
WebPeer* WebBase_GetPeer(WebBase* set, WebBaseMember* member) noexcept;

// A new member in "Startup" for the URL (kind: URLLIST_KIND_*).
int WebBase_AddSource(WebBase* set, const char* url, const char* id, int kind, WebPeer** peer) noexcept;
// Members follow the content's reliable list: URLs gone are removed, new ones added.
int WebBase_ScanSources(WebBase* set) noexcept;
// Engine thread: applies the enabled flag, steps every member, updates the rates, frees the
// members that are removed and no longer referenced.
void WebBase_Process(WebBase* set) noexcept;
// Members starting, about to ask or with a request under way, as of the last process (any
// thread; the engine keeps its passes quick while there are some).
int WebBase_GetRunningCount(WebBase* set) noexcept;
// Engine thread: the connections of the requests under way, at most room (for the engine's
// wait). The count.
int WebBase_GetSockets(WebBase* set, Socket** sockets, int room) noexcept;
// Members neither removed nor in "Failure".
int WebBase_GetActiveCount(WebBase* set) noexcept;
int WebBase_GetMemberCount(WebBase* set) noexcept;
// Adds the active count to every piece count below the cap (reset: clear first); a sum above
// the cap stores the cap, and then every count above 1 is halved.
int WebBase_AddAvailability(WebBase* set, int reset, uint8_t* counts, int length) noexcept;
int WebBase_GetTotals(WebBase* set, int64_t* received, int64_t* sent, int64_t* verified, int64_t* failed,
                      int64_t* unchecked) noexcept;
int WebBase_GetReceiveRates(WebBase* set, double* current, double* average, double* peak) noexcept;
// Marks into taken (sized to the piece count) the pieces the members are fetching.
int WebBase_GetTakenPieces(WebBase* set, BitField* taken) noexcept;
// One letter per member ("I S C G X F D", "?"), cut with "..." after 300 characters; logged
// as the set's line when there are members. Gives the letters in dst.
int WebBase_PrintStatus(WebBase* set, char* dst, int room) noexcept;

// For web peers. Takes a free piece for the peer in its order after `after` (-1: from the
// start); with limit >= 0 only a piece starting at a torrent offset in [from, limit). 0 when
// none.
int WebBase_TakePiece(WebBase* set, WebPeer* peer, int order, int after, int64_t from, int64_t limit,
                      int* piece) noexcept;
void WebBase_ReturnPiece(WebBase* set, int piece) noexcept;
void WebBase_ReportVerified(WebBase* set, int piece) noexcept;
void WebBase_ReportFailed(WebBase* set, int piece) noexcept;
int WebBase_AllowRequest(WebBase* set, const char* source, int64_t bytes) noexcept;
double WebBase_GetShortDelay(WebBase* set) noexcept;
// The queue whose threads hash the members' finished pieces and write the good ones (null
// when it could not be made: the members then do it themselves).
HashQueue* WebBase_GetHashQueue(WebBase* set) noexcept;
