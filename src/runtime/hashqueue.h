// SHA-1 of whole buffers on worker threads, so that a thread receiving bytes at line speed
// does not also spend a core on hashing them (nor, through a job's follow-up step, on
// writing them).
//
// The caller owns each HashJob and its bytes. Between HashQueue_Submit and the moment the job
// reads done (HashJob_IsDone or HashQueue_Wait) neither may be touched or freed. Jobs are
// hashed one at a time in the order submitted by one thread, and their follow-up steps run in
// the same order on a second one (while the next job is hashed); both start at the first
// submit. A queue belongs to the thread that submits to it; only its threads share it.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/sha1.h"

struct HashQueue;
extern const char HashQueueClass[];

struct HashJob;
// Runs on the queue's second thread once the digest is in, before the job reads done.
typedef void (*HashJobAfter)(HashJob* job);

struct HashJob {
    const void* bytes;
    int length;
    HashJobAfter after;       // optional
    void* user;               // for the follow-up step
    uint8_t digest[SHA1_DIGEST_SIZE];
    std::atomic<int> state;   // HASHJOB_*
};

enum : int {
    HASHJOB_IDLE = 0,
    HASHJOB_QUEUED = 1,
    HASHJOB_DONE = 2,
};

int HashQueue_Create(HashQueue** queue) noexcept;
// Lets the jobs still queued finish, stops the threads, frees the queue and sets *queue to
// null; a null *queue is ignored.
void HashQueue_Delete(HashQueue** queue) noexcept;
// Queues the job. When the threads could not be started it is done at once, on the caller's
// thread.
void HashQueue_Submit(HashQueue* queue, HashJob* job, const void* bytes, int length, HashJobAfter after = nullptr,
                      void* user = nullptr) noexcept;
// Blocks until the job is done; a job not queued returns at once.
void HashQueue_Wait(HashQueue* queue, HashJob* job) noexcept;
// The job's digest (and its follow-up step) are done.
inline bool HashJob_IsDone(const HashJob* job) noexcept { return job->state.load(std::memory_order_acquire) == HASHJOB_DONE; }
