// Bit fields: a fixed-length bit array in the peer wire's byte layout (bit i is in byte i / 8
// under the mask 0x80 >> (i % 8)) with an exact count of set bits.
//
// The spare bits after the last bit of the last byte are always zero: whole-field operations
// keep them clear and SetBytes clears them on the way in, so GetBytes can go on the wire as
// it stands. A field has no lock: its owner serialises the calls.
//
// Misuse aborts: an index outside the field, a byte length that differs from the byte count,
// fields of different sizes. Indices and lengths from outside (a peer's Have index, the length
// of its bitfield message) are checked first with BitField_HasIndex / BitField_CheckBytes.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct BitField;
extern const char BitFieldClass[];

int BitField_Create(BitField** field) noexcept;
// Frees the bytes and the field; a null field is ignored. *field becomes null.
void BitField_Delete(BitField** field) noexcept;

// Equal size: nothing changes. Otherwise ceil(bits / 8) zero bytes and a count of 0.
int BitField_SetSize(BitField* field, int bits) noexcept;

// Index at or beyond the size (or negative) aborts with "Bit outside boundary %d >= %d\n".
int BitField_Set(BitField* field, int index) noexcept;
int BitField_Clear(BitField* field, int index) noexcept;
int BitField_Get(const BitField* field, int index) noexcept;

int BitField_SetAll(BitField* field) noexcept;
int BitField_ClearAll(BitField* field) noexcept;
int BitField_Invert(BitField* field) noexcept;
int BitField_IsFull(const BitField* field) noexcept;
int BitField_IsEmpty(const BitField* field) noexcept;

int BitField_GetCount(const BitField* field) noexcept;
int BitField_GetMissing(const BitField* field) noexcept;
int BitField_GetSize(const BitField* field) noexcept;
int BitField_GetByteCount(const BitField* field) noexcept;

// 1 when 0 <= index < size: the test for an index from outside before Set/Clear/Get.
int BitField_HasIndex(const BitField* field, int64_t index) noexcept;
// 1 when length equals the byte count, so SetBytes would take the bytes. *spareBitsSet
// (may be null) becomes 1 when the bytes carry set bits after the last bit, which SetBytes
// would drop; the caller decides whether such input is acceptable.
int BitField_CheckBytes(const BitField* field, const void* bytes, int length, int* spareBitsSet) noexcept;

// Length must equal the byte count, else abort "Buffer mismatch on except (%d != %d)\n".
int BitField_GetBytes(const BitField* field, void* destination, int length) noexcept;
// Same check; spare bits in the last byte are cleared; the count is taken anew.
int BitField_SetBytes(BitField* field, const void* source, int length) noexcept;

// Takes the other's size, bytes and count.
int BitField_Copy(BitField* field, const BitField* other) noexcept;
// this |= other; sizes must match ("Bit mismatch on combine (%d != %d)\n").
int BitField_Combine(BitField* field, const BitField* other) noexcept;
// this &= ~other; sizes must match ("Bit mismatch on except (%d != %d)\n").
int BitField_Except(BitField* field, const BitField* other) noexcept;
// this &= other; sizes must match (same text as Except).
int BitField_Intersect(BitField* field, const BitField* other) noexcept;
int BitField_Recount(BitField* field) noexcept;
// Adds 1 to counts[i] for every set bit i, eight counts per step; `size` must be the field's
// size. No count may be 255 before the call (a byte would carry into its neighbour).
int BitField_AddCounts(const BitField* field, uint8_t* counts, int size) noexcept;
