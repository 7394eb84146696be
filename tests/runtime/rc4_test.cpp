/*
 * Checks the RC4 cipher against reference key-stream bytes at fixed offsets, against itself when
 * fed in uneven pieces, and against reference output for the longest key. It then checks that a
 * new key folds into the current state until a reset, and that bad key lengths or a null handle
 * end the process. KeyStream drives every comparison: it advances the cipher, so successive calls
 * continue one stream.
 */
#include "runtime/rc4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sha1.h"
#include "runtime/text.h"
#include "support/test_support.h"

using testsupport::HexOf;

namespace {

// The key stream: the cipher applied to zeros.
std::vector<uint8_t> KeyStream(Rc4* rc4, size_t count) {
    std::vector<uint8_t> stream(count, 0);
    // Crypt works in place and continues from the cipher's current position.
    Rc4_Crypt(rc4, stream.data(), stream.size());
    return stream;
}

// RFC 6229, 40-bit key 0x0102030405: 16 key-stream bytes at each offset.
TEST(Rc4, Rfc6229KeyStreamAtEveryOffset) {
    struct {
        size_t offset;
        const char* bytes;
    } const rows[] = {
        {0, "b2396305f03dc027ccc3524a0a1118a8"},    {16, "6982944f18fc82d589c403a47a0d0919"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"},  {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {496, "42b7d0cdd918a8a33dd51781c81f4041"},  {512, "6459844432a7da923cfb3eb4980661f6"},
        {752, "ec10327bde2beefd18f9277680457e22"},  {768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
        {1008, "45129048e6a0ed0b56b490338f078da5"}, {1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
        {1520, "3294f744d8f9790507e70f62e5bbceea"}, {1536, "d8729db41882259bee4f825325f5a130"},
        {2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"}, {2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
        {3056, "f2e30f9bd102ecbf75aaade9bc35c43c"}, {3072, "ec0e11c479dc329dc8da7968fe965681"},
        {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"},
    };
    const uint8_t key[] = {1, 2, 3, 4, 5};
    Rc4* rc4 = nullptr;
    ASSERT_EQ(1, Rc4_Create(&rc4));
    Rc4_SetKey(rc4, key, sizeof key);
    // 4112 bytes reach the last row, which takes 16 bytes from offset 4096.
    const std::vector<uint8_t> whole = KeyStream(rc4, 4112);
    for (const auto& row : rows) EXPECT_EQ(row.bytes, HexOf(whole.data() + row.offset, 16)) << row.offset;

    // The same stream in uneven pieces (the word loop and the byte tail meet everywhere).
    Rc4_Reset(rc4);
    Rc4_SetKey(rc4, key, sizeof key);
    std::vector<uint8_t> pieces;
    // Piece sizes step by 5 modulo 23 (0, 5, 10, 15, 20, 2, 7, ...), so zero-length calls occur
    // and pieces start and end at many positions; take trims the last piece to what is left.
    for (size_t n = 0; pieces.size() < whole.size(); n = (n + 5) % 23) {
        const size_t take = std::min(n, whole.size() - pieces.size());
        const std::vector<uint8_t> part = KeyStream(rc4, take);
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    // Equal output shows that piecewise calls continue the stream exactly.
    EXPECT_EQ(whole, pieces);
    Rc4_Delete(&rc4);
    EXPECT_EQ(nullptr, rc4);
}

TEST(Rc4, CryptIsItsOwnInverseAndResetRestarts) {
    const char key[] = "session key";
    std::string text = "The quick brown fox jumps over the lazy dog, twice over. 0123456789";
    const std::string plain = text;
    Rc4 *a = nullptr, *b = nullptr;
    Rc4_Create(&a);
    Rc4_Create(&b);
    Rc4_SetKey(a, key, sizeof key - 1);
    Rc4_SetKey(b, key, sizeof key - 1);
    // a encrypts in place; b, freshly keyed alike, restores the text by applying the same stream
    // again.
    Rc4_Crypt(a, text.data(), text.size());
    EXPECT_NE(plain, text);
    Rc4_Crypt(b, text.data(), text.size());
    EXPECT_EQ(plain, text);
    // The key schedule runs over the current permutation: without a reset the same key gives
    // another stream; after one it gives the first stream again.
    Rc4_Reset(a);
    Rc4_SetKey(a, key, sizeof key - 1);
    const std::vector<uint8_t> first = KeyStream(a, 32);
    Rc4_SetKey(a, key, sizeof key - 1);
    EXPECT_NE(first, KeyStream(a, 32));
    Rc4_Reset(a);
    Rc4_SetKey(a, key, sizeof key - 1);
    EXPECT_EQ(first, KeyStream(a, 32));
    Rc4_Delete(&a);
    Rc4_Delete(&b);
}

// The longest key, bytes 0..254; reference from an independent implementation.
TEST(Rc4, LongestKeyRuns) {
    uint8_t key[RC4_MAX_KEY];
    // Each key byte equals its index.
    for (int i = 0; i < RC4_MAX_KEY; ++i) key[i] = static_cast<uint8_t>(i);
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, key, sizeof key);
    const std::vector<uint8_t> stream = KeyStream(rc4, 1000);
    EXPECT_EQ("5e2eb7b20d86864f73d39dd95c5a1525", HexOf(stream.data(), 16));
    uint8_t digest[SHA1_DIGEST_SIZE];
    // A SHA-1 digest of all 1000 bytes checks the stream beyond the first 16 in one comparison.
    Sha1_Compute(stream.data(), stream.size(), digest);
    EXPECT_EQ("16c508710ae36391e3dd971972923184653ca579", HexOf(digest, SHA1_DIGEST_SIZE));
    Rc4_Delete(&rc4);
}

TEST(Rc4Death, KeyTooLongOrEmptyEndsTheProcess) {
    // One byte longer than the longest accepted key and zero-filled; only its length matters here.
    uint8_t key[RC4_MAX_KEY + 1] = {};
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    EXPECT_EXIT(Rc4_SetKey(rc4, key, RC4_MAX_KEY + 1), ::testing::ExitedWithCode(1),
                "ABORT: Key length too long \\(256 > 256\\)");
    EXPECT_EXIT(Rc4_SetKey(rc4, key, 1000), ::testing::ExitedWithCode(1),
                "ABORT: Key length too long \\(1000 > 256\\)");
    // Zero and negative lengths fail an assertion instead of reaching the length-too-long abort.
    EXPECT_EXIT(Rc4_SetKey(rc4, key, 0), ::testing::ExitedWithCode(1), "ASSERT:RC4 key length 0");
    EXPECT_EXIT(Rc4_SetKey(rc4, key, -1), ::testing::ExitedWithCode(1), "ASSERT:RC4 key length -1");
    // A null handle ends the process the same way.
    EXPECT_EXIT(Rc4_Crypt(nullptr, key, 1), ::testing::ExitedWithCode(1), "Pointer is NULL");
    Rc4_Delete(&rc4);
}

}  // namespace
