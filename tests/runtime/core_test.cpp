/*
 * Tests the runtime core: handle checks that end the process with a report, the formatting of
 * those reports, parsing of option words and the debug and error logs with their names and bounds.
 * Death tests run the failing call in a child and match its stderr against a pattern; the log
 * tests then read the files that child or the test itself left behind. The CoreLog fixture starts
 * the core with a log path in a fresh temporary folder and undoes the core state in TearDown, so
 * that each test begins uninitialised. Tests that call Core_Init without the fixture reset the
 * options themselves.
 */
#include "runtime/core.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "runtime/text.h"
#include "support/test_support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

// Same text as the module name that the expected reports in this file carry inside their
// parentheses.
static const char* const kCoreSource = "BASE\\assoclst";

namespace {

// Tags for the handle checks: two class tags, of which the first has the same text as the module
// name, and two record names; anonymous namespace keeps them local to this file.
extern const char kWidgetClass[] = "BASE\\assoclst";
extern const char kOtherClass[] = "BASE\\metafile";
extern const char kRuleRecord[] = "TSRuleStruct";
extern const char kSelectRecord[] = "TransportSelectStruct";

// A tagged object for the checks: the tag leads the struct, followed by the value that the getters
// return once the check passes.
struct Widget {
    ClassHandle classHandle;
    int value;
};
CORE_TAG_FIRST(Widget);

// Returns the value only when the class check passes; a null or mismatched handle ends the process
// with exit code 1, as the death tests expect.
int Widget_Get(Widget* widget) noexcept {
    CORE_CHECK_CLASS(widget, kWidgetClass);
    return widget->value;
}

// Reuses the Widget layout as a record so that a struct-name mismatch can be reported in the
// record form.
int Rule_Get(Widget* rule) noexcept {
    CORE_CHECK_RECORD(rule, kRuleRecord);
    return rule->value;
}

// Puts a CR before each LF so expected log text can be written with plain newlines, e.g. "a\nb"
// becomes "a\r\nb"; an existing "\r\n" would become "\r\r\n".
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Formats the current local date with strftime, used to predict stamps and dated log names.
std::string Today(const char* format) {
    time_t t = time(nullptr);
    tm now{};
    localtime_r(&t, &now);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &now);
    return buffer;
}

// Death tests that leave files for the parent to read fork at the statement, so the child
// writes into the parent's temporary folder.
void ForkedDeathTests() { GTEST_FLAG_SET(death_test_style, "fast"); }

// A running core with its log in a temporary folder.
class CoreLog : public ::testing::Test {
protected:
    // Points the log at a file in this test's own folder and requires Core_Init to report success
    // with 1.
    void Start(uint32_t flags, const char* name = "debug.log") {
        path_ = dir_.file(name);
        ASSERT_EQ(Core_Init(path_.c_str(), flags), 1);
    }
    // The output hook is cleared before the core is removed, and the options are cleared
    // afterwards so that the next test's Core_Init starts from no flags.
    void TearDown() override {
        Debug_SetOutputHook(nullptr);
        Core_Remove();
        Debug_SetOptions(nullptr, 0);
    }
    std::string Log() { return ReadFile(path_); }

    TempDir dir_;
    std::string path_;
};

}  // namespace

// --- Handle checks and reports ----------------------------------------------------------

TEST(CoreReport, NullHandleNamesTheCheckingModuleAndLine) {
    // The report starts with "ASSERT:" and no space; the module and line follow on a second line
    // indented by seven spaces.
    EXPECT_EXIT(Widget_Get(nullptr), ::testing::ExitedWithCode(1),
                "ASSERT:Pointer is NULL\\.\\.\\.\n       \\(BASE\\\\assoclst/[0-9]+\\)");
}

TEST(CoreReport, ClassMismatchShowsBothTags) {
    // A handle carrying another class's tag: the report shows the found tag and then the expected
    // one, each as address and text.
    Widget other{kOtherClass, 1};
    EXPECT_EXIT(Widget_Get(&other), ::testing::ExitedWithCode(1),
                "ASSERT:Class mismatch \\(0x[0-9A-F]+:BASE\\\\metafile != 0x[0-9A-F]+:BASE\\\\assoclst\\)\\.\\.\\.");
    // A null tag prints as zero address and the text NULL.
    Widget zero{nullptr, 1};
    EXPECT_EXIT(Widget_Get(&zero), ::testing::ExitedWithCode(1), "Class mismatch \\(0x0+:NULL != ");
}

TEST(CoreReport, TagTextIsUnknownWhenTooLongOrUnreadable) {
    // 100 characters is the longest tag text accepted: 101 gives Unknown, while 100 fits the
    // 101-byte buffer with its terminator.
    static const std::string kLong(101, 'x');
    static const std::string kHundred(100, 'y');
    char buffer[101];
    EXPECT_STREQ(Debug_TagText(kLong.c_str(), buffer, sizeof buffer), "Unknown");
    EXPECT_STREQ(Debug_TagText(kHundred.c_str(), buffer, sizeof buffer), kHundred.c_str());
    EXPECT_STREQ(Debug_TagText("", buffer, sizeof buffer), "");
    EXPECT_STREQ(Debug_TagText(nullptr, buffer, sizeof buffer), "NULL");

    // A tag that points at memory we may not read (a stale handle) must not fault the report.
    long page = sysconf(_SC_PAGESIZE);
    // A page with no access at all stands in for a stale tag pointer; reading its text must yield
    // Unknown instead of a fault.
    void* guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    EXPECT_STREQ(Debug_TagText(static_cast<const char*>(guard), buffer, sizeof buffer), "Unknown");
    // A short string that ends right before an unreadable page still reads.
    char* two = static_cast<char*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    mprotect(two + page, static_cast<size_t>(page), PROT_NONE);
    // "abc" and its terminator fill the last four bytes of the readable page, so a reader that
    // looks past the terminator would touch the protected page.
    char* tail = two + page - 4;
    memcpy(tail, "abc", 4);
    EXPECT_STREQ(Debug_TagText(tail, buffer, sizeof buffer), "abc");
    munmap(two, static_cast<size_t>(page) * 2);
    munmap(guard, static_cast<size_t>(page));

    // A readable but overlong tag reaches the mismatch report, whose text is then Unknown.
    Widget stale{static_cast<ClassHandle>(kLong.c_str()), 0};
    EXPECT_EXIT(Widget_Get(&stale), ::testing::ExitedWithCode(1), "Class mismatch \\(0x[0-9A-F]+:Unknown != ");
}

TEST(CoreReport, RecordTagMismatchUsesTheStructText) {
    Widget select{kSelectRecord, 1};
    // The record report names the found and expected struct texts and adds the file and line in
    // brackets before the usual module line.
    EXPECT_EXIT(Rule_Get(&select), ::testing::ExitedWithCode(1),
                "ASSERT:Struct mismatch pointer \\(0x[0-9A-F]+:TransportSelectStruct != TSRuleStruct\\) File "
                "\\[BASE\\\\assoclst\\] Line [0-9]+\n       \\(BASE\\\\assoclst/[0-9]+\\)");
    Widget rule{kRuleRecord, 7};
    EXPECT_EQ(Rule_Get(&rule), 7);
}

TEST(CoreReport, AssertAndAbortFormats) {
    // CORE_ASSERT reports as "ASSERT:" without a space, CORE_ABORT as "ABORT: " with one; both
    // take printf arguments and exit with code 1.
    EXPECT_EXIT(CORE_ASSERT(1 + 1 == 3, "Sum is %d\n", 2), ::testing::ExitedWithCode(1),
                "ASSERT:Sum is 2\n       \\(BASE\\\\assoclst/[0-9]+\\)\n");
    EXPECT_EXIT(CORE_ABORT("Gone (%s)\n", "x"), ::testing::ExitedWithCode(1),
                "ABORT: Gone \\(x\\)\n       \\(BASE\\\\assoclst/[0-9]+\\)\n");
    // A passing check takes and keeps no lock: another thread can still print.
    CORE_ASSERT(true, "never\n");
    // Taking and releasing the debug lock both return 1 after a passing check, which shows that no
    // lock was left held.
    EXPECT_EQ(Debug_Lock(), 1);
    EXPECT_EQ(Debug_Unlock(), 1);
}

TEST(CoreReport, ReportHookSeesTheTextAfterItsLeadingNewlines) {
    EXPECT_EXIT(
        {
            Debug_SetReportHook([](const char* caption, const char* text) {
                // The hook writes to stderr so the parent can see the caption and text it
                // received.
                fprintf(stderr, "BOX[%s][%s]", caption, text);
            });
            CORE_ABORT("boom\n");
        },
        ::testing::ExitedWithCode(1), "BOX\\[Internal error\\.\\.\\.\\]\\[ABORT: boom\n       \\(");
}

// The exact bytes of a report in the error log, CR LF stored, beside the debug log.
TEST_F(CoreLog, ReportGoesToTheErrorLogWithStamp) {
    // The child must write the error log into the parent's temporary folder so the parent can read
    // it after the exit.
    ForkedDeathTests();
    std::string errPath = dir_.file("debug.err");
    // LOG_ERRORFILE without LOG_FILE: the report goes to debug.err and no debug log is made.
    Start(LOG_REPORT | LOG_ERRORFILE);
    EXPECT_EXIT(Widget_Get(nullptr),
        ::testing::ExitedWithCode(1), "Pointer is NULL");
    std::string err = ReadFile(errPath);
    // "MM/DD/YYYY HH:MM:SS " then the report.
    ASSERT_GE(err.size(), 20u);
    // In the 20-byte stamp, index 2 and 5 hold the date slashes and index 19 the space before the
    // report.
    EXPECT_EQ(err[2], '/');
    EXPECT_EQ(err[5], '/');
    EXPECT_EQ(err[19], ' ');
    std::string body = err.substr(20);
    // The report body starts with two stored line ends, then the text; line ends are stored as CR
    // LF.
    std::string expected = Crlf("\n\nASSERT:Pointer is NULL...\n       (BASE\\assoclst/");
    EXPECT_EQ(body.substr(0, expected.size()), expected);
    EXPECT_EQ(body.substr(body.size() - 3), ")\r\n");
    // No option words: nothing but the report is written.
    EXPECT_FALSE(FileExists(path_));
}

// The error log takes the log name with its last extension changed to .err, e.g. run.1.txt becomes
// run.1.err; a name with no extension gives error.log in the same folder.
TEST(CoreLogNames, ErrorLogNameFollowsTheLogName) {
    struct Case {
        const char* log;
        const char* err;
    } cases[] = {{"debug.log", "debug.err"}, {"trace", "error.log"}, {"run.1.txt", "run.1.err"}};
    ForkedDeathTests();
    for (const Case& c : cases) {
        TempDir dir;
        std::string log = dir.file(c.log);
        EXPECT_EXIT(
            {
                Core_Init(log.c_str(), LOG_ERRORFILE);
                CORE_ABORT("x\n");
            },
            ::testing::ExitedWithCode(1), "ABORT: x");
        EXPECT_TRUE(FileExists(dir.file(c.err))) << c.log;
    }
}

// --- Option words -------------------------------------------------------------------------

TEST(CoreOptions, WordsAddTheirFlags) {
    // Option words need a leading '-' or '/', match a whole word without regard to case and may be
    // quoted; a longer word, a bare word or a path ending in a word adds nothing.
    struct Case {
        const char* line;
        uint32_t flags;
    } cases[] = {
        {"prog -debug", LOG_FILE | LOG_REPORT},
        {"prog -Debug", LOG_FILE | LOG_REPORT},
        {"prog /WINDOW", LOG_CONSOLE},
        {"prog -debugger", 0},
        {"prog xdebug", 0},
        {"prog debug", 0},
        {"prog /home/me/debug", 0},  // a path ending in a word is not an option
        {"prog -unique", LOG_FILE | LOG_REPORT | LOG_APPEND | LOG_DATED},
        {"prog -timestamp -append -cachewrites -externalprint",
         LOG_TIMESTAMP | LOG_APPEND | LOG_CACHEWRITES | LOG_EXTERNAL},
        {"prog -window -debug", LOG_CONSOLE | LOG_FILE | LOG_REPORT},
        {"prog \"-debug\"", LOG_FILE | LOG_REPORT},
        {"", 0},
    };
    for (const Case& c : cases) {
        // The start value 0xFFFF is discarded: each expected result is exactly the flags the line
        // names.
        uint32_t flags = 0xFFFF;
        EXPECT_EQ(Debug_ParseOptions(c.line, &flags), 1);
        EXPECT_EQ(flags, c.flags) << c.line;
    }
    // Pins the numeric value of each LOG_ flag.
    EXPECT_EQ(LOG_CONSOLE | LOG_FILE | LOG_REPORT | LOG_APPEND | LOG_TIMESTAMP | LOG_DATED | LOG_ERRORFILE |
                  LOG_EXTERNAL | LOG_CACHEWRITES,
              0x1u | 0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x80 | 0x400 | 0x8000);
}

TEST(CoreOptions, InitTwiceAborts) {
    // A second Core_Init without Core_Remove between ends the process with an abort report.
    EXPECT_EXIT(
        {
            TempDir dir;
            Core_Init(dir.file("a.log").c_str(), 0);
            Core_Init(dir.file("a.log").c_str(), 0);
        },
        ::testing::ExitedWithCode(1), "ABORT: Orixcore already initialized\n");
}

TEST(CoreOptions, RelativeNameGoesBesideTheExecutable) {
    // A relative log name is resolved against the executable's folder, read here from
    // /proc/self/exe and cut at its last '/'.
    ASSERT_EQ(Core_Init("debug.log", 0), 1);
    char path[4096];
    Debug_GetLogPath(path, sizeof path);
    Core_Remove();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string folder(exe, strrchr(exe, '/'));
    EXPECT_EQ(std::string(path), folder + "/debug.log");
}

// --- Debug log ------------------------------------------------------------------------------

TEST_F(CoreLog, BannerLineAndCrLf) {
    Start(LOG_FILE | LOG_REPORT);
    Debug_Print("two\nlines\n");
    std::string log = Log();
    // With LOG_REPORT the log opens with a banner line; the tests with LOG_FILE alone get none.
    EXPECT_EQ(log, "OrixCore v0.50 (rev: 9.20B.111A.06)\r\ntwo\r\nlines\r\n");
}

TEST_F(CoreLog, NothingIsWrittenWithoutOutputFlags) {
    // Neither LOG_FILE nor another output flag is set, so neither print creates the log file.
    Start(LOG_REPORT | LOG_ERRORFILE);
    Debug_Print("hidden\n");
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "hidden too");
    EXPECT_FALSE(FileExists(path_));
}

TEST_F(CoreLog, TimestampPrefixesEveryText) {
    Start(LOG_FILE | LOG_TIMESTAMP);
    Debug_Print("stamped\n");
    std::string log = Log();
    // A 20-byte stamp plus "stamped\r\n" (9 bytes) is the whole file: no banner without
    // LOG_REPORT.
    ASSERT_EQ(log.size(), 20u + 9);
    EXPECT_EQ(log.substr(0, 10), Today("%m/%d/%Y"));
    EXPECT_EQ(log[19], ' ');
    EXPECT_EQ(log.substr(20), "stamped\r\n");
}

TEST_F(CoreLog, DatedLogIsAppendedWithinTheDay) {
    // A dated log adds "-MMDDYY" before the extension; with LOG_APPEND a second start on the same
    // day adds to the same file, and the plain name is never created.
    std::string dated = dir_.file("debug-" + Today("%m%d%y") + ".log");
    Start(LOG_FILE | LOG_APPEND | LOG_DATED);
    Debug_Print("first\n");
    Core_Remove();
    Start(LOG_FILE | LOG_APPEND | LOG_DATED);
    Debug_Print("second\n");
    EXPECT_EQ(ReadFile(dated), "first\r\nsecond\r\n");
    EXPECT_FALSE(FileExists(path_));
}

TEST(CoreLogNames, DatedNameLooksForTheDotInTheFileNameOnly) {
    TempDir dir;
    std::string folder = dir.file("hidden.d");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string log = folder + "/trace";
    // The dot in the folder "hidden.d" does not count as an extension, so "trace" becomes
    // trace-MMDDYY.log inside that folder.
    Core_Init(log.c_str(), LOG_FILE | LOG_DATED);
    Debug_Print("x\n");
    Core_Remove();
    // No fixture here, so the options are cleared by hand for the next test.
    Debug_SetOptions(nullptr, 0);
    EXPECT_TRUE(FileExists(log + "-" + Today("%m%d%y") + ".log"));
}

TEST_F(CoreLog, TruncateOrAppendAtStart) {
    testsupport::WriteFile(dir_.file("debug.log"), "old\r\n");
    // Without LOG_APPEND the old contents are dropped at start; with it they are kept.
    Start(LOG_FILE);
    Debug_Print("new\n");
    EXPECT_EQ(Log(), "new\r\n");
    Core_Remove();
    Start(LOG_FILE | LOG_APPEND);
    Debug_Print("more\n");
    EXPECT_EQ(Log(), "new\r\nmore\r\n");
}

// A long report switches to the error log and back for its notice; the debug log must keep
// what it had.
TEST_F(CoreLog, LongReportKeepsTheDebugLog) {
    ForkedDeathTests();
    Start(LOG_FILE | LOG_ERRORFILE);
    // The 5000-character abort is too long for the debug buffer: the debug log keeps its earlier
    // line and gets the notice, while the full report goes to debug.err.
    EXPECT_EXIT(
        {
            Debug_Print("before the report\n");
            std::string huge(5000, 'z');
            CORE_ABORT("%s\n", huge.c_str());
        },
        ::testing::ExitedWithCode(1), "ABORT: zzz");
    std::string log = ReadFile(path_);
    EXPECT_EQ(log.rfind("before the report\r\n", 0), 0u) << log.substr(0, 100);
    EXPECT_NE(log.find("***** Last string too large for debug buffer"), std::string::npos);
    EXPECT_NE(ReadFile(dir_.file("debug.err")).find("ABORT: zzz"), std::string::npos);
}

TEST_F(CoreLog, OverlongTextIsCutWithNotice) {
    Start(LOG_FILE);
    std::string huge(5000, 'q');
    // Cut texts keep 4095 characters, preceded by the formatter's overrun notice and followed by
    // the debug buffer notice.
    Debug_Print("%s", huge.c_str());
    std::string log = Log();
    // The formatter's overrun notice comes first, then the cut text, then the notice.
    EXPECT_EQ(log.find("\r\n\r\nERROR: The next string overran the print buffer!\r\nLINE: %s"), 0u);
    size_t start = log.find('q');
    // Length of the first run of 'q', which is the part of the text kept.
    EXPECT_EQ(log.find_first_not_of('q', start) - start, 4095u);
    EXPECT_NE(log.find("***** Last string too large for debug buffer"), std::string::npos);
    // A text of exactly the limit gets no notice.
    Core_Remove();
    Start(LOG_FILE);
    // 4086 characters pass whole and with no notice.
    Debug_Print("%s", std::string(4086, 'r').c_str());
    EXPECT_EQ(Log(), std::string(4086, 'r'));
}

TEST_F(CoreLog, UnwritableLogIsReportedOnceAndDoesNotStall) {
    std::string path = dir_.file("missing/debug.log");
    // The folder does not exist, so each write fails; init still reports success.
    ASSERT_EQ(Core_Init(path.c_str(), LOG_FILE), 1);
    ::testing::internal::CaptureStderr();
    Debug_Print("one\n");
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < 20; ++i) Debug_Print("more\n");
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Error 2 is ENOENT for the missing folder; the first text is shown with the error, the later
    // ones are not reported again.
    EXPECT_NE(err.find("Unable to create log file [" + path + "] due to error [2]\n -- String [one\n]"),
              std::string::npos);
    EXPECT_EQ(err.find("String [more"), std::string::npos);
    double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_LT(seconds, 5.0);  // ten tries 100 ms apart for each text would take 20 s
}

TEST_F(CoreLog, BannerAndIndent) {
    Start(LOG_FILE);
    // Banners are 79 characters wide: "====[Memory Init]" is 17 characters, followed by 62 '='; a
    // null title gives a full rule of '='; a 90-character title is cut to 74 after "====[" with no
    // closing bracket.
    Debug_Banner("Memory Init");
    Debug_Banner(nullptr);
    Debug_Banner(std::string(90, 'T').c_str());
    // Each indent level is four spaces, so 2 gives eight; 10000 levels are capped at 2048 spaces.
    Debug_PrintIndent(2, "deep\n");
    Debug_PrintIndent(10000, "x\n");
    std::string log = Log();
    std::vector<std::string> lines;
    // Splits on CR LF; each line, the last included, ends with one.
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("\r\n", at);
        lines.push_back(log.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "====[Memory Init]" + std::string(79 - 17, '='));
    EXPECT_EQ(lines[1], std::string(79, '='));
    EXPECT_EQ(lines[2], "====[" + std::string(74, 'T'));
    EXPECT_EQ(lines[3], "        deep");
    EXPECT_EQ(lines[4], std::string(2048, ' ') + "x");
}

TEST_F(CoreLog, DumpRowsLineUp) {
    Start(LOG_FILE);
    const unsigned char bytes[] = {'A', 0x00, 'z', 0xFF, ' '};
    // With (1, 1) a character row, where each byte takes two columns and bytes that are not
    // printable show blank, is followed by a hex row with its CR LF; with (0, 0) only "4100" is
    // written, with no line end.
    Debug_Dump(1, 1, bytes, sizeof bytes);
    Debug_Dump(0, 0, bytes, 2);
    EXPECT_EQ(Log(), "A   z     \r\n41007AFF20\r\n4100");
    Core_Remove();
    Start(LOG_FILE);
    std::vector<unsigned char> many(3000, 'k');
    Debug_Dump(1, 1, many.data(), static_cast<int>(many.size()));
    std::string log = Log();
    size_t firstEnd = log.find("\r\n");
    EXPECT_EQ(log.substr(firstEnd - 3, 3), "...");
    EXPECT_LE(firstEnd, 4086u + 3);
    // 4094 hex digits, i.e. 2047 byte pairs; the 4 subtracted are the two CR LF pairs around the
    // hex row.
    EXPECT_EQ(log.size() - firstEnd - 4, 4094u);  // hex row: as many pairs as fit in 4094
}

TEST_F(CoreLog, PrintMessagePrefixesAndBounds) {
    Start(LOG_FILE);
    // Warnings get "++++ ", errors "**** ", other severities no prefix, and each message gets a
    // line end.
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "plain %d", 1);
    Print_Message(SEVERITY_WARNING, VERBOSITY_DETAIL, "careful");
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "bad %s", "thing");
    Print_Message(7, VERBOSITY_NORMAL, "other");
    EXPECT_EQ(Log(), "plain 1\r\n++++ careful\r\n**** bad thing\r\nother\r\n");

    static std::string seen;
    Print_SetCallback([](int, int, const char* text) { seen = text; });
    std::string huge(2000, 'm');
    // Callback text is cut to 1022 characters, and that count is what Print_Message returns.
    EXPECT_EQ(Print_Message(0, 1000, "%s", huge.c_str()), 1022);
    EXPECT_EQ(seen, std::string(1022, 'm'));
    // Puts back the default callback so that later tests print to the log again.
    Print_SetCallback(Print_Default);
}

TEST_F(CoreLog, ExternalHookGetsEveryText) {
    static std::string seen;
    // Set before Start so that the hook is in place when the core begins output.
    Debug_SetOutputHook([](const char* text) { seen += text; });
    Start(LOG_EXTERNAL);
    Debug_Print("to the hook %d\n", 5);
    Debug_SetOutputHook(nullptr);
    // The hook gets the text unchanged, LF without CR, and no file is written.
    EXPECT_EQ(seen, "to the hook 5\n");
    EXPECT_FALSE(FileExists(path_));
}

TEST_F(CoreLog, RemoveKeepsLoggingByAppending) {
    Start(LOG_FILE);
    Debug_Print("a\n");
    Core_Remove();
    // Removal turns on LOG_APPEND, so later prints append to the same log instead of truncating
    // it.
    EXPECT_TRUE(Debug_GetOptions() & LOG_APPEND);
    Debug_Print("b\n");  // after removal: unguarded, appended
    EXPECT_EQ(Log(), "a\r\nb\r\n");
}
