// 16 KB slice writes and reads through the block cache (and the storage behind it) against raw
// pwrite/pread loops on the same file, in the same run.
//   Write/sequential: slices in file order; the cache's run is flushed and closed in the timing.
//   Write/peer:       slices of each 4 MiB piece in a shuffled order, pieces in order (as peers
//                     deliver them); the anchor writes the same order with pwrite.
//   Read/sequential:  slices in file order with the piece length known (block fills from the
//                     file, which sits in the page cache).
//   Read/hot:         slices of a range that fits the cache, read again (a seeding peer's
//                     repeated requests): hits against pread from the page cache.
// Size: TORVA_BENCH_MB (default 256); cache: TORVA_BENCH_CACHE_MB (default 64); folder:
// TORVA_BENCH_DIR (default the current one). Prints ours/anchor wall-time ratios at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "content/cache.h"
#include "content/storage.h"
#include "ratio.h"

namespace {

using benchfiles::kSlice;
using benchfiles::Slice;
constexpr int64_t kPiece = 4 << 20;

int64_t TotalBytes() { return benchfiles::Megabytes("TORVA_BENCH_MB", 256) / kPiece * kPiece; }
int64_t CacheBytes() { return benchfiles::Megabytes("TORVA_BENCH_CACHE_MB", 64); }

std::string DataPath() { return benchfiles::BenchPath("cache_bench.data"); }

// Slice offsets: in order, or shuffled within each piece.
const std::vector<int64_t>& Order(bool peer) {
    static std::vector<int64_t> sequential, shuffled;
    std::vector<int64_t>& order = peer ? shuffled : sequential;
    if (order.empty()) {
        for (int64_t at = 0; at < TotalBytes(); at += kSlice) order.push_back(at);
        if (peer) {
            std::mt19937 random(42);
            const int64_t perPiece = kPiece / kSlice;
            for (size_t start = 0; start < order.size(); start += perPiece) {
                std::shuffle(order.begin() + start, order.begin() + start + perPiece, random);
            }
        }
    }
    return order;
}

// The file at full size, written once outside any timing (and put in the page cache).
void EnsureData() { benchfiles::EnsureData(DataPath(), TotalBytes()); }

struct Engine {
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Engine() {
        Storage_Create(&storage);
        Storage_AddFolder(storage, benchfiles::BenchDir().c_str());
        Cache_Create(&cache);
        Cache_SetStorage(cache, storage);
        Cache_SetBufferSize(cache, CacheBytes());
        Cache_SetFileInfo(cache, DataPath().c_str(), TotalBytes(), static_cast<int>(kPiece));
    }
    ~Engine() {
        Cache_Delete(&cache);
        Storage_Delete(&storage);
    }
};

// Every block of the buffer used once (a pass of reads over the cache's size), then released.
void Warm(Engine& engine) {
    std::vector<char> buffer(kSlice);
    const std::string path = DataPath();
    for (int64_t at = 0; at < std::min(TotalBytes(), CacheBytes()); at += kSlice) {
        Cache_Read(engine.cache, path.c_str(), at, buffer.data(), kSlice);
    }
    Cache_CloseFile(engine.cache, path.c_str());
    Cache_SetFileInfo(engine.cache, path.c_str(), TotalBytes(), static_cast<int>(kPiece));
}

void Finish(benchmark::State& state, int64_t bytes) { state.SetBytesProcessed(state.iterations() * bytes); }

void CacheWrite(benchmark::State& state, bool peer) {
    EnsureData();
    const std::vector<int64_t>& order = Order(peer);
    // Made once, as the Manager does: the buffer's pages are touched before the timing.
    Engine engine;
    const std::string path = DataPath();
    const char* name = path.c_str();
    Warm(engine);
    for (auto _ : state) {
        for (int64_t at : order) {
            if (!Cache_Write(engine.cache, name, at, Slice().data(), kSlice)) {
                state.SkipWithError("Cache_Write");
                break;
            }
        }
        // Everything reaches the file inside the timing.
        if (!Cache_CloseFile(engine.cache, name)) state.SkipWithError("Cache_CloseFile");
        Storage_Close(engine.storage, name, 0);
        Cache_SetFileInfo(engine.cache, name, TotalBytes(), static_cast<int>(kPiece));
    }
    Finish(state, TotalBytes());
}

void RawWrite(benchmark::State& state, bool peer) {
    EnsureData();
    const std::vector<int64_t>& order = Order(peer);
    for (auto _ : state) {
        const int fd = open(DataPath().c_str(), O_RDWR | O_CLOEXEC);
        for (int64_t at : order) {
            if (pwrite(fd, Slice().data(), kSlice, at) != kSlice) {
                state.SkipWithError("pwrite");
                break;
            }
        }
        close(fd);
    }
    Finish(state, TotalBytes());
}

// hot: the first half of the cache's size, read once before the timing and then repeatedly.
int64_t ReadBytes(bool hot) { return hot ? std::min(TotalBytes(), CacheBytes() / 2) : TotalBytes(); }

void CacheRead(benchmark::State& state, bool hot) {
    EnsureData();
    std::vector<char> buffer(kSlice);
    const int64_t bytes = ReadBytes(hot);
    Engine engine;
    const std::string path = DataPath();
    const char* name = path.c_str();
    Warm(engine);
    if (hot) {
        for (int64_t at = 0; at < bytes; at += kSlice) Cache_Read(engine.cache, name, at, buffer.data(), kSlice);
    }
    for (auto _ : state) {
        for (int64_t at = 0; at < bytes; at += kSlice) {
            if (!Cache_Read(engine.cache, name, at, buffer.data(), kSlice)) {
                state.SkipWithError("Cache_Read");
                break;
            }
        }
        if (!hot) {
            // Cold again for the next pass.
            Cache_CloseFile(engine.cache, name);
            Cache_SetFileInfo(engine.cache, name, TotalBytes(), static_cast<int>(kPiece));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    CacheStats stats{};
    Cache_GetStats(engine.cache, &stats);
    const int64_t lookups = stats.hits + stats.misses;
    state.counters["hit_rate"] = static_cast<double>(stats.hits) / static_cast<double>(lookups > 0 ? lookups : 1);
    Finish(state, bytes);
}

void RawRead(benchmark::State& state, bool hot) {
    EnsureData();
    std::vector<char> buffer(kSlice);
    const int64_t bytes = ReadBytes(hot);
    for (auto _ : state) {
        const int fd = open(DataPath().c_str(), O_RDONLY | O_CLOEXEC);
        for (int64_t at = 0; at < bytes; at += kSlice) {
            if (pread(fd, buffer.data(), kSlice, at) != kSlice) {
                state.SkipWithError("pread");
                break;
            }
        }
        close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    Finish(state, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const auto add = [](const char* name, auto body, int iterations) {
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
    };
    // Anchor and ours alternate, so that the disk's state changes evenly between them.
    add("Write/sequential/pwrite", [](benchmark::State& s) { RawWrite(s, false); }, 3);
    add("Write/sequential/cache", [](benchmark::State& s) { CacheWrite(s, false); }, 3);
    add("Write/peer/pwrite", [](benchmark::State& s) { RawWrite(s, true); }, 3);
    add("Write/peer/cache", [](benchmark::State& s) { CacheWrite(s, true); }, 3);
    add("Read/sequential/pread", [](benchmark::State& s) { RawRead(s, false); }, 3);
    add("Read/sequential/cache", [](benchmark::State& s) { CacheRead(s, false); }, 3);
    add("Read/hot/pread", [](benchmark::State& s) { RawRead(s, true); }, 20);
    add("Read/hot/cache", [](benchmark::State& s) { CacheRead(s, true); }, 20);
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kRealTime,
                                      {
                                          {"sequential write vs pwrite", "Write/sequential/cache", "Write/sequential/pwrite"},
                                          {"peer-order write vs pwrite", "Write/peer/cache", "Write/peer/pwrite"},
                                          {"sequential read vs pread", "Read/sequential/cache", "Read/sequential/pread"},
                                          {"hot read vs pread", "Read/hot/cache", "Read/hot/pread"},
                                      }});
    unlink(DataPath().c_str());
    return code;
}
