// Labels: tsan

#include "kit/shared_jobs.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/async/thread_pool.h"

namespace dl {
namespace {

// Checks that jobs numbered from zero and shared between a calling thread and pool workers each
// run exactly once, however many helpers are asked for. The tests go from the single call
// run_shared_jobs, through a SharedJobs object driven step by step with offer, finish and stop, to
// JobSpread, which caps the number of threads. Job bodies that may run on several threads count
// into atomics or take a lock, and the counts are read only after the call that ran those jobs has
// returned.
TEST(SharedJobs, EveryJobRunsOnceWithOrWithoutHelpers) {
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    for (std::size_t helpers : {0, 1, 3, 8}) {
        for (std::size_t jobs : {0, 1, 2, 1000}) {
            std::vector<std::atomic<int>> runs(jobs);
            run_shared_jobs((*pool).get(), helpers, jobs, [&](std::size_t job) { ++runs[job]; });
            for (std::size_t job = 0; job < jobs; ++job) {
                ASSERT_EQ(runs[job].load(), 1) << "helpers " << helpers << " jobs " << jobs << " job " << job;
            }
        }
    }
}

TEST(SharedJobs, OwnerOnTheOnlyWorkerDoesNotWaitForHelpers) {
    // The helper is queued behind the owner's own task: the owner runs every job and
    // returns; the helper starts afterwards and finds nothing.
    auto pool = ThreadPool::create(1);
    ASSERT_TRUE(pool.ok());
    ThreadPool* workers = (*pool).get();
    auto owner = [](ThreadPool* workers) -> Task<int> {
        std::atomic<int> runs{0};
        // This coroutine occupies the pool's one worker, so a call that waited for its helper to
        // start would never return.
        run_shared_jobs(workers, 1, 50, [&](std::size_t) { ++runs; });
        co_return runs.load();
    };
    EXPECT_EQ(workers->spawn(owner(workers)).wait(), 50);
}

TEST(SharedJobs, FinishingPartOfTheOfferedJobs) {
    auto pool = ThreadPool::create(3);
    ASSERT_TRUE(pool.ok());
    std::vector<std::atomic<int>> runs(30);
    auto jobs = SharedJobs::create((*pool).get(), 2, [&](std::size_t job) { ++runs[job]; });
    jobs->offer(10);
    jobs->finish(4);
    // Only jobs 0 to 3 are checked here: 4 to 9 are on offer too, and helpers may or may not have
    // taken them yet.
    for (std::size_t job = 0; job < 4; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
    // The argument is a new total, not an addition: 10 + 30 would hand out jobs up to 39, past the
    // end of runs.
    jobs->offer(30);
    jobs->finish(30);
    for (std::size_t job = 0; job < 30; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
}

TEST(SharedJobs, StoppedJobsAreNotTaken) {
    std::vector<std::size_t> ran;
    // Declared before the callback so that the callback can capture it by reference; it is
    // assigned before any job is offered.
    std::shared_ptr<SharedJobs> jobs;
    jobs = SharedJobs::create(nullptr, 0, [&](std::size_t job) {
        ran.push_back(job);
        if (job == 3) jobs->stop();
    });
    jobs->offer(10);
    jobs->finish(10);
    // Job 3 records itself before it stops the rest, and finish(10) still returns although jobs 4
    // to 9 never run.
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(JobSpread, RunsEveryJobOnceOnAtMostItsThreads) {
    // Without a pool, with one thread at most and on a pool's only worker, the caller runs
    // every job; otherwise at most `most_threads` threads share them, the caller's included.
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    struct Case {
        ThreadPool* pool;
        std::size_t most_threads;
    };
    for (const Case& c : {Case{nullptr, 8}, Case{(*pool).get(), 1}, Case{(*pool).get(), 2}, Case{(*pool).get(), 8}}) {
        std::vector<std::atomic<int>> runs(500);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        JobSpread(c.pool, c.most_threads).run(runs.size(), [&](std::size_t job) {
            ++runs[job];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t job = 0; job < runs.size(); ++job) ASSERT_EQ(runs[job].load(), 1) << job;
        // With a limit of 8 the bound is 5, the four workers and the caller. It is only an upper
        // bound, as scheduling may leave some threads without a job.
        EXPECT_LE(threads.size(), c.pool ? std::min<std::size_t>(c.most_threads, 5) : 1);
    }
    auto only = ThreadPool::create(1);
    ASSERT_TRUE(only.ok());
    auto owner = [](ThreadPool* workers) -> Task<bool> {
        const std::thread::id caller = std::this_thread::get_id();
        bool all_on_caller = true;
        JobSpread(workers, 8).run(50, [&](std::size_t) { all_on_caller &= std::this_thread::get_id() == caller; });
        co_return all_on_caller;
    };
    EXPECT_TRUE((*only)->spawn(owner((*only).get())).wait());
}

}  // namespace
}  // namespace dl
