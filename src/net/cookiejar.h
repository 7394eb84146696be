// The HTTP client's cookies: what servers set with "Set-Cookie:", kept per domain and sent
// back to the hosts they belong to. Internal to src/net (the WebGet object owns one jar).
//
// A Set-Cookie value comes from outside: names must be tokens, values and attributes are cut
// at control characters by the header parser and refused when too long, a domain must cover
// the host that set it (no server sets cookies for another), and the jar holds at most
// COOKIE_JAR_CAPACITY cookies. Paths are stored but not compared; secure cookies are kept
// and never sent (there is no https).
#pragma once

#include <string>

#include "runtime/core.h"

inline constexpr int COOKIE_JAR_CAPACITY = 50;
inline constexpr int COOKIE_NAME_ROOM = 512;   // name, path and domain
inline constexpr int COOKIE_VALUE_ROOM = 1024;

struct CookieJar;
extern const char CookieJarClass[];  // "cookiejar"

int CookieJar_Create(CookieJar** jar) noexcept;
void CookieJar_Delete(CookieJar** jar) noexcept;
// Verbose "Cookie set ..." and "Cookie reset ..." lines (values shown by their size only).
void CookieJar_SetVerbose(CookieJar* jar, int verbose) noexcept;
// Takes one Set-Cookie value (length bytes, not zero-terminated) that host (lower case,
// without port) sent: name=value, then "secure", "domain=" and "path=" items. A cookie with
// the name and domain of a held one replaces it. 1 when it was stored, 0 when refused.
int CookieJar_Take(CookieJar* jar, const char* host, const char* text, int length) noexcept;
// Appends "name=value; name=value" of every cookie that applies to a request to host (not
// secure; domain empty, the host itself or a domain the host lies under). The count appended.
int CookieJar_AppendHeader(const CookieJar* jar, const char* host, std::string* out) noexcept;
int CookieJar_GetCount(const CookieJar* jar) noexcept;
// Our domain rule: an empty domain, the host itself, or a domain the host lies under at a dot.
int CookieJar_DomainMatches(const char* host, const char* domain) noexcept;
