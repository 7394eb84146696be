// URLs from outside: a base URL and a reference (a redirect's Location, a device's control
// URL), given as one input split at the first NUL or newline. Both go through splitting,
// normalising, the HTTP client's URL keeping and every resolver, with output buffers whose
// rooms are guarded, and the results are checked for what must always hold:
// - every output is zero-terminated within its room and nothing is written past it;
// - normalising never lengthens a URL and a second pass changes nothing;
// - an absolute URL that resolution produced splits again and carries no user-info;
// - a request target or request-line escape holds no blank, control or non-ASCII byte;
// - a URL kept by the HTTP client splits with a host and without user-info.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/url.h"
#include "net/webget.h"
#include "runtime/core.h"

namespace {

#define CHECK(condition)                   \
    do {                                   \
        if (!(condition)) __builtin_trap(); \
    } while (0)

// An output buffer with a room and guard bytes behind it.
class Guarded {
public:
    explicit Guarded(int room) : room_(room), bytes_(static_cast<size_t>(room) + kGuard, kFill) {}
    char* data() { return bytes_.data(); }
    int room() const { return room_; }
    // Zero-terminated within the room, nothing written behind it.
    std::string Checked() const {
        for (size_t i = static_cast<size_t>(room_); i < bytes_.size(); ++i) CHECK(bytes_[i] == kFill);
        if (room_ == 0) return std::string();
        const void* zero = std::memchr(bytes_.data(), 0, static_cast<size_t>(room_));
        CHECK(zero != nullptr);
        return std::string(bytes_.data());
    }

private:
    static constexpr size_t kGuard = 32;
    static constexpr char kFill = static_cast<char>(0xA5);
    int room_;
    std::vector<char> bytes_;
};

bool HasControl(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Nothing a request line cannot carry as it is.
void CheckRequestSafe(const std::string& text) {
    for (unsigned char c : text) CHECK(c > 0x20 && c < 0x7F);
}

bool IsHierarchical(const std::string& url) {
    const size_t sep = url.find("://");
    return sep != std::string::npos && sep > 0 && sep <= 10 && url.find_first_of("/?#") > sep;
}

void CheckSplit(const char* text) {
    UrlParts parts;
    if (Url_Split(text, &parts)) {
        CHECK(parts.port >= 0 && parts.port <= 65535);
        CHECK(std::memchr(parts.host, 0, sizeof parts.host) && std::memchr(parts.path, 0, sizeof parts.path));
        CHECK(std::memchr(parts.query, 0, sizeof parts.query) && std::memchr(parts.file, 0, sizeof parts.file));
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(parts.host); *p; ++p)
            CHECK(*p != '@' && *p != '/' && *p > 0x20 && *p != 0x7F);
    }
    // The system's shape, with rooms smaller than most parts.
    Guarded scheme(4), host(6), path(5), file(3), user(2), password(1);
    int port = -1;
    Socket_ParseUrl(text, scheme.data(), scheme.room(), host.data(), host.room(), &port, path.data(), path.room(),
                    file.data(), file.room(), user.data(), user.room(), password.data(), password.room());
    scheme.Checked(), host.Checked(), path.Checked(), file.Checked(), user.Checked(), password.Checked();
    CHECK(port >= 0 && port <= 65535);
}

void CheckNormalize(const char* text) {
    std::string copy(text);
    std::vector<char> once(copy.begin(), copy.end());
    once.push_back(0);
    Url_Normalize(once.data());
    const std::string first(once.data());
    CHECK(first.size() <= copy.size());
    Url_Normalize(once.data());
    CHECK(first == once.data());
}

// A URL that resolution produced.
void CheckResolved(const std::string& out) {
    CHECK(!HasControl(out));
    if (!IsHierarchical(out)) return;
    UrlParts parts;
    CHECK(Url_Split(out.c_str(), &parts));
    CHECK(!parts.hasUserInfo);
    Guarded target(3 * URL_ROOM + 16);
    if (Url_GetRequestTarget(out.c_str(), target.data(), target.room())) {
        const std::string t = target.Checked();
        CHECK(!t.empty() && t[0] == '/');
        CheckRequestSafe(t);
    }
}

// Resolution with a room that fits and one that may not: the small one succeeds only with
// the same text.
void CheckResolve(const char* base, const char* reference, int smallRoom) {
    Guarded out(URL_ROOM);
    const int ok = Url_ResolveReference(base, reference, out.data(), out.room());
    const std::string resolved = out.Checked();
    if (!ok) {
        CHECK(resolved.empty());
        return;
    }
    CheckResolved(resolved);
    Guarded small(smallRoom);
    if (Url_ResolveReference(base, reference, small.data(), small.room())) {
        CHECK(small.Checked() == resolved);
    } else {
        small.Checked();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WebGet* webget = [] {
        WebGet* w = nullptr;
        WebGet_Create(&w);
        return w;
    }();
    static Url* resolver = [] {
        Url* u = nullptr;
        Url_Create(&u);
        return u;
    }();
    if (size > 3 * URL_ROOM) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find_first_of(std::string("\0\n", 2));
    if (cut == std::string::npos) cut = input.size();
    // The texts end at the first zero, as a C string would.
    const std::string base = std::string(input.substr(0, cut).c_str());
    const std::string reference = cut < input.size() ? std::string(input.substr(cut + 1).c_str()) : std::string();
    const int smallRoom = size > 0 ? 1 + data[size - 1] % 64 : 1;

    for (const std::string* text : {&base, &reference}) {
        CheckSplit(text->c_str());
        CheckNormalize(text->c_str());
        Guarded escaped(smallRoom * 4);
        if (Url_EscapeForRequest(text->c_str(), escaped.data(), escaped.room())) CheckRequestSafe(escaped.Checked());
        else escaped.Checked();
        Guarded target(smallRoom * 4);
        if (Url_GetRequestTarget(text->c_str(), target.data(), target.room())) CheckRequestSafe(target.Checked());
        else target.Checked();
        Guarded spaces(smallRoom * 2), encoded(smallRoom * 3), decoded(smallRoom);
        if (Url_EscapeSpaces(text->c_str(), spaces.data(), spaces.room()))
            CHECK(spaces.Checked().find(' ') == std::string::npos);
        else
            spaces.Checked();
        Url_EncodeBytes(text->data(), static_cast<int>(text->size()), encoded.data(), encoded.room());
        for (unsigned char c : encoded.Checked()) CHECK(c > 0x20 && c < 0x7F);
        Url_Decode(text->c_str(), decoded.data(), decoded.room());
        decoded.Checked();
        std::vector<char> copy(text->begin(), text->end());
        copy.push_back(0);
        Url_DropUserInfo(copy.data());
        CHECK(std::strlen(copy.data()) <= text->size());
        UrlParts parts;
        if (Url_Split(copy.data(), &parts)) CHECK(!parts.hasUserInfo);
    }

    // The resolvers: plain, the device resolver and the HTTP client's redirects.
    CheckResolve(base.c_str(), reference.c_str(), smallRoom);
    if (Url_SetBase(resolver, base.c_str())) {
        Guarded directory(URL_ROOM);
        Url_GetBase(resolver, directory.data(), directory.room());
        CHECK(!directory.Checked().empty());
        Guarded out(smallRoom * 8);
        if (Url_Resolve(resolver, reference.c_str(), out.data(), out.room())) CheckResolved(out.Checked());
        else CHECK(out.Checked().empty());
    }
    Guarded kept(URL_ROOM);
    UrlParts parts;
    if (Url_PrepareHttp(base.c_str(), kept.data(), kept.room(), &parts)) {
        const std::string url = kept.Checked();
        CHECK(parts.host[0] && !parts.hasUserInfo);
        UrlParts again;
        CHECK(Url_Split(url.c_str(), &again) && !again.hasUserInfo);
        Guarded directory(URL_ROOM), document(URL_ROOM);
        CHECK(Url_GetDirectory(url.c_str(), directory.data(), directory.room(), document.data(), document.room()));
        const std::string d = directory.Checked();
        CHECK(!d.empty() && d.back() == '/');
        document.Checked();
    } else {
        kept.Checked();
    }
    WebGet_SetUrl(webget, base.c_str());
    Guarded current(WEBGET_URL_ROOM);
    WebGet_GetUrl(webget, current.data(), current.room());
    current.Checked();
    Guarded location(WEBGET_URL_ROOM);
    std::strncpy(location.data(), reference.c_str(), WEBGET_URL_ROOM - 1);
    location.data()[WEBGET_URL_ROOM - 1] = 0;
    if (WebGet_ResolveLocation(webget, location.data(), location.room())) CheckResolved(location.Checked());
    else location.Checked();
    return 0;
}
