// HTTP responses from outside: the header block fed in pieces as reads would deliver it, its
// checks and facts, header look-ups, cookies and the file name through the client's own
// header parser, and a chunked body decoded in pieces. Also checks that the decoder never
// writes more data bytes than it was given and that splitting a body differently gives the
// same decoded bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/httpresponse.h"
#include "net/webget.h"
#include "runtime/core.h"

namespace {

std::string Decode(const std::string& wire, size_t piece, int* status) {
    HttpChunkDecoder decoder;
    HttpChunk_Init(&decoder);
    std::string out;
    *status = HTTP_CHUNK_MORE;
    for (size_t at = 0; at < wire.size() && *status == HTTP_CHUNK_MORE; at += piece) {
        std::vector<char> batch(wire.begin() + static_cast<long>(at),
                                wire.begin() + static_cast<long>(at + std::min(piece, wire.size() - at)));
        int decoded = -1, used = -1;
        char reason[64];
        *status = HttpChunk_Decode(&decoder, batch.data(), static_cast<int>(batch.size()), &decoded, &used, reason,
                                   sizeof reason);
        if (decoded < 0 || decoded > static_cast<int>(batch.size()) || used < decoded ||
            used > static_cast<int>(batch.size()))
            __builtin_trap();
        out.append(batch.data(), static_cast<size_t>(decoded));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WebGet* webget = [] {
        WebGet* w = nullptr;
        WebGet_Create(&w);
        return w;
    }();
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 17;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const int64_t length = static_cast<int64_t>(size - 1);

    // The header end found while the bytes arrive piece by piece equals the one found at once.
    int64_t end = 0;
    int64_t searched = 0;
    for (int64_t have = 0; have < length && !end;) {
        have = std::min<int64_t>(length, have + static_cast<int64_t>(piece));
        end = HttpResponse_FindEnd(bytes, have, searched);
        searched = have;
    }
    if (end != HttpResponse_FindEnd(bytes, length, 0)) __builtin_trap();

    if (end > 0 && end <= HTTP_MAX_HEADER) {
        HttpResponseInfo info;
        const int ok = HttpResponse_Parse(bytes, static_cast<int>(end), &info);
        char value[128];
        HttpResponse_GetHeader(bytes, static_cast<int>(end), "Location", value, sizeof value);
        HttpResponse_GetHeader(bytes, static_cast<int>(end), "Content-Range", value, sizeof value);
        int offset = 0, valueLength = 0;
        const char* found = nullptr;
        while (HttpResponse_NextHeader(bytes, static_cast<int>(end), "Set-Cookie", &offset, &found, &valueLength)) {
            if (found < bytes || found + valueLength > bytes + end) __builtin_trap();
        }
        if (ok && info.chunked) {
            const std::string body(bytes + end, static_cast<size_t>(length - end));
            int statusPieces = 0, statusWhole = 0;
            const std::string a = Decode(body, piece, &statusPieces);
            const std::string b = Decode(body, body.size() ? body.size() : 1, &statusWhole);
            if (statusPieces != HTTP_CHUNK_ERROR && statusWhole != HTTP_CHUNK_ERROR && a != b) __builtin_trap();
        }
    }
    // The client's own parser: cookies, file name, range facts.
    WebGet_SetUrl(webget, "http://fuzz.example/dir/file.torrent");
    if (WebGet_ParseHeader(webget, bytes, length)) {
        char text[512];
        char parameter[256];
        WebGet_GetHeader(webget, "Content-Disposition", text, sizeof text);
        WebGet_GetHeaderParameter(webget, text, "filename", parameter, sizeof parameter);
        WebGet_GetHeader(webget, "Cache-Control", text, sizeof text);
        WebGet_GetHeaderParameter(webget, text, "max-age", parameter, sizeof parameter);
        WebGet_GetFileName(webget, text, sizeof text);
        if (std::strchr(text, '/') || std::strchr(text, '\\')) __builtin_trap();
        WebGet_IsPartial(webget);
    }
    if (WebGet_GetCookieCount(webget) > WEBGET_MAX_COOKIES) __builtin_trap();
    return 0;
}
