// The socket layer over loopback against the same work on raw descriptors, in the same run:
// a TCP stream of TORVA_BENCH_MB MiB (default 512) in 64 KiB calls, with the blocking mode,
// per-second counters and time-outs of Socket; and TCP and UDP ping-pong of 64-byte messages,
// which shows the cost per call (a blocking-mode read that has to wait polls first, where the
// raw anchor sleeps in a blocking recv). Prints ours/anchor speed ratios at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "bench_sockets.h"
#include "ratio.h"

namespace {

// 64 KiB per stream call. A total counted in whole MiB is always a multiple of it (1 MiB is 16
// chunks), so the sender's loop sends exactly the total; 512 MiB is 8192 calls.
constexpr int kChunk = 64 << 10;
constexpr int kMessage = 64;
// Each ping-pong iteration moves 20000 × 64 bytes each way, the 2,560,000 bytes reported per
// iteration below.
constexpr int kRoundTrips = 20000;
const IpAddress kLoopback = {{127, 0, 0, 1}};

// Returns the stream size in bytes, taken from TORVA_BENCH_MB. atoll gives 0 for text it cannot
// read, so an unset, zero, negative or unreadable value falls back to 512; "64" gives 64 × 1024 ×
// 1024 = 67,108,864.
int64_t StreamBytes() {
    const char* mb = std::getenv("TORVA_BENCH_MB");
    const long long value = mb ? std::atoll(mb) : 512;
    return (value > 0 ? value : 512) * 1024 * 1024;
}

// --- Ours --------------------------------------------------------------------------------------

struct OurPair {
    Socket* listener = nullptr;
    Socket* client = nullptr;
    Socket* server = nullptr;
    // Builds a connected loopback TCP pair on one thread. The listener binds port 0 and reads back
    // the port it got, then the client connects. Accept comes after the connection is already
    // waiting in the listener's backlog.
    OurPair() {
        Socket_Create(&listener);
        Socket_Create(&client);
        Socket_Open(listener, SOCKET_PROTOCOL_TCP);
        Socket_Bind(listener, kLoopback, 0);
        Socket_Listen(listener);
        IpAddress address;
        int port = 0;
        Socket_GetLocalAddress(listener, &address, &port);
        Socket_Open(client, SOCKET_PROTOCOL_TCP);
        Socket_Connect(client, kLoopback, port);
        Socket_Accept(listener, &server);
        // Nagle is switched off on both ends, so each 64-byte ping-pong message leaves at once
        // instead of waiting behind unacknowledged data.
        Socket_SetNagle(client, 0);
        Socket_SetNagle(server, 0);
    }
    // Tears down in reverse order of creation: the accepted side first, the listener last.
    ~OurPair() {
        Socket_Delete(&server);
        Socket_Delete(&client);
        Socket_Delete(&listener);
    }
};

// Makes a new connection every iteration, so setup is inside the timed region. The sender thread
// writes the whole total in 64 KiB calls. The main thread receives until Socket_Receive returns
// false and counts what arrived.
void OursStream(benchmark::State& state) {
    const int64_t total = StreamBytes();
    for (auto _ : state) {
        OurPair pair;
        std::thread sender([&] {
            std::vector<char> chunk(kChunk, 'x');
            for (int64_t at = 0; at < total; at += kChunk) {
                int sent = 0;
                if (!Socket_Send(pair.client, chunk.data(), kChunk, &sent)) break;
            }
            // Shutting down the client is what ends the server's receive loop once the last bytes
            // are read.
            Socket_Shutdown(pair.client);
        });
        std::vector<char> buffer(kChunk);
        int64_t got = 0;
        int received = 0;
        while (Socket_Receive(pair.server, buffer.data(), kChunk, &received)) got += received;
        // The sender is joined before the count is checked, so the total compared is final.
        sender.join();
        // A stream that arrived short is marked as an error, so its throughput is not mistaken for
        // a valid figure.
        if (got != total) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(state.iterations() * total);
}

// One connection serves every iteration. Each iteration starts an echo thread that serves exactly
// kRoundTrips messages and then exits, so the join pairs with it.
void OursTcpPingPong(benchmark::State& state) {
    OurPair pair;
    char message[kMessage] = {};
    for (auto _ : state) {
        std::thread echo([&] {
            char buffer[kMessage];
            for (int i = 0; i < kRoundTrips; ++i) {
                int n = 0, sent = 0;
                // The echo sends back exactly the n bytes it read, so a message split across two
                // reads returns as two sends.
                if (!Socket_Receive(pair.server, buffer, kMessage, &n) || !Socket_Send(pair.server, buffer, n, &sent)) {
                    break;
                }
            }
        });
        // TCP may deliver the 64-byte reply in pieces, so the client keeps receiving until all of
        // it is back before sending the next one.
        for (int i = 0; i < kRoundTrips; ++i) {
            int sent = 0, n = 0, have = 0;
            Socket_Send(pair.client, message, kMessage, &sent);
            while (have < kMessage && Socket_Receive(pair.client, message, kMessage - have, &n)) have += n;
        }
        echo.join();
    }
    // The factor 2 counts each message once going out and once coming back.
    state.SetBytesProcessed(state.iterations() * kRoundTrips * kMessage * 2);
}

// Two UDP sockets are bound to loopback port 0. Only b's port is needed as a destination, because
// the echo replies to whatever address each datagram came from.
void OursUdpPingPong(benchmark::State& state) {
    Socket* a = nullptr;
    Socket* b = nullptr;
    Socket_Create(&a);
    Socket_Create(&b);
    Socket_Open(a, SOCKET_PROTOCOL_UDP);
    Socket_Open(b, SOCKET_PROTOCOL_UDP);
    Socket_Bind(a, kLoopback, 0);
    Socket_Bind(b, kLoopback, 0);
    IpAddress address;
    int portA = 0, portB = 0;
    Socket_GetLocalAddress(a, &address, &portA);
    Socket_GetLocalAddress(b, &address, &portB);
    // The 2000 given as the first time-out bounds how long a ReceiveFrom can wait. UDP may drop a
    // datagram, and an unbounded wait would then hang the exchange.
    Socket_SetTimeouts(a, 2000, 0, 0);
    Socket_SetTimeouts(b, 2000, 0, 0);
    char message[kMessage] = {};
    for (auto _ : state) {
        std::thread echo([&] {
            char buffer[kMessage];
            IpAddress from;
            int fromPort = 0;
            for (int i = 0; i < kRoundTrips; ++i) {
                int n = 0, sent = 0;
                if (!Socket_ReceiveFrom(b, &from, &fromPort, buffer, kMessage, &n)) break;
                Socket_SendTo(b, from, fromPort, buffer, n, &sent);
            }
        });
        for (int i = 0; i < kRoundTrips; ++i) {
            int sent = 0, n = 0;
            IpAddress from;
            int fromPort = 0;
            Socket_SendTo(a, kLoopback, portB, message, kMessage, &sent);
            // On a lost reply the client leaves this iteration. The echo's next ReceiveFrom then
            // fails once its wait runs out, which ends its loop so the join returns.
            if (!Socket_ReceiveFrom(a, &from, &fromPort, message, kMessage, &n)) {
                state.SkipWithError("lost datagram");
                break;
            }
        }
        echo.join();
    }
    Socket_Delete(&a);
    Socket_Delete(&b);
    state.SetBytesProcessed(state.iterations() * kRoundTrips * kMessage * 2);
}

// --- Raw descriptors ---------------------------------------------------------------------------

using benchsockets::RawPair;

// The raw-descriptor version of the stream, with the same sizes and completeness check.
void RawStream(benchmark::State& state) {
    const int64_t total = StreamBytes();
    for (auto _ : state) {
        RawPair pair(true);
        std::thread sender([&] {
            std::vector<char> chunk(kChunk, 'x');
            for (int64_t at = 0; at < total; at += kChunk) {
                int off = 0;
                // send may accept only part of the buffer, so the rest of the chunk is sent again
                // until all 64 KiB are gone. MSG_NOSIGNAL makes a closed peer return an error
                // instead of raising SIGPIPE.
                while (off < kChunk) {
                    const ssize_t n = send(pair.client, chunk.data() + off, static_cast<size_t>(kChunk - off), MSG_NOSIGNAL);
                    // An error or zero ends the sender. The shortfall then shows up in the
                    // receiver's count.
                    if (n <= 0) return;
                    off += static_cast<int>(n);
                }
            }
            // SHUT_RDWR makes the receiver's recv return 0 once the data is drained, which ends
            // its loop.
            shutdown(pair.client, SHUT_RDWR);
        });
        std::vector<char> buffer(kChunk);
        int64_t got = 0;
        ssize_t n;
        while ((n = recv(pair.server, buffer.data(), kChunk, 0)) > 0) got += n;
        sender.join();
        if (got != total) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(state.iterations() * total);
}

void RawTcpPingPong(benchmark::State& state) {
    RawPair pair(true);
    char message[kMessage] = {};
    for (auto _ : state) {
        std::thread echo([&] {
            char buffer[kMessage];
            for (int i = 0; i < kRoundTrips; ++i) {
                // A blocking recv: the echo thread sleeps here until a message arrives.
                const ssize_t n = recv(pair.server, buffer, kMessage, 0);
                // A partial echo counts as failure and stops the echo thread.
                if (n <= 0 || send(pair.server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
        });
        for (int i = 0; i < kRoundTrips; ++i) {
            send(pair.client, message, kMessage, MSG_NOSIGNAL);
            ssize_t have = 0;
            // Collects all 64 reply bytes, since TCP may split them.
            while (have < kMessage) {
                const ssize_t n = recv(pair.client, message, static_cast<size_t>(kMessage - have), 0);
                if (n <= 0) break;
                have += n;
            }
        }
        echo.join();
    }
    state.SetBytesProcessed(state.iterations() * kRoundTrips * kMessage * 2);
}

void RawUdpPingPong(benchmark::State& state) {
    sockaddr_in sa, sb;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both addresses start as loopback with port 0, so the kernel picks a port for each at bind.
    sb = sa;
    const int a = socket(AF_INET, SOCK_DGRAM, 0);
    const int b = socket(AF_INET, SOCK_DGRAM, 0);
    bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
    socklen_t length = sizeof sb;
    // Reads back b's assigned port into sb, which then serves as the client's destination.
    getsockname(b, reinterpret_cast<sockaddr*>(&sb), &length);
    char message[kMessage] = {};
    for (auto _ : state) {
        std::thread echo([&] {
            char buffer[kMessage];
            for (int i = 0; i < kRoundTrips; ++i) {
                sockaddr_in from;
                socklen_t fromLength = sizeof from;
                // The sender's address is captured per datagram, so the reply goes to a without
                // its port ever being read back.
                const ssize_t n = recvfrom(b, buffer, kMessage, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                sendto(b, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        });
        for (int i = 0; i < kRoundTrips; ++i) {
            sendto(a, message, kMessage, 0, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
            sockaddr_in from;
            socklen_t fromLength = sizeof from;
            recvfrom(a, message, kMessage, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        }
        echo.join();
    }
    close(a);
    close(b);
    state.SetBytesProcessed(state.iterations() * kRoundTrips * kMessage * 2);
}

}  // namespace

// Socket_Startup runs before any socket is made and Socket_Cleanup only after every benchmark has
// finished.
int main(int argc, char** argv) {
    Socket_Startup();
    const auto add = [](const char* name, void (*body)(benchmark::State&)) {
        // Real time is used because the work is split across two threads, and one thread's CPU
        // time would miss the other's. Each benchmark runs exactly 3 iterations.
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    add("Stream/raw", RawStream);
    add("Stream/ours", OursStream);
    add("TcpPingPong/raw", RawTcpPingPong);
    add("TcpPingPong/ours", OursTcpPingPong);
    add("UdpPingPong/raw", RawUdpPingPong);
    add("UdpPingPong/ours", OursUdpPingPong);
    // Runs the registered benchmarks and prints ours against raw for each row, compared by bytes
    // per second.
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"TCP stream vs raw", "Stream/ours", "Stream/raw", 0.9},
                                          {"TCP ping-pong vs raw", "TcpPingPong/ours", "TcpPingPong/raw"},
                                          {"UDP ping-pong vs raw", "UdpPingPong/ours", "UdpPingPong/raw"},
                                      }});
    Socket_Cleanup();
    return code;
}
