// The async kit: a fixed thread pool running C++20 coroutines.
//
// Design rules:
// - Every suspension point remembers the executor it suspended on and resumes the
//   coroutine by posting it back to that executor. Pool workers resume pool work; the
//   caller's thread inside `block_on` resumes its own work. So a coroutine started by
//   `block_on` keeps running on the caller's thread, and node tasks stay on the pool.
// - No worker ever blocks waiting for another task: channels, one-shots, semaphores and
//   timers suspend the awaiting coroutine instead.
// - A coroutine may be resumed on another thread than the one it suspended on: it must
//   not hold references to thread-local state across a suspension.
// - No exception escapes a worker: `Task` captures exceptions and rethrows them in the
//   awaiter; the worker loop catches anything else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace dl {

// ---------------------------------------------------------------------------
// Executors

class Executor {
public:
    virtual ~Executor() = default;
    // Queue a coroutine to be resumed by this executor. Never blocks on other tasks.
    virtual void post(std::coroutine_handle<> h) = 0;
};

// The executor whose loop is running on this thread (a pool worker, or the loop of a
// `block_on`), or nullptr.
Executor* current_executor() noexcept;

// Resume `h` on `ex`, or inline when there is no executor.
inline void resume_on(Executor* ex, std::coroutine_handle<> h) {
    if (ex) {
        ex->post(h);
    } else {
        h.resume();
    }
}

namespace detail {
class PoolCore;

// Symmetric transfer hands one coroutine to the next without growing the stack only
// where the compiler makes it a tail call; builds that do not (sanitizer and debug
// builds) would add a few frames at every hand-over of a long stream or chain. So the
// loops that resume coroutines (pool workers, block_on) note where their stack starts,
// and a hand-over made deeper than kDeepStack bytes below that goes through the
// executor instead, which unwinds the stack back to the loop.
inline constexpr std::size_t kDeepStack = 256 * 1024;
inline thread_local const char* t_stack_base = nullptr;

// Frame addresses, not addresses of locals: a sanitizer may keep locals elsewhere.
inline bool stack_is_deep() noexcept {
    const char* base = t_stack_base;
    if (!base) return false;
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return base > here && static_cast<std::size_t>(base - here) > kDeepStack;
}

// `next`, or — when the stack is deep and there is an executor to go through — a no-op
// after posting `next` to it.
inline std::coroutine_handle<> hand_over(std::coroutine_handle<> next, Executor* ex) noexcept {
    if (ex && stack_is_deep()) {
        ex->post(next);
        return std::noop_coroutine();
    }
    return next;
}

// Notes the current stack position as the base for `stack_is_deep` while it lives.
struct StackBase {
    const char* previous = t_stack_base;
    [[gnu::noinline]] StackBase() noexcept { t_stack_base = static_cast<const char*>(__builtin_frame_address(0)); }
    ~StackBase() { t_stack_base = previous; }
    StackBase(const StackBase&) = delete;
    StackBase& operator=(const StackBase&) = delete;
};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
template <class T>
inline constexpr bool is_result_v = is_result<T>::value;
}  // namespace detail

template <class T>
class Task;

class ThreadPool final {
public:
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
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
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
    } catch (...) {
    }
}
}  // namespace detail

inline void ThreadPool::spawn_detached(Task<void> task) { detail::run_detached(std::move(task), executor()); }

// ---------------------------------------------------------------------------
// block_on: run a task on the calling thread until it completes. Work the task awaits
// elsewhere runs there; the task's own continuations come back to this thread.
// Refused on a pool worker (it would block that worker).

// The loop lives on its owner's stack and may be destroyed as soon as the coroutine a
// post hands over has run: `post` does all its work on the loop (queueing and waking)
// under the loop's mutex, and touches nothing of it once the mutex is released.
class LocalLoop final : public Executor {
public:
    void post(std::coroutine_handle<> h) override;
    // Run posted coroutines until `done()` is true. `done` is checked whenever the queue
    // is empty; it may only become true through work this loop runs (as the completion
    // of a `block_on` task does), since nothing else wakes the loop.
    void run_until(const std::function<bool()>& done);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::coroutine_handle<>> queue_;
    std::atomic<std::size_t> queued_{0};
    bool sleeping_ = false;  // guarded by mutex_
    const bool may_spin_ = usable_processor_count() > 1;
};

bool in_any_worker() noexcept;

namespace detail {
struct ExecutorScope {
    Executor* previous;
    explicit ExecutorScope(Executor* ex);
    ~ExecutorScope();
};
}  // namespace detail

template <class T>
auto block_on(Task<T> task) {
    using R = std::conditional_t<std::is_void_v<T>, Result<void>,
                                 std::conditional_t<detail::is_result_v<T>, T, Result<T>>>;
    if (in_any_worker()) {
        return R(Error::InternalUnexpected("a blocking wait was started on a worker thread"));
    }
    auto c = std::make_shared<detail::Completion<T>>();
    LocalLoop loop;
    {
        detail::ExecutorScope scope(&loop);
        detail::run_to_completion<T>(std::move(task), c, nullptr);
        loop.run_until([&] {
            std::lock_guard lock(c->mutex);
            return c->done;
        });
    }
    if (c->exception) std::rethrow_exception(c->exception);
    if constexpr (std::is_void_v<T>) {
        return R();
    } else {
        return R(c->slot.take());
    }
}

// ---------------------------------------------------------------------------
// Bounded channel. A send suspends while the buffer is full; a receive suspends while
// it is empty. When every sender is gone, receiving yields false once the buffer is
// drained. When the receiver is gone, buffered values and those of waiting senders are
// dropped, the senders resume, and every send from then on drops its value at once: no
// sender is ever left suspended.
//
// The awaiters hold only pointers to the caller's named value and slot (which live in
// the awaiting coroutine's frame), never a value of their own.

template <class T>
class Channel {
    struct State {
        struct WaitingSender {
            std::coroutine_handle<> handle;
            Executor* executor;
            T* value;
            bool* delivered;
        };
        std::mutex mutex;
        std::size_t capacity = 1;
        std::deque<T> buffer;
        std::deque<WaitingSender> senders;
        std::coroutine_handle<> receiver;
        Executor* receiver_executor = nullptr;
        std::optional<T>* receiver_slot = nullptr;
        bool* receiver_got = nullptr;
        std::size_t sender_count = 0;
        bool receiver_gone = false;

        // Hands `*value` over (moving from it). Returns true when the send is complete
        // (delivered or dropped); with a full buffer parks `park` (if any) and returns false.
        bool try_send(T* value, bool& delivered, std::coroutine_handle<> park) {
            std::optional<T> dropped;
            std::coroutine_handle<> wake;
            Executor* ex = nullptr;
            {
                std::lock_guard lock(mutex);
                if (receiver_gone) {
                    dropped.emplace(std::move(*value));
                    delivered = false;
                } else if (receiver) {
                    receiver_slot->emplace(std::move(*value));
                    *receiver_got = true;
                    wake = std::exchange(receiver, {});
                    ex = receiver_executor;
                    delivered = true;
                } else if (buffer.size() < capacity) {
                    buffer.push_back(std::move(*value));
                    delivered = true;
                } else {
                    if (park) senders.push_back({park, current_executor(), value, &delivered});
                    return false;
                }
            }
            if (wake) resume_on(ex, wake);
            return true;
        }

        // Takes the next value into `*slot`. Returns true when the receive is complete
        // (a value, or the end); otherwise parks `park` (if any) and returns false.
        bool try_recv(std::optional<T>* slot, bool& got, std::coroutine_handle<> park) {
            std::coroutine_handle<> wake;
            Executor* ex = nullptr;
            {
                std::lock_guard lock(mutex);
                if (!buffer.empty()) {
                    slot->emplace(std::move(buffer.front()));
                    buffer.pop_front();
                    if (!senders.empty()) {
                        auto w = senders.front();
                        senders.pop_front();
                        buffer.push_back(std::move(*w.value));
                        *w.delivered = true;
                        wake = w.handle;
                        ex = w.executor;
                    }
                    got = true;
                } else if (sender_count == 0) {
                    got = false;
                } else {
                    if (park) {
                        receiver = park;
                        receiver_executor = current_executor();
                        receiver_slot = slot;
                        receiver_got = &got;
                    }
                    return false;
                }
            }
            if (wake) resume_on(ex, wake);
            return true;
        }

        void sender_gone() {
            std::coroutine_handle<> wake;
            Executor* ex = nullptr;
            {
                std::lock_guard lock(mutex);
                if (--sender_count == 0 && receiver && buffer.empty()) {
                    *receiver_got = false;
                    wake = std::exchange(receiver, {});
                    ex = receiver_executor;
                }
            }
            if (wake) resume_on(ex, wake);
        }

        void close_receiver() {
            std::deque<T> dropped;
            std::deque<WaitingSender> waiting;
            {
                std::lock_guard lock(mutex);
                receiver_gone = true;
                receiver = {};  // a receiver still parked is being destroyed with its frame
                dropped.swap(buffer);
                waiting.swap(senders);
                for (auto& w : waiting) {
                    dropped.push_back(std::move(*w.value));
                    *w.delivered = false;
                }
            }
            dropped.clear();  // values are released outside the lock
            for (auto& w : waiting) resume_on(w.executor, w.handle);
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mutex);
            ++s_->sender_count;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }
        void reset() {
            if (s_) std::exchange(s_, nullptr)->sender_gone();
        }

        // `co_await tx.send(value)` moves from the named `value` and yields true once the
        // channel took it, or false (the value dropped) when the receiver is gone.
        auto send(T& value) {
            struct Awaiter {
                State* s;
                T* value;
                bool delivered = false;
                bool await_ready() { return s->try_send(value, delivered, {}); }
                bool await_suspend(std::coroutine_handle<> h) { return !s->try_send(value, delivered, h); }
                bool await_resume() const noexcept { return delivered; }
            };
            return Awaiter{s_.get(), &value};
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // `co_await rx.recv(slot)` puts the next value into the named `slot` and yields
        // true, or yields false once every sender is gone and the buffer is drained.
        auto recv(std::optional<T>& slot) {
            struct Awaiter {
                State* s;
                std::optional<T>* slot;
                bool got = false;
                bool await_ready() { return s->try_recv(slot, got, {}); }
                bool await_suspend(std::coroutine_handle<> h) { return !s->try_recv(slot, got, h); }
                bool await_resume() const noexcept { return got; }
            };
            return Awaiter{s_.get(), &slot};
        }

        // Drops what is buffered and releases every waiting sender.
        void close() {
            if (s_) std::exchange(s_, nullptr)->close_receiver();
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity = 1) {
        auto s = std::make_shared<State>();
        s->capacity = capacity == 0 ? 1 : capacity;
        return {Sender(s), Receiver(s)};
    }
};

// ---------------------------------------------------------------------------
// One-shot channel: one value, sent once from any thread (also from non-coroutine code).

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_gone = false;
        std::coroutine_handle<> waiter;
        Executor* waiter_ex = nullptr;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { close(); }
        // Deliver the value; never blocks, never suspends.
        void send(T value) {
            if (!s_) return;
            std::coroutine_handle<> w;
            Executor* ex = nullptr;
            {
                std::lock_guard lock(s_->mutex);
                s_->value.emplace(std::move(value));
                s_->sender_gone = true;
                w = std::exchange(s_->waiter, {});
                ex = s_->waiter_ex;
            }
            s_.reset();
            if (w) resume_on(ex, w);
        }

    private:
        void close() {
            if (!s_) return;
            std::coroutine_handle<> w;
            Executor* ex = nullptr;
            {
                std::lock_guard lock(s_->mutex);
                s_->sender_gone = true;
                w = std::exchange(s_->waiter, {});
                ex = s_->waiter_ex;
            }
            s_.reset();
            if (w) resume_on(ex, w);
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        bool await_ready() {
            std::lock_guard lock(s_->mutex);
            return s_->sender_gone;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard lock(s_->mutex);
            if (s_->sender_gone) return false;
            s_->waiter = h;
            s_->waiter_ex = current_executor();
            return true;
        }
        // The value, or nullopt when the sender went away without sending.
        std::optional<T> await_resume() {
            std::lock_guard lock(s_->mutex);
            return std::move(s_->value);
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

// ---------------------------------------------------------------------------
// Asynchronous counting semaphore. `co_await sem.acquire()` yields a Permit that
// releases on destruction.

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

    class Permit {
    public:
        Permit() = default;
        explicit Permit(AsyncSemaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (s_) std::exchange(s_, nullptr)->release_one();
        }

    private:
        AsyncSemaphore* s_ = nullptr;
    };

    auto acquire() {
        struct Awaiter {
            AsyncSemaphore* s;
            bool await_ready() {
                std::lock_guard lock(s->mutex_);
                if (s->available_ > 0 && s->waiters_.empty()) {
                    --s->available_;
                    return true;
                }
                return false;
            }
            bool await_suspend(std::coroutine_handle<> h) {
                std::lock_guard lock(s->mutex_);
                if (s->available_ > 0 && s->waiters_.empty()) {
                    --s->available_;
                    return false;
                }
                s->waiters_.push_back({h, current_executor()});
                return true;
            }
            Permit await_resume() { return Permit(s); }
        };
        return Awaiter{this};
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

private:
    void release_one() {
        std::coroutine_handle<> h;
        Executor* ex = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                ++available_;
                return;
            }
            // The permit passes directly to the first waiter.
            h = waiters_.front().first;
            ex = waiters_.front().second;
            waiters_.pop_front();
        }
        resume_on(ex, h);
    }

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::pair<std::coroutine_handle<>, Executor*>> waiters_;
};

// ---------------------------------------------------------------------------
// Timer: `co_await sleep_for(d)` suspends for at least `d` without holding a thread; the
// coroutine is resumed on the executor it slept on. One process-wide timer thread.

struct SleepAwaiter {
    std::chrono::steady_clock::time_point deadline;
    bool await_ready() const noexcept { return deadline <= std::chrono::steady_clock::now(); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
};

inline SleepAwaiter sleep_for(std::chrono::steady_clock::duration d) {
    return SleepAwaiter{std::chrono::steady_clock::now() + d};
}

// Run `fn` on the timer thread after `d` (used to wake non-coroutine code).
void call_after(std::chrono::steady_clock::duration d, std::function<void()> fn);

// ---------------------------------------------------------------------------
// AsyncGenerator<T>: a lazy asynchronous stream. The body may `co_await` anything and
// `co_yield` values; the consumer pulls with `co_await gen.next()` (nullopt at the end).
// The body runs only while the consumer waits for the next item.

template <class T>
class [[nodiscard]] AsyncGenerator {
public:
    struct promise_type {
        std::optional<T> current;
        std::coroutine_handle<> consumer;
        std::exception_ptr exception;

        AsyncGenerator get_return_object() noexcept {
            return AsyncGenerator{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct YieldAwaiter {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                return detail::hand_over(h.promise().consumer, current_executor());
            }
            void await_resume() const noexcept {}
        };
        template <class U>
        YieldAwaiter yield_value(U&& v) {
            current.emplace(std::forward<U>(v));
            return {};
        }
        YieldAwaiter final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { exception = std::current_exception(); }
    };

    AsyncGenerator() = default;
    explicit AsyncGenerator(std::coroutine_handle<promise_type> h) : h_(h) {}
    AsyncGenerator(AsyncGenerator&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGenerator& operator=(AsyncGenerator&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~AsyncGenerator() {
        if (h_) h_.destroy();
    }

    auto next() {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() const noexcept { return !h || h.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) noexcept {
                h.promise().consumer = c;
                h.promise().current.reset();
                return detail::hand_over(h, current_executor());
            }
            std::optional<T> await_resume() {
                if (!h) return std::nullopt;
                if (h.promise().exception) std::rethrow_exception(h.promise().exception);
                if (h.done()) return std::nullopt;
                return std::move(h.promise().current);
            }
        };
        return Awaiter{h_};
    }

private:
    std::coroutine_handle<promise_type> h_;
};

}  // namespace dl
