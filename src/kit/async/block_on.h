// block_on: runs a task on the calling thread until it completes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "kit/async/executor.h"
#include "kit/async/task.h"
#include "kit/async/thread_pool.h"

namespace dl {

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

}  // namespace dl
