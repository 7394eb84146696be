// Checked handles, assertions and diagnostic output: the lowest layer of the runtime.
//
// Every object a module hands out starts with a `ClassHandle` tag: the address of one
// constant string per module (its source name) or per record type. Public operations
// check their handles with CORE_CHECK_CLASS / CORE_CHECK_RECORD / CORE_CHECK_POINTER.
// Misuse by our own code ends the process with a report (exit code 1); failures that
// input or the network can cause are results (0) and messages, never reports.
#pragma once

#include <cstdarg>
#include <cstdint>

#define TORVA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define TORVA_NORETURN [[noreturn]]

// A pointer-sized module or record tag, compared by address.
typedef const char* ClassHandle;

// Option flags.
enum : uint32_t {
    LOG_CONSOLE = 0x1,
    LOG_FILE = 0x2,
    LOG_REPORT = 0x4,
    LOG_APPEND = 0x8,
    LOG_TIMESTAMP = 0x20,
    LOG_DATED = 0x40,
    LOG_ERRORFILE = 0x80,
    LOG_EXTERNAL = 0x400,
    LOG_CACHEWRITES = 0x8000,
};

// Message severities and verbosities for Print_Message.
enum { SEVERITY_INFO = 0, SEVERITY_WARNING = 1, SEVERITY_ERROR = 2 };
enum { VERBOSITY_NORMAL = 1000, VERBOSITY_DETAIL = 1500 };

inline constexpr int DEBUG_LINE_BUFFER = 4096;
inline constexpr int DEBUG_LINE_LIMIT = 4086;   // longer texts get the "too large" notice
inline constexpr int DEBUG_MAX_INDENT = 2048;
inline constexpr int DEBUG_LOG_PATH = 260;
inline constexpr int PRINT_MESSAGE_BUFFER = 1024;

typedef void (*PrintCallback)(int severity, int verbosity, const char* text);
typedef void (*DebugOutputHook)(const char* text);
// Shows a report (caption, text) to a person; installed by a GUI layer. Without one, reports
// go to stderr only and never block.
typedef void (*DebugReportHook)(const char* caption, const char* text);

// --- Start and stop ---------------------------------------------------------------------
int Core_Init(const char* logName, uint32_t flags) noexcept;
int Core_Remove() noexcept;

// The process command line as one text (argv joined, each argument that holds blanks or
// quotes quoted with inner quotes doubled). Set by main through Core_SetArgs; otherwise
// read from /proc/self/cmdline. Null when neither is available.
void Core_SetArgs(int argc, const char* const* argv) noexcept;
const char* Core_CommandLine() noexcept;

// --- Options ----------------------------------------------------------------------------
int Debug_ParseOptions(const char* commandLine, uint32_t* flags) noexcept;
int Debug_SetOptions(const char* logPath, uint32_t flags) noexcept;
uint32_t Debug_GetOptions() noexcept;
// The log path in force (after Core_Init: absolute, in the executable's folder or the
// per-user state folder). Copied into dst; returns 1 when it fitted.
int Debug_GetLogPath(char* dst, int room) noexcept;
void Debug_SetOutputHook(DebugOutputHook hook) noexcept;
void Debug_SetReportHook(DebugReportHook hook) noexcept;

// --- Lock and location ------------------------------------------------------------------
int Debug_Lock() noexcept;
int Debug_Unlock() noexcept;
int Debug_SetLocation(const char* source, int line) noexcept;
int Debug_Locate(const char* source, int line) noexcept;

// --- Reports (release the lock taken by Debug_Locate) ----------------------------------
int Debug_CheckPointer(const void* pointer) noexcept;
TORVA_NORETURN void Debug_ClassMismatch(const void* handle, ClassHandle tag, ClassHandle expected) noexcept;
int Debug_Assert(int condition, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
TORVA_NORETURN void Debug_Abort(const char* format, ...) noexcept TORVA_PRINTF(1, 2);
TORVA_NORETURN void Debug_Stop() noexcept;

// --- Diagnostics ------------------------------------------------------------------------
int Debug_Print(const char* format, ...) noexcept TORVA_PRINTF(1, 2);
int Debug_PrintIndent(int level, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
int Debug_PrintUnlocked(const char* format, ...) noexcept TORVA_PRINTF(1, 2);
int Debug_PrintAlways(const char* format, ...) noexcept TORVA_PRINTF(1, 2);
int Debug_Write(const char* text) noexcept;
int Debug_Banner(const char* title) noexcept;
int Debug_Dump(int withCharacters, int withNewline, const void* bytes, int length) noexcept;

// --- Engine messages --------------------------------------------------------------------
int Print_Message(int severity, int verbosity, const char* format, ...) noexcept TORVA_PRINTF(3, 4);
void Print_Default(int severity, int verbosity, const char* text) noexcept;
void Print_SetCallback(PrintCallback callback) noexcept;
PrintCallback Print_GetCallback() noexcept;

// --- Checks used by every module --------------------------------------------------------
// Out of line so the passing path of a check takes no lock and costs one compare.
TORVA_NORETURN void Debug_FailPointer(const char* source, int line) noexcept;
TORVA_NORETURN void Debug_FailClass(const void* handle, ClassHandle tag, ClassHandle expected,
                                    const char* source, int line) noexcept;
TORVA_NORETURN void Debug_FailRecord(const void* handle, ClassHandle tag, ClassHandle expected,
                                     const char* source, int line) noexcept;

// The text shown for a tag that may point anywhere: "NULL", the string when it ends within
// 101 readable bytes, else "Unknown". Never faults on an unreadable address.
const char* Debug_TagText(ClassHandle tag, char* buffer, int room) noexcept;

// Each module .cpp defines `static const char* const kCoreSource = <its source name>;`
// before using the macros below.
#define CORE_CHECK_POINTER(p) \
    do { if (!(p)) Debug_FailPointer(kCoreSource, __LINE__); } while (0)

// Handle whose first member `classHandle` must equal a module tag.
#define CORE_CHECK_CLASS(h, tag)                                                   \
    do {                                                                           \
        if (!(h)) Debug_FailPointer(kCoreSource, __LINE__);                        \
        if ((h)->classHandle != (tag))                                             \
            Debug_FailClass((h), (h)->classHandle, (tag), kCoreSource, __LINE__);  \
    } while (0)

// Handle whose first member `classHandle` must equal a record tag.
#define CORE_CHECK_RECORD(h, tag)                                                  \
    do {                                                                           \
        if (!(h)) Debug_FailPointer(kCoreSource, __LINE__);                        \
        if ((h)->classHandle != (tag))                                             \
            Debug_FailRecord((h), (h)->classHandle, (tag), kCoreSource, __LINE__); \
    } while (0)

// Broken invariant: report "ASSERT:" + message with this location and stop.
#define CORE_ASSERT(cond, ...)                                                     \
    do {                                                                           \
        if (!(cond)) {                                                             \
            Debug_Locate(kCoreSource, __LINE__);                                   \
            Debug_Assert(0, __VA_ARGS__);                                          \
        }                                                                          \
    } while (0)

// Report "ABORT: " + message with this location and stop.
#define CORE_ABORT(...) (Debug_Locate(kCoreSource, __LINE__), Debug_Abort(__VA_ARGS__))

// Static layout check: ClassHandle must be the first member.
#define CORE_TAG_FIRST(Type) \
    static_assert(offsetof(Type, classHandle) == 0, "ClassHandle must be first member of structure!\n")
