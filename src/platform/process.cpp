/*
 * Process-level helpers for Linux. They cover the executable path and command line from
 * /proc/self, creating and checking folders, the per-user state folder, terminal detection and
 * reads of this process's own memory that do not fault. Results are copied into caller buffers
 * through CopyOut, which truncates and reports whether everything fit.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Copies at most room-1 bytes and always terminates. It returns 1 only when all fit: "abcdef" into
// room 5 gives "abcd" and 0.
int CopyOut(char* dst, int room, const char* src, size_t length) {
    if (room <= 0) return 0;
    size_t n = length < static_cast<size_t>(room - 1) ? length : static_cast<size_t>(room - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
    return n == length;
}

// Where process_vm_readv is not allowed (some sandboxes), the kernel still checks the
// source of a write: EFAULT instead of a fault.
ssize_t PipeRead(const void* from, void* to, size_t count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The kernel copies from the source address; a bad address makes write fail instead of raising
    // a signal. The bytes are then read back from the pipe.
    ssize_t n = write(fds[1], from, count);
    if (n > 0) n = read(fds[0], to, static_cast<size_t>(n));
    close(fds[0]);
    close(fds[1]);
    return n;
}

}  // namespace

int Platform_ExecutablePath(char* dst, int room) noexcept {
    char buffer[4096];
    // readlink does not terminate the string, so one byte is kept in reserve and CopyOut adds the
    // terminator.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        if (room > 0) dst[0] = 0;
        return 0;
    }
    return CopyOut(dst, room, buffer, static_cast<size_t>(n));
}

// Returns the raw bytes (NUL-separated arguments), up to room, without adding a terminator; -1 if
// the file cannot be opened.
int Platform_ReadCmdline(char* dst, int room) noexcept {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int total = 0;
    while (total < room) {
        ssize_t n = read(fd, dst + total, static_cast<size_t>(room - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<int>(n);
    }
    close(fd);
    return total;
}

int Platform_MakeFolders(const char* folder, unsigned mode) noexcept {
    char path[4096];
    if (!CopyOut(path, sizeof path, folder, std::strlen(folder)) || !path[0]) return 0;
    // Starting at path+1 keeps a leading '/' from being taken as an empty first name.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        // EEXIST is accepted, so folders that already exist are fine.
        if (mkdir(path, mode) != 0 && errno != EEXIST) return 0;
        *p = '/';
    }
    if (mkdir(path, mode) != 0 && errno != EEXIST) return 0;
    struct stat st;
    // A plain file with the target name also gives EEXIST, so the result is checked to be a
    // directory.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int Platform_StateFolder(char* dst, int room) noexcept {
    char path[4096];
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    int n;
    // Only absolute values are used; a relative XDG_STATE_HOME falls back to HOME.
    if (state && state[0] == '/') {
        n = snprintf(path, sizeof path, "%s/torvaone", state);
    } else if (home && home[0] == '/') {
        n = snprintf(path, sizeof path, "%s/.local/state/torvaone", home);
    } else {
        return 0;
    }
    // A result that does not fit path is refused rather than truncated.
    if (n <= 0 || n >= static_cast<int>(sizeof path)) return 0;
    if (!Platform_MakeFolders(path, 0700)) return 0;
    return CopyOut(dst, room, path, static_cast<size_t>(n));
}

int Platform_FolderWritable(const char* folder) noexcept {
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return access(folder, W_OK | X_OK) == 0;
}

size_t Platform_SafeRead(const void* address, void* dst, size_t count) noexcept {
    // Read page by page so a mapped prefix is returned even when a later page is not.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t done = 0;
    auto from = reinterpret_cast<uintptr_t>(address);
    while (done < count) {
        // With 4096-byte pages, reading 32 bytes at 0x1ff0 takes 16 bytes up to 0x2000 and then 16
        // more.
        size_t toPageEnd = page - ((from + done) % page);
        size_t chunk = count - done < toPageEnd ? count - done : toPageEnd;
        iovec local{static_cast<char*>(dst) + done, chunk};
        iovec remote{reinterpret_cast<void*>(from + done), chunk};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        // Falls back to the pipe copy when the system call is forbidden or missing.
        if (n < 0 && (errno == EPERM || errno == ENOSYS)) n = PipeRead(remote.iov_base, local.iov_base, chunk);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        // A short or failed chunk ends the loop, so done counts only the leading bytes that could
        // be read.
        if (static_cast<size_t>(n) < chunk) break;
    }
    return done;
}

int Platform_IsTerminal(int fd) noexcept { return isatty(fd) == 1; }
