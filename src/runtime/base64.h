// Base64 with the RFC 4648 alphabet and '=' padding: accelerator files and HTTP
// authentication. The size functions give rooms that always fit the encoder and decoder.
#pragma once

#include <climits>

#include "runtime/core.h"

// The largest input whose encoded size still fits an int.
inline constexpr int BASE64_MAX_INPUT = (INT_MAX - 1) / 4 * 3;

// Room for Base64_Encode of count bytes: 4 characters per started group of 3 and the
// terminating zero. A count below 0 or above BASE64_MAX_INPUT is a misuse.
int Base64_EncodedSize(int count) noexcept;
// Room for Base64_Decode of a text of length characters: 3 bytes per group of 4 (padding
// makes the result up to 2 bytes shorter).
int Base64_DecodedSize(int length) noexcept;

// Encodes count bytes into destination as groups of four characters, '=' padding and a
// zero. length (out) counts the characters and the zero. When the room is below
// Base64_EncodedSize(count) it writes the whole groups that fit, terminated, and gives 0.
int Base64_Encode(const void* bytes, int count, char* destination, int room, int* length) noexcept;
// Decodes length characters (no zero needed). count (out) is the bytes written, padding
// excluded. Fails (0) when the length is not a multiple of 4, a character is outside the
// alphabet (whitespace included), '=' stands anywhere but in the last one or two places,
// or the bytes do not fit the room; what was decoded before the failure stays written and
// counted.
int Base64_Decode(const char* text, int length, void* destination, int room, int* count) noexcept;
