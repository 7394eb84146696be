// Socket sets and the waits on them. A set holds descriptors as a select set does; the wait
// is poll(), so descriptor numbers above FD_SETSIZE are no problem.
#include "net/socketset.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/netutil.h"
#include "net/socket_internal.h"
#include "runtime/memory.h"

// SocketSetClass is the tag each set is created with in SocketSet_Create and checked against by
// CORE_CHECK_CLASS in every call below.
extern const char SocketSetClass[] = "socketset";
static const char* const kCoreSource = SocketSetClass;

struct SocketSet {
    ClassHandle classHandle;
    int count;
    // Distinct descriptors in the order added, held in fds[0..count). Remove keeps that order, and
    // Socket_Wait rewrites the prefix with the ready ones only.
    int fds[SOCKET_SET_CAPACITY];
};
CORE_TAG_FIRST(SocketSet);

int SocketSet_Poll(pollfd* fds, int count, int timeoutMs, const int* stop, const char* label) noexcept {
    // A negative time-out leaves the deadline unused. Example: timeoutMs 2500 at monotonic time
    // 10000 gives deadline 12500, then slices of 1000, 1000 and 500 ms.
    const int64_t deadline = timeoutMs < 0 ? 0 : NetUtil_MonotonicMs() + timeoutMs;
    while (true) {
        // The stop flag is read before each slice, so a stop raised during a wait takes effect
        // within about a second.
        if (stop && *stop) return 0;
        int slice = 1000;
        if (timeoutMs >= 0) {
            const int64_t left = deadline - NetUtil_MonotonicMs();
            // A slice is at most one second and never runs past the deadline; an expired deadline
            // gives a 0 slice, which is a single non-blocking poll.
            slice = left <= 0 ? 0 : left < 1000 ? static_cast<int>(left) : 1000;
        }
        const int n = poll(fds, static_cast<nfds_t>(count), slice);
        if (n < 0) {
            // An interrupted poll restarts the loop, and the slice is recomputed from the
            // deadline, so signals do not lengthen the total wait.
            if (errno == EINTR) continue;
            // errno is saved because the logging calls may change it, and restored so the caller
            // can still inspect it.
            const int saved = errno;
            Debug_Print("Select failed [%s: %s]\n", label, Socket_ErrorText(Socket_ErrorFromErrno(saved)));
            errno = saved;
            return -1;
        }
        if (n > 0) return n;
        // A 0 slice ends the wait after its one poll; otherwise the loop ends only once the
        // deadline has passed, while an unlimited wait loops until events or stop.
        if (timeoutMs >= 0 && (slice == 0 || deadline - NetUtil_MonotonicMs() <= 0)) return 0;
    }
}

int SocketSet_Create(SocketSet** set) noexcept {
    CORE_CHECK_POINTER(set);
    *set = MEMORY_NEW(SocketSet, SocketSetClass);
    return 1;
}

void SocketSet_Delete(SocketSet** set) noexcept {
    CORE_CHECK_POINTER(set);
    if (!*set) return;
    CORE_CHECK_CLASS(*set, SocketSetClass);
    MEMORY_FREE(*set, sizeof(SocketSet));
}

int SocketSet_Clear(SocketSet* set) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    set->count = 0;
    return 1;
}

int SocketSet_Add(SocketSet* set, const Socket* s) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    return s ? SocketSet_AddDescriptor(set, Socket_GetDescriptor(s)) : 0;
}

int SocketSet_AddDescriptor(SocketSet* set, int fd) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    // Negative descriptors are refused; one already present counts as added without a second
    // entry, so each descriptor is polled once per set.
    if (fd < 0) return 0;
    for (int i = 0; i < set->count; ++i) {
        if (set->fds[i] == fd) return 1;
    }
    if (set->count >= SOCKET_SET_CAPACITY) {
        Debug_Print("Socket set full (%d): socket not added\n", SOCKET_SET_CAPACITY);
        return 0;
    }
    set->fds[set->count++] = fd;
    return 1;
}

int SocketSet_Remove(SocketSet* set, const Socket* s) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    if (!s) return 0;
    const int fd = Socket_GetDescriptor(s);
    for (int i = 0; i < set->count; ++i) {
        if (set->fds[i] == fd) {
            // Shifts the tail down one slot so the remaining descriptors keep their order; when i
            // is the last index the byte count is 0.
            std::memmove(&set->fds[i], &set->fds[i + 1], sizeof(int) * static_cast<size_t>(set->count - i - 1));
            --set->count;
            return 1;
        }
    }
    return 0;
}

int SocketSet_IsSet(const SocketSet* set, const Socket* s) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    if (!s) return 0;
    const int fd = Socket_GetDescriptor(s);
    if (fd < 0) return 0;
    for (int i = 0; i < set->count; ++i) {
        if (set->fds[i] == fd) return 1;
    }
    return 0;
}

int SocketSet_GetCount(const SocketSet* set) noexcept {
    CORE_CHECK_CLASS(set, SocketSetClass);
    return set->count;
}

int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, const int* stop, int timeoutMs,
                int* ready) noexcept {
    CORE_CHECK_POINTER(ready);
    *ready = 0;
    SocketSet* sets[3] = {readSet, writeSet, errorSet};
    // The set index picks the event: POLLIN for reads, POLLOUT for writes, POLLPRI for errors.
    // POLLERR and POLLHUP come back in revents whatever was asked.
    static constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    pollfd fds[3 * SOCKET_SET_CAPACITY];
    // owner[i] records which of the three sets fds[i] came from, so ready entries go back to that
    // set; a descriptor in two sets gets two entries.
    int owner[3 * SOCKET_SET_CAPACITY];
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        CORE_CHECK_CLASS(sets[k], SocketSetClass);
        for (int i = 0; i < sets[k]->count; ++i) {
            fds[count] = {sets[k]->fds[i], kEvents[k], 0};
            owner[count] = k;
            ++count;
        }
    }
    if (count == 0) return 1;
    const int n = SocketSet_Poll(fds, count, timeoutMs, stop, "Wait");
    // A failure or a stop leaves every set untouched and returns 0; a plain time-out falls
    // through, emptying each set and giving *ready 0.
    if (n < 0 || (n == 0 && stop && *stop)) return 0;
    // Each set keeps only its ready handles, as a select set does.
    for (int k = 0; k < 3; ++k) {
        if (sets[k]) sets[k]->count = 0;
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        if (!fds[i].revents) continue;
        SocketSet* set = sets[owner[i]];
        // Writing back cannot overflow: each set receives at most as many entries as it
        // contributed, in the same order.
        set->fds[set->count++] = fds[i].fd;
        ++total;
    }
    *ready = total;
    return 1;
}

// Non-blocking so Drain on an unsignalled counter returns at once; close-on-exec keeps the
// descriptor out of child processes.
int SocketWake_Create() noexcept { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void SocketWake_Signal(int wake) noexcept {
    if (wake < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the waiter; nothing else can fail here.
    const ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
}

void SocketWake_Drain(int wake) noexcept {
    if (wake < 0) return;
    uint64_t count = 0;
    // One read of an eventfd takes the whole counter and resets it to 0, however many signals
    // came; on an empty counter the non-blocking read just fails.
    const ssize_t ignored = read(wake, &count, sizeof count);
    (void)ignored;
}

void SocketWake_Close(int* wake) noexcept {
    CORE_CHECK_POINTER(wake);
    // Setting -1 makes a second Close, and later Signal or Drain calls on the same variable, do
    // nothing.
    if (*wake >= 0) close(*wake);
    *wake = -1;
}
