// Mutex, event and thread behaviour, including the mended Thread_Wait limits.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core.h"
#include "runtime/memory.h"
#include "runtime/thread.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time is returned in fractional milliseconds, so the timing checks below can compare
// against bounds such as limit - 1.0. That one-millisecond slack absorbs clock rounding.
double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True once the thread sleeps in a futex call on a word inside the object, read from /proc;
// tests that need a thread to be truly waiting use this instead of a guessed sleep.
bool BlockedOn(pid_t tid, const void* object) {
    // The per-task syscall file starts with the number of the syscall the task sits in, then its
    // arguments in hexadecimal. For futex, the first argument is the address of the futex word. A
    // running task makes the number read fail, so the function answers false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) return false;
    const uintptr_t word = std::stoull(first, nullptr, 16);
    const uintptr_t base = reinterpret_cast<uintptr_t>(object);
    // A word within 64 bytes of the object's start counts as belonging to it. This is how a futex
    // sleep is tied to a particular mutex or event.
    return word >= base && word < base + 64;
}

// First spins until Job::Run has published the kernel thread id, then polls /proc every
// millisecond. There is no time limit here: a thread that never blocks on the object keeps the
// caller waiting.
void WaitUntilBlocked(const std::atomic<pid_t>& tid, const void* object) {
    while (tid.load() == 0) std::this_thread::yield();
    while (!BlockedOn(tid.load(), object)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs fn on a Thread_Create thread.
struct Job {
    // The body the thread runs. It is called after tid is stored.
    std::function<void()> fn;
    // Zero means Run has not started yet. WaitUntilBlocked relies on that to know when /proc can
    // be read.
    std::atomic<pid_t> tid{0};
    static void Run(void* argument) {
        Job* job = static_cast<Job*>(argument);
        // The kernel id is stored before fn runs, so the test thread can find the task in /proc
        // before it blocks.
        job->tid = static_cast<pid_t>(syscall(SYS_gettid));
        job->fn();
    }
};

// The job must outlive the thread because Run receives its address. If creation fails, the failure
// is recorded without stopping the test, and a null handle is returned.
ThreadHandle Start(Job* job) {
    ThreadHandle handle = nullptr;
    EXPECT_EQ(1, Thread_Create(&handle, job, &Job::Run));
    return handle;
}

// Waits for a thread with a watchdog; a hung thread fails the test instead of the run.
void Finish(ThreadHandle* handle) {
    // Any thread still running after 60 s is reported with this message. The handle is closed
    // either way.
    EXPECT_EQ(1, Thread_Wait(*handle, 60000)) << "thread did not end within 60 s";
    Thread_Close(handle);
}

// --- Mutex --------------------------------------------------------------------------------

TEST(MutexTest, KeepsCountsExactUnderContention) {
    // The same exact-count check runs with two threads and then with four.
    for (int threads : {2, 4}) {
        Mutex* mutex = nullptr;
        ASSERT_EQ(1, Mutex_Create(&mutex));
        constexpr int kRounds = 100000;
        long counter = 0;  // plain on purpose: only the mutex orders it
        std::vector<Job> jobs(threads);
        std::vector<ThreadHandle> handles;
        for (int i = 0; i < threads; ++i) {
            // Half the threads use a finite time-out, which takes the other wait path.
            const int timeout = i % 2 ? 30000 : MUTEX_INFINITE;
            // The lambda captures timeout by value; counter, mutex and kRounds are captured by
            // reference. A failed ASSERT inside the lambda only returns from the lambda, not from
            // the test.
            jobs[i].fn = [&, timeout] {
                for (int n = 0; n < kRounds; ++n) {
                    ASSERT_EQ(1, Mutex_Lock(mutex, timeout, "stress", n));
                    ++counter;
                    ASSERT_EQ(1, Mutex_Unlock(mutex, "stress", n));
                }
            };
            handles.push_back(Start(&jobs[i]));
        }
        for (ThreadHandle& h : handles) Finish(&h);
        // With 4 threads the count must be exactly 400000. Any increment lost to an unordered
        // access shows up as a smaller number.
        EXPECT_EQ(static_cast<long>(threads) * kRounds, counter) << threads << " threads";
        // Once every thread has ended, no waiter may still be registered on the mutex.
        EXPECT_EQ(0, Mutex_GetWaiters(mutex));
        Mutex_Delete(&mutex);
        // Mutex_Delete clears the caller's pointer.
        EXPECT_EQ(nullptr, mutex);
    }
}

// Mutex_Unlock is accepted from a thread that never locked the mutex. The waiter then acquires the
// mutex it released.
TEST(MutexTest, AnyThreadMayReleaseAndWakeAWaiter) {
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    ASSERT_EQ(1, Mutex_Lock(mutex, MUTEX_INFINITE, "main", 1));

    // A waiter blocks until a third thread, not the holder, releases the mutex.
    std::atomic<int> got{0};
    Job waiter;
    waiter.fn = [&] {
        got = Mutex_Lock(mutex, MUTEX_INFINITE, "waiter", 2);
        Mutex_Unlock(mutex, "waiter", 3);
    };
    ThreadHandle waiterHandle = Start(&waiter);
    // Counting waiters is only meaningful once the waiter really sleeps on the mutex. got still 0
    // shows that its Mutex_Lock has not returned.
    WaitUntilBlocked(waiter.tid, mutex);
    EXPECT_EQ(1, Mutex_GetWaiters(mutex));
    EXPECT_EQ(0, got.load());

    std::atomic<int> released{0};
    Job releaser;
    releaser.fn = [&] { released = Mutex_Unlock(mutex, "releaser", 4); };
    ThreadHandle releaserHandle = Start(&releaser);
    // The releaser is finished before the waiter is awaited, so the waiter can only end through
    // that release.
    Finish(&releaserHandle);
    Finish(&waiterHandle);
    EXPECT_EQ(1, released.load());
    EXPECT_EQ(1, got.load());
    EXPECT_EQ(0, Mutex_GetWaiters(mutex));
    Mutex_Delete(&mutex);
}

TEST(MutexTest, TimedLockGivesUpWithoutLeavingAWaiter) {
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    ASSERT_EQ(1, Mutex_Lock(mutex, 0, "main", 1));  // free: a zero time-out still takes it
    // The holder locking again is refused: locks do not nest, even on the same thread.
    EXPECT_EQ(0, Mutex_Lock(mutex, 0, "main", 2));
    const auto start = Clock::now();
    // A 60 ms attempt must take at least 59 ms. The one millisecond of slack covers clock
    // rounding.
    EXPECT_EQ(0, Mutex_Lock(mutex, 60, "main", 3));
    EXPECT_GE(MsSince(start), 59.0);
    // A waiter that timed out takes itself off the waiter count.
    EXPECT_EQ(0, Mutex_GetWaiters(mutex));
    EXPECT_EQ(1, Mutex_Unlock(mutex, "main", 4));
    EXPECT_EQ(1, Mutex_Lock(mutex, 0, "main", 5));
    EXPECT_EQ(1, Mutex_Unlock(mutex, "main", 6));
    Mutex_Delete(&mutex);
}

TEST(MutexTest, UnbalancedReleaseIsReportedAndRefused) {
    testsupport::DiagnosticCapture capture;
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    ASSERT_EQ(1, Mutex_Lock(mutex, MUTEX_INFINITE, "a.cpp", 10));
    ASSERT_EQ(1, Mutex_Unlock(mutex, "a.cpp", 11));
    // The second release is refused with 0. The diagnostic names the refused call site and the
    // site of the previous call.
    EXPECT_EQ(0, Mutex_Unlock(mutex, "b.cpp", 20));
    EXPECT_EQ("Unbalanced mutex release (0:1:1) from b.cpp/20 (previous a.cpp/10)\n", capture.text());

    // The refused release did not make the mutex count twice: it still admits one holder.
    EXPECT_EQ(1, Mutex_Lock(mutex, 0, "c.cpp", 30));
    EXPECT_EQ(0, Mutex_Lock(mutex, 0, "c.cpp", 31));
    EXPECT_EQ(1, Mutex_Unlock(mutex, "c.cpp", 32));
    Mutex_Delete(&mutex);
}

TEST(MutexDeathTest, DeleteWithAWaiterAborts) {
    // EXPECT_EXIT runs the block in a child process. Deleting while another thread waits must end
    // that process with exit code 1 and the quoted message, which reports one pending and one
    // active lock and the last call site x.cpp/7.
    EXPECT_EXIT(
        {
            Mutex* mutex = nullptr;
            Mutex_Create(&mutex);
            Mutex_Lock(mutex, MUTEX_INFINITE, "x.cpp", 7);
            Job waiter;
            waiter.fn = [&] { Mutex_Lock(mutex, MUTEX_INFINITE, "y.cpp", 8); };
            ThreadHandle handle = Start(&waiter);
            WaitUntilBlocked(waiter.tid, mutex);
            Mutex_Delete(&mutex);
            Thread_Close(&handle);
        },
        ::testing::ExitedWithCode(1),
        "Mutex closed while lock pending \\(1\\) and active \\(1\\) \\[last call at x.cpp/7\\]");
}

// A held mutex with no waiters may be deleted. Deleting again through the now-null pointer does
// nothing.
TEST(MutexTest, DeleteOfAHeldMutexWithoutWaitersIsAllowed) {
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    Mutex_Lock(mutex, MUTEX_INFINITE, "main", 1);
    Mutex_Delete(&mutex);
    EXPECT_EQ(nullptr, mutex);
    Mutex_Delete(&mutex);  // a null handle is nothing to delete
}

// --- Event --------------------------------------------------------------------------------

TEST(EventTest, SetWakesEveryWaiterAndStaysSet) {
    Event* event = nullptr;
    ASSERT_EQ(1, Event_Create(&event));
    constexpr int kWaiters = 3;
    std::vector<Job> jobs(kWaiters);
    std::vector<int> results(kWaiters, -1), signalled(kWaiters, -1);
    std::vector<ThreadHandle> handles;
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter writes only its own slot. The slots are read after Finish, which orders
        // those writes before the reads.
        jobs[i].fn = [&, i] { results[i] = Event_Wait(event, &signalled[i], EVENT_FOREVER, "w", i); };
        handles.push_back(Start(&jobs[i]));
    }
    // All three must be asleep on the event before it is set, so the test checks a real wake-up
    // rather than a pass through an already-set event.
    for (Job& job : jobs) WaitUntilBlocked(job.tid, event);
    // The second argument selects the state: 1 sets the event, 0 resets it, as the lines below
    // use.
    EXPECT_EQ(1, Event_Set(event, 1));
    for (ThreadHandle& h : handles) Finish(&h);
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(1, results[i]);
        EXPECT_EQ(1, signalled[i]);
    }
    // Manual reset: later waits pass until it is reset.
    int s = -1;
    // With a zero time-out, the call returns at once and reports the current state through s.
    EXPECT_EQ(1, Event_Wait(event, &s, 0, "main", 1));
    EXPECT_EQ(1, s);
    EXPECT_EQ(1, Event_Wait(event, &s, EVENT_FOREVER, "main", 2));
    EXPECT_EQ(1, s);
    EXPECT_EQ(1, Event_Set(event, 0));
    // After the reset, a zero time-out still returns 1. Only s tells whether the event was set, so
    // callers must read the flag, not the return value.
    EXPECT_EQ(1, Event_Wait(event, &s, 0, "main", 3));
    EXPECT_EQ(0, s);
    Event_Delete(&event);
    EXPECT_EQ(nullptr, event);
}

TEST(EventTest, TimeOutGivesOneWithNotSignalled) {
    Event* event = nullptr;
    Event_Create(&event);
    int s = -1;
    const auto start = Clock::now();
    // A time-out is not an error. The call returns 1 with s set to 0 after at least the 80 ms
    // asked for.
    EXPECT_EQ(1, Event_Wait(event, &s, 80, "main", 1));
    EXPECT_EQ(0, s);
    EXPECT_GE(MsSince(start), 79.0);
    Event_Delete(&event);
}

TEST(EventTest, SetAndResetWhileWaitingStillReleasesTheWaiter) {
    Event* event = nullptr;
    Event_Create(&event);
    int result = -1, signalled = -1;
    Job waiter;
    waiter.fn = [&] { result = Event_Wait(event, &signalled, 30000, "w", 1); };
    ThreadHandle handle = Start(&waiter);
    WaitUntilBlocked(waiter.tid, event);
    // The set is undone straight away. The waiter must still come back signalled, so a release is
    // not lost when the state flips back before the waiter runs.
    Event_Set(event, 1);
    Event_Set(event, 0);
    Finish(&handle);
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, signalled);
    Event_Delete(&event);
}

// --- Threads ------------------------------------------------------------------------------

std::atomic<int> gPumps{0};
// gPumps counts every hook call. gForeignPumps counts only the calls made on a thread other than
// the one that installed the hook.
std::atomic<int> gForeignPumps{0};
std::thread::id gPumpOwner;
void CountPump() {
    ++gPumps;
    if (std::this_thread::get_id() != gPumpOwner) ++gForeignPumps;
}

// Installs CountPump for one scope and resets the counters and owner. The destructor removes the
// hook, so later tests never call into it.
struct PumpInstalled {
    PumpInstalled() {
        gPumps = 0;
        gForeignPumps = 0;
        gPumpOwner = std::this_thread::get_id();
        Thread_SetPumpHook(&CountPump);
    }
    ~PumpInstalled() { Thread_SetPumpHook(nullptr); }
};

TEST(ThreadTest, WaitLimits) {
    PumpInstalled pump;
    // A null handle counts as an ended thread for any limit, including THREAD_WAIT_FOREVER.
    EXPECT_EQ(1, Thread_Wait(nullptr, 0));
    EXPECT_EQ(1, Thread_Wait(nullptr, THREAD_WAIT_FOREVER));

    Event* release = nullptr;
    Event_Create(&release);
    Job job;
    // The job stays inside Event_Wait until release is set, so it is running for every case in the
    // loop.
    job.fn = [&] {
        int s = 0;
        Event_Wait(release, &s, EVENT_FOREVER, "job", 1);
    };
    ThreadHandle handle = Start(&job);

    // A running thread is never reported as ended, whatever the limit.
    struct Case {
        int limit;
        int pumps;
    };
    // The cases expect 0, -1 and INT_MIN to return at once without calling the hook. Positive
    // limits pump: 100 ms once and 150 ms twice.
    for (Case c : {Case{0, 0}, Case{-1, 0}, Case{INT_MIN, 0}, Case{150, 2}, Case{100, 1}}) {
        gPumps = 0;
        const auto start = Clock::now();
        EXPECT_EQ(0, Thread_Wait(handle, c.limit)) << "limit " << c.limit;
        EXPECT_EQ(c.pumps, gPumps.load()) << "limit " << c.limit;
        // Only positive limits have a minimum duration to check. Non-positive ones are expected to
        // return without waiting.
        if (c.limit > 0) {
            EXPECT_GE(MsSince(start), c.limit - 1.0);
        }
    }

    Event_Set(release, 1);
    // Once the job has ended, a forever wait returns 1. Later waits with 0 or -1 also report the
    // thread as ended.
    EXPECT_EQ(1, Thread_Wait(handle, THREAD_WAIT_FOREVER));
    EXPECT_EQ(1, Thread_Wait(handle, 0));
    EXPECT_EQ(1, Thread_Wait(handle, -1));
    // Thread_Close clears the handle, and closing the null handle a second time does nothing.
    Thread_Close(&handle);
    EXPECT_EQ(nullptr, handle);
    Thread_Close(&handle);
    Event_Delete(&release);
}

TEST(ThreadTest, CloseAfterATimeOutLetsTheThreadFinish) {
    // The allocator's block count is taken before any event or thread exists. It is compared with
    // the count at the end to show that the detached thread's record was freed.
    MemoryStats before{};
    Memory_GetStats(&before);
    Event* release = nullptr;
    Event* finished = nullptr;
    Event_Create(&release);
    Event_Create(&finished);
    std::atomic<int> ran{0};
    Job job;
    job.fn = [&] {
        int s = 0;
        Event_Wait(release, &s, EVENT_FOREVER, "job", 1);
        ran = 1;
        Event_Set(finished, 1);
    };
    ThreadHandle handle = Start(&job);
    EXPECT_EQ(0, Thread_Wait(handle, 100));
    Thread_Close(&handle);  // detaches; must not end the process
    EXPECT_EQ(nullptr, handle);

    Event_Set(release, 1);
    int s = 0;
    // The handle is gone, so the finished event is the only way to know that the job body reached
    // its end.
    EXPECT_EQ(1, Event_Wait(finished, &s, 60000, "main", 1));
    EXPECT_EQ(1, s);
    EXPECT_EQ(1, ran.load());
    Event_Delete(&release);
    Event_Delete(&finished);

    // The thread frees its own record once it returns.
    MemoryStats after{};
    const auto start = Clock::now();
    // The record is freed after fn returns, which can be a little after finished is set. The loop
    // therefore polls for up to 60 s instead of checking once.
    do {
        Memory_GetStats(&after);
        if (after.blocks == before.blocks) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (MsSince(start) < 60000);
    EXPECT_EQ(before.blocks, after.blocks);
}

TEST(ThreadTest, SleepRoundsUpToStepsAndPumpsOnlyOnTheInstallingThread) {
    PumpInstalled pump;
    struct Case {
        int ms;
        int steps;
    };
    // The cases expect sleeps rounded up to 250 ms steps with one pump per step. For example, 251
    // ms gives two steps and must take at least 499 ms, while -5 and 0 ms give no step and no
    // pump.
    for (Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{250, 1}, Case{251, 2}}) {
        gPumps = 0;
        const auto start = Clock::now();
        Thread_Sleep(c.ms);
        EXPECT_EQ(c.steps, gPumps.load()) << c.ms << " ms";
        EXPECT_GE(MsSince(start), c.steps * 250 - 1.0) << c.ms << " ms";
    }

    // Another thread's waits and sleeps leave the hook alone.
    Job job;
    // Everything in this job runs off the installing thread: a sleep, a timed Thread_Wait and
    // Finish. Any hook call made there counts as foreign.
    job.fn = [] {
        Thread_Sleep(1);
        Event* never = nullptr;
        Event_Create(&never);
        Job inner;
        inner.fn = [&] {
            int s = 0;
            Event_Wait(never, &s, 300, "inner", 1);
        };
        ThreadHandle h = Start(&inner);
        // Returns after 150 ms while the inner thread still waits out its 300 ms time-out. Finish
        // then waits for it to end.
        Thread_Wait(h, 150);
        Finish(&h);
        Event_Delete(&never);
    };
    ThreadHandle handle = Start(&job);
    Finish(&handle);
    EXPECT_EQ(0, gForeignPumps.load());
}

}  // namespace
