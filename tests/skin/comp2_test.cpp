#include "skin/comp2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "skin/comp2_reference.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string Compress(const std::string& plain) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(Comp2_Compress(plain.data(), plain.size(), &out)) << plain.size();
    return std::string(out.begin(), out.end());
}

// 1 with the bytes, 0 when the decoder refuses.
int Decompress(const std::string& packed, uint32_t expected, std::string* plain) {
    Comp2State* state = nullptr;
    Comp2_CreateState(&state);
    plain->assign(expected, '\0');
    const int ok = Comp2_Decompress(state, packed.data(), static_cast<int64_t>(packed.size()), plain->data(), expected);
    Comp2_DeleteState(&state);
    return ok;
}

// Streams derived by hand from the starting tree (leaf i for symbol i, inner node 313 + k
// over 2k and 2k + 1, the root at 624) and its update rule, bit by bit.
struct Vector {
    const char* what;
    std::string packed;
    std::string plain;
};
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> v = {
        // 'A' (65): leaf 65, parents 345, 485, 555, 590, 608, 617, 621, 623, root: 111001111.
        {"one literal", "FFC@" + Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xE7, 0x80}), "A"},
        // Symbol 256 (length 4): 10001110, then position 0 as 000 + 000000: the ring's spaces.
        {"a match of the ring's spaces", "FFC@" + Bytes({0xFB, 0xFF, 0xFF, 0xFF, 0x8E, 0x00, 0x00}), "    "},
        // After the first 'A' its leaf (now frequency 2) trades places with leaf 312, the last
        // node of frequency 1 before inner node 313; the walk up then finds no node to pass.
        // The second 'A' is leaf 312 under 469, 547, 586, 606, 616, 621, 623: 11000110.
        {"an update moves a leaf", "FFC@" + Bytes({0xFD, 0xFF, 0xFF, 0xFF, 0xE7, 0xE3, 0x00}), "AA"},
        // 'A', then symbol 256 after that update: its code is still 10001110 (its path
        // 441, 533, 579, 602, 614, 620, 623 is untouched), position 0 copies the 'A' just
        // written four times, overlapping its own output.
        {"a match after an update", "FFC@" + Bytes({0xFA, 0xFF, 0xFF, 0xFF, 0xE7, 0xC7, 0x00, 0x00}), "AAAAA"},
    };
    return v;
}

TEST(Comp2, HandDerivedVectorsDecodeAndEncodeAlike) {
    for (const Vector& v : Vectors()) {
        std::string plain;
        ASSERT_TRUE(Decompress(v.packed, static_cast<uint32_t>(v.plain.size()), &plain)) << v.what;
        EXPECT_EQ(v.plain, plain) << v.what;
        std::string reference;
        ASSERT_TRUE(comp2ref::Decode(v.packed, &reference)) << v.what;
        EXPECT_EQ(v.plain, reference) << v.what;
        // Our encoder's parse of these is the obvious one, so it must give the same bits.
        EXPECT_EQ(v.packed, Compress(v.plain)) << v.what;
    }
}

std::string Random(size_t n, uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() % static_cast<unsigned>(alphabet));
    return s;
}

std::string SkinLike(size_t n) {
    // XML-ish text, bitmap-ish rows with runs and gradients.
    std::string s;
    std::mt19937 rng(7);
    while (s.size() < n) {
        if (rng() % 3 == 0) {
            s += "<Control ID=\"Button" + std::to_string(rng() % 50) + "\" Image=\"images\\btn" +
                 std::to_string(rng() % 9) + ".bmp\" Position=\"" + std::to_string(rng() % 400) + "," +
                 std::to_string(rng() % 300) + "\"/>\r\n";
        } else {
            const int width = 64 + static_cast<int>(rng() % 256);
            const uint8_t base = static_cast<uint8_t>(rng());
            for (int x = 0; x < width; ++x) s.push_back(static_cast<char>(base + x / 16));
        }
    }
    s.resize(n);
    return s;
}

TEST(Comp2, RoundTripCorpusAgreesWithTheReferenceDecoder) {
    std::string allBytes;
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
    struct Case {
        std::string what;
        std::string plain;
    };
    std::vector<Case> corpus = {
        {"one byte", "x"},
        {"a space (the ring's filler)", " "},
        {"every byte value", allBytes + allBytes + allBytes},
        {"a long run", std::string(100000, 'z')},
        {"a run of spaces", std::string(9000, ' ')},
        {"starts with the header tag", "FFC@FFC@FFC@ and more"},
        {"text", SkinLike(30000)},
        // Over 0x8000 symbols, nearly all literals: the tree is rebuilt on the way.
        {"forces the rebuild", Random(40000, 1)},
        {"few symbols, many matches", Random(70000, 2, 3)},
    };
    // Lengths around the ring: the write position starts 60 bytes before the end of 4096.
    for (size_t n : {59, 60, 61, 4035, 4036, 4037, 4095, 4096, 4097, 8192, 8193}) {
        corpus.push_back({"ring edge " + std::to_string(n), Random(n, static_cast<uint32_t>(n), 5)});
        // Repeats n bytes apart (matches up to the furthest ring position), and just past it.
        const std::string block = Random(n, 9);
        corpus.push_back({"repeat at " + std::to_string(n), block + block + block.substr(0, n / 2)});
    }
    const std::string block = Random(4097, 12);
    corpus.push_back({"repeat past the ring", block + block});
    for (const Case& c : corpus) {
        const std::string packed = Compress(c.plain);
        std::string plain;
        ASSERT_TRUE(Decompress(packed, static_cast<uint32_t>(c.plain.size()), &plain)) << c.what;
        EXPECT_TRUE(plain == c.plain) << c.what;
        std::string reference;
        ASSERT_TRUE(comp2ref::Decode(packed, &reference)) << c.what;
        EXPECT_TRUE(reference == c.plain) << c.what;
    }
    // The encoder really finds matches, up to the furthest position the ring holds.
    const std::string ring = Random(4096, 13);
    EXPECT_LT(Compress(ring + ring).size(), Compress(ring).size() + 1000);
    EXPECT_LT(Compress(std::string(100000, 'z')).size(), 3000u);
    EXPECT_LT(Compress(SkinLike(30000)).size(), 15000u);
}

TEST(Comp2, EmptyInputIsNotCompressed) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(Comp2_Compress("", 0, &out));
}

std::string Header(uint32_t size) {
    std::string h = "FFC@";
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(~size >> (8 * i)));
    return h;
}

TEST(Comp2, ClaimedSizesMustBeWithinWhatTheStreamCanGive) {
    uint32_t size = 0;
    // 12 stream bytes are 96 bits: at most 9 matches of 60 bytes and a last one.
    const std::string stream(12, '\x55');
    struct Case {
        std::string data;
        int ok;
        uint32_t size;
    };
    const Case cases[] = {
        {Header(600) + stream, 1, 600},
        {Header(601) + stream, 0, 0},
        {Header(0x7FFFFFFF) + stream, 0, 0},
        {Header(0) + stream, 0, 0},
        {Header(COMP2_MAX_SIZE + 1) + std::string(COMP2_MAX_SIZE / 40, '\0'), 0, 0},
        {"FFC?" + Header(5).substr(4) + stream, 0, 0},
        {Header(5).substr(0, 7), 0, 0},
    };
    for (const Case& c : cases) {
        size = 0;
        EXPECT_EQ(c.ok, Comp2_GetSize(c.data.data(), static_cast<int64_t>(c.data.size()),
                                      static_cast<int64_t>(c.data.size()), &size)) << c.data.size();
        EXPECT_EQ(c.size, size);
    }
    // A header only promises its own size: asked for another, the decoder refuses.
    std::string plain;
    EXPECT_FALSE(Decompress(Vectors()[2].packed, 3, &plain));
    EXPECT_FALSE(Decompress(Vectors()[2].packed, 1, &plain));
}

TEST(Comp2, StreamsCutShortFailAtEveryLength) {
    for (const std::string& source : {SkinLike(3000), Random(2000, 3), std::string(5000, 'q')}) {
        const std::string packed = Compress(source);
        std::string plain;
        for (size_t cut = 0; cut < packed.size(); ++cut) {
            const std::string part = packed.substr(0, cut);
            EXPECT_FALSE(Decompress(part, static_cast<uint32_t>(source.size()), &plain)) << cut;
            // The reference is slow; a sample of the cuts is enough for it.
            if (cut % 61 == 0) {
                EXPECT_FALSE(comp2ref::Decode(part, &plain)) << cut;
            }
        }
    }
}

TEST(Comp2, ArbitraryStreamsStayInsideTheirBuffers) {
    // Whatever the bits say, the output is the claimed size and positions stay in the ring.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const std::string stream = Random(1 + rng() % 200, static_cast<uint32_t>(round));
        const uint32_t claim = 1 + rng() % static_cast<uint32_t>(stream.size() * 48 + 60);
        const std::string packed = Header(claim) + stream;
        std::string ours, reference;
        const int ok = Decompress(packed, claim, &ours);
        EXPECT_EQ(ok != 0, comp2ref::Decode(packed, &reference)) << round;
        if (ok) {
            EXPECT_TRUE(ours == reference) << round;
        }
    }
}

}  // namespace
