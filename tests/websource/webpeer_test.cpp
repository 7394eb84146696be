// Web peers against a scripted HTTP server on loopback: each case scripts how the server
// answers, runs the set until the content is complete or the source gives up, and checks the
// files, the pieces counted and the requests the server saw.
#include "websource/webpeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content/cache.h"
#include "content/content.h"
#include "content/scan.h"
#include "content/storage.h"
#include "content/torrent_fixture.h"
#include "content/urllist.h"
#include "runtime/bitfield.h"
#include "support/script_server.h"
#include "websource/webbase.h"

using namespace fixture;
using testhttp::Peer;
using testhttp::ScriptServer;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

constexpr int kPiece = 16384;

// Files that do not start on piece boundaries; the second name needs percent-encoding.
std::vector<File> MultiFiles() {
    return {{{"a"}, Bytes(40000, 1)}, {{"d", "b c#1%.bin"}, Bytes(25000, 2)}, {{"e"}, Bytes(10001, 3)}};
}

// A request as the server saw it.
struct Request {
    std::string target;
    long long first = -1;
    long long last = -1;
    const std::string* data = nullptr;   // the file asked for, when the server has it
};

Request Parse(const std::string& text) {
    Request r;
    const size_t space = text.find(' ');
    r.target = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
    const size_t range = text.find("Range: bytes=");
    if (range != std::string::npos) {
        r.first = std::stoll(text.substr(range + 13));
        r.last = std::stoll(text.substr(text.find('-', range + 13) + 1));
    }
    return r;
}

std::string Answer206(const std::string& body, long long first, long long last, long long total) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(total) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Answer200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Files by request target, answering ranges; `script` may answer differently (returns true
// when it did, false to keep the normal answer, and may close the connection by setting
// *close).
struct FileServer {
    std::map<std::string, std::string> files;
    std::function<bool(Peer&, const Request&, int, bool*)> script;
    std::atomic<int> requests{0};

    void Serve(Peer& peer) {
        for (;;) {
            const std::string text = peer.ReadRequest();
            if (text.empty()) return;
            Request r = Parse(text);
            const auto known = files.find(r.target);
            if (known != files.end()) r.data = &known->second;
            const int n = requests++;
            bool close = false;
            if (script && script(peer, r, n, &close)) {
                if (close) return;
                continue;
            }
            const auto found = files.find(r.target);
            if (found == files.end()) {
                peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const std::string& data = found->second;
            if (r.first < 0) {
                peer.Send(Answer200(data));
                continue;
            }
            const long long last = std::min<long long>(r.last, static_cast<long long>(data.size()) - 1);
            peer.Send(Answer206(data.substr(static_cast<size_t>(r.first), static_cast<size_t>(last - r.first + 1)),
                                r.first, last, static_cast<long long>(data.size())));
        }
    }
};

// A content over real storage with one set of web peers.
struct Rig {
    TempDir dir;
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Content* content = nullptr;
    WebBase* set = nullptr;
    std::mutex lock;
    std::vector<int> verified;
    std::vector<int> failed;

    Rig() {
        Storage_Create(&storage);
        Cache_Create(&cache);
        Cache_SetStorage(cache, storage);
        Content_Create(&content);
        Content_SetStorage(content, cache, storage);
        WebBase_Create(&set);
    }
    ~Rig() {
        WebBase_Delete(&set);
        Content_Delete(&content);
        Cache_Delete(&cache);
        Storage_Delete(&storage);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    static void Verified(void* user, int piece) {
        Rig* r = static_cast<Rig*>(user);
        std::lock_guard<std::mutex> g(r->lock);
        r->verified.push_back(piece);
    }
    static void Failed(void* user, int piece) {
        Rig* r = static_cast<Rig*>(user);
        std::lock_guard<std::mutex> g(r->lock);
        r->failed.push_back(piece);
    }

    // The torrent with the web-seed URLs (url-list), ready to download.
    void Load(const std::string& info, const std::vector<std::string>& urls) {
        std::vector<std::string> list;
        for (const auto& u : urls) list.push_back(Str(u));
        Start(Dict({{"info", info}, {"url-list", List(list)}}));
    }

    // The torrent with one reliable source of our own keys.
    void LoadReliable(const std::string& info, const std::string& url, int unique) {
        Start(Dict({{"info", info}, {"reliable", Str(url)}, {"reliable-unique", Int(unique)}}));
    }

    void Start(const std::string& torrent) {
        ASSERT_EQ(Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "t.torrent"), 1);
        const std::string place = dir.path() + "/" + Content_GetName(content);
        if (Content_IsMultiFile(content)) Content_SetDirectory(content, place.c_str());
        else Content_SetFileName(content, place.c_str());
        ASSERT_EQ(Content_Prepare(content, 1), 1);
        WebBase_SetContent(set, content);
        WebSourceHost host{this, Verified, Failed, nullptr};
        WebBase_SetHost(set, &host);
        WebBase_SetShortDelay(set, 0.05);
        WebBase_SetEnabled(set, 1);
    }

    bool Complete() { return Content_GetBytesLeft(content) == 0; }

    // Steps the set until done() or the time is up.
    void Run(const std::function<bool()>& done, double seconds = 15) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done() && std::chrono::steady_clock::now() < end) {
            WebBase_Process(set);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        WebBase_Process(set);
    }

    WebPeer* First() {
        WebBaseMember* m = nullptr;
        if (!WebBase_GetFirst(set, &m)) return nullptr;
        WebPeer* p = WebBase_GetPeer(set, m);
        WebBase_Release(set, m);
        return p;
    }
    int Failed() {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(failed.size());
    }
};

std::string OnDisk(Rig& rig, const std::vector<File>& files) {
    std::string all;
    for (const auto& f : files) {
        std::string path = rig.dir.path() + "/" + Content_GetName(rig.content);
        if (Content_IsMultiFile(rig.content)) {
            for (const auto& e : f.path) path += "/" + e;
        }
        all += ReadFile(path);
    }
    return all;
}

struct Case {
    const char* what;
    bool multi;
    // Answers differently from the plain ranged server (null: plain).
    std::function<bool(Peer&, const Request&, int, bool*)> script;
    bool sequential;   // the source ends up reading in order (the server ignores ranges)
    int junk = 0;      // bytes the range-ignoring server sends past each file's end
};

}  // namespace

// Each way a server may answer: the download completes with every piece verified, nothing
// that failed its hash was written from foreign or repeated bytes, and the source ends up in
// the right mode.
TEST(WebPeerTable, CompletesWhateverTheServerDoes) {
    const std::vector<Case> cases = {
        {"206 for the range asked", true, nullptr, false},
        {"206 for another range, once", true,
         [](Peer& peer, const Request& r, int n, bool*) {
             if (n != 0 || r.first < 0) return false;
             peer.Send(Answer206(std::string(static_cast<size_t>(r.last - r.first + 1), 'x'), r.first + 1, r.last + 1,
                                 1000000));
             return true;
         },
         false},
        {"200 with the whole file (range ignored)", true, nullptr, true},
        {"200 with more bytes than the file holds", true, nullptr, true, 5000},
        {"body cut short without a length, once", true,
         [](Peer& peer, const Request& r, int n, bool* close) {
             if (n != 1) return false;
             peer.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                       std::to_string(r.last) + "/*\r\nConnection: close\r\n\r\n" + std::string(100, 'z'));
             *close = true;
             return true;
         },
         false},
        {"connection dropped at 40% of the body, once", true,
         [](Peer& peer, const Request& r, int n, bool* close) {
             if (n != 2) return false;
             const long long length = r.last - r.first + 1;
             std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.first) +
                                "-" + std::to_string(r.last) + "/*\r\nContent-Length: " + std::to_string(length) +
                                "\r\n\r\n";
             // The right bytes: the pieces completed before the drop count, the rest is asked again.
            peer.Send(head + r.data->substr(static_cast<size_t>(r.first), static_cast<size_t>(length * 4 / 10)));
             *close = true;
             return true;
         },
         false},
        {"503 twice, then served", false,
         [](Peer& peer, const Request&, int n, bool*) {
             if (n >= 2) return false;
             peer.Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
             return true;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<File> files = c.multi ? MultiFiles() : std::vector<File>{{{"single"}, Bytes(100000, 7)}};
        const std::string all = Concat(files);
        FileServer fs;
        if (c.multi) {
            fs.files["/web/set/a"] = files[0].data;
            fs.files["/web/set/d/b%20c%231%25.bin"] = files[1].data;
            fs.files["/web/set/e"] = files[2].data;
        } else {
            fs.files["/file.bin"] = files[0].data;
        }
        fs.script = c.script;
        const bool ignoreRanges = c.sequential;
        const std::string junk(static_cast<size_t>(c.junk), 'j');
        ScriptServer server([&fs, ignoreRanges, &junk](Peer& peer) {
            if (!ignoreRanges) return fs.Serve(peer);
            // Answers every request with the whole file.
            for (;;) {
                const std::string text = peer.ReadRequest();
                if (text.empty()) return;
                const Request r = Parse(text);
                fs.requests++;
                const auto found = fs.files.find(r.target);
                peer.Send(found == fs.files.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                                  : Answer200(found->second + junk));
            }
        });
        Rig rig;
        rig.Load(Info(c.multi ? "set" : "single", files, kPiece, c.multi),
                 {server.Url(c.multi ? "/web" : "/file.bin")});
        rig.Run([&] { return rig.Complete(); });
        ASSERT_TRUE(rig.Complete());
        EXPECT_TRUE(OnDisk(rig, files) == all) << "files differ";
        EXPECT_EQ(rig.Failed(), 0) << "no foreign or repeated bytes reach a piece";
        WebPeer* peer = rig.First();
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(WebPeer_GetChunkSelection(peer) == 0, c.sequential);
        int verified = 0;
        WebPeer_GetPieceCounts(peer, &verified, nullptr, nullptr);
        EXPECT_EQ(verified, Content_GetPieceCount(rig.content));
        // Once complete the source shuts down.
        rig.Run([&] { return WebPeer_GetState(peer) == WEBPEER_CLOSE; }, 2);
        EXPECT_EQ(WebPeer_GetState(peer), WEBPEER_CLOSE);
    }
}

// Consecutive free pieces of one file come in one range; a piece that is not free ends it.
TEST(WebPeer, ConsecutivePiecesShareARange) {
    const std::vector<File> files{{{"single"}, Bytes(100000, 7)}};   // 7 pieces
    FileServer fs;
    fs.files["/file.bin"] = files[0].data;
    std::vector<Request> seen;
    std::mutex seenLock;
    fs.script = [&](Peer&, const Request& r, int, bool*) {
        std::lock_guard<std::mutex> hold(seenLock);
        seen.push_back(r);
        return false;
    };
    ScriptServer server([&fs](Peer& peer) { fs.Serve(peer); });
    Rig rig;
    rig.Load(Info("single", files, kPiece, false), {server.Url("/file.bin")});
    BitField* wanted = nullptr;
    BitField_Create(&wanted);
    BitField_SetSize(wanted, 7);
    BitField_SetAll(wanted);
    BitField_Clear(wanted, 3);
    WebBase_SetWanted(rig.set, wanted);
    rig.Run([&] { return BitField_GetCount(Content_GetHaveBits(rig.content)) == 6; });
    BitField_Delete(&wanted);
    ASSERT_EQ(BitField_GetCount(Content_GetHaveBits(rig.content)), 6);
    std::lock_guard<std::mutex> hold(seenLock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0);
    EXPECT_EQ(seen[0].last, 3 * kPiece - 1);
    EXPECT_EQ(seen[1].first, 4 * kPiece);
    EXPECT_EQ(seen[1].last, 99999);
    EXPECT_EQ(rig.Failed(), 0);
}

// Answers that end the source for an hour: a missing file, a server that keeps failing, a
// source whose pieces keep failing their hash. The source stops asking.
TEST(WebPeerTable, GivesUpForAnHour) {
    struct Fault {
        const char* what;
        std::function<bool(Peer&, const Request&, int, bool*)> script;
        int maxRequests;   // the requests the server sees before the source stops
        int badPieces;
    };
    const std::vector<Fault> faults = {
        {"404", [](Peer& peer, const Request&, int, bool*) {
             peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
             return true;
         }, 1, 0},
        {"503 every time", [](Peer& peer, const Request&, int, bool*) {
             peer.Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
             return true;
         }, 4, 0},
        // One range covers the whole file: three failed pieces retire the source.
        {"corrupt bytes", [](Peer& peer, const Request& r, int, bool*) {
             const long long length = r.last - r.first + 1;
             peer.Send(Answer206(std::string(static_cast<size_t>(length), 'c'), r.first, r.last, 100000));
             return true;
         }, 1, 3},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        FileServer fs;
        fs.script = f.script;
        ScriptServer server([&fs](Peer& peer) { fs.Serve(peer); });
        Rig rig;
        rig.Load(Info("single", {{{"single"}, Bytes(100000, 7)}}, kPiece, false), {server.Url("/file.bin")});
        WebPeer* peer = nullptr;
        rig.Run([&] {
            peer = rig.First();
            return peer && WebPeer_GetState(peer) == WEBPEER_FAILURE && WebPeer_GetRetryDelay(peer) == WEBPEER_LONG_DELAY;
        });
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(WebPeer_GetState(peer), WEBPEER_FAILURE);
        EXPECT_EQ(WebPeer_GetRetryDelay(peer), WEBPEER_LONG_DELAY);
        rig.Run([] { return false; }, 0.3);
        EXPECT_EQ(fs.requests.load(), f.maxRequests);
        // Pieces that had arrived when the source was retired are still checked (and fail).
        if (f.badPieces == 0) {
            EXPECT_EQ(rig.Failed(), 0);
        } else {
            EXPECT_GE(rig.Failed(), f.badPieces);
        }
        EXPECT_EQ(WebBase_GetActiveCount(rig.set), 0);
    }
}

// A source that redirects to a second server: the download completes there, and once a piece
// has verified through the redirect the first server is not asked again.
TEST(WebPeer, LearnsTheRedirectedBase) {
    const std::vector<File> files = MultiFiles();
    FileServer second;
    second.files["/mirror/set/a"] = files[0].data;
    second.files["/mirror/set/d/b%20c%231%25.bin"] = files[1].data;
    second.files["/mirror/set/e"] = files[2].data;
    ScriptServer target([&second](Peer& peer) { second.Serve(peer); });
    std::atomic<int> redirected{0};
    ScriptServer first([&](Peer& peer) {
        for (;;) {
            const std::string text = peer.ReadRequest();
            if (text.empty()) return;
            const Request r = Parse(text);
            redirected++;
            const std::string location = target.Url("/mirror" + r.target.substr(4));
            peer.Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    Rig rig;
    rig.Load(Info("set", files, kPiece, true), {first.Url("/web/")});
    rig.Run([&] { return rig.Complete(); });
    ASSERT_TRUE(rig.Complete());
    EXPECT_TRUE(OnDisk(rig, files) == Concat(files)) << "files differ";
    EXPECT_EQ(redirected.load(), 1);
    char url[WEBPEER_URL_ROOM];
    WebPeer_GetUrl(rig.First(), url, sizeof url);
    EXPECT_EQ(std::string(url), target.Url("/mirror/"));
}

// A source whose files live on different servers ("unique"): each file's redirect is learned
// for that file alone, once a piece through it has verified.
TEST(WebPeer, UniqueSourceLearnsABasePerFile) {
    const std::vector<File> files = MultiFiles();
    FileServer one;
    one.files["/one/a"] = files[0].data;
    FileServer two;
    two.files["/two/d/b%20c%231%25.bin"] = files[1].data;
    two.files["/two/e"] = files[2].data;
    ScriptServer first([&one](Peer& peer) { one.Serve(peer); });
    ScriptServer second([&two](Peer& peer) { two.Serve(peer); });
    std::mutex seenLock;
    std::vector<std::string> seen;
    ScriptServer origin([&](Peer& peer) {
        for (;;) {
            const std::string text = peer.ReadRequest();
            if (text.empty()) return;
            const std::string path = Parse(text).target.substr(5);   // after "/web/"
            {
                std::lock_guard<std::mutex> hold(seenLock);
                seen.push_back(path);
            }
            const std::string location = path == "a" ? first.Url("/one/a") : second.Url("/two/" + path);
            peer.Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    Rig rig;
    rig.LoadReliable(Info("set", files, kPiece, true), origin.Url("/web/"), 1);
    rig.Run([&] { return rig.Complete(); });
    ASSERT_TRUE(rig.Complete());
    EXPECT_TRUE(OnDisk(rig, files) == Concat(files)) << "files differ";
    std::lock_guard<std::mutex> hold(seenLock);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "d/b%20c%231%25.bin", "e"}));
    EXPECT_GT(one.requests.load(), 0);
    EXPECT_GT(two.requests.load(), 1);
    // The source's own URL stays.
    char url[WEBPEER_URL_ROOM];
    WebPeer_GetUrl(rig.First(), url, sizeof url);
    EXPECT_EQ(std::string(url), origin.Url("/web/"));
}

// Stagger: the source gets a second member, whose requests start only once the request under
// way has come halfway, and do start then (the server is paced so that requests overlap).
TEST(WebPeer, StaggeredSiblingStartsHalfwayThroughARequest) {
    const std::string data = Bytes(1 << 20, 9);
    std::mutex lock;
    std::map<int, std::pair<long long, long long>> sending;   // connection: body bytes sent, body size
    std::vector<double> progressOfOthers;                      // at each request, how far the others were
    std::set<int> connections;
    ScriptServer server([&](Peer& peer) {
        for (;;) {
            const std::string text = peer.ReadRequest();
            if (text.empty()) return;
            const Request r = Parse(text);
            const long long length = r.last - r.first + 1;
            {
                std::lock_guard<std::mutex> hold(lock);
                connections.insert(peer.index);
                for (const auto& [other, progress] : sending) {
                    if (other != peer.index) progressOfOthers.push_back(double(progress.first) / double(progress.second));
                }
                sending[peer.index] = {0, length};
            }
            const std::string answer = Answer206(data.substr(static_cast<size_t>(r.first), static_cast<size_t>(length)),
                                                 r.first, r.last, static_cast<long long>(data.size()));
            const size_t header = answer.size() - static_cast<size_t>(length);
            peer.Send(answer.substr(0, header));
            for (size_t at = header; at < answer.size(); at += 16384) {
                const std::string chunk = answer.substr(at, 16384);
                {
                    // Counted before it goes: the client cannot have more than this.
                    std::lock_guard<std::mutex> hold(lock);
                    sending[peer.index].first += static_cast<long long>(chunk.size());
                }
                peer.Send(chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::lock_guard<std::mutex> hold(lock);
            sending.erase(peer.index);
        }
    }, true);
    Rig rig;
    rig.Load(Info("one.bin", {{{"one.bin"}, data}}, kPiece, false), {server.Url("/one.bin")});
    WebBase_SetStagger(rig.set, 1);
    rig.Run([&] { return rig.Complete(); });
    ASSERT_TRUE(rig.Complete());
    EXPECT_EQ(ReadFile(rig.dir.path() + "/one.bin"), data);
    EXPECT_EQ(WebBase_GetMemberCount(rig.set), 2);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(connections.size(), 2u);
    ASSERT_FALSE(progressOfOthers.empty()) << "no request overlapped another";
    for (double progress : progressOfOthers) EXPECT_GE(progress, 0.5);
    // Sources read in order are not staggered.
    EXPECT_EQ(WebBase_SetChunkSelection(rig.set, 0), 1);
    EXPECT_EQ(WebBase_GetStagger(rig.set), 0);
}

// Two sources, one of which ignores ranges: both keep working and the download completes.
TEST(WebPeer, OneServerIgnoringRangesLeavesTheOthersAlone) {
    const std::vector<File> files = MultiFiles();
    FileServer ranged;
    ranged.files["/set/a"] = files[0].data;
    ranged.files["/set/d/b%20c%231%25.bin"] = files[1].data;
    ranged.files["/set/e"] = files[2].data;
    ScriptServer good([&ranged](Peer& peer) { ranged.Serve(peer); });
    std::atomic<int> plainRequests{0};
    ScriptServer plain([&](Peer& peer) {
        for (;;) {
            const std::string text = peer.ReadRequest();
            if (text.empty()) return;
            plainRequests++;
            const auto found = ranged.files.find(Parse(text).target);
            const std::string answer = found == ranged.files.end()
                                           ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                           : Answer200(found->second);
            // Slowly, so that the ranged source has pieces left to fetch.
            for (size_t at = 0; at < answer.size(); at += 4096) {
                peer.Send(answer.substr(at, 4096));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    Rig rig;
    rig.Load(Info("set", files, kPiece, true), {good.Url("/"), plain.Url("/")});
    rig.Run([&] { return rig.Complete(); });
    ASSERT_TRUE(rig.Complete());
    EXPECT_TRUE(OnDisk(rig, files) == Concat(files)) << "files differ";
    EXPECT_EQ(rig.Failed(), 0);
    EXPECT_GT(ranged.requests.load(), 0);
    EXPECT_GT(plainRequests.load(), 0);
    // Each source delivered pieces, and neither was sent away for long.
    int sequential = 0;
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(rig.set, &m); m; WebBase_GetNext(rig.set, m, &m)) {
        WebPeer* p = WebBase_GetPeer(rig.set, m);
        sequential += WebPeer_GetChunkSelection(p) == 0 ? 1 : 0;
        int verified = 0;
        WebPeer_GetPieceCounts(p, &verified, nullptr, nullptr);
        EXPECT_GT(verified, 0);
        EXPECT_LT(WebPeer_GetRetryDelay(p), WEBPEER_LONG_DELAY);
    }
    EXPECT_EQ(sequential, 1);
}

// The request URL of each kind of source.
TEST(WebPeerTable, BuildsRequestUrls) {
    struct Row {
        const char* base;
        int kind;
        int multi;
        const char* path;
        const char* want;
    };
    const Row rows[] = {
        {"http://h/files/", URLLIST_KIND_RELIABLE, 1, "d/a b#?%;.bin", "http://h/files/d/a%20b%23%3F%25%3B.bin"},
        {"http://h/files/", URLLIST_KIND_RELIABLE, 0, "n x", "http://h/files/n%20x"},
        {"http://h/the.iso", URLLIST_KIND_WEBSEED, 0, "n x", "http://h/the.iso"},
        {"http://h/dir/", URLLIST_KIND_WEBSEED, 0, "n x", "http://h/dir/n%20x"},
        {"http://h/dir", URLLIST_KIND_WEBSEED, 1, "d/f", "http://h/dir/n%20x/d/f"},
        {"http://h/dir/", URLLIST_KIND_WEBSEED, 1, "d/f", "http://h/dir/n%20x/d/f"},
    };
    for (const Row& r : rows) {
        char out[WEBPEER_URL_ROOM];
        ASSERT_EQ(WebPeer_BuildUrl(r.base, r.kind, r.multi, "n x", r.path, "", out, sizeof out), 1) << r.want;
        EXPECT_STREQ(out, r.want);
    }
    char small[20];
    EXPECT_EQ(WebPeer_BuildUrl("http://h/files/", URLLIST_KIND_RELIABLE, 0, "n", "a-long-name", "", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}
