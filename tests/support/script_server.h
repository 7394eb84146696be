/*
 * Runs a loopback TCP listener on a kernel-chosen port, with an accept loop on a background thread
 * started by the constructor. Each accepted socket becomes a Peer and is passed to the test's
 * handler, either on the accept thread or on a thread of its own when concurrent.
 * Peer::ReadRequest buffers received bytes in pending and splits off one header-plus-body request
 * at a time. It records each request into the server's mutex-guarded list, which Requests copies
 * out. The destructor sets the stop flag, which ends the accept loop and Peer's read and wait
 * loops, and joins every thread before closing the listener.
 */
#pragma once
// A scripted raw TCP server on loopback for the HTTP tests: each accepted connection is handed
// to the test's handler on the server's own thread, which reads requests and sends whatever
// bytes the test wants (whole answers, slow bytes, nothing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

class ScriptServer;

// One accepted connection, handled on the server's thread.
struct Peer {
    // Closed by the server once the handler returns.
    int fd;
    int index;  // connection number, from 0
    // Used to record requests and read the stop flag; the destructor joins every handler thread,
    // so the server outlives each Peer.
    ScriptServer* server;
    // Bytes received but not yet returned; bytes after one request's end stay here for the next
    // ReadRequest call.
    std::string pending;

    // One request (header and Content-Length body); "" when the client closed or went quiet.
    std::string ReadRequest(int limitMs = 5000);
    // send may write only part, hence the loop; MSG_NOSIGNAL stops a write to a closed client from
    // raising SIGPIPE, and an error just ends the send.
    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Bytes one by one with a pause after each (split reads on the client side).
    void SendSlowly(const std::string& bytes, int pauseMs) const {
        // For example, 100 bytes with pauseMs 10 take at least a second; the stop flag is not
        // checked here.
        for (char c : bytes) {
            Send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    // Until the client closes (or limitMs passes).
    void WaitForClose(int limitMs = 10000) const;
    bool Stopping() const;
};

class ScriptServer {
public:
    using Handler = std::function<void(Peer&)>;

    // Connections are served one after the other, or each on its own thread when concurrent.
    explicit ScriptServer(Handler handler, bool concurrent = false)
        : handler_(std::move(handler)), concurrent_(concurrent) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, read back by getsockname so parallel tests do
        // not clash.
        a.sin_port = 0;
        // A failure here counts as a non-fatal test failure; construction still goes on.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        socklen_t length = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Started last, after port_ is known.
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptServer() {
        // Run is the only thread that appends to served_, so it is joined first to freeze the
        // vector before those threads are joined.
        stop_ = true;
        thread_.join();
        for (std::thread& t : served_) t.join();
        ::close(listen_);
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path, const char* host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + path;
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int Connections() const { return connections_; }
    bool Stopping() const { return stop_; }
    void Record(const std::string& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms timeout bounds how long a stop request waits; accept runs only when a
            // connection is pending.
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            const int index = connections_++;
            // fd and index are captured by value because, in concurrent mode, the lambda outlives
            // this iteration.
            auto serve = [this, fd, index] {
                Peer peer{fd, index, this, {}};
                handler_(peer);
                ::close(fd);
            };
            // When not concurrent, the next accept waits until this handler returns.
            if (concurrent_) served_.emplace_back(serve);
            else serve();
        }
    }

    Handler handler_;
    bool concurrent_ = false;
    std::vector<std::thread> served_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

inline bool Peer::Stopping() const { return server->Stopping(); }

// For "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", it returns everything up to "abc" and
// leaves "GET" in pending; the header match is case-sensitive.
inline std::string Peer::ReadRequest(int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    size_t bodyNeeded = std::string::npos;
    size_t headerEnd = std::string::npos;
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = pending.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                headerEnd += 4;
                bodyNeeded = 0;
                const size_t cl = pending.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the "\r" after the
                // digits.
                if (cl != std::string::npos && cl < headerEnd) bodyNeeded = std::stoul(pending.substr(cl + 16));
            }
        }
        if (headerEnd != std::string::npos && pending.size() >= headerEnd + bodyNeeded) {
            std::string request = pending.substr(0, headerEnd + bodyNeeded);
            pending.erase(0, headerEnd + bodyNeeded);
            server->Record(request);
            return request;
        }
        // A complete request already buffered is returned even after the deadline; otherwise a
        // timeout or a stop returns "" and keeps partial bytes in pending.
        if (std::chrono::steady_clock::now() > deadline || Stopping()) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the client closed the connection.
        if (n <= 0) return "";
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// Any data received is discarded; the wait ends on close or error, the deadline, or a stop,
// without saying which.
inline void Peer::WaitForClose(int limitMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline && !Stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

}  // namespace testhttp
