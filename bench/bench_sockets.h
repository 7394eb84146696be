// A connected TCP pair on loopback over plain descriptors: the anchor the socket and stream
// benchmarks measure our own layers against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace benchsockets
