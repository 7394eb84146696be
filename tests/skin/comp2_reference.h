// A second Comp2 decoder for the tests, written from the format's description rather than
// from ours: the tree is a list of nodes kept in order of frequency, each either a leaf with
// its symbol or an inner node with its two children at `left` and `left + 1`. It is slow and
// plain on purpose, so that it cannot share a shortcut (or a mistake) with the real decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace comp2ref {

class Tree {
public:
    static constexpr int kSymbols = 313;
    static constexpr int kNodes = 2 * kSymbols - 1;

    Tree() {
        for (int s = 0; s < kSymbols; ++s) nodes_.push_back({1, s, -1});
        for (int k = 0; k < kSymbols - 1; ++k) nodes_.push_back({nodes_[2 * k].freq + nodes_[2 * k + 1].freq, -1, 2 * k});
        Link();
    }

    int Root() const { return kNodes - 1; }
    bool IsLeaf(int n) const { return nodes_[n].symbol >= 0; }
    int Symbol(int n) const { return nodes_[n].symbol; }
    int Child(int n, int bit) const { return nodes_[n].left + bit; }

    // The bits from the root to the symbol's leaf.
    std::vector<int> Code(int symbol) const {
        std::vector<int> bits;
        for (int n = leafOf_[symbol]; n != Root(); n = parent_[n]) bits.insert(bits.begin(), n & 1);
        return bits;
    }

    void Update(int symbol) {
        if (nodes_[Root()].freq == 0x8000) Rebuild();
        int n = leafOf_[symbol];
        while (true) {
            const unsigned f = ++nodes_[n].freq;
            if (n + 1 < kNodes && f > nodes_[n + 1].freq) {
                // The furthest following node whose frequency is still below f trades places
                // with this one; each takes its subtree along.
                int far = n + 1;
                while (far + 1 < kNodes && f > nodes_[far + 1].freq) ++far;
                Node moving = nodes_[n];
                nodes_[n] = nodes_[far];
                nodes_[far] = moving;
                Link();
                n = far;
            }
            if (n == Root()) break;
            n = parent_[n];
        }
    }

private:
    struct Node {
        unsigned freq;
        int symbol;
        int left;
    };

    void Rebuild() {
        std::vector<Node> list;
        for (const Node& node : nodes_) {
            if (node.symbol >= 0) list.push_back({(node.freq + 1) / 2, node.symbol, -1});
        }
        for (int i = 0; static_cast<int>(list.size()) < kNodes; i += 2) {
            const unsigned sum = list[i].freq + list[i + 1].freq;
            // After every node of no greater frequency.
            int at = static_cast<int>(list.size());
            while (at > 0 && sum < list[at - 1].freq) --at;
            list.insert(list.begin() + at, Node{sum, -1, i});
        }
        nodes_ = list;
        Link();
    }

    void Link() {
        parent_.assign(kNodes, -1);
        leafOf_.assign(kSymbols, -1);
        for (int n = 0; n < kNodes; ++n) {
            if (nodes_[n].symbol >= 0) {
                leafOf_[nodes_[n].symbol] = n;
            } else {
                parent_[nodes_[n].left] = n;
                parent_[nodes_[n].left + 1] = n;
            }
        }
    }

    std::vector<Node> nodes_;
    std::vector<int> parent_;
    std::vector<int> leafOf_;
};

// The upper six position bits: a prefix code assigned in increasing order of the value, with
// 1 value of 3 bits, 3 of 4, 8 of 5, 12 of 6, 24 of 7 and 16 of 8.
inline int PositionLength(int upper) {
    return upper < 1 ? 3 : upper < 4 ? 4 : upper < 12 ? 5 : upper < 24 ? 6 : upper < 48 ? 7 : 8;
}
inline int PositionCode(int upper) {
    int code = 0;   // in 8-bit space
    for (int v = 0; v < upper; ++v) code += 1 << (8 - PositionLength(v));
    return code >> (8 - PositionLength(upper));
}

// Decodes "FFC@", ~size, stream; false when anything is off.
inline bool Decode(const std::string& data, std::string* out) {
    if (data.size() < 8 || data.compare(0, 4, "FFC@") != 0) return false;
    uint32_t complement = 0;
    for (int i = 0; i < 4; ++i) complement |= static_cast<uint32_t>(static_cast<uint8_t>(data[4 + i])) << (8 * i);
    const uint32_t size = ~complement;
    if (size == 0 || size > (64u << 20)) return false;
    size_t bitIndex = 0;
    const size_t bitCount = (data.size() - 8) * 8;
    bool ok = true;
    const auto bit = [&]() {
        if (bitIndex >= bitCount) {
            ok = false;
            return 0;
        }
        const uint8_t byte = static_cast<uint8_t>(data[8 + bitIndex / 8]);
        const int b = (byte >> (7 - bitIndex % 8)) & 1;
        ++bitIndex;
        return b;
    };
    std::vector<uint8_t> ring(4096, 0);
    for (int i = 0; i < 4036; ++i) ring[i] = ' ';
    int r = 4036;
    Tree tree;
    out->clear();
    while (out->size() < size) {
        int n = tree.Root();
        while (!tree.IsLeaf(n) && ok) n = tree.Child(n, bit());
        if (!ok) return false;
        const int symbol = tree.Symbol(n);
        tree.Update(symbol);
        if (symbol < 256) {
            out->push_back(static_cast<char>(symbol));
            ring[r] = static_cast<uint8_t>(symbol);
            r = (r + 1) % 4096;
            continue;
        }
        // Read the upper code one bit at a time until it names a value.
        int code = 0, length = 0, upper = -1;
        while (upper < 0 && length < 8) {
            code = code * 2 + bit();
            ++length;
            for (int v = 0; v < 64; ++v) {
                if (PositionLength(v) == length && PositionCode(v) == code) upper = v;
            }
        }
        int lower = 0;
        for (int i = 0; i < 6; ++i) lower = lower * 2 + bit();
        if (!ok || upper < 0) return false;
        const int position = upper * 64 + lower;
        int from = ((r - position - 1) % 4096 + 4096) % 4096;
        for (int k = 0; k < symbol - 252; ++k) {
            const uint8_t byte = ring[from];
            from = (from + 1) % 4096;
            ring[r] = byte;
            r = (r + 1) % 4096;
            if (out->size() < size) out->push_back(static_cast<char>(byte));
        }
    }
    return true;
}

}  // namespace comp2ref
