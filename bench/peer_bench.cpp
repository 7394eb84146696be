// One peer connection's whole transfer over loopback, engine to engine, against a raw socket
// copy of the same bytes in the same run.
//   Transfer/raw:   the anchor: the content's bytes as 16 KiB Piece frames over a plain TCP
//                   pair (blocking send and recv on two threads).
//   Transfer/plain: a seed and a leech, each its own engine objects on its own thread, joined
//                   by one connection with the standard handshake: requests, blocks read
//                   from the seed's file, written into the leech's, every piece verified.
//   Transfer/pe:    the same with the whole connection RC4-encrypted.
// Each side's thread runs the connection the way an engine pass does (read and write until
// the socket would block), waiting up to 1 ms on its socket when there is nothing to do.
// Size: TORVA_BENCH_MB (default 256); files in TORVA_BENCH_DIR (default the current folder).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench_files.h"
#include "bench_sockets.h"
#include "content/content.h"
#include "content/scan.h"
#include "ratio.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "swarm/base.h"
#include "swarm/bitpeer.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "transport/transport.h"

namespace {

constexpr int kPiece = 1 << 20;

int64_t Total() { return benchfiles::Megabytes("TORVA_BENCH_MB", 256); }

// The seed's file (written once) and the torrent that describes it.
const std::string& Torrent() {
    static const std::string torrent = [] {
        const int64_t total = Total();
        const std::string path = benchfiles::BenchPath("peer_bench_seed.bin");
        std::string hashes;
        std::vector<char> piece(kPiece);
        FILE* f = std::fopen(path.c_str(), "wb");
        for (int64_t at = 0; at < total; at += kPiece) {
            for (int i = 0; i < kPiece; i += 4096) std::memset(piece.data() + i, static_cast<int>((at + i) >> 12), 4096);
            std::fwrite(piece.data(), 1, kPiece, f);
            uint8_t digest[20];
            Sha1_Compute(piece.data(), kPiece, digest);
            hashes.append(reinterpret_cast<char*>(digest), 20);
        }
        std::fclose(f);
        const std::string info = "d6:lengthi" + std::to_string(total) + "e4:name10:bench.data12:piece lengthi" +
                                 std::to_string(kPiece) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes +
                                 "e";
        return "d8:announce20:http://127.0.0.1:1/a4:info" + info + "e";
    }();
    return torrent;
}

// One side: engine objects without the engine thread, and the content at `file`.
struct Side {
    Manager* manager = nullptr;
    ManagerMember* member = nullptr;
    Base* base = nullptr;
    Content* content = nullptr;
    std::vector<char> picked;
    explicit Side(const std::string& file) {
        Manager_Create(&manager);
        Manager_SetCacheSize(manager, 64 << 20);
        Manager_AddBase(manager, &member);
        base = Manager_GetMemberBase(member);
        content = Base_GetContent(base);
        const std::string& torrent = Torrent();
        Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "bench.torrent");
        Content_SetFileName(content, file.c_str());
        Content_Prepare(content, 1);
        picked.assign(static_cast<size_t>(Content_GetPieceCount(content)), 0);
    }
    ~Side() {
        Manager_ReleaseBase(manager, &member);
        Manager_Delete(&manager);
    }
    static int Pick(void* user, BitPeer* peer) {
        Side* side = static_cast<Side*>(user);
        for (size_t i = 0; i < side->picked.size(); ++i) {
            if (side->picked[i] || !BitField_Get(BitPeer_GetPeerBits(peer), static_cast<int>(i))) continue;
            side->picked[i] = 1;
            return SliceQueue_AddPiece(BitPeer_GetRequestQueue(peer), static_cast<int>(i));
        }
        return 0;
    }
    static void Unchoke(void*, int* immediate, int* unchoked, int* slots) {
        *immediate = 1;
        *unchoked = 0;
        *slots = 4;
    }
};

// Runs a peer until stop is set or it closes, as an engine pass would.
void Drive(BitPeer* peer, const std::atomic<bool>& stop) {
    TransportSelect* reads = nullptr;
    TransportSelect_Create(&reads);
    TransportSelect_SetType(reads, TRANSPORT_TYPE_NORMAL);
    while (!stop.load() && BitPeer_GetState(peer) < BITPEER_STATE_FAILURE) {
        BitPeer_Drive(peer, 1);
        TransportSelect_Clear(reads);
        TransportSelect_Add(reads, BitPeer_GetTransport(peer));
        int ready = 0;
        TransportSelect_Wait(reads, nullptr, nullptr, nullptr, 1, &ready);
    }
    TransportSelect_Delete(&reads);
}

void Transfer(benchmark::State& state, int type) {
    const std::string leechFile = benchfiles::BenchPath("peer_bench_leech.bin");
    Torrent();
    for (auto _ : state) {
        state.PauseTiming();
        unlink(leechFile.c_str());
        auto seed = std::make_unique<Side>(benchfiles::BenchPath("peer_bench_seed.bin"));
        auto leech = std::make_unique<Side>(leechFile);
        BitPeerHost seedHost{seed.get(), nullptr, nullptr, nullptr, Side::Unchoke, nullptr, nullptr};
        BitPeerHost leechHost{leech.get(), Side::Pick, nullptr, nullptr, nullptr, nullptr, nullptr};
        benchsockets::TransportPair pair;
        Transport* dialing = pair.client;   // the peers own their Transports from here on
        Transport* accepted = pair.server;
        pair.client = pair.server = nullptr;
        BitPeer* out = nullptr;
        BitPeer_Create(&out);
        BitPeer_SetTransport(out, dialing);
        BitPeer_SetBase(out, leech->base);
        BitPeer_SetType(out, type);
        BitPeer_SetMaxOutstanding(out, BITPEER_DEFAULT_OUTSTANDING);
        BitPeer_SetHost(out, &leechHost);
        BitPeer* in = nullptr;
        BitPeer_Create(&in);
        BitPeer_SetTransport(in, accepted);
        BitPeer_SetType(in, type);
        BitPeer_SetBase(in, seed->base);
        BitPeer_SetHost(in, &seedHost);
        if (type == BITPEER_TYPE_PE) {
            BitPeer_CreateKeys(in);
            BitPeer_CreateKeys(out);
        }
        state.ResumeTiming();
        std::atomic<bool> stop{false};
        std::thread seeding([&] { Drive(in, stop); });
        Drive(out, stop);   // the leech closes once both are complete
        stop = true;
        seeding.join();
        state.PauseTiming();
        if (!BitField_IsFull(Content_GetHaveBits(leech->content))) state.SkipWithError("transfer incomplete");
        BitPeer_Delete(&out);
        BitPeer_Delete(&in);
        leech.reset();
        seed.reset();
        unlink(leechFile.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * Total());
}

void RawTransfer(benchmark::State& state) {
    const int64_t blocks = Total() / benchfiles::kSlice;
    for (auto _ : state) {
        if (benchsockets::RawCopyBlocks(blocks, benchfiles::kSlice, 152576) != blocks * (benchfiles::kSlice + 13)) {
            state.SkipWithError("short stream");
        }
    }
    state.SetBytesProcessed(state.iterations() * Total());
}

}  // namespace

int main(int argc, char** argv) {
    Transport_Startup();
    const auto transfer = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    transfer("Transfer/raw", RawTransfer);
    transfer("Transfer/plain", [](benchmark::State& s) { Transfer(s, BITPEER_TYPE_NORMAL); });
    transfer("Transfer/pe", [](benchmark::State& s) { Transfer(s, BITPEER_TYPE_PE); });
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"one connection, plain vs raw copy", "Transfer/plain", "Transfer/raw"},
                                          {"one connection, RC4 vs raw copy", "Transfer/pe", "Transfer/raw"},
                                      }});
    Transport_Cleanup();
    return code;
}
