// "Comp2" member compression: LZSS over a 4096-byte ring with adaptive Huffman coding of the
// symbols (256 literals and 57 match lengths 4..60) and a fixed prefix code for the upper six
// bits of each match position. Data: "FFC@", the bitwise complement of the uncompressed
// length (32-bit little-endian), then the bit stream, most significant bit first.
//
// Everything here treats its input as hostile: a claimed size is checked against what a
// stream of that length can produce before anyone allocates it, and a stream that runs out
// of bits fails instead of inventing bytes.
//
// Threads: a state is used by one thread at a time (the container's lock); the rest is
// stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skin/ffscntnr.h"

extern const char Comp2Class[];

inline constexpr int COMP2_HEADER = 8;
// The largest member we decompress: far above any skin, far below what hurts.
inline constexpr uint32_t COMP2_MAX_SIZE = uint32_t{64} << 20;

struct Comp2State;

int Comp2_CreateState(Comp2State** state) noexcept;
void Comp2_DeleteState(Comp2State** state) noexcept;

// 1 when the bytes begin with "FFC@".
int Comp2_Detect(const void* data, int64_t length) noexcept;
// The uncompressed size the header claims, for stored data of storedLength bytes of which
// the first `length` are given (at least the 8 header bytes). 0 when the claim is not
// positive, above COMP2_MAX_SIZE, or more than a stream of storedLength bytes can produce.
int Comp2_GetSize(const void* header, int64_t length, int64_t storedLength, uint32_t* size) noexcept;
// Decodes header and stream (length stored bytes) into exactly `expected` bytes of out.
// 0 when the header does not claim `expected` or the stream ends first.
int Comp2_Decompress(Comp2State* state, const void* data, int64_t length, void* out, uint32_t expected) noexcept;

// Our encoder: header and stream for `length` bytes (1..COMP2_MAX_SIZE). 0 for other lengths.
int Comp2_Compress(const void* data, size_t length, std::vector<uint8_t>* out) noexcept;

// The codec's operations for Ffs_RegisterCodec under COMP2_NAME / COMP2_VERSION.
inline constexpr const char* COMP2_NAME = "Comp2";
inline constexpr const char* COMP2_VERSION = "1.00";
const FfsCodecOps* Comp2_Codec() noexcept;
