/*
 * Keeps one process-wide diagnostic state and routes every text through it. The print functions
 * format under a recursive lock into a shared line buffer. Output then sends that line to standard
 * error, an installed output hook and a log file chosen from the flags. Reports (failed checks,
 * asserts, aborts) take the same path in Report mode: they add the location stored by
 * Debug_Locate, go to the log file even without LOG_FILE once a log path exists, are shown through
 * the report hook, and end the process with exit code 1. Core_Init resolves the log path and
 * applies the flags through Debug_SetOptions; Core_Remove closes the file and clears the
 * initialized mark so Core_Init may run again.
 */
#include "runtime/core.h"

#include "runtime/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/process.h"
#include "runtime/text.h"

// Source name the check macros of core.h use when this file's own checks report.
static const char* const kCoreSource = "orix-core";

namespace {

constexpr const char* kCoreVersion = "0.50";
// A revision starting with '?' makes the start-up line show the version alone.
constexpr const char* kCoreRevision = "9.20B.111A.06";
// A path not yet known to fail is tried this many times, 100 ms apart, so a lasting failure first
// costs about 0.9 s.
constexpr int kOpenAttempts = 10;
constexpr int kPathRoom = 4096;  // room for a derived file name; the log path itself is bounded below

// Report texts get a prefix and the stored location, bypass LOG_FILE, and are also written to
// standard error and the report hook.
enum class Mode { Ordinary, Report };

// The process-wide diagnostic state. Every member is trivially destructible so that an exit
// from any thread leaves it usable by the threads still running.
struct DebugState {
    // Read without the lock by the print gates; written under the lock by Debug_SetOptions and
    // Core_Remove.
    std::atomic<uint32_t> flags{0};
    // Empty until Debug_SetOptions receives a path; while empty no text goes to any file.
    char logPath[DEBUG_LOG_PATH + 1];
    // Path that fd is open on; Output compares each target with it to reuse or close the
    // descriptor.
    char openPath[kPathRoom];
    int fd = -1;
    // Set the first time LOG_CONSOLE is applied, so the terminal title is written at most once per
    // process.
    bool consoleOpen;
    // Set by Debug_SetLocation and printed after a report's text as (source/line); a null source
    // shows as Unknown.
    const char* locationSource;
    int locationLine;
    // Shared compose buffer used under the lock; Debug_PrintUnlocked writes it without taking the
    // lock itself.
    char line[DEBUG_LINE_BUFFER];
    std::atomic<bool> lockingOn{false};
    bool initialized;
    // Receives every Print_Message text; Print_Default forwards to Debug_Print, and a null
    // callback drops the texts.
    std::atomic<PrintCallback> callback{Print_Default};
    std::atomic<DebugOutputHook> outputHook{nullptr};
    std::atomic<DebugReportHook> reportHook{nullptr};
    // The debug log is truncated once per run; later opens of the same file append, so a
    // report written to the error log in between does not wipe it.
    char startedPath[kPathRoom];
    // A path that could not be opened is tried once per text after that, without waiting.
    char failedPath[kPathRoom];
    // Joined argv; commandLineSet marks it filled by Core_SetArgs or by the /proc read.
    char commandLine[32768];
    bool commandLineSet;
};

// Zero-filled apart from the defaults above, so every path starts empty, fd at -1 and every bool
// false.
DebugState g{};

// Recursive and never destroyed: threads that outlive shut-down may still log or allocate.
pthread_mutex_t gLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Per-thread count of takes of gLock, letting Unlock ignore a release this thread never took.
thread_local int tDepth = 0;

void Lock() {
    pthread_mutex_lock(&gLock);
    ++tDepth;
}

void Unlock() {
    // A release without a matching take (a passing check that was never located) is ignored.
    if (tDepth <= 0) return;
    --tDepth;
    pthread_mutex_unlock(&gLock);
}

// True only when console, file or external output is enabled; LOG_REPORT or LOG_TIMESTAMP alone
// does not pass.
bool Gate(uint32_t flags) { return flags != 0 && (flags & (LOG_CONSOLE | LOG_FILE | LOG_EXTERNAL)) != 0; }

// Loops until every byte is written, retrying after EINTR; any other error or a zero-byte write
// drops the rest silently.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Log files are text files with CR LF line ends.
void WriteText(int fd, const char* text) {
    // Each input character needs at most two output bytes, so flushing when fewer than two remain
    // keeps each '\r' with its '\n'.
    char out[2 * 512];
    size_t used = 0;
    for (const char* p = text; *p; ++p) {
        if (used + 2 > sizeof out) {
            WriteAll(fd, out, used);
            used = 0;
        }
        if (*p == '\n') out[used++] = '\r';
        out[used++] = *p;
    }
    WriteAll(fd, out, used);
}

void CloseLog() {
    if (g.fd >= 0) close(g.fd);
    g.fd = -1;
    g.openPath[0] = 0;
}

// Without a report hook nothing is shown here; the callers write standard error themselves.
void ShowBox(const char* caption, const char* text) {
    DebugReportHook hook = g.reportHook.load();
    if (hook) hook(caption, text);
}

// "debug.log" -> "debug-MMDDYY.log"; the extension is searched in the last component only.
void DatedPath(const char* path, const tm& now, char* dst, int room) {
    const char* slash = Text_FindLastChar(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = Text_FindLastChar(base, '.');
    char extension[18];
    Text_Copy(extension, dot ? dot + 1 : "log", sizeof extension);
    int stem = dot ? static_cast<int>(dot - path) : Text_Length(path);
    Text_Format(dst, room, "%.*s-%.2d%.2d%.2d.%s", stem, path, now.tm_mon + 1, now.tm_mday, now.tm_year % 100,
                extension);
}

// Console and external hook receive the text before any file handling, so they still see it when
// the file cannot be opened.
void Output(const char* text, Mode mode) {
    uint32_t flags = g.flags.load();
    if (flags & LOG_CONSOLE) WriteAll(STDERR_FILENO, text, std::strlen(text));
    if (flags & LOG_EXTERNAL) {
        DebugOutputHook hook = g.outputHook.load();
        if (hook) hook(text);
    }

    bool report = mode == Mode::Report;
    if (!report && !(flags & LOG_FILE)) return;
    if (!g.logPath[0]) return;  // before Core_Init reports reach standard error only

    char target[kPathRoom];
    char stamp[32];
    stamp[0] = 0;
    bool haveTime = false;
    tm now{};
    // Local time is read at most once per text, so a dated file name and its stamp agree.
    auto takeTime = [&] {
        if (haveTime) return;
        time_t t = time(nullptr);
        localtime_r(&t, &now);
        haveTime = true;
    };
    auto makeStamp = [&] {
        takeTime();
        Text_Format(stamp, sizeof stamp, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now.tm_mon + 1, now.tm_mday,
                    now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
    };

    // The default target is the log path itself; LOG_DATED replaces it with the dated variant.
    Text_Copy(target, g.logPath, sizeof target);
    if (flags & LOG_DATED) {
        takeTime();
        DatedPath(g.logPath, now, target, sizeof target);
    }
    // The stamp prefix has the form "MM/DD/YYYY HH:MM:SS ".
    if (flags & LOG_TIMESTAMP) makeStamp();

    bool append = (flags & LOG_APPEND) != 0;
    // Only reports with LOG_ERRORFILE go to the separate error file, which is always appended and
    // always stamped.
    bool errorLog = report && (flags & LOG_ERRORFILE);
    if (errorLog) {
        // Walking back: a '.' first gives "<stem>.err", a separator first "<folder>/error.log".
        Text_Copy(target, g.logPath, sizeof target);
        int end = Text_Length(target);
        for (int i = end - 1; i >= -1; --i) {
            if (i < 0) {
                Text_Copy(target, "error.log", sizeof target);
                break;
            }
            if (target[i] == '/' || target[i] == '\\') {
                target[i + 1] = 0;
                Text_Append(target, "error.log", sizeof target);
                break;
            }
            if (target[i] == '.') {
                target[i + 1] = 0;
                Text_Append(target, "err", sizeof target);
                break;
            }
        }
        makeStamp();
        append = true;
    }

    // Moving between the debug log and the error log closes one descriptor before opening the
    // other, so at most one file is open.
    if (g.fd >= 0 && !Text_Equal(target, g.openPath)) CloseLog();
    if (g.fd < 0) {
        if (!errorLog) {
            if (Text_Equal(target, g.startedPath)) append = true;
        }
        // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
        int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        bool failedBefore = Text_Equal(target, g.failedPath);
        int attempts = failedBefore ? 1 : kOpenAttempts;
        int error = 0;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            g.fd = open(target, openFlags, 0600);
            if (g.fd >= 0) break;
            error = errno;
            if (attempt + 1 < attempts) Thread_SleepPlain(100);
        }
        if (g.fd < 0) {
            // The error text is produced once per failing path, and written to standard error only
            // when console output is off.
            if (!failedBefore) {
                Text_Copy(g.failedPath, target, sizeof g.failedPath);
                char box[DEBUG_LINE_BUFFER];
                Text_Format(box, sizeof box, "Unable to create log file [%s] due to error [%d]\n -- String [%s]", target,
                            error, text);
                if (!(flags & LOG_CONSOLE)) {
                    WriteAll(STDERR_FILENO, box, std::strlen(box));
                    WriteAll(STDERR_FILENO, "\n", 1);
                }
                ShowBox("Internal error...", box);
            }
            return;
        }
        // A success clears the failure mark, so a later failure of the same path is retried fully
        // and reported again.
        if (Text_Equal(target, g.failedPath)) g.failedPath[0] = 0;
        // Only the first non-error file opened becomes startedPath; Debug_SetOptions with a new
        // path clears it.
        if (!errorLog && !g.startedPath[0]) Text_Copy(g.startedPath, target, sizeof g.startedPath);
        Text_Copy(g.openPath, target, sizeof g.openPath);
    }
    if (stamp[0]) WriteText(g.fd, stamp);
    WriteText(g.fd, text);
    // write(2) hands every text to the kernel at once, so it survives a crash of the process;
    // no fsync: under this lock that would stall every allocation.
}

// Builds indent, report prefix, formatted text and report location into g.line. Indent is four
// spaces per level: level 3 gives 12 spaces, and any level above 512 gives the 2048-space cap.
TORVA_PRINTF(4, 0) void Compose(Mode mode, int indent, const char* prefix, const char* format, va_list args) {
    char* buffer = g.line;
    int room = DEBUG_LINE_BUFFER;
    int used = 0;
    if (indent > 0) {
        int spaces = indent > DEBUG_MAX_INDENT / 4 ? DEBUG_MAX_INDENT : indent * 4;
        std::memset(buffer, ' ', static_cast<size_t>(spaces));
        used = spaces;
        buffer[used] = 0;
    }
    // A report opens with two newlines; buffer + 2 below skips them for standard error and the
    // box.
    if (mode == Mode::Report) used += Text_Format(buffer + used, room - used, "\n\n%s", prefix);
    used += Text_FormatArgs(buffer + used, room - used, format, args);
    if (mode == Mode::Report) {
        const char* source = g.locationSource ? g.locationSource : "Unknown";
        used += Text_Format(buffer + used, room - used, "       (%s/%d)\n", source, g.locationLine);
    }
    Output(buffer, mode);
    if (mode == Mode::Report) {
        if (!(g.flags.load() & LOG_CONSOLE)) WriteAll(STDERR_FILENO, buffer + 2, std::strlen(buffer + 2));
        ShowBox("Internal error...", buffer + 2);
    }
    // When the summed lengths pass DEBUG_LINE_LIMIT, the shared buffer is overwritten with a
    // notice, emitted as an ordinary text after the original.
    if (used > DEBUG_LINE_LIMIT) {
        Text_Copy(buffer, "\n\n***** Last string too large for debug buffer\n\n", room);
        Output(buffer, Mode::Ordinary);
    }
}

// Formats and emits under the lock, then ends the process with exit code 1 through Debug_Stop.
TORVA_NORETURN TORVA_PRINTF(2, 0) void Report(const char* prefix, const char* format, va_list args) {
    Lock();
    Compose(Mode::Report, 0, prefix, format, args);
    Unlock();
    Debug_Stop();
}

TORVA_NORETURN void ReportV(const char* prefix, const char* format, ...) TORVA_PRINTF(2, 3);
TORVA_NORETURN void ReportV(const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(prefix, format, args);
}

// Arguments arrive NUL-separated; each step of i skips one argument and its terminator, and at
// most 512 are kept. A failed or empty read leaves commandLineSet false.
void BuildCommandLineFromProc() {
    char raw[sizeof g.commandLine];
    int n = Platform_ReadCmdline(raw, sizeof raw - 1);
    if (n <= 0) return;
    raw[n] = 0;
    const char* argv[512];
    int argc = 0;
    for (int i = 0; i < n && argc < 512; i += Text_Length(raw + i) + 1) argv[argc++] = raw + i;
    CommandLine_Join(argc, argv, g.commandLine, sizeof g.commandLine);
    g.commandLineSet = true;
}

}  // namespace

// --- Start and stop ---------------------------------------------------------------------

void Core_SetArgs(int argc, const char* const* argv) noexcept {
    Lock();
    CommandLine_Join(argc, argv, g.commandLine, sizeof g.commandLine);
    g.commandLineSet = true;
    Unlock();
}

// Built from /proc on the first call when Core_SetArgs never ran; the returned pointer refers to
// the shared buffer, which a later Core_SetArgs rewrites.
const char* Core_CommandLine() noexcept {
    Lock();
    if (!g.commandLineSet) BuildCommandLineFromProc();
    const char* line = g.commandLineSet ? g.commandLine : nullptr;
    Unlock();
    return line;
}

// Marks the state initialized before any check, so a second call aborts with a report. A name
// shorter than two characters falls back to debug.log.
int Core_Init(const char* logName, uint32_t flags) noexcept {
    Lock();
    bool already = g.initialized;
    g.initialized = true;
    g.lockingOn = true;
    Unlock();
    if (already) CORE_ABORT("Orixcore already initialized\n");
    if (!Core_CommandLine()) CORE_ABORT("Unable to retrieve commandline!\n");

    char path[kPathRoom];
    const char* name = logName && Text_Length(logName) > 1 ? logName : "debug.log";
    // A name starting with a separator or in drive form such as C: is used as given; any other
    // name gets a folder.
    if (name[0] == '/' || name[0] == '\\' || name[1] == ':') {
        Text_Copy(path, name, sizeof path);
    } else {
        // Beside the executable where we may write there, else in the per-user state folder.
        char folder[kPathRoom];
        folder[0] = 0;
        if (Platform_ExecutablePath(folder, sizeof folder)) {
            // Cutting at the last '/' leaves the executable's folder.
            char* cut = const_cast<char*>(Text_FindLastChar(folder, '/'));
            if (cut) cut[0] = 0;
        }
        if (!folder[0] || !Platform_FolderWritable(folder)) {
            if (!Platform_StateFolder(folder, sizeof folder)) Text_Copy(folder, ".", sizeof folder);
        }
        Text_Format(path, sizeof path, "%s/%s", folder, name);
    }
    return Debug_SetOptions(path, flags);
}

// Adds LOG_APPEND, so a text printed after removal reopens the file without truncating it; always
// returns 1.
int Core_Remove() noexcept {
    Lock();
    CloseLog();
    g.flags |= LOG_APPEND;
    g.initialized = false;
    g.lockingOn = false;
    Unlock();
    return 1;
}

// --- Options ----------------------------------------------------------------------------

int Debug_ParseOptions(const char* commandLine, uint32_t* flags) noexcept {
    CORE_CHECK_POINTER(flags);
    *flags = 0;
    // A null command line yields no flags and still returns 1. Words add up, e.g. unique plus
    // window gives LOG_FILE|LOG_REPORT|LOG_APPEND|LOG_DATED|LOG_CONSOLE.
    if (!commandLine) return 1;
    struct Word {
        const char* word;
        uint32_t adds;
    };
    static constexpr Word kWords[] = {
        {"debug", LOG_FILE | LOG_REPORT},
        {"unique", LOG_FILE | LOG_REPORT | LOG_APPEND | LOG_DATED},
        {"window", LOG_CONSOLE},
        {"cachewrites", LOG_CACHEWRITES},
        {"timestamp", LOG_TIMESTAMP},
        {"append", LOG_APPEND},
        {"externalprint", LOG_EXTERNAL},
    };
    for (const Word& w : kWords) {
        if (CommandLine_HasOption(commandLine, w.word)) *flags |= w.adds;
    }
    return 1;
}

// Replaces all flags; a null path keeps the old path and its started and failed marks. The open
// file is closed in any case, so the next text reopens under the new flags. The version line is
// printed after unlocking through Debug_Print, so it appears only when an output flag is also set.
int Debug_SetOptions(const char* logPath, uint32_t flags) noexcept {
    Lock();
    g.flags = flags;
    if (logPath) {
        Text_Copy(g.logPath, logPath, sizeof g.logPath);
        g.startedPath[0] = 0;
        g.failedPath[0] = 0;
    }
    CloseLog();
    if ((flags & LOG_CONSOLE) && !g.consoleOpen) {
        // The console is our standard error; name it after the log where it is a terminal.
        g.consoleOpen = true;
        if (Platform_IsTerminal(STDERR_FILENO)) {
            char title[DEBUG_LOG_PATH + 16];
            // The OSC 0 escape sequence sets the terminal window title to the log path.
            Text_Format(title, sizeof title, "\033]0;%s\007", g.logPath);
            WriteAll(STDERR_FILENO, title, std::strlen(title));
        }
    }
    Unlock();
    if (flags & LOG_REPORT) {
        if (kCoreRevision[0] == '?')
            Debug_Print("OrixCore v%s\n", kCoreVersion);
        else
            Debug_Print("OrixCore v%s (rev: %s)\n", kCoreVersion, kCoreRevision);
    }
    return 1;
}

uint32_t Debug_GetOptions() noexcept { return g.flags.load(); }

// Returns whatever Text_Copy reports about the fit.
int Debug_GetLogPath(char* dst, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    Lock();
    int fitted = Text_Copy(dst, g.logPath, room);
    Unlock();
    return fitted;
}

void Debug_SetOutputHook(DebugOutputHook hook) noexcept { g.outputHook = hook; }
void Debug_SetReportHook(DebugReportHook hook) noexcept { g.reportHook = hook; }

// --- Lock and location ------------------------------------------------------------------

int Debug_Lock() noexcept {
    Lock();
    return 1;
}

int Debug_Unlock() noexcept {
    Unlock();
    return 1;
}

// Takes no lock; Debug_Locate takes it first and leaves it held for the following report function
// to release.
int Debug_SetLocation(const char* source, int line) noexcept {
    g.locationSource = source;
    g.locationLine = line;
    return 1;
}

int Debug_Locate(const char* source, int line) noexcept {
    Lock();
    return Debug_SetLocation(source, line);
}

// --- Reports ----------------------------------------------------------------------------

int Debug_CheckPointer(const void* pointer) noexcept {
    // A non-null pointer releases the lock taken by Debug_Locate; a null one reports and does not
    // return.
    if (!pointer) ReportV("ASSERT:", "Pointer is NULL...\n");
    Unlock();
    return 1;
}

// Platform_SafeRead copies up to 101 bytes from the tag; a NUL within the bytes read makes it
// shown as a string, copied into buffer and cut to room.
const char* Debug_TagText(ClassHandle tag, char* buffer, int room) noexcept {
    if (!tag) return "NULL";
    char probe[101];
    size_t got = Platform_SafeRead(tag, probe, sizeof probe);
    const void* end = std::memchr(probe, 0, got);
    if (!end) return "Unknown";
    Text_Copy(buffer, probe, room);
    return buffer;
}

void Debug_ClassMismatch(const void* handle, ClassHandle tag, ClassHandle expected) noexcept {
    (void)handle;
    char tagText[101];
    char expectedText[101];
    const char* expectedShown = expected ? Debug_TagText(expected, expectedText, sizeof expectedText) : "NULL";
    ReportV("ASSERT:", "Class mismatch (0x%p:%s != 0x%p:%s)...\n", static_cast<const void*>(tag),
            Debug_TagText(tag, tagText, sizeof tagText), static_cast<const void*>(expected), expectedShown);
}

// A passing condition releases the lock taken by Debug_Locate and returns 1; a failing one reports
// and exits.
int Debug_Assert(int condition, const char* format, ...) noexcept {
    if (condition) {
        Unlock();
        return 1;
    }
    va_list args;
    va_start(args, format);
    Report("ASSERT:", format, args);
}

void Debug_Abort(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    Report("ABORT: ", format, args);
}

void Debug_Stop() noexcept { std::exit(1); }

void Debug_FailPointer(const char* source, int line) noexcept {
    Debug_Locate(source, line);
    Debug_CheckPointer(nullptr);
    std::exit(1);
}

void Debug_FailClass(const void* handle, ClassHandle tag, ClassHandle expected, const char* source,
                     int line) noexcept {
    Debug_Locate(source, line);
    Debug_ClassMismatch(handle, tag, expected);
}

// The message carries source and line itself, in addition to the (source/line) suffix every report
// gets.
void Debug_FailRecord(const void* handle, ClassHandle tag, ClassHandle expected, const char* source,
                      int line) noexcept {
    Debug_Locate(source, line);
    char tagText[101];
    char expectedText[101];
    Debug_Assert(0, "Struct mismatch pointer (0x%p:%s != %s) File [%s] Line %d\n", handle,
                 Debug_TagText(tag, tagText, sizeof tagText), Debug_TagText(expected, expectedText, sizeof expectedText),
                 source, line);
    std::exit(1);
}

// --- Diagnostics ------------------------------------------------------------------------

namespace {

// One ordinary text under the lock.
TORVA_PRINTF(2, 0) int PrintLocked(int indent, const char* format, va_list args) {
    Lock();
    Compose(Mode::Ordinary, indent, nullptr, format, args);
    Unlock();
    return 1;
}

}  // namespace

// The gate is checked before locking, so disabled output costs no lock.
int Debug_Print(const char* format, ...) noexcept {
    if (!Gate(g.flags.load())) return 1;
    va_list args;
    va_start(args, format);
    PrintLocked(0, format, args);
    va_end(args);
    return 1;
}

int Debug_PrintIndent(int level, const char* format, ...) noexcept {
    if (!Gate(g.flags.load())) return 1;
    va_list args;
    va_start(args, format);
    PrintLocked(level, format, args);
    va_end(args);
    return 1;
}

// The caller must already hold the lock, e.g. through Debug_Lock, since g.line is shared.
int Debug_PrintUnlocked(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    Compose(Mode::Ordinary, 0, nullptr, format, args);
    va_end(args);
    return 1;
}

// Skips the gate; Output still sends nothing unless a flag enables an output.
int Debug_PrintAlways(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    PrintLocked(0, format, args);
    va_end(args);
    return 1;
}

// Only an all-zero flag word stops it here; Output then decides for each output.
int Debug_Write(const char* text) noexcept {
    if (!text || g.flags.load() == 0) return 1;
    Lock();
    Output(text, Mode::Ordinary);
    Unlock();
    return 1;
}

// Example: title Net gives ====[Net] padded with '=' to 79 characters, then a newline.
int Debug_Banner(const char* title) noexcept {
    if (g.flags.load() == 0) return 1;
    constexpr int kWidth = 79;
    char banner[kWidth + 2];
    // Built by copying so that a long title is cut silently at the width.
    Text_Copy(banner, "====", kWidth + 1);
    if (title) {
        Text_Append(banner, "[", kWidth + 1);
        Text_Append(banner, title, kWidth + 1);
        Text_Append(banner, "]", kWidth + 1);
    }
    int length = Text_Length(banner);
    while (length < kWidth) banner[length++] = '=';
    banner[length++] = '\n';
    banner[length] = 0;
    return Debug_Write(banner);
}

// The character row keeps printable ASCII and shows other bytes as blanks, each followed by a
// space, and ends in "..." after 2043 bytes. The hex row gives two digits per byte for at most
// 2047 bytes.
int Debug_Dump(int withCharacters, int withNewline, const void* bytes, int length) noexcept {
    if (!Gate(g.flags.load()) || length <= 0) return 1;
    CORE_CHECK_POINTER(bytes);
    const auto* data = static_cast<const unsigned char*>(bytes);
    char row[DEBUG_LINE_BUFFER];
    Lock();
    if (withCharacters) {
        int used = 0;
        for (int i = 0; i < length; ++i) {
            if (used + 2 > DEBUG_LINE_LIMIT) {
                std::memcpy(row + used, "...", 3);
                used += 3;
                break;
            }
            row[used++] = data[i] >= 32 && data[i] <= 126 ? static_cast<char>(data[i]) : ' ';
            row[used++] = ' ';
        }
        if (withNewline) row[used++] = '\n';
        row[used] = 0;
        Output(row, Mode::Ordinary);
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int used = 0;
    for (int i = 0; i < length && used + 2 <= DEBUG_LINE_BUFFER - 2; ++i) {
        row[used++] = kDigits[data[i] >> 4];
        row[used++] = kDigits[data[i] & 15];
    }
    if (withNewline) row[used++] = '\n';
    row[used] = 0;
    Output(row, Mode::Ordinary);
    Unlock();
    return 1;
}

// --- Engine messages --------------------------------------------------------------------

int Print_Message(int severity, int verbosity, const char* format, ...) noexcept {
    char text[PRINT_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    int length = Text_FormatArgs(text, PRINT_MESSAGE_BUFFER - 1, format, args);
    va_end(args);
    PrintCallback callback = g.callback.load();
    if (callback) callback(severity, verbosity, text);
    return length;
}

// Warnings get a "++++ " mark and errors a "**** " mark; verbosity is ignored.
void Print_Default(int severity, int verbosity, const char* text) noexcept {
    (void)verbosity;
    if (severity == SEVERITY_WARNING)
        Debug_Print("++++ %s\n", text);
    else if (severity == SEVERITY_ERROR)
        Debug_Print("**** %s\n", text);
    else
        Debug_Print("%s\n", text);
}

// A null callback silences Print_Message entirely.
void Print_SetCallback(PrintCallback callback) noexcept { g.callback = callback; }
PrintCallback Print_GetCallback() noexcept { return g.callback.load(); }
