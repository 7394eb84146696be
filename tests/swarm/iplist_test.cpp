/*
 * Exercises the IP list through its C API under GoogleTest. A fixture creates one list per test,
 * gives it a fake clock driven by gNow and routes engine messages into gMessages. On teardown it
 * checks that the list was deleted and that no memory blocks remain outstanding. Helper methods
 * wrap Add, GetInfo, GetAt, GetCount and NextPending with expectations, so each test reads as a
 * sequence of offers, hand-outs, state changes and clock moves. The tests cover merging, refusal,
 * retry spacing, expiry, eviction when full, peer ids, counters, misuse detection and concurrent
 * use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text.h"
#include "support/test_support.h"
#include "swarm/iplist.h"

namespace {

// Every printed line is appended here as "severity:text\n", so tests can search for a message or
// compare the whole log exactly.
std::string gMessages;
void Collect(int severity, int, const char* text) {
    gMessages += std::to_string(severity) + ":" + text + "\n";
}

// The list reads time only through TestClock, so tests move time by assigning gNow. SetUp resets
// it to 1000, which is why added and attempt times in the tests start at 1000.
double gNow = 1000;
double TestClock() { return gNow; }

// The four bytes of the parsed value are copied as they lie in memory. A failed parse is reported
// as a test failure and leaves the address all zero.
IpAddress Ip(const char* text) {
    uint32_t value = 0;
    EXPECT_EQ(Text_ToIPv4(text, &value), 1) << text;
    IpAddress address;
    std::memcpy(address.bytes, &value, 4);
    return address;
}

std::string Shown(IpAddress a, int port) {
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
           std::to_string(a.bytes[3]) + ":" + std::to_string(port);
}

class IPListTest : public ::testing::Test {
protected:
    // The memory snapshot is taken before IPList_Create, so TearDown's block count also covers the
    // list's own allocation.
    void SetUp() override {
        gMessages.clear();
        gNow = 1000;
        Print_SetCallback(Collect);
        before_ = testsupport::MemoryInUse();
        IPList_Create(&list_);
        IPList_SetClock(list_, TestClock);
    }
    // Delete must null the caller's pointer. The print callback is restored before memory is
    // checked, so a leak report is not routed into gMessages.
    void TearDown() override {
        IPList_Delete(&list_);
        EXPECT_EQ(list_, nullptr);
        Print_SetCallback(Print_Default);
        EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks);
    }

    // IPList_Add returns 1 on success, and for an offer that merges it returns the existing
    // member. The tests compare these handles by pointer.
    IPListMember* Add(const char* address, int port, int kind = IPLIST_KIND_PEER) {
        IPListMember* member = nullptr;
        EXPECT_EQ(IPList_Add(list_, kind, Ip(address), port, &member), 1) << address << ":" << port;
        return member;
    }
    IPListMemberInfo Info(IPListMember* member) {
        // Zero-initialised, so fields GetInfo does not write read as 0.
        IPListMemberInfo info{};
        EXPECT_EQ(IPList_GetInfo(list_, member, &info), 1);
        return info;
    }
    // "address:port/hits" of every member in key order.
    std::vector<std::string> Members() {
        std::vector<std::string> out;
        IPListMember* member = nullptr;
        // GetAt returns 0 once the index passes the last member, which ends the loop. Indices from
        // 0 run in key order.
        for (int i = 0; IPList_GetAt(list_, i, &member); ++i) {
            const IPListMemberInfo info = Info(member);
            out.push_back(Shown(info.address, info.port) + "/" + std::to_string(info.hits));
        }
        return out;
    }
    int Count() {
        // The -1 start shows up in a comparison if GetCount does not write the count.
        int count = -1;
        IPList_GetCount(list_, &count);
        return count;
    }
    IPListMember* Next(int kind = IPLIST_KIND_PEER) {
        IPListMember* member = nullptr;
        const int got = IPList_NextPending(list_, kind, &member);
        // NextPending's return and its out pointer must agree: nonzero exactly when a member was
        // handed out.
        EXPECT_EQ(got != 0, member != nullptr);
        return member;
    }

    IPList* list_ = nullptr;
    MemoryStats before_{};
};

// One IPList_Add call. The tables use 1 for the peer kind and 2 for the reliable kind; the later
// offer test shows a kind 2 member coming only from Next(IPLIST_KIND_RELIABLE).
struct Offer {
    int kind;
    const char* address;
    int port;
};

struct MergeCase {
    const char* name;
    int allowLocal;  // also match ports
    std::vector<Offer> offers;
    std::vector<std::string> members;  // in key order, "address:port/hits"
};

TEST_F(IPListTest, MergesOffersOfOneAddressAndKeepsKeyOrder) {
    const MergeCase cases[] = {
        {"unknown port then a port", 0, {{1, "8.8.8.8", 0}, {1, "8.8.8.8", 6881}}, {"8.8.8.8:6881/2"}},
        {"a port is not lost to an unknown one", 0, {{1, "8.8.8.8", 6881}, {1, "8.8.8.8", 0}}, {"8.8.8.8:6881/2"}},
        {"without match ports a new port replaces", 0, {{1, "8.8.8.8", 6881}, {1, "8.8.8.8", 6882}}, {"8.8.8.8:6882/2"}},
        {"match ports keeps ports apart", 1, {{1, "8.8.8.8", 6881}, {1, "8.8.8.8", 6882}},
         {"8.8.8.8:6881/1", "8.8.8.8:6882/1"}},
        {"match ports: unknown port joins the first", 1,
         {{1, "8.8.8.8", 6881}, {1, "8.8.8.8", 6882}, {1, "8.8.8.8", 0}}, {"8.8.8.8:6881/2", "8.8.8.8:6882/1"}},
        {"match ports: equal keys keep arrival order", 1,
         {{1, "8.8.8.8", 3}, {1, "8.8.8.8", 1}, {1, "8.8.8.8", 2}}, {"8.8.8.8:3/1", "8.8.8.8:1/1", "8.8.8.8:2/1"}},
        {"kinds are separate members", 0, {{1, "8.8.8.8", 80}, {2, "8.8.8.8", 80}}, {"8.8.8.8:80/1", "8.8.8.8:80/1"}},
        {"key order is numeric, first octet first", 0,
         {{1, "200.1.1.1", 1}, {1, "9.255.255.255", 2}, {1, "11.0.0.1", 3}, {1, "9.0.0.1", 4}, {1, "100.0.0.0", 5}},
         {"9.0.0.1:4/1", "9.255.255.255:2/1", "11.0.0.1:3/1", "100.0.0.0:5/1", "200.1.1.1:1/1"}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty list, because offers from earlier cases would merge with
        // its offers.
        IPList_Clear(list_);
        IPList_SetAllowLocal(list_, c.allowLocal);
        for (const Offer& o : c.offers) {
            IPListMember* member = nullptr;
            EXPECT_EQ(IPList_Add(list_, o.kind, Ip(o.address), o.port, &member), 1);
            // Find gives what Add would take as the same member.
            IPListMember* found = nullptr;
            // Find is called right after each Add and must return the handle Add gave, including
            // for merged offers.
            EXPECT_EQ(IPList_Find(list_, o.kind, Ip(o.address), o.port, &found), 1);
            EXPECT_EQ(found, member);
        }
        EXPECT_EQ(Members(), c.members);
        EXPECT_EQ(Count(), static_cast<int>(c.members.size()));
    }
    IPListMember* none = nullptr;
    // A miss returns 0 and also nulls the out pointer.
    EXPECT_EQ(IPList_Find(list_, IPLIST_KIND_PEER, Ip("1.2.3.4"), 1, &none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(IPListTest, RefusesAddressesThatCannotBeDialled) {
    struct Case {
        const char* address;
        int port;
        int kind;
        int withoutLocal;  // added with allow-local off
        int withLocal;     // added with allow-local on
    };
    const Case cases[] = {
        {"0.0.0.0", 6881, 1, 0, 0},         {"0.0.0.2", 6881, 1, 0, 0},  // the "any" sentinel
        {"0.1.2.3", 6881, 1, 0, 0},         {"224.0.0.1", 6881, 1, 0, 0},
        {"239.255.255.250", 1900, 1, 0, 0}, {"240.0.0.1", 6881, 1, 0, 0},
        {"255.255.255.255", 6881, 1, 0, 0}, {"255.255.255.255", 80, 2, 0, 0},
        {"8.8.8.8", -1, 1, 0, 0},           {"8.8.8.8", 65536, 1, 0, 0},
        {"127.0.0.1", 6881, 1, 0, 1},       {"127.255.0.9", 6881, 1, 0, 1},
        {"10.0.0.1", 6881, 1, 0, 1},        {"172.16.0.1", 6881, 1, 0, 1},
        {"172.31.255.255", 6881, 1, 0, 1},  {"192.168.1.1", 6881, 1, 0, 1},
        {"169.254.3.4", 6881, 1, 0, 1},     {"192.168.1.1", 8080, 2, 1, 1},  // a web seed on the LAN
        {"172.32.0.1", 6881, 1, 1, 1},      {"172.15.255.255", 6881, 1, 1, 1},
        {"11.0.0.1", 6881, 1, 1, 1},        {"223.255.255.255", 6881, 1, 1, 1},
        {"1.0.0.0", 65535, 1, 1, 1},        {"8.8.8.8", 0, 1, 1, 1},  // port unknown: kept, never dialled
    };
    for (int allowLocal = 0; allowLocal <= 1; ++allowLocal) {
        IPList_SetAllowLocal(list_, allowLocal);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port) + " kind " + std::to_string(c.kind) +
                         " allow-local " + std::to_string(allowLocal));
            IPList_Clear(list_);
            // The out pointer is preset to a non-null value, so the check below proves that a
            // refused Add writes null.
            IPListMember* member = reinterpret_cast<IPListMember*>(this);
            const int expected = allowLocal ? c.withLocal : c.withoutLocal;
            EXPECT_EQ(IPList_Add(list_, c.kind, Ip(c.address), c.port, &member), expected);
            EXPECT_EQ(member != nullptr, expected == 1);
            EXPECT_EQ(Count(), expected);
        }
    }
    // Refusals are logged with their reason and address:port.
    EXPECT_NE(gMessages.find("Address refused (local address) [10.0.0.1:6881]"), std::string::npos) << gMessages;
}

TEST_F(IPListTest, NextPendingPrefersFewestAttemptsAndSpacesRetries) {
    IPListMember* a = Add("1.0.0.1", 6881);
    IPListMember* b = Add("2.0.0.1", 6881);
    // A failed connect start hands the member back (state 100) at once.
    auto fail = [&](IPListMember* m) { IPList_SetState(list_, m, IPLIST_STATE_AVAILABLE); };

    EXPECT_EQ(Next(), a);  // both at 0 attempts: the first in key order
    IPListMemberInfo info = Info(a);
    // Handing out a member sets CONNECTING, counts one attempt and stamps lastAttempt from the
    // clock.
    EXPECT_EQ(info.state, IPLIST_STATE_CONNECTING);
    EXPECT_EQ(info.attempts, 1);
    EXPECT_EQ(info.lastAttempt, 1000);
    fail(a);
    EXPECT_EQ(Next(), b);  // a is not due again yet
    fail(b);
    EXPECT_EQ(Next(), nullptr);
    // A member comes due only when more than the 30 s retry interval has passed since its last
    // attempt: 1030 - 1000 = 30 is not enough, 1031 is.
    gNow = 1030;  // exactly the retry interval: not yet
    EXPECT_EQ(Next(), nullptr);
    gNow = 1031;
    EXPECT_EQ(Next(), a);  // 1 attempt each: key order
    fail(a);
    gNow = 1062;
    // At 1062, a was tried at 1031 and holds 2 attempts, while b was last tried at 1000 and holds
    // 1. The fewer attempts win over key order.
    EXPECT_EQ(Next(), b) << "attempts 2 against 1: the later member with fewer attempts wins";
    EXPECT_EQ(Info(a).attempts, 2);
    EXPECT_EQ(Info(b).attempts, 2);
    // Not handed back: b stays in state 1 and is never offered while a connect runs.
    gNow = 2000;
    // a was last tried at 1031 and is due; b was left CONNECTING after 1062 and is skipped however
    // late it is.
    EXPECT_EQ(Next(), a);
    EXPECT_EQ(Next(), nullptr);
}

TEST_F(IPListTest, GivesUpAfterFourTriesUntilOfferedAgain) {
    IPListMember* m = Add("8.8.8.8", 6881);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(Next(), m);
        // Passing through ENDED before AVAILABLE does not undo the counted attempt.
        IPList_SetState(list_, m, IPLIST_STATE_ENDED);
        IPList_SetState(list_, m, IPLIST_STATE_AVAILABLE);
        // 31 s keeps each retry just past the 30 s interval.
        gNow += 31;
    }
    EXPECT_EQ(Info(m).attempts, 4);
    // Four attempts is the limit, and no later time lifts it.
    EXPECT_EQ(Next(), nullptr);
    gNow += 10000;
    EXPECT_EQ(Next(), nullptr);

    // A tracker offering the address again makes it eligible (attempts 0).
    EXPECT_EQ(Add("8.8.8.8", 6881), m);
    EXPECT_EQ(Next(), m);
    IPList_SetState(list_, m, IPLIST_STATE_AVAILABLE);
    // The re-offer restored a full budget: the hand-out above plus three here make four.
    for (int i = 0; i < 3; ++i) {
        gNow += 31;
        EXPECT_EQ(Next(), m);
        IPList_SetState(list_, m, IPLIST_STATE_AVAILABLE);
    }
    gNow += 31;
    EXPECT_EQ(Next(), nullptr);
    // So does a restart of the peer set.
    IPList_ResetStates(list_);
    EXPECT_EQ(Next(), m);

    // Lower limits from the settings: one try, 120 s apart.
    IPList_Clear(list_);
    // A limit of 0 still allows the first attempt of a fresh member but no second one, as the 1000
    // s wait below shows.
    IPList_SetMaxAttempts(list_, 0);
    IPList_SetRetryInterval(list_, 120);
    m = Add("8.8.8.8", 6881);
    EXPECT_EQ(Next(), m);
    IPList_SetState(list_, m, IPLIST_STATE_AVAILABLE);
    gNow += 1000;
    EXPECT_EQ(Next(), nullptr);
}

// A walk that finds nothing lets the next calls return at once until a member comes due;
// every change to a member must end that.
TEST_F(IPListTest, ChangesCountAtOnceAfterAnIdleWalk) {
    IPListMember* a = Add("1.0.0.1", 6881);
    EXPECT_EQ(Next(), a);  // left in state 1: a connect is running
    gNow = 1100;
    IPListMember* b = Add("2.0.0.1", 6881);
    EXPECT_EQ(Next(), b);
    IPList_SetState(list_, b, IPLIST_STATE_AVAILABLE);
    // b failed at 1100 and a is still CONNECTING, so this walk finds nothing and the repeat call
    // takes the idle path.
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(Next(), nullptr);
    IPList_SetState(list_, a, IPLIST_STATE_AVAILABLE);  // its last attempt is 100 s old
    // a was tried at 1000 and is overdue, so its state change alone must end the idle period.
    EXPECT_EQ(Next(), a);
    IPList_SetState(list_, a, IPLIST_STATE_AVAILABLE);
    EXPECT_EQ(Next(), nullptr);
    IPListMember* c = Add("3.0.0.1", 6881);
    // Adding a member also ends the idle period.
    EXPECT_EQ(Next(), c);
    EXPECT_EQ(Next(), nullptr);
    gNow = 1131;  // b (last attempt 1100) comes due
    EXPECT_EQ(Next(), b);
    EXPECT_EQ(Next(IPLIST_KIND_RELIABLE), nullptr);  // another kind walks on its own
    IPList_SetState(list_, a, IPLIST_STATE_ENDED);
    // Changing the attempt limit also counts as a change for the idle walk. With limit 0, a's two
    // attempts bar it; raising the limit to 5 frees it.
    IPList_SetMaxAttempts(list_, 0);
    IPList_SetState(list_, a, IPLIST_STATE_AVAILABLE);
    EXPECT_EQ(Next(), nullptr);  // a has 2 attempts
    IPList_SetMaxAttempts(list_, 5);
    EXPECT_EQ(Next(), a);

    // Expiry: a member still connected when checked expires once it leaves state 2.
    IPList_Clear(list_);
    gNow = 1000;
    IPListMember* m = Add("8.8.8.8", 6881);
    EXPECT_EQ(Next(), m);
    IPList_SetConnected(list_, m);
    gNow = 5000;
    // Four thousand seconds on, m is still CONNECTED and is kept.
    IPList_Expire(list_);
    EXPECT_EQ(Count(), 1);
    IPList_SetState(list_, m, IPLIST_STATE_RETRY);
    IPList_Expire(list_);
    EXPECT_EQ(Count(), 0);
    // An inbound peer (never dialled) becomes expirable once it is dialled.
    IPListMember* inbound = Add("8.8.8.9", 6881);
    IPList_SetConnected(list_, inbound);
    IPList_SetState(list_, inbound, IPLIST_STATE_RETRY);
    gNow = 9000;
    IPList_Expire(list_);
    // Added at 5000 and never handed out, the inbound member survives 4000 s. After it is dialled
    // at 9000, it goes 3601 s later.
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(Next(), inbound);
    IPList_SetState(list_, inbound, IPLIST_STATE_ENDED);
    gNow = 9000 + 3601;
    IPList_Expire(list_);
    EXPECT_EQ(Count(), 0);
}

TEST_F(IPListTest, OffersOnlyAvailableDiallableMembersOfTheKind) {
    struct Case {
        const char* address;
        int port;
        int kind;
        int state;  // 0: as added
        bool offered;
        int source = 0;
    };
    const Case cases[] = {
        {"1.0.0.1", 6881, 1, IPLIST_STATE_CONNECTING, false}, {"1.0.0.2", 6881, 1, IPLIST_STATE_CONNECTED, false},
        {"1.0.0.3", 6881, 1, IPLIST_STATE_ENDED, false},     {"1.0.0.4", 6881, 1, IPLIST_STATE_FILTERED, false},
        {"1.0.0.5", 6881, 1, IPLIST_STATE_BLOCKED, false},    {"1.0.0.6", 0, 1, 0, false},
        {"1.0.0.7", 6881, 2, 0, false},                       {"1.0.0.8", 6881, 1, IPLIST_STATE_RETRY, true},
        {"1.0.0.9", 6881, 1, 0, true},
        {"1.0.0.10", 51234, 1, IPLIST_STATE_RETRY, false, IPLIST_SOURCE_INBOUND},   // a source port
    };
    for (const Case& c : cases) {
        IPListMember* m = Add(c.address, c.port, c.kind);
        // A state of 0 leaves the member as added.
        if (c.state) IPList_SetState(list_, m, c.state);
        if (c.source) IPList_SetSource(list_, m, c.source);
    }
    std::vector<std::string> offered;
    while (IPListMember* m = Next()) offered.push_back(Shown(Info(m).address, Info(m).port));
    EXPECT_EQ(offered, (std::vector<std::string>{"1.0.0.8:6881", "1.0.0.9:6881"}));
    // Once someone offers the inbound peer's address, it is dialled.
    Add("1.0.0.10", 6881, 1);
    IPListMember* offeredLater = Next();
    ASSERT_NE(offeredLater, nullptr);
    EXPECT_EQ(Shown(Info(offeredLater).address, Info(offeredLater).port), "1.0.0.10:6881");
    // The kind 2 member skipped by the peer walk is handed out by the reliable walk.
    IPListMember* reliable = Next(IPLIST_KIND_RELIABLE);
    ASSERT_NE(reliable, nullptr);
    EXPECT_EQ(Shown(Info(reliable).address, Info(reliable).port), "1.0.0.7:6881");
}

TEST_F(IPListTest, ExpiresOnlyMembersConnectedOnceAndIdleForAnHour) {
    // Each member: dialled at `attempt`, connected at `connected` (0: never), left in `state`.
    struct Case {
        const char* address;
        double attempt;
        double connected;
        int state;
        bool expires;
    };
    const Case cases[] = {
        {"8.8.4.4", 1000, 1050, IPLIST_STATE_ENDED, true},
        {"8.8.4.5", 1000, 1050, IPLIST_STATE_RETRY, true},
        {"8.8.4.6", 1000, 0, IPLIST_STATE_ENDED, false},        // never connected
        {"8.8.4.7", 1000, 1050, IPLIST_STATE_CONNECTED, false},  // still connected
        {"8.8.4.8", 1000, 1200, IPLIST_STATE_ENDED, false},     // connected less than an hour ago
        {"8.8.4.9", 1200, 1250, IPLIST_STATE_ENDED, false},     // dialled less than an hour ago
    };
    for (const Case& c : cases) {
        // Each member is dialled at its own time by running the clock to c.attempt before Add and
        // Next.
        gNow = c.attempt;
        IPListMember* m = Add(c.address, 6881);
        ASSERT_EQ(Next(), m);
        if (c.connected) {
            gNow = c.connected;
            IPList_SetConnected(list_, m);
        }
        IPList_SetState(list_, m, c.state);
    }
    IPListMember* first = nullptr;
    IPList_GetAt(list_, 0, &first);
    const uint8_t id[20] = {'-', 'T', 'Q', '0', '0', '8', '1', '-', 0, 0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF};
    IPList_SetPeerID(list_, first, id, 20);

    gNow = 1000 + 3600 + 100;  // 3700 s after the attempts at 1000, 3650 after 1050
    gMessages.clear();
    IPList_Expire(list_);
    std::vector<std::string> left;
    IPListMember* m = nullptr;
    for (int i = 0; IPList_GetAt(list_, i, &m); ++i) left.push_back(Shown(Info(m).address, Info(m).port));
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.expires) expected.push_back(std::string(c.address) + ":6881");
    }
    EXPECT_EQ(left, expected);
    // The two figures in each line are the ages since the last attempt and since the connect, 3700
    // and 3650.
    EXPECT_EQ(gMessages,
              "0:Expire (3700/3650) [8.8.4.4:6881 (6881)] (H:1 U:1 S:03) "
              "[-TQ0081- 2D5451303038312D00AB010203040506070809FF]\n"
              "0:Expire (3700/3650) [8.8.4.5:6881 (6881)] (H:1 U:1 S:65) "
              "[ 0000000000000000000000000000000000000000]\n");

    // Expiry 0 switches it off.
    IPList_SetExpiry(list_, 0);
    gNow += 100000;
    IPList_Expire(list_);
    EXPECT_EQ(Count(), static_cast<int>(expected.size()));
}

TEST_F(IPListTest, FullListDropsOldestNeverConnectedMembers) {
    IPList_SetMaxMembers(list_, 32);
    std::vector<IPListMember*> members;
    for (int i = 0; i < 32; ++i) {
        members.push_back(Add(("20.0.0." + std::to_string(100 - i)).c_str(), 6881));  // arrival order != key order
    }
    // The two oldest are in use or were connected once; the third is blocked.
    IPList_SetConnected(list_, members[0]);
    IPList_SetState(list_, members[0], IPLIST_STATE_ENDED);
    IPList_SetState(list_, members[1], IPLIST_STATE_CONNECTING);
    IPList_SetState(list_, members[2], IPLIST_STATE_BLOCKED);

    // One sixteenth of 32 is 2. The oldest that may go are members[3] and members[4], so the count
    // becomes 32 - 2 + 1 = 31.
    Add("30.0.0.1", 6881);  // a sixteenth of 32 go: the two oldest that may
    EXPECT_EQ(Count(), 31);
    std::vector<std::string> all;
    for (const std::string& s : Members()) all.push_back(s.substr(0, s.find(':')));
    auto held = [&](const std::string& a) { return std::find(all.begin(), all.end(), a) != all.end(); };
    EXPECT_TRUE(held("20.0.0.100"));  // connected once
    EXPECT_TRUE(held("20.0.0.99"));   // being dialled
    EXPECT_TRUE(held("20.0.0.98"));   // blocked
    EXPECT_FALSE(held("20.0.0.97"));
    EXPECT_FALSE(held("20.0.0.96"));
    EXPECT_TRUE(held("20.0.0.95"));
    EXPECT_TRUE(held("30.0.0.1"));
    // Offers of held addresses still merge when full.
    IPList_SetMaxMembers(list_, 31);
    // With the maximum now equal to the count, an offer of a held address still merges and returns
    // the same handle.
    EXPECT_EQ(Add("20.0.0.95", 6881), members[5]);
    EXPECT_EQ(Count(), 31);

    // Nothing that may go: the new address is refused.
    IPList_Clear(list_);
    IPList_SetMaxMembers(list_, 3);
    // Every member has been connected once, so none may be dropped to make room.
    for (const char* a : {"40.0.0.1", "40.0.0.2", "40.0.0.3"}) IPList_SetConnected(list_, Add(a, 6881));
    IPListMember* member = nullptr;
    EXPECT_EQ(IPList_Add(list_, IPLIST_KIND_PEER, Ip("40.0.0.4"), 6881, &member), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(Count(), 3);
    EXPECT_NE(gMessages.find("Address list full (3) - skipped [40.0.0.4:6881]"), std::string::npos) << gMessages;

    // A flood of offers never grows the list beyond its maximum.
    IPList_Clear(list_);
    IPList_SetMaxMembers(list_, 1000);
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step makes the offers repeatable. The first octet stays in 1..200
        // and the port in 1..60000, but some draws still fall in local ranges and are refused.
        seed = seed * 1664525u + 1013904223u;
        IpAddress a{{static_cast<uint8_t>(1 + (seed >> 24) % 200), static_cast<uint8_t>(seed >> 16),
                     static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)}};
        IPList_Add(list_, IPLIST_KIND_PEER, a, 1 + static_cast<int>(seed % 60000), &member);
        ASSERT_LE(Count(), 1000);
    }
    // Eviction keeps making room, so the list ends close to its maximum.
    EXPECT_GT(Count(), 900);
}

TEST_F(IPListTest, PeerIDIsClampedAndFound) {
    IPListMember* a = Add("8.8.8.8", 6881);
    IPListMember* b = Add("9.9.9.9", 6881);
    IPList_SetSource(list_, a, IPLIST_SOURCE_TRACKER);
    // A peer id longer than 20 bytes (hostile length): only 20 are kept, nothing beyond is hit.
    std::vector<uint8_t> longId(64);
    // The bytes run 'A' to 'Z' and repeat, so the first 20 are "ABCDEFGHIJKLMNOPQRST".
    for (size_t i = 0; i < longId.size(); ++i) longId[i] = static_cast<uint8_t>('A' + i % 26);
    // The call still reports success even though only 20 bytes are stored.
    EXPECT_EQ(IPList_SetPeerID(list_, b, longId.data(), static_cast<int>(longId.size())), 1);
    IPListMemberInfo info = Info(b);
    EXPECT_EQ(info.peerIdLength, 20);
    EXPECT_EQ(std::memcmp(info.peerId, longId.data(), 20), 0);
    EXPECT_EQ(info.kind, IPLIST_KIND_PEER);
    EXPECT_EQ(info.state, IPLIST_STATE_AVAILABLE);
    EXPECT_EQ(info.received, 0);

    IPListMember* found = nullptr;
    EXPECT_EQ(IPList_FindByPeerID(list_, longId.data(), &found), 1);
    EXPECT_EQ(found, b);
    // A member without a peer id does not match an id of zeros.
    const uint8_t zeros[20] = {};
    EXPECT_EQ(IPList_FindByPeerID(list_, zeros, &found), 0);
    EXPECT_EQ(found, nullptr);
    // A short id is zero-padded; a negative length counts as none.
    IPList_SetPeerID(list_, a, reinterpret_cast<const uint8_t*>("abc"), 3);
    uint8_t padded[20] = {'a', 'b', 'c'};
    EXPECT_EQ(IPList_FindByPeerID(list_, padded, &found), 1);
    EXPECT_EQ(found, a);
    IPList_SetPeerID(list_, a, padded, -5);
    EXPECT_EQ(Info(a).peerIdLength, 0);
    // Setting or clearing the id leaves the source untouched.
    EXPECT_EQ(Info(a).source, IPLIST_SOURCE_TRACKER);

    char text[62];
    // 62 bytes hold 20 printed characters, a space, 40 hex digits and the terminating NUL.
    IPList_FormatPeerID(longId.data(), text, static_cast<int>(sizeof text));
    EXPECT_STREQ(text, "ABCDEFGHIJKLMNOPQRST 4142434445464748494A4B4C4D4E4F5051525354");
}

TEST_F(IPListTest, ConnectionsAccumulateTimeCountsAndTotals) {
    IPListMember* m = Add("8.8.8.8", 6881);
    gNow = 1100;
    IPList_SetConnected(list_, m);
    gNow = 1160;
    IPList_SetState(list_, m, IPLIST_STATE_CONNECTED);  // same state: nothing happens
    // Connected from 1100 to 1160, then 1200 to 1230: connections 2, connectedTime 1200 (the last
    // connect) and connectedDuration 60 + 30 = 90. The repeated RETRY adds nothing.
    IPList_SetState(list_, m, IPLIST_STATE_RETRY);
    IPList_SetState(list_, m, IPLIST_STATE_RETRY);
    gNow = 1200;
    IPList_SetConnected(list_, m);
    gNow = 1230;
    IPList_SetState(list_, m, IPLIST_STATE_ENDED);
    IPListMemberInfo info = Info(m);
    EXPECT_EQ(info.connections, 2);
    EXPECT_EQ(info.connectedTime, 1200);
    EXPECT_EQ(info.connectedDuration, 90);
    EXPECT_EQ(info.addedTime, 1000);

    // The connection-end code reads, adds and writes back (beyond 32 bits).
    int64_t received = -1, sent = -1;
    IPList_GetTotals(list_, m, &received, &sent);
    EXPECT_EQ(received, 0);
    // 5000000000 exceeds 32 bits, so the round trip shows the totals are kept in 64 bits.
    IPList_SetTotals(list_, m, received + 5000000000LL, sent + 7);
    IPList_GetTotals(list_, m, &received, &sent);
    EXPECT_EQ(received, 5000000000LL);
    EXPECT_EQ(sent, 7);

    IpAddress address{};
    int port = 0;
    IPList_GetAddress(list_, m, &address, &port);
    EXPECT_EQ(Shown(address, port), "8.8.8.8:6881");
    int state = 0;
    IPList_GetState(list_, m, &state);
    EXPECT_EQ(state, IPLIST_STATE_ENDED);

    // A restart makes every member available with fresh counters; totals stay.
    IPList_SetConnected(list_, m);
    // ResetStates makes even a CONNECTED member available.
    IPList_ResetStates(list_);
    info = Info(m);
    EXPECT_EQ(info.state, IPLIST_STATE_AVAILABLE);
    EXPECT_EQ(info.connections, 0);
    EXPECT_EQ(info.hits, 0);
    EXPECT_EQ(info.attempts, 0);
    EXPECT_EQ(info.received, 5000000000LL);
}

TEST_F(IPListTest, ForeignAndStaleMembersEndTheProcess) {
    IPList* other = nullptr;
    IPList_Create(&other);
    IPListMember* foreign = nullptr;
    IPList_Add(other, IPLIST_KIND_PEER, Ip("8.8.8.8"), 1, &foreign);
    // EXPECT_EXIT runs the call in a child process, which must exit with code 1 and print the
    // message, so the parent's lists stay intact.
    EXPECT_EXIT(IPList_SetState(list_, foreign, 3), ::testing::ExitedWithCode(1), "belongs to another IP list");
    IPListMember* stale = Add("9.9.9.9", 1);
    IPList_Clear(list_);
    // A handle kept across Clear is detected as stale rather than used.
    EXPECT_EXIT(IPList_SetState(list_, stale, 3), ::testing::ExitedWithCode(1), "Struct mismatch");
    IPList_Delete(&other);
}

TEST_F(IPListTest, SharedBetweenThreads) {
    // With a retry interval of 0, a handed-out member never waits to come due again.
    IPList_SetMaxMembers(list_, 500);
    IPList_SetClock(list_, nullptr);
    IPList_SetRetryInterval(list_, 0);
    std::atomic<int> handedOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &handedOut] {
            for (int i = 0; i < 2000; ++i) {
                // The first octet 50 + t keeps each thread's addresses apart, and the next two
                // bytes from i give 2000 distinct addresses per thread.
                IpAddress a{{static_cast<uint8_t>(50 + t), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}};
                IPListMember* m = nullptr;
                IPList_Add(list_, IPLIST_KIND_PEER, a, 6881, &m);
                if (i % 3 == 0 && IPList_NextPending(list_, IPLIST_KIND_PEER, &m)) {
                    ++handedOut;
                    IPList_SetConnected(list_, m);
                    IPList_SetState(list_, m, IPLIST_STATE_RETRY);
                }
                int count = 0;
                IPList_GetCount(list_, &count);
                // The count is read while other threads add, so this checks the maximum holds at
                // every moment, not just at the end.
                EXPECT_LE(count, 500);
                if (i % 500 == 0) IPList_Expire(list_);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(handedOut.load(), 0);
    int connections = 0;
    IPListMember* m = nullptr;
    // The connections counted by all threads must be visible once they are joined.
    for (int i = 0; IPList_GetAt(list_, i, &m); ++i) connections += Info(m).connections;
    EXPECT_GT(connections, 0);
}

}  // namespace
