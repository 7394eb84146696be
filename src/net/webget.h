// The HTTP client: one `WebGet` carries one request at a time through a fixed sequence of
// phases, with retries, redirects, cookies, a proxy, Basic authorization, byte ranges,
// chunked bodies and optional persistent connections. Callers either run a request to its
// end in one call (blocking) or step it from their own loop.
//
// Everything a server sends is hostile until checked. Every size read from the connection
// has a hard cap (header block and each header line, the buffered body, chunk size lines,
// cookies, redirects); a cap that is hit, a malformed response, a connection closed before
// the promised body and a redirect loop end the request as a failure with a result code and
// a reason (WebGet_GetErrorText), never as a success. Values from a response (cookies,
// locations) reach a later request only checked and escaped: no control character from
// outside is ever written into a request line or header.
//
// Transient failures (no connection, a time-out, a connection that breaks) are retried up to
// the maximum attempts with the retry delay between them. When none succeeds, a request that
// never got a connection ends with 950 "Unable to connect"; one that was connected and then
// timed out or lost its connection ends with the code of that last failure (961 "Timed out",
// 953 "Socket error"). A response that breaks the rules ends the request at once with its own
// code. Besides the idle time-out, an optional deadline bounds the whole request (961).
//
// A WebGet has no lock: it belongs to the thread that steps it.
#pragma once

#include <cstdint>

#include "net/socket.h"
#include "runtime/core.h"

struct WebGet;
extern const char WebGetClass[];  // "webget"

// Methods.
enum : int { WEBGET_GET = 1, WEBGET_POST = 2, WEBGET_HEAD = 3 };

// Phases (WebGet_GetPhase, WebGet_GetPhaseTime).
enum : int {
    WEBGET_PHASE_QUEUED = 1,
    WEBGET_PHASE_STARTUP = 2,
    WEBGET_PHASE_RESET = 3,
    WEBGET_PHASE_LOOKUP = 4,
    WEBGET_PHASE_CONNECT = 5,
    WEBGET_PHASE_REQUEST = 6,
    WEBGET_PHASE_HEADER = 7,
    WEBGET_PHASE_BODY = 8,
    WEBGET_PHASE_RETRY = 9,
    WEBGET_PHASE_EVALUATE = 10,
    WEBGET_PHASE_CLEANUP = 11,
    WEBGET_PHASE_DONE = 12,
    WEBGET_PHASE_IDLE = 13,
};

// Result codes besides the HTTP status of the response.
enum : int {
    WEBGET_UNABLE_TO_CONNECT = 950,   // "Unable to connect": attempts used up
    WEBGET_NO_DNS_ENTRY = 951,        // "No DNS entry found for host"
    WEBGET_NO_TRANSPORT = 952,        // "Unable to establish transport": not an http URL
    WEBGET_SOCKET_ERROR = 953,        // "Socket error"
    WEBGET_BYTE_RANGE_FAILURE = 954,  // "Byte range failure": 206 for another range
    WEBGET_CHUNKED_ERROR = 955,       // "Chunked error"
    WEBGET_USER_ABORT = 956,          // "User abort": a callback refused
    WEBGET_BLOCKED_REDIRECT = 957,    // "Blocked redirection": too many, or to another scheme
    WEBGET_RESET = 958,               // "Reset": no response yet
    WEBGET_SIZE_LIMIT = 959,          // "Exceeded size limit"
    WEBGET_MALFORMED = 960,           // "Malformed response"
    WEBGET_TIMED_OUT = 961,           // "Timed out": the deadline passed, or a connected server went quiet
};

// Defaults and caps.
inline constexpr int WEBGET_HOST_ROOM = 512;
inline constexpr int WEBGET_URL_ROOM = 2048;
inline constexpr int WEBGET_FILE_ROOM = 512;
inline constexpr int WEBGET_ERROR_ROOM = 256;
inline constexpr int WEBGET_BUFFER_STEP = 10240;
inline constexpr int WEBGET_READ_SIZE = 65536;
inline constexpr int WEBGET_MAX_REDIRECTS = 10;        // per request, across attempts
inline constexpr int WEBGET_MAX_COOKIES = 50;
inline constexpr int64_t WEBGET_DEFAULT_BODY_LIMIT = 64LL * 1024 * 1024;
inline constexpr const char* WEBGET_DEFAULT_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Callbacks. The startup callback runs before every attempt (0 ends the request with 956).
// The data callback gets each batch of body bytes (0 ends the request with 956; setting
// *continueFlag to 0 marks the request failed). The content callback runs when a response
// header has arrived that is not a redirect (0 refuses the body: 956).
typedef int (*WebGetStartupCallback)(WebGet* webget, void* user);
typedef int (*WebGetDataCallback)(WebGet* webget, void* user, const char* data, int length, int* continueFlag);
typedef int (*WebGetContentCallback)(WebGet* webget, void* user);

// --- Object and settings -----------------------------------------------------------------
// Defaults: GET, blocking, not persistent, version 1.0, 5 attempts, 5 s retry delay, 15 s
// time-out, no deadline, body limit WEBGET_DEFAULT_BODY_LIMIT, phase "Idle".
int WebGet_Create(WebGet** webget) noexcept;
void WebGet_Delete(WebGet** webget) noexcept;
// Keeps the URL ("http://" put in front when it has no scheme; user-info dropped), its base
// URL, file name and host, and queues a new request.
int WebGet_SetUrl(WebGet* webget, const char* url) noexcept;
// The object's URL (after a redirect, the redirect target).
int WebGet_GetUrl(WebGet* webget, char* buffer, int size) noexcept;
int WebGet_SetMethod(WebGet* webget, int method) noexcept;
int WebGet_SetBlocking(WebGet* webget, int blocking) noexcept;
int WebGet_SetVerbose(WebGet* webget, int verbose) noexcept;
// Idle time-out: seconds without I/O (or without a complete response header) before the
// attempt is given up; also the connect time-out.
int WebGet_SetTimeout(WebGet* webget, int seconds) noexcept;
// A bound on the whole request, all attempts and redirects included (0 = none, the default;
// negative values count as 0). When it passes before the answer is complete the request
// ends as a failure with 961 and the reason "No complete answer within N s". The bound is
// checked between steps, so a blocking request ends within about 0.1 s after it; a name
// look-up in progress is not cut short. Applies to WebGet_Fetch as well.
int WebGet_SetDeadline(WebGet* webget, int seconds) noexcept;
int WebGet_SetRetryDelay(WebGet* webget, int seconds) noexcept;
int WebGet_SetMaxAttempts(WebGet* webget, int attempts) noexcept;
// 1 also sets the version to 1.1.
int WebGet_SetPersistent(WebGet* webget, int persistent) noexcept;
// A version below 1.1 also switches persistence off.
int WebGet_SetVersion(WebGet* webget, double version) noexcept;
// An empty URL switches the proxy off. The proxy URL's user and password become the proxy
// credentials.
int WebGet_SetProxy(WebGet* webget, const char* url) noexcept;
// Basic credentials, sent only to the host of the request's own URL (never after a redirect
// to another host).
int WebGet_SetCredentials(WebGet* webget, const char* user, const char* password) noexcept;
// The body of the next POST; the caller keeps it alive until the request ends.
int WebGet_SetPostData(WebGet* webget, const void* data, int length) noexcept;
// Bytes start to end inclusive (end 0: to the end); cleared when the request ends.
int WebGet_SetRange(WebGet* webget, int64_t start, int64_t end) noexcept;
// Adds a request header or replaces the value of one with the same name (case-insensitive).
// 0 (nothing stored) for a name that is not a header token or a value with a control
// character, so no caller can split a request.
int WebGet_SetHeader(WebGet* webget, const char* name, const char* value) noexcept;
int WebGet_ClearHeaders(WebGet* webget) noexcept;
int WebGet_SetStartupCallback(WebGet* webget, void* user, WebGetStartupCallback callback) noexcept;
// A null callback restores the default, which keeps the body in the body buffer.
int WebGet_SetDataCallback(WebGet* webget, void* user, WebGetDataCallback callback) noexcept;
int WebGet_SetContentCallback(WebGet* webget, void* user, WebGetContentCallback callback) noexcept;
// The most body bytes the default data callback keeps (a longer body fails with 959). A
// limit below 1 restores the default.
int WebGet_SetBodyLimit(WebGet* webget, int64_t bytes) noexcept;

// --- Running -----------------------------------------------------------------------------
// Runs the phases. 1 while the request is in progress (stepped mode only; *result 0); 0 when
// it has finished, with *result 1 for success and 0 for failure. Called again after the
// end: 0 with 0 (and an idle persistent connection past the time-out is closed).
int WebGet_Process(WebGet* webget, int* result) noexcept;
// Closes the connection when force is set or the object is not persistent.
int WebGet_Close(WebGet* webget, int force) noexcept;
// Blocking GET of a URL into the body buffer with at most maxBytes of body (below 1: the
// default limit); the object's headers, cookies and proxy apply. 1 on success; then
// WebGet_GetBody has the body and WebGet_GetFileName the file name. On failure
// WebGet_GetState and WebGet_GetErrorText say why.
int WebGet_Fetch(WebGet* webget, const char* url, int64_t maxBytes) noexcept;

// --- Results -----------------------------------------------------------------------------
// The result code: the HTTP status or one of the codes above.
int WebGet_GetState(const WebGet* webget) noexcept;
int WebGet_GetStateText(const WebGet* webget, char* buffer, int size) noexcept;
// The text of a result code ("Internal server error %d" for a code without a text).
int WebGet_StateText(int code, char* buffer, int size) noexcept;
// Why the last request failed, in one line ("" after a success). Falls back to the state
// text when no more specific reason is known.
int WebGet_GetErrorText(const WebGet* webget, char* buffer, int size) noexcept;
int WebGet_GetPhase(const WebGet* webget) noexcept;
// The body buffer as filled by the default data callback, zero-terminated.
int WebGet_GetBody(WebGet* webget, const char** data, int64_t* length) noexcept;
// The value of a response header; 1 only when found and not empty.
int WebGet_GetHeader(WebGet* webget, const char* name, char* buffer, int size) noexcept;
// In a text of key=value items separated by ';', ',' and blanks, the value of key
// (case-insensitive); 1 only when found and not empty.
int WebGet_GetHeaderParameter(WebGet* webget, const char* text, const char* key, char* buffer, int size) noexcept;
// Parses a response header block the caller received itself; afterwards WebGet_GetHeader
// and WebGet_GetState read it. 0 when no complete, well-formed header is in the data.
int WebGet_ParseHeader(WebGet* webget, const char* data, int64_t length) noexcept;
// 1 when the response was 206 and carried "Accept-Ranges:" with "bytes".
int WebGet_IsPartial(const WebGet* webget) noexcept;
int WebGet_GetAddress(const WebGet* webget, IpAddress* address) noexcept;
int WebGet_GetLocalAddress(const WebGet* webget, IpAddress* address) noexcept;
// A plain file name (no folder parts, no control characters, never "." or "..").
int WebGet_GetFileName(const WebGet* webget, char* buffer, int size) noexcept;
int WebGet_GetSocket(WebGet* webget, Socket** socket) noexcept;
// Content-Length of the last response; 0 when the response carried none.
int WebGet_GetContentLength(const WebGet* webget, int64_t* length) noexcept;
// Body bytes received by the last request (after chunked decoding).
int64_t WebGet_GetBodyReceived(const WebGet* webget) noexcept;
int WebGet_GetCookieCount(const WebGet* webget) noexcept;
// Seconds a finished phase took; 0 for phase 13 or more and for a phase not yet finished.
int WebGet_GetPhaseTime(const WebGet* webget, int phase, double* seconds) noexcept;
int WebGet_GetTransferTime(const WebGet* webget, double* seconds) noexcept;
int WebGet_GetTotalTime(const WebGet* webget, double* seconds) noexcept;

// --- Helpers -----------------------------------------------------------------------------
// Forwards to the URL module (net/url.h), kept under these names for the HTTP client's users.
// Url_EncodeBytes: a blank as '+', * - . 0-9 @-Z _ a-z kept, every other byte as %XX; for
// binary tracker values. 0 when the result did not fit (then cut at a whole sequence).
int WebGet_EncodeUrl(const void* bytes, int length, char* out, int size) noexcept;
// Url_EscapeSpaces: each blank to %20, and before the first '?' a backslash to '/'; 0 when
// it did not fit.
int WebGet_EscapeSpaces(const char* text, char* out, int size) noexcept;
// Resolves a redirect location in place against the current URL (Url_ResolveReference); 0
// when it cannot be resolved or does not fit.
int WebGet_ResolveLocation(WebGet* webget, char* location, int size) noexcept;
