/*
 * Loads bencoded metafiles into a Content object and checks what its getters report: the info hash
 * and its digest, piece geometry, tracker and reliable-source lists, naming, the private flag,
 * slice size, sources and the report callback. Each test builds metafile bytes with the fixture's
 * Dict, List, Str, Int and Info helpers, loads them through the Loaded wrapper and reads the
 * results back; Loaded also fetches the error text when a load fails. Failed loads must leave
 * piece count, file count and bytes left at zero. Reads or writes outside a piece must end the
 * process.
 */
#include "content/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/filelist.h"
#include "content/urllist.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "torrent_fixture.h"

using namespace fixture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Owns one Content for the length of a test: it is created in the constructor and deleted in the
// destructor, and copying is removed so no copy can delete the same pointer a second time.
struct Loaded {
    Content* content = nullptr;
    Loaded() { Content_Create(&content); }
    ~Loaded() { Content_Delete(&content); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    // Loads the metafile from memory under the name test.torrent and passes the loader's 1 or 0
    // back unchanged, so assertions can compare it directly.
    int Load(const std::string& bytes) {
        return Content_LoadBuffer(content, bytes.data(), static_cast<int64_t>(bytes.size()), "test.torrent");
    }
    // Copies the current error text into a CONTENT_ERROR_ROOM buffer and returns it; tests stream
    // it into assertion messages when a load fails.
    std::string Error() {
        char text[CONTENT_ERROR_ROOM];
        Content_GetError(content, text, sizeof text);
        return text;
    }
};

// Collects every URL of a list in walk order: GetFirst sets the first entry, GetNext moves on, and
// a null entry ends the loop, so an empty list gives an empty vector.
std::vector<std::string> Urls(UrlList* list) {
    std::vector<std::string> out;
    UrlEntry* e = nullptr;
    for (UrlList_GetFirst(list, &e); e; UrlList_GetNext(list, e, &e)) {
        const char* url = nullptr;
        UrlList_GetUrl(list, e, &url);
        out.push_back(url);
    }
    return out;
}

// Turns a 20-byte digest into 40 hex characters; the buffer holds one more byte for the
// terminator.
std::string Hex(const uint8_t* bytes) {
    char text[41];
    Hex_Encode(bytes, 20, text, sizeof text);
    return text;
}

}  // namespace

TEST(ContentLoad, InfoHashIsTheDigestOfTheStoredBytesInAnyKeyOrder) {
    // Keys deliberately out of order: the hash covers the bytes as stored.
    const std::string all = Bytes(40, 3);
    // Forty bytes at piece length 16 need three hashes, which Hashes computes from the same bytes
    // that the length claims.
    const std::string info = Dict({{"pieces", Str(Hashes(all, 16))}, {"name", Str("f.bin")},
                                   {"piece length", Int(16)}, {"length", Int(40)}});
    Loaded l;
    ASSERT_EQ(l.Load(Torrent(info)), 1) << l.Error();
    // expected is the SHA-1 of the info dictionary's bytes exactly as written, and the loaded hash
    // must equal it.
    uint8_t expected[20], hash[20], digest[20], twice[20];
    Sha1_Compute(info.data(), info.size(), expected);
    ASSERT_EQ(Content_GetInfoHash(l.content, hash, 20), 1);
    EXPECT_EQ(Hex(hash), Hex(expected));
    char text[41];
    Content_GetInfoHashText(l.content, text, sizeof text);
    EXPECT_EQ(std::string(text), Hex(expected));
    // A 19-byte destination is one byte short of a digest, so the getter refuses it with 0 rather
    // than writing part of the hash.
    EXPECT_EQ(Content_GetInfoHash(l.content, hash, 19), 0);
    // The info-hash digest is a second SHA-1 taken over the 20-byte hash, which twice recomputes
    // here from expected.
    Content_GetInfoHashDigest(l.content, digest, 20);
    Sha1_Compute(expected, 20, twice);
    EXPECT_EQ(Hex(digest), Hex(twice));
    // 40 bytes in pieces of 16 split as 16 + 16 + 8, so there are three pieces and the last is 8
    // bytes long; index 3 is past the end and reports size 0.
    EXPECT_EQ(Content_GetPieceCount(l.content), 3);
    EXPECT_EQ(Content_GetPieceSize(l.content, 0), 16);
    EXPECT_EQ(Content_GetPieceSize(l.content, 2), 8);
    EXPECT_EQ(Content_GetPieceSize(l.content, 3), 0);
    // Nothing is held right after a load, so all 40 bytes are left, all three pieces are wanted
    // and none are marked as had.
    EXPECT_EQ(Content_GetBytesLeft(l.content), 40);
    EXPECT_EQ(BitField_GetCount(Content_GetWantedBits(l.content)), 3);
    EXPECT_EQ(BitField_GetCount(Content_GetHaveBits(l.content)), 0);
}

TEST(ContentLoad, TrackerAndReliableLists) {
    const std::string info = Info("f", {{{}, "abc"}}, 16, false);
    const std::string torrent =
        Dict({{"announce", Str("http://t1/announce")},
              {"announce-list", List({List({Str("http://t1/announce"), Str("http://t2/a")}), List({}),
                                      List({Str("HTTP://T2/A"), Str("udp://t3:80")})})},
              {"comment", Str("hello")},
              {"creation date", Int(1700000000)},
              {"info", info},
              {"reliable", Str("http://r0/f")},
              {"reliable-id", Str("first")},
              {"reliable-list", List({List({Str("http://r1/f"), Str("http://r2/f")})})},
              {"reliable-list-id", List({List({Str("a"), Str("b")}), List({Str("c")})})},
              {"reliable-list-unique", List({List({Int(0), Int(7), Int(9)})})},
              {"url-list", Str("http://ignored/")}});
    Loaded l;
    // The Messages object stays alive across the load, so the skipped-tier message can be looked
    // up afterwards.
    Messages messages;
    ASSERT_EQ(l.Load(torrent), 1) << l.Error();
    EXPECT_EQ(Urls(Content_GetAnnounceList(l.content)),
              (std::vector<std::string>{"http://t1/announce", "http://t2/a", "udp://t3:80"}));
    EXPECT_TRUE(Messages::Has("Empty tier of Announcement List URL skipped"));
    // The single reliable URL comes first, followed by the reliable-list URLs in their order.
    UrlList* reliable = Content_GetReliableList(l.content);
    EXPECT_EQ(Urls(reliable), (std::vector<std::string>{"http://r0/f", "http://r1/f", "http://r2/f"}));
    // Id trace: reliable-id gives r0 the id first; the list [a, b] then gives r0 a and r1 b; the
    // next list [c] starts again at r0 and gives it c, so r2 ends with no id.
    std::vector<std::string> ids;
    std::vector<int> uniques;
    UrlEntry* e = nullptr;
    for (UrlList_GetFirst(reliable, &e); e; UrlList_GetNext(reliable, e, &e)) {
        const char* id = nullptr;
        int unique = 0;
        UrlList_GetId(reliable, e, &id);
        UrlList_GetUnique(reliable, e, &unique);
        ids.push_back(id);
        uniques.push_back(unique);
    }
    // The second id list starts again from the first reliable entry.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", ""}));
    // The unique integers pair with the reliable entries in order, one value for each of the
    // three.
    EXPECT_EQ(uniques, (std::vector<int>{0, 7, 9}));
    char primary[64];
    // The primary reliable source reads back as the first reliable URL.
    Content_GetPrimaryReliable(l.content, primary, sizeof primary);
    EXPECT_STREQ(primary, "http://r0/f");
    EXPECT_EQ(Content_GetCreationDate(l.content), 1700000000);
    // Web seeds count only without the metafile's own reliable sources.
    EXPECT_FALSE(Messages::Has("http://ignored/"));
}

// "url-list" alone: its URLs (one string or a list) become reliable sources of the web-seed
// kind, duplicates dropped.
TEST(ContentLoad, WebSeedsBecomeReliableSources) {
    // 9000 bytes at piece length 8192 make two pieces, so Hashes yields two digests.
    const std::string all = Bytes(9000, 1);
    const std::string info = Dict({{"length", Int(9000)}, {"name", Str("f")}, {"piece length", Int(8192)},
                                   {"pieces", Str(Hashes(all, 8192))}});
    // Each row pairs a url-list value with the reliable URLs expected from it: a plain string
    // becomes one source, while in the list the entry that differs only in case and the integer
    // element are dropped.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {Str("http://w/one.bin"), {"http://w/one.bin"}},
        {List({Str("http://a/"), Str("HTTP://A/"), Str("http://b/x"), Int(3)}), {"http://a/", "http://b/x"}},
    };
    for (const auto& [value, want] : rows) {
        // A fresh Loaded per row, so sources from one row never carry into the next.
        Loaded l;
        ASSERT_EQ(l.Load(Dict({{"info", info}, {"url-list", value}})), 1) << l.Error();
        UrlList* reliable = Content_GetReliableList(l.content);
        EXPECT_EQ(Urls(reliable), want);
        UrlEntry* e = nullptr;
        for (UrlList_GetFirst(reliable, &e); e; UrlList_GetNext(reliable, e, &e)) {
            // Every reliable entry that came from url-list must have the web-seed kind.
            EXPECT_EQ(UrlList_GetKind(reliable, e), URLLIST_KIND_WEBSEED);
        }
    }
}

TEST(ContentLoad, PrivateFlagAndSliceSize) {
    const std::string all = Bytes(9000, 1);
    const std::string info = Dict({{"length", Int(9000)}, {"name", Str("f")}, {"piece length", Int(8192)},
                                   {"pieces", Str(Hashes(all, 8192))}, {"private", Int(1)}});
    Loaded l;
    Messages messages;
    // The info dictionary sets private to 1, and its piece length of 8192 also becomes the slice
    // size at load.
    ASSERT_EQ(l.Load(Torrent(info)), 1) << l.Error();
    EXPECT_EQ(Content_IsPrivate(l.content), 1);
    EXPECT_EQ(Content_GetSliceSize(l.content), 8192);
    EXPECT_TRUE(Messages::Has("Slice size set to 8192"));
    // A slice size set after the load still never spans two pieces.
    EXPECT_EQ(Content_SetSliceSize(l.content, 16384), 1);
    EXPECT_EQ(Content_GetSliceSize(l.content), 8192);
    // 4095 is refused outright with 0, and the reported message quotes the refused value.
    EXPECT_EQ(Content_SetSliceSize(l.content, 4095), 0);
    EXPECT_TRUE(Messages::Has("Slice size is invalid (4096 | 4095 | 131072)"));
}

TEST(ContentLoad, Naming) {
    {
        Loaded l;
        // A single-file torrent gives its name as the file name and has no directory.
        ASSERT_EQ(l.Load(Torrent(Info("movie.mkv", {{{}, "abc"}}, 16, false))), 1);
        char name[64], dir[64];
        Content_GetFileName(l.content, name, sizeof name);
        Content_GetDirectory(l.content, dir, sizeof dir);
        EXPECT_STREQ(name, "movie.mkv");
        EXPECT_STREQ(dir, "");
        EXPECT_EQ(Content_IsMultiFile(l.content), 0);
    }
    {
        // One entry in "files" is still a multi-file torrent: it keeps its folder.
        Loaded l;
        ASSERT_EQ(l.Load(Torrent(Info("album", {{{"track.ogg"}, "abc"}}, 16, true))), 1);
        char name[64], dir[64];
        Content_GetFileName(l.content, name, sizeof name);
        Content_GetDirectory(l.content, dir, sizeof dir);
        EXPECT_STREQ(name, "");
        EXPECT_STREQ(dir, "album/");
        EXPECT_EQ(Content_IsMultiFile(l.content), 1);
        EXPECT_EQ(Content_GetFileCount(l.content), 1);
    }
}

// Unsound geometry and encodings fail with the reason; nothing stays loaded.
TEST(ContentLoad, UnsoundMetafilesAreRefused) {
    // 161 bytes at piece length 16 make 11 pieces (ten full and one of a single byte), so good
    // carries 11 hashes of 20 bytes, 220 bytes in all.
    const std::string all = Bytes(161, 2);
    // Builds a single-file torrent in which piece length, pieces and length can each be swapped
    // for a bad value.
    auto info = [&](const std::string& pieceLength, const std::string& pieces, const std::string& length = Int(161)) {
        return Torrent(Dict({{"length", length}, {"name", Str("f")}, {"piece length", pieceLength}, {"pieces", pieces}}));
    };
    const std::string good = Str(Hashes(all, 16));
    std::string deep;
    // 150 list openings with no closing, for the nesting-depth case.
    for (int i = 0; i < 150; ++i) deep += "l";
    struct Case {
        const char* what;
        std::string torrent;
        const char* message;
    };
    // Ten hashes are the first 200 of the 220 hash bytes. Cases with an empty expected message
    // match any error text, because find of an empty string succeeds at 0, so only the non-empty
    // check applies to them.
    const std::vector<Case> cases = {
        {"19-byte pieces", info(Int(16), Str(std::string(19, 'x'))), "piece hashes are cut short"},
        {"10 hashes for 11 pieces", info(Int(16), Str(Hashes(all, 16).substr(0, 200))), "do not match its size (11 pieces, 10 hashes)"},
        {"piece length 0", info(Int(0), good), "Piece length out of range (0;"},
        {"negative piece length", info(Int(-16), good), "Piece length out of range (-16;"},
        {"huge piece length", info(Int(1LL << 40), good), "Piece length out of range (1099511627776;"},
        {"piece length as text", info(Str("16"), good), "Invalid piece length"},
        {"no piece length", Torrent(Dict({{"length", Int(161)}, {"name", Str("f")}, {"pieces", good}})),
         "Metafile has no piece length"},
        {"empty pieces", info(Int(16), Str("")), "Metafile has no piece hashes"},
        {"v2 only", Torrent(Dict({{"file tree", Dict({{"f", Dict({{"", Dict({{"length", Int(161)}})}})}})},
                                  {"meta version", Int(2)}, {"name", Str("f")}, {"piece length", Int(16384)}})),
         "v2-only metafiles are not supported"},
        {"pieces as integer", info(Int(16), Int(5)), "Invalid piece hashes"},
        {"zero total", info(Int(16), Str(std::string(20, 'x')), Int(0)), "do not match its size (0 pieces, 1 hashes)"},
        {"negative length", info(Int(16), good, Int(-161)), "Negative file length"},
        {"no info", Dict({{"announce", Str("http://x/")}}), "Metafile has no info dictionary"},
        {"info is a list", Dict({{"info", List({})}}), "Metafile has no info dictionary"},
        {"two info dictionaries", Dict({{"INFO", Dict({{"a", Int(1)}})}, {"info", Dict({{"a", Int(1)}})}}),
         "more than one info dictionary"},
        {"root is a list", List({Str("x")}), "not a metafile (it is no dictionary)"},
        {"truncated", info(Int(16), good).substr(0, 60), ""},
        {"string past the end", "d4:infod6:pieces99999:abcee", ""},
        {"deep nesting", "d4:info" + deep, ""},
        {"empty input", "", ""},
        {"unsafe name", Torrent(Dict({{"length", Int(161)}, {"name", Str("..")}, {"piece length", Int(16)}, {"pieces", good}})),
         "Unsafe path in metafile [..]"},
    };
    for (const Case& c : cases) {
        Loaded l;
        Messages messages;
        // Every case must fail, leave an error text, and leave piece count, file count and bytes
        // left at zero.
        EXPECT_EQ(l.Load(c.torrent), 0) << c.what;
        EXPECT_FALSE(l.Error().empty()) << c.what;
        EXPECT_NE(l.Error().find(c.message), std::string::npos) << c.what << ": " << l.Error();
        EXPECT_EQ(Content_GetPieceCount(l.content), 0) << c.what;
        EXPECT_EQ(Content_GetFileCount(l.content), 0) << c.what;
        EXPECT_EQ(Content_GetBytesLeft(l.content), 0) << c.what;
    }
}

TEST(ContentLoad, SourcesAndReload) {
    TempDir dir;
    const std::string torrent = Torrent(Info("f.bin", {{{}, Bytes(50, 1)}}, 16, false));
    // The source file name reads back as the last part of the path only, with its space kept.
    WriteFile(dir.file("My Show.torrent"), torrent);
    Loaded l;
    ASSERT_EQ(Content_SetSource(l.content, CONTENT_SOURCE_FILE, dir.file("My Show.torrent").c_str()), 1);
    ASSERT_EQ(Content_Load(l.content), 1) << l.Error();
    char name[64];
    Content_GetSourceFileName(l.content, name, sizeof name);
    EXPECT_STREQ(name, "My Show.torrent");
    // 50 bytes at 16 make three full pieces and one of 2 bytes, four in all.
    EXPECT_EQ(Content_GetPieceCount(l.content), 4);

    // A failed load leaves nothing of the earlier one usable.
    ASSERT_EQ(Content_SetSource(l.content, CONTENT_SOURCE_FILE, dir.file("missing.torrent").c_str()), 1);
    // SetSource accepts a path that does not exist; only the load fails, after which the piece
    // count is zero and ApplyLocation refuses.
    EXPECT_EQ(Content_Load(l.content), 0);
    EXPECT_EQ(Content_GetPieceCount(l.content), 0);
    EXPECT_EQ(Content_ApplyLocation(l.content), 0);

    // A URL source is fetched by the caller; the content itself never goes to the network.
    ASSERT_EQ(Content_SetSource(l.content, CONTENT_SOURCE_URL, "http://127.0.0.1:1/x.torrent"), 1);
    EXPECT_EQ(Content_Load(l.content), 0);
    EXPECT_EQ(l.Error(), "A metafile at a URL is fetched first and loaded with its bytes");
    // SetSource takes any type number; an unknown one is refused only when loading, with the
    // number in the error.
    ASSERT_EQ(Content_SetSource(l.content, 7, "x"), 1);
    EXPECT_EQ(Content_Load(l.content), 0);
    EXPECT_EQ(l.Error(), "Unknown source type (7)");
}

TEST(ContentReport, FormatsCountsAndCallsBack) {
    Loaded l;
    struct Seen {
        int count = 0;
        std::string text;
    } seen;
    // The callback gets the Content, the user pointer given here, a report count and the formatted
    // text; it keeps the latest count and text in seen.
    Content_SetReportCallback(
        l.content,
        [](Content*, void* user, int count, const char* text) {
            auto* s = static_cast<Seen*>(user);
            s->count = count;
            s->text = text;
        },
        &seen);
    Content_Report(l.content, "Piece %d of %s", 3, "x");
    // The 1000-character argument comes back cut to the 318 characters checked below, while the
    // count still rises to 2.
    Content_Report(l.content, "%s", std::string(1000, 'r').c_str());
    EXPECT_EQ(seen.count, 2);
    EXPECT_EQ(seen.text.size(), 318u);
}

TEST(ContentPieces, ReadOutsideThePieceIsMisuse) {
    Loaded l;
    // 40 bytes at 16 make pieces 0 to 2, and piece 2 holds only 8 bytes.
    ASSERT_EQ(l.Load(Torrent(Info("f.bin", {{{}, Bytes(40, 1)}}, 16, false))), 1);
    char buffer[32];
    // Offset 4 plus 5 bytes ends at 9, past piece 2's 8 bytes; EXPECT_DEATH runs the call in a
    // child process and matches the text it dies with.
    EXPECT_DEATH(Content_ReadPiece(l.content, 2, 4, buffer, 5), "Piece range outside the piece");
    // Piece 3 does not exist, so even one byte at offset 0 falls outside any piece.
    EXPECT_DEATH(Content_WritePiece(l.content, 3, 0, buffer, 1), "Piece range outside the piece");
}
