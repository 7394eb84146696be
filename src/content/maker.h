// Metafile maker: a torrent for a file or a folder, written through our own bencode encoder.
// The info dictionary holds only the standard keys (files or length, name, piece length,
// pieces, private when set), with the files of a folder sorted by their path bytes as other
// tools sort them, so a metafile made here has the same info hash as theirs for the same
// content, piece length and privacy flag.
//
// Only regular files and folders are taken; symbolic links and other special files are
// skipped (and counted), so that a link never pulls in data from outside the folder.
//
// Threads: the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core.h"

inline constexpr int64_t MAKER_MIN_PIECE_LENGTH = 16 << 10;
inline constexpr int64_t MAKER_MAX_PIECE_LENGTH = 64 << 20;
inline constexpr int MAKER_MAX_DEPTH = 64;   // folders deeper than this are refused

struct MakerOptions {
    std::string source;                  // the file or folder; the torrent takes its name
    std::vector<std::string> trackers;   // announce, then announce-list with one tier each
    std::vector<std::string> webSeeds;   // url-list
    int64_t pieceLength = 0;             // 0: chosen from the total size
    bool isPrivate = false;
    std::string comment;
    std::string createdBy;
    int64_t creationDate = 0;            // seconds since 1970; 0: none
};

struct MakerResult {
    std::string metafile;   // the bencoded bytes
    int64_t totalLength = 0;
    int64_t pieceLength = 0;
    int pieces = 0;
    int files = 0;
    int skipped = 0;        // links and special files left out
};

// Hashing progress: pieces done of total.
typedef void (*MakerProgress)(void* user, int done, int total);

// 1 with the metafile; 0 with one line for the user in `error`.
int Maker_Build(const MakerOptions& options, MakerProgress progress, void* user, MakerResult* result,
                std::string* error) noexcept;
// The piece length for a total size: the smallest power of two from 32 KiB up to 16 MiB that
// keeps the torrent at or under 2048 pieces.
int64_t Maker_ChoosePieceLength(int64_t totalLength) noexcept;
// "262144", "256K", "1M" (K and M are 1024 and 1048576); 1 when it is a power of two between
// the minimum and maximum piece length.
int Maker_ParsePieceLength(const char* text, int64_t* bytes) noexcept;
