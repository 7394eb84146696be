/*
 * Tests three runtime containers: AssocList of name and value texts, StringList of case-blind
 * unique texts, and ListAccelerator, which maps 32-bit keys to buckets holding pointers into a
 * sorted linked list. Entries and Texts walk a list with First and Next and copy each entry out,
 * so order and content compare with a vector. SortedList builds a sorted chain of Nodes, records
 * them in an accelerator, and its Walk, which is Seek then a forward walk, is checked against a
 * linear scan. Allocation totals taken before and after confirm that Delete returns the memory,
 * and a diagnostic capture records the duplicate messages StringList emits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/assoclist.h"
#include "runtime/listaccel.h"
#include "runtime/memory.h"
#include "runtime/stringlist.h"
#include "support/test_support.h"

using testsupport::MemoryInUse;

namespace {

// Diagnostic lines collected while the test runs.
class StringListLog : public ::testing::Test {
protected:
    // Collects diagnostic text during each test of the fixture; the duplicate test compares it in
    // full.
    testsupport::DiagnosticCapture capture_;
};

std::vector<std::pair<std::string, std::string>> Entries(AssocList* list) {
    std::vector<std::pair<std::string, std::string>> out;
    AssocEntry* entry = nullptr;
    // First and Next return nonzero while an entry is available and write it through the pointer;
    // the loop ends on 0.
    for (int more = AssocList_First(list, &entry); more; more = AssocList_Next(list, &entry)) {
        char name[ASSOC_TEXT_ROOM];
        char value[ASSOC_TEXT_ROOM];
        // ASSOC_TEXT_ROOM is the room the list itself uses, so stored texts fit with their
        // terminator.
        AssocList_GetEntry(list, entry, name, sizeof name, value, sizeof value);
        out.emplace_back(name, value);
    }
    return out;
}

std::vector<std::string> Texts(StringList* list) {
    std::vector<std::string> out;
    StringEntry* entry = nullptr;
    for (int more = StringList_First(list, &entry); more; more = StringList_Next(list, &entry))
        out.emplace_back(StringList_GetText(list, entry));
    return out;
}

}  // namespace

// --- AssocList ---------------------------------------------------------------------------

TEST(AssocList, SetIgnoresCaseGetDoesNot) {
    struct Case {
        const char* first;   // Set(first, "1")
        const char* second;  // then Set(second, "2")
        const char* lookup;
        int found;
        const char* value;
        int count;
    };
    // Set finds an existing name ignoring case and Get needs the exact stored spelling: after
    // Set("Rate") and Set("RATE") there is one entry named "Rate" with value "2", and Get("RATE")
    // misses.
    const Case cases[] = {
        {"Rate", "RATE", "Rate", 1, "2", 1},  // one entry, the stored spelling is the first one
        {"Rate", "RATE", "RATE", 0, "", 1},
        {"Rate", "rate", "rate", 0, "", 1},
        {"Rate", "Rate", "Rate", 1, "2", 1},
        {"Rate", "Rates", "Rate", 1, "1", 2},
        {"Rate", "Rates", "Rates", 1, "2", 2},
        {"Rate", "Other", "rate", 0, "", 2},
        {"", "", "", 1, "2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << "/" << c.second << " get " << c.lookup);
        AssocList* list = nullptr;
        AssocList_Create(&list);
        EXPECT_EQ(AssocList_Set(list, c.first, "1"), 1);
        EXPECT_EQ(AssocList_Set(list, c.second, "2"), 1);
        // Pre-filled so the cases show that a miss writes an empty string.
        char value[ASSOC_TEXT_ROOM] = "stale";
        EXPECT_EQ(AssocList_Get(list, c.lookup, value, sizeof value), c.found);
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(AssocList_Count(list), c.count);
        AssocList_Delete(&list);
        // Delete resets the caller's handle to null.
        EXPECT_EQ(list, nullptr);
    }
}

TEST(AssocList, WalkKeepsInsertionOrderAndFreesItsPool) {
    const MemoryStats before = MemoryInUse();
    AssocList* list = nullptr;
    AssocList_Create(&list);
    // A non-null junk value shows that First writes null when the list is empty.
    AssocEntry* entry = reinterpret_cast<AssocEntry*>(1);
    EXPECT_EQ(AssocList_First(list, &entry), 0);
    EXPECT_EQ(entry, nullptr);
    // 25 entries span three pool chunks; replacing one keeps its place.
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 25; ++i) {
        // (i * 7) % 25 visits each of 0 to 24 once because 7 and 25 share no factor, so the names
        // are unique and not in sorted order; i = 2 gives name14.
        const std::string name = "name" + std::to_string((i * 7) % 25);
        AssocList_Set(list, name.c_str(), std::to_string(i).c_str());
        expected.emplace_back(name, std::to_string(i));
    }
    // Different case, so this replaces name14's value in place and adds no entry.
    AssocList_Set(list, "NAME14", "replaced");
    expected[2].second = "replaced";  // name14 was the third one set
    EXPECT_EQ(Entries(list), expected);
    EXPECT_EQ(AssocList_Count(list), 25);
    AssocList_Delete(&list);
    const MemoryStats after = MemoryInUse();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST(AssocList, LongTextsAreCutAndReported) {
    AssocList* list = nullptr;
    AssocList_Create(&list);
    const std::string longValue(400, 'v');
    const std::string longName(400, 'n');
    // Set returns 0 when it had to cut the text; the stored value is its first ASSOC_TEXT_ROOM - 1
    // characters.
    EXPECT_EQ(AssocList_Set(list, "url", longValue.c_str()), 0);
    char value[ASSOC_TEXT_ROOM];
    EXPECT_EQ(AssocList_Get(list, "url", value, sizeof value), 1);
    EXPECT_EQ(std::string(value), longValue.substr(0, ASSOC_TEXT_ROOM - 1));
    // A cut name is still one entry when set again, and found by the same text.
    EXPECT_EQ(AssocList_Set(list, longName.c_str(), "a"), 0);
    EXPECT_EQ(AssocList_Set(list, longName.c_str(), "b"), 0);
    // The two entries are "url" and the cut long name, which the second Set replaced.
    EXPECT_EQ(AssocList_Count(list), 2);
    EXPECT_EQ(AssocList_Get(list, longName.c_str(), value, sizeof value), 1);
    EXPECT_STREQ(value, "b");
    // A small destination gets the start of the value.
    char small[4];
    EXPECT_EQ(AssocList_Get(list, "url", small, sizeof small), 1);
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ(small, "vvv");
    AssocList_Delete(&list);
}

// --- StringList --------------------------------------------------------------------------

TEST_F(StringListLog, DuplicatesAreSkippedWithoutRegardToCase) {
    StringList* list = nullptr;
    StringList_Create(&list);
    // The length argument is -1 for the whole text or the number of characters to keep; Add
    // returns 1 when the text was added and 0 when it was a duplicate.
    EXPECT_EQ(StringList_Add(list, "MaxPeers", -1), 1);
    EXPECT_EQ(StringList_Add(list, "maxpeers", -1), 0);
    EXPECT_EQ(StringList_Add(list, "MAXPEERS", 8), 0);
    EXPECT_EQ(StringList_Add(list, "MaxPeersExtra", 8), 0);  // the first 8 characters are kept
    EXPECT_EQ(StringList_Add(list, "Max", -1), 1);
    EXPECT_EQ(StringList_Add(list, "UpThrottle", -1), 1);
    EXPECT_EQ(StringList_Add(list, "", 0), 1);
    // Length 0 keeps nothing, which equals the "" already stored.
    EXPECT_EQ(StringList_Add(list, "ignored", 0), 0);  // nothing kept: equal to ""
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"MaxPeers", "Max", "UpThrottle", ""}));
    EXPECT_EQ(StringList_Count(list), 4);
    // Each skipped duplicate is reported with its text as cut, so "MaxPeersExtra" appears as
    // [MaxPeers].
    EXPECT_EQ(capture_.text(),
              "Duplicate string - skipped [maxpeers]\n"
              "Duplicate string - skipped [MAXPEERS]\n"
              "Duplicate string - skipped [MaxPeers]\n"
              "Duplicate string - skipped []\n");
    // Contains ignores case but compares whole texts, so the prefix "UpThrottl" is not found.
    EXPECT_EQ(StringList_Contains(list, "upthrottle"), 1);
    EXPECT_EQ(StringList_Contains(list, "UpThrottl"), 0);
    EXPECT_EQ(StringList_Clear(list), 1);
    EXPECT_EQ(StringList_Count(list), 0);
    // After Clear the list holds nothing, so the former duplicate is accepted.
    EXPECT_EQ(StringList_Add(list, "maxpeers", -1), 1);
    StringList_Delete(&list);
}

TEST(StringList, KeepsAtMost319CharactersAndTheZero) {
    const MemoryStats before = MemoryInUse();
    StringList* list = nullptr;
    StringList_Create(&list);
    const std::string text(STRINGLIST_TEXT_ROOM + 50, 'x');
    EXPECT_EQ(StringList_Add(list, text.c_str(), static_cast<int>(text.size())), 1);
    // The kept text is the first STRINGLIST_TEXT_ROOM - 1 characters, leaving room for the
    // terminator.
    EXPECT_EQ(Texts(list), std::vector<std::string>{text.substr(0, STRINGLIST_TEXT_ROOM - 1)});
    // The same text cut the same way is a duplicate, however long the input was.
    EXPECT_EQ(StringList_Add(list, text.c_str(), STRINGLIST_TEXT_ROOM), 0);
    EXPECT_EQ(StringList_Contains(list, text.c_str()), 1);
    // 23 more distinct texts give 24 entries, so the memory check covers a list beyond its first
    // few entries.
    for (int i = 0; i < 23; ++i) StringList_Add(list, std::to_string(i).c_str(), -1);
    EXPECT_EQ(StringList_Count(list), 24);
    StringList_Delete(&list);
    const MemoryStats after = MemoryInUse();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

// --- ListAccelerator ---------------------------------------------------------------------

namespace {

struct Node {
    uint32_t key;
    Node* next;
};

// A sorted list with its accelerator; nodes recorded in random order (or in list order).
struct SortedList {
    // Sized once in the constructor and never grown, so the next pointers and the recorded node
    // pointers stay valid.
    std::vector<Node> nodes;
    ListAccelerator* accel = nullptr;

    // Keys are sorted before linking, and the order of recording is shuffled when a generator is
    // given, else it follows the list.
    SortedList(std::vector<uint32_t> keys, int buckets, std::mt19937* rng) : nodes(keys.size()) {
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < keys.size(); ++i) nodes[i] = {keys[i], i + 1 < keys.size() ? &nodes[i + 1] : nullptr};
        ListAccelerator_Create(&accel);
        ListAccelerator_SetBuckets(accel, buckets);
        std::vector<size_t> order(nodes.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (rng) std::shuffle(order.begin(), order.end(), *rng);
        for (size_t i : order) ListAccelerator_Record(accel, nodes[i].key, &nodes[i]);
    }
    ~SortedList() { ListAccelerator_Delete(&accel); }
    Node* Head() { return nodes.empty() ? nullptr : &nodes[0]; }

    // The last node with a key at or below q, the way the IP filter walks: from the
    // accelerator's node (or the head), forward while the next key is at most q.
    const Node* Walk(uint32_t q) {
        void* found = nullptr;
        Node* n = nullptr;
        // A found node must have a key strictly below q; otherwise the walk starts at the head,
        // and a head above q means no node is at or below q.
        if (ListAccelerator_Seek(accel, q, &found)) {
            n = static_cast<Node*>(found);
            EXPECT_LT(n->key, q);
        } else {
            n = Head();
            if (!n || n->key > q) return nullptr;
        }
        while (n->next && n->next->key <= q) n = n->next;
        return n;
    }
    // Scans all nodes in sorted order and keeps the last with key at most q, so among duplicates
    // it gives the last one.
    const Node* Linear(uint32_t q) const {
        const Node* best = nullptr;
        for (const Node& n : nodes) {
            if (n.key <= q) best = &n;
        }
        return best;
    }
};

}  // namespace

TEST(ListAccelerator, BucketMappingAndClamps) {
    ListAccelerator* a = nullptr;
    ListAccelerator_Create(&a);
    // Before any bucket count is set there is no bucket, reported as -1.
    EXPECT_EQ(ListAccelerator_GetBucket(a, 5), -1);
    ListAccelerator_SetBuckets(a, 256);
    // Width 4294967295 / 256 = 16777215: bucket 0 ends just below that key.
    struct Mapping {
        uint32_t key;
        int bucket;
    };
    const Mapping mappings[] = {
        {0, 0},           {16777214, 0},         {16777215, 1},       {16777215u * 128 - 1, 127},
        {0x80000000u, 128}, {16777215u * 255 - 1, 254}, {16777215u * 255, 255}, {0xFFFFFFFFu, 255},
    };
    // The table fits key / 16777215 held at the last bucket: 0x80000000 gives 128, while
    // 0xFFFFFFFF gives 256, one past the end, and is held at 255.
    for (const Mapping& m : mappings) EXPECT_EQ(ListAccelerator_GetBucket(a, m.key), m.bucket) << m.key;

    struct Clamp {
        int asked, made;
    };
    // Counts below 5 become 5 and counts above 65536 become 65536.
    const Clamp clamps[] = {{-1, 5}, {0, 5}, {3, 5}, {5, 5}, {6, 6}, {256, 256}, {65535, 65535}, {65536, 65536},
                            {70000, 65536}};
    for (const Clamp& c : clamps) {
        ListAccelerator_SetBuckets(a, c.asked);
        EXPECT_EQ(ListAccelerator_GetBuckets(a), c.made) << c.asked;
        // The top key always lands in the last bucket, whatever the rounding of the width.
        EXPECT_EQ(ListAccelerator_GetBucket(a, 0xFFFFFFFFu), c.made - 1) << c.asked;
    }
    ListAccelerator_Delete(&a);
}

TEST(ListAccelerator, DisabledUntilBucketsOrReset) {
    const MemoryStats before = MemoryInUse();
    Node n{100, nullptr};
    void* found = &n;
    ListAccelerator* a = nullptr;
    ListAccelerator_Create(&a);
    EXPECT_EQ(ListAccelerator_Record(a, 100, &n), 0);
    // While disabled, Record and Seek return 0 and Seek writes null to its output.
    EXPECT_EQ(ListAccelerator_Seek(a, 200, &found), 0);
    EXPECT_EQ(found, nullptr);
    // Reset alone enables it with the smallest bucket count.
    ListAccelerator_Reset(a);
    EXPECT_EQ(ListAccelerator_GetBuckets(a), 5);
    EXPECT_EQ(ListAccelerator_Record(a, 100, &n), 1);
    EXPECT_EQ(ListAccelerator_Seek(a, 200, &found), 1);
    EXPECT_EQ(found, &n);
    // One record sits in bucket 0, since key 100 falls below the first bucket's width.
    EXPECT_EQ(ListAccelerator_GetBucketCount(a, 0), 1);
    // A reset forgets every record, the last one included.
    ListAccelerator_Reset(a);
    EXPECT_EQ(ListAccelerator_Seek(a, 200, &found), 0);
    EXPECT_EQ(ListAccelerator_GetBucketCount(a, 0), 0);
    ListAccelerator_Delete(&a);
    EXPECT_EQ(a, nullptr);
    const MemoryStats after = MemoryInUse();
    // Only the block count is compared in this test.
    EXPECT_EQ(after.blocks, before.blocks);
}

TEST(ListAccelerator, SeekGivesAKeyStrictlyBelow) {
    // Recorded in list order, so the last recorded key is the top one.
    SortedList list({1000, 2000, 0x90000000u, 0xFFFFFFF0u}, 256, nullptr);
    struct Case {
        uint32_t q;
        int found;
        uint32_t key;  // the node's key when found
    };
    // Key 0x90000000 is the only one in its bucket and equals the query, so the search falls back
    // through empty buckets to bucket 0's node 1000; for 2001 it also gives 1000, not 2000, and
    // Walk steps forward from there.
    const Case cases[] = {
        {0, 0, 0},       {999, 0, 0},  // below every key: the caller starts at the head
        {1000, 0, 0},                  // equal is not below
        {1001, 1, 1000}, {2000, 1, 1000}, {2001, 1, 1000},  // one bucket: its lowest key
        {0x90000000u, 1, 1000},                            // empty buckets down to bucket 0
        {0x90000001u, 1, 0x90000000u}, {0xFFFFFFFFu, 1, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        void* found = nullptr;
        EXPECT_EQ(ListAccelerator_Seek(list.accel, c.q, &found), c.found) << c.q;
        if (c.found && found) {
            EXPECT_EQ(static_cast<Node*>(found)->key, c.key) << c.q;
        }
    }
}

TEST(ListAccelerator, LastRecordedNodeServesKeysJustAboveIt) {
    std::vector<Node> nodes = {{10, nullptr}, {20, nullptr}, {30, nullptr}};
    ListAccelerator* a = nullptr;
    ListAccelerator_Create(&a);
    ListAccelerator_SetBuckets(a, 5);  // all three in bucket 0
    for (Node& n : nodes) ListAccelerator_Record(a, n.key, &n);
    void* found = nullptr;
    ASSERT_EQ(ListAccelerator_Seek(a, 31, &found), 1);
    EXPECT_EQ(found, &nodes[2]);  // the last recorded beats the bucket's lowest
    ASSERT_EQ(ListAccelerator_Seek(a, 25, &found), 1);
    EXPECT_EQ(found, &nodes[0]);  // last recorded is not below 25: the bucket's node
    EXPECT_EQ(ListAccelerator_GetBucketCount(a, 0), 3);
    ListAccelerator_Delete(&a);
}

// Shapes cover few and many buckets, keys crowded into a few buckets, heavy duplicates, the top of
// the key range, and a single key.
TEST(ListAccelerator, SeekAndWalkEqualsLinearSearch) {
    std::mt19937 rng(424242);
    struct Shape {
        const char* name;
        int count;
        uint32_t low, high;  // key range
        int buckets;
    };
    const Shape shapes[] = {
        {"uniform 256", 2000, 0, 0xFFFFFFFFu, 256},
        {"uniform 5", 500, 0, 0xFFFFFFFFu, 5},
        {"uniform 65536", 3000, 0, 0xFFFFFFFFu, 65536},
        {"clustered", 1500, 0xC0A80000u, 0xC0A8FFFFu, 256},  // one /16: a few buckets, many keys
        {"dense duplicates", 800, 0, 300, 256},
        {"top of range", 400, 0xFFFFFF00u, 0xFFFFFFFFu, 1000},
        {"single", 1, 0x01020304u, 0x01020304u, 256},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        std::uniform_int_distribution<uint32_t> keyDist(s.low, s.high);
        std::vector<uint32_t> keys(static_cast<size_t>(s.count));
        for (auto& k : keys) k = keyDist(rng);
        keys.push_back(s.low);  // the range ends are keys too
        keys.push_back(s.high);
        SortedList list(keys, s.buckets, &rng);
        std::vector<uint32_t> queries = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu};
        for (uint32_t k : keys) {
            queries.push_back(k);
            // k - 1 and k + 1 wrap in uint32_t, so key 0 also queries 0xFFFFFFFF and key
            // 0xFFFFFFFF also queries 0.
            queries.push_back(k - 1);
            queries.push_back(k + 1);
        }
        std::uniform_int_distribution<uint32_t> anyKey(0, 0xFFFFFFFFu);
        for (int i = 0; i < 2000; ++i) queries.push_back(i % 2 ? anyKey(rng) : keyDist(rng));
        for (uint32_t q : queries) {
            const Node* walked = list.Walk(q);
            const Node* linear = list.Linear(q);
            // Comparing keys first gives a readable failure; comparing pointers then proves the
            // very same node.
            ASSERT_EQ(walked ? walked->key : 0, linear ? linear->key : 0) << q;
            ASSERT_EQ(walked, linear) << q;  // the very node, also among duplicates
        }
    }
}

TEST(ListAccelerator, RecordAndSeekFromSeveralThreads) {
    std::vector<Node> nodes(4000);
    // The largest key, 3999 * 1000003 = 3999011997, is below 2^32, so the keys do not wrap and
    // stay distinct and ordered.
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = {static_cast<uint32_t>(i) * 1000003u, nullptr};
    ListAccelerator* a = nullptr;
    ListAccelerator_Create(&a);
    ListAccelerator_SetBuckets(a, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t records every fourth node starting at t, so the threads cover all 4000
            // nodes between them without overlap.
            for (size_t i = static_cast<size_t>(t); i < nodes.size(); i += 4) {
                ListAccelerator_Record(a, nodes[i].key, &nodes[i]);
                void* found = nullptr;
                if (ListAccelerator_Seek(a, nodes[i].key + 1, &found)) {
                    // Whatever other threads have recorded, a found node must lie strictly below
                    // the query.
                    EXPECT_LT(static_cast<Node*>(found)->key, nodes[i].key + 1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    int total = 0;
    for (int b = 0; b < 64; ++b) total += ListAccelerator_GetBucketCount(a, b);
    // Every record is counted once across the 64 buckets after all threads have joined.
    EXPECT_EQ(total, 4000);
    void* found = nullptr;
    // Key 0 is the only key below 1, so Seek must return node 0.
    ASSERT_EQ(ListAccelerator_Seek(a, 1, &found), 1);
    EXPECT_EQ(found, &nodes[0]);
    ListAccelerator_Delete(&a);
}

TEST(ListAcceleratorDeathTest, NullNodeAborts) {
    // A null node passed to Record aborts with exit code 1, printing the key in uppercase
    // hexadecimal.
    EXPECT_EXIT(
        {
            ListAccelerator* a = nullptr;
            ListAccelerator_Create(&a);
            ListAccelerator_SetBuckets(a, 256);
            ListAccelerator_Record(a, 0xC0A80001u, nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT: NULL handle passed to accelerator \\[C0A80001\\]\n       \\(lista/[0-9]+\\)");
}
