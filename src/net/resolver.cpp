// Host names to IPv4 addresses (getaddrinfo), URLs to the host and port to dial, and the
// machine's own addresses.
#include "net/resolver.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/url.h"
#include "platform/net_linux.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

static const char* const kCoreSource = "resolver";

namespace {

// Cap on the local addresses read at once; the two callers keep them in a 64 by 4 byte array on
// the stack.
constexpr int kMaxAddresses = 64;

// Digits and points only: a numeric form, never a name to ask DNS about.
bool LooksNumeric(const char* name) {
    for (const char* p = name; *p; ++p) {
        if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
    }
    return true;
}

// Refuses the space, every control byte, DEL and the characters '/', '\\', '@' and '%'; bytes
// above 0x7F pass.
bool SafeHostName(const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7F || *p == '/' || *p == '\\' || *p == '@' || *p == '%') return false;
    }
    return true;
}

// The 172 test keeps the high four bits of the second byte: 172.31 gives 31 & 0xF0 = 16 and is
// private, 172.32 gives 32 and is not.
bool IsPrivate(const IpAddress& a) {
    const uint8_t* b = a.bytes;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

// EAI_SYSTEM reads errno, so this must run right after getaddrinfo, before another call can change
// it. Codes not listed become WSANO_RECOVERY. 10108 is the code the socket error table names
// "Service not found".
int Socket_ErrorFromResolver(int eaiCode) noexcept {
    switch (eaiCode) {
        case 0: return 0;
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_MEMORY: return WSAENOBUFS;
        case EAI_SERVICE: return 10108;
        case EAI_SYSTEM: return Socket_ErrorFromErrno(errno);
        default: return WSANO_RECOVERY;
    }
}

// Order of work: check the name, take a dotted quad as it stands, and only then ask getaddrinfo.
// Every failure leaves the record zeroed and *error nonzero.
int Socket_LookupHost(HostRecord* record, const char* name, int* error) noexcept {
    CORE_CHECK_POINTER(record);
    CORE_CHECK_POINTER(name);
    // Zeroed first, so every early return hands back an empty record.
    std::memset(record, 0, sizeof *record);
    int ignored;
    if (!error) error = &ignored;
    *error = 0;
    const int length = Text_Length(name);
    if (length == 0 || length >= HOST_NAME_ROOM || !SafeHostName(name)) {
        *error = WSAHOST_NOT_FOUND;
        return 0;
    }
    if (Socket_ParseAddress(name, &record->address)) {
        Text_Copy(record->name, name, sizeof record->name);
        return 1;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    if (LooksNumeric(name)) hints.ai_flags |= AI_NUMERICHOST;  // "10.1.2" is 10.1.0.2, "300.1.1.1" nothing
    addrinfo* list = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &list);
    if (result != 0 || !list) {
        *error = result == EAI_NONAME && LooksNumeric(name) ? WSAHOST_NOT_FOUND : Socket_ErrorFromResolver(result);
        if (!*error) *error = WSANO_DATA;
        if (list) freeaddrinfo(list);
        return 0;
    }
    const addrinfo* found = nullptr;
    // The first entry that is IPv4 and large enough to hold a sockaddr_in is used; later entries
    // are ignored.
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            found = a;
            break;
        }
    }
    if (!found) {
        freeaddrinfo(list);
        *error = WSANO_DATA;
        return 0;
    }
    const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(record->address.bytes, &address->sin_addr.s_addr, 4);  // network order is byte order
    // The canonical name always comes from the head of the list, even when the address came from a
    // later entry.
    Text_Copy(record->name, list->ai_canonname ? list->ai_canonname : name, sizeof record->name);
    freeaddrinfo(list);
    return 1;
}

int Socket_ResolveHost(HostRecord* record, const char* name) noexcept {
    return Socket_LookupHost(record, name, nullptr);
}

// The record is zeroed here and zeroed again by the look-up. The port is stored only on success,
// so a failure leaves it 0. UrlParts lives on the heap for the duration of this call only.
int Socket_ResolveUrlHost(HostRecord* record, const char* url) noexcept {
    CORE_CHECK_POINTER(record);
    CORE_CHECK_POINTER(url);
    std::memset(record, 0, sizeof *record);
    UrlParts* parts = static_cast<UrlParts*>(MEMORY_ALLOC(sizeof(UrlParts)));
    int ok = Url_Split(url, parts) && Socket_ResolveHost(record, parts->host);
    if (ok) record->port = parts->port;
    MEMORY_FREE(parts, sizeof(UrlParts));
    return ok;
}

int Socket_GetPrivateAddress(IpAddress* address) noexcept {
    CORE_CHECK_POINTER(address);
    *address = IpAddress{{0, 0, 0, 0}};
    unsigned char list[kMaxAddresses][4];
    const int count = Platform_ListAddresses(list, kMaxAddresses);
    // The second bound guards against a platform count larger than the room that was passed.
    for (int i = 0; i < count && i < kMaxAddresses; ++i) {
        IpAddress candidate;
        std::memcpy(candidate.bytes, list[i], 4);
        if (IsPrivate(candidate)) {
            *address = candidate;
            return 1;
        }
    }
    return 0;
}

int Socket_GetLocalAddressByIndex(int n, IpAddress* address) noexcept {
    CORE_CHECK_POINTER(address);
    *address = IpAddress{{0, 0, 0, 0}};
    unsigned char list[kMaxAddresses][4];
    const int count = Platform_ListAddresses(list, kMaxAddresses);
    if (n < 0 || n >= count || n >= kMaxAddresses) return 0;
    std::memcpy(address->bytes, list[n], 4);
    return 1;
}

// --- Look-ups off the caller's thread -----------------------------------------------------

namespace {

// One cached name: PENDING until a worker fills it in, then DONE or FAILED until it expires.
struct Answer {
    int state = RESOLVER_PENDING;
    int error = 0;
    HostRecord record{};
    double expires = 0;   // Clock_Seconds; pending entries never expire
    double asked = 0;     // for choosing what to forget first
};

// Lives for the whole process: detached workers may still be waiting on it at exit.
struct ResolverState {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::string> queue;
    std::unordered_map<std::string, Answer> answers;
    int workers = 0;
    int idle = 0;
    std::atomic<ResolverLookup> lookup{nullptr};
};

ResolverState& State() {
    // Created with new and never deleted, so no destructor runs at exit while detached workers may
    // still hold the mutex or wait on the condition.
    static ResolverState* state = new ResolverState;
    return *state;
}

// Each worker runs forever. It counts itself idle while waiting and takes one name at a time. The
// lock is released during the look-up, so queries and other workers go on. The result lands only
// in an entry that still exists.
void Worker() {
    ResolverState& g = State();
    std::unique_lock<std::mutex> lock(g.mutex);
    for (;;) {
        ++g.idle;
        // The predicate makes a spurious wake-up go back to waiting.
        g.work.wait(lock, [&] { return !g.queue.empty(); });
        --g.idle;
        const std::string name = g.queue.front();
        g.queue.pop_front();
        lock.unlock();
        HostRecord record{};
        int error = 0;
        // Loaded once per name, so a Resolver_SetLookup call affects the next name a worker takes,
        // not the one it is running.
        const ResolverLookup lookup = g.lookup.load();
        const int found = lookup ? lookup(&record, name.c_str(), &error) : Socket_LookupHost(&record, name.c_str(), &error);
        lock.lock();
        auto it = g.answers.find(name);
        // Neither MakeRoom nor Resolver_Query erases a pending entry, so only Resolver_Clear can
        // remove it. The result is then dropped.
        if (it == g.answers.end()) continue;   // forgotten meanwhile
        it->second.state = found ? RESOLVER_DONE : RESOLVER_FAILED;
        // A failed look-up that reported no reason gets WSANO_DATA, so a FAILED answer always
        // carries a nonzero error.
        it->second.error = found ? 0 : (error ? error : WSANO_DATA);
        it->second.record = record;
        // The keep time counts from when the look-up ended, not from when it was asked: 300 s for
        // an answer, 30 s for a failure.
        it->second.expires = Clock_Seconds() + (found ? RESOLVER_KEEP_SECONDS : RESOLVER_FAILED_SECONDS);
    }
}

// Room for one more answer: expired ones go, then the oldest settled one.
void MakeRoom(ResolverState& g, double now) {
    // Below 256 entries nothing is removed.
    if (g.answers.size() < static_cast<size_t>(RESOLVER_CACHE_SIZE)) return;
    auto oldest = g.answers.end();
    for (auto it = g.answers.begin(); it != g.answers.end();) {
        // Pending entries are never erased, whatever their age, because a worker will fill them
        // in.
        if (it->second.state != RESOLVER_PENDING && it->second.expires <= now) {
            it = g.answers.erase(it);
            continue;
        }
        if (it->second.state != RESOLVER_PENDING && (oldest == g.answers.end() || it->second.asked < oldest->second.asked)) {
            oldest = it;
        }
        ++it;
    }
    // Size is checked again because removing expired entries may already have made room. The
    // oldest entry by last query goes only when the map is still full.
    if (g.answers.size() >= static_cast<size_t>(RESOLVER_CACHE_SIZE) && oldest != g.answers.end()) g.answers.erase(oldest);
}

}  // namespace

// Returns at once in every case. A bad name fails and a numeric one is looked up on this thread. A
// fresh cached answer is returned. Any other name is queued and reported PENDING until a worker
// answers it.
int Resolver_Query(const char* name, HostRecord* record, int* error) noexcept {
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(record);
    int ignored;
    if (!error) error = &ignored;
    *error = 0;
    const int length = Text_Length(name);
    if (length == 0 || length >= HOST_NAME_ROOM || !SafeHostName(name)) {
        std::memset(record, 0, sizeof *record);
        *error = WSAHOST_NOT_FOUND;
        return RESOLVER_FAILED;
    }
    // Numbers need no name server: answered here, on the caller's thread.
    if (LooksNumeric(name)) return Socket_LookupHost(record, name, error) ? RESOLVER_DONE : RESOLVER_FAILED;
    ResolverState& g = State();
    const double now = Clock_Seconds();
    std::lock_guard<std::mutex> lock(g.mutex);
    const std::string key(name);
    auto it = g.answers.find(key);
    // An expired settled answer is removed here, so the name below is queued and looked up again.
    if (it != g.answers.end() && it->second.state != RESOLVER_PENDING && it->second.expires <= now) {
        g.answers.erase(it);
        it = g.answers.end();
    }
    if (it == g.answers.end()) {
        MakeRoom(g, now);
        // operator[] creates the entry with the default PENDING state.
        Answer& fresh = g.answers[key];
        fresh.asked = now;
        g.queue.push_back(key);
        // A thread is started only when no worker is idle and fewer than 4 exist. Otherwise the
        // notify wakes an idle worker, or the name waits in the queue until one frees up.
        if (g.idle == 0 && g.workers < RESOLVER_WORKERS) {
            ++g.workers;
            std::thread(Worker).detach();
        }
        g.work.notify_one();
        return RESOLVER_PENDING;
    }
    // Every query refreshes the time, so MakeRoom removes the answer asked about least recently.
    it->second.asked = now;
    if (it->second.state == RESOLVER_PENDING) return RESOLVER_PENDING;
    *record = it->second.record;
    *error = it->second.error;
    return it->second.state;
}

void Resolver_SetLookup(ResolverLookup lookup) noexcept { State().lookup.store(lookup); }

// Pending names leave the queue too. A worker in the middle of a look-up finds its entry gone and
// drops the result. Running workers stay alive and keep counting toward the limit of 4.
void Resolver_Clear() noexcept {
    ResolverState& g = State();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.answers.clear();
    g.queue.clear();
}
