/*
 * Tests a slice queue that splits content pieces into byte ranges and holds them in a chosen
 * order. The tests cover the slice geometry, the rule for where a new slice is inserted, duplicate
 * and limit refusals with their log lines, sent flags, removal by node, validation of outside
 * requests, and reading the counters from another thread. The SliceTest fixture gives each test a
 * fresh Base and queue and checks on teardown that no memory blocks are left. A test that needs
 * real pieces calls Load once, which loads a single-file torrent into the Base's content and then
 * attaches the Base to the queue.
 */
#include "swarm/slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "content/content.h"
#include "content/torrent_fixture.h"
#include "support/test_support.h"
#include "swarm/base.h"

using namespace fixture;

namespace {

// The tuple order is index, begin, length, so vectors of slices compare element by element in
// queue order with EXPECT_EQ.
typedef std::tuple<int, int, int> Slice;   // index, begin, length

// A queue whose Base holds a single-file content of the given geometry.
class SliceTest : public ::testing::Test {
protected:
    // The memory snapshot is taken before anything is created, so TearDown can compare block
    // counts and catch any allocation that the Delete calls did not free.
    void SetUp() override {
        before_ = testsupport::MemoryInUse();
        Base_Create(&base_);
        SliceQueue_Create(&queue_);
    }
    void TearDown() override {
        // Delete takes the handle's address and nulls it, as the next line checks. The queue goes
        // before the Base it was given.
        SliceQueue_Delete(&queue_);
        EXPECT_EQ(queue_, nullptr);
        Base_Delete(&base_);
        EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks);
    }

    // Builds one file of `total` bytes, each of value 3, cut into pieces of pieceLength. For
    // example, 40000 and 90000 give pieces of 40000, 40000 and 10000. Only after the content has
    // loaded is the queue attached; a second SetBase on the same queue aborts.
    void Load(int pieceLength, int64_t total) {
        const std::string torrent =
            Torrent(Info("s.bin", {{{}, Bytes(static_cast<size_t>(total), 3)}}, pieceLength, false));
        ASSERT_EQ(Content_LoadBuffer(Base_GetContent(base_), torrent.data(), static_cast<int64_t>(torrent.size()), "s"),
                  1);
        SliceQueue_SetBase(queue_, base_);
    }

    std::vector<Slice> Slices() const { return Walk(queue_); }
    // Static so it can also walk queues other than the fixture's. It follows First and Next until
    // null, and each node must answer Get with 1.
    static std::vector<Slice> Walk(SliceQueue* q) {
        std::vector<Slice> out;
        for (SliceNode* n = SliceQueue_First(q); n; n = SliceQueue_Next(q, n)) {
            int index = 0;
            int begin = 0;
            int length = 0;
            EXPECT_EQ(SliceQueue_Get(q, n, &index, &begin, &length), 1);
            out.emplace_back(index, begin, length);
        }
        return out;
    }
    // Counts the flags node by node, apart from the queue's own SentCount, so the two can be
    // compared. Because a flag of 7 counts as one here, IsSent must report a set flag as 1.
    int FlagsSet() const {
        int set = 0;
        for (SliceNode* n = SliceQueue_First(queue_); n; n = SliceQueue_Next(queue_, n)) set += SliceQueue_IsSent(queue_, n);
        return set;
    }
    // Returns nullptr when the key is not queued, and the failed expectation prints the
    // index:begin:length that was missing.
    SliceNode* Node(int index, int begin, int length) const {
        SliceNode* node = nullptr;
        EXPECT_EQ(SliceQueue_Find(queue_, index, begin, length, &node), 1) << index << ":" << begin << ":" << length;
        return node;
    }

    MemoryStats before_{};
    Base* base_ = nullptr;
    SliceQueue* queue_ = nullptr;
};

}  // namespace

// --- Geometry -------------------------------------------------------------------------------------

TEST(SliceGeometry, SlicesCoverThePieceWithAShortLastOne) {
    // Each case lists the expected (begin, length) pairs. For 40000/16384: 40000 = 2*16384 + 7232,
    // so there are three slices and the last is short. A zero piece length or slice size gives no
    // slices.
    struct Case {
        int pieceLength, sliceSize;
        std::vector<std::pair<int, int>> slices;
    } const cases[] = {
        {40000, 16384, {{0, 16384}, {16384, 16384}, {32768, 7232}}},
        {32768, 16384, {{0, 16384}, {16384, 16384}}},
        {16385, 16384, {{0, 16384}, {16384, 1}}},
        {10000, 16384, {{0, 10000}}},
        {1, 4096, {{0, 1}}},
        {0, 16384, {}},
        {16384, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieceLength) + "/" + std::to_string(c.sliceSize));
        ASSERT_EQ(SliceQueue_SliceCount(c.pieceLength, c.sliceSize), static_cast<int>(c.slices.size()));
        // Starting at -1 means a wrong write shows up in the comparison.
        int begin = -1;
        int length = -1;
        for (size_t i = 0; i < c.slices.size(); ++i) {
            ASSERT_EQ(SliceQueue_SliceAt(c.pieceLength, c.sliceSize, static_cast<int>(i), &begin, &length), 1);
            EXPECT_EQ(std::make_pair(begin, length), c.slices[i]);
        }
        // The index equal to the slice count and the index -1 both fall outside the piece and must
        // return 0.
        EXPECT_EQ(SliceQueue_SliceAt(c.pieceLength, c.sliceSize, static_cast<int>(c.slices.size()), &begin, &length), 0);
        EXPECT_EQ(SliceQueue_SliceAt(c.pieceLength, c.sliceSize, -1, &begin, &length), 0);
    }
}

TEST_F(SliceTest, AddPieceQueuesTheContentsSlicesOnceEach) {
    // Piece 0 yields 16384, 16384 and 7232. Piece 2, at 10000, yields one slice.
    Load(40000, 90000);   // pieces of 40000, 40000 and 10000
    ASSERT_EQ(SliceQueue_AddPiece(queue_, 0), 1);
    ASSERT_EQ(SliceQueue_AddPiece(queue_, 2), 1);
    EXPECT_EQ(Slices(), (std::vector<Slice>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 7232}, {2, 0, 10000}}));
    // Slices already queued are skipped without a word; the missing one joins its piece.
    ASSERT_EQ(SliceQueue_Remove(queue_, 0, 16384, 16384), 1);
    fixture::Messages messages;
    // Only the missing 0:16384 is re-added, and it lands right after 0:0, the last queued slice of
    // piece 0 with a smaller begin. The slices already queued raise no duplicate warning.
    ASSERT_EQ(SliceQueue_AddPiece(queue_, 0), 1);
    EXPECT_TRUE(messages.Lines().empty());
    EXPECT_EQ(Slices(), (std::vector<Slice>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 7232}, {2, 0, 10000}}));
    // 16384 + 16384 + 7232 + 10000 = 50000.
    EXPECT_EQ(SliceQueue_TotalLength(queue_), 40000 + 10000);
    // Outside the content: nothing.
    EXPECT_EQ(SliceQueue_AddPiece(queue_, 3), 0);
    EXPECT_EQ(SliceQueue_AddPiece(queue_, -1), 0);
    EXPECT_EQ(SliceQueue_Count(queue_), 4);
}

// The content asks in 32768-byte slices, while the peer queue is set to its own smaller size.
TEST_F(SliceTest, AQueueMayAskInSmallerSlicesThanTheContent) {
    Load(65536, 65536);
    ASSERT_EQ(Content_SetSliceSize(Base_GetContent(base_), 32768), 1);
    SliceQueue* peer = nullptr;
    SliceQueue_Create(&peer);
    SliceQueue_SetBase(peer, base_);
    ASSERT_EQ(SliceQueue_SetSliceSize(peer, SLICE_PEER_SLICE_SIZE), 1);
    // Both sizes are refused, and the peer keeps its earlier size, as Walk(peer) shows below.
    EXPECT_EQ(SliceQueue_SetSliceSize(peer, 4095), 0);
    EXPECT_EQ(SliceQueue_SetSliceSize(peer, 131073), 0);
    // queue_ has no size of its own, so it uses the content's 32768.
    SliceQueue_AddPiece(queue_, 0);
    SliceQueue_AddPiece(peer, 0);
    EXPECT_EQ(Slices(), (std::vector<Slice>{{0, 0, 32768}, {0, 32768, 32768}}));
    EXPECT_EQ(Walk(peer), (std::vector<Slice>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 16384}, {0, 49152, 16384}}));
    // Deleted here so that it is gone before TearDown deletes the shared Base.
    SliceQueue_Delete(&peer);
}

// --- Order ----------------------------------------------------------------------------------------

TEST_F(SliceTest, ANewSliceFollowsTheLastQueuedSliceOfItsPieceWithASmallerBegin) {
    // The rule: a new slice goes right after the last slice, in queue order, of its piece with a
    // smaller begin, and to the tail if there is none. Trace of "between two of its piece":
    // 5:16384 and 5:0 have smaller begins, and 5:0 is the later one in queue order, so 5:20000
    // lands after it and before 5:32768.
    struct Case {
        const char* name;
        std::vector<Slice> queued;   // added in this order
        Slice added;
        std::vector<Slice> order;
    } const cases[] = {
        {"after its piece", {{5, 0, 16384}, {5, 16384, 16384}, {9, 0, 16384}}, {5, 32768, 16384},
         {{5, 0, 16384}, {5, 16384, 16384}, {5, 32768, 16384}, {9, 0, 16384}}},
        {"below every begin: tail", {{5, 16384, 16384}, {9, 0, 16384}}, {5, 0, 16384},
         {{5, 16384, 16384}, {9, 0, 16384}, {5, 0, 16384}}},
        {"new piece: tail", {{5, 0, 16384}, {9, 0, 16384}}, {7, 0, 16384}, {{5, 0, 16384}, {9, 0, 16384}, {7, 0, 16384}}},
        {"the last smaller in queue order, not the largest smaller begin",
         {{5, 16384, 16384}, {9, 0, 16384}, {5, 0, 16384}}, {5, 32768, 16384},
         {{5, 16384, 16384}, {9, 0, 16384}, {5, 0, 16384}, {5, 32768, 16384}}},
        {"between two of its piece", {{5, 16384, 16384}, {9, 0, 16384}, {5, 0, 16384}, {5, 32768, 16384}},
         {5, 20000, 16384}, {{5, 16384, 16384}, {9, 0, 16384}, {5, 0, 16384}, {5, 20000, 16384}, {5, 32768, 16384}}},
        {"same begin, other length", {{5, 0, 16384}, {9, 0, 16384}}, {5, 0, 8192},
         {{5, 0, 16384}, {9, 0, 16384}, {5, 0, 8192}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same queue is reused across cases. No content is loaded, and Add accepts these keys
        // all the same.
        SliceQueue_Clear(queue_);
        for (const auto& [index, begin, length] : c.queued) ASSERT_EQ(SliceQueue_Add(queue_, index, begin, length, nullptr), 1);
        int refusal = -1;
        // refusal starts at -1, so the expectation below proves that a successful Add writes NONE.
        ASSERT_EQ(SliceQueue_Add(queue_, std::get<0>(c.added), std::get<1>(c.added), std::get<2>(c.added), &refusal), 1);
        EXPECT_EQ(refusal, SLICE_REFUSED_NONE);
        EXPECT_EQ(Slices(), c.order);
    }
}

// The indexes beside the list against the rule applied by a plain walk, over random adds and
// removals: order, look-ups and totals must agree after every step.
TEST_F(SliceTest, IndexedQueueAgreesWithAPlainWalkOfTheRule) {
    // The fixed seed makes the 4000 steps repeat identically on every run.
    std::vector<Slice> model;
    std::mt19937 random(5);
    for (int step = 0; step < 4000; ++step) {
        // There are 6 pieces and 8 begins, which are multiples of 4096. Length is 4096 three times
        // in four and 2048 otherwise. Actions 0-5 add, 6-7 remove by key, and 8-9 remove by node.
        const int index = static_cast<int>(random() % 6);
        const int begin = static_cast<int>(random() % 8) * 4096;
        const int length = random() % 4 ? 4096 : 2048;
        const int action = static_cast<int>(random() % 10);
        // A duplicate is the whole triple, so the same index and begin with another length is a
        // new slice.
        const auto at = std::find(model.begin(), model.end(), Slice{index, begin, length});
        if (action < 6) {
            int refusal = -1;
            const int added = SliceQueue_Add(queue_, index, begin, length, &refusal);
            ASSERT_EQ(added, at == model.end() ? 1 : 0);
            if (added) {
                auto after = model.end();
                // The model applies the order rule by a linear scan: it remembers the last element
                // of the same piece with a smaller begin and inserts after it, or appends if there
                // is none.
                for (auto i = model.begin(); i != model.end(); ++i) {
                    if (std::get<0>(*i) == index && std::get<1>(*i) < begin) after = i;
                }
                model.insert(after == model.end() ? model.end() : after + 1, Slice{index, begin, length});
            } else {
                EXPECT_EQ(refusal, SLICE_REFUSED_DUPLICATE);
            }
        } else if (action < 8) {
            ASSERT_EQ(SliceQueue_Remove(queue_, index, begin, length), at == model.end() ? 0 : 1);
            if (at != model.end()) model.erase(at);
        } else if (!model.empty()) {
            // Through the node, from anywhere in the queue.
            const size_t pick = random() % model.size();
            SliceNode* node = Node(std::get<0>(model[pick]), std::get<1>(model[pick]), std::get<2>(model[pick]));
            ASSERT_EQ(SliceQueue_RemoveNode(queue_, node), 1);
            model.erase(model.begin() + static_cast<long>(pick));
        }
        // After every step the whole order, the count and the total length must match the model.
        ASSERT_EQ(Slices(), model) << "step " << step;
        ASSERT_EQ(SliceQueue_Count(queue_), static_cast<int>(model.size()));
        int64_t total = 0;
        for (const Slice& s : model) total += std::get<2>(s);
        ASSERT_EQ(SliceQueue_TotalLength(queue_), total);
        // For each piece, HasPiece and FindPiece must agree with the model, and the node found
        // must be the piece's first slice in queue order.
        for (int piece = 0; piece < 6; ++piece) {
            const auto first = std::find_if(model.begin(), model.end(), [&](const Slice& s) { return std::get<0>(s) == piece; });
            SliceNode* node = nullptr;
            ASSERT_EQ(SliceQueue_HasPiece(queue_, piece), first != model.end() ? 1 : 0);
            ASSERT_EQ(SliceQueue_FindPiece(queue_, piece, &node), first != model.end() ? 1 : 0);
            if (node) {
                int begin = 0;
                int length = 0;
                // A null out-parameter is skipped, so only begin and length are read here.
                SliceQueue_Get(queue_, node, nullptr, &begin, &length);
                ASSERT_EQ(Slice(piece, begin, length), *first) << "step " << step;
            }
        }
    }
}

TEST_F(SliceTest, EmptyQueueAnswers) {
    int index = -7;
    // A non-null sentinel that is never dereferenced. It shows that a failed FindPiece writes
    // nullptr.
    SliceNode* node = reinterpret_cast<SliceNode*>(this);
    EXPECT_EQ(SliceQueue_IsEmpty(queue_), 1);
    EXPECT_EQ(SliceQueue_HasPiece(queue_, 0), 0);
    EXPECT_EQ(SliceQueue_FindPiece(queue_, 0, &node), 0);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(SliceQueue_FirstPiece(queue_, &index), 0);
    EXPECT_EQ(SliceQueue_First(queue_), nullptr);
    EXPECT_EQ(SliceQueue_CountPieces(queue_), 0);
    EXPECT_EQ(SliceQueue_TotalLength(queue_), 0);
    // The queue becomes 4:0:100, 4:100:100, 2:0:100, 4:0:50. The last add has no smaller begin in
    // piece 4, so it goes to the tail.
    SliceQueue_Add(queue_, 4, 0, 100, nullptr);
    SliceQueue_Add(queue_, 2, 0, 100, nullptr);
    SliceQueue_Add(queue_, 4, 100, 100, nullptr);   // joins its piece: runs 4, 2
    SliceQueue_Add(queue_, 4, 0, 50, nullptr);      // below every begin: tail, a third run
    // FirstPiece reports the head slice's index.
    EXPECT_EQ(SliceQueue_FirstPiece(queue_, &index), 1);
    EXPECT_EQ(index, 4);
    // CountPieces counts runs of the same index in queue order, not distinct pieces. That gives 3
    // here, with only two pieces present.
    EXPECT_EQ(SliceQueue_CountPieces(queue_), 3);
    EXPECT_EQ(SliceQueue_IsEmpty(queue_), 0);
    SliceQueue_Clear(queue_);
    EXPECT_EQ(SliceQueue_IsEmpty(queue_), 1);
    EXPECT_EQ(SliceQueue_HasPiece(queue_, 4), 0);
}

// --- Duplicates and the limit -----------------------------------------------------------------

TEST_F(SliceTest, ADuplicateIsRefusedAndLoggedOncePerQueue) {
    // Log lines are captured while messages is in scope.
    fixture::Messages messages;
    ASSERT_EQ(SliceQueue_Add(queue_, 3, 0, 16384, nullptr), 1);
    // Every one of the 100 repeats is refused as a duplicate, yet only one warning is written.
    for (int i = 0; i < 100; ++i) {
        int refusal = -1;
        ASSERT_EQ(SliceQueue_Add(queue_, 3, 0, 16384, &refusal), 0);
        EXPECT_EQ(refusal, SLICE_REFUSED_DUPLICATE);
    }
    EXPECT_EQ(Slices(), (std::vector<Slice>{{3, 0, 16384}}));
    EXPECT_EQ(messages.Count("W: Duplicate request made [3:0:16384]"), 1);
    EXPECT_EQ(messages.Lines().size(), 1u);
    // Deleting the queue logs its totals of refusals, split into duplicate and over-limit.
    // TearDown then finds the handle already null.
    SliceQueue_Delete(&queue_);
    EXPECT_EQ(messages.Count("Slice queue refused 100 duplicate and 0 over-limit requests"), 1);
}

TEST_F(SliceTest, ASendQueueStopsAtItsLimit) {
    // Four pieces of 262144 each, and each piece is 16 slices of 16384.
    Load(262144, 262144 * 4);
    fixture::Messages messages;
    SliceQueue_SetLimit(queue_, SLICE_SEND_QUEUE_LIMIT);
    // Distinct begins that are no slice multiples: what a hostile peer would send.
    for (int i = 0; i < SLICE_SEND_QUEUE_LIMIT; ++i) ASSERT_EQ(SliceQueue_Add(queue_, 0, i, 16384, nullptr), 1);
    int refusal = -1;
    // A new key is refused as FULL once the count reaches the limit.
    EXPECT_EQ(SliceQueue_Add(queue_, 0, SLICE_SEND_QUEUE_LIMIT + 5, 16384, &refusal), 0);
    EXPECT_EQ(refusal, SLICE_REFUSED_FULL);
    EXPECT_EQ(SliceQueue_Add(queue_, 1, 0, 16384, &refusal), 0);
    // Begin 7 is already queued, so the duplicate refusal takes precedence over the full one.
    EXPECT_EQ(SliceQueue_Add(queue_, 0, 7, 16384, &refusal), 0);
    EXPECT_EQ(refusal, SLICE_REFUSED_DUPLICATE) << "a duplicate is named as such, full or not";
    EXPECT_EQ(SliceQueue_Count(queue_), SLICE_SEND_QUEUE_LIMIT);
    const std::string full = "W: Slice queue full (" + std::to_string(SLICE_SEND_QUEUE_LIMIT) + ") - refused [0:";
    // Two over-limit refusals happen above, but only one full warning is logged.
    EXPECT_EQ(messages.Count(full), 1);
    EXPECT_EQ(messages.Count("Slice queue full"), 1);
    // A whole piece goes in only when all of it fits.
    ASSERT_EQ(SliceQueue_Remove(queue_, 0, 0, 16384), 1);
    EXPECT_EQ(SliceQueue_AddPiece(queue_, 1), 0);
    EXPECT_EQ(SliceQueue_HasPiece(queue_, 1), 0);
    EXPECT_EQ(SliceQueue_Add(queue_, 1, 0, 16384, &refusal), 1);
    EXPECT_EQ(refusal, SLICE_REFUSED_NONE);
    // With a limit of 0 the whole piece goes in. Its 0:0 slice is already queued and is skipped,
    // so the count is LIMIT - 1 + 1 + 15 = LIMIT + 15.
    SliceQueue_SetLimit(queue_, 0);
    EXPECT_EQ(SliceQueue_AddPiece(queue_, 1), 1);
    EXPECT_EQ(SliceQueue_Count(queue_), SLICE_SEND_QUEUE_LIMIT + 15);
}

// --- Sent flags -------------------------------------------------------------------------------

TEST_F(SliceTest, SentCountEqualsTheFlagsSet) {
    // Two pieces of 16 slices each, 32 nodes in all.
    Load(262144, 262144 * 2);
    SliceQueue_AddPiece(queue_, 0);   // 16 slices each
    SliceQueue_AddPiece(queue_, 1);
    // Finds the node by its key and sets the flag. Any non-zero flag counts as sent.
    auto set = [this](int index, int begin, int flag) { SliceQueue_SetSent(queue_, Node(index, begin, 16384), flag); };
    struct Step {
        const char* name;
        std::function<void()> run;
        int sent;
    } const steps[] = {
        {"three set", [&] { set(0, 0, 1); set(0, 16384, 1); set(1, 0, 7); }, 3},
        {"set again", [&] { set(0, 0, 1); }, 3},
        {"one cleared, one never set", [&] { set(0, 16384, 0); set(0, 32768, 0); }, 2},
        {"sent one removed", [&] { SliceQueue_Remove(queue_, 0, 0, 16384); }, 1},
        {"unsent one removed", [&] { SliceQueue_Remove(queue_, 0, 49152, 16384); }, 1},
        {"sent node removed", [&] { SliceQueue_RemoveNode(queue_, Node(1, 0, 16384)); }, 0},
        {"two more", [&] { set(1, 16384, 1); set(0, 65536, 1); }, 2},
        {"all cleared", [&] { SliceQueue_ClearSent(queue_); }, 0},
        {"set for counting", [&] { set(1, 16384, 1); set(0, 65536, 1); }, 2},
        {"counting pieces clears them", [&] { EXPECT_EQ(SliceQueue_CountPieces(queue_), 2); }, 0},
        {"set before emptying", [&] { set(1, 16384, 1); }, 1},
        {"emptied", [&] { SliceQueue_Clear(queue_); }, 0},
    };
    // After each step the queue's counter must equal the flags actually set. This holds across
    // setting twice, clearing an unset flag, removal by key or by node, ClearSent and Clear.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.run();
        EXPECT_EQ(SliceQueue_SentCount(queue_), s.sent);
        EXPECT_EQ(FlagsSet(), s.sent);
    }
}

// --- Nodes --------------------------------------------------------------------------------------

TEST_F(SliceTest, RemoveNodeRefusesNodesNotInTheQueue) {
    // other holds the same key, so only the node's identity separates the two queues' nodes.
    SliceQueue* other = nullptr;
    SliceQueue_Create(&other);
    SliceQueue_Add(other, 1, 0, 16384, nullptr);
    SliceQueue_Add(queue_, 1, 0, 16384, nullptr);
    SliceQueue_Add(queue_, 2, 0, 16384, nullptr);
    SliceNode* node = Node(1, 0, 16384);
    // The node from the other queue, null, and an already removed node are all refused, and other
    // stays untouched.
    EXPECT_EQ(SliceQueue_RemoveNode(queue_, SliceQueue_First(other)), 0);
    EXPECT_EQ(SliceQueue_RemoveNode(queue_, nullptr), 0);
    ASSERT_EQ(SliceQueue_RemoveNode(queue_, node), 1);
    EXPECT_EQ(SliceQueue_RemoveNode(queue_, node), 0) << "already removed";
    EXPECT_EQ(SliceQueue_Count(other), 1);
    EXPECT_EQ(Slices(), (std::vector<Slice>{{2, 0, 16384}}));
    // Removing while walking.
    SliceQueue_Add(queue_, 3, 0, 16384, nullptr);
    SliceQueue_Add(queue_, 2, 16384, 16384, nullptr);
    for (SliceNode* n = SliceQueue_First(queue_); n;) {
        // Next is fetched before the current node is removed, so the walk can go on past a removed
        // node.
        SliceNode* next = SliceQueue_Next(queue_, n);
        int index = 0;
        SliceQueue_Get(queue_, n, &index, nullptr, nullptr);
        if (index == 2) SliceQueue_RemoveNode(queue_, n);
        n = next;
    }
    EXPECT_EQ(Slices(), (std::vector<Slice>{{3, 0, 16384}}));
    SliceQueue_Delete(&other);
}

TEST_F(SliceTest, ASecondBaseIsOurOwnMisuse) {
    Load(16384, 16384);
    // The Base was already set by Load, so the second call aborts with this message. EXPECT_DEATH
    // checks that in a child process.
    EXPECT_DEATH(SliceQueue_SetBase(queue_, base_), "Parent handle already set");
}

// --- Requests from outside ----------------------------------------------------------------------

TEST_F(SliceTest, OnlyRequestsInsideAPieceAreValid) {
    // The pieces are 262144, 262144 and 10000. A request is valid only with a piece index in
    // range, a begin of 0 or more, a length from 1 up to 131072, and begin + length within that
    // piece.
    Load(262144, 262144 * 2 + 10000);   // three pieces, the last of 10000
    struct Case {
        int index, begin, length, valid;
    } const cases[] = {
        {0, 0, 16384, 1},
        {0, 0, 131072, 1},
        {0, 131072, 131072, 1},              // ends on the piece's end
        {1, 262144 - 1, 1, 1},
        {2, 0, 10000, 1},                    // the whole short last piece
        {2, 9999, 1, 1},
        {0, 0, 0, 0},                        // nothing asked
        {0, 0, 131073, 0},                   // longer than we ever serve
        {0, 0, -16384, 0},
        {0, 262144 - 16383, 16384, 0},       // one byte past the piece
        {2, 0, 10001, 0},                    // past the short last piece
        {2, 16384, 16384, 0},
        {0, -1, 16384, 0},
        {0, INT32_MIN, 16384, 0},
        {-1, 0, 16384, 0},                   // 0xFFFFFFFF on the wire
        {INT32_MIN, 0, 16384, 0},
        {3, 0, 16384, 0},                    // the piece count
        {0, 0x7FFFFFF0, 16384, 0},           // begin + length beyond 32 bits
        {0, INT32_MAX, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SliceQueue_IsValidRequest(queue_, c.index, c.begin, c.length), c.valid)
            << c.index << ":" << c.begin << ":" << c.length;
    }
}

// --- Threads --------------------------------------------------------------------------------------

// The engine thread changes the queue while another thread reads the unlocked counters.
TEST_F(SliceTest, CountersCanBeReadWhileTheQueueChanges) {
    // The reader loops on the three counters without any lock. A queue never holds more than 64
    // slices here, so a count or sent value outside 0..64, or an empty flag other than 0 or 1,
    // counts as a bad read.
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int count = SliceQueue_Count(queue_);
            const int sent = SliceQueue_SentCount(queue_);
            const int empty = SliceQueue_IsEmpty(queue_);
            if (count < 0 || count > 64 || sent < 0 || sent > 64 || (empty != 0 && empty != 1)) ++badReads;
        }
    });
    for (int round = 0; round < 2000; ++round) {
        // i * 16384 gives each of the 64 adds a distinct begin, so none is refused as a duplicate.
        for (int i = 0; i < 64; ++i) SliceQueue_Add(queue_, i % 8, i * 16384, 16384, nullptr);
        for (SliceNode* n = SliceQueue_First(queue_); n; n = SliceQueue_Next(queue_, n)) SliceQueue_SetSent(queue_, n, 1);
        // Removes the first 32 by key, and the rest go with Clear.
        for (int i = 0; i < 32; ++i) SliceQueue_Remove(queue_, i % 8, i * 16384, 16384);
        SliceQueue_ClearSent(queue_);
        SliceQueue_Clear(queue_);
    }
    // The reader is stopped and joined before the results are checked, so no reads race with the
    // final expectations.
    done.store(true);
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(SliceQueue_Count(queue_), 0);
}
