// Containers for the tests, laid out here byte by byte rather than by our packer, so that a
// packer fault cannot hide a reader fault. Fields can be patched after building.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/crc32.h"

namespace ffsfix {

inline void Put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}
inline std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    Put32(&s, 0, v);
    return s;
}

struct Record {
    std::string key;    // the name exactly as hashed (already normalised and cased)
    std::string data;   // stored bytes
};

struct Built {
    std::string bytes;              // the container alone
    std::vector<size_t> tableAt;    // where each table entry (id, offset) sits, in id order
    std::vector<size_t> recordAt;   // where each record sits, same order
};

// A container for a host in which it starts at `base`.
inline Built Make(std::vector<Record> records, uint32_t flags = 3, uint32_t base = 0) {
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return Crc32_Compute(a.key.data(), a.key.size()) < Crc32_Compute(b.key.data(), b.key.size());
    });
    const uint32_t n = static_cast<uint32_t>(records.size());
    Built b;
    uint32_t size = 24 + 8 * n + 4;
    for (const Record& r : records) size += 8 + static_cast<uint32_t>(r.data.size());
    b.bytes = "FFS!" + Le32(n) + Le32(~n) + Le32(size) + Le32(~size) + Le32(flags);
    uint32_t at = 24 + 8 * n;
    for (const Record& r : records) {
        b.tableAt.push_back(b.bytes.size());
        b.bytes += Le32(Crc32_Compute(r.key.data(), r.key.size())) + Le32(base + at);
        at += 8 + static_cast<uint32_t>(r.data.size());
    }
    for (const Record& r : records) {
        b.recordAt.push_back(b.bytes.size());
        b.bytes += Le32(Crc32_Compute(r.key.data(), r.key.size())) + Le32(static_cast<uint32_t>(r.data.size())) + r.data;
    }
    b.bytes += Le32(0);
    return b;
}

// Recomputes the checksum after a patch.
inline void Seal(std::string* container) {
    const uint32_t size = static_cast<uint32_t>(container->size());
    Put32(container, size - 4, Crc32_Compute(container->data(), size - 4));
}

// A host file: `front` bytes, the container, then the trailer (base, size).
inline std::string Host(const std::string& front, const std::string& container) {
    return front + container + Le32(static_cast<uint32_t>(front.size())) + Le32(static_cast<uint32_t>(container.size()));
}

}  // namespace ffsfix
