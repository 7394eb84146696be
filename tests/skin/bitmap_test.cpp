#include "skin/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "support/test_support.h"

namespace {

using picfix::Bmp;
using picfix::Colours;
using Rows = std::vector<std::vector<uint32_t>>;

class BitmapTest : public ::testing::Test {
protected:
    void SetUp() override { Bitmap_Create(&bitmap_); }
    void TearDown() override { Bitmap_Delete(&bitmap_); }
    int Decode(const std::string& file) { return Bitmap_Decode(bitmap_, file.data(), int64_t(file.size())); }

    testsupport::DiagnosticCapture capture_;
    Bitmap* bitmap_ = nullptr;
};

const std::vector<uint32_t> kPalette16 = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x112233, 0x445566, 0x778899,
                                          0xAABBCC, 0xDDEEFF, 0x102030, 0x405060, 0x708090, 0xA0B0C0,
                                          0xD0E0F0, 0x010203, 0xFFFFFF};

TEST_F(BitmapTest, DecodesUncompressedPicturesAsTheyAreSeen) {
    const Rows colours = {{0x010203, 0x040506, 0x070809}, {0x0A0B0C, 0x0D0E0F, 0x101112}};
    const std::vector<std::vector<int>> indices = {{1, 2, 15}, {4, 0, 3}};
    const Rows fromIndices = {{0xFF0000, 0x00FF00, 0xFFFFFF}, {0x112233, 0x000000, 0x0000FF}};
    struct Case {
        const char* name;
        Bmp bmp;
        Rows expected;
    } cases[] = {
        {"24-bit", Bmp{3, 2, 24, 0, 40, 0, {}, picfix::PackColours(colours)}, colours},
        {"24-bit top-down", Bmp{3, -2, 24, 0, 40, 0, {}, picfix::PackColours({colours[1], colours[0]})}, colours},
        {"8-bit", Bmp{3, 2, 8, 0, 40, 16, kPalette16, picfix::PackIndices(indices, 8)}, fromIndices},
        // Odd width: the last pixel of each row comes from a high nibble.
        {"4-bit odd width", Bmp{3, 2, 4, 0, 40, 0, kPalette16, picfix::PackIndices(indices, 4)}, fromIndices},
        // Version 5 header: the palette follows the 124-byte header, not 40 bytes in.
        {"4-bit version 5 header", Bmp{3, 2, 4, 0, 124, 16, kPalette16, picfix::PackIndices(indices, 4)},
         fromIndices},
        {"8-bit version 4 header top-down",
         Bmp{3, -2, 8, 0, 108, 16, kPalette16, picfix::PackIndices({indices[1], indices[0]}, 8)}, fromIndices},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(1, Decode(c.bmp.File())) << c.name << capture_.text();
        EXPECT_EQ(c.expected, Colours(bitmap_)) << c.name;
        EXPECT_STREQ("Buffer", Bitmap_GetName(bitmap_));
        // The header describes the stored picture: 24 bits, no compression, stride x height.
        const uint8_t* info = Bitmap_Info(bitmap_);
        int w = 0, h = 0, stride = 0;
        Bitmap_GetSize(bitmap_, &w, &h, &stride);
        EXPECT_EQ(3, w);
        EXPECT_EQ(2, h);
        EXPECT_EQ(12, stride);
        EXPECT_EQ(24, info[14]);
        EXPECT_EQ(0, info[16]);
        EXPECT_EQ(24, info[20]);
        EXPECT_EQ(2, info[8]);  // positive: bottom-up
    }
}

TEST_F(BitmapTest, PaletteIndexBeyondTheGivenEntriesIsBlack) {
    Bmp bmp{2, 1, 8, 0, 40, 16, kPalette16, picfix::PackIndices({{200, 1}}, 8)};
    ASSERT_EQ(1, Decode(bmp.File()));
    EXPECT_EQ((Rows{{0x000000, 0xFF0000}}), Colours(bitmap_));
    // A colour count above what the bits allow, and a palette cut by the pixel offset, are
    // read only as far as both allow.
    bmp.colours = 100000;
    bmp.offset = 14 + 40 + 4 * 2;
    bmp.pixels = picfix::PackIndices({{0, 1, 2}}, 8);
    bmp.width = 3;
    ASSERT_EQ(1, Decode(bmp.File()));
    EXPECT_EQ((Rows{{0x000000, 0xFF0000, 0x000000}}), Colours(bitmap_));
}

// Run-length files: encoded runs, absolute runs of odd length (padded), end of line, a move
// right and up, runs past the right edge (dropped), end of bitmap.
TEST_F(BitmapTest, DecodesRunLengthEncodedPictures) {
    const uint32_t A = 0xFF0000, B = 0x00FF00, C = 0x0000FF, D = 0x112233, K = 0;
    struct Case {
        const char* name;
        int bits;
        std::string data;
        Rows expected;  // top row first; the picture is 4 x 3
    } cases[] = {
        {"RLE8",
         8,
         std::string("\x02\x01"            // two of 1 on the bottom row
                     "\x00\x03\x02\x03\x04\x00"  // absolute 2 3 4 (odd: one pad byte), the 4 dropped
                     "\x00\x00"            // end of line
                     "\x00\x02\x01\x01"    // right 1, up 1: to (1, top row)
                     "\x09\x03"            // nine of 3, three fit
                     "\x00\x01",           // end of bitmap
                     18),
         {{K, C, C, C}, {K, K, K, K}, {A, A, B, C}}},
        {"RLE4",
         4,
         std::string("\x03\x12"            // 1 2 1
                     "\x00\x03\x34\x50"    // absolute 3 4 5: two bytes, even, no pad
                     "\x00\x00"            // end of line
                     "\x00\x05\x12\x34\x50\x00"  // absolute 1 2 3 4 5 (three bytes + pad), 5 dropped
                     "\x00\x00"
                     "\x00\x02\x02\x00"    // right 2 on the top row
                     "\x05\x43"            // 4 3 4 3 4: two fit
                     "\x00\x01",
                     24),
         {{K, K, D, C}, {A, B, C, D}, {A, B, A, C}}},
    };
    for (const Case& c : cases) {
        Bmp bmp{4, 3, c.bits, c.bits == 8 ? 1 : 2, 40, 16, kPalette16, c.data};
        ASSERT_EQ(1, Decode(bmp.File())) << c.name << capture_.text();
        EXPECT_EQ(c.expected, Colours(bitmap_)) << c.name;
    }
}

TEST_F(BitmapTest, RefusesWhatItCannotReadSafely) {
    const std::string row24 = picfix::PackColours({{0x010203, 0x040506}});
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"no signature", "XM" + Bmp{2, 1, 24, 0, 40, 0, {}, row24}.File().substr(2), "Invalid header for buffer\n"},
        {"shorter than the headers", Bmp{2, 1, 24, 0, 40, 0, {}, row24}.File().substr(0, 30), "cut short"},
        {"core header", Bmp{2, 1, 24, 0, 12, 0, {}, row24}.File(), "Unsupported bitmap header"},
        {"1-bit", Bmp{2, 1, 1, 0, 40, 0, {0, 0xFFFFFF}, std::string(4, '\0')}.File(), "Unsupported bitmap format (1 bits"},
        {"16-bit", Bmp{2, 1, 16, 0, 40, 0, {}, std::string(4, '\0')}.File(), "Unsupported bitmap format (16 bits"},
        {"32-bit", Bmp{2, 1, 32, 0, 40, 0, {}, std::string(8, '\0')}.File(), "Unsupported bitmap format (32 bits"},
        {"bit fields", Bmp{2, 1, 32, 3, 40, 0, {}, std::string(8, '\0')}.File(), "compression 3"},
        {"RLE8 at 4 bits", Bmp{2, 1, 4, 1, 40, 0, {}, std::string("\x00\x01", 2)}.File(), "compression 1"},
        {"top-down RLE", Bmp{2, -1, 8, 1, 40, 0, {}, std::string("\x00\x01", 2)}.File(), "compression 1"},
        {"width 0", Bmp{0, 1, 24, 0, 40, 0, {}, row24}.File(), "Unsupported bitmap size (0 x 1)"},
        {"height past the limit", Bmp{2, 16385, 24, 0, 40, 0, {}, row24}.File(), "Unsupported bitmap size"},
        {"most negative height", Bmp{2, INT32_MIN, 24, 0, 40, 0, {}, row24}.File(), "Unsupported bitmap size"},
        {"rows cut short", Bmp{2, 2, 24, 0, 40, 0, {}, row24}.File(), "Bitmap data is cut short\n"},
        {"last row without its padding", Bmp{2, 1, 24, 0, 40, 0, {}, row24.substr(0, 6)}.File(), "cut short"},
        {"pixel offset past the end", Bmp{2, 1, 24, 0, 40, 0, {}, row24, 4096}.File().substr(0, 100), "offset"},
        {"pixel offset inside the header", Bmp{2, 1, 24, 0, 40, 0, {}, row24, 20}.File(), "offset"},
        {"huge picture, tiny file", Bmp{16384, 16384, 24, 0, 40, 0, {}, row24}.File(), "cut short"},
        {"RLE count without its value", Bmp{2, 1, 8, 1, 40, 0, {}, std::string("\x02", 1)}.File(), "cut short"},
        {"RLE absolute run past the end", Bmp{2, 1, 8, 1, 40, 0, {}, std::string("\x00\x05\x01\x02", 4)}.File(),
         "cut short"},
        {"RLE move without its bytes", Bmp{2, 1, 8, 1, 40, 0, {}, std::string("\x00\x02\x01", 3)}.File(), "cut short"},
    };
    for (const Case& c : cases) {
        // A picture from before must not survive a failed decode.
        picfix::Fill(bitmap_, 1, 1, 7);
        capture_.clear();
        // The file in a block of exactly its size, so a read past it is caught under ASan.
        std::vector<char> exact(c.file.begin(), c.file.end());
        EXPECT_EQ(0, Bitmap_Decode(bitmap_, exact.data(), int64_t(exact.size()))) << c.name;
        EXPECT_EQ(0, Bitmap_Exists(bitmap_)) << c.name;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << c.name << ": " << capture_.text();
    }
    EXPECT_EQ(0, Bitmap_Decode(bitmap_, nullptr, 0));
}

// Flipping any byte of a small file of each kind never reads outside it.
TEST_F(BitmapTest, DamagedFilesNeverReadOutside) {
    const std::vector<std::string> files = {
        Bmp{3, 2, 4, 0, 40, 16, kPalette16, picfix::PackIndices({{1, 2, 3}, {4, 5, 6}}, 4)}.File(),
        Bmp{4, 3, 8, 1, 40, 16, kPalette16, std::string("\x02\x01\x00\x03\x02\x03\x04\x00\x00\x02\x01\x01\x00\x01", 14)}
            .File(),
    };
    for (const std::string& file : files)
        for (size_t at = 0; at < file.size(); ++at)
            for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
                std::vector<char> damaged(file.begin(), file.end());
                damaged[at] = char(value);
                Bitmap_Decode(bitmap_, damaged.data(), int64_t(damaged.size()));
            }
}

// Pictures that would pass the memory limit are refused: the allocator would end the process.
TEST_F(BitmapTest, PicturesPastTheMemoryLimitAreRefused) {
    const int64_t limit = testsupport::MemoryInUse().limit;
    Memory_Init(testsupport::MemoryInUse().bytes + 4 * 1024 * 1024);
    const std::string rle = Bmp{16384, 16384, 8, 1, 40, 16, kPalette16, std::string("\x00\x01", 2)}.File();
    EXPECT_EQ(0, Decode(rle));
    EXPECT_EQ(0, Bitmap_CreateBlank(bitmap_, 2000, 1000));
    EXPECT_EQ(0, Bitmap_Exists(bitmap_));
    EXPECT_EQ(1, Bitmap_CreateBlank(bitmap_, 500, 500));
    Memory_Init(limit);
    EXPECT_NE(std::string::npos, capture_.text().find("Not enough memory for a picture of 16384 x 16384\n"));
    EXPECT_NE(std::string::npos, capture_.text().find("Not enough memory for a picture of 2000 x 1000\n"));
}

TEST_F(BitmapTest, BlankPicturesAreZeroAndKeptWhenTheSizeIsTheSame) {
    ASSERT_EQ(1, Bitmap_CreateBlank(bitmap_, 5, 3));
    EXPECT_STREQ("Generated.bmp", Bitmap_GetName(bitmap_));
    int w = 0, h = 0, stride = 0;
    Bitmap_GetSize(bitmap_, &w, &h, &stride);
    EXPECT_EQ(16, stride);  // 15 bytes padded to 16
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < stride; ++i) EXPECT_EQ(0, Bitmap_Row(bitmap_, y)[i]);
    Bitmap_Row(bitmap_, 0)[0] = 9;
    ASSERT_EQ(1, Bitmap_CreateBlank(bitmap_, 5, 3));
    EXPECT_EQ(9, Bitmap_Row(bitmap_, 0)[0]);
    ASSERT_EQ(1, Bitmap_CreateBlank(bitmap_, 5, 4));
    EXPECT_EQ(0, Bitmap_Row(bitmap_, 0)[0]);
    ASSERT_EQ(1, Bitmap_CreateBlank(bitmap_, 0, 0));
    EXPECT_EQ(0, Bitmap_Exists(bitmap_));
    EXPECT_EQ(0, Bitmap_CreateBlank(bitmap_, -1, 4));
    EXPECT_EQ(0, Bitmap_CreateBlank(bitmap_, 16385, 1));
}

TEST_F(BitmapTest, CopyResizesTheTargetWheneverTheShapeDiffers) {
    Bitmap* source = nullptr;
    Bitmap_Create(&source);
    picfix::Fill(source, 4, 6, 0x55);
    Bitmap_SetName(source, "face.bmp");
    // Same stride, fewer rows: copying the source's rows into it would run past its end.
    picfix::Fill(bitmap_, 4, 2, 0x11);
    ASSERT_EQ(1, Bitmap_Copy(bitmap_, source));
    EXPECT_EQ(Colours(source), Colours(bitmap_));
    EXPECT_STREQ("face.bmp", Bitmap_GetName(bitmap_));
    EXPECT_EQ(0, std::memcmp(Bitmap_Info(source), Bitmap_Info(bitmap_), BITMAP_INFO_SIZE));
    // Same size: pixels replaced in place.
    picfix::Fill(source, 4, 6, 0x66);
    ASSERT_EQ(1, Bitmap_Copy(bitmap_, source));
    EXPECT_EQ(Colours(source), Colours(bitmap_));
    ASSERT_EQ(1, Bitmap_Copy(bitmap_, bitmap_));
    EXPECT_EQ(Colours(source), Colours(bitmap_));
    // An empty source empties the target.
    Bitmap_Clear(source);
    ASSERT_EQ(1, Bitmap_Copy(bitmap_, source));
    EXPECT_EQ(0, Bitmap_Exists(bitmap_));
    Bitmap_Delete(&source);
}

// Putting a picture into the frame: copied at equal sizes, stretched to the nearest pixel
// otherwise, clipped to both pictures on every side.
TEST_F(BitmapTest, DrawCopiesOrStretchesAndClips) {
    Bitmap* source = nullptr;
    Bitmap_Create(&source);
    ASSERT_EQ(1, Decode(Bmp{2, 2, 24, 0, 40, 0, {}, picfix::PackColours({{0x000001, 0x000002}, {0x000003, 0x000004}})}.File()));
    Bitmap_Copy(source, bitmap_);
    const uint32_t _ = 0x090909;
    struct Case {
        const char* name;
        BitmapRect to, from;
        Rows expected;  // the 4 x 3 frame
    } cases[] = {
        {"copy", {1, 1, 2, 2}, {0, 0, 2, 2}, {{_, _, _, _}, {_, 1, 2, _}, {_, 3, 4, _}}},
        {"copy past the top-left", {-1, -1, 2, 2}, {0, 0, 2, 2}, {{4, _, _, _}, {_, _, _, _}, {_, _, _, _}}},
        {"copy past the bottom-right", {3, 2, 2, 2}, {0, 0, 2, 2}, {{_, _, _, _}, {_, _, _, _}, {_, _, _, 1}}},
        {"source rectangle partly outside", {0, 0, 2, 2}, {1, -1, 2, 2}, {{_, _, _, _}, {2, _, _, _}, {_, _, _, _}}},
        {"stretch", {0, 0, 4, 3}, {0, 0, 2, 2}, {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}}},
        {"shrink", {0, 0, 1, 1}, {0, 0, 2, 2}, {{1, _, _, _}, {_, _, _, _}, {_, _, _, _}}},
        {"stretch clipped", {-2, 1, 4, 4}, {0, 0, 2, 2}, {{_, _, _, _}, {2, 2, _, _}, {2, 2, _, _}}},
        {"empty", {0, 0, 0, 3}, {0, 0, 2, 2}, {{_, _, _, _}, {_, _, _, _}, {_, _, _, _}}},
        {"far outside", {INT32_MAX, INT32_MIN, 4, 4}, {0, 0, 2, 2}, {{_, _, _, _}, {_, _, _, _}, {_, _, _, _}}},
    };
    for (const Case& c : cases) {
        picfix::Fill(bitmap_, 4, 3, 9);
        Bitmap_Draw(bitmap_, c.to, source, c.from);
        EXPECT_EQ(c.expected, Colours(bitmap_)) << c.name;
    }
    Bitmap_Delete(&source);
}

TEST_F(BitmapTest, WrittenFilesReadBackAndCarryAPlainHeader) {
    const Rows colours = {{0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F}, {0x101112, 0x131415, 0x161718, 0x191A1B, 0x1C1D1E}};
    ASSERT_EQ(1, Decode(Bmp{5, 2, 24, 0, 40, 0, {}, picfix::PackColours(colours)}.File()));
    const int64_t size = Bitmap_EncodedSize(bitmap_);
    ASSERT_EQ(14 + 40 + 2 * 16, size);
    std::string file(size_t(size), '\0');
    EXPECT_EQ(0, Bitmap_Encode(bitmap_, file.data(), size - 1));
    ASSERT_EQ(1, Bitmap_Encode(bitmap_, file.data(), size));
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ(54, file[10]);
    Bitmap* again = nullptr;
    Bitmap_Create(&again);
    ASSERT_EQ(1, Bitmap_Decode(again, file.data(), size));
    EXPECT_EQ(colours, Colours(again));
    Bitmap_Delete(&again);
    Bitmap_Clear(bitmap_);
    EXPECT_EQ(0, Bitmap_EncodedSize(bitmap_));
}

}  // namespace
