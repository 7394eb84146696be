// The data container: a read-only archive of named members stored inside a host file (the
// executable, with the container appended). Members are found by identifier, the CRC-32 of
// the normalised name ('\' separators, "." and ".." resolved, upper-cased when the container
// says so); they are stored as they are or compressed by a registered codec.
//
// Layout (32-bit little-endian), at base B: "FFS!", N, ~N, S, ~S, flags, N table entries
// (identifier, absolute offset of the record) sorted by identifier, the records (identifier,
// stored length L, L bytes), and at B + S - 4 the CRC-32 of the S - 4 bytes before it. The
// base is 0 when the host begins with "FFS!", else the 32-bit value 8 bytes before the end.
//
// Every count, size and offset is checked against the container's bounds before use. Open
// tells its caller what it met (Ffs_GetStatus): no container at all, in which case members
// are read as loose files relative to the working directory, or a container that is
// present but damaged, in which case nothing is read at all.
//
// Threads: every operation takes the container's own lock, so members may be read from
// several threads at once; each read is one sequence of positioned reads under it.
#pragma once

#include <cstdint>

#include "runtime/core.h"

extern const char FfsClass[];

struct Ffs;

inline constexpr int FFS_HEADER_SIZE = 24;
inline constexpr int FFS_NAME_ROOM = 320;
inline constexpr int FFS_CODEC_TEXT = 80;
inline constexpr int FFS_MAX_CODECS = 4;
// Stored lengths above this are refused before anything is allocated for them.
inline constexpr uint32_t FFS_MAX_STORED = uint32_t{96} << 20;

enum : uint32_t {
    FFS_FLAG_SEQUENTIAL = 0x1,   // records follow the table order
    FFS_FLAG_UPPER = 0x2,        // names are upper-cased before hashing
};

// What the last open met.
enum FfsStatus : int {
    FFS_BYPASSED = 0,      // no host given (or closed): members are loose files
    FFS_OPEN = 1,          // a container is open
    FFS_NO_CONTAINER = 2,  // the host holds no container: members are loose files
    FFS_DAMAGED = 3,       // a container is there but cannot be used: nothing is read
};

// A codec: the operations and the state they share. Stored data is given whole to
// decompress; detect and size see up to the first 16 stored bytes.
struct FfsCodecOps {
    int (*createState)(void** state);
    void (*destroyState)(void** state);
    int (*detect)(void* state, const uint8_t* data, int length);
    int (*size)(void* state, const uint8_t* data, int length, uint32_t storedLength, uint32_t* size);
    int (*decompress)(void* state, const uint8_t* data, uint32_t storedLength, uint8_t* out, uint32_t expected);
};

// One table entry, as the tools list them.
struct FfsEntry {
    uint32_t id;
    uint32_t offset;         // absolute, in the host file
    uint32_t storedLength;
    const char* method;      // the accepting codec's name, or "raw"; valid while open
};

int Ffs_Create(Ffs** ffs) noexcept;
// Closes first.
void Ffs_Delete(Ffs** ffs) noexcept;

// Opens the container of the host file. An empty path bypasses the container (1). `offset`
// is where the caller expects the container; the checksum, when verified, is taken from the
// base actually found. 0 on failure, with the reason in Ffs_GetStatus.
int Ffs_Open(Ffs* ffs, const char* path, int64_t offset, int verify) noexcept;
int Ffs_Close(Ffs* ffs) noexcept;
int Ffs_GetStatus(Ffs* ffs) noexcept;

// Appends a codec and creates its state; an open removes the codecs registered before it.
int Ffs_RegisterCodec(Ffs* ffs, const char* name, const char* version, const FfsCodecOps* ops) noexcept;

// The uncompressed size of a member.
int Ffs_MemberSize(Ffs* ffs, const char* name, uint32_t* size) noexcept;
// Reads a member whose uncompressed size is `size` into buffer (room for size bytes). The
// buffer is not touched when the member does not have that size.
int Ffs_ReadMember(Ffs* ffs, const char* name, void* buffer, uint32_t size) noexcept;

// --- For the tools ----------------------------------------------------------------------
// The identifier of a name under the open container's flags (upper-casing by default).
// 0 when the name does not fit.
int Ffs_MemberId(Ffs* ffs, const char* name, uint32_t* id) noexcept;
// The identifier of a name with explicit upper-casing.
int Ffs_NameId(const char* name, int upper, uint32_t* id) noexcept;
int Ffs_GetCount(Ffs* ffs) noexcept;
// The index-th entry of the table with its stored length (read and bounds-checked).
int Ffs_GetEntry(Ffs* ffs, int index, FfsEntry* entry) noexcept;
int Ffs_MemberSizeById(Ffs* ffs, uint32_t id, uint32_t* size) noexcept;
int Ffs_ReadMemberById(Ffs* ffs, uint32_t id, void* buffer, uint32_t size) noexcept;
// Base, size and flags of the open container; the host file's size.
int Ffs_GetLayout(Ffs* ffs, int64_t* base, uint32_t* size, uint32_t* flags, int64_t* hostSize) noexcept;
