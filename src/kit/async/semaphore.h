// An asynchronous counting semaphore.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "kit/async/executor.h"

namespace dl {

// Asynchronous counting semaphore. `co_await sem.acquire()` yields a Permit that
// releases on destruction.

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

    // Holds at most one permit and points to the semaphore without keeping it alive, so the
    // semaphore must outlive it.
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
            // The pointer is cleared before the permit goes back, so a second release() or the
            // destructor returns nothing twice.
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
                // Checked again because a permit may have come free after await_ready; queueing
                // then would leave the coroutine waiting beside a free permit.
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
    // With 2 permits, A and B bring available_ to 0 and C queues. A's release wakes C and leaves
    // available_ at 0; B's then finds no waiter and raises it to 1.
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
        // Called after the unlock, since the resumed coroutine may itself acquire or release,
        // which locks mutex_ again.
        resume_on(ex, h);
    }

    mutable std::mutex mutex_;
    // Stays 0 while anyone is queued.
    std::size_t available_;
    std::deque<std::pair<std::coroutine_handle<>, Executor*>> waiters_;
};

}  // namespace dl
