// URLs: splitting, normalising, resolving references and percent-encoding.
// Work is done on std::string inside the module; results go out through bounded buffers
// and are refused, not cut, when they do not fit.
#include "net/url.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/netutil.h"
#include "runtime/memory.h"
#include "runtime/text.h"

extern const char UrlClass[] = "url";
static const char* const kCoreSource = UrlClass;

struct Url {
    ClassHandle classHandle;
    // hasBase is set only after Url_SetBase stored base, document and host together; Url_Resolve
    // returns 0 while it is 0.
    int verbose;
    int hasBase;
    char base[URL_ROOM];      // through the last '/' of the path
    char document[URL_ROOM];  // after that '/'
    char host[320];           // the authority
};
CORE_TAG_FIRST(Url);

namespace {

// The longest scheme AfterScheme accepts, one less than the room reserved for a scheme with its
// terminator.
constexpr int kSchemeMax = URL_SCHEME_ROOM - 1;

constexpr bool IsAlpha(unsigned char c) { return NetUtil_IsAlpha(c); }
constexpr bool IsDigit(unsigned char c) { return NetUtil_IsDigit(c); }
constexpr bool IsHex(unsigned char c) { return NetUtil_HexValue(c) >= 0; }

// Length of an RFC 3986 scheme at the start of text followed by ':' (0 when there is none).
size_t SchemeLength(std::string_view text) {
    if (text.empty() || !IsAlpha(static_cast<unsigned char>(text[0]))) return 0;
    size_t i = 1;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.') {
            ++i;
            continue;
        }
        return c == ':' ? i : 0;
    }
    return 0;
}

// Position just after "scheme://" when the text starts with a scheme of at most 10
// characters followed by "://"; 0 otherwise. -1 when "://" comes before any '/', '?' or
// '#' but what precedes it is no usable scheme (a malformed URL).
long AfterScheme(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return 0;
    const size_t stop = text.find_first_of("/?#");
    if (stop < sep) return 0;  // "://" only inside the path or query
    if (sep == 0 || sep > static_cast<size_t>(kSchemeMax) || SchemeLength(text) != sep) return -1;
    return static_cast<long>(sep + 3);
}

// Where the authority ends (first '/', '?' or '#' from start, or the end).
size_t AuthorityEnd(std::string_view text, size_t start) {
    const size_t end = text.find_first_of("/?#", start);
    return end == std::string_view::npos ? text.size() : end;
}

// Authority without any user-info.
std::string_view HostPort(std::string_view authority) {
    // The last '@' is used, so an '@' inside the user-info still leaves the host intact:
    // "a@b:c@host" gives "host".
    const size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Unlike FitInto, this takes a caller's int size: a size of 0 or less is refused without touching
// out, and on overflow out is left empty rather than cut.
bool CopyOut(const std::string& text, char* out, int size) {
    if (size <= 0) return false;
    if (text.size() >= static_cast<size_t>(size)) {
        out[0] = 0;
        return false;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return true;
}

// out is left untouched when text does not fit, so a field that was zeroed beforehand stays an
// empty string.
bool FitInto(std::string_view text, char* out, size_t room) {
    if (text.size() >= room) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return true;
}

// remove_dot_segments of RFC 3986 on a path that starts with '/'.
std::string RemoveDotSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t i = 1;  // after the leading '/'
    bool trailingSlash = false;
    while (true) {
        const size_t slash = path.find('/', i);
        const bool last = slash == std::string_view::npos;
        std::string_view segment = path.substr(i, last ? std::string_view::npos : slash - i);
        // A "." or ".." as the last segment leaves a trailing '/', so "/a/b/.." gives "/a/". A
        // ".." with nothing left to remove is dropped.
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            trailingSlash = last;
        } else {
            // Example: "/a/b/../c/./" pushes a and b, pops b, pushes c, skips "." and pushes an
            // empty last segment, giving "/a/c/".
            segments.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        i = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    for (std::string_view s : segments) {
        out += '/';
        out.append(s);
    }
    // An empty result, as from "/..", still gives the root "/".
    if (trailingSlash || out.empty()) out += '/';
    return out;
}

// Normalises the path in text (which starts at pathStart with '/', and ends at the first
// '?' or '#' after it).
std::string NormalizeFrom(std::string_view text, size_t pathStart) {
    // Text without a '/' at pathStart, such as a query right after the authority, is returned
    // unchanged.
    if (pathStart >= text.size() || text[pathStart] != '/') return std::string(text);
    size_t pathEnd = text.find_first_of("?#", pathStart);
    if (pathEnd == std::string_view::npos) pathEnd = text.size();
    std::string out(text.substr(0, pathStart));
    out += RemoveDotSegments(text.substr(pathStart, pathEnd - pathStart));
    out.append(text.substr(pathEnd));
    return out;
}

std::string Normalize(std::string_view text) {
    const long after = AfterScheme(text);
    size_t start;
    if (after > 0) {
        start = AuthorityEnd(text, static_cast<size_t>(after));
    } else if (text.substr(0, 2) == "//") {
        start = AuthorityEnd(text, 2);
    } else {
        // For a relative text the path starts at the first '/', so "a/./b" keeps "a" and
        // normalises "/./b", giving "a/b"; a text starting at '?' or '#' is left as it is.
        start = text.find_first_of("/?#");
        if (start == std::string_view::npos) return std::string(text);
    }
    return NormalizeFrom(text, start);
}

// Bytes a request line or header cannot carry as they are.
bool NeedsEscapeInRequest(unsigned char c) {
    // Control bytes, space, DEL and every non-ASCII byte are escaped along with the listed
    // punctuation; delimiters such as '/', '?', '&' and '#' pass.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return true;
        default:
            return false;
    }
}

void AppendEscaped(std::string& out, unsigned char c) {
    out += '%';
    // High nibble then low nibble, each looked up in NET_HEX_DIGITS; byte 0xE9 uses indexes 14 and
    // 9.
    out += NET_HEX_DIGITS[c >> 4];
    out += NET_HEX_DIGITS[c & 15];
}

// Each blank as %20, and before the first '?' a '\' as '/': how a URL typed or sent with
// blanks and Windows separators is taken.
void AppendSpacesEscaped(std::string& out, std::string_view text) {
    bool inQuery = false;
    for (char c : text) {
        // Once a '?' is seen the flag stays set, so backslashes in the query and fragment are
        // kept.
        if (c == '?') inQuery = true;
        if (c == ' ') {
            out += "%20";
        } else {
            out += (c == '\\' && !inQuery) ? '/' : c;
        }
    }
}

// Request-line escaping; an existing %XX stays, a lone '%' becomes %25.
std::string EscapeForRequest(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Two characters must follow the '%': "%2F" is copied unchanged, while "%2G" and a
            // trailing "%2" become "%252G" and "%252".
            if (i + 2 < text.size() && IsHex(static_cast<unsigned char>(text[i + 1])) &&
                IsHex(static_cast<unsigned char>(text[i + 2]))) {
                out += '%';
            } else {
                AppendEscaped(out, c);
            }
        } else if (NeedsEscapeInRequest(c)) {
            AppendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool SegmentKeeps(unsigned char c) {
    // Unreserved characters, ':' and '@' and the sub-delimiters other than '+' and ';' stay; '/',
    // '?', '#', '%', '+' and ';' are escaped, so a name cannot end or split a segment.
    if (IsAlpha(c) || IsDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
        case ')': case '*': case ',': case '=': case ':': case '@':
            return true;
        default:
            return false;
    }
}

void AppendSegment(std::string& out, std::string_view name) {
    for (unsigned char c : name) {
        if (SegmentKeeps(c)) {
            out += static_cast<char>(c);
        } else {
            AppendEscaped(out, c);
        }
    }
}

// The reference as the resolver takes it: leading blanks skipped, ended by a control
// character, the fragment cut, trailing blanks trimmed, '\' before '?' as '/', blanks as %20.
std::string CleanReference(std::string_view reference) {
    size_t i = 0;
    while (i < reference.size() && (reference[i] == ' ' || reference[i] == '\t')) ++i;
    size_t end = i;
    while (end < reference.size()) {
        const unsigned char c = static_cast<unsigned char>(reference[end]);
        // A control character ends the reference rather than being escaped, so a reference with an
        // embedded line break keeps only its first line.
        if (c < 0x20 || c == 0x7F || c == '#') break;
        ++end;
    }
    while (end > i && reference[end - 1] == ' ') --end;
    std::string out;
    out.reserve(end - i + 16);
    AppendSpacesEscaped(out, reference.substr(i, end - i));
    return out;
}

// Removes user-info from the authority of an absolute or network-path text.
std::string DropUserInfo(std::string_view text) {
    size_t start;
    const long after = AfterScheme(text);
    if (after > 0) {
        start = static_cast<size_t>(after);
    } else if (text.substr(0, 2) == "//") {
        start = 2;
    } else {
        return std::string(text);
    }
    const size_t end = AuthorityEnd(text, start);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    out.append(text.substr(start + at + 1));
    return out;
}

// An absolute text with an authority gets a '/' where its path is empty.
std::string EnsureRootPath(std::string text) {
    const long after = AfterScheme(text);
    if (after <= 0) return text;
    const size_t end = AuthorityEnd(text, static_cast<size_t>(after));
    if (end == text.size() || text[end] != '/') text.insert(end, "/");
    return text;
}

// "name:digits" followed by the end, '/', '?' or '#'.
bool IsHostPortForm(std::string_view text, size_t schemeLength) {
    // Example: with schemeLength 9, "localhost:8080/x" has four digits and then '/', so it counts;
    // "mailto:x" has no digit, and six digits or more are refused.
    size_t i = schemeLength + 1;
    const size_t digitsStart = i;
    while (i < text.size() && IsDigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digitsStart || i - digitsStart > 5) return false;
    return i == text.size() || text[i] == '/' || text[i] == '?' || text[i] == '#';
}

// Complete is a reference with a scheme, no "//" after it and no host-and-port form, passed
// through as is; Absolute names its own authority; Relative is resolved against the base.
enum class RefKind { Complete, Absolute, Relative };

// Resolution on cleaned texts; empty optional result is signalled by ok = false.
bool Resolve(std::string_view base, const std::string& reference, std::string& result, RefKind* kind) {
    // The base must be absolute with "://"; its user-info is dropped from the prefix and its
    // fragment is never used.
    const long after = AfterScheme(base);
    if (after <= 0) return false;
    const size_t authorityStart = static_cast<size_t>(after);
    const size_t authorityEnd = AuthorityEnd(base, authorityStart);
    const std::string_view scheme = base.substr(0, authorityStart - 3);
    const std::string_view authority = HostPort(base.substr(authorityStart, authorityEnd - authorityStart));
    size_t pathEnd = base.find_first_of("?#", authorityEnd);
    if (pathEnd == std::string_view::npos) pathEnd = base.size();
    std::string_view basePath = base.substr(authorityEnd, pathEnd - authorityEnd);
    size_t queryEnd = base.find('#', pathEnd);
    if (queryEnd == std::string_view::npos) queryEnd = base.size();
    const std::string_view baseQuery = base.substr(pathEnd, queryEnd - pathEnd);  // with '?'

    std::string prefix(scheme);
    prefix += "://";
    prefix.append(authority);

    RefKind k = RefKind::Relative;
    const size_t schemeLength = SchemeLength(reference);
    if (schemeLength > 0) {
        const std::string_view rest = std::string_view(reference).substr(schemeLength + 1);
        // A scheme followed by "//" is already absolute: only its user-info is dropped and a root
        // path is added.
        if (rest.substr(0, 2) == "//") {
            result = EnsureRootPath(DropUserInfo(reference));
            k = RefKind::Absolute;
        } else if (IsHostPortForm(reference, schemeLength)) {
            result = EnsureRootPath("http://" + reference);
            k = RefKind::Absolute;
        } else {
            result = reference;
            k = RefKind::Complete;
        }
    } else if (reference.compare(0, 2, "//") == 0) {
        std::string text(scheme);
        text += ':';
        text += reference;
        result = EnsureRootPath(DropUserInfo(text));
        k = RefKind::Absolute;
    } else if (!reference.empty() && reference[0] == '/') {
        result = prefix + reference;
    } else if (!reference.empty() && reference[0] == '?') {
        result = prefix;
        result.append(basePath.empty() ? std::string_view("/") : basePath);
        result += reference;
    } else if (reference.empty()) {
        result = prefix;
        result.append(basePath.empty() ? std::string_view("/") : basePath);
        result.append(baseQuery);
    } else {
        result = prefix;
        const size_t slash = basePath.rfind('/');
        if (slash == std::string_view::npos) {
            result += '/';
        } else {
            result.append(basePath.substr(0, slash + 1));
        }
        result += reference;
    }
    if (k != RefKind::Complete) result = Normalize(result);
    if (kind) *kind = k;
    return true;
}

// A text of URL_ROOM characters or more cannot fit a URL_ROOM buffer with its terminator, so most
// entry points refuse it first.
bool Oversized(const char* text) {
    return Text_Length(text) >= URL_ROOM;
}

// A base URL with a control character is refused rather than passed on into every URL
// resolved against it.
bool UsableBase(const char* text) {
    if (Oversized(text)) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (NetUtil_IsControl(*p)) return false;
    }
    return true;
}

// An absolute URL cut at '?' or '#' and through its last '/' after the authority ("/" added
// when it has no path), user-info dropped; the document is the text after that '/', the
// authority is host and port. false for a URL that is not absolute.
bool Directory(std::string_view text, std::string* dir, std::string* document, std::string_view* authority) {
    const long after = AfterScheme(text);
    if (after <= 0) return false;
    text = text.substr(0, text.find_first_of("?#"));
    const size_t authorityEnd = AuthorityEnd(text, static_cast<size_t>(after));
    *authority = HostPort(text.substr(static_cast<size_t>(after), authorityEnd - static_cast<size_t>(after)));
    dir->assign(text.substr(0, static_cast<size_t>(after)));
    dir->append(*authority);
    document->clear();
    const std::string_view path = text.substr(authorityEnd);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        *dir += '/';
    } else {
        dir->append(path.substr(0, slash + 1));
        document->assign(path.substr(slash + 1));
    }
    return true;
}

// A resolved URL with an authority (or a "://" that looks like one) must be one that splits:
// a valid scheme and port, no blank or control character in the host. Anything else would
// name no server. Texts without "://" before their path ("urn:...", "mailto:...") pass.
bool Splits(const std::string& url) {
    // Texts with no "://" before the path pass without a split; a malformed scheme, where
    // AfterScheme gives -1, still goes to Url_Split, which refuses it.
    if (AfterScheme(url) == 0) return true;
    UrlParts* parts = static_cast<UrlParts*>(MEMORY_ALLOC(sizeof(UrlParts)));
    const bool ok = Url_Split(url.c_str(), parts) != 0;
    MEMORY_FREE(parts, sizeof(UrlParts));
    return ok;
}

// Where user-info would start in a URL as Url_Split sees it: after "scheme://" (or any
// "://" before the path, so a malformed scheme still loses its secrets), after a leading
// "//", else at the start.
size_t AuthorityStart(std::string_view text) {
    const long after = AfterScheme(text);
    if (after > 0) return static_cast<size_t>(after);
    if (after < 0) return text.find("://") + 3;
    if (text.substr(0, 2) == "//") return 2;
    return 0;
}

}  // namespace

// --- Splitting ------------------------------------------------------------------------------

int Url_DefaultPort(const char* scheme) noexcept {
    CORE_CHECK_POINTER(scheme);
    static const struct {
        const char* scheme;
        int port;
    } kPorts[] = {{"http", 80}, {"https", 443}, {"ftp", 21}, {"telnet", 23}, {"shout", 8000}};
    for (const auto& row : kPorts) {
        if (Text_EqualNoCase(scheme, row.scheme)) return row.port;
    }
    // 0 for any other scheme, including an empty one, so Url_Split leaves the port of such a URL
    // at 0 unless one is given.
    return 0;
}

int Url_Split(const char* url, UrlParts* parts) noexcept {
    CORE_CHECK_POINTER(url);
    CORE_CHECK_POINTER(parts);
    // parts is zeroed here and again on each failure, so a caller never sees a half-filled split.
    std::memset(parts, 0, sizeof *parts);
    if (Oversized(url)) return 0;
    const std::string_view text(url);
    const long after = AfterScheme(text);
    // A malformed scheme is refused outright. Without "://" start stays 0 and the text up to the
    // first '/', '?' or '#' is taken as the authority, so "h/x" has host "h".
    if (after < 0) return 0;
    size_t start = 0;
    if (after > 0) {
        start = static_cast<size_t>(after);
        FitInto(text.substr(0, start - 3), parts->scheme, sizeof parts->scheme);
    }
    const size_t authorityEnd = AuthorityEnd(text, start);
    std::string_view authority = text.substr(start, authorityEnd - start);
    for (unsigned char c : authority) {
        // Blanks, control bytes, DEL and '\' anywhere in the authority refuse the whole URL;
        // non-ASCII bytes are allowed.
        if (c <= 0x20 || c == 0x7F || c == '\\') {
            std::memset(parts, 0, sizeof *parts);
            return 0;
        }
    }
    bool ok = true;
    // Example: "user:pa:ss@h" splits at the last '@' and the first ':', giving user "user" and
    // password "pa:ss"; user-info without ':' sets only the user.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const size_t colon = info.find(':');
        ok = ok && FitInto(info.substr(0, colon), parts->user, sizeof parts->user);
        if (colon != std::string_view::npos) {
            ok = ok && FitInto(info.substr(colon + 1), parts->password, sizeof parts->password);
        }
        parts->hasUserInfo = 1;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasColon = false;
    // A bracketed host keeps its brackets, and after ']' only the end or ':' and a port may
    // follow: "[::1]:8080" gives host "[::1]" and port 8080, while "[::1]x" fails.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) ok = false;
        else {
            host = authority.substr(0, close + 1);
            const std::string_view rest = authority.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') ok = false;
                port = rest.substr(1);
                hasColon = true;
            }
        }
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            hasColon = true;
        }
    }
    ok = ok && FitInto(host, parts->host, sizeof parts->host);
    // An empty port after a colon, as in "h:/", counts as no port and takes the scheme's default.
    if (hasColon && !port.empty()) {
        long value = 0;
        for (unsigned char c : port) {
            // The test before each digit keeps the value below 655360, so a long port cannot
            // overflow. Example: "65536" builds 65536 and fails the range test below, and "0"
            // fails as well.
            if (!IsDigit(c) || value > 65535) {
                ok = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) ok = false;
        parts->port = static_cast<int>(value);
        parts->hasPort = 1;
    } else {
        parts->port = Url_DefaultPort(parts->scheme);
    }
    // Path, file, query.
    size_t pathEnd = text.find_first_of("?#", authorityEnd);
    if (pathEnd == std::string_view::npos) pathEnd = text.size();
    const std::string_view path = text.substr(authorityEnd, pathEnd - authorityEnd);
    // A non-empty path here always starts with '/': "/a/b.html" gives path "/a/" and file
    // "b.html", and "/a/" gives an empty file.
    if (!path.empty()) {
        const size_t slash = path.rfind('/');
        ok = ok && FitInto(path.substr(0, slash + 1), parts->path, sizeof parts->path);
        ok = ok && FitInto(path.substr(slash + 1), parts->file, sizeof parts->file);
    }
    // The query is stored without its '?' and stops before any '#'; hasQuery is set even for an
    // empty query, and the fragment is never stored.
    if (pathEnd < text.size() && text[pathEnd] == '?') {
        size_t queryEnd = text.find('#', pathEnd);
        if (queryEnd == std::string_view::npos) queryEnd = text.size();
        ok = ok && FitInto(text.substr(pathEnd + 1, queryEnd - pathEnd - 1), parts->query, sizeof parts->query);
        parts->hasQuery = 1;
    }
    if (!ok) {
        std::memset(parts, 0, sizeof *parts);
        return 0;
    }
    return 1;
}

int Socket_ParseUrl(const char* url, char* scheme, int schemeSize, char* host, int hostSize, int* port,
                    char* path, int pathSize, char* file, int fileSize, char* user, int userSize,
                    char* password, int passwordSize) noexcept {
    CORE_CHECK_POINTER(url);
    CORE_CHECK_POINTER(port);
    // On failure parts is all zero, so each requested field is copied from a cleared one and port
    // becomes 0.
    UrlParts* parts = static_cast<UrlParts*>(MEMORY_ALLOC(sizeof(UrlParts)));
    const int ok = Url_Split(url, parts);
    struct Field {
        char* dst;
        int room;
        const char* src;
    } fields[] = {{scheme, schemeSize, parts->scheme}, {host, hostSize, parts->host},
                  {path, pathSize, parts->path},       {file, fileSize, parts->file},
                  {user, userSize, parts->user},       {password, passwordSize, parts->password}};
    for (const Field& f : fields) {
        // A null destination or a size of 0 or less skips that field.
        if (f.dst && f.room > 0) Text_Copy(f.dst, f.src, f.room);
    }
    *port = parts->port;
    MEMORY_FREE(parts, sizeof(UrlParts));
    return ok;
}

// --- Normalising and resolving ---------------------------------------------------------------

void Url_Normalize(char* url) noexcept {
    CORE_CHECK_POINTER(url);
    const std::string out = Normalize(url);
    // Never longer than the input: removing dot segments only shortens the path.
    std::memcpy(url, out.data(), out.size());
    url[out.size()] = 0;
}

int Url_ResolveReference(const char* base, const char* reference, char* out, int size) noexcept {
    CORE_CHECK_POINTER(base);
    CORE_CHECK_POINTER(reference);
    CORE_CHECK_POINTER(out);
    if (size > 0) out[0] = 0;
    // The base must be short enough and free of control characters; the reference is only
    // length-checked, since cleaning cuts it at the first control character.
    if (!UsableBase(base) || Oversized(reference)) return 0;
    std::string result;
    if (!Resolve(base, CleanReference(reference), result, nullptr)) return 0;
    // Resolution can lengthen the text past URL_ROOM, and a result with an authority that
    // Url_Split refuses, such as one with a bad port, also gives 0.
    if (result.size() >= static_cast<size_t>(URL_ROOM) || !Splits(result)) return 0;
    return CopyOut(result, out, size) ? 1 : 0;
}

int Url_GetDirectory(const char* url, char* base, int baseSize, char* document, int documentSize) noexcept {
    CORE_CHECK_POINTER(url);
    CORE_CHECK_POINTER(base);
    if (baseSize > 0) base[0] = 0;
    if (document && documentSize > 0) document[0] = 0;
    if (Oversized(url)) return 0;
    std::string dir, doc;
    std::string_view authority;
    // Both outputs are all or nothing: when the document does not fit, the base already written is
    // emptied again.
    if (!Directory(url, &dir, &doc, &authority) || !CopyOut(dir, base, baseSize)) return 0;
    if (document && !CopyOut(doc, document, documentSize)) {
        if (baseSize > 0) base[0] = 0;
        return 0;
    }
    return 1;
}

int Url_DropUserInfo(char* url) noexcept {
    CORE_CHECK_POINTER(url);
    const std::string_view text(url);
    const size_t start = AuthorityStart(text);
    const size_t end = AuthorityEnd(text, start);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return 0;
    std::memmove(url + start, url + start + at + 1, text.size() - (start + at + 1) + 1);
    return 1;
}

int Url_PrepareHttp(const char* text, char* out, int size, UrlParts* parts) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(out);
    CORE_CHECK_POINTER(parts);
    std::memset(parts, 0, sizeof *parts);
    if (size > 0) out[0] = 0;
    std::string url(text);
    const size_t stop = url.find_first_of("?#");
    // Backslashes only up to the first '?' or '#' become '/'; when neither is present stop is npos
    // and the whole text is converted.
    for (size_t i = 0; i < url.size() && i < stop; ++i) {
        if (url[i] == '\\') url[i] = '/';
    }
    bool ok = url.size() < static_cast<size_t>(URL_ROOM) && Url_Split(url.c_str(), parts);
    if (ok && parts->scheme[0] == 0) {
        url.insert(0, "http://");
        ok = url.size() < static_cast<size_t>(URL_ROOM) && Url_Split(url.c_str(), parts);
    }
    if (ok) {
        // User-info is dropped and dot segments removed before the last split, so parts describe
        // the URL written out; a split without a host counts as a failure.
        url = Normalize(DropUserInfo(url));
        ok = Url_Split(url.c_str(), parts) && parts->host[0];
    }
    if (!ok) std::memset(parts, 0, sizeof *parts);
    // The text as far as it was prepared stays readable, cut to the room.
    if (size > 0) {
        // Example: a 30-character url with size 10 gives its first 9 characters and a return of 0.
        const size_t n = url.size() < static_cast<size_t>(size) ? url.size() : static_cast<size_t>(size) - 1;
        std::memcpy(out, url.data(), n);
        out[n] = 0;
        if (n < url.size()) ok = false;
    }
    return ok ? 1 : 0;
}

// --- Percent-encoding ------------------------------------------------------------------------

int Url_EncodeBytes(const void* bytes, int length, char* out, int size) noexcept {
    CORE_CHECK_POINTER(out);
    if (size < 1) return 0;
    CORE_ASSERT(bytes || length <= 0, "Encoding %d bytes from nowhere\n", length);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    int n = 0;
    out[0] = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = b[i];
        // Letters, digits, '*', '-', '.', '_' and '@' are kept and a blank becomes '+'; every
        // other byte takes three characters.
        const bool keep = c == '*' || c == '-' || c == '.' || IsDigit(c) || (c >= '@' && c <= 'Z') || c == '_' ||
                          (c >= 'a' && c <= 'z');
        if (c == ' ' || keep) {
            // Each write checks room for itself plus the terminator; when the buffer is full the
            // call returns 0 with out holding the characters completed so far.
            if (n + 1 >= size) return 0;
            out[n++] = c == ' ' ? '+' : static_cast<char>(c);
        } else {
            if (n + 3 >= size) return 0;
            out[n++] = '%';
            out[n++] = NET_HEX_DIGITS[c >> 4];
            out[n++] = NET_HEX_DIGITS[c & 15];
        }
        out[n] = 0;
    }
    return 1;
}

int Url_EscapeSpaces(const char* text, char* out, int size) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(out);
    std::string result;
    AppendSpacesEscaped(result, text);
    return CopyOut(result, out, size) ? 1 : 0;
}


int Url_EscapeSegment(const char* name, char* out, int size) noexcept {
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(out);
    std::string text;
    AppendSegment(text, name);
    return CopyOut(text, out, size) ? 1 : 0;
}

int Url_EscapePath(const char* path, char* out, int size) noexcept {
    CORE_CHECK_POINTER(path);
    CORE_CHECK_POINTER(out);
    std::string text;
    const std::string_view p(path);
    size_t i = 0;
    while (true) {
        // Both '/' and '\' separate segments and come out as '/', while each segment is escaped:
        // "a b\c" gives "a%20b/c".
        const size_t sep = p.find_first_of("/\\", i);
        AppendSegment(text, p.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i));
        if (sep == std::string_view::npos) break;
        text += '/';
        i = sep + 1;
    }
    return CopyOut(text, out, size) ? 1 : 0;
}

int Url_GetRequestTarget(const char* url, char* out, int size) noexcept {
    CORE_CHECK_POINTER(url);
    CORE_CHECK_POINTER(out);
    if (size > 0) out[0] = 0;
    if (Oversized(url)) return 0;
    const std::string_view text(url);
    const long after = AfterScheme(text);
    if (after < 0) return 0;
    size_t start;
    if (after > 0) {
        start = AuthorityEnd(text, static_cast<size_t>(after));
    } else if (!text.empty() && text[0] == '/' && text.substr(0, 2) != "//") {
        start = 0;
    } else {
        // A text that is neither absolute, network-path nor rooted is read as starting with an
        // authority, so "h/x" gives "/x".
        start = AuthorityEnd(text, text.substr(0, 2) == "//" ? 2 : 0);
    }
    size_t end = text.find('#', start);
    if (end == std::string_view::npos) end = text.size();
    std::string target;
    if (start == end || text[start] != '/') target = "/";
    target += EscapeForRequest(text.substr(start, end - start));
    return CopyOut(target, out, size) ? 1 : 0;
}

int Url_EscapeForRequest(const char* url, char* out, int size) noexcept {
    CORE_CHECK_POINTER(url);
    CORE_CHECK_POINTER(out);
    if (size > 0) out[0] = 0;
    if (Oversized(url)) return 0;
    std::string_view text(url);
    // The fragment is cut before escaping, so it never reaches a request.
    text = text.substr(0, text.find('#'));
    return CopyOut(EscapeForRequest(text), out, size) ? 1 : 0;
}

int Url_Decode(const char* text, char* out, int size) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(out);
    std::string result;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Only a '%' followed by two hex digits is decoded; "%zz" and a lone '%' are copied as
        // they are, and '+' stays '+'.
        if (c == '%' && IsHex(static_cast<unsigned char>(p[1])) && IsHex(static_cast<unsigned char>(p[2]))) {
            const int value = NetUtil_HexValue(static_cast<unsigned char>(p[1])) * 16 +
                              NetUtil_HexValue(static_cast<unsigned char>(p[2]));
            // Decoding stops at "%00", since a zero byte would end the C string anyway; the text
            // decoded before it is returned.
            if (value == 0) break;
            result += static_cast<char>(value);
            p += 2;
        } else {
            result += static_cast<char>(c);
        }
    }
    return CopyOut(result, out, size) ? 1 : 0;
}

// --- The resolver object ---------------------------------------------------------------------

int Url_Create(Url** url) noexcept {
    CORE_CHECK_POINTER(url);
    *url = MEMORY_NEW(Url, UrlClass);
    return 1;
}

void Url_Delete(Url** url) noexcept {
    CORE_CHECK_POINTER(url);
    if (!*url) return;
    CORE_CHECK_CLASS(*url, UrlClass);
    MEMORY_FREE(*url, sizeof(Url));
}

void Url_SetVerbose(Url* url, int on) noexcept {
    CORE_CHECK_CLASS(url, UrlClass);
    url->verbose = on ? 1 : 0;
}

int Url_SetBase(Url* url, const char* base) noexcept {
    CORE_CHECK_CLASS(url, UrlClass);
    CORE_CHECK_POINTER(base);
    url->hasBase = 0;
    // Every field is emptied first, so a failing call leaves no usable base and Url_Resolve then
    // returns 0.
    url->base[0] = url->document[0] = url->host[0] = 0;
    if (!UsableBase(base)) return 0;
    std::string dir, document;
    std::string_view authority;
    if (!Directory(base, &dir, &document, &authority) || !CopyOut(dir, url->base, sizeof url->base) ||
        !CopyOut(document, url->document, sizeof url->document) || !FitInto(authority, url->host, sizeof url->host)) {
        url->base[0] = url->document[0] = url->host[0] = 0;
        return 0;
    }
    url->hasBase = 1;
    if (url->verbose) {
        Debug_Print("Base [%s][%s] (%s)\n", url->base, url->document, url->host);
    }
    return 1;
}

int Url_GetBase(const Url* url, char* out, int size) noexcept {
    CORE_CHECK_CLASS(url, UrlClass);
    CORE_CHECK_POINTER(out);
    return Text_Copy(out, url->base, size);
}

int Url_Resolve(Url* url, const char* reference, char* out, int size) noexcept {
    CORE_CHECK_CLASS(url, UrlClass);
    CORE_CHECK_POINTER(reference);
    CORE_CHECK_POINTER(out);
    if (size > 0) out[0] = 0;
    if (url->verbose) Debug_Print("In URL     : %s\n", reference);
    if (!url->hasBase || Oversized(reference)) return 0;
    std::string_view ref(reference);
    while (!ref.empty() && (ref[0] == ' ' || ref[0] == '\t')) ref.remove_prefix(1);
    if (Text_StartsWithNoCase(std::string(ref).c_str(), "javascript:")) return 0;
    // The reference ends at the first quote or angle bracket: a.html">b resolves as a.html.
    ref = ref.substr(0, ref.find_first_of("\"'<>"));
    std::string cleaned = CleanReference(ref);
    // Runs of '/' in the path become one, except the "//" that opens an authority.
    {
        size_t keepUntil = 0;
        const size_t schemeLength = SchemeLength(cleaned);
        // keepUntil covers the "//" that opens an authority, after a scheme or at the start, so it
        // is never collapsed.
        if (schemeLength > 0 && cleaned.compare(schemeLength + 1, 2, "//") == 0) {
            keepUntil = schemeLength + 3;
        } else if (cleaned.compare(0, 2, "//") == 0) {
            keepUntil = 2;
        }
        size_t queryStart = cleaned.find('?');
        if (queryStart == std::string::npos) queryStart = cleaned.size();
        std::string collapsed(cleaned.substr(0, keepUntil));
        for (size_t i = keepUntil; i < queryStart; ++i) {
            if (cleaned[i] == '/' && !collapsed.empty() && collapsed.back() == '/' && collapsed.size() > keepUntil) continue;
            collapsed += cleaned[i];
        }
        collapsed.append(cleaned.substr(queryStart));
        cleaned.swap(collapsed);
    }
    // The base is rebuilt from the stored directory and document; Url_SetBase dropped its query,
    // so an empty reference resolves to the base without a query.
    std::string full(url->base);
    full += url->document;
    std::string result;
    RefKind kind = RefKind::Relative;
    if (!Resolve(full, cleaned, result, &kind)) return 0;
    if (result.size() >= static_cast<size_t>(URL_ROOM) || !Splits(result) || !CopyOut(result, out, size)) return 0;
    if (url->verbose) {
        // The log label marks the reference kind: c for one passed through untouched, a for
        // absolute, b for one resolved against the base.
        const char label = kind == RefKind::Complete ? 'c' : kind == RefKind::Absolute ? 'a' : 'b';
        Debug_Print("Out URL (%c): %s\n", label, out);
    }
    return 1;
}
