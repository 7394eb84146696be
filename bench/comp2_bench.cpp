// Comp2 decode and encode of a 10 MiB skin-like corpus (settings text, bitmap rows with runs
// and gradients, some incompressible image data) against zlib's inflate and deflate at
// level 9, measured in the same run. Goals: decode at 0.1 of inflate's speed or better,
// encode at 0.25 of deflate -9's or better. Speeds count uncompressed bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "skin/comp2.h"

namespace {

// 10 MiB, and also the exact output size DecodeOurs gives the decoder.
constexpr size_t kCorpus = size_t{10} << 20;

const std::vector<uint8_t>& Corpus() {
    // Built once with seed 42. Each chunk's kind comes from rng() % 10: 0 to 2 give a text line, 3
    // to 8 give a bitmap row, 9 gives 2048 random bytes.
    static const std::vector<uint8_t> corpus = [] {
        std::vector<uint8_t> c;
        c.reserve(kCorpus);
        std::mt19937 rng(42);
        while (c.size() < kCorpus) {
            const unsigned kind = rng() % 10;
            if (kind < 3) {   // settings text
                // The button, image, position and size values vary while the rest of the line
                // repeats, which gives an encoder long matches with small differences.
                const std::string line = "  <Control ID=\"Button" + std::to_string(rng() % 64) + "\" Type=\"Button\" Image=\"images\\btn" +
                                         std::to_string(rng() % 12) + ".bmp\" Position=\"" + std::to_string(rng() % 640) +
                                         "," + std::to_string(rng() % 480) + "\" Contents=\"Transfer.Speed\"/>\r\n";
                c.insert(c.end(), line.begin(), line.end());
            } else if (kind < 9) {   // a 32-bit bitmap row: a gradient with flat stretches
                // The row is 128 to 639 pixels of 4 bytes each. Blue stays fixed, red rises now
                // and then, green falls now and then, and alpha is always 0xFF.
                const int width = 128 + static_cast<int>(rng() % 512);
                uint8_t r = static_cast<uint8_t>(rng()), g = static_cast<uint8_t>(rng()), b = static_cast<uint8_t>(rng());
                for (int x = 0; x < width; ++x) {
                    if (rng() % 16 == 0) ++r;
                    if (rng() % 24 == 0) --g;
                    c.insert(c.end(), {b, g, r, 0xFF});
                }
            } else {   // compressed image data: no redundancy
                for (int i = 0; i < 2048; ++i) c.push_back(static_cast<uint8_t>(rng()));
            }
        }
        // The last chunk overshoots the size, so the corpus is cut back to exactly kCorpus bytes.
        c.resize(kCorpus);
        return c;
    }();
    return corpus;
}

// Compressed once outside any timing, so the decode benchmarks time only decoding.
const std::vector<uint8_t>& Comp2Packed() {
    static const std::vector<uint8_t> packed = [] {
        std::vector<uint8_t> p;
        Comp2_Compress(Corpus().data(), Corpus().size(), &p);
        return p;
    }();
    return packed;
}

const std::vector<uint8_t>& ZlibPacked() {
    static const std::vector<uint8_t> packed = [] {
        // compressBound gives a capacity that compress2 cannot exceed. compress2 then overwrites
        // length with the real size, and resize trims to it.
        uLongf length = compressBound(Corpus().size());
        std::vector<uint8_t> p(length);
        compress2(p.data(), &length, Corpus().data(), Corpus().size(), 9);
        p.resize(length);
        return p;
    }();
    return packed;
}

void EncodeOurs(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        Comp2_Compress(Corpus().data(), Corpus().size(), &out);
        benchmark::DoNotOptimize(out.data());
    }
    // The counter is compressed size over original size from the last iteration; lower is better.
    state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(Corpus().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpus));
}

void EncodeZlib(benchmark::State& state) {
    std::vector<uint8_t> out(compressBound(kCorpus));
    uLongf length = 0;
    for (auto _ : state) {
        // compress2 reads length as the capacity and overwrites it, so it must be reset before
        // each call.
        length = out.size();
        compress2(out.data(), &length, Corpus().data(), Corpus().size(), 9);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = static_cast<double>(length) / static_cast<double>(kCorpus);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpus));
}

void DecodeOurs(benchmark::State& state) {
    Comp2State* codec = nullptr;
    Comp2_CreateState(&codec);
    // The output capacity is exactly the corpus size passed as the expected length.
    std::vector<uint8_t> out(kCorpus);
    const std::vector<uint8_t>& packed = Comp2Packed();
    for (auto _ : state) {
        if (!Comp2_Decompress(codec, packed.data(), static_cast<int64_t>(packed.size()), out.data(),
                              static_cast<uint32_t>(kCorpus))) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The check runs after the timing, so a fast but wrong decoder shows up as an error rather
    // than as a good ratio.
    if (out != Corpus()) state.SkipWithError("decoded bytes differ");
    Comp2_DeleteState(&codec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpus));
}

void DecodeZlib(benchmark::State& state) {
    std::vector<uint8_t> out(kCorpus);
    const std::vector<uint8_t>& packed = ZlibPacked();
    for (auto _ : state) {
        // Reset each time because uncompress also treats length as capacity in and size out.
        uLongf length = out.size();
        uncompress(out.data(), &length, packed.data(), packed.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpus));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Comp2Encode/ours", EncodeOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Comp2Encode/zlib9", EncodeZlib)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Comp2Decode/ours", DecodeOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Comp2Decode/zlib", DecodeZlib)->Unit(benchmark::kMillisecond);
    // Ratios compare bytes per second, so a larger value is better and the 0.25 and 0.1 on the two
    // rows are the minimum goals.
    return benchratio::Run(argc, argv,
                           {benchratio::Measure::kBytesPerSecond,
                            {
                                {"Comp2 encode 10 MiB vs deflate -9", "Comp2Encode/ours", "Comp2Encode/zlib9", 0.25},
                                {"Comp2 decode 10 MiB vs inflate", "Comp2Decode/ours", "Comp2Decode/zlib", 0.1},
                            }});
}
