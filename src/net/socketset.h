// Socket sets and the wait on them (part of the socket interface; net/socket.h includes it).
// A set holds at most 64 open sockets; Socket_Wait waits on up to three sets with poll().
#pragma once

#include "net/socket.h"

int SocketSet_Create(SocketSet** set) noexcept;
void SocketSet_Delete(SocketSet** set) noexcept;
int SocketSet_Clear(SocketSet* set) noexcept;
// 0 for a null or closed socket, and for a full set (with a warning: that socket would
// never be polled).
int SocketSet_Add(SocketSet* set, const Socket* socket) noexcept;
// Any readable descriptor, such as a wake-up below. Same failures as SocketSet_Add.
int SocketSet_AddDescriptor(SocketSet* set, int descriptor) noexcept;
// Removes the first occurrence.
int SocketSet_Remove(SocketSet* set, const Socket* socket) noexcept;
// After Socket_Wait: whether the socket is ready in this set.
int SocketSet_IsSet(const SocketSet* set, const Socket* socket) noexcept;
int SocketSet_GetCount(const SocketSet* set) noexcept;
// Any set may be null. Waits in slices of at most 1 s (a stop flag other than 0 ends the
// wait with 0); a time-out of 0 polls once, a negative one waits without limit. On return
// each given set holds only its ready sockets and *ready is their total (0 on time-out).
// Read readiness includes a closed or failed connection (the next receive tells which);
// write readiness includes a failed connection; the error set reports errors and urgent
// data. Empty sets give *ready = 0 and 1 at once.
int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, const int* stop,
                int timeoutMs, int* ready) noexcept;

// A wake-up: a descriptor (an eventfd) that another thread signals to end a wait it is in
// (or the next one) at once. Create gives -1 when none could be made; the other calls then do
// nothing. Drain reads the signals, so that the next wait blocks again.
int SocketWake_Create() noexcept;
void SocketWake_Signal(int wake) noexcept;
void SocketWake_Drain(int wake) noexcept;
void SocketWake_Close(int* wake) noexcept;
