// The peer set with running engines: a leech that knows one address dials it, the seed's
// engine identifies the inbound connection and hands it to its peer set, and the whole content
// arrives through the picker; a handshake that fails is retried with the next type.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "content/torrent_fixture.h"
#include "runtime/thread.h"
#include "support/peer_rig.h"
#include "swarm/bitbase.h"
#include "swarm/bitpeer_private.h"
#include "swarm/iplist.h"
#include "swarm/piece.h"

using namespace peerrig;

namespace {

constexpr int kPiece = 65536;

// A side whose engine thread runs, listening on loopback.
struct Running {
    Side side;
    explicit Running(const std::string& torrent, const std::string& data, int outgoingTypes = 11)
        : side(torrent, "r.bin", data) {
        Manager_SetListenAddress(side.manager, &kLoopback);
        Manager_SetAllowLocalIP(side.manager, 1);
        Manager_SetConnectionTypes(side.manager, -1, outgoingTypes, 1);
        IPList_SetAllowLocal(Base_GetIPList(side.base), 1);
        BitBase_SetConnectInterval(Base_GetBitBase(side.base), 1);
        Base_SetActive(side.base, 1);
        Manager_SetActive(side.manager, 1);
    }
    ~Running() {
        Base_SetActive(side.base, 0);
        Manager_SetActive(side.manager, 0);
    }
    int Port() {
        for (int i = 0; i < 200 && Manager_GetListenPort(side.manager) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Manager_GetListenPort(side.manager);
    }
    void Knows(int port) {
        IPListMember* member = nullptr;
        IPList_Add(Base_GetIPList(side.base), IPLIST_KIND_PEER, Loopback(), port, &member);
    }
    // The completion time is what other threads may read while the engine runs; the content
    // itself is looked at once the engine has stopped.
    bool WaitComplete(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Base_GetCompletionTime(side.base) == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Manager_SetActive(side.manager, 0);
        return side.Complete();
    }
    static const IpAddress kLoopback;
};
const IpAddress Running::kLoopback = {{127, 0, 0, 1}};

}  // namespace

TEST(PeerSet, LeechFetchesEverythingFromASeed) {
    const std::string data = fixture::Bytes(40 * kPiece + 777, 4);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    // Plain handshakes only: this is about the peer sets, not the handshake order.
    Running seed(torrent, data, BITPEER_TYPE_NORMAL);
    Running leech(torrent, "", BITPEER_TYPE_NORMAL);
    ASSERT_GT(seed.Port(), 0);
    leech.Knows(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(20000)) << "have " << leech.side.Have();
    Base_SetActive(leech.side.base, 0);   // files flushed and closed
    EXPECT_EQ(testsupport::ReadFile(leech.side.dir.file("r.bin")), data);
    int64_t received = 0;
    BitBase_GetTotals(Base_GetBitBase(leech.side.base), &received, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GE(received, static_cast<int64_t>(data.size()));
}

// The masked handshake first: a seed that speaks it answers at once.
TEST(PeerSet, DefaultTypesBetweenTwoEngines) {
    const std::string data = fixture::Bytes(8 * kPiece, 5);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Running seed(torrent, data);
    Running leech(torrent, "");
    ASSERT_GT(seed.Port(), 0);
    leech.Knows(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(20000)) << "have " << leech.side.Have();
}

// A peer that closes every handshake: the peer set walks the types masked, obfuscated,
// standard, each on a new connection, and then gives up.
TEST(PeerSet, FailedHandshakesRetryEveryType) {
    const std::string data = fixture::Bytes(4 * kPiece, 6);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Running leech(torrent, "");
    RawListener refuser;
    leech.Knows(refuser.port);
    int connections = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connections < 3 && std::chrono::steady_clock::now() < end) {
        const int fd = refuser.Accept(100);
        if (fd < 0) continue;
        ++connections;
        Receive(fd, 20);
        close(fd);
    }
    EXPECT_EQ(connections, 3) << "masked, obfuscated, standard";
    EXPECT_LT(refuser.Accept(1500), 0) << "no fourth type";
}

namespace {

// Accepted connections from loopback, as the Manager hands them over after identification.
struct Inbound {
    Listener listener;
    std::vector<int> remotes;
    ~Inbound() {
        for (int fd : remotes) close(fd);
    }
    BitPeer* Next() {
        remotes.push_back(RawConnect(listener.port));
        Transport* accepted = listener.Accept();
        BitPeer* peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetTransport(peer, accepted);
        return peer;
    }
};

std::string LastLog(BitBase* b) {
    char line[BITBASE_LOG_ROOM];
    BitBase_GetLastLog(b, line, sizeof line);
    return line;
}

}  // namespace

TEST(PeerSetInherit, RefusesWhatItMustAndReplacesAStaleContact) {
    const std::string data = fixture::Bytes(4 * kPiece, 8);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Side side(torrent, "r.bin", "");
    BitBase* peers = Base_GetBitBase(side.base);
    Inbound in;
    // The first is taken; a second from the same address replaces it while it is still in
    // Contact, and is refused once the first has reached Good.
    BitPeer* first = in.Next();
    ASSERT_EQ(BitBase_Inherit(peers, first), 1);
    BitPeer* second = in.Next();
    ASSERT_EQ(BitBase_Inherit(peers, second), 1);
    EXPECT_NE(LastLog(peers).find("Overriding existing connection [127.0.0.1:"), std::string::npos) << LastLog(peers);
    EXPECT_EQ(BitPeer_GetState(first), BITPEER_STATE_FAILURE);
    EXPECT_STREQ(BitPeer_GetCloseReason(first), "Connect override");
    BitPeer_SetState(second, BITPEER_STATE_GOOD);
    BitPeer* third = in.Next();
    EXPECT_EQ(BitBase_Inherit(peers, third), 0);
    EXPECT_NE(LastLog(peers).find("Already connected [127.0.0.1:"), std::string::npos);
    EXPECT_NE(LastLog(peers).find("[7:Good]"), std::string::npos) << LastLog(peers);
    BitPeer_Delete(&third);
    // A full set refuses.
    BitBase_SetMaxPeers(peers, 1);
    BitPeer* fourth = in.Next();
    EXPECT_EQ(BitBase_Inherit(peers, fourth), 0);
    EXPECT_EQ(LastLog(peers), "Too many connected peers (1 >= 1)");
    BitPeer_Delete(&fourth);
    BitBase_SetMaxPeers(peers, 0);
    // A blocked address is refused (the Manager lets ports count: loopback peers differ by port).
    Manager_SetAllowLocalIP(side.manager, 1);
    IPList* list = Base_GetIPList(side.base);
    IPList_SetAllowLocal(list, 1);
    BitPeer* fifth = in.Next();
    IpAddress address{};
    int port = 0;
    Transport_GetRemoteAddress(BitPeer_GetTransport(fifth), &address, &port);
    IPListMember* member = nullptr;
    ASSERT_EQ(IPList_Add(list, IPLIST_KIND_PEER, address, port, &member), 1);
    IPList_SetState(list, member, IPLIST_STATE_BLOCKED);
    EXPECT_EQ(BitBase_Inherit(peers, fifth), 0);
    EXPECT_EQ(LastLog(peers), "This peer has been blocked or filtered");
    BitPeer_Delete(&fifth);
    EXPECT_EQ(BitBase_GetMemberCount(peers), 1);
}

// Who gives up its queued work to an idle asker: a stalled connection first; else the slowest
// one whose blocks come less than half as often as the asker's; never one whose first queued
// piece the asker's peer lacks, and an asker with no pace of its own takes only from the stalled.
TEST(PeerSetHandOff, VictimIsStalledOrSlowerThanTheAsker) {
    const std::string data = fixture::Bytes(8 * kPiece, 9);
    const std::string torrent = fixture::Torrent(fixture::Info("v.bin", {{{}, data}}, kPiece, false));
    Side side(torrent, "v.bin", "");
    Manager_SetAllowLocalIP(side.manager, 1);   // loopback members differ by port
    BitBase* peers = Base_GetBitBase(side.base);
    Inbound in;
    struct Member {
        double interval;   // average seconds between blocks
        double idle;       // seconds since its last receive activity
        int piece;         // first queued piece; -1 none
    };
    const auto run = [&](const Member& asker, const std::vector<Member>& others, bool askerHasPiece7) {
        std::vector<BitPeer*> made;
        const auto add = [&](const Member& m) {
            BitPeer* peer = in.Next();
            EXPECT_EQ(BitBase_Inherit(peers, peer), 1);
            BitPeer_SetState(peer, BITPEER_STATE_GOOD);
            BitPeer_Checked(peer)->averageReceive = m.interval;
            BitPeer_Checked(peer)->lastActivity = Clock_Seconds() - m.idle;
            if (m.piece >= 0) SliceQueue_Add(BitPeer_GetRequestQueue(peer), m.piece, 0, 16384, nullptr);
            made.push_back(peer);
            return peer;
        };
        BitPeer* asking = add(asker);
        for (int i = 0; i < 7; ++i) BitField_Set(BitPeer_GetPeerBits(asking), i);
        if (askerHasPiece7) BitField_Set(BitPeer_GetPeerBits(asking), 7);
        for (const Member& m : others) add(m);
        BitPeer* victim = BitBase_FindHandOffVictim(peers, asking);
        int at = -1;
        for (size_t i = 1; i < made.size(); ++i) {
            if (made[i] == victim) at = static_cast<int>(i) - 1;
        }
        for (BitPeer* peer : made) {
            SliceQueue_Clear(BitPeer_GetRequestQueue(peer));
            BitPeer_Close(peer, "test", 0);
        }
        Base_Tick(side.base);   // closed members go
        return at;
    };
    const Member paced{0.01, 0, -1}, fresh{0, 0, -1};
    const Member fast{0.004, 0, 1}, slow{0.05, 0, 2}, slower{0.2, 0, 3}, stalled{0.001, 31, 4};
    const Member slowWithPieceAskerLacks{0.5, 0, 7}, slowIdle{0.05, 0, -1};
    EXPECT_EQ(run(paced, {fast, slow, slower}, false), 2) << "the slowest of those slower than half";
    EXPECT_EQ(run(paced, {fast}, false), -1) << "a faster one keeps its work";
    EXPECT_EQ(run(paced, {fast, slow, stalled, slower}, false), 2) << "the stalled one first";
    EXPECT_EQ(run(fresh, {slow, slower}, false), -1) << "no pace of its own: only the stalled";
    EXPECT_EQ(run(fresh, {slow, stalled}, false), 1);
    EXPECT_EQ(run(paced, {slowWithPieceAskerLacks, slow}, false), 1) << "not a piece the asker lacks";
    EXPECT_EQ(run(paced, {slowWithPieceAskerLacks, slow}, true), 0);
    EXPECT_EQ(run(paced, {slowIdle}, false), -1) << "nothing queued, nothing to hand off";
}

// Availability counts each Good member's pieces (members still in handshake do not count);
// once a count passes 250 every count above 1 is halved.
TEST(PeerSetAvailability, CountsGoodMembersAndHalvesAboveTheCap) {
    const std::string data = fixture::Bytes(11 * kPiece, 10);
    const std::string torrent = fixture::Torrent(fixture::Info("a.bin", {{{}, data}}, kPiece, false));
    Side side(torrent, "a.bin", "");
    Manager_SetAllowLocalIP(side.manager, 1);
    BitBase* peers = Base_GetBitBase(side.base);
    Inbound in;
    const auto member = [&](std::initializer_list<int> pieces, bool good) {
        BitPeer* peer = in.Next();
        EXPECT_EQ(BitBase_Inherit(peers, peer), 1);
        if (good) BitPeer_SetState(peer, BITPEER_STATE_GOOD);
        BitField* bits = BitPeer_GetPeerBits(peer);
        BitField_SetSize(bits, 11);
        for (int i : pieces) BitField_Set(bits, i);
    };
    member({0, 1, 2, 10}, true);
    member({1, 2, 9, 10}, true);
    member({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true);
    member({3, 4, 5}, false);   // still shaking hands
    std::vector<uint8_t> counts(11, 0);
    ASSERT_EQ(BitBase_GetAvailability(peers, 1, counts.data(), 11), 1);
    EXPECT_EQ(counts, (std::vector<uint8_t>{2, 3, 3, 1, 1, 1, 1, 1, 1, 2, 3}));
    // Counts that came in from elsewhere (web sources) are added to; piece 1 reaches 251.
    counts = {0, 248, 100, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(BitBase_GetAvailability(peers, 0, counts.data(), 11), 1);
    EXPECT_EQ(counts, (std::vector<uint8_t>{1, 125, 51, 1, 1, 1, 1, 1, 1, 1, 2}));
}

TEST(PeerSetStatus, OneGroupPerMember) {
    const std::string data = fixture::Bytes(10 * kPiece, 8);
    const std::string torrent = fixture::Torrent(fixture::Info("status.bin", {{{}, data}}, kPiece, false));
    Side side(torrent, "status.bin", "");
    BitBase* peers = Base_GetBitBase(side.base);
    Inbound in;
    BitPeer* contact = in.Next();
    ASSERT_EQ(BitBase_Inherit(peers, contact), 1);
    Manager_SetAllowLocalIP(side.manager, 1);   // loopback members differ by port
    BitPeer* good = in.Next();
    ASSERT_EQ(BitBase_Inherit(peers, good), 1);
    BitPeer_SetState(good, BITPEER_STATE_GOOD);
    for (int i = 0; i < 5; ++i) BitField_Set(BitPeer_GetPeerBits(good), i);
    char line[BITBASE_STATUS_ROOM + 200];
    BitBase_PrintStatus(peers, line, sizeof line);
    // Newest first: the Good one (accepted: 'g', half the pieces, neither side interested),
    // then the one still in Contact.
    EXPECT_STREQ(line, " status.bi:     0/   10 = D:   0/   0 U:   0/   0 [  2/  0:g5---- C]");
}

namespace {

// A remote that answers every request with garbage: it speaks the standard handshake, has
// every piece and unchokes at once. Runs on its own thread until the connection ends.
struct LyingSeed {
    RawListener listener;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    explicit LyingSeed(const uint8_t infoHash[20], int pieces) {
        std::string hash(reinterpret_cast<const char*>(infoHash), 20);
        thread = std::thread([this, hash, pieces] {
            while (!stop.load()) {
                const int fd = listener.Accept(100);
                if (fd < 0) continue;
                std::string in;
                while (in.size() < 68 && !stop.load()) in += Receive(fd, 20);
                const std::string bits((pieces + 7) / 8, '\xFF');
                std::string greeting = Handshake(reinterpret_cast<const uint8_t*>(hash.data()), "-LY0001-000000000000", false);
                std::string field = bits;
                if (pieces % 8) field.back() = static_cast<char>(0xFF << (8 - pieces % 8));
                greeting += Message(5, field) + Message(1);
                SendAll(fd, greeting);
                in.erase(0, 68);
                for (;;) {
                    const std::string more = Receive(fd, 50);
                    if (more.empty() && stop.load()) break;
                    in += more;
                    bool closed = false;
                    while (in.size() >= 4) {
                        const uint32_t length = static_cast<uint8_t>(in[0]) << 24 | static_cast<uint8_t>(in[1]) << 16 |
                                                static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]);
                        if (in.size() < 4 + length) break;
                        if (length == 13 && in[4] == 6) {
                            const std::string index = in.substr(5, 4), begin = in.substr(9, 4);
                            const uint32_t size = static_cast<uint8_t>(in[13]) << 24 | static_cast<uint8_t>(in[14]) << 16 |
                                                  static_cast<uint8_t>(in[15]) << 8 | static_cast<uint8_t>(in[16]);
                            closed = !SendAll(fd, Message(7, index + begin + std::string(size, 'L')));
                            ++served;
                        }
                        in.erase(0, 4 + length);
                    }
                    if (closed || (more.empty() && !Alive(fd))) break;
                }
                close(fd);
            }
        });
    }
    ~LyingSeed() {
        stop = true;
        thread.join();
    }
    static bool Alive(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        char c;
        return recv(fd, &c, 1, MSG_PEEK) > 0;
    }
};

}  // namespace

// Two seeds, one of them lying: its pieces fail, it is closed and blocked, and those pieces
// come from the honest seed; the content ends complete and correct.
TEST(PeerSet, CorruptSeedIsBlockedAndItsPiecesComeFromTheOther) {
    const std::string data = fixture::Bytes(24 * kPiece, 12);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Running leech(torrent, "", BITPEER_TYPE_NORMAL);
    uint8_t hash[20];
    Content_GetInfoHash(leech.side.content, hash, sizeof hash);
    LyingSeed liar(hash, 24);
    leech.Knows(liar.listener.port);
    // The liar first, alone, until its bad pieces have it closed and blocked.
    IPList* list = Base_GetIPList(leech.side.base);
    IPListMember* member = nullptr;
    ASSERT_EQ(IPList_Find(list, IPLIST_KIND_PEER, Loopback(), liar.listener.port, &member), 1);
    int state = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IPList_GetState(list, member, &state) && state != IPLIST_STATE_BLOCKED &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state, IPLIST_STATE_BLOCKED) << "served " << liar.served.load();
    EXPECT_GE(liar.served.load(), 8) << "two whole pieces of garbage at least";
    Running seed(torrent, data, BITPEER_TYPE_NORMAL);
    ASSERT_GT(seed.Port(), 0);
    leech.Knows(seed.Port());
    ASSERT_TRUE(leech.WaitComplete(20000)) << "have " << leech.side.Have();
    IPList_GetState(list, member, &state);
    EXPECT_EQ(state, IPLIST_STATE_BLOCKED) << "never dialled again";
    int64_t corrupt = 0;
    BitBase_GetTotals(Base_GetBitBase(leech.side.base), nullptr, nullptr, nullptr, &corrupt, nullptr);
    EXPECT_GE(corrupt, 2 * kPiece);
    Base_SetActive(leech.side.base, 0);
    EXPECT_EQ(testsupport::ReadFile(leech.side.dir.file("r.bin")), data);
}

namespace {

double gOffset = 0;
double OffsetClock() { return Clock_Seconds() + gOffset; }

// One outgoing connection to a raw remote, the pass driven by hand and its clock moved on.
struct ManualSet {
    std::string data = fixture::Bytes(4 * kPiece, 13);
    Side side{fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false)), "r.bin", ""};
    BitBase* peers = Base_GetBitBase(side.base);
    RawListener remote;
    IPListMember* entry = nullptr;
    std::vector<std::string> lines;
    ManualSet() {
        Manager_SetConnectionTypes(side.manager, -1, BITPEER_TYPE_NORMAL, 1);
        gOffset = 0;
        BitBase_SetClock(peers, OffsetClock);
        IPList_SetAllowLocal(Base_GetIPList(side.base), 1);
        IPList_Add(Base_GetIPList(side.base), IPLIST_KIND_PEER, Loopback(), remote.port, &entry);
        Base_SetActive(side.base, 1);
    }
    ~ManualSet() {
        Base_SetActive(side.base, 0);
        Base_Tick(side.base);
        gOffset = 0;
    }
    // Runs passes until the remote has the connection; then its first bytes are `greeting`
    // and the peer's log lines are kept.
    int Connect(const std::string& greeting) {
        int fd = -1;
        for (int i = 0; i < 2000 && fd < 0; ++i) {
            Base_Tick(side.base);
            fd = remote.Accept(1);
        }
        if (fd < 0) return -1;
        uint8_t hash[20];
        Content_GetInfoHash(side.content, hash, sizeof hash);
        SendAll(fd, Handshake(hash, "-QT0001-000000000000", false) + greeting);
        for (int i = 0; i < 2000 && BitBase_CountGood(peers) == 0; ++i) {
            Base_Tick(side.base);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (BitBase_CountGood(peers) != 1) return -1;
        BitBaseMember* m = BitBase_FirstMember(peers);
        BitPeer_SetLogTap(BitBase_GetMemberPeer(m), [](BitPeer*, const char* line, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(line);
        }, &lines);
        BitBase_ReleaseMember(peers, m);
        for (int i = 0; i < 50; ++i) Base_Tick(side.base);   // interest and requests go out
        return fd;
    }
    bool Logged(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int State() {
        int state = 0;
        IPList_GetState(Base_GetIPList(side.base), entry, &state);
        return state;
    }
};

std::string FullField(int pieces) { return std::string(1, static_cast<char>(0xFF << (8 - pieces))); }

}  // namespace

// A Good connection that goes quiet is probed with a keep-alive after the interval and closed
// after three intervals of silence.
TEST(PeerSetTimeouts, QuietPeerIsProbedThenClosed) {
    ManualSet set;
    const int fd = set.Connect(Message(5, std::string(1, '\0')));
    ASSERT_GE(fd, 0);
    Receive(fd, 20);   // our handshake and bit field
    gOffset = 121;
    Base_Tick(set.side.base);
    EXPECT_EQ(Receive(fd, 50), std::string(4, '\0')) << "a keep-alive probe";
    gOffset = 121 + 3 * 120;
    Base_Tick(set.side.base);
    Base_Tick(set.side.base);
    EXPECT_EQ(BitBase_CountGood(set.peers), 0) << "closed after three intervals of silence";
    EXPECT_TRUE(set.Logged("Closing at [KeepAlive timeout]"));
    close(fd);
}

// Good connections keep everything for the first 300 s; after that a peer that leaves our
// requests unanswered for 120 s loses them with the connection, and one that has nothing for
// us and wants nothing is let go. Both may be dialled again.
TEST(PeerSetTimeouts, SliceAndValueTimeoutsAfterTheGracePeriod) {
    struct Case {
        const char* name;
        std::string greeting;   // after the handshake
        const char* closing;
    };
    const Case cases[] = {
        {"requests unanswered", Message(5, FullField(4)) + Message(1), "Closing at [Slice timeout]"},
        {"nothing to exchange", Message(5, std::string(1, '\0')), "Closing at [Value timeout]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualSet set;
        const int fd = set.Connect(c.greeting);
        ASSERT_GE(fd, 0);
        gOffset = 299;
        Base_Tick(set.side.base);
        EXPECT_EQ(BitBase_CountGood(set.peers), 1) << "kept within the grace period";
        gOffset = 301;
        Base_Tick(set.side.base);
        Base_Tick(set.side.base);
        EXPECT_EQ(BitBase_CountGood(set.peers), 0);
        EXPECT_TRUE(set.Logged(c.closing));
        EXPECT_EQ(set.State(), IPLIST_STATE_RETRY);
        close(fd);
    }
}

// An outgoing connect that never completes (the remote's accept queue is full, so its SYN is
// dropped) is given up after the connect time-out and offered again later.
TEST(PeerSetTimeouts, ConnectThatNeverCompletes) {
    ManualSet set;
    BitBase_SetConnectTimeout(set.peers, 15);
    listen(set.remote.fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(set.remote.port));
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    for (int i = 0; i < 50; ++i) {
        Base_Tick(set.side.base);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(BitBase_CountConnecting(set.peers), 1) << "still connecting";
    gOffset = 14;
    Base_Tick(set.side.base);
    EXPECT_EQ(BitBase_CountConnecting(set.peers), 1);
    gOffset = 16;
    Base_Tick(set.side.base);
    Base_Tick(set.side.base);
    EXPECT_EQ(BitBase_GetMemberCount(set.peers), 0);
    EXPECT_EQ(set.State(), IPLIST_STATE_RETRY);
    for (int fd : fillers) close(fd);
}

namespace {

// The ids of the whole messages in `bytes` (after a handshake of `skip` bytes).
std::vector<int> MessageIds(const std::string& bytes, size_t skip) {
    std::vector<int> ids;
    for (size_t at = skip; at + 4 <= bytes.size();) {
        const uint32_t length = static_cast<uint8_t>(bytes[at]) << 24 | static_cast<uint8_t>(bytes[at + 1]) << 16 |
                                static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
        if (at + 4 + length > bytes.size()) break;
        if (length > 0) ids.push_back(static_cast<uint8_t>(bytes[at + 4]));
        at += 4 + length;
    }
    return ids;
}

bool Has(const std::vector<int>& ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

// A connection with nothing to do asks again on its own once a second: when the only other
// connection holds every missing piece and goes silent, its work moves over after 30 s even
// though the idle peer sends nothing either.
TEST(PeerSetHandOff, IdleConnectionTakesOverFromAStalledOneWithoutAMessage) {
    ManualSet set;
    Manager_SetAllowLocalIP(set.side.manager, 1);   // two peers on 127.0.0.1
    const std::string seedGreeting = Message(5, FullField(4)) + Message(1);
    const int a = set.Connect(seedGreeting);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(Has(MessageIds(Receive(a, 50), 68), 6)) << "the first peer got the requests";
    RawListener second;
    IPListMember* entry = nullptr;
    ASSERT_EQ(IPList_Add(Base_GetIPList(set.side.base), IPLIST_KIND_PEER, Loopback(), second.port, &entry), 1);
    gOffset = 6;   // the next connect step
    int b = -1;
    for (int i = 0; i < 2000 && b < 0; ++i) {
        Base_Tick(set.side.base);
        b = second.Accept(1);
    }
    ASSERT_GE(b, 0);
    uint8_t hash[20];
    Content_GetInfoHash(set.side.content, hash, sizeof hash);
    SendAll(b, Handshake(hash, "-QT0002-000000000000", false) + seedGreeting);
    for (int i = 0; i < 2000 && BitBase_CountGood(set.peers) < 2; ++i) {
        Base_Tick(set.side.base);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(BitBase_CountGood(set.peers), 2);
    for (int i = 0; i < 20; ++i) Base_Tick(set.side.base);
    const std::string before = Receive(b, 50);
    EXPECT_FALSE(Has(MessageIds(before, 68), 6)) << "everything is queued at the first peer, which is not stalled yet";
    gOffset = 6 + 31;
    for (int i = 0; i < 5; ++i) Base_Tick(set.side.base);
    EXPECT_TRUE(Has(MessageIds(Receive(b, 50), 0), 6)) << "the idle peer now requests the stalled one's pieces";
    EXPECT_TRUE(Has(MessageIds(Receive(a, 50), 0), 8)) << "and the stalled one's requests are cancelled";
    close(a);
    close(b);
}

// A limit shared among members never turns into "no limit" by rounding down to 0.
TEST(PeerSetRates, DividedLimits) {
    const struct {
        int limit, members, share;
    } cases[] = {{100000, 3, 33333}, {100000, 1, 100000}, {100000, 0, 100000}, {40, 50, 1}, {0, 50, 0}, {-7, 3, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(BitBase_DivideLimit(c.limit, c.members), c.share) << c.limit << " over " << c.members;
    }
}

// Pausing from another thread while blocks flow: the flag alone changes hands, the engine
// thread closes the connections, and a restart dials again and finishes the content.
TEST(PeerSet, PauseFromAnotherThreadMidTransferThenResume) {
    const std::string data = fixture::Bytes(64 * kPiece, 14);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Running seed(torrent, data, BITPEER_TYPE_NORMAL);
    BitBase_SetRateLimits(Base_GetBitBase(seed.side.base), 0, 2 << 20);   // about 2 s for all of it
    Running leech(torrent, "", BITPEER_TYPE_NORMAL);
    ASSERT_GT(seed.Port(), 0);
    leech.Knows(seed.Port());
    BitBase* peers = Base_GetBitBase(leech.side.base);
    const auto received = [&] {
        int64_t bytes = 0;
        BitBase_GetTotals(peers, &bytes, nullptr, nullptr, nullptr, nullptr);
        return bytes;
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return received() >= 4 * kPiece; }));
    Base_SetActive(leech.side.base, 0);
    ASSERT_TRUE(waitFor([&] { return BitBase_GetMemberCount(peers) == 0; })) << "closed by the engine's pass";
    EXPECT_EQ(Base_GetCompletionTime(leech.side.base), 0) << "paused before the end";
    Base_SetActive(leech.side.base, 1);
    ASSERT_TRUE(leech.WaitComplete(20000)) << "dialled again at once, not after the retry wait";
    Base_SetActive(leech.side.base, 0);
    EXPECT_EQ(testsupport::ReadFile(leech.side.dir.file("r.bin")), data);
}

namespace {

// Good members built by hand on accepted loopback connections, for the policies that run in
// the pass: the remote ends read what we send.
struct Policies {
    std::string data = fixture::Bytes(20 * kPiece, 21);
    Side side;
    BitBase* peers = nullptr;
    Inbound in;
    std::vector<BitPeer*> made;
    uint32_t randomValue = 0;
    explicit Policies(bool complete)
        : side(fixture::Torrent(fixture::Info("p.bin", {{{}, data}}, kPiece, false)), "p.bin", complete ? data : "") {
        Manager_SetAllowLocalIP(side.manager, 1);
        peers = Base_GetBitBase(side.base);
        BitBase_SetRandom(peers, [](void* user) { return *static_cast<uint32_t*>(user); }, &randomValue);
    }
    // A Good member; `pieces` of its bit field set (-1: all).
    BitPeer* Member(int pieces, bool interested, int64_t received = 0) {
        BitPeer* peer = in.Next();
        EXPECT_EQ(BitBase_Inherit(peers, peer), 1);
        BitPeer_SetState(peer, BITPEER_STATE_GOOD);
        BitField* bits = BitPeer_GetPeerBits(peer);
        BitField_SetSize(bits, 20);
        if (pieces < 0) BitField_SetAll(bits);
        for (int i = 0; i < pieces; ++i) BitField_Set(bits, i);
        BitPeer_Checked(peer)->peerInterested = interested ? 1 : 0;
        BitPeer_Checked(peer)->received = received;
        made.push_back(peer);
        return peer;
    }
    int Remote(BitPeer* peer) {
        for (size_t i = 0; i < made.size(); ++i) {
            if (made[i] == peer) return in.remotes[i];
        }
        return -1;
    }
    std::vector<int> Ids(BitPeer* peer) { return MessageIds(Receive(Remote(peer), 20), 0); }
};

int CountOf(const std::vector<int>& ids, int id) { return static_cast<int>(std::count(ids.begin(), ids.end(), id)); }

}  // namespace

// Every 30 s the interested peers that lack something of ours compete for four slots by the
// bytes they sent us, one more goes to a random candidate, and whoever else was unchoked is
// choked. Members are walked newest first, so candidate 0 is the last one added.
TEST(PeerSetChoking, EvaluationFillsTheSlotsAndChokesTheRest) {
    Policies t(false);
    BitField_Set(Content_GetHaveBits(t.side.content), 0);   // we have piece 0, the peers do not
    BitPeer* wasUnchoked = t.Member(0, true, 10);
    BitPeer* notInterested = t.Member(0, false, 90);
    BitPeer* complete = t.Member(-1, true, 95);
    BitPeer* b = t.Member(0, true, 40);
    BitPeer* c = t.Member(0, true, 20);
    BitPeer* d = t.Member(0, true, 50);
    BitPeer* e = t.Member(0, true, 30);
    BitPeer* f = t.Member(0, true, 50);
    BitPeer* lucky = t.Member(0, true, 1);   // newest: candidate 0
    BitPeer_Checked(wasUnchoked)->choking = 0;
    t.randomValue = 7 * 7;                   // 49 modulo 7 candidates: candidate 0
    Base_SetActive(t.side.base, 1);
    BitBase_Tick(t.peers);
    for (BitPeer* p : {lucky, d, f, b, e}) EXPECT_FALSE(BitPeer_IsChoking(p)) << "a slot holder";
    for (BitPeer* p : {c, wasUnchoked, notInterested, complete}) EXPECT_TRUE(BitPeer_IsChoking(p));
    EXPECT_EQ(CountOf(t.Ids(wasUnchoked), 0), 1) << "choked: it holds no slot";
    EXPECT_EQ(CountOf(t.Ids(lucky), 1), 1) << "unchoked";
    EXPECT_TRUE(t.Ids(c).empty()) << "choked already: nothing sent";
    Base_SetActive(t.side.base, 0);
    BitBase_Tick(t.peers);
}

// Haves go out in batches of 16 (or after a few seconds); a member hears only of pieces
// verified after its handshake, and not of pieces it has.
TEST(PeerSetHaves, BatchesSinceTheHandshakeWithoutWhatThePeerHas) {
    Policies t(false);
    BitBase_SetHaveSuppression(t.peers, 1);
    BitPeer* early = t.Member(0, false);
    BitField_Set(BitPeer_GetPeerBits(early), 3);
    for (int i = 0; i < BITBASE_HAVE_QUEUE_SIZE - 1; ++i) BitBase_QueueHave(t.peers, i);
    EXPECT_TRUE(t.Ids(early).empty()) << "fifteen wait for the sixteenth";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    BitPeer* late = t.Member(0, false);
    BitBase_QueueHave(t.peers, BITBASE_HAVE_QUEUE_SIZE - 1);
    EXPECT_EQ(CountOf(t.Ids(early), 4), BITBASE_HAVE_QUEUE_SIZE - 1) << "all but the piece it has";
    EXPECT_EQ(CountOf(t.Ids(late), 4), 1) << "only the piece verified since its handshake";
}

// When the content becomes complete: complete peers are dropped, the others see us lose
// interest; a transfer that is not to seed stops instead, saying so once.
TEST(PeerSetSeedMode, CompleteTransferServesOrStops) {
    for (const bool pure : {true, false}) {
        SCOPED_TRACE(pure ? "pure source" : "not a pure source");
        Policies t(true);
        BitBase_SetPureSource(t.peers, pure ? 1 : 0);
        BitPeer* seed = t.Member(-1, false);
        std::vector<std::string> seedLog;
        BitPeer_SetLogTap(seed, [](BitPeer*, const char* line, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(line);
        }, &seedLog);
        BitPeer* leech = t.Member(2, true);
        BitPeer_Checked(leech)->interested = 1;
        Base_SetActive(t.side.base, 1);
        Base_Tick(t.side.base);   // the Base finds the content complete
        Base_Tick(t.side.base);   // the peer set turns to seeding
        Base_Tick(t.side.base);
        EXPECT_NE(std::find(seedLog.begin(), seedLog.end(), "Closing at [Close all seeds]"), seedLog.end())
            << "a complete peer is dropped either way";
        if (pure) {
            EXPECT_EQ(BitPeer_GetState(leech), BITPEER_STATE_GOOD);
            EXPECT_EQ(CountOf(t.Ids(leech), 3), 1) << "not interested";
            EXPECT_EQ(Base_IsActive(t.side.base), 1);
        } else {
            EXPECT_EQ(LastLog(t.peers), "Seed mode disabled, shutting down transfer.");
            EXPECT_EQ(Base_IsActive(t.side.base), 0);
        }
        Base_SetActive(t.side.base, 0);
        Base_Tick(t.side.base);
    }
}

// A tracker may list our own address: the connection that reaches our own engine ends at the
// handshake with no retry of other types, and the address is not offered again.
TEST(PeerSet, ConnectionToOurselvesEndsForGood) {
    const std::string data = fixture::Bytes(4 * kPiece, 15);
    const std::string torrent = fixture::Torrent(fixture::Info("r.bin", {{{}, data}}, kPiece, false));
    Running self(torrent, "");
    ASSERT_GT(self.Port(), 0);
    self.Knows(self.Port());
    IPList* list = Base_GetIPList(self.side.base);
    IPListMember* member = nullptr;
    ASSERT_EQ(IPList_Find(list, IPLIST_KIND_PEER, Loopback(), self.Port(), &member), 1);
    int state = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IPList_GetState(list, member, &state) && state != IPLIST_STATE_ENDED && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state, IPLIST_STATE_ENDED);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    IPListMemberInfo info{};
    IPList_GetInfo(list, member, &info);
    EXPECT_EQ(info.attempts, 1) << "no retry with another connection type";
    EXPECT_EQ(IPList_GetState(list, member, &state) ? state : -1, IPLIST_STATE_ENDED);
}
