// Small torrents made in memory for the content tests: bencode text builders, and a torrent
// (metafile bytes plus its files' data) whose piece hashes are computed from the data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core.h"
#include "runtime/sha1.h"
#include "support/test_support.h"

namespace fixture {

inline std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string Int(long long v) { return "i" + std::to_string(v) + "e"; }
inline std::string List(const std::vector<std::string>& items) {
    std::string out = "l";
    for (const auto& i : items) out += i;
    return out + "e";
}
// Pairs in the order given (a metafile may store them unsorted).
inline std::string Dict(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "d";
    for (const auto& [k, v] : pairs) out += Str(k) + v;
    return out + "e";
}
inline std::string PathList(const std::vector<std::string>& elements) {
    std::vector<std::string> items;
    for (const auto& e : elements) items.push_back(Str(e));
    return List(items);
}

struct File {
    std::vector<std::string> path;   // elements; a single-file torrent uses the name instead
    std::string data;
};

// The piece hashes of the concatenated data.
inline std::string Hashes(const std::string& all, int pieceLength) {
    std::string out;
    for (size_t at = 0; at < all.size(); at += static_cast<size_t>(pieceLength)) {
        const size_t n = std::min(all.size() - at, static_cast<size_t>(pieceLength));
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(all.data() + at, n, digest);
        out.append(reinterpret_cast<const char*>(digest), SHA1_DIGEST_SIZE);
    }
    return out;
}

inline std::string Concat(const std::vector<File>& files) {
    std::string all;
    for (const auto& f : files) all += f.data;
    return all;
}

// A torrent's info dictionary; multi with a "files" list, else one "length".
inline std::string Info(const std::string& name, const std::vector<File>& files, int pieceLength, bool multi) {
    const std::string all = Concat(files);
    if (!multi) {
        return Dict({{"length", Int(static_cast<long long>(all.size()))}, {"name", Str(name)},
                     {"piece length", Int(pieceLength)}, {"pieces", Str(Hashes(all, pieceLength))}});
    }
    std::vector<std::string> entries;
    for (const auto& f : files) {
        entries.push_back(Dict({{"length", Int(static_cast<long long>(f.data.size()))}, {"path", PathList(f.path)}}));
    }
    return Dict({{"files", List(entries)}, {"name", Str(name)}, {"piece length", Int(pieceLength)},
                 {"pieces", Str(Hashes(all, pieceLength))}});
}

inline std::string Torrent(const std::string& info, const std::string& announce = "http://127.0.0.1:1/announce") {
    return Dict({{"announce", Str(announce)}, {"info", info}});
}

// Deterministic bytes that differ from piece to piece.
inline std::string Bytes(size_t n, unsigned seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

}  // namespace fixture

namespace fixture {

// Collects engine messages ("E: text", "W: text", "I: text") while it lives.
class Messages {
public:
    Messages() { previous_ = Print_GetCallback(); Print_SetCallback(&Messages::Record); Lines().clear(); }
    ~Messages() { Print_SetCallback(previous_); }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    // Number of lines holding the text.
    static int Count(const std::string& text) {
        int n = 0;
        for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    static bool Has(const std::string& text) { return Count(text) > 0; }
    static void Clear() { Lines().clear(); }

private:
    static void Record(int severity, int, const char* text) {
        const char* tag = severity == SEVERITY_ERROR ? "E: " : severity == SEVERITY_WARNING ? "W: " : "I: ";
        Lines().push_back(std::string(tag) + text);
    }
    PrintCallback previous_;
};

}  // namespace fixture
