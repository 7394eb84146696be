// The transfer's shaper as its peers and web seeds meet it: everything passes without one or
// without a rule name; rule names pick the class, a web seed without a name of its own takes
// the first one set; a limit holds the class it names and only that direction.
#include <gtest/gtest.h>

#include "shaping/trafficshape.h"
#include "swarm/base.h"

namespace {

struct Transfer {
    Base* base = nullptr;
    Transfer() { Base_Create(&base); }
    ~Transfer() { Base_Delete(&base); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Bytes admitted of `asks` requests of 16 KiB in one go (no refill in between).
    int64_t Admitted(int kind, const char* source, int direction, int asks) {
        int64_t admitted = 0;
        for (int i = 0; i < asks; ++i) {
            if (Base_AllowTraffic(base, kind, source, direction, 16384)) admitted += 16384;
        }
        return admitted;
    }
};

TEST(BaseShaping, RuleNamesBindTheClasses) {
    Transfer t;
    int handle = -1;
    EXPECT_EQ(Base_GetShaper(t.base), nullptr);
    EXPECT_EQ(t.Admitted(1, nullptr, TRAFFICSHAPE_INCOMING, 100), 100 * 16384) << "no shaper: all pass";
    EXPECT_EQ(Base_GetRuleHandle(t.base, 1, nullptr, &handle), 0);
    EXPECT_EQ(handle, 0);

    // The names may come before the shaper.
    ASSERT_EQ(Base_SetRuleID(t.base, 1, "", "Peer"), 1);
    ASSERT_EQ(Base_SetRuleID(t.base, 2, "http://a/", "Web"), 1);
    EXPECT_EQ(Base_SetRuleID(t.base, 3, "", "Other"), 0);
    TrafficShape* shaper = Base_CreateShaper(t.base);
    ASSERT_NE(shaper, nullptr);
    EXPECT_EQ(Base_CreateShaper(t.base), shaper) << "created once";
    char name[BASE_RULE_ROOM];
    ASSERT_EQ(Base_GetRuleID(t.base, name, sizeof name), 1);
    EXPECT_STREQ(name, "Peer");

    int peer = 0, web = 0, other = 0, named = 0;
    ASSERT_EQ(Base_GetRuleHandle(t.base, 1, nullptr, &peer), 1);
    ASSERT_EQ(Base_GetRuleHandle(t.base, 2, "http://a/", &named), 1);
    ASSERT_EQ(Base_GetRuleHandle(t.base, 2, "http://b/", &other), 1) << "the first name set";
    TrafficShape_GetLookupHandle(shaper, "Web", &web);
    EXPECT_NE(peer, web);
    EXPECT_EQ(named, web);
    EXPECT_EQ(other, web);
}

TEST(BaseShaping, ALimitHoldsItsDirection) {
    Transfer t;
    // 64 KiB/s each way shared by "Peer" and "ReliableSource"; the buckets start empty, so
    // one second's refill is what passes.
    TrafficShape* shaper = Base_CreateShaper(t.base);
    TrafficShape_SetLimits(shaper, 0, 65536);
    Base_SetRuleID(t.base, 1, "", TRAFFICSHAPE_CLASS_PEER);
    EXPECT_EQ(t.Admitted(1, nullptr, TRAFFICSHAPE_OUTGOING, 100), 100 * 16384) << "sending is not limited";
    const int64_t first = t.Admitted(1, nullptr, TRAFFICSHAPE_INCOMING, 100);
    EXPECT_LT(first, 100 * 16384) << "requests are held";
    // A web seed without a rule name is not shaped.
    EXPECT_EQ(t.Admitted(2, "http://a/", TRAFFICSHAPE_INCOMING, 10), 10 * 16384);
}

}  // namespace
