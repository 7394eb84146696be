// Storage members: the single gateway to the content files on disk (one per Manager).
//
// A small set of open-file slots: a file is opened by name on demand, stays open for the
// next operation on it, and the least recently used slot is given up when another file needs
// one. Files that are not complete yet live under "<name><partial extension>" and are renamed
// to their name when they are completed (Storage_Close with the rename flag); a rename never
// replaces a file that is already there.
//
// Names are exact paths as they reach the disk: two names are the same file only when they
// are byte-for-byte equal. Every name lies beneath a save folder registered with
// Storage_AddFolder (the longest registered path that starts it) and is opened, created,
// renamed and erased only beneath that folder: a symbolic link inside it that leads out is
// never followed (see Folder in runtime/file.h). A name beneath no registered folder is
// refused. Positions and lengths are 64-bit; one read or write moves at most
// STORAGE_MAX_TRANSFER bytes.
//
// Every operation takes the storage's mutex for its whole duration. Lock order: a caller that
// holds the block cache's mutex may call in here; storage never calls out while holding its
// own mutex.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Storage;
extern const char StorageClass[];   // "BASE\storage"

inline constexpr int STORAGE_DEFAULT_SLOTS = 10;
inline constexpr int STORAGE_EXTENSION_ROOM = 81;        // 80 characters with the leading '.'
inline constexpr int64_t STORAGE_MAX_TRANSFER = 2147483647;
inline constexpr int STORAGE_RENAME_ATTEMPTS = 6;
inline constexpr int STORAGE_RENAME_DELAY_MS = 1000;
inline constexpr int STORAGE_MAX_FOLDERS = 32;
// Writes reach the file in parts of at most this many bytes. The page cache takes a write's
// new pages as one block of the write's size: a large block comes from memory the system has
// not touched for a while, which a VM whose host takes free memory back pays for at first
// touch (several times the cost of the copy); blocks this small come from pages freed a
// moment before.
inline constexpr int STORAGE_WRITE_PART = 32 << 10;
// Slot modes.
enum : int { STORAGE_MODE_READ = 1, STORAGE_MODE_WRITE = 2 };

// --- Objects ------------------------------------------------------------------------------
// With STORAGE_DEFAULT_SLOTS slots and no partial extension.
int Storage_Create(Storage** storage) noexcept;
// Closes every open file (no renames) and frees everything; *storage becomes null.
void Storage_Delete(Storage** storage) noexcept;

// Adds empty slots or removes slots from the end (closing their files) until there are n.
// Below 1 counts as 1.
int Storage_SetSlotCount(Storage* storage, int count) noexcept;
int Storage_GetSlotCount(Storage* storage) noexcept;
int Storage_GetOpenCount(Storage* storage) noexcept;

// Registers a save folder (counted: each add needs a remove). Its path is normalised with a
// trailing '/'; it is opened once, on first use, following links in its own path (the
// user's choice). 0 when STORAGE_MAX_FOLDERS are registered or the path does not fit.
int Storage_AddFolder(Storage* storage, const char* path) noexcept;
int Storage_RemoveFolder(Storage* storage, const char* path) noexcept;
// The folder's free space in bytes (statvfs; the folder is made when missing). 0 when unknown.
int Storage_GetFreeSpace(Storage* storage, const char* path, int64_t* bytes) noexcept;

// A non-empty text that does not start with '.' gets one in front; empty: no partial names.
// 0 (nothing changed) when the text is longer than 80 characters or holds a '/' or '\'.
int Storage_SetPartialExtension(Storage* storage, const char* extension) noexcept;
// The extension in force (with its '.'), or "" when none is set.
int Storage_GetPartialExtension(Storage* storage, char* dst, int room) noexcept;

// The name used on disk for name: the name itself when a file of that name exists or no
// partial extension is set, else name + extension (then *partial, when not null, is 1).
// 0 when the result does not fit room.
int Storage_GetActualName(Storage* storage, const char* name, char* actual, int room, int* partial) noexcept;

// --- Contents -------------------------------------------------------------------------------
// Writes length bytes at position (the file and missing folders are created under the
// actual name). 1 only when every byte reached the file; a failure leaves the slot with an
// unknown position. A length of 0 succeeds without touching the disk.
int Storage_Write(Storage* storage, const char* name, int64_t position, const void* bytes, int64_t length) noexcept;
// Reads exactly length bytes at position; a short read (past the end of the file) fails.
int Storage_Read(Storage* storage, const char* name, int64_t position, void* buffer, int64_t length) noexcept;
// Opens for writing (creating the file when missing) and ends the file at length: a shorter
// file grows (sparse, its bytes kept), a longer one is cut.
int Storage_Truncate(Storage* storage, const char* name, int64_t length) noexcept;
// Closes name and removes exactly that name (a file, a link itself, or an empty folder).
// 1 when it was removed.
int Storage_Erase(Storage* storage, const char* name) noexcept;
// 1 when something stands under name (*isFolder, may be null, tells a folder). A link that
// leads out of the save folder counts as standing there (it is in the way) and as no folder.
int Storage_Exists(Storage* storage, const char* name, int* isFolder) noexcept;
// The system's error number of the last failed operation and the name it concerned (ENOENT:
// missing; EXDEV: reached through a link that leads out of the save folder). 0 when none.
int Storage_GetLastError(Storage* storage, char* name, int room) noexcept;

// Closes the slot that holds name. Without rename: 1 when a slot held it. With rename and a
// partial extension in force, a file under its partial name is renamed to name (a few
// attempts, STORAGE_RENAME_DELAY_MS apart, the lock given up while waiting); a rename never
// replaces an existing name. When neither name nor its partial name exists (a file that
// never received a byte: zero length), an empty file is created under name, so completed
// zero-length files exist on disk. With rename the result is 1 only when the data now
// stands under name.
int Storage_Close(Storage* storage, const char* name, int rename) noexcept;

// The size of name: from its open slot, else from the actual file. 0 with *size = -1 when
// the file does not exist or cannot be examined.
int Storage_GetSize(Storage* storage, const char* name, int64_t* size) noexcept;
// The modification time of name in UTC calendar minutes; 0 with *minutes = 0 when unknown.
int Storage_GetModified(Storage* storage, const char* name, int* minutes) noexcept;

// 1 when a slot holds name open; *mode (may be null) gets its STORAGE_MODE_*.
int Storage_IsOpen(Storage* storage, const char* name, int* mode) noexcept;

// Debug_Print report of the slots.
void Storage_Print(Storage* storage) noexcept;

// Pause between rename attempts (default STORAGE_RENAME_DELAY_MS); tests set a short one.
void Storage_SetRenameDelay(Storage* storage, int milliseconds) noexcept;
