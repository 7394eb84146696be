// Locks, events and clocks against the standard and pthread primitives, measured in the
// same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "ratio.h"
#include "runtime/thread.h"

// Passed with __LINE__ to each Event_Wait as the name and line of the waiting site.
static const char* const kCoreSource = "thread_bench";

namespace {

// --- Uncontended pairs --------------------------------------------------------------------

void BM_MutexPair(benchmark::State& state) {
    // The Mutex is created and deleted through the address of its pointer; one uncontended lock
    // and unlock pair is timed per iteration.
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    for (auto _ : state) {
        MUTEX_LOCK(mutex);
        MUTEX_UNLOCK(mutex);
    }
    Mutex_Delete(&mutex);
}
BENCHMARK(BM_MutexPair);

void BM_StdMutexPair(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexPair);

void BM_PthreadMutexPair(benchmark::State& state) {
    // The static initializer needs no init call, so only the lock pair is timed.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PthreadMutexPair);

// --- Two threads on one lock --------------------------------------------------------------

Mutex* gShared = nullptr;
std::mutex gStdShared;
pthread_mutex_t gPthreadShared = PTHREAD_MUTEX_INITIALIZER;
// Shared by all three contended benchmarks and written only under their lock, so each critical
// section does a real write.
long gCounter = 0;

void BM_MutexContended(benchmark::State& state) {
    // Only thread 0 creates and deletes the shared Mutex, so one exists for both threads.
    if (state.thread_index() == 0) Mutex_Create(&gShared);
    // Google Benchmark starts the threads together after this point for each thread.
    for (auto _ : state) {
        MUTEX_LOCK(gShared);
        ++gCounter;
        MUTEX_UNLOCK(gShared);
    }
    // The threads also meet when their loops end, so the other thread has stopped locking before
    // thread 0 deletes the Mutex.
    if (state.thread_index() == 0) Mutex_Delete(&gShared);
}

void BM_StdMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(gStdShared);
        ++gCounter;
    }
}

void BM_PthreadMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&gPthreadShared);
        ++gCounter;
        pthread_mutex_unlock(&gPthreadShared);
    }
}

// --- Ping-pong: one round trip per iteration ----------------------------------------------

// The Mutex as a binary semaphore that the other thread releases.
void BM_MutexPingPong(benchmark::State& state) {
    Mutex *ping = nullptr, *pong = nullptr;
    Mutex_Create(&ping);
    Mutex_Create(&pong);
    // Both start locked: the main thread unlocks ping to let the partner through, then blocks on
    // pong until the partner unlocks it, one round trip per iteration.
    MUTEX_LOCK(ping);
    MUTEX_LOCK(pong);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            MUTEX_LOCK(ping);
            // stop is read only after ping is taken, so the extra unlock after the loop wakes the
            // partner just to leave.
            if (stop.load()) break;
            MUTEX_UNLOCK(pong);
        }
    });
    for (auto _ : state) {
        MUTEX_UNLOCK(ping);
        MUTEX_LOCK(pong);
    }
    stop = true;
    MUTEX_UNLOCK(ping);
    partner.join();
    // The partner exits still holding ping, and the main thread holds pong from its last
    // iteration, or from the start if none ran, so both are unlocked before deletion.
    MUTEX_UNLOCK(ping);
    MUTEX_UNLOCK(pong);
    Mutex_Delete(&ping);
    Mutex_Delete(&pong);
}

void BM_BinarySemaphorePingPong(benchmark::State& state) {
    // Both start at zero, so each acquire waits for the other thread's release.
    std::binary_semaphore ping(0), pong(0);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.acquire();
            if (stop.load()) break;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    stop = true;
    ping.release();
    partner.join();
}

void BM_EventPingPong(benchmark::State& state) {
    Event *ping = nullptr, *pong = nullptr;
    Event_Create(&ping);
    Event_Create(&pong);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        int signalled = 0;
        for (;;) {
            Event_Wait(ping, &signalled, EVENT_FOREVER, kCoreSource, __LINE__);
            // The partner clears ping before answering, so its next wait blocks until the main
            // thread sets ping again.
            Event_Set(ping, 0);
            if (stop.load()) break;
            Event_Set(pong, 1);
        }
    });
    int signalled = 0;
    for (auto _ : state) {
        Event_Set(ping, 1);
        Event_Wait(pong, &signalled, EVENT_FOREVER, kCoreSource, __LINE__);
        // Cleared after each wait for the same reason, so the next iteration waits for a fresh
        // answer.
        Event_Set(pong, 0);
    }
    stop = true;
    Event_Set(ping, 1);
    partner.join();
    Event_Delete(&ping);
    Event_Delete(&pong);
}

void BM_CondvarPingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 0: main, 1: partner
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            // The predicate is rechecked on every wakeup, so a wakeup without a change of turn
            // goes back to waiting; the lock is held except while waiting.
            changed.wait(hold, [&] { return turn == 1 || stop; });
            if (stop) break;
            turn = 0;
            changed.notify_one();
        }
    });
    for (auto _ : state) {
        // The turn is changed under the lock, so the partner cannot miss it between its check and
        // its wait.
        std::unique_lock<std::mutex> hold(mutex);
        turn = 1;
        changed.notify_one();
        changed.wait(hold, [&] { return turn == 0; });
    }
    {
        // stop is set under the lock for the same reason, before the final notify.
        std::lock_guard<std::mutex> hold(mutex);
        stop = true;
    }
    changed.notify_one();
    partner.join();
}

// --- Clocks -------------------------------------------------------------------------------

void BM_ClockSeconds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Clock_Seconds());
}
BENCHMARK(BM_ClockSeconds);

void BM_ClockPrecise(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Clock_Precise());
}
BENCHMARK(BM_ClockPrecise);

void BM_ClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        timespec t;
        // The monotonic clock is the anchor for both Clock functions.
        clock_gettime(CLOCK_MONOTONIC, &t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ClockGettime);

}  // namespace

// Wall time for every benchmark that blocks, since CPU time leaves out the time a thread spends
// waiting, which is what these measure.
BENCHMARK(BM_MutexContended)->Threads(2)->UseRealTime();
BENCHMARK(BM_StdMutexContended)->Threads(2)->UseRealTime();
BENCHMARK(BM_PthreadMutexContended)->Threads(2)->UseRealTime();
BENCHMARK(BM_MutexPingPong)->UseRealTime();
BENCHMARK(BM_BinarySemaphorePingPong)->UseRealTime();
BENCHMARK(BM_EventPingPong)->UseRealTime();
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

int main(int argc, char** argv) {
    // glibc drops the lock prefix of its mutexes while a process has a single thread; the
    // application never runs that way, so a parked thread keeps the anchors honest.
    std::binary_semaphore parked(0);
    // The idle thread blocks on parked for the whole run and is released and joined only after
    // benchratio::Run returns.
    std::thread idle([&] { parked.acquire(); });
    // Compared on real time to match the blocking benchmarks; the 2.0 is the goal for the first
    // ratio, and the other rows set none.
    const int code = benchratio::Run(
        argc, argv,
        {benchratio::Measure::kRealTime,
         {
             {"Mutex pair / std::mutex pair", "BM_MutexPair", "BM_StdMutexPair", 2.0},
             {"Mutex pair / pthread_mutex pair", "BM_MutexPair", "BM_PthreadMutexPair"},
             {"Mutex 2 threads / std::mutex 2 threads", "BM_MutexContended", "BM_StdMutexContended"},
             {"Mutex 2 threads / pthread_mutex 2 threads", "BM_MutexContended", "BM_PthreadMutexContended"},
             {"Mutex ping-pong / std::binary_semaphore", "BM_MutexPingPong", "BM_BinarySemaphorePingPong"},
             {"Event ping-pong / condvar ping-pong", "BM_EventPingPong", "BM_CondvarPingPong"},
             {"Clock_Seconds / clock_gettime", "BM_ClockSeconds", "BM_ClockGettime"},
             {"Clock_Precise / clock_gettime", "BM_ClockPrecise", "BM_ClockGettime"},
         }});
    parked.release();
    idle.join();
    return code;
}
