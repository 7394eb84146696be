/*
 * Checks the packer against the reader. Containers built by FfsPack_Build, from given members or
 * from a folder read by FfsPack_ReadFolder, are opened with the Ffs reader. Their names are then
 * recovered by FfsPack_ReadNames and their members written out by FfsPack_Extract. Packer
 * refusals, name recovery from settings when there is no index, extraction of hostile names and
 * rebasing for a container appended to a host are each tested separately.
 */
#include "skin/ffspack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skin/comp2.h"
#include "skin/ffs_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Open writes the container to c.ffs in the test folder, opens it with checksum verification and
// registers Comp2. The registration's result is returned only after a good open.
class FfsPackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Ffs_Create(&ffs_)); }
    void TearDown() override { Ffs_Delete(&ffs_); }

    int Open(const std::string& container) {
        WriteFile(dir_.file("c.ffs"), container);
        if (!Ffs_Open(ffs_, dir_.file("c.ffs").c_str(), 0, 1)) return 0;
        return Ffs_RegisterCodec(ffs_, COMP2_NAME, COMP2_VERSION, Comp2_Codec());
    }

    std::string Stored(uint32_t id) {
        for (int i = 0; i < Ffs_GetCount(ffs_); ++i) {
            FfsEntry e;
            if (Ffs_GetEntry(ffs_, i, &e) && e.id == id) {
                return ReadFile(dir_.file("c.ffs")).substr(e.offset + 8, e.storedLength);
            }
        }
        return "<none>";
    }

    TempDir dir_;
    Ffs* ffs_ = nullptr;
};

TEST_F(FfsPackTest, PackedFolderListsAndExtractsIdentically) {
    const std::string src = dir_.file("skin");
    fs::create_directories(src + "/images/deep");
    // The files cover nesting, an empty file, binary bytes, data that starts like a compressed
    // stream and a name with blanks.
    std::map<std::string, std::string> files = {
        {"settings.xml", "<Application>" + std::string(2000, ' ') + "</Application>"},
        {"images/Back.bmp", std::string(50000, '\x10')},
        {"images/deep/noise", std::string("\x01\xF3\x99\x20\x55", 5)},
        {"empty.txt", ""},
        {"looks.cmp", "FFC@ but plain"},
        {"name with blanks.ico", "ico"},
    };
    for (const auto& [name, data] : files) WriteFile(src + "/" + name, data);
    std::vector<FfsPackMember> members;
    std::string container, error;
    ASSERT_TRUE(FfsPack_ReadFolder(src.c_str(), &members, &error)) << error;
    ASSERT_EQ(files.size(), members.size());
    for (int mode : {FFS_COMPRESS_AUTO, FFS_COMPRESS_ALWAYS, FFS_COMPRESS_NEVER}) {
        ASSERT_TRUE(FfsPack_Build(members, mode, 0, &container, &error)) << error;
        ASSERT_TRUE(Open(container)) << mode;
        std::map<uint32_t, std::string> names;
        bool indexed = false;
        // A packed container carries its own name index, so names come back indexed, and the name
        // count equals the file count.
        ASSERT_TRUE(FfsPack_ReadNames(ffs_, &names, &indexed));
        EXPECT_TRUE(indexed);
        EXPECT_EQ(files.size(), names.size());
        // Data that looks compressed is compressed whatever the mode; empty data never is.
        uint32_t id;
        ASSERT_TRUE(Ffs_NameId("looks.cmp", 1, &id));
        EXPECT_TRUE(Comp2_Detect(Stored(id).data(), 4)) << mode;
        ASSERT_TRUE(Ffs_NameId("empty.txt", 1, &id));
        EXPECT_EQ("", Stored(id));
        ASSERT_TRUE(Ffs_NameId("images\\back.bmp", 1, &id));
        // 50000 repeated bytes shrink under AUTO and ALWAYS, so only NEVER stores them at full
        // length.
        EXPECT_EQ(mode == FFS_COMPRESS_NEVER, Stored(id).size() == 50000u) << mode;

        const std::string out = dir_.file("out" + std::to_string(mode));
        FfsExtractResult result;
        EXPECT_TRUE(FfsPack_Extract(ffs_, out.c_str(), &result));
        EXPECT_EQ(static_cast<int>(files.size()), result.written);
        for (const auto& [name, data] : files) EXPECT_EQ(data, ReadFile(out + "/" + name)) << name;
    }
}

TEST_F(FfsPackTest, PackerRefusals) {
    std::string container, error;
    // Names equal but for case collide when names are upper-cased; with exact case they do not.
    const std::vector<FfsPackMember> cased = {{"Logo.ico", "a"}, {"LOGO.ICO", "b"}};
    EXPECT_FALSE(FfsPack_Build(cased, FFS_COMPRESS_AUTO, 0, &container, &error));
    EXPECT_NE(std::string::npos, error.find("collision")) << error;
    EXPECT_TRUE(FfsPack_Build(cased, FFS_COMPRESS_AUTO, 1, &container, &error)) << error;
    // Even with exact case, a/./b and a\b normalise to one name and collide.
    EXPECT_FALSE(FfsPack_Build({{"a/./b", "x"}, {"a\\b", "y"}}, FFS_COMPRESS_AUTO, 1, &container, &error));
    // A member may not take the name reserved for the index.
    EXPECT_FALSE(FfsPack_Build({{FFSPACK_INDEX_NAME, "x"}}, FFS_COMPRESS_AUTO, 1, &container, &error));

    const std::string src = dir_.file("skin");
    fs::create_directories(src);
    WriteFile(src + "/ok", "ok");
    // A symbolic link in the source folder makes the whole folder read fail, with a message naming
    // it.
    fs::create_symlink("/etc/hostname", src + "/link");
    std::vector<FfsPackMember> members;
    EXPECT_FALSE(FfsPack_ReadFolder(src.c_str(), &members, &error));
    EXPECT_NE(std::string::npos, error.find("symbolic link")) << error;
}

TEST_F(FfsPackTest, NamesAreRecoveredFromSettingsWithoutAnIndex) {
    const std::string settings = "<Application><Dialog Name=\"Main\"><General Image=\"images\\back.bmp\"/>"
                                 "<Control ID=\"Logo\" Image='logo.ico'>\r\n</Control></Dialog></Application>";
    // No index member is stored, so names must come from settings.xml. Attribute values in double
    // or single quotes are read, plus settings.xml itself; UNNAMED.DAT is mentioned nowhere.
    ffsfix::Built b = ffsfix::Make({{"SETTINGS.XML", settings}, {"IMAGES\\BACK.BMP", "bmp"}, {"LOGO.ICO", "ico"},
                                    {"UNNAMED.DAT", "?"}});
    ffsfix::Seal(&b.bytes);
    ASSERT_TRUE(Open(b.bytes));
    std::map<uint32_t, std::string> names;
    bool indexed = true;
    ASSERT_TRUE(FfsPack_ReadNames(ffs_, &names, &indexed));
    EXPECT_FALSE(indexed);
    std::vector<std::string> found;
    for (const auto& [id, name] : names) found.push_back(name);
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"images\\back.bmp", "logo.ico", "settings.xml"}), found);
    FfsExtractResult result;
    EXPECT_TRUE(FfsPack_Extract(ffs_, dir_.file("out").c_str(), &result));
    EXPECT_EQ("bmp", ReadFile(dir_.file("out/images/back.bmp")));
    char unnamed[32];
    // A member with no recovered name is extracted under its id in eight upper-case hex digits,
    // followed by .bin.
    std::snprintf(unnamed, sizeof unnamed, "out/%.8X.bin", Crc32_Compute("UNNAMED.DAT", 11));
    EXPECT_EQ("?", ReadFile(dir_.file(unnamed)));
}

TEST_F(FfsPackTest, HostileNamesNeverLeaveTheFolderNorReplaceFiles) {
    // Each index name is hashed the way the reader hashes it, so every one names a member.
    const std::vector<std::string> hostile = {"..\\escape", "a\\..\\..\\escape2", "\\abs", "/abs2",
                                              std::string("nul\0x", 5), "ctl\x01", "link\\inside", "keep.txt",
                                              "sub\\ok.txt"};
    // The reader's normalised, upper-cased form of each, which the fixture hashes as given.
    const std::vector<std::string> keys = {"..\\ESCAPE", "..\\ESCAPE2", "\\ABS", "\\ABS2", "NUL", "CTL\x01",
                                           "LINK\\INSIDE", "KEEP.TXT", "SUB\\OK.TXT"};
    // Each record is keyed by the normalised form while its index line keeps the raw name, so
    // extraction sees the hostile text. The NUL name is hashed only up to the NUL, but its index
    // line keeps both parts.
    std::vector<ffsfix::Record> records;
    std::string index;
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string cut = hostile[i].substr(0, hostile[i].find('\0'));
        uint32_t id = 0;
        ASSERT_TRUE(Ffs_NameId(cut.c_str(), 1, &id));
        // Confirms the reader folds each name to its key: a\..\..\escape2 collapses to ..\ESCAPE2,
        // and /abs2 becomes \ABS2.
        ASSERT_EQ(Crc32_Compute(keys[i].data(), keys[i].size()), id) << keys[i];
        records.push_back({keys[i], "data of " + cut});
        index += hostile[i] + "\n";
    }
    records.push_back({":FFS:NAMES", index});
    ffsfix::Built b = ffsfix::Make(records);
    ffsfix::Seal(&b.bytes);
    ASSERT_TRUE(Open(b.bytes));

    const std::string outside = dir_.file("outside");
    const std::string out = dir_.file("box/out");
    fs::create_directories(outside);
    fs::create_directories(out);
    // The output folder holds a link to a sibling folder and a file of its own. This checks that
    // extraction neither writes through links nor replaces existing files.
    fs::create_symlink(outside, out + "/link");
    WriteFile(out + "/keep.txt", "mine");
    FfsExtractResult result;
    // Some names are refused, so extraction reports failure, yet the acceptable sub\ok.txt is
    // still written.
    EXPECT_FALSE(FfsPack_Extract(ffs_, out.c_str(), &result));
    EXPECT_EQ("mine", ReadFile(out + "/keep.txt"));
    EXPECT_EQ("data of sub\\ok.txt", ReadFile(out + "/sub/ok.txt"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(FileExists(dir_.file("box/escape")));
    EXPECT_FALSE(FileExists(dir_.file("escape")));
    EXPECT_FALSE(FileExists("/abs"));
    // Everything written is below the folder, and only the safe names were written.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        const std::string p = entry.path().string();
        // Apart from c.ffs, every regular file under the test folder must begin with the out/
        // prefix; rfind at position 0 is a prefix test.
        if (entry.is_regular_file() && p != dir_.file("c.ffs")) {
            EXPECT_EQ(0u, p.rfind(out + "/", 0)) << p;
        }
    }
    EXPECT_GE(result.refused, 6);
}

TEST_F(FfsPackTest, RebaseMovesOffsetsAndKeepsTheContainerValid) {
    std::string container, error;
    ASSERT_TRUE(FfsPack_Build({{"a", "alpha"}, {"b", std::string(3000, 'b')}}, FFS_COMPRESS_AUTO, 0, &container, &error));
    const std::string original = container;
    const std::string front(777, 'E');
    // Moves every offset from base 0 to 777 to suit a 777-byte front. The reader then opens at
    // that offset with verification, so the rebase must also have rewritten the checksum.
    ASSERT_TRUE(FfsPack_Rebase(&container, 0, static_cast<int64_t>(front.size()), &error)) << error;
    WriteFile(dir_.file("host"), ffsfix::Host(front, container));
    ASSERT_TRUE(Ffs_Open(ffs_, dir_.file("host").c_str(), 777, 1));
    ASSERT_TRUE(Ffs_RegisterCodec(ffs_, COMP2_NAME, COMP2_VERSION, Comp2_Codec()));
    std::string data(3000, '\0');
    EXPECT_TRUE(Ffs_ReadMember(ffs_, "B", data.data(), 3000));
    EXPECT_EQ(std::string(3000, 'b'), data);
    ASSERT_TRUE(FfsPack_Rebase(&container, 777, 0, &error));
    // Rebasing back to 0 restores the exact original bytes, offsets and checksum included.
    EXPECT_TRUE(container == original);
    // With two members the first record sits at 24 + 8 × 2 = 40. Adding 0xFFFFFFFF cannot fit in
    // 32 bits, so the rebase is refused.
    EXPECT_FALSE(FfsPack_Rebase(&container, 0, int64_t{0xFFFFFFFF}, &error));
}

}  // namespace
