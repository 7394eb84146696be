/*
 * Checks the URL routines declared in net/url.h through gtest tables that pair an input with the
 * expected return flag and outputs. The areas covered are splitting into parts, in-place
 * dot-segment normalization, resolving references against a base (both as a free function and
 * through a Url object that keeps a base), percent-escaping and decoding, preparing HTTP client
 * URLs, and dropping user-info. Most refusal rows also check that the output was emptied rather
 * than left half-filled. The verbose test sends log output through a hook into the global gLog and
 * must undo the hook and options before returning. A seeded random loop checks invariants that
 * must hold on any input.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/text.h"

namespace {

// Filled only while VerboseLines has the hook installed; that test clears it first so text from
// earlier runs cannot satisfy its searches.
std::string gLog;
// Appends each piece with no separator, so every expected log line must carry its own newline.
void Capture(const char* text) { gLog += text; }

// One row for Url_Split. When ok is 0, every string is expected to be empty and port to be 0, so a
// refused split must leave parts cleared.
struct SplitCase {
    const char* url;
    int ok;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    // When the URL gives no port, the expected value is the scheme's default: 80 for http, 443 for
    // HTTPS (the case of the scheme does not matter), 21 for ftp, 23 for telnet, 8000 for shout, 0
    // for gopher and 0 when there is no scheme.
    int port;
    // Runs up to and including the last '/'. The text after that slash goes to file, and the text
    // after '?' goes to query without the '?' and without any fragment.
    const char* path;
    const char* file;
    const char* query;
};

}  // namespace

TEST(UrlSplit, TableOfUrls) {
    const SplitCase cases[] = {
        {"http://u:p@h:81/a/b/f.txt", 1, "http", "u", "p", "h", 81, "/a/b/", "f.txt", ""},
        {"shout://radio/stream", 1, "shout", "", "", "radio", 8000, "/", "stream", ""},
        {"ftp://h/", 1, "ftp", "", "", "h", 21, "/", "", ""},
        {"telnet://h", 1, "telnet", "", "", "h", 23, "", "", ""},
        {"HTTPS://Example.COM/x?y=1#frag", 1, "HTTPS", "", "", "Example.COM", 443, "/", "x", "y=1"},
        {"gopher://h/", 1, "gopher", "", "", "h", 0, "/", "", ""},
        // The host ends at '?' and '#' as well as '/'.
        {"http://h?x=1", 1, "http", "", "", "h", 80, "", "", "x=1"},
        {"http://h#top", 1, "http", "", "", "h", 80, "", "", ""},
        // An empty port is the default; a port outside 1-65535 or not decimal is refused.
        {"http://h:/p", 1, "http", "", "", "h", 80, "/", "p", ""},
        {"http://h:65535/", 1, "http", "", "", "h", 65535, "/", "", ""},
        {"http://h:0/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h:65536/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h:99999999999999999999/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h:8a/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h:-1/", 0, "", "", "", "", 0, "", "", ""},
        // User-info ends at the last '@'; the password may hold '@' and ':'.
        {"http://us:p@ss:w@h/", 1, "http", "us", "p@ss:w", "h", 80, "/", "", ""},
        {"http://user@h:8080/a", 1, "http", "user", "", "h", 8080, "/", "a", ""},
        {"http://127.0.0.1:6881/announce?info_hash=%12", 1, "http", "", "", "127.0.0.1", 6881, "/", "announce",
         "info_hash=%12"},
        {"http://[::1]:8080/x", 1, "http", "", "", "[::1]", 8080, "/", "x", ""},
        {"http://[::1/x", 0, "", "", "", "", 0, "", "", ""},
        // "://" inside the query does not make a scheme.
        {"http://h/a?u=http://x/y", 1, "http", "", "", "h", 80, "/", "a", "u=http://x/y"},
        {"h/x?u=http://y", 1, "", "", "", "h", 0, "/", "x", "u=http://y"},
        {"host:81/a", 1, "", "", "", "host", 81, "/", "a", ""},
        {"/a/b?c", 1, "", "", "", "", 0, "/a/", "b", "c"},
        // A semicolon is an ordinary path character.
        {"http://h/d/f;v=1.txt", 1, "http", "", "", "h", 80, "/d/", "f;v=1.txt", ""},
        // Malformed: an over-long or invalid scheme, blanks or controls in the authority.
        {"abcdefghijk://h/", 0, "", "", "", "", 0, "", "", ""},
        {"1http://h/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h h/", 0, "", "", "", "", 0, "", "", ""},
        {"http://h\r\nX: y/", 0, "", "", "", "", 0, "", "", ""},
    };
    for (const SplitCase& c : cases) {
        // The table shares one block of checks, so the URL is added to every failure message to
        // show which row broke.
        SCOPED_TRACE(c.url);
        UrlParts parts;
        // ASSERT ends the test on a wrong return flag, so the field checks never run against a
        // parse that took the other branch.
        ASSERT_EQ(Url_Split(c.url, &parts), c.ok);
        EXPECT_STREQ(parts.scheme, c.scheme);
        EXPECT_STREQ(parts.user, c.user);
        EXPECT_STREQ(parts.password, c.password);
        EXPECT_STREQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_STREQ(parts.path, c.path);
        EXPECT_STREQ(parts.file, c.file);
        EXPECT_STREQ(parts.query, c.query);
    }
}

// The URL is longer than URL_ROOM and must be refused outright, not parsed from a truncated copy.
// A host of exactly URL_HOST_ROOM characters is refused as well, and parts.host is left empty.
TEST(UrlSplit, OversizedUrlIsRefusedNotCut) {
    std::string url = "http://h/" + std::string(URL_ROOM, 'a');
    UrlParts parts;
    EXPECT_EQ(Url_Split(url.c_str(), &parts), 0);
    std::string host = "http://" + std::string(URL_HOST_ROOM, 'h') + "/";
    EXPECT_EQ(Url_Split(host.c_str(), &parts), 0);
    EXPECT_STREQ(parts.host, "");
}

// Unlike Url_Split, this call truncates each part to its caller buffer. host[4] keeps 3 characters
// plus the terminator, so "host" becomes "hos" while the call still returns 1.
TEST(UrlSplit, ParseUrlFillsEachBufferAndCutsToItsSize) {
    char scheme[8], host[4], path[64], file[64], user[16], password[16];
    int port = -1;
    ASSERT_EQ(Socket_ParseUrl("http://u:p@host:81/a/b/f.txt", scheme, sizeof scheme, host, sizeof host, &port, path,
                              sizeof path, file, sizeof file, user, sizeof user, password, sizeof password),
              1);
    EXPECT_STREQ(scheme, "http");
    EXPECT_STREQ(host, "hos");  // cut to the caller's buffer
    EXPECT_EQ(port, 81);
    EXPECT_STREQ(path, "/a/b/");
    EXPECT_STREQ(file, "f.txt");
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(password, "p");

    // The port 70000 is above 65535, so the call is refused, host is emptied and port is reset
    // from 81 to 0. A null user or password buffer with size 0 is accepted.
    ASSERT_EQ(Socket_ParseUrl("http://h:70000/", scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path,
                              file, sizeof file, nullptr, 0, nullptr, 0),
              0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 0);
}

// Only the path loses "." and ".." segments. The query, fragment and names such as ".hidden",
// "..file" or "..." stay as they are. A ".." above the root is dropped, so "/a/b/../../../../x"
// ends as "/x".
TEST(UrlNormalize, DotSegmentsAndWhatStaysUntouched) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a/b/../c", "http://h/a/c"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/a/b/.", "http://h/a/b/"},
        {"http://h/../a", "http://h/a"},
        {"http://h/a/b/../../../../x", "http://h/x"},
        {"http://h/a/./b/./", "http://h/a/b/"},
        {"http://h/a/../b?x=/../y/./z", "http://h/b?x=/../y/./z"},
        {"http://h/a/..#x/../y", "http://h/#x/../y"},
        {"http://h/a;p/../b;q?r", "http://h/b;q?r"},
        {"http://h/.hidden/..file/...", "http://h/.hidden/..file/..."},
        {"http://h:81", "http://h:81"},
        {"http://h?a/../b", "http://h?a/../b"},
        {"/a/./b/../c", "/a/c"},
        {"host:81/a/../b", "host:81/b"},
    };
    for (const auto& c : cases) {
        char buffer[256];
        // Url_Normalize rewrites its argument in place, so each literal is first copied into a
        // writable buffer.
        Text_Copy(buffer, c.in, sizeof buffer);
        Url_Normalize(buffer);
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
}

// The base carries a file and a query. "?z" replaces only the query, "" returns the base
// unchanged, and fragments are always dropped. "//other" takes the base scheme and gets "/" as its
// path, and a scheme-less "host:port" is read as a host. Blanks inside a reference become %20
// while outer blanks are trimmed, and a backslash becomes '/' in the path but stays in the query.
TEST(UrlResolve, ReferencesAgainstABase) {
    const char* base = "http://h:8080/dir/doc.xml?q=1";
    const struct {
        const char* reference;
        const char* out;
    } cases[] = {
        {"/x", "http://h:8080/x"},
        {"y", "http://h:8080/dir/y"},
        {"../y", "http://h:8080/y"},
        {"../../../y", "http://h:8080/y"},
        {"./", "http://h:8080/dir/"},
        {"?z", "http://h:8080/dir/doc.xml?z"},
        {"", "http://h:8080/dir/doc.xml?q=1"},
        {"#frag", "http://h:8080/dir/doc.xml?q=1"},
        {"y#frag", "http://h:8080/dir/y"},
        {"//other/p", "http://other/p"},
        {"//other", "http://other/"},
        {"https://s/a/../b", "https://s/b"},
        {"HTTP://S", "HTTP://S/"},
        {"http://s?x", "http://s/?x"},
        // host:port without a scheme is a host, not a scheme.
        {"other:9000/p", "http://other:9000/p"},
        {"localhost:81", "http://localhost:81/"},
        // Blanks become %20 (a '+' would change the name), outer blanks go.
        {"a b.txt", "http://h:8080/dir/a%20b.txt"},
        {"  y  ", "http://h:8080/dir/y"},
        {"y?a b", "http://h:8080/dir/y?a%20b"},
        // A control character ends the reference: nothing after CR LF can travel on.
        {"y\r\nSet-Cookie: x=1", "http://h:8080/dir/y"},
        {"sub\\file?x\\y", "http://h:8080/dir/sub/file?x\\y"},
        // User-info never travels on.
        {"http://user:pw@evil/p", "http://evil/p"},
        {"//user@other/p", "http://other/p"},
        {"mailto:x@y", "mailto:x@y"},
        {"y;type=a", "http://h:8080/dir/y;type=a"},
    };
    for (const auto& c : cases) {
        char out[256];
        ASSERT_EQ(Url_ResolveReference(base, c.reference, out, sizeof out), 1) << c.reference;
        EXPECT_STREQ(out, c.out) << c.reference;
    }
}

// An unknown scheme such as "g:h" is returned as given. "http:g" is also kept as given rather than
// being merged with the base path.
TEST(UrlResolve, ReferenceResolutionExamples) {
    // The normal and abnormal examples of the URI standard, with our two differences:
    // fragments are dropped, and an empty path after a host becomes "/".
    const char* base = "http://a/b/c/d;p?q";
    const struct {
        const char* reference;
        const char* out;
    } cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"http:g", "http:g"},
    };
    for (const auto& c : cases) {
        char out[256];
        ASSERT_EQ(Url_ResolveReference(base, c.reference, out, sizeof out), 1) << c.reference;
        EXPECT_STREQ(out, c.out) << c.reference;
    }
}

// A base must be absolute. "h:81/dir/" works as a reference but is refused as a base because it
// has no scheme.
TEST(UrlResolve, RefusalsAndLimits) {
    char out[64];
    EXPECT_EQ(Url_ResolveReference("/not/absolute", "x", out, sizeof out), 0);
    EXPECT_EQ(Url_ResolveReference("h:81/dir/", "x", out, sizeof out), 0);
    // A result that does not fit is refused, never cut.
    EXPECT_EQ(Url_ResolveReference("http://h/", std::string(80, 'x').c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    const std::string longRef(URL_ROOM, 'x');
    // The buffer is four times URL_ROOM, yet a reference of URL_ROOM characters is still refused,
    // so there is a length limit apart from the size of the output buffer.
    std::vector<char> big(4 * URL_ROOM);
    EXPECT_EQ(Url_ResolveReference("http://h/", longRef.c_str(), big.data(), static_cast<int>(big.size())), 0);
    // Base with user-info: the result carries none.
    ASSERT_EQ(Url_ResolveReference("http://u:p@h/a/", "b", out, sizeof out), 1);
    EXPECT_STREQ(out, "http://h/a/b");
    // A result that names no server, and a base that would pass control characters on.
    const struct {
        const char* base;
        const char* reference;
    } refused[] = {
        {"http://h/", "http://h:0/x"},
        {"http://h:99999/a/", "b"},
        {"http://h/", "http:xhttp://other/"},
        {"http://h/a\x01b/", "c"},
        {"http://h/a\x7F/", ""},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Url_ResolveReference(c.base, c.reference, out, sizeof out), 0) << c.base << " + " << c.reference;
        EXPECT_STREQ(out, "");
    }
    Url* url = nullptr;
    Url_Create(&url);
    // Url_SetBase applies the same control-byte refusal; here the byte is 0x1B.
    EXPECT_EQ(Url_SetBase(url, "http://dev/\x1b[2Jdesc.xml"), 0);
    Url_Delete(&url);
}

// Url_Create allocates through the pointer, and Url_Resolve refuses until a base with a scheme is
// set. Url_GetBase reports only the directory, yet "?q" resolves to desc.xml, so the object keeps
// the document name as well. In the path, a '"' ends the reference and runs of '/' collapse to
// one, while the query keeps them. A javascript scheme is refused even with a leading blank or
// mixed case, and a urn passes through.
TEST(UrlResolver, DeviceReferences) {
    Url* url = nullptr;
    Url_Create(&url);
    char out[256];
    EXPECT_EQ(Url_Resolve(url, "/x", out, sizeof out), 0);  // no base yet
    EXPECT_EQ(Url_SetBase(url, "no-scheme/desc.xml"), 0);
    ASSERT_EQ(Url_SetBase(url, "http://192.168.1.1:5000/root/desc.xml?v=2"), 1);
    Url_GetBase(url, out, sizeof out);
    EXPECT_STREQ(out, "http://192.168.1.1:5000/root/");

    const struct {
        const char* reference;
        int ok;
        const char* out;
    } cases[] = {
        {"/ctl/IPConn", 1, "http://192.168.1.1:5000/ctl/IPConn"},
        {"ctl", 1, "http://192.168.1.1:5000/root/ctl"},
        {"?q", 1, "http://192.168.1.1:5000/root/desc.xml?q"},
        {"//h/p", 1, "http://h/p"},
        {"a b", 1, "http://192.168.1.1:5000/root/a%20b"},
        {"p#frag", 1, "http://192.168.1.1:5000/root/p"},
        {"ctl\"><script>", 1, "http://192.168.1.1:5000/root/ctl"},
        {"x//y///z?a//b", 1, "http://192.168.1.1:5000/root/x/y/z?a//b"},
        {"http://h//a//b", 1, "http://h/a/b"},
        {"javascript:alert(1)", 0, ""},
        {" JavaScript:x", 0, ""},
        {"urn:schemas-upnp-org:service:WANIPConnection:1", 1, "urn:schemas-upnp-org:service:WANIPConnection:1"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Url_Resolve(url, c.reference, out, sizeof out), c.ok) << c.reference;
        EXPECT_STREQ(out, c.out) << c.reference;
    }
    Url_Delete(&url);
    // Url_Delete frees the object and nulls the caller's pointer.
    EXPECT_EQ(url, nullptr);
}

TEST(UrlResolver, VerboseLines) {
    gLog.clear();
    Debug_SetOutputHook(Capture);
    // With LOG_EXTERNAL set, log text goes to the hook installed just before.
    Debug_SetOptions(nullptr, LOG_EXTERNAL);
    Url* url = nullptr;
    Url_Create(&url);
    Url_SetVerbose(url, 1);
    Url_SetBase(url, "http://gw:80/d.xml");
    char out[128];
    Url_Resolve(url, "c", out, sizeof out);
    Url_Resolve(url, "//x/y", out, sizeof out);
    Url_Resolve(url, "urn:a", out, sizeof out);
    Url_Delete(&url);
    // Options are reset and the hook removed before any check can fail, so later tests do not
    // append to gLog.
    Debug_SetOptions(nullptr, 0);
    Debug_SetOutputHook(nullptr);
    // The base line shows the directory, the document and host:port. The out lines are tagged (b)
    // for the relative "c", (a) for the network-path "//x/y" and (c) for the scheme-only "urn:a".
    EXPECT_NE(gLog.find("Base [http://gw:80/][d.xml] (gw:80)\n"), std::string::npos) << gLog;
    EXPECT_NE(gLog.find("In URL     : c\n"), std::string::npos) << gLog;
    EXPECT_NE(gLog.find("Out URL (b): http://gw:80/c\n"), std::string::npos) << gLog;
    EXPECT_NE(gLog.find("Out URL (a): http://x/y\n"), std::string::npos) << gLog;
    EXPECT_NE(gLog.find("Out URL (c): urn:a\n"), std::string::npos) << gLog;
}

// Url_EscapeSegment escapes '/', '#', '?', '%', ';', '+', blanks and bytes of 0x80 or above as
// uppercase %XX. It keeps the unreserved characters and "!$&'()*,=:@".
TEST(UrlEscape, SegmentsPathsAndRequestTargets) {
    char out[256];
    ASSERT_EQ(Url_EscapeSegment("a b#?%;+/\xC3\xA9.txt", out, sizeof out), 1);
    EXPECT_STREQ(out, "a%20b%23%3F%25%3B%2B%2F%C3%A9.txt");
    ASSERT_EQ(Url_EscapeSegment("Keep-these_~.!$&'()*,=:@", out, sizeof out), 1);
    EXPECT_STREQ(out, "Keep-these_~.!$&'()*,=:@");
    // Url_EscapePath turns a backslash into '/' and keeps '/', but it escapes '?'.
    ASSERT_EQ(Url_EscapePath("dir\\sub/file name?.txt", out, sizeof out), 1);
    EXPECT_STREQ(out, "dir/sub/file%20name%3F.txt");

    const struct {
        const char* url;
        const char* target;
    } targets[] = {
        {"http://h:81/a b/c?d e#f", "/a%20b/c?d%20e"},
        {"http://h", "/"},
        {"http://h?x", "/?x"},
        {"http://h/%41%zz%", "/%41%25zz%25"},
        {"http://h/a\r\nHost: evil", "/a%0D%0AHost:%20evil"},
        {"http://h/\xC3\xA9t\xC3\xA9.bin", "/%C3%A9t%C3%A9.bin"},
        {"http://h/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/plain/path?q=1", "/plain/path?q=1"},
        {"h:81/x", "/x"},
    };
    for (const auto& t : targets) {
        ASSERT_EQ(Url_GetRequestTarget(t.url, out, sizeof out), 1) << t.url;
        EXPECT_STREQ(out, t.target) << t.url;
    }
    // Keeps the scheme and host, escapes '"' and the blank, and drops the fragment.
    ASSERT_EQ(Url_EscapeForRequest("http://h/a\"b c#frag", out, sizeof out), 1);
    EXPECT_STREQ(out, "http://h/a%22b%20c");

    // "a%20b%20c" needs 10 bytes but only 6 are given, so the call is refused and the buffer
    // emptied.
    char small[6];
    EXPECT_EQ(Url_EscapeSegment("a b c", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST(UrlEscape, DecodeKeepsInvalidSequences) {
    char out[64];
    // '+' stays '+', so this is not form decoding. "%zz" and the trailing "%4" are copied
    // unchanged.
    ASSERT_EQ(Url_Decode("a%20b%2Fc+d%zz%4", out, sizeof out), 1);
    EXPECT_STREQ(out, "a b/c+d%zz%4");
    // A decoded 0x00 byte ends the output string, so only "x" is seen.
    ASSERT_EQ(Url_Decode("x%00y", out, sizeof out), 1);
    EXPECT_STREQ(out, "x");
    // Escaping then decoding gives the name back.
    const char* name = "r\xC3\xA9sum\xC3\xA9 #1?;+%.pdf";
    char escaped[128];
    ASSERT_EQ(Url_EscapeSegment(name, escaped, sizeof escaped), 1);
    ASSERT_EQ(Url_Decode(escaped, out, sizeof out), 1);
    EXPECT_STREQ(out, name);
}

TEST(UrlKeeping, HttpClientUrlsDirectoriesAndUserInfo) {
    // What the HTTP client keeps for a text it is given.
    const struct {
        const char* text;
        int ok;
        const char* kept;
        const char* directory;
    } cases[] = {
        {"Example.COM:8080/dir/My%20File?x=1", 1, "http://Example.COM:8080/dir/My%20File?x=1",
         "http://Example.COM:8080/dir/"},
        {"http://u:p@h/a/./b/../c.txt#f", 1, "http://h/a/c.txt#f", "http://h/a/"},
        {"http://h\\dir\\f?q=\\x", 1, "http://h/dir/f?q=\\x", "http://h/dir/"},
        {"http://h", 1, "http://h", "http://h/"},
        {"http://h?x/y", 1, "http://h?x/y", "http://h/"},
        {"//h/x", 0, "http:////h/x", ""},  // no host where Url_Split looks for it
        {"http://h:99999/", 0, "http://h:99999/", ""},
        {"toolongscheme://h/", 0, "toolongscheme://h/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char kept[URL_ROOM], directory[URL_ROOM], document[URL_ROOM];
        UrlParts parts;
        EXPECT_EQ(Url_PrepareHttp(c.text, kept, sizeof kept, &parts), c.ok);
        EXPECT_STREQ(kept, c.kept);
        if (c.ok) {
            EXPECT_EQ(parts.hasUserInfo, 0);
            EXPECT_EQ(Url_GetDirectory(kept, directory, sizeof directory, document, sizeof document), 1);
            EXPECT_STREQ(directory, c.directory);
        }
    }
    char small[8];
    UrlParts parts;
    // A result that would be truncated is refused.
    EXPECT_EQ(Url_PrepareHttp("http://host/long/path", small, sizeof small, &parts), 0) << "cut is refused";
    // A URL without a scheme has no directory, and the output is emptied. The document buffer may
    // be null with size 0.
    EXPECT_EQ(Url_GetDirectory("relative/path", small, sizeof small, nullptr, 0), 0);
    EXPECT_STREQ(small, "");

    // User-info goes wherever the authority is, and nowhere else.
    const struct {
        const char* in;
        int removed;
        const char* out;
    } infos[] = {
        {"http://user:pw@proxy:8080/x", 1, "http://proxy:8080/x"},
        {"user:pw@proxy:8080", 1, "proxy:8080"},  // a proxy given without a scheme
        {"//a@b@host/p", 1, "//host/p"},
        {"1http://user:pw@h/", 1, "1http://h/"},  // a malformed scheme still loses its secret
        {"http://h/path@x", 0, "http://h/path@x"},
        {"http://h?mail=a@b", 0, "http://h?mail=a@b"},
    };
    for (const auto& c : infos) {
        char text[64];
        Text_Copy(text, c.in, sizeof text);
        EXPECT_EQ(Url_DropUserInfo(text), c.removed) << c.in;
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

// The seed is fixed at 12345, so any failing text recurs on every run.
TEST(UrlHostile, RandomTextsNeverBreakTheParsers) {
    // Short texts built from the characters that steer the parsers.
    const std::string alphabet = "htp:/?#@[]%.;\\ \r\"'<>ab1:8/.";
    std::mt19937 random(12345);
    char out[URL_ROOM];
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        if (i % 3 == 0) text = "http://" + text;
        UrlParts parts;
        if (Url_Split(text.c_str(), &parts)) {
            EXPECT_GE(parts.port, 0);
            EXPECT_LE(parts.port, 65535);
        }
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back(0);
        Url_Normalize(copy.data());
        // Normalizing only removes characters, so the text can never grow.
        EXPECT_LE(std::string(copy.data()).size(), text.size());
        if (Url_ResolveReference("http://b/c/d", text.c_str(), out, sizeof out)) {
            for (const char* p = out; *p; ++p) {
                // A resolved URL never holds a byte below 0x20.
                ASSERT_GE(static_cast<unsigned char>(*p), 0x20) << text;
            }
        }
        if (Url_GetRequestTarget(text.c_str(), out, sizeof out)) {
            for (const char* p = out; *p; ++p) {
                // A request target holds no byte of 0x20 or below, so blanks must be escaped here
                // too.
                ASSERT_GT(static_cast<unsigned char>(*p), 0x20) << text;
            }
        }
    }
}
