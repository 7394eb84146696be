// Peer connections under test: a transfer with its own engine objects (the engine thread is
// not started; the test drives its peers), a picker that asks for whole pieces in order, and
// helpers to connect peers over loopback and run them until something holds.
// Header-only: the programs that include it link the swarm library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/content.h"
#include "content/scan.h"
#include "runtime/bitfield.h"
#include "swarm/base.h"
#include "swarm/bitpeer.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "support/test_support.h"
#include "transport/transport.h"

namespace peerrig {

// One transfer: a Manager (not running), its Base, and the content saved in a fresh folder.
// With data, the file is written first, so the content starts complete.
struct Side {
    testsupport::TempDir dir;
    Manager* manager = nullptr;
    ManagerMember* member = nullptr;
    Base* base = nullptr;
    Content* content = nullptr;
    std::vector<char> picked;   // pieces handed to a peer and not yet back

    Side(const std::string& torrent, const std::string& name, const std::string& data) {
        Manager_Create(&manager);
        Manager_AddBase(manager, &member);
        base = Manager_GetMemberBase(member);
        content = Base_GetContent(base);
        if (!data.empty()) testsupport::WriteFile(dir.file(name), data);
        if (!Content_LoadBuffer(content, torrent.data(), static_cast<int64_t>(torrent.size()), "t.torrent")) return;
        const std::string place = dir.file(name);
        if (Content_IsMultiFile(content)) Content_SetDirectory(content, place.c_str());
        else Content_SetFileName(content, place.c_str());
        Content_Prepare(content, 1);
        picked.assign(static_cast<size_t>(Content_GetPieceCount(content)), 0);
    }
    ~Side() {
        Manager_ReleaseBase(manager, &member);
        Manager_Delete(&manager);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool Complete() { return BitField_IsFull(Content_GetHaveBits(content)) != 0; }
    int Have() { return BitField_GetCount(Content_GetHaveBits(content)); }

    // The picker: the first piece this peer has that we lack and nobody fetches.
    static int Pick(void* user, BitPeer* peer) {
        Side* side = static_cast<Side*>(user);
        BitField* have = Content_GetHaveBits(side->content);
        BitField* theirs = BitPeer_GetPeerBits(peer);
        int added = 0;
        for (int i = 0; i < static_cast<int>(side->picked.size()) && added < 2; ++i) {
            if (side->picked[static_cast<size_t>(i)] || BitField_Get(have, i) || !BitField_Get(theirs, i)) continue;
            if (!SliceQueue_AddPiece(BitPeer_GetRequestQueue(peer), i)) break;
            side->picked[static_cast<size_t>(i)] = 1;
            ++added;
        }
        return added > 0;
    }
    static void Release(void* user, BitPeer*, int index, int, int) {
        static_cast<Side*>(user)->picked[static_cast<size_t>(index)] = 0;
    }
    // Interested peers are unchoked at once.
    static void Unchoke(void*, int* immediate, int* unchoked, int* slots) {
        *immediate = 1;
        *unchoked = 0;
        *slots = 4;
    }
    BitPeerHost Host() { return BitPeerHost{this, Pick, Release, nullptr, Unchoke, nullptr, nullptr}; }
};

inline IpAddress Loopback() { return IpAddress{{127, 0, 0, 1}}; }

// A listening Transport, on 127.0.0.1 unless told otherwise.
struct Listener {
    Transport* transport = nullptr;
    int port = 0;
    explicit Listener(IpAddress address = Loopback()) {
        Transport_Create(&transport);
        Transport_SetType(transport, TRANSPORT_TYPE_NORMAL);
        Transport_Open(transport, TRANSPORT_PROTOCOL_STREAM);
        Transport_SetReuseAddress(transport, 1);
        Transport_Bind(transport, address, 0);
        Transport_Listen(transport);
        Transport_SetBlocking(transport, 0);
        IpAddress bound{};
        Transport_GetLocalAddress(transport, &bound, &port);
    }
    ~Listener() { Transport_Delete(&transport); }
    // Waits up to the time-out for one connection.
    Transport* Accept(int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            Transport* accepted = nullptr;
            if (Transport_Accept(transport, &accepted) && accepted) {
                Transport_SetBlocking(accepted, 0);
                return accepted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
};

// A peer of the side that dials the port (the connect is under way on return).
inline BitPeer* Dial(Side& side, int port, int type, BitPeerHost* host) {
    Transport* t = nullptr;
    Transport_Create(&t);
    Transport_SetType(t, TRANSPORT_TYPE_NORMAL);
    Transport_Open(t, TRANSPORT_PROTOCOL_STREAM);
    Transport_SetBlocking(t, 0);
    Transport_Connect(t, Loopback(), port);
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, t);
    BitPeer_SetBase(peer, side.base);
    BitPeer_SetType(peer, type);
    BitPeer_SetMaxOutstanding(peer, BITPEER_DEFAULT_OUTSTANDING);
    BitPeer_SetHost(peer, host);
    return peer;
}

// An accepted connection as the Manager keeps it before the torrent is known.
inline BitPeer* Pending(Side& side, Transport* accepted) {
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, accepted);
    BitPeer_SetManager(peer, side.manager);
    return peer;
}

// Runs the identification until the torrent is named (1), the connection is dropped (0), or
// the time runs out (-1); a named peer is then set up as the peer set would.
inline int Identify(Side& side, BitPeer* peer, BitPeerHost* host, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        ManagerMember* member = nullptr;
        if (!BitPeer_Identify(peer, side.manager, &member)) return 0;
        if (member) {
            BitPeer_SetBase(peer, Manager_GetMemberBase(member));
            Manager_ReleaseBase(side.manager, &member);
            BitPeer_SetMaxOutstanding(peer, BITPEER_DEFAULT_OUTSTANDING);
            BitPeer_SetHost(peer, host);
            BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Drives the peers (writability polled as the peer set does) until done() or the time-out;
// a peer that closes stays closed. Whether done() held.
inline bool Run(const std::vector<BitPeer*>& peers, const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TransportSelect* writes = nullptr;
    TransportSelect_Create(&writes);
    TransportSelect_SetType(writes, TRANSPORT_TYPE_NORMAL);
    bool held = false;
    while (!(held = done()) && std::chrono::steady_clock::now() < end) {
        TransportSelect_Clear(writes);
        int open = 0;
        for (BitPeer* p : peers) {
            if (BitPeer_GetState(p) < BITPEER_STATE_FAILURE && Transport_IsOpen(BitPeer_GetTransport(p))) {
                TransportSelect_Add(writes, BitPeer_GetTransport(p));
                ++open;
            }
        }
        int ready = 0;
        if (open) TransportSelect_Wait(nullptr, writes, nullptr, nullptr, 0, &ready);
        for (BitPeer* p : peers) {
            if (BitPeer_GetState(p) >= BITPEER_STATE_FAILURE) continue;
            const int writable = Transport_IsOpen(BitPeer_GetTransport(p)) &&
                                 TransportSelect_IsSet(writes, BitPeer_GetTransport(p));
            BitPeer_Drive(p, writable);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    TransportSelect_Delete(&writes);
    return held;
}

// Collects a peer's log lines (BitPeer_SetLogTap).
struct LogLines {
    std::vector<std::string> lines;
    static void Tap(BitPeer*, const char* line, void* user) { static_cast<LogLines*>(user)->lines.push_back(line); }
    void Attach(BitPeer* peer) { BitPeer_SetLogTap(peer, Tap, this); }
    bool Has(const std::string& text) const {
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string All() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// A plain TCP endpoint on loopback for a test that plays the remote peer byte by byte.
struct RawListener {
    int fd = -1;
    int port = 0;
    RawListener() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd, 8);
        socklen_t length = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
        port = ntohs(sa.sin_port);
    }
    ~RawListener() { close(fd); }
    int Accept(int timeoutMs = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return c;
    }
};

inline int RawConnect(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What arrived within the time (non-blocking reads until quiet for quietMs).
inline std::string Receive(int fd, int quietMs = 50) {
    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

inline std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A framed message: the length prefix, the id and the payload.
inline std::string Message(int id, const std::string& payload = "") {
    return Be32(static_cast<uint32_t>(1 + payload.size())) + std::string(1, static_cast<char>(id)) + payload;
}

// The standard handshake of a remote peer.
inline std::string Handshake(const uint8_t infoHash[20], const std::string& peerId, bool fast) {
    std::string h(1, '\x13');
    h += "BitTorrent protocol";
    std::string reserved(8, '\0');
    if (fast) reserved[7] = '\x04';
    h += reserved;
    h.append(reinterpret_cast<const char*>(infoHash), 20);
    h += peerId.substr(0, 20);
    return h;
}

// A program run beside the test, its standard output read line by line without blocking.
// Killed (SIGTERM, then SIGKILL) when the object goes away.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string pending;
    std::vector<std::string> lines;
    int status = -1;

    explicit Child(const std::vector<std::string>& argv) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        out = pipeFds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid > 0 && status < 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 50 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (status < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (out >= 0) close(out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Takes what the program printed so far into `lines`.
    void Poll() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
        }
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    bool Exited() {
        if (status >= 0) return true;
        int s = 0;
        if (pid > 0 && waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status >= 0;
    }
    int ExitCode() { return Exited() && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    // The first line that starts with the prefix, waiting up to the time-out for it.
    std::string WaitLine(const std::string& prefix, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Poll();
            for (const auto& l : lines) {
                if (l.compare(0, prefix.size(), prefix) == 0) return l;
            }
            if (Exited() || std::chrono::steady_clock::now() >= end) {
                Poll();
                for (const auto& l : lines) {
                    if (l.compare(0, prefix.size(), prefix) == 0) return l;
                }
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string Output() {
        Poll();
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all + pending;
    }
};

inline std::string SourcePath(const std::string& relative) { return std::string(TORVA_TEST_SOURCE_DIR) + "/" + relative; }

inline std::string Hex(const uint8_t* bytes, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace peerrig
