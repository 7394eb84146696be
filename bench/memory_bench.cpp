// Tracked memory and pools against the C library's allocator, measured in the same run.
// Every tracked pair takes the diagnostic lock twice; heap blocks are zero-filled on alloc
// and on free. The ratios show what that costs for small, medium and large blocks, with one
// thread and with two threads contending for the lock. For large blocks the cost is the
// pages: untouched ones show what filling costs, and the "touch" pairs take a block of
// 256 KiB to 1 GiB, write one byte per page as a writer would and free it, against calloc
// doing the same (from 64 MiB on, both get fresh pages every time).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ratio.h"
#include "runtime/memory.h"

static const char* const kCoreSource = "memory_bench";

namespace {

void MallocPair(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void CallocPair(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::calloc(1, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void MemoryPair(benchmark::State& state) {
    const int64_t size = state.range(0);
    for (auto _ : state) {
        void* p = MEMORY_ALLOC(size);
        benchmark::DoNotOptimize(p);
        MEMORY_FREE(p, size);
    }
}

constexpr size_t kPage = 4096;

void CallocTouch(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto* p = static_cast<char*>(std::calloc(1, size));
        for (size_t i = 0; i < size; i += kPage) p[i] = 1;
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void MemoryTouch(benchmark::State& state) {
    const int64_t size = state.range(0);
    for (auto _ : state) {
        auto* p = static_cast<char*>(MEMORY_ALLOC(size));
        for (int64_t i = 0; i < size; i += kPage) p[i] = 1;
        benchmark::DoNotOptimize(p);
        MEMORY_FREE(p, size);
    }
}

// A pool the size of the metafile members' (40 bytes, 100 per chunk), with a working set so
// that both sides hand out and take back members of a warm chunk.
void PoolPair(benchmark::State& state) {
    Pool* pool = nullptr;
    Pool_Create(&pool, kCoreSource, __LINE__);
    Pool_SetMemberSize(pool, 40);
    Pool_SetChunkCount(pool, 100);
    std::vector<void*> held(64);
    for (void*& p : held) p = POOL_ALLOC(pool, 40);
    size_t next = 0;
    for (auto _ : state) {
        POOL_FREE(pool, held[next], 40);
        held[next] = POOL_ALLOC(pool, 40);
        benchmark::DoNotOptimize(held[next]);
        next = (next + 1) % held.size();
    }
    for (void*& p : held) POOL_FREE(pool, p, 40);
    Pool_Delete(&pool);
}

void PoolAnchor(benchmark::State& state) {
    std::vector<void*> held(64);
    for (void*& p : held) p = std::malloc(40);
    size_t next = 0;
    for (auto _ : state) {
        std::free(held[next]);
        held[next] = std::malloc(40);
        benchmark::DoNotOptimize(held[next]);
        next = (next + 1) % held.size();
    }
    for (void* p : held) std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
    // Each tracked pair against malloc and calloc of the same size and thread count.
    benchratio::Table table{benchratio::Measure::kRealTime, {}};
    for (int threads : {1, 2}) {
        for (int64_t size : {16, 256, 16384}) {
            benchmark::RegisterBenchmark("malloc", MallocPair)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("calloc", CallocPair)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("memory", MemoryPair)->Arg(size)->Threads(threads)->UseRealTime();
            const std::string rest = "/" + std::to_string(size) + "/real_time/threads:" + std::to_string(threads);
            const std::string label = std::to_string(size) + " B, " + std::to_string(threads) +
                                      (threads == 1 ? " thread" : " threads");
            table.pairs.push_back({"memory " + label + " / malloc", "memory" + rest, "malloc" + rest});
            table.pairs.push_back({"memory " + label + " / calloc", "memory" + rest, "calloc" + rest});
        }
    }
    // Large blocks the caller never writes to: only the zero fill can touch their pages.
    for (int64_t size : {int64_t{64} << 20, int64_t{1} << 30}) {
        benchmark::RegisterBenchmark("calloc", CallocPair)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("memory", MemoryPair)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
        const std::string rest = "/" + std::to_string(size) + "/real_time";
        table.pairs.push_back({"memory " + std::to_string(size >> 20) + " MiB untouched / calloc", "memory" + rest,
                               "calloc" + rest});
    }
    for (int64_t size : {int64_t{256} << 10, int64_t{1} << 20, int64_t{4} << 20, int64_t{16} << 20,
                         int64_t{64} << 20, int64_t{256} << 20, int64_t{1} << 30}) {
        benchmark::RegisterBenchmark("calloc_touch", CallocTouch)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("memory_touch", MemoryTouch)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond);
        const std::string rest = "/" + std::to_string(size) + "/real_time";
        const std::string label = size >= (int64_t{1} << 20) ? std::to_string(size >> 20) + " MiB"
                                                             : std::to_string(size >> 10) + " KiB";
        table.pairs.push_back({"memory touch " + label + " / calloc", "memory_touch" + rest, "calloc_touch" + rest});
    }
    benchmark::RegisterBenchmark("pool_malloc", PoolAnchor)->Arg(40)->UseRealTime();
    benchmark::RegisterBenchmark("pool", PoolPair)->Arg(40)->UseRealTime();
    table.pairs.push_back({"pool 40 B / malloc", "pool/40/real_time", "pool_malloc/40/real_time"});
    return benchratio::Run(argc, argv, std::move(table));
}
