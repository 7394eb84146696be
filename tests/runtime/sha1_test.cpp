/*
 * Checks the SHA-1 routines against known digests, once for each compression function that
 * Sha1_UseImplementation can select, comparing the one-shot Sha1_Compute with a context fed in
 * pieces through Sha1_Reset, Sha1_Update, Sha1_Final and Sha1_GetDigest. The selection made
 * through Sha1_UseImplementation is not tied to a context and outlives a test, so the fixture and
 * the stand-alone tests save it first and put it back at the end. Further tests compare the two
 * implementations on random data, check that unknown implementation numbers are refused, walk a
 * context through its Final and Reset rules, and check that misuse ends the process with exit code
 * 1.
 */
#include "runtime/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/text.h"
#include "support/test_support.h"

namespace {

// The expected digests in this file are lowercase hex, so that is the form the comparisons rely
// on.
std::string Hex(const uint8_t* digest) { return testsupport::HexOf(digest, SHA1_DIGEST_SIZE); }

std::string ComputeHex(const void* bytes, size_t count) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1_Compute(bytes, count, digest);
    return Hex(digest);
}

// The test message: no repeating period shorter than 256 bytes.
std::vector<uint8_t> Message(size_t length) {
    std::vector<uint8_t> m(length);
    // 167 is odd, so i -> i * 167 + 13 is a bijection modulo 256 and the bytes repeat with a
    // period of exactly 256: i = 0 gives 13, 1 gives 180, 2 gives 347 - 256 = 91.
    for (size_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(i * 167 + 13);
    return m;
}

// Digest through a context, feeding the bytes in the given pieces.
std::string PiecewiseHex(Sha1* sha, const uint8_t* bytes, const std::vector<size_t>& pieces) {
    // The fixture reuses one context for every case, so it must be reset before each run; pieces
    // of length 0 are fed too, which happens when a split falls at either end.
    Sha1_Reset(sha);
    for (size_t n : pieces) {
        Sha1_Update(sha, bytes, n);
        bytes += n;
    }
    Sha1_Final(sha);
    uint8_t digest[SHA1_DIGEST_SIZE];
    // GetDigest returns 1 only after Final and only when the room holds the whole digest, as the
    // Sha1Context test shows.
    EXPECT_EQ(1, Sha1_GetDigest(sha, digest, sizeof digest));
    return Hex(digest);
}

// Every test of the digest runs once per compression function this processor has.
class Sha1Vectors : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        previous_ = Sha1_GetImplementation();
        // previous_ is read before the skip because TearDown still runs after a skip; sha_ is then
        // still null, and the context test shows Sha1_Delete accepts a handle variable that is
        // already null.
        if (!Sha1_HasImplementation(GetParam())) GTEST_SKIP() << "processor lacks the SHA extensions";
        ASSERT_EQ(1, Sha1_UseImplementation(GetParam()));
        ASSERT_EQ(GetParam(), Sha1_GetImplementation());
        Sha1_Create(&sha_);
    }
    void TearDown() override {
        Sha1_Delete(&sha_);
        Sha1_UseImplementation(previous_);
    }
    Sha1* sha_ = nullptr;
    int previous_ = SHA1_PORTABLE;
};

TEST_P(Sha1Vectors, FipsVectorsWholeAndInPieces) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        // Traces the length rather than the message, since the last message is a million bytes.
        SCOPED_TRACE(c.message.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.message.data());
        EXPECT_EQ(c.digest, ComputeHex(bytes, c.message.size()));
        // Odd-sized pieces cross every block boundary at a different offset.
        std::vector<size_t> pieces;
        // The piece sizes run 1, 4, 13, 40, 121, 364, 96, ... and each is clamped to what is left;
        // "abc" becomes pieces of 1 and 2, and the empty message gets no pieces, so only Reset and
        // Final run.
        for (size_t left = c.message.size(), n = 1; left; n = n * 3 % 997 + 1) {
            pieces.push_back(std::min(n, left));
            left -= pieces.back();
        }
        EXPECT_EQ(c.digest, PiecewiseHex(sha_, bytes, pieces));
    }
}

// Lengths 0..130 cover the padding cases (55, 56, 63, 64, 119, 120 and 128 bytes); every
// way of splitting each of them into two updates gives the one-shot digest. The digests of
// all lengths are then hashed together and compared with a value from an independent
// implementation (python3 hashlib), for 0..130 and for 0..1100.
TEST_P(Sha1Vectors, EverySplitPointAndEveryLength) {
    const std::vector<uint8_t> m = Message(1100);
    std::string all;
    for (size_t length = 0; length <= 130; ++length) {
        const std::string whole = ComputeHex(m.data(), length);
        // Split 0 and split == length each feed one empty piece next to the whole message.
        for (size_t split = 0; split <= length; ++split)
            ASSERT_EQ(whole, PiecewiseHex(sha_, m.data(), {split, length - split}))
                << "length " << length << " split " << split;
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(m.data(), length, digest);
        // The raw 20-byte digests, not their hex, are concatenated, so the reference value covers
        // 131 * 20 = 2620 bytes.
        all.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    EXPECT_EQ("f7732bfece7a85354b1a7fd890a8aa0f2478a794", ComputeHex(all.data(), all.size()));

    all.clear();
    for (size_t length = 0; length <= 1100; ++length) {
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(m.data(), length, digest);
        all.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    EXPECT_EQ("13841a4d310a29f7ab6e4f37f22fc01ad8648760", ComputeHex(all.data(), all.size()));
}

// The parameter is the implementation number; the name generator turns it into a readable suffix
// for the test names.
INSTANTIATE_TEST_SUITE_P(Implementations, Sha1Vectors,
                         ::testing::Values(int{SHA1_PORTABLE}, int{SHA1_SHA_EXTENSIONS}),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SHA1_PORTABLE ? std::string("Portable")
                                                                : std::string("ShaExtensions");
                         });

// Random lengths and random pieces through the SHA extensions against the portable one-shot.
TEST(Sha1Implementations, AgreeOnRandomLengthsAndPieces) {
    if (!Sha1_HasImplementation(SHA1_SHA_EXTENSIONS)) GTEST_SKIP() << "processor lacks the SHA extensions";
    const int previous = Sha1_GetImplementation();
    std::mt19937 rng(20240607);
    std::vector<uint8_t> data(300000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    for (int round = 0; round < 200; ++round) {
        // The first 100 rounds use lengths under 3000 bytes, a few blocks each; the rest can span
        // most of the 300000-byte buffer.
        const size_t length = round < 100 ? rng() % 3000 : rng() % data.size();
        // length is at most data.size() - 1, so the modulus is at least 2 and start + length never
        // passes the end.
        const size_t start = rng() % (data.size() - length + 1);
        std::vector<size_t> pieces;
        for (size_t left = length; left;) {
            // Odd rounds cut the data into pieces of at most 200 bytes and even rounds into pieces
            // of up to 70000, so pieces both inside one block and across many blocks are
            // exercised.
            const size_t n = std::min<size_t>(left, rng() % (round % 2 ? 200 : 70000) + 1);
            pieces.push_back(n);
            left -= n;
        }
        ASSERT_EQ(1, Sha1_UseImplementation(SHA1_PORTABLE));
        // The reference is the portable one-shot; both the piecewise and the one-shot digest
        // through the SHA extensions must equal it.
        const std::string portable = ComputeHex(data.data() + start, length);
        ASSERT_EQ(1, Sha1_UseImplementation(SHA1_SHA_EXTENSIONS));
        ASSERT_EQ(portable, PiecewiseHex(sha, data.data() + start, pieces)) << "length " << length;
        ASSERT_EQ(portable, ComputeHex(data.data() + start, length));
    }
    Sha1_Delete(&sha);
    Sha1_UseImplementation(previous);
}

TEST(Sha1Implementations, UnknownOrMissingImplementationIsRefused) {
    const int previous = Sha1_GetImplementation();
    EXPECT_EQ(1, Sha1_HasImplementation(SHA1_PORTABLE));
    // 7 serves as a number no implementation has; refusing it must leave the current selection as
    // it was.
    EXPECT_EQ(0, Sha1_HasImplementation(7));
    EXPECT_EQ(0, Sha1_UseImplementation(7));
    EXPECT_EQ(previous, Sha1_GetImplementation());
    if (!Sha1_HasImplementation(SHA1_SHA_EXTENSIONS)) {
        EXPECT_EQ(0, Sha1_UseImplementation(SHA1_SHA_EXTENSIONS));
        EXPECT_EQ(previous, Sha1_GetImplementation());
    }
}

// DiagnosticCapture collects the diagnostic text so the refusal message can be compared.
TEST(Sha1Context, DigestOnlyAfterFinalAndWithRoom) {
    testsupport::DiagnosticCapture capture;
    Sha1* sha = nullptr;
    ASSERT_EQ(1, Sha1_Create(&sha));
    uint8_t digest[SHA1_DIGEST_SIZE + 1];
    // The extra byte and the 0xEE fill show whether GetDigest writes exactly 20 bytes and writes
    // nothing when it refuses.
    std::memset(digest, 0xEE, sizeof digest);
    // A new context is reset but not final.
    EXPECT_EQ(0, Sha1_GetDigest(sha, digest, sizeof digest));
    EXPECT_EQ("SHA1 must be generated first!\n", capture.text());
    Sha1_Update(sha, "ab", 2);
    // A null pointer with length 0 is accepted and changes nothing, so the digest stays that of
    // "abc".
    Sha1_Update(sha, nullptr, 0);
    Sha1_Update(sha, "c", 1);
    Sha1_Final(sha);
    // A room one byte short is refused without touching the buffer.
    EXPECT_EQ(0, Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE - 1));
    EXPECT_EQ(0xEE, digest[0]);
    ASSERT_EQ(1, Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(digest));
    EXPECT_EQ(0xEE, digest[SHA1_DIGEST_SIZE]);
    // A second final keeps the result.
    Sha1_Final(sha);
    ASSERT_EQ(1, Sha1_GetDigest(sha, digest, sizeof digest));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(digest));
    // After a reset the old digest is gone until the next final.
    capture.clear();
    Sha1_Reset(sha);
    EXPECT_EQ(0, Sha1_GetDigest(sha, digest, sizeof digest));
    EXPECT_EQ("SHA1 must be generated first!\n", capture.text());
    Sha1_Final(sha);
    ASSERT_EQ(1, Sha1_GetDigest(sha, digest, sizeof digest));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Hex(digest));
    Sha1_Delete(&sha);
    // Sha1_Delete sets the caller's variable to null, and a second call on that null variable is
    // accepted.
    EXPECT_EQ(nullptr, sha);
    Sha1_Delete(&sha);
}

TEST(Sha1Death, UpdateAfterFinalAndForeignHandlesEndTheProcess) {
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    Sha1_Final(sha);
    // EXPECT_EXIT runs the statement in a child process; once a context is final, Update ends the
    // process with code 1 and the given message.
    EXPECT_EXIT(Sha1_Update(sha, "x", 1), ::testing::ExitedWithCode(1), "ASSERT:SHA1 updated after final");
    EXPECT_EXIT(Sha1_Reset(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
    // A foreign object whose leading ClassHandle names another class; the check on that handle
    // makes Sha1_Final end the process with "Class mismatch".
    struct {
        ClassHandle classHandle;
        char rest[256];
    } other{"rc4", {}};
    EXPECT_EXIT(Sha1_Final(reinterpret_cast<Sha1*>(&other)), ::testing::ExitedWithCode(1), "Class mismatch");
    Sha1_Delete(&sha);
}

}  // namespace
