/*
 * Exercises the tracked allocator through MEMORY_ALLOC, MEMORY_FREE and Memory_Free. It checks
 * block sizes and guard layout, the in-use counters, and the abort reports for damaged guards,
 * size mismatches, unusable records and invalid requests. It also covers the leak and maximum
 * reports that Memory_Remove prints, large blocks that get mappings of their own, and use from
 * several threads. Counters are process-wide, so most tests take a MemoryInUse snapshot first and
 * compare against it afterwards. Death tests run their body in a child process, so blocks leaked
 * or limits lowered there never reach the other tests.
 */
#include "runtime/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text.h"
#include "support/test_support.h"

using testsupport::kAddress;
using testsupport::Lit;
using testsupport::MemoryInUse;

// Source name handed to Memory_Free when it is called directly instead of through MEMORY_FREE.
static const char* const kCoreSource = "memory_test";

namespace {

// Adds 3 and clears the low two bits, rounding up to a multiple of 4: 5 gives 8 and 8 stays 8. The
// rear guard sits at this rounded offset.
int64_t RoundUp4(int64_t n) { return (n + 3) & ~int64_t{3}; }

// Compared a slice at a time: byte loops over mapped blocks are slow under the sanitizers.
bool AllZero(const unsigned char* p, int64_t n) {
    // Zero-initialised once and reused for every slice. The last slice is cut short by min, so n =
    // 70000 compares 65536 bytes and then 4464.
    static const unsigned char zeros[65536] = {};
    for (int64_t done = 0; done < n; done += sizeof zeros) {
        const size_t slice = static_cast<size_t>(std::min<int64_t>(n - done, sizeof zeros));
        if (std::memcmp(p + done, zeros, slice) != 0) return false;
    }
    return true;
}

void WriteToStderr(const char* text) {
    // The return value is only stored and cast away. A failed write to standard error is not
    // retried.
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Inside a death test: diagnostic lines go to standard error beside the report.
void EchoDiagnostics() {
    // With this hook and LOG_EXTERNAL, the diagnostic lines reach standard error, where
    // EXPECT_EXIT matches them against its pattern.
    Debug_SetOutputHook(WriteToStderr);
    Debug_SetOptions(nullptr, LOG_EXTERNAL);
}

// Collects every diagnostic text, with the core's reports switched on.
class MemoryReport : public ::testing::Test {
protected:
    // TearDown drops the capture first and then restores the default limit through Memory_Init.
    // That undoes InitReportAndMaxima, which lowers the limit to 64k.
    void SetUp() override { capture_.emplace(LOG_EXTERNAL | LOG_REPORT); }
    void TearDown() override {
        capture_.reset();
        Memory_Init(MEMORY_DEFAULT_LIMIT);
    }
    std::string captured() const { return capture_->text(); }

    std::optional<testsupport::DiagnosticCapture> capture_;
};

// Formats the address with the same %p formatter, so the test can search the captured report for
// that pointer.
std::string Hex(const void* p) {
    char text[32];
    Text_Format(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

TEST(MemoryLayout, BlockSizesAlignmentAndGuards) {
    struct Case {
        int64_t size;
        int64_t block;
    };
    // The 16-byte front guard makes these 12 bytes more than the 4-byte guard would. Mapped
    // blocks have the same layout, guards and counts.
    constexpr int64_t kMapped = MEMORY_MAPPED_SIZE;
    // Each block is 16 front guard bytes, plus the size rounded to 4, plus a 4-byte rear guard.
    // For example, 5 gives 16 + 8 + 4 = 28, 1000 gives 1020, and kMapped + 5 gives kMapped + 28.
    const Case cases[] = {{1, 24},     {4, 24},      {5, 28},      {8, 28},
                          {9, 32},     {1000, 1020}, {1004, 1024}, {kMapped - 1, kMapped + 20},
                          {kMapped, kMapped + 20},   {kMapped + 5, kMapped + 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Memory_BlockSize(c.size), c.block);
        const MemoryStats before = MemoryInUse();
        auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(c.size));
        // The caller's pointer is 16-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(MemoryInUse().bytes - before.bytes, c.block);
        EXPECT_EQ(MemoryInUse().blocks - before.blocks, 1);
        // New blocks come back zeroed.
        EXPECT_TRUE(AllZero(p, c.size));

        unsigned char guard[4];
        // The guard bytes come from the block's start address, which is the caller's pointer minus
        // the front guard. The front guard repeats the four bytes, and the rear guard holds them
        // once, just after the rounded area.
        Memory_GuardBytes(reinterpret_cast<uintptr_t>(p - MEMORY_FRONT_GUARD), guard);
        for (int i = 0; i < MEMORY_FRONT_GUARD; ++i) EXPECT_EQ(p[i - MEMORY_FRONT_GUARD], guard[i % 4]) << i;
        EXPECT_EQ(std::memcmp(p + RoundUp4(c.size), guard, 4), 0);

        // The area is filled right up to its size, so free must find both guards intact and report
        // nothing.
        std::memset(p, 0x5A, static_cast<size_t>(c.size));
        MEMORY_FREE(p, c.size);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(MemoryInUse().bytes, before.bytes);
        EXPECT_EQ(MemoryInUse().blocks, before.blocks);
    }
    // Zero and INT64_MAX are returned as given rather than grown by the guards; INT64_MAX + 20
    // would not fit.
    EXPECT_EQ(Memory_BlockSize(0), 0);
    EXPECT_EQ(Memory_BlockSize(INT64_MAX), INT64_MAX);
}

TEST(MemoryLayout, GuardBytesOfKnownAddresses) {
    struct Case {
        uintptr_t address;
        unsigned char guard[4];
    };
    // Pins the output for fixed addresses, including zero and one wider than 32 bits, so any
    // change in how guards are derived shows up here.
    const Case cases[] = {
        {0x12345678u, {0xB4, 0xF0, 0x52, 0x03}},
        {0, {0xCC, 0xCC, 0xCC, 0xCC}},
        {0xFF, {0x33, 0xB3, 0xF3, 0xD3}},
        {0x7F00000010u, {0xDC, 0xC4, 0xC8, 0xCE}},
    };
    for (const Case& c : cases) {
        unsigned char guard[4];
        Memory_GuardBytes(c.address, guard);
        EXPECT_EQ(std::memcmp(guard, c.guard, 4), 0) << std::hex << c.address;
    }
}

TEST(MemoryFree, NewestOldestAndOnlyBlockInAnyOrder) {
    // Starting from sorted order, next_permutation visits all six orders. Each block is therefore
    // freed while it is the newest, the oldest and the middle one.
    int order[] = {0, 1, 2};
    do {
        const MemoryStats before = MemoryInUse();
        void* blocks[3];
        for (int i = 0; i < 3; ++i) blocks[i] = MEMORY_ALLOC(10 + i);
        for (int i : order) MEMORY_FREE(blocks[i], 10 + i);
        EXPECT_EQ(MemoryInUse().blocks, before.blocks);
        EXPECT_EQ(MemoryInUse().bytes, before.bytes);
    } while (std::next_permutation(std::begin(order), std::end(order)));

    // MEMORY_FREE also sets the variable it was given to null.
    void* only = MEMORY_ALLOC(1);
    MEMORY_FREE(only, 1);
    EXPECT_EQ(only, nullptr);
}

TEST(MemoryFreeDeathTest, DamagedGuardIsReportedWithTheBytes) {
    struct Case {
        int64_t size;
        int64_t offset;  // relative to the caller's pointer
        int before, after;
    };
    // With size 5 the area rounds to 8, so the rear guard covers offsets 8 to 11 and the front
    // guard covers -16 to -1. Before and After count the damaged bytes in each guard.
    const Case cases[] = {
        {5, 8, 0, 1},    // first byte past the rounded area: the rear guard
        {5, 11, 0, 1},   // last byte of the rear guard
        {5, -1, 1, 0},   // the byte before the area
        {16, -16, 1, 0}, // the first byte of the block
        {1, -2, 1, 0},
        {MEMORY_MAPPED_SIZE, MEMORY_MAPPED_SIZE, 0, 1},     // mapped blocks keep both guards
        {MEMORY_MAPPED_SIZE + 1, MEMORY_MAPPED_SIZE + 7, 0, 1},
        {MEMORY_MAPPED_SIZE, -1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The expected output is the header with the counts, then eight hex bytes of the damaged
        // guard, then the block's tracking line. The ".*" lets other lines appear before the ABORT
        // line, which ends with the source and a line number.
        std::string head = Lit("Memory corrupt (" + std::to_string(c.size) + ") <Addr:0x") + kAddress +
                           Lit(" Before:" + std::to_string(c.before) + " After:" + std::to_string(c.after) + " Max:4>\n");
        std::string dump = Lit(c.before ? "Prior corruption:" : "After corruption:") + "( [0-9A-F]{2}){8}\n";
        std::string listed = Lit("Memory Tracking: 0x") + kAddress + Lit(" alloc'd from [Line ") + "[0-9]+" +
                             Lit("/memory_test] [" + std::to_string(c.size) + "/0x00000001]\n");
        std::string report = Lit("ABORT: ") + head + Lit("       (memory_test/") + "[0-9]+" + Lit(")");
        // XOR with 0xFF changes the byte whatever its value, so exactly one guard byte differs.
        EXPECT_EXIT(
            {
                EchoDiagnostics();
                auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(c.size));
                p[c.offset] ^= 0xFF;
                MEMORY_FREE(p, c.size);
            },
            ::testing::ExitedWithCode(1), head + dump + listed + ".*" + report);
    }
}

TEST(MemoryFreeDeathTest, BothGuardsDamaged) {
    // Size 30 rounds to 32, so the rear guard is offsets 32 to 35. Flipping three front bytes and
    // all four rear bytes gives Before:3 After:4, and the after dump is expected to show four
    // bytes followed by four zero bytes.
    EXPECT_EXIT(
        {
            EchoDiagnostics();
            auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(30));
            for (int i = 1; i <= 3; ++i) p[-i] ^= 0xFF;
            for (int i = 32; i < 36; ++i) p[i] ^= 0xFF;
            MEMORY_FREE(p, 30);
        },
        ::testing::ExitedWithCode(1),
        Lit("Before:3 After:4 Max:4>\n") + Lit("Prior corruption:") + "( [0-9A-F]{2}){8}\n" +
            Lit("After corruption:") + "( [0-9A-F]{2}){4} 00 00 00 00\n");
}

TEST(MemoryFreeDeathTest, SizeMismatchShowsBothSizes) {
    struct Case {
        int64_t allocated, freed;
    };
    // Within the same rounding and well outside it: the record is found either way. Across
    // the mapped size, in both directions, nothing is unmapped or given to the heap.
    constexpr int64_t kMapped = MEMORY_MAPPED_SIZE;
    // 13 and 14 both round to 16; 100 against 13, and 8 against 4096, are far apart. The last four
    // pairs straddle the mapped size. The report shows the freed size first, then the allocated
    // size, then two addresses.
    const Case cases[] = {{13, 14},
                          {100, 13},
                          {8, 4096},
                          {7, INT64_MAX},
                          {kMapped + 1, kMapped + 2},
                          {kMapped, kMapped - 1},
                          {kMapped - 1, kMapped},
                          {16, kMapped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freed);
        EXPECT_EXIT(
            {
                void* p = MEMORY_ALLOC(c.allocated);
                MEMORY_FREE(p, c.freed);
            },
            ::testing::ExitedWithCode(1),
            Lit("ABORT: Memory tracking mismatch (" + std::to_string(c.freed) + " / " + std::to_string(c.allocated) +
                ") [0x") +
                kAddress + Lit(" / 0x") + kAddress + Lit("]\n       (memory_test/"));
    }
}

// Each case's report ends in "(Unsafe/0)". The foreign pointer sits in the middle of a static,
// 16-byte-aligned buffer, so the bytes before it are readable zeros. The memset writes 48 bytes of
// 0x41 that end where the front guard starts. That covers the tracking record, so its source reads
// as Unknown and its next link as 0x4141414141414141. The second free of a mapped block must stop
// at the address check, because the record's pages are already unmapped.
TEST(MemoryFreeDeathTest, ForeignAndDamagedRecordsAreUnsafe) {
    // A pointer that never came from the allocator.
    EXPECT_EXIT(
        {
            alignas(16) static unsigned char foreign[256];
            Memory_Free(foreign + 128, 16, MEMORY_FLAGS, kCoreSource, __LINE__);
        },
        ::testing::ExitedWithCode(1), Lit("ABORT: Tracker invalid address <0x") + kAddress + Lit(">\n       (Unsafe/0)"));
    // An underrun far past the front guard lands in the tracking record.
    EXPECT_EXIT(
        {
            EchoDiagnostics();
            auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(40));
            std::memset(p - MEMORY_FRONT_GUARD - 48, 0x41, 48);
            MEMORY_FREE(p, 40);
        },
        ::testing::ExitedWithCode(1),
        Lit("Memory Tracking: 0x") + kAddress + Lit(" alloc'd from [Line ") + "[0-9]+" + Lit("/Unknown] [40/0x00000001]\n") +
            ".*" + Lit("ABORT: Tracker next invalid address <0x") + kAddress +
            Lit("->0x4141414141414141>\n       (Unsafe/0)"));
    // A mapped block freed twice: its pages are gone, so its record must not be read.
    EXPECT_EXIT(
        {
            void* p = MEMORY_ALLOC(MEMORY_MAPPED_SIZE);
            void* again = p;
            MEMORY_FREE(p, MEMORY_MAPPED_SIZE);
            MEMORY_FREE(again, MEMORY_MAPPED_SIZE);
        },
        ::testing::ExitedWithCode(1), Lit("ABORT: Tracker invalid address <0x") + kAddress + Lit(">\n       (Unsafe/0)"));
}

TEST(MemoryDeathTest, InvalidRequests) {
    struct Case {
        const char* name;
        void (*run)();
        std::string report;
    };
    // Reported sizes are block sizes. Freeing null with size 5 shows 28, which is 16 + 8 + 4. The
    // default limit shows as 2147483647, and one byte more rounds to 2147483648, plus 20 gives
    // 2147483668. INT64_MAX is reported unchanged, since its block size is itself.
    const Case cases[] = {
        {"alloc 0", [] { MEMORY_ALLOC(0); }, Lit("ABORT: Invalid Memory Size (0)\n       (memory_test/")},
        {"alloc -5", [] { MEMORY_ALLOC(-5); }, Lit("ABORT: Invalid Memory Size (-5)\n")},
        {"free size 0",
         [] {
             void* p = MEMORY_ALLOC(8);
             MEMORY_FREE(p, 0);
         },
         Lit("ABORT: Invalid Memory Size (0)\n")},
        {"free null",
         [] {
             void* p = nullptr;
             MEMORY_FREE(p, 5);
         },
         Lit("ABORT: No Memory address to free (5 / 28)\n       (memory_test/")},
        {"over the limit", [] { MEMORY_ALLOC(MEMORY_DEFAULT_LIMIT + 1); },
         Lit("ABORT: Memory exceeds limit ((0 + 2147483668) / 2147483647)\n")},
        {"huge", [] { MEMORY_ALLOC(INT64_MAX); },
         Lit("ABORT: Memory exceeds limit ((0 + 9223372036854775807) / 2147483647)\n")},
        {"limit reached",
         [] {
             // The limit is lowered only inside the child process. Blocks of 3020 and 1020 make
             // 4040, and the 120-byte block for 100 would bring the total to 4160, above 4096.
             Memory_Init(4096);
             MEMORY_ALLOC(3000);
             MEMORY_ALLOC(1000);
             MEMORY_ALLOC(100);
         },
         Lit("ABORT: Memory exceeds limit ((4040 + 120) / 4096)\n")},
    };
    // Every case runs in its own child process, so the blocks leaked by these cases never reach
    // the parent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.report);
    }
}

TEST_F(MemoryReport, LeakSummaryAtTheKilobyteBoundary) {
    struct Case {
        int64_t size;
        const char* summary;
    };
    // A 1020-byte block prints in bytes, while 1004 gives a 1024-byte block that prints as 1k.
    const Case cases[] = {{1000, "Not all memory was free'd (1 / 1020b)\n"}, {1004, "Not all memory was free'd (1 / 1k)\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Each case needs an empty list, so the summary counts only the block made here.
        ASSERT_EQ(MemoryInUse().blocks, 0);
        capture_->clear();
        // Line of the allocation just below, which the tracking line is expected to name.
        const int line = __LINE__ + 1;
        void* p = MEMORY_ALLOC(c.size);
        // Memory_Remove reports the leak but the block can still be freed normally afterwards,
        // which the end of the loop does.
        EXPECT_EQ(Memory_Remove(), 1);
        std::string tracked = "Memory Tracking: 0x" + Hex(p) + " alloc'd from [Line " + std::to_string(line) +
                              "/memory_test] [" + std::to_string(c.size) + "/0x00000001]\n";
        // Banners are padded with '=' to 79 columns; "====[Memory Remove]" is 19 characters long.
        EXPECT_NE(captured().find("====[Memory Remove]" + std::string(79 - 19, '=') + "\n"), std::string::npos)
            << captured();
        EXPECT_NE(captured().find(std::string(c.summary) + tracked + std::string(79, '=') + "\n"), std::string::npos)
            << captured();
        MEMORY_FREE(p, c.size);
    }

    // Newest first; nothing about leaks once everything is back.
    void* older = MEMORY_ALLOC(10);
    void* newer = MEMORY_ALLOC(20);
    capture_->clear();
    Memory_Remove();
    // The newer address appears first, so the list is printed newest first.
    EXPECT_LT(captured().find(Hex(newer)), captured().find(Hex(older))) << captured();
    // 10 rounds to 12, giving 16 + 12 + 4 = 32, and 20 gives 40: 72 bytes in all.
    EXPECT_NE(captured().find("Not all memory was free'd (2 / 72b)\n"), std::string::npos) << captured();
    MEMORY_FREE(older, 10);
    MEMORY_FREE(newer, 20);
    capture_->clear();
    Memory_Remove();
    // With every block returned, only the maximum line is expected, with no leak summary.
    EXPECT_NE(captured().find("Maximum Memory in use ("), std::string::npos) << captured();
    EXPECT_EQ(captured().find("Not all memory"), std::string::npos) << captured();
}

TEST_F(MemoryReport, InitReportAndMaxima) {
    // "====[Memory Init]" is 17 characters; the default limit prints as Maximum instead of a size.
    Memory_Init(MEMORY_DEFAULT_LIMIT);
    EXPECT_EQ(captured(), "====[Memory Init]" + std::string(79 - 17, '=') + "\nMemory Initialized (Maximum)\n" +
                             std::string(79, '=') + "\n");
    capture_->clear();
    // A limit of 65536 prints as 64k and becomes the limit in the stats.
    Memory_Init(64 * 1024);
    EXPECT_NE(captured().find("Memory Initialized (limit 64k)\n"), std::string::npos) << captured();
    EXPECT_EQ(MemoryInUse().limit, 64 * 1024);

    void* a = MEMORY_ALLOC(2000);
    void* b = MEMORY_ALLOC(100);
    MEMORY_FREE(a, 2000);
    MEMORY_FREE(b, 100);
    capture_->clear();
    Memory_Remove();
    // The peak was 2020 + 120 = 2140 bytes in two blocks, printed as 2k.
    EXPECT_NE(captured().find("Maximum Memory in use (2 / 2k)\n"), std::string::npos) << captured();
}

TEST_F(MemoryReport, BlocksMadeWithTrackingOffAreCheckedButNotListed) {
    // A block made with tracking off is still counted, 2 blocks of 32 bytes for 12 each, but it is
    // not listed. Freeing works with tracking in either state, as the frees below show.
    Memory_SetTracking(0);
    void* quiet = MEMORY_ALLOC(12);
    Memory_SetTracking(1);
    EXPECT_EQ(Memory_GetTracking(), 1);
    void* listed = MEMORY_ALLOC(12);
    capture_->clear();
    Memory_Remove();
    EXPECT_NE(captured().find("Not all memory was free'd (2 / 64b)\n"), std::string::npos) << captured();
    EXPECT_NE(captured().find(Hex(listed)), std::string::npos) << captured();
    EXPECT_EQ(captured().find(Hex(quiet)), std::string::npos) << captured();
    MEMORY_FREE(quiet, 12);
    Memory_SetTracking(0);
    MEMORY_FREE(listed, 12);
    Memory_SetTracking(1);
    EXPECT_EQ(MemoryInUse().blocks, 0);
}

// Large blocks are mappings of their own: the record starts a page, the pages come zeroed
// even where a freed block was dirtied before, and the pages go away on free.
TEST(MemoryMapped, FreshZeroedPagesEveryTime) {
    const int64_t size = MEMORY_MAPPED_SIZE + 1000;
    const long page = sysconf(_SC_PAGESIZE);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(size));
        // The record and front guard begin exactly on a page boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p - MEMORY_FRONT_GUARD - MEMORY_RECORD_SIZE) % page, 0u);
        EXPECT_TRUE(AllZero(p, size));
        // Dirtied before the free, yet the next round must still find zeros.
        std::memset(p, 0xA5, static_cast<size_t>(size));
        MEMORY_FREE(p, size);
    }
}

TEST_F(MemoryReport, MappedBlocksAreCountedAndListed) {
    const MemoryStats before = MemoryInUse();
    ASSERT_EQ(before.blocks, 0);
    const int64_t large = MEMORY_MAPPED_SIZE + 3;
    // The small block is older: in the list it comes after the mapped one.
    const int smallLine = __LINE__ + 1;
    void* small = MEMORY_ALLOC(100);
    const int largeLine = __LINE__ + 1;
    void* mapped = MEMORY_ALLOC(large);
    // Sizes come from Memory_BlockSize, so the expected totals follow any change in layout.
    const int64_t bytes = Memory_BlockSize(large) + Memory_BlockSize(100);
    EXPECT_EQ(MemoryInUse().blocks, 2);
    EXPECT_EQ(MemoryInUse().bytes, bytes);
    EXPECT_EQ(MemoryInUse().maxBytes, bytes);

    capture_->clear();
    Memory_Remove();
    // The mapped block is newer, so it is listed first. The kilobyte figure uses integer division.
    const std::string expected =
        "Not all memory was free'd (2 / " + std::to_string(bytes / 1024) + "k)\n" + "Memory Tracking: 0x" +
        Hex(mapped) + " alloc'd from [Line " + std::to_string(largeLine) + "/memory_test] [" + std::to_string(large) +
        "/0x00000001]\n" + "Memory Tracking: 0x" + Hex(small) + " alloc'd from [Line " + std::to_string(smallLine) +
        "/memory_test] [100/0x00000001]\n";
    EXPECT_NE(captured().find(expected), std::string::npos) << captured();

    MEMORY_FREE(mapped, large);
    // Freeing the mapped block removes its whole block size from the bytes in use.
    EXPECT_EQ(MemoryInUse().bytes, Memory_BlockSize(100));
    MEMORY_FREE(small, 100);
    EXPECT_EQ(MemoryInUse().blocks, 0);
    capture_->clear();
    Memory_Remove();
    EXPECT_NE(captured().find("Maximum Memory in use (2 / " + std::to_string(bytes / 1024) + "k)\n"), std::string::npos)
        << captured();
    EXPECT_EQ(captured().find("Not all memory"), std::string::npos) << captured();
}

// Mapped blocks made on one thread and freed on others, at the same time, while those
// threads also take and give back heap blocks.
TEST(MemoryThreads, MappedBlocksFreedOnOtherThreads) {
    const MemoryStats before = MemoryInUse();
    constexpr int kThreads = 3;
    constexpr int64_t kSize = MEMORY_MAPPED_SIZE + 8;
    unsigned char* made[kThreads] = {};
    // All three mapped blocks are made on one thread and marked at both ends. The join makes those
    // writes visible to the freer threads before they start.
    std::thread maker([&made] {
        for (int t = 0; t < kThreads; ++t) {
            made[t] = static_cast<unsigned char*>(MEMORY_ALLOC(kSize));
            made[t][0] = static_cast<unsigned char>(t + 1);
            made[t][kSize - 1] = static_cast<unsigned char>(t + 1);
        }
    });
    maker.join();
    std::vector<std::thread> freers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each freer churns 500 heap blocks of sizes 1 to 500 while the others do the same. It
        // then checks its block's marks, frees it, and maps and frees a fresh one.
        freers.emplace_back([t, &made, &failures] {
            for (int i = 0; i < 500; ++i) {
                void* small = MEMORY_ALLOC(1 + i);
                MEMORY_FREE(small, 1 + i);
            }
            if (made[t][0] != t + 1 || made[t][kSize - 1] != t + 1) ++failures[t];
            MEMORY_FREE(made[t], kSize);
            void* again = MEMORY_ALLOC(kSize);
            MEMORY_FREE(again, kSize);
        });
    }
    for (std::thread& thread : freers) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        // MEMORY_FREE nulls made[t] itself, through the reference the lambda captured.
        EXPECT_EQ(made[t], nullptr) << t;
    }
    EXPECT_EQ(MemoryInUse().blocks, before.blocks);
    EXPECT_EQ(MemoryInUse().bytes, before.bytes);
}

TEST(MemoryThreads, ConcurrentAllocAndFree) {
    const MemoryStats before = MemoryInUse();
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            struct Live {
                unsigned char* p;
                int64_t size;
            };
            std::vector<Live> live;
            for (int i = 0; i < 20000; ++i) {
                // Allocates while fewer than 32 blocks are live, on a coin flip or whenever none
                // are live; otherwise it frees a random live block.
                if (live.size() < 32 && (live.empty() || random() % 2)) {
                    const int64_t size = 1 + random() % 3000;
                    auto* p = static_cast<unsigned char*>(MEMORY_ALLOC(size));
                    // A fresh block must be zero at both ends. It is then filled with the thread's
                    // tag, t + 1, which must still be in its last byte at free time.
                    if (p[0] != 0 || p[size - 1] != 0) ++failures[t];
                    std::memset(p, t + 1, static_cast<size_t>(size));
                    live.push_back({p, size});
                } else {
                    const size_t k = random() % live.size();
                    if (live[k].p[live[k].size - 1] != t + 1) ++failures[t];
                    MEMORY_FREE(live[k].p, live[k].size);
                    // The last entry moves into the freed slot, so removal needs no shifting.
                    live[k] = live.back();
                    live.pop_back();
                }
            }
            for (Live& l : live) MEMORY_FREE(l.p, l.size);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(MemoryInUse().blocks, before.blocks);
    EXPECT_EQ(MemoryInUse().bytes, before.bytes);
    // The peak block count must have risen by at least two during the run.
    EXPECT_GE(MemoryInUse().maxBlocks, before.blocks + 2);
}
