/*
 * Reads members out of a read-only archive embedded in a host file or, when no archive is present,
 * out of loose files under the working directory. OpenLocked finds the base, checks the
 * complemented count and size in the header, loads the identifier table and optionally checks the
 * checksum. Every later lookup goes through Locate, which uses either the sequential cursor or a
 * binary search of the table and checks each record against the container bounds. Find then peeks
 * at the first stored bytes so a registered codec can claim the member, and SizeOf and Read either
 * ask that codec or treat the bytes as raw. Every public call takes the object's mutex, and the
 * status left by the last open or close decides whether a name is served from the container, from
 * disk, or refused; since every open destroys all codecs, they must be registered after a
 * successful Ffs_Open.
 */
#include "skin/ffscntnr.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"

const char FfsClass[] = "ffscntnr";
static const char* const kCoreSource = FfsClass;

namespace {

// Number of leading data bytes handed to a codec's detect and size callbacks; shorter records give
// fewer.
constexpr int kPeek = 16;
// Block size, 64 KiB, for streaming the checksum during a verifying open; one buffer of this size
// is allocated per verify.
constexpr int kCrcBlock = 64 << 10;

// A registered codec: copies of its name and version, the caller's operation table, and the state
// from its createState, which DestroyCodecs hands back to destroyState.
struct Codec {
    char name[FFS_CODEC_TEXT];
    char version[FFS_CODEC_TEXT];
    const FfsCodecOps* ops;
    void* state;
};

// Assembles a little-endian value byte by byte so the result does not depend on host byte order;
// bytes 01 02 03 04 give 0x04030201.
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// State of one reader. After any open or close, the layout fields are zero whenever status is not
// FFS_OPEN, because CloseLocked and the failure path of Ffs_Open both clear them.
struct Ffs {
    ClassHandle classHandle;
    File* host;
    uint32_t flags;
    uint32_t count;
    uint32_t size;
    // Host offset of the "FFS!" tag; table offsets are absolute in the host, not relative to this.
    int64_t base;
    // Holds 2 * count words, converted to host order at open; Locate's binary search treats them
    // as sorted by identifier.
    uint32_t* table;   // identifier, offset pairs
    Codec codecs[FFS_MAX_CODECS];
    int codecCount;
    char hostName[FFS_NAME_ROOM];
    // Allocated separately with nothrow new so that Ffs_Create reports failure by its return
    // value.
    std::mutex* lock;
    // One of FfsStatus; the public calls use it to send a name to the container, to loose files,
    // or nowhere.
    int status;
    int64_t hostSize;
    int64_t nextRecord;   // where the sequential flag expects the next record
};
CORE_TAG_FIRST(Ffs);

namespace {

using Guard = std::lock_guard<std::mutex>;

// First byte after the table: base 0 with 3 members gives 24 + 24 = 48, and no record may start
// before it.
int64_t RecordsStart(const Ffs* f) { return f->base + FFS_HEADER_SIZE + int64_t{8} * f->count; }
// The last 4 bytes of the container hold the checksum, so base 0 and size 100 with 3 members leave
// records in [48, 96).
int64_t RecordsEnd(const Ffs* f) { return f->base + int64_t{f->size} - 4; }

// Seeks once, then loops because File_Read takes an int length and may return fewer bytes. Chunks
// are capped at 1 GiB, and a read that yields no bytes fails the whole call, so a short file is an
// error rather than a partly filled buffer.
bool ReadAt(File* file, int64_t position, void* buffer, int64_t length) {
    if (!File_Seek(file, position, FILE_FROM_START)) return false;
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        int count = 0;
        const int chunk = static_cast<int>(std::min<int64_t>(length, 1 << 30));
        if (!File_Read(file, dst, chunk, &count) || count <= 0) return false;
        dst += count;
        length -= count;
    }
    return true;
}

// Closes (quietly) and frees a file.
void DropFile(File** file) {
    // A null file is left alone, so this can run on a host that was never created.
    if (!*file) return;
    File_Close(*file);
    File_Delete(file);
}

// Hands each codec's state back to its own destroyState, then zeroes the array so no stale ops
// pointer remains; every open and close therefore removes all registrations.
void DestroyCodecs(Ffs* f) {
    for (int i = 0; i < f->codecCount; ++i) {
        if (f->codecs[i].state) f->codecs[i].ops->destroyState(&f->codecs[i].state);
    }
    std::memset(f->codecs, 0, sizeof(f->codecs));
    f->codecCount = 0;
}

// Shared by close and by the start of every open: releases codecs, host and table, zeroes the
// layout and records the status. The table's size is recomputed from count, so count must still
// equal the allocated member count here.
void CloseLocked(Ffs* f, int status) {
    const bool wasOpen = f->host || f->table || f->codecCount > 0;
    DestroyCodecs(f);
    DropFile(&f->host);
    if (f->table) MEMORY_FREE(f->table, int64_t{8} * f->count);
    f->flags = f->count = f->size = 0;
    f->base = f->hostSize = f->nextRecord = 0;
    f->status = status;
    // Prints only when something was actually held, so repeated closes stay quiet.
    if (wasOpen) Debug_Print("Flat/Fast File System Removed...\n");
}

// The name as the container hashes it: '\' separated, dots resolved, no final '\'.
bool Normalise(const char* name, char* out, int room) {
    // Refuses a name that would not fit with its terminator rather than truncating it, since a
    // truncated name would hash to a different identifier.
    if (Text_Length(name) >= room) return false;
    Text_Copy(out, name, room);
    if (!Path_Normalise(out, room, 0)) return false;
    for (char* p = out; *p; ++p) {
        // Separators are unified after Path_Normalise, so a/b and a\b hash alike.
        if (*p == '/') *p = '\\';
    }
    return true;
}

// Offers the peeked bytes to codecs in registration order; the first to accept wins, so an earlier
// codec shadows a later one with an overlapping signature.
const Codec* Detect(Ffs* f, const uint8_t* peek, int length) {
    for (int i = 0; i < f->codecCount; ++i) {
        if (f->codecs[i].ops->detect(f->codecs[i].state, peek, length)) return &f->codecs[i];
    }
    return nullptr;
}

// Finds the record of an identifier: its data's position and stored length, all inside the
// container.
bool Locate(Ffs* f, uint32_t id, int64_t* data, uint32_t* stored) {
    const int64_t start = RecordsStart(f);
    const int64_t end = RecordsEnd(f);
    uint8_t head[8];
    // Fast path: when records follow table order, the next record sits at nextRecord; it is used
    // only if its identifier matches and its data ends before the checksum.
    if (f->flags & FFS_FLAG_SEQUENTIAL) {
        const int64_t at = f->nextRecord;
        if (at >= start && at + 8 <= end && ReadAt(f->host, at, head, 8) && Load32(head) == id &&
            at + 8 + int64_t{Load32(head + 4)} <= end) {
            *data = at + 8;
            *stored = Load32(head + 4);
            // Moves the cursor past this record's data, e.g. data at 56 with 10 stored bytes puts
            // it at 66.
            f->nextRecord = *data + *stored;
            return true;
        }
        f->flags &= ~FFS_FLAG_SEQUENTIAL;   // for good: the table decides from now on
    }
    // Lower-bound binary search: lo ends at the first entry whose identifier is not less than id;
    // with ids 5, 9, 12 and id 9, lo ends at 1.
    uint32_t lo = 0, hi = f->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (f->table[2 * mid] < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // An index past the end and an entry with a larger identifier both mean the member is absent.
    if (lo >= f->count || f->table[2 * lo] != id) {
        Debug_Print("FFS: Unable to find member [%.8X]\n", id);
        return false;
    }
    const int64_t at = f->table[2 * lo + 1];
    // The table's offset is checked before the record head is read, so a corrupt entry cannot
    // direct the read outside the container.
    if (at < start || at + 8 > end) {
        Debug_Print("FFS: Record outside the container (%llx)\n", static_cast<unsigned long long>(at));
        return false;
    }
    if (!ReadAt(f->host, at, head, 8)) {
        Debug_Print("Unable to read from file '%s'\n", f->hostName);
        return false;
    }
    // Each record repeats its identifier; a mismatch means the table and the records disagree.
    if (Load32(head) != id) {
        Debug_Print("FFS: Pos Fail %x != %x\n", Load32(head), id);
        return false;
    }
    *stored = Load32(head + 4);
    // The sum is done in 64 bits so a stored length near 4 GiB cannot wrap past the end check.
    if (at + 8 + int64_t{*stored} > end) {
        Debug_Print("FFS: Record outside the container (%llx)\n", static_cast<unsigned long long>(at));
        return false;
    }
    *data = at + 8;
    // A table lookup also moves the cursor, but a cleared sequential flag comes back only when
    // Ffs_Open reloads flags from the header.
    f->nextRecord = *data + *stored;
    return true;
}

// Reads the first bytes of a member's data (at most 16, never past its record) and finds
// the codec that accepts them; null for data stored as it is.
bool Peek(Ffs* f, int64_t data, uint32_t stored, uint8_t* peek, int* length, const Codec** codec) {
    *length = static_cast<int>(std::min<uint32_t>(stored, kPeek));
    // A zero-length record reads nothing and is still offered to the codecs with length 0.
    if (!ReadAt(f->host, data, peek, *length)) return false;
    *codec = Detect(f, peek, *length);
    return true;
}

// Result of Find: where a member's data lies, how many bytes are stored, its first bytes, and the
// codec they selected (null for raw).
struct Found {
    int64_t data;
    uint32_t stored;
    uint8_t peek[kPeek];
    int length;
    const Codec* codec;
};

// Locates a member and peeks at it.
bool Find(Ffs* f, uint32_t id, Found* m, bool forSize) {
    if (!Locate(f, id, &m->data, &m->stored)) return false;
    if (!Peek(f, m->data, m->stored, m->peek, &m->length, &m->codec)) {
        // forSize only chooses the message; both callers fail the same way.
        if (forSize) {
            Debug_Print("Unable to peek into compressed data\n");
        } else {
            Debug_Print("Unable to read from file '%s'\n", f->hostName);
        }
        return false;
    }
    return true;
}

// The codec derives the uncompressed size from the peeked bytes and the stored length; a raw
// member's size is exactly its stored length. Returns 1 or 0.
int SizeOf(Ffs* f, uint32_t id, uint32_t* size) {
    Found m;
    if (!Find(f, id, &m, true)) return 0;
    if (m.codec) {
        if (!m.codec->ops->size(m.codec->state, m.peek, m.length, m.stored, size)) {
            Debug_Print("[%s] Unable to get size\n", m.codec->name);
            return 0;
        }
        return 1;
    }
    *size = m.stored;
    return 1;
}

// Writes into buffer only when the member's uncompressed size equals size; on a size mismatch
// nothing is written.
int Read(Ffs* f, uint32_t id, void* buffer, uint32_t size) {
    Found m;
    if (!Find(f, id, &m, false)) return 0;
    const Codec* codec = m.codec;
    const int64_t data = m.data;
    const uint32_t stored = m.stored;
    const uint8_t* peek = m.peek;
    const int length = m.length;
    if (codec) {
        uint32_t claimed = 0;
        // The stored length is capped at FFS_MAX_STORED here, before the whole record is buffered
        // for decompress.
        if (!codec->ops->size(codec->state, peek, length, stored, &claimed) || stored > FFS_MAX_STORED) {
            Debug_Print("[%s] Unable to get size\n", codec->name);
            return 0;
        }
        if (claimed != size) {
            Debug_Print("[%s] Memory size not same (%d != %d)\n", codec->name, static_cast<int>(claimed),
                        static_cast<int>(size));
            return 0;
        }
        // The whole stored record is read into a temporary buffer because decompress takes it in
        // one piece; the buffer is freed on both outcomes below.
        uint8_t* packed = static_cast<uint8_t*>(MEMORY_ALLOC(stored));
        if (!packed) return 0;
        int ok = ReadAt(f->host, data, packed, stored);
        if (!ok) {
            Debug_Print("Unable to read from file '%s'\n", f->hostName);
        } else if (!(ok = codec->ops->decompress(codec->state, packed, stored, static_cast<uint8_t*>(buffer), size))) {
            Debug_Print("[%s] Failed to decompress\n", codec->name);
        }
        MEMORY_FREE(packed, stored);
        return ok;
    }
    // A raw member needs an exact match: a 10-byte record requested with size 12 is refused, not
    // padded.
    if (stored != size) {
        Debug_Print("Incompatible sizes (%d != %d)\n", static_cast<int>(stored), static_cast<int>(size));
        return 0;
    }
    if (!ReadAt(f->host, data, buffer, stored)) {
        Debug_Print("Unable to read from file '%s'\n", f->hostName);
        return 0;
    }
    return 1;
}

// Without a container: the file of that name under the working directory. A skin made on a
// system that ignores case may name "Logo.ICO" for "logo.ico", so a unique match ignoring
// case in the same folder is taken when the exact name is missing.
bool OpenLoose(File* file, const char* name) {
    // Converts to '/' for the file system, then tries the exact name.
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (File_Open(file, path.c_str(), FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE)) return true;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path like /a leaves folder empty, meaning the root; a bare name searches the working
    // directory.
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir) return false;
    std::string found;
    int matches = 0;
    while (dirent* e = readdir(dir)) {
        // Counts every case-insensitive match, so two names that differ only in case, such as
        // a.png and A.PNG, make the choice ambiguous and the open fails.
        if (strcasecmp(e->d_name, leaf.c_str()) == 0) {
            found = e->d_name;
            ++matches;
        }
    }
    closedir(dir);
    if (matches != 1) return false;
    // Rebuilds the path with the directory's spelling of the leaf; skin/Logo.ICO becomes
    // skin/logo.ico when only that file exists.
    const std::string other = slash == std::string::npos ? found : path.substr(0, slash + 1) + found;
    return File_Open(file, other.c_str(), FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE) != 0;
}

// With size, the file's size; otherwise its first `length` bytes into buffer.
int Loose(const char* name, uint32_t* size, void* buffer, uint32_t length) {
    File* file = nullptr;
    File_Create(&file);
    File_SetAttempts(file, 1);
    int ok = 0;
    if (!OpenLoose(file, name)) {
        Debug_Print("Unable to open file '%s'\n", name);
    } else if (size && File_GetSize(file) > static_cast<int64_t>(FFS_MAX_STORED)) {
        Debug_Print("File '%s' is too large\n", name);
    } else if (size) {
        *size = static_cast<uint32_t>(File_GetSize(file));
        ok = 1;
    } else if (!ReadAt(file, 0, buffer, length)) {
        Debug_Print("Unable to read from file '%s'\n", name);
    } else {
        ok = 1;
    }
    DropFile(&file);
    return ok;
}

// Runs with the lock held. It starts from a cleared, damaged state, so any early return that sets
// no status leaves FFS_DAMAGED. Only the two no-container cases set FFS_NO_CONTAINER, and success
// sets FFS_OPEN.
int OpenLocked(Ffs* f, const char* path, int64_t offset, int verify) {
    CloseLocked(f, FFS_DAMAGED);
    // An empty path means there is no container, and members are then served from loose files.
    if (!path[0]) {
        f->status = FFS_BYPASSED;
        Debug_Print("Flat/Fast File System Bypassed...\n");
        return 1;
    }
    Text_Copy(f->hostName, path, FFS_NAME_ROOM);
    File_Create(&f->host);
    File_SetAttempts(f->host, 1);
    if (!File_Open(f->host, path, FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE)) {
        Debug_Print("Couldn't open flat file '%s'!\n", path);
        return 0;
    }
    const int64_t hostSize = File_GetSize(f->host);
    f->hostSize = hostSize;
    // offset is only checked against the host size; the base is taken from the file itself.
    if (hostSize < offset) {
        Debug_Print("Offset too large for flat file '%s' (%lld < %lld)!\n", path, static_cast<long long>(hostSize),
                    static_cast<long long>(offset));
        return 0;
    }
    uint8_t word[4];
    int64_t base = -1;
    // A tag at the very start means the host is itself the container.
    if (hostSize >= FFS_HEADER_SIZE && ReadAt(f->host, 0, word, 4) && std::memcmp(word, "FFS!", 4) == 0) {
        base = 0;
    } else {
        // Otherwise the word 8 bytes before the end gives the base. It must be non-zero and leave
        // the 4-byte tag before that trailer, so a 1000-byte host accepts bases up to 988.
        if (hostSize < 8 || !ReadAt(f->host, hostSize - 8, word, 4) || Load32(word) == 0 ||
            int64_t{Load32(word)} + 4 > hostSize - 8) {
            Debug_Print("File '%s' doesn't contain FFS data!\n", path);
            f->status = FFS_NO_CONTAINER;
            return 0;
        }
        base = Load32(word);
        if (!ReadAt(f->host, base, word, 4) || std::memcmp(word, "FFS!", 4) != 0) {
            Debug_Print("FFS Does not contain proper tag (Read %d from %d)!!!\n", static_cast<int>(Load32(word)),
                        static_cast<int>(base));
            f->status = FFS_NO_CONTAINER;
            return 0;
        }
    }
    uint8_t header[FFS_HEADER_SIZE];
    if (base + FFS_HEADER_SIZE > hostSize || !ReadAt(f->host, base, header, FFS_HEADER_SIZE)) {
        Debug_Print("FFS: Header past the end of '%s'\n", path);
        return 0;
    }
    const uint32_t count = Load32(header + 4);
    // Count and size are each stored next to their bitwise complement; count 3 must be followed by
    // 0xFFFFFFFC, and a mismatch means a corrupt header.
    if (count != ~Load32(header + 8)) {
        Debug_Print("FFS: CMatch Fail %d != %d\n", static_cast<int>(count), static_cast<int>(~Load32(header + 8)));
        return 0;
    }
    const uint32_t size = Load32(header + 12);
    if (size != ~Load32(header + 16)) {
        Debug_Print("FFS: SMatch Fail %d != %d\n", static_cast<int>(size), static_cast<int>(~Load32(header + 16)));
        return 0;
    }
    // The table and the checksum must fit the container, and the container the file.
    if (int64_t{size} < FFS_HEADER_SIZE + int64_t{8} * count + 4 || base + int64_t{size} > hostSize) {
        Debug_Print("FFS: Size Fail %u for %u members at %lld in %lld bytes\n", size, count,
                    static_cast<long long>(base), static_cast<long long>(hostSize));
        return 0;
    }
    f->base = base;
    f->size = size;
    f->flags = Load32(header + 20);
    // An empty table stays null, and the binary search then finds nothing.
    if (count > 0) {
        f->table = static_cast<uint32_t*>(MEMORY_ALLOC(int64_t{8} * count));
        if (!f->table) return 0;
        // count is set only once the table exists, so the free in CloseLocked always matches the
        // allocation.
        f->count = count;
        uint8_t* raw = reinterpret_cast<uint8_t*>(f->table);
        if (!ReadAt(f->host, base + FFS_HEADER_SIZE, raw, int64_t{8} * count)) {
            Debug_Print("Unable to read from file '%s'\n", path);
            return 0;
        }
        // Converts the table in place from file byte order to host order; each raw word is read
        // before its slot is overwritten.
        for (uint32_t i = 0; i < 2 * count; ++i) f->table[i] = Load32(raw + 4 * i);
    }
    if (verify) {
        uint8_t* block = static_cast<uint8_t*>(MEMORY_ALLOC(kCrcBlock));
        if (!block) return 0;
        uint32_t crc = 0;
        // The checksum covers the container from its tag up to, but not including, the stored
        // checksum; size 100 sums 96 bytes.
        int64_t left = int64_t{size} - 4;
        bool ok = File_Seek(f->host, base, FILE_FROM_START);
        for (int64_t at = base; ok && left > 0;) {
            const int64_t n = std::min<int64_t>(left, kCrcBlock);
            ok = ReadAt(f->host, at, block, n);
            crc = Crc32_Update(crc, block, static_cast<size_t>(n));
            at += n;
            left -= n;
        }
        MEMORY_FREE(block, kCrcBlock);
        // The stored checksum is read only after the whole stream has been read successfully.
        if (!ok || !ReadAt(f->host, base + size - 4, word, 4)) {
            Debug_Print("Unable to read from file '%s'\n", path);
            return 0;
        }
        if (crc != Load32(word)) {
            Debug_Print("FFS: CMatch2 Fail %d != %d\n", static_cast<int>(crc), static_cast<int>(Load32(word)));
            return 0;
        }
    }
    // The cursor starts at the first record, which in a sequential container belongs to the first
    // table entry.
    f->nextRecord = RecordsStart(f);
    f->status = FFS_OPEN;
    return 1;
}

}  // namespace

int Ffs_Create(Ffs** ffs) noexcept {
    CORE_CHECK_POINTER(ffs);
    // The object starts in FFS_BYPASSED, so until an open succeeds, names resolve to loose files.
    Ffs* f = MEMORY_NEW(Ffs, FfsClass);
    f->lock = new (std::nothrow) std::mutex;
    if (!f->lock) {
        MEMORY_FREE(f, sizeof(Ffs));
        *ffs = nullptr;
        return 0;
    }
    f->status = FFS_BYPASSED;
    *ffs = f;
    return 1;
}

void Ffs_Delete(Ffs** ffs) noexcept {
    CORE_CHECK_POINTER(ffs);
    if (!*ffs) return;
    Ffs* f = *ffs;
    CORE_CHECK_CLASS(f, FfsClass);
    // Close takes and releases the lock before the mutex is deleted; no other thread may still be
    // using the object.
    Ffs_Close(f);
    delete f->lock;
    MEMORY_FREE(f, sizeof(Ffs));
    *ffs = nullptr;
}

int Ffs_Open(Ffs* ffs, const char* path, int64_t offset, int verify) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(path);
    Guard guard(*ffs->lock);
    if (OpenLocked(ffs, path, offset, verify)) return 1;
    // A failed open leaves nothing open; the status tells which failure it was.
    const int status = ffs->status == FFS_OPEN ? FFS_DAMAGED : ffs->status;
    DestroyCodecs(ffs);
    DropFile(&ffs->host);
    if (ffs->table) MEMORY_FREE(ffs->table, int64_t{8} * ffs->count);
    ffs->flags = ffs->count = ffs->size = 0;
    ffs->base = ffs->nextRecord = 0;
    ffs->status = status;
    return 0;
}

int Ffs_Close(Ffs* ffs) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    Guard guard(*ffs->lock);
    // Close leaves FFS_BYPASSED, so later reads go to loose files instead of failing.
    CloseLocked(ffs, FFS_BYPASSED);
    return 1;
}

int Ffs_GetStatus(Ffs* ffs) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    Guard guard(*ffs->lock);
    return ffs->status;
}

int Ffs_RegisterCodec(Ffs* ffs, const char* name, const char* version, const FfsCodecOps* ops) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(version);
    CORE_CHECK_POINTER(ops);
    Guard guard(*ffs->lock);
    // Registrations are capped at FFS_MAX_CODECS. The slot is filled first but counted only once
    // createState succeeds, so a failed registration adds no entry.
    if (ffs->codecCount >= FFS_MAX_CODECS) return 0;
    Codec& c = ffs->codecs[ffs->codecCount];
    Text_Copy(c.name, name, FFS_CODEC_TEXT);
    Text_Copy(c.version, version, FFS_CODEC_TEXT);
    c.ops = ops;
    c.state = nullptr;
    if (!ops->createState(&c.state)) return 0;
    ++ffs->codecCount;
    return 1;
}

int Ffs_NameId(const char* name, int upper, uint32_t* id) noexcept {
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(id);
    char normal[FILE_PATH_ROOM];
    if (!Normalise(name, normal, FILE_PATH_ROOM)) return 0;
    *id = Crc32_Text(normal, upper ? 0 : 1);
    return 1;
}

int Ffs_MemberId(Ffs* ffs, const char* name, uint32_t* id) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    Guard guard(*ffs->lock);
    // Without an open container the identifier is computed with upper-casing on.
    const int upper = ffs->status == FFS_OPEN ? (ffs->flags & FFS_FLAG_UPPER) != 0 : 1;
    return Ffs_NameId(name, upper, id);
}

int Ffs_MemberSize(Ffs* ffs, const char* name, uint32_t* size) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(size);
    Guard guard(*ffs->lock);
    // A damaged container refuses every name; only bypassed and container-less readers fall back
    // to loose files.
    if (ffs->status == FFS_DAMAGED) return 0;
    if (ffs->status != FFS_OPEN) return Loose(name, size, nullptr, 0);
    uint32_t id;
    if (!Ffs_NameId(name, (ffs->flags & FFS_FLAG_UPPER) != 0, &id)) return 0;
    Debug_Print("Size [%.8X] [%s]\n", id, name);
    return SizeOf(ffs, id, size);
}

int Ffs_ReadMember(Ffs* ffs, const char* name, void* buffer, uint32_t size) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(name);
    if (size > 0) CORE_CHECK_POINTER(buffer);
    Guard guard(*ffs->lock);
    if (ffs->status == FFS_DAMAGED) return 0;
    if (ffs->status != FFS_OPEN) return Loose(name, nullptr, buffer, size);
    uint32_t id;
    if (!Ffs_NameId(name, (ffs->flags & FFS_FLAG_UPPER) != 0, &id)) return 0;
    Debug_Print("Load [%.8X] [%s]\n", id, name);
    return Read(ffs, id, buffer, size);
}

int Ffs_GetCount(Ffs* ffs) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    Guard guard(*ffs->lock);
    // Clamped so that a very large unsigned count still fits the int return.
    return ffs->status == FFS_OPEN ? static_cast<int>(std::min<uint32_t>(ffs->count, INT32_MAX)) : 0;
}

int Ffs_GetEntry(Ffs* ffs, int index, FfsEntry* entry) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(entry);
    Guard guard(*ffs->lock);
    if (ffs->status != FFS_OPEN || index < 0 || static_cast<uint32_t>(index) >= ffs->count) return 0;
    // Applies the same bounds checks as Locate to the index-th entry, without touching the
    // sequential cursor.
    const int64_t at = ffs->table[2 * index + 1];
    uint8_t head[8];
    if (at < RecordsStart(ffs) || at + 8 > RecordsEnd(ffs) || !ReadAt(ffs->host, at, head, 8) ||
        at + 8 + int64_t{Load32(head + 4)} > RecordsEnd(ffs)) {
        return 0;
    }
    entry->id = ffs->table[2 * index];
    entry->offset = static_cast<uint32_t>(at);
    entry->storedLength = Load32(head + 4);
    uint8_t peek[kPeek];
    int length;
    const Codec* codec = nullptr;
    if (!Peek(ffs, at + 8, entry->storedLength, peek, &length, &codec)) return 0;
    // The codec's name points into this object's codec array, which the next open or close clears.
    entry->method = codec ? codec->name : "raw";
    return 1;
}

int Ffs_MemberSizeById(Ffs* ffs, uint32_t id, uint32_t* size) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    CORE_CHECK_POINTER(size);
    Guard guard(*ffs->lock);
    // By-identifier calls never fall back to loose files; anything but an open container gives 0.
    return ffs->status == FFS_OPEN && SizeOf(ffs, id, size);
}

int Ffs_ReadMemberById(Ffs* ffs, uint32_t id, void* buffer, uint32_t size) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    if (size > 0) CORE_CHECK_POINTER(buffer);
    Guard guard(*ffs->lock);
    return ffs->status == FFS_OPEN && Read(ffs, id, buffer, size);
}

// Null outputs are skipped, so callers ask only for what they need.
int Ffs_GetLayout(Ffs* ffs, int64_t* base, uint32_t* size, uint32_t* flags, int64_t* hostSize) noexcept {
    CORE_CHECK_CLASS(ffs, FfsClass);
    Guard guard(*ffs->lock);
    if (ffs->status != FFS_OPEN) return 0;
    if (base) *base = ffs->base;
    if (size) *size = ffs->size;
    if (flags) *flags = ffs->flags;
    if (hostSize) *hostSize = ffs->hostSize;
    return 1;
}
