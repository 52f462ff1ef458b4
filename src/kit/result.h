/*
 * Carries success or an Error through return values, so a failure travels up the call chain as an
 * ordinary object. Callers test ok() first, then take value() or error(); asking for the side that
 * is not held ends the process instead of returning. The DL_TRY macros do that test and early
 * return in one step, relying on the implicit constructors from Error to turn the error into the
 * enclosing function's own Result type.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/error.h"

namespace dl {

namespace detail {
// Stops the process: a value was taken from a Result that holds an error.
[[noreturn]] void result_value_on_error(const Error& e) noexcept;
[[noreturn]] void result_error_on_value() noexcept;
}  // namespace detail

// Either a value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");
    // With T = Error the value and error constructors would have the same signatures.
    static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is not supported");

public:
    using value_type = T;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Lets a function return anything that converts implicitly to T, such as a string literal for
    // Result<std::string>. The exclusions matter because a forwarding template is a better match
    // than const& for a non-const lvalue: without them, copying a Result or returning a named
    // Error could land here.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_constructible_v<T, U&&> &&
                 std::is_convertible_v<U&&, T>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(const Error& error) : v_(std::in_place_index<1>, error) {}
    Result(Error&& error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Builds the value inside the Result from its constructor arguments, so T need not be copied
    // or moved in.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool ok() const noexcept { return v_.index() == 0; }

    T& value() & {
        check_value();
        return *std::get_if<0>(&v_);
    }
    const T& value() const& {
        check_value();
        return *std::get_if<0>(&v_);
    }
    // Returns a reference into this Result, not a new object: the value moves only when the caller
    // constructs or assigns from it, and the reference must not outlive the Result.
    T&& value() && {
        check_value();
        return std::move(*std::get_if<0>(&v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // Inside a member *this is an lvalue, so the std::move is what selects the && overload of
    // value().
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The const& form copies the held value and the && form moves it out. The fallback argument is
    // evaluated by the caller even when it is not used.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && {
        return ok() ? std::move(*std::get_if<0>(&v_)) : static_cast<T>(std::forward<U>(fallback));
    }

    Error& error() & {
        check_error();
        return *std::get_if<1>(&v_);
    }
    const Error& error() const& {
        check_error();
        return *std::get_if<1>(&v_);
    }
    Error&& error() && {
        check_error();
        return std::move(*std::get_if<1>(&v_));
    }

private:
    void check_value() const noexcept {
        if (v_.index() != 0) detail::result_value_on_error(*std::get_if<1>(&v_));
    }
    void check_error() const noexcept {
        if (v_.index() != 1) detail::result_error_on_value();
    }

    // Index 0 is the value and 1 the error; ok(), the accessors and both checks depend on this
    // order.
    std::variant<T, Error> v_;
};

// Success without a value, or an Error. `Result<void>{}` (or `return {};`) is success.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() noexcept = default;
    Result(const Error& error) : e_(error) {}
    Result(Error&& error) : e_(std::move(error)) {}

    bool ok() const noexcept { return !e_.has_value(); }
    // Yields nothing, but still stops the process when an error is held.
    void value() const {
        if (e_) detail::result_value_on_error(*e_);
    }

    Error& error() & {
        check_error();
        return *e_;
    }
    const Error& error() const& {
        check_error();
        return *e_;
    }
    Error&& error() && {
        check_error();
        return std::move(*e_);
    }

private:
    void check_error() const noexcept {
        if (!e_) detail::result_error_on_value();
    }

    // Empty means success, so a default-constructed Result<void> is a success.
    std::optional<Error> e_;
};

}  // namespace dl

// The second level makes __COUNTER__ expand before ## pastes it. Pasted directly, each use would
// produce the same name and two in one scope would clash.
#define DL_RESULT_CONCAT_INNER(a, b) a##b
#define DL_RESULT_CONCAT(a, b) DL_RESULT_CONCAT_INNER(a, b)

// Evaluates a Result expression; on error, returns the error from the enclosing
// function (whose return type must be constructible from dl::Error). A value is discarded.
#define DL_TRY(...)                                                                                      \
    do {                                                                                                 \
        auto&& dl_try_result_ = (__VA_ARGS__);                                                           \
        if (!dl_try_result_.ok()) return std::forward<decltype(dl_try_result_)>(dl_try_result_).error(); \
    } while (0)

// DL_TRY_ASSIGN(auto x, f(a, b));   DL_TRY_ASSIGN(existing, f());
// Evaluates a Result expression; on error, returns the error; otherwise
// initialises (or assigns) `decl` with the value.
#define DL_TRY_ASSIGN(decl, ...) DL_TRY_ASSIGN_IMPL_(DL_RESULT_CONCAT(dl_try_tmp_, __COUNTER__), decl, __VA_ARGS__)
// Three plain statements with no enclosing block, so that a variable declared by `decl` stays
// visible afterwards; it therefore cannot be the unbraced body of an if. The auto&& keeps a
// temporary Result alive, and the forward moves its value out, while a named Result passed in is
// copied from. `decl` is reached only on success, so an existing variable keeps its old value on
// error.
#define DL_TRY_ASSIGN_IMPL_(tmp, decl, ...)                         \
    auto&& tmp = (__VA_ARGS__);                                     \
    if (!tmp.ok()) return std::forward<decltype(tmp)>(tmp).error(); \
    decl = std::forward<decltype(tmp)>(tmp).value()

// The same for coroutines: the error is given back with co_return.
#define DL_CO_TRY(...)                                                                                      \
    do {                                                                                                    \
        auto&& dl_try_result_ = (__VA_ARGS__);                                                              \
        if (!dl_try_result_.ok()) co_return std::forward<decltype(dl_try_result_)>(dl_try_result_).error(); \
    } while (0)

#define DL_CO_TRY_ASSIGN(decl, ...) \
    DL_CO_TRY_ASSIGN_IMPL_(DL_RESULT_CONCAT(dl_try_tmp_, __COUNTER__), decl, __VA_ARGS__)
// The expression may itself contain a co_await: it is evaluated once into `tmp`, which the test
// and the assignment then share.
#define DL_CO_TRY_ASSIGN_IMPL_(tmp, decl, ...)                         \
    auto&& tmp = (__VA_ARGS__);                                        \
    if (!tmp.ok()) co_return std::forward<decltype(tmp)>(tmp).error(); \
    decl = std::forward<decltype(tmp)>(tmp).value()
