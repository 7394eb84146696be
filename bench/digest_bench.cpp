// SHA-1, RC4 and CRC-32 throughput against OpenSSL and zlib, measured in the same run.
// Goals on the build machine: SHA-1 (the default implementation) at 0.9 of OpenSSL's speed or
// better, RC4 at 0.8 or better; the portable SHA-1 at 400 MB/s or more.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "ratio.h"
#include "runtime/crc32.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"

namespace {

// 16 KiB is the size of one block of hashing or encryption; kLarge is 1 MiB.
constexpr size_t kSmall = 16384;
constexpr size_t kLarge = 1 << 20;

std::vector<uint8_t>& Data() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kLarge);
        // Each byte comes from its index multiplied by a fixed constant and shifted right by 13.
        // The content is varied and repeatable, with no random generator.
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        return d;
    }();
    return data;
}

// Sha1_UseImplementation switches the implementation for every Sha1 object. It returns false when
// the processor lacks the chosen one, and the benchmark is then reported as skipped.
void Sha1Ours(benchmark::State& state, int implementation, size_t size) {
    if (!Sha1_UseImplementation(implementation)) {
        state.SkipWithError("implementation not available on this processor");
        return;
    }
    const uint8_t* data = Data().data();
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    uint8_t digest[SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        // Reset, Update, Final and GetDigest each iteration time a complete digest of `size`
        // bytes, matching the anchor's Init, Update and Final.
        Sha1_Reset(sha);
        Sha1_Update(sha, data, size);
        Sha1_Final(sha);
        Sha1_GetDigest(sha, digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    Sha1_Delete(&sha);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Sha1OpenSsl(benchmark::State& state, size_t size) {
    // The algorithm is fetched once outside the loop so that provider lookup is not timed.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const uint8_t* data = Data().data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, data, size);
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Rc4Ours(benchmark::State& state) {
    // Both RC4 benchmarks encrypt their own copy of the same first 16 KiB in place, with the key
    // set once before the loop.
    std::vector<uint8_t> buffer(Data().begin(), Data().begin() + kSmall);
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, "0123456789abcdef", 16);
    for (auto _ : state) {
        Rc4_Crypt(rc4, buffer.data(), buffer.size());
        benchmark::ClobberMemory();
    }
    Rc4_Delete(&rc4);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

void Rc4OpenSsl(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (!cipher) {
        state.SkipWithError("OpenSSL has no RC4 (legacy provider missing)");
        return;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // With the context set up once, every EVP_EncryptUpdate continues the same key stream, as
    // repeated Rc4_Crypt calls on one key do.
    EVP_EncryptInit_ex(context, cipher, nullptr, reinterpret_cast<const unsigned char*>("0123456789abcdef"),
                       nullptr);
    std::vector<uint8_t> buffer(Data().begin(), Data().begin() + kSmall);
    int length = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(context, buffer.data(), &length, buffer.data(), static_cast<int>(buffer.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

void Crc32Ours(benchmark::State& state) {
    const uint8_t* data = Data().data();
    for (auto _ : state) benchmark::DoNotOptimize(Crc32_Compute(data, kLarge));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

void Crc32Zlib(benchmark::State& state) {
    const uint8_t* data = Data().data();
    // Starting from 0 gives zlib's plain CRC-32 of the whole buffer, to compare with
    // Crc32_Compute.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data, static_cast<uInt>(kLarge)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

}  // namespace

int main(int argc, char** argv) {
    // RC4 lives in OpenSSL 3's legacy provider; loading it replaces the implicit default.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading "default" explicitly keeps algorithms such as SHA-1 available to EVP_MD_fetch once
    // the legacy provider is loaded.
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    // Recorded before any benchmark runs, because the portable benchmarks switch the global
    // implementation.
    const int initial = Sha1_GetImplementation();
    std::printf("SHA-1 default implementation: %s\n", initial == SHA1_SHA_EXTENSIONS ? "SHA extensions" : "portable");

    benchmark::RegisterBenchmark("SHA1_16K/ours", Sha1Ours, initial, kSmall);
    // int{SHA1_PORTABLE} gives the argument the same type as initial, so both registrations bind
    // the same int parameter of Sha1Ours.
    benchmark::RegisterBenchmark("SHA1_16K/portable", Sha1Ours, int{SHA1_PORTABLE}, kSmall);
    benchmark::RegisterBenchmark("SHA1_16K/openssl", Sha1OpenSsl, kSmall);
    benchmark::RegisterBenchmark("SHA1_1M/ours", Sha1Ours, initial, kLarge);
    benchmark::RegisterBenchmark("SHA1_1M/portable", Sha1Ours, int{SHA1_PORTABLE}, kLarge);
    benchmark::RegisterBenchmark("SHA1_1M/openssl", Sha1OpenSsl, kLarge);
    benchmark::RegisterBenchmark("RC4_16K/ours", Rc4Ours);
    benchmark::RegisterBenchmark("RC4_16K/openssl", Rc4OpenSsl);
    benchmark::RegisterBenchmark("CRC32_1M/ours", Crc32Ours);
    benchmark::RegisterBenchmark("CRC32_1M/zlib", Crc32Zlib);
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"SHA-1 16 KB", "SHA1_16K/ours", "SHA1_16K/openssl", 0.9},
                                          {"SHA-1 1 MB", "SHA1_1M/ours", "SHA1_1M/openssl", 0.9},
                                          {"SHA-1 16 KB portable", "SHA1_16K/portable", "SHA1_16K/openssl"},
                                          {"SHA-1 1 MB portable", "SHA1_1M/portable", "SHA1_1M/openssl"},
                                          {"RC4 16 KB", "RC4_16K/ours", "RC4_16K/openssl", 0.8},
                                          {"CRC-32 1 MB", "CRC32_1M/ours", "CRC32_1M/zlib"},
                                      }});
    // Puts back the implementation that was selected at start, which the portable runs replaced.
    Sha1_UseImplementation(initial);
    // Each provider is unloaded only if its load succeeded.
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (standard) OSSL_PROVIDER_unload(standard);
    return code;
}
