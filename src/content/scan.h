// Content verification: which pieces of a torrent are present and correct. Before a transfer
// starts, Content_Prepare creates the files and, where files already existed, either trusts
// a resume accelerator or hashes every wanted piece from disk (Content_Scan). During the
// transfer every completed piece is checked by Content_AuthenticatePiece, which also marks
// files completed.
//
// A piece counts as present only while its bytes are safe: when the write-back of a verified
// piece fails, its have bit is taken back, bytes left grow again and the failure is counted
// (Content_GetWriteFailures), so the piece is fetched again and no accelerator vouches for it.
#pragma once

#include <cstdint>

#include "content/content.h"
#include "runtime/sha1.h"

// Told after each piece the scan has visited.
typedef void (*ContentProgressCallback)(void* user, int checked, int total);
// Resume accelerator hooks. load: 1 when an accelerator file matched and set the have bits
// (then no piece is hashed), 0 when none was used. save: writes it.
typedef int (*ContentAcceleratorHook)(Content* content, void* user);

// Reads the whole piece through the file list and computes its SHA-1 (20 bytes).
int Content_HashPiece(Content* content, int index, uint8_t* digest) noexcept;
// 1 good, 0 bad (also when the piece cannot be read).
int Content_CheckPiece(Content* content, int index) noexcept;
// Checks a received piece: good sets its have bit, flushes it and marks files completed;
// bad raises the failed count (*failed = 1) and gives 0. A piece had already gives 1.
int Content_AuthenticatePiece(Content* content, int index, int* failed) noexcept;
// The same for a whole piece the caller holds in memory (a web seed's): hashed there, written
// only when it is good (bad bytes never reach the files), then settled as above. A piece had
// already gives 1 and is not written.
int Content_AuthenticatePieceData(Content* content, int index, const void* bytes, int length, int* failed) noexcept;
// The same with the digest computed elsewhere (on a hashing thread) from those bytes.
int Content_AcceptPieceData(Content* content, int index, const void* bytes, int length,
                            const uint8_t digest[SHA1_DIGEST_SIZE], int* failed) noexcept;
// A piece written to the files in parts, with the digest of those bytes taken as they came:
// good settles it as above, bad raises the failed count (*failed = 1); either way the record
// of its written blocks is dropped (a bad piece is fetched whole again).
int Content_AcceptWrittenPiece(Content* content, int index, const uint8_t digest[SHA1_DIGEST_SIZE],
                               int* failed) noexcept;
// A piece whose bytes another thread hashed, found good and wrote (FileList_WriteShared):
// settled as above. 1 when it counts as had.
int Content_SettleWrittenPiece(Content* content, int index) noexcept;
// Hashes every wanted piece from disk and sets the have bits of those that match. A file that
// is missing or too short fails its pieces without reading them. A file that is there but
// cannot be read (no permission, an I/O error, a link that leads out of the save folder)
// fails its pieces too and is named by Content_GetReadError. The stop event ends it with
// "Content scan aborted" and 0 (pieces passed so far stay verified).
int Content_Scan(Content* content) noexcept;
// After a scan: 1 when a file could not be read, with "<file>: <reason>" in dst.
int Content_GetReadError(Content* content, char* dst, int room) noexcept;
// Applies the location, allocates the files, then uses the accelerator or (with scan set)
// scans when any file already existed; marks files completed.
int Content_Prepare(Content* content, int scan) noexcept;
// Recomputes bytes left and bytes not wanted from the bit fields.
void Content_Recount(Content* content) noexcept;
// Writes the accelerator when it is due and no write failed.
void Content_SaveAccelerator(Content* content) noexcept;
// Failed write-backs of this content: pieces taken back plus the cache's count of its files.
int64_t Content_GetWriteFailures(Content* content) noexcept;

// Forgets the failed write-backs of this content (a transfer that starts again).
void Content_ClearWriteFailures(Content* content) noexcept;
// The piece buffer hashing reads into: lent by the owner (the engine shares one among all
// transfers) and held from lock to unlock. Without it the content keeps a buffer of its own.
typedef uint8_t* (*ContentBufferLock)(void* user, int64_t size);
typedef void (*ContentBufferUnlock)(void* user);
void Content_SetPieceBuffer(Content* content, ContentBufferLock lock, ContentBufferUnlock unlock, void* user) noexcept;

void Content_SetProgressCallback(Content* content, ContentProgressCallback callback, void* user) noexcept;
void Content_SetAccelerator(Content* content, ContentAcceleratorHook load, ContentAcceleratorHook save,
                            void* user) noexcept;
