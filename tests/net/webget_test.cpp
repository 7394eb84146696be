#include "net/webget.h"
#include "net/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/httpresponse.h"
#include "runtime/text.h"
#include "support/script_server.h"
#include "support/test_support.h"

namespace {

using testhttp::Peer;
using testhttp::ScriptServer;

// Answers every request of every connection with the same bytes, then closes.
ScriptServer::Handler Answer(const std::string& response) {
    return [response](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send(response);
    };
}

// Answers each request on a connection with the same bytes and keeps the connection.
ScriptServer::Handler AnswerKeepAlive(const std::string& response) {
    return [response](Peer& peer) {
        while (!peer.ReadRequest(2000).empty()) peer.Send(response);
    };
}

// --- The client under test ------------------------------------------------------------------

struct Client {
    WebGet* w = nullptr;
    Client() {
        WebGet_Create(&w);
        WebGet_SetMaxAttempts(w, 1);
        WebGet_SetRetryDelay(w, 0);
        WebGet_SetTimeout(w, 5);
    }
    ~Client() { WebGet_Delete(&w); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int Run(const std::string& url) {
        WebGet_SetUrl(w, url.c_str());
        int result = 0;
        EXPECT_EQ(WebGet_Process(w, &result), 0);
        return result;
    }
    std::string Body() const {
        const char* data = nullptr;
        int64_t length = 0;
        WebGet_GetBody(w, &data, &length);
        EXPECT_EQ(data[length], 0) << "the body is zero-terminated";
        return std::string(data, static_cast<size_t>(length));
    }
    int State() const { return WebGet_GetState(w); }
    std::string Error() const {
        char text[WEBGET_ERROR_ROOM];
        WebGet_GetErrorText(w, text, sizeof text);
        return text;
    }
    std::string Header(const char* name) const {
        char value[256];
        WebGet_GetHeader(w, name, value, sizeof value);
        return value;
    }
    int LocalPort() const {
        Socket* socket = nullptr;
        WebGet_GetSocket(w, &socket);
        IpAddress address{};
        int port = 0;
        Socket_GetLocalAddress(socket, &address, &port);
        return port;
    }
};

std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// --- Response parser --------------------------------------------------------------------------

TEST(HttpResponseParse, HeaderEndIsFoundOverAnySplitAndEitherLineEnd) {
    const std::string blocks[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.0 200 OK\nContent-Length: 3\n\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\n",
    };
    for (const std::string& block : blocks) {
        const std::string data = block + "abc";
        for (size_t split = 1; split < data.size(); ++split) {
            // First part alone, then everything: the search resumes where it stopped.
            const int64_t first = HttpResponse_FindEnd(data.data(), static_cast<int64_t>(split), 0);
            int64_t end = first;
            if (!end)
                end = HttpResponse_FindEnd(data.data(), static_cast<int64_t>(data.size()), static_cast<int64_t>(split));
            ASSERT_EQ(end, static_cast<int64_t>(block.size())) << block << " split " << split;
        }
        HttpResponseInfo info;
        ASSERT_EQ(HttpResponse_Parse(block.data(), static_cast<int>(block.size()), &info), 1) << info.reason;
        EXPECT_EQ(info.code, 200);
        EXPECT_EQ(info.lengthKnown, 1);
        EXPECT_EQ(info.contentLength, 3);
    }
}

TEST(HttpResponseParse, FactsAndRefusals) {
    struct Case {
        const char* block;
        int ok;
        int failure;
    };
    const Case cases[] = {
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-19/100\r\nAccept-Ranges: bytes\r\n\r\n", 1, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", 1, 0},
        {"HTTP/1.1 200\r\n\r\n", 1, 0},
        {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\n\r\n", 1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nX: a\x01" "b\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 2x0 OK\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/2 200 OK\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"ICY 200 OK\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {" HTTP/1.1 200 OK\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 999 Odd\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
        {"HTTP/1.1 200 OK\r\n  folded first\r\n\r\n", 0, HTTP_RESULT_MALFORMED},
    };
    for (const Case& c : cases) {
        HttpResponseInfo info;
        const int length = static_cast<int>(std::strlen(c.block));
        EXPECT_EQ(HttpResponse_Parse(c.block, length, &info), c.ok) << c.block << " -> " << info.reason;
        if (!c.ok) {
            EXPECT_EQ(info.failure, c.failure) << c.block;
        }
    }
    HttpResponseInfo info;
    const char* partial = cases[0].block;
    ASSERT_EQ(HttpResponse_Parse(partial, static_cast<int>(std::strlen(partial)), &info), 1);
    EXPECT_EQ(info.hasContentRange, 1);
    EXPECT_EQ(info.rangeStart, 10);
    EXPECT_EQ(info.rangeEnd, 19);
    EXPECT_EQ(info.rangeTotal, 100);
    EXPECT_EQ(info.acceptRanges, 1);
    const char* chunked = cases[1].block;
    ASSERT_EQ(HttpResponse_Parse(chunked, static_cast<int>(std::strlen(chunked)), &info), 1);
    EXPECT_EQ(info.chunked, 1);
    EXPECT_EQ(info.lengthKnown, 0) << "Content-Length is ignored beside chunked";

    // A NUL inside the block and a line over the cap.
    const std::string nul = std::string("HTTP/1.1 200 OK\r\nX: a") + '\0' + "b\r\n\r\n";
    EXPECT_EQ(HttpResponse_Parse(nul.data(), static_cast<int>(nul.size()), &info), 0);
    const std::string longLine = "HTTP/1.1 200 OK\r\nX: " + std::string(HTTP_MAX_HEADER_LINE, 'a') + "\r\n\r\n";
    EXPECT_EQ(HttpResponse_Parse(longLine.data(), static_cast<int>(longLine.size()), &info), 0);
    EXPECT_EQ(info.failure, HTTP_RESULT_SIZE_LIMIT);
}

TEST(HttpResponseParse, HeaderLookupMatchesOnlyAtLineStart) {
    const std::string block =
        "HTTP/1.1 200 OK\r\nX-Note: Location: http://evil/\r\nlocation:   http://good/x  \r\n"
        "Cache-Control: max-age = 1800, private\r\n\r\n";
    char value[64];
    ASSERT_EQ(HttpResponse_GetHeader(block.data(), static_cast<int>(block.size()), "Location", value, sizeof value), 1);
    EXPECT_STREQ(value, "http://good/x");
    EXPECT_EQ(HttpResponse_GetHeader(block.data(), static_cast<int>(block.size()), "Missing", value, sizeof value), 0);
    EXPECT_EQ(HttpResponse_GetHeader(block.data(), static_cast<int>(block.size()), "Location", value, 5), 1);
    EXPECT_STREQ(value, "http");

    WebGet* w = nullptr;
    WebGet_Create(&w);
    ASSERT_EQ(WebGet_ParseHeader(w, block.data(), static_cast<int64_t>(block.size())), 1);
    ASSERT_EQ(WebGet_GetHeader(w, "cache-control", value, sizeof value), 1);
    char parameter[16];
    ASSERT_EQ(WebGet_GetHeaderParameter(w, value, "max-age", parameter, sizeof parameter), 1);
    EXPECT_STREQ(parameter, "1800");
    EXPECT_EQ(WebGet_GetHeaderParameter(w, "xmax-age=5", "max-age", parameter, sizeof parameter), 0);
    EXPECT_EQ(WebGet_GetState(w), 200);
    EXPECT_EQ(WebGet_ParseHeader(w, "HTTP/1.1 200 OK\r\nX: 1\r\n", 24), 0) << "no terminator";
    WebGet_Delete(&w);
}

std::string DecodeInPieces(const std::string& wire, size_t piece, int* status, std::string* reason) {
    HttpChunkDecoder decoder;
    HttpChunk_Init(&decoder);
    std::string out;
    *status = HTTP_CHUNK_MORE;
    for (size_t at = 0; at < wire.size() && *status == HTTP_CHUNK_MORE; at += piece) {
        std::string batch = wire.substr(at, piece);
        int decoded = 0, used = 0;
        char why[96];
        *status = HttpChunk_Decode(&decoder, batch.data(), static_cast<int>(batch.size()), &decoded, &used, why,
                                   sizeof why);
        out.append(batch.data(), static_cast<size_t>(decoded));
        *reason = why;
    }
    return out;
}

TEST(HttpChunkDecoder, DecodesOverEverySplitAndRefusesBadFraming) {
    const std::string wire = "5\r\nhello\r\n1A;name=value\r\n" + std::string(26, 'x') +
                             "\r\n0\r\nTrailer: yes\r\n\r\n";
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        int status = 0;
        std::string reason;
        EXPECT_EQ(DecodeInPieces(wire, piece, &status, &reason), "hello" + std::string(26, 'x')) << piece;
        EXPECT_EQ(status, HTTP_CHUNK_DONE) << piece;
    }
    struct Bad {
        std::string wire;
        const char* reason;
    };
    const Bad bad[] = {
        {"zz\r\nhello\r\n0\r\n\r\n", "Invalid chunk size line"},
        {"-5\r\nhello\r\n0\r\n\r\n", "Invalid chunk size line"},
        {"\r\nhello\r\n0\r\n\r\n", "Invalid chunk size line"},
        {"FFFFFFFFFFFFFFFF\r\n", "Invalid chunk size line"},
        {std::string(80, '0') + "1\r\nx\r\n0\r\n\r\n", "Chunk size line too long"},
        {"5\r\nhelloXX0\r\n\r\n", "Chunk data not followed by a line end"},
        {"5 junk\r\nhello\r\n0\r\n\r\n", "Invalid chunk size line"},
        {"0\r\n" + std::string(HTTP_MAX_TRAILER + 10, 'a'), "Chunked trailer too long"},
    };
    for (const Bad& b : bad) {
        for (size_t piece : {size_t{1}, size_t{3}, b.wire.size()}) {
            int status = 0;
            std::string reason;
            DecodeInPieces(b.wire, piece, &status, &reason);
            EXPECT_EQ(status, HTTP_CHUNK_ERROR) << b.wire.substr(0, 20) << " piece " << piece;
            EXPECT_EQ(reason, b.reason) << b.wire.substr(0, 20);
        }
    }
}

// --- Request text -------------------------------------------------------------------------------

TEST(WebGetRequest, ExactRequestTexts) {
    ScriptServer server(Answer(Ok("ok")));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Client c;
    ASSERT_EQ(c.Run(server.Url("/dir/a b#c.txt?x=1")), 1) << c.Error();
    {
        // Persistent, a range, a custom header that replaces a default under its own spelling and
        // one that goes last.
        WebGet_SetPersistent(c.w, 1);
        WebGet_SetRange(c.w, 5, 9);
        WebGet_SetHeader(c.w, "user-agent", "Torva Core/0.80");
        WebGet_SetHeader(c.w, "X-Extra", "1");
        WebGet_SetHeader(c.w, "Accept-Language", "");
        c.Run(server.Url("/f"));
    }
    {
        WebGet_SetPersistent(c.w, 0);
        WebGet_SetVersion(c.w, 1.0);
        WebGet_ClearHeaders(c.w);
        WebGet_SetMethod(c.w, WEBGET_POST);
        c.Run(server.Url("/announce?a=1&b=2"));
        // The body cut from the query stays intact next to a Referer line.
        c.Run(server.Url("/announce?c=3"));
    }
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0],
              "GET /dir/a%20b HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: " +
                  host + "\r\nConnection: close\r\nPragma: no-cache\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /f HTTP/1.1\r\nAccept: */*\r\nRange: bytes=5-9\r\nuser-agent: Torva Core/0.80\r\nHost: " +
                               host + "\r\nConnection: Keep-Alive\r\nPragma: no-cache\r\nX-Extra: 1\r\n" +
                               "Referer: " + server.Url("/dir/a%20b") + "\r\n\r\n");
    EXPECT_EQ(requests[2],
              "POST /announce HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: " +
                  host + "\r\nContent-Length: 7\r\nConnection: close\r\nPragma: no-cache\r\n\r\na=1&b=2");
    EXPECT_EQ(requests[3],
              "POST /announce HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: " +
                  host + "\r\nContent-Length: 3\r\nConnection: close\r\nPragma: no-cache\r\nReferer: " +
                  server.Url("/announce?a=1&b=2") + "\r\n\r\nc=3");
}

TEST(WebGetRequest, OutsideTextNeverSplitsARequest) {
    WebGet* w = nullptr;
    WebGet_Create(&w);
    EXPECT_EQ(WebGet_SetHeader(w, "X-Test", "a\r\nInjected: 1"), 0);
    EXPECT_EQ(WebGet_SetHeader(w, "Bad Name", "x"), 0);
    EXPECT_EQ(WebGet_SetHeader(w, "X:Y", "x"), 0);
    EXPECT_EQ(WebGet_SetHeader(w, "X-Fine", "tab\tis allowed"), 1);
    WebGet_Delete(&w);

    // A cookie line with a line break in its name or a foreign domain never reaches the wire
    // as sent; the user-info of a URL never goes out.
    int round = 0;
    ScriptServer server([&round](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        if (round++ == 0) {
            peer.Send(
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: evil\r\nX-Injected: 1\r\n"
                "Set-Cookie: good=1; Path=/\r\nSet-Cookie: far=2; Domain=example.com\r\n"
                "Set-Cookie: =noname\r\n\r\n");
        } else {
            peer.Send(Ok("ok"));
        }
    });
    Client c;
    ASSERT_EQ(c.Run(server.Url("/first", "user:secret@127.0.0.1")), 1) << c.Error();
    EXPECT_EQ(WebGet_GetCookieCount(c.w), 2);
    ASSERT_EQ(c.Run(server.Url("/second")), 1) << c.Error();
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("secret"), std::string::npos);
    EXPECT_EQ(requests[0].find("user:"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nCookie: evil=; good=1\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[1].find("Injected"), std::string::npos);
    EXPECT_EQ(requests[1].find("far="), std::string::npos);
}

// Verbose logs name cookies and proxies but never show their secrets.
TEST(WebGetRequest, VerboseLogKeepsSecretsOut) {
    ScriptServer server([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: sid=topsecretvalue; Path=/\r\n\r\nok");
    });
    testsupport::DiagnosticCapture log;
    Client c;
    WebGet_SetVerbose(c.w, 1);
    WebGet_SetProxy(c.w, "http://proxyuser:proxypass@127.0.0.1:1/");
    WebGet_SetProxy(c.w, "");
    ASSERT_EQ(c.Run(server.Url("/cookie")), 1) << c.Error();
    ASSERT_EQ(WebGet_GetCookieCount(c.w), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Cookie set [sid][14 bytes]"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy is currently -> Enabled:[http://127.0.0.1:1/]"), std::string::npos) << text;
    for (const char* secret : {"topsecretvalue", "proxypass", "proxyuser"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// --- Responses the client must read -------------------------------------------------------------

TEST(WebGetResponse, SplitHeaderAndBodyInTheSameRead) {
    // Byte by byte with "\n\n", and a body that starts in the same read as the header end.
    ScriptServer slow([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.SendSlowly("HTTP/1.0 200 OK\nContent-Length: 5\nX-A: 1\n\n", 2);
        peer.Send("hello");
    });
    ScriptServer together(Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"));
    ScriptServer untilClose(Answer("HTTP/1.0 200 OK\r\n\r\nall of it"));
    Client c;
    ASSERT_EQ(c.Run(slow.Url("/a")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "hello");
    EXPECT_EQ(c.Header("X-A"), "1");
    ASSERT_EQ(c.Run(together.Url("/a")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "hello") << "bytes beyond Content-Length are cut";
    ASSERT_EQ(c.Run(untilClose.Url("/a")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "all of it");
}

TEST(WebGetResponse, ChunkedBodyOverSplitReadsKeepsTheConnection) {
    ScriptServer server([](Peer& peer) {
        while (!peer.ReadRequest(2000).empty()) {
            peer.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peer.Send("\nhel");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peer.SendSlowly("lo\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", 1);
        }
    });
    Client c;
    WebGet_SetPersistent(c.w, 1);
    ASSERT_EQ(c.Run(server.Url("/c")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "hello world");
    const int port = c.LocalPort();
    ASSERT_EQ(c.Run(server.Url("/c")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "hello world");
    EXPECT_EQ(c.LocalPort(), port);
    EXPECT_EQ(server.Connections(), 1);
}

TEST(WebGetResponse, PersistenceFollowsTheResponse) {
    ScriptServer keep(AnswerKeepAlive(Ok("one")));
    ScriptServer old(AnswerKeepAlive("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
    ScriptServer closes(Answer(Ok("thr")));  // says nothing, then closes after one answer
    Client c;
    WebGet_SetPersistent(c.w, 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Run(keep.Url("/k")), 1) << c.Error();
    EXPECT_EQ(keep.Connections(), 1);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.Run(old.Url("/o")), 1) << c.Error();
    EXPECT_EQ(old.Connections(), 2) << "HTTP/1.0 without Connection closes";
    // A kept connection the server closed meanwhile is replaced at once, without an attempt.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(c.Run(closes.Url("/c")), 1) << c.Error();
        EXPECT_EQ(c.Body(), "thr");
    }
    EXPECT_EQ(closes.Connections(), 2);
}

TEST(WebGetResponse, BodilessAnswersDoNotWait) {
    ScriptServer server([](Peer& peer) {
        std::string request;
        while (!(request = peer.ReadRequest(2000)).empty()) {
            if (request.rfind("HEAD", 0) == 0)
                peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
            else if (request.rfind("GET /nocontent ", 0) == 0)
                peer.Send("HTTP/1.1 204 No Content\r\n\r\n");
            else
                peer.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + Ok("final"));
        }
    });
    Client c;
    WebGet_SetPersistent(c.w, 1);
    WebGet_SetTimeout(c.w, 10);
    const auto start = std::chrono::steady_clock::now();
    WebGet_SetMethod(c.w, WEBGET_HEAD);
    ASSERT_EQ(c.Run(server.Url("/h")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "");
    int64_t length = 0;
    WebGet_GetContentLength(c.w, &length);
    EXPECT_EQ(length, 100);
    WebGet_SetMethod(c.w, WEBGET_GET);
    ASSERT_EQ(c.Run(server.Url("/nocontent")), 1) << c.Error();
    EXPECT_EQ(c.State(), 204);
    ASSERT_EQ(c.Run(server.Url("/interim")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "final");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(server.Connections(), 1);
}

TEST(WebGetResponse, RangesAreCheckedAgainstTheAnswer) {
    ScriptServer whole(Answer(Ok("0123456789")));
    ScriptServer partial(Answer(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\nAccept-Ranges: bytes\r\n"
        "Content-Length: 3\r\n\r\n234"));
    ScriptServer wrong(Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2/10\r\nContent-Length: 3\r\n\r\n012"));
    Client c;
    // A server that ignores the range: the body counts from 0.
    WebGet_SetRange(c.w, 2, 4);
    ASSERT_EQ(c.Run(whole.Url("/r")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "0123456789");
    EXPECT_EQ(WebGet_IsPartial(c.w), 0);
    WebGet_SetRange(c.w, 2, 4);
    ASSERT_EQ(c.Run(partial.Url("/r")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "234");
    EXPECT_EQ(WebGet_IsPartial(c.w), 1);
    WebGet_SetRange(c.w, 2, 4);
    EXPECT_EQ(c.Run(wrong.Url("/r")), 0);
    EXPECT_EQ(c.State(), WEBGET_BYTE_RANGE_FAILURE);
    EXPECT_EQ(c.Run(partial.Url("/r")), 0) << "206 without a range asked for";
    EXPECT_EQ(c.State(), WEBGET_BYTE_RANGE_FAILURE);
}

// --- Hostile and broken servers -----------------------------------------------------------------

TEST(WebGetHostile, EachBrokenAnswerIsAClearFailure) {
    struct Case {
        const char* name;
        std::string response;
        int state;
        const char* reason;  // part of the error text
    };
    std::string bigHeader = "HTTP/1.1 200 OK\r\n";
    while (bigHeader.size() < 70000) bigHeader += "X-Padding: " + std::string(80, 'p') + "\r\n";
    const Case cases[] = {
        {"oversized header block", bigHeader, WEBGET_SIZE_LIMIT, "exceeds 65536"},
        {"oversized complete header", bigHeader + "\r\n", WEBGET_SIZE_LIMIT, "65536"},
        {"header line without colon", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nBogus\r\n\r\nok", WEBGET_MALFORMED,
         "without a colon"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", WEBGET_MALFORMED, "Content-Length"},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\nx", WEBGET_MALFORMED,
         "Content-Length"},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
         WEBGET_MALFORMED, "Conflicting"},
        {"not hex chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         WEBGET_CHUNKED_ERROR, "Invalid chunk size"},
        {"oversized chunk size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100, '0') + "5\r\nhello\r\n0\r\n\r\n",
         WEBGET_CHUNKED_ERROR, "too long"},
        {"overflowing chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx",
         WEBGET_CHUNKED_ERROR, "Invalid chunk size"},
        {"chunk without line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY0\r\n\r\n",
         WEBGET_CHUNKED_ERROR, "line end"},
        // Connected, then the connection broke: the attempts end with the socket error, not
        // with "Unable to connect".
        {"body shorter than length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n12345", WEBGET_SOCKET_ERROR,
         "closed after 5 of 20 body bytes"},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         WEBGET_SOCKET_ERROR, "before the last chunk"},
        {"no header at all", "", WEBGET_SOCKET_ERROR, "closed before the response header"},
        {"not a status line", "SSH-2.0-OpenSSH\r\n\r\n", WEBGET_MALFORMED, "status line"},
        {"redirect to another scheme", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/x\r\n\r\n",
         WEBGET_BLOCKED_REDIRECT, "another scheme"},
        {"redirect to ftp", "HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n",
         WEBGET_BLOCKED_REDIRECT, "another scheme"},
        {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", WEBGET_MALFORMED, "switch"},
        {"control character in a value", "HTTP/1.1 200 OK\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n",
         WEBGET_MALFORMED, "Control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server([&c](Peer& peer) {
            if (peer.ReadRequest().empty()) return;
            peer.Send(c.response);
            // Hold the connection a moment so only a complete answer ends the request.
            if (c.state != WEBGET_SOCKET_ERROR) peer.WaitForClose(3000);
        });
        Client client;
        EXPECT_EQ(client.Run(server.Url("/x")), 0);
        EXPECT_EQ(client.State(), c.state);
        EXPECT_NE(client.Error().find(c.reason), std::string::npos) << client.Error();
        EXPECT_EQ(client.Body(), "");
    }
}

TEST(WebGetHostile, BodyLimitsHold) {
    ScriptServer declared(Answer(Ok(std::string(2000, 'a'))));
    ScriptServer chunked([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 100 && !peer.Stopping(); ++i) peer.Send("64\r\n" + std::string(100, 'b') + "\r\n");
        peer.WaitForClose(3000);
    });
    ScriptServer endless([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.0 200 OK\r\n\r\n");
        const std::string block(65536, 'c');
        for (int i = 0; i < 100 && !peer.Stopping(); ++i) peer.Send(block);
    });
    Client c;
    WebGet_SetBodyLimit(c.w, 1000);
    for (ScriptServer* s : {&declared, &chunked, &endless}) {
        EXPECT_EQ(c.Run(s->Url("/big")), 0);
        EXPECT_EQ(c.State(), WEBGET_SIZE_LIMIT);
        EXPECT_LE(c.Body().size(), 1000u);
    }
    // The fetch entry carries its own cap.
    ASSERT_EQ(WebGet_Fetch(c.w, declared.Url("/big").c_str(), 4096), 1);
    EXPECT_EQ(c.Body(), std::string(2000, 'a'));
    EXPECT_EQ(WebGet_Fetch(c.w, declared.Url("/big").c_str(), 1999), 0);
    EXPECT_EQ(c.State(), WEBGET_SIZE_LIMIT);
}

// A server that was reached and then went quiet (or trickled) is a time-out, not a server
// that could not be reached.
TEST(WebGetTimeouts, QuietOrTricklingServersTimeOutAfterConnecting) {
    ScriptServer trickle([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 200 OK\r\nX-Slow: ");
        for (int i = 0; i < 400 && !peer.Stopping(); ++i) {
            peer.Send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pollfd p{peer.fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) return;  // the client gave up
        }
    });
    ScriptServer silent([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.WaitForClose(5000);
    });
    Client c;
    WebGet_SetTimeout(c.w, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Run(trickle.Url("/slow")), 0);
    EXPECT_EQ(c.State(), WEBGET_TIMED_OUT);
    EXPECT_NE(c.Error().find("not complete within 1 s"), std::string::npos) << c.Error();
    WebGet_SetMaxAttempts(c.w, 2);
    EXPECT_EQ(c.Run(silent.Url("/silent")), 0);
    EXPECT_EQ(c.State(), WEBGET_TIMED_OUT);
    EXPECT_NE(c.Error().find("No complete answer after 2 attempts: No answer from the server within 1 s"),
              std::string::npos)
        << c.Error();
    EXPECT_EQ(silent.Connections(), 2);
    char text[64];
    WebGet_GetStateText(c.w, text, sizeof text);
    EXPECT_STREQ(text, "Timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// The deadline bounds the whole request, every attempt included, in each way of running it.
TEST(WebGetTimeouts, DeadlineEndsATrickledRequestInEveryMode) {
    // Even connections break off after a part of the body (a new attempt follows at once),
    // odd ones trickle a byte every 150 ms: never idle long enough for the time-out.
    ScriptServer server([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nab");
        if (peer.index % 2 == 0) return;
        for (int i = 0; i < 100 && !peer.Stopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            pollfd p{peer.fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) return;  // the client gave up
            peer.Send("c");
        }
    });
    ScriptServer quick(AnswerKeepAlive(Ok("quick")));
    enum Mode { kBlocking, kStepped, kFetch };
    for (const Mode mode : {kBlocking, kStepped, kFetch}) {
        SCOPED_TRACE(mode);
        Client c;
        WebGet_SetMaxAttempts(c.w, 3);
        WebGet_SetDeadline(c.w, 1);
        const std::string url = server.Url("/trickle");
        const auto start = std::chrono::steady_clock::now();
        int result = -1;
        if (mode == kFetch) {
            result = WebGet_Fetch(c.w, url.c_str(), 0);
        } else if (mode == kBlocking) {
            result = c.Run(url);
        } else {
            WebGet_SetBlocking(c.w, 0);
            WebGet_SetUrl(c.w, url.c_str());
            while (WebGet_Process(c.w, &result) == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            }
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(c.State(), WEBGET_TIMED_OUT);
        EXPECT_EQ(c.Error(), "No complete answer within 1 s");
        EXPECT_EQ(c.Body(), "") << "a request cut short keeps no part of the body";
        EXPECT_GE(elapsed, 0.9);
        EXPECT_LT(elapsed, 3.0);
        // A deadline in force lets an answer that comes in time through.
        EXPECT_EQ(WebGet_Fetch(c.w, quick.Url("/q").c_str(), 0), 1) << c.Error();
        EXPECT_EQ(c.Body(), "quick");
    }
    EXPECT_EQ(server.Connections(), 6) << "each mode: a broken attempt, then the trickled one";
}

// --- Redirects ------------------------------------------------------------------------------------

TEST(WebGetRedirect, FollowsRelativeLocationsAndTurnsPostInto303Get) {
    ScriptServer server([](Peer& peer) {
        std::string request;
        while (!(request = peer.ReadRequest(2000)).empty()) {
            if (request.find(" /a/start ") != std::string::npos)
                peer.Send("HTTP/1.1 301 Moved\r\nLocation: next?q=1\r\nContent-Length: 3\r\n\r\nabc");
            else if (request.find(" /a/next?q=1 ") != std::string::npos)
                peer.Send("HTTP/1.1 307 Temporary\r\nLocation: /b/../final\r\nContent-Length: 0\r\n\r\n");
            else if (request.find(" /post ") != std::string::npos)
                peer.Send("HTTP/1.1 303 See Other\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
            else
                peer.Send(Ok(request.substr(0, request.find(' '))));
        }
    });
    Client c;
    ASSERT_EQ(c.Run(server.Url("/a/start")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "GET");
    char url[WEBGET_URL_ROOM];
    WebGet_GetUrl(c.w, url, sizeof url);
    EXPECT_EQ(std::string(url), server.Url("/final"));
    const char data[] = "x=1";
    WebGet_SetMethod(c.w, WEBGET_POST);
    WebGet_SetPostData(c.w, data, 3);
    ASSERT_EQ(c.Run(server.Url("/post")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "GET");
}

TEST(WebGetRedirect, LoopsAndLongChainsEnd) {
    // A -> B -> A across two servers.
    std::atomic<int> portB{0};
    std::atomic<int> portA{0};
    ScriptServer a([&portB](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(portB.load()) +
                  "/b\r\nContent-Length: 0\r\n\r\n");
    });
    ScriptServer b([&portA](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        peer.Send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(portA.load()) +
                  "/a\r\nContent-Length: 0\r\n\r\n");
    });
    portA = a.port();
    portB = b.port();
    ScriptServer self(Answer("HTTP/1.1 302 Found\r\nLocation: /self\r\nContent-Length: 0\r\n\r\n"));
    ScriptServer chain([](Peer& peer) {
        std::string request = peer.ReadRequest();
        if (request.empty()) return;
        const int n = std::atoi(request.c_str() + request.find("/r") + 2);
        peer.Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(n + 1) + "\r\nContent-Length: 0\r\n\r\n");
    });
    Client c;
    EXPECT_EQ(c.Run(a.Url("/a")), 0);
    EXPECT_EQ(c.State(), 302);
    EXPECT_NE(c.Error().find("Redirect loop"), std::string::npos) << c.Error();
    EXPECT_EQ(c.Body(), "");
    EXPECT_EQ(a.Connections() + b.Connections(), 2);
    EXPECT_EQ(c.Run(self.Url("/self")), 0);
    EXPECT_EQ(c.State(), 302);
    EXPECT_EQ(c.Run(chain.Url("/r0")), 0);
    EXPECT_EQ(c.State(), WEBGET_BLOCKED_REDIRECT);
    EXPECT_EQ(chain.Connections(), WEBGET_MAX_REDIRECTS + 1);
}

TEST(WebGetRedirect, CredentialsRefererAndCookiesStayWithTheirHost) {
    ScriptServer other(AnswerKeepAlive(Ok("other")));
    ScriptServer origin([&other](Peer& peer) {
        std::string request;
        while (!(request = peer.ReadRequest(2000)).empty()) {
            if (request.find(" /go ") != std::string::npos)
                peer.Send("HTTP/1.1 302 Found\r\nSet-Cookie: sid=42\r\nLocation: " + other.Url("/there", "localhost") +
                          "\r\nContent-Length: 0\r\n\r\n");
            else
                peer.Send(Ok("origin"));
        }
    });
    Client c;
    WebGet_SetCredentials(c.w, "u", "p");
    ASSERT_EQ(c.Run(origin.Url("/go")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "other");
    ASSERT_EQ(c.Run(origin.Url("/again")), 1) << c.Error();
    ASSERT_EQ(c.Run(other.Url("/later", "localhost")), 1) << c.Error();
    const std::vector<std::string> first = origin.Requests();
    const std::vector<std::string> second = other.Requests();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(first[0].find("Authorization: Basic dTpw\r\n"), std::string::npos) << first[0];
    EXPECT_EQ(second[0].find("Authorization"), std::string::npos) << second[0];
    EXPECT_EQ(second[0].find("sid=42"), std::string::npos) << "cookie for 127.0.0.1 sent to localhost";
    EXPECT_NE(first[1].find("Cookie: sid=42\r\n"), std::string::npos) << first[1];
    EXPECT_EQ(first[1].find("Referer"), std::string::npos) << "referer from localhost sent to 127.0.0.1";
    EXPECT_EQ(second[1].find("Referer"), std::string::npos) << "referer from 127.0.0.1 sent to localhost";
}

// --- Connections, attempts, callbacks -------------------------------------------------------------

TEST(WebGetConnect, RefusedAndUnsupportedAndRetried) {
    int freePort = 0;
    {
        ScriptServer gone(Answer(""));
        freePort = gone.port();
    }
    Client c;
    WebGet_SetMaxAttempts(c.w, 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Run("http://127.0.0.1:" + std::to_string(freePort) + "/x"), 0);
    EXPECT_EQ(c.State(), WEBGET_UNABLE_TO_CONNECT);
    EXPECT_NE(c.Error().find("2 attempts"), std::string::npos) << c.Error();
    EXPECT_NE(c.Error().find("refused"), std::string::npos) << c.Error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    EXPECT_EQ(c.Run("ftp://127.0.0.1/file"), 0);
    EXPECT_EQ(c.State(), WEBGET_NO_TRANSPORT);

    // A server that fails the first attempt and answers the second.
    ScriptServer flaky([](Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        if (peer.index == 0)
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
        else
            peer.Send(Ok("whole body"));
    });
    ASSERT_EQ(c.Run(flaky.Url("/f")), 1) << c.Error();
    EXPECT_EQ(c.Body(), "whole body");
}

// A stepping thread never waits on a name server: every step returns at once while the
// look-up runs elsewhere, and the request goes on when the answer is in.
TEST(WebGetCallbacks, SteppedLookupsNeverBlockAStep) {
    ScriptServer server(AnswerKeepAlive(Ok("named")));
    Resolver_Clear();
    Resolver_SetLookup([](HostRecord* record, const char*, int*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        *record = HostRecord{};
        record->address = IpAddress{{127, 0, 0, 1}};
        return 1;
    });
    Client c;
    WebGet_SetBlocking(c.w, 0);
    WebGet_SetUrl(c.w, server.Url("/n", "tracker.example").c_str());
    int result = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int steps = 0; steps < 100000; ++steps) {
        const auto before = std::chrono::steady_clock::now();
        const int going = WebGet_Process(c.w, &result);
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        if (!going) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Resolver_SetLookup(nullptr);
    Resolver_Clear();
    EXPECT_EQ(result, 1) << c.Error();
    EXPECT_EQ(c.Body(), "named");
    EXPECT_LT(longest, std::chrono::milliseconds(400)) << "a step waited for the look-up";
}

// With a name server that never answers (run by tests/net/silent_dns.sh in a mount namespace
// whose resolv.conf names 127.0.0.1): a request to a name never holds up a step, and an
// unrelated request by address completes meanwhile.
TEST(WebGetSilentDns, AStuckLookupDelaysNoOtherRequest) {
    if (!getenv("TORVA_SILENT_DNS")) {
        GTEST_SKIP() << "needs tests/net/silent_dns.sh";
    }
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        GTEST_SKIP() << "port 53 is taken";
    }
    std::atomic<bool> stop{false};
    std::atomic<int> questions{0};
    std::thread silent([&] {
        char packet[512];
        while (!stop) {
            pollfd p{dns, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && ::recv(dns, packet, sizeof packet, 0) > 0) ++questions;   // and no answer
        }
    });
    ScriptServer server(AnswerKeepAlive(Ok("by address")));
    Resolver_Clear();
    Client named, direct;
    WebGet_SetBlocking(named.w, 0);
    WebGet_SetTimeout(named.w, 2);
    WebGet_SetMaxAttempts(named.w, 1);
    WebGet_SetUrl(named.w, "http://tracker.silent.test/announce");
    WebGet_SetBlocking(direct.w, 0);
    WebGet_SetUrl(direct.w, server.Url("/d").c_str());
    int namedResult = 0, directResult = 0;
    bool namedGoing = true, directGoing = true, directFirst = false;
    auto longest = std::chrono::steady_clock::duration::zero();
    const auto start = std::chrono::steady_clock::now();
    while ((namedGoing || directGoing) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        const auto before = std::chrono::steady_clock::now();
        if (namedGoing) namedGoing = WebGet_Process(named.w, &namedResult) == 1;
        if (directGoing) directGoing = WebGet_Process(direct.w, &directResult) == 1;
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        directFirst = directFirst || (!directGoing && namedGoing);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    silent.join();
    ::close(dns);
    EXPECT_GT(questions.load(), 0) << "the look-up went to the silent server";
    EXPECT_EQ(directResult, 1) << direct.Error();
    EXPECT_EQ(direct.Body(), "by address");
    EXPECT_TRUE(directFirst) << "the request by address finished while the name was still being looked up";
    EXPECT_FALSE(namedGoing);
    EXPECT_EQ(namedResult, 0);
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "a step waited on the name server";
}

TEST(WebGetCallbacks, SteppedModeAndRefusals) {
    ScriptServer server(AnswerKeepAlive(Ok("abcdef")));
    Client c;
    WebGet_SetBlocking(c.w, 0);
    WebGet_SetUrl(c.w, server.Url("/s").c_str());
    int result = 0, steps = 0;
    while (WebGet_Process(c.w, &result) == 1) {
        ASSERT_EQ(result, 0);
        ++steps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LT(steps, 10000);
    }
    EXPECT_EQ(result, 1);
    EXPECT_GT(steps, 3);
    EXPECT_EQ(c.Body(), "abcdef");
    EXPECT_EQ(WebGet_Process(c.w, &result), 0);
    EXPECT_EQ(result, 0) << "after the end: 0 with 0";

    WebGet_SetBlocking(c.w, 1);
    struct Seen {
        std::string bytes;
        int mode = 0;
    } seen;
    WebGet_SetDataCallback(c.w, &seen, [](WebGet*, void* user, const char* data, int length, int* go) {
        Seen* s = static_cast<Seen*>(user);
        s->bytes.append(data, static_cast<size_t>(length));
        if (s->mode == 1) *go = 0;
        return s->mode == 2 ? 0 : 1;
    });
    ASSERT_EQ(c.Run(server.Url("/s")), 1);
    EXPECT_EQ(seen.bytes, "abcdef");
    EXPECT_EQ(c.Body(), "") << "a data callback takes the body";
    seen.mode = 1;
    EXPECT_EQ(c.Run(server.Url("/s")), 0);
    EXPECT_EQ(c.State(), 200);
    seen.mode = 2;
    EXPECT_EQ(c.Run(server.Url("/s")), 0);
    EXPECT_EQ(c.State(), WEBGET_USER_ABORT);
    WebGet_SetDataCallback(c.w, nullptr, nullptr);
    WebGet_SetContentCallback(c.w, nullptr, [](WebGet*, void*) { return 0; });
    EXPECT_EQ(c.Run(server.Url("/s")), 0);
    EXPECT_EQ(c.State(), WEBGET_USER_ABORT);
    WebGet_SetContentCallback(c.w, nullptr, nullptr);
    WebGet_SetStartupCallback(c.w, nullptr, [](WebGet*, void*) { return 0; });
    EXPECT_EQ(c.Run(server.Url("/s")), 0);
    EXPECT_EQ(c.State(), WEBGET_USER_ABORT);
}

TEST(WebGetHelpers, EncodingAndNames) {
    char out[64];
    const unsigned char bytes[] = {0x00, 0x1F, ' ', 'a', 'Z', '@', '~', '%', 0xFF};
    ASSERT_EQ(WebGet_EncodeUrl(bytes, sizeof bytes, out, sizeof out), 1);
    EXPECT_STREQ(out, "%00%1F+aZ@%7E%25%FF");
    EXPECT_EQ(WebGet_EncodeUrl(bytes, sizeof bytes, out, 5), 0);
    ASSERT_EQ(WebGet_EscapeSpaces("a b\\c?d e\\f", out, sizeof out), 1);
    EXPECT_STREQ(out, "a%20b/c?d%20e\\f");
    EXPECT_EQ(WebGet_EscapeSpaces("a b", out, 4), 0);

    WebGet* w = nullptr;
    WebGet_Create(&w);
    WebGet_SetUrl(w, "Example.COM:8080/dir/My%20File.torrent?x=1");
    WebGet_GetUrl(w, out, sizeof out);
    EXPECT_STREQ(out, "http://Example.COM:8080/dir/My%20File.torrent?x=1");
    WebGet_GetFileName(w, out, sizeof out);
    EXPECT_STREQ(out, "My File.torrent");
    const char header[] =
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"../../etc/evil name.torrent\"\r\n\r\n";
    ASSERT_EQ(WebGet_ParseHeader(w, header, sizeof header - 1), 1);
    WebGet_GetFileName(w, out, sizeof out);
    EXPECT_STREQ(out, "evil name.torrent");
    char location[WEBGET_URL_ROOM] = "//other:81/x y";
    WebGet_SetUrl(w, "http://h:8080/a/b?q");
    ASSERT_EQ(WebGet_ResolveLocation(w, location, sizeof location), 1);
    EXPECT_STREQ(location, "http://other:81/x%20y");
    Text_Copy(location, "/root", sizeof location);
    ASSERT_EQ(WebGet_ResolveLocation(w, location, sizeof location), 1);
    EXPECT_STREQ(location, "http://h:8080/root");
    WebGet_Delete(&w);

    char text[64];
    WebGet_StateText(959, text, sizeof text);
    EXPECT_STREQ(text, "Exceeded size limit");
    WebGet_StateText(416, text, sizeof text);
    EXPECT_STREQ(text, "Internal server error 416");
}

}  // namespace
