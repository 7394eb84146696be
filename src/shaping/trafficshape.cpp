// The traffic shaper: rule trees, buckets, borrowing, time-of-day rule sets and the log.
#include "shaping/trafficshape.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "platform/process.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

extern const char TrafficShapeClass[] = "BASE\\trafshap";
static const char* const kCoreSource = TrafficShapeClass;
static const char RuleSetClass[] = "RuleSetStruct";
static const char RuleClass[] = "TSRuleStruct";

// One node of a rule tree. Admission charges only leaves; an interior rule's tokens are kept by
// SetTokens as the sum of its leaves', and its rates are sums that SumRates rebuilds. ceilingRate
// and assuredRate hold the configured figures (bytes per second on the root, percentages below
// it), and the Bytes fields hold what ComputeRates derives from them.
struct TSRuleStruct {
    ClassHandle classHandle;
    int64_t sentThisSecond;
    int64_t requestedThisSecond;
    TrafficShape* shape;
    TSRuleStruct* parent;
    TSRuleStruct* firstChild;
    TSRuleStruct* lastChild;
    int childCount;
    // 1-based position in the set's rules array, the index that the public calls take.
    int index;
    TSRuleStruct* next;
    char id[TRAFFICSHAPE_ID_ROOM];
    int64_t ceilingRateBytes;
    int64_t ceilingRate;
    int64_t assuredRateBytes;
    int64_t assuredRate;
    // sentRate and requestedRate are the last full second's counts, which RotateSecond copies from
    // the ThisSecond fields on leaves.
    int64_t sentRate;
    int64_t requestedRate;
    int64_t totalRequested;
    int64_t totalSent;
    // Bytes a leaf may go below zero tokens to admit a block; it is set per handle by
    // TrafficShape_SetBurstAllowance.
    int64_t burstAllowance;
    int allowBorrow;
    int regulated;
    // Can be negative: oversize admissions and borrow shortfalls leave a debt that refills pay
    // back.
    int64_t tokens;
    int64_t lendable;   // scratch of a charge: what the rule could lend when it began
};
CORE_TAG_FIRST(TSRuleStruct);

// A rule tree with the direction and the time of day in which it may be selected. Sets form a list
// in the order they were added, and per direction the first active set whose span holds the
// current minute wins.
struct RuleSetStruct {
    ClassHandle classHandle;
    int active;
    char id[TRAFFICSHAPE_ID_ROOM];
    int startTime;   // minutes since midnight, as written (24:00 is 1440)
    int endTime;
    int direction;
    TSRuleStruct* root;
    // Every rule in creation order; a parent is always created before its children, so it has a
    // lower index, which SumRates and ComputeRates rely on.
    TSRuleStruct** rules;
    int ruleCount;
    int ruleRoom;
    RuleSetStruct* next;
};
CORE_TAG_FIRST(RuleSetStruct);

namespace {

// What a lookup handle refers to: a class name, that name's byte counters, and for each direction
// a cache of the rule the name resolved to in the active set.
struct LookupRecord {
    char name[TRAFFICSHAPE_ID_ROOM];
    int64_t requested;
    int64_t sent;
    TSRuleStruct* rule[2];   // per direction: not resolved yet (null), the leaf, or kMissing
};

// A class already looked for in the active set and not found there: not searched again
// until that set changes.
TSRuleStruct gMissing;
// Only its address is used; it belongs to no set.
TSRuleStruct* const kMissing = &gMissing;

constexpr int kLogLineRoom = 1024;
constexpr int kLogPathRoom = TEXT_PATH_ROOM;
// Larger sizes are counted as this, so the counters cannot overflow.
constexpr int64_t kMaxSize = int64_t{1} << 50;

// Default clock functions; the void* is the clock's user pointer, which these do not use.
double SystemSeconds(void*) { return Clock_Seconds(); }

int SystemMinuteOfDay(void*) {
    const time_t now = time(nullptr);
    tm local;
    // If localtime_r fails, minute 0 is used, which selects the sets whose span holds midnight.
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_hour * 60 + local.tm_min;
}

// The first open of a log path in the process starts the file afresh.
std::mutex gLogStartLock;
// Holds only the last path started, so reopening that path appends, while alternating between two
// paths truncates each again.
char gLogStarted[kLogPathRoom];

}  // namespace

// The shaper. The flags are atomics that the admission fast path reads without the lock;
// everything from seenEnableCount on is under the mutex: the rule sets, the one active set per
// direction, the lookup handles, the clocks and the log. Configure or SetLimits build the sets,
// Update refills and rotates them over time, and AllowSend charges a leaf for each block.
struct TrafficShape {
    ClassHandle classHandle;
    std::atomic<int> enabled;
    std::atomic<int> enableCount;        // times switched on; the update rotates after a switch
    std::atomic<int> logging;
    std::atomic<int> verbose;
    std::atomic<int> allowAssuredBorrow;
    std::atomic<double> statusInterval;
    std::atomic<int> limited[2];         // the direction's active set has a positive ceiling
    Mutex* mutex;
    Pool* setPool;
    // Under the mutex from here on.
    int seenEnableCount;
    int updated;                         // lastUpdate holds a reading
    // Seconds gathered toward the next rotation of the per-second counters.
    double secondClock;
    // Seconds gathered toward the next status print.
    double statusClock;
    double lastUpdate;
    RuleSetStruct* sets;
    RuleSetStruct* lastSet;
    // The set SelectLocked chose for each direction, or null.
    RuleSetStruct* active[2];
    LookupRecord** handles;
    int handleCount;
    int handleRoom;
    // Totals since the last status print; Update zeroes them after each print.
    int64_t bytesSent;
    int64_t bytesDropped;
    TrafficShapeClock clock;
    char logPath[kLogPathRoom];
    int logFd;                           // -1 when not open
    // Set after a failed open, so no more opens are tried until SetLogPath clears it.
    int logFailed;
};
CORE_TAG_FIRST(TrafficShape);

namespace {

int64_t Pos(int64_t x) { return x > 0 ? x : 0; }

int64_t Clamp(int64_t x, int64_t low, int64_t high) { return x < low ? low : (x > high ? high : x); }

// value * numerator / denominator, truncated, without overflow in between.
int64_t Scale(int64_t value, int64_t numerator, int64_t denominator) {
    int64_t product;
    // The direct product when value times numerator fits; otherwise the 128-bit product is
    // divided. Example: Scale(500, 1000, 600) is 500000/600 = 833.
    if (!__builtin_mul_overflow(value, numerator, &product)) return product / denominator;
    return static_cast<int64_t>(static_cast<__int128>(value) * numerator / denominator);
}

int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r;
    // Saturates toward b's sign, so byte counters stop at INT64_MAX rather than wrapping.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Every time reading goes through the injected clock, which SetClock can replace.
double Now(TrafficShape* s) { return s->clock.seconds(s->clock.user); }

// --- Log ------------------------------------------------------------------------------------

void ResolveLogPath(TrafficShape* s) {
    // A path given by SetLogPath is kept; only an empty one is resolved.
    if (s->logPath[0]) return;
    char folder[kLogPathRoom];
    folder[0] = 0;
    // Example: a debug log at /var/x/debug.log gives the folder /var/x; a debug log path without
    // '/' leaves no folder and falls through to the next choice.
    if (Debug_GetLogPath(folder, sizeof folder) && folder[0]) {
        char* cut = const_cast<char*>(Text_FindLastChar(folder, '/'));
        if (cut) cut[0] = 0;
        else folder[0] = 0;
    }
    // Falls back to the platform state folder, then to the working directory.
    if (!folder[0] && !Platform_StateFolder(folder, sizeof folder)) Text_Copy(folder, ".", sizeof folder);
    Text_Format(s->logPath, sizeof s->logPath, "%s/trafficshape.log", folder);
}

void WriteLog(TrafficShape* s, const char* text) {
    // The file is opened lazily, on the first line written.
    if (s->logFd < 0) {
        if (s->logFailed) return;
        ResolveLogPath(s);
        bool start;
        {
            std::lock_guard<std::mutex> guard(gLogStartLock);
            // The first open of a path in the process truncates it; later opens, by this shaper or
            // another one, append.
            start = !Text_Equal(gLogStarted, s->logPath);
            if (start) Text_Copy(gLogStarted, s->logPath, sizeof gLogStarted);
        }
        // O_NOFOLLOW makes the open fail on a symbolic link at the path, and a created file gets
        // mode 0600.
        const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (start ? O_TRUNC : 0);
        s->logFd = open(s->logPath, flags, 0600);
        if (s->logFd < 0) {
            // Lines are dropped; trying again on every admission would cost an open each.
            s->logFailed = 1;
            return;
        }
        // The recursive call finds the descriptor open, so it writes the line directly and does
        // not loop.
        if (start) WriteLog(s, "TrafficShape_PrintInternal::First\n");
    }
    // A short or failed write is not retried.
    const ssize_t ignored = write(s->logFd, text, static_cast<size_t>(Text_Length(text)));
    (void)ignored;
}

// Level 0 lines are written whenever logging is on, level 1 lines only when verbose too.
void Log(TrafficShape* s, int level, const char* format, ...) TORVA_PRINTF(3, 4);
void Log(TrafficShape* s, int level, const char* format, ...) {
    // Relaxed loads: a change to logging or verbose may reach this check a little late, which
    // affects only which lines are written.
    if (!s->logging.load(std::memory_order_relaxed)) return;
    if (level != 0 && !s->verbose.load(std::memory_order_relaxed)) return;
    char line[kLogLineRoom];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(line, sizeof line, format, args);
    va_end(args);
    WriteLog(s, line);
}

// A warning about the configuration: to the engine messages and, when logging, the log.
void Warn(TrafficShape* s, const char* format, ...) TORVA_PRINTF(2, 3);
void Warn(TrafficShape* s, const char* format, ...) {
    char line[kLogLineRoom];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(line, sizeof line, format, args);
    va_end(args);
    // Configuration warnings reach the message output whether or not logging is on; the copy in
    // the log follows Log's level-0 rule.
    Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "%s", line);
    Log(s, 0, "%s\n", line);
}

// --- Rules ----------------------------------------------------------------------------------

void SetTokens(TSRuleStruct* r, int64_t value) {
    // Adds the change to every ancestor as well. Since ComputeRates starts every bucket at 0 and
    // only leaves are charged or refilled, each interior rule's tokens stay equal to the sum of
    // its leaves'. Example: a leaf going from 300 to 100 lowers its parent and the root by 200
    // each.
    const int64_t delta = value - r->tokens;
    for (TSRuleStruct* p = r->parent; p; p = p->parent) p->tokens += delta;
    r->tokens = value;
}

// What a rule could lend now: its stored tokens above what it keeps as its assured second
// (with assured borrowing, above what it asked for last second when that was less).
int64_t Lendable(const TSRuleStruct* r, bool assuredBorrow) {
    // A rule that does not allow borrowing lends nothing, including what its children hold.
    if (!r->allowBorrow) return 0;
    if (r->childCount == 0) {
        // Example: a leaf with 800 tokens and 300 assured lends 500; with assured borrowing and
        // only 100 requested last second, it keeps 100 and lends 700.
        if (assuredBorrow && r->requestedRate < r->assuredRateBytes) return Pos(r->tokens - r->requestedRate);
        return Pos(r->tokens - r->assuredRateBytes);
    }
    int64_t sum = 0;
    // An interior rule lends its children's sum less its own assured rate; with assured borrowing,
    // the root, or a rule that asked for less than it is assured, keeps nothing back.
    for (const TSRuleStruct* c = r->firstChild; c; c = c->next) sum += Lendable(c, assuredBorrow);
    if (assuredBorrow && (!r->parent || r->requestedRate < r->assuredRateBytes)) return sum;
    return Pos(sum - r->assuredRateBytes);
}

// Takes amount out of r's subtree (the requester left out) in proportion to what each part
// can lend. Shares are floors, so nobody gives more than it can lend; what the floors leave is
// taken from the first parts that still can lend, so the whole amount is charged and the
// borrowed bytes stay within the root's ceiling.
// Returns what was charged.
int64_t ChargeTokens(TrafficShape* s, TSRuleStruct* r, const TSRuleStruct* requester, int64_t amount, bool aab) {
    // Each child's figure is kept in its lendable field, because charging a child changes what it
    // could lend and the first pass must use the figures that total and ratio came from.
    if (amount <= 0) return 0;
    int64_t total = 0;
    for (TSRuleStruct* c = r->firstChild; c; c = c->next) {
        c->lendable = c != requester ? Lendable(c, aab) : 0;
        total += c->lendable;
    }
    if (total <= 0) return 0;
    // Never asks more than the children can lend together, so the return can be less than amount.
    if (amount > total) amount = total;
    // A multiplication per lender rather than a division: the floors are inexact at worst by a
    // byte, which the second pass makes up.
    const double ratio = static_cast<double>(amount) / static_cast<double>(total);
    const bool logging = s->logging.load(std::memory_order_relaxed) != 0;
    int64_t left = amount;
    for (int pass = 0; pass < 2 && left > 0; ++pass) {
        for (TSRuleStruct* c = r->firstChild; c && left > 0; c = c->next) {
            if (c == requester) continue;
            // Each lender's own figure is read once per pass: in the first, as the charge
            // began (nothing below r has changed since); in the second, as it is now.
            const int64_t lendable = pass == 0 ? c->lendable : Lendable(c, aab);
            if (lendable <= 0) continue;
            // Example: amount 300 over lenders with 400 and 200 gives ratio 0.5, shares 200 and
            // 100, and leaves nothing for the second pass.
            const int64_t proportional = static_cast<int64_t>(static_cast<double>(lendable) * ratio);
            // In the second pass each lender gives up to all it can lend, in child order, until
            // left is covered.
            const int64_t share = std::min(pass == 0 ? proportional : lendable, left);
            if (share <= 0) continue;
            // An interior lender passes its share down in the same way; the requester is skipped
            // at each level, so no charge ever falls on the leaf that asked.
            if (c->childCount) {
                left -= ChargeTokens(s, c, requester, share, aab);
            } else {
                SetTokens(c, c->tokens - share);
                left -= share;
                // The logged figure is the whole amount of this charge, not the share taken from
                // c.
                if (logging) Log(s, 1, "TrafficShape '%s'\tBorrow\t'%s'\t%lld\n", requester->id, c->id, static_cast<long long>(amount));
            }
        }
    }
    return amount - left;
}

// Walks up from start taking what each level can lend until amount is covered; returns what
// is left when the walk passes the root (the lender found beforehand makes that rare: only
// rounding can leave a little). The lender's figure is known unless a level below it lent.
int64_t BorrowTokens(TrafficShape* s, TSRuleStruct* start, int64_t amount, TSRuleStruct* requester,
                     const TSRuleStruct* lender, int64_t lenderHas, bool aab) {
    bool charged = false;
    for (TSRuleStruct* r = start; r && amount > 0; r = r->parent) {
        int64_t a;
        // The requester's own tokens were taken before the walk, so it counts as lending nothing.
        if (r == requester) a = 0;
        else if (r == lender && !charged) a = lenderHas;
        else a = Lendable(r, aab);
        // A level that can cover the rest is charged for all of it and the walk ends; otherwise it
        // gives what it can and the walk moves to its parent. After any charge the lender's figure
        // is read again, since a level below it may have drawn on its subtree.
        if (a >= amount) return amount - ChargeTokens(s, r, requester, amount, aab);
        if (a > 0) {
            amount -= ChargeTokens(s, r, requester, a, aab);
            charged = true;
        }
    }
    return amount;
}

// The nearest rule, from the leaf up, that can lend more than amount.
TSRuleStruct* FindLender(TSRuleStruct* leaf, int64_t amount, bool aab, int64_t* has) {
    for (TSRuleStruct* r = leaf; r; r = r->parent) {
        *has = Lendable(r, aab);
        // Strictly more than amount; the leaf itself is tried first, with the tokens the caller
        // took already out of it.
        if (*has > amount) return r;
    }
    return nullptr;
}

int InternalAllowSend(TrafficShape* s, TSRuleStruct* leaf, int64_t size) {
    // Admits size bytes on a leaf, or refuses them: first from the leaf's own bucket plus burst
    // headroom, then by borrowing through the tree, then as an oversize block. Returns 1 to send
    // and 0 to hold back; every request counts in requestedThisSecond, refused ones included.
    leaf->requestedThisSecond = SatAdd(leaf->requestedThisSecond, size);
    // Example: 200 tokens, a burst allowance of 100 and size 250 pass here, leaving the leaf at
    // -50.
    if (leaf->tokens + leaf->burstAllowance >= size) {
        SetTokens(leaf, leaf->tokens - size);
        leaf->sentThisSecond = SatAdd(leaf->sentThisSecond, size);
        s->bytesSent = SatAdd(s->bytesSent, size);
        Log(s, 0, "TrafficShape_InternalAllowSend leaf success '%s' Length %lld\n", leaf->id, static_cast<long long>(size));
        return 1;
    }
    // A leaf in debt pays nothing of its own: its debt stays with it, and only the request is
    // borrowed. The lender must cover what the leaf's own tokens do not.
    const bool aab = s->allowAssuredBorrow.load(std::memory_order_relaxed) != 0;
    // Example: 100 tokens and size 300 give own 100 and a leaf at 0, and the lender must be able
    // to lend more than 200; with -40 tokens own is 0, the debt stays and all 300 must be
    // borrowed.
    const int64_t own = Clamp(leaf->tokens, 0, size);
    SetTokens(leaf, leaf->tokens - own);
    int64_t lenderHas = 0;
    TSRuleStruct* lender = FindLender(leaf, size - own, aab, &lenderHas);
    if (!lender) {
        // With no lender, the leaf's own tokens are put back first, so a refusal leaves the
        // buckets as they were.
        SetTokens(leaf, leaf->tokens + own);
        // A block larger than the leaf's bucket and headroom could ever hold would wait forever:
        // it passes once the leaf is out of debt, and the debt is paid back by the refills.
        if (size > leaf->ceilingRateBytes + leaf->burstAllowance && leaf->tokens >= 0) {
            SetTokens(leaf, leaf->tokens - size);
            leaf->sentThisSecond = SatAdd(leaf->sentThisSecond, size);
            s->bytesSent = SatAdd(s->bytesSent, size);
            Log(s, 0, "TrafficShape_InternalAllowSend oversize success '%s' Length %lld\n", leaf->id,
                static_cast<long long>(size));
            return 1;
        }
        Log(s, 0, "TrafficShape_InternalAllowSend leaf fail '%s' Length %lld\n", leaf->id, static_cast<long long>(size));
        // Refused bytes count in bytesDropped until the next status print.
        s->bytesDropped = SatAdd(s->bytesDropped, size);
        return 0;
    }
    const int64_t left = BorrowTokens(s, leaf, size - own, leaf, lender, lenderHas, aab);
    // A rounding shortfall left after the walk is taken from the leaf itself, as debt.
    if (left > 0) SetTokens(leaf, leaf->tokens - left);
    leaf->sentThisSecond = SatAdd(leaf->sentThisSecond, size);
    Log(s, 0, "TrafficShape_InternalAllowSend borrow success '%s' '%s' Length %lld\n", leaf->id, lender->id,
        static_cast<long long>(size));
    s->bytesSent = SatAdd(s->bytesSent, size);
    return 1;
}

void FreeSet(TrafficShape* s, RuleSetStruct* set) {
    // Frees every rule, the rules array and the set; class handles are nulled first, so a pointer
    // kept to any of them no longer carries its class tag.
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* r = set->rules[i];
        r->classHandle = nullptr;
        MEMORY_FREE(r, sizeof(TSRuleStruct));
    }
    if (set->rules) MEMORY_FREE(set->rules, static_cast<int64_t>(sizeof(TSRuleStruct*)) * set->ruleRoom);
    set->classHandle = nullptr;
    POOL_FREE(s->setPool, set, static_cast<int>(sizeof(RuleSetStruct)));
}

void RefreshLimited(TrafficShape* s) {
    // Publishes, for the lock-free checks in AllowSend and IsLimited, whether each direction's
    // active set has a positive root ceiling; runs after any change to the active sets or their
    // ceilings.
    for (int d = 0; d < 2; ++d) {
        const RuleSetStruct* set = s->active[d];
        s->limited[d].store(set && set->root && set->root->ceilingRateBytes > 0 ? 1 : 0, std::memory_order_relaxed);
    }
}

void ClearRulesLocked(TrafficShape* s) {
    while (s->sets) {
        RuleSetStruct* set = s->sets;
        s->sets = set->next;
        FreeSet(s, set);
    }
    s->lastSet = nullptr;
    s->active[0] = s->active[1] = nullptr;
    // Lookup handles outlive a clear: only their cached rules are dropped, so callers keep their
    // handle numbers and the names resolve again against the new sets.
    for (int i = 0; i < s->handleCount; ++i) s->handles[i]->rule[0] = s->handles[i]->rule[1] = nullptr;
    RefreshLimited(s);
}

bool InSpan(const RuleSetStruct* set, int n) {
    // Minutes since midnight, start included and end left out. Example: 22:00 to 06:00 (1320, 360)
    // takes the midnight branch and holds at 23:30 and at 00:30; the default 0 to 1440 holds all
    // day; equal start and end never hold.
    const int start = set->startTime;
    const int end = set->endTime;
    if (end >= start) return start <= n && n < end;
    return n < end || n >= start;   // across midnight
}

void SelectLocked(TrafficShape* s) {
    // Picks per direction the first set in list order that is active, of that direction and within
    // its span at the clock's current minute. A change of set clears every handle's cached rule
    // for that direction, since the old rules belong to another tree.
    const int n = s->clock.minuteOfDay(s->clock.user);
    for (int d = 0; d < 2; ++d) {
        RuleSetStruct* chosen = nullptr;
        for (RuleSetStruct* set = s->sets; set; set = set->next) {
            if (set->active && set->direction == d && InSpan(set, n)) {
                chosen = set;
                break;
            }
        }
        if (chosen != s->active[d]) {
            s->active[d] = chosen;
            for (int i = 0; i < s->handleCount; ++i) s->handles[i]->rule[d] = nullptr;
        }
    }
    RefreshLimited(s);
}

void RotateSecond(RuleSetStruct* set) {
    if (!set) return;
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* r = set->rules[i];
        // Only leaves are rotated; SumRates rebuilds interior rates from them.
        if (r->childCount) continue;
        r->sentRate = r->sentThisSecond;
        r->requestedRate = r->requestedThisSecond;
        r->totalSent = SatAdd(r->totalSent, r->sentThisSecond);
        r->totalRequested = SatAdd(r->totalRequested, r->requestedThisSecond);
        r->sentThisSecond = 0;
        r->requestedThisSecond = 0;
    }
}

// Interior rates are the sums of their children's; children have higher indexes than their
// parents, so one backward walk sums every level.
void SumRates(RuleSetStruct* set) {
    if (!set || !set->root) return;
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* r = set->rules[i];
        // Interior sums restart from zero on each call; leaves keep the values RotateSecond gave
        // them.
        if (r->childCount) r->sentRate = r->requestedRate = 0;
    }
    // Stops before index 0: the root is the only rule that can be added without a parent, so it is
    // always first and has no parent to add into.
    for (int i = set->ruleCount - 1; i > 0; --i) {
        TSRuleStruct* r = set->rules[i];
        r->parent->sentRate = SatAdd(r->parent->sentRate, r->sentRate);
        r->parent->requestedRate = SatAdd(r->parent->requestedRate, r->requestedRate);
    }
}

void Refill(RuleSetStruct* set, double dt) {
    // Adds dt seconds of each leaf's ceiling, capped at one second's worth, and interior buckets
    // follow through SetTokens. Example: ceiling 1000 and dt 0.25 take tokens of -100 to 150, and
    // tokens of 900 to 1000.
    if (!set) return;
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* r = set->rules[i];
        if (r->childCount) continue;
        int64_t t = r->tokens + static_cast<int64_t>(dt * static_cast<double>(r->ceilingRateBytes));
        if (t > r->ceilingRateBytes) t = r->ceilingRateBytes;
        SetTokens(r, t);
    }
}

const char* Mode(const TSRuleStruct* r) {
    // Rates the last second: above the ceiling Red, above the assured rate Yellow, otherwise
    // Green.
    if (r->sentRate > r->ceilingRateBytes) return "Red";
    if (r->sentRate > r->assuredRateBytes) return "Yellow";
    return "Green";
}

void StatusLine(TrafficShape* s, const char* text) {
    WriteLog(s, text);
    Debug_Print("%s", text);
}

void PrintRule(TrafficShape* s, const TSRuleStruct* r, int level, bool aab) {
    char line[kLogLineRoom];
    int n = 0;
    // Indentation stops at 64 tabs, so a deep tree cannot overrun the line.
    for (int i = 0; i < level && n < 64; ++i) line[n++] = '\t';
    line[n] = 0;
    // The CT/AT pair in the line shows the tokens and what the rule could lend now.
    const long long lendable = Lendable(r, aab);
    // The sent share of requested bytes is printed only when there were requests, so there is no
    // division by zero.
    if (r->requestedRate > 0) {
        const double percent = static_cast<double>(r->sentRate) / static_cast<double>(r->requestedRate) * 100.0;
        Text_Format(line + n, static_cast<int>(sizeof line) - n,
                    "ID '%s' CR/AR(%lld/%lld) CT/AT(%lld/%lld) Rate-%lld/%lld-%.2f%% %lld/%lld M-%s%s", r->id,
                    static_cast<long long>(r->ceilingRateBytes), static_cast<long long>(r->assuredRateBytes),
                    static_cast<long long>(r->tokens), lendable, static_cast<long long>(r->sentRate),
                    static_cast<long long>(r->requestedRate), percent, static_cast<long long>(r->totalSent),
                    static_cast<long long>(r->totalRequested), Mode(r), r->regulated ? "\n" : " Unregulated\n");
    } else {
        Text_Format(line + n, static_cast<int>(sizeof line) - n,
                    "ID '%s' CR/AR(%lld/%lld) CT/AT(%lld/%lld) Rate-%lld/%lld %lld/%lld M-%s%s", r->id,
                    static_cast<long long>(r->ceilingRateBytes), static_cast<long long>(r->assuredRateBytes),
                    static_cast<long long>(r->tokens), lendable, static_cast<long long>(r->sentRate),
                    static_cast<long long>(r->requestedRate), static_cast<long long>(r->totalSent),
                    static_cast<long long>(r->totalRequested), Mode(r), r->regulated ? "\n" : " Unregulated\n");
    }
    StatusLine(s, line);
    for (const TSRuleStruct* c = r->firstChild; c; c = c->next) PrintRule(s, c, level + 1, aab);
}

void PrintStatusLocked(TrafficShape* s) {
    // Status prints only with both logging and verbose on.
    if (!s->logging.load() || !s->verbose.load()) return;
    const bool aab = s->allowAssuredBorrow.load() != 0;
    for (int d = 0; d < 2; ++d) {
        const RuleSetStruct* set = s->active[d];
        if (!set || !set->root) continue;
        char line[kLogLineRoom];
        Text_Format(line, sizeof line, "'%s' Direction %s Rate %lld/%lld Bytes sent %lld Bytes dropped %lld\n", set->id,
                    TrafficShape_DirectionName(d), static_cast<long long>(set->root->sentRate),
                    static_cast<long long>(set->root->requestedRate), static_cast<long long>(s->bytesSent),
                    static_cast<long long>(s->bytesDropped));
        StatusLine(s, line);
        // The rule tree is printed only while shaping is enabled; the set's summary line is
        // printed either way.
        if (s->enabled.load()) PrintRule(s, set->root, 0, aab);
    }
}

LookupRecord* Record(TrafficShape* s, int handle) {
    // Handles are 1-based positions in handles; 0 and out-of-range values give null.
    if (handle < 1 || handle > s->handleCount) return nullptr;
    return s->handles[handle - 1];
}

TSRuleStruct* FindRuleIn(RuleSetStruct* set, const char* id) {
    for (int i = 0; i < set->ruleCount; ++i) {
        if (Text_EqualNoCase(set->rules[i]->id, id)) return set->rules[i];
    }
    return nullptr;
}

TSRuleStruct* Resolve(TrafficShape* s, int handle, int direction) {
    // Resolves a handle's class name, without case, to a rule of the direction's active set, and
    // caches the result, a miss as kMissing, until SelectLocked or ClearRulesLocked resets it. The
    // rule found may be interior, which callers check.
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return nullptr;
    LookupRecord* record = Record(s, handle);
    if (!record) return nullptr;
    TSRuleStruct* rule = record->rule[direction];
    if (rule == kMissing) return nullptr;
    if (rule) return rule;
    RuleSetStruct* set = s->active[direction];
    if (!set) return nullptr;
    rule = FindRuleIn(set, record->name);
    record->rule[direction] = rule ? rule : kMissing;
    return rule;
}

int AddHandle(TrafficShape* s, const char* name) {
    // Returns the existing handle for a name already known, compared without case, or else appends
    // a record. The array doubles from 8, and records are freed only by Delete, so a handle number
    // stays valid for the shaper's life.
    for (int i = 0; i < s->handleCount; ++i) {
        if (Text_EqualNoCase(s->handles[i]->name, name)) return i + 1;
    }
    if (s->handleCount == s->handleRoom) {
        const int room = s->handleRoom ? s->handleRoom * 2 : 8;
        auto** grown = static_cast<LookupRecord**>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(LookupRecord*)) * room));
        for (int i = 0; i < s->handleCount; ++i) grown[i] = s->handles[i];
        if (s->handles) MEMORY_FREE(s->handles, static_cast<int64_t>(sizeof(LookupRecord*)) * s->handleRoom);
        s->handles = grown;
        s->handleRoom = room;
    }
    auto* record = static_cast<LookupRecord*>(MEMORY_ALLOC(sizeof(LookupRecord)));
    Text_Copy(record->name, name, sizeof record->name);
    s->handles[s->handleCount++] = record;
    return s->handleCount;
}

TSRuleStruct* RuleAt(RuleSetStruct* set, int index) {
    // Maps a 1-based index to its rule; 0 or out of range gives null, which the setters turn into
    // a 0 return.
    CORE_CHECK_RECORD(set, RuleSetClass);
    if (index < 1 || index > set->ruleCount) return nullptr;
    return set->rules[index - 1];
}

TSRuleStruct* NewRule(TrafficShape* s, RuleSetStruct* set, const char* id) {
    // Appends a rule with borrowing and regulation on; its index is its 1-based position and does
    // not change while the set lives.
    if (set->ruleCount == set->ruleRoom) {
        const int room = set->ruleRoom ? set->ruleRoom * 2 : 4;
        auto** grown = static_cast<TSRuleStruct**>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(TSRuleStruct*)) * room));
        for (int i = 0; i < set->ruleCount; ++i) grown[i] = set->rules[i];
        if (set->rules) MEMORY_FREE(set->rules, static_cast<int64_t>(sizeof(TSRuleStruct*)) * set->ruleRoom);
        set->rules = grown;
        set->ruleRoom = room;
    }
    TSRuleStruct* r = MEMORY_NEW(TSRuleStruct, RuleClass);
    r->shape = s;
    Text_Copy(r->id, id ? id : "", sizeof r->id);
    r->allowBorrow = 1;
    r->regulated = 1;
    set->rules[set->ruleCount++] = r;
    r->index = set->ruleCount;
    return r;
}

// Percent of the root, rounded up, in exact integers (the operands are clamped, so the
// product fits).
int64_t PercentOf(int64_t percent, int64_t root) {
    // Example: 50 percent of 1000 is 500; 1 percent of 150 is 1.5, rounded up to 2.
    const int64_t p = Clamp(percent, 0, TRAFFICSHAPE_MAX_PERCENT);
    return (p * root + 99) / 100;
}

void SetEnabledValue(TrafficShape* s, int value) {
    const int on = value ? 1 : 0;
    // enableCount grows only on a change from off to on, which Update takes as the cue to start a
    // fresh second.
    if (s->enabled.exchange(on) == 0 && on) s->enableCount.fetch_add(1);
}

}  // namespace

// --- Life -------------------------------------------------------------------------------------

int TrafficShape_Create(TrafficShape** shaper) noexcept {
    // Starts with verbose on, the system clock and no log open; Enabled and the rule sets come
    // later, from Configure or SetLimits.
    CORE_CHECK_POINTER(shaper);
    TrafficShape* s = MEMORY_NEW(TrafficShape, TrafficShapeClass);
    Mutex_Create(&s->mutex);
    Pool_Create(&s->setPool, kCoreSource, __LINE__);
    Pool_SetMemberSize(s->setPool, static_cast<int>(sizeof(RuleSetStruct)));
    Pool_SetChunkCount(s->setPool, 8);
    s->statusInterval = TRAFFICSHAPE_STATUS_INTERVAL;
    s->verbose = 1;
    s->clock = TrafficShapeClock{nullptr, SystemSeconds, SystemMinuteOfDay};
    s->logFd = -1;
    *shaper = s;
    return 1;
}

void TrafficShape_Delete(TrafficShape** shaper) noexcept {
    CORE_CHECK_POINTER(shaper);
    TrafficShape* s = *shaper;
    if (!s) return;
    CORE_CHECK_CLASS(s, TrafficShapeClass);
    // Teardown goes on even when the lock fails, after a warning.
    if (!MUTEX_LOCK(s->mutex)) Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unable to lock TrafficShape mutex");
    ClearRulesLocked(s);
    for (int i = 0; i < s->handleCount; ++i) MEMORY_FREE(s->handles[i], sizeof(LookupRecord));
    if (s->handles) MEMORY_FREE(s->handles, static_cast<int64_t>(sizeof(LookupRecord*)) * s->handleRoom);
    if (s->logFd >= 0) close(s->logFd);
    MUTEX_UNLOCK(s->mutex);
    Mutex_Delete(&s->mutex);
    Pool_Delete(&s->setPool);
    s->classHandle = nullptr;
    MEMORY_FREE(s, sizeof(TrafficShape));
    *shaper = nullptr;
}

int TrafficShape_SetClock(TrafficShape* shaper, const TrafficShapeClock* clock) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    // A clock without either function is replaced by the system one. updated is cleared so that
    // the next Update takes the new clock's reading as its start instead of refilling across the
    // change.
    if (clock && clock->seconds && clock->minuteOfDay) shaper->clock = *clock;
    else shaper->clock = TrafficShapeClock{nullptr, SystemSeconds, SystemMinuteOfDay};
    shaper->updated = 0;
    return 1;
}

int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    // Closes any open log; the next line opens the new path, and an empty path is resolved to the
    // default at that open.
    if (shaper->logFd >= 0) close(shaper->logFd);
    shaper->logFd = -1;
    shaper->logFailed = 0;
    Text_Copy(shaper->logPath, path ? path : "", sizeof shaper->logPath);
    return 1;
}

// --- Simple throttles ---------------------------------------------------------------------------

int TrafficShape_SetLimits(TrafficShape* shaper, int64_t upBytesPerSecond, int64_t downBytesPerSecond) noexcept {
    // Replaces every rule set with a plain throttle for each direction whose limit is positive: a
    // root "Total" capped at TRAFFICSHAPE_MAX_RATE and two leaves, peer and reliable, weighted 50
    // each. Example: 1000 bytes per second gives each leaf 500. Enabled becomes whether any
    // direction got a limit.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TrafficShape* s = shaper;
    MutexGuard lock(s->mutex, kCoreSource, __LINE__);
    ClearRulesLocked(s);
    const int64_t limits[2] = {upBytesPerSecond, downBytesPerSecond};
    int limited = 0;
    for (int d = 0; d < 2; ++d) {
        // A limit of 0 or less leaves that direction without a set, so it is not limited.
        if (limits[d] <= 0) continue;
        if (limits[d] > TRAFFICSHAPE_MAX_RATE)
            Warn(s, "TrafficShape limit %lld bytes per second taken as %lld", static_cast<long long>(limits[d]),
                 static_cast<long long>(TRAFFICSHAPE_MAX_RATE));
        RuleSetStruct* set = nullptr;
        TrafficShape_AddRuleSet(s, d == TRAFFICSHAPE_OUTGOING ? "Throttle Outgoing" : "Throttle Incoming", &set);
        TrafficShape_SetRuleSetDirection(s, set, d);
        int root = 0, peer = 0, reliable = 0;
        TrafficShape_AddRootRule(s, set, "Total", &root);
        TrafficShape_SetRuleCeilingRate(s, set, root, Clamp(limits[d], 0, TRAFFICSHAPE_MAX_RATE));
        TrafficShape_AddRule(s, set, TRAFFICSHAPE_CLASS_PEER, root, &peer);
        TrafficShape_AddRule(s, set, TRAFFICSHAPE_CLASS_RELIABLE, root, &reliable);
        // These are percentages of the root; ComputeRates then scales the siblings so that they
        // add up to the root's ceiling.
        TrafficShape_SetRuleCeilingRate(s, set, peer, 50);
        TrafficShape_SetRuleCeilingRate(s, set, reliable, 50);
        TrafficShape_ComputeRates(s, set);
        limited = 1;
    }
    SetEnabledValue(s, limited);
    // Selects at once, so AllowSend sees the new sets without waiting for Update.
    SelectLocked(s);
    return 1;
}

// --- Admission and binding ------------------------------------------------------------------

int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int64_t size) noexcept {
    // Returns 1 to send size bytes now and 0 to hold them. Zero and negative sizes, unknown
    // directions, an unlimited direction, an unknown handle or class, and an unregulated or
    // interior rule all pass.
    if (size <= 0) return 1;
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TrafficShape* s = shaper;
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 1;
    // The unthrottled case: decided without the lock.
    if (!s->enabled.load(std::memory_order_relaxed) || !s->limited[direction].load(std::memory_order_relaxed)) return 1;
    // Larger sizes are charged as kMaxSize.
    if (size > kMaxSize) size = kMaxSize;
    MutexGuard lock(s->mutex, kCoreSource, __LINE__);
    const RuleSetStruct* set = s->active[direction];
    // Checked again under the lock, since the sets may have changed after the relaxed reads.
    if (!s->enabled.load(std::memory_order_relaxed) || !set || !set->root || set->root->ceilingRateBytes <= 0) return 1;
    TSRuleStruct* rule = Resolve(s, handle, direction);
    if (!rule) {
        Log(s, 0, "TrafficShape_AllowSend() Unable to find rule size [%lld]\n", static_cast<long long>(size));
        return 1;
    }
    if (!rule->regulated || rule->childCount) return 1;
    if (s->logging.load(std::memory_order_relaxed)) {
        char when[64];
        Time_FormatDuration(Now(s), DURATION_LOG, when, sizeof when);
        Log(s, 1, "TR,%s,%lld,%s\n", rule->id, static_cast<long long>(size), when);
    }
    // Resolve has already turned away bad handles, so this index is in range.
    LookupRecord* record = s->handles[handle - 1];
    record->requested = SatAdd(record->requested, size);
    // A refused block adds to requested but not to sent.
    if (!InternalAllowSend(s, rule, size)) return 0;
    record->sent = SatAdd(record->sent, size);
    return 1;
}

int TrafficShape_GetLookupHandle(TrafficShape* shaper, const char* className, int* handle) noexcept {
    // Registers a class name whether or not any set has it; the name is resolved later, per
    // direction, on each admission. A null or empty name gives handle 0 and returns 0.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(handle);
    *handle = 0;
    if (!className || !className[0]) return 0;
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    *handle = AddHandle(shaper, className);
    return 1;
}

int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* className,
                                       int* handle) noexcept {
    // Unlike GetLookupHandle, binds only a leaf that is in the direction's active set now and
    // reports an error otherwise; the handle still keeps only the name, so it follows later
    // changes of set.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(handle);
    *handle = 0;
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 0;
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    RuleSetStruct* set = shaper->active[direction];
    if (!set) return 0;
    const char* name = className ? className : "";
    TSRuleStruct* rule = FindRuleIn(set, name);
    if (!rule) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "TrafficShape unable to find class '%s' for RuleSet '%s'", name,
                      set->id);
        return 0;
    }
    if (rule->childCount) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "TrafficShape cannot bind class '%s' - is not a leaf", name);
        return 0;
    }
    *handle = AddHandle(shaper, name);
    return 1;
}

int TrafficShape_SetBurstAllowance(TrafficShape* shaper, int handle, int direction, int64_t value) noexcept {
    // Sets the headroom on the rule the handle resolves to in the active set, clamped to 0 through
    // kMaxSize; after a change of set the handle resolves to another rule with its own allowance.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    TSRuleStruct* rule = Resolve(shaper, handle, direction);
    if (!rule) return 0;
    rule->burstAllowance = Clamp(value, 0, kMaxSize);
    return 1;
}

int TrafficShape_GetBurstAllowance(TrafficShape* shaper, int handle, int direction, int64_t* value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(value);
    *value = 0;
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    TSRuleStruct* rule = Resolve(shaper, handle, direction);
    if (!rule) return 0;
    *value = rule->burstAllowance;
    return 1;
}

int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, int64_t* sent, int64_t* requested) noexcept {
    // The counters belong to the handle, across both directions and every set; a bad handle gives
    // zeros and returns 0.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    const LookupRecord* record = Record(shaper, handle);
    if (sent) *sent = record ? record->sent : 0;
    if (requested) *requested = record ? record->requested : 0;
    return record ? 1 : 0;
}

int TrafficShape_IsLimited(TrafficShape* shaper, int direction) noexcept {
    // Lock-free, from the same flags as AllowSend's fast path.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 0;
    return shaper->enabled.load(std::memory_order_relaxed) && shaper->limited[direction].load(std::memory_order_relaxed);
}

// --- Periodic work ------------------------------------------------------------------------------

int TrafficShape_Update(TrafficShape* shaper) noexcept {
    // Each call reselects the sets by the clock, rebuilds interior rates, refills leaves for the
    // time elapsed, prints status every statusInterval seconds and rotates the per-second counters
    // once a second. While disabled it does nothing, so time spent off is neither refilled nor
    // counted.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TrafficShape* s = shaper;
    if (!s->enabled.load(std::memory_order_relaxed)) return 1;
    MutexGuard lock(s->mutex, kCoreSource, __LINE__);
    const int enables = s->enableCount.load();
    if (enables != s->seenEnableCount) {
        // Switched on again: the counters start a new second and the time spent off is not
        // refilled.
        s->seenEnableCount = enables;
        RotateSecond(s->active[0]);
        RotateSecond(s->active[1]);
        s->updated = 0;
    }
    SelectLocked(s);
    SumRates(s->active[0]);
    SumRates(s->active[1]);
    const double now = Now(s);
    // The first reading after creation, a SetClock or a switch back on only sets the base time, so
    // dt is 0 on that call.
    if (!s->updated) {
        s->updated = 1;
        s->lastUpdate = now;
    }
    // A bucket holds one second at most, so a longer gap (a stall, a clock jump) refills no
    // more than one second would; a clock that went back refills nothing.
    double dt = now - s->lastUpdate;
    // The negated test also turns a NaN difference into 0.
    if (!(dt > 0)) dt = 0;
    if (dt > 1.0) dt = 1.0;
    s->lastUpdate = now;
    Refill(s->active[0], dt);
    Refill(s->active[1], dt);
    s->statusClock += dt;
    const double interval = s->statusInterval.load();
    // Subtracting the interval, rather than zeroing, keeps the print period steady. Example: an
    // interval of 10 with 10.3 gathered prints once and keeps 0.3.
    if (s->statusClock > interval) {
        PrintStatusLocked(s);
        s->bytesSent = 0;
        s->bytesDropped = 0;
        s->statusClock -= interval;
    }
    s->secondClock += dt;
    // Example: 1.2 seconds gathered rotates once and keeps 0.2.
    if (s->secondClock > 1.0) {
        RotateSecond(s->active[0]);
        RotateSecond(s->active[1]);
        s->secondClock -= 1.0;
    }
    return 1;
}

int TrafficShape_ApplySettings(TrafficShape* shaper) noexcept {
    // Reselects the sets and starts a new second of counters after settings change; does nothing
    // while disabled.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    if (!shaper->enabled.load()) return 1;
    SelectLocked(shaper);
    RotateSecond(shaper->active[0]);
    RotateSecond(shaper->active[1]);
    return 1;
}

int TrafficShape_PrintStatus(TrafficShape* shaper) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    PrintStatusLocked(shaper);
    return 1;
}

int TrafficShape_Lock(TrafficShape* shaper) noexcept {
    // Lock and Unlock let a caller make several of the calls that take no lock, such as
    // ClearRules, AddRuleSet and SetRuleSetActive, as one step, as Configure does.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    return MUTEX_LOCK(shaper->mutex);
}

int TrafficShape_Unlock(TrafficShape* shaper) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    return MUTEX_UNLOCK(shaper->mutex);
}

// --- Settings ---------------------------------------------------------------------------------

int TrafficShape_SetEnabled(TrafficShape* shaper, int value) noexcept {
    // Takes effect at once on the lock-free check; the sets are selected on the next ApplySettings
    // or Update.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    SetEnabledValue(shaper, value);
    return 1;
}

int TrafficShape_GetEnabled(TrafficShape* shaper) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    return shaper->enabled.load();
}

int TrafficShape_SetLogging(TrafficShape* shaper, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    shaper->logging = value ? 1 : 0;
    return 1;
}

int TrafficShape_SetVerbose(TrafficShape* shaper, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    shaper->verbose = value ? 1 : 0;
    return 1;
}

int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    shaper->allowAssuredBorrow = value ? 1 : 0;
    return 1;
}

int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    // Zero, negative, NaN and infinite values become the default, so Update's status clock always
    // has a positive period.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "TrafficShape status interval %g ignored: kept %g s", seconds,
                      TRAFFICSHAPE_STATUS_INTERVAL);
        seconds = TRAFFICSHAPE_STATUS_INTERVAL;
    }
    shaper->statusInterval = seconds;
    return 1;
}

int TrafficShape_GetByteCounters(TrafficShape* shaper, int64_t* sent, int64_t* dropped) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    MutexGuard lock(shaper->mutex, kCoreSource, __LINE__);
    if (sent) *sent = shaper->bytesSent;
    if (dropped) *dropped = shaper->bytesDropped;
    return 1;
}

// --- Rule sets and rules ----------------------------------------------------------------------

int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, RuleSetStruct** set) noexcept {
    // Appends a set that is active, Outgoing and spans the whole day, at the end of the list;
    // since earlier sets win selection, order of addition is priority. Neither locks nor
    // reselects.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(set);
    auto* created = static_cast<RuleSetStruct*>(POOL_ALLOC(shaper->setPool, static_cast<int>(sizeof(RuleSetStruct))));
    created->classHandle = RuleSetClass;
    created->active = 1;
    Text_Copy(created->id, id ? id : "", sizeof created->id);
    created->startTime = 0;
    created->endTime = 24 * 60;   // the whole day, its last minute included
    created->direction = TRAFFICSHAPE_OUTGOING;
    if (shaper->lastSet) shaper->lastSet->next = created;
    else shaper->sets = created;
    shaper->lastSet = created;
    *set = created;
    return 1;
}

int TrafficShape_AddRootRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int* index) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    CORE_CHECK_POINTER(index);
    *index = 0;
    // A set has one root; a second one is refused with index 0.
    if (set->root) return 0;
    set->root = NewRule(shaper, set, id);
    *index = set->root->index;
    return 1;
}

int TrafficShape_AddRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int parent, int* index) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(index);
    *index = 0;
    // parent must be an index already in set; RuleAt also checks set's class tag.
    TSRuleStruct* p = RuleAt(set, parent);
    if (!p) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to find parent rule");
        return 0;
    }
    TSRuleStruct* r = NewRule(shaper, set, id);
    r->parent = p;
    // Children keep their creation order, which the second charging pass and the rounding in
    // ComputeRates follow.
    if (p->lastChild) p->lastChild->next = r;
    else p->firstChild = r;
    p->lastChild = r;
    ++p->childCount;
    *index = r->index;
    return 1;
}

int TrafficShape_FindRule(TrafficShape* shaper, RuleSetStruct* set, const char* id, int* index) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    CORE_CHECK_POINTER(index);
    const TSRuleStruct* r = FindRuleIn(set, id ? id : "");
    *index = r ? r->index : 0;
    return r ? 1 : 0;
}

int TrafficShape_GetRootIndex(TrafficShape* shaper, RuleSetStruct* set, int* index) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    CORE_CHECK_POINTER(index);
    *index = set->root ? 1 : 0;
    return *index;
}

int TrafficShape_GetRuleCount(TrafficShape* shaper, RuleSetStruct* set) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    return set->ruleCount;
}

int TrafficShape_SetRuleCeilingRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TSRuleStruct* r = RuleAt(set, index);
    if (!r) return 0;
    r->ceilingRate = value;
    // The byte figure stays 0 until ComputeRates derives it again.
    r->ceilingRateBytes = 0;
    return 1;
}

int TrafficShape_SetRuleAssuredRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TSRuleStruct* r = RuleAt(set, index);
    if (!r) return 0;
    r->assuredRate = value;
    r->assuredRateBytes = 0;
    return 1;
}

int TrafficShape_GetRuleCeilingRate(TrafficShape* shaper, RuleSetStruct* set, int index, int64_t* value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(value);
    const TSRuleStruct* r = RuleAt(set, index);
    *value = r ? r->ceilingRate : 0;
    return r ? 1 : 0;
}

int TrafficShape_GetRuleCeilingRateBytes(TrafficShape* shaper, RuleSetStruct* set, int index,
                                         int64_t* value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(value);
    const TSRuleStruct* r = RuleAt(set, index);
    *value = r ? r->ceilingRateBytes : 0;
    return r ? 1 : 0;
}

int TrafficShape_SetRuleAllowBorrow(TrafficShape* shaper, RuleSetStruct* set, int index, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TSRuleStruct* r = RuleAt(set, index);
    if (!r) return 0;
    r->allowBorrow = value ? 1 : 0;
    return 1;
}

int TrafficShape_SetRuleRegulated(TrafficShape* shaper, RuleSetStruct* set, int index, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    TSRuleStruct* r = RuleAt(set, index);
    if (!r) return 0;
    r->regulated = value ? 1 : 0;
    return 1;
}

int TrafficShape_GetRuleInfo(TrafficShape* shaper, RuleSetStruct* set, int index, TrafficShapeRuleInfo* info) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(info);
    *info = TrafficShapeRuleInfo{};
    const TSRuleStruct* r = RuleAt(set, index);
    if (!r) return 0;
    Text_Copy(info->id, r->id, sizeof info->id);
    info->index = r->index;
    info->parent = r->parent ? r->parent->index : 0;
    info->children = r->childCount;
    info->ceilingRate = r->ceilingRate;
    info->assuredRate = r->assuredRate;
    info->ceilingRateBytes = r->ceilingRateBytes;
    info->assuredRateBytes = r->assuredRateBytes;
    info->tokens = r->tokens;
    // Computed now from the current tokens; nothing stores it.
    info->lendable = Lendable(r, shaper->allowAssuredBorrow.load() != 0);
    info->burstAllowance = r->burstAllowance;
    info->sentRate = r->sentRate;
    info->requestedRate = r->requestedRate;
    info->totalSent = r->totalSent;
    info->totalRequested = r->totalRequested;
    info->allowBorrow = r->allowBorrow;
    info->regulated = r->regulated;
    return 1;
}

int TrafficShape_SetRuleSetTimes(TrafficShape* shaper, RuleSetStruct* set, const char* start,
                                 const char* end) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    // Both times are parsed even when the first fails; a failed parse leaves its time at 0.
    const int a = TrafficShape_ParseTime(start, &set->startTime);
    const int b = TrafficShape_ParseTime(end, &set->endTime);
    return a && b;
}

int TrafficShape_SetRuleSetDirection(TrafficShape* shaper, RuleSetStruct* set, int direction) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 0;
    set->direction = direction;
    return 1;
}

int TrafficShape_SetRuleSetActive(TrafficShape* shaper, RuleSetStruct* set, int value) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    set->active = value ? 1 : 0;
    // Reselects at once, so turning the chosen set off hands its direction to the next matching
    // set.
    SelectLocked(shaper);
    return 1;
}

int TrafficShape_ComputeRates(TrafficShape* shaper, RuleSetStruct* set) noexcept {
    // Turns the configured rates into bytes per second for every rule and empties every bucket.
    // The root keeps its own figures, capped at TRAFFICSHAPE_MAX_RATE; the rest are percentages of
    // that figure, and siblings are then rescaled as weights to fill their parent. Needs to run
    // after any rate change, before the set is used.
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    TSRuleStruct* root = set->root;
    if (!root) return 1;
    // Every percentage is of the root's ceiling.
    if (root->ceilingRate > TRAFFICSHAPE_MAX_RATE)
        Warn(shaper, "TrafficShape RuleSet '%s' ceiling %lld taken as %lld bytes per second", set->id,
             static_cast<long long>(root->ceilingRate), static_cast<long long>(TRAFFICSHAPE_MAX_RATE));
    const int64_t top = Clamp(root->ceilingRate, 0, TRAFFICSHAPE_MAX_RATE);
    if (top == 0)
        Warn(shaper, "TrafficShape RuleSet '%s' has no positive ceiling: %s traffic is not limited by it", set->id,
             TrafficShape_DirectionName(set->direction));
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* r = set->rules[i];
        // Every bucket restarts at 0, interior ones too, which keeps each interior rule's tokens
        // equal to the sum of its leaves'.
        r->tokens = 0;
        if (r == root) {
            r->ceilingRateBytes = top;
            r->assuredRateBytes = Clamp(r->assuredRate, 0, top);
        } else {
            r->ceilingRateBytes = PercentOf(r->ceilingRate, top);
            r->assuredRateBytes = PercentOf(r->assuredRate, top);
        }
    }
    // Sibling ceilings are weights: scaled so that they add up to the parent's ceiling.
    // Parents come before their children in index order, so each parent is final when its
    // children are scaled.
    for (int i = 0; i < set->ruleCount; ++i) {
        TSRuleStruct* p = set->rules[i];
        if (!p->childCount) continue;
        int64_t sum = 0;
        for (const TSRuleStruct* c = p->firstChild; c; c = c->next) sum += c->ceilingRateBytes;
        if (sum > 0) {
            int64_t given = 0;
            for (TSRuleStruct* c = p->firstChild; c; c = c->next) {
                // Example: a root of 1000 with two children of 30 percent: both become 300, the
                // sum is 600, and scaling gives 300*1000/600 = 500 each; assured figures are
                // scaled by the same factor.
                c->assuredRateBytes = Scale(c->assuredRateBytes, p->ceilingRateBytes, sum);
                c->ceilingRateBytes = Scale(c->ceilingRateBytes, p->ceilingRateBytes, sum);
                given += c->ceilingRateBytes;
            }
            // The bytes lost to truncation go to the weighted children in order, so the leaves
            // still add up to the root's ceiling.
            int64_t rest = p->ceilingRateBytes - given;
            // Example: a root of 100 with three children of 1 percent: each is 1, the sum is 3,
            // scaling gives 33 each, given is 99, and the byte left over goes to the first child,
            // which gets 34.
            for (TSRuleStruct* c = p->firstChild; c && rest > 0; c = c->next) {
                if (c->ceilingRate > 0) {
                    ++c->ceilingRateBytes;
                    --rest;
                }
            }
            for (TSRuleStruct* c = p->firstChild; c; c = c->next) {
                if (c->ceilingRateBytes == 0 && p->ceilingRateBytes > 0 && !c->childCount)
                    Warn(shaper, "TrafficShape rule '%s' has no ceiling: it sends on borrowed tokens only", c->id);
            }
        } else if (p->ceilingRateBytes > 0) {
            // No child has a ceiling: left at 0 they would refill nothing and block the whole
            // subtree, so they share the parent's equally.
            Warn(shaper, "TrafficShape rules under '%s' have no ceiling: they share %lld bytes per second equally", p->id,
                 static_cast<long long>(p->ceilingRateBytes));
            // Example: 1000 over three children gives 334, 333 and 333.
            const int64_t share = p->ceilingRateBytes / p->childCount;
            int64_t rest = p->ceilingRateBytes - share * p->childCount;
            for (TSRuleStruct* c = p->firstChild; c; c = c->next) {
                c->ceilingRateBytes = share + (rest > 0 ? 1 : 0);
                if (rest > 0) --rest;
            }
        }
    }
    // Assured: at least what the children are assured, at most the ceiling.
    for (int i = set->ruleCount - 1; i >= 0; --i) {
        TSRuleStruct* r = set->rules[i];
        int64_t sum = 0;
        for (const TSRuleStruct* c = r->firstChild; c; c = c->next) sum += c->assuredRateBytes;
        // The backward walk settles children before their parent. Example: children assured 200
        // and 300 under a parent assured 100 with a ceiling of 400 raise it to 500, then cut it to
        // 400.
        if (sum > r->assuredRateBytes) r->assuredRateBytes = sum;
        if (r->assuredRateBytes > r->ceilingRateBytes) r->assuredRateBytes = r->ceilingRateBytes;
    }
    // Refreshes the lock-free flags in case this set is active and its root ceiling changed.
    RefreshLimited(shaper);
    return 1;
}

int TrafficShape_ClearRules(TrafficShape* shaper) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    // Takes no lock; Configure calls it between Lock and Unlock.
    ClearRulesLocked(shaper);
    return 1;
}

int TrafficShape_SelectActiveRuleSets(TrafficShape* shaper) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    SelectLocked(shaper);
    return 1;
}

int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, RuleSetStruct** set) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_POINTER(set);
    *set = nullptr;
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 0;
    // Reselects by the clock first, so the answer holds for the current minute.
    SelectLocked(shaper);
    *set = shaper->active[direction];
    return *set ? 1 : 0;
}

int TrafficShape_GetRuleSetInfo(TrafficShape* shaper, RuleSetStruct* set, char* id, int idRoom, int* start,
                                int* end, int* direction, int* active) noexcept {
    CORE_CHECK_CLASS(shaper, TrafficShapeClass);
    CORE_CHECK_RECORD(set, RuleSetClass);
    if (id) Text_Copy(id, set->id, idRoom);
    if (start) *start = set->startTime;
    if (end) *end = set->endTime;
    if (direction) *direction = set->direction;
    if (active) *active = set->active;
    return 1;
}

// --- Texts ------------------------------------------------------------------------------------

int TrafficShape_ParseTime(const char* text, int* minutes) noexcept {
    // Reads "H:M" into minutes since midnight. A null text or one without a colon is accepted as
    // 0; each side needs one to four digits with only blanks around them, hours at most 24 and
    // minutes at most 60. Example: " 7 : 30 " gives 450 and "24:00" gives 1440, while "7:3x" fails
    // and leaves 0.
    CORE_CHECK_POINTER(minutes);
    *minutes = 0;
    if (!text) return 1;
    const char* colon = Text_FindChar(text, ':');
    if (!colon) return 1;
    // Whole numbers of at most 4 digits each; blanks around them are allowed.
    auto number = [](const char* p, const char* stop, int* value) {
        while (p < stop && (*p == ' ' || *p == '\t')) ++p;
        int digits = 0;
        int v = 0;
        while (p < stop && *p >= '0' && *p <= '9') {
            if (++digits > 4) return false;
            v = v * 10 + (*p - '0');
            ++p;
        }
        while (p < stop && (*p == ' ' || *p == '\t')) ++p;
        *value = v;
        return digits > 0 && p == stop;
    };
    int hours = 0, mins = 0;
    const bool ok = number(text, colon, &hours) && number(colon + 1, colon + 1 + Text_Length(colon + 1), &mins);
    if (!ok || hours > 24 || mins > 60) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Error parsing time '%s'", text);
        return 0;
    }
    // Kept as written: 24:00 stays the end of the day rather than becoming tomorrow's 00:00.
    *minutes = hours * 60 + mins;
    return 1;
}

int TrafficShape_ParseDirection(const char* text, int* direction) noexcept {
    // Compared without case; any other text returns 0 and leaves Outgoing.
    CORE_CHECK_POINTER(direction);
    *direction = TRAFFICSHAPE_OUTGOING;
    if (!text) return 0;
    if (Text_EqualNoCase(text, "Outgoing")) return 1;
    if (Text_EqualNoCase(text, "Incoming")) {
        *direction = TRAFFICSHAPE_INCOMING;
        return 1;
    }
    return 0;
}

const char* TrafficShape_DirectionName(int direction) noexcept {
    if (direction == TRAFFICSHAPE_OUTGOING) return "Outgoing";
    if (direction == TRAFFICSHAPE_INCOMING) return "Incoming";
    return "Unknown";
}
