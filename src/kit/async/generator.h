// AsyncGenerator<T>: a lazy asynchronous stream.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "kit/async/executor.h"

namespace dl {

// AsyncGenerator<T>: a lazy asynchronous stream. The body may `co_await` anything and
// `co_yield` values; the consumer pulls with `co_await gen.next()` (nullopt at the end).
// The body runs only while the consumer waits for the next item.

template <class T>
class [[nodiscard]] AsyncGenerator {
public:
    struct promise_type {
        std::optional<T> current;
        // Set by every `next()` that suspends, before the body is resumed, so a yield or the end
        // of the body has a coroutine to hand control back to. Not owned.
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
            // The value moves into the frame before the body suspends, so yielding a local or a
            // temporary is fine.
            current.emplace(std::forward<U>(v));
            return {};
        }
        // The end wakes the consumer just as a yield does. Suspending here also keeps the frame
        // alive, so that `await_resume` can still read `done()` and `exception`.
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
            // A finished body must not be resumed again. If it yields 1 and 2, the third `next()`
            // runs it to its end and gives nullopt; a fourth gives nullopt without suspending.
            bool await_ready() const noexcept { return !h || h.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) noexcept {
                h.promise().consumer = c;
                h.promise().current.reset();
                return detail::hand_over(h, current_executor());
            }
            std::optional<T> await_resume() {
                if (!h) return std::nullopt;
                // Checked before `done()`, because a body that threw is done too: the other order
                // would report a failure as a normal end.
                if (h.promise().exception) std::rethrow_exception(h.promise().exception);
                if (h.done()) return std::nullopt;
                return std::move(h.promise().current);
            }
        };
        return Awaiter{h_};
    }

private:
    // Sole owner of the frame; moves leave the source empty so that it is destroyed once.
    std::coroutine_handle<promise_type> h_;
};

}  // namespace dl
