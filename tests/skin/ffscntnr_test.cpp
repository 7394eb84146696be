/*
 * Exercises the container reader end to end. Each test builds a container byte by byte with the
 * fixture, or with the packer, and writes it into a host file. It then opens the file through
 * FfsTest::Open and asks for members by name through Ffs_MemberSize and Ffs_ReadMember. Fixture
 * keys are stored already normalised and upper-cased, while reads pass lower-case or
 * slash-separated names, so every read also checks the reader's name folding. Diagnostics are
 * captured per call into log_, and tests match both on that text and on the reported status,
 * including the loose-file fallback used when no container is open.
 */
#include "skin/ffscntnr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "skin/comp2.h"
#include "skin/ffs_fixture.h"
#include "skin/ffspack.h"
#include "support/test_support.h"

namespace {

using ffsfix::Built;
using ffsfix::Make;
using ffsfix::Put32;
using ffsfix::Record;
using testsupport::DiagnosticCapture;
using testsupport::TempDir;

// Gives the bytes a compressed member stores. A failed compression is reported through EXPECT
// rather than ASSERT, because ASSERT only works in functions returning void.
std::string Packed(const std::string& plain) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(Comp2_Compress(plain.data(), plain.size(), &out));
    return std::string(out.begin(), out.end());
}

const std::string kSettings = "<Application><User Name=\"x\"/></Application>\r\n";
const std::string kLogo(300, 'L');

// Keys are written in the form the reader hashes, upper-case with backslash separators, because
// Make hashes them unchanged. Two members are compressed and two are raw.
std::vector<Record> Members() {
    return {{"SETTINGS.XML", Packed(kSettings)}, {"LOGO.ICO", kLogo}, {"IMAGES\\BACK.BMP", Packed(std::string(5000, 'b'))},
            {"TINY", "abc"}};
}

// Holds one Ffs handle for the whole test. Every Open below reuses it, so the status and log_ read
// afterwards belong to the most recent open.
class FfsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Ffs_Create(&ffs_)); }
    void TearDown() override { Ffs_Delete(&ffs_); }

    // Writes the host file and opens it; the diagnostics of the open land in log_.
    int Open(const std::string& host, int verify = 1, int64_t offset = 0) {
        path_ = dir_.file("host.bin");
        testsupport::WriteFile(path_, host);
        DiagnosticCapture capture;
        const int ok = Ffs_Open(ffs_, path_.c_str(), offset, verify);
        // Compressed members can only be decoded once the Comp2 codec is registered on the handle.
        // It is registered after a successful open and inside the capture, so its messages also
        // land in log_.
        if (ok) Ffs_RegisterCodec(ffs_, COMP2_NAME, COMP2_VERSION, Comp2_Codec());
        log_ = capture.text();
        return ok;
    }

    // Runs a member operation and keeps its diagnostics.
    int Logged(const std::function<int()>& operation) {
        DiagnosticCapture capture;
        const int ok = operation();
        log_ = capture.text();
        return ok;
    }

    // Returns the member's bytes, or a marker naming the step that failed, so assertion output
    // tells a failed size lookup from a failed read. The buffer is sized from Ffs_MemberSize
    // because the read is given that exact size.
    std::string Read(const char* name) {
        uint32_t size = 0;
        if (!Ffs_MemberSize(ffs_, name, &size)) return "<no size>";
        std::string data(size, '\0');
        if (!Ffs_ReadMember(ffs_, name, data.data(), size)) return "<no read>";
        return data;
    }

    TempDir dir_;
    std::string path_;
    Ffs* ffs_ = nullptr;
    std::string log_;
};

TEST_F(FfsTest, FindsTheContainerAtTheStartOrThroughTheTrailer) {
    const Built at0 = Make(Members());
    std::string sealed = at0.bytes;
    ffsfix::Seal(&sealed);
    ASSERT_TRUE(Open(sealed)) << log_;
    EXPECT_EQ(FFS_OPEN, Ffs_GetStatus(ffs_));
    EXPECT_EQ(kSettings, Read("settings.xml"));
    EXPECT_EQ(kLogo, Read("Logo.ico"));
    EXPECT_EQ(std::string(5000, 'b'), Read("images/back.bmp"));
    // The dots are resolved before hashing: sub\..\. folds away, leaving IMAGES\BACK.BMP again.
    EXPECT_EQ(std::string(5000, 'b'), Read("images\\sub\\..\\.\\back.bmp"));
    EXPECT_EQ("abc", Read("tiny"));   // shorter than the 16 bytes a size peeks at

    const std::string front(1000, '\x7f');
    // Base 1000 is added to every table offset, so the offsets count from the start of the host
    // file, not the container.
    Built appended = Make(Members(), 3, static_cast<uint32_t>(front.size()));
    ffsfix::Seal(&appended.bytes);
    // The caller's offset does not move the checksum: it is taken where the container is.
    ASSERT_TRUE(Open(ffsfix::Host(front, appended.bytes), 1, 0)) << log_;
    EXPECT_EQ(kLogo, Read("LOGO.ICO"));
    // The container was found through the host's trailer, whose first word is the front's length,
    // 1000.
    int64_t base = 0;
    ASSERT_TRUE(Ffs_GetLayout(ffs_, &base, nullptr, nullptr, nullptr));
    EXPECT_EQ(1000, base);
    // Closing logs the removal and leaves the handle in the bypassed state, the same status an
    // open of an empty path gives.
    EXPECT_TRUE(Logged([&] { return Ffs_Close(ffs_); }));
    EXPECT_EQ("Flat/Fast File System Removed...\n", log_);
    EXPECT_EQ(FFS_BYPASSED, Ffs_GetStatus(ffs_));
}

TEST_F(FfsTest, MalformedHeadersAreRefusedWithTheirMessage) {
    const std::string front(64, 'E');
    // Puts the container after 64 front bytes and patches the container alone. Resealing by
    // default keeps the checksum right, so only the patched field is wrong.
    const auto host = [&](const std::function<void(std::string*)>& patch, bool seal = true) {
        Built b = Make(Members(), 3, static_cast<uint32_t>(front.size()));
        patch(&b.bytes);
        if (seal) ffsfix::Seal(&b.bytes);
        return ffsfix::Host(front, b.bytes);
    };
    const auto none = [](std::string*) {};
    struct Case {
        const char* what;
        std::string host;
        std::string message;
        int status;
        int64_t offset = 0;
    };
    // The trailer's first word is the container's position: 0, the whole file's length, and 10,
    // which falls inside the front bytes, are tried in turn.
    std::string zeroTrailer = host(none);
    Put32(&zeroTrailer, zeroTrailer.size() - 8, 0);
    std::string farTrailer = host(none);
    Put32(&farTrailer, farTrailer.size() - 8, static_cast<uint32_t>(farTrailer.size()));
    std::string wrongTag = host(none);
    Put32(&wrongTag, wrongTag.size() - 8, 10);
    std::string badCrc = host(none);
    // The last container byte sits just before the 8-byte trailer, so this flips the top byte of
    // the stored checksum.
    badCrc[badCrc.size() - 9] ^= 1;
    // Size and its complement agree but claim 100 bytes more than exist. Left unsealed, the
    // expected Size Fail shows the size is checked before the checksum.
    std::string pastEnd = host([](std::string* c) {
        Put32(c, 12, static_cast<uint32_t>(c->size() + 100));
        Put32(c, 16, ~static_cast<uint32_t>(c->size() + 100));
    }, false);
    // In the count case the message prints the count 4 against the complement of the stored 7,
    // which as a signed value is -8.
    const Case cases[] = {
        {"trailer 0", zeroTrailer, "doesn't contain FFS data!\n", FFS_NO_CONTAINER},
        {"trailer past the end", farTrailer, "doesn't contain FFS data!\n", FFS_NO_CONTAINER},
        {"trailer at no tag", wrongTag, "FFS Does not contain proper tag (Read 1162167621 from 10)!!!\n",
         FFS_NO_CONTAINER},
        {"short file", "abc", "doesn't contain FFS data!\n", FFS_NO_CONTAINER},
        {"count and complement", host([](std::string* c) { Put32(c, 8, 7); }), "FFS: CMatch Fail 4 != -8\n",
         FFS_DAMAGED},
        {"size and complement", host([](std::string* c) { Put32(c, 16, 7); }), "FFS: SMatch Fail", FFS_DAMAGED},
        // 8 x N wraps 32 bits: refused before any table read.
        {"huge count", host([](std::string* c) {
             // 8 × 0x20000001 is 0x100000008; truncated to 32 bits that is 8, so the table would
             // appear almost empty.
             Put32(c, 4, 0x20000001);
             Put32(c, 8, ~0x20000001u);
         }), "FFS: Size Fail", FFS_DAMAGED},
        {"size below the header", host([](std::string* c) {
             // 27 is one byte short of the 28 bytes a container with no members needs for header
             // and checksum, while this one has four members.
             Put32(c, 12, 27);
             Put32(c, 16, ~27u);
         }, false), "FFS: Size Fail", FFS_DAMAGED},
        {"size past the file", pastEnd, "FFS: Size Fail", FFS_DAMAGED},
        {"checksum", badCrc, "FFS: CMatch2 Fail", FFS_DAMAGED},
        {"offset past the file", host(none), "Offset too large for flat file", FFS_DAMAGED, 1 << 20},
    };
    for (const Case& c : cases) {
        // Each case reopens the same handle, so the status checked below is this case's.
        EXPECT_FALSE(Open(c.host, 1, c.offset)) << c.what;
        EXPECT_NE(std::string::npos, log_.find(c.message)) << c.what << ": " << log_;
        EXPECT_EQ(c.status, Ffs_GetStatus(ffs_)) << c.what;
        // A damaged container never falls back to loose files.
        uint32_t size;
        if (c.status == FFS_DAMAGED) {
            EXPECT_FALSE(Ffs_MemberSize(ffs_, "host.bin", &size)) << c.what;
        }
    }
    // Without verification a wrong checksum passes; nothing else above would.
    EXPECT_TRUE(Open(badCrc, 0)) << log_;
}

TEST_F(FfsTest, MemberRecordsAreCheckedBeforeUse) {
    // LIAR begins like a compressed member whose header claims 0x80000000 bytes, the complement of
    // 0x7FFFFFFF.
    const std::vector<Record> members = {{"RAW", std::string(40, 'r')},
                                         {"TINY", "abc"},
                                         {"COMP", Packed(std::string(1000, 'c'))},
                                         {"LIAR", "FFC@" + ffsfix::Le32(~0x7FFFFFFFu) + std::string(12, '\0')}};
    // Builds, patches and reseals, so the open succeeds and any damage is met only when a member
    // is used.
    const auto open = [&](const std::function<void(Built*)>& patch) {
        Built b = Make(members);
        patch(&b);
        ffsfix::Seal(&b.bytes);
        return Open(b.bytes);
    };
    // Finds the table slot holding a key's id. Records are written in the same id order, so the
    // index also selects that member in recordAt; an absent key gives 0.
    const auto entryOf = [&](const Built& b, const char* key) {
        const uint32_t id = Crc32_Compute(key, std::strlen(key));
        for (size_t i = 0; i < b.tableAt.size(); ++i) {
            if (ffsfix::Get32(b.bytes, b.tableAt[i]) == id) return i;
        }
        return size_t{0};
    };
    std::string buffer(64, '#');
    uint32_t size = 0;

    // A raw member is copied only into a buffer of its own size; the buffer is untouched otherwise.
    ASSERT_TRUE(open([](Built*) {}));
    // RAW holds 40 bytes, so a 39-byte request is refused with both sizes in the message.
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "raw", buffer.data(), 39); }));
    EXPECT_NE(std::string::npos, log_.find("Incompatible sizes (40 != 39)\n")) << log_;
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "raw", buffer.data(), 64); }));
    EXPECT_EQ(std::string(64, '#'), buffer);
    EXPECT_TRUE(Ffs_MemberSize(ffs_, "tiny", &size));
    EXPECT_EQ(3u, size);
    // A compressed member's header must claim the requested size, and a size its stream can give.
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "comp", buffer.data(), 64); }));
    EXPECT_NE(std::string::npos, log_.find("[Comp2] Memory size not same (1000 != 64)\n")) << log_;
    EXPECT_FALSE(Logged([&] { return Ffs_MemberSize(ffs_, "liar", &size); }));
    EXPECT_NE(std::string::npos, log_.find("[Comp2] Unable to get size\n")) << log_;
    // Requesting the largest signed 32-bit size still fails at the size lookup, before any
    // decoding.
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "liar", buffer.data(), 0x7FFFFFFF); }));
    EXPECT_NE(std::string::npos, log_.find("[Comp2] Unable to get size\n")) << log_;
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "missing", buffer.data(), 1); }));

    // Table offsets outside the records, or at another record, and lengths past the end.
    ASSERT_TRUE(open([&](Built* b) { Put32(&b->bytes, b->tableAt[entryOf(*b, "RAW")] + 4, 3); }));
    EXPECT_FALSE(Logged([&] { return Ffs_MemberSize(ffs_, "raw", &size); }));
    EXPECT_NE(std::string::npos, log_.find("FFS: Record outside the container")) << log_;
    ASSERT_TRUE(open([&](Built* b) {
        // Size minus 6 plus the 8-byte record head would end 2 bytes past the container.
        Put32(&b->bytes, b->tableAt[entryOf(*b, "RAW")] + 4, static_cast<uint32_t>(b->bytes.size() - 6));
    }));
    EXPECT_FALSE(Logged([&] { return Ffs_MemberSize(ffs_, "raw", &size); }));
    EXPECT_NE(std::string::npos, log_.find("FFS: Record outside the container")) << log_;
    ASSERT_TRUE(open([&](Built* b) {
        // TINY's record lies inside the container, but its id is TINY's, not RAW's, so the
        // position check refuses it.
        Put32(&b->bytes, b->tableAt[entryOf(*b, "RAW")] + 4, static_cast<uint32_t>(b->recordAt[entryOf(*b, "TINY")]));
    }));
    EXPECT_FALSE(Logged([&] { return Ffs_MemberSize(ffs_, "raw", &size); }));
    EXPECT_NE(std::string::npos, log_.find("FFS: Pos Fail")) << log_;
    // Length 0xFFFFFFF0 plus the offset and the 8-byte head passes 2^32, so a 32-bit sum would
    // wrap to a small value; the read is still refused.
    ASSERT_TRUE(open([&](Built* b) { Put32(&b->bytes, b->recordAt[entryOf(*b, "RAW")] + 4, 0xFFFFFFF0u); }));
    EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "raw", buffer.data(), 40); }));
    EXPECT_NE(std::string::npos, log_.find("FFS: Record outside the container")) << log_;
}

TEST_F(FfsTest, CompressedStreamsCutShortAreNeverReportedAsRead) {
    const std::string plain = std::string(3000, 'x') + "tail of the member, different text";
    const std::string full = Packed(plain);
    int refusedBySize = 0, refusedByStream = 0;
    // Stores every prefix of the stream, from 9 bytes up to one byte short of the whole, and reads
    // each back at the full plain size.
    for (size_t cut = 9; cut < full.size(); ++cut) {
        Built b = Make({{"M", full.substr(0, cut)}});
        ffsfix::Seal(&b.bytes);
        ASSERT_TRUE(Open(b.bytes));
        std::string out(plain.size(), '\0');
        EXPECT_FALSE(Logged([&] { return Ffs_ReadMember(ffs_, "m", out.data(), static_cast<uint32_t>(plain.size())); }))
            << cut;
        refusedByStream += log_.find("[Comp2] Failed to decompress\n") != std::string::npos;
        refusedBySize += log_.find("[Comp2] Unable to get size\n") != std::string::npos;
    }
    // Every cut must be refused with one of the two messages, and some cuts must get past the size
    // check and fail in the decoder.
    EXPECT_EQ(static_cast<int>(full.size() - 9), refusedBySize + refusedByStream);
    EXPECT_GT(refusedByStream, 0);
}

TEST_F(FfsTest, SequentialFlagAndNameCase) {
    std::vector<Record> members;
    for (int i = 0; i < 20; ++i) members.push_back({"F" + std::to_string(i), "data " + std::to_string(i)});
    // The keys F0 to F19 are already upper case, so the lower-case reads below match only because
    // of the upper-case flag.
    Built b = Make(members, FFS_FLAG_SEQUENTIAL | FFS_FLAG_UPPER);
    ffsfix::Seal(&b.bytes);
    ASSERT_TRUE(Open(b.bytes));
    // In table order first (the flag's fast path), then backwards (the flag drops at the first miss).
    std::vector<std::string> order;
    // Recovers the names in stored order, which is id order from Make's sort: the data "data N"
    // gives the name "fN".
    for (size_t i = 0; i < b.recordAt.size(); ++i) {
        const size_t at = b.recordAt[i];
        const uint32_t length = ffsfix::Get32(b.bytes, at + 4);
        const std::string data = b.bytes.substr(at + 8, length);
        order.push_back("f" + data.substr(5));
    }
    for (const std::string& name : order) EXPECT_EQ("data " + name.substr(1), Read(name.c_str()));
    uint32_t flags = 0;
    ASSERT_TRUE(Ffs_GetLayout(ffs_, nullptr, nullptr, &flags, nullptr));
    for (auto it = order.rbegin(); it != order.rend(); ++it) EXPECT_EQ("data " + it->substr(1), Read(it->c_str()));
    ASSERT_TRUE(Ffs_GetLayout(ffs_, nullptr, nullptr, &flags, nullptr));
    EXPECT_EQ(0u, flags & FFS_FLAG_SEQUENTIAL);

    // Without the upper-case flag, names are hashed as given.
    Built exact = Make({{"Logo.ico", "exact"}}, 0);
    ffsfix::Seal(&exact.bytes);
    ASSERT_TRUE(Open(exact.bytes));
    EXPECT_EQ("exact", Read("Logo.ico"));
    EXPECT_EQ("<no size>", Read("LOGO.ICO"));
    EXPECT_EQ("<no size>", Read("logo.ico"));
}

TEST_F(FfsTest, EverySingleByteChangeIsRefusedWhenVerifying) {
    std::vector<FfsPackMember> members = {{"settings.xml", kSettings}, {"logo.ico", kLogo}, {"a\\b.bin", "0123456789"}};
    std::string container, error;
    // The container comes from FfsPack_Build, so the header, table and checksum tested here are
    // the packer's own.
    ASSERT_TRUE(FfsPack_Build(members, FFS_COMPRESS_AUTO, 0, &container, &error)) << error;
    // The unchanged container must open first, so every failure below comes from the changed byte.
    ASSERT_TRUE(Open(container));
    for (size_t i = 0; i < container.size(); ++i) {
        // XOR with 0x01 changes a byte's low bit and 0xFF changes all its bits. This covers count,
        // complements, table, records and checksum alike.
        for (int flip : {0x01, 0xFF}) {
            std::string changed = container;
            changed[i] = static_cast<char>(changed[i] ^ flip);
            EXPECT_FALSE(Open(changed)) << "byte " << i;
        }
    }
}

TEST_F(FfsTest, WithoutAContainerMembersAreLooseFiles) {
    const std::string previous = std::filesystem::current_path().string();
    // Loose files are found relative to the working directory, so the test moves into its folder
    // and restores the old one at the end.
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    std::filesystem::create_directories(dir_.file("images"));
    testsupport::WriteFile(dir_.file("settings.xml"), kSettings);
    testsupport::WriteFile(dir_.file("images/Logo.ICO"), kLogo);
    {
        DiagnosticCapture capture;
        // An empty path opens no container and goes straight to loose files.
        EXPECT_TRUE(Ffs_Open(ffs_, "", 0, 1));
        EXPECT_NE(std::string::npos, capture.text().find("Flat/Fast File System Bypassed...\n"));
    }
    EXPECT_EQ(FFS_BYPASSED, Ffs_GetStatus(ffs_));
    EXPECT_EQ(kSettings, Read("settings.xml"));
    // A name from a system that ignores case, with its separator.
    EXPECT_EQ(kLogo, Read("images\\logo.ico"));
    EXPECT_EQ("<no size>", Read("images\\none.ico"));
    // The same for a host without a container; a damaged one reads nothing.
    EXPECT_FALSE(Open(std::string(100, 'x')));
    EXPECT_EQ(FFS_NO_CONTAINER, Ffs_GetStatus(ffs_));
    EXPECT_EQ(kSettings, Read("settings.xml"));
    // Left unsealed, the checksum word is still zero, so the verifying open marks the container
    // damaged.
    std::string damaged = Make(Members()).bytes;
    EXPECT_FALSE(Open(damaged));
    EXPECT_EQ(FFS_DAMAGED, Ffs_GetStatus(ffs_));
    EXPECT_EQ("<no size>", Read("settings.xml"));
    // The checks above use EXPECT, so this restore is reached even when one fails.
    ASSERT_EQ(0, chdir(previous.c_str()));
}

TEST_F(FfsTest, TwoThreadsReadMembersAtOnce) {
    std::vector<Record> members;
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) {
        contents.push_back(std::string(2000 + 100 * i, static_cast<char>('a' + i)) + std::to_string(i));
        // Odd-numbered members are compressed, so both threads also decode through the shared
        // codec.
        members.push_back({"M" + std::to_string(i), i % 2 ? Packed(contents.back()) : contents.back()});
    }
    Built b = Make(members);
    ffsfix::Seal(&b.bytes);
    ASSERT_TRUE(Open(b.bytes));
    std::atomic<int> wrong{0};
    const auto reader = [&](int start) {
        for (int round = 0; round < 200; ++round) {
            // Step 3 is coprime with 8, so each thread cycles through every member. Starting at 0
            // and 5, the two threads always read different members in the same round.
            const int i = (start + round * 3) % 8;
            const std::string name = "m" + std::to_string(i);
            uint32_t size = 0;
            std::string data;
            if (Ffs_MemberSize(ffs_, name.c_str(), &size)) {
                data.assign(size, '\0');
                if (!Ffs_ReadMember(ffs_, name.c_str(), data.data(), size)) data.clear();
            }
            // Content is never empty, so a failed size, a failed read and wrong bytes all count as
            // wrong.
            if (data != contents[i]) ++wrong;
        }
    };
    std::thread one(reader, 0), two(reader, 5);
    one.join();
    two.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
