// A web peer: whole pieces from one HTTP source, by byte ranges or read sequentially.
#include "websource/webpeer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "content/content.h"
#include "content/filelist.h"
#include "content/scan.h"
#include "content/urllist.h"
#include "net/url.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/crc32.h"
#include "runtime/hashqueue.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "websource/webbase.h"

extern const char WebPeerClass[] = "BASE\\webpeer";
static const char* const kCoreSource = WebPeerClass;

constexpr int WEBPEER_WRITE_SIZE = 256 * 1024;

// A finished piece being hashed and, when good, written by the set's hash queue. It stays
// taken from the set until the engine has settled it.
struct WebPeerCheck {
    HashJob job;
    uint8_t* buffer;
    FileList* files;
    int64_t position;                     // its first byte in the torrent
    uint8_t expected[SHA1_DIGEST_SIZE];
    int good;                             // set by the worker
    int written;                          // set by the worker
    int piece;
    int size;
    int request;                          // the request it came with (a redirect is learned only from it)
};

// In unique mode each file may live elsewhere: a redirect learned for one file's path (by the
// path's CRC-32, letter case ignored) is its own base.
struct WebPeerMemberBase {
    uint32_t key;
    char base[WEBPEER_TEXT_ROOM];
};

struct WebPeer {
    ClassHandle classHandle;
    int verbose;
    int chunkSelection;
    int sequential;                       // the server ignores ranges: whole files, read in order
    int kind;                             // URLLIST_KIND_*
    int unique;
    int stagger;                          // read from the set each step
    int siblingWoken;                     // the sibling was woken for the current request
    WebPeer* sibling;                     // the next member of this source's stagger ring, or none
    std::atomic<int> state;
    std::atomic<int64_t> received;
    std::atomic<int64_t> verifiedBytes;
    std::atomic<int64_t> failedBytes;
    std::atomic<int64_t> uncheckedBytes;
    std::atomic<int> verifiedCount;
    std::atomic<int> failedCount;
    std::atomic<int> uncheckedCount;
    std::atomic<double> retryDelay;
    std::atomic<int> piece;               // the piece being fetched, -1 none
    int errors;
    int failures;                         // failed requests in a row
    int badPieces;                        // pieces in a row that failed their hash
    double shortDelay;
    double created;
    double lastActivity;
    double stepStart;                     // when the current step began (its time budget)
    double lastDelivery;
    int lastPiece;                        // the last piece taken (the order continues after it)
    BitField* failedPieces;               // pieces from this source that failed their hash
    // The current piece: its bytes gather in the buffer from offset 0 up to fill.
    uint8_t* buffer;
    int bufferSize;
    int pieceSize;
    int fill;
    // Finished pieces in hashing, oldest first (a ring), and buffers free for the next piece.
    WebPeerCheck checks[WEBPEER_CHECK_DEPTH];
    int checkFirst;
    int checkCount;
    uint8_t* spare[WEBPEER_CHECK_DEPTH];
    int spareCount;
    // The current request.
    int requestSerial;
    FileListMember* member;
    int64_t requestStart;                 // file offset of the body's first byte
    int64_t skipTo;                       // file offset of the first byte wanted
    int64_t requestSize;                  // bytes asked for (ranged)
    int64_t requestReceived;              // body bytes of this response
    int requestPiece;
    int requestFill;                      // fill when the request began: a new response starts over there
    int ahead[WEBPEER_RANGE_PIECES];      // pieces taken for the rest of the range, in order
    int aheadCount;
    int httpCode;                         // the status line's code, also when the body was refused
    int streamDone;                       // a sequential read stopped on purpose: nothing more wanted from it
    char pendingClose[WEBPEER_TEXT_ROOM];  // a close decided inside a callback, done after the step
    double pendingDelay;
    char base[WEBPEER_URL_ROOM];
    std::vector<WebPeerMemberBase>* memberBases;   // unique mode, sorted by key; made on first use
    uint32_t requestKey;                  // the key of the current request's file path
    char source[WEBPEER_URL_ROOM];        // the URL as the content lists it (the shaper's name for it)
    int shaped;                           // the shaper refused the request in this step
    char parameters[WEBPEER_TEXT_ROOM];
    char id[WEBPEER_ID_ROOM];
    char requestUrl[WEBPEER_URL_ROOM];
    int requestTail;                      // where the part after the base starts in requestUrl
    Mutex* textLock;                      // the status text is read by other threads
    char status[WEBPEER_TEXT_ROOM];
    int messages;
    WebGet* get;
    WebBase* set;
    Content* content;
    FileList* files;
};
CORE_TAG_FIRST(WebPeer);

namespace {

void Log(WebPeer* p, const char* format, ...) TORVA_PRINTF(2, 3);
void Log(WebPeer* p, const char* format, ...) {
    char text[WEBPEER_TEXT_ROOM];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(text, sizeof text, format, args);
    va_end(args);
    {
        MutexGuard lock(p->textLock, kCoreSource, __LINE__);
        Text_Copy(p->status, text, sizeof p->status);
        ++p->messages;
    }
    if (p->verbose) {
        char shown[WEBPEER_TEXT_ROOM];
        Text_SafeUrl(p->base, shown, sizeof shown);
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%s: %s", shown, text);
    }
}

int ContentCallback(WebGet* webget, void* user);
int DataCallback(WebGet* webget, void* user, const char* data, int length, int* continueFlag);

bool ContentComplete(WebPeer* p) { return Content_GetPieceCount(p->content) > 0 && Content_GetBytesLeft(p->content) <= 0; }

// Stagger ring walks are bounded: a ring never holds more than a few members.
constexpr int kRingLimit = 16;

bool Busy(int state) { return state == WEBPEER_STARTUP || state == WEBPEER_CONTACT || state == WEBPEER_GOOD; }

// A second member for the same source, linked into this one's ring.
void AddSibling(WebPeer* p) {
    WebPeer* added = nullptr;
    if (!WebBase_AddSource(p->set, p->source, p->id, p->kind, &added)) return;
    WebPeer_SetUnique(added, p->unique);
    WebPeer_SetUrlParameters(added, p->parameters);
    added->sibling = p->sibling ? p->sibling : p;
    p->sibling = added;
    Log(p, "Added a staggered sibling");
}

// Walks the other members of p's stagger ring until fn returns true; true when it did.
template <class Fn>
bool AnySibling(WebPeer* p, Fn fn) {
    int steps = 0;
    for (WebPeer* s = p->sibling; s && s != p && steps < kRingLimit; s = s->sibling, ++steps) {
        if (fn(s)) return true;
    }
    return false;
}

// A member of a stagger ring may ask when no other member is starting a request or is still
// in the first half of one. (The one halfway through wakes an idle sibling; one that finishes
// while another is past its half goes on at once, else the two would take turns.)
bool MayStart(WebPeer* p) {
    return !AnySibling(p, [](WebPeer* s) {
        const int state = s->state.load();
        return state == WEBPEER_STARTUP || state == WEBPEER_CONTACT || (state == WEBPEER_GOOD && !s->siblingWoken);
    });
}

// Halfway through a request: the next member of the ring starts its own, when it is idle.
void WakeSibling(WebPeer* p) {
    WebPeer* next = p->sibling;
    if (next && next != p && next->state.load() == WEBPEER_INACTIVE) WebPeer_SetState(next, WEBPEER_CONTACT);
}

void LeaveRing(WebPeer* p) {
    if (!p->sibling) return;
    WebPeer* previous = p->sibling;
    int steps = 0;
    while (previous->sibling && previous->sibling != p && steps++ < kRingLimit) previous = previous->sibling;
    if (previous->sibling == p) previous->sibling = p->sibling == previous ? nullptr : p->sibling;
    p->sibling = nullptr;
}

// The current piece goes back to the set.
void GiveBack(WebPeer* p) {
    const int piece = p->piece.load();
    if (piece >= 0) WebBase_ReturnPiece(p->set, piece);
    p->piece = -1;
    p->fill = 0;
    p->member = nullptr;
}

// The pieces taken for the rest of a range go back.
void GiveBackAhead(WebPeer* p) {
    for (int k = 0; k < p->aheadCount; ++k) WebBase_ReturnPiece(p->set, p->ahead[k]);
    p->aheadCount = 0;
}

// The current piece and those taken for the rest of its range go back (the request ends).
void GiveBackAll(WebPeer* p) {
    GiveBackAhead(p);
    GiveBack(p);
}

// A range that ends with the current piece, at file offset `end` of member m, grows over the
// free pieces that follow in the same file (taken now, in order) while the shaper admits
// their bytes too. The bytes added.
int64_t TakeAhead(WebPeer* p, FileListMember* m, int64_t end) {
    const int64_t length = Content_GetPieceLength(p->content);
    const int64_t memberStart = FileList_GetMemberOffset(m);
    const int64_t memberLength = FileList_GetMemberLength(m);
    const int pieces = Content_GetPieceCount(p->content);
    const int64_t first = end;
    int next = p->piece.load() + 1;
    while (p->aheadCount < WEBPEER_RANGE_PIECES && end < memberLength && end - first < WEBPEER_RANGE_BYTES &&
           next < pieces) {
        const int64_t start = int64_t{next} * length;
        // Only the piece that starts where the range stands, and only when it is free.
        int taken = -1;
        if (start != memberStart + end || !WebBase_TakePiece(p->set, p, p->chunkSelection, -1, start, start + 1, &taken) ||
            taken != next) {
            if (taken >= 0) WebBase_ReturnPiece(p->set, taken);
            break;
        }
        const int64_t grown = std::min(memberLength, start + Content_GetPieceSize(p->content, next) - memberStart);
        if (!WebBase_AllowRequest(p->set, p->source, grown - end)) {
            WebBase_ReturnPiece(p->set, taken);
            break;
        }
        p->ahead[p->aheadCount++] = next;
        p->lastPiece = next;
        end = grown;
        ++next;
    }
    return end - first;
}

bool TakePiece(WebPeer* p, int64_t from, int64_t limit) {
    int piece = -1;
    if (!WebBase_TakePiece(p->set, p, p->chunkSelection, p->lastPiece, from, limit, &piece)) return false;
    p->piece = piece;
    p->lastPiece = piece;
    p->fill = 0;
    p->member = nullptr;
    p->pieceSize = Content_GetPieceSize(p->content, piece);
    return true;
}

// The member that holds torrent offset w (not a padding member, not empty).
FileListMember* MemberAt(FileList* files, int64_t w) {
    for (FileListMember* m = FileList_GetFirst(files); m; m = FileList_GetNext(files, m)) {
        const int64_t start = FileList_GetMemberOffset(m);
        if (w >= start && w < start + FileList_GetMemberLength(m)) return m;
    }
    return nullptr;
}

// Where a file's learned base stands, or would stand, in the sorted records.
std::vector<WebPeerMemberBase>::iterator FindBase(std::vector<WebPeerMemberBase>& bases, uint32_t key) {
    return std::lower_bound(bases.begin(), bases.end(), key,
                            [](const WebPeerMemberBase& b, uint32_t k) { return b.key < k; });
}

// The base learned for one file in unique mode, or null.
const char* MemberBase(WebPeer* p, uint32_t key) {
    if (!p->memberBases) return nullptr;
    const auto at = FindBase(*p->memberBases, key);
    return at != p->memberBases->end() && at->key == key ? at->base : nullptr;
}

// The current request went elsewhere by redirect.
bool Redirected(WebPeer* p, char* now, int room) {
    return WebGet_GetUrl(p->get, now, room) && !Text_Equal(now, p->requestUrl);
}

// After a verified piece: when the request went elsewhere by redirect and the final URL ends
// in the part we appended, what stands before it is the source's new base.
void LearnBase(WebPeer* p) {
    char now[WEBPEER_URL_ROOM];
    if (!Redirected(p, now, sizeof now)) return;
    char* query = const_cast<char*>(Text_FindChar(now, '?'));
    if (query) *query = 0;
    char tail[WEBPEER_URL_ROOM];
    Text_Copy(tail, p->requestUrl + p->requestTail, sizeof tail);
    char* tailQuery = const_cast<char*>(Text_FindChar(tail, '?'));
    if (tailQuery) *tailQuery = 0;
    const int nowLength = Text_Length(now);
    const int tailLength = Text_Length(tail);
    if (tailLength > nowLength || !Text_Equal(now + nowLength - tailLength, tail)) return;
    now[nowLength - tailLength] = 0;
    if (!now[0] || Text_Equal(now, p->base)) return;
    if (p->unique) {
        // Only this file moved; a base too long for the record stays unlearned.
        if (Text_Length(now) >= WEBPEER_TEXT_ROOM) return;
        if (!p->memberBases) p->memberBases = new (std::nothrow) std::vector<WebPeerMemberBase>;
        if (!p->memberBases) return;
        std::vector<WebPeerMemberBase>& bases = *p->memberBases;
        auto at = FindBase(bases, p->requestKey);
        if (at == bases.end() || at->key != p->requestKey) {
            WebPeerMemberBase added{};
            added.key = p->requestKey;
            at = bases.insert(at, added);
        } else if (Text_Equal(at->base, now)) {
            return;
        }
        Text_Copy(at->base, now, sizeof at->base);
        Log(p, "Learned new base URL for one file from redirection");
        return;
    }
    Log(p, "Learned new base URL from redirection");
    Text_Copy(p->base, now, sizeof p->base);
}

bool HavePiece(WebPeer* p, int piece) { return piece >= 0 && BitField_Get(Content_GetHaveBits(p->content), piece); }

uint8_t* NewBuffer(WebPeer* p) {
    if (p->spareCount > 0) return p->spare[--p->spareCount];
    return static_cast<uint8_t*>(MEMORY_ALLOC(p->bufferSize));
}

void KeepBuffer(WebPeer* p, uint8_t* buffer) {
    if (p->spareCount < WEBPEER_CHECK_DEPTH) p->spare[p->spareCount++] = buffer;
    else MEMORY_FREE(buffer, p->bufferSize);
}

// Pieces in hashing at once: a few, and no more than WEBPEER_CHECK_BYTES of buffers.
int CheckDepth(const WebPeer* p) {
    const int64_t fit = p->bufferSize > 0 ? WEBPEER_CHECK_BYTES / p->bufferSize : 1;
    return static_cast<int>(std::clamp<int64_t>(fit, 1, WEBPEER_CHECK_DEPTH));
}

// On the hash queue's second thread, once the digest is in: a good piece is written there, so
// that the engine thread only receives. The bytes match the metafile's hash, so they are the
// same bytes a peer may have brought for the piece meanwhile. In parts of 256 KiB, so that the
// engine's own writes never wait long behind one (each holds the storage's lock).
void WriteWhenGood(HashJob* job) {
    WebPeerCheck* c = static_cast<WebPeerCheck*>(job->user);
    c->good = std::memcmp(job->digest, c->expected, SHA1_DIGEST_SIZE) == 0 ? 1 : 0;
    c->written = 0;
    if (!c->good) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(job->bytes);
    for (int done = 0; done < job->length;) {
        const int part = std::min(job->length - done, WEBPEER_WRITE_SIZE);
        if (!FileList_WriteShared(c->files, c->position + done, bytes + done, part)) return;
        done += part;
    }
    c->written = 1;
}

// A hashed piece: settled when good (written by the worker, or here when the worker's write
// failed, which also records the error), counted either way, and released.
void Finish(WebPeer* p, int piece, const uint8_t* bytes, int size, const uint8_t* digest, bool written,
            bool sameRequest) {
    Content_SealPiece(p->content, piece, 0);
    if (HavePiece(p, piece)) {
        // A peer brought it first: the verified bytes on disk are not written over.
        Log(p, "Piece %d arrived from elsewhere first", piece);
        WebBase_ReturnPiece(p->set, piece);
        return;
    }
    int failed = 0;
    const int good = written ? Content_SettleWrittenPiece(p->content, piece)
                             : Content_AcceptPieceData(p->content, piece, bytes, size, digest, &failed);
    if (good) {
        ++p->verifiedCount;
        p->verifiedBytes += size;
        p->badPieces = 0;
        WebBase_ReportVerified(p->set, piece);
        if (sameRequest) LearnBase(p);
    } else if (failed) {
        ++p->failedCount;
        p->failedBytes += size;
        ++p->errors;
        ++p->badPieces;
        Log(p, "Piece %d failed its hash check (%d in a row)", piece, p->badPieces);
        if (BitField_GetSize(p->failedPieces) != Content_GetPieceCount(p->content)) {
            BitField_SetSize(p->failedPieces, Content_GetPieceCount(p->content));
            BitField_ClearAll(p->failedPieces);
        }
        BitField_Set(p->failedPieces, piece);
        WebBase_ReportFailed(p->set, piece);
    } else {
        ++p->uncheckedCount;
        p->uncheckedBytes += size;
        ++p->errors;
    }
    WebBase_ReturnPiece(p->set, piece);
    if (p->badPieces >= WEBPEER_MAX_BAD_PIECES && !p->pendingClose[0]) {
        Text_Copy(p->pendingClose, "Retired after repeated hash failures", sizeof p->pendingClose);
        p->pendingDelay = WEBPEER_LONG_DELAY;
    }
}

// Pieces whose digest is in are finished, oldest first; the oldest `wait` are waited for.
void CollectChecks(WebPeer* p, int wait) {
    HashQueue* queue = WebBase_GetHashQueue(p->set);
    while (p->checkCount > 0) {
        WebPeerCheck& c = p->checks[p->checkFirst];
        if (!HashJob_IsDone(&c.job)) {
            if (wait <= 0) return;
            HashQueue_Wait(queue, &c.job);
        }
        --wait;
        p->checkFirst = (p->checkFirst + 1) % WEBPEER_CHECK_DEPTH;
        --p->checkCount;
        Finish(p, c.piece, c.buffer, c.size, c.job.digest, c.written != 0, c.request == p->requestSerial);
        KeepBuffer(p, c.buffer);
    }
}

// The current piece is complete in the buffer: it is hashed (and written when good) beside
// the engine while the next piece arrives in another buffer.
void Deliver(WebPeer* p) {
    const int piece = p->piece.load();
    p->lastDelivery = Clock_Seconds();
    if (HavePiece(p, piece)) {
        Log(p, "Piece %d arrived from elsewhere first", piece);
        GiveBack(p);
        return;
    }
    Log(p, "Deliver %d:%d:%d (%d)", piece, 0, p->pieceSize, p->fill);
    HashQueue* queue = WebBase_GetHashQueue(p->set);
    if (!queue) {
        uint8_t digest[SHA1_DIGEST_SIZE];
        Sha1_Compute(p->buffer, static_cast<size_t>(p->pieceSize), digest);
        Finish(p, piece, p->buffer, p->pieceSize, digest, false, true);
    } else {
        if (p->checkCount >= CheckDepth(p)) CollectChecks(p, 1);
        WebPeerCheck& c = p->checks[(p->checkFirst + p->checkCount) % WEBPEER_CHECK_DEPTH];
        ++p->checkCount;
        c.buffer = p->buffer;
        c.piece = piece;
        c.size = p->pieceSize;
        c.request = p->requestSerial;
        c.files = p->files;
        c.position = int64_t{piece} * Content_GetPieceLength(p->content);
        const uint8_t* expected = Content_GetPieceHash(p->content, piece);
        if (expected) std::memcpy(c.expected, expected, SHA1_DIGEST_SIZE);
        else std::memset(c.expected, 0, SHA1_DIGEST_SIZE);
        c.good = c.written = 0;
        Content_SealPiece(p->content, piece, 1);
        HashQueue_Submit(queue, &c.job, c.buffer, c.size, WriteWhenGood, &c);
        p->buffer = NewBuffer(p);
        // A redirected request's piece is settled before the next request, so that a good
        // one moves the source to its new base first.
        char now[WEBPEER_URL_ROOM];
        if (Redirected(p, now, sizeof now)) CollectChecks(p, INT_MAX);
    }
    // Still taken from the set until its digest is in.
    p->piece = -1;
    p->fill = 0;
    p->member = nullptr;
}

// The buffers of a peer with nothing in hashing.
void FreeBuffers(WebPeer* p) {
    if (p->buffer) MEMORY_FREE(p->buffer, p->bufferSize);
    p->buffer = nullptr;
    while (p->spareCount > 0) {
        uint8_t* spare = p->spare[--p->spareCount];
        MEMORY_FREE(spare, p->bufferSize);
    }
}

void StartUp(WebPeer* p) {
    GiveBackAll(p);
    WebGet_Close(p->get, 1);
    CollectChecks(p, INT_MAX);
    const int length = Content_GetPieceLength(p->content);
    if (length != p->bufferSize) {
        FreeBuffers(p);
        p->bufferSize = length;
        p->buffer = NewBuffer(p);
    }
    if (!p->unique) WebGet_SetPersistent(p->get, 1);
    WebGet_SetMethod(p->get, WEBGET_GET);
    WebGet_SetBlocking(p->get, 0);
    // Our own steps retry a failed request; an attempt the HTTP client repeated inside one
    // request would hand us the same body bytes twice.
    WebGet_SetMaxAttempts(p->get, 1);
    WebGet_SetRetryDelay(p->get, 0);
    WebGet_SetDataCallback(p->get, p, DataCallback);
    WebGet_SetContentCallback(p->get, p, ContentCallback);
    p->pendingClose[0] = 0;
    WebPeer_SetState(p, p->stagger ? WEBPEER_INACTIVE : WEBPEER_CONTACT);
}

void Contact(WebPeer* p) {
    if (ContentComplete(p)) {
        WebPeer_SetState(p, WEBPEER_SHUTDOWN);
        return;
    }
    p->lastActivity = Clock_Seconds();
    // The last pieces may be in hashing: those that fail come free again.
    while (p->piece.load() < 0 && !TakePiece(p, 0, -1) && p->checkCount > 0) CollectChecks(p, 1);
    if (p->piece.load() < 0 && ContentComplete(p)) {
        WebPeer_SetState(p, WEBPEER_SHUTDOWN);
        return;
    }
    if (p->piece.load() < 0) {
        // Pieces still missing may come free again (another member fails): look again soon,
        // so that the last pieces never wait long on a source that gave up.
        p->retryDelay = Content_GetBytesLeft(p->content) > 0 ? p->shortDelay : 0;
        WebPeer_Close(p, "Unable to get next piece", 1);
        return;
    }
    const int piece = p->piece.load();
    const int64_t length = Content_GetPieceLength(p->content);
    // Padding holds zeros no server is asked for.
    for (;;) {
        const int64_t w = piece * length + p->fill;
        FileListMember* m = MemberAt(p->files, w);
        if (!m) {
            Log(p, "Unable to find member for piece %d", piece);
            p->retryDelay = WEBPEER_LONG_DELAY;
            WebPeer_Close(p, "No member", 1);
            return;
        }
        const int64_t d = w - FileList_GetMemberOffset(m);
        int64_t n = p->pieceSize - p->fill;
        if (FileList_GetMemberLength(m) - d < n) n = FileList_GetMemberLength(m) - d;
        if (FileList_IsMemberPad(m)) {
            std::memset(p->buffer + p->fill, 0, static_cast<size_t>(n));
            p->fill += static_cast<int>(n);
            if (p->fill < p->pieceSize) continue;
            Deliver(p);
            return;
        }
        // The shaper admits the request; refused, the same request is asked for next step.
        if (!WebBase_AllowRequest(p->set, p->source, n)) {
            p->shaped = 1;
            return;
        }
        if (!p->sequential && p->fill + n == p->pieceSize) n += TakeAhead(p, m, d + n);
        if (p->member && p->member != m) {
            Log(p, "Switching boundary member from [%s] to [%s]", FileList_GetMemberPath(p->member),
                FileList_GetMemberPath(m));
        } else {
            Log(p, "Gathering data from index %d member [%s]", piece, FileList_GetMemberPath(m));
        }
        p->member = m;
        Log(p, "Offsets [%lld] [%lld] Size [%lld/%d] [%d]", static_cast<long long>(w), static_cast<long long>(d),
            static_cast<long long>(n), p->pieceSize, p->fill);
        const char* path = FileList_GetMemberMetaPath(m);
        while (*path == '/' || *path == '\\') ++path;
        const char* base = p->base;
        if (p->unique) {
            p->requestKey = Crc32_Text(path, 0);
            if (const char* own = MemberBase(p, p->requestKey)) base = own;
        }
        int baseLength = 0;
        if (!WebPeer_BuildUrl(base, p->kind, Content_IsMultiFile(p->content), Content_GetName(p->content), path,
                              p->parameters, p->requestUrl, sizeof p->requestUrl)) {
            p->retryDelay = WEBPEER_LONG_DELAY;
            WebPeer_Close(p, "Request URL does not fit", 1);
            return;
        }
        baseLength = Text_Length(base);
        // A web seed that names its one file has nothing after the base.
        p->requestTail = Text_StartsWith(p->requestUrl, base) ? baseLength : Text_Length(p->requestUrl);
        WebGet_SetUrl(p->get, p->requestUrl);
        WebGet_SetProxy(p->get, "");
        p->requestSize = n;
        p->siblingWoken = 0;
        ++p->requestSerial;
        p->requestReceived = 0;
        p->requestPiece = piece;
        p->requestFill = p->fill;
        p->skipTo = d;
        p->httpCode = 0;
        p->streamDone = 0;
        if (p->sequential) {
            p->requestStart = 0;
        } else {
            p->requestStart = d;
            WebGet_SetRange(p->get, d, d + n - 1);
        }
        WebPeer_SetState(p, WEBPEER_GOOD);
        return;
    }
}

void Fail(WebPeer* p, const char* reason, double delay) {
    p->retryDelay = delay;
    WebPeer_Close(p, reason, 1);
}

void Good(WebPeer* p) {
    p->lastActivity = Clock_Seconds();
    int result = 0;
    // A ranged request for a piece a peer completed meanwhile is given up at once.
    if (!p->sequential && HavePiece(p, p->piece.load())) {
        Log(p, "Piece %d arrived from elsewhere first", p->piece.load());
        WebGet_Close(p->get, 1);
        GiveBackAll(p);
        WebPeer_SetState(p, WEBPEER_CONTACT);
        return;
    }
    // Everything that is ready is read in this step, within its time budget: one read per
    // engine pass would hold a fast server to a trickle.
    for (;;) {
        const int64_t before = p->received.load();
        const int phase = WebGet_GetPhase(p->get);
        if (!WebGet_Process(p->get, &result)) break;
        if (p->received.load() == before && WebGet_GetPhase(p->get) == phase) return;
        if (Clock_Seconds() - p->stepStart > WEBPEER_STEP_SECONDS) return;
    }
    if (p->pendingClose[0]) {
        char reason[WEBPEER_TEXT_ROOM];
        Text_Copy(reason, p->pendingClose, sizeof reason);
        p->pendingClose[0] = 0;
        Fail(p, reason, p->pendingDelay);
        return;
    }
    if (p->streamDone) {
        // The rest of that body is not wanted: the connection cannot carry another request.
        WebGet_Close(p->get, 1);
        result = 1;
    } else if (result && !p->sequential && p->requestReceived < p->requestSize) {
        Log(p, "Request size/delivered mismatch (%lld:%lld)", static_cast<long long>(p->requestSize),
            static_cast<long long>(p->requestReceived));
        result = 0;
    }
    if (result) {
        p->failures = 0;
        if (p->piece.load() >= 0 && p->fill >= p->pieceSize) Deliver(p);
        // A body that ended early on purpose leaves the rest of its range to the next request.
        GiveBackAhead(p);
        if (p->pendingClose[0]) {
            p->pendingClose[0] = 0;
            Fail(p, "Retired after repeated hash failures", p->pendingDelay);
            return;
        }
        // With stagger the sibling takes the next request; a piece left half done goes on here.
        const int next = p->stagger && p->piece.load() < 0 && !MayStart(p) ? WEBPEER_INACTIVE : WEBPEER_CONTACT;
        WebPeer_SetState(p, ContentComplete(p) ? WEBPEER_SHUTDOWN : next);
        return;
    }
    ++p->failures;
    const int code = p->httpCode ? p->httpCode : WebGet_GetState(p->get);
    char text[WEBGET_ERROR_ROOM];
    WebGet_GetErrorText(p->get, text, sizeof text);
    if (code >= 400 && code <= 499) {
        Log(p, "Unable to locate content from reliable source (%d:%s)", code, text);
        Fail(p, "Missing source", WEBPEER_LONG_DELAY);
    } else if (p->failures > WEBPEER_MAX_FAILURES) {
        Log(p, "Failed to contact reliable source (%d:%s)", code, text);
        Fail(p, "Unable to contact source", WEBPEER_LONG_DELAY);
    } else {
        Log(p, "Request failed (%d:%s)", code, text);
        Fail(p, "Request failed", p->shortDelay);
    }
}

int ContentCallback(WebGet* webget, void* user) {
    WebPeer* p = static_cast<WebPeer*>(user);
    p->httpCode = WebGet_GetState(webget);
    // Whatever an earlier response brought for this request does not count.
    p->requestReceived = 0;
    if (p->piece.load() != p->requestPiece) return 0;
    p->fill = p->requestFill;
    if (p->httpCode < 200 || p->httpCode > 299) {
        Log(p, "Reliable server returned failure (%d)", p->httpCode);
        return 0;
    }
    // The HTTP client has checked that a 206 answers exactly the range asked.
    if (p->httpCode == 206 || p->sequential) return 1;
    // The whole file for a range request: from now on this source is read in order. Only
    // this source changes; the others keep their ranges.
    Log(p, "Webserver appears to only support sequential reads - reconfiguring");
    p->sequential = 1;
    p->chunkSelection = 0;
    p->requestStart = 0;
    // The stream takes the following pieces itself, in order.
    GiveBackAhead(p);
    // Its stagger siblings would read the same files from the start again: they stop.
    p->stagger = 0;
    AnySibling(p, [](WebPeer* s) {
        s->retryDelay = WEBPEER_LONG_DELAY;
        WebPeer_Close(s, "Webserver appears to only support sequential reads", 1);
        return false;
    });
    return 1;
}

int DataCallback(WebGet*, void* user, const char* data, int length, int* continueFlag) {
    WebPeer* p = static_cast<WebPeer*>(user);
    if (length <= 0) return 1;
    if (p->state.load() != WEBPEER_GOOD) return 0;
    p->received += length;
    int64_t position = p->requestStart + p->requestReceived;
    p->requestReceived += length;
    if (p->stagger && !p->siblingWoken && p->requestReceived * 2 >= p->requestSize) {
        p->siblingWoken = 1;
        WakeSibling(p);
    }
    const int64_t pieceLength = Content_GetPieceLength(p->content);
    const int64_t memberStart = FileList_GetMemberOffset(p->member);
    while (length > 0) {
        if (position < p->skipTo) {
            const int64_t skip = p->skipTo - position < length ? p->skipTo - position : length;
            position += skip;
            data += skip;
            length -= static_cast<int>(skip);
            continue;
        }
        const int piece = p->piece.load();
        // Bytes past the file's end are no part of it, whatever the server says.
        if (position >= FileList_GetMemberLength(p->member)) {
            p->streamDone = 1;
            return 0;
        }
        if (piece < 0 || p->fill >= p->pieceSize) {
            // More than the range asked for (a ranged answer never does that) or nothing wanted.
            p->streamDone = 1;
            return 0;
        }
        // The byte at `position` belongs at torrent offset memberStart + position.
        if (memberStart + position != piece * pieceLength + p->fill) {
            Log(p, "Index passed (%lld)", static_cast<long long>(memberStart + position));
            p->streamDone = 1;
            return 0;
        }
        int take = p->pieceSize - p->fill;
        if (take > length) take = length;
        const int64_t inFile = FileList_GetMemberLength(p->member) - position;
        if (take > inFile) take = static_cast<int>(inFile);
        std::memcpy(p->buffer + p->fill, data, static_cast<size_t>(take));
        p->fill += take;
        position += take;
        data += take;
        length -= take;
        if (p->fill < p->pieceSize) continue;
        if (!p->sequential) {
            // A range over several pieces: the next one follows in the same body.
            if (p->aheadCount == 0) continue;
            FileListMember* stream = p->member;
            Deliver(p);
            if (p->pendingClose[0]) return 0;
            const int next = p->ahead[0];
            std::memmove(p->ahead, p->ahead + 1, sizeof(int) * static_cast<size_t>(--p->aheadCount));
            p->piece = next;
            p->fill = 0;
            p->pieceSize = Content_GetPieceSize(p->content, next);
            p->member = stream;
            p->requestPiece = next;
            p->requestFill = 0;
            continue;
        }
        // Sequential: the piece is done, and the stream goes on into the next pieces.
        FileListMember* stream = p->member;
        Deliver(p);
        if (p->pendingClose[0]) return 0;
        const int64_t memberEnd = memberStart + FileList_GetMemberLength(stream);
        if (!TakePiece(p, memberStart + position, memberEnd)) {
            p->streamDone = 1;
            return 0;
        }
        p->member = stream;
        const int next = p->piece.load();
        p->requestPiece = next;
        p->requestFill = 0;
        p->skipTo = next * pieceLength - memberStart;
    }
    *continueFlag = 1;
    return 1;
}

}  // namespace

int WebPeer_Create(WebPeer** peer) noexcept {
    CORE_CHECK_POINTER(peer);
    WebPeer* p = MEMORY_NEW(WebPeer, WebPeerClass);
    p->state = WEBPEER_CONTACT;
    p->chunkSelection = 2;
    p->piece = -1;
    p->lastPiece = -1;
    p->requestPiece = -1;
    p->shortDelay = WEBPEER_SHORT_DELAY;
    p->created = p->lastDelivery = Clock_Seconds();
    Text_Copy(p->status, "Initialized", sizeof p->status);
    Mutex_Create(&p->textLock);
    BitField_Create(&p->failedPieces);
    WebGet_Create(&p->get);
    WebGet_SetVerbose(p->get, 1);
    *peer = p;
    return 1;
}

void WebPeer_Delete(WebPeer** peer) noexcept {
    CORE_CHECK_POINTER(peer);
    WebPeer* p = *peer;
    if (!p) return;
    CORE_CHECK_CLASS(p, WebPeerClass);
    LeaveRing(p);
    WebGet_Delete(&p->get);
    // Pieces still in hashing are waited for and dropped: the set may be going (its lock is
    // held), so nothing is reported to it.
    while (p->checkCount > 0) {
        WebPeerCheck& c = p->checks[p->checkFirst];
        HashQueue_Wait(WebBase_GetHashQueue(p->set), &c.job);
        Content_SealPiece(p->content, c.piece, 0);
        MEMORY_FREE(c.buffer, p->bufferSize);
        p->checkFirst = (p->checkFirst + 1) % WEBPEER_CHECK_DEPTH;
        --p->checkCount;
    }
    FreeBuffers(p);
    delete p->memberBases;
    Mutex_Delete(&p->textLock);
    BitField_Delete(&p->failedPieces);
    p->classHandle = nullptr;
    MEMORY_FREE(p, sizeof(WebPeer));
    *peer = nullptr;
}

int WebPeer_SetParent(WebPeer* peer, WebBase* set, Content* content) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    CORE_CHECK_POINTER(set);
    CORE_CHECK_POINTER(content);
    if (peer->set) CORE_ABORT("Parent handle already set\n");
    peer->set = set;
    peer->content = content;
    peer->files = Content_GetFileList(content);
    peer->shortDelay = WebBase_GetShortDelay(set);
    return 1;
}

int WebPeer_SetUrl(WebPeer* peer, const char* url, int kind) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    CORE_CHECK_POINTER(url);
    if (Text_Length(url) >= WEBPEER_TEXT_ROOM) return 0;
    Text_Copy(peer->base, url, sizeof peer->base);
    Text_Copy(peer->source, url, sizeof peer->source);
    peer->kind = kind;
    return 1;
}

int WebPeer_GetUrl(WebPeer* peer, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return Text_Copy(dst, peer->base, room);
}

int WebPeer_SetId(WebPeer* peer, const char* id) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return Text_Copy(peer->id, id ? id : "", sizeof peer->id);
}

int WebPeer_SetUrlParameters(WebPeer* peer, const char* text) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return Text_Copy(peer->parameters, text ? text : "", sizeof peer->parameters);
}

void WebPeer_SetUnique(WebPeer* peer, int unique) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    peer->unique = unique ? 1 : 0;
}

void WebPeer_SetChunkSelection(WebPeer* peer, int mode) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    // A source known to ignore ranges stays in order.
    if (!peer->sequential) peer->chunkSelection = mode;
}

int WebPeer_GetChunkSelection(WebPeer* peer) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return peer->chunkSelection;
}

void WebPeer_SetVerbose(WebPeer* peer, int verbose) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    peer->verbose = verbose ? 1 : 0;
}

void WebPeer_SetShortDelay(WebPeer* peer, double seconds) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    peer->shortDelay = seconds > 0 ? seconds : WEBPEER_SHORT_DELAY;
}

const char* WebPeer_StateName(int state) noexcept {
    switch (state) {
        case WEBPEER_INACTIVE: return "Inactive";
        case WEBPEER_STARTUP: return "Startup";
        case WEBPEER_CONTACT: return "Contact";
        case WEBPEER_GOOD: return "Good";
        case WEBPEER_SHUTDOWN: return "Shutdown";
        case WEBPEER_FAILURE: return "Failure";
        case WEBPEER_CLOSE: return "Close";
        default: return "Unknown";
    }
}

void WebPeer_SetState(WebPeer* peer, int state) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    const int old = peer->state.exchange(state);
    if (old != state) Log(peer, "State changed from (%s to %s)", WebPeer_StateName(old), WebPeer_StateName(state));
}

int WebPeer_GetState(const WebPeer* peer) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return peer->state.load();
}

int WebPeer_GetStateText(WebPeer* peer, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return Text_Copy(dst, WebPeer_StateName(peer->state.load()), room);
}

double WebPeer_GetRetryDelay(const WebPeer* peer) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return peer->retryDelay.load();
}

int WebPeer_HasFailed(const WebPeer* peer, int piece) noexcept {
    if (!peer) return 0;
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return BitField_HasIndex(peer->failedPieces, piece) && BitField_Get(peer->failedPieces, piece) ? 1 : 0;
}

int WebPeer_GetPiece(const WebPeer* peer) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    return peer->piece.load();
}

int WebPeer_GetTotals(const WebPeer* peer, int64_t* received, int64_t* sent, int64_t* verified, int64_t* failed,
                      int64_t* unchecked) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    if (received) *received = peer->received.load();
    if (sent) *sent = 0;
    if (verified) *verified = peer->verifiedBytes.load();
    if (failed) *failed = peer->failedBytes.load();
    if (unchecked) *unchecked = peer->uncheckedBytes.load();
    return 1;
}

void WebPeer_GetPieceCounts(const WebPeer* peer, int* verified, int* failed, int* unchecked) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    if (verified) *verified = peer->verifiedCount.load();
    if (failed) *failed = peer->failedCount.load();
    if (unchecked) *unchecked = peer->uncheckedCount.load();
}

void WebPeer_Process(WebPeer* peer) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    WebPeer* p = peer;
    if (!p->set) return;
    p->stepStart = Clock_Seconds();
    p->shaped = 0;
    p->stagger = !p->sequential && WebBase_GetStagger(p->set);
    if (p->stagger && !p->sibling && Busy(p->state.load())) AddSibling(p);
    if (p->state.load() == WEBPEER_INACTIVE && (!p->stagger || MayStart(p))) WebPeer_SetState(p, WEBPEER_CONTACT);
    CollectChecks(p, 0);
    const int now = p->state.load();
    if (p->pendingClose[0] && (now == WEBPEER_CONTACT || now == WEBPEER_GOOD)) {
        char reason[WEBPEER_TEXT_ROOM];
        Text_Copy(reason, p->pendingClose, sizeof reason);
        p->pendingClose[0] = 0;
        Fail(p, reason, p->pendingDelay);
    }
    // A finished request is followed by the next one in the same step while the budget lasts:
    // a request per engine pass would leave the server idle between pieces.
    for (int round = 0; round < WEBPEER_STEP_REQUESTS; ++round) {
        if (p->state.load() == WEBPEER_STARTUP) StartUp(p);
        if (p->state.load() == WEBPEER_CONTACT) Contact(p);
        if (p->state.load() == WEBPEER_GOOD) Good(p);
        if (p->state.load() != WEBPEER_CONTACT || p->shaped || Clock_Seconds() - p->stepStart > WEBPEER_STEP_SECONDS) break;
    }
    if (p->state.load() == WEBPEER_SHUTDOWN) WebPeer_Close(p, "Shutdown", 0);
    if (p->state.load() == WEBPEER_FAILURE) {
        const double delay = p->retryDelay.load();
        if (delay > 0 && Clock_Seconds() - p->lastActivity > delay) {
            // After the long wait the source starts with a clean slate.
            if (delay >= WEBPEER_LONG_DELAY) {
                p->failures = 0;
                p->badPieces = 0;
            }
            WebPeer_SetState(p, WEBPEER_CONTACT);
        }
    }
}

int WebPeer_GetSocket(WebPeer* peer, Socket** socket) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    CORE_CHECK_POINTER(socket);
    *socket = nullptr;
    if (peer->state.load() != WEBPEER_GOOD) return 0;
    WebGet_GetSocket(peer->get, socket);
    return *socket ? 1 : 0;
}

void WebPeer_Close(WebPeer* peer, const char* reason, int failure) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    CORE_CHECK_POINTER(reason);
    if (peer->state.load() >= WEBPEER_FAILURE) return;
    WebGet_Close(peer->get, 1);
    // What is in hashing is finished: good pieces are kept.
    CollectChecks(peer, INT_MAX);
    peer->pendingClose[0] = 0;
    Log(peer, "Closing at [%s] [R:%lldk] [E:%d]", reason, static_cast<long long>(peer->received.load() / 1024),
        peer->errors);
    GiveBackAll(peer);
    peer->lastActivity = Clock_Seconds();
    WebPeer_SetState(peer, failure ? WEBPEER_FAILURE : WEBPEER_CLOSE);
}

int WebPeer_BuildUrl(const char* base, int kind, int multiFile, const char* name, const char* path,
                     const char* parameters, char* out, int room) noexcept {
    CORE_CHECK_POINTER(base);
    CORE_CHECK_POINTER(out);
    if (room < 1) return 0;
    out[0] = 0;
    char name2[WEBPEER_URL_ROOM];
    char path2[WEBPEER_URL_ROOM];
    if (!Url_EscapeSegment(name ? name : "", name2, sizeof name2)) return 0;
    if (!Url_EscapePath(path ? path : "", path2, sizeof path2)) return 0;
    const int length = Text_Length(base);
    const bool slash = length > 0 && base[length - 1] == '/';
    int ok = Text_Copy(out, base, room);
    if (kind == URLLIST_KIND_WEBSEED) {
        if (multiFile) {
            if (!slash) ok = ok && Text_Append(out, "/", room);
            ok = ok && Text_Append(out, name2, room) && Text_Append(out, "/", room) && Text_Append(out, path2, room);
        } else if (slash) {
            ok = ok && Text_Append(out, name2, room);
        }
    } else {
        ok = ok && Text_Append(out, path2, room);
    }
    ok = ok && Text_Append(out, parameters ? parameters : "", room);
    if (!ok) out[0] = 0;
    return ok ? 1 : 0;
}

int WebPeer_GetLastLog(WebPeer* peer, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(peer, WebPeerClass);
    MutexGuard lock(peer->textLock, kCoreSource, __LINE__);
    return Text_Copy(dst, peer->status, room);
}
