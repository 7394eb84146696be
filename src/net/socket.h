// Sockets: the one place where the engine touches the operating system's network interface.
//
// A checked `Socket` over BSD sockets (TCP and UDP) with the module's own blocking mode,
// millisecond time-outs, the last error as a Winsock-numbered code with its text, and
// per-socket traffic counters with per-second limits. Around it, in their own files and
// headers (all included here, so this header gives the whole interface): socket sets and
// Socket_Wait (net/socketset.h), host name resolution and the local addresses
// (net/resolver.h, getaddrinfo, IPv4 only) and the network adapters (net/adapters.h).
//
// Linux behaviour worth knowing:
// - In blocking mode a receive waits up to the read time-out for data, a send either puts
//   out every byte (waiting per stall up to the read time-out) or fails, a connect waits up
//   to the connect time-out and an accept up to the accept time-out. Nothing waits without
//   a limit except an accept with an accept time-out of 0 in blocking mode. A read time-out
//   of 0 means one try.
// - A non-blocking connect returns 1 while in progress. Its outcome comes from
//   Socket_PollConnect (poll for writability, then SO_ERROR): a refused connect is writable
//   on Linux, so writability alone never means "connected".
// - Sends never raise SIGPIPE (MSG_NOSIGNAL; Socket_Startup also ignores the signal).
// - Errors are errno values mapped once to the Winsock numbers whose texts callers log
//   (Socket_ErrorFromErrno); 1460 "Timeout" is the module's own time-out.
//
// A Socket has no lock: one thread uses it at a time.
#pragma once

#include <cstdint>

#include "runtime/core.h"

// --- Addresses --------------------------------------------------------------------------
// Four bytes in network order: a.b.c.d is the bytes a, b, c, d.
struct IpAddress {
    uint8_t bytes[4];
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Sentinels, translated whenever an address goes into an OS socket address.
inline constexpr IpAddress IP_ANY = {{0, 0, 0, 2}};        // INADDR_ANY (0.0.0.0)
inline constexpr IpAddress IP_NONE = {{0, 0, 0, 1}};       // 255.255.255.255
inline constexpr IpAddress IP_BROADCAST = {{0, 0, 0, 3}};  // 255.255.255.255

inline constexpr int HOST_NAME_ROOM = 256;

struct HostRecord {
    char name[HOST_NAME_ROOM];
    IpAddress address;
    int port;
};

// --- Kinds, codes, defaults -------------------------------------------------------------
enum : int {
    SOCKET_PROTOCOL_TCP = 1,       // stream, TCP
    SOCKET_PROTOCOL_UDP = 2,       // datagram, UDP
    SOCKET_PROTOCOL_DATAGRAM = 6,  // datagram, default protocol
};

inline constexpr int SOCKET_DEFAULT_TIMEOUT = 300000;  // read and connect, ms
inline constexpr int SOCKET_DEFAULT_BACKLOG = 5;
inline constexpr int SOCKET_SET_CAPACITY = 64;
inline constexpr int SOCKET_ADDRESS_TEXT = 24;         // "255.255.255.255:65535" and a zero
inline constexpr int SOCKET_MAC_LENGTH = 6;

// Error codes (the Winsock numbers the texts belong to).
inline constexpr int SOCKET_ERROR_NONE = 0;
inline constexpr int SOCKET_ERROR_NO_SOCKET = -1;      // recorded while no OS socket existed
inline constexpr int SOCKET_ERROR_TIMEOUT = 1460;      // this module's own time-out
inline constexpr int SOCKET_ERROR_ERRNO_BASE = 20000;  // errno values without a Winsock row
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

struct Socket;
struct SocketSet;
extern const char SocketClass[];     // "socket"
extern const char SocketSetClass[];  // "socketset"

// --- Library ----------------------------------------------------------------------------
// Counted: every Startup is matched by one Cleanup. Ignores SIGPIPE for the process.
int Socket_Startup() noexcept;
int Socket_Cleanup() noexcept;

// --- Object life ------------------------------------------------------------------------
// Closed, blocking, time-outs 300000/300000/0 ms, backlog 5.
int Socket_Create(Socket** socket) noexcept;
// Closes if open, frees, clears the pointer; a null *socket is ignored.
void Socket_Delete(Socket** socket) noexcept;
// The socket must be closed ("Socket must be closed first!\n" and 0 otherwise). Sets the
// blocking mode to 1 and resets the counters. Kinds: SOCKET_PROTOCOL_*.
int Socket_Open(Socket* socket, int kind) noexcept;
// A closed socket gives 1 at once.
int Socket_Close(Socket* socket) noexcept;
// Shutdown of both directions.
int Socket_Shutdown(Socket* socket) noexcept;
int Socket_IsOpen(const Socket* socket) noexcept;
// Open and produced by Socket_Accept (an outgoing connect does not set it).
int Socket_IsConnected(const Socket* socket) noexcept;
// 0 while closed.
int Socket_GetProtocol(const Socket* socket, int* kind) noexcept;
// The OS descriptor, -1 while closed (for callers that add it to their own poll).
int Socket_GetDescriptor(const Socket* socket) noexcept;

// --- Settings ---------------------------------------------------------------------------
// 1 = blocking (default), 0 = non-blocking. Setting the mode in force makes no OS call. A
// listening socket's descriptor stays non-blocking (Socket_Accept waits with poll()).
int Socket_SetBlocking(Socket* socket, int mode) noexcept;
int Socket_GetBlocking(const Socket* socket, int* mode) noexcept;
// Milliseconds. An accept time-out of 0 waits without limit.
int Socket_SetTimeouts(Socket* socket, int readMs, int connectMs, int acceptMs) noexcept;
int Socket_GetTimeouts(const Socket* socket, int* readMs, int* connectMs, int* acceptMs) noexcept;
// 0 (or less) means 5.
int Socket_SetBacklog(Socket* socket, int backlog) noexcept;
// A four-byte option value at the Linux level and option numbers (SOL_SOCKET, IPPROTO_IP...).
int Socket_SetOption(Socket* socket, int level, int option, int value) noexcept;
int Socket_GetOption(Socket* socket, int level, int option, int* value) noexcept;
int Socket_SetReuseAddress(Socket* socket, int on) noexcept;
// on = Nagle's algorithm in force (TCP_NODELAY = !on).
int Socket_SetNagle(Socket* socket, int on) noexcept;
int Socket_SetSendBufferSize(Socket* socket, int bytes) noexcept;
int Socket_SetReceiveBufferSize(Socket* socket, int bytes) noexcept;
int Socket_SetBroadcast(Socket* socket, int on) noexcept;
int Socket_SetMulticastInterface(Socket* socket, IpAddress address) noexcept;
int Socket_JoinMulticastGroup(Socket* socket, IpAddress group, IpAddress interfaceAddress) noexcept;

// --- Connections ------------------------------------------------------------------------
// On success the address and port become the socket's remote address fields.
int Socket_Bind(Socket* socket, IpAddress address, int port) noexcept;
int Socket_Listen(Socket* socket) noexcept;
// Blocking mode: waits for a connection up to the accept time-out (0: without limit).
// Non-blocking mode: one try; none pending gives 0 with WSAEWOULDBLOCK. The new socket has
// the connected flag, the listener's kind, the peer's address and port, fresh counters and
// the default settings (blocking mode 1) otherwise.
int Socket_Accept(Socket* listening, Socket** accepted) noexcept;
// Blocking mode: waits up to the connect time-out and gives 1 only when the connection
// stands (time-out: 1460; refused: WSAECONNREFUSED...). Non-blocking mode: 1 when the
// connect is under way or done, with the target stored as the remote address; the outcome
// then comes from Socket_PollConnect.
int Socket_Connect(Socket* socket, IpAddress address, int port) noexcept;
// Outcome of a non-blocking connect, waiting up to timeoutMs (0: one poll). 1 with
// *connected = 1 when it stands, 1 with *connected = 0 while still in progress, 0 when it
// failed (the last error says why, e.g. WSAECONNREFUSED).
int Socket_PollConnect(Socket* socket, int timeoutMs, int* connected) noexcept;
// One send; *sent is always the number of bytes that went out.
// Blocking mode: 1 only when every byte went out. A stall (a full buffer, or the kernel out
// of buffer space) is waited out for up to the read time-out since the last progress; past
// it the result is 0 with 1460 (full buffer) or WSAENOBUFS, and any other error gives 0 with
// that error, *sent telling how much went out before. Non-blocking mode: 1 with the bytes
// that went out now (0 when the buffer is full or the kernel has no buffer space).
// Both modes: the per-second send limit cuts the length first (1 with the cut count; see
// Socket_GetSendWait).
int Socket_Send(Socket* socket, const void* data, int length, int* sent) noexcept;
// One receive. Blocking mode waits up to the read time-out (1460, "Socket Read timeout (%d)\n").
// 1 with *received > 0: data; 1 with 0: nothing yet (non-blocking) or cut to 0 by the
// receive limit; 0 with last error 0: the peer closed the connection; 0 otherwise: error.
int Socket_Receive(Socket* socket, void* buffer, int length, int* received) noexcept;
int Socket_SendTo(Socket* socket, IpAddress address, int port, const void* data, int length,
                  int* sent) noexcept;
// A datagram sets the sender as the socket's remote fields and the out-parameters. The
// answer to an earlier datagram that met a closed port gives 1 with 0 bytes and no error.
int Socket_ReceiveFrom(Socket* socket, IpAddress* address, int* port, void* buffer, int length,
                       int* received) noexcept;

// --- Addresses and errors ---------------------------------------------------------------
int Socket_GetLocalAddress(Socket* socket, IpAddress* address, int* port) noexcept;  // getsockname
int Socket_GetPeerAddress(Socket* socket, IpAddress* address, int* port) noexcept;   // getpeername
// The stored fields, no OS call.
int Socket_GetRemoteAddress(const Socket* socket, IpAddress* address, int* port) noexcept;
// "%d.%d.%d.%d:%d"
int Socket_FormatRemoteAddress(const Socket* socket, char* buffer, int size) noexcept;
int Socket_GetLastError(const Socket* socket) noexcept;
const char* Socket_GetLastErrorText(const Socket* socket) noexcept;
// The table's text; a code not in it gives "Unknown error code" (and a diagnostic line).
const char* Socket_ErrorText(int code) noexcept;
// The one errno -> Winsock number map: 0 gives 0; an errno without a row gives
// SOCKET_ERROR_ERRNO_BASE + errno (text "Unknown error code"). For every module that
// reports socket errors, so the numbers and texts stay one set.
int Socket_ErrorFromErrno(int error) noexcept;

// --- Traffic counters -------------------------------------------------------------------
// Open, Accept and Connect call it.
int Socket_ResetStatistics(Socket* socket) noexcept;
// 0 and 0 during the first 4 s (result 1); else total bytes / seconds since the start.
int Socket_GetAverageRates(Socket* socket, double* receive, double* send) noexcept;
int Socket_GetPeakRates(Socket* socket, double* receive, double* send) noexcept;
// Rate of the last completed second per direction; 0 when that second is more than 4 s old.
int Socket_GetCurrentRates(Socket* socket, double* receive, double* send) noexcept;
int Socket_GetTotals(const Socket* socket, uint64_t* received, uint64_t* sent) noexcept;
// Bytes per whole second of the tick clock; 0 or negative = none.
int Socket_SetRateLimits(Socket* socket, int receivePerSecond, int sendPerSecond) noexcept;
// With a positive limit reached in the current second: *ms = time to the next second, 1.
// Otherwise *ms = 0, result 0.
int Socket_GetReceiveWait(Socket* socket, int* ms) noexcept;
int Socket_GetSendWait(Socket* socket, int* ms) noexcept;
// Tests only: the seconds clock behind the counters (null: the runtime's Clock_Seconds).
typedef double (*SocketClock)();
void Socket_SetClock(SocketClock clock) noexcept;
// Tests only: the call behind Socket_Send, with send()'s contract
// (returns the bytes sent or -1 with errno); null restores send(). Lets a test play a
// kernel that answers ENOBUFS or takes part of the data.
typedef long (*SocketSendCall)(int fd, const void* data, unsigned long length, int flags);
void Socket_SetSendCall(SocketSendCall call) noexcept;

// --- Waiting on one socket -------------------------------------------------------------
// One socket: waits up to timeoutMs for readability (forWrite 0) or writability (1).
int Socket_WaitFor(Socket* socket, int forWrite, int timeoutMs, int* ready) noexcept;

// --- Byte order and address helpers -----------------------------------------------------
uint32_t Socket_HostToNetwork32(uint32_t value) noexcept;
uint32_t Socket_NetworkToHost32(uint32_t value) noexcept;
uint16_t Socket_HostToNetwork16(uint16_t value) noexcept;
uint16_t Socket_NetworkToHost16(uint16_t value) noexcept;
// First byte most significant: 10.1.2.3 is 0x0A010203.
uint32_t Socket_AddressToNumber(IpAddress address) noexcept;
IpAddress Socket_AddressFromNumber(uint32_t number) noexcept;
int Socket_AddressEqual(IpAddress a, IpAddress b) noexcept;
IpAddress Socket_MakeAddress(int a, int b, int c, int d) noexcept;
// A dotted quad of four decimal parts 0-255, nothing else; 0 otherwise.
int Socket_ParseAddress(const char* text, IpAddress* address) noexcept;
// "%d.%d.%d.%d:%d"; 1 when it fitted.
int Socket_FormatAddress(IpAddress address, int port, char* buffer, int size) noexcept;

// The rest of the socket interface.
#include "net/adapters.h"
#include "net/resolver.h"
#include "net/socketset.h"
