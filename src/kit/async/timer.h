// Sleeping without holding a thread, and calls made after a delay.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>

namespace dl {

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

}  // namespace dl
