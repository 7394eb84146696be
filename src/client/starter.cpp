// The torrent starter: a transfer from a metafile location and the session's options.
#include "client/starter.h"

#include <atomic>
#include <cstring>

#include "content/content.h"
#include "content/filelist.h"
#include "content/scan.h"
#include "content/storage.h"
#include "net/webget.h"
#include "runtime/assoclist.h"
#include "runtime/text.h"
#include "runtime/xml.h"
#include "shaping/trafficshape.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"

// Builds a ready transfer in the Manager from a StarterOptions. A new member is added and client
// values go onto its peer set. The metafile is loaded from a path or fetched over HTTP(S), and a
// torrent whose info hash another member already carries is refused. The save path is then placed
// and prepared, and traffic shaping is set last. Any failure after the member exists closes and
// releases it again, records a code in the process-wide last error and leaves one line in the
// caller's error string. Starter_StopTransfer undoes a successful start.
static const char kCoreSource[] = "CLIENT\\trnthlpr";

namespace {

// Atomic so Starter_GetLastError can read it from another thread. Starter_StartTorrent resets it
// to none on entry, so it reflects only the latest start, and it stays none after a success.
std::atomic<int> gLastError{STARTER_ERROR_NONE};

// The user agent of metafile fetches: the engine's own.
constexpr const char* kUserAgent = "Torva Core/0.80";
// One attempt and this long in all: a clear error soon is worth more than retries against a
// server that trickles.
constexpr int kFetchDeadlineSeconds = 60;
// Where a settings file keeps its traffic shape section and the classes per metafile.
constexpr const char* kShapeSettings = "Application.TrafficShape";
constexpr const char* kShapeObjects = "Application.TrafficShape.Objects";

// Records the code for Starter_GetLastError and the line for the user, and always yields false so
// a caller can return it directly.
bool Fail(int code, std::string* error, const std::string& text) {
    gLastError = code;
    *error = text;
    return false;
}

// The peer-set and address-list values of a client session (the engine's own defaults suit a
// library; these suit a user's download).
void ApplyClientValues(Base* base, const StarterOptions& options) {
    // The options' peer cap and log switch go on the peer set; the connect timeout, connect
    // interval, have suppression and rate division are fixed for every client session.
    BitBase* peers = Base_GetBitBase(base);
    BitBase_SetMaxPeers(peers, options.maxPeers);
    BitBase_SetConnectTimeout(peers, 15);
    BitBase_SetConnectInterval(peers, 2);
    BitBase_SetHaveSuppression(peers, 1);
    BitBase_SetDivideRates(peers, 1);
    BitBase_SetPeerLog(peers, options.peerLog ? 1 : 0);
    Base_SetOrder(base, options.order);
    // The negated switches turn the option's "no" into the engine's "enabled" flag: noPeer true
    // gives 0, false gives 1; noReliable works the same way.
    Base_SetPeersEnabled(base, options.noPeer ? 0 : 1);
    Base_SetReliableEnabled(base, options.noReliable ? 0 : 1);
    Base_SetReliableStagger(base, options.reliableStagger ? 1 : 0);
}

// True when another member carries the same 20-byte info hash. The caller's own member is skipped,
// and so is any member whose content has no pieces yet. On a match, the walk's current member is
// released before the early return.
bool SameTorrentRunning(Manager* manager, ManagerMember* self, Content* content) {
    uint8_t hash[20], other[20];
    Content_GetInfoHash(content, hash, sizeof hash);
    ManagerMember* m = nullptr;
    for (int more = Manager_FirstBase(manager, &m); more; more = Manager_NextBase(manager, &m)) {
        if (m == self) continue;
        Content* c = Base_GetContent(Manager_GetMemberBase(m));
        if (Content_GetPieceCount(c) > 0 && Content_GetInfoHash(c, other, sizeof other) &&
            std::memcmp(hash, other, sizeof hash) == 0) {
            Manager_ReleaseBase(manager, &m);
            return true;
        }
    }
    return false;
}

}  // namespace

bool Starter_IsUrl(const std::string& location) noexcept {
    return Text_StartsWithNoCase(location.c_str(), "http://") || Text_StartsWithNoCase(location.c_str(), "https://");
}

// The body is capped at CONTENT_MAX_METAFILE_BYTES and loaded together with the file name the
// response gives. Only a failed fetch sets reason; when the bytes do not load, reason is left as
// it was, and Starter_LoadMetafile fills it from the content's error. The WebGet is deleted on
// every path.
bool Starter_FetchMetafile(Content* content, const std::string& url, std::string* reason) noexcept {
    WebGet* web = nullptr;
    WebGet_Create(&web);
    WebGet_SetHeader(web, "User-Agent", kUserAgent);
    WebGet_SetMaxAttempts(web, 1);
    WebGet_SetDeadline(web, kFetchDeadlineSeconds);
    bool ok = WebGet_Fetch(web, url.c_str(), CONTENT_MAX_METAFILE_BYTES) == 1;
    if (ok) {
        const char* body = nullptr;
        int64_t length = 0;
        WebGet_GetBody(web, &body, &length);
        char name[WEBGET_FILE_ROOM] = "";
        WebGet_GetFileName(web, name, sizeof name);
        ok = Content_LoadBuffer(content, body, length, name) == 1;
    } else {
        char text[WEBGET_ERROR_ROOM] = "";
        WebGet_GetErrorText(web, text, sizeof text);
        *reason = text[0] ? text : "the metafile could not be fetched";
    }
    WebGet_Delete(&web);
    return ok;
}

bool Starter_LoadMetafile(Content* content, const std::string& location, std::string* reason) noexcept {
    const bool url = Starter_IsUrl(location);
    // The source is recorded first: Content_Load reads the path from it, and
    // Starter_ConfigureShaping later reads it back to find the metafile's name.
    if (!Content_SetSource(content, url ? CONTENT_SOURCE_URL : CONTENT_SOURCE_FILE, location.c_str())) {
        *reason = "the location is too long";
        return false;
    }
    if (url ? Starter_FetchMetafile(content, location, reason) : Content_Load(content) == 1) return true;
    // A fetch failure has already given a reason; otherwise the content's own error is used, or a
    // generic line when that is empty. This relies on the caller passing an empty reason.
    if (reason->empty()) {
        char text[CONTENT_ERROR_ROOM];
        Content_GetError(content, text, sizeof text);
        *reason = text[0] ? text : "cannot load the metafile";
    }
    return false;
}

int Starter_StartTorrent(Manager* manager, const StarterOptions& options, StarterProgress progress, void* user,
                         ManagerMember** member, std::string* error) noexcept {
    CORE_CHECK_POINTER(member);
    CORE_CHECK_POINTER(error);
    *member = nullptr;
    gLastError = STARTER_ERROR_NONE;
    ManagerMember* m = nullptr;
    if (!Manager_AddBase(manager, &m)) return Fail(STARTER_ERROR_LOAD, error, "cannot create the transfer");
    Base* base = Manager_GetMemberBase(m);
    Content* content = Base_GetContent(base);
    ApplyClientValues(base, options);
    // Files stay under their partial name until every piece of them is verified.
    Storage_SetPartialExtension(Manager_GetStorage(manager), FILELIST_DEFAULT_PARTIAL);
    // Closes and releases the new member, records the error and yields 0, since Fail is always
    // false. Every failure after the member exists leaves through it, so no half-started member
    // stays in the Manager.
    const auto abandon = [&](int code, const std::string& text) {
        Manager_CloseBase(manager, m);
        Manager_ReleaseBase(manager, &m);
        return Fail(code, error, text) ? 1 : 0;
    };
    std::string reason;
    if (!Starter_LoadMetafile(content, options.metafile, &reason)) {
        return abandon(STARTER_ERROR_LOAD, options.metafile + ": " + reason);
    }
    // Checked only after the load, since the info hash comes from the metafile.
    if (SameTorrentRunning(manager, m, content)) {
        return abandon(STARTER_ERROR_DUPLICATE, "this torrent is already being downloaded");
    }
    // The path is the folder, a '/', then the torrent name, except that a multi-file torrent
    // without appendTopLevelDirectory keeps the bare folder. Example: an empty folder and a single
    // file "a.iso" give "./a.iso"; folder "/dl" and a multi-file torrent "Set" give "/dl/Set".
    std::string place = options.saveFolder.empty() ? "." : options.saveFolder;
    if (place.back() != '/') place += '/';
    if (Content_IsMultiFile(content)) {
        if (options.appendTopLevelDirectory) place += Content_GetName(content);
    } else {
        place += Content_GetName(content);
    }
    const bool placed = Content_IsMultiFile(content) ? Content_SetDirectory(content, place.c_str())
                                                     : Content_SetFileName(content, place.c_str());
    // The callback lives only through Content_Prepare, which checks the existing files. It is
    // cleared on both outcomes, so the caller's pointer is not kept past this call.
    if (progress) Content_SetProgressCallback(content, progress, user);
    if (!placed || !Content_Prepare(content, 1)) {
        char text[CONTENT_ERROR_ROOM];
        Content_GetError(content, text, sizeof text);
        Content_SetProgressCallback(content, nullptr, nullptr);
        return abandon(STARTER_ERROR_LOCATION, options.saveFolder + ": " + (text[0] ? text : "unusable save folder"));
    }
    Content_SetProgressCallback(content, nullptr, nullptr);
    char unreadable[CONTENT_ERROR_ROOM];
    // Preparing can succeed while some existing file cannot be read; that still refuses the start
    // as a location error.
    if (Content_GetReadError(content, unreadable, sizeof unreadable)) {
        return abandon(STARTER_ERROR_LOCATION, unreadable);
    }
    // reason is still empty here, because a successful load leaves it untouched, and shaping
    // writes it only on failure.
    if (!Starter_ConfigureShaping(base, options, &reason)) return abandon(STARTER_ERROR_RULES, reason);
    *member = m;
    return 1;
}

// With no rules file, a shaper is built only when either throttle is positive. With a rules file,
// the XML's traffic shape section configures the shaper. An object matching the metafile's name
// binds rule 1 to its peer class and rule 2 to each listed source URL with its rule; with no
// match, the default classes are bound.
int Starter_ConfigureShaping(Base* base, const StarterOptions& options, std::string* error) noexcept {
    CORE_CHECK_POINTER(error);
    // The classes the throttles build, also for rules that bind none for this metafile.
    const auto bindDefaultClasses = [base] {
        Base_SetRuleID(base, 1, "", TRAFFICSHAPE_CLASS_PEER);
        Base_SetRuleID(base, 2, "", TRAFFICSHAPE_CLASS_RELIABLE);
    };
    if (options.rulesFile.empty()) {
        if (options.upThrottle <= 0 && options.downThrottle <= 0) return 1;
        TrafficShape_SetLimits(Base_CreateShaper(base), options.upThrottle, options.downThrottle);
        bindDefaultClasses();
        return 1;
    }
    XmlDocument* doc = nullptr;
    Xml_Create(&doc);
    // Deletes the document on every exit and, on failure, prefixes the rules file's path to the
    // user's line; yields 1 or 0.
    const auto done = [&](bool ok, const std::string& text) {
        Xml_Delete(&doc);
        if (!ok) *error = options.rulesFile + ": " + text;
        return ok ? 1 : 0;
    };
    if (!Xml_LoadFile(doc, options.rulesFile.c_str())) return done(false, "not a readable XML file");
    TrafficShape* shaper = Base_CreateShaper(base);
    if (!TrafficShape_Configure(doc, shaper, kShapeSettings)) return done(false, "no TrafficShape section");
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Traffic shape rules successfully parsed");
    char source[CONTENT_PATH_ROOM] = "";
    char name[CONTENT_PATH_ROOM] = "";
    int type = 0;
    // The name is derived from the source recorded by Starter_LoadMetafile, whether that was a
    // path or a URL.
    Content_GetSource(Base_GetContent(base), &type, source, sizeof source);
    TrafficShape_MetafileName(source, name, sizeof name);
    char peerClass[TRAFFICSHAPE_CLASS_ROOM] = "";
    AssocList* sources = nullptr;
    AssocList_Create(&sources);
    // An empty name, or no object binding this name, falls back to the default classes.
    if (name[0] && TrafficShape_BindClasses(doc, kShapeObjects, name, peerClass, sizeof peerClass, sources)) {
        Base_SetRuleID(base, 1, "", peerClass);
        AssocEntry* entry = nullptr;
        for (int more = AssocList_First(sources, &entry); more; more = AssocList_Next(sources, &entry)) {
            char url[CONTENT_PATH_ROOM], rule[BASE_RULE_ROOM];
            AssocList_GetEntry(sources, entry, url, sizeof url, rule, sizeof rule);
            Base_SetRuleID(base, 2, url, rule);
        }
    } else {
        bindDefaultClasses();
    }
    AssocList_Delete(&sources);
    return done(true, "");
}

int Starter_GetLastError() noexcept { return gLastError.load(); }

// A null member is a no-op, so the call may repeat. The transfer is made inactive before it is
// closed, and the release leaves *member null.
void Starter_StopTransfer(Manager* manager, ManagerMember** member) noexcept {
    CORE_CHECK_POINTER(member);
    if (!*member) return;
    Base_SetActive(Manager_GetMemberBase(*member), 0);
    Manager_CloseBase(manager, *member);
    Manager_ReleaseBase(manager, member);
}
