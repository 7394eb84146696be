// Tracked memory and pools against the C library's allocator, measured in the same run.
// Every tracked pair takes the diagnostic lock twice and zero-fills the block twice (on
// alloc and on free); the ratios show what that costs for small, medium and large blocks,
// with one thread and with two threads contending for the lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// Keeps every run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            if (!times_.count(run.benchmark_name())) order_.push_back(run.benchmark_name());
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "memory/16/..." against "malloc/16/...": the anchor shares everything after the kind.
    void PrintRatios() const {
        std::printf("\nRatios (time per pair, lower is better; the anchor is 1.00):\n");
        for (const std::string& name : order_) {
            const double time = times_.at(name);
            const std::string kind = name.substr(0, name.find('/'));
            const std::string rest = name.substr(kind.size());
            if (kind == "memory") {
                Print(name, time, "malloc" + rest);
                Print(name, time, "calloc" + rest);
            } else if (kind == "pool") {
                Print(name, time, "pool_malloc" + rest);
            }
        }
    }

private:
    void Print(const std::string& name, double time, const std::string& anchor) const {
        auto found = times_.find(anchor);
        if (found == times_.end() || found->second <= 0) return;
        std::printf("  %-36s / %-36s %6.2fx\n", name.c_str(), anchor.c_str(), time / found->second);
    }

    std::map<std::string, double> times_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int threads : {1, 2}) {
        for (int64_t size : {16, 256, 16384}) {
            benchmark::RegisterBenchmark("malloc", MallocPair)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("calloc", CallocPair)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("memory", MemoryPair)->Arg(size)->Threads(threads)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("pool_malloc", PoolAnchor)->Arg(40)->UseRealTime();
    benchmark::RegisterBenchmark("pool", PoolPair)->Arg(40)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
