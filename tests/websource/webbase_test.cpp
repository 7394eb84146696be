// The web-seed set without a server: members follow the URL list, walks survive removal, and
// the availability the picker sees.
#include "websource/webbase.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "content/content.h"
#include "content/torrent_fixture.h"
#include "content/urllist.h"
#include "websource/webpeer.h"

using namespace fixture;

namespace {

struct Rig {
    Content* content = nullptr;
    WebBase* set = nullptr;
    Rig() {
        Content_Create(&content);
        WebBase_Create(&set);
    }
    ~Rig() {
        WebBase_Delete(&set);
        Content_Delete(&content);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    void Load(const std::vector<std::string>& urls) {
        std::vector<std::string> list;
        for (const auto& u : urls) list.push_back(Str(u));
        const std::string torrent =
            Dict({{"info", Info("x", {{{"x"}, Bytes(40000, 1)}}, 16384, false)}, {"url-list", List(list)}});
        ASSERT_EQ(Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "t"), 1);
        WebBase_SetContent(set, content);
    }
};

std::vector<std::string> Urls(WebBase* set) {
    std::vector<std::string> out;
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
        char url[WEBPEER_URL_ROOM];
        WebPeer_GetUrl(WebBase_GetPeer(set, m), url, sizeof url);
        out.push_back(url);
    }
    return out;
}

}  // namespace

// One member per URL (duplicates by letter case are one), removed URLs leave walks at once,
// and a member another thread still holds is freed only after it lets go.
TEST(WebBase, MembersFollowTheUrlList) {
    Rig rig;
    rig.Load({"http://127.0.0.1:1/a/", "HTTP://127.0.0.1:1/A/", "http://127.0.0.1:1/b/"});
    WebBase_SetEnabled(rig.set, 1);
    WebBase_Process(rig.set);
    EXPECT_EQ(Urls(rig.set).size(), 2u);
    // Enabling again changes nothing.
    WebBase_SetEnabled(rig.set, 1);
    WebBase_Process(rig.set);
    EXPECT_EQ(WebBase_GetMemberCount(rig.set), 2);

    WebBaseMember* held = nullptr;
    ASSERT_EQ(WebBase_GetFirst(rig.set, &held), 1);
    UrlList* list = Content_GetReliableList(rig.content);
    UrlList_Clear(list);
    WebBase_ScanSources(rig.set);
    EXPECT_EQ(WebBase_GetMemberCount(rig.set), 0);
    WebBaseMember* any = nullptr;
    EXPECT_EQ(WebBase_GetFirst(rig.set, &any), 0);
    // Still held on another thread: the peer stays readable.
    std::thread reader([&] { EXPECT_GE(WebPeer_GetState(WebBase_GetPeer(rig.set, held)), 0); });
    reader.join();
    WebBase_Process(rig.set);
    WebBase_Release(rig.set, held);
    WebBase_Process(rig.set);
}


// Availability: the active sources count as holders of every piece below the cap; a sum past
// the cap saturates and halves every count above 1; reset clears first.
TEST(WebBaseTable, AddsAvailability) {
    struct Row {
        const char* what;
        int sources;
        int reset;
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
    };
    const std::vector<Row> rows = {
        {"no sources", 0, 0, {1, 2}, {1, 2}},
        {"added", 2, 0, {0, 3}, {2, 5}},
        {"reset first", 1, 1, {7, 9}, {1, 1}},
        {"at the cap untouched", 1, 0, {250, 4}, {250, 5}},
        {"saturation halves", 3, 0, {249, 1, 0, 4}, {125, 2, 1, 3}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig;
        std::vector<std::string> urls;
        for (int i = 0; i < r.sources; ++i) urls.push_back("http://127.0.0.1:1/" + std::to_string(i) + "/");
        rig.Load(urls);
        WebBase_SetEnabled(rig.set, 1);
        WebBase_ScanSources(rig.set);
        std::vector<uint8_t> counts = r.before;
        WebBase_AddAvailability(rig.set, r.reset, counts.data(), static_cast<int>(counts.size()));
        EXPECT_EQ(counts, r.after);
    }
}
