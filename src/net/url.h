// URLs: splitting, normalising, resolving references and percent-encoding.
//
// All texts are zero-terminated and bounded. A URL longer than URL_ROOM - 1 characters, or
// one whose part does not fit its field, is refused (0) rather than cut: a cut URL names a
// different resource. A result that does not fit the caller's buffer gives 0 and "".
//
// User-info ("user:password@" before the host) is split off and dropped: it never becomes
// part of the host, a Host header, a request target or a resolved URL's authority as sent
// to a server. It is reported in the split only so that a proxy URL can carry its proxy
// credentials; origin servers never receive credentials from a URL.
//
// Hosts are IPv4 literals or names. An IPv6 literal ("[::1]") splits with its brackets so
// its port is read correctly, and then fails to resolve (IPv4 only).
#pragma once

#include "runtime/core.h"

inline constexpr int URL_ROOM = 2048;        // longest URL handled, with its zero
inline constexpr int URL_SCHEME_ROOM = 11;   // a scheme has at most 10 characters
inline constexpr int URL_HOST_ROOM = 256;
inline constexpr int URL_USER_ROOM = 256;

struct UrlParts {
    char scheme[URL_SCHEME_ROOM];  // as written ("" without "://")
    char user[URL_USER_ROOM];      // user-info before ':' (dropped from every request)
    char password[URL_USER_ROOM];  // user-info after ':'
    int hasUserInfo;
    char host[URL_HOST_ROOM];      // without user-info and port, as written
    int port;                      // explicit, else the scheme's default, else 0
    int hasPort;                   // 1 when the URL names the port
    char path[URL_ROOM];           // first '/' through the last '/' before '?' or '#' ("" when none)
    char file[URL_ROOM];           // after that last '/', up to '?' or '#'
    char query[URL_ROOM];          // after '?', up to '#', without the '?'
    int hasQuery;
};

// Splits a URL: scheme (at most 10 characters before "://"), then the authority up to the
// first '/', '?' or '#'; user-info up to its last '@', split at the first ':'; host and
// port (an empty port is the default; anything but 1-65535 in decimal is refused); path,
// file and query. A text without "://" is split as authority and path the same way
// ("host:81/a" has host and port). 0 for a malformed or oversized URL (parts then cleared).
int Url_Split(const char* url, UrlParts* parts) noexcept;

// The split in the system's own shape: each text with its buffer size (cut to fit), the
// port explicit or by scheme ("http" 80, "https" 443, "ftp" 21, "telnet" 23, "shout" 8000,
// others 0). 0 when Url_Split refuses the URL (all outputs cleared).
int Socket_ParseUrl(const char* url, char* scheme, int schemeSize, char* host, int hostSize,
                    int* port, char* path, int pathSize, char* file, int fileSize, char* user,
                    int userSize, char* password, int passwordSize) noexcept;

// Default port of a scheme (case-insensitive), 0 when unknown.
int Url_DefaultPort(const char* scheme) noexcept;

// Normalises the path of a URL in place (the path starts at the first '/' after the host,
// or at the start of a text that starts with '/'): "." segments are dropped, ".." removes
// the preceding segment but never climbs above the root, a trailing ".." or "." leaves a
// '/'. Everything from '?' or '#' on is kept as it is; ';' is an ordinary character.
// The result is never longer than the input.
void Url_Normalize(char* url) noexcept;

// Resolves a reference against an absolute base URL as a browser would (RFC 3986 section 5):
// a reference with a scheme is absolute ("host:port/path" without a known scheme is taken
// as "http://host:port/path"); "//host/..." takes the base's scheme; "/path" the base's
// scheme and authority; "?query" the base's path; anything else is merged with the base's
// directory. The fragment is dropped, '\' before '?' becomes '/', blanks become %20,
// leading and trailing blanks are trimmed, and a control character ends the reference.
// An empty reference gives the base without its fragment. The result is normalised and
// carries no user-info (neither the base's nor the reference's). 0 when the base is not
// absolute ("scheme://host...") or holds a control character, either text is oversized, the
// result has an authority that
// Url_Split refuses (a bad port, a blank in the host...), or the result did not fit.
int Url_ResolveReference(const char* base, const char* reference, char* out, int size) noexcept;

// The directory of an absolute URL: cut at '?' or '#', through the last '/' after the host
// ("/" added when it has no path), user-info dropped; *document (may be null) gets the text
// after that '/'. 0 (and "") for a URL that is not absolute or a result that did not fit.
int Url_GetDirectory(const char* url, char* base, int baseSize, char* document, int documentSize) noexcept;

// Removes "user:password@" from the authority in place (the authority as Url_Split finds
// it: after "scheme://", after a leading "//", else at the start). 1 when it removed any.
int Url_DropUserInfo(char* url) noexcept;

// The URL the HTTP client keeps for a text it is given: '\' before '?' or '#' becomes '/',
// "http://" is put in front of a text without a scheme, user-info is dropped and the path
// normalised. 1 when the result splits with a host and fits size, with its split in *parts;
// 0 otherwise (parts cleared; out still holds the text as far as it was prepared, cut to fit).
int Url_PrepareHttp(const char* text, char* out, int size, UrlParts* parts) noexcept;

// --- Percent-encoding -------------------------------------------------------------------
// Binary values in a query (tracker parameters): a blank as '+'; * - . 0-9 @-Z _ a-z kept;
// every other byte as %XX (upper-case). 0 when the result did not fit (then cut at a whole
// sequence).
int Url_EncodeBytes(const void* bytes, int length, char* out, int size) noexcept;
// Each blank to %20, and before the first '?' a '\' to '/'; 0 (and "") when it did not fit.
int Url_EscapeSpaces(const char* text, char* out, int size) noexcept;
// One path segment from a name (a metafile's file or folder name): every byte outside
// A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * , = : @ is written as %XX (upper-case hex), so
// '/', '?', '#', '%', ';', '+', blanks, controls and non-ASCII bytes all arrive as data.
int Url_EscapeSegment(const char* name, char* out, int size) noexcept;
// A relative path of names separated by '/' (or '\'): each segment escaped as above, the
// separators written as '/'.
int Url_EscapePath(const char* path, char* out, int size) noexcept;
// The request target of an absolute URL ("http://h/a b?x#f" -> "/a%20b?x"): path and
// query, the fragment dropped, "/" when the path is empty; every byte a request line
// cannot carry (controls, blank, DEL, non-ASCII, '"' '<' '>' '\' '^' '`' '{' '|' '}')
// becomes %XX, as does a '%' not followed by two hex digits. Existing %XX stay as they are.
int Url_GetRequestTarget(const char* url, char* out, int size) noexcept;
// The same escaping applied to a whole URL (fragment kept out): what a proxy request line
// or a Referer header may carry.
int Url_EscapeForRequest(const char* url, char* out, int size) noexcept;
// %XX decoded (invalid sequences kept as they are); a decoded zero byte ends the text.
// '+' stays '+' (paths, not form data).
int Url_Decode(const char* text, char* out, int size) noexcept;

// --- The resolver object (UPnP control and description URLs) ---------------------------
struct Url;
extern const char UrlClass[];  // "url"

int Url_Create(Url** url) noexcept;
void Url_Delete(Url** url) noexcept;
// The base is the URL cut at '?', through its last '/' after the host ("/" is added when
// the URL has no path); the document part is the text after that '/'; the host part is the
// authority. Verbose "Base [%s][%s] (%s)\n". 0 for a URL that is not absolute or holds a
// control character.
int Url_SetBase(Url* url, const char* base) noexcept;
int Url_GetBase(const Url* url, char* out, int size) noexcept;
// Resolves a reference found in a device's document against the base: "javascript:" fails;
// the reference is cut at the first '"', '\'', '<' or '>'; runs of '/' in the path become
// one; then as Url_ResolveReference. Verbose "In URL     : %s\n" and "Out URL (a|b|c): %s\n".
int Url_Resolve(Url* url, const char* reference, char* out, int size) noexcept;
// Verbose lines on (1) or off (0, the default).
void Url_SetVerbose(Url* url, int on) noexcept;
