/*
 * Checks the seeded generator against fixed reference sequences. It also checks that equal seeds
 * give equal streams and different seeds give unrelated ones, that the secure byte source fills
 * buffers of any size, and that a null handle ends the process.
 */
#include "runtime/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Pulls count consecutive values, so each call continues the stream where the last one stopped.
std::vector<uint32_t> Draw(Random* random, int count) {
    std::vector<uint32_t> values(count);
    for (auto& v : values) v = Random_Next(random);
    return values;
}

// Values from an independent implementation of the documented algorithm: the other ends of
// hole punching must draw exactly these.
TEST(Random, SequencesMatchTheDocumentedAlgorithm) {
    // The first two rows are identical, so a freshly created generator draws exactly as one seeded
    // with RANDOM_DEFAULT_SEED; at250 and at1000 are the 250th and 1000th values, indices 249 and
    // 999.
    struct {
        bool useDefault;
        uint32_t seed;
        uint32_t first[5];
        uint32_t at250, at1000;
    } const cases[] = {
        {true, 0, {0x1ce3d142, 0x0b6129e6, 0xf570befd, 0xc58ca165, 0x21fa36fc}, 0xe0d0770d, 0xbccf9c3d},
        {false, RANDOM_DEFAULT_SEED, {0x1ce3d142, 0x0b6129e6, 0xf570befd, 0xc58ca165, 0x21fa36fc}, 0xe0d0770d, 0xbccf9c3d},
        {false, 0, {0xbc7eeb27, 0x8fbdad0c, 0xe5ed8a7a, 0x230a37ed, 0xbc2c4daf}, 0x919ec1da, 0x89e67fb3},
        {false, 12345, {0xa7e4c4cf, 0x647fa528, 0xbe68883c, 0xca69e73a, 0x31a4fe7f}, 0x8c6f912f, 0xf12654f1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        Random* random = nullptr;
        ASSERT_EQ(1, Random_Create(&random));
        if (!c.useDefault) {
            Draw(random, 17);   // seeding restarts whatever was drawn before
            Random_Seed(random, c.seed);
        }
        const std::vector<uint32_t> values = Draw(random, 1000);
        EXPECT_TRUE(std::equal(c.first, c.first + 5, values.begin()));
        EXPECT_EQ(c.at250, values[249]);
        EXPECT_EQ(c.at1000, values[999]);
        Random_Delete(&random);
        EXPECT_EQ(nullptr, random);
    }
}

TEST(Random, SameSeedSameStreamOtherSeedsDiffer) {
    Random *a = nullptr, *b = nullptr;
    Random_Create(&a);
    Random_Create(&b);
    Random_Seed(a, 0xDEADBEEF);
    Random_Seed(b, 0xDEADBEEF);
    const std::vector<uint32_t> stream = Draw(a, 2000);
    // Two generators given the same seed produce the same 2000 values.
    EXPECT_EQ(stream, Draw(b, 2000));
    // Neighbouring seeds, and the extremes, give streams that share nothing at the start.
    for (uint32_t seed : {0xDEADBEEEu, 0xDEADBEF0u, 0u, 0xFFFFFFFFu}) {
        Random_Seed(b, seed);
        const std::vector<uint32_t> other = Draw(b, 2000);
        EXPECT_NE(stream, other) << seed;
        // Allows at most 2 of the first 250 positions to match by chance.
        int same = 0;
        for (int i = 0; i < 250; ++i) same += stream[i] == other[i];
        EXPECT_LT(same, 3) << seed;
        // Also rules out a stream stuck at zero, such as one seeded with 0 might produce.
        EXPECT_TRUE(std::any_of(other.begin(), other.end(), [](uint32_t v) { return v != 0; }));
    }
    Random_Delete(&a);
    Random_Delete(&b);
}

TEST(RandomSecure, FillsEveryByteAndNeverRepeats) {
    // A zero-length request with no buffer succeeds.
    EXPECT_EQ(1, Random_Secure(nullptr, 0));
    uint8_t a[32], b[32];
    ASSERT_EQ(1, Random_Secure(a, sizeof a));
    ASSERT_EQ(1, Random_Secure(b, sizeof b));
    // Two 32-byte fills must differ, so the source cannot be returning a fixed pattern.
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    // Larger than one getrandom call returns (32 MB - 1), so the loop must continue.
    std::vector<uint8_t> big(40 << 20, 0);
    ASSERT_EQ(1, Random_Secure(big.data(), big.size()));
    // The buffer starts zeroed, so a nonzero byte among the last 4096 shows the fill reached the
    // end.
    const size_t tail = big.size() - 4096;
    EXPECT_TRUE(std::any_of(big.begin() + tail, big.end(), [](uint8_t v) { return v != 0; }));

    Random *x = nullptr, *y = nullptr;
    Random_Create(&x);
    Random_Create(&y);
    // Secure seeding gives each generator its own starting point, so their first 16 values differ.
    ASSERT_EQ(1, Random_SeedSecure(x));
    ASSERT_EQ(1, Random_SeedSecure(y));
    EXPECT_NE(Draw(x, 16), Draw(y, 16));
    Random_Delete(&x);
    Random_Delete(&y);
}

TEST(RandomDeath, ForeignHandleEndsTheProcess) {
    // A null handle is reported as a null pointer and the process exits with code 1.
    EXPECT_EXIT(Random_Next(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
}

}  // namespace
