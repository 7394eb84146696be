// Admission cost per call: with the shaper off or the direction unlimited (the check every
// unthrottled send pays), and with 10 and 1000 rules when the class pays from its own bucket
// and when it has to borrow from its siblings. The anchor is the least a locked admission can
// cost: an uncontended mutex around one counter.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "ratio.h"
#include "shaping/trafficshape.h"

namespace {

struct Clock {
    double seconds = 100.0;
    static double Seconds(void* user) { return static_cast<Clock*>(user)->seconds; }
    static int Minute(void*) { return 12 * 60; }
};

constexpr int64_t kBlock = 16384;

// A root with `rules - 1` leaves named "c0", "c1", ...; the first leaf's weight is `first`,
// every other's 1. One second of refill after the rates are set.
TrafficShape* Build(Clock* clock, int rules, int64_t ceiling, int64_t first) {
    TrafficShape* shaper = nullptr;
    TrafficShape_Create(&shaper);
    TrafficShapeClock hook{clock, Clock::Seconds, Clock::Minute};
    TrafficShape_SetClock(shaper, &hook);
    TrafficShape_Lock(shaper);
    RuleSetStruct* set = nullptr;
    TrafficShape_AddRuleSet(shaper, "bench", &set);
    int root = 0;
    TrafficShape_AddRootRule(shaper, set, "root", &root);
    TrafficShape_SetRuleCeilingRate(shaper, set, root, ceiling);
    for (int i = 0; i < rules - 1; ++i) {
        int index = 0;
        const std::string id = "c" + std::to_string(i);
        TrafficShape_AddRule(shaper, set, id.c_str(), root, &index);
        TrafficShape_SetRuleCeilingRate(shaper, set, index, i == 0 ? first : 1);
    }
    TrafficShape_ComputeRates(shaper, set);
    TrafficShape_SelectActiveRuleSets(shaper);
    TrafficShape_Unlock(shaper);
    TrafficShape_SetEnabled(shaper, 1);
    TrafficShape_Update(shaper);
    clock->seconds += 1;
    TrafficShape_Update(shaper);
    return shaper;
}

// One second's refill, so the buckets never run dry during a run (a few nanoseconds per call
// spread over 4096 calls).
void Refill(TrafficShape* shaper, Clock* clock) {
    clock->seconds += 1;
    TrafficShape_Update(shaper);
}

void Disabled(benchmark::State& state) {
    TrafficShape* shaper = nullptr;
    TrafficShape_Create(&shaper);
    int handle = 0;
    TrafficShape_GetLookupHandle(shaper, TRAFFICSHAPE_CLASS_PEER, &handle);
    for (auto _ : state) benchmark::DoNotOptimize(TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, kBlock));
    TrafficShape_Delete(&shaper);
}
BENCHMARK(Disabled)->Name("Admit/disabled");

// Throttled upload, the download direction unlimited.
void OtherDirection(benchmark::State& state) {
    TrafficShape* shaper = nullptr;
    TrafficShape_Create(&shaper);
    TrafficShape_SetLimits(shaper, 100000, 0);
    int handle = 0;
    TrafficShape_GetLookupHandle(shaper, TRAFFICSHAPE_CLASS_PEER, &handle);
    for (auto _ : state) benchmark::DoNotOptimize(TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_INCOMING, kBlock));
    TrafficShape_Delete(&shaper);
}
BENCHMARK(OtherDirection)->Name("Admit/unlimited-direction");

// Every leaf holds far more than the run takes: each call is paid from the leaf's own bucket.
void Own(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    Clock clock;
    TrafficShape* shaper = Build(&clock, rules, TRAFFICSHAPE_MAX_RATE, 1);
    int handles[8];
    for (int i = 0; i < 8; ++i) {
        const std::string id = "c" + std::to_string(i % (rules - 1));
        TrafficShape_GetLookupHandle(shaper, id.c_str(), &handles[i]);
    }
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TrafficShape_AllowSend(shaper, handles[n & 7], 0, kBlock));
        if ((++n & 4095) == 0) Refill(shaper, &clock);
    }
    TrafficShape_Delete(&shaper);
}
BENCHMARK(Own)->Name("Admit/own")->Arg(10)->Arg(1000);

// The first leaf's own bucket holds 1 byte per second: every call borrows from the siblings,
// which hold far more than the run takes.
void Borrow(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    Clock clock;
    TrafficShape* shaper = Build(&clock, rules, TRAFFICSHAPE_MAX_RATE, 0);
    int handle = 0;
    TrafficShape_GetLookupHandle(shaper, "c0", &handle);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TrafficShape_AllowSend(shaper, handle, 0, kBlock));
        if ((++n & 4095) == 0) Refill(shaper, &clock);
    }
    TrafficShape_Delete(&shaper);
}
BENCHMARK(Borrow)->Name("Admit/borrow")->Arg(10)->Arg(1000);

// The periodic step: sums, refills and rotations over every rule.
void Update(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    Clock clock;
    TrafficShape* shaper = Build(&clock, rules, 1 << 20, 1);
    for (auto _ : state) {
        clock.seconds += 0.001;
        TrafficShape_Update(shaper);
    }
    TrafficShape_Delete(&shaper);
}
BENCHMARK(Update)->Name("Update")->Arg(10)->Arg(1000);

void Anchor(benchmark::State& state) {
    std::mutex lock;
    int64_t tokens = int64_t{1} << 62;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(lock);
        tokens -= kBlock;
        benchmark::DoNotOptimize(tokens);
    }
}
BENCHMARK(Anchor)->Name("Admit/anchor");

}  // namespace

int main(int argc, char** argv) {
    benchratio::Table table;
    table.measure = benchratio::Measure::kCpuTime;
    table.pairs.emplace_back("shaper off", "Admit/disabled", "Admit/anchor");
    table.pairs.emplace_back("direction unlimited", "Admit/unlimited-direction", "Admit/anchor");
    table.pairs.emplace_back("10 rules, own bucket", "Admit/own/10", "Admit/anchor");
    table.pairs.emplace_back("1000 rules, own bucket", "Admit/own/1000", "Admit/anchor");
    table.pairs.emplace_back("10 rules, borrowing", "Admit/borrow/10", "Admit/anchor");
    table.pairs.emplace_back("1000 rules, borrowing", "Admit/borrow/1000", "Admit/anchor");
    return benchratio::Run(argc, argv, table);
}
