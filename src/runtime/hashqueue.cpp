// Two threads in a row: one hashes the queued buffers in the order they came, the other runs
// the follow-up steps in the same order, so that hashing one buffer and writing the one before
// overlap.
#include "runtime/hashqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

extern const char HashQueueClass[] = "RUNTIME\\hashqueue";
static const char* const kCoreSource = HashQueueClass;

struct HashQueue {
    ClassHandle classHandle;
    std::mutex lock;
    std::condition_variable work;   // a job was queued, or the worker is to stop
    std::condition_variable done;   // a job finished
    std::condition_variable later;  // a digest is in and its follow-up waits
    std::deque<HashJob*> jobs;      // to hash
    std::deque<HashJob*> follow;    // hashed, their follow-up step to run
    std::thread worker;
    std::thread follower;
    bool started = false;
    bool running = false;           // both threads started; without them the caller does the jobs
    bool stop = false;
    bool hashed = false;            // the hashing thread has ended
};

namespace {

void Run(HashJob* job) {
    Sha1_Compute(job->bytes, static_cast<size_t>(job->length), job->digest);
    if (job->after) job->after(job);
}

void Worker(HashQueue* q) {
    std::unique_lock<std::mutex> guard(q->lock);
    for (;;) {
        q->work.wait(guard, [q] { return q->stop || !q->jobs.empty(); });
        if (q->jobs.empty()) break;   // stopping, and nothing left
        HashJob* job = q->jobs.front();
        q->jobs.pop_front();
        guard.unlock();
        Sha1_Compute(job->bytes, static_cast<size_t>(job->length), job->digest);
        guard.lock();
        if (job->after) {
            q->follow.push_back(job);
            q->later.notify_one();
        } else {
            job->state.store(HASHJOB_DONE, std::memory_order_release);
            q->done.notify_all();
        }
    }
    q->hashed = true;
    q->later.notify_one();
}

void Follower(HashQueue* q) {
    std::unique_lock<std::mutex> guard(q->lock);
    for (;;) {
        q->later.wait(guard, [q] { return q->hashed || !q->follow.empty(); });
        if (q->follow.empty()) return;   // the hashing thread has ended, and nothing left
        HashJob* job = q->follow.front();
        q->follow.pop_front();
        guard.unlock();
        job->after(job);
        guard.lock();
        job->state.store(HASHJOB_DONE, std::memory_order_release);
        q->done.notify_all();
    }
}

}  // namespace

int HashQueue_Create(HashQueue** queue) noexcept {
    CORE_CHECK_POINTER(queue);
    HashQueue* q = new (std::nothrow) HashQueue;
    if (!q) {
        *queue = nullptr;
        return 0;
    }
    q->classHandle = HashQueueClass;
    *queue = q;
    return 1;
}

void HashQueue_Delete(HashQueue** queue) noexcept {
    CORE_CHECK_POINTER(queue);
    HashQueue* q = *queue;
    if (!q) return;
    CORE_CHECK_CLASS(q, HashQueueClass);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->stop = true;
    }
    q->work.notify_one();
    if (q->running) {
        q->worker.join();
        q->follower.join();
    }
    q->classHandle = nullptr;
    delete q;
    *queue = nullptr;
}

void HashQueue_Submit(HashQueue* queue, HashJob* job, const void* bytes, int length, HashJobAfter after,
                      void* user) noexcept {
    CORE_CHECK_CLASS(queue, HashQueueClass);
    CORE_CHECK_POINTER(job);
    CORE_ASSERT(length >= 0 && (bytes || length == 0), "Bad hash job (%d bytes)\n", length);
    CORE_ASSERT(job->state.load() != HASHJOB_QUEUED, "Hash job submitted twice\n");
    job->bytes = bytes;
    job->length = length;
    job->after = after;
    job->user = user;
    // Only the submitting thread reads these flags.
    if (!queue->started) {
        queue->started = true;
        try {
            queue->follower = std::thread(Follower, queue);
            try {
                queue->worker = std::thread(Worker, queue);
                queue->running = true;
            } catch (...) {
                {
                    std::lock_guard<std::mutex> guard(queue->lock);
                    queue->hashed = true;   // the follower ends at once
                }
                queue->later.notify_one();
                queue->follower.join();
            }
        } catch (...) {
            // No threads: the caller does the jobs.
        }
    }
    if (!queue->running) {
        Run(job);
        job->state.store(HASHJOB_DONE, std::memory_order_release);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        job->state.store(HASHJOB_QUEUED, std::memory_order_relaxed);
        queue->jobs.push_back(job);
    }
    queue->work.notify_one();
}

void HashQueue_Wait(HashQueue* queue, HashJob* job) noexcept {
    CORE_CHECK_CLASS(queue, HashQueueClass);
    CORE_CHECK_POINTER(job);
    if (job->state.load(std::memory_order_acquire) != HASHJOB_QUEUED) return;
    std::unique_lock<std::mutex> guard(queue->lock);
    queue->done.wait(guard, [job] { return job->state.load(std::memory_order_acquire) != HASHJOB_QUEUED; });
}
