#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A heap block of exactly n bytes (at least 1), so ASan reports any write past its end.
std::unique_ptr<char[]> Exact(int n) { return std::unique_ptr<char[]>(new char[n > 0 ? n : 1]); }

TEST(Base64, Rfc4648VectorsBothWays) {
    struct {
        const char* bytes;
        const char* text;
    } const cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const int n = static_cast<int>(strlen(c.bytes));
        const int room = Base64_EncodedSize(n);
        EXPECT_EQ(static_cast<int>(strlen(c.text)) + 1, room);
        auto text = Exact(room);
        int length = -1;
        ASSERT_EQ(1, Base64_Encode(c.bytes, n, text.get(), room, &length));
        EXPECT_STREQ(c.text, text.get());
        EXPECT_EQ(room, length);   // the length counts the zero

        const int textLength = length - 1;
        const int decodedRoom = Base64_DecodedSize(textLength);
        auto bytes = Exact(decodedRoom);
        int count = -1;
        ASSERT_EQ(1, Base64_Decode(text.get(), textLength, bytes.get(), decodedRoom, &count));
        EXPECT_EQ(n, count);   // padding not counted
        EXPECT_EQ(std::string(c.bytes), std::string(bytes.get(), count));
    }
}

// The size functions fit their own encoder and decoder for every length, and one byte less
// of room fails cleanly: whole groups only, always terminated, nothing past the room.
TEST(Base64, SizesFitEveryLengthAndShortRoomFailsCleanly) {
    for (int n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> data(n);
        for (int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 73 + 250);
        const int room = Base64_EncodedSize(n);
        auto text = Exact(room);
        int length = 0;
        ASSERT_EQ(1, Base64_Encode(data.data(), n, text.get(), room, &length));
        EXPECT_EQ(room, length);
        EXPECT_EQ(length - 1, static_cast<int>(strlen(text.get())));
        EXPECT_EQ(0, (length - 1) % 4);

        if (n > 0) {
            auto shortText = Exact(room - 1);
            int shortLength = 0;
            EXPECT_EQ(0, Base64_Encode(data.data(), n, shortText.get(), room - 1, &shortLength));
            EXPECT_EQ((room - 2) / 4 * 4 + 1, shortLength);
            EXPECT_EQ(std::string(text.get(), shortLength - 1), shortText.get());
        }

        const int textLength = length - 1;
        const int decodedRoom = Base64_DecodedSize(textLength);
        EXPECT_GE(decodedRoom, n);
        EXPECT_LE(decodedRoom, n + 2);
        auto bytes = Exact(decodedRoom);
        int count = 0;
        ASSERT_EQ(1, Base64_Decode(text.get(), textLength, bytes.get(), decodedRoom, &count));
        ASSERT_EQ(n, count);
        if (n > 0) {
            EXPECT_EQ(0, memcmp(data.data(), bytes.get(), n));
        }
        // A room of exactly the decoded bytes is enough; one less fails after the groups
        // that fitted.
        auto tight = Exact(n);
        EXPECT_EQ(1, Base64_Decode(text.get(), textLength, tight.get(), n, &count));
        EXPECT_EQ(n, count);
        if (n > 0) {
            EXPECT_EQ(0, Base64_Decode(text.get(), textLength, tight.get(), n - 1, &count));
            EXPECT_EQ((n - 1) / 3 * 3, count);
        }
    }
}

TEST(Base64, EncodeIntoTinyRooms) {
    char text[8];
    memset(text, 'x', sizeof text);
    int length = -1;
    EXPECT_EQ(0, Base64_Encode("abc", 3, text, 0, &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ('x', text[0]);
    EXPECT_EQ(0, Base64_Encode("abc", 3, text, 4, &length));
    EXPECT_EQ(1, length);
    EXPECT_STREQ("", text);
    EXPECT_EQ(1, Base64_Encode(nullptr, 0, text, 1, &length));
    EXPECT_EQ(1, length);
    EXPECT_STREQ("", text);
}

// Text from files and the network: anything but whole groups with padding at the very end
// fails; the count says how many bytes were good before the failure.
TEST(Base64, MalformedTextFails) {
    struct {
        std::string text;
        int goodBytes;
    } const cases[] = {
        {"Zg=", 0},         {"Zm9vY", 0},       {"Zm9vYmFy\n", 0},   // not whole groups
        {"Zg==Zg==", 0},    {"Zm=v", 0},         {"Z===", 0},        // '=' out of place
        {"====", 0},        {"Zm9v=mFy", 3},
        {"Zm9vYm*y", 3},    {"Zm9v YmF", 3},     {"Zm9v\nYmE", 3},   // outside the alphabet
        {"Zm9vY-Fy", 3},    {"Zm9vY_Fy", 3},     {std::string("Zm9vY\0Fy", 8), 3},
        {"\xc3\xa9m9v", 0}, {"Zm9vYmF\x80", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char bytes[16];
        int count = -1;
        EXPECT_EQ(0, Base64_Decode(c.text.data(), static_cast<int>(c.text.size()), bytes, sizeof bytes, &count));
        EXPECT_EQ(c.goodBytes, count);
    }
    int count = -1;
    unsigned char bytes[4];
    EXPECT_EQ(0, Base64_Decode("Zm9v", -4, bytes, sizeof bytes, &count));
    EXPECT_EQ(1, Base64_Decode("", 0, nullptr, 0, &count));
    EXPECT_EQ(0, count);
    // Padding bits that are not zero are accepted (the bytes are what the alphabet says).
    EXPECT_EQ(1, Base64_Decode("Zh==", 4, bytes, sizeof bytes, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ('f', bytes[0]);
}

TEST(Base64Death, NegativeOrHugeSizesAreMisuse) {
    EXPECT_EXIT(Base64_EncodedSize(-1), ::testing::ExitedWithCode(1), "ASSERT:Base64 input size -1");
    EXPECT_EXIT(Base64_EncodedSize(BASE64_MAX_INPUT + 1), ::testing::ExitedWithCode(1), "ASSERT:Base64 input size");
    EXPECT_EXIT(Base64_DecodedSize(-4), ::testing::ExitedWithCode(1), "ASSERT:Base64 text length -4");
    EXPECT_EQ(2147483645, Base64_EncodedSize(BASE64_MAX_INPUT));
}

}  // namespace
