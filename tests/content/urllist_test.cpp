/*
 * Tests the URL list: each fixture gets a fresh list, routes engine messages into gMessages, and
 * on teardown checks that the list is freed and that the count of allocated blocks is back where
 * it started. The helpers read the list in order through GetFirst and GetNext, reach an entry by
 * its position, and read the count. The tests cover insertion order, case-blind duplicates,
 * message text, refusal of overlong or control-character URLs, bounded copies and ids, and the
 * least-used pick.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/urllist.h"
#include "support/test_support.h"

namespace {

std::string gMessages;
// Each message text from the Print callback is appended here with a newline. Both integers are
// ignored, so tests can search only the text.
void Collect(int, int, const char* text) {
    gMessages += text;
    gMessages += '\n';
}

class UrlListTest : public ::testing::Test {
protected:
    void SetUp() override {
        gMessages.clear();
        Print_SetCallback(Collect);
        // Taken before the list exists, so TearDown can show that Delete released everything the
        // list and its entries allocated.
        before_ = testsupport::MemoryInUse();
        UrlList_Create(&list_);
    }
    void TearDown() override {
        UrlList_Delete(&list_);
        // Delete is expected to null the caller's pointer as well as free the list.
        EXPECT_EQ(list_, nullptr);
        Print_SetCallback(Print_Default);
        EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks);
    }

    std::vector<std::string> Urls() {
        std::vector<std::string> out;
        UrlEntry* entry = nullptr;
        // GetFirst and GetNext return nonzero while they produced an entry, so the loop ends after
        // the last one.
        for (int more = UrlList_GetFirst(list_, &entry); more; more = UrlList_GetNext(list_, entry, &entry)) {
            const char* url = nullptr;
            UrlList_GetUrl(list_, entry, &url);
            out.emplace_back(url);
        }
        return out;
    }
    UrlEntry* At(int index) {
        UrlEntry* entry = nullptr;
        // Steps forward index times from the first entry, with no bounds check. Callers pass only
        // positions they have added.
        UrlList_GetFirst(list_, &entry);
        while (index-- > 0) UrlList_GetNext(list_, entry, &entry);
        return entry;
    }
    int Count() {
        // Starts at -1, so a GetCount that writes nothing shows up as a mismatch.
        int count = -1;
        UrlList_GetCount(list_, &count);
        return count;
    }

    UrlList* list_ = nullptr;
    MemoryStats before_{};
};

TEST_F(UrlListTest, KeepsOrderAndFirstSpellingOfDuplicates) {
    testsupport::DiagnosticCapture capture;
    EXPECT_EQ(UrlList_Add(list_, "http://Tracker.example/announce"), 1);
    EXPECT_EQ(UrlList_Add(list_, "udp://b.example:80"), 1);
    // Matching ignores case: this spelling is reported as a duplicate and the first spelling is
    // kept, yet Add still returns 1.
    EXPECT_EQ(UrlList_Add(list_, "HTTP://TRACKER.EXAMPLE/ANNOUNCE"), 1);  // duplicate: still success
    EXPECT_EQ(UrlList_AddBytes(list_, "http://c.example/xyz", 16), 1);    // the first 16 bytes only
    EXPECT_EQ(UrlList_Add(list_, ""), 1);
    EXPECT_EQ(Urls(), (std::vector<std::string>{"http://Tracker.example/announce", "udp://b.example:80",
                                                "http://c.example", ""}));
    EXPECT_EQ(Count(), 4);
    const std::string text = capture.text();
    EXPECT_NE(text.find("New URL [udp://b.example:80]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Duplicate string - skipped [HTTP://TRACKER.EXAMPLE/...]\n"), std::string::npos);

    // New entries: use count 0, active, empty id, unique 0.
    UrlEntry* last = nullptr;
    ASSERT_EQ(UrlList_GetLast(list_, &last), 1);
    int useCount = -1, active = -1, unique = -1;
    const char* id = nullptr;
    UrlList_GetUseCount(list_, last, &useCount);
    UrlList_GetActive(list_, last, &active);
    UrlList_GetUnique(list_, last, &unique);
    UrlList_GetId(list_, last, &id);
    EXPECT_EQ(useCount, 0);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(unique, 0);
    EXPECT_STREQ(id, "");

    capture.clear();
    // At(1) is the udp entry, so its printed line carries (7).
    UrlList_SetUseCount(list_, At(1), 7);
    EXPECT_EQ(UrlList_Print(list_), 1);
    EXPECT_EQ(capture.text(),
              "String 1: (0) http://Tracker.example/...\nString 2: (7) udp://b.example:80\n"
              "String 3: (0) http://c.example\nString 4: (0) \n");

    UrlList_Clear(list_);
    EXPECT_EQ(Count(), 0);
    // Seeded with a nonnull value, so the test can see GetFirst write nullptr on an empty list.
    UrlEntry* entry = reinterpret_cast<UrlEntry*>(1);
    EXPECT_EQ(UrlList_GetFirst(list_, &entry), 0);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(UrlList_GetLast(list_, &entry), 0);
    // Clear also forgets earlier spellings, so the same URL is accepted as new.
    EXPECT_EQ(UrlList_Add(list_, "http://Tracker.example/announce"), 1);  // cleared: added again
    EXPECT_EQ(Count(), 1);
}

TEST_F(UrlListTest, UnusableUrlsAreSkippedNeverCut) {
    // With a text room of 320, as the 339 > 319 message below shows, this is 319 characters: the
    // longest URL that fits.
    const std::string longest(URLLIST_TEXT_ROOM - 1, 'a');
    // The 19-character prefix plus 320 gives the 339 in the expected message.
    const std::string tooLong = "http://cdn.example/" + std::string(URLLIST_TEXT_ROOM, 'x');
    struct Case {
        std::string url;
        int result;
        const char* message;
    } const cases[] = {
        {longest, 1, ""},
        {tooLong, 0, "URL too long - skipped (339 > 319) [http://cdn.example/xxx"},
        {"http://a.example/\r\nHost: evil", 0,
         "URL holds control character 13 at 17 - skipped [http://a.example/\\x0D\\x0AHost: evil]"},
        {std::string("http://a.example/\0evil", 22), 0, "URL holds control character 0 at 17"},
        {"http://a.example/\x7f", 0, "URL holds control character 127 at 17"},
    };
    for (const Case& c : cases) {
        gMessages.clear();
        EXPECT_EQ(UrlList_AddBytes(list_, c.url.data(), static_cast<int>(c.url.size())), c.result);
        EXPECT_NE(gMessages.find(c.message), std::string::npos) << gMessages;
    }
    // Only the 319-character URL remains; no rejected URL left an entry behind.
    EXPECT_EQ(Urls(), std::vector<std::string>{longest});

    // A copy that does not fit is empty, never a shorter URL; ids are bounded the same way.
    char small[10] = "#########";
    // A 10-byte buffer cannot hold 319 characters, so the copy fails and leaves an empty string
    // rather than a prefix.
    EXPECT_EQ(UrlList_CopyUrl(list_, At(0), small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    char whole[URLLIST_TEXT_ROOM];
    EXPECT_EQ(UrlList_CopyUrl(list_, At(0), whole, sizeof whole), 1);
    EXPECT_EQ(std::string(whole), longest);
    EXPECT_EQ(UrlList_SetId(list_, At(0), "mirror-1"), 1);
    // The overlong id is refused and the earlier id stays.
    EXPECT_EQ(UrlList_SetId(list_, At(0), tooLong.c_str()), 0);
    const char* id = nullptr;
    UrlList_GetId(list_, At(0), &id);
    EXPECT_STREQ(id, "mirror-1");
}

TEST_F(UrlListTest, PickLeastUsed) {
    struct Case {
        std::vector<int> counts;
        std::vector<int> active;
        int activeOnly;
        int picked;
    } const cases[] = {
        {{3, 1, 2, 1}, {1, 1, 1, 1}, 0, 1},     // the earliest of the smallest
        {{3, 2, 0, -1}, {1, 1, 1, 1}, 0, 2},    // the first count of 0 or less stops the walk
        {{-2, 5}, {1, 1}, 0, 0},
        {{0, 4, 1}, {0, 1, 1}, 1, 2},           // an inactive first entry is skipped even at 0
        {{0, 4, 1}, {0, 1, 1}, 0, 0},
        {{5, 4}, {0, 0}, 1, 0},                 // nothing active: the first entry
        {{2, 2, 2}, {1, 1, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        UrlList_Clear(list_);
        for (size_t i = 0; i < c.counts.size(); ++i) {
            UrlList_Add(list_, ("http://t" + std::to_string(i) + ".example/").c_str());
            // At(i) is the entry just added, because the list is cleared before each case.
            UrlList_SetUseCount(list_, At(static_cast<int>(i)), c.counts[i]);
            UrlList_SetActive(list_, At(static_cast<int>(i)), c.active[i]);
        }
        UrlEntry* picked = nullptr;
        // Every case has at least one entry, so the pick succeeds; with activeOnly set and nothing
        // active, the first entry comes back.
        ASSERT_EQ(UrlList_PickLeastUsed(list_, c.activeOnly, &picked), 1);
        EXPECT_EQ(picked, At(c.picked)) << "case with " << c.counts.size() << " entries, picked " << c.picked;
    }
    UrlList_Clear(list_);
    UrlEntry* picked = nullptr;
    // An empty list makes the pick fail and write nullptr.
    EXPECT_EQ(UrlList_PickLeastUsed(list_, 0, &picked), 0);
    EXPECT_EQ(picked, nullptr);
}

}  // namespace
