// Slice queues of 10000 entries: adding, finding and removing against a std::unordered_set
// of the same keys (the anchor: a hash table with nothing else to keep, no order and no
// lock; one look-up is also measured with a lock around it, as every queue operation takes
// the queue's) and against a plain linked list that keeps the order by walking it (what a
// queue without its indexes does: a duplicate check and the order rule are a walk each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <unordered_set>
#include <vector>

#include "ratio.h"
#include "swarm/slice.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kSlice = 16384;

struct Key {
    int index, begin, length;
};

// 625 pieces of 16 slices, in random order (so slices of one piece arrive out of order too).
const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = [] {
        std::vector<Key> out;
        for (int i = 0; i < kEntries; ++i) out.push_back(Key{i / 16 * 7, i % 16 * kSlice, kSlice});
        std::shuffle(out.begin(), out.end(), std::mt19937(3));
        return out;
    }();
    return keys;
}

// The same keys in another random order, for look-ups and removals.
const std::vector<Key>& Probes() {
    static const std::vector<Key> probes = [] {
        std::vector<Key> out = Keys();
        std::shuffle(out.begin(), out.end(), std::mt19937(4));
        return out;
    }();
    return probes;
}

uint64_t Packed(const Key& k) {
    return (uint64_t{static_cast<uint32_t>(k.index)} << 32) | static_cast<uint32_t>(k.begin);
}

void Fill(SliceQueue* q) {
    for (const Key& k : Keys()) SliceQueue_Add(q, k.index, k.begin, k.length, nullptr);
}

std::unordered_set<uint64_t> FilledSet() {
    std::unordered_set<uint64_t> set;
    for (const Key& k : Keys()) set.insert(Packed(k));
    return set;
}

// The order rule on a plain list, as a queue without indexes applies it.
struct PlainList {
    std::list<Key> slices;
    bool Add(const Key& k) {
        auto after = slices.end();
        for (auto i = slices.begin(); i != slices.end(); ++i) {
            if (i->index == k.index && i->begin == k.begin && i->length == k.length) return false;
            if (i->index == k.index && i->begin < k.begin) after = i;
        }
        slices.insert(after == slices.end() ? slices.end() : std::next(after), k);
        return true;
    }
    const Key* Find(const Key& k) const {
        for (const Key& s : slices) {
            if (s.index == k.index && s.begin == k.begin && s.length == k.length) return &s;
        }
        return nullptr;
    }
};

// --- Add: 10000 distinct slices into an empty queue, then emptied --------------------------------

void Add_Ours(benchmark::State& state) {
    SliceQueue* q = nullptr;
    SliceQueue_Create(&q);
    for (auto _ : state) {
        Fill(q);
        SliceQueue_Clear(q);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    SliceQueue_Delete(&q);
}
BENCHMARK(Add_Ours)->Name("Add/ours")->Unit(benchmark::kMicrosecond);

// From an empty table each time, as ours starts from none after a Clear.
void Add_Anchor(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_set<uint64_t> set;
        for (const Key& k : Keys()) set.insert(Packed(k));
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(Add_Anchor)->Name("Add/anchor")->Unit(benchmark::kMicrosecond);

void Add_List(benchmark::State& state) {
    for (auto _ : state) {
        PlainList list;
        for (const Key& k : Keys()) list.Add(k);
        benchmark::DoNotOptimize(list.slices.size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(Add_List)->Name("Add/list")->Unit(benchmark::kMillisecond);

// --- Find: one look-up in a queue of 10000 ---------------------------------------------------

void Find_Ours(benchmark::State& state) {
    SliceQueue* q = nullptr;
    SliceQueue_Create(&q);
    Fill(q);
    const std::vector<Key>& probes = Probes();
    size_t i = 0;
    SliceNode* node = nullptr;
    int found = 0;
    for (auto _ : state) {
        const Key& k = probes[i];
        found += SliceQueue_Find(q, k.index, k.begin, k.length, &node);
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    SliceQueue_Delete(&q);
}
BENCHMARK(Find_Ours)->Name("Find/ours");

void Find_Anchor(benchmark::State& state) {
    const std::unordered_set<uint64_t> set = FilledSet();
    const std::vector<Key>& probes = Probes();
    size_t i = 0;
    size_t found = 0;
    for (auto _ : state) {
        found += set.count(Packed(probes[i]));
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(Find_Anchor)->Name("Find/anchor");

// The anchor with a lock around each look-up, as every queue operation takes the queue's.
void Find_AnchorLocked(benchmark::State& state) {
    const std::unordered_set<uint64_t> set = FilledSet();
    const std::vector<Key>& probes = Probes();
    std::mutex mutex;
    size_t i = 0;
    size_t found = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            found += set.count(Packed(probes[i]));
        }
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(Find_AnchorLocked)->Name("Find/anchor+lock");

void Find_List(benchmark::State& state) {
    PlainList list;
    for (const Key& k : Keys()) list.Add(k);
    const std::vector<Key>& probes = Probes();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.Find(probes[i]));
        if (++i == probes.size()) i = 0;
    }
}
BENCHMARK(Find_List)->Name("Find/list");

// --- Remove: all 10000, in an order other than the queue's (refilled untimed) ----------------

void Remove_Ours(benchmark::State& state) {
    SliceQueue* q = nullptr;
    SliceQueue_Create(&q);
    for (auto _ : state) {
        state.PauseTiming();
        Fill(q);
        state.ResumeTiming();
        for (const Key& k : Probes()) SliceQueue_Remove(q, k.index, k.begin, k.length);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    SliceQueue_Delete(&q);
}
BENCHMARK(Remove_Ours)->Name("Remove/ours")->Unit(benchmark::kMicrosecond);

void Remove_Anchor(benchmark::State& state) {
    std::unordered_set<uint64_t> set;
    for (auto _ : state) {
        state.PauseTiming();
        set = FilledSet();
        state.ResumeTiming();
        for (const Key& k : Probes()) set.erase(Packed(k));
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(Remove_Anchor)->Name("Remove/anchor")->Unit(benchmark::kMicrosecond);

// --- A connection's send queue: at its limit, a peer's request replaces a served one ----------

void SendQueue_Ours(benchmark::State& state) {
    SliceQueue* q = nullptr;
    SliceQueue_Create(&q);
    SliceQueue_SetLimit(q, SLICE_SEND_QUEUE_LIMIT);
    const std::vector<Key>& keys = Keys();
    for (int i = 0; i < SLICE_SEND_QUEUE_LIMIT; ++i) SliceQueue_Add(q, keys[i].index, keys[i].begin, keys[i].length, nullptr);
    size_t next = SLICE_SEND_QUEUE_LIMIT;
    for (auto _ : state) {
        int index = 0;
        int begin = 0;
        int length = 0;
        SliceQueue_Get(q, SliceQueue_First(q), &index, &begin, &length);
        SliceQueue_Remove(q, index, begin, length);
        const Key& k = keys[next];
        SliceQueue_Add(q, k.index, k.begin, k.length, nullptr);
        if (++next == keys.size()) next = 0;
    }
    SliceQueue_Delete(&q);
}
BENCHMARK(SendQueue_Ours)->Name("SendQueue/serve+request");

}  // namespace

int main(int argc, char** argv) {
    benchratio::Table table;
    table.pairs = {
        {"Add 10k (hash set)", "Add/ours", "Add/anchor"},
        {"Find in 10k (hash set)", "Find/ours", "Find/anchor"},
        {"Find in 10k (hash set, locked)", "Find/ours", "Find/anchor+lock"},
        {"Remove 10k (hash set)", "Remove/ours", "Remove/anchor"},
        {"Add 10k (plain list)", "Add/ours", "Add/list"},
        {"Find in 10k (plain list)", "Find/ours", "Find/list"},
    };
    return benchratio::Run(argc, argv, table);
}
