// Big integers against Python's integers: the reference values are computed by
// /usr/bin/python3 in the same run from the same inputs, so they do not come from this code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "swarm/bigint.h"
#include "swarm/mse.h"

namespace {

using testsupport::HavePython;
using testsupport::RunPython;

// The result has at most `bits` bits and a non-zero leading digit, so its length in hex digits is
// fixed. For example, bits 5 gives two digits whose first is forced to 1.
std::string RandomHex(std::mt19937_64& rng, int bits) {
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < (bits + 3) / 4; ++i) hex += digits[rng() % 16];
    // The top digit only gets the leftover bits: for 767 bits there are 192 digits and the first
    // is 1 to 7 after the fix below.
    if (bits % 4) hex[0] = digits[(rng() % (1u << (bits % 4)))];
    hex[0] = hex[0] == '0' ? '1' : hex[0];
    return hex;
}

// A value that owns its BigInt.
class Value {
public:
    Value() { BigInt_Create(&v_); }
    // A refused text is reported with the text itself and leaves the value as BigInt_Create made
    // it.
    explicit Value(const std::string& hex) : Value() { EXPECT_EQ(BigInt_FromHex(v_, hex.c_str()), 1) << hex; }
    ~Value() { BigInt_Delete(&v_); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    BigInt* get() const { return v_; }
    std::string hex() const {
        // Room is one digit per 4 bits plus 3 for a sign, a rounding digit and the terminator: 33
        // bits give 11 characters for at most 9 digits.
        std::string text(static_cast<size_t>(BigInt_NumBits(v_)) / 4 + 3, '\0');
        EXPECT_EQ(BigInt_ToHex(v_, text.data(), static_cast<int>(text.size())), 1);
        // The buffer starts all NUL, so this cuts the unused tail; if ToHex refuses, hex() returns
        // "".
        text.resize(text.find('\0'));
        return text;
    }

private:
    BigInt* v_ = nullptr;
};

class BigIntTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = testsupport::MemoryInUse(); }
    // Only the number of tracked blocks is compared, so every BigInt a test creates must be
    // deleted by the end of the test.
    void TearDown() override { EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks); }
    MemoryStats before_{};
};

struct ModExpCase {
    std::string base, exponent, modulus;
};

TEST_F(BigIntTest, ModExpMatchesPython) {
    if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::mt19937_64 rng(20261213);
    const std::string p = MSE_PRIME_HEX;
    const std::string all768(192, 'f');
    std::vector<ModExpCase> cases;
    // The key exchange's prime with every base a peer can make us use and the exponents that
    // take the edges of the window loop (0, 1, one bit, all ones, a whole number of windows).
    {
        Value prime(p), one("1"), pm1, pp1;
        // p-1 and p+1 give bases just below and just above the modulus.
        BigInt_Sub(pm1.get(), prime.get(), one.get());
        BigInt_Add(pp1.get(), prime.get(), one.get());
        const std::vector<std::string> bases = {"0", "1", "2", pm1.hex(), p, pp1.hex(), all768,
                                                RandomHex(rng, 768), RandomHex(rng, 767), RandomHex(rng, 1600),
                                                "-" + RandomHex(rng, 700)};
        // Forty 'f's are 160 one bits; "1" followed by forty zeros has a single set bit.
        const std::vector<std::string> exponents = {"0", "1", "2", "3", RandomHex(rng, 160), RandomHex(rng, 160),
                                                    std::string(40, 'f'), "1" + std::string(40, '0'),
                                                    RandomHex(rng, 768), RandomHex(rng, 1100)};
        // 11 bases times 10 exponents give 110 cases on the prime.
        for (const auto& b : bases)
            for (const auto& e : exponents) cases.push_back({b, e, p});
    }
    // Other moduli: odd ones of odd and even word counts (the limbs pad the top word), small
    // ones, 1, and even ones for the plain path.
    const std::vector<std::string> moduli = {
        RandomHex(rng, 767) + "1", RandomHex(rng, 729) + "3", "1" + std::string(175, '0') + "1", "3", "fffffffb",
        "10000000000000001", "1", "2", "a", "1" + std::string(192, '0'), RandomHex(rng, 765) + "e",
        RandomHex(rng, 60) + "0000000000000000"};
    for (const auto& m : moduli) {
        Value modulus(m), one("1"), mm1, mp1;
        BigInt_Sub(mm1.get(), modulus.get(), one.get());
        BigInt_Add(mp1.get(), modulus.get(), one.get());
        const std::vector<std::string> bases = {"0", "1", mm1.hex(), m, mp1.hex(), RandomHex(rng, 700),
                                                RandomHex(rng, 2000), "-" + RandomHex(rng, 300)};
        const std::vector<std::string> exponents = {"0", "1", RandomHex(rng, 160), RandomHex(rng, 333)};
        for (const auto& b : bases)
            for (const auto& e : exponents) cases.push_back({b, e, m});
    }

    // Python's int(x, 16) accepts a leading '-', and its pow with a positive modulus gives a value
    // in [0, m), also for negative bases. format(..., 'x') prints lower-case hex without a prefix,
    // as Value::hex does.
    std::string program = "cases = [\n";
    for (const auto& c : cases) program += "  ('" + c.base + "', '" + c.exponent + "', '" + c.modulus + "'),\n";
    program +=
        "]\n"
        "for b, e, m in cases:\n"
        "    print(format(pow(int(b, 16), int(e, 16), int(m, 16)), 'x'))\n";
    // Python prints one line per case in order, so expected[i] belongs to cases[i].
    const std::vector<std::string> expected = RunPython(program);
    ASSERT_EQ(expected.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const ModExpCase& c = cases[i];
        SCOPED_TRACE("base " + c.base + "\nexponent " + c.exponent + "\nmodulus " + c.modulus);
        // result starts at 5, so a call that leaves it untouched shows as wrong unless the answer
        // is 5.
        Value base(c.base), exponent(c.exponent), modulus(c.modulus), result("5");
        ASSERT_EQ(BigInt_ModExp(result.get(), base.get(), exponent.get(), modulus.get()), 1);
        EXPECT_EQ(result.hex(), expected[i]);
        // The result may be any operand.
        ASSERT_EQ(BigInt_ModExp(base.get(), base.get(), exponent.get(), modulus.get()), 1);
        EXPECT_EQ(base.hex(), expected[i]);
        Value base2(c.base);
        ASSERT_EQ(BigInt_ModExp(modulus.get(), base2.get(), exponent.get(), modulus.get()), 1);
        EXPECT_EQ(modulus.hex(), expected[i]);
        Value modulus3(c.modulus);
        // exponent still holds its original value, because only base and modulus were overwritten
        // before.
        ASSERT_EQ(BigInt_ModExp(exponent.get(), base2.get(), exponent.get(), modulus3.get()), 1);
        EXPECT_EQ(exponent.hex(), expected[i]);
    }
}

TEST_F(BigIntTest, ArithmeticMatchesPython) {
    if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::mt19937_64 rng(7);
    // Values around word and limb boundaries, and of unequal lengths, both signs.
    std::vector<std::string> values = {"0", "1", "ffffffff", "100000000", "ffffffffffffffff", "10000000000000000",
                                       "1" + std::string(64, '0'), std::string(64, 'f'), MSE_PRIME_HEX};
    // These random lengths sit around the 32-bit word edges and well beyond.
    for (int bits : {5, 31, 32, 33, 64, 95, 300, 768, 1536}) values.push_back(RandomHex(rng, bits));
    // Dividends and divisors whose long division guesses a quotient digit one too large
    // and must add the divisor back (rare with random values).
    for (const char* v : {"7fffffff800000000000000000000000", "800000000000000000000001",
                          "800000000000000000000003", "200000000000000000000001", "80000000000000003",
                          "20000000000000001", "7fff000080000000000000000000", "80000000000000001"})
        values.push_back(v);
    const size_t unsigned_count = values.size();
    // Values at odd indices 1, 3 and so on up to 25 get a negated copy: 26 unsigned plus 13
    // negative make 39 values.
    for (size_t i = 1; i < unsigned_count; i += 2) values.push_back("-" + values[i]);
    const std::vector<int> shifts = {0, 1, 31, 32, 33, 64, 100, 800};

    std::string program = "values = [" ;
    for (const auto& v : values) program += "'" + v + "', ";
    program += "]\nshifts = [";
    for (int s : shifts) program += std::to_string(s) + ", ";
    // tr shifts toward zero, so -5 with s = 1 gives -2 where Python's >> gives -3. mod uses |b|,
    // so the residue lies in [0, |b|).
    program +=
        "]\n"
        "def h(x): return format(x, 'x')\n"
        "def tr(x, s): return -(abs(x) >> s) if x < 0 else x >> s\n"
        "for a in values:\n"
        "    a = int(a, 16)\n"
        "    for b in values:\n"
        "        b = int(b, 16)\n"
        "        cmp = (a > b) - (a < b)\n"
        "        mod = h(a % abs(b)) if b != 0 else 'none'\n"
        "        print(h(a + b), h(a - b), h(a * b), mod, cmp)\n"
        "    print(' '.join(h(a << s) + ' ' + h(tr(a, s)) for s in shifts))\n";
    const std::vector<std::string> expected = RunPython(program);
    // Each a gives one line per b plus one shift line, so 39 values give 39 times 40, which is
    // 1560 lines.
    ASSERT_EQ(expected.size(), values.size() * (values.size() + 1));

    size_t line = 0;
    for (const auto& av : values) {
        Value a(av);
        for (const auto& bv : values) {
            SCOPED_TRACE(av + " and " + bv);
            Value b(bv), sum, difference, product, residue, magnitude;
            ASSERT_EQ(BigInt_Add(sum.get(), a.get(), b.get()), 1);
            ASSERT_EQ(BigInt_Sub(difference.get(), a.get(), b.get()), 1);
            ASSERT_EQ(BigInt_Mul(product.get(), a.get(), b.get()), 1);
            std::string mod = "none";
            if (!BigInt_IsZero(b.get())) {
                // magnitude becomes 0 - b and is then replaced by b when b is not negative, giving
                // |b|: for b = -ff it is ff.
                Value zero("0");
                BigInt_Sub(magnitude.get(), zero.get(), b.get());
                if (!BigInt_IsNegative(b.get())) BigInt_Copy(magnitude.get(), b.get());
                ASSERT_EQ(BigInt_Mod(residue.get(), a.get(), magnitude.get()), 1);
                mod = residue.hex();
            } else {
                // A zero divisor must be refused, and the field stays "none" as Python prints it.
                EXPECT_EQ(BigInt_Mod(residue.get(), a.get(), b.get()), 0);
            }
            const std::string got = sum.hex() + " " + difference.hex() + " " + product.hex() + " " + mod + " " +
                                    std::to_string(BigInt_Compare(a.get(), b.get()));
            EXPECT_EQ(got, expected[line++]);
        }
        std::string shifted;
        for (int s : shifts) {
            Value left, right;
            ASSERT_EQ(BigInt_ShiftLeft(left.get(), a.get(), s), 1);
            ASSERT_EQ(BigInt_ShiftRight(right.get(), a.get(), s), 1);
            shifted += (shifted.empty() ? "" : " ") + left.hex() + " " + right.hex();
        }
        EXPECT_EQ(shifted, expected[line++]) << av;
    }
}

TEST_F(BigIntTest, TextAndByteForms) {
    struct HexCase {
        const char* text;
        int ok;
        const char* shown;  // after a successful read
        int bits;
    };
    // Leading zeros and "-0" normalize and mixed case comes out lower-case. The empty text, a bare
    // or doubled sign, a 0x prefix, a trailing space and a non-hex digit are refused.
    const HexCase hexCases[] = {
        {"0", 1, "0", 0},
        {"-0", 1, "0", 0},
        {"000000000000000000000001", 1, "1", 1},
        {"-00ff", 1, "-ff", 8},
        {"DeadBeef", 1, "deadbeef", 32},
        {"100000000", 1, "100000000", 33},
        {"", 0, nullptr, 0},
        {"-", 0, nullptr, 0},
        {"--1", 0, nullptr, 0},
        {"0x10", 0, nullptr, 0},
        {"12 ", 0, nullptr, 0},
        {"g", 0, nullptr, 0},
    };
    for (const HexCase& c : hexCases) {
        SCOPED_TRACE(c.text);
        // Starting at 77 shows that a refused text leaves the value unchanged.
        Value v("77");
        ASSERT_EQ(BigInt_FromHex(v.get(), c.text), c.ok);
        EXPECT_EQ(v.hex(), c.ok ? c.shown : "77");   // a refused text leaves the value
        if (c.ok) {
            EXPECT_EQ(BigInt_NumBits(v.get()), c.bits);
            // Bits round up to bytes: 33 bits give 5 bytes, and 0 bits give 0.
            EXPECT_EQ(BigInt_NumBytes(v.get()), (c.bits + 7) / 8);
        }
    }

    // Bytes in: leading zero bytes and none at all.
    const uint8_t raw[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    Value v("77");
    // Bytes are read big-endian and the leading zero bytes drop away, leaving five bytes, 01 to
    // 05.
    ASSERT_EQ(BigInt_FromBytes(v.get(), raw, sizeof raw), 1);
    EXPECT_EQ(v.hex(), "102030405");
    EXPECT_EQ(BigInt_NumBytes(v.get()), 5);
    // A null pointer with length 0 reads as zero, while a negative length is refused.
    ASSERT_EQ(BigInt_FromBytes(v.get(), nullptr, 0), 1);
    EXPECT_EQ(v.hex(), "0");
    EXPECT_EQ(BigInt_FromBytes(v.get(), raw, -1), 0);

    // Bytes out: exact length, a short buffer, right-aligned fixed width, zero, negative.
    ASSERT_EQ(BigInt_FromBytes(v.get(), raw, sizeof raw), 1);
    uint8_t out[8];
    std::memset(out, 0xAA, sizeof out);
    // Four bytes are too few for this five-byte value, so the call is refused and the buffer stays
    // all 0xAA.
    EXPECT_EQ(BigInt_ToBytes(v.get(), out, 4), 0);
    EXPECT_EQ(testsupport::HexOf(out, 8), "aaaaaaaaaaaaaaaa");
    // ToBytes writes the significant bytes at the front and leaves the rest; ToBytesPadded
    // right-aligns them and zero-fills the front.
    ASSERT_EQ(BigInt_ToBytes(v.get(), out, 8), 1);
    EXPECT_EQ(testsupport::HexOf(out, 8), "0102030405aaaaaa");
    EXPECT_EQ(BigInt_ToBytesPadded(v.get(), out, 4), 0);
    ASSERT_EQ(BigInt_ToBytesPadded(v.get(), out, 8), 1);
    EXPECT_EQ(testsupport::HexOf(out, 8), "0000000102030405");
    Value zero("0"), negative("-5");
    ASSERT_EQ(BigInt_ToBytesPadded(zero.get(), out, 8), 1);
    EXPECT_EQ(testsupport::HexOf(out, 8), "0000000000000000");
    // Zero has no significant bytes, so a room of 0 bytes is enough.
    EXPECT_EQ(BigInt_ToBytes(zero.get(), out, 0), 1);
    // Negative values have no byte form, so both calls are refused.
    EXPECT_EQ(BigInt_ToBytes(negative.get(), out, 8), 0);
    EXPECT_EQ(BigInt_ToBytesPadded(negative.get(), out, 8), 0);

    // Text out into a room that is one too small.
    char text[4];
    Value four("-abc");
    // "-abc" needs five characters with the terminator, so it is refused and the room is left
    // empty; "abc" fits exactly.
    EXPECT_EQ(BigInt_ToHex(four.get(), text, 4), 0);
    EXPECT_STREQ(text, "");
    Value three("abc");
    EXPECT_EQ(BigInt_ToHex(three.get(), text, 4), 1);
    EXPECT_STREQ(text, "abc");
}

TEST_F(BigIntTest, RefusalsLeaveTheResult) {
    Value result("1234"), one("1"), two("2"), zero("0"), minus("-7");
    struct Refusal {
        const char* what;
        int code;
    };
    // Sizes a caller could take from outside are capped; impossible arithmetic is refused.
    std::vector<uint8_t> huge(BIGINT_MAX_BYTES + 1, 0x01);
    // full has every bit set at the cap, so adding itself or subtracting -1 overflows.
    std::vector<uint8_t> ones(BIGINT_MAX_BYTES, 0xFF);
    Value big, full;
    ASSERT_EQ(BigInt_FromBytes(big.get(), huge.data(), BIGINT_MAX_BYTES), 1);
    ASSERT_EQ(BigInt_FromBytes(full.get(), ones.data(), BIGINT_MAX_BYTES), 1);
    const std::string longHex(BIGINT_MAX_BYTES * 2 + 1, '1');
    // Each call runs in order while the array is built, all against result, so the loop below
    // shows that none of them changed it.
    const Refusal refusals[] = {
        {"modulus 0", BigInt_ModExp(result.get(), two.get(), two.get(), zero.get())},
        {"negative modulus", BigInt_ModExp(result.get(), two.get(), two.get(), minus.get())},
        {"negative exponent", BigInt_ModExp(result.get(), two.get(), minus.get(), two.get())},
        {"mod 0", BigInt_Mod(result.get(), two.get(), zero.get())},
        {"mod negative", BigInt_Mod(result.get(), two.get(), minus.get())},
        {"bytes over the cap", BigInt_FromBytes(result.get(), huge.data(), BIGINT_MAX_BYTES + 1)},
        {"hex over the cap", BigInt_FromHex(result.get(), longHex.c_str())},
        {"shift over the cap", BigInt_ShiftLeft(result.get(), one.get(), BIGINT_MAX_WORDS * 32)},
        {"product over the cap", BigInt_Mul(result.get(), big.get(), big.get())},
        {"sum over the cap", BigInt_Add(result.get(), full.get(), full.get())},
        {"difference over the cap", BigInt_Sub(result.get(), full.get(), Value("-1").get())},
        {"negative shift", BigInt_ShiftRight(result.get(), two.get(), -1)},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.code, 0) << r.what;
        EXPECT_EQ(result.hex(), "1234") << r.what;
    }
    // The largest value still works, and a shift just within the cap.
    EXPECT_EQ(BigInt_NumBits(big.get()), BIGINT_MAX_WORDS * 32 - 7);
    // One less shift gives exactly the full width, the largest value allowed.
    EXPECT_EQ(BigInt_ShiftLeft(result.get(), one.get(), BIGINT_MAX_WORDS * 32 - 1), 1);
    EXPECT_EQ(BigInt_NumBits(result.get()), BIGINT_MAX_WORDS * 32);
    // modulus 1 and exponent 0.
    ASSERT_EQ(BigInt_ModExp(result.get(), two.get(), zero.get(), one.get()), 1);
    EXPECT_EQ(result.hex(), "0");
    ASSERT_EQ(BigInt_ModExp(result.get(), zero.get(), zero.get(), two.get()), 1);
    EXPECT_EQ(result.hex(), "1");
}

TEST_F(BigIntTest, LargestBaseReducesAgainstTheKeyPrime) {
    // A base of the largest size reduces in time proportional to its length.
    std::vector<uint8_t> bytes(BIGINT_MAX_BYTES, 0xFF);
    Value base, prime(MSE_PRIME_HEX), exponent("10001"), result, small;
    ASSERT_EQ(BigInt_FromBytes(base.get(), bytes.data(), static_cast<int>(bytes.size())), 1);
    // The full-size base's result must equal the one from its residue reduced first, and it must
    // be below the prime.
    ASSERT_EQ(BigInt_ModExp(result.get(), base.get(), exponent.get(), prime.get()), 1);
    ASSERT_EQ(BigInt_Mod(small.get(), base.get(), prime.get()), 1);
    Value expected;
    ASSERT_EQ(BigInt_ModExp(expected.get(), small.get(), exponent.get(), prime.get()), 1);
    EXPECT_EQ(result.hex(), expected.hex());
    EXPECT_LT(BigInt_Compare(result.get(), prime.get()), 0);
}

}  // namespace
