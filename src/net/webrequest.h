// The HTTP client's request text: request line, default header lines (each replaceable by a
// custom header of the same name), cookies, credentials and the custom headers. Internal to
// src/net; the WebGet object says what to ask for, this module writes it.
//
// No byte from outside reaches the text unchecked: the target is escaped for a request line,
// and a header line whose name or value could end the line refuses the whole request.
#pragma once

#include <cstdint>
#include <string>

#include "net/cookiejar.h"
#include "runtime/core.h"

inline constexpr int WEB_REQUEST_NAME_ROOM = 512;
inline constexpr int WEB_REQUEST_VALUE_ROOM = 512;
inline constexpr int WEB_REQUEST_MAX = 1024 * 1024;  // our own request text; never reached in practice

// A custom request header (records owned by the caller, in the order they were added).
struct WebRequestHeader {
    char name[WEB_REQUEST_NAME_ROOM];
    char value[WEB_REQUEST_VALUE_ROOM];
    WebRequestHeader* next;
};

// What to ask for.
struct WebRequestInfo {
    int method;                // WEBGET_GET, WEBGET_POST, WEBGET_HEAD
    double version;            // 1.0 or 1.1
    int persistent;            // "Connection: Keep-Alive" instead of "close"
    const char* url;           // absolute URL of the request
    int viaProxy;              // the request line carries the whole URL
    const char* host;          // Host header (with ":port" when the URL names one)
    const char* cookieHost;    // host name the cookie rule compares (no port)
    const CookieJar* cookies;  // may be null
    int64_t rangeStart;        // bytes; both 0 = no range, end 0 = to the end
    int64_t rangeEnd;
    int hasPostData;           // POST with a body of its own (sent after the text)
    int postLength;
    const char* credentials;       // Base64 of "user:password" for this host, "" = none
    const char* proxyCredentials;  // the same for the proxy, "" = none
    const char* referer;           // URL for a Referer line, "" = none
    const WebRequestHeader* headers;
};

// Writes the request text into *text (replacing it). For a POST without a body of its own
// the query is cut from the target and follows the empty line as the body; its length goes
// to *queryBodyLength (0 otherwise). 0 with a reason when the URL cannot be put in a request
// line or a header line is not safe or the text would pass WEB_REQUEST_MAX.
int WebRequest_Build(const WebRequestInfo* request, std::string* text, int* queryBodyLength, char* reason,
                     int room) noexcept;

// The custom header with this name (case-insensitive), or null.
const WebRequestHeader* WebRequest_FindHeader(const WebRequestHeader* list, const char* name) noexcept;
