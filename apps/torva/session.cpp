/*
 * Option parsing, number and rate formatting, and the Session that get and seed share. A Session
 * runs Start, Run and Stop in that order. Start resolves --peer names, creates the manager, starts
 * the torrent (checking existing files) and adds the named peers. Run activates the engine and
 * polls until done() or a signal, which the handler records in gStop. Stop reports blocked peers,
 * stops the transfer, waits briefly for the engine to release it and deletes the manager.
 */
#include "session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "net/socket.h"
#include "progress.h"
#include "runtime/file.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "websource/webbase.h"

namespace {

// Set only by OnSignal and never cleared, so once a signal arrives any later Run returns at once;
// being atomic, the polling loop sees the write.
std::atomic<int> gStop{0};

void OnSignal(int) { gStop = 1; }

// HOST:PORT with a numeric IPv4 host or a name, resolved now (the command line may block).
bool ParsePeer(const std::string& text, IpAddress* address, int* port) {
    // Splits at the last colon, so "seed.example:6881" gives host "seed.example" and port 6881. A
    // leading colon (empty host) is refused, and "host:" fails the port check.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!Session_Number(text.substr(colon + 1), 1, 65535, port)) return false;
    const std::string host = text.substr(0, colon);
    HostRecord record{};
    if (Socket_ResolveHost(&record, host.c_str()) != 1) return false;
    *address = record.address;
    return true;
}

}  // namespace

const char kNetworkOptionsHelp[] =
    "  --peer HOST:PORT      a peer to dial (repeatable; dialled even on a local address)\n"
    "  --allow-local         also dial loopback and private addresses learned from others, and\n"
    "                        take several peers from one address (told apart by port)\n"
    "  --port N              the port to listen on for peers (default 6881, else a free one)\n"
    "  --max-peers N         at most this many connections (default 50)\n"
    "  --peer-log            one log per connection, in peers/ where -debug puts debug.log\n"
    "                        (beside the executable, or in ~/.local/state/torvaone)\n"
    "  --up-throttle KB/s    send at most this many KiB per second (peers)\n"
    "  --down-throttle KB/s  fetch at most this many KiB per second (peers and web seeds)\n"
    "  --rules FILE          traffic shape rules from a file in the settings.xml form (its\n"
    "                        Application.TrafficShape section), in place of the throttles\n"
    "  -q, --quiet           no progress output\n";

// Scans every argument, so "seed a.torrent dir --help" also asks for help, as does --help given as
// another option's value.
bool Session_WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

bool Session_IsFolder(const std::string& path) {
    File* probe = nullptr;
    File_Create(&probe);
    const bool folder = File_Stat(probe, path.c_str()) && File_IsDirectory(probe);
    File_Delete(&probe);
    return folder;
}

// At most 9 digits keeps atoi within int (999,999,999 < 2^31). Signs, spaces and empty text are
// refused; "08080" reads as 8080.
bool Session_Number(const std::string& text, int low, int high, int* value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *value = std::atoi(text.c_str());
    return *value >= low && *value <= high;
}

// Flags set a field and return 1 without consuming anything. Value options advance *i past their
// value. A --peer value is stored unchecked here and resolved later by Session::Start.
int Session_ParseOption(const char* command, const std::vector<std::string>& args, size_t* i, NetworkOptions* n,
                        StarterOptions* start) {
    const std::string& a = args[*i];
    const bool takesValue = a == "--peer" || a == "--port" || a == "--max-peers" || a == "--up-throttle" ||
                            a == "--down-throttle" || a == "--rules";
    if (!takesValue) {
        if (a == "--allow-local") {
            n->allowLocal = true;
        } else if (a == "--peer-log") {
            start->peerLog = true;
        } else if (a == "-q" || a == "--quiet") {
            n->quiet = true;
        } else {
            return 0;
        }
        return 1;
    }
    // Reached when a value option is the last argument, as in "seed a.torrent dir --port".
    if (*i + 1 >= args.size()) {
        std::fprintf(stderr, "torva %s: %s needs a value (see 'torva %s --help')\n", command, a.c_str(), command);
        return -1;
    }
    const std::string& v = args[++*i];
    if (a == "--peer") {
        n->peers.push_back(v);
    } else if (a == "--port" && !Session_Number(v, 1, 65535, &n->port)) {
        std::fprintf(stderr, "torva %s: --port: not a port number: %s\n", command, v.c_str());
        return -1;
    } else if (a == "--max-peers" && !Session_Number(v, 1, 65535, &start->maxPeers)) {
        std::fprintf(stderr, "torva %s: --max-peers: not a number from 1 to 65535: %s\n", command, v.c_str());
        return -1;
    } else if (a == "--up-throttle" || a == "--down-throttle") {
        int kib = 0;
        if (!Session_Number(v, 1, 100000000, &kib)) {
            std::fprintf(stderr, "torva %s: %s: not a number of KiB/s from 1 to 100000000: %s\n", command, a.c_str(),
                         v.c_str());
            return -1;
        }
        (a == "--up-throttle" ? start->upThrottle : start->downThrottle) = int64_t{kib} * 1024;
    } else if (a == "--rules") {
        start->rulesFile = v;
    }
    return 1;
}

std::string Session_Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1048576) {
        Text_Format(text, sizeof text, "%.1f MiB/s", bytesPerSecond / 1048576);
    } else {
        Text_Format(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
    }
    return text;
}

void Session_Received(Base* base, int64_t* peers, int64_t* web) {
    *peers = *web = 0;
    BitBase_GetTotals(Base_GetBitBase(base), peers, nullptr, nullptr, nullptr, nullptr);
    WebBase_GetTotals(Base_GetWebBase(base), web, nullptr, nullptr, nullptr, nullptr);
}

// Rates are taken from the change in totals since the last call. On the first call time is 0, so
// both rates are 0 and only the baseline is stored. Going from 1,000,000 to 3,000,000 bytes
// received in 0.5 s gives 4,000,000 B/s down. Up counts peer uploads only.
void RateMeter::Measure(Base* base, double* down, double* up) {
    int64_t peers = 0, web = 0, out = 0;
    Session_Received(base, &peers, &web);
    BitBase_GetTotals(Base_GetBitBase(base), nullptr, &out, nullptr, nullptr, nullptr);
    const int64_t in = peers + web;
    const double now = Clock_Seconds();
    const double elapsed = time > 0 ? now - time : 0;
    *down = elapsed > 0 ? static_cast<double>(in - received) / elapsed : 0;
    *up = elapsed > 0 ? static_cast<double>(out - sent) / elapsed : 0;
    received = in;
    sent = out;
    time = now;
}

// Time left is left divided by rate, as H:MM:SS from an hour up, else M:SS. For example, 7,500,000
// bytes at 1000 B/s is 7500 s, shown as "2:05:00". A rate of 1 B/s or less shows "--:--".
std::string Session_TimeLeft(int64_t left, double rate) {
    if (left <= 0) return "0:00";
    if (rate <= 1) return "--:--";
    const int64_t seconds = static_cast<int64_t>(static_cast<double>(left) / rate);
    char text[32];
    if (seconds >= 3600) {
        Text_Format(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                    static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        Text_Format(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                    static_cast<long long>(seconds % 60));
    }
    return text;
}

bool Session::Start(const StarterOptions& start, const NetworkOptions& n, int* code) {
    *code = 2;
    quiet_ = n.quiet;
    // Named peers are resolved before any engine object exists, so a bad --peer leaves nothing to
    // tear down.
    std::vector<std::pair<IpAddress, int>> peers;
    for (const std::string& text : n.peers) {
        IpAddress address{};
        int port = 0;
        if (!ParsePeer(text, &address, &port)) {
            std::fprintf(stderr, "torva %s: --peer: not HOST:PORT or the host is unknown: %s\n", command_, text.c_str());
            return false;
        }
        peers.emplace_back(address, port);
    }
    Manager_Create(&manager_);
    Manager_SetListenPort(manager_, n.port);
    // Peers named on one host (seeds on 127.0.0.1, say) are as many peers as ports: with
    // members told apart by address alone, the second would be refused as a duplicate.
    const bool byPort = n.allowLocal || !peers.empty();
    Manager_SetAllowLocalIP(manager_, byPort ? 1 : 0);
    // Stderr decides, since all progress and status output goes there.
    terminal_ = isatty(STDERR_FILENO) != 0;
    PieceProgress checking;
    checking.label = "checking existing files";
    checking.terminal = terminal_;
    std::string error;
    // The progress callback is null when quiet. The checking state lives only for this call.
    const int started = Starter_StartTorrent(manager_, start, quiet_ ? nullptr : PieceProgress_Show, &checking,
                                             &member_, &error);
    // Runs whether or not the start succeeded, closing a progress line left open on a terminal.
    PieceProgress_End(&checking);
    if (!started) {
        std::fprintf(stderr, "torva %s: %s\n", command_, error.c_str());
        Manager_Delete(&manager_);
        return false;
    }
    base_ = Manager_GetMemberBase(member_);
    IPList* list = Base_GetIPList(base_);
    // Peers named on the command line are dialled whatever their address.
    IPList_SetAllowLocal(list, 1);
    for (const auto& [address, port] : peers) {
        IPListMember* entry = nullptr;
        IPList_Add(list, IPLIST_KIND_PEER, address, port, &entry);
    }
    IPList_SetAllowLocal(list, n.allowLocal ? 1 : 0);
    IPList_SetMatchPorts(list, byPort ? 1 : 0);
    *code = 0;
    return true;
}

// Handlers are installed, then the engine is made active. The loop polls every 20 ms but builds a
// line only when one is due: every 0.5 s on a terminal, every 10 s otherwise. Returns true when
// done() ended the loop.
bool Session::Run(const std::function<bool()>& done, const std::function<std::string()>& line) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    Base_SetActive(base_, 1);
    Manager_SetActive(manager_, 1);
    running_ = true;
    double lastShown = 0;
    bool lineOpen = false;
    // Checked often, shown seldom: the command ends soon after the last piece.
    while (!gStop.load() && !done()) {
        Thread_SleepPlain(20);
        const double now = Clock_Seconds();
        // Quiet skips only the display; done() and gStop are still polled.
        if (quiet_ || now - lastShown < (terminal_ ? 0.5 : 10.0)) continue;
        lastShown = now;
        const std::string text = line();
        if (terminal_) {
            // Padding to 78 columns overwrites what a longer previous line left behind.
            std::fprintf(stderr, "\r%-78s", text.c_str());
            lineOpen = true;
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }
    if (lineOpen) std::fprintf(stderr, "\n");
    return gStop.load() == 0;
}

void Session::Stop() {
    // Without a manager (Start failed before creating one) there is nothing to stop.
    if (!manager_) return;
    if (base_ && !quiet_) {
        // Names the peers that were dropped for sending pieces that failed their check, so
        // that the user knows whom a slow or failed download came from.
        IPList* list = Base_GetIPList(base_);
        int count = 0;
        IPList_GetCount(list, &count);
        for (int i = 0; i < count; ++i) {
            IPListMember* member = nullptr;
            IPListMemberInfo info{};
            if (!IPList_GetAt(list, i, &member) || !IPList_GetInfo(list, member, &info)) continue;
            // Only members in the blocked state are named.
            if (info.state != IPLIST_STATE_BLOCKED) continue;
            char address[80];
            Socket_FormatAddress(info.address, info.port, address, sizeof address);
            std::fprintf(stderr, "torva %s: blocked peer %s: it sent pieces that failed their check\n", command_, address);
        }
    }
    if (member_) Starter_StopTransfer(manager_, &member_);
    // A closed transfer stays with the engine until its tracker client has said "stopped"
    // (or given up); a few seconds at most.
    for (int waited = 0; running_ && waited < 3000 && Manager_GetMemberCount(manager_) > 0; waited += 5) {
        Thread_SleepPlain(5);
    }
    Manager_SetActive(manager_, 0);
    Manager_Delete(&manager_);
    base_ = nullptr;
}
