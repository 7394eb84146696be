/*
 * Exercises the pool allocator in both of its modes through create, configure, allocate, free,
 * reset and delete, measuring memory with the test-support block counter. Each test snapshots that
 * counter first and compares deltas, so a pool shows up as one block plus one per chunk. Fixed
 * mode (mode 0) hands out equal-size zeroed members from chunks holding a set number of them, and
 * keeps its chunks across a reset. String mode (mode 1) packs variable-length requests into
 * one-member chunks and releases them on reset. The death tests run each misuse in a child process
 * and match the report it prints.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "support/test_support.h"

using testsupport::kAddress;
using testsupport::Lit;

// Passed to Pool_Create as the caller's source name; the death-test reports expect it back as the
// "pool_test/" prefix before a number.
static const char* const kCoreSource = "pool_test";

namespace {

// Reads the blocks currently counted by the test-support memory tracker; tests read it before and
// after so only their own allocations count.
int64_t BlocksInUse() { return testsupport::MemoryInUse().blocks; }

// EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Pool* MakePool(int memberSize, int perChunk, int stringMode = 0) {
    Pool* pool = nullptr;
    EXPECT_EQ(Pool_Create(&pool, kCoreSource, __LINE__), 1);
    Pool_SetMemberSize(pool, memberSize);
    Pool_SetChunkCount(pool, perChunk);
    Pool_SetStringMode(pool, stringMode);
    return pool;
}

bool AllZero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

}  // namespace

TEST(PoolFixed, MembersAreDistinctAlignedZeroedAndReused) {
    const int64_t blocks = BlocksInUse();
    // 3000 members at 100 per chunk need 30 chunks, hence the expected 1 + 30 blocks.
    Pool* pool = MakePool(40, 100);
    std::vector<char*> members;
    for (int i = 0; i < 3000; ++i) {
        auto* m = static_cast<char*>(POOL_ALLOC(pool, 40));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
        ASSERT_TRUE(AllZero(m, 40));
        // Each member gets its own fill value, so the check on its last byte would catch any
        // neighbour that overlapped and wrote over it.
        std::memset(m, i & 0x7F, 40);
        members.push_back(m);
    }
    EXPECT_EQ(Pool_GetCount(pool), 3000);
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 30);  // the pool and its chunks
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(members[i][39], static_cast<char>(i & 0x7F)) << i;  // no overlap

    // Frees in a shuffled but reproducible order (fixed seed 7), so the free path is exercised
    // away from allocation order.
    std::shuffle(members.begin(), members.end(), std::mt19937(7));
    for (char*& m : members) {
        POOL_FREE(pool, m, 40);
        // POOL_FREE clears the caller's pointer, checked for each member.
        ASSERT_EQ(m, nullptr);
    }
    EXPECT_EQ(Pool_GetCount(pool), 0);
    // The maximum keeps the high-water count of 3000 even after every member is freed.
    EXPECT_EQ(Pool_GetMaximum(pool), 3000);

    // The freed members were left filled with nonzero bytes, so zeroed results here show that
    // reused members come back cleared.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(AllZero(POOL_ALLOC(pool, 40), 40)) << i;
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 30);  // no new chunks

    void* none = nullptr;
    Pool_Free(pool, &none, 40, kCoreSource, __LINE__);  // a null member is ignored
    // Pool_Delete clears the caller's handle and releases the pool and its chunks, returning the
    // count to the snapshot.
    Pool_Delete(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(BlocksInUse(), blocks);
}

TEST(PoolFixed, ResetKeepsChunksAndFreesEveryMember) {
    const int64_t blocks = BlocksInUse();
    // 15 members at 10 per chunk use 2 chunks; after the reset, 20 allocations fill exactly those
    // 2 chunks, so the count stays 1 + 2 and every first-round address comes back.
    Pool* pool = MakePool(24, 10);
    std::set<void*> first;
    for (int i = 0; i < 15; ++i) {
        void* m = POOL_ALLOC(pool, 24);
        // Filling with 0xEE makes the zero check after the reset meaningful.
        std::memset(m, 0xEE, 24);
        first.insert(m);
    }
    Pool_Reset(pool);
    EXPECT_EQ(Pool_GetCount(pool), 0);
    EXPECT_EQ(Pool_GetMaximum(pool), 15);
    std::set<void*> second;
    for (int i = 0; i < 20; ++i) {
        void* m = POOL_ALLOC(pool, 24);
        EXPECT_TRUE(AllZero(m, 24));
        second.insert(m);
    }
    EXPECT_EQ(second.size(), 20u);
    // std::includes needs sorted ranges, which std::set supplies.
    EXPECT_TRUE(std::includes(second.begin(), second.end(), first.begin(), first.end()));
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 2);
    Pool_Delete(&pool);
    EXPECT_EQ(BlocksInUse(), blocks);
}

TEST(PoolFixed, MemberSizeChangeAfterUseStartsAfresh) {
    const int64_t blocks = BlocksInUse();
    // 6 members at 4 per chunk need 2 chunks, all freed before the size changes.
    Pool* pool = MakePool(40, 4);
    std::vector<void*> members;
    for (int i = 0; i < 6; ++i) members.push_back(POOL_ALLOC(pool, 40));
    for (void*& m : members) POOL_FREE(pool, m, 40);

    Pool_SetMemberSize(pool, 37);  // rounds to the same size: chunks stay
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 2);

    // A size that rounds differently, with no members in use, releases every chunk and leaves only
    // the pool block.
    Pool_SetMemberSize(pool, 100);
    EXPECT_EQ(BlocksInUse() - blocks, 1);
    std::vector<char*> large;
    for (int i = 0; i < 9; ++i) {
        auto* m = static_cast<char*>(POOL_ALLOC(pool, 100));
        std::memset(m, i + 1, 100);  // the whole member is ours (ASan watches the chunk)
        large.push_back(m);
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(large[i][0], i + 1);
    EXPECT_EQ(Pool_GetCount(pool), 9);
    // 9 members at 4 per chunk need ceil(9/4) = 3 new chunks, sized for 100-byte members.
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 3);
    Pool_Delete(&pool);
    EXPECT_EQ(BlocksInUse(), blocks);
}

TEST(PoolString, PacksRequestsAndGivesLargeOnesTheirOwnChunk) {
    const int64_t blocks = BlocksInUse();
    Pool* pool = MakePool(64, 1, 1);  // each chunk has room for 64 + 8 bytes
    auto* a = static_cast<char*>(POOL_ALLOC(pool, 60));
    auto* b = static_cast<char*>(POOL_ALLOC(pool, 3));  // 7 bytes needed, 8 left
    // b starts 64 bytes after a, so a used its 60 bytes plus 4 more.
    EXPECT_EQ(b, a + 64);
    auto* c = static_cast<char*>(POOL_ALLOC(pool, 0));  // 4 needed, 1 left: a new chunk
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 2);
    auto* d = static_cast<char*>(POOL_ALLOC(pool, 64));  // 68 needed, 68 left: not enough
    EXPECT_NE(d, c + 4);
    auto* e = static_cast<char*>(POOL_ALLOC(pool, 63));  // 67 needed, 68 left in c's chunk
    // e lands in c's chunk even though d took a newer one, so chunks other than the latest are
    // still searched.
    EXPECT_EQ(e, c + 4);
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 3);

    // A request far larger than a chunk gets a chunk of its own, adding one block; the check
    // covers its 4 extra bytes too.
    auto* big = static_cast<char*>(POOL_ALLOC(pool, 60000));
    EXPECT_TRUE(AllZero(big, 60000 + 4));
    std::memset(big, 'x', 60000);
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 4);
    // Six members in use: a, b, c, d, e and big.
    EXPECT_EQ(Pool_GetCount(pool), 6);

    POOL_FREE(pool, big, 60000);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(Pool_GetCount(pool), 5);
    EXPECT_EQ(BlocksInUse() - blocks, 1 + 4);  // space comes back only with a reset

    Pool_Reset(pool);
    EXPECT_EQ(Pool_GetCount(pool), 0);
    // In string mode a reset releases every chunk, unlike fixed mode, leaving only the pool block.
    EXPECT_EQ(BlocksInUse() - blocks, 1);
    // A fresh chunk after the reset still hands out zeroed space, including the 4 extra bytes.
    EXPECT_TRUE(AllZero(POOL_ALLOC(pool, 10), 14));
    Pool_Delete(&pool);
    EXPECT_EQ(BlocksInUse(), blocks);
}

TEST(PoolReport, DeleteWithMembersInUseReportsAndFreesAll) {
    const int64_t blocks = BlocksInUse();
    testsupport::DiagnosticCapture capture;
    Pool* pool = nullptr;
    // __LINE__ is taken one below so that it equals the Pool_Create call's line, which the report
    // quotes after the source name.
    const int line = __LINE__ + 1;
    Pool_Create(&pool, "BASE\\urllist", line);
    Pool_SetMemberSize(pool, 656);
    Pool_SetChunkCount(pool, 10);
    POOL_ALLOC(pool, 656);
    POOL_ALLOC(pool, 656);
    Pool_Delete(&pool);
    // Delete reports how many members were left in use, with the source and line given at
    // creation, and still frees everything.
    EXPECT_EQ(capture.text(), "Not all pool memory was freed (2) for (BASE\\urllist/" + std::to_string(line) + ")\n");
    EXPECT_EQ(BlocksInUse(), blocks);
}

// Each case is a captureless lambda, so it converts to the plain function pointer run. EXPECT_EXIT
// runs it in a child process, expects exit code 1 and matches report as a regular expression
// against its error output. Pools a case leaves behind end with the child.
TEST(PoolDeathTest, Misuse) {
    struct Case {
        const char* name;
        void (*run)();
        std::string report;
    };
    const Case cases[] = {
        {"wrong size on alloc", [] { POOL_ALLOC(MakePool(40, 100), 41); },
         Lit("ABORT: Invalid pool member size (41 != 40) from (pool_test/") + "[0-9]+" + Lit(")\n       (pool/")},
        {"wrong size on free",
         [] {
             Pool* pool = MakePool(40, 100);
             void* m = POOL_ALLOC(pool, 40);
             POOL_FREE(pool, m, 48);
         },
         Lit("ABORT: Invalid pool member size (48 != 40) from (pool_test/")},
        {"double free",
         [] {
             Pool* pool = MakePool(40, 100);
             void* m = POOL_ALLOC(pool, 40);
             // The copy keeps the address after POOL_FREE clears m, so the second free reaches the
             // pool.
             void* copy = m;
             POOL_FREE(pool, m, 40);
             POOL_FREE(pool, copy, 40);
         },
         // The second address is the free slot that holds the member: not null.
         Lit("ABORT: Unable to find member to free [0x") + kAddress + Lit("] [0x") + "0*[1-9A-F][0-9A-F]*" + Lit("]\n")},
        {"member handed out before a reset",
         [] {
             Pool* pool = MakePool(40, 100);
             void* m = POOL_ALLOC(pool, 40);
             // After the reset the member no longer counts as in use, so freeing it gets the same
             // report as a double free.
             Pool_Reset(pool);
             POOL_FREE(pool, m, 40);
         },
         Lit("ABORT: Unable to find member to free [0x") + kAddress + Lit("] [0x") + "0*[1-9A-F][0-9A-F]*" + Lit("]\n")},
        {"foreign pointer",
         [] {
             // The buffer lies outside every chunk, and the report's second address is zero,
             // unlike in the double-free cases.
             static char foreign[40];
             Pool* pool = MakePool(40, 100);
             POOL_ALLOC(pool, 40);
             char* p = foreign;
             POOL_FREE(pool, p, 40);
         },
         Lit("ABORT: Unable to find member to free [0x") + kAddress + Lit("] [0x0000000000000000]\n")},
        {"string mode needs one member per chunk", [] { MakePool(51200, 10, 1); },
         Lit("ABORT: Member chunk size must be 1 to use String Mode (10 != 1)\n       (pool/")},
        {"chunk count raised in string mode", [] { Pool_SetChunkCount(MakePool(51200, 1, 1), 2); },
         Lit("ABORT: Member chunk size must be 1 to use String Mode (2 != 1)\n")},
        {"alloc before setup",
         [] {
             // Neither a member size nor a chunk count is set, so both appear as 0 in the report.
             Pool* pool = nullptr;
             Pool_Create(&pool, kCoreSource, __LINE__);
             POOL_ALLOC(pool, 8);
         },
         Lit("ASSERT:Pool used before its member size and chunk count were set (0 / 0) from (pool_test/")},
        {"member size changed with members in use",
         [] {
             Pool* pool = MakePool(40, 100);
             POOL_ALLOC(pool, 40);
             Pool_SetMemberSize(pool, 100);
         },
         Lit("ASSERT:Pool member size changed with members in use (1) for (pool_test/")},
        {"mode changed with members in use",
         [] {
             Pool* pool = MakePool(40, 1);
             POOL_ALLOC(pool, 40);
             Pool_SetStringMode(pool, 1);
         },
         Lit("ASSERT:Pool mode changed with members in use (1) for (pool_test/")},
        {"null pool", [] { POOL_ALLOC(nullptr, 8); }, Lit("ASSERT:Pointer is NULL...\n       (pool/")},
        {"damaged chunk header",
         [] {
             Pool* pool = MakePool(40, 1);
             auto* m = static_cast<char*>(POOL_ALLOC(pool, 40));
             // The first member of a chunk follows its header and its one slot.
             auto* chunk = reinterpret_cast<PoolChunk*>(m - sizeof(PoolSlot) - sizeof(PoolChunk));
             // Claiming 2 members makes the size worked out from the header disagree with the
             // chunk's allocated size, which Reset detects.
             chunk->members = 2;
             Pool_Reset(pool);
         },
         // Formatted: 2 * (40 + 16) + 40; allocated: 1 * (40 + 16) + 40.
         Lit("ABORT: Pool corrupted (152 != 96) [0x") + kAddress + Lit(" 0x") + kAddress + Lit("]\n")},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.report);
    }
}
