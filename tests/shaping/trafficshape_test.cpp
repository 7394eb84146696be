// The shaper in simulated time: rates held, shared, borrowed and given back; schedules by time
// of day; and values from outside that must neither abort nor stop traffic.
#include "shaping/trafficshape.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "shaping_rig.h"
#include "support/test_support.h"

using namespace shaping;

namespace {

double Rate(int64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds; }

}  // namespace

// A busy class alone is held at the limit over a 20 s window, in both directions, whether it
// is the only leaf or borrows from an idle sibling, below and above 16 MB/s.
TEST(TrafficShape, OneClassHeldAtItsCeiling) {
    const struct {
        const char* name;
        int64_t limit;
        int64_t block;
        int direction;
        bool throttle;   // TrafficShape_SetLimits (peer borrowing from the idle reliable class)
    } cases[] = {
        {"100 KiB/s up, 16 KiB blocks", 102400, 16384, TRAFFICSHAPE_OUTGOING, true},
        {"100 KiB/s down, 16 KiB requests", 102400, 16384, TRAFFICSHAPE_INCOMING, true},
        {"10 KiB/s, 1 KiB blocks", 10240, 1024, TRAFFICSHAPE_OUTGOING, true},
        {"8 MiB/s", 8 << 20, 16384, TRAFFICSHAPE_INCOMING, true},
        {"40 MiB/s", 40 << 20, 16384, TRAFFICSHAPE_OUTGOING, true},
        {"one leaf, 100 KiB/s", 102400, 16384, TRAFFICSHAPE_OUTGOING, false},
        {"one leaf, 3 GiB/s", int64_t{3} << 30, 1 << 20, TRAFFICSHAPE_INCOMING, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.throttle) {
            TrafficShape_SetLimits(rig.shaper, c.direction == TRAFFICSHAPE_OUTGOING ? c.limit : 0,
                                   c.direction == TRAFFICSHAPE_INCOMING ? c.limit : 0);
        } else {
            BuildSet(rig.shaper, c.direction, c.limit, {{TRAFFICSHAPE_CLASS_PEER, 100, 0}});
            TrafficShape_SetEnabled(rig.shaper, 1);
        }
        std::vector<Demand> demand{{rig.Handle(TRAFFICSHAPE_CLASS_PEER), c.direction, c.block}};
        rig.Run(demand, 3);   // past the start, where the buckets fill
        const auto got = rig.Run(demand, 20);
        const double ratio = Rate(got[0], 20) / static_cast<double>(c.limit);
        EXPECT_GE(ratio, 0.95) << c.name;
        EXPECT_LE(ratio, 1.01) << c.name;
        // The other direction is not limited at all.
        EXPECT_EQ(TrafficShape_IsLimited(rig.shaper, 1 - c.direction), 0) << c.name;
    }
}

// One busy class among 200 idle ones borrows a little from each: the total stays the root's
// ceiling, so no byte is lent twice or lost to rounding.
TEST(TrafficShape, TotalCapWithManyLenders) {
    Rig rig;
    std::vector<Leaf> leaves;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("c" + std::to_string(i));
    for (const std::string& name : names) leaves.push_back({name.c_str(), 1, 0});
    RuleSetStruct* set = BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, 1 << 20, leaves);
    TrafficShape_SetEnabled(rig.shaper, 1);
    std::vector<Demand> demand{{rig.Handle("c0"), 0, 1024}};
    rig.Run(demand, 3);
    const int64_t stored = Info(rig.shaper, set, "root").tokens;
    const auto got = rig.Run(demand, 20);
    // What came in (20 s of refill) is what went out plus what the buckets hold more now.
    const int64_t refilled = Info(rig.shaper, set, "root").tokens - stored + got[0];
    EXPECT_LE(refilled, int64_t{20} << 20);
    EXPECT_NEAR(Rate(got[0], 20) / (1 << 20), 1.0, 0.03);
}

// Two busy classes whose assured rates are their whole ceilings share the root 70:30.
TEST(TrafficShape, TwoClassesShareByAssuredRates) {
    for (int assuredBorrow = 0; assuredBorrow < 2; ++assuredBorrow) {
        Rig rig;
        BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, 1 << 20, {{"a", 70, 70}, {"b", 30, 30}});
        TrafficShape_SetAllowAssuredBorrow(rig.shaper, assuredBorrow);
        TrafficShape_SetEnabled(rig.shaper, 1);
        std::vector<Demand> demand{{rig.Handle("a"), 0, 16384}, {rig.Handle("b"), 0, 16384}};
        rig.Run(demand, 3);
        const auto got = rig.Run(demand, 20);
        const double total = static_cast<double>(got[0] + got[1]);
        EXPECT_NEAR(static_cast<double>(got[0]) / total, 0.70, 0.02) << assuredBorrow;
        EXPECT_NEAR(Rate(got[0] + got[1], 20) / (1 << 20), 1.0, 0.05) << assuredBorrow;
    }
}

// A busy class borrows its idle sibling's share up to the root's ceiling; once the sibling is
// busy again (and so keeps its assured rate) it gets its share back. A sibling that does not
// lend leaves the busy class at its own ceiling.
TEST(TrafficShape, BorrowingUpToTheCeilingAndBack) {
    const int64_t root = 1 << 20;
    {
        Rig rig;
        BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, root, {{"a", 50, 50}, {"b", 50, 50}});
        TrafficShape_SetAllowAssuredBorrow(rig.shaper, 1);
        TrafficShape_SetEnabled(rig.shaper, 1);
        std::vector<Demand> demand{{rig.Handle("a"), 0, 16384}, {rig.Handle("b"), 0, 16384, false}};
        rig.Run(demand, 3);
        auto got = rig.Run(demand, 10);
        EXPECT_GE(Rate(got[0], 10), 0.95 * root);
        EXPECT_LE(Rate(got[0], 10), 1.01 * root);

        demand[1].busy = true;
        rig.Run(demand, 2);
        got = rig.Run(demand, 10);
        EXPECT_NEAR(Rate(got[1], 10) / root, 0.5, 0.02);
        EXPECT_NEAR(Rate(got[0], 10) / root, 0.5, 0.02);
    }
    {
        Rig rig;
        BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, root, {{"a", 50, 0}, {"b", 50, 0, 0}});
        TrafficShape_SetAllowAssuredBorrow(rig.shaper, 1);
        TrafficShape_SetEnabled(rig.shaper, 1);
        std::vector<Demand> demand{{rig.Handle("a"), 0, 16384}};
        rig.Run(demand, 3);
        const auto got = rig.Run(demand, 10);
        EXPECT_LE(Rate(got[0], 10), 0.52 * root);
        EXPECT_GE(Rate(got[0], 10), 0.48 * root);
    }
}

// Without assured borrowing an idle class keeps its assured second stored: the busy class
// never takes it, and when the idle class wakes it gets at least its assured rate in its
// first second.
TEST(TrafficShape, AssuredReserveWithoutAssuredBorrowing) {
    const int64_t root = 1 << 20;
    Rig rig;
    RuleSetStruct* set = BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, root, {{"a", 50, 0}, {"b", 50, 20}});
    TrafficShape_SetEnabled(rig.shaper, 1);
    std::vector<Demand> demand{{rig.Handle("a"), 0, 16384}, {rig.Handle("b"), 0, 16384, false}};
    rig.Run(demand, 3);
    const int64_t assured = Info(rig.shaper, set, "b").assuredRateBytes;
    EXPECT_EQ(assured, (root * 20 + 99) / 100);
    for (int i = 0; i < 10; ++i) {
        rig.Run(demand, 0.5);
        EXPECT_GE(Info(rig.shaper, set, "b").tokens, assured);
    }
    demand[1].busy = true;
    const auto got = rig.Run(demand, 1.0);
    EXPECT_GE(got[1], assured);
}

// A leaf in debt (tokens -900 after a burst) asks for 1000 and the root
// can lend 1500. The request is borrowed whole, the debt stays with the leaf, and the walk
// never passes the root.
TEST(TrafficShape, BorrowWhileInDebt) {
    Rig rig;
    // Root 3000 B/s, leaves a and b at 1500 each, nothing assured.
    RuleSetStruct* set = BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, 3000, {{"a", 50, 0}, {"b", 50, 0}});
    TrafficShape_SetAllowAssuredBorrow(rig.shaper, 0);
    TrafficShape_SetEnabled(rig.shaper, 1);
    const int a = rig.Handle("a");
    TrafficShape_Update(rig.shaper);
    rig.clock.seconds += 1;
    TrafficShape_Update(rig.shaper);   // both buckets full: 1500
    ASSERT_EQ(TrafficShape_SetBurstAllowance(rig.shaper, a, 0, 1000), 1);
    ASSERT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 1500), 1);
    ASSERT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 900), 1);
    ASSERT_EQ(Info(rig.shaper, set, "a").tokens, -900);
    ASSERT_EQ(Info(rig.shaper, set, "b").tokens, 1500);

    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 1000), 1);
    EXPECT_EQ(Info(rig.shaper, set, "a").tokens, -900);
    EXPECT_EQ(Info(rig.shaper, set, "b").tokens, 500);
    EXPECT_EQ(Info(rig.shaper, set, "root").tokens, -400);
    // Now nobody can lend 1000: refused.
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 1000), 0);
    int64_t sent = 0, requested = 0;
    TrafficShape_GetHandleCounters(rig.shaper, a, &sent, &requested);
    EXPECT_EQ(sent, 3400);
    EXPECT_EQ(requested, 4400);
}

// Lending is proportional to what each relative can lend, and a non-lender gives nothing.
TEST(TrafficShape, LendersChargedInProportion) {
    Rig rig;
    RuleSetStruct* set =
        BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, 4000, {{"a", 25, 0}, {"b", 25, 0}, {"c", 25, 0}, {"d", 25, 0, 0}});
    TrafficShape_SetEnabled(rig.shaper, 1);
    const int a = rig.Handle("a");
    const int c = rig.Handle("c");
    TrafficShape_Update(rig.shaper);
    rig.clock.seconds += 1;
    TrafficShape_Update(rig.shaper);   // every bucket 1000
    ASSERT_EQ(TrafficShape_AllowSend(rig.shaper, c, 0, 500), 1);   // c keeps 500
    ASSERT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 1900), 1);  // 1000 own, 900 borrowed
    EXPECT_EQ(Info(rig.shaper, set, "a").tokens, 0);
    EXPECT_EQ(Info(rig.shaper, set, "b").tokens, 1000 - 600);
    EXPECT_EQ(Info(rig.shaper, set, "c").tokens, 500 - 300);
    EXPECT_EQ(Info(rig.shaper, set, "d").tokens, 1000);
}

// Right after the rates are computed every bucket is empty: only the burst allowance passes.
TEST(TrafficShape, RecomputeEmptiesTheBuckets) {
    Rig rig;
    RuleSetStruct* set = BuildSet(rig.shaper, TRAFFICSHAPE_OUTGOING, 100000, {{"a", 100, 0}});
    TrafficShape_SetEnabled(rig.shaper, 1);
    const int a = rig.Handle("a");
    TrafficShape_Update(rig.shaper);
    rig.clock.seconds += 1;
    TrafficShape_Update(rig.shaper);
    EXPECT_EQ(Info(rig.shaper, set, "a").tokens, 100000);
    TrafficShape_Lock(rig.shaper);
    TrafficShape_ComputeRates(rig.shaper, set);
    TrafficShape_Unlock(rig.shaper);
    EXPECT_EQ(Info(rig.shaper, set, "a").tokens, 0);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 100), 0);
    TrafficShape_SetBurstAllowance(rig.shaper, a, 0, 100);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 100), 1);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, a, 0, 1), 0);
}

// Rule sets by time of day: the span test at its minute boundaries, across midnight, the whole
// day written 00:00-24:00, and the default span that includes 23:59.
TEST(TrafficShape, SchedulesByMinute) {
    const struct {
        const char* start;
        const char* end;   // null: the default span
        int minute;
        bool active;
    } cases[] = {
        {"22:00", "06:00", 23 * 60 + 30, true},  {"22:00", "06:00", 5 * 60 + 59, true},
        {"22:00", "06:00", 6 * 60, false},       {"22:00", "06:00", 21 * 60 + 59, false},
        {"22:00", "06:00", 22 * 60, true},       {"22:00", "06:00", 0, true},
        {"08:00", "17:30", 8 * 60, true},        {"08:00", "17:30", 17 * 60 + 29, true},
        {"08:00", "17:30", 17 * 60 + 30, false}, {"08:00", "17:30", 7 * 60 + 59, false},
        {"00:00", "24:00", 0, true},             {"00:00", "24:00", 23 * 60 + 59, true},
        {"08:00", "08:00", 8 * 60, false},       {"08:00", "08:00", 12 * 60, false},
        {nullptr, nullptr, 23 * 60 + 59, true},  {nullptr, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.clock.minute = c.minute;
        TrafficShape_Lock(rig.shaper);
        RuleSetStruct* set = nullptr;
        TrafficShape_AddRuleSet(rig.shaper, "s", &set);
        if (c.start) TrafficShape_SetRuleSetTimes(rig.shaper, set, c.start, c.end);
        RuleSetStruct* active = nullptr;
        TrafficShape_GetActiveRuleSet(rig.shaper, TRAFFICSHAPE_OUTGOING, &active);
        TrafficShape_Unlock(rig.shaper);
        EXPECT_EQ(active == set, c.active) << (c.start ? c.start : "default") << " minute " << c.minute;
    }
}

TEST(TrafficShape, ParsesTimes) {
    const struct {
        const char* text;
        int ok;
        int minutes;
    } cases[] = {
        {"24:00", 1, 1440}, {"7:05", 1, 425}, {"23:59", 1, 1439}, {"10:60", 1, 660}, {"", 1, 0},
        {"12", 1, 0},       {"25:00", 0, 0},  {"10:61", 0, 0},    {"-1:00", 0, 0},   {"280:00", 0, 0},
        {"a:b", 0, 0},      {" 8 : 30 ", 1, 510},
    };
    testsupport::DiagnosticCapture capture;
    for (const auto& c : cases) {
        int minutes = -1;
        EXPECT_EQ(TrafficShape_ParseTime(c.text, &minutes), c.ok) << c.text;
        EXPECT_EQ(minutes, c.minutes) << c.text;
    }
    EXPECT_NE(capture.text().find("Error parsing time '25:00'"), std::string::npos);
}

// Two sets switch at their minute boundary while traffic flows; the bound class follows the
// active set's limit, and the first of two sets in their spans wins.
TEST(TrafficShape, ScheduleSwitchesWhileRunning) {
    Rig rig;
    rig.clock.minute = 21 * 60 + 58;
    RuleSetStruct* day = BuildSet(rig.shaper, TRAFFICSHAPE_INCOMING, 200000, {{"Peer", 100, 0}}, "day");
    RuleSetStruct* night = BuildSet(rig.shaper, TRAFFICSHAPE_INCOMING, 50000, {{"Peer", 100, 0}}, "night");
    BuildSet(rig.shaper, TRAFFICSHAPE_INCOMING, 1000, {{"Peer", 100, 0}}, "late");   // never first
    TrafficShape_Lock(rig.shaper);
    TrafficShape_SetRuleSetTimes(rig.shaper, day, "06:00", "22:00");
    TrafficShape_SetRuleSetTimes(rig.shaper, night, "22:00", "06:00");
    TrafficShape_Unlock(rig.shaper);
    TrafficShape_SetEnabled(rig.shaper, 1);
    std::vector<Demand> demand{{rig.Handle("Peer"), TRAFFICSHAPE_INCOMING, 1000}};
    rig.Run(demand, 60);
    rig.clock.minute += 1;   // 21:59
    auto got = rig.Run(demand, 60);
    EXPECT_NEAR(Rate(got[0], 60) / 200000, 1.0, 0.03);
    rig.clock.minute += 1;   // 22:00
    rig.Run(demand, 2);
    got = rig.Run(demand, 58);
    EXPECT_NEAR(Rate(got[0], 58) / 50000, 1.0, 0.03);
    rig.clock.minute = 6 * 60;
    rig.Run(demand, 2);
    got = rig.Run(demand, 58);
    EXPECT_NEAR(Rate(got[0], 58) / 200000, 1.0, 0.03);
}

// Limits from outside: zero and negative mean unlimited, huge ones are clamped, and a long
// gap between updates refills one second at most; nothing overflows or stops.
TEST(TrafficShape, LimitsFromOutside) {
    const struct {
        const char* name;
        int64_t up;
        int64_t down;
        int limitedUp;
        int limitedDown;
        int64_t ceilingUp;
    } cases[] = {
        {"none", 0, 0, 0, 0, 0},
        {"negative", -1, INT64_MIN, 0, 0, 0},
        {"up only", 5000, 0, 1, 0, 5000},
        {"huge", INT64_MAX, 1, 1, 1, TRAFFICSHAPE_MAX_RATE},
        {"one byte", 1, -7, 1, 0, 1},
    };
    for (const auto& c : cases) {
        Rig rig;
        testsupport::DiagnosticCapture capture;
        TrafficShape_SetLimits(rig.shaper, c.up, c.down);
        EXPECT_EQ(TrafficShape_GetEnabled(rig.shaper), c.limitedUp || c.limitedDown) << c.name;
        EXPECT_EQ(TrafficShape_IsLimited(rig.shaper, TRAFFICSHAPE_OUTGOING), c.limitedUp) << c.name;
        EXPECT_EQ(TrafficShape_IsLimited(rig.shaper, TRAFFICSHAPE_INCOMING), c.limitedDown) << c.name;
        const int peer = rig.Handle(TRAFFICSHAPE_CLASS_PEER);
        if (!c.limitedUp) {
            EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, TRAFFICSHAPE_OUTGOING, INT64_MAX), 1) << c.name;
            continue;
        }
        RuleSetStruct* set = nullptr;
        TrafficShape_Lock(rig.shaper);
        TrafficShape_GetActiveRuleSet(rig.shaper, TRAFFICSHAPE_OUTGOING, &set);
        TrafficShape_Unlock(rig.shaper);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(Info(rig.shaper, set, "Total").ceilingRateBytes, c.ceilingUp) << c.name;
        // A day without updates, then a clock that went back: one second's refill at most.
        TrafficShape_Update(rig.shaper);
        rig.clock.seconds += 86400.0 * 365;
        TrafficShape_Update(rig.shaper);
        const TrafficShapeRuleInfo info = Info(rig.shaper, set, TRAFFICSHAPE_CLASS_PEER);
        EXPECT_EQ(info.tokens, info.ceilingRateBytes) << c.name;
        rig.clock.seconds -= 1000;
        TrafficShape_Update(rig.shaper);
        EXPECT_EQ(Info(rig.shaper, set, TRAFFICSHAPE_CLASS_PEER).tokens, info.ceilingRateBytes) << c.name;
        if (c.ceilingUp == TRAFFICSHAPE_MAX_RATE) {
            EXPECT_NE(capture.text().find("taken as"), std::string::npos);
        }
    }
}

// Sizes from outside: zero and negative pass uncounted. A block larger than its class could
// ever hold passes once the class is out of debt instead of waiting forever, and the class
// then waits until the refills have paid the debt, so its rate stays its ceiling.
TEST(TrafficShape, OddSizes) {
    {
        Rig rig;
        TrafficShape_SetLimits(rig.shaper, 10000, 0);
        const int peer = rig.Handle(TRAFFICSHAPE_CLASS_PEER);
        EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, 0), 1);
        EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, -5), 1);
        EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 7, 100), 1);   // no such direction
        int64_t sent = -1, requested = -1;
        TrafficShape_GetHandleCounters(rig.shaper, peer, &sent, &requested);
        EXPECT_EQ(sent + requested, 0);
        TrafficShape_Update(rig.shaper);
        EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, INT64_MAX), 1);
        EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, INT64_MAX), 0);
        TrafficShape_GetHandleCounters(rig.shaper, peer, &sent, &requested);
        EXPECT_GT(sent, 0);
        EXPECT_GT(requested, sent);
    }
    Rig rig;
    TrafficShape_SetLimits(rig.shaper, 10000, 0);
    const int peer = rig.Handle(TRAFFICSHAPE_CLASS_PEER);
    const int reliable = rig.Handle(TRAFFICSHAPE_CLASS_RELIABLE);
    std::vector<Demand> demand{{peer, 0, 50000}, {reliable, 0, 1000}};
    const auto got = rig.Run(demand, 100);
    EXPECT_GE(Rate(got[0], 100), 4500);
    EXPECT_LE(Rate(got[0], 100), 5600);
    EXPECT_NEAR(Rate(got[1], 100), 5000, 250);
}

// Handles: the same name gives the same handle; handle 0, unknown classes and interior rules
// are admitted; a class missing from the newly active set is looked up again when the set
// changes.
TEST(TrafficShape, HandlesResolvePerActiveSet) {
    Rig rig;
    rig.clock.minute = 10 * 60;
    RuleSetStruct* morning = BuildSet(rig.shaper, 0, 1000, {{"x", 100, 0}}, "morning");
    RuleSetStruct* evening = BuildSet(rig.shaper, 0, 1000, {{"y", 100, 0}}, "evening");
    TrafficShape_Lock(rig.shaper);
    TrafficShape_SetRuleSetTimes(rig.shaper, morning, "00:00", "12:00");
    TrafficShape_SetRuleSetTimes(rig.shaper, evening, "12:00", "24:00");
    TrafficShape_Unlock(rig.shaper);
    TrafficShape_SetEnabled(rig.shaper, 1);
    TrafficShape_Update(rig.shaper);
    const int y = rig.Handle("y");
    EXPECT_EQ(rig.Handle("Y"), y);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, 0, 0, 5000), 1);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, 99, 0, 5000), 1);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, y, 0, 5000), 1);   // not in the morning set
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, rig.Handle("root"), 0, 5000), 1);
    rig.clock.minute = 13 * 60;
    TrafficShape_Update(rig.shaper);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, y, 0, 500), 0);

    int handle = -1;
    testsupport::DiagnosticCapture capture;
    EXPECT_EQ(TrafficShape_GetLookupHandleFromID(rig.shaper, 0, "root", &handle), 0);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(TrafficShape_GetLookupHandleFromID(rig.shaper, 0, "x", &handle), 0);
    EXPECT_EQ(TrafficShape_GetLookupHandleFromID(rig.shaper, 1, "y", &handle), 0);
    EXPECT_EQ(TrafficShape_GetLookupHandleFromID(rig.shaper, 0, "y", &handle), 1);
    EXPECT_EQ(handle, y);
    EXPECT_NE(capture.text().find("TrafficShape cannot bind class 'root' - is not a leaf"), std::string::npos);
    EXPECT_NE(capture.text().find("TrafficShape unable to find class 'x' for RuleSet 'evening'"), std::string::npos);
}

// Rates derived from the configured percentages: sibling ceilings are weights scaled to the
// parent's, assured rates follow the same scale, and a parent is assured what its children
// are.
TEST(TrafficShape, ComputedRates) {
    Rig rig;
    TrafficShape_Lock(rig.shaper);
    RuleSetStruct* set = nullptr;
    TrafficShape_AddRuleSet(rig.shaper, "s", &set);
    int root = 0, a = 0, b = 0, b1 = 0, b2 = 0;
    TrafficShape_AddRootRule(rig.shaper, set, "root", &root);
    TrafficShape_SetRuleCeilingRate(rig.shaper, set, root, 102400);
    TrafficShape_AddRule(rig.shaper, set, "a", root, &a);
    TrafficShape_AddRule(rig.shaper, set, "b", root, &b);
    TrafficShape_AddRule(rig.shaper, set, "b1", b, &b1);
    TrafficShape_AddRule(rig.shaper, set, "b2", b, &b2);
    TrafficShape_SetRuleCeilingRate(rig.shaper, set, a, 30);
    TrafficShape_SetRuleAssuredRate(rig.shaper, set, a, 10);
    TrafficShape_SetRuleCeilingRate(rig.shaper, set, b, 20);
    TrafficShape_SetRuleCeilingRate(rig.shaper, set, b1, 10);
    TrafficShape_SetRuleCeilingRate(rig.shaper, set, b2, 30);
    TrafficShape_SetRuleAssuredRate(rig.shaper, set, b2, 5);
    TrafficShape_ComputeRates(rig.shaper, set);
    TrafficShape_Unlock(rig.shaper);
    const struct {
        const char* id;
        int64_t ceiling;
        int64_t assured;
    } expected[] = {
        {"root", 102400, 20480 + 5120}, {"a", 61440, 20480}, {"b", 40960, 5120},
        {"b1", 10240, 0},                {"b2", 30720, 5120},
    };
    for (const auto& e : expected) {
        const TrafficShapeRuleInfo info = Info(rig.shaper, set, e.id);
        EXPECT_EQ(info.ceilingRateBytes, e.ceiling) << e.id;
        EXPECT_EQ(info.assuredRateBytes, e.assured) << e.id;
    }
}

// The log: only with logging on, beside the path given, with 64-bit values written whole.
TEST(TrafficShape, LogLinesAndStatus) {
    testsupport::TempDir dir;
    const std::string path = dir.file("trafficshape.log");
    Rig rig;
    TrafficShape_SetLogPath(rig.shaper, path.c_str());
    const int64_t big = int64_t{3} << 30;
    TrafficShape_SetLimits(rig.shaper, big, 0);
    const int peer = rig.Handle(TRAFFICSHAPE_CLASS_PEER);
    TrafficShape_Update(rig.shaper);
    rig.clock.seconds += 1;
    TrafficShape_Update(rig.shaper);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, big / 2), 1);
    EXPECT_FALSE(testsupport::FileExists(path));

    TrafficShape_SetLogging(rig.shaper, 1);
    EXPECT_EQ(TrafficShape_AllowSend(rig.shaper, peer, 0, big / 4), 1);
    testsupport::DiagnosticCapture capture;
    TrafficShape_PrintStatus(rig.shaper);
    const std::string log = testsupport::ReadFile(path);
    EXPECT_EQ(log.rfind("TrafficShape_PrintInternal::First\n", 0), 0u) << log;
    EXPECT_NE(log.find("TR,Peer,805306368,"), std::string::npos) << log;
    EXPECT_NE(log.find("borrow success 'Peer' 'Total' Length 805306368\n"), std::string::npos) << log;
    EXPECT_NE(log.find("'Throttle Outgoing' Direction Outgoing Rate "), std::string::npos) << log;
    EXPECT_NE(log.find("ID 'Total' CR/AR(3221225472/0)"), std::string::npos) << log;
    EXPECT_NE(log.find("\tID 'Peer' CR/AR(1610612736/0)"), std::string::npos) << log;
    EXPECT_NE(capture.text().find("ID 'Total' CR/AR(3221225472/0)"), std::string::npos);

    // Status dumps every interval, then the counters start again.
    const size_t before = testsupport::ReadFile(path).size();
    TrafficShape_SetStatusInterval(rig.shaper, 2.0);
    for (int i = 0; i < 25; ++i) {
        rig.clock.seconds += 0.1;
        TrafficShape_Update(rig.shaper);
    }
    const std::string later = testsupport::ReadFile(path).substr(before);
    size_t dumps = 0;
    for (size_t at = later.find("Direction Outgoing"); at != std::string::npos; at = later.find("Direction Outgoing", at + 1))
        ++dumps;
    EXPECT_EQ(dumps, 1u) << later;
    int64_t sent = -1, dropped = -1;
    TrafficShape_GetByteCounters(rig.shaper, &sent, &dropped);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(dropped, 0);
}

// Settings change on another thread while the engine thread admits and updates.
TEST(TrafficShape, ReconfiguredWhileRunning) {
    Rig rig;
    TrafficShape_SetLimits(rig.shaper, 100000, 100000);
    const int peer = rig.Handle(TRAFFICSHAPE_CLASS_PEER);
    std::atomic<bool> stop{false};
    std::thread session([&] {
        for (int i = 0; i < 300; ++i) {
            TrafficShape_SetLimits(rig.shaper, (i % 3) * 50000, 100000 + i);
            TrafficShape_SetLogging(rig.shaper, 0);
            TrafficShape_SetAllowAssuredBorrow(rig.shaper, i & 1);
        }
        stop = true;
    });
    int64_t admitted = 0;
    for (int n = 0; !stop; ++n) {
        rig.clock.seconds += 0.001;
        TrafficShape_Update(rig.shaper);
        admitted += TrafficShape_AllowSend(rig.shaper, peer, n & 1, 1000);
    }
    session.join();
    EXPECT_GE(admitted, 0);
}
