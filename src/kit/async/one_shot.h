// A one-shot channel: one value, sent once from any thread.
#pragma once

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/async/executor.h"

namespace dl {

// One-shot channel: one value, sent once from any thread (also from non-coroutine code).

template <class T>
class OneShot {
    // Both halves share this through a shared_ptr, so it lives until the later of them lets go.
    // The mutex guards every field.
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        // Set by send() as well as by close(), so it means that nothing more will come; whether a
        // value did come shows in `value`.
        bool sender_gone = false;
        // Holds a single handle, so only one coroutine may wait at a time.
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
                // The old channel ends first, so that a receiver waiting on it wakes with nullopt.
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { close(); }
        // Deliver the value; never blocks, never suspends.
        void send(T value) {
            // A sender that is empty, moved from or already used drops the value.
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
            // Done outside the lock, because this may free the State together with its mutex. It
            // also turns later send() and close() calls, the destructor's included, into no-ops.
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
            // The sender may have finished since await_ready. Returning false continues at once,
            // where suspending would wait for a wake-up that never comes.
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

}  // namespace dl
