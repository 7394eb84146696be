// torva make: a metafile for a file or a folder.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "content/maker.h"
#include "progress.h"
#include "runtime/file.h"

namespace {

const char kUsage[] =
    "usage: torva make <file or folder> -o OUT.torrent [options]\n"
    "\n"
    "Hashes the file or the folder's files and writes a metafile for them. The files of a folder\n"
    "are listed sorted by path; symbolic links and special files are left out.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE       the metafile to write (an existing file is not replaced)\n"
    "  -t, --tracker URL       an announce URL (repeatable; each one a tier of its own)\n"
    "  -w, --web-seed URL      a web seed URL (repeatable)\n"
    "  --piece-length BYTES    a power of two from 16K to 64M (K and M suffixes accepted;\n"
    "                          default: chosen from the total size)\n"
    "  --private               set the private flag\n"
    "  --comment TEXT          a comment stored in the metafile\n"
    "  -q, --quiet             no progress output\n"
    "\n"
    "Exit: 0 written, 2 bad usage or unreadable input.\n";

// maker goes to Maker_Build as it is; output and quiet are used only here.
struct Options {
    MakerOptions maker;
    std::string output;
    bool quiet = false;
};

bool Parse(const std::vector<std::string>& args, Options* o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Captures i by reference and advances it past the value, so the loop continues after it.
        const auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "torva make: %s needs a value (see 'torva make --help')\n", a.c_str());
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-o" || a == "--output") {
            if (!value(&o->output)) return false;
        } else if (a == "-t" || a == "--tracker") {
            if (!value(&v)) return false;
            // Each -t adds one entry; the usage gives each its own tier.
            o->maker.trackers.push_back(v);
        } else if (a == "-w" || a == "--web-seed") {
            if (!value(&v)) return false;
            o->maker.webSeeds.push_back(v);
        } else if (a == "--piece-length") {
            if (!value(&v)) return false;
            // Maker_ParsePieceLength decides what is valid. A rejected value ends parsing with
            // exit 2.
            if (!Maker_ParsePieceLength(v.c_str(), &o->maker.pieceLength)) {
                std::fprintf(stderr, "torva make: --piece-length: not a power of two from 16K to 64M: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--private") {
            o->maker.isPrivate = true;
        } else if (a == "--comment") {
            if (!value(&o->maker.comment)) return false;
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "torva make: unknown option %s (see 'torva make --help')\n", a.c_str());
            return false;
        } else if (o->maker.source.empty()) {
            o->maker.source = a;
        } else {
            std::fprintf(stderr, "torva make: one file or folder only (see 'torva make --help')\n");
            return false;
        }
    }
    if (o->maker.source.empty()) {
        std::fprintf(stderr, "torva make: expected a file or folder (see 'torva make --help')\n");
        return false;
    }
    // -o has no default and is required.
    if (o->output.empty()) {
        std::fprintf(stderr, "torva make: expected -o OUT.torrent (see 'torva make --help')\n");
        return false;
    }
    return true;
}

}  // namespace

int Command_Make(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options o;
    if (!Parse(args, &o)) return 2;
    // Checked before the hashing, which may take long.
    if (access(o.output.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "torva make: %s already exists; remove it or choose another name\n", o.output.c_str());
        return 2;
    }
    // Every metafile records the tool version and the current time in seconds since the epoch.
    o.maker.createdBy = std::string("torva ") + TORVA_VERSION;
    o.maker.creationDate = static_cast<int64_t>(std::time(nullptr));
    PieceProgress hashing;
    hashing.label = "hashing";
    // The terminal flag goes into the progress state. With -q no callback is passed, but
    // PieceProgress_End is still called after Maker_Build.
    hashing.terminal = isatty(STDERR_FILENO) != 0;
    MakerResult result;
    std::string error;
    const int made = Maker_Build(o.maker, o.quiet ? nullptr : PieceProgress_Show, &hashing, &result, &error);
    PieceProgress_End(&hashing);
    // A failed build writes nothing, and its reason comes from Maker_Build.
    if (!made) {
        std::fprintf(stderr, "torva make: %s\n", error.c_str());
        return 2;
    }
    // Written whole to a temporary file and renamed, so a crash never leaves half a metafile.
    if (!File_WriteWhole(o.output.c_str(), result.metafile.data(), static_cast<int64_t>(result.metafile.size()), FILE_WRITE)) {
        std::fprintf(stderr, "torva make: cannot write %s\n", o.output.c_str());
        return 2;
    }
    if (!o.quiet) {
        std::fprintf(stderr, "wrote %s: %d file%s, %lld bytes, %d pieces of %lld bytes%s\n", o.output.c_str(),
                     result.files, result.files == 1 ? "" : "s", static_cast<long long>(result.totalLength),
                     result.pieces, static_cast<long long>(result.pieceLength), o.maker.isPrivate ? ", private" : "");
        // Left-out entries are counted by the maker and reported only when there are any, with
        // both nouns made plural together.
        if (result.skipped > 0) {
            std::fprintf(stderr, "left out %d link%s or special file%s\n", result.skipped, result.skipped == 1 ? "" : "s",
                         result.skipped == 1 ? "" : "s");
        }
    }
    return 0;
}
