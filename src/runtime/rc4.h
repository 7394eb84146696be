// RC4 stream cipher for the obfuscated peer stream. A state belongs to one connection
// direction and one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core.h"

inline constexpr int RC4_MAX_KEY = 255;

struct Rc4;
extern const char Rc4Class[];

// A state with the identity permutation and both indices 0.
int Rc4_Create(Rc4** rc4) noexcept;
// Frees the state (wiping it first) and sets *rc4 to null; a null *rc4 is ignored.
void Rc4_Delete(Rc4** rc4) noexcept;
// Back to the identity permutation and indices 0.
void Rc4_Reset(Rc4* rc4) noexcept;
// Runs the key schedule over the current permutation (callers reset first) and sets both
// indices to 0. A key of more than 255 bytes aborts with "Key length too long (%d > %d)\n";
// an empty key is a misuse and ends the process.
void Rc4_SetKey(Rc4* rc4, const void* key, int length) noexcept;
// Encrypts or decrypts length bytes in place, continuing the key stream.
void Rc4_Crypt(Rc4* rc4, void* buffer, size_t length) noexcept;
