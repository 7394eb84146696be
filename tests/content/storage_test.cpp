// Storage members: slots, partial names and the completing rename, truncation, getters and
// failures.
#include "content/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/file.h"
#include "runtime/text.h"
#include "support/test_support.h"
#include "torrent_fixture.h"

using fixture::Messages;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Storage_Create(&storage_));
        ASSERT_TRUE(Storage_AddFolder(storage_, dir_.path().c_str()));
    }
    void TearDown() override {
        Storage_Delete(&storage_);
        EXPECT_EQ(storage_, nullptr);
    }
    std::string Path(const std::string& name) const { return dir_.file(name); }
    bool Write(const std::string& name, int64_t position, const std::string& bytes) {
        return Storage_Write(storage_, Path(name).c_str(), position, bytes.data(), static_cast<int64_t>(bytes.size())) == 1;
    }
    std::string Read(const std::string& name, int64_t position, int64_t length, bool* ok = nullptr) {
        std::string out(static_cast<size_t>(length), '\0');
        const bool done = Storage_Read(storage_, Path(name).c_str(), position, out.data(), length) == 1;
        if (ok) *ok = done;
        return done ? out : std::string();
    }
    bool IsOpen(const std::string& name, int* mode = nullptr) {
        return Storage_IsOpen(storage_, Path(name).c_str(), mode) == 1;
    }

    TempDir dir_;
    Storage* storage_ = nullptr;
};

TEST_F(StorageTest, PartialNameLifecycle) {
    ASSERT_TRUE(Storage_SetPartialExtension(storage_, "partial"));
    char extension[STORAGE_EXTENSION_ROOM];
    ASSERT_TRUE(Storage_GetPartialExtension(storage_, extension, sizeof extension));
    EXPECT_STREQ(extension, ".partial");

    // A new file lives under its partial name until it is completed.
    ASSERT_TRUE(Write("sub/new.bin", 0, "hello"));
    EXPECT_TRUE(FileExists(Path("sub/new.bin.partial")));
    EXPECT_FALSE(FileExists(Path("sub/new.bin")));
    char actual[FILE_PATH_ROOM];
    int partial = 0;
    ASSERT_TRUE(Storage_GetActualName(storage_, Path("sub/new.bin").c_str(), actual, sizeof actual, &partial));
    EXPECT_EQ(std::string(actual), Path("sub/new.bin.partial"));
    EXPECT_EQ(partial, 1);

    EXPECT_EQ(Storage_Close(storage_, Path("sub/new.bin").c_str(), 1), 1);
    EXPECT_FALSE(FileExists(Path("sub/new.bin.partial")));
    EXPECT_EQ(ReadFile(Path("sub/new.bin")), "hello");
    EXPECT_EQ(Storage_GetOpenCount(storage_), 0);

    // A file already present under its own name is used directly.
    WriteFile(Path("old.bin"), "0123456789");
    ASSERT_TRUE(Write("old.bin", 2, "ab"));
    EXPECT_FALSE(FileExists(Path("old.bin.partial")));
    EXPECT_EQ(Storage_Close(storage_, Path("old.bin").c_str(), 1), 1);
    EXPECT_EQ(ReadFile(Path("old.bin")), "01ab456789");

    // Closing a name no slot holds reports 0.
    EXPECT_EQ(Storage_Close(storage_, Path("old.bin").c_str(), 0), 0);
}

TEST_F(StorageTest, PartialExtensionIsChecked) {
    EXPECT_TRUE(Storage_SetPartialExtension(storage_, ".part"));
    char extension[STORAGE_EXTENSION_ROOM];
    Storage_GetPartialExtension(storage_, extension, sizeof extension);
    EXPECT_STREQ(extension, ".part");
    // Texts that would lead out of the folder, or do not fit, change nothing.
    EXPECT_FALSE(Storage_SetPartialExtension(storage_, "x/../../y"));
    EXPECT_FALSE(Storage_SetPartialExtension(storage_, "a\\b"));
    EXPECT_FALSE(Storage_SetPartialExtension(storage_, std::string(81, 'x').c_str()));
    EXPECT_TRUE(Storage_SetPartialExtension(storage_, std::string(79, 'x').c_str()));
    Storage_GetPartialExtension(storage_, extension, sizeof extension);
    EXPECT_EQ(std::string(extension), "." + std::string(79, 'x'));
    // Empty: no partial names.
    EXPECT_TRUE(Storage_SetPartialExtension(storage_, ""));
    ASSERT_TRUE(Write("plain", 0, "x"));
    EXPECT_TRUE(FileExists(Path("plain")));
}

TEST_F(StorageTest, RenameNeverReplacesAndGivesUpAfterSixAttempts) {
    Messages messages;
    Storage_SetPartialExtension(storage_, ".partial");
    Storage_SetRenameDelay(storage_, 1);
    ASSERT_TRUE(Write("blocked", 0, "new data"));
    // Something sits under the final name that a stat does not see as a file: a dangling link.
    ASSERT_EQ(symlink("nowhere", Path("blocked").c_str()), 0);

    Storage_Close(storage_, Path("blocked").c_str(), 1);
    EXPECT_EQ(messages.Count("W: Rename "), 5);
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(messages.Count("failed, retrying [" + std::to_string(attempt) + ":5]"), 1) << attempt;
    }
    EXPECT_EQ(messages.Count("E: Unable to rename"), 1);
    // The link is untouched and the data is still under the partial name.
    char target[64] = {};
    ASSERT_GT(readlink(Path("blocked").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere");
    EXPECT_EQ(ReadFile(Path("blocked.partial")), "new data");
}

TEST_F(StorageTest, CompletingAFileThatNeverReceivedBytesCreatesItEmpty) {
    Messages messages;
    for (const char* extension : {"", ".partial"}) {
        Storage_SetPartialExtension(storage_, extension);
        const std::string name = std::string("d") + std::to_string(Text_Length(extension)) + "/empty";
        EXPECT_EQ(Storage_Close(storage_, Path(name).c_str(), 1), 1);   // the file now stands under its name
        struct stat info {};
        ASSERT_EQ(stat(Path(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_size, 0);
        EXPECT_FALSE(FileExists(Path(name + ".partial")));
    }
    EXPECT_EQ(messages.Count("Rename"), 0);
    // Without the rename flag nothing is created.
    Storage_Close(storage_, Path("untouched").c_str(), 0);
    EXPECT_FALSE(FileExists(Path("untouched")));
}

TEST_F(StorageTest, SlotsAreReusedAndTheLeastRecentlyUsedIsGivenUp) {
    ASSERT_TRUE(Storage_SetSlotCount(storage_, 2));
    EXPECT_EQ(Storage_GetSlotCount(storage_), 2);
    ASSERT_TRUE(Write("a", 0, "aaaa"));
    ASSERT_TRUE(Write("b", 0, "bbbb"));
    EXPECT_EQ(Read("a", 0, 4), "aaaa");   // a is now the most recently used
    ASSERT_TRUE(Write("c", 0, "cccc"));   // b goes
    EXPECT_TRUE(IsOpen("a"));
    EXPECT_FALSE(IsOpen("b"));
    EXPECT_TRUE(IsOpen("c"));
    EXPECT_EQ(Storage_GetOpenCount(storage_), 2);

    // A read of a file open for writing uses that slot; a write to one open for reading
    // opens it again for writing.
    int mode = 0;
    EXPECT_EQ(Read("c", 0, 4), "cccc");
    ASSERT_TRUE(IsOpen("c", &mode));
    EXPECT_EQ(mode, STORAGE_MODE_WRITE);
    EXPECT_EQ(Read("b", 1, 2), "bb");     // a goes
    ASSERT_TRUE(IsOpen("b", &mode));
    EXPECT_EQ(mode, STORAGE_MODE_READ);
    ASSERT_TRUE(Write("b", 4, "B"));
    ASSERT_TRUE(IsOpen("b", &mode));
    EXPECT_EQ(mode, STORAGE_MODE_WRITE);
    EXPECT_EQ(Storage_GetOpenCount(storage_), 2);
    EXPECT_EQ(ReadFile(Path("b")), "bbbbB");

    // Fewer slots close the files of the slots that go.
    ASSERT_TRUE(Storage_SetSlotCount(storage_, 1));
    EXPECT_EQ(Storage_GetOpenCount(storage_), 1);
    ASSERT_TRUE(Storage_SetSlotCount(storage_, 4));
    ASSERT_TRUE(Write("d", 0, "d"));
    EXPECT_EQ(Storage_GetOpenCount(storage_), 2);
    Storage_Print(storage_);
}

TEST_F(StorageTest, NamesAreExact) {
    ASSERT_TRUE(Write("File.txt", 0, "upper"));
    ASSERT_TRUE(Write("file.txt", 0, "lower"));
    EXPECT_EQ(Storage_GetOpenCount(storage_), 2);
    Storage_Close(storage_, Path("File.txt").c_str(), 0);
    Storage_Close(storage_, Path("file.txt").c_str(), 0);
    EXPECT_EQ(ReadFile(Path("File.txt")), "upper");
    EXPECT_EQ(ReadFile(Path("file.txt")), "lower");
}

TEST_F(StorageTest, SixtyFourBitPositions) {
    const int64_t far = (int64_t{5} << 30) + 7;   // past 4 GiB, sparse on disk
    ASSERT_TRUE(Write("big", far, "tail"));
    EXPECT_EQ(Read("big", far, 4), "tail");
    int64_t size = 0;
    ASSERT_TRUE(Storage_GetSize(storage_, Path("big").c_str(), &size));
    EXPECT_EQ(size, far + 4);
    ASSERT_TRUE(Storage_Truncate(storage_, Path("big").c_str(), 0));
}

TEST_F(StorageTest, TruncateAndGetters) {
    // Sizes and times for an open name come from its slot, for a closed one from the disk.
    int64_t size = 0;
    int minutes = 0;
    EXPECT_FALSE(Storage_GetSize(storage_, Path("none").c_str(), &size));
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(Storage_GetModified(storage_, Path("none").c_str(), &minutes));

    ASSERT_TRUE(Write("t", 0, std::string(100, 'x')));
    ASSERT_TRUE(Storage_GetSize(storage_, Path("t").c_str(), &size));
    EXPECT_EQ(size, 100);
    ASSERT_TRUE(Storage_Truncate(storage_, Path("t").c_str(), 40));
    ASSERT_TRUE(Storage_GetSize(storage_, Path("t").c_str(), &size));
    EXPECT_EQ(size, 40);
    ASSERT_TRUE(Storage_GetModified(storage_, Path("t").c_str(), &minutes));
    int openMinutes = minutes;
    EXPECT_GT(openMinutes, 0);
    // Writing after the truncation continues at the right place.
    ASSERT_TRUE(Write("t", 40, "yz"));
    Storage_Close(storage_, Path("t").c_str(), 0);
    ASSERT_TRUE(Storage_GetSize(storage_, Path("t").c_str(), &size));
    EXPECT_EQ(size, 42);
    ASSERT_TRUE(Storage_GetModified(storage_, Path("t").c_str(), &minutes));
    EXPECT_LE(std::abs(minutes - openMinutes), 1);
    EXPECT_EQ(ReadFile(Path("t")), std::string(40, 'x') + "yz");

    // Truncation also extends, and creates a missing file.
    ASSERT_TRUE(Storage_Truncate(storage_, Path("grow").c_str(), 4096));
    Storage_Close(storage_, Path("grow").c_str(), 0);
    EXPECT_EQ(ReadFile(Path("grow")), std::string(4096, '\0'));
}

TEST_F(StorageTest, FailuresAreReportedAndLeaveTheStorageUsable) {
    Messages messages;
    bool ok = true;
    // Reading a missing file, and reading past the end of a file.
    Read("missing", 0, 4, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(messages.Count("E: Unable to open (0) member ("), 1);
    ASSERT_TRUE(Write("short", 0, "abc"));
    Read("short", 1, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(messages.Count("E: Read failed (" + Path("short") + ") (10 / 2)"), 1);
    // The slot is still good: the next read at any position works.
    EXPECT_EQ(Read("short", 0, 3), "abc");

    // A folder where the file should be.
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    EXPECT_FALSE(Write("folder", 0, "x"));
    // Negative positions and oversize lengths fail without touching anything.
    EXPECT_FALSE(Write("short", -1, "x"));
    EXPECT_EQ(messages.Count("E: Unable to seek to position (" + Path("short") + ") (-1)"), 1);
    char byte = 0;
    EXPECT_FALSE(Storage_Read(storage_, Path("short").c_str(), 0, &byte, STORAGE_MAX_TRANSFER + 1));
    EXPECT_FALSE(Storage_Truncate(storage_, Path("short").c_str(), -5));
    EXPECT_EQ(ReadFile(Path("short")), "abc");
    // Zero lengths succeed without creating anything.
    EXPECT_TRUE(Storage_Write(storage_, Path("nothing").c_str(), 0, "", 0));
    EXPECT_FALSE(FileExists(Path("nothing")));
}

}  // namespace
