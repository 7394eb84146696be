// A connected TCP pair on loopback over plain descriptors: the anchor the socket and stream
// benchmarks measure our own layers against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/transport.h"

namespace benchsockets {

struct RawPair {
    int listener = -1, client = -1, server = -1;
    explicit RawPair(bool noDelay = false) {
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener, 5);
        socklen_t length = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        server = accept(listener, nullptr, nullptr);
        if (noDelay) {
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }
    ~RawPair() {
        close(server);
        close(client);
        close(listener);
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;
};

// A connected pair of non-blocking TCP Transports on loopback, and their listener.
struct TransportPair {
    Transport* listener = nullptr;
    Transport* client = nullptr;
    Transport* server = nullptr;
    TransportPair() {
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_TYPE_NORMAL);
        Transport_Open(listener, TRANSPORT_PROTOCOL_STREAM);
        Transport_Bind(listener, IpAddress{{127, 0, 0, 1}}, 0);
        Transport_Listen(listener);
        IpAddress address{};
        int port = 0;
        Transport_GetLocalAddress(listener, &address, &port);
        Transport_Create(&client);
        Transport_SetType(client, TRANSPORT_TYPE_NORMAL);
        Transport_Open(client, TRANSPORT_PROTOCOL_STREAM);
        Transport_SetBlocking(client, 0);
        Transport_Connect(client, IpAddress{{127, 0, 0, 1}}, port);
        Transport_Accept(listener, &server);  // the listener blocks until the connect lands
        if (server) Transport_SetBlocking(server, 0);
        int connected = 0;
        Transport_PollConnect(client, 2000, &connected);
    }
    TransportPair(const TransportPair&) = delete;
    TransportPair& operator=(const TransportPair&) = delete;
    ~TransportPair() {
        Transport_Delete(&server);
        Transport_Delete(&client);
        Transport_Delete(&listener);
    }
};

// The anchor of the transfer benchmarks: `blocks` Piece frames of `block` bytes sent with
// blocking send() of whole frames on one thread and received with blocking recv() into a
// buffer of `receiveBuffer` bytes on the other. The bytes received.
inline int64_t RawCopyBlocks(int64_t blocks, int block, size_t receiveBuffer) {
    const int frameSize = block + 13;
    const int64_t total = blocks * frameSize;
    RawPair pair;
    std::thread sender([&] {
        std::vector<uint8_t> frame(static_cast<size_t>(frameSize), 'q');
        for (int64_t i = 0; i < blocks; ++i) {
            const uint32_t header[3] = {htonl(static_cast<uint32_t>(block + 9)), htonl(static_cast<uint32_t>(i)), 0};
            std::memcpy(frame.data(), header, 4);
            frame[4] = 7;
            std::memcpy(frame.data() + 5, &header[1], 8);
            for (int off = 0; off < frameSize;) {
                const ssize_t n = send(pair.client, frame.data() + off, static_cast<size_t>(frameSize - off), MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<int>(n);
            }
        }
    });
    std::vector<uint8_t> buffer(receiveBuffer);
    int64_t got = 0;
    while (got < total) {
        const ssize_t n = recv(pair.server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += n;
    }
    sender.join();
    return got;
}

}  // namespace benchsockets
