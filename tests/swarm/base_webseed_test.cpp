// The transfer drives its web peers: they start with it (unless reliable sources are off) and
// shut down when it stops or reliable sources are switched off, all from the tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/content.h"
#include "content/torrent_fixture.h"
#include "swarm/base.h"
#include "swarm/manager.h"
#include "websource/webbase.h"
#include "websource/webpeer.h"

using namespace fixture;

namespace {

// A transfer whose metafile names a web seed nobody serves.
struct Transfer {
    Manager* manager = nullptr;
    ManagerMember* member = nullptr;
    Base* base = nullptr;
    Transfer() {
        Manager_Create(&manager);
        Manager_AddBase(manager, &member);
        base = Manager_GetMemberBase(member);
        const std::string torrent = Dict({{"info", Info("one.bin", {{{}, Bytes(16, 1)}}, 16, false)},
                                          {"url-list", Str("http://127.0.0.1:1/one.bin")}});
        Content_LoadBuffer(Base_GetContent(base), torrent.data(), static_cast<int64_t>(torrent.size()), "t.torrent");
    }
    ~Transfer() {
        Base_SetActive(base, 0);
        Manager_ReleaseBase(manager, &member);
        Manager_Delete(&manager);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The states of the web peers after a few ticks.
    std::vector<int> States() {
        for (int i = 0; i < 3; ++i) Base_Tick(base);
        std::vector<int> out;
        WebBase* set = Base_GetWebBase(base);
        WebBaseMember* m = nullptr;
        for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) out.push_back(WebPeer_GetState(WebBase_GetPeer(set, m)));
        return out;
    }
};

// Fetching, or waiting to try again (nobody listens there).
bool Running(const std::vector<int>& states) {
    return states.size() == 1 && states[0] != WEBPEER_SHUTDOWN && states[0] != WEBPEER_CLOSE;
}
bool Closed(const std::vector<int>& states) { return states.size() == 1 && states[0] == WEBPEER_CLOSE; }

}  // namespace

TEST(BaseWebSeeds, FollowTheTransfer) {
    Transfer t;
    EXPECT_TRUE(t.States().empty()) << "nothing before the start";
    ASSERT_EQ(Base_SetActive(t.base, 1), 1);
    EXPECT_TRUE(Running(t.States()));
    Base_SetActive(t.base, 0);
    EXPECT_TRUE(Closed(t.States())) << "a stop (or pause) shuts them down";
    Base_SetActive(t.base, 1);
    EXPECT_TRUE(Running(t.States())) << "a restart starts them again";
    Base_SetReliableEnabled(t.base, 0);
    EXPECT_TRUE(Closed(t.States()));
}

TEST(BaseWebSeeds, StayOffWithoutReliableSources) {
    Transfer t;
    Base_SetReliableEnabled(t.base, 0);
    ASSERT_EQ(Base_SetActive(t.base, 1), 1);
    EXPECT_TRUE(t.States().empty());
}
