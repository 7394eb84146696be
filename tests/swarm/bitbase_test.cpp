// The peer set with running engines: a leech that knows one address dials it, the seed's
// engine identifies the inbound connection and hands it to its peer set, and the whole content
// arrives through the picker; a handshake that fails is retried with the next type.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "content/torrent_fixture.h"
#include "support/peer_rig.h"
#include "swarm/bitbase.h"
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
    bool WaitComplete(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!side.Complete() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
