// The formatter and the integer reader against the C library, measured in the same run.
// Each pair prints ours/anchor on CPU time at the end; the goal for the formatter is 1.5 or less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "ratio.h"
#include "runtime/text.h"

namespace {

// Of the four names only "x" is shorter than the ten columns of %10s, so it gets nine leading
// spaces; the other three are printed whole.
const char* const kNames[] = {"ubuntu-22.04", "x", "content name", "a-rather-long-short-name"};
const char* const kTexts[] = {"Tracker announce: 50 peers", "Choked", "Requesting piece 1234 slice 7",
                              "Connection closed by remote"};
// With %.8X each id is zero-padded to eight hex digits: 7 becomes 00000007 and 0x1234 becomes
// 00001234.
const unsigned kIds[] = {0x1234u, 0xDEADBEEFu, 7u, 0x00FF00FFu};
// From zero to the largest long long, so %lld sees a sign and a full nineteen-digit value.
const long long kInts[] = {0LL, -42LL, 1234567890123LL, 9223372036854775807LL};
// Under %.1f, 1023.96 rounds up to 1024.0, a carry through every digit, and 98765.4321 becomes
// 98765.4.
const double kSpeeds[] = {0.0, 12.34, 1023.96, 98765.4321};
// The same values as kInts, written as text, so both readers parse every case.
const char* const kNumbers[] = {"0", "-42", "1234567890123", "9223372036854775807"};

template <typename F>
void Loop(benchmark::State& state, F body) {
    // Both sides are told the buffer holds 256 bytes, which is its real size.
    char buffer[256];
    unsigned i = 0;
    for (auto _ : state) {
        // i++ & 3 cycles 0, 1, 2, 3 over the four-entry tables, so each body sees every case in
        // turn.
        body(buffer, i++ & 3);
        // Marking the buffer used and clobbering memory keeps the compiler from dropping the
        // formatted bytes as never read.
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
    // The parsed value goes to DoNotOptimize so the call cannot be removed as unused.
    for (auto _ : state) benchmark::DoNotOptimize(Text_ToInt64(kNumbers[i++ & 3]));
}
void LibcStrtoll(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(strtoll(kNumbers[i++ & 3], nullptr, 10));
}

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
    // Each row is a label, our benchmark and the anchor it is divided by, compared on CPU time;
    // the 1.5 is the goal for that ratio, and the Text_ToInt64 row sets none.
    return benchratio::Run(argc, argv,
                           {benchratio::Measure::kCpuTime,
                            {
                                {"\"%10s: %s\"", "Format_10s/ours", "Format_10s/snprintf", 1.5},
                                {"\"%.8X: %s\\n\"", "Format_8X/ours", "Format_8X/snprintf", 1.5},
                                {"\"%lld\"", "Format_lld/ours", "Format_lld/snprintf", 1.5},
                                {"\"%.1f KB/Sec \"", "Format_speed/ours", "Format_speed/snprintf", 1.5},
                                {"Text_ToInt64", "ToInt64/ours", "ToInt64/strtoll"},
                            }});
}
