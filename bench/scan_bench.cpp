// The verification scan of a single-file torrent with its file in the page cache, against
// `openssl sha1` of the same file in the same run. Goal: 0.85 of openssl's speed or better.
// Ours runs twice: without a block cache (as torva verify) and through a 64 MiB block cache
// (as a transfer that has one).
// Size: TORVA_BENCH_MB (default 1024); folder: TORVA_BENCH_DIR (default the current one).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_files.h"
#include "content/cache.h"
#include "content/content.h"
#include "content/scan.h"
#include "content/storage.h"
#include "ratio.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"

namespace {

constexpr int kPieceLength = 262144;

int64_t TotalBytes() { return benchfiles::Megabytes("TORVA_BENCH_MB", 1024); }

std::string DataPath() { return benchfiles::BenchPath("scan_bench.data"); }

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Writes the file (outside any timing), reads it once so it sits in the page cache, and
// returns the metafile that describes it.
const std::string& Metafile() {
    static std::string metafile;
    if (!metafile.empty()) return metafile;
    std::vector<unsigned char> piece(kPieceLength);
    std::string hashes;
    const int fd = open(DataPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint32_t x = 12345;
    for (int64_t at = 0; fd >= 0 && at < TotalBytes(); at += kPieceLength) {
        for (auto& b : piece) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(x >> 24);
        }
        if (pwrite(fd, piece.data(), piece.size(), at) != kPieceLength) break;
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(piece.data(), piece.size(), digest);
        hashes.append(reinterpret_cast<const char*>(digest), SHA1_DIGEST_SIZE);
    }
    if (fd >= 0) close(fd);
    const int in = open(DataPath().c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n = 1; in >= 0 && n > 0;) n = read(in, piece.data(), piece.size());
    if (in >= 0) close(in);
    metafile = "d4:infod6:lengthi" + std::to_string(TotalBytes()) + "e4:name" + Str("scan_bench.data") +
               "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" + Str(hashes) + "ee";
    return metafile;
}

void Scan(benchmark::State& state, int64_t cacheBytes) {
    const std::string& meta = Metafile();
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Content* content = nullptr;
    Storage_Create(&storage);
    Cache_Create(&cache);
    Cache_SetStorage(cache, storage);
    if (cacheBytes) Cache_SetBufferSize(cache, cacheBytes);
    Content_Create(&content);
    Content_SetStorage(content, cache, storage);
    if (!Content_LoadBuffer(content, meta.data(), static_cast<int64_t>(meta.size()), "bench") ||
        !Content_SetFileName(content, DataPath().c_str()) || !Content_ApplyLocation(content)) {
        state.SkipWithError("load");
    }
    for (auto _ : state) {
        state.PauseTiming();
        BitField_ClearAll(Content_GetHaveBits(content));
        Content_Recount(content);
        state.ResumeTiming();
        if (!Content_Scan(content) || Content_GetBytesLeft(content) != 0) state.SkipWithError("scan");
    }
    Content_Delete(&content);
    Cache_Delete(&cache);
    Storage_Delete(&storage);
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

void OpenSsl(benchmark::State& state) {
    Metafile();
    const std::string path = DataPath();
    for (auto _ : state) {
        if (!benchfiles::RunProgram({"openssl", "sha1", path}, {STDOUT_FILENO})) {
            state.SkipWithError("openssl sha1");
        }
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

}  // namespace

int main(int argc, char** argv) {
    const auto add = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    add("Scan/openssl", OpenSsl);
    add("Scan/ours", [](benchmark::State& s) { Scan(s, 0); });
    add("Scan/ours-cache", [](benchmark::State& s) { Scan(s, 64ll << 20); });
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"scan vs openssl sha1", "Scan/ours", "Scan/openssl", 0.85},
                                          {"scan through the cache vs openssl sha1", "Scan/ours-cache", "Scan/openssl", 0.85},
                                      }});
    unlink(DataPath().c_str());
    return code;
}
