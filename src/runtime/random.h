// Pseudo-random numbers, and secret random bytes.
//
// Random is an R250 generator: fast, deterministic from its seed, and linear over GF(2), so
// about 250 outputs reveal its whole state. Use it where both ends must draw the same
// sequence (hole punching) or where predictability does no harm (choking order, picking).
// Anything a peer must not guess (key-exchange private keys, DHT secrets and tokens) comes
// from Random_Secure, never from Random and never from the clock.
//
// The sequence is part of the hole-punching protocol; the other ends (our traverse server)
// implement exactly this:
//   congruential step   x = x * 69069 + 1 (mod 2^32); the step's 16-bit output is x >> 16
//   seeding             x starts at the seed; for each of the 250 words, in order, two
//                       steps: word = (first output << 16) | second output
//   independence        then for k = 0..31: word[7k + 3] &= ~0u >> k (bits above bit 31 - k
//                       cleared), then |= 1u << (31 - k); this triangle keeps the table of
//                       full rank, so it is never all zero and the period is full
//   default state       the state that Random_Seed(RANDOM_DEFAULT_SEED) gives
//   step                value = word[p] ^= word[(p + 103) % 250]; p = (p + 1) % 250;
//                       p starts at 0 after every seeding
// A generator belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core.h"

inline constexpr int RANDOM_WORDS = 250;
inline constexpr int RANDOM_LAG = 103;
inline constexpr uint32_t RANDOM_LCG_MULTIPLIER = 69069u;
inline constexpr uint32_t RANDOM_LCG_INCREMENT = 1u;
inline constexpr uint32_t RANDOM_DEFAULT_SEED = 0x7A3D1B59u;

struct Random;
extern const char RandomClass[];

// A generator in the fixed default state.
int Random_Create(Random** random) noexcept;
void Random_Delete(Random** random) noexcept;
// Derives a new state from the value, as described above.
void Random_Seed(Random* random, uint32_t seed) noexcept;
// A state drawn whole from the kernel's random source (all 250 words, not a 32-bit seed), for
// generators whose order an observer should not predict. 0, with the state unchanged, when
// the source fails.
int Random_SeedSecure(Random* random) noexcept;
// The next value.
uint32_t Random_Next(Random* random) noexcept;

// count bytes from the kernel's random source (getrandom(2), /dev/urandom where the call is
// missing). 1 when every byte was filled; 0 otherwise, never a weaker substitute.
int Random_Secure(void* bytes, size_t count) noexcept;
