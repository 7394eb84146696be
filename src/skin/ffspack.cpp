/*
 * Turns a folder tree into the container format that ffscntnr reads, and turns a container back
 * into files. FfsPack_ReadFolder walks the tree into named members. FfsPack_Build hashes them,
 * optionally compresses them, sorts them by identifier and lays them out together with an index
 * member that lists every name. FfsPack_Rebase shifts the table offsets once the image has a final
 * position in a host. In the other direction, FfsPack_ReadNames recovers names from the index or
 * else from settings.xml, and FfsPack_Extract writes each member under a checked relative path
 * without replacing existing files.
 */
#include "skin/ffspack.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <type_traits>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "skin/comp2.h"

static const char* const kCoreSource = "ffspack";

namespace {

// Little-endian load from char storage, cast through uint8_t so that bytes above 0x7F are not
// sign-extended.
uint32_t Load32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
           static_cast<uint32_t>(u[3]) << 24;
}

// Writes v least significant byte first: 0x04030201 becomes 01 02 03 04.
void Store32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

void Append32(std::string* out, uint32_t v) {
    char b[4];
    Store32(b, v);
    out->append(b, 4);
}

// ASCII control characters, including DEL.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// An element of a name taken from disk: it must survive the trip through '\' separators.
bool UsableElement(const char* name) {
    for (const char* p = name; *p; ++p) {
        if (IsControl(static_cast<unsigned char>(*p)) || *p == '\\') return false;
    }
    return true;
}

bool Walk(const std::string& root, const std::string& relative, int depth, std::vector<FfsPackMember>* members,
          std::string* error) {
    // depth counts folder levels below root, and the limit bounds the recursion on deep trees.
    if (depth > FFSPACK_MAX_DEPTH) {
        *error = "folders nested too deep at " + root + "/" + relative;
        return false;
    }
    const std::string here = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(here.c_str());
    if (!dir) {
        *error = "cannot read folder " + here;
        return false;
    }
    std::vector<std::string> entries;
    // '.' and '..' are skipped and the rest are sorted, so the member order, and with it the index
    // text, does not depend on readdir's order.
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
        const std::string path = here + "/" + name;
        // The last element is joined with '\', while relative still holds '/' between folders; the
        // replace below unifies them, so a/b plus c.png gives a\b\c.png.
        const std::string member = relative.empty() ? name : relative + "\\" + name;
        struct stat st;
        // lstat rather than stat, so a link is seen as a link and refused instead of being
        // followed.
        if (lstat(path.c_str(), &st) != 0) {
            *error = "cannot read " + path;
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            *error = "symbolic link refused: " + path;
            return false;
        }
        if (!UsableElement(name.c_str())) {
            *error = "name a container cannot carry (control character or '\\'): " + path;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!Walk(root, relative.empty() ? name : relative + "/" + name, depth + 1, members, error)) return false;
            // Members keep '\' separators; the walk itself uses '/'.
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "special file refused: " + path;
            return false;
        }
        FfsPackMember m;
        m.name = member;
        std::replace(m.name.begin(), m.name.end(), '/', '\\');
        // Any unreadable file stops the whole walk, and error names that file.
        if (!FfsPack_ReadFile(path.c_str(), &m.data, error)) return false;
        members->push_back(std::move(m));
    }
    return true;
}

struct Packed {
    uint32_t id;
    std::string stored;
};

}  // namespace

// Files over 0xFFFFFFFF bytes are refused. Reading proceeds in chunks of at most 1 GiB because
// File_Read takes an int, a read yielding no bytes fails, and the file is closed and deleted on
// every path.
int FfsPack_ReadFile(const char* path, std::string* bytes, std::string* error) noexcept {
    File* file = nullptr;
    File_Create(&file);
    File_SetAttempts(file, 1);
    int ok = 0;
    if (!File_Open(file, path, FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE)) {
        *error = std::string("cannot open ") + path;
    } else if (File_GetSize(file) > int64_t{0xFFFFFFFF}) {
        *error = std::string("too large for a container: ") + path;
    } else {
        try {
            // assign can throw for a large file; the catch turns that into an error message.
            bytes->assign(static_cast<size_t>(File_GetSize(file)), '\0');
            int64_t done = 0;
            ok = 1;
            while (ok && done < static_cast<int64_t>(bytes->size())) {
                int count = 0;
                const int chunk = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(bytes->size()) - done, 1 << 30));
                if (!File_Read(file, bytes->data() + done, chunk, &count) || count <= 0) ok = 0;
                done += count;
            }
            if (!ok) *error = std::string("cannot read ") + path;
        } catch (...) {
            *error = std::string("out of memory reading ") + path;
            ok = 0;
        }
    }
    File_Close(file);
    File_Delete(&file);
    return ok;
}

int FfsPack_ReadFolder(const char* folder, std::vector<FfsPackMember>* members, std::string* error) noexcept {
    CORE_CHECK_POINTER(folder);
    // Cleared first, so after a failed walk members holds only what was gathered before the error.
    members->clear();
    try {
        return Walk(folder, "", 0, members, error) ? 1 : 0;
    } catch (...) {
        *error = "out of memory";
        return 0;
    }
}

int FfsPack_Build(const std::vector<FfsPackMember>& members, int compress, int exactCase, std::string* out,
                  std::string* error) noexcept {
    CORE_CHECK_POINTER(out);
    CORE_CHECK_POINTER(error);
    try {
        const int upper = exactCase ? 0 : 1;
        // The copy is extended with the index member, so the caller's vector stays untouched.
        std::vector<FfsPackMember> all = members;
        std::string index;
        for (const FfsPackMember& m : members) {
            // The index holds one name per line, so a name with a line break or NUL could not be
            // read back from it.
            if (m.name.find('\n') != std::string::npos || m.name.find('\0') != std::string::npos) {
                *error = "member name with a line break or NUL: " + m.name;
                return 0;
            }
            index += m.name;
            index += '\n';
        }
        // The index is hashed and stored like any other member, so a member name that collides
        // with it is caught below.
        all.push_back({FFSPACK_INDEX_NAME, index});
        std::vector<Packed> packed;
        std::map<uint32_t, std::string> seen;
        for (const FfsPackMember& m : all) {
            uint32_t id;
            if (m.name.empty() || !Ffs_NameId(m.name.c_str(), upper, &id)) {
                *error = "member name unusable: " + m.name;
                return 0;
            }
            // Two names that hash to the same identifier would be indistinguishable in the table,
            // so the build stops and reports both.
            const auto [at, fresh] = seen.emplace(id, m.name);
            if (!fresh) {
                *error = "identifier collision between " + at->second + " and " + m.name;
                return 0;
            }
            if (m.data.size() > COMP2_MAX_SIZE) {
                *error = "member larger than 64 MiB: " + m.name;
                return 0;
            }
            Packed p{id, {}};
            // Data that Comp2_Detect already accepts is always stored compressed, because the
            // reader picks a codec from the first stored bytes alone.
            const bool looksCompressed = Comp2_Detect(m.data.data(), static_cast<int64_t>(m.data.size()));
            const bool tryCompress =
                !m.data.empty() && (looksCompressed || compress == FFS_COMPRESS_ALWAYS || compress == FFS_COMPRESS_AUTO);
            if (tryCompress) {
                std::vector<uint8_t> z;
                if (!Comp2_Compress(m.data.data(), m.data.size(), &z)) {
                    *error = "cannot compress " + m.name;
                    return 0;
                }
                // Under FFS_COMPRESS_AUTO the compressed form is kept only when strictly smaller,
                // so 100 bytes compressing to 100 stay raw.
                if (looksCompressed || compress == FFS_COMPRESS_ALWAYS || z.size() < m.data.size()) {
                    p.stored.assign(reinterpret_cast<const char*>(z.data()), z.size());
                } else {
                    p.stored = m.data;
                }
            } else {
                p.stored = m.data;
            }
            packed.push_back(std::move(p));
        }
        // Sorting by identifier gives the table order the reader's binary search expects, and
        // writing records in the same order makes the sequential flag hold.
        std::sort(packed.begin(), packed.end(), [](const Packed& a, const Packed& b) { return a.id < b.id; });
        const uint32_t count = static_cast<uint32_t>(packed.size());
        // Header, table, checksum and an 8-byte head per record: two records of 10 and 0 bytes
        // give 24 + 16 + 4 + 18 + 8 = 70.
        uint64_t size = FFS_HEADER_SIZE + uint64_t{8} * count + 4;
        for (const Packed& p : packed) size += 8 + p.stored.size();
        // Kept below 2^32 so that the size, its complement and every offset fit in 32 bits.
        if (size > 0xFFFFFFF0u) {
            *error = "container larger than 32-bit offsets allow";
            return 0;
        }
        out->clear();
        out->reserve(static_cast<size_t>(size));
        out->append("FFS!", 4);
        Append32(out, count);
        Append32(out, ~count);
        Append32(out, static_cast<uint32_t>(size));
        Append32(out, ~static_cast<uint32_t>(size));
        // Builds always set the sequential flag; exactCase alone decides upper-casing.
        Append32(out, FFS_FLAG_SEQUENTIAL | (upper ? uint32_t{FFS_FLAG_UPPER} : 0u));
        // Offsets assume the container starts at host offset 0, and FfsPack_Rebase moves them if
        // it is placed elsewhere; with 2 members the first record starts at 40.
        uint32_t offset = FFS_HEADER_SIZE + 8 * count;
        for (const Packed& p : packed) {
            Append32(out, p.id);
            Append32(out, offset);
            offset += 8 + static_cast<uint32_t>(p.stored.size());
        }
        for (const Packed& p : packed) {
            Append32(out, p.id);
            Append32(out, static_cast<uint32_t>(p.stored.size()));
            out->append(p.stored);
        }
        // The checksum covers every byte written so far, which is everything except itself.
        Append32(out, Crc32_Compute(out->data(), out->size()));
        return 1;
    } catch (...) {
        *error = "out of memory";
        return 0;
    }
}

// Adds newBase - oldBase to every table offset and recomputes the checksum; a container built at 0
// and appended after 4096 host bytes turns offset 40 into 4136. The string must be exactly as long
// as its header says.
int FfsPack_Rebase(std::string* container, int64_t oldBase, int64_t newBase, std::string* error) noexcept {
    CORE_CHECK_POINTER(container);
    std::string& c = *container;
    if (c.size() < FFS_HEADER_SIZE + 4 || std::memcmp(c.data(), "FFS!", 4) != 0) {
        *error = "not a container";
        return 0;
    }
    const uint32_t count = Load32(&c[4]);
    const uint32_t size = Load32(&c[12]);
    // The table must fit before the checksum, and the sum is computed in 64 bits so a huge count
    // cannot wrap.
    if (size != c.size() || uint64_t{FFS_HEADER_SIZE} + uint64_t{8} * count + 4 > size) {
        *error = "container size does not match its header";
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        char* entry = &c[FFS_HEADER_SIZE + 8 * i + 4];
        const int64_t moved = int64_t{Load32(entry)} - oldBase + newBase;
        // Each moved offset must still be a valid unsigned 32-bit value.
        if (moved < 0 || moved > int64_t{0xFFFFFFFF}) {
            *error = "offsets do not fit 32 bits at the new place";
            return 0;
        }
        Store32(entry, static_cast<uint32_t>(moved));
    }
    // The checksum depends on the offsets, so it is recomputed over the first size - 4 bytes.
    Store32(&c[size - 4], Crc32_Compute(c.data(), size - 4));
    return 1;
}

// Only identifiers present in the table get a name, and the first name found for an identifier
// wins; indexed reports whether the index member was found.
int FfsPack_ReadNames(Ffs* ffs, std::map<uint32_t, std::string>* names, bool* indexed) noexcept {
    CORE_CHECK_POINTER(names);
    try {
        names->clear();
        *indexed = false;
        std::set<uint32_t> ids;
        const int count = Ffs_GetCount(ffs);
        FfsEntry entry;
        for (int i = 0; i < count; ++i) {
            // Entries that fail their bounds check are left out, so their identifiers never
            // receive a name.
            if (Ffs_GetEntry(ffs, i, &entry)) ids.insert(entry.id);
        }
        // Reads a named member only when its identifier is in the table; returns false on any
        // failure.
        const auto member = [&](const char* name, std::string* data) {
            uint32_t id, size;
            if (!Ffs_MemberId(ffs, name, &id) || !ids.count(id) || !Ffs_MemberSizeById(ffs, id, &size)) return false;
            data->assign(size, '\0');
            return Ffs_ReadMemberById(ffs, id, data->data(), size) != 0;
        };
        const auto consider = [&](const std::string& name) {
            uint32_t id;
            // Names too long for Ffs_NameId, or holding NUL, are ignored rather than failing the
            // whole listing.
            if (name.empty() || name.size() >= FILE_PATH_ROOM || name.find('\0') != std::string::npos) return;
            if (Ffs_MemberId(ffs, name.c_str(), &id) && ids.count(id) && !names->count(id)) names->emplace(id, name);
        };
        std::string text;
        if (member(FFSPACK_INDEX_NAME, &text)) {
            *indexed = true;
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                consider(text.substr(start, end - start));
                start = end + 1;
            }
            return 1;
        }
        // No index: settings.xml names the skin's files in attributes and texts.
        consider("settings.xml");
        if (member("settings.xml", &text)) {
            // Splits the text at quotes, angle brackets, '=' and whitespace, and every token that
            // hashes to a present identifier becomes that member's name; the attribute
            // src="img\a.png" yields the token img\a.png.
            const char* separators = "\"'<>= \t\r\n";
            size_t start = 0;
            while (start < text.size()) {
                const size_t end = std::min(text.find_first_of(separators, start), text.size());
                if (end > start) consider(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Turns a member name into a relative '/' path, refusing empty, '.' or '..' elements and control
// characters; skin\img\a.png becomes skin/img/a.png, while a//b or /a is refused for its empty
// element.
int FfsPack_SafePath(const std::string& name, std::string* path) noexcept {
    CORE_CHECK_POINTER(path);
    path->clear();
    if (name.empty()) return 0;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(name.find_first_of("\\/", start), name.size());
        const std::string element = name.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") return 0;
        for (unsigned char c : element) {
            if (IsControl(c)) return 0;
        }
        if (!path->empty()) *path += '/';
        *path += element;
        if (end == name.size()) break;
        start = end + 1;
    }
    return 1;
}

// Problems with one member are recorded in result and that member is skipped; the return is 1 only
// when nothing was refused.
int FfsPack_Extract(Ffs* ffs, const char* folder, FfsExtractResult* result) noexcept {
    CORE_CHECK_POINTER(folder);
    CORE_CHECK_POINTER(result);
    try {
        std::map<uint32_t, std::string> names;
        bool indexed = false;
        if (!FfsPack_ReadNames(ffs, &names, &indexed)) return 0;
        uint32_t indexId = 0;
        Ffs_MemberId(ffs, FFSPACK_INDEX_NAME, &indexId);
        Folder* target = nullptr;
        if (!Folder_Create(&target, folder) || !Folder_Open(target, 1)) {
            if (target) Folder_Delete(&target);
            result->lines.push_back(std::string("cannot create folder ") + folder);
            ++result->refused;
            return 0;
        }
        File* file = nullptr;
        File_Create(&file);
        File_SetAttempts(file, 1);
        const int count = Ffs_GetCount(ffs);
        for (int i = 0; i < count; ++i) {
            FfsEntry entry;
            if (!Ffs_GetEntry(ffs, i, &entry)) {
                result->lines.push_back("member " + std::to_string(i) + " lies outside the container");
                ++result->refused;
                continue;
            }
            // The index member only carries names, so it is not extracted when it was found.
            if (indexed && entry.id == indexId) continue;
            std::string name;
            if (auto it = names.find(entry.id); it != names.end()) {
                name = it->second;
            } else {
                char hex[16];
                // A member without a recovered name is written under its identifier in hex, with
                // .bin appended.
                Text_Format(hex, sizeof hex, "%.8X.bin", entry.id);
                name = hex;
            }
            std::string path;
            if (!FfsPack_SafePath(name, &path)) {
                std::string shown;
                for (char c : name) shown += IsControl(static_cast<unsigned char>(c)) ? '?' : c;
                result->lines.push_back("unsafe name refused: " + shown);
                ++result->refused;
                continue;
            }
            // Anything already at the path, or any stat error other than ENOENT, refuses the
            // member, so no existing file is replaced.
            if (File_StatIn(file, target, path.c_str()) || File_GetError(file) != ENOENT) {
                result->lines.push_back(File_GetError(file) == EXDEV || File_GetError(file) == 0
                                            ? "not replaced or outside the folder: " + path
                                            : "cannot check " + path);
                ++result->refused;
                continue;
            }
            uint32_t size = 0;
            std::string data;
            if (!Ffs_MemberSizeById(ffs, entry.id, &size)) {
                result->lines.push_back("cannot read member " + path);
                ++result->refused;
                continue;
            }
            data.assign(size, '\0');
            if (!Ffs_ReadMemberById(ffs, entry.id, data.data(), size)) {
                result->lines.push_back("cannot read member " + path);
                ++result->refused;
                continue;
            }
            // Written under a temporary name, then renamed without replacing anything.
            const std::string temporary = path + ".ffs-part";
            // The temporary name must not exist either, and a failed write, close or rename erases
            // the temporary file.
            int written = 0;
            if (!File_StatIn(file, target, temporary.c_str()) && File_GetError(file) == ENOENT &&
                File_OpenIn(file, target, temporary.c_str(), FILE_WRITE)) {
                int n = 0;
                written = File_Write(file, data.data(), static_cast<int>(data.size()), &n);
                // A failed close also counts as a failed write.
                written = File_Close(file) && written;
                if (written) {
                    written = File_RenameIn(file, target, temporary.c_str(), path.c_str());
                }
                if (!written) File_EraseIn(file, target, temporary.c_str());
            }
            if (!written) {
                result->lines.push_back("cannot write " + path);
                ++result->refused;
                continue;
            }
            ++result->written;
        }
        File_Delete(&file);
        Folder_Delete(&target);
        return result->refused == 0;
    } catch (...) {
        return 0;
    }
}
