// The piece picker: one per Base. It decides which piece a connection (a BitTorrent peer or a
// reliable source) requests next and turns it into slices in that connection's request queue.
// It keeps two shared slice lists: the partial list (requests a closed or choked connection
// left unfinished, continued by the next connection that has the piece) and the priority list
// (pieces wanted first). When nothing new can be picked it takes queued work away from a
// slower connection (hand-off).
//
// What it sees of the connections comes through PieceSources (the peer set fills it in): the
// other connections' request queues (pieces queued there are not picked again), the
// availability counts for the Scarcity order, and the hand-off victim.
//
// Threads: the engine thread picks and hands off. Piece_SetPriority may be called before the
// transfer runs (traffic-shape rules); the lists are slice queues with their own locks. The
// candidate field and the counts belong to one pick on the engine thread.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Base;
struct BitField;
struct BitPeer;
struct Piece;
struct SliceQueue;

extern const char PieceClass[];   // "BASE\piece"

inline constexpr int PIECE_LOG_ROOM = 320;
inline constexpr int PIECE_COUNT_CAP = 250;          // availability counts are halved above this
inline constexpr double PIECE_STALLED_SECONDS = 30;  // a connection without receive activity this long is a hand-off victim

// What the picker sees of the connections. Every entry may be null (then: no other queues,
// counts all zero, no victim).
struct PieceSources {
    void* user;
    // Calls visit(context, queue) for the request queue of every open connection of the
    // transfer (peers and reliable sources) except `asking`'s own queue.
    void (*forEachQueue)(void* user, const SliceQueue* asking, void (*visit)(void* context, SliceQueue* queue),
                         void* context);
    // Fills counts[0..pieces-1] with how many connections have each piece (halving rule of
    // the peer set); 0 when it cannot (a connection's bit field of another size).
    int (*availability)(void* user, uint8_t* counts, int pieces);
    // The Good connection whose queued requests the asking peer should take over, or null
    // (the peer set's rule; a reliable source passes a null asker).
    BitPeer* (*handOffVictim)(void* user, BitPeer* asking);
    // A piece became a priority: every BitTorrent connection cancels what it queued of it
    // (BitPeer_CancelPiece). 1 when a reliable source is already fetching it (the source is
    // told to hurry; the piece is then not added to the priority list).
    int (*cancelPiece)(void* user, int index);
    // Marks into taken (sized to the piece count) the pieces reliable sources are fetching; 0
    // when there are none. A BitTorrent connection picks those only when nothing else is left
    // for it, so a slow web seed never holds up the last pieces.
    int (*reliableTaken)(void* user, BitField* taken);
};

// Random values for Random and Scarcity picks (tests script them). Default: the Manager's
// generator.
typedef uint32_t (*PieceRandom)(void* user);

int Piece_Create(Piece** piece) noexcept;
void Piece_Delete(Piece** piece) noexcept;
// Once: a second call stops the process with "Parent handle already set\n". The Base gives
// the content (have and wanted bits, piece geometry), the Manager's generator and the name
// for log lines.
int Piece_SetBase(Piece* piece, Base* base) noexcept;
void Piece_SetSources(Piece* piece, const PieceSources* sources) noexcept;
void Piece_SetRandom(Piece* piece, PieceRandom random, void* user) noexcept;
void Piece_SetVerbose(Piece* piece, int verbose) noexcept;

// Order modes: BASE_ORDER_* of swarm/base.h; Scissor (4) is mapped by the Base before it
// reaches the picker. Piece_ParseOrder: "Sequential" 0, "SequentialRanged" 5, "Backward" 3,
// "Random" 1, "Scarcity" 2, "Scissor" 4 (case-insensitive); 0 for any other text.
int Piece_SetOrder(Piece* piece, int mode) noexcept;
int Piece_GetOrder(Piece* piece) noexcept;
int Piece_ParseOrder(const char* text, int* mode) noexcept;
const char* Piece_OrderName(int mode) noexcept;
// First piece wanted by streaming (Sequential starts there).
void Piece_SetStreamPiece(Piece* piece, int index) noexcept;
// Off empties the priority list (the Base turns it off for Scissor).
void Piece_SetPriorityList(Piece* piece, int on) noexcept;
void Piece_SetPartialList(Piece* piece, int on) noexcept;
int Piece_GetAllowInProgress(Piece* piece) noexcept;   // always 0: no piece is fetched twice

// Hand-off: when there is no candidate, the victim's queued slices of pieces the asker has are
// copied into the asker's queue (sent flags cleared) and the victim cancels those pieces
// (BitPeer_CancelPiece; closed with "Piece handoff" when that fails); slices of pieces the
// asker lacks stay with the victim.
//
// The pick for a connection: `asking` (null for a reliable source), the pieces it has
// (`theirs`; null: everything), whether it may continue partial requests, its request queue,
// and at most `maxPieces` pieces to add (at least 1). 1 when slices were queued, with the
// piece in *chosen and *fromList 1 when they came from a list or a hand-off. Pieces we have,
// pieces the content does not want and pieces queued at other connections are never picked.
int Piece_Choose(Piece* piece, BitPeer* asking, const BitField* theirs, int usePartial, SliceQueue* queue,
                 int maxPieces, int* chosen, int* fromList) noexcept;
// A connection gives up its queued requests (closed, or choked with hand-off): with the
// partial list on they are copied into it (sent flags cleared); the queue is emptied.
int Piece_HandOff(Piece* piece, SliceQueue* queue) noexcept;
// Puts one slice back (rejected, or not delivered by a closing connection) into the partial
// list, with the list on; else drops it.
int Piece_ReturnSlice(Piece* piece, int index, int begin, int length) noexcept;
// The piece's slices go to the priority list; the connections cancel what they queued of it
// (PieceSources.cancelPiece).
int Piece_SetPriority(Piece* piece, int index) noexcept;
int Piece_RemovePartial(Piece* piece, int index) noexcept;
// Clears from field (sized to the piece count) every piece queued at a connection: what
// reliable sources are not to take. Pieces in the lists stay: no peer may have them.
int Piece_ExcludeBusy(Piece* piece, BitField* field) noexcept;
SliceQueue* Piece_GetPartialList(Piece* piece) noexcept;
SliceQueue* Piece_GetPriorityList(Piece* piece) noexcept;
int Piece_GetLastLog(Piece* piece, char* dst, int room) noexcept;
// Every line the picker logs also goes here (tests); null stops it.
typedef void (*PieceLogTap)(const char* line, void* user);
void Piece_SetLogTap(Piece* piece, PieceLogTap tap, void* user) noexcept;
