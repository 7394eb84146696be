// The HTTP client against nginx on loopback: nginx is started by the test on a free port with
// its own configuration and root folder, and stopped by it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "net/url.h"
#include "net/webget.h"
#include "support/nginx.h"
#include "support/test_support.h"

namespace {

using testsupport::CanConnectLoopback;
using testsupport::FreeLoopbackPort;
using testsupport::StartNginx;
using testsupport::StopNginx;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteNginxConfig;

// Made sparse with ftruncate, so the file reads as zeros except for 16 marked blocks, one at each
// multiple of 64 MiB.
constexpr int64_t kLarge = 1LL << 30;          // 1 GiB, sparse
constexpr int64_t kMarkEvery = 64LL << 20;     // a marked block every 64 MiB
constexpr int kMarkSize = 4096;

// The bytes of the marked block at a mark position.
std::string Mark(int64_t at) {
    std::string block(kMarkSize, 0);
    // Byte i of mark k, where k = at / kMarkEvery, is (k*31 + i*7) & 0xFF. For the mark at 3 * 64
    // MiB, the first bytes are 93 and 100.
    for (int i = 0; i < kMarkSize; ++i) block[i] = static_cast<char>((at / kMarkEvery * 31 + i * 7) & 0xFF);
    return block;
}

std::string SmallText() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the small file\n";
    return text;
}

class NginxTest : public ::testing::Test {
protected:
    // One nginx process, with one folder and one port, serves every test in the suite. The files
    // written here are therefore shared by all tests.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string www = dir_->file("www");
        std::filesystem::create_directories(www + "/sub");
        std::filesystem::create_directories(www + "/chunked");
        std::filesystem::create_directories(dir_->file("tmp"));
        WriteFile(www + "/small.txt", SmallText());
        WriteFile(www + "/empty.txt", "");
        WriteFile(www + "/sub/inner.txt", "inner\n");
        WriteFile(www + "/sub/a b#c.txt", "odd name\n");
        WriteFile(www + "/chunked/text.txt", std::string(100000, 'a'));
        {
            const int fd = ::open((www + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // ftruncate extends the new file to 1 GiB without writing data. pwrite then places
            // each mark at its offset without moving the file position.
            ASSERT_EQ(ftruncate(fd, kLarge), 0);
            for (int64_t at = 0; at < kLarge; at += kMarkEvery) {
                const std::string block = Mark(at);
                ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
            }
            ::close(fd);
        }
        port_ = FreeLoopbackPort();
        // absolute_redirect off makes nginx send the Location values as written, so the client
        // must resolve relative ones; inner.txt from /sub/r303 is relative to /sub/. sub_filter
        // turns every a into b under /chunked/, so a filtered body can be told from the file.
        WriteNginxConfig(dir_->path(), port_, "  default_type application/octet-stream;\n",
                         "    absolute_redirect off;\n"
                         "    location = /r301 { return 301 /small.txt; }\n"
                         "    location = /r302 { return 302 /sub/inner.txt; }\n"
                         "    location = /sub/r303 { return 303 inner.txt; }\n"
                         "    location = /r307 { return 307 /small.txt; }\n"
                         "    location = /setcookie { add_header Set-Cookie \"session=abc123; Path=/\"; return 200 \"set\"; }\n"
                         "    location = /echocookie { return 200 \"cookie=[$http_cookie]\"; }\n"
                         "    location /chunked/ { sub_filter 'a' 'b'; sub_filter_once off; sub_filter_types *; }\n");
        const std::string errorLog = dir_->file("error.log");
        pid_ = StartNginx(dir_->path(), port_);
        ASSERT_NE(pid_, 0) << "nginx could not be started";
        // The error log's content is attached to the failure, so a start-up problem is visible.
        ASSERT_TRUE(CanConnectLoopback(port_)) << testsupport::ReadFile(errorLog);
    }
    static void TearDownTestSuite() {
        // StopNginx uses the pid saved at start; the statics are then zeroed.
        StopNginx(pid_);
        pid_ = 0;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        WebGet_Create(&w_);
        // With one attempt and no retry delay, responses such as 404 and 416 come back as failures
        // at once rather than being retried.
        WebGet_SetMaxAttempts(w_, 1);
        WebGet_SetRetryDelay(w_, 0);
        WebGet_SetTimeout(w_, 10);
    }
    void TearDown() override { WebGet_Delete(&w_); }

    static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // WebGet_Process itself is expected to return 0 in every test. Whether the fetch succeeded
    // comes back through result: 1 on success, 0 on failures such as 404.
    int Get(const std::string& path) {
        WebGet_SetUrl(w_, Url(path).c_str());
        int result = 0;
        EXPECT_EQ(WebGet_Process(w_, &result), 0);
        return result;
    }
    std::string Body() const {
        const char* data = nullptr;
        int64_t length = 0;
        WebGet_GetBody(w_, &data, &length);
        // Uses the reported length, so a body holding zero bytes is kept whole.
        return std::string(data, static_cast<size_t>(length));
    }
    std::string Error() const {
        char text[WEBGET_ERROR_ROOM];
        WebGet_GetErrorText(w_, text, sizeof text);
        return text;
    }
    std::string Header(const char* name) const {
        char value[256];
        WebGet_GetHeader(w_, name, value, sizeof value);
        return value;
    }
    // Reads the local port of the client's socket. The same port on a later request means the same
    // TCP connection was reused.
    int LocalPort() const {
        Socket* socket = nullptr;
        WebGet_GetSocket(w_, &socket);
        IpAddress address{};
        int port = 0;
        Socket_GetLocalAddress(socket, &address, &port);
        return port;
    }

    static TempDir* dir_;
    static int port_;
    static pid_t pid_;
    WebGet* w_ = nullptr;
};

TempDir* NginxTest::dir_ = nullptr;
int NginxTest::port_ = 0;
pid_t NginxTest::pid_ = 0;

TEST_F(NginxTest, SmallEmptyAndOddlyNamedFiles) {
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    EXPECT_EQ(Body(), SmallText());
    EXPECT_EQ(WebGet_GetState(w_), 200);
    ASSERT_EQ(Get("/empty.txt"), 1) << Error();
    EXPECT_EQ(Header("Content-Length"), "0");
    EXPECT_EQ(Body(), "");
    // A file name with a blank and a '#', escaped by whoever builds the URL from a name.
    char escaped[256];
    ASSERT_EQ(Url_EscapeSegment("a b#c.txt", escaped, sizeof escaped), 1);
    ASSERT_EQ(Get(std::string("/sub/") + escaped), 1) << Error();
    EXPECT_EQ(Body(), "odd name\n");
    EXPECT_EQ(Get("/missing.txt"), 0);
    EXPECT_EQ(WebGet_GetState(w_), 404);
}

TEST_F(NginxTest, OneGibibyteStreamed) {
    struct Sink {
        int64_t received = 0;
        int64_t marksSeen = 0;
        bool wrong = false;
    } sink;
    // Checks each chunk as it arrives instead of keeping the body, so the 1 GiB never has to fit
    // in memory. received is the offset of the chunk's first byte.
    WebGet_SetDataCallback(w_, &sink, [](WebGet*, void* user, const char* data, int length, int*) {
        Sink* s = static_cast<Sink*>(user);
        static const std::string zeros(1 << 16, '\0');
        // Every byte: the marked blocks hold their pattern, everything else is zero.
        int i = 0;
        while (i < length) {
            const int64_t at = s->received + i;
            // within is the offset inside the current 64 MiB period; its first kMarkSize bytes
            // belong to a mark.
            const int64_t within = at % kMarkEvery;
            if (within < kMarkSize) {
                // Clipped at the mark's end, so a chunk that spans the boundary is checked in two
                // parts. A chunk starting at within 4000, for example, compares at most 96 bytes
                // against the mark.
                const int n = static_cast<int>(std::min<int64_t>(kMarkSize - within, length - i));
                if (Mark(at - within).compare(static_cast<size_t>(within), static_cast<size_t>(n), data + i,
                                              static_cast<size_t>(n)) != 0)
                    s->wrong = true;
                // Counted only when a piece reaches the mark's last byte, so a mark split across
                // callbacks counts once.
                if (within + n == kMarkSize) s->marksSeen++;
                i += n;
            } else {
                // Zero runs are compared in steps of at most 64 KiB, the size of the zeros buffer,
                // and never past the next mark.
                const int n = static_cast<int>(std::min<int64_t>(
                    {kMarkEvery - within, static_cast<int64_t>(length - i), static_cast<int64_t>(zeros.size())}));
                if (std::memcmp(data + i, zeros.data(), static_cast<size_t>(n)) != 0) s->wrong = true;
                i += n;
            }
        }
        s->received += length;
        return 1;
    });
    ASSERT_EQ(Get("/large.bin"), 1) << Error();
    EXPECT_EQ(sink.received, kLarge);
    // 1 GiB / 64 MiB gives 16 marks.
    EXPECT_EQ(sink.marksSeen, kLarge / kMarkEvery);
    EXPECT_FALSE(sink.wrong);
}

TEST_F(NginxTest, Ranges) {
    const std::string text = SmallText();
    // Both ends are inclusive, so 10 to 19 asks for 10 bytes. Content-Range repeats them along
    // with the file's total size.
    WebGet_SetRange(w_, 10, 19);
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    EXPECT_EQ(WebGet_GetState(w_), 206);
    EXPECT_EQ(Header("Content-Range"), "bytes 10-19/" + std::to_string(text.size()));
    EXPECT_EQ(Body(), text.substr(10, 10));
    // An end of 0 asks for everything from byte 100 to the end of the file.
    WebGet_SetRange(w_, 100, 0);
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    EXPECT_EQ(Body(), text.substr(100));
    // The range on the 1 GiB file at a mark.
    WebGet_SetRange(w_, kMarkEvery * 3, kMarkEvery * 3 + 99);
    ASSERT_EQ(Get("/large.bin"), 1) << Error();
    EXPECT_EQ(Body(), Mark(kMarkEvery * 3).substr(0, 100));
    // Past the end: nginx answers 416, a failure.
    WebGet_SetRange(w_, static_cast<int64_t>(text.size()) + 10, 0);
    // A 416 makes Get report 0, while the state still shows the status.
    EXPECT_EQ(Get("/small.txt"), 0);
    EXPECT_EQ(WebGet_GetState(w_), 416);
}

TEST_F(NginxTest, KeepAliveReusesOneConnection) {
    // Persistent mode keeps the connection open between the requests of this WebGet.
    WebGet_SetPersistent(w_, 1);
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    const int port = LocalPort();
    ASSERT_NE(port, 0);
    for (const char* path : {"/empty.txt", "/sub/inner.txt", "/small.txt"}) {
        ASSERT_EQ(Get(path), 1) << path << ": " << Error();
        // Each later request, including the one with an empty body, must use the socket of the
        // first request.
        EXPECT_EQ(LocalPort(), port) << path;
    }
    EXPECT_EQ(Body(), SmallText());
}

TEST_F(NginxTest, ChunkedBody) {
    WebGet_SetPersistent(w_, 1);
    // The filtered body is expected in chunks, with every a turned into b.
    ASSERT_EQ(Get("/chunked/text.txt"), 1) << Error();
    EXPECT_EQ(Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(Body(), std::string(100000, 'b'));
    const int port = LocalPort();
    // A second fetch on the same connection shows that the client read the chunked body to its
    // end.
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    EXPECT_EQ(LocalPort(), port) << "the connection stays usable after a chunked body";
}

TEST_F(NginxTest, RedirectsWithRelativeLocations) {
    struct Case {
        const char* path;
        const char* target;
        std::string body;
    };
    const Case cases[] = {
        {"/r301", "/small.txt", SmallText()},
        {"/r302", "/sub/inner.txt", "inner\n"},
        {"/sub/r303", "/sub/inner.txt", "inner\n"},
        {"/r307", "/small.txt", SmallText()},
    };
    for (const Case& c : cases) {
        // Each path redirects once. WebGet_GetUrl then gives the resolved absolute target, so
        // relative Locations were joined with the request URL.
        ASSERT_EQ(Get(c.path), 1) << c.path << ": " << Error();
        EXPECT_EQ(Body(), c.body) << c.path;
        char url[WEBGET_URL_ROOM];
        WebGet_GetUrl(w_, url, sizeof url);
        EXPECT_EQ(std::string(url), Url(c.target)) << c.path;
    }
}

TEST_F(NginxTest, CookiesSetAndSentBack) {
    ASSERT_EQ(Get("/setcookie"), 1) << Error();
    // The Set-Cookie header leaves one stored cookie in this WebGet.
    EXPECT_EQ(WebGet_GetCookieCount(w_), 1);
    ASSERT_EQ(Get("/echocookie"), 1) << Error();
    // The second request sends the cookie back. nginx echoes only the name=value pair, without the
    // Path attribute.
    EXPECT_EQ(Body(), "cookie=[session=abc123]");
}

TEST_F(NginxTest, HeadHasNoBody) {
    // With HEAD the client must not wait for a body, even though Content-Length announces one.
    // With persistence, the second request reuses the same connection.
    WebGet_SetMethod(w_, WEBGET_HEAD);
    WebGet_SetPersistent(w_, 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Get("/small.txt"), 1) << Error();
    EXPECT_EQ(Header("Content-Length"), std::to_string(SmallText().size()));
    EXPECT_EQ(Body(), "");
    ASSERT_EQ(Get("/large.bin"), 1) << Error();
    EXPECT_EQ(Header("Content-Length"), std::to_string(kLarge));
    // Reading the announced 1 GiB, or waiting for it to time out, would take longer than the two
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
