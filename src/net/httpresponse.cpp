// HTTP/1.x response parsing on buffers. Every loop here is bounded by the length it was
// given; no function relies on a terminating zero in outside data.
#include "net/httpresponse.h"

#include <cstring>

#include "net/netutil.h"
#include "runtime/text.h"

namespace {

// Chunk decoder states: the size line leads to data, then the line end after the data, then back
// to the size line. A zero size leads to the trailer and then to done. Failed is sticky.
enum : int { kChunkSize = 0, kChunkData = 1, kChunkDataEnd = 2, kChunkTrailer = 3, kChunkDone = 4,
             kChunkFailed = 5 };

// Local names for the shared NetUtil character classes, kept as constexpr helpers.
constexpr bool IsDigit(int c) { return NetUtil_IsDigit(c); }
constexpr int HexValue(int c) { return NetUtil_HexValue(c); }
constexpr int Lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
constexpr bool IsBlank(int c) { return NetUtil_IsBlank(c); }
// Control characters end values; tab counts as one for look-ups, as the header format says.
constexpr bool IsControl(unsigned char c) { return NetUtil_IsControl(c); }
constexpr bool IsTokenChar(unsigned char c) { return NetUtil_IsTokenChar(c); }

// True only when b has exactly length characters and they equal a's without regard to case. The
// b[i] == 0 test stops the comparison at b's end, so b is never read past it.
bool EqualNoCase(const char* a, int length, const char* b) {
    for (int i = 0; i < length; ++i) {
        if (b[i] == 0 || Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return b[length] == 0;
}

// A plain substring search within the first length bytes, so "nobytes" also contains "bytes".
bool ContainsNoCase(const char* text, int length, const char* word) {
    const int n = Text_Length(word);
    for (int i = 0; i + n <= length; ++i) {
        if (Text_EqualNoCaseN(text + i, word, n)) return true;
    }
    return false;
}

// Decimal digits only, at most 18 of them, so the value always fits 64 bits.
bool ParseLength(const char* text, int length, int64_t* value) {
    // Eighteen decimal digits stay below 2^63 (about 9.22e18), so v cannot overflow. An empty text
    // or 19 or more digits is refused, and leading zeros are accepted.
    if (length < 1 || length > 18) return false;
    int64_t v = 0;
    for (int i = 0; i < length; ++i) {
        if (!IsDigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Records the failure code and reason. Text_Copy cuts the reason to HTTP_REASON_ROOM.
void Refuse(HttpResponseInfo* info, int code, const char* reason) {
    info->failure = code;
    Text_Copy(info->reason, reason, HTTP_REASON_ROOM);
}

// Calls fn(begin, end) for each comma-separated element, blanks trimmed; stops when fn
// returns false.
template <typename Fn>
bool ForEachElement(const char* value, int length, Fn fn) {
    int i = 0;
    // Uses i <= length so an empty value or a trailing comma still yields an empty element. "a,,b"
    // gives "a", "", "b", and "" gives one empty element.
    while (i <= length) {
        int j = i;
        while (j < length && value[j] != ',') ++j;
        int b = i, e = j;
        while (b < e && IsBlank(value[b])) ++b;
        while (e > b && IsBlank(value[e - 1])) --e;
        if (!fn(value + b, e - b)) return false;
        i = j + 1;
    }
    return true;
}

// The layout is fixed: "HTTP/1.1 200" is the shortest accepted line at 12 bytes. After the code
// comes either the end of the line or a space and a reason.
bool ParseStatusLine(const char* line, int length, HttpResponseInfo* info) {
    // "HTTP/1.x NNN[ reason]"
    if (length < 12 || !Text_EqualNoCaseN(line, "HTTP/", 5)) return false;
    if (line[5] != '1' || line[6] != '.' || !IsDigit(static_cast<unsigned char>(line[7])) || line[8] != ' ')
        return false;
    if (!IsDigit(static_cast<unsigned char>(line[9])) || !IsDigit(static_cast<unsigned char>(line[10])) ||
        !IsDigit(static_cast<unsigned char>(line[11])))
        return false;
    if (length > 12 && line[12] != ' ') return false;
    // For "HTTP/1.1 404 Not Found", code is 404 and version is 1.0 + 1/10 = 1.1. Any minor digit
    // from 0 to 9 is accepted.
    const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (code < 100 || code > 599) return false;
    info->code = code;
    info->version = 1.0 + (line[7] - '0') / 10.0;
    return true;
}

// Facts gathered across all header lines, because framing can only be decided once the whole block
// has been read.
struct LineFacts {
    bool sawLength = false;
    bool sawCoding = false;
    bool codingBad = false;
    bool chunkedLast = false;
    bool chunkedEarly = false;
    bool connectionClose = false;
    bool connectionKeep = false;
    bool connectionSeen = false;
};

// One "Name: value" line (blanks around the value trimmed).
bool TakeHeader(const char* name, int nameLength, const char* value, int valueLength, HttpResponseInfo* info,
                LineFacts* facts) {
    // A repeated Content-Length is accepted only when it carries the same value.
    if (EqualNoCase(name, nameLength, "Content-Length")) {
        int64_t v = 0;
        if (!ParseLength(value, valueLength, &v)) {
            Refuse(info, HTTP_RESULT_MALFORMED, "Content-Length is not a plain decimal number");
            return false;
        }
        if (facts->sawLength && v != info->contentLength) {
            Refuse(info, HTTP_RESULT_MALFORMED, "Conflicting Content-Length headers");
            return false;
        }
        facts->sawLength = true;
        info->contentLength = v;
    } else if (EqualNoCase(name, nameLength, "Transfer-Encoding")) {
        // Empty and "identity" elements are skipped. chunkedLast says whether the latest coding
        // was chunked, and facts persist across repeated headers. "gzip, chunked" sets codingBad,
        // and "chunked, chunked" sets chunkedEarly.
        ForEachElement(value, valueLength, [&](const char* e, int n) {
            if (n == 0) return true;
            if (EqualNoCase(e, n, "identity")) return true;
            facts->sawCoding = true;
            if (facts->chunkedLast) facts->chunkedEarly = true;  // chunked must be the last coding
            if (EqualNoCase(e, n, "chunked")) {
                facts->chunkedLast = true;
            } else {
                facts->codingBad = true;
                facts->chunkedLast = false;
            }
            return true;
        });
    } else if (EqualNoCase(name, nameLength, "Accept-Ranges")) {
        // A substring match, as in ContainsNoCase.
        if (ContainsNoCase(value, valueLength, "bytes")) info->acceptRanges = 1;
    } else if (EqualNoCase(name, nameLength, "Connection")) {
        facts->connectionSeen = true;
        ForEachElement(value, valueLength, [&](const char* e, int n) {
            if (EqualNoCase(e, n, "close")) facts->connectionClose = true;
            if (EqualNoCase(e, n, "keep-alive")) facts->connectionKeep = true;
            return true;
        });
    } else if (EqualNoCase(name, nameLength, "Content-Range")) {
        // The first Content-Range that parses is kept, and values of 100 bytes or more are
        // ignored. The copy adds the terminating zero that HttpResponse_ParseContentRange relies
        // on.
        if (!info->hasContentRange && valueLength < 100) {
            char text[100];
            std::memcpy(text, value, static_cast<size_t>(valueLength));
            text[valueLength] = 0;
            if (HttpResponse_ParseContentRange(text, &info->rangeStart, &info->rangeEnd, &info->rangeTotal))
                info->hasContentRange = 1;
        }
    }
    return true;
}

// Position of the next line start at or after offset whose name matches; -1 when none.
int FindHeaderLine(const char* header, int length, const char* name, int offset, int* valueStart) {
    // A name matches only at the start of a line. i + nameLength < length ensures at least one
    // byte follows the name before the colon is looked for.
    const int nameLength = Text_Length(name);
    int i = offset;
    while (i < length) {
        const bool lineStart = i == 0 || header[i - 1] == '\n';
        if (lineStart && i + nameLength < length && Text_EqualNoCaseN(header + i, name, nameLength)) {
            // The name must be followed by the colon (blanks before it are tolerated).
            int j = i + nameLength;
            while (j < length && IsBlank(header[j])) ++j;
            if (j < length && header[j] == ':') {
                *valueStart = j + 1;
                return i;
            }
        }
        // Jumps to the byte after the next LF; without one, no further line can start.
        const void* next = std::memchr(header + i, '\n', static_cast<size_t>(length - i));
        if (!next) break;
        i = static_cast<int>(static_cast<const char*>(next) - header) + 1;
    }
    return -1;
}

}  // namespace

// searched lets a caller resume after more data arrives. Backing up 3 bytes still catches a
// terminator split across reads. Both "\n\n" and "\n\r\n" end the header. For "HTTP/1.1 200
// OK\r\n\r\n" the LF at 16 is followed by '\r','\n', so the result is 19, the offset past the
// blank line. 0 means not found yet.
int64_t HttpResponse_FindEnd(const char* data, int64_t length, int64_t searched) noexcept {
    int64_t i = searched > 3 ? searched - 3 : 0;
    while (i < length) {
        const void* hit = std::memchr(data + i, '\n', static_cast<size_t>(length - i));
        if (!hit) return 0;
        i = static_cast<const char*>(hit) - data;
        if (i + 1 < length && data[i + 1] == '\n') return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
        ++i;
    }
    return 0;
}

int HttpResponse_Parse(const char* header, int length, HttpResponseInfo* info) noexcept {
    // info is zeroed first, so every field not set below reads as 0. rangeTotal -1 means the total
    // is unknown.
    std::memset(info, 0, sizeof *info);
    info->version = 1.0;
    info->rangeTotal = -1;
    if (!header || length <= 0) {
        Refuse(info, HTTP_RESULT_MALFORMED, "Empty response header");
        return 0;
    }
    // The limit applies to the whole length given, before any line is looked at.
    if (length > HTTP_MAX_HEADER) {
        Refuse(info, HTTP_RESULT_SIZE_LIMIT, "Response header exceeds 65536 bytes");
        return 0;
    }
    LineFacts facts;
    bool first = true;
    bool ended = false;
    bool haveField = false;
    int i = 0;
    while (i < length) {
        const void* nl = std::memchr(header + i, '\n', static_cast<size_t>(length - i));
        // Bytes after the last LF are never parsed. Without an empty line before them, the header
        // is refused below.
        if (!nl) break;
        const int lineEnd = static_cast<int>(static_cast<const char*>(nl) - header);
        int end = lineEnd;
        // A CR just before the LF is dropped, so CRLF and bare LF line ends both work.
        if (end > i && header[end - 1] == '\r') --end;
        const char* line = header + i;
        const int lineLength = end - i;
        i = lineEnd + 1;
        if (lineLength > HTTP_MAX_HEADER_LINE) {
            Refuse(info, HTTP_RESULT_SIZE_LIMIT, first ? "Status line too long" : "Header line too long");
            return 0;
        }
        // Tab is allowed. Any other control character, including a CR in mid-line, refuses the
        // header.
        for (int k = 0; k < lineLength; ++k) {
            const unsigned char c = static_cast<unsigned char>(line[k]);
            if (IsControl(c) && c != '\t') {
                Refuse(info, HTTP_RESULT_MALFORMED, "Control character in response header");
                return 0;
            }
        }
        if (first) {
            first = false;
            if (!ParseStatusLine(line, lineLength, info)) {
                Refuse(info, HTTP_RESULT_MALFORMED, "Response does not start with an HTTP/1.x status line");
                return 0;
            }
            continue;
        }
        // The empty line ends the block; bytes after it are not examined.
        if (lineLength == 0) {
            ended = true;
            break;
        }
        // A line starting with a blank continues the previous field and is skipped.
        if (IsBlank(line[0])) {
            // An obsolete continuation of the previous field: tolerated, never interpreted.
            if (!haveField) {
                Refuse(info, HTTP_RESULT_MALFORMED, "Header block starts with a continuation line");
                return 0;
            }
            continue;
        }
        const void* colon = std::memchr(line, ':', static_cast<size_t>(lineLength));
        if (!colon) {
            Refuse(info, HTTP_RESULT_MALFORMED, "Header line without a colon");
            return 0;
        }
        int nameLength = static_cast<int>(static_cast<const char*>(colon) - line);
        // The value starts after the colon. Blanks between the name and the colon are trimmed off
        // the name only.
        const int valueOffset = nameLength + 1;
        while (nameLength > 0 && IsBlank(line[nameLength - 1])) --nameLength;
        if (nameLength == 0) {
            Refuse(info, HTTP_RESULT_MALFORMED, "Header line with an empty name");
            return 0;
        }
        for (int k = 0; k < nameLength; ++k) {
            if (!IsTokenChar(static_cast<unsigned char>(line[k]))) {
                Refuse(info, HTTP_RESULT_MALFORMED, "Header name with an invalid character");
                return 0;
            }
        }
        int vb = valueOffset, ve = lineLength;
        while (vb < ve && IsBlank(line[vb])) ++vb;
        while (ve > vb && IsBlank(line[ve - 1])) --ve;
        haveField = true;
        // A refusal from TakeHeader has already filled failure and reason.
        if (!TakeHeader(line, nameLength, line + vb, ve - vb, info, &facts)) return 0;
    }
    // first is still true only when not even the status line had an LF.
    if (first) {
        Refuse(info, HTTP_RESULT_MALFORMED, "Response header without a line end");
        return 0;
    }
    if (!ended) {
        Refuse(info, HTTP_RESULT_MALFORMED, "Response header without its empty line");
        return 0;
    }
    if (facts.codingBad) {
        Refuse(info, HTTP_RESULT_MALFORMED, "Unsupported transfer coding");
        return 0;
    }
    if (facts.chunkedEarly) {
        Refuse(info, HTTP_RESULT_MALFORMED, "Transfer-Encoding with chunked before another coding");
        return 0;
    }
    // chunked is set only when chunked is the final coding.
    info->chunked = facts.chunkedLast ? 1 : 0;
    // With chunked framing a Content-Length says nothing about the body.
    info->lengthKnown = (facts.sawLength && !info->chunked) ? 1 : 0;
    // contentLength reads 0 whenever the length is not known, including when a Content-Length came
    // alongside chunked.
    if (!info->lengthKnown) info->contentLength = 0;
    // close wins over keep-alive when both appear. With no Connection header, connection keeps the
    // zero from the memset.
    if (facts.connectionClose)
        info->connection = HTTP_CONNECTION_CLOSE;
    else if (facts.connectionKeep)
        info->connection = HTTP_CONNECTION_KEEP_ALIVE;
    else if (facts.connectionSeen)
        info->connection = HTTP_CONNECTION_OTHER;
    return 1;
}

int HttpResponse_NextHeader(const char* header, int length, const char* name, int* offset, const char** value,
                            int* valueLength) noexcept {
    // offset lets a caller step through repeated headers of the same name. value points into
    // header and is not zero-terminated.
    if (!header || !name || !offset || *offset < 0 || *offset >= length || name[0] == 0) return 0;
    int valueStart = 0;
    const int at = FindHeaderLine(header, length, name, *offset, &valueStart);
    if (at < 0) return 0;
    int b = valueStart;
    while (b < length && IsBlank(header[b])) ++b;
    int e = b;
    while (e < length && !IsControl(static_cast<unsigned char>(header[e]))) ++e;
    const int lineEnd = e;
    while (e > b && IsBlank(header[e - 1])) --e;
    *value = header + b;
    *valueLength = e - b;
    // Move past this line.
    const void* nl = lineEnd < length ? std::memchr(header + lineEnd, '\n', static_cast<size_t>(length - lineEnd))
                                      : nullptr;
    *offset = nl ? static_cast<int>(static_cast<const char*>(nl) - header) + 1 : length;
    return 1;
}

// Returns the first occurrence only, cut to room - 1 bytes. A header that is present but empty
// gives 0.
int HttpResponse_GetHeader(const char* header, int length, const char* name, char* out, int room) noexcept {
    if (out && room > 0) out[0] = 0;
    int offset = 0;
    const char* value = nullptr;
    int valueLength = 0;
    if (!HttpResponse_NextHeader(header, length, name, &offset, &value, &valueLength)) return 0;
    // Without an output buffer, the result still tells whether the header exists with a non-empty
    // value.
    if (!out || room <= 0) return valueLength > 0 ? 1 : 0;
    const int n = valueLength < room - 1 ? valueLength : room - 1;
    std::memcpy(out, value, static_cast<size_t>(n));
    out[n] = 0;
    return valueLength > 0 ? 1 : 0;
}

int HttpResponse_ParseContentRange(const char* text, int64_t* start, int64_t* end, int64_t* total) noexcept {
    if (!text || !Text_StartsWithNoCase(text, "bytes")) return 0;
    const char* p = text + 5;
    if (!IsBlank(*p)) return 0;
    while (IsBlank(*p)) ++p;
    auto number = [&](int64_t* v) {
        const char* b = p;
        while (IsDigit(static_cast<unsigned char>(*p))) ++p;
        return ParseLength(b, static_cast<int>(p - b), v);
    };
    int64_t a = 0, b = 0, t = -1;
    if (!number(&a) || *p++ != '-' || !number(&b) || *p++ != '/') return 0;
    if (*p == '*') {
        ++p;
    } else if (!number(&t)) {
        return 0;
    }
    while (IsBlank(*p)) ++p;
    if (*p != 0) return 0;
    // "bytes 500-499/1000" is refused because end is below start, and "bytes 0-1000/1000" because
    // end must be below the total.
    if (b < a || (t >= 0 && b >= t)) return 0;
    *start = a;
    *end = b;
    *total = t;
    return 1;
}

// Must be called before the first HttpChunk_Decode: it zeroes every counter and the held line.
void HttpChunk_Init(HttpChunkDecoder* decoder) noexcept {
    std::memset(decoder, 0, sizeof *decoder);
    decoder->state = kChunkSize;
}

int HttpChunk_IsDone(const HttpChunkDecoder* decoder) noexcept { return decoder->state == kChunkDone ? 1 : 0; }

namespace {

// The held size line (without its LF, a CR before it dropped): hex digits, optional blanks,
// optional ";extension".
bool ParseSizeLine(const char* line, int length, int64_t* size) {
    // Hex digits are capped at HTTP_MAX_CHUNK_DIGITS so v stays bounded; "1a;name=x" gives 26.
    // Extensions are only checked for control characters and are otherwise ignored.
    int i = 0;
    int64_t v = 0;
    while (i < length && HexValue(static_cast<unsigned char>(line[i])) >= 0) {
        if (i >= HTTP_MAX_CHUNK_DIGITS) return false;
        v = v * 16 + HexValue(static_cast<unsigned char>(line[i]));
        ++i;
    }
    if (i == 0) return false;
    while (i < length && IsBlank(line[i])) ++i;
    if (i < length) {
        if (line[i] != ';') return false;
        for (++i; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if (IsControl(c) && c != '\t') return false;
        }
    }
    *size = v;
    return true;
}

// The failed state is sticky: every later HttpChunk_Decode call fails at once.
int ChunkFail(HttpChunkDecoder* d, char* reason, int room, const char* text) {
    d->state = kChunkFailed;
    if (reason && room > 0) Text_Copy(reason, text, room);
    return HTTP_CHUNK_ERROR;
}

}  // namespace

// Decodes in place: chunk data is compacted to the front of data, and w <= r means memmove never
// overwrites unread bytes. *used says how many input bytes were consumed, so bytes after the end
// belong to what follows. A size line may span calls and is held in d->line.
int HttpChunk_Decode(HttpChunkDecoder* d, char* data, int length, int* decoded, int* used, char* reason,
                     int room) noexcept {
    int r = 0;  // read position
    int w = 0;  // write position (never ahead of r)
    *decoded = 0;
    *used = 0;
    if (reason && room > 0) reason[0] = 0;
    if (d->state == kChunkFailed) return ChunkFail(d, reason, room, "Chunk decoder already failed");
    while (r < length && d->state != kChunkDone) {
        switch (d->state) {
        case kChunkSize: {
            const void* nl = std::memchr(data + r, '\n', static_cast<size_t>(length - r));
            const int take = nl ? static_cast<int>(static_cast<const char*>(nl) - (data + r)) : length - r;
            // HTTP_MAX_CHUNK_LINE bounds the held line including bytes kept from earlier calls.
            if (d->lineLength + take > HTTP_MAX_CHUNK_LINE) {
                *decoded = w;
                *used = r;
                return ChunkFail(d, reason, room, "Chunk size line too long");
            }
            std::memcpy(d->line + d->lineLength, data + r, static_cast<size_t>(take));
            d->lineLength += take;
            d->line[d->lineLength] = 0;
            r += take;
            // No LF yet: the partial line stays held and the loop ends, because r now equals
            // length.
            if (!nl) break;
            ++r;  // the LF
            int n = d->lineLength;
            if (n > 0 && d->line[n - 1] == '\r') --n;
            int64_t size = 0;
            if (!ParseSizeLine(d->line, n, &size)) {
                // lastSize -1 marks a size line that failed to parse.
                d->lastSize = -1;
                *decoded = w;
                *used = r;
                return ChunkFail(d, reason, room, "Invalid chunk size line");
            }
            d->lastSize = size;
            d->lineLength = 0;
            d->chunks++;
            // A zero size ends the data; trailer fields follow.
            if (size == 0) {
                d->state = kChunkTrailer;
            } else {
                d->left = size;
                d->state = kChunkData;
            }
            break;
        }
        case kChunkData: {
            const int64_t avail = length - r;
            // n is at most the input that remains, so it fits in an int.
            const int n = static_cast<int>(d->left < avail ? d->left : avail);
            if (w != r) std::memmove(data + w, data + r, static_cast<size_t>(n));
            w += n;
            r += n;
            d->left -= n;
            if (d->left == 0) {
                d->state = kChunkDataEnd;
                d->lineLength = 0;
            }
            break;
        }
        // Accepts "\r\n" or a bare "\n" after the data. lineLength here records that a CR was
        // seen, so "\r\r" fails.
        case kChunkDataEnd: {
            const char c = data[r++];
            if (c == '\r' && d->lineLength == 0) {
                d->lineLength = 1;
            } else if (c == '\n') {
                d->lineLength = 0;
                d->state = kChunkSize;
            } else {
                *decoded = w;
                *used = r;
                return ChunkFail(d, reason, room, "Chunk data not followed by a line end");
            }
            break;
        }
        // lineLength counts the bytes of the current trailer line. A line with no bytes or a lone
        // CR ends the trailer: "X: 1\r\n" is read past, then "\r\n" finishes decoding.
        case kChunkTrailer: {
            // Trailer fields are read past and not interpreted; line[0] holds the last byte.
            const char c = data[r++];
            if (c == '\n') {
                const bool empty = d->lineLength == 0 || (d->lineLength == 1 && d->line[0] == '\r');
                d->lineLength = 0;
                if (empty) {
                    d->state = kChunkDone;
                    break;
                }
            } else {
                d->lineLength++;
                d->line[0] = c;
            }
            // trailerBytes counts every trailer byte across lines except the final blank line's
            // LF, which breaks before it is counted.
            if (++d->trailerBytes > HTTP_MAX_TRAILER) {
                *decoded = w;
                *used = r;
                return ChunkFail(d, reason, room, "Chunked trailer too long");
            }
            break;
        }
        default:
            break;
        }
    }
    *decoded = w;
    *used = r;
    // Failures returned earlier; here it is either done or waiting for more input.
    return d->state == kChunkDone ? HTTP_CHUNK_DONE : HTTP_CHUNK_MORE;
}
