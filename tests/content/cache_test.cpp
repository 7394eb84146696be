// Block cache: configuration limits, read-ahead and hits, write-back order, eviction by age,
// write-back failures, and a randomised model test against an in-memory copy of the files.
#include "content/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "content/storage.h"
#include "support/test_support.h"
#include "torrent_fixture.h"

using fixture::Messages;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The death-test messages expect ten blocks to be 163840 bytes, and 4096-byte blocks to give 40
// blocks, so these tests rely on this default being 16384.
constexpr int kBlock = CACHE_DEFAULT_BLOCK_SIZE;

// Each byte is the low 8 bits of one engine output, so a fixed seed always gives the same bytes
// and a failing run can be repeated exactly.
std::string RandomBytes(std::mt19937& random, size_t count) {
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

// This is a hand-driven clock. Tests install TestClock with Cache_SetClock and set g_now before
// each step, so block use times are exact. It is a global because a plain function pointer cannot
// carry state.
double g_now = 0;
double TestClock() { return g_now; }

class CacheTest : public ::testing::Test {
protected:
    // The storage gets its temp folder before the cache is attached to it. Cache_SetStorage may be
    // called only once per cache, as ConfigurationLimits shows.
    void SetUp() override {
        ASSERT_TRUE(Storage_Create(&storage_));
        ASSERT_TRUE(Storage_AddFolder(storage_, dir_.path().c_str()));
        ASSERT_TRUE(Cache_Create(&cache_));
        ASSERT_TRUE(Cache_SetStorage(cache_, storage_));
    }
    // The cache was handed the storage handle, so it is deleted first and never outlives the
    // storage it refers to.
    void TearDown() override {
        Cache_Delete(&cache_);
        Storage_Delete(&storage_);
    }
    std::string Path(const std::string& name) const { return dir_.file(name); }
    // This counts as success only when Cache_Write returns exactly 1.
    bool Write(const std::string& name, int64_t position, const std::string& bytes) {
        return Cache_Write(cache_, Path(name).c_str(), position, bytes.data(), static_cast<int64_t>(bytes.size())) == 1;
    }
    // On failure the marker "<failed>" is returned instead of the zero-filled buffer, so an
    // equality check against real data cannot pass by accident. The ok flag is for callers that
    // only care whether the call failed.
    std::string Read(const std::string& name, int64_t position, int64_t length, bool* ok = nullptr) {
        std::string out(static_cast<size_t>(length), '\0');
        const bool done = Cache_Read(cache_, Path(name).c_str(), position, out.data(), length) == 1;
        if (ok) *ok = done;
        return done ? out : std::string("<failed>");
    }
    // The file as it is on disk now (the storage's slot is bypassed, not closed).
    std::string Disk(const std::string& name) { return ReadFile(Path(name)); }
    // The stats are zero-initialised, so any field the call leaves alone reads as 0.
    CacheStats Stats() {
        CacheStats stats{};
        Cache_GetStats(cache_, &stats);
        return stats;
    }
    // For a file the cache has no entry for, Cache_GetFileStats returns false, so this returns all
    // zeros, and blocks reads 0.
    CacheFileStats FileStats(const std::string& name) {
        CacheFileStats stats{};
        Cache_GetFileStats(cache_, Path(name).c_str(), &stats);
        return stats;
    }

    TempDir dir_;
    Storage* storage_ = nullptr;
    Cache* cache_ = nullptr;
};

using CacheDeathTest = CacheTest;

// 10 * kBlock gives exactly the minimum of 10 blocks, all free, and one byte less exits with code
// 1. The expected messages are regular expressions, so their parentheses are escaped. A
// 200000-byte block is larger than the whole 163840-byte buffer. kBlock + 1 yields 163840 / 16385
// = 9 whole blocks, which is below the minimum.
TEST_F(CacheDeathTest, ConfigurationLimits) {
    Cache_SetBufferSize(cache_, int64_t{10} * kBlock);
    EXPECT_EQ(Stats().blocks, 10);
    EXPECT_EQ(Stats().freeBlocks, 10);
    EXPECT_EXIT(Cache_SetBufferSize(cache_, int64_t{10} * kBlock - 1), ::testing::ExitedWithCode(1),
                "A minimum of 10 blocks must be specified");
    EXPECT_EXIT(Cache_SetBufferSize(cache_, 100), ::testing::ExitedWithCode(1),
                "An invalid buffer size for cache was set \\(100 bytes:16384 bytes\\)");
    EXPECT_EXIT(Cache_SetBlockSize(cache_, 200000), ::testing::ExitedWithCode(1),
                "An invalid block size for cache was set \\(163840 bytes:200000 bytes\\)");
    EXPECT_EXIT(Cache_SetBlockSize(cache_, kBlock + 1), ::testing::ExitedWithCode(1),
                "A minimum of 10 blocks must be specified \\(163840 bytes:16385 bytes\\) - 9 blocks");
    EXPECT_EXIT(Cache_SetFreeCount(cache_, 0), ::testing::ExitedWithCode(1),
                "An invalid free count size was specified \\(0\\)");
    EXPECT_EXIT(Cache_SetStorage(cache_, storage_), ::testing::ExitedWithCode(1), "Parent handle already set");
    // A smaller block size carves more blocks from the same buffer.
    Cache_SetBlockSize(cache_, 4096);
    // 163840 / 4096 = 40 blocks.
    EXPECT_EQ(Stats().blocks, 40);
}

// The cases pin down the rules. Zero or negative means no buffer (0). Any positive size below ten
// blocks rounds up to ten blocks. A limit of 0 means no cap. A nonzero limit caps the size, for
// example 1 TiB with a 256 MiB limit gives 256 MiB. A limit under ten blocks still gives ten
// blocks.
TEST(CacheClamp, SettingValuesBecomeUsableSizes) {
    struct Case {
        int64_t bytes, limit, expected;
    } cases[] = {
        {0, 0, 0},
        {-5, 0, 0},
        {1, 0, 10 * kBlock},
        {10 * kBlock - 1, 0, 10 * kBlock},
        {64 << 20, 0, 64 << 20},
        {int64_t{1} << 40, 256 << 20, 256 << 20},
        {int64_t{1} << 40, 1000, 10 * kBlock},   // a limit below the minimum still gives the minimum
        {(256 << 20) + 5, 256 << 20, 256 << 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cache_ClampBufferSize(c.bytes, kBlock, c.limit), c.expected) << c.bytes << " " << c.limit;
    }
}

// No buffer size was set, so the cache has no blocks. Writes and reads pass to the storage, and
// neither hits nor misses are counted.
TEST_F(CacheTest, WithoutABufferCallsGoStraightToTheStorage) {
    std::mt19937 random(1);
    const std::string data = RandomBytes(random, 50000);
    ASSERT_TRUE(Write("f", 0, data));
    // The storage's slot for the file is closed before the file is read back directly from disk.
    Storage_Close(storage_, Path("f").c_str(), 0);
    EXPECT_EQ(Disk("f"), data);
    EXPECT_EQ(Read("f", 1000, 3000), data.substr(1000, 3000));
    EXPECT_EQ(Stats().misses + Stats().hits, 0);
}

// The file info declares 1 MiB with 256 KiB pieces. Block fill and the past-the-end failure below
// are judged against that size.
TEST_F(CacheTest, ReadAheadFillsAWholeBlockAndTheNextReadHits) {
    std::mt19937 random(2);
    const std::string data = RandomBytes(random, 1 << 20);
    WriteFile(Path("f"), data);
    Cache_SetBufferSize(cache_, int64_t{64} * kBlock);
    Cache_SetFileInfo(cache_, Path("f").c_str(), 1 << 20, 256 << 10);

    // A 1024-byte miss fetches the whole surrounding block in one storage read, which is why fill
    // reports kBlock bytes and 100%.
    EXPECT_EQ(Read("f", 0, 1024), data.substr(0, 1024));
    EXPECT_EQ(Stats().storageReads, 1);
    EXPECT_EQ(Stats().misses, 1);
    double fill = 0;
    int64_t bytes = 0;
    Cache_GetFill(cache_, Path("f").c_str(), &fill, &bytes);
    EXPECT_EQ(bytes, kBlock);
    EXPECT_DOUBLE_EQ(fill, 100.0);

    // Bytes 4096..5119 lie inside block 0, which is already held, so this is a hit with no new
    // storage read.
    EXPECT_EQ(Read("f", 4096, 1024), data.substr(4096, 1024));
    EXPECT_EQ(Stats().hits, 1);
    EXPECT_EQ(Stats().storageReads, 1);

    // A read across the block's end takes the rest from it and fills the next block.
    EXPECT_EQ(Read("f", kBlock - 10, 20), data.substr(kBlock - 10, 20));
    EXPECT_EQ(Stats().hits, 2);
    EXPECT_EQ(Stats().storageReads, 2);

    // The last block of the file is cut at the file's end; past the end a read fails.
    EXPECT_EQ(Read("f", (1 << 20) - 100, 100), data.substr((1 << 20) - 100));
    // (1<<20)-10 plus 20 bytes runs 10 bytes past the declared 1 MiB end.
    bool ok = true;
    Read("f", (1 << 20) - 10, 20, &ok);
    EXPECT_FALSE(ok);
    Cache_PrintFile(cache_, Path("f").c_str());
}

// Write-back is on here (the next test switches it off with 0), so written blocks are held in
// memory instead of going to disk.
TEST_F(CacheTest, WrittenDataIsServedFromTheCacheAndWrittenBackInOrder) {
    std::mt19937 random(3);
    const std::string old = RandomBytes(random, 4 * kBlock);
    WriteFile(Path("f"), old);
    Cache_SetBufferSize(cache_, int64_t{16} * kBlock);

    // Three blocks written out of order stay in memory ...
    const std::string fresh = RandomBytes(random, 3 * kBlock);
    // The blocks are written in the order 2, 0, 1, so the later run check proves the flush sorts
    // them by file position.
    ASSERT_TRUE(Write("f", 2 * kBlock, fresh.substr(2 * kBlock)));
    ASSERT_TRUE(Write("f", 0, fresh.substr(0, kBlock)));
    ASSERT_TRUE(Write("f", kBlock, fresh.substr(kBlock, kBlock)));
    EXPECT_EQ(Disk("f"), old);
    EXPECT_EQ(Read("f", 0, 3 * kBlock), fresh);
    EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("f").c_str()), 3 * kBlock);
    // The blocks were fully written, so serving them needed no storage reads.
    EXPECT_EQ(Stats().storageReads, 0);

    // ... and flushing any part of them writes the whole contiguous run, in file order.
    ASSERT_TRUE(Cache_FlushRange(cache_, Path("f").c_str(), kBlock + 1, kBlock + 2));
    EXPECT_EQ(Stats().storageWrites, 3);
    EXPECT_EQ(Stats().runs, 1);
    EXPECT_EQ(Disk("f"), fresh + old.substr(3 * kBlock));
    // Everything is already clean, so closing adds no writes. It frees all 16 blocks and removes
    // the file's entry.
    ASSERT_TRUE(Cache_CloseFile(cache_, Path("f").c_str()));
    EXPECT_EQ(Stats().storageWrites, 3);
    EXPECT_EQ(Disk("f"), fresh + old.substr(3 * kBlock));
    EXPECT_EQ(Stats().dirty, 0);
    EXPECT_EQ(Stats().freeBlocks, 16);
    CacheFileStats closed{};
    EXPECT_FALSE(Cache_GetFileStats(cache_, Path("f").c_str(), &closed));   // the entry went with the close
}

// The file starts as four blocks of 'o'. The first write makes blocks 0 and 1 dirty.
TEST_F(CacheTest, WritingOverDirtyBlocksWritesThemBackFirst) {
    std::mt19937 random(4);
    WriteFile(Path("f"), std::string(4 * kBlock, 'o'));
    Cache_SetBufferSize(cache_, int64_t{16} * kBlock);
    const std::string first = RandomBytes(random, 2 * kBlock);
    ASSERT_TRUE(Write("f", 0, first));
    const std::string second = RandomBytes(random, 4096);
    // The 4096 bytes at 8192 fall inside block 0. Afterwards only those 4096 bytes count as dirty:
    // the earlier two-block run was written out first, and only the new bytes now wait.
    ASSERT_TRUE(Write("f", 8192, second));
    // The two blocks under the second write reached the disk before they were freed.
    EXPECT_EQ(Disk("f").substr(0, 2 * kBlock), first);
    EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("f").c_str()), 4096);
    std::string expected = first;
    expected.replace(8192, 4096, second);
    EXPECT_EQ(Read("f", 0, 2 * kBlock), expected);
    // A one-byte range inside the pending 4096 bytes is enough to write them back.
    ASSERT_TRUE(Cache_FlushRange(cache_, Path("f").c_str(), 9000, 9001));
    EXPECT_EQ(Disk("f").substr(0, 2 * kBlock), expected);

    // With write-back off the bytes reach the disk at once and later reads hit.
    Cache_SetWriteBack(cache_, 0);
    ASSERT_TRUE(Write("f", 3 * kBlock, "direct"));
    EXPECT_EQ(Disk("f").substr(3 * kBlock, 6), "direct");
    const int64_t hits = Stats().hits;
    EXPECT_EQ(Read("f", 3 * kBlock, 6), "direct");
    EXPECT_EQ(Stats().hits, hits + 1);
}

// There is one free block to keep and exactly ten blocks. File w gets one dirty block at time 100,
// and nine clean blocks of r are read at 105. That fills the buffer, so reading x at 110 forces an
// eviction. The expected outcomes fit a clean age of 5 scaled by the factor (50, then 5) being
// weighed against the dirty age of 10.
TEST_F(CacheTest, EvictionPrefersCleanBlocksByTheCleanFactor) {
    Cache_SetClock(cache_, TestClock);
    Cache_SetFreeCount(cache_, 1);
    Cache_SetBufferSize(cache_, int64_t{10} * kBlock);
    WriteFile(Path("w"), std::string(kBlock, 'o'));
    WriteFile(Path("r"), std::string(20 * kBlock, 'r'));
    WriteFile(Path("x"), std::string(kBlock, 'x'));

    for (int factor : {10, 1}) {
        SCOPED_TRACE(factor);
        Cache_SetCleanFactor(cache_, factor);
        g_now = 100;
        ASSERT_TRUE(Write("w", 0, std::string(kBlock, 'n')));               // dirty, used at 100
        g_now = 105;
        for (int i = 0; i < 9; ++i) Read("r", int64_t{i} * kBlock, 1);   // clean, used at 105
        ASSERT_EQ(Stats().freeBlocks, 0);
        g_now = 110;
        // Dirty age 10 against clean age 5: the clean factor decides which goes.
        Read("x", 0, 1);
        // With factor 10 a clean r block goes and w stays dirty in memory. With factor 1 the dirty
        // w block is written back and freed, and r keeps all nine blocks.
        if (factor == 10) {
            EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("w").c_str()), kBlock);
            EXPECT_EQ(Disk("w"), std::string(kBlock, 'o'));
            EXPECT_EQ(FileStats("r").blocks, 8);
        } else {
            EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("w").c_str()), 0);
            EXPECT_EQ(Disk("w"), std::string(kBlock, 'n'));
            EXPECT_EQ(FileStats("r").blocks, 9);
        }
        // Closing all three files empties the cache for the next round. Closing also writes 'n'
        // into w, so w is reset to 'o' for the next round's disk checks.
        for (const char* name : {"w", "r", "x"}) ASSERT_TRUE(Cache_CloseFile(cache_, Path(name).c_str()));
        WriteFile(Path("w"), std::string(kBlock, 'o'));
    }
}

// g_now stays at 7, so every block has the same use time. Thirty single-block reads pass through a
// ten-block buffer, leaving ten blocks held, and no "random free" fallback line may be recorded.
TEST_F(CacheTest, EvictionFreesBlocksWhenEveryScoreIsEqual) {
    // All blocks used in the same instant: every score is 0, and a pass must still free some.
    Messages messages;
    Cache_SetClock(cache_, TestClock);
    g_now = 7;
    Cache_SetBufferSize(cache_, int64_t{10} * kBlock);
    WriteFile(Path("r"), std::string(30 * kBlock, 'r'));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(Read("r", int64_t{i} * kBlock, 2), "rr");
    EXPECT_EQ(FileStats("r").blocks, 10);
    EXPECT_EQ(messages.Count("Cache failed into random free"), 0);
}

// The storage refuses the file: a folder stands where the file was.
// A file shorter than the size the cache was told: the read-ahead past its end fails, the
// range asked for is still served.
TEST_F(CacheTest, ReadAheadPastAShorterFileFallsBackToTheExactRange) {
    // The file info claims 1 MiB but only 100 bytes exist. Reads inside the 100 bytes must still
    // succeed even though filling the whole block fails. Bytes 95..104 cross the real end, so that
    // read must fail.
    Cache_SetBufferSize(cache_, 10 * 16384);
    WriteFile(Path("short"), std::string(100, 's'));
    ASSERT_TRUE(Cache_SetFileInfo(cache_, Path("short").c_str(), 1 << 20, 1 << 18));
    testsupport::DiagnosticCapture capture;
    EXPECT_EQ(Read("short", 10, 20), std::string(20, 's'));
    EXPECT_EQ(Read("short", 90, 10), std::string(10, 's'));
    bool ok = true;
    Read("short", 95, 10, &ok);
    EXPECT_FALSE(ok) << "past the real end is still a failure";
}

// BlockFile releases the storage slot, deletes the file and puts a directory in its place, so
// storage writes to that path fail. UnblockFile removes the empty directory again.
class CacheFailureTest : public CacheTest {
protected:
    void BlockFile(const std::string& name) {
        Storage_Close(storage_, Path(name).c_str(), 0);
        ASSERT_EQ(unlink(Path(name).c_str()), 0);
        ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0);
    }
    void UnblockFile(const std::string& name) { ASSERT_EQ(rmdir(Path(name).c_str()), 0); }
};

// The 20000 bytes cover all of block 0 (16384 bytes) and 3616 bytes of block 1. The failure
// message names block 0's range [0:16384].
TEST_F(CacheFailureTest, RefusedDataStaysDirtyAndTheFailureStaysVisible) {
    Messages messages;
    std::mt19937 random(5);
    WriteFile(Path("f"), std::string(4 * kBlock, 'o'));
    Cache_SetBufferSize(cache_, int64_t{16} * kBlock);
    const std::string data = RandomBytes(random, 20000);
    ASSERT_TRUE(Write("f", 0, data));
    BlockFile("f");

    EXPECT_FALSE(Cache_FlushFile(cache_, Path("f").c_str()));
    EXPECT_GE(Cache_GetWriteFailures(cache_, Path("f").c_str()), 1);
    EXPECT_EQ(messages.Count("IO Failure, write not successfully performed [0:16384] (1) (" + Path("f") + ")"), 1);
    EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("f").c_str()), 20000);
    // The refused bytes stay dirty and readable from the cache.
    EXPECT_EQ(Read("f", 0, 20000), data);

    // A write that would free a refused block holding bytes outside the write is refused with
    // nothing changed; a write that covers a refused block wholly supersedes it.
    EXPECT_FALSE(Write("f", 100, "xyz"));
    EXPECT_EQ(Read("f", 0, 20000), data);
    // 20000 - kBlock = 3616 bytes starting at kBlock replace exactly the refused bytes of block 1,
    // so this write is accepted.
    const std::string cover = RandomBytes(random, 20000 - kBlock);
    ASSERT_TRUE(Write("f", kBlock, cover));
    const std::string expected = data.substr(0, kBlock) + cover;
    EXPECT_EQ(Read("f", 0, 20000), expected);

    // Closing cannot drop the data either; the count outlives the close.
    EXPECT_FALSE(Cache_CloseFile(cache_, Path("f").c_str()));
    EXPECT_EQ(Cache_GetDirtyBytes(cache_, Path("f").c_str()), 20000);
    // Each flush attempt adds failures, and the total across files matches this single file's
    // count.
    const int failures = Cache_GetWriteFailures(cache_, Path("f").c_str());
    EXPECT_GE(failures, 3);
    EXPECT_EQ(Cache_GetTotalWriteFailures(cache_), failures);

    // Once the way is clear the next flush delivers it.
    UnblockFile("f");
    // The original file was deleted by BlockFile, so after the close the disk holds exactly the
    // 20000 expected bytes.
    ASSERT_TRUE(Cache_CloseFile(cache_, Path("f").c_str()));
    Storage_Close(storage_, Path("f").c_str(), 0);
    EXPECT_EQ(Disk("f"), expected);
    // A later success leaves the failure count as it was. Clearing resets only this file's count,
    // and the cache-wide total keeps its value.
    EXPECT_EQ(Cache_GetWriteFailures(cache_, Path("f").c_str()), failures);
    ASSERT_TRUE(Cache_ClearWriteFailures(cache_, Path("f").c_str()));
    EXPECT_EQ(Cache_GetWriteFailures(cache_, Path("f").c_str()), 0);
    EXPECT_EQ(Cache_GetTotalWriteFailures(cache_), failures);
}

// File bad fills all ten blocks with dirty data and is then blocked, so no block can be written
// back or freed.
TEST_F(CacheFailureTest, ACacheFullOfRefusedDataPassesOtherFilesThrough) {
    Messages messages;
    std::mt19937 random(6);
    WriteFile(Path("bad"), std::string(10 * kBlock, 'o'));
    WriteFile(Path("good"), std::string(4 * kBlock, 'g'));
    Cache_SetBufferSize(cache_, int64_t{10} * kBlock);
    ASSERT_TRUE(Write("bad", 0, std::string(10 * kBlock, 'b')));
    BlockFile("bad");

    const std::string data = RandomBytes(random, kBlock + 5);
    // With no block obtainable, the write to good falls back (logging "random free") and its bytes
    // reach good on disk.
    ASSERT_TRUE(Write("good", 100, data));
    EXPECT_GE(messages.Count("Cache failed into random free"), 1);
    Storage_Close(storage_, Path("good").c_str(), 0);
    EXPECT_EQ(Disk("good").substr(100, data.size()), data);
    // Bytes 50..149 join 50 original 'g' bytes with the first 50 new bytes.
    EXPECT_EQ(Read("good", 50, 100), std::string(50, 'g') + data.substr(0, 50));
    EXPECT_EQ(Read("bad", 5, 3), "bbb");

    // Setting the cache up again cannot keep refused data: it is counted as lost.
    Cache_SetBufferSize(cache_, int64_t{20} * kBlock);
    EXPECT_EQ(Stats().lostBlocks, 10);
    EXPECT_EQ(messages.Count("Cache dropped 10 unwritten blocks"), 1);
    EXPECT_GE(Cache_GetWriteFailures(cache_, Path("bad").c_str()), 10);
    UnblockFile("bad");
}

// Discarding drops the dirty "new" bytes without writing them, so all ten blocks are free and the
// disk still reads "ooo".
TEST_F(CacheTest, DiscardDropsDirtyDataUnwritten) {
    WriteFile(Path("f"), std::string(kBlock, 'o'));
    Cache_SetBufferSize(cache_, int64_t{10} * kBlock);
    ASSERT_TRUE(Write("f", 0, "new"));
    ASSERT_TRUE(Cache_DiscardFile(cache_, Path("f").c_str()));
    EXPECT_EQ(Stats().dirty, 0);
    EXPECT_EQ(Stats().freeBlocks, 10);
    EXPECT_EQ(Read("f", 0, 3), "ooo");
}

TEST_F(CacheTest, ThreadsSharingTheCacheKeepEveryFileIntact) {
    // One cache and one storage serve every transfer: writers, readers and flushes meet here.
    Cache_SetBlockSize(cache_, 4096);
    Cache_SetBufferSize(cache_, int64_t{12} * 4096);
    Storage_SetSlotCount(storage_, 2);
    constexpr int kFiles = 3;
    constexpr int kSize = 64 * 1024;
    std::string expected[kFiles];
    for (int i = 0; i < kFiles; ++i) WriteFile(Path("t" + std::to_string(i)), std::string(kSize, '.'));
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i) {
        // Each thread touches only its own file and its own expected slot, and join completes
        // before the slots are read.
        threads.emplace_back([this, i, &expected] {
            std::mt19937 random(100 + i);
            const std::string name = Path("t" + std::to_string(i));
            std::string model(kSize, '.');
            for (int step = 0; step < 400; ++step) {
                // pos is at most kSize-5001 and the length at most 5000, so every write stays
                // inside the 64 KiB file.
                const int64_t pos = random() % (kSize - 5000);
                const std::string bytes = RandomBytes(random, 1 + random() % 5000);
                // On any failed call or read-back mismatch the thread returns early, leaving
                // expected[i] empty. The size check after the join catches that.
                if (!Cache_Write(cache_, name.c_str(), pos, bytes.data(), static_cast<int64_t>(bytes.size()))) return;
                model.replace(pos, bytes.size(), bytes);
                std::string back(bytes.size(), '\0');
                if (!Cache_Read(cache_, name.c_str(), pos, back.data(), static_cast<int64_t>(back.size())) ||
                    back != bytes) {
                    return;
                }
                // Every 50 steps the thread flushes all files, so its flushes overlap other
                // threads' writes.
                if (step % 50 == 0) Cache_FlushAll(cache_);
            }
            expected[i] = model;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(Cache_FlushAll(cache_));
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(expected[i].size(), static_cast<size_t>(kSize)) << "thread " << i << " saw a wrong result";
        ASSERT_TRUE(Cache_CloseFile(cache_, Path("t" + std::to_string(i)).c_str()));
        EXPECT_EQ(Disk("t" + std::to_string(i)), expected[i]);
    }
}

// Random reads, writes, flushes and closes on a few files with a small cache, checked after
// every step against an in-memory copy, and against the files on disk after every flush.
class CacheModelTest : public CacheTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    struct ModelFile {
        std::string name;
        std::string data;
    };

    // The file is read with pread directly. "<missing>" or "<short>" marks a file that is absent
    // or shorter than the range, so the comparison shows why it failed.
    std::string DiskRange(const std::string& name, int64_t from, int64_t length) {
        std::string out(static_cast<size_t>(length), '\0');
        const int fd = open(Path(name).c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        const ssize_t got = pread(fd, out.data(), out.size(), from);
        close(fd);
        if (got != static_cast<ssize_t>(length)) return "<short>";
        return out;
    }

    // The blocks held by all files plus the free blocks must equal the total, so no block is
    // leaked or counted twice.
    void CheckAccounting(const std::vector<ModelFile>& files) {
        int blocks = 0;
        for (const auto& f : files) blocks += FileStats(f.name).blocks;
        const CacheStats stats = Stats();
        ASSERT_EQ(blocks + stats.freeBlocks, stats.blocks);
    }
};

TEST_P(CacheModelTest, MatchesAnInMemoryModel) {
    const int blockSize = std::get<0>(GetParam());
    const int writeBack = std::get<1>(GetParam());
    const int sizes[] = {1, 30, 70, 100, 5000, 70001};
    const int pieceLengths[] = {0, 64, 16384, 262144};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed * 7919 + blockSize + writeBack);
        ASSERT_TRUE(Storage_SetSlotCount(storage_, 2));
        // Zeroing the buffer first lets the block size change freely. Otherwise, for example, a
        // 384-byte buffer left from 16-byte blocks would hold no 4096-byte block and the call
        // would exit.
        Cache_SetBufferSize(cache_, 0);
        Cache_SetBlockSize(cache_, blockSize);
        Cache_SetFreeCount(cache_, 1 + static_cast<int>(random() % 4));
        // This gives 24 blocks of 16 bytes or 12 blocks of 4096 bytes, just above the ten-block
        // minimum.
        Cache_SetBufferSize(cache_, int64_t{blockSize} * (blockSize < 100 ? 24 : 12));
        Cache_SetWriteBack(cache_, writeBack);
        std::vector<ModelFile> files;
        for (size_t i = 0; i < std::size(sizes); ++i) {
            // Each seed uses fresh file names, so files from earlier seeds cannot affect this run.
            // Odd-numbered files also get file info, with a piece length drawn from the list,
            // including 0.
            ModelFile f{"s" + std::to_string(seed) + "f" + std::to_string(i), RandomBytes(random, sizes[i])};
            WriteFile(Path(f.name), f.data);
            if (i % 2) Cache_SetFileInfo(cache_, Path(f.name).c_str(), sizes[i], pieceLengths[random() % 4]);
            files.push_back(f);
        }
        // maxSpan lets a single operation touch up to four blocks, for example 3*16+5 = 53 bytes
        // over 16-byte blocks.
        const int64_t maxSpan = 3 * int64_t{blockSize} + 5;
        for (int step = 0; step < 3000; ++step) {
            ModelFile& f = files[random() % files.size()];
            const int64_t size = static_cast<int64_t>(f.data.size());
            const int op = static_cast<int>(random() % 100);
            SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " file " << f.name);
            // Out of 100: 35 reads, 35 writes, 8 range flushes, 7 file flushes, 7 closes, 4
            // storage slot closes, 2 flush-alls and 2 file-info changes.
            if (op < 35) {
                const int64_t pos = static_cast<int64_t>(random() % (size + 1));
                // The read length is capped by the bytes left, so reads never pass the model's
                // end.
                const int64_t room = size - pos < maxSpan ? size - pos : maxSpan;
                const int64_t length = static_cast<int64_t>(random() % (room + 1));
                ASSERT_EQ(Read(f.name, pos, length), f.data.substr(pos, length));
            } else if (op < 70) {
                // Writes stay inside the file or continue it at its end.
                const int64_t pos = static_cast<int64_t>(random() % (size + 1));
                const int64_t length = 1 + static_cast<int64_t>(random() % maxSpan);
                const std::string bytes = RandomBytes(random, length);
                ASSERT_TRUE(Write(f.name, pos, bytes));
                // pos can equal the size, so a write may extend the file. The model grows to match
                // before the copy.
                if (pos + length > size) f.data.resize(pos + length);
                f.data.replace(pos, length, bytes);
            } else if (op < 78) {
                const int64_t from = static_cast<int64_t>(random() % (size + 1));
                const int64_t to = from + static_cast<int64_t>(random() % maxSpan);
                ASSERT_TRUE(Cache_FlushRange(cache_, Path(f.name).c_str(), from, to));
                // Only the part of the range inside the file is checked. For example, from 90 to
                // 120 on a 100-byte file checks 10 bytes.
                const int64_t end = to < size ? to : size;
                ASSERT_EQ(DiskRange(f.name, from, end - from), f.data.substr(from, end - from));
            } else if (op < 85) {
                ASSERT_TRUE(Cache_FlushFile(cache_, Path(f.name).c_str()));
                ASSERT_EQ(Disk(f.name), f.data);
            } else if (op < 92) {
                ASSERT_TRUE(Cache_CloseFile(cache_, Path(f.name).c_str()));
                ASSERT_EQ(Disk(f.name), f.data);
                // Closing must also release every block the file held.
                ASSERT_EQ(FileStats(f.name).blocks, 0);
            } else if (op < 96) {
                // Only the storage's slot is closed. The cache keeps its blocks, including dirty
                // ones.
                Storage_Close(storage_, Path(f.name).c_str(), 0);
            } else if (op < 98) {
                ASSERT_TRUE(Cache_FlushAll(cache_));
                for (const auto& g : files) ASSERT_EQ(Disk(g.name), g.data) << g.name;
            } else {
                Cache_SetFileInfo(cache_, Path(f.name).c_str(), size, pieceLengths[random() % 4]);
            }
            CheckAccounting(files);
        }
        ASSERT_TRUE(Cache_FlushAll(cache_));
        for (const auto& f : files) {
            ASSERT_EQ(Disk(f.name), f.data) << f.name;
            ASSERT_TRUE(Cache_CloseFile(cache_, Path(f.name).c_str()));
        }
        // Once everything is flushed and closed, no block may be dirty or held, no write may have
        // failed, and some reads must have hit.
        const CacheStats stats = Stats();
        EXPECT_EQ(stats.dirty, 0);
        EXPECT_EQ(stats.freeBlocks, stats.blocks);
        EXPECT_EQ(stats.writeFailures, 0);
        EXPECT_GT(stats.hits, 0);
    }
}

// The test runs four combinations, named for example Block16WriteBack or Block4096WriteThrough.
INSTANTIATE_TEST_SUITE_P(BlockSizesAndWriteBack, CacheModelTest,
                         ::testing::Combine(::testing::Values(16, 4096), ::testing::Values(1, 0)),
                         [](const auto& info) {
                             return "Block" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "WriteBack" : "WriteThrough");
                         });

}  // namespace
