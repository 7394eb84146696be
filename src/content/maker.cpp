/*
 * Builds a bencoded torrent metafile from one file or one folder. Maker_Build names the torrent
 * after the source and lstat's it. For a folder, Walk collects the regular files through directory
 * descriptors without following links, and the list is sorted by path. Maker_Build then picks a
 * piece length, and HashFiles reads the files back in that order to digest each piece. Last, the
 * dictionaries are assembled through the MetaFile calls and encoded. HashFiles trusts the lengths
 * Walk recorded, so a file that changes between the two steps fails the build.
 */
#include "content/maker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bencode/metafile.h"
#include "runtime/sha1.h"

extern const char MakerClass[] = "maker";

namespace {

const char* const kCoreSource = MakerClass;

// One file of the torrent. For a single-file source, path and elements stay empty and only the
// length is used.
struct Entry {
    std::string path;                    // below the source, elements joined by '/'
    std::vector<std::string> elements;
    int64_t length = 0;
};

std::string ErrorText(int error) { return std::strerror(error); }

// Collects the regular files below the open folder `fd`. false with the reason.
bool Walk(int fd, const std::string& prefix, std::vector<std::string>& elements, int depth, std::vector<Entry>* out,
          int* skipped, std::string* error) {
    // The source folder is depth 0, so folders up to MAKER_MAX_DEPTH levels below it are accepted
    // and the next level is refused.
    if (depth > MAKER_MAX_DEPTH) {
        *error = "folders nested deeper than " + std::to_string(MAKER_MAX_DEPTH) + " levels at " + prefix;
        return false;
    }
    // On success the DIR owns fd, and closedir below closes it; on failure fd is closed here, so
    // every path releases it.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        *error = "cannot list " + prefix + ": " + ErrorText(errno);
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; errno is cleared first so only a real
    // error leaves it nonzero.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    const int listError = errno;
    bool ok = listError == 0;
    if (!ok) *error = "cannot list " + prefix + ": " + ErrorText(listError);
    for (size_t i = 0; ok && i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string shown = prefix + "/" + name;
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so it falls to the skipped branch instead
        // of being followed.
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = "cannot read " + shown + ": " + ErrorText(errno);
            ok = false;
            break;
        }
        // elements is one shared stack: pushed here and popped after the branch, even on failure,
        // so each entry and each recursive call sees the path from the source down.
        elements.push_back(name);
        if (S_ISREG(st.st_mode)) {
            Entry e;
            e.elements = elements;
            // For example, elements {"a", "b.txt"} give the path "a/b.txt".
            for (size_t k = 0; k < elements.size(); ++k) e.path += (k ? "/" : "") + elements[k];
            e.length = st.st_size;
            out->push_back(std::move(e));
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the name became a link after fstatat.
            const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                *error = "cannot open " + shown + ": " + ErrorText(errno);
                ok = false;
            } else {
                // The child descriptor is handed over; the recursive Walk closes it on every path.
                ok = Walk(child, shown, elements, depth + 1, out, skipped, error);
            }
        } else {
            ++*skipped;
        }
        elements.pop_back();
    }
    closedir(dir);
    return ok;
}

// Trailing slashes are dropped but a lone "/" is kept: "dir/sub/" gives "sub", and "/" stays "/",
// which Maker_Build refuses.
std::string BaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the files in order into pieces and appends each piece's digest to `hashes`.
bool HashFiles(const std::string& source, bool single, const std::vector<Entry>& files, int64_t pieceLength,
               int pieces, MakerProgress progress, void* user, std::string* hashes, std::string* error) {
    // One piece-sized buffer. fill carries over from one file to the next, so a piece can span
    // file boundaries as the byte space requires.
    std::vector<uint8_t> piece(static_cast<size_t>(pieceLength));
    size_t fill = 0;
    int done = 0;
    hashes->reserve(static_cast<size_t>(pieces) * SHA1_DIGEST_SIZE);
    // Digests only the fill bytes, so the last piece may be shorter than the piece length.
    const auto finishPiece = [&] {
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(piece.data(), fill, digest);
        hashes->append(reinterpret_cast<const char*>(digest), sizeof digest);
        fill = 0;
        ++done;
        if (progress) progress(user, done, pieces);
    };
    for (const Entry& e : files) {
        const std::string path = single ? source : source + "/" + e.path;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + ErrorText(errno);
            return false;
        }
        int64_t left = e.length;
        while (left > 0) {
            // Bounded by both the file's remaining bytes and the room left in the piece. With a
            // piece length of 32768, fill 30000 and left 10000, want is 2768.
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size() - fill)));
            const ssize_t n = read(fd, piece.data() + fill, want);
            if (n < 0 && errno == EINTR) continue;
            // n == 0 is end of file before the recorded length, so the file shrank. Bytes past the
            // recorded length are never read, so growth goes unnoticed.
            if (n <= 0) {
                *error = n < 0 ? "cannot read " + path + ": " + ErrorText(errno)
                               : path + " became shorter while it was hashed";
                close(fd);
                return false;
            }
            fill += static_cast<size_t>(n);
            left -= n;
            if (fill == piece.size()) finishPiece();
        }
        close(fd);
    }
    // The remainder after the last file becomes the final, short piece.
    if (fill > 0) finishPiece();
    return true;
}

}  // namespace

// For 100 MiB, 32 KiB × 2048 = 64 MiB is too small, so the length doubles to 64 KiB (128 MiB
// covers it). The 16 MiB cap lets larger contents exceed 2048 pieces.
int64_t Maker_ChoosePieceLength(int64_t totalLength) noexcept {
    int64_t length = 32 << 10;
    while (length < (16 << 20) && totalLength > length * 2048) length *= 2;
    return length;
}

int Maker_ParsePieceLength(const char* text, int64_t* bytes) noexcept {
    if (!text || !bytes || !*text) return 0;
    int64_t value = 0;
    const char* p = text;
    // The bound inside the loop keeps value at most 64 MiB before any suffix multiplies it, so the
    // product fits in 64 bits.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > MAKER_MAX_PIECE_LENGTH) return 0;
    }
    if (p == text) return 0;
    if ((*p == 'K' || *p == 'k') && p[1] == 0) {
        value *= 1024;
    } else if ((*p == 'M' || *p == 'm') && p[1] == 0) {
        value *= 1024 * 1024;
    } else if (*p != 0) {
        return 0;
    }
    // value & (value - 1) is zero only for powers of two. For example, "256K" gives 262144, which
    // is accepted.
    if (value < MAKER_MIN_PIECE_LENGTH || value > MAKER_MAX_PIECE_LENGTH || (value & (value - 1)) != 0) return 0;
    *bytes = value;
    return 1;
}

int Maker_Build(const MakerOptions& o, MakerProgress progress, void* user, MakerResult* result,
                std::string* error) noexcept {
    CORE_CHECK_POINTER(result);
    CORE_CHECK_POINTER(error);
    *result = MakerResult{};
    const std::string name = BaseName(o.source);
    if (name.empty() || name == "/" || name == "." || name == "..") {
        *error = "cannot name the torrent after " + o.source + ": give the file or folder by its own name";
        return 0;
    }
    struct stat st {};
    if (lstat(o.source.c_str(), &st) != 0) {
        *error = "cannot read " + o.source + ": " + ErrorText(errno);
        return 0;
    }
    // lstat reports a link as a link, so a linked source is neither a file nor a folder and is
    // refused.
    const bool single = S_ISREG(st.st_mode);
    std::vector<Entry> files;
    if (single) {
        Entry e;
        e.length = st.st_size;
        files.push_back(e);
    } else if (S_ISDIR(st.st_mode)) {
        const int fd = open(o.source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + o.source + ": " + ErrorText(errno);
            return 0;
        }
        std::vector<std::string> elements;
        if (!Walk(fd, o.source, elements, 0, &files, &result->skipped, error)) return 0;
        // std::string compares as unsigned bytes, giving the byte order of paths.
        std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    } else {
        *error = o.source + " is neither a regular file nor a folder";
        return 0;
    }
    int64_t total = 0;
    for (const Entry& e : files) total += e.length;
    // Refusing an empty content also keeps pieceCount at least 1.
    if (total == 0) {
        *error = "nothing to share: " + o.source + " holds no data";
        return 0;
    }
    // A given piece length is taken as it is, without the checks of Maker_ParsePieceLength.
    const int64_t pieceLength = o.pieceLength > 0 ? o.pieceLength : Maker_ChoosePieceLength(total);
    // Rounds up: a total of 100000 with 32768-byte pieces gives 4 pieces.
    const int64_t pieceCount = (total + pieceLength - 1) / pieceLength;
    // The piece hashes are one string of the metafile, whose loader takes at most 64 MiB.
    if (pieceCount * SHA1_DIGEST_SIZE > METAFILE_MAX_BYTES / 2) {
        *error = "too many pieces (" + std::to_string(pieceCount) + "): choose a larger piece length";
        return 0;
    }
    std::string hashes;
    if (!HashFiles(o.source, single, files, pieceLength, static_cast<int>(pieceCount), progress, user, &hashes, error)) {
        return 0;
    }

    MetaFile* meta = nullptr;
    MetaFile_Create(&meta);
    MetaMember* root = nullptr;
    // Each key string is followed by its value. Keys go in ascending byte order in every
    // dictionary, the order bencode requires, so a new key must be added in its place.
    MetaFile_AddDictionary(meta, nullptr, nullptr, &root);
    const auto text = [&](MetaMember* parent, const std::string& value) {
        MetaFile_AddString(meta, parent, nullptr, value.data(), static_cast<int>(value.size()), nullptr);
    };
    if (!o.trackers.empty()) {
        text(root, "announce");
        text(root, o.trackers.front());
    }
    // Every tracker, the first included, gets a tier of its own.
    if (o.trackers.size() > 1) {
        text(root, "announce-list");
        MetaMember* tiers = nullptr;
        MetaFile_AddList(meta, root, nullptr, &tiers);
        for (const std::string& url : o.trackers) {
            MetaMember* tier = nullptr;
            MetaFile_AddList(meta, tiers, nullptr, &tier);
            text(tier, url);
        }
    }
    if (!o.comment.empty()) {
        text(root, "comment");
        text(root, o.comment);
    }
    if (!o.createdBy.empty()) {
        text(root, "created by");
        text(root, o.createdBy);
    }
    if (o.creationDate > 0) {
        text(root, "creation date");
        MetaFile_AddInteger(meta, root, nullptr, o.creationDate, nullptr);
    }
    text(root, "info");
    MetaMember* info = nullptr;
    MetaFile_AddDictionary(meta, root, nullptr, &info);
    if (single) {
        text(info, "length");
        MetaFile_AddInteger(meta, info, nullptr, total, nullptr);
    } else {
        text(info, "files");
        MetaMember* list = nullptr;
        MetaFile_AddList(meta, info, nullptr, &list);
        for (const Entry& e : files) {
            MetaMember* file = nullptr;
            MetaFile_AddDictionary(meta, list, nullptr, &file);
            text(file, "length");
            MetaFile_AddInteger(meta, file, nullptr, e.length, nullptr);
            text(file, "path");
            MetaMember* path = nullptr;
            MetaFile_AddList(meta, file, nullptr, &path);
            for (const std::string& element : e.elements) text(path, element);
        }
    }
    text(info, "name");
    text(info, name);
    text(info, "piece length");
    MetaFile_AddInteger(meta, info, nullptr, pieceLength, nullptr);
    text(info, "pieces");
    text(info, hashes);
    if (o.isPrivate) {
        text(info, "private");
        MetaFile_AddInteger(meta, info, nullptr, 1, nullptr);
    }
    if (!o.webSeeds.empty()) {
        text(root, "url-list");
        MetaMember* urls = nullptr;
        MetaFile_AddList(meta, root, nullptr, &urls);
        for (const std::string& url : o.webSeeds) text(urls, url);
    }
    // An estimate of the encoded size: the hashes plus generous room per string, file and element.
    // An encode that does not fit is reported as too large.
    size_t room = hashes.size() + 4096 + o.comment.size();
    for (const std::string& url : o.trackers) room += 2 * url.size() + 16;
    for (const std::string& url : o.webSeeds) room += url.size() + 16;
    for (const Entry& e : files) room += e.path.size() + 16 * e.elements.size() + 64;
    result->metafile.resize(room);
    int length = 0;
    // room is compared with the limit before it is narrowed to int.
    const int encoded = room < static_cast<size_t>(METAFILE_MAX_BYTES) &&
                        MetaFile_Encode(meta, result->metafile.data(), static_cast<int>(room), &length);
    MetaFile_Delete(&meta);
    if (!encoded) {
        *error = "the metafile would be larger than " + std::to_string(METAFILE_MAX_BYTES >> 20) + " MiB";
        result->metafile.clear();
        return 0;
    }
    // Trims the buffer to the bytes actually encoded.
    result->metafile.resize(static_cast<size_t>(length));
    result->totalLength = total;
    result->pieceLength = pieceLength;
    result->pieces = static_cast<int>(pieceCount);
    result->files = static_cast<int>(files.size());
    return 1;
}
