/*
 * Tests the Manager that owns Bases: port range picking, writing and reading its peer id,
 * reference-counted member lists walked and closed from two threads, the engine's pass loop, cache
 * and shared-buffer sizing, and a Base's life from start through completion to stop. Engine gives
 * each test its own Manager, deleted at scope exit, and Transfer adds one member Base with a
 * loaded 16-byte content. Member handles follow a take-and-release rule: results of AddBase,
 * FirstBase and NextBase hold a reference that ReleaseBase or the next NextBase gives back.
 * RemoveClosed frees a closed member only once no handle holds it.
 */
#include "swarm/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "content/cache.h"
#include "content/content.h"
#include "content/torrent_fixture.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/iplist.h"
#include "net/socket.h"

using namespace fixture;

namespace {

// Owns one Manager for a test's scope; copying is deleted so two destructors never delete the same
// handle.
struct Engine {
    Manager* manager = nullptr;
    Engine() { Manager_Create(&manager); }
    ~Engine() { Manager_Delete(&manager); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// Builds an id of exactly MANAGER_PEER_ID_SIZE bytes, cutting longer text and zero-filling the
// rest, so Id("ab") is 'a', 'b' and then zeros.
std::vector<uint8_t> Id(const std::string& text) {
    std::vector<uint8_t> id(MANAGER_PEER_ID_SIZE, 0);
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

}  // namespace

// Every expected port in the table fits minimum + random % (maximum - minimum - 1), with a span of
// one port or less giving the minimum: 0xFFFFFFFF % 1 is 0, giving 6881, and for 1024..65535 the
// modulus is 64510.
TEST(ManagerPorts, RandomPortStaysInItsRange) {
    struct Case {
        int minimum, maximum;
        uint32_t random;
        int port;
    } const cases[] = {
        {6881, 6882, 12345, 6881}, {6881, 6881, 7, 6881}, {6881, 6883, 0xFFFFFFFF, 6881},
        {1024, 65535, 0, 1024},    {1024, 65535, 64509, 1024 + 64509 % 64510},
    };
    for (const Case& c : cases) EXPECT_EQ(Manager_RandomPort(c.minimum, c.maximum, c.random), c.port);
    Random* random = nullptr;
    Random_Create(&random);
    // The same rule bounds real draws: for 40000..40010 the modulus is 9, so ports run from 40000
    // to 40008 and the maximum is not reached.
    for (int i = 0; i < 10000; ++i) {
        const int port = Manager_RandomPort(40000, 40010, Random_Next(random));
        ASSERT_GE(port, 40000);
        ASSERT_LE(port, 40008);
    }
    Random_Delete(&random);

    Engine e;
    // The setter clamps to 1024..65535 and swaps a reversed pair; each row is read back through
    // the getter.
    struct Range {
        int minimum, maximum, wantMin, wantMax;
    } const ranges[] = {{100, 70000, 1024, 65535}, {7000, 6000, 6000, 7000}, {6881, 6889, 6881, 6889}};
    for (const Range& r : ranges) {
        Manager_SetRandomPortRange(e.manager, r.minimum, r.maximum);
        int low = 0, high = 0;
        Manager_GetRandomPortRange(e.manager, &low, &high);
        EXPECT_EQ(low, r.wantMin);
        EXPECT_EQ(high, r.wantMax);
    }
}

TEST(ManagerIdentity, PeerIdReadsBackAndOthersNeverOverRead) {
    Engine e;
    uint8_t id[MANAGER_PEER_ID_SIZE];
    // A buffer shorter than MANAGER_PEER_ID_SIZE is refused with 0 rather than written in part.
    EXPECT_EQ(Manager_GetPeerID(e.manager, id, 19), 0);
    ASSERT_EQ(Manager_GetPeerID(e.manager, id, sizeof id), 1);
    // The id begins with the agent and a zero byte; nine bytes are compared so the terminator is
    // checked as well.
    EXPECT_EQ(std::memcmp(id, "-TQ0081-\0", 9), 0);
    uint32_t unique = 0;
    char tag[8];
    // Reading our own id yields the unique id and the build tag back.
    ASSERT_EQ(Manager_ReadPeerID(id, &unique, tag, sizeof tag), 1);
    EXPECT_EQ(unique, Manager_GetUniqueID(e.manager));
    EXPECT_STREQ(tag, MANAGER_BUILD_TAG);

    // A new seed, a short agent: still read back, other unique id.
    Manager_SetUniqueSeed(e.manager, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    Manager_SetTorrentAgent(e.manager, "-AB");
    Manager_GetPeerID(e.manager, id, sizeof id);
    ASSERT_EQ(Manager_ReadPeerID(id, &unique, tag, sizeof tag), 1);
    EXPECT_EQ(unique, Manager_GetUniqueID(e.manager));
    // Four bytes cover the three-byte agent plus its terminator.
    EXPECT_EQ(std::memcmp(id, "-AB\0", 4), 0);

    // Ids of other clients, and hostile ones: a clean 0, never a read past byte 19 (ASan).
    std::vector<std::vector<uint8_t>> others = {
        Id("-lt0D60-abcdefghijkl"), Id("-TR3000-abcdefghijkl"), Id("A2-1-36-0-abcdefghij"),
        Id("-qB4500-abcdefghijkl"), Id(std::string(20, '\0')), Id(std::string(20, '\xFF')),
    };
    // Foreign ids with a zero planted at late offsets, so a reader that scans for a terminator
    // meets one near the end of the block.
    for (int zeroAt : {10, 11, 17, 18, 19}) {
        std::vector<uint8_t> late = Id("-XX0000-abcdefghijkl");
        late[static_cast<size_t>(zeroAt)] = 0;
        others.push_back(late);
    }
    for (const auto& other : others) {
        auto copy = std::make_unique<uint8_t[]>(MANAGER_PEER_ID_SIZE);   // exactly 20 bytes on the heap
        std::memcpy(copy.get(), other.data(), MANAGER_PEER_ID_SIZE);
        // Each of these must come back 0, the all-zero and all-0xFF blocks included.
        EXPECT_EQ(Manager_ReadPeerID(copy.get(), &unique, tag, sizeof tag), 0);
    }
    // One changed byte anywhere in the block is caught by the check byte.
    Manager_GetPeerID(e.manager, id, sizeof id);
    // Flipping bit 0x10 of each byte from index 4 to the end must make the read fail; the first
    // four bytes are left out of the loop.
    for (int i = 4; i < MANAGER_PEER_ID_SIZE; ++i) {
        uint8_t changed[MANAGER_PEER_ID_SIZE];
        std::memcpy(changed, id, sizeof changed);
        changed[i] ^= 0x10;
        EXPECT_EQ(Manager_ReadPeerID(changed, &unique, tag, sizeof tag), 0) << i;
    }
}

// A closed member stays counted while any handle holds it. The walk holds first, so RemoveClosed
// keeps it; NextBase moves the walk to second and lets first go, after which the count drops from
// 2 to 1.
TEST(ManagerMembers, AClosedMemberLivesUntilItsLastReferenceGoes) {
    Engine e;
    ManagerMember* first = nullptr;
    ManagerMember* second = nullptr;
    ASSERT_EQ(Manager_AddBase(e.manager, &first), 1);
    ASSERT_EQ(Manager_AddBase(e.manager, &second), 1);
    EXPECT_EQ(Manager_GetMemberCount(e.manager), 2);
    ManagerMember* walk = nullptr;
    ASSERT_EQ(Manager_FirstBase(e.manager, &walk), 1);
    EXPECT_EQ(walk, first);
    // Closing marks first; the release drops the AddBase reference, leaving only the walk's.
    Manager_CloseBase(e.manager, first);
    Manager_ReleaseBase(e.manager, &first);
    Manager_RemoveClosed(e.manager, 0);
    EXPECT_EQ(Manager_GetMemberCount(e.manager), 2) << "the walk still holds it";
    ASSERT_EQ(Manager_NextBase(e.manager, &walk), 1);
    EXPECT_EQ(walk, second);
    Manager_ReleaseBase(e.manager, &walk);
    Manager_RemoveClosed(e.manager, 0);
    EXPECT_EQ(Manager_GetMemberCount(e.manager), 1);
    ASSERT_EQ(Manager_FirstBase(e.manager, &walk), 1);
    EXPECT_EQ(walk, second) << "a closed member is skipped";
    // Both remaining references to second are given back, the walk's and the AddBase one, before
    // Engine deletes the Manager.
    Manager_ReleaseBase(e.manager, &walk);
    Manager_ReleaseBase(e.manager, &second);
}

// Bases added, walked, closed and released from two threads while the engine passes.
TEST(ManagerMembers, ReferencesHoldAcrossThreadsWhileTheEnginePasses) {
    Engine e;
    // Activating starts the engine's passes, which run alongside the walker thread and the loop
    // below.
    ASSERT_EQ(Manager_SetActive(e.manager, 1), 1);
    std::atomic<bool> done{false};
    // The walker keeps taking and dropping references to whatever Bases exist, including ones the
    // main thread is closing at the same time.
    std::thread walker([&] {
        while (!done) {
            ManagerMember* m = nullptr;
            for (Manager_FirstBase(e.manager, &m); m; Manager_NextBase(e.manager, &m)) {
                Base* base = Manager_GetMemberBase(m);
                Base_SetActive(base, 1);
                Base_IsActive(base);
            }
        }
    });
    // The odd i of 200 Bases are closed right after being added; each is released at once, so
    // afterwards only the walker can still hold it.
    for (int i = 0; i < 200; ++i) {
        ManagerMember* m = nullptr;
        Manager_AddBase(e.manager, &m);
        Base_SetActive(Manager_GetMemberBase(m), 1);
        if (i % 2) Manager_CloseBase(e.manager, m);
        Manager_ReleaseBase(e.manager, &m);
    }
    done = true;
    walker.join();
    // The pass counter must rise during a 50 ms sleep, showing the engine loop still runs after
    // the churn.
    const int64_t passes = Manager_GetPassCount(e.manager);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(Manager_GetPassCount(e.manager), passes) << "the engine keeps passing";
    ASSERT_EQ(Manager_SetActive(e.manager, 0), 1);
    // Stopping leaves exactly the 100 members that were never closed.
    EXPECT_EQ(Manager_GetMemberCount(e.manager), 100) << "closed members went once nobody held them";
    ManagerMember* m = nullptr;
    for (Manager_FirstBase(e.manager, &m); m; Manager_NextBase(e.manager, &m)) {
        EXPECT_EQ(Base_IsActive(Manager_GetMemberBase(m)), 0) << "the engine stopped its Bases";
    }
}

TEST(ManagerCache, SizeFromASettingIsClampedAndOnlyGrows) {
    Engine e;
    // The buffer size is 0 until a setting arrives.
    Cache* cache = Manager_GetCache(e.manager);
    EXPECT_EQ(Cache_GetBufferSize(cache), 0);
    Manager_SetCacheSize(e.manager, 100);   // below ten blocks: the least the cache takes
    EXPECT_EQ(Cache_GetBufferSize(cache), 10 * 16384);
    // 8 << 20 is 8 MiB; growing is taken as given.
    Manager_SetCacheSize(e.manager, 8 << 20);
    EXPECT_EQ(Cache_GetBufferSize(cache), 8 << 20);
    Manager_SetCacheSize(e.manager, 1 << 20);
    EXPECT_EQ(Cache_GetBufferSize(cache), 8 << 20) << "never shrunk under running transfers";
    // A negative size changes nothing.
    Manager_SetCacheSize(e.manager, -5);
    EXPECT_EQ(Cache_GetBufferSize(cache), 8 << 20);
}

TEST(ManagerSharedBuffer, GrowsNeverShrinksAndIsLentToOneHolder) {
    Engine e;
    Messages messages;
    // A lock returns a buffer of at least the asked size, held until Unlock; each lock here is
    // unlocked before the next.
    uint8_t* small = Manager_LockSharedBuffer(e.manager, 16384);
    ASSERT_NE(small, nullptr);
    Manager_UnlockSharedBuffer(e.manager);
    // Asking 256k grows the buffer; writing its last byte would hit past an undersized block under
    // AddressSanitizer.
    uint8_t* large = Manager_LockSharedBuffer(e.manager, 262144);
    large[262143] = 1;
    Manager_UnlockSharedBuffer(e.manager);
    // A smaller request reuses the large block, the same pointer.
    EXPECT_EQ(Manager_LockSharedBuffer(e.manager, 1000), large);
    Manager_UnlockSharedBuffer(e.manager);
    // The growth is logged once; the 1000-byte lock caused no second message.
    EXPECT_EQ(Messages::Count("Resizing shared buffer from 16k to 256k"), 1);
}

// --- Base -----------------------------------------------------------------------------------------

namespace {

// A Base of a Manager with a loaded one-piece content.
struct Transfer {
    // Declared first so it is destroyed last, after the destructor has released the member.
    Engine engine;
    ManagerMember* member = nullptr;
    Base* base = nullptr;
    Transfer() {
        Manager_AddBase(engine.manager, &member);
        base = Manager_GetMemberBase(member);
        // One file of 16 bytes with piece length 16, so the content has exactly one piece.
        const std::string torrent = Torrent(Info("one.bin", {{{}, Bytes(16, 1)}}, 16, false));
        Content_LoadBuffer(Base_GetContent(base), torrent.data(), static_cast<int64_t>(torrent.size()), "t.torrent");
    }
    ~Transfer() { Manager_ReleaseBase(engine.manager, &member); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
};

}  // namespace

// Having every piece counts as completion only while active: a Tick while stopped logs nothing,
// and three Ticks after the start log one completion. Stopping writes the summary, and starting
// again zeroes the completion time so the next Tick logs completion a second time.
TEST(BaseLifecycle, CompletionIsFoundOncePerStartAndStopWritesTheSummary) {
    Transfer t;
    Messages messages;
    BitField_SetAll(Content_GetHaveBits(Base_GetContent(t.base)));
    Base_Tick(t.base);
    EXPECT_EQ(Messages::Count("Download completed"), 0) << "not while stopped";
    ASSERT_EQ(Base_SetActive(t.base, 1), 1);
    for (int i = 0; i < 3; ++i) Base_Tick(t.base);
    EXPECT_EQ(Messages::Count("  one.bin: Download completed (session time"), 1);
    EXPECT_EQ(Messages::Count("Cache efficiency at "), 1);
    EXPECT_EQ(Messages::Count("Performance:"), 0) << "nothing was read";
    // Once from the Base at completion, once from its peer set as it turns to seeding.
    EXPECT_EQ(Messages::Count("Active as pure content source (seed mode)."), 2);
    EXPECT_GT(Base_GetCompletionTime(t.base), 0);
    ASSERT_EQ(Base_SetActive(t.base, 0), 1);
    EXPECT_EQ(Messages::Count("Operational         : "), 1);
    EXPECT_EQ(Messages::Count("Hash Failures       : 0"), 1);
    EXPECT_EQ(Messages::Count("Transfer    :"), 0) << "no traffic, no transfer lines";
    // A restart finds the completion again.
    ASSERT_EQ(Base_SetActive(t.base, 1), 1);
    EXPECT_EQ(Base_GetCompletionTime(t.base), 0);
    Base_Tick(t.base);
    EXPECT_EQ(Messages::Count("Download completed"), 2);
    int signalled = 0;
    Event_Wait(Base_GetStopEvent(t.base), &signalled, 0, "test", __LINE__);
    EXPECT_EQ(signalled, 0) << "a start resets the stop event";
    // Stopping sets the stop event that the restart had reset.
    Base_SetActive(t.base, 0);
    Event_Wait(Base_GetStopEvent(t.base), &signalled, 0, "test", __LINE__);
    EXPECT_EQ(signalled, 1);
}

TEST(BaseSettings, OrderModesAndFlags) {
    Transfer t;
    Messages messages;
    // Modes 0 to 5 are each accepted, read back and logged by name.
    for (int mode = 0; mode <= 5; ++mode) {
        EXPECT_EQ(Base_SetOrder(t.base, mode), 1);
        EXPECT_EQ(Base_GetOrder(t.base), mode);
        EXPECT_TRUE(Messages::Has(std::string("Base chunk selection set to ") + Base_OrderName(mode)));
    }
    // An unknown mode returns 0 and is logged as Unknown.
    EXPECT_EQ(Base_SetOrder(t.base, 99), 0);
    EXPECT_TRUE(Messages::Has("Base chunk selection set to Unknown"));
    EXPECT_STREQ(Base_OrderName(BASE_ORDER_SCISSOR), "Scissor");
    Base_SetPeersEnabled(t.base, 0);
    EXPECT_EQ(Base_GetPeersEnabled(t.base), 0);
    EXPECT_EQ(Base_IsActive(t.base), 0) << "a flag alone starts nothing";
}

TEST(BaseDeathTest, ASecondManagerIsOurOwnMisuse) {
    // The threadsafe style re-executes the test in a fresh child process for the death check
    // instead of forking the running one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Transfer t;
    // The Base already has this Manager from AddBase, so setting one again aborts with that
    // message.
    EXPECT_DEATH(Base_SetManager(t.base, t.engine.manager), "Parent handle already set");
}

TEST(BaseAddresses, AllowLocalReachesEveryListAndALoadForgetsThem) {
    Transfer t;
    IPList* list = Base_GetIPList(t.base);
    IPListMember* member = nullptr;
    // Loopback addresses are refused until the Manager allows local IPs.
    EXPECT_EQ(IPList_Add(list, IPLIST_KIND_PEER, IpAddress{{127, 0, 0, 1}}, 6881, &member), 0) << "local: off by default";
    // The setting reaches the existing Base's list at once.
    Manager_SetAllowLocalIP(t.engine.manager, 1);
    ASSERT_EQ(IPList_Add(list, IPLIST_KIND_PEER, IpAddress{{127, 0, 0, 1}}, 6881, &member), 1);
    ManagerMember* later = nullptr;
    Manager_AddBase(t.engine.manager, &later);
    EXPECT_EQ(IPList_Add(Base_GetIPList(Manager_GetMemberBase(later)), IPLIST_KIND_PEER, IpAddress{{127, 0, 0, 2}}, 6881,
                         &member),
              1)
        << "a Base added later takes the setting";
    Manager_ReleaseBase(t.engine.manager, &later);
    int count = 0;
    IPList_GetCount(list, &count);
    EXPECT_EQ(count, 1);
    const std::string torrent = Torrent(Info("two.bin", {{{}, Bytes(32, 2)}}, 16, false));
    // Loading new content empties the address list, from 1 entry to 0.
    ASSERT_EQ(Content_LoadBuffer(Base_GetContent(t.base), torrent.data(), static_cast<int64_t>(torrent.size()), "t"), 1);
    IPList_GetCount(list, &count);
    EXPECT_EQ(count, 0);
}
