// torva info and torva verify: what a metafile describes, and how much of it is on disk.
// Both stand on the content description, file list, storage and cache of the engine.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/starter.h"
#include "commands.h"
#include "content/cache.h"
#include "content/content.h"
#include "content/filelist.h"
#include "content/scan.h"
#include "content/storage.h"
#include "content/urllist.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace {

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Loads the metafile; on failure one line on stderr.
bool Load(Content* content, const char* command, const std::string& location) {
    std::string reason;
    if (Starter_LoadMetafile(content, location, &reason)) return true;
    std::fprintf(stderr, "torva %s: %s: %s\n", command, location.c_str(), reason.c_str());
    return false;
}

// A name from a metafile as a terminal may show it: valid UTF-8 stays, any other byte and
// every control character is written as \xNN.
std::string Printable(const std::string& text) {
    std::string out;
    // i moves ahead by the whole sequence length when the bytes are valid UTF-8, and by one byte
    // otherwise, so a bad lead byte never swallows the bytes after it.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // n is the length that a lead byte announces: below 0x80 one byte, below 0xE0 two, below
        // 0xF0 three, otherwise four. For example 0xC3 gives 2, so "é" (C3 A9) is copied whole
        // when Text_IsUtf8 accepts both bytes.
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The bounds check stops a sequence cut off at the end of the name from being read past
        // the end. Such a byte falls through and is escaped, so a final lone 0xE2 becomes \xE2.
        if (c >= 0x80 && i + n <= text.size() && Text_IsUtf8(text.data() + i, static_cast<int>(n))) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // This is reached by ASCII and by bytes that did not form accepted UTF-8. Controls below
        // 0x20, DEL (0x7F) and any byte from 0x80 up are escaped, so ESC (0x1B) becomes the four
        // characters \x1B.
        if (c < 0x20 || c >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// An argument that looks like an option where none is known: named as such.
bool UnknownOption(const char* command, const std::vector<std::string>& args) {
    // Any argument longer than one character that starts with '-' counts, so a lone "-" passes as
    // a positional. Only the first such argument is reported. Help flags are handled by the
    // callers before this runs.
    for (const std::string& arg : args) {
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "torva %s: unknown option '%s' (see 'torva %s --help')\n", command,
                         Printable(arg).c_str(), command);
            return true;
        }
    }
    return false;
}

// Reliable sources read from a "url-list" are shown as web seeds.
void PrintUrls(UrlList* list, const char* label) {
    UrlEntry* entry = nullptr;
    for (UrlList_GetFirst(list, &entry); entry; UrlList_GetNext(list, entry, &entry)) {
        const char* url = nullptr;
        // The entry's own kind overrides the caller's label, so a web seed in either list prints
        // as "web seed".
        const char* shown = UrlList_GetKind(list, entry) == URLLIST_KIND_WEBSEED ? "web seed" : label;
        if (UrlList_GetUrl(list, entry, &url)) std::printf("%s: %s\n", shown, url);
    }
}

// The path of a file under the save folder: multi-file contents keep their top folder.
std::string SavedPath(Content* content, FileListMember* member) {
    std::string path;
    // For example, a multi-file content named "Album" with member "cd1/a.flac" gives
    // "Album/cd1/a.flac". A single-file content shows the member path alone.
    if (Content_IsMultiFile(content)) {
        path = Content_GetName(content);
        path += '/';
    }
    path += FileList_GetMemberMetaPath(member);
    return Printable(path);
}

// Shared with ShowProgress through the callback's user pointer. last is the Clock_Seconds time of
// the latest line, and shown records that a line was drawn and must be wiped.
struct Progress {
    double last = 0;
    bool shown = false;
};

void ShowProgress(void* user, int checked, int total) {
    auto* progress = static_cast<Progress*>(user);
    const double now = Clock_Seconds();
    // Lines are throttled to one per quarter second, but the final call with checked == total
    // always prints, so the line ends at 100%.
    if (checked < total && now - progress->last < 0.25) return;
    progress->last = now;
    progress->shown = true;
    // The product is taken in 64 bits so that checked * 100 cannot overflow int. For example, 37
    // of 148 pieces gives 3700 / 148 = 25%. A zero total shows 100% instead of dividing by zero,
    // and the leading \r redraws the same line.
    std::fprintf(stderr, "\rverifying: %d/%d pieces (%d%%)", checked, total,
                 total ? static_cast<int>(int64_t{checked} * 100 / total) : 100);
    std::fflush(stderr);
}

}  // namespace

int Command_Info(const std::vector<std::string>& args) {
    if (args.size() == 1 && IsHelp(args[0])) {
        std::printf(
            "usage: torva info <metafile path or http URL>\n"
            "\n"
            "Shows what a torrent metafile describes: its name, info hash, piece geometry, files,\n"
            "trackers and reliable sources. A metafile that is not sound (unsafe file paths,\n"
            "impossible sizes, damaged encoding) is refused with the reason.\n"
            "Exit: 0 shown, 2 bad usage or a metafile that cannot be read or is not sound.\n");
        return 0;
    }
    if (UnknownOption("info", args)) return 2;
    if (args.size() != 1 || args[0].empty()) {
        std::fprintf(stderr, "torva info: expected one metafile (see 'torva info --help')\n");
        return 2;
    }
    Content* content = nullptr;
    Content_Create(&content);
    int rc = 2;
    if (Load(content, "info", args[0])) {
        char hash[CONTENT_HASH_TEXT_ROOM];
        Content_GetInfoHashText(content, hash, sizeof hash);
        Text_Lower(hash);
        FileList* files = Content_GetFileList(content);
        // Padding is part of the piece geometry but no file of the content.
        long long size = 0;
        int count = 0;
        // Count and size need a first pass because they print before the per-file lines of the
        // second pass.
        for (FileListMember* m = FileList_GetFirst(files); m; m = FileList_GetNext(files, m)) {
            if (FileList_IsMemberPad(m)) continue;
            size += FileList_GetMemberLength(m);
            ++count;
        }
        std::printf("name: %s\n", Printable(Content_GetName(content)).c_str());
        std::printf("info hash: %s\n", hash);
        std::printf("piece length: %d\n", Content_GetPieceLength(content));
        std::printf("pieces: %d\n", Content_GetPieceCount(content));
        std::printf("total size: %lld\n", size);
        std::printf("files: %d\n", count);
        for (FileListMember* m = FileList_GetFirst(files); m; m = FileList_GetNext(files, m)) {
            if (FileList_IsMemberPad(m)) continue;
            std::printf("file: %lld %s\n", static_cast<long long>(FileList_GetMemberLength(m)),
                        SavedPath(content, m).c_str());
        }
        PrintUrls(Content_GetAnnounceList(content), "tracker");
        PrintUrls(Content_GetReliableList(content), "reliable");
        // A failed flush, such as a closed pipe or a full disk, turns a shown result into exit 2,
        // so truncated output never reads as success.
        rc = std::fflush(stdout) == 0 ? 0 : 2;
    }
    Content_Delete(&content);
    return rc;
}

int Command_Verify(const std::vector<std::string>& args) {
    if (args.size() == 1 && IsHelp(args[0])) {
        std::printf(
            "usage: torva verify <metafile> <save folder>\n"
            "\n"
            "Hashes the content saved under the folder, piece by piece, against the metafile and\n"
            "prints how much of it is present. A single file is looked for as <folder>/<name>, the\n"
            "files of a multi-file torrent under <folder>/<name>/. Files still under their partial\n"
            "name (<file>.partial) are read too. Nothing is written.\n"
            "Exit: 0 complete, 1 incomplete, 2 bad usage or unreadable input.\n");
        return 0;
    }
    if (UnknownOption("verify", args)) return 2;
    if (args.size() != 2 || args[0].empty() || args[1].empty()) {
        std::fprintf(stderr, "torva verify: expected a metafile and a save folder (see 'torva verify --help')\n");
        return 2;
    }
    const std::string& folder = args[1];
    File* probe = nullptr;
    File_Create(&probe);
    // The error is read before File_Delete so the stat's errno survives. An existing non-folder
    // reports "not a folder", ENOENT reports a missing folder, and any other error reports its
    // strerror text.
    const bool found = File_Stat(probe, folder.c_str());
    const bool isFolder = found && File_IsDirectory(probe);
    const int error = File_GetError(probe);
    File_Delete(&probe);
    if (!isFolder) {
        std::fprintf(stderr, "torva verify: %s: %s\n", folder.c_str(),
                     found ? "not a folder" : error == ENOENT ? "the folder does not exist" : std::strerror(error));
        return 2;
    }

    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Storage_Create(&storage);
    Storage_SetPartialExtension(storage, FILELIST_DEFAULT_PARTIAL);
    Cache_Create(&cache);
    // Cache and storage are wired together and handed to the content before the metafile loads. At
    // the end the three are deleted content first.
    Cache_SetStorage(cache, storage);
    Content* content = nullptr;
    Content_Create(&content);
    Content_SetStorage(content, cache, storage);

    int rc = 2;
    if (Load(content, "verify", args[0])) {
        // For example, folder "dl" and name "Album" give "dl/Album", and "dl/" gives the same path
        // without a doubled slash. args[1] was checked to be non-empty, so back() is defined.
        std::string place = folder;
        if (place.back() != '/') place += '/';
        place += Content_GetName(content);
        // A multi-file content takes the path as its directory and a single file takes it as its
        // file name. ApplyLocation runs only if that step succeeded.
        const bool placed = Content_IsMultiFile(content) ? Content_SetDirectory(content, place.c_str())
                                                          : Content_SetFileName(content, place.c_str());
        if (!placed || !Content_ApplyLocation(content)) {
            char reason[CONTENT_ERROR_ROOM];
            Content_GetError(content, reason, sizeof reason);
            std::fprintf(stderr, "torva verify: %s: %s\n", folder.c_str(), reason[0] ? reason : "unusable save folder");
        } else {
            Progress progress;
            // Progress is drawn only when stderr is a terminal, so redirected output gets no
            // carriage-return lines.
            if (isatty(STDERR_FILENO)) Content_SetProgressCallback(content, ShowProgress, &progress);
            const int scanned = Content_Scan(content);
            // Sixty spaces between carriage returns wipe the progress line before the result or an
            // error is printed.
            if (progress.shown) std::fprintf(stderr, "\r%60s\r", "");
            char unreadable[CONTENT_ERROR_ROOM];
            if (!scanned) {
                std::fprintf(stderr, "torva verify: the scan was stopped\n");
            } else if (Content_GetReadError(content, unreadable, sizeof unreadable)) {
                // Content that is there but cannot be read is no answer about completeness.
                std::fprintf(stderr, "torva verify: %s\n", Printable(unreadable).c_str());
            } else {
                const int have = BitField_GetCount(Content_GetHaveBits(content));
                const int total = Content_GetPieceCount(content);
                const long long left = static_cast<long long>(Content_GetBytesLeft(content));
                std::printf("verified: %d/%d pieces, %lld bytes left\n", have, total, left);
                // Complete means every piece is present and no bytes are left. Anything short,
                // such as 147/148 pieces, gives exit 1.
                rc = have == total && left == 0 ? 0 : 1;
                if (std::fflush(stdout) != 0) rc = 2;
            }
        }
    }
    Content_Delete(&content);
    Cache_Delete(&cache);
    Storage_Delete(&storage);
    return rc;
}
