// What the files of the socket module share and nobody else uses: the one poll loop behind
// every bounded wait (sets, single sockets, connect, accept and stalled sends).
#pragma once

#include <poll.h>

// poll() on the descriptors in slices of at most one second, EINTR retried. A negative
// time-out waits without limit; 0 polls once. Returns the number of descriptors with events
// (>0), 0 on time-out or when *stop became non-zero (the caller tells which), -1 on failure
// (errno kept, "Select failed [%s: %s]\n" logged with the label).
int SocketSet_Poll(pollfd* fds, int count, int timeoutMs, const int* stop, const char* label) noexcept;
