// The tracker client: the announce cycle (pick a URL, build the query, step the HTTP
// request, take the answer), the rotation over announce URLs on failures, and the decoder
// of answers.
#include "swarm/tracker.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "bencode/metafile.h"
#include "content/content.h"
#include "content/urllist.h"
#include "net/webget.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/ipfilter.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"

// Class tag that every public entry point checks with CORE_CHECK_CLASS; kCoreSource passes the
// same text as the source name to each Mutex lock and unlock call.
extern const char TrackerClass[] = "BASE\\tracker";
static const char* const kCoreSource = TrackerClass;

// State of one tracker client. lock guards most fields across the public calls and the whole
// announce step. phase, verbose, useFast and lastPing are atomics, so their getters and setters
// skip the lock. lastLine and lineCounter sit under the separate logLock, which is what
// Tracker_Log takes, so the cycle can log while it holds lock.
struct Tracker {
    ClassHandle classHandle;
    std::atomic<int> verbose;
    // One of the TRACKER_PHASE_ values. It indexes kPhaseNames and kPhaseEvents, and Announce
    // aborts on any phase outside STARTING..STOPPING.
    std::atomic<int> phase;
    // Position of the current request in Tracker_Tick's ladder: WAITING, then TO_SEND, RUNNING,
    // ANSWERED, then back to WAITING.
    int step;
    // 1 once a tracker has answered an announce of this session. A stop with this at 0 and nothing
    // in flight goes idle without sending "stopped".
    int announced;
    int privateFlag;
    // The URL entry being announced to. The announce list may be reloaded, so every use first
    // checks it with InList.
    UrlEntry* current;
    std::atomic<int> useFast;
    // Seconds between contacts. It comes from the answer (clamped), is retryInterval after a
    // failure, and 0 when the next tick must announce at once.
    int interval;
    // Time of the last request build on Now's clock; the interval is measured from it.
    double lastContact;
    // Set by Decode when the answer names a usable traverse server. It makes compact entries 8
    // bytes and makes the external port the one kept.
    int traverseKnown;
    std::atomic<double> lastPing;
    IpAddress traverseAddress;
    int traversePort;
    // The comma-separated words of the last X-TrackerParam header, printable only. They choose the
    // optional query fields and UseFast; cleared when moving to another URL.
    char parameters[TRACKER_TEXT_ROOM];
    // The printable "failure reason" of the last decoded answer; empty when the answer had none.
    char statusText[TRACKER_TEXT_ROOM];
    // Consecutive failures on the current URL. At maxFailures the client moves on and this returns
    // to 0; a usable answer also zeroes it.
    int failures;
    int maxFailures;
    int retryInterval;
    char userAgent[TRACKER_AGENT_ROOM];
    // Opaque "tracker id" from an answer, sent back as trackerid until a "started" announce drops
    // it.
    uint8_t trackerId[TRACKER_ID_MAX];
    int trackerIdLength;
    char lastLine[TRACKER_TEXT_ROOM];
    int lineCounter;
    TrackerOptionsReceiver receiver;
    void* receiverData;
    Mutex* lock;
    Mutex* logLock;
    Base* base;
    WebGet* webget;
    MetaFile* reader;
    // Optional time source for Now; null means Clock_Seconds.
    TrackerClock clock;
    // A start asked for while a stop was being announced: taken up once the stop ends.
    int startWanted;
    // The phase the running request was built in (its event).
    int requestPhase;
    // Heap array allocated in Tracker_Create. Decode refills it from index 0 on every call;
    // AddDecodedPeer relies on callers stopping at TRACKER_MAX_PEERS.
    TrackerPeer* peers;   // TRACKER_MAX_PEERS slots: the peers of the last decoded answer
    int peerCount;
    // Tracker_AnnounceNow: contact at the next tick whatever the interval.
    int contactNow;
};
CORE_TAG_FIRST(Tracker);

namespace {

// Both tables are indexed by the phase value, so their order must follow the TRACKER_PHASE_
// values. A null event means that phase's announce carries no event parameter.
constexpr const char* kPhaseNames[] = {"Idle", "Starting", "Leeching", "Completed", "Seeding", "Stopping"};
constexpr const char* kPhaseEvents[] = {nullptr, "started", nullptr, "completed", nullptr, "stopped"};

// Every time the cycle compares goes through here, so a clock set with Tracker_SetClock drives the
// intervals.
double Now(const Tracker* t) { return t->clock ? t->clock() : Clock_Seconds(); }

// Outside bytes for a log line: escaped and cut.
struct Shown {
    // A fixed 96-byte room: longer outside text is cut by Text_Printable, and null bytes show as
    // an empty string.
    char text[96];
    Shown(const char* bytes, int length) { Text_Printable(bytes ? bytes : "", bytes ? length : 0, text, sizeof text); }
};

// The unreserved URL characters; Tracker_EncodeBytes copies these bytes as they are and
// percent-encodes every other byte.
bool IsUnreserved(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The HTTP client speaks plain http only; other schemes would only cost retries.
bool IsSupported(const char* url) { return Text_StartsWithNoCase(url, "http://") != 0; }

// The entry is still one of the list's (the list may have been reloaded since).
bool InList(UrlList* list, const UrlEntry* wanted) {
    // Compares by pointer identity only. A null entry is never in the list, so a tracker that
    // never picked a URL fails every InList check.
    if (!wanted) return false;
    UrlEntry* entry = nullptr;
    for (int ok = UrlList_GetFirst(list, &entry); ok && entry; ok = UrlList_GetNext(list, entry, &entry)) {
        if (entry == wanted) return true;
    }
    return false;
}

// The earliest usable URL with the smallest use count (active ones first; with none active,
// the first usable one); null when no URL is usable.
UrlEntry* PickLeastUsed(UrlList* list) {
    // Example: A active with count 1, B inactive with count 0, C active with count 0 gives C. B is
    // skipped for being inactive, and the walk stops at C because no count can be lower. If A and
    // C were inactive too, the result would be A, the first supported URL.
    UrlEntry* best = nullptr;
    UrlEntry* firstUsable = nullptr;
    int bestCount = 0;
    UrlEntry* entry = nullptr;
    for (int ok = UrlList_GetFirst(list, &entry); ok && entry; ok = UrlList_GetNext(list, entry, &entry)) {
        const char* url = nullptr;
        UrlList_GetUrl(list, entry, &url);
        if (!url || !IsSupported(url)) continue;
        if (!firstUsable) firstUsable = entry;
        int active = 0;
        int count = 0;
        UrlList_GetActive(list, entry, &active);
        UrlList_GetUseCount(list, entry, &count);
        if (!active) continue;
        // The strict "<" keeps the earliest entry when counts tie.
        if (!best || count < bestCount) {
            best = entry;
            bestCount = count;
            if (count <= 0) break;
        }
    }
    return best ? best : firstUsable;
}

// A bounded query: each piece goes in whole or the query is given up.
struct Query {
    // The built URL, always terminated; length counts its characters without the terminator.
    char text[TRACKER_QUERY_ROOM];
    int length = 0;
    bool overflow = false;

    // Formats into a private piece first, so a failed piece leaves text unchanged. After the first
    // overflow every later Add does nothing, so the caller checks overflow once at the end.
    TORVA_PRINTF(2, 3) void Add(const char* format, ...) {
        if (overflow) return;
        char piece[TRACKER_QUERY_ROOM];
        va_list args;
        va_start(args, format);
        const int n = Text_FormatArgs(piece, sizeof piece, format, args);
        va_end(args);
        // A piece that filled its whole room may have been cut.
        if (n < 0 || n >= static_cast<int>(sizeof piece) - 1 || length + n >= static_cast<int>(sizeof text)) {
            overflow = true;
            return;
        }
        // The earlier check "length + n >= sizeof text" keeps one byte for the terminator written
        // below.
        std::memcpy(text + length, piece, static_cast<size_t>(n));
        length += n;
        text[length] = 0;
    }
};

// Used for decoded peers and the traverse server alike; a port of 0, which the decoders use for a
// missing or out-of-range port, is refused here.
bool IsUsablePeer(IpAddress a, int port) {
    if (port <= 0 || port > 65535) return false;
    if (a.bytes[0] == 0) return false;     // 0.0.0.0/8, which also holds the sentinels
    if (a.bytes[0] >= 224) return false;   // multicast, reserved and broadcast
    return true;
}

// No bound check here: both decoders stop before peerCount reaches TRACKER_MAX_PEERS.
void AddDecodedPeer(Tracker* t, IpAddress address, int port) {
    if (!IsUsablePeer(address, port)) {
        Debug_Print("Tracker peer refused [%d.%d.%d.%d:%d]\n", address.bytes[0], address.bytes[1], address.bytes[2],
                    address.bytes[3], port);
        return;
    }
    t->peers[t->peerCount].address = address;
    t->peers[t->peerCount].port = port;
    ++t->peerCount;
}

// Big-endian 16-bit read; bytes 0x1A 0xE1 give 6881.
int Port16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// A "peers" string: entries of address and port (and a second port when a traverse server
// was named); a partial last entry is not read.
void DecodeCompact(Tracker* t, const uint8_t* data, int length) {
    // An entry is a 4-byte address and a 2-byte port, plus a second port when a traverse server is
    // known. With 6-byte entries, 32 bytes give 5 peers and the 2 spare bytes are ignored.
    const int entry = t->traverseKnown ? 8 : 6;
    for (int at = 0; at + entry <= length; at += entry) {
        if (t->peerCount >= TRACKER_MAX_PEERS) {
            Debug_Print("Tracker peer list cut at %d peers\n", TRACKER_MAX_PEERS);
            return;
        }
        IpAddress address{};
        std::memcpy(address.bytes, data + at, 4);
        const int port = Port16(data + at + 4);
        // The second port is only printed; the peer is stored with the first.
        const int second = entry == 8 ? Port16(data + at + 6) : 0;
        Debug_Print("Type2 [%d.%d.%d.%d:%d - %d] [%s]\n", address.bytes[0], address.bytes[1], address.bytes[2],
                    address.bytes[3], port, second, "");
        AddDecodedPeer(t, address, port);
    }
}

// A "peers" list of dictionaries; false when an element has no keys.
bool DecodePeerList(Tracker* t, MetaFile* meta, MetaMember* list) {
    // An empty list is no error: the answer stays usable with whatever peers other keys gave.
    MetaMember* element = nullptr;
    if (!MetaFile_GetChild(meta, list, &element)) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Peer list section is empty!");
        return true;
    }
    // Reaching the cap keeps the peers read so far and still counts as success.
    for (; element; MetaFile_GetNext(meta, element, &element)) {
        if (t->peerCount >= TRACKER_MAX_PEERS) {
            Debug_Print("Tracker peer list cut at %d peers\n", TRACKER_MAX_PEERS);
            return true;
        }
        int type = META_NONE;
        MetaFile_GetType(meta, element, &type);
        MetaMember* key = nullptr;
        if (type != META_DICTIONARY || !MetaFile_GetChild(meta, element, &key)) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to get child for peer list");
            return false;
        }
        IpAddress address{};
        bool addressRead = false;
        int port = 0;
        int externalPort = 0;
        char peerIdText[80] = "";
        // A dictionary's children alternate key and value. The value is fetched here, and "key =
        // value" at the end lets the loop step move to the next key.
        for (; key; MetaFile_GetNext(meta, key, &key)) {
            const char* name = nullptr;
            int nameLength = 0;
            MetaFile_GetData(meta, key, &name, &nameLength);
            MetaMember* value = nullptr;
            // A key with no value ends this peer's walk; the peer is still judged on the fields
            // read so far.
            if (!MetaFile_GetNext(meta, key, &value) || !value) {
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "No enum content member for [%s]",
                              Shown(name, nameLength).text);
                break;
            }
            const char* data = nullptr;
            int length = 0;
            MetaFile_GetData(meta, value, &data, &length);
            int64_t number = 0;
            const bool isNumber = MetaFile_GetInteger(meta, value, &number) != 0;
            if (name && Text_EqualNoCase(name, "ip")) {
                uint32_t raw = 0;
                // A dotted IPv4 text only: a host name or IPv6 text is no address of ours.
                if (data && length > 0 && length < 20 && static_cast<int>(std::strlen(data)) == length &&
                    Text_ToIPv4(data, &raw)) {
                    std::memcpy(address.bytes, &raw, 4);
                    addressRead = true;
                } else {
                    // A later unusable "ip" value cancels an earlier good one, so the last "ip"
                    // key decides.
                    addressRead = false;
                }
            } else if (name && Text_EqualNoCase(name, "peer id")) {
                // The peer id is formatted only for the debug line; it is not stored with the
                // peer.
                if (data && length == IPLIST_PEER_ID_LENGTH) {
                    IPList_FormatPeerID(reinterpret_cast<const uint8_t*>(data), peerIdText, sizeof peerIdText);
                }
            } else if (name && Text_EqualNoCase(name, "port")) {
                // A missing, non-numeric or out-of-range port leaves 0, which AddDecodedPeer
                // refuses.
                port = isNumber && number > 0 && number <= 65535 ? static_cast<int>(number) : 0;
            } else if (name && Text_EqualNoCase(name, "external port")) {
                externalPort = isNumber && number > 0 && number <= 65535 ? static_cast<int>(number) : 0;
            } else {
                int keyType = META_NONE;
                MetaFile_GetType(meta, key, &keyType);
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unknown peer list field [T:%d] %d:[%s]", keyType,
                              nameLength, Shown(name, nameLength).text);
            }
            key = value;
        }
        Debug_Print("Type1 [%d.%d.%d.%d:%d - %d] [%s]\n", address.bytes[0], address.bytes[1], address.bytes[2],
                    address.bytes[3], port, externalPort, peerIdText);
        if (!addressRead) {
            Debug_Print("Tracker peer without a dotted IPv4 address skipped\n");
            continue;
        }
        // The external port replaces the port only when a traverse server is known and the peer
        // gave a nonzero one.
        AddDecodedPeer(t, address, t->traverseKnown && externalPort != 0 ? externalPort : port);
    }
    return true;
}

// The decode proper; t->interval, status and the peers are written as it goes.
bool Decode(Tracker* t, const void* body, int64_t length, IpAddress trackerAddress) {
    Tracker_Log(t, "Processing tracker data...");
    // Peers of an earlier answer are dropped even when this decode fails. A failure part way
    // through leaves the peers read up to that point, but the cycle only adds peers after a full
    // success.
    t->peerCount = 0;
    MetaFile* meta = t->reader;
    // Parse errors stay inside the reader and are fetched with MetaFile_GetError below, for the
    // debug line only.
    MetaFile_SetReportErrors(meta, 0);
    if (length <= 0 || !MetaFile_LoadBuffer(meta, body, length)) {
        char why[METAFILE_ERROR_ROOM];
        MetaFile_GetError(meta, why, sizeof why);
        // The reason only: the body may hold anything.
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to get load buffer");
        Debug_Print("Tracker data (%lld bytes) not decoded: %s\n", static_cast<long long>(length), why);
        return false;
    }
    MetaMember* root = nullptr;
    if (!MetaFile_GetRoot(meta, &root)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to get first member from buffer");
        return false;
    }
    int rootType = META_NONE;
    MetaFile_GetType(meta, root, &rootType);
    if (rootType != META_DICTIONARY) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unexpected first member type [%d]", rootType);
        return false;
    }
    MetaMember* key = nullptr;
    if (!MetaFile_GetChild(meta, root, &key)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to get child");
        return false;
    }
    // Status and traverse server are per answer, so one without these keys drops the earlier
    // values. traverseAddress and traversePort keep their old contents and matter only while
    // traverseKnown is 1.
    t->statusText[0] = 0;
    t->traverseKnown = 0;
    // The traverse server first: it decides the size of compact entries.
    MetaMember* traverse = nullptr;
    if (MetaFile_GetValue(meta, root, "traverse server", &traverse)) {
        const char* data = nullptr;
        int dataLength = 0;
        MetaFile_GetData(meta, traverse, &data, &dataLength);
        int type = META_NONE;
        MetaFile_GetType(meta, traverse, &type);
        // A compact 4-byte address plus a 2-byte port; extra bytes are ignored. A zero first byte
        // means the tracker's own address, as the HTTP client reports it.
        if (type == META_STRING && data && dataLength >= 6) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
            IpAddress address{};
            std::memcpy(address.bytes, p, 4);
            if (address.bytes[0] == 0) address = trackerAddress;
            const int port = Port16(p + 4);
            if (IsUsablePeer(address, port)) {
                t->traverseKnown = 1;
                t->traverseAddress = address;
                t->traversePort = port;
                Debug_Print("Traverse Server set to %d.%d.%d.%d:%d\n", address.bytes[0], address.bytes[1],
                            address.bytes[2], address.bytes[3], port);
            } else {
                Debug_Print("Traverse Server refused [%d.%d.%d.%d:%d]\n", address.bytes[0], address.bytes[1],
                            address.bytes[2], address.bytes[3], port);
            }
        } else {
            Debug_Print("Traverse Server value ignored (type %d, %d bytes)\n", type, dataLength);
        }
    }
    // Same key/value pairing as in DecodePeerList; the traverse server was already read, so key
    // order does not matter for it.
    for (; key; MetaFile_GetNext(meta, key, &key)) {
        const char* name = nullptr;
        int nameLength = 0;
        MetaFile_GetData(meta, key, &name, &nameLength);
        MetaMember* value = nullptr;
        if (!MetaFile_GetNext(meta, key, &value) || !value) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "No content member for [%s]", Shown(name, nameLength).text);
            break;
        }
        const char* data = nullptr;
        int length32 = 0;
        MetaFile_GetData(meta, value, &data, &length32);
        int valueType = META_NONE;
        MetaFile_GetType(meta, value, &valueType);
        int64_t number = 0;
        const bool isNumber = MetaFile_GetInteger(meta, value, &number) != 0;
        if (!name) name = "";
        // A refusal ends the decode at once, and later keys are not read. The non-empty statusText
        // is how ProcessResponse tells a refusal from a malformed answer.
        if (Text_EqualNoCase(name, "failure reason")) {
            Text_Printable(data ? data : "", data ? length32 : 0, t->statusText, sizeof t->statusText);
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Tracker request failed %d:[%s]", length32, t->statusText);
            return false;
        } else if (Text_EqualNoCase(name, "warning message")) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Tracker reported a warning %d:[%s]", length32,
                          Shown(data, length32).text);
        } else if (Text_EqualNoCase(name, "interval")) {
            if (isNumber) {
                // Values below TRACKER_MIN_INTERVAL or above TRACKER_MAX_INTERVAL are pulled to
                // that bound, so a tracker cannot make the client poll too often or go silent for
                // too long.
                const int64_t clamped =
                    std::clamp<int64_t>(number, TRACKER_MIN_INTERVAL, TRACKER_MAX_INTERVAL);
                t->interval = static_cast<int>(clamped);
                Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Contact interval set to %d seconds", t->interval);
            } else {
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Contact interval is not a number - ignored");
            }
        } else if (Text_EqualNoCase(name, "traverse server")) {
            // Read before the walk.
        } else if (Text_EqualNoCase(name, "tracker id")) {
            // Only a string of 1..TRACKER_ID_MAX bytes replaces the stored id; anything else keeps
            // the previous one.
            if (valueType == META_STRING && data && length32 >= 1 && length32 <= TRACKER_ID_MAX) {
                std::memcpy(t->trackerId, data, static_cast<size_t>(length32));
                t->trackerIdLength = length32;
                Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Tracker ID set to (%d)[%s]", length32,
                              Shown(data, length32).text);
            } else {
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Tracker ID of %d bytes ignored", length32);
            }
        } else if (Text_EqualNoCase(name, "private")) {
            // Any positive integer sets the flag; a missing key leaves the previous value.
            t->privateFlag = isNumber && number > 0 ? 1 : 0;
        } else if (Text_EqualNoCase(name, "complete")) {
            // The seed and leecher counts are only printed, not kept.
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Number of seed peers [%s]", Shown(data, length32).text);
        } else if (Text_EqualNoCase(name, "incomplete")) {
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Number of leechers peers [%s]", Shown(data, length32).text);
        } else if (Text_EqualNoCase(name, "peers")) {
            // A string is the compact form and a list holds one dictionary per peer. Only a
            // malformed list makes the whole answer unusable.
            if (valueType == META_STRING) {
                DecodeCompact(t, reinterpret_cast<const uint8_t*>(data), length32);
            } else if (valueType == META_LIST) {
                if (!DecodePeerList(t, meta, value)) return false;
            } else {
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Peer list of type %d ignored", valueType);
            }
        } else {
            int keyType = META_NONE;
            MetaFile_GetType(meta, key, &keyType);
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unknown tracker field [T:%d] %d:[%s]", keyType,
                          nameLength, Shown(name, nameLength).text);
        }
        key = value;
    }
    // Counts only the peers that passed IsUsablePeer, before AddPeers applies the local-address
    // check and the filter.
    if (t->peerCount > 0) {
        Tracker_Log(t, "Received %d peer%s.", t->peerCount, t->peerCount == 1 ? "" : "s");
    } else {
        Tracker_Log(t, "Peer list is empty!");
    }
    return true;
}

// The decoded peers into the Base's address list.
void AddPeers(Tracker* t) {
    // A tracker with no Base decodes but has nowhere to put peers.
    if (!t->base) return;
    IPList* list = Base_GetIPList(t->base);
    Manager* manager = Base_GetManager(t->base);
    IPFilter* filter = manager ? Manager_GetIPFilter(manager) : nullptr;
    IpAddress local{};
    const bool haveLocal = manager && Manager_GetLocalAddress(manager, &local);
    const int listenPort = manager ? Manager_GetListenPort(manager) : 0;
    for (int i = 0; i < t->peerCount; ++i) {
        const TrackerPeer& peer = t->peers[i];
        // Only the exact pair of local address and listen port is skipped; the same address on
        // another port is still added.
        if (haveLocal && peer.address == local && peer.port == listenPort) {
            Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Local IP - skipping...");
            continue;
        }
        IPListMember* member = nullptr;
        // A peer IPList_Add refuses is skipped without a message.
        if (!IPList_Add(list, IPLIST_KIND_PEER, peer.address, peer.port, &member) || !member) continue;
        IPList_SetSource(list, member, IPLIST_SOURCE_TRACKER);
        // A member the peer set holds (connecting, connected) keeps its state.
        int state = 0;
        IPList_GetState(list, member, &state);
        if (filter && state >= IPLIST_STATE_AVAILABLE && !IPFilter_Allow(filter, peer.address, peer.port)) {
            IPList_SetState(list, member, IPLIST_STATE_FILTERED);
        }
    }
}

// Clears announced and the step, so a later activation starts a fresh session.
void GoIdle(Tracker* t, const char* line) {
    Tracker_Log(t, "%s", line);
    t->phase = TRACKER_PHASE_IDLE;
    t->announced = 0;
    t->step = TRACKER_STEP_WAITING;
    // A start asked for during the stop: announce again from the beginning.
    if (t->startWanted) {
        t->startWanted = 0;
        t->phase = TRACKER_PHASE_STARTING;
        t->interval = 0;
        t->failures = 0;
    }
}

// A request without an answer (contact) or with an unusable one (response).
void Failure(Tracker* t, bool response) {
    // Read before the phase test; it is only used when moving on from the current URL.
    UrlList* list = Content_GetAnnounceList(Base_GetContent(t->base));
    if (t->phase == TRACKER_PHASE_STOPPING) {
        // Stopping: one try only, and never back to "started".
        GoIdle(t, "Tracker forced to idle...");
        return;
    }
    // Example with the default maxFailures of 3: failures 1 and 2 only set the retry interval and
    // retry the same URL with the same event. The third moves on.
    const int count = t->failures + 1;
    Tracker_Log(t, response ? "Tracker returned failure (%d time%s) interval changed from %d secs to %d secs."
                            : "Failed to contact tracker (%d time%s) interval changed from %d secs to %d secs.",
                count, count == 1 ? "" : "s", t->interval, t->retryInterval);
    // lastContact was set when the request was built, so the retry waits retryInterval from then.
    t->interval = t->retryInterval;
    t->failures = count;
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL,
                  response ? "Tracker returned failure %d (max %d)" : "Tracker failure %d (max %d)", t->failures,
                  t->maxFailures);
    t->step = TRACKER_STEP_WAITING;
    if (t->failures < t->maxFailures) return;
    // Move on: the next URL hears "started" first.
    if (InList(list, t->current)) {
        int used = 0;
        UrlList_GetUseCount(list, t->current, &used);
        ++used;
        Debug_Print("Hitting tracker list (%d)\n", used);
        UrlList_SetUseCount(list, t->current, used);
        // Only an unusable answer takes the URL out of rotation. A URL that could not be reached
        // only gains use count and stays eligible.
        if (response) UrlList_SetActive(list, t->current, 0);
    }
    t->failures = 0;
    // The phase goes back to STARTING even if the session was leeching or seeding, so the next URL
    // receives event=started.
    t->phase = TRACKER_PHASE_STARTING;
    // The next tracker never heard of us.
    t->announced = 0;
    t->parameters[0] = 0;
}

// Debug listing of the announce list before each pick, position and use count per URL; URLs go
// through Text_SafeUrl, as every URL this file prints.
void PrintList(UrlList* list) {
    int position = 0;
    UrlEntry* entry = nullptr;
    for (int ok = UrlList_GetFirst(list, &entry); ok && entry; ok = UrlList_GetNext(list, entry, &entry)) {
        const char* url = nullptr;
        int count = 0;
        UrlList_GetUrl(list, entry, &url);
        UrlList_GetUseCount(list, entry, &count);
        char shown[TRACKER_TEXT_ROOM];
        Text_SafeUrl(url, shown, sizeof shown);
        Debug_Print("String %d: (%d) %s\n", ++position, count, shown);
    }
}

// Builds and starts the request for the current tracker; false when it could not be sent.
bool Announce(Tracker* t, double now) {
    // Returns false without starting anything; Tick counts that as a contact failure through
    // Failure(t, false).
    Base* base = t->base;
    Content* content = Base_GetContent(base);
    Manager* manager = Base_GetManager(base);
    BitBase* peers = Base_GetBitBase(base);
    UrlList* list = Content_GetAnnounceList(content);
    WebGet_ClearHeaders(t->webget);
    // Set before anything can fail, so a request that cannot be built still waits an interval
    // before the next try.
    t->lastContact = now;
    int64_t received = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    // The peer set's totals: "sent" becomes uploaded and "received" becomes downloaded.
    BitBase_GetTotals(peers, &received, &sent, &confirmed, &corrupt, &discarded);
    int64_t incoming = 0, outgoing = 0;
    BitBase_GetCumulativeConnections(peers, &incoming, &outgoing);
    const int64_t left = Content_GetBytesLeft(content);
    uint8_t hash[20] = {};
    uint8_t peerId[MANAGER_PEER_ID_SIZE] = {};
    Content_GetInfoHash(content, hash, sizeof hash);
    Manager_GetPeerID(manager, peerId, sizeof peerId);
    // 61 bytes fit the 20-byte hash even when every byte needs three characters (60) plus the
    // terminator.
    char hashText[61];
    char peerIdText[61];
    Tracker_EncodeBytes(hash, sizeof hash, hashText, sizeof hashText);
    Tracker_EncodeBytes(peerId, sizeof peerId, peerIdText, sizeof peerIdText);
    // Three characters per id byte at worst, plus the terminator.
    char idText[TRACKER_ID_MAX * 3 + 1] = "";
    const bool haveId = t->trackerIdLength > 0;
    if (haveId) Tracker_EncodeBytes(t->trackerId, t->trackerIdLength, idText, sizeof idText);
    char url[URLLIST_TEXT_ROOM];
    // An entry that no longer yields a URL leaves it empty, which the check after the query
    // refuses.
    if (!UrlList_CopyUrl(list, t->current, url, sizeof url)) url[0] = 0;
    char shown[TRACKER_TEXT_ROOM];
    Text_SafeUrl(url, shown, sizeof shown);
    const int port = Manager_GetListenPort(manager);
    // A leech that has nothing left turns into COMPLETED, so this announce carries "completed".
    // Content with no pieces never counts as completed here.
    if (t->phase == TRACKER_PHASE_LEECHING && left == 0 && Content_GetPieceCount(content) > 0) {
        t->phase = TRACKER_PHASE_COMPLETED;
    }
    const int phase = t->phase;
    if (phase < TRACKER_PHASE_STARTING || phase > TRACKER_PHASE_STOPPING) CORE_ABORT("Unknown phase in tracker (%d)\n", phase);
    // "started" begins a new session with the tracker; an id held until now still goes out.
    if (phase == TRACKER_PHASE_STARTING) t->trackerIdLength = 0;
    // Tick compares this with the phase when the answer comes in, to tell an answer to "stopped"
    // from one that was on its way when a stop was asked for.
    t->requestPhase = phase;
    Tracker_Log(t, "Contacting tracker, notify of status '%s'...", kPhaseNames[phase]);
    Debug_Print("Tracker [%s]\n", shown);
    // The HTTP client prints whole URLs in its detail lines: they may hold a passkey.
    WebGet_SetVerbose(t->webget, 0);

    // Each parameter is added whole or the query is given up; one overflow test after the last Add
    // covers them all.
    Query q;
    // A URL with a query of its own (a passkey, say) gets ours after '&'.
    const size_t urlLength = std::strlen(url);
    const char last = urlLength > 0 ? url[urlLength - 1] : 0;
    const char* join = last == '?' || last == '&' ? "" : (Text_FindChar(url, '?') ? "&" : "?");
    q.Add("%s%sinfo_hash=%s", url, join, hashText);
    q.Add("&peer_id=%s", peerIdText);
    q.Add("&port=%d", port);
    q.Add("&uploaded=%lld", static_cast<long long>(sent));
    q.Add("&downloaded=%lld", static_cast<long long>(received));
    q.Add("&left=%lld", static_cast<long long>(left));
    // The manager's unique ID as eight uppercase hex digits.
    q.Add("&key=%.8X", static_cast<unsigned>(Manager_GetUniqueID(manager)));
    q.Add("&compact=1");
    q.Add("&externalport=1");
    if (haveId) q.Add("&trackerid=%s", idText);
    // Only STARTING, COMPLETED and STOPPING have an event; leeching and seeding announces carry
    // none.
    if (kPhaseEvents[phase]) q.Add("&event=%s", kPhaseEvents[phase]);
    const char* params = t->parameters;
    // The optional counters go out only when the tracker's last X-TrackerParam header named them;
    // Text_FindWord matches whole comma-separated words.
    if (Text_FindWord(params, ',', "InConn")) q.Add("&inconn=%lld", static_cast<long long>(incoming));
    if (Text_FindWord(params, ',', "OutConn")) q.Add("&outconn=%lld", static_cast<long long>(outgoing));
    if (Text_FindWord(params, ',', "BitConfirm")) q.Add("&bitconfirm=%lld", static_cast<long long>(confirmed));
    if (Text_FindWord(params, ',', "BitCorrupt")) q.Add("&bitcorrupt=%lld", static_cast<long long>(corrupt));
    if (Text_FindWord(params, ',', "BitDiscard")) q.Add("&bitdiscard=%lld", static_cast<long long>(discarded));
    // No reliable-source set yet: its counters are 0 and a transfer is never HTTP-only.
    if (Text_FindWord(params, ',', "ReliableRead")) q.Add("&reliableread=%lld", 0LL);
    if (Text_FindWord(params, ',', "ReliableConfirm")) q.Add("&reliableconfirm=%lld", 0LL);
    if (Text_FindWord(params, ',', "ReliableCorrupt")) q.Add("&reliablecorrupt=%lld", 0LL);
    if (Text_FindWord(params, ',', "ReliableDiscard")) q.Add("&reliablediscard=%lld", 0LL);
    if (Text_FindWord(params, ',', "HttpOnly")) q.Add("&httponly=%d", 0);
    // An empty URL or a query cut anywhere is refused here, before anything is sent.
    if (url[0] == 0 || q.overflow) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Tracker query for [%s] does not fit %d bytes - not sent", shown,
                      TRACKER_QUERY_ROOM);
        return false;
    }
    Manager_GetUserAgent(manager, t->userAgent, sizeof t->userAgent);
    // The header is set only for a non-empty agent; headers from an earlier request were cleared
    // at the start.
    if (t->userAgent[0]) WebGet_SetHeader(t->webget, "User-Agent", t->userAgent);
    WebGet_SetProxy(t->webget, "");
    // The HTTP client may refuse the URL; that counts as a contact failure like the cases above.
    if (!WebGet_SetUrl(t->webget, q.text)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Tracker URL [%s] refused by the HTTP client", shown);
        return false;
    }
    WebGet_SetMethod(t->webget, WEBGET_GET);
    // Non-blocking, so Tick steps the request with WebGet_Process on each call instead of waiting.
    WebGet_SetBlocking(t->webget, 0);
    return true;
}

// The answer: parameters, then the body. True when it was usable.
bool ProcessResponse(Tracker* t, char* receiverCopy, int receiverRoom, bool* callReceiver) {
    // An empty body is unusable in every phase, even for "stopped", whose answer is otherwise not
    // decoded.
    const char* body = nullptr;
    int64_t length = 0;
    WebGet_GetBody(t->webget, &body, &length);
    if (!body || length <= 0) return false;
    char header[TRACKER_TEXT_ROOM] = "";
    // The parameters are replaced by each answer, and an answer without the header clears them;
    // Text_Printable keeps only printable text.
    if (WebGet_GetHeader(t->webget, "X-TrackerParam", header, sizeof header)) {
        Text_Printable(header, Text_Length(header), t->parameters, sizeof t->parameters);
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Tracker params set to [%s]", t->parameters);
    } else {
        t->parameters[0] = 0;
    }
    // UseFast is taken from the same words, so it changes with every answer that carries a body.
    t->useFast = Text_FindWord(t->parameters, ',', "UseFast") ? 1 : 0;
    if (t->receiver) {
        // The copy is made under the lock; Tick calls the receiver with it after releasing the
        // lock.
        Text_Copy(receiverCopy, t->parameters, receiverRoom);
        *callReceiver = true;
    }
    // Decode may already have written an interval before failing; the remembered value, at least
    // TRACKER_MIN_INTERVAL, replaces it.
    const int remembered = t->interval;
    // The answer to "stopped" is not decoded: no peers are added and status, id and interval keep
    // their values.
    if (t->phase != TRACKER_PHASE_STOPPING) {
        IpAddress trackerAddress{};
        WebGet_GetAddress(t->webget, &trackerAddress);
        if (!Decode(t, body, length, trackerAddress)) {
            Tracker_Log(t, "Unable to decode tracker data...");
            t->interval = std::max(remembered, TRACKER_MIN_INTERVAL);
            if (t->statusText[0]) {
                Tracker_Log(t, "Tracker forced to idle...");
                // A tracker that refused us no longer counts as knowing us, so a later stop can go
                // idle without sending "stopped".
                t->announced = 0;
            }
            return false;
        }
        AddPeers(t);
    }
    // A first answer moves STARTING to SEEDING when nothing is left and to LEECHING otherwise; an
    // answer to "completed" moves to SEEDING. Other phases stay.
    switch (t->phase.load()) {
    case TRACKER_PHASE_STARTING:
        t->announced = 1;
        t->phase = Content_GetBytesLeft(Base_GetContent(t->base)) == 0 ? TRACKER_PHASE_SEEDING : TRACKER_PHASE_LEECHING;
        break;
    case TRACKER_PHASE_COMPLETED:
        t->phase = TRACKER_PHASE_SEEDING;
        break;
    default:
        break;
    }
    return true;
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int Tracker_Create(Tracker** tracker) noexcept {
    CORE_CHECK_POINTER(tracker);
    // The phase, step, counters and pointers not set below are used as the memory comes from
    // MEMORY_NEW.
    Tracker* t = MEMORY_NEW(Tracker, TrackerClass);
    Mutex_Create(&t->lock);
    Mutex_Create(&t->logLock);
    Text_Copy(t->lastLine, "Initialized", sizeof t->lastLine);
    // Defaults: 30 seconds between retries and 3 failures before moving to the next URL.
    t->retryInterval = 30;
    t->maxFailures = 3;
    WebGet_Create(&t->webget);
    // Any retry belongs to the announce cycle, so the HTTP client gets a single attempt.
    WebGet_SetMaxAttempts(t->webget, 1);
    // One attempt: the client's own retry interval spaces the next one.
    WebGet_SetRetryDelay(t->webget, 0);
    WebGet_SetTimeout(t->webget, TRACKER_TIMEOUT);
    WebGet_SetDeadline(t->webget, TRACKER_DEADLINE);
    WebGet_SetBodyLimit(t->webget, TRACKER_BODY_LIMIT);
    MetaFile_Create(&t->reader);
    // Freed in Tracker_Delete with the same size expression.
    t->peers = static_cast<TrackerPeer*>(MEMORY_ALLOC(static_cast<int64_t>(sizeof(TrackerPeer)) * TRACKER_MAX_PEERS));
    *tracker = t;
    return 1;
}

void Tracker_Delete(Tracker** tracker) noexcept {
    CORE_CHECK_POINTER(tracker);
    Tracker* t = *tracker;
    if (!t) return;
    CORE_CHECK_CLASS(t, TrackerClass);
    // Teardown goes on even when the lock cannot be taken within the wait; the warning is the only
    // trace of that.
    const int locked = Mutex_Lock(t->lock, 5000, kCoreSource, __LINE__);
    if (!locked) Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unable to lock tracker mutex");
    MEMORY_FREE(t->peers, static_cast<int64_t>(sizeof(TrackerPeer)) * TRACKER_MAX_PEERS);
    MetaFile_Delete(&t->reader);
    WebGet_Delete(&t->webget);
    if (locked) Mutex_Unlock(t->lock, kCoreSource, __LINE__);
    Mutex_Delete(&t->lock);
    Mutex_Delete(&t->logLock);
    t->classHandle = nullptr;
    MEMORY_FREE(t, sizeof(Tracker));
    *tracker = nullptr;
}

int Tracker_SetBase(Tracker* tracker, Base* base) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(base);
    // The Base can be set only once; a second call aborts the process.
    if (tracker->base) CORE_ABORT("Parent handle already set\n");
    tracker->base = base;
    return 1;
}

// --- State ---------------------------------------------------------------------------------

int Tracker_SetActive(Tracker* tracker, int active) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    const int phase = tracker->phase.load();
    // Activating from IDLE clears interval and failures so the next tick announces "started".
    // During a stop it only notes the wish, which GoIdle takes up. In other phases it changes
    // nothing.
    if (active) {
        if (phase == TRACKER_PHASE_IDLE) {
            tracker->phase = TRACKER_PHASE_STARTING;
            tracker->interval = 0;
            tracker->failures = 0;
        } else if (phase == TRACKER_PHASE_STOPPING) {
            tracker->startWanted = 1;
        }
        return 1;
    }
    // Deactivating cancels any start noted during a stop.
    tracker->startWanted = 0;
    // An active session turns to STOPPING with interval 0, so "stopped" goes out at the next tick,
    // or the tracker goes straight idle if it was never told of us.
    if (phase != TRACKER_PHASE_IDLE && phase != TRACKER_PHASE_STOPPING) {
        tracker->phase = TRACKER_PHASE_STOPPING;
        tracker->interval = 0;
    }
    return 1;
}

int Tracker_IsActive(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    // STOPPING still counts as active until the stop has ended in GoIdle.
    return tracker->phase.load() != TRACKER_PHASE_IDLE ? 1 : 0;
}

int Tracker_GetPhase(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    return tracker->phase.load();
}

int Tracker_GetStep(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return tracker->step;
}

int Tracker_AnnounceNow(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Only a WAITING step reads the flag, which is cleared when taken; a request in flight is not
    // hurried.
    tracker->contactNow = 1;
    return 1;
}

int Tracker_SetVerbose(Tracker* tracker, int verbose) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    // An atomic store without the lock; Tracker_Log reads it on every line.
    tracker->verbose = verbose ? 1 : 0;
    return 1;
}

int Tracker_SetRetryInterval(Tracker* tracker, int seconds) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Kept at 1 second or more.
    tracker->retryInterval = std::max(seconds, 1);
    return 1;
}

int Tracker_SetMaxFailures(Tracker* tracker, int failures) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Kept at 1 or more, so a single failure is enough to move on.
    tracker->maxFailures = std::max(failures, 1);
    return 1;
}

int Tracker_SetOptionsReceiver(Tracker* tracker, void* data, TrackerOptionsReceiver receiver) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Read by Tick under the lock and called after the lock is released, with the parameters of
    // the answer just processed.
    tracker->receiver = receiver;
    tracker->receiverData = data;
    return 1;
}

int Tracker_SetClock(Tracker* tracker, TrackerClock clock) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    tracker->clock = clock;
    return 1;
}

int Tracker_GetStatusText(Tracker* tracker, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return Text_Copy(dst, tracker->statusText, room);
}

int Tracker_GetUseFast(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    return tracker->useFast.load();
}

int Tracker_GetParameters(Tracker* tracker, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return Text_Copy(dst, tracker->parameters, room);
}

int Tracker_GetInterval(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return tracker->interval;
}

int Tracker_GetFailures(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return tracker->failures;
}

int Tracker_GetPrivate(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return tracker->privateFlag;
}

int Tracker_GetTrackerId(Tracker* tracker, void* dst, int room, int* length) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(length);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    *length = tracker->trackerIdLength;
    // The length is reported in every case, so a call with a null destination gives the size
    // needed; nothing is copied when the room is too small.
    if (!dst || room < tracker->trackerIdLength) return 0;
    std::memcpy(dst, tracker->trackerId, static_cast<size_t>(tracker->trackerIdLength));
    return 1;
}

int Tracker_GetTraverseServer(Tracker* tracker, int* known, IpAddress* address, int* port) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(known);
    CORE_CHECK_POINTER(address);
    CORE_CHECK_POINTER(port);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    *known = tracker->traverseKnown;
    *address = tracker->traverseAddress;
    *port = tracker->traversePort;
    return 1;
}

double Tracker_GetLastPing(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    // Stored and returned only; nothing in this file reads it.
    return tracker->lastPing.load();
}

int Tracker_SetLastPing(Tracker* tracker, double seconds) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    tracker->lastPing = seconds;
    return 1;
}

// --- The announce cycle ----------------------------------------------------------------------

void Tracker_Tick(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    Tracker* t = tracker;
    // Room for the parameter copy handed to the receiver once the lock is released.
    char receiverCopy[TRACKER_TEXT_ROOM];
    bool callReceiver = false;
    TrackerOptionsReceiver receiver = nullptr;
    void* receiverData = nullptr;
    Base* base = nullptr;
    {
        MutexGuard lock(t->lock, kCoreSource, __LINE__);
        // An IDLE tracker or one without a Base does nothing.
        if (t->phase.load() == TRACKER_PHASE_IDLE || !t->base) return;
        // Stopping with nothing in flight and nobody told of us: nothing to take back.
        if (t->phase.load() == TRACKER_PHASE_STOPPING && !t->announced && t->step <= TRACKER_STEP_TO_SEND) {
            GoIdle(t, "Never contacted tracker - set to idle...");
            return;
        }
        const double now = Now(t);
        UrlList* list = Content_GetAnnounceList(Base_GetContent(t->base));
        // Steps can follow one another in a single tick: a due contact is picked, built and
        // stepped at once.
        if (t->step == TRACKER_STEP_WAITING) {
            // Example: lastContact 100 and interval 1800 keep it waiting until now reaches 1900,
            // unless Tracker_AnnounceNow was called.
            if (!t->contactNow && now - t->lastContact < t->interval) return;
            t->contactNow = 0;
            if (t->phase.load() == TRACKER_PHASE_STOPPING && InList(list, t->current)) {
                // "stopped" goes to the tracker that heard "started".
            } else {
                PrintList(list);
                UrlEntry* picked = PickLeastUsed(list);
                // No URL in the list uses plain http, or the list is empty: wait
                // TRACKER_GIVE_UP_INTERVAL and look again.
                if (!picked) {
                    t->lastContact = now;
                    t->interval = TRACKER_GIVE_UP_INTERVAL;
                    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "All trackers failed (%d)", t->maxFailures);
                    Tracker_Log(t, "Unable to contact a valid tracker - retry set to %d minutes.", t->interval / 60);
                    return;
                }
                int used = 0;
                UrlList_GetUseCount(list, picked, &used);
                // Even the least-used pick was given up before: every active URL has failed
                // maxFailures times, or none is active and the first usable one has.
                if (used >= 1) {
                    // Every URL has been given up once: wait, then try them all again.
                    t->lastContact = now;
                    t->interval = TRACKER_GIVE_UP_INTERVAL;
                    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Exceeded retry count on all trackers (%d)",
                                  t->maxFailures);
                    Tracker_Log(t, "Unable to contact a valid tracker - retry set to %d minutes.", t->interval / 60);
                    UrlEntry* entry = nullptr;
                    // After the long wait every URL starts again with count 0 and active.
                    for (int ok = UrlList_GetFirst(list, &entry); ok && entry;
                         ok = UrlList_GetNext(list, entry, &entry)) {
                        UrlList_SetUseCount(list, entry, 0);
                        UrlList_SetActive(list, entry, 1);
                    }
                    return;
                }
                t->current = picked;
            }
            // The URL is fixed for this request; Announce reads t->current.
            t->step = TRACKER_STEP_TO_SEND;
        }
        if (t->step == TRACKER_STEP_TO_SEND) {
            if (!Announce(t, now)) {
                Failure(t, false);
                return;
            }
            // RUNNING is set only after a successful build, so a failed build is retried from
            // WAITING after the retry interval.
            t->step = TRACKER_STEP_RUNNING;
        }
        if (t->step == TRACKER_STEP_RUNNING) {
            int result = 0;
            // A nonzero return leaves the step RUNNING, and the next tick steps the request again.
            if (WebGet_Process(t->webget, &result)) return;
            if (!result) {
                const int state = WebGet_GetState(t->webget);
                // Only the client's state number is printed; Failure then counts a contact
                // failure.
                Debug_Print("Tracker request failed (%d)\n", state);
                Failure(t, false);
                return;
            }
            t->step = TRACKER_STEP_ANSWERED;
        }
        if (t->step == TRACKER_STEP_ANSWERED) {
            const bool usable = ProcessResponse(t, receiverCopy, sizeof receiverCopy, &callReceiver);
            // Copied under the lock for the receiver call after it is released.
            receiver = t->receiver;
            receiverData = t->receiverData;
            base = t->base;
            if (!usable) {
                Failure(t, true);
            } else {
                t->failures = 0;
                // An answer without an interval must not make every tick a request.
                t->interval = std::max(t->interval, TRACKER_MIN_INTERVAL);
                // A working URL is back to count 0, so PickLeastUsed prefers it again after a
                // later failure.
                if (InList(list, t->current)) UrlList_SetUseCount(list, t->current, 0);
                t->step = TRACKER_STEP_WAITING;
                // While STOPPING, only the answer to a request built as STOPPING ends the session.
                // An answer to an earlier event means the stop is still to be sent.
                if (t->phase.load() == TRACKER_PHASE_STOPPING) {
                    if (t->requestPhase == TRACKER_PHASE_STOPPING) {
                        GoIdle(t, "Tracker idle...");
                    } else {
                        // A stop came while an announce was on its way: the tracker now
                        // knows us, so it hears "stopped" next.
                        t->announced = 1;
                        // Interval 0 makes the next tick send "stopped" at once, to the same URL.
                        t->interval = 0;
                    }
                }
            }
        }
    }
    // Outside the lock: the receiver may call back into the client.
    if (callReceiver && receiver) receiver(base, t, receiverData, receiverCopy);
}

// --- Decoding --------------------------------------------------------------------------------

int Tracker_DecodeBody(Tracker* tracker, const void* body, int64_t length, IpAddress trackerAddress) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    // A null body is allowed only with a length of 0 or less, which Decode refuses with an error.
    if (length > 0) CORE_CHECK_POINTER(body);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Fills status, interval, id, traverse server and the decoded peers like an answer in the
    // cycle, but adds nothing to the Base's address list.
    return Decode(tracker, body, length, trackerAddress) ? 1 : 0;
}

int Tracker_GetDecodedPeerCount(Tracker* tracker) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    return tracker->peerCount;
}

int Tracker_GetDecodedPeer(Tracker* tracker, int index, TrackerPeer* peer) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(peer);
    MutexGuard lock(tracker->lock, kCoreSource, __LINE__);
    // Index from 0 to Tracker_GetDecodedPeerCount() - 1; the peers are those of the last decode.
    if (index < 0 || index >= tracker->peerCount) return 0;
    *peer = tracker->peers[index];
    return 1;
}

// --- Helpers ---------------------------------------------------------------------------------

int Tracker_EncodeBytes(const void* bytes, int length, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(dst);
    // With no room nothing is written; otherwise dst is an empty string until the encoding
    // succeeds.
    if (room < 1) return 0;
    dst[0] = 0;
    if (length > 0) CORE_CHECK_POINTER(bytes);
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int at = 0;
    for (int i = 0; i < length; ++i) {
        const int need = IsUnreserved(p[i]) ? 1 : 3;
        // All or nothing: if the next character would leave no room for the terminator, dst is
        // emptied and 0 returned. A 20-byte value that needs escaping everywhere needs room 61.
        if (at + need > room - 1) {
            dst[0] = 0;
            return 0;
        }
        if (need == 1) {
            dst[at++] = static_cast<char>(p[i]);
        } else {
            dst[at++] = '%';
            // Uppercase hex, high nibble first: byte 0xAB becomes "%AB".
            dst[at++] = kHex[p[i] >> 4];
            dst[at++] = kHex[p[i] & 15];
        }
    }
    dst[at] = 0;
    return 1;
}

void Tracker_Log(Tracker* tracker, const char* format, ...) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(format);
    // logLock, not lock, so the announce cycle can log while it holds lock.
    MutexGuard lock(tracker->logLock, kCoreSource, __LINE__);
    va_list args;
    va_start(args, format);
    // A line longer than the room is cut by Text_FormatArgs; the stored line is the latest one
    // only.
    Text_FormatArgs(tracker->lastLine, sizeof tracker->lastLine, format, args);
    va_end(args);
    // Counted even when not printed, so a caller of Tracker_GetLastLine can tell a new line from
    // one it has seen.
    ++tracker->lineCounter;
    if (tracker->verbose) Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "%s", tracker->lastLine);
}

int Tracker_GetLastLine(Tracker* tracker, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(tracker, TrackerClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(tracker->logLock, kCoreSource, __LINE__);
    Text_Copy(dst, tracker->lastLine, room);
    // Returns the line counter, not a success flag: 0 until the first logged line.
    return tracker->lineCounter;
}
