/*
 * Hands out job numbers from one counter under a mutex, so that the owner and the pool's helpers
 * take the next number in turn and run it unlocked. offer raises the limit and starts helpers,
 * take_jobs is the loop both sides run, and finish joins in and then waits for jobs still listed
 * in busy_. offer has to come before finish, which takes only jobs already offered.
 */
#include "kit/shared_jobs.h"

#include <algorithm>
#include <new>
#include <utility>

#include "kit/async/task.h"
#include "kit/async/thread_pool.h"

namespace dl {

SharedJobs::SharedJobs(ThreadPool* pool, std::size_t most_helpers, std::function<void(std::size_t)> work)
    : pool_(pool), most_helpers_(pool != nullptr ? most_helpers : 0), work_(std::move(work)) {
    busy_.reserve(most_helpers_ + 1);  // the helpers and the owner: taking a job allocates nothing
}

std::shared_ptr<SharedJobs> SharedJobs::create(ThreadPool* pool, std::size_t most_helpers,
                                               std::function<void(std::size_t)> work) {
    return std::shared_ptr<SharedJobs>(new SharedJobs(pool, most_helpers, std::move(work)));
}

void SharedJobs::offer(std::size_t end) {
    std::size_t helpers = 0;
    {
        std::lock_guard lock(mutex_);
        offered_ = std::max(offered_, end);
        if (stopped_) return;
        // next_ stays at or below offered_, so the subtraction cannot wrap. One job is left for
        // the owner: with 5 jobs left, most_helpers_ 8 and 1 helper running, 4 are wanted and 3
        // are started.
        const std::size_t left = offered_ - next_;
        const std::size_t wanted = std::min(most_helpers_, left > 0 ? left - 1 : 0);
        helpers = wanted > running_ ? wanted - running_ : 0;
        running_ += helpers;
    }
    for (std::size_t h = 0; h < helpers; ++h) {
        try {
            pool_->spawn_detached(help(shared_from_this()));
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            // Helper h and those after it did not start, so their share of the count goes back;
            // otherwise later offers would start too few.
            running_ -= helpers - h;
            return;
        }
    }
}

void SharedJobs::take_jobs(std::size_t end, bool helper) {
    std::unique_lock lock(mutex_);
    while (true) {
        // A helper takes every job offered; the owner only those it finishes.
        if (stopped_ || next_ >= (helper ? offered_ : std::min(end, offered_))) break;
        const std::size_t job = next_++;
        // Listed under the same lock that advanced next_, so finish cannot miss a job that is
        // taken but not yet running.
        busy_.push_back(job);
        lock.unlock();
        work_(job);
        lock.lock();
        busy_.erase(std::find(busy_.begin(), busy_.end(), job));
        if (owner_waits_) idle_.notify_all();
    }
    // Under the same lock as the last look for a job, so that jobs offered after it
    // start helpers anew.
    if (helper) --running_;
}

Task<void> SharedJobs::help(std::shared_ptr<SharedJobs> jobs) {
    // A helper ignores `end`, hence the 0. The shared pointer held by the task keeps the object
    // alive even after the owner has let go.
    jobs->take_jobs(0, true);
    co_return;
}

void SharedJobs::finish(std::size_t end) {
    take_jobs(end, false);
    std::unique_lock lock(mutex_);
    owner_waits_ = true;
    idle_.wait(lock, [&] { return std::none_of(busy_.begin(), busy_.end(), [&](std::size_t j) { return j < end; }); });
    owner_waits_ = false;
}

void SharedJobs::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

void run_shared_jobs(ThreadPool* pool, std::size_t helpers, std::size_t jobs,
                     const std::function<void(std::size_t)>& work) {
    if (pool == nullptr || helpers == 0 || jobs <= 1) {
        for (std::size_t job = 0; job < jobs; ++job) work(job);
        return;
    }
    const std::shared_ptr<SharedJobs> shared = SharedJobs::create(pool, helpers, work);
    shared->offer(jobs);
    shared->finish(jobs);
}

JobSpread::JobSpread(ThreadPool* pool, std::size_t most_threads) {
    if (pool == nullptr || most_threads <= 1) return;
    // A caller that is itself a worker takes up one of the pool's threads: with 4 workers and
    // most_threads 8, it gets 3 helpers, an outside caller 4.
    const std::size_t others = pool->in_worker() ? pool->size() - 1 : pool->size();
    helpers_ = std::min(others, most_threads - 1);
    if (helpers_ > 0) pool_ = pool;
}

}  // namespace dl
