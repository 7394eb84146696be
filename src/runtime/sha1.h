// SHA-1 (FIPS 180-1): piece hashes, the info hash, DHT identifiers and the key exchange.
//
// Every piece is hashed when it completes and every existing byte when a download resumes,
// so the compression function has two implementations chosen once at start-up: the x86 SHA
// extensions where the processor has them, and portable C everywhere else. Both give the
// same digests; Sha1_UseImplementation lets tests and benchmarks pick one.
//
// A context belongs to one thread at a time. Its user runs Reset, Update (any number of
// times), Final, GetDigest in that order; Sha1_Compute does all of it for one buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core.h"

inline constexpr int SHA1_DIGEST_SIZE = 20;
inline constexpr int SHA1_BLOCK_SIZE = 64;

struct Sha1;
extern const char Sha1Class[];

// A context, already reset.
int Sha1_Create(Sha1** sha) noexcept;
// Frees the context and sets *sha to null; a null *sha is ignored.
void Sha1_Delete(Sha1** sha) noexcept;
// Starts a new digest.
void Sha1_Reset(Sha1* sha) noexcept;
// Adds count bytes (a null pointer only with count 0). Adding after Sha1_Final without a
// reset is a misuse and ends the process.
void Sha1_Update(Sha1* sha, const void* bytes, size_t count) noexcept;
// Completes the digest; a second call keeps the first result.
void Sha1_Final(Sha1* sha) noexcept;
// The 20 digest bytes into destination. Before Sha1_Final: "SHA1 must be generated
// first!\n" on the debug output and 0; a room below 20: 0.
int Sha1_GetDigest(Sha1* sha, void* destination, int room) noexcept;

// One buffer in one call, without a context.
void Sha1_Compute(const void* bytes, size_t count, uint8_t digest[SHA1_DIGEST_SIZE]) noexcept;

// --- Implementations (for tests and benchmarks) ---------------------------------------
enum { SHA1_PORTABLE = 0, SHA1_SHA_EXTENSIONS = 1 };
// 1 when this processor can run the implementation.
int Sha1_HasImplementation(int which) noexcept;
// Makes every later digest use the implementation; 0 (and no change) when this processor
// cannot run it. The default is the fastest available.
int Sha1_UseImplementation(int which) noexcept;
int Sha1_GetImplementation() noexcept;
