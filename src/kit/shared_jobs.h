#pragma once
// Numbered jobs shared out between the thread that owns them and helper tasks on a
// worker pool.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace dl {

class ThreadPool;
template <class T>
class Task;

// Jobs 0, 1, 2, ... taken in order by the thread that offers them and by helper tasks on
// a pool. A helper takes jobs until none is left to take and returns, never waiting for
// anything, so that a pool of one worker (the owner's own) cannot hang; a helper that
// starts after the jobs were taken finds none and ends. The owner takes jobs too when it
// finishes them, and then waits only for the ones helpers are running.
class SharedJobs : public std::enable_shared_from_this<SharedJobs> {
public:
    // `work(job)` runs one job, on any of the threads and several at once; it must not
    // throw. Helpers run on `pool` (none: the owner runs every job), at most
    // `most_helpers` at work at once.
    static std::shared_ptr<SharedJobs> create(ThreadPool* pool, std::size_t most_helpers,
                                              std::function<void(std::size_t)> work);

    // Offers the jobs below `end` and starts helpers for those beyond one that the helpers
    // at work leave (a helper that cannot be started leaves its jobs to the others).
    void offer(std::size_t end);
    // Runs on the calling thread the offered jobs below `end` that nobody has taken, then
    // waits until every job below `end` being run elsewhere has returned.
    void finish(std::size_t end);
    // No job is taken any more; the ones being run go on.
    void stop();

private:
    SharedJobs(ThreadPool* pool, std::size_t most_helpers, std::function<void(std::size_t)> work);
    // Takes and runs jobs below `end` until none is left (or the jobs stop).
    void take_jobs(std::size_t end, bool helper);
    static Task<void> help(std::shared_ptr<SharedJobs> jobs);

    ThreadPool* pool_;
    std::size_t most_helpers_;
    std::function<void(std::size_t)> work_;

    std::mutex mutex_;
    std::condition_variable idle_;  // a job has returned while the owner waits
    std::size_t offered_ = 0;
    std::size_t next_ = 0;
    std::size_t running_ = 0;        // helpers started and not yet returned
    std::vector<std::size_t> busy_;  // the jobs being run
    bool owner_waits_ = false;
    bool stopped_ = false;
};

// Runs `work(job)` for every job below `jobs`, on the calling thread and on up to
// `helpers` helper tasks on `pool`; returns when every call has returned.
void run_shared_jobs(ThreadPool* pool, std::size_t helpers, std::size_t jobs,
                     const std::function<void(std::size_t)>& work);

// Runs of numbered jobs spread over a pool's workers and the calling thread, at most
// `most_threads` threads at once, the caller's included (without a pool, or with one whose
// only worker is the caller, the caller runs every job).
class JobSpread {
public:
    JobSpread(ThreadPool* pool, std::size_t most_threads);

    // Calls `work(job)` once for every job in [0, jobs), in any order and on any of the
    // threads; returns when every call has returned.
    template <class Work>
    void run(std::size_t jobs, Work&& work) const {
        run_shared_jobs(pool_, helpers_, jobs, std::ref(work));
    }

private:
    ThreadPool* pool_ = nullptr;
    std::size_t helpers_ = 0;
};

}  // namespace dl
