// IP filter. New rules are appended unsorted and settled on the next read: the tail is
// sorted and merged into the sorted rules, duplicates keep the later verdict, and a sweep
// over the rules cuts the 32-bit key space into stretches of one verdict. Adjacent stretches
// with equal verdicts are joined, so the verdicts alternate and only the stretch starts are
// kept. A check finds the last start at or below the key: a table on the top bits of the key
// narrows the binary search to a handful of starts.
#include "swarm/ipfilter.h"

#include <algorithm>
#include <cstring>

#include "net/resolver.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

extern const char IPFilterClass[] = "BASE\\ipfilter";
static const char* const kCoreSource = IPFilterClass;

namespace {

struct Rule {
    uint32_t start;
    uint32_t end;
    uint32_t order;  // order of adding: the later of two equal ranges wins
    int verdict;
};

constexpr int kMinRuleCapacity = 16;
// Below this many stretch starts a plain binary search is as fast as the table.
constexpr int kIndexMinStarts = 64;
constexpr int kIndexMaxBits = 16;

}  // namespace

struct IPFilter {
    ClassHandle classHandle;
    Mutex* mutex;
    int defaultVerdict;
    Rule* rules;        // [0, sorted) sorted by start, end and free of duplicates; then new rules
    int count;
    int sorted;
    int capacity;
    uint32_t nextOrder;
    int stale;          // the stretches do not reflect the rules and default yet
    uint32_t* starts;   // stretch starts, starts[0] == 0
    int startCount;
    int startCapacity;
    int firstVerdict;   // verdict of stretch 0; stretch i has firstVerdict ^ (i & 1)
    uint32_t* index;    // index[t]: first stretch start at or above t << indexShift
    int indexBits;      // 0: no table
    int indexShift;
};
CORE_TAG_FIRST(IPFilter);

namespace {

inline uint32_t KeyOf(IpAddress a) {
    return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) |
           uint32_t{a.bytes[3]};
}

inline bool RuleBefore(const Rule& a, const Rule& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.order < b.order;
}

int64_t RuleBytes(int count) { return static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(Rule)); }
int64_t KeyBytes(int count) { return static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(uint32_t)); }

void FreeIndex(IPFilter* f) {
    if (f->index) MEMORY_FREE(f->index, KeyBytes((1 << f->indexBits) + 1));
    f->indexBits = 0;
    f->indexShift = 0;
}

void AddStart(IPFilter* f, uint32_t start) {
    if (f->startCount == f->startCapacity) {
        const int capacity = f->startCapacity ? f->startCapacity * 2 : kMinRuleCapacity;
        auto* grown = static_cast<uint32_t*>(MEMORY_ALLOC(KeyBytes(capacity)));
        if (f->startCount) std::memcpy(grown, f->starts, static_cast<size_t>(KeyBytes(f->startCount)));
        if (f->starts) MEMORY_FREE(f->starts, KeyBytes(f->startCapacity));
        f->starts = grown;
        f->startCapacity = capacity;
    }
    f->starts[f->startCount++] = start;
}

// Sorts the new rules into the sorted ones and drops duplicates (the later verdict stays).
void SortRules(IPFilter* f) {
    if (f->sorted == f->count) return;
    std::sort(f->rules + f->sorted, f->rules + f->count, RuleBefore);
    if (f->sorted > 0) {
        auto* merged = static_cast<Rule*>(MEMORY_ALLOC(RuleBytes(f->capacity)));
        std::merge(f->rules, f->rules + f->sorted, f->rules + f->sorted, f->rules + f->count, merged, RuleBefore);
        MEMORY_FREE(f->rules, RuleBytes(f->capacity));
        f->rules = merged;
    }
    int kept = 0;
    for (int i = 0; i < f->count; ++i) {
        const Rule& r = f->rules[i];
        // Equal ranges are adjacent and in order of adding: the last one overwrites.
        if (kept > 0 && f->rules[kept - 1].start == r.start && f->rules[kept - 1].end == r.end) {
            f->rules[kept - 1] = r;
        } else {
            f->rules[kept++] = r;
        }
    }
    f->count = kept;
    f->sorted = kept;
}

// The sweep: at each point where a rule starts or the current winner ends, the narrowest
// rule still open (lower start on equal widths) decides. A rule that ends while another wins
// changes nothing there; it leaves the heap when it comes to the top.
void BuildStretches(IPFilter* f) {
    f->startCount = 0;
    FreeIndex(f);
    const Rule* rules = f->rules;
    const int n = f->count;
    const int64_t heapBytes = KeyBytes(n > 0 ? n : 1);
    auto* heap = static_cast<uint32_t*>(MEMORY_ALLOC(heapBytes));  // rule positions
    int heapSize = 0;
    // std heap keeps the greatest on top: "greater" is narrower, then lower start.
    const auto wider = [rules](uint32_t a, uint32_t b) {
        const uint32_t wa = rules[a].end - rules[a].start;
        const uint32_t wb = rules[b].end - rules[b].start;
        if (wa != wb) return wa > wb;
        return rules[a].start > rules[b].start;
    };
    constexpr uint64_t kEndOfKeys = uint64_t{1} << 32;
    uint64_t at = 0;
    int next = 0;
    int last = -1;
    while (at < kEndOfKeys) {
        while (next < n && rules[next].start == at) {
            heap[heapSize++] = static_cast<uint32_t>(next++);
            std::push_heap(heap, heap + heapSize, wider);
        }
        while (heapSize > 0 && rules[heap[0]].end < at) std::pop_heap(heap, heap + heapSize--, wider);
        const int verdict = heapSize > 0 ? rules[heap[0]].verdict : f->defaultVerdict;
        if (verdict != last) {
            if (f->startCount == 0) f->firstVerdict = verdict;
            AddStart(f, static_cast<uint32_t>(at));
            last = verdict;
        }
        uint64_t step = next < n ? rules[next].start : kEndOfKeys;
        if (heapSize > 0 && uint64_t{rules[heap[0]].end} + 1 < step) step = uint64_t{rules[heap[0]].end} + 1;
        at = step;
    }
    MEMORY_FREE(heap, heapBytes);

    if (f->startCount < kIndexMinStarts) return;
    int bits = 1;
    while (bits < kIndexMaxBits && (1 << (bits + 2)) < f->startCount) ++bits;
    const int slots = 1 << bits;
    f->index = static_cast<uint32_t*>(MEMORY_ALLOC(KeyBytes(slots + 1)));
    f->indexBits = bits;
    f->indexShift = 32 - bits;
    int position = 0;
    for (int t = 0; t < slots; ++t) {
        const uint64_t low = static_cast<uint64_t>(t) << f->indexShift;
        while (position < f->startCount && f->starts[position] < low) ++position;
        f->index[t] = static_cast<uint32_t>(position);
    }
    f->index[slots] = static_cast<uint32_t>(f->startCount);
}

void Settle(IPFilter* f) {
    if (!f->stale) return;
    SortRules(f);
    BuildStretches(f);
    f->stale = 0;
}

int VerdictOf(const IPFilter* f, uint32_t key) {
    const uint32_t* from = f->starts;
    const uint32_t* to = f->starts + f->startCount;
    if (f->indexBits) {
        const uint32_t t = key >> f->indexShift;
        from = f->starts + f->index[t];
        to = f->starts + f->index[t + 1];
    }
    // The last start at or below the key; the table's range may hold none, then it is the
    // one just before (starts[0] is 0, so there always is one).
    const int i = static_cast<int>(std::upper_bound(from, to, key) - f->starts) - 1;
    return f->firstVerdict ^ (i & 1);
}

int AddRuleLocked(IPFilter* f, uint32_t start, uint32_t end, int verdict) {
    if (f->count == f->capacity) {
        const int capacity = f->capacity ? f->capacity * 2 : kMinRuleCapacity;
        auto* grown = static_cast<Rule*>(MEMORY_ALLOC(RuleBytes(capacity)));
        if (f->count) std::memcpy(grown, f->rules, static_cast<size_t>(RuleBytes(f->count)));
        if (f->rules) MEMORY_FREE(f->rules, RuleBytes(f->capacity));
        f->rules = grown;
        f->capacity = capacity;
    }
    f->rules[f->count++] = Rule{start, end, f->nextOrder++, verdict};
    f->stale = 1;
    return 1;
}

const char* VerdictText(int verdict) { return verdict == IPFILTER_ALLOW ? "Allow" : "Deny"; }

}  // namespace

int IPFilter_Create(IPFilter** filter) noexcept {
    CORE_CHECK_POINTER(filter);
    IPFilter* f = MEMORY_NEW(IPFilter, IPFilterClass);
    Mutex_Create(&f->mutex);
    f->defaultVerdict = IPFILTER_ALLOW;
    f->stale = 1;
    *filter = f;
    return 1;
}

void IPFilter_Delete(IPFilter** filter) noexcept {
    CORE_CHECK_POINTER(filter);
    IPFilter* f = *filter;
    if (!f) return;
    CORE_CHECK_CLASS(f, IPFilterClass);
    const int locked = Mutex_Lock(f->mutex, MUTEX_INFINITE, kCoreSource, __LINE__);
    if (!locked) Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to lock IP filter mutex");
    if (f->rules) MEMORY_FREE(f->rules, RuleBytes(f->capacity));
    if (f->starts) MEMORY_FREE(f->starts, KeyBytes(f->startCapacity));
    FreeIndex(f);
    if (locked) Mutex_Unlock(f->mutex, kCoreSource, __LINE__);
    Mutex_Delete(&f->mutex);
    f->classHandle = nullptr;
    MEMORY_FREE(f, static_cast<int64_t>(sizeof(IPFilter)));
    *filter = nullptr;
}

int IPFilter_AddRule(IPFilter* filter, IpAddress start, IpAddress end, int verdict, const char* name) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    CORE_ASSERT(verdict == IPFILTER_ALLOW || verdict == IPFILTER_DENY, "Bad filter verdict %d\n", verdict);
    const uint32_t from = KeyOf(start);
    const uint32_t to = KeyOf(end);
    const auto& s = start.bytes;
    const auto& e = end.bytes;
    if (from > to) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Filter rule refused: start after end [%d.%d.%d.%d to %d.%d.%d.%d]",
                      s[0], s[1], s[2], s[3], e[0], e[1], e[2], e[3]);
        return 0;
    }
    if (name && name[0]) {
        char shown[81];
        Text_Printable(name, Text_Length(name), shown, static_cast<int>(sizeof shown));
        Debug_Print("Filter rule [%d.%d.%d.%d to %d.%d.%d.%d] [%s] %s\n", s[0], s[1], s[2], s[3], e[0], e[1], e[2], e[3],
                    VerdictText(verdict), shown);
    }
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    if (filter->count >= IPFILTER_MAX_RULES) {
        SortRules(filter);  // duplicates may make room
        if (filter->count >= IPFILTER_MAX_RULES) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Filter full (%d rules) - skipped [%d.%d.%d.%d to %d.%d.%d.%d]",
                          filter->count, s[0], s[1], s[2], s[3], e[0], e[1], e[2], e[3]);
            return 0;
        }
    }
    return AddRuleLocked(filter, from, to, verdict);
}

int IPFilter_Allow(IPFilter* filter, IpAddress address, int port) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    (void)port;
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    Settle(filter);
    return VerdictOf(filter, KeyOf(address));
}

int IPFilter_Clear(IPFilter* filter) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    filter->count = 0;
    filter->sorted = 0;
    filter->stale = 1;
    return 1;
}

int IPFilter_AddLocalAddresses(IPFilter* filter) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    IpAddress address{};
    for (int n = 0; Socket_GetLocalAddressByIndex(n, &address); ++n) {
        IPFilter_AddRule(filter, address, address, IPFILTER_DENY, "Local IP");
    }
    return 1;
}

int IPFilter_SetDefault(IPFilter* filter, int verdict) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    CORE_ASSERT(verdict == IPFILTER_ALLOW || verdict == IPFILTER_DENY, "Bad filter verdict %d\n", verdict);
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    if (filter->defaultVerdict != verdict) {
        filter->defaultVerdict = verdict;
        filter->stale = 1;
    }
    return 1;
}

int IPFilter_GetCount(IPFilter* filter, int* count) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    CORE_CHECK_POINTER(count);
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    SortRules(filter);
    *count = filter->count;
    return 1;
}

int IPFilter_Print(IPFilter* filter) noexcept {
    CORE_CHECK_CLASS(filter, IPFilterClass);
    MutexGuard lock(filter->mutex, kCoreSource, __LINE__);
    SortRules(filter);
    for (int i = 0; i < filter->count; ++i) {
        const Rule& r = filter->rules[i];
        Debug_Print("Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", static_cast<int>(r.start >> 24),
                    static_cast<int>((r.start >> 16) & 0xFF), static_cast<int>((r.start >> 8) & 0xFF),
                    static_cast<int>(r.start & 0xFF), static_cast<int>(r.end >> 24), static_cast<int>((r.end >> 16) & 0xFF),
                    static_cast<int>((r.end >> 8) & 0xFF), static_cast<int>(r.end & 0xFF), VerdictText(r.verdict));
    }
    return 1;
}
