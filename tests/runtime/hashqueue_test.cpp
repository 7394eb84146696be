// The hashing threads: digests of many jobs, the follow-up step off the caller's thread before
// a job reads done, and a queue deleted with jobs still waiting.
#include "runtime/hashqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Fills a buffer with a pattern driven by both position and seed. Different jobs therefore hash
// different bytes, and a digest landing in the wrong job would fail to match.
std::vector<uint8_t> Bytes(size_t size, int seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + static_cast<size_t>(seed) * 7);
    return bytes;
}

// The follow-up step reaches this through the job's user pointer. The vector is sized before any
// submit, so these addresses stay fixed while jobs run.
struct Tagged {
    HashJob job;
    std::thread::id ranOn;
    bool digestWasIn = false;
};

// Records which thread ran the step and recomputes the digest of the job's bytes. That shows
// whether the digest was already stored when the step ran.
void Note(HashJob* job) {
    Tagged* t = static_cast<Tagged*>(job->user);
    t->ranOn = std::this_thread::get_id();
    uint8_t expected[SHA1_DIGEST_SIZE];
    Sha1_Compute(job->bytes, static_cast<size_t>(job->length), expected);
    t->digestWasIn = std::memcmp(expected, job->digest, SHA1_DIGEST_SIZE) == 0;
}

}  // namespace

TEST(HashQueue, DigestsAndFollowUpsOffTheCallersThread) {
    HashQueue* queue = nullptr;
    ASSERT_EQ(HashQueue_Create(&queue), 1);
    constexpr int kJobs = 40;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<Tagged> jobs(kJobs);
    // Sizes step by 997 from 1000, so job 39 hashes 1000 + 39 * 997 = 39883 bytes.
    for (int i = 0; i < kJobs; ++i) buffers.push_back(Bytes(static_cast<size_t>(1000 + i * 997), i));
    for (int i = 0; i < kJobs; ++i) {
        HashQueue_Submit(queue, &jobs[static_cast<size_t>(i)].job, buffers[static_cast<size_t>(i)].data(),
                         static_cast<int>(buffers[static_cast<size_t>(i)].size()), Note, &jobs[static_cast<size_t>(i)]);
    }
    // Waiting for the last one: the earlier ones were done before it.
    HashQueue_Wait(queue, &jobs.back().job);
    for (int i = 0; i < kJobs; ++i) {
        const Tagged& t = jobs[static_cast<size_t>(i)];
        ASSERT_TRUE(HashJob_IsDone(&t.job)) << i;
        uint8_t expected[SHA1_DIGEST_SIZE];
        Sha1_Compute(buffers[static_cast<size_t>(i)].data(), buffers[static_cast<size_t>(i)].size(), expected);
        EXPECT_EQ(std::memcmp(expected, t.job.digest, SHA1_DIGEST_SIZE), 0) << i;
        EXPECT_TRUE(t.digestWasIn) << i;
        EXPECT_NE(t.ranOn, std::this_thread::get_id()) << i;
    }
    // A done job goes again, and waiting for it twice is harmless.
    HashQueue_Submit(queue, &jobs[0].job, buffers[1].data(), static_cast<int>(buffers[1].size()));
    HashQueue_Wait(queue, &jobs[0].job);
    HashQueue_Wait(queue, &jobs[0].job);
    uint8_t expected[SHA1_DIGEST_SIZE];
    Sha1_Compute(buffers[1].data(), buffers[1].size(), expected);
    EXPECT_EQ(std::memcmp(expected, jobs[0].job.digest, SHA1_DIGEST_SIZE), 0);
    HashQueue_Delete(&queue);
    // Delete also sets the caller's pointer to null.
    EXPECT_EQ(queue, nullptr);
}

TEST(HashQueue, DeleteFinishesWhatIsQueued) {
    HashQueue* queue = nullptr;
    ASSERT_EQ(HashQueue_Create(&queue), 1);
    // Eight jobs share one buffer of 4 << 20 = 4194304 bytes. Delete follows straight after
    // submitting, and every job must still end done with its follow-up run.
    const std::vector<uint8_t> bytes = Bytes(4 << 20, 3);
    std::vector<Tagged> jobs(8);
    for (Tagged& t : jobs) HashQueue_Submit(queue, &t.job, bytes.data(), static_cast<int>(bytes.size()), Note, &t);
    HashQueue_Delete(&queue);
    for (const Tagged& t : jobs) {
        EXPECT_TRUE(HashJob_IsDone(&t.job));
        EXPECT_TRUE(t.digestWasIn);
    }
    HashQueue* unused = nullptr;
    ASSERT_EQ(HashQueue_Create(&unused), 1);
    HashQueue_Delete(&unused);   // never started a worker
}
