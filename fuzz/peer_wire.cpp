// Bytes from a remote peer into one of our peer connections, over a scripted transport: the
// handshake (plain, masked, or the start of a key exchange; dialled or accepted) and then
// wire messages, delivered in chunks of a chosen size. Whatever arrives, the connection
// either goes on or closes; it never aborts, reads outside a buffer or spins.
//
// Input: byte 0 chooses the case (bit 0: Fast offered; bit 1: our copy is complete; bits 2-3:
// 0 we dial with the standard handshake and the peer's valid handshake is put in front of the
// input, 1 we dial with the masked handshake, 2 the peer dials and the input is all its bytes,
// 3 the peer dials with a valid standard handshake put in front); byte 1 the chunk size of
// each receive (0: all at once); the rest is what the peer sends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "content/content.h"
#include "content/scan.h"
#include "runtime/bitfield.h"
#include "runtime/core.h"
#include "runtime/sha1.h"
#include "support/fake_wire.h"
#include "swarm/base.h"
#include "swarm/bitpeer.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "transport/transport.h"

namespace {

void Quiet(int, int, const char*) {}

constexpr int kPiece = 32768;
constexpr int kPieces = 5;

std::string Data() {
    std::string data(kPiece * kPieces - 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 977);
    return data;
}

// The torrent is built once, with its piece hashes, as any metafile would give them.
std::string Torrent(const std::string& data) {
    std::string hashes;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        uint8_t digest[20];
        Sha1_Compute(data.data() + at, std::min<size_t>(kPiece, data.size() - at), digest);
        hashes.append(reinterpret_cast<char*>(digest), 20);
    }
    const std::string info = "d6:lengthi" + std::to_string(data.size()) + "e4:name5:f.bin12:piece lengthi" +
                             std::to_string(kPiece) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "e";
    return "d8:announce20:http://127.0.0.1:1/a4:info" + info + "e";
}

struct World {
    Manager* manager = nullptr;
    ManagerMember* complete = nullptr;
    ManagerMember* empty = nullptr;
    uint8_t infoHash[20] = {};
};

ManagerMember* AddTransfer(Manager* manager, const std::string& torrent, const std::string& folder, bool seed,
                           const std::string& data) {
    ManagerMember* member = nullptr;
    Manager_AddBase(manager, &member);
    Content* content = Base_GetContent(Manager_GetMemberBase(member));
    Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "f.torrent");
    const std::string file = folder + "/f.bin";
    if (seed) {
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    Content_SetFileName(content, file.c_str());
    Content_Prepare(content, 1);
    return member;
}

World& Setup() {
    static World world = [] {
        World w;
        Print_SetCallback(Quiet);
        Transport_RegisterUdt(&fakewire::kFake);
        Transport_Startup();
        Manager_Create(&w.manager);
        char folder[] = "/tmp/torva-fuzz-peer-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        const std::string data = Data();
        const std::string torrent = Torrent(data);
        const std::string seedFolder = std::string(folder) + "/seed", leechFolder = std::string(folder) + "/leech";
        mkdir(seedFolder.c_str(), 0700);
        mkdir(leechFolder.c_str(), 0700);
        w.complete = AddTransfer(w.manager, torrent, seedFolder, true, data);
        w.empty = AddTransfer(w.manager, torrent, leechFolder, false, data);
        Content_GetInfoHash(Base_GetContent(Manager_GetMemberBase(w.complete)), w.infoHash, 20);
        return w;
    }();
    return world;
}

std::string Handshake(const uint8_t* hash, bool fast) {
    std::string h(1, '\x13');
    h += "BitTorrent protocol";
    h += std::string(7, '\0');
    h += fast ? '\x04' : '\0';
    h.append(reinterpret_cast<const char*>(hash), 20);
    h += "-FZ0001-000000000000";
    return h;
}

int Pick(void*, BitPeer* peer) {
    for (int i = 0; i < kPieces; ++i) {
        if (BitField_Get(BitPeer_GetPeerBits(peer), i) && !SliceQueue_HasPiece(BitPeer_GetRequestQueue(peer), i)) {
            return SliceQueue_AddPiece(BitPeer_GetRequestQueue(peer), i);
        }
    }
    return 0;
}

void Unchoke(void*, int* immediate, int* unchoked, int* slots) {
    *immediate = 1;
    *unchoked = 0;
    *slots = 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    World& w = Setup();
    const bool fast = data[0] & 1;
    const bool seed = data[0] & 2;
    const int mode = (data[0] >> 2) & 3;
    const int chunk = data[1];
    Manager_SetUseFast(w.manager, fast ? 1 : 0);
    Base* base = Manager_GetMemberBase(seed ? w.complete : w.empty);

    Transport* transport = nullptr;
    Transport_Create(&transport);
    Transport_SetType(transport, TRANSPORT_TYPE_UDT);
    TransportNative* native = nullptr;
    Transport_GetUDTSocket(transport, &native);
    fakewire::FakeWire* wire = fakewire::Of(native);
    wire->accepted = mode >= 2;
    wire->receiveChunk = chunk ? chunk : INT_MAX;
    wire->sendRoom = 1 << 20;   // a peer that stops reading: our output fills, then waits
    if (mode == 0 || mode == 3) wire->inbox = Handshake(w.infoHash, fast);
    wire->inbox.append(reinterpret_cast<const char*>(data + 2), size - 2);

    BitPeerHost host{nullptr, Pick, nullptr, nullptr, Unchoke, nullptr, nullptr};
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, transport);
    if (mode >= 2) {
        BitPeer_SetManager(peer, w.manager);
    } else {
        BitPeer_SetBase(peer, base);
        BitPeer_SetType(peer, mode == 1 ? BITPEER_TYPE_MUNGE : BITPEER_TYPE_NORMAL);
        BitPeer_SetHost(peer, &host);
        BitPeer_SetMaxOutstanding(peer, BITPEER_DEFAULT_OUTSTANDING);
    }
    bool identified = mode < 2;
    // Every round either takes input or changes nothing; once the input is gone the peer
    // closes on its next read.
    for (int round = 0; round < 4096 && BitPeer_GetState(peer) < BITPEER_STATE_FAILURE; ++round) {
        if (wire->delivered == wire->inbox.size()) wire->peerClosed = true;
        wire->sendRoom += 65536;
        if (!identified) {
            ManagerMember* member = nullptr;
            if (!BitPeer_Identify(peer, w.manager, &member)) break;
            if (member) {
                BitPeer_SetBase(peer, Manager_GetMemberBase(member));
                Manager_ReleaseBase(w.manager, &member);
                BitPeer_SetHost(peer, &host);
                BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
                identified = true;
            }
            continue;
        }
        BitPeer_Drive(peer, 1);
    }
    BitPeer_Delete(&peer);
    return 0;
}
