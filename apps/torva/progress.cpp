/*
 * Shows piece progress with a rate limit: on a terminal, one line redrawn with \r at most every
 * 0.25 s; otherwise a new line at most every 5 s. The final call (done equal to total) always
 * prints, and PieceProgress_End closes an open terminal line.
 */
#include "progress.h"

#include <cstdint>
#include <cstdio>

#include "runtime/thread.h"

void PieceProgress_Show(void* user, int done, int total) {
    auto* p = static_cast<PieceProgress*>(user);
    const double now = Clock_Seconds();
    if (done < total && now - p->last < (p->terminal ? 0.25 : 5.0)) return;
    p->last = now;
    p->shown = true;
    const int percent = total ? static_cast<int>(int64_t{done} * 100 / total) : 100;
    std::fprintf(stderr, p->terminal ? "\r%s: %d/%d pieces (%d%%)" : "%s: %d/%d pieces (%d%%)\n", p->label, done,
                 total, percent);
    std::fflush(stderr);
}

void PieceProgress_End(PieceProgress* p) {
    if (p->shown && p->terminal) std::fprintf(stderr, "\n");
    p->shown = false;
}
