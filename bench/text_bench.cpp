// The formatter and the integer reader against the C library, measured in the same run.
// Each pair prints ours/anchor at the end; the goal for the formatter is 1.5 or less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtime/text.h"

namespace {

const char* const kNames[] = {"ubuntu-22.04", "x", "content name", "a-rather-long-short-name"};
const char* const kTexts[] = {"Tracker announce: 50 peers", "Choked", "Requesting piece 1234 slice 7",
                              "Connection closed by remote"};
const unsigned kIds[] = {0x1234u, 0xDEADBEEFu, 7u, 0x00FF00FFu};
const long long kInts[] = {0LL, -42LL, 1234567890123LL, 9223372036854775807LL};
const double kSpeeds[] = {0.0, 12.34, 1023.96, 98765.4321};
const char* const kNumbers[] = {"0", "-42", "1234567890123", "9223372036854775807"};

template <typename F>
void Loop(benchmark::State& state, F body) {
    char buffer[256];
    unsigned i = 0;
    for (auto _ : state) {
        body(buffer, i++ & 3);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

void Ours10s(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { Text_Format(b, 256, "%10s: %s", kNames[i], kTexts[i]); });
}
void Libc10s(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { snprintf(b, 256, "%10s: %s", kNames[i], kTexts[i]); });
}
void Ours8X(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { Text_Format(b, 256, "%.8X: %s\n", kIds[i], kTexts[i]); });
}
void Libc8X(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { snprintf(b, 256, "%.8X: %s\n", kIds[i], kTexts[i]); });
}
void OursLld(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { Text_Format(b, 256, "%lld", kInts[i]); });
}
void LibcLld(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { snprintf(b, 256, "%lld", kInts[i]); });
}
void OursSpeed(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { Text_Format(b, 256, "%.1f KB/Sec ", kSpeeds[i]); });
}
void LibcSpeed(benchmark::State& s) {
    Loop(s, [](char* b, unsigned i) { snprintf(b, 256, "%.1f KB/Sec ", kSpeeds[i]); });
}
void OursToInt64(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Text_ToInt64(kNumbers[i++ & 3]));
}
void LibcStrtoll(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(strtoll(kNumbers[i++ & 3], nullptr, 10));
}

struct Pair {
    const char* label;
    const char* ours;
    const char* anchor;
};
const Pair kPairs[] = {
    {"\"%10s: %s\"", "Format_10s/ours", "Format_10s/snprintf"},
    {"\"%.8X: %s\\n\"", "Format_8X/ours", "Format_8X/snprintf"},
    {"\"%lld\"", "Format_lld/ours", "Format_lld/snprintf"},
    {"\"%.1f KB/Sec \"", "Format_speed/ours", "Format_speed/snprintf"},
    {"Text_ToInt64", "ToInt64/ours", "ToInt64/strtoll"},
};

// Keeps the console output and remembers each run's time for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                nanoseconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-20s %12s %12s %8s\n", "ours/anchor (CPU)", "ours ns", "anchor ns", "ratio");
        for (const Pair& p : kPairs) {
            const auto a = nanoseconds_.find(p.ours);
            const auto b = nanoseconds_.find(p.anchor);
            if (a == nanoseconds_.end() || b == nanoseconds_.end() || b->second <= 0) continue;
            std::printf("%-20s %12.1f %12.1f %8.2f\n", p.label, a->second, b->second, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Format_10s/ours", Ours10s);
    benchmark::RegisterBenchmark("Format_10s/snprintf", Libc10s);
    benchmark::RegisterBenchmark("Format_8X/ours", Ours8X);
    benchmark::RegisterBenchmark("Format_8X/snprintf", Libc8X);
    benchmark::RegisterBenchmark("Format_lld/ours", OursLld);
    benchmark::RegisterBenchmark("Format_lld/snprintf", LibcLld);
    benchmark::RegisterBenchmark("Format_speed/ours", OursSpeed);
    benchmark::RegisterBenchmark("Format_speed/snprintf", LibcSpeed);
    benchmark::RegisterBenchmark("ToInt64/ours", OursToInt64);
    benchmark::RegisterBenchmark("ToInt64/strtoll", LibcStrtoll);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
