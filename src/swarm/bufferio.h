// Buffered IO of one connection direction: a contiguous buffer that collects what the
// Transport delivers (input) or what is to be sent (output), with an optional RC4 state
// applied to the bytes as they pass.
//
// Buffer: starts at BUFFERIO_INITIAL_CAPACITY bytes and grows, doubling, up to
// BUFFERIO_MAX_CAPACITY; a growth beyond that fails the call that needed it. Doubling
// instead of a fixed step keeps a fresh connection from paying many small growths (and
// small reads) while its first blocks arrive. The buffer is kept for the life of the object.
//
// The buffered bytes are BufferIO_GetData .. + BufferIO_GetLength. Consumed or sent bytes
// are skipped with a read offset, and the rest is moved to the front only when the space
// behind it runs short (a Fill with less than BUFFERIO_FILL_ROOM behind, or an append that
// would not fit), so that taking many small messages out of a full buffer costs at most one
// move, not one per message. The data pointer is therefore valid only until the next Fill,
// Append, Reserve, Write or Reset.
//
// Cipher placement: the output is encrypted when bytes are appended, the input when they
// arrive. Switching the cipher on or off applies to bytes that pass from then on; bytes
// already buffered stay as they are (queued output goes out as it was appended; buffered
// input that predates a switch is the caller's to decrypt through BufferIO_GetCipher).
//
// Failure: a Transport call that fails (an error, or the peer closed the connection) marks
// the object as failed (BufferIO_HasFailed). Every later Fill, Flush, Append, Reserve and
// Write then returns 0 without touching the Transport, until BufferIO_Reset. A 0 from
// Append or Reserve with HasFailed 0 means "no room now": the buffer is at its limit.
//
// No lock: a BufferIO belongs to the thread that drives its connection.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "runtime/rc4.h"
#include "transport/transport.h"

inline constexpr int BUFFERIO_INITIAL_CAPACITY = 5120;
// A Fill wants at least this much free space before it reads.
inline constexpr int BUFFERIO_FILL_ROOM = 4096;
inline constexpr int BUFFERIO_MAX_CAPACITY = 152576;

struct BufferIO;
extern const char BufferIOClass[];  // "BASE\bufferio"

int BufferIO_Create(BufferIO** io) noexcept;
// Frees the buffer and the RC4 state (wiped) and clears the pointer; null *io is ignored.
void BufferIO_Delete(BufferIO** io) noexcept;

// Input. Makes room first: when fewer than BUFFERIO_FILL_ROOM bytes are free behind the
// buffered ones they move to the front, and when still fewer are free the buffer grows once
// (0 when it is at its limit).
// Then receives into the free space until the Transport has nothing more (a call gives 0
// bytes), the call fails, or `budget` bytes were taken in this call (budget <= 0: no limit
// but the buffer's). A buffer that fills up while the Transport still delivers grows, up to
// its limit, and the reading goes on. New bytes are decrypted in place when the cipher is
// on; length and total grow. 0 when the receive failed or the peer closed the connection
// (the bytes received before are kept and count) or when no room could be made; else 1.
int BufferIO_Fill(BufferIO* io, Transport* transport, int budget) noexcept;
// Removes n bytes from the front; 0 (nothing removed) when n is negative or more than the
// length.
int BufferIO_Consume(BufferIO* io, int n) noexcept;
// Output. When fewer than n bytes are free, flushes first (a failed flush: 0, nothing
// appended, HasFailed 1); then grows until n bytes are free (0, nothing appended, when the
// limit is in the way); copies the bytes and encrypts the copy in place when the cipher is
// on. n of 0 appends nothing (1).
int BufferIO_Append(BufferIO* io, Transport* transport, const void* bytes, int n) noexcept;
// Sends from the front as much as the Transport takes (calls until all is sent or one takes
// 0 bytes), removes what was sent and adds it to the total. 0 when a send failed
// (HasFailed 1; what went out before still counts). Nothing buffered: 1.
int BufferIO_Flush(BufferIO* io, Transport* transport) noexcept;
// BufferIO_Append, then BufferIO_Flush.
int BufferIO_Write(BufferIO* io, Transport* transport, const void* bytes, int n) noexcept;
// Makes room for n bytes without copying anything: flushes when fewer than n are free,
// then grows. 1: the next Append of up to n bytes fits without a flush. 0: no room now
// (the limit, also for n above BUFFERIO_MAX_CAPACITY), or the flush failed: HasFailed tells
// the two apart.
int BufferIO_Reserve(BufferIO* io, Transport* transport, int n) noexcept;

// Sets the RC4 key on a fresh state (the key stream starts from the beginning). Discarding
// the start of the key stream, where a protocol asks for it, is the caller's, through
// BufferIO_GetCipher. Key lengths 1..RC4_MAX_KEY.
void BufferIO_SetKey(BufferIO* io, const void* key, int length) noexcept;
// The RC4 state, for callers that run bytes already buffered through it.
Rc4* BufferIO_GetCipher(BufferIO* io) noexcept;
// Cipher on (1) or off (0) for bytes that pass from now on.
void BufferIO_SetCipher(BufferIO* io, int on) noexcept;
int BufferIO_GetCipherOn(const BufferIO* io) noexcept;
// Length, total and cipher flag to 0, the failure cleared, the RC4 state back to empty; the
// buffer and its capacity stay.
void BufferIO_Reset(BufferIO* io) noexcept;

// The buffered bytes (see the top for how long the pointer holds).
uint8_t* BufferIO_GetData(BufferIO* io) noexcept;
int BufferIO_GetLength(const BufferIO* io) noexcept;
int BufferIO_GetCapacity(const BufferIO* io) noexcept;
// Every byte received into the input or sent from the output since creation or Reset.
int64_t BufferIO_GetTotal(const BufferIO* io) noexcept;
// 1 after a Transport call failed (see the top).
int BufferIO_HasFailed(const BufferIO* io) noexcept;
