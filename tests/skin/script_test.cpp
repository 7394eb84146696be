/*
 * Tests the template filler. References between the chosen delimiters name a registered class and
 * keyword with an optional argument, as in {User.Name-Clip5}. Script_Process copies the text
 * around each reference and calls the keyword's handler to write its value. The handlers here
 * format fixed or caller-supplied values with Script_Format, stop a fill, or echo the matched
 * keyword. The tests cover what matches and what stays text, reporting of unknown names, cut
 * output with its result and counts, each Script_Format argument, registration rules including
 * keywords that share a CRC-32 and length, the nesting limit, and star keywords used from two
 * threads.
 */
#include "skin/script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/crc32.h"
#include "runtime/text.h"
#include "support/test_support.h"

namespace {

using testsupport::DiagnosticCapture;

// Handlers: the value is chosen by keyword; the argument formats it.
int Speed(Script*, const ScriptMatch*, const char* argument, void*, char* out, int room) {
    // Returns 1 whatever Script_Format returns; a handler's 1 lets the fill go on, while Stop's 0
    // ends it.
    return Script_Format("2.0 KB/Sec ", argument, out, room), 1;
}

// data is the void* passed to Script_Process; in ScriptTest it is the value string given to Fill.
int UserValue(Script*, const ScriptMatch*, const char* argument, void* data, char* out, int room) {
    Script_Format(static_cast<const char*>(data), argument, out, room);
    return 1;
}

int Stop(Script*, const ScriptMatch*, const char*, void*, char* out, int room) {
    // The "!" written before returning 0 is kept in the output, as the "a!" result shows.
    Text_Copy(out, "!", room);
    return 0;
}

// Writes the keyword text of this reference ("*" gives what it matched).
int Echo(Script*, const ScriptMatch* match, const char*, void*, char* out, int room) {
    Script_KeywordText(match, out, room);
    return 1;
}

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Script_Create(&script_));
        // Every template in these tests uses braces, so the delimiters are set before any fill.
        Script_SetDelimiters(script_, '{', '}');
        ASSERT_TRUE(Script_Register(script_, "Transfer", "Speed", SCRIPT_KEYWORD, Speed));
        ASSERT_TRUE(Script_Register(script_, "User", "Name", SCRIPT_KEYWORD, UserValue));
        ASSERT_TRUE(Script_Register(script_, "Flow", "Stop", SCRIPT_KEYWORD, Stop));
    }
    void TearDown() override { Script_Delete(&script_); }

    std::string Fill(const std::string& text, const char* value = "", int room = 512) {
        // Pre-filled with 0x7F so that output the filler leaves unterminated shows up as trailing
        // 0x7F characters. A room of 0 or less still gets one byte so that data() has a buffer.
        std::string out(static_cast<size_t>(room > 0 ? room : 1), '\x7f');
        // Scoped to this call, so log_ holds only this fill's messages.
        DiagnosticCapture capture;
        // value is passed as the handler data, which the call takes through a non-const pointer.
        result_ = Script_Process(script_, const_cast<char*>(value), text.c_str(), nullptr, out.data(), room,
                                 &consumed_, &written_);
        log_ = capture.text();
        // With no room nothing is read back and the result is empty.
        return room > 0 ? std::string(out.c_str()) : std::string();
    }

    Script* script_ = nullptr;
    int result_ = 0;
    int consumed_ = 0;
    int written_ = 0;
    std::string log_;
};

TEST_F(ScriptTest, TemplatesAreFilledAndWhatIsNoReferenceStaysText) {
    // Matching ignores case. A reference that never closes, or has a space after its opening
    // delimiter, stays text. A second opening delimiter before the close leaves the first as text
    // and starts the reference anew, so {{Transfer.Speed}} keeps the outer braces.
    struct Case {
        // An unknown class or keyword is logged with class, keyword and argument quoted; an empty
        // class or keyword stays text with no log.
        const char* text;
        // -Clip5 keeps five characters and appends "...", -Chop5 keeps five with no mark, and -ESC
        // backslash-escapes the quote.
        const char* value;
        const char* expected;
        const char* log;   // a line the fill must write, or "" for none
    } cases[] = {
        {"Speed: {Transfer.Speed}.", "", "Speed: 2.0 KB/Sec .", ""},
        {"{transfer.SPEED}", "", "2.0 KB/Sec ", ""},
        {"{Transfer.Speed", "", "{Transfer.Speed", ""},
        {"{ x}", "", "{ x}", ""},
        {"{Transfer.Speed {Transfer.Speed}", "", "{Transfer.Speed 2.0 KB/Sec ", ""},
        {"{{Transfer.Speed}}", "", "{2.0 KB/Sec }", ""},
        {"{Foo.Bar-Clip3}", "", "{Foo.Bar-Clip3}", "Unknown class = 'Foo':'Bar':'-Clip3'\n"},
        {"{User.Nope}", "", "{User.Nope}", "Unknown keyword = 'User':'Nope':''\n"},
        {"{.Name}{User.}", "", "{.Name}{User.}", ""},
        {"{User.Name-Clip5}", "abcdefgh", "abcde...", ""},
        {"{User.Name-Chop5}", "abcdefgh", "abcde", ""},
        {"<{User.Name-ESC}>", "a\"b", "<a\\\"b>", ""},
        // Bytes of 0x80 and above belong to the reference: they are not control characters.
        {"{User.Name-Checked\xE9}", "\xE9", "CHECKED", ""},
        {"{User.Name}", "\x01x", "\x01x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Fill(c.text, c.value)) << c.text;
        EXPECT_EQ(1, result_) << c.text;
        // A fill that completes consumes the whole template and reports the output length without
        // its terminator.
        EXPECT_EQ(static_cast<int>(strlen(c.text)), consumed_) << c.text;
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), written_) << c.text;
        if (c.log[0]) {
            EXPECT_NE(std::string::npos, log_.find(c.log)) << c.text << "\n" << log_;
        }
    }
}

TEST_F(ScriptTest, UnknownClassesAreReportedOnlyWhenAskedAndAReferenceLongerThanTheLimitIsText) {
    // Unknown classes are switched off and unknown keywords on, so {Foo.Bar} stays text silently
    // while {User.Nope} is still logged.
    Script_SetReporting(script_, 0, 1);
    EXPECT_EQ("{Foo.Bar}", Fill("{Foo.Bar}"));
    EXPECT_EQ("", log_);
    EXPECT_EQ("{User.Nope}", Fill("{User.Nope}"));
    EXPECT_NE(std::string::npos, log_.find("Unknown keyword"));

    // "User.Name-" is 10 characters, so 70 x's make exactly 80 between the braces: still a
    // reference, filled with the value. 71 x's make 81, and the whole text is copied as is.
    const std::string longest = "{User.Name-" + std::string(80 - 10, 'x') + "}";
    EXPECT_EQ("v", Fill(longest, "v")) << "80 characters between the delimiters are a reference";
    const std::string tooLong = "{User.Name-" + std::string(81 - 10, 'x') + "}";
    EXPECT_EQ(tooLong, Fill(tooLong, "v"));
}

TEST_F(ScriptTest, AHandlerCanStopATemplateAndTheOutputIsAlwaysTerminated) {
    // The fill ends at the stop: consumed covers the 12 characters through {Flow.Stop}, and
    // written is 2, for "a" and "!".
    EXPECT_EQ("a!", Fill("a{Flow.Stop}b{Transfer.Speed}"));
    EXPECT_EQ(0, result_);
    EXPECT_EQ(static_cast<int>(strlen("a{Flow.Stop}")), consumed_);
    EXPECT_EQ(2, written_);

    // With room 1 only the terminator fits, so nothing is written and the result is 0.
    EXPECT_EQ("", Fill("abc", "", 1));
    EXPECT_EQ(0, result_) << "nothing fitted: cut";
    EXPECT_EQ(0, written_);
    // Room 3 holds two characters and the terminator, so two are consumed and written.
    EXPECT_EQ("ab", Fill("abc", "", 3));
    EXPECT_EQ(0, result_);
    EXPECT_EQ(2, consumed_);
    EXPECT_EQ(2, written_);
    EXPECT_EQ("abc", Fill("abc", "", 4));
    EXPECT_EQ(1, result_);
    // A handler's text that reaches the end of the output counts as cut.
    EXPECT_EQ("2.0 K", Fill("{Transfer.Speed}", "", 6));
    // The handler's 11 characters are cut to 5, room 6 less the terminator.
    EXPECT_EQ(0, result_);
    EXPECT_EQ(5, written_);
    // A reference copied as text is cut the same way: room 5 holds "{Foo" and the terminator.
    EXPECT_EQ("{Foo", Fill("{Foo.Bar}", "", 5));
    EXPECT_EQ(0, result_);
}

TEST(ScriptFormat, ArgumentsFormatTheValue) {
    struct Case {
        // An argument without its leading '-' is ignored. A bad or overlong number after Clip or
        // Chop, a missing number, or an unknown name logs "Unknown argument" and leaves the value
        // unchanged.
        const char* value;
        // -Approx rounds to a step that grows with the size, keeps any sign and inserts commas, so
        // 99 becomes 100 and 999999 becomes 1,000,000.
        const char* argument;
        // -CGI turns spaces into '+' and percent-encodes '/', '~' and byte 0xE9 while keeping
        // *-.@_. -HTML writes entities, turns a newline into <BR> plus the newline and (c) into
        // &copy;, and drops \r.
        const char* expected;
        // The Checked test ignores case. -Left gives 100 minus the value, and the smallest int64
        // comes out as the largest rather than overflowing. -SizeConvert turns 2048 into 2.0 with
        // KM1. -Precision rounds 2.5 up to 3, and -Comma rounds 1234.5 to 1,235.
        bool unknown;
    } cases[] = {
        {"abc", "", "abc", false},
        {"abc", "Clip1", "abc", false},   // not an argument without '-'
        {"abcdefgh", "-Clip5", "abcde...", false},
        {"abcde", "-clip5", "abcde...", false},   // exactly N long: still marked
        {"abcd", "-Clip5", "abcd", false},
        {"abcdefgh", "-Chop5", "abcde", false},
        {"abcdefgh", "-Clip-5", "abcdefgh", true},
        {"abcdefgh", "-Clip99999999999", "abcdefgh", true},
        {"abcdefgh", "-Chop", "abcdefgh", true},
        {"1234", "-Approx", "1,200", false},
        {"1250", "-Approx", "1,200", false},
        {"1300", "-Approx", "1,400", false},
        {"99", "-Approx", "100", false},          // step 50
        {"-1234", "-Approx", "-1,200", false},    // negative: step 50
        {"999999", "-Approx", "1,000,000", false},   // step 100000
        {"1000000", "-Approx", "1,000,000", false},  // step 500000
        {"1300000", "-Approx", "1,500,000", false},
        {"+1234", "-Approx", "+1,200", false},
        {"a b/\xE9", "-CGI", "a+b%2F%E9", false},
        {"x*-.@_~", "-cgi", "x*-.@_%7E", false},
        {"a\"b\\c", "-ESC", "a\\\"b\\\\c", false},
        {"<a & \"b\">\n", "-HTML", "&lt;a &amp; &quot;b&quot;&gt;<BR>\n", false},
        {"(c) 2026\r", "-HTML", "&copy; 2026", false},
        {"1x", "-YESNO", "Yes", false},
        {"0", "-yesno", "No", false},
        {"1", "-YESNOx", "1", true},
        {"1", "-ONOFF", "On", false},
        {"", "-ONOFF", "Off", false},
        {"", "-IsEmpty", "Yes", false},
        {"a", "-IsEmpty", "No", false},
        {"ABC", "-CheckedAbc", "CHECKED", false},
        {"ABD", "-CheckedAbc", "", false},
        {"On", "-SelectedON", "SELECTED", false},
        {"30", "-Left", "70", false},
        {"-9223372036854775808", "-Left", "9223372036854775807", false},
        {"2048", "-SizeConvertKM1", "2.0", false},
        {"8192", "-SizeConvertbK", "1", false},
        {"1", "-SizeConvertMk3", "8192.000", false},
        {"5", "-SizeConvert", "5", false},
        {"3.14159", "-Precision2", "3.14", false},
        {"2.5", "-Precision", "3", false},
        {"+1234567", "-Comma", "+1,234,567", false},
        {"1234.5", "-Comma", "1,235", false},
        {"abc", "-Bogus", "abc", true},
    };
    for (const Case& c : cases) {
        char out[128];
        DiagnosticCapture capture;
        EXPECT_EQ(1, Script_Format(c.value, c.argument, out, sizeof out));
        EXPECT_STREQ(c.expected, out) << c.value << " " << c.argument;
        const std::string line = std::string("Unknown argument [") + c.argument + "]\n";
        EXPECT_EQ(c.unknown, capture.text().find(line) != std::string::npos) << c.argument << "\n" << capture.text();
    }
    char small[4];
    // Four bytes of room cut the clipped text to three characters plus the terminator, and the
    // result is 0.
    EXPECT_EQ(0, Script_Format("abcdefgh", "-Clip5", small, sizeof small));
    EXPECT_STREQ("abc", small);
}

TEST(ScriptRegister, AStarTakesEveryLaterKeywordAndEqualKeysAreOneName) {
    Script* script = nullptr;
    ASSERT_TRUE(Script_Create(&script));
    Script_SetDelimiters(script, '{', '}');
    ASSERT_TRUE(Script_Register(script, "Lang", "Title", SCRIPT_KEYWORD, Speed));
    ASSERT_TRUE(Script_Register(script, "Lang", "*", SCRIPT_KEYWORD, Echo));
    {
        DiagnosticCapture capture;
        // After a star, any later keyword of its class collides with it and is refused. A repeated
        // Title and the unknown type 3 are refused too.
        EXPECT_FALSE(Script_Register(script, "Lang", "Status", SCRIPT_KEYWORD, Speed));
        EXPECT_NE(std::string::npos, capture.text().find("Matching quick CRC's and lengths (*) and (Status)\n"));
        EXPECT_FALSE(Script_Register(script, "Lang", "Title", SCRIPT_KEYWORD, Speed));
        EXPECT_FALSE(Script_Register(script, "Lang", "X", 3, Speed));
        EXPECT_NE(std::string::npos, capture.text().find("Unknown ScriptList Add type (3)\n"));
    }

    // Two upper-case names of one length with one CRC-32: a small birthday search.
    std::unordered_map<uint32_t, std::string> seen;
    std::string first;
    std::string second;
    std::mt19937 random(7);
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    while (second.empty()) {
        std::string name(8, 'A');
        // Eight characters from 36 capitals and digits, so two different draws stay different
        // names even when case is ignored.
        for (char& c : name) c = letters[random() % 36];
        const uint32_t crc = Crc32_Compute(name.data(), name.size());
        auto [at, fresh] = seen.emplace(crc, name);
        // A hit with a different name is a true collision; drawing the same name twice is not.
        if (!fresh && at->second != name) {
            first = at->second;
            second = name;
        }
    }
    ASSERT_TRUE(Script_Register(script, "Twin", first.c_str(), SCRIPT_KEYWORD, Echo));
    // The second name shares length and CRC with the first, so it is refused as though it were the
    // same name.
    EXPECT_FALSE(Script_Register(script, "Twin", second.c_str(), SCRIPT_KEYWORD, Speed));
    char out[64];
    const std::string text = "{Twin." + second + "}";
    // Filling the second name runs the first keyword's Echo, which writes the first name: the
    // lookup goes by CRC and length.
    EXPECT_TRUE(Script_Process(script, nullptr, text.c_str(), nullptr, out, sizeof out, nullptr, nullptr));
    EXPECT_EQ(first, out) << "the second name is the first keyword";
    // The class given in capitals is still found, and the one fill above counts as one use of the
    // first keyword.
    EXPECT_EQ(1, Script_GetUses(script, "TWIN", first.c_str()));

    // The time family: one handler, told apart by the keyword record.
    ASSERT_TRUE(Script_Register(script, "Clock", "Now", SCRIPT_TIME_FAMILY, Echo));
    EXPECT_TRUE(Script_Process(script, nullptr, "{Clock.NowTimeYear4}|{Clock.nowtimeampm}|{Clock.Now}", nullptr, out,
                               sizeof out, nullptr, nullptr));
    EXPECT_STREQ("NowTimeYear4|NowTimeAMPM|{Clock.Now}", out);
    Script_Delete(&script);
}

TEST(ScriptRegister, NamesLongerThanTheLimitEndTheProcess) {
    Script* script = nullptr;
    ASSERT_TRUE(Script_Create(&script));
    const std::string longName(80, 'k');
    // An 80-character class or keyword ends the process with exit code 1, run in a death-test
    // child; 79 characters register normally.
    EXPECT_EXIT(Script_Register(script, longName.c_str(), "a", SCRIPT_KEYWORD, Speed), ::testing::ExitedWithCode(1),
                "Class keyword too long \\(k+\\) \\(80 > 80\\)");
    EXPECT_EXIT(Script_Register(script, "c", longName.c_str(), SCRIPT_KEYWORD, Speed), ::testing::ExitedWithCode(1),
                "Script keyword too long \\(k+\\) \\(80 > 80\\)");
    EXPECT_TRUE(Script_Register(script, "c", longName.substr(1).c_str(), SCRIPT_KEYWORD, Speed));
    Script_Delete(&script);
}

// A language string that names itself: every level fills it again.
int Recurse(Script* script, const ScriptMatch*, const char*, void* data, char* out, int room) {
    int written = 0;
    // Each level fills the same template into its own output, so each wraps one more pair of angle
    // brackets around the next. The inner result is ignored and 1 returned so the outer fill goes
    // on.
    Script_Process(script, data, "<{Language.Self}>", nullptr, out, room, nullptr, &written);
    return 1;
}

TEST(ScriptNesting, ATemplateThatNamesItselfStopsAtTheLimitWithOneMessage) {
    Script* script = nullptr;
    ASSERT_TRUE(Script_Create(&script));
    Script_SetDelimiters(script, '{', '}');
    ASSERT_TRUE(Script_Register(script, "Language", "*", SCRIPT_KEYWORD, Recurse));
    char out[256];
    DiagnosticCapture capture;
    EXPECT_TRUE(Script_Process(script, nullptr, "{Language.Self}", nullptr, out, sizeof out, nullptr, nullptr));
    // At SCRIPT_MAX_NESTING levels the innermost reference is left as text, with that many
    // brackets on each side, and the depth message appears exactly once.
    const std::string expected = std::string(SCRIPT_MAX_NESTING, '<') + "{Language.Self}" +
                                 std::string(SCRIPT_MAX_NESTING, '>');
    EXPECT_EQ(expected, out);
    const std::string log = capture.text();
    const size_t first = log.find("Script nesting too deep");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find("Script nesting too deep", first + 1)) << log;
    // The count is per thread and back at zero: a plain fill works again.
    EXPECT_TRUE(Script_Process(script, nullptr, "{Language.Self}", nullptr, out, sizeof out, nullptr, nullptr));
    EXPECT_EQ(expected, out);
    Script_Delete(&script);
}

// Two threads fill "*" references of one class at once; each must get its own keyword text.
TEST(ScriptThreads, StarKeywordTextIsPerCall) {
    Script* script = nullptr;
    ASSERT_TRUE(Script_Create(&script));
    Script_SetDelimiters(script, '{', '}');
    // Both kinds of reporting are switched off, so two million fills write no diagnostics.
    Script_SetReporting(script, 0, 0);
    ASSERT_TRUE(Script_Register(script, "Language", "*", SCRIPT_KEYWORD, Echo));
    constexpr int kRounds = 1000000;
    // Each thread fills its own template into its own buffer and counts the outputs that differ
    // from its keyword.
    auto fill = [script](const char* text, const char* expected, int* wrong) {
        char out[64];
        for (int i = 0; i < kRounds; ++i) {
            Script_Process(script, nullptr, text, nullptr, out, sizeof out, nullptr, nullptr);
            if (strcmp(out, expected) != 0) ++*wrong;
        }
    };
    int wrongA = 0;
    int wrongB = 0;
    std::thread a(fill, "{Language.InstallCmd}", "InstallCmd", &wrongA);
    std::thread b(fill, "{Language.Status}", "Status", &wrongB);
    a.join();
    b.join();
    EXPECT_EQ(0, wrongA);
    EXPECT_EQ(0, wrongB);
    // Both threads use the one star keyword, so its use count must equal all 2 * kRounds fills,
    // with none lost.
    EXPECT_EQ(2 * kRounds, Script_GetUses(script, "Language", "*"));
    Script_Delete(&script);
}

}  // namespace
