// Files and paths on Linux descriptors.
//
// Reads and writes go through pread/pwrite at a position kept in the object, so a seek is
// only a store and every 16 KB slice costs one system call. Appending files (write-only with
// FILE_END) use O_APPEND and plain write. Sharing modes become advisory flock locks, which
// our own processes respect; a conflict is retried like a busy file.
#include "runtime/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// These texts are the class tags given to MEMORY_NEW and checked by CORE_CHECK_CLASS for File and
// Folder objects.
extern const char FileClass[] = "file";
extern const char FolderClass[] = "folder";
static const char* const kCoreSource = FileClass;

// position is the only file offset reads and writes use; the descriptor's own offset matters only
// in append mode. descriptor is -1 whenever isOpen is 0. path holds the system form of the last
// path given and is what File_GetPath returns. temporary is non-empty only while a replacing open
// is uncommitted.
struct File {
    ClassHandle classHandle;
    int reportErrors;
    int attempts;
    int createDirectories;
    int isOpen;
    int descriptor;
    int mode;
    int append;          // O_APPEND: writes go to the end whatever the position
    int replacing;       // opened by File_OpenReplacing, not yet committed
    int isDirectory;
    int lastError;       // errno of the last failed open, stat, erase or rename
    int64_t position;
    int64_t size;
    int64_t modified;    // seconds since 1970 (UTC)
    char* printBuffer;
    char path[FILE_PATH_ROOM];
    char temporary[FILE_PATH_ROOM];
};
CORE_TAG_FIRST(File);

struct Folder {
    ClassHandle classHandle;
    int descriptor;      // O_PATH descriptor of the resolved folder; -1 until opened
    char path[FILE_PATH_ROOM];
};
CORE_TAG_FIRST(Folder);

namespace {

constexpr int kReadWrite = FILE_READ | FILE_WRITE;
// expanded in WriteBytes is twice this size, so a chunk made entirely of '\n' (4096 bytes becoming
// 8192) still fits.
constexpr int kTextChunk = 4096;   // caller's bytes per translated write

// This counter is mixed into temporary names so that two replacing opens in one process within the
// same clock tick still differ.
std::atomic<unsigned> g_temporaryCounter{0};

// The path as the system takes it: every '\' read as '/'. 0 (errno set) when empty or too
// long for room; never a cut path.
int SystemPath(const char* path, char* out, int room) {
    // room counts the terminator. With room 4, "abc" fits, while "abcd" fails when i reaches 3,
    // because 3 + 1 >= 4.
    int i = 0;
    for (; path[i]; ++i) {
        if (i + 1 >= room) {
            out[0] = 0;
            errno = ENAMETOOLONG;
            return 0;
        }
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = 0;
    if (i == 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

// The n > 1 test keeps a lone "/" so the root is never emptied.
void StripTrailingSeparators(char* path) {
    int n = Text_Length(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = 0;
}

// Another holder has the file for now: worth another attempt.
bool Transient(int error) {
    return error == EBUSY || error == ETXTBSY || error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int OpenFlags(int mode) {
    // O_NONBLOCK is removed again in OpenOnce once the file is known to be a regular file or a
    // device.
    int flags = O_CLOEXEC | O_NONBLOCK;   // a FIFO must not hang the open; cleared afterwards
    switch (mode & kReadWrite) {
        // Read-write and write-only opens create a missing file; read-only never does. Only
        // write-only with FILE_END appends.
        case kReadWrite: flags |= O_RDWR | O_CREAT; break;
        case FILE_WRITE: flags |= O_WRONLY | O_CREAT | ((mode & FILE_END) ? O_APPEND : 0); break;
        default: flags |= O_RDONLY; break;
    }
    return flags;
}

// The open mode is still masked by the process umask, which is why File_OpenReplacing calls fchmod
// to carry over old permissions.
mode_t Permissions(int mode) { return (mode & FILE_PRIVATE) ? 0600 : 0644; }

// 0: no lock; LOCK_SH: only readers that share reading may join; LOCK_EX: nobody.
int LockOperation(int mode) {
    // Two read-only opens that both share reading take LOCK_SH and coexist. A writer that shares
    // only reading still takes LOCK_EX, which excludes even those readers.
    const int share = mode & (FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (share == (FILE_SHARE_READ | FILE_SHARE_WRITE)) return 0;
    if (share == FILE_SHARE_READ && (mode & kReadWrite) == FILE_READ) return LOCK_SH;
    return LOCK_EX;
}

// --- Names beneath a folder ---------------------------------------------------------------

// 0 unknown, 1 openat2 works, -1 the kernel lacks it (or tests asked for the walk).
std::atomic<int> g_openat2{0};

// Callers pass one path element at a time. openat2 refuses absolute names, ".." and links leading
// out of dirfd, but follows links that stay beneath it. The fallback instead refuses any link at
// all, so results can differ between the two paths.
int OpenBeneath(int dirfd, const char* name, int flags, mode_t permissions) {
    // After one ENOSYS the flag is -1 and every later call goes straight to the openat walk.
    if (g_openat2.load(std::memory_order_relaxed) >= 0) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? permissions : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
            if (fd >= 0) {
                g_openat2.store(1, std::memory_order_relaxed);
                return static_cast<int>(fd);
            }
            if (errno == EAGAIN || errno == EINTR) continue;   // a rename raced the lookup
            if (errno != ENOSYS) return -1;
            // ENOSYS is remembered process-wide, so the openat2 call is not retried for this or
            // later names.
            g_openat2.store(-1, std::memory_order_relaxed);
            break;
        }
    }
    // No link is followed: one that stands where a name should be is refused as leaving.
    const int fd = openat(dirfd, name, flags | O_NOFOLLOW, permissions);
    struct stat info;
    if (fd >= 0) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
        if (!(flags & O_PATH) || fstat(fd, &info) != 0 || !S_ISLNK(info.st_mode)) return fd;
        close(fd);
        errno = EXDEV;
        return -1;
    }
    const int error = errno;
    // ELOOP or ENOTDIR becomes EXDEV only when fstatat confirms the name is a link. File_ErrorText
    // then explains it as leaving the folder; other causes keep their own errno.
    if ((error == ELOOP || error == ENOTDIR) && fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
        errno = EXDEV;
    } else {
        errno = error;
    }
    return -1;
}

// The element after the last '/' of a relative name made by SystemPath.
struct SplitName {
    // last points into work, so a copied SplitName would still point into the original's buffer.
    char work[FILE_PATH_ROOM];
    const char* last;
};

// A name beneath a folder: relative, no "..", not empty. 0 with errno otherwise.
int SplitRelative(const char* name, SplitName* split) {
    // "a/b/c.txt" leaves last at "c.txt". "/x" and "a/../b" give EXDEV. "a/." gives EINVAL. ""
    // gives ENOENT from SystemPath. "a/" is first stripped to "a".
    if (!SystemPath(name, split->work, FILE_PATH_ROOM)) return 0;
    StripTrailingSeparators(split->work);
    char* w = split->work;
    if (w[0] == '/') {
        errno = EXDEV;
        return 0;
    }
    split->last = w;
    for (char* p = w;; ++p) {
        if (*p != '/' && *p) continue;
        const char* element = split->last;
        if (p - element == 2 && element[0] == '.' && element[1] == '.') {
            errno = EXDEV;
            return 0;
        }
        if (!*p) break;
        split->last = p + 1;
    }
    if (!split->last[0] || (split->last[0] == '.' && !split->last[1])) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}

// The folder that holds the last element of split, walked beneath folder from its start;
// missing folders are made with create. A descriptor the caller closes, or -1 with errno.
int OpenParent(Folder* folder, SplitName* split, bool create) {
    // The folder descriptor is opened on first use and created when create is set.
    if (!Folder_Open(folder, create ? 1 : 0)) return -1;
    // A duplicate is walked so the loop can close each level freely while folder->descriptor stays
    // open for later calls.
    int current = fcntl(folder->descriptor, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return -1;
    // Each '/' before last is set to 0 for the open and put back on success and failure alike, so
    // split->work is whole again on return.
    for (char* element = split->work; element != split->last;) {
        char* end = element;
        while (*end != '/') ++end;
        *end = 0;
        int next = -1;
        // An empty element, as between the two slashes of "a//b", keeps the current level.
        if (element != end) {
            next = OpenBeneath(current, element, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            if (next < 0 && errno == ENOENT && create) {
                // EEXIST is accepted because the folder may have been made between the failed open
                // and mkdirat. The reopen with O_DIRECTORY still refuses a non-folder or a link.
                if (mkdirat(current, element, 0755) != 0 && errno != EEXIST) {
                    const int error = errno;
                    *end = '/';
                    close(current);
                    errno = error;
                    return -1;
                }
                next = OpenBeneath(current, element, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            }
        }
        // errno is saved here because the close below may overwrite it.
        const int error = errno;
        *end = '/';
        if (element != end) {
            // The previous level is closed whether or not the next one opened, so at most one walk
            // descriptor is ever held.
            close(current);
            if (next < 0) {
                errno = error;
                return -1;
            }
            current = next;
        }
        element = end + 1;
    }
    return current;
}

// One attempt: open, check the kind, lock, empty. The descriptor or -1 with errno. With a
// folder descriptor the path is a last element opened beneath it.
int OpenOnce(int dirfd, const char* path, int mode, int flags, struct stat* info) {
    // A negative dirfd means a plain open of a full path, which follows links anywhere along it.
    const int fd = dirfd >= 0 ? OpenBeneath(dirfd, path, flags, Permissions(mode)) : open(path, flags, Permissions(mode));
    if (fd < 0) return -1;
    int error = 0;
    if (fstat(fd, info) != 0) {
        error = errno;
    } else if (S_ISDIR(info->st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(info->st_mode) && !S_ISCHR(info->st_mode)) {
        error = ENXIO;   // FIFOs and sockets are no files to store in
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    const int lock = LockOperation(mode);
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. Transient counts that as retryable,
    // so the open loops in File_Open and File_OpenIn wait and try again.
    if (!error && lock && flock(fd, lock | LOCK_NB) != 0) {
        // A file system without locks opens unlocked, as if sharing were ignored.
        if (errno == EWOULDBLOCK || errno == EINTR) error = errno;
    }
    // Emptied only once the lock is ours, never under another holder.
    if (!error && (mode & kReadWrite) == FILE_WRITE && !(mode & FILE_END) && S_ISREG(info->st_mode)) {
        // Only write-only opens without FILE_END are emptied; read-write and appending opens keep
        // the contents, and devices are never truncated.
        if (ftruncate(fd, 0) != 0) error = errno;
        else info->st_size = 0;
    }
    // Every failure after the open closes the descriptor and restores errno, so callers see the
    // real cause rather than close's result.
    if (error) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// modified keeps whole seconds only; the nanoseconds are dropped.
void SetInformation(File* file, const struct stat& info) {
    file->size = info.st_size;
    file->modified = info.st_mtim.tv_sec;
    file->isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
}

void ClearInformation(File* file) {
    file->size = 0;
    file->modified = 0;
    file->isDirectory = 0;
}

// All of length bytes at the position (or appended); 0 with errno on failure, done holds
// what reached the file.
int WriteAll(File* file, const char* bytes, int64_t length, int64_t* done) {
    *done = 0;
    // Short writes are continued until every byte is written. A write of 0 bytes becomes EIO so
    // the loop cannot spin forever.
    while (*done < length) {
        const size_t want = static_cast<size_t>(length - *done);
        const ssize_t n = file->append ? write(file->descriptor, bytes + *done, want)
                                       : pwrite(file->descriptor, bytes + *done, want, file->position);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) {
            errno = EIO;
            return 0;
        }
        *done += n;
        // In append mode, position is brought up to date by WriteBytes from the descriptor's
        // offset after all writes.
        if (!file->append) file->position += n;
    }
    return 1;
}

// Writes the caller's bytes, text translated when asked; count is in the caller's bytes.
int WriteBytes(File* file, const char* bytes, int length, int* count) {
    *count = 0;
    int ok = 1;
    int64_t written = 0;
    // Binary mode passes the bytes through unchanged in one WriteAll.
    if (!(file->mode & FILE_TEXT)) {
        ok = WriteAll(file, bytes, length, &written);
        *count = static_cast<int>(written);
    } else {
        char expanded[2 * kTextChunk];
        for (int start = 0; start < length && ok;) {
            const int take = length - start < kTextChunk ? length - start : kTextChunk;
            int out = 0;
            for (int i = 0; i < take; ++i) {
                // Each '\n' is preceded by '\r'. A '\r' already there is kept, so "\r\n" from the
                // caller is written as "\r\r\n".
                if (bytes[start + i] == '\n') expanded[out++] = '\r';
                expanded[out++] = bytes[start + i];
            }
            ok = WriteAll(file, expanded, out, &written);
            if (ok) {
                *count += take;
            } else {
                // Count only the caller's bytes whose whole translation reached the file.
                int64_t used = 0;
                for (int i = 0; i < take; ++i) {
                    used += bytes[start + i] == '\n' ? 2 : 1;
                    if (used > written) break;
                    ++*count;
                }
            }
            start += take;
        }
    }
    // errno is kept across lseek so the caller reports the write's error.
    const int error = errno;
    if (file->append) {
        // After an append the descriptor's offset is the end of the file, so File_Tell reports
        // where the data went.
        const off_t end = lseek(file->descriptor, 0, SEEK_CUR);
        if (end >= 0) file->position = end;
    }
    errno = error;
    return ok;
}

// Used both by a close without commit and by a failed commit; the target name is never touched
// here.
void RemoveTemporary(File* file) {
    if (file->temporary[0]) unlink(file->temporary);
    file->temporary[0] = 0;
    file->replacing = 0;
}

// Makes the rename of a name in this folder durable; a failure only weakens durability.
void SyncFolderOf(const char* path) {
    // "a/b" syncs "a", "b" syncs ".", and "/b" syncs "/".
    char folder[FILE_PATH_ROOM];
    if (!Text_Copy(folder, path, FILE_PATH_ROOM)) return;
    char* slash = const_cast<char*>(Text_FindLastChar(folder, '/'));
    if (!slash) Text_Copy(folder, ".", FILE_PATH_ROOM);
    else if (slash == folder) folder[1] = 0;
    else *slash = 0;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // fsync on the folder makes the changed entry persist; its result is ignored.
    fsync(fd);
    close(fd);
}

// No target is ever replaced: renameat2 when the file system has it, else a hard link (which
// fails on an existing name) and the unlink of the old name.
int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    // RENAME_NOREPLACE refuses an existing target with EEXIST in a single step.
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 1;
    // Only errors meaning the flag or call is unsupported fall back; any other error is final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return 0;
    // linkat fails with EEXIST on an existing name, keeping the no-replace rule. The old name is
    // then unlinked.
    if (linkat(fromDir, from, toDir, to, 0) == 0) {
        if (unlinkat(fromDir, from, 0) == 0) return 1;
        const int error = errno;
        // If the old name cannot be removed, the new link is undone so the file is left under its
        // old name only.
        unlinkat(toDir, to, 0);
        errno = error;
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return 0;
    // No hard links here (a folder, or a file system without them): check, then rename.
    struct stat info;
    // fstatat does not follow links, so even a dangling link at the target counts as existing.
    if (fstatat(toDir, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return 0;
    }
    return renameat(fromDir, from, toDir, to) == 0 ? 1 : 0;
}

// Opening needs a closed object: otherwise says so.
bool StillOpen(const File* file, const char* path) {
    if (!file->isOpen) return false;
    Debug_Print("Previous file [%s] must be closed before opening [%s]\n", file->path, path);
    return true;
}

// A closed file and a mode with some access: the object is cleared for the open.
bool ReadyToOpen(File* file, const char* path, int mode) {
    if (StillOpen(file, path)) return false;
    // The mode must contain FILE_READ or FILE_WRITE; sharing and text flags alone are refused.
    if (!(mode & kReadWrite)) {
        Debug_Print("Unknown mode [%d]\n", mode);
        return false;
    }
    // Clearing first means a failed open leaves size, modified and isDirectory at zero.
    ClearInformation(file);
    return true;
}

// The object takes an opened descriptor.
int Adopt(File* file, int fd, int mode, int flags, const struct stat& info) {
    file->descriptor = fd;
    file->isOpen = 1;
    file->mode = mode;
    file->append = (flags & O_APPEND) ? 1 : 0;
    // With FILE_END, a read-write file starts at its size as it was at open time. Appending files
    // ignore position for writes.
    file->position = (mode & FILE_END) ? info.st_size : 0;
    file->lastError = 0;
    SetInformation(file, info);
    return 1;
}

void ReportOpenFailure(const char* path, int flags, int error) {
    Debug_Print("Unable to open file [%s][%.8X](%d : %.8X)\n", path, static_cast<unsigned>(flags), error,
                static_cast<unsigned>(error));
}

// Reads and writes need the file open with that access (FILE_READ or FILE_WRITE).
bool OpenFor(const File* file, int access, const char* verb) {
    // A read-write file passes both checks, since its mode has both access bits.
    if (file->isOpen && (file->mode & access)) return true;
    Debug_Print("File not opened for %s [%s](%d)\n", verb, file->path, file->mode);
    return false;
}

int CreateOne(const char* path, int verbose) {
    if (mkdir(path, 0755) == 0) {
        if (verbose) Debug_Print("Create Dir = %s\n", path);
        return 1;
    }
    const int error = errno;
    struct stat info;
    // A folder that already exists, or was made by someone else meanwhile, counts as success.
    // EEXIST on a non-folder is reported as ENOTDIR.
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return 1;
    const int shown = error == EEXIST ? ENOTDIR : error;
    Debug_Print("Unable to create [%d:%.8X] Dir = %s\n", shown, static_cast<unsigned>(shown), path);
    return 0;
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int File_Create(File** file) noexcept {
    CORE_CHECK_POINTER(file);
    File* f = MEMORY_NEW(File, FileClass);
    // By default an open is tried FILE_OPEN_ATTEMPTS times and may create missing parent folders
    // for writing.
    f->attempts = FILE_OPEN_ATTEMPTS;
    f->createDirectories = 1;
    f->descriptor = -1;
    *file = f;
    return 1;
}

void File_Delete(File** file) noexcept {
    CORE_CHECK_POINTER(file);
    File* f = *file;
    if (!f) return;
    CORE_CHECK_CLASS(f, FileClass);
    if (f->isOpen) {
        Debug_Print("File not properly closed on delete [%s]\n", f->path);
        // Deleting an open file closes it with a warning, and also drops any uncommitted
        // temporary.
        File_Close(f);
    }
    if (f->printBuffer) MEMORY_FREE(f->printBuffer, FILE_PRINT_BUFFER);
    f->classHandle = nullptr;
    MEMORY_FREE(f, sizeof(File));
    *file = nullptr;
}

void File_SetAttempts(File* file, int attempts) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    // Values below 1 become 1, so an open always makes at least one attempt.
    file->attempts = attempts < 1 ? 1 : attempts;
}

void File_SetCreateDirectories(File* file, int on) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    file->createDirectories = on ? 1 : 0;
}

void File_SetReportErrors(File* file, int on) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    file->reportErrors = on ? 1 : 0;
}

// --- Opening and closing ------------------------------------------------------------------

int File_Open(File* file, const char* path, int mode) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(path);
    if (!ReadyToOpen(file, path, mode)) return 0;
    const int flags = OpenFlags(mode);
    // The stored path is the system form; messages and File_GetPath show it.
    if (!SystemPath(path, file->path, FILE_PATH_ROOM)) {
        ReportOpenFailure(path, flags, errno);
        return 0;
    }
    bool folderMade = false;
    int error = 0;
    // Only Transient errors are retried, with FILE_RETRY_DELAY_MS of sleep between attempts and
    // none after the last one.
    for (int attempt = 1; attempt <= file->attempts; ++attempt) {
        struct stat info;
        int fd = OpenOnce(-1, file->path, mode, flags, &info);
        // On ENOENT for any open with write access, the parent folders are made once per call and
        // the open is repeated within the same attempt.
        if (fd < 0 && errno == ENOENT && (mode & FILE_WRITE) && file->createDirectories && !folderMade) {
            folderMade = true;
            if (Path_CreateDirectories(file->path, 1, 0)) fd = OpenOnce(-1, file->path, mode, flags, &info);
            else errno = ENOENT;
        }
        if (fd >= 0) return Adopt(file, fd, mode, flags, info);
        error = errno;
        if (!Transient(error)) break;
        if (attempt < file->attempts) Thread_SleepPlain(FILE_RETRY_DELAY_MS);
    }
    file->lastError = error;
    ReportOpenFailure(file->path, flags, error);
    return 0;
}

int File_Close(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    if (!file->isOpen) return 1;
    // The descriptor is gone after close whatever it returns; it is never closed twice.
    const int result = close(file->descriptor);
    const int error = errno;
    file->descriptor = -1;
    file->isOpen = 0;
    file->append = 0;
    // A replacing file closed without File_Commit loses its temporary, and the target keeps its
    // old contents.
    if (file->replacing) RemoveTemporary(file);
    if (result != 0) {
        Debug_Print("Unable to close file [%s](%d : %.8X)\n", file->path, error, static_cast<unsigned>(error));
        return 0;
    }
    return 1;
}

int File_IsOpen(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    return file->isOpen;
}

// --- Crash-safe replacement --------------------------------------------------------------

int File_OpenReplacing(File* file, const char* path, int mode) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(path);
    if (StillOpen(file, path)) return 0;
    // Replacing opens are write-only; read-write and read modes are refused.
    if ((mode & kReadWrite) != FILE_WRITE) {
        Debug_Print("Unknown mode [%d]\n", mode);
        return 0;
    }
    // O_EXCL never opens an existing name, so a clash with another writer's temporary moves on to
    // the next tag.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    ClearInformation(file);
    if (!SystemPath(path, file->path, FILE_PATH_ROOM)) {
        ReportOpenFailure(path, flags, errno);
        return 0;
    }
    // A failure here is not checked separately; it surfaces as the open's own error.
    if (file->createDirectories) Path_CreateDirectories(file->path, 1, 0);
    // A file the user restricted keeps its permissions.
    struct stat old;
    // When an existing regular file is replaced and FILE_PRIVATE is not asked for, the temporary
    // takes its permission bits, so the rename keeps them.
    const bool keepMode = !(mode & FILE_PRIVATE) && stat(file->path, &old) == 0 && S_ISREG(old.st_mode);
    int error = EEXIST;
    // At most 16 names are tried, and only while the error is EEXIST; any other error ends the
    // loop.
    for (int tries = 0; tries < 16 && error == EEXIST; ++tries) {
        const unsigned tag = (static_cast<unsigned>(getpid()) << 12) ^ g_temporaryCounter.fetch_add(1) ^
                             static_cast<unsigned>(Clock_Precise() * 1e6);
        // A formatted length reaching FILE_PATH_ROOM - 1 ends the tries with ENAMETOOLONG, so a
        // cut temporary name is never used.
        if (Text_Format(file->temporary, FILE_PATH_ROOM, "%s.tmp%.8X", file->path, tag) >= FILE_PATH_ROOM - 1) {
            error = ENAMETOOLONG;
            break;
        }
        const int fd = open(file->temporary, flags, Permissions(mode));
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (keepMode) fchmod(fd, old.st_mode & 07777);
        file->descriptor = fd;
        file->isOpen = 1;
        file->replacing = 1;
        // The temporary starts empty, so FILE_END is dropped and writing starts at 0. No lock is
        // taken, and size stays cleared.
        file->mode = mode & ~FILE_END;
        file->append = 0;
        file->position = 0;
        return 1;
    }
    // The temporary is named in the report when one was formatted; otherwise the target path is.
    ReportOpenFailure(file->temporary[0] ? file->temporary : file->path, flags, error);
    file->temporary[0] = 0;
    return 0;
}

int File_Commit(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    if (!file->isOpen || !file->replacing) {
        Debug_Print("File not opened for replacing [%s]\n", file->path);
        return 0;
    }
    // Data reaches the disk before the rename, so the target name never points at unwritten
    // contents. On failure File_Close removes the temporary.
    if (fsync(file->descriptor) != 0) {
        const int error = errno;
        Debug_Print("Unable to flush file [%s] [%d:%.8X]\n", file->temporary, error, static_cast<unsigned>(error));
        File_Close(file);
        return 0;
    }
    // isOpen is cleared before close, so the descriptor is never closed a second time by
    // File_Close or File_Delete.
    const int fd = file->descriptor;
    file->descriptor = -1;
    file->isOpen = 0;
    if (close(fd) != 0) {
        const int error = errno;
        Debug_Print("Unable to close file [%s](%d : %.8X)\n", file->temporary, error, static_cast<unsigned>(error));
        RemoveTemporary(file);
        return 0;
    }
    // rename replaces the target in one step, so readers see either the whole old file or the
    // whole new one.
    if (rename(file->temporary, file->path) != 0) {
        const int error = errno;
        Debug_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", file->temporary, file->path, error,
                    static_cast<unsigned>(error));
        RemoveTemporary(file);
        return 0;
    }
    file->temporary[0] = 0;
    file->replacing = 0;
    SyncFolderOf(file->path);
    return 1;
}

int File_WriteWhole(const char* path, const void* bytes, int64_t length, int mode) noexcept {
    CORE_CHECK_POINTER(path);
    CORE_ASSERT(length >= 0 && (bytes || length == 0), "File_WriteWhole: %lld bytes at 0x%p\n",
                static_cast<long long>(length), bytes);
    File* file = nullptr;
    File_Create(&file);
    int ok = File_OpenReplacing(file, path, mode);
    const char* data = static_cast<const char*>(bytes);
    for (int64_t done = 0; ok && done < length;) {
        // File_Write takes an int length, so writes go in steps of at most 2^30 bytes. For
        // example, 3 * 2^30 + 5 bytes take four calls.
        const int step = length - done < (1 << 30) ? static_cast<int>(length - done) : (1 << 30);
        int count = 0;
        ok = File_Write(file, data + done, step, &count);
        done += step;
    }
    // After any failure the file is only closed, which removes the temporary and leaves the target
    // as it was.
    ok = ok ? File_Commit(file) : (File_Close(file), 0);
    File_Delete(&file);
    return ok;
}

// --- Information --------------------------------------------------------------------------

int File_Stat(File* file, const char* path) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(path);
    if (StillOpen(file, path)) return 0;
    ClearInformation(file);
    if (!SystemPath(path, file->path, FILE_PATH_ROOM)) return 0;
    // Trailing separators are stripped so "dir/" is stated like "dir". stat follows links, so a
    // link reports its target.
    StripTrailingSeparators(file->path);
    struct stat info;
    if (stat(file->path, &info) != 0) {
        file->lastError = errno;
        return 0;
    }
    file->lastError = 0;
    SetInformation(file, info);
    return 1;
}

int File_Exists(File* file, const char* path) noexcept { return File_Stat(file, path); }

int64_t File_GetSize(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    return file->size;
}

int File_GetModified(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    const time_t seconds = static_cast<time_t>(file->modified);
    tm utc;
    if (!gmtime_r(&seconds, &utc)) return 0;
    // The calendar minutes count years 1970 to 2155 only.
    if (utc.tm_year < 70 || utc.tm_year > 255) return 0;
    int minutes = 0;
    // Times before 1970, after 2155, or that gmtime_r cannot convert give 0 minutes.
    Time_ToMinutes(utc.tm_min, utc.tm_hour, utc.tm_mon, utc.tm_mday, utc.tm_year, &minutes);
    return minutes;
}

int File_IsDirectory(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    return file->isDirectory;
}

const char* File_GetPath(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    return file->path;
}

const char* File_ErrorText(int error) noexcept {
    // EXDEV is what the beneath-folder calls set for absolute names, ".." and refused links, hence
    // this text; other codes use strerror.
    if (error == EXDEV) return "reached through a symbolic link that leads out of the save folder (not followed)";
    return strerror(error);
}

int File_GetError(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    return file->lastError;
}

// --- Names on disk ------------------------------------------------------------------------

int File_Erase(File* file, const char* path) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(path);
    // A link is erased itself, never what it points to.
    struct stat info;
    // Refused while the object is open. lstat sees the name itself, so a link is erased and never
    // its target.
    bool found = !file->isOpen && SystemPath(path, file->path, FILE_PATH_ROOM);
    if (found) {
        StripTrailingSeparators(file->path);
        found = lstat(file->path, &info) == 0;
    }
    if (!found) {
        Debug_Print("Unable to get info to erase [%s]\n", path);
        return 0;
    }
    SetInformation(file, info);
    if (S_ISDIR(info.st_mode)) {
        // rmdir removes only empty folders; a folder with contents fails here.
        if (rmdir(file->path) != 0) {
            const int error = errno;
            Debug_Print("Unable to erase directory [%s] [%d:%.8X]\n", file->path, error, static_cast<unsigned>(error));
            return 0;
        }
        return 1;
    }
    if (unlink(file->path) != 0) {
        const int error = errno;
        Debug_Print("Unable to erase file [%s] [%d:%.8X]\n", file->path, error, static_cast<unsigned>(error));
        return 0;
    }
    return 1;
}

static int RenameWith(const char* from, const char* to, int replace) {
    char source[FILE_PATH_ROOM];
    char target[FILE_PATH_ROOM];
    int ok = SystemPath(from, source, FILE_PATH_ROOM) && SystemPath(to, target, FILE_PATH_ROOM);
    // replace uses rename, which overwrites an existing target; otherwise RenameNoReplace refuses
    // one. Neither path sets lastError.
    if (ok) ok = replace ? rename(source, target) == 0 : RenameNoReplace(AT_FDCWD, source, AT_FDCWD, target);
    if (!ok) {
        const int error = errno;
        Debug_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", from, to, error, static_cast<unsigned>(error));
    }
    return ok ? 1 : 0;
}

int File_Rename(File* file, const char* from, const char* to) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(from);
    CORE_CHECK_POINTER(to);
    return RenameWith(from, to, 0);
}

int File_Replace(File* file, const char* from, const char* to) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(from);
    CORE_CHECK_POINTER(to);
    return RenameWith(from, to, 1);
}

// --- Beneath a folder ------------------------------------------------------------------------

int Folder_Create(Folder** folder, const char* path) noexcept {
    CORE_CHECK_POINTER(folder);
    CORE_CHECK_POINTER(path);
    char normal[FILE_PATH_ROOM];
    // An empty path means the current folder. The trailing '/' added by Path_Normalise lets
    // folder->path + name form the full path shown in messages.
    if (!Text_Copy(normal, path[0] ? path : ".", sizeof normal) || !Path_Normalise(normal, sizeof normal, 1)) {
        *folder = nullptr;
        return 0;
    }
    Folder* f = MEMORY_NEW(Folder, FolderClass);
    // The descriptor is opened lazily by Folder_Open and kept until Folder_Delete.
    f->descriptor = -1;
    Text_Copy(f->path, normal, sizeof f->path);
    *folder = f;
    return 1;
}

void Folder_Delete(Folder** folder) noexcept {
    CORE_CHECK_POINTER(folder);
    Folder* f = *folder;
    if (!f) return;
    CORE_CHECK_CLASS(f, FolderClass);
    if (f->descriptor >= 0) close(f->descriptor);
    f->classHandle = nullptr;
    MEMORY_FREE(f, sizeof(Folder));
    *folder = nullptr;
}

const char* Folder_GetPath(Folder* folder) noexcept {
    CORE_CHECK_CLASS(folder, FolderClass);
    return folder->path;
}

int Folder_Open(Folder* folder, int create) noexcept {
    CORE_CHECK_CLASS(folder, FolderClass);
    // Once opened, the descriptor keeps naming the same folder even if its path is later moved or
    // replaced.
    if (folder->descriptor >= 0) return 1;
    // The user's own folder: its path may pass through links, which are followed once here.
    int fd = open(folder->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // isFile 0 makes Path_CreateDirectories create the whole path, including its last element.
    if (fd < 0 && errno == ENOENT && create && Path_CreateDirectories(folder->path, 0, 0)) {
        fd = open(folder->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return 0;
    folder->descriptor = fd;
    return 1;
}

int Folder_GetFreeSpace(Folder* folder, int64_t* bytes) noexcept {
    CORE_CHECK_CLASS(folder, FolderClass);
    CORE_CHECK_POINTER(bytes);
    *bytes = 0;
    // An O_PATH descriptor cannot be asked: the folder is opened for reading for a moment.
    if (!Folder_Open(folder, 1)) return 0;
    const int fd = openat(folder->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statvfs info;
    const int ok = fd >= 0 && fstatvfs(fd, &info) == 0;
    if (fd >= 0) close(fd);
    if (!ok) return 0;
    // f_bavail counts blocks available to unprivileged users; the product is clamped so it fits in
    // int64_t.
    const unsigned long long free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    *bytes = free > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free);
    return 1;
}

// Turning the walk off resets the flag to 0 rather than 1, so the next open probes openat2 again.
void Folder_SetWalkOnly(int on) noexcept { g_openat2.store(on ? -1 : 0, std::memory_order_relaxed); }

int File_OpenIn(File* file, Folder* folder, const char* name, int mode) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_CLASS(folder, FolderClass);
    CORE_CHECK_POINTER(name);
    if (!ReadyToOpen(file, name, mode)) return 0;
    const int flags = OpenFlags(mode);
    // This path is for messages and File_GetPath only; the open itself goes through split beneath
    // the folder.
    Text_Format(file->path, FILE_PATH_ROOM, "%s%s", folder->path, name);
    SplitName split;
    int error = 0;
    if (SplitRelative(name, &split)) {
        const bool create = (mode & FILE_WRITE) && file->createDirectories;
        // Each attempt walks the parents afresh, so a folder replaced between attempts is looked
        // up again.
        for (int attempt = 1; attempt <= file->attempts; ++attempt) {
            const int parent = OpenParent(folder, &split, create);
            struct stat info;
            const int fd = parent < 0 ? -1 : OpenOnce(parent, split.last, mode, flags, &info);
            // errno is taken before close(parent) can change it; when the walk failed, it is
            // OpenParent's error.
            error = errno;
            if (parent >= 0) close(parent);
            if (fd >= 0) return Adopt(file, fd, mode, flags, info);
            if (!Transient(error)) break;
            if (attempt < file->attempts) Thread_SleepPlain(FILE_RETRY_DELAY_MS);
        }
    } else {
        // A name refused by SplitRelative is never retried.
        error = errno;
    }
    file->lastError = error;
    ReportOpenFailure(file->path, flags, error);
    return 0;
}

int File_StatIn(File* file, Folder* folder, const char* name) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_CLASS(folder, FolderClass);
    CORE_CHECK_POINTER(name);
    if (StillOpen(file, name)) return 0;
    ClearInformation(file);
    Text_Format(file->path, FILE_PATH_ROOM, "%s%s", folder->path, name);
    SplitName split;
    int fd = -1;
    if (SplitRelative(name, &split)) {
        const int parent = OpenParent(folder, &split, false);
        if (parent >= 0) {
            // O_PATH without O_NOFOLLOW: openat2 follows a link that stays beneath the folder,
            // while the walk refuses any link with EXDEV.
            fd = OpenBeneath(parent, split.last, O_PATH | O_CLOEXEC, 0);
            const int error = errno;
            close(parent);
            errno = error;
        }
    }
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        file->lastError = errno;
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    file->lastError = 0;
    SetInformation(file, info);
    return 1;
}

int File_EraseIn(File* file, Folder* folder, const char* name) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_CLASS(folder, FolderClass);
    CORE_CHECK_POINTER(name);
    Text_Format(file->path, FILE_PATH_ROOM, "%s%s", folder->path, name);
    SplitName split;
    int ok = 0;
    int parent = -1;
    // Refused while the object is open. Missing parent folders are not created, so a missing one
    // fails with its errno.
    if (!file->isOpen && SplitRelative(name, &split) && (parent = OpenParent(folder, &split, false)) >= 0) {
        struct stat info;
        // The last element itself: a link is removed, never what it leads to.
        if (fstatat(parent, split.last, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            SetInformation(file, info);
            // AT_REMOVEDIR removes only an empty folder.
            ok = unlinkat(parent, split.last, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) == 0;
        }
    }
    const int error = errno;
    if (parent >= 0) close(parent);
    file->lastError = ok ? 0 : error;
    if (!ok) Debug_Print("Unable to erase [%s] [%d:%.8X]\n", file->path, error, static_cast<unsigned>(error));
    return ok;
}

int File_RenameIn(File* file, Folder* folder, const char* from, const char* to) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_CLASS(folder, FolderClass);
    CORE_CHECK_POINTER(from);
    CORE_CHECK_POINTER(to);
    SplitName source;
    SplitName target;
    int fromDir = -1;
    int toDir = -1;
    int ok = 0;
    // Both parents must already exist; neither is created.
    if (SplitRelative(from, &source) && SplitRelative(to, &target) &&
        (fromDir = OpenParent(folder, &source, false)) >= 0 && (toDir = OpenParent(folder, &target, false)) >= 0) {
        // An existing target is never replaced, so the call fails with EEXIST.
        ok = RenameNoReplace(fromDir, source.last, toDir, target.last);
    }
    const int error = errno;
    if (fromDir >= 0) close(fromDir);
    if (toDir >= 0) close(toDir);
    file->lastError = ok ? 0 : error;
    if (!ok) {
        Debug_Print("Unable to rename file [%s%s] to [%s%s] [%d:%.8X]\n", folder->path, from, folder->path, to, error,
                    static_cast<unsigned>(error));
    }
    return ok;
}

// --- Positions and contents ---------------------------------------------------------------

int File_Seek(File* file, int64_t position, int origin) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_ASSERT(origin == FILE_FROM_START || origin == FILE_FROM_END, "File_Seek: unknown origin %d\n", origin);
    if (!file->isOpen) {
        Debug_Print("No file handle is open - cannot seek\n");
        return 0;
    }
    // FILE_FROM_START takes position as given; a negative value is refused with EINVAL.
    int64_t target = position;
    int error = EINVAL;
    if (origin == FILE_FROM_END) {
        struct stat info;
        if (fstat(file->descriptor, &info) != 0) {
            error = errno;
            target = -1;
        } else if (position > 0 && info.st_size > INT64_MAX - position) {
            target = -1;
        } else {
            target = info.st_size + position;
        }
    }
    if (target < 0) {
        Debug_Print("Failed to seek [%s] (%d:%lld) (%d)\n", file->path, origin, static_cast<long long>(position), error);
        return 0;
    }
    file->position = target;
    return 1;
}

int64_t File_Tell(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    if (!file->isOpen) {
        Debug_Print("No file handle is open - cannot tell\n");
        return -1;
    }
    return file->position;
}

int File_Truncate(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    // ftruncate at the position cuts the file there, or fills it with zeros if the position lies
    // past the end. A closed file fails with EBADF.
    const int result = file->isOpen ? ftruncate(file->descriptor, file->position) : (errno = EBADF, -1);
    if (result != 0) {
        const int error = errno;
        Debug_Print("Unable to truncate file [%s] [%lld] [%d:%.8X]\n", file->path,
                    static_cast<long long>(file->position), error, static_cast<unsigned>(error));
        return 0;
    }
    return 1;
}

int File_Flush(File* file) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    if (!file->isOpen) {
        Debug_Print("No file handle is open - cannot flush\n");
        return 0;
    }
    // Devices such as /dev/null cannot be synchronised; there is nothing to commit.
    if (fdatasync(file->descriptor) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        Debug_Print("Unable to flush file [%s] [%d:%.8X]\n", file->path, error, static_cast<unsigned>(error));
        return 0;
    }
    return 1;
}

int File_Read(File* file, void* buffer, int length, int* count) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(count);
    CORE_ASSERT(length >= 0, "File_Read: length %d\n", length);
    *count = 0;
    if (!OpenFor(file, FILE_READ, "read")) return 0;
    if (length == 0) return 1;
    CORE_CHECK_POINTER(buffer);
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    // Reads continue until length is filled or pread returns 0 at the end of the file.
    while (got < length) {
        const ssize_t n = pread(file->descriptor, bytes + got, static_cast<size_t>(length - got), file->position + got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            file->lastError = error;
            Debug_Print("Failed on File_Read [%s] %d (%d)\n", file->path, length, error);
            return 0;
        }
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    // consumed counts raw file bytes while out counts bytes returned. For raw "a\r\nb", out is
    // "a\nb" (3) and consumed is 4.
    int64_t consumed = got;
    int out = got;
    const char lastRaw = got > 0 ? bytes[got - 1] : 0;
    if (file->mode & FILE_TEXT) {
        out = 0;
        for (int i = 0; i < got; ++i) {
            // Only the '\r' of a CR LF pair is dropped; a lone '\r' is kept.
            if (bytes[i] == '\r' && i + 1 < got && bytes[i + 1] == '\n') continue;
            bytes[out++] = bytes[i];
        }
        // A CR LF split by the end of the buffer still reads as one "\n".
        char next = 0;
        // This applies only when the buffer filled, since a short read already reached the end.
        // Raw "a\r\n" read with length 2 returns "a\n", count 2, and moves position past the '\n'
        // (consumed 3).
        if (got == length && lastRaw == '\r' && pread(file->descriptor, &next, 1, file->position + got) == 1 &&
            next == '\n') {
            bytes[out - 1] = '\n';
            ++consumed;
        }
    }
    file->position += consumed;
    *count = out;
    return 1;
}

int File_Write(File* file, const void* bytes, int length, int* count) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(count);
    CORE_ASSERT(length >= 0, "File_Write: length %d\n", length);
    *count = 0;
    if (!OpenFor(file, FILE_WRITE, "write")) return 0;
    if (length == 0) return 1;
    CORE_CHECK_POINTER(bytes);
    // On failure, count still holds the caller's bytes that reached the file.
    if (!WriteBytes(file, static_cast<const char*>(bytes), length, count)) {
        const int error = errno;
        Debug_Print("Failed on File_Write [%s] %d (%d)\n", file->path, length, error);
        return 0;
    }
    return 1;
}

int File_Print(File* file, const char* format, ...) noexcept {
    CORE_CHECK_CLASS(file, FileClass);
    CORE_CHECK_POINTER(format);
    if (!file->isOpen || !(file->mode & FILE_WRITE)) {
        Debug_Print("File not opened for print [%s](%s)\n", file->path, format);
        return 0;
    }
    // The buffer is allocated on the first print and kept until File_Delete.
    if (!file->printBuffer) file->printBuffer = static_cast<char*>(MEMORY_ALLOC(FILE_PRINT_BUFFER));
    va_list args;
    va_start(args, format);
    const int length = Text_FormatArgs(file->printBuffer, FILE_PRINT_BUFFER, format, args);
    va_end(args);
    // A negative length is a formatting failure, reported only when reportErrors is on. Text
    // translation applies to the output as in File_Write.
    if (length < 0) {
        if (file->reportErrors) Debug_Print("Failed on File_Print [%s](%s)\n", file->path, format);
        return 0;
    }
    int count = 0;
    if (!WriteBytes(file, file->printBuffer, length, &count)) {
        const int error = errno;
        if (file->reportErrors) Debug_Print("Failed on write [%s](%d)\n", file->path, error);
        return 0;
    }
    return 1;
}

// --- Paths --------------------------------------------------------------------------------

int Path_Normalise(char* path, int room, int trailing) noexcept {
    CORE_CHECK_POINTER(path);
    // An empty path stays empty and counts as success.
    if (!path[0]) return 1;
    char work[FILE_PATH_ROOM];
    if (!SystemPath(path, work, FILE_PATH_ROOM)) return 0;
    const bool absolute = work[0] == '/';
    const int base = absolute ? 1 : 0;
    // Components are folded whole: "a." and "..b" are names, only "." and ".." are steps.
    char out[FILE_PATH_ROOM];
    int w = base;
    if (absolute) out[0] = '/';
    // "a/./b/../c" gives "a/c". "a/.." gives "." (or "./" with trailing). "/.." gives "/".
    // "../../x" is kept as is.
    for (int r = base; work[r];) {
        while (work[r] == '/') ++r;
        const int start = r;
        while (work[r] && work[r] != '/') ++r;
        const int n = r - start;
        if (n == 0) break;
        if (n == 1 && work[start] == '.') continue;
        if (n == 2 && work[start] == '.' && work[start + 1] == '.') {
            int previous = w;
            while (previous > base && out[previous - 1] != '/') --previous;
            // A ".." cancels the previous name only when there is one; if out is empty or ends in
            // "..", a relative path keeps the "..".
            const bool hasName = w > base && !(w - previous == 2 && out[previous] == '.' && out[previous + 1] == '.');
            if (hasName) {
                w = previous > base ? previous - 1 : base;
                continue;
            }
            if (absolute) continue;   // the root's parent is the root
        }
        if (w > base) out[w++] = '/';
        std::memcpy(out + w, work + start, static_cast<size_t>(n));
        w += n;
    }
    // A path that folds to nothing becomes ".".
    if (w == 0) out[w++] = '.';
    if (trailing && out[w - 1] != '/') out[w++] = '/';
    out[w] = 0;
    // Room is checked only at the end, so path is left unchanged when the result does not fit.
    if (w + 1 > room) return 0;
    std::memcpy(path, out, static_cast<size_t>(w) + 1);
    return 1;
}

int Path_FileName(const char* path, char* dst, int room, int withoutExtension) noexcept {
    CORE_CHECK_POINTER(path);
    CORE_CHECK_POINTER(dst);
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        // Both '/' and '\' count as separators here.
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    int length = Text_Length(name);
    if (withoutExtension) {
        const char* dot = Text_FindLastChar(name, '.');
        // dot != name keeps ".profile" whole, while "a.tar.gz" becomes "a.tar".
        if (dot && dot != name) length = static_cast<int>(dot - name);
    }
    // When dst is too small it is emptied and 0 is returned; it is never cut.
    if (length + 1 > room) {
        if (room > 0) dst[0] = 0;
        return 0;
    }
    std::memcpy(dst, name, static_cast<size_t>(length));
    dst[length] = 0;
    return 1;
}

int Path_CreateDirectories(const char* path, int isFile, int verbose) noexcept {
    CORE_CHECK_POINTER(path);
    char work[FILE_PATH_ROOM];
    if (!SystemPath(path, work, FILE_PATH_ROOM)) {
        // An empty name counts as success; only a name too long for FILE_PATH_ROOM fails.
        if (errno != ENAMETOOLONG) return 1;   // an empty name has nothing to create
        Debug_Print("Unable to create [%d:%.8X] Dir = %s\n", ENAMETOOLONG, static_cast<unsigned>(ENAMETOOLONG), path);
        return 0;
    }
    if (isFile) {
        char* slash = const_cast<char*>(Text_FindLastChar(work, '/'));
        if (!slash) return 1;   // a name in the current folder
        // For a file, only its folder is made: "a/b" leaves "a" and "/x" leaves "/".
        slash[slash == work ? 1 : 0] = 0;
    }
    StripTrailingSeparators(work);
    if (verbose) Debug_Print("Check dir [%s]\n", work);
    struct stat info;
    // stat follows links, so a link to a folder counts as existing.
    if (stat(work, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return 1;
        Debug_Print("Unable to create [%d:%.8X] Dir = %s\n", ENOTDIR, static_cast<unsigned>(ENOTDIR), work);
        return 0;
    }
    // Top down: each prefix that ends at a separator, then the whole path. The root and the
    // current folder are never created.
    for (int i = 1; work[i]; ++i) {
        // Starting at 1 skips a leading '/', and doubled slashes are passed over. "a/b/c" makes
        // "a", then "a/b", then "a/b/c" below; CreateOne accepts levels that already exist.
        if (work[i] != '/' || work[i - 1] == '/') continue;
        work[i] = 0;
        const int ok = CreateOne(work, verbose);
        work[i] = '/';
        if (!ok) return 0;
    }
    return CreateOne(work, verbose);
}
