#include "runtime/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Crc32, CheckValuesAgainstZlib) {
    EXPECT_EQ(0xCBF43926u, Crc32_Compute("123456789", 9));
    EXPECT_EQ(0u, Crc32_Compute(nullptr, 0));
    EXPECT_EQ(0u, Crc32_Compute("x", 0));
    // From python3 zlib.crc32: one byte, and a buffer long enough for the eight-byte loop
    // with every alignment of its tail.
    EXPECT_EQ(0xD202EF8Du, Crc32_Compute("\0", 1));
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(0x17BC2A46u, Crc32_Compute(data.data(), data.size()));
    // Any split through Crc32_Update gives the whole value.
    for (size_t split = 0; split <= 40; ++split)
        EXPECT_EQ(0x17BC2A46u, Crc32_Update(Crc32_Compute(data.data(), split), data.data() + split,
                                            data.size() - split)) << split;
}

TEST(Crc32, TextFoldsAsciiLettersUnlessExact) {
    EXPECT_EQ(0u, Crc32_Text("", 0));
    EXPECT_EQ(0u, Crc32_Text("", 1));
    EXPECT_EQ(0u, Crc32_Text(nullptr, 0));
    EXPECT_EQ(0xCBF43926u, Crc32_Text("123456789", 0));
    // Folding is to upper case: the key of a name is the CRC of its upper-case form.
    EXPECT_EQ(Crc32_Compute("SAVEPATH", 8), Crc32_Text("SavePath", 0));
    EXPECT_EQ(Crc32_Text("savepath", 0), Crc32_Text("SAVEPATH", 0));
    EXPECT_EQ(Crc32_Compute("SavePath", 8), Crc32_Text("SavePath", 1));
    EXPECT_NE(Crc32_Text("savepath", 1), Crc32_Text("SAVEPATH", 1));
    // Only a-z fold: punctuation next to the letters and bytes above 127 stay as they are.
    EXPECT_NE(Crc32_Text("a[", 0), Crc32_Text("a{", 0));
    EXPECT_NE(Crc32_Text("@", 0), Crc32_Text("`", 0));
    EXPECT_EQ(Crc32_Compute("\xE9T\xC9", 3), Crc32_Text("\xE9t\xC9", 0));
}

}  // namespace
