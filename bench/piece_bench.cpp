// One pick of the piece picker for n pieces and k connections, against a naive picker that
// walks pieces x connections bit by bit (the anchor), both on the same transfer state: we
// have the first half of the pieces (a sequential download half done), every connection has
// a random 70% of them and holds two pieces of the second half in its request queue.
//
// Scarcity recomputes the availability for each pick: ours adds each connection's bit field
// eight pieces at a time into the counts (as the peer set does), the anchor
// sums the connections' bits piece by piece. Sequential starts at piece 0, so both pass over
// the half we have. Every pick queues its piece and the queue is emptied again (both sides).
// The table prints ours/anchor on CPU time. With many connections most of a Sequential pick
// is reading the other connections' queues slice by slice, each read under the queue's lock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content/content.h"
#include "ratio.h"
#include "runtime/bitfield.h"
#include "swarm/base.h"
#include "swarm/piece.h"
#include "swarm/slice.h"

namespace {

constexpr int kPieceLength = 16 * SLICE_PEER_SLICE_SIZE;   // 256 KiB: a queue of two pieces holds 32 slices

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A single-file metafile of n pieces; the hashes are never checked here.
std::string Metafile(int pieces) {
    const std::string info = "d6:lengthi" + std::to_string(int64_t{pieces} * kPieceLength) + "e4:name" +
                             Str("bench.bin") + "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" +
                             Str(std::string(static_cast<size_t>(pieces) * 20, 'h')) + "e";
    return "d8:announce" + Str("http://127.0.0.1:1/announce") + "4:info" + info + "e";
}

struct Transfer {
    int n = 0;
    Base* base = nullptr;
    Content* content = nullptr;
    Piece* piece = nullptr;
    SliceQueue* asking = nullptr;
    std::vector<SliceQueue*> queues;                 // the other connections
    std::vector<std::vector<uint8_t>> peerBytes;     // their bit fields, wire layout
    std::vector<BitField*> peerFields;               // the same, as the peer set holds them
    BitField* theirs = nullptr;                      // the asking connection's
    uint32_t state = 2463534242u;

    Transfer(int pieces, int connections) : n(pieces) {
        Base_Create(&base);
        content = Base_GetContent(base);
        const std::string metafile = Metafile(n);
        Content_LoadBuffer(content, metafile.data(), static_cast<int64_t>(metafile.size()), "bench.torrent");
        BitField* have = Content_GetHaveBits(content);
        for (int i = 0; i < n / 2; ++i) BitField_Set(have, i);

        std::mt19937 rng(7);
        const int bytes = (n + 7) / 8;
        for (int c = 0; c < connections; ++c) {
            BitField* f = nullptr;
            BitField_Create(&f);
            BitField_SetSize(f, n);
            for (int i = 0; i < n; ++i) {
                if (rng() % 10 < 7) BitField_Set(f, i);
            }
            std::vector<uint8_t> b(static_cast<size_t>(bytes));
            BitField_GetBytes(f, b.data(), bytes);
            peerBytes.push_back(std::move(b));
            peerFields.push_back(f);
            if (c == 0) theirs = f;

            SliceQueue* q = NewQueue();
            for (int j = 0; j < 2; ++j) SliceQueue_AddPiece(q, n / 2 + static_cast<int>(rng() % static_cast<unsigned>(n / 2)));
            queues.push_back(q);
        }
        asking = NewQueue();

        Piece_Create(&piece);
        Piece_SetBase(piece, base);
        Piece_SetVerbose(piece, 0);
        PieceSources sources{this, ForEachQueue, Availability, nullptr, nullptr, nullptr};
        Piece_SetSources(piece, &sources);
        Piece_SetRandom(piece, Next, this);
    }
    ~Transfer() {
        Piece_Delete(&piece);
        for (SliceQueue*& q : queues) SliceQueue_Delete(&q);
        SliceQueue_Delete(&asking);
        for (BitField*& f : peerFields) BitField_Delete(&f);
        Base_Delete(&base);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    SliceQueue* NewQueue() {
        SliceQueue* q = nullptr;
        SliceQueue_Create(&q);
        SliceQueue_SetBase(q, base);
        SliceQueue_SetSliceSize(q, SLICE_PEER_SLICE_SIZE);
        return q;
    }

    static uint32_t Next(void* user) {
        uint32_t& x = static_cast<Transfer*>(user)->state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    static void ForEachQueue(void* user, const SliceQueue* asking, void (*visit)(void*, SliceQueue*), void* context) {
        for (SliceQueue* q : static_cast<Transfer*>(user)->queues) {
            if (q != asking) visit(context, q);
        }
    }
    // The peer set's count: each connection's field added eight pieces at a time (counts stay
    // below 256 with at most 200 connections, so the halving never runs here).
    static int Availability(void* user, uint8_t* counts, int pieces) {
        auto* t = static_cast<Transfer*>(user);
        std::memset(counts, 0, static_cast<size_t>(pieces));
        for (const BitField* f : t->peerFields) BitField_AddCounts(f, counts, pieces);
        return 1;
    }
};

bool Bit(const std::vector<uint8_t>& bytes, int i) { return (bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1; }

// The naive picker: every test per piece, every connection per piece.
struct Naive {
    Transfer& t;
    std::vector<uint8_t> have, wanted, queued;
    explicit Naive(Transfer& transfer) : t(transfer) {
        const int bytes = (t.n + 7) / 8;
        have.resize(static_cast<size_t>(bytes));
        wanted.resize(static_cast<size_t>(bytes));
        BitField_GetBytes(Content_GetHaveBits(t.content), have.data(), bytes);
        BitField_GetBytes(Content_GetWantedBits(t.content), wanted.data(), bytes);
    }
    bool Candidate(int i) {
        if (!Bit(t.peerBytes[0], i) || Bit(have, i) || !Bit(wanted, i)) return false;
        for (SliceQueue* q : t.queues) {
            if (SliceQueue_HasPiece(q, i)) return false;
        }
        return true;
    }
    int Sequential() {
        for (int i = 0; i < t.n; ++i) {
            if (Candidate(i)) return i;
        }
        return -1;
    }
    int Scarcity() {
        int least = 256, hits = 0, chosen = -1;
        for (int i = 0; i < t.n; ++i) {
            if (!Candidate(i)) continue;
            int count = 0;
            for (const std::vector<uint8_t>& bytes : t.peerBytes) count += Bit(bytes, i);
            if (count == 0) continue;
            if (count < least) {
                least = count;
                hits = 1;
                chosen = i;
            } else if (count == least && Transfer::Next(&t) % static_cast<uint32_t>(++hits) == 0) {
                chosen = i;   // each of the rarest equally likely
            }
        }
        return chosen;
    }
};

void Ours(benchmark::State& state, int order) {
    Transfer t(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Piece_SetOrder(t.piece, order);
    int chosen = -1, fromList = 0;
    for (auto _ : state) {
        if (!Piece_Choose(t.piece, nullptr, t.theirs, 1, t.asking, 1, &chosen, &fromList)) {
            state.SkipWithError("nothing picked");
            break;
        }
        SliceQueue_Clear(t.asking);
        benchmark::DoNotOptimize(chosen);
    }
}

void Anchor(benchmark::State& state, int order) {
    Transfer t(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Naive naive(t);
    for (auto _ : state) {
        const int chosen = order == BASE_ORDER_SCARCITY ? naive.Scarcity() : naive.Sequential();
        if (chosen < 0 || !SliceQueue_AddPiece(t.asking, chosen)) {
            state.SkipWithError("nothing picked");
            break;
        }
        SliceQueue_Clear(t.asking);
        benchmark::DoNotOptimize(chosen);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchratio::Table table{benchratio::Measure::kCpuTime, {}};
    const struct {
        const char* name;
        int order;
    } modes[] = {{"Scarcity", BASE_ORDER_SCARCITY}, {"Sequential", BASE_ORDER_SEQUENTIAL}};
    for (const auto& mode : modes) {
        const int order = mode.order;
        const std::string name = mode.name;
        for (int64_t n : {1000, 10000, 100000}) {
            for (int64_t k : {10, 50, 200}) {
                benchmark::RegisterBenchmark((name + "/ours").c_str(), [order](benchmark::State& s) { Ours(s, order); })
                    ->Args({n, k})
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark((name + "/anchor").c_str(),
                                             [order](benchmark::State& s) { Anchor(s, order); })
                    ->Args({n, k})
                    ->Unit(benchmark::kMicrosecond);
                const std::string args = std::to_string(n) + "/" + std::to_string(k);
                table.pairs.push_back({name + " n=" + std::to_string(n) + " k=" + std::to_string(k),
                                       name + "/ours/" + args, name + "/anchor/" + args});
            }
        }
    }
    return benchratio::Run(argc, argv, std::move(table));
}
