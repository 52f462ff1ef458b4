// An asynchronous budget of bytes in flight.
#pragma once

#include <coroutine>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/async/executor.h"

namespace dl {

// Bounds the memory that work in flight holds. Two kinds of reservation count against it:
//
// - steps: a heavy step (a decode, a render) reserves what it will hold before it starts
//   and gives it back when it ends. A step that starts new memory (`admit`) waits,
//   suspended, while the bytes would not fit; a step that consumes what is already in
//   flight (`step`) is counted but never waits, so that the work which frees memory is
//   never held back by it.
// - holds (`hold`): the values waiting between steps for their consumers, counted but
//   never waiting.
//
// A waiting step is admitted once its bytes fit, or as soon as no step is running: the
// steps that run end without waiting on the budget, so a waiter never waits for ever,
// whatever holds remain, and a pool of one or two workers cannot deadlock on it. So at
// least one step is always admitted; past the capacity, steps that start new memory run
// one at a time. Waiters are admitted in order.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Returns its bytes (and its step) on destruction or `release`.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept
            : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_), step_(o.step_) {}
        Reservation& operator=(Reservation&& o) noexcept {
            if (this != &o) {
                release();
                budget_ = std::exchange(o.budget_, nullptr);
                bytes_ = o.bytes_;
                step_ = o.step_;
            }
            return *this;
        }
        ~Reservation() { release(); }
        void release() {
            if (budget_) std::exchange(budget_, nullptr)->give_back(bytes_, step_);
        }
        std::uint64_t bytes() const noexcept { return budget_ ? bytes_ : 0; }

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, std::uint64_t bytes, bool step)
            : budget_(budget), bytes_(bytes), step_(step) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
        bool step_ = false;
    };

    class AdmitAwaiter {
    public:
        bool await_ready() {
            std::lock_guard lock(budget_->mutex_);
            return budget_->try_take(bytes_);
        }
        bool await_suspend(std::coroutine_handle<> h) {
            handle_ = h;
            executor_ = current_executor();
            std::lock_guard lock(budget_->mutex_);
            if (budget_->try_take(bytes_)) return false;
            budget_->waiters_.push_back(this);
            return true;
        }
        Reservation await_resume() { return Reservation(budget_, bytes_, true); }

    private:
        friend class MemoryBudget;
        AdmitAwaiter(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_;
        std::uint64_t bytes_;
        std::coroutine_handle<> handle_;
        Executor* executor_ = nullptr;
    };

    // A step that starts new memory: waits (suspended) until `bytes` fit or no step runs.
    AdmitAwaiter admit(std::uint64_t bytes) { return AdmitAwaiter(this, bytes); }

    // A step that consumes memory already in flight: counted at once, never waits.
    Reservation step(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        in_use_ += bytes;
        ++steps_;
        return Reservation(this, bytes, true);
    }

    // A value in flight between steps: counted at once, never waits.
    Reservation hold(std::uint64_t bytes) {
        if (bytes == 0) return {};
        std::lock_guard lock(mutex_);
        in_use_ += bytes;
        return Reservation(this, bytes, false);
    }

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t in_use() const {
        std::lock_guard lock(mutex_);
        return in_use_;
    }
    // Steps waiting to be admitted.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    // Takes `bytes` for a step when they fit or no step runs. Under the lock.
    bool try_take(std::uint64_t bytes) {
        if (!waiters_.empty() || !fits(bytes)) return false;
        in_use_ += bytes;
        ++steps_;
        return true;
    }
    bool fits(std::uint64_t bytes) const {
        return steps_ == 0 || (in_use_ <= capacity_ && bytes <= capacity_ - in_use_);
    }

    void give_back(std::uint64_t bytes, bool step) {
        std::vector<std::pair<std::coroutine_handle<>, Executor*>> admitted;
        {
            std::lock_guard lock(mutex_);
            in_use_ -= bytes;
            if (step) --steps_;
            std::size_t n = 0;
            while (n < waiters_.size() && fits(waiters_[n]->bytes_)) {
                in_use_ += waiters_[n]->bytes_;
                ++steps_;
                ++n;
            }
            if (n == 0) return;
            admitted.reserve(n);
            for (std::size_t i = 0; i < n; ++i) admitted.emplace_back(waiters_[i]->handle_, waiters_[i]->executor_);
            waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        for (auto& [h, ex] : admitted) resume_on(ex, h);
    }

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t in_use_ = 0;
    std::size_t steps_ = 0;               // step reservations held
    std::vector<AdmitAwaiter*> waiters_;  // in order of arrival
};

}  // namespace dl
