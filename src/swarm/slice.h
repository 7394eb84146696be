// Slice queues: ordered, locked lists of block requests (piece index, begin, length). Every
// peer connection has two (what it asks the peer for, and what the peer asked from us), a
// reliable-source connection has one, and the piece picker keeps shared ones.
//
// Order: a new slice goes directly after the last slice, in queue order, of the same piece
// whose begin is smaller; when there is none (a new piece, or a begin below every queued
// begin of that piece) it goes to the tail. Slices added in ascending begin order (as
// SliceQueue_AddPiece adds them) thus keep each piece's slices together and ascending, and
// pieces stay in the order they were first queued.
//
// Geometry: a piece of length L has ceil(L / s) slices of the slice size s; slice i starts at
// i * s; the last one is shorter when s does not divide L. s is the content's slice size
// unless the queue has one of its own (SliceQueue_SetSliceSize).
//
// Cost: beside the order list the queue keeps a hash index of its slices and of its pieces,
// so Add, Find, Remove, FindPiece and HasPiece do not walk the queue. An Add walks back over
// the queued slices of its own piece that have a larger begin (none when slices come in
// ascending order). A queue that holds what a peer asked for is capped (SliceQueue_SetLimit),
// so a peer cannot make it long.
//
// Threads: every operation takes the queue's mutex for its own duration, except the unlocked
// readers SliceQueue_Count, SliceQueue_SentCount and SliceQueue_IsEmpty (atomic counters).
// A node stays valid until it is removed (Remove, RemoveNode, Clear, Delete); a caller that
// walks the queue while another thread may remove from it must serialise that itself.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Base;
struct SliceQueue;
struct SliceNode;

extern const char SliceQueueClass[];   // "BASE\slice"
extern const char SliceNodeClass[];    // "SliceStruct"

// Slice size of requests to BitTorrent peers: most clients refuse larger requests, whatever
// slice size the content was set to.
inline constexpr int SLICE_PEER_SLICE_SIZE = 16384;
// Longest request a peer may make of us (the largest slice size we ever use ourselves).
inline constexpr int SLICE_MAX_REQUEST_LENGTH = 131072;
// Entries a peer may have waiting in our send queue: deeper than the pipelines clients keep
// on a fast link (transmission keeps more than 250 on loopback), small enough that a queue of
// distinct requests stays cheap.
inline constexpr int SLICE_SEND_QUEUE_LIMIT = 2000;

// Why SliceQueue_Add did not add.
enum : int {
    SLICE_REFUSED_NONE = 0,
    SLICE_REFUSED_DUPLICATE = 1,   // an identical slice is queued
    SLICE_REFUSED_FULL = 2,        // the queue holds its limit
};

int SliceQueue_Create(SliceQueue** queue) noexcept;
// Empties the queue and frees it; a null *queue is ignored; *queue becomes null. When adds
// went unlogged (see SliceQueue_Add) it logs "Slice queue refused %d duplicate and %d
// over-limit requests" (severity 0, detail).
void SliceQueue_Delete(SliceQueue** queue) noexcept;
// The transfer whose content gives the piece geometry. Once: a second call stops the process
// with "Parent handle already set\n".
int SliceQueue_SetBase(SliceQueue* queue, Base* base) noexcept;
Base* SliceQueue_GetBase(SliceQueue* queue) noexcept;
// Most entries the queue takes; 0 (the default) is no limit. A lower limit than the count
// keeps what is queued and refuses adds until the count is below it. Below 0 counts as 0.
int SliceQueue_SetLimit(SliceQueue* queue, int limit) noexcept;
int SliceQueue_GetLimit(SliceQueue* queue) noexcept;
// Slice size for SliceQueue_AddPiece: 4096 to 131072, or 0 (the default) for the content's.
// 0 for any other size.
int SliceQueue_SetSliceSize(SliceQueue* queue, int size) noexcept;

// --- Geometry (no queue) -------------------------------------------------------------------------
// Slices of a piece: ceil(pieceLength / sliceSize); 0 when either is below 1.
int SliceQueue_SliceCount(int pieceLength, int sliceSize) noexcept;
// Begin and length of slice number (from 0); 0 when the number is outside the piece.
int SliceQueue_SliceAt(int pieceLength, int sliceSize, int number, int* begin, int* length) noexcept;

// --- Adding and removing -------------------------------------------------------------------------
// Inserts the slice by the order rule. 0 when it is not added, with the reason in *refusal
// (may be null): an identical slice is queued, or the queue holds its limit. The first of
// each kind per queue is logged (severity 1), "Duplicate request made [%d:%d:%d]" and
// "Slice queue full (%d) - refused [%d:%d:%d]"; later ones are only counted, so that a peer
// repeating itself cannot flood the log. The values are not checked: requests from outside
// pass SliceQueue_IsValidRequest first.
int SliceQueue_Add(SliceQueue* queue, int index, int begin, int length, int* refusal) noexcept;
// Adds every slice of the piece not queued yet, in ascending order, silently skipping those
// that are. 0, adding nothing, when the index is outside the content or the slices missing
// would take the queue beyond its limit. Needs the Base.
int SliceQueue_AddPiece(SliceQueue* queue, int index) noexcept;
// Removes the identical slice; 0 when there is none.
int SliceQueue_Remove(SliceQueue* queue, int index, int begin, int length) noexcept;
// Removes the node; 0 when it is null or not in this queue (already removed, or another
// queue's).
int SliceQueue_RemoveNode(SliceQueue* queue, SliceNode* node) noexcept;
int SliceQueue_Clear(SliceQueue* queue) noexcept;

// --- Looking up and walking ----------------------------------------------------------------------
// The first slice of the piece in queue order; 0 and null when none is queued.
int SliceQueue_FindPiece(SliceQueue* queue, int index, SliceNode** node) noexcept;
// The identical slice; 0 and null when none is queued.
int SliceQueue_Find(SliceQueue* queue, int index, int begin, int length, SliceNode** node) noexcept;
int SliceQueue_HasPiece(SliceQueue* queue, int index) noexcept;
// Calls visit(context, index) for the pieces with slices queued, under one lock (the picker
// reads other connections' queues this way): once per run of slices of one piece, so at
// least once per piece. visit must not call back into this queue.
void SliceQueue_ForEachPiece(SliceQueue* queue, void (*visit)(void* context, int index), void* context) noexcept;
// Null at the end.
SliceNode* SliceQueue_First(SliceQueue* queue) noexcept;
SliceNode* SliceQueue_Next(SliceQueue* queue, SliceNode* node) noexcept;
// Any of the out-parameters may be null.
int SliceQueue_Get(SliceQueue* queue, SliceNode* node, int* index, int* begin, int* length) noexcept;
// Keeps the sent count equal to the number of flags set.
int SliceQueue_SetSent(SliceQueue* queue, SliceNode* node, int sent) noexcept;
int SliceQueue_IsSent(SliceQueue* queue, SliceNode* node) noexcept;
// The first slice not yet sent after *cursor (from the head when null), under one lock: every
// node passed counts one in *walked and becomes *cursor, the returned one included. Null when
// the queue ends or *walked reaches `limit` first.
SliceNode* SliceQueue_NextUnsent(SliceQueue* queue, SliceNode** cursor, int limit, int* walked) noexcept;
// Every sent flag and the sent count to 0.
int SliceQueue_ClearSent(SliceQueue* queue) noexcept;

// --- Totals --------------------------------------------------------------------------------------
// Unlocked readers.
int SliceQueue_Count(SliceQueue* queue) noexcept;
int SliceQueue_SentCount(SliceQueue* queue) noexcept;
int SliceQueue_IsEmpty(SliceQueue* queue) noexcept;
// Runs of equal index in queue order (the distinct pieces of a queue kept in the order rule).
// Meant for the picker's lists, whose slices are never sent: it also clears every sent flag,
// and the sent count with them.
int SliceQueue_CountPieces(SliceQueue* queue) noexcept;
int64_t SliceQueue_TotalLength(SliceQueue* queue) noexcept;
// Index of the head slice; 0 when the queue is empty.
int SliceQueue_FirstPiece(SliceQueue* queue, int* index) noexcept;

// --- Requests from outside -----------------------------------------------------------------------
// 1 when the block lies inside a piece of the content: 0 <= index < piece count,
// 0 < length <= SLICE_MAX_REQUEST_LENGTH, begin >= 0 and begin + length <= the piece's length
// (the last piece may be shorter). Needs the Base.
int SliceQueue_IsValidRequest(SliceQueue* queue, int index, int begin, int length) noexcept;
