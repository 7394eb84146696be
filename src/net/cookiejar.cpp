// Cookies set by servers, in a list of pooled records in the order they were first set.
#include "net/cookiejar.h"

#include <cstring>

#include "net/netutil.h"
#include "runtime/memory.h"
#include "runtime/text.h"

extern const char CookieJarClass[] = "cookiejar";
static const char* const kCoreSource = CookieJarClass;

namespace {

// One stored cookie. Records form a singly linked list through next and are allocated from the
// jar's pool.
struct CookieRecord {
    char name[COOKIE_NAME_ROOM];
    char value[COOKIE_VALUE_ROOM];
    char path[COOKIE_NAME_ROOM];
    char domain[COOKIE_NAME_ROOM];
    int secure;
    CookieRecord* next;
};

// The text from b to e with blanks trimmed, when it fits the room.
bool CopyTrimmed(const char* b, const char* e, char* out, int room) {
    while (b < e && NetUtil_IsBlank(*b)) ++b;
    while (e > b && NetUtil_IsBlank(e[-1])) --e;
    // Fails when the trimmed text and its terminator would not fit. With room 512 at most 511
    // characters are accepted. Callers either refuse the cookie or clear the field.
    if (e - b >= room) return false;
    std::memcpy(out, b, static_cast<size_t>(e - b));
    out[e - b] = 0;
    return true;
}

}  // namespace

// first heads the list, and new records are appended at its tail. count tracks the list length and
// is compared against COOKIE_JAR_CAPACITY; pool supplies every record.
struct CookieJar {
    ClassHandle classHandle;
    int verbose;
    int count;
    CookieRecord* first;
    Pool* pool;
};
CORE_TAG_FIRST(CookieJar);

int CookieJar_Create(CookieJar** jar) noexcept {
    CORE_CHECK_POINTER(jar);
    CookieJar* j = MEMORY_NEW(CookieJar, CookieJarClass);
    Pool_Create(&j->pool, kCoreSource, __LINE__);
    // The pool hands out fixed-size members the size of one CookieRecord, 10 to a chunk.
    Pool_SetMemberSize(j->pool, static_cast<int>(sizeof(CookieRecord)));
    Pool_SetChunkCount(j->pool, 10);
    *jar = j;
    return 1;
}

void CookieJar_Delete(CookieJar** jar) noexcept {
    CORE_CHECK_POINTER(jar);
    CookieJar* j = *jar;
    if (!j) return;
    CORE_CHECK_CLASS(j, CookieJarClass);
    // Every record goes back to the pool before the pool itself is deleted.
    while (j->first) {
        CookieRecord* next = j->first->next;
        POOL_FREE(j->pool, j->first, static_cast<int>(sizeof(CookieRecord)));
        j->first = next;
    }
    Pool_Delete(&j->pool);
    MEMORY_FREE(j, static_cast<int64_t>(sizeof(CookieJar)));
    *jar = nullptr;
}

void CookieJar_SetVerbose(CookieJar* jar, int verbose) noexcept {
    CORE_CHECK_CLASS(jar, CookieJarClass);
    jar->verbose = verbose ? 1 : 0;
}

int CookieJar_DomainMatches(const char* host, const char* domain) noexcept {
    CORE_CHECK_POINTER(host);
    CORE_CHECK_POINTER(domain);
    // An empty domain matches every host.
    if (!domain[0]) return 1;
    if (Text_EqualNoCase(host, domain)) return 1;
    const int hl = Text_Length(host), dl = Text_Length(domain);
    // The domain must be a suffix of the host with a dot just before it. For "a.example.com" (13)
    // and "example.com" (11), host[1] is '.', so it matches. For "badexample.com" (14), host[2] is
    // 'd', so it does not.
    return hl > dl && host[hl - dl - 1] == '.' && Text_EqualNoCase(host + hl - dl, domain) ? 1 : 0;
}

int CookieJar_Take(CookieJar* jar, const char* host, const char* text, int length) noexcept {
    CORE_CHECK_CLASS(jar, CookieJarClass);
    CORE_CHECK_POINTER(host);
    CORE_CHECK_POINTER(text);
    char name[COOKIE_NAME_ROOM], value[COOKIE_VALUE_ROOM], path[COOKIE_NAME_ROOM], domain[COOKIE_NAME_ROOM];
    name[0] = value[0] = path[0] = domain[0] = 0;
    int secure = 0;
    // A length of zero or below makes the text empty; no byte of text is read.
    const char* end = text + (length > 0 ? length : 0);
    const char* p = text;
    const char* nameEnd = p;
    while (nameEnd < end && *nameEnd != ';' && *nameEnd != '=') ++nameEnd;
    if (!CopyTrimmed(p, nameEnd, name, COOKIE_NAME_ROOM) || !NetUtil_IsToken(name)) {
        Debug_Print("Cookie refused: bad or oversized name\n");
        return 0;
    }
    p = nameEnd;
    // The value is optional. Without an '=' it stays "".
    if (p < end && *p == '=') {
        const char* valueEnd = ++p;
        while (valueEnd < end && *valueEnd != ';') ++valueEnd;
        if (!CopyTrimmed(p, valueEnd, value, COOKIE_VALUE_ROOM) || !NetUtil_IsSafeValue(value)) {
            Debug_Print("Cookie refused: value too long or not safe [%s]\n", name);
            return 0;
        }
        p = valueEnd;
    }
    while (p < end) {
        // Steps over the ';' that ended the previous item.
        ++p;  // the ';'
        const char* itemEnd = p;
        while (itemEnd < end && *itemEnd != ';') ++itemEnd;
        const char* b = p;
        while (b < itemEnd && NetUtil_IsBlank(*b)) ++b;
        const char* eq = b;
        while (eq < itemEnd && *eq != '=') ++eq;
        const char* keyEnd = eq;
        while (keyEnd > b && NetUtil_IsBlank(keyEnd[-1])) --keyEnd;
        const int keyLength = static_cast<int>(keyEnd - b);
        // "secure" must be the whole key, while the domain and path keys are matched on their
        // first six or four letters and need an '='. A later item overwrites an earlier one, and
        // an oversized value clears the field.
        if (keyLength == 6 && Text_EqualNoCaseN(b, "secure", 6)) {
            secure = 1;
        } else if (keyLength >= 6 && Text_EqualNoCaseN(b, "domain", 6) && eq < itemEnd) {
            if (!CopyTrimmed(eq + 1, itemEnd, domain, COOKIE_NAME_ROOM)) domain[0] = 0;
        } else if (keyLength >= 4 && Text_EqualNoCaseN(b, "path", 4) && eq < itemEnd) {
            if (!CopyTrimmed(eq + 1, itemEnd, path, COOKIE_NAME_ROOM)) path[0] = 0;
        }
        p = itemEnd;
    }
    // The domain: the request host, or a domain the host lies under; anything else would
    // let one server set cookies for others.
    const char* d = domain[0] == '.' ? domain + 1 : domain;
    // The domain is compared and stored in lower case with any leading dot removed.
    char cleaned[COOKIE_NAME_ROOM];
    Text_Copy(cleaned, d, COOKIE_NAME_ROOM);
    Text_Lower(cleaned);
    // Without a domain the cookie is stored under the request host. Otherwise it is refused when
    // the domain does not cover the host, or when it differs from the host and has no dot. Host
    // "a.com" with domain "com" passes CookieJar_DomainMatches but is refused by the dot rule.
    if (!cleaned[0]) {
        Text_Copy(cleaned, host, COOKIE_NAME_ROOM);
    } else if (!CookieJar_DomainMatches(host, cleaned) ||
               (!Text_EqualNoCase(cleaned, host) && !Text_FindChar(cleaned, '.'))) {
        Debug_Print("Cookie refused: domain [%s] does not cover host [%s]\n", cleaned, host);
        return 0;
    }
    // Name and domain are compared without case. A match has its value, path and secure replaced
    // in place, keeping its list position and the count.
    for (CookieRecord* c = jar->first; c; c = c->next) {
        if (Text_EqualNoCase(c->name, name) && Text_EqualNoCase(c->domain, cleaned)) {
            Text_Copy(c->value, value, COOKIE_VALUE_ROOM);
            Text_Copy(c->path, path, COOKIE_NAME_ROOM);
            c->secure = secure;
            if (jar->verbose)
                Debug_Print("Cookie reset [%s][%d bytes](%s)(%s)[%d]\n", c->name, Text_Length(c->value), c->path,
                            c->domain, c->secure);
            return 1;
        }
    }
    // The capacity applies only to new cookies; replacing a held one always succeeds.
    if (jar->count >= COOKIE_JAR_CAPACITY) {
        Debug_Print("Cookie refused: %d cookies held already [%s]\n", jar->count, name);
        return 0;
    }
    CookieRecord* c = static_cast<CookieRecord*>(POOL_ALLOC(jar->pool, static_cast<int>(sizeof(CookieRecord))));
    Text_Copy(c->name, name, COOKIE_NAME_ROOM);
    Text_Copy(c->value, value, COOKIE_VALUE_ROOM);
    Text_Copy(c->path, path, COOKIE_NAME_ROOM);
    Text_Copy(c->domain, cleaned, COOKIE_NAME_ROOM);
    c->secure = secure;
    c->next = nullptr;
    // Walks to the tail so the list keeps the order in which cookies were first set.
    CookieRecord** tail = &jar->first;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
    jar->count++;
    // A cookie value is a session secret: the log shows its size only.
    if (jar->verbose)
        Debug_Print("Cookie set [%s][%d bytes](%s)(%s)[%d]\n", c->name, Text_Length(c->value), c->path, c->domain,
                    c->secure);
    return 1;
}

int CookieJar_AppendHeader(const CookieJar* jar, const char* host, std::string* out) noexcept {
    CORE_CHECK_CLASS(jar, CookieJarClass);
    CORE_CHECK_POINTER(host);
    CORE_CHECK_POINTER(out);
    int count = 0;
    // Names and values were checked when they were stored.
    for (const CookieRecord* c = jar->first; c; c = c->next) {
        // Secure cookies are never sent, and paths are not compared.
        if (c->secure || !CookieJar_DomainMatches(host, c->domain)) continue;
        // The "; " goes only between cookies appended by this call; nothing is put before the
        // first one even if out already holds text.
        if (count > 0) *out += "; ";
        *out += c->name;
        *out += '=';
        *out += c->value;
        ++count;
    }
    // When nothing applies, out is left unchanged and 0 is returned.
    return count;
}

int CookieJar_GetCount(const CookieJar* jar) noexcept {
    CORE_CHECK_CLASS(jar, CookieJarClass);
    return jar->count;
}
