#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bencode/metafile.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "support/test_support.h"

using testsupport::HexOf;

namespace {

// Engine messages written while a test runs.
std::string gMessages;
void Collect(int, int, const char* text) {
    gMessages += text;
    gMessages += '\n';
}

class MetaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        gMessages.clear();
        Print_SetCallback(Collect);
        before_ = testsupport::MemoryInUse();
        MetaFile_Create(&meta_);
    }
    void TearDown() override {
        MetaFile_Delete(&meta_);
        EXPECT_EQ(meta_, nullptr);
        Print_SetCallback(Print_Default);
        const MemoryStats after = testsupport::MemoryInUse();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.bytes, before_.bytes);
    }

    int Load(const std::string& bytes) {
        return MetaFile_LoadBuffer(meta_, bytes.data(), static_cast<int64_t>(bytes.size()));
    }

    MetaMember* Root() {
        MetaMember* root = nullptr;
        MetaFile_GetRoot(meta_, &root);
        return root;
    }
    MetaMember* Value(MetaMember* dictionary, const char* key) {
        MetaMember* value = nullptr;
        MetaFile_GetValue(meta_, dictionary, key, &value);
        return value;
    }
    std::string Data(const MetaMember* member) {
        const char* data = nullptr;
        int length = -1;
        MetaFile_GetData(meta_, member, &data, &length);
        return data ? std::string(data, static_cast<size_t>(length)) : std::string("~");
    }
    std::string HashHex(const MetaMember* member) {
        uint8_t digest[SHA1_DIGEST_SIZE];
        if (!MetaFile_GetHash(meta_, member, digest, sizeof digest)) return "none";
        return HexOf(digest, sizeof digest);
    }
    std::string Encoded(int room = 1 << 20) {
        std::vector<char> out(static_cast<size_t>(room));
        int length = -1;
        if (!MetaFile_Encode(meta_, out.data(), room, &length)) return "FAIL";
        return std::string(out.data(), static_cast<size_t>(length));
    }
    std::string Error() {
        char text[METAFILE_ERROR_ROOM];
        MetaFile_GetError(meta_, text, sizeof text);
        return text;
    }

    MetaFile* meta_ = nullptr;
    MemoryStats before_{};
};

std::string FromHex(const char* hex) {
    std::string out(std::strlen(hex) / 2, '\0');
    Hex_Decode(hex, -1, out.data(), static_cast<int>(out.size()));
    return out;
}

std::string Sha1Hex(const std::string& bytes) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1_Compute(bytes.data(), bytes.size(), digest);
    return HexOf(digest, sizeof digest);
}

// Made by mktorrent; the info hashes are the ones transmission-show and libtorrent report.
const char kSingleTorrent[] =
    "64383a616e6e6f756e636533303a687474703a2f2f3132372e302e302e313a363936392f616e6e6f756e636531303a63726561"
    "74656420627931333a6d6b746f7272656e7420312e3131333a6372656174696f6e2064617465693137393731313738313165343a"
    "696e666f64363a6c656e67746869313265343a6e616d65393a68656c6c6f2e74787431323a7069656365206c656e677468693332"
    "37363865363a70696563657332303a47ccaa2ad57df35b263e5259d7b28cab466680676565";
const char kSingleInfoHash[] = "78b23012123269242065d5b0f2d3a5324e66b3a0";
const char kMultiTorrent[] =
    "64383a616e6e6f756e636533303a687474703a2f2f3132372e302e302e313a363936392f616e6e6f756e636531333a616e6e6f"
    "756e63652d6c6973746c6c33303a687474703a2f2f3132372e302e302e313a363936392f616e6e6f756e6365656c32353a6874"
    "74703a2f2f3132372e302e302e322f616e6e6f756e6365656531303a6372656174656420627931333a6d6b746f7272656e742031"
    "2e3131333a6372656174696f6e2064617465693137393731313738313165343a696e666f64353a66696c65736c64363a6c656e67"
    "7468693365343a706174686c353a612e747874656564363a6c656e677468693565343a706174686c333a737562353a622e62696e"
    "656565343a6e616d65343a7061636b31323a7069656365206c656e67746869333237363865363a70696563657332303a425af12a"
    "0743502b322e93a015bcf868e324d56a6565";
const char kMultiInfoHash[] = "ddabd66d8e77631f74bce2aae6da50e106105ab1";

// --- Known torrents and the info hash -------------------------------------------------------

TEST_F(MetaFileTest, InfoHashOfToolMadeTorrents) {
    struct Case {
        const char* hex;
        const char* infoHash;
        const char* name;
    } const cases[] = {{kSingleTorrent, kSingleInfoHash, "hello.txt"}, {kMultiTorrent, kMultiInfoHash, "pack"}};
    for (const Case& c : cases) {
        const std::string bytes = FromHex(c.hex);
        ASSERT_EQ(Load(bytes), 1) << Error();
        MetaMember* info = Value(Root(), "info");
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(HashHex(info), c.infoHash);
        EXPECT_EQ(Data(Value(info, "name")), c.name);
        // The root's digest is that of the whole file, and the span is the exact bytes.
        EXPECT_EQ(HashHex(Root()), Sha1Hex(bytes));
        int64_t spanLength = 0;
        EXPECT_EQ(MetaFile_GetSpan(meta_, info, nullptr, 0, &spanLength), 0);
        std::string span(static_cast<size_t>(spanLength), '\0');
        ASSERT_EQ(MetaFile_GetSpan(meta_, info, span.data(), spanLength, &spanLength), 1);
        EXPECT_EQ(Sha1Hex(span), c.infoHash);
        EXPECT_EQ(bytes.find(span), bytes.find("4:info") + 6);
        // These tools write canonical bencode: encoding gives the file back byte for byte.
        EXPECT_EQ(Encoded(), bytes);
    }
}

TEST_F(MetaFileTest, InfoHashIsOfTheBytesAsStoredNotReencoded) {
    std::string pieces(20, '\0');
    for (int i = 0; i < 20; ++i) pieces[static_cast<size_t>(i)] = static_cast<char>(i);
    const std::string info = "d6:pieces20:" + pieces + "4:name5:a.bin6:lengthi7e12:piece lengthi16384ee";
    ASSERT_EQ(Load("d4:info" + info + "e"), 1);
    MetaMember* infoMember = Value(Root(), "info");
    EXPECT_EQ(HashHex(infoMember), "608723093364d13526f64fa1168a7377e80fbc6c");
    // Encoding sorts the keys, which changes the bytes and so the digest they would give.
    const std::string encoded = Encoded();
    EXPECT_EQ(encoded, "d4:infod6:lengthi7e4:name5:a.bin12:piece lengthi16384e6:pieces20:" + pieces + "ee");
    ASSERT_EQ(Load(encoded), 1);
    EXPECT_EQ(HashHex(Value(Root(), "info")), "bf3b4435d9e0c5d5d067ce75c7bc989295f94f24");
}

// --- Round trips ----------------------------------------------------------------------------

TEST_F(MetaFileTest, CanonicalInputEncodesBackByteForByte) {
    const std::string cases[] = {
        "i0e",
        "i-42e",
        "i9223372036854e",
        "0:",
        "4:spam",
        std::string("5:a\0b\xff" "c", 7),
        "le",
        "de",
        "l4:spami42ee",
        "d3:bar4:spam3:fooi42ee",
        "d1:ad1:bl1:cdeleee1:zlli1eeee",
        "d8:announce21:http://127.0.0.1:80/a4:infod6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces0:ee",
    };
    for (const std::string& input : cases) {
        ASSERT_EQ(Load(input), 1) << input << " " << Error();
        EXPECT_EQ(Encoded(), input);
    }
}

TEST_F(MetaFileTest, BuiltMessagesEncodeWithSortedKeys) {
    // Keys b, a, ab in that order are written a, ab, b; nested dictionaries are sorted too,
    // the top level is not.
    MetaMember* nested = nullptr;
    MetaFile_AddDictionary(meta_, nullptr, nullptr, nullptr);
    MetaFile_AddText(meta_, nullptr, nullptr, "b", nullptr);
    MetaFile_AddInteger(meta_, nullptr, nullptr, -5, nullptr);
    MetaFile_AddText(meta_, nullptr, nullptr, "a", nullptr);
    MetaFile_AddDictionary(meta_, nullptr, nullptr, &nested);
    MetaFile_AddText(meta_, nested, nullptr, "z", nullptr);
    MetaFile_AddText(meta_, nested, nullptr, "1", nullptr);
    MetaFile_AddText(meta_, nested, nullptr, "y", nullptr);
    MetaFile_AddString(meta_, nested, nullptr, "\0\1", 2, nullptr);
    MetaFile_AddText(meta_, nullptr, nullptr, "ab", nullptr);
    MetaMember* list = nullptr;
    MetaFile_AddList(meta_, nullptr, nullptr, &list);
    MetaFile_AddInteger(meta_, list, nullptr, INT64_MAX, nullptr);
    MetaFile_AddInteger(meta_, list, nullptr, INT64_MIN, nullptr);
    const std::string expected = std::string("d1:ad1:y2:\0\1", 12) +
                                 "1:z1:1e2:abli9223372036854775807ei-9223372036854775808ee1:bi-5ee";
    EXPECT_EQ(Encoded(), expected);
    int count = 0;
    MetaFile_GetMemberCount(meta_, &count);
    EXPECT_EQ(count, 13);

    // A key without a value is left out, and insertion after a member keeps pairs together.
    MetaFile_Clear(meta_);
    MetaMember* key = nullptr;
    MetaFile_AddDictionary(meta_, nullptr, nullptr, nullptr);
    MetaFile_AddText(meta_, nullptr, nullptr, "k", &key);
    MetaFile_AddText(meta_, nullptr, nullptr, "v", nullptr);
    MetaFile_AddText(meta_, nullptr, nullptr, "dangling", nullptr);
    MetaMember* inserted = nullptr;
    MetaFile_AddText(meta_, nullptr, key, "x", &inserted);  // k x v dangling: pairs k:x, v:dangling
    EXPECT_EQ(Encoded(), "d1:k1:x1:v8:danglinge");

    // Built containers have no bytes, so no digest.
    EXPECT_EQ(HashHex(Root()), "none");
}

TEST_F(MetaFileTest, EncodeNeverWritesPastTheRoom) {
    const std::string input = "d1:ad1:bl1:cdeleee1:kli1ei22ei333ee1:s10:0123456789e";
    ASSERT_EQ(Load(input), 1);
    // Rooms of 100 or less fail before anything is written.
    for (int room : {0, 1, 50, 100}) {
        std::vector<char> out(static_cast<size_t>(room) + 8, '#');
        int length = -1;
        gMessages.clear();
        EXPECT_EQ(MetaFile_Encode(meta_, out.data(), room, &length), 0);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'));
        EXPECT_NE(gMessages.find("Out of buffer space (" + std::to_string(room) + " <= 100)"), std::string::npos);
    }
    // A long member right at the end: every room short of the whole text fails, writing
    // nothing past it (the closing 'e's of the enclosing containers included).
    MetaFile_Clear(meta_);
    std::string big = "l" + std::string("d1:xl") + "200:" + std::string(200, 'q') + "eee";
    ASSERT_EQ(Load(big), 1);
    const int bigNeeded = static_cast<int>(big.size());
    for (int room = 101; room <= bigNeeded + 2; ++room) {
        std::vector<char> out(static_cast<size_t>(room) + 16, '#');
        int length = -1;
        const int ok = MetaFile_Encode(meta_, out.data(), room, &length);
        for (size_t i = static_cast<size_t>(room); i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "room " << room;
        EXPECT_EQ(ok, room >= bigNeeded ? 1 : 0) << "room " << room;
        if (ok) {
            EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), big);
        }
    }
}

// --- Hostile input --------------------------------------------------------------------------

TEST_F(MetaFileTest, HostileInputFailsWithAClearText) {
    struct Case {
        std::string input;
        int result;
        const char* message;  // printed message ("" none)
        const char* error;    // start of the recorded failure text ("" for success)
    };
    const std::string deep100 = std::string(100, 'l') + std::string(100, 'e');
    const std::string deep101 = std::string(101, 'l') + std::string(101, 'e');
    const Case cases[] = {
        // Truncation and lengths past the end.
        {"d3:fooi1", 0, "Failed on integer read [1:.]", "damaged metafile (a number is malformed)"},
        {"d3:fo", 0, "", "damaged metafile (cut short inside a text)"},
        {"5:abc", 0, "", "damaged metafile (cut short inside a text)"},
        {"d4:inf", 0, "", "damaged metafile (cut short inside a text)"},
        {"d4:info", 1, "", ""},  // a key without its value: left to the reader of the tree
        {"d12", 0, "Failed on string read [2:.]", "damaged metafile (a text length is malformed)"},
        {"2147483647:x", 0, "", "damaged metafile (cut short inside a text)"},
        // Huge, over-long and negative lengths.
        {"2147483648:x", 0, "Field length invalid [-2147483648:2147483648]", "damaged metafile (a text length is too large)"},
        {"9999999999999999:x", 0, "Field length invalid [", "damaged metafile (a text length is too large)"},
        {"12345678901234567:x", 0, "Failed on string read [17::]", "damaged metafile (a text length is malformed)"},
        {"-1:a", 0, "Metafile appears to be corrupt [45]", "not a metafile (it does not start with bencoded data)"},
        {"l-1:ae", 0, "Unknown field type at 1 [45:-] 1", "damaged metafile (an unexpected byte inside a list or dictionary)"},
        // Integers.
        {"i12345678901234567e", 0, "Failed on integer read [17:e]", "damaged metafile (a number is malformed)"},
        {"i-1234567890123456e", 0, "Failed on integer read [17:e]", "damaged metafile (a number is malformed)"},
        {"i1-2e", 0, "Failed on integer read [1:-]", "damaged metafile (a number is malformed)"},
        {"i12", 0, "Failed on integer read [2:.]", "damaged metafile (a number is malformed)"},
        // Nesting: 100 levels load, 101 fail.
        {deep100, 1, "", ""},
        {deep101, 0, "Metafile nesting too deep at 100 (more than 100 levels)", "damaged metafile (nested too deeply)"},
        // Unknown bytes fail inside a container, and are reported but ignored after the top level.
        {"d3:fooxe", 0, "Unknown field type at 6 [120:x] 1", "damaged metafile (an unexpected byte inside a list or dictionary)"},
        {std::string("l\0e", 3), 0, "Unknown field type at 1 [0:.] 1", "damaged metafile (an unexpected byte inside a list or dictionary)"},
        {"d3:fooi1ee\n", 1, "Unknown field type at 10 [10:.] 0", ""},
        {"d3:fooi1eeGARBAGE", 1, "Unknown field type at 10 [71:G] 0", ""},
        // Keys must be strings.
        {"di1ei2ee", 0, "Dictionary key is not a string at 1 [2]", "damaged metafile (a dictionary key is not a text)"},
        {"dlee1:ae", 0, "Dictionary key is not a string at 1 [4]", "damaged metafile (a dictionary key is not a text)"},
        {"d1:ai1edeli1ee", 0, "Dictionary key is not a string at 7 [3]", "damaged metafile (a dictionary key is not a text)"},
        // Nothing to read.
        {"", 0, "Metafile appears to be corrupt [-1]", "not a metafile (it is empty)"},
        {"e", 0, "Metafile appears to be corrupt [101]", "not a metafile (it does not start with bencoded data)"},
        {"x", 0, "Metafile appears to be corrupt [120]", "not a metafile (it does not start with bencoded data)"},
    };
    for (const Case& c : cases) {
        gMessages.clear();
        EXPECT_EQ(Load(c.input), c.result) << c.input;
        if (*c.message) {
            EXPECT_NE(gMessages.find(c.message), std::string::npos) << c.input << " gave: " << gMessages;
        } else {
            EXPECT_EQ(gMessages, "") << c.input;
        }
        EXPECT_EQ(Error().rfind(c.error, 0), 0u) << c.input << " recorded: " << Error();
    }
}

TEST_F(MetaFileTest, LenientFormsLoadAsWritten) {
    struct Case {
        const char* input;
        const char* data;    // of the first member inside the root (or of the root itself)
        int64_t value;       // its integer value where it is one
    } const cases[] = {
        {"i03e", "03", 3}, {"i-0e", "-0", 0}, {"ie", "", 0}, {"i-e", "-", 0}, {"03:abc", "abc", 0},
        {"i-999999999999999e", "-999999999999999", -999999999999999},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load(c.input), 1) << c.input;
        EXPECT_EQ(Data(Root()), c.data);
        int64_t value = -1;
        int type = 0;
        MetaFile_GetType(meta_, Root(), &type);
        EXPECT_EQ(MetaFile_GetInteger(meta_, Root(), &value), type == META_INTEGER ? 1 : 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(MetaFileTest, LongStringsKeepExactDigestsAndSpans) {
    // Long strings stay in the kept input with a zero written after them; digests and spans
    // still see the bytes as they were read, whatever follows the string.
    std::string pieces(40000, '\0');
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 7 + 1);
    const std::string second(20000, 'z');
    const std::string info = "d6:pieces40000:" + pieces + "1:x20000:" + second + "1:y20000:" + second + "e";
    const std::string cases[] = {
        "d4:info" + info + "e",
        "d1:ai1e4:info" + info + "e",
        "l" + info + "40000:" + pieces + "e",   // long strings back to back, one at the very end
        "40000:" + pieces,
    };
    for (const std::string& input : cases) {
        ASSERT_EQ(Load(input), 1);
        MetaMember* container = Root();
        int type = 0;
        MetaFile_GetType(meta_, container, &type);
        if (type == META_STRING) {
            EXPECT_TRUE(Data(container) == pieces);
            continue;
        }
        if (type == META_DICTIONARY) {
            container = Value(Root(), "info");
            EXPECT_EQ(HashHex(Root()), Sha1Hex(input));
        } else {
            MetaFile_GetChild(meta_, Root(), &container);
        }
        EXPECT_EQ(HashHex(container), Sha1Hex(info));
        MetaMember* value = Value(container, "pieces");
        const char* data = nullptr;
        int length = 0;
        MetaFile_GetData(meta_, value, &data, &length);
        // Compared as booleans: a failure must not print 40 000 bytes.
        EXPECT_TRUE(std::string(data, static_cast<size_t>(length)) == pieces);
        EXPECT_EQ(data[length], 0);
        EXPECT_TRUE(Data(Value(container, "x")) == second);
        int64_t spanLength = 0;
        std::string span(info.size(), '#');
        const auto room = static_cast<int64_t>(span.size());
        EXPECT_EQ(MetaFile_GetSpan(meta_, container, span.data(), room - 1, &spanLength), 0);
        EXPECT_EQ(spanLength, static_cast<int64_t>(info.size()));
        ASSERT_EQ(MetaFile_GetSpan(meta_, container, span.data(), room, &spanLength), 1);
        EXPECT_TRUE(span == info);
        EXPECT_TRUE(Encoded(static_cast<int>(input.size()) + 200) == input);
    }
}

TEST_F(MetaFileTest, LoadsBencodeHeldInItsOwnString) {
    // A string that holds bencode of its own, long enough to stay in the kept input, loaded
    // into the same object: the input is replaced while it is read.
    const std::string inner = "d1:x" + std::to_string(20000) + ":" + std::string(20000, 'q') + "e";
    ASSERT_EQ(Load("d5:inner" + std::to_string(inner.size()) + ":" + inner + "e"), 1);
    const char* data = nullptr;
    int length = 0;
    MetaFile_GetData(meta_, Value(Root(), "inner"), &data, &length);
    ASSERT_EQ(MetaFile_LoadBuffer(meta_, data, length), 1);
    EXPECT_EQ(HashHex(Root()), Sha1Hex(inner));
    EXPECT_EQ(Data(Value(Root(), "x")).size(), 20000u);
}

TEST_F(MetaFileTest, MissingFinalEndLoadsButHasNoDigest) {
    // The closing 'e' missing at the very end: the tree loads, the unclosed container has no
    // bytes and no digest, while a complete inner dictionary keeps its digest.
    ASSERT_EQ(Load("d3:fooi1e"), 1);
    MetaMember* key = nullptr;
    MetaFile_GetChild(meta_, Root(), &key);
    EXPECT_EQ(Data(key), "foo");
    EXPECT_EQ(Data(Value(Root(), "foo")), "1");
    EXPECT_EQ(HashHex(Root()), "none");

    ASSERT_EQ(Load("d4:infod4:name1:xe"), 1);
    EXPECT_EQ(HashHex(Value(Root(), "info")), Sha1Hex("d4:name1:xe"));
    EXPECT_EQ(HashHex(Root()), "none");

    // An info dictionary cut before its own 'e' has no info hash at all (not a wrong one).
    ASSERT_EQ(Load("d4:infod4:name1:x"), 1);
    EXPECT_EQ(HashHex(Value(Root(), "info")), "none");
}

TEST_F(MetaFileTest, LimitsOfSizeAndMembers) {
    // The size check comes before anything is read or copied.
    const char tiny[] = "de";
    EXPECT_EQ(MetaFile_LoadBuffer(meta_, tiny, METAFILE_MAX_BYTES + 1), 0);
    EXPECT_EQ(Error(), "metafile too large");

    std::string many = "l";
    for (int i = 0; i <= METAFILE_MAX_MEMBERS; ++i) many += "le";
    many += "e";
    EXPECT_EQ(Load(many), 0);
    EXPECT_EQ(Error(), "metafile too large (too many entries)");
    // The object stays usable.
    ASSERT_EQ(Load("d1:ai1ee"), 1);
    EXPECT_EQ(Data(Value(Root(), "A")), "1");
}

// --- Lookups --------------------------------------------------------------------------------

TEST_F(MetaFileTest, FindMatchesKeysOnlyShallowestFirst) {
    const std::string multi = FromHex(kMultiTorrent);
    struct Case {
        std::string input;
        const char* name;
        int maxDepth;
        const char* value;  // data of the member after the match, "~" for a container, null: not found
    };
    const Case cases[] = {
        // The info dictionary's "name" (depth 2), not a path element "name" deeper down.
        {"d4:infod5:filesld4:pathl4:nameeee4:name4:packee", "name", 268435455, "pack"},
        {"d4:infod5:filesld4:pathl4:nameeee4:name4:packee", "NAME", 3, "pack"},
        {"d4:infod5:filesld4:pathl4:nameeee4:name4:packee", "name", 1, nullptr},
        // A value equal to the name never shadows the key.
        {"d1:a4:name4:named1:x1:yee", "name", 268435455, "~"},
        {"d1:al4:nameee", "name", 268435455, nullptr},
        // Root keys are depth 1.
        {"d5:peers0:8:intervali1800ee", "interval", 1, "1800"},
        {multi, "announce", 1, "http://127.0.0.1:6969/announce"},
        {multi, "piece length", 1, nullptr},
        {multi, "piece length", 2, "32768"},
        {multi, "length", 268435455, "5"},  // two files at the same depth
        // Equal depth in different containers: the last met wins.
        {"d1:ad1:k1:1e1:bd1:k1:2ee", "k", 268435455, "2"},
        // A shallower match wins even when met later.
        {"d1:ad1:k1:1e1:k1:0e", "k", 268435455, "0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load(c.input), 1) << c.input;
        MetaMember* found = nullptr;
        const int ok = MetaFile_Find(meta_, c.name, c.maxDepth, nullptr, &found);
        if (!c.value) {
            EXPECT_EQ(ok, 0) << c.name << " in " << c.input;
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_EQ(ok, 1) << c.name << " in " << c.input;
        MetaMember* value = nullptr;
        ASSERT_EQ(MetaFile_GetNext(meta_, found, &value), 1);
        EXPECT_EQ(Data(value), c.value) << c.name << " in " << c.input;
    }

    // From a start member: its level is depth 0.
    ASSERT_EQ(Load("d4:infod4:name1:xe4:name1:ye"), 1);
    MetaMember* infoKey = nullptr;
    MetaMember* found = nullptr;
    MetaMember* value = nullptr;
    MetaFile_GetChild(meta_, Root(), &infoKey);
    ASSERT_EQ(MetaFile_Find(meta_, "name", 0, infoKey, &found), 1);
    MetaFile_GetNext(meta_, found, &value);
    EXPECT_EQ(Data(value), "y");
    MetaMember* infoFirst = nullptr;
    MetaFile_GetChild(meta_, Value(Root(), "info"), &infoFirst);
    ASSERT_EQ(MetaFile_Find(meta_, "name", 0, infoFirst, &found), 1);
    MetaFile_GetNext(meta_, found, &value);
    EXPECT_EQ(Data(value), "x");
}

TEST_F(MetaFileTest, GetValueReadsOneDictionary) {
    ASSERT_EQ(Load("d1:ad1:bi2ee1:Bi3e3:key5:value4:odde"), 1);
    EXPECT_EQ(Data(Value(Root(), "b")), "3");       // own keys only, letter case ignored
    EXPECT_EQ(Data(Value(Root(), "KEY")), "value");
    EXPECT_EQ(Value(Root(), "odd"), nullptr);       // a key without a value
    EXPECT_EQ(Value(Root(), "value"), nullptr);     // values are not keys
    EXPECT_EQ(Value(Value(Root(), "b"), "x"), nullptr);  // not a dictionary
}

TEST_F(MetaFileTest, BuildPathChecksTypesAndRoom) {
    const char input[] = "d1:pl3:abc2:de1:fe1:el1:xi1ee1:nle1:s3:abc1:zl3:a\0be1:ll1:aleee";
    ASSERT_EQ(Load(std::string(input, sizeof input - 1)), 1);
    struct Case {
        const char* key;
        int room;
        int result;
        const char* path;
        const char* message;
    } const cases[] = {
        {"p", 100, 1, "abc\\de\\f", ""},
        {"p", 9, 1, "abc\\de\\f", ""},  // exactly fits with its zero
        {"p", 8, 0, "", "Out of path space"},
        {"p", 4, 0, "", "Out of path space"},
        {"n", 1, 1, "", ""},
        {"e", 100, 0, "", "Invalid member type in path [2]"},
        {"l", 100, 0, "", "Invalid member type in path [4]"},
        {"s", 100, 0, "", "Member is not a list"},
        {"z", 100, 0, "", "Zero byte in path element 0"},
    };
    for (const Case& c : cases) {
        gMessages.clear();
        char path[128];
        std::memset(path, '#', sizeof path);
        EXPECT_EQ(MetaFile_BuildPath(meta_, Value(Root(), c.key), path, c.room), c.result) << c.key << c.room;
        EXPECT_STREQ(path, c.path);
        for (size_t i = static_cast<size_t>(c.room); i < sizeof path; ++i) ASSERT_EQ(path[i], '#');
        EXPECT_NE(gMessages.find(c.message), std::string::npos) << gMessages;
    }
    MetaFile_SetSeparator(meta_, '/');
    char path[32];
    EXPECT_EQ(MetaFile_BuildPath(meta_, Value(Root(), "p"), path, sizeof path), 1);
    EXPECT_STREQ(path, "abc/de/f");
}

// --- Files, reuse and listing ---------------------------------------------------------------

TEST_F(MetaFileTest, LoadFileAndReportSwitch) {
    testsupport::TempDir dir;
    const std::string path = dir.file("one.torrent");
    testsupport::WriteFile(path, FromHex(kSingleTorrent));
    ASSERT_EQ(MetaFile_LoadFile(meta_, path.c_str()), 1);
    EXPECT_EQ(HashHex(Value(Root(), "info")), kSingleInfoHash);
    char stored[METAFILE_PATH_ROOM];
    MetaFile_GetPath(meta_, stored, sizeof stored);
    EXPECT_EQ(stored, path);

    const std::string missing = dir.file("missing.torrent");
    gMessages.clear();
    EXPECT_EQ(MetaFile_LoadFile(meta_, missing.c_str()), 0);
    EXPECT_EQ(gMessages, "Unable to open datafile [" + missing + "]\n");
    EXPECT_EQ(Error(), "No such file or directory");   // the caller names the file
    EXPECT_EQ(Root(), nullptr);

    // With reports off the failure is only recorded.
    MetaFile_SetReportErrors(meta_, 0);
    gMessages.clear();
    EXPECT_EQ(MetaFile_LoadFile(meta_, missing.c_str()), 0);
    EXPECT_EQ(Load("junk"), 0);
    EXPECT_EQ(gMessages, "");
    EXPECT_EQ(Error(), "not a metafile (it does not start with bencoded data)");

    testsupport::WriteFile(path, "");
    EXPECT_EQ(MetaFile_LoadFile(meta_, path.c_str()), 0);
}

TEST_F(MetaFileTest, ReloadReplacesTheTree) {
    // Big strings and many members, then a small load, then the big one again: the tree is
    // always exactly the last input's.
    const std::string big = "d1:a" + std::to_string(100000) + ":" + std::string(100000, 'x') + "1:bli1ei2eee";
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Load(big), 1);
        EXPECT_EQ(Data(Value(Root(), "a")).size(), 100000u);
        EXPECT_EQ(Encoded(), big);
        ASSERT_EQ(Load("d1:a1:ye"), 1);
        EXPECT_EQ(Data(Value(Root(), "a")), "y");
        int count = 0;
        MetaFile_GetMemberCount(meta_, &count);
        EXPECT_EQ(count, 3);
    }
    MetaFile_Clear(meta_);
    EXPECT_EQ(Root(), nullptr);
    int length = -1;
    char out[200];
    EXPECT_EQ(MetaFile_Encode(meta_, out, sizeof out, &length), 0);
    EXPECT_EQ(length, 0);
}

TEST_F(MetaFileTest, ListShowsTypesLengthsAndDigests) {
    testsupport::DiagnosticCapture capture;
    ASSERT_EQ(Load("d1:a3:xyz1:bi-7ee"), 1);
    MetaFile_SetPath(meta_, "sample");
    EXPECT_EQ(MetaFile_List(meta_), 1);
    const std::string text = capture.text();
    EXPECT_NE(text.find("Listing of [sample] ----"), std::string::npos) << text;
    std::string digest = Sha1Hex("d1:a3:xyz1:bi-7ee");
    Text_Upper(digest.data());
    EXPECT_NE(text.find(" 3:      0 SHA1:" + digest), std::string::npos) << text;
    EXPECT_NE(text.find(" 1:      3[xyz]"), std::string::npos) << text;
    EXPECT_NE(text.find(" 2:      2[-7]"), std::string::npos) << text;
    MetaFile_Clear(meta_);
    EXPECT_EQ(MetaFile_List(meta_), 0);
    EXPECT_NE(capture.text().find("MetaFile is empty"), std::string::npos);
}

}  // namespace
