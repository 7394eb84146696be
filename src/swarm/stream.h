// The byte stream of one peer connection: its Transport, an input and an output BufferIO,
// the framing of peer wire messages (a 4-byte big-endian length, then for a length above 0
// a one-byte id and the payload), and one writer per message the engine sends.
//
// Writers: each logs its "[Write]" line, builds the frame with big-endian fields and writes
// it (append, then flush). Request and Cancel are only appended; the caller flushes after a
// batch (Stream_Flush). A writer's 0 means the message could not be queued: the output is
// at its limit, or the connection failed (Stream_HasFailed) and is to be closed.
//
// Log lines go to the owner's log function when one is set (Stream_SetLog), else to
// Print_Message (severity 0, verbosity 1500) as "%.8X: %s" with the Transport's identifier.
//
// No lock: a Stream belongs to the thread that drives its connection.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "swarm/bufferio.h"
#include "transport/transport.h"

// The longest message accepted: a 128 KiB block plus the 13 bytes of a Piece header.
inline constexpr int STREAM_MAX_MESSAGE = 131085;
inline constexpr int STREAM_PIECE_HEADER = 13;
inline constexpr int STREAM_LOG_ROOM = 320;

// Message ids.
enum : int {
    STREAM_CHOKE = 0,
    STREAM_UNCHOKE = 1,
    STREAM_INTERESTED = 2,
    STREAM_NOT_INTERESTED = 3,
    STREAM_HAVE = 4,
    STREAM_BITFIELD = 5,
    STREAM_REQUEST = 6,
    STREAM_PIECE = 7,
    STREAM_CANCEL = 8,
    STREAM_PORT = 9,
    STREAM_SUGGEST = 13,
    STREAM_HAVE_ALL = 14,
    STREAM_HAVE_NONE = 15,
    STREAM_REJECT = 16,
    STREAM_ALLOW_FAST = 17,
};

struct BitPeer;
struct Stream;
extern const char StreamClass[];  // "BASE\stream"

// Receives one formatted log line of the stream on behalf of its owner.
typedef void (*StreamLogFunction)(BitPeer* owner, const char* line);

// Two empty buffers; no Transport, no owner.
int Stream_Create(Stream** stream) noexcept;
// Logs "Stream not closed on exit" when the Transport is still open, then Debug_Print
// "%.8X: Buffer (In:%dk  Out:%dk)\n" (identifier, both capacities in KiB), frees both
// buffers and clears the pointer; null *stream is ignored. The Transport is not the
// stream's: it is neither closed nor freed here, and must outlive this call.
void Stream_Delete(Stream** stream) noexcept;

// The Transport the stream works on (set by the peer; null clears it).
void Stream_SetTransport(Stream* stream, Transport* transport) noexcept;
Transport* Stream_GetTransport(const Stream* stream) noexcept;
// The owner, set once: a second owner stops the process with "Parent handle already set\n".
void Stream_SetParent(Stream* stream, BitPeer* owner) noexcept;
BitPeer* Stream_GetParent(const Stream* stream) noexcept;
// Where the log lines go (null: Print_Message, see the top).
void Stream_SetLog(Stream* stream, StreamLogFunction log) noexcept;
// The identifier the log lines show ("%.8X") for the stream's Transport: the low 32 bits of
// its handle, 0 without one. The owner prints its own lines with the same.
uint32_t Stream_GetIdentifier(const Stream* stream) noexcept;

// Receives what the Transport has (BufferIO_Fill of the input; budget as there).
int Stream_Read(Stream* stream, int budget) noexcept;
// The input as buffered; valid until the next read or close.
void Stream_GetInput(Stream* stream, const uint8_t** data, int* length) noexcept;
// Removes n input bytes from the front (BufferIO_Consume).
int Stream_Consume(Stream* stream, int n) noexcept;
// *complete 1 when a whole message is buffered. 0 when the length field is above
// STREAM_MAX_MESSAGE: "%.8X: Message too long (%lld > %d)" (severity 2) and the connection is
// to be closed. Fewer than 4 bytes: 1, not complete.
int Stream_HasMessage(Stream* stream, int* complete) noexcept;
// Removes the complete message at the front (length field + 4 bytes); 0 when none is.
int Stream_ConsumeMessage(Stream* stream) noexcept;
int Stream_Flush(Stream* stream) noexcept;
// 1 when the output holds unsent bytes.
int Stream_OutputPending(const Stream* stream) noexcept;
// 1 after a receive or send on the Transport failed (the peer closed, reset, an error).
int Stream_HasFailed(const Stream* stream) noexcept;
// Closes the Transport (when one is set) and resets both buffers.
int Stream_Close(Stream* stream) noexcept;
// The buffers, for the key exchange's cipher switches.
BufferIO* Stream_GetInputBuffer(Stream* stream) noexcept;
BufferIO* Stream_GetOutputBuffer(Stream* stream) noexcept;

// Logs "[Write] Buffer [%d]" and writes the bytes (handshakes, key-exchange blocks).
int Stream_WriteBytes(Stream* stream, const void* bytes, int n) noexcept;

// Message writers.
int Stream_WriteKeepAlive(Stream* stream) noexcept;
// flow: STREAM_CHOKE .. STREAM_NOT_INTERESTED ("[Write] Flow [%d:%s]"); others are misuse.
int Stream_WriteFlow(Stream* stream, int flow) noexcept;
int Stream_WriteHave(Stream* stream, int index) noexcept;
int Stream_WriteBitField(Stream* stream, const uint8_t* bits, int bytes) noexcept;
int Stream_WriteRequest(Stream* stream, int index, int begin, int length) noexcept;   // appended only
int Stream_WriteCancel(Stream* stream, int index, int begin, int length) noexcept;    // appended only
int Stream_WriteHaveAll(Stream* stream) noexcept;
int Stream_WriteHaveNone(Stream* stream) noexcept;
int Stream_WriteSuggest(Stream* stream, int index) noexcept;
int Stream_WriteReject(Stream* stream, int index, int begin, int length) noexcept;
int Stream_WriteAllowFast(Stream* stream, int index) noexcept;
// All or nothing. Makes room for the whole message first (BufferIO_Reserve of length + 13);
// when the output cannot take it now, nothing is written and the result is 1 with *taken 0
// (keep the request and try again on a later pass). Otherwise appends the header and the
// block, flushes, and sets *taken to length. 0 when the connection failed (*taken tells
// whether the block had been queued), and for a length no output could ever hold (negative,
// or above BUFFERIO_MAX_CAPACITY - 13; logged).
int Stream_WritePiece(Stream* stream, int index, int begin, const void* block, int length, int* taken) noexcept;
