// The IP filter against a plain sorted vector of ranges searched with std::upper_bound (the
// anchor: it takes the range with the last start at or below the address and so ignores
// nesting, which makes it the least work a range lookup can do), and the peer address list
// at 10000 members.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "ratio.h"
#include "swarm/ipfilter.h"
#include "swarm/iplist.h"

namespace {

constexpr int kRanges = 200000;
constexpr int kKeys = 1 << 16;

struct Range {
    uint32_t start, end;
    int verdict;
};

IpAddress FromKey(uint32_t key) {
    return IpAddress{{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                      static_cast<uint8_t>(key)}};
}

// Random ranges of 1 to 65536 addresses (log-uniform widths, as block lists hold them), so
// that some nest and overlap.
const std::vector<Range>& Ranges() {
    static const std::vector<Range> ranges = [] {
        std::mt19937 random(7);
        std::vector<Range> out(kRanges);
        for (Range& r : out) {
            const uint32_t width = (1u << (random() % 17)) - 1;
            r.start = random();
            r.end = r.start > 0xFFFFFFFFu - width ? 0xFFFFFFFFu : r.start + width;
            r.verdict = static_cast<int>(random() % 2);
        }
        return out;
    }();
    return ranges;
}

const std::vector<uint32_t>& Keys() {
    static const std::vector<uint32_t> keys = [] {
        std::mt19937 random(11);
        std::vector<uint32_t> out(kKeys);
        for (uint32_t& k : out) k = random();
        return out;
    }();
    return keys;
}

IPFilter* BuildFilter() {
    IPFilter* filter = nullptr;
    IPFilter_Create(&filter);
    for (const Range& r : Ranges()) IPFilter_AddRule(filter, FromKey(r.start), FromKey(r.end), r.verdict, nullptr);
    IPFilter_Allow(filter, FromKey(0), 0);  // settles the rules
    return filter;
}

void Lookup_Ours(benchmark::State& state) {
    IPFilter* filter = BuildFilter();
    const std::vector<uint32_t>& keys = Keys();
    std::vector<IpAddress> addresses(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) addresses[i] = FromKey(keys[i]);
    size_t i = 0;
    int allowed = 0;
    for (auto _ : state) {
        allowed += IPFilter_Allow(filter, addresses[i], 6881);
        i = (i + 1) & (kKeys - 1);
    }
    benchmark::DoNotOptimize(allowed);
    IPFilter_Delete(&filter);
}
BENCHMARK(Lookup_Ours)->Name("Lookup/ours");

void Lookup_Anchor(benchmark::State& state) {
    std::vector<Range> sorted = Ranges();
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<uint32_t> starts(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) starts[i] = sorted[i].start;
    const std::vector<uint32_t>& keys = Keys();
    size_t i = 0;
    int allowed = 0;
    for (auto _ : state) {
        const uint32_t key = keys[i];
        const auto at = std::upper_bound(starts.begin(), starts.end(), key);
        int verdict = 1;
        if (at != starts.begin()) {
            const Range& r = sorted[static_cast<size_t>(at - starts.begin()) - 1];
            if (key <= r.end) verdict = r.verdict;
        }
        allowed += verdict;
        i = (i + 1) & (kKeys - 1);
    }
    benchmark::DoNotOptimize(allowed);
}
BENCHMARK(Lookup_Anchor)->Name("Lookup/anchor");

// Adding every rule and the first check (which settles them) against sorting the ranges.
void Build_Ours(benchmark::State& state) {
    for (auto _ : state) {
        IPFilter* filter = BuildFilter();
        IPFilter_Delete(&filter);
    }
}
BENCHMARK(Build_Ours)->Name("Build/ours")->Unit(benchmark::kMillisecond);

void Build_Anchor(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Range> sorted = Ranges();
        std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
        benchmark::DoNotOptimize(sorted.data());
    }
}
BENCHMARK(Build_Anchor)->Name("Build/anchor")->Unit(benchmark::kMillisecond);

// The DHT's skip list: a single-address rule added between checks, with 10000 rules held.
void AddThenAllow(benchmark::State& state) {
    IPFilter* filter = nullptr;
    IPFilter_Create(&filter);
    const std::vector<uint32_t>& keys = Keys();
    for (int i = 0; i < 10000; ++i) IPFilter_AddRule(filter, FromKey(keys[i]), FromKey(keys[i]), IPFILTER_DENY, nullptr);
    size_t i = 10000;
    int allowed = 0;
    for (auto _ : state) {
        IPFilter_AddRule(filter, FromKey(keys[i]), FromKey(keys[i]), IPFILTER_DENY, nullptr);
        allowed += IPFilter_Allow(filter, FromKey(keys[i] + 1), 0);
        if (++i == keys.size()) i = 10000;  // then the adds are duplicates: still a rebuild each
    }
    benchmark::DoNotOptimize(allowed);
    IPFilter_Delete(&filter);
}
BENCHMARK(AddThenAllow)->Name("SkipList/add+allow");

// --- Peer address list --------------------------------------------------------------------

constexpr int kMembers = 10000;

double gNow = 1;
double BenchClock() { return gNow; }

std::vector<IpAddress> PublicAddresses(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<IpAddress> out(static_cast<size_t>(count));
    for (IpAddress& a : out) a = FromKey((random() % 0xDE000000u) + 0x01000000u);  // 1.0.0.0 - 222.255.255.255
    return out;
}

IPList* FilledList(const std::vector<IpAddress>& addresses, int maxMembers = kMembers * 2) {
    IPList* list = nullptr;
    IPList_Create(&list);
    IPList_SetMaxMembers(list, maxMembers);
    IPList_SetClock(list, BenchClock);
    IPListMember* member = nullptr;
    for (const IpAddress& a : addresses) IPList_Add(list, IPLIST_KIND_PEER, a, 6881, &member);
    return list;
}

// One offer of a new address to a list of 10000, then its removal (Clear of a one-member
// list costs as much; here the list is rebuilt every 10000 offers instead).
void ListAdd_Ours(benchmark::State& state) {
    const std::vector<IpAddress> held = PublicAddresses(kMembers, 1);
    const std::vector<IpAddress> fresh = PublicAddresses(kMembers, 2);
    IPList* list = FilledList(held);
    size_t i = 0;
    IPListMember* member = nullptr;
    for (auto _ : state) {
        IPList_Add(list, IPLIST_KIND_PEER, fresh[i], 6881, &member);
        if (++i == fresh.size()) {
            state.PauseTiming();
            IPList_Delete(&list);
            list = FilledList(held);
            i = 0;
            state.ResumeTiming();
        }
    }
    IPList_Delete(&list);
}
BENCHMARK(ListAdd_Ours)->Name("ListAdd/ours");

// The same offers into a std::set of keys.
void ListAdd_Anchor(benchmark::State& state) {
    const std::vector<IpAddress> held = PublicAddresses(kMembers, 1);
    const std::vector<IpAddress> fresh = PublicAddresses(kMembers, 2);
    auto key = [](const IpAddress& a) {
        return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
    };
    auto fill = [&] {
        std::set<uint32_t> s;
        for (const IpAddress& a : held) s.insert(key(a));
        return s;
    };
    std::set<uint32_t> set = fill();
    size_t i = 0;
    for (auto _ : state) {
        set.insert(key(fresh[i]));
        if (++i == fresh.size()) {
            state.PauseTiming();
            set = fill();
            i = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(ListAdd_Anchor)->Name("ListAdd/anchor");

// Offers of new addresses to a full list of 10000: every 625th drops the oldest 625.
void ListAddFull_Ours(benchmark::State& state) {
    const std::vector<IpAddress> fresh = PublicAddresses(kMembers * 10, 2);
    IPList* list = FilledList(PublicAddresses(kMembers, 1), kMembers);
    size_t i = 0;
    IPListMember* member = nullptr;
    for (auto _ : state) {
        IPList_Add(list, IPLIST_KIND_PEER, fresh[i], 6881, &member);
        if (++i == fresh.size()) i = 0;
    }
    IPList_Delete(&list);
}
BENCHMARK(ListAddFull_Ours)->Name("ListAdd/full");

// NextPending over 10000 members that were all tried once: no member has 0 attempts, so
// every call walks the whole list; the winner is handed back at once.
void NextPending_Worst(benchmark::State& state) {
    IPList* list = FilledList(PublicAddresses(kMembers, 1));
    IPList_SetRetryInterval(list, 0);
    IPList_SetMaxAttempts(list, 1 << 30);
    IPListMember* member = nullptr;
    for (int i = 0; i < kMembers; ++i) {
        gNow += 1;
        IPList_NextPending(list, IPLIST_KIND_PEER, &member);
        IPList_SetState(list, member, IPLIST_STATE_AVAILABLE);
    }
    for (auto _ : state) {
        gNow += 1;
        IPList_NextPending(list, IPLIST_KIND_PEER, &member);
        IPList_SetState(list, member, IPLIST_STATE_AVAILABLE);
    }
    IPList_Delete(&list);
}
BENCHMARK(NextPending_Worst)->Name("NextPending/all-tried");

// NextPending while fresh addresses wait: it stops at the first one with no attempt, past
// those already handed out (on average half the list).
void NextPending_Fresh(benchmark::State& state) {
    IPList* list = FilledList(PublicAddresses(kMembers, 1));
    IPListMember* member = nullptr;
    int handed = 0;
    for (auto _ : state) {
        if (!IPList_NextPending(list, IPLIST_KIND_PEER, &member)) {
            state.PauseTiming();
            gNow += 31;  // every member due again
            IPList_ResetStates(list);
            state.ResumeTiming();
            continue;
        }
        ++handed;
    }
    benchmark::DoNotOptimize(handed);
    IPList_Delete(&list);
}
BENCHMARK(NextPending_Fresh)->Name("NextPending/fresh");

// The peer set's pass while it has no peers: expiry and the next address, with every one of
// the 10000 members tried within the retry interval. The first pass walks the list; the
// rest return at once until the clock or a member changes.
void IdlePass(benchmark::State& state) {
    IPList* list = FilledList(PublicAddresses(kMembers, 1));
    IPListMember* member = nullptr;
    while (IPList_NextPending(list, IPLIST_KIND_PEER, &member)) {
        IPList_SetConnected(list, member);
        IPList_SetState(list, member, IPLIST_STATE_RETRY);
    }
    for (auto _ : state) {
        IPList_Expire(list);
        IPList_NextPending(list, IPLIST_KIND_PEER, &member);
    }
    IPList_Delete(&list);
}
BENCHMARK(IdlePass)->Name("IdlePass/expire+next");

// The same pass when every call must walk: a member changes between passes.
void IdlePassChanging(benchmark::State& state) {
    IPList* list = FilledList(PublicAddresses(kMembers, 1));
    IPListMember* member = nullptr;
    while (IPList_NextPending(list, IPLIST_KIND_PEER, &member)) {
        IPList_SetConnected(list, member);
        IPList_SetState(list, member, IPLIST_STATE_RETRY);
    }
    IPList_GetAt(list, 0, &member);
    int flip = 0;
    for (auto _ : state) {
        IPList_SetState(list, member, (flip ^= 1) ? IPLIST_STATE_ENDED : IPLIST_STATE_RETRY);
        IPList_Expire(list);
        IPListMember* next = nullptr;
        IPList_NextPending(list, IPLIST_KIND_PEER, &next);
    }
    IPList_Delete(&list);
}
BENCHMARK(IdlePassChanging)->Name("IdlePass/changing");

}  // namespace

int main(int argc, char** argv) {
    benchratio::Table table;
    table.measure = benchratio::Measure::kCpuTime;
    table.pairs.emplace_back("IPFilter_Allow, 200000 ranges", "Lookup/ours", "Lookup/anchor", 1.0);
    table.pairs.emplace_back("200000 rules added and settled", "Build/ours", "Build/anchor");
    table.pairs.emplace_back("IPList_Add, 10000 members", "ListAdd/ours", "ListAdd/anchor");
    return benchratio::Run(argc, argv, table);
}
