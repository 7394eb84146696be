// File list: maps a torrent's byte space onto its files.
//
// The byte space is the concatenation of all files in metafile order; piece i covers bytes
// [i x piece length, (i + 1) x piece length). The list builds its members from a metafile,
// creates the files on disk, routes every read and write of a byte range to the right files
// through the block cache, marks files completed when all their pieces are verified (the
// storage then renames them from their partial name) and erases the content on request.
//
// Names from a metafile are outside input. Build checks every path element before it is
// joined: an element that is empty, "." or "..", or holds '/', '\', a zero byte or another
// control character fails the build with a message naming it, and so do two members with the
// same path (paths compare byte for byte), a path that is another's path plus the partial
// extension, and a file whose path is also a folder of another file. Every on-disk name is
// the directory followed by a member path joined from checked elements, and is checked again
// after joining to lie inside the directory; reading, writing, allocating and erasing all
// go through that one checked join.
//
// Positions and lengths are 64-bit; piece indices 32-bit.
//
// No lock of its own: the owner (the content) serialises the calls; the cache and storage
// below lock themselves.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct BitField;
struct Cache;
struct Event;
struct MetaFile;
struct Storage;

// Module tag of FileList and record tag of its members.
extern const char FileListClass[];        // "BASE\filelist"
extern const char FileListMemberClass[];

struct FileList;
struct FileListMember;

inline constexpr int64_t FILELIST_CHUNK_LIMIT = 5242880;   // allocation buffer at most
inline constexpr int64_t FILELIST_CHUNK_MINIMUM = 1024;    // allocation buffer at least
inline constexpr int FILELIST_RESET_PIECE_LENGTH = 65536;
// Room of every on-disk name (directory + member path) and of a member path.
inline constexpr int FILELIST_NAME_ROOM = 4096;
// The partial extension that is checked for collisions even when the storage has none set
// yet (the application's default).
inline constexpr const char* FILELIST_DEFAULT_PARTIAL = ".partial";

// Told the member's path when a member is marked completed.
typedef void (*FileListCompletedCallback)(void* user, const char* path);

// --- Objects ------------------------------------------------------------------------------
int FileList_Create(FileList** list) noexcept;
// Resets and frees everything; *list becomes null.
void FileList_Delete(FileList** list) noexcept;
// Closes every member in the cache and the storage (without renaming) and releases all
// members: total length 0, not multi-file, locked, piece length 65536, directory empty.
void FileList_Reset(FileList* list) noexcept;
// The cache and storage every read and write goes through; set once (a second call aborts
// with "Base handle already set\n"). The transfer sets them from its Manager.
int FileList_SetStorage(FileList* list, Cache* cache, Storage* storage) noexcept;
// The transfer's stop event, polled while files are allocated (null: never stopped).
void FileList_SetStopEvent(FileList* list, Event* stop) noexcept;
void FileList_SetCompletedCallback(FileList* list, FileListCompletedCallback callback, void* user) noexcept;

int FileList_SetPieceLength(FileList* list, int pieceLength) noexcept;     // below 1 fails
int FileList_GetPieceLength(FileList* list) noexcept;
// The folder the member paths are relative to: normalised with a trailing '/', or empty (the
// current folder). Unlike a member path this is the user's choice and is not restricted.
// 0 (unchanged) when it does not fit.
int FileList_SetDirectory(FileList* list, const char* directory) noexcept;
int FileList_GetDirectory(FileList* list, char* dst, int room) noexcept;

// --- Building -----------------------------------------------------------------------------
// Builds the members from a loaded metafile (see the checks above); the piece length must be
// set first. On failure the message names the problem (FileList_GetError) and the list holds
// no members.
int FileList_Build(FileList* list, MetaFile* meta) noexcept;
// The text of the last failed build ("" after a successful one).
int FileList_GetError(FileList* list, char* dst, int room) noexcept;
// Checks one path element as Build does. On failure why (may be null) gets a short reason.
int FileList_CheckElement(const char* bytes, int length, const char** why) noexcept;

// --- Files on disk ------------------------------------------------------------------------
// Makes every member's file at least its full length without touching a byte already there:
// a missing or shorter file grows sparsely to its length, a longer one stays as it is until
// it is completed (then it is cut). Checks first that the save folder's free space covers
// what the files still lack ("Not enough free space ..."). *existing counts the files that
// already held bytes (worth a scan); *progress (may be null) follows the pieces covered.
// The stop event ends it with "FileList creation aborted". Tells the cache each file's size.
int FileList_Allocate(FileList* list, int* progress, int* existing) noexcept;
// Routes [position, position + length) through the cache across the members.
int FileList_Read(FileList* list, int64_t position, void* buffer, int64_t length) noexcept;
int FileList_Write(FileList* list, int64_t position, const void* bytes, int64_t length) noexcept;
// FileList_Write for a thread other than the list's: it reads only what is fixed once the
// list is allocated (members, names, the storage and cache, which have their own locks) and
// records no I/O error (the owner writes again to learn it). Not while members are added,
// moved or renamed, and not to a member the owner may complete meanwhile.
int FileList_WriteShared(FileList* list, int64_t position, const void* bytes, int64_t length) noexcept;
// As FileList_Read, but a member whose bytes the cache holds none of dirty is read straight
// from the storage, without filling cache blocks: for the scan, which reads every piece once.
int FileList_ReadDirect(FileList* list, int64_t position, void* buffer, int64_t length) noexcept;
int FileList_ReadMember(FileList* list, FileListMember* member, int64_t position, void* buffer,
                        int64_t length) noexcept;
// Marks completed every active, not completed member whose pieces are all set in have (with
// singlePiece: only members whose pieces include piece). Each is flushed in the cache,
// closed in the storage with the rename from its partial name, and the callback is told its
// path. A member of length 0 is completed at once. 0 when a flush or rename failed (that
// member stays not completed).
int FileList_MarkCompleted(FileList* list, const BitField* have, int singlePiece, int piece) noexcept;
// Writes back the piece's bytes held dirty in the cache, in every member the piece touches.
// 0 when any of them could not be written.
int FileList_FlushPiece(FileList* list, int piece) noexcept;
// Changing the state flushes every member in the cache and closes it in the storage.
int FileList_SetLocked(FileList* list, int locked) noexcept;
int FileList_IsLocked(FileList* list) noexcept;
// Deletes every member's file and the folders the member paths created below the
// directory, innermost first, and for a multi-file content the directory itself when empty.
// Only names inside the directory are ever touched.
int FileList_Erase(FileList* list) noexcept;
// Closes every member in the cache (dirty blocks written first); 0 when any could not be written.
int FileList_CloseAll(FileList* list) noexcept;
int FileList_FlushAll(FileList* list) noexcept;
void FileList_PrintCache(FileList* list) noexcept;
int FileList_GetCacheFill(FileList* list, double* fill, int64_t* bytes) noexcept;
// Forgets the cache's write failures of every member.
void FileList_ClearWriteFailures(FileList* list) noexcept;
// Sum of the cache's write failures over the members.
int64_t FileList_GetWriteFailures(FileList* list) noexcept;
// Debug_Print listing of the members.
void FileList_Print(FileList* list) noexcept;

// --- Members ------------------------------------------------------------------------------
int FileList_GetCount(FileList* list) noexcept;
int64_t FileList_GetTotalLength(FileList* list) noexcept;
int FileList_IsMultiFile(FileList* list) noexcept;
// The info "name" of the last build (the single file's name or the multi-file folder name).
const char* FileList_GetName(FileList* list) noexcept;
// Members in metafile order; null at the end.
FileListMember* FileList_GetFirst(FileList* list) noexcept;
FileListMember* FileList_GetNext(FileList* list, const FileListMember* member) noexcept;
FileListMember* FileList_GetMember(FileList* list, int index) noexcept;
// The first member whose pieces include piece; null when none.
FileListMember* FileList_GetMemberByPiece(FileList* list, int piece) noexcept;
// The member with exactly this path (byte for byte); null when none.
FileListMember* FileList_GetMemberByPath(FileList* list, const char* path) noexcept;
// The member's on-disk name: directory + path, checked to lie inside the directory. 0 with a
// message when it does not fit room or is not inside.
int FileList_GetFullName(FileList* list, const FileListMember* member, char* dst, int room) noexcept;
// Checks that every member's on-disk name fits FILELIST_NAME_ROOM and lies inside the
// directory (run once the directory is set).
int FileList_CheckNames(FileList* list) noexcept;

// The path as the metafile gives it, elements joined with '/'.
const char* FileList_GetMemberMetaPath(const FileListMember* member) noexcept;
// The path on disk relative to the directory (starts equal to the metafile path).
const char* FileList_GetMemberPath(const FileListMember* member) noexcept;
// Replaces the member's path on disk; the path is checked element by element like a metafile
// path. 0 (unchanged) when it fails the check.
int FileList_SetMemberPath(FileList* list, FileListMember* member, const char* path) noexcept;
int64_t FileList_GetMemberLength(const FileListMember* member) noexcept;
int64_t FileList_GetMemberOffset(const FileListMember* member) noexcept;
// For a member of length 0 the last piece is below the first.
int FileList_GetMemberFirstPiece(const FileListMember* member) noexcept;
int FileList_GetMemberLastPiece(const FileListMember* member) noexcept;
int FileList_IsMemberActive(const FileListMember* member) noexcept;
void FileList_SetMemberActive(FileListMember* member, int active) noexcept;
int FileList_IsMemberCompleted(const FileListMember* member) noexcept;
// Padding (a "files" entry whose "attr" holds 'p'): zeros in the byte space that are never
// read from, written to or made on disk, and are no file of the content.
int FileList_IsMemberPad(const FileListMember* member) noexcept;
// The system's error number of the last failed read or write (0: none) and the file's name.
int FileList_GetIoError(FileList* list, char* name, int room) noexcept;
