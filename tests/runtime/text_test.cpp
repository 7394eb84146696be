// Strings and numbers: the bounded formatter, conversions, hexadecimal text and
// command-line fields.
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Unchecked wrappers: let the tests use the Windows-style "%I64d" and "%ipv4", which
// the compiler's printf checking does not know.
std::string Fmt(const char* format, ...) {
    // Output longer than 511 characters would be cut by Text_FormatArgs, so the cases here keep
    // below that.
    char buffer[512];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

int FmtInto(char* dst, int room, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Returns the formatter's count so the tests can check how far a cut output went.
    const int n = Text_FormatArgs(dst, room, format, args);
    va_end(args);
    return n;
}

// Ref is the C library's vsnprintf with the compiler's printf checking turned on; the tests use it
// as the reference wherever the formatter is meant to agree with C.
std::string Ref(const char* format, ...) TORVA_PRINTF(1, 2);
std::string Ref(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Collects everything the diagnostics write while the fixture is alive.
class DiagnosticTest : public ::testing::Test {
protected:
    std::string captured() const { return capture_.text(); }
    testsupport::DiagnosticCapture capture_;
};

// A text in a heap block of exactly its size, so ASan sees any read past its end.
std::unique_ptr<char[]> Exact(const char* text) {
    // n includes the terminating zero, so the block ends right after it.
    const size_t n = strlen(text) + 1;
    std::unique_ptr<char[]> block(new char[n]);
    memcpy(block.get(), text, n);
    return block;
}

// --- The formatter ----------------------------------------------------------------------

TEST(TextFormat, GoldenTable) {
    // Worked cases from the table: "%hhd" of 300 keeps 300 - 256 = 44, "%hd" of 70000 keeps 70000
    // - 65536 = 4464, "%p" always gives 16 uppercase digits, "%ipv4" prints the four bytes in
    // order, and "%y" is copied as written without taking an argument, so the following "%d" still
    // gets 3.
    const unsigned char address[4] = {192, 168, 1, 20};
    const int64_t min64 = INT64_MIN;
    const int64_t max64 = INT64_MAX;
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {Fmt("%s", static_cast<const char*>(nullptr)), "NULL"},
        {Fmt("[%6s]", static_cast<const char*>(nullptr)), "[  NULL]"},
        {Fmt("%.8X", 255), "000000FF"},
        {Fmt("%.8x", 0xABCDEFu), "00abcdef"},
        {Fmt("%05d", -42), "-0042"},
        {Fmt("%+d %+d", 5, -5), "+5 -5"},
        {Fmt("%#x %#X %#x", 255, 255, 0), "0xff 0XFF 0"},
        {Fmt("%#o %#o", 8, 0), "010 0"},
        {Fmt("%-6s|", "ab"), "ab    |"},
        {Fmt("%.3s", "abcdef"), "abc"},
        {Fmt("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
        {Fmt("%*d", -4, 7), "7   "},
        {Fmt("%.*s", 2, "xyz"), "xy"},
        {Fmt("%I64d %I64d", min64, max64), "-9223372036854775808 9223372036854775807"},
        {Fmt("%lld %lld", static_cast<long long>(min64), static_cast<long long>(max64)),
         "-9223372036854775808 9223372036854775807"},
        {Fmt("%I64x %I64X", static_cast<uint64_t>(0xDEADBEEFCAFEull), UINT64_MAX), "deadbeefcafe FFFFFFFFFFFFFFFF"},
        {Fmt("%ipv4:%d", address, 80), "192.168.1.20:80"},
        {Fmt("[%16ipv4]", address), "[    192.168.1.20]"},
        {Fmt("%ipv4", static_cast<const void*>(nullptr)), "NULL"},
        {Fmt("%u %u", 4294967295u, 0u), "4294967295 0"},
        {Fmt("%c%c%5c", 'a', 'b', 'c'), "ab    c"},
        {Fmt("100%%"), "100%"},
        {Fmt("%.0d|%.0x|%5.0d|", 0, 0, 0), "||     |"},
        {Fmt("%.3d %.3d", 7, -7), "007 -007"},
        // Length modifiers pick the argument's width on LP64.
        {Fmt("%ld %lu %zu %zd", -1L, ULONG_MAX, static_cast<size_t>(SIZE_MAX), static_cast<ptrdiff_t>(-3)),
         "-1 18446744073709551615 18446744073709551615 -3"},
        {Fmt("%hhd %hhu %hd %hu", 300, 300, 70000, 70000), "44 44 4464 4464"},
        {Fmt("%jd %td", static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(9)), "-9 9"},
        {Fmt("%p", reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF))), "0000000000ABCDEF"},
        {Fmt("%p", static_cast<void*>(nullptr)), "0000000000000000"},
        {Fmt("[%-18p]", reinterpret_cast<void*>(static_cast<uintptr_t>(1))), "[0000000000000001  ]"},
        {Fmt("%f", 1.5), "1.500000"},
        {Fmt("%.12f", 0.1), "0.100000000"},   // at most 9 decimals
        {Fmt("%.0f %#.0f", 2.4, 2.4), "2 2."},
        {Fmt("%8.2f|%-8.2f|%08.2f", 3.14159, 3.14159, -3.14159), "    3.14|3.14    |-0003.14"},
        {Fmt("%+.1f % .1f", 1.0, 1.0), "+1.0  1.0"},
        {Fmt("%.1f KB/Sec ", 1234.56), "1234.6 KB/Sec "},
        {Fmt("%10s: %s", "short", "message"), "     short: message"},
        {Fmt("%.8X: %s\n", 0x1234u, "peer"), "00001234: peer\n"},
        // A conversion cut by the end of the format and unknown ones stay as written.
        {Fmt("50%"), "50%"},
        {Fmt("%5.2"), "%5.2"},
        {Fmt("%y|%d", 3), "%y|3"},
    };
    // Each directive was already formatted when the table was built; this only compares.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// "abc" ends at column 3, so the tab goes to 4 with one space; "abcd" is at 4, a multiple already,
// so it goes to 8; "a\t\t" goes to 4 and then 8.
TEST(TextFormat, TabsAdvanceToNextMultipleOfFour) {
    EXPECT_EQ(Fmt("abc\tX"), "abc X");
    EXPECT_EQ(Fmt("abcd\tX"), "abcd    X");
    EXPECT_EQ(Fmt("\tX"), "    X");
    EXPECT_EQ(Fmt("a\t\tX"), "a       X");
    // Columns count from the start of the destination, arguments included; tabs inside
    // arguments are copied as they are.
    EXPECT_EQ(Fmt("%s\t|", "12345"), "12345   |");
    EXPECT_EQ(Fmt("%s|", "a\tb"), "a\tb|");
}

TEST(TextFormat, HalfUpRoundingOfTies) {
    // Exact binary ties round away from zero (the C library rounds them to even).
    EXPECT_EQ(Fmt("%.2f", 0.125), "0.13");
    EXPECT_EQ(Fmt("%.1f", 0.25), "0.3");
    // 0.5, 1.5 and 2.5 are exact in binary, so each is a true tie and goes up: 1, 2, 3 where the C
    // library gives 0, 2, 2.
    EXPECT_EQ(Fmt("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "1 2 3");
    EXPECT_EQ(Fmt("%.2f", -0.125), "-0.13");
    // 1.0625 is 17/16, exact in binary, so 1062.5 thousandths is a tie and rounds up to 1.063.
    EXPECT_EQ(Fmt("%.3f", 1.0625), "1.063");
    EXPECT_EQ(Fmt("%.9f", 0.0009765625), "0.000976563");   // 2^-10
    EXPECT_EQ(Fmt("%.2f", 2.675), "2.67");   // 2.675 is a little below the tie
    EXPECT_EQ(Fmt("%.1f", 999.95), "1000.0");   // and 999.95 a little above
    EXPECT_EQ(Fmt("%.1f", 9.75), "9.8");
    EXPECT_EQ(Fmt("%.0f", 9.5), "10");
    // Not ties in binary: these follow the exact value, like the C library.
    EXPECT_EQ(Fmt("%.1f", 0.15), "0.1");
    EXPECT_EQ(Fmt("%.2f", 1.005), "1.00");
    EXPECT_EQ(Fmt("%.1f", 0.35), "0.3");
}

// True when value * 10^decimals lies exactly halfway between two integers.
bool IsTie(double value, int decimals) {
    // A double is a dyadic rational, so value * 10^d * 2 is an odd integer exactly when value *
    // 2^(d+1) is: the factor 5^d keeps both integrality and parity. Example: 0.125 with d = 2
    // gives 0.125 * 8 = 1, odd, so it is a tie.
    const double scaled = std::ldexp(value, decimals + 1);   // exact
    // From 2^53 up every double is an even integer, so it can never be odd and the value is no
    // tie.
    if (std::fabs(scaled) >= 9007199254740992.0 || scaled != std::trunc(scaled)) return false;
    return std::fmod(std::fabs(scaled), 2.0) == 1.0;
}

// Ties are skipped because there the formatter rounds half up and the C library half to even;
// everything else must match digit for digit.
TEST(TextFormat, FixedMatchesCLibraryOnRandomValues) {
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int> decimals(0, 9);
    int compared = 0;
    for (int i = 0; i < 40000; ++i) {
        double value;
        switch (i % 4) {
        case 0:   // any finite bit pattern: subnormals to the largest doubles
            do {
                uint64_t bits = random();
                memcpy(&value, &bits, sizeof value);
            } while (!std::isfinite(value));
            break;
        case 1:   // everyday magnitudes
            // random() >> 11 leaves 53 bits, a full significand, scaled down by up to 2^79.
            value = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
            break;
        case 2:   // short decimals near ties, like speeds and percentages
            // Integers from -1000000 to 1000000 divided by 1000: three-decimal values like speeds,
            // often close to ties.
            value = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) / 1000.0;
            break;
        default:   // large values with exact integer digits
            // A 53-bit integer shifted up by as much as 2^999, giving long runs of integer digits.
            value = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 1000));
            break;
        }
        const int d = decimals(random);
        if (IsTie(value, d)) continue;
        ++compared;
        ASSERT_EQ(Fmt("%.*f", d, value), Ref("%.*f", d, value)) << "value " << value << " decimals " << d;
    }
    // Ties are rare among these values, so skipping them must leave at least 39000 of the 40000
    // compared.
    EXPECT_GT(compared, 39000);
    // Edge values: the largest double, the smallest normal and subnormal ones, 1e22 (exact) and
    // 1e23 (not), a literal that rounds to 2^53, both zeros and a small negative value whose sign
    // C keeps.
    for (double v : {DBL_MAX, -DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 1e22, 1e23, 9007199254740993.0,
                     0.0, -0.0, -1e-7}) {
        for (int d : {0, 1, 6, 9}) EXPECT_EQ(Fmt("%.*f", d, v), Ref("%.*f", d, v)) << v;
    }
}

TEST(TextFormat, IntegersAndTextsMatchCLibraryOnRandomDirectives) {
    std::mt19937_64 random(777);
    const char* const flagSets[] = {"", "-", "+", "0", " ", "#", "-+", "+0", "#0", "-#", " 0", "#-0 +"};
    const char conversions[] = {'d', 'u', 'x', 'X', 'o'};
    for (int i = 0; i < 20000; ++i) {
        std::string directive = "%";
        directive += flagSets[random() % (sizeof flagSets / sizeof flagSets[0])];
        if (random() % 2) directive += std::to_string(random() % 30);
        if (random() % 2) directive += "." + std::to_string(random() % 25);
        const char conversion = conversions[random() % sizeof conversions];
        const int shift = static_cast<int>(random() % 64);
        // A shift of 0 to 63 spreads the values over every magnitude down to a single bit, with
        // both signs.
        const long long value = static_cast<long long>(random()) >> shift;
        // Half the directives use "ll" with the full value; the others pass the value cut to int.
        if (random() % 2) {
            const std::string format = directive + "ll" + conversion + "|";
            ASSERT_EQ(Fmt(format.c_str(), value), Ref(format.c_str(), value)) << format;
        } else {
            const std::string format = directive + conversion + "|";
            const int narrow = static_cast<int>(value);
            ASSERT_EQ(Fmt(format.c_str(), narrow), Ref(format.c_str(), narrow)) << format;
        }
    }
    const char* const texts[] = {"", "a", "hello", "a longer text of words"};
    // Texts get '-', a width of 0-29 and a precision of 0-9 in random combinations, each compared
    // with the C library.
    for (int i = 0; i < 2000; ++i) {
        std::string format = std::string("[%") + (random() % 2 ? "-" : "");
        if (random() % 2) format += std::to_string(random() % 30);
        if (random() % 2) format += "." + std::to_string(random() % 10);
        format += "s]";
        const char* text = texts[random() % 4];
        ASSERT_EQ(Fmt(format.c_str(), text), Ref(format.c_str(), text)) << format;
    }
}

TEST(TextFormat, OtherFloatConversionsFollowCLibrary) {
    EXPECT_EQ(Fmt("%e|%.3E|%g|%10.4g|%-10g|", 12345.678, 0.00012, 0.5, 3.14159265, 2.0),
              Ref("%e|%.3E|%g|%10.4g|%-10g|", 12345.678, 0.00012, 0.5, 3.14159265, 2.0));
    EXPECT_EQ(Fmt("%012.3e|%+g", -1.5, 7.0), Ref("%012.3e|%+g", -1.5, 7.0));
}

TEST(TextFormat, InfinityNanAndHugeValuesNeverAbort) {
    const double inf = HUGE_VAL;
    const double nan = std::nan("");
    EXPECT_EQ(Fmt("%f|%f|%F", inf, -inf, inf), "inf|-inf|INF");
    // The sign of a NaN is not printed: -nan still gives "nan".
    EXPECT_EQ(Fmt("%f|%.2f|%F", nan, -nan, nan), "nan|nan|NAN");
    // The '0' flag does not zero-pad an infinity; "%06f" pads -inf with spaces.
    EXPECT_EQ(Fmt("%6.1f|%-6f|%06f|%+f", inf, inf, -inf, inf), "   inf|inf   |  -inf|+inf");
    // Wider than any fixed scratch: all digits, exactly.
    EXPECT_EQ(Fmt("%.9f", 1e300), Ref("%.9f", 1e300));
    // 1e54 has 55 integer digits, all written although wider than any fixed scratch.
    EXPECT_EQ(Fmt("%.0f", 1e54).size(), 55u);
    // A value read from a setting: 69 digits, shown whole.
    const double big = Text_ToDouble("999999999999999999999999999999999999999999999999999999999999999999999");
    EXPECT_EQ(Fmt("%.1f", big), Ref("%.1f", big));
}

TEST(TextFormat, HugeWidthsAndPrecisionsAreCutNotFatal) {
    char small[32];
    // The width is cut at the room: 31 characters plus the zero in a 32-byte buffer, and 31 is
    // returned.
    EXPECT_EQ(Text_Format(small, sizeof small, "%2000000000d", 1), 31);
    EXPECT_EQ(std::string(small), std::string(31, ' '));
    EXPECT_EQ(Text_Format(small, sizeof small, "%.2000000000d", 1), 31);
    EXPECT_EQ(std::string(small), std::string(31, '0'));
    // A '*' width of INT_MIN means left-justified with a huge width: the digit comes first and the
    // padding is cut.
    EXPECT_EQ(FmtInto(small, sizeof small, "%*d", INT_MIN, 1), 31);
    EXPECT_EQ(small[0], '1');
    // A width beyond the range of int is cut in the same way.
    EXPECT_EQ(FmtInto(small, sizeof small, "%99999999999999999999s|", "x"), 31);
    // A negative '*' precision means none.
    EXPECT_EQ(Fmt("%.*s|%.*f", -1, "abc", -5, 0.5), "abc|0.500000");
    // A text argument limited by the precision is not read past it.
    const char unterminated[3] = {'a', 'b', 'c'};
    // The precision of 3 bounds the read, so the array needs no terminating zero.
    EXPECT_EQ(Fmt("%.3s", unterminated), "abc");
}

TEST(TextFormat, NeverWritesThroughPercentN) {
    int target = 1234;
    char out[32];
    const char* format = "ab%ncd";   // not a literal: the compiler would refuse it
    // "%n" writes nothing and adds nothing to the output, so the result is "abcd", 4 characters,
    // and target keeps its value.
    EXPECT_EQ(Text_Format(out, sizeof out, format, &target), 4);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(target, 1234);
}

using TextFormatOverrun = DiagnosticTest;

TEST_F(TextFormatOverrun, CutsAtRoomMinusOneAndNamesTheFormat) {
    char out[10];
    memset(out, 'Z', sizeof out);
    // "abcdefgh-12345" is 14 characters; with room 10 only 9 are kept, and the notice shows the
    // format, not the output.
    EXPECT_EQ(Text_Format(out, sizeof out, "%s-%d", "abcdefgh", 12345), 9);
    EXPECT_STREQ(out, "abcdefgh-");
    EXPECT_EQ(captured(), "\n\nERROR: The next string overran the print buffer!\nLINE: %s-%d");

    // Exactly room - 1 characters is no overrun.
    capture_.clear();
    EXPECT_EQ(Text_Format(out, sizeof out, "%s", "123456789"), 9);
    EXPECT_STREQ(out, "123456789");
    EXPECT_EQ(captured(), "");

    // A tab that would pass the room is cut too.
    EXPECT_EQ(Text_Format(out, sizeof out, "12345678\t"), 9);
    EXPECT_STREQ(out, "12345678 ");
    EXPECT_NE(captured().find("overran"), std::string::npos);
}

TEST_F(TextFormatOverrun, TinyRoomProducesNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // Room 2 could hold one character and a zero, yet nothing is formatted: only the zero in
    // out[0] is written.
    EXPECT_EQ(Text_Format(out, 2, "%c", 'a'), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(captured(), "\n\nERROR: The next string too small to contain anything!\nLINE: %c");
    capture_.clear();
    // With room 0, out[1] keeps its 'x'.
    EXPECT_EQ(Text_Format(out, 0, "abc"), 0);
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(captured(), "\n\nERROR: The next string too small to contain anything!\nLINE: abc");
}

// --- Texts ------------------------------------------------------------------------------

TEST(TextCopy, BoundedCopyAndAppend) {
    std::string path(320, 'p');
    char dst[320];
    // 320 characters do not fit in 320 bytes: 319 are kept and 0 reports the cut; the
    // 319-character tail fits and gives 1.
    EXPECT_EQ(Text_Copy(dst, path.c_str(), sizeof dst), 0);
    EXPECT_EQ(Text_Length(dst), 319);
    EXPECT_EQ(Text_Copy(dst, path.c_str() + 1, sizeof dst), 1);
    EXPECT_EQ(Text_Length(dst), 319);

    char small[8] = "abc";
    // "abc" + "de" fits in 8 bytes; then only "xy" of "xyz" fits, leaving 7 characters and a
    // return of 0.
    EXPECT_EQ(Text_Append(small, "de", sizeof small), 1);
    EXPECT_STREQ(small, "abcde");
    EXPECT_EQ(Text_Append(small, "xyz", sizeof small), 0);
    EXPECT_STREQ(small, "abcdexy");
    EXPECT_EQ(Text_Append(small, "", sizeof small), 1);

    // A room no larger than the current contents: nothing is written (no unbounded copy).
    char full[16] = "0123456789";
    // Room 11 holds exactly the ten characters and a zero, so nothing is appended; a room of 5,
    // below the current length, is refused the same way.
    EXPECT_EQ(Text_Append(full, "abc", 11), 0);
    EXPECT_EQ(Text_Append(full, "abc", 5), 0);
    EXPECT_STREQ(full, "0123456789");
    // The bytes after the old terminator are still zero, so nothing was written past it.
    EXPECT_EQ(std::string(full + 11, 4), std::string(4, '\0'));

    char untouched[4] = {'k', 'k', 'k', 0};
    // A room of 0 or less writes nothing and returns 0.
    EXPECT_EQ(Text_Copy(untouched, "abc", 0), 0);
    EXPECT_EQ(Text_Copy(untouched, "abc", -5), 0);
    EXPECT_STREQ(untouched, "kkk");
    EXPECT_EQ(Text_Copy(untouched, "", 1), 1);
    EXPECT_STREQ(untouched, "");
}

TEST(TextCompare, CaseRulesAndBounds) {
    // "ab" in a block of exactly three bytes, so a read past the terminator is seen by ASan.
    auto shortText = Exact("ab");
    EXPECT_TRUE(Text_Equal("abc", "abc"));
    EXPECT_FALSE(Text_Equal("abc", "abC"));
    EXPECT_TRUE(Text_EqualNoCase("Settings.XML", "settings.xml"));
    EXPECT_FALSE(Text_EqualNoCase("\xC9t\xE9", "\xE9t\xE9"));   // only a-z fold
    // '[' and '{' differ only in the 0x20 bit, but they are not letters and are not folded.
    EXPECT_FALSE(Text_EqualNoCase("[", "{"));
    EXPECT_FALSE(Text_EqualNoCase("abc", "ab"));
    // strncmp-like: stops at the end of the shorter text, never reads past it.
    EXPECT_FALSE(Text_EqualN(shortText.get(), "abc", 10));
    EXPECT_TRUE(Text_EqualN(shortText.get(), "ab", 10));
    EXPECT_TRUE(Text_EqualN("abc", "abd", 2));
    EXPECT_TRUE(Text_EqualN("x", "y", 0));
    EXPECT_TRUE(Text_EqualNoCaseN(shortText.get(), "AB", 10));
    EXPECT_FALSE(Text_EqualNoCaseN(shortText.get(), "ABC", 10));
    EXPECT_TRUE(Text_StartsWith("announce-list", "announce"));
    EXPECT_FALSE(Text_StartsWith("ann", "announce"));
    EXPECT_TRUE(Text_StartsWithNoCase("HTTP/1.1 200", "http/"));
    EXPECT_TRUE(Text_EndsWithNoCase("movie.MKV", ".mkv"));
    EXPECT_FALSE(Text_EndsWithNoCase("mkv", "a.mkv"));
    // An empty suffix matches every text; a suffix longer than the text never matches.
    EXPECT_TRUE(Text_EndsWithNoCase("x", ""));
    EXPECT_TRUE(Bytes_Equal("abc", "abd", 2));
    EXPECT_FALSE(Bytes_Equal("abc", "abd", 3));
    EXPECT_TRUE(Bytes_Equal(nullptr, nullptr, 0));
}

TEST(TextSearch, FindFirstLastAndWords) {
    const char* text = "one Two one two";
    EXPECT_EQ(Text_FindChar(text, 'T'), text + 4);
    EXPECT_EQ(Text_FindChar(text, 'z'), nullptr);
    // In "one Two one two" the last 'o' is at index 14 and the last "two" in any case starts at
    // 12.
    EXPECT_EQ(Text_FindLastChar(text, 'o'), text + 14);
    EXPECT_EQ(Text_Find(text, "one"), text);
    EXPECT_EQ(Text_FindLast(text, "one"), text + 8);
    EXPECT_EQ(Text_FindNoCase(text, "TWO"), text + 4);
    EXPECT_EQ(Text_FindLastNoCase(text, "TWO"), text + 12);
    EXPECT_EQ(Text_FindLast(text, "three"), nullptr);
    EXPECT_EQ(Text_FindNoCase("ab", "abc"), nullptr);

    const unsigned char data[] = {1, 2, 3, 1, 2, 4};
    const unsigned char tail[] = {2, 4};
    const unsigned char across[] = {4, 9};
    const unsigned char one[] = {3};
    EXPECT_EQ(Bytes_Find(data, 6, tail, 2), data + 4);
    EXPECT_EQ(Bytes_Find(data, 5, tail, 2), nullptr);   // would end past the range
    // data ends with 4, so a match of {4, 9} would have to run past the range.
    EXPECT_EQ(Bytes_Find(data, 6, across, 2), nullptr);
    EXPECT_EQ(Bytes_Find(data, 6, one, 1), data + 2);
    EXPECT_EQ(Bytes_Find(data, 1, data, 2), nullptr);
    // A needle of length 0 finds nothing.
    EXPECT_EQ(Bytes_Find(data, 6, one, 0), nullptr);

    // A word must be bounded by the separator or the ends of the text and is matched without case;
    // a tab bounds a word as well, even when the separator is ','.
    EXPECT_TRUE(Text_FindWord("debug Window", ' ', "WINDOW"));
    EXPECT_FALSE(Text_FindWord("windows", ' ', "window"));
    EXPECT_FALSE(Text_FindWord("xwindow", ' ', "window"));
    EXPECT_TRUE(Text_FindWord("a,gzip,b", ',', "gzip"));
    EXPECT_TRUE(Text_FindWord("gzip\tdeflate", ',', "deflate"));
    EXPECT_FALSE(Text_FindWord("gzipped,x", ',', "gzip"));
    EXPECT_TRUE(Text_FindWord("gzipped gzip", ',', "gzip"));   // a later occurrence counts
    EXPECT_FALSE(Text_FindWord("abc", ',', ""));
}

TEST(TextCase, UpperLowerReverseInPlace) {
    // Only ASCII letters change case; 0xE9 is left as it is in both directions.
    char text[] = "Hello, World \xE9!";
    Text_Upper(text);
    EXPECT_STREQ(text, "HELLO, WORLD \xE9!");
    Text_Lower(text);
    EXPECT_STREQ(text, "hello, world \xE9!");
    char odd[] = "abcde";
    Text_Reverse(odd);
    EXPECT_STREQ(odd, "edcba");
    char even[] = "ab";
    Text_Reverse(even);
    EXPECT_STREQ(even, "ba");
    char empty[] = "";
    Text_Reverse(empty);
    EXPECT_STREQ(empty, "");
}

TEST(TextDeath, NullPointerEndsTheProcess) {
    char dst[4];
    // A null source or destination ends the process with code 1; EXPECT_EXIT runs each call in a
    // child.
    EXPECT_EXIT(Text_Copy(dst, nullptr, 4), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Text_Format(nullptr, 4, "x"), ::testing::ExitedWithCode(1), "");
}

// --- Numbers ----------------------------------------------------------------------------

TEST(TextNumbers, ToInt64Table) {
    // The prefix is parsed as far as it goes, with no blank skipping and no sign before "0x".
    // Decimal values saturate, while hexadecimal keeps the low 64 bits: "0xFFFFFFFFFFFFFFFF" and
    // the 17-digit "0x1FFFFFFFFFFFFFFFF" both give -1.
    struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"-12abc", -12},
        {"+7", 7},
        {"abc", 0},
        {" 12", 0},   // no blank skipping
        {"", 0},
        {"--5", 0},
        {"1-2", 1},
        {"0x", 0},
        {"0xg", 0},
        {"-0x10", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        // Saturation, never wrap-around.
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"0x8000000000000000", INT64_MIN},
        {"0x1FFFFFFFFFFFFFFFF", -1},
        {"000000000000000000000000000000000000000000000000000000000000000000042", 42},   // 69 characters
    };
    for (const auto& c : cases) EXPECT_EQ(Text_ToInt64(c.text), c.want) << c.text;
    EXPECT_EQ(Text_ToInt64(nullptr), 0);
}

TEST(TextNumbers, ToIntKeepsLowBits) {
    // Text_ToInt keeps the low 32 bits: 4294967295 is 2^32 - 1 and gives -1, while 2^32 gives 0.
    EXPECT_EQ(Text_ToInt("123"), 123);
    EXPECT_EQ(Text_ToInt("-1"), -1);
    EXPECT_EQ(Text_ToInt("0xFFFFFFFF"), -1);
    EXPECT_EQ(Text_ToInt("4294967295"), -1);
    EXPECT_EQ(Text_ToInt("4294967296"), 0);
    EXPECT_EQ(Text_ToInt(nullptr), 0);
}

TEST(TextNumbers, ToDoubleTable) {
    // Only a sign, digits and one point are read, with no exponent: "1e5" stops at 'e' and gives
    // 1.0, and a lone "." or "-" gives 0.
    struct {
        const char* text;
        double want;
    } cases[] = {
        {"1.5", 1.5}, {"-2.25x", -2.25}, {".5", 0.5},   {"5.", 5.0}, {"1.2.3", 1.2}, {"abc", 0.0},
        {"+3", 3.0},  {"1e5", 1.0},      {"0.1", 0.1},  {"-", 0.0},  {"+-1", 0.0},   {" 1", 0.0},
        {"", 0.0},    {".", 0.0},        {"-.25", -0.25},
    };
    for (const auto& c : cases) EXPECT_EQ(Text_ToDouble(c.text), c.want) << c.text;
    EXPECT_EQ(Text_ToDouble(nullptr), 0.0);
}

using TextNumbersLong = DiagnosticTest;

TEST_F(TextNumbersLong, RunsLongerThan69CharactersGiveZeroAndANotice) {
    // 70 digits is one past the longest accepted run; the 69-character case in the Int64 table
    // still parses.
    const std::string digits(70, '1');
    EXPECT_EQ(Text_ToInt64(digits.c_str()), 0);
    EXPECT_EQ(captured(), "Input AtoI string too large (" + digits + ")\n");
    capture_.clear();
    EXPECT_EQ(Text_ToInt64(("0x" + std::string(70, 'f')).c_str()), 0);
    EXPECT_NE(captured().find("Input AtoI string too large ("), std::string::npos);
    capture_.clear();
    EXPECT_EQ(Text_ToDouble((digits + ".5").c_str()), 0.0);
    EXPECT_EQ(captured().rfind("Input AtoF string too large (", 0), 0u);
    // A hostile run of any length shows a bounded part of itself.
    capture_.clear();
    const std::string flood(100000, '9');
    EXPECT_EQ(Text_ToInt64(flood.c_str()), 0);
    // The notice quotes only a bounded part of the text, so a 100000-digit input gives under 200
    // characters.
    EXPECT_LT(captured().size(), 200u);
}

TEST(TextNumbers, ToBoolTable) {
    // Recognised words are matched whole and without case; anything else, the empty text and null
    // give the fallback, so "yes!" and "onwards" fall back.
    struct {
        const char* text;
        int fallback;
        int want;
    } cases[] = {
        {"1", 0, 1},      {"true", 0, 1},  {"Yes", 0, 1},      {"ON", 0, 1},       {"0", 1, 0},
        {"FALSE", 1, 0},  {"no", 1, 0},    {"off", 1, 0},      {"maybe", 0, 0},    {"maybe", 1, 1},
        {"yes!", 1, 1},   {"yes!", 0, 0},  {"", 1, 1},         {"TRUEISH", 0, 0},  {"onwards", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Text_ToBool(c.text, c.fallback), c.want) << c.text;
    EXPECT_EQ(Text_ToBool(nullptr, 1), 1);
}

TEST(TextNumbers, ToIPv4Table) {
    struct {
        const char* text;
        int ok;
        unsigned char bytes[4];
    } cases[] = {
        {"1.2.3.4", 1, {1, 2, 3, 4}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"010.002.003.004", 1, {10, 2, 3, 4}},
        {"0000000000001.2.3.4", 1, {1, 2, 3, 4}},   // 19 characters
        {"00000000000001.2.3.4", 0, {}},           // 20
        {"1.2.3.300", 0, {}},
        {"1.2.3.256", 0, {}},
        {"1..3.4", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"-1.2.3.4", 0, {}},
        {"1.2.3.4x", 0, {}},
        {"", 0, {}},
        {"a.b.c.d", 0, {}},
        {"99999999999999999.1.1.1", 0, {}},
    };
    for (const auto& c : cases) {
        // The 0xFFFFFFFF fill shows that every refusal writes 0.
        uint32_t address = 0xFFFFFFFF;
        EXPECT_EQ(Text_ToIPv4(c.text, &address), c.ok) << c.text;
        unsigned char got[4];
        // The address is stored so that its bytes in memory read in dotted order.
        memcpy(got, &address, 4);
        if (c.ok) {
            EXPECT_EQ(memcmp(got, c.bytes, 4), 0) << c.text;
        } else {
            EXPECT_EQ(address, 0u) << c.text;
        }
    }
}

TEST(TextNumbers, FormatNumberTable) {
    // decimals outside 1-8 mean none; trim drops trailing zeros and then a bare point. 999.999
    // rounds up into a new group, "1,000.00", and -0.001 becomes 0 without a sign.
    struct {
        double value;
        int thousands, decimals, trim;
        const char* want;
    } cases[] = {
        {2.50, 0, 2, 1, "2.5"},
        {3.00, 0, 2, 1, "3"},
        {100.0, 0, 2, 1, "100"},   // trimming stops at the point
        {1234567.891, 1, 2, 0, "1,234,567.89"},
        {-1234, 1, 0, 0, "-1,234"},
        {-123, 1, 0, 0, "-123"},
        {-123456, 1, 0, 0, "-123,456"},
        {999.999, 1, 2, 0, "1,000.00"},
        {12, 1, 0, 0, "12"},
        {0.5, 0, 0, 0, "1"},
        {1.25, 0, 9, 0, "1"},    // decimals out of 1-8: none
        {1.25, 0, -1, 0, "1"},
        {1.123456789, 0, 8, 0, "1.12345679"},
        {-0.001, 0, 2, 1, "0"},
        {-0.001, 0, 2, 0, "0.00"},
        {1234.5, 1, 3, 1, "1,234.5"},
        {HUGE_VAL, 1, 2, 1, "inf"},
        {-HUGE_VAL, 1, 0, 0, "-inf"},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_EQ(Text_FormatNumber(c.value, out, sizeof out, c.thousands, c.decimals, c.trim), 1) << c.want;
        EXPECT_STREQ(out, c.want);
    }
    char small[6];
    // Six bytes hold "1,234" and its zero; the cut is reported by 0.
    EXPECT_EQ(Text_FormatNumber(1234567, small, sizeof small, 1, 0, 0), 0);
    EXPECT_STREQ(small, "1,234");
    char wide[512];
    EXPECT_EQ(Text_FormatNumber(1e300, wide, sizeof wide, 1, 0, 0), 1);
    // 1e300 has 301 integer digits: 100 full groups of three and one leading digit, so 100 commas.
    EXPECT_EQ(strlen(wide), 301u + 100u);
}

TEST(TextHex, EncodeFitsTwoPerByteAndAZero) {
    unsigned char hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(i * 13 + 7);
    char out[41];
    // Two uppercase digits per byte plus a zero: 20 bytes need 41. With 40, only 19 bytes (38
    // digits) fit and 0 is returned.
    EXPECT_EQ(Hex_Encode(hash, 20, out, 41), 1);
    EXPECT_EQ(std::string(out), "0714212E3B4855626F7C8996A3B0BDCAD7E4F1FE");
    EXPECT_EQ(Hex_Encode(hash, 20, out, 40), 0);
    EXPECT_EQ(std::string(out), "0714212E3B4855626F7C8996A3B0BDCAD7E4F1");
    EXPECT_EQ(Hex_Encode(hash, 0, out, 1), 1);
    EXPECT_STREQ(out, "");
    // Room 2 cannot hold a byte's two digits and the zero, so the output is empty; room 0 writes
    // nothing at all.
    EXPECT_EQ(Hex_Encode(hash, 1, out, 2), 0);
    EXPECT_STREQ(out, "");
    out[0] = 'q';
    EXPECT_EQ(Hex_Encode(hash, 1, out, 0), 0);
    EXPECT_EQ(out[0], 'q');
}

TEST(TextHex, DecodeTable) {
    // A length of -1 means up to the terminating zero and room caps the bytes written; a "0x"
    // prefix is skipped, characters that are not hex digits count as 0 ("zz1z" gives 0x00, 0x10),
    // and the count of bytes is returned.
    struct {
        const char* text;
        int length, room, want;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"0x0aFF", -1, 8, 2, {0x0A, 0xFF}},
        {"0X10", -1, 8, 1, {0x10}},
        {"DEADbeef", -1, 8, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"DEADbeef", -1, 2, 2, {0xDE, 0xAD}},
        {"DEADbeef", 4, 8, 2, {0xDE, 0xAD}},
        {"ABC", -1, 8, 1, {0xAB}},   // a lone last digit is left out
        {"zz1z", -1, 8, 2, {0x00, 0x10}},
        {"", -1, 8, 0, {}},
        {"0x", -1, 8, 0, {}},
        {"12\0" "34", 5, 8, 1, {0x12}},   // stops at the zero
    };
    for (const auto& c : cases) {
        unsigned char out[8] = {};
        EXPECT_EQ(Hex_Decode(c.text, c.length, out, c.room), c.want) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.want), c.bytes) << c.text;
    }
}

// --- Command line -----------------------------------------------------------------------

TEST(CommandLine, FieldsWithQuotes) {
    // Fields are split at spaces, tabs, CR and LF; quotes group text and may start mid-field
    // (SavePath="a b" becomes SavePath=a b), a doubled quote inside quotes gives one literal
    // quote, and "" is an empty field.
    const char* line = "  torvaone.exe -debug \"C:\\My Downloads\\Big Folder\" SavePath=\"a b\" "
                       "\"say \"\"hi\"\"\" \"\" last";
    EXPECT_EQ(CommandLine_CountFields(line), 7);
    const char* want[] = {"torvaone.exe", "-debug", "C:\\My Downloads\\Big Folder", "SavePath=a b",
                          "say \"hi\"", "", "last"};
    char field[64];
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(CommandLine_GetField(line, i, field, sizeof field), 1) << i;
        EXPECT_STREQ(field, want[i]);
    }
    EXPECT_EQ(CommandLine_GetField(line, 7, field, sizeof field), 0);
    // An index out of range returns 0 and leaves an empty field.
    EXPECT_EQ(CommandLine_GetField(line, -1, field, sizeof field), 0);
    EXPECT_STREQ(field, "");
    // A field that does not fit is cut and reported as not fitting.
    char small[5];
    // Five bytes keep the first four characters of the path, and 0 reports the cut.
    EXPECT_EQ(CommandLine_GetField(line, 2, small, sizeof small), 0);
    EXPECT_STREQ(small, "C:\\M");
    EXPECT_EQ(CommandLine_CountFields(""), 0);
    EXPECT_EQ(CommandLine_CountFields(" \t\r\n "), 0);
    EXPECT_EQ(CommandLine_CountFields("a\tb\nc"), 3);
    // An unclosed quote runs to the end of the line.
    EXPECT_EQ(CommandLine_GetField("x \"open to the end", 1, field, sizeof field), 1);
    EXPECT_STREQ(field, "open to the end");
}

TEST(CommandLine, JoinSplitsBackExactly) {
    std::vector<std::vector<const char*>> sets = {
        {"/usr/bin/torvaone", "-debug", "SavePath=/home/me/My Files"},
        {"prog", "", "a\"b", "\"", "\"\"", "end\"", "\"start", "tab\there", "new\nline"},
        {"prog", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9", "back\\slash\\", "  lead and trail  "},
        {"only"},
    };
    for (const auto& argv : sets) {
        char line[512];
        // Join quotes each argument so that CountFields and GetField give back exactly the same
        // arguments, including empty ones, quotes, tabs, newlines and a trailing backslash.
        ASSERT_EQ(CommandLine_Join(static_cast<int>(argv.size()), argv.data(), line, sizeof line), 1);
        ASSERT_EQ(CommandLine_CountFields(line), static_cast<int>(argv.size())) << line;
        for (size_t i = 0; i < argv.size(); ++i) {
            char field[128];
            ASSERT_EQ(CommandLine_GetField(line, static_cast<int>(i), field, sizeof field), 1);
            EXPECT_STREQ(field, argv[i]) << line;
        }
    }
    // Only whole arguments are written.
    const char* argv[] = {"prog", "second-argument"};
    char line[12];
    // "prog second-argument" needs more than 12 bytes, so only "prog" is written and 0 is
    // returned.
    EXPECT_EQ(CommandLine_Join(2, argv, line, sizeof line), 0);
    EXPECT_STREQ(line, "prog");
}

TEST(CommandLine, HasOptionMatchesWholeFieldsOnly) {
    // A field matches only if it is '-' or '/' followed by the whole word, without case; quotes
    // around the field are allowed, while "--debug", paths and an empty word do not match.
    struct {
        const char* line;
        const char* word;
        int want;
    } cases[] = {
        {"prog -debug", "debug", 1},
        {"prog /DEBUG x", "debug", 1},
        {"prog -Window", "window", 1},
        {"prog \"-debug\"", "debug", 1},
        {"prog -debugger", "debug", 0},
        {"prog debug", "debug", 0},
        {"prog x-debug", "debug", 0},
        {"prog SavePath=/home/me/debug", "debug", 0},
        {"prog /home/me/debug", "debug", 0},
        {"prog \"/home/me/My Folder/window\"", "window", 0},
        {"prog --debug", "debug", 0},
        {"prog -", "debug", 0},
        {"prog -debug", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLine_HasOption(c.line, c.word), c.want) << c.line;
}

}  // namespace

// Log lines show URLs without what may be a secret: user info, path and query.
TEST(TextSafeUrl, KeepsSchemeAndHostOnly) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://tracker.example:6969/a/KEY/announce?passkey=KEY", "http://tracker.example:6969/..."},
        {"http://user:pw@host.example/x", "http://host.example/..."},
        {"http://host.example?token=1", "http://host.example/..."},
        {"udp://b.example:80", "udp://b.example:80"},
        {"http://c.example", "http://c.example"},
        {"host.example/path", "http://host.example/..."},
        {"", ""},
    };
    for (const auto& c : cases) {
        char shown[64];
        ASSERT_EQ(Text_SafeUrl(c.url, shown, sizeof shown), 1) << c.url;
        EXPECT_STREQ(shown, c.shown) << c.url;
    }
}
