// Key exchange arithmetic: the prime as bytes at compile time, big integers only for the two
// exponentiations, SHA-1 over stack buffers that are wiped after use.
#include "swarm/mse.h"

#include <array>
#include <cstring>

#include "runtime/random.h"
#include "runtime/sha1.h"
#include "swarm/bigint.h"

// Fixes the source tag for this file's CORE_CHECK_POINTER and CORE_ASSERT macros.
static const char* const kCoreSource = "BASE\\mse";

namespace {

// The value of one hex digit, for example 'a' gives 10 and 'F' gives 15. Any other character is
// not rejected, so the prime string must hold only hex digits.
constexpr int HexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

constexpr std::array<uint8_t, MSE_KEY_SIZE> DecodePrime() {
    // sizeof counts the terminating NUL, so 2 * 96 hex digits plus 1 is expected.
    static_assert(sizeof MSE_PRIME_HEX == 2 * MSE_KEY_SIZE + 1, "the prime is 96 bytes");
    std::array<uint8_t, MSE_KEY_SIZE> bytes{};
    // Byte i comes from digits 2i and 2i+1, high nibble first, which keeps the big-endian order of
    // the text.
    for (int i = 0; i < MSE_KEY_SIZE; ++i)
        bytes[i] = static_cast<uint8_t>(HexValue(MSE_PRIME_HEX[2 * i]) * 16 + HexValue(MSE_PRIME_HEX[2 * i + 1]));
    return bytes;
}

// Computed at compile time, so no parsing happens at run time.
constexpr std::array<uint8_t, MSE_KEY_SIZE> kPrime = DecodePrime();

// P - 1, for the upper bound of acceptable keys.
constexpr std::array<uint8_t, MSE_KEY_SIZE> PrimeMinusOne() {
    std::array<uint8_t, MSE_KEY_SIZE> bytes = kPrime;
    for (int i = MSE_KEY_SIZE - 1; i >= 0; --i) {
        // Subtracts one with borrow from the last byte. A nonzero byte is decremented and the loop
        // stops. A zero byte wraps to 0xFF and the borrow moves one byte left, for example ..05 00
        // becomes ..04 FF.
        if (bytes[i]-- != 0) break;
    }
    return bytes;
}

constexpr std::array<uint8_t, MSE_KEY_SIZE> kPrimeMinusOne = PrimeMinusOne();

// base^exponent mod P into out (MSE_KEY_SIZE bytes), the exponent as big-endian bytes.
int PowerModPrime(const BigInt* base, const uint8_t* exponent, int exponentLength, uint8_t* out) {
    BigInt* p = nullptr;
    BigInt* x = nullptr;
    BigInt* y = nullptr;
    // All three are created before any step can fail, so the deletes below always have something
    // to release.
    BigInt_Create(&p);
    BigInt_Create(&x);
    BigInt_Create(&y);
    // The && chain stops at the first failing step and leaves ok at 0. The deletes still run on
    // that path. ToBytesPadded left-fills with zeros to the full 96 bytes.
    const int ok = BigInt_FromBytes(p, kPrime.data(), MSE_KEY_SIZE) &&
                   BigInt_FromBytes(x, exponent, exponentLength) && BigInt_ModExp(y, base, x, p) &&
                   BigInt_ToBytesPadded(y, out, MSE_KEY_SIZE);
    BigInt_Delete(&y);
    BigInt_Delete(&x);
    BigInt_Delete(&p);
    return ok;
}

// HASH(label, first, second) with a four-letter label.
void LabelHash(const char* label, const uint8_t* first, int firstLength, const uint8_t* second, int secondLength,
               uint8_t* hash) {
    // Room for 4 + 96 + 20 = 120 bytes, the largest input any caller passes: the secret followed
    // by the info hash.
    uint8_t input[4 + MSE_KEY_SIZE + MSE_SKEY_SIZE];
    // Copies exactly four label bytes, not the NUL.
    std::memcpy(input, label, 4);
    std::memcpy(input + 4, first, static_cast<size_t>(firstLength));
    // Callers hashing a single value pass a null second pointer with length 0, so the copy is
    // skipped.
    if (secondLength > 0) std::memcpy(input + 4 + firstLength, second, static_cast<size_t>(secondLength));
    const size_t total = 4 + static_cast<size_t>(firstLength) + static_cast<size_t>(secondLength);
    Sha1_Compute(input, total, hash);
    explicit_bzero(input, sizeof input);
}

void KeyCipher(Rc4* cipher, const char* label, const uint8_t* secret, const uint8_t* skey) {
    uint8_t key[MSE_HASH_SIZE];
    LabelHash(label, secret, MSE_KEY_SIZE, skey, MSE_SKEY_SIZE, key);
    // The state is reset before keying so nothing from an earlier use carries over.
    Rc4_Reset(cipher);
    Rc4_SetKey(cipher, key, MSE_HASH_SIZE);
    uint8_t discard[MSE_RC4_DISCARD] = {};
    // Encrypting 1024 zero bytes advances the key stream past the dropped bytes. Their output is
    // unused and wiped.
    Rc4_Crypt(cipher, discard, sizeof discard);
    explicit_bzero(discard, sizeof discard);
    explicit_bzero(key, sizeof key);
}

}  // namespace

void MSE_Prime(uint8_t prime[MSE_KEY_SIZE]) noexcept {
    CORE_CHECK_POINTER(prime);
    std::memcpy(prime, kPrime.data(), MSE_KEY_SIZE);
}

int MSE_PublicKey(const uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], uint8_t publicKey[MSE_KEY_SIZE]) noexcept {
    CORE_CHECK_POINTER(privateKey);
    CORE_CHECK_POINTER(publicKey);
    BigInt* g = nullptr;
    BigInt_Create(&g);
    BigInt_SetWord(g, MSE_GENERATOR);
    const int ok = PowerModPrime(g, privateKey, MSE_PRIVATE_KEY_SIZE, publicKey);
    BigInt_Delete(&g);
    return ok;
}

int MSE_CreateKeys(uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], uint8_t publicKey[MSE_KEY_SIZE]) noexcept {
    CORE_CHECK_POINTER(privateKey);
    CORE_CHECK_POINTER(publicKey);
    static const uint8_t kZero[MSE_PRIVATE_KEY_SIZE] = {};
    // A zero key (chance 2^-160) would give the public key 1, which peers refuse.
    int drawn = 0;
    // Up to four draws. A draw is retried when the random source fails or yields all zeros.
    for (int attempt = 0; attempt < 4 && !drawn; ++attempt) {
        drawn = Random_Secure(privateKey, MSE_PRIVATE_KEY_SIZE) &&
                std::memcmp(privateKey, kZero, MSE_PRIVATE_KEY_SIZE) != 0;
    }
    // On failure both outputs are zeroed, so the caller never holds half a key pair.
    if (!drawn || !MSE_PublicKey(privateKey, publicKey)) {
        explicit_bzero(privateKey, MSE_PRIVATE_KEY_SIZE);
        explicit_bzero(publicKey, MSE_KEY_SIZE);
        return 0;
    }
    return 1;
}

int MSE_CheckPublicKey(const uint8_t peerKey[MSE_KEY_SIZE]) noexcept {
    CORE_CHECK_POINTER(peerKey);
    int high = 0;   // any bit above the lowest
    for (int i = 0; i < MSE_KEY_SIZE - 1; ++i) high |= peerKey[i];
    // All leading bytes zero and the last one 0 or 1 means the key is 0 or 1.
    if (high == 0 && peerKey[MSE_KEY_SIZE - 1] <= 1) return 0;
    // memcmp over equal-length big-endian buffers compares numerically. Below P - 1 means at most
    // P - 2, and a key equal to P - 1 gives 0.
    return std::memcmp(peerKey, kPrimeMinusOne.data(), MSE_KEY_SIZE) < 0;
}

int MSE_SharedSecret(const uint8_t privateKey[MSE_PRIVATE_KEY_SIZE], const uint8_t peerKey[MSE_KEY_SIZE],
                     uint8_t secret[MSE_KEY_SIZE]) noexcept {
    CORE_CHECK_POINTER(privateKey);
    CORE_CHECK_POINTER(secret);
    int ok = MSE_CheckPublicKey(peerKey);
    if (ok) {
        BigInt* y = nullptr;
        BigInt_Create(&y);
        ok = BigInt_FromBytes(y, peerKey, MSE_KEY_SIZE) &&
             PowerModPrime(y, privateKey, MSE_PRIVATE_KEY_SIZE, secret);
        BigInt_Delete(&y);
    }
    // Wiped both on refusal and on a failed exponentiation.
    if (!ok) explicit_bzero(secret, MSE_KEY_SIZE);
    return ok;
}

int MSE_DeriveKeys(const uint8_t secret[MSE_KEY_SIZE], const uint8_t skey[MSE_SKEY_SIZE], int initiator,
                   Rc4* send, Rc4* receive) noexcept {
    CORE_CHECK_POINTER(secret);
    CORE_CHECK_POINTER(skey);
    // Keying one shared state twice would leave only the second key in it.
    CORE_ASSERT(send != receive, "MSE send and receive ciphers are one state\n");
    KeyCipher(send, initiator ? "keyA" : "keyB", secret, skey);
    KeyCipher(receive, initiator ? "keyB" : "keyA", secret, skey);
    return 1;
}

void MSE_Req1Hash(const uint8_t secret[MSE_KEY_SIZE], uint8_t hash[MSE_HASH_SIZE]) noexcept {
    CORE_CHECK_POINTER(secret);
    CORE_CHECK_POINTER(hash);
    LabelHash("req1", secret, MSE_KEY_SIZE, nullptr, 0, hash);
}

void MSE_Req23Hash(const uint8_t skey[MSE_SKEY_SIZE], const uint8_t secret[MSE_KEY_SIZE],
                   uint8_t hash[MSE_HASH_SIZE]) noexcept {
    CORE_CHECK_POINTER(skey);
    CORE_CHECK_POINTER(secret);
    CORE_CHECK_POINTER(hash);
    uint8_t req3[MSE_HASH_SIZE];
    LabelHash("req2", skey, MSE_SKEY_SIZE, nullptr, 0, hash);
    LabelHash("req3", secret, MSE_KEY_SIZE, nullptr, 0, req3);
    // The two hashes are combined byte by byte into hash. The req3 temporary is then wiped.
    for (int i = 0; i < MSE_HASH_SIZE; ++i) hash[i] ^= req3[i];
    explicit_bzero(req3, sizeof req3);
}

int MSE_FindSync(const uint8_t* buffer, size_t length, const uint8_t* pattern, size_t patternLength, size_t window,
                 int* found, size_t* offset) noexcept {
    CORE_CHECK_POINTER(pattern);
    CORE_CHECK_POINTER(found);
    CORE_CHECK_POINTER(offset);
    CORE_ASSERT(patternLength >= 1, "MSE sync pattern of %zu bytes\n", patternLength);
    // With nothing received the buffer may be null, since the loop below reads no bytes.
    if (length > 0) CORE_CHECK_POINTER(buffer);
    *found = 0;
    *offset = 0;
    // Starts whose pattern lies whole within what was received.
    const size_t complete = length >= patternLength ? length - patternLength + 1 : 0;
    // Example: length 10 with an 8-byte pattern gives complete 3, so starts 0, 1 and 2 are tried,
    // well under window.
    const size_t last = complete < window ? complete : window;
    for (size_t i = 0; i < last; ++i) {
        // The first-byte test skips the memcmp at most offsets.
        if (buffer[i] == pattern[0] && std::memcmp(buffer + i, pattern, patternLength) == 0) {
            *found = 1;
            *offset = i;
            return 1;
        }
    }
    // 1 (wait for more) while some start below window is not yet complete. 0 once every start up
    // to window has been checked.
    return complete < window;
}
