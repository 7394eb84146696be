// Bit field operations against plain code measured in the same run: Get and Set against an
// inline byte access with the same layout, Recount and Combine against a std::popcount word
// loop over the same number of bits. The table at the end prints ours/anchor on CPU time,
// which stays steady on a shared machine.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "runtime/bitfield.h"

namespace {

constexpr int kAccessBits = 100000;
// The mask i & (kIndices - 1) relies on this being a power of two; after index 4095 it wraps back
// to 0.
constexpr int kIndices = 4096;  // a power of two, cycled through

// Seed 99 is fixed, so ours and the anchor visit the same indices, each in the range 0 to bits -
// 1.
std::vector<int> RandomIndices(int bits) {
    std::mt19937 rng(99);
    std::vector<int> out(kIndices);
    for (int& i : out) i = static_cast<int>(rng() % static_cast<unsigned>(bits));
    return out;
}

// Allocates (bits + 7) / 8 bytes and clears the unused low bits of the last byte. For bits = 13
// that is 2 bytes and a mask of 0xFF << 3 = 0xF8, which keeps the top five bits.
std::vector<unsigned char> RandomBytes(int bits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(static_cast<size_t>((bits + 7) / 8));
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    if (bits % 8) out.back() &= static_cast<unsigned char>(0xFF << (8 - bits % 8));
    return out;
}

// The size is set before the bytes are loaded. The caller owns the field and must BitField_Delete
// it.
BitField* MakeField(int bits, unsigned seed) {
    BitField* f = nullptr;
    BitField_Create(&f);
    BitField_SetSize(f, bits);
    const auto bytes = RandomBytes(bits, seed);
    BitField_SetBytes(f, bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

void OursGet(benchmark::State& state) {
    BitField* f = MakeField(kAccessBits, 1);
    const auto idx = RandomIndices(kAccessBits);
    unsigned i = 0;
    int sum = 0;
    // Summing the bits gives the loop a result that DoNotOptimize can keep alive.
    for (auto _ : state) sum += BitField_Get(f, idx[i++ & (kIndices - 1)]);
    benchmark::DoNotOptimize(sum);
    BitField_Delete(&f);
}

void PlainGet(benchmark::State& state) {
    auto bytes = RandomBytes(kAccessBits, 1);
    const auto idx = RandomIndices(kAccessBits);
    unsigned i = 0;
    int sum = 0;
    for (auto _ : state) {
        const int k = idx[i++ & (kIndices - 1)];
        // This stops the compiler from hoisting the byte loads out of the loop, since ours calls
        // into a separate function each time.
        benchmark::DoNotOptimize(bytes.data());
        // Bits are numbered from the most significant bit of each byte. For k = 10 the code reads
        // byte 1 shifted right by 5, that is mask 0x20.
        sum += (bytes[static_cast<size_t>(k) >> 3] >> (7 - (k & 7))) & 1;
    }
    benchmark::DoNotOptimize(sum);
}

// Set keeps the count, so the anchor keeps one as well.
void OursSet(benchmark::State& state) {
    BitField* f = MakeField(kAccessBits, 1);
    const auto idx = RandomIndices(kAccessBits);
    unsigned i = 0;
    for (auto _ : state) {
        const int k = idx[i++ & (kIndices - 1)];
        // i has already been incremented, so odd values set and even values clear; the field keeps
        // changing instead of filling up.
        if (i & 1) BitField_Set(f, k);
        else BitField_Clear(f, k);
    }
    benchmark::DoNotOptimize(BitField_GetCount(f));
    BitField_Delete(&f);
}

void PlainSet(benchmark::State& state) {
    auto bytes = RandomBytes(kAccessBits, 1);
    const auto idx = RandomIndices(kAccessBits);
    unsigned i = 0;
    // Mirrors the count that Set and Clear keep: add one only when a clear bit is set, subtract
    // one only when a set bit is cleared.
    int count = 0;
    for (auto _ : state) {
        const int k = idx[i++ & (kIndices - 1)];
        unsigned char& b = bytes[static_cast<size_t>(k) >> 3];
        const unsigned char m = static_cast<unsigned char>(0x80u >> (k & 7));
        if (i & 1) {
            count += (b & m) ? 0 : 1;
            b |= m;
        } else {
            count -= (b & m) ? 1 : 0;
            b &= static_cast<unsigned char>(~m);
        }
        // Forces each byte store to memory, as the call into BitField_Set or BitField_Clear would.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(count);
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets these two functions use the popcnt instruction without enabling it for
// the whole build. On other architectures the macro is empty.
#define ANCHOR_POPCNT __attribute__((target("popcnt")))
#else
#define ANCHOR_POPCNT
#endif

// The anchors: the plain word loops with the popcnt instruction, as a compiler makes them
// for a machine that has it.
ANCHOR_POPCNT int64_t AnchorCount(const uint64_t* w, size_t n) {
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += std::popcount(w[i]);
    return total;
}

ANCHOR_POPCNT int64_t AnchorCombine(uint64_t* a, const uint64_t* b, size_t n) {
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        // Each word is ORed and then counted in the same pass, one OR and one count per word, as
        // BitField_Combine is followed by GetCount in the ours loop.
        a[i] |= b[i];
        total += std::popcount(a[i]);
    }
    return total;
}

// The bytes are packed into 64-bit words with a zeroed tail. 100000 bits give 12500 bytes and 1563
// words, so the last 4 bytes stay zero. The byte order inside a word does not change a count.
std::vector<uint64_t> Words(int bits, unsigned seed) {
    const auto bytes = RandomBytes(bits, seed);
    std::vector<uint64_t> w((bytes.size() + 7) / 8, 0);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
}

void OursRecount(benchmark::State& state) {
    // Seed 2 is shared with AnchorRecount, so both count the same bits.
    BitField* f = MakeField(static_cast<int>(state.range(0)), 2);
    for (auto _ : state) {
        BitField_Recount(f);
        benchmark::DoNotOptimize(BitField_GetCount(f));
    }
    BitField_Delete(&f);
}

void AnchorRecount(benchmark::State& state) {
    auto w = Words(static_cast<int>(state.range(0)), 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.data());
        benchmark::DoNotOptimize(AnchorCount(w.data(), w.size()));
    }
}

void OursCombine(benchmark::State& state) {
    // Seeds 3 and 4 match AnchorCombineRun. Both sides OR into the same target every iteration, so
    // after the first pass the target holds the union and the work per pass stays equal.
    BitField* f = MakeField(static_cast<int>(state.range(0)), 3);
    BitField* g = MakeField(static_cast<int>(state.range(0)), 4);
    for (auto _ : state) {
        BitField_Combine(f, g);
        benchmark::DoNotOptimize(BitField_GetCount(f));
    }
    BitField_Delete(&f);
    BitField_Delete(&g);
}

void AnchorCombineRun(benchmark::State& state) {
    auto a = Words(static_cast<int>(state.range(0)), 3);
    auto b = Words(static_cast<int>(state.range(0)), 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(AnchorCombine(a.data(), b.data(), a.size()));
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The pairs are filled while the benchmarks are registered, so each row names the benchmark
    // registered just above it.
    benchratio::Table table{benchratio::Measure::kCpuTime, {}};
    auto& pairs = table.pairs;
    benchmark::RegisterBenchmark("Get/ours", OursGet);
    benchmark::RegisterBenchmark("Get/bytes", PlainGet);
    pairs.push_back({"Get", "Get/ours", "Get/bytes"});
    benchmark::RegisterBenchmark("Set/ours", OursSet);
    benchmark::RegisterBenchmark("Set/bytes", PlainSet);
    pairs.push_back({"Set+Clear", "Set/ours", "Set/bytes"});
    // Arg appends the size to the benchmark name, as in "Recount/ours/100000", which is why the
    // pair names add "/" + n.
    for (int64_t bits : {100000, 1000000}) {
        const std::string n = std::to_string(bits);
        benchmark::RegisterBenchmark("Recount/ours", OursRecount)->Arg(bits);
        benchmark::RegisterBenchmark("Recount/popcount", AnchorRecount)->Arg(bits);
        pairs.push_back({"Recount " + n, "Recount/ours/" + n, "Recount/popcount/" + n});
        benchmark::RegisterBenchmark("Combine/ours", OursCombine)->Arg(bits);
        benchmark::RegisterBenchmark("Combine/popcount", AnchorCombineRun)->Arg(bits);
        pairs.push_back({"Combine " + n, "Combine/ours/" + n, "Combine/popcount/" + n});
    }
    return benchratio::Run(argc, argv, std::move(table));
}
