/*
 * Checks Cgi_TextToHtml, which writes an HTML form of plain text into a caller's buffer of a given
 * size and returns the length written. Line breaks, quotes, ampersands, angle brackets and (c) or
 * (C) become markup, and with links set, URLs become anchors. The Html helper fills the buffer
 * with 'X' first, so a missing terminator at the returned length shows up as a failed check.
 */
#include "net/cgi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Html(const std::string& text, int links, int size = 4096) {
    std::string out(static_cast<size_t>(size), 'X');
    const int n = Cgi_TextToHtml(text.c_str(), out.data(), size, links);
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

TEST(CgiTextToHtml, EscapesAndLinks) {
    const struct {
        const char* text;
        int links;
        const char* html;
    } cases[] = {
        {"a\r\nb", 0, "a<BR>\nb"},
        {"\"x\" & <y> (c) (C) (d)", 0, "&quot;x&quot; &amp; &lt;y&gt; &copy; &copy; (d)"},
        {"see http://example.org/a?b=1,2 now", 1,
         "see <A href=\"http://example.org/a?b=1,2\">http://example.org/a?b=1,2</A> now"},
        {"FTP://h/x", 1, "<A href=\"FTP://h/x\">FTP://h/x</A>"},
        {"www.example.org/a,b", 1, "<A href=\"http://www.example.org/a\">www.example.org/a</A>,b"},
        {"http://example.org <b>", 0, "http://example.org &lt;b&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Html(c.text, c.links), c.html) << c.text;
    // A run of 120 characters or more stays text.
    const std::string longRun = "http://" + std::string(113, 'a');
    EXPECT_EQ(Html(longRun, 1), longRun);
    EXPECT_EQ(Html("http://" + std::string(112, 'a'), 1).substr(0, 9), "<A href=\"");
}

TEST(CgiTextToHtml, StopsWhenFullWithoutCuttingAnEntity) {
    EXPECT_EQ(Html("ab&cd", 0, 5), "ab");     // "&amp;" does not fit after "ab"
    // The size counts the terminator: a buffer of 4 takes 3 characters of "abcdef", and in the
    // line above "&amp;" would need 5 more after "ab" plus the terminator, so none of it is
    // written.
    EXPECT_EQ(Html("abcdef", 0, 4), "abc");
    EXPECT_EQ(Html("", 1, 1), "");
    char one = 'X';
    // A buffer of 1 holds only the terminator, so 0 is returned and the byte becomes '\0'; a null
    // buffer of size 0 is written to not at all.
    EXPECT_EQ(Cgi_TextToHtml("abc", &one, 1, 0), 0);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(Cgi_TextToHtml("abc", nullptr, 0, 0), 0);
}

}  // namespace
