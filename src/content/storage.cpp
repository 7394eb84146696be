// Storage members: a few open-file slots in front of the content files, partial names for
// files that are not complete yet, and the rename that completes them.
#include "content/storage.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Keeps a small pool of open-file slots in front of the content files. Reads, writes and
// truncation go through FindSlot under the mutex, which reuses the slot holding the name, else
// takes a closed slot or the least recently used one. Every name resolves to the registered folder
// with the longest matching path and is opened relative to it. With a partial extension set, a
// member not yet on disk under its own name lives under name plus extension until Storage_Close
// with rename moves it. Stats, renames and erasures share the query file, whose facts hold until
// its next use.
extern const char StorageClass[] = "BASE\\storage";
static const char* const kCoreSource = StorageClass;

namespace {

// Open attempts of a slot's file; the file layer retries only a busy file.
constexpr int kSlotOpenAttempts = 2;
// Sharing is not enforced between our own opens of content files (other parts of the engine
// may read a file that a slot holds for writing).
constexpr int kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// One open-file slot. While open it holds name, the member's logical name rather than the partial
// name on disk, opened for at least mode; FindSlot reopens a slot whose mode is lower than the one
// asked for, so a write slot also serves reads. position, size and modified are kept by the slot
// as transfers run, not reread from disk.
struct StorageSlot {
    int open;
    int partial;
    int mode;
    uint32_t key;              // exact CRC-32 of the name: a quick pre-check
    int64_t position;          // -1: unknown
    int64_t size;
    int modified;
    File* file;
    double lastUse;            // Clock_Seconds; 0: never used
    uint64_t useOrder;         // breaks ties between uses within one clock tick
    char name[FILE_PATH_ROOM];
};

// A registered save folder with a count of the Storage_AddFolder calls for it; it is deleted only
// when Storage_RemoveFolder brings the count to zero.
struct StorageFolder {
    Folder* folder;
    int references;
};

}  // namespace

// Every member is read and changed under mutex; the helpers in the unnamed namespaces expect the
// caller to hold it.
struct Storage {
    ClassHandle classHandle;
    Mutex* mutex;
    File* query;               // stats and renames
    int slotCount;
    // Slots currently open; raised by OpenSlot and lowered by CloseSlot.
    int openCount;
    int renameDelayMs;
    // Raised on every Touch; a slot's useOrder is its value at last use, so lower means longer
    // unused.
    uint64_t useCounter;
    StorageSlot* slots;
    int folderCount;
    StorageFolder folders[STORAGE_MAX_FOLDERS];
    // Code and name of the last noted failure; each new note overwrites both.
    int lastError;
    char lastName[FILE_PATH_ROOM];
    // Empty, or a dot followed by text with no folder separator, as Storage_SetPartialExtension
    // stores it.
    char extension[STORAGE_EXTENSION_ROOM];
};
CORE_TAG_FIRST(Storage);

namespace {

// Now in UTC calendar minutes, the clock File_GetModified reads file times with.
int NowMinutes() {
    // Gives 0 when the UTC conversion fails. Written into slot->modified after writes and
    // truncation, so Storage_GetModified need not ask the disk for an open member.
    const time_t now = time(nullptr);
    tm utc;
    if (!gmtime_r(&now, &utc)) return 0;
    int minutes = 0;
    Time_ToMinutes(utc.tm_min, utc.tm_hour, utc.tm_mon, utc.tm_mday, utc.tm_year, &minutes);
    return minutes;
}

void InitSlot(StorageSlot* slot) {
    *slot = StorageSlot{};
    // Position -1 forces a seek on the first transfer. The slot's File object lives as long as the
    // slot and is reused for every open, which creates missing directories.
    slot->position = -1;
    File_Create(&slot->file);
    File_SetAttempts(slot->file, kSlotOpenAttempts);
    File_SetCreateDirectories(slot->file, 1);
}

void NoteError(Storage* storage, const char* name, int error) {
    // Last error wins: each note replaces the code and name kept before.
    storage->lastError = error;
    Text_Copy(storage->lastName, name, sizeof storage->lastName);
}

// The registered folder that holds name (the longest match) and the name relative to it;
// null (the error noted) when none does.
Folder* Resolve(Storage* storage, const char* name, const char** relative) {
    // The "./" folder matches any relative name at length 0, so any other folder whose path
    // prefixes the name wins over it. name[n] must be non-zero, so a name equal to a folder path
    // resolves to nothing. With folders "/d/" and "/d/m/" and name "/d/m/a", "/d/" first gives
    // relative "m/a", then "/d/m/" is longer and gives "a".
    Folder* best = nullptr;
    int bestLength = -1;
    for (int i = 0; i < storage->folderCount; ++i) {
        Folder* folder = storage->folders[i].folder;
        const char* path = Folder_GetPath(folder);
        if (Text_Equal(path, "./")) {
            // The current folder holds every relative name.
            if (name[0] != '/' && bestLength < 0) {
                best = folder;
                bestLength = 0;
                *relative = Text_StartsWith(name, "./") ? name + 2 : name;
            }
            continue;
        }
        const int n = Text_Length(path);
        if (n > bestLength && Text_EqualN(name, path, n) && name[n]) {
            best = folder;
            bestLength = n;
            *relative = name + n;
        }
    }
    if (!best) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Name outside every save folder [%s]", name);
        // EXDEV is recorded so Storage_GetLastError reports a name that falls outside every save
        // folder.
        NoteError(storage, name, EXDEV);
    }
    return best;
}

// Something stands under path: a file, a folder, or a link that leads out (in the way, and
// never followed). storage->query holds the facts of what was found.
bool Exists(Storage* storage, const char* path, int* isFolder = nullptr) {
    if (isFolder) *isFolder = 0;
    const char* relative = nullptr;
    Folder* folder = Resolve(storage, path, &relative);
    if (!folder) return false;
    // The stat is made through the folder, so a link leading out is not followed.
    if (File_StatIn(storage->query, folder, relative)) {
        if (isFolder) *isFolder = File_IsDirectory(storage->query);
        return true;
    }
    NoteError(storage, path, File_GetError(storage->query));
    // A failed stat with EXDEV, a link out, counts as something in the way; any other failure,
    // such as ENOENT, counts as nothing there, with the error noted.
    return File_GetError(storage->query) == EXDEV;
}

// A regular file exists under path (storage->query then holds its facts).
bool IsFile(Storage* storage, const char* path) {
    int isFolder = 0;
    if (!Exists(storage, path, &isFolder)) return false;
    // A link out exists but is no regular file; a folder is noted as EISDIR.
    if (File_GetError(storage->query) == EXDEV) return false;
    if (isFolder) NoteError(storage, path, EISDIR);
    return !isFolder;
}

int ActualName(Storage* storage, const char* name, char* actual, int room, int* partial) {
    if (partial) *partial = 0;
    // With no extension set, or when the final name already exists, the name is used as is;
    // otherwise the name plus the extension, a.bin with .part giving a.bin.part, whether or not
    // that partial file exists yet.
    if (!storage->extension[0] || Exists(storage, name)) return Text_Copy(actual, name, room);
    if (!Text_Copy(actual, name, room) || !Text_Append(actual, storage->extension, room)) {
        // A name too long for room empties actual and gives 0.
        actual[0] = 0;
        return 0;
    }
    if (partial) *partial = 1;
    return 1;
}

int CloseSlot(Storage* storage, StorageSlot* slot) {
    if (!slot->open) return 1;
    const int closed = File_Close(slot->file);
    // The slot is emptied and openCount lowered even when the close fails, so the slot can be
    // reused; lastUse and useOrder are kept for the least-recently-used choice.
    slot->open = 0;
    slot->partial = 0;
    slot->mode = 0;
    slot->key = 0;
    slot->position = -1;
    slot->name[0] = 0;
    --storage->openCount;
    if (!closed) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to close member (%s) (%d)", File_GetPath(slot->file),
                      storage->openCount);
        return 0;
    }
    return 1;
}

int OpenSlot(Storage* storage, StorageSlot* slot, const char* name, uint32_t key, int mode) {
    char actual[FILE_PATH_ROOM];
    int partial = 0;
    // A write slot opens for reading and writing so reads can share it; all sharing is allowed.
    const int fileMode = (mode == STORAGE_MODE_WRITE ? FILE_READ | FILE_WRITE : FILE_READ) | kShareAll;
    const char* relative = nullptr;
    Folder* folder = nullptr;
    if (!ActualName(storage, name, actual, FILE_PATH_ROOM, &partial) ||
        !(folder = Resolve(storage, actual, &relative)) || !File_OpenIn(slot->file, folder, relative, fileMode)) {
        // folder is null only when ActualName or Resolve failed, and Resolve notes its own error,
        // so the file error is noted only for a failed open.
        if (folder) NoteError(storage, actual, File_GetError(slot->file));
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to open (%d) member (%s [%s]) (%.8X)",
                      storage->openCount, name, actual, static_cast<unsigned>(fileMode));
        return 0;
    }
    // The logical name and its key are stored, so FindOpen finds the slot by the name callers use
    // even when the disk file has the partial name.
    Text_Copy(slot->name, name, FILE_PATH_ROOM);
    slot->open = 1;
    slot->partial = partial;
    slot->mode = mode;
    slot->key = key;
    slot->size = File_GetSize(slot->file);
    slot->modified = File_GetModified(slot->file);
    // Position unknown after opening, so the next transfer seeks.
    slot->position = -1;
    ++storage->openCount;
    return 1;
}

StorageSlot* FindOpen(Storage* storage, const char* name, uint32_t key) {
    for (int i = 0; i < storage->slotCount; ++i) {
        StorageSlot* slot = &storage->slots[i];
        // The CRC is compared first, so most slots are passed over without a string compare.
        if (slot->open && slot->key == key && Text_Equal(slot->name, name)) return slot;
    }
    return nullptr;
}

void Touch(Storage* storage, StorageSlot* slot) {
    slot->lastUse = Clock_Seconds();
    // useOrder keeps the order exact when two uses fall in one clock tick.
    slot->useOrder = ++storage->useCounter;
}

// The slot holding name open for at least mode, opened when needed: a slot that holds
// nothing is taken first, else the least recently used one is given up.
StorageSlot* FindSlot(Storage* storage, const char* name, int mode) {
    // A name that does not fit slot->name is refused before any slot is touched.
    if (Text_Length(name) >= FILE_PATH_ROOM) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to open (%d) member (%s []) (%.8X)", storage->openCount,
                      name, 0u);
        return nullptr;
    }
    const uint32_t key = Crc32_Text(name, 1);
    StorageSlot* slot = FindOpen(storage, name, key);
    if (!slot) {
        // The scan prefers a closed slot, and among closed or among open ones the lowest useOrder.
        // Slots open with order 7, closed with 3 and closed with 0 pick the last: the closed one
        // replaces the open one, then 0 beats 3.
        StorageSlot* candidate = &storage->slots[0];
        for (int i = 1; i < storage->slotCount; ++i) {
            StorageSlot* other = &storage->slots[i];
            if (candidate->open ? (!other->open || other->useOrder < candidate->useOrder)
                                : (!other->open && other->useOrder < candidate->useOrder)) {
                candidate = other;
            }
        }
        slot = candidate;
        // A failed close of the evicted member aborts the request before anything new is opened.
        if (!CloseSlot(storage, slot)) return nullptr;
        if (!OpenSlot(storage, slot, name, key, mode)) return nullptr;
    } else if (slot->mode < mode) {
        // Open for reading and a write comes: open again for writing.
        if (!CloseSlot(storage, slot)) return nullptr;
        if (!OpenSlot(storage, slot, name, key, mode)) return nullptr;
    }
    // Touched on every request, whether found or newly opened.
    Touch(storage, slot);
    return slot;
}

// Negative lengths and lengths above STORAGE_MAX_TRANSFER are refused by Transfer before the lock
// is taken.
bool LengthFits(int64_t length) { return length >= 0 && length <= STORAGE_MAX_TRANSFER; }

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int Storage_Create(Storage** storage) noexcept {
    CORE_CHECK_POINTER(storage);
    Storage* created = MEMORY_NEW(Storage, StorageClass);
    Mutex_Create(&created->mutex);
    File_Create(&created->query);
    created->renameDelayMs = STORAGE_RENAME_DELAY_MS;
    // All slots start closed with their File objects made up front, so FindSlot never allocates;
    // the count can change later through Storage_SetSlotCount.
    created->slotCount = STORAGE_DEFAULT_SLOTS;
    created->slots = static_cast<StorageSlot*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(StorageSlot)) * created->slotCount));
    for (int i = 0; i < created->slotCount; ++i) InitSlot(&created->slots[i]);
    *storage = created;
    return 1;
}

void Storage_Delete(Storage** storage) noexcept {
    CORE_CHECK_POINTER(storage);
    Storage* s = *storage;
    if (!s) return;
    CORE_CHECK_CLASS(s, StorageClass);
    {
        MutexGuard lock(s->mutex, kCoreSource, __LINE__);
        // Every slot is closed and its File deleted, then the query file and every registered
        // folder, all while the lock is held.
        for (int i = 0; i < s->slotCount; ++i) {
            CloseSlot(s, &s->slots[i]);
            File_Delete(&s->slots[i].file);
        }
        MEMORY_FREE(s->slots, static_cast<int64_t>(sizeof(StorageSlot)) * s->slotCount);
        File_Delete(&s->query);
        for (int i = 0; i < s->folderCount; ++i) Folder_Delete(&s->folders[i].folder);
    }
    // Deleted only once released: a locked mutex is never destroyed.
    Mutex_Delete(&s->mutex);
    s->classHandle = nullptr;
    Memory_Free(s, sizeof(Storage), MEMORY_FLAGS, kCoreSource, __LINE__);
    *storage = nullptr;
}

int Storage_SetSlotCount(Storage* storage, int count) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    // Counts below one become one, since FindSlot always starts from the first slot.
    if (count < 1) count = 1;
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    if (count == storage->slotCount) return 1;
    StorageSlot* slots = static_cast<StorageSlot*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(StorageSlot)) * count));
    const int kept = count < storage->slotCount ? count : storage->slotCount;
    // Kept slots are copied with their open files, names and use order, so transfers on them go on
    // without reopening; slots past the new count are closed and their File objects deleted.
    // Shrinking 4 to 2 keeps slots 0 and 1 and closes 2 and 3; growing 2 to 4 adds two closed
    // slots.
    for (int i = 0; i < kept; ++i) slots[i] = storage->slots[i];
    for (int i = kept; i < storage->slotCount; ++i) {
        CloseSlot(storage, &storage->slots[i]);
        File_Delete(&storage->slots[i].file);
    }
    for (int i = kept; i < count; ++i) InitSlot(&slots[i]);
    MEMORY_FREE(storage->slots, static_cast<int64_t>(sizeof(StorageSlot)) * storage->slotCount);
    storage->slots = slots;
    storage->slotCount = count;
    return 1;
}

int Storage_GetSlotCount(Storage* storage) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    return storage->slotCount;
}

int Storage_GetOpenCount(Storage* storage) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    return storage->openCount;
}

int Storage_SetPartialExtension(Storage* storage, const char* extension) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(extension);
    char text[STORAGE_EXTENSION_ROOM];
    text[0] = 0;
    // Empty text clears the extension, so later names are used as they are. A missing dot is
    // added, so part becomes .part.
    if (extension[0]) {
        if (extension[0] != '.') Text_Copy(text, ".", sizeof text);
        // The extension becomes part of a file name: it may not lead to another folder.
        if (Text_FindChar(extension, '/') || Text_FindChar(extension, '\\') ||
            !Text_Append(text, extension, sizeof text)) {
            // A rejected extension leaves the stored one unchanged; the check runs before the lock
            // is taken.
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unusable partial extension [%s]", extension);
            return 0;
        }
    }
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    Text_Copy(storage->extension, text, sizeof storage->extension);
    return 1;
}

int Storage_GetPartialExtension(Storage* storage, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    return Text_Copy(dst, storage->extension, room);
}

int Storage_GetActualName(Storage* storage, const char* name, char* actual, int room, int* partial) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(actual);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    return ActualName(storage, name, actual, room, partial);
}

// --- Contents -------------------------------------------------------------------------------

namespace {

// The member open in a slot, or else its file on disk (whose facts storage->query then
// holds); false when neither. The caller holds the lock.
bool Locate(Storage* storage, const char* name, StorageSlot** slot) {
    *slot = FindOpen(storage, name, Crc32_Text(name, 1));
    // An open slot is looked up first, so size and modification time come from the slot's own
    // tracking, which includes writes made through it; otherwise the name on disk, partial or
    // final, must be a regular file.
    if (*slot) return true;
    char actual[FILE_PATH_ROOM];
    return ActualName(storage, name, actual, FILE_PATH_ROOM, nullptr) && IsFile(storage, actual);
}

// Moves length bytes at position between the named file and memory: into the file when
// writing, out of it otherwise. A failed seek or transfer forgets the slot's position.
int Transfer(Storage* storage, const char* name, int64_t position, void* memory, int64_t length, bool writing) {
    const char* const what = writing ? "Write" : "Read";
    // Length is checked before the lock, and the zero case succeeds without opening a file, so
    // memory may then be null.
    if (!LengthFits(length)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s failed (%s) (%lld / %d)", what, name,
                      static_cast<long long>(length), 0);
        return 0;
    }
    if (length == 0) return 1;
    CORE_CHECK_POINTER(memory);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // Reads take a read slot, writes a write slot; a read slot is reopened for a write.
    StorageSlot* slot = FindSlot(storage, name, writing ? STORAGE_MODE_WRITE : STORAGE_MODE_READ);
    if (!slot) return 0;
    // The seek is skipped when the slot's position already equals the request, so back-to-back
    // transfers through one slot need no seek; a negative position always fails.
    if (slot->position != position && (position < 0 || !File_Seek(slot->file, position, FILE_FROM_START))) {
        slot->position = -1;
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to seek to position (%s) (%lld)", name,
                      static_cast<long long>(position));
        return 0;
    }
    slot->position = position;
    int count = 0;
    int done = 0;
    if (writing) {
        const char* bytes = static_cast<const char*>(memory);
        // Writes go out in parts of at most STORAGE_WRITE_PART bytes; with parts of P, a length of
        // 2.5P is written as P, P and 0.5P. The loop stops at the first failed call.
        for (done = 1; done && count < length;) {
            const int want = static_cast<int>(std::min<int64_t>(length - count, STORAGE_WRITE_PART));
            int wrote = 0;
            done = File_Write(slot->file, bytes + count, want, &wrote);
            count += wrote;
        }
        // Set after every write attempt, whether or not all bytes went out.
        slot->modified = NowMinutes();
    } else {
        done = File_Read(slot->file, memory, static_cast<int>(length), &count);
    }
    if (!done || count != length) {
        slot->position = -1;
        // A call that succeeded but moved fewer bytes than asked is noted as EIO; a failed call
        // keeps the file's own error.
        NoteError(storage, name, done ? EIO : File_GetError(slot->file));
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%s failed (%s) (%lld / %d)", what, name,
                      static_cast<long long>(length), count);
        return 0;
    }
    // On success the tracked position moves past the bytes, and a write past the end grows the
    // tracked size.
    slot->position += count;
    if (writing && slot->position > slot->size) slot->size = slot->position;
    return 1;
}

}  // namespace

int Storage_Write(Storage* storage, const char* name, int64_t position, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    // The cast only fits the shared Transfer signature; with writing set, Transfer only reads from
    // these bytes.
    return Transfer(storage, name, position, const_cast<void*>(bytes), length, true);
}

int Storage_Read(Storage* storage, const char* name, int64_t position, void* buffer, int64_t length) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    return Transfer(storage, name, position, buffer, length, false);
}

int Storage_Truncate(Storage* storage, const char* name, int64_t length) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // Truncation takes a write slot, which may evict another member or reopen a read slot.
    StorageSlot* slot = FindSlot(storage, name, STORAGE_MODE_WRITE);
    if (!slot) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to open member (%s) (%lld)", name,
                      static_cast<long long>(length));
        return 0;
    }
    if (length < 0 || !File_Seek(slot->file, length, FILE_FROM_START)) {
        slot->position = -1;
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to seek to position for truncation (%s) (%lld)", name,
                      static_cast<long long>(length));
        return 0;
    }
    // The position, size and modification time tracked by the slot follow the truncation without
    // asking the disk.
    slot->position = length;
    if (!File_Truncate(slot->file)) {
        slot->position = -1;
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to truncate member (%s) (%lld)", name,
                      static_cast<long long>(length));
        return 0;
    }
    slot->size = length;
    slot->modified = NowMinutes();
    return 1;
}

int Storage_Close(Storage* storage, const char* name, int rename) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // held stays 0 when the member was not open, so a close without rename of a member that is not
    // open gives 0.
    int held = 0;
    if (StorageSlot* slot = FindOpen(storage, name, Crc32_Text(name, 1))) {
        held = CloseSlot(storage, slot);
    }
    if (!rename) return held;
    char partialName[FILE_PATH_ROOM];
    int partial = 0;
    if (!ActualName(storage, name, partialName, FILE_PATH_ROOM, &partial)) return 0;
    // A partial name whose file is not on disk falls back to the final name.
    if (partial && !Exists(storage, partialName)) partial = 0;
    const char* relative = nullptr;
    Folder* folder = Resolve(storage, name, &relative);
    if (!folder) return 0;
    if (!partial) {
        int isFolder = 0;
        if (Exists(storage, name, &isFolder)) {
            // A regular file under the final name is already complete; a folder or a link out in
            // its place is an error.
            if (!isFolder && File_GetError(storage->query) != EXDEV) return 1;
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to complete member (%s): not a file", name);
            return 0;
        }
        // Nothing on disk under either name: a file that never received a byte. Completing it
        // means it exists, empty.
        File* file = nullptr;
        File_Create(&file);
        const int made = File_OpenIn(file, folder, relative, FILE_READ | FILE_WRITE | kShareAll);
        if (!made) {
            NoteError(storage, name, File_GetError(file));
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to create member (%s)", name);
        }
        File_Close(file);
        File_Delete(&file);
        return made;
    }
    const char* partialRelative = nullptr;
    // The partial name is resolved for its relative part only; the rename runs within the folder
    // of the final name.
    Resolve(storage, partialName, &partialRelative);
    for (int attempt = 0; attempt < STORAGE_RENAME_ATTEMPTS; ++attempt) {
        // The first attempt runs at once; each later one waits renameDelayMs first.
        if (attempt > 0) {
            // Nobody else's IO waits for this: the lock is given up during the pause.
            MUTEX_UNLOCK(storage->mutex);
            Thread_SleepPlain(storage->renameDelayMs);
            MUTEX_LOCK(storage->mutex);
            // Someone else completed it meanwhile.
            if (!Exists(storage, partialName)) return IsFile(storage, name) ? 1 : 0;
        }
        if (File_RenameIn(storage->query, folder, partialRelative, relative)) {
            // The file may be open again meanwhile: a rename keeps its descriptor valid, but
            // the slot must not claim the partial name any more.
            if (StorageSlot* slot = FindOpen(storage, name, Crc32_Text(name, 1))) slot->partial = 0;
            return 1;
        }
        NoteError(storage, partialName, File_GetError(storage->query));
        // A warning follows each failed attempt except the last, which ends in the error below.
        if (attempt + 1 < STORAGE_RENAME_ATTEMPTS) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Rename %s to %s failed, retrying [%d:%d]", partialName,
                          name, attempt, STORAGE_RENAME_ATTEMPTS - 1);
        }
    }
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to rename %s to %s", partialName, name);
    return 0;
}

int Storage_Erase(Storage* storage, const char* name) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // An open slot is closed first so no handle stays on the erased file. Only the name as given
    // is erased, so a partial file goes only when its partial name is passed.
    if (StorageSlot* slot = FindOpen(storage, name, Crc32_Text(name, 1))) CloseSlot(storage, slot);
    const char* relative = nullptr;
    Folder* folder = Resolve(storage, name, &relative);
    if (!folder) return 0;
    if (!File_EraseIn(storage->query, folder, relative)) {
        NoteError(storage, name, File_GetError(storage->query));
        return 0;
    }
    return 1;
}

int Storage_Exists(Storage* storage, const char* name, int* isFolder) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // Gives 1 also for a link that leads out of the save folders, which counts as something in the
    // way.
    return Exists(storage, name, isFolder) ? 1 : 0;
}

int Storage_GetLastError(Storage* storage, char* name, int room) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // Reading the error does not clear it; the name is copied only when a buffer is given.
    if (name) Text_Copy(name, storage->lastName, room);
    return storage->lastError;
}

namespace {

void NormalisedFolder(const char* path, char* dst, int room) {
    // An empty path means the current folder; a path that does not fit or cannot be normalised
    // gives an empty dst, which Storage_AddFolder refuses.
    if (!Text_Copy(dst, path[0] ? path : ".", room) || !Path_Normalise(dst, room, 1)) dst[0] = 0;
}

int FindFolder(Storage* storage, const char* normal) {
    for (int i = 0; i < storage->folderCount; ++i) {
        // Normalised paths are compared exactly, so two spellings that normalise alike share one
        // entry.
        if (Text_Equal(Folder_GetPath(storage->folders[i].folder), normal)) return i;
    }
    return -1;
}

}  // namespace

int Storage_AddFolder(Storage* storage, const char* path) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(path);
    char normal[FILE_PATH_ROOM];
    NormalisedFolder(path, normal, sizeof normal);
    if (!normal[0]) return 0;
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    const int found = FindFolder(storage, normal);
    // Adding a registered folder again only raises its count.
    if (found >= 0) {
        ++storage->folders[found].references;
        return 1;
    }
    if (storage->folderCount >= STORAGE_MAX_FOLDERS) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Too many save folders (%d)", STORAGE_MAX_FOLDERS);
        return 0;
    }
    StorageFolder& entry = storage->folders[storage->folderCount];
    // A failed Folder_Create leaves folderCount unchanged, so the entry is reused by the next add.
    if (!Folder_Create(&entry.folder, normal)) return 0;
    entry.references = 1;
    ++storage->folderCount;
    return 1;
}

int Storage_RemoveFolder(Storage* storage, const char* path) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(path);
    char normal[FILE_PATH_ROOM];
    NormalisedFolder(path, normal, sizeof normal);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    const int found = FindFolder(storage, normal);
    if (found < 0) return 0;
    // Only the last reference removes the folder; the last entry moves into its place and the
    // vacated entry is zeroed, so folder order is not kept.
    if (--storage->folders[found].references > 0) return 1;
    Folder_Delete(&storage->folders[found].folder);
    storage->folders[found] = storage->folders[--storage->folderCount];
    storage->folders[storage->folderCount] = StorageFolder{};
    return 1;
}

int Storage_GetFreeSpace(Storage* storage, const char* path, int64_t* bytes) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(path);
    CORE_CHECK_POINTER(bytes);
    *bytes = 0;
    char normal[FILE_PATH_ROOM];
    NormalisedFolder(path, normal, sizeof normal);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    const int found = FindFolder(storage, normal);
    // Only registered folders can be asked; bytes stays 0 otherwise.
    return found >= 0 && Folder_GetFreeSpace(storage->folders[found].folder, bytes);
}

int Storage_GetSize(Storage* storage, const char* name, int64_t* size) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(size);
    *size = -1;
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    StorageSlot* slot = nullptr;
    if (!Locate(storage, name, &slot)) return 0;
    *size = slot ? slot->size : File_GetSize(storage->query);
    return 1;
}

int Storage_GetModified(Storage* storage, const char* name, int* minutes) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(minutes);
    *minutes = 0;
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    StorageSlot* slot = nullptr;
    if (!Locate(storage, name, &slot)) return 0;
    *minutes = slot ? slot->modified : File_GetModified(storage->query);
    return 1;
}

int Storage_IsOpen(Storage* storage, const char* name, int* mode) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    CORE_CHECK_POINTER(name);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    StorageSlot* slot = FindOpen(storage, name, Crc32_Text(name, 1));
    // mode is 0 for a member that is not open.
    if (mode) *mode = slot ? slot->mode : 0;
    return slot ? 1 : 0;
}

void Storage_Print(Storage* storage) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    const double now = Clock_Seconds();
    Debug_Print("Storage active (%d/%d):\n", storage->openCount, storage->slotCount);
    for (int i = 0; i < storage->slotCount; ++i) {
        const StorageSlot* slot = &storage->slots[i];
        if (!slot->open) {
            Debug_Print(" -- Member Unused\n");
            continue;
        }
        // The age is seconds since the slot's last use, or 0 for a slot never used.
        Debug_Print(" -- Member [%c:%c] (%.8X:%s) %lld (%.2f)\n", slot->open ? 'O' : 'C',
                    slot->mode == STORAGE_MODE_READ ? 'R' : 'W', slot->key, slot->name,
                    static_cast<long long>(slot->position), slot->lastUse > 0 ? now - slot->lastUse : 0.0);
    }
}

void Storage_SetRenameDelay(Storage* storage, int milliseconds) noexcept {
    CORE_CHECK_CLASS(storage, StorageClass);
    MutexGuard lock(storage->mutex, kCoreSource, __LINE__);
    // Negative values become 0, so rename retries follow each other without pause.
    storage->renameDelayMs = milliseconds < 0 ? 0 : milliseconds;
}
