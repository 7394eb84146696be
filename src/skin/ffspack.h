// The publisher's side of the data container: packing a folder into a container, reading
// a container's member names back, extracting members safely, and moving a container onto
// or off an executable. The container format keeps only identifiers, so the packer adds a
// name index member (FFSPACK_INDEX_NAME, one name per line); without it, names are
// recovered where settings.xml mentions them.
//
// Threads: the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skin/ffscntnr.h"

// ':' never occurs in a file name a skin made on Windows can carry.
inline constexpr const char* FFSPACK_INDEX_NAME = ":ffs:names";
inline constexpr int FFSPACK_MAX_DEPTH = 64;

enum FfsCompress : int { FFS_COMPRESS_AUTO = 0, FFS_COMPRESS_ALWAYS = 1, FFS_COMPRESS_NEVER = 2 };

struct FfsPackMember {
    std::string name;   // '\' or '/' separated, relative
    std::string data;
};

// The regular files beneath a folder, names '\' separated. Symbolic links, special files
// and names a container cannot carry are refused (0 with one line in error).
int FfsPack_ReadFolder(const char* folder, std::vector<FfsPackMember>* members, std::string* error) noexcept;
// A container at base 0 holding the members and the name index. Compressed members use
// Comp2: "auto" keeps what is smaller, "always" compresses every non-empty member, "never"
// none, except data beginning with "FFC@", which is always compressed (stored raw it would
// be taken for compressed data). Identifier collisions and sizes past 32-bit offsets fail.
int FfsPack_Build(const std::vector<FfsPackMember>& members, int compress, int exactCase, std::string* out,
                  std::string* error) noexcept;
// Moves a container's absolute offsets from oldBase to newBase and recomputes its checksum.
int FfsPack_Rebase(std::string* container, int64_t oldBase, int64_t newBase, std::string* error) noexcept;

// The names of the open container's members by identifier; indexed is set when the
// container carries a name index.
int FfsPack_ReadNames(Ffs* ffs, std::map<uint32_t, std::string>* names, bool* indexed) noexcept;
// A member name as a relative path below a folder ('/' separated), or 0 when it is unsafe:
// absolute, empty, ".", "..", or control characters in an element.
int FfsPack_SafePath(const std::string& name, std::string* path) noexcept;

struct FfsExtractResult {
    int written = 0;
    int refused = 0;                 // unsafe names, existing files, unreadable members
    std::vector<std::string> lines;  // one per refusal, for the user
};
// Writes every member (the index excepted) beneath the folder, creating it. Unnamed members
// become "XXXXXXXX.bin". Nothing is written outside the folder, and no file is replaced.
int FfsPack_Extract(Ffs* ffs, const char* folder, FfsExtractResult* result) noexcept;

// A whole file into bytes; 0 with one line in error.
int FfsPack_ReadFile(const char* path, std::string* bytes, std::string* error) noexcept;
