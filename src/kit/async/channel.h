// A bounded channel between coroutines.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/async/executor.h"

namespace dl {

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

}  // namespace dl
