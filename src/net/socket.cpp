// Sockets over the BSD interface. The descriptor's O_NONBLOCK follows the Socket's mode; in
// blocking mode the kernel waits, bounded by the read time-out through SO_RCVTIMEO and
// SO_SNDTIMEO, so a blocking call costs one system call and still cannot hang on a silent
// peer. Connects and accepts wait with poll() for their own time-outs.
#include "net/socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/netutil.h"
#include "net/socket_internal.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Class tag passed to MEMORY_NEW and CORE_CHECK_CLASS for every Socket; it has external linkage so
// other files can name it.
extern const char SocketClass[] = "socket";
static const char* const kCoreSource = SocketClass;

namespace {

// Traffic in one direction: a running total plus a bucket for the current whole second of Now(),
// used both for rate figures and for the per-second limit.
struct Direction {
    uint64_t total;
    // Set by ResetStatistics and then by Count when a new second begins; CutToLimit and
    // WaitForLimit compare it with the clock.
    int second;         // current whole second of the clock
    int bytesInSecond;
    int limit;          // bytes per second, 0 = none
    // Zeroed once more than 4 seconds pass without traffic, by Count or Socket_GetCurrentRates.
    double lastRate;    // bytes of the last completed second
    double peakRate;
};

}  // namespace

struct Socket {
    ClassHandle classHandle;
    // Passed by address to every poll wait of this socket. Socket_Open clears it, and the wait
    // treats it as a reason to end early.
    int stop;
    // -1 while closed; most calls check it first and return 0 without touching lastError.
    int fd;
    // Winsock-numbered code of the last failure; most calls clear it to 0 when they start.
    int lastError;
    // The mode the caller asked for. The descriptor follows it except while listening and, during
    // Socket_Connect, while the connect is pending.
    int blocking;
    int connected;
    // Besides reads, it bounds blocking sends through SO_SNDTIMEO and the ENOBUFS back-off. 0
    // turns every transfer into a single try.
    int readTimeout;
    int connectTimeout;
    int acceptTimeout;
    int backlog;
    int protocol;
    // The peer after Connect, Accept or ReceiveFrom; after Bind it holds the bound local address
    // and port.
    IpAddress remoteAddress;
    int remotePort;
    int listening;       // the descriptor stays non-blocking: accept waits with poll()
    int kernelTimeout;   // SO_RCVTIMEO/SO_SNDTIMEO in force (ms, 0 = none)
    double startTime;
    Direction received;
    Direction sent;
};
CORE_TAG_FIRST(Socket);

namespace {

// Number of Socket_Startup calls not yet matched by Socket_Cleanup; only the call that raises it
// from 0 touches SIGPIPE.
std::atomic<int> gStartups{0};
// Replacement clock for the rate counters (seconds); null uses Clock_Seconds.
std::atomic<SocketClock> gClock{nullptr};
std::atomic<SocketSendCall> gSendCall{nullptr};

// Only Socket_Send goes through the replaceable send call; Socket_SendTo always calls sendto.
long Transmit(int fd, const void* data, unsigned long length, int flags) {
    const SocketSendCall call = gSendCall.load(std::memory_order_relaxed);
    return call ? call(fd, data, length, flags) : static_cast<long>(::send(fd, data, length, flags));
}

double Now() {
    const SocketClock clock = gClock.load(std::memory_order_relaxed);
    return clock ? clock() : Clock_Seconds();
}

// Floor, so 12.7 s lies in second 12.
int WholeSecond(double now) { return static_cast<int>(std::floor(now)); }

// --- Error texts ------------------------------------------------------------------------------

struct ErrorRow {
    int code;
    const char* text;
};

// Winsock-numbered codes and their texts, searched one row after another. "Cancelled" and "No
// more" each appear under two codes.
constexpr ErrorRow kErrorTexts[] = {
    {0, "No Error"},
    {10013, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {10009, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10101, "Graceful shutdown in progress"},
    {10069, "Disk quota"},
    {10014, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {10004, "Interrupted function call"},
    {10022, "Invalid argument"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {10024, "Too many open files"},
    {10040, "Message too long"},
    {10063, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10102, "No more"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {10066, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};
// Catches a row lost or added by accident when the table is edited.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == 64, "the error table has 64 rows");

// The one errno map.
struct ErrnoRow {
    int error;
    int code;
};

// Several errno values share a code: EPIPE and ESHUTDOWN both become WSAESHUTDOWN, ENFILE becomes
// WSAEMFILE, EPERM becomes WSAEACCES and ENOMEM becomes WSAENOBUFS.
constexpr ErrnoRow kErrnoCodes[] = {
    {EAGAIN, WSAEWOULDBLOCK},      {EINPROGRESS, WSAEINPROGRESS},   {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},       {EMSGSIZE, WSAEMSGSIZE},         {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL}, {ENETUNREACH, WSAENETUNREACH}, {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},   {ENOBUFS, WSAENOBUFS},           {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},       {EPIPE, WSAESHUTDOWN},           {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},     {ECONNREFUSED, WSAECONNREFUSED}, {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EHOSTDOWN, WSAEHOSTDOWN},     {EMFILE, WSAEMFILE},             {ENFILE, WSAEMFILE},
    {EINVAL, WSAEINVAL},           {EACCES, WSAEACCES},             {EPERM, WSAEACCES},
    {EINTR, WSAEINTR},             {EBADF, WSAEBADF},               {EFAULT, WSAEFAULT},
    {EDESTADDRREQ, WSAEDESTADDRREQ}, {EPROTOTYPE, WSAEPROTOTYPE},   {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT}, {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},   {EPFNOSUPPORT, WSAEPFNOSUPPORT}, {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {ENETDOWN, WSAENETDOWN},       {ENETRESET, WSAENETRESET},       {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG}, {ENOMEM, WSAENOBUFS},          {ENOTEMPTY, 10066},
    {EUSERS, 10068},               {EDQUOT, 10069},                 {ESTALE, 10070},
    {EREMOTE, 10071},              {ETOOMANYREFS, 10059},
};

void SetError(Socket* s, int error) { s->lastError = Socket_ErrorFromErrno(error); }

// Sentinels translated into an OS address.
sockaddr_in OsAddress(IpAddress address, int port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (address == IP_ANY) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (address == IP_NONE || address == IP_BROADCAST) {
        sa.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else {
        std::memcpy(&sa.sin_addr.s_addr, address.bytes, 4);
    }
    return sa;
}

// Either output may be null and is then skipped.
void FromOsAddress(const sockaddr_in& sa, IpAddress* address, int* port) {
    if (address) std::memcpy(address->bytes, &sa.sin_addr.s_addr, 4);
    if (port) *port = ntohs(sa.sin_port);
}

// One descriptor: the revents (>0), 0 on time-out or stop, -1 on failure (errno kept).
int PollOne(int fd, short events, int timeoutMs, const int* stop, const char* label) {
    pollfd p = {fd, events, 0};
    const int n = SocketSet_Poll(&p, 1, timeoutMs, stop, label);
    return n > 0 ? (p.revents ? p.revents : events) : n;
}

// Count n bytes in one direction.
void Count(Direction& d, int n, double now) {
    d.total += static_cast<uint64_t>(n);
    const int s = WholeSecond(now);
    if (s == d.second) {
        d.bytesInSecond += n;
        return;
    }
    d.lastRate = d.bytesInSecond;
    if (d.lastRate > d.peakRate) d.peakRate = d.lastRate;
    if (s - d.second > 4) d.lastRate = 0;
    d.bytesInSecond = n;
    d.second = s;
}

// The length allowed by the per-second limit.
int CutToLimit(const Direction& d, int length, double now) {
    if (d.limit <= 0) return length;
    const int used = WholeSecond(now) == d.second ? d.bytesInSecond : 0;
    const int allowed = d.limit - used;
    if (allowed <= 0) return 0;
    return length < allowed ? length : allowed;
}

// Example: at 12.3 s with second 12 full, the wait is 700 ms. When the bucket is from an older
// second, the computed wait is 0 or less and no wait is reported.
int WaitForLimit(const Direction& d, double now, int* ms) {
    *ms = 0;
    if (d.limit <= 0 || d.bytesInSecond < d.limit) return 0;
    const double wait = (1.0 - (now - d.second)) * 1000.0;
    if (wait <= 0) return 0;
    *ms = static_cast<int>(wait);
    return 1;
}

// Rate limits are kept; only the counters and the start time restart.
void ResetStatistics(Socket* s) {
    const double now = Now();
    s->startTime = now;
    for (Direction* d : {&s->received, &s->sent}) {
        d->total = 0;
        d->second = WholeSecond(now);
        d->bytesInSecond = 0;
        d->lastRate = 0;
        d->peakRate = 0;
    }
}

// An accept time-out of 0 means that Socket_Accept waits without a limit.
void SetDefaults(Socket* s) {
    s->fd = -1;
    s->blocking = 1;
    s->readTimeout = SOCKET_DEFAULT_TIMEOUT;
    s->connectTimeout = SOCKET_DEFAULT_TIMEOUT;
    s->acceptTimeout = 0;
    s->backlog = SOCKET_DEFAULT_BACKLOG;
}

// Errors of accept() that belong to a connection that died before it was taken; the
// listener itself is fine and the next one may be taken.
bool AcceptRetry(int error) {
    switch (error) {
        case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
        case ENONET: case EHOSTUNREACH: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// A negative length becomes 0, which Prepare then answers as a success that moved nothing.
int CheckedLength(int length) { return length < 0 ? 0 : length; }

// O_NONBLOCK on or off; 1 on success.
bool SetDescriptorBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// A blocking call waits in the kernel, bounded by the read time-out as SO_RCVTIMEO and
// SO_SNDTIMEO (set only when they differ). A time-out of 0 means a single try instead, since
// 0 means "no limit" to the kernel. Returns the flags for the call, or -1 with the error set.
int BlockingFlags(Socket* s) {
    if (!s->blocking || s->readTimeout <= 0) return MSG_DONTWAIT;
    if (s->kernelTimeout != s->readTimeout) {
        timeval tv;
        tv.tv_sec = s->readTimeout / 1000;
        tv.tv_usec = (s->readTimeout % 1000) * 1000;
        if (setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            SetError(s, errno);
            return -1;
        }
        s->kernelTimeout = s->readTimeout;
    }
    return 0;
}

// A blocking call that found nothing within the read time-out.
int TimedOut(Socket* s, const char* label) {
    s->lastError = SOCKET_ERROR_TIMEOUT;
    Debug_Print("Socket %s timeout (%d)\n", label, s->readTimeout);
    return 0;
}

// Cuts length to what the rate limit lets through now and finds the call's flags. -1 to go
// on; otherwise the call's result: 1 when the limit lets nothing through, 0 when the socket's
// mode could not be set.
int Prepare(Socket* s, const Direction& d, int* length, int* flags) {
    *length = CutToLimit(d, CheckedLength(*length), Now());
    if (*length == 0) return 1;
    *flags = BlockingFlags(s);
    return *flags < 0 ? 0 : -1;
}

// A failed read or write that was not interrupted: nothing to move yet (a non-blocking
// socket), the time-out (a blocking one), or the error.
int TransferFailed(Socket* s, int error, const char* label) {
    if (error != EAGAIN && error != EWOULDBLOCK) {
        SetError(s, error);
        return 0;
    }
    return s->blocking ? TimedOut(s, label) : 1;
}

// A closed socket returns 0 with lastError untouched.
int SetRawOption(Socket* s, int level, int option, const void* value, socklen_t size) {
    if (s->fd < 0) return 0;
    s->lastError = 0;
    if (setsockopt(s->fd, level, option, value, size) != 0) {
        SetError(s, errno);
        return 0;
    }
    return 1;
}

// The local or the peer's address, by getsockname or getpeername.
int QueryAddress(Socket* s, int (*query)(int, sockaddr*, socklen_t*), IpAddress* address, int* port) {
    if (s->fd < 0) return 0;
    s->lastError = 0;
    sockaddr_in sa;
    socklen_t length = sizeof sa;
    if (query(s->fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        SetError(s, errno);
        return 0;
    }
    FromOsAddress(sa, address, port);
    return 1;
}

}  // namespace

// --- Library ---------------------------------------------------------------------------------

int Socket_Startup() noexcept {
    if (gStartups.fetch_add(1) == 0) {
        // A send to a peer that reset the connection must be an error, not the end of the process.
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    return 1;
}

// Compare-and-swap lowers the count without ever going below 0. A failed exchange reloads count,
// and the loop tries again. Always returns 1.
int Socket_Cleanup() noexcept {
    int count = gStartups.load();
    while (count > 0 && !gStartups.compare_exchange_weak(count, count - 1)) {
    }
    return 1;
}

// --- Errors ----------------------------------------------------------------------------------

const char* Socket_ErrorText(int code) noexcept {
    for (const ErrorRow& row : kErrorTexts) {
        if (row.code == code) return row.text;
    }
    Debug_Print("\nUnknown (%d) (0x%.8X)\n", code, static_cast<unsigned>(code));
    return "Unknown error code";
}

// EWOULDBLOCK is checked before the table, so it maps to WSAEWOULDBLOCK even where it differs from
// EAGAIN. Codes with no row become SOCKET_ERROR_ERRNO_BASE plus errno.
int Socket_ErrorFromErrno(int error) noexcept {
    if (error == 0) return 0;
    if (error == EWOULDBLOCK) return WSAEWOULDBLOCK;
    for (const ErrnoRow& row : kErrnoCodes) {
        if (row.error == error) return row.code;
    }
    return SOCKET_ERROR_ERRNO_BASE + error;
}

// --- Object life -----------------------------------------------------------------------------

int Socket_Create(Socket** socket) noexcept {
    CORE_CHECK_POINTER(socket);
    Socket* s = MEMORY_NEW(Socket, SocketClass);
    SetDefaults(s);
    *socket = s;
    return 1;
}

// A null *socket is allowed; otherwise the descriptor is closed before the memory is freed.
void Socket_Delete(Socket** socket) noexcept {
    CORE_CHECK_POINTER(socket);
    if (!*socket) return;
    CORE_CHECK_CLASS(*socket, SocketClass);
    Socket_Close(*socket);
    MEMORY_FREE(*socket, sizeof(Socket));
}

// A call on an open socket is refused. Connection state, the stored blocking mode and the counters
// are reset. Time-outs, backlog and rate limits are kept. An unknown kind sets
// SOCKET_ERROR_NO_SOCKET.
int Socket_Open(Socket* s, int kind) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd >= 0) {
        Debug_Print("Socket must be closed first!\n");
        return 0;
    }
    s->lastError = 0;
    s->stop = 0;
    s->blocking = 1;
    s->connected = 0;
    s->listening = 0;
    s->kernelTimeout = 0;
    int type, protocol;
    switch (kind) {
        case SOCKET_PROTOCOL_TCP: type = SOCK_STREAM; protocol = IPPROTO_TCP; break;
        case SOCKET_PROTOCOL_UDP: type = SOCK_DGRAM; protocol = IPPROTO_UDP; break;
        case SOCKET_PROTOCOL_DATAGRAM: type = SOCK_DGRAM; protocol = 0; break;
        default:
            Debug_Print("Unknown socket protocol '%d'\n", kind);
            s->protocol = 0;
            s->lastError = SOCKET_ERROR_NO_SOCKET;
            return 0;
    }
    // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SetError(s, errno);
        s->protocol = 0;
        return 0;
    }
    s->fd = fd;
    s->protocol = kind;
    ResetStatistics(s);
    return 1;
}

int Socket_Close(Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd < 0) return 1;
    s->lastError = 0;
    const int result = ::close(s->fd);
    const int error = errno;
    // Marked closed before the result is checked, so a failed close never leaves a stale
    // descriptor to close twice.
    s->fd = -1;
    s->connected = 0;
    s->protocol = 0;
    s->listening = 0;
    s->kernelTimeout = 0;
    // The descriptor is released whatever close() says (EINTR included).
    if (result != 0 && error != EINTR) {
        SetError(s, error);
        return 0;
    }
    return 1;
}

int Socket_Shutdown(Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd < 0) return 0;
    s->lastError = 0;
    if (::shutdown(s->fd, SHUT_RDWR) != 0) {
        SetError(s, errno);
        return 0;
    }
    return 1;
}

int Socket_IsOpen(const Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return s->fd >= 0 ? 1 : 0;
}

int Socket_IsConnected(const Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return s->fd >= 0 && s->connected ? 1 : 0;
}

int Socket_GetProtocol(const Socket* s, int* kind) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(kind);
    *kind = s->fd >= 0 ? s->protocol : 0;
    return 1;
}

int Socket_GetDescriptor(const Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return s->fd;
}

// --- Settings --------------------------------------------------------------------------------

int Socket_SetBlocking(Socket* s, int mode) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    mode = mode ? 1 : 0;
    if (mode == s->blocking) return 1;
    if (s->fd >= 0 && !s->listening) {
        s->lastError = 0;
        if (!SetDescriptorBlocking(s->fd, mode == 1)) {
            SetError(s, errno);
            return 0;
        }
    }
    s->blocking = mode;
    return 1;
}

int Socket_GetBlocking(const Socket* s, int* mode) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(mode);
    *mode = s->blocking;
    return 1;
}

// Negative values become 0. A read time-out of 0 makes each transfer a single try; an accept
// time-out of 0 waits without a limit.
int Socket_SetTimeouts(Socket* s, int readMs, int connectMs, int acceptMs) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    s->readTimeout = readMs < 0 ? 0 : readMs;
    s->connectTimeout = connectMs < 0 ? 0 : connectMs;
    s->acceptTimeout = acceptMs < 0 ? 0 : acceptMs;
    return 1;
}

int Socket_GetTimeouts(const Socket* s, int* readMs, int* connectMs, int* acceptMs) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (readMs) *readMs = s->readTimeout;
    if (connectMs) *connectMs = s->connectTimeout;
    if (acceptMs) *acceptMs = s->acceptTimeout;
    return 1;
}

// Takes effect at the next Socket_Listen; 0 or less picks SOCKET_DEFAULT_BACKLOG.
int Socket_SetBacklog(Socket* s, int backlog) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    s->backlog = backlog > 0 ? backlog : SOCKET_DEFAULT_BACKLOG;
    return 1;
}

int Socket_SetOption(Socket* s, int level, int option, int value) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return SetRawOption(s, level, option, &value, sizeof value);
}

int Socket_GetOption(Socket* s, int level, int option, int* value) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(value);
    // A closed socket returns 0 with *value untouched and lastError unchanged.
    if (s->fd < 0) return 0;
    s->lastError = 0;
    socklen_t length = sizeof *value;
    *value = 0;
    if (getsockopt(s->fd, level, option, value, &length) != 0) {
        SetError(s, errno);
        return 0;
    }
    return 1;
}

int Socket_SetReuseAddress(Socket* s, int on) noexcept {
    return Socket_SetOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// The meaning is inverted: Nagle on sets TCP_NODELAY to 0.
int Socket_SetNagle(Socket* s, int on) noexcept {
    return Socket_SetOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 0 : 1);
}

int Socket_SetSendBufferSize(Socket* s, int bytes) noexcept {
    return Socket_SetOption(s, SOL_SOCKET, SO_SNDBUF, bytes);
}

int Socket_SetReceiveBufferSize(Socket* s, int bytes) noexcept {
    return Socket_SetOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket_SetBroadcast(Socket* s, int on) noexcept {
    return Socket_SetOption(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// Passes through OsAddress, so IP_ANY selects INADDR_ANY.
int Socket_SetMulticastInterface(Socket* s, IpAddress address) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    const in_addr value = OsAddress(address, 0).sin_addr;
    return SetRawOption(s, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value);
}

int Socket_JoinMulticastGroup(Socket* s, IpAddress group, IpAddress interfaceAddress) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    ip_mreq request;
    request.imr_multiaddr = OsAddress(group, 0).sin_addr;
    request.imr_interface = OsAddress(interfaceAddress, 0).sin_addr;
    return SetRawOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

// --- Connections -----------------------------------------------------------------------------

int Socket_Bind(Socket* s, IpAddress address, int port) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd < 0) return 0;
    s->lastError = 0;
    if (port < 0 || port > 65535) {
        s->lastError = WSAEINVAL;
        return 0;
    }
    const sockaddr_in sa = OsAddress(address, port);
    if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(s, errno);
        return 0;
    }
    s->remoteAddress = address;
    s->remotePort = port;
    return 1;
}

// The descriptor becomes non-blocking whatever the stored mode, and the listening flag stops
// Socket_SetBlocking from changing that.
int Socket_Listen(Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd < 0) return 0;
    s->lastError = 0;
    if (::listen(s->fd, s->backlog) != 0) {
        SetError(s, errno);
        return 0;
    }
    // Accept waits with poll(); a blocking accept() could hang when a pending connection
    // goes away between the wait and the call.
    if (!SetDescriptorBlocking(s->fd, false)) {
        SetError(s, errno);
        return 0;
    }
    s->listening = 1;
    return 1;
}

// One loop: try accept4; on a failure worth retrying, try again; on an empty queue, return
// WSAEWOULDBLOCK in non-blocking mode or wait for readability. The accept time-out counts from the
// first try, across every wait.
int Socket_Accept(Socket* listening, Socket** accepted) noexcept {
    CORE_CHECK_CLASS(listening, SocketClass);
    CORE_CHECK_POINTER(accepted);
    *accepted = nullptr;
    if (listening->fd < 0) return 0;
    listening->lastError = 0;
    const int64_t start = NetUtil_MonotonicMs();
    while (true) {
        sockaddr_in peer;
        socklen_t length = sizeof peer;
        // The new socket is blocking, as its stored mode says.
        const int fd = accept4(listening->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            Socket* s = nullptr;
            Socket_Create(&s);
            s->fd = fd;
            s->connected = 1;
            s->protocol = listening->protocol;
            FromOsAddress(peer, &s->remoteAddress, &s->remotePort);
            ResetStatistics(s);
            *accepted = s;
            return 1;
        }
        const int error = errno;
        if (AcceptRetry(error)) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            SetError(listening, error);
            return 0;
        }
        if (!listening->blocking) {
            listening->lastError = WSAEWOULDBLOCK;
            return 0;
        }
        int left = -1;
        if (listening->acceptTimeout > 0) {
            // Example: a 5000 ms time-out with 3200 ms spent leaves 1800 ms for this wait.
            const int64_t remaining = listening->acceptTimeout - (NetUtil_MonotonicMs() - start);
            if (remaining <= 0) {
                listening->lastError = SOCKET_ERROR_TIMEOUT;
                return 0;
            }
            left = static_cast<int>(remaining);
        }
        const int ready = PollOne(listening->fd, POLLIN, left, &listening->stop, "Accept");
        if (ready < 0) {
            SetError(listening, errno);
            return 0;
        }
        // With no time-out (left -1) and stop not set, an empty wait goes round the loop again.
        if (ready == 0 && (listening->stop || left >= 0)) {
            listening->lastError = SOCKET_ERROR_TIMEOUT;
            return 0;
        }
    }
}

// The descriptor is made non-blocking for the call, so the connect time-out bounds it. In
// non-blocking mode an in-progress connect returns 1 at once, and Socket_PollConnect reports the
// result. Counters restart even when the port is refused.
int Socket_Connect(Socket* s, IpAddress address, int port) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (s->fd < 0) return 0;
    s->lastError = 0;
    ResetStatistics(s);
    if (port < 0 || port > 65535) {
        s->lastError = WSAEINVAL;
        return 0;
    }
    const sockaddr_in sa = OsAddress(address, port);
    // Always a non-blocking connect, so that the connect time-out bounds it.
    if (s->blocking && !SetDescriptorBlocking(s->fd, false)) {
        SetError(s, errno);
        return 0;
    }
    int ok = 1;
    if (::connect(s->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int error = errno;
        // In progress: EINPROGRESS (and EINTR, after which the connect goes on by itself).
        if (error != EINPROGRESS && error != EINTR && error != EAGAIN) {
            SetError(s, error);
            ok = 0;
        } else if (s->blocking) {
            // The wait uses the connect time-out, not the read time-out.
            const int ready = PollOne(s->fd, POLLOUT, s->connectTimeout, &s->stop, "Connect");
            int connected = 0;
            if (ready < 0) {
                SetError(s, errno);
                ok = 0;
            } else if (ready == 0) {
                s->lastError = SOCKET_ERROR_TIMEOUT;
                Debug_Print("Socket connect timeout (%d)\n", s->connectTimeout);
                ok = 0;
            } else if (!Socket_PollConnect(s, 0, &connected) || !connected) {
                // A failure that set no error is reported as a time-out.
                if (!s->lastError) s->lastError = SOCKET_ERROR_TIMEOUT;
                ok = 0;
            }
        }
    }
    // Blocking mode is restored even after a failure. A failed restore changes the result only
    // when the connect itself succeeded.
    if (s->blocking && !SetDescriptorBlocking(s->fd, true) && ok) {
        SetError(s, errno);
        ok = 0;
    }
    if (ok) {
        s->remoteAddress = address;
        s->remotePort = port;
    }
    return ok;
}

// Returns 1 with *connected 0 while the connect is still pending, and 0 with the error once it has
// failed.
int Socket_PollConnect(Socket* s, int timeoutMs, int* connected) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(connected);
    *connected = 0;
    if (s->fd < 0) return 0;
    s->lastError = 0;
    const int ready = PollOne(s->fd, POLLOUT, timeoutMs < 0 ? 0 : timeoutMs, &s->stop, "Connect");
    if (ready < 0) {
        SetError(s, errno);
        return 0;
    }
    if (ready == 0) return 1;
    // Writable also means "failed" on Linux: the outcome is in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        SetError(s, error);
        return 0;
    }
    sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    if (getpeername(s->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        // ENOTCONN here means the connect failed, so it is reported as refused.
        SetError(s, errno == ENOTCONN ? ECONNREFUSED : errno);
        return 0;
    }
    *connected = 1;
    return 1;
}

// In blocking mode it loops until every byte is sent or a failure ends it. In non-blocking mode it
// returns after the first piece that goes out. *sent always holds the bytes that went out.
int Socket_Send(Socket* s, const void* data, int length, int* sent) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(sent);
    *sent = 0;
    if (s->fd < 0) return 0;
    CORE_ASSERT(data || length <= 0, "Send of %d bytes from nowhere\n", length);
    s->lastError = 0;
    int flags = 0;
    const int early = Prepare(s, s->sent, &length, &flags);
    if (early >= 0) return early;
    const char* bytes = static_cast<const char*>(data);
    int total = 0;
    int64_t progress = NetUtil_MonotonicMs();  // time of the last byte that went out
    int pauseMs = 1;
    while (total < length) {
        // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE, even if Socket_Startup was never
        // called.
        const long n = Transmit(s->fd, bytes + total, static_cast<unsigned long>(length - total), flags | MSG_NOSIGNAL);
        if (n > 0) {
            total += static_cast<int>(n);
            Count(s->sent, static_cast<int>(n), Now());
            if (!s->blocking) break;
            progress = NetUtil_MonotonicMs();
            pauseMs = 1;
            continue;
        }
        // A send that returns 0 is treated like a full buffer.
        const int error = n == 0 ? EAGAIN : errno;
        if (error == EINTR) continue;
        *sent = total;
        const bool full = error == EAGAIN || error == EWOULDBLOCK;
        // Non-blocking: whatever went out now is the answer.
        if (!s->blocking && (full || error == ENOBUFS)) return 1;
        // Blocking, buffer full: the kernel already waited the read time-out (SO_SNDTIMEO),
        // or this is the single try of a read time-out of 0.
        if (full) return TimedOut(s, "Write");
        // Blocking, no buffer space in the kernel: writability says nothing about that, so
        // back off and try again until the read time-out since the last progress is over.
        if (error == ENOBUFS) {
            const int64_t left = s->readTimeout - (NetUtil_MonotonicMs() - progress);
            if (left > 0) {
                // The pause doubles (1, 2, 4 … 64 ms) but never passes what is left of the read
                // time-out. Any progress resets both the pause and the clock.
                Thread_SleepPlain(static_cast<int>(left < pauseMs ? left : pauseMs));
                if (pauseMs < 64) pauseMs *= 2;
                continue;
            }
            Debug_Print("Socket Write no buffer space (%d)\n", s->readTimeout);
        }
        SetError(s, error);
        return 0;
    }
    *sent = total;
    return 1;
}

// Returns 0 with *received 0 and lastError 0 when a TCP peer closes in order. A caller can tell
// this from a failure, which sets lastError.
int Socket_Receive(Socket* s, void* buffer, int length, int* received) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(received);
    *received = 0;
    if (s->fd < 0) return 0;
    CORE_ASSERT(buffer || length <= 0, "Receive of %d bytes into nowhere\n", length);
    s->lastError = 0;
    int flags = 0;
    const int early = Prepare(s, s->received, &length, &flags);
    if (early >= 0) return early;
    while (true) {
        const ssize_t n = ::recv(s->fd, buffer, static_cast<size_t>(length), flags);
        if (n > 0) {
            Count(s->received, static_cast<int>(n), Now());
            *received = static_cast<int>(n);
            return 1;
        }
        if (n == 0) {
            // A stream's orderly close; an empty datagram is just that.
            return s->protocol == SOCKET_PROTOCOL_TCP ? 0 : 1;
        }
        const int error = errno;
        if (error == EINTR) continue;
        return TransferFailed(s, error, "Read");
    }
}

// One sendto per call, with no loop for partial sends; a bad port is refused before the rate limit
// is applied.
int Socket_SendTo(Socket* s, IpAddress address, int port, const void* data, int length, int* sent) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(sent);
    *sent = 0;
    if (s->fd < 0) return 0;
    CORE_ASSERT(data || length <= 0, "SendTo of %d bytes from nowhere\n", length);
    s->lastError = 0;
    if (port < 0 || port > 65535) {
        s->lastError = WSAEINVAL;
        return 0;
    }
    int flags = 0;
    const int early = Prepare(s, s->sent, &length, &flags);
    if (early >= 0) return early;
    const sockaddr_in sa = OsAddress(address, port);
    while (true) {
        const ssize_t n = ::sendto(s->fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) {
            Count(s->sent, static_cast<int>(n), Now());
            *sent = static_cast<int>(n);
            return 1;
        }
        const int error = errno;
        if (error == EINTR) continue;
        return TransferFailed(s, error, "WriteIP");
    }
}

// The sender also becomes the socket's stored remote address. Outputs are written only when the
// sender is IPv4.
int Socket_ReceiveFrom(Socket* s, IpAddress* address, int* port, void* buffer, int length, int* received) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(received);
    *received = 0;
    if (s->fd < 0) return 0;
    CORE_ASSERT(buffer || length <= 0, "ReceiveFrom of %d bytes into nowhere\n", length);
    s->lastError = 0;
    int flags = 0;
    const int early = Prepare(s, s->received, &length, &flags);
    if (early >= 0) return early;
    while (true) {
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        std::memset(&from, 0, sizeof from);
        const ssize_t n = ::recvfrom(s->fd, buffer, static_cast<size_t>(length), flags,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 0) {
            // An empty datagram still succeeds but adds nothing to the counters.
            if (n > 0) Count(s->received, static_cast<int>(n), Now());
            if (from.sin_family == AF_INET) {
                FromOsAddress(from, &s->remoteAddress, &s->remotePort);
                if (address) *address = s->remoteAddress;
                if (port) *port = s->remotePort;
            }
            *received = static_cast<int>(n);
            return 1;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // The answer to an earlier datagram that met a closed port is no failure of this socket.
        if (error == ECONNRESET || error == ECONNREFUSED) return 1;
        return TransferFailed(s, error, "ReadIP");
    }
}

// --- Addresses and errors --------------------------------------------------------------------

int Socket_GetLocalAddress(Socket* s, IpAddress* address, int* port) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return QueryAddress(s, getsockname, address, port);
}

int Socket_GetPeerAddress(Socket* s, IpAddress* address, int* port) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return QueryAddress(s, getpeername, address, port);
}

// Returns the stored values without a system call, so it also works on a closed socket.
int Socket_GetRemoteAddress(const Socket* s, IpAddress* address, int* port) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (address) *address = s->remoteAddress;
    if (port) *port = s->remotePort;
    return 1;
}

int Socket_FormatRemoteAddress(const Socket* s, char* buffer, int size) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return Socket_FormatAddress(s->remoteAddress, s->remotePort, buffer, size);
}

int Socket_GetLastError(const Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return s->lastError;
}

const char* Socket_GetLastErrorText(const Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    return Socket_ErrorText(s->lastError);
}

// --- Traffic counters ------------------------------------------------------------------------

int Socket_ResetStatistics(Socket* s) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    ResetStatistics(s);
    return 1;
}

// Returns 0 when startTime is 0 or less. Before 4 seconds have passed, both rates stay 0 but the
// call succeeds. Example: 8000 bytes received over 10 s give 800 bytes per second.
int Socket_GetAverageRates(Socket* s, double* receive, double* send) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(receive);
    CORE_CHECK_POINTER(send);
    *receive = 0;
    *send = 0;
    if (s->startTime <= 0) return 0;
    const double elapsed = Now() - s->startTime;
    if (elapsed < 4.0) return 1;
    *receive = static_cast<double>(s->received.total) / elapsed;
    *send = static_cast<double>(s->sent.total) / elapsed;
    return 1;
}

int Socket_GetPeakRates(Socket* s, double* receive, double* send) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(receive);
    CORE_CHECK_POINTER(send);
    *receive = s->received.peakRate;
    *send = s->sent.peakRate;
    return 1;
}

// Stale buckets are cleared here too, so a socket quiet for more than 4 seconds reports 0 even if
// Count has not run since.
int Socket_GetCurrentRates(Socket* s, double* receive, double* send) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(receive);
    CORE_CHECK_POINTER(send);
    const int now = WholeSecond(Now());
    for (Direction* d : {&s->received, &s->sent}) {
        if (now - d->second > 4) d->lastRate = 0;
    }
    *receive = s->received.lastRate;
    *send = s->sent.lastRate;
    return 1;
}

int Socket_GetTotals(const Socket* s, uint64_t* received, uint64_t* sent) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    if (received) *received = s->received.total;
    if (sent) *sent = s->sent.total;
    return 1;
}

// 0 or a negative value turns the limit off.
int Socket_SetRateLimits(Socket* s, int receivePerSecond, int sendPerSecond) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    s->received.limit = receivePerSecond > 0 ? receivePerSecond : 0;
    s->sent.limit = sendPerSecond > 0 ? sendPerSecond : 0;
    return 1;
}

// Returns 1 with the milliseconds until the next second only when this second's receive limit is
// already used up.
int Socket_GetReceiveWait(Socket* s, int* ms) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(ms);
    return WaitForLimit(s->received, Now(), ms);
}

int Socket_GetSendWait(Socket* s, int* ms) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(ms);
    return WaitForLimit(s->sent, Now(), ms);
}

// Takes effect on the next counter update; a test can drive rates and limits through it.
void Socket_SetClock(SocketClock clock) noexcept { gClock.store(clock, std::memory_order_relaxed); }

void Socket_SetSendCall(SocketSendCall call) noexcept { gSendCall.store(call, std::memory_order_relaxed); }

// --- Waiting on one socket ------------------------------------------------------------------

int Socket_WaitFor(Socket* s, int forWrite, int timeoutMs, int* ready) noexcept {
    CORE_CHECK_CLASS(s, SocketClass);
    CORE_CHECK_POINTER(ready);
    *ready = 0;
    if (s->fd < 0) return 0;
    s->lastError = 0;
    const int result = PollOne(s->fd, forWrite ? POLLOUT : POLLIN, timeoutMs, &s->stop, "Wait");
    if (result < 0) {
        SetError(s, errno);
        return 0;
    }
    *ready = result > 0 ? 1 : 0;
    return 1;
}

// --- Byte order and address helpers ----------------------------------------------------------

uint32_t Socket_HostToNetwork32(uint32_t value) noexcept { return htonl(value); }
uint32_t Socket_NetworkToHost32(uint32_t value) noexcept { return ntohl(value); }
uint16_t Socket_HostToNetwork16(uint16_t value) noexcept { return htons(value); }
uint16_t Socket_NetworkToHost16(uint16_t value) noexcept { return ntohs(value); }

uint32_t Socket_AddressToNumber(IpAddress address) noexcept {
    return (static_cast<uint32_t>(address.bytes[0]) << 24) | (static_cast<uint32_t>(address.bytes[1]) << 16) |
           (static_cast<uint32_t>(address.bytes[2]) << 8) | address.bytes[3];
}

IpAddress Socket_AddressFromNumber(uint32_t number) noexcept {
    return IpAddress{{static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                      static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)}};
}

int Socket_AddressEqual(IpAddress a, IpAddress b) noexcept { return a == b ? 1 : 0; }

IpAddress Socket_MakeAddress(int a, int b, int c, int d) noexcept {
    return IpAddress{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                      static_cast<uint8_t>(d)}};
}

// The bytes are written even when parsing fails.
int Socket_ParseAddress(const char* text, IpAddress* address) noexcept {
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(address);
    uint32_t value = 0;
    const int ok = Text_ToIPv4(text, &value);
    std::memcpy(address->bytes, &value, 4);  // first part is the first byte in memory
    return ok;
}

int Socket_FormatAddress(IpAddress address, int port, char* buffer, int size) noexcept {
    CORE_CHECK_POINTER(buffer);
    char text[SOCKET_ADDRESS_TEXT + 8];
    Text_Format(text, sizeof text, "%d.%d.%d.%d:%d", address.bytes[0], address.bytes[1], address.bytes[2],
                address.bytes[3], port);
    return Text_Copy(buffer, text, size);
}
