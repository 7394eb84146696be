// The choke evaluation's slot choice: among the peers that may download from us (the
// candidates), one random candidate takes the opportunistic slot and the others compete for
// the regular slots by rank. Kept apart from the peer set so the exact tie rules are tested
// on their own.
#pragma once

#include <cstdint>

inline constexpr int CHOKE_REGULAR_SLOTS = 4;
inline constexpr int CHOKE_SLOTS = CHOKE_REGULAR_SLOTS + 1;   // the last one is opportunistic
inline constexpr double CHOKE_INTERVAL_SECONDS = 30;

// slots[0..3]: the candidates (indexes into rank) holding the regular slots, slots[4] the
// opportunistic one; -1 for an empty slot. Candidate `opportunistic` takes slot 4 (none when
// it is outside 0..count-1). Every other candidate, in order, takes the weakest regular slot
// (the first empty one, else the lowest rank, the earliest on ties) when that slot is empty or
// it ranks strictly higher: equal ranks never displace.
void Choke_FillSlots(const double* rank, int count, int opportunistic, int slots[CHOKE_SLOTS]) noexcept;
