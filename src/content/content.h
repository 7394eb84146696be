// Torrent content description: one torrent as its metafile describes it. Where the metafile
// comes from, its announce and reliable-source lists, the info hash, the piece geometry and
// hashes, the file list that maps the byte space onto files, which pieces are wanted and which
// are verified, and how many bytes are still missing.
//
// A metafile is outside input and loads only when it is sound: an "info" dictionary with
// "pieces" a positive multiple of 20 bytes, a "name", exactly one of "length" and "files",
// lengths not negative and their sum without overflow, 1 <= "piece length" <= 256 MiB, and a
// piece count equal to the total length divided by the piece length, rounded up. File paths
// are checked by the file list (see filelist.h). A failed load reports the reason
// (Content_GetError), keeps nothing usable and touches nothing on disk.
//
// The scan and piece verification operations of the same object are in scan.h.
//
// No lock: the owner (the transfer) serialises the calls.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct BitField;
struct Cache;
struct Event;
struct FileList;
struct MetaFile;
struct Storage;
struct UrlList;

// Module tag of Content.
extern const char ContentClass[];   // "BASE\content"

struct Content;

// Source types.
enum : int { CONTENT_SOURCE_NONE = 0, CONTENT_SOURCE_FILE = 1, CONTENT_SOURCE_URL = 3 };

inline constexpr int CONTENT_DEFAULT_SLICE_SIZE = 16384;
inline constexpr int CONTENT_MIN_SLICE_SIZE = 4096;
inline constexpr int CONTENT_MAX_SLICE_SIZE = 131072;
inline constexpr int CONTENT_DEFAULT_PIECE_LENGTH = 262144;
inline constexpr int64_t CONTENT_MAX_PIECE_LENGTH = 256ll << 20;
inline constexpr int CONTENT_REPORT_ROOM = 320;
inline constexpr int CONTENT_ERROR_ROOM = 1024;
// Room of the source location, content file name and content directory.
inline constexpr int CONTENT_PATH_ROOM = 4096;
// A metafile fetched by URL larger than this is refused before it is parsed.
inline constexpr int64_t CONTENT_MAX_METAFILE_BYTES = 64 * 1024 * 1024;
inline constexpr int CONTENT_HASH_TEXT_ROOM = 41;

// Called at the start of every load (the transfer forgets the peer addresses it had).
typedef void (*ContentLoadHook)(void* user);
// Called with every report (content, user data, report count, report text).
typedef void (*ContentReportCallback)(Content* content, void* user, int count, const char* text);

// --- Objects ------------------------------------------------------------------------------
// Slice size 16384, piece length 262144; creates the metafile, file list, bit fields and lists.
int Content_Create(Content** content) noexcept;
// Releases the files in the cache, saves the accelerator when due, frees everything;
// *content becomes null.
void Content_Delete(Content** content) noexcept;
// The cache and storage of the Manager (the transfer's parent sets them once).
int Content_SetStorage(Content* content, Cache* cache, Storage* storage) noexcept;
// The transfer's stop event, polled by allocation and scan (null: never stopped).
void Content_SetStopEvent(Content* content, Event* stop) noexcept;

// --- Source and names ---------------------------------------------------------------------
// A file location is normalised ('\' read as '/', no trailing separator). Clears the source
// file name. 0 when the location does not fit.
int Content_SetSource(Content* content, int type, const char* location) noexcept;
int Content_GetSource(Content* content, int* type, char* location, int room) noexcept;
// The metafile's own file name (from the path, or from the HTTP response).
int Content_GetSourceFileName(Content* content, char* dst, int room) noexcept;
// 4096 to 131072; otherwise "Slice size is invalid (%d | %d | %d)" and 0. Never above the
// piece length of a loaded content.
int Content_SetSliceSize(Content* content, int size) noexcept;
int Content_GetSliceSize(Content* content) noexcept;
// Single-file torrents: where the one file is saved (a path chosen by the user).
int Content_SetFileName(Content* content, const char* name) noexcept;
int Content_GetFileName(Content* content, char* dst, int room) noexcept;
// Multi-file torrents: the folder the files are saved in; normalised with a trailing '/'.
int Content_SetDirectory(Content* content, const char* directory) noexcept;
int Content_GetDirectory(Content* content, char* dst, int room) noexcept;
void Content_SetVerbose(Content* content, int verbose) noexcept;
void Content_SetReportCallback(Content* content, ContentReportCallback callback, void* user) noexcept;
void Content_SetLoadHook(Content* content, ContentLoadHook hook, void* user) noexcept;

// --- Loading ------------------------------------------------------------------------------
// Loads and checks the metafile from a file source; replaces everything read before. A URL
// source is fetched by the caller (the content does no network) and given to
// Content_LoadBuffer.
int Content_Load(Content* content) noexcept;
// Loads from bytes already in memory (an HTTP body); the name stands for the source file name.
int Content_LoadBuffer(Content* content, const void* bytes, int64_t length, const char* name) noexcept;
// The reason of the last failed load, one line ("" after a successful one).
int Content_GetError(Content* content, char* dst, int room) noexcept;
// Points the file list at the saving place: the content directory (multi-file) or the folder
// of the content file name (single file, saved under that name). Checks every on-disk name.
int Content_ApplyLocation(Content* content) noexcept;

// --- Description --------------------------------------------------------------------------
// Fail when room is below 20.
int Content_GetInfoHash(Content* content, void* dst, int room) noexcept;
int Content_GetInfoHashDigest(Content* content, void* dst, int room) noexcept;
// 40 upper-case hexadecimal digits.
int Content_GetInfoHashText(Content* content, char* dst, int room) noexcept;
// The info "name".
const char* Content_GetName(Content* content) noexcept;
// Bytes of piece index: the piece length, the last piece what remains; 0 outside.
int Content_GetPieceSize(Content* content, int index) noexcept;
// Read or write at index x piece length + offset through the file list. The range must lie
// inside the piece (callers check outside values first; a violation is our own misuse).
int Content_ReadPiece(Content* content, int index, int offset, void* buffer, int length) noexcept;
int Content_WritePiece(Content* content, int index, int offset, const void* bytes, int length) noexcept;
// A received block: written as Content_WritePiece, and on success recorded, so that a piece
// fetched over several connections is verified only once all of it is there. Blocks are
// recorded in units of CONTENT_BLOCK_UNIT bytes; a unit counts once a write covered it whole
// (blocks start at multiples of the unit and end at one or at the piece's end).
inline constexpr int CONTENT_BLOCK_UNIT = 4096;
int Content_WriteBlock(Content* content, int index, int offset, const void* bytes, int length) noexcept;
// 1 when every unit of the piece was written since it was last forgotten.
int Content_IsPieceWritten(Content* content, int index) noexcept;
// Forgets what was written into the piece (after its verification, good or bad).
void Content_ForgetBlocks(Content* content, int index) noexcept;
// A sealed piece is being written whole, already verified, by another thread (a web seed's
// piece): received blocks of it are not to be written meanwhile, or they could land over the
// verified bytes after the check.
void Content_SealPiece(Content* content, int index, int sealed) noexcept;
int Content_IsPieceSealed(Content* content, int index) noexcept;
// The transfer accepts only encrypted peer connections (default 0).
void Content_SetEncryptedOnly(Content* content, int on) noexcept;
int Content_GetEncryptedOnly(Content* content) noexcept;

int Content_GetPieceCount(Content* content) noexcept;
int Content_GetPieceLength(Content* content) noexcept;
int64_t Content_GetTotalLength(Content* content) noexcept;
int Content_GetFileCount(Content* content) noexcept;
int Content_IsMultiFile(Content* content) noexcept;
int64_t Content_GetBytesLeft(Content* content) noexcept;
int64_t Content_GetBytesNotWanted(Content* content) noexcept;
int Content_GetFailedCount(Content* content) noexcept;
int Content_GetCheckedCount(Content* content) noexcept;
int64_t Content_GetCreationDate(Content* content) noexcept;
int Content_IsPrivate(Content* content) noexcept;
int Content_IsClosed(Content* content) noexcept;
int Content_GetPrimaryReliable(Content* content, char* dst, int room) noexcept;
// The piece's 20 expected digest bytes; null outside.
const uint8_t* Content_GetPieceHash(Content* content, int index) noexcept;
UrlList* Content_GetAnnounceList(Content* content) noexcept;
UrlList* Content_GetReliableList(Content* content) noexcept;
MetaFile* Content_GetMetaFile(Content* content) noexcept;
FileList* Content_GetFileList(Content* content) noexcept;
BitField* Content_GetHaveBits(Content* content) noexcept;
BitField* Content_GetWantedBits(Content* content) noexcept;

// Formats into the report text (at most 318 characters), counts it, passes it on when
// verbose ("%10s: %s" with the first nine characters of the source file name) and to the
// callback.
int Content_Report(Content* content, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
int Content_GetReport(Content* content, char* dst, int room, int* count) noexcept;
