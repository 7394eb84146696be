// Locks, events, threads and clocks.
//
// Mutex: a binary semaphore, not re-entrant, and any thread may release it. Event: manual
// reset. Three different "forever" encodings exist; use the named constants.
#pragma once

#include <cstdint>

#include "runtime/core.h"

inline constexpr int MUTEX_INFINITE = -1;            // Mutex_Lock: wait without limit
inline constexpr int EVENT_FOREVER = -1;             // Event_Wait: any value below 0
inline constexpr int THREAD_WAIT_FOREVER = 268435455; // Thread_Wait: no limit

struct Mutex;
struct Event;
struct ThreadRecord;
typedef ThreadRecord* ThreadHandle;
typedef void (*ThreadStart)(void* argument);

int Mutex_Create(Mutex** mutex) noexcept;
void Mutex_Delete(Mutex** mutex) noexcept;
// A negative time-out (MUTEX_INFINITE) waits without limit; 0 tries once.
int Mutex_Lock(Mutex* mutex, int timeoutMs, const char* source, int line) noexcept;
int Mutex_Unlock(Mutex* mutex, const char* source, int line) noexcept;
// Stall reports of the guard word (on by default).
void Mutex_SetStallReports(Mutex* mutex, int on) noexcept;
// Threads inside Mutex_Lock that have not got the mutex yet (a snapshot, for reports).
int Mutex_GetWaiters(Mutex* mutex) noexcept;

#define MUTEX_LOCK(m) Mutex_Lock((m), MUTEX_INFINITE, kCoreSource, __LINE__)
#define MUTEX_UNLOCK(m) Mutex_Unlock((m), kCoreSource, __LINE__)

// Holds a module's mutex for a scope: MutexGuard lock(object->mutex, kCoreSource, __LINE__).
class MutexGuard {
public:
    MutexGuard(Mutex* mutex, const char* source, int line) noexcept : mutex_(mutex), source_(source), line_(line) {
        Mutex_Lock(mutex_, MUTEX_INFINITE, source_, line_);
    }
    ~MutexGuard() { Mutex_Unlock(mutex_, source_, line_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex* mutex_;
    const char* source_;
    int line_;
};

int Event_Create(Event** event) noexcept;
int Event_Set(Event* event, int set) noexcept;
// A set that happens while a thread waits releases that thread even when the event is
// reset again before the thread runs.
int Event_Wait(Event* event, int* signalled, int timeoutMs, const char* source, int line) noexcept;
void Event_Delete(Event** event) noexcept;

int Thread_Create(ThreadHandle* handle, void* argument, ThreadStart start) noexcept;
// Detaches a thread that has not ended; its record lives until the thread returns.
void Thread_Close(ThreadHandle* handle) noexcept;
// 1 when the thread has ended (or the handle is null), 0 when it still runs after the
// limit. A limit of 0 or less checks once without waiting; it never reports a running
// thread as ended.
int Thread_Wait(ThreadHandle handle, int limitMs) noexcept;
// Rounded up to whole steps of 250 ms, the pump hook run after each step.
void Thread_Sleep(int ms) noexcept;
// Exactly ms milliseconds (signals do not cut it short), never pumping; 0 or less returns.
void Thread_SleepPlain(int ms) noexcept;
void Thread_Yield() noexcept;
// The message pump run between the steps of Thread_Wait and Thread_Sleep. It runs only on
// the thread that installed it (the GUI thread); null removes it.
typedef void (*ThreadPumpHook)();
void Thread_SetPumpHook(ThreadPumpHook hook) noexcept;

double Clock_Seconds() noexcept;
double Clock_Precise() noexcept;
// The millisecond extension of a 32-bit tick, as a pure step: given the previous reading
// and wrap count, the new reading gives the new state. Used where a 32-bit tick is given.
struct ClockWrapState {
    uint32_t last;
    uint32_t wraps;
};
uint64_t Clock_ExtendTick(ClockWrapState* state, uint32_t reading) noexcept;

// Calendar minutes: day 1 is 1 January 1970, every fourth year a leap year. Inputs are
// taken as unsigned 8-bit values; a month above 11 gives 0 with minutes 0.
int Time_ToMinutes(int minute, int hour, int month, int day, int year, int* minutes) noexcept;
int Time_NowMinutes(int* minutes) noexcept;
int Time_FromMinutes(int minutes, int* hour, int* minute, int* month, int* day, int* year) noexcept;

enum : int {
    DURATION_WEEKS = 0x4,
    DURATION_DAYS = 0x8,
    DURATION_HOURS = 0x10,
    DURATION_MINUTES = 0x20,
    DURATION_SECONDS = 0x40,
    DURATION_MILLISECONDS = 0x80,
    DURATION_SHORT = 0x200,
    DURATION_ZEROS = 0x800,
    DURATION_LOG = 0xBFC,     // all units, for log lines
    DURATION_LEFT = 0xB3C,    // weeks to minutes, for the time left
};
// Negative and NaN seconds count as 0; larger than 2147483647 (and inf) as 2147483647.
int Time_FormatDuration(double seconds, int flags, char* buffer, int room) noexcept;
