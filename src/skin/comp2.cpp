/*
 * Compresses and decompresses an LZ77 format whose symbols carry adaptive Huffman codes.
 * Comp2_Compress writes "FFC@", then the bitwise complement of the length in little-endian order,
 * then a bit stream. Each symbol is either a literal byte (0 to 255) or a match length from 4 to
 * 60 (256 to 312). A match is followed by a position into a 4096-byte ring that starts with 4036
 * spaces; the upper six bits of that position use a fixed prefix code and the lower six are sent
 * plain. Encoder and decoder each keep a Tree and call Update after every symbol in the same
 * order, so their codes stay identical. kOps exposes detection, size checking and decompression
 * through FfsCodecOps.
 */
#include "skin/comp2.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "runtime/memory.h"

const char Comp2Class[] = "ffs-cmp2";
static const char* const kCoreSource = Comp2Class;

namespace {

constexpr int kRing = 4096;
constexpr int kLongest = 60;
constexpr int kThreshold = 3;
constexpr int kStart = kRing - kLongest;                     // 4036: spaces before it
constexpr int kSymbols = 256 - kThreshold + kLongest;        // 313
constexpr int kNodes = 2 * kSymbols - 1;                     // 625
constexpr int kRoot = kNodes - 1;                            // 624
// When the root's count reaches this value, Update first calls Rebuild to halve every frequency.
constexpr unsigned kMaxFreq = 0x8000;

// Canonical prefix code of the upper six position bits: lengths by value.
struct PositionCode {
    // length and code are indexed by the upper six position bits; valueOf and lengthOf are indexed
    // by the first eight bits read from the stream.
    uint8_t length[64];
    uint8_t code[64];          // left-aligned in 8 bits
    uint8_t valueOf[256];      // first 8 bits -> value
    uint8_t lengthOf[256];
};

constexpr PositionCode MakePositionCode() {
    PositionCode p{};
    int v = 0;
    // The counts give lengths 3 to 8 for 64 values, and they fill the 256 slots exactly: 32 + 48 +
    // 64 + 48 + 48 + 16. For example, value 1 has length 4 and code 32, so it owns slots 32 to 47.
    const int counts[] = {1, 3, 8, 12, 24, 16};
    int next = 0;   // in 8-bit space
    for (int lengthIndex = 0; lengthIndex < 6; ++lengthIndex) {
        const int length = 3 + lengthIndex;
        for (int k = 0; k < counts[lengthIndex]; ++k, ++v) {
            p.length[v] = static_cast<uint8_t>(length);
            p.code[v] = static_cast<uint8_t>(next);
            for (int b = 0; b < (1 << (8 - length)); ++b) {
                p.valueOf[next + b] = static_cast<uint8_t>(v);
                p.lengthOf[next + b] = static_cast<uint8_t>(length);
            }
            next += 1 << (8 - length);
        }
    }
    return p;
}
constexpr PositionCode kPosition = MakePositionCode();

// The adaptive tree. son[i] >= kNodes marks a leaf holding symbol son[i] - kNodes; the two
// children of an inner node are son[i] and son[i] + 1. parent[] is indexed by node and, for
// leaves, by kNodes + symbol.
struct Tree {
    // Frequencies are kept in ascending order by node index; the extra slot holds a sentinel.
    unsigned freq[kNodes + 1];
    int parent[kNodes + kSymbols];
    int son[kNodes];

    void Start() {
        for (int i = 0; i < kSymbols; ++i) {
            freq[i] = 1;
            son[i] = i + kNodes;
            parent[i + kNodes] = i;
        }
        // Inner nodes join pairs in order. For example, node 313 joins leaves 0 and 1 with
        // frequency 2, and node 624 is the root.
        for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
            freq[j] = freq[i] + freq[i + 1];
            son[j] = i;
            parent[i] = parent[i + 1] = j;
        }
        // This value is above kMaxFreq, so Update's scan for a larger frequency always stops here.
        freq[kNodes] = 0xFFFF;   // sentinel above the root
        // Update's climb ends when parent reaches 0, which happens just after the root.
        parent[kRoot] = 0;
    }

    // Halves the frequencies and rebuilds the inner nodes in order.
    void Rebuild() {
        int j = 0;
        for (int i = 0; i < kNodes; ++i) {
            if (son[i] >= kNodes) {
                // Leaves are packed to the front first. Rounding up keeps every leaf frequency at
                // least 1.
                freq[j] = (freq[i] + 1) / 2;
                son[j] = son[i];
                ++j;
            }
        }
        for (int i = 0, k = 0; j < kNodes; i += 2, ++j) {
            const unsigned f = freq[i] + freq[i + 1];
            freq[j] = f;
            // Finds the last node whose frequency is not above f; the new inner node goes after
            // it, which keeps the frequencies sorted.
            for (k = j - 1; f < freq[k]; --k) {
            }
            ++k;
            const int moved = j - k;
            std::memmove(&freq[k + 1], &freq[k], sizeof(freq[0]) * static_cast<size_t>(moved));
            freq[k] = f;
            std::memmove(&son[k + 1], &son[k], sizeof(son[0]) * static_cast<size_t>(moved));
            son[k] = i;
        }
        // Parents are rebuilt from son[]. A leaf's entry lies at kNodes + symbol, and an inner
        // node sets both of its children.
        for (int i = 0; i < kNodes; ++i) {
            const int k = son[i];
            if (k >= kNodes) {
                parent[k] = i;
            } else {
                parent[k] = parent[k + 1] = i;
            }
        }
    }

    void Update(int symbol) {
        if (freq[kRoot] == kMaxFreq) Rebuild();
        int c = parent[symbol + kNodes];
        do {
            const unsigned k = ++freq[c];
            int l = c + 1;
            // Once the count exceeds the next node's, c is swapped with the last node whose
            // frequency is still below k, which keeps the order sorted. The subtrees move with
            // their nodes, so the parent entries of both sets of children are redirected.
            if (k > freq[l]) {
                while (k > freq[++l]) {
                }
                --l;
                freq[c] = freq[l];
                freq[l] = k;
                const int i = son[c];
                parent[i] = l;
                if (i < kNodes) parent[i + 1] = l;
                const int j = son[l];
                son[l] = i;
                parent[j] = c;
                if (j < kNodes) parent[j + 1] = c;
                son[c] = j;
                c = l;
            }
            c = parent[c];
        } while (c != 0);
    }
};

uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Bits most significant first; taking a bit past the stream's end is the failure.
struct BitReader {
    const uint8_t* next;
    const uint8_t* end;
    unsigned buffer = 0;
    int count = 0;

    bool Bit(int* bit) {
        if (count == 0) {
            // The end of the data is reported as a failed read instead of as zero bits.
            if (next == end) return false;
            buffer = *next++;
            count = 8;
        }
        --count;
        *bit = static_cast<int>((buffer >> count) & 1);
        return true;
    }
};

struct BitWriter {
    std::vector<uint8_t>* out;
    uint64_t buffer = 0;
    int count = 0;

    void Put(uint32_t bits, int length) {   // length <= 32
        // The buffer keeps at most 7 pending bits, so 32 more still fit in 64 bits; the push_back
        // below takes the top 8 bits that are pending.
        buffer = (buffer << length) | (bits & ((uint64_t{1} << length) - 1));
        count += length;
        while (count >= 8) {
            count -= 8;
            out->push_back(static_cast<uint8_t>(buffer >> count));
        }
    }
    void Finish() {
        // The last partial byte is padded with zero bits, which the decoder never reads because it
        // stops at the expected size.
        if (count > 0) out->push_back(static_cast<uint8_t>(buffer << (8 - count)));
        count = 0;
    }
};

}  // namespace

struct Comp2State {
    ClassHandle classHandle;
    Tree tree;
    uint8_t ring[kRing];
};
CORE_TAG_FIRST(Comp2State);

int Comp2_CreateState(Comp2State** state) noexcept {
    CORE_CHECK_POINTER(state);
    *state = MEMORY_NEW(Comp2State, Comp2Class);
    return *state != nullptr;
}

void Comp2_DeleteState(Comp2State** state) noexcept {
    CORE_CHECK_POINTER(state);
    if (!*state) return;
    MEMORY_FREE(*state, sizeof(Comp2State));
}

int Comp2_Detect(const void* data, int64_t length) noexcept {
    return data && length >= 4 && std::memcmp(data, "FFC@", 4) == 0;
}

int Comp2_GetSize(const void* header, int64_t length, int64_t storedLength, uint32_t* size) noexcept {
    CORE_CHECK_POINTER(size);
    // The header must be inside the data and cannot be longer than the stored total.
    if (length < COMP2_HEADER || storedLength < length || !Comp2_Detect(header, length)) return 0;
    // The header stores the complement of the length. For example, a length of 1000 is stored as
    // ~1000.
    const uint32_t claimed = ~Load32(static_cast<const uint8_t*>(header) + 4);
    if (claimed == 0 || claimed > COMP2_MAX_SIZE) return 0;
    // A match gives at most 60 bytes for at least 10 bits (a 1-bit symbol code and the
    // shortest, 9-bit, position); a literal gives less per bit.
    const int64_t bits = (storedLength - COMP2_HEADER) * 8;
    // For example, 10 bytes of stream hold 80 bits, so at most 8 * 60 + 60 = 540 bytes can be
    // claimed.
    if (static_cast<int64_t>(claimed) > bits / 10 * kLongest + kLongest) return 0;
    *size = claimed;
    return 1;
}

int Comp2_Decompress(Comp2State* state, const void* data, int64_t length, void* out, uint32_t expected) noexcept {
    CORE_CHECK_CLASS(state, Comp2Class);
    uint32_t claimed = 0;
    // The size is checked against the data itself before any output is written.
    if (!out || !Comp2_GetSize(data, length, length, &claimed) || claimed != expected) return 0;
    Tree& tree = state->tree;
    uint8_t* ring = state->ring;
    // The tree and ring are reset on every call, so one state serves many streams in turn.
    tree.Start();
    std::memset(ring, ' ', kStart);
    std::memset(ring + kStart, 0, kRing - kStart);   // never set by a writer; fixed here
    int r = kStart;
    BitReader bits{static_cast<const uint8_t*>(data) + COMP2_HEADER, static_cast<const uint8_t*>(data) + length};
    uint8_t* dst = static_cast<uint8_t*>(out);
    uint32_t done = 0;
    while (done < expected) {
        // From the root, each bit picks son[c] or son[c] + 1 until a leaf index (kNodes or more)
        // is reached.
        int c = tree.son[kRoot];
        while (c < kNodes) {
            int bit;
            if (!bits.Bit(&bit)) return 0;
            c = tree.son[c + bit];
        }
        c -= kNodes;
        tree.Update(c);
        if (c < 256) {
            dst[done++] = static_cast<uint8_t>(c);
            ring[r] = static_cast<uint8_t>(c);
            r = (r + 1) & (kRing - 1);
            continue;
        }
        // Position: eight bits pick the upper part and its code length, then the rest.
        unsigned first = 0;
        for (int i = 0; i < 8; ++i) {
            int bit;
            if (!bits.Bit(&bit)) return 0;
            first = (first << 1) | static_cast<unsigned>(bit);
        }
        unsigned low = first;
        // The first eight bits hold the prefix code plus part of the low six bits; length - 2 more
        // bits complete them. For example, position 100 is sent as 0010 then 100100: first = 41
        // gives value 1 and length 4, two more bits make low & 0x3F = 36, and 1 << 6 | 36 = 100.
        for (int i = kPosition.lengthOf[first] - 2; i > 0; --i) {
            int bit;
            if (!bits.Bit(&bit)) return 0;
            low = (low << 1) | static_cast<unsigned>(bit);
        }
        const unsigned position = (static_cast<unsigned>(kPosition.valueOf[first]) << 6) | (low & 0x3F);
        // The distance back is position + 1. For example, with r = 100, position 0 copies from 99,
        // the last byte written.
        int from = (r - static_cast<int>(position) - 1) & (kRing - 1);
        const int count = c - 256 + 4;
        for (int k = 0; k < count; ++k) {
            const uint8_t byte = ring[from];
            from = (from + 1) & (kRing - 1);
            // Matches may overlap their own output; copying byte by byte repeats the bytes just
            // written.
            ring[r] = byte;
            r = (r + 1) & (kRing - 1);
            if (done < expected) dst[done++] = byte;   // output past the size is dropped
        }
    }
    return 1;
}

namespace {

// Encoder: a greedy parse with hash chains over the stream preceded by the ring's spaces,
// so that the distances it finds are the ring positions the decoder sees.
class Encoder {
public:
    Encoder(const uint8_t* data, size_t length, std::vector<uint8_t>* out)
        : writer_{out} {
        // window_ index k corresponds to ring index k & 4095 in the decoder, so a window distance
        // equals the decoder's ring distance.
        window_.resize(kStart + length);
        std::memset(window_.data(), ' ', kStart);
        if (length) std::memcpy(window_.data() + kStart, data, length);
        head_.assign(kHashSize, -1);
        prev_.assign(kRing, -1);
        tree_.Start();
    }

    void Run() {
        const int64_t end = static_cast<int64_t>(window_.size());
        // Adding the leading spaces to the hash chains lets early matches refer to them, as the
        // decoder's ring allows.
        for (int64_t k = 0; k < kStart; ++k) Insert(k);
        int64_t k = kStart;
        while (k < end) {
            int distance = 0;
            const int length = Find(k, &distance);
            if (length >= kThreshold + 1) {
                // The length symbol comes before the position, the order in which the decoder
                // reads them. The distance is sent minus one, so 1 to 4096 fits in twelve bits.
                Symbol(256 + length - 4);
                Position(static_cast<unsigned>(distance - 1));
                // Every position that the match covers is hashed, so later matches can start
                // inside it.
                for (int i = 0; i < length; ++i) Insert(k + i);
                k += length;
            } else {
                Symbol(window_[static_cast<size_t>(k)]);
                Insert(k);
                ++k;
            }
        }
        writer_.Finish();
    }

private:
    static constexpr int kHashBits = 15;
    static constexpr int kHashSize = 1 << kHashBits;
    static constexpr int kChain = 48;

    uint32_t Hash(int64_t k) const {
        const uint8_t* p = window_.data() + k;
        const uint32_t v = Load32(p);
        // Multiplicative hash of four bytes, keeping the top 15 bits.
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    void Insert(int64_t k) {
        // Load32 reads four bytes, so the last three positions are never hashed.
        if (k + 4 > static_cast<int64_t>(window_.size())) return;
        const uint32_t h = Hash(k);
        prev_[static_cast<size_t>(k & (kRing - 1))] = head_[h];
        head_[h] = k;
    }

    int Find(int64_t k, int* distance) const {
        const int64_t end = static_cast<int64_t>(window_.size());
        const int limit = static_cast<int>(std::min<int64_t>(kLongest, end - k));
        if (limit < 4) return 0;
        const uint8_t* here = window_.data() + k;
        int best = 0;
        int64_t candidate = head_[Hash(k)];
        for (int chain = 0; chain < kChain && candidate >= 0; ++chain) {
            const int64_t d = k - candidate;
            // Distances beyond 4096 are no longer in the decoder's ring.
            if (d <= 0 || d > kRing) break;
            const uint8_t* there = window_.data() + candidate;
            // A candidate can beat best only if it also matches at index best, so this one byte
            // rejects most candidates early.
            if (there[best] == here[best]) {
                int n = 0;
                while (n < limit && there[n] == here[n]) ++n;
                if (n > best) {
                    best = n;
                    *distance = static_cast<int>(d);
                    if (n == limit) break;
                }
            }
            const int64_t older = prev_[static_cast<size_t>(candidate & (kRing - 1))];
            if (older >= candidate) break;   // the slot was reused by a newer position
            candidate = older;
        }
        return best;
    }

    void Symbol(int symbol) {
        uint64_t code = 0;
        int bits = 0;
        // Climbs from the leaf's node to the root. Each node's parity is the bit that the
        // decoder's son[c] + bit step takes, and the bits collect so that the one nearest the root
        // is sent first.
        for (int node = tree_.parent[symbol + kNodes]; node != kRoot; node = tree_.parent[node]) {
            code |= static_cast<uint64_t>(node & 1) << bits;
            ++bits;
        }
        // Put takes at most 32 bits at a time, so longer codes go out in 32-bit pieces, highest
        // first.
        while (bits > 32) {
            bits -= 32;
            writer_.Put(static_cast<uint32_t>(code >> bits), 32);
        }
        writer_.Put(static_cast<uint32_t>(code), bits);
        tree_.Update(symbol);
    }

    void Position(unsigned position) {
        const unsigned upper = position >> 6;
        const int length = kPosition.length[upper];
        // code is left-aligned in 8 bits, so it is shifted down to its length. For example, upper
        // 1 sends 2 in 4 bits.
        writer_.Put(kPosition.code[upper] >> (8 - length), length);
        writer_.Put(position & 0x3F, 6);
    }

    BitWriter writer_;
    std::vector<uint8_t> window_;
    std::vector<int64_t> head_;
    std::vector<int64_t> prev_;
    Tree tree_;
};

// These adapters fit the functions above into FfsCodecOps. OpsSize widens its lengths to 64 bits,
// and OpsDecompress passes storedLength as the data length.
int OpsCreate(void** state) {
    Comp2State* s = nullptr;
    if (!Comp2_CreateState(&s)) return 0;
    *state = s;
    return 1;
}
void OpsDestroy(void** state) {
    Comp2State* s = static_cast<Comp2State*>(*state);
    Comp2_DeleteState(&s);
    *state = nullptr;
}
int OpsDetect(void*, const uint8_t* data, int length) { return Comp2_Detect(data, length); }
int OpsSize(void*, const uint8_t* data, int length, uint32_t storedLength, uint32_t* size) {
    return Comp2_GetSize(data, length, storedLength, size);
}
int OpsDecompress(void* state, const uint8_t* data, uint32_t storedLength, uint8_t* out, uint32_t expected) {
    return Comp2_Decompress(static_cast<Comp2State*>(state), data, storedLength, out, expected);
}
constexpr FfsCodecOps kOps = {OpsCreate, OpsDestroy, OpsDetect, OpsSize, OpsDecompress};

}  // namespace

int Comp2_Compress(const void* data, size_t length, std::vector<uint8_t>* out) noexcept {
    CORE_CHECK_POINTER(out);
    out->clear();
    // Empty and oversized inputs are refused with out already cleared.
    if (length == 0 || length > COMP2_MAX_SIZE || !data) return 0;
    const uint32_t complement = ~static_cast<uint32_t>(length);
    out->insert(out->end(), {'F', 'F', 'C', '@'});
    // The complement of the length goes out least significant byte first, as Load32 reads it back.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(complement >> (8 * i)));
    out->reserve(length / 2 + 64);
    try {
        // Allocation failures in the encoder's vectors or in out throw inside this try.
        auto encoder = std::make_unique<Encoder>(static_cast<const uint8_t*>(data), length, out);
        encoder->Run();
    } catch (...) {   // out of memory: no exception leaves the module
        out->clear();
        return 0;
    }
    return 1;
}

const FfsCodecOps* Comp2_Codec() noexcept { return &kOps; }
