// One worker thread hashing queued buffers in the order they came.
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
    std::deque<HashJob*> jobs;
    std::thread worker;
    bool started = false;
    bool running = false;           // the worker started; without it the caller does the jobs
    bool stop = false;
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
        if (q->jobs.empty()) return;   // stopping, and nothing left
        HashJob* job = q->jobs.front();
        q->jobs.pop_front();
        guard.unlock();
        Run(job);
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
    if (q->running) q->worker.join();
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
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        if (!queue->started) {
            queue->started = true;
            try {
                queue->worker = std::thread(Worker, queue);
                queue->running = true;
            } catch (...) {
                // No thread: the caller does the jobs.
            }
        }
        if (queue->running) {
            job->state.store(HASHJOB_QUEUED, std::memory_order_relaxed);
            queue->jobs.push_back(job);
        }
    }
    if (!queue->running) {
        Run(job);
        job->state.store(HASHJOB_DONE, std::memory_order_release);
        return;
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
