// Metafile bytes from outside, loaded and placed under a save folder: whatever the names in
// it, every file's full name lies inside the folder (no ".." element, nothing absolute, no
// control byte) and padding never becomes a name on disk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "content/content.h"
#include "content/filelist.h"
#include "runtime/core.h"

namespace {

void Quiet(int, int, const char*) {}

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr const char* kFolder = "/save/folder/";

bool Inside(const std::string& name) {
    if (name.compare(0, std::strlen(kFolder), kFolder) != 0 || name.size() == std::strlen(kFolder)) return false;
    size_t start = std::strlen(kFolder);
    for (size_t i = start; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/') {
            if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == '\\') return false;
            continue;
        }
        const std::string element = name.substr(start, i - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Content* content = [] {
        Print_SetCallback(Quiet);
        Content* created = nullptr;
        Content_Create(&created);
        return created;
    }();
    if (!Content_LoadBuffer(content, data, static_cast<int64_t>(size), "fuzz.torrent")) return 0;
    const std::string place = std::string(kFolder) + Content_GetName(content);
    const int placed = Content_IsMultiFile(content) ? Content_SetDirectory(content, place.c_str())
                                                    : Content_SetFileName(content, place.c_str());
    if (!placed || !Content_ApplyLocation(content)) return 0;
    FileList* files = Content_GetFileList(content);
    char name[FILELIST_NAME_ROOM];
    for (FileListMember* m = FileList_GetFirst(files); m; m = FileList_GetNext(files, m)) {
        if (FileList_IsMemberPad(m)) continue;
        Check(FileList_GetFullName(files, m, name, sizeof name) == 1);
        Check(Inside(name));
    }
    return 0;
}
