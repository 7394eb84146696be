// A web peer: one reliable source (an HTTP server holding the torrent's files) fetched like a
// peer. It takes whole pieces from its set (webbase.h), asks the server for each piece's bytes
// file by file with byte ranges (one range also covers the free pieces that follow in the same
// file, up to WEBPEER_RANGE_PIECES more), hands each finished piece to the set's hash queue
// (which writes it into the content when it is good) and settles it on a later step;
// the set's host hears of verified and failed pieces.
//
// A server that answers a range request with the whole file is read sequentially from then
// on: bytes before the wanted piece are skipped by their offset in the torrent, and the
// following pieces are taken from the same response while they are free. Every failure ends
// in "Failure" with a retry delay: a short one for a failed request, an hour after a 4xx
// answer, after more than three failed requests in a row, or once the source has sent three
// pieces in a row that failed their hash (retired). A redirect is learned as the source's new
// base once a piece fetched through it has verified; a "unique" source learns it for that
// file's path only (each file may live elsewhere).
//
// Stagger (WebBase_SetStagger): a source gets a second member in a ring with the first; a
// member waits "Inactive" while the other is in the first half of its request and starts its
// own at that half, so the server never idles between requests.
//
// Threads: only the engine thread steps a web peer (through WebBase_Process). Its state and
// byte totals are atomics, read by other threads through the set's walk.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Content;
struct Socket;
struct WebBase;
struct WebPeer;

extern const char WebPeerClass[];   // "BASE\webpeer"

// States (numbers as logged and shown by the set's status line).
enum : int {
    WEBPEER_INACTIVE = 0,
    WEBPEER_STARTUP = 1,
    WEBPEER_CONTACT = 2,
    WEBPEER_GOOD = 3,
    WEBPEER_SHUTDOWN = 4,
    WEBPEER_FAILURE = 10,
    WEBPEER_CLOSE = 11,
};

inline constexpr int WEBPEER_URL_ROOM = 2048;
inline constexpr int WEBPEER_TEXT_ROOM = 320;
inline constexpr int WEBPEER_ID_ROOM = 80;
inline constexpr double WEBPEER_LONG_DELAY = 3600;      // after a 4xx, repeated failures, repeated bad pieces
inline constexpr double WEBPEER_SHORT_DELAY = 5;        // after one failed request, or no piece free while bytes are missing
inline constexpr double WEBPEER_STEP_SECONDS = 0.005;    // the most one step reads for
inline constexpr int WEBPEER_STEP_REQUESTS = 16;        // requests one step may finish and start
// One range request covers the wanted piece and up to this many more that follow it in the
// same file and are free, within WEBPEER_RANGE_BYTES: small pieces do not pay a request each.
inline constexpr int WEBPEER_RANGE_PIECES = 15;
inline constexpr int64_t WEBPEER_RANGE_BYTES = int64_t{4} << 20;
// Finished pieces in the set's hash queue while the next ones arrive: at most this many
// at once, holding no more than WEBPEER_CHECK_BYTES of buffers (one, for large pieces).
inline constexpr int WEBPEER_CHECK_DEPTH = 4;
inline constexpr int64_t WEBPEER_CHECK_BYTES = int64_t{8} << 20;
inline constexpr int WEBPEER_MAX_FAILURES = 3;          // failed requests in a row before the long delay
inline constexpr int WEBPEER_MAX_BAD_PIECES = 3;        // pieces in a row failing their hash: retired

int WebPeer_Create(WebPeer** peer) noexcept;
void WebPeer_Delete(WebPeer** peer) noexcept;
// Once: a second call stops the process with "Parent handle already set\n".
int WebPeer_SetParent(WebPeer* peer, WebBase* set, Content* content) noexcept;
// The base URL and its kind (URLLIST_KIND_* of content/urllist.h). 0 when it does not fit.
int WebPeer_SetUrl(WebPeer* peer, const char* url, int kind) noexcept;
int WebPeer_GetUrl(WebPeer* peer, char* dst, int room) noexcept;
int WebPeer_SetId(WebPeer* peer, const char* id) noexcept;
// Appended to every request URL.
int WebPeer_SetUrlParameters(WebPeer* peer, const char* text) noexcept;
void WebPeer_SetUnique(WebPeer* peer, int unique) noexcept;
// Piece order (BASE_ORDER_* numbers): 0 Sequential, 3 Backward; the others take the next free
// piece after the last one taken. A server that ignores ranges makes it 0.
void WebPeer_SetChunkSelection(WebPeer* peer, int mode) noexcept;
int WebPeer_GetChunkSelection(WebPeer* peer) noexcept;
void WebPeer_SetVerbose(WebPeer* peer, int verbose) noexcept;
// The delay after one failed request (default WEBPEER_SHORT_DELAY; tests shorten it).
void WebPeer_SetShortDelay(WebPeer* peer, double seconds) noexcept;

// Logs "State changed from (%s to %s)" when it changes.
void WebPeer_SetState(WebPeer* peer, int state) noexcept;
int WebPeer_GetState(const WebPeer* peer) noexcept;
const char* WebPeer_StateName(int state) noexcept;
int WebPeer_GetStateText(WebPeer* peer, char* dst, int room) noexcept;
// Seconds to wait in "Failure" before trying again (0: none set).
double WebPeer_GetRetryDelay(const WebPeer* peer) noexcept;
// Whether a piece from this source failed its hash (a null peer: no).
int WebPeer_HasFailed(const WebPeer* peer, int piece) noexcept;
// The piece being fetched, -1 when none.
int WebPeer_GetPiece(const WebPeer* peer) noexcept;
int WebPeer_GetTotals(const WebPeer* peer, int64_t* received, int64_t* sent, int64_t* verified, int64_t* failed,
                      int64_t* unchecked) noexcept;
// Verified pieces, pieces that failed their hash, pieces that could not be checked.
void WebPeer_GetPieceCounts(const WebPeer* peer, int* verified, int* failed, int* unchecked) noexcept;

// One step on the engine thread.
void WebPeer_Process(WebPeer* peer) noexcept;
// The connection of a request under way (state "Good"), so the engine's wait can include it;
// 0 when there is none.
int WebPeer_GetSocket(WebPeer* peer, Socket** socket) noexcept;
// Only below "Failure": closes the connection, gives the piece back, "Failure" or "Close".
void WebPeer_Close(WebPeer* peer, const char* reason, int failure) noexcept;

// The request URL of a file of the content. RELIABLE: base + the path, each element
// percent-encoded + parameters. WEBSEED: single file, the base itself unless it ends in '/'
// (then + the encoded name); multi-file, base + '/' when missing + encoded name + '/' +
// encoded path. 0 when it does not fit.
int WebPeer_BuildUrl(const char* base, int kind, int multiFile, const char* name, const char* path,
                     const char* parameters, char* out, int room) noexcept;

// The last status text (for tests).
int WebPeer_GetLastLog(WebPeer* peer, char* dst, int room) noexcept;
