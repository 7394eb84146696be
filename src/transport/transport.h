// Transports: one connection or listener of the peer engine, carried by TCP or by UDT, and
// select sets to poll them. A Transport holds its kind and forwards every call to its kind's
// table of operations, so switching a connection from TCP to UDT is only a change of kind
// and the layers above never see which library carries the bytes.
//
// Kinds: 1 "Normal" (TCP, through net/socket.h) and 2 "UDT". The TCP table is built in. The
// UDT table is registered by the UDT library (Transport_RegisterUdt), which links this one,
// never the other way round. Until one is registered the UDT kind is a placeholder that
// cannot make a socket: a Transport or select set of kind 2 then has no native object, and
// every operation on it fails cleanly (0, nothing done; Transport_Open logs why and
// Transport_GetErrorText says "UDT transport not available").
//
// Misuse by our own code is fatal: a wrong or null handle, an unknown kind, an operation on
// an object whose kind was never set, and mixing kinds (a Transport added to or tested in a
// set of another kind, sets of two kinds in one wait).
//
// Linux notes: select sets wait with poll(), so descriptor numbers above 1024 work; a TCP set
// holds at most 64 Transports and further adds are ignored (result 0). A non-blocking connect
// that ends shows as writability whether it stood or failed (a refused connect is writable
// on Linux): the outcome comes from Transport_PollConnect. Sends never raise SIGPIPE.
//
// Transports and sets have no lock: each belongs to one thread (the engine's).
#pragma once

#include "net/socket.h"

// Native objects of a library: a Socket and a SocketSet for TCP, the UDT library's socket and
// select set for UDT. Opaque here; only the library that made one looks inside.
struct TransportNative;
struct TransportNativeSet;

// One table per kind. The entries keep the order of the operation list both libraries share
// (select capacity, clear, add, test, wait, create and destroy set; open ... destroy socket);
// entries this layer never calls are left out. The entries after `destroy` are additions of
// this system. Every entry is given. The natives passed in are never null, except the sets
// a wait is not given.
struct TransportOperations {
    // Select sets.
    int (*selectCapacity)() noexcept;                                   // 1
    int (*selectClear)(TransportNativeSet* set) noexcept;               // 3
    int (*selectAdd)(TransportNativeSet* set, TransportNative* socket) noexcept;    // 4
    int (*selectIsSet)(TransportNativeSet* set, TransportNative* socket) noexcept;  // 6
    int (*selectWait)(TransportNativeSet* readSet, TransportNativeSet* writeSet, TransportNativeSet* errorSet,
                      const int* stop, int timeoutMs, int* ready) noexcept;         // 7
    int (*selectCreate)(TransportNativeSet** set) noexcept;             // 8
    void (*selectDestroy)(TransportNativeSet** set) noexcept;           // 9
    // Sockets.
    int (*open)(TransportNative* socket, int protocol) noexcept;        // 10
    int (*isOpen)(TransportNative* socket) noexcept;                    // 11
    int (*isConnected)(TransportNative* socket) noexcept;               // 12: accepted from a listener
    int (*bind)(TransportNative* socket, IpAddress address, int port) noexcept;     // 13
    int (*connect)(TransportNative* socket, IpAddress address, int port) noexcept;  // 14
    int (*listen)(TransportNative* socket) noexcept;                    // 15
    int (*accept)(TransportNative* listening, TransportNative** accepted) noexcept; // 16
    int (*close)(TransportNative* socket) noexcept;                     // 17
    int (*send)(TransportNative* socket, const void* data, int length, int* sent) noexcept;      // 18
    int (*receive)(TransportNative* socket, void* buffer, int length, int* received) noexcept;   // 19
    int (*getPeerAddress)(TransportNative* socket, IpAddress* address, int* port) noexcept;      // 20
    int (*getLocalAddress)(TransportNative* socket, IpAddress* address, int* port) noexcept;     // 21
    int (*getRemoteAddress)(TransportNative* socket, IpAddress* address, int* port) noexcept;    // 22
    int (*formatRemoteAddress)(TransportNative* socket, char* buffer, int room) noexcept;        // 23
    int (*setBlocking)(TransportNative* socket, int mode) noexcept;     // 24
    int (*setReuseAddress)(TransportNative* socket, int on) noexcept;   // 25
    int (*setBacklog)(TransportNative* socket, int backlog) noexcept;   // 27
    int (*resetStatistics)(TransportNative* socket) noexcept;           // 35
    int (*getAverageRates)(TransportNative* socket, double* receive, double* send) noexcept;     // 37
    int (*getPeakRates)(TransportNative* socket, double* receive, double* send) noexcept;        // 38
    int (*getCurrentRates)(TransportNative* socket, double* receive, double* send) noexcept;     // 39
    int (*setRateLimits)(TransportNative* socket, int receivePerSecond, int sendPerSecond) noexcept;  // 41
    int (*getReceiveWait)(TransportNative* socket, int* ms) noexcept;   // 42
    int (*getSendWait)(TransportNative* socket, int* ms) noexcept;      // 43
    int (*getLastError)(TransportNative* socket) noexcept;              // 44
    const char* (*getLastErrorText)(TransportNative* socket) noexcept;  // 46
    int (*create)(TransportNative** socket) noexcept;                   // 47: 0 and null when it cannot
    void (*destroy)(TransportNative** socket) noexcept;                 // 48: closes, frees, clears
    // Additions.
    // Outcome of a non-blocking connect within timeoutMs (0: one look): 1 with *connected 1
    // when it stands, 1 with 0 while in progress, 0 when it failed (the last error says why).
    int (*pollConnect)(TransportNative* socket, int timeoutMs, int* connected) noexcept;
    // The library's start and end, run by Transport_Startup and Transport_Cleanup.
    int (*startup)() noexcept;
    int (*cleanup)() noexcept;
};

enum : int {
    TRANSPORT_TYPE_NONE = 0,
    TRANSPORT_TYPE_NORMAL = 1,  // TCP
    TRANSPORT_TYPE_UDT = 2,
};
inline constexpr int TRANSPORT_PROTOCOL_STREAM = 1;   // what the engine opens with
inline constexpr int TRANSPORT_UDT_SELECT_CAPACITY = 100;
inline constexpr int TRANSPORT_NAME_ROOM = 8;

struct Transport;
struct TransportSelect;
extern const char TransportClass[];        // "BASE\trnsport"
extern const char TransportSelectClass[];  // "TransportSelectStruct"

// --- Library ----------------------------------------------------------------------------
// Counted: the first Startup starts the socket layer and the UDT table registered then; the
// last Cleanup ends them in reverse order.
int Transport_Startup() noexcept;
int Transport_Cleanup() noexcept;
// The UDT library's table (every entry given), registered before Transport_Startup; null puts
// the placeholder back. Objects made before keep the table they were made with.
void Transport_RegisterUdt(const TransportOperations* operations) noexcept;
// The table in force for a kind (1 or 2; any other kind is fatal).
const TransportOperations* Transport_GetOperations(int kind) noexcept;

// --- Transports -------------------------------------------------------------------------
// No kind, no socket.
int Transport_Create(Transport** transport) noexcept;
// Destroys the native socket (which closes it), frees, clears the pointer; null *transport
// is ignored.
void Transport_Delete(Transport** transport) noexcept;
// Same kind with a socket present: nothing (1). Otherwise the old socket is destroyed, and
// a new, closed one is made by the new kind's library. 0 when that library could not make
// one: the kind is set all the same, and the Transport stays without a socket. Kinds other
// than 1 and 2 are fatal.
int Transport_SetType(Transport* transport, int kind) noexcept;
int Transport_GetType(const Transport* transport) noexcept;
// "Normal", "UDT" ("None" before a kind is set); 1 when it fitted.
int Transport_TypeName(const Transport* transport, char* buffer, int room) noexcept;
// The native UDT socket, 1; 0 (and null) for any other kind or without a socket.
int Transport_GetUDTSocket(const Transport* transport, TransportNative** socket) noexcept;

// The calls below forward to the entry of the Transport's kind and return its result (for
// TCP see net/socket.h); without a native socket they return 0 and do nothing, out-values 0.
int Transport_Open(Transport* transport, int protocol) noexcept;
int Transport_IsOpen(const Transport* transport) noexcept;
// 1 for a connection made by Transport_Accept, 0 for one that connected out.
int Transport_IsAccepted(const Transport* transport) noexcept;
int Transport_Bind(Transport* transport, IpAddress address, int port) noexcept;
// Non-blocking mode: 1 while under way; the outcome comes from Transport_PollConnect.
int Transport_Connect(Transport* transport, IpAddress address, int port) noexcept;
// Outcome of a non-blocking connect, waiting up to timeoutMs (the engine passes 0): 1 with
// *connected = 1 when it stands, 1 with 0 while in progress, 0 when it failed.
int Transport_PollConnect(Transport* transport, int timeoutMs, int* connected) noexcept;
int Transport_Listen(Transport* transport) noexcept;
// The accepted connection in a new Transport of the listener's kind; none pending: the
// library's result (0) and *accepted null.
int Transport_Accept(Transport* listening, Transport** accepted) noexcept;
int Transport_Close(Transport* transport) noexcept;
// 1 with *sent (maybe 0 when the buffer is full, non-blocking); 0 on error.
int Transport_Send(Transport* transport, const void* data, int length, int* sent) noexcept;
// 1 with *received > 0: data; 1 with 0: nothing yet; 0 with last error 0: the peer closed
// the connection; 0 otherwise: error.
int Transport_Receive(Transport* transport, void* buffer, int length, int* received) noexcept;
int Transport_GetPeerAddress(Transport* transport, IpAddress* address, int* port) noexcept;
int Transport_GetLocalAddress(Transport* transport, IpAddress* address, int* port) noexcept;
// The address stored with the socket (target of a connect, peer of an accept).
int Transport_GetRemoteAddress(Transport* transport, IpAddress* address, int* port) noexcept;
// "%d.%d.%d.%d:%d" of the stored address; 1 when it fitted.
int Transport_FormatAddress(Transport* transport, char* buffer, int room) noexcept;
int Transport_SetBlocking(Transport* transport, int mode) noexcept;
int Transport_SetReuseAddress(Transport* transport, int on) noexcept;
int Transport_SetBacklog(Transport* transport, int backlog) noexcept;
int Transport_ResetStatistics(Transport* transport) noexcept;
// Bytes per second.
int Transport_GetAverageRates(Transport* transport, double* receive, double* send) noexcept;
int Transport_GetPeakRates(Transport* transport, double* receive, double* send) noexcept;
int Transport_GetCurrentRates(Transport* transport, double* receive, double* send) noexcept;
// Bytes per second, 0 = none.
int Transport_SetRateLimits(Transport* transport, int receivePerSecond, int sendPerSecond) noexcept;
// 1 with the milliseconds to wait when the direction's limit is reached; else 0 and 0.
int Transport_GetReceiveWait(Transport* transport, int* ms) noexcept;
int Transport_GetSendWait(Transport* transport, int* ms) noexcept;
// The library's last error (Winsock numbers for TCP); SOCKET_ERROR_NO_SOCKET without a socket.
int Transport_GetLastError(Transport* transport) noexcept;
// Text of the last error; without a socket "<kind name> transport not available". 1 when it
// fitted.
int Transport_GetErrorText(Transport* transport, char* buffer, int room) noexcept;

// --- Select sets ------------------------------------------------------------------------
// No kind, no native set.
int TransportSelect_Create(TransportSelect** set) noexcept;
void TransportSelect_Delete(TransportSelect** set) noexcept;
// As Transport_SetType, with the kind's select sets.
int TransportSelect_SetType(TransportSelect* set, int kind) noexcept;
int TransportSelect_GetType(const TransportSelect* set) noexcept;
// 64 for TCP, 100 for UDT.
int TransportSelect_GetCapacity(const TransportSelect* set) noexcept;
int TransportSelect_Clear(TransportSelect* set) noexcept;
// The Transport's kind must be the set's. 0 for a closed Transport and for a full set (the
// add is ignored).
int TransportSelect_Add(TransportSelect* set, const Transport* transport) noexcept;
// A socket of the TCP layer that belongs to no Transport (an HTTP client's), so one wait covers
// it too. 0 for a set of another kind, a closed socket and a full set.
int TransportSelect_AddSocket(TransportSelect* set, Socket* socket) noexcept;
// A wake-up descriptor (SocketWake_Create) in a TCP set. Same failures.
int TransportSelect_AddWake(TransportSelect* set, int wake) noexcept;
// Same kind rule. After a wait: whether the Transport was ready in this set.
int TransportSelect_IsSet(const TransportSelect* set, const Transport* transport) noexcept;
// Any set may be null, at least one is given, all given ones of one kind. stop: null or an
// int held at 0. A time-out of 0 polls once. On return each set holds only its ready
// Transports and *ready is their total.
int TransportSelect_Wait(TransportSelect* readSet, TransportSelect* writeSet, TransportSelect* errorSet,
                         const int* stop, int timeoutMs, int* ready) noexcept;
