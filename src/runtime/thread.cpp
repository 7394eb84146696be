// Locks, events and threads on Linux futexes and pthreads.
//
// Mutex: one 32-bit state word holds the guard bit, the held bit and the waiter count, so
// an uncontended lock or unlock is a single compare-exchange. Everything else goes through
// the guard: the slow paths take it, change the word and release it within a few
// instructions; the wake event is a futex sequence word bumped under the guard.
#include "runtime/thread.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "runtime/memory.h"

// Source name that Mutex_Delete passes to TakeGuard, so a stall report raised while deleting names
// this module.
static const char* const kCoreSource = "thread";

namespace {

// Module tag shared by every object of this module.
const char kThreadTag[] = "thread";

// State word layout: bit 0 is the held bit, bit 1 the guard, and bits 2 and up count waiters. For
// example, 13 means held, guard free and 13 / 4 = 3 waiters.
constexpr uint32_t kHeld = 1u;     // available = 0
constexpr uint32_t kGuard = 2u;    // the guard word, taken by the slow paths
constexpr uint32_t kWaiter = 4u;   // one thread waiting in Mutex_Lock
constexpr int kMaximum = 1;
// TakeGuard reports a stall once its counted spins reach this. Each counted spin comes after 63
// quick re-checks and is followed by a 1 ms sleep, so a report comes after roughly 100 ms of
// sleeping.
constexpr int kStallThreshold = 100;
// Busy re-checks of the state word, with a CPU pause hint, before TakeGuard counts a spin and
// sleeps.
constexpr int kQuickSpins = 64;    // busy re-checks before a counted 1 ms spin

// Gives atomic access to a plain field; a shared field is only atomic where every access goes
// through this.
template <typename T>
std::atomic_ref<T> Ref(T& field) noexcept {
    return std::atomic_ref<T>(field);
}

}  // namespace

// All fields are plain words; the shared ones are only touched through atomic_ref.
struct Mutex {
    ClassHandle classHandle;
    // The last caller to take the lock, through either path; shown in stall and unbalanced-release
    // reports only.
    int lastLine;
    const char* lastSource;
    int stallReports;
    int stallThreshold;
    // Only the guard holder changes this word, apart from the two fast-path compare-exchanges,
    // which match only the exact values 0 and kHeld.
    uint32_t state;       // kHeld | kGuard | waiters * kWaiter
    // LockSlow reads this under the guard before sleeping on it, and UnlockSlow bumps it under the
    // guard. An unlock that lands between a waiter's guard release and its sleep therefore makes
    // the futex wait return EAGAIN at once instead of sleeping.
    uint32_t wake;        // wake event: bumped for each signal
};

struct Event {
    ClassHandle classHandle;
    // Each set from the reset state adds 2, so a waiter can tell that a set and a later reset both
    // happened while it slept.
    uint32_t word;        // bit 0 set, bits 1.. count the sets
};

struct ThreadRecord {
    ClassHandle classHandle;
    // Futex word that Thread_Wait sleeps on; ThreadMain stores 1 and wakes all sleepers.
    uint32_t done;        // 1 once the start function has returned
    // Starts at 2; Thread_Close and ThreadMain each drop one, and whichever drops the last frees
    // the record.
    uint32_t refs;        // the handle and the running thread
    pthread_t thread;
    ThreadStart start;
    void* argument;
};

CORE_TAG_FIRST(Mutex);
CORE_TAG_FIRST(Event);
CORE_TAG_FIRST(ThreadRecord);

namespace {

// --- Futex and time helpers --------------------------------------------------------------

timespec DeadlineAfter(int ms) noexcept {
    // The deadline is absolute on CLOCK_MONOTONIC, so wall-clock changes do not move it. Worked
    // example: now 5.9 s plus 250 ms gives tv_nsec 1.15e9, which carries to 6.15 s. One carry is
    // enough because both parts are below a second.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Waits while *word == expected, up to an absolute CLOCK_MONOTONIC deadline (null: no
// limit). 0 when woken, else the errno (EAGAIN, EINTR, ETIMEDOUT or a real failure).
int FutexWait(uint32_t* word, uint32_t expected, const timespec* deadline) noexcept {
    // The bitset form takes an absolute deadline, measured on CLOCK_MONOTONIC when no realtime
    // flag is given. The private flag fits words shared only by threads of this process.
    long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

void FutexWake(uint32_t* word, int count) noexcept {
    syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

void SleepUntil(const timespec& deadline) noexcept {
    // clock_nanosleep returns its error directly rather than through errno. Because the deadline
    // is absolute, a retry after EINTR does not lengthen the total sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// A real sleep, never rounded and never pumping: used inside mutex operations.
void SleepOneMs() noexcept {
    SleepUntil(DeadlineAfter(1));
}

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Pause hint for the spin loop; other architectures spin without a hint.
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

const char* SourceText(const char* source) noexcept {
    return source ? source : "Unknown";
}

// --- Mutex guard -------------------------------------------------------------------------

// Takes the guard and returns the state word as it now stands (guard bit set). Only the
// guard holder changes the word until ReleaseGuard.
uint32_t TakeGuard(Mutex* mutex, const char* source, int line) noexcept {
    auto state = Ref(mutex->state);
    int spins = 0;
    int quick = 0;
    uint32_t s = state.load(std::memory_order_relaxed);
    for (;;) {
        // A weak compare-exchange may fail spuriously; on failure it reloads s, and the loop tries
        // again.
        if (!(s & kGuard)) {
            if (state.compare_exchange_weak(s, s | kGuard, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                break;
            continue;
        }
        if (++quick < kQuickSpins) {
            CpuRelax();
            s = state.load(std::memory_order_relaxed);
            continue;
        }
        quick = 0;
        ++spins;
        // The stall is reported once, when the counted spins equal the threshold, and only while
        // stall reports are on.
        if (spins == Ref(mutex->stallThreshold).load(std::memory_order_relaxed) &&
            Ref(mutex->stallReports).load(std::memory_order_relaxed))
            Debug_Print("Mutex lock [0x%p] stall encountered (%d) %s/%d (previous %s/%d)\n",
                        static_cast<void*>(mutex), spins, SourceText(source), line,
                        SourceText(Ref(mutex->lastSource).load(std::memory_order_relaxed)),
                        Ref(mutex->lastLine).load(std::memory_order_relaxed));
        SleepOneMs();
        s = state.load(std::memory_order_relaxed);
    }
    // A stall that was reported earlier is paired with a "released" line once the guard is finally
    // taken.
    if (spins >= Ref(mutex->stallThreshold).load(std::memory_order_relaxed) &&
        Ref(mutex->stallReports).load(std::memory_order_relaxed))
        Debug_Print("Mutex lock [0x%p] stall released (%d) %s/%d (previous %s/%d)\n",
                    static_cast<void*>(mutex), spins, SourceText(source), line,
                    SourceText(Ref(mutex->lastSource).load(std::memory_order_relaxed)),
                    Ref(mutex->lastLine).load(std::memory_order_relaxed));
    // The value this thread stored; callers change it and hand it back to ReleaseGuard.
    return s | kGuard;
}

inline void ReleaseGuard(Mutex* mutex, uint32_t state) noexcept {
    // A single release store that clears the guard and publishes the caller's held-bit and
    // waiter-count changes together.
    Ref(mutex->state).store(state & ~kGuard, std::memory_order_release);
}

inline void Remember(Mutex* mutex, const char* source, int line) noexcept {
    // Relaxed stores suffice: these fields only feed diagnostics.
    Ref(mutex->lastSource).store(source, std::memory_order_relaxed);
    Ref(mutex->lastLine).store(line, std::memory_order_relaxed);
}

__attribute__((noinline)) int LockSlow(Mutex* mutex, int timeoutMs, const char* source, int line) noexcept {
    // A negative timeout waits with no limit.
    const bool forever = timeoutMs < 0;
    timespec deadline{};
    if (!forever) deadline = DeadlineAfter(timeoutMs);
    // Counts this thread as a waiter under the guard. The word can then never equal kHeld, so the
    // holder's unlock fails its fast path and goes through UnlockSlow, which bumps wake. Example:
    // held with no waiters, 1 becomes 3 under the guard, and then 7.
    uint32_t s = TakeGuard(mutex, source, line) + kWaiter;
    while (s & kHeld) {
        // Read before the guard is dropped, so any later unlock changes wake before this thread
        // sleeps on it.
        uint32_t seq = Ref(mutex->wake).load(std::memory_order_relaxed);
        ReleaseGuard(mutex, s);
        int result = FutexWait(&mutex->wake, seq, forever ? nullptr : &deadline);
        s = TakeGuard(mutex, source, line);
        // A wake, a stale sequence (EAGAIN) or an interruption loops back to re-check the held bit
        // under the guard. Anything else removes this thread's waiter count before leaving.
        if (result != 0 && result != EAGAIN && result != EINTR) {
            // The wait did not end by the wake event: a time-out or a failure.
            ReleaseGuard(mutex, s - kWaiter);
            if (!forever) return 0;
            CORE_ABORT("Unable to lock mutex (%d:%.8X) from %s/%d\n", result, result,
                       SourceText(source), line);
        }
    }
    Remember(mutex, source, line);
    // Drops this thread's waiter count and takes the lock in one store. Example: an unlocker turns
    // 5 into 4; the waiter's guard makes it 6, and (6 - 4) | 1 = 3 is released as 1.
    ReleaseGuard(mutex, (s - kWaiter) | kHeld);
    return 1;
}

__attribute__((noinline)) int UnlockSlow(Mutex* mutex, const char* source, int line) noexcept {
    uint32_t s = TakeGuard(mutex, source, line);
    // Unlocking a mutex that is not held changes nothing, prints a report and returns 0.
    if (!(s & kHeld)) {
        ReleaseGuard(mutex, s);
        Debug_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n",
                    static_cast<int>(s / kWaiter), kMaximum, kMaximum, SourceText(source), line,
                    SourceText(Ref(mutex->lastSource).load(std::memory_order_relaxed)),
                    Ref(mutex->lastLine).load(std::memory_order_relaxed));
        return 0;
    }
    s &= ~kHeld;
    const bool signal = s >= kWaiter;
    // Bumped while the guard is held, matching the sequence that LockSlow reads, so the wake
    // cannot fall between a waiter's read and its sleep.
    if (signal) Ref(mutex->wake).fetch_add(1, std::memory_order_relaxed);
    ReleaseGuard(mutex, s);
    // Wakes one waiter after the guard is released; any others stay counted and are woken by later
    // unlocks.
    if (signal) FutexWake(&mutex->wake, 1);
    return 1;
}

}  // namespace

// --- Mutex -------------------------------------------------------------------------------

int Mutex_Create(Mutex** mutex) noexcept {
    CORE_CHECK_POINTER(mutex);
    Mutex* m = static_cast<Mutex*>(MEMORY_ALLOC(sizeof(Mutex)));
    m->classHandle = kThreadTag;
    m->lastLine = 0;
    m->lastSource = nullptr;
    // Stall reports start on, with the default threshold.
    m->stallReports = 1;
    m->stallThreshold = kStallThreshold;
    m->state = 0;
    m->wake = 0;
    *mutex = m;
    return 1;
}

void Mutex_Delete(Mutex** mutex) noexcept {
    CORE_CHECK_POINTER(mutex);
    Mutex* m = *mutex;
    if (!m) return;
    CORE_CHECK_CLASS(m, kThreadTag);
    // The guard is taken and never released, since the memory is freed next. A mutex that is still
    // held but has no waiters is freed without an abort.
    uint32_t s = TakeGuard(m, kCoreSource, __LINE__);
    int waiters = static_cast<int>(s / kWaiter);
    if (waiters > 0)
        CORE_ABORT("Mutex closed while lock pending (%d) and active (%d) [last call at %s/%d]\n",
                   waiters, (s & kHeld) ? 1 : 0,
                   SourceText(Ref(m->lastSource).load(std::memory_order_relaxed)),
                   Ref(m->lastLine).load(std::memory_order_relaxed));
    MEMORY_FREE(m, sizeof(Mutex));
    *mutex = nullptr;
}

int Mutex_Lock(Mutex* mutex, int timeoutMs, const char* source, int line) noexcept {
    CORE_CHECK_CLASS(mutex, kThreadTag);
    uint32_t expected = 0;
    // The fast path works only from exactly 0: free, with no guard and no waiters. The timeout is
    // unused on this path.
    if (Ref(mutex->state).compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
        Remember(mutex, source, line);
        return 1;
    }
    return LockSlow(mutex, timeoutMs, source, line);
}

int Mutex_Unlock(Mutex* mutex, const char* source, int line) noexcept {
    CORE_CHECK_CLASS(mutex, kThreadTag);
    uint32_t expected = kHeld;
    // Only exactly kHeld unlocks here; with waiters counted, or the guard taken, the slow path
    // runs so it can signal.
    if (Ref(mutex->state).compare_exchange_strong(expected, 0, std::memory_order_release,
                                                  std::memory_order_relaxed))
        return 1;
    return UnlockSlow(mutex, source, line);
}

void Mutex_SetStallReports(Mutex* mutex, int on) noexcept {
    CORE_CHECK_CLASS(mutex, kThreadTag);
    Ref(mutex->stallReports).store(on ? 1 : 0, std::memory_order_relaxed);
}

int Mutex_GetWaiters(Mutex* mutex) noexcept {
    CORE_CHECK_CLASS(mutex, kThreadTag);
    // A snapshot that may change at once; the division drops the held and guard bits.
    return static_cast<int>(Ref(mutex->state).load(std::memory_order_relaxed) / kWaiter);
}

// --- Event -------------------------------------------------------------------------------

int Event_Create(Event** event) noexcept {
    CORE_CHECK_POINTER(event);
    Event* e = static_cast<Event*>(MEMORY_ALLOC(sizeof(Event)));
    e->classHandle = kThreadTag;
    e->word = 0;
    *event = e;
    return 1;
}

int Event_Set(Event* event, int set) noexcept {
    CORE_CHECK_CLASS(event, kThreadTag);
    auto word = Ref(event->word);
    if (!set) {
        // A reset clears bit 0 only and keeps the count of sets.
        word.fetch_and(~1u, std::memory_order_release);
        return 1;
    }
    uint32_t s = word.load(std::memory_order_relaxed);
    do {
        // A set while already set changes nothing and wakes no one.
        if (s & 1u) return 1;
    } while (!word.compare_exchange_weak(s, (s + 2u) | 1u, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
    // Example: word 4 (reset, two sets so far) becomes (4 + 2) | 1 = 7. Every sleeper is woken.
    FutexWake(&event->word, INT_MAX);
    return 1;
}

int Event_Wait(Event* event, int* signalled, int timeoutMs, const char* source, int line) noexcept {
    CORE_CHECK_CLASS(event, kThreadTag);
    CORE_CHECK_POINTER(signalled);
    *signalled = 0;
    auto word = Ref(event->word);
    uint32_t s = word.load(std::memory_order_acquire);
    if (s & 1u) {
        *signalled = 1;
        return 1;
    }
    const bool forever = timeoutMs < 0;
    timespec deadline{};
    if (!forever) deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        // The kernel sleeps only while the word still equals s; any set or reset since the read
        // returns EAGAIN at once.
        int result = FutexWait(&event->word, s, forever ? nullptr : &deadline);
        uint32_t now = word.load(std::memory_order_acquire);
        // Set now, or set (and maybe reset) since the wait began.
        if ((now & 1u) || (now >> 1) != (s >> 1)) {
            *signalled = 1;
            return 1;
        }
        s = now;
        if (result == 0 || result == EAGAIN || result == EINTR) continue;
        // A time-out is not a failure: it returns 1 with *signalled left at 0.
        if (result == ETIMEDOUT) return 1;
        if (!forever) return 0;
        // The report names the caller that waited.
        Debug_Locate(SourceText(source), line);
        Debug_Abort("Unable to get signal (%d 0x%.8X)\n", result, result);
    }
}

void Event_Delete(Event** event) noexcept {
    CORE_CHECK_POINTER(event);
    Event* e = *event;
    if (!e) return;
    CORE_CHECK_CLASS(e, kThreadTag);
    MEMORY_FREE(e, sizeof(Event));
    *event = nullptr;
}

// --- Threads -----------------------------------------------------------------------------

namespace {

std::atomic<ThreadPumpHook> gPumpHook{nullptr};
// Only the thread that registered the hook runs it from Pump.
std::atomic<pthread_t> gPumpThread{};

void Pump() noexcept {
    ThreadPumpHook hook = gPumpHook.load(std::memory_order_acquire);
    if (hook && pthread_equal(gPumpThread.load(std::memory_order_relaxed), pthread_self()))
        hook();
}

void ReleaseRecord(ThreadRecord* record) noexcept {
    // The reference that brings the count from 1 to 0 frees the record.
    if (Ref(record->refs).fetch_sub(1, std::memory_order_acq_rel) == 1)
        MEMORY_FREE(record, sizeof(ThreadRecord));
}

void* ThreadMain(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    record->start(record->argument);
    // Release store after the start function returns, so a waiter that sees 1 also sees the
    // thread's work. The record may be freed right after ReleaseRecord, so nothing follows it.
    Ref(record->done).store(1, std::memory_order_release);
    FutexWake(&record->done, INT_MAX);
    ReleaseRecord(record);
    return nullptr;
}

}  // namespace

int Thread_Create(ThreadHandle* handle, void* argument, ThreadStart start) noexcept {
    CORE_CHECK_POINTER(handle);
    *handle = nullptr;
    CORE_CHECK_POINTER(start);
    ThreadRecord* record = static_cast<ThreadRecord*>(MEMORY_ALLOC(sizeof(ThreadRecord)));
    record->classHandle = kThreadTag;
    record->done = 0;
    record->refs = 2;
    record->start = start;
    record->argument = argument;
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, ThreadMain, record);
    if (error != 0) {
        Debug_Print("Unable to create thread (%d)\n", error);
        MEMORY_FREE(record, sizeof(ThreadRecord));
        return 0;
    }
    // The new thread never reads this field; only Thread_Close does, through the handle returned
    // below.
    record->thread = thread;
    *handle = record;
    return 1;
}

void Thread_Close(ThreadHandle* handle) noexcept {
    CORE_CHECK_POINTER(handle);
    ThreadRecord* record = *handle;
    if (!record) return;
    CORE_CHECK_CLASS(record, kThreadTag);
    *handle = nullptr;
    // An ended thread is reaped at once; one still running is let go and frees the record
    // itself when it returns.
    if (Ref(record->done).load(std::memory_order_acquire))
        pthread_join(record->thread, nullptr);
    else
        pthread_detach(record->thread);
    ReleaseRecord(record);
}

int Thread_Wait(ThreadHandle handle, int limitMs) noexcept {
    // A null handle counts as a finished thread.
    if (!handle) return 1;
    CORE_CHECK_CLASS(handle, kThreadTag);
    auto done = Ref(handle->done);
    if (done.load(std::memory_order_acquire)) return 1;
    // A limit of zero or below only polls.
    if (limitMs <= 0) return 0;
    const bool forever = limitMs == THREAD_WAIT_FOREVER;
    int left = limitMs;
    for (;;) {
        // Waits in slices of at most 100 ms and pumps between them; with a limit, the last slice
        // is the remainder. Example: 250 ms gives slices of 100, 100 and 50, then returns 0.
        const int step = forever || left > 100 ? 100 : left;
        const timespec deadline = DeadlineAfter(step);
        for (;;) {
            // Expects 0; once done is 1 the call returns at once, and the load below then sees it.
            // The slice deadline is fixed, so early wakes do not extend it.
            int result = FutexWait(&handle->done, 0, &deadline);
            if (done.load(std::memory_order_acquire)) return 1;
            if (result == ETIMEDOUT) break;
            if (result != 0 && result != EAGAIN && result != EINTR) {
                Debug_Print("Unknown thread wait return [%d : %.8X]\n", result, result);
                return 0;
            }
        }
        Pump();
        if (!forever) {
            left -= step;
            if (left <= 0) return 0;
        }
    }
}

void Thread_Sleep(int ms) noexcept {
    if (ms <= 0) return;
    // Rounds up to whole 250 ms steps, pumping after each. Example: 1 ms sleeps 250 ms, and 300 ms
    // sleeps 500 ms.
    const int steps = (ms - 1) / 250 + 1;
    for (int i = 0; i < steps; ++i) {
        SleepUntil(DeadlineAfter(250));
        Pump();
    }
}

void Thread_SleepPlain(int ms) noexcept {
    // Sleeps the exact time and never pumps.
    if (ms > 0) SleepUntil(DeadlineAfter(ms));
}

void Thread_Yield() noexcept {
    sched_yield();
}

void Thread_SetPumpHook(ThreadPumpHook hook) noexcept {
    // The thread is stored before the hook's release store, so a Pump that sees the hook also sees
    // this thread.
    gPumpThread.store(pthread_self(), std::memory_order_relaxed);
    gPumpHook.store(hook, std::memory_order_release);
}
