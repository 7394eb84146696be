// The engine's listener and the inbound connections that wait to name a torrent, on loopback
// with the engine thread running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "swarm/ipfilter.h"
#include "swarm/manager.h"

namespace {

// Engine messages from any thread.
class Lines {
public:
    // The store and mutex are function statics because Record is a plain function pointer with no
    // object. Clearing on construction limits counts to this object's lifetime.
    Lines() {
        previous_ = Print_GetCallback();
        Print_SetCallback(Record);
        std::lock_guard<std::mutex> lock(Mutex());
        Store().clear();
    }
    ~Lines() { Print_SetCallback(previous_); }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    // Counts lines that contain the text, not occurrences within a line.
    static int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(Mutex());
        int n = 0;
        for (const auto& l : Store()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Store() {
        static std::vector<std::string> s;
        return s;
    }
    static void Record(int, int, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back(text);
    }
    PrintCallback previous_;
};

// The engine thread reads the clock through FakeClock while the test thread advances it, hence the
// atomic.
std::atomic<double> gNow{1000.0};
double FakeClock() { return gNow.load(); }

// A TCP socket bound on loopback (holding a port), optionally listening.
struct Holder {
    int fd = -1;
    int port = 0;
    // A wanted port of 0 lets the system choose. port stays 0 if bind or listen fails. Listening
    // keeps the port busy for the engine's bind.
    explicit Holder(int wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(wanted));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
            socklen_t n = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
    }
    ~Holder() { ::close(fd); }
};

// A blocking connect to loopback, returning -1 on failure.
int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the engine closed this end (a read sees the end) within limitMs.
bool ClosedByEngine(int fd, int limitMs = 2000) {
    // Readable followed by recv returning 0 means an orderly close. Data, an error or a timeout
    // count as not closed.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

template <typename Condition>
bool Eventually(Condition condition, int limitMs = 3000) {
    // Polls every 5 ms, with one last check once the limit is reached.
    for (int waited = 0; waited < limitMs; waited += 5) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

struct Engine {
    Manager* manager = nullptr;
    ManagerMember* member = nullptr;
    Engine() {
        Manager_Create(&manager);
        const IpAddress loopback{{127, 0, 0, 1}};
        Manager_SetListenAddress(manager, &loopback);
    }
    ~Engine() {
        // The member is released before the manager is deleted.
        Manager_ReleaseBase(manager, &member);
        Manager_Delete(&manager);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Activation alone is not enough; the engine thread has to report a bound listening port.
    bool Start() { return Manager_SetActive(manager, 1) && Eventually([&] { return Manager_GetListenPort(manager) > 0; }); }
};

}  // namespace

TEST(ManagerListen, ConfiguredRandomAndSystemPorts) {
    Lines lines;
    {
        // A free configured port is taken as it is.
        Holder probe;
        const int port = probe.port;
        ::close(probe.fd);
        // Setting fd to -1 keeps the destructor from closing a descriptor number that may be
        // reused.
        probe.fd = -1;
        Engine e;
        Manager_SetListenPort(e.manager, port);
        ASSERT_TRUE(e.Start());
        EXPECT_EQ(Manager_GetListenPort(e.manager), port);
        IpAddress local{};
        ASSERT_EQ(Manager_GetLocalAddress(e.manager, &local), 1);
        EXPECT_EQ(local.bytes[0], 127);
        EXPECT_EQ(local.bytes[3], 1);
        EXPECT_EQ(Lines::Count("Manager Listening on TCP, 127.0.0.1:" + std::to_string(port)), 1);
        // This message appears once per start because this build has no UDT transport.
        EXPECT_EQ(Lines::Count("UDT listener skipped: UDT transport not available"), 1);
    }
    {
        // A busy configured port: one failure, then a port of the system's choice.
        Holder busy;
        Engine e;
        Manager_SetListenPort(e.manager, busy.port);
        ASSERT_TRUE(e.Start());
        EXPECT_NE(Manager_GetListenPort(e.manager), busy.port);
        EXPECT_EQ(Lines::Count("Unable to TCP bind for listen (127.0.0.1:" + std::to_string(busy.port) +
                               ") [Address already in use]"),
                  1);
    }
    {
        // Random ports from a range whose one candidate is busy: three attempts, then the system's.
        Holder busy;
        Engine e;
        // The range's one candidate is held by busy, so every random attempt fails.
        Manager_SetRandomPortRange(e.manager, busy.port, busy.port + 1);
        ASSERT_TRUE(e.Start());
        EXPECT_NE(Manager_GetListenPort(e.manager), busy.port);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            EXPECT_EQ(Lines::Count("[Address already in use] - attempt " + std::to_string(attempt)), 1);
        }
        // A new port while running: the next pass listens anew.
        Holder probe;
        const int port = probe.port;
        ::close(probe.fd);
        probe.fd = -1;
        // Changing the port while active makes the engine listen again on the new one.
        Manager_SetListenPort(e.manager, port);
        EXPECT_TRUE(Eventually([&] { return Manager_GetListenPort(e.manager) == port; }));
    }
}

TEST(ManagerPending, RefusedKeptCappedAndExpired) {
    Lines lines;
    Engine e;
    Manager_SetClock(e.manager, FakeClock);
    ASSERT_TRUE(e.Start());
    const int port = Manager_GetListenPort(e.manager);

    // No transfer yet: refused at once.
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    // With no base object, the engine closes the connection at once.
    EXPECT_TRUE(ClosedByEngine(fd));
    ::close(fd);
    EXPECT_EQ(Lines::Count(": No base object set"), 1);

    // With a transfer: kept, at most MANAGER_PENDING_PER_ADDRESS from one address.
    Manager_AddBase(e.manager, &e.member);
    std::vector<int> fds;
    // Two connections beyond the per-address limit are refused, and each refusal logs a line.
    for (int i = 0; i < MANAGER_PENDING_PER_ADDRESS + 2; ++i) fds.push_back(Dial(port));
    EXPECT_TRUE(Eventually([&] { return Lines::Count("from this address") == 2; }));
    EXPECT_EQ(Manager_GetPendingCount(e.manager), MANAGER_PENDING_PER_ADDRESS);

    // Unnamed for 30 s: dropped.
    gNow = gNow + MANAGER_PENDING_SECONDS;
    EXPECT_TRUE(Eventually([&] { return Manager_GetPendingCount(e.manager) == 0; }));
    for (int f : fds) {
        EXPECT_TRUE(ClosedByEngine(f));
        ::close(f);
    }
    EXPECT_EQ(Lines::Count("Tagged to close/remove [127.0.0.1:"), MANAGER_PENDING_PER_ADDRESS);

    // An address the filter denies: refused.
    IPFilter_AddRule(Manager_GetIPFilter(e.manager), IpAddress{{127, 0, 0, 1}}, IpAddress{{127, 0, 0, 1}},
                     IPFILTER_DENY, "test");
    fd = Dial(port);
    EXPECT_TRUE(ClosedByEngine(fd));
    ::close(fd);
    EXPECT_EQ(Lines::Count(": Socket filtered by IP rule"), 1);
}

TEST(ManagerPending, StoppingClosesWhatIsPending) {
    Engine e;
    Manager_AddBase(e.manager, &e.member);
    ASSERT_TRUE(e.Start());
    const int fd = Dial(Manager_GetListenPort(e.manager));
    EXPECT_TRUE(Eventually([&] { return Manager_GetPendingCount(e.manager) == 1; }));
    // Deactivating reports 1, drops the listen port to 0 and closes the pending connection.
    ASSERT_EQ(Manager_SetActive(e.manager, 0), 1);
    EXPECT_EQ(Manager_GetListenPort(e.manager), 0);
    EXPECT_TRUE(ClosedByEngine(fd));
    ::close(fd);
}
