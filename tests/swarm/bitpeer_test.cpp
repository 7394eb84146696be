// Peer connections between two engines over loopback: every handshake type in both roles, the
// inbound identification, and whole transfers through the wire messages.
#include <gtest/gtest.h>

#include "content/torrent_fixture.h"
#include "support/peer_rig.h"
#include "runtime/sha1.h"

using namespace peerrig;
using namespace fixture;

namespace {

constexpr int kPiece = 32768;

struct Pair {
    std::string data;
    std::string torrent;
    Side seed;
    Side leech;
    BitPeerHost seedHost;
    BitPeerHost leechHost;
    // The default size is eight whole pieces plus 1000 bytes, so the torrent has nine pieces with
    // a short last one; the transfer test expects nine good pieces from this.
    explicit Pair(size_t size = 8 * kPiece + 1000)
        : data(Bytes(size, 7)),
          torrent(Torrent(Info("movie.bin", {{{}, data}}, kPiece, false))),
          seed(torrent, "movie.bin", data),
          leech(torrent, "movie.bin", ""),
          seedHost(seed.Host()),
          leechHost(leech.Host()) {}
};

// The leech dials the seed with a type; the seed identifies the inbound connection.
struct Connection {
    Listener listener;
    BitPeer* out = nullptr;
    BitPeer* in = nullptr;
    LogLines outLog, inLog;
    ~Connection() {
        BitPeer_Delete(&out);
        BitPeer_Delete(&in);
    }
    // Succeeds only when the acceptor has identified the inbound connection; a failed accept, a
    // run that times out or an Identify result other than 1 all give false.
    bool Open(Pair& pair, int type, bool leechDials = true) {
        Side& dialer = leechDials ? pair.leech : pair.seed;
        Side& acceptor = leechDials ? pair.seed : pair.leech;
        // The dialer uses its own side's host and the acceptor uses the other's, whichever way
        // round the roles go.
        out = Dial(dialer, listener.port, type, leechDials ? &pair.leechHost : &pair.seedHost);
        outLog.Attach(out);
        Transport* accepted = listener.Accept();
        if (!accepted) return false;
        in = Pending(acceptor, accepted);
        inLog.Attach(in);
        // The dialer must speak first for the acceptor to identify anything.
        int identified = -1;
        // Only the dialer is driven here; each round polls Identify with a short wait, and -1
        // means undecided, so the loop goes on until it gives a verdict.
        const bool done = peerrig::Run({out}, [&] {
            identified = Identify(acceptor, in, leechDials ? &pair.seedHost : &pair.leechHost, 1);
            return identified != -1;
        });
        return done && identified == 1;
    }
};

bool Good(BitPeer* p) { return BitPeer_GetState(p) == BITPEER_STATE_GOOD; }

}  // namespace

class EveryType : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(EveryType, HandshakeThenWholeTransfer) {
    const auto [type, leechDials] = GetParam();
    Pair pair;
    Connection c;
    ASSERT_TRUE(c.Open(pair, type, leechDials)) << c.outLog.All() << c.inLog.All();
    // Both ends run until the leech holds every piece, whichever of them dialed.
    ASSERT_TRUE(peerrig::Run({c.out, c.in}, [&] { return pair.leech.Complete(); }))
        << "have " << pair.leech.Have() << "\n--- dialer\n" << c.outLog.All() << "--- acceptor\n" << c.inLog.All();
    // Once the leech is complete the dialer may already have left Good, so a state at or past
    // failure is accepted too.
    EXPECT_TRUE(Good(c.out) || BitPeer_GetState(c.out) >= BITPEER_STATE_FAILURE);
    EXPECT_EQ(BitPeer_GetType(c.in), type) << "the acceptor learns the type from the wire";
    EXPECT_EQ(testsupport::ReadFile(pair.leech.dir.file("movie.bin")), pair.data);
    int good = 0, corrupt = 0, bad = 0;
    // The piece results live on the leech's connection: the dialer when the leech dials, else the
    // acceptor.
    BitPeer_GetPieceResults(leechDials ? c.out : c.in, &good, &corrupt, &bad);
    EXPECT_EQ(good, 9);
    EXPECT_EQ(corrupt + bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, EveryType,
                         ::testing::Combine(::testing::Values(BITPEER_TYPE_NORMAL, BITPEER_TYPE_MUNGE,
                                                              BITPEER_TYPE_PLAINTEXT, BITPEER_TYPE_PE),
                                            ::testing::Bool()));

TEST(BitPeerFastSet, PublishedVectors) {
    const uint8_t address[4] = {80, 4, 4, 200};
    uint8_t hash[20];
    std::memset(hash, 0xAA, sizeof hash);
    int set[32];
    ASSERT_EQ(BitPeer_ComputeFastSet(address, hash, 1313, 16, set), 16);
    const std::vector<int> expected = {1059, 431, 808, 1217, 287, 376, 1188, 353, 508,
                                       1246, 161, 184, 766, 40, 122, 329};
    EXPECT_EQ(std::vector<int>(set, set + 16), expected);
    // Asking for fewer entries gives a prefix of the same sequence.
    ASSERT_EQ(BitPeer_ComputeFastSet(address, hash, 1313, 7, set), 7);
    EXPECT_EQ(std::vector<int>(set, set + 7), std::vector<int>(expected.begin(), expected.begin() + 7));
    // With only 10 pieces, fewer than the 16 asked for, the set is every piece in order and the
    // count is 10.
    ASSERT_EQ(BitPeer_ComputeFastSet(address, hash, 10, 16, set), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(set[i], i);
}
