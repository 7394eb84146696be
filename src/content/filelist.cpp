// File list: members in metafile order over one byte space, routed to the files through the
// block cache. The members sit in one array made once per build (their offsets ascend, so a
// position is found by binary search); their path texts live in a string pool.
#include "content/filelist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "content/cache.h"
#include "bencode/metafile.h"
#include "content/storage.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Class tags checked by CORE_CHECK_CLASS and CORE_CHECK_RECORD at every public entry. kCoreSource
// is the source tag passed to the text pool and to Event_Wait.
extern const char FileListClass[] = "BASE\\filelist";
extern const char FileListMemberClass[] = "FileListMemberStruct";
static const char* const kCoreSource = FileListClass;

// One entry of the byte space. offset is the sum of the lengths of all earlier members, so offsets
// never descend and a member holds bytes [offset, offset + length). metaPath keeps the path as the
// metafile gave it, while path can be replaced by FileList_SetMemberPath. Both point into the
// list's text pool and become invalid at the next reset or build.
struct FileListMember {
    ClassHandle classHandle;
    const char* metaPath;   // elements joined with '/', in the text pool
    const char* path;       // relative to the directory, in the text pool
    int64_t length;
    int64_t offset;
    int firstPiece;
    int lastPiece;          // first - 1 for a member of length 0
    // FileList_MarkCompleted skips a member whose active is 0. completed is set once the member's
    // file was flushed, trimmed and closed, or at once for padding.
    int active;
    int completed;
    int pad;                // alignment padding: zeros in the byte space, never on disk
    // Position in the members array; FileList_GetNext steps from it.
    int index;
};
CORE_TAG_FIRST(FileListMember);

// members, count, texts, name and totalLength are rebuilt by FileList_Build and dropped by
// FileList_Reset. directory, inside and saveFolder describe where the members' files live, and
// UpdateFolder keeps saveFolder in step with the other two.
struct FileList {
    ClassHandle classHandle;
    Cache* cache;
    Storage* storage;
    Event* stop;
    FileListCompletedCallback completed;
    void* completedUser;
    File* file;
    int64_t chunkLimit;
    int pieceLength;
    int multiFile;
    // 1 after every reset; FileList_SetLocked flushes and closes every file when the value
    // changes.
    int locked;
    // Written by FileList_ReadMember with Clock_Seconds.
    double lastAccess;
    FileListMember* members;   // count entries, one block
    int count;
    Pool* texts;
    const char* name;          // info "name", in the text pool
    int64_t totalLength;
    char directory[FILELIST_NAME_ROOM];   // "" or normalised with a trailing '/'
    char inside[FILELIST_NAME_ROOM];      // the directory normalised without the '/': "." for ""
    char saveFolder[FILELIST_NAME_ROOM];  // registered with the storage; "" while none
    char error[METAFILE_ERROR_ROOM];
    // Set only by a failed Read, ReadDirect or Write in Route and cleared only by FileList_Reset,
    // so it describes the last failure since the reset.
    int ioError;                          // errno of the last failed read or write
    char ioName[FILELIST_NAME_ROOM];      // and the file it concerned
};
CORE_TAG_FIRST(FileList);

namespace {

constexpr int kTextChunk = 65536;
constexpr int kElementMax = 255;   // NAME_MAX of Linux file systems

void SetError(FileList* list, const char* format, ...) TORVA_PRINTF(2, 3);
// Each call overwrites list->error, which FileList_GetError hands out, so only the latest reason
// is kept; the message is also logged as an error.
void SetError(FileList* list, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Text_FormatArgs(list->error, sizeof list->error, format, args);
    va_end(args);
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s", list->error);
}

// Zero-terminated copy of length bytes in the text pool; text need not be terminated. The copy
// lives until ReleaseMembers resets the pool, so callers never free it.
const char* CopyText(FileList* list, const char* text, int length) {
    char* copy = static_cast<char*>(POOL_ALLOC(list->texts, length + 1));
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

// Frees the member array and resets the pool together, because every path, metaPath and the name
// point into that pool. name is cleared so FileList_GetName then returns "". No file is closed
// here: FileList_Reset does that first, while the names can still be formed.
void ReleaseMembers(FileList* list) {
    if (list->members) MEMORY_FREE(list->members, int64_t{list->count} * int64_t{sizeof(FileListMember)});
    list->members = nullptr;
    list->count = 0;
    list->name = nullptr;
    Pool_Reset(list->texts);
}

// Reads an integer member whose text is a plain decimal number ("-" allowed); "ie", "i-e" and
// strings are refused.
bool ReadNumber(MetaFile* meta, const MetaMember* member, int64_t* value) {
    int type = 0;
    const char* data = nullptr;
    int length = 0;
    MetaFile_GetType(meta, member, &type);
    if (type != META_INTEGER || !MetaFile_GetData(meta, member, &data, &length) || length < 1) return false;
    // Only the raw text is checked here and MetaFile_GetInteger does the conversion. "42" and "-5"
    // pass. "-" has no digit and fails. "4-2" fails because '-' is allowed only at index 0.
    int digits = 0;
    for (int i = 0; i < length; ++i) {
        if (i == 0 && data[i] == '-') continue;
        if (data[i] < '0' || data[i] > '9') return false;
        ++digits;
    }
    return digits > 0 && MetaFile_GetInteger(meta, member, value);
}

// The first member whose end lies beyond position (members with length 0 never hold a byte).
int MemberHolding(const FileList* list, int64_t position) {
    // Binary search over the members' ends (offset + length), which ascend. Take members [100, 0,
    // 50] at offsets [0, 100, 100]: position 100 gives index 2, skipping the empty member whose
    // end is also 100. Position 150, the total, gives 3, the count, which callers treat as no
    // member.
    int low = 0, high = list->count;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        const FileListMember& m = list->members[mid];
        if (m.offset + m.length > position) high = mid; else low = mid + 1;
    }
    return low;
}

// Decides whether a normalised joined path stays under the directory. With no directory (inside
// ".") the path must be relative and must not be "." or climb out through "..". With inside "/" it
// must be absolute and longer than "/". Otherwise it must start with inside, then '/', then at
// least one more character. For inside "/d/Movie", "/d/Movie/a.mkv" passes, while "/d/Movie" and
// "/d/Movies/a" fail.
bool IsInside(const FileList* list, const char* normalised) {
    const char* inside = list->inside;
    if (Text_Equal(inside, ".")) {
        return normalised[0] != '/' && !Text_Equal(normalised, ".") && !Text_Equal(normalised, "..") &&
               !Text_StartsWith(normalised, "../");
    }
    if (Text_Equal(inside, "/")) return normalised[0] == '/' && normalised[1] != 0;
    const int n = Text_Length(inside);
    return Text_EqualN(normalised, inside, n) && normalised[n] == '/' && normalised[n + 1] != 0;
}

// directory + relative path, checked to lie inside the directory after joining.
bool JoinInside(FileList* list, const char* relative, char* dst, int room, bool report) {
    // dst receives the plain join, directory + relative. Only a copy is normalised for the
    // containment test, so callers pass the unnormalised name to the cache and storage. On any
    // failure dst is emptied and false is returned; report only chooses whether the reason is
    // logged.
    dst[0] = 0;
    char check[FILELIST_NAME_ROOM];
    if (!Text_Copy(dst, list->directory, room) || !Text_Append(dst, relative, room) ||
        !Text_Copy(check, dst, sizeof check) || !Path_Normalise(check, sizeof check, 0)) {
        if (report) Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Path too long [%s%s]", list->directory, relative);
        dst[0] = 0;
        return false;
    }
    if (!IsInside(list, check)) {
        if (report) Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Path outside the save folder [%s]", dst);
        dst[0] = 0;
        return false;
    }
    return true;
}

// Every member, padding included, gets its name this way; a failure is always logged.
bool FullName(FileList* list, const FileListMember* member, char* dst, int room) {
    return JoinInside(list, member->path, dst, room, true);
}

// The on-disk name of a member that has a file; padding has none.
bool DiskName(FileList* list, const FileListMember* member, char* dst, int room) {
    // Loops over all members use this so padding members, which have no file, are skipped the same
    // way as a name that cannot be formed.
    return !member->pad && FullName(list, member, dst, room);
}

// A relative path of checked elements separated by single '/'.
bool CheckRelative(const char* path, const char** why, int* badStart, int* badLength) {
    // Splits at each '/' and at the end, so empty elements are caught: "a//b", "/a" and "a/" each
    // contain one and fail. badStart and badLength stay on the element being checked, so after a
    // failure they mark the offending element for display.
    const int length = Text_Length(path);
    int start = 0;
    for (int i = 0; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            *badStart = start;
            *badLength = i - start;
            if (!FileList_CheckElement(path + start, i - start, why)) return false;
            start = i + 1;
        }
    }
    return true;
}

// Polls the stop event with timeout 0. No event means never stopped, but a failed wait counts as a
// stop request.
bool StopRequested(FileList* list) {
    if (!list->stop) return false;
    int signalled = 0;
    if (!Event_Wait(list->stop, &signalled, 0, kCoreSource, __LINE__)) return true;
    return signalled != 0;
}

// SharedWrite: a write from another thread, which records no error in the list.
enum class Io { Read, Write, ReadDirect, SharedWrite };

// Routes one byte range across the members.
int Route(FileList* list, int64_t position, char* buffer, int64_t length, Io io) {
    // Refuses a range outside [0, totalLength]. The checks are ordered so position + length is
    // never computed where it could overflow; for that case the logged end is clamped to
    // INT64_MAX.
    if (position < 0 || length < 0 || position > list->totalLength || length > list->totalLength - position) {
        const long long end = (position >= 0 && length >= 0 && length <= INT64_MAX - position)
                                  ? static_cast<long long>(position + length)
                                  : static_cast<long long>(INT64_MAX);
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Location exceeds total size (%lld > %lld)", end,
                      static_cast<long long>(list->totalLength));
        return 0;
    }
    // An empty range succeeds before any member lookup, so even position == totalLength with
    // length 0 is accepted.
    if (length == 0) return 1;
    int index = MemberHolding(list, position);
    if (index >= list->count) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to find member for IO (%lld:%lld)",
                      static_cast<long long>(position), static_cast<long long>(length));
        return 0;
    }
    // Storage is required even with a cache, because a failed transfer reads its errno from the
    // storage.
    CORE_ASSERT(list->storage, "File list used before its storage was set\n");
    char name[FILELIST_NAME_ROOM];
    // The first member is found by binary search; later members are walked in order with inMember
    // reset to 0. With members [100, 50] at offsets [0, 100], position 90 and length 20: member 0
    // moves 10 bytes at its offset 90, and member 1 moves the other 10 at offset 0. An empty
    // member met on the way gives part 0 and is only stepped over.
    int64_t inMember = position - list->members[index].offset;
    while (length > 0) {
        const FileListMember& m = list->members[index];
        const int64_t part = std::min(m.length - inMember, length);
        if (part > 0 && m.pad) {
            // Padding reads as zeros; what a writer puts there is not kept.
            if (io == Io::Read || io == Io::ReadDirect) std::memset(buffer, 0, static_cast<size_t>(part));
            buffer += part;
            length -= part;
        } else if (part > 0) {
            // A name that does not join inside the directory fails the whole call. Bytes already
            // moved for earlier members stay written or read.
            if (!FullName(list, &m, name, sizeof name)) return 0;
            int ok;
            // Writes go through the cache when there is one, otherwise straight to storage.
            if (io == Io::Write || io == Io::SharedWrite) {
                ok = list->cache ? Cache_Write(list->cache, name, inMember, buffer, part)
                                 : Storage_Write(list->storage, name, inMember, buffer, part);
            } else if (list->cache && (io == Io::Read || Cache_GetDirtyBytes(list->cache, name) > 0)) {
                ok = Cache_Read(list->cache, name, inMember, buffer, part);
            } else {
                ok = Storage_Read(list->storage, name, inMember, buffer, part);
            }
            if (!ok) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "I/O failed (%s) (%d)", name, static_cast<int>(part));
                // A shared write comes from another thread and leaves ioError and ioName alone.
                // Any other failure records the storage's errno, or EIO when it has none, together
                // with the file name for FileList_GetIoError.
                if (io == Io::SharedWrite) return 0;
                list->ioError = Storage_GetLastError(list->storage, nullptr, 0);
                if (!list->ioError) list->ioError = EIO;
                Text_Copy(list->ioName, name, sizeof list->ioName);
                return 0;
            }
            buffer += part;
            length -= part;
        }
        if (length == 0) break;
        // Bytes left past the last member would mean the lengths and totalLength disagree; this is
        // logged and the call fails.
        if (++index >= list->count) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to move to next member (%lld)",
                          static_cast<long long>(length));
            return 0;
        }
        inMember = 0;
    }
    return 1;
}

// Two members on one file, a file that is also a folder, or a file under another's partial
// name would make two members share bytes on disk.
bool CheckCollisions(FileList* list) {
    // Works on the sorted paths of non-padding members. They are string views into the text pool,
    // which outlives this call. Sorting puts duplicates side by side, and each later test is a
    // binary search over the same vector.
    if (list->count < 2) return true;
    std::vector<std::string_view> paths;
    paths.reserve(static_cast<size_t>(list->count));
    for (int i = 0; i < list->count; ++i) {
        if (!list->members[i].pad) paths.emplace_back(list->members[i].path);
    }
    std::sort(paths.begin(), paths.end());
    char shown[400];
    for (size_t i = 1; i < paths.size(); ++i) {
        if (paths[i] == paths[i - 1]) {
            Text_Printable(paths[i].data(), static_cast<int>(paths[i].size()), shown, sizeof shown);
            SetError(list, "Duplicate file path in metafile [%s]", shown);
            return false;
        }
    }
    auto has = [&](std::string_view p) { return std::binary_search(paths.begin(), paths.end(), p); };
    char extension[STORAGE_EXTENSION_ROOM] = "";
    if (list->storage) Storage_GetPartialExtension(list->storage, extension, sizeof extension);
    std::string scratch;
    for (std::string_view p : paths) {
        for (size_t k = 0; k < p.size(); ++k) {
            // For "a/b/c" the prefixes "a" and "a/b" are looked up. If either is itself a member's
            // file path, that path would also have to be a folder.
            if (p[k] == '/' && has(p.substr(0, k))) {
                Text_Printable(p.data(), static_cast<int>(k), shown, sizeof shown);
                SetError(list, "File path is also a folder in metafile [%s]", shown);
                return false;
            }
        }
        // For each path, the path with the default partial suffix appended, and with the storage's
        // own partial extension appended, must not be another member's path. The storage extension
        // is empty without a storage and is then skipped.
        for (const char* ext : {FILELIST_DEFAULT_PARTIAL, static_cast<const char*>(extension)}) {
            if (!ext[0]) continue;
            scratch.assign(p);
            scratch.append(ext);
            if (has(scratch)) {
                Text_Printable(scratch.data(), static_cast<int>(scratch.size()), shown, sizeof shown);
                SetError(list, "File path collides with a partial file in metafile [%s]", shown);
                return false;
            }
        }
    }
    return true;
}

// Joins a "path" list of checked elements into dst. With report, a failure is the build's
// error; without, it only gives false. utf8: every element must also be valid UTF-8.
bool JoinPath(FileList* list, MetaFile* meta, const MetaMember* value, char* dst, int room, bool report, bool utf8) {
    // Each element must be a string that passes FileList_CheckElement, and with utf8 it must also
    // be valid UTF-8. A list with no elements leaves used at 0 and fails as an empty path.
    char shown[400];
    dst[0] = 0;
    int used = 0;
    MetaMember* element = nullptr;
    for (MetaFile_GetChild(meta, value, &element); element; MetaFile_GetNext(meta, element, &element)) {
        int type = 0;
        const char* bytes = nullptr;
        int n = 0;
        MetaFile_GetType(meta, element, &type);
        MetaFile_GetData(meta, element, &bytes, &n);
        const char* why = nullptr;
        if (type != META_STRING) {
            if (report) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Invalid member type in path [%d]", type);
                SetError(list, "A file path element in the metafile is not a text");
            }
            return false;
        }
        if (!FileList_CheckElement(bytes, n, &why) || (utf8 && !Text_IsUtf8(bytes, n))) {
            if (report) {
                Text_Printable(bytes, n, shown, sizeof shown);
                SetError(list, "Unsafe path in metafile [%s] (%s)", shown, why);
            }
            return false;
        }
        // This keeps room for the separator and the terminating zero. With room 10 and 4 bytes
        // used, a 4-byte element needs 4 + 4 + 2 = 10 and still fits, with the zero at index 9.
        if (used + n + 2 > room) {
            if (report) SetError(list, "Path too long in metafile");
            return false;
        }
        if (used) dst[used++] = '/';
        std::memcpy(dst + used, bytes, static_cast<size_t>(n));
        used += n;
        dst[used] = 0;
    }
    if (!used) {
        if (report) SetError(list, "Unsafe path in metafile [] (empty path)");
        return false;
    }
    return true;
}

// One "files" entry: exactly one integer "length" >= 0 and one "path" list of checked
// elements, joined into dst; a valid "path.utf-8" beside it names the file instead (older
// makers wrote a legacy code page into "path"). "attr" with 'p' marks padding.
bool ReadEntry(FileList* list, MetaFile* meta, const MetaMember* entry, int64_t* length, char* dst, int room,
               int* pad) {
    // Keys and values alternate among the dictionary's children. Each step reads the value after
    // the key, then the key after that value, and a key with no value ends the walk. Keys are
    // matched without regard to case.
    MetaMember* key = nullptr;
    int lengths = 0, paths = 0;
    const MetaMember* utf8Path = nullptr;
    char shown[400];
    *pad = 0;
    for (MetaFile_GetChild(meta, entry, &key); key;) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(meta, key, &value);
        const char* text = nullptr;
        int textLength = 0;
        MetaFile_GetData(meta, key, &text, &textLength);
        int valueType = 0;
        if (value) MetaFile_GetType(meta, value, &valueType);
        // A second "length" is refused rather than overriding the first.
        if (textLength == 6 && Text_EqualNoCaseN(text, "length", 6)) {
            if (++lengths > 1 || !value || !ReadNumber(meta, value, length)) {
                SetError(list, "Invalid file length in metafile");
                return false;
            }
            if (*length < 0) {
                SetError(list, "Negative file length in metafile (%lld)", static_cast<long long>(*length));
                return false;
            }
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "File Length %d:[%lld]", textLength,
                          static_cast<long long>(*length));
        } else if (textLength == 4 && Text_EqualNoCaseN(text, "path", 4)) {
            if (++paths > 1 || valueType != META_LIST) {
                SetError(list, "Invalid file path in metafile");
                return false;
            }
            // The joined "path" has its failures reported. It stays in dst unless a usable
            // "path.utf-8" replaces it after the walk.
            if (!JoinPath(list, meta, value, dst, room, true, false)) return false;
            Text_Printable(dst, Text_Length(dst), shown, sizeof shown);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Path name [%s]", shown);
        } else if (textLength == 10 && Text_EqualNoCaseN(text, "path.utf-8", 10)) {
            // Only remembered here. It is joined after the walk without reporting, and ignored if
            // any element fails or is not valid UTF-8.
            if (valueType == META_LIST) utf8Path = value;
        } else if (textLength == 4 && Text_EqualNoCaseN(text, "attr", 4)) {
            const char* attr = nullptr;
            int attrLength = 0;
            if (valueType == META_STRING) MetaFile_GetData(meta, value, &attr, &attrLength);
            // Any 'p' among the attribute characters marks padding; other characters are ignored.
            for (int i = 0; i < attrLength; ++i) {
                if (attr[i] == 'p') *pad = 1;
            }
        } else if (textLength == 6 && Text_EqualNoCaseN(text, "md5sum", 6)) {
            const char* sum = nullptr;
            int sumLength = 0;
            if (valueType == META_STRING) MetaFile_GetData(meta, value, &sum, &sumLength);
            // The checksum is only logged, capped at 32 characters; nothing else uses it.
            Text_Printable(sum ? sum : "", std::min(sumLength, 32), shown, sizeof shown);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "MD5 Sum %d:[%s]", textLength, shown);
        } else {
            // An unknown key only warns; its printable form gets 100 bytes of room.
            Text_Printable(text, textLength, shown, 100);
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unknown files field [T:%d] %d:[%s]", valueType,
                          textLength, shown);
        }
        if (!value) break;
        MetaFile_GetNext(meta, value, &key);
    }
    // Each of the two keys is required exactly once; when both are wrong, the message names the
    // length.
    if (lengths != 1 || paths != 1) {
        SetError(list, "File entry without %s in metafile", lengths != 1 ? "a length" : "a path");
        return false;
    }
    char utf8[FILELIST_NAME_ROOM];
    // The UTF-8 join uses a FILELIST_NAME_ROOM buffer, and its copy into dst is bounded by room.
    if (utf8Path && JoinPath(list, meta, utf8Path, utf8, sizeof utf8, false, true)) Text_Copy(dst, utf8, room);
    return true;
}

// first and last piece of [offset, offset + length); false when an index passes 32 bits.
bool Pieces(int64_t offset, int64_t length, int pieceLength, int* first, int* last) {
    // With piece length 256, offset 300 and length 200 give first 1 and last 499 / 256 = 1. A
    // member of length 0 gets last = first - 1, so any loop from first to last runs zero times. An
    // index above INT32_MAX fails.
    const int64_t f = offset / pieceLength;
    const int64_t l = length > 0 ? (offset + length - 1) / pieceLength : f - 1;
    if (f > INT32_MAX || l > INT32_MAX) return false;
    *first = static_cast<int>(f);
    *last = static_cast<int>(l);
    return true;
}

// The cache's operation on every member's file; 0 when any failed.
int ForEachCached(FileList* list, int (*operation)(Cache*, const char*) noexcept) {
    // Without a cache there is nothing to do, and the call succeeds. Padding and unnamable members
    // are skipped, and one failure does not stop the loop over the rest.
    if (!list->cache) return 1;
    int result = 1;
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (!DiskName(list, &list->members[i], name, sizeof name)) continue;
        if (!operation(list->cache, name)) result = 0;
    }
    return result;
}

// The save folder every name lies beneath: the folder that holds the content's top folder
// (several files) or its one file. Registered with the storage, which does all I/O beneath it.
void UpdateFolder(FileList* list) {
    // With a single file, the folder is inside itself. With several files, inside is the content's
    // own folder, so its last element is cut: "/d/Movie" gives "/d", "/Movie" gives "/", "Movie"
    // gives ".", and "/" stays. With no members the folder is "", which only unregisters the old
    // one.
    char folder[FILELIST_NAME_ROOM] = "";
    if (list->count > 0) {
        Text_Copy(folder, list->inside, sizeof folder);
        if (list->multiFile && !Text_Equal(folder, "/")) {
            char* slash = const_cast<char*>(Text_FindLastChar(folder, '/'));
            if (!slash) Text_Copy(folder, ".", sizeof folder);
            else slash[slash == folder ? 1 : 0] = 0;
        }
    }
    // Nothing changes when the folder is the same or there is no storage yet; FileList_SetStorage
    // calls this again once storage exists. The old folder is removed before the new one is added.
    // If adding fails, saveFolder stays "", and FileList_Allocate then skips its free-space check.
    if (Text_Equal(folder, list->saveFolder) || !list->storage) return;
    if (list->saveFolder[0]) Storage_RemoveFolder(list->storage, list->saveFolder);
    list->saveFolder[0] = 0;
    if (folder[0] && Storage_AddFolder(list->storage, folder)) Text_Copy(list->saveFolder, folder, sizeof list->saveFolder);
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int FileList_Create(FileList** list) noexcept {
    // The pool holds every path text. FileList_Reset then gives the new list its empty-state
    // defaults: locked, the reset piece length and no directory.
    CORE_CHECK_POINTER(list);
    FileList* created = MEMORY_NEW(FileList, FileListClass);
    File_Create(&created->file);
    Pool_Create(&created->texts, kCoreSource, __LINE__);
    Pool_SetMemberSize(created->texts, kTextChunk);
    Pool_SetChunkCount(created->texts, 1);
    Pool_SetStringMode(created->texts, 1);
    created->chunkLimit = FILELIST_CHUNK_LIMIT;
    FileList_Reset(created);
    *list = created;
    return 1;
}

void FileList_Delete(FileList** list) noexcept {
    // Reset runs first, so every member's file is closed in the cache and storage while its name
    // can still be formed; then the pool and file object are deleted.
    CORE_CHECK_POINTER(list);
    FileList* l = *list;
    if (!l) return;
    CORE_CHECK_CLASS(l, FileListClass);
    FileList_Reset(l);
    Pool_Delete(&l->texts);
    File_Delete(&l->file);
    MEMORY_FREE(l, sizeof(FileList));
    *list = nullptr;
}

void FileList_Reset(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // Files are closed before ReleaseMembers and before the directory is cleared, since DiskName
    // needs both to form each name. The final UpdateFolder sees count 0 and unregisters the save
    // folder.
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (!DiskName(list, &list->members[i], name, sizeof name)) continue;
        if (list->cache) Cache_CloseFile(list->cache, name);
        if (list->storage) Storage_Close(list->storage, name, 0);
    }
    ReleaseMembers(list);
    list->totalLength = 0;
    list->multiFile = 0;
    list->locked = 1;
    list->pieceLength = FILELIST_RESET_PIECE_LENGTH;
    list->directory[0] = 0;
    Text_Copy(list->inside, ".", sizeof list->inside);
    list->error[0] = 0;
    list->ioError = 0;
    list->ioName[0] = 0;
    UpdateFolder(list);
}

int FileList_SetStorage(FileList* list, Cache* cache, Storage* storage) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // A storage is required and may be set only once; a second call aborts. cache may be null, and
    // all I/O then goes to storage directly.
    CORE_CHECK_POINTER(storage);
    if (list->storage) CORE_ABORT("Base handle already set\n");
    list->cache = cache;
    list->storage = storage;
    UpdateFolder(list);
    return 1;
}

void FileList_SetStopEvent(FileList* list, Event* stop) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    list->stop = stop;
}

void FileList_SetCompletedCallback(FileList* list, FileListCompletedCallback callback, void* user) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    list->completed = callback;
    list->completedUser = user;
}

int FileList_SetPieceLength(FileList* list, int pieceLength) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // Must be set before FileList_Build, which computes each member's pieces from it. A value
    // below 1 is refused and the old length is kept.
    if (pieceLength < 1) return 0;
    list->pieceLength = pieceLength;
    return 1;
}

int FileList_GetPieceLength(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->pieceLength;
}

int FileList_SetDirectory(FileList* list, const char* directory) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(directory);
    char normal[FILELIST_NAME_ROOM];
    char inside[FILELIST_NAME_ROOM];
    // An empty directory leaves names relative to the working folder: inside becomes ".".
    if (!directory[0]) {
        list->directory[0] = 0;
        Text_Copy(list->inside, ".", sizeof list->inside);
        UpdateFolder(list);
        return 1;
    }
    // Two forms are kept. directory has a trailing '/' (flag 1) and is the prefix when joining
    // names. inside has none (flag 0) and serves the containment test and the save folder, as in
    // "/d/Movie/" and "/d/Movie". On failure both stay unchanged.
    if (!Text_Copy(normal, directory, sizeof normal) || !Path_Normalise(normal, sizeof normal, 1) ||
        !Text_Copy(inside, normal, sizeof inside) || !Path_Normalise(inside, sizeof inside, 0)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Directory too long [%s]", directory);
        return 0;
    }
    Text_Copy(list->directory, normal, sizeof list->directory);
    Text_Copy(list->inside, inside, sizeof list->inside);
    UpdateFolder(list);
    return 1;
}

int FileList_GetDirectory(FileList* list, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, list->directory, room);
}

int FileList_GetError(FileList* list, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, list->error, room);
}

// Refuses an element that is null or empty, exactly "." or "..", longer than kElementMax bytes, or
// that holds '/', '\', a zero byte or a control character (below 0x20, or 0x7F). Bytes from 0x80
// up pass, so UTF-8 validity is checked separately where needed. why gets "" on success.
int FileList_CheckElement(const char* bytes, int length, const char** why) noexcept {
    const char* reason = nullptr;
    if (!bytes || length <= 0) {
        reason = "empty";
    } else if ((length == 1 && bytes[0] == '.') || (length == 2 && bytes[0] == '.' && bytes[1] == '.')) {
        reason = "dot name";
    } else if (length > kElementMax) {
        reason = "name too long";
    } else {
        for (int i = 0; i < length && !reason; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == '/' || c == '\\') reason = "separator in name";
            else if (c == 0) reason = "zero byte in name";
            else if (c < 0x20 || c == 0x7F) reason = "control character in name";
        }
    }
    if (why) *why = reason ? reason : "";
    return reason ? 0 : 1;
}

// --- Building -----------------------------------------------------------------------------

int FileList_Build(FileList* list, MetaFile* meta) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(meta);
    // Only the members, total and mode are reset here. Directory, piece length, storage and
    // callbacks persist, so the piece length must already be set.
    ReleaseMembers(list);
    list->totalLength = 0;
    list->multiFile = 0;
    list->error[0] = 0;
    char shown[400];

    MetaMember* root = nullptr;
    int type = 0;
    if (!MetaFile_GetRoot(meta, &root)) {
        SetError(list, "Unable to get first member from buffer");
        return 0;
    }
    MetaFile_GetType(meta, root, &type);
    if (type != META_DICTIONARY) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unexpected first member type [%d]", type);
        SetError(list, "not a metafile (it is no dictionary)");
        return 0;
    }
    MetaMember* info = nullptr;
    // The comma expression reads the type only after a successful lookup; a missing or
    // non-dictionary "info" fails.
    if (!MetaFile_GetValue(meta, root, "info", &info) || (MetaFile_GetType(meta, info, &type), type != META_DICTIONARY)) {
        SetError(list, "Metafile has no info dictionary");
        return 0;
    }
    MetaMember* first = nullptr;
    if (!MetaFile_GetChild(meta, info, &first)) {
        SetError(list, "Unable to get child for peer list");
        return 0;
    }

    int lengths = 0, names = 0, fileLists = 0;
    int64_t singleLength = 0;
    const MetaMember* files = nullptr;
    const char* name = nullptr;
    int nameLength = 0;
    const char* utf8Name = nullptr;
    int utf8NameLength = 0;
    // Walked like a file entry: key, value, next key. Keys match without regard to case, and keys
    // not tested here are ignored without a warning.
    for (MetaMember* key = first; key;) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(meta, key, &value);
        const char* text = nullptr;
        int textLength = 0;
        MetaFile_GetData(meta, key, &text, &textLength);
        int valueType = 0;
        if (value) MetaFile_GetType(meta, value, &valueType);
        if (textLength == 6 && Text_EqualNoCaseN(text, "length", 6)) {
            // Only read here. Its sign is checked later, once it is known that there is no "files"
            // list.
            if (++lengths > 1 || !value || !ReadNumber(meta, value, &singleLength)) {
                SetError(list, "Invalid file length in metafile");
                return 0;
            }
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "File Length %d:[%lld]", textLength,
                          static_cast<long long>(singleLength));
        } else if (textLength == 4 && Text_EqualNoCaseN(text, "name", 4)) {
            if (++names > 1 || valueType != META_STRING) {
                SetError(list, "Invalid name in metafile");
                return 0;
            }
            MetaFile_GetData(meta, value, &name, &nameLength);
            Text_Printable(name, nameLength, shown, sizeof shown);
            Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "File name %d:[%s]", nameLength, shown);
        } else if (textLength == 10 && Text_EqualNoCaseN(text, "name.utf-8", 10)) {
            if (valueType == META_STRING) MetaFile_GetData(meta, value, &utf8Name, &utf8NameLength);
        } else if (textLength == 5 && Text_EqualNoCaseN(text, "files", 5)) {
            if (++fileLists > 1 || valueType != META_LIST) {
                SetError(list, "Invalid file list in metafile");
                return 0;
            }
            files = value;
        }
        if (!value) break;
        MetaFile_GetNext(meta, value, &key);
    }

    const char* why = nullptr;
    if (names != 1) {
        SetError(list, "Metafile has no name");
        return 0;
    }
    // Older makers wrote a legacy code page into "name" and the UTF-8 form beside it.
    if (utf8Name && Text_IsUtf8(utf8Name, utf8NameLength) && FileList_CheckElement(utf8Name, utf8NameLength, &why)) {
        name = utf8Name;
        nameLength = utf8NameLength;
    }
    // The chosen name, in either form, must be a single safe path element, because it names the
    // single file or the top folder.
    if (!FileList_CheckElement(name, nameLength, &why)) {
        Text_Printable(name, nameLength, shown, sizeof shown);
        SetError(list, "Unsafe path in metafile [%s] (%s)", shown, why);
        return 0;
    }
    // Exactly one of "length" and "files" is allowed; both or neither fails.
    if (lengths + fileLists != 1) {
        SetError(list, lengths ? "Metafile has both a length and a file list" : "Metafile has neither a length nor a file list");
        return 0;
    }
    // The copy lives in the text pool; a multi-file build later uses it as the directory.
    list->name = CopyText(list, name, nameLength);

    if (!files) {
        if (singleLength < 0) {
            SetError(list, "Negative file length in metafile (%lld)", static_cast<long long>(singleLength));
            return 0;
        }
        // A single file is one member at offset 0 whose path is the name itself. The directory is
        // left as it was, so the caller decides where the file goes.
        list->members = static_cast<FileListMember*>(MEMORY_ALLOC(sizeof(FileListMember)));
        list->count = 1;
        FileListMember& m = list->members[0];
        m.classHandle = FileListMemberClass;
        m.metaPath = m.path = list->name;
        m.length = singleLength;
        m.active = 1;
        if (!Pieces(0, singleLength, list->pieceLength, &m.firstPiece, &m.lastPiece)) {
            SetError(list, "Content too large for its piece length");
            ReleaseMembers(list);
            return 0;
        }
        list->totalLength = singleLength;
        UpdateFolder(list);
        return 1;
    }

    int entries = 0;
    MetaMember* entry = nullptr;
    // Entries are counted first so the member array can be allocated as one block; an empty
    // "files" list fails.
    for (MetaFile_GetChild(meta, files, &entry); entry; MetaFile_GetNext(meta, entry, &entry)) ++entries;
    if (entries == 0) {
        SetError(list, "Unable to get child for file list");
        return 0;
    }
    list->members = static_cast<FileListMember*>(MEMORY_ALLOC(int64_t{entries} * int64_t{sizeof(FileListMember)}));
    list->count = entries;
    char path[FILELIST_NAME_ROOM];
    int index = 0;
    int64_t total = 0;
    for (MetaFile_GetChild(meta, files, &entry); entry; MetaFile_GetNext(meta, entry, &entry), ++index) {
        MetaMember* child = nullptr;
        int entryType = 0;
        MetaFile_GetType(meta, entry, &entryType);
        // Each entry must be a dictionary with at least one child.
        if (entryType != META_DICTIONARY || !MetaFile_GetChild(meta, entry, &child)) {
            SetError(list, "Unable to get child for file list");
            ReleaseMembers(list);
            return 0;
        }
        int64_t length = 0;
        int pad = 0;
        if (!ReadEntry(list, meta, entry, &length, path, sizeof path, &pad)) {
            ReleaseMembers(list);
            return 0;
        }
        // Written as length > INT64_MAX - total, so the test itself cannot overflow and the
        // running total never does.
        if (length > INT64_MAX - total) {
            SetError(list, "Total length overflows in metafile");
            ReleaseMembers(list);
            return 0;
        }
        FileListMember& m = list->members[index];
        m.classHandle = FileListMemberClass;
        m.index = index;
        m.metaPath = m.path = CopyText(list, path, Text_Length(path));
        m.length = length;
        // offset is the running total, which keeps offsets ascending for MemberHolding; padding
        // members take their place in the byte space like files.
        m.offset = total;
        m.active = 1;
        m.pad = pad;
        if (!Pieces(total, length, list->pieceLength, &m.firstPiece, &m.lastPiece)) {
            SetError(list, "Content too large for its piece length");
            ReleaseMembers(list);
            return 0;
        }
        total += length;
    }
    list->totalLength = total;
    // Collisions can be checked only once every path is known; on failure the whole list is
    // dropped.
    if (!CheckCollisions(list)) {
        ReleaseMembers(list);
        list->totalLength = 0;
        return 0;
    }
    // Member paths become relative to a folder named after the torrent. For name "Movie",
    // directory becomes "Movie/", inside "Movie", and the save folder ".".
    char directory[FILELIST_NAME_ROOM];
    Text_Copy(directory, list->name, sizeof directory);
    list->multiFile = 1;
    FileList_SetDirectory(list, directory);
    return 1;
}

// --- Files on disk ------------------------------------------------------------------------

int FileList_Allocate(FileList* list, int* progress, int* existing) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(existing);
    CORE_ASSERT(list->storage, "File list used before its storage was set\n");
    *existing = 0;
    char name[FILELIST_NAME_ROOM];
    // What the files still lack on disk must fit before anything is made.
    std::vector<int64_t> sizes(static_cast<size_t>(list->count), -1);
    // A file that is absent or cannot be sized keeps -1 and counts as wholly missing, since sizes
    // are clamped to [0, length]. For a 1000-byte member, a 300-byte file misses 700, a 1500-byte
    // file misses 0, and no file misses 1000. Padding and empty members are not sized and stay at
    // -1.
    int64_t missing = 0;
    for (int i = 0; i < list->count; ++i) {
        const FileListMember& m = list->members[i];
        if (m.pad || m.length == 0) continue;
        if (!FullName(list, &m, name, sizeof name)) return 0;
        Storage_GetSize(list->storage, name, &sizes[static_cast<size_t>(i)]);
        missing += m.length - std::clamp<int64_t>(sizes[static_cast<size_t>(i)], 0, m.length);
    }
    int64_t free = 0;
    // Free space is compared only when something is missing, a save folder is registered and the
    // query succeeds. The message rounds the need up to whole MiB and the free space down.
    if (missing > 0 && list->saveFolder[0] && Storage_GetFreeSpace(list->storage, list->saveFolder, &free) &&
        free < missing) {
        SetError(list, "Not enough free space in %s: %lld MiB more needed, %lld MiB free", list->saveFolder,
                 static_cast<long long>((missing + 1048575) / 1048576), static_cast<long long>(free / 1048576));
        return 0;
    }
    int result = 1;
    int64_t before = 0;
    for (int i = 0; i < list->count && result; ++i) {
        const FileListMember& m = list->members[i];
        // progress counts the pieces covered by the members before this one: 600000 bytes before,
        // with piece length 262144, gives 2. It is written before each member is handled and once
        // more after the last.
        if (progress && list->pieceLength > 0) *progress = static_cast<int>(before / list->pieceLength);
        before += m.length;
        if (m.pad) continue;
        // The stop event is polled once per non-padding member; a stop fails the allocation with
        // an error message.
        if (StopRequested(list)) {
            SetError(list, "FileList creation aborted");
            result = 0;
            break;
        }
        if (!FullName(list, &m, name, sizeof name)) {
            result = 0;
            break;
        }
        const int64_t size = sizes[static_cast<size_t>(i)];
        // Bytes already there are kept whatever the size: the scan decides which pieces hold.
        // A longer file is cut only once all its pieces are verified (on completion).
        if (size > 0) ++*existing;
        // Only a file shorter than its member is extended to the member's length, and empty
        // members get no truncate call. The file is closed in the cache before Storage_Truncate
        // changes its size.
        if (m.length > 0 && size < m.length) {
            if (list->cache) Cache_CloseFile(list->cache, name);
            if (!Storage_Truncate(list->storage, name, m.length)) {
                const int error = Storage_GetLastError(list->storage, nullptr, 0);
                SetError(list, "Unable to create %s: %s", name, File_ErrorText(error ? error : EIO));
                result = 0;
                break;
            }
        }
        // Every non-padding member, even an empty one, has its length and the piece length
        // registered with the cache.
        if (list->cache) Cache_SetFileInfo(list->cache, name, m.length, list->pieceLength);
    }
    if (progress && result && list->pieceLength > 0) *progress = static_cast<int>(before / list->pieceLength);
    return result;
}

int FileList_Read(FileList* list, int64_t position, void* buffer, int64_t length) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(buffer);
    // Io::Read: every byte of a member's file is served through the cache when there is one.
    return Route(list, position, static_cast<char*>(buffer), length, Io::Read);
}

int FileList_ReadDirect(FileList* list, int64_t position, void* buffer, int64_t length) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(buffer);
    // Io::ReadDirect: storage is read directly unless the cache holds dirty bytes of the file.
    return Route(list, position, static_cast<char*>(buffer), length, Io::ReadDirect);
}

int FileList_Write(FileList* list, int64_t position, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(bytes);
    // In write modes Route only reads from the buffer; the cast only fits its signature.
    return Route(list, position, static_cast<char*>(const_cast<void*>(bytes)), length, Io::Write);
}

int FileList_WriteShared(FileList* list, int64_t position, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(bytes);
    // For a writer on another thread; a failure leaves ioError and ioName untouched.
    return Route(list, position, static_cast<char*>(const_cast<void*>(bytes)), length, Io::SharedWrite);
}

int FileList_ReadMember(FileList* list, FileListMember* member, int64_t position, void* buffer,
                        int64_t length) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_RECORD(member, FileListMemberClass);
    // Position and length are relative to the member and must stay within it, and the check never
    // computes position + length. The read then goes through the byte space at offset + position,
    // so it cannot reach a neighbouring member.
    if (position < 0 || length < 0 || position > member->length || length > member->length - position) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Length beyond file size (%lld > (%lld - %lld)",
                      static_cast<long long>(length), static_cast<long long>(member->length),
                      static_cast<long long>(position));
        return 0;
    }
    // Only this read path stamps lastAccess.
    list->lastAccess = Clock_Seconds();
    return FileList_Read(list, member->offset + position, buffer, length);
}

int FileList_MarkCompleted(FileList* list, const BitField* have, int singlePiece, int piece) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(have);
    int result = 1;
    char name[FILELIST_NAME_ROOM];
    // One piece touches only the members around its bytes.
    int from = 0, to = list->count;
    // In single-piece mode only members from the one holding the piece's first byte up to those
    // starting before the piece's end are examined, and a negative piece does nothing. Otherwise
    // every member is examined.
    if (singlePiece) {
        if (piece < 0) return 1;
        const int64_t start = int64_t{piece} * list->pieceLength;
        from = MemberHolding(list, start);
        to = from;
        while (to < list->count && list->members[to].offset < start + list->pieceLength) ++to;
    }
    for (int i = from; i < to; ++i) {
        FileListMember& m = list->members[i];
        // Skipping completed members means a finished file is never flushed, trimmed or closed
        // twice.
        if (!m.active || m.completed) continue;
        if (singlePiece && (piece < m.firstPiece || piece > m.lastPiece)) continue;
        bool all = true;
        // Indices outside have count as missing. An empty member runs this loop zero times, so a
        // full pass completes it, while single-piece mode skips it because no piece lies within
        // its first..last.
        for (int p = m.firstPiece; p <= m.lastPiece && all; ++p) {
            all = BitField_HasIndex(have, p) && BitField_Get(have, p);
        }
        if (!all) continue;
        if (m.pad) {
            m.completed = 1;
            continue;
        }
        if (!FullName(list, &m, name, sizeof name)) {
            result = 0;
            continue;
        }
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "File [%s] now marked as completed", m.path);
        // The steps run in this order: flush cached bytes, cut bytes past the length, close with
        // 1. Any failure leaves completed at 0 and result at 0, so a later call tries that member
        // again.
        if (list->cache && !Cache_FlushFile(list->cache, name)) {
            result = 0;
            continue;
        }
        if (list->storage) {
            // Every piece is verified now: bytes past the listed length are no content.
            int64_t size = -1;
            if (Storage_GetSize(list->storage, name, &size) && size > m.length &&
                !Storage_Truncate(list->storage, name, m.length)) {
                result = 0;
                continue;
            }
            if (!Storage_Close(list->storage, name, 1)) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to complete file [%s]", name);
                result = 0;
                continue;
            }
        }
        m.completed = 1;
        // The callback receives the member's current path, after completed is set.
        if (list->completed) list->completed(list->completedUser, m.path);
    }
    return result;
}

int FileList_FlushPiece(FileList* list, int piece) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (!list->cache || piece < 0) return 1;
    // Flushes, file by file, only the piece's bytes. With piece length 256, piece 1 covers [256,
    // 512), so a member at offset 300 of length 1000 flushes range 0 to 212 of its file. The last
    // piece is clipped at totalLength, and a piece past the end does nothing.
    const int64_t from = int64_t{piece} * list->pieceLength;
    if (from >= list->totalLength) return 1;
    const int64_t to = std::min(from + list->pieceLength, list->totalLength);
    int result = 1;
    char name[FILELIST_NAME_ROOM];
    for (int i = MemberHolding(list, from); i < list->count && list->members[i].offset < to; ++i) {
        const FileListMember& m = list->members[i];
        if (m.length == 0 || m.pad) continue;
        if (!FullName(list, &m, name, sizeof name)) {
            result = 0;
            continue;
        }
        const int64_t start = std::max(from, m.offset) - m.offset;
        const int64_t end = std::min(to, m.offset + m.length) - m.offset;
        if (!Cache_FlushRange(list->cache, name, start, end)) result = 0;
    }
    return result;
}

int FileList_SetLocked(FileList* list, int locked) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // Normalised to 0 or 1, and an unchanged value does nothing. On a change every file is flushed
    // from the cache and closed in storage; a flush failure sets the result but the loop goes on.
    locked = locked ? 1 : 0;
    if (locked == list->locked) return 1;
    int result = 1;
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (!DiskName(list, &list->members[i], name, sizeof name)) continue;
        if (list->cache && !Cache_FlushFile(list->cache, name)) result = 0;
        if (list->storage) Storage_Close(list->storage, name, 0);
    }
    list->locked = locked;
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "All files %s", locked ? "Locked" : "Unlocked");
    return result;
}

int FileList_IsLocked(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->locked;
}

int FileList_Erase(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_ASSERT(list->storage, "File list used before its storage was set\n");
    char name[FILELIST_NAME_ROOM];
    char actual[FILELIST_NAME_ROOM];
    int result = 1;
    // For each file, its cached bytes are dropped with Cache_DiscardFile, not flushed, and the
    // file is closed. The storage is then asked for its actual name, and only an existing file is
    // erased. A member without an actual name is skipped without failing.
    for (int i = 0; i < list->count; ++i) {
        const FileListMember& m = list->members[i];
        if (m.pad) continue;
        if (!FullName(list, &m, name, sizeof name)) {
            result = 0;
            continue;
        }
        if (list->cache) Cache_DiscardFile(list->cache, name);
        Storage_Close(list->storage, name, 0);
        if (!Storage_GetActualName(list->storage, name, actual, sizeof actual, nullptr)) continue;
        if (Storage_Exists(list->storage, actual, nullptr)) {
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Erase file [%s]", actual);
            if (!Storage_Erase(list->storage, actual)) result = 0;
        }
    }
    // Folders made by member paths, deepest first, so a folder goes once its subfolders have.
    std::vector<std::string> folders;
    // Every parent folder of every member path is collected: "a/b/c.txt" gives "a/b" and "a".
    // After sort and unique, the stable sort by number of '/' puts deeper folders first.
    for (int i = 0; i < list->count; ++i) {
        if (list->members[i].pad) continue;
        std::string path = list->members[i].path;
        for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/')) {
            path.resize(cut);
            folders.push_back(path);
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : folders) {
        if (!JoinInside(list, folder.c_str(), name, sizeof name, true)) continue;
        int isFolder = 0;
        // Only entries that exist as folders are erased, and their erase result does not change
        // the return value.
        if (Storage_Exists(list->storage, name, &isFolder) && isFolder) {
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Erase path [%s]", name);
            Storage_Erase(list->storage, name);
        }
    }
    // The content directory itself is erased only for several files, and only when it is a real
    // folder rather than "." or "/".
    if (list->multiFile && list->directory[0] && !Text_Equal(list->inside, ".") && !Text_Equal(list->inside, "/")) {
        int isFolder = 0;
        if (Storage_Exists(list->storage, list->inside, &isFolder) && isFolder) {
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Erase directory [%s]", list->inside);
            Storage_Erase(list->storage, list->inside);
        }
    }
    return result;
}

int FileList_CloseAll(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // Closes every member's file in the cache; 1 without a cache.
    return ForEachCached(list, Cache_CloseFile);
}

int FileList_FlushAll(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return ForEachCached(list, Cache_FlushFile);
}

void FileList_PrintCache(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (!list->cache) return;
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (DiskName(list, &list->members[i], name, sizeof name)) Cache_PrintFile(list->cache, name);
    }
}

int FileList_GetCacheFill(FileList* list, double* fill, int64_t* bytes) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(fill);
    CORE_CHECK_POINTER(bytes);
    *fill = 0;
    *bytes = 0;
    // With no cache or no members, the fill is 0. Otherwise it is the mean fill percent over
    // non-padding files, and their bytes are summed. A file whose name cannot be formed counts as
    // 100 with 0 bytes, and a list holding only padding reports 100.
    if (!list->cache || list->count == 0) return 1;
    char name[FILELIST_NAME_ROOM];
    double sum = 0;
    int files = 0;
    for (int i = 0; i < list->count; ++i) {
        if (list->members[i].pad) continue;
        double f = 100;
        int64_t b = 0;
        if (FullName(list, &list->members[i], name, sizeof name)) Cache_GetFill(list->cache, name, &f, &b);
        sum += f;
        *bytes += b;
        ++files;
    }
    *fill = files ? sum / files : 100;
    return 1;
}

void FileList_ClearWriteFailures(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (!list->cache) return;
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (DiskName(list, &list->members[i], name, sizeof name)) Cache_ClearWriteFailures(list->cache, name);
    }
}

int64_t FileList_GetWriteFailures(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (!list->cache) return 0;
    // Sum of the cache's write-failure counts over every file; 0 without a cache.
    int64_t total = 0;
    char name[FILELIST_NAME_ROOM];
    for (int i = 0; i < list->count; ++i) {
        if (DiskName(list, &list->members[i], name, sizeof name)) total += Cache_GetWriteFailures(list->cache, name);
    }
    return total;
}

void FileList_Print(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (list->directory[0]) Debug_Print("Active path: %s\n", list->directory);
    Debug_Print("Files:\n");
    for (int i = 0; i < list->count; ++i) {
        const FileListMember& m = list->members[i];
        Debug_Print("%3d %d:[%6d - %6d] [%6d] [%lld] %s\n", i + 1, m.active, m.firstPiece, m.lastPiece,
                    m.lastPiece - m.firstPiece + 1, static_cast<long long>(m.length), m.path);
    }
    Debug_Print("Total: %lldM (%d files)\n\n", static_cast<long long>(list->totalLength / 1048576), list->count);
}

// --- Members ------------------------------------------------------------------------------

int FileList_GetCount(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->count;
}

int64_t FileList_GetTotalLength(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->totalLength;
}

int FileList_IsMultiFile(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->multiFile;
}

const char* FileList_GetName(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->name ? list->name : "";
}

FileListMember* FileList_GetFirst(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return list->count ? &list->members[0] : nullptr;
}

FileListMember* FileList_GetNext(FileList* list, const FileListMember* member) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_RECORD(member, FileListMemberClass);
    // Steps by the member's own index, so member must come from this list.
    const int next = member->index + 1;
    return next < list->count ? &list->members[next] : nullptr;
}

FileListMember* FileList_GetMember(FileList* list, int index) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    return index >= 0 && index < list->count ? &list->members[index] : nullptr;
}

FileListMember* FileList_GetMemberByPiece(FileList* list, int piece) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    if (piece < 0) return nullptr;
    const int64_t from = int64_t{piece} * list->pieceLength;
    // Returns the member holding the piece's first byte, skipping empty members. It returns null
    // for a negative piece or one starting at or past the total length. Other members the piece
    // reaches are not returned.
    const int i = MemberHolding(list, from);
    if (i >= list->count || list->members[i].firstPiece > piece) return nullptr;
    return &list->members[i];
}

FileListMember* FileList_GetMemberByPath(FileList* list, const char* path) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_POINTER(path);
    // Linear search against the current path, not metaPath, so it sees renames made by
    // FileList_SetMemberPath.
    for (int i = 0; i < list->count; ++i) {
        if (Text_Equal(list->members[i].path, path)) return &list->members[i];
    }
    return nullptr;
}

int FileList_GetFullName(FileList* list, const FileListMember* member, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_RECORD(member, FileListMemberClass);
    CORE_CHECK_POINTER(dst);
    return FullName(list, member, dst, room) ? 1 : 0;
}

int FileList_CheckNames(FileList* list) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    char name[FILELIST_NAME_ROOM];
    // Every member, padding included, must form a name inside the directory; the first that fails
    // becomes the list error.
    for (int i = 0; i < list->count; ++i) {
        if (!FullName(list, &list->members[i], name, sizeof name)) {
            SetError(list, "Unusable file name [%s%s]", list->directory, list->members[i].path);
            return 0;
        }
    }
    return 1;
}

const char* FileList_GetMemberMetaPath(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->metaPath;
}

const char* FileList_GetMemberPath(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->path;
}

int FileList_SetMemberPath(FileList* list, FileListMember* member, const char* path) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    CORE_CHECK_RECORD(member, FileListMemberClass);
    CORE_CHECK_POINTER(path);
    const char* why = nullptr;
    int start = 0, length = 0;
    const int total = Text_Length(path);
    // A path too long for the name room is refused before its elements are looked at; why then
    // stays null and is shown as "too long", with an empty element. Otherwise the first bad
    // element is shown with its reason.
    if (total >= FILELIST_NAME_ROOM || !CheckRelative(path, &why, &start, &length)) {
        char shown[400];
        Text_Printable(path + start, length, shown, sizeof shown);
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unsafe path [%s] (%s)", shown, why ? why : "too long");
        return 0;
    }
    // An equal path keeps the old text. Otherwise a new copy goes into the pool, and the old copy
    // stays there until the next reset. metaPath never changes, so it keeps the metafile's form.
    if (Text_Equal(member->path, path)) return 1;
    member->path = CopyText(list, path, total);
    return 1;
}

int64_t FileList_GetMemberLength(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->length;
}

int64_t FileList_GetMemberOffset(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->offset;
}

int FileList_GetMemberFirstPiece(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->firstPiece;
}

int FileList_GetMemberLastPiece(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->lastPiece;
}

int FileList_IsMemberActive(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->active;
}

void FileList_SetMemberActive(FileListMember* member, int active) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    member->active = active ? 1 : 0;
}

int FileList_IsMemberPad(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->pad;
}

int FileList_GetIoError(FileList* list, char* name, int room) noexcept {
    CORE_CHECK_CLASS(list, FileListClass);
    // name is optional. The result is the errno of the last failed read or write, or 0 when none
    // failed since the reset.
    if (name) Text_Copy(name, list->ioName, room);
    return list->ioError;
}

int FileList_IsMemberCompleted(const FileListMember* member) noexcept {
    CORE_CHECK_RECORD(member, FileListMemberClass);
    return member->completed;
}
