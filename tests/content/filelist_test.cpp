/*
 * Drives FileList over real storage in temporary folders: building members and piece spans from
 * metafiles, refusing unsafe or malformed paths and lengths, reading and writing across member
 * boundaries, marking files complete, and allocating and erasing on disk. The Rig wires a
 * MetaFile, Storage, Cache and FileList together; most tests build from a fixture-made metafile,
 * set a directory, then allocate, write or erase and inspect the disk with plain file reads. Data
 * written through the list passes the cache, so tests flush or close before reading files
 * directly.
 */
#include "content/filelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "content/cache.h"
#include "bencode/metafile.h"
#include "content/storage.h"
#include "runtime/bitfield.h"
#include "runtime/thread.h"
#include "torrent_fixture.h"

using namespace fixture;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A file list over real storage (and optionally a cache with a buffer) in a temporary folder.
struct Rig {
    // The parsed metafile, and the list with the storage and cache it works over, all owned by the
    // rig.
    MetaFile* meta = nullptr;
    FileList* list = nullptr;
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    // Storage gets the partial extension given (none by default) and a rename delay of 1; the
    // cache sits over that storage and takes a buffer only when cacheBytes is non-zero; both are
    // then handed to the list.
    explicit Rig(int64_t cacheBytes = 0, const char* partial = "") {
        MetaFile_Create(&meta);
        FileList_Create(&list);
        Storage_Create(&storage);
        Storage_SetPartialExtension(storage, partial);
        Storage_SetRenameDelay(storage, 1);
        Cache_Create(&cache);
        Cache_SetStorage(cache, storage);
        if (cacheBytes) Cache_SetBufferSize(cache, cacheBytes);
        FileList_SetStorage(list, cache, storage);
    }
    // Deletes in reverse of use: the list first, then the cache it writes through, then storage,
    // then the metafile.
    ~Rig() {
        FileList_Delete(&list);
        Cache_Delete(&cache);
        Storage_Delete(&storage);
        MetaFile_Delete(&meta);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Parses the metafile bytes, sets the piece length and builds the members; -1 marks a parse
    // failure, set apart from the build's own 0 or 1.
    int Build(const std::string& torrent, int pieceLength) {
        if (!MetaFile_LoadBuffer(meta, torrent.data(), static_cast<int64_t>(torrent.size()))) return -1;
        FileList_SetPieceLength(list, pieceLength);
        return FileList_Build(list, meta);
    }
    // Error text of the last failed list operation, in 512 bytes of room.
    std::string Error() {
        char text[512];
        FileList_GetError(list, text, sizeof text);
        return text;
    }
};

// First and last piece index of one member, as the list reports them.
struct Piece {
    int first, last;
};

// Gathers each member's piece span in list order.
std::vector<Piece> Pieces(FileList* list) {
    std::vector<Piece> out;
    for (FileListMember* m = FileList_GetFirst(list); m; m = FileList_GetNext(list, m)) {
        out.push_back({FileList_GetMemberFirstPiece(m), FileList_GetMemberLastPiece(m)});
    }
    return out;
}

}  // namespace

TEST(FileListBuild, MultiFileGeometryAndZeroLengthMember) {
    Rig rig;
    // Lengths 10, 0, 7 and 16 at piece length 8 give a total of 33 and pieces 0 to 4; the empty
    // member sits at offset 10, and the last one starts at 17.
    const std::vector<File> files = {
        {{"a", "one.bin"}, Bytes(10, 1)}, {{"empty"}, ""}, {{"two.bin"}, Bytes(7, 2)}, {{"three.bin"}, Bytes(16, 3)}};
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 8, true)), 8), 1) << rig.Error();
    EXPECT_EQ(FileList_GetCount(rig.list), 4);
    EXPECT_EQ(FileList_IsMultiFile(rig.list), 1);
    EXPECT_EQ(FileList_GetTotalLength(rig.list), 33);
    EXPECT_STREQ(FileList_GetName(rig.list), "set");
    char dir[64];
    FileList_GetDirectory(rig.list, dir, sizeof dir);
    EXPECT_STREQ(dir, "set/");
    FileListMember* first = FileList_GetFirst(rig.list);
    EXPECT_STREQ(FileList_GetMemberPath(first), "a/one.bin");
    EXPECT_EQ(FileList_GetMemberOffset(FileList_GetMember(rig.list, 3)), 17);
    // [0,10) pieces 0-1; empty at 10: no piece; [10,17) 1-2; [17,33) 2-4.
    const auto pieces = Pieces(rig.list);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].first, 0);
    EXPECT_EQ(pieces[0].last, 1);
    // The empty member covers no piece, which shows as a last piece below its first.
    EXPECT_LT(pieces[1].last, pieces[1].first);
    EXPECT_EQ(pieces[2].first, 1);
    EXPECT_EQ(pieces[2].last, 2);
    EXPECT_EQ(pieces[3].first, 2);
    EXPECT_EQ(pieces[3].last, 4);
    // Piece 2 spans bytes 16 to 23, shared by two.bin and three.bin; the lookup gives two.bin, the
    // earlier member.
    EXPECT_EQ(FileList_GetMemberByPiece(rig.list, 2), FileList_GetMember(rig.list, 2));
    EXPECT_EQ(FileList_GetMemberByPiece(rig.list, 4), FileList_GetMember(rig.list, 3));
    // Piece 5 is past the last piece, so no member owns it.
    EXPECT_EQ(FileList_GetMemberByPiece(rig.list, 5), nullptr);
    EXPECT_EQ(FileList_GetMemberByPath(rig.list, "two.bin"), FileList_GetMember(rig.list, 2));
    // Path lookup matches case exactly, so TWO.bin finds nothing.
    EXPECT_EQ(FileList_GetMemberByPath(rig.list, "TWO.bin"), nullptr);
}

TEST(FileListBuild, SingleFileAndEmptySingleFile) {
    Rig rig;
    // 20 bytes at 8 end in piece 2, since byte 19 divided by 8 is 2.
    ASSERT_EQ(rig.Build(Torrent(Info("movie.mkv", {{{}, Bytes(20, 1)}}, 8, false)), 8), 1);
    EXPECT_EQ(FileList_IsMultiFile(rig.list), 0);
    EXPECT_STREQ(FileList_GetMemberPath(FileList_GetFirst(rig.list)), "movie.mkv");
    EXPECT_EQ(Pieces(rig.list)[0].last, 2);
    char dir[8];
    FileList_GetDirectory(rig.list, dir, sizeof dir);
    // A single file has no folder of its own, so the directory is empty.
    EXPECT_STREQ(dir, "");
}

// Every metafile that would put a file outside its folder, or two members on one file, fails
// the build with a message naming the problem and leaves no members.
// Older makers wrote a legacy code page into "name" and "path" and the UTF-8 beside it: a
// valid, safe UTF-8 form names the file; anything else falls back to the plain form.
TEST(FileListBuild, Utf8NamesWinWhenSound) {
    // Each case gives the plain and UTF-8 forms of the name and of one path element, and the name
    // and path expected to win.
    struct Case {
        const char* what;
        std::string name, nameUtf8, path, pathUtf8;
        const char* wantName;
        const char* wantPath;
    } const cases[] = {
        {"both valid", "caf\xE9", "caf\xC3\xA9", "\xE4", "\xC3\xA4", "caf\xC3\xA9", "\xC3\xA4"},
        {"utf-8 not valid", "caf\xE9", "caf\xE9", "\xE4", "\xFF", "caf\xE9", "\xE4"},
        {"utf-8 unsafe", "set", "..", "a", "..", "set", "a"},
        {"no utf-8 form", "set", "", "a", "", "set", "a"},
    };
    for (const Case& c : cases) {
        // One member of 4 bytes; path.utf-8 and name.utf-8 are added only when the case has them,
        // so an empty form means the key is absent.
        std::vector<std::pair<std::string, std::string>> entry = {{"length", Int(4)}, {"path", PathList({c.path})}};
        if (!c.pathUtf8.empty()) entry.push_back({"path.utf-8", PathList({c.pathUtf8})});
        std::vector<std::pair<std::string, std::string>> info = {{"files", List({Dict(entry)})}, {"name", Str(c.name)}};
        if (!c.nameUtf8.empty()) info.push_back({"name.utf-8", Str(c.nameUtf8)});
        // Piece length 4 and 20 bytes of pieces, one hash's worth for the single 4-byte member.
        info.push_back({"piece length", Int(4)});
        info.push_back({"pieces", Str(std::string(20, 'p'))});
        Rig rig;
        ASSERT_EQ(rig.Build(Torrent(Dict(info)), 4), 1) << c.what << ": " << rig.Error();
        EXPECT_STREQ(FileList_GetName(rig.list), c.wantName) << c.what;
        EXPECT_STREQ(FileList_GetMemberPath(FileList_GetFirst(rig.list)), c.wantPath) << c.what;
    }
}

// Padding counts in the byte space but never reaches the disk and never collides.
TEST(FileListBuild, PadFilesAreNoFiles) {
    TempDir dir;
    Rig rig;
    // A pad entry has attr p and a path of .pad followed by its length.
    auto pad = [](int length) {
        return Dict({{"attr", Str("p")}, {"length", Int(length)}, {"path", PathList({".pad", std::to_string(length)})}});
    };
    const std::string files = List({Dict({{"length", Int(6)}, {"path", PathList({"a"})}}), pad(2),
                                    Dict({{"length", Int(6)}, {"path", PathList({"b"})}}), pad(2)});
    // a(6), pad(2), b(6), pad(2) make 16 bytes, two pieces of 8, so the pieces string is 40 bytes.
    ASSERT_EQ(rig.Build(Torrent(Dict({{"files", files}, {"name", Str("set")}, {"piece length", Int(8)},
                                      {"pieces", Str(std::string(40, 'p'))}})),
                        8),
              1)
        << rig.Error();
    EXPECT_EQ(FileList_GetTotalLength(rig.list), 16);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/set").c_str()), 1);
    int existing = 0;
    ASSERT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 1);
    // XX and YY land on the pad ranges at bytes 6-7 and 14-15.
    ASSERT_EQ(FileList_Write(rig.list, 0, "aaaaaaXXbbbbbbYY", 16), 1);
    char back[16];
    ASSERT_EQ(FileList_Read(rig.list, 0, back, 16), 1);
    EXPECT_EQ(std::string(back, 16), std::string("aaaaaa\0\0bbbbbb\0\0", 16)) << "padding reads as zeros";
    // Open files are closed and SetLocked gets 0 before the folder is checked on disk.
    FileList_CloseAll(rig.list);
    FileList_SetLocked(rig.list, 0);
    // No .pad folder was made, and b holds only its own six bytes, nothing of the pad after it.
    EXPECT_FALSE(FileExists(dir.file("set/.pad")));
    EXPECT_EQ(ReadFile(dir.file("set/b")), "bbbbbb");
}

TEST(FileListBuild, HostileMetafilesAreRefused) {
    // Twenty bytes of x as the pieces string, enough for every case that gets as far as the piece
    // check.
    const std::string p = Str(std::string(20, 'x'));
    // multi wraps entries in a files list under piece length 16; entry makes one file dictionary
    // with a length of 1 unless told otherwise; single builds a one-file info dictionary where
    // name and length can be bad.
    auto multi = [&](const std::vector<std::string>& entries, const std::string& name = "set") {
        return Dict({{"info", Dict({{"files", List(entries)}, {"name", Str(name)}, {"piece length", Int(16)},
                                    {"pieces", p}})}});
    };
    auto entry = [](const std::string& path, long long length = 1) {
        return Dict({{"length", Int(length)}, {"path", path}});
    };
    auto single = [&](const std::string& name, const std::string& length = Int(1)) {
        return Dict({{"info", Dict({{"length", length}, {"name", Str(name)}, {"piece length", Int(16)}, {"pieces", p}})}});
    };
    // Integers hold at most 16 digits: a thousand of the largest overflow 64 bits.
    std::vector<std::string> huge;
    // Each entry is 9999999999999999 bytes, so 1000 of them sum past INT64_MAX (about 9.2e18); at
    // piece length 16 a single entry already spans about 6.25e14 pieces.
    for (int i = 0; i < 1000; ++i) huge.push_back(entry(PathList({"f" + std::to_string(i)}), 9999999999999999LL));
    struct Case {
        const char* what;
        std::string torrent;
        const char* message;
    };
    // Path elements are checked one by one for dots, empty parts, separators, zero bytes and
    // control characters; then the whole set for duplicates, a path colliding with another's
    // partial name, and a file that is also a folder; then lengths, field types and missing
    // fields.
    const std::vector<Case> cases = {
        {"dot-dot element", multi({entry(PathList({"..", "x"}))}), "Unsafe path in metafile [..]"},
        {"dot element", multi({entry(PathList({".", "x"}))}), "Unsafe path in metafile [.]"},
        {"empty element", multi({entry(PathList({"a", "", "x"}))}), "Unsafe path in metafile []"},
        {"empty path", multi({entry(PathList({}))}), "empty path"},
        {"slash in element", multi({entry(PathList({"a/../../x"}))}), "separator in name"},
        {"absolute element", multi({entry(PathList({"/etc/passwd"}))}), "separator in name"},
        {"backslash in element", multi({entry(PathList({"a\\..\\..\\x"}))}), "separator in name"},
        {"zero byte", multi({entry(PathList({std::string("a\0b", 3)}))}), "zero byte in name"},
        {"control character", multi({entry(PathList({"a\nb"}))}), "Unsafe path in metafile [a\\x0Ab]"},
        {"dot-dot name (multi)", multi({entry(PathList({"x"}))}, ".."), "Unsafe path in metafile [..]"},
        {"slash in name (single)", single("../evil"), "separator in name"},
        {"empty name (single)", single(""), "Unsafe path in metafile []"},
        {"duplicate paths", multi({entry(PathList({"a", "x"})), entry(PathList({"a", "x"}))}),
         "Duplicate file path in metafile [a/x]"},
        {"partial collision", multi({entry(PathList({"x"})), entry(PathList({"x.partial"}))}),
         "collides with a partial file"},
        {"file is also a folder", multi({entry(PathList({"a"})), entry(PathList({"a-b"})), entry(PathList({"a", "b"}))}),
         "File path is also a folder in metafile [a]"},
        {"negative length", multi({entry(PathList({"x"}), -5)}), "Negative file length"},
        {"negative single length", single("x", Int(-1)), "Negative file length"},
        // The piece index passes 32 bits long before the sum would pass 64.
        {"overflowing sum", multi(huge), "Content too large for its piece length"},
        {"length not an integer", single("x", Str("12")), "Invalid file length"},
        {"empty integer length", single("x", "ie"), "Invalid file length"},
        {"two lengths in an entry", multi({Dict({{"length", Int(1)}, {"length", Int(2)}, {"path", PathList({"x"})}})}),
         "Invalid file length"},
        {"two names", Dict({{"info", Dict({{"length", Int(1)}, {"name", Str("a")}, {"name", Str("b")}, {"pieces", p}})}}),
         "Invalid name"},
        {"entry without length", multi({Dict({{"path", PathList({"x"})}})}), "File entry without a length"},
        {"entry without path", multi({Dict({{"length", Int(1)}})}), "File entry without a path"},
        {"path not a list", multi({Dict({{"length", Int(1)}, {"path", Str("x")}})}), "Invalid file path"},
        {"path element not a string", multi({entry(List({Int(5)}))}), "path element in the metafile is not a text"},
        {"both length and files",
         Dict({{"info", Dict({{"files", List({entry(PathList({"x"}))})}, {"length", Int(1)}, {"name", Str("n")},
                              {"piece length", Int(16)}, {"pieces", p}})}}),
         "both a length and a file list"},
        {"neither length nor files", Dict({{"info", Dict({{"name", Str("n")}, {"pieces", p}})}}), "neither a length"},
        {"no name", Dict({{"info", Dict({{"length", Int(1)}, {"pieces", p}})}}), "Metafile has no name"},
        {"empty file list", multi({}), "Unable to get child for file list"},
        {"no info", Dict({{"announce", Str("x")}}), "no info dictionary"},
        {"info not a dictionary", Dict({{"info", List({})}}), "no info dictionary"},
    };
    for (const Case& c : cases) {
        Rig rig;
        Messages messages;
        // Every case must return 0, carry the expected text both in the error and in the reported
        // messages, and leave no member.
        EXPECT_EQ(rig.Build(c.torrent, 16), 0) << c.what;
        EXPECT_NE(rig.Error().find(c.message), std::string::npos) << c.what << ": " << rig.Error();
        EXPECT_TRUE(Messages::Has(c.message)) << c.what;
        EXPECT_EQ(FileList_GetCount(rig.list), 0) << c.what;
    }
}

TEST(FileListBuild, CheckElementTable) {
    struct Case {
        std::string element;
        int ok;
    };
    // Dots are refused only as the whole element (. or ..); colons, multi-byte UTF-8 and dots
    // inside names pass, while separators, a zero byte, tab and 0x7F are refused, as is 256 bytes,
    // one past the 255 accepted.
    const std::vector<Case> cases = {{"file.txt", 1}, {"..x", 1}, {"x..", 1}, {"a:b", 1}, {"...", 1},
                                     {"\xc3\xa9t\xc3\xa9", 1}, {"", 0}, {".", 0}, {"..", 0}, {"a/b", 0},
                                     {"a\\b", 0}, {std::string("a\0", 2), 0}, {"a\tb", 0}, {"a\x7f", 0},
                                     {std::string(255, 'n'), 1}, {std::string(256, 'n'), 0}};
    for (const Case& c : cases) {
        // The element goes in with its length, so the embedded zero byte is seen; the third
        // argument is null here.
        EXPECT_EQ(FileList_CheckElement(c.element.data(), static_cast<int>(c.element.size()), nullptr), c.ok)
            << "[" << c.element << "]";
    }
}

TEST(FileListPaths, JoinedNamesStayInsideTheDirectory) {
    TempDir dir;
    Rig rig;
    // Two members, a/x and y, at piece length 8.
    ASSERT_EQ(rig.Build(Torrent(Info("set", {{{"a", "x"}, "1"}, {{"y"}, "2"}}, 8, true)), 8), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/save/set").c_str()), 1);
    char name[FILELIST_NAME_ROOM];
    // The full name joins the directory and the member path with slashes.
    ASSERT_EQ(FileList_GetFullName(rig.list, FileList_GetFirst(rig.list), name, sizeof name), 1);
    EXPECT_EQ(std::string(name), dir.path() + "/save/set/a/x");
    // The member setter applies the same element checks.
    FileListMember* m = FileList_GetMember(rig.list, 1);
    EXPECT_EQ(FileList_SetMemberPath(rig.list, m, "../outside"), 0);
    EXPECT_EQ(FileList_SetMemberPath(rig.list, m, "/etc/passwd"), 0);
    // b//c holds an empty element and is refused like the two before; each refusal leaves the path
    // y unchanged.
    EXPECT_EQ(FileList_SetMemberPath(rig.list, m, "b//c"), 0);
    EXPECT_STREQ(FileList_GetMemberPath(m), "y");
    // b/c passes: the setter splits at slashes and checks each element on its own.
    EXPECT_EQ(FileList_SetMemberPath(rig.list, m, "b/c"), 1);
    EXPECT_EQ(FileList_CheckNames(rig.list), 1);
    // A name that no longer fits is refused, never cut.
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/" + std::string(4000, 'd')).c_str()), 1);
    // The setter accepts 200 characters, but joined to the 4000-character directory the name no
    // longer fits, so GetFullName returns 0 and CheckNames reports 0.
    EXPECT_EQ(FileList_SetMemberPath(rig.list, m, std::string(200, 'f').c_str()), 1);
    EXPECT_EQ(FileList_GetFullName(rig.list, m, name, sizeof name), 0);
    EXPECT_EQ(FileList_CheckNames(rig.list), 0);
}

TEST(FileListIo, WriteSpanningThreeFilesAndRangeLimits) {
    TempDir dir;
    Rig rig;
    // Members a(10), z(0), b(5), c(10) sit at offsets 0, 10, 10 and 15, 25 bytes in all; piece
    // length 16 gives two pieces.
    const std::vector<File> files = {{{"a"}, std::string(10, '\0')}, {{"z"}, ""}, {{"b"}, std::string(5, '\0')},
                                     {{"c"}, std::string(10, '\0')}};
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 16, true)), 16), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    const std::string bytes = Bytes(25, 7);
    // Tail of a (8..10), all of b, head of c (0..3): 10 bytes from position 8.
    ASSERT_EQ(FileList_Write(rig.list, 8, bytes.data(), 10), 1);
    // Writes go through the cache; it is flushed and SetLocked gets 0 before the files are read
    // straight from disk.
    Cache_FlushAll(rig.cache);
    FileList_SetLocked(rig.list, 0);
    // a gets zeros up to 8, then bytes 0-1; b gets bytes 2-6; c gets bytes 7-9, so on disk it is
    // only 3 bytes long.
    EXPECT_EQ(ReadFile(dir.file("a")), std::string(8, '\0') + bytes.substr(0, 2));
    EXPECT_EQ(ReadFile(dir.file("b")), bytes.substr(2, 5));
    EXPECT_EQ(ReadFile(dir.file("c")), bytes.substr(7, 3));
    EXPECT_FALSE(FileExists(dir.file("z"))) << "a zero-length member never receives I/O";
    std::string back(10, '?');
    // Reading the same span through the list returns the 10 bytes as written, gathered from three
    // files.
    ASSERT_EQ(FileList_Read(rig.list, 8, back.data(), 10), 1);
    EXPECT_EQ(back, bytes.substr(0, 10));

    // A range ending at the total is accepted; one byte more is refused before any I/O.
    Messages messages;
    std::string whole(25, '\0');
    ASSERT_EQ(FileList_Write(rig.list, 0, bytes.data(), 25), 1);
    EXPECT_EQ(FileList_Read(rig.list, 0, whole.data(), 25), 1);
    EXPECT_EQ(whole, bytes);
    // 0 plus 26 passes 25, so the read is refused, and the message gives both numbers.
    EXPECT_EQ(FileList_Read(rig.list, 0, whole.data(), 26), 0);
    EXPECT_TRUE(Messages::Has("Location exceeds total size (26 > 25)"));
    // A start of INT64_MAX with 2 bytes and a start of -1 are both refused, while a zero-length
    // read exactly at 25 is allowed.
    EXPECT_EQ(FileList_Read(rig.list, INT64_MAX, whole.data(), 2), 0);
    EXPECT_EQ(FileList_Read(rig.list, -1, whole.data(), 1), 0);
    EXPECT_EQ(FileList_Read(rig.list, 25, whole.data(), 0), 1);
    FileList_Reset(rig.list);
}

TEST(FileListIo, ReadMemberChecksTheMemberRange) {
    TempDir dir;
    Rig rig;
    // a holds abc and b holds defgh, so b starts at list offset 3 and is 5 bytes long.
    ASSERT_EQ(rig.Build(Torrent(Info("set", {{{"a"}, "abc"}, {{"b"}, "defgh"}}, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    ASSERT_EQ(FileList_Write(rig.list, 0, "abcdefgh", 8), 1);
    Messages messages;
    char out[8] = {};
    FileListMember* b = FileList_GetMember(rig.list, 1);
    // Offset 1 in b with 4 bytes ends at 5, b's length, so it is accepted and gives efgh.
    ASSERT_EQ(FileList_ReadMember(rig.list, b, 1, out, 4), 1);
    EXPECT_EQ(std::string(out, 4), "efgh");
    // Offset 2 with 4 bytes would end at 6, but only 5 - 2 = 3 bytes remain, so it is refused.
    EXPECT_EQ(FileList_ReadMember(rig.list, b, 2, out, 4), 0);
    EXPECT_TRUE(Messages::Has("Length beyond file size (4 > (5 - 2)"));
}

TEST(FileListCompletion, EachFileCompletesWithItsOwnLastPieceAndRenames) {
    TempDir dir;
    // With the .partial extension, unfinished files carry it on disk until they complete.
    Rig rig(0, ".partial");
    // Piece 1 holds the end of a and the start of b; b ends in piece 2; e is empty.
    const std::vector<File> files = {{{"a"}, Bytes(6, 1)}, {{"e"}, ""}, {{"sub", "b"}, Bytes(6, 2)}};
    // Piece length 4: a covers [0,6), pieces 0-1; e is empty at 6; b covers [6,12), pieces 1-2;
    // three pieces in all.
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    std::vector<std::string> completed;
    // The callback appends each completed member's path to completed.
    FileList_SetCompletedCallback(
        rig.list, [](void* user, const char* path) { static_cast<std::vector<std::string>*>(user)->push_back(path); },
        &completed);
    int progress = -1, existing = -1;
    // Nothing is on disk beforehand, so existing is 0, and both non-empty members are made under
    // their .partial names.
    ASSERT_EQ(FileList_Allocate(rig.list, &progress, &existing), 1);
    EXPECT_EQ(existing, 0);
    EXPECT_TRUE(FileExists(dir.file("a.partial")));
    EXPECT_TRUE(FileExists(dir.file("sub/b.partial")));
    // All 12 bytes, a followed by b, written from position 0.
    ASSERT_EQ(FileList_Write(rig.list, 0, (files[0].data + files[2].data).data(), 12), 1);

    BitField* have = nullptr;
    BitField_Create(&have);
    BitField_SetSize(have, 3);
    BitField_Set(have, 0);
    // A single-piece pass for piece 0 alone leaves a waiting on piece 1, so nothing completes.
    ASSERT_EQ(FileList_MarkCompleted(rig.list, have, 1, 0), 1);
    EXPECT_TRUE(completed.empty());
    BitField_Set(have, 2);
    // Piece 2 covers the end of b, but b also starts in piece 1.
    ASSERT_EQ(FileList_MarkCompleted(rig.list, have, 1, 2), 1);
    EXPECT_TRUE(completed.empty()) << "b also needs piece 1";
    BitField_Set(have, 1);
    // Piece 1 finishes both a and b; they are reported in member order and renamed to their final
    // names.
    ASSERT_EQ(FileList_MarkCompleted(rig.list, have, 1, 1), 1);
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "sub/b"}));
    EXPECT_EQ(ReadFile(dir.file("a")), files[0].data);
    EXPECT_EQ(ReadFile(dir.file("sub/b")), files[2].data);
    EXPECT_FALSE(FileExists(dir.file("a.partial")));
    EXPECT_FALSE(FileExists(dir.file("e"))) << "a single-piece pass never touches the empty file";
    // The pass over all members completes the empty file, which then exists.
    ASSERT_EQ(FileList_MarkCompleted(rig.list, have, 0, 0), 1);
    EXPECT_EQ(completed.back(), "e");
    EXPECT_TRUE(FileExists(dir.file("e")));
    EXPECT_EQ(ReadFile(dir.file("e")), "");
    // The empty member counts as completed after the pass over all members.
    EXPECT_EQ(FileList_IsMemberCompleted(FileList_GetMember(rig.list, 1)), 1);
    BitField_Delete(&have);
}

// Allocation never overwrites a byte that is there: the scan decides what holds.
TEST(FileListAllocate, KeepsEveryExistingByte) {
    TempDir dir;
    Rig rig;
    // Members of 3000, 2000, 100 and 1500 bytes, 6600 in all at piece length 1024.
    const std::vector<File> files = {{{"same"}, std::string(3000, '\0')}, {{"short"}, std::string(2000, '\0')},
                                     {{"long"}, std::string(100, '\0')}, {{"new"}, std::string(1500, '\0')}};
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 1024, true)), 1024), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    // On disk beforehand: same at its full length, short with 50 bytes, long with 300, and new
    // absent.
    WriteFile(dir.file("same"), std::string(3000, 'S'));
    WriteFile(dir.file("short"), std::string(50, 'T'));
    WriteFile(dir.file("long"), std::string(300, 'L'));
    int progress = 0, existing = 0;
    ASSERT_EQ(FileList_Allocate(rig.list, &progress, &existing), 1);
    FileList_SetLocked(rig.list, 0);
    EXPECT_EQ(existing, 3) << "every file that holds bytes is worth a scan";
    // Progress is 6600 / 1024, which is 6 under integer division.
    EXPECT_EQ(progress, 6600 / 1024);
    EXPECT_EQ(ReadFile(dir.file("same")), std::string(3000, 'S'));
    EXPECT_EQ(ReadFile(dir.file("short")), std::string(50, 'T') + std::string(1950, '\0')) << "grown, bytes kept";
    EXPECT_EQ(ReadFile(dir.file("long")), std::string(300, 'L')) << "cut only once its pieces are verified";
    EXPECT_EQ(ReadFile(dir.file("new")), std::string(1500, '\0'));
    struct stat info {};
    ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
    // st_blocks counts 512-byte units, so fewer than 1500 bytes allocated means the file has
    // holes.
    EXPECT_LT(info.st_blocks * 512, 1500) << "a new file is made sparse, not written with zeros";
}

TEST(FileListAllocate, RefusesWhatDoesNotFitTheFreeSpace) {
    TempDir dir;
    Rig rig;
    // 1 TiB in 4096 pieces of 256 MiB: more than this machine's disk holds.
    const int64_t pieceLength = 256ll << 20;
    const std::string info = Dict({{"length", Int(4096 * pieceLength)}, {"name", Str("huge")},
                                   {"piece length", Int(pieceLength)}, {"pieces", Str(std::string(4096 * 20, 'h'))}});
    ASSERT_EQ(rig.Build(Torrent(info), static_cast<int>(pieceLength)), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    int existing = 0;
    EXPECT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 0);
    // rfind at position 0 checks that the error starts with this text and leaves the rest free.
    EXPECT_EQ(rig.Error().rfind("Not enough free space in " + dir.path() + ": 1048576 MiB more needed", 0), 0u)
        << rig.Error();
    // The refusal comes before any file is made.
    EXPECT_FALSE(FileExists(dir.file("huge")));
}

TEST(FileListAllocate, StopEventAborts) {
    TempDir dir;
    Rig rig;
    ASSERT_EQ(rig.Build(Torrent(Info("set", {{{"a"}, std::string(4096, '\0')}}, 1024, true)), 1024), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, dir.path().c_str()), 1);
    Event* stop = nullptr;
    Event_Create(&stop);
    // The stop event is set before allocation begins.
    Event_Set(stop, 1);
    FileList_SetStopEvent(rig.list, stop);
    Messages messages;
    int existing = 0;
    EXPECT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 0);
    EXPECT_TRUE(Messages::Has("FileList creation aborted"));
    // The member file was never created.
    EXPECT_FALSE(FileExists(dir.file("a")));
    // The event is taken off the list before it is deleted.
    FileList_SetStopEvent(rig.list, nullptr);
    Event_Delete(&stop);
}

TEST(FileListErase, RemovesOnlyWhatTheContentMadeInsideItsFolder) {
    TempDir dir;
    Rig rig(0, ".partial");
    // Members d1/d2/x, d1/y and z under save/set, each made with the .partial suffix while
    // unfinished.
    const std::vector<File> files = {{{"d1", "d2", "x"}, "1"}, {{"d1", "y"}, "2"}, {{"z"}, "3"}};
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/save/set").c_str()), 1);
    int existing = 0;
    ASSERT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 1);
    // Two files the content never made: keep.txt beside the save folder, and d1/z inside it where
    // no member lies.
    WriteFile(dir.file("save/keep.txt"), "user data");
    WriteFile(dir.file("save/set/d1/z"), "same name as a member, other folder");
    ASSERT_EQ(FileList_Erase(rig.list), 1);
    EXPECT_FALSE(FileExists(dir.file("save/set/d1/d2")));
    EXPECT_FALSE(FileExists(dir.file("save/set/z.partial")));
    EXPECT_TRUE(FileExists(dir.file("save/set/d1/z"))) << "a file the content did not make stays";
    EXPECT_TRUE(FileExists(dir.file("save/set"))) << "a folder that is not empty stays";
    EXPECT_TRUE(FileExists(dir.file("save/keep.txt")));

    // Single file saved straight into the user's folder: the folder is never removed.
    Rig single(0, ".partial");
    // One file saved straight into mine, with no folder of its own.
    ASSERT_EQ(single.Build(Torrent(Info("one.bin", {{{}, "abc"}}, 4, false)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(single.list, (dir.path() + "/mine").c_str()), 1);
    ASSERT_EQ(FileList_Allocate(single.list, nullptr, &existing), 1);
    ASSERT_TRUE(FileExists(dir.file("mine/one.bin.partial")));
    ASSERT_EQ(FileList_Erase(single.list), 1);
    EXPECT_FALSE(FileExists(dir.file("mine/one.bin.partial")));
    EXPECT_TRUE(FileExists(dir.file("mine")));
}

// Folders go deepest first, each once its subfolders have gone: nothing is left.
TEST(FileListErase, SiblingFoldersLeaveNothingBehind) {
    TempDir dir;
    Rig rig;
    // a/b and a/d both sit under a: each must go before a can, and a before set.
    const std::vector<File> files = {{{"a", "b", "x"}, "1"}, {{"a", "d", "y"}, "2"}};
    ASSERT_EQ(rig.Build(Torrent(Info("set", files, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/set").c_str()), 1);
    int existing = 0;
    ASSERT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 1);
    ASSERT_EQ(FileList_Erase(rig.list), 1);
    EXPECT_FALSE(FileExists(dir.file("set")));
}

// A member's folder that is a link out of the save folder: nothing behind it is removed.
TEST(FileListErase, NeverRemovesThroughALink) {
    TempDir dir;
    Rig rig;
    // outside/b/x exists beside the save folder; once save/set/a links to outside, the member path
    // a/b/x leads to that file.
    std::filesystem::create_directories(dir.file("outside/b"));
    WriteFile(dir.file("outside/b/x"), "keep");
    ASSERT_EQ(rig.Build(Torrent(Info("set", {{{"a", "b", "x"}, "1"}}, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/save/set").c_str()), 1);
    std::filesystem::create_directories(dir.file("save/set"));
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("save/set/a").c_str()), 0);
    // Diagnostics from the erase are captured; its result is not checked, only that the file
    // behind the link is kept.
    testsupport::DiagnosticCapture capture;
    FileList_Erase(rig.list);
    EXPECT_EQ(ReadFile(dir.file("outside/b/x")), "keep");
}

TEST(FileListErase, EmptyContentFolderIsRemoved) {
    TempDir dir;
    Rig rig;
    // Members d/x and y: after the erase set is empty and removed, while its parent stays.
    ASSERT_EQ(rig.Build(Torrent(Info("set", {{{"d", "x"}, "1"}, {{"y"}, "2"}}, 4, true)), 4), 1);
    ASSERT_EQ(FileList_SetDirectory(rig.list, (dir.path() + "/set").c_str()), 1);
    int existing = 0;
    ASSERT_EQ(FileList_Allocate(rig.list, nullptr, &existing), 1);
    ASSERT_EQ(FileList_Erase(rig.list), 1);
    EXPECT_FALSE(FileExists(dir.file("set")));
    EXPECT_TRUE(FileExists(dir.path()));
}
