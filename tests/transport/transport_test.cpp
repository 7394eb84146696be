/*
 * Tests the Transport layer against real loopback sockets: each Transport or select set sends its
 * calls through an operations table picked by its kind, Normal (TCP) or UDT. Owned and Select pair
 * each create with a delete, so every object a test makes is freed when its scope ends. Listen,
 * WaitReady and ReceiveSome build on one another: they set up a listener, poll one Transport
 * through a one-member set, and drain the bytes that arrive. FakeUdt registers a UDT table that
 * forwards to the TCP row and counts the calls, so tests can show which table a call reached. A
 * global gtest environment wraps the whole run in Transport_Startup and Transport_Cleanup, and the
 * death tests check that misuse stops the process with a given report.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

// Loopback as four address bytes, used for both binding and connecting, so every connection in
// these tests stays on the host.
const IpAddress kLoopback = {{127, 0, 0, 1}};

class Environment : public ::testing::Environment {
public:
    void SetUp() override { Transport_Startup(); }
    void TearDown() override { Transport_Cleanup(); }
};
// The pointer is kept only so that registration runs during static initialization; gtest owns the
// Environment from then on.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A Transport deleted at the end of the scope; of the given kind when one is given.
class Owned {
public:
    // Transport_Create always runs; with TRANSPORT_TYPE_NONE the kind stays unset, which the
    // untyped-object death case relies on.
    explicit Owned(int kind = TRANSPORT_TYPE_NONE) {
        Transport_Create(&t_);
        if (kind != TRANSPORT_TYPE_NONE) Transport_SetType(t_, kind);
    }
    // Takes over a Transport made elsewhere, such as by Transport_Accept; the private tag
    // constructor skips Transport_Create.
    static Owned Adopt(Transport* t) { return Owned(t, 0); }
    // The source is nulled so that only one destructor deletes. std::vector<Owned> relocates its
    // elements as it grows, and NoKindYet shows that deleting a null Transport does nothing.
    Owned(Owned&& other) noexcept : t_(other.t_) { other.t_ = nullptr; }
    ~Owned() { Transport_Delete(&t_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // The implicit conversion lets an Owned be passed straight to every Transport_ call.
    operator Transport*() const { return t_; }

private:
    Owned(Transport* t, int) : t_(t) {}
    Transport* t_ = nullptr;
};

class Select {
public:
    // The kind is fixed at construction; a set only takes Transports of its own kind, and mixing
    // kinds stops the process.
    explicit Select(int kind) {
        TransportSelect_Create(&s_);
        TransportSelect_SetType(s_, kind);
    }
    ~Select() { TransportSelect_Delete(&s_); }
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;
    operator TransportSelect*() const { return s_; }

private:
    TransportSelect* s_ = nullptr;
};

std::string Name(const Transport* t) {
    char name[TRANSPORT_NAME_ROOM];
    // Fills a TRANSPORT_NAME_ROOM buffer; the tests expect "Normal", "UDT" or "None".
    Transport_TypeName(t, name, sizeof name);
    return name;
}

std::string ErrorText(Transport* t) {
    char text[128];
    Transport_GetErrorText(t, text, sizeof text);
    return text;
}

int LocalPort(Transport* t) {
    IpAddress address;
    int port = 0;
    // port starts at 0, so a call that leaves it unset yields 0; a failure is recorded but does
    // not abort the test.
    EXPECT_EQ(Transport_GetLocalAddress(t, &address, &port), 1);
    return port;
}

// A listener on 127.0.0.1 with a kernel-chosen port.
int Listen(Transport* listener, int backlog = 16) {
    // The backlog is set before Transport_Listen, which takes it. Binding port 0 lets the kernel
    // choose, and LocalPort reads the choice back.
    EXPECT_EQ(Transport_Open(listener, TRANSPORT_PROTOCOL_STREAM), 1);
    Transport_SetBacklog(listener, backlog);
    EXPECT_EQ(Transport_Bind(listener, kLoopback, 0), 1);
    EXPECT_EQ(Transport_Listen(listener), 1);
    return LocalPort(listener);
}

// A port on 127.0.0.1 that nobody listens on (bound, then released).
int ClosedPort() {
    // probe is deleted on return, so the port it bound is released and a connect to it finds no
    // listener.
    Owned probe(TRANSPORT_TYPE_NORMAL);
    Transport_Open(probe, TRANSPORT_PROTOCOL_STREAM);
    Transport_Bind(probe, kLoopback, 0);
    return LocalPort(probe);
}

// Waits until the Transport is ready in a set of the given direction (0 read, 1 write).
bool WaitReady(Transport* t, int forWrite, int timeoutMs = 2000) {
    // The set takes the Transport's own kind, because a set of another kind would stop the
    // process.
    Select set(Transport_GetType(t));
    TransportSelect_Add(set, t);
    int ready = 0;
    // forWrite picks the read or write slot. On a timeout ready stays 0, so all three checks
    // together mean this Transport really became ready.
    const int ok = forWrite ? TransportSelect_Wait(nullptr, set, nullptr, nullptr, timeoutMs, &ready)
                            : TransportSelect_Wait(set, nullptr, nullptr, nullptr, timeoutMs, &ready);
    return ok == 1 && ready == 1 && TransportSelect_IsSet(set, t) == 1;
}

// Everything that is there within the time, up to the length wanted.
std::string ReceiveSome(Transport* t, int wanted) {
    std::string text;
    char buffer[256];
    // Stops once wanted bytes are held, when nothing is readable within 2 s, or when a receive
    // fails or yields 0 bytes. Example: wanted 5 and "hello" arriving in one read takes one pass.
    while (static_cast<int>(text.size()) < wanted && WaitReady(t, 0)) {
        int received = 0;
        if (!Transport_Receive(t, buffer, sizeof buffer, &received) || received == 0) break;
        text.append(buffer, static_cast<size_t>(received));
    }
    return text;
}

// --- A UDT table played by the TCP one, counting the calls that reach it -----------------------

struct UdtCalls {
    // One counter per wrapped entry; these seven are the only entries the fake replaces.
    int create, destroy, open, accept, send, selectCreate, selectWait;
    int Total() const { return create + destroy + open + accept + send + selectCreate + selectWait; }
};
// These are globals because the table entries are captureless lambdas turned into function
// pointers, which cannot carry state.
UdtCalls gUdtCalls;
const TransportOperations* gTcpRow = nullptr;
TransportOperations gFakeUdt;

class FakeUdt {
public:
    FakeUdt() {
        // Counts start from zero for each FakeUdt; gTcpRow lets every wrapped entry reach the real
        // TCP code.
        gUdtCalls = {};
        gTcpRow = Transport_GetOperations(TRANSPORT_TYPE_NORMAL);
        // Copying the whole TCP row keeps the unwrapped entries, such as bind, listen and receive,
        // working unchanged.
        gFakeUdt = *gTcpRow;
        // Sets of the UDT kind then report the UDT capacity, although they poll like TCP sets.
        gFakeUdt.selectCapacity = []() noexcept { return TRANSPORT_UDT_SELECT_CAPACITY; };
        // The comma operator counts first, then returns the TCP entry's result.
        gFakeUdt.create = [](TransportNative** s) noexcept { return ++gUdtCalls.create, gTcpRow->create(s); };
        gFakeUdt.destroy = [](TransportNative** s) noexcept { ++gUdtCalls.destroy, gTcpRow->destroy(s); };
        gFakeUdt.open = [](TransportNative* s, int p) noexcept { return ++gUdtCalls.open, gTcpRow->open(s, p); };
        gFakeUdt.accept = [](TransportNative* l, TransportNative** a) noexcept {
            return ++gUdtCalls.accept, gTcpRow->accept(l, a);
        };
        gFakeUdt.send = [](TransportNative* s, const void* d, int n, int* sent) noexcept {
            return ++gUdtCalls.send, gTcpRow->send(s, d, n, sent);
        };
        gFakeUdt.selectCreate = [](TransportNativeSet** s) noexcept {
            return ++gUdtCalls.selectCreate, gTcpRow->selectCreate(s);
        };
        gFakeUdt.selectWait = [](TransportNativeSet* r, TransportNativeSet* w, TransportNativeSet* e, const int* stop,
                                 int ms, int* ready) noexcept {
            return ++gUdtCalls.selectWait, gTcpRow->selectWait(r, w, e, stop, ms, ready);
        };
        // From here on, Transports created as UDT use this table.
        Transport_RegisterUdt(&gFakeUdt);
    }
    // Unregistering affects only Transports made later; the test below shows an earlier one keeps
    // the fake.
    ~FakeUdt() { Transport_RegisterUdt(nullptr); }
    FakeUdt(const FakeUdt&) = delete;
    FakeUdt& operator=(const FakeUdt&) = delete;
};

// --- TCP through the table ---------------------------------------------------------------------

TEST(TransportTcp, ListenConnectAcceptSendAndReceive) {
    Owned listener(TRANSPORT_TYPE_NORMAL);
    EXPECT_EQ(Name(listener), "Normal");
    const int port = Listen(listener);

    Owned client(TRANSPORT_TYPE_NORMAL);
    ASSERT_EQ(Transport_Open(client, TRANSPORT_PROTOCOL_STREAM), 1);
    EXPECT_EQ(Transport_IsOpen(client), 1);
    // Non-blocking, so Connect returns at once and completion shows up as writability.
    Transport_SetBlocking(client, 0);
    ASSERT_EQ(Transport_Connect(client, kLoopback, port), 1);
    ASSERT_TRUE(WaitReady(client, 1));
    int connected = 0;
    // A timeout of 0 reads the connect outcome without waiting.
    ASSERT_EQ(Transport_PollConnect(client, 0, &connected), 1);
    EXPECT_EQ(connected, 1);

    ASSERT_TRUE(WaitReady(listener, 0));
    Transport* accepted = nullptr;
    ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
    // Accept hands over a new Transport, which the test must free.
    Owned server = Owned::Adopt(accepted);
    EXPECT_EQ(Transport_GetType(server), TRANSPORT_TYPE_NORMAL);
    EXPECT_EQ(Transport_IsAccepted(server), 1);
    EXPECT_EQ(Transport_IsAccepted(client), 0);

    // Addresses: stored, asked of the kernel and printed.
    IpAddress address;
    int remotePort = 0, peerPort = 0;
    // The remote address is the one stored at accept, while the peer address is asked of the
    // kernel; both must be the client's own port.
    ASSERT_EQ(Transport_GetRemoteAddress(server, &address, &remotePort), 1);
    EXPECT_TRUE(address == kLoopback);
    ASSERT_EQ(Transport_GetPeerAddress(server, &address, &peerPort), 1);
    EXPECT_EQ(peerPort, LocalPort(client));
    EXPECT_EQ(remotePort, peerPort);
    char text[SOCKET_ADDRESS_TEXT];
    // The client's text is the address it connected to: the listener's port, not its own.
    ASSERT_EQ(Transport_FormatAddress(client, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port));

    int sent = 0;
    ASSERT_EQ(Transport_Send(client, "hello", 5, &sent), 1);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(ReceiveSome(server, 5), "hello");
    Transport_SetBlocking(server, 0);
    ASSERT_EQ(Transport_Send(server, "back", 4, &sent), 1);
    EXPECT_EQ(ReceiveSome(client, 4), "back");

    // Nothing there yet: 1 with 0 bytes. The peer gone: 0 with no error.
    char buffer[16];
    int received = -1;
    // client is non-blocking, so an empty receive returns 1 at once with 0 bytes rather than
    // waiting.
    EXPECT_EQ(Transport_Receive(client, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);
    // Closing the server makes the client readable at end of stream; the receive then returns 0
    // with error 0, which marks an orderly close rather than a failure.
    EXPECT_EQ(Transport_Close(server), 1);
    EXPECT_EQ(Transport_IsOpen(server), 0);
    ASSERT_TRUE(WaitReady(client, 0));
    EXPECT_EQ(Transport_Receive(client, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Transport_GetLastError(client), 0);
}

// Writability tells only that a connect ended; the outcome is read apart from it.
TEST(TransportTcp, ConnectOutcomesConnectedRefusedAndInProgress) {
    Owned listener(TRANSPORT_TYPE_NORMAL);
    const int open = Listen(listener);
    const int refused = ClosedPort();
    // A listener that never accepts, with its queue full, leaves further connects unanswered.
    Owned full(TRANSPORT_TYPE_NORMAL);
    // Backlog 1 and four non-blocking connects fill the queue; the 100 ms sleep gives those
    // handshakes time to land before the stalled case runs.
    const int stalled = Listen(full, 1);
    std::vector<Owned> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(TRANSPORT_TYPE_NORMAL);
        Transport_Open(fillers.back(), TRANSPORT_PROTOCOL_STREAM);
        Transport_SetBlocking(fillers.back(), 0);
        Transport_Connect(fillers.back(), kLoopback, stalled);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    struct Case {
        const char* name;
        int port;
        bool ends;        // writable within the wait
        int result, connected, error;
    } const cases[] = {
        {"listener", open, true, 1, 1, 0},
        {"closed port", refused, true, 0, 0, WSAECONNREFUSED},
        {"full queue", stalled, false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owned client(TRANSPORT_TYPE_NORMAL);
        ASSERT_EQ(Transport_Open(client, TRANSPORT_PROTOCOL_STREAM), 1);
        Transport_SetBlocking(client, 0);
        ASSERT_EQ(Transport_Connect(client, kLoopback, c.port), 1);
        // The case expected not to end waits only 200 ms, so the test stays quick. PollConnect
        // still returns 1 with connected 0, which means in progress.
        EXPECT_EQ(WaitReady(client, 1, c.ends ? 2000 : 200), c.ends);
        int connected = -1;
        EXPECT_EQ(Transport_PollConnect(client, 0, &connected), c.result);
        EXPECT_EQ(connected, c.connected);
        EXPECT_EQ(Transport_GetLastError(client), c.error);
        // After a refusal a send fails and reports 0 bytes sent.
        if (c.error) {
            EXPECT_EQ(ErrorText(client), "Connection refused");
            int sent = -1;
            EXPECT_EQ(Transport_Send(client, "x", 1, &sent), 0);
            EXPECT_EQ(sent, 0);
        }
    }
}

// Runs in a child process: exit code 0 when sends to a reset peer failed as errors.
[[noreturn]] void SendToAResetPeer() {
    // The default action, so that a SIGPIPE would end this process.
    std::signal(SIGPIPE, SIG_DFL);
    // A raw listener lets the child control exactly how the peer closes. Exit codes 2 to 5 name
    // the step that went wrong.
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // Port 0 again; getsockname reads back the kernel's choice into sa.
    if (bind(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) || listen(raw, 1) ||
        getsockname(raw, reinterpret_cast<sockaddr*>(&sa), &length)) {
        std::exit(2);
    }
    Owned client(TRANSPORT_TYPE_NORMAL);
    Transport_Open(client, TRANSPORT_PROTOCOL_STREAM);
    if (!Transport_Connect(client, kLoopback, ntohs(sa.sin_port))) std::exit(3);
    const int peer = accept(raw, nullptr, nullptr);
    // SO_LINGER on with a zero timeout makes close send a reset instead of an orderly shutdown.
    const linger hard = {1, 0};  // close with a reset
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    // Gives the reset time to reach the client before the sends start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char data[4096] = {};
    int failures = 0;
    // The first send may still be buffered before the reset is seen, so at least two failures are
    // needed. Each failure must read as reset or shutdown, and a SIGPIPE would end the child by
    // signal instead of exit code 0.
    for (int i = 0; i < 20; ++i) {
        int sent = 0;
        if (Transport_Send(client, data, sizeof data, &sent)) continue;
        ++failures;
        const int error = Transport_GetLastError(client);
        if (error != WSAECONNRESET && error != WSAESHUTDOWN) std::exit(4);
    }
    std::exit(failures >= 2 ? 0 : 5);
}

TEST(TransportTcp, SendAfterThePeerResetFailsWithoutASignal) {
    // EXPECT_EXIT runs this in a child, so the SIGPIPE default stays out of the test process.
    EXPECT_EXIT(SendToAResetPeer(), ::testing::ExitedWithCode(0), "");
}

// --- Select sets -------------------------------------------------------------------------------

TEST(TransportSelect, TcpSetTakes64AndIgnoresFurtherAdds) {
    Owned listener(TRANSPORT_TYPE_NORMAL);
    // Backlog 128 holds all 65 connects. Each blocking connect is accepted at once, so every
    // client ends up fully connected.
    const int port = Listen(listener, 128);
    std::vector<Owned> clients, servers;
    for (int i = 0; i < SOCKET_SET_CAPACITY + 1; ++i) {
        clients.emplace_back(TRANSPORT_TYPE_NORMAL);
        Transport_Open(clients.back(), TRANSPORT_PROTOCOL_STREAM);
        ASSERT_EQ(Transport_Connect(clients.back(), kLoopback, port), 1);
        Transport* accepted = nullptr;
        ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
        servers.push_back(Owned::Adopt(accepted));
    }
    Select writable(TRANSPORT_TYPE_NORMAL);
    // The loop above makes SOCKET_SET_CAPACITY + 1 clients, and the 64 here and clients[63] below
    // assume that constant is 64.
    EXPECT_EQ(TransportSelect_GetCapacity(writable), 64);
    int added = 0;
    // Add returns 1 when the Transport is held and 0 when the set is full, so 65 attempts sum to
    // 64.
    for (const Owned& c : clients) added += TransportSelect_Add(writable, c);
    EXPECT_EQ(added, 64);
    // Every connection is writable, yet only the 64 held are polled and reported.
    int ready = 0;
    // A timeout of 0 polls once without blocking.
    ASSERT_EQ(TransportSelect_Wait(nullptr, writable, nullptr, nullptr, 0, &ready), 1);
    EXPECT_EQ(ready, 64);
    EXPECT_EQ(TransportSelect_IsSet(writable, clients.front()), 1);
    EXPECT_EQ(TransportSelect_IsSet(writable, clients[63]), 1);
    EXPECT_EQ(TransportSelect_IsSet(writable, clients.back()), 0);
    // After a clear the last one has room.
    ASSERT_EQ(TransportSelect_Clear(writable), 1);
    EXPECT_EQ(TransportSelect_Add(writable, clients.back()), 1);
}

// poll() has no limit on descriptor numbers, as a select set would.
TEST(TransportSelect, DescriptorsAbove1024) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The hard limit must allow 1300 descriptors; otherwise the test is skipped. Only the soft
    // limit is raised.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1300) GTEST_SKIP() << "descriptor limit " << saved.rlim_max;
    rlimit raised = saved;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1300) raised.rlim_cur = 1300;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> files;
    for (int i = 0; i < 1100; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        files.push_back(fd);
    }
    // dup returns the lowest free descriptor; above 1024 means every socket opened next also gets
    // a number past the usual fd_set bound.
    const int lowest = dup(0);
    close(lowest);
    ASSERT_GT(lowest, 1024);
    {
        Owned listener(TRANSPORT_TYPE_NORMAL);
        const int port = Listen(listener);
        Owned client(TRANSPORT_TYPE_NORMAL);
        Transport_Open(client, TRANSPORT_PROTOCOL_STREAM);
        Transport_SetBlocking(client, 0);
        ASSERT_EQ(Transport_Connect(client, kLoopback, port), 1);
        ASSERT_TRUE(WaitReady(listener, 0));
        Transport* accepted = nullptr;
        ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
        Owned server = Owned::Adopt(accepted);
        int sent = 0;
        ASSERT_EQ(Transport_Send(client, "far", 3, &sent), 1);

        Select readable(TRANSPORT_TYPE_NORMAL), writable(TRANSPORT_TYPE_NORMAL);
        TransportSelect_Add(readable, server);
        TransportSelect_Add(readable, client);
        TransportSelect_Add(writable, client);
        int ready = 0;
        ASSERT_EQ(TransportSelect_Wait(readable, writable, nullptr, nullptr, 2000, &ready), 1);
        // Two ready: the server can read "far" and the client can write. The client has nothing to
        // read, which the IsSet checks confirm per set.
        EXPECT_EQ(ready, 2);
        EXPECT_EQ(TransportSelect_IsSet(readable, server), 1);
        EXPECT_EQ(TransportSelect_IsSet(readable, client), 0);
        EXPECT_EQ(TransportSelect_IsSet(writable, client), 1);
        EXPECT_EQ(ReceiveSome(server, 3), "far");
    }
    // Closes the filler descriptors and restores the saved limits for the tests that follow.
    for (int fd : files) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// --- Kinds -------------------------------------------------------------------------------------

TEST(TransportKinds, UdtWithoutItsLibraryIsAClosedTransportThatFailsCleanly) {
    // A listening TCP Transport switched to UDT loses its socket: the port is free again.
    Owned t(TRANSPORT_TYPE_NORMAL);
    // Switching a listening TCP Transport to UDT with no UDT table returns 0 but still changes the
    // kind and drops the socket; the refused probe shows the port is free.
    const int port = Listen(t);
    EXPECT_EQ(Transport_SetType(t, TRANSPORT_TYPE_UDT), 0);
    EXPECT_EQ(Transport_GetType(t), TRANSPORT_TYPE_UDT);
    EXPECT_EQ(Name(t), "UDT");
    Owned probe(TRANSPORT_TYPE_NORMAL);
    Transport_Open(probe, TRANSPORT_PROTOCOL_STREAM);
    EXPECT_EQ(Transport_Connect(probe, kLoopback, port), 0);
    EXPECT_EQ(Transport_GetLastError(probe), WSAECONNREFUSED);

    // Captures the diagnostic output written while the open fails.
    testsupport::DiagnosticCapture log;
    EXPECT_EQ(Transport_Open(t, TRANSPORT_PROTOCOL_STREAM), 0);
    EXPECT_NE(log.text().find("++++ Unable to open transport: UDT transport not available\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(ErrorText(t), "UDT transport not available");
    EXPECT_EQ(Transport_GetLastError(t), SOCKET_ERROR_NO_SOCKET);

    // Every call: 0, nothing done, out-values cleared.
    IpAddress address = kLoopback;
    int value = -1;
    double receive = -1, send = -1;
    char buffer[32] = "x";
    // accepted and native start as non-null dummies, so the checks can tell whether each call
    // cleared them.
    Transport* accepted = reinterpret_cast<Transport*>(&value);
    TransportNative* native = reinterpret_cast<TransportNative*>(&value);
    struct Call {
        const char* name;
        std::function<int()> call;
        bool clearsValue;
    };
    // Each call must return 0. For Accept, FormatAddress and GetUDTSocket the added term turns the
    // sum nonzero when the out-value was left set.
    const Call calls[] = {
        {"IsOpen", [&] { return Transport_IsOpen(t); }, false},
        {"IsAccepted", [&] { return Transport_IsAccepted(t); }, false},
        {"Bind", [&] { return Transport_Bind(t, IP_ANY, 0); }, false},
        {"Connect", [&] { return Transport_Connect(t, kLoopback, port); }, false},
        {"PollConnect", [&] { return Transport_PollConnect(t, 0, &value); }, true},
        {"Listen", [&] { return Transport_Listen(t); }, false},
        {"Accept", [&] { return Transport_Accept(t, &accepted) + (accepted != nullptr); }, false},
        {"Send", [&] { return Transport_Send(t, "x", 1, &value); }, true},
        {"Receive", [&] { return Transport_Receive(t, buffer, sizeof buffer, &value); }, true},
        {"GetPeerAddress", [&] { return Transport_GetPeerAddress(t, &address, &value); }, true},
        {"GetLocalAddress", [&] { return Transport_GetLocalAddress(t, &address, &value); }, true},
        {"GetRemoteAddress", [&] { return Transport_GetRemoteAddress(t, &address, &value); }, true},
        {"FormatAddress", [&] { return Transport_FormatAddress(t, buffer, sizeof buffer) + (buffer[0] != 0); }, false},
        {"SetBlocking", [&] { return Transport_SetBlocking(t, 0); }, false},
        {"SetReuseAddress", [&] { return Transport_SetReuseAddress(t, 1); }, false},
        {"SetBacklog", [&] { return Transport_SetBacklog(t, 5); }, false},
        {"ResetStatistics", [&] { return Transport_ResetStatistics(t); }, false},
        {"GetAverageRates", [&] { return Transport_GetAverageRates(t, &receive, &send); }, false},
        {"GetPeakRates", [&] { return Transport_GetPeakRates(t, &receive, &send); }, false},
        {"GetCurrentRates", [&] { return Transport_GetCurrentRates(t, &receive, &send); }, false},
        {"SetRateLimits", [&] { return Transport_SetRateLimits(t, 1000, 1000); }, false},
        {"GetReceiveWait", [&] { return Transport_GetReceiveWait(t, &value); }, true},
        {"GetSendWait", [&] { return Transport_GetSendWait(t, &value); }, true},
        {"Close", [&] { return Transport_Close(t); }, false},
        {"GetUDTSocket", [&] { return Transport_GetUDTSocket(t, &native) + (native != nullptr); }, false},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // value is reset before each call, so clearing is checked call by call.
        value = -1;
        EXPECT_EQ(c.call(), 0);
        if (c.clearsValue) {
            EXPECT_EQ(value, 0);
        }
    }
    // The address and rate out-values are cleared to zero by the calls that take them.
    EXPECT_TRUE(address == IpAddress{});
    EXPECT_EQ(receive, 0);
    EXPECT_EQ(send, 0);
    EXPECT_EQ(Transport_IsOpen(t), 0);

    // A UDT select set: the capacity of its kind, no native set, nothing polled, no wait.
    Select udt(TRANSPORT_TYPE_UDT);
    EXPECT_EQ(TransportSelect_GetCapacity(udt), TRANSPORT_UDT_SELECT_CAPACITY);
    // A UDT set with no UDT table refuses to add, reports nothing set, and its wait returns 0 with
    // ready cleared.
    EXPECT_EQ(TransportSelect_Add(udt, t), 0);
    EXPECT_EQ(TransportSelect_IsSet(udt, t), 0);
    int ready = -1;
    EXPECT_EQ(TransportSelect_Wait(udt, nullptr, nullptr, nullptr, 0, &ready), 0);
    EXPECT_EQ(ready, 0);

    // And back: a working TCP socket again; setting the same kind keeps it.
    EXPECT_EQ(Transport_SetType(t, TRANSPORT_TYPE_NORMAL), 1);
    EXPECT_EQ(Name(t), "Normal");
    ASSERT_EQ(Transport_Open(t, TRANSPORT_PROTOCOL_STREAM), 1);
    EXPECT_EQ(Transport_SetType(t, TRANSPORT_TYPE_NORMAL), 1);
    EXPECT_EQ(Transport_IsOpen(t), 1);
}

// Each object's calls go to its own kind's table; an accepted connection keeps the listener's.
TEST(TransportKinds, CallsGoToTheTableOfTheKindAndAcceptKeepsIt) {
    // The fake stays registered for both passes of the loop below.
    FakeUdt fake;
    for (const int kind : {TRANSPORT_TYPE_NORMAL, TRANSPORT_TYPE_UDT}) {
        SCOPED_TRACE(kind);
        // A snapshot per kind; for Normal, unchanged totals show TCP calls never pass through the
        // UDT table.
        const UdtCalls before = gUdtCalls;
        {
            Owned listener(kind);
            const int port = Listen(listener);
            Owned client(kind);
            ASSERT_EQ(Transport_Open(client, TRANSPORT_PROTOCOL_STREAM), 1);
            ASSERT_EQ(Transport_Connect(client, kLoopback, port), 1);
            ASSERT_TRUE(WaitReady(listener, 0));
            Transport* accepted = nullptr;
            ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
            Owned server = Owned::Adopt(accepted);
            EXPECT_EQ(Transport_GetType(server), kind);
            EXPECT_EQ(Name(server), kind == TRANSPORT_TYPE_UDT ? "UDT" : "Normal");
            EXPECT_EQ(Transport_IsAccepted(server), 1);
            int sent = 0;
            ASSERT_EQ(Transport_Send(client, "kind", 4, &sent), 1);
            EXPECT_EQ(ReceiveSome(server, 4), "kind");
            TransportNative* native = nullptr;
            // Only a UDT Transport gives out a native handle.
            EXPECT_EQ(Transport_GetUDTSocket(server, &native), kind == TRANSPORT_TYPE_UDT ? 1 : 0);
            EXPECT_EQ(native != nullptr, kind == TRANSPORT_TYPE_UDT);
        }
        const UdtCalls& after = gUdtCalls;
        if (kind == TRANSPORT_TYPE_NORMAL) {
            EXPECT_EQ(after.Total(), before.Total());
            continue;
        }
        // The accepted Transport gets its native from accept, not create, yet all three are
        // destroyed at scope end. WaitReady creates one set per wait and waits on it once, so
        // waits equal creates.
        EXPECT_EQ(after.create - before.create, 2);    // listener, client
        EXPECT_EQ(after.open - before.open, 2);
        EXPECT_EQ(after.accept - before.accept, 1);
        EXPECT_EQ(after.send - before.send, 1);
        EXPECT_EQ(after.destroy - before.destroy, 3);  // and the accepted one
        EXPECT_GE(after.selectCreate - before.selectCreate, 2);
        EXPECT_EQ(after.selectWait - before.selectWait, after.selectCreate - before.selectCreate);
    }

    // A Transport keeps the table it was made with; new ones get the one in force.
    Transport* early = nullptr;
    // early is made while the fake is registered, before it is unregistered.
    Transport_Create(&early);
    ASSERT_EQ(Transport_SetType(early, TRANSPORT_TYPE_UDT), 1);
    Transport_RegisterUdt(nullptr);
    Owned late(TRANSPORT_TYPE_UDT);
    // late finds no UDT table and fails to open; early still opens and, when deleted, goes through
    // the fake's destroy, which also nulls the pointer.
    EXPECT_EQ(Transport_Open(late, TRANSPORT_PROTOCOL_STREAM), 0);
    EXPECT_EQ(Transport_Open(early, TRANSPORT_PROTOCOL_STREAM), 1);
    const int destroyed = gUdtCalls.destroy;
    Transport_Delete(&early);
    EXPECT_EQ(gUdtCalls.destroy, destroyed + 1);
    EXPECT_EQ(early, nullptr);
}

TEST(TransportKinds, NoKindYet) {
    Transport* t = nullptr;
    // A new Transport has kind None and no UDT socket until its type is set.
    ASSERT_EQ(Transport_Create(&t), 1);
    EXPECT_EQ(Transport_GetType(t), TRANSPORT_TYPE_NONE);
    EXPECT_EQ(Name(t), "None");
    TransportNative* native = nullptr;
    EXPECT_EQ(Transport_GetUDTSocket(t, &native), 0);
    Transport_Delete(&t);
    EXPECT_EQ(t, nullptr);
    // A second delete on the nulled pointer does nothing.
    Transport_Delete(&t);  // null: nothing
}

// --- Misuse ------------------------------------------------------------------------------------

TEST(TransportDeathTest, MixedKindsUnknownKindsAndUntypedObjectsStopTheProcess) {
    // EXPECT_DEATH runs each misuse in a child, and the report strings are regular expressions,
    // hence the escaped parentheses. The messages show 1 as Normal and 2 as UDT.
    struct Case {
        const char* name;
        std::function<void()> misuse;
        const char* report;
    } const cases[] = {
        {"UDT Transport added to a TCP set",
         [] {
             Owned udt(TRANSPORT_TYPE_UDT);
             Select tcp(TRANSPORT_TYPE_NORMAL);
             TransportSelect_Add(tcp, udt);
         },
         "Transport of type 2 \\(UDT\\) in a select set of type 1 \\(Normal\\)"},
        {"TCP Transport tested in a UDT set",
         [] {
             Owned tcp(TRANSPORT_TYPE_NORMAL);
             Select udt(TRANSPORT_TYPE_UDT);
             TransportSelect_IsSet(udt, tcp);
         },
         "Transport of type 1 \\(Normal\\) in a select set of type 2 \\(UDT\\)"},
        {"sets of two kinds in one wait",
         [] {
             Select tcp(TRANSPORT_TYPE_NORMAL), udt(TRANSPORT_TYPE_UDT);
             int ready = 0;
             TransportSelect_Wait(tcp, udt, nullptr, nullptr, 0, &ready);
         },
         "Select sets of types 1 \\(Normal\\) and 2 \\(UDT\\) in one wait"},
        {"wait without a set",
         [] {
             int ready = 0;
             TransportSelect_Wait(nullptr, nullptr, nullptr, nullptr, 0, &ready);
         },
         "Transport wait without a select set"},
        {"unknown kind",
         [] {
             Owned t;
             // 3 is not a kind, so setting it stops the process.
             Transport_SetType(t, 3);
         },
         "Unknown transport type 3"},
        {"unknown set kind",
         [] {
             TransportSelect* s = nullptr;
             TransportSelect_Create(&s);
             // 0 is refused as a set kind.
             TransportSelect_SetType(s, 0);
         },
         "Unknown transport type 0"},
        {"untyped Transport",
         [] {
             Owned t;
             Transport_Open(t, TRANSPORT_PROTOCOL_STREAM);
         },
         "Transport used before its type was set"},
        {"incomplete UDT table",
         [] {
             // static, so the table outlives the lambda; registering it with pollConnect cleared
             // stops the process.
             static TransportOperations partial = *Transport_GetOperations(TRANSPORT_TYPE_NORMAL);
             partial.pollConnect = nullptr;
             Transport_RegisterUdt(&partial);
         },
         "UDT transport table without entry 35"},
        {"a select set passed as a Transport",
         [] {
             Select tcp(TRANSPORT_TYPE_NORMAL);
             // A select set passed where a Transport is expected is caught by the class check on
             // the object.
             Transport_IsOpen(reinterpret_cast<Transport*>(static_cast<TransportSelect*>(tcp)));
         },
         "Class mismatch .*TransportSelectStruct != .*BASE.trnsport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.report);
    }
}

}  // namespace
