// HTTP/1.x response parsing on buffers: the header block, its facts, header look-up and the
// chunked body decoder. Pure code without I/O, so that every byte a server sends passes
// through functions that can be fed any input (the HTTP client and its fuzz target use them).
//
// Everything read here comes from outside: each size has a hard cap, and a response that
// breaks a cap or the message syntax is refused with a result code and a short reason.
#pragma once

#include <cstdint>

#include "runtime/core.h"

// Caps on what a server may send.
inline constexpr int HTTP_MAX_HEADER = 65536;       // header block with its empty line
inline constexpr int HTTP_MAX_HEADER_LINE = 8192;   // the status line and each header line
inline constexpr int HTTP_MAX_CHUNK_LINE = 64;      // chunk size line, extension and line end
inline constexpr int HTTP_MAX_CHUNK_DIGITS = 15;    // hexadecimal digits of a chunk size
inline constexpr int HTTP_MAX_TRAILER = 8192;       // trailer lines after the last chunk
inline constexpr int HTTP_REASON_ROOM = 160;

// Result codes of refused responses (the HTTP client's codes).
inline constexpr int HTTP_RESULT_CHUNKED_ERROR = 955;
inline constexpr int HTTP_RESULT_SIZE_LIMIT = 959;
inline constexpr int HTTP_RESULT_MALFORMED = 960;

// What the "Connection:" header says.
enum : int { HTTP_CONNECTION_NONE = 0, HTTP_CONNECTION_CLOSE = 1, HTTP_CONNECTION_KEEP_ALIVE = 2,
             HTTP_CONNECTION_OTHER = 3 };

struct HttpResponseInfo {
    int code;                // status 100-599
    double version;          // 1.0 or 1.1 (1.x)
    int lengthKnown;         // Content-Length present (and not overridden by chunked)
    int64_t contentLength;
    int chunked;             // Transfer-Encoding ends with chunked
    int acceptRanges;        // Accept-Ranges holds "bytes"
    int connection;          // HTTP_CONNECTION_*
    int hasContentRange;     // Content-Range "bytes a-b/total" read
    int64_t rangeStart, rangeEnd, rangeTotal;  // total -1 for "*"
    int failure;             // result code when refused
    char reason[HTTP_REASON_ROOM];  // why it was refused
};

// Length of the header block (through its empty line: "\n\n" or "\n\r\n"), or 0 while it is
// not complete. `searched` bytes at the start were looked at by an earlier call on the same
// growing data; only the last 3 of them are looked at again, so feeding byte by byte stays
// linear.
int64_t HttpResponse_FindEnd(const char* data, int64_t length, int64_t searched) noexcept;

// Checks a complete header block (as found by HttpResponse_FindEnd) and reads its facts: the
// status line at the very start, every line "Name: value" (obs-fold continuation lines
// accepted), no control characters but tab, no line over HTTP_MAX_HEADER_LINE,
// Content-Length as plain digits (duplicates must agree, ignored when chunked),
// Transfer-Encoding of chunked only. 0 with info->failure and info->reason when refused.
int HttpResponse_Parse(const char* header, int length, HttpResponseInfo* info) noexcept;

// The value of the first header line whose name (with ':') matches case-insensitively at a
// line start: after the blanks that follow the colon, up to the first control character,
// trailing blanks removed, cut to the room. 1 only when found and not empty.
int HttpResponse_GetHeader(const char* header, int length, const char* name, char* out, int room) noexcept;

// Walks every header line with this name: start with *offset 0; each call that returns 1
// gives the value (not zero-terminated) and moves *offset past that line.
int HttpResponse_NextHeader(const char* header, int length, const char* name, int* offset,
                            const char** value, int* valueLength) noexcept;

// "bytes a-b/total" or "bytes a-b/*" (total -1); 0 when the text is not of that form or the
// numbers are out of order.
int HttpResponse_ParseContentRange(const char* text, int64_t* start, int64_t* end, int64_t* total) noexcept;

// --- Chunked bodies ---------------------------------------------------------------------------
enum : int { HTTP_CHUNK_MORE = 0, HTTP_CHUNK_DONE = 1, HTTP_CHUNK_ERROR = -1 };

struct HttpChunkDecoder {
    int state;
    int lineLength;
    int64_t left;            // data bytes left in the current chunk
    int64_t chunks;          // chunks read (the last, empty one included)
    int64_t trailerBytes;
    int64_t lastSize;        // size of the chunk whose line was read last
    char line[HTTP_MAX_CHUNK_LINE + 1];  // size or trailer line held across batches
};

void HttpChunk_Init(HttpChunkDecoder* decoder) noexcept;
// Decodes one batch in place: the data bytes are moved to the front of data (*decoded of
// them). *used is how many bytes of the batch belong to the body; bytes after them (with
// HTTP_CHUNK_DONE) belong to whatever follows on the connection. On HTTP_CHUNK_ERROR the
// reason says what was wrong; the decoded bytes before the fault stay valid.
int HttpChunk_Decode(HttpChunkDecoder* decoder, char* data, int length, int* decoded, int* used,
                     char* reason, int room) noexcept;
// 1 once the last chunk and its trailer have been read.
int HttpChunk_IsDone(const HttpChunkDecoder* decoder) noexcept;
