// The byte stream of a peer connection: framing, message writers and the two buffers.
#include "swarm/stream.h"

#include <cstdarg>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/text.h"

extern const char StreamClass[] = "BASE\\stream";
static const char* const kCoreSource = StreamClass;

// One per peer connection: the two buffers are created in Stream_Create and freed in
// Stream_Delete, while the transport is only borrowed (Delete neither closes nor frees it) and the
// parent can be set once.
struct Stream {
    ClassHandle classHandle;
    Transport* transport;
    BitPeer* parent;
    StreamLogFunction log;
    BufferIO* input;
    BufferIO* output;
};
CORE_TAG_FIRST(Stream);

namespace {

// Checks the class tag and hands the same pointer back, so a call can check and reach a field in
// one expression, as in Checked(stream)->input.
Stream* Checked(Stream* s) {
    CORE_CHECK_CLASS(s, StreamClass);
    return s;
}

// The Transport a read or write works on; working without one is our own mistake.
Transport* Wire(const Stream* s) {
    CORE_ASSERT(s->transport, "Stream used without a transport (0x%p)\n", static_cast<const void*>(s));
    return s->transport;
}

// The printf attribute lets the compiler check each format string against its arguments.
void Log(Stream* s, const char* format, ...) TORVA_PRINTF(2, 3);
// Formats into a fixed line of STREAM_LOG_ROOM bytes. It goes to the installed log callback with
// the parent peer, or else to the detail log prefixed with the stream identifier.
void Log(Stream* s, const char* format, ...) {
    char line[STREAM_LOG_ROOM];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(line, sizeof line, format, args);
    va_end(args);
    if (s->log) {
        s->log(s->parent, line);
    } else {
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%.8X: %s", Stream_GetIdentifier(s), line);
    }
}

// Big-endian, as the wire length and field values are: 13 becomes 00 00 00 0D, and the returned
// pointer is just past those four bytes.
uint8_t* Put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
    return at + 4;
}

// Inverse of Put32: reads four bytes most significant first.
uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
}

// Frame header: length (id + payload), id, then up to three 32-bit fields. Returns its size.
int Header(uint8_t* frame, int payload, int id, int fields, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    // The length field counts the id byte as well as the payload. A request has a 12-byte payload,
    // so its field is 13 and the whole frame is 4 + 13 = 17 bytes.
    uint8_t* at = Put32(frame, static_cast<uint32_t>(1 + payload));
    *at++ = static_cast<uint8_t>(id);
    // Only the first `fields` values are written, so a header is 5 + 4 * fields bytes long.
    const uint32_t values[3] = {a, b, c};
    for (int i = 0; i < fields; ++i) at = Put32(at, values[i]);
    return static_cast<int>(at - frame);
}

// Write and Append differ only in the BufferIO call. Simple picks between them by its flush flag,
// and every writer goes through Wire, so a stream without a transport stops at the assertion.
int Write(Stream* s, const uint8_t* frame, int n) { return BufferIO_Write(s->output, Wire(s), frame, n); }

int Append(Stream* s, const uint8_t* frame, int n) { return BufferIO_Append(s->output, Wire(s), frame, n); }

// A message of an id and up to three fields, written or only appended.
int Simple(Stream* s, int id, int fields, uint32_t a, uint32_t b, uint32_t c, bool flush) {
    // 17 bytes is the largest message Simple builds: 4 length bytes, 1 id byte and three 4-byte
    // fields.
    uint8_t frame[17];
    const int n = Header(frame, fields * 4, id, fields, a, b, c);
    return flush ? Write(s, frame, n) : Append(s, frame, n);
}

// The length field of the message at the front; 0 when fewer than 4 bytes are buffered.
int FrontLength(Stream* s, uint32_t* length) {
    // Four bytes must be buffered before the big-endian length can be read; otherwise *length is
    // left untouched.
    if (BufferIO_GetLength(s->input) < 4) return 0;
    *length = Get32(BufferIO_GetData(s->input));
    return 1;
}

}  // namespace

// Both buffers exist from creation on; the transport and parent are supplied later through their
// setters.
int Stream_Create(Stream** stream) noexcept {
    CORE_CHECK_POINTER(stream);
    Stream* s = MEMORY_NEW(Stream, StreamClass);
    BufferIO_Create(&s->input);
    BufferIO_Create(&s->output);
    *stream = s;
    return 1;
}

// A null *stream is ignored. An open transport of a real type only draws a log line here, because
// closing it is Stream_Close's job. Buffer capacities are printed in KiB before the buffers go.
void Stream_Delete(Stream** stream) noexcept {
    CORE_CHECK_POINTER(stream);
    Stream* s = *stream;
    if (!s) return;
    Checked(s);
    Transport* t = s->transport;
    if (t && Transport_GetType(t) != TRANSPORT_TYPE_NONE && Transport_IsOpen(t)) Log(s, "Stream not closed on exit");
    Debug_Print("%.8X: Buffer (In:%dk  Out:%dk)\n", Stream_GetIdentifier(s), BufferIO_GetCapacity(s->input) / 1024,
                BufferIO_GetCapacity(s->output) / 1024);
    BufferIO_Delete(&s->input);
    BufferIO_Delete(&s->output);
    MEMORY_FREE(*stream, sizeof(Stream));
}

// It may replace or clear the transport. Reads and writes assert that one is set, and the
// identifier follows the current one.
void Stream_SetTransport(Stream* stream, Transport* transport) noexcept {
    Checked(stream)->transport = transport;
}

Transport* Stream_GetTransport(const Stream* stream) noexcept {
    CORE_CHECK_CLASS(stream, StreamClass);
    return stream->transport;
}

void Stream_SetParent(Stream* stream, BitPeer* owner) noexcept {
    Checked(stream);
    CORE_CHECK_POINTER(owner);
    // A second owner is fatal rather than silently replacing the first.
    if (stream->parent) CORE_ABORT("Parent handle already set\n");
    stream->parent = owner;
}

BitPeer* Stream_GetParent(const Stream* stream) noexcept {
    CORE_CHECK_CLASS(stream, StreamClass);
    return stream->parent;
}

void Stream_SetLog(Stream* stream, StreamLogFunction log) noexcept { Checked(stream)->log = log; }

// The low 32 bits of the transport's address, so it is 0 with no transport and changes when the
// transport is replaced. Every log line uses it as its %.8X prefix.
uint32_t Stream_GetIdentifier(const Stream* stream) noexcept {
    CORE_CHECK_CLASS(stream, StreamClass);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->transport));
}

// Fills the input buffer from the transport, passing `budget` on to BufferIO_Fill.
int Stream_Read(Stream* stream, int budget) noexcept {
    Checked(stream);
    return BufferIO_Fill(stream->input, Wire(stream), budget);
}

// Exposes the buffered input without consuming it; the caller drops what it used with
// Stream_Consume.
void Stream_GetInput(Stream* stream, const uint8_t** data, int* length) noexcept {
    Checked(stream);
    CORE_CHECK_POINTER(data);
    CORE_CHECK_POINTER(length);
    *data = BufferIO_GetData(stream->input);
    *length = BufferIO_GetLength(stream->input);
}

int Stream_Consume(Stream* stream, int n) noexcept { return BufferIO_Consume(Checked(stream)->input, n); }

// Returns 0 only for an over-long length field. Fewer than four buffered bytes give 1 with
// *complete 0. With 17 bytes buffered and a length of 13, 17 - 4 >= 13 makes it complete, and a
// keep-alive (length 0) is complete once its four bytes are in.
int Stream_HasMessage(Stream* stream, int* complete) noexcept {
    Checked(stream);
    CORE_CHECK_POINTER(complete);
    *complete = 0;
    uint32_t length = 0;
    if (!FrontLength(stream, &length)) return 1;
    // Unsigned, and before any arithmetic on it: a field near 2^32 must not wrap into a
    // small message.
    if (length > static_cast<uint32_t>(STREAM_MAX_MESSAGE)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%.8X: Message too long (%lld > %d)",
                      Stream_GetIdentifier(stream), static_cast<long long>(length), STREAM_MAX_MESSAGE);
        return 0;
    }
    *complete = BufferIO_GetLength(stream->input) - 4 >= static_cast<int>(length) ? 1 : 0;
    return 1;
}

// Drops length + 4 bytes, the whole frame at the front. It repeats the length bound so it can
// never consume a wrapped size, but it leaves completeness to the caller's earlier
// Stream_HasMessage.
int Stream_ConsumeMessage(Stream* stream) noexcept {
    Checked(stream);
    uint32_t length = 0;
    if (!FrontLength(stream, &length) || length > static_cast<uint32_t>(STREAM_MAX_MESSAGE)) return 0;
    return BufferIO_Consume(stream->input, static_cast<int>(length) + 4);
}

int Stream_Flush(Stream* stream) noexcept {
    Checked(stream);
    return BufferIO_Flush(stream->output, Wire(stream));
}

int Stream_OutputPending(const Stream* stream) noexcept {
    CORE_CHECK_CLASS(stream, StreamClass);
    return BufferIO_GetLength(stream->output) > 0 ? 1 : 0;
}

// Either buffer failing counts as the stream failing.
int Stream_HasFailed(const Stream* stream) noexcept {
    CORE_CHECK_CLASS(stream, StreamClass);
    return BufferIO_HasFailed(stream->input) || BufferIO_HasFailed(stream->output) ? 1 : 0;
}

// The transport is closed only when it exists and has a real type, and 1 is returned when there is
// nothing to close. Both buffers are reset in every case, so unsent output is dropped.
int Stream_Close(Stream* stream) noexcept {
    Checked(stream);
    int ok = 1;
    if (stream->transport && Transport_GetType(stream->transport) != TRANSPORT_TYPE_NONE) {
        ok = Transport_Close(stream->transport);
    }
    BufferIO_Reset(stream->input);
    BufferIO_Reset(stream->output);
    return ok;
}

BufferIO* Stream_GetInputBuffer(Stream* stream) noexcept { return Checked(stream)->input; }

BufferIO* Stream_GetOutputBuffer(Stream* stream) noexcept { return Checked(stream)->output; }

// Raw bytes with no framing, for data whose framing the caller has already built.
int Stream_WriteBytes(Stream* stream, const void* bytes, int n) noexcept {
    Checked(stream);
    Log(stream, "[Write] Buffer [%d]", n);
    return BufferIO_Write(stream->output, Wire(stream), bytes, n);
}

// A keep-alive is a zero length field with no id byte.
int Stream_WriteKeepAlive(Stream* stream) noexcept {
    Checked(stream);
    Log(stream, "[Write] Keep alive");
    const uint8_t frame[4] = {0, 0, 0, 0};
    return Write(stream, frame, 4);
}

// The name table is indexed by the message id itself, so the range is asserted first. The names
// only match if the four flow ids are 0 to 3 in this order. A flow message has no fields: a 5-byte
// frame with length 1.
int Stream_WriteFlow(Stream* stream, int flow) noexcept {
    Checked(stream);
    static const char* const kNames[] = {"Choke", "Unchoke", "Interested", "Not Interested"};
    CORE_ASSERT(flow >= STREAM_CHOKE && flow <= STREAM_NOT_INTERESTED, "Unknown flow message %d\n", flow);
    Log(stream, "[Write] Flow [%d:%s]", flow, kNames[flow]);
    return Simple(stream, flow, 0, 0, 0, 0, true);
}

int Stream_WriteHave(Stream* stream, int index) noexcept {
    Checked(stream);
    Log(stream, "[Write] Have it [%d]", index);
    return Simple(stream, STREAM_HAVE, 1, static_cast<uint32_t>(index), 0, 0, true);
}

// The bound keeps 5 + bytes from passing the buffer's capacity or overflowing int. Room for the
// whole frame is reserved before anything is added, and the header uses fields 0, so it is 5
// bytes.
int Stream_WriteBitField(Stream* stream, const uint8_t* bits, int bytes) noexcept {
    Checked(stream);
    CORE_ASSERT(bytes >= 0, "Bit field of %d bytes\n", bytes);
    Log(stream, "[Write] BitField [%d]", bytes);
    // One frame or none: the header alone must not go out if the field cannot follow.
    Transport* t = Wire(stream);
    if (bytes > BUFFERIO_MAX_CAPACITY - 5 || !BufferIO_Reserve(stream->output, t, 5 + bytes)) return 0;
    uint8_t frame[5];
    const int n = Header(frame, bytes, STREAM_BITFIELD, 0);
    return BufferIO_Append(stream->output, t, frame, n) && BufferIO_Write(stream->output, t, bits, bytes) ? 1 : 0;
}

// Requests and cancels are only appended, so a batch of them can go out together on the next
// Stream_Flush. Every other writer here uses the flushing path.
int Stream_WriteRequest(Stream* stream, int index, int begin, int length) noexcept {
    Checked(stream);
    Log(stream, "[Write] Looking for [%d:%d:%d]", index, begin, length);
    return Simple(stream, STREAM_REQUEST, 3, static_cast<uint32_t>(index), static_cast<uint32_t>(begin),
                  static_cast<uint32_t>(length), false);
}

int Stream_WriteCancel(Stream* stream, int index, int begin, int length) noexcept {
    Checked(stream);
    Log(stream, "[Write] Cancel [%d:%d:%d]", index, begin, length);
    return Simple(stream, STREAM_CANCEL, 3, static_cast<uint32_t>(index), static_cast<uint32_t>(begin),
                  static_cast<uint32_t>(length), false);
}

int Stream_WriteHaveAll(Stream* stream) noexcept {
    Checked(stream);
    Log(stream, "[Write] Have all");
    return Simple(stream, STREAM_HAVE_ALL, 0, 0, 0, 0, true);
}

int Stream_WriteHaveNone(Stream* stream) noexcept {
    Checked(stream);
    Log(stream, "[Write] Have none");
    return Simple(stream, STREAM_HAVE_NONE, 0, 0, 0, 0, true);
}

int Stream_WriteSuggest(Stream* stream, int index) noexcept {
    Checked(stream);
    Log(stream, "[Write] Suggest [%d]", index);
    return Simple(stream, STREAM_SUGGEST, 1, static_cast<uint32_t>(index), 0, 0, true);
}

int Stream_WriteReject(Stream* stream, int index, int begin, int length) noexcept {
    Checked(stream);
    Log(stream, "[Write] Send Reject (%d:%d:%d)", index, begin, length);
    return Simple(stream, STREAM_REJECT, 3, static_cast<uint32_t>(index), static_cast<uint32_t>(begin),
                  static_cast<uint32_t>(length), true);
}

int Stream_WriteAllowFast(Stream* stream, int index) noexcept {
    Checked(stream);
    Log(stream, "[Write] Allow Fast [%d]", index);
    return Simple(stream, STREAM_ALLOW_FAST, 1, static_cast<uint32_t>(index), 0, 0, true);
}

// Returns 0 for a negative or too-long block, or when the output buffer has failed. When there is
// only no room yet it returns 1 with *taken still 0, so the caller can tell the block was not
// queued.
int Stream_WritePiece(Stream* stream, int index, int begin, const void* block, int length, int* taken) noexcept {
    Checked(stream);
    CORE_CHECK_POINTER(taken);
    *taken = 0;
    Transport* t = Wire(stream);
    if (length < 0 || length > BUFFERIO_MAX_CAPACITY - STREAM_PIECE_HEADER) {
        Log(stream, "[Write] Send Piece failed; block too long (%d:%d:%d)", index, begin, length);
        return 0;
    }
    if (!BufferIO_Reserve(stream->output, t, STREAM_PIECE_HEADER + length)) {
        return BufferIO_HasFailed(stream->output) ? 0 : 1;
    }
    Log(stream, "[Write] Send Piece (%d:%d:%d)", index, begin, length);
    uint8_t frame[STREAM_PIECE_HEADER];
    // The header is 4 + 1 + 8 = 13 bytes: length, id, index and begin. Its length field is 1 + 8 +
    // length, so a 16384-byte block gives 16393.
    Header(frame, 8 + length, STREAM_PIECE, 2, static_cast<uint32_t>(index), static_cast<uint32_t>(begin));
    // Both fit after the reservation, so neither append flushes and the frame stays whole.
    BufferIO_Append(stream->output, t, frame, STREAM_PIECE_HEADER);
    BufferIO_Append(stream->output, t, block, length);
    *taken = length;
    return BufferIO_Flush(stream->output, t);
}
