// Big integers for the obfuscated handshake's Diffie-Hellman exchange.
//
// A value is a sign and a magnitude of 32-bit words, least significant first, with no
// leading zero words (zero has no words and is never negative). Room grows in steps of 64
// words, up to BIGINT_MAX_WORDS: an operation whose result would be larger returns 0 and
// leaves its result as it was, so a size taken from outside can never exhaust memory.
//
// Results may be the same object as an operand. Every operation returns 1 on success and 0
// on failure, with the result unchanged on failure. Handles are checked; a null or foreign
// handle is our own misuse and ends the process.
//
// The words are wiped before they are freed: private keys and shared secrets live here.
// ModExp is not constant-time; its timing depends on the operands' lengths and, slightly,
// on the final subtractions of the reduction.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct BigInt;
extern const char BigIntClass[];

// 2^21 bits: far beyond any key size, small enough that no request can exhaust memory.
inline constexpr int BIGINT_MAX_WORDS = 65536;
inline constexpr int BIGINT_MAX_BYTES = BIGINT_MAX_WORDS * 4;

// A zero value.
int BigInt_Create(BigInt** value) noexcept;
// Wipes and frees the value and sets *value to null; a null *value is ignored.
void BigInt_Delete(BigInt** value) noexcept;

// Big-endian magnitude bytes; length 0 gives zero. 0 for a negative length or one above
// BIGINT_MAX_BYTES (leading zero bytes count towards it). bytes may be null only with length 0.
int BigInt_FromBytes(BigInt* value, const void* bytes, int length) noexcept;
// An optional leading '-', then one or more hexadecimal digits of either case, nothing else
// (no blanks, no "0x"). 0 for an empty text, a lone '-', any other character or more digits
// than BIGINT_MAX_BYTES * 2. "-0" is zero.
int BigInt_FromHex(BigInt* value, const char* text) noexcept;

// The magnitude as exactly BigInt_NumBytes big-endian bytes (none for zero). 0 when length
// is smaller or the value is negative (a negative value has no byte form here).
int BigInt_ToBytes(const BigInt* value, void* buffer, int length) noexcept;
// The magnitude right-aligned in exactly length bytes, leading zeros in front: the fixed-width
// fields of the key exchange. 0, with the buffer untouched, when it does not fit or the value
// is negative.
int BigInt_ToBytesPadded(const BigInt* value, void* buffer, int length) noexcept;
// Lower-case hexadecimal with '-' in front of a negative value and "0" for zero, NUL-ended.
// 0, with an empty text where room allows, when room is too small. Never for secrets in logs.
int BigInt_ToHex(const BigInt* value, char* text, int room) noexcept;

// Bits and bytes of the magnitude: 0 for zero; bytes = (bits + 7) / 8.
int BigInt_NumBits(const BigInt* value) noexcept;
int BigInt_NumBytes(const BigInt* value) noexcept;

// -1, 0 or 1 as a < b, a == b, a > b, signs included.
int BigInt_Compare(const BigInt* a, const BigInt* b) noexcept;
int BigInt_Copy(BigInt* result, const BigInt* value) noexcept;
int BigInt_SetWord(BigInt* value, uint32_t word) noexcept;
int BigInt_IsZero(const BigInt* value) noexcept;
int BigInt_IsNegative(const BigInt* value) noexcept;

// Signed arithmetic.
int BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b) noexcept;
int BigInt_Sub(BigInt* result, const BigInt* a, const BigInt* b) noexcept;
int BigInt_Mul(BigInt* result, const BigInt* a, const BigInt* b) noexcept;
// Shifts of the magnitude by bits >= 0; the sign stays (a magnitude shifted to zero is zero).
// ShiftRight truncates the magnitude, it does not round towards minus infinity.
int BigInt_ShiftLeft(BigInt* result, const BigInt* value, int bits) noexcept;
int BigInt_ShiftRight(BigInt* result, const BigInt* value, int bits) noexcept;
// a mod m in 0 .. m - 1 for m > 0, also for a negative a (the mathematical residue).
// 0 when m <= 0.
int BigInt_Mod(BigInt* result, const BigInt* a, const BigInt* m) noexcept;

// base^exponent mod modulus in 0 .. modulus - 1.
// - The base is reduced first: a base >= modulus, or a negative base, gives the same result
//   as its residue in 0 .. modulus - 1. So a peer's key of any value up to the size limit is
//   a valid input; whether it is an acceptable key is the caller's check.
// - exponent 0 gives 1 (0 when modulus is 1); 0^0 is 1.
// - 0 (result unchanged) for modulus <= 0 or a negative exponent.
// An odd modulus takes Montgomery multiplication over 64-bit limbs with a fixed window over
// the exponent; an even modulus takes a slower plain path with the same results. Time grows
// with the exponent's bits times the square of the modulus' words; a long base adds one
// division.
int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* modulus) noexcept;
