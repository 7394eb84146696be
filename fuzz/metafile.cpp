// Bencoded data from outside (metafiles, tracker responses, DHT packets): load, read every
// member, look keys up, build paths and encode. Also checks that encoding settles a tree: the
// encoded bytes load again and encode to the same bytes, and every container's digest is the
// SHA-1 of its span.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bencode/metafile.h"
#include "runtime/core.h"
#include "runtime/sha1.h"

namespace {

void Quiet(int, int, const char*) {}

void Check(bool condition) {
    if (!condition) std::abort();
}

// Reads every member once, without recursion deeper than the parser allows.
void Walk(MetaFile* meta, MetaMember* member, int depth) {
    Check(depth <= METAFILE_MAX_DEPTH + 1);
    for (; member; MetaFile_GetNext(meta, member, &member)) {
        int type = -1;
        MetaFile_GetType(meta, member, &type);
        Check(type >= META_STRING && type <= META_LIST);
        const char* data = nullptr;
        int length = -1;
        MetaFile_GetData(meta, member, &data, &length);
        int64_t value = 0;
        const int isInteger = MetaFile_GetInteger(meta, member, &value);
        Check(isInteger == (type == META_INTEGER));
        uint8_t digest[SHA1_DIGEST_SIZE];
        const int hashed = MetaFile_GetHash(meta, member, digest, sizeof digest);
        int64_t spanLength = 0;
        MetaFile_GetSpan(meta, member, nullptr, 0, &spanLength);
        Check((spanLength > 0) == (hashed == 1));
        if (type == META_STRING || type == META_INTEGER) {
            Check(data != nullptr && length >= 0 && data[length] == 0);
            Check(!hashed);
        } else {
            Check(data == nullptr && length == 0);
            if (hashed) {
                std::vector<char> span(static_cast<size_t>(spanLength));
                Check(MetaFile_GetSpan(meta, member, span.data(), spanLength, &spanLength) == 1);
                uint8_t again[SHA1_DIGEST_SIZE];
                Sha1_Compute(span.data(), span.size(), again);
                Check(std::memcmp(digest, again, sizeof digest) == 0);
                Check(spanLength >= 2 && span[0] == (type == META_DICTIONARY ? 'd' : 'l') && span.back() == 'e');
            }
            if (type == META_LIST) {
                char path[METAFILE_PATH_ROOM];
                if (MetaFile_BuildPath(meta, member, path, sizeof path)) Check(std::strlen(path) < sizeof path);
            }
            MetaMember* child = nullptr;
            if (MetaFile_GetChild(meta, member, &child)) Walk(meta, child, depth + 1);
        }
    }
}

std::vector<uint8_t> Encode(MetaFile* meta, size_t room) {
    std::vector<uint8_t> out(room + 16, 0xA5);
    int length = -1;
    const int ok = MetaFile_Encode(meta, out.data(), static_cast<int>(room), &length);
    for (size_t i = room; i < out.size(); ++i) Check(out[i] == 0xA5);  // nothing past the room
    if (!ok) return {};
    Check(length > 0 && static_cast<size_t>(length) <= room);
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MetaFile* meta = [] {
        Print_SetCallback(Quiet);
        MetaFile* created = nullptr;
        MetaFile_Create(&created);
        return created;
    }();
    static MetaFile* second = [] {
        MetaFile* created = nullptr;
        MetaFile_Create(&created);
        return created;
    }();

    if (!MetaFile_LoadBuffer(meta, data, static_cast<int64_t>(size))) return 0;
    MetaMember* root = nullptr;
    Check(MetaFile_GetRoot(meta, &root) == 1);
    Walk(meta, root, 0);

    for (const char* name : {"info", "name", "pieces", "a", "r", "id"}) {
        for (int depth : {1, 3, 268435455}) {
            MetaMember* found = nullptr;
            if (MetaFile_Find(meta, name, depth, nullptr, &found)) {
                int type = 0;
                MetaFile_GetType(meta, found, &type);
                Check(type == META_STRING);
                MetaMember* value = nullptr;
                MetaFile_GetNext(meta, found, &value);
            }
        }
        MetaMember* value = nullptr;
        MetaFile_GetValue(meta, root, name, &value);
    }

    // Encoding never grows a parsed tree by more than the closing letters it was missing, and
    // a tree read back from its encoding encodes to the same bytes.
    const std::vector<uint8_t> first = Encode(meta, size + METAFILE_MAX_DEPTH + 2 * METAFILE_ENCODE_RESERVE);
    if (first.empty()) return 0;
    Check(MetaFile_LoadBuffer(second, first.data(), static_cast<int64_t>(first.size())) == 1);
    const std::vector<uint8_t> again = Encode(second, first.size() + 2 * METAFILE_ENCODE_RESERVE);
    Check(again == first);
    // A short room fails cleanly.
    Encode(meta, first.size() / 2);
    return 0;
}
