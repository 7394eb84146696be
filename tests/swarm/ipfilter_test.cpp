/*
 * Tests the IP filter against fixed cases, a brute-force reference fed random nested rules, its
 * printed output, the denial of local addresses and use from several threads at once. Each test
 * gets a fresh filter from the fixture, whose teardown checks that deleting nulls the handle and
 * that the number of allocated memory blocks is back to its value from before creation. Probe
 * addresses come from dotted text through Ip or from numeric keys through FromKey. In every case
 * the narrowest rule covering an address decides, and the default verdict applies where no rule
 * covers it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/resolver.h"
#include "runtime/text.h"
#include "support/test_support.h"
#include "swarm/ipfilter.h"

namespace {

// Fails the test if Text_ToIPv4 does not return 1, then copies the four bytes of the parsed value
// into the address in the order they lie in memory.
IpAddress Ip(const char* text) {
    uint32_t value = 0;
    EXPECT_EQ(Text_ToIPv4(text, &value), 1) << text;
    IpAddress address;
    std::memcpy(address.bytes, &value, 4);
    return address;
}

IpAddress FromKey(uint32_t key) {
    return IpAddress{{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                      static_cast<uint8_t>(key)}};
}

class IPFilterTest : public ::testing::Test {
protected:
    // The memory snapshot is taken before the filter is created, so the filter's own allocations
    // must also be released by the time TearDown compares block counts.
    void SetUp() override {
        before_ = testsupport::MemoryInUse();
        IPFilter_Create(&filter_);
    }
    void TearDown() override {
        IPFilter_Delete(&filter_);
        EXPECT_EQ(filter_, nullptr);
        EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks);
    }
    // Starts at -1 so that a GetCount that writes nothing shows up as an impossible count rather
    // than a plausible one.
    int Count() {
        int count = -1;
        IPFilter_GetCount(filter_, &count);
        return count;
    }

    IPFilter* filter_ = nullptr;
    MemoryStats before_{};
};

struct RuleText {
    const char* start;
    const char* end;
    int verdict;
};
struct Probe {
    const char* address;
    int allowed;
};
struct FilterCase {
    const char* name;
    int defaultVerdict;
    std::vector<RuleText> rules;
    std::vector<Probe> probes;
    int count;  // rules held
};

// Short names keep the case tables readable.
constexpr int D = IPFILTER_DENY;
constexpr int A = IPFILTER_ALLOW;

TEST_F(IPFilterTest, NarrowestCoveringRuleDecides) {
    const FilterCase cases[] = {
        {"no rules allow everything", A, {}, {{"0.0.0.0", 1}, {"10.0.0.1", 1}, {"255.255.255.255", 1}}, 0},
        {"no rules, default deny", D, {}, {{"0.0.0.0", 0}, {"255.255.255.255", 0}}, 0},
        {"single addresses", A, {{"10.0.0.1", "10.0.0.1", D}, {"10.0.0.7", "10.0.0.7", D}},
         {{"10.0.0.7", 0}, {"10.0.0.5", 1}, {"10.0.0.1", 0}, {"10.0.0.0", 1}, {"10.0.0.8", 1}}, 2},
        {"single addresses, other order", A, {{"10.0.0.7", "10.0.0.7", D}, {"10.0.0.1", "10.0.0.1", D}},
         {{"10.0.0.7", 0}, {"10.0.0.5", 1}, {"10.0.0.1", 0}, {"10.0.0.0", 1}, {"10.0.0.8", 1}}, 2},
        {"allow /16 inside deny /8", A, {{"10.0.0.0", "10.255.255.255", D}, {"10.1.0.0", "10.1.255.255", A}},
         {{"10.1.2.3", 1}, {"10.1.0.0", 1}, {"10.1.255.255", 1}, {"10.0.255.255", 0}, {"10.2.0.0", 0},
          {"9.255.255.255", 1}, {"11.0.0.0", 1}}, 2},
        {"allow /16 inside deny /8, other order", A,
         {{"10.1.0.0", "10.1.255.255", A}, {"10.0.0.0", "10.255.255.255", D}}, {{"10.1.2.3", 1}, {"10.2.0.0", 0}}, 2},
        {"same range twice: the later verdict", A,
         {{"10.0.0.0", "10.0.0.255", D}, {"10.0.0.0", "10.0.0.255", A}}, {{"10.0.0.9", 1}}, 1},
        {"same range twice, later deny", A,
         {{"10.0.0.0", "10.0.0.255", A}, {"10.0.0.0", "10.0.0.255", D}, {"10.0.0.0", "10.0.0.255", D}},
         {{"10.0.0.9", 0}}, 1},
        // A wide rule that starts before a later, narrower one still covers what lies past it.
        {"wide rule starting earlier", A, {{"9.0.0.0", "11.255.255.255", D}, {"10.5.0.0", "10.5.0.1", D}},
         {{"10.200.0.0", 0}, {"10.5.0.2", 0}, {"10.4.255.255", 0}, {"12.0.0.0", 1}, {"8.255.255.255", 1}}, 2},
        {"wide rule starting earlier, allow inside", A,
         {{"9.0.0.0", "11.255.255.255", D}, {"10.5.0.0", "10.5.0.1", A}, {"10.6.0.0", "10.6.0.0", D}},
         {{"10.200.0.0", 0}, {"10.5.0.1", 1}, {"10.5.0.2", 0}, {"10.6.0.1", 0}}, 3},
        {"three levels", D,
         {{"10.0.0.0", "10.255.255.255", A}, {"10.1.0.0", "10.1.255.255", D}, {"10.1.1.0", "10.1.1.255", A}},
         {{"10.1.1.1", 1}, {"10.1.2.1", 0}, {"10.2.0.0", 1}, {"11.0.0.0", 0}}, 3},
        {"equal widths: the lower start", A, {{"10.0.0.5", "10.0.0.14", D}, {"10.0.0.0", "10.0.0.9", A}},
         {{"10.0.0.7", 1}, {"10.0.0.10", 0}, {"10.0.0.4", 1}}, 2},
        {"edges of the key space", A,
         {{"0.0.0.0", "255.255.255.255", D}, {"255.255.255.255", "255.255.255.255", A}, {"0.0.0.0", "0.0.0.0", A}},
         {{"0.0.0.0", 1}, {"0.0.0.1", 0}, {"255.255.255.254", 0}, {"255.255.255.255", 1}}, 3},
        {"start after end is refused", A, {{"10.0.0.9", "10.0.0.1", D}}, {{"10.0.0.5", 1}}, 0},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One filter serves every case, so each case clears it and sets its own default rather
        // than inheriting the previous case's.
        IPFilter_Clear(filter_);
        IPFilter_SetDefault(filter_, c.defaultVerdict);
        for (const RuleText& r : c.rules) IPFilter_AddRule(filter_, Ip(r.start), Ip(r.end), r.verdict, "");
        for (const Probe& p : c.probes) EXPECT_EQ(IPFilter_Allow(filter_, Ip(p.address), 6881), p.allowed) << p.address;
        EXPECT_EQ(Count(), c.count);
    }
}

// The narrowest covering rule by brute force: lower start on equal widths, later verdict
// for equal ranges.
struct Reference {
    // One added range with its verdict, with keys in FromKey order.
    struct R {
        uint32_t start, end;
        int verdict;
    };
    std::vector<R> rules;
    int defaultVerdict = A;
    // A range already present has its verdict replaced in place, so rules.size() is the count the
    // filter must report.
    void Add(uint32_t s, uint32_t e, int v) {
        for (R& r : rules) {
            if (r.start == s && r.end == e) {
                r.verdict = v;
                return;
            }
        }
        rules.push_back({s, e, v});
    }
    // Keeps the covering rule with the smallest end minus start, and on a tie the lower start.
    // With 10..20 and 12..22 both covering 15, the widths are equal and 10..20 wins.
    int Allow(uint32_t key) const {
        const R* best = nullptr;
        for (const R& r : rules) {
            if (r.start > key || r.end < key) continue;
            const uint32_t w = r.end - r.start;
            if (!best || w < best->end - best->start || (w == best->end - best->start && r.start < best->start)) best = &r;
        }
        return best ? best->verdict : defaultVerdict;
    }
};

TEST_F(IPFilterTest, AgreesWithBruteForceOnNestedRandomRules) {
    // A fixed seed makes any failure reproducible.
    std::mt19937 random(20240611);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        IPFilter_Clear(filter_);
        Reference reference;
        // Rounds alternate the default between allow and deny.
        reference.defaultVerdict = round % 2 ? D : A;
        IPFilter_SetDefault(filter_, reference.defaultVerdict);
        // Rules crowd a small stretch so that they nest and overlap, with some wide ones
        // across it; checks run between the adds too.
        const uint32_t base = 0x0A000000u + (static_cast<uint32_t>(round) << 20);
        // 50 rules in round 0, growing to 800 in round 5.
        const int rules = 50 + round * 150;
        std::vector<uint32_t> edges;
        for (int i = 0; i < rules; ++i) {
            // Every 17th rule spans up to 0x100000 keys and starts up to 0x8000 before base, so it
            // straddles the others. Other rules whose index is a multiple of 3 span up to 4096
            // keys, and the rest fewer than 64.
            const uint32_t width = (i % 17 == 0) ? random() % 0x100000 : random() % (i % 3 == 0 ? 4096 : 64);
            const uint32_t start = base + random() % 0x10000 - (i % 17 == 0 ? 0x8000 : 0);
            const uint32_t end = start + width;
            const int verdict = static_cast<int>(random() % 2);
            IPFilter_AddRule(filter_, FromKey(start), FromKey(end), verdict, nullptr);
            reference.Add(start, end, verdict);
            if (i % 7 == 0) {  // the same range again, turned round
                // The same range with the opposite verdict must replace the first rule, not add a
                // second one.
                IPFilter_AddRule(filter_, FromKey(start), FromKey(end), 1 - verdict, nullptr);
                reference.Add(start, end, 1 - verdict);
            }
            // Keys just outside and on each edge of every rule, where off-by-one errors would
            // show.
            for (uint32_t e : {start - 1, start, end, end + 1}) edges.push_back(e);
            if (i % 25 == 0) {
                // Spot checks while rules are still being added, over base minus 0x8000 to base
                // plus 0x18000.
                const uint32_t key = base + random() % 0x20000 - 0x8000;
                ASSERT_EQ(IPFilter_Allow(filter_, FromKey(key), 0), reference.Allow(key)) << std::hex << key;
            }
        }
        EXPECT_EQ(Count(), static_cast<int>(reference.rules.size()));
        for (uint32_t key : edges) ASSERT_EQ(IPFilter_Allow(filter_, FromKey(key), 0), reference.Allow(key)) << std::hex << key;
        for (int i = 0; i < 3000; ++i) {
            // Odd iterations probe anywhere in the key space, even ones near the crowded stretch.
            const uint32_t key = i % 2 ? random() : base + random() % 0x30000 - 0x10000;
            ASSERT_EQ(IPFilter_Allow(filter_, FromKey(key), 0), reference.Allow(key)) << std::hex << key;
        }
    }
}

// The fourth add replaces the "office" allow rule with a deny rule of the same range, and the
// printout has no name after it. The output is ordered by start, then by end.
TEST_F(IPFilterTest, PrintsRulesInOrder) {
    IPFilter_AddRule(filter_, Ip("10.1.0.0"), Ip("10.1.255.255"), A, "office");
    IPFilter_AddRule(filter_, Ip("10.0.0.0"), Ip("10.255.255.255"), D, nullptr);
    IPFilter_AddRule(filter_, Ip("10.0.0.0"), Ip("10.0.0.0"), D, "");
    IPFilter_AddRule(filter_, Ip("10.1.0.0"), Ip("10.1.255.255"), D, "");
    // The capture begins after the adds, so only Print's output is compared here.
    testsupport::DiagnosticCapture capture;
    IPFilter_Print(filter_);
    EXPECT_EQ(capture.text(),
              "Filter [10.0.0.0 to 10.0.0.0] [Deny]\n"
              "Filter [10.0.0.0 to 10.255.255.255] [Deny]\n"
              "Filter [10.1.0.0 to 10.1.255.255] [Deny]\n");
    capture.clear();
    // Adding a rule writes its own line, and the newline in the name is escaped as \x0A.
    IPFilter_AddRule(filter_, Ip("1.2.3.4"), Ip("1.2.3.4"), A, "bad\nname");
    EXPECT_EQ(capture.text(), "Filter rule [1.2.3.4 to 1.2.3.4] [Allow] bad\\x0Aname\n");
}

TEST_F(IPFilterTest, LocalAddressesAreDeniedButNotLoopback) {
    std::vector<IpAddress> local;
    IpAddress address{};
    // Collects the local addresses first, so the check does not depend on what the filter itself
    // enumerates.
    for (int n = 0; Socket_GetLocalAddressByIndex(n, &address); ++n) local.push_back(address);
    testsupport::DiagnosticCapture capture;
    IPFilter_AddLocalAddresses(filter_);
    // Every local address is denied, while loopback and an outside address stay allowed.
    for (const IpAddress& a : local) EXPECT_EQ(IPFilter_Allow(filter_, a, 0), 0);
    EXPECT_EQ(IPFilter_Allow(filter_, Ip("127.0.0.1"), 0), 1);
    EXPECT_EQ(IPFilter_Allow(filter_, Ip("8.8.8.8"), 0), 1);
    // The message is only expected when the machine reports at least one local address.
    if (!local.empty()) {
        EXPECT_NE(capture.text().find("[Deny] Local IP\n"), std::string::npos) << capture.text();
    }
    // Clearing removes those rules, so local addresses fall back to the allow default.
    IPFilter_Clear(filter_);
    for (const IpAddress& a : local) EXPECT_EQ(IPFilter_Allow(filter_, a, 0), 1);
}

// Thread 0 adds 3000 deny rules, one per /24 under 20.x.x.x, and checks each right after adding
// it. All three threads keep probing 22.x.x.x, which no rule covers, so those probes stay allowed
// while rules are being added.
TEST_F(IPFilterTest, SharedBetweenThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this, t] {
            for (uint32_t i = 0; i < 3000; ++i) {
                const uint32_t key = (static_cast<uint32_t>(20 + t) << 24) | (i << 8);
                if (t == 0) IPFilter_AddRule(filter_, FromKey(key), FromKey(key + 255), D, nullptr);
                const int allowed = IPFilter_Allow(filter_, FromKey((22u << 24) | (i << 8)), 0);
                EXPECT_EQ(allowed, 1);
                if (t == 0) {
                    EXPECT_EQ(IPFilter_Allow(filter_, FromKey(key + 7), 0), 0);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Checked after every thread has joined. Each /24 is distinct, so nothing merges and all 3000
    // rules remain.
    EXPECT_EQ(Count(), 3000);
}

}  // namespace
