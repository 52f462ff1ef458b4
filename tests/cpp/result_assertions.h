#pragma once
// Assertions on a Result. Taking the value of a Result that holds an error aborts the
// whole test program, so the tests after it never run; these fail the one test instead,
// printing the error.
//
//   DL_ASSERT_OK(validate_shader(device, text));
//   DL_ASSERT_OK_AND_ASSIGN(const std::string text, blit_shader_source(false));
//   EXPECT_TRUE(dl::test::is_ok(result));

#include <gtest/gtest.h>

#include <utility>

#include "kit/result.h"

namespace dl::test {

// Success when `result` holds a value (or, for Result<void>, no error); otherwise a
// failure that carries the error's text.
template <class T>
::testing::AssertionResult is_ok(const Result<T>& result) {
    if (result.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the Result holds an error: " << result.error().to_string();
}

}  // namespace dl::test

// Fails the test and leaves it when `result` holds an error, printing the error.
#define DL_ASSERT_OK(result) ASSERT_TRUE(::dl::test::is_ok(result))
#define DL_EXPECT_OK(result) EXPECT_TRUE(::dl::test::is_ok(result))

// Evaluates `expr` (a Result) once; fails the test and leaves it when it holds an error,
// else declares or assigns `lhs` from its value. Only in functions returning void.
#define DL_ASSERT_OK_AND_ASSIGN(lhs, expr) \
    DL_ASSERT_OK_AND_ASSIGN_IMPL_(DL_TEST_CONCAT_(dl_result_, __LINE__), lhs, expr)
#define DL_ASSERT_OK_AND_ASSIGN_IMPL_(result, lhs, expr) \
    auto result = (expr);                                \
    DL_ASSERT_OK(result);                                \
    lhs = std::move(result).value()
#define DL_TEST_CONCAT_(a, b) DL_TEST_CONCAT_INNER_(a, b)
#define DL_TEST_CONCAT_INNER_(a, b) a##b
