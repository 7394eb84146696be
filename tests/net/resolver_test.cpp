/*
 * Tests the resolver with FakeLookup installed in place of the real look-up, so no name server is
 * asked. Resolver_Query starts a look-up and answers PENDING until a worker finishes it, then DONE
 * or FAILED from what it keeps. gCalls counts how often the fake is reached, which separates kept
 * answers from new look-ups. SetUp clears the cache and installs the fake before each test and
 * TearDown removes both, so every test starts with nothing kept.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/thread.h"

namespace {

std::atomic<int> gCalls{0};

// Names ending in ".slow" take two seconds, ".fail" fail, anything else is 127.0.0.n.
int FakeLookup(HostRecord* record, const char* name, int* error) {
    ++gCalls;
    const std::string n(name);
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".slow") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".fail") == 0) {
        *error = WSAHOST_NOT_FOUND;
        return 0;
    }
    std::memset(record, 0, sizeof *record);
    record->address = IpAddress{{127, 0, 0, static_cast<uint8_t>(n.size())}};
    return 1;
}

// Polls until the answer is in or limitMs pass.
int Await(const char* name, HostRecord* record, int* error, int limitMs) {
    int state = RESOLVER_PENDING;
    for (int waited = 0; waited <= limitMs; waited += 5) {
        state = Resolver_Query(name, record, error);
        if (state != RESOLVER_PENDING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state;
}

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        Resolver_Clear();
        Resolver_SetLookup(FakeLookup);
        gCalls = 0;
    }
    void TearDown() override {
        Resolver_SetLookup(nullptr);
        Resolver_Clear();
    }
};

}  // namespace

TEST_F(ResolverTest, NumbersAndUnusableNamesAreAnsweredAtOnce) {
    HostRecord record{};
    int error = -1;
    EXPECT_EQ(Resolver_Query("10.1.2.3", &record, &error), RESOLVER_DONE);
    EXPECT_EQ(record.address.bytes[0], 10);
    EXPECT_EQ(record.address.bytes[3], 3);
    for (const char* bad : {"", "a b", "x/y", "user@host"}) {
        EXPECT_EQ(Resolver_Query(bad, &record, &error), RESOLVER_FAILED) << bad;
        EXPECT_EQ(error, WSAHOST_NOT_FOUND) << bad;
    }
    // Dotted numbers and refused names are answered without reaching the look-up at all.
    EXPECT_EQ(gCalls, 0);
}

// One name server that takes its time holds one worker; other names go on being answered.
TEST_F(ResolverTest, ASlowLookupDoesNotHoldUpOtherNames) {
    HostRecord record{};
    int error = 0;
    // The first query only starts the slow look-up; it cannot finish for two seconds.
    ASSERT_EQ(Resolver_Query("tracker.slow", &record, &error), RESOLVER_PENDING);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Await("seed.example", &record, &error, 1500), RESOLVER_DONE);
    // seed.example must finish well inside the slow look-up's two-second sleep, which it can only
    // do on a second worker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(record.address.bytes[3], 12);
    EXPECT_EQ(Resolver_Query("tracker.slow", &record, &error), RESOLVER_PENDING) << "still asking";
    EXPECT_EQ(Await("tracker.slow", &record, &error, 5000), RESOLVER_DONE);
}

TEST_F(ResolverTest, AnswersAndFailuresAreKept) {
    HostRecord record{};
    int error = 0;
    ASSERT_EQ(Await("web.example", &record, &error, 2000), RESOLVER_DONE);
    ASSERT_EQ(Await("gone.fail", &record, &error, 2000), RESOLVER_FAILED);
    EXPECT_EQ(error, WSAHOST_NOT_FOUND);
    // From here on both names must come from what the resolver keeps, so the count must not move.
    const int calls = gCalls;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Resolver_Query("web.example", &record, &error), RESOLVER_DONE);
        EXPECT_EQ(Resolver_Query("gone.fail", &record, &error), RESOLVER_FAILED);
    }
    EXPECT_EQ(gCalls, calls) << "kept answers ask no name server";
    // The cache is bounded: many names later, the first is asked again.
    for (int i = 0; i < RESOLVER_CACHE_SIZE + 10; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example";
        Await(name.c_str(), &record, &error, 2000);
    }
    EXPECT_EQ(Await("web.example", &record, &error, 2000), RESOLVER_DONE);
    EXPECT_GT(gCalls, calls + RESOLVER_CACHE_SIZE + 10);
}
