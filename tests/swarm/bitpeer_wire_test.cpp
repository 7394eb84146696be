// The wire messages of a connected peer, with the test playing the remote peer byte by byte:
// hostile messages end the connection with their reason and never abort, and the Fast
// extension's rules (every request answered once, rejects matched exactly, our grants
// honoured) hold.
#include <gtest/gtest.h>

#include "content/torrent_fixture.h"
#include "runtime/sha1.h"
#include "support/peer_rig.h"
#include "swarm/iplist.h"
#include "swarm/stream.h"

using namespace peerrig;

namespace {

constexpr int kPiece = 49152;   // three slices
constexpr int kPieces = 6;

struct Frame {
    int id;   // -1: keep-alive
    std::string payload;
};

uint32_t Get32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Takes the complete frames off the front of the bytes; a partial one stays for later.
std::vector<Frame> TakeFrames(std::string& bytes) {
    std::vector<Frame> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const uint32_t length = Get32(bytes, at);
        if (at + 4 + length > bytes.size()) break;
        if (length == 0) {
            out.push_back({-1, ""});
        } else {
            out.push_back({static_cast<uint8_t>(bytes[at + 4]), bytes.substr(at + 5, length - 1)});
        }
        at += 4 + length;
    }
    bytes.erase(0, at);
    return out;
}

std::vector<Frame> Frames(std::string bytes) { return TakeFrames(bytes); }

std::string Triple(uint32_t index, uint32_t begin, uint32_t length) { return Be32(index) + Be32(begin) + Be32(length); }

int Count(const std::vector<Frame>& frames, int id) {
    int n = 0;
    for (const auto& f : frames) n += f.id == id ? 1 : 0;
    return n;
}

// Our engine with a transfer (complete or empty) dials a remote the test plays.
struct Remote {
    int piece;
    std::string data = fixture::Bytes(kPieces * piece, 11);
    std::string torrent = fixture::Torrent(fixture::Info("w.bin", {{{}, data}}, piece, false));
    Side side;
    BitPeerHost host;
    RawListener listener;
    BitPeer* peer = nullptr;
    int fd = -1;
    LogLines log;
    std::vector<Frame> greeting;   // what we sent right after the handshake
    std::string inbox;             // bytes from us not yet taken as frames
    std::vector<std::tuple<int, int, int>> released;
    int allow = 1;

    static void Release(void* user, BitPeer*, int index, int begin, int length) {
        static_cast<Remote*>(user)->released.emplace_back(index, begin, length);
    }
    static int AllowSend(void* user, int, int) { return static_cast<Remote*>(user)->allow; }

    explicit Remote(bool seed, int pieceLength = kPiece) : piece(pieceLength), side(torrent, "w.bin", seed ? data : "") {
        host = side.Host();
        host.user = &side;
    }
    ~Remote() {
        BitPeer_Delete(&peer);
        if (fd >= 0) close(fd);
    }

    // Connects with the standard handshake; false when we did not reach Good.
    bool Connect(bool fast, BitPeerHost* customHost = nullptr) {
        peer = Dial(side, listener.port, BITPEER_TYPE_NORMAL, customHost ? customHost : &host);
        log.Attach(peer);
        peerrig::Run({peer}, [&] { return fd >= 0 || (fd = listener.Accept(1)) >= 0; }, 5000);
        if (fd < 0) return false;
        peerrig::Run({peer}, [&] {
            inbox += Receive(fd, 1);
            return inbox.size() >= 68;
        });
        if (inbox.size() < 68) return false;
        inbox.erase(0, 68);
        uint8_t hash[20];
        Content_GetInfoHash(side.content, hash, sizeof hash);
        SendAll(fd, peerrig::Handshake(hash, "-XX0001-abcdefghijkl", fast));
        peerrig::Run({peer}, [&] { return BitPeer_GetState(peer) == BITPEER_STATE_GOOD; }, 5000);
        greeting = Drain();
        return BitPeer_GetState(peer) == BITPEER_STATE_GOOD;
    }
    // Lets our peer run for a moment and returns the frames it sent.
    std::vector<Frame> Drain(int ms = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        peerrig::Run({peer}, [&] {
            inbox += Receive(fd, 0);
            return std::chrono::steady_clock::now() >= end;
        }, ms + 1000);
        inbox += Receive(fd, 5);
        return TakeFrames(inbox);
    }
    std::vector<Frame> Say(const std::string& bytes, int ms = 30) {
        SendAll(fd, bytes);
        return Drain(ms);
    }
    bool Closed() { return BitPeer_GetState(peer) >= BITPEER_STATE_FAILURE; }
    // The remote's entry in the address list (added, loopback allowed), where a close records
    // how the connection ended.
    IPListMember* Listed() {
        IPList* list = Base_GetIPList(side.base);
        IPList_SetAllowLocal(list, 1);
        IpAddress address{};
        int port = 0;
        Transport_GetRemoteAddress(BitPeer_GetTransport(peer), &address, &port);
        IPListMember* member = nullptr;
        IPList_Add(list, IPLIST_KIND_PEER, address, port, &member);
        return member;
    }
    std::string Block(int index, int begin, int length) {
        return data.substr(static_cast<size_t>(index) * piece + static_cast<size_t>(begin), static_cast<size_t>(length));
    }
};

struct Hostile {
    const char* name;
    bool fast;
    bool seed;            // our side complete (requests are valid), else empty
    std::string bytes;
    const char* text;     // our log must show it (null: only the close)
    bool closes;
};

std::ostream& operator<<(std::ostream& os, const Hostile& h) { return os << h.name; }

std::vector<Hostile> HostileRows() {
    const uint32_t n = kPieces;
    std::vector<Hostile> rows = {
        {"choke long", false, true, Message(0, "x"), "[Read]  Choke (Failed; Message length (2 != 1)", true},
        {"unchoke long", false, true, Message(1, "x"), "[Read]  Unchoke (Failed; Message length (2 != 1)", true},
        {"interested long", false, true, Message(2, "xy"), "[Read]  Interested (Failed; Message length (3 != 1)", true},
        {"not interested long", false, true, Message(3, "x"),
         "[Read]  Not Interested (Failed; Message length (2 != 1)", true},
        {"have short", false, true, Message(4, "abc"), "[Read]  Have (Failed; Message length (4 != 5)", true},
        {"have index n", false, false, Message(4, Be32(n)), "[Read]  Have (Failed; Index invalid (6 >= 6)", true},
        {"have index max", false, false, Message(4, Be32(0xFFFFFFFF)),
         "[Read]  Have (Failed; Index invalid (4294967295 >= 6)", true},
        {"bitfield long", false, false, Message(5, "ab"), "[Read]  BitField (Failed; Message length (2 != 1)", true},
        {"request short", false, true, Message(6, "abcdefghijk"),
         "[Read]  Request (Failed; Message length (12 != 13)", true},
        {"request index n", false, true, Message(2) + Message(6, Triple(n, 0, 16384)), "Request (Failed; Not valid", true},
        {"request index max", false, true, Message(2) + Message(6, Triple(0xFFFFFFFF, 0, 16384)),
         "Request (Failed; Not valid", true},
        {"request past piece", false, true, Message(2) + Message(6, Triple(0, kPiece - 100, 16384)),
         "Request (Failed; Not valid", true},
        {"request begin overflow", false, true, Message(2) + Message(6, Triple(0, 0x7FFFFFF0, 16384)),
         "Request (Failed; Not valid", true},
        {"request begin negative", false, true, Message(2) + Message(6, Triple(0, 0xFFFFFFFF, 16)),
         "Request (Failed; Not valid", true},
        {"request length 0", false, true, Message(2) + Message(6, Triple(0, 0, 0)), "Request (Failed; Not valid", true},
        {"request length 128k+1", false, true, Message(2) + Message(6, Triple(0, 0, 131073)),
         "Request (Failed; Not valid", true},
        {"request length max", false, true, Message(2) + Message(6, Triple(0, 0, 0xFFFFFFFF)),
         "Request (Failed; Not valid", true},
        {"request not interested", false, true, Message(6, Triple(0, 0, 16384)),
         "Request (Failed; BitPeer not interested", true},
        {"request lacking", false, false, Message(2) + Message(6, Triple(0, 0, 16384)),
         "Request (Failed; Not available", true},
        {"piece 1 byte", false, true, Message(7, ""), "[Read]  Piece (Failed; Message length (1 < 9)", true},
        {"piece 8 bytes", false, true, Message(7, "1234567"), "[Read]  Piece (Failed; Message length (8 < 9)", true},
        {"piece unasked", false, false, Message(7, Triple(0, 0, 0) + "data"), "Piece (Failed; Nothing in queue", false},
        {"piece index max unasked", false, false, Message(7, Be32(0xFFFFFFFF) + Be32(0) + "data"),
         "Piece (Failed; Nothing in queue", false},
        {"cancel short", false, true, Message(8, "abc"), "[Read]  Cancel (Failed; Message length (4 != 13)", true},
        {"port short", false, true, Message(9, "a"), "[Read]  Port (Failed; Message length (2 != 3)", true},
        {"suggest without fast", false, true, Message(13, Be32(0)),
         "[Read] Fast-Suggest message received when FastExtension is not enabled on the connection", true},
        {"have all without fast", false, true, Message(14),
         "[Read] Fast-HaveAll message received when FastExtension is not enabled on the connection", true},
        {"have none without fast", false, true, Message(15),
         "[Read] Fast-HaveNone message received when FastExtension is not enabled on the connection", true},
        {"reject without fast", false, true, Message(16, Triple(0, 0, 16384)),
         "[Read] Fast-Reject message received when FastExtension is not enabled on the connection", true},
        {"allow fast without fast", false, true, Message(17, Be32(0)),
         "[Read] Fast-AllowFast message received when FastExtension is not enabled on the connection", true},
        {"suggest long", true, true, Message(13, "abcde"), "[Read] Fast-Suggest (Failed; Message length (6 != 5)", true},
        {"have all long", true, true, Message(14, "a"), "[Read] Fast-HaveAll (Failed; Message length (2 != 1)", true},
        {"have none long", true, true, Message(15, "a"), "[Read] Fast-HaveNone (Failed; Message length (2 != 1)", true},
        {"reject short", true, true, Message(16, "a"), "[Read] Fast-HaveReject (Failed; Message length (2 != 13)", true},
        {"allow fast short", true, true, Message(17, "a"),
         "[Read] Fast-HaveAllowFast (Failed; Message length (2 != 5)", true},
        {"suggest index max", true, false, Message(13, Be32(0xFFFFFFFF)), nullptr, false},
        {"allow fast index max then piece", true, false,
         Message(17, Be32(0xFFFFFFFF)) + Message(7, Be32(0xFFFFFFFF) + Be32(0) + std::string(16384, 'x')),
         "[Read] Fast-AllowFast (Ignored; Index invalid (4294967295 >= 6)", false},
        {"reject not asked", true, false, Message(16, Triple(0xFFFFFFFF, 0, 16384)), "Fast-HaveReject (Member", false},
        {"unknown id", false, true, Message(20, "xyz"), "[Read]  Unknown [20]", true},
        {"length 4 GiB", false, true, Be32(0xFFFFFFFF) + "x", nullptr, true},
        {"length 2 GiB", false, true, Be32(0x80000000) + "x", nullptr, true},
        {"length -4", false, true, Be32(0xFFFFFFFC) + "x", nullptr, true},
        {"length one above the limit", false, true, Be32(STREAM_MAX_MESSAGE + 1) + "x", nullptr, true},
        {"length at the limit", false, false,
         Be32(STREAM_MAX_MESSAGE) + "\x07" + Triple(0, 0, 0).substr(0, 8) + std::string(STREAM_MAX_MESSAGE - 9, 'z'),
         "Piece (Failed; Nothing in queue", false},
    };
    return rows;
}

}  // namespace

class HostileMessage : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileMessage, EndsOrIsIgnoredWithItsReason) {
    const Hostile& h = GetParam();
    Remote r(h.seed);
    ASSERT_TRUE(r.Connect(h.fast)) << r.log.All();
    r.Say(h.bytes, 60);
    EXPECT_EQ(r.Closed(), h.closes) << r.log.All();
    if (h.closes) {
        EXPECT_STREQ(BitPeer_GetCloseReason(r.peer), "Read Handler");
    }
    if (h.text) {
        EXPECT_TRUE(r.log.Has(h.text)) << "wanted: " << h.text << "\n" << r.log.All();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileMessage, ::testing::ValuesIn(HostileRows()));

TEST(PeerWire, GreetingWithAndWithoutFast) {
    {
        Remote r(true);
        ASSERT_TRUE(r.Connect(false));
        ASSERT_EQ(r.greeting.size(), 1u) << "without Fast only the bit field";
        EXPECT_EQ(r.greeting[0].id, STREAM_BITFIELD);
        EXPECT_EQ(r.greeting[0].payload, std::string("\xFC", 1));
    }
    {
        Remote r(true);
        ASSERT_TRUE(r.Connect(true));
        ASSERT_GE(r.greeting.size(), 1u);
        EXPECT_EQ(r.greeting[0].id, STREAM_HAVE_ALL);
        EXPECT_EQ(Count(r.greeting, STREAM_ALLOW_FAST), kPieces) << "fewer pieces than the set: every piece";
        EXPECT_EQ(Count(r.greeting, STREAM_SUGGEST), kPieces);
        EXPECT_TRUE(r.log.Has("Fast extension support detected"));
    }
    {
        Remote r(false);
        ASSERT_TRUE(r.Connect(true));
        ASSERT_GE(r.greeting.size(), 1u);
        EXPECT_EQ(r.greeting[0].id, STREAM_HAVE_NONE);
        EXPECT_EQ(Count(r.greeting, STREAM_SUGGEST), 0) << "nothing to suggest";
    }
    {
        Remote r(false);
        ASSERT_TRUE(r.Connect(false));
        ASSERT_EQ(r.greeting.size(), 1u);
        EXPECT_EQ(r.greeting[0].id, STREAM_BITFIELD) << "an empty bit field all the same";
    }
}

TEST(PeerWire, FastOnlyWhenOfferedOnBothSides) {
    Remote r(true);
    BitPeerHost host = r.host;
    Manager_SetUseFast(r.side.manager, 0);
    ASSERT_TRUE(r.Connect(true, &host));
    EXPECT_EQ(BitPeer_IsFast(r.peer), 0);
    EXPECT_EQ(r.greeting[0].id, STREAM_BITFIELD);
}

// A seed answers requests, rejects those it must not serve, and answers each exactly once.
TEST(PeerWire, RequestsUnderFast) {
    Remote r(true);
    ASSERT_TRUE(r.Connect(true));
    int granted[16];
    ASSERT_EQ(BitPeer_GetGrantedFast(r.peer, granted, 16), kPieces);
    // Choked: our grant is honoured (every piece here), a duplicate is rejected.
    auto frames = r.Say(Message(2) + Message(6, Triple(1, 0, 16384)) + Message(6, Triple(1, 0, 16384)));
    EXPECT_EQ(Count(frames, STREAM_REJECT), 1) << r.log.All();
    EXPECT_EQ(Count(frames, STREAM_PIECE), 1);
    EXPECT_EQ(BitPeer_GetErrors(r.peer), 1);
}

TEST(PeerWire, CancelUnderFastRejectsAndNeverSends) {
    Remote r(true);
    BitPeerHost host = r.host;
    host.user = &r;
    host.pick = nullptr;
    host.release = Remote::Release;
    host.allowSend = Remote::AllowSend;
    r.allow = 0;   // the shaper holds every block back
    ASSERT_TRUE(r.Connect(true, &host));
    auto frames = r.Say(Message(2) + Message(6, Triple(2, 16384, 16384)));
    EXPECT_EQ(Count(frames, STREAM_PIECE), 0) << "refused by the shaper: kept, not sent";
    EXPECT_EQ(SliceQueue_Count(BitPeer_GetSendQueue(r.peer)), 1);
    frames = r.Say(Message(8, Triple(2, 16384, 16384)));
    ASSERT_EQ(Count(frames, STREAM_REJECT), 1);
    r.allow = 1;
    frames = r.Say("");
    EXPECT_EQ(Count(frames, STREAM_PIECE), 0);
    EXPECT_EQ(SliceQueue_Count(BitPeer_GetSendQueue(r.peer)), 0);
}

TEST(PeerWire, ChokeUnderFastRejectsWhatWasNotGranted) {
    // More pieces than the allowed-fast set, so that some are not granted.
    const std::string data = fixture::Bytes(40 * 16384, 5);
    const std::string torrent = fixture::Torrent(fixture::Info("c.bin", {{{}, data}}, 16384, false));
    Side side(torrent, "c.bin", data);
    BitPeerHost host = side.Host();
    host.allowSend = Remote::AllowSend;
    Remote dummy(false);
    dummy.allow = 0;
    host.user = &dummy;   // AllowSend reads `allow` from here; nothing else is used
    host.pick = nullptr;
    host.release = nullptr;
    host.unchoke = Side::Unchoke;
    RawListener listener;
    BitPeer* peer = Dial(side, listener.port, BITPEER_TYPE_NORMAL, &host);
    int fd = -1;
    peerrig::Run({peer}, [&] { return (fd = listener.Accept(1)) >= 0; });
    ASSERT_GE(fd, 0);
    uint8_t hash[20];
    Content_GetInfoHash(side.content, hash, sizeof hash);
    SendAll(fd, peerrig::Handshake(hash, "-XX0001-abcdefghijkl", true));
    peerrig::Run({peer}, [&] { return BitPeer_GetState(peer) == BITPEER_STATE_GOOD; });
    int granted[16];
    ASSERT_EQ(BitPeer_GetGrantedFast(peer, granted, 16), 16);
    int notGranted = 0;
    while (std::find(granted, granted + 16, notGranted) != granted + 16) ++notGranted;
    SendAll(fd, Message(2) + Message(6, Triple(static_cast<uint32_t>(granted[0]), 0, 16384)) +
                    Message(6, Triple(static_cast<uint32_t>(notGranted), 0, 16384)));
    peerrig::Run({peer}, [&] { return SliceQueue_Count(BitPeer_GetSendQueue(peer)) == 2; }, 2000);
    ASSERT_EQ(SliceQueue_Count(BitPeer_GetSendQueue(peer)), 2) << "unchoked at once on Interested";
    Receive(fd, 5);
    BitPeer_SetFlow(peer, STREAM_CHOKE);
    const auto frames = Frames(Receive(fd, 20));
    ASSERT_EQ(Count(frames, STREAM_REJECT), 1);
    for (const auto& f : frames) {
        if (f.id == STREAM_REJECT) {
            EXPECT_EQ(Get32(f.payload, 0), static_cast<uint32_t>(notGranted));
        }
    }
    EXPECT_EQ(SliceQueue_Count(BitPeer_GetSendQueue(peer)), 1) << "the granted request stays";
    BitPeer_Delete(&peer);
    close(fd);
}

TEST(PeerWire, RequestWhileChokedWithoutFastIsIgnored) {
    Remote r(true);
    BitPeerHost host = r.host;
    host.unchoke = nullptr;   // nobody unchokes
    ASSERT_TRUE(r.Connect(false, &host));
    auto frames = r.Say(Message(2) + Message(6, Triple(0, 0, 16384)));
    EXPECT_FALSE(r.Closed());
    EXPECT_EQ(Count(frames, STREAM_PIECE), 0);
    EXPECT_TRUE(r.log.Has("[Read]  Request (Failed; BitPeer is choked 0:0:16384)"));
    EXPECT_EQ(BitPeer_GetErrors(r.peer), 0) << "a request that crossed our choke is no fault";
}

// A reject takes out exactly the slice named, which goes back to the picker; the piece is
// verified only once all of it has come.
TEST(PeerWire, RejectOfTheMiddleSlice) {
    Remote r(false);
    BitPeerHost host = r.host;
    host.user = &r;
    host.pick = [](void* user, BitPeer* peer) -> int {
        Remote* remote = static_cast<Remote*>(user);
        return remote->released.empty() && SliceQueue_IsEmpty(BitPeer_GetRequestQueue(peer))
                   ? SliceQueue_AddPiece(BitPeer_GetRequestQueue(peer), 0)
                   : 0;
    };
    host.release = Remote::Release;
    ASSERT_TRUE(r.Connect(true, &host));
    auto frames = r.Say(Message(14) + Message(1), 40);
    ASSERT_EQ(Count(frames, STREAM_REQUEST), 3) << r.log.All();
    frames = r.Say(Message(7, Be32(0) + Be32(0) + r.Block(0, 0, 16384)) + Message(16, Triple(0, 16384, 16384)) +
                   Message(7, Be32(0) + Be32(32768) + r.Block(0, 32768, 16384)));
    ASSERT_EQ(r.released.size(), 1u);
    EXPECT_EQ(r.released[0], std::make_tuple(0, 16384, 16384));
    int good = 0, corrupt = 0, bad = 0;
    BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
    EXPECT_EQ(good + corrupt + bad, 0) << "two of three slices: nothing verified\n" << r.log.All();
    EXPECT_FALSE(r.Closed());
    // The slice comes again (here: asked for by hand, as the picker would), then the piece passes.
    SliceQueue_Add(BitPeer_GetRequestQueue(r.peer), 0, 16384, 16384, nullptr);
    BitPeer_SendRequests(r.peer, 1);
    frames = r.Say(Message(7, Be32(0) + Be32(16384) + r.Block(0, 16384, 16384)));
    BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
    EXPECT_EQ(good, 1) << r.log.All();
    EXPECT_EQ(corrupt, 0);
    EXPECT_TRUE(BitField_Get(Content_GetHaveBits(r.side.content), 0));
}

TEST(PeerWire, CorruptPiecesBlockThePeer) {
    Remote r(false);
    ASSERT_TRUE(r.Connect(false));
    IPList* list = Base_GetIPList(r.side.base);
    IPListMember* member = r.Listed();
    ASSERT_NE(member, nullptr);
    BitPeer_SetCorruptRetry(r.peer, 1);
    auto frames = r.Say(Message(5, std::string("\xFC", 1)) + Message(1), 40);
    ASSERT_GE(Count(frames, STREAM_REQUEST), 3) << r.log.All();
    // Two pieces of garbage, one good piece.
    std::string replies;
    for (int piece : {0, 1}) {
        for (int b = 0; b < kPiece; b += 16384) replies += Message(7, Be32(piece) + Be32(b) + std::string(16384, 'g'));
    }
    r.Say(replies, 60);
    EXPECT_TRUE(r.log.Has("Building full (3) request off index (0) on corrupt content")) << r.log.All();
    int good = 0, corrupt = 0, bad = 0;
    BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
    EXPECT_EQ(corrupt, 2) << r.log.All();
    BitPeer_Close(r.peer, "test", 0);
    int state = 0;
    IPList_GetState(list, member, &state);
    EXPECT_EQ(state, IPLIST_STATE_BLOCKED);
    EXPECT_TRUE(r.log.Has("Piece results [Good:0 Corrupt:2 Bad:0] Errors=2 *Blocked*")) << r.log.All();
}

// Blocks are gathered per piece and the piece is checked by a digest taken on arrival, also
// when its blocks come out of order and interleaved with another piece's (a seed whose disk
// reads finish in any order): with pieces that fit the gathering buffer (a corrupt one then
// never reaches the files) and pieces longer than it (written in several runs).
TEST(PeerWire, PiecesAreCheckedOnArrival) {
    for (const int pieceLength : {kPiece, 2 * BITPEER_ASSEMBLY_BYTES}) {
        SCOPED_TRACE(pieceLength);
        const bool fits = pieceLength <= BITPEER_ASSEMBLY_BYTES;
        Remote r(false, pieceLength);
        ASSERT_TRUE(r.Connect(false));
        auto frames = r.Say(Message(5, std::string("\xFC", 1)) + Message(1), 40);
        ASSERT_GE(Count(frames, STREAM_REQUEST), 1) << r.log.All();
        std::string replies;
        for (int b = 0; b < pieceLength; b += 16384) replies += Message(7, Be32(0) + Be32(b) + std::string(16384, 'g'));
        for (int b = 0; b < pieceLength; b += 16384) replies += Message(7, Be32(1) + Be32(b) + r.Block(1, b, 16384));
        r.Say(replies, 100);
        int good = 0, corrupt = 0, bad = 0;
        BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
        EXPECT_EQ(corrupt, 1) << r.log.All();
        EXPECT_EQ(good, 1);
        BitField* have = Content_GetHaveBits(r.side.content);
        EXPECT_FALSE(BitField_Get(have, 0));
        EXPECT_TRUE(BitField_Get(have, 1));
        EXPECT_FALSE(Content_IsPieceWritten(r.side.content, 0)) << "a bad piece is fetched whole again";
        std::string back(16384, 0);
        if (fits) {
            Content_ReadPiece(r.side.content, 0, 0, back.data(), 16384);
            EXPECT_NE(back, std::string(16384, 'g'));
        }
        // The next two pieces with their blocks turned around and interleaved.
        frames = r.Drain(40);
        replies.clear();
        for (int b = pieceLength - 16384; b >= 0; b -= 16384) {
            for (int piece : {2, 3}) replies += Message(7, Be32(piece) + Be32(b) + r.Block(piece, b, 16384));
        }
        r.Say(replies, 100);
        BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
        EXPECT_EQ(good, 3) << r.log.All();
        EXPECT_TRUE(BitField_Get(have, 2) && BitField_Get(have, 3));
        EXPECT_EQ(bad, 0);
        if (fits) {
            // A corrupt piece out of order is refused before it reaches the files, too.
            frames = r.Drain(40);
            replies.clear();
            for (int b = pieceLength - 16384; b >= 0; b -= 16384) replies += Message(7, Be32(4) + Be32(b) + std::string(16384, 'h'));
            r.Say(replies, 100);
            BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
            EXPECT_EQ(corrupt, 2) << r.log.All();
            Content_ReadPiece(r.side.content, 4, 0, back.data(), 16384);
            EXPECT_NE(back.find_first_not_of('h'), std::string::npos) << "the corrupt blocks reached the files";
        }
        EXPECT_FALSE(r.Closed());
    }
}

// A gathered run reaches the files before its piece's other slices leave the connection
// (rejected, or the connection closes): whoever fetches the rest finds the whole piece there.
TEST(PeerWire, GatheredBlocksReachTheFilesBeforeTheRestLeaves) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "reject");
        Remote r(false);
        ASSERT_TRUE(r.Connect(true));
        auto frames = r.Say(Message(14) + Message(1), 40);
        ASSERT_GE(Count(frames, STREAM_REQUEST), 3) << r.log.All();
        std::string say = Message(7, Be32(0) + Be32(0) + r.Block(0, 0, 16384));
        if (!close) say += Message(16, Triple(0, 16384, 16384)) + Message(16, Triple(0, 32768, 16384));
        r.Say(say);
        if (close) BitPeer_Close(r.peer, "test", 0);
        // Another connection brings the two other blocks.
        for (int b : {16384, 32768}) ASSERT_EQ(Content_WriteBlock(r.side.content, 0, b, r.Block(0, b, 16384).data(), 16384), 1);
        EXPECT_TRUE(Content_IsPieceWritten(r.side.content, 0)) << r.log.All();
        int failed = 0;
        EXPECT_EQ(Content_AuthenticatePiece(r.side.content, 0, &failed), 1);
    }
}

// Blocks of a piece whose verified copy a web seed is writing are dropped: written after the
// check, they would stand on disk in place of the verified bytes.
TEST(PeerWire, BlocksOfASealedPieceAreDropped) {
    Remote r(false);
    ASSERT_TRUE(r.Connect(false));
    auto frames = r.Say(Message(5, std::string("\xFC", 1)) + Message(1), 40);
    ASSERT_GE(Count(frames, STREAM_REQUEST), 3) << r.log.All();
    Content_SealPiece(r.side.content, 0, 1);
    std::string replies;
    for (int b = 0; b < kPiece; b += 16384) replies += Message(7, Be32(0) + Be32(b) + std::string(16384, 'g'));
    r.Say(replies, 60);
    EXPECT_FALSE(Content_IsPieceWritten(r.side.content, 0));
    int good = 0, corrupt = 0, bad = 0;
    BitPeer_GetPieceResults(r.peer, &good, &corrupt, &bad);
    EXPECT_EQ(good + corrupt + bad, 0) << r.log.All();
    std::string back(16384, 0);
    Content_ReadPiece(r.side.content, 0, 0, back.data(), 16384);
    EXPECT_NE(back, std::string(16384, 'g'));
    EXPECT_FALSE(r.Closed());
}

TEST(PeerWire, KeepAliveAnsweredOnceAndProbesNotEchoed) {
    Remote r(true);
    ASSERT_TRUE(r.Connect(false));
    auto frames = r.Say(Be32(0));
    EXPECT_EQ(Count(frames, -1), 1) << "a peer's keep-alive is answered";
    BitPeer_SendKeepAlive(r.peer);
    frames = r.Drain(20);
    EXPECT_EQ(Count(frames, -1), 1) << "our probe";
    frames = r.Say(Be32(0));
    EXPECT_EQ(Count(frames, -1), 0) << "the answer to our probe is not answered again";
}

TEST(PeerWire, BothCompleteCloses) {
    Remote r(true);
    ASSERT_TRUE(r.Connect(false));
    r.Say(Message(5, std::string("\xFC", 1)));
    EXPECT_TRUE(r.Closed());
    EXPECT_TRUE(r.log.Has("[Read]  BitField (Disconnect; Both peers complete)"));
}

// Some clients send their whole bit field again where others send Have: it adds to what the
// peer has.
TEST(PeerWire, BitFieldAfterHaveIsMerged) {
    Remote r(false);
    ASSERT_TRUE(r.Connect(false));
    r.Say(Message(4, Be32(1)) + Message(5, std::string("\x84", 1)));
    EXPECT_FALSE(r.Closed()) << r.log.All();
    BitField* theirs = BitPeer_GetPeerBits(r.peer);
    EXPECT_EQ(BitField_GetCount(theirs), 3);
    EXPECT_TRUE(BitField_Get(theirs, 0) && BitField_Get(theirs, 1) && BitField_Get(theirs, 5));
}

TEST(PeerWire, DuplicatePeerIdRefused) {
    Remote first(true);
    IPList* list = Base_GetIPList(first.side.base);
    IPList_SetAllowLocal(list, 1);
    IPListMember* member = nullptr;
    ASSERT_EQ(IPList_Add(list, IPLIST_KIND_PEER, IpAddress{{127, 0, 0, 9}}, 6881, &member), 1);
    IPList_SetPeerID(list, member, reinterpret_cast<const uint8_t*>("-XX0001-abcdefghijkl"), 20);
    IPList_SetConnected(list, member);
    first.peer = Dial(first.side, first.listener.port, BITPEER_TYPE_NORMAL, &first.host);
    first.log.Attach(first.peer);
    peerrig::Run({first.peer}, [&] { return (first.fd = first.listener.Accept(1)) >= 0; });
    uint8_t hash[20];
    Content_GetInfoHash(first.side.content, hash, sizeof hash);
    SendAll(first.fd, peerrig::Handshake(hash, "-XX0001-abcdefghijkl", false));
    peerrig::Run({first.peer}, [&] { return first.Closed(); }, 3000);
    EXPECT_TRUE(first.log.Has("BitPeer already connected")) << first.log.All();
}

// A peer cannot make the send queue long: past the cap a request is refused with a Reject
// under Fast; without Fast a dropped request would be waited for forever, so the connection ends.
TEST(PeerWire, SendQueueIsCapped) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "Fast" : "no Fast");
        Remote r(true);
        BitPeerHost host = r.host;
        host.user = &r;
        host.allowSend = Remote::AllowSend;
        r.allow = 0;   // nothing leaves, so every request stays queued
        ASSERT_TRUE(r.Connect(fast, &host));
        std::string requests = Message(2);
        // Distinct requests over every piece.
        for (int i = 0; i <= SLICE_SEND_QUEUE_LIMIT; ++i) {
            requests += Message(6, Triple(static_cast<uint32_t>(i % kPieces), static_cast<uint32_t>(i / kPieces * 16), 16));
        }
        const auto frames = r.Say(requests, 60);
        EXPECT_EQ(SliceQueue_Count(BitPeer_GetSendQueue(r.peer)), SLICE_SEND_QUEUE_LIMIT);
        EXPECT_EQ(Count(frames, STREAM_REJECT), fast ? 1 : 0);
        EXPECT_EQ(r.Closed(), !fast);
    }
}

// A complete copy advertises by its seeding mode: everything, about 5 % (super) or about 80 %
// (stealth); with Fast a complete copy always says HaveAll.
TEST(PeerWire, SeedingModesAdvertise) {
    // Enough pieces that the share is measurable.
    const std::string data = fixture::Bytes(400 * 16384, 9);
    const std::string torrent = fixture::Torrent(fixture::Info("s.bin", {{{}, data}}, 16384, false));
    const struct {
        int mode;
        bool fast;
        int low, high;   // advertised pieces expected
    } rows[] = {{BITPEER_SEED_NORMAL, false, 400, 400},
                {BITPEER_SEED_SUPER, false, 4, 45},
                {BITPEER_SEED_STEALTH, false, 280, 360},
                {BITPEER_SEED_SUPER, true, -1, -1}};
    for (const auto& row : rows) {
        Side side(torrent, "s.bin", data);
        BitPeerHost host = side.Host();
        RawListener listener;
        BitPeer* peer = Dial(side, listener.port, BITPEER_TYPE_NORMAL, &host);
        BitPeer_SetSeedingMode(peer, row.mode);
        LogLines log;
        log.Attach(peer);
        int fd = -1;
        peerrig::Run({peer}, [&] { return (fd = listener.Accept(1)) >= 0; });
        ASSERT_GE(fd, 0);
        uint8_t hash[20];
        Content_GetInfoHash(side.content, hash, sizeof hash);
        SendAll(fd, peerrig::Handshake(hash, "-XX0001-abcdefghijkl", row.fast));
        std::string got;
        peerrig::Run({peer}, [&] {
            got += Receive(fd, 1);
            return got.size() >= 68 + 4 + 1 + 50;
        });
        const auto frames = Frames(got.substr(68));
        ASSERT_FALSE(frames.empty()) << log.All();
        if (row.fast) {
            EXPECT_EQ(frames[0].id, STREAM_HAVE_ALL);
        } else {
            ASSERT_EQ(frames[0].id, STREAM_BITFIELD);
            int advertised = 0;
            for (char c : frames[0].payload) advertised += __builtin_popcount(static_cast<uint8_t>(c));
            EXPECT_GE(advertised, row.low) << "mode " << row.mode;
            EXPECT_LE(advertised, row.high) << "mode " << row.mode;
            EXPECT_TRUE(log.Has("Seeding mode (")) << log.All();
        }
        BitPeer_Delete(&peer);
        close(fd);
    }
}

// How a connection ends is kept in the address list: a failure is offered again, an end of
// our own choosing is not.
TEST(PeerWire, CloseRecordsTheOutcome) {
    for (int failure : {1, 0}) {
        Remote r(true);
        ASSERT_TRUE(r.Connect(false));
        IPList* list = Base_GetIPList(r.side.base);
        IPListMember* member = r.Listed();
        ASSERT_NE(member, nullptr);
        r.Say(Message(2));
        BitPeer_Close(r.peer, "test", failure);
        EXPECT_EQ(BitPeer_GetState(r.peer), failure ? BITPEER_STATE_FAILURE : BITPEER_STATE_CLOSE);
        int state = 0;
        IPList_GetState(list, member, &state);
        EXPECT_EQ(state, failure ? IPLIST_STATE_RETRY : IPLIST_STATE_ENDED);
        EXPECT_TRUE(r.log.Has("Closing at [test]"));
        EXPECT_TRUE(r.log.Has("Piece results [Good:0 Corrupt:0 Bad:0] Errors=0")) << "a message came: the summary";
        EXPECT_EQ(BitPeer_Close(r.peer, "again", 1), 0) << "only once";
    }
}

// Requests sent while choked for an allowed-fast piece still stand when the peer unchokes us:
// they are not sent a second time (the blocks would come twice).
TEST(PeerWire, UnchokeUnderFastDoesNotRepeatAllowedFastRequests) {
    Remote r(false);
    ASSERT_TRUE(r.Connect(true));
    auto frames = r.Say(Message(14) + Message(17, Be32(2)), 40);
    ASSERT_EQ(Count(frames, STREAM_REQUEST), 3) << "the allowed piece, asked for while choked\n" << r.log.All();
    frames = r.Say(Message(1), 40);
    for (const auto& f : frames) {
        if (f.id == STREAM_REQUEST) {
            EXPECT_NE(Get32(f.payload, 0), 2u) << "piece 2 asked for again";
        }
    }
}

// Without Fast a choke drops our requests, so the next Unchoke asks for them again; a second
// Unchoke without a Choke between asks for nothing twice.
TEST(PeerWire, UnchokeWithoutFastRepeatsRequestsOnlyAfterAChoke) {
    Remote r(false);
    ASSERT_TRUE(r.Connect(false));
    auto frames = r.Say(Message(5, std::string(1, static_cast<char>(0xFC))) + Message(1), 40);
    const int asked = Count(frames, STREAM_REQUEST);
    ASSERT_GT(asked, 0) << r.log.All();
    frames = r.Say(Message(1), 40);
    EXPECT_EQ(Count(frames, STREAM_REQUEST), 0) << "an Unchoke while unchoked repeated requests";
    frames = r.Say(Message(0) + Message(1), 40);
    EXPECT_EQ(Count(frames, STREAM_REQUEST), asked) << "after a Choke every request goes again";
}

// A fast connection asks for more than its starting depth within its first second: the
// depth follows its rate so far, not only that of the last whole second (none yet).
TEST(PeerWire, PipelineDeepensInTheFirstSecond) {
    Remote r(false, 64 * 16384);
    ASSERT_TRUE(r.Connect(false));
    auto frames = r.Say(Message(5, std::string(1, static_cast<char>(0xFC))) + Message(1), 40);
    std::string replies;
    int answered = 0;
    for (const Frame& f : frames) {
        if (f.id != STREAM_REQUEST) continue;
        const uint32_t index = Get32(f.payload, 0), begin = Get32(f.payload, 4), length = Get32(f.payload, 8);
        replies += Message(7, Be32(index) + Be32(begin) + r.Block(static_cast<int>(index), static_cast<int>(begin), static_cast<int>(length)));
        ++answered;
    }
    ASSERT_EQ(answered, BITPEER_DEFAULT_OUTSTANDING) << r.log.All();
    frames = r.Say(replies, 60);
    EXPECT_GT(Count(frames, STREAM_REQUEST), BITPEER_DEFAULT_OUTSTANDING) << r.log.All();
}
