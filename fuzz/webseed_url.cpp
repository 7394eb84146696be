// Request URLs of web seeds from metafile text: a base URL, the torrent name and a file path,
// given as one input split at NUL bytes. For both kinds of source, single and multi-file, the
// result must end within its room, be empty when it did not fit, start with the base, and
// carry no blank, control or non-ASCII byte in what was appended (every path element is
// percent-encoded).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "content/urllist.h"
#include "websource/webpeer.h"

namespace {

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(3);
    size_t part = 0;
    for (size_t i = 0; i < size && part < 3; ++i) {
        if (data[i] == 0) ++part;
        else if (part < 3) parts[part] += static_cast<char>(data[i]);
    }
    const std::string& base = parts[0];
    const std::string& name = parts[1];
    const std::string& path = parts[2];
    for (int room : {16, 64, 512, WEBPEER_URL_ROOM}) {
        for (int kind : {URLLIST_KIND_RELIABLE, URLLIST_KIND_WEBSEED}) {
            for (int multi : {0, 1}) {
                std::vector<char> out(static_cast<size_t>(room) + 8, '\x7f');
                const int ok = WebPeer_BuildUrl(base.c_str(), kind, multi, name.c_str(), path.c_str(), "", out.data(), room);
                for (int i = room; i < room + 8; ++i) CHECK(out[static_cast<size_t>(i)] == '\x7f');
                const size_t length = strnlen(out.data(), static_cast<size_t>(room));
                CHECK(length < static_cast<size_t>(room));
                if (!ok) {
                    CHECK(length == 0);
                    continue;
                }
                CHECK(std::strncmp(out.data(), base.c_str(), base.size()) == 0);
                for (size_t i = base.size(); i < length; ++i) {
                    const unsigned char c = static_cast<unsigned char>(out[i]);
                    CHECK(c > 0x20 && c < 0x7f && c != '#' && c != '?');
                }
            }
        }
    }
    return 0;
}
