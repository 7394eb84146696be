// torva: the command line of TorvaOne. It starts and ends the runtime the way the skinned
// application does, then runs one sub-command.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "runtime/core.h"
#include "runtime/memory.h"
#include "runtime/text.h"

namespace {

// Log options, matched without regard to case after a leading '-' or '/'; Run drops them from the
// arguments, and Debug_ParseOptions reads them from the whole command line.
constexpr const char* kLogWords[] = {"debug", "unique", "window", "cachewrites", "timestamp", "append", "externalprint"};

// A row of the dispatch table; run gets only the arguments after the command name.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

// Sub-commands join this table as the engine grows.
constexpr Command kCommands[] = {
    {"info", "show what a metafile describes", Command_Info},
    {"verify", "check content on disk against a metafile", Command_Verify},
    {"get", "download a torrent's content", Command_Get},
    {"seed", "serve a torrent's complete content to peers", Command_Seed},
    {"make", "write a metafile for a file or folder", Command_Make},
    {"ffs", "pack, list, extract, attach and detach skin containers", Command_Ffs},
    {nullptr, nullptr, nullptr},
};

// Walks the table, skipping the terminating null row, and prints the "commands:" heading once,
// before the first named command.
void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: torva [log options] <command> [arguments]\n"
                 "       torva --help | --version\n"
                 "\n"
                 "TorvaOne downloads one torrent from BitTorrent peers and HTTP reliable sources,\n"
                 "verifying every piece. This is its command line.\n");
    bool any = false;
    for (const Command& c : kCommands) {
        if (!c.name) continue;
        if (!any) std::fprintf(out, "\ncommands:\n");
        any = true;
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    }
    std::fprintf(out,
                 "\nlog options (anywhere on the line):\n"
                 "  -debug          write debug.log beside the executable (or in ~/.local/state/torvaone)\n"
                 "  -unique         as -debug, one dated log a day, appended\n"
                 "  -window         copy diagnostics to standard error\n"
                 "  -timestamp      stamp every log line with the local time\n"
                 "  -append         append to the log instead of starting it anew\n"
                 "  -cachewrites    let the system cache log writes\n"
                 "\nRun 'torva <command> --help' for a command's own options.\n");
}

// "-DEBUG" and "/debug" both match; "--debug" does not, since the text compared after the first
// character is "-debug".
bool IsLogWord(const char* arg) {
    if (arg[0] != '-' && arg[0] != '/') return false;
    for (const char* word : kLogWords) {
        if (Text_EqualNoCase(arg + 1, word)) return true;
    }
    return false;
}

// Log words are removed wherever they stand, so "torva -debug seed x y" runs seed with [x, y].
// When nothing else remains, usage goes to stderr with exit 2.
int Run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!IsLogWord(argv[i])) args.emplace_back(argv[i]);
    }
    if (args.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string& first = args[0];
    // Help and version words count only in the first position; later ones pass to the command,
    // which handles its own --help.
    if (first == "--help" || first == "-h" || first == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("torva %s\n", TORVA_VERSION);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (c.name && first == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "torva: unknown command '%s' (see 'torva --help')\n", first.c_str());
    return 2;
}

}  // namespace

// Arguments are recorded before Debug_ParseOptions reads them, and the flags are complete before
// Core_Init opens the log. The runtime comes down in the reverse order after the command returns,
// and error reports are always on.
int main(int argc, char** argv) {
    Core_SetArgs(argc, argv);
    uint32_t flags = 0;
    Debug_ParseOptions(Core_CommandLine(), &flags);
    flags |= LOG_REPORT | LOG_ERRORFILE;
    Memory_SetTracking(1);
    Core_Init("debug.log", flags);
    Memory_Init(MEMORY_DEFAULT_LIMIT);

    int rc = Run(argc, argv);

    Memory_Remove();
    Core_Remove();
    return rc;
}
