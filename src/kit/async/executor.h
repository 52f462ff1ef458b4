// Executors: where a suspended coroutine is resumed, and the stack-depth guard of the
// loops that resume them.
#pragma once

#include <coroutine>
#include <cstddef>
#include <type_traits>

#include "kit/result.h"

namespace dl {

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

}  // namespace dl
