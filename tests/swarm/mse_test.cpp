// Key exchange helpers against a reference written here in Python (pow, hashlib and an RC4
// of its own), computed by /usr/bin/python3 in the same run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/rc4.h"
#include "support/test_support.h"
#include "swarm/mse.h"

namespace {

using testsupport::HavePython;
using testsupport::RunPython;

// Hex text of a fixed array, in the form the reference prints.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
    return testsupport::HexOf(bytes.data(), N);
}

// Byte arrays for a private key, a public key or shared secret, and the info-hash used as skey.
typedef std::array<uint8_t, MSE_PRIVATE_KEY_SIZE> PrivateKey;
typedef std::array<uint8_t, MSE_KEY_SIZE> Key;
typedef std::array<uint8_t, MSE_SKEY_SIZE> InfoHash;

// Keeps the low byte of each 64-bit draw, so a fixed seed gives the same bytes every run.
template <size_t N>
std::array<uint8_t, N> RandomBytes(std::mt19937_64& rng) {
    std::array<uint8_t, N> bytes;
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// A key as a number: the prime plus delta (delta may be negative; small).
Key PrimePlus(int delta) {
    // Adds delta to the big-endian number from its last byte up, stopping once no carry is left.
    // For delta -1 and a last byte of 0, v is -1, the byte becomes 0xFF and the carry of -1
    // borrows from the next byte.
    Key key;
    MSE_Prime(key.data());
    int carry = delta;
    for (int i = MSE_KEY_SIZE - 1; i >= 0 && carry != 0; --i) {
        const int v = key[i] + carry;
        key[i] = static_cast<uint8_t>(v & 0xFF);
        carry = v >> 8;   // arithmetic: -1 for a borrow
    }
    return key;
}

// A big-endian key whose value is the one byte given, with all higher bytes zero.
Key Small(uint8_t value) {
    Key key{};
    key[MSE_KEY_SIZE - 1] = value;
    return key;
}

// Owns one side's two RC4 states, for sending and for receiving.
class Ciphers {
public:
    Ciphers() {
        Rc4_Create(&send);
        Rc4_Create(&receive);
    }
    ~Ciphers() {
        Rc4_Delete(&send);
        Rc4_Delete(&receive);
    }
    Rc4* send = nullptr;
    Rc4* receive = nullptr;
};

class MseTest : public ::testing::Test {
protected:
    // Records allocated blocks so TearDown can require that every block taken during the test is
    // freed.
    void SetUp() override { before_ = testsupport::MemoryInUse(); }
    void TearDown() override { EXPECT_EQ(testsupport::MemoryInUse().blocks, before_.blocks); }
    MemoryStats before_{};
};

// One exchange: both private keys and the skey mixed into the derived hashes and keys.
struct Exchange {
    PrivateKey xa, xb;
    InfoHash skey;
};

TEST_F(MseTest, BothSidesMatchTheReference) {
    // The reference runs in python3, so without it the test is skipped rather than failed.
    if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
    // A fixed seed makes the cases, and so the reference output, the same every run.
    std::mt19937_64 rng(0x5eed);
    std::vector<Exchange> cases;
    for (int i = 0; i < 8; ++i)
        cases.push_back({RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng), RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng),
                         RandomBytes<MSE_SKEY_SIZE>(rng)});
    // Private keys 1 and all ones.
    PrivateKey one{};
    // Private key 1 makes A's public key equal to 2 itself.
    one[MSE_PRIVATE_KEY_SIZE - 1] = 1;
    PrivateKey ones;
    ones.fill(0xFF);
    cases.push_back({one, ones, RandomBytes<MSE_SKEY_SIZE>(rng)});
    // A public key and a shared secret with a zero top byte: still 96 bytes on the wire and
    // in the hashes (about one key in 256 each).
    {
        // The first loop redraws xa until A's public key has a zero top byte; the second redraws
        // xa again until its secret with B's key has one. Each outcome has odds near 1 in 256, and
        // the ASSERTs stop the test if 20000 tries do not reach it.
        Exchange c{RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng), RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng),
                   RandomBytes<MSE_SKEY_SIZE>(rng)};
        Key y;
        int tries = 0;
        do {
            c.xa = RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng);
            ASSERT_EQ(MSE_PublicKey(c.xa.data(), y.data()), 1);
        } while (y[0] != 0 && ++tries < 20000);
        ASSERT_EQ(y[0], 0);
        // push_back copies c here, so this case keeps the xa whose public key starts with zero
        // before the loop below changes it.
        cases.push_back(c);
        Key yb, s;
        ASSERT_EQ(MSE_PublicKey(c.xb.data(), yb.data()), 1);
        tries = 0;
        do {
            c.xa = RandomBytes<MSE_PRIVATE_KEY_SIZE>(rng);
            ASSERT_EQ(MSE_SharedSecret(c.xa.data(), yb.data(), s.data()), 1);
        } while (s[0] != 0 && ++tries < 20000);
        ASSERT_EQ(s[0], 0);
        cases.push_back(c);
    }

    // b96 pads to 96 bytes big-endian, so leading zero bytes stay in the hashes, and rc4 throws
    // away the first 1024 keystream bytes before use.
    std::string program =
        "import hashlib\n"
        "P = int('" + std::string(MSE_PRIME_HEX) + "', 16)\n"
        "def b96(x): return x.to_bytes(96, 'big')\n"
        "def h(*parts): return hashlib.sha1(b''.join(parts)).digest()\n"
        "def rc4(key):\n"
        "    S = list(range(256))\n"
        "    j = 0\n"
        "    for i in range(256):\n"
        "        j = (j + S[i] + key[i % len(key)]) & 255\n"
        "        S[i], S[j] = S[j], S[i]\n"
        "    state = [0, 0]\n"
        "    def crypt(data):\n"
        "        i, j = state\n"
        "        out = bytearray()\n"
        "        for byte in data:\n"
        "            i = (i + 1) & 255\n"
        "            j = (j + S[i]) & 255\n"
        "            S[i], S[j] = S[j], S[i]\n"
        "            out.append(byte ^ S[(S[i] + S[j]) & 255])\n"
        "        state[0], state[1] = i, j\n"
        "        return bytes(out)\n"
        "    crypt(bytes(1024))\n"
        "    return crypt\n"
        "cases = [\n";
    // One tuple of three hex strings per case.
    for (const Exchange& c : cases) program += "  ('" + Hex(c.xa) + "', '" + Hex(c.xb) + "', '" + Hex(c.skey) + "'),\n";
    program +=
        "]\n"
        "for xa, xb, skey in cases:\n"
        "    xa, xb, skey = int(xa, 16), int(xb, 16), bytes.fromhex(skey)\n"
        "    ya, yb = pow(2, xa, P), pow(2, xb, P)\n"
        "    s = b96(pow(yb, xa, P))\n"
        "    assert s == b96(pow(ya, xb, P))\n"
        "    req23 = bytes(a ^ b for a, b in zip(h(b'req2', skey), h(b'req3', s)))\n"
        "    fromA = rc4(h(b'keyA', s, skey))(bytes(8) + bytes.fromhex('00000002' '0000' '0044'))\n"
        "    fromB = rc4(h(b'keyB', s, skey))(bytes(8) + bytes.fromhex('00000002' '0000'))\n"
        "    print(b96(ya).hex(), b96(yb).hex(), s.hex(), h(b'req1', s).hex(), req23.hex(), fromA.hex(), fromB.hex())\n";
    // Each returned line holds seven space-separated hex fields in print order: ya, yb, s, req1,
    // req23, fromA, fromB.
    const std::vector<std::string> expected = RunPython(program);
    ASSERT_EQ(expected.size(), cases.size());

    // Eight zero VC bytes, crypto_provide 2, PadC length 0 and IA length 0x44, the same bytes the
    // reference builds from hex.
    const std::array<uint8_t, 16> provide = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x44};
    // Eight zero VC bytes, crypto_select 2 and PadD length 0.
    const std::array<uint8_t, 14> select = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Exchange& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        Key ya, yb, sa, sb;
        ASSERT_EQ(MSE_PublicKey(c.xa.data(), ya.data()), 1);
        ASSERT_EQ(MSE_PublicKey(c.xb.data(), yb.data()), 1);
        // Both sides must reach the same secret from their own private key and the other's public
        // key.
        ASSERT_EQ(MSE_SharedSecret(c.xa.data(), yb.data(), sa.data()), 1);
        ASSERT_EQ(MSE_SharedSecret(c.xb.data(), ya.data(), sb.data()), 1);
        EXPECT_EQ(Hex(sa), Hex(sb));
        std::array<uint8_t, MSE_HASH_SIZE> req1, req23;
        MSE_Req1Hash(sa.data(), req1.data());
        MSE_Req23Hash(c.skey.data(), sa.data(), req23.data());

        // A sends VC, crypto_provide, len(PadC), len(IA); B answers VC, crypto_select, len(PadD).
        Ciphers a, b;
        // Flag 1 derives A's pair and 0 B's, so A's send cipher matches B's receive cipher and the
        // reverse.
        ASSERT_EQ(MSE_DeriveKeys(sa.data(), c.skey.data(), 1, a.send, a.receive), 1);
        ASSERT_EQ(MSE_DeriveKeys(sb.data(), c.skey.data(), 0, b.send, b.receive), 1);
        std::array<uint8_t, 16> fromA = provide;
        Rc4_Crypt(a.send, fromA.data(), fromA.size());
        std::array<uint8_t, 14> fromB = select;
        Rc4_Crypt(b.send, fromB.data(), fromB.size());
        EXPECT_EQ(Hex(ya) + " " + Hex(yb) + " " + Hex(sa) + " " + Hex(req1) + " " + Hex(req23) + " " + Hex(fromA) +
                      " " + Hex(fromB),
                  expected[i]);

        // Each side reads the other: A expects the encrypted VC, B decrypts the offer.
        std::array<uint8_t, MSE_VC_SIZE> vc{};
        // Encrypting zeros with A's receive cipher yields the keystream, which equals B's
        // encrypted VC because the VC itself is zeros.
        Rc4_Crypt(a.receive, vc.data(), vc.size());
        EXPECT_EQ(0, std::memcmp(vc.data(), fromB.data(), MSE_VC_SIZE));
        // B's receive cipher, still at its start, turns A's message back into the plain offer.
        Rc4_Crypt(b.receive, fromA.data(), fromA.size());
        EXPECT_EQ(Hex(fromA), Hex(provide));
    }
}

// Refused keys are 0, 1, P-1, P, P+1 and the largest value the key holds; each must fail both the
// check and the secret.
TEST_F(MseTest, PeerKeysOutsideTheGroupAreRefused) {
    PrivateKey x;
    x.fill(0x5A);
    Key all;
    all.fill(0xFF);
    const struct {
        const char* what;
        Key key;
    } refused[] = {
        {"0", Small(0)}, {"1", Small(1)}, {"P - 1", PrimePlus(-1)}, {"P", PrimePlus(0)},
        {"P + 1", PrimePlus(1)}, {"2^768 - 1", all},
    };
    for (const auto& r : refused) {
        Key secret;
        // Prefilled with 0xAA so the compare below proves a refused call zeroes the whole output.
        secret.fill(0xAA);
        EXPECT_EQ(MSE_CheckPublicKey(r.key.data()), 0) << r.what;
        EXPECT_EQ(MSE_SharedSecret(x.data(), r.key.data(), secret.data()), 0) << r.what;
        EXPECT_EQ(Hex(secret), std::string(2 * MSE_KEY_SIZE, '0')) << r.what;
    }
    // The edges that are allowed: 2 (whose power is our own public key) and P - 2.
    Key secret, ours;
    // Peer key 2 gives 2^x mod P, the same value as our own public key.
    ASSERT_EQ(MSE_SharedSecret(x.data(), Small(2).data(), secret.data()), 1);
    ASSERT_EQ(MSE_PublicKey(x.data(), ours.data()), 1);
    EXPECT_EQ(Hex(secret), Hex(ours));
    EXPECT_EQ(MSE_CheckPublicKey(PrimePlus(-2).data()), 1);
    EXPECT_EQ(MSE_SharedSecret(x.data(), PrimePlus(-2).data(), secret.data()), 1);
}

TEST_F(MseTest, CreatedKeysAreFreshAndConsistent) {
    PrivateKey x1, x2;
    Key y1, y2, check;
    ASSERT_EQ(MSE_CreateKeys(x1.data(), y1.data()), 1);
    ASSERT_EQ(MSE_CreateKeys(x2.data(), y2.data()), 1);
    EXPECT_NE(Hex(x1), Hex(x2));
    ASSERT_EQ(MSE_PublicKey(x1.data(), check.data()), 1);
    EXPECT_EQ(Hex(y1), Hex(check));
    EXPECT_EQ(MSE_CheckPublicKey(y1.data()), 1);
    EXPECT_EQ(MSE_CheckPublicKey(y2.data()), 1);
}

// The received bytes in a block of exactly their length, so that a read past them is an
// error under AddressSanitizer.
struct Received {
    // A zero length still allocates one byte, but size stays 0, so the callee is told the buffer
    // is empty.
    explicit Received(const std::vector<uint8_t>& bytes, size_t length)
        : data(new uint8_t[length == 0 ? 1 : length]), size(length) {
        std::memcpy(data.get(), bytes.data(), length);
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

TEST_F(MseTest, FindSyncWithinTheWindow) {
    // The VC pattern is what a receive cipher makes of eight zeros, with keys from this secret and
    // a zero skey.
    std::mt19937_64 rng(99);
    Key secret;
    for (auto& b : secret) b = static_cast<uint8_t>(rng());
    std::array<uint8_t, MSE_HASH_SIZE> req1;
    MSE_Req1Hash(secret.data(), req1.data());
    std::array<uint8_t, MSE_VC_SIZE> vc{};
    {
        Ciphers a;
        InfoHash skey{};
        MSE_DeriveKeys(secret.data(), skey.data(), 1, a.send, a.receive);
        Rc4_Crypt(a.receive, vc.data(), vc.size());
    }
    struct Case {
        const char* what;
        const uint8_t* pattern;
        size_t patternLength;
        size_t window;
        size_t pad;
        bool decoy;   // the pad ends with all but the last byte of the pattern
        bool found;
    };
    // window counts the allowed start offsets: with pad MSE_REQ1_WINDOW - 1 the pattern starts at
    // the last of them and is found, and with pad equal to the window it is refused.
    const Case cases[] = {
        {"req1, no pad", req1.data(), req1.size(), MSE_REQ1_WINDOW, 0, false, true},
        {"req1, pad 1", req1.data(), req1.size(), MSE_REQ1_WINDOW, 1, false, true},
        {"req1, pad 511", req1.data(), req1.size(), MSE_REQ1_WINDOW, 511, false, true},
        {"req1, pad 512", req1.data(), req1.size(), MSE_REQ1_WINDOW, 512, false, true},
        {"req1, pad 512 with decoy", req1.data(), req1.size(), MSE_REQ1_WINDOW, 512, true, true},
        {"req1, last start in window", req1.data(), req1.size(), MSE_REQ1_WINDOW, MSE_REQ1_WINDOW - 1, false, true},
        {"req1 at the window", req1.data(), req1.size(), MSE_REQ1_WINDOW, MSE_REQ1_WINDOW, false, false},
        {"req1 beyond the window", req1.data(), req1.size(), MSE_REQ1_WINDOW, 900, false, false},
        {"VC, no pad", vc.data(), vc.size(), MSE_VC_WINDOW, 0, false, true},
        {"VC, pad 512", vc.data(), vc.size(), MSE_VC_WINDOW, 512, false, true},
        {"VC, pad 20 with decoy", vc.data(), vc.size(), MSE_VC_WINDOW, 20, true, true},
        {"VC at the window", vc.data(), vc.size(), MSE_VC_WINDOW, MSE_VC_WINDOW, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pad, pattern, then what follows it in the stream.
        std::vector<uint8_t> stream(c.pad);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
        // The decoy puts all but the last pattern byte at the end of the pad, right before the
        // real pattern, so a near-match sits just ahead of the true start.
        if (c.decoy) std::memcpy(stream.data() + c.pad - (c.patternLength - 1), c.pattern, c.patternLength - 1);
        stream.insert(stream.end(), c.pattern, c.pattern + c.patternLength);
        for (int i = 0; i < 40; ++i) stream.push_back(static_cast<uint8_t>(rng()));

        // Arriving a byte at a time: wait until the pattern is whole (found) or every start in
        // the window has been seen (refused), and the same answer for every longer buffer.
        const size_t decided = c.found ? c.pad + c.patternLength : c.window + c.patternLength - 1;
        for (size_t length = 0; length <= stream.size(); ++length) {
            Received received(stream, length);
            int found = -1;
            // Sentinels show whether the call writes found and offset.
            size_t offset = 12345;
            const int result = MSE_FindSync(received.data.get(), received.size, c.pattern, c.patternLength,
                                            c.window, &found, &offset);
            // Fewer bytes than decided: success with found 0, meaning wait for more.
            if (length < decided) {
                ASSERT_EQ(result, 1) << length;
                ASSERT_EQ(found, 0) << length;
            } else if (c.found) {
                ASSERT_EQ(result, 1) << length;
                ASSERT_EQ(found, 1) << length;
                ASSERT_EQ(offset, c.pad) << length;
            } else {
                ASSERT_EQ(result, 0) << length;
                ASSERT_EQ(found, 0) << length;
            }
        }
    }
}

}  // namespace
