/*
 * Tests the file layer: open modes with their bit table, retrying an open while another holder
 * keeps an flock, sharing between opens, text line-end translation, 64-bit positions, failure
 * reporting, replacement through a temporary and path helpers. FileTest creates one File per test
 * in a fresh folder, sets umask 022 so created modes are predictable, and captures diagnostic
 * lines so tests can compare them exactly. SizeLimit lowers RLIMIT_FSIZE to make writes stop part
 * way; Holder keeps an flock from a separate open. BeneathTest opens names relative to a Folder
 * and runs twice, once with openat2 and once with the element walk, checking that no name reaches
 * the folder beside root.
 */
#include "runtime/file.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Seconds since start on the steady clock, for the retry timing checks.
double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Entry names in a folder without "." and "..", used to show no temporary file was left; a folder
// that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// Permission bits only; if stat fails the zeroed struct gives 0.
int PermissionsOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 0777);
}

// One File in a fresh folder, with every diagnostic line collected.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With umask 022, files created public come out 0644 and private ones 0600.
        umask(022);
        ASSERT_EQ(File_Create(&file_), 1);
    }
    void TearDown() override { File_Delete(&file_); }
    std::string captured() const { return capture_.text(); }
    std::string Path(const std::string& name) { return dir_.file(name); }
    // On success the count must be the full size; on failure any count is accepted and only the
    // result is returned.
    int Write(const std::string& bytes) {
        int count = -1;
        const int ok = File_Write(file_, bytes.data(), static_cast<int>(bytes.size()), &count);
        EXPECT_EQ(count, ok ? static_cast<int>(bytes.size()) : count);
        return ok;
    }
    // Reads in chunks until a read fails or returns zero bytes; a count of 0 at the end shows the
    // loop stopped at the end of the file and not at an error.
    std::string ReadAll(int chunk = 4096) {
        std::string all;
        std::vector<char> buffer(static_cast<size_t>(chunk));
        int count = 0;
        while (File_Read(file_, buffer.data(), chunk, &count) && count > 0) all.append(buffer.data(), static_cast<size_t>(count));
        EXPECT_EQ(count, 0);
        return all;
    }

    testsupport::DiagnosticCapture capture_;
    TempDir dir_;
    File* file_ = nullptr;
};

// --- Open modes -----------------------------------------------------------------------------

struct ModeCase {
    // Mode bits: 0x1 read, 0x2 write, 0x10 text, 0x20 position at the end, 0x40 and 0x80 the share
    // bits.
    int mode;
    bool exists;         // "hello" is there before the open
    bool opens;
    int64_t position;    // right after the open
    const char* after;   // contents after writing "XY" (null: nothing written)
};

TEST_F(FileTest, ModeTable) {
    const ModeCase cases[] = {
        {0x3, false, true, 0, "XY"},          // read + write creates
        {0x3, true, true, 0, "XYllo"},        // ... and keeps the contents
        {0x2, true, true, 0, "XY"},           // write alone empties
        {0x2, false, true, 0, "XY"},          // ... and creates
        {0x1, false, false, 0, nullptr},      // read alone needs the file
        {0x1, true, true, 0, nullptr},
        {0x41, true, true, 0, nullptr},
        {0xC1, true, true, 0, nullptr},
        {0x23, true, true, 5, "helloXY"},     // position at the end
        {0x21, true, true, 5, nullptr},
        {0x22, true, true, 5, "helloXY"},     // write alone at the end appends, nothing emptied
        {0x32, true, true, 5, "helloXY"},     // the appending text logs
        {0x32, false, true, 0, "XY"},
        {0x12, true, true, 0, "XY"},
    };
    int n = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.exists ? " existing" : " missing"));
        // A new file name for each case (m0, m1, ...) so cases never see each other's contents.
        const std::string path = Path("m" + std::to_string(n++));
        if (c.exists) WriteFile(path, "hello");
        ASSERT_EQ(File_Open(file_, path.c_str(), c.mode), c.opens ? 1 : 0);
        if (!c.opens) {
            EXPECT_FALSE(FileExists(path));
            continue;
        }
        EXPECT_EQ(File_Tell(file_), c.position);
        // The file is emptied only for write without read and without the end bit: 0x12 & 0x23 is
        // 0x2 and gives 0, while 0x22 and 0x32 give 0x22 and keep the 5 bytes.
        EXPECT_EQ(File_GetSize(file_), c.exists && (c.mode & 0x23) != 0x2 ? 5 : 0);
        if (c.after) {
            EXPECT_EQ(Write("XY"), 1);
        }
        // Reading from the start shows what the open and write left, before close flushes it to
        // disk.
        if (c.mode & FILE_READ) {
            ASSERT_EQ(File_Seek(file_, 0, FILE_FROM_START), 1);
            EXPECT_EQ(ReadAll(), c.after ? c.after : "hello");
        }
        EXPECT_EQ(File_Close(file_), 1);
        EXPECT_EQ(ReadFile(path), c.after ? c.after : "hello");
    }
}

TEST_F(FileTest, AppendingLogKeepsEveryOpenAndIgnoresSeeks) {
    const std::string path = Path("log.txt");
    for (const char* line : {"one\n", "two\n"}) {
        // Each open with 0x32 appends: the seek to 0 is ignored, the position equals the file's
        // size after the print, and "\n" is stored as "\r\n".
        ASSERT_EQ(File_Open(file_, path.c_str(), 0x32), 1);
        ASSERT_EQ(File_Seek(file_, 0, FILE_FROM_START), 1);
        ASSERT_EQ(File_Print(file_, "%s", line), 1);
        EXPECT_EQ(File_Tell(file_), static_cast<int64_t>(ReadFile(path).size()));
        ASSERT_EQ(File_Close(file_), 1);
    }
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
}

TEST_F(FileTest, UnknownModeAndSecondOpen) {
    const std::string path = Path("a");
    // Text alone (0x10) and 0 are refused before anything touches the disk.
    EXPECT_EQ(File_Open(file_, path.c_str(), 0x10), 0);
    EXPECT_EQ(File_Open(file_, path.c_str(), 0), 0);
    EXPECT_EQ(captured(), "Unknown mode [16]\nUnknown mode [0]\n");
    EXPECT_FALSE(FileExists(path));

    capture_.clear();
    ASSERT_EQ(File_Open(file_, path.c_str(), 0x3), 1);
    // While the first file is open a second open and a stat are both refused with the same line,
    // and the first stays open.
    EXPECT_EQ(File_Open(file_, "other", 0x3), 0);
    EXPECT_EQ(File_Stat(file_, "other"), 0);
    const std::string line = "Previous file [" + path + "] must be closed before opening [other]\n";
    EXPECT_EQ(captured(), line + line);
    EXPECT_EQ(File_IsOpen(file_), 1);
}

TEST_F(FileTest, CreatedFilesArePublicOrPrivate) {
    // Mode 0x3 creates a public file, 0x2 with FILE_PRIVATE a private one.
    ASSERT_EQ(File_Open(file_, Path("content").c_str(), 0x3), 1);
    File_Close(file_);
    ASSERT_EQ(File_Open(file_, Path("secret").c_str(), 0x2 | FILE_PRIVATE), 1);
    File_Close(file_);
    EXPECT_EQ(PermissionsOf(Path("content")), 0644);
    EXPECT_EQ(PermissionsOf(Path("secret")), 0600);
}

TEST_F(FileTest, OpenForWritingCreatesTheFolderChain) {
    // '\' from settings or the command line is a separator as well.
    const std::string path = Path("a/b\\c/file.txt");
    // Missing folders a, b and c are created for a write; the stored path is given with '/'
    // separators.
    ASSERT_EQ(File_Open(file_, path.c_str(), 0x2), 1);
    EXPECT_EQ(Write("x"), 1);
    File_Close(file_);
    EXPECT_EQ(ReadFile(Path("a/b/c/file.txt")), "x");
    EXPECT_STREQ(File_GetPath(file_), Path("a/b/c/file.txt").c_str());

    // With folder creation off the write open fails and no folder is made.
    File_SetCreateDirectories(file_, 0);
    EXPECT_EQ(File_Open(file_, Path("x/y/file.txt").c_str(), 0x2), 0);
    EXPECT_FALSE(FileExists(Path("x")));
    // Reading never creates folders.
    File_SetCreateDirectories(file_, 1);
    EXPECT_EQ(File_Open(file_, Path("r/file.txt").c_str(), 0x1), 0);
    EXPECT_FALSE(FileExists(Path("r")));
}

TEST_F(FileTest, PathCreateDirectories) {
    // A path with second argument 1 has its last element treated as a file name and not created;
    // the call with third argument 1 is the one whose "Create Dir" line is checked.
    EXPECT_EQ(Path_CreateDirectories(Path("p/q/r").c_str(), 0, 1), 1);
    EXPECT_NE(captured().find("Create Dir = " + Path("p/q/r") + "\n"), std::string::npos);
    EXPECT_EQ(Path_CreateDirectories(Path("p/q/r/").c_str(), 0, 0), 1);   // exists: no error
    EXPECT_EQ(Path_CreateDirectories(Path("s/t/name.txt").c_str(), 1, 0), 1);
    EXPECT_TRUE(FileExists(Path("s/t")));
    EXPECT_FALSE(FileExists(Path("s/t/name.txt")));
    // The root and a bare name in the current folder end the chain.
    EXPECT_EQ(Path_CreateDirectories("/", 0, 0), 1);
    EXPECT_EQ(Path_CreateDirectories("name-only.txt", 1, 0), 1);
    // A file in the way is an error, not an endless walk.
    WriteFile(Path("plain"), "");
    capture_.clear();
    // A plain file in the path fails with ENOTDIR (20, shown in decimal and hex), both when it is
    // a parent and when it is the folder itself.
    EXPECT_EQ(Path_CreateDirectories(Path("plain/sub").c_str(), 0, 0), 0);
    EXPECT_EQ(Path_CreateDirectories(Path("plain").c_str(), 0, 0), 0);
    // Both name the file that is in the way.
    const std::string line = "Unable to create [20:00000014] Dir = " + Path("plain") + "\n";
    EXPECT_EQ(captured(), line + line);
}

// --- Retries ------------------------------------------------------------------------------

// Another process's hold on a file: its own open file description with an flock.
class Holder {
public:
    // A separate open file description, so its flock conflicts with the File's own open even
    // within one process.
    Holder(const std::string& path, int operation) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, operation | LOCK_NB), 0);
    }
    ~Holder() { Release(); }
    // Closing the descriptor drops the flock; calling it twice is harmless since fd_ is set to -1.
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST_F(FileTest, HeldFileIsTriedTwentyTimesAHundredMillisecondsApart) {
    const std::string path = Path("held");
    Holder holder(path, LOCK_EX);
    // Twenty tries 100 ms apart give 19 gaps, so at least 1.9 s minus a small margin; the upper
    // bound only keeps a stuck loop from passing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(File_Open(file_, path.c_str(), 0x3), 0);
    const double seconds = Since(start);
    EXPECT_GE(seconds, 19 * 0.1 - 0.01);
    EXPECT_LT(seconds, 6.0);
    char expected[FILE_PATH_ROOM + 64];
    // The line shows the open flags in hex and EWOULDBLOCK in decimal and hex.
    snprintf(expected, sizeof expected, "Unable to open file [%s][%.8X](%d : %.8X)\n", path.c_str(),
             O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, EWOULDBLOCK, EWOULDBLOCK);
    EXPECT_EQ(captured(), expected);
}

TEST_F(FileTest, HeldFileOpensOnceReleased) {
    const std::string path = Path("held");
    WriteFile(path, "kept");
    Holder holder(path, LOCK_EX);
    // Drops the lock after 350 ms so the open succeeds on a retry after about 0.3 s.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        holder.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(File_Open(file_, path.c_str(), 0x2), 1);
    EXPECT_GE(Since(start), 0.3);
    release.join();
    // The held file was not emptied while another had it; it is now.
    EXPECT_EQ(File_GetSize(file_), 0);
    EXPECT_EQ(captured(), "");
}

TEST_F(FileTest, HeldFileIsNotEmptiedByAFailedOpen) {
    const std::string path = Path("held");
    WriteFile(path, "kept");
    Holder holder(path, LOCK_EX);
    // One attempt, so the open fails at once; the contents must stay.
    File_SetAttempts(file_, 1);
    EXPECT_EQ(File_Open(file_, path.c_str(), 0x2), 0);
    EXPECT_EQ(ReadFile(path), "kept");
}

TEST_F(FileTest, PermanentErrorsFailAtOnce) {
    WriteFile(Path("plain"), "x");
    struct Case {
        std::string path;
        int mode;
        int error;
    } const cases[] = {
        {dir_.path(), 0x1, EISDIR},            // a folder opened for reading
        {dir_.path(), 0x3, EISDIR},
        {Path("missing"), 0x1, ENOENT},
        {Path("plain/below"), 0x2, ENOTDIR},
        {Path("plain/below"), 0x1, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        capture_.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(File_Open(file_, c.path.c_str(), c.mode), 0);
        EXPECT_LT(Since(start), 0.5);   // retried, it would take 1.9 s
        char tail[64];
        snprintf(tail, sizeof tail, "](%d : %.8X)\n", c.error, c.error);
        EXPECT_NE(captured().find(tail), std::string::npos) << captured();
    }
}

struct ShareCase {
    int first, second;
    bool together;
};

TEST_F(FileTest, SharingBetweenOurOwnOpens) {
    // The first open decides what the second may do: 0x40 and 0x80 let others read and write; with
    // no share bit a second open is refused.
    const ShareCase cases[] = {
        {0x41, 0x41, true},    // readers that share reading
        {0x41, 0x3, false},    // a reader that denies writing keeps writers out
        {0x3, 0x41, false},    // a writer that shares nothing keeps readers out
        {0x1, 0x1, false},     // no share bits: exclusive
        {0xC1, 0x3, true},     // both share bits: nothing denied
        {0x3, 0xC1, true},
    };
    const std::string path = Path("shared");
    WriteFile(path, "x");
    File* second = nullptr;
    File_Create(&second);
    // One attempt so refused cases fail without the 1.9 s of retries.
    File_SetAttempts(second, 1);
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        ASSERT_EQ(File_Open(file_, path.c_str(), c.first), 1);
        EXPECT_EQ(File_Open(second, path.c_str(), c.second), c.together ? 1 : 0);
        File_Close(second);
        File_Close(file_);
    }
    File_Delete(&second);
}

// --- Contents -----------------------------------------------------------------------------

TEST_F(FileTest, TextModeTranslatesLineEnds) {
    const std::string path = Path("text.txt");
    // Writing turns each "\n" into "\r\n", so "b\r\n" becomes "b\r\r\n", and a lone "\r" stays;
    // reading turns "\r\n" back into "\n", which gives the original text again.
    const std::string text = "a\nb\r\nc\n\nlone\rcr\n";
    ASSERT_EQ(File_Open(file_, path.c_str(), 0x12), 1);
    EXPECT_EQ(Write(text), 1);
    File_Close(file_);
    EXPECT_EQ(ReadFile(path), "a\r\nb\r\r\nc\r\n\r\nlone\rcr\r\n");
    // Every buffer size, so that pairs split by a buffer's end are read too.
    for (int chunk : {1, 2, 3, 5, 4096}) {
        SCOPED_TRACE(chunk);
        ASSERT_EQ(File_Open(file_, path.c_str(), 0x11), 1);
        EXPECT_EQ(ReadAll(chunk), text);
        File_Close(file_);
    }
    // Binary reads see the bytes on disk.
    ASSERT_EQ(File_Open(file_, path.c_str(), 0x1), 1);
    EXPECT_EQ(ReadAll(), ReadFile(path));
}

TEST_F(FileTest, LongTextWriteCrossesTheTranslationChunks) {
    std::string text;
    // About 3000 pieces, long enough to need several translation chunks, read back in 777-byte
    // pieces.
    for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? "\n" : "line";
    ASSERT_EQ(File_Open(file_, Path("long").c_str(), 0x12), 1);
    EXPECT_EQ(Write(text), 1);
    File_Close(file_);
    ASSERT_EQ(File_Open(file_, Path("long").c_str(), 0x11), 1);
    EXPECT_EQ(ReadAll(777), text);
}

TEST_F(FileTest, ReadAtTheEnd) {
    WriteFile(Path("f"), "abc");
    ASSERT_EQ(File_Open(file_, Path("f").c_str(), 0x1), 1);
    char buffer[8];
    int count = -1;
    EXPECT_EQ(File_Read(file_, buffer, 8, &count), 1);
    EXPECT_EQ(count, 3);
    // At the end a read succeeds with 0 bytes; asking for 0 bytes does the same.
    EXPECT_EQ(File_Read(file_, buffer, 8, &count), 1);   // the end: nothing more, no error
    EXPECT_EQ(count, 0);
    EXPECT_EQ(File_Read(file_, buffer, 0, &count), 1);   // nothing asked
    EXPECT_EQ(count, 0);
    EXPECT_EQ(captured(), "");   // the end of a file is no failure
}

TEST_F(FileTest, MisuseOfAccessIsReported) {
    char buffer[4];
    int count = -1;
    // On a File with nothing open each call fails with its own line; Tell returns -1.
    EXPECT_EQ(File_Read(file_, buffer, 4, &count), 0);
    EXPECT_EQ(File_Write(file_, "x", 1, &count), 0);
    EXPECT_EQ(File_Print(file_, "%d", 1), 0);
    EXPECT_EQ(File_Seek(file_, 0, FILE_FROM_START), 0);
    EXPECT_EQ(File_Tell(file_), -1);
    EXPECT_EQ(File_Flush(file_), 0);
    EXPECT_EQ(captured(),
              "File not opened for read [](0)\nFile not opened for write [](0)\nFile not opened for print [](%d)\n"
              "No file handle is open - cannot seek\nNo file handle is open - cannot tell\n"
              "No file handle is open - cannot flush\n");
    capture_.clear();
    WriteFile(Path("r"), "abc");
    ASSERT_EQ(File_Open(file_, Path("r").c_str(), 0x1), 1);
    // A file opened only for reading refuses a write and keeps its contents.
    EXPECT_EQ(File_Write(file_, "x", 1, &count), 0);
    EXPECT_EQ(captured(), "File not opened for write [" + Path("r") + "](1)\n");
    EXPECT_EQ(ReadFile(Path("r")), "abc");
}

TEST_F(FileTest, SeekTellTruncateBeyondFourGigabytes) {
    // 5 GiB plus 3 needs 64-bit offsets; the file is sparse.
    const int64_t far = (int64_t{5} << 30) + 3;
    ASSERT_EQ(File_Open(file_, Path("sparse").c_str(), 0x3), 1);
    ASSERT_EQ(File_Seek(file_, far, FILE_FROM_START), 1);
    EXPECT_EQ(Write("Z"), 1);
    EXPECT_EQ(File_Tell(file_), far + 1);
    // Seek from the end by -1 lands on the 'Z' just written.
    ASSERT_EQ(File_Seek(file_, -1, FILE_FROM_END), 1);
    EXPECT_EQ(File_Tell(file_), far);
    char c = 0;
    int count = 0;
    EXPECT_EQ(File_Read(file_, &c, 1, &count), 1);
    EXPECT_EQ(c, 'Z');
    ASSERT_EQ(File_Seek(file_, 10, FILE_FROM_START), 1);
    // Truncate cuts at the current position, 10, which Stat then reports as the size.
    EXPECT_EQ(File_Truncate(file_), 1);
    EXPECT_EQ(File_Flush(file_), 1);
    File_Close(file_);
    ASSERT_EQ(File_Stat(file_, Path("sparse").c_str()), 1);
    EXPECT_EQ(File_GetSize(file_), 10);

    ASSERT_EQ(File_Open(file_, Path("sparse").c_str(), 0x3), 1);
    capture_.clear();
    // -11 from the end of a 10-byte file is before the start: the seek fails with EINVAL (22) and
    // the position stays 0.
    EXPECT_EQ(File_Seek(file_, -11, FILE_FROM_END), 0);
    EXPECT_EQ(File_Tell(file_), 0);
    EXPECT_EQ(captured(), "Failed to seek [" + Path("sparse") + "] (2:-11) (22)\n");
}

TEST_F(FileTest, PrintFormatsAndCutsAtTheBuffer) {
    ASSERT_EQ(File_Open(file_, Path("p").c_str(), 0x2), 1);
    EXPECT_EQ(File_Print(file_, "%s=%lld;", "size", 1LL << 40), 1);
    const std::string huge(5000, 'h');
    // A print longer than the buffer keeps FILE_PRINT_BUFFER - 1 characters.
    EXPECT_EQ(File_Print(file_, "%s", huge.c_str()), 1);
    File_Close(file_);
    EXPECT_EQ(ReadFile(Path("p")), "size=1099511627776;" + std::string(FILE_PRINT_BUFFER - 1, 'h'));
}

// A failing disk: a file size limit makes writes stop part way.
class SizeLimit {
public:
    // SIGXFSZ is ignored so that going over the limit makes write fail with EFBIG instead of
    // ending the process.
    explicit SizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back the saved limit and the default signal action.
    ~SizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_DFL);
    }

private:
    rlimit saved_{};
};

TEST_F(FileTest, FailedWriteCountsWhatReachedTheFile) {
    const std::string bytes(100000, 'b');
    ASSERT_EQ(File_Open(file_, Path("w").c_str(), 0x2), 1);
    int count = -1;
    {
        SizeLimit limit(10000);
        // 100000 bytes against a 10000-byte limit: the write fails, but the count and the position
        // show the 10000 that reached the file.
        EXPECT_EQ(File_Write(file_, bytes.data(), static_cast<int>(bytes.size()), &count), 0);
    }
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(File_Tell(file_), 10000);
    char expected[FILE_PATH_ROOM + 64];
    snprintf(expected, sizeof expected, "Failed on File_Write [%s] %d (%d)\n", Path("w").c_str(), 100000, EFBIG);
    EXPECT_EQ(captured(), expected);
}

TEST_F(FileTest, FailedTextWriteCountsTheCallersBytes) {
    // "\n" becomes two bytes on disk: the limit falls inside the third pair.
    ASSERT_EQ(File_Open(file_, Path("t").c_str(), 0x12), 1);
    int count = -1;
    {
        SizeLimit limit(5);
        // With a limit of 5 the disk holds "\r\n\r\n\r": two whole pairs, so the count is 2 of the
        // caller's bytes, not 5.
        EXPECT_EQ(File_Write(file_, "\n\n\n\n", 4, &count), 0);
    }
    EXPECT_EQ(count, 2);
}

// --- Information and names ----------------------------------------------------------------

TEST_F(FileTest, StatAndModifiedMinutes) {
    const std::string path = Path("stamped");
    WriteFile(path, "12345");
    const timespec times[2] = {{600, 0}, {600, 0}};   // 1970-01-01 00:10 UTC
    // Both times are set to 600 seconds after the epoch; File_GetModified is expected to give 1450
    // for it.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(File_Stat(file_, path.c_str()), 1);
    EXPECT_EQ(File_GetModified(file_), 1450);
    EXPECT_EQ(File_GetSize(file_), 5);
    EXPECT_EQ(File_IsDirectory(file_), 0);

    // A trailing separator is ignored, and the folder is reported as a directory.
    EXPECT_EQ(File_Stat(file_, (dir_.path() + "/").c_str()), 1);   // trailing separator ignored
    EXPECT_EQ(File_IsDirectory(file_), 1);
    // Exists on a missing name returns 0 and resets the stored size to 0.
    EXPECT_EQ(File_Exists(file_, Path("nothing").c_str()), 0);
    EXPECT_EQ(File_GetSize(file_), 0);
    EXPECT_EQ(File_Exists(file_, path.c_str()), 1);
}

TEST_F(FileTest, RenameNeverReplacesAnExistingTarget) {
    WriteFile(Path("part"), "new");
    WriteFile(Path("final"), "user's own");
    // Rename refuses an existing target with EEXIST and leaves both files as they were.
    EXPECT_EQ(File_Rename(file_, Path("part").c_str(), Path("final").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("part")), "new");
    EXPECT_EQ(ReadFile(Path("final")), "user's own");
    char expected[2 * FILE_PATH_ROOM];
    snprintf(expected, sizeof expected, "Unable to rename file [%s] to [%s] [%d:%.8X]\n", Path("part").c_str(),
             Path("final").c_str(), EEXIST, EEXIST);
    EXPECT_EQ(captured(), expected);

    EXPECT_EQ(File_Rename(file_, Path("part").c_str(), Path("free").c_str()), 1);
    EXPECT_FALSE(FileExists(Path("part")));
    EXPECT_EQ(ReadFile(Path("free")), "new");
    // Replacing is asked for explicitly.
    EXPECT_EQ(File_Replace(file_, Path("free").c_str(), Path("final").c_str()), 1);
    EXPECT_EQ(ReadFile(Path("final")), "new");
    EXPECT_FALSE(FileExists(Path("free")));
}

TEST_F(FileTest, Erase) {
    WriteFile(Path("f"), "x");
    mkdir(Path("d").c_str(), 0755);
    mkdir(Path("full").c_str(), 0755);
    WriteFile(Path("full/in"), "x");
    EXPECT_EQ(File_Erase(file_, Path("f").c_str()), 1);
    // An empty folder is erased, with or without a trailing separator.
    EXPECT_EQ(File_Erase(file_, (Path("d") + "/").c_str()), 1);
    EXPECT_FALSE(FileExists(Path("f")));
    EXPECT_FALSE(FileExists(Path("d")));
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(File_Erase(file_, Path("f").c_str()), 0);
    // A missing name fails at the info step; a non-empty folder fails with ENOTEMPTY (39).
    EXPECT_EQ(File_Erase(file_, Path("full").c_str()), 0);
    EXPECT_EQ(captured(), "Unable to get info to erase [" + Path("f") + "]\nUnable to erase directory [" +
                             Path("full") + "] [39:00000027]\n");
    // A link goes, never what it points to.
    ASSERT_EQ(symlink(Path("full").c_str(), Path("link").c_str()), 0);
    // The symlink is removed without following it, so the folder and its file remain.
    EXPECT_EQ(File_Erase(file_, Path("link").c_str()), 1);
    EXPECT_TRUE(FileExists(Path("full/in")));
}

TEST_F(FileTest, DeleteClosesAFileLeftOpen) {
    ASSERT_EQ(File_Open(file_, Path("left").c_str(), 0x2), 1);
    // Delete closes the file left open, reports it and sets the pointer to null.
    File_Delete(&file_);
    EXPECT_EQ(file_, nullptr);
    EXPECT_EQ(captured(), "File not properly closed on delete [" + Path("left") + "]\n");
}

TEST_F(FileTest, PathsThatDoNotFitFailWithoutCutting) {
    // Built longer than FILE_PATH_ROOM out of many "d/" folders, so a cut copy would still be a
    // usable path.
    std::string longPath = dir_.path() + "/";
    while (longPath.size() < FILE_PATH_ROOM + 10) longPath += "d/";
    longPath += "file";
    // A cut path would name this shorter file and create its folders.
    const std::string cut = longPath.substr(0, FILE_PATH_ROOM - 1);
    EXPECT_EQ(File_Open(file_, longPath.c_str(), 0x2), 0);
    EXPECT_NE(captured(), "");   // the line itself is too long for the diagnostic buffer
    EXPECT_EQ(Path_CreateDirectories(longPath.c_str(), 1, 0), 0);
    EXPECT_EQ(File_Stat(file_, longPath.c_str()), 0);
    // None of the calls created a folder: the test folder is still empty.
    EXPECT_EQ(Names(dir_.path()).size(), 0u);
    EXPECT_FALSE(FileExists(cut));
}

// --- Crash-safe replacement --------------------------------------------------------------

TEST_F(FileTest, WriteWholeReplacesInOneStep) {
    const std::string path = Path("settings.xml");
    WriteFile(path, "old");
    // Text mode applies here too; the temporary is renamed over the old file, so only settings.xml
    // is left.
    ASSERT_EQ(File_WriteWhole(path.c_str(), "<a>\n</a>\n", 9, FILE_WRITE | FILE_TEXT), 1);
    EXPECT_EQ(ReadFile(path), "<a>\r\n</a>\r\n");
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"settings.xml"});
    EXPECT_EQ(PermissionsOf(path), 0644);
    // Private files, and a new file in a missing folder.
    ASSERT_EQ(File_WriteWhole(Path("cfg/registry").c_str(), "UM=1\n", 5, FILE_WRITE | FILE_PRIVATE), 1);
    EXPECT_EQ(ReadFile(Path("cfg/registry")), "UM=1\n");
    EXPECT_EQ(PermissionsOf(Path("cfg/registry")), 0600);
    // A file the user restricted stays restricted.
    chmod(path.c_str(), 0640);
    // The existing file's mode 0640 is carried over to the replacement.
    ASSERT_EQ(File_WriteWhole(path.c_str(), "x", 1, FILE_WRITE), 1);
    EXPECT_EQ(PermissionsOf(path), 0640);
}

TEST_F(FileTest, FailedReplacementKeepsTheOldFile) {
    const std::string path = Path("accel.kick");
    WriteFile(path, "old contents");
    const std::string bytes(100000, 'n');
    {
        SizeLimit limit(4096);
        // The 4096-byte limit makes the temporary's write fail: the old file stays and the
        // temporary is removed.
        EXPECT_EQ(File_WriteWhole(path.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()), FILE_WRITE), 0);
    }
    EXPECT_EQ(ReadFile(path), "old contents");
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"accel.kick"});   // no temporary left
}

TEST_F(FileTest, ReplacementWithoutCommitIsAbandoned) {
    const std::string path = Path("doc.xml");
    WriteFile(path, "old");
    // Writing goes to a temporary; the target keeps its old text until commit.
    ASSERT_EQ(File_OpenReplacing(file_, path.c_str(), 0x12), 1);
    ASSERT_EQ(File_Print(file_, "half of a new document"), 1);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(File_Close(file_), 1);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"doc.xml"});
    // Close without commit drops the temporary, and a commit with nothing open returns 0.
    EXPECT_EQ(File_Commit(file_), 0);

    ASSERT_EQ(File_OpenReplacing(file_, path.c_str(), 0x12), 1);
    ASSERT_EQ(File_Print(file_, "<new/>\n"), 1);
    // Commit puts the new file in place and closes the File.
    EXPECT_EQ(File_Commit(file_), 1);
    EXPECT_EQ(File_IsOpen(file_), 0);
    EXPECT_EQ(ReadFile(path), "<new/>\r\n");
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"doc.xml"});
}

// --- Path helpers -------------------------------------------------------------------------

struct NormaliseCase {
    const char* in;
    int trailing;
    const char* out;
};

TEST(PathTest, Normalise) {
    // Turns '\' into '/', drops "." and repeated separators and folds "x/.." pairs; leading ".."
    // stay on relative paths, while ".." at the root is dropped; a path that folds to nothing
    // becomes "."; the last argument adds or removes a trailing '/'.
    const NormaliseCase cases[] = {
        {"a/b/../c", 1, "a/c/"},
        {"a\\b\\..\\c", 0, "a/c"},
        {".\\a", 0, "a"},
        {"./a/.", 1, "a/"},
        {"a.\\b", 0, "a./b"},          // a name ending in '.' is a name
        {"..b/c../...", 0, "..b/c../..."},
        {"../a", 0, "../a"},           // a relative path may go up
        {"../../a/..", 0, "../.."},
        {"a/../..", 0, ".."},
        {"a/./../b", 0, "b"},
        {"a/..", 0, "."},
        {"a/..", 1, "./"},
        {"a//b", 0, "a/b"},
        {"a\\\\b\\", 0, "a/b"},
        {"/..", 0, "/"},
        {"/a/../../b", 1, "/b/"},
        {"/", 0, "/"},
        {"/", 1, "/"},
        {"a/b/", 0, "a/b"},
        {"", 1, ""},
        {"C:\\data\\..\\x", 0, "C:/x"},
    };
    for (const NormaliseCase& c : cases) {
        char path[64];
        snprintf(path, sizeof path, "%s", c.in);
        EXPECT_EQ(Path_Normalise(path, sizeof path, c.trailing), 1) << c.in;
        EXPECT_STREQ(path, c.out) << c.in << " trailing " << c.trailing;
    }
}

TEST(PathTest, NormaliseWithinRoom) {
    char full[4] = "abc";
    // "abc/" needs 5 bytes but room is 4: the call fails and the text is unchanged.
    EXPECT_EQ(Path_Normalise(full, sizeof full, 1), 0);   // "abc/" needs 5
    EXPECT_STREQ(full, "abc");
    char folds[6] = "a/./b";
    // Folding first shortens "a/./b" to "a/b", so "a/b/" fits in 6.
    EXPECT_EQ(Path_Normalise(folds, sizeof folds, 1), 1);
    EXPECT_STREQ(folds, "a/b/");
}

struct FileNameCase {
    const char* path;
    int withoutExtension;
    const char* name;
};

TEST(PathTest, FileName) {
    // The last element after '/' or '\'; the extension removed is from the last dot of that
    // element only, and a leading dot is part of the name.
    const FileNameCase cases[] = {
        {"a/b/c.txt", 0, "c.txt"},
        {"a/b/c.txt", 1, "c"},
        {"a\\b\\c.tar.gz", 1, "c.tar"},
        {"plain", 1, "plain"},
        {"a.d/plain", 1, "plain"},          // a dot in a folder is no extension
        {".hidden", 1, ".hidden"},
        {"folder/", 0, ""},
        {"Movie: Part 2.mkv", 1, "Movie: Part 2"},   // ':' is a name character here
        {"", 0, ""},
    };
    for (const FileNameCase& c : cases) {
        char name[32] = "junk";
        EXPECT_EQ(Path_FileName(c.path, name, sizeof name, c.withoutExtension), 1) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char small[5] = "junk";
    // "name.txt" needs 9 bytes of the 5: the call fails and leaves an empty string; without its
    // extension "name" fits.
    EXPECT_EQ(Path_FileName("dir/name.txt", small, sizeof small, 0), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(Path_FileName("dir/name.txt", small, sizeof small, 1), 1);
    EXPECT_STREQ(small, "name");
}

}  // namespace

// --- Names beneath a folder ---------------------------------------------------------------

namespace {

// A save folder "root" beside a folder "outside" that must never be read, written or removed
// through a name beneath root. Run with openat2 and with the element walk of older kernels.
class BeneathTest : public ::testing::TestWithParam<bool> {
protected:
    // True runs the element walk only, false lets openat2 be used; root and outside sit side by
    // side, with a known file in outside.
    void SetUp() override {
        Folder_SetWalkOnly(GetParam() ? 1 : 0);
        mkdir(dir_.file("root").c_str(), 0755);
        mkdir(dir_.file("outside").c_str(), 0755);
        WriteFile(dir_.file("outside/secret"), "secret");
        File_Create(&file_);
        Folder_Create(&folder_, dir_.file("root").c_str());
    }
    // The walk setting is put back so other tests get the default.
    void TearDown() override {
        File_Close(file_);
        File_Delete(&file_);
        Folder_Delete(&folder_);
        Folder_SetWalkOnly(0);
    }
    // Creates a symlink inside root; target is taken as given, relative or absolute.
    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), dir_.file("root/" + name).c_str()), 0);
    }
    // Outside is exactly as the test made it.
    void ExpectOutsideUntouched() {
        // Checks both the file's contents and that no name was added in outside.
        EXPECT_EQ(ReadFile(dir_.file("outside/secret")), "secret");
        EXPECT_EQ(Names(dir_.file("outside")), std::vector<std::string>{"secret"});
    }
    bool walkOnly() const { return GetParam(); }
    TempDir dir_;
    testsupport::DiagnosticCapture capture_;
    File* file_ = nullptr;
    Folder* folder_ = nullptr;
};

}  // namespace

TEST_P(BeneathTest, LinksLeadingOutAreNeverFollowed) {
    // Links out of root: to a file, to a folder, to a missing file and to an absolute folder.
    Link("../outside/secret", "member");
    Link("../outside", "sub");
    Link("../outside/new", "dangling");
    Link(dir_.file("outside"), "absolute");
    struct Case {
        const char* name;
        int mode;
    } const cases[] = {
        {"member", FILE_READ}, {"member", FILE_READ | FILE_WRITE}, {"member", FILE_WRITE},
        {"sub/secret", FILE_READ}, {"sub/secret", FILE_READ | FILE_WRITE}, {"sub/new", FILE_READ | FILE_WRITE},
        {"sub/deeper/new", FILE_READ | FILE_WRITE}, {"dangling", FILE_READ | FILE_WRITE},
        {"absolute/secret", FILE_READ}, {"absolute/x/y", FILE_READ | FILE_WRITE},
    };
    for (const Case& c : cases) {
        // Each of these fails with EXDEV, whether for reading, writing or creating, and stat fails
        // too.
        EXPECT_EQ(File_OpenIn(file_, folder_, c.name, c.mode), 0) << c.name;
        EXPECT_EQ(File_GetError(file_), EXDEV) << c.name;
        File_Close(file_);
        EXPECT_EQ(File_StatIn(file_, folder_, c.name), 0) << c.name;
        // A link in the folder may be renamed itself; a name behind one may not.
        if (std::strchr(c.name, '/')) {
            EXPECT_EQ(File_RenameIn(file_, folder_, c.name, "taken"), 0) << c.name;
        }
    }
    EXPECT_EQ(File_RenameIn(file_, folder_, "sub/secret", "moved"), 0);
    EXPECT_EQ(File_EraseIn(file_, folder_, "sub/secret"), 0);
    EXPECT_EQ(File_GetError(file_), EXDEV);
    // The link itself may go; what it leads to stays.
    EXPECT_EQ(File_EraseIn(file_, folder_, "sub"), 1);
    ExpectOutsideUntouched();
    EXPECT_FALSE(FileExists(dir_.file("root/taken")));
}

TEST_P(BeneathTest, NamesThatClimbOrStartAtTheRootAreRefused) {
    // Names that climb out, absolute names, ".." and the empty name are all refused.
    for (const char* name : {"../outside/secret", "a/../../outside/secret", "/etc/passwd", "..", ""}) {
        EXPECT_EQ(File_OpenIn(file_, folder_, name, FILE_READ | FILE_WRITE), 0) << name;
        EXPECT_EQ(File_StatIn(file_, folder_, name), 0) << name;
    }
    ExpectOutsideUntouched();
}

TEST_P(BeneathTest, OrdinaryNamesWorkAndLinksInsideMayBeFollowed) {
    // Missing folders a and b inside root are created for a write.
    ASSERT_EQ(File_OpenIn(file_, folder_, "a/b/c.bin", FILE_READ | FILE_WRITE), 1);
    int count = 0;
    ASSERT_EQ(File_Write(file_, "data", 4, &count), 1);
    File_Close(file_);
    EXPECT_EQ(ReadFile(dir_.file("root/a/b/c.bin")), "data");
    ASSERT_EQ(File_StatIn(file_, folder_, "a/b/c.bin"), 1);
    EXPECT_EQ(File_GetSize(file_), 4);
    // '\' is a separator here as well.
    ASSERT_EQ(File_StatIn(file_, folder_, "a\\b"), 1);
    EXPECT_EQ(File_IsDirectory(file_), 1);
    ASSERT_EQ(File_RenameIn(file_, folder_, "a/b/c.bin", "a/d.bin"), 1);
    WriteFile(dir_.file("root/a/e.bin"), "e");
    // RenameIn does not overwrite an existing target.
    EXPECT_EQ(File_RenameIn(file_, folder_, "a/d.bin", "a/e.bin"), 0);   // never replaces
    EXPECT_EQ(ReadFile(dir_.file("root/a/e.bin")), "e");
    // A link that stays beside its name: followed with openat2, refused by the plain walk.
    Link("d.bin", "a/same");
    // A link inside root to a name beside it: openat2 follows it, while the plain walk refuses any
    // link.
    EXPECT_EQ(File_OpenIn(file_, folder_, "a/same", FILE_READ), walkOnly() ? 0 : 1);
    File_Close(file_);
    EXPECT_EQ(File_EraseIn(file_, folder_, "a/d.bin"), 1);
    // Erasing the empty folder a/b works.
    EXPECT_EQ(File_EraseIn(file_, folder_, "a/b"), 1);
    EXPECT_FALSE(FileExists(dir_.file("root/a/b")));
}

TEST_P(BeneathTest, TheSaveFolderItselfMayBeALink) {
    ASSERT_EQ(symlink(dir_.file("root").c_str(), dir_.file("chosen").c_str()), 0);
    Folder* chosen = nullptr;
    // The save folder may itself be a link; its path keeps the name given, with a trailing '/'.
    ASSERT_EQ(Folder_Create(&chosen, dir_.file("chosen").c_str()), 1);
    EXPECT_EQ(Folder_GetPath(chosen), dir_.file("chosen") + "/");
    ASSERT_EQ(File_OpenIn(file_, chosen, "f", FILE_READ | FILE_WRITE), 1);
    File_Close(file_);
    EXPECT_TRUE(FileExists(dir_.file("root/f")));
    Folder_Delete(&chosen);
    // A missing folder is made when a write asks for it.
    Folder* fresh = nullptr;
    Folder_Create(&fresh, dir_.file("new/save").c_str());
    // Stat under a folder that does not exist fails with ENOENT, and a write open then creates it.
    EXPECT_EQ(File_StatIn(file_, fresh, "x"), 0);
    EXPECT_EQ(File_GetError(file_), ENOENT);
    ASSERT_EQ(File_OpenIn(file_, fresh, "x", FILE_READ | FILE_WRITE), 1);
    File_Close(file_);
    EXPECT_TRUE(FileExists(dir_.file("new/save/x")));
    Folder_Delete(&fresh);
}

// The check is the open itself: a folder that was real when looked at and is a link by the
// time of the open is still refused.
TEST_P(BeneathTest, ALinkSwappedInAfterACheckIsRefusedByTheOpen) {
    mkdir(dir_.file("root/sub").c_str(), 0755);
    WriteFile(dir_.file("root/sub/f"), "inside");
    // The stat passes while sub is a real folder; sub is then replaced by a link to outside, and
    // the open must refuse it.
    ASSERT_EQ(File_StatIn(file_, folder_, "sub/f"), 1);
    ASSERT_EQ(rename(dir_.file("root/sub").c_str(), dir_.file("root/old").c_str()), 0);
    Link("../outside", "sub");
    EXPECT_EQ(File_OpenIn(file_, folder_, "sub/f", FILE_READ | FILE_WRITE), 0);
    EXPECT_EQ(File_GetError(file_), EXDEV);
    ExpectOutsideUntouched();
}

// Names the two runs Openat2 and Walk after the parameter.
INSTANTIATE_TEST_SUITE_P(Kernel, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });
