// The arithmetic and key derivation of the obfuscated handshake (Diffie-Hellman over the
// 768-bit prime below with generator 2, RC4 keyed from the shared secret and the info hash),
// without sockets or connection states: the peer connection drives the steps and owns the
// buffers, these functions compute what goes on the wire and what is expected back.
//
// A is the side that connected, B the side that accepted. All multi-byte numbers are
// big-endian; keys and the shared secret are always exactly MSE_KEY_SIZE bytes with leading
// zeros. Nothing here logs: private keys, the shared secret and the RC4 keys are secrets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core.h"
#include "runtime/rc4.h"

// The 768-bit MODP group prime of RFC 2409 (the first Oakley group), and its generator.
inline constexpr char MSE_PRIME_HEX[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
inline constexpr uint32_t MSE_GENERATOR = 2;

inline constexpr int MSE_KEY_SIZE = 96;          // public keys and the shared secret
inline constexpr int MSE_PRIVATE_KEY_SIZE = 20;  // 160 bits
inline constexpr int MSE_HASH_SIZE = 20;         // SHA-1: req1, req2 ^ req3, the RC4 keys
inline constexpr int MSE_SKEY_SIZE = 20;         // the info hash
inline constexpr int MSE_VC_SIZE = 8;            // eight zero bytes, sent encrypted
inline constexpr int MSE_RC4_DISCARD = 1024;     // key stream bytes dropped after keying
inline constexpr int MSE_MAX_PAD = 512;          // PadA, PadB, PadC, PadD: 0 .. 512 bytes
// Sync windows: the first offset in the buffer (after the peer's public key was consumed) at
// which the pattern may no longer start. Both are wider than the largest pad, so a peer that
// pads fully is always found; a stream that reaches the end of the window without the pattern
// cannot be a key exchange.
inline constexpr int MSE_REQ1_WINDOW = 608;      // HASH("req1", S), sought by B
inline constexpr int MSE_VC_WINDOW = 532;        // ENCRYPT(VC), sought by A

// The prime as MSE_KEY_SIZE bytes.
void MSE_Prime(uint8_t prime[MSE_KEY_SIZE]) noexcept;

// A fresh key pair: a private key of MSE_PRIVATE_KEY_SIZE bytes from the kernel's random
// source (never zero) and its public key 2^X mod P as MSE_KEY_SIZE bytes. 0, with both
// buffers wiped, when the random source fails.
int MSE_CreateKeys(uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], uint8_t publicKey[MSE_KEY_SIZE]) noexcept;
// The public key of a given private key (MSE_PRIVATE_KEY_SIZE bytes, big-endian).
int MSE_PublicKey(const uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], uint8_t publicKey[MSE_KEY_SIZE]) noexcept;

// 1 when a peer's public key (MSE_KEY_SIZE bytes as received) is acceptable: 2 <= Y <= P - 2.
// 0, 1 and P - 1 would make the shared secret 0 or +-1 whatever our private key is, and P
// or more is no residue at all; no honest peer sends any of them.
int MSE_CheckPublicKey(const uint8_t peerKey[MSE_KEY_SIZE]) noexcept;
// S = Y^X mod P as MSE_KEY_SIZE bytes, for any received bytes. 0, with the secret wiped, when
// MSE_CheckPublicKey refuses the key.
int MSE_SharedSecret(const uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], const uint8_t peerKey[MSE_KEY_SIZE],
                     uint8_t secret[MSE_KEY_SIZE]) noexcept;

// The two RC4 states of one side: keyA = HASH("keyA", S, SKEY) encrypts what A sends (B
// decrypts with it), keyB = HASH("keyB", S, SKEY) what B sends. With initiator 1 (side A)
// send gets keyA and receive keyB; with 0 (side B) the other way round. Each state is reset,
// keyed, and has the first MSE_RC4_DISCARD bytes of its key stream dropped. skey is the info
// hash (MSE_SKEY_SIZE bytes).
int MSE_DeriveKeys(const uint8_t secret[MSE_KEY_SIZE], const uint8_t skey[MSE_SKEY_SIZE], int initiator,
                   Rc4* send, Rc4* receive) noexcept;

// HASH("req1", S): sent by A after PadA, sought by B.
void MSE_Req1Hash(const uint8_t secret[MSE_KEY_SIZE], uint8_t hash[MSE_HASH_SIZE]) noexcept;
// HASH("req2", SKEY) xor HASH("req3", S): tells B which torrent A wants.
void MSE_Req23Hash(const uint8_t skey[MSE_SKEY_SIZE], const uint8_t secret[MSE_KEY_SIZE],
                   uint8_t hash[MSE_HASH_SIZE]) noexcept;

// Looks for pattern (patternLength >= 1 bytes) in the first `length` received bytes at the
// start offsets 0 .. window - 1, reading nothing at or beyond `length`:
// - found: 1 with *found = 1 and *offset = the first start where it lies whole;
// - not yet: 1 with *found = 0 while a start below window could still be completed by more
//   bytes (the caller waits);
// - never: 0 when every start below window has been seen whole without a match, so the
//   exchange has failed (the pattern at window or later is no better than none).
// Use MSE_REQ1_WINDOW with the req1 hash and MSE_VC_WINDOW with the encrypted VC.
int MSE_FindSync(const uint8_t* buffer, size_t length, const uint8_t* pattern, size_t patternLength, size_t window,
                 int* found, size_t* offset) noexcept;
