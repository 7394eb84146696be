/*
 * Checks the BitField runtime against a std::vector<bool> model. It covers the byte layout (bit 0
 * is the high bit of byte 0), clearing of spare tail bits, size changes, index checks, bulk
 * counting, memory returned on delete and the aborts on bad indices or mismatched sizes. The Field
 * guard creates, sizes and deletes a handle per scope. Bytes gives a field's byte image and Pack
 * gives the model's, so ExpectMatches can compare every query of a field with the model in one
 * call after each operation.
 */
#include "runtime/bitfield.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"

namespace {

// A field that is deleted at the end of the scope.
struct Field {
    // Handle owned by the guard: Create fills it and the destructor hands its address to Delete.
    BitField* f = nullptr;
    // Create must come before SetSize, which works on an existing handle; a size of 0 gives a
    // field with no bits and no bytes.
    explicit Field(int bits) {
        BitField_Create(&f);
        BitField_SetSize(f, bits);
    }
    ~Field() { BitField_Delete(&f); }
    // Copying is removed because two guards holding the same handle would delete it twice.
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    // The implicit conversion lets a Field go straight into the C calls, as in BitField_Set(f, 3).
    operator BitField*() const { return f; }
};

// The buffer is sized from GetByteCount because GetBytes aborts on any other length (see the "get
// bytes short" death case).
std::vector<unsigned char> Bytes(const BitField* f) {
    std::vector<unsigned char> out(static_cast<size_t>(BitField_GetByteCount(f)));
    BitField_GetBytes(f, out.data(), static_cast<int>(out.size()));
    return out;
}

// The model's wire bytes: MSB first, spare bits zero.
std::vector<unsigned char> Pack(const std::vector<bool>& bits) {
    // Rounding up: 10 bits need (10 + 7) / 8 = 2 bytes, and the six low bits of the second byte
    // stay zero.
    std::vector<unsigned char> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        // Bit i lands in byte i / 8 under mask 0x80 >> (i % 8); bit 9 gives byte 1, mask 0x40.
        if (bits[i]) out[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
    }
    return out;
}

// Every observable of the field against the model.
void ExpectMatches(const BitField* f, const std::vector<bool>& model) {
    const int size = static_cast<int>(model.size());
    int set = 0;
    for (bool b : model) set += b ? 1 : 0;
    // ASSERT rather than EXPECT, so the first mismatch leaves this helper; the random test then
    // checks HasFatalFailure to stop.
    ASSERT_EQ(BitField_GetSize(f), size);
    ASSERT_EQ(BitField_GetByteCount(f), (size + 7) / 8);
    ASSERT_EQ(BitField_GetCount(f), set);
    ASSERT_EQ(BitField_GetMissing(f), size - set);
    // A size of 0 makes set == size and set == 0 both true, so an empty field reports full and
    // empty at once.
    ASSERT_EQ(BitField_IsFull(f), set == size ? 1 : 0);
    ASSERT_EQ(BitField_IsEmpty(f), set == 0 ? 1 : 0);
    for (int i = 0; i < size; ++i) ASSERT_EQ(BitField_Get(f, i), model[i] ? 1 : 0) << "bit " << i;
    ASSERT_EQ(Bytes(f), Pack(model));
}

}  // namespace

// Each case sets one bit of a 12-bit field and expects exactly one byte pattern; index 11, the
// last real bit, is 0x10 in byte 1, leaving four spare bits.
TEST(BitFieldLayout, MostSignificantBitFirst) {
    struct Case {
        int index;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {0, {0x80, 0x00}}, {7, {0x01, 0x00}}, {8, {0x00, 0x80}}, {9, {0x00, 0x40}}, {11, {0x00, 0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Field f(12);
        BitField_Set(f, c.index);
        EXPECT_EQ(Bytes(f), c.bytes);
        EXPECT_EQ(BitField_GetCount(f), 1);
        // And the way back: bytes from the wire read as the same bit.
        Field g(12);
        // The length 2 matches the byte count of 12 bits; any other length would abort.
        BitField_SetBytes(g, c.bytes.data(), 2);
        EXPECT_EQ(BitField_Get(g, c.index), 1);
        EXPECT_EQ(BitField_GetCount(g), 1);
    }
}

TEST(BitFieldSpareBits, NeverSentAndNeverCounted) {
    // SetAll and Invert leave the spare bits of the last byte clear.
    Field f(10);
    BitField_SetAll(f);
    EXPECT_EQ(BitField_GetCount(f), 10);
    EXPECT_EQ(BitField_IsFull(f), 1);
    // Ten set bits fill byte 0 and the top two bits of byte 1, hence 0xC0 rather than 0xFF.
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0xFF, 0xC0}));
    BitField_ClearAll(f);
    // Inverting an all-clear field must give the same image as SetAll, so Invert may not flip the
    // six spare bits.
    BitField_Invert(f);
    EXPECT_EQ(BitField_GetCount(f), 10);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0xFF, 0xC0}));
    BitField_Invert(f);
    EXPECT_EQ(BitField_GetCount(f), 0);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0x00, 0x00}));

    // Bytes from outside with spare bits set: reported by CheckBytes, dropped by SetBytes.
    const unsigned char dirty[] = {0x81, 0x7F};  // bits 0, 7, 9 below the size; 0x3F spare
    int spare = -1;
    // CheckBytes returns 1 for an acceptable length and writes through its last argument whether
    // any spare bit was set; 0x7F has 0x3F below bit 9.
    EXPECT_EQ(BitField_CheckBytes(f, dirty, 2, &spare), 1);
    EXPECT_EQ(spare, 1);
    const unsigned char clean[] = {0x81, 0x40};
    EXPECT_EQ(BitField_CheckBytes(f, clean, 2, &spare), 1);
    EXPECT_EQ(spare, 0);
    // Only the ten real bits are taken: 0x81 gives bits 0 and 7 and 0x40 gives bit 9, a count of
    // 3.
    BitField_SetBytes(f, dirty, 2);
    EXPECT_EQ(BitField_GetCount(f), 3);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0x81, 0x40}));
    // The dropped bits do not come back through Invert or combining.
    BitField_Invert(f);
    // 10 - 3 = 7 set bits; byte 1 becomes 0x80 because bit 8 turns on and bit 9 turns off, while
    // the spare bits stay clear.
    EXPECT_EQ(BitField_GetCount(f), 7);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0x7E, 0x80}));
    Field all(10);
    BitField_SetAll(all);
    BitField_Combine(f, all);
    EXPECT_EQ(BitField_GetCount(f), 10);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0xFF, 0xC0}));

    // A length that SetBytes would refuse is a plain 0 from CheckBytes.
    EXPECT_EQ(BitField_CheckBytes(f, dirty, 1, &spare), 0);
    EXPECT_EQ(BitField_CheckBytes(f, dirty, 3, nullptr), 0);
}

TEST(BitFieldSize, SameSizeKeepsContentOtherSizeClears) {
    Field f(20);
    BitField_Set(f, 3);
    BitField_Set(f, 19);
    // Setting the current size again keeps the bits and the count.
    BitField_SetSize(f, 20);
    EXPECT_EQ(BitField_GetCount(f), 2);
    EXPECT_EQ(BitField_Get(f, 19), 1);
    // A different size clears every bit; 21 bits need 3 bytes.
    BitField_SetSize(f, 21);
    EXPECT_EQ(BitField_GetCount(f), 0);
    EXPECT_EQ(BitField_Get(f, 19), 0);
    EXPECT_EQ(BitField_GetByteCount(f), 3);
    // At size 0 there are no bytes, and the field is full and empty together since 0 set equals 0
    // total.
    BitField_SetSize(f, 0);
    EXPECT_EQ(BitField_GetByteCount(f), 0);
    EXPECT_EQ(BitField_IsFull(f), 1);
    EXPECT_EQ(BitField_IsEmpty(f), 1);
    // Whole-field operations on an empty field do nothing.
    BitField_SetAll(f);
    BitField_Invert(f);
    BitField_Recount(f);
    EXPECT_EQ(BitField_GetCount(f), 0);
    // GetBytes with a null buffer and zero length succeeds because zero matches the byte count.
    EXPECT_EQ(BitField_GetBytes(f, nullptr, 0), 1);

    // Copy takes the other's size as well.
    Field g(3);
    BitField_SetAll(g);
    // Copy resizes the target from 0 to 3 bits; three set bits are 0xE0.
    BitField_Copy(f, g);
    EXPECT_EQ(BitField_GetSize(f), 3);
    EXPECT_EQ(BitField_GetCount(f), 3);
    EXPECT_EQ(Bytes(f), (std::vector<unsigned char>{0xE0}));
}

// HasIndex answers 0 or 1 where Get and Set would abort, and takes a 64-bit index, so 2^32 + 5
// must be refused even though it narrows to 5 in 32 bits, and 2^31 narrows to INT_MIN.
TEST(BitFieldIndex, HasIndexIsTheNonAbortingCheck) {
    Field f(100);
    struct Case {
        int64_t index;
        int inside;
    };
    const Case cases[] = {
        {0, 1}, {99, 1}, {100, 0}, {-1, 0}, {INT_MIN, 0}, {int64_t{1} << 31, 0}, {int64_t{1} << 32, 0},
        {(int64_t{1} << 32) + 5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(BitField_HasIndex(f, c.index), c.inside) << c.index;
    Field empty(0);
    // A field of size 0 has no valid index, not even 0.
    EXPECT_EQ(BitField_HasIndex(empty, 0), 0);
}

// Random operations of every kind against a std::vector<bool>, checked after each step.
TEST(BitFieldModel, RandomOperationsKeepBitsAndCountsExact) {
    // A fixed seed makes a failure repeat; the sizes straddle multiples of 8 and of 64 so that
    // partial last bytes and long runs are both exercised.
    std::mt19937 rng(20240611);
    const int sizes[] = {1, 7, 8, 9, 10, 63, 64, 65, 127, 128, 129, 200, 1000, 4099};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        Field f(size);
        Field other(size);
        std::vector<bool> model(static_cast<size_t>(size), false);
        std::vector<bool> otherModel(static_cast<size_t>(size), false);
        const int byteCount = (size + 7) / 8;
        // density is the percent chance of each bit being 1, so 0 gives all clear and 100 all set;
        // bits are shifted in MSB first.
        auto randomBytes = [&](int density) {
            // Spare bits are filled too: they must be dropped.
            std::vector<unsigned char> b(static_cast<size_t>(byteCount));
            for (auto& x : b) {
                unsigned v = 0;
                for (int k = 0; k < 8; ++k) v = (v << 1) | (static_cast<int>(rng() % 100) < density ? 1u : 0u);
                x = static_cast<unsigned char>(v);
            }
            return b;
        };
        // Only the first size bits are read, so spare bits in b never enter the model and the
        // field must drop them too.
        auto unpack = [&](const std::vector<unsigned char>& b) {
            std::vector<bool> m(static_cast<size_t>(size));
            for (int i = 0; i < size; ++i) m[static_cast<size_t>(i)] = (b[static_cast<size_t>(i) / 8] >> (7 - i % 8)) & 1;
            return m;
        };
        for (int step = 0; step < 300; ++step) {
            // Ops 0 and 1 both set a bit, making Set twice as likely as each other of the 14
            // operations.
            const int op = static_cast<int>(rng() % 14);
            const int index = static_cast<int>(rng() % static_cast<unsigned>(size));
            SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " index " << index);
            switch (op) {
            case 0:
            case 1:
                BitField_Set(f, index);
                model[static_cast<size_t>(index)] = true;
                break;
            case 2:
                BitField_Clear(f, index);
                model[static_cast<size_t>(index)] = false;
                break;
            case 3:
                BitField_SetAll(f);
                model.assign(model.size(), true);
                break;
            case 4:
                BitField_ClearAll(f);
                model.assign(model.size(), false);
                break;
            case 5:
                BitField_Invert(f);
                model.flip();
                break;
            case 6: {
                // rng() % 101 gives densities 0 to 100 inclusive, so all-clear and all-set images
                // both occur.
                const auto b = randomBytes(static_cast<int>(rng() % 101));
                BitField_SetBytes(f, b.data(), byteCount);
                model = unpack(b);
                break;
            }
            case 7: {
                // A new other field, sometimes all set or inverted so its tail is exercised.
                const auto b = randomBytes(static_cast<int>(rng() % 101));
                BitField_SetBytes(other, b.data(), byteCount);
                otherModel = unpack(b);
                // In one case of three the other field is inverted, which checks that its spare
                // bits stay clear through Invert.
                if (rng() % 3 == 0) {
                    BitField_Invert(other);
                    otherModel.flip();
                }
                break;
            }
            case 8:
                BitField_Combine(f, other);
                for (size_t i = 0; i < model.size(); ++i) model[i] = model[i] || otherModel[i];
                break;
            case 9:
                BitField_Except(f, other);
                for (size_t i = 0; i < model.size(); ++i) model[i] = model[i] && !otherModel[i];
                break;
            case 10:
                BitField_Intersect(f, other);
                for (size_t i = 0; i < model.size(); ++i) model[i] = model[i] && otherModel[i];
                break;
            case 11:
                BitField_Copy(f, other);
                model = otherModel;
                break;
            case 12:
                // Recount leaves the model as it is; the check that follows confirms the
                // recomputed count equals the kept one.
                BitField_Recount(f);
                break;
            case 13:
                BitField_SetSize(f, size);  // same size: content stays
                break;
            }
            ExpectMatches(f, model);
            // Stops at the first fatal mismatch instead of repeating it for the remaining steps.
            if (HasFatalFailure()) return;
        }
        // The other field is checked only once, after all steps.
        ExpectMatches(other, otherModel);
    }
}

TEST(BitFieldModel, RecountMatchesNaiveCountOnRandomFields) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        // Sizes 1 to 3000 with fully random bytes, spare bits included; the count after SetBytes
        // and after Recount must both equal a count of the real bits only.
        const int size = 1 + static_cast<int>(rng() % 3000);
        Field f(size);
        std::vector<unsigned char> b(static_cast<size_t>((size + 7) / 8));
        for (auto& x : b) x = static_cast<unsigned char>(rng());
        BitField_SetBytes(f, b.data(), static_cast<int>(b.size()));
        int naive = 0;
        for (int i = 0; i < size; ++i) naive += (b[static_cast<size_t>(i) / 8] >> (7 - i % 8)) & 1;
        ASSERT_EQ(BitField_GetCount(f), naive) << size;
        BitField_Recount(f);
        ASSERT_EQ(BitField_GetCount(f), naive) << size;
    }
}

// Counts added eight at a time equal counts added bit by bit, for every tail length, on top of
// counts already there (up to 254, the highest a count may be before an add).
TEST(BitFieldModel, AddCountsMatchesBitByBit) {
    std::mt19937 rng(11);
    for (int size : {1, 7, 8, 9, 63, 64, 65, 1000, 2999}) {
        Field f(size);
        std::vector<unsigned char> b(static_cast<size_t>((size + 7) / 8));
        for (auto& x : b) x = static_cast<unsigned char>(rng());
        BitField_SetBytes(f, b.data(), static_cast<int>(b.size()));
        // Eight extra entries preset to 77 guard the end: writing past size would change them and
        // the vector comparison would fail.
        std::vector<uint8_t> counts(static_cast<size_t>(size) + 8, 77), naive;
        // Values 0 to 254, so adding 1 for a set bit cannot wrap a uint8_t.
        for (int i = 0; i < size; ++i) counts[static_cast<size_t>(i)] = static_cast<uint8_t>(rng() % 255);
        naive = counts;
        for (int i = 0; i < size; ++i) naive[static_cast<size_t>(i)] += BitField_Get(f, i) ? 1 : 0;
        ASSERT_EQ(BitField_AddCounts(f, counts.data(), size), 1);
        ASSERT_EQ(counts, naive) << size << ": the bytes after the counts stay as they were too";
    }
}

// Allocation totals taken before and after a scope that resizes, copies and shrinks fields must
// match once both guards have deleted them.
TEST(BitFieldMemory, DeleteReturnsEverything) {
    MemoryStats before{};
    Memory_GetStats(&before);
    {
        Field f(1001);
        Field g(5);
        BitField_SetSize(f, 77);
        BitField_Copy(g, f);
        BitField_SetSize(f, 0);
    }
    MemoryStats after{};
    Memory_GetStats(&after);
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

// Each case runs in a child process, which must exit with code 1 and print the report line.
TEST(BitFieldDeathTest, BoundaryAndSizeMismatchAbort) {
    struct Case {
        const char* name;
        void (*run)();
        const char* report;
    };
    const Case cases[] = {
        {"get at size", [] { Field f(10); BitField_Get(f, 10); }, "ABORT: Bit outside boundary 10 >= 10\n"},
        {"set at size", [] { Field f(10); BitField_Set(f, 10); }, "ABORT: Bit outside boundary 10 >= 10\n"},
        {"clear at size", [] { Field f(16); BitField_Clear(f, 16); }, "ABORT: Bit outside boundary 16 >= 16\n"},
        {"set -1", [] { Field f(10); BitField_Set(f, -1); }, "ABORT: Bit outside boundary -1 >= 10\n"},
        {"get INT_MIN", [] { Field f(10); BitField_Get(f, INT_MIN); },
         "ABORT: Bit outside boundary -2147483648 >= 10\n"},
        {"set on empty", [] { Field f(0); BitField_Set(f, 0); }, "ABORT: Bit outside boundary 0 >= 0\n"},
        {"get bytes short",
         [] {
             Field f(10);
             unsigned char b[1];
             BitField_GetBytes(f, b, 1);
         },
         "ABORT: Buffer mismatch on except \\(2 != 1\\)\n"},
        {"set bytes long",
         [] {
             Field f(10);
             unsigned char b[3] = {};
             BitField_SetBytes(f, b, 3);
         },
         "ABORT: Buffer mismatch on except \\(2 != 3\\)\n"},
        {"combine",
         [] {
             Field f(10), g(11);
             BitField_Combine(f, g);
         },
         "ABORT: Bit mismatch on combine \\(10 != 11\\)\n"},
        {"except",
         [] {
             Field f(10), g(9);
             BitField_Except(f, g);
         },
         "ABORT: Bit mismatch on except \\(10 != 9\\)\n"},
        {"intersect",
         [] {
             Field f(8), g(16);
             BitField_Intersect(f, g);
         },
         "ABORT: Bit mismatch on except \\(8 != 16\\)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT matches a regular expression, hence the escaped parentheses; the report is
        // followed by seven spaces and "(bitfield/" with digits.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), std::string(c.report) + "       \\(bitfield/[0-9]+\\)");
    }
}
