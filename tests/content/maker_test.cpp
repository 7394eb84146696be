// Piece lengths for the metafile maker: what the command line accepts and what a size gets.
// (Whole metafiles are compared with mktorrent's in tests/interop/torva_make.sh.)
#include <gtest/gtest.h>

#include "content/maker.h"

// Accepted values are powers of two from 16K to 64M in bytes, where K or k scales by 1024 and M by
// 1048576. 8K is below the range, 128M is above it, and 100K is no power of two. A G or MB suffix,
// a sign, a bare suffix and an overflowing number are all refused.
TEST(MakerPieceLength, ParsesPowersOfTwoWithSuffixes) {
    const struct {
        const char* text;
        int ok;
        int64_t bytes;
    } cases[] = {
        {"262144", 1, 262144}, {"256K", 1, 262144}, {"256k", 1, 262144}, {"1M", 1, 1 << 20}, {"64M", 1, 64 << 20},
        {"16K", 1, 16384},     {"8K", 0, 0},        {"128M", 0, 0},      {"100K", 0, 0},    {"0", 0, 0},
        {"", 0, 0},            {"K", 0, 0},         {"1G", 0, 0},        {"1MB", 0, 0},     {"-1M", 0, 0},
        {"99999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        int64_t bytes = 0;
        // The expected bytes are compared only for accepted texts, so a refused case makes no
        // claim about what the output holds.
        EXPECT_EQ(Maker_ParsePieceLength(c.text, &bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// Worked: 64 MiB at 32 KiB is exactly 2048 pieces, and one byte more needs 64 KiB; 1 GiB / 2048 =
// 512 KiB. The length never drops below 32 KiB (total 1) or rises above 16 MiB, so 1 TiB gets
// 65536 pieces.
TEST(MakerPieceLength, ChosenToKeepAtMost2048Pieces) {
    const struct {
        int64_t total, length;
    } cases[] = {
        {1, 32 << 10},          {64ll << 20, 32 << 10}, {64ll << 20 | 1, 64 << 10}, {1ll << 30, 512 << 10},
        {4ll << 30, 2 << 20},   {32ll << 30, 16 << 20}, {1ll << 40, 16 << 20},
    };
    for (const auto& c : cases) EXPECT_EQ(Maker_ChoosePieceLength(c.total), c.length) << c.total;
}
