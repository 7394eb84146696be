// Bencoded data. One pass over the input builds the member tree without recursion; every
// container records the span of its exact bytes in a kept copy of the input, and its digest is
// taken from that span when asked for, so each byte is hashed at most once per request
// instead of once per enclosing container.
//
// Members and short strings come from one arena of chunks that a clear keeps for the next
// load. A long string (the piece hashes) is not copied again: it stays in the kept input, and
// the byte after it there becomes its terminating zero once the parse is over. Each such byte
// is remembered, and spans are digested and copied out with the original bytes.
#include "bencode/metafile.h"

#include <cstring>

#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Class tag given to MEMORY_NEW at creation and compared by CORE_CHECK_CLASS at the start of each
// public call, so a pointer of another class is caught before any field is read.
extern const char MetaFileClass[] = "BASE\\metafile";
static const char* const kCoreSource = MetaFileClass;

namespace {

// MetaMember::bits: the type, three flags and, for a parsed container, the offset of its
// span in the kept input (METAFILE_MAX_BYTES fits the 26 bits).
constexpr uint32_t kTypeMask = 0x7;
// Set on the members at even positions (0, 2, 4...) of a dictionary, the keys. MetaFile_Find reads
// it on a start member to decide whether that member and every second sibling after it are keys.
constexpr uint32_t kKey = 0x8;             // a key of a dictionary
constexpr uint32_t kInDictionary = 0x10;
// Only Parse sets this, when a container's closing 'e' arrives. Built containers and containers
// left open at the end of the input lack it, so SpanOf, GetSpan and GetHash give nothing for them.
constexpr uint32_t kHasSpan = 0x20;        // a container read whole, from its letter to its 'e'
// The span offset lives in bits 6 to 31, above the type and the three flags. SpanOf recovers it
// with a plain right shift because nothing else is stored there.
constexpr int kOffsetShift = 6;
static_assert(METAFILE_MAX_BYTES <= (int64_t{1} << (32 - kOffsetShift)), "span offsets fit the bits");

// Whole size of an ordinary chunk, header included: ArenaNext asks NewChunk for this minus the
// header, so each chunk is one 64 KiB allocation.
constexpr int64_t kChunkBytes = 64 * 1024;
// Being well under a chunk's payload means a fresh chunk holds any request that ArenaAlloc sends
// to ArenaNext, alignment padding included, so ArenaNext's retry always succeeds.
constexpr int64_t kBigBytes = 16 * 1024;       // requests above this get a block of their own
// Parse compares a string's length with this. A 16 KiB string is copied into the arena; one of 16
// KiB plus one byte is pointed to in place and costs a patch when more input follows it.
constexpr int64_t kInPlaceBytes = 16 * 1024;   // strings above this stay in the kept input

// Header at the front of each allocation, with the payload directly after it (see ChunkPayload).
// size is what FreeChunk needs to hand the same total back to MEMORY_FREE.
struct ArenaChunk {
    ArenaChunk* next;
    int64_t size;   // bytes after the header
};

// Bump allocation; nothing is freed one by one.
struct Arena {
    // Both are null when no chunk has been entered, and ArenaAlloc treats that as no room.
    char* cursor;           // free space of the current chunk
    char* limit;
    // Ordinary chunks in allocation order. ArenaReset restarts at the head and ArenaNext walks on
    // to the next kept chunk before making another, so a second load of similar size allocates
    // nothing new.
    ArenaChunk* chunks;     // kept across resets
    ArenaChunk* current;
    // Blocks for requests above kBigBytes; the next ArenaReset moves them to bigSpare.
    ArenaChunk* bigUsed;    // blocks of their own given out since the last reset
    ArenaChunk* bigSpare;   // blocks of the previous load, reused first-fit, freed at the next reset
};

}  // namespace

namespace {
// A byte of the kept input overwritten with zero to end a long in-place string. offset counts from
// the start of source; original is filled by ApplyPatches just before the overwrite.
struct Patch {
    uint32_t offset;
    char original;
};
}  // namespace

// 24 bytes: a large metafile has hundreds of thousands of members.
struct MetaMember {
    // The low three bits hold the type, then come kKey, kInDictionary and kHasSpan, then a span
    // offset from bit kOffsetShift up.
    uint32_t bits;
    // Strings and integers: bytes of data. Containers with a span: bytes of the span.
    int32_t length;
    // Next sibling. Inside a dictionary siblings alternate key, value, key, so a key's value is
    // key->next and the following key is key->next->next.
    MetaMember* next;
    // Which arm is live depends on the type. ChildOf refuses to read child for strings and
    // integers, where the slot holds the data pointer.
    union {
        const char* data;    // strings and integers, with a zero after it
        MetaMember* child;   // containers and members without a type
    };
};
// 4 + 4 + 8 + 8 bytes with 8-byte pointers; any new field would grow every member of a large tree.
static_assert(sizeof(MetaMember) == 24, "members stay small");

// Holds one tree at a time. A load or clear resets the arena, so every MetaMember pointer handed
// out before it is void afterwards.
struct MetaFile {
    ClassHandle classHandle;
    // The name from SetPath or LoadFile, cut to METAFILE_PATH_ROOM by Text_Copy; it appears only
    // in messages.
    char path[METAFILE_PATH_ROOM];
    // Placed between elements by MetaFile_BuildPath; '\\' unless SetSeparator changes it.
    char separator;
    // Decides whether Fail logs for an input that is empty, cannot be opened or does not start
    // with bencoded data. The other failures log regardless of it.
    int reportErrors;
    File* file;
    // Counts every NewMember since the last clear, parsed or built. Parse stops at
    // METAFILE_MAX_MEMBERS.
    int memberCount;
    MetaMember* root;
    Arena arena;
    // Sized length + 1 so Load can put a zero after the last byte. Long strings' data and every
    // span point into it, so it must outlive the tree.
    char* source;            // the kept input of the last load
    // The allocated size. ReserveSource only grows it, so a smaller load reuses the block.
    int64_t sourceRoom;
    // Parse adds offsets in the order it meets them, which is input order, so FirstPatch can
    // binary-search the array.
    Patch* patches;          // bytes of the kept input that became terminating zeros, in order
    int patchCount;
    int patchRoom;
    // Reused by DigestSpan when a span has to be hashed in pieces; Sha1_Compute covers the case
    // without patches.
    Sha1* digest;
    // Where the last member was appended, so building a long list is not quadratic.
    MetaMember* appendParent;
    // The last child of appendParent as of the last append. MetaFile_AddMember trusts it only
    // while its next is still null.
    MetaMember* appendLast;
    // Children of appendParent after that append; its parity picks key or value for the next one.
    int appendCount;
    // The user-facing reason from the most recent Fail; emptied at the start of each load.
    char error[METAFILE_ERROR_ROOM];
};
CORE_TAG_FIRST(MetaFile);

namespace {

// The payload starts right after the header, hence chunk + 1 in units of ArenaChunk.
char* ChunkPayload(ArenaChunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

// One allocation for header and payload; size records the payload alone.
ArenaChunk* NewChunk(int64_t size) {
    auto* chunk = static_cast<ArenaChunk*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(ArenaChunk)) + size));
    chunk->size = size;
    return chunk;
}

// MEMORY_FREE gets the size back, header included, matching what NewChunk asked for.
void FreeChunk(ArenaChunk* chunk) {
    MEMORY_FREE(chunk, static_cast<int64_t>(sizeof(ArenaChunk)) + chunk->size);
}

// Frees each chunk on the list and leaves the head null, so the same list is not freed twice.
void FreeChain(ArenaChunk*& head) {
    while (head) {
        ArenaChunk* next = head->next;
        FreeChunk(head);
        head = next;
    }
}

// First fit, walking a pointer to the link so the chosen spare is unlinked in place. With spares
// of 20 KiB and 40 KiB, a 30 KiB request takes the 40 KiB block; with none big enough, a block of
// exactly the size is made. Either way it goes on bigUsed so the next reset can offer it again.
char* ArenaBig(Arena* arena, int64_t size) {
    ArenaChunk** link = &arena->bigSpare;
    while (*link && (*link)->size < size) link = &(*link)->next;
    ArenaChunk* block = *link;
    if (block) {
        *link = block->next;
    } else {
        block = NewChunk(size);
    }
    block->next = arena->bigUsed;
    arena->bigUsed = block;
    return ChunkPayload(block);
}

// A null chunk leaves cursor and limit null, which sends the next ArenaAlloc to ArenaNext.
void ArenaEnter(Arena* arena, ArenaChunk* chunk) {
    arena->current = chunk;
    arena->cursor = chunk ? ChunkPayload(chunk) : nullptr;
    arena->limit = chunk ? ChunkPayload(chunk) + chunk->size : nullptr;
}

// The current chunk is full: the next kept chunk, or a new one.
char* ArenaNext(Arena* arena, int64_t size, int64_t align);

// Rounds the cursor up to align, which must be a power of two: cursor 0x1003 with align 8 starts
// at 0x1008. Big requests never come from a chunk. A small one that misses the current chunk moves
// on to the next chunk, and the rest of the current one stays unused.
inline char* ArenaAlloc(Arena* arena, int64_t size, int64_t align) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(arena->cursor) + static_cast<uintptr_t>(align - 1)) &
                            ~static_cast<uintptr_t>(align - 1);
    if (size <= kBigBytes && arena->cursor && start + static_cast<uintptr_t>(size) <=
                                                   reinterpret_cast<uintptr_t>(arena->limit)) {
        arena->cursor = reinterpret_cast<char*>(start + static_cast<uintptr_t>(size));
        return reinterpret_cast<char*>(start);
    }
    if (size > kBigBytes) return ArenaBig(arena, size);
    return ArenaNext(arena, size, align);
}

// Takes the kept chunk after the current one, or the head when none is current. A new chunk is
// linked at the end of the kept list so later resets find it.
char* ArenaNext(Arena* arena, int64_t size, int64_t align) {
    ArenaChunk* next = arena->current ? arena->current->next : arena->chunks;
    if (!next) {
        next = NewChunk(kChunkBytes - static_cast<int64_t>(sizeof(ArenaChunk)));
        if (arena->current) {
            arena->current->next = next;
        } else {
            arena->chunks = next;
        }
    }
    ArenaEnter(arena, next);
    return ArenaAlloc(arena, size, align);  // a chunk holds any request up to kBigBytes
}

// Spares from the load before last are freed, this load's big blocks become spares, and allocation
// restarts at the first chunk, overwriting the old members. A big block therefore survives one
// idle load before it is released.
void ArenaReset(Arena* arena) {
    FreeChain(arena->bigSpare);
    arena->bigSpare = arena->bigUsed;
    arena->bigUsed = nullptr;
    ArenaEnter(arena, arena->chunks);
}

// Releases all three lists and leaves the arena empty; only MetaFile_Delete calls it.
void ArenaFree(Arena* arena) {
    FreeChain(arena->chunks);
    FreeChain(arena->bigUsed);
    FreeChain(arena->bigSpare);
    ArenaEnter(arena, nullptr);
}

// A byte as a character in a message: printable ASCII as it is, anything else as '.'.
int Shown(int byte) { return byte > 0x20 && byte < 0x7F ? byte : '.'; }

// Only ASCII '0' to '9'; locale settings play no part.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The type is the low three bits; the flags and span offset above them do not affect it.
int TypeOf(const MetaMember* member) { return static_cast<int>(member->bits & kTypeMask); }
// Only dictionaries and lists count. A member with no type set is neither container nor data, so
// it has no span and no digest.
bool IsContainer(const MetaMember* member) {
    return TypeOf(member) == META_DICTIONARY || TypeOf(member) == META_LIST;
}
// Strings and integers hold data; every other member may hold children.
bool HoldsData(const MetaMember* member) {
    return TypeOf(member) == META_STRING || TypeOf(member) == META_INTEGER;
}
// Guards the union: for strings and integers the slot holds data, so they report no child.
MetaMember* ChildOf(const MetaMember* member) { return HoldsData(member) ? nullptr : member->child; }

// Records what the user is told (a plain reason, no internal numbers) and logs the engine's
// own text with the given severity unless print is 0.
void Fail(MetaFile* meta, int print, int severity, const char* user, const char* format, ...) TORVA_PRINTF(5, 6);
// The error text is stored even when print is 0, so GetError has a reason after a silent failure.
// The logged text is cut to METAFILE_ERROR_ROOM.
void Fail(MetaFile* meta, int print, int severity, const char* user, const char* format, ...) {
    Text_Copy(meta->error, user, METAFILE_ERROR_ROOM);
    if (!print) return;
    char text[METAFILE_ERROR_ROOM];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(text, sizeof text, format, args);
    va_end(args);
    Print_Message(severity, VERBOSITY_NORMAL, "%s", text);
}

// Keeps the chunks, the source block and the patch array for the next load; only their counts
// return to zero. The append cache is dropped because it points at members about to be
// overwritten.
void ClearTree(MetaFile* meta) {
    ArenaReset(&meta->arena);
    meta->root = nullptr;
    meta->memberCount = 0;
    meta->patchCount = 0;
    meta->appendParent = meta->appendLast = nullptr;
    meta->appendCount = 0;
}

// Every field is set here because arena memory still holds members of the previous load.
MetaMember* NewMember(MetaFile* meta, uint32_t bits) {
    auto* member = reinterpret_cast<MetaMember*>(
        ArenaAlloc(&meta->arena, static_cast<int64_t>(sizeof(MetaMember)), alignof(MetaMember)));
    member->bits = bits;
    member->length = 0;
    member->next = nullptr;
    member->child = nullptr;
    ++meta->memberCount;
    return member;
}

// Copies length bytes and a zero into the arena. Most strings of a metafile are short (keys,
// path elements): those are copied with a few fixed-size moves instead of a call.
inline const char* CopyData(MetaFile* meta, const void* bytes, int64_t length) {
    // Asks for length + 1 bytes to leave room for the zero, with alignment 1 since the data is
    // read as bytes. For 8 to 16 bytes the two 8-byte moves overlap: 11 bytes are copied as 0..7
    // and 3..10, and the 4-to-7 case works the same way. Length 0 reads nothing from bytes, so a
    // null pointer is accepted there.
    char* data = ArenaAlloc(&meta->arena, length + 1, 1);
    const char* from = static_cast<const char*>(bytes);
    if (length >= 8 && length <= 16) {
        std::memcpy(data, from, 8);
        std::memcpy(data + length - 8, from + length - 8, 8);
    } else if (length >= 4 && length < 8) {
        std::memcpy(data, from, 4);
        std::memcpy(data + length - 4, from + length - 4, 4);
    } else if (length > 0) {
        std::memcpy(data, from, static_cast<size_t>(length));
    }
    data[length] = 0;
    return data;
}

// Reserves one byte past length for Load's zero. The old content is not kept when the block grows,
// so callers fill it only after this call, and it returns 1 on every path.
int ReserveSource(MetaFile* meta, int64_t length) {
    if (meta->sourceRoom >= length + 1) return 1;
    if (meta->source) MEMORY_FREE(meta->source, meta->sourceRoom);
    meta->source = static_cast<char*>(MEMORY_ALLOC(length + 1));
    meta->sourceRoom = length + 1;
    return 1;
}

// Grows by doubling from 16, with a copy. original stays 0 here; ApplyPatches fills it.
void AddPatch(MetaFile* meta, uint32_t offset) {
    if (meta->patchCount == meta->patchRoom) {
        const int room = meta->patchRoom ? meta->patchRoom * 2 : 16;
        auto* grown = static_cast<Patch*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(Patch)) * room));
        if (meta->patchCount) std::memcpy(grown, meta->patches, sizeof(Patch) * static_cast<size_t>(meta->patchCount));
        if (meta->patches) MEMORY_FREE(meta->patches, static_cast<int64_t>(sizeof(Patch)) * meta->patchRoom);
        meta->patches = grown;
        meta->patchRoom = room;
    }
    meta->patches[meta->patchCount++] = Patch{offset, 0};
}

// Runs after Parse, because until then each patched byte is still input being read, such as the
// next length prefix or letter. Each original is saved before it is zeroed so DigestSpan and
// GetSpan can put it back. Load calls this also after a failed parse, for the patches recorded so
// far.
void ApplyPatches(MetaFile* meta) {
    for (int i = 0; i < meta->patchCount; ++i) {
        Patch& patch = meta->patches[i];
        patch.original = meta->source[patch.offset];
        meta->source[patch.offset] = 0;
    }
}

// The first patch at or after the offset.
int FirstPatch(const MetaFile* meta, uint32_t offset) {
    // Lower bound over the sorted offsets: with offsets 10, 50, 90, offset 40 gives 1 and offset
    // 100 gives 3, the count, meaning none.
    int low = 0;
    int high = meta->patchCount;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (meta->patches[middle].offset < offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// --- Parsing --------------------------------------------------------------------------------

struct Frame {
    // Null for the top level, where append links siblings starting from meta->root.
    MetaMember* container;   // null for the top level
    MetaMember* last;
    // The container's opening letter, kept to compute its span when its 'e' arrives.
    const char* start;
    // Its parity decides the role inside a dictionary: an even count means the next member is a
    // key.
    int count;               // members inside so far
};

// Parses the kept input [begin, end). Returns 1 on success.
int Parse(MetaFile* meta, const char* begin, const char* end) {
    const char* p = begin;
    // Load passes at least one byte, so reading *p before the loop stays in range.
    const unsigned char first = static_cast<unsigned char>(*p);
    if (!IsDigit(first) && first != 'd' && first != 'i' && first != 'l') {
        Fail(meta, meta->reportErrors, SEVERITY_WARNING, "not a metafile (it does not start with bencoded data)", "Metafile appears to be corrupt [%d]", first);
        return 0;
    }
    // One frame per open container plus the top level. The depth check before each push keeps the
    // index within METAFILE_MAX_DEPTH.
    Frame stack[METAFILE_MAX_DEPTH + 1];
    int depth = 0;
    stack[0] = Frame{nullptr, nullptr, begin, 0};

    // Links the new member after the frame's last one, as the container's first child, or as the
    // root. At METAFILE_MAX_MEMBERS it returns null and creates nothing.
    auto append = [&](int type) -> MetaMember* {
        Frame& frame = stack[depth];
        if (meta->memberCount >= METAFILE_MAX_MEMBERS) return nullptr;
        uint32_t bits = static_cast<uint32_t>(type);
        if (frame.container && TypeOf(frame.container) == META_DICTIONARY) {
            bits |= kInDictionary | ((frame.count & 1) ? 0 : kKey);
        }
        MetaMember* member = NewMember(meta, bits);
        if (frame.last) {
            frame.last->next = member;
        } else if (frame.container) {
            frame.container->child = member;
        } else {
            meta->root = member;
        }
        frame.last = member;
        ++frame.count;
        return member;
    };
    // In a dictionary a member at an even position is a key and must be a string; an integer or
    // container there fails with a logged error.
    auto keyCheck = [&](int type) -> int {
        const Frame& frame = stack[depth];
        if (type != META_STRING && frame.container && TypeOf(frame.container) == META_DICTIONARY &&
            (frame.count & 1) == 0) {
            Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (a dictionary key is not a text)", "Dictionary key is not a string at %lld [%d]",
                 static_cast<long long>(p - begin), type);
            return 0;
        }
        return 1;
    };
    // Logged regardless of reportErrors.
    auto tooMany = [&]() {
        Fail(meta, 1, SEVERITY_ERROR, "metafile too large (too many entries)", "Too many members in metafile (%d) at %lld", METAFILE_MAX_MEMBERS,
             static_cast<long long>(p - begin));
        return 0;
    };

    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // For "4:spam", the digits give value 4, q stops on ':', the four bytes after it become
        // the string, and p lands on the byte after "spam".
        if (IsDigit(c)) {
            if (!keyCheck(META_STRING)) return 0;
            const char* q = p;
            int64_t value = 0;
            // The loop stops after METAFILE_MAX_DIGITS + 1 digits, so an overlong prefix is
            // reported below instead of growing value without bound.
            while (q < end && IsDigit(static_cast<unsigned char>(*q)) && q - p <= METAFILE_MAX_DIGITS) {
                value = value * 10 + (*q - '0');
                ++q;
            }
            const int digits = static_cast<int>(q - p);
            if (digits > METAFILE_MAX_DIGITS || q >= end || *q != ':') {
                Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (a text length is malformed)", "Failed on string read [%d:%c]", digits,
                     q < end ? Shown(static_cast<unsigned char>(*q)) : '.');
                return 0;
            }
            // Lengths are stored as int32_t, so a larger one cannot be kept.
            if (value > INT32_MAX) {
                char text[METAFILE_MAX_DIGITS + 1];
                std::memcpy(text, p, static_cast<size_t>(digits));
                text[digits] = 0;
                Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (a text length is too large)", "Field length invalid [%d:%s]", static_cast<int32_t>(value), text);
                return 0;
            }
            ++q;  // past ':'
            // value is compared with the bytes left after ':'. This failure sets the error without
            // logging.
            if (value > end - q) {
                Fail(meta, 0, SEVERITY_ERROR, "damaged metafile (cut short inside a text)", "String length past the end of the data (%lld > %lld) at %lld",
                     static_cast<long long>(value), static_cast<long long>(end - q),
                     static_cast<long long>(p - begin));
                return 0;
            }
            MetaMember* member = append(META_STRING);
            if (!member) return tooMany();
            // Above kInPlaceBytes the string is not copied; data points into source.
            if (value > kInPlaceBytes) {
                member->data = q;
                // The byte after it is still input: it becomes the zero when the parse is over.
                if (q + value < end) AddPatch(meta, static_cast<uint32_t>(q + value - begin));
            } else {
                member->data = CopyData(meta, q, value);
            }
            member->length = static_cast<int32_t>(value);
            p = q + value;
        } else if (c == 'i') {
            if (!keyCheck(META_INTEGER)) return 0;
            const char* text = p + 1;
            const char* q = text;
            if (q < end && *q == '-') ++q;
            while (q < end && IsDigit(static_cast<unsigned char>(*q)) && q - text <= METAFILE_MAX_DIGITS) ++q;
            const int length = static_cast<int>(q - text);
            // The sign counts towards METAFILE_MAX_DIGITS.
            if (length > METAFILE_MAX_DIGITS || q >= end || *q != 'e') {
                Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (a number is malformed)", "Failed on integer read [%d:%c]", length,
                     q < end ? Shown(static_cast<unsigned char>(*q)) : '.');
                return 0;
            }
            MetaMember* member = append(META_INTEGER);
            if (!member) return tooMany();
            member->data = CopyData(meta, text, length);
            member->length = length;
            p = q + 1;
        } else if (c == 'd' || c == 'l') {
            const int type = c == 'd' ? META_DICTIONARY : META_LIST;
            if (!keyCheck(type)) return 0;
            // Checked before appending, so a container nested too deeply is never added to the
            // tree.
            if (depth >= METAFILE_MAX_DEPTH) {
                Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (nested too deeply)", "Metafile nesting too deep at %lld (more than %d levels)",
                     static_cast<long long>(p - begin), METAFILE_MAX_DEPTH);
                return 0;
            }
            MetaMember* member = append(type);
            if (!member) return tooMany();
            // The new frame records where the letter sits, as the start of the span.
            stack[++depth] = Frame{member, nullptr, p, 0};
            ++p;
        } else if (c == 'e') {
            ++p;
            // An 'e' with nothing open ends the parse as a success; nothing after it is read.
            if (depth == 0) return 1;
            Frame& frame = stack[depth];
            // "d1:ai1ee" at offset 0 gives a span starting at 0 with length 8, from the letter
            // through the final 'e'.
            frame.container->bits |= kHasSpan | static_cast<uint32_t>(frame.start - begin) << kOffsetShift;
            frame.container->length = static_cast<int32_t>(p - frame.start);
            --depth;
        } else {
            // A byte that starts no value fails inside a container. At the top level the members
            // already read are kept and the load succeeds after a logged message.
            const long long offset = static_cast<long long>(p - begin);
            if (depth > 0) {
                Fail(meta, 1, SEVERITY_ERROR, "damaged metafile (an unexpected byte inside a list or dictionary)", "Unknown field type at %lld [%d:%c] %d", offset, c, Shown(c), depth);
                return 0;
            }
            // Bytes after a complete top-level member: reported and ignored.
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unknown field type at %lld [%d:%c] %d", offset, c,
                          Shown(c), depth);
            return 1;
        }
    }
    // Containers still open here lost their closing 'e' at the very end: they keep their
    // members but have no bytes, hence no digest.
    return 1;
}

// Shared end of both loads: source already holds length bytes and has room for one more.
int Load(MetaFile* meta, int64_t length) {
    meta->error[0] = 0;
    if (length < 1) {
        Fail(meta, meta->reportErrors, SEVERITY_WARNING, "not a metafile (it is empty)", "Metafile appears to be corrupt [%d]", -1);
        return 0;
    }
    meta->source[length] = 0;  // the zero after a long string that ends the input
    const int result = Parse(meta, meta->source, meta->source + length);
    // Patches are applied whatever Parse returned, so a tree left by a failed parse still has
    // zero-terminated long strings.
    ApplyPatches(meta);
    return result;
}

// Logs regardless of reportErrors, naming the path.
int CheckSize(MetaFile* meta, int64_t length) {
    if (length <= METAFILE_MAX_BYTES) return 1;
    Fail(meta, 1, SEVERITY_ERROR, "metafile too large", "Metafile too large (%lld > %lld) [%s]", static_cast<long long>(length),
         static_cast<long long>(METAFILE_MAX_BYTES), meta->path);
    return 0;
}

// --- Reading ----------------------------------------------------------------------------------

bool SameName(const MetaMember* member, const char* name, int nameLength) {
    // ASCII letters compare without regard to case, so "Info" matches "info"; every other byte
    // must be equal. An empty string member never matches, not even an empty name.
    if (TypeOf(member) != META_STRING || member->length != nameLength || member->length <= 0) return false;
    for (int i = 0; i < nameLength; ++i) {
        unsigned char a = static_cast<unsigned char>(member->data[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// The exact bytes of a parsed container in the kept input; null without them.
const char* SpanOf(const MetaFile* meta, const MetaMember* member) {
    // Null for strings, integers, built containers and containers whose 'e' never came.
    if (!IsContainer(member) || !(member->bits & kHasSpan)) return nullptr;
    return meta->source + (member->bits >> kOffsetShift);
}

// The SHA-1 of a span as it was read: the patched bytes count with their original values.
void DigestSpan(MetaFile* meta, const MetaMember* member, const char* span, uint8_t digest[SHA1_DIGEST_SIZE]) {
    // Offsets of the span in source; stop is one past its 'e'.
    const uint32_t start = static_cast<uint32_t>(span - meta->source);
    const uint32_t stop = start + static_cast<uint32_t>(member->length);
    int i = FirstPatch(meta, start);
    // With no patch inside, the span is hashed in one call. Otherwise it goes in pieces: for a
    // span of 100..199 with a patch at 150, bytes 100..149, then the saved original of 150, then
    // 151..199.
    if (i == meta->patchCount || meta->patches[i].offset >= stop) {
        Sha1_Compute(span, static_cast<size_t>(member->length), digest);
        return;
    }
    Sha1_Reset(meta->digest);
    uint32_t at = start;
    for (; i < meta->patchCount && meta->patches[i].offset < stop; ++i) {
        const Patch& patch = meta->patches[i];
        Sha1_Update(meta->digest, meta->source + at, patch.offset - at);
        Sha1_Update(meta->digest, &patch.original, 1);
        at = patch.offset + 1;
    }
    Sha1_Update(meta->digest, meta->source + at, stop - at);
    Sha1_Final(meta->digest);
    Sha1_GetDigest(meta->digest, digest, SHA1_DIGEST_SIZE);
}

// best starts as the caller's maxDepth and drops to the depth of each match, which bounds later
// descent. result is the matching key member, not its value.
struct FindState {
    const char* name;
    int nameLength;
    int best;
    MetaMember* result;
};

// Depth-first over first and the siblings after it; when keys is true, positions 0, 2, 4... are
// keys. A match ends the scan of its own level only, and outer levels go on, so a later key at the
// same or a smaller depth replaces the result. Children are entered only while depth is below both
// best and METAFILE_MAX_DEPTH.
void Search(FindState* state, MetaMember* first, int depth, bool keys) {
    int index = 0;
    for (MetaMember* member = first; member; member = member->next, ++index) {
        const bool isKey = keys && (index & 1) == 0;
        if (isKey && depth <= state->best && SameName(member, state->name, state->nameLength)) {
            state->result = member;
            state->best = depth;
            return;
        }
        MetaMember* child = ChildOf(member);
        if (child && depth < state->best && depth < METAFILE_MAX_DEPTH) {
            // A child level tests keys only when its parent is a dictionary.
            Search(state, child, depth + 1, TypeOf(member) == META_DICTIONARY);
        }
    }
}

// --- Writing ----------------------------------------------------------------------------------

MetaMember* PairNext(MetaMember* key) { return key->next ? key->next->next : nullptr; }

// Keys of built dictionaries may be of any type; only data counts, a container sorts as "".
int CompareKeys(const MetaMember* a, const MetaMember* b) {
    // Compares the stored bytes, then the lengths: "ab" against "abc" ties on two bytes, so the
    // shorter sorts first. Integers compare as text, so "10" sorts before "9".
    const int la = HoldsData(a) ? a->length : 0;
    const int lb = HoldsData(b) ? b->length : 0;
    const int n = la < lb ? la : lb;
    if (n > 0) {
        const int c = std::memcmp(a->data, b->data, static_cast<size_t>(n));
        if (c) return c;
    }
    return la - lb;
}

// Sorts a dictionary's pairs by key (stable, O(n log n), no allocation). A key without a
// value stays at the end.
void SortPairs(MetaMember* dictionary) {
    // Sorts the chain of keys, each carrying its value in key->next, so moving a key moves its
    // whole pair.
    MetaMember* list = dictionary->child;
    if (!list) return;
    // Detach a trailing key without value.
    MetaMember* dangling = nullptr;
    {
        // Walks key to key. A final key whose next is null has no value and is cut off, and the
        // value before it becomes the new end.
        MetaMember* key = list;
        MetaMember* previousValue = nullptr;
        while (key && key->next) {
            previousValue = key->next;
            key = previousValue->next;
        }
        if (key) {
            dangling = key;
            if (previousValue) {
                previousValue->next = nullptr;
            } else {
                // The only member was a key without a value.
                list = nullptr;
            }
        }
    }
    if (list) {
        // Bottom-up merge sort on the list: runs of inSize pairs are merged two at a time, and
        // inSize doubles each pass. For keys b, a, c, pass 1 merges (b)(a) into a, b and passes c
        // through, two merges; pass 2 merges (a, b)(c), one merge, and the loop ends.
        for (int inSize = 1;; inSize *= 2) {
            MetaMember* p = list;
            MetaMember* tail = nullptr;
            list = nullptr;
            int merges = 0;
            while (p) {
                ++merges;
                MetaMember* q = p;
                int pSize = 0;
                // Moves q past up to inSize pairs; pSize is how many the left run really has.
                for (int i = 0; i < inSize && q; ++i) {
                    ++pSize;
                    q = PairNext(q);
                }
                int qSize = inSize;
                while (pSize > 0 || (qSize > 0 && q)) {
                    MetaMember* e;
                    if (pSize == 0) {
                        e = q;
                        q = PairNext(q);
                        --qSize;
                    } else if (qSize == 0 || !q || CompareKeys(p, q) <= 0) {
                        e = p;
                        p = PairNext(p);
                        --pSize;
                    } else {
                        e = q;
                        q = PairNext(q);
                        --qSize;
                    }
                    if (tail) {
                        // Pairs are linked through the previous pair's value, not through its key.
                        tail->next->next = e;
                    } else {
                        list = e;
                    }
                    tail = e;
                }
                p = q;
            }
            // Ends the list after the last value, which may still hold a link from the old order.
            tail->next->next = nullptr;
            if (merges <= 1) break;
            // inSize cannot overflow: merges > 1 means more than inSize pairs.
        }
        if (dangling) {
            MetaMember* key = list;
            while (PairNext(key)) key = PairNext(key);
            // The cut-off key goes back after the last value, so it is still the final member.
            key->next->next = dangling;
        }
    } else {
        list = dangling;
    }
    dictionary->child = list;
}

// used counts the bytes written to out so far; Put keeps it within room.
struct Writer {
    MetaFile* meta;
    char* out;
    int room;
    int used;
};

int Left(const Writer* w) { return w->room - w->used; }

// Logs and returns 0, so callers can return its result directly.
int OutOfSpace(Writer* w, int need) {
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Out of buffer space (%d <= %d)", Left(w), need);
    return 0;
}

// All or nothing: a write longer than what is left writes no byte at all.
int Put(Writer* w, const void* bytes, int count) {
    if (count > Left(w)) return OutOfSpace(w, count);
    if (count) std::memcpy(w->out + w->used, bytes, static_cast<size_t>(count));
    w->used += count;
    return 1;
}

int PutChar(Writer* w, char c) { return Put(w, &c, 1); }

// A 4-byte string "spam" becomes "4:spam"; an integer with text "-42" becomes "i-42e"; containers
// write their letter, their members and 'e'.
int WriteMember(Writer* w, MetaMember* member, int depth) {
    switch (TypeOf(member)) {
    case META_STRING: {
        char prefix[16];
        const int n = Text_Format(prefix, static_cast<int>(sizeof prefix), "%d:", member->length);
        if (!Put(w, prefix, n)) return 0;
        // Needs more than length bytes left after the prefix, so with 4 bytes left a 4-byte string
        // fails.
        if (Left(w) <= member->length) return OutOfSpace(w, member->length);
        return Put(w, member->data, member->length);
    }
    case META_INTEGER:
        // Checked first so that a lone 'i' is never written.
        if (Left(w) < member->length + 2) return OutOfSpace(w, member->length + 2);
        return PutChar(w, 'i') && Put(w, member->data, member->length) && PutChar(w, 'e');
    case META_DICTIONARY:
    case META_LIST: {
        if (depth >= METAFILE_MAX_DEPTH) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Metafile nesting too deep to encode (more than %d levels)",
                          METAFILE_MAX_DEPTH);
            return 0;
        }
        if (!PutChar(w, TypeOf(member) == META_DICTIONARY ? 'd' : 'l')) return 0;
        if (TypeOf(member) == META_DICTIONARY) {
            // Sorting reorders the tree in place, so after encoding GetChild and GetNext return
            // the pairs in sorted order.
            SortPairs(member);
            MetaMember* key = member->child;
            while (key) {
                // A trailing key without a value is left out, and the dictionary is still closed
                // with 'e'.
                if (!key->next) {
                    Debug_Print("NULL pairing\n");
                    break;
                }
                if (!WriteMember(w, key, depth + 1) || !WriteMember(w, key->next, depth + 1)) return 0;
                key = key->next->next;
            }
        } else {
            for (MetaMember* child = member->child; child; child = child->next) {
                if (!WriteMember(w, child, depth + 1)) return 0;
            }
        }
        return PutChar(w, 'e');
    }
    // A member with no type, as MetaFile_AddMember alone makes, cannot be encoded and fails the
    // whole write.
    default:
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to encode member type [%d]", TypeOf(member));
        return 0;
    }
}

void ListMember(MetaFile* meta, MetaMember* member, int depth) {
    for (; member; member = member->next) {
        // Only the low 32 bits of the address, as a label that tells members apart in the listing.
        const unsigned id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(member));
        if (IsContainer(member)) {
            // Stays all zeros when the container has no span.
            uint8_t digest[SHA1_DIGEST_SIZE] = {};
            const char* span = SpanOf(meta, member);
            if (span) DigestSpan(meta, member, span, digest);
            char hex[2 * SHA1_DIGEST_SIZE + 1];
            Hex_Encode(digest, SHA1_DIGEST_SIZE, hex, static_cast<int>(sizeof hex));
            Debug_PrintIndent(depth, "[%.8X] %d:%7d SHA1:%s\n", id, TypeOf(member), 0, hex);
            if (depth < METAFILE_MAX_DEPTH) ListMember(meta, member->child, depth + 1);
        } else if (!HoldsData(member) || member->length > 999 || !member->data) {
            Debug_PrintIndent(depth, "[%.8X] %d:%7d\n", id, TypeOf(member), HoldsData(member) ? member->length : 0);
        } else {
            Debug_PrintIndent(depth, "[%.8X] %d:%7d[%s]\n", id, TypeOf(member), member->length, member->data);
        }
    }
}

}  // namespace

// --- Objects --------------------------------------------------------------------------------

int MetaFile_Create(MetaFile** meta) noexcept {
    // Sets the default separator and reportErrors and creates the file and digest objects that
    // each load reuses.
    CORE_CHECK_POINTER(meta);
    MetaFile* created = MEMORY_NEW(MetaFile, MetaFileClass);
    created->separator = '\\';
    created->reportErrors = 1;
    File_Create(&created->file);
    Sha1_Create(&created->digest);
    *meta = created;
    return 1;
}

// A null *meta is accepted; afterwards the caller's pointer is null.
void MetaFile_Delete(MetaFile** meta) noexcept {
    CORE_CHECK_POINTER(meta);
    MetaFile* m = *meta;
    if (!m) return;
    CORE_CHECK_CLASS(m, MetaFileClass);
    // After this every member and data pointer from this object is void, along with the kept
    // input.
    ClearTree(m);
    ArenaFree(&m->arena);
    if (m->source) MEMORY_FREE(m->source, m->sourceRoom);
    if (m->patches) MEMORY_FREE(m->patches, static_cast<int64_t>(sizeof(Patch)) * m->patchRoom);
    Sha1_Delete(&m->digest);
    File_Delete(&m->file);
    MEMORY_FREE(m, static_cast<int64_t>(sizeof(MetaFile)));
    *meta = nullptr;
}

// The members are gone, but the source block and the chunks stay for the next load.
int MetaFile_Clear(MetaFile* meta) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    ClearTree(meta);
    return 1;
}

// Any nonzero value is stored as 1.
int MetaFile_SetReportErrors(MetaFile* meta, int on) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    meta->reportErrors = on ? 1 : 0;
    return 1;
}

int MetaFile_SetSeparator(MetaFile* meta, char separator) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    meta->separator = separator;
    return 1;
}

int MetaFile_SetPath(MetaFile* meta, const char* path) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(path);
    Text_Copy(meta->path, path, METAFILE_PATH_ROOM);
    return 1;
}

// Returns what Text_Copy returns.
int MetaFile_GetPath(MetaFile* meta, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, meta->path, room);
}

int MetaFile_GetMemberCount(MetaFile* meta, int* count) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(count);
    *count = meta->memberCount;
    return 1;
}

int MetaFile_GetError(MetaFile* meta, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, meta->error, room);
}

// --- Loading --------------------------------------------------------------------------------

int MetaFile_LoadFile(MetaFile* meta, const char* path) noexcept {
    // The tree is cleared before the open, so a file that cannot be opened leaves an empty tree
    // and the strerror text as the error.
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(path);
    const double started = Clock_Precise();
    ClearTree(meta);
    meta->error[0] = 0;
    MetaFile_SetPath(meta, path);
    if (!File_Open(meta->file, path, FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE)) {
        const char* reason = strerror(File_GetError(meta->file));
        Fail(meta, meta->reportErrors, SEVERITY_ERROR, reason, "Unable to open datafile [%s]", path);
        return 0;
    }
    const int64_t size = File_GetSize(meta->file);
    if (!CheckSize(meta, size)) {
        File_Close(meta->file);
        return 0;
    }
    ReserveSource(meta, size);
    int64_t have = 0;
    // Reads until size bytes have arrived or a read fails or returns nothing. Load gets the count
    // actually read, so a short read parses the shorter input.
    while (have < size) {
        int count = 0;
        if (!File_Read(meta->file, meta->source + have, static_cast<int>(size - have), &count) || count <= 0) break;
        have += count;
    }
    File_Close(meta->file);
    const int result = Load(meta, have);
    Debug_Print("MetaFile-overall [%.4f secs]\n", Clock_Precise() - started);
    return result;
}

int MetaFile_LoadBuffer(MetaFile* meta, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    if (length > 0) CORE_CHECK_POINTER(bytes);
    ClearTree(meta);
    meta->error[0] = 0;
    if (!CheckSize(meta, length)) return 0;
    const char* from = static_cast<const char*>(bytes);
    // The range test catches bytes inside the current source block, such as a long string's data
    // from the previous load. ClearTree keeps that block, so those bytes are still readable here.
    if (length > 0 && meta->source && from < meta->source + meta->sourceRoom && from + length > meta->source) {
        // Bytes of this object's own last input (a long string read in place): copied out
        // first, since the kept input is about to be replaced.
        char* copy = static_cast<char*>(MEMORY_ALLOC(length));
        std::memcpy(copy, from, static_cast<size_t>(length));
        // The copy lies outside source, so this call takes the direct path.
        const int result = MetaFile_LoadBuffer(meta, copy, length);
        MEMORY_FREE(copy, length);
        return result;
    }
    if (length > 0) {
        ReserveSource(meta, length);
        std::memcpy(meta->source, bytes, static_cast<size_t>(length));
    }
    // A length of 0 or less reaches Load's failure for empty input.
    return Load(meta, length);
}

// --- Reading the tree -----------------------------------------------------------------------

int MetaFile_GetRoot(MetaFile* meta, MetaMember** member) noexcept {
    // Null, returning 0, after a clear or a load that read nothing.
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    *member = meta->root;
    return *member ? 1 : 0;
}

// Strings, integers and empty containers have no child.
int MetaFile_GetChild(MetaFile* meta, const MetaMember* member, MetaMember** child) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(child);
    *child = ChildOf(member);
    return *child ? 1 : 0;
}

int MetaFile_GetNext(MetaFile* meta, const MetaMember* member, MetaMember** next) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(next);
    *next = member->next;
    return *next ? 1 : 0;
}

// Reports the low three bits as stored; a member from MetaFile_AddMember alone has none of them
// set.
int MetaFile_GetType(MetaFile* meta, const MetaMember* member, int* type) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(type);
    *type = TypeOf(member);
    return 1;
}

// Nothing is copied: long parsed strings point into source and the others into the arena, both
// valid until the next load or clear. The data may hold zero bytes, so the size comes from length,
// not from the terminating zero.
int MetaFile_GetData(MetaFile* meta, const MetaMember* member, const char** data, int* length) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(data);
    CORE_CHECK_POINTER(length);
    if (!HoldsData(member)) {
        *data = nullptr;
        *length = 0;
    } else {
        *data = member->data;
        *length = member->length;
    }
    return 1;
}

// Converts the stored text on each call; value is 0 whenever the call returns 0.
int MetaFile_GetInteger(MetaFile* meta, const MetaMember* member, int64_t* value) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(value);
    *value = 0;
    if (TypeOf(member) != META_INTEGER || !member->data) return 0;
    *value = Text_ToInt64(member->data);
    return 1;
}

// length is set once a span exists, even when dst is null or too small, so a caller can ask for
// the size first and then call again with room. Patched bytes get their original values back in
// the copy.
int MetaFile_GetSpan(MetaFile* meta, const MetaMember* member, void* dst, int64_t room, int64_t* length) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(length);
    *length = 0;
    const char* span = SpanOf(meta, member);
    if (!span) return 0;
    *length = member->length;
    if (!dst || room < member->length) return 0;
    char* out = static_cast<char*>(dst);
    std::memcpy(out, span, static_cast<size_t>(member->length));
    const uint32_t start = static_cast<uint32_t>(span - meta->source);
    const uint32_t stop = start + static_cast<uint32_t>(member->length);
    for (int i = FirstPatch(meta, start); i < meta->patchCount && meta->patches[i].offset < stop; ++i) {
        out[meta->patches[i].offset - start] = meta->patches[i].original;
    }
    return 1;
}

// Hashes the span as it was read, with patched bytes restored. Members without a span and a room
// below SHA1_DIGEST_SIZE give 0.
int MetaFile_GetHash(MetaFile* meta, const MetaMember* member, void* dst, int room) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(dst);
    if (room < SHA1_DIGEST_SIZE) return 0;
    const char* span = SpanOf(meta, member);
    if (!span) return 0;
    DigestSpan(meta, member, span, static_cast<uint8_t*>(dst));
    return 1;
}

// Walks key to key, and the first key that matches by SameName gives its value member. A trailing
// key without a value is never tested.
int MetaFile_GetValue(MetaFile* meta, const MetaMember* dictionary, const char* key, MetaMember** value) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(dictionary);
    CORE_CHECK_POINTER(key);
    CORE_CHECK_POINTER(value);
    *value = nullptr;
    if (TypeOf(dictionary) != META_DICTIONARY) return 0;
    const int keyLength = Text_Length(key);
    for (MetaMember* k = dictionary->child; k && k->next; k = k->next->next) {
        if (SameName(k, key, keyLength)) {
            *value = k->next;
            return 1;
        }
    }
    return 0;
}

// Searches start and the siblings after it, or the root when start is null. Keys deeper than
// maxDepth are not found.
int MetaFile_Find(MetaFile* meta, const char* name, int maxDepth, const MetaMember* start,
                  MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(member);
    *member = nullptr;
    FindState state{name, Text_Length(name), maxDepth, nullptr};
    if (start) {
        // start counts as a key only when its own kKey bit is set.
        Search(&state, const_cast<MetaMember*>(start), 0, (start->bits & kKey) != 0);
    } else {
        // The top level holds no keys, so the root itself never matches and the search finds keys
        // in its children.
        Search(&state, meta->root, 0, false);
    }
    *member = state.result;
    return *member ? 1 : 0;
}

// Joins the string elements of a list with meta->separator: ["a", "b.txt"] with '\\' gives
// "a\\b.txt". An empty list gives "" and 1. On any failure dst is left empty.
int MetaFile_BuildPath(MetaFile* meta, const MetaMember* list, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(list);
    CORE_CHECK_POINTER(dst);
    if (room < 1) return 0;
    dst[0] = 0;
    if (TypeOf(list) != META_LIST) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Member is not a list");
        return 0;
    }
    int used = 0;
    int index = 0;
    for (const MetaMember* element = list->child; element; element = element->next, ++index) {
        if (TypeOf(element) != META_STRING) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Invalid member type in path [%d]", TypeOf(element));
            dst[0] = 0;
            return 0;
        }
        if (element->length && std::memchr(element->data, 0, static_cast<size_t>(element->length))) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Zero byte in path element %d", index);
            dst[0] = 0;
            return 0;
        }
        const int separator = index ? 1 : 0;
        // Added in 64 bits so long elements cannot wrap; room - 1 keeps a byte for the zero.
        if (int64_t{used} + separator + element->length > int64_t{room} - 1) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Out of path space");
            dst[0] = 0;
            return 0;
        }
        if (separator) dst[used++] = meta->separator;
        std::memcpy(dst + used, element->data, static_cast<size_t>(element->length));
        used += element->length;
        dst[used] = 0;
    }
    return 1;
}

// --- Building -------------------------------------------------------------------------------

int MetaFile_AddMember(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept {
    // Makes a member of no type, and callers OR a type into bits. Given after, it goes right after
    // that sibling and takes the opposite key or value role. Otherwise it goes last under parent,
    // or under the root when parent is null, or becomes the root when there is none.
    CORE_CHECK_CLASS(meta, MetaFileClass);
    // The member is created and counted before it is placed.
    MetaMember* added = NewMember(meta, 0);
    if (after) {
        added->next = after->next;
        after->next = added;
        if ((after->bits & kInDictionary) != 0) {
            added->bits = kInDictionary | ((after->bits & kKey) ? 0 : kKey);
        }
        meta->appendParent = meta->appendLast = nullptr;  // counts after an insertion are unknown
    } else {
        if (!parent && !meta->root) {
            meta->root = added;
        } else {
            if (!parent) parent = meta->root;
            CORE_ASSERT(!HoldsData(parent), "Member of type %d cannot hold members\n", TypeOf(parent));
            MetaMember* last;
            int count;
            // The cache is used only while the remembered last child is still last; an insertion
            // after it would have given it a next.
            if (parent == meta->appendParent && meta->appendLast && !meta->appendLast->next) {
                last = meta->appendLast;
                count = meta->appendCount;
            } else {
                last = nullptr;
                count = 0;
                // Otherwise the children are counted by walking them, which is what the cache
                // saves for long lists.
                for (MetaMember* c = parent->child; c; c = c->next) {
                    last = c;
                    ++count;
                }
            }
            if (last) {
                last->next = added;
            } else {
                parent->child = added;
            }
            // A dictionary holding key, value, key has count 3, which is odd, so the new member
            // becomes a value.
            if (TypeOf(parent) == META_DICTIONARY) added->bits = kInDictionary | ((count & 1) ? 0 : kKey);
            meta->appendParent = parent;
            meta->appendLast = added;
            meta->appendCount = count + 1;
        }
    }
    if (member) *member = added;
    return 1;
}

namespace {

// A new member of the type given; strings and integers hold a copy of their length bytes.
int AddValue(MetaFile* meta, MetaMember* parent, MetaMember* after, uint32_t type, const void* bytes, int length,
             MetaMember** member) {
    // The type is ORed into bits so that the dictionary flags set by MetaFile_AddMember stay; a
    // new container starts without children.
    MetaMember* added = nullptr;
    MetaFile_AddMember(meta, parent, after, &added);
    added->bits |= type;
    if (type == META_STRING || type == META_INTEGER) {
        added->data = CopyData(meta, bytes, length);
        added->length = length;
    }
    if (member) *member = added;
    return 1;
}

}  // namespace

// A length of 0 copies nothing, so bytes may be null then.
int MetaFile_AddString(MetaFile* meta, MetaMember* parent, MetaMember* after, const void* bytes, int length,
                       MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_ASSERT(length >= 0, "Invalid string length (%d)\n", length);
    if (length) CORE_CHECK_POINTER(bytes);
    return AddValue(meta, parent, after, META_STRING, bytes, length, member);
}

// The length comes from Text_Length, so the string ends at the text's first zero.
int MetaFile_AddText(MetaFile* meta, MetaMember* parent, MetaMember* after, const char* text,
                     MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(text);
    return MetaFile_AddString(meta, parent, after, text, Text_Length(text), member);
}

// Stored as decimal text, as parsed integers are: -42 becomes "-42" with length 3.
int MetaFile_AddInteger(MetaFile* meta, MetaMember* parent, MetaMember* after, int64_t value,
                        MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    char text[24];
    const int length = Text_Format(text, static_cast<int>(sizeof text), "%lld", static_cast<long long>(value));
    return AddValue(meta, parent, after, META_INTEGER, text, length, member);
}

// Starts empty; members added under it alternate key and value by their count.
int MetaFile_AddDictionary(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    return AddValue(meta, parent, after, META_DICTIONARY, nullptr, 0, member);
}

int MetaFile_AddList(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    return AddValue(meta, parent, after, META_LIST, nullptr, 0, member);
}

// --- Writing --------------------------------------------------------------------------------

int MetaFile_Encode(MetaFile* meta, void* dst, int room, int* length) noexcept {
    // Writes the root and each sibling after it in turn, and more than METAFILE_ENCODE_RESERVE
    // bytes must be left before each one. The output has no terminating zero, and length is set
    // only on success. With nothing loaded or built it returns 0.
    CORE_CHECK_CLASS(meta, MetaFileClass);
    CORE_CHECK_POINTER(dst);
    CORE_CHECK_POINTER(length);
    *length = 0;
    if (!meta->root) return 0;
    // A negative room counts as 0.
    Writer w{meta, static_cast<char*>(dst), room < 0 ? 0 : room, 0};
    for (MetaMember* member = meta->root; member; member = member->next) {
        if (Left(&w) <= METAFILE_ENCODE_RESERVE) return OutOfSpace(&w, METAFILE_ENCODE_RESERVE);
        if (!WriteMember(&w, member, 0)) return 0;
    }
    *length = w.used;
    return 1;
}

// Prints the whole tree to the debug output, with digests of parsed containers; returns 0 when
// there is no root.
int MetaFile_List(MetaFile* meta) noexcept {
    CORE_CHECK_CLASS(meta, MetaFileClass);
    Debug_Print("\nListing of [%s] ----\n", meta->path);
    if (!meta->root) {
        Debug_Print("MetaFile is empty\n");
        return 0;
    }
    ListMember(meta, meta->root, 0);
    return 1;
}
