// torva seed: serves complete content to peers until stopped.
#include <cstdio>
#include <string>
#include <vector>

#include "client/starter.h"
#include "commands.h"
#include "content/content.h"
#include "runtime/bitfield.h"
#include "runtime/text.h"
#include "session.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/manager.h"

namespace {

// Printed as the head of the help text, followed by kNetworkOptionsHelp and then kExit, so it ends
// with the "options:" heading that the shared option lines continue.
const char kUsage[] =
    "usage: torva seed [options] <metafile> <folder>\n"
    "\n"
    "Checks the content in the folder (the one that holds the torrent's file or top folder)\n"
    "and serves it to peers until Ctrl-C. It does not start when the content is incomplete.\n"
    "\n"
    "options:\n";

// Each code matches a return of Command_Seed: 0 after Run, 1 when verified pieces fall short, 2
// from a failed Parse, a path that is not a folder, or a failed Session::Start (which presets 2).
const char kExit[] =
    "\n"
    "Exit: 0 stopped after serving, 1 the content is incomplete, 2 bad usage or unusable input.\n";

// What Parse fills: the starter options (metafile, save folder, peer log, limits, throttles) and
// the network options shared with other transfer commands.
struct Options {
    StarterOptions start;
    NetworkOptions network;
};

bool Parse(const std::vector<std::string>& args, Options* o) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const int shared = Session_ParseOption("seed", args, &i, &o->network, &o->start);
        // A negative result means a missing or bad value, whose message Session_ParseOption has
        // already printed.
        if (shared < 0) return false;
        if (shared > 0) continue;
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "torva seed: unknown option %s (see 'torva seed --help')\n", a.c_str());
            return false;
        }
        positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "torva seed: expected a metafile and a folder (see 'torva seed --help')\n");
        return false;
    }
    o->start.metafile = positional[0];
    o->start.saveFolder = positional[1];
    return true;
}

}  // namespace

// Help is checked before parsing, so --help anywhere wins even beside bad options. Seeding then
// needs a folder, a started session (which checks existing files against the metafile) and every
// piece verified.
int Command_Seed(const std::vector<std::string>& args) {
    if (Session_WantsHelp(args)) {
        std::printf("%s%s%s", kUsage, kNetworkOptionsHelp, kExit);
        return 0;
    }
    Options o;
    if (!Parse(args, &o)) return 2;
    if (!Session_IsFolder(o.start.saveFolder)) {
        std::fprintf(stderr, "torva seed: %s: not a folder\n", o.start.saveFolder.c_str());
        return 2;
    }
    Session session("seed");
    int code = 0;
    if (!session.Start(o.start, o.network, &code)) return code;
    Base* base = session.base();
    Content* content = Base_GetContent(base);
    // Read before the engine runs: afterwards its thread owns the bit field.
    const BitField* have = Content_GetHaveBits(content);
    const int pieces = Content_GetPieceCount(content);
    const int verified = BitField_GetCount(have);
    // With 998 of 1000 pieces verified, the message names both counts and the command exits 1; the
    // Session destructor stops the engine.
    if (verified < pieces) {
        std::fprintf(stderr, "torva seed: %s holds %d of the %d pieces of %s; seeding needs all of them ('torva verify' "
                     "tells more)\n", o.start.saveFolder.c_str(), verified, pieces, Content_GetName(content));
        return 1;
    }
    BitBase* bitbase = Base_GetBitBase(base);
    // Reads only the sent total of the peer side: bytes uploaded to peers.
    const auto uploaded = [&] {
        int64_t sent = 0;
        BitBase_GetTotals(bitbase, nullptr, &sent, nullptr, nullptr, nullptr);
        return sent;
    };
    if (!o.network.quiet) {
        std::fprintf(stderr, "seeding %s (%lld bytes); Ctrl-C stops\n", Content_GetName(content),
                     static_cast<long long>(Content_GetTotalLength(content)));
    }
    RateMeter meter;
    double unusedDown = 0, unusedUp = 0;
    // The first Measure records totals and time as a baseline, so the first status line shows the
    // rate since seeding began rather than 0.
    meter.Measure(base, &unusedDown, &unusedUp);   // the baseline
    // done() never returns true, so only SIGINT or SIGTERM ends seeding; Run's result is ignored
    // because both ways exit 0.
    session.Run([] { return false; }, [&] {
        double down = 0, up = 0;
        meter.Measure(base, &down, &up);
        char line[200];
        Text_Format(line, sizeof line, "port %d  up %s  peers %d  uploaded %lld bytes",
                    Manager_GetListenPort(session.manager()), Session_Rate(up).c_str(), BitBase_CountGood(bitbase),
                    static_cast<long long>(uploaded()));
        return std::string(line);
    });
    // Taken before Stop, which deletes the manager that base and bitbase were reached through.
    const int64_t sent = uploaded();
    session.Stop();
    if (!o.network.quiet) std::fprintf(stderr, "stopped: %lld bytes uploaded\n", static_cast<long long>(sent));
    return 0;
}
