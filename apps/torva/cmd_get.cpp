// torva get: one download without a window, through the torrent starter the application uses.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/starter.h"
#include "commands.h"
#include "progress.h"
#include "content/content.h"
#include "net/socket.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "swarm/piece.h"

namespace {

std::atomic<int> gStop{0};

void OnSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: torva get [options] <metafile path or URL>\n"
    "\n"
    "Downloads the torrent's content from BitTorrent peers, verifying every piece, and exits\n"
    "when all of it is on disk. Files keep the .partial suffix until they are complete. Run it\n"
    "again on the same folder to continue: what is already verified is not fetched again.\n"
    "\n"
    "options:\n"
    "  -d, --save-path DIR   where the content goes (default: the current folder)\n"
    "  --peer HOST:PORT      a peer to dial (repeatable; dialled even on a local address)\n"
    "  --allow-local         also dial loopback and private addresses learned from others\n"
    "  --port N              the port to listen on for peers (default 6881, else a free one)\n"
    "  --max-peers N         at most this many connections (default 50)\n"
    "  --order MODE          Scarcity (default), Sequential, SequentialRanged, Random, Backward\n"
    "                        or Scissor\n"
    "  --no-peer             no BitTorrent peers\n"
    "  --no-reliable         no HTTP reliable sources\n"
    "  -q, --quiet           no progress output\n"
    "\n"
    "Exit: 0 complete and verified, 1 stopped before that (Ctrl-C), 2 bad usage or unusable input.\n";

struct Options {
    StarterOptions start;
    std::vector<std::string> peers;
    bool allowLocal = false;
    int port = STARTER_DEFAULT_PORT;
    bool quiet = false;
};

bool Number(const std::string& text, int low, int high, int* value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *value = std::atoi(text.c_str());
    return *value >= low && *value <= high;
}

// false with one line on stderr.
bool Parse(const std::vector<std::string>& args, Options* o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "torva get: %s needs a value (see 'torva get --help')\n", a.c_str());
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-d" || a == "--save-path") {
            if (!value(&o->start.saveFolder)) return false;
        } else if (a == "--peer") {
            if (!value(&v)) return false;
            o->peers.push_back(v);
        } else if (a == "--allow-local") {
            o->allowLocal = true;
        } else if (a == "--port") {
            if (!value(&v)) return false;
            if (!Number(v, 1, 65535, &o->port)) {
                std::fprintf(stderr, "torva get: --port: not a port number: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--max-peers") {
            if (!value(&v)) return false;
            if (!Number(v, 1, 65535, &o->start.maxPeers)) {
                std::fprintf(stderr, "torva get: --max-peers: not a number from 1 to 65535: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--order") {
            if (!value(&v)) return false;
            if (!Piece_ParseOrder(v.c_str(), &o->start.order)) {
                std::fprintf(stderr, "torva get: --order: unknown mode %s (see 'torva get --help')\n", v.c_str());
                return false;
            }
        } else if (a == "--no-peer") {
            o->start.noPeer = true;
        } else if (a == "--no-reliable") {
            o->start.noReliable = true;
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "torva get: unknown option %s (see 'torva get --help')\n", a.c_str());
            return false;
        } else if (o->start.metafile.empty()) {
            o->start.metafile = a;
        } else {
            std::fprintf(stderr, "torva get: one metafile only (see 'torva get --help')\n");
            return false;
        }
    }
    if (o->start.metafile.empty()) {
        std::fprintf(stderr, "torva get: expected a metafile path or URL (see 'torva get --help')\n");
        return false;
    }
    return true;
}

// HOST:PORT with a numeric IPv4 host or a name, resolved now (the command line may block).
bool ParsePeer(const std::string& text, IpAddress* address, int* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!Number(text.substr(colon + 1), 1, 65535, port)) return false;
    const std::string host = text.substr(0, colon);
    HostRecord record{};
    if (Socket_ResolveHost(&record, host.c_str()) != 1) return false;
    *address = record.address;
    return true;
}

std::string Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1048576) {
        Text_Format(text, sizeof text, "%.1f MiB/s", bytesPerSecond / 1048576);
    } else {
        Text_Format(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
    }
    return text;
}

std::string TimeLeft(int64_t left, double rate) {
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

// Names the peers that were dropped for sending pieces that failed their check, so that the
// user knows whom a slow or failed download came from.
void ReportBlocked(IPList* list) {
    int count = 0;
    IPList_GetCount(list, &count);
    for (int i = 0; i < count; ++i) {
        IPListMember* member = nullptr;
        IPListMemberInfo info{};
        if (!IPList_GetAt(list, i, &member) || !IPList_GetInfo(list, member, &info)) continue;
        if (info.state != IPLIST_STATE_BLOCKED) continue;
        char address[80];
        Socket_FormatAddress(info.address, info.port, address, sizeof address);
        std::fprintf(stderr, "torva get: blocked peer %s: it sent pieces that failed their check\n", address);
    }
}

}  // namespace

int Command_Get(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
    }
    Options o;
    if (!Parse(args, &o)) return 2;
    if (!o.start.saveFolder.empty()) {
        File* probe = nullptr;
        File_Create(&probe);
        const bool folder = File_Stat(probe, o.start.saveFolder.c_str()) && File_IsDirectory(probe);
        File_Delete(&probe);
        if (!folder) {
            std::fprintf(stderr, "torva get: %s: not a folder\n", o.start.saveFolder.c_str());
            return 2;
        }
    }
    std::vector<std::pair<IpAddress, int>> peers;
    for (const std::string& text : o.peers) {
        IpAddress address{};
        int port = 0;
        if (!ParsePeer(text, &address, &port)) {
            std::fprintf(stderr, "torva get: --peer: not HOST:PORT or the host is unknown: %s\n", text.c_str());
            return 2;
        }
        peers.emplace_back(address, port);
    }

    Manager* manager = nullptr;
    Manager_Create(&manager);
    Manager_SetListenPort(manager, o.port);
    // Peers named on one host (seeds on 127.0.0.1, say) are as many peers as ports: with
    // members told apart by address alone, the second would be refused as a duplicate.
    const bool byPort = o.allowLocal || !peers.empty();
    Manager_SetAllowLocalIP(manager, byPort ? 1 : 0);
    const bool terminal = isatty(STDERR_FILENO) != 0;
    PieceProgress checking;
    checking.label = "checking existing files";
    checking.terminal = terminal;
    ManagerMember* member = nullptr;
    std::string error;
    if (!Starter_StartTorrent(manager, o.start, o.quiet ? nullptr : PieceProgress_Show, &checking, &member, &error)) {
        PieceProgress_End(&checking);
        std::fprintf(stderr, "torva get: %s\n", error.c_str());
        Manager_Delete(&manager);
        return 2;
    }
    PieceProgress_End(&checking);
    Base* base = Manager_GetMemberBase(member);
    Content* content = Base_GetContent(base);
    IPList* list = Base_GetIPList(base);
    // Peers named on the command line are dialled whatever their address.
    IPList_SetAllowLocal(list, 1);
    for (const auto& [address, port] : peers) {
        IPListMember* entry = nullptr;
        IPList_Add(list, IPLIST_KIND_PEER, address, port, &entry);
    }
    IPList_SetAllowLocal(list, o.allowLocal ? 1 : 0);
    IPList_SetMatchPorts(list, byPort ? 1 : 0);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Base_SetActive(base, 1);
    Manager_SetActive(manager, 1);
    BitBase* bitbase = Base_GetBitBase(base);
    const int64_t total = Content_GetTotalLength(content);
    double lastShown = 0;
    bool lineOpen = false;
    // The engine thread owns the have bits; the completion time is what may be read here.
    const auto complete = [&] { return Base_GetCompletionTime(base) != 0; };
    while (!gStop.load() && !complete()) {
        Thread_SleepPlain(100);
        const double now = Clock_Seconds();
        if (o.quiet || now - lastShown < (terminal ? 0.5 : 10.0)) continue;
        lastShown = now;
        double down = 0, up = 0;
        BitBase_GetIncomingRates(bitbase, &down, nullptr, nullptr);
        BitBase_GetOutgoingRates(bitbase, &up, nullptr, nullptr);
        const int64_t left = Content_GetBytesLeft(content);
        const double percent = total > 0 ? 100.0 * static_cast<double>(total - left) / static_cast<double>(total) : 100;
        char line[200];
        Text_Format(line, sizeof line, "%5.1f%%  down %s  up %s  peers %d  left %s", percent, Rate(down).c_str(),
                    Rate(up).c_str(), BitBase_CountGood(bitbase), TimeLeft(left, down).c_str());
        if (terminal) {
            std::fprintf(stderr, "\r%-78s", line);
            lineOpen = true;
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
        std::fflush(stderr);
    }
    if (lineOpen) std::fprintf(stderr, "\n");
    const bool done = complete();
    int64_t fetched = 0;
    BitBase_GetTotals(bitbase, &fetched, nullptr, nullptr, nullptr, nullptr);
    if (!o.quiet) ReportBlocked(list);
    Starter_StopTransfer(manager, &member);
    Manager_SetActive(manager, 0);
    Manager_Delete(&manager);
    if (!o.quiet) {
        if (done) {
            std::fprintf(stderr, "complete: %s (%lld bytes fetched)\n", o.start.metafile.c_str(),
                         static_cast<long long>(fetched));
        } else {
            std::fprintf(stderr, "stopped: %s is incomplete; run the same command again to continue\n",
                         o.start.metafile.c_str());
        }
    }
    return done ? 0 : 1;
}
