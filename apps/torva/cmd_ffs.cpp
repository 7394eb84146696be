// torva ffs: the publisher's tools for the data container a skinned executable carries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "runtime/core.h"
#include "runtime/file.h"
#include "skin/comp2.h"
#include "skin/ffscntnr.h"
#include "skin/ffspack.h"

namespace {

const char kUsage[] =
    "usage: torva ffs pack <folder> -o OUT.ffs [--compress auto|always|never] [--exact-case]\n"
    "       torva ffs list <container or executable>\n"
    "       torva ffs extract <container or executable> -d FOLDER\n"
    "       torva ffs attach <executable> <container> -o OUT\n"
    "       torva ffs detach <executable> -o OUT [--container OUT.ffs]\n"
    "\n"
    "The data container holds a skin's files (settings.xml, images, icons) inside the\n"
    "executable that shows it.\n"
    "\n"
    "  pack     packs the folder's regular files (symbolic links and special files are refused)\n"
    "           with a name index. --compress: auto keeps what is smaller (default), always\n"
    "           compresses every non-empty file, never stores them as they are (data that\n"
    "           begins with \"FFC@\" is compressed in every mode). --exact-case: member names\n"
    "           are matched with their exact case (default: case is ignored).\n"
    "  list     one line per member: identifier, stored bytes, size, method, name (\"-\" when\n"
    "           the container does not name it).\n"
    "  extract  writes every member beneath FOLDER; never outside it, never through a link that\n"
    "           leads out, never over an existing file. Unnamed members become XXXXXXXX.bin.\n"
    "  attach   appends the container to a copy of the executable. Attach after stripping:\n"
    "           strip and similar tools drop appended data.\n"
    "  detach   writes the executable without its container, and the container alone.\n"
    "\n"
    "Existing output files are never replaced.\n"
    "Exit: 0 done, 1 no container found, 2 bad usage, unreadable input or a damaged container.\n";

// Always returns 2, so callers can write return Usage(...) for bad usage.
int Usage(const char* text) {
    std::fprintf(stderr, "torva ffs: %s (see 'torva ffs --help')\n", text);
    return 2;
}

// Positional arguments and the values of the options that take one.
struct Args {
    // values maps each valued option to its argument. A repeated option keeps the last value
    // given.
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    bool exactCase = false;
};

// args[0] is the verb and is skipped. A valued option takes the next argument even if that
// argument starts with '-', so "-o --x" sets -o to "--x". --exact-case is known only for pack; for
// other verbs it falls into the unknown-option branch. A lone "-" is positional.
bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& valued, Args* out) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool known = false;
        for (const std::string& v : valued) {
            if (a == v) {
                if (i + 1 >= args.size()) {
                    // Usage prints the message and its 2 is dropped; the caller turns false into
                    // exit 2.
                    Usage((a + " needs a value").c_str());
                    return false;
                }
                out->values[a] = args[++i];
                known = true;
            }
        }
        if (known) continue;
        if (a == "--exact-case" && args[0] == "pack") {
            out->exactCase = true;
        } else if (a.size() > 1 && a[0] == '-') {
            Usage(("unknown option " + a).c_str());
            return false;
        } else {
            out->positional.push_back(a);
        }
    }
    return true;
}

bool FreeOutput(const std::string& path) {
    // Any existing entry, file or folder, refuses the output, and callers check this before
    // producing anything.
    if (access(path.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "torva ffs: %s already exists; remove it or choose another name\n", path.c_str());
        return false;
    }
    return true;
}

bool Write(const std::string& path, const std::string& bytes, mode_t mode) {
    if (!File_WriteWhole(path.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()), FILE_WRITE)) {
        std::fprintf(stderr, "torva ffs: cannot write %s\n", path.c_str());
        return false;
    }
    // A mode of 0 leaves the file's mode as File_WriteWhole made it. Attach and detach pass the
    // executable's mode so the copy keeps its permission bits.
    if (mode && chmod(path.c_str(), mode) != 0) {
        std::fprintf(stderr, "torva ffs: cannot set the mode of %s\n", path.c_str());
        return false;
    }
    return true;
}

// The reader's last diagnostic line, shown as the reason a container was refused.
std::string g_lastLine;
// Each call overwrites the previous text, so only the last diagnostic emitted during the open is
// kept. Trailing CR and LF are stripped so it fits on one stderr line.
void KeepLine(const char* text) {
    g_lastLine = text;
    while (!g_lastLine.empty() && (g_lastLine.back() == '\n' || g_lastLine.back() == '\r')) g_lastLine.pop_back();
}

// Opens a container (verified) with the codec. 0 open, else the exit code, with its line.
int OpenVerified(Ffs* ffs, const std::string& path) {
    // The debug options and output hook are saved and restored right after Ffs_Open, so the
    // capture into g_lastLine covers only the open, with LOG_EXTERNAL added just for it.
    const uint32_t options = Debug_GetOptions();
    g_lastLine.clear();
    Debug_SetOutputHook(KeepLine);
    Debug_SetOptions(nullptr, options | LOG_EXTERNAL);
    const int opened = Ffs_Open(ffs, path.c_str(), 0, 1);
    Debug_SetOptions(nullptr, options);
    Debug_SetOutputHook(nullptr);
    if (opened) {
        // The codec is registered only after a successful open, before any member is read by the
        // callers.
        Ffs_RegisterCodec(ffs, COMP2_NAME, COMP2_VERSION, Comp2_Codec());
        return 0;
    }
    // No container gives exit 1. Otherwise access tells an unreadable file from a damaged
    // container, and the damaged case quotes the captured line as its reason.
    if (Ffs_GetStatus(ffs) == FFS_NO_CONTAINER) {
        std::fprintf(stderr, "torva ffs: %s holds no container\n", path.c_str());
        return 1;
    }
    if (access(path.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "torva ffs: cannot read %s\n", path.c_str());
    } else {
        std::fprintf(stderr, "torva ffs: %s holds a damaged container: %s\n", path.c_str(), g_lastLine.c_str());
    }
    return 2;
}

// The container's own bytes, as found in its host.
bool ContainerBytes(Ffs* ffs, const std::string& path, std::string* host, std::string* container, int64_t* base) {
    uint32_t size = 0;
    std::string error;
    // The layout gives the container's base and size inside its host. The host is read whole and
    // must hold at least base + size bytes, so base 4096 with size 2000 needs 6096.
    if (!Ffs_GetLayout(ffs, base, &size, nullptr, nullptr) || !FfsPack_ReadFile(path.c_str(), host, &error) ||
        static_cast<int64_t>(host->size()) < *base + size) {
        std::fprintf(stderr, "torva ffs: cannot read %s\n", path.c_str());
        return false;
    }
    *container = host->substr(static_cast<size_t>(*base), size);
    return true;
}

// Only permission and set-id/sticky bits (07777) are kept. A failed stat gives 0, which Write
// treats as leaving the mode alone.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Appended containers end with their base and size; a mismatch means something was added
// after the container or the file was cut.
void CheckTrailer(Ffs* ffs, const std::string& path) {
    int64_t base = 0, hostSize = 0;
    uint32_t size = 0;
    // A base of 0 is a container standing alone, which has no trailer to check.
    if (!Ffs_GetLayout(ffs, &base, &size, nullptr, &hostSize) || base == 0) return;
    // Attach writes 8 trailer bytes after the container. With base 4096 and size 2000, a host of
    // 6104 bytes passes, while 6110 is reported as 14 bytes where 8 were expected. This is only a
    // note and the command carries on.
    if (base + size + 8 != hostSize) {
        std::fprintf(stderr, "torva ffs: note: %s has %lld bytes after its container where 8 were expected\n",
                     path.c_str(), static_cast<long long>(hostSize - base - size));
    }
}

int Pack(const Args& a) {
    if (a.positional.size() != 1) return Usage("pack takes one folder");
    const auto out = a.values.find("-o");
    if (out == a.values.end()) return Usage("pack needs -o OUT.ffs");
    // auto applies when --compress is absent.
    int mode = FFS_COMPRESS_AUTO;
    if (const auto c = a.values.find("--compress"); c != a.values.end()) {
        if (c->second == "auto") {
            mode = FFS_COMPRESS_AUTO;
        } else if (c->second == "always") {
            mode = FFS_COMPRESS_ALWAYS;
        } else if (c->second == "never") {
            mode = FFS_COMPRESS_NEVER;
        } else {
            return Usage("--compress takes auto, always or never");
        }
    }
    // The output is checked before the folder is read and packed, so a name clash costs no work.
    if (!FreeOutput(out->second)) return 2;
    std::vector<FfsPackMember> members;
    std::string container, error;
    if (!FfsPack_ReadFolder(a.positional[0].c_str(), &members, &error) ||
        !FfsPack_Build(members, mode, a.exactCase, &container, &error)) {
        std::fprintf(stderr, "torva ffs: %s\n", error.c_str());
        return 2;
    }
    if (!Write(out->second, container, 0)) return 2;
    std::fprintf(stderr, "wrote %s: %zu member%s, %zu bytes\n", out->second.c_str(), members.size(),
                 members.size() == 1 ? "" : "s", container.size());
    return 0;
}

int List(Ffs* ffs, const Args& a) {
    if (a.positional.size() != 1) return Usage("list takes one container or executable");
    if (const int rc = OpenVerified(ffs, a.positional[0])) return rc;
    CheckTrailer(ffs, a.positional[0]);
    std::map<uint32_t, std::string> names;
    bool indexed = false;
    FfsPack_ReadNames(ffs, &names, &indexed);
    uint32_t indexId = 0;
    // The index member's identifier, found by its name, is used below to hide the index itself
    // when ReadNames reports that names came from it.
    Ffs_MemberId(ffs, FFSPACK_INDEX_NAME, &indexId);
    int rc = 0;
    for (int i = 0; i < Ffs_GetCount(ffs); ++i) {
        FfsEntry e;
        uint32_t size = 0;
        // An unreadable entry is reported and sets exit 2, but the listing goes on with the next
        // one.
        if (!Ffs_GetEntry(ffs, i, &e) || !Ffs_MemberSizeById(ffs, e.id, &size)) {
            std::fprintf(stderr, "torva ffs: member %d cannot be read\n", i);
            rc = 2;
            continue;
        }
        if (indexed && e.id == indexId) continue;
        const auto name = names.find(e.id);
        std::string shown = name == names.end() ? "-" : name->second;
        // Bytes below 0x20 in a name become '?', so each member stays on one tab-separated line.
        for (char& ch : shown) {
            if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
        }
        // The columns are the identifier as eight hex digits, the stored length, the member size,
        // the method and the name.
        std::printf("%.8X\t%u\t%u\t%s\t%s\n", e.id, e.storedLength, size, e.method, shown.c_str());
    }
    return rc;
}

int Extract(Ffs* ffs, const Args& a) {
    if (a.positional.size() != 1) return Usage("extract takes one container or executable");
    const auto dir = a.values.find("-d");
    if (dir == a.values.end()) return Usage("extract needs -d FOLDER");
    if (const int rc = OpenVerified(ffs, a.positional[0])) return rc;
    FfsExtractResult result;
    // The extractor's lines and the written count are printed even when extraction fails, so a
    // partial run shows how far it got.
    const int ok = FfsPack_Extract(ffs, dir->second.c_str(), &result);
    for (const std::string& line : result.lines) std::fprintf(stderr, "torva ffs: %s\n", line.c_str());
    std::fprintf(stderr, "extracted %d member%s to %s\n", result.written, result.written == 1 ? "" : "s",
                 dir->second.c_str());
    return ok ? 0 : 2;
}

int Attach(Ffs* ffs, const Args& a) {
    if (a.positional.size() != 2) return Usage("attach takes an executable and a container");
    const auto out = a.values.find("-o");
    if (out == a.values.end()) return Usage("attach needs -o OUT");
    const std::string& exe = a.positional[0];
    if (!FreeOutput(out->second)) return 2;
    // The executable is opened first. A successful open means it already carries a container, and
    // any status other than FFS_NO_CONTAINER means it could not be read; either way attaching is
    // refused.
    if (Ffs_Open(ffs, exe.c_str(), 0, 0) || Ffs_GetStatus(ffs) != FFS_NO_CONTAINER) {
        std::fprintf(stderr, "torva ffs: %s already holds a container or cannot be read; detach it first\n",
                     exe.c_str());
        return 2;
    }
    // A container argument that holds no container is bad input here, so 1 becomes 2.
    if (const int rc = OpenVerified(ffs, a.positional[1])) return rc == 1 ? 2 : rc;
    std::string host, container, bytes, error;
    int64_t base = 0;
    if (!ContainerBytes(ffs, a.positional[1], &host, &container, &base)) return 2;
    if (!FfsPack_ReadFile(exe.c_str(), &bytes, &error)) {
        std::fprintf(stderr, "torva ffs: %s\n", error.c_str());
        return 2;
    }
    // The container will start right after the executable's last byte.
    const int64_t newBase = static_cast<int64_t>(bytes.size());
    // Offsets are 32 bits, so newBase plus the container plus the 8-byte trailer must stay within
    // 0xFFFFFFFF. Rebase then moves the container's own offsets from its old base to newBase.
    if (newBase + static_cast<int64_t>(container.size()) + 8 > int64_t{0xFFFFFFFF} ||
        !FfsPack_Rebase(&container, base, newBase, &error)) {
        std::fprintf(stderr, "torva ffs: the container does not fit 32-bit offsets after %s\n", exe.c_str());
        return 2;
    }
    bytes += container;
    // The trailer is the base and then the size, each as four bytes with the lowest byte first. A
    // base of 0x00012345 is written as 45 23 01 00, which is what CheckTrailer expects.
    for (uint32_t v : {static_cast<uint32_t>(newBase), static_cast<uint32_t>(container.size())}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    }
    return Write(out->second, bytes, ModeOf(exe)) ? 0 : 2;
}

int Detach(Ffs* ffs, const Args& a) {
    if (a.positional.size() != 1) return Usage("detach takes one executable");
    const auto out = a.values.find("-o");
    if (out == a.values.end()) return Usage("detach needs -o OUT");
    const auto alone = a.values.find("--container");
    // Both outputs are checked before anything is read, so a clash leaves nothing written.
    if (!FreeOutput(out->second) || (alone != a.values.end() && !FreeOutput(alone->second))) return 2;
    const std::string& exe = a.positional[0];
    if (const int rc = OpenVerified(ffs, exe)) return rc;
    CheckTrailer(ffs, exe);
    std::string host, container, error;
    int64_t base = 0;
    if (!ContainerBytes(ffs, exe, &host, &container, &base)) return 2;
    if (base == 0) {
        std::fprintf(stderr, "torva ffs: %s is a container alone, not an executable with one\n", exe.c_str());
        return 2;
    }
    // The executable is the host's first base bytes, which drops the container and its trailer. It
    // is written before the container, so a later failure leaves it on disk.
    if (!Write(out->second, host.substr(0, static_cast<size_t>(base)), ModeOf(exe))) return 2;
    if (alone != a.values.end()) {
        // Rebasing to 0 makes the container's offsets hold when it stands alone, as pack writes
        // it.
        if (!FfsPack_Rebase(&container, base, 0, &error)) {
            std::fprintf(stderr, "torva ffs: %s\n", error.c_str());
            return 2;
        }
        if (!Write(alone->second, container, 0)) return 2;
    }
    return 0;
}

}  // namespace

int Command_Ffs(const std::vector<std::string>& args) {
    // --help or -h anywhere among the arguments, even after the verb, wins over everything else.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (args.empty()) return Usage("expected pack, list, extract, attach or detach");
    const std::string& verb = args[0];
    // valued lists the options that take a value for each verb. list takes none, so any option
    // given to list is unknown.
    std::vector<std::string> valued;
    if (verb == "pack") {
        valued = {"-o", "--compress"};
    } else if (verb == "extract") {
        valued = {"-d"};
    } else if (verb == "attach") {
        valued = {"-o"};
    } else if (verb == "detach") {
        valued = {"-o", "--container"};
    } else if (verb != "list") {
        return Usage(("unknown ffs command " + verb).c_str());
    }
    Args a;
    if (!Parse(args, valued, &a)) return 2;
    // pack builds from a folder and needs no Ffs object.
    if (verb == "pack") return Pack(a);
    Ffs* ffs = nullptr;
    // The single Ffs object serves whichever verb runs and is deleted afterwards; if creating it
    // fails, the exit code is 2.
    if (!Ffs_Create(&ffs)) return 2;
    int rc = 2;
    if (verb == "list") rc = List(ffs, a);
    if (verb == "extract") rc = Extract(ffs, a);
    if (verb == "attach") rc = Attach(ffs, a);
    if (verb == "detach") rc = Detach(ffs, a);
    Ffs_Delete(&ffs);
    return rc;
}
