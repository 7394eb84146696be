// Files and paths: one open file with the system's open modes, retried opens, creation of
// missing folders, 64-bit positions and a diagnostic line for every failure; path helpers;
// crash-safe replacement of whole files.
//
// Paths are UTF-8 and compared exactly. '/' is the separator on disk; a '\' in a path (from
// settings or the command line) is read as a separator too and turned into '/' when the
// path reaches the system. A path that does not fit a buffer fails; it is never cut.
//
// A File is not locked: its owner serialises the calls on it.
#pragma once

#include <cstdint>

#include "runtime/core.h"

// Module tags of File and Folder.
extern const char FileClass[];
extern const char FolderClass[];

struct File;
struct Folder;

// Room for a path on this system (PATH_MAX, with its zero).
inline constexpr int FILE_PATH_ROOM = 4096;
// Attempts of File_Open while another process holds the file, 100 ms apart.
inline constexpr int FILE_OPEN_ATTEMPTS = 20;
inline constexpr int FILE_RETRY_DELAY_MS = 100;
// File_Print formats into a buffer of this size (at most one less characters per call).
inline constexpr int FILE_PRINT_BUFFER = 4096;

// --- Open modes (bit flags) ------------------------------------------------------------
// read + write: both, created when missing. write alone: created when missing and emptied,
// except with FILE_END, which appends (O_APPEND, nothing emptied). read alone: the file must
// exist. Sharing: neither share bit denies others reading and writing, FILE_SHARE_READ alone
// denies others writing, FILE_SHARE_WRITE alone denies others reading, both allow
// everything. Sharing is enforced between our own processes (advisory flock): an open that
// another holder denies is retried like a busy file.
enum : int {
    FILE_READ = 0x1,
    FILE_WRITE = 0x2,
    FILE_TEXT = 0x10,         // "\n" written as CR LF, CR LF read as "\n"
    FILE_END = 0x20,          // position at the end after opening (write alone: append)
    FILE_SHARE_READ = 0x40,
    FILE_SHARE_WRITE = 0x80,
    FILE_PRIVATE = 0x100,     // a created file gets mode 0600 instead of 0644
};

// Origins of File_Seek.
enum : int { FILE_FROM_START = 0, FILE_FROM_END = 2 };

// --- Objects ------------------------------------------------------------------------------
// Zero-filled: 20 open attempts, create directories on, print errors not reported.
int File_Create(File** file) noexcept;
// Closes a file still open (with a report line) and frees it; *file becomes null.
void File_Delete(File** file) noexcept;
void File_SetAttempts(File* file, int attempts) noexcept;        // below 1 counts as 1
void File_SetCreateDirectories(File* file, int on) noexcept;
void File_SetReportErrors(File* file, int on) noexcept;

// --- Opening and closing ------------------------------------------------------------------
// 1 when open. Only busy files (EBUSY, ETXTBSY, EAGAIN, a sharing conflict) are tried again;
// a missing file for reading, a folder, a denied access fail at once. The stat information
// (File_GetSize, File_GetModified) is that of the opened file.
int File_Open(File* file, const char* path, int mode) noexcept;
// Nothing to do when closed. A file opened by File_OpenReplacing and not committed is
// thrown away: the target keeps its old contents.
int File_Close(File* file) noexcept;
int File_IsOpen(File* file) noexcept;

// --- Crash-safe replacement --------------------------------------------------------------
// Opens a new temporary file in the target's folder (mode: FILE_WRITE, optional FILE_TEXT
// and FILE_PRIVATE). Write it with File_Write/File_Print, then File_Commit: flushed to disk,
// closed and renamed over the target in one step, so a crash leaves either the old or the
// new file, never a mixture. File_Close without File_Commit abandons the new contents.
int File_OpenReplacing(File* file, const char* path, int mode) noexcept;
// 1 when the target now holds the new contents; on 0 the temporary file is removed and the
// target is unchanged. The file is closed in either case.
int File_Commit(File* file) noexcept;
// Whole-file form of the two above: length bytes (FILE_TEXT translated) replace the file.
int File_WriteWhole(const char* path, const void* bytes, int64_t length, int mode) noexcept;

// --- Information --------------------------------------------------------------------------
// Fails while the file is open. Stores the path and its size, modification time and
// directory flag; 0 when the path does not exist. A trailing separator is ignored.
int File_Stat(File* file, const char* path) noexcept;
int File_Exists(File* file, const char* path) noexcept;
int64_t File_GetSize(File* file) noexcept;             // from the last stat (or open)
int File_GetModified(File* file) noexcept;             // UTC calendar minutes (Time_ToMinutes)
int File_IsDirectory(File* file) noexcept;             // from the last stat
// The path of the last open or stat, as used on disk ('/' separators).
const char* File_GetPath(File* file) noexcept;
// The system's error number of the last failed open, stat, erase or rename (0 after a
// success). EXDEV: the name leads out of its folder through a symbolic link (see Folder).
int File_GetError(File* file) noexcept;
// A system error number in the user's words (EXDEV: the symbolic link that leads out).
const char* File_ErrorText(int error) noexcept;

// --- Names on disk ------------------------------------------------------------------------
// Fails while open. A folder is removed when empty, a file (or link) deleted.
int File_Erase(File* file, const char* path) noexcept;
// Never replaces an existing target: fails when `to` exists.
int File_Rename(File* file, const char* from, const char* to) noexcept;
// Renames and replaces an existing target in one step (a file over a file).
int File_Replace(File* file, const char* from, const char* to) noexcept;

// --- Beneath a folder ------------------------------------------------------------------------
// A Folder stands for a folder that names are resolved beneath: the save folder of a torrent.
// Its own path is the user's choice and is resolved once, links and all, when it is first
// used. A name below it ('/' or '\' separated, relative, no ".." element) is then walked
// element by element from that folder: a symbolic link on the way (or the name itself) is
// followed only while it stays beneath the element it stands in (openat2 RESOLVE_BENEATH);
// where the kernel lacks openat2, no link is followed at all. A name that would leave the
// folder fails with the error EXDEV (File_GetError), whatever was swapped in on the way: the
// checks are the opens themselves.
int Folder_Create(Folder** folder, const char* path) noexcept;
void Folder_Delete(Folder** folder) noexcept;
// The path as given, normalised with a trailing '/' ("./" for the current folder).
const char* Folder_GetPath(Folder* folder) noexcept;
// Opens the folder when it is not open yet; with create, makes it and its parents first.
// 0 (errno set) when it cannot be opened; a later call tries again.
int Folder_Open(Folder* folder, int create) noexcept;
// Bytes free for an unprivileged writer in the folder's file system (opens it with create).
int Folder_GetFreeSpace(Folder* folder, int64_t* bytes) noexcept;
// Tests: 1 takes the element walk without openat2, as on a kernel without it.
void Folder_SetWalkOnly(int on) noexcept;

// As File_Open, File_Stat, File_Erase and File_Rename, for a name beneath the folder. Opens
// for writing create missing folders on the way (when the file creates directories). Erase
// removes a link itself, never what it leads to; a folder only when empty.
int File_OpenIn(File* file, Folder* folder, const char* name, int mode) noexcept;
int File_StatIn(File* file, Folder* folder, const char* name) noexcept;
int File_EraseIn(File* file, Folder* folder, const char* name) noexcept;
int File_RenameIn(File* file, Folder* folder, const char* from, const char* to) noexcept;

// --- Positions and contents ---------------------------------------------------------------
// Positions count bytes on disk, also in text mode. Read and write happen at the position
// (pread/pwrite), so a seek costs no system call.
int File_Seek(File* file, int64_t position, int origin) noexcept;
int64_t File_Tell(File* file) noexcept;               // -1 when closed
// Ends the file at the current position.
int File_Truncate(File* file) noexcept;
// Commits the contents to disk.
int File_Flush(File* file) noexcept;
// Reads up to length bytes at the position (fewer only at the end of the file, or in text
// mode where CR LF pairs became "\n"). The end of the file gives 1 with count 0; 0 is an
// error only (File_GetError tells which); a length of 0 gives 1 with count 0.
int File_Read(File* file, void* buffer, int length, int* count) noexcept;
// Writes all length bytes (partial writes are continued); on failure count holds the bytes
// of the caller's buffer that reached the file. Text mode counts the caller's bytes.
int File_Write(File* file, const void* bytes, int length, int* count) noexcept;
// Formats (at most FILE_PRINT_BUFFER - 1 characters) and writes the text.
int File_Print(File* file, const char* format, ...) noexcept TORVA_PRINTF(2, 3);

// --- Paths --------------------------------------------------------------------------------
// In place, within room: every '\' becomes '/', empty and "." components go, ".." folds the
// name before it (a leading ".." of a relative path stays; "/.." is "/"); with trailing a
// '/' ends the path, without it none does (except the root "/"). A relative path that folds
// to nothing becomes ".". 0 (path unchanged) when the result would not fit room. Never use
// it to make a name from outside safe: check each outside component before joining.
int Path_Normalise(char* path, int room, int trailing) noexcept;
// The name after the last '/' or '\'; withoutExtension cuts it at its last '.' (a name
// whose only '.' is its first character keeps it). 0 when it does not fit room.
int Path_FileName(const char* path, char* dst, int room, int withoutExtension) noexcept;
// Creates the folder chain of path (with isFile, of the folder that holds path). Existing
// folders are no error; the root and an empty parent count as existing.
int Path_CreateDirectories(const char* path, int isFile, int verbose) noexcept;
