// A progress line for long piece-by-piece work (checking files, hashing): redrawn in place on
// a terminal, a plain line every few seconds otherwise.
#pragma once

struct PieceProgress {
    const char* label = "";
    bool terminal = false;
    double last = 0;
    bool shown = false;
};

// Fits the progress callbacks of the starter and the maker: user is a PieceProgress.
void PieceProgress_Show(void* user, int done, int total);
// Ends a line left open on a terminal.
void PieceProgress_End(PieceProgress* progress);
