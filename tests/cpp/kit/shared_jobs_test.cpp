// Labels: tsan

#include "kit/shared_jobs.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/async/thread_pool.h"

namespace dl {
namespace {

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
    for (std::size_t job = 0; job < 4; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
    jobs->offer(30);
    jobs->finish(30);
    for (std::size_t job = 0; job < 30; ++job) EXPECT_EQ(runs[job].load(), 1) << job;
}

TEST(SharedJobs, StoppedJobsAreNotTaken) {
    std::vector<std::size_t> ran;
    std::shared_ptr<SharedJobs> jobs;
    jobs = SharedJobs::create(nullptr, 0, [&](std::size_t job) {
        ran.push_back(job);
        if (job == 3) jobs->stop();
    });
    jobs->offer(10);
    jobs->finish(10);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace dl
