#include "skin/font.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "skin/bitmap.h"
#include "support/test_support.h"

namespace {

const char kLiberationDir[] = "/usr/share/fonts/truetype/liberation";
const char kLiberationSans[] = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

// Pins fontconfig to the Liberation faces (and "Arial" to Liberation Sans) before any font is
// made, so a desktop's configuration never changes what the tests see.
class PinnedFonts : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testsupport::TempDir>();
        const std::string conf = dir_->file("fonts.conf");
        testsupport::WriteFile(conf, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                                     "  <dir>" + std::string(kLiberationDir) + "</dir>\n"
                                     "  <cachedir>" + dir_->file("cache") + "</cachedir>\n"
                                     "  <alias binding=\"same\"><family>Arial</family>"
                                     "<accept><family>Liberation Sans</family></accept></alias>\n"
                                     "</fontconfig>\n");
        setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<testsupport::TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const kPinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

struct FontDeleter {
    void operator()(Font* f) const { Font_Delete(&f); }
};
struct BitmapDeleter {
    void operator()(Bitmap* b) const { Bitmap_Delete(&b); }
};
using FontPtr = std::unique_ptr<Font, FontDeleter>;
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

FontPtr NewFont() {
    Font* f = nullptr;
    Font_Create(&f);
    return FontPtr(f);
}

BitmapPtr Picture(int w, int h) {
    Bitmap* b = nullptr;
    Bitmap_Create(&b);
    EXPECT_EQ(Bitmap_CreateBlank(b, w, h), 1);
    return BitmapPtr(b);
}

// A fixed face of one-pixel characters, two pixels high: drawn in white on black, row y of the
// picture spells the characters of the line at y, each pixel's grey being its code ('#' for
// untouched pixels, trailing ones dropped).
FontPtr Fixed(int advance = 1, int height = 2) {
    FontPtr f = NewFont();
    EXPECT_EQ(Font_SetFixed(f.get(), "Arial", advance, height, 0), 1);
    return f;
}

std::string Row(Bitmap* b, int y) {
    int w = 0, h = 0, stride = 0;
    Bitmap_GetSize(b, &w, &h, &stride);
    const uint8_t* row = Bitmap_RowConst(b, y);
    std::string s;
    for (int x = 0; x < w; ++x) s += row[3 * x] ? char(row[3 * x]) : '#';
    s.erase(s.find_last_not_of('#') + 1);
    return s;
}

std::vector<std::string> Rows(Bitmap* b) {
    int w = 0, h = 0, stride = 0;
    Bitmap_GetSize(b, &w, &h, &stride);
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) rows.push_back(Row(b, y));
    return rows;
}

// The smallest rectangle holding every touched pixel; width 0 when none was.
BitmapRect Ink(Bitmap* b) {
    int w = 0, h = 0, stride = 0;
    Bitmap_GetSize(b, &w, &h, &stride);
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = Bitmap_RowConst(b, y);
        for (int x = 0; x < w; ++x)
            if (row[3 * x] | row[3 * x + 1] | row[3 * x + 2]) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    }
    if (x1 < 0) return {0, 0, 0, 0};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

TEST(FontLayout, AnchorFollowsTheAlignmentBitsLaterOnesWinning) {
    FontPtr f = NewFont();
    struct Case {
        int w, h, align, x, y;
    } cases[] = {
        {100, 20, 0, 0, 0},
        {100, 20, FONT_RIGHT, 100, 0},
        {100, 20, FONT_BOTTOM, 0, 20},
        {100, 20, FONT_RIGHT | FONT_CENTRE_Y, 100, 10},
        {100, 20, FONT_RIGHT | FONT_CENTRE_X, 50, 0},
        {100, 20, FONT_BOTTOM | FONT_CENTRE_Y, 0, 10},
        {101, 21, FONT_CENTRE_X | FONT_CENTRE_Y, 50, 10},
        {-3, -3, FONT_CENTRE_X | FONT_CENTRE_Y, -2, -2},  // arithmetic shift
        {100, 20, FONT_LINES | FONT_WORD_BREAK, 0, 0},
    };
    for (const Case& c : cases) {
        int x = -99, y = -99;
        Font_Position(f.get(), c.w, c.h, c.align, &x, &y);
        EXPECT_EQ(x, c.x) << c.w << "x" << c.h << " align " << c.align;
        EXPECT_EQ(y, c.y) << c.w << "x" << c.h << " align " << c.align;
    }
}

TEST(FontLayout, RightAndMiddleAlignedLineEndsAtTheBoxEdgeCentredOnItsMiddle) {
    FontPtr f = Fixed(6, 10);
    BitmapPtr pic = Picture(120, 30);
    int x = 0, y = 0;
    const int align = FONT_RIGHT | FONT_CENTRE_Y;
    Font_Position(f.get(), 100, 20, align, &x, &y);
    Font_Draw(f.get(), pic.get(), x, y, 100, 20, "abc", 0xFFFFFF, align);
    const BitmapRect ink = Ink(pic.get());
    EXPECT_EQ(ink.x + ink.width, 100);
    EXPECT_EQ(ink.width, 18);
    EXPECT_EQ(ink.y, 5);
    EXPECT_EQ(ink.height, 10);
}

TEST(FontLayout, SingleLineIsClippedToItsBoxAndThePicture) {
    FontPtr f = Fixed(1, 2);
    BitmapPtr pic = Picture(12, 6);
    Font_Draw(f.get(), pic.get(), 2, 1, 5, 1, "abcdefghij", 0xFFFFFF, 0);
    EXPECT_EQ(Rows(pic.get()), (std::vector<std::string>{"", "##abcde", "", "", "", ""}));

    // Positions before and past the picture's corners draw only what falls inside.
    BitmapPtr small = Picture(4, 2);
    Font_Draw(f.get(), small.get(), -3, -1, 100, 100, "abcdefghij", 0xFFFFFF, 0);
    EXPECT_EQ(Rows(small.get()), (std::vector<std::string>{"defg", ""}));
    Font_Draw(f.get(), small.get(), 3, 1, 100, 100, "xyz", 0xFFFFFF, 0);
    EXPECT_EQ(Rows(small.get()), (std::vector<std::string>{"defg", "###x"}));
    Font_Draw(f.get(), small.get(), 1 << 30, -(1 << 30), 1 << 30, 1 << 30, "xyz", 0xFFFFFF, FONT_LINES);
    EXPECT_EQ(Rows(small.get()), (std::vector<std::string>{"defg", "###x"}));
}

TEST(FontLayout, ColourIsLaidOverThePictureByCoverage) {
    FontPtr f = Fixed(1, 1);
    BitmapPtr pic = Picture(2, 1);
    // Coverage 255 ("\xFF" alone is Windows-1252 ÿ) gives the colour, BGR from a Windows
    // colour value with red in the low byte.
    Font_Draw(f.get(), pic.get(), 0, 0, 2, 1, "\xFF", 0x203040, 0);
    const uint8_t* p = Bitmap_RowConst(pic.get(), 0);
    EXPECT_EQ(p[0], 0x20);
    EXPECT_EQ(p[1], 0x30);
    EXPECT_EQ(p[2], 0x40);
    EXPECT_EQ(p[3], 0);
}

// Lines of a box 5 wide and 8 high with a cell of 2: two ordinary lines, then the last one
// with room for 2 characters and "...".
TEST(FontLines, LinesAreFittedCutAndEndedWithEllipsisWhenTextRemains) {
    struct Case {
        const char* text;
        int width;
        int align;
        std::vector<std::string> rows;  // rows 0, 2, 4
    } cases[] = {
        // Cut at the last character that fits; the one after is not drawn.
        {"abcdefghijklmnopq", 5, FONT_LINES, {"abcde", "ghijk", "mn..."}},
        {"ab\ncd\nef", 5, FONT_LINES, {"ab", "cd", "ef"}},
        {"a\nb", 5, FONT_LINES, {"a", "b", ""}},
        {"ab\ncd\nef\ngh", 5, FONT_LINES, {"ab", "cd", "ef..."}},
        // Word break: at the last blank that fits, the blank not drawn.
        {"one two three four", 8, FONT_LINES | FONT_WORD_BREAK, {"one two", "three", "four"}},
        {"one two three four", 8, FONT_LINES, {"one two ", "hree fou", ""}},
        // A word longer than the line is cut as without word break; a last line whose only
        // blank is followed by a word that does not fit holds nothing but the dots.
        {"abcdefghij kl", 4, FONT_LINES | FONT_WORD_BREAK, {"abcd", "fghi", "..."}},
        // Without the lines bit the whole text is one clipped line, line feed included.
        {"ab\ncd", 5, 0, {"abcd", "", ""}},
    };
    for (const Case& c : cases) {
        FontPtr f = Fixed();
        BitmapPtr pic = Picture(10, 8);
        Font_Draw(f.get(), pic.get(), 0, 0, c.width, 8, c.text, 0xFFFFFF, c.align);
        const std::vector<std::string> rows = Rows(pic.get());
        EXPECT_EQ((std::vector<std::string>{rows[0], rows[2], rows[4]}), c.rows) << c.text;
        EXPECT_EQ(rows[6], "") << c.text;
    }
}

TEST(FontLines, FitLineCountsBytesAndNeverEndsInsideAUtf8Character) {
    FontPtr f = Fixed();
    struct Case {
        const char* text;
        int width, last, wordBreak, bytes;
    } cases[] = {
        {"abc", 10, 0, 0, 3},
        {"abc", 2, 0, 0, 2},
        {"abc", 5, 1, 0, 2},  // three dots reserved
        {"abc", 0, 0, 0, 0},
        {"abc", -4, 0, 0, 0},
        {"ab\ncd", 10, 0, 0, 2},
        {"ab cd", 4, 0, 1, 2},
        {"ab cd", 5, 0, 1, 5},  // everything fits: no break needed
        {"ab\tcd", 3, 0, 1, 2},
        {"ab\rcd", 3, 0, 1, 2},  // tabs and carriage returns have no width but break
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 0, 0, 0, 0},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 1, 0, 0, 2},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, 0, 0, 4},
        {"a\xE2\x82\xAC" "b", 2, 0, 0, 4},
        {"a\xF0\x9F\x98\x80" "b", 2, 0, 0, 5},
        // Not UTF-8: every byte is one Windows-1252 character.
        {"\xE9\xE9\xE9", 2, 0, 0, 2},
        {"\xC3\xA9\xE9", 1, 0, 0, 1},
        {"\xC0\x80x", 1, 0, 0, 1},   // overlong
        {"\xED\xA0\x80", 1, 0, 0, 1},  // surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(Font_FitLine(f.get(), c.width, c.text, c.last, c.wordBreak), c.bytes)
            << testsupport::HexOf(c.text, std::string(c.text).size()) << " in " << c.width;
}

TEST(FontLines, TextIsReadAsUtf8WhenValidElseAsWindows1252) {
    FontPtr f = Fixed();
    BitmapPtr pic = Picture(8, 8);
    Font_Draw(f.get(), pic.get(), 0, 0, 8, 2, "a\xC3\xA9" "b", 0xFFFFFF, 0);
    Font_Draw(f.get(), pic.get(), 0, 2, 8, 2, "a\xE9" "b", 0xFFFFFF, 0);
    Font_Draw(f.get(), pic.get(), 0, 4, 8, 2, "\x80\xE9\xC3", 0xFFFFFF, 0);  // euro sign U+20AC
    EXPECT_EQ(Row(pic.get(), 0), "a\xE9" "b");
    EXPECT_EQ(Row(pic.get(), 2), "a\xE9" "b");
    EXPECT_EQ(Row(pic.get(), 4), "\xAC\xE9\xC3");

    // One decision for the whole text: a later line that alone would be valid UTF-8 is read
    // as Windows-1252 like the rest.
    BitmapPtr lines = Picture(8, 8);
    Font_Draw(f.get(), lines.get(), 0, 0, 8, 8, "\xE9\n\xC3\xA9", 0xFFFFFF, FONT_LINES);
    EXPECT_EQ(Row(lines.get(), 0), "\xE9");
    EXPECT_EQ(Row(lines.get(), 2), "\xC3\xA9");
}

TEST(FontLines, GlyphCacheStartingOverKeepsWidthsAndCoverage) {
    FontPtr f = Fixed();
    // More distinct code points above 255 than the cache keeps at once.
    std::string text;
    for (uint32_t cp = 0x100; cp < 0x1500; ++cp) {
        if (cp < 0x800) {
            text += char(0xC0 | cp >> 6);
        } else {
            text += char(0xE0 | cp >> 12);
            text += char(0x80 | (cp >> 6 & 0x3F));
        }
        text += char(0x80 | (cp & 0x3F));
    }
    for (int round = 0; round < 2; ++round) {
        int w = 0, h = 0;
        Font_Measure(f.get(), text.c_str(), &w, &h);
        EXPECT_EQ(w, 0x1500 - 0x100);
    }
    BitmapPtr pic = Picture(4, 2);
    Font_Draw(f.get(), pic.get(), 0, 0, 4, 2, "\xC5\x81\xC5\x82\xE1\x90\x83", 0xFFFFFF, 0);  // U+0141 U+0142 U+1403
    EXPECT_EQ(Row(pic.get(), 0), "\x41\x42\x03");
}

TEST(FontSet, FaceDifferingOnlyInCaseKeepsTheFontOthersReplaceIt) {
    FontPtr f = Fixed(6, 14);
    EXPECT_EQ(Font_Set(f.get(), "aRIAL", 6, 14, 0), 1);
    int w = 0, h = 0;
    Font_Measure(f.get(), "iiii", &w, &h);
    EXPECT_EQ(w, 24) << "the fixed face was replaced";

    char face[8];
    int width = 0, height = 0, style = 0;
    Font_Get(f.get(), face, sizeof face, &width, &height, &style);
    EXPECT_STREQ(face, "Arial");
    Font_Get(f.get(), face, 3, nullptr, nullptr, nullptr);
    EXPECT_STREQ(face, "Ar");

    // Another style makes a new face (FreeType's, or none without fonts): no longer fixed.
    Font_Set(f.get(), "Arial", 6, 14, FONT_BOLD);
    Font_Measure(f.get(), "iiii", &w, &h);
    EXPECT_NE(w, 24);
    Font_Get(f.get(), nullptr, 0, &width, &height, &style);
    EXPECT_EQ(style, FONT_BOLD);
}

TEST(FontSet, SizesOutOfRangeAreRefusedAndTheFontDrawsNothing) {
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{6, 0}, {6, -14}, {6, 513}, {-1, 14}, {100000, 14}}) {
        FontPtr f = NewFont();
        testsupport::DiagnosticCapture capture;
        EXPECT_EQ(Font_Set(f.get(), "Arial", width, height, 0), 0);
        EXPECT_NE(capture.text().find("Unable to create font [Arial]"), std::string::npos);
        BitmapPtr pic = Picture(20, 20);
        Font_Draw(f.get(), pic.get(), 0, 0, 20, 20, "abc", 0xFFFFFF, FONT_LINES);
        EXPECT_EQ(Ink(pic.get()).width, 0);
        EXPECT_EQ(Font_FitLine(f.get(), 20, "abc", 0, 0), 0);
        EXPECT_NE(capture.text().find("Unable to get width for [Arial]"), std::string::npos);
    }
}

// --- FreeType with the pinned Liberation faces --------------------------------------------

class FontFace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::FileExists(kLiberationSans)) GTEST_SKIP() << "fonts-liberation is not installed";
    }
};

// The average advance in the sense of the face's width: lower case and blank by frequency.
double WeightedAdvance(Font* f) {
    static constexpr int kWeights[26] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20,
                                         56, 56, 17, 4,  49,  56, 71, 31, 10, 18, 3, 18, 2};
    double sum = 0;
    for (int i = 0; i <= 26; ++i) {
        const char text[2] = {i < 26 ? char('a' + i) : ' ', 0};
        int w = 0, h = 0;
        Font_Measure(f, text, &w, &h);
        sum += w * (i < 26 ? kWeights[i] : 166);
    }
    return sum / 1000;
}

TEST_F(FontFace, CellHeightAndAverageAdvanceAreThoseAsked) {
    struct Case {
        int width, height;
    } cases[] = {{6, 14}, {8, 20}, {5, 11}, {12, 30}};
    for (const Case& c : cases) {
        FontPtr f = NewFont();
        ASSERT_EQ(Font_Set(f.get(), "Arial", c.width, c.height, 0), 1);
        int w = 0, h = 0;
        Font_Measure(f.get(), "x", &w, &h);
        EXPECT_EQ(h, c.height);
        EXPECT_NEAR(WeightedAdvance(f.get()), c.width, 1.0) << c.width << "x" << c.height;
    }
    // Width 0 keeps the face's proportions: Liberation Sans's average is 904/2288 of its cell.
    FontPtr f = NewFont();
    ASSERT_EQ(Font_Set(f.get(), "Arial", 0, 28, 0), 1);
    EXPECT_NEAR(WeightedAdvance(f.get()), 28.0 * 904 / 2288, 1.0);
}

TEST_F(FontFace, WidthsScaleTheLineAndBoldIsWider) {
    const char* line = "The quick brown fox jumps over the lazy dog";
    int regular = 0, wide = 0, h = 0;
    FontPtr f = NewFont();
    ASSERT_EQ(Font_Set(f.get(), "Arial", 6, 14, 0), 1);
    Font_Measure(f.get(), line, &regular, &h);
    ASSERT_EQ(Font_Set(f.get(), "Arial", 12, 14, 0), 1);
    Font_Measure(f.get(), line, &wide, &h);
    EXPECT_NEAR(wide, 2 * regular, regular / 10);
    EXPECT_GT(regular, 5 * 43);
    EXPECT_LT(regular, 7 * 43);

    // At the face's own proportions bold is wider; asked for one average width, both are
    // scaled to it.
    int plain = 0, bold = 0;
    ASSERT_EQ(Font_Set(f.get(), "Arial", 0, 20, 0), 1);
    Font_Measure(f.get(), line, &plain, &h);
    ASSERT_EQ(Font_Set(f.get(), "Arial", 0, 20, FONT_BOLD), 1);
    Font_Measure(f.get(), line, &bold, &h);
    EXPECT_GT(bold, plain + 43 / 4);
    ASSERT_EQ(Font_Set(f.get(), "Arial", 6, 14, FONT_BOLD), 1);
    EXPECT_NEAR(WeightedAdvance(f.get()), 6, 1.0);
}

TEST_F(FontFace, DrawingStaysInItsBoxAndLeavesCoverage) {
    FontPtr f = NewFont();
    ASSERT_EQ(Font_Set(f.get(), "Arial", 6, 14, FONT_ITALIC | FONT_UNDERLINE), 1);
    BitmapPtr pic = Picture(120, 60);
    Font_Draw(f.get(), pic.get(), 10, 20, 80, 14, "Wide words jut out of a small box gjpqy", 0xFFFFFF, 0);
    const BitmapRect ink = Ink(pic.get());
    ASSERT_GT(ink.width, 0);
    EXPECT_GE(ink.x, 10);
    EXPECT_LE(ink.x + ink.width, 90);
    EXPECT_GE(ink.y, 20);
    EXPECT_LE(ink.y + ink.height, 34);
    // Grey edges: some pixels partly covered.
    int grey = 0;
    for (int y = 20; y < 34; ++y)
        for (int x = 10; x < 90; ++x) {
            const uint8_t v = Bitmap_RowConst(pic.get(), y)[3 * x];
            grey += v > 0 && v < 255;
        }
    EXPECT_GT(grey, 0);

    // The underline is one unbroken rule under the line.
    BitmapPtr under = Picture(60, 20);
    Font_Draw(f.get(), under.get(), 0, 0, 60, 20, "a  b", 0xFFFFFF, 0);
    int w = 0, h = 0;
    Font_Measure(f.get(), "a  b", &w, &h);
    bool rule = false;
    for (int y = 0; y < 20 && !rule; ++y) {
        const std::string row = Row(under.get(), y);
        rule = int(row.size()) >= w && row.find('#') == std::string::npos;
    }
    EXPECT_TRUE(rule);
}

TEST_F(FontFace, EacuteInUtf8AndWindows1252RendersTheSameGlyph) {
    FontPtr f = NewFont();
    ASSERT_EQ(Font_Set(f.get(), "Arial", 6, 14, 0), 1);
    BitmapPtr a = Picture(40, 16), b = Picture(40, 16);
    Font_Draw(f.get(), a.get(), 2, 1, 38, 14, "x\xC3\xA9x", 0xFFFFFF, 0);
    Font_Draw(f.get(), b.get(), 2, 1, 38, 14, "x\xE9x", 0xFFFFFF, 0);
    ASSERT_GT(Ink(a.get()).width, 0);
    EXPECT_EQ(Rows(a.get()), Rows(b.get()));
    EXPECT_EQ(Font_FitLine(f.get(), 100, "x\xC3\xA9x", 0, 0), 4);
    EXPECT_EQ(Font_FitLine(f.get(), 100, "x\xE9x", 0, 0), 3);
}

TEST_F(FontFace, MultiLineTextEndsWithEllipsisInsideTheBox) {
    FontPtr f = NewFont();
    ASSERT_EQ(Font_Set(f.get(), "Arial", 6, 14, 0), 1);
    const char* text = "A long sentence that needs many more lines than this box of three can hold";
    BitmapPtr pic = Picture(100, 60);
    // Lines at 0 and 14, and the last at 28: a line starts only while a whole further line
    // would still fit below it.
    Font_Draw(f.get(), pic.get(), 0, 0, 100, 50, text, 0xFFFFFF, FONT_LINES | FONT_WORD_BREAK);
    const BitmapRect ink = Ink(pic.get());
    EXPECT_LE(ink.y + ink.height, 42);
    EXPECT_GT(ink.y + ink.height, 30);
    // The last line fits with its dots: its width is no more than the box.
    const int first = Font_FitLine(f.get(), 100, text, 0, 1);
    ASSERT_GT(first, 0);
    EXPECT_EQ(text[first], ' ');
    int w = 0, h = 0;
    Font_Measure(f.get(), std::string(text, size_t(first)).c_str(), &w, &h);
    EXPECT_LE(w, 100);
}

// A family with only its regular face: bold and italic are made from its outlines.
TEST_F(FontFace, MissingBoldAndItalicAreMadeFromTheRegularFace) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("faces").c_str(), 0700), 0);
    ASSERT_EQ(symlink(kLiberationSans, dir.file("faces/regular.ttf").c_str()), 0);
    const std::string conf = dir.file("fonts.conf");
    testsupport::WriteFile(conf, "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.file("faces") + "</dir><cachedir>" +
                                     dir.file("cache") + "</cachedir></fontconfig>\n");
    const std::string pinned = getenv("FONTCONFIG_FILE");
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    FontPtr probe = NewFont();
    Font_Set(probe.get(), "Arial", 6, 14, 0);  // fontconfig is set up before it is read again
    ASSERT_TRUE(FcInitReinitialize());

    const char* line = "Ill";
    FontPtr f = NewFont();
    BitmapPtr regular = Picture(40, 24), bold = Picture(40, 24), italic = Picture(40, 24);
    ASSERT_EQ(Font_Set(f.get(), "Liberation Sans", 0, 20, 0), 1);
    int plainWidth = 0, boldWidth = 0, h = 0;
    Font_Measure(f.get(), line, &plainWidth, &h);
    Font_Draw(f.get(), regular.get(), 2, 2, 38, 20, line, 0xFFFFFF, 0);
    {
        testsupport::DiagnosticCapture capture;
        ASSERT_EQ(Font_Set(f.get(), "Liberation Sans", 0, 20, FONT_BOLD), 1);
        EXPECT_NE(capture.text().find("regular.ttf"), std::string::npos) << capture.text();
    }
    Font_Measure(f.get(), line, &boldWidth, &h);
    Font_Draw(f.get(), bold.get(), 2, 2, 38, 20, line, 0xFFFFFF, 0);
    ASSERT_EQ(Font_Set(f.get(), "Liberation Sans", 0, 20, FONT_ITALIC), 1);
    Font_Draw(f.get(), italic.get(), 2, 2, 38, 20, line, 0xFFFFFF, 0);

    setenv("FONTCONFIG_FILE", pinned.c_str(), 1);
    FcInitReinitialize();

    EXPECT_GT(boldWidth, plainWidth);
    auto inked = [](Bitmap* b) {
        int sum = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 40; ++x) sum += Bitmap_RowConst(b, y)[3 * x];
        return sum;
    };
    EXPECT_GT(inked(bold.get()), inked(regular.get()) * 5 / 4);
    // Slanted: the stems lean right, so the ink's box is wider than upright.
    EXPECT_GT(Ink(italic.get()).width, Ink(regular.get()).width);
}

TEST_F(FontFace, UnknownFaceFallsBackToAnInstalledOne) {
    FontPtr f = NewFont();
    EXPECT_EQ(Font_Set(f.get(), "No Such Face \xE9", 6, 14, 0), 1);
    int w = 0, h = 0;
    Font_Measure(f.get(), "abc", &w, &h);
    EXPECT_GT(w, 0);
    EXPECT_EQ(h, 14);
}

}  // namespace
