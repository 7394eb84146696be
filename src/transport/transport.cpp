// Transports and select sets: a kind, a native object of that kind's library, and the
// library's table. This file knows the socket layer only through the TCP table; the UDT
// library brings its own table, so it can link us without our linking it.
#include "transport/transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/memory.h"
#include "runtime/text.h"

// The class tag that MEMORY_NEW stamps on each Transport and that CORE_CHECK_CLASS checks on every
// entry point; select sets carry TransportSelectClass instead, checked with CORE_CHECK_RECORD.
extern const char TransportClass[] = "BASE\\trnsport";
extern const char TransportSelectClass[] = "TransportSelectStruct";
static const char* const kCoreSource = TransportClass;

// The kind and row fields are set together, by Transport_SetType or by copying them from the
// listening Transport in Transport_Accept. Native can still be null while row is set, after the
// placeholder or a failing create, so every call through the table checks native first.
struct Transport {
    ClassHandle classHandle;
    TransportNative* native;           // null until a kind is set, or when its library could not make one
    int kind;
    const TransportOperations* row;    // the table the native belongs to
};
CORE_TAG_FIRST(Transport);

// The select set has the same kind, row and native layout as Transport. A set may only be used
// with Transports and other sets that have the same kind and the same table, which CheckBelongs
// and TransportSelect_Wait enforce.
struct TransportSelect {
    ClassHandle classHandle;
    TransportNativeSet* native;
    int kind;
    const TransportOperations* row;
};
CORE_TAG_FIRST(TransportSelect);

namespace {

// --- TCP: the socket layer -------------------------------------------------------------------

Socket* Tcp(TransportNative* native) { return reinterpret_cast<Socket*>(native); }
// These casts turn the opaque pointer back into the socket layer's own object. That is correct
// only for natives made by kTcpOperations.create or selectCreate; a row check before each call
// keeps it that way.
SocketSet* TcpSet(TransportNativeSet* native) { return reinterpret_cast<SocketSet*>(native); }

// Every entry casts the opaque pointers and forwards to the socket layer. The designated
// initializers must follow the member order of TransportOperations.
constexpr TransportOperations kTcpOperations = {
    .selectCapacity = []() noexcept { return SOCKET_SET_CAPACITY; },
    .selectClear = [](TransportNativeSet* set) noexcept { return SocketSet_Clear(TcpSet(set)); },
    .selectAdd = [](TransportNativeSet* set, TransportNative* s) noexcept { return SocketSet_Add(TcpSet(set), Tcp(s)); },
    .selectIsSet = [](TransportNativeSet* set, TransportNative* s) noexcept {
        return SocketSet_IsSet(TcpSet(set), Tcp(s));
    },
    .selectWait = [](TransportNativeSet* readSet, TransportNativeSet* writeSet, TransportNativeSet* errorSet,
                     const int* stop, int timeoutMs, int* ready) noexcept {
        return Socket_Wait(TcpSet(readSet), TcpSet(writeSet), TcpSet(errorSet), stop, timeoutMs, ready);
    },
    .selectCreate = [](TransportNativeSet** set) noexcept {
        // Whatever SocketSet_Create produced is stored even when it reports failure.
        // TransportSelect_SetType then destroys that partial object.
        SocketSet* made = nullptr;
        const int ok = SocketSet_Create(&made);
        *set = reinterpret_cast<TransportNativeSet*>(made);
        return ok;
    },
    .selectDestroy = [](TransportNativeSet** set) noexcept {
        // The delete call takes a SocketSet**, so the pointer goes through a local. *set is then
        // cleared so the caller's field cannot dangle.
        SocketSet* native = TcpSet(*set);
        SocketSet_Delete(&native);
        *set = nullptr;
    },
    .open = [](TransportNative* s, int protocol) noexcept { return Socket_Open(Tcp(s), protocol); },
    .isOpen = [](TransportNative* s) noexcept { return Socket_IsOpen(Tcp(s)); },
    .isConnected = [](TransportNative* s) noexcept { return Socket_IsConnected(Tcp(s)); },
    .bind = [](TransportNative* s, IpAddress address, int port) noexcept { return Socket_Bind(Tcp(s), address, port); },
    // Peer connections trade small messages (requests, haves) that must not wait for the
    // other side's delayed acknowledgement, so Nagle's algorithm is off on both ends.
    .connect = [](TransportNative* s, IpAddress address, int port) noexcept {
        Socket_SetNagle(Tcp(s), 0);
        return Socket_Connect(Tcp(s), address, port);
    },
    .listen = [](TransportNative* s) noexcept { return Socket_Listen(Tcp(s)); },
    .accept = [](TransportNative* listening, TransportNative** accepted) noexcept {
        Socket* made = nullptr;
        const int ok = Socket_Accept(Tcp(listening), &made);
        // An accepted socket gets the same Nagle setting as an outgoing one, but only when the
        // accept really produced a socket.
        if (made) Socket_SetNagle(made, 0);
        *accepted = reinterpret_cast<TransportNative*>(made);
        return ok;
    },
    .close = [](TransportNative* s) noexcept { return Socket_Close(Tcp(s)); },
    .send = [](TransportNative* s, const void* data, int length, int* sent) noexcept {
        return Socket_Send(Tcp(s), data, length, sent);
    },
    .receive = [](TransportNative* s, void* buffer, int length, int* received) noexcept {
        return Socket_Receive(Tcp(s), buffer, length, received);
    },
    .getPeerAddress = [](TransportNative* s, IpAddress* address, int* port) noexcept {
        return Socket_GetPeerAddress(Tcp(s), address, port);
    },
    .getLocalAddress = [](TransportNative* s, IpAddress* address, int* port) noexcept {
        return Socket_GetLocalAddress(Tcp(s), address, port);
    },
    .getRemoteAddress = [](TransportNative* s, IpAddress* address, int* port) noexcept {
        return Socket_GetRemoteAddress(Tcp(s), address, port);
    },
    .formatRemoteAddress = [](TransportNative* s, char* buffer, int room) noexcept {
        return Socket_FormatRemoteAddress(Tcp(s), buffer, room);
    },
    .setBlocking = [](TransportNative* s, int mode) noexcept { return Socket_SetBlocking(Tcp(s), mode); },
    .setReuseAddress = [](TransportNative* s, int on) noexcept { return Socket_SetReuseAddress(Tcp(s), on); },
    .setBacklog = [](TransportNative* s, int backlog) noexcept { return Socket_SetBacklog(Tcp(s), backlog); },
    .resetStatistics = [](TransportNative* s) noexcept { return Socket_ResetStatistics(Tcp(s)); },
    .getAverageRates = [](TransportNative* s, double* receive, double* send) noexcept {
        return Socket_GetAverageRates(Tcp(s), receive, send);
    },
    .getPeakRates = [](TransportNative* s, double* receive, double* send) noexcept {
        return Socket_GetPeakRates(Tcp(s), receive, send);
    },
    .getCurrentRates = [](TransportNative* s, double* receive, double* send) noexcept {
        return Socket_GetCurrentRates(Tcp(s), receive, send);
    },
    .setRateLimits = [](TransportNative* s, int receivePerSecond, int sendPerSecond) noexcept {
        return Socket_SetRateLimits(Tcp(s), receivePerSecond, sendPerSecond);
    },
    .getReceiveWait = [](TransportNative* s, int* ms) noexcept { return Socket_GetReceiveWait(Tcp(s), ms); },
    .getSendWait = [](TransportNative* s, int* ms) noexcept { return Socket_GetSendWait(Tcp(s), ms); },
    .getLastError = [](TransportNative* s) noexcept { return Socket_GetLastError(Tcp(s)); },
    .getLastErrorText = [](TransportNative* s) noexcept { return Socket_GetLastErrorText(Tcp(s)); },
    .create = [](TransportNative** s) noexcept {
        Socket* made = nullptr;
        const int ok = Socket_Create(&made);
        *s = reinterpret_cast<TransportNative*>(made);
        return ok;
    },
    .destroy = [](TransportNative** s) noexcept {
        Socket* native = Tcp(*s);
        Socket_Delete(&native);
        *s = nullptr;
    },
    .pollConnect = [](TransportNative* s, int timeoutMs, int* connected) noexcept {
        return Socket_PollConnect(Tcp(s), timeoutMs, connected);
    },
    .startup = []() noexcept { return Socket_Startup(); },
    .cleanup = []() noexcept { return Socket_Cleanup(); },
};

// --- UDT until its library registers: makes nothing, so nothing else is ever reached ----------

template <typename Result, typename... Args>
Result Unavailable(Args...) noexcept {
    // This returns a value-initialized Result: 0 for the int entries and nothing for the void
    // ones. Every placeholder entry built from it therefore reports failure.
    return Result();
}

// Transport_GetOperations serves this table for UDT until a library registers one. Its create
// hands back a null native, so Forward returns 0 before any Unavailable entry is reached. Startup
// and cleanup report success, so Transport_Startup does not warn when no UDT library is linked.
constexpr TransportOperations kUdtPlaceholder = {
    .selectCapacity = []() noexcept { return TRANSPORT_UDT_SELECT_CAPACITY; },
    .selectClear = Unavailable,
    .selectAdd = Unavailable,
    .selectIsSet = Unavailable,
    .selectWait = Unavailable,
    .selectCreate = [](TransportNativeSet** set) noexcept {
        *set = nullptr;
        // Failing with a null set makes TransportSelect_SetType return 0 and leave the set's
        // native null.
        return 0;
    },
    .selectDestroy = [](TransportNativeSet** set) noexcept { *set = nullptr; },
    .open = Unavailable,
    .isOpen = Unavailable,
    .isConnected = Unavailable,
    .bind = Unavailable,
    .connect = Unavailable,
    .listen = Unavailable,
    .accept = [](TransportNative*, TransportNative** accepted) noexcept {
        *accepted = nullptr;
        return 0;
    },
    .close = Unavailable,
    .send = Unavailable,
    .receive = Unavailable,
    .getPeerAddress = Unavailable,
    .getLocalAddress = Unavailable,
    .getRemoteAddress = Unavailable,
    .formatRemoteAddress = Unavailable,
    .setBlocking = Unavailable,
    .setReuseAddress = Unavailable,
    .setBacklog = Unavailable,
    .resetStatistics = Unavailable,
    .getAverageRates = Unavailable,
    .getPeakRates = Unavailable,
    .getCurrentRates = Unavailable,
    .setRateLimits = Unavailable,
    .getReceiveWait = Unavailable,
    .getSendWait = Unavailable,
    .getLastError = [](TransportNative*) noexcept { return SOCKET_ERROR_NO_SOCKET; },
    .getLastErrorText = [](TransportNative*) noexcept { return "UDT transport not available"; },
    .create = [](TransportNative** s) noexcept {
        *s = nullptr;
        // Returning 0 with a null native leaves a UDT Transport with kind and row set but nothing
        // to call. Later calls then return 0 instead of asserting.
        return 0;
    },
    .destroy = [](TransportNative** s) noexcept { *s = nullptr; },
    .pollConnect = Unavailable,
    .startup = []() noexcept { return 1; },
    .cleanup = []() noexcept { return 1; },
};

// --- Library state ----------------------------------------------------------------------------

std::atomic<const TransportOperations*> gUdt{nullptr};
// This lock guards gStartups and gStartedUdt. gUdt is atomic and is read without it.
std::mutex gLibraryLock;
// Counts nested Transport_Startup calls. Only the first one starts the libraries, and only the
// matching last Transport_Cleanup ends them.
int gStartups = 0;
// Cleanup ends the UDT table that was actually started, even if another table has been registered
// since.
const TransportOperations* gStartedUdt = nullptr;  // ended by the last cleanup

constexpr const char* kKindNames[] = {"None", "Normal", "UDT"};

// Kinds outside the NONE..UDT range read "Unknown" instead of indexing past kKindNames; for
// example, kind 7 gives "Unknown".
const char* KindName(int kind) {
    return kind >= TRANSPORT_TYPE_NONE && kind <= TRANSPORT_TYPE_UDT ? kKindNames[kind] : "Unknown";
}

// The index of the first entry left null, -1 when every one is given. Every entry is a
// function pointer of one size, and null is all zero bits on this platform.
int MissingEntry(const TransportOperations* operations) {
    // The table is walked as an array of pointer-sized words, copied out with memcpy. A table
    // whose third entry is null returns 2. The static_assert rejects any table that is not a whole
    // number of such words.
    constexpr size_t kEntry = sizeof(void (*)());
    static_assert(sizeof(TransportOperations) % kEntry == 0, "the table holds function pointers only");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(operations);
    for (size_t at = 0; at < sizeof(TransportOperations); at += kEntry) {
        uintptr_t entry = 0;
        std::memcpy(&entry, bytes + at, sizeof entry);
        if (entry == 0) return static_cast<int>(at / kEntry);
    }
    return -1;
}

// The table of a Transport whose kind is set; using one before is our own mistake.
const TransportOperations* RowOf(const Transport* t) {
    // The class is checked before the row, so a wrong object is reported as such rather than as a
    // Transport without a type.
    CORE_CHECK_CLASS(t, TransportClass);
    CORE_ASSERT(t->row, "Transport used before its type was set (0x%p)\n", static_cast<const void*>(t));
    return t->row;
}

const TransportOperations* SetRowOf(const TransportSelect* set) {
    CORE_CHECK_RECORD(set, TransportSelectClass);
    CORE_ASSERT(set->row, "TransportSelect used before its type was set (0x%p)\n", static_cast<const void*>(set));
    return set->row;
}

// A Transport polled in a set of another kind would hand one library the other's socket.
void CheckBelongs(const TransportSelect* set, const Transport* t) {
    // Both kind and table must match. A UDT Transport made with the placeholder and a UDT set made
    // after a library registered have the same kind but different rows, and that combination also
    // aborts.
    CORE_CHECK_CLASS(t, TransportClass);
    if (t->kind != set->kind || t->row != set->row) {
        CORE_ABORT("Transport of type %d (%s) in a select set of type %d (%s)\n", t->kind, KindName(t->kind),
                   set->kind, KindName(set->kind));
    }
}

// Forwards to the entry of the Transport's kind; without a native socket 0 and no call.
template <auto Entry, typename... Args>
int Forward(const Transport* t, Args... args) {
    // RowOf runs first, so a Transport whose type was never set asserts even without a native.
    // Only after that does a missing native give 0. Entry is a pointer to a member of the table,
    // called as row->*Entry.
    const TransportOperations* row = RowOf(t);
    if (!t->native) return 0;
    return (row->*Entry)(t->native, args...);
}

template <auto Entry>
int ForwardRates(Transport* t, double* receive, double* send) {
    // Both outputs are zeroed before forwarding, so a Transport without a native leaves 0 in each.
    CORE_CHECK_POINTER(receive);
    CORE_CHECK_POINTER(send);
    *receive = 0;
    *send = 0;
    return Forward<Entry>(t, receive, send);
}

template <auto Entry>
int ForwardAddress(Transport* t, IpAddress* address, int* port) {
    // Unlike the rate getters, the address and port pointers may be null here. They are cleared
    // only when given and are passed on to the entry as they are.
    if (address) *address = IpAddress{};
    if (port) *port = 0;
    return Forward<Entry>(t, address, port);
}

}  // namespace

// --- Library ----------------------------------------------------------------------------------

int Transport_Startup() noexcept {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    // The counter rises before anything is started. A nested call returns 1 without starting
    // anything, whatever the first call returned.
    if (gStartups++ > 0) return 1;
    int ok = kTcpOperations.startup();
    // The UDT table is fixed here, at startup, so a later registration does not change which
    // cleanup runs.
    gStartedUdt = Transport_GetOperations(TRANSPORT_TYPE_UDT);
    // A failed UDT start only warns and makes the result 0. The startup is still counted, so a
    // matching Transport_Cleanup is still needed.
    if (!gStartedUdt->startup()) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "UDT library failed to start");
        ok = 0;
    }
    return ok;
}

int Transport_Cleanup() noexcept {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    // A cleanup without a startup returns 0 and keeps the counter from going below zero.
    if (gStartups == 0) return 0;
    if (--gStartups > 0) return 1;
    // UDT is ended before TCP, the reverse of the startup order. The result is 1 only when both
    // cleanups succeed.
    const int udt = gStartedUdt->cleanup();
    gStartedUdt = nullptr;
    const int tcp = kTcpOperations.cleanup();
    return udt && tcp ? 1 : 0;
}

// A null table reverts UDT to the placeholder. A non-null table with any null entry fails the
// assertion, which names the missing index. Only later lookups see the new table; existing
// Transports and sets keep the row they were given.
void Transport_RegisterUdt(const TransportOperations* operations) noexcept {
    if (operations) {
        const int missing = MissingEntry(operations);
        CORE_ASSERT(missing < 0, "UDT transport table without entry %d\n", missing);
    }
    gUdt.store(operations);
}

// Any kind other than NORMAL or UDT aborts, TRANSPORT_TYPE_NONE included.
const TransportOperations* Transport_GetOperations(int kind) noexcept {
    if (kind == TRANSPORT_TYPE_NORMAL) return &kTcpOperations;
    if (kind == TRANSPORT_TYPE_UDT) {
        const TransportOperations* udt = gUdt.load();
        return udt ? udt : &kUdtPlaceholder;
    }
    CORE_ABORT("Unknown transport type %d\n", kind);
}

// --- Transports -------------------------------------------------------------------------------

int Transport_Create(Transport** transport) noexcept {
    CORE_CHECK_POINTER(transport);
    *transport = MEMORY_NEW(Transport, TransportClass);
    return 1;
}

void Transport_Delete(Transport** transport) noexcept {
    CORE_CHECK_POINTER(transport);
    Transport* t = *transport;
    if (!t) return;
    CORE_CHECK_CLASS(t, TransportClass);
    // The native is destroyed through the table that made it.
    if (t->native) t->row->destroy(&t->native);
    MEMORY_FREE(*transport, sizeof(Transport));
}

int Transport_SetType(Transport* t, int kind) noexcept {
    CORE_CHECK_CLASS(t, TransportClass);
    // The lookup comes before any change, so an unknown kind aborts with the Transport untouched.
    const TransportOperations* row = Transport_GetOperations(kind);
    // Asking again for the current kind keeps the existing socket. A Transport of that kind
    // without a native instead retries the create, for example a UDT Transport set up before a
    // library registered.
    if (t->native && t->kind == kind) return 1;
    if (t->native) t->row->destroy(&t->native);
    t->native = nullptr;
    t->kind = kind;
    t->row = row;
    TransportNative* made = nullptr;
    // On a failed create, whatever was partly made is destroyed. Kind and row stay set, so later
    // calls return 0 rather than assert.
    if (!row->create(&made)) {
        if (made) row->destroy(&made);
        return 0;
    }
    t->native = made;
    // A create can report success and still produce nothing; that case also returns 0.
    return made ? 1 : 0;
}

int Transport_GetType(const Transport* t) noexcept {
    CORE_CHECK_CLASS(t, TransportClass);
    return t->kind;
}

int Transport_TypeName(const Transport* t, char* buffer, int room) noexcept {
    CORE_CHECK_CLASS(t, TransportClass);
    CORE_CHECK_POINTER(buffer);
    return Text_Copy(buffer, KindName(t->kind), room);
}

// The native is handed out only for the UDT kind. The Transport keeps it and frees it in
// Transport_Delete.
int Transport_GetUDTSocket(const Transport* t, TransportNative** socket) noexcept {
    CORE_CHECK_CLASS(t, TransportClass);
    CORE_CHECK_POINTER(socket);
    *socket = nullptr;
    if (t->kind != TRANSPORT_TYPE_UDT || !t->native) return 0;
    *socket = t->native;
    return 1;
}

// Unlike the Forward-based calls, a missing native here is also reported as a warning naming the
// kind.
int Transport_Open(Transport* t, int protocol) noexcept {
    const TransportOperations* row = RowOf(t);
    if (!t->native) {
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "Unable to open transport: %s transport not available",
                      KindName(t->kind));
        return 0;
    }
    return row->open(t->native, protocol);
}

int Transport_IsOpen(const Transport* t) noexcept { return Forward<&TransportOperations::isOpen>(t); }

// Being "accepted" is answered by the table's isConnected entry.
int Transport_IsAccepted(const Transport* t) noexcept { return Forward<&TransportOperations::isConnected>(t); }

int Transport_Bind(Transport* t, IpAddress address, int port) noexcept {
    return Forward<&TransportOperations::bind>(t, address, port);
}

int Transport_Connect(Transport* t, IpAddress address, int port) noexcept {
    return Forward<&TransportOperations::connect>(t, address, port);
}

int Transport_PollConnect(Transport* t, int timeoutMs, int* connected) noexcept {
    CORE_CHECK_POINTER(connected);
    *connected = 0;
    return Forward<&TransportOperations::pollConnect>(t, timeoutMs, connected);
}

int Transport_Listen(Transport* t) noexcept { return Forward<&TransportOperations::listen>(t); }

int Transport_Accept(Transport* listening, Transport** accepted) noexcept {
    CORE_CHECK_POINTER(accepted);
    *accepted = nullptr;
    TransportNative* native = nullptr;
    // Both a success result and a non-null native are required. The new Transport takes the
    // listening one's kind and row, so it can join the same select sets. It owns the accepted
    // native and is freed with Transport_Delete. The result of Transport_Create is not checked; in
    // this file it always returns 1.
    if (!Forward<&TransportOperations::accept>(listening, &native)) return 0;
    if (!native) return 0;
    Transport* made = nullptr;
    Transport_Create(&made);
    made->native = native;
    made->kind = listening->kind;
    made->row = listening->row;
    *accepted = made;
    return 1;
}

int Transport_Close(Transport* t) noexcept { return Forward<&TransportOperations::close>(t); }

int Transport_Send(Transport* t, const void* data, int length, int* sent) noexcept {
    // The byte count is cleared first, so a Transport without a native reports 0 bytes sent.
    // Transport_Receive does the same for bytes received.
    CORE_CHECK_POINTER(sent);
    *sent = 0;
    return Forward<&TransportOperations::send>(t, data, length, sent);
}

int Transport_Receive(Transport* t, void* buffer, int length, int* received) noexcept {
    CORE_CHECK_POINTER(received);
    *received = 0;
    return Forward<&TransportOperations::receive>(t, buffer, length, received);
}

int Transport_GetPeerAddress(Transport* t, IpAddress* address, int* port) noexcept {
    return ForwardAddress<&TransportOperations::getPeerAddress>(t, address, port);
}

int Transport_GetLocalAddress(Transport* t, IpAddress* address, int* port) noexcept {
    return ForwardAddress<&TransportOperations::getLocalAddress>(t, address, port);
}

int Transport_GetRemoteAddress(Transport* t, IpAddress* address, int* port) noexcept {
    return ForwardAddress<&TransportOperations::getRemoteAddress>(t, address, port);
}

int Transport_FormatAddress(Transport* t, char* buffer, int room) noexcept {
    CORE_CHECK_POINTER(buffer);
    // The buffer is emptied when there is room, so a Transport without a native leaves "".
    if (room > 0) buffer[0] = 0;
    return Forward<&TransportOperations::formatRemoteAddress>(t, buffer, room);
}

int Transport_SetBlocking(Transport* t, int mode) noexcept {
    return Forward<&TransportOperations::setBlocking>(t, mode);
}

int Transport_SetReuseAddress(Transport* t, int on) noexcept {
    return Forward<&TransportOperations::setReuseAddress>(t, on);
}

int Transport_SetBacklog(Transport* t, int backlog) noexcept {
    return Forward<&TransportOperations::setBacklog>(t, backlog);
}

int Transport_ResetStatistics(Transport* t) noexcept { return Forward<&TransportOperations::resetStatistics>(t); }

int Transport_GetAverageRates(Transport* t, double* receive, double* send) noexcept {
    return ForwardRates<&TransportOperations::getAverageRates>(t, receive, send);
}

int Transport_GetPeakRates(Transport* t, double* receive, double* send) noexcept {
    return ForwardRates<&TransportOperations::getPeakRates>(t, receive, send);
}

int Transport_GetCurrentRates(Transport* t, double* receive, double* send) noexcept {
    return ForwardRates<&TransportOperations::getCurrentRates>(t, receive, send);
}

int Transport_SetRateLimits(Transport* t, int receivePerSecond, int sendPerSecond) noexcept {
    return Forward<&TransportOperations::setRateLimits>(t, receivePerSecond, sendPerSecond);
}

int Transport_GetReceiveWait(Transport* t, int* ms) noexcept {
    CORE_CHECK_POINTER(ms);
    *ms = 0;
    return Forward<&TransportOperations::getReceiveWait>(t, ms);
}

int Transport_GetSendWait(Transport* t, int* ms) noexcept {
    CORE_CHECK_POINTER(ms);
    *ms = 0;
    return Forward<&TransportOperations::getSendWait>(t, ms);
}

int Transport_GetLastError(Transport* t) noexcept {
    const TransportOperations* row = RowOf(t);
    // Without a native this returns SOCKET_ERROR_NO_SOCKET, the same code the UDT placeholder
    // gives.
    return t->native ? row->getLastError(t->native) : SOCKET_ERROR_NO_SOCKET;
}

int Transport_GetErrorText(Transport* t, char* buffer, int room) noexcept {
    const TransportOperations* row = RowOf(t);
    CORE_CHECK_POINTER(buffer);
    // Without a native the text is built from the kind, for example "UDT transport not available";
    // the 64 bytes hold the longest kind name with that suffix.
    if (!t->native) {
        char text[64];
        Text_Format(text, sizeof text, "%s transport not available", KindName(t->kind));
        return Text_Copy(buffer, text, room);
    }
    const char* text = row->getLastErrorText(t->native);
    // A null text from the library is copied as "".
    return Text_Copy(buffer, text ? text : "", room);
}

// --- Select sets ------------------------------------------------------------------------------

int TransportSelect_Create(TransportSelect** set) noexcept {
    CORE_CHECK_POINTER(set);
    *set = MEMORY_NEW(TransportSelect, TransportSelectClass);
    return 1;
}

void TransportSelect_Delete(TransportSelect** set) noexcept {
    CORE_CHECK_POINTER(set);
    TransportSelect* s = *set;
    if (!s) return;
    CORE_CHECK_RECORD(s, TransportSelectClass);
    if (s->native) s->row->selectDestroy(&s->native);
    MEMORY_FREE(*set, sizeof(TransportSelect));
}

// This follows the same replace-or-keep rules as Transport_SetType, applied to the kind's
// selectCreate and selectDestroy.
int TransportSelect_SetType(TransportSelect* set, int kind) noexcept {
    CORE_CHECK_RECORD(set, TransportSelectClass);
    const TransportOperations* row = Transport_GetOperations(kind);
    if (set->native && set->kind == kind) return 1;
    if (set->native) set->row->selectDestroy(&set->native);
    set->native = nullptr;
    set->kind = kind;
    set->row = row;
    TransportNativeSet* made = nullptr;
    if (!row->selectCreate(&made)) {
        if (made) row->selectDestroy(&made);
        return 0;
    }
    set->native = made;
    return made ? 1 : 0;
}

int TransportSelect_GetType(const TransportSelect* set) noexcept {
    CORE_CHECK_RECORD(set, TransportSelectClass);
    return set->kind;
}

// Only the row is needed, so this works without a native. The placeholder still reports
// TRANSPORT_UDT_SELECT_CAPACITY.
int TransportSelect_GetCapacity(const TransportSelect* set) noexcept { return SetRowOf(set)->selectCapacity(); }

int TransportSelect_Clear(TransportSelect* set) noexcept {
    const TransportOperations* row = SetRowOf(set);
    return set->native ? row->selectClear(set->native) : 0;
}

int TransportSelect_Add(TransportSelect* set, const Transport* t) noexcept {
    const TransportOperations* row = SetRowOf(set);
    // A kind or table mismatch aborts before the native checks, even when one side has no native.
    CheckBelongs(set, t);
    if (!set->native || !t->native) return 0;
    return row->selectAdd(set->native, t->native);
}

int TransportSelect_AddSocket(TransportSelect* set, Socket* socket) noexcept {
    SetRowOf(set);
    // This adds a raw socket that is not wrapped in a Transport. It works only for TCP sets, and a
    // null or closed socket is refused with 0.
    if (set->kind != TRANSPORT_TYPE_NORMAL || !set->native || !socket || !Socket_IsOpen(socket)) return 0;
    return SocketSet_Add(TcpSet(set->native), socket);
}

int TransportSelect_AddWake(TransportSelect* set, int wake) noexcept {
    SetRowOf(set);
    // This adds a bare descriptor to be watched along with the sockets. It works only for TCP
    // sets; a negative descriptor gives 0.
    if (set->kind != TRANSPORT_TYPE_NORMAL || !set->native || wake < 0) return 0;
    return SocketSet_AddDescriptor(TcpSet(set->native), wake);
}

int TransportSelect_IsSet(const TransportSelect* set, const Transport* t) noexcept {
    const TransportOperations* row = SetRowOf(set);
    CheckBelongs(set, t);
    if (!set->native || !t->native) return 0;
    return row->selectIsSet(set->native, t->native);
}

int TransportSelect_Wait(TransportSelect* readSet, TransportSelect* writeSet, TransportSelect* errorSet,
                         const int* stop, int timeoutMs, int* ready) noexcept {
    CORE_CHECK_POINTER(ready);
    *ready = 0;
    // Any of the three sets may be null, but at least one must be given. All the given sets must
    // share kind and table, or the call aborts.
    const TransportSelect* const sets[3] = {readSet, writeSet, errorSet};
    const TransportSelect* first = nullptr;
    for (const TransportSelect* set : sets) {
        if (!set) continue;
        SetRowOf(set);
        if (!first) {
            first = set;
        } else if (set->kind != first->kind || set->row != first->row) {
            CORE_ABORT("Select sets of types %d (%s) and %d (%s) in one wait\n", first->kind, KindName(first->kind),
                       set->kind, KindName(set->kind));
        }
    }
    CORE_ASSERT(first, "Transport wait without a select set\n");
    for (const TransportSelect* set : sets) {
        // If any given set lacks a native, the call returns 0 with *ready 0 and does not wait at
        // all.
        if (set && !set->native) return 0;
    }
    // The wait runs through the first non-null set's table; for example, with readSet null it uses
    // writeSet's row.
    return first->row->selectWait(readSet ? readSet->native : nullptr, writeSet ? writeSet->native : nullptr,
                                  errorSet ? errorSet->native : nullptr, stop, timeoutMs, ready);
}
