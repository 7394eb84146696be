// torva get: one download without a window, through the torrent starter the application uses.
#include <cstdio>
#include <string>
#include <vector>

#include "client/starter.h"
#include "commands.h"
#include "content/content.h"
#include "runtime/text.h"
#include "session.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/piece.h"
#include "websource/webbase.h"

namespace {

const char kUsage[] =
    "usage: torva get [options] <metafile path or URL>\n"
    "\n"
    "Downloads the torrent's content from BitTorrent peers, verifying every piece, and exits\n"
    "when all of it is on disk. Files keep the .partial suffix until they are complete. Run it\n"
    "again on the same folder to continue: what is already verified is not fetched again.\n"
    "\n"
    "options:\n"
    "  -d, --save-path DIR   where the content goes (default: the current folder)\n"
    "  --order MODE          Scarcity (default), Sequential, SequentialRanged, Random, Backward\n"
    "                        or Scissor\n"
    "  --no-peer             no BitTorrent peers\n"
    "  --no-reliable         no HTTP reliable sources\n"
    "  --web-stagger         two connections per reliable source, the second asking while the\n"
    "                        first is halfway through its answer\n";

const char kExit[] =
    "\n"
    "Exit: 0 complete and verified, 1 stopped before that (Ctrl-C), 2 bad usage or unusable input.\n";

// start describes the download, and network holds the options that Session_ParseOption fills.
struct Options {
    StarterOptions start;
    NetworkOptions network;
};

// false with one line on stderr.
bool Parse(const std::vector<std::string>& args, Options* o) {
    // args starts after the command name, so there is no verb to skip. The first argument that is
    // not an option is the metafile.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Captures i by reference, checks that a value follows, and advances i past it, so the
        // loop resumes after the value.
        const auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "torva get: %s needs a value (see 'torva get --help')\n", a.c_str());
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        // Shared options are tried first. A negative result is an error already reported, a
        // positive one means the argument was taken (i is passed so a value can be consumed), and
        // zero leaves it to the cases below.
        const int shared = Session_ParseOption("get", args, &i, &o->network, &o->start);
        if (shared < 0) return false;
        if (shared > 0) continue;
        if (a == "-d" || a == "--save-path") {
            if (!value(&o->start.saveFolder)) return false;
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
        } else if (a == "--web-stagger") {
            o->start.reliableStagger = true;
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

}  // namespace

int Command_Get(const std::vector<std::string>& args) {
    if (Session_WantsHelp(args)) {
        std::printf("%s%s%s", kUsage, kNetworkOptionsHelp, kExit);
        return 0;
    }
    Options o;
    if (!Parse(args, &o)) return 2;
    // An empty save folder skips this check; the usage says the current folder is then used.
    if (!o.start.saveFolder.empty() && !Session_IsFolder(o.start.saveFolder)) {
        std::fprintf(stderr, "torva get: %s: not a folder\n", o.start.saveFolder.c_str());
        return 2;
    }
    Session session("get");
    int code = 0;
    // On failure Start sets code, which is returned as the exit status.
    if (!session.Start(o.start, o.network, &code)) return code;
    Base* base = session.base();
    Content* content = Base_GetContent(base);
    BitBase* bitbase = Base_GetBitBase(base);
    const int64_t total = Content_GetTotalLength(content);
    // The engine thread owns the have bits; the completion time is what may be read here.
    const auto complete = [&] { return Base_GetCompletionTime(base) != 0; };
    RateMeter meter;
    double unusedDown = 0, unusedUp = 0;
    // The rates from this first reading are discarded.
    meter.Measure(base, &unusedDown, &unusedUp);   // the baseline
    session.Run(complete, [&] {
        double down = 0, up = 0;
        meter.Measure(base, &down, &up);
        const int64_t left = Content_GetBytesLeft(content);
        // For example, total 1000 bytes with 250 left shows 75.0%. A total of 0 shows 100% instead
        // of dividing by zero.
        const double percent = total > 0 ? 100.0 * static_cast<double>(total - left) / static_cast<double>(total) : 100;
        char line[200];
        // Web seeds are shown only when the torrent has some.
        char web[32] = "";
        if (WebBase_GetMemberCount(Base_GetWebBase(base)) > 0) {
            Text_Format(web, sizeof web, "  web %d", WebBase_GetRunningCount(Base_GetWebBase(base)));
        }
        // The time-left estimate combines the bytes still missing with the current download rate.
        Text_Format(line, sizeof line, "%5.1f%%  down %s  up %s  peers %d%s  left %s", percent,
                    Session_Rate(down).c_str(), Session_Rate(up).c_str(), BitBase_CountGood(bitbase), web,
                    Session_TimeLeft(left, down).c_str());
        return std::string(line);
    });
    // done is read before Stop, so it reflects the state at the end of Run.
    const bool done = complete();
    int64_t fromPeers = 0, fromWeb = 0;
    Session_Received(base, &fromPeers, &fromWeb);
    session.Stop();
    if (!o.network.quiet) {
        // The total fetched is peers plus web; the web share is named only when it is above zero.
        if (done && fromWeb > 0) {
            std::fprintf(stderr, "complete: %s (%lld bytes fetched, %lld from web seeds)\n", o.start.metafile.c_str(),
                         static_cast<long long>(fromPeers + fromWeb), static_cast<long long>(fromWeb));
        } else if (done) {
            std::fprintf(stderr, "complete: %s (%lld bytes fetched)\n", o.start.metafile.c_str(),
                         static_cast<long long>(fromPeers));
        } else {
            std::fprintf(stderr, "stopped: %s is incomplete; run the same command again to continue\n",
                         o.start.metafile.c_str());
        }
    }
    // Exit 1 means the download stopped before completion.
    return done ? 0 : 1;
}
