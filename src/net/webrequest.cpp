// The request text, in the order and spelling the HTTP client has always sent.
#include "net/webrequest.h"

#include <vector>

#include "net/netutil.h"
#include "net/url.h"
#include "net/webget.h"
#include "runtime/text.h"

// Builds the text of one HTTP request into a string. The request line and a fixed sequence of
// default header lines come first, then cookies and credentials, then the remaining custom
// headers, an optional Referer, the empty line and, for a POST without its own body, the query
// text as the body. Each default can be replaced by a custom header of the same name, and the
// Writer records which custom headers were used that way so they are not written twice. All output
// goes through one Writer, whose ok flag turns every later write into a no-op after the first
// refusal; the result is judged only once, at the end.
static const char* const kCoreSource = "webrequest";

namespace {

// Room for the request target: three bytes for each byte of a URL_ROOM-sized URL, plus 16.
constexpr int kTargetRoom = 3 * URL_ROOM + 16;

// Appends to the caller's string, keeps the failure state and tracks which custom headers have
// already been written.
struct Writer {
    const WebRequestInfo* request;
    std::string* out;
    std::vector<const WebRequestHeader*> used;  // custom headers written in place of a default
    // Cleared by any refusal or by the text passing WEB_REQUEST_MAX, and never set again.
    bool ok = true;

    void Text(const char* text) {
        if (!ok) return;
        out->append(text);
        // The size is checked after appending, so the text can pass the limit by one append; ok
        // turns false and the caller then discards the text.
        if (out->size() > static_cast<size_t>(WEB_REQUEST_MAX)) ok = false;
    }
    // "Name: value\r\n"; nothing for an empty value. A name or value that could split the
    // request refuses the whole request.
    void Line(const char* name, const char* value) {
        // A default given as "" (no range, no credentials) writes no line at all.
        if (!value || !*value) return;
        if (!NetUtil_IsSafeValue(value) || !NetUtil_IsSafeValue(name)) {
            ok = false;
            return;
        }
        Text(name);
        Text(": ");
        Text(value);
        Text("\r\n");
    }
    // A default line, or the custom header of that name in its place (under its own spelling).
    void Default(const char* name, const char* value) {
        // If a custom header has an empty value, no line is written and the default is dropped as
        // well.
        const WebRequestHeader* custom = WebRequest_FindHeader(request->headers, name);
        if (custom) {
            // Recorded so the loop over custom headers skips it later.
            used.push_back(custom);
            Line(custom->name, custom->value);
        } else {
            Line(name, value);
        }
    }
    // Compares pointers, so a second custom header with the same name is not counted as used and
    // is written in the custom loop.
    bool Used(const WebRequestHeader* h) const {
        for (const WebRequestHeader* u : used) {
            if (u == h) return true;
        }
        return false;
    }
};

}  // namespace

// Linear scan that returns the first match, so among duplicate names only the earliest one
// replaces a default.
const WebRequestHeader* WebRequest_FindHeader(const WebRequestHeader* list, const char* name) noexcept {
    CORE_CHECK_POINTER(name);
    for (const WebRequestHeader* h = list; h; h = h->next) {
        if (Text_EqualNoCase(h->name, name)) return h;
    }
    return nullptr;
}

int WebRequest_Build(const WebRequestInfo* request, std::string* text, int* queryBodyLength, char* reason,
                     int room) noexcept {
    CORE_CHECK_POINTER(request);
    CORE_CHECK_POINTER(request->url);
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(queryBodyLength);
    CORE_CHECK_POINTER(reason);
    // Outputs are reset first so that every early return leaves them empty.
    text->clear();
    *queryBodyLength = 0;
    if (room > 0) reason[0] = 0;

    char target[kTargetRoom];
    // Through a proxy the whole URL is written on the request line; otherwise only the request
    // target is.
    const int escaped = request->viaProxy ? Url_EscapeForRequest(request->url, target, kTargetRoom)
                                          : Url_GetRequestTarget(request->url, target, kTargetRoom);
    if (!escaped) {
        Text_Copy(reason, "The URL cannot be put into a request", room);
        return 0;
    }
    const char* queryBody = nullptr;
    const int method = request->method;
    // The query is cut at the first '?', in place: "/form?a=1&b=2" becomes the target "/form" with
    // the body "a=1&b=2", so Content-Length is 7. queryBody points into target.
    if (method == WEBGET_POST && !request->hasPostData) {
        char* q = const_cast<char*>(Text_FindChar(target, '?'));
        if (q) {
            *q = 0;
            queryBody = q + 1;
        } else {
            Debug_Print("Post specified without an '?' [%s]...\n", request->url);
        }
    }
    Writer out{request, text, {}};
    char line[kTargetRoom + 64];
    const char* methodText = method == WEBGET_POST ? "POST" : method == WEBGET_HEAD ? "HEAD" : "GET";
    // With version 1.1 this gives, for example, "GET /form HTTP/1.1".
    Text_Format(line, sizeof line, "%s %s HTTP/%.1f\r\n", methodText, target, request->version);
    out.Text(line);

    char value[64];
    out.Default("Accept", "*/*");
    out.Default("Accept-Language", "en-us");
    value[0] = 0;
    // rangeStart 100 and rangeEnd 199 give "bytes=100-199"; start 100 with end 0 gives
    // "bytes=100-"; both 0 leave the value empty, so no Range line is written.
    if (request->rangeEnd > 0)
        Text_Format(value, sizeof value, "bytes=%lld-%lld", static_cast<long long>(request->rangeStart),
                    static_cast<long long>(request->rangeEnd));
    else if (request->rangeStart > 0)
        Text_Format(value, sizeof value, "bytes=%lld-", static_cast<long long>(request->rangeStart));
    out.Default("Range", value);
    if (method == WEBGET_POST) out.Default("Content-Type", "application/x-www-form-urlencoded");
    out.Default("User-Agent", WEBGET_DEFAULT_USER_AGENT);
    out.Default("Host", request->host);
    if (method == WEBGET_POST) {
        // For a separate body the length is postLength; otherwise it is the length of the cut
        // query, or 0 when there was no '?'.
        const int length = request->hasPostData ? request->postLength : queryBody ? Text_Length(queryBody) : 0;
        Text_Format(value, sizeof value, "%d", length);
        out.Default("Content-Length", value);
    }
    out.Default("Connection", request->persistent ? "Keep-Alive" : "close");
    // A custom Cookie header replaces all cookies from the jar; the empty default only routes it
    // through Default so that it is marked as used.
    if (WebRequest_FindHeader(request->headers, "Cookie")) {
        out.Default("Cookie", "");
    } else if (request->cookies) {
        // One Cookie line with every cookie that applies.
        std::string cookies;
        // The jar's line is written only when AppendHeader reports more than zero.
        if (CookieJar_AppendHeader(request->cookies, request->cookieHost ? request->cookieHost : "", &cookies) > 0)
            out.Line("Cookie", cookies.c_str());
    }
    out.Default("Pragma", "no-cache");
    char auth[WEB_REQUEST_VALUE_ROOM + 8];
    auth[0] = 0;
    if (request->credentials && request->credentials[0])
        Text_Format(auth, sizeof auth, "Basic %s", request->credentials);
    out.Default("Authorization", auth);
    auth[0] = 0;
    // Proxy credentials are sent only when the request goes through a proxy.
    if (request->viaProxy && request->proxyCredentials && request->proxyCredentials[0])
        Text_Format(auth, sizeof auth, "Basic %s", request->proxyCredentials);
    out.Default("Proxy-Authorization", auth);
    // Custom headers not already used as replacements, in list order, follow every default.
    for (const WebRequestHeader* h = request->headers; h; h = h->next) {
        if (!out.Used(h)) out.Line(h->name, h->value);
    }
    // A custom Referer was already written by the loop above. If the referer cannot be escaped,
    // the line is left out and the request still succeeds.
    if (request->referer && request->referer[0] && !WebRequest_FindHeader(request->headers, "Referer")) {
        // Its own buffer: the query body still points into the target.
        char referer[kTargetRoom];
        if (Url_EscapeForRequest(request->referer, referer, kTargetRoom)) out.Line("Referer", referer);
    }
    // The empty line ends the headers.
    out.Text("\r\n");
    if (queryBody) {
        // The length is measured from the string's growth, so it is 0 if the writer had already
        // failed.
        const size_t before = text->size();
        out.Text(queryBody);
        *queryBodyLength = static_cast<int>(text->size() - before);
    }
    // Every refusal is handled here in one place: the text is cleared and a single reason is
    // given.
    if (!out.ok) {
        Text_Copy(reason, "The request text could not be built (a header too long or not safe)", room);
        text->clear();
        *queryBodyLength = 0;
        return 0;
    }
    return 1;
}
