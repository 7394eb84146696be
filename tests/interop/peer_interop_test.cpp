// Our peer connection against real BitTorrent clients on loopback (peer_partner.py runs them):
// handshake, bit fields and whole transfers in both directions, with the partner allowing or
// requiring encryption, as the dialler and as the one dialled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include "content/torrent_fixture.h"
#include "support/peer_rig.h"

using namespace peerrig;

namespace {

// Piece length in bytes, 256 KiB. Material's data is 16 whole pieces plus 12345 bytes, so the
// torrent has 17 pieces and the last one is short.
constexpr int kPiece = 262144;
// Both helper scripts run under python3: the partner runs the chosen client, and the tracker is
// handed our address with --peer so a dialling partner can find us.
const std::string kPartner = SourcePath("interop/peer_partner.py");
const std::string kTracker = SourcePath("interop/mini_tracker.py");

// aria2 and transmission need their command-line programs executable at these fixed paths; any
// other name, libtorrent in the cases below, needs only Python.
bool HaveClient(const std::string& client) {
    if (client == "aria2") return access("/usr/bin/aria2c", X_OK) == 0;
    if (client == "transmission") return access("/usr/bin/transmission-cli", X_OK) == 0;
    return testsupport::HavePython();
}

// Our side of the test: one transfer, a listener, and every connection run as the peer set
// will (inbound ones identified first).
struct Engine {
    // The transfer under test; host is taken from it in the constructor, and accepted peers are
    // identified against its manager.
    Side side;
    BitPeerHost host;
    Listener listener;
    // Accepted peers whose handshake has not yet been matched to a transfer; Pass moves each one
    // to peers or deletes it. The engine owns both lists and its destructor deletes what they
    // hold, so a peer must sit in exactly one of them.
    std::vector<BitPeer*> pending;
    std::vector<BitPeer*> peers;
    // Every peer, dialled or accepted, is attached here, so tests search a single log.
    LogLines log;
    // Members initialise in declaration order, so side exists before host is taken from it;
    // address lets the namespace test listen somewhere other than loopback.
    Engine(const std::string& torrent, const std::string& data, IpAddress address = Loopback())
        : side(torrent, "data.bin", data), host(side.Host()), listener(address) {}
    ~Engine() {
        for (BitPeer* p : pending) BitPeer_Delete(&p);
        for (BitPeer* p : peers) BitPeer_Delete(&p);
    }
    // Takes ownership of a peer that is already set up for this transfer, so it goes straight to
    // peers without identification.
    void Add(BitPeer* peer) {
        log.Attach(peer);
        peers.push_back(peer);
    }
    BitPeer* Dial(int port, int type) {
        BitPeer* peer = peerrig::Dial(side, port, type, &host);
        Add(peer);
        return peer;
    }
    // One pass: accept, identify, drive.
    void Pass() {
        Transport* accepted = nullptr;
        // Both a true result and a non-null transport are needed before a peer is made.
        if (Transport_Accept(listener.transport, &accepted) && accepted) {
            // Non-blocking, so reads and writes on this connection in later passes return at once
            // instead of stalling the loop.
            Transport_SetBlocking(accepted, 0);
            BitPeer* peer = Pending(side, accepted);
            log.Attach(peer);
            pending.push_back(peer);
        }
        // i moves on only when a peer stays pending; the other two outcomes erase pending[i],
        // which shifts the next peer into slot i.
        for (size_t i = 0; i < pending.size();) {
            ManagerMember* member = nullptr;
            BitPeer* peer = pending[i];
            // kept is 0 when the connection must be dropped; a member means the handshake was
            // matched to a transfer the manager holds; kept without a member means identification
            // is not finished, so the peer waits for a later pass.
            const int kept = BitPeer_Identify(peer, side.manager, &member);
            if (kept && member) {
                // The member's base is read into the peer before the member is handed back, since
                // it is not used after the release.
                BitPeer_SetBase(peer, Manager_GetMemberBase(member));
                Manager_ReleaseBase(side.manager, &member);
                BitPeer_SetMaxOutstanding(peer, BITPEER_DEFAULT_OUTSTANDING);
                BitPeer_SetHost(peer, &host);
                // CONTACT puts the accepted peer on the same footing as a dialled one from here
                // on.
                BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
                peers.push_back(peer);
            } else if (!kept) {
                // Deleted through a local copy; the stale pointer left in pending[i] goes with the
                // erase below.
                BitPeer_Delete(&peer);
            } else {
                ++i;
                continue;
            }
            pending.erase(pending.begin() + static_cast<long>(i));
        }
        // States from FAILURE on are final, so only live peers are driven; finished ones stay in
        // peers until the engine is destroyed.
        for (BitPeer* p : peers) {
            if (BitPeer_GetState(p) < BITPEER_STATE_FAILURE) BitPeer_Drive(p, 1);
        }
    }
    // done is checked before each pass, so a condition already true returns at once without
    // driving anything; otherwise a pass runs about every 300 microseconds until done holds, or
    // false comes back once timeoutMs has passed.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Pass();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return true;
    }
    bool AnyGood() {
        for (BitPeer* p : peers) {
            if (BitPeer_GetState(p) == BITPEER_STATE_GOOD) return true;
        }
        return false;
    }
};

// Members initialise in declaration order: data before torrent, and partnerDir before torrentPath,
// so both are ready when the constructor writes the torrent file the partner reads.
struct Material {
    std::string data = fixture::Bytes(16 * kPiece + 12345, 21);
    std::string torrent = fixture::Torrent(fixture::Info("data.bin", {{{}, data}}, kPiece, false));
    testsupport::TempDir partnerDir;
    std::string torrentPath = partnerDir.file("t.torrent");
    Material() { testsupport::WriteFile(torrentPath, torrent); }
};

// One partner configuration; operator<< below gives the text used in failure output and the timing
// line.
struct Case {
    const char* client;
    const char* encryption;   // the partner's
    bool partnerSeeds;        // else it leeches from us
    bool partnerDials;        // else we dial it
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.client << " " << c.encryption << (c.partnerSeeds ? " seeds" : " leeches")
              << (c.partnerDials ? ", dials us" : ", we dial");
}

// The partner seeds from save or leeches into it; its 90 s time limit matches the 90000 ms budget
// the test gives RunUntil.
std::vector<std::string> PartnerArgs(const Case& c, Material& content, const std::string& save) {
    return {"/usr/bin/python3", kPartner, "--client", c.client, "--torrent", content.torrentPath, "--save", save,
            "--mode", c.partnerSeeds ? "seed" : "leech", "--encryption", c.encryption, "--time-limit", "90"};
}

}  // namespace

class Partner : public ::testing::TestWithParam<Case> {};

// The partner prints READY when it is running, a PORT line with its listening port, and DONE when
// it holds the whole file; WaitLine returns the matching line, or an empty string when none came
// in time.
TEST_P(Partner, HandshakeBitFieldsAndWholeTransfer) {
    const Case& c = GetParam();
    if (!HaveClient(c.client)) GTEST_SKIP() << c.client << " not installed";
    Material content;
    const std::string save = content.partnerDir.file("partner");
    // A seeding partner gets the whole file in its save directory and our engine starts empty; a
    // leeching partner starts empty and we hold the data.
    mkdir(save.c_str(), 0700);
    if (c.partnerSeeds) testsupport::WriteFile(save + "/data.bin", content.data);
    Engine engine(content.torrent, c.partnerSeeds ? "" : content.data);
    std::vector<std::string> args = PartnerArgs(c, content, save);
    std::unique_ptr<Child> tracker;
    // When the partner dials, it must learn our address: the libtorrent partner takes it with
    // --connect, the other clients find it through the local tracker.
    if (c.partnerDials) {
        const std::string us = "127.0.0.1:" + std::to_string(engine.listener.port);
        if (std::string(c.client) == "libtorrent") {
            args.insert(args.end(), {"--connect", us});
        } else {
            tracker = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", kTracker, "--peer", us});
            // WaitLine returns the whole line, so substr(5) drops the five characters of "PORT ";
            // an empty line means the tracker never reported its port.
            const std::string port = tracker->WaitLine("PORT ");
            ASSERT_FALSE(port.empty());
            args.insert(args.end(), {"--tracker", "http://127.0.0.1:" + port.substr(5) + "/announce"});
        }
    }
    Child partner(args);
    // The partner gets 60 s to start; the clock for the first block starts only after READY, so
    // start-up time is not counted.
    const std::string ready = partner.WaitLine("READY", 60000);
    ASSERT_FALSE(ready.empty()) << partner.Output();
    const auto start = std::chrono::steady_clock::now();
    // Only one side dials in each case, so each case tests a single connection direction.
    if (!c.partnerDials) {
        const std::string port = partner.WaitLine("PORT ");
        ASSERT_FALSE(port.empty()) << partner.Output();
        // Encryption required on the other side: our obfuscated handshake; otherwise the plain one.
        engine.Dial(std::stoi(port.substr(5)),
                    std::string(c.encryption) == "required" ? BITPEER_TYPE_PE : BITPEER_TYPE_NORMAL);
    }
    // Seconds from READY to the first block in either direction: "Received " when we download,
    // "[Write] Send Piece" when we upload; it stays 0 if no block ever moves.
    double firstBlock = 0;
    const bool done = engine.RunUntil(
        [&] {
            if (firstBlock == 0 && (engine.log.Has("Received ") || engine.log.Has("[Write] Send Piece"))) {
                firstBlock = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            // A seeding partner is done when our copy is complete; a leeching one when it has
            // printed DONE or exited, checked after Poll without waiting, since a wait of 0 is
            // passed.
            if (c.partnerSeeds) return engine.side.Complete();
            partner.Poll();
            return !partner.WaitLine("DONE", 0).empty() || partner.Exited();
        },
        90000);
    // An exit alone also ends the wait above, so for a leeching partner the DONE line is checked
    // again below, with up to 10 s more.
    EXPECT_TRUE(done) << partner.Output() << engine.log.All();
    if (c.partnerSeeds) {
        EXPECT_TRUE(engine.side.Complete());
        // The file we wrote must match the source data byte for byte.
        EXPECT_EQ(testsupport::ReadFile(engine.side.dir.file("data.bin")), content.data);
    } else {
        EXPECT_FALSE(partner.WaitLine("DONE", 10000).empty()) << partner.Output() << engine.log.All();
    }
    EXPECT_TRUE(engine.log.Has("Handshake Verified")) << engine.log.All();
    // Either bit-field form counts: a full bit field or the have-all message, read from a seeding
    // partner or written to a leeching one.
    EXPECT_TRUE(engine.log.Has(c.partnerSeeds ? "[Read]  BitField (Successful" : "[Write] BitField") ||
                engine.log.Has(c.partnerSeeds ? "[Read]  HaveAll" : "[Write] Have all"))
        << engine.log.All();
    if (std::string(c.encryption) == "required") {
        // With encryption required, the verified handshake must carry one of these two labels.
        EXPECT_TRUE(engine.log.Has("Handshake Verified (PE)") || engine.log.Has("Handshake Verified (PlainText)"))
            << engine.log.All();
    }
    std::printf("%s: first block after %.3f s\n", ::testing::PrintToString(c).c_str(), firstBlock);
}

// Eleven cases; transmission appears only as a seed that we dial, and its dialling case runs in
// PartnerInNamespace.
INSTANTIATE_TEST_SUITE_P(
    Clients, Partner,
    ::testing::Values(Case{"libtorrent", "allowed", true, false}, Case{"libtorrent", "required", true, false},
                      Case{"libtorrent", "allowed", false, true}, Case{"libtorrent", "required", false, true},
                      Case{"libtorrent", "required", true, true}, Case{"libtorrent", "allowed", false, false},
                      Case{"aria2", "allowed", true, false}, Case{"aria2", "required", true, false},
                      Case{"aria2", "allowed", false, true}, Case{"aria2", "required", false, true},
                      Case{"transmission", "required", true, false}));

// What a standard seed costs a new outgoing connection: the masked handshake first (a
// standard peer just waits for more), then the obfuscated one, as the peer set tries them.
TEST(PartnerTiming, MaskedThenObfuscatedToAStandardSeed) {
    if (!testsupport::HavePython()) GTEST_SKIP();
    Material content;
    const std::string save = content.partnerDir.file("partner");
    mkdir(save.c_str(), 0700);
    testsupport::WriteFile(save + "/data.bin", content.data);
    Engine engine(content.torrent, "");
    // A libtorrent seed that allows encryption and waits for us to dial.
    Child partner(PartnerArgs(Case{"libtorrent", "allowed", true, false}, content, save));
    ASSERT_FALSE(partner.WaitLine("READY", 60000).empty()) << partner.Output();
    const int port = std::stoi(partner.WaitLine("PORT ").substr(5));
    const auto start = std::chrono::steady_clock::now();
    BitPeer* masked = engine.Dial(port, BITPEER_TYPE_MUNGE);
    // The masked attempt must reach a final state within 10 s, and the reason must be the
    // handshake time-out, not some other close.
    ASSERT_TRUE(engine.RunUntil([&] { return BitPeer_GetState(masked) >= BITPEER_STATE_FAILURE; }, 10000));
    EXPECT_STREQ(BitPeer_GetCloseReason(masked), "Handshake timeout");
    engine.Dial(port, BITPEER_TYPE_PE);
    ASSERT_TRUE(engine.RunUntil([&] { return engine.log.Has("Received "); }, 20000)) << engine.log.All();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("masked then obfuscated: first block after %.3f s\n", seconds);
    EXPECT_LT(seconds, 5.0);
}

// transmission never dials a loopback address, so this case runs in a network namespace of
// its own with two more addresses on its loopback device (transmission_dials.sh starts it
// there and names our address in TORVA_TEST_BIND, the partner's in TORVA_TEST_PARTNER).
TEST(PartnerInNamespace, TransmissionLeechesFromUs) {
    const char* ours = std::getenv("TORVA_TEST_BIND");
    const char* theirs = std::getenv("TORVA_TEST_PARTNER");
    if (!ours || !theirs) GTEST_SKIP() << "runs under transmission_dials.sh";
    if (!HaveClient("transmission")) GTEST_SKIP() << "transmission not installed";
    // sscanf must convert all four parts; %hhu stores each one straight into an unsigned char of
    // the address.
    IpAddress address{};
    ASSERT_EQ(std::sscanf(ours, "%hhu.%hhu.%hhu.%hhu", &address.bytes[0], &address.bytes[1], &address.bytes[2],
                          &address.bytes[3]),
              4);
    // Each setting gets a fresh Material, engine, tracker and partner, all destroyed at the end of
    // the iteration, so the second run sees none of the first run's files or peers.
    for (const char* encryption : {"required", "allowed"}) {
        Material content;
        const std::string save = content.partnerDir.file("partner");
        mkdir(save.c_str(), 0700);
        Engine engine(content.torrent, content.data, address);
        // The tracker names our bound address and listening port, so the partner dials that
        // address rather than loopback.
        Child tracker({"/usr/bin/python3", kTracker, "--peer", std::string(ours) + ":" + std::to_string(engine.listener.port)});
        const std::string port = tracker.WaitLine("PORT ");
        ASSERT_FALSE(port.empty());
        std::vector<std::string> args = PartnerArgs(Case{"transmission", encryption, false, true}, content, save);
        // --bind puts the partner on its own address, while the tracker is still reached on
        // 127.0.0.1.
        args.insert(args.end(), {"--bind", theirs, "--tracker", "http://127.0.0.1:" + port.substr(5) + "/announce"});
        Child partner(args);
        const bool done = engine.RunUntil([&] { return !partner.WaitLine("DONE", 0).empty() || partner.Exited(); }, 90000);
        // An exit without DONE ends the wait early but still fails, because DONE itself is
        // required here.
        EXPECT_TRUE(done && !partner.WaitLine("DONE", 0).empty()) << encryption << "\n" << partner.Output() << engine.log.All();
        EXPECT_TRUE(engine.log.Has("Handshake Verified")) << engine.log.All();
    }
}
