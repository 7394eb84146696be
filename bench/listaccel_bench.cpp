// The list accelerator as the IP filter uses it: a sorted list of 10^5 keys, Seek and then a
// forward walk to the last key at or below the sought one, against std::map::upper_bound
// over the same keys, measured in the same run. The table at the end prints ours/anchor on
// CPU time, which stays steady on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "runtime/listaccel.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kQueries = 1 << 14;

struct Node {
    uint32_t key;
    Node* next;
};

struct Data {
    std::vector<Node> nodes;
    std::vector<uint32_t> queries;
    std::map<uint32_t, Node*> map;

    std::vector<Node*> arrival;  // the nodes in the order they were recorded
    Node* head = nullptr;

    // The nodes lie in memory in the order they arrived (as from a pool), not in key order,
    // so the walk jumps about as the filter's does.
    Data() : nodes(kKeys), arrival(kKeys) {
        std::mt19937 rng(5);
        for (auto& n : nodes) n = {static_cast<uint32_t>(rng()), nullptr};
        std::vector<Node*> sorted(kKeys);
        for (int i = 0; i < kKeys; ++i) sorted[i] = arrival[i] = &nodes[i];
        std::sort(sorted.begin(), sorted.end(), [](const Node* a, const Node* b) { return a->key < b->key; });
        for (int i = 0; i + 1 < kKeys; ++i) sorted[i]->next = sorted[i + 1];
        head = sorted[0];
        for (Node* n : sorted) map[n->key] = n;
        queries.resize(kQueries);
        for (auto& q : queries) q = static_cast<uint32_t>(rng());
    }
};

const Data& TheData() {
    static const Data data;
    return data;
}

void OursSeekWalk(benchmark::State& state) {
    const Data& d = TheData();
    ListAccelerator* a = nullptr;
    ListAccelerator_Create(&a);
    ListAccelerator_SetBuckets(a, static_cast<int>(state.range(0)));
    for (Node* n : d.arrival) ListAccelerator_Record(a, n->key, n);
    unsigned i = 0;
    for (auto _ : state) {
        const uint32_t q = d.queries[i++ & (kQueries - 1)];
        void* found = nullptr;
        const Node* n = ListAccelerator_Seek(a, q, &found) ? static_cast<const Node*>(found) : d.head;
        if (n->key <= q) {
            while (n->next && n->next->key <= q) n = n->next;
        } else {
            n = nullptr;
        }
        benchmark::DoNotOptimize(n);
    }
    ListAccelerator_Delete(&a);
}

void MapUpperBound(benchmark::State& state) {
    const Data& d = TheData();
    unsigned i = 0;
    for (auto _ : state) {
        const uint32_t q = d.queries[i++ & (kQueries - 1)];
        auto it = d.map.upper_bound(q);
        const Node* n = it == d.map.begin() ? nullptr : std::prev(it)->second;
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchratio::Table table{benchratio::Measure::kCpuTime, {}};
    benchmark::RegisterBenchmark("Find/map_upper_bound", MapUpperBound);
    // 256 buckets is what the IP filter asks for; the others show the range of the design.
    for (int buckets : {256, 4096, 65536}) {
        const std::string n = std::to_string(buckets);
        benchmark::RegisterBenchmark("Find/seek_walk", OursSeekWalk)->Arg(buckets);
        table.pairs.push_back({"Seek+walk " + n + " buckets", "Find/seek_walk/" + n, "Find/map_upper_bound"});
    }
    return benchratio::Run(argc, argv, std::move(table));
}
