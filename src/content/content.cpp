// Torrent content description: loading and checking a metafile, the piece geometry, and the
// reports of one torrent.
#include "content/content_private.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/filelist.h"
#include "bencode/metafile.h"
#include "content/storage.h"
#include "content/urllist.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

extern const char ContentClass[] = "BASE\\content";
static const char* const kCoreSource = ContentClass;

namespace {

// Logs the engine's text; the first failure of a load is the one the user sees (later ones
// only follow from it), in the user's words where they differ from the log.
void Record(Content* content, const char* user, const char* text) {
    // The log always gets the engine's text; content->error keeps only the first failure since the
    // last reset, so a later Fail never hides the cause. ResetForLoad clears it again.
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s", text);
    if (!content->error[0]) Text_Copy(content->error, user ? user : text, sizeof content->error);
}

void Fail(Content* content, const char* format, ...) TORVA_PRINTF(2, 3);
void Fail(Content* content, const char* format, ...) {
    char text[CONTENT_ERROR_ROOM];
    va_list args;
    va_start(args, format);
    // The text is cut to CONTENT_ERROR_ROOM bytes, the same room as content->error, before Record
    // copies it.
    Text_FormatArgs(text, sizeof text, format, args);
    va_end(args);
    Record(content, nullptr, text);
}

// As Fail, when the engine's log text (kept as it is) says more than the user needs.
void FailAs(Content* content, const char* user, const char* format, ...) TORVA_PRINTF(3, 4);
void FailAs(Content* content, const char* user, const char* format, ...) {
    char text[CONTENT_ERROR_ROOM];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(text, sizeof text, format, args);
    va_end(args);
    // The user's text goes into content->error while the formatted engine text goes only to the
    // log, so one failure can read differently in each place.
    Record(content, user, text);
}

int TypeOf(MetaFile* meta, const MetaMember* member) {
    // A null member, or one whose type cannot be read, counts as META_NONE, so the callers' type
    // tests simply fail instead of needing a separate null check.
    int type = META_NONE;
    if (member) MetaFile_GetType(meta, member, &type);
    return type;
}

// A string, or an integer's text as it stands.
bool TextOf(MetaFile* meta, const MetaMember* member, const char** data, int* length) {
    // On a type mismatch *data stays "" and *length 0, so callers that ignore the result (such as
    // the "private" flag and the logged names) still read a valid zero-length text.
    const int type = TypeOf(meta, member);
    *data = "";
    *length = 0;
    if (type != META_STRING && type != META_INTEGER) return false;
    return MetaFile_GetData(meta, member, data, length) && *data;
}

// An integer member holding a plain decimal number.
bool NumberOf(MetaFile* meta, const MetaMember* member, int64_t* value) {
    const char* data = nullptr;
    int length = 0;
    *value = 0;
    // Only integer members are taken; a string holding digits is refused here, unlike in TextOf.
    if (TypeOf(meta, member) != META_INTEGER || !MetaFile_GetData(meta, member, &data, &length) || length < 1) {
        return false;
    }
    int digits = 0;
    // The raw text is checked character by character: an optional leading '-' then digits only.
    // "-12" passes, while "-" alone (no digits) and "1e3" are refused before MetaFile_GetInteger
    // is asked.
    for (int i = 0; i < length; ++i) {
        if (i == 0 && data[i] == '-') continue;
        if (data[i] < '0' || data[i] > '9') return false;
        ++digits;
    }
    return digits > 0 && MetaFile_GetInteger(meta, member, value);
}

bool KeyIs(const char* key, int length, const char* name) {
    // Keys match case-insensitively but only at their exact length: "Piece Length" matches "piece
    // length", while "piece lengths" does not.
    return length == Text_Length(name) && Text_EqualNoCaseN(key, name, length);
}

void AddUrl(UrlList* list, const char* data, int length, const char* label) {
    // The 64 extra bytes leave room for the longer printable and URL-safe forms of a text that
    // nearly fills URLLIST_TEXT_ROOM.
    char printable[URLLIST_TEXT_ROOM + 64], shown[URLLIST_TEXT_ROOM + 64];
    Text_Printable(data, length, printable, sizeof printable);
    Text_SafeUrl(printable, shown, sizeof shown);
    // The detail message is logged only when the list took the bytes; shown is the printable,
    // URL-safe form, never the raw bytes.
    if (UrlList_AddBytes(list, data, length)) Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%s %d:[%s]", label, length, shown);
}

}  // namespace

// Per piece, one bit per unit written; only pieces with writes since their last
// verification have an entry.
struct ContentBlocks {
    // Piece index to a bit vector of ceil(units / 64) words, bit u set when unit u of the piece
    // has been fully written; built on demand by Content_WriteBlock and erased by
    // Content_ForgetBlocks.
    std::unordered_map<int, std::vector<uint64_t>> pieces;
    // Piece indices marked by Content_SealPiece; they live in the same object, so ForgetAllBlocks
    // drops these marks along with the write records.
    std::unordered_set<int> sealed;
};

namespace {

void ForgetAllBlocks(Content* content) {
    // Deleting the whole record drops both the per-piece write bits and the sealed set; the next
    // Content_WriteBlock or Content_SealPiece creates a fresh one.
    delete content->blocks;
    content->blocks = nullptr;
}

void ReleasePieces(Content* content) {
    // The hash array is freed with the length it was allocated with, and the pointer and length
    // are zeroed so a repeated call is harmless.
    if (content->pieceHashes) MEMORY_FREE(content->pieceHashes, content->pieceHashLength);
    content->pieceHashes = nullptr;
    content->pieceHashLength = 0;
}

// "url-list": one URL string or a list of them, kept as reliable sources of the web-seed kind.
void AddWebSeeds(Content* content, const MetaMember* value) {
    MetaFile* meta = content->meta;
    // Each URL is tagged as a web seed only if the list actually grew: comparing the count before
    // and after keeps an entry that was already present (or a refused add) from having the
    // previous last entry retagged.
    auto add = [content, meta](const MetaMember* member) {
        const char* data = nullptr;
        int length = 0;
        if (TypeOf(meta, member) != META_STRING || !TextOf(meta, member, &data, &length) || length <= 0) return;
        int before = 0;
        UrlList_GetCount(content->reliable, &before);
        AddUrl(content->reliable, data, length, "Web seed URL");
        int after = 0;
        UrlEntry* last = nullptr;
        UrlList_GetCount(content->reliable, &after);
        if (after > before && UrlList_GetLast(content->reliable, &last)) {
            UrlList_SetKind(content->reliable, last, URLLIST_KIND_WEBSEED);
        }
    };
    // The key holds either a single string or a list of strings; a single member is handled as a
    // one-item list.
    if (TypeOf(meta, value) != META_LIST) {
        add(value);
        return;
    }
    MetaMember* item = nullptr;
    for (MetaFile_GetChild(meta, value, &item); item; MetaFile_GetNext(meta, item, &item)) add(item);
}

// "announce-list" and "reliable-list": lists of lists of URL strings.
bool ReadUrlTiers(Content* content, const MetaMember* value, UrlList* list, const char* label, bool lenient,
                  const char* emptyText) {
    MetaFile* meta = content->meta;
    // A value that is not a list is ignored and counts as success, so a malformed optional key
    // never fails the load.
    if (TypeOf(meta, value) != META_LIST) return true;
    MetaMember* tier = nullptr;
    // An empty outer list fails the load unless lenient is set; "announce-list" passes lenient,
    // "reliable-list" does not.
    if (!MetaFile_GetChild(meta, value, &tier)) {
        if (lenient) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Empty %s skipped", label);
            return true;
        }
        Fail(content, "%s", emptyText);
        return false;
    }
    for (; tier; MetaFile_GetNext(meta, tier, &tier)) {
        // Tiers that are not lists are skipped silently; only an empty tier triggers the
        // lenient/strict choice.
        if (TypeOf(meta, tier) != META_LIST) continue;
        MetaMember* url = nullptr;
        if (!MetaFile_GetChild(meta, tier, &url)) {
            if (lenient) {
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Empty tier of %s skipped", label);
                continue;
            }
            Fail(content, "%s", emptyText);
            return false;
        }
        for (; url; MetaFile_GetNext(meta, url, &url)) {
            const char* data = nullptr;
            int length = 0;
            // URLs that are neither strings nor integers, or that are empty, are skipped without a
            // message.
            if (TextOf(meta, url, &data, &length) && length > 0) AddUrl(list, data, length, label);
        }
    }
    return true;
}

// "reliable-list-id" / "reliable-list-unique": each inner list assigns to the reliable entries
// from the first one again.
bool ReadReliableAttributes(Content* content, const MetaMember* value, bool ids) {
    MetaFile* meta = content->meta;
    const char* emptyText = ids ? "Unable to get child for id list" : "Unable to get child for unique list";
    // As in ReadUrlTiers, a non-list value is ignored and the load goes on.
    if (TypeOf(meta, value) != META_LIST) return true;
    MetaMember* inner = nullptr;
    if (!MetaFile_GetChild(meta, value, &inner)) {
        Fail(content, "%s", emptyText);
        return false;
    }
    for (; inner; MetaFile_GetNext(meta, inner, &inner)) {
        if (TypeOf(meta, inner) != META_LIST) continue;
        MetaMember* item = nullptr;
        if (!MetaFile_GetChild(meta, inner, &item)) {
            Fail(content, "%s", emptyText);
            return false;
        }
        UrlEntry* entry = nullptr;
        // Each inner list starts again from the first reliable entry, so its items are matched to
        // entries by position; a later inner list overwrites what an earlier one set.
        UrlList_GetFirst(content->reliable, &entry);
        // Both cursors move on every step, including items skipped by continue, so positions stay
        // aligned: a non-string id at position 2 leaves entry 2 unchanged and the next item still
        // goes to entry 3. The loop stops at whichever runs out first.
        for (; item && entry; MetaFile_GetNext(meta, item, &item), UrlList_GetNext(content->reliable, entry, &entry)) {
            if (ids) {
                if (TypeOf(meta, item) != META_STRING) continue;
                const char* data = nullptr;
                int length = 0;
                MetaFile_GetData(meta, item, &data, &length);
                UrlList_SetId(content->reliable, entry, data);
            } else {
                int64_t unique = 0;
                if (!NumberOf(meta, item, &unique)) continue;
                // The unique value is narrowed to int without a range check here.
                UrlList_SetUnique(content->reliable, entry, static_cast<int>(unique));
            }
        }
    }
    return true;
}

bool ReadInfo(Content* content, const MetaMember* info, bool* havePieceLength, int64_t* metaVersion) {
    MetaFile* meta = content->meta;
    char shown[400];
    MetaMember* key = nullptr;
    // An info dictionary with no members at all fails the load; an empty dictionary has no piece
    // length or hashes to read.
    if (!MetaFile_GetChild(meta, info, &key)) {
        FailAs(content, "metafile has no info dictionary", "Unable to get child for peer list");
        return false;
    }
    int pieceLengths = 0, pieceStrings = 0;
    // Members of a dictionary come as siblings in key, value order: GetNext on a key yields its
    // value, and GetNext on the value yields the next key.
    while (key) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(meta, key, &value);
        const char* name = nullptr;
        int nameLength = 0;
        TextOf(meta, key, &name, &nameLength);
        const int type = TypeOf(meta, value);
        if (KeyIs(name, nameLength, "piece length")) {
            int64_t length = 0;
            // A second "piece length" key fails the load even when both agree, as does a value
            // that is not a plain decimal integer.
            if (++pieceLengths > 1 || !NumberOf(meta, value, &length)) {
                Fail(content, "Invalid piece length in metafile");
                return false;
            }
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Piece Length %d:[%lld]", nameLength,
                          static_cast<long long>(length));
            // The range check runs after the number is logged, so even a rejected value appears in
            // the detail log.
            if (length < 1 || length > CONTENT_MAX_PIECE_LENGTH) {
                Fail(content, "Piece length out of range (%lld; 1 to %lld)", static_cast<long long>(length),
                     static_cast<long long>(CONTENT_MAX_PIECE_LENGTH));
                return false;
            }
            content->pieceLength = static_cast<int>(length);
            *havePieceLength = true;
        } else if (KeyIs(name, nameLength, "pieces")) {
            const char* bytes = nullptr;
            int length = 0;
            // Hashes must be one string given once; a repeated "pieces" key fails like a wrong
            // type.
            if (++pieceStrings > 1 || type != META_STRING) {
                Fail(content, "Invalid piece hashes in metafile");
                return false;
            }
            MetaFile_GetData(meta, value, &bytes, &length);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Hash (%d pieces)", length);
            // The length must be a whole number of SHA-1 digests; for example 60 bytes gives three
            // pieces, while 50 fails here.
            if (length % SHA1_DIGEST_SIZE != 0) {
                FailAs(content, "metafile piece hashes are cut short (not a whole number of 20-byte hashes)",
                       "Hash lookup size invalid (%d mod %d)", length, SHA1_DIGEST_SIZE);
                return false;
            }
            // Any earlier hashes are freed before the copy; a zero-length string leaves
            // pieceHashes null, which ReadFields later reports as missing hashes.
            ReleasePieces(content);
            if (length > 0) {
                // The bytes are copied because they live inside the MetaFile buffer, which the
                // next load replaces.
                content->pieceHashes = static_cast<uint8_t*>(MEMORY_ALLOC(length));
                std::memcpy(content->pieceHashes, bytes, static_cast<size_t>(length));
                content->pieceHashLength = length;
            }
        } else if (KeyIs(name, nameLength, "private") || KeyIs(name, nameLength, "closed")) {
            const char* data = nullptr;
            int length = 0;
            TextOf(meta, value, &data, &length);
            // Text_ToInt's reading of the text (nonzero becomes 1) is the fallback given to
            // Text_ToBool, so both numeric and word forms of the flag are accepted.
            const int flag = Text_ToBool(data, Text_ToInt(data) != 0 ? 1 : 0);
            Text_Printable(data, length, shown, 100);
            if (KeyIs(name, nameLength, "private")) {
                content->isPrivate = flag;
                Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Private %d:[%s (%d)]", nameLength, shown, flag);
            } else {
                content->closed = flag;
                Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Closed %d:[%s (%d)]", nameLength, shown, flag);
            }
        } else if (KeyIs(name, nameLength, "meta version")) {
            // A "meta version" that is not a plain integer counts as 0; it is only read to word
            // the missing-hashes error in ReadFields.
            if (!NumberOf(meta, value, metaVersion)) *metaVersion = 0;
        } else if (!KeyIs(name, nameLength, "length") && !KeyIs(name, nameLength, "md5sum") &&
                   !KeyIs(name, nameLength, "name") && !KeyIs(name, nameLength, "files") &&
                   !KeyIs(name, nameLength, "name.utf-8")) {
            // Keys handled elsewhere (length, md5sum, name, files, name.utf-8, read by the file
            // list) are passed over quietly; any other key is only logged, never an error.
            Text_Printable(name, nameLength, shown, 100);
            Print_Message(SEVERITY_WARNING, VERBOSITY_DETAIL, "Unknown info field [T:%d] %d:[%s]", type, nameLength,
                          shown);
        }
        // A key with no value ends the walk, since there is no value to step past to reach a next
        // key.
        if (!value) break;
        MetaFile_GetNext(meta, value, &key);
    }
    return true;
}

bool ReadFields(Content* content) {
    MetaFile* meta = content->meta;
    // The URL lists and the primary reliable URL are cleared first, because every load fills them
    // again from this metafile.
    UrlList_Clear(content->announce);
    UrlList_Clear(content->reliable);
    content->primaryReliable[0] = 0;
    MetaMember* root = nullptr;
    if (!MetaFile_GetRoot(meta, &root)) {
        FailAs(content, "not a metafile (it is empty)", "Unable to get first member from buffer");
        return false;
    }
    // The root must be a dictionary; its first child is its first key.
    if (TypeOf(meta, root) != META_DICTIONARY) {
        FailAs(content, "not a metafile (it is no dictionary)", "Unexpected first member type [%d]", TypeOf(meta, root));
        return false;
    }
    MetaMember* key = nullptr;
    if (!MetaFile_GetChild(meta, root, &key)) {
        FailAs(content, "metafile has no info dictionary", "Unable to get child");
        return false;
    }
    char shown[400];
    int infos = 0;
    bool havePieceLength = false;
    int64_t metaVersion = 0;
    // "url-list" is only remembered during the walk and read after it, because whether it counts
    // depends on "reliable" keys that may come later in the dictionary.
    const MetaMember* webSeeds = nullptr;
    while (key) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(meta, key, &value);
        const char* name = nullptr;
        int nameLength = 0;
        TextOf(meta, key, &name, &nameLength);
        const int type = TypeOf(meta, value);
        const char* data = nullptr;
        int length = 0;
        // isText, data and length are computed once for every key; keys that need a string or
        // number test them themselves.
        const bool isText = TextOf(meta, value, &data, &length);
        if (KeyIs(name, nameLength, "announce")) {
            if (isText && length > 0) AddUrl(content->announce, data, length, "Announce URL");
        } else if (KeyIs(name, nameLength, "reliable")) {
            if (isText && length > 0) {
                AddUrl(content->reliable, data, length, "Reliable URL");
                // The first "reliable" URL becomes the primary one only when it fits in
                // primaryReliable; a longer one is still added to the list.
                if (!content->primaryReliable[0] && length < URLLIST_TEXT_ROOM) {
                    Text_Copy(content->primaryReliable, data, sizeof content->primaryReliable);
                }
            }
        } else if (KeyIs(name, nameLength, "reliable-id")) {
            UrlEntry* last = nullptr;
            // "reliable-id" and "reliable-unique" apply to the last reliable entry so far, so they
            // only take effect after a "reliable" or "reliable-list" key has added one.
            if (isText && length > 0 && UrlList_GetLast(content->reliable, &last)) {
                UrlList_SetId(content->reliable, last, data);
                Text_Printable(data, length, shown, sizeof shown);
                Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Reliable URL %d:id[%s]", length, shown);
            }
        } else if (KeyIs(name, nameLength, "reliable-unique")) {
            UrlEntry* last = nullptr;
            int64_t unique = 0;
            // A unique value of 0 is ignored, as is any value that is not a plain integer.
            if (NumberOf(meta, value, &unique) && unique != 0 && UrlList_GetLast(content->reliable, &last)) {
                UrlList_SetUnique(content->reliable, last, static_cast<int>(unique));
                Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Reliable URL UniqueURL [%d]", static_cast<int>(unique));
            }
        } else if (KeyIs(name, nameLength, "creation date")) {
            int64_t date = 0;
            if (NumberOf(meta, value, &date)) {
                // The metafile's date replaces the load time that ResetForLoad set; the local-time
                // text below is only for the log and stays "?" when the conversion fails.
                content->creationDate = date;
                char when[64] = "?";
                const time_t t = static_cast<time_t>(date);
                struct tm local;
                if (localtime_r(&t, &local)) {
                    Text_Format(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
                }
                Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Creation date set to %lld (%s)",
                              static_cast<long long>(date), when);
            }
        } else if (KeyIs(name, nameLength, "comment")) {
            // Comment and creator are only logged; when they are not text, data is "" and length
            // 0, so an empty entry is printed.
            Text_Printable(data, length, shown, sizeof shown);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Comment %d:[%s]", length, shown);
        } else if (KeyIs(name, nameLength, "created by")) {
            Text_Printable(data, length, shown, sizeof shown);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Created By %d:[%s]", length, shown);
        } else if (KeyIs(name, nameLength, "announce-list")) {
            // Other clients ignore an empty tier; so do we.
            ReadUrlTiers(content, value, content->announce, "Announcement List URL", true, "");
        } else if (KeyIs(name, nameLength, "reliable-list")) {
            // Unlike the announce list, an empty reliable list or tier fails the load with
            // emptyText.
            if (!ReadUrlTiers(content, value, content->reliable, "Reliable List URL", false,
                              "Unable to get child for reliable list")) {
                return false;
            }
            UrlEntry* first = nullptr;
            const char* url = nullptr;
            // When no "reliable" key supplied a primary URL, the first entry of the reliable list
            // takes its place.
            if (!content->primaryReliable[0] && UrlList_GetFirst(content->reliable, &first) &&
                UrlList_GetUrl(content->reliable, first, &url)) {
                Text_Copy(content->primaryReliable, url, sizeof content->primaryReliable);
            }
        } else if (KeyIs(name, nameLength, "url-list")) {
            webSeeds = value;
        } else if (KeyIs(name, nameLength, "reliable-list-id")) {
            if (!ReadReliableAttributes(content, value, true)) return false;
        } else if (KeyIs(name, nameLength, "reliable-list-unique")) {
            if (!ReadReliableAttributes(content, value, false)) return false;
        } else if (KeyIs(name, nameLength, "info")) {
            // A second "info" key fails the load, so the info hash and piece data come from
            // exactly one dictionary.
            if (++infos > 1) {
                Fail(content, "Metafile has more than one info dictionary");
                return false;
            }
            if (type != META_DICTIONARY) {
                Fail(content, "Metafile has no info dictionary");
                return false;
            }
            // The info hash is the MetaFile's hash of the info value's bytes, taken before its
            // members are read.
            if (!MetaFile_GetHash(meta, value, content->infoHash, sizeof content->infoHash)) {
                Fail(content, "Metafile info dictionary is incomplete");
                return false;
            }
            for (int i = 0; i < SHA1_DIGEST_SIZE; ++i) {
                // Each byte is written as two uppercase hex digits with a room of 3; every call's
                // terminator is overwritten by the next pair, so 20 bytes leave 40 digits and one
                // final terminator.
                Text_Format(content->infoHashText + 2 * i, 3, "%.2X", content->infoHash[i]);
            }
            if (!ReadInfo(content, value, &havePieceLength, &metaVersion)) return false;
        } else {
            Text_Printable(name, nameLength, shown, 100);
            Print_Message(SEVERITY_WARNING, VERBOSITY_DETAIL, "Unknown root field [T:%d] %d:[%s]", type, nameLength,
                          shown);
        }
        if (!value) break;
        MetaFile_GetNext(meta, value, &key);
    }
    // The common web-seed key counts only when the metafile names no reliable sources of its own.
    int reliableCount = 0;
    UrlList_GetCount(content->reliable, &reliableCount);
    // Web seeds are added only when neither "reliable" nor "reliable-list" gave any reliable
    // source.
    if (webSeeds && reliableCount == 0) AddWebSeeds(content, webSeeds);
    // These checks come after the walk because the required keys may appear in any order; the
    // first missing one decides the error text.
    if (!infos) {
        Fail(content, "Metafile has no info dictionary");
        return false;
    }
    if (!havePieceLength) {
        Fail(content, "Metafile has no piece length");
        return false;
    }
    if (content->pieceHashLength == 0) {
        // A v2 info dictionary has a file tree and piece layers instead of "pieces".
        Fail(content, metaVersion == 2 ? "v2-only metafiles are not supported" : "Metafile has no piece hashes");
        return false;
    }
    return true;
}

bool SetUp(Content* content) {
    // Piece count comes from the hashes alone: 60 bytes of hashes give 3 pieces, and the file
    // sizes must then agree with that count.
    content->pieceCount = static_cast<int>(content->pieceHashLength / SHA1_DIGEST_SIZE);
    // A slice never exceeds a piece, so a slice size set earlier shrinks to the piece length here.
    if (content->pieceLength < content->sliceSize) {
        content->sliceSize = content->pieceLength;
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Slice size set to %d", content->sliceSize);
    }
    FileList_SetPieceLength(content->files, content->pieceLength);
    // The file list reads its own members from the same MetaFile and needs the piece length set
    // just above.
    if (!FileList_Build(content->files, content->meta)) {
        char reason[CONTENT_ERROR_ROOM];
        FileList_GetError(content->files, reason, sizeof reason);
        Fail(content, "%s", reason[0] ? reason : "Unable to build the file list");
        return false;
    }
    FileList_Print(content->files);
    const int64_t total = FileList_GetTotalLength(content->files);
    // needed is the total length divided by the piece length, rounded up: total 10000 with pieces
    // of 4096 gives 2 full pieces plus a remainder of 1808, so 3 pieces, which must equal the hash
    // count.
    const int64_t needed = total / content->pieceLength + (total % content->pieceLength ? 1 : 0);
    if (needed != content->pieceCount) {
        char user[160];
        Text_Format(user, sizeof user, "metafile piece hashes do not match its size (%lld pieces, %d hashes)",
                    static_cast<long long>(needed), content->pieceCount);
        FailAs(content, user, "Mismatch on partial left [%lld != %d]", static_cast<long long>(needed),
               content->pieceCount);
        return false;
    }
    // Both bit fields get one bit per piece: nothing is held yet and every piece is wanted.
    BitField_SetSize(content->have, content->pieceCount);
    BitField_SetSize(content->wanted, content->pieceCount);
    BitField_ClearAll(content->have);
    BitField_SetAll(content->wanted);
    // A multi-file torrent saves into a directory named after the torrent, with a trailing "/",
    // and has no single file name; a single-file torrent uses the name as its file name and no
    // directory. Both replace any location set before the load.
    if (FileList_IsMultiFile(content->files)) {
        Text_Copy(content->directory, FileList_GetName(content->files), sizeof content->directory);
        Text_Append(content->directory, "/", sizeof content->directory);
        content->fileName[0] = 0;
    } else {
        Text_Copy(content->fileName, FileList_GetName(content->files), sizeof content->fileName);
        content->directory[0] = 0;
    }
    // Content_Recount runs only once the file list and bit fields match the new piece count.
    Content_Recount(content);
    return true;
}

void ResetForLoad(Content* content) {
    // The hook runs before any state is cleared, so it still sees the previous load.
    if (content->loadHook) content->loadHook(content->loadUser);
    // The load time is the creation date until the metafile supplies its own.
    content->creationDate = static_cast<int64_t>(time(nullptr));
    content->checkedCount = 0;
    content->loaded = 0;
    content->error[0] = 0;
    content->isPrivate = content->closed = 0;
    content->pieceCount = 0;
    content->failedCount = 0;
    content->writeFailures = 0;
    content->bytesLeft = content->bytesNotWanted = 0;
    // Piece length returns to its default; the slice size is kept and only clamped later by SetUp.
    content->pieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    std::memset(content->infoHash, 0, sizeof content->infoHash);
    std::memset(content->infoHashDigest, 0, sizeof content->infoHashDigest);
    content->infoHashText[0] = 0;
    ReleasePieces(content);
    ForgetAllBlocks(content);
    // Everything owned by the previous load (hashes, write records, buffer, file list, bit fields,
    // URL lists) is released so a failed load cannot leave parts of the last one behind.
    Content_ReleaseBuffer(content);
    FileList_Reset(content->files);
    BitField_SetSize(content->have, 0);
    BitField_SetSize(content->wanted, 0);
    UrlList_Clear(content->announce);
    UrlList_Clear(content->reliable);
    content->primaryReliable[0] = 0;
}

// After a failed load nothing of it stays usable.
void Discard(Content* content) {
    // content->error is kept, so Content_GetError still gives the reason after the rest is
    // cleared; loaded is already 0 from ResetForLoad.
    FileList_Reset(content->files);
    BitField_SetSize(content->have, 0);
    BitField_SetSize(content->wanted, 0);
    ReleasePieces(content);
    content->pieceCount = 0;
    content->bytesLeft = content->bytesNotWanted = 0;
    std::memset(content->infoHash, 0, sizeof content->infoHash);
    content->infoHashText[0] = 0;
}

// Steps after the bytes are parsed.
int Process(Content* content) {
    char shown[400];
    Text_Printable(content->sourceFileName, Text_Length(content->sourceFileName), shown, sizeof shown);
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Source filename set to %d:[%s]", content->sourceType, shown);
    char extension[STORAGE_EXTENSION_ROOM] = "";
    // The partial extension is only logged; without a storage this step is skipped.
    if (content->storage && Storage_GetPartialExtension(content->storage, extension, sizeof extension) && extension[0]) {
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Partial files will have extension [%s]", extension);
    }
    if (!ReadFields(content)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to process meta info");
        Discard(content);
        return 0;
    }
    if (!SetUp(content)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to setup filesystem");
        Discard(content);
        return 0;
    }
    // infoHashDigest is the SHA-1 of the 20-byte info hash itself, computed only after a
    // successful set-up.
    Sha1_Compute(content->infoHash, sizeof content->infoHash, content->infoHashDigest);
    // loaded is set last; Content_ApplyLocation and the slice clamp in Content_SetSliceSize rely
    // on it meaning a complete, consistent load.
    content->loaded = 1;
    return 1;
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int Content_Create(Content** content) noexcept {
    CORE_CHECK_POINTER(content);
    // The object is tagged with ContentClass, which every CORE_CHECK_CLASS below tests.
    Content* c = MEMORY_NEW(Content, ContentClass);
    c->sliceSize = CONTENT_DEFAULT_SLICE_SIZE;
    c->pieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    MetaFile_Create(&c->meta);
    // The MetaFile reports its own parse errors; the load code then also copies its error text
    // into content->error.
    MetaFile_SetReportErrors(c->meta, 1);
    FileList_Create(&c->files);
    BitField_Create(&c->have);
    BitField_Create(&c->wanted);
    UrlList_Create(&c->announce);
    UrlList_Create(&c->reliable);
    Mutex_Create(&c->bufferLock);
    *content = c;
    return 1;
}

void Content_Delete(Content** content) noexcept {
    CORE_CHECK_POINTER(content);
    Content* c = *content;
    // A null *content is accepted and leaves it untouched.
    if (!c) return;
    CORE_CHECK_CLASS(c, ContentClass);
    // Files are closed before the accelerator is saved and before the buffers and lists it may use
    // are released.
    FileList_CloseAll(c->files);
    Content_SaveAccelerator(c);
    ReleasePieces(c);
    ForgetAllBlocks(c);
    Content_ReleaseBuffer(c);
    FileList_Delete(&c->files);
    MetaFile_Delete(&c->meta);
    BitField_Delete(&c->have);
    BitField_Delete(&c->wanted);
    UrlList_Delete(&c->announce);
    UrlList_Delete(&c->reliable);
    Mutex_Delete(&c->bufferLock);
    MEMORY_FREE(c, sizeof(Content));
    *content = nullptr;
}

int Content_SetStorage(Content* content, Cache* cache, Storage* storage) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Storage is set once; a second call aborts, so cache and storage cannot change under an open
    // file list.
    if (content->storage) CORE_ABORT("Parent handle already set\n");
    content->cache = cache;
    content->storage = storage;
    // The file list gets the same cache and storage and ends every read and write in them.
    return FileList_SetStorage(content->files, cache, storage);
}

void Content_SetStopEvent(Content* content, Event* stop) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->stop = stop;
    // The stop event is handed on to the file list as well.
    FileList_SetStopEvent(content->files, stop);
}

// --- Source and names ---------------------------------------------------------------------

int Content_SetSource(Content* content, int type, const char* location) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(location);
    char copy[CONTENT_PATH_ROOM];
    // The location is first copied and normalised in a local buffer, so a text that does not fit
    // or fails to normalise leaves the previous source unchanged.
    if (!Text_Copy(copy, location, sizeof copy)) return 0;
    // Only file locations are normalised; an empty one is accepted as it is.
    if (type == CONTENT_SOURCE_FILE && copy[0] && !Path_Normalise(copy, sizeof copy, 0)) return 0;
    content->sourceType = type;
    Text_Copy(content->sourceLocation, copy, sizeof content->sourceLocation);
    // The source's file name is derived by the next load, so the old one is cleared here.
    content->sourceFileName[0] = 0;
    return 1;
}

int Content_GetSource(Content* content, int* type, char* location, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    if (type) *type = content->sourceType;
    // A null location skips the copy and succeeds, for callers that only want the type.
    return location ? Text_Copy(location, content->sourceLocation, room) : 1;
}

int Content_GetSourceFileName(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->sourceFileName, room);
}

int Content_SetSliceSize(Content* content, int size) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Sizes outside [CONTENT_MIN_SLICE_SIZE, CONTENT_MAX_SLICE_SIZE] are refused and the old size
    // stays.
    if (size < CONTENT_MIN_SLICE_SIZE || size > CONTENT_MAX_SLICE_SIZE) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Slice size is invalid (%d | %d | %d)", CONTENT_MIN_SLICE_SIZE,
                      size, CONTENT_MAX_SLICE_SIZE);
        return 0;
    }
    // A slice never spans more than one piece, whichever is set first.
    content->sliceSize = content->loaded && size > content->pieceLength ? content->pieceLength : size;
    return 1;
}

int Content_GetSliceSize(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->sliceSize;
}

int Content_SetFileName(Content* content, const char* name) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(name);
    // Content_ApplyLocation reads this name; a non-empty one decides the single file's folder and
    // base name.
    return Text_Copy(content->fileName, name, sizeof content->fileName);
}

int Content_GetFileName(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->fileName, room);
}

int Content_SetDirectory(Content* content, const char* directory) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(directory);
    char copy[CONTENT_PATH_ROOM];
    if (!Text_Copy(copy, directory, sizeof copy)) return 0;
    // An empty directory is accepted without normalising.
    if (copy[0] && !Path_Normalise(copy, sizeof copy, 1)) return 0;
    Text_Copy(content->directory, copy, sizeof content->directory);
    return 1;
}

int Content_GetDirectory(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->directory, room);
}

void Content_SetVerbose(Content* content, int verbose) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->verbose = verbose ? 1 : 0;
}

void Content_SetLoadHook(Content* content, ContentLoadHook hook, void* user) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->loadHook = hook;
    content->loadUser = user;
}

void Content_SetReportCallback(Content* content, ContentReportCallback callback, void* user) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->reportCallback = callback;
    content->reportUser = user;
}

// --- Loading ------------------------------------------------------------------------------

int Content_Load(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Every load starts from a reset, so even a failed one leaves no trace of the previous
    // torrent.
    ResetForLoad(content);
    switch (content->sourceType) {
        case CONTENT_SOURCE_FILE: {
            const char* location = content->sourceLocation;
            const char* last = location;
            // The source file name is everything after the last '/', '\\' or ':':
            // "C:\\dl\\a.torrent" gives "a.torrent", and a location with none of these is taken
            // whole.
            for (const char* p = location; *p; ++p) {
                if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
            }
            Text_Copy(content->sourceFileName, last, sizeof content->sourceFileName);
            if (!MetaFile_LoadFile(content->meta, location)) {
                char reason[METAFILE_ERROR_ROOM] = "";
                MetaFile_GetError(content->meta, reason, sizeof reason);
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to load meta file [%s]", location);
                Fail(content, "%s", reason[0] ? reason : "Unable to load meta file");
                return 0;
            }
            break;
        }
        case CONTENT_SOURCE_URL:
            // The engine does no network here: whoever starts the transfer fetches the bytes.
            Fail(content, "A metafile at a URL is fetched first and loaded with its bytes");
            return 0;
        default:
            Fail(content, "Unknown source type (%d)", content->sourceType);
            return 0;
    }
    return Process(content);
}

int Content_LoadBuffer(Content* content, const void* bytes, int64_t length, const char* name) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    ResetForLoad(content);
    const char* why = nullptr;
    // The name may come from an HTTP response: it stands only for the metafile's own name and
    // must be a plain file name.
    if (name && name[0] && FileList_CheckElement(name, Text_Length(name), &why)) {
        Text_Copy(content->sourceFileName, name, sizeof content->sourceFileName);
    } else {
        content->sourceFileName[0] = 0;
    }
    // The path given to the MetaFile is the checked name, possibly empty.
    MetaFile_SetPath(content->meta, content->sourceFileName);
    // Null bytes or a length of 0 or less fail like a parse error, with the MetaFile's error text
    // when it has one.
    if (!bytes || length <= 0 || !MetaFile_LoadBuffer(content->meta, bytes, length)) {
        char reason[METAFILE_ERROR_ROOM] = "";
        MetaFile_GetError(content->meta, reason, sizeof reason);
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to load meta buffer");
        Fail(content, "%s", reason[0] ? reason : "Unable to load meta buffer");
        return 0;
    }
    return Process(content);
}

int Content_GetError(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->error, room);
}

int Content_ApplyLocation(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Location only applies after a successful load, when the file list is built.
    if (!content->loaded) return 0;
    FileList* files = content->files;
    if (FileList_IsMultiFile(files)) {
        if (!FileList_SetDirectory(files, content->directory)) return 0;
    } else {
        // A loaded single-file torrent always has one member, so a null first member aborts.
        FileListMember* member = FileList_GetFirst(files);
        CORE_CHECK_POINTER(member);
        if (content->fileName[0]) {
            // The single file is saved under the chosen name: its folder becomes the
            // directory and its last component the member's path.
            char folder[CONTENT_PATH_ROOM];
            Text_Copy(folder, content->fileName, sizeof folder);
            // The cast only removes const from a pointer into the local folder buffer, so cutting
            // after the slash is allowed.
            char* slash = const_cast<char*>(Text_FindLastChar(folder, '/'));
            const char* base = content->fileName;
            if (slash) {
                // base points into content->fileName at the same offset as the slash in the copy:
                // "dl/x/a.iso" gives folder "dl/x/" and base "a.iso", while "a.iso" gives an empty
                // folder and base "a.iso".
                base = content->fileName + (slash - folder) + 1;
                slash[1] = 0;
            } else {
                folder[0] = 0;
            }
            if (!FileList_SetDirectory(files, folder) || !FileList_SetMemberPath(files, member, base)) {
                Fail(content, "Unusable file name [%s]", content->fileName);
                return 0;
            }
        } else {
            // Without a chosen name the single file keeps the torrent's own name inside
            // content->directory.
            if (!FileList_SetDirectory(files, content->directory) ||
                !FileList_SetMemberPath(files, member, FileList_GetName(files))) {
                return 0;
            }
        }
    }
    // The names are checked once the paths are final; the file list's reason becomes the load
    // error.
    if (!FileList_CheckNames(files)) {
        char reason[CONTENT_ERROR_ROOM];
        FileList_GetError(files, reason, sizeof reason);
        Fail(content, "%s", reason);
        return 0;
    }
    return 1;
}

// --- Description --------------------------------------------------------------------------

int Content_GetInfoHash(Content* content, void* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    // A room smaller than a digest copies nothing and returns 0.
    if (room < SHA1_DIGEST_SIZE) return 0;
    std::memcpy(dst, content->infoHash, SHA1_DIGEST_SIZE);
    return 1;
}

int Content_GetInfoHashDigest(Content* content, void* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    // Same room rule as Content_GetInfoHash; the digest is the hash of the info hash, set by
    // Process.
    if (room < SHA1_DIGEST_SIZE) return 0;
    std::memcpy(dst, content->infoHashDigest, SHA1_DIGEST_SIZE);
    return 1;
}

int Content_GetInfoHashText(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->infoHashText, room);
}

const char* Content_GetName(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // The name comes from the file list, so it is empty (or whatever FileList_Reset leaves) before
    // a load.
    return FileList_GetName(content->files);
}

int Content_GetPieceSize(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Out-of-range indices, including any index before a load (pieceCount 0), give 0.
    if (index < 0 || index >= content->pieceCount) return 0;
    if (index < content->pieceCount - 1) return content->pieceLength;
    const int64_t total = FileList_GetTotalLength(content->files);
    // Only the last piece may be short: total 10000 with pieces of 4096 gives 4096, 4096 and 10000
    // - 2*4096 = 1808. The product is taken in 64 bits so large torrents do not overflow.
    return static_cast<int>(total - int64_t{index} * content->pieceLength);
}

int Content_ReadPiece(Content* content, int index, int offset, void* buffer, int length) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    const int size = Content_GetPieceSize(content, index);
    // The range must lie within the piece; it aborts rather than reading into the next piece.
    CORE_ASSERT(size > 0 && offset >= 0 && length >= 0 && length <= size - offset,
                "Piece range outside the piece (%d: %d + %d > %d)\n", index, offset, length, size);
    // The piece's byte range maps to one position across all files: piece 3, pieces of 4096,
    // offset 100 reads from 3*4096 + 100 = 12388.
    return FileList_Read(content->files, int64_t{index} * content->pieceLength + offset, buffer, length);
}

int Content_WritePiece(Content* content, int index, int offset, const void* bytes, int length) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    const int size = Content_GetPieceSize(content, index);
    CORE_ASSERT(size > 0 && offset >= 0 && length >= 0 && length <= size - offset,
                "Piece range outside the piece (%d: %d + %d > %d)\n", index, offset, length, size);
    // Writes go through the file list, and so through the cache when one is set.
    return FileList_Write(content->files, int64_t{index} * content->pieceLength + offset, bytes, length);
}

int Content_WriteBlock(Content* content, int index, int offset, const void* bytes, int length) noexcept {
    // Nothing is recorded unless the write itself succeeded; the class check happens inside
    // Content_WritePiece.
    if (!Content_WritePiece(content, index, offset, bytes, length)) return 0;
    const int size = Content_GetPieceSize(content, index);
    // Units are CONTENT_BLOCK_UNIT bytes, rounded up, so the last unit of a piece may be short.
    const int units = (size + CONTENT_BLOCK_UNIT - 1) / CONTENT_BLOCK_UNIT;
    if (!content->blocks) content->blocks = new (std::nothrow) ContentBlocks;
    if (!content->blocks) return 1;   // without the record the piece is simply never verified early
    std::vector<uint64_t>& bits = content->blocks->pieces[index];
    // A new record gets enough 64-bit words for every unit, all clear.
    if (bits.empty()) bits.assign(static_cast<size_t>((units + 63) / 64), 0);
    const int end = offset + length;
    // Only units fully covered by this write are marked: the start rounds up and the end rounds
    // down, except that a write reaching the piece end also marks the short last unit. For a piece
    // of 2.5 units, a write covering units 0.5 to 1.5 marks nothing, while one from unit 2 to the
    // end marks unit 2.
    const int first = (offset + CONTENT_BLOCK_UNIT - 1) / CONTENT_BLOCK_UNIT;
    const int last = end == size ? units : end / CONTENT_BLOCK_UNIT;   // one past
    for (int u = first; u < last; ++u) bits[static_cast<size_t>(u / 64)] |= uint64_t{1} << (u % 64);
    return 1;
}

int Content_IsPieceWritten(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    const int size = Content_GetPieceSize(content, index);
    if (size <= 0 || !content->blocks) return 0;
    const auto found = content->blocks->pieces.find(index);
    if (found == content->blocks->pieces.end()) return 0;
    // A piece counts as written only when every one of its units has its bit set; pieces without a
    // record give 0.
    const int units = (size + CONTENT_BLOCK_UNIT - 1) / CONTENT_BLOCK_UNIT;
    const std::vector<uint64_t>& bits = found->second;
    // Full words must be all ones; the rest is checked against a mask.
    for (int w = 0; w < units / 64; ++w) {
        if (bits[static_cast<size_t>(w)] != ~uint64_t{0}) return 0;
    }
    const int rest = units % 64;
    // With 70 units there is one full word and 6 units left, so the second word must equal (1 <<
    // 6) - 1 = 63.
    return rest == 0 || bits[static_cast<size_t>(units / 64)] == (uint64_t{1} << rest) - 1 ? 1 : 0;
}

void Content_ForgetBlocks(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Dropping the record makes Content_IsPieceWritten report 0 until every unit is written again.
    if (content->blocks) content->blocks->pieces.erase(index);
}

void Content_SealPiece(Content* content, int index, int sealed) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Unsealing needs no record and never creates one.
    if (!sealed) {
        if (content->blocks) content->blocks->sealed.erase(index);
        return;
    }
    if (!content->blocks) content->blocks = new (std::nothrow) ContentBlocks;
    // If the record cannot be allocated the piece simply stays unsealed.
    if (content->blocks) content->blocks->sealed.insert(index);
}

int Content_IsPieceSealed(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    // Without a record no piece is sealed.
    return content->blocks && content->blocks->sealed.count(index) ? 1 : 0;
}

void Content_SetEncryptedOnly(Content* content, int on) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    content->encryptedOnly = on ? 1 : 0;
}

int Content_GetEncryptedOnly(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->encryptedOnly;
}

int Content_GetPieceCount(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->pieceCount;
}

int Content_GetPieceLength(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->pieceLength;
}

int64_t Content_GetTotalLength(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return FileList_GetTotalLength(content->files);
}

int Content_GetFileCount(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return FileList_GetCount(content->files);
}

int Content_IsMultiFile(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return FileList_IsMultiFile(content->files);
}

int64_t Content_GetBytesLeft(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->bytesLeft;
}

int64_t Content_GetBytesNotWanted(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->bytesNotWanted;
}

int Content_GetFailedCount(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->failedCount;
}

int Content_GetCheckedCount(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->checkedCount;
}

int64_t Content_GetCreationDate(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->creationDate;
}

int Content_IsPrivate(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->isPrivate;
}

int Content_IsClosed(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->closed;
}

int Content_GetPrimaryReliable(Content* content, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, content->primaryReliable, room);
}

const uint8_t* Content_GetPieceHash(Content* content, int index) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    if (index < 0 || index >= content->pieceCount || !content->pieceHashes) return nullptr;
    // The pointer is into the hash array owned by this object; it stays valid only until the next
    // load or Content_Delete frees that array.
    return content->pieceHashes + int64_t{index} * SHA1_DIGEST_SIZE;
}

UrlList* Content_GetAnnounceList(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->announce;
}

UrlList* Content_GetReliableList(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->reliable;
}

MetaFile* Content_GetMetaFile(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->meta;
}

FileList* Content_GetFileList(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->files;
}

BitField* Content_GetHaveBits(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->have;
}

BitField* Content_GetWantedBits(Content* content) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    return content->wanted;
}

int Content_Report(Content* content, const char* format, ...) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(format);
    va_list args;
    va_start(args, format);
    // The report text is cut to one byte less than CONTENT_REPORT_ROOM.
    Text_FormatArgs(content->report, CONTENT_REPORT_ROOM - 1, format, args);
    va_end(args);
    // The count rises with every report, so a reader of Content_GetReport can tell a new report
    // from a repeated text.
    ++content->reportCount;
    if (content->verbose) {
        char shortName[10];
        // The verbose log shows at most the first 9 characters of the source file name.
        Text_Copy(shortName, content->sourceFileName, sizeof shortName);
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%10s: %s", shortName, content->report);
    }
    if (content->reportCallback) {
        // The callback gets the same count and text that Content_GetReport returns; it runs on the
        // caller's thread, after the log line.
        content->reportCallback(content, content->reportUser, content->reportCount, content->report);
    }
    return 1;
}

int Content_GetReport(Content* content, char* dst, int room, int* count) noexcept {
    CORE_CHECK_CLASS(content, ContentClass);
    CORE_CHECK_POINTER(dst);
    // count is optional; the text is copied either way.
    if (count) *count = content->reportCount;
    return Text_Copy(dst, content->report, room);
}
