// The encrypted handshake against an independent reference peer (mse_reference.py: Python's
// pow, hashlib and a hand-written RC4), in both roles, over pads, initial payloads, crypto
// offers and deliveries one byte at a time or one field per segment.
#include <gtest/gtest.h>

#include <sstream>

#include "content/torrent_fixture.h"
#include "support/peer_rig.h"

using namespace peerrig;

namespace {

constexpr int kPiece = 16384;

struct Row {
    bool referenceDials;   // the reference is the initiator, we accept
    int pad;               // its PadA or PadB
    int padCD;             // its PadC or PadD
    int ia;                // initiator only: 0 or 68
    int provide;           // initiator only: its crypto_provide
    int ourType;           // responder rows: what we dial with (PE or PlainText)
    const char* delivery;
    const char* failure;   // null: must succeed; else a text our log must show
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << (r.referenceDials ? "reference dials" : "we dial") << " pad " << r.pad << " padCD " << r.padCD
              << " ia " << r.ia << " provide " << r.provide << " type " << r.ourType << " " << r.delivery;
}

struct Transfer {
    std::string data = fixture::Bytes(4 * kPiece, 3);
    std::string torrent = fixture::Torrent(fixture::Info("a.bin", {{{}, data}}, kPiece, false));
    Side side{torrent, "a.bin", data};
    BitPeerHost host = side.Host();
    std::string InfoHashHex() {
        uint8_t hash[20];
        Content_GetInfoHash(side.content, hash, sizeof hash);
        return Hex(hash, 20);
    }
};

std::vector<std::string> ReferenceArgs(const Row& r, const std::string& infoHash) {
    std::vector<std::string> args = {"/usr/bin/python3", SourcePath("swarm/mse_reference.py"),
                                     "--info-hash", infoHash, "--pad", std::to_string(r.pad), "--pad-cd",
                                     std::to_string(r.padCD), "--delivery", r.delivery, "--timeout", "10"};
    if (r.failure) args.push_back("--expect-fail");
    return args;
}

// Runs one row; the reference's verdict line, with our log on failure.
void RunRow(const Row& r) {
    Transfer t;
    BitPeer* ours = nullptr;
    LogLines log;
    std::vector<std::string> args = ReferenceArgs(r, t.InfoHashHex());
    std::unique_ptr<Listener> listener;
    std::unique_ptr<Child> reference;
    if (r.referenceDials) {
        listener = std::make_unique<Listener>();
        args.insert(args.end(), {"--role", "initiator", "--connect", "127.0.0.1:" + std::to_string(listener->port),
                                 "--ia-len", std::to_string(r.ia), "--provide", std::to_string(r.provide)});
        reference = std::make_unique<Child>(args);
        Transport* accepted = listener->Accept();
        ASSERT_NE(accepted, nullptr) << reference->Output();
        ours = Pending(t.side, accepted);
        log.Attach(ours);
        const int identified = Identify(t.side, ours, &t.host, 10000);
        if (r.failure && identified == 0) {
            BitPeer_Close(ours, "Identify", 1);
        } else {
            ASSERT_EQ(identified, 1) << log.All() << reference->Output();
        }
    } else {
        args.insert(args.end(), {"--role", "responder", "--listen", "0"});
        reference = std::make_unique<Child>(args);
        const std::string portLine = reference->WaitLine("PORT ");
        ASSERT_FALSE(portLine.empty()) << reference->Output();
        ours = Dial(t.side, std::stoi(portLine.substr(5)), r.ourType, &t.host);
        log.Attach(ours);
    }
    peerrig::Run({ours}, [&] { return reference->Exited() || BitPeer_GetState(ours) >= BITPEER_STATE_FAILURE; },
                 15000);
    // Our close ends the reference's wait; give it a moment to say so.
    reference->WaitLine(r.failure ? "CLOSED" : "OK", 5000);
    const std::string verdict = reference->Output();
    if (r.failure) {
        // A reference that answers sends its whole handshake before it can see our refusal;
        // one that dials must see the connection end before its handshake completes.
        if (r.referenceDials) {
            EXPECT_NE(verdict.find("CLOSED"), std::string::npos) << r << "\n" << verdict << log.All();
        }
        EXPECT_EQ(BitPeer_GetState(ours), BITPEER_STATE_FAILURE);
        EXPECT_TRUE(log.Has(r.failure)) << r << "\n" << log.All();
    } else {
        const int selected = r.referenceDials ? ((r.provide & 1) ? 1 : 2) : (r.ourType == BITPEER_TYPE_PE ? 2 : 1);
        EXPECT_NE(verdict.find("OK selected=" + std::to_string(selected)), std::string::npos)
            << r << "\n" << verdict << log.All();
        EXPECT_NE(verdict.find("first_message=5"), std::string::npos) << "our bit field follows the handshake\n"
                                                                       << verdict;
        EXPECT_TRUE(log.Has("Handshake Verified")) << r << "\n" << log.All();
        EXPECT_EQ(BitPeer_GetType(ours), selected == 1 ? BITPEER_TYPE_PLAINTEXT : BITPEER_TYPE_PE);
    }
    BitPeer_Delete(&ours);
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (int pad : {0, 1, 511, 512}) {
        for (int padCD : {0, 37, 512}) {
            for (int ia : {0, 68}) {
                for (int provide : {1, 2, 3}) rows.push_back({true, pad, padCD, ia, provide, 0, "whole", nullptr});
            }
            for (int type : {BITPEER_TYPE_PE, BITPEER_TYPE_PLAINTEXT}) {
                rows.push_back({false, pad, padCD, 0, 0, type, "whole", nullptr});
            }
        }
    }
    // Every field in a segment of its own, then every byte.
    for (int provide : {1, 2, 3}) {
        rows.push_back({true, 37, 37, 68, provide, 0, "fields", nullptr});
        rows.push_back({true, 0, 512, 0, provide, 0, "fields", nullptr});
    }
    rows.push_back({false, 37, 37, 0, 0, BITPEER_TYPE_PE, "fields", nullptr});
    rows.push_back({false, 512, 512, 0, 0, BITPEER_TYPE_PLAINTEXT, "fields", nullptr});
    rows.push_back({true, 5, 7, 68, 2, 0, "bytes", nullptr});
    rows.push_back({false, 5, 7, 0, 0, BITPEER_TYPE_PE, "bytes", nullptr});
    // The edges of the sync windows and of the pad lengths.
    rows.push_back({true, 607, 0, 68, 2, 0, "whole", nullptr});
    rows.push_back({true, 608, 0, 68, 2, 0, "whole", "Key Exchange failed on req1 sync"});
    rows.push_back({false, 531, 0, 0, 0, BITPEER_TYPE_PE, "whole", nullptr});
    rows.push_back({false, 532, 0, 0, 0, BITPEER_TYPE_PE, "whole", "Key Exchange failed on VC sync"});
    rows.push_back({true, 0, 513, 68, 2, 0, "whole", "Key Exchanged failed on PadD skip (513)"});
    rows.push_back({false, 0, 513, 0, 0, BITPEER_TYPE_PE, "whole", "Key Exchanged failed on PadD skip (513)"});
    rows.push_back({true, 0, 0, 68, 4, 0, "whole", "Key Exchanged failed on unsupported crypto (00000004)"});
    return rows;
}

}  // namespace

class ReferencePeer : public ::testing::TestWithParam<Row> {};

TEST_P(ReferencePeer, KeyExchange) {
    if (!testsupport::HavePython()) GTEST_SKIP() << "no python3";
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ReferencePeer, ::testing::ValuesIn(Rows()));

// Our responder picks plain text when offered, but never for a transfer that takes only
// encrypted connections.
TEST(ReferencePeerPolicy, EncryptedOnlyTransferSelectsRc4) {
    if (!testsupport::HavePython()) GTEST_SKIP() << "no python3";
    Transfer t;
    Content_SetEncryptedOnly(t.side.content, 1);
    Listener listener;
    Child reference({"/usr/bin/python3", SourcePath("swarm/mse_reference.py"), "--info-hash", t.InfoHashHex(),
                     "--role", "initiator", "--connect", "127.0.0.1:" + std::to_string(listener.port), "--provide",
                     "3", "--ia-len", "68"});
    Transport* accepted = listener.Accept();
    ASSERT_NE(accepted, nullptr);
    BitPeer* ours = Pending(t.side, accepted);
    ASSERT_EQ(Identify(t.side, ours, &t.host, 10000), 1);
    peerrig::Run({ours}, [&] { return reference.Exited(); }, 15000);
    EXPECT_NE(reference.WaitLine("OK").find("selected=2"), std::string::npos) << reference.Output();
    BitPeer_Delete(&ours);
}
