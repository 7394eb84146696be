// Host files with a data container, from outside: open (with and without the checksum),
// list the names, read every member through the table and by name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "skin/comp2.h"
#include "skin/ffscntnr.h"
#include "skin/ffspack.h"

namespace {

// One scratch host file per process, removed when it ends.
struct Scratch {
    std::string path;
    Scratch() {
        char pattern[] = "/tmp/fuzz-ffs-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) std::abort();
        close(fd);
        path = pattern;
    }
    ~Scratch() { unlink(path.c_str()); }
};

std::string HostPath() {
    static Scratch scratch;
    return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string path = HostPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    Ffs* ffs = nullptr;
    Ffs_Create(&ffs);
    if (Ffs_Open(ffs, path.c_str(), data[0] >> 1, data[0] & 1)) {
        Ffs_RegisterCodec(ffs, COMP2_NAME, COMP2_VERSION, Comp2_Codec());
        std::map<uint32_t, std::string> names;
        bool indexed = false;
        FfsPack_ReadNames(ffs, &names, &indexed);
        for (int i = 0; i < Ffs_GetCount(ffs); ++i) {
            FfsEntry e;
            uint32_t length = 0;
            if (!Ffs_GetEntry(ffs, i, &e) || !Ffs_MemberSizeById(ffs, e.id, &length)) continue;
            std::vector<uint8_t> buffer(length);
            Ffs_ReadMemberById(ffs, e.id, buffer.data(), length);
            // The stored length as the size: the raw path with whatever the data is.
            std::vector<uint8_t> raw(e.storedLength);
            Ffs_ReadMemberById(ffs, e.id, raw.data(), e.storedLength);
        }
        for (const auto& [id, name] : names) {
            uint32_t length = 0;
            if (!Ffs_MemberSize(ffs, name.c_str(), &length)) continue;
            std::vector<uint8_t> buffer(length);
            Ffs_ReadMember(ffs, name.c_str(), buffer.data(), length);
        }
    }
    Ffs_Delete(&ffs);
    return 0;
}
