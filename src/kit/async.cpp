#include "kit/async.h"

#include <map>
#include <system_error>

#include <unistd.h>

namespace dl {

namespace {
thread_local Executor* t_current_executor = nullptr;
thread_local const detail::PoolCore* t_worker_of = nullptr;
}  // namespace

Executor* current_executor() noexcept { return t_current_executor; }
bool in_any_worker() noexcept { return t_worker_of != nullptr; }

namespace detail {

ExecutorScope::ExecutorScope(Executor* ex) : previous(t_current_executor) { t_current_executor = ex; }
ExecutorScope::~ExecutorScope() { t_current_executor = previous; }

// The queue and workers of one pool. Cores are never freed: a coroutine suspended on a
// pool that has since been dropped may still be posted to it (the post is then ignored),
// so the core must outlive every pointer to it. They are small and kept reachable.
class PoolCore final : public Executor {
public:
    void post(std::coroutine_handle<> h) override {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            queue.push_back(h);
        }
        cv.notify_one();
    }

    void run_worker() {
        t_worker_of = this;
        t_current_executor = this;
        for (;;) {
            std::coroutine_handle<> h;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) break;
                h = queue.front();
                queue.pop_front();
            }
            try {
                h.resume();
            } catch (...) {
                // Tasks capture their own exceptions; nothing may escape a worker.
            }
        }
        t_worker_of = nullptr;
        t_current_executor = nullptr;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::coroutine_handle<>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

namespace {
std::mutex g_cores_mutex;
std::vector<PoolCore*>& all_cores() {
    static auto* cores = new std::vector<PoolCore*>();
    return *cores;
}
}  // namespace

}  // namespace detail

Result<std::shared_ptr<ThreadPool>> ThreadPool::create(std::size_t threads) {
    if (threads == 0) threads = 1;
    auto* core = new detail::PoolCore();
    {
        std::lock_guard lock(detail::g_cores_mutex);
        detail::all_cores().push_back(core);
    }
    std::shared_ptr<ThreadPool> pool(new ThreadPool());
    pool->core_ = core;
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            core->threads.emplace_back([core] { core->run_worker(); });
        }
    } catch (const std::system_error& e) {
        // `pool`'s destructor stops and joins the threads already started.
        return Error::InternalUnexpected(e.what());
    }
    pool->size_ = threads;
    return pool;
}

ThreadPool::~ThreadPool() {
    auto* core = core_;
    {
        std::lock_guard lock(core->mutex);
        core->stopping = true;
        core->queue.clear();
    }
    core->cv.notify_all();
    for (auto& t : core->threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            // The last holder was a task on this very worker: it exits after this returns.
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    core->threads.clear();
}

Executor* ThreadPool::executor() const noexcept { return core_; }
void ThreadPool::post(std::coroutine_handle<> h) { core_->post(h); }
bool ThreadPool::in_worker() const noexcept { return t_worker_of == core_; }

std::size_t logical_processor_count() noexcept {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// ---------------------------------------------------------------------------

void LocalLoop::post(std::coroutine_handle<> h) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(h);
    }
    cv_.notify_one();
}

void LocalLoop::run_until(const std::function<bool()>& done) {
    for (;;) {
        std::coroutine_handle<> h;
        {
            std::unique_lock lock(mutex_);
            // `done` is checked with the queue drained, and re-checked on every wake-up.
            while (queue_.empty()) {
                lock.unlock();
                if (done()) return;
                lock.lock();
                if (!queue_.empty()) break;
                cv_.wait_for(lock, std::chrono::milliseconds(50));
            }
            h = queue_.front();
            queue_.pop_front();
        }
        h.resume();
    }
}

// ---------------------------------------------------------------------------
// Timer thread.

namespace {

class TimerThread {
public:
    static TimerThread& instance() {
        static auto* t = new TimerThread();
        return *t;
    }
    void add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(at, std::move(fn));
        }
        cv_.notify_one();
    }

private:
    TimerThread() {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = entries_.begin();
            if (it->first > std::chrono::steady_clock::now()) {
                cv_.wait_until(lock, it->first);
                continue;
            }
            auto fn = std::move(it->second);
            entries_.erase(it);
            lock.unlock();
            try {
                fn();
            } catch (...) {
            }
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> entries_;
};

}  // namespace

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    Executor* ex = current_executor();
    TimerThread::instance().add(deadline, [h, ex] { resume_on(ex, h); });
}

void call_after(std::chrono::steady_clock::duration d, std::function<void()> fn) {
    TimerThread::instance().add(std::chrono::steady_clock::now() + d, std::move(fn));
}

}  // namespace dl
