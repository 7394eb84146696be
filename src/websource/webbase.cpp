// The web-seed set: members per reliable source, pieces handed out among them, totals.
#include "websource/webbase.h"

#include <atomic>

#include "content/content.h"
#include "content/urllist.h"
#include "runtime/bitfield.h"
#include "runtime/hashqueue.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "websource/webpeer.h"

// Class tag checked by CORE_CHECK_CLASS on every entry point; kCoreSource names this file to each
// MutexGuard.
extern const char WebBaseClass[] = "BASE\\webbase";
static const char* const kCoreSource = WebBaseClass;
static const char WebBaseMemberClass[] = "BASE\\webbase member";

// One node of the set's doubly linked member list. A member marked removed stays linked until no
// walker holds a reference, so a pointer held by a walk stays valid until its GetNext or Release.
struct WebBaseMember {
    ClassHandle classHandle;
    // Walkers holding this member (GetFirst/GetNext/Release). FreeUnused frees a removed member
    // only at zero.
    int references;
    // Set by ScanSources under the lock. Walks skip the member from then on, and FreeUnused may
    // free it.
    int removed;
    WebPeer* peer;
    WebBaseMember* next;
    WebBaseMember* previous;
};
CORE_TAG_FIRST(WebBaseMember);

struct WebBase {
    ClassHandle classHandle;
    std::atomic<int> enabled;         // what the controlling thread asked for
    int applied;                      // what the engine thread last applied
    Mutex* lock;
    // Index into the names in WebBase_SetChunkSelection (0 to 5). It is copied into each peer only
    // when AddSource creates it.
    int chunkSelection;
    int stagger;
    double shortDelay;
    // Set to 0 on each enabling. GetTotals adds the live members' totals to it, so the bytes of
    // freed members keep counting.
    int64_t received;                 // totals of members already freed
    double currentReceive;
    double averageReceive;
    double peakReceive;
    double rateTime;
    // Total received at rateTime. Process turns the change since then into currentReceive.
    int64_t rateBytes;
    double enabledTime;
    // Written by Process for its own pass. WebBase_GetActiveCount recounts instead of reading it.
    int activeCount;
    std::atomic<int> running;         // members with a request to make or under way
    char status[WEBBASE_STATUS_ROOM];
    WebBaseMember* head;
    // Includes removed members not yet freed. WebBase_GetMemberCount walks the list and skips
    // those.
    int count;
    Content* content;
    WebSourceHost host;
    BitField* wanted;                 // handed down by the transfer
    // Nonzero only when the last SetWanted gave a field sized to the piece count. Otherwise
    // PieceFree uses the content's wanted bits.
    int haveWanted;
    BitField* taken;                  // pieces a member is fetching
    HashQueue* hashes;                // the members' finished pieces are hashed and written here
};
CORE_TAG_FIRST(WebBase);

namespace {

// Null at the end of the list. Every walk goes through it, so removed members are never handed
// out.
WebBaseMember* FirstLive(WebBaseMember* m) {
    while (m && m->removed) m = m->next;
    return m;
}

// Caller holds the lock. References are not checked here: FreeUnused checks them first, while
// Delete frees regardless.
void FreeMember(WebBase* set, WebBaseMember* m) {
    if (m->previous) m->previous->next = m->next;
    else set->head = m->next;
    if (m->next) m->next->previous = m->previous;
    --set->count;
    WebPeer_Delete(&m->peer);
    m->classHandle = nullptr;
    MEMORY_FREE(m, sizeof(WebBaseMember));
}

// Under the lock: members removed and no longer referenced go, their bytes stay counted.
void FreeUnused(WebBase* set) {
    WebBaseMember* m = set->head;
    while (m) {
        // Saved before the free, since FreeMember releases m.
        WebBaseMember* next = m->next;
        if (m->removed && m->references == 0) {
            int64_t received = 0;
            // Read before FreeMember deletes the peer, so the set's received total does not drop.
            WebPeer_GetTotals(m->peer, &received, nullptr, nullptr, nullptr, nullptr);
            set->received += received;
            FreeMember(set, m);
        }
        m = next;
    }
}

// Walks with references, not the lock, so each WebPeer_SetState and its logging run unlocked. The
// FAILURE comparisons rely on the state ordering also used by WebPeer_Close: a member already in
// CLOSE is left alone.
void SetAllStates(WebBase* set, int state) {
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
        WebPeer* peer = WebBase_GetPeer(set, m);
        if (state == WEBPEER_SHUTDOWN) {
            // The others shut down on their next step; one waiting out a failure closes now,
            // so that its delay cannot wake it while the set is off.
            const int now = WebPeer_GetState(peer);
            if (now < WEBPEER_FAILURE) WebPeer_SetState(peer, WEBPEER_SHUTDOWN);
            else if (now == WEBPEER_FAILURE) WebPeer_SetState(peer, WEBPEER_CLOSE);
        } else {
            WebPeer_SetState(peer, state);
        }
    }
}

// Called from TakePiece with the lock held. A piece is free when no member holds it, the content
// lacks it, and it is wanted.
bool PieceFree(WebBase* set, int piece) {
    if (BitField_Get(set->taken, piece)) return false;
    if (BitField_Get(Content_GetHaveBits(set->content), piece)) return false;
    if (set->haveWanted) return BitField_Get(set->wanted, piece) != 0;
    return BitField_Get(Content_GetWantedBits(set->content), piece) != 0;
}

}  // namespace

int WebBase_Create(WebBase** set) noexcept {
    CORE_CHECK_POINTER(set);
    WebBase* s = MEMORY_NEW(WebBase, WebBaseClass);
    // Mode 2 is "Scarcity" in the names table.
    s->chunkSelection = 2;
    s->shortDelay = WEBPEER_SHORT_DELAY;
    Mutex_Create(&s->lock);
    BitField_Create(&s->wanted);
    BitField_Create(&s->taken);
    HashQueue_Create(&s->hashes);
    Text_Copy(s->status, "Initialized", sizeof s->status);
    *set = s;
    return 1;
}

void WebBase_Delete(WebBase** set) noexcept {
    CORE_CHECK_POINTER(set);
    WebBase* s = *set;
    if (!s) return;
    CORE_CHECK_CLASS(s, WebBaseClass);
    // Cleared first, so a concurrent IsEnabled already reports off.
    s->enabled = 0;
    {
        // Each FreeMember deletes its peer here, and WebPeer_Delete waits for that peer's pieces
        // still in hashing, all under the lock.
        MutexGuard lock(s->lock, kCoreSource, __LINE__);
        while (s->head) {
            WebBaseMember* m = s->head;
            if (m->references) {
                char url[WEBPEER_TEXT_ROOM];
                WebPeer_GetUrl(m->peer, url, sizeof url);
                Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "WebBase member instance still in use (%d:Peer [%s])",
                              m->references, url);
            }
            FreeMember(s, m);
        }
    }
    // The members waited for their pieces in hashing when they were freed.
    HashQueue_Delete(&s->hashes);
    // The bit fields and mutex go only after the last member, since FreeMember runs under the
    // lock.
    BitField_Delete(&s->taken);
    BitField_Delete(&s->wanted);
    Mutex_Delete(&s->lock);
    s->classHandle = nullptr;
    MEMORY_FREE(s, sizeof(WebBase));
    *set = nullptr;
}

int WebBase_SetContent(WebBase* set, Content* content) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(content);
    // Every member gets this content through WebPeer_SetParent, so it cannot change afterwards.
    if (set->content) CORE_ABORT("Parent handle already set\n");
    set->content = content;
    return 1;
}

void WebBase_SetHost(WebBase* set, const WebSourceHost* host) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // A null host clears every callback, so verified and failed reports are dropped and
    // AllowRequest admits everything.
    set->host = host ? *host : WebSourceHost{};
}

void WebBase_SetEnabled(WebBase* set, int enabled) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // No lock: the atomic is read by Process, which applies a change on its next pass.
    set->enabled = enabled ? 1 : 0;
}

int WebBase_IsEnabled(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    return set->enabled.load();
}

int WebBase_SetChunkSelection(WebBase* set, int mode) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    static const char* const kNames[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};
    // Logged before the range check, so a bad mode logs "Unknown", returns 0 and keeps the old
    // mode.
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "WebBase chunk selection set to %s",
                  mode >= 0 && mode <= 5 ? kNames[mode] : "Unknown");
    if (mode < 0 || mode > 5) return 0;
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // Members already created keep their own selection.
    set->chunkSelection = mode;
    return 1;
}

int WebBase_GetChunkSelection(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    return set->chunkSelection;
}

void WebBase_SetStagger(WebBase* set, int stagger) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    set->stagger = stagger ? 1 : 0;
}

int WebBase_GetStagger(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // Sources read in order have nothing to overlap.
    return set->chunkSelection != 0 ? set->stagger : 0;
}

void WebBase_SetShortDelay(WebBase* set, double seconds) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // Zero or negative restores the default. Peers read it only when added (AddSource and
    // SetParent), so existing members keep their delay.
    set->shortDelay = seconds > 0 ? seconds : WEBPEER_SHORT_DELAY;
}

double WebBase_GetShortDelay(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    return set->shortDelay;
}

int WebBase_SetWanted(WebBase* set, const BitField* wanted) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // Without content the count is 0, which rejects any field.
    const int pieces = set->content ? Content_GetPieceCount(set->content) : 0;
    // A mismatch leaves haveWanted 0 and the old copy unused. For example, 99 bits for a 100-piece
    // content falls back to the content's own wanted bits.
    set->haveWanted = wanted && BitField_GetSize(wanted) == pieces && pieces > 0;
    if (set->haveWanted) BitField_Copy(set->wanted, wanted);
    return 1;
}

int WebBase_GetFirst(WebBase* set, WebBaseMember** member) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(member);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    *member = FirstLive(set->head);
    // The reference is what keeps FreeUnused off this member until GetNext or Release drops it.
    if (*member) ++(*member)->references;
    return *member ? 1 : 0;
}

int WebBase_GetNext(WebBase* set, WebBaseMember* member, WebBaseMember** next) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_RECORD(member, WebBaseMemberClass);
    CORE_CHECK_POINTER(next);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // The old reference is dropped and the next one taken under one lock, so no other thread can
    // free the next member between the two steps. The guard keeps a count at zero from going
    // negative.
    if (member->references > 0) --member->references;
    *next = FirstLive(member->next);
    if (*next) ++(*next)->references;
    return *next ? 1 : 0;
}

void WebBase_Release(WebBase* set, WebBaseMember* member) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // Null is accepted, so a walk that already ended may call it.
    if (!member) return;
    CORE_CHECK_RECORD(member, WebBaseMemberClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    if (member->references > 0) --member->references;
}

WebPeer* WebBase_GetPeer(WebBase* set, WebBaseMember* member) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_RECORD(member, WebBaseMemberClass);
    // No lock: the peer pointer is fixed for the member's life.
    return member->peer;
}

int WebBase_AddSource(WebBase* set, const char* url, const char* id, int kind, WebPeer** peer) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(url);
    // Members need the content for their parent link, so nothing is added before SetContent.
    if (!set->content) return 0;
    WebPeer* p = nullptr;
    WebPeer_Create(&p);
    WebPeer_SetParent(p, set, set->content);
    WebPeer_SetVerbose(p, 1);
    // WebPeer_SetUrl rejects a URL of WEBPEER_TEXT_ROOM characters or more. The half-made peer is
    // then deleted and the caller gets 0.
    if (!WebPeer_SetUrl(p, url, kind)) {
        WebPeer_Delete(&p);
        return 0;
    }
    WebPeer_SetId(p, id);
    WebPeer_SetShortDelay(p, set->shortDelay);
    // The lock is taken only here: the peer was configured unlocked while nothing else could see
    // it.
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    WebPeer_SetChunkSelection(p, set->chunkSelection);
    // Overrides the Contact state WebPeer_Create sets, so the first step runs StartUp and prepares
    // the buffers and the HTTP client.
    WebPeer_SetState(p, WEBPEER_STARTUP);
    WebBaseMember* m = MEMORY_NEW(WebBaseMember, WebBaseMemberClass);
    m->peer = p;
    // Inserted at the head, behind any walk in progress. A sibling added during Process's stepping
    // loop is therefore not stepped in that same pass.
    m->next = set->head;
    if (set->head) set->head->previous = m;
    set->head = m;
    ++set->count;
    if (peer) *peer = p;
    return 1;
}

int WebBase_ScanSources(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    if (!set->content) return 0;
    UrlList* list = Content_GetReliableList(set->content);
    int count = 0;
    UrlList_GetCount(list, &count);
    Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Scanning reliable sources (%d)", count);
    // Members whose URL left the list.
    WebBaseMember* m = nullptr;
    // First pass: each live member's URL, as WebPeer_GetUrl reports it, is looked up
    // case-insensitively in the list.
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
        char url[WEBPEER_TEXT_ROOM];
        WebPeer_GetUrl(m->peer, url, sizeof url);
        bool found = false;
        UrlEntry* entry = nullptr;
        const char* text = nullptr;
        for (UrlList_GetFirst(list, &entry); entry && !found; UrlList_GetNext(list, entry, &entry)) {
            found = UrlList_GetUrl(list, entry, &text) && Text_EqualNoCase(text, url);
        }
        if (found) continue;
        char shown[WEBPEER_TEXT_ROOM];
        Text_SafeUrl(url, shown, sizeof shown);
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Removing reliable source [%s]", shown);
        // Closed as a plain close rather than a failure, so the retry timer never brings it back.
        // The removed flag then hides it from walks until Process frees it.
        WebPeer_Close(m->peer, "Removed", 0);
        // This guard ends with the loop body, before GetNext takes the lock again.
        MutexGuard lock(set->lock, kCoreSource, __LINE__);
        m->removed = 1;
    }
    // URLs no member has.
    UrlEntry* entry = nullptr;
    for (UrlList_GetFirst(list, &entry); entry; UrlList_GetNext(list, entry, &entry)) {
        const char* text = nullptr;
        const char* id = nullptr;
        if (!UrlList_GetUrl(list, entry, &text)) continue;
        UrlList_GetId(list, entry, &id);
        bool found = false;
        for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
            char url[WEBPEER_TEXT_ROOM];
            WebPeer_GetUrl(m->peer, url, sizeof url);
            if (Text_EqualNoCase(text, url)) {
                found = true;
                // The walk stops early, so the reference GetNext took must be dropped here.
                WebBase_Release(set, m);
                break;
            }
        }
        if (found) continue;
        char shown[WEBPEER_TEXT_ROOM];
        Text_SafeUrl(text, shown, sizeof shown);
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "Adding reliable source [%s] [%s]", shown, id ? id : "");
        WebPeer* peer = nullptr;
        // A URL AddSource rejects is skipped after the log line; the next scan tries it again.
        if (!WebBase_AddSource(set, text, id, UrlList_GetKind(list, entry), &peer)) continue;
        int unique = 0;
        UrlList_GetUnique(list, entry, &unique);
        WebPeer_SetUnique(peer, unique);
    }
    return 1;
}

void WebBase_Process(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    if (!set->content) return;
    const int enabled = set->enabled.load();
    // Only a change since the last applied value acts, so repeated SetEnabled calls between passes
    // count once.
    if (enabled != set->applied) {
        set->applied = enabled;
        if (enabled) {
            // Restarts the rate base and the freed members' total, so averageReceive measures from
            // this enabling.
            set->received = 0;
            set->enabledTime = set->rateTime = Clock_Seconds();
            set->rateBytes = 0;
            {
                MutexGuard lock(set->lock, kCoreSource, __LINE__);
                // Resized to the current piece count and cleared, so no piece stays held from a
                // previous run.
                BitField_SetSize(set->taken, Content_GetPieceCount(set->content));
                BitField_ClearAll(set->taken);
            }
            // Sources are synced before the states are set, so newly added members also receive
            // STARTUP.
            WebBase_ScanSources(set);
            SetAllStates(set, WEBPEER_STARTUP);
        } else {
            SetAllStates(set, WEBPEER_SHUTDOWN);
        }
    }
    // Members are stepped without the lock: a step may walk the set or give pieces back.
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) WebPeer_Process(m->peer);
    int64_t received = 0;
    // Called before the lock below, because GetTotals takes the lock and walks the list itself.
    WebBase_GetTotals(set, &received, nullptr, nullptr, nullptr, nullptr);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // Counted once every member has stepped: a step may wake a member stepped before it.
    int active = 0;
    int running = 0;
    for (m = FirstLive(set->head); m; m = FirstLive(m->next)) {
        const int state = WebPeer_GetState(m->peer);
        if (state != WEBPEER_FAILURE) ++active;
        if (state == WEBPEER_STARTUP || state == WEBPEER_CONTACT || state == WEBPEER_GOOD) ++running;
    }
    // Published atomically for GetRunningCount and GetSockets, which read it without the lock.
    set->running = running;
    set->activeCount = active;
    const double now = Clock_Seconds();
    // Rates change at most once a second. For example, 3,000,000 bytes now against a base of
    // 1,000,000 two seconds earlier gives currentReceive 1,000,000 bytes per second.
    if (now - set->rateTime >= 1) {
        set->currentReceive = static_cast<double>(received - set->rateBytes) / (now - set->rateTime);
        // Clamped because the total can fall between updates, for example while a removed member
        // awaits freeing and is skipped by GetTotals.
        if (set->currentReceive < 0) set->currentReceive = 0;
        set->rateBytes = received;
        set->rateTime = now;
        // Guarded so that a clock not past enabledTime never divides by zero. peakReceive is never
        // lowered.
        if (now > set->enabledTime) set->averageReceive = static_cast<double>(received) / (now - set->enabledTime);
        if (set->currentReceive > set->peakReceive) set->peakReceive = set->currentReceive;
    }
    // Last and under the same lock, after every member's step and the counts, so a member freed
    // here was not referenced by this pass.
    FreeUnused(set);
}

int WebBase_GetRunningCount(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    return set->running.load(std::memory_order_relaxed);
}

int WebBase_GetSockets(WebBase* set, Socket** sockets, int room) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(sockets);
    // With nothing running, answers 0 without the lock. Only members in GOOD with an open
    // connection add a socket.
    if (set->running.load(std::memory_order_relaxed) == 0) return 0;
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    int count = 0;
    for (WebBaseMember* m = FirstLive(set->head); m && count < room; m = FirstLive(m->next)) {
        if (WebPeer_GetSocket(m->peer, &sockets[count])) ++count;
    }
    return count;
}

int WebBase_GetActiveCount(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    int active = 0;
    for (WebBaseMember* m = FirstLive(set->head); m; m = FirstLive(m->next)) {
        if (WebPeer_GetState(m->peer) != WEBPEER_FAILURE) ++active;
    }
    return active;
}

int WebBase_GetMemberCount(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    int count = 0;
    for (WebBaseMember* m = FirstLive(set->head); m; m = FirstLive(m->next)) ++count;
    return count;
}

// Counts above 1 are halved after any saturation to keep room under the cap. For example, with 3
// active and counts {248, 10}: 251 is capped to 250, 10 becomes 13, then both halve to {125, 6}.
int WebBase_AddAvailability(WebBase* set, int reset, uint8_t* counts, int length) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(counts);
    if (length < 0) return 0;
    if (reset) {
        for (int i = 0; i < length; ++i) counts[i] = 0;
    }
    const int active = WebBase_GetActiveCount(set);
    if (active == 0) return 1;
    bool saturated = false;
    for (int i = 0; i < length; ++i) {
        // A count already at the cap is not raised and does not set saturated.
        if (counts[i] >= WEBBASE_COUNT_CAP) continue;
        int sum = counts[i] + active;
        if (sum > WEBBASE_COUNT_CAP) {
            sum = WEBBASE_COUNT_CAP;
            saturated = true;
        }
        counts[i] = static_cast<uint8_t>(sum);
    }
    if (saturated) {
        for (int i = 0; i < length; ++i) {
            if (counts[i] > 1) counts[i] = static_cast<uint8_t>(counts[i] >> 1);
        }
    }
    return 1;
}

int WebBase_GetTotals(WebBase* set, int64_t* received, int64_t* sent, int64_t* verified, int64_t* failed,
                      int64_t* unchecked) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // The freed members' total is read under the lock; the walk then adds the live members. A
    // removed member not yet freed is skipped by the walk until FreeUnused folds it in.
    int64_t r = 0, v = 0, f = 0, u = 0;
    {
        MutexGuard lock(set->lock, kCoreSource, __LINE__);
        r = set->received;
    }
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
        int64_t mr = 0, mv = 0, mf = 0, mu = 0;
        WebPeer_GetTotals(m->peer, &mr, nullptr, &mv, &mf, &mu);
        r += mr;
        v += mv;
        f += mf;
        u += mu;
    }
    if (received) *received = r;
    // The set never sends, so sent is always 0.
    if (sent) *sent = 0;
    if (verified) *verified = v;
    if (failed) *failed = f;
    if (unchecked) *unchecked = u;
    return 1;
}

int WebBase_GetReceiveRates(WebBase* set, double* current, double* average, double* peak) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    if (current) *current = set->currentReceive;
    if (average) *average = set->averageReceive;
    if (peak) *peak = set->peakReceive;
    return 1;
}

int WebBase_GetTakenPieces(WebBase* set, BitField* taken) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(taken);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // The caller's field must match the set's size; otherwise 0 is returned and the field is left
    // unchanged.
    if (BitField_GetSize(taken) != BitField_GetSize(set->taken)) return 0;
    return BitField_Combine(taken, set->taken);
}

int WebBase_PrintStatus(WebBase* set, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    char letters[WEBBASE_STATUS_ROOM] = "";
    int used = 0;
    WebBaseMember* m = nullptr;
    for (WebBase_GetFirst(set, &m); m; WebBase_GetNext(set, m, &m)) {
        // Two characters per member, so after 150 members "..." ends the line. 300 plus "..." and
        // the NUL fit WEBBASE_STATUS_ROOM. The reference is dropped because the walk stops.
        if (used >= 300) {
            Text_Append(letters, "...", sizeof letters);
            WebBase_Release(set, m);
            break;
        }
        char letter[3] = {'?', ' ', 0};
        switch (WebPeer_GetState(m->peer)) {
            case WEBPEER_INACTIVE: letter[0] = 'I'; break;
            case WEBPEER_STARTUP: letter[0] = 'S'; break;
            case WEBPEER_CONTACT: letter[0] = 'C'; break;
            case WEBPEER_GOOD: letter[0] = 'G'; break;
            case WEBPEER_SHUTDOWN: letter[0] = 'X'; break;
            case WEBPEER_FAILURE: letter[0] = 'F'; break;
            case WEBPEER_CLOSE: letter[0] = 'D'; break;
            default: break;
        }
        Text_Append(letters, letter, sizeof letters);
        used += 2;
    }
    if (dst) Text_Copy(dst, letters, room);
    // No members means no log line, though dst is still written when given.
    if (!letters[0]) return 1;
    double current = 0, average = 0;
    WebBase_GetReceiveRates(set, &current, &average, nullptr);
    char name[11];
    // The content name is cut to 10 characters to fit the log's %10s column. Rates are shown in
    // KiB per second.
    Text_Copy(name, Content_GetName(set->content), sizeof name);
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "%10s:         Web = D:%4d/%4d      [%3d    :%s]", name,
                  static_cast<int>(average / 1024), static_cast<int>(current / 1024), WebBase_GetActiveCount(set),
                  letters);
    return 1;
}

int WebBase_TakePiece(WebBase* set, WebPeer* peer, int order, int after, int64_t from, int64_t limit, int* piece) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    CORE_CHECK_POINTER(piece);
    *piece = -1;
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    const int pieces = Content_GetPieceCount(set->content);
    // Needs content set: the piece count is read from it without a check.
    if (pieces <= 0) return 0;
    // Resized here as well, so a content whose piece count changed after enabling does not index
    // past the field.
    if (BitField_GetSize(set->taken) != pieces) {
        BitField_SetSize(set->taken, pieces);
        BitField_ClearAll(set->taken);
    }
    const int64_t length = Content_GetPieceLength(set->content);
    // A piece that failed its hash from this source goes to it again only when no other piece
    // is free: another source may have the right bytes, and a server's passing fault is
    // retried at the end.
    for (int pass = 0; pass < 2 && *piece < 0; ++pass) {
        // On pass 0 the pieces this peer already failed are excluded; pass 1 admits them. A null
        // peer has no failures, since WebPeer_HasFailed returns 0 for it.
        const auto usable = [&](int i) { return PieceFree(set, i) && (pass == 1 || !WebPeer_HasFailed(peer, i)); };
        if (limit >= 0) {
            // Within a stream: the first free piece that starts in [from, limit).
            for (int64_t i = (from + length - 1) / length; i < pieces && i * length < limit; ++i) {
                if (usable(static_cast<int>(i))) {
                    *piece = static_cast<int>(i);
                    break;
                }
            }
        } else if (order == 3) {
            // Order 3, "Backward" in the names table, takes the highest free piece.
            for (int i = pieces - 1; i >= 0 && *piece < 0; --i) {
                if (usable(i)) *piece = i;
            }
        } else {
            // In order after the last piece taken, wrapping: each source keeps to its own run.
            const int start = order == 0 || after < 0 ? 0 : (after + 1) % pieces;
            for (int k = 0; k < pieces && *piece < 0; ++k) {
                const int i = (start + k) % pieces;
                if (usable(i)) *piece = i;
            }
        }
    }
    if (*piece < 0) return 0;
    // Held until WebBase_ReturnPiece; no other member can take it meanwhile.
    BitField_Set(set->taken, *piece);
    return 1;
}

void WebBase_ReturnPiece(WebBase* set, int piece) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    MutexGuard lock(set->lock, kCoreSource, __LINE__);
    // An index outside the field is ignored, and returning a piece already free changes nothing.
    if (BitField_HasIndex(set->taken, piece)) BitField_Clear(set->taken, piece);
}

HashQueue* WebBase_GetHashQueue(WebBase* set) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // No lock: the queue is fixed from Create to Delete.
    return set->hashes;
}

void WebBase_ReportVerified(WebBase* set, int piece) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    if (set->host.verified) set->host.verified(set->host.user, piece);
}

int WebBase_AllowRequest(WebBase* set, const char* source, int64_t bytes) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    // Without a shaper every request is admitted.
    return set->host.allowRequest ? set->host.allowRequest(set->host.user, source, bytes) : 1;
}

void WebBase_ReportFailed(WebBase* set, int piece) noexcept {
    CORE_CHECK_CLASS(set, WebBaseClass);
    if (set->host.failed) set->host.failed(set->host.user, piece);
}
