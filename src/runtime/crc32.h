// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320, initial value and final XOR all
// ones: the value zlib's crc32 gives). Used for name keys in lookups and for the data
// container. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of count bytes; 0 for count 0. A null pointer is allowed only with count 0.
uint32_t Crc32_Compute(const void* bytes, size_t count) noexcept;

// Continues a CRC-32 over more bytes: Crc32_Update(Crc32_Compute(a), b) equals the value of
// a followed by b. Start from 0.
uint32_t Crc32_Update(uint32_t crc, const void* bytes, size_t count) noexcept;

// The CRC-32 of a zero-terminated text (the zero not included). Without the exact flag each
// letter a-z is taken as A-Z first, so names that differ only in ASCII letter case give the
// same key. An empty or null text gives 0.
uint32_t Crc32_Text(const char* text, int exact) noexcept;
