// The HTTP client's phase machine: attempts, connections, reading the response and its body,
// redirects and the end of a request. The request text (webrequest), the cookies (cookiejar),
// URL handling (url) and response parsing (httpresponse) are modules of their own; response
// bytes go through the checks of httpresponse before anything here reads them.
#include "net/webget.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "net/cookiejar.h"
#include "net/httpresponse.h"
#include "net/netutil.h"
#include "net/resolver.h"
#include "net/url.h"
#include "net/webrequest.h"
#include "runtime/base64.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// The class tag that every CORE_CHECK_CLASS in the public functions compares against; kCoreSource
// passes the same text to Pool_Create as the source name of the header pool.
extern const char WebGetClass[] = "webget";
static const char* const kCoreSource = WebGetClass;

namespace {

// Room for the base64 forms of "user:password" for the origin and for the proxy; SetCredentials
// also formats the plain pair in a buffer of this size before encoding it.
constexpr int kCredentialRoom = 512;
constexpr int kProxyRoom = 512;
// HandleHeader counts 1xx answers in interim and fails the request as malformed when the count
// passes this, that is on the ninth interim answer of one attempt.
constexpr int kMaxInterim = 8;            // 1xx responses before the final one
// Phase values index kPhaseNames, phaseTimes and the bits of phaseFinished, so this must stay
// equal to the number of names and below the 32 bits of phaseFinished.
constexpr int kPhaseCount = 14;

// These asserts keep the public sizes tied to the URL and cookie modules, so a URL that
// Url_PrepareHttp or Url_ResolveReference accepts always fits the URL buffers of WebGet.
static_assert(WEBGET_MAX_COOKIES == COOKIE_JAR_CAPACITY, "the public cap is the jar's");
static_assert(WEBGET_URL_ROOM == URL_ROOM, "URLs have one size");

// Listed in phase-number order: PhaseName indexes this array by the phase value itself, and
// DeadlinePassed relies on Startup through Retry forming one run of values.
const char* const kPhaseNames[kPhaseCount] = {"None",  "Queued", "Startup", "Reset",    "Lookup",  "Connect", "Request",
                                              "Header", "Body",  "Retry",   "Evaluate", "Cleanup", "Done",    "Idle"};

// Any value outside 0..kPhaseCount-1 gets "Unknown", which keeps the log line of the default
// branch in WebGet_Process from reading past the array.
const char* PhaseName(int phase) { return (phase >= 0 && phase < kPhaseCount) ? kPhaseNames[phase] : "Unknown"; }

}  // namespace

// One request at a time. Settings (method, timeouts, attempts, proxy, callbacks) survive requests;
// per-request state is reset when WebGet_Process leaves Queued; per-attempt state is reset by
// StepStartup; response facts are filled by ParseBlock from each response header.
struct WebGet {
    ClassHandle classHandle;
    int verbose;
    int blocking;
    int persistent;
    // Set by HandleHeader to the count of held bytes when the body phase starts; only FinishBody's
    // verbose line reads it.
    int headerBodyBytes;  // body bytes that came with the response header
    double version;
    int maxAttempts, retryDelay, timeout;
    // Counted up by StepStartup before each attempt and compared with maxAttempts; HandleRedirect
    // sets it back to 0 so a new target gets the full number of attempts.
    int attempt;
    // ChangePhase sets phaseChanged; each step clears it on its first call in a phase, so the
    // step's entry work (opening the socket, building the request, resetting body counters) runs
    // exactly once per entry.
    int phase, phaseChanged;
    // While a phase runs its slot holds the clock value at which it began; when it is left the
    // slot is replaced by the duration and the phase's bit is set in phaseFinished.
    double phaseTimes[kPhaseCount];
    unsigned phaseFinished;
    IpAddress localAddress;
    char host[WEBGET_HOST_ROOM];          // lower case, ":port" when the URL names one
    char hostName[WEBGET_HOST_ROOM];      // the same without the port (cookies)
    // Set when a connection is established and emptied by CloseConnection; StepStartup reuses an
    // open socket only when this equals the host of the new attempt.
    char previousHost[WEBGET_HOST_ROOM];  // host the open connection last carried
    int method;
    // Copied from method when the request leaves Queued, so a 303 changes only this request and
    // the next WebGet_SetUrl starts again from the configured method.
    int requestMethod;  // method of the request in progress (a 303 turns it into GET)
    // url is the prepared URL given to WebGet_SetUrl and stays as it was; currentUrl follows
    // redirects; previousUrl is currentUrl as normalised at the start of the attempt and takes
    // part in the redirect loop check.
    char url[WEBGET_URL_ROOM];
    char baseUrl[WEBGET_URL_ROOM];
    char currentUrl[WEBGET_URL_ROOM];
    char shownUrl[WEBGET_URL_ROOM];   // currentUrl as log lines show it
    char previousUrl[WEBGET_URL_ROOM];
    // The result of Url_PrepareHttp for the last URL given to SetUrlFields; StepStartup fails the
    // request with WEBGET_NO_DNS_ENTRY when it is 0.
    int urlValid;
    char fileName[WEBGET_FILE_ROOM];
    char credentials[kCredentialRoom];
    // Copied from host when the request leaves Queued; BuildRequest sends credentials only while
    // the attempt's host equals it, so a redirect to another host carries none.
    char credentialHost[WEBGET_HOST_ROOM];  // host of the request the credentials go to
    char proxyCredentials[kCredentialRoom];
    // Header buffer: the request while it is sent, then the response header.
    char* header;
    int headerCapacity;
    int headerCursor;
    int headerLength;
    // Body buffer: header bytes while the header arrives, then the body.
    char* body;
    int64_t bodyCapacity;
    // Only grows with the default data callback; with a data callback every batch is handed on
    // from the start of the buffer and this stays 0.
    int64_t bodyLength;  // body kept by the default data callback
    // Bytes read during the header phase: the header text and anything after it. HandleHeader
    // moves what follows the header to the start of the buffer and leaves its count here for
    // StepBody.
    int64_t held;        // bytes read but not yet handled (at the start of the body buffer)
    // Lets HttpResponse_FindEnd start where the previous search stopped instead of rescanning
    // every byte after each read.
    int64_t searched;    // of held, the bytes already searched for the header's end
    // Decoded body bytes of the current response, counted whether or not a data callback takes
    // them; compared with contentLength to find the end of an unchunked body.
    int64_t bodyReceived;
    // Largest body the default data callback keeps; WebGet_SetBodyLimit maps 0 or a negative value
    // to WEBGET_DEFAULT_BODY_LIMIT.
    int64_t bodyLimit;
    const char* postData;
    // How much of the caller's POST data has been sent; StepRequest sends only after the whole
    // request text has gone out.
    int postCursor;
    int postLength;
    int queryBodyLength;  // POST body cut from the query, after the request text
    // redirectTotal counts redirects over the whole request, reset only when it leaves Queued, and
    // is the value checked against WEBGET_MAX_REDIRECTS; redirectCount is reset by StepStartup at
    // every attempt.
    int redirectCount;
    int redirectTotal;
    // Slot 0 holds the hash of the queued URL and slot n that of the nth redirect target;
    // HandleRedirect never stores past index WEBGET_MAX_REDIRECTS, which this size covers.
    uint64_t visited[WEBGET_MAX_REDIRECTS + 2];
    // Set to 1 at each attempt; the data callback receives its address and may store another
    // value, and StepEvaluate then reports the request as failed even for a 2xx answer.
    int continueFlag;
    // 1 only after StepEvaluate saw a 2xx answer with continueFlag still 1; WebGet_Process hands
    // it out as *result at Cleanup.
    int resultFlag;
    WebGetStartupCallback startupCallback;
    void* startupUser;
    WebGetDataCallback dataCallback;
    void* dataUser;
    WebGetContentCallback contentCallback;
    void* contentUser;
    // Response facts.
    int64_t contentLength;
    int lengthKnown;
    int resultCode;
    double responseVersion;
    int socketError;
    int acceptRanges;
    int chunked;
    // The response's Connection header as HttpResponse_Parse reports it; HTTP_CONNECTION_NONE
    // means no such header, and StepCleanup then decides keep-alive by the response version.
    int connection;
    int hasContentRange;
    int64_t rangeStartSeen, rangeEndSeen, rangeTotalSeen;
    int noBody;
    int reusable;        // the response was framed and read exactly
    int reusedConnection;
    // Interim (1xx) answers seen in this attempt, checked against kMaxInterim.
    int interim;
    HttpChunkDecoder chunk;
    double connectedTime, attemptStart, endTime, lastIo, headerStart;
    int64_t rangeStart, rangeEnd;
    // The name whose address hostRecord holds; StepLookup skips the lookup when the next name
    // matches it (case-insensitive). A failed lookup and WebGet_SetProxy empty it.
    char lastResolved[WEBGET_HOST_ROOM];
    double lookupStart;           // a stepped look-up in progress since then; 0: none
    HostRecord hostRecord;
    Socket* socket;
    SocketSet* readSet;
    SocketSet* writeSet;
    char proxyUrl[kProxyRoom];
    int proxyEnabled;
    CookieJar* cookies;
    int headerCount;
    WebRequestHeader* headers;
    Pool* headerPool;
    char referer[WEBGET_URL_ROOM];  // for the next request to the same host
    char refererHost[WEBGET_HOST_ROOM];
    char errorText[WEBGET_ERROR_ROOM];
    int wait;              // 1: the step waits to read, 2: to write
    int brokenOff;         // the request ended through a failure of its own (not an HTTP status)
    int deadline;          // seconds for the whole request, 0 = none
    double requestStart;   // when the request left "Queued"
    // Set by RetryConnected and cleared at Queued and on each redirect; when attempts run out,
    // StepStartup reports this code instead of WEBGET_UNABLE_TO_CONNECT.
    int connectedFailure;  // code of the last failure of an attempt that had a connection (0: none)
};
CORE_TAG_FIRST(WebGet);

namespace {

enum : int { kWaitNone = 0, kWaitRead = 1, kWaitWrite = 2 };

// The URL as log lines show it: its path and query may hold a passkey or a token.
const char* Shown(WebGet* w) {
    // The text lives in shownUrl, so the pointer is good only until the next call; each log line
    // below calls Shown at most once.
    Text_SafeUrl(w->currentUrl, w->shownUrl, WEBGET_URL_ROOM);
    return w->shownUrl;
}

// Xors each byte into the value and then multiplies, so equal texts always give equal values;
// HandleRedirect compares only these values against earlier targets.
uint64_t HashText(const char* text) {
    uint64_t h = 1469598103934665603ULL;
    for (; *text; ++text) {
        h ^= static_cast<unsigned char>(*text);
        h *= 1099511628211ULL;
    }
    return h;
}

// The last component of a name from outside, without control characters; "" for "." and "..".
void SafeFileName(const char* in, char* out, int room) {
    // start ends just after the last '/' or '\', so "a/b\c.txt" keeps "c.txt" and a name ending in
    // a separator gives "".
    const char* start = in;
    for (const char* p = in; *p; ++p) {
        if (*p == '/' || *p == '\\') start = p + 1;
    }
    int n = 0;
    for (const char* p = start; *p && n < room - 1; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Control bytes are dropped, not replaced, so "a\tb" becomes "ab"; the copy also stops at
        // room - 1 characters.
        if (NetUtil_IsControl(c)) continue;
        out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    // A bare "." or ".." would name a directory instead of a file, so it becomes ""; callers keep
    // their earlier name when the result is empty.
    if (Text_Equal(out, ".") || Text_Equal(out, "..")) out[0] = 0;
}

void SetErrorText(WebGet* w, const char* format, ...) TORVA_PRINTF(2, 3);
void SetErrorText(WebGet* w, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Text_FormatArgs(w->errorText, WEBGET_ERROR_ROOM, format, args);
    va_end(args);
}

// Entering the current phase again does nothing, so its timer and phaseChanged stay as they are.
void ChangePhase(WebGet* w, int phase) {
    if (phase == w->phase) return;
    const double now = Clock_Precise();
    const int old = w->phase;
    // A duration is recorded only when the phase has a start time and was not already closed:
    // after ClearPhaseTimes zeroes the slots, leaving the running phase records nothing. Entering
    // Connect at clock 10.00 and leaving at 10.25 stores 0.25.
    if (old >= 0 && old < kPhaseCount && w->phaseTimes[old] > 0 && !(w->phaseFinished & (1u << old))) {
        w->phaseTimes[old] = now - w->phaseTimes[old];
        w->phaseFinished |= 1u << old;
    }
    if (w->verbose) Debug_Print("Phase changed from [%s] to [%s]\n", PhaseName(old), PhaseName(phase));
    w->phase = phase;
    w->phaseChanged = 1;
    // Re-entering a phase clears its finished bit and restarts its timer, so WebGet_GetPhaseTime
    // reports only the last visit.
    if (phase >= 0 && phase < kPhaseCount) {
        w->phaseTimes[phase] = now;
        w->phaseFinished &= ~(1u << phase);
    }
}

// A failure that ends the request at once (the phase machine goes to "Cleanup").
int Fail(WebGet* w, int code, const char* format, ...) TORVA_PRINTF(3, 4);
// Always returns 0, so steps can write "return Fail(...)"; WebGet_Process then moves to Cleanup,
// and brokenOff makes StepCleanup drop any partial body.
int Fail(WebGet* w, int code, const char* format, ...) {
    w->resultCode = code;
    w->brokenOff = 1;
    va_list args;
    va_start(args, format);
    Text_FormatArgs(w->errorText, WEBGET_ERROR_ROOM, format, args);
    va_end(args);
    return 0;
}

// Emptying previousHost is what stops StepStartup from reusing this socket for the next attempt.
void CloseConnection(WebGet* w) {
    if (Socket_IsOpen(w->socket)) Socket_Close(w->socket);
    w->previousHost[0] = 0;
}

// A failure that a new attempt may cure.
void Retry(WebGet* w) {
    // Closing first means the next attempt always connects afresh; StepStartup then waits
    // retryDelay seconds after attemptStart before trying again.
    CloseConnection(w);
    ChangePhase(w, WEBGET_PHASE_RETRY);
}

// The same for an attempt that had its connection: the server was reached, so if no attempt
// succeeds the request ends with this code (time-out or broken connection), never with
// "Unable to connect".
void RetryConnected(WebGet* w, int code) {
    // Any failure after the server was reached takes this path, so the final error is a time-out
    // or socket error rather than "Unable to connect".
    w->connectedFailure = code;
    Retry(w);
}

// --- Buffers ------------------------------------------------------------------------------

int64_t GrownCapacity(int64_t b) {
    // Rounds up to the next multiple of WEBGET_BUFFER_STEP and adds about a tenth: with b = 25
    // steps + 3 bytes, steps is 25 and the result is (26 / 10 + 26) = 28 steps. The result always
    // exceeds b.
    const int64_t steps = b / WEBGET_BUFFER_STEP;
    return ((steps + 1) / 10 + steps + 1) * WEBGET_BUFFER_STEP;
}

// Room for at least `needed` bytes in the body buffer, keeping the first `keep` bytes. 0 when
// the tracked memory could not take it (the caller fails the request instead of aborting).
bool EnsureBody(WebGet* w, int64_t needed, int64_t keep) {
    // A buffer that is already big enough is kept as it is, contents included.
    if (needed <= w->bodyCapacity) return true;
    const int64_t capacity = GrownCapacity(needed);
    MemoryStats stats;
    Memory_GetStats(&stats);
    // Growth is refused when it would leave less than 16 MiB below the tracked memory limit, so a
    // huge Content-Length fails the request instead of exhausting the process.
    if (capacity > stats.limit - stats.bytes - 16 * 1024 * 1024) return false;
    char* grown = static_cast<char*>(MEMORY_ALLOC(capacity));
    // Only the first keep bytes survive the move; the caller passes the count of bytes that are
    // still to be used.
    if (keep > 0) std::memcpy(grown, w->body, static_cast<size_t>(keep));
    MEMORY_FREE(w->body, w->bodyCapacity);
    w->body = grown;
    w->bodyCapacity = capacity;
    return true;
}

bool EnsureHeader(WebGet* w, int64_t needed, int keep) {
    // The header buffer is capped at the largest request text plus the largest response header,
    // since it carries one and then the other.
    if (needed <= w->headerCapacity) return true;
    if (needed > WEB_REQUEST_MAX + HTTP_MAX_HEADER) return false;
    // Adds 10 bytes and rounds up to a whole step: with a step of 1024, needed 2020 gives (2030 /
    // 1024 + 1) * 1024 = 2048.
    const int capacity = static_cast<int>(((needed + 10) / WEBGET_BUFFER_STEP + 1) * WEBGET_BUFFER_STEP);
    char* grown = static_cast<char*>(MEMORY_ALLOC(capacity));
    if (keep > 0) std::memcpy(grown, w->header, static_cast<size_t>(keep));
    MEMORY_FREE(w->header, w->headerCapacity);
    w->header = grown;
    w->headerCapacity = capacity;
    return true;
}

// --- Request text ---------------------------------------------------------------------------

// The request text into the header buffer, from the object's settings and the current URL.
bool BuildRequest(WebGet* w) {
    // Cursors and lengths are reset first so a failed build leaves no half-sent request for
    // StepRequest.
    w->headerLength = 0;
    w->headerCursor = 0;
    w->queryBodyLength = 0;
    // One step of room guarantees header[0] can be written even on the first request.
    if (!EnsureHeader(w, WEBGET_BUFFER_STEP, 0)) return false;
    w->header[0] = 0;
    WebRequestInfo request{};
    request.method = w->requestMethod;
    request.version = w->version;
    request.persistent = w->persistent;
    request.url = w->currentUrl;
    request.viaProxy = w->proxyEnabled;
    request.host = w->host;
    request.cookieHost = w->hostName;
    request.cookies = w->cookies;
    request.rangeStart = w->rangeStart;
    request.rangeEnd = w->rangeEnd;
    request.hasPostData = w->postData ? 1 : 0;
    request.postLength = w->postLength;
    // Credentials go only to the host of the request's own URL; the previous URL of this
    // object only to the host it came from.
    request.credentials = Text_EqualNoCase(w->credentialHost, w->host) ? w->credentials : "";
    request.proxyCredentials = w->proxyCredentials;
    // The previous URL goes out as Referer only to the host it was fetched from; StepEvaluate sets
    // both fields after each non-HEAD request.
    request.referer = Text_EqualNoCase(w->refererHost, w->host) ? w->referer : "";
    request.headers = w->headers;
    std::string text;
    int queryBody = 0;
    // On failure WebRequest_Build has already written its reason into errorText; StepRequest then
    // closes the connection and ends the request with WEBGET_SIZE_LIMIT.
    if (!WebRequest_Build(&request, &text, &queryBody, w->errorText, WEBGET_ERROR_ROOM)) return false;
    const int length = static_cast<int>(text.size());
    // One byte more than the text for the terminating zero written below.
    if (!EnsureHeader(w, int64_t{length} + 1, 0)) {
        SetErrorText(w, "The request text of %d bytes is too long", length);
        return false;
    }
    std::memcpy(w->header, text.data(), static_cast<size_t>(length));
    w->header[length] = 0;
    w->headerLength = length;
    w->queryBodyLength = queryBody;
    return true;
}

// --- URL keeping ----------------------------------------------------------------------------

// URL, base URL, file name and host from a URL text.
void SetUrlFields(WebGet* w, const char* text) {
    // UrlParts holds four URL_ROOM buffers besides its other fields, so it is taken from tracked
    // memory and freed at the end.
    UrlParts* parts = static_cast<UrlParts*>(MEMORY_ALLOC(sizeof(UrlParts)));
    w->urlValid = Url_PrepareHttp(text, w->url, WEBGET_URL_ROOM, parts);
    // Cleared before the check so an invalid URL leaves host, base URL and file name empty rather
    // than those of the previous URL.
    w->host[0] = w->hostName[0] = w->baseUrl[0] = w->fileName[0] = 0;
    if (w->urlValid) {
        Text_Copy(w->hostName, parts->host, WEBGET_HOST_ROOM);
        Text_Lower(w->hostName);
        // host carries ":port" only when the URL named one; hostName never does, since cookies are
        // kept per name.
        if (parts->hasPort)
            Text_Format(w->host, WEBGET_HOST_ROOM, "%s:%d", w->hostName, parts->port);
        else
            Text_Copy(w->host, w->hostName, WEBGET_HOST_ROOM);
        // baseUrl is the URL cut after the last '/' of its path; its result is not checked, as the
        // URL was already prepared and split.
        Url_GetDirectory(w->url, w->baseUrl, WEBGET_URL_ROOM, nullptr, 0);
        char decoded[WEBGET_URL_ROOM];
        // The file part is percent-decoded before only its last component is kept: "a%2Fb.txt"
        // decodes to "a/b.txt" and gives "b.txt".
        if (Url_Decode(parts->file, decoded, WEBGET_URL_ROOM)) SafeFileName(decoded, w->fileName, WEBGET_FILE_ROOM);
    }
    MEMORY_FREE(parts, static_cast<int64_t>(sizeof(UrlParts)));
}

// --- Response header --------------------------------------------------------------------------

void ClearResponseFacts(WebGet* w) {
    // Called before every parsed header so facts of an interim answer or an earlier attempt cannot
    // leak into the next response; rangeTotalSeen -1 means no total was given.
    w->contentLength = 0;
    w->lengthKnown = 0;
    w->responseVersion = 1.0;
    w->socketError = 0;
    w->acceptRanges = 0;
    w->chunked = 0;
    w->connection = HTTP_CONNECTION_NONE;
    w->hasContentRange = 0;
    w->rangeStartSeen = w->rangeEndSeen = 0;
    w->rangeTotalSeen = -1;
    w->noBody = 0;
    w->reusable = 0;
}

// Keeps a complete header block in the header buffer and reads it: facts, cookies, the file
// name and the range check. 0 when the block is refused (result code and reason set).
int ParseBlock(WebGet* w, const char* data, int64_t length) {
    // WebGet_ParseHeader hands in text from outside as well, so the length checks are repeated
    // here.
    if (length <= 0) {
        Debug_Print("Buffer header is not filled for '%s'\n", Shown(w));
        return Fail(w, WEBGET_MALFORMED, "Empty response header");
    }
    if (length > HTTP_MAX_HEADER) {
        return Fail(w, WEBGET_SIZE_LIMIT, "Response header of %lld bytes exceeds %d", static_cast<long long>(length),
                    HTTP_MAX_HEADER);
    }
    if (!EnsureHeader(w, length + 1, 0)) return Fail(w, WEBGET_SIZE_LIMIT, "Response header too large");
    // memmove also copes when data already lies inside the header buffer.
    std::memmove(w->header, data, static_cast<size_t>(length));
    w->header[length] = 0;
    w->headerLength = static_cast<int>(length);
    // Facts are cleared before parsing so a refused header leaves none of the previous response's
    // facts behind.
    ClearResponseFacts(w);
    HttpResponseInfo info;
    // HttpResponse_Parse gives the failure code and its reason in info; the header buffer is
    // emptied so WebGet_GetHeader finds nothing from a refused response.
    if (!HttpResponse_Parse(w->header, w->headerLength, &info)) {
        Debug_Print("Response refused for '%s': %s\n", Shown(w), info.reason);
        w->headerLength = 0;
        w->header[0] = 0;
        return Fail(w, info.failure, "%s", info.reason);
    }
    w->resultCode = info.code;
    w->responseVersion = info.version;
    w->contentLength = info.contentLength;
    w->lengthKnown = info.lengthKnown;
    w->chunked = info.chunked;
    w->acceptRanges = info.acceptRanges;
    w->connection = info.connection;
    w->hasContentRange = info.hasContentRange;
    w->rangeStartSeen = info.rangeStart;
    w->rangeEndSeen = info.rangeEnd;
    w->rangeTotalSeen = info.rangeTotal;

    int offset = 0;
    const char* value = nullptr;
    int valueLength = 0;
    // Every Set-Cookie header is offered to the jar with the host name without its port; the jar
    // decides what it keeps.
    while (HttpResponse_NextHeader(w->header, w->headerLength, "Set-Cookie", &offset, &value, &valueLength))
        CookieJar_Take(w->cookies, w->hostName, value, valueLength);

    // The file name: the URL's, or the one Content-Disposition gives.
    char disposition[WEBGET_URL_ROOM];
    // A Content-Disposition file name, when it yields a usable name, replaces the one SetUrlFields
    // took from the URL.
    if (HttpResponse_GetHeader(w->header, w->headerLength, "Content-Disposition", disposition, sizeof disposition)) {
        const char* f = Text_FindNoCase(disposition, "filename=");
        if (f) {
            // Steps over the nine characters of "filename=".
            f += 9;
            char name[WEBGET_FILE_ROOM];
            int n = 0;
            bool quoted = false;
            for (; *f && n < WEBGET_FILE_ROOM - 1; ++f) {
                // Quotes are dropped and toggle a quoted run in which ';' and ' ' are kept: for
                // attachment; filename="my file.txt"; size=3 the name is "my file.txt".
                if (*f == '"') {
                    quoted = !quoted;
                    continue;
                }
                if (!quoted && (*f == ';' || *f == ' ')) break;
                name[n++] = *f;
            }
            name[n] = 0;
            char safe[WEBGET_FILE_ROOM];
            // Reduced to its last component without control bytes, so a header like
            // filename="../x" cannot name a path; an empty result keeps the URL's name.
            SafeFileName(name, safe, WEBGET_FILE_ROOM);
            if (safe[0]) Text_Copy(w->fileName, safe, WEBGET_FILE_ROOM);
        }
    }
    if (w->verbose) Debug_Print("HTTP Return value [%d][v%.1f]\n", w->resultCode, w->responseVersion);

    // A range was asked for but the answer is neither a redirect nor a 206 with Content-Range: the
    // range is forgotten so the body is taken as the whole resource from byte 0.
    if (w->rangeStart || w->rangeEnd) {
        const bool redirect = w->resultCode >= 300 && w->resultCode < 400;
        const bool partial = w->resultCode == 206 && w->hasContentRange;
        if (!redirect && !partial) {
            if (w->verbose)
                Debug_Print("Byterange mismatch %d:[%lld-%lld] - starting from 0\n", w->resultCode,
                            static_cast<long long>(w->rangeStart), static_cast<long long>(w->rangeEnd));
            w->rangeStart = w->rangeEnd = 0;
        }
    }
    return 1;
}

// --- Steps ----------------------------------------------------------------------------------

void ClearPhaseTimes(WebGet* w) {
    // A zero slot makes ChangePhase record no duration for the phase that is running.
    for (double& t : w->phaseTimes) t = 0;
    w->phaseFinished = 0;
}

// Startup and Retry: a new attempt, or the end when the attempts are used up.
int StepStartup(WebGet* w) {
    // StepStartup serves the Startup, Reset and Retry phases; it either waits, ends the request
    // (returns 0) or sets up an attempt and moves on to Lookup or straight to Request.
    const bool fromRetry = w->phase == WEBGET_PHASE_RETRY;
    if (fromRetry) CloseConnection(w);
    // The callback runs on every call in these phases, including each call spent waiting out the
    // retry delay; if it changed the phase, that phase is run next.
    if (w->startupCallback) {
        const int phase = w->phase;
        if (!w->startupCallback(w, w->startupUser)) {
            CloseConnection(w);
            return Fail(w, WEBGET_USER_ABORT, "The start-up callback ended the request");
        }
        if (w->phase != phase) return 1;
    }
    const double now = Clock_Precise();
    // Waiting for the retry delay: with retryDelay 5 and attemptStart at clock 100, a call at 103
    // returns 1 and stays in the phase; the first attempt never waits.
    if (w->attempt > 0 && now - w->attemptStart < w->retryDelay) return 1;
    // Attempts used up: the request ends with the reason of the last failure, prefixed by the
    // attempt count.
    if (w->attempt >= w->maxAttempts) {
        CloseConnection(w);
        char reason[WEBGET_ERROR_ROOM];
        Text_Copy(reason, w->errorText[0] ? w->errorText : "no answer", sizeof reason);
        const char* plural = w->attempt == 1 ? "" : "s";
        // A server that was reached at least once gives its own failure code (time-out or socket
        // error) rather than WEBGET_UNABLE_TO_CONNECT.
        if (w->connectedFailure) {
            w->resultCode = w->connectedFailure;
            SetErrorText(w, "No complete answer after %d attempt%s: %s", w->attempt, plural, reason);
        } else {
            w->resultCode = WEBGET_UNABLE_TO_CONNECT;
            SetErrorText(w, "Unable to connect after %d attempt%s: %s", w->attempt, plural, reason);
        }
        return 0;
    }
    if (w->verbose) Debug_Print("Attempt %d (of %d) : %d [%d]\n", w->attempt + 1, w->maxAttempts, 1, w->retryDelay);

    // Attempt set-up.
    ChangePhase(w, WEBGET_PHASE_RESET);
    // The URL is normalised before it is split, so host, file name and previousUrl are all taken
    // from the cleaned form.
    Url_Normalize(w->currentUrl);
    Text_Copy(w->previousUrl, w->currentUrl, WEBGET_URL_ROOM);
    SetUrlFields(w, w->currentUrl);
    std::memset(&w->localAddress, 0, sizeof w->localAddress);
    // The attempt is counted before any network work, so a malformed URL still counts one attempt.
    w->attempt++;
    ClearPhaseTimes(w);
    // attemptStart is then set to now again below; the retry delay and the connect time-out are
    // measured from it.
    w->connectedTime = w->attemptStart = w->endTime = 0;
    w->lastIo = now;
    w->attemptStart = now;
    w->continueFlag = 1;
    w->resultFlag = 0;
    ClearResponseFacts(w);
    // WEBGET_RESET stands until a response header or a failure sets a real code.
    w->resultCode = WEBGET_RESET;
    w->redirectCount = 0;
    w->headerLength = w->headerCursor = 0;
    // The body buffer itself is kept; only its counters start over.
    w->bodyLength = w->held = w->searched = w->bodyReceived = 0;
    w->headerBodyBytes = 0;
    w->postCursor = 0;
    w->interim = 0;
    w->reusedConnection = 0;
    if (w->body) w->body[0] = 0;
    HttpChunk_Init(&w->chunk);
    // An invalid URL cannot be cured by retrying, so the request ends at once.
    if (!w->urlValid) {
        CloseConnection(w);
        return Fail(w, WEBGET_NO_DNS_ENTRY, "Malformed URL [%.200s]", w->currentUrl);
    }
    ChangePhase(w, WEBGET_PHASE_LOOKUP);

    // Connection reuse.
    if (fromRetry || !w->persistent) {
        CloseConnection(w);
    } else if (Socket_IsOpen(w->socket) && Text_EqualNoCase(w->host, w->previousHost)) {
        // A connection that became readable while idle was closed by the server (or holds
        // bytes nobody asked for): not reusable.
        int ready = 0;
        // A zero wait checks readability now: an idle connection that reads as ready has been
        // closed by the server or holds stray bytes.
        Socket_WaitFor(w->socket, 0, 0, &ready);
        if (ready) {
            CloseConnection(w);
        } else {
            if (w->verbose) Debug_Print("Persistent connection in use - skipping connection phase\n");
            w->lastIo = now;
            // Marks the attempt so that a failed send or empty read on this socket reconnects once
            // without using up an attempt (ReconnectStale).
            w->reusedConnection = 1;
            ChangePhase(w, WEBGET_PHASE_REQUEST);
        }
    } else {
        CloseConnection(w);
    }
    return 1;
}

int StepLookup(WebGet* w) {
    w->phaseChanged = 0;
    if (!Text_StartsWithNoCase(w->currentUrl, "http://")) {
        Debug_Print("Unsupported transport type '%s'\n", Shown(w));
        return Fail(w, WEBGET_NO_TRANSPORT, "Unsupported transport type (only http:// URLs) [%.200s]", w->currentUrl);
    }
    // Through a proxy the connection goes to the proxy's host and port; the request target is
    // still currentUrl.
    const char* target = w->proxyEnabled ? w->proxyUrl : w->currentUrl;
    UrlParts* parts = static_cast<UrlParts*>(MEMORY_ALLOC(sizeof(UrlParts)));
    // The split result is checked only after the parts are copied out, so name is "" when the
    // split failed.
    const int split = Url_Split(target, parts);
    char name[WEBGET_HOST_ROOM];
    Text_Copy(name, parts->host, sizeof name);
    Text_Lower(name);
    // A port of 0 (a scheme without a default) falls back to 80.
    int port = parts->port > 0 ? parts->port : 80;
    // Proxy credentials come from the proxy URL's user-info and are rebuilt on every lookup, so an
    // empty user-info leaves none.
    if (split && w->proxyEnabled) {
        w->proxyCredentials[0] = 0;
        if (parts->hasUserInfo) {
            char pair[2 * URL_USER_ROOM + 2];
            Text_Format(pair, sizeof pair, "%s:%s", parts->user, parts->password);
            int length = 0;
            Base64_Encode(pair, Text_Length(pair), w->proxyCredentials, kCredentialRoom, &length);
        }
    }
    MEMORY_FREE(parts, static_cast<int64_t>(sizeof(UrlParts)));
    if (!split || !name[0]) {
        Debug_Print(w->proxyEnabled ? "Unable to get machine for Proxy URL '%s'\n" : "Unable to get machine for URL '%s'\n",
                    target);
        return Fail(w, WEBGET_NO_DNS_ENTRY, "Malformed %sURL [%.200s]", w->proxyEnabled ? "proxy " : "", target);
    }
    // Same name as the last resolved one: hostRecord still holds its address and no lookup is
    // made.
    if (!(w->lastResolved[0] && Text_EqualNoCase(name, w->lastResolved))) {
        int error = 0;
        int found = 0;
        if (w->blocking) {
            found = Socket_LookupHost(&w->hostRecord, name, &error);
        } else {
            // A stepping thread (the engine's) never waits on a name server: the answer is
            // asked for again on the next step, for at most the time-out.
            const int state = Resolver_Query(name, &w->hostRecord, &error);
            // A pending answer returns 1 without changing phase, so the next call asks again;
            // after timeout seconds the lookup counts as failed with WSATRY_AGAIN.
            if (state == RESOLVER_PENDING) {
                if (w->lookupStart <= 0) w->lookupStart = Clock_Precise();
                if (Clock_Precise() - w->lookupStart <= w->timeout) return 1;
                error = WSATRY_AGAIN;
            }
            w->lookupStart = 0;
            found = state == RESOLVER_DONE;
        }
        // A failed lookup is retried like any failed attempt, and lastResolved is emptied so the
        // next attempt asks again.
        if (!found) {
            Debug_Print(w->proxyEnabled ? "Unable to get machine for Proxy URL '%s'\n"
                                        : "Unable to get machine for URL '%s'\n",
                        target);
            w->lastResolved[0] = 0;
            w->resultCode = WEBGET_NO_DNS_ENTRY;
            SetErrorText(w, "No DNS entry found for host %.200s (%s)", name, Socket_ErrorText(error));
            Retry(w);
            return 1;
        }
        Text_Copy(w->lastResolved, name, WEBGET_HOST_ROOM);
    }
    // The port is set even when the cached address is reused, since a proxy change or a new URL
    // may use another port.
    w->hostRecord.port = port;
    ChangePhase(w, WEBGET_PHASE_CONNECT);
    return 1;
}

// Logs the failing address and reason, keeps the reason for the final error text, and retries.
void ConnectFailed(WebGet* w, const char* why) {
    const IpAddress& a = w->hostRecord.address;
    Debug_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", why, a.bytes[0], a.bytes[1], a.bytes[2],
                a.bytes[3], w->hostRecord.port);
    Debug_Print("Failed on connect callback for URL '%s'\n", Shown(w));
    SetErrorText(w, "Connection to %d.%d.%d.%d:%d failed: %s", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3],
                 w->hostRecord.port, why);
    Retry(w);
}

int StepConnect(WebGet* w) {
    const double now = Clock_Precise();
    const IpAddress& a = w->hostRecord.address;
    // On entering the phase the socket is opened non-blocking and the connect is started; later
    // calls only poll it.
    if (w->phaseChanged) {
        w->phaseChanged = 0;
        if (w->verbose)
            Debug_Print("Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal", w->attempt,
                        Shown(w), w->lastResolved, CookieJar_GetCount(w->cookies), a.bytes[0], a.bytes[1],
                        a.bytes[2], a.bytes[3], w->hostRecord.port);
        // The connect time-out below is measured from here, not from the start of the attempt.
        w->attemptStart = now;
        CloseConnection(w);
        if (!Socket_Open(w->socket, SOCKET_PROTOCOL_TCP)) {
            ConnectFailed(w, Socket_GetLastErrorText(w->socket));
            return 1;
        }
        // The same time-out in milliseconds is set for each socket timeout that Socket_SetTimeouts
        // takes.
        const int ms = w->timeout * 1000;
        Socket_SetTimeouts(w->socket, ms, ms, ms);
        Socket_SetBlocking(w->socket, 0);
        Socket_SetRateLimits(w->socket, 0, 0);
        if (!Socket_Connect(w->socket, a, w->hostRecord.port)) {
            ConnectFailed(w, Socket_GetLastErrorText(w->socket));
            return 1;
        }
    }
    int connected = 0;
    // Polls without waiting; a failed poll is a refused or broken connect and retries the attempt.
    if (!Socket_PollConnect(w->socket, 0, &connected)) {
        ConnectFailed(w, Socket_GetLastErrorText(w->socket));
        return 1;
    }
    if (connected) {
        w->connectedTime = now;
        w->lastIo = now;
        int port = 0;
        Socket_GetLocalAddress(w->socket, &w->localAddress, &port);
        // From now on the socket counts as carrying this host, which allows StepStartup to reuse
        // it.
        Text_Copy(w->previousHost, w->host, WEBGET_HOST_ROOM);
        ChangePhase(w, WEBGET_PHASE_REQUEST);
        return 1;
    }
    // Not yet connected after timeout seconds: the attempt is retried.
    if (now - w->attemptStart > w->timeout) {
        Debug_Print("Failed on connect timeout for URL '%s'\n", Shown(w));
        SetErrorText(w, "Connection to %d.%d.%d.%d:%d timed out after %d s", a.bytes[0], a.bytes[1], a.bytes[2],
                     a.bytes[3], w->hostRecord.port, w->timeout);
        Retry(w);
        return 1;
    }
    // Tells the blocking loop in WebGet_Process to wait until the socket is writable, which is how
    // a pending connect completes.
    w->wait = kWaitWrite;
    return 1;
}

// A reused connection that the server had closed meanwhile: connect afresh at once, without
// counting an attempt.
bool ReconnectStale(WebGet* w) {
    // Only a reused connection on which nothing of the answer arrived yet is taken as closed while
    // idle; held > 0 means the server did answer.
    if (!w->reusedConnection || w->held > 0) return false;
    if (w->verbose) Debug_Print("Persistent connection was closed by the server - connecting again\n");
    w->reusedConnection = 0;
    CloseConnection(w);
    // Goes back to Lookup without counting an attempt; lastResolved normally spares a new name
    // query, and Connect opens a new socket.
    ChangePhase(w, WEBGET_PHASE_LOOKUP);
    return true;
}

int StepRequest(WebGet* w) {
    const double now = Clock_Precise();
    if (w->phaseChanged) {
        w->phaseChanged = 0;
        w->attemptStart = now;
        // A request text that cannot be built ends the request at once with WEBGET_SIZE_LIMIT;
        // BuildRequest has set the reason.
        if (!BuildRequest(w)) {
            CloseConnection(w);
            w->resultCode = WEBGET_SIZE_LIMIT;
            return 0;
        }
        w->postCursor = 0;
    }
    const int total = w->headerLength;
    // Sends as much of the request text as the socket takes; headerCursor keeps the position
    // across calls.
    if (w->headerCursor < total) {
        int sent = 0;
        if (!Socket_Send(w->socket, w->header + w->headerCursor, total - w->headerCursor, &sent)) {
            // A reused connection that fails on the first send reconnects instead of using an
            // attempt.
            if (ReconnectStale(w)) return 1;
            const int error = Socket_GetLastError(w->socket);
            w->resultCode = WEBGET_SOCKET_ERROR;
            SetErrorText(w, "Sending the request failed: %s", Socket_ErrorText(error));
            RetryConnected(w, WEBGET_SOCKET_ERROR);
            return 1;
        }
        // A short or zero send is not an error: the rest is sent on a later call after waiting for
        // writability.
        if (sent > 0) {
            w->headerCursor += sent;
            w->lastIo = now;
        }
        if (w->headerCursor < total) {
            w->wait = kWaitWrite;
            return 1;
        }
    }
    // POST data follows the request text and is sent only for POST; it is the caller's buffer,
    // read in place.
    if (w->requestMethod == WEBGET_POST && w->postData && w->postCursor < w->postLength) {
        int sent = 0;
        if (!Socket_Send(w->socket, w->postData + w->postCursor, w->postLength - w->postCursor, &sent)) {
            const int error = Socket_GetLastError(w->socket);
            w->resultCode = WEBGET_SOCKET_ERROR;
            SetErrorText(w, "Sending the request body failed: %s", Socket_ErrorText(error));
            RetryConnected(w, WEBGET_SOCKET_ERROR);
            return 1;
        }
        if (sent > 0) {
            w->postCursor += sent;
            w->lastIo = now;
        }
        if (w->postCursor < w->postLength) {
            w->wait = kWaitWrite;
            return 1;
        }
    }
    // The request is out; StepHeader then reuses the header buffer for the answer.
    ChangePhase(w, WEBGET_PHASE_HEADER);
    return 1;
}

// Only these five codes follow a Location header; any other 3xx is a final answer.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

int HandleRedirect(WebGet* w) {
    w->redirectCount++;
    w->redirectTotal++;
    char location[WEBGET_URL_ROOM];
    int offset = 0;
    const char* value = nullptr;
    int valueLength = 0;
    // HandleHeader calls this only after it found a Location header, so value points into the
    // header buffer.
    HttpResponse_NextHeader(w->header, w->headerLength, "Location", &offset, &value, &valueLength);
    // A location that does not fit the buffer is refused rather than cut, since a cut URL names
    // another resource.
    if (valueLength >= WEBGET_URL_ROOM) return Fail(w, WEBGET_BLOCKED_REDIRECT, "Redirect location too long");
    std::memcpy(location, value, static_cast<size_t>(valueLength));
    location[valueLength] = 0;
    // redirectTotal counts over the whole request, so a chain of redirects across attempts still
    // ends at WEBGET_MAX_REDIRECTS.
    if (w->redirectTotal > WEBGET_MAX_REDIRECTS) {
        Debug_Print("HTTP Redirect limit reached [%s]\n", location);
        return Fail(w, WEBGET_BLOCKED_REDIRECT, "More than %d redirects", WEBGET_MAX_REDIRECTS);
    }
    // The location is resolved against currentUrl, so relative and scheme-relative locations work;
    // a failure ends the request.
    if (!WebGet_ResolveLocation(w, location, sizeof location))
        return Fail(w, WEBGET_BLOCKED_REDIRECT, "Redirect location cannot be resolved");
    if (!Text_StartsWithNoCase(location, "http://")) {
        Debug_Print("HTTP Redirect to another scheme refused [%s]\n", location);
        return Fail(w, WEBGET_BLOCKED_REDIRECT, "Redirect to another scheme refused [%.200s]", location);
    }
    if (w->verbose) Debug_Print("HTTP Redirect detected [%s]\n", location);
    const uint64_t hash = HashText(location);
    // A loop is either the URL of this very attempt or the hash of the queued URL or of any
    // earlier redirect target.
    bool loop = Text_Equal(location, w->previousUrl);
    for (int i = 0; i < w->redirectTotal && i < WEBGET_MAX_REDIRECTS + 1; ++i) {
        if (w->visited[i] == hash) loop = true;
    }
    if (loop) {
        Debug_Print("HTTP Redirect loop detected [%s]\n", location);
        // A loop ends the request with the redirect status itself as result code.
        return Fail(w, w->resultCode, "Redirect loop at [%.200s]", location);
    }
    // Stored only after the loop check, so the next redirect's check covers this target.
    w->visited[w->redirectTotal] = hash;
    // A 303 (and, as browsers do, a 301 or 302 after a POST) continues as a GET.
    if (w->resultCode == 303 || (w->requestMethod == WEBGET_POST && (w->resultCode == 301 || w->resultCode == 302))) {
        // A HEAD stays HEAD; POST data is dropped so the follow-up carries no body.
        if (w->requestMethod != WEBGET_HEAD) w->requestMethod = WEBGET_GET;
        w->postData = nullptr;
        w->postLength = 0;
    }
    // The next attempt starts from the new URL; credentialHost is unchanged, so credentials go
    // only to the original host.
    Text_Copy(w->currentUrl, location, WEBGET_URL_ROOM);
    w->attempt = 0;
    w->errorText[0] = 0;
    w->connectedFailure = 0;  // a new target: whether it can be reached is not known yet
    // Retry closes the connection, so the redirect target is always reached on a new connection.
    Retry(w);
    return 1;
}

// The header has arrived (held bytes from end on belong to what follows it).
int HandleHeader(WebGet* w, int64_t end) {
    // Each pass parses one header from the start of the body buffer; interim 1xx answers are
    // skipped until a final one (code of 200 or more) arrives.
    for (;;) {
        if (!ParseBlock(w, w->body, end)) return 0;
        // Bytes after the header are moved to the start of the buffer, where StepBody or the next
        // header search expects them.
        const int64_t rest = w->held - end;
        if (rest > 0) std::memmove(w->body, w->body + end, static_cast<size_t>(rest));
        w->held = rest;
        w->searched = 0;
        // Codes below 200 are interim; 101 would change the protocol and is refused.
        if (w->resultCode >= 200) break;
        // An interim answer; the final one follows.
        if (w->resultCode == 101) return Fail(w, WEBGET_MALFORMED, "Unexpected switch of protocols");
        if (++w->interim > kMaxInterim) return Fail(w, WEBGET_MALFORMED, "Too many interim responses");
        // The next header may already be held; if not, the step waits for more bytes and
        // StepHeader continues the search, since the phase does not change.
        end = HttpResponse_FindEnd(w->body, w->held, 0);
        w->searched = w->held;
        if (!end) {
            w->wait = kWaitRead;
            return 1;
        }
    }
    char location[8];
    // Only whether a Location header exists matters here; HandleRedirect reads the full value. A
    // redirect code without Location is a final answer with a body.
    if (IsRedirect(w->resultCode) && HttpResponse_GetHeader(w->header, w->headerLength, "Location", location, 2))
        return HandleRedirect(w);

    const int code = w->resultCode;
    // These answers carry no body whatever their headers say.
    w->noBody = (w->requestMethod == WEBGET_HEAD || code == 204 || code == 304) ? 1 : 0;
    // Only a response whose end is known can leave the connection in a state fit for the next
    // request.
    w->reusable = (w->noBody || w->lengthKnown || w->chunked) ? 1 : 0;
    // A 206 must carry the range we asked for: anything else would put foreign bytes where
    // the caller expects ours.
    if (code == 206) {
        // With no range asked for, ParseBlock has left rangeStart and rangeEnd 0; a 206 without
        // Content-Range also lands here, since ParseBlock cleared the range for it.
        if (!w->rangeStart && !w->rangeEnd)
            return Fail(w, WEBGET_BYTE_RANGE_FAILURE, "Partial content for a request without a range");
        // For a request of bytes 100-199 the answer must say 100-199 (or end earlier) with a
        // Content-Length of 100; for an open range from 100 the end must be the last byte of the
        // total when a total is given.
        const bool startOk = w->rangeStartSeen == w->rangeStart;
        const bool endOk = w->rangeEnd > 0 ? w->rangeEndSeen <= w->rangeEnd
                                           : (w->rangeTotalSeen < 0 || w->rangeEndSeen == w->rangeTotalSeen - 1);
        const bool lengthOk = !w->lengthKnown || w->contentLength == w->rangeEndSeen - w->rangeStartSeen + 1;
        if (!startOk || !endOk || !lengthOk) {
            return Fail(w, WEBGET_BYTE_RANGE_FAILURE, "Content-Range %lld-%lld does not answer the range %lld-%lld",
                        static_cast<long long>(w->rangeStartSeen), static_cast<long long>(w->rangeEndSeen),
                        static_cast<long long>(w->rangeStart), static_cast<long long>(w->rangeEnd));
        }
    }
    // The content callback sees the parsed header before any body byte is delivered and can refuse
    // the body.
    if (w->contentCallback && !w->contentCallback(w, w->contentUser)) {
        Debug_Print("HTTP content blocked due to callback response [%s]\n", Shown(w));
        return Fail(w, WEBGET_USER_ABORT, "The content callback refused the body");
    }
    // With the default callback and a known length, the limit is checked before anything is read
    // and the buffer is sized once.
    if (!w->dataCallback && !w->noBody && w->lengthKnown) {
        if (w->contentLength > w->bodyLimit)
            return Fail(w, WEBGET_SIZE_LIMIT, "Body of %lld bytes exceeds the limit of %lld bytes",
                        static_cast<long long>(w->contentLength), static_cast<long long>(w->bodyLimit));
        // The whole body in one block: no copying while it arrives.
        const int64_t need = (w->contentLength > w->held ? w->contentLength : w->held) + 1;
        if (!EnsureBody(w, need, w->held))
            return Fail(w, WEBGET_SIZE_LIMIT, "No memory for a body of %lld bytes",
                        static_cast<long long>(w->contentLength));
    }
    // Recorded before Body resets its counters; held bytes are delivered first when StepBody
    // starts.
    w->headerBodyBytes = static_cast<int>(w->held);
    ChangePhase(w, WEBGET_PHASE_BODY);
    return 1;
}

int StepHeader(WebGet* w) {
    const double now = Clock_Precise();
    // On entering the phase the buffer is emptied and the header time-out starts.
    if (w->phaseChanged) {
        w->phaseChanged = 0;
        w->held = 0;
        w->searched = 0;
        w->headerStart = now;
        w->headerLength = 0;  // the request is out; the buffer waits for the answer
        w->header[0] = 0;
    }
    // A server that trickles its header keeps the connection busy but never finishes it.
    if (now - w->headerStart > w->timeout) {
        // The time-out counts from the start of the header phase, so a trickling header fails even
        // though each read resets lastIo.
        Debug_Print("WebGet timeout waiting for the response header of '%s' (%.1f)\n", Shown(w),
                    now - w->headerStart);
        if (w->held > 0)
            SetErrorText(w, "Response header not complete within %d s", w->timeout);
        else
            SetErrorText(w, "No answer from the server within %d s", w->timeout);
        RetryConnected(w, WEBGET_TIMED_OUT);
        return 1;
    }
    // The body buffer collects the raw header bytes; one step of room beyond held plus a byte for
    // the zero.
    if (!EnsureBody(w, w->held + WEBGET_BUFFER_STEP + 1, w->held))
        return Fail(w, WEBGET_SIZE_LIMIT, "No memory for the response header");
    // Reads at most WEBGET_READ_SIZE and keeps one byte free.
    int64_t room = w->bodyCapacity - w->held - 1;
    if (room > WEBGET_READ_SIZE) room = WEBGET_READ_SIZE;
    int received = 0;
    if (!Socket_Receive(w->socket, w->body + w->held, static_cast<int>(room), &received)) {
        const int error = Socket_GetLastError(w->socket);
        // The error is read before ReconnectStale, which closes the socket.
        if (ReconnectStale(w)) return 1;
        w->socketError = error;
        w->resultCode = WEBGET_SOCKET_ERROR;
        // A failure without an error code is the server closing the connection before the header
        // ended.
        if (error) {
            Debug_Print("Socket error in header occurred %d:[%s]\n", error, Socket_ErrorText(error));
            SetErrorText(w, "Socket error while reading the response header: %s", Socket_ErrorText(error));
        } else {
            SetErrorText(w, "Connection closed before the response header was complete (%lld bytes)",
                         static_cast<long long>(w->held));
        }
        RetryConnected(w, WEBGET_SOCKET_ERROR);
        return 1;
    }
    // Nothing to read yet: the blocking loop waits for readability before trying again.
    if (received <= 0) {
        w->wait = kWaitRead;
        return 1;
    }
    w->lastIo = now;
    w->held += received;
    // The search resumes at the old end of held, so only new bytes are examined; end is the offset
    // just after the header, 0 when not found.
    const int64_t end = HttpResponse_FindEnd(w->body, w->held, w->searched);
    w->searched = w->held;
    if (!end) {
        // No end within HTTP_MAX_HEADER bytes: the header is taken as too large and the request
        // ends.
        if (w->held >= HTTP_MAX_HEADER) {
            Debug_Print("Unable to find termination to header (%lld)\n", static_cast<long long>(w->held));
            return Fail(w, WEBGET_SIZE_LIMIT, "Response header exceeds %d bytes", HTTP_MAX_HEADER);
        }
        w->wait = kWaitRead;
        return 1;
    }
    return HandleHeader(w, end);
}

// Without a length and without chunking the body ends only when the server closes the connection,
// which StepBody handles.
bool BodyComplete(const WebGet* w) {
    if (w->noBody) return true;
    if (w->chunked) return HttpChunk_IsDone(&w->chunk) != 0;
    return w->lengthKnown && w->bodyReceived >= w->contentLength;
}

// One batch of body bytes (inside the body buffer): decoded, clipped and handed on.
int DeliverBatch(WebGet* w, char* data, int length) {
    // A batch lies in the body buffer; it is decoded when chunked or clipped to the announced
    // length, then kept or handed to the data callback.
    int decoded = length;
    if (w->chunked) {
        int used = 0;
        char reason[96];
        // decoded is the count of body bytes the decoder produced from this batch and used the
        // count of input bytes it consumed.
        const int r = HttpChunk_Decode(&w->chunk, data, length, &decoded, &used, reason, sizeof reason);
        if (r == HTTP_CHUNK_ERROR) {
            char shown[HTTP_MAX_CHUNK_LINE + 1];
            Text_Printable(w->chunk.line, w->chunk.lineLength, shown, sizeof shown);
            Debug_Print("Excessive chunked site [%d] (%s) = %d\n", w->chunk.lineLength, shown,
                        static_cast<int>(w->chunk.lastSize));
            return Fail(w, WEBGET_CHUNKED_ERROR, "%s", reason);
        }
        // Bytes after the last chunk belong to no response, so the connection is not reused.
        if (r == HTTP_CHUNK_DONE && used < length) w->reusable = 0;  // bytes nobody asked for
    } else if (w->lengthKnown) {
        // Bytes beyond Content-Length are dropped: 40 bytes left and 100 received keeps 40 and
        // marks the connection not reusable.
        const int64_t left = w->contentLength - w->bodyReceived;
        if (length > left) {
            decoded = static_cast<int>(left);
            w->reusable = 0;
        }
    }
    // A batch of only chunk framing produces no body bytes and is done.
    if (decoded <= 0) return 1;
    w->bodyReceived += decoded;
    if (!w->dataCallback) {
        // The limit applies to the kept body: with limit 1000 and 990 kept, a batch of 11 ends the
        // request.
        if (w->bodyLength + decoded > w->bodyLimit)
            return Fail(w, WEBGET_SIZE_LIMIT, "Body exceeds the limit of %lld bytes",
                        static_cast<long long>(w->bodyLimit));
        char* at = w->body + w->bodyLength;
        // Copies only when the batch does not already sit right after the kept body.
        if (data != at) std::memmove(at, data, static_cast<size_t>(decoded));
        w->bodyLength += decoded;
        // The body is always kept zero-terminated, which is why every buffer request above adds
        // one byte.
        w->body[w->bodyLength] = 0;
        return 1;
    }
    // The callback receives the decoded bytes and the address of continueFlag; returning 0 ends
    // the request.
    if (!w->dataCallback(w, w->dataUser, data, decoded, &w->continueFlag))
        return Fail(w, WEBGET_USER_ABORT, "The data callback refused the body");
    return 1;
}

void FinishBody(WebGet* w) {
    if (w->verbose) {
        const int error = Socket_GetLastError(w->socket);
        Debug_Print("Total Read [%d + %lld (%d)] (%d:%s) (%d:%lld) (%.2fsec)\n", w->headerLength,
                    static_cast<long long>(w->bodyReceived), w->headerBodyBytes, error, Socket_ErrorText(error),
                    w->lengthKnown, static_cast<long long>(w->contentLength), Clock_Precise() - w->attemptStart);
    }
    // Evaluate then decides success from the result code and continueFlag.
    ChangePhase(w, WEBGET_PHASE_EVALUATE);
}

// StepBody delivers the held bytes first, then reads until BodyComplete or until the server closes
// the connection.
int StepBody(WebGet* w) {
    const double now = Clock_Precise();
    if (w->phaseChanged) {
        w->phaseChanged = 0;
        w->bodyReceived = 0;
        w->bodyLength = 0;
        HttpChunk_Init(&w->chunk);
        // A HEAD, 204 or 304 ends the body at once; bytes held beyond its header make the
        // connection unusable for reuse.
        if (w->noBody) {
            if (w->verbose && w->requestMethod == WEBGET_HEAD) Debug_Print("Head request expects no body\n");
            if (w->held > 0) w->reusable = 0;
            w->held = 0;
            if (w->body) w->body[0] = 0;
            FinishBody(w);
            return 1;
        }
        // held is zeroed before delivery because these bytes become body: either kept from offset
        // 0 or handed to the callback.
        if (w->held > 0) {
            const int held = static_cast<int>(w->held);
            w->held = 0;
            if (!DeliverBatch(w, w->body, held)) return 0;
        }
        if (w->body) w->body[w->bodyLength] = 0;
        if (BodyComplete(w)) {
            FinishBody(w);
            return 1;
        }
    }
    // The default callback appends after the kept body; a data callback receives each batch at the
    // start of the buffer.
    const int64_t offset = w->dataCallback ? 0 : w->bodyLength;
    int64_t want = WEBGET_READ_SIZE;
    // For a plain body the read stops at its announced end, so bytes of a following response are
    // not read.
    if (w->lengthKnown && !w->chunked) {
        const int64_t left = w->contentLength - w->bodyReceived;
        if (left < want) want = left;
    }
    // One byte beyond the limit is asked for so an oversized body fails in DeliverBatch: limit
    // 1000 with 990 kept reads at most 11.
    if (!w->dataCallback && offset + want > w->bodyLimit + 1) want = w->bodyLimit + 1 - offset;
    // At least one byte is always asked for; a zero-byte read cannot tell data from end of stream.
    if (want < 1) want = 1;
    if (offset + want + 1 > w->bodyCapacity) {
        int64_t need = offset + want + 1;
        // Grows by at least one whole step so a long body does not reallocate on every small read.
        if (need < offset + WEBGET_BUFFER_STEP) need = offset + WEBGET_BUFFER_STEP;
        if (!EnsureBody(w, need, offset))
            return Fail(w, WEBGET_SIZE_LIMIT, "No memory for a body of more than %lld bytes",
                        static_cast<long long>(offset));
    }
    int received = 0;
    if (!Socket_Receive(w->socket, w->body + offset, static_cast<int>(want), &received)) {
        const int error = Socket_GetLastError(w->socket);
        w->socketError = error;
        // A failure with an error code is a broken connection and retries the attempt.
        if (error) {
            Debug_Print("Socket error in body occurred %d:[%s]\n", error, Socket_ErrorText(error));
            w->resultCode = WEBGET_SOCKET_ERROR;
            SetErrorText(w, "Socket error while reading the body: %s", Socket_ErrorText(error));
            RetryConnected(w, WEBGET_SOCKET_ERROR);
            return 1;
        }
        // The server closed the connection: the end of the body only where nothing else
        // marks the end.
        w->reusable = 0;
        // Closed with less body than Content-Length: the body is cut short and the attempt is
        // retried.
        if (w->lengthKnown && w->bodyReceived < w->contentLength) {
            Debug_Print("Connection closed after %lld of %lld body bytes for '%s'\n",
                        static_cast<long long>(w->bodyReceived), static_cast<long long>(w->contentLength),
                        Shown(w));
            w->resultCode = WEBGET_SOCKET_ERROR;
            SetErrorText(w, "Connection closed after %lld of %lld body bytes", static_cast<long long>(w->bodyReceived),
                         static_cast<long long>(w->contentLength));
            RetryConnected(w, WEBGET_SOCKET_ERROR);
            return 1;
        }
        if (w->chunked && !HttpChunk_IsDone(&w->chunk)) {
            Debug_Print("Connection closed before the last chunk for '%s'\n", Shown(w));
            w->resultCode = WEBGET_SOCKET_ERROR;
            SetErrorText(w, "Connection closed before the last chunk (%lld body bytes)",
                         static_cast<long long>(w->bodyReceived));
            RetryConnected(w, WEBGET_SOCKET_ERROR);
            return 1;
        }
        // Closed with nothing pending: the close is the end of a body without length or chunking.
        FinishBody(w);
        return 1;
    }
    if (received <= 0) {
        w->wait = kWaitRead;
        return 1;
    }
    w->lastIo = now;
    if (!DeliverBatch(w, w->body + offset, received)) return 0;
    // The body may end within this batch, for instance with a known length reached.
    if (BodyComplete(w)) FinishBody(w);
    return 1;
}

int StepEvaluate(WebGet* w) {
    w->phaseChanged = 0;
    // The referer is remembered only for a GET or POST and is sent to the same host only.
    if (w->requestMethod != WEBGET_HEAD) {
        Text_Copy(w->referer, w->currentUrl, WEBGET_URL_ROOM);
        Text_Copy(w->refererHost, w->host, WEBGET_HOST_ROOM);
    }
    w->endTime = Clock_Precise();
    // POST data and the range apply to one request; the caller sets them again for the next.
    w->postData = nullptr;
    w->postLength = 0;
    w->rangeStart = w->rangeEnd = 0;
    // Success needs a 2xx answer and continueFlag still 1 after the data callback.
    w->resultFlag = (w->continueFlag == 1 && w->resultCode >= 200 && w->resultCode <= 299) ? 1 : 0;
    if (!w->resultFlag) {
        // With continueFlag changed, the callback's verdict is reported; otherwise the status code
        // with its text, e.g. "Server answered 404 (Object not found)".
        if (w->continueFlag != 1) {
            SetErrorText(w, "The data callback marked the request failed");
        } else {
            char text[64];
            WebGet_StateText(w->resultCode, text, sizeof text);
            SetErrorText(w, "Server answered %d (%s)", w->resultCode, text);
        }
    } else {
        w->errorText[0] = 0;
    }
    if (w->verbose)
        Debug_Print("%s (%d) (C:%d) [%s]\n", w->resultFlag ? "Successful" : "Failure", w->resultCode,
                    CookieJar_GetCount(w->cookies), Shown(w));
    ChangePhase(w, WEBGET_PHASE_CLEANUP);
    return 1;
}

// The whole request's time is up while it is still under way (a finished body is kept).
bool DeadlinePassed(const WebGet* w) {
    // Checked only from Startup through Retry in phase order, so once Evaluate is reached the body
    // is kept even if the deadline passes.
    if (w->deadline <= 0 || w->phase < WEBGET_PHASE_STARTUP || w->phase > WEBGET_PHASE_RETRY) return false;
    return Clock_Precise() - w->requestStart >= w->deadline;
}

void StepCleanup(WebGet* w) {
    w->phaseChanged = 0;
    // A request that broke off keeps no part of a body (an HTTP error page stays readable).
    if (!w->resultFlag && (w->brokenOff || w->resultCode >= WEBGET_UNABLE_TO_CONNECT)) w->bodyLength = 0;
    if (w->body) w->body[w->bodyLength] = 0;
    // A request that ended without reaching Evaluate gets its end time here.
    if (w->endTime == 0) w->endTime = Clock_Precise();
    w->postData = nullptr;
    w->postLength = 0;
    w->rangeStart = w->rangeEnd = 0;
    // Keep-alive is either stated or, with no Connection header, implied by HTTP/1.1 or later.
    const bool keepAlive = w->connection == HTTP_CONNECTION_KEEP_ALIVE ||
                           (w->connection == HTTP_CONNECTION_NONE && w->responseVersion >= 1.1 - 1e-9);
    // The socket stays open only after a successful, exactly framed response on a keep-alive
    // connection; in every other case it is closed.
    if (Socket_IsOpen(w->socket) && !(w->resultFlag && w->reusable && keepAlive)) {
        if (w->verbose) {
            char value[64];
            if (!HttpResponse_GetHeader(w->header, w->headerLength, "Connection", value, sizeof value))
                Text_Copy(value, "Not specified", sizeof value);
            Debug_Print("Connection close forced [%.1f:%d:%s]\n", w->responseVersion, w->resultFlag, value);
        }
        CloseConnection(w);
    }
    // The verbose timing lines come after the change to Done so Cleanup's own time is recorded.
    ChangePhase(w, WEBGET_PHASE_DONE);
    if (w->verbose) {
        // Lists Connect through Done; phases without a recorded duration, such as a skipped
        // Connect, are left out.
        for (int phase = WEBGET_PHASE_CONNECT; phase <= WEBGET_PHASE_DONE; ++phase) {
            double seconds = 0;
            WebGet_GetPhaseTime(w, phase, &seconds);
            if (seconds != 0) Debug_Print("%-10s : %.4fs\n", PhaseName(phase), seconds);
        }
        double seconds = 0;
        WebGet_GetTransferTime(w, &seconds);
        Debug_Print("%-10s : %.4fs\n", "Trans", seconds);
        WebGet_GetTotalTime(w, &seconds);
        Debug_Print("%-10s : %.4fs\n", "Total", seconds);
    }
}

}  // namespace

// --- Object and settings ----------------------------------------------------------------------

int WebGet_Create(WebGet** webget) noexcept {
    // Defaults: blocking, HTTP/1.0, not persistent, five attempts five seconds apart and a
    // 15-second time-out.
    CORE_CHECK_POINTER(webget);
    WebGet* w = MEMORY_NEW(WebGet, WebGetClass);
    w->blocking = 1;
    w->version = 1.0;
    w->maxAttempts = 5;
    w->retryDelay = 5;
    w->timeout = 15;
    w->method = WEBGET_GET;
    w->requestMethod = WEBGET_GET;
    w->bodyLimit = WEBGET_DEFAULT_BODY_LIMIT;
    w->resultCode = WEBGET_RESET;
    w->responseVersion = 1.0;
    w->rangeTotalSeen = -1;
    Socket_Create(&w->socket);
    SocketSet_Create(&w->readSet);
    SocketSet_Create(&w->writeSet);
    w->headerCapacity = WEBGET_BUFFER_STEP;
    // Both buffers start at one step and grow later through EnsureHeader and EnsureBody.
    w->header = static_cast<char*>(MEMORY_ALLOC(w->headerCapacity));
    w->bodyCapacity = WEBGET_BUFFER_STEP;
    w->body = static_cast<char*>(MEMORY_ALLOC(w->bodyCapacity));
    CookieJar_Create(&w->cookies);
    // Request headers set by WebGet_SetHeader come from this pool, ten at a time.
    Pool_Create(&w->headerPool, kCoreSource, __LINE__);
    Pool_SetMemberSize(w->headerPool, static_cast<int>(sizeof(WebRequestHeader)));
    Pool_SetChunkCount(w->headerPool, 10);
    // Idle until WebGet_SetUrl queues a request; until then WebGet_Process returns 0 at once.
    w->phase = WEBGET_PHASE_IDLE;
    *webget = w;
    return 1;
}

// Headers go back to the pool before the pool is deleted; all buffers are freed with the
// capacities they were allocated with.
void WebGet_Delete(WebGet** webget) noexcept {
    CORE_CHECK_POINTER(webget);
    WebGet* w = *webget;
    CORE_CHECK_CLASS(w, WebGetClass);
    WebGet_ClearHeaders(w);
    CookieJar_Delete(&w->cookies);
    Pool_Delete(&w->headerPool);
    Socket_Delete(&w->socket);
    SocketSet_Delete(&w->readSet);
    SocketSet_Delete(&w->writeSet);
    MEMORY_FREE(w->header, w->headerCapacity);
    MEMORY_FREE(w->body, w->bodyCapacity);
    MEMORY_FREE(w, static_cast<int64_t>(sizeof(WebGet)));
    *webget = nullptr;
}

// The text is prepared (scheme added, user-info dropped, path normalised) before it is kept; an
// invalid URL is still queued and fails at its first attempt.
int WebGet_SetUrl(WebGet* webget, const char* url) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(url);
    SetUrlFields(webget, url);
    Text_Copy(webget->currentUrl, webget->url, WEBGET_URL_ROOM);
    // Queued makes the next WebGet_Process call start the request.
    ChangePhase(webget, WEBGET_PHASE_QUEUED);
    return 1;
}

int WebGet_GetUrl(WebGet* webget, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(buffer);
    // Returns the prepared URL as given, not where redirects led.
    Text_Copy(buffer, webget->url, size);
    return 1;
}

int WebGet_SetMethod(WebGet* webget, int method) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // The new method takes effect when the next request leaves Queued.
    CORE_ASSERT(method >= WEBGET_GET && method <= WEBGET_HEAD, "Unknown method (%d)\n", method);
    webget->method = method;
    return 1;
}

int WebGet_SetBlocking(WebGet* webget, int blocking) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->blocking = blocking ? 1 : 0;
    return 1;
}

int WebGet_SetVerbose(WebGet* webget, int verbose) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->verbose = verbose ? 1 : 0;
    CookieJar_SetVerbose(webget->cookies, webget->verbose);
    return 1;
}

int WebGet_SetTimeout(WebGet* webget, int seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // A time-out of 0 or less becomes one second.
    webget->timeout = seconds > 0 ? seconds : 1;
    return 1;
}

int WebGet_SetDeadline(WebGet* webget, int seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // 0 or less means no deadline for the whole request.
    webget->deadline = seconds > 0 ? seconds : 0;
    return 1;
}

int WebGet_SetRetryDelay(WebGet* webget, int seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Negative delays become 0, so a retry starts at once.
    webget->retryDelay = seconds > 0 ? seconds : 0;
    return 1;
}

int WebGet_SetMaxAttempts(WebGet* webget, int attempts) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // At least one attempt is always made.
    webget->maxAttempts = attempts > 0 ? attempts : 1;
    return 1;
}

int WebGet_SetPersistent(WebGet* webget, int persistent) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->persistent = persistent ? 1 : 0;
    // Persistent connections need HTTP/1.1, so turning them on also sets the version.
    if (webget->persistent) webget->version = 1.1;
    return 1;
}

int WebGet_SetVersion(WebGet* webget, double version) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Only 1.0 and 1.1 are used; setting 1.0 after SetPersistent(1) turns persistence off again,
    // so the order of these two calls matters.
    webget->version = version >= 1.1 - 1e-9 ? 1.1 : 1.0;
    if (webget->version < 1.1) webget->persistent = 0;
    return 1;
}

int WebGet_SetProxy(WebGet* webget, const char* url) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(url);
    // Proxy credentials are rebuilt from the proxy URL at the next lookup.
    webget->proxyCredentials[0] = 0;
    Text_Copy(webget->proxyUrl, url, kProxyRoom);
    webget->proxyEnabled = url[0] ? 1 : 0;
    // The cached lookup is forgotten since the connection target may have changed.
    webget->lastResolved[0] = 0;
    if (webget->verbose) {
        // The proxy's user and password stay out of the log.
        char shown[kProxyRoom];
        Text_Copy(shown, webget->proxyUrl, sizeof shown);
        Url_DropUserInfo(shown);
        Debug_Print("Proxy is currently -> %s:[%s]\n", webget->proxyEnabled ? "Enabled" : "Disabled", shown);
    }
    return 1;
}

int WebGet_SetCredentials(WebGet* webget, const char* user, const char* password) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(user);
    CORE_CHECK_POINTER(password);
    char pair[kCredentialRoom];
    webget->credentials[0] = 0;
    // An empty user and password means no credentials; otherwise "user:password" is base64-encoded
    // once here.
    if (!user[0] && !password[0]) return 1;
    Text_Format(pair, sizeof pair, "%s:%s", user, password);
    int length = 0;
    Base64_Encode(pair, Text_Length(pair), webget->credentials, kCredentialRoom, &length);
    return 1;
}

int WebGet_SetPostData(WebGet* webget, const void* data, int length) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // The pointer is stored, not the bytes: the data must stay valid until the request ends;
    // Evaluate and Cleanup forget it.
    webget->postData = static_cast<const char*>(data);
    webget->postLength = data && length > 0 ? length : 0;
    return 1;
}

int WebGet_SetRange(WebGet* webget, int64_t start, int64_t end) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Negative values become 0; a start of 0 with an end of 0 means no range.
    webget->rangeStart = start > 0 ? start : 0;
    webget->rangeEnd = end > 0 ? end : 0;
    return 1;
}

int WebGet_SetHeader(WebGet* webget, const char* name, const char* value) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(value);
    // A name that is not a token, an unsafe value or a text too long for its field is refused, so
    // nothing a caller passes can split the request text.
    if (!NetUtil_IsToken(name) || Text_Length(name) >= WEB_REQUEST_NAME_ROOM || !NetUtil_IsSafeValue(value) ||
        Text_Length(value) >= WEB_REQUEST_VALUE_ROOM) {
        Debug_Print("Request header refused [%.64s]\n", name);
        return 0;
    }
    // A header of the same name gets its value replaced; a new one is appended at the tail, so
    // headers go out in the order first set.
    WebRequestHeader* h = const_cast<WebRequestHeader*>(WebRequest_FindHeader(webget->headers, name));
    if (!h) {
        h = static_cast<WebRequestHeader*>(POOL_ALLOC(webget->headerPool, static_cast<int>(sizeof(WebRequestHeader))));
        Text_Copy(h->name, name, WEB_REQUEST_NAME_ROOM);
        h->next = nullptr;
        WebRequestHeader** tail = &webget->headers;
        while (*tail) tail = &(*tail)->next;
        *tail = h;
        webget->headerCount++;
    }
    Text_Copy(h->value, value, WEB_REQUEST_VALUE_ROOM);
    return 1;
}

int WebGet_ClearHeaders(WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Returns every header to the pool; the referer is forgotten as well.
    while (webget->headers) {
        WebRequestHeader* next = webget->headers->next;
        POOL_FREE(webget->headerPool, webget->headers, static_cast<int>(sizeof(WebRequestHeader)));
        webget->headers = next;
    }
    webget->headerCount = 0;
    webget->referer[0] = 0;
    webget->refererHost[0] = 0;
    return 1;
}

// Like the other callback setters, the user pointer is stored with the callback and passed back on
// every call.
int WebGet_SetStartupCallback(WebGet* webget, void* user, WebGetStartupCallback callback) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->startupUser = user;
    webget->startupCallback = callback;
    return 1;
}

int WebGet_SetDataCallback(WebGet* webget, void* user, WebGetDataCallback callback) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->dataUser = user;
    webget->dataCallback = callback;
    return 1;
}

int WebGet_SetContentCallback(WebGet* webget, void* user, WebGetContentCallback callback) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    webget->contentUser = user;
    webget->contentCallback = callback;
    return 1;
}

int WebGet_SetBodyLimit(WebGet* webget, int64_t bytes) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // 0 or a negative value restores the default limit.
    webget->bodyLimit = bytes > 0 ? bytes : WEBGET_DEFAULT_BODY_LIMIT;
    return 1;
}

// --- Running ----------------------------------------------------------------------------------

int WebGet_Process(WebGet* webget, int* result) noexcept {
    // Each call runs steps until the request ends or, when not blocking, after a single step; it
    // returns 1 while the request runs and 0 when it is done or idle, with *result set only at
    // Cleanup.
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(result);
    WebGet* w = webget;
    *result = 0;
    // Done or idle: the only work is closing a persistent connection that has been idle longer
    // than the time-out.
    if (w->phase == WEBGET_PHASE_DONE || w->phase == WEBGET_PHASE_IDLE) {
        const double idle = Clock_Precise() - w->endTime;
        if (w->persistent && Socket_IsOpen(w->socket) && idle > w->timeout) {
            if (w->verbose) Debug_Print("Closing peristent connection due to timeout (%.1f)\n", idle);
            CloseConnection(w);
        }
        return 0;
    }
    // Every step runs with wait cleared; a step sets it when it needs the socket to become
    // readable or writable.
    for (;;) {
        w->wait = kWaitNone;
        int proceed = 1;
        switch (w->phase) {
        // Leaving Queued resets the per-request state: the URL, the host that may receive
        // credentials, the redirect counters with the queued URL as the first visited hash, the
        // method and the error.
        case WEBGET_PHASE_QUEUED:
            Text_Copy(w->currentUrl, w->url, WEBGET_URL_ROOM);
            Text_Copy(w->credentialHost, w->host, WEBGET_HOST_ROOM);
            w->redirectCount = 0;
            w->redirectTotal = 0;
            w->visited[0] = HashText(w->url);
            w->attempt = 0;
            w->requestMethod = w->method;
            w->errorText[0] = 0;
            w->brokenOff = 0;
            w->connectedFailure = 0;
            w->lookupStart = 0;
            w->requestStart = Clock_Precise();
            ChangePhase(w, WEBGET_PHASE_STARTUP);
            break;
        // Startup, Retry and Reset share StepStartup, which tells a retry from a start by the
        // phase.
        case WEBGET_PHASE_STARTUP:
        case WEBGET_PHASE_RETRY:
        case WEBGET_PHASE_RESET:
            proceed = StepStartup(w);
            break;
        case WEBGET_PHASE_LOOKUP:
            proceed = StepLookup(w);
            break;
        case WEBGET_PHASE_CONNECT:
            proceed = StepConnect(w);
            break;
        case WEBGET_PHASE_REQUEST:
            proceed = StepRequest(w);
            break;
        case WEBGET_PHASE_HEADER:
            proceed = StepHeader(w);
            break;
        case WEBGET_PHASE_BODY:
            proceed = StepBody(w);
            break;
        case WEBGET_PHASE_EVALUATE:
            proceed = StepEvaluate(w);
            break;
        // Cleanup returns directly, so its step runs once and the next call finds the phase Done.
        case WEBGET_PHASE_CLEANUP:
            StepCleanup(w);
            *result = w->resultFlag;
            return 0;
        // A phase outside the machine ends the request with WEBGET_RESET.
        default:
            Debug_Print("Unknown phase [%d]\n", w->phase);
            proceed = Fail(w, WEBGET_RESET, "Unknown phase %d", w->phase);
            break;
        }
        // The deadline is checked after each step that did not already end the request.
        if (proceed && DeadlinePassed(w)) {
            Debug_Print("WebGet deadline of %d s passed for request '%s' (attempt %d)\n", w->deadline, Shown(w),
                        w->attempt);
            CloseConnection(w);
            proceed = Fail(w, WEBGET_TIMED_OUT, "No complete answer within %d s", w->deadline);
        }
        // A step that returned 0 has set its result code; Cleanup follows on the next pass.
        if (!proceed) {
            ChangePhase(w, WEBGET_PHASE_CLEANUP);
        } else if (w->phase == WEBGET_PHASE_REQUEST || w->phase == WEBGET_PHASE_HEADER ||
                   w->phase == WEBGET_PHASE_BODY) {
            // During transfer, timeout seconds without any byte sent or received retries the
            // attempt.
            const double quiet = Clock_Precise() - w->lastIo;
            if (quiet > w->timeout) {
                Debug_Print("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n",
                            Shown(w), quiet, w->attempt);
                SetErrorText(w, "No data from the server for %d s", w->timeout);
                RetryConnected(w, WEBGET_TIMED_OUT);
            }
        }
        // Without blocking, control goes back to the caller after one step.
        if (!w->blocking) return 1;
        int ready = 0;
        // Waits up to 100 ms for readability or writability before stepping again; in Startup and
        // Retry, sleeps a millisecond so the retry delay does not spin.
        if (w->wait == kWaitRead && Socket_IsOpen(w->socket)) {
            Socket_WaitFor(w->socket, 0, 100, &ready);
        } else if (w->wait == kWaitWrite && Socket_IsOpen(w->socket)) {
            Socket_WaitFor(w->socket, 1, 100, &ready);
        } else if (w->phase == WEBGET_PHASE_STARTUP || w->phase == WEBGET_PHASE_RETRY) {
            Thread_Yield();
            Thread_SleepPlain(1);
        }
    }
}

int WebGet_Close(WebGet* webget, int force) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // A persistent connection stays open unless forced.
    if (force || !webget->persistent) CloseConnection(webget);
    return 1;
}

// A blocking GET with its own size limit; blocking, method and limit are restored afterwards,
// while the other settings and callbacks stay in use.
int WebGet_Fetch(WebGet* webget, const char* url, int64_t maxBytes) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(url);
    const int blocking = webget->blocking;
    const int method = webget->method;
    const int64_t limit = webget->bodyLimit;
    webget->blocking = 1;
    webget->method = WEBGET_GET;
    // 0 or a negative value uses the default body limit.
    webget->bodyLimit = maxBytes > 0 ? maxBytes : WEBGET_DEFAULT_BODY_LIMIT;
    WebGet_SetUrl(webget, url);
    int result = 0;
    // In blocking mode one call runs the request to its end; result is 1 only for a 2xx answer.
    WebGet_Process(webget, &result);
    webget->blocking = blocking;
    webget->method = method;
    webget->bodyLimit = limit;
    return result;
}

// --- Results ----------------------------------------------------------------------------------

int WebGet_StateText(int code, char* buffer, int size) noexcept {
    CORE_CHECK_POINTER(buffer);
    static const struct {
        int code;
        const char* text;
    } kTexts[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No content"},
        {206, "Partial content"},
        {301, "Moved permanently"},
        {302, "Moved temporarily"},
        {304, "Not modified"},
        {400, "Bad request"},
        {401, "Authorization required"},
        {403, "Forbidden"},
        {404, "Object not found"},
        {500, "Internal server error"},
        {501, "Not implemented"},
        {502, "Bad gateway"},
        {503, "Service unavailable"},
        {950, "Unable to connect"},
        {951, "No DNS entry found for host"},
        {952, "Unable to establish transport"},
        {953, "Socket error"},
        {954, "Byte range failure"},
        {955, "Chunked error"},
        {956, "User abort"},
        {957, "Blocked redirection"},
        {958, "Reset"},
        {959, "Exceeded size limit"},
        {960, "Malformed response"},
        {961, "Timed out"},
    };
    for (const auto& row : kTexts) {
        // The return value follows Text_Copy, so a buffer too small for the text gives 0.
        if (row.code == code) return Text_Copy(buffer, row.text, size) ? 1 : 0;
    }
    // Any code not in the table is reported as "Internal server error" with its number.
    Text_Format(buffer, size, "Internal server error %d", code);
    return 1;
}

int WebGet_GetState(const WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    return webget->resultCode;
}

int WebGet_GetStateText(const WebGet* webget, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    return WebGet_StateText(webget->resultCode, buffer, size);
}

int WebGet_GetErrorText(const WebGet* webget, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(buffer);
    // A recorded error text comes first; a successful request without one gives ""; otherwise the
    // text of the result code.
    if (webget->errorText[0]) return Text_Copy(buffer, webget->errorText, size);
    if (webget->resultFlag) {
        if (size > 0) buffer[0] = 0;
        return 1;
    }
    return WebGet_StateText(webget->resultCode, buffer, size);
}

int WebGet_GetPhase(const WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    return webget->phase;
}

int WebGet_GetBody(WebGet* webget, const char** data, int64_t* length) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(data);
    CORE_CHECK_POINTER(length);
    *data = webget->body;
    *length = webget->bodyLength;
    return 1;
}

int WebGet_GetHeader(WebGet* webget, const char* name, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(buffer);
    // Reads the last response header kept in the header buffer; it is empty after a refused
    // header.
    return HttpResponse_GetHeader(webget->header, webget->headerLength, name, buffer, size);
}

int WebGet_GetHeaderParameter(WebGet* webget, const char* text, const char* key, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(key);
    CORE_CHECK_POINTER(buffer);
    // The buffer is emptied first so every return of 0 leaves "".
    if (size > 0) buffer[0] = 0;
    const int keyLength = Text_Length(key);
    if (keyLength == 0) return 0;
    auto separator = [](char c) { return c == ';' || c == ',' || NetUtil_IsBlank(c); };
    for (const char* p = text; *p; ++p) {
        // The key must start the text or follow ';', ',' or a blank, so key "name" does not match
        // inside "filename=".
        if (p != text && !separator(p[-1])) continue;
        if (!Text_EqualNoCaseN(p, key, keyLength)) continue;
        const char* q = p + keyLength;
        while (NetUtil_IsBlank(*q)) ++q;
        if (*q != '=') continue;
        ++q;
        while (NetUtil_IsBlank(*q)) ++q;
        // A quoted value runs to the closing quote, blanks included; an unquoted one stops at the
        // first separator.
        bool quoted = *q == '"';
        if (quoted) ++q;
        int n = 0;
        for (; *q && n < size - 1; ++q) {
            if (quoted ? *q == '"' : separator(*q)) break;
            // A control byte ends the value, so a value never carries one.
            if (static_cast<unsigned char>(*q) < 0x20) break;
            buffer[n++] = *q;
        }
        if (size > 0) buffer[n < size ? n : size - 1] = 0;
        // A key present with an empty value gives 0, like a missing key.
        return n > 0 ? 1 : 0;
    }
    return 0;
}

// Parses a header text given from outside: only the part up to its end is read, with the same
// facts, cookies and file name as a received header.
int WebGet_ParseHeader(WebGet* webget, const char* data, int64_t length) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(data);
    if (length <= 0) {
        Debug_Print("Buffer header is not filled for '%s'\n", Shown(webget));
        webget->resultCode = WEBGET_MALFORMED;
        return 0;
    }
    const int64_t end = HttpResponse_FindEnd(data, length, 0);
    if (!end) {
        Debug_Print("Unable to find termination to header (%lld)\n", static_cast<long long>(length));
        // Text without a header end is malformed, or oversized when it reaches HTTP_MAX_HEADER
        // bytes.
        Fail(webget, length >= HTTP_MAX_HEADER ? WEBGET_SIZE_LIMIT : WEBGET_MALFORMED,
             "Unable to find termination to header");
        webget->headerLength = 0;
        webget->header[0] = 0;
        return 0;
    }
    return ParseBlock(webget, data, end);
}

int WebGet_IsPartial(const WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Partial only when the answer is 206 and the server also announced Accept-Ranges.
    return (webget->resultCode == 206 && webget->acceptRanges) ? 1 : 0;
}

int WebGet_GetAddress(const WebGet* webget, IpAddress* address) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(address);
    *address = webget->hostRecord.address;
    return 1;
}

int WebGet_GetLocalAddress(const WebGet* webget, IpAddress* address) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(address);
    *address = webget->localAddress;
    return 1;
}

int WebGet_GetFileName(const WebGet* webget, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(buffer);
    return Text_Copy(buffer, webget->fileName, size);
}

int WebGet_GetSocket(WebGet* webget, Socket** socket) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(socket);
    *socket = webget->socket;
    return 1;
}

int WebGet_GetContentLength(const WebGet* webget, int64_t* length) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(length);
    *length = webget->lengthKnown ? webget->contentLength : 0;
    return webget->lengthKnown;
}

int64_t WebGet_GetBodyReceived(const WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    // Counts decoded body bytes even when a data callback took them.
    return webget->bodyReceived;
}

int WebGet_GetCookieCount(const WebGet* webget) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    return CookieJar_GetCount(webget->cookies);
}

int WebGet_GetPhaseTime(const WebGet* webget, int phase, double* seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(seconds);
    *seconds = 0;
    // Idle and values past it have no timing; only phases that were left have a recorded duration.
    if (phase < 0 || phase >= WEBGET_PHASE_IDLE) return 1;
    if (webget->phaseFinished & (1u << phase)) *seconds = webget->phaseTimes[phase];
    return 1;
}

int WebGet_GetTransferTime(const WebGet* webget, double* seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(seconds);
    // attemptStart is last set when the request phase begins, so this measures from sending the
    // request to the end of the request; 0 when either time is missing.
    const double a = webget->attemptStart, e = webget->endTime;
    *seconds = (a > 0 && a < e) ? e - a : 0;
    return 1;
}

int WebGet_GetTotalTime(const WebGet* webget, double* seconds) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(seconds);
    // Measured from the moment the connection was established; a reused connection leaves
    // connectedTime at 0 and gives 0.
    const double a = webget->connectedTime, e = webget->endTime;
    *seconds = (a > 0 && a < e) ? e - a : 0;
    return 1;
}

// --- Helpers ----------------------------------------------------------------------------------

int WebGet_EncodeUrl(const void* bytes, int length, char* out, int size) noexcept {
    // Percent-encodes binary values as Url_EncodeBytes does.
    return Url_EncodeBytes(bytes, length, out, size);
}

int WebGet_EscapeSpaces(const char* text, char* out, int size) noexcept { return Url_EscapeSpaces(text, out, size); }

int WebGet_ResolveLocation(WebGet* webget, char* location, int size) noexcept {
    CORE_CHECK_CLASS(webget, WebGetClass);
    CORE_CHECK_POINTER(location);
    char resolved[WEBGET_URL_ROOM];
    // The base is the URL of the request in progress, else the queued URL; the resolved text is
    // copied back only when it resolved.
    const char* base = webget->currentUrl[0] ? webget->currentUrl : webget->url;
    if (!Url_ResolveReference(base, location, resolved, sizeof resolved)) return 0;
    return Text_Copy(location, resolved, size);
}
