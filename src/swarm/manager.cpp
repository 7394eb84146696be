// The Manager: engine thread and pass, member list with reference counts, identity on the
// wire and the shared services.
#include "swarm/manager.h"

#include <atomic>
#include <cstring>

#include "content/cache.h"
#include "content/storage.h"
#include "net/socket.h"
#include "runtime/crc32.h"
#include "runtime/memory.h"
#include "runtime/random.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitbase.h"
#include "swarm/bitpeer.h"
#include "swarm/ipfilter.h"
#include "swarm/iplist.h"
#include "transport/transport.h"
#include "websource/webbase.h"

// Class tag that CORE_CHECK_CLASS compares on every public call, so a pointer that is not a live
// Manager is caught at entry.
extern const char ManagerClass[] = "BASE\\manager";
// Source name passed with __LINE__ to the lock guards and the stop-event wait.
static const char* const kCoreSource = ManagerClass;

// One transfer (a Base) in the Manager's singly linked list. A member is freed only by
// Manager_RemoveClosed, which needs it closed and unreferenced, or by Manager_Delete.
struct ManagerMember {
    ClassHandle classHandle;
    // Manager_AddBase hands out the first reference. Every First/NextBase step, tick walk and
    // Manager_CloseBase holds one more for as long as it works outside the lock. Dropping below
    // zero aborts.
    int references;      // under the member lock
    // Set by Manager_CloseBase or Manager_Delete. First/NextBase skip closed members, but the
    // engine still ticks them until they are removed.
    int closed;
    Base* base;
    // An int the caller stores and reads back; nothing in the Manager interprets it.
    int value;
    ManagerMember* next;
};
// Record tag checked by CORE_CHECK_RECORD in the member calls.
static const char kMemberTag[] = "ManagerMemberStruct";
CORE_TAG_FIRST(ManagerMember);

namespace {

// An inbound connection that has not named its torrent yet.
struct PendingConnection {
    BitPeer* peer;             // owns the Transport
    // The same Transport the peer holds, used here only to format the address for the drop log
    // line.
    Transport* transport;
    IpAddress address;
    // Time from Now() at accept, compared with MANAGER_PENDING_SECONDS to expire a connection that
    // never named its torrent.
    double accepted;
    // Taken from nextId; prefixes every log line about this connection.
    uint32_t id;
};

}  // namespace

struct Manager {
    ClassHandle classHandle;
    // 1 while the engine thread exists; only Manager_SetActive changes it, under managerLock.
    std::atomic<int> running;
    // Copied into the IP list of each Base when it is added and whenever it changes.
    std::atomic<int> allowLocal;
    int useFast;
    int activeConnectLimit;
    int handshakeLimit;
    int inboundTypes;
    int outgoingTypes;
    int outgoingTransports;
    int randomPortMin;
    int randomPortMax;
    // managerLock serialises start and stop; memberLock guards the member list, memberCount and
    // every reference count; bufferLock is held from Manager_LockSharedBuffer until
    // Manager_UnlockSharedBuffer.
    Mutex* managerLock;
    Mutex* memberLock;
    Event* stop;
    ThreadHandle thread;
    Cache* cache;
    Storage* storage;
    Random* random;
    // MAC of adapter 0, hashed into uniqueId together with the seed text.
    uint8_t mac[6];
    uint32_t uniqueId;
    uint8_t peerId[MANAGER_PEER_ID_SIZE];
    char uniqueSeed[MANAGER_TEXT_ROOM];
    char userAgent[MANAGER_TEXT_ROOM];
    char torrentAgent[MANAGER_AGENT_ROOM];
    IpAddress listenAddress;
    // 0 asks Listen for a random port from the range, with the system's choice as a fallback.
    std::atomic<int> configuredPort;
    std::atomic<int> listenPort;       // the port held; read by other threads (port mapping)
    std::atomic<uint32_t> localAddress;   // the listener's address bytes, for other threads
    std::atomic<uint32_t> listenGeneration;   // raised by every change of address or port
    // Compared with listenGeneration on each pass; a difference makes the engine bind again.
    uint32_t listenedGeneration;       // engine thread: the generation the listener stands for
    bool listened;
    // Keeps the UDT note to one log line per Manager, across rebinds.
    bool udtNoted;
    IPFilter* filter;
    Transport* tcpListener;
    TransportSelect* acceptSet;
    PendingConnection* pending;        // MANAGER_PENDING_LIMIT slots, engine thread only
    // Atomic so Manager_GetPendingCount may be read from other threads while the engine changes
    // it.
    std::atomic<int> pendingCount;
    // Pre-incremented per accept, so the first connection's id is 1 more than the starting value.
    uint32_t nextId;
    // Null means Clock_Seconds, as Now() shows.
    std::atomic<ManagerClock> clock;
    std::atomic<bool> stopping;        // set to end the engine thread
    int wake;                          // ends the engine's wait for a stop or a closed transfer
    // Overwritten on every tick walk with the sum over all transfers.
    std::atomic<int> connectCount;
    std::atomic<int> handshakeCount;
    // Counts engine passes; only relaxed ordering is needed because it is a statistic.
    std::atomic<int64_t> passes;
    Mutex* bufferLock;
    uint8_t* buffer;
    // Bytes in buffer. It only grows, and it is freed with the Manager.
    int64_t bufferSize;
    ManagerMember* members;   // in order of addition
    // Includes closed members that are not yet removed.
    int memberCount;
};
CORE_TAG_FIRST(Manager);

namespace {

// --- Peer id masking ------------------------------------------------------------------------

uint8_t StartValue(uint8_t key) { return static_cast<uint8_t>(key * 0x9D + 0x5A); }
// Folds each stored (masked) byte into the running check. Writer and reader both advance over the
// stored bytes, so the reader can recompute the check before it unmasks anything.
uint8_t Advance(uint8_t running, uint8_t stored) { return static_cast<uint8_t>(running * 31 + stored + 7); }

// Where the block starts: the index of the first zero byte, when the block fits behind it.
int BlockStart(const uint8_t* id) {
    // Scans for the first zero byte. An id with no zero, or with its zero too close to the end,
    // gives -1, and Manager_ReadPeerID then rejects it.
    for (int n = 0; n < MANAGER_PEER_ID_SIZE; ++n) {
        if (id[n] == 0) return n + 9 <= MANAGER_PEER_ID_SIZE - 2 ? n : -1;
    }
    return -1;
}

// Rebuilds the peer id with a fresh random key. It logs the readable prefix and the hex, then
// reads the id back, so a build that does not round-trip the unique id aborts at once instead of
// going out on the wire.
void RebuildPeerId(Manager* m) {
    uint8_t key = static_cast<uint8_t>(Random_Next(m->random));
    Manager_BuildPeerID(m->peerId, m->torrentAgent, key, m->uniqueId, MANAGER_BUILD_TAG, m->random);
    char shown[64];
    int n = 0;
    while (n < 8 && m->peerId[n] >= 0x20 && m->peerId[n] < 0x7F) ++n;
    // The readable prefix is at most 8 bytes, which is the agent's room before the zero byte.
    Text_Printable(reinterpret_cast<const char*>(m->peerId), n, shown, sizeof shown);
    char hex[2 * MANAGER_PEER_ID_SIZE + 1];
    Hex_Encode(m->peerId, MANAGER_PEER_ID_SIZE, hex, sizeof hex);
    Debug_Print("Torrent Agent: %s %s\n", shown, hex);
    uint32_t readId = 0;
    char tag[8];
    // Both a failed check byte and a unique id different from m->uniqueId count as corruption.
    if (!Manager_ReadPeerID(m->peerId, &readId, tag, sizeof tag) || readId != m->uniqueId) {
        CORE_ABORT("Torrent agent corrupted!\n");
    }
    Debug_Print("Using core (%s):%.8X\n", tag, readId);
}

// --- Members --------------------------------------------------------------------------------

void Hold(ManagerMember* member) { ++member->references; }

// Callers hold memberLock. A negative count means more drops than holds, and the process aborts.
void Drop(ManagerMember* member) {
    if (--member->references < 0) CORE_ABORT("Instance corruption (%d)\n", member->references);
}

// Skips closed members, so callers never get a handle to a closing transfer.
ManagerMember* FirstOpen(ManagerMember* from) {
    while (from && from->closed) from = from->next;
    return from;
}

// Ticks every member, closed ones included, outside the member lock. Whether any Base runs.
bool TickMembers(Manager* m) {
    // The lock guards only the links and counts. Each member is held while the lock is released
    // for its tick, so Manager_RemoveClosed, which frees only unreferenced members, cannot free it
    // underneath.
    MUTEX_LOCK(m->memberLock);
    bool anyClosed = false;
    bool anyActive = false;
    int connecting = 0;
    for (ManagerMember* member = m->members; member;) {
        Hold(member);
        // Closed members are ticked as well, and their presence triggers the removal pass after
        // the walk.
        anyClosed = anyClosed || member->closed;
        MUTEX_UNLOCK(m->memberLock);
        // Ticking outside the lock keeps other threads' member calls from waiting on a transfer's
        // tick.
        Base_Tick(member->base);
        // Quick passes only for a running transfer with connections (peers, or web seeds with
        // a request to make): one without them waits like an idle engine, so a seed nobody
        // asks for costs next to nothing.
        BitBase* peers = Base_GetBitBase(member->base);
        anyActive = anyActive || (Base_IsActive(member->base) && (BitBase_GetMemberCount(peers) > 0 ||
                                                                  WebBase_GetRunningCount(Base_GetWebBase(member->base)) > 0));
        connecting += BitBase_CountConnecting(peers);
        MUTEX_LOCK(m->memberLock);
        // The next link is read only after the lock is taken again, so a member appended during
        // the tick is still reached.
        ManagerMember* next = member->next;
        Drop(member);
        member = next;
    }
    MUTEX_UNLOCK(m->memberLock);
    // Connects in flight over all transfers: what the connect limit counts.
    m->connectCount = connecting;
    // The non-forced removal frees only closed, unreferenced members whose tracker is idle; the
    // others wait for a later pass.
    if (anyClosed) Manager_RemoveClosed(m, 0);
    return anyActive;
}

// Loads the clock once, so a concurrent Manager_SetClock cannot switch clocks between the test and
// the call.
double Now(Manager* m) {
    const ManagerClock clock = m->clock.load();
    return clock ? clock() : Clock_Seconds();
}

// Zeroing listenPort makes Manager_GetLocalAddress report failure until the next successful
// Listen.
void CloseListener(Manager* m) {
    if (Transport_IsOpen(m->tcpListener)) Transport_Close(m->tcpListener);
    m->listenPort = 0;
}

// Logs the configured address (shown), not the wildcard actually bound, together with the
// transport's error text and a suffix that says which try failed.
void BindFailed(Manager* m, const IpAddress& shown, int port, const char* suffix) {
    char why[128];
    Transport_GetErrorText(m->tcpListener, why, sizeof why);
    const uint8_t* a = shown.bytes;
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to TCP bind for listen (%d.%d.%d.%d:%d) [%s]%s", a[0], a[1], a[2],
                  a[3], port, why, suffix);
}

// Binds the TCP listener: the configured port, or three random ones, then any the system
// gives. UDT has no library yet: the engine listens on TCP only.
bool Listen(Manager* m) {
    // Closes any earlier listener first, so a rebind after a change of address or port starts from
    // a closed transport.
    CloseListener(m);
    IpAddress address = m->listenAddress;
    const IpAddress shown = address;
    // Any address whose first byte is 0 binds all interfaces; shown keeps the configured one for
    // the log lines.
    if (address.bytes[0] == 0) address = IP_ANY;
    const uint8_t* a = shown.bytes;
    if (!Transport_Open(m->tcpListener, TRANSPORT_PROTOCOL_STREAM)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to open TCP listener");
        return false;
    }
    Transport_SetBacklog(m->tcpListener, MANAGER_LISTEN_BACKLOG);
    Transport_SetReuseAddress(m->tcpListener, 1);
    bool bound = false;
    const int configured = m->configuredPort.load();
    // With no configured port, three random ports from the range are tried, each failure logged
    // with its attempt number.
    if (configured == 0) {
        for (int attempt = 1; attempt <= 3 && !bound; ++attempt) {
            const int port = Manager_RandomPort(m->randomPortMin, m->randomPortMax, Random_Next(m->random));
            bound = Transport_Bind(m->tcpListener, address, port) != 0;
            if (!bound) {
                char suffix[16];
                Text_Format(suffix, sizeof suffix, " - attempt %d", attempt);
                BindFailed(m, shown, port, suffix);
            }
        }
    } else {
        bound = Transport_Bind(m->tcpListener, address, configured) != 0;
        if (!bound) BindFailed(m, shown, configured, "");
    }
    // Reached only when every chosen port failed: port 0 lets the system pick. If that fails too,
    // the listener is closed and the pass logs the failure and retries on the next one.
    if (!bound && !Transport_Bind(m->tcpListener, address, 0)) {
        BindFailed(m, shown, 0, " - final");
        CloseListener(m);
        return false;
    }
    if (!Transport_Listen(m->tcpListener)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to TCP listen on (%d.%d.%d.%d:%d)", a[0], a[1], a[2], a[3],
                      configured);
        CloseListener(m);
        return false;
    }
    // The listener must not block, because the accept loop in Pass polls it and would otherwise
    // hang the engine thread.
    if (!Transport_SetBlocking(m->tcpListener, 0)) {
        Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to set TCP listening port to non-blocking");
        CloseListener(m);
        return false;
    }
    IpAddress local{};
    int port = 0;
    // Reads back the real port, so after a random or system-chosen bind listenPort holds the port
    // actually held.
    Transport_GetLocalAddress(m->tcpListener, &local, &port);
    if (shown.bytes[0] == 0) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Manager Listening on TCP, all interfaces, port %d", port);
    } else {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Manager Listening on TCP, %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3],
                      port);
    }
    uint32_t bytes = 0;
    // The address bytes are packed into one atomic word, so other threads read them without
    // touching the listener, which belongs to the engine thread.
    std::memcpy(&bytes, local.bytes, sizeof bytes);
    m->localAddress = bytes;
    m->listenPort = port;
    if (!m->udtNoted) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "UDT listener skipped: UDT transport not available");
        m->udtNoted = true;
    }
    return true;
}

// Takes the entry out of the list; the peer (and its Transport) goes with it unless kept.
void TakePending(Manager* m, int index, bool free) {
    // Removal swaps in the last entry and clears the vacated tail slot, so order is not kept. For
    // example, with 5 entries, taking index 1 moves entry 4 to slot 1 and leaves the count at 4.
    // With free false, the peer's ownership has already passed elsewhere.
    PendingConnection& p = m->pending[index];
    if (free) BitPeer_Delete(&p.peer);
    m->pending[index] = m->pending[m->pendingCount - 1];
    m->pending[m->pendingCount - 1] = PendingConnection{};
    --m->pendingCount;
}

void DropPending(Manager* m, int index) { TakePending(m, index, true); }

// One inbound connection: refused at once, or kept until it names its torrent.
bool Accept(Manager* m) {
    // Returns false only when nothing could be accepted, which ends the accept loop. A refused
    // connection still returns true, so the loop goes on to the next waiting one.
    Transport* accepted = nullptr;
    if (!Transport_Accept(m->tcpListener, &accepted) || !accepted) return false;
    if (!Transport_IsOpen(accepted)) {
        Transport_Delete(&accepted);
        return false;
    }
    // The id is assigned before any check, so refused connections get a log id too.
    const uint32_t id = ++m->nextId;
    IpAddress address{};
    int port = 0;
    Transport_GetRemoteAddress(accepted, &address, &port);
    const uint8_t* a = address.bytes;
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "%.8X: Accept [%d.%d.%d.%d:%d/%s]", id, a[0], a[1], a[2], a[3], port,
                  "Normal");
    int fromThere = 0;
    // Counts this address among the connections still waiting, for the per-address limit.
    for (int i = 0; i < m->pendingCount; ++i) fromThere += Socket_AddressEqual(m->pending[i].address, address) ? 1 : 0;
    const char* refused = nullptr;
    int severity = SEVERITY_INFO;
    // Checks run in order and the first match decides the refusal and its severity. The filter
    // comes first, so filtered addresses log at info level even when other limits are also hit.
    if (!IPFilter_Allow(m->filter, address, port)) {
        refused = "Socket filtered by IP rule";
    } else if (Manager_GetMemberCount(m) == 0) {
        refused = "No base object set";
        severity = SEVERITY_ERROR;
    } else if (m->pendingCount >= MANAGER_PENDING_LIMIT) {
        refused = "Too many connections waiting for a handshake";
        severity = SEVERITY_WARNING;
    } else if (fromThere >= MANAGER_PENDING_PER_ADDRESS) {
        refused = "Too many connections waiting for a handshake from this address";
        severity = SEVERITY_WARNING;
    } else if (!Transport_SetBlocking(accepted, 0)) {
        refused = "Unable to set blocking";
        severity = SEVERITY_ERROR;
    }
    if (refused) {
        Print_Message(severity, VERBOSITY_NORMAL, "%.8X: %s", id, refused);
        // A refused transport is closed and freed here; no BitPeer is ever made for it.
        Transport_Close(accepted);
        Transport_Delete(&accepted);
        return true;
    }
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, accepted);
    BitPeer_SetManager(peer, m);
    BitPeer_SetVerbose(peer, 1);
    // The slot exists because the check above refused once pendingCount reached
    // MANAGER_PENDING_LIMIT.
    m->pending[m->pendingCount] = PendingConnection{peer, accepted, address, Now(m), id};
    ++m->pendingCount;
    return true;
}

// Inbound connections: each reads what arrived and, once its handshake names a torrent, goes
// to that transfer's peer set; one that names none in time, or cannot be used, is dropped.
void ProcessPending(Manager* m) {
    const double now = Now(m);
    // Walks downward because TakePending moves the last entry into slot i, and at that point that
    // entry has already been handled in this pass.
    for (int i = m->pendingCount - 1; i >= 0; --i) {
        const PendingConnection& p = m->pending[i];
        ManagerMember* member = nullptr;
        // A nonzero kept with a member means the handshake named a known torrent. Kept without a
        // member means the connection is still usable but has not named one yet. Zero means it
        // cannot be used.
        const int kept = BitPeer_Identify(p.peer, m, &member);
        if (kept && member) {
            // When the transfer's peer set takes the peer, the pending slot is cleared without
            // freeing it; otherwise TakePending deletes it. The member is released afterwards.
            const int taken = BitBase_Inherit(Base_GetBitBase(Manager_GetMemberBase(member)), p.peer);
            Manager_ReleaseBase(m, &member);
            TakePending(m, i, !taken);
            continue;
        }
        // An unnamed connection is kept only until MANAGER_PENDING_SECONDS after its accept. After
        // that, or at once when it cannot be used, it is logged and dropped.
        if (kept && now - p.accepted < MANAGER_PENDING_SECONDS) continue;
        char shown[64];
        Transport_FormatAddress(p.transport, shown, sizeof shown);
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "%.8X: Tagged to close/remove [%s]", p.id, shown);
        DropPending(m, i);
    }
}

// Waits at most one pass for the listener; *ready says whether it has a connection waiting.
// Whether the thread is to stop.
// The peers and web-seed requests of every running transfer join the listener in the wait set
// (as many as fit).
void AddPeersToWait(Manager* m) {
    // Same hold-and-unlock walk as TickMembers, so members may be added or closed during the walk.
    MUTEX_LOCK(m->memberLock);
    for (ManagerMember* member = m->members; member;) {
        Hold(member);
        MUTEX_UNLOCK(m->memberLock);
        // Closed or inactive transfers add nothing, so an idle transfer cannot cut the wait short.
        if (!member->closed && Base_IsActive(member->base)) {
            BitBase_AddToWaitSet(Base_GetBitBase(member->base), m->acceptSet);
            Socket* sockets[MANAGER_WEB_WAIT_SOCKETS];
            // At most MANAGER_WEB_WAIT_SOCKETS web-seed sockets per transfer are added.
            const int count = WebBase_GetSockets(Base_GetWebBase(member->base), sockets, MANAGER_WEB_WAIT_SOCKETS);
            for (int k = 0; k < count; ++k) TransportSelect_AddSocket(m->acceptSet, sockets[k]);
        }
        MUTEX_LOCK(m->memberLock);
        ManagerMember* next = member->next;
        Drop(member);
        member = next;
    }
    MUTEX_UNLOCK(m->memberLock);
}

bool WaitForWork(Manager* m, bool idle, bool* ready) {
    *ready = false;
    if (Transport_IsOpen(m->tcpListener)) {
        TransportSelect_Clear(m->acceptSet);
        TransportSelect_Add(m->acceptSet, m->tcpListener);
        TransportSelect_AddWake(m->acceptSet, m->wake);   // before the peers fill the set
        // While transfers run, a peer's bytes end the wait too: a request or a block is
        // answered at once instead of at the next pass.
        if (!idle) AddPeersToWait(m);
        int count = 0;
        // Idle passes wait MANAGER_IDLE_MS and busy ones MANAGER_PASS_MS. Any listener, wake or
        // peer readiness ends the wait early.
        TransportSelect_Wait(m->acceptSet, nullptr, nullptr, nullptr, idle ? MANAGER_IDLE_MS : MANAGER_PASS_MS, &count);
        // The wake socket is drained after any readiness, so one signal does not end every later
        // wait at once.
        if (count > 0) SocketWake_Drain(m->wake);
        *ready = count > 0 && TransportSelect_IsSet(m->acceptSet, m->tcpListener);
        // The stop flag is checked after the wait, so a stop signalled through the wake socket
        // ends the loop on this return.
        return m->stopping.load(std::memory_order_acquire);
    }
    // Without a listener (its bind failed), the stop event paces the passes instead, and a set
    // event ends the thread.
    int signalled = 0;
    // A failed wait ends the thread rather than letting it spin.
    if (!Event_Wait(m->stop, &signalled, MANAGER_PASS_MS, kCoreSource, __LINE__)) return true;
    return signalled != 0 || m->stopping.load(std::memory_order_acquire);
}

// One pass; whether it left work for the next one soon (a running transfer). Connections
// waiting to name their torrent need no quick pass: they only expire.
bool Pass(Manager* m, bool acceptReady) {
    // The generation is read once, before Listen. A change made while binding then differs on the
    // next pass and binds again.
    const uint32_t generation = m->listenGeneration.load();
    if (!m->listened || generation != m->listenedGeneration) {
        // A failed Listen leaves listened false, so every pass tries again.
        if (Listen(m)) {
            m->listened = true;
            m->listenedGeneration = generation;
        } else {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Listen initialization failed");
        }
    }
    if (acceptReady && Transport_IsOpen(m->tcpListener)) {
        int found = 0;
        // The first try uses the wait's readiness; up to MANAGER_ACCEPT_POLLS more use
        // zero-timeout polls. That allows at most MANAGER_ACCEPT_POLLS + 1 accepts per pass.
        for (int k = 0; k <= MANAGER_ACCEPT_POLLS; ++k) {
            int ready = 1;
            if (k > 0) {
                TransportSelect_Clear(m->acceptSet);
                TransportSelect_Add(m->acceptSet, m->tcpListener);
                TransportSelect_Wait(m->acceptSet, nullptr, nullptr, nullptr, 0, &ready);
            }
            if (!ready || !Accept(m)) break;
            ++found;
        }
        // More than one accept in a pass means connections were queued at the listener, and this
        // is logged at error severity.
        if (found > 1) Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Accept queue size of (%d)", found);
    }
    ProcessPending(m);
    // The tick walk's result decides whether the next wait is short or idle.
    return TickMembers(m);
}

void Run(void* argument) {
    Manager* m = static_cast<Manager*>(argument);
    Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Initializing manager (%d)", Manager_GetMemberCount(m));
    m->listened = false;
    bool ready = false;
    // Starting busy makes the first wait a short one.
    bool busy = true;
    while (!WaitForWork(m, !busy, &ready)) {
        m->passes.fetch_add(1, std::memory_order_relaxed);
        busy = Pass(m, ready);
    }
    // After the loop, the listener and every unnamed inbound connection go first, so nothing new
    // arrives while the transfers stop.
    CloseListener(m);
    while (m->pendingCount > 0) DropPending(m, m->pendingCount - 1);
    // Every open Base is stopped here, on the engine thread, which owns its peers.
    ManagerMember* member = nullptr;
    // Every open Base is deactivated on this thread, which owns their peers.
    for (Manager_FirstBase(m, &member); member; Manager_NextBase(m, &member)) {
        Base_SetActive(member->base, 0);
    }
    // One last tick lets the stopped Bases act on their inactive state before removal.
    TickMembers(m);
    // Forced: closed, unreferenced members go even while their tracker is still active.
    Manager_RemoveClosed(m, 1);
}

}  // namespace

// --- Creation and lifetime ------------------------------------------------------------------

int Manager_Create(Manager** manager) noexcept {
    CORE_CHECK_POINTER(manager);
    Manager* m = MEMORY_NEW(Manager, ManagerClass);
    // Defaults: fast on, 10 connects in flight, 20 handshakes, all inbound types, and outgoing
    // types 11 over transport set 1.
    m->useFast = 1;
    m->activeConnectLimit = 10;
    m->handshakeLimit = 20;
    m->inboundTypes = -1;
    m->outgoingTypes = 11;
    m->outgoingTransports = 1;
    m->randomPortMin = MANAGER_RANDOM_PORT_MIN;
    m->randomPortMax = MANAGER_RANDOM_PORT_MAX;
    m->listenAddress = IpAddress{};
    // The MAC feeds the unique id, so it must be read before Manager_SetUniqueSeed below.
    Socket_GetAdapterMac(0, m->mac, sizeof m->mac);
    Debug_Print("%s v%s (%s) in use (%s)\n", MANAGER_PRODUCT, MANAGER_VERSION, MANAGER_STAGE, MANAGER_BUILD_TAG);
    Mutex_Create(&m->managerLock);
    Mutex_Create(&m->memberLock);
    Mutex_Create(&m->bufferLock);
    Event_Create(&m->stop);
    m->wake = SocketWake_Create();
    Storage_Create(&m->storage);
    Cache_Create(&m->cache);
    Cache_SetStorage(m->cache, m->storage);
    Random_Create(&m->random);
    // Seeded from the clock in milliseconds, truncated to 32 bits.
    Random_Seed(m->random, static_cast<uint32_t>(Clock_Seconds() * 1000));
    IPFilter_Create(&m->filter);
    // Paired with Transport_Cleanup in Manager_Delete.
    Transport_Startup();
    Transport_Create(&m->tcpListener);
    Transport_SetType(m->tcpListener, TRANSPORT_TYPE_NORMAL);
    TransportSelect_Create(&m->acceptSet);
    TransportSelect_SetType(m->acceptSet, TRANSPORT_TYPE_NORMAL);
    // Fixed array of MANAGER_PENDING_LIMIT slots; Accept refuses rather than grow it.
    m->pending = static_cast<PendingConnection*>(
        MEMORY_ALLOC(static_cast<int64_t>(sizeof(PendingConnection)) * MANAGER_PENDING_LIMIT));
    // The unique id must exist before Manager_SetTorrentAgent, which builds and verifies the peer
    // id from it.
    Manager_SetUniqueSeed(m, "");
    Text_Format(m->userAgent, sizeof m->userAgent, "%s/%s", MANAGER_PRODUCT, MANAGER_VERSION);
    Manager_SetTorrentAgent(m, MANAGER_TORRENT_AGENT);
    *manager = m;
    return 1;
}

int Manager_Delete(Manager** manager) noexcept {
    CORE_CHECK_POINTER(manager);
    Manager* m = *manager;
    // A null *manager is accepted and returns 1.
    if (!m) return 1;
    CORE_CHECK_CLASS(m, ManagerClass);
    // Stops and joins the engine thread first, so no tick runs while Bases are closed and freed.
    Manager_SetActive(m, 0);
    ManagerMember* member = nullptr;
    for (Manager_FirstBase(m, &member); member; Manager_NextBase(m, &member)) Manager_CloseBase(m, member);
    MUTEX_LOCK(m->memberLock);
    for (ManagerMember* held = m->members; held; held = held->next) {
        // Members another holder still references are reported and marked closed, then freed below
        // regardless of their count.
        if (held->references > 0) {
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Manager member instance still in use (%.8X - %d:%d)",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(held)), held->closed, held->references);
            held->closed = 1;
        }
    }
    MUTEX_UNLOCK(m->memberLock);
    // Forced removal frees the closed, unreferenced members, even those whose tracker is still
    // busy.
    Manager_RemoveClosed(m, 1);
    // Members still referenced by someone are freed with the Manager: their holders must not
    // outlive it.
    while (ManagerMember* left = m->members) {
        m->members = left->next;
        Base_Delete(&left->base);
        left->classHandle = nullptr;
        MEMORY_FREE(left, sizeof(ManagerMember));
    }
    if (m->buffer) MEMORY_FREE(m->buffer, m->bufferSize);
    MEMORY_FREE(m->pending, static_cast<int64_t>(sizeof(PendingConnection)) * MANAGER_PENDING_LIMIT);
    TransportSelect_Delete(&m->acceptSet);
    Transport_Delete(&m->tcpListener);
    // Called after the listener and select set are deleted, matching Transport_Startup in
    // Manager_Create.
    Transport_Cleanup();
    IPFilter_Delete(&m->filter);
    Random_Delete(&m->random);
    Cache_Delete(&m->cache);
    Storage_Delete(&m->storage);
    Event_Delete(&m->stop);
    SocketWake_Close(&m->wake);
    Mutex_Delete(&m->bufferLock);
    Mutex_Delete(&m->memberLock);
    Mutex_Delete(&m->managerLock);
    m->classHandle = nullptr;
    MEMORY_FREE(m, sizeof(Manager));
    *manager = nullptr;
    return 1;
}

// Calls are serialised by managerLock, so two stops cannot both join the thread, and a start
// cannot race a stop.
int Manager_SetActive(Manager* manager, int active) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    MutexGuard lock(manager->managerLock, kCoreSource, __LINE__);
    active = active ? 1 : 0;
    // Setting the state the engine already has does nothing and returns 1.
    if (active == manager->running.load()) return 1;
    if (active) {
        // The stop event and flag are cleared before the thread starts; otherwise it would see the
        // last stop and end at once.
        Event_Set(manager->stop, 0);
        manager->stopping = false;
        // On failure running stays 0, so a later call may try again.
        if (!Thread_Create(&manager->thread, manager, Run)) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "Unable to create manager process thread (%d)", errno);
            return 0;
        }
        manager->running = 1;
        return 1;
    }
    // The flag, the event and the wake socket are all set, so the thread leaves whichever wait it
    // is in: the listener select or the event wait.
    manager->stopping = true;
    Event_Set(manager->stop, 1);
    SocketWake_Signal(manager->wake);
    // The thread owns every peer and Base tick: nothing it uses is freed before it ends,
    // however long its Bases take to wind down.
    while (!Thread_Wait(manager->thread, 1000)) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Waiting on manager thread shutdown");
    }
    Thread_Close(&manager->thread);
    Debug_Print("Manager thread shut down successful\n");
    manager->running = 0;
    return 1;
}

int Manager_IsActive(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->running.load();
}

// --- Members --------------------------------------------------------------------------------

int Manager_AddBase(Manager* manager, ManagerMember** member) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(member);
    Base* base = nullptr;
    Base_Create(&base);
    Base_SetVerbose(base, 1);
    Base_SetManager(base, manager);
    // The Manager's current allow-local value is applied before the member is visible to
    // Manager_SetAllowLocalIP's walk.
    IPList_SetAllowLocal(Base_GetIPList(base), manager->allowLocal.load());
    ManagerMember* created = MEMORY_NEW(ManagerMember, kMemberTag);
    created->references = 1;
    created->base = base;
    MUTEX_LOCK(manager->memberLock);
    ManagerMember** tail = &manager->members;
    while (*tail) tail = &(*tail)->next;
    *tail = created;
    ++manager->memberCount;
    MUTEX_UNLOCK(manager->memberLock);
    *member = created;
    return 1;
}

// Marks the member closed at once, so walks skip it, then stops its Base. The engine frees it
// later, once it is unreferenced and its tracker is idle.
int Manager_CloseBase(Manager* manager, ManagerMember* member) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_RECORD(member, kMemberTag);
    MUTEX_LOCK(manager->memberLock);
    member->closed = 1;
    // Held across the unlocked Base_SetActive so the engine cannot free it meanwhile.
    Hold(member);
    MUTEX_UNLOCK(manager->memberLock);
    // The stop runs outside the member lock: it may walk the members itself.
    Base_SetActive(member->base, 0);
    MUTEX_LOCK(manager->memberLock);
    Drop(member);
    MUTEX_UNLOCK(manager->memberLock);
    // The engine removes it on its next pass, now rather than after an idle wait.
    SocketWake_Signal(manager->wake);
    return 1;
}

// Returns the first open member held. The caller must either walk with Manager_NextBase to the
// end, which drops the last hold, or release it.
int Manager_FirstBase(Manager* manager, ManagerMember** member) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(member);
    MutexGuard lock(manager->memberLock, kCoreSource, __LINE__);
    *member = FirstOpen(manager->members);
    if (*member) Hold(*member);
    return *member ? 1 : 0;
}

// Drops the current member's hold and holds the next open one under the same lock. The current
// member's link stays valid because it was held until now.
int Manager_NextBase(Manager* manager, ManagerMember** member) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(member);
    CORE_CHECK_RECORD(*member, kMemberTag);
    MutexGuard lock(manager->memberLock, kCoreSource, __LINE__);
    ManagerMember* next = FirstOpen((*member)->next);
    Drop(*member);
    if (next) Hold(next);
    *member = next;
    return next ? 1 : 0;
}

// A null *member is accepted; otherwise one reference is dropped and *member becomes null.
int Manager_ReleaseBase(Manager* manager, ManagerMember** member) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(member);
    if (!*member) return 1;
    CORE_CHECK_RECORD(*member, kMemberTag);
    MutexGuard lock(manager->memberLock, kCoreSource, __LINE__);
    Drop(*member);
    *member = nullptr;
    return 1;
}

Base* Manager_GetMemberBase(ManagerMember* member) noexcept {
    CORE_CHECK_RECORD(member, kMemberTag);
    return member->base;
}

int Manager_SetMemberValue(ManagerMember* member, int value) noexcept {
    CORE_CHECK_RECORD(member, kMemberTag);
    member->value = value;
    return 1;
}

int Manager_GetMemberValue(ManagerMember* member) noexcept {
    CORE_CHECK_RECORD(member, kMemberTag);
    return member->value;
}

// Closed members not yet removed are counted too. Accept relies on this count being nonzero.
int Manager_GetMemberCount(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    MutexGuard lock(manager->memberLock, kCoreSource, __LINE__);
    return manager->memberCount;
}

// Frees every member that is closed, has no references, and has an idle tracker or force set. For
// example, closed with 0 references and an active tracker is kept when force is 0 and freed when
// force is 1.
void Manager_RemoveClosed(Manager* manager, int force) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    ManagerMember* freed = nullptr;
    {
        MutexGuard lock(manager->memberLock, kCoreSource, __LINE__);
        for (ManagerMember** link = &manager->members; *link;) {
            ManagerMember* member = *link;
            // A negative count is checked here as well, before any member is freed.
            if (member->references < 0) CORE_ABORT("Instance corruption (%d)\n", member->references);
            const bool idle = !Base_IsTrackerActive(member->base);
            if (!member->closed || member->references != 0 || !(idle || force)) {
                link = &member->next;
                continue;
            }
            if (!idle) {
                Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Forced close on [%.8X]",
                              static_cast<unsigned>(reinterpret_cast<uintptr_t>(member->base)));
            }
            *link = member->next;
            --manager->memberCount;
            // Removed members are collected into a private list, and their Bases are deleted after
            // the lock is released.
            member->next = freed;
            freed = member;
        }
    }
    // Bases are deleted outside the member lock.
    while (freed) {
        ManagerMember* member = freed;
        freed = member->next;
        Base_Delete(&member->base);
        member->classHandle = nullptr;
        MEMORY_FREE(member, sizeof(ManagerMember));
    }
}

// --- Identity -----------------------------------------------------------------------------------

int Manager_SetUniqueSeed(Manager* manager, const char* seed) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(seed);
    Text_Copy(manager->uniqueSeed, seed, sizeof manager->uniqueSeed);
    // The unique id is the CRC of the MAC XORed with the CRC of the seed text.
    manager->uniqueId = Crc32_Compute(manager->mac, sizeof manager->mac) ^
                        Crc32_Compute(manager->uniqueSeed, static_cast<size_t>(Text_Length(manager->uniqueSeed)));
    Debug_Print("Unique ID: %.8X\n", manager->uniqueId);
    if (manager->torrentAgent[0]) RebuildPeerId(manager);
    return 1;
}

uint32_t Manager_GetUniqueID(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->uniqueId;
}

int Manager_SetUserAgent(Manager* manager, const char* agent) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(agent);
    // Text_Copy truncates the agent to the field's room.
    Text_Copy(manager->userAgent, agent, sizeof manager->userAgent);
    Debug_Print("User Agent: %s\n", manager->userAgent);
    return 1;
}

int Manager_GetUserAgent(Manager* manager, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(dst);
    return Text_Copy(dst, manager->userAgent, room);
}

// Only the first 8 characters are copied, so a longer agent is cut rather than refused. The peer
// id is then rebuilt.
int Manager_SetTorrentAgent(Manager* manager, const char* agent) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(agent);
    // At most 8 characters fit before the block; a zero in the agent would end it early.
    int n = 0;
    while (n < 8 && agent[n]) ++n;
    std::memcpy(manager->torrentAgent, agent, static_cast<size_t>(n));
    manager->torrentAgent[n] = 0;
    RebuildPeerId(manager);
    return 1;
}

// Returns 0 and copies nothing when room is smaller than MANAGER_PEER_ID_SIZE.
int Manager_GetPeerID(Manager* manager, void* dst, int room) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(dst);
    if (room < MANAGER_PEER_ID_SIZE) return 0;
    std::memcpy(dst, manager->peerId, MANAGER_PEER_ID_SIZE);
    return 1;
}

// Builds the id as the agent (up to 8 bytes), a zero, the key, 7 masked bytes (unique id low byte
// first, then 3 tag bytes), random filler, and a final check byte. For example, agent "AB" gives
// the zero at 2, the key at 3, the masked bytes at 4 to 10, and filler from 11.
void Manager_BuildPeerID(uint8_t id[MANAGER_PEER_ID_SIZE], const char* agent, uint8_t key, uint32_t uniqueId,
                         const char* tag, Random* random) noexcept {
    CORE_CHECK_POINTER(id);
    CORE_CHECK_POINTER(agent);
    CORE_CHECK_POINTER(tag);
    int n = 0;
    while (n < 8 && agent[n]) {
        id[n] = static_cast<uint8_t>(agent[n]);
        ++n;
    }
    // The zero marks where Manager_ReadPeerID finds the block, so the agent itself must contain no
    // zero.
    id[n] = 0;
    id[n + 1] = key;
    uint8_t plain[7] = {static_cast<uint8_t>(uniqueId), static_cast<uint8_t>(uniqueId >> 8),
                        static_cast<uint8_t>(uniqueId >> 16), static_cast<uint8_t>(uniqueId >> 24)};
    for (int i = 0; i < 3; ++i) plain[4 + i] = tag[i] ? static_cast<uint8_t>(tag[i]) : 0;
    uint8_t running = StartValue(key);
    for (int i = n + 2; i < MANAGER_PEER_ID_SIZE - 1; ++i) {
        const int k = i - (n + 2);
        // Each of the 7 plain bytes is XORed with the key and the running value; filler comes from
        // random, or a fixed byte when random is null.
        const uint8_t stored = k < 7 ? static_cast<uint8_t>(plain[k] ^ key ^ running)
                                     : static_cast<uint8_t>(random ? Random_Next(random) : 0x55);
        id[i] = stored;
        running = Advance(running, stored);
    }
    // The last byte holds the running value after every stored byte, so any change to the masked
    // bytes or the filler fails the check.
    id[MANAGER_PEER_ID_SIZE - 1] = running;
}

int Manager_ReadPeerID(const uint8_t id[MANAGER_PEER_ID_SIZE], uint32_t* uniqueId, char* tag, int room) noexcept {
    CORE_CHECK_POINTER(id);
    // Outputs are cleared first, so every failure leaves the id 0 and the tag empty.
    if (uniqueId) *uniqueId = 0;
    if (tag && room > 0) tag[0] = 0;
    const int n = BlockStart(id);
    if (n < 0) return 0;
    const uint8_t key = id[n + 1];
    uint8_t running = StartValue(key);
    uint8_t plain[7];
    for (int i = n + 2; i < MANAGER_PEER_ID_SIZE - 1; ++i) {
        const int k = i - (n + 2);
        if (k < 7) plain[k] = static_cast<uint8_t>(id[i] ^ key ^ running);
        // Advances over the stored bytes exactly as Manager_BuildPeerID did, filler included.
        running = Advance(running, id[i]);
    }
    // A check-byte mismatch rejects the id before any output is written.
    if (running != id[MANAGER_PEER_ID_SIZE - 1]) return 0;
    if (uniqueId) {
        *uniqueId = uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 | uint32_t{plain[3]} << 24;
    }
    if (tag && room >= 4) {
        // Non-printable tag bytes come out as '?'. A room below 4 leaves the tag empty.
        for (int i = 0; i < 3; ++i) tag[i] = plain[4 + i] >= 0x20 && plain[4 + i] < 0x7F ? static_cast<char>(plain[4 + i]) : '?';
        tag[3] = 0;
    }
    return 1;
}

// --- Settings -------------------------------------------------------------------------------------

int Manager_SetAllowLocalIP(Manager* manager, int allow) noexcept {
    // New transfers take the value in Manager_AddBase. Open ones get it through this walk, which
    // leaves the current member held only until Manager_NextBase moves on.
    CORE_CHECK_CLASS(manager, ManagerClass);
    manager->allowLocal = allow ? 1 : 0;
    ManagerMember* member = nullptr;
    for (Manager_FirstBase(manager, &member); member; Manager_NextBase(manager, &member)) {
        IPList_SetAllowLocal(Base_GetIPList(member->base), manager->allowLocal.load());
    }
    return 1;
}

int Manager_GetAllowLocalIP(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->allowLocal.load();
}

int Manager_SetUseFast(Manager* manager, int use) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    manager->useFast = use ? 1 : 0;
    return 1;
}

int Manager_GetUseFast(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->useFast;
}

// The new address takes effect when the engine's next pass sees the raised generation and binds
// again.
int Manager_SetListenAddress(Manager* manager, const IpAddress* address) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(address);
    manager->listenAddress = *address;
    ++manager->listenGeneration;
    return 1;
}

int Manager_SetListenPort(Manager* manager, int port) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Ports outside 0 to 65535 return 0 and change nothing. 0 asks for a random port.
    if (port < 0 || port > 65535) return 0;
    manager->configuredPort = port;
    ++manager->listenGeneration;
    return 1;
}

// Stays 0 while the listener is closed or its bind failed.
int Manager_GetListenPort(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->listenPort.load();
}

int Manager_SetRandomPortRange(Manager* manager, int minimum, int maximum) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Both ends are clamped to the MANAGER_RANDOM_PORT bounds, and a reversed pair is swapped.
    if (maximum > MANAGER_RANDOM_PORT_MAX) maximum = MANAGER_RANDOM_PORT_MAX;
    if (minimum < MANAGER_RANDOM_PORT_MIN) minimum = MANAGER_RANDOM_PORT_MIN;
    if (minimum > maximum) {
        const int swap = minimum;
        minimum = maximum;
        maximum = swap;
    }
    manager->randomPortMin = minimum;
    manager->randomPortMax = maximum;
    return 1;
}

int Manager_GetRandomPortRange(Manager* manager, int* minimum, int* maximum) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    if (minimum) *minimum = manager->randomPortMin;
    if (maximum) *maximum = manager->randomPortMax;
    return 1;
}

// Returns minimum when maximum exceeds it by at most 1. Otherwise it returns minimum plus random
// modulo (maximum - minimum - 1): for example, 6881 and 6891 give ports from 6881 to 6889.
int Manager_RandomPort(int minimum, int maximum, uint32_t random) noexcept {
    if (maximum - minimum <= 1) return minimum;
    return minimum + static_cast<int>(random % static_cast<uint32_t>(maximum - minimum - 1));
}

int Manager_SetConnectionTypes(Manager* manager, int inbound, int outgoing, int transports) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Stored as given, with no range check.
    manager->inboundTypes = inbound;
    manager->outgoingTypes = outgoing;
    manager->outgoingTransports = transports;
    return 1;
}

int Manager_GetConnectionTypes(Manager* manager, int* inbound, int* outgoing, int* transports) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    if (inbound) *inbound = manager->inboundTypes;
    if (outgoing) *outgoing = manager->outgoingTypes;
    if (transports) *transports = manager->outgoingTransports;
    return 1;
}

int Manager_Digest(Manager* manager, const void* bytes, int length, uint8_t digest[20]) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(digest);
    // A negative length, or a positive one with null bytes, returns 0. A zero length is accepted
    // even with null bytes.
    if (length < 0 || (length > 0 && !bytes)) return 0;
    Sha1_Compute(bytes, static_cast<size_t>(length), digest);
    return 1;
}

// 10, as set by Manager_Create.
int Manager_GetActiveConnectLimit(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->activeConnectLimit;
}

int Manager_GetHandshakeLimit(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->handshakeLimit;
}

// --- Counters -------------------------------------------------------------------------------------

int Manager_GetConnectCount(Manager* manager) noexcept {
    // The number of connects in flight that the last tick walk counted over all transfers.
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->connectCount.load();
}

int Manager_SetConnectCount(Manager* manager, int count) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // A negative count is stored as 0. The next tick walk overwrites whatever is set here.
    manager->connectCount = count < 0 ? 0 : count;
    return 1;
}

int Manager_GetHandshakeCount(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->handshakeCount.load();
}

int Manager_HandshakeBegin(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Every begin should be paired with Manager_HandshakeEnd.
    ++manager->handshakeCount;
    return 1;
}

int Manager_HandshakeEnd(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    int count = manager->handshakeCount.load();
    // Decrements only while the count is positive, so an unmatched end never drives it below 0. A
    // failed exchange reloads count and tries again.
    while (count > 0 && !manager->handshakeCount.compare_exchange_weak(count, count - 1)) {
    }
    return 1;
}

int64_t Manager_GetPassCount(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->passes.load(std::memory_order_relaxed);
}

// --- Shared services ------------------------------------------------------------------------------

Cache* Manager_GetCache(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->cache;
}

// The cache only grows: a clamped size no larger than the current one is ignored. Write-back is
// switched on whenever the new size is positive.
int Manager_SetCacheSize(Manager* manager, int64_t bytes) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    const int64_t size = Cache_ClampBufferSize(bytes, CACHE_DEFAULT_BLOCK_SIZE, MANAGER_CACHE_LIMIT);
    if (size <= Cache_GetBufferSize(manager->cache)) return 1;
    Cache_SetBufferSize(manager->cache, size);
    Cache_SetWriteBack(manager->cache, size > 0 ? 1 : 0);
    return 1;
}

int Manager_GetLocalAddress(Manager* manager, IpAddress* address) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_CHECK_POINTER(address);
    // The listener belongs to the engine thread: its address is kept aside when it listens.
    const uint32_t bytes = manager->localAddress.load();
    std::memcpy(address->bytes, &bytes, sizeof bytes);
    if (manager->listenPort.load() > 0) return 1;
    Debug_Print("Get local IP returned false\n");
    return 0;
}

Storage* Manager_GetStorage(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->storage;
}

IPFilter* Manager_GetIPFilter(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->filter;
}

int Manager_GetPendingCount(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Atomic read, so other threads may call this while the engine thread changes the count.
    return manager->pendingCount.load();
}

void Manager_SetClock(Manager* manager, ManagerClock clock) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Null goes back to Clock_Seconds. Now() loads the value once per call.
    manager->clock = clock;
}

Random* Manager_GetRandom(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    return manager->random;
}

// Returns with bufferLock held; every call must be followed by Manager_UnlockSharedBuffer on the
// same thread. A larger request replaces the buffer without keeping its contents, and the buffer
// never shrinks.
uint8_t* Manager_LockSharedBuffer(Manager* manager, int64_t size) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    CORE_ASSERT(size > 0, "Manager_LockSharedBuffer: size %lld\n", static_cast<long long>(size));
    MUTEX_LOCK(manager->bufferLock);
    if (manager->bufferSize < size) {
        Print_Message(SEVERITY_INFO, VERBOSITY_NORMAL, "Resizing shared buffer from %dk to %dk",
                      static_cast<int>(manager->bufferSize / 1024), static_cast<int>(size / 1024));
        if (manager->buffer) MEMORY_FREE(manager->buffer, manager->bufferSize);
        manager->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(size));
        manager->bufferSize = size;
    }
    return manager->buffer;
}

void Manager_UnlockSharedBuffer(Manager* manager) noexcept {
    CORE_CHECK_CLASS(manager, ManagerClass);
    // Ends the hold taken by Manager_LockSharedBuffer; the returned pointer must not be used after
    // this.
    MUTEX_UNLOCK(manager->bufferLock);
}
