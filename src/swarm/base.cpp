// The Base: one torrent's transfer, its lifecycle, completion and summaries.
#include "swarm/base.h"

#include <atomic>
#include <cstdarg>

#include "content/content.h"
#include "content/filelist.h"
#include "content/scan.h"
#include "runtime/assoclist.h"
#include "runtime/bitfield.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/bitbase.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "swarm/piece.h"
#include "swarm/tracker.h"
#include "shaping/trafficshape.h"
#include "websource/webbase.h"

extern const char BaseClass[] = "BASE\\base";
static const char* const kCoreSource = BaseClass;

struct Base {
    ClassHandle classHandle;
    std::atomic<int> active;      // read by the tick without the lock
    int verbose;
    Mutex* lock;
    Mutex* logLock;               // lines come from the engine and the controlling thread
    Event* stop;
    int order;
    int peersEnabled;
    int reliableEnabled;
    int acceleratorAllowed;
    double startTime;
    std::atomic<double> completionTime;
    double stopTime;
    Manager* manager;
    Content* content;
    IPList* addresses;
    BitBase* peers;
    Piece* picker;
    Tracker* tracker;
    WebBase* web;                 // the reliable sources
    BitField* webWanted;          // what the web peers may fetch, handed down each tick
    double webWantedTime;         // when it was last worked out
    BitField* webBusy;            // scratch: every missing piece
    std::atomic<TrafficShape*> shaper;   // the transfer's own, once created
    std::atomic<int> peerHandle;  // the shaper's handle of the peer rule name
    char peerRule[BASE_RULE_ROOM];
    AssocList* reliableRules;     // reliable source URL -> rule name
    char lastLog[BASE_LOG_ROOM];
};
CORE_TAG_FIRST(Base);

namespace {

const char* const kOrderNames[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};

void FileCompleted(void* user, const char* path) { Base_FileCompleted(static_cast<Base*>(user), path); }

// Hashing borrows the Manager's one piece buffer: all transfers hash in turn.
uint8_t* LendBuffer(void* user, int64_t size) {
    return Manager_LockSharedBuffer(static_cast<Base*>(user)->manager, size);
}
void ReturnBuffer(void* user) { Manager_UnlockSharedBuffer(static_cast<Base*>(user)->manager); }

// A new metafile: the addresses of the old torrent's peers mean nothing for it.
void ForgetAddresses(void* user) { IPList_Clear(static_cast<Base*>(user)->addresses); }

// Every byte written so far reaches the disk and no file stays held open.
void ReleaseFiles(Base* base) {
    FileList* files = Content_GetFileList(base->content);
    FileList_SetLocked(files, 0);
    FileList_CloseAll(files);
}

void DetectCompletion(Base* base);

// A piece a web peer brought is announced like one from a peer.
void WebVerified(void* user, int piece) { BitBase_QueueHave(static_cast<Base*>(user)->peers, piece); }

// Under the Base's lock: the peers' handle follows the peer rule name and the shaper, so an
// admission reads it without a lookup.
void BindPeerRule(Base* base) {
    int handle = 0;
    TrafficShape* shaper = base->shaper.load();
    if (shaper && base->peerRule[0]) TrafficShape_GetLookupHandle(shaper, base->peerRule, &handle);
    base->peerHandle = handle;
}

int WebAllowRequest(void* user, const char* source, int64_t bytes) {
    return Base_AllowTraffic(static_cast<Base*>(user), 2, source, TRAFFICSHAPE_INCOMING, bytes);
}

// The web peers see what the transfer still wants and no peer is fetching; they never reach
// into the picker. The peers' queues are walked at most every BASE_WEB_WANTED_SECONDS: a web
// peer that takes a piece a peer picked since only fetches it twice.
void DriveWebSources(Base* base) {
    // Most torrents name no web seed: then there is nothing to hand down.
    if (WebBase_GetMemberCount(base->web) > 0) {
        const double now = Clock_Seconds();
        const bool peers = BitBase_GetMemberCount(base->peers) > 0;
        if (!peers || now - base->webWantedTime >= BASE_WEB_WANTED_SECONDS) {
            base->webWantedTime = now;
            const BitField* have = Content_GetHaveBits(base->content);
            const BitField* wanted = Content_GetWantedBits(base->content);
            if (BitField_GetSize(wanted) == BitField_GetSize(have)) {
                BitField_Copy(base->webWanted, wanted);
            } else {
                BitField_SetSize(base->webWanted, BitField_GetSize(have));
                BitField_SetAll(base->webWanted);
            }
            BitField_Except(base->webWanted, have);
            if (peers) {
                BitField_Copy(base->webBusy, base->webWanted);
                Piece_ExcludeBusy(base->picker, base->webWanted);
                // The end: every missing piece is with a peer. The web peers fetch them too, so
                // a slow or silent peer never holds up the last pieces.
                if (BitField_IsEmpty(base->webWanted)) BitField_Copy(base->webWanted, base->webBusy);
            }
            WebBase_SetWanted(base->web, base->webWanted);
        }
    }
    WebBase_Process(base->web);
}

}  // namespace

int Base_Create(Base** base) noexcept {
    CORE_CHECK_POINTER(base);
    Base* b = MEMORY_NEW(Base, BaseClass);
    b->order = BASE_ORDER_SCARCITY;
    b->peersEnabled = 1;
    b->reliableEnabled = 1;
    b->acceleratorAllowed = 1;
    Mutex_Create(&b->lock);
    Mutex_Create(&b->logLock);
    Event_Create(&b->stop);
    Content_Create(&b->content);
    Content_SetVerbose(b->content, 1);
    IPList_Create(&b->addresses);
    Content_SetLoadHook(b->content, ForgetAddresses, b);
    BitBase_Create(&b->peers);
    Piece_Create(&b->picker);
    // The application's tracker settings; the starter may change them.
    Tracker_Create(&b->tracker);
    Tracker_SetVerbose(b->tracker, 1);
    Tracker_SetRetryInterval(b->tracker, 30);
    Tracker_SetMaxFailures(b->tracker, 3);
    WebBase_Create(&b->web);
    BitField_Create(&b->webWanted);
    BitField_Create(&b->webBusy);
    AssocList_Create(&b->reliableRules);
    *base = b;
    return 1;
}

void Base_Delete(Base** base) noexcept {
    CORE_CHECK_POINTER(base);
    Base* b = *base;
    if (!b) return;
    CORE_CHECK_CLASS(b, BaseClass);
    Base_SetActive(b, 0);
    Tracker_Delete(&b->tracker);
    WebBase_Delete(&b->web);
    BitField_Delete(&b->webWanted);
    BitField_Delete(&b->webBusy);
    AssocList_Delete(&b->reliableRules);
    TrafficShape* shaper = b->shaper.exchange(nullptr);
    if (shaper) TrafficShape_Delete(&shaper);
    BitBase_Delete(&b->peers);
    Piece_Delete(&b->picker);
    Content_Delete(&b->content);
    IPList_Delete(&b->addresses);
    Event_Delete(&b->stop);
    Mutex_Delete(&b->logLock);
    Mutex_Delete(&b->lock);
    b->classHandle = nullptr;
    MEMORY_FREE(b, sizeof(Base));
    *base = nullptr;
}

int Base_SetManager(Base* base, Manager* manager) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(manager);
    if (base->manager) CORE_ABORT("Parent handle already set\n");
    base->manager = manager;
    Content_SetStorage(base->content, Manager_GetCache(manager), Manager_GetStorage(manager));
    Content_SetStopEvent(base->content, base->stop);
    FileList_SetCompletedCallback(Content_GetFileList(base->content), FileCompleted, base);
    Content_SetPieceBuffer(base->content, LendBuffer, ReturnBuffer, base);
    Piece_SetBase(base->picker, base);
    BitBase_SetBase(base->peers, base, base->picker);
    Tracker_SetBase(base->tracker, base);
    WebBase_SetContent(base->web, base->content);
    const WebSourceHost host{base, WebVerified, nullptr, WebAllowRequest};
    WebBase_SetHost(base->web, &host);
    return 1;
}

Manager* Base_GetManager(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->manager;
}

int Base_SetActive(Base* base, int active) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    active = active ? 1 : 0;
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    if (!active) Event_Set(base->stop, 1);
    if (active == base->active.load()) return 1;
    base->active = active;
    BitBase_SetActive(base->peers, active && base->peersEnabled);
    // A transfer without peers has nothing to announce.
    Tracker_SetActive(base->tracker, active && base->peersEnabled);
    // Stopping or pausing shuts the web peers down on the next tick.
    WebBase_SetEnabled(base->web, active && base->reliableEnabled);
    if (active) {
        Event_Set(base->stop, 0);
        // A new start counts only its own write failures.
        Content_ClearWriteFailures(base->content);
        base->startTime = Clock_Seconds();
        base->completionTime = 0;
        base->stopTime = 0;
        return 1;
    }
    base->stopTime = Clock_Seconds();
    Base_PrintSummary(base);
    // The peer sides stop first (so nothing writes after the flush), then the files go.
    ReleaseFiles(base);
    return 1;
}

int Base_IsActive(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->active.load();
}

void Base_Tick(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    TrafficShape* shaper = base->shaper.load(std::memory_order_acquire);
    if (shaper && TrafficShape_GetEnabled(shaper)) TrafficShape_Update(shaper);
    // Also while stopped: the peer set closes its connections on this thread, and the
    // tracker client announces "stopped".
    if (base->manager) BitBase_Tick(base->peers);
    if (base->active.load()) DetectCompletion(base);
    if (base->manager) Tracker_Tick(base->tracker);
    if (base->manager) DriveWebSources(base);
}

namespace {

void DetectCompletion(Base* base) {
    if (base->completionTime.load() != 0) return;
    const BitField* have = Content_GetHaveBits(base->content);
    if (BitField_GetSize(have) == 0 || !BitField_IsFull(have)) return;
    const double now = Clock_Seconds();
    base->completionTime = now;
    char duration[96];
    Time_FormatDuration(now - base->startTime, DURATION_LOG, duration, sizeof duration);
    Base_Log(base, "Download completed (session time %s)", duration);
    double fill = 0;
    int64_t cached = 0;
    FileList_GetCacheFill(Content_GetFileList(base->content), &fill, &cached);
    Base_Log(base, "Cache efficiency at %.2f%% / Usage %.1f megs", fill, static_cast<double>(cached) / 1048576.0);
    ReleaseFiles(base);
    Base_Log(base, "Active as pure content source (seed mode).");
    // The tracker hears "completed" now rather than at its next interval.
    if (Tracker_GetPhase(base->tracker) == TRACKER_PHASE_LEECHING) Tracker_AnnounceNow(base->tracker);
}

}  // namespace

void Base_SetVerbose(Base* base, int verbose) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    base->verbose = verbose ? 1 : 0;
}

int Base_SetPeersEnabled(Base* base, int enabled) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    base->peersEnabled = enabled ? 1 : 0;
    BitBase_SetActive(base->peers, base->active.load() && base->peersEnabled);
    if (base->active.load()) Tracker_SetActive(base->tracker, base->peersEnabled);
    return 1;
}

int Base_GetPeersEnabled(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    return base->peersEnabled;
}

int Base_SetReliableEnabled(Base* base, int enabled) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    base->reliableEnabled = enabled ? 1 : 0;
    WebBase_SetEnabled(base->web, base->active.load() && base->reliableEnabled);
    return 1;
}

void Base_SetReliableStagger(Base* base, int stagger) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    WebBase_SetStagger(base->web, stagger);
}

int Base_GetReliableEnabled(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    return base->reliableEnabled;
}

const char* Base_OrderName(int mode) noexcept {
    return mode >= 0 && mode <= BASE_ORDER_SEQUENTIAL_RANGED ? kOrderNames[mode] : "Unknown";
}

int Base_SetOrder(Base* base, int mode) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Base chunk selection set to %s", Base_OrderName(mode));
    if (mode < 0 || mode > BASE_ORDER_SEQUENTIAL_RANGED) return 0;
    base->order = mode;
    // Scissor: the peers fetch from the end, and no piece jumps the queue.
    BitBase_SetOrder(base->peers, mode == BASE_ORDER_SCISSOR ? BASE_ORDER_BACKWARD : mode);
    Piece_SetPriorityList(base->picker, mode == BASE_ORDER_SCISSOR ? 0 : 1);
    return 1;
}

int Base_GetOrder(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->order;
}

int Base_IsAcceleratorAllowed(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->acceleratorAllowed;
}

double Base_GetCompletionTime(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->completionTime.load();
}

int Base_IsTrackerActive(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return Tracker_IsActive(base->tracker);
}

Tracker* Base_GetTracker(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->tracker;
}

void Base_FileCompleted(Base* base, const char* path) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(path);
}

void Base_PrintSummary(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    char duration[96];
    Time_FormatDuration(Clock_Seconds() - base->startTime, DURATION_LOG, duration, sizeof duration);
    Base_Log(base, "Operational         : %s", duration);
    Base_Log(base, "Hash Failures       : %d", Content_GetFailedCount(base->content));
}

BitBase* Base_GetBitBase(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->peers;
}

Piece* Base_GetPicker(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->picker;
}

Content* Base_GetContent(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->content;
}

TrafficShape* Base_CreateShaper(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    TrafficShape* shaper = base->shaper.load();
    if (!shaper) {
        TrafficShape_Create(&shaper);
        base->shaper.store(shaper, std::memory_order_release);
        BindPeerRule(base);
    }
    return shaper;
}

TrafficShape* Base_GetShaper(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->shaper.load(std::memory_order_acquire);
}

int Base_SetRuleID(Base* base, int kind, const char* identifier, const char* rule) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(rule);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    if (kind == 1) {
        Text_Copy(base->peerRule, rule, sizeof base->peerRule);
        BindPeerRule(base);
        return 1;
    }
    if (kind == 2) return AssocList_Set(base->reliableRules, identifier ? identifier : "", rule);
    return 0;
}

int Base_GetRuleID(Base* base, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(base->lock, kCoreSource, __LINE__);
    Text_Copy(dst, base->peerRule, room);
    return base->peerRule[0] ? 1 : 0;
}

int Base_GetRuleHandle(Base* base, int kind, const char* identifier, int* handle) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(handle);
    *handle = 0;
    TrafficShape* shaper = base->shaper.load(std::memory_order_acquire);
    if (!shaper) return 0;
    if (kind == 1) {
        *handle = base->peerHandle.load(std::memory_order_relaxed);
        return *handle != 0;
    }
    if (kind != 2) return 0;
    char rule[BASE_RULE_ROOM] = "";
    {
        MutexGuard lock(base->lock, kCoreSource, __LINE__);
        if (!identifier || !AssocList_Get(base->reliableRules, identifier, rule, sizeof rule) || !rule[0]) {
            // A source without a name of its own: the first one set.
            AssocEntry* first = nullptr;
            if (AssocList_First(base->reliableRules, &first)) {
                AssocList_GetEntry(base->reliableRules, first, nullptr, 0, rule, sizeof rule);
            }
        }
    }
    if (!rule[0]) return 0;
    return TrafficShape_GetLookupHandle(shaper, rule, handle) && *handle != 0;
}

int Base_AllowTraffic(Base* base, int kind, const char* identifier, int direction, int64_t bytes) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
#ifdef TORVA_NO_SHAPER
    return 1;
#endif
    TrafficShape* shaper = base->shaper.load(std::memory_order_acquire);
    // The unthrottled case costs one load and one flag.
    if (!shaper || !TrafficShape_IsLimited(shaper, direction)) return 1;
    int handle = 0;
    if (!Base_GetRuleHandle(base, kind, identifier, &handle)) return 1;
    return TrafficShape_AllowSend(shaper, handle, direction, bytes);
}

WebBase* Base_GetWebBase(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->web;
}

IPList* Base_GetIPList(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->addresses;
}

Event* Base_GetStopEvent(Base* base) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    return base->stop;
}

void Base_Log(Base* base, const char* format, ...) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(format);
    MutexGuard lock(base->logLock, kCoreSource, __LINE__);
    va_list args;
    va_start(args, format);
    Text_FormatArgs(base->lastLog, sizeof base->lastLog, format, args);
    va_end(args);
    if (!base->verbose) return;
    char name[10];
    Text_Copy(name, Content_GetName(base->content), sizeof name);
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%10s: %s", name, base->lastLog);
}

int Base_GetLastLog(Base* base, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(base, BaseClass);
    CORE_CHECK_POINTER(dst);
    MutexGuard lock(base->logLock, kCoreSource, __LINE__);
    return Text_Copy(dst, base->lastLog, room);
}
