// The choke evaluation's slot choice, case by case.
#include <gtest/gtest.h>

#include <vector>

#include "swarm/choke.h"

namespace {

std::vector<int> Fill(const std::vector<double>& rank, int opportunistic) {
    int slots[CHOKE_SLOTS];
    Choke_FillSlots(rank.data(), static_cast<int>(rank.size()), opportunistic, slots);
    return std::vector<int>(slots, slots + CHOKE_SLOTS);
}

}  // namespace

TEST(ChokeSlots, OpportunisticThenRegularByRank) {
    const struct {
        const char* name;
        std::vector<double> rank;
        int opportunistic;
        std::vector<int> slots;   // regular 0..3, then the opportunistic slot
    } cases[] = {
        {"three candidates, k = 1", {7, 3, 5}, 1, {0, 2, -1, -1, 1}},
        // Downloading (rank = bytes received): the four best other than k.
        {"six candidates", {10, 50, 30, 50, 20, 40}, 0, {1, 2, 3, 5, 0}},
        {"equal ranks never displace", {5, 5, 5, 5, 5, 5}, 0, {1, 2, 3, 4, 0}},
        {"the weakest is the first of the lowest", {9, 1, 1, 8, 7, 2}, 4, {0, 5, 2, 3, 4}},
        // Seeding (rank = minus the time of our last unchoke): a peer never unchoked (0)
        // displaces the one unchoked most recently.
        {"seeding", {-100, -200, -300, -400, 0}, 4, {0, 1, 2, 3, 4}},
        {"seeding, never unchoked competes", {-100, -200, -300, -400, -50, 0}, 4, {0, 1, 2, 5, 4}},
        {"no candidates", {}, 0, {-1, -1, -1, -1, -1}},
        {"k outside the candidates", {1, 2}, 5, {0, 1, -1, -1, -1}},
    };
    for (const auto& c : cases) EXPECT_EQ(Fill(c.rank, c.opportunistic), c.slots) << c.name;
}
