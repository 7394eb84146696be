// Content verification: hashing pieces from disk, the start-up scan, the check of received
// pieces and the preparation of the files before a transfer.
#include "content/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "content/cache.h"
#include "content/content_private.h"
#include "content/filelist.h"
#include "content/storage.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Decides which pieces are present and correct by SHA-1 hashing and comparing with the expected
// piece hashes. Every disk hash goes through HashPiece, which reads a whole piece into one buffer,
// lent by the owner or kept by the content under bufferLock. Content_Prepare allocates the files,
// then trusts the accelerator or runs Content_Scan, which rules out pieces of missing or short
// files before hashing the rest straight from disk. Received pieces end in Settle, which sets the
// have bit and bytes left and takes both back when the flush fails, counting the failure so no
// accelerator is saved while any is counted.
static const char* const kCoreSource = "BASE\\content-scan";

namespace {

void HexText(const uint8_t* digest, char* dst) {
    Hex_Encode(digest, SHA1_DIGEST_SIZE, dst, 2 * SHA1_DIGEST_SIZE + 1);
}

// Keeps the first file the scan could not read.
void NoteUnreadable(Content* content, const char* name, int error) {
    // Only the first error of a scan is kept, since Content_Scan clears readError once at its
    // start; a zero error and ENOENT are skipped because a missing file just leaves its pieces
    // absent rather than unreadable.
    if (content->readError[0] || error == 0 || error == ENOENT) return;
    Text_Format(content->readError, sizeof content->readError, "%s: %s", name, File_ErrorText(error));
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s", content->readError);
}

bool StopRequested(Content* content) {
    // Without a stop event the scan always runs to the end; with one, the zero timeout polls it
    // without blocking.
    if (!content->stop) return false;
    int signalled = 0;
    // A failed wait counts as a stop, so a broken event cannot keep a scan going.
    if (!Event_Wait(content->stop, &signalled, 0, kCoreSource, __LINE__)) return true;
    return signalled != 0;
}

// Pieces whose bytes are not on disk: a member file that is missing or shorter than the member
// leaves its missing tail unreadable. Bytes still held dirty in the cache count as present.
std::vector<char> AbsentPieces(Content* content) {
    // One flag per piece, 1 for absent; Content_Scan fails these pieces without reading them.
    std::vector<char> absent(static_cast<size_t>(content->pieceCount), 0);
    FileList* files = content->files;
    char name[FILELIST_NAME_ROOM];
    for (FileListMember* m = FileList_GetFirst(files); m; m = FileList_GetNext(files, m)) {
        const int64_t length = FileList_GetMemberLength(m);
        if (length == 0 || FileList_IsMemberPad(m)) continue;
        // When the full name cannot be built, every piece the member touches is taken as absent.
        if (!FileList_GetFullName(files, m, name, sizeof name)) {
            for (int p = FileList_GetMemberFirstPiece(m); p <= FileList_GetMemberLastPiece(m); ++p) absent[p] = 1;
            continue;
        }
        if (content->cache && Cache_GetDirtyBytes(content->cache, name) > 0) continue;
        // size stays -1 when there is no storage or its query fails (Storage_GetSize sets -1
        // itself then), so the whole member counts as absent.
        int64_t size = -1;
        if (content->storage && !Storage_GetSize(content->storage, name, &size)) {
            NoteUnreadable(content, name, Storage_GetLastError(content->storage, nullptr, 0));
        }
        if (size >= length) continue;
        const int64_t present = size > 0 ? size : 0;
        // The first absent piece is the one holding the first byte past the file's end: offset
        // 1000, a 300-byte file and pieces of 256 give (1000 + 300) / 256 = 5, so pieces 5 through
        // the member's last are absent, although piece 5 begins with bytes that are there.
        const int first = static_cast<int>((FileList_GetMemberOffset(m) + present) / content->pieceLength);
        for (int p = first; p <= FileList_GetMemberLastPiece(m); ++p) absent[p] = 1;
    }
    return absent;
}

}  // namespace

void Content_ReleaseBuffer(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    MUTEX_LOCK(content->bufferLock);
    if (content->buffer) MEMORY_FREE(content->buffer, content->bufferSize);
    content->buffer = nullptr;
    content->bufferSize = 0;
    MUTEX_UNLOCK(content->bufferLock);
}

namespace {

// Whether the digest is the piece's; a mismatch is reported with both values.
bool Matches(Content* content, int index, const uint8_t* digest) {
    // A piece without an expected hash never matches and is reported with an empty wanted value.
    // The failed count in the report is the value before the caller raises it.
    const uint8_t* expected = Content_GetPieceHash(content, index);
    if (expected && std::memcmp(expected, digest, SHA1_DIGEST_SIZE) == 0) return true;
    char wanted[2 * SHA1_DIGEST_SIZE + 1] = "";
    char actual[2 * SHA1_DIGEST_SIZE + 1];
    if (expected) HexText(expected, wanted);
    HexText(digest, actual);
    Content_Report(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->failedCount, index, wanted,
                   actual);
    return false;
}

// The one hashing path: the whole piece into the piece buffer, then its SHA-1. The scan reads
// past the cache (direct), a received piece through it.
int HashPiece(Content* content, int index, uint8_t* digest, bool direct) {
    const int size = Content_GetPieceSize(content, index);
    if (size <= 0) return 0;
    uint8_t* buffer = nullptr;
    if (content->bufferLend) {
        // The lender is asked for pieceLength bytes, not this piece's size, so one buffer fits
        // every piece including a shorter last one.
        buffer = content->bufferLend(content->bufferUser, content->pieceLength);
    } else {
        MUTEX_LOCK(content->bufferLock);
        // The own buffer only grows, and the lock stays held through the read and the hash, so
        // hashes on one content run one at a time.
        if (content->bufferSize < content->pieceLength) {
            if (content->buffer) MEMORY_FREE(content->buffer, content->bufferSize);
            content->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(content->pieceLength));
            content->bufferSize = content->pieceLength;
        }
        buffer = content->buffer;
    }
    // Widened before multiplying so large offsets do not overflow int: index 1000 with 4 MiB
    // pieces is 4,194,304,000 bytes, past INT32_MAX.
    const int64_t position = int64_t{index} * content->pieceLength;
    const int ok = direct ? FileList_ReadDirect(content->files, position, buffer, size)
                          : Content_ReadPiece(content, index, 0, buffer, size);
    if (ok) Sha1_Compute(buffer, static_cast<size_t>(size), digest);
    if (content->bufferLend) content->bufferReturn(content->bufferUser);
    else MUTEX_UNLOCK(content->bufferLock);
    return ok;
}

}  // namespace

int Content_HashPiece(Content* content, int index, uint8_t* digest) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(digest);
    return HashPiece(content, index, digest, false);
}

int Content_CheckPiece(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    uint8_t digest[SHA1_DIGEST_SIZE];
    if (!Content_HashPiece(content, index, digest)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to get hash value for index [%d]", index);
        return 0;
    }
    return Matches(content, index, digest) ? 1 : 0;
}

namespace {

// A piece found good: its have bit, the bytes left, the flush and the files completed.
int Settle(Content* content, int index) {
    const int size = Content_GetPieceSize(content, index);
    // Only wanted pieces change bytesLeft; unwanted ones are counted in bytesNotWanted by
    // Content_Recount, so both counters keep to the same split.
    const bool wanted = BitField_Get(content->wanted, index) != 0;
    BitField_Set(content->have, index);
    if (wanted) content->bytesLeft -= size;
    Content_Report(content, "Piece passes authentication [%d] [%d left] [%lldk]", index,
                   BitField_GetMissing(content->have), static_cast<long long>(content->bytesLeft / 1024));
    // The piece counts only once its bytes are on their way to disk: when the cache cannot
    // write them, the piece is taken back and will be fetched again.
    if (!FileList_FlushPiece(content->files, index)) {
        BitField_Clear(content->have, index);
        if (wanted) content->bytesLeft += size;
        ++content->writeFailures;
        Content_Report(content, "Piece %d could not be written; taken back (%lld write failures)", index,
                       static_cast<long long>(content->writeFailures));
        return 0;
    }
    // Runs only after a successful flush, so files are never marked completed from a piece whose
    // bytes are not on their way to disk.
    FileList_MarkCompleted(content->files, content->have, 1, index);
    // The accelerator is saved as soon as the last piece settles, and only when neither this
    // content nor the file list counted a write failure.
    if (content->acceleratorSave && BitField_IsFull(content->have) && Content_GetWriteFailures(content) == 0) {
        content->acceleratorSave(content, content->acceleratorUser);
    }
    return 1;
}

}  // namespace

int Content_AuthenticatePiece(Content* content, int index, int* failed) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(failed);
    *failed = 0;
    // An index outside the bit field gives 0 with *failed still 0, so it is not counted as a bad
    // piece.
    if (!BitField_HasIndex(content->have, index)) return 0;
    // Good or bad, what was written is settled: a bad piece is fetched whole again.
    Content_ForgetBlocks(content, index);
    if (BitField_Get(content->have, index)) {
        Content_Report(content, "Piece authenticated already [%d]", index);
        return 1;
    }
    if (!Content_CheckPiece(content, index)) {
        // Only a mismatch or an unreadable piece raises failedCount; the have bit stays clear so
        // the piece is fetched again.
        ++content->failedCount;
        *failed = 1;
        return 0;
    }
    return Settle(content, index);
}

int Content_AuthenticatePieceData(Content* content, int index, const void* bytes, int length, int* failed) noexcept {
    CORE_CHECK_POINTER(bytes);
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1_Compute(bytes, static_cast<size_t>(length), digest);
    return Content_AcceptPieceData(content, index, bytes, length, digest, failed);
}

int Content_AcceptPieceData(Content* content, int index, const void* bytes, int length,
                            const uint8_t digest[SHA1_DIGEST_SIZE], int* failed) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(bytes);
    CORE_CHECK_POINTER(digest);
    CORE_CHECK_POINTER(failed);
    *failed = 0;
    // A bad index or a length other than this piece's size gives 0 without setting *failed, since
    // nothing was compared.
    if (!BitField_HasIndex(content->have, index) || length != Content_GetPieceSize(content, index)) return 0;
    if (BitField_Get(content->have, index)) {
        Content_Report(content, "Piece authenticated already [%d]", index);
        return 1;
    }
    if (!Matches(content, index, digest)) {
        ++content->failedCount;
        *failed = 1;
        return 0;
    }
    if (!Content_WritePiece(content, index, 0, bytes, length)) return 0;
    // Blocks a peer wrote of this piece are covered now.
    Content_ForgetBlocks(content, index);
    return Settle(content, index);
}

int Content_AcceptWrittenPiece(Content* content, int index, const uint8_t digest[SHA1_DIGEST_SIZE],
                               int* failed) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(digest);
    CORE_CHECK_POINTER(failed);
    *failed = 0;
    if (!BitField_HasIndex(content->have, index)) return 0;
    Content_ForgetBlocks(content, index);
    // An already-had piece skips the comparison and goes straight to Content_SettleWrittenPiece,
    // which gives 1 for it.
    if (!BitField_Get(content->have, index) && !Matches(content, index, digest)) {
        ++content->failedCount;
        *failed = 1;
        return 0;
    }
    return Content_SettleWrittenPiece(content, index);
}

int Content_SettleWrittenPiece(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    if (!BitField_HasIndex(content->have, index)) return 0;
    // An already-had piece gives 1 without Settle, so bytesLeft is never lowered twice for one
    // piece.
    if (BitField_Get(content->have, index)) return 1;
    Content_ForgetBlocks(content, index);
    return Settle(content, index);
}

int Content_Scan(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->checkedCount = 0;
    content->readError[0] = 0;
    const std::vector<char> absent = AbsentPieces(content);
    int failures = 0;
    uint8_t digest[SHA1_DIGEST_SIZE];
    for (int index = 0; index < content->pieceCount; ++index) {
        // The stop event is polled before every piece; a stop returns 0 with the have bits set so
        // far kept and checkedCount short of pieceCount, which keeps Content_SaveAccelerator from
        // saving.
        if (StopRequested(content)) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Content scan aborted");
            return 0;
        }
        // Unwanted pieces are neither read nor counted as failures, but still move checkedCount
        // and progress, so a full run always reports pieceCount at the end.
        if (!BitField_Get(content->wanted, index)) {
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Check block: %5d/%d -- Skip", index, content->pieceCount);
            content->checkedCount = index + 1;
            if (content->progress) content->progress(content->progressUser, index + 1, content->pieceCount);
            continue;
        }
        bool good = false;
        if (!absent[static_cast<size_t>(index)]) {
            if (HashPiece(content, index, digest, true)) {
                // Compared directly rather than through Matches, so a scan failure writes no
                // per-piece report and does not raise failedCount.
                good = std::memcmp(digest, Content_GetPieceHash(content, index), SHA1_DIGEST_SIZE) == 0;
            } else {
                char name[FILELIST_NAME_ROOM] = "";
                // The file list names the file and error of the failed read; NoteUnreadable keeps
                // it only if it is the first real error of this scan.
                const int error = FileList_GetIoError(content->files, name, sizeof name);
                NoteUnreadable(content, name, error);
            }
        }
        if (good) {
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Check block: %5d/%d -- Pass", index, content->pieceCount);
            // bytesLeft falls only for a piece not already had, so scanning twice does not
            // subtract a piece twice.
            if (!BitField_Get(content->have, index)) {
                BitField_Set(content->have, index);
                content->bytesLeft -= Content_GetPieceSize(content, index);
            }
        } else {
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Check block: %5d/%d -- Failed", index, content->pieceCount);
            ++failures;
        }
        content->checkedCount = index + 1;
        if (content->progress) content->progress(content->progressUser, index + 1, content->pieceCount);
    }
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Completed - (%d failed check)", failures);
    FileList_CloseAll(content->files);
    return 1;
}

int Content_Prepare(Content* content, int scan) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    const double started = Clock_Seconds();
    if (!Content_ApplyLocation(content)) return 0;
    int existing = 0;
    if (!FileList_Allocate(content->files, &content->checkedCount, &existing)) return 0;
    // A matching accelerator overrides scan, so no piece is hashed even when the caller asked for
    // a scan.
    if (content->acceleratorLoad && content->acceleratorLoad(content, content->acceleratorUser)) scan = 0;
    // With no file on disk neither a scan nor a recount runs, and bytesLeft stays as it was.
    if (existing > 0) {
        if (scan) {
            if (!Content_Scan(content)) return 0;
        } else {
            // Without a scan the have bits come from the accelerator or earlier state, and the
            // byte counts are rebuilt from them.
            Content_Recount(content);
        }
    }
    // Also completes the zero-length files, which then appear on disk.
    FileList_MarkCompleted(content->files, content->have, 0, 0);
    // Set to the full count so a later Content_SaveAccelerator finds the check complete, whichever
    // branch ran above.
    content->checkedCount = content->pieceCount;
    Content_Report(content, "Already/Total: %d/%d (%d existing/%lld) (%.2f secs)", BitField_GetCount(content->have),
                   content->pieceCount, existing, static_cast<long long>(content->bytesLeft),
                   Clock_Seconds() - started);
    return 1;
}

int Content_GetReadError(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    Text_Copy(dst, content->readError, room);
    return content->readError[0] ? 1 : 0;
}

void Content_Recount(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Each piece lands in at most one sum: unwanted in bytesNotWanted, wanted and missing in
    // bytesLeft, wanted and had in neither. Three pieces of 100 bytes, the second unwanted and the
    // third had, give 100 and 100.
    content->bytesLeft = 0;
    content->bytesNotWanted = 0;
    for (int i = 0; i < content->pieceCount; ++i) {
        const int size = Content_GetPieceSize(content, i);
        if (!BitField_Get(content->wanted, i)) content->bytesNotWanted += size;
        else if (!BitField_Get(content->have, i)) content->bytesLeft += size;
    }
}

void Content_SaveAccelerator(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Saved only after a full check of a non-empty content; a stopped scan leaves checkedCount
    // below pieceCount.
    if (!content->acceleratorSave || content->checkedCount != content->pieceCount || content->pieceCount <= 0) return;
    const int64_t failures = Content_GetWriteFailures(content);
    if (failures == 0) {
        content->acceleratorSave(content, content->acceleratorUser);
    } else {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Acceleration skipped due to write failures (%d)",
                      static_cast<int>(std::min<int64_t>(failures, INT32_MAX)));
    }
}

int64_t Content_GetWriteFailures(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->writeFailures + FileList_GetWriteFailures(content->files);
}

void Content_ClearWriteFailures(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->writeFailures = 0;
    FileList_ClearWriteFailures(content->files);
}

void Content_SetPieceBuffer(Content* content, ContentBufferLock lock, ContentBufferUnlock unlock, void* user) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Lend and return must come as a pair: HashPiece calls bufferReturn whenever bufferLend is
    // set, and takes bufferLock only when it is not.
    CORE_ASSERT((lock == nullptr) == (unlock == nullptr), "Content_SetPieceBuffer: lock and unlock go together\n");
    content->bufferLend = lock;
    content->bufferReturn = unlock;
    content->bufferUser = user;
}

void Content_SetProgressCallback(Content* content, ContentProgressCallback callback, void* user) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->progress = callback;
    content->progressUser = user;
}

void Content_SetAccelerator(Content* content, ContentAcceleratorHook load, ContentAcceleratorHook save,
                            void* user) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->acceleratorLoad = load;
    content->acceleratorSave = save;
    content->acceleratorUser = user;
}
