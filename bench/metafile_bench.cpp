// Metafile load of a large synthetic torrent (100 000 files in two-level folders, 400 000 piece
// hashes, about 14 MB) against libtorrent's bdecode plus one SHA-1 of the info bytes, measured
// in the same run. Ours is MetaFile_LoadBuffer, the "info" lookup and MetaFile_GetHash: the
// same work, ending with the info hash. Goal: no slower (ratio 1.0 or below, times).
//
// "reused" keeps one decoder across loads (a MetaFile is created once by its owner and
// reused; libtorrent's bdecode_node reuses its token vector); "fresh" makes a new one per load.
#include <benchmark/benchmark.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/hasher.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "bencode/metafile.h"
#include "ratio.h"
#include "runtime/sha1.h"

namespace {

// kPieces sets the hash count; at 20 bytes per SHA-1 hash, 400 000 pieces make an 8 000 000-byte
// "pieces" string, most of the torrent's size.
constexpr int kFiles = 100000;
constexpr int kPieces = 400000;

// Appends a bencoded byte string as decimal byte length, colon, then the bytes, so "abc" becomes
// "3:abc"; the length counts bytes, so binary piece hashes with zero bytes are framed correctly.
void PutString(std::string& out, const std::string& text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// Appends a bencoded integer, for example 262144 becomes "i262144e".
void PutInteger(std::string& out, long long value) {
    out += 'i';
    out += std::to_string(value);
    out += 'e';
}

// A canonical metafile: sorted keys, as creation tools write it.
const std::string& Torrent() {
    // Built once, on first call, as a function-local static and then shared by every benchmark and
    // by SameInfoHash, so all of them read the same bytes.
    static const std::string torrent = [] {
        uint32_t seed = 12345;
        // A linear congruential step with a fixed seed, so every run produces an identical
        // torrent; shifting right by 8 drops the weakest low bits and leaves values below 2^24.
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        std::string files = "l";
        long long total = 0;
        for (int i = 0; i < kFiles; ++i) {
            // 2 << 20 is 2 097 152, so each length falls between 1 and 2 097 152 bytes.
            const long long length = 1 + next() % (2 << 20);
            total += length;
            files += "d6:length";
            PutInteger(files, length);
            files += "4:pathl";
            // i / 1000 gives 1000 files per folder, folders 0 to 99; files with i divisible by 3
            // get ".media", the rest ".dat".
            PutString(files, "folder-" + std::to_string(i / 1000));
            PutString(files, "file number " + std::to_string(i) + (i % 3 ? ".dat" : ".media"));
            files += "ee";
        }
        files += 'e';
        const long long pieceLength = 262144;
        std::string pieces(static_cast<size_t>(kPieces) * 20, '\0');
        // Each hash byte is the low 8 bits of next(), truncated by the char cast.
        for (char& c : pieces) c = static_cast<char>(next());
        std::string t = "d8:announce";
        PutString(t, "http://tracker.example:6969/announce");
        t += "13:announce-listll";
        PutString(t, "http://tracker.example:6969/announce");
        t += "el";
        PutString(t, "udp://backup.example:6969");
        t += "ee10:created by";
        PutString(t, "synthetic");
        t += "13:creation date";
        PutInteger(t, 1700000000);
        // The info dictionary opens here and closes with the "e" before "8:reliable"; its bytes
        // are exactly what both sides hash.
        t += "4:infod5:files" + files + "4:name";
        PutString(t, "synthetic content");
        t += "12:piece length";
        PutInteger(t, pieceLength);
        t += "6:pieces";
        PutString(t, pieces);
        t += "e8:reliable";
        PutString(t, "http://mirror.example/content/");
        t += "e";
        (void)total;
        return t;
    }();
    return torrent;
}

// Returns nonzero only if the load and all three lookups succeed; && stops at the first failure,
// leaving digest unwritten.
int OursOnce(MetaFile* meta, const std::string& bytes, uint8_t digest[SHA1_DIGEST_SIZE]) {
    MetaMember* root = nullptr;
    MetaMember* info = nullptr;
    return MetaFile_LoadBuffer(meta, bytes.data(), static_cast<int64_t>(bytes.size())) &&
           MetaFile_GetRoot(meta, &root) && MetaFile_GetValue(meta, root, "info", &info) &&
           MetaFile_GetHash(meta, info, digest, SHA1_DIGEST_SIZE);
}

bool LibtorrentOnce(lt::bdecode_node& node, const std::string& bytes, lt::sha1_hash* hash) {
    lt::error_code ec;
    // bdecode returns 0 on success; the depth limit of 100 and token limit of 10 000 000 leave
    // room for 100 000 file dictionaries of several tokens each.
    if (lt::bdecode(bytes.data(), bytes.data() + bytes.size(), node, ec, nullptr, 100, 10000000) != 0) return false;
    // An absent "info" key or one that is not a dictionary yields an empty node, which the test
    // below rejects.
    const lt::bdecode_node info = node.dict_find_dict("info");
    if (!info) return false;
    // data_section is the raw bencoded span of the info dictionary, the counterpart of what
    // MetaFile_GetHash digests.
    const auto section = info.data_section();
    *hash = lt::hasher(section).final();
    return true;
}

void LoadOursReused(benchmark::State& state) {
    const std::string& bytes = Torrent();
    MetaFile* meta = nullptr;
    MetaFile_Create(&meta);
    uint8_t digest[SHA1_DIGEST_SIZE];
    OursOnce(meta, bytes, digest);  // the first load sizes the decoder; the loop measures reuse
    for (auto _ : state) {
        if (!OursOnce(meta, bytes, digest)) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    // Throughput counts input bytes: completed iterations times the whole torrent's size.
    MetaFile_Delete(&meta);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Create and Delete sit inside the timed loop, so this variant also pays for building and tearing
// down a decoder on every load.
void LoadOursFresh(benchmark::State& state) {
    const std::string& bytes = Torrent();
    uint8_t digest[SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        MetaFile* meta = nullptr;
        MetaFile_Create(&meta);
        // The result is held so the MetaFile is deleted before a failed load breaks out of the
        // loop.
        const int ok = OursOnce(meta, bytes, digest);
        MetaFile_Delete(&meta);
        if (!ok) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void LoadLibtorrentReused(benchmark::State& state) {
    const std::string& bytes = Torrent();
    lt::bdecode_node node;
    lt::sha1_hash hash;
    // Untimed warm-up load, so the node's token storage is already grown when measurement begins.
    LibtorrentOnce(node, bytes, &hash);
    for (auto _ : state) {
        if (!LibtorrentOnce(node, bytes, &hash)) {
            state.SkipWithError("bdecode failed");
            break;
        }
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void LoadLibtorrentFresh(benchmark::State& state) {
    const std::string& bytes = Torrent();
    lt::sha1_hash hash;
    for (auto _ : state) {
        // A new node per iteration, so each load allocates its token storage again.
        lt::bdecode_node node;
        if (!LibtorrentOnce(node, bytes, &hash)) {
            state.SkipWithError("bdecode failed");
            break;
        }
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Both sides must agree on the info hash, or the comparison means nothing.
bool SameInfoHash() {
    MetaFile* meta = nullptr;
    MetaFile_Create(&meta);
    uint8_t ours[SHA1_DIGEST_SIZE] = {};
    const int ok = OursOnce(meta, Torrent(), ours);
    MetaFile_Delete(&meta);
    lt::bdecode_node node;
    lt::sha1_hash theirs;
    // Compares the two 20-byte digests; a failed load on either side makes the check fail before
    // memcmp runs.
    return ok && LibtorrentOnce(node, Torrent(), &theirs) && std::memcmp(ours, theirs.data(), SHA1_DIGEST_SIZE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This first call builds the synthetic torrent, keeping its construction out of every timed
    // loop.
    std::printf("synthetic metafile: %zu bytes, %d files, %d pieces\n", Torrent().size(), kFiles, kPieces);
    if (!SameInfoHash()) {
        std::fprintf(stderr, "info hashes differ between MetaFile and libtorrent\n");
        return 1;
    }
    const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
        {"MetaFileLoad/ours/reused", LoadOursReused},
        {"MetaFileLoad/libtorrent/reused", LoadLibtorrentReused},
        {"MetaFileLoad/ours/fresh", LoadOursFresh},
        {"MetaFileLoad/libtorrent/fresh", LoadLibtorrentFresh},
    };
    // Long runs: the build machine is shared, and one load takes milliseconds.
    for (const auto& [name, function] : benches) {
        // MinTime(2) requires at least 2 seconds of measurement per benchmark.
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(2);
    }
    // Each row divides ours by libtorrent's CPU time for the matching reuse mode; the trailing 1.0
    // is the limit that pair's ratio is held to.
    return benchratio::Run(argc, argv,
                           {benchratio::Measure::kCpuTime,
                            {
                                {"Metafile load + info hash (reused)", "MetaFileLoad/ours/reused",
                                 "MetaFileLoad/libtorrent/reused", 1.0},
                                {"Metafile load + info hash (fresh)", "MetaFileLoad/ours/fresh",
                                 "MetaFileLoad/libtorrent/fresh", 1.0},
                            }});
}
