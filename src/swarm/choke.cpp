/*
 * Fills the choke slots: the opportunistic candidate goes in the last slot, then each other
 * candidate in turn takes the weakest regular slot when that slot is empty or it outranks it.
 */
#include "swarm/choke.h"

void Choke_FillSlots(const double* rank, int count, int opportunistic, int slots[CHOKE_SLOTS]) noexcept {
    for (int s = 0; s < CHOKE_SLOTS; ++s) slots[s] = -1;
    if (opportunistic >= 0 && opportunistic < count) slots[CHOKE_REGULAR_SLOTS] = opportunistic;
    for (int c = 0; c < count; ++c) {
        if (c == opportunistic) continue;
        int weakest = 0;
        for (int s = 0; s < CHOKE_REGULAR_SLOTS; ++s) {
            if (slots[s] < 0) {
                weakest = s;
                break;
            }
            if (slots[weakest] >= 0 && rank[slots[s]] < rank[slots[weakest]]) weakest = s;
        }
        // Strict comparison: with all four regular slots held at rank 5, a fifth candidate at rank
        // 5 changes nothing.
        if (slots[weakest] < 0 || rank[c] > rank[slots[weakest]]) slots[weakest] = c;
    }
}
