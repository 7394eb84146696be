// The piece picker over a real transfer of 8 pieces of 5 peer slices each: order modes with
// scripted random values and counts, what is never picked, several pieces at once, the
// partial and priority lists, and hand-off from a real peer connection.
#include "swarm/piece.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "content/content.h"
#include "content/torrent_fixture.h"
#include "runtime/bitfield.h"
#include "runtime/text.h"
#include "support/peer_rig.h"
#include "swarm/base.h"
#include "swarm/bitpeer.h"
#include "swarm/slice.h"
#include "swarm/stream.h"

using namespace fixture;

namespace {

// 8 pieces of 5 slices of SLICE_PEER_SLICE_SIZE each, so each piece is five requests.
constexpr int kPieces = 8;
constexpr int kSlices = 5;
constexpr int kPieceLength = kSlices * SLICE_PEER_SLICE_SIZE;

// One queued request as Walk reads it; the defaulted == lets whole queues be compared.
struct Slice {
    int index, begin, length, sent;
    bool operator==(const Slice&) const = default;
};

class PieceTest : public ::testing::Test {
protected:
    // Wires the picker to the fixture: peer queues, availability counts, victim, cancel reply and
    // web-seed set all come from fields set by each test, random values come from randoms_ in
    // order, and log lines land in lines_. Sequential order is the starting mode.
    void SetUp() override {
        before_ = testsupport::MemoryInUse();
        torrent_ = Torrent(Info("pieces.bin", {{{}, Bytes(kPieces * kPieceLength, 5)}}, kPieceLength, false));
        side_ = std::make_unique<peerrig::Side>(torrent_, "pieces.bin", "");
        ASSERT_EQ(Content_GetPieceCount(side_->content), kPieces);
        Piece_Create(&piece_);
        Piece_SetBase(piece_, side_->base);
        Piece_SetVerbose(piece_, 0);
        PieceSources sources{this, ForEachQueue, Availability, Victim, CancelPiece, ReliableTaken};
        Piece_SetSources(piece_, &sources);
        Piece_SetRandom(piece_, ScriptedRandom, this);
        Piece_SetLogTap(piece_, Tap, this);
        Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);
        asking_ = NewQueue();
    }
    void TearDown() override {
        // Queues and bit fields are freed before the picker and the picker before the side, whose
        // Base they were bound to; then every block must be freed.
        for (SliceQueue*& q : queues_) SliceQueue_Delete(&q);
        for (BitField*& f : fields_) BitField_Delete(&f);
        Piece_Delete(&piece_);
        EXPECT_EQ(piece_, nullptr);
        side_.reset();
        EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks);
    }

    // Each queue made here is bound to the side's Base with the peer slice size and freed in
    // TearDown.
    SliceQueue* NewQueue() {
        SliceQueue* q = nullptr;
        SliceQueue_Create(&q);
        SliceQueue_SetBase(q, side_->base);
        SliceQueue_SetSliceSize(q, SLICE_PEER_SLICE_SIZE);
        queues_.push_back(q);
        return q;
    }
    // Another connection's queue holding the pieces.
    SliceQueue* Other(std::initializer_list<int> pieces) {
        SliceQueue* q = NewQueue();
        for (int i : pieces) SliceQueue_AddPiece(q, i);
        others_.push_back(q);
        return q;
    }
    // A peer's bitfield sized to the piece count, freed in TearDown.
    BitField* Bits(std::initializer_list<int> set) {
        BitField* f = nullptr;
        BitField_Create(&f);
        BitField_SetSize(f, kPieces);
        for (int i : set) BitField_Set(f, i);
        fields_.push_back(f);
        return f;
    }
    void Have(std::initializer_list<int> set) {
        for (int i : set) BitField_Set(Content_GetHaveBits(side_->content), i);
    }

    // Sentinels -2 and -1 show whether Piece_Choose wrote its outputs. Without a queue the shared
    // asking_ is filled; maxPieces caps how many whole pieces one call adds.
    int Choose(const BitField* theirs, int maxPieces = 1, int usePartial = 1, SliceQueue* queue = nullptr,
               BitPeer* asking = nullptr) {
        chosen_ = -2;
        fromList_ = -1;
        return Piece_Choose(piece_, asking, theirs, usePartial, queue ? queue : asking_, maxPieces, &chosen_,
                            &fromList_);
    }

    // Reads each node of the queue in order, with its sent flag.
    static std::vector<Slice> Walk(SliceQueue* q) {
        std::vector<Slice> out;
        for (SliceNode* n = SliceQueue_First(q); n; n = SliceQueue_Next(q, n)) {
            Slice s{};
            SliceQueue_Get(q, n, &s.index, &s.begin, &s.length);
            s.sent = SliceQueue_IsSent(q, n);
            out.push_back(s);
        }
        return out;
    }
    // The distinct pieces of a queue in queue order.
    static std::vector<int> Pieces(SliceQueue* q) {
        std::vector<int> out;
        for (const Slice& s : Walk(q)) {
            // Only runs of the same index collapse, so a piece split apart in the queue would show
            // twice.
            if (out.empty() || out.back() != s.index) out.push_back(s.index);
        }
        return out;
    }
    // The five unsent slices of one whole piece, with begin stepping by the slice size.
    static std::vector<Slice> WholePiece(int index) {
        std::vector<Slice> out;
        for (int i = 0; i < kSlices; ++i) out.push_back(Slice{index, i * SLICE_PEER_SLICE_SIZE, SLICE_PEER_SLICE_SIZE, 0});
        return out;
    }
    // Counts logged lines containing text anywhere, not only at the start.
    int Count(const std::string& text) const {
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool Logged(const std::string& text) const { return Count(text) > 0; }
    std::string Lines() const {
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

    // Visits each other connection's queue and skips the asker's own.
    static void ForEachQueue(void* user, const SliceQueue* asking, void (*visit)(void*, SliceQueue*), void* context) {
        for (SliceQueue* q : static_cast<PieceTest*>(user)->others_) {
            if (q != asking) visit(context, q);
        }
    }
    // Returns 0, meaning no counts, while counts_ is empty; otherwise indices past the end of
    // counts_ read as 0.
    static int Availability(void* user, uint8_t* counts, int pieces) {
        auto* t = static_cast<PieceTest*>(user);
        if (t->counts_.empty()) return 0;
        for (int i = 0; i < pieces; ++i) counts[i] = i < static_cast<int>(t->counts_.size()) ? t->counts_[i] : 0;
        return 1;
    }
    static BitPeer* Victim(void* user, BitPeer*) { return static_cast<PieceTest*>(user)->victim_; }
    // Records which piece the connections were told to drop and returns webBusy_ as the web-seed
    // answer.
    static int CancelPiece(void* user, int index) {
        auto* t = static_cast<PieceTest*>(user);
        t->cancelled_.push_back(index);
        return t->webBusy_;
    }
    // Reports reliable_ as the pieces web seeds are fetching, or 0 when there are none.
    static int ReliableTaken(void* user, BitField* taken) {
        auto* t = static_cast<PieceTest*>(user);
        if (t->reliable_.empty()) return 0;
        BitField_SetSize(taken, kPieces);
        BitField_ClearAll(taken);
        for (int i : t->reliable_) BitField_Set(taken, i);
        return 1;
    }
    // Hands out scripted values first to last and 0 once they run out, so each expected pick can
    // be traced.
    static uint32_t ScriptedRandom(void* user) {
        auto* t = static_cast<PieceTest*>(user);
        if (t->randoms_.empty()) return 0;
        const uint32_t v = t->randoms_.front();
        t->randoms_.erase(t->randoms_.begin());
        return v;
    }
    static void Tap(const char* line, void* user) { static_cast<PieceTest*>(user)->lines_.push_back(line); }

    MemoryStats before_{};
    std::string torrent_;
    std::unique_ptr<peerrig::Side> side_;
    Piece* piece_ = nullptr;
    SliceQueue* asking_ = nullptr;
    std::vector<SliceQueue*> queues_;
    std::vector<SliceQueue*> others_;
    std::vector<BitField*> fields_;
    std::vector<uint8_t> counts_;
    std::vector<uint32_t> randoms_;
    std::vector<int> cancelled_;
    std::vector<int> reliable_;   // pieces web seeds are fetching
    std::vector<std::string> lines_;
    BitPeer* victim_ = nullptr;
    // What CancelPiece returns: nonzero makes SetPriority skip the piece as in progress on the
    // web.
    int webBusy_ = 0;
    int chosen_ = -2;
    int fromList_ = -1;
};

// --- Order modes ---------------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    int order;
    int stream;
    std::vector<int> theirs;   // empty: a reliable source (every piece)
    std::vector<uint8_t> counts;
    std::vector<uint32_t> randoms;
    int expected;
    const char* line;
};

// Sequential from stream piece 2 over {1,3,6} takes the first at or after 2, piece 3; from 5 over
// {1,3} nothing follows, so it wraps to 1. Random takes r modulo the candidates: 13 % 8 = 5 over
// all pieces, and 4 % 3 = 1, the second of {1,3,6}. Scarcity ties pieces 1 and 2 at count 1; r 0
// takes the first, r 5 gives 5 % 2 = 1, the second.
TEST_F(PieceTest, OrderModesChooseByTheirRule) {
    const OrderCase cases[] = {
        {"sequential from the stream piece", BASE_ORDER_SEQUENTIAL, 2, {1, 3, 6}, {}, {}, 3,
         "Filling request queue sequentially (3)"},
        {"sequential wraps past the stream piece", BASE_ORDER_SEQUENTIAL, 5, {1, 3}, {}, {}, 1,
         "Filling request queue sequentially (1)"},
        {"ranged clamps the stream piece", BASE_ORDER_SEQUENTIAL_RANGED, 99, {1, 7}, {}, {}, 7,
         "Filling request queue sequentially (7)"},
        {"backward takes the last", BASE_ORDER_BACKWARD, 0, {1, 3, 6}, {}, {}, 6,
         "Filling request queue backward (6)"},
        {"random over all pieces", BASE_ORDER_RANDOM, 0, {}, {}, {13}, 5, "Filling request queue randomly (5)"},
        {"random r-th candidate", BASE_ORDER_RANDOM, 0, {1, 3, 6}, {}, {4}, 3, "Filling request queue randomly (3)"},
        {"scarcity first of two rarest", BASE_ORDER_SCARCITY, 0, {0, 1, 2, 3}, {3, 1, 1, 2}, {0}, 1,
         "Frequency [2 min hits] [start at 1] [1 to 3] selected [1 (1)]"},
        {"scarcity second of two rarest", BASE_ORDER_SCARCITY, 0, {0, 1, 2, 3}, {3, 1, 1, 2}, {5}, 2,
         "Frequency [2 min hits] [start at 1] [1 to 3] selected [2 (1)]"},
        {"scarcity passes over unknown counts", BASE_ORDER_SCARCITY, 0, {0, 1, 2}, {0, 4, 2}, {0}, 2,
         "Frequency [1 min hits] [start at 2] [2 to 4] selected [2 (2)]"},
        {"scarcity without counts", BASE_ORDER_SCARCITY, 0, {2, 5}, {}, {1}, 5,
         "Frequency [2 min hits] [start at 2] [0 to 0] selected [5 (0)]"},
    };
    // A count of 0 is passed over as unknown, so {0,4,2} leaves piece 2 rarest at 2; with no
    // counts every candidate ties and r 1 picks the second of {2,5}.
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SliceQueue_Clear(asking_);
        lines_.clear();
        Piece_SetOrder(piece_, c.order);
        Piece_SetStreamPiece(piece_, c.stream);
        counts_ = c.counts;
        randoms_ = c.randoms;
        BitField* theirs = nullptr;
        // An empty list means no bitfield, a peer with every piece.
        if (!c.theirs.empty()) {
            theirs = Bits({});
            for (int i : c.theirs) BitField_Set(theirs, i);
        }
        ASSERT_EQ(Choose(theirs), 1) << Lines();
        EXPECT_EQ(chosen_, c.expected);
        EXPECT_EQ(fromList_, 0);
        EXPECT_EQ(Walk(asking_), WholePiece(c.expected));
        EXPECT_TRUE(Logged(c.line)) << Lines();
        EXPECT_TRUE(Logged("Building full request off index (" + std::to_string(c.expected) + ":1)")) << Lines();
    }
    // Scarcity logs its steps in this order.
    const auto at = [&](const char* text) {
        return std::find_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) == 0; }) -
               lines_.begin();
    };
    Piece_SetOrder(piece_, BASE_ORDER_SCARCITY);
    SliceQueue_Clear(asking_);
    lines_.clear();
    ASSERT_EQ(Choose(nullptr), 1);
    EXPECT_LT(at("Filling request queue based on scarcity"), at("Scarcity calculated, selecting index"));
    EXPECT_LT(at("Scarcity calculated, selecting index"), at("Frequency ["));

    // Scissor is refused here yet still stored: the next Choose reports mode 4 and queues nothing.
    EXPECT_EQ(Piece_SetOrder(piece_, BASE_ORDER_SCISSOR), 0) << "the Base maps Scissor before it reaches here";
    SliceQueue_Clear(asking_);
    EXPECT_EQ(Choose(nullptr), 0);
    EXPECT_TRUE(Logged("Unknown piece order mode (4)"));
    EXPECT_TRUE(SliceQueue_IsEmpty(asking_));
}

// --- What is never picked, and several pieces at once -------------------------------------------

TEST_F(PieceTest, PicksOnlyPiecesWantedLackedAndQueuedNowhere) {
    // Piece 0 is had, 1 unwanted, 2 queued by another peer and 3 already in the asker's queue, so
    // a pick of up to 10 adds 4 to 7 behind the 3 already there.
    Have({0});
    BitField_Clear(Content_GetWantedBits(side_->content), 1);
    Other({2});
    SliceQueue_AddPiece(asking_, 3);   // the asker's own queue counts too
    Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);

    ASSERT_EQ(Choose(nullptr, 10), 1);
    EXPECT_EQ(chosen_, 4);
    EXPECT_EQ(Pieces(asking_), (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_TRUE(Logged("Choose next (1 or 1:1/0/0) [1:8]")) << Lines();

    // Nothing is left and nobody can be relieved of work.
    lines_.clear();
    // With every piece taken and no victim set, the call ends on the hand-off check and returns 0;
    // that last line is also kept for Piece_GetLastLog.
    EXPECT_EQ(Choose(nullptr, 10), 0);
    EXPECT_EQ(lines_.back(), "Evaluating handoff");
    char last[PIECE_LOG_ROOM];
    Piece_GetLastLog(piece_, last, sizeof last);
    EXPECT_STREQ(last, "Evaluating handoff");
}

TEST_F(PieceTest, PiecesOfReliableSourcesAreLeftToThemUntilNothingElseRemains) {
    // Pieces 3 and 5 are the web seeds', so the fresh pick passes them over for 4, 6 and 7.
    Have({0, 1, 2});
    reliable_ = {3, 5};
    Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);

    ASSERT_EQ(Choose(nullptr, 10), 1);
    EXPECT_EQ(Pieces(asking_), (std::vector<int>{4, 6, 7}));

    // The end: only the web seeds' pieces are left, and the peer that has one joins in
    // (a piece it lacks stays with the web seed alone).
    SliceQueue* second = NewQueue();
    // asking_ now counts as another peer's queue, so only the web pieces remain; this peer has 5
    // and 6, 6 is queued already, so it joins on 5 alone.
    others_.push_back(asking_);
    ASSERT_EQ(Choose(Bits({5, 6}), 10, 1, second), 1) << Lines();
    EXPECT_EQ(Pieces(second), (std::vector<int>{5}));
    EXPECT_TRUE(Logged("Joining reliable sources on 1 pieces")) << Lines();
}

TEST_F(PieceTest, SeveralPiecesFollowTheOrderAmongTheRest) {
    struct Case {
        const char* name;
        int order;
        std::vector<uint8_t> counts;
        std::vector<uint32_t> randoms;
        int maxPieces;
        std::vector<int> expected;
    };
    // Counts {5,1,3,2,4,9,9,9} give 1, 3, 2 in rarest order with each r 0. Random draws 3 of 8
    // candidates, piece 3, then 3 of the 7 left {0,1,2,4,5,6,7}, piece 4. Asking 20 stops at all
    // 8.
    const Case cases[] = {
        {"scarcity rarest first", BASE_ORDER_SCARCITY, {5, 1, 3, 2, 4, 9, 9, 9}, {0, 0, 0}, 3, {1, 3, 2}},
        {"backward", BASE_ORDER_BACKWARD, {}, {}, 2, {7, 6}},
        {"random draws anew per piece", BASE_ORDER_RANDOM, {}, {3, 3}, 2, {3, 4}},
        {"more asked than there are", BASE_ORDER_SEQUENTIAL, {}, {}, 20, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceQueue_Clear(asking_);
        lines_.clear();
        Piece_SetOrder(piece_, c.order);
        counts_ = c.counts;
        randoms_ = c.randoms;
        ASSERT_EQ(Choose(nullptr, c.maxPieces), 1);
        EXPECT_EQ(chosen_, c.expected.front());
        EXPECT_EQ(Pieces(asking_), c.expected);
        EXPECT_EQ(SliceQueue_Count(asking_), kSlices * static_cast<int>(c.expected.size()));
    }
}

// --- The partial list --------------------------------------------------------------------------

TEST_F(PieceTest, HandedOffSlicesAreContinuedByTheNextPeerWithThePiece) {
    SliceQueue* closing = NewQueue();
    SliceQueue_AddPiece(closing, 2);
    // All five slices of piece 2 marked sent, as if already requested by a closing peer.
    for (SliceNode* n = SliceQueue_First(closing); n; n = SliceQueue_Next(closing, n)) SliceQueue_SetSent(closing, n, 1);
    // Hand-off empties the closing queue into the partial list: 5 slices of 16384 bytes, logged as
    // 80k.
    ASSERT_EQ(Piece_HandOff(piece_, closing), 1);
    EXPECT_TRUE(SliceQueue_IsEmpty(closing));
    EXPECT_EQ(Count("Queuing partial request [2:"), kSlices);
    EXPECT_TRUE(Logged("Queue contains 5 members (1 unique pieces) (80k of 80k)")) << Lines();
    EXPECT_EQ(SliceQueue_Count(Piece_GetPartialList(piece_)), kSlices);

    // A peer without piece 2 gets a fresh pick; the list tells once that it cannot help.
    Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);
    lines_.clear();
    SliceQueue* without = NewQueue();
    // Bitfield {5,6} lacks piece 2, so sequential picks 5 fresh and the partial list stays for
    // another peer.
    ASSERT_EQ(Choose(Bits({5, 6}), 1, 1, without), 1);
    EXPECT_EQ(chosen_, 5);
    EXPECT_EQ(fromList_, 0);
    EXPECT_EQ(Count("Piece from Partial list not available from peer [2]"), 1) << Lines();
    EXPECT_EQ(SliceQueue_Count(Piece_GetPartialList(piece_)), kSlices);

    // A peer with it continues those five slices first, unsent, and the list is empty after.
    lines_.clear();
    // No bitfield means every piece: the list's five slices of piece 2 move over with sent
    // cleared.
    ASSERT_EQ(Choose(nullptr), 1);
    EXPECT_EQ(chosen_, 2);
    EXPECT_EQ(fromList_, 1);
    EXPECT_EQ(Walk(asking_), WholePiece(2));
    EXPECT_EQ(Count("Continuing Partial request [2:"), kSlices);
    EXPECT_TRUE(Logged("Filling request queue from Partial list"));
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPartialList(piece_)));
}

TEST_F(PieceTest, PartialListUseAndReturnedSlices) {
    // Returns the second slice of piece 0; an index equal to kPieces lies outside the content and
    // is refused.
    ASSERT_EQ(Piece_ReturnSlice(piece_, 0, SLICE_PEER_SLICE_SIZE, SLICE_PEER_SLICE_SIZE), 1);
    EXPECT_TRUE(Logged("Queuing partial request [0:16384:16384]"));
    EXPECT_EQ(Piece_ReturnSlice(piece_, kPieces, 0, SLICE_PEER_SLICE_SIZE), 0) << "outside the content";

    // A caller that does not use the list picks the piece afresh; its leftovers go.
    Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);
    // usePartial 0 skips the list; queuing piece 0 whole drops its leftover slice.
    ASSERT_EQ(Choose(nullptr, 1, 0), 1);
    EXPECT_EQ(chosen_, 0);
    EXPECT_EQ(fromList_, 0);
    EXPECT_TRUE(Logged("Removing partial request [0:16384:16384]"));
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPartialList(piece_)));

    // Off: nothing is kept.
    Piece_ReturnSlice(piece_, 4, 0, SLICE_PEER_SLICE_SIZE);
    // Turning the list off clears it; later returns and hand-offs keep nothing, though the
    // handed-off queue is still emptied.
    Piece_SetPartialList(piece_, 0);
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPartialList(piece_)));
    EXPECT_EQ(Piece_ReturnSlice(piece_, 4, 0, SLICE_PEER_SLICE_SIZE), 0);
    SliceQueue* q = NewQueue();
    SliceQueue_AddPiece(q, 5);
    Piece_HandOff(piece_, q);
    EXPECT_TRUE(SliceQueue_IsEmpty(q));
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPartialList(piece_)));
}

TEST_F(PieceTest, ListsDropPiecesCompletedOrNotWanted) {
    // Leftovers of 1, 3 and 6 plus priorities 2 and 4; once 1 and 2 are had and 3 and 4 unwanted,
    // only 6's single slice is left to hand out, and both lists end empty.
    Piece_ReturnSlice(piece_, 1, 0, SLICE_PEER_SLICE_SIZE);
    Piece_ReturnSlice(piece_, 3, 0, SLICE_PEER_SLICE_SIZE);
    Piece_ReturnSlice(piece_, 6, 0, SLICE_PEER_SLICE_SIZE);
    ASSERT_EQ(Piece_SetPriority(piece_, 2), 1);
    ASSERT_EQ(Piece_SetPriority(piece_, 4), 1);
    // Completed elsewhere, and no longer wanted.
    Have({1, 2});
    BitField_Clear(Content_GetWantedBits(side_->content), 3);
    BitField_Clear(Content_GetWantedBits(side_->content), 4);

    ASSERT_EQ(Choose(nullptr), 1);
    EXPECT_EQ(chosen_, 6) << Lines();
    EXPECT_EQ(fromList_, 1);
    EXPECT_EQ(Walk(asking_), (std::vector<Slice>{{6, 0, SLICE_PEER_SLICE_SIZE, 0}}));
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPriorityList(piece_)));
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPartialList(piece_)));
}

// --- Priorities ----------------------------------------------------------------------------------

TEST_F(PieceTest, PrioritiesComeFirstAndSayWhyNot) {
    // Piece 1 is had, so its priority request is refused.
    Have({1});
    struct Case {
        int index;
        int web;
        int result;
        const char* line;
    };
    // Each accepted new piece is cancelled in the connections; piece 3 a second time returns 1
    // without another cancel, and 6 with a busy web seed is cancelled yet returns 0 and stays off
    // the list.
    const Case cases[] = {
        {1, 0, 0, "Piece 1 already available - skipping priority"},
        {3, 0, 1, "Priority set for piece 3 (0 other pieces ahead in queue)"},
        {5, 0, 1, "Priority set for piece 5 (1 other pieces ahead in queue)"},
        {3, 0, 1, "Piece 3 already in list - skipping priority"},
        {6, 1, 0, "Piece 6 already in progress (web) - skipping priority"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        webBusy_ = c.web;
        EXPECT_EQ(Piece_SetPriority(piece_, c.index), c.result);
        char last[PIECE_LOG_ROOM];
        Piece_GetLastLog(piece_, last, sizeof last);
        EXPECT_STREQ(last, c.line);
    }
    EXPECT_EQ(cancelled_, (std::vector<int>{3, 5, 6})) << "the connections drop what they queued of it";
    EXPECT_EQ(Pieces(Piece_GetPriorityList(piece_)), (std::vector<int>{3, 5}));

    // A peer without piece 3 takes piece 5 ahead of any fresh pick.
    lines_.clear();
    // The list holds 3 then 5; a peer with {0,5,7} lacks 3, logs that once and takes 5.
    ASSERT_EQ(Choose(Bits({0, 5, 7})), 1);
    EXPECT_EQ(chosen_, 5);
    EXPECT_EQ(fromList_, 1);
    EXPECT_EQ(Walk(asking_), WholePiece(5));
    EXPECT_EQ(Count("Piece from Priority list not available from peer [3]"), 1);
    EXPECT_EQ(Count("Continuing Priority request [5:"), kSlices);
    // A peer with piece 3 takes it from the list even where a fresh pick would start.
    SliceQueue* q = NewQueue();
    Piece_SetOrder(piece_, BASE_ORDER_SEQUENTIAL);
    // Stream piece 3 would also be the fresh sequential pick; fromList 1 shows the list supplied
    // it.
    Piece_SetStreamPiece(piece_, 3);
    ASSERT_EQ(Choose(Bits({3, 4}), 1, 1, q), 1);
    EXPECT_EQ(chosen_, 3) << "the priority list hands it over";
    EXPECT_EQ(fromList_, 1);

    // With the priority list off, SetPriority returns 0 and keeps nothing.
    Piece_SetPriorityList(piece_, 0);
    EXPECT_EQ(Piece_SetPriority(piece_, 7), 0);
    EXPECT_TRUE(SliceQueue_IsEmpty(Piece_GetPriorityList(piece_)));
}

// --- Hand-off ------------------------------------------------------------------------------------

// A victim connection dialled from the transfer (never driven); its given-back slices return
// to the picker as the peer set would pass them.
struct VictimPeer {
    // Declared before peer so the listener outlives the connection dialled to it.
    peerrig::Listener listener;
    BitPeerHost host{};
    BitPeer* peer = nullptr;
    VictimPeer(peerrig::Side& side, Piece* piece, int port) {
        host.user = piece;
        // Slices the connection gives back go to Piece_ReturnSlice, into the partial list.
        host.release = [](void* user, BitPeer*, int index, int begin, int length) {
            Piece_ReturnSlice(static_cast<Piece*>(user), index, begin, length);
        };
        // Port 0 means dial this struct's own listener.
        peer = peerrig::Dial(side, port ? port : listener.port, BITPEER_TYPE_NORMAL, &host);
    }
    ~VictimPeer() { BitPeer_Delete(&peer); }
    SliceQueue* Queue() { return BitPeer_GetRequestQueue(peer); }
};

TEST_F(PieceTest, HandOffTakesOnlyPiecesTheAskerHas) {
    // The victim holds unsent slices of 2 and 6 and is reported as the peer to relieve.
    VictimPeer victim(*side_, piece_, 0);
    SliceQueue_AddPiece(victim.Queue(), 2);
    SliceQueue_AddPiece(victim.Queue(), 6);
    others_.push_back(victim.Queue());
    victim_ = victim.peer;

    // Each piece the asker has is queued elsewhere, so hand-off moves piece 2 from the victim,
    // which is told to cancel and stays open.
    ASSERT_EQ(Choose(Bits({2})), 1) << Lines();
    EXPECT_EQ(chosen_, 2);
    EXPECT_EQ(fromList_, 1);
    EXPECT_EQ(Walk(asking_), WholePiece(2));
    EXPECT_EQ(Pieces(victim.Queue()), (std::vector<int>{6})) << "a piece the asker lacks stays";
    EXPECT_STREQ(BitPeer_GetCloseReason(victim.peer), "");
    char id[64];
    std::snprintf(id, sizeof id, "Instructing peer [%.8X] to cancel", Stream_GetIdentifier(BitPeer_GetStream(victim.peer)));
    EXPECT_TRUE(Logged("Evaluating handoff"));
    EXPECT_TRUE(Logged(id)) << Lines();

    // The asker now holds everything it could take; nothing left to take over.
    lines_.clear();
    // The victim keeps only 6, which the asker lacks, so a second call returns 0.
    EXPECT_EQ(Choose(Bits({2})), 0);
}

TEST_F(PieceTest, HandOffClosesAVictimThatCannotCancel) {
    // Nothing listens on the port: the cancel of a sent request cannot go out.
    int deadPort = 0;
    {
        // The listener lives only in this block, so its port is closed again before the dial.
        peerrig::Listener gone;
        deadPort = gone.port;
    }
    VictimPeer victim(*side_, piece_, deadPort);
    SliceQueue_AddPiece(victim.Queue(), 2);
    SliceQueue_AddPiece(victim.Queue(), 6);
    // With all slices sent, taking piece 2 needs a cancel to go out over the dead connection.
    for (SliceNode* n = SliceQueue_First(victim.Queue()); n; n = SliceQueue_Next(victim.Queue(), n)) {
        SliceQueue_SetSent(victim.Queue(), n, 1);
    }
    others_.push_back(victim.Queue());
    victim_ = victim.peer;
    Piece_ReturnSlice(piece_, 2, 0, SLICE_PEER_SLICE_SIZE);   // a leftover of the same piece elsewhere

    // The cancel cannot go out, so the victim is closed and its slices come back through release;
    // piece 2's leftover is dropped with the piece taken over.
    ASSERT_EQ(Choose(Bits({2}), 1, 0), 1) << Lines();
    EXPECT_EQ(chosen_, 2);
    EXPECT_EQ(Walk(asking_), WholePiece(2)) << "copied with their sent flags cleared";
    EXPECT_STREQ(BitPeer_GetCloseReason(victim.peer), "Piece handoff");
    // What the closed victim gave back is listed for others, but never the piece taken over.
    EXPECT_EQ(Pieces(Piece_GetPartialList(piece_)), (std::vector<int>{6}));
}

// --- Settings ------------------------------------------------------------------------------------

TEST(PieceOrder, ParseAndName) {
    struct Case {
        const char* text;
        int ok;
        int mode;
    };
    // Names match regardless of case but otherwise exactly: a suffix, an empty string or a
    // trailing space is refused and mode stays -1.
    const Case cases[] = {
        {"Sequential", 1, 0},      {"sequentialranged", 1, 5}, {"BACKWARD", 1, 3}, {"Random", 1, 1},
        {"scarcity", 1, 2},        {"Scissor", 1, 4},          {"Sequentially", 0, -1}, {"", 0, -1},
        {"Random ", 0, -1},
    };
    for (const Case& c : cases) {
        int mode = -1;
        EXPECT_EQ(Piece_ParseOrder(c.text, &mode), c.ok) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
        if (c.ok) {
            // Names round-trip: the name of a parsed mode equals its text, ignoring case.
            EXPECT_TRUE(Text_EqualNoCase(Piece_OrderName(mode), c.text)) << c.text;
        }
    }
    int mode = -1;
    // A null text is refused as well.
    EXPECT_EQ(Piece_ParseOrder(nullptr, &mode), 0);
    EXPECT_STREQ(Piece_OrderName(9), "Unknown");
}

TEST_F(PieceTest, VerboseLinesCarryTheShortName) {
    Messages messages;
    Piece_SetVerbose(piece_, 1);
    // Verbose lines reach Messages with the content name cut to nine characters, pieces.bi for
    // pieces.bin.
    Piece_SetPriority(piece_, 4);
    EXPECT_TRUE(Messages::Has("I:  pieces.bi: Priority set for piece 4 (0 other pieces ahead in queue)"))
        << (Messages::Lines().empty() ? "" : Messages::Lines().back());
}

}  // namespace
