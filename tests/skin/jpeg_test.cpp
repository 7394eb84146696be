/*
 * Tests the JPEG decoder on one small baseline fixture decoded from hex. The tests check that the
 * pixels match a reference BMP within a tolerance, that the decoded bytes have a fixed CRC, that
 * row order makes no difference, how far the decoder searches for the start of image, and that
 * unsupported or malformed headers are refused with their diagnostic text. They also cover a
 * memory limit, truncation at every length and single-byte damage. Segments, Find, Replace and
 * InsertBefore locate markers in the file so that each case can swap or insert one segment, and
 * Sof and Bytes build the replacement bytes. Every test runs on the JpegTest fixture, which sets
 * up the decoder, the bitmaps and a diagnostic capture, and decodes through an exact-size copy.
 */
#include "skin/jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "runtime/crc32.h"
#include "support/test_support.h"

namespace {

// 32 x 16, luminance sampled 2 x 1, a restart marker after every unit (cjpeg -quality 75
// -sample 2x1 -restart 1B).
const char kFixtureHex[] =
    "FFD8FFE000104A46494600010100000100010000FFDB004300080606070605080707070909080A0C140D0C0B0B0C1912130F141D1A1F1E1D"
    "1A1C1C20242E2720222C231C1C2837292C30313434341F27393D38323C2E333432FFDB0043010909090C0B0C180D0D1832211C2132323232"
    "32323232323232323232323232323232323232323232323232323232323232323232323232323232323232323232FFC00011080010002003"
    "012100021101031101FFC4001F0000010501010101010100000000000000000102030405060708090A0BFFC400B510000201030302040305"
    "0504040000017D01020300041105122131410613516107227114328191A1082342B1C11552D1F02433627282090A161718191A2526272829"
    "2A3435363738393A434445464748494A535455565758595A636465666768696A737475767778797A838485868788898A9293949596979899"
    "9AA2A3A4A5A6A7A8A9AAB2B3B4B5B6B7B8B9BAC2C3C4C5C6C7C8C9CAD2D3D4D5D6D7D8D9DAE1E2E3E4E5E6E7E8E9EAF1F2F3F4F5F6F7F8F9"
    "FAFFC4001F0100030101010101010101010000000000000102030405060708090A0BFFC400B5110002010204040304070504040001027700"
    "0102031104052131061241510761711322328108144291A1B1C109233352F0156272D10A162434E125F11718191A262728292A3536373839"
    "3A434445464748494A535455565758595A636465666768696A737475767778797A82838485868788898A92939495969798999AA2A3A4A5A6"
    "A7A8A9AAB2B3B4B5B6B7B8B9BAC2C3C4C5C6C7C8C9CAD2D3D4D5D6D7D8D9DAE2E3E4E5E6E7E8E9EAF2F3F4F5F6F7F8F9FAFFDD00040001FF"
    "DA000C03010002110311003F00F3E8743FB302CC010C7D31FE78FE55A76FA08B65E23CE7926BEF2AE2A3425AFBD2A4AFDBE37F85ADE7A5CE"
    "7CBF1D7B6BB9FFD0C38743FB363E52C48E4927B56A5B681F66192BB8363B6315F4D5312A8CF7BFB0EFBCB9D6AEEF6B6BDD7A58FB1CBF1D74"
    "BCCFFFD1B70E8660C1DA581C67DBDEB4E1D10C000DA1891C0E95EC57C74B0FCDADFD9F7D2FCDF959FAF4D56A7C3E5F8DBDBCCFFFD2EC61D0"
    "FC8E89B8B1E0138AD48342308C84041EBC62B7AB8C749BB6BECBCF7E6D7CDAB2F5BEDA065F8DBDB5DCFFD9";
// The same file decoded by djpeg -dct int -nosmooth -bmp.
const char kReferenceHex[] =
    "424D36060000000000003600000028000000200000001000000001001800000000000000000000000000000000000000000000000000FFE3"
    "00FFF008F2EC1DEBE516B2EE36B6F23A8CED3985E632D8F345DFFA4CFFF154F8E74A62EE5B64F05D5CEF7D62F583F0F87BF2FA7DFFEE97FC"
    "EB944FF4A34AEF9E75EDAD82FABAFFEEC1FFF0C3F2F6CDF4F8CFD3F3E8D0F0E595EAF993E8F7E3E600EBEE04E5E319E3E1177AEB2F72E327"
    "6EDB2B77E434FFD93FFFE147FFE351FFDE4C7BE75F7DE961B5D97BB7DB7DF7E17BFAE47EFFD499FFD69B7CE8AD78E4A9BCDBB6C5E4BFFFD0"
    "BDFFD4C1E2E5CCE5E8CFCFE1E8CEE0E76FE8FC6FE8FCF7D200FBD604F1CF17F3D119B8CE28A8BE184FCC2264E137FFCC43FFD249DCDC54D9"
    "D951BECF60BDCE5F65D26F61CE6BFFCE85FFCE85ECCD9AEFD09D7FD8AD78D1A662CDAC65D0AFE7D3C8EAD6CBF3D2D6F2D1D5A8D2E5A6D0E3"
    "A8C6F5AAC8F7FFB202FFB909FFB516FFB51650D32547CA1C9CB829AFCB3CFFB742FFBB46EABF52E9BE5169CF606AD06162C46A5CBE64FFBF"
    "8BFFBB87E4BA95E8BE999AC5AA93BEA349C2A647C0A4FFBBC7FFBECAFFB8D6FFB6D441D2E13FD0DF75C2F079C6F47AB50087C20CBFB014BA"
    "AB0FD4A924DBB02BFFA338FFA83D56BA395ABE3D94B24D98B651FBA464FFAD6DCEB478CAB074A6BA85A1B5807DB98986C292FFA9A7FFABA9"
    "FFA2B4FFA3B580B6B784BABBA1B3CAA4B6CDFF9DDCFFA1E0FFA9EFFFADF38B970099A50D61A90F5CA40ACB9C22DAAB31D2A53CD0A33AD191"
    "3DD6964286A3538AA757FF9267FF9B70FFA17AFFA079CE9A83C8947D9F9B82A9A58CFF9DA2FFA4A9EDA8B7F0ABBA7EAABB80ACBDA6A2CCAB"
    "A7D1E89EE0EEA4E6FFA0EFFFA3F2AB8305B28A0C85900A87920CF88B22FF9229FF8935FF8C38819542879B48C98C5ACB8E5CFF8266FF886C"
    "E59570E4946F7995887591845A9586639E8FFF879DFF8BA1F28BB0F58EB3959BC69399C4BD8BD3C391D9D694E6DC9AECFF92EEFF90ECBE7F"
    "0DBD7E0CA4820BAE8C15FF8625FF8120FA7A2DFF883BA07A39A98342D57D58D8805BDD8263E38869FF856BFF846AAF7B8DAC788ABB798CC5"
    "8396FF7FA2FF82A5FF7CB5FF7FB88F80BE8D7EBC847BCC8D84D5FF79E6FF81EEFF82EFFF7EEBFF7100FF7902FF6C18FF6C18AC78358A5613"
    "09822D00741FFE6E3EFF7444FD744DFB724BC67064C872667272786B6B71FF7681FF6F7AFD6E9BFC6D9A9162A79667AC477BBD396DAFF66D"
    "C8FF76D1DB7BD6D878D3D172EBCA6BE44970F44D74F8D96500E16D02FD5813FF631EBA5E2FB15526316C2F316C2FDF6744E46C49FF5C51FF"
    "574C826861846A63A45878A05474F3697BEE6476F15F95EE5C9216699D1C6FA36466B45B5DABFF4FBCFF5BC8FF60D0FF5ECE986BE49366DF"
    "BC50F0C559F9E65909E65909FF431AFF4F26E03D27ED4A34604B2B6C5737DB5347DF574BFF4D55FF4850505A61525C638D4A778D4A77FF55"
    "81FF5581FF4F99FF4B955F539F6357A38256B57D51B0FF43C1FF50CEFF53D6FF4DD09159E08B53DA6152EA6C5DF5F8420EEE3804F43A1BF4"
    "3A1BBF3523D04634773929884A3AFF3343FF3848F33C56F23B55AA3E62AB3F63624A74654D77FF367BFF3C81FF3996FF35923F499D404A9E"
    "6343AF6343AFFF2EC6FF36CEFE3DD4FB3AD1844DE2824BE09B3FECA448F5613E004F2C008B360E822D05FF2424FF2C2CEC2632F7313DAA30"
    "3BAF3540AD3853B23D58FF2766FF2766FF2772FF2B76862E7A923A86E52D97E42C96D12BA8D42EABFC21B8FE23BA1C3EBA2143BF5B30C760"
    "35CCDC2DE8E233EEFF22F5FF28FB98230688130052300C4B2905DF2628DC2325FF1D39FF1E3A5D27385F293AEF104EFB1C5AFF1E6AFF1F6B"
    "FF1E70FF2173272479363388BD1A93C01D96FF19AFFF1EB4F61CC1FC22C73E25BD4027BF6F14C7771CCFFF17ECFF20F5F022F6F325F9C20E"
    "13BE0A0F74100B7E1A15F71128F50F26FF0A3CFF0436281B3B251838A4004AB20D58D01269D4166DFE0F70FF127332087540168315198216"
    "1A83F901A0FF08A7FF00B4FF00BB8F0AC4920DC74114CF4619D4FF00EAFF03F0FB0CEBFE0FEE92000D9A0215770000990D1EF10023F8022A"
    "FF023FF800383C0A40350339450048530856E70068ED006EFF0070FF0073C5008CCF059695038B920088F502A4FD0AACF900B6FF06BF3904"
    "B9400BC0270ACB2E11D2FF00E4FF00E9F303E6F909EC";

// Reads two hex digits at a time through strtol, so "FFD8" gives the bytes 0xFF, 0xD8. The loop
// stops at the terminator, which drops a trailing odd digit.
std::string FromHex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::strtol(std::string(hex + i, 2).c_str(), nullptr, 16));
    return out;
}

// A segment: marker byte and its offset (of the FF) in the file.
struct Segment {
    // The byte after 0xFF, for example 0xDA for a start of scan.
    int marker;
    size_t at;
    size_t length;  // including the marker, 2 for markers without a length
};

// The segments up to and including the start of scan, then the markers inside and after
// the entropy-coded data.
std::vector<Segment> Segments(const std::string& f) {
    std::vector<Segment> out;
    // Starts after the two-byte start-of-image marker, which is recorded as a fixed entry at
    // offset 0, so the file must begin with it.
    size_t p = 2;
    out.push_back({0xD8, 0, 2});
    // Walks length-prefixed segments. The big-endian length counts its own two bytes but not the
    // marker, hence length + 2: a length field of 67 gives a 69-byte segment. f[p] is not checked
    // for 0xFF, so the headers must be well formed.
    while (p + 4 <= f.size()) {
        const int marker = uint8_t(f[p + 1]);
        const size_t length = size_t(uint8_t(f[p + 2])) << 8 | uint8_t(f[p + 3]);
        out.push_back({marker, p, length + 2});
        p += length + 2;
        // Stops after the start of scan, because what follows it is entropy-coded data rather than
        // another length-prefixed segment.
        if (marker == 0xDA) break;
    }
    // In the coded data, 0xFF00 is a stuffed data byte and 0xFFFF is fill, so neither is recorded.
    // Any other 0xFF pair, such as a restart or end of image, is recorded with length 2.
    for (; p + 1 < f.size(); ++p)
        if (uint8_t(f[p]) == 0xFF && f[p + 1] != 0 && uint8_t(f[p + 1]) != 0xFF) out.push_back({uint8_t(f[p + 1]), p, 2});
    return out;
}

const Segment& Find(const std::string& f, int marker, int nth = 0) {
    // Static so that the returned reference outlives the call. Each call rebuilds the vector,
    // which invalidates references from earlier calls, so callers copy the Segment (as Replace
    // does) or use it at once.
    static std::vector<Segment> segments;
    segments = Segments(f);
    for (const Segment& s : segments)
        if (s.marker == marker && nth-- == 0) return s;
    // A missing marker records a non-fatal failure and returns the start-of-image entry at offset
    // 0, so the caller still gets a segment to splice around.
    ADD_FAILURE() << "no marker " << marker;
    return segments.front();
}

// Cuts out the whole nth segment, including its marker and length bytes, and puts with in its
// place; an empty with deletes the segment.
std::string Replace(const std::string& f, int marker, const std::string& with, int nth = 0) {
    const Segment s = Find(f, marker, nth);
    return f.substr(0, s.at) + with + f.substr(s.at + s.length);
}

// Splices bytes in front of the first segment with this marker and leaves that segment intact.
std::string InsertBefore(const std::string& f, int marker, const std::string& bytes) {
    const Segment s = Find(f, marker);
    return f.substr(0, s.at) + bytes + f.substr(s.at);
}

// Each int is narrowed to a char, so the values should be 0 to 255.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// A frame header: precision, height, width, then (id, sampling, table) per component.
std::string Sof(int marker, int precision, int height, int width, std::initializer_list<int> components) {
    // Components come in triples of id, sampling and table, so nine values give a count of 3.
    const int count = int(components.size()) / 3;
    // The length counts two length bytes, the precision, two height bytes, two width bytes and the
    // count, which makes 8, plus 3 per component: three components give 17. Height and width are
    // stored big-endian, high byte first.
    std::string s = Bytes({0xFF, marker, 0, 8 + 3 * count, precision, height >> 8, height & 255, width >> 8,
                           width & 255, count});
    for (int c : components) s += char(c);
    return s;
}

// Each test gets a fresh decoder, an empty output bitmap and the reference picture; TearDown
// releases all three.
class JpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        Jpeg_Create(&jpeg_);
        Bitmap_Create(&bitmap_);
        Bitmap_Create(&reference_);
        fixture_ = FromHex(kFixtureHex);
        const std::string bmp = FromHex(kReferenceHex);
        // An assertion in SetUp skips the test body when the reference BMP cannot be decoded.
        ASSERT_EQ(1, Bitmap_Decode(reference_, bmp.data(), int64_t(bmp.size())));
    }
    void TearDown() override {
        Jpeg_Delete(&jpeg_);
        Bitmap_Delete(&bitmap_);
        Bitmap_Delete(&reference_);
    }
    // Decodes from a block of exactly the file's size, so reads past it are caught under ASan.
    int Decode(const std::string& file) {
        // The copy sits in a heap block that ends at the last byte, unlike a std::string, whose
        // buffer carries a terminator and possibly spare capacity.
        std::vector<char> exact(file.begin(), file.end());
        return Jpeg_Decode(jpeg_, exact.data(), int64_t(exact.size()));
    }

    // Collects the diagnostic lines the decoder writes. Tests call clear() between cases so that
    // each check sees only its own messages.
    testsupport::DiagnosticCapture capture_;
    Jpeg* jpeg_ = nullptr;
    Bitmap* bitmap_ = nullptr;
    Bitmap* reference_ = nullptr;
    std::string fixture_;
};

// Largest and mean difference per channel between two pictures of the same size.
void Compare(const Bitmap* a, const Bitmap* b, int* largest, double* mean) {
    // ASSERT_EQ in this void function only returns from Compare, so on a size mismatch largest and
    // mean keep the caller's values, but the failure is still recorded.
    int w = 0, h = 0, w2 = 0, h2 = 0;
    Bitmap_GetSize(a, &w, &h, nullptr);
    Bitmap_GetSize(b, &w2, &h2, nullptr);
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    *largest = 0;
    int64_t sum = 0;
    // Only 3 * w channel bytes of each row are read, so row padding is never compared.
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < 3 * w; ++i) {
            const int d = std::abs(int(Bitmap_RowConst(a, y)[i]) - int(Bitmap_RowConst(b, y)[i]));
            *largest = std::max(*largest, d);
            sum += d;
        }
    *mean = double(sum) / (3.0 * w * h);
}

TEST_F(JpegTest, DecodesWithinTheToleranceOfTheReferenceDecoder) {
    // One of the two row orders; RowOrderSwitchGivesTheSamePicture checks that the bitmap comes
    // out the same either way.
    Jpeg_SetBottomUp(jpeg_, 1);
    ASSERT_EQ(1, Decode(fixture_)) << capture_.text();
    ASSERT_EQ(1, Jpeg_ToBitmap(jpeg_, bitmap_));
    int largest = 0;
    double mean = 0;
    Compare(bitmap_, reference_, &largest, &mean);
    EXPECT_LE(largest, 2);
    EXPECT_LE(mean, 0.5);
    // A successful decode must also write no diagnostics.
    EXPECT_EQ("", capture_.text());
}

// The decoder's own arithmetic is fixed (float without contraction, vector lanes doing the
// scalar operations): the same bytes on every build and machine.
TEST_F(JpegTest, DecodedBytesAreTheSameEverywhere) {
    ASSERT_EQ(1, Decode(fixture_));
    // The CRC covers the 32 * 16 * 3 = 1536 bytes of a fresh decoder's default top-down output.
    // Any single changed byte changes a CRC-32, so every build must produce identical pixels.
    EXPECT_EQ(0x520D5A91u, Crc32_Compute(Jpeg_Pixels(jpeg_), 32 * 16 * 3));
}

TEST_F(JpegTest, RowOrderSwitchGivesTheSamePicture) {
    ASSERT_EQ(1, Decode(fixture_));
    int w = 0, h = 0;
    Jpeg_GetSize(jpeg_, &w, &h);
    ASSERT_EQ(32, w);
    ASSERT_EQ(16, h);
    // The top-down pixels are copied out because the next decode on the same decoder replaces
    // them.
    const std::vector<uint8_t> topDown(Jpeg_Pixels(jpeg_), Jpeg_Pixels(jpeg_) + w * h * 3);
    ASSERT_EQ(1, Jpeg_ToBitmap(jpeg_, bitmap_));
    const auto fromTopDown = picfix::Colours(bitmap_);
    Jpeg_SetBottomUp(jpeg_, 1);
    ASSERT_EQ(1, Decode(fixture_));
    // The same decoder now decodes the fixture bottom-up.
    const uint8_t* bottomUp = Jpeg_Pixels(jpeg_);
    // The first pixel of the top row: red, green, blue top-down; last row, blue first, bottom-up.
    const uint8_t* last = bottomUp + (h - 1) * w * 3;
    EXPECT_EQ(topDown[0], last[2]);
    EXPECT_EQ(topDown[1], last[1]);
    EXPECT_EQ(topDown[2], last[0]);
    ASSERT_EQ(1, Jpeg_ToBitmap(jpeg_, bitmap_));
    // ToBitmap hides the difference: both orders give the same rows of colours.
    EXPECT_EQ(fromTopDown, picfix::Colours(bitmap_));
}

TEST_F(JpegTest, StartOfImageIsFoundWithin511Bytes) {
    // Prefixes of 200 bytes and of 510 bytes are skipped in the search for the start-of-image
    // marker.
    ASSERT_EQ(1, Decode(std::string(200, '\x55') + fixture_));
    ASSERT_EQ(1, Decode(std::string(510, '\0') + fixture_));
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"600 bytes before", std::string(600, '\0') + fixture_},
        {"512 bytes before", std::string(512, '\0') + fixture_},
        {"ten bytes of junk", "0123456789"},
        {"one byte", "\xFF"},
        {"FF at the end", std::string(20, '\0') + "\xFF"},
    };
    // Prefixes of 512 or 600 bytes are beyond the search. Inputs too short to hold the marker,
    // including a lone 0xFF or one at the very end with no byte after it, give the same message.
    for (const Case& c : cases) {
        capture_.clear();
        EXPECT_EQ(0, Decode(c.file)) << c.name;
        EXPECT_EQ("Unable to locate StartOfImage\n", capture_.text()) << c.name;
        // The two decodes above succeeded, so this also shows that a failure drops the earlier
        // picture.
        EXPECT_EQ(nullptr, Jpeg_Pixels(jpeg_));
    }
}

TEST_F(JpegTest, RefusesWhatItDoesNotDecodeWithItsMessage) {
    // Each case changes one segment of the fixture, or builds a tiny file, and must fail with no
    // pixels and the given message. Messages are matched as substrings, so one written without its
    // newline still matches.
    const std::string f = fixture_;
    const int Y = 0x21, C = 0x11;  // sampling bytes: 2x1 luminance, 1x1 chroma
    struct Case {
        // Sampling bytes hold the horizontal factor in the high nibble and the vertical in the low
        // nibble, so 0x41 is 4:1 and 0x12 is 1:2. The frame-length case declares 20 while three
        // components need 17.
        const char* name;
        // Huffman worked numbers. A length of 20 leaves 18 bytes, while a class byte, 16 counts
        // and the 4 symbols the counts promise need 21. Counts of 1 and 255 add up to 256 symbols.
        // Three codes of one bit cannot exist, since only two one-bit codes do.
        std::string file;
        // A table byte of 0x10 asks for 16-bit entries, 1 + 128 = 129 bytes, but a length of 67
        // leaves 65. A restart-interval segment must have length 4. A three-component scan header
        // has length 6 + 2 * 3 = 12, so 13 is refused.
        const char* message;
    } cases[] = {
        {"greyscale", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, 0x11, 0})), "Invalid colorspace (1)\n"},
        {"CMYK", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, Y, 0, 2, C, 1, 3, C, 1, 4, C, 0})),
         "Invalid colorspace (4)\n"},
        {"five components", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, C, 0, 2, C, 1, 3, C, 1, 4, C, 0, 5, C, 0})),
         "StartOfFrame count too large (5)\n"},
        {"progressive", Replace(f, 0xC0, Sof(0xC2, 8, 16, 32, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "Progressive is not supported\n"},
        {"arithmetic", Replace(f, 0xC0, Sof(0xC9, 8, 16, 32, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "Arithmetic is not supported\n"},
        {"arithmetic conditioning", InsertBefore(f, 0xC0, Bytes({0xFF, 0xCC, 0, 4, 0, 0})),
         "Arithmetic is not supported\n"},
        {"lossless", Replace(f, 0xC0, Sof(0xC3, 8, 16, 32, {1, Y, 0, 2, C, 1, 3, C, 1})), "Unsupported marker (195)\n"},
        {"temporary marker", InsertBefore(f, 0xC0, Bytes({0xFF, 0x01})), "Unexpected marker (1)\n"},
        {"restart before the frame", InsertBefore(f, 0xC0, Bytes({0xFF, 0xD3})), "Unexpected marker (211)\n"},
        {"end of image before the scan", InsertBefore(f, 0xC0, Bytes({0xFF, 0xD9})), "Unexpected EndOfImage\n"},
        {"precision 12", Replace(f, 0xC0, Sof(0xC1, 12, 16, 32, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "StartOfFrame precision invalid (12)\n"},
        {"4097 wide", Replace(f, 0xC0, Sof(0xC0, 8, 16, 4097, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "StartOfFrame width invalid (4097)\n"},
        {"4097 high", Replace(f, 0xC0, Sof(0xC0, 8, 4097, 32, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "StartOfFrame height invalid (4097)\n"},
        {"height 0", Replace(f, 0xC0, Sof(0xC0, 8, 0, 32, {1, Y, 0, 2, C, 1, 3, C, 1})),
         "StartOfFrame height invalid (0)\n"},
        {"frame length", Replace(f, 0xC0, Bytes({0xFF, 0xC0, 0, 20, 8, 0, 16, 0, 32, 3, 1, Y, 0, 2, C, 1, 3, C, 1, 0, 0, 0})),
         "StartOfFrame length invalid (20 != 17)\n"},
        {"luminance 4x1", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, 0x41, 0, 2, C, 1, 3, C, 1})),
         "Invalid sample factor (4:1 / 1:1)\n"},
        {"chroma 2x1", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, Y, 0, 2, 0x21, 1, 3, C, 1})),
         "Invalid sample factor (2:1 / 2:1)\n"},
        {"1x2 wider than its block row", Replace(f, 0xC0, Sof(0xC0, 8, 16, 3145, {1, 0x12, 0, 2, C, 1, 3, C, 1})),
         "Image too wide for its sampling (1576 blocks > 1572)\n"},
        {"quantisation table 4", Replace(f, 0xDB, Bytes({0xFF, 0xDB, 0, 67, 0x04}) + std::string(64, '\x01')),
         "Quantization table too large (4 >= 4)\n"},
        {"quantisation table cut", Replace(f, 0xDB, Bytes({0xFF, 0xDB, 0, 67, 0x10}) + std::string(64, '\x01')),
         "Quantization length is invalid (65 < 129)\n"},
        {"quantisation length 1", Replace(f, 0xDB, Bytes({0xFF, 0xDB, 0, 1})), "Quantization marker was incorrect (1)\n"},
        {"frame table 9", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, Y, 9, 2, C, 1, 3, C, 1})),
         "No quantization table available (0 / 9)\n"},
        {"frame table 3 never defined", Replace(f, 0xC0, Sof(0xC0, 8, 16, 32, {1, Y, 3, 2, C, 1, 3, C, 1})),
         "No quantization table available (0 / 3)\n"},
        {"Huffman class byte 0x05",
         Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 20, 0x05, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
         "DHT Index is too large (5 >= 4)\n"},
        {"Huffman class 2",
         Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 20, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
         "DHT Index is too large (8 >= 8)\n"},
        {"Huffman codes over-subscribed",
         Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 22, 0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3})),
         "DHT table is over-subscribed (0)\n"},
        {"Huffman counts over 255",
         Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 19, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255, 1})),
         "DHT Count was too high (256)\n"},
        {"Huffman symbols cut",
         Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 20, 0x00, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
         "DHT marker was incorrect (18 < 21)\n"},
        {"Huffman length 1", Replace(f, 0xC4, Bytes({0xFF, 0xC4, 0, 1})), "DHT marker was incorrect (1)\n"},
        {"restart length 5", Replace(f, 0xDD, Bytes({0xFF, 0xDD, 0, 5, 0, 1, 0})), "Restart length was invalid\n"},
        {"application segment length 1", InsertBefore(f, 0xC0, Bytes({0xFF, 0xE1, 0, 1})),
         "Unknown marker was incorrect (1)\n"},
        {"application segment past the end", f.substr(0, 100) + Bytes({0xFF, 0xE1, 0x40, 0}), "Segment length past the end"},
        {"scan before frame", Bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0}),
         "StartOfScan before StartOfFrame\n"},
        {"scan table 7", Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0x70, 2, 0x11, 3, 0x11, 0, 63, 0})),
         "No huffman table available 1 (7)\n"},
        {"scan AC table 7", Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0x07, 2, 0x11, 3, 0x11, 0, 63, 0})),
         "No huffman table available 2 (7)\n"},
        {"scan table 2 never defined",
         Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x22, 3, 0x11, 0, 63, 0})),
         "No huffman table available 1 (2)\n"},
        {"scan component not in the frame",
         Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 9, 0x11, 0, 63, 0})),
         "StartOfScan component frame count bad (3 >= 3)\n"},
        {"scan length", Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 13, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0, 0})),
         "StartOfScan length invalid (13 / 12)\n"},
        {"one component per scan", Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0})),
         "Only one interleaved scan of all three components is supported\n"},
        {"a component twice", Replace(f, 0xDA, Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 2, 0x11, 0, 63, 0})),
         "Only one interleaved scan of all three components is supported\n"},
        {"restart 3 where 2 is due", Replace(f, 0xD2, Bytes({0xFF, 0xD3})), "Invalid restart marker (3 != 2)\n"},
        {"restart marker missing", Replace(f, 0xD1, ""), "Bad restart marker 1\n"},
        {"something else where a restart is due", Replace(f, 0xD1, Bytes({0xFF, 0xE0})), "Bad restart marker 2\n"},
        {"end of image inside the scan", Replace(f, 0xD2, Bytes({0xFF, 0xD9})), "Bad restart marker 2\n"},
    };
    // The restart cases edit markers inside the coded data, which Segments finds in its second
    // loop. Putting RST3 where the first RST2 stood breaks the RST0-to-RST7 sequence. Deleting the
    // first RST1, or putting another marker or an end of image in place of a restart, leaves no
    // restart where one is due.
    for (const Case& c : cases) {
        capture_.clear();
        EXPECT_EQ(0, Decode(c.file)) << c.name;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << c.name << ": " << capture_.text();
        EXPECT_EQ(nullptr, Jpeg_Pixels(jpeg_)) << c.name;
    }
}

TEST_F(JpegTest, ImagesPastTheMemoryLimitAreRefused) {
    // The current limit is saved so that it can be put back.
    const int64_t limit = testsupport::MemoryInUse().limit;
    // With only 4 MiB allowed beyond what is already in use, a 4096 x 4096 picture cannot fit: its
    // three bytes per pixel alone come to 48 MiB.
    Memory_Init(testsupport::MemoryInUse().bytes + 4 * 1024 * 1024);
    const int result = Decode(Replace(fixture_, 0xC0, Sof(0xC0, 8, 4096, 4096, {1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1})));
    // The limit is restored before the checks, so the decode below and later tests run under the
    // usual limit.
    Memory_Init(limit);
    EXPECT_EQ(0, result);
    EXPECT_NE(std::string::npos, capture_.text().find("Not enough memory for an image of 4096 x 4096\n")) << capture_.text();
    // The decoder still works after refusing for lack of memory.
    EXPECT_EQ(1, Decode(fixture_));
}

// Huffman symbols become magnitudes: a table whose only DC symbol is 15 (more bits than
// 8-bit samples can need) is refused at its first use rather than shifting out of range.
TEST_F(JpegTest, RefusesMagnitudesBeyondEightBitPrecision) {
    // Length 20 covers the 2 length bytes, class byte 0x00 (DC table 0), 16 counts giving one code
    // of length one, and the symbol 15.
    const std::string dc15 = Bytes({0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15});
    std::string f = Replace(fixture_, 0xC4, dc15);
    // A three-component scan header is 14 bytes with its marker, so at + 14 is the first byte of
    // coded data; a zero byte starts with a 0 bit.
    f[Find(f, 0xDA).at + 14] = 0;  // the first code: "0", symbol 15
    EXPECT_EQ(0, Decode(f));
    EXPECT_NE(std::string::npos, capture_.text().find("Bad huffman code")) << capture_.text();
}

// A file cut anywhere fails cleanly, unless all of its units were already there, and then it
// is the whole picture.
TEST_F(JpegTest, FilesCutAnywhereFailCleanly) {
    ASSERT_EQ(1, Decode(fixture_));
    const std::vector<uint8_t> whole(Jpeg_Pixels(jpeg_), Jpeg_Pixels(jpeg_) + 32 * 16 * 3);
    const size_t last = Find(fixture_, 0xD2).at;  // the last unit follows this marker
    // n stops one short of the file size, so every proper prefix is tried but never the whole
    // file.
    for (size_t n = 0; n < fixture_.size(); ++n) {
        if (!Decode(fixture_.substr(0, n))) {
            // A failure must leave no pixels, even though the decoder held the whole picture from
            // the decode before the loop.
            EXPECT_EQ(nullptr, Jpeg_Pixels(jpeg_));
            continue;
        }
        // A prefix can succeed only if it holds the two bytes of the last restart marker and at
        // least one byte of the last unit, and then its pixels must equal the whole file's.
        EXPECT_GT(n, last + 2) << n;
        EXPECT_EQ(whole, std::vector<uint8_t>(Jpeg_Pixels(jpeg_), Jpeg_Pixels(jpeg_) + whole.size())) << n;
    }
}

// Any byte of the file set to a few telling values: whatever happens, nothing outside the
// buffers is touched (the sanitizer build checks that).
TEST_F(JpegTest, DamagedFilesNeverReadOrWriteOutside) {
    // Every byte is overwritten in turn with zero, one, 0x7F and the marker prefix 0xFF. The
    // result is ignored; only memory access matters here.
    for (size_t at = 0; at < fixture_.size(); ++at)
        for (int value : {0x00, 0x01, 0x7F, 0xFF}) {
            std::string damaged = fixture_;
            damaged[at] = char(value);
            Decode(damaged);
        }
}

}  // namespace
