// The fixed worker pool, spawning tasks on it, and the kit's background threads.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "kit/async/executor.h"
#include "kit/async/task.h"
#include "kit/result.h"

namespace dl {

class ThreadPool final {
public:
    // The stack of each worker (and of the timer thread), instead of the process's default
    // (8 MiB here, from the stack limit): what a task runs is shallow, since coroutines
    // hand over through the pool once kDeepStack deep, the shader compiler runs on a thread
    // of its own stack and every walk over graphs and recipes is a loop; the Python tests'
    // heaviest renders, decodes and shaders touched at most 68 KiB of a worker's stack.
    // Each stack is reserved address space, so a Context of 8 workers takes 48 MiB less.
    static constexpr std::size_t kStackBytes = std::size_t{2} << 20;

    // `threads` workers (at least 1). Fails with InternalUnexpected when threads cannot start.
    static Result<std::shared_ptr<ThreadPool>> create(std::size_t threads);
    // Stops the workers once their current work item returns; queued work is dropped.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    Executor* executor() const noexcept;
    void post(std::coroutine_handle<> h);
    std::size_t size() const noexcept { return size_; }
    // True when the calling thread is one of this pool's workers.
    bool in_worker() const noexcept;

    // Awaitable that moves the awaiting coroutine onto the pool.
    auto schedule() noexcept {
        struct Awaiter {
            ThreadPool* pool;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) const { pool->post(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

    template <class T>
    class JoinHandle;
    // Start `task` on the pool. The returned handle may be awaited, waited for from a
    // non-worker thread, or dropped (the task then runs detached).
    template <class T>
    JoinHandle<T> spawn(Task<T> task);
    // Start `task` on the pool with nothing to wait for it: cheaper than `spawn` (no
    // completion record). An exception the task lets out is dropped.
    void spawn_detached(Task<void> task);

private:
    ThreadPool() = default;
    detail::PoolCore* core_ = nullptr;
    std::size_t size_ = 0;
};

// Changes in the child process of every fork(), so that state made before a fork (a
// worker pool whose threads exist only in the parent) can refuse use in the child.
std::uint64_t process_generation() noexcept;

// Starts `body` on a new thread that blocks the asynchronous signals (SIGINT, SIGTERM and
// the like), so that they reach the application's own threads. Every thread the kit and
// its users start for background work (workers, timers, I/O) is made this way. Throws
// std::system_error when the thread cannot start.
std::thread start_background_thread(std::function<void()> body);

// Blocks the asynchronous signals on the calling thread while it lives, so that threads
// started meanwhile (also by libraries) inherit the mask; restores the previous mask.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept;
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    alignas(8) unsigned char previous_[128];  // the saved sigset_t
};

// Number of logical processors configured, at least 1.
std::size_t logical_processor_count() noexcept;
// Number of processors this process may run on (its affinity), at least 1.
std::size_t usable_processor_count() noexcept;

// ---------------------------------------------------------------------------
// JoinHandle

template <class T>
class ThreadPool::JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::Completion<T>> c) : c_(std::move(c)) {}

    bool await_ready() const noexcept {
        std::lock_guard lock(c_->mutex);
        return c_->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(c_->mutex);
        if (c_->done) return false;
        c_->waiter = h;
        c_->waiter_executor = current_executor();
        return true;
    }
    T await_resume() { return take(); }

    // Blocking wait, for threads that are not pool workers.
    T wait() {
        std::unique_lock lock(c_->mutex);
        c_->cv.wait(lock, [&] { return c_->done; });
        lock.unlock();
        return take();
    }

private:
    T take() {
        if (c_->exception) std::rethrow_exception(c_->exception);
        return c_->slot.take();
    }
    std::shared_ptr<detail::Completion<T>> c_;
};

template <class T>
ThreadPool::JoinHandle<T> ThreadPool::spawn(Task<T> task) {
    auto c = std::make_shared<detail::Completion<T>>();
    detail::run_to_completion<T>(std::move(task), c, executor());
    return JoinHandle<T>(std::move(c));
}

namespace detail {
inline Detached run_detached(Task<void> task, Executor* start_on) {
    co_await PostTo{start_on};
    try {
        co_await std::move(task);
    } catch (...) {}
}
}  // namespace detail

inline void ThreadPool::spawn_detached(Task<void> task) { detail::run_detached(std::move(task), executor()); }

}  // namespace dl
