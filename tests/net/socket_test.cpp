/*
 * Tests the socket layer on loopback: error codes and their texts, address parsing and name
 * look-up, opening and closing, TCP and UDP traffic, waiting on socket sets, traffic counters and
 * the adapter listing. Sock, Set and Pair own their objects and delete them at scope end, and Pair
 * builds a connected client and accepted server through a listener. LogCapture routes diagnostic
 * output into gLog, FakeTime swaps the clock the traffic counters read, and ShortageSend stands in
 * for the send call. The global Environment calls Socket_Startup before every test and
 * Socket_Cleanup after all of them.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "platform/net_linux.h"
#include "runtime/core.h"

namespace {

const IpAddress kLoopback = {{127, 0, 0, 1}};

// Shared by every LogCapture, so only one should live at a time; its constructor clears the text
// gathered before.
std::string gLog;
void Capture(const char* text) { gLog += text; }

// Diagnostic lines written while the object lives.
struct LogCapture {
    LogCapture() {
        gLog.clear();
        Debug_SetOutputHook(Capture);
        Debug_SetOptions(nullptr, LOG_EXTERNAL);
    }
    // Turns diagnostic output off and removes the hook, so later tests write nothing into gLog.
    ~LogCapture() {
        Debug_SetOptions(nullptr, 0);
        Debug_SetOutputHook(nullptr);
    }
    bool Has(const std::string& line) const { return gLog.find(line) != std::string::npos; }
};

// A socket deleted at the end of the scope.
struct Sock {
    // Non-copyable so each socket is deleted exactly once; the Socket* conversion lets a Sock be
    // passed straight to the Socket_ calls.
    Socket* s = nullptr;
    Sock() { Socket_Create(&s); }
    explicit Sock(Socket* adopted) : s(adopted) {}
    ~Sock() { Socket_Delete(&s); }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    operator Socket*() const { return s; }
};

struct Set {
    SocketSet* s = nullptr;
    Set() { SocketSet_Create(&s); }
    ~Set() { SocketSet_Delete(&s); }
    operator SocketSet*() const { return s; }
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void.
int LocalPort(Socket* s) {
    IpAddress address;
    int port = 0;
    EXPECT_EQ(Socket_GetLocalAddress(s, &address, &port), 1);
    return port;
}

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
int Listen(Socket* listener, int backlog = 5) {
    // The backlog is set before Listen so it is the one the listen call uses; binding port 0 lets
    // the kernel pick, and LocalPort reads back its choice.
    EXPECT_EQ(Socket_Open(listener, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetBacklog(listener, backlog);
    EXPECT_EQ(Socket_Bind(listener, kLoopback, 0), 1);
    EXPECT_EQ(Socket_Listen(listener), 1);
    return LocalPort(listener);
}

// A port on 127.0.0.1 that nobody listens on (bound, then released).
int ClosedPort() {
    // The probe is deleted when the function returns, so the port is bound by nobody by the time a
    // test uses it.
    Sock probe;
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_Bind(probe, kLoopback, 0);
    return LocalPort(probe);
}

// A connected pair over loopback: client (outgoing) and server (accepted).
struct Pair {
    Sock listener;
    Sock client;
    Socket* server = nullptr;
    Pair() {
        const int port = Listen(listener);
        EXPECT_EQ(Socket_Open(client, SOCKET_PROTOCOL_TCP), 1);
        // The client gets its time-outs before Connect so a blocking connect is bounded; the
        // listener gets a 5000 ms accept time-out so Accept waits for the client's connection.
        Socket_SetTimeouts(client, 5000, 5000, 0);
        EXPECT_EQ(Socket_Connect(client, kLoopback, port), 1);
        Socket_SetTimeouts(listener, 5000, 5000, 5000);
        EXPECT_EQ(Socket_Accept(listener, &server), 1);
        Socket_SetTimeouts(server, 5000, 5000, 0);
    }
    // Only the accepted server is deleted here; listener and client are Sock members and delete
    // themselves.
    ~Pair() { Socket_Delete(&server); }
};

// A settable clock for the traffic counters.
double gNow = 1000.0;
double FakeClock() { return gNow; }
// Sets gNow before installing the clock, so the first reading is start; the destructor installs
// nullptr to restore the clock in normal use.
struct FakeTime {
    explicit FakeTime(double start) {
        gNow = start;
        Socket_SetClock(FakeClock);
    }
    ~FakeTime() { Socket_SetClock(nullptr); }
};

class Environment : public ::testing::Environment {
public:
    void SetUp() override { Socket_Startup(); }
    void TearDown() override { Socket_Cleanup(); }
};
// gtest takes ownership of the Environment and runs SetUp before the first test and TearDown after
// the last.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// --- Errors ----------------------------------------------------------------------------------

TEST(SocketErrors, EveryRowOfTheTextTable) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "No Error"}, {10013, "Permission denied"}, {10048, "Address already in use"},
        {10049, "Cannot assign requested address"}, {10047, "Address family not supported by protocol family"},
        {10037, "Operation already in progress"}, {10009, "Bad file number"}, {10103, "Cancelled"},
        {10053, "Software caused connection abort"}, {10061, "Connection refused"},
        {10054, "Connection reset by peer"}, {10039, "Destination address required"},
        {10101, "Graceful shutdown in progress"}, {10069, "Disk quota"}, {10014, "Bad address"},
        {10064, "Host is down"}, {10065, "No route to host"}, {10036, "Operation now in progress"},
        {10004, "Interrupted function call"}, {10022, "Invalid argument"}, {10104, "Invalid proctable"},
        {10105, "Invalid provider"}, {10056, "Socket is already connected"}, {10062, "Loop"},
        {10024, "Too many open files"}, {10040, "Message too long"}, {10063, "Name too long"},
        {10050, "Network is down"}, {10052, "Network dropped connection on reset"},
        {10051, "Network is unreachable"}, {10055, "No buffer space available"}, {10102, "No more"},
        {10042, "Bad protocol option"}, {10057, "Socket is not connected"}, {10066, "Directory not empty"},
        {10038, "Socket operation on non-socket"}, {10045, "Operation not supported"},
        {10046, "Protocol family not supported"}, {10067, "Too many processes"}, {10043, "Protocol not supported"},
        {10041, "Protocol wrong type for socket"}, {10106, "Provider failed to init"}, {10112, "Refused"},
        {10071, "Remote"}, {10058, "Cannot send after socket shutdown"}, {10044, "Socket type not supported"},
        {10070, "Stale"}, {10060, "Connection timed out"}, {10059, "Too many references"},
        {10068, "Too many users"}, {10035, "Resource temporarily unavailable"}, {11001, "Host not found"},
        {10093, "Successful WSAStartup not yet performed"},
        {11004, "Valid name, no data record of requested type"}, {11003, "This is a non-recoverable error"},
        {10108, "Service not found"}, {10107, "Network subsystem call failed"},
        {10091, "Network subsystem is unavailable"}, {11002, "Non-authoritative host not found"},
        {10109, "Type not found"}, {10092, "WINSOCK.DLL version out of range"}, {10111, "Cancelled"},
        {10110, "No more"}, {1460, "Timeout"},
    };
    // 64 rows; the count guards against a row being dropped from the table without anyone
    // noticing.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 64u);
    for (const auto& row : rows) EXPECT_STREQ(Socket_ErrorText(row.code), row.text) << row.code;

    LogCapture log;
    EXPECT_STREQ(Socket_ErrorText(4242), "Unknown error code");
    // An unknown code returns fixed text and logs the code in decimal and hex: 4242 is 0x1092,
    // padded to eight digits.
    EXPECT_TRUE(log.Has("\nUnknown (4242) (0x00001092)\n")) << gLog;
}

TEST(SocketErrors, ErrnoAndResolverCodesMapToTheWinsockNumbers) {
    const struct {
        int error;
        int code;
    } rows[] = {
        {0, 0}, {EAGAIN, 10035}, {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {EALREADY, 10037},
        {ENOTSOCK, 10038}, {EMSGSIZE, 10040}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {ENOBUFS, 10055},
        {EISCONN, 10056}, {ENOTCONN, 10057}, {EPIPE, 10058}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065}, {EMFILE, 10024}, {EINVAL, 10022}, {EACCES, 10013},
    };
    for (const auto& row : rows) EXPECT_EQ(Socket_ErrorFromErrno(row.error), row.code) << row.error;
    // An errno without its own row is offset by SOCKET_ERROR_ERRNO_BASE, so EIO stays
    // distinguishable from every mapped code.
    EXPECT_EQ(Socket_ErrorFromErrno(EIO), SOCKET_ERROR_ERRNO_BASE + EIO);

    EXPECT_EQ(Socket_ErrorFromResolver(EAI_NONAME), 11001);
    EXPECT_EQ(Socket_ErrorFromResolver(EAI_AGAIN), 11002);
    EXPECT_EQ(Socket_ErrorFromResolver(EAI_FAIL), 11003);
    EXPECT_EQ(Socket_ErrorFromResolver(EAI_NODATA), 11004);
}

// --- Addresses and names ---------------------------------------------------------------------

TEST(SocketAddress, NumbersTextsAndSentinels) {
    const IpAddress a = Socket_MakeAddress(10, 1, 2, 3);
    EXPECT_EQ(Socket_AddressToNumber(a), 0x0A010203u);
    EXPECT_TRUE(Socket_AddressEqual(Socket_AddressFromNumber(0x0A010203u), a));
    EXPECT_FALSE(Socket_AddressEqual(IP_NONE, IP_BROADCAST));
    EXPECT_EQ(Socket_NetworkToHost16(Socket_HostToNetwork16(0x1234)), 0x1234);
    EXPECT_EQ(Socket_NetworkToHost32(Socket_HostToNetwork32(0x12345678u)), 0x12345678u);

    char text[SOCKET_ADDRESS_TEXT];
    // The longest text an address can have, 21 characters plus the terminator, must fit in
    // SOCKET_ADDRESS_TEXT.
    ASSERT_EQ(Socket_FormatAddress(Socket_MakeAddress(255, 255, 255, 255), 65535, text, sizeof text), 1);
    EXPECT_STREQ(text, "255.255.255.255:65535");

    const struct {
        const char* text;
        int ok;
        IpAddress address;
    } parses[] = {
        {"10.1.2.3", 1, {{10, 1, 2, 3}}},  {"255.255.255.255", 1, {{255, 255, 255, 255}}},
        {"300.1.1.1", 0, {{0, 0, 0, 0}}},  {"10.1.2", 0, {{0, 0, 0, 0}}},
        {"1.2.3.4.5", 0, {{0, 0, 0, 0}}},  {"a.b.c.d", 0, {{0, 0, 0, 0}}},
        {"1..2.3", 0, {{0, 0, 0, 0}}},     {"", 0, {{0, 0, 0, 0}}},
    };
    for (const auto& p : parses) {
        IpAddress out;
        EXPECT_EQ(Socket_ParseAddress(p.text, &out), p.ok) << p.text;
        // Only a successful parse is compared; a failed one leaves out unchecked.
        if (p.ok) {
            EXPECT_TRUE(out == p.address) << p.text;
        }
    }
}

TEST(SocketNames, DottedQuadsNamesAndNumericForms) {
    HostRecord record;
    ASSERT_EQ(Socket_ResolveHost(&record, "10.1.2.3"), 1);
    EXPECT_STREQ(record.name, "10.1.2.3");
    EXPECT_TRUE(record.address == Socket_MakeAddress(10, 1, 2, 3));

    // A name from the hosts file; no query leaves the machine.
    ASSERT_EQ(Socket_ResolveHost(&record, "localhost"), 1);
    EXPECT_TRUE(record.address == kLoopback);
    EXPECT_STRNE(record.name, "");

    // Numeric forms are read as numbers, never asked of a name server.
    int error = 0;
    ASSERT_EQ(Socket_LookupHost(&record, "10.1.2", &error), 1);
    // In the three-part form the last number fills the low 16 bits, so 2 lands as bytes 0 and 2:
    // 10.1.0.2.
    EXPECT_TRUE(record.address == Socket_MakeAddress(10, 1, 0, 2));
    EXPECT_EQ(Socket_LookupHost(&record, "300.1.1.1", &error), 0);
    EXPECT_EQ(error, WSAHOST_NOT_FOUND);
    // A failed numeric look-up reports WSAHOST_NOT_FOUND and leaves the address zeroed.
    EXPECT_TRUE(record.address == Socket_MakeAddress(0, 0, 0, 0));

    // Names that cannot be hosts are refused without a look-up.
    const std::string tooLong(HOST_NAME_ROOM, 'a');
    for (const char* bad : {"", "a b", "host\r\n", "user@host", tooLong.c_str()}) {
        EXPECT_EQ(Socket_LookupHost(&record, bad, &error), 0) << bad;
        EXPECT_EQ(error, WSAHOST_NOT_FOUND);
    }
}

TEST(SocketNames, UrlHostAndPort) {
    HostRecord record;
    ASSERT_EQ(Socket_ResolveUrlHost(&record, "http://127.0.0.1:6881/announce"), 1);
    EXPECT_TRUE(record.address == kLoopback);
    EXPECT_EQ(record.port, 6881);
    // User and password are removed from the name, and with no port given the port becomes 80.
    ASSERT_EQ(Socket_ResolveUrlHost(&record, "http://user:pw@127.0.0.1/x"), 1);
    EXPECT_EQ(record.port, 80);
    EXPECT_STREQ(record.name, "127.0.0.1");
    // A bracketed IPv6 host, a port above 65535 and an empty host are all refused.
    EXPECT_EQ(Socket_ResolveUrlHost(&record, "http://[::1]:80/"), 0);
    EXPECT_EQ(Socket_ResolveUrlHost(&record, "http://127.0.0.1:99999/"), 0);
    EXPECT_EQ(Socket_ResolveUrlHost(&record, "http:///x"), 0);
}

// --- Object life -----------------------------------------------------------------------------

TEST(SocketLife, OpenTwiceUnknownKindsAndClosedSockets) {
    // A freshly created socket reports protocol 0 until it is opened.
    Sock s;
    int kind = -1;
    Socket_GetProtocol(s, &kind);
    EXPECT_EQ(kind, 0);
    char buffer[8];
    int n = -1;
    // Closed: 0 without touching the error.
    EXPECT_EQ(Socket_Receive(s, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Socket_GetLastError(s), 0);
    EXPECT_EQ(Socket_Close(s), 1);

    LogCapture log;
    // The mode set on a closed socket does not carry over: Open puts it back to blocking, as the
    // check below shows.
    Socket_SetBlocking(s, 0);
    ASSERT_EQ(Socket_Open(s, SOCKET_PROTOCOL_UDP), 1);
    int mode = -1;
    Socket_GetBlocking(s, &mode);
    EXPECT_EQ(mode, 1);  // Open makes it blocking
    Socket_GetProtocol(s, &kind);
    EXPECT_EQ(kind, SOCKET_PROTOCOL_UDP);
    // Opening an open socket fails and logs; it must be closed first.
    EXPECT_EQ(Socket_Open(s, SOCKET_PROTOCOL_TCP), 0);
    EXPECT_TRUE(log.Has("Socket must be closed first!\n"));
    EXPECT_EQ(Socket_Close(s), 1);
    EXPECT_EQ(Socket_IsOpen(s), 0);
    EXPECT_EQ(Socket_Open(s, 3), 0);
    EXPECT_TRUE(log.Has("Unknown socket protocol '3'\n"));
    // A failed open leaves the protocol at 0.
    Socket_GetProtocol(s, &kind);
    EXPECT_EQ(kind, 0);
    ASSERT_EQ(Socket_Open(s, SOCKET_PROTOCOL_DATAGRAM), 1);  // reopened after a close

    // The descriptor follows the mode, and setting the mode in force makes no OS call.
    const int fd = Socket_GetDescriptor(s);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(Socket_SetBlocking(s, 0), 1);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // O_NONBLOCK is cleared behind the wrapper's back; the next call then leaves it cleared, which
    // shows the wrapper compares with its own stored mode and skips the OS call when they match.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ASSERT_EQ(Socket_SetBlocking(s, 0), 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketLife, BindErrorsAndTheAnySentinel) {
    Sock a, b;
    ASSERT_EQ(Socket_Open(a, SOCKET_PROTOCOL_TCP), 1);
    ASSERT_EQ(Socket_Bind(a, IP_ANY, 0), 1);
    IpAddress bound;
    int port = 0;
    ASSERT_EQ(Socket_GetLocalAddress(a, &bound, &port), 1);
    EXPECT_TRUE(bound == Socket_MakeAddress(0, 0, 0, 0));  // all interfaces
    IpAddress stored;
    int storedPort = -1;
    Socket_GetRemoteAddress(a, &stored, &storedPort);
    EXPECT_TRUE(stored == IP_ANY);
    ASSERT_EQ(Socket_Listen(a), 1);

    ASSERT_EQ(Socket_Open(b, SOCKET_PROTOCOL_TCP), 1);
    // a listens on all interfaces at port, so binding b to the same port on loopback collides.
    EXPECT_EQ(Socket_Bind(b, kLoopback, port), 0);
    EXPECT_EQ(Socket_GetLastError(b), WSAEADDRINUSE);
    EXPECT_STREQ(Socket_GetLastErrorText(b), "Address already in use");
    // Reachable through loopback.
    Socket_SetTimeouts(b, 2000, 2000, 0);
    EXPECT_EQ(Socket_Connect(b, kLoopback, port), 1);
}

// --- TCP -------------------------------------------------------------------------------------

TEST(SocketTcp, NonBlockingConnectAcceptAndExchange) {
    Sock listener;
    const int port = Listen(listener);
    Sock client;
    ASSERT_EQ(Socket_Open(client, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetBlocking(client, 0);
    // A non-blocking connect returns 1 while the connection is still in progress; PollConnect then
    // waits up to 2000 ms and reports the outcome in connected.
    ASSERT_EQ(Socket_Connect(client, kLoopback, port), 1);
    int connected = 0;
    ASSERT_EQ(Socket_PollConnect(client, 2000, &connected), 1);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(Socket_IsConnected(client), 0);  // an outgoing connect does not set it

    Socket_SetTimeouts(listener, 1000, 1000, 2000);
    Socket* accepted = nullptr;
    ASSERT_EQ(Socket_Accept(listener, &accepted), 1);
    Sock server(accepted);
    // An accepted socket is marked connected, is TCP and starts in blocking mode, whatever the
    // listener's mode.
    EXPECT_EQ(Socket_IsConnected(server), 1);
    int kind = 0, mode = -1;
    Socket_GetProtocol(server, &kind);
    Socket_GetBlocking(server, &mode);
    EXPECT_EQ(kind, SOCKET_PROTOCOL_TCP);
    EXPECT_EQ(mode, 1);
    IpAddress peer;
    int peerPort = 0;
    Socket_GetRemoteAddress(server, &peer, &peerPort);
    EXPECT_TRUE(peer == kLoopback);
    EXPECT_EQ(peerPort, LocalPort(client));
    char text[SOCKET_ADDRESS_TEXT];
    Socket_FormatRemoteAddress(client, text, sizeof text);
    // The client's remote address is the listener's, so its port is the listening port.
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port));

    int sent = 0, received = 0;
    ASSERT_EQ(Socket_Send(client, "hello", 5, &sent), 1);
    EXPECT_EQ(sent, 5);
    char buffer[16] = {};
    Socket_SetTimeouts(server, 2000, 2000, 0);
    ASSERT_EQ(Socket_Receive(server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "hello");
    // Non-blocking and nothing there: 1 with 0 bytes.
    ASSERT_EQ(Socket_Receive(client, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Socket_GetLastError(client), 0);
}

TEST(SocketTcp, RefusedConnectIsAFailureInBothModes) {
    const int port = ClosedPort();
    Sock nonBlocking;
    ASSERT_EQ(Socket_Open(nonBlocking, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetBlocking(nonBlocking, 0);
    int connected = -1;
    // On loopback the refusal can come at once, making Connect return 0, or after it, through
    // PollConnect; either way the error must be WSAECONNREFUSED.
    if (Socket_Connect(nonBlocking, kLoopback, port)) {
        // Writable, yet failed: the outcome comes from SO_ERROR.
        EXPECT_EQ(Socket_PollConnect(nonBlocking, 2000, &connected), 0);
        EXPECT_EQ(connected, 0);
    }
    EXPECT_EQ(Socket_GetLastError(nonBlocking), WSAECONNREFUSED);
    EXPECT_STREQ(Socket_GetLastErrorText(nonBlocking), "Connection refused");

    Sock blocking;
    ASSERT_EQ(Socket_Open(blocking, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetTimeouts(blocking, 2000, 2000, 0);
    EXPECT_EQ(Socket_Connect(blocking, kLoopback, port), 0);
    EXPECT_EQ(Socket_GetLastError(blocking), WSAECONNREFUSED);
}

TEST(SocketTcp, ConnectTimeoutWhenTheListenerQueueIsFull) {
    // A listener that never accepts and whose queue is full drops further SYNs.
    Sock listener;
    // Backlog 1 and four non-blocking fillers, given 100 ms to be queued, so the late connection
    // finds the queue full and gets no answer.
    const int port = Listen(listener, 1);
    std::vector<Socket*> fillers;
    for (int i = 0; i < 4; ++i) {
        Socket* f = nullptr;
        Socket_Create(&f);
        Socket_Open(f, SOCKET_PROTOCOL_TCP);
        Socket_SetBlocking(f, 0);
        Socket_Connect(f, kLoopback, port);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Sock late;
    ASSERT_EQ(Socket_Open(late, SOCKET_PROTOCOL_TCP), 1);
    Socket_SetTimeouts(late, 300, 300, 0);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // With 300 ms time-outs the blocking connect gives up with SOCKET_ERROR_TIMEOUT and logs the
    // time-out it used; elapsed time must lie between 0.25 s and 3 s.
    EXPECT_EQ(Socket_Connect(late, kLoopback, port), 0);
    const double seconds = SecondsSince(start);
    EXPECT_EQ(Socket_GetLastError(late), SOCKET_ERROR_TIMEOUT);
    EXPECT_STREQ(Socket_GetLastErrorText(late), "Timeout");
    EXPECT_TRUE(log.Has("Socket connect timeout (300)\n")) << gLog;
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
    for (Socket* f : fillers) Socket_Delete(&f);
}

TEST(SocketTcp, ReadTimeoutPeerCloseAndAcceptLimits) {
    Pair pair;
    Socket_SetTimeouts(pair.server, 200, 200, 0);
    char buffer[64];
    int received = -1;
    {
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        // No data arrives, so Receive waits its 200 ms read time-out, then fails with
        // SOCKET_ERROR_TIMEOUT.
        EXPECT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 0);
        EXPECT_GE(SecondsSince(start), 0.15);
        EXPECT_EQ(Socket_GetLastError(pair.server), SOCKET_ERROR_TIMEOUT);
        EXPECT_TRUE(log.Has("Socket Read timeout (200)\n")) << gLog;
        // A changed time-out is the one in force; 0 is a single try.
        Socket_SetTimeouts(pair.server, 1, 200, 0);
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 0);
        EXPECT_LT(SecondsSince(start), 0.15);
        Socket_SetTimeouts(pair.server, 0, 200, 0);
        EXPECT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 0);
        EXPECT_EQ(Socket_GetLastError(pair.server), SOCKET_ERROR_TIMEOUT);
        EXPECT_TRUE(log.Has("Socket Read timeout (0)\n")) << gLog;
    }
    // The peer's orderly close: 0 with the error 0.
    Socket_Close(pair.client);
    // An orderly close returns 0 with error 0, which tells it apart from a time-out, where the
    // error is SOCKET_ERROR_TIMEOUT.
    EXPECT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Socket_GetLastError(pair.server), 0);

    // Accept: non-blocking tries once, blocking waits up to the accept time-out.
    Socket* none = nullptr;
    Socket_SetBlocking(pair.listener, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Accept(pair.listener, &none), 0);
    EXPECT_EQ(Socket_GetLastError(pair.listener), WSAEWOULDBLOCK);
    EXPECT_LT(SecondsSince(start), 0.5);
    Socket_SetBlocking(pair.listener, 1);
    // The third time-out is the accept time-out; 200 ms with no client pending ends in
    // SOCKET_ERROR_TIMEOUT and leaves none null.
    Socket_SetTimeouts(pair.listener, 0, 0, 200);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Accept(pair.listener, &none), 0);
    EXPECT_EQ(Socket_GetLastError(pair.listener), SOCKET_ERROR_TIMEOUT);
    EXPECT_GE(SecondsSince(start), 0.15);
    EXPECT_EQ(none, nullptr);
}

TEST(SocketTcp, SendToAResetPeerIsAnErrorNotASignal) {
    Pair pair;
    // Make the peer answer with RST.
    struct linger hard = {1, 0};
    // Linger on with a time of 0 makes close send RST instead of FIN; the 50 ms sleep lets the
    // reset reach the client.
    setsockopt(Socket_GetDescriptor(pair.server), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Socket_Close(pair.server);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // With the default action restored, a SIGPIPE would end this test program.
    struct sigaction saved, byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    // The saved action is put back after the loop, so the rest of the program keeps whatever
    // SIGPIPE handling it had.
    sigaction(SIGPIPE, &byDefault, &saved);
    char data[4096] = {};
    // The first failure reports the reset; the sends after it meet a broken pipe.
    int failures = 0;
    // Twenty 4 KiB sends: the first failure sees the reset, later ones see WSAESHUTDOWN, and at
    // least two must fail.
    for (int i = 0; i < 20; ++i) {
        int sent = 0;
        if (!Socket_Send(pair.client, data, sizeof data, &sent)) {
            ++failures;
            const int error = Socket_GetLastError(pair.client);
            EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
        }
    }
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_GE(failures, 2);
}

TEST(SocketTcp, LargeTransferArrivesWholeAndCounted) {
    Pair pair;
    // 64 MiB in 256 KiB chunks, 256 sends. Each byte is ((position * 131) >> 7) cut to 8 bits, and
    // the receiver recomputes it from its running total to find any loss, duplication or
    // reordering.
    constexpr int kTotal = 64 << 20;
    std::thread sender([&] {
        std::vector<unsigned char> chunk(256 << 10);
        int offset = 0;
        while (offset < kTotal) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>((offset + i) * 131 >> 7);
            int sent = 0;
            if (!Socket_Send(pair.client, chunk.data(), static_cast<int>(chunk.size()), &sent)) break;
            // An ASSERT inside the lambda returns from the lambda only; the receiving loop then
            // ends when the shutdown below closes the stream.
            ASSERT_EQ(sent, static_cast<int>(chunk.size()));  // blocking mode sends it all
            offset += sent;
        }
        // Shutting down the client's sending side gives the server an orderly end, so Receive
        // returns 0 with error 0 and the loop stops.
        Socket_Shutdown(pair.client);
    });
    std::vector<unsigned char> buffer(1 << 16);
    int64_t total = 0;
    bool intact = true;
    while (true) {
        int received = 0;
        if (!Socket_Receive(pair.server, buffer.data(), static_cast<int>(buffer.size()), &received)) break;
        for (int i = 0; i < received && intact; ++i) {
            intact = buffer[static_cast<size_t>(i)] == static_cast<unsigned char>((total + i) * 131 >> 7);
        }
        total += received;
    }
    sender.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(Socket_GetLastError(pair.server), 0);
    uint64_t in = 0, out = 0;
    // Each side's counter must equal the bytes moved, with no more and no less.
    Socket_GetTotals(pair.server, &in, nullptr);
    Socket_GetTotals(pair.client, nullptr, &out);
    EXPECT_EQ(in, static_cast<uint64_t>(kTotal));
    EXPECT_EQ(out, static_cast<uint64_t>(kTotal));
}

TEST(SocketTcp, BlockingSendToAPeerThatNeverReadsTimesOut) {
    Pair pair;
    // A 64 KiB send buffer and a peer that never reads: of 32 MiB only part can go before the send
    // stalls and the 300 ms time-out ends it.
    Socket_SetSendBufferSize(pair.client, 64 << 10);
    Socket_SetTimeouts(pair.client, 300, 300, 0);
    std::vector<char> data(32 << 20);
    int sent = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Send(pair.client, data.data(), static_cast<int>(data.size()), &sent), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(Socket_GetLastError(pair.client), SOCKET_ERROR_TIMEOUT);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    uint64_t out = 0;
    Socket_GetTotals(pair.client, nullptr, &out);
    // sent and the outgoing counter both hold the bytes really handed to the kernel, not the size
    // asked for.
    EXPECT_EQ(out, static_cast<uint64_t>(sent)) << "*sent is what went out";
    // Non-blocking: a full buffer is 1 with 0 bytes.
    Socket_SetBlocking(pair.client, 0);
    // Now non-blocking, a full buffer makes Send succeed with 0 bytes and no error.
    EXPECT_EQ(Socket_Send(pair.client, data.data(), 1024, &sent), 1);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(Socket_GetLastError(pair.client), 0);
}

// A kernel that takes part of the data and then answers ENOBUFS (for a while or for good),
// played by a send call that takes at most `chunk` bytes a call.
struct ShortageScript {
    // Largest number of bytes one call takes.
    int chunk = 0;
    long shortageAt = 0;   // bytes taken before the shortage starts
    int shortageCalls = 0; // ENOBUFS answers before it ends (-1: never ends)
    // Bytes taken so far, and ENOBUFS answers given so far.
    long taken = 0;
    int refusals = 0;
} gShortage;

long ShortageSend(int fd, const void* data, unsigned long length, int flags) {
    ShortageScript& k = gShortage;
    // Once shortageAt bytes are taken, each call fails with ENOBUFS until shortageCalls refusals
    // have been given, or on every call when shortageCalls is -1.
    if (k.taken >= k.shortageAt && (k.shortageCalls < 0 || k.refusals < k.shortageCalls)) {
        ++k.refusals;
        errno = ENOBUFS;
        return -1;
    }
    unsigned long n = length < static_cast<unsigned long>(k.chunk) ? length : static_cast<unsigned long>(k.chunk);
    // A call that would cross shortageAt is cut to end at it: with chunk 1000 and shortageAt 3000
    // the first three calls take 1000 each and the fourth is refused.
    if (k.taken < k.shortageAt && k.taken + static_cast<long>(n) > k.shortageAt)
        n = static_cast<unsigned long>(k.shortageAt - k.taken);
    // Only the bytes the real send accepted are counted, so taken always matches what the peer can
    // read.
    const ssize_t r = ::send(fd, data, n, flags);
    if (r > 0) k.taken += r;
    return r;
}

TEST(SocketTcp, BlockingSendIsAllOrAnErrorAndSentIsTheTruth) {
    struct Case {
        const char* name;
        int blocking;
        int readTimeoutMs;
        int shortageCalls;
        int result;
        int error;
        int sent;  // of 10000
    };
    // With chunk 1000 and the shortage at 3000: blocking rides out five refusals and sends all
    // 10000; an endless shortage stops blocking sends at 3000, after the read time-out or after
    // one try when it is 0; non-blocking makes one call and reports 1000 with success.
    const Case cases[] = {
        {"blocking rides out a passing shortage", 1, 2000, 5, 1, 0, 10000},
        {"blocking gives up after the read time-out", 1, 200, -1, 0, WSAENOBUFS, 3000},
        {"blocking with a read time-out of 0 tries once", 1, 0, -1, 0, WSAENOBUFS, 3000},
        {"non-blocking makes one call and tells what went out", 0, 2000, -1, 1, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Socket_SetTimeouts(pair.client, c.readTimeoutMs, 5000, 0);
        Socket_SetBlocking(pair.client, c.blocking);
        // The script is reset for each case, and the hook is installed only after Pair is built,
        // so connecting uses the normal send path.
        gShortage = ShortageScript{};
        gShortage.chunk = 1000;
        gShortage.shortageAt = 3000;
        gShortage.shortageCalls = c.shortageCalls;
        Socket_SetSendCall(ShortageSend);
        std::vector<char> data(10000, 'x');
        int sent = -1;
        const auto start = std::chrono::steady_clock::now();
        const int result = Socket_Send(pair.client, data.data(), static_cast<int>(data.size()), &sent);
        const double elapsed = SecondsSince(start);
        // The hook is removed at once, so the receive loop and the deletion of Pair do not meet
        // the script.
        Socket_SetSendCall(nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Socket_GetLastError(pair.client), c.error);
        EXPECT_EQ(sent, c.sent);
        uint64_t out = 0;
        Socket_GetTotals(pair.client, nullptr, &out);
        EXPECT_EQ(out, static_cast<uint64_t>(c.sent));
        // A failing blocking case must have waited close to its read time-out: 0.9 of it, at least
        // 0.18 s for 200 ms.
        if (c.error && c.readTimeoutMs > 0) {
            EXPECT_GE(elapsed, c.readTimeoutMs / 1000.0 * 0.9);
        }
        EXPECT_LT(elapsed, 3.0);
        // The peer gets exactly the bytes reported.
        Socket_SetTimeouts(pair.server, 200, 200, 0);
        std::vector<char> buffer(20000);
        int total = 0, received = 0;
        // Reads until the 200 ms read time-out ends the loop, and the total must match what Send
        // reported.
        while (Socket_Receive(pair.server, buffer.data(), static_cast<int>(buffer.size()), &received) && received > 0)
            total += received;
        EXPECT_EQ(total, c.sent);
    }
}

// --- UDP -------------------------------------------------------------------------------------

TEST(SocketUdp, DatagramsSendersAndTimeouts) {
    Sock a, b;
    ASSERT_EQ(Socket_Open(a, SOCKET_PROTOCOL_UDP), 1);
    ASSERT_EQ(Socket_Open(b, SOCKET_PROTOCOL_UDP), 1);
    ASSERT_EQ(Socket_Bind(a, kLoopback, 0), 1);
    ASSERT_EQ(Socket_Bind(b, kLoopback, 0), 1);
    const int portA = LocalPort(a), portB = LocalPort(b);

    int sent = 0;
    ASSERT_EQ(Socket_SendTo(a, kLoopback, portB, "ping", 4, &sent), 1);
    EXPECT_EQ(sent, 4);
    Socket_SetTimeouts(b, 2000, 0, 0);
    char buffer[32];
    IpAddress from;
    int fromPort = 0, received = 0;
    ASSERT_EQ(Socket_ReceiveFrom(b, &from, &fromPort, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "ping");
    EXPECT_TRUE(from == kLoopback);
    EXPECT_EQ(fromPort, portA);
    IpAddress remote;
    int remotePort = 0;
    // After ReceiveFrom, the remote address holds the last sender, so its port is a's.
    Socket_GetRemoteAddress(b, &remote, &remotePort);
    EXPECT_EQ(remotePort, portA);

    // Non-blocking, nothing there: 1 with 0 bytes.
    Socket_SetBlocking(b, 0);
    ASSERT_EQ(Socket_ReceiveFrom(b, &from, &fromPort, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);
    // Blocking: the read time-out.
    Socket_SetBlocking(b, 1);
    Socket_SetTimeouts(b, 150, 0, 0);
    LogCapture log;
    EXPECT_EQ(Socket_ReceiveFrom(b, &from, &fromPort, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(Socket_GetLastError(b), SOCKET_ERROR_TIMEOUT);
    // Datagram reads log their time-out under the name ReadIP.
    EXPECT_TRUE(log.Has("Socket ReadIP timeout (150)\n")) << gLog;
}

TEST(SocketUdp, AnswerFromAClosedPortIsNoError) {
    Sock s;
    ASSERT_EQ(Socket_Open(s, SOCKET_PROTOCOL_UDP), 1);
    const int port = ClosedPort();
    // A connected datagram socket hears the port-unreachable answer.
    ASSERT_EQ(Socket_Connect(s, kLoopback, port), 1);
    int sent = 0;
    ASSERT_EQ(Socket_Send(s, "x", 1, &sent), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Socket_SetBlocking(s, 0);
    char buffer[8];
    IpAddress from;
    int fromPort = 0, received = -1;
    // That answer must read as 1 with 0 bytes and error 0, not as a failure.
    EXPECT_EQ(Socket_ReceiveFrom(s, &from, &fromPort, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Socket_GetLastError(s), 0);
}

// --- Waiting ---------------------------------------------------------------------------------

TEST(SocketWait, ReadinessTimeoutsAndTheStopFlag) {
    Pair pair;
    Set readSet, writeSet;
    int ready = -1;
    // Empty sets: at once.
    ASSERT_EQ(Socket_Wait(readSet, nullptr, nullptr, nullptr, 5000, &ready), 1);
    EXPECT_EQ(ready, 0);

    // Time-out 0 polls once.
    SocketSet_Add(readSet, pair.server);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Socket_Wait(readSet, nullptr, nullptr, nullptr, 0, &ready), 1);
    EXPECT_EQ(ready, 0);
    // On return, the sets keep only the sockets that are ready, so nothing ready leaves the read
    // set empty, and sockets must be added again before the next wait.
    EXPECT_EQ(SocketSet_GetCount(readSet), 0);
    EXPECT_LT(SecondsSince(start), 0.5);

    // Longer than one slice of a second, then a time-out with nothing ready.
    SocketSet_Add(readSet, pair.server);
    start = std::chrono::steady_clock::now();
    // 1300 ms is longer than one second, so the wait must keep going past its first slice and
    // still end near 1.3 s with nothing ready.
    ASSERT_EQ(Socket_Wait(readSet, nullptr, nullptr, nullptr, 1300, &ready), 1);
    const double waited = SecondsSince(start);
    EXPECT_EQ(ready, 0);
    EXPECT_GE(waited, 1.2);
    EXPECT_LT(waited, 3.0);

    // Data waiting, and a writable connection.
    int sent = 0;
    Socket_Send(pair.client, "abc", 3, &sent);
    SocketSet_Add(readSet, pair.server);
    SocketSet_Add(readSet, pair.client);
    SocketSet_Add(writeSet, pair.client);
    ASSERT_EQ(Socket_Wait(readSet, writeSet, nullptr, nullptr, 2000, &ready), 1);
    // ready counts set entries: the server readable with "abc" queued, plus the client writable;
    // the client itself has nothing to read.
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(SocketSet_IsSet(readSet, pair.server), 1);
    EXPECT_EQ(SocketSet_IsSet(readSet, pair.client), 0);
    EXPECT_EQ(SocketSet_IsSet(writeSet, pair.client), 1);

    // A raised stop flag ends the wait.
    int stop = 1;
    SocketSet_Clear(readSet);
    SocketSet_Add(readSet, pair.client);
    start = std::chrono::steady_clock::now();
    // A stop flag already raised makes the wait return 0 almost at once instead of waiting 5000
    // ms.
    EXPECT_EQ(Socket_Wait(readSet, nullptr, nullptr, &stop, 5000, &ready), 0);
    EXPECT_LT(SecondsSince(start), 0.5);

    int one = -1;
    // The "abc" sent earlier is still unread, so the server is ready immediately.
    ASSERT_EQ(Socket_WaitFor(pair.server, 0, 1000, &one), 1);
    EXPECT_EQ(one, 1);
}

TEST(SocketWait, AWakeUpFromAnotherThreadEndsTheWait) {
    int wake = SocketWake_Create();
    ASSERT_GE(wake, 0);
    Set readSet;
    int ready = -1;
    ASSERT_EQ(SocketSet_AddDescriptor(readSet, wake), 1);
    const auto start = std::chrono::steady_clock::now();
    std::thread other([wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The signal from the other thread makes the wake descriptor readable and ends a wait that
        // would otherwise last 20 s.
        SocketWake_Signal(wake);
    });
    ASSERT_EQ(Socket_Wait(readSet, nullptr, nullptr, nullptr, 20000, &ready), 1);
    other.join();
    EXPECT_EQ(ready, 1);
    EXPECT_LT(SecondsSince(start), 10.0);
    // Signals add up and one drain takes them all: the next wait finds nothing.
    SocketWake_Signal(wake);
    SocketWake_Signal(wake);
    // Two signals and one drain: the wait with time-out 0 then finds the descriptor not readable.
    SocketWake_Drain(wake);
    SocketSet_AddDescriptor(readSet, wake);
    ASSERT_EQ(Socket_Wait(readSet, nullptr, nullptr, nullptr, 0, &ready), 1);
    EXPECT_EQ(ready, 0);
    SocketWake_Close(&wake);
    // Close sets the handle to -1, which can no longer be added to a set.
    EXPECT_EQ(wake, -1);
    SocketWake_Signal(wake);
    EXPECT_EQ(SocketSet_AddDescriptor(readSet, wake), 0);
}

TEST(SocketWait, SetsHoldAtMost64AndSayWhenFull) {
    std::vector<Socket*> sockets;
    Set set;
    LogCapture log;
    int added = 0;
    // One socket more than the capacity: only SOCKET_SET_CAPACITY adds succeed, and the one that
    // does not is logged.
    for (int i = 0; i < SOCKET_SET_CAPACITY + 1; ++i) {
        Socket* s = nullptr;
        Socket_Create(&s);
        Socket_Open(s, SOCKET_PROTOCOL_UDP);
        sockets.push_back(s);
        added += SocketSet_Add(set, s);
    }
    EXPECT_EQ(added, SOCKET_SET_CAPACITY);
    EXPECT_TRUE(log.Has("Socket set full (64)")) << gLog;
    // Adding a socket already present succeeds without raising the count.
    EXPECT_EQ(SocketSet_Add(set, sockets[0]), 1);  // already there
    EXPECT_EQ(SocketSet_GetCount(set), SOCKET_SET_CAPACITY);
    EXPECT_EQ(SocketSet_Remove(set, sockets[10]), 1);
    EXPECT_EQ(SocketSet_IsSet(set, sockets[10]), 0);
    EXPECT_EQ(SocketSet_IsSet(set, sockets[11]), 1);
    EXPECT_EQ(SocketSet_GetCount(set), SOCKET_SET_CAPACITY - 1);
    Sock closed;
    // A socket that was never opened, and a null one, are refused.
    EXPECT_EQ(SocketSet_Add(set, closed), 0);
    EXPECT_EQ(SocketSet_Add(set, nullptr), 0);
    for (Socket* s : sockets) Socket_Delete(&s);
}

// --- Traffic counters ------------------------------------------------------------------------

TEST(SocketRates, AverageCurrentAndPeakRates) {
    FakeTime time(1000.0);
    // FakeTime is built first so Pair's counters start at 1000.0.
    Pair pair;  // counters start at 1000.0
    double in = -1, out = -1;
    char data[1000] = {};
    int sent = 0;
    gNow = 1000.2;
    Socket_Send(pair.client, data, 100, &sent);
    gNow = 1000.7;
    Socket_Send(pair.client, data, 50, &sent);
    Socket_GetCurrentRates(pair.client, &in, &out);
    // The 150 bytes sent at 1000.2 and 1000.7 fall in the second from 1000 to 1001, which no send
    // has closed yet, so the current rate is 0.
    EXPECT_EQ(out, 0);  // no second completed yet
    gNow = 1001.1;
    Socket_Send(pair.client, data, 10, &sent);
    Socket_GetCurrentRates(pair.client, &in, &out);
    // The send at 1001.1 closes that second, so the current rate is its 150 bytes.
    EXPECT_EQ(out, 150);
    gNow = 1002.5;
    Socket_Send(pair.client, data, 400, &sent);
    gNow = 1003.0;
    Socket_Send(pair.client, data, 1, &sent);
    Socket_GetPeakRates(pair.client, &in, &out);
    // The send at 1003.0 closes the second from 1002 with its 400 bytes, the highest one-second
    // total so far.
    EXPECT_EQ(out, 400);

    // Average: 0 and 0 during the first 4 seconds, then totals over the time.
    EXPECT_EQ(Socket_GetAverageRates(pair.client, &in, &out), 1);
    // At 1003.0 only 3 seconds have passed, under the 4 needed, so the average is 0.
    EXPECT_EQ(out, 0);
    gNow = 1010.0;
    EXPECT_EQ(Socket_GetAverageRates(pair.client, &in, &out), 1);
    // 100 + 50 + 10 + 400 + 1 = 561 bytes over 10 seconds since 1000.0, so 56.1 bytes a second.
    EXPECT_DOUBLE_EQ(out, 561.0 / 10.0);

    // More than 4 seconds after the last send the current rate is 0.
    Socket_GetCurrentRates(pair.client, &in, &out);
    EXPECT_EQ(out, 0);

    // Receive side.
    gNow = 1020.0;
    // The server's statistics are reset at 1020, so all 561 queued bytes fall into its new
    // counting.
    Socket_ResetStatistics(pair.server);
    char buffer[1000];
    int received = 0;
    Socket_Receive(pair.server, buffer, sizeof buffer, &received);
    EXPECT_EQ(received, 561);
    gNow = 1021.0;
    Socket_GetCurrentRates(pair.server, &in, &out);
    // The receive at 1020 has no later traffic to close its second, so the current rate stays 0 at
    // 1021 and also at 1026.5, more than 4 seconds later.
    EXPECT_EQ(in, 0);  // the second has not been closed by traffic yet
    gNow = 1026.5;
    Socket_GetCurrentRates(pair.server, &in, &out);
    EXPECT_EQ(in, 0);

    Sock never;
    // A socket never opened has no averages, and the call returns 0.
    EXPECT_EQ(Socket_GetAverageRates(never, &in, &out), 0);
}

TEST(SocketRates, PerSecondLimitsCutAndTellTheWait) {
    FakeTime time(2000.0);
    Pair pair;
    // The client may send 100 bytes a second and the server may receive 30; 0 means no limit on
    // that side.
    Socket_SetRateLimits(pair.client, 0, 100);
    Socket_SetRateLimits(pair.server, 30, 0);
    char data[300] = {};
    int sent = 0, waitMs = -1;
    EXPECT_EQ(Socket_GetSendWait(pair.client, &waitMs), 0);
    EXPECT_EQ(waitMs, 0);
    // 300 asked, 100 sent, the whole allowance for the second from 2000.
    ASSERT_EQ(Socket_Send(pair.client, data, 300, &sent), 1);
    EXPECT_EQ(sent, 100);
    gNow = 2000.25;
    ASSERT_EQ(Socket_Send(pair.client, data, 300, &sent), 1);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(Socket_GetSendWait(pair.client, &waitMs), 1);
    // The allowance is spent until 2001.0, so at 2000.25 the wait is the remaining 750 ms.
    EXPECT_EQ(waitMs, 750);
    gNow = 2001.0;
    ASSERT_EQ(Socket_Send(pair.client, data, 300, &sent), 1);
    EXPECT_EQ(sent, 100);

    char buffer[300];
    int received = 0;
    ASSERT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 1);
    // 200 bytes have arrived, but only 30 are read in the second from 2001; the next read gets 0
    // and a wait of 1000 ms until 2002.
    EXPECT_EQ(received, 30);
    ASSERT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 0);  // cut to 0: nothing read, no wait
    EXPECT_EQ(Socket_GetReceiveWait(pair.server, &waitMs), 1);
    EXPECT_EQ(waitMs, 1000);
    gNow = 2002.0;
    ASSERT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 1);
    EXPECT_EQ(received, 30);
    Socket_SetRateLimits(pair.server, 0, 0);
    ASSERT_EQ(Socket_Receive(pair.server, buffer, sizeof buffer, &received), 1);
    // With the limit off, the rest arrives: 200 - 30 - 30 = 140.
    EXPECT_EQ(received, 140);
}

// --- Adapters and local addresses ------------------------------------------------------------

TEST(SocketAdapters, RouteTableGatewayPerInterface) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "wlan0\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "broken line without fields\n"
        "tun0\t00000000\tZZZZZZZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    unsigned char gateway[4] = {};
    // For eth0 only the two default routes with the gateway flag count; the one with metric 100
    // beats the one with 600, giving 192.0.2.1. Lines without enough fields are skipped.
    ASSERT_EQ(Platform_ParseRouteTable(table, "eth0", gateway), 1);
    EXPECT_EQ(gateway[0], 192);  // the lower metric wins
    EXPECT_EQ(gateway[1], 0);
    EXPECT_EQ(gateway[2], 2);
    EXPECT_EQ(gateway[3], 1);
    // wlan0's default route has no gateway flag, and its flagged route is not a default one;
    // tun0's gateway is not hex; lo has no line at all.
    EXPECT_EQ(Platform_ParseRouteTable(table, "wlan0", gateway), 0);  // no gateway flag, or not default
    EXPECT_EQ(Platform_ParseRouteTable(table, "tun0", gateway), 0);
    EXPECT_EQ(Platform_ParseRouteTable(table, "lo", gateway), 0);
    EXPECT_EQ(Platform_ParseRouteTable("", "eth0", gateway), 0);

    unsigned char mac[6];
    // Mixed case and a trailing newline are accepted; five groups are refused.
    ASSERT_EQ(Platform_ParseMac("02:1a:FF:00:9c:01\n", mac), 1);
    EXPECT_EQ(mac[0], 0x02);
    EXPECT_EQ(mac[2], 0xFF);
    EXPECT_EQ(mac[5], 0x01);
    EXPECT_EQ(Platform_ParseMac("02:1a:ff:00:9c", mac), 0);
}

TEST(SocketAdapters, ThisMachineListsNoLoopback) {
    char name[64];
    int n = 0;
    // Adapters are listed by index until GetAdapterName fails, so n ends one past the last
    // adapter; none may be loopback or have a 127.x address.
    for (; Socket_GetAdapterName(n, name, sizeof name); ++n) {
        EXPECT_STRNE(name, "");
        EXPECT_STRNE(name, "lo");
        IpAddress address;
        ASSERT_EQ(Socket_GetAdapterAddress(n, &address), 1);
        EXPECT_NE(address.bytes[0], 127);
        char gateway[20];
        EXPECT_EQ(Socket_GetAdapterGateway(n, gateway, sizeof gateway), 1);
        int connected = -1;
        EXPECT_EQ(Socket_IsAdapterConnected(n, &connected), 1);
        EXPECT_TRUE(connected == 0 || connected == 1);
    }
    unsigned char mac[6];
    // At n, one past the end, MAC and connection queries fail.
    EXPECT_EQ(Socket_GetAdapterMac(n, mac, 6), 0);  // past the end
    int connected = -1;
    EXPECT_EQ(Socket_IsAdapterConnected(n, &connected), 0);

    IpAddress address;
    for (int i = 0; Socket_GetLocalAddressByIndex(i, &address); ++i) EXPECT_NE(address.bytes[0], 127);
    if (Socket_GetPrivateAddress(&address)) {
        // 10/8, 172.16/12 (second byte 16 to 31, hence the mask 0xF0) and 192.168/16; with no such
        // address the result is 0.0.0.0.
        const bool isPrivate = address.bytes[0] == 10 || (address.bytes[0] == 172 && (address.bytes[1] & 0xF0) == 16) ||
                               (address.bytes[0] == 192 && address.bytes[1] == 168);
        EXPECT_TRUE(isPrivate);
    } else {
        EXPECT_TRUE(address == Socket_MakeAddress(0, 0, 0, 0));
    }
}

TEST(SocketAdaptersDeathTest, MacLengthOtherThanSixIsFatal) {
    unsigned char mac[8];
    // Any MAC length but 6 ends the process with this message; the brackets are escaped because
    // the text is a regular expression.
    EXPECT_DEATH(Socket_GetAdapterMac(0, mac, 8), "MAC addresses are 6 bytes in length \\(8\\)");
}
