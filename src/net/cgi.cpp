/*
 * Converts plain text into HTML-escaped text in a caller's buffer, and can turn URL-like runs into
 * anchors. Cgi_TextToHtml walks the input once. At each position LinkRun measures any link that
 * starts there, and Writer appends each piece to the output. Writer refuses any piece that would
 * not fit whole and then ignores every later write, so the output never ends in half an entity or
 * tag.
 */
#include "net/cgi.h"

#include <cstring>

#include "runtime/text.h"

namespace {

constexpr int kLongestLink = 120;

struct Writer {
    char* out;
    int size;
    int used = 0;
    bool full = false;

    void Put(const char* bytes, int n) {
        if (full) return;
        // size - 1 keeps one byte free for the terminator written at the end. With size 8 and used
        // 5, "&amp;" (5 bytes) is refused because 10 > 7, and full stays set from then on.
        if (used + n > size - 1) {
            full = true;
            return;
        }
        std::memcpy(out + used, bytes, static_cast<size_t>(n));
        used += n;
    }
    void Puts(const char* text) { Put(text, Text_Length(text)); }
};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Length of the link run at `p`, 0 when none starts there.
int LinkRun(const char* p) {
    const bool web = Text_StartsWithNoCase(p, "www.") != 0;
    if (!web && !Text_StartsWithNoCase(p, "http://") && !Text_StartsWithNoCase(p, "ftp://")) return 0;
    const char* allowed = web ? "%&*+-./:=?@_~" : "%&*+,-./:=?@_~";
    int n = 0;
    while (p[n] && (IsAlnum(p[n]) || std::strchr(allowed, p[n]))) ++n;
    // A run of kLongestLink (120) characters or more gives 0, so it is written as plain escaped
    // text instead.
    return n < kLongestLink ? n : 0;
}

}  // namespace

int Cgi_TextToHtml(const char* text, char* out, int size, int links) noexcept {
    if (!out || size <= 0) return 0;
    Writer w{out, size};
    for (const char* p = text ? text : ""; *p && !w.full; ++p) {
        if (links) {
            if (const int n = LinkRun(p)) {
                const bool web = Text_StartsWithNoCase(p, "www.") != 0;
                w.Puts(web ? "<A href=\"http://" : "<A href=\"");
                w.Put(p, n);
                w.Puts("\">");
                w.Put(p, n);
                w.Puts("</A>");
                // Advances n - 1 because the loop's own ++p steps past the last linked character.
                p += n - 1;
                continue;
            }
        }
        switch (*p) {
            case '\n': w.Puts("<BR>\n"); break;
            case '\r': break;
            case '"': w.Puts("&quot;"); break;
            case '&': w.Puts("&amp;"); break;
            case '<': w.Puts("&lt;"); break;
            case '>': w.Puts("&gt;"); break;
            case '(':
                // If p[1] is the terminator, the comparison fails and p[2] is never read.
                if ((p[1] == 'c' || p[1] == 'C') && p[2] == ')') {
                    w.Puts("&copy;");
                    p += 2;
                } else {
                    w.Put(p, 1);
                }
                break;
            default: w.Put(p, 1);
        }
    }
    // used never exceeds size - 1, so the terminator always lands inside the buffer.
    out[w.used] = 0;
    return w.used;
}
