// The tracker client against scripted HTTP trackers on loopback: the query of each phase, the
// answers it takes (a table of bodies through the decoder), the rotation over announce URLs,
// and the ways a stop ends. The tests tick the client themselves with a clock of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/torrent_fixture.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "support/peer_rig.h"
#include "support/script_server.h"
#include "support/test_support.h"
#include "swarm/base.h"
#include "swarm/ipfilter.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "swarm/tracker.h"

namespace {

using fixture::Dict;
using fixture::Int;
using fixture::List;
using fixture::Str;

// Drives a tracker client against small scripted HTTP servers on loopback and checks what it sends
// and what it makes of the answers. FakeTracker wraps a ScriptServer: each connection takes the
// next queued Reply, or the default once the queue is empty, and every request line stays readable
// through Targets. Rig builds one transfer whose tracker reads the fake clock gNow, so a test
// moves time by assigning to gNow and then calls Exchange to tick until the answer is taken.
// DecodeTable instead feeds bodies straight into a standalone client, and the last test leaves the
// ticking to the engine thread.
std::atomic<double> gNow{1000};
// Handed to every Rig's tracker through Tracker_SetClock, so due times are checked against gNow
// rather than wall time; SetUp puts it back to 1000 before each test.
double TestClock() { return gNow.load(); }

std::mutex gMessageLock;
std::string gMessages;
// Print callback: appends "severity:text\n" under the lock, so a test can look for a whole line
// such as "2:Tracker failure 3 (max 3)\n" with find.
void Collect(int severity, int, const char* text) {
    std::lock_guard<std::mutex> hold(gMessageLock);
    gMessages += std::to_string(severity) + ":" + text + "\n";
}
std::string Messages() {
    // Returns a copy taken under the lock, because the print callback may be called from another
    // thread.
    std::lock_guard<std::mutex> hold(gMessageLock);
    return gMessages;
}

// --- A scripted tracker --------------------------------------------------------------------

// One scripted answer: the raw bytes ("" closes the connection without an answer), sent
// after a pause.
struct Reply {
    std::string raw;
    int delayMs = 0;
};

// Builds an HTTP/1.0 200 reply whose Content-Length is the body's byte count, so "de" gives
// "Content-Length: 2". Each header in extraHeaders must carry its own trailing "\r\n", since it is
// spliced in before Content-Length.
Reply Answer(const std::string& body, const std::string& extraHeaders = "") {
    return Reply{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + extraHeaders +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                 0};
}
// Nothing is sent for this reply, so the client sees the connection end with no status line.
Reply Hangup() { return Reply{"", 0}; }

// Records the target of every request ("/announce?info_hash=..."); answers from its script,
// then with the default.
class FakeTracker {
public:
    // The handler captures this and reads lock_, script_ and default_. server_ is declared after
    // them, so it is constructed once they exist and destroyed before they are.
    FakeTracker() : server_([this](testhttp::Peer& peer) { Serve(peer); }) {}

    std::string Url(const std::string& path = "/announce") const { return server_.Url(path); }
    void Script(Reply reply) {
        std::lock_guard<std::mutex> hold(lock_);
        script_.push_back(std::move(reply));
    }
    void SetDefault(Reply reply) {
        std::lock_guard<std::mutex> hold(lock_);
        default_ = std::move(reply);
    }
    // Cuts each request line between its first and last blank, so "GET /announce?x=1 HTTP/1.0"
    // yields "/announce?x=1". A line with fewer than two blanks is kept whole.
    std::vector<std::string> Targets() {
        std::vector<std::string> targets;
        for (const std::string& request : Headers()) {
            const std::string line = request.substr(0, request.find("\r\n"));
            const size_t first = line.find(' ');
            const size_t last = line.rfind(' ');
            targets.push_back(first != std::string::npos && last > first ? line.substr(first + 1, last - first - 1)
                                                                          : line);
        }
        return targets;
    }
    // Recomputed from the server's request record on each call, so a count read right after
    // Exchange includes the request just answered.
    size_t Count() { return Targets().size(); }
    std::string Last() {
        const auto all = Targets();
        return all.empty() ? "" : all.back();
    }
    std::vector<std::string> Headers() { return server_.Requests(); }

private:
    // Runs once per connection. A connection that sends no request takes nothing from the script,
    // so an idle probe cannot use up a scripted reply.
    void Serve(testhttp::Peer& peer) {
        if (peer.ReadRequest().empty()) return;
        Reply reply;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!script_.empty()) {
                reply = script_.front();
                script_.pop_front();
            } else {
                reply = default_;
            }
        }
        // Sleeps in 10 ms steps and checks Stopping between them, so a 300 ms delay is 30 steps
        // and shutting the server down does not wait out the full pause.
        for (int waited = 0; waited < reply.delayMs && !peer.Stopping(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        peer.Send(reply.raw);
    }

    std::mutex lock_;
    std::deque<Reply> script_;
    // Used once the script runs dry: an interval of 1800 and an empty compact peer string.
    Reply default_ = Answer("d8:intervali1800e5:peers0:e");
    testhttp::ScriptServer server_;  // last: its thread stops before the script goes
};

// A query parameter's value ("" when absent, "<absent>" to tell the two apart).
std::string Param(const std::string& target, const std::string& name) {
    // With no '?' at all, every name is reported as absent.
    const size_t query = target.find('?');
    if (query == std::string::npos) return "<absent>";
    size_t at = query + 1;
    // The loop runs while at <= size, so the empty item after a trailing '&' is still looked at. A
    // name with no '=' matches as the whole item and gives "", which is how "/a?x=1&inconn"
    // differs from a query without inconn.
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string item = target.substr(at, end - at);
        const size_t eq = item.find('=');
        if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
        at = end + 1;
    }
    return "<absent>";
}

std::string Encoded(const uint8_t* bytes, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        // Keeps letters, digits and "-._~" and writes every other byte as uppercase %XX, so 0x20
        // gives "%20" and '+' gives "%2B". This is the form the tests expect from the client for
        // hashes, peer ids and the tracker id.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // hex holds 4 chars: '%', two hex digits and the terminator.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Six bytes per peer: the four address bytes, then the port high byte first, so port 6881 is
// written as 0x1A 0xE1.
std::string Compact(const std::vector<std::tuple<int, int, int, int, int>>& peers) {
    std::string out;
    for (const auto& [a, b, c, d, port] : peers) {
        out += static_cast<char>(a);
        out += static_cast<char>(b);
        out += static_cast<char>(c);
        out += static_cast<char>(d);
        out += static_cast<char>(port >> 8);
        out += static_cast<char>(port & 255);
    }
    return out;
}

std::string Shown(IpAddress a, int port) {
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
           std::to_string(a.bytes[3]) + ":" + std::to_string(port);
}

// The torrent built below has two pieces of this size, so "left" starts at 32768.
constexpr int kPiece = 16384;

std::string TorrentFor(const std::vector<std::string>& urls, const std::string& name = "t.bin") {
    // Two pieces of filler data. The name is the only thing that changes the info hash, which
    // PercentEncoding relies on.
    const std::string info = fixture::Info(name, {{{}, fixture::Bytes(2 * kPiece, 3)}}, kPiece, false);
    if (urls.size() == 1) return fixture::Torrent(info, urls[0]);
    std::vector<std::string> tiers;
    // Each URL gets a tier of its own, in the given order, and the first is also the plain
    // "announce" key.
    for (const auto& u : urls) tiers.push_back(List({Str(u)}));
    return Dict({{"announce", Str(urls[0])}, {"announce-list", List(tiers)}, {"info", info}});
}

// A transfer (engine thread not running) whose tracker client the test ticks.
struct Rig {
    peerrig::Side side;
    Tracker* tracker;

    explicit Rig(const std::vector<std::string>& urls, const std::string& name = "t.bin")
        : side(TorrentFor(urls, name), name, "") {
        // Points the Base's tracker at the fake clock and turns verbose logging off.
        // PasskeyStaysOutOfLogs turns it on again for its own case.
        tracker = Base_GetTracker(side.base);
        Tracker_SetClock(tracker, TestClock);
        Tracker_SetVerbose(tracker, 0);
    }
    // Ticks until the request in flight (if one went out) has been taken; whether one went out.
    bool Exchange() {
        // A tick that does not leave the client RUNNING means no request was started, and the
        // caller reads this as "nothing due yet".
        Tracker_Tick(tracker);
        if (Tracker_GetStep(tracker) != TRACKER_STEP_RUNNING) return false;
        // Real time, not gNow, bounds the wait for the loopback answer. On timeout the EXPECT
        // fails, but true is still returned because a request did go out.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Tracker_GetStep(tracker) == TRACKER_STEP_RUNNING && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Tracker_Tick(tracker);
        }
        EXPECT_NE(Tracker_GetStep(tracker), TRACKER_STEP_RUNNING) << "no answer taken within 10 s";
        return true;
    }
    std::string LastLine() {
        char line[TRACKER_TEXT_ROOM];
        Tracker_GetLastLine(tracker, line, sizeof line);
        return line;
    }
    void Complete() {
        // Marks every piece as held and recounts, so the next announce reports left=0.
        BitField_SetAll(Content_GetHaveBits(side.content));
        Content_Recount(side.content);
    }
    std::string HashText() {
        uint8_t hash[20];
        Content_GetInfoHash(side.content, hash, sizeof hash);
        return Encoded(hash, 20);
    }
    std::string PeerIdText() {
        uint8_t id[20];
        Manager_GetPeerID(side.manager, id, sizeof id);
        return Encoded(id, 20);
    }
    // The query every announce of this transfer starts with, up to "&left=".
    std::string Expected(const std::string& path, int64_t left, const std::string& tail) {
        char key[16];
        // "%.8X" pads the unique id to at least eight uppercase hex digits, so an id of 0x1A2B
        // appears as key=00001A2B.
        std::snprintf(key, sizeof key, "%.8X", Manager_GetUniqueID(side.manager));
        // The parameters are compared as one string, so their order and the zero counters are part
        // of the expectation. Here port is 0, whereas EngineAnnouncesStartAndStop, with the engine
        // running, sees the listen port.
        return path + "info_hash=" + HashText() + "&peer_id=" + PeerIdText() + "&port=0&uploaded=0&downloaded=0&left=" +
               std::to_string(left) + "&key=" + key + "&compact=1&externalport=1" + tail;
    }
};

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 1000;
        {
            std::lock_guard<std::mutex> hold(gMessageLock);
            gMessages.clear();
        }
        // Routes every print to Collect for the test. TearDown restores the default so later
        // suites are not affected.
        Print_SetCallback(Collect);
    }
    void TearDown() override { Print_SetCallback(Print_Default); }
};

}  // namespace

// --- Queries -------------------------------------------------------------------------------

// started, an update, completed, another update, stopped: each exactly as sent, with the
// tracker id of an answer carried on, and the interval clamped from below.
TEST_F(TrackerTest, QueryOfEveryPhase) {
    // The first answer asks for 10 s, is clamped up to the minimum (30, going by DecodeTable), and
    // carries a tracker id holding a blank and a '+', which must be escaped as %20 and %2B.
    FakeTracker server;
    Rig rig({server.Url()});
    const int64_t total = 2 * kPiece;
    server.Script(Answer(Dict({{"interval", Int(10)}, {"peers", Str("")}, {"tracker id", Str("a b+")}})));
    Base_SetActive(rig.side.base, 1);
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_STARTING);
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Last(), rig.Expected("/announce?", total, "&event=started"));
    EXPECT_EQ(Tracker_GetInterval(rig.tracker), TRACKER_MIN_INTERVAL);
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_LEECHING);

    // The started announce was taken at 1000 with a 30 s interval, so nothing is due at 1029 and
    // the update goes out at exactly 1030.
    gNow = 1029;
    EXPECT_FALSE(rig.Exchange()) << "the interval has not passed";
    gNow = 1030;
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Last(), rig.Expected("/announce?", total, "&trackerid=a%20b%2B"));

    // Complete while leeching: the Base's call makes the next tick announce at once.
    rig.Complete();
    // Bypasses the interval: the completed event is sent without moving gNow, and left drops to 0.
    Tracker_AnnounceNow(rig.tracker);
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Last(), rig.Expected("/announce?", 0, "&trackerid=a%20b%2B&event=completed"));
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_SEEDING);

    // The update at 1030 got the default answer with an interval of 1800, so the next one is due
    // at 2830.
    gNow = 1030 + 1800;
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Last(), rig.Expected("/announce?", 0, "&trackerid=a%20b%2B"));

    Base_SetActive(rig.side.base, 0);
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_STOPPING);
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Last(), rig.Expected("/announce?", 0, "&trackerid=a%20b%2B&event=stopped"));
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_IDLE);
    EXPECT_EQ(rig.LastLine(), "Tracker idle...");
    // started, update, completed, update, stopped: five requests, with no retries among them.
    EXPECT_EQ(server.Count(), 5u);
    EXPECT_NE(server.Headers()[0].find("User-Agent: Torva Core/0.80\r\n"), std::string::npos);
}

// Where the query starts: after "?" unless the URL already ends in one, after "&" when the
// URL already holds a query of its own (a passkey, say).
TEST_F(TrackerTest, QueryJoinsTheAnnounceUrl) {
    struct Case {
        const char* path;
        const char* expectedStart;
    };
    // In each pair, the query must start right after the path as given: no second '?' and no
    // doubled '&'.
    const Case cases[] = {
        {"/announce", "/announce?info_hash="},
        {"/announce?", "/announce?info_hash="},
        {"/a?pk=1", "/a?pk=1&info_hash="},
        {"/a?pk=1&", "/a?pk=1&info_hash="},
    };
    for (const Case& c : cases) {
        // A new server and transfer per case, so Last is that case's only request.
        FakeTracker server;
        Rig rig({server.Url(c.path)});
        Base_SetActive(rig.side.base, 1);
        ASSERT_TRUE(rig.Exchange()) << c.path;
        // rfind with position 0 checks that the target starts with the expected prefix.
        EXPECT_EQ(server.Last().rfind(c.expectedStart, 0), 0u) << c.path << " gave " << server.Last();
    }
}

// Every byte outside the unreserved set as %XX, a blank as %20 (never '+'), so that every
// tracker reads the same hash.
TEST_F(TrackerTest, PercentEncoding) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"+*@/?&=%", "%2B%2A%40%2F%3F%26%3D%25"},
        {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
    };
    for (const Case& c : cases) {
        char out[64];
        // 64 bytes is enough for the longest case: 8 bytes as 24 escaped chars plus the
        // terminator.
        ASSERT_EQ(Tracker_EncodeBytes(c.bytes.data(), static_cast<int>(c.bytes.size()), out, sizeof out), 1);
        EXPECT_STREQ(out, c.encoded);
    }
    char small[5];
    // "ab " needs "ab%20" plus a terminator, 6 bytes, and only 5 are given. The call returns 0 and
    // leaves an empty string instead of a truncated escape.
    EXPECT_EQ(Tracker_EncodeBytes("ab ", 3, small, sizeof small), 0) << "never a cut escape";
    EXPECT_STREQ(small, "");

    // A torrent whose info hash holds 0x20: look for one by name.
    std::string name;
    uint8_t hash[20] = {};
    // Each hash byte is 0x20 with chance 1/256, so a 20-byte hash holds one about 7.5% of the
    // time, and 2000 names are far more than the search needs.
    for (int k = 0; k < 2000 && name.empty(); ++k) {
        const std::string candidate = "n" + std::to_string(k) + ".bin";
        const std::string info = fixture::Info(candidate, {{{}, fixture::Bytes(2 * kPiece, 3)}}, kPiece, false);
        Sha1_Compute(info.data(), info.size(), hash);
        if (std::memchr(hash, 0x20, sizeof hash)) name = candidate;
    }
    ASSERT_FALSE(name.empty());
    FakeTracker server;
    Rig rig({server.Url()}, name);
    Base_SetActive(rig.side.base, 1);
    ASSERT_TRUE(rig.Exchange());
    const std::string sent = Param(server.Last(), "info_hash");
    // Compared with the test's own encoder, which puts the blank as %20. Then the escape is
    // checked for directly, and the '+' form is ruled out.
    EXPECT_EQ(sent, Encoded(hash, 20));
    EXPECT_NE(sent.find("%20"), std::string::npos);
    EXPECT_EQ(sent.find('+'), std::string::npos);
}

// "UseFast,InConn" switches the Fast extension on and adds the incoming connections to the
// next query; an answer without the header switches both off again.
TEST_F(TrackerTest, TrackerParamTokens) {
    FakeTracker server;
    Rig rig({server.Url()});
    std::vector<std::string> received;
    // Collects the header value the client hands over for each answer, "" when the header is
    // missing, which is what the final check expects.
    Tracker_SetOptionsReceiver(rig.tracker, &received, [](Base*, Tracker*, void* data, const char* parameters) {
        static_cast<std::vector<std::string>*>(data)->push_back(parameters);
    });
    server.Script(Answer("d8:intervali60ee", "X-TrackerParam: UseFast,InConn\r\n"));
    server.Script(Answer("d8:intervali60ee"));
    Base_SetActive(rig.side.base, 1);
    ASSERT_TRUE(rig.Exchange());
    // The started query went out before any header was seen, so inconn is absent.
    EXPECT_EQ(Param(server.Last(), "inconn"), "<absent>");
    EXPECT_EQ(Tracker_GetUseFast(rig.tracker), 1);

    // The first answer asked for a 60 s interval, so at 1060 the update is due. It carries
    // inconn=0 because the rig takes no incoming connections, and the header-less second answer
    // turns UseFast off again.
    gNow = 1060;
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(Param(server.Last(), "inconn"), "0");
    EXPECT_EQ(Param(server.Last(), "outconn"), "<absent>");
    EXPECT_EQ(Tracker_GetUseFast(rig.tracker), 0);

    // After the second answer dropped InConn, the third query no longer carries inconn.
    gNow = 1120;
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(Param(server.Last(), "inconn"), "<absent>");
    EXPECT_EQ(received, (std::vector<std::string>{"UseFast,InConn", "", ""}));
}

// --- Answers -------------------------------------------------------------------------------

namespace {

struct DecodeCase {
    const char* what;
    std::string body;
    int ok;
    std::vector<std::string> peers;   // as "a.b.c.d:port", in order
    // For cases expected to fail, only ok is checked, along with the interval when it is not -1.
    int interval;                     // -1: not looked at
    std::string traverse;             // "" when none is known
};

}  // namespace

TEST_F(TrackerTest, DecodeTable) {
    std::string many;
    for (int i = 0; i < 1001; ++i) many += Compact({{8, 1, i / 250, i % 250 + 1, 6881}});
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back("8.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":6881");
    const std::string trav = Compact({{9, 9, 9, 9, 7000}});
    const DecodeCase cases[] = {
        {"interval raised to the minimum", Dict({{"interval", Int(10)}}), 1, {}, 30, ""},
        {"huge interval", Dict({{"interval", Int(9999999999999999LL)}}), 1, {}, 7200, ""},
        {"negative interval", Dict({{"interval", Int(-5)}}), 1, {}, 30, ""},
        {"failure reason", Dict({{"failure reason", Str("go away")}, {"peers", Str(Compact({{8, 8, 8, 8, 1}}))}}), 0, {}, -1, ""},
        {"compact", Dict({{"peers", Str(Compact({{8, 8, 8, 8, 6881}, {1, 2, 3, 4, 80}}))}}), 1,
         {"8.8.8.8:6881", "1.2.3.4:80"}, -1, ""},
        {"partial compact entry not read", Dict({{"peers", Str(Compact({{8, 8, 8, 8, 6881}, {1, 2, 3, 4, 80}}) + "\x05\x05\x05")}}), 1,
         {"8.8.8.8:6881", "1.2.3.4:80"}, -1, ""},
        {"traverse server: 8-byte entries",
         Dict({{"peers", Str(Compact({{8, 8, 8, 8, 6881}}) + "\x1f\x90" + Compact({{1, 2, 3, 4, 80}}) + std::string("\x00\x00", 2))},
               {"traverse server", Str(trav)}}),
         1, {"8.8.8.8:6881", "1.2.3.4:80"}, -1, "9.9.9.9:7000"},
        {"short traverse server ignored",
         Dict({{"peers", Str(Compact({{8, 8, 8, 8, 6881}, {1, 2, 3, 4, 80}}))}, {"traverse server", Str("\x09\x09\x09\x09\x1b")}}),
         1, {"8.8.8.8:6881", "1.2.3.4:80"}, -1, ""},
        {"zero first byte: the tracker's address",
         Dict({{"traverse server", Str(std::string("\x00\x01\x02\x03\x1b\x58", 6))}}), 1, {}, -1, "5.6.7.8:7000"},
        {"traverse server only as a value", Dict({{"comment", Str("traverse server")}, {"peers", Str(Compact({{8, 8, 8, 8, 6881}}))}}),
         1, {"8.8.8.8:6881"}, -1, ""},
        {"traverse server in a nested dictionary",
         Dict({{"x", Dict({{"traverse server", Str(trav)}})}, {"peers", Str(Compact({{8, 8, 8, 8, 6881}}))}}), 1,
         {"8.8.8.8:6881"}, -1, ""},
        {"dictionary peers",
         Dict({{"peers", List({Dict({{"ip", Str("8.8.4.4")}, {"peer id", Str(std::string(20, 'x'))}, {"port", Int(51413)}}),
                               Dict({{"ip", Str("tracker.example")}, {"port", Int(1)}}),
                               Dict({{"ip", Str("1.2.3.4.5")}, {"port", Int(1)}}),
                               Dict({{"ip", Str(std::string("1.2.3.4\0", 8))}, {"port", Int(1)}}),
                               Dict({{"port", Int(1)}}),
                               Dict({{"ip", Str("2.2.2.2")}, {"port", Int(70000)}}),
                               Dict({{"ip", Str("3.3.3.3")}, {"port", Int(3)}, {"external port", Int(33)}})})}}),
         1, {"8.8.4.4:51413", "3.3.3.3:3"}, -1, ""},
        {"external port with a traverse server",
         Dict({{"peers", List({Dict({{"ip", Str("3.3.3.3")}, {"port", Int(3)}, {"external port", Int(33)}})})},
               {"traverse server", Str(trav)}}),
         1, {"3.3.3.3:33"}, -1, "9.9.9.9:7000"},
        {"addresses that are no peer",
         Dict({{"peers", Str(Compact({{0, 1, 2, 3, 80}, {224, 0, 0, 1, 80}, {239, 1, 1, 1, 80}, {255, 255, 255, 255, 80},
                                      {8, 8, 8, 8, 0}, {223, 1, 1, 1, 80}}))}}),
         1, {"223.1.1.1:80"}, -1, ""},
        {"peer list element that is no dictionary", Dict({{"peers", List({Str("x")})}}), 0, {}, -1, ""},
        {"empty peer list", Dict({{"peers", List({})}}), 1, {}, -1, ""},
        {"more than 1000 peers", Dict({{"peers", Str(many)}}), 1, thousand, -1, ""},
        {"empty body", "", 0, {}, -1, ""},
        {"not bencoded", "<html>", 0, {}, -1, ""},
        {"not a dictionary", "li1ee", 0, {}, -1, ""},
        {"empty dictionary", "de", 0, {}, -1, ""},
        {"key without a value", "d8:intervali45e5:peerse", 1, {}, 45, ""},
    };
    // A client with no Base, used only to decode. One instance serves every case, so the peer and
    // traverse checks also prove that each decode drops what the previous case left behind.
    Tracker* tracker = nullptr;
    Tracker_Create(&tracker);
    // Passed as the address of the tracker. A traverse server whose first byte is zero comes back
    // as this address, as the "zero first byte" case shows.
    const IpAddress trackerAddress{{5, 6, 7, 8}};
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Tracker_DecodeBody(tracker, c.body.data(), static_cast<int64_t>(c.body.size()), trackerAddress), c.ok);
        if (c.ok) {
            std::vector<std::string> peers;
            for (int i = 0; i < Tracker_GetDecodedPeerCount(tracker); ++i) {
                TrackerPeer peer{};
                ASSERT_EQ(Tracker_GetDecodedPeer(tracker, i, &peer), 1);
                peers.push_back(Shown(peer.address, peer.port));
            }
            EXPECT_EQ(peers, c.peers);
            int known = 0;
            IpAddress address{};
            int port = 0;
            Tracker_GetTraverseServer(tracker, &known, &address, &port);
            // An unknown traverse server maps to "", the same form the table uses for none.
            EXPECT_EQ(known ? Shown(address, port) : "", c.traverse);
        }
        if (c.interval >= 0) {
            EXPECT_EQ(Tracker_GetInterval(tracker), c.interval);
        }
    }
    char status[TRACKER_TEXT_ROOM];
    // A control byte in the failure reason shows up in the status text as the four characters
    // \x01, not as the raw byte.
    const std::string failure = Dict({{"failure reason", Str(std::string("go\x01") + "away")}});
    EXPECT_EQ(Tracker_DecodeBody(tracker, failure.data(), static_cast<int64_t>(failure.size()), trackerAddress), 0);
    Tracker_GetStatusText(tracker, status, sizeof status);
    EXPECT_STREQ(status, "go\\x01away");
    Tracker_Delete(&tracker);
    // Tracker_Delete takes the pointer's address and sets it to null.
    EXPECT_EQ(tracker, nullptr);
}

// The peers of an answer reach the address list from the tracker; local ones only with
// allow-local, and those the IP filter refuses are kept as filtered.
TEST_F(TrackerTest, PeersReachTheAddressList) {
    for (int allowLocal = 0; allowLocal <= 1; ++allowLocal) {
        SCOPED_TRACE(allowLocal);
        FakeTracker server;
        Rig rig({server.Url()});
        IPList* list = Base_GetIPList(rig.side.base);
        IPList_SetAllowLocal(list, allowLocal);
        IPFilter_AddRule(Manager_GetIPFilter(rig.side.manager), IpAddress{{9, 0, 0, 0}}, IpAddress{{9, 255, 255, 255}},
                         IPFILTER_DENY, "test");
        server.Script(Answer(Dict({{"peers", Str(Compact({{8, 8, 8, 8, 6881}, {10, 0, 0, 1, 6881}, {127, 0, 0, 1, 7000},
                                                          {9, 1, 1, 1, 6881}}))}})));
        Base_SetActive(rig.side.base, 1);
        ASSERT_TRUE(rig.Exchange());
        int count = 0;
        IPList_GetCount(list, &count);
        std::vector<std::string> members;
        for (int i = 0; i < count; ++i) {
            IPListMember* member = nullptr;
            IPListMemberInfo info{};
            IPList_GetAt(list, i, &member);
            IPList_GetInfo(list, member, &info);
            EXPECT_EQ(info.source, IPLIST_SOURCE_TRACKER);
            members.push_back(Shown(info.address, info.port) + "/" + std::to_string(info.state));
        }
        if (allowLocal) {
            // The expected order follows the addresses, not the order of the answer (8, 10, 127,
            // 9).
            EXPECT_EQ(members, (std::vector<std::string>{"8.8.8.8:6881/100", "9.1.1.1:6881/4", "10.0.0.1:6881/100",
                                                         "127.0.0.1:7000/100"}));
        } else {
            EXPECT_EQ(members, (std::vector<std::string>{"8.8.8.8:6881/100", "9.1.1.1:6881/4"}));
        }
        // The line counts all four peers of the answer, even when the local ones are dropped.
        EXPECT_EQ(rig.LastLine(), "Received 4 peers.");
    }
}

// --- Rotation ------------------------------------------------------------------------------

// Three failed answers in a row on the first URL: it is given up (and made inactive) and the
// second hears "started". When every URL has been given up the client waits an hour, then
// starts over with every URL active again.
TEST_F(TrackerTest, RotationOverAnnounceUrls) {
    FakeTracker first;
    FakeTracker second;
    // Every answer from the first URL is a failure reason, so each of its three tries is a fresh
    // "started".
    first.SetDefault(Answer(Dict({{"failure reason", Str("unregistered torrent")}})));
    second.Script(Answer(Dict({{"interval", Int(1800)}})));
    // The second URL answers the first request it gets, then hangs up on every later one.
    second.SetDefault(Hangup());
    Rig rig({first.Url(), second.Url()});
    Base_SetActive(rig.side.base, 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.Exchange()) << i;
        EXPECT_EQ(Param(first.Last(), "event"), "started");
        // Each failure sets a 30 s retry (as SingleUrlGivenUpWaitsAnHour checks), so 30 s is added
        // before the next try.
        gNow = gNow + 30;
    }
    EXPECT_EQ(first.Count(), 3u);
    char status[TRACKER_TEXT_ROOM];
    Tracker_GetStatusText(rig.tracker, status, sizeof status);
    EXPECT_STREQ(status, "unregistered torrent");
    // After three failures the next tick moves to the second URL. It still sends "started",
    // because no URL has accepted a start yet.
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(second.Count(), 1u);
    EXPECT_EQ(Param(second.Last(), "event"), "started");
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_LEECHING);

    // The second leaves three updates in a row without an answer.
    gNow = gNow + 1800;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.Exchange()) << i;
        gNow = gNow + 30;
    }
    EXPECT_EQ(second.Count(), 4u);
    // After the second URL fails three times, the client is back in STARTING with no URL left.
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_STARTING);
    // Both given up: an hour's wait, and no request.
    EXPECT_FALSE(rig.Exchange());
    EXPECT_NE(Messages().find("2:Exceeded retry count on all trackers (3)\n"), std::string::npos) << Messages();
    EXPECT_EQ(rig.LastLine(), "Unable to contact a valid tracker - retry set to 60 minutes.");
    // The hour is counted from the tick that gave up, so the request comes at exactly 3600 s, not
    // at 3599.
    const double waitStart = gNow;
    gNow = waitStart + 3599;
    EXPECT_FALSE(rig.Exchange());
    gNow = waitStart + 3600;
    ASSERT_TRUE(rig.Exchange());
    // The first URL was made inactive by its failure answers; it is back after the reset.
    EXPECT_EQ(first.Count(), 4u);
    EXPECT_EQ(Param(first.Last(), "event"), "started");
}

// One URL that never answers: three failures, then the hour's wait.
TEST_F(TrackerTest, SingleUrlGivenUpWaitsAnHour) {
    FakeTracker server;
    server.SetDefault(Hangup());
    Rig rig({server.Url()});
    Base_SetActive(rig.side.base, 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.Exchange()) << i;
        // Each hang-up sets the retry interval to 30 s.
        EXPECT_EQ(Tracker_GetInterval(rig.tracker), 30);
        gNow = gNow + 30;
    }
    EXPECT_NE(Messages().find("2:Tracker failure 3 (max 3)\n"), std::string::npos);
    // The fourth tick sends nothing: the only URL has been given up, and the one-hour wait begins.
    EXPECT_FALSE(rig.Exchange());
    EXPECT_NE(Messages().find("2:Exceeded retry count on all trackers (3)\n"), std::string::npos);
    gNow = gNow + 3599;
    EXPECT_FALSE(rig.Exchange());
    gNow = gNow + 1;
    EXPECT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Count(), 4u);
}

// URLs the HTTP client cannot use are passed over at once, not after three failures each.
TEST_F(TrackerTest, UnsupportedSchemesAreSkipped) {
    FakeTracker server;
    // A udp URL and an https one come before the loopback URL. The first tick already reaches the
    // server, and no failure is counted.
    Rig rig({"udp://tracker.invalid:80/announce", "https://tracker.invalid/announce", server.Url()});
    Base_SetActive(rig.side.base, 1);
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(server.Count(), 1u);
    EXPECT_EQ(Tracker_GetFailures(rig.tracker), 0);
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_LEECHING);
}

// --- Stopping ------------------------------------------------------------------------------

TEST_F(TrackerTest, StopWithoutContactSendsNothing) {
    FakeTracker server;
    Rig rig({server.Url()});
    Base_SetActive(rig.side.base, 1);
    // The stop comes before any tick, so no "started" was ever sent.
    Base_SetActive(rig.side.base, 0);
    Tracker_Tick(rig.tracker);
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_IDLE);
    EXPECT_EQ(rig.LastLine(), "Never contacted tracker - set to idle...");
    EXPECT_EQ(Base_IsTrackerActive(rig.side.base), 0);
    // A short pause for any stray connection to show up in the request record before it is
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.Count(), 0u);
}

// A stop that arrives while "started" is on its way: the tracker hears "stopped" next.
TEST_F(TrackerTest, StopWhileRequestInFlightStillSendsStopped) {
    FakeTracker server;
    Reply slow = Answer("d8:intervali1800ee");
    // The 300 ms delay keeps "started" in flight while the stop arrives.
    slow.delayMs = 300;
    server.Script(slow);
    Rig rig({server.Url()});
    Base_SetActive(rig.side.base, 1);
    Tracker_Tick(rig.tracker);
    ASSERT_EQ(Tracker_GetStep(rig.tracker), TRACKER_STEP_RUNNING);
    Base_SetActive(rig.side.base, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ticks until the client reports itself inactive. Along the way the slow answer is taken, then
    // "stopped" is sent and answered by the default reply.
    while (Tracker_IsActive(rig.tracker) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Tracker_Tick(rig.tracker);
    }
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_IDLE);
    const auto targets = server.Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(Param(targets[0], "event"), "started");
    EXPECT_EQ(Param(targets[1], "event"), "stopped");
}

// "stopped" answered with an empty body: idle, and never "started" again.
TEST_F(TrackerTest, StopWithEmptyAnswerEndsIdle) {
    FakeTracker server;
    server.Script(Answer("d8:intervali1800ee"));
    // A 200 with an empty body, which is not the same as a hang-up. The "stopped" request still
    // ends in IDLE, with the "forced to idle" line.
    server.Script(Answer(""));
    Rig rig({server.Url()});
    Base_SetActive(rig.side.base, 1);
    ASSERT_TRUE(rig.Exchange());
    Base_SetActive(rig.side.base, 0);
    ASSERT_TRUE(rig.Exchange());
    EXPECT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_IDLE);
    EXPECT_EQ(rig.LastLine(), "Tracker forced to idle...");
    // Five hours of ticks send nothing more: an idle client stays idle.
    for (int i = 0; i < 5; ++i) {
        gNow = gNow + 3600;
        EXPECT_FALSE(rig.Exchange());
    }
    EXPECT_EQ(server.Count(), 2u);
}

// A start asked for while "stopped" is on its way begins anew once the stop has ended.
TEST_F(TrackerTest, RestartDuringStopAnnouncesAgain) {
    FakeTracker server;
    Reply slow = Answer("d8:intervali1800ee");
    slow.delayMs = 300;
    // "started" gets an immediate answer. The slow reply is kept for "stopped", so the restart
    // arrives while "stopped" is on its way.
    server.Script(Answer("d8:intervali1800ee"));
    server.Script(slow);
    Rig rig({server.Url()});
    Base_SetActive(rig.side.base, 1);
    ASSERT_TRUE(rig.Exchange());
    Base_SetActive(rig.side.base, 0);
    Tracker_Tick(rig.tracker);
    ASSERT_EQ(Tracker_GetStep(rig.tracker), TRACKER_STEP_RUNNING);
    Base_SetActive(rig.side.base, 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ticks until the third request, the new "started", has reached the server.
    while (server.Count() < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Tracker_Tick(rig.tracker);
    }
    const auto targets = server.Targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(Param(targets[1], "event"), "stopped");
    EXPECT_EQ(Param(targets[2], "event"), "started");
}

// --- Secrets -------------------------------------------------------------------------------

// A passkey in the announce URL never reaches a log line, whatever happens to the request.
TEST_F(TrackerTest, PasskeyStaysOutOfLogs) {
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"answered", Answer("d8:intervali60e5:peers0:e")},
        {"failure reason", Answer("d14:failure reason3:bade")},
        {"garbage", Answer("<html>SECRETKEY</html>")},
        {"hang-up", Hangup()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTracker server;
        server.Script(c.reply);
        std::string text;
        {
            // The announce path and query both hold the marker. The rig is built before the
            // capture starts, so the metafile's own loading output is left out.
            Rig rig({server.Url("/SECRETKEY/announce?passkey=SECRETKEY")});
            // From here on: loading the metafile is not the tracker client's business.
            testsupport::DiagnosticCapture capture;
            {
                std::lock_guard<std::mutex> hold(gMessageLock);
                gMessages.clear();
            }
            // Verbose on, so the request and its outcome are logged for each of the four cases.
            Tracker_SetVerbose(rig.tracker, 1);
            Base_SetActive(rig.side.base, 1);
            ASSERT_TRUE(rig.Exchange());
            // The text is read before the rig goes out of scope, so it holds both the captured
            // diagnostics and the print lines of this one exchange.
            text = capture.text() + Messages();
        }
        EXPECT_EQ(server.Count(), 1u);
        EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
    }
    char shown[TRACKER_TEXT_ROOM];
    // The user info and everything after host and port are dropped, leaving "..." in their place.
    Text_SafeUrl("http://user:pw@tracker.example:6969/a/KEY?passkey=KEY", shown, sizeof shown);
    EXPECT_STREQ(shown, "http://tracker.example:6969/...");
}

// --- In the engine -----------------------------------------------------------------------

// The Base starts its tracker client with the transfer, the engine thread ticks it, and a
// closed transfer stays with the engine until "stopped" has gone out.
TEST_F(TrackerTest, EngineAnnouncesStartAndStop) {
    FakeTracker server;
    Rig rig({server.Url()});
    // The engine thread ticks the client here, and gNow never moves, so null is passed instead of
    // TestClock.
    Tracker_SetClock(rig.tracker, nullptr);
    Manager* manager = rig.side.manager;
    Base_SetActive(rig.side.base, 1);
    Manager_SetActive(manager, 1);
    // One 10 s deadline covers both waits below: reaching LEECHING and the member being freed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Tracker_GetPhase(rig.tracker) != TRACKER_PHASE_LEECHING && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Tracker_GetPhase(rig.tracker), TRACKER_PHASE_LEECHING);
    const int port = Manager_GetListenPort(manager);
    EXPECT_GT(port, 0);
    Base_SetActive(rig.side.base, 0);
    // Closing and releasing the member does not free it at once. The engine keeps it until
    // "stopped" has been answered, and the loop below waits for that.
    Manager_CloseBase(manager, rig.side.member);
    Manager_ReleaseBase(manager, &rig.side.member);
    while (Manager_GetMemberCount(manager) > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Manager_GetMemberCount(manager), 0) << "freed once the tracker client is idle";
    Manager_SetActive(manager, 0);
    const auto targets = server.Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(Param(targets[0], "event"), "started");
    // With the engine listening, the announced port is the manager's listen port rather than the 0
    // seen in the ticked rigs.
    EXPECT_EQ(Param(targets[0], "port"), std::to_string(port));
    EXPECT_EQ(Param(targets[1], "event"), "stopped");
}
