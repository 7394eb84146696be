/*
 * Checks the content layer against real files in a temporary folder: scanning what is on disk,
 * authenticating pieces written through the cache or handed over in memory, and preparing storage
 * for a transfer. Rig wires a Storage, a Cache over it and a Content over both, then loads a
 * fixture torrent and points it at a save location. Each test lays out or damages files first,
 * then reads back have bits, bytes left and counters from Content. Listing snapshots a tree so a
 * test can show that a call wrote nothing.
 */
#include "content/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "content/cache.h"
#include "content/content.h"
#include "content/filelist.h"
#include "content/storage.h"
#include "runtime/bitfield.h"
#include "runtime/thread.h"
#include "torrent_fixture.h"

using namespace fixture;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// SampleFiles holds 75001 bytes in all, giving five pieces of this length; the last is 75001 - 4 *
// 16384 = 9465 bytes.
constexpr int kPiece = 16384;

// a spans pieces 0-2, b (in a folder) 2-3, c 3-4; the last piece is short (9465 bytes); two
// empty files sit between them.
std::vector<File> SampleFiles() {
    return {{{"a"}, Bytes(40000, 1)}, {{"empty1"}, ""}, {{"dir", "b"}, Bytes(25000, 2)},
            {{"empty2"}, ""}, {{"c"}, Bytes(10001, 3)}};
}

// A loaded content over real storage, saved under dir/<name>.
struct Rig {
    // The three handles are created together in the constructor and deleted in the destructor, so
    // each Rig owns them for its lifetime.
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Content* content = nullptr;
    // The order matters: the cache is given the storage and the content is given both, so the
    // storage comes first. A cacheBytes of 0 leaves the cache at its default buffer size.
    explicit Rig(int64_t cacheBytes = 0) {
        Storage_Create(&storage);
        Storage_SetRenameDelay(storage, 1);
        Cache_Create(&cache);
        Cache_SetStorage(cache, storage);
        if (cacheBytes) Cache_SetBufferSize(cache, cacheBytes);
        Content_Create(&content);
        Content_SetStorage(content, cache, storage);
    }
    // Content goes first and storage last, the reverse of creation, because content refers to the
    // other two.
    ~Rig() {
        Content_Delete(&content);
        Cache_Delete(&cache);
        Storage_Delete(&storage);
    }
    // Copying would make two Rigs delete the same three handles.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Returns true only when the buffer loads and ApplyLocation returns 1; a multi-file torrent
    // gets a folder, a single-file one a file name.
    bool Load(const std::string& torrent, const std::string& folder) {
        if (!Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "t.torrent")) return false;
        // The torrent's own name goes under the given folder, e.g. "set" under the temp dir gives
        // <dir>/set.
        const std::string place = folder + "/" + Content_GetName(content);
        if (Content_IsMultiFile(content)) Content_SetDirectory(content, place.c_str());
        else Content_SetFileName(content, place.c_str());
        return Content_ApplyLocation(content) == 1;
    }
    // Collects the indexes whose have bit is clear, as an ordered set that compares directly with
    // a test's expected pieces.
    std::set<int> Missing() {
        std::set<int> out;
        for (int i = 0; i < Content_GetPieceCount(content); ++i) {
            if (!BitField_Get(Content_GetHaveBits(content), i)) out.insert(i);
        }
        return out;
    }
};

// Parent folders are created per file, so {"dir", "b"} lands at root/dir/b, and empty data leaves
// a zero-length file.
void WriteContent(const std::string& root, const std::vector<File>& files) {
    for (const auto& f : files) {
        std::string path = root;
        for (const auto& e : f.path) path += "/" + e;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, f.data);
    }
}

// XOR with 0x55 always changes the byte, so exactly one byte differs afterwards. The offset must
// lie inside the file.
void Corrupt(const std::string& path, long offset) {
    std::string bytes = ReadFile(path);
    bytes[static_cast<size_t>(offset)] = static_cast<char>(bytes[static_cast<size_t>(offset)] ^ 0x55);
    WriteFile(path, bytes);
}

std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Regular files carry their size and every other entry a trailing slash; sorting makes two
        // listings comparable whatever order the iterator gives.
        out.push_back(e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : "/"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The scan against a small torrent: exactly the damaged pieces are missing, bytes left is
// exact, and the scan writes nothing.
TEST(ContentScanTable, VerifiesWhatIsOnDisk) {
    const std::vector<File> files = SampleFiles();
    const std::string torrent = Torrent(Info("set", files, kPiece, true));
    // 75001 - 65536 = 9465, the length of the short piece 4.
    const int64_t last = 75001 - 4 * kPiece;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        std::set<int> missing;
        int64_t left;
    };
    // Offsets map to pieces through the file layout: a covers 0-39999, b 40000-64999 and c
    // 65000-75000. For example, b's byte 24000 is content byte 64000, inside piece 3
    // (49152-65535). c cut to 9000 bytes ends at 73999, which still covers piece 3 but not piece
    // 4. Cut to 100 bytes, it ends at 65099, short of piece 3 as well.
    const std::vector<Case> cases = {
        {"complete", [](const std::string&) {}, {}, 0},
        {"three corrupted pieces",
         [](const std::string& r) {
             Corrupt(r + "/a", 5);            // piece 0
             Corrupt(r + "/a", 39999);        // piece 2: the end of a
             Corrupt(r + "/c", 10000);        // piece 4: the last byte
         },
         {0, 2, 4}, 2 * kPiece + last},
        {"a file spanning pieces, damaged once", [](const std::string& r) { Corrupt(r + "/dir/b", 24000); }, {3}, kPiece},
        {"short last piece only", [](const std::string& r) { Corrupt(r + "/c", 600); }, {4}, last},
        {"missing file", [](const std::string& r) { std::filesystem::remove(r + "/dir/b"); }, {2, 3}, 2 * kPiece},
        {"missing folder", [](const std::string& r) { std::filesystem::remove_all(r + "/dir"); }, {2, 3}, 2 * kPiece},
        {"truncated file keeps its whole pieces",
         [](const std::string& r) { WriteFile(r + "/c", ReadFile(r + "/c").substr(0, 9000)); }, {4}, last},
        {"truncated into an earlier piece",
         [](const std::string& r) { WriteFile(r + "/c", ReadFile(r + "/c").substr(0, 100)); }, {3, 4}, kPiece + last},
        {"nothing there", [](const std::string& r) { std::filesystem::remove_all(r); }, {0, 1, 2, 3, 4}, 75001},
        {"zero-length files absent", [](const std::string& r) {
             // Zero-length files hold no bytes of any piece, so their absence leaves every piece
             // complete.
             std::filesystem::remove(r + "/empty1");
             std::filesystem::remove(r + "/empty2");
         }, {}, 0},
        {"longer file: its bytes count up to its length",
         [](const std::string& r) { WriteFile(r + "/c", ReadFile(r + "/c") + "tail"); }, {}, 0},
    };
    // Each case gets a fresh folder and Rig, so no damage or state carries over to the next.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string root = dir.path() + "/set";
        WriteContent(root, files);
        c.damage(root);
        // The snapshot is taken after the damage and before the Rig exists, so any file the scan
        // creates, removes or resizes shows up in the comparison below.
        const auto before = Listing(dir.path());
        Rig rig;
        ASSERT_TRUE(rig.Load(torrent, dir.path())) << c.what;
        ASSERT_EQ(Content_GetPieceCount(rig.content), 5);
        // The scan returns 1 even when files or folders are gone; what is absent shows only in the
        // have bits and bytes left.
        ASSERT_EQ(Content_Scan(rig.content), 1) << c.what;
        EXPECT_EQ(rig.Missing(), c.missing) << c.what;
        EXPECT_EQ(Content_GetBytesLeft(rig.content), c.left) << c.what;
        // All five pieces count as checked, including those whose files are missing.
        EXPECT_EQ(Content_GetCheckedCount(rig.content), 5) << c.what;
        EXPECT_EQ(Listing(dir.path()), before) << c.what << ": the scan wrote something";
    }
}

TEST(ContentScan, SingleFileUnderAChosenName) {
    TempDir dir;
    const std::string data = Bytes(50000, 9);
    // An empty path marks the single file. The data then sits under a different name, and setting
    // the file name explicitly is what lets it verify in full.
    const std::string torrent = Torrent(Info("movie.mkv", {{{}, data}}, kPiece, false));
    WriteFile(dir.file("renamed.mkv"), data);
    Rig rig;
    ASSERT_EQ(Content_LoadBuffer(rig.content, torrent.data(), static_cast<int64_t>(torrent.size()), "t"), 1);
    Content_SetFileName(rig.content, dir.file("renamed.mkv").c_str());
    ASSERT_EQ(Content_ApplyLocation(rig.content), 1);
    ASSERT_EQ(Content_Scan(rig.content), 1);
    EXPECT_TRUE(rig.Missing().empty());
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 0);
}

TEST(ContentScan, StopEventEndsTheScanAndKeepsPassedPieces) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    WriteContent(dir.path() + "/set", files);
    Rig rig;
    ASSERT_TRUE(rig.Load(Torrent(Info("set", files, kPiece, true)), dir.path()));
    Event* stop = nullptr;
    Event_Create(&stop);
    Content_SetStopEvent(rig.content, stop);
    struct Ctx {
        Event* stop;
    } ctx{stop};
    Content_SetProgressCallback(
        rig.content,
        [](void* user, int checked, int) {
            // Setting the stop event once two pieces are checked makes the scan end early; the
            // third argument is not used here.
            if (checked == 2) Event_Set(static_cast<Ctx*>(user)->stop, 1);
        },
        &ctx);
    Messages messages;
    // A stopped scan returns 0 and logs that it was aborted.
    EXPECT_EQ(Content_Scan(rig.content), 0);
    EXPECT_TRUE(Messages::Has("Content scan aborted"));
    // Pieces 0 and 1 verified before the stop and keep their bits; 2, 3 and 4 were never checked
    // and stay missing.
    EXPECT_EQ(rig.Missing(), (std::set<int>{2, 3, 4}));
    // The event is detached before it is deleted, so the content holds no pointer to a freed
    // event.
    Content_SetStopEvent(rig.content, nullptr);
    Event_Delete(&stop);
}

TEST(ContentAuthenticate, GoodBadAndRepeated) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    const std::string all = Concat(files);
    // A 40-piece buffer, 655360 bytes, holds the whole 75001-byte content.
    Rig rig(40 * kPiece);
    ASSERT_TRUE(rig.Load(Torrent(Info("set", files, kPiece, true)), dir.path()));
    ASSERT_EQ(Content_Prepare(rig.content, 1), 1);
    EXPECT_TRUE(FileExists(dir.file("set/empty1"))) << "zero-length files exist once prepared";
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001);

    Messages messages;
    // Piece 1 with byte 7 flipped is written whole at offset 0. Authenticating it returns 0, sets
    // failed to 1, raises the failed count and leaves the have bit clear.
    std::string wrong = all.substr(kPiece, kPiece);
    wrong[7] ^= 1;
    ASSERT_EQ(Content_WritePiece(rig.content, 1, 0, wrong.data(), kPiece), 1);
    int failed = 0;
    EXPECT_EQ(Content_AuthenticatePiece(rig.content, 1, &failed), 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(Content_GetFailedCount(rig.content), 1);
    EXPECT_EQ(BitField_Get(Content_GetHaveBits(rig.content), 1), 0);

    // The correct bytes written over the same piece pass. Bytes left drops by one full piece,
    // 75001 - 16384 = 58617, which the report shows as 57k (58617 / 1024, rounded down).
    ASSERT_EQ(Content_WritePiece(rig.content, 1, 0, all.data() + kPiece, kPiece), 1);
    EXPECT_EQ(Content_AuthenticatePiece(rig.content, 1, &failed), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001 - kPiece);
    char report[CONTENT_REPORT_ROOM];
    Content_GetReport(rig.content, report, sizeof report, nullptr);
    EXPECT_STREQ(report, "Piece passes authentication [1] [4 left] [57k]");
    // Authenticating a piece already had still returns 1, but the report changes and bytes left is
    // not reduced a second time.
    EXPECT_EQ(Content_AuthenticatePiece(rig.content, 1, &failed), 1);
    Content_GetReport(rig.content, report, sizeof report, nullptr);
    EXPECT_STREQ(report, "Piece authenticated already [1]");
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001 - kPiece);

    // The rest: every file completes and is on disk exactly.
    for (int i : {0, 2, 3, 4}) {
        // Piece 4 reports 9465 bytes, so the loop writes exactly the tail of the concatenated
        // data.
        const int size = Content_GetPieceSize(rig.content, i);
        ASSERT_EQ(Content_WritePiece(rig.content, i, 0, all.data() + int64_t{i} * kPiece, size), 1);
        ASSERT_EQ(Content_AuthenticatePiece(rig.content, i, &failed), 1) << i;
    }
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 0);
    // b spans pieces 2-3 and c spans 3-4, so these reads check that the boundary-straddling pieces
    // were split correctly across files.
    EXPECT_EQ(ReadFile(dir.file("set/dir/b")), files[2].data);
    EXPECT_EQ(ReadFile(dir.file("set/c")), files[4].data);
    EXPECT_EQ(Content_GetWriteFailures(rig.content), 0);
}

// A whole piece held in memory (a web seed's): bad bytes are never written, good ones are and
// settle the piece; a piece had already is left alone.
TEST(ContentAuthenticate, PieceInMemoryIsWrittenOnlyWhenGood) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    const std::string all = Concat(files);
    Rig rig(40 * kPiece);
    ASSERT_TRUE(rig.Load(Torrent(Info("set", files, kPiece, true)), dir.path()));
    ASSERT_EQ(Content_Prepare(rig.content, 1), 1);

    std::string wrong = all.substr(0, kPiece);
    wrong[7] ^= 1;
    int failed = 0;
    // Wrong data is rejected before anything reaches the disk, and failed is set to 1.
    EXPECT_EQ(Content_AuthenticatePieceData(rig.content, 0, wrong.data(), kPiece, &failed), 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(Content_GetFailedCount(rig.content), 1);
    // The file list's open files are closed before the file is read directly.
    FileList_CloseAll(Content_GetFileList(rig.content));
    // The first 100 bytes include the flipped byte 7, so finding them in the file would mean the
    // bad data was written.
    EXPECT_EQ(ReadFile(dir.file("set/a")).find(wrong.substr(0, 100)), std::string::npos) << "bad bytes reached the file";
    // Data one byte short of the piece size is refused even though every byte given is correct.
    EXPECT_EQ(Content_AuthenticatePieceData(rig.content, 0, all.data(), kPiece - 1, &failed), 0) << "a short piece";

    EXPECT_EQ(Content_AuthenticatePieceData(rig.content, 0, all.data(), kPiece, &failed), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(BitField_Get(Content_GetHaveBits(rig.content), 0), 1);
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001 - kPiece);
    // Once piece 0 is had, even wrong data returns 1 with failed 0; the check that follows shows
    // the file was not written over.
    EXPECT_EQ(Content_AuthenticatePieceData(rig.content, 0, wrong.data(), kPiece, &failed), 1);
    EXPECT_EQ(failed, 0);
    FileList_CloseAll(Content_GetFileList(rig.content));
    EXPECT_EQ(ReadFile(dir.file("set/a")).substr(0, kPiece), all.substr(0, kPiece)) << "a verified piece was written over";
}

// Bytes that were verified in the cache but could not reach the disk do not count as present.
TEST(ContentAuthenticate, FailedWriteTakesThePieceBack) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    const std::string all = Concat(files);
    Rig rig(40 * kPiece);
    ASSERT_TRUE(rig.Load(Torrent(Info("set", files, kPiece, true)), dir.path()));
    int saves = 0;
    // Only a save callback is given, and it counts its calls in saves.
    Content_SetAccelerator(rig.content, nullptr, [](Content*, void* user) { return ++*static_cast<int*>(user); }, &saves);
    // A folder where the file "c" belongs: nothing can be written there.
    std::filesystem::create_directories(dir.file("set/c"));
    // Writing the piece succeeds; the failure comes later, when the verified bytes cannot be
    // stored because c's path is a folder.
    ASSERT_EQ(Content_WritePiece(rig.content, 4, 0, all.data() + 4 * kPiece, Content_GetPieceSize(rig.content, 4)), 1);
    Messages messages;
    int failed = 0;
    // Returns 0 while failed stays 0: the hash matched but the write failed, so the have bit stays
    // clear and bytes left stays 75001.
    EXPECT_EQ(Content_AuthenticatePiece(rig.content, 4, &failed), 0);
    EXPECT_EQ(failed, 0) << "the piece itself was good";
    EXPECT_EQ(BitField_Get(Content_GetHaveBits(rig.content), 4), 0);
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001);
    EXPECT_GE(Content_GetWriteFailures(rig.content), 1);

    // Piece 3 also holds the head of c; the pieces of a and b verify, yet no accelerator
    // vouches for the content.
    for (int i : {0, 1, 2, 3}) {
        ASSERT_EQ(Content_WritePiece(rig.content, i, 0, all.data() + int64_t{i} * kPiece, kPiece), 1);
        // Piece 3 also covers c's first 536 bytes (65000-65535), whose write fails, so it returns
        // 0; pieces 0-2 touch only a and b.
        EXPECT_EQ(Content_AuthenticatePiece(rig.content, i, &failed), i < 3 ? 1 : 0) << i;
    }
    EXPECT_EQ(rig.Missing(), (std::set<int>{3, 4}));
    EXPECT_EQ(ReadFile(dir.file("set/a")), files[0].data);
    // The scan's result is not checked. Because write failures were recorded, saving the
    // accelerator is skipped and the callback never runs.
    Content_Scan(rig.content);
    Content_SaveAccelerator(rig.content);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(Messages::Has("Acceleration skipped due to write failures"));
}

TEST(ContentPrepare, ExistingFilesAreScannedOrTakenFromTheAccelerator) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    const std::string torrent = Torrent(Info("set", files, kPiece, true));
    WriteContent(dir.path() + "/set", files);
    // Content byte 20000 lies in piece 1 (16384-32767).
    Corrupt(dir.file("set/a"), 20000);   // piece 1
    {
        Rig rig;
        ASSERT_TRUE(rig.Load(torrent, dir.path()));
        int hashed = 0;
        Content_SetProgressCallback(rig.content, [](void* user, int, int) { ++*static_cast<int*>(user); }, &hashed);
        Messages messages;
        ASSERT_EQ(Content_Prepare(rig.content, 1), 1);
        // With files present and no accelerator, every one of the five pieces is hashed, and only
        // the corrupted piece 1 ends up missing.
        EXPECT_EQ(hashed, 5);
        EXPECT_EQ(rig.Missing(), (std::set<int>{1}));
        EXPECT_EQ(Content_GetCheckedCount(rig.content), 5);
        char report[CONTENT_REPORT_ROOM];
        Content_GetReport(rig.content, report, sizeof report, nullptr);
        EXPECT_EQ(std::string(report).rfind("Already/Total: 4/5 (3 existing/16384) (", 0), 0u) << report;
    }
    {
        // An accelerator that matched sets the have bits: nothing is hashed.
        Rig rig;
        ASSERT_TRUE(rig.Load(torrent, dir.path()));
        int hashed = 0;
        Content_SetProgressCallback(rig.content, [](void* user, int, int) { ++*static_cast<int*>(user); }, &hashed);
        // The load callback marks pieces 0 and 4 as had and returns 1. Prepare then takes those
        // bits as they are and hashes nothing, even though the files on disk would have verified
        // more.
        Content_SetAccelerator(
            rig.content,
            [](Content* c, void*) {
                BitField_Set(Content_GetHaveBits(c), 0);
                BitField_Set(Content_GetHaveBits(c), 4);
                return 1;
            },
            nullptr, nullptr);
        ASSERT_EQ(Content_Prepare(rig.content, 1), 1);
        EXPECT_EQ(hashed, 0);
        EXPECT_EQ(rig.Missing(), (std::set<int>{1, 2, 3}));
        // Pieces 1-3 remain, 3 * 16384 = 49152 bytes, all full-length pieces.
        EXPECT_EQ(Content_GetBytesLeft(rig.content), 3 * kPiece);
    }
}

TEST(ContentPrepare, FreshContentIsCreatedAndNothingHashed) {
    TempDir dir;
    const std::vector<File> files = SampleFiles();
    Rig rig;
    // With a partial extension, data files are created under name plus ".partial" until they
    // complete.
    Storage_SetPartialExtension(rig.storage, ".partial");
    ASSERT_TRUE(rig.Load(Torrent(Info("set", files, kPiece, true)), dir.path()));
    int hashed = 0;
    Content_SetProgressCallback(rig.content, [](void* user, int, int) { ++*static_cast<int*>(user); }, &hashed);
    ASSERT_EQ(Content_Prepare(rig.content, 1), 1);
    EXPECT_EQ(hashed, 0);
    // Prepare creates a at its full 40000-byte length, all zero bytes, under its partial name.
    EXPECT_EQ(ReadFile(dir.file("set/a.partial")), std::string(40000, '\0'));
    EXPECT_EQ(ReadFile(dir.file("set/dir/b.partial")).size(), 25000u);
    // A zero-length file stands under its final name right away, with no partial name.
    EXPECT_TRUE(FileExists(dir.file("set/empty2")));
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 75001);
}

// A file from an earlier run or another client, one byte short: every piece it holds whole
// stays verified, and nothing of it is overwritten.
TEST(ContentPrepare, AFileOneByteShortKeepsEveryVerifiedPiece) {
    TempDir dir;
    Rig rig;
    const std::string data = Bytes(64, 7);
    // 64 bytes in 16-byte pieces make four pieces; the 63-byte file below holds pieces 0-2 whole
    // and piece 3 one byte short.
    ASSERT_TRUE(rig.Load(Torrent(Info("one.bin", {{{}, data}}, 16, false)), dir.path()));
    WriteFile(dir.file("one.bin"), data.substr(0, 63));
    ASSERT_EQ(Content_Prepare(rig.content, 1), 1);
    // Only piece 3 is missing, and bytes left equals its 16 bytes.
    EXPECT_EQ(rig.Missing(), std::set<int>{3});
    EXPECT_EQ(Content_GetBytesLeft(rig.content), 16);
    FileList_SetLocked(Content_GetFileList(rig.content), 0);
    // The first 63 bytes are kept as they were, and the file is extended to 64 bytes with a single
    // zero byte.
    EXPECT_EQ(ReadFile(dir.file("one.bin")), data.substr(0, 63) + std::string(1, '\0'));
}

// Links inside the save folder that lead out of it, where a member, a member's folder, the
// torrent's top folder or a partial name should be: nothing outside is read or written, and
// the scan names the file it could not use.
TEST(ContentPrepare, LinksLeadingOutOfTheSaveFolderAreNeverFollowed) {
    const std::vector<File> files = {{{"a.bin"}, Bytes(32, 1)}, {{"sub", "b.bin"}, Bytes(32, 2)}};
    struct Case {
        const char* what;
        const char* link;     // below the save folder
        const char* target;   // below outside/
    } const cases[] = {
        {"member", "set/a.bin", "a.bin"},
        {"member's folder", "set/sub", "sub"},
        {"top folder", "set", "set"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string outside = dir.file("outside");
        WriteContent(outside + "/set", files);
        // Copies also sit at outside's top level, so each link target in the table exists with the
        // torrent's data.
        WriteContent(outside, {{{"a.bin"}, Bytes(32, 1)}, {{"sub", "b.bin"}, Bytes(32, 2)}});
        const std::vector<std::string> before = Listing(outside);
        std::filesystem::create_directories(dir.file("save/set"));
        // In the top-folder case the save folder itself must give way, so the link can take the
        // name "set".
        if (std::string(c.link) != "set") WriteContent(dir.file("save/set"), {{{"keep"}, "x"}});
        else std::filesystem::remove_all(dir.file("save/set"));
        // The link at save/<link> points to outside/<target>.
        ASSERT_EQ(symlink((outside + "/" + c.target).c_str(), dir.file(std::string("save/") + c.link).c_str()), 0);
        {
            Rig rig;
            testsupport::DiagnosticCapture capture;
            ASSERT_TRUE(rig.Load(Torrent(Info("set", files, 16, true)), dir.file("save"))) << c.what;
            EXPECT_EQ(Content_Scan(rig.content), 1) << c.what;
            char reason[CONTENT_ERROR_ROOM];
            // The read error names the reason the file could not be used.
            EXPECT_EQ(Content_GetReadError(rig.content, reason, sizeof reason), 1) << c.what;
            EXPECT_NE(std::string(reason).find("leads out of the save folder"), std::string::npos) << reason;
            // Not one piece counts as had, even though the data behind the link matches the
            // torrent.
            EXPECT_EQ(BitField_GetCount(Content_GetHaveBits(rig.content)), 0) << c.what;
            // Prepare returns 0 and refuses the transfer, and the listing check that follows
            // proves nothing outside changed.
            EXPECT_EQ(Content_Prepare(rig.content, 1), 0) << c.what << ": the transfer does not write there";
        }
        EXPECT_EQ(Listing(outside), before) << c.what;
    }
}

TEST(ContentPrepare, ALinkedPartialNameIsNeverWrittenThrough) {
    TempDir dir;
    WriteFile(dir.file("outside"), "keep");
    std::filesystem::create_directories(dir.file("save"));
    // The partial name of the torrent's only file is a link to a file outside the save folder.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("save/one.bin.partial").c_str()), 0);
    Rig rig;
    Storage_SetPartialExtension(rig.storage, ".partial");
    testsupport::DiagnosticCapture capture;
    ASSERT_TRUE(rig.Load(Torrent(Info("one.bin", {{{}, Bytes(64, 3)}}, 16, false)), dir.file("save")));
    EXPECT_EQ(Content_Prepare(rig.content, 1), 0);
    // A piece write through the linked partial name also fails, and the target keeps its "keep"
    // contents.
    EXPECT_EQ(Content_WritePiece(rig.content, 0, 0, Bytes(16, 4).data(), 16), 0);
    FileList_CloseAll(Content_GetFileList(rig.content));
    EXPECT_EQ(ReadFile(dir.file("outside")), "keep");
}
