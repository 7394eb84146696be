// A shaper on simulated clocks and a demand loop: every step advances the tick clock, runs the
// update, then offers blocks of each busy class in turn (one block per class per round, as the
// engine's walk over its connections does) until every class is refused.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shaping/trafficshape.h"

namespace shaping {

struct SimClock {
    double seconds = 1000.0;
    int minute = 12 * 60;
    static double Seconds(void* user) { return static_cast<SimClock*>(user)->seconds; }
    static int Minute(void* user) { return static_cast<SimClock*>(user)->minute; }
};

struct Demand {
    int handle;
    int direction;
    int64_t block;
    bool busy = true;
};

struct Rig {
    TrafficShape* shaper = nullptr;
    SimClock clock;
    Rig() {
        TrafficShape_Create(&shaper);
        TrafficShapeClock hook{&clock, SimClock::Seconds, SimClock::Minute};
        TrafficShape_SetClock(shaper, &hook);
    }
    ~Rig() { TrafficShape_Delete(&shaper); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    int Handle(const char* name) {
        int handle = 0;
        EXPECT_EQ(TrafficShape_GetLookupHandle(shaper, name, &handle), 1);
        return handle;
    }

    // Runs for the given seconds in steps; returns the bytes each demand got.
    std::vector<int64_t> Run(std::vector<Demand>& demands, double seconds, double step = 0.01) {
        std::vector<int64_t> got(demands.size(), 0);
        const int steps = static_cast<int>(seconds / step + 0.5);
        for (int i = 0; i < steps; ++i) {
            clock.seconds += step;
            TrafficShape_Update(shaper);
            std::vector<bool> refused(demands.size(), false);
            for (int round = 0; round < 100000; ++round) {
                bool any = false;
                for (size_t d = 0; d < demands.size(); ++d) {
                    if (!demands[d].busy || refused[d]) continue;
                    if (TrafficShape_AllowSend(shaper, demands[d].handle, demands[d].direction, demands[d].block)) {
                        got[d] += demands[d].block;
                        any = true;
                    } else {
                        refused[d] = true;
                    }
                }
                if (!any) break;
            }
        }
        return got;
    }
};

// A rule set built by hand: a root of `ceiling` bytes per second and leaves given as
// (ID, ceiling %, assured %).
struct Leaf {
    const char* id;
    int64_t ceiling;
    int64_t assured;
    int allowBorrow = 1;
};

inline RuleSetStruct* BuildSet(TrafficShape* shaper, int direction, int64_t ceiling, const std::vector<Leaf>& leaves,
                               const char* id = "set") {
    TrafficShape_Lock(shaper);
    RuleSetStruct* set = nullptr;
    TrafficShape_AddRuleSet(shaper, id, &set);
    TrafficShape_SetRuleSetDirection(shaper, set, direction);
    int root = 0;
    TrafficShape_AddRootRule(shaper, set, "root", &root);
    TrafficShape_SetRuleCeilingRate(shaper, set, root, ceiling);
    for (const Leaf& leaf : leaves) {
        int index = 0;
        TrafficShape_AddRule(shaper, set, leaf.id, root, &index);
        TrafficShape_SetRuleCeilingRate(shaper, set, index, leaf.ceiling);
        TrafficShape_SetRuleAssuredRate(shaper, set, index, leaf.assured);
        TrafficShape_SetRuleAllowBorrow(shaper, set, index, leaf.allowBorrow);
    }
    TrafficShape_ComputeRates(shaper, set);
    TrafficShape_SelectActiveRuleSets(shaper);
    TrafficShape_Unlock(shaper);
    return set;
}

inline TrafficShapeRuleInfo Info(TrafficShape* shaper, RuleSetStruct* set, const char* id) {
    TrafficShapeRuleInfo info{};
    TrafficShape_Lock(shaper);
    int index = 0;
    TrafficShape_FindRule(shaper, set, id, &index);
    TrafficShape_GetRuleInfo(shaper, set, index, &info);
    TrafficShape_Unlock(shaper);
    return info;
}

}  // namespace shaping
