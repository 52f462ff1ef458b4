// Task<T>, a lazily started coroutine, and the detached drivers that run one to its
// end from code that is not a coroutine (block_on, ThreadPool::spawn).
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/async/executor.h"
#include "kit/error.h"
#include "kit/result.h"

namespace dl {

template <class T>
class Task;

// Task<T>: a lazily started coroutine. `co_await task` starts it and resumes the awaiter
// (by symmetric transfer, on the same thread) when it completes.

namespace detail {

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    Executor* continuation_executor = nullptr;
    std::exception_ptr exception;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
            auto& p = h.promise();
            auto c = p.continuation;
            if (!c) return std::noop_coroutine();
            // The task moved to another executor on the way: the awaiter continues where
            // it was, not on the thread that finished the task.
            if (p.continuation_executor && p.continuation_executor != current_executor()) {
                p.continuation_executor->post(c);
                return std::noop_coroutine();
            }
            return hand_over(c, p.continuation_executor);
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
        requires std::is_constructible_v<T, U&&>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
    }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool valid() const noexcept { return bool(h_); }
    // Whether the task has already run to its end: awaiting it will not suspend.
    bool done() const noexcept { return h_ && h_.done(); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() const noexcept { return !h || h.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                h.promise().continuation = awaiting;
                h.promise().continuation_executor = current_executor();
                return detail::hand_over(h, h.promise().continuation_executor);
            }
            T await_resume() { return h.promise().take(); }
        };
        return Awaiter{h_};
    }
    auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

    // Low-level access for drivers (block_on, spawn).
    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(h_, {}); }

private:
    std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}

template <class T>
Task<T> value_task(T value) {
    co_return value;
}

}  // namespace detail

// A task that has already run to its end with `value` (its `done()` is true), so that a
// caller can tell work done on the spot from work that may suspend.
template <class T>
Task<T> completed_task(T value) {
    auto h = detail::value_task<T>(std::move(value)).release();
    h.resume();
    return Task<T>(h);
}

namespace detail {

// A fire-and-forget coroutine used to drive a Task to completion from non-coroutine code.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
};

template <class T>
struct Slot {
    std::optional<T> value;
    void set(T&& v) { value.emplace(std::move(v)); }
    T take() { return std::move(*value); }
};
template <>
struct Slot<void> {
    bool value = false;
    void take() {}
};

// Shared completion state of a spawned or blocked-on task.
template <class T>
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Slot<T> slot;
    std::exception_ptr exception;
    std::coroutine_handle<> waiter;
    Executor* waiter_executor = nullptr;

    void finish() {
        std::coroutine_handle<> w;
        Executor* ex = nullptr;
        {
            std::lock_guard lock(mutex);
            done = true;
            w = std::exchange(waiter, {});
            ex = waiter_executor;
        }
        cv.notify_all();
        if (w) resume_on(ex, w);
    }
};

// Continues the awaiting coroutine on `ex` (the way a spawned task starts on its pool).
struct PostTo {
    Executor* ex;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { ex->post(h); }
    void await_resume() const noexcept {}
};

template <class T>
Detached run_to_completion(Task<T> task, std::shared_ptr<Completion<T>> c, Executor* start_on) {
    if (start_on) {
        co_await PostTo{start_on};
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            c->slot.set(co_await std::move(task));
        }
    } catch (...) {
        c->exception = std::current_exception();
    }
    c->finish();
}

}  // namespace detail

}  // namespace dl
