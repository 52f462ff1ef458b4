/*
 * Checks the error type's texts, comparisons and conversions, then how errors travel through
 * Result-returning functions and coroutines. Tables pair each Error with its expected user text or
 * debug text, and the conversion tests build errors from JSON, errno and standard library
 * failures. Small digit-parsing helpers then feed the propagation macros, first in plain functions
 * and then in tasks run by block_on. The numeric error codes are pinned at compile time, so a
 * shifted value stops the build before any test runs.
 */
#include "kit/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "kit/async.h"
#include "kit/result.h"

namespace {

using dl::Error;
using dl::ErrorCode;
using dl::ICCProfileNotSupportedReason;

// Code that stores or passes these codes as numbers depends on them staying put. An enumerator
// added or moved so that one of the listed values shifts fails to compile here.
static_assert(static_cast<int>(ErrorCode::NodeNotFound) == 0);
static_assert(static_cast<int>(ErrorCode::IoFailed) == 13);
static_assert(static_cast<int>(ErrorCode::InvalidInput) == 72);
static_assert(static_cast<int>(ErrorCode::ICCProfileNotSupported) == 74);
static_assert(static_cast<int>(ErrorCode::NullInputFound) == 106);
static_assert(static_cast<int>(ErrorCode::OpfsNotAvailable) == 116);
static_assert(static_cast<int>(ErrorCode::ValueFromAnotherContext) == 117);
static_assert(static_cast<int>(ErrorCode::OutOfMemory) == 118);
static_assert(static_cast<int>(ErrorCode::FileTooLarge) == 119);
static_assert(static_cast<int>(ErrorCode::NotRegularFile) == 120);

struct DisplayCase {
    Error error;
    std::string text;
};

TEST(ErrorTest, DisplayTexts) {
    // Needs more than 64 bits on purpose: the low 64 bits alone are just 5, so a formatter that
    // narrowed the id would print "5".
    const dl::u128 big = (static_cast<dl::u128>(1) << 64) * 1000 + 5;  // 18446744073709551616005
    // Argument order differs from text order in places: BufferTooLarge takes the maximum first but
    // prints the requested size first, and NullInputFound takes graph, node type, index and prints
    // them in reverse. Numbers are written out without an exponent, even 1e21 and 1e-7, whole ones
    // drop the fraction (300), and a float prints the shortest digits that identify it, 0.1 and
    // not its widened double value.
    const std::vector<DisplayCase> cases = {
            {Error::NodeNotFound(), "Node not found at location"},
            {Error::LockFailed(), "Lock failed"},
            {Error::StreamEmpty(), "Stream Empty"},
            {Error::PngWriteFailure(), "Png write failed"},
            {Error::ICCProfileCorrupted(), "ICC Profile corrupted"},
            {Error::ICCProfileFailedToParseAscii(), "ICC profile failed to parse ascii"},
            {Error::ICCProfileNoTRC(), "Was expected to have a trc, but we don't"},
            {Error::OpfsNotAvailable(), "Origin private file system (OPFS) is not available"},
            {Error::ValueFromAnotherContext("an image"),
             "Value belongs to another Context: an image holds GPU resources of the Context that made it (which may "
             "be gone); use it with that Context"},
            {Error::InvalidInput("expected type Float"), "Invalid input: expected type Float"},
            {Error::OutOfMemory("a node run could not have the memory it needs"),
             "Out of memory: a node run could not have the memory it needs"},
            {Error::FileTooLarge("/x/big.bin", 3000000000ull, 2147483648ull),
             "File too large: /x/big.bin is 3000000000 bytes, more than the limit of 2147483648 bytes"},
            {Error::NotRegularFile("/tmp/pipe", "a FIFO"), "IO error: /tmp/pipe is not a regular file (a FIFO)"},
            {Error::IoFailed(""), "IO error: "},
            {Error::InvalidSlotIdx(7), "Invalid slot index 7"},
            {Error::UnsupportedColorType(255), "Unsupported PNG color type: 255"},
            {Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::ExpectedXYZPCS),
             "ICC Profile not supported: ExpectedXYZPCS"},
            {Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::Only3x3ClutSupported),
             "ICC Profile not supported: Only3x3ClutSupported"},
            {Error::JPEGDecodeFailed("header", "bad marker"), "JPEG decode failed during header: bad marker"},
            {Error::NetworkRequestFailed("https://x.test/a", 404), "Network request failed: 404 at https://x.test/a"},
            {Error::WgslParseError("fn main() {}", "line 1\nline 2"),
             "WGSL parse error:\n line 1\nline 2\nshader:\nfn main() {}"},
            {Error::WgslValidationError("s", "m"), "WGSL validation error:\n m\nshader:\ns"},
            {Error::BufferTooLarge(256, 1024), "Buffer too large: requested_size: 1024, max_size: 256"},
            {Error::NullInputFound(7, 42, 1), "Null input found at index 1 for node type 42 in graph 7"},
            {Error::NullInputFound(big, 18446744073709551615ull, 3),
             "Null input found at index 3 for node type 18446744073709551615 in graph 18446744073709551616005"},
            {Error::GraphNotFound(big), "Graph not found: 18446744073709551616005"},
            {Error::TextureTooLarge(16384, 20000, 512),
             "Texture too large: max_dimension: 16384, requested_width: 20000, requested_height: 512"},
            {Error::Timeout(300.0), "Operation timed out after 300 seconds"},
            {Error::Timeout(2.5), "Operation timed out after 2.5 seconds"},
            {Error::Timeout(1e21), "Operation timed out after 1000000000000000000000 seconds"},
            {Error::Timeout(1e-7), "Operation timed out after 0.0000001 seconds"},
            {Error::MovieRecipeTimeOutOfRange(-1.0f), "MovieRecipe time out of range: -1"},
            {Error::MovieRecipeTimeOutOfRange(0.1f), "MovieRecipe time out of range: 0.1"},
            {Error::FontAxisValueOutOfRange("wght", 1000.0, 100.0, 900.0),
             "Font axis wght value 1000 is outside the range 100..=900"},
            {Error::FontAxisValueOutOfRange("wdth", 0.1, -12.75, 1.5),
             "Font axis wdth value 0.1 is outside the range -12.75..=1.5"},
            {Error::FontCharacterNotFound(U'\u00e9'), "Font character not found: \u00e9"},
            {Error::FontCharacterNotFound(U'\U0001F600'), "Font character not found: \U0001F600"},
            {Error::HandwritingFontMissingCharacter("\"q\""), "Handwriting font missing character: \"q\""},
    };
    for (const auto& c : cases) {
        // The debug form goes into the failure message to tell which row failed.
        EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug_string();
    }
    // Streaming must give the same text as to_string().
    std::ostringstream os;
    os << cases.front().error;
    EXPECT_EQ(os.str(), "Node not found at location");
}

TEST(ErrorTest, DebugForms) {
    struct Case {
        Error error;
        std::string debug;
    };
    const std::vector<Case> cases = {
            {Error::LockFailed(), "LockFailed"},
            {Error::InvalidSlotIdx(3), "InvalidSlotIdx { idx: 3 }"},
            {Error::UnknownLanguageCode("xx"), "UnknownLanguageCode(\"xx\")"},
            {Error::InternalUnexpected("say \"hi\"\\\n\tend\x01"),
             "InternalUnexpected { description: \"say \\\"hi\\\"\\\\\\n\\tend\\u{1}\" }"},
            {Error::Timeout(300.0), "Timeout { timeout_secs: 300.0 }"},
            {Error::Timeout(1e20), "Timeout { timeout_secs: 1e20 }"},
            {Error::MovieRecipeTimeOutOfRange(0.1f), "MovieRecipeTimeOutOfRange(0.1)"},
            {Error::FontCharacterNotFound(U'\''), "FontCharacterNotFound { character: '\\'' }"},
            {Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::LutAToBTransformOffsetNotHandled),
             "ICCProfileNotSupported(LutAToBTransformOffsetNotHandled)"},
            {Error::NetworkRequestFailed("u", 500), "NetworkRequestFailed { url: \"u\", status_code: 500 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(ErrorTest, CopiesAreIndependentAndEqual) {
    Error a = Error::JPEGDecodeFailed("scan", "truncated");
    Error b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.code(), ErrorCode::JPEGDecodeFailed);
    EXPECT_EQ(b.stage(), "scan");
    EXPECT_EQ(b.description(), "truncated");
    // `a` is not read after the move; the comparison uses `b`, the copy taken before it.
    Error moved = std::move(a);
    EXPECT_EQ(moved, b);
    // The same text under two codes is not equal: the code takes part in the comparison.
    EXPECT_NE(Error::IoFailed("x"), Error::UserInputError("x"));
}

TEST(ErrorTest, FromJsonError) {
    try {
        // The object ends before its value, so parse throws and the FAIL below is not reached.
        auto parsed = nlohmann::json::parse("{\"a\": ");
        (void)parsed;
        FAIL() << "parse accepted broken JSON";
    } catch (const nlohmann::json::exception& e) {
        Error err = Error::from_json_error(e);
        EXPECT_EQ(err.code(), ErrorCode::JsonParsingFailed);
        // The expected text comes from the exception itself, so the library's wording is not fixed
        // here.
        EXPECT_EQ(err.description(), e.what());
        EXPECT_EQ(err.to_string(), std::string("JSON parsing failed: ") + e.what());
    }
}

TEST(ErrorTest, FromIoError) {
    // Taken from the system at run time, as the wording for ENOENT varies between platforms.
    const std::string os_text = std::strerror(ENOENT);
    EXPECT_EQ(Error::from_errno(ENOENT).to_string(), "IO error: " + os_text);
    Error from_ec = Error::from_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(from_ec.code(), ErrorCode::IoFailed);
    EXPECT_EQ(from_ec.to_string(), "IO error: " + os_text);

    std::error_code ec;
    // With an error_code argument file_size reports failure through `ec` and does not throw; its
    // return value means nothing then and is dropped.
    const auto size = std::filesystem::file_size("/nonexistent/daubline-error-test", ec);
    (void)size;
    // Without a real error in `ec` the comparison below would prove nothing.
    ASSERT_TRUE(ec);
    // text() is the bare message; to_string() puts "IO error: " before it.
    EXPECT_EQ(Error::from_io_error(ec).text(), os_text);

    std::system_error se(std::make_error_code(std::errc::permission_denied));
    // A system_error contributes its whole what() text, not only the message of its code.
    EXPECT_EQ(Error::from_system_error(se).to_string(), std::string("IO error: ") + se.what());
}

// --- Result and its macros ---

dl::Result<int> parse_digit(char c) {
    // The std::string wrapper is needed: a string literal plus a char would be pointer arithmetic,
    // not concatenation.
    if (c < '0' || c > '9') return Error::InvalidInput(std::string("not a digit: ") + c);
    // The standard guarantees that the digits are contiguous, so '7' - '0' is 7.
    return c - '0';
}

// Zero counts as not positive, which lets two valid digits, '0' and '0', still fail later in
// sum_digits. An empty brace return means success.
dl::Result<void> check_positive(int v) {
    if (v <= 0) return Error::UserInputError("not positive");
    return {};
}

// Uses each form of the macros: declaring a new variable, assigning to an existing one, and
// checking without keeping a value. The first failure returns at once, so a bad `a` is reported
// before `b` is even parsed.
dl::Result<int> sum_digits(char a, char b) {
    DL_TRY_ASSIGN(auto x, parse_digit(a));
    int y = 0;
    DL_TRY_ASSIGN(y, parse_digit(b));
    DL_TRY(check_positive(x + y));
    DL_TRY(parse_digit(a));  // a value is discarded
    return x + y;
}

// The value is move-only and differs in type from the inner Result, so the macro has to carry just
// the error across from Result<int> to Result<unique_ptr>.
dl::Result<std::unique_ptr<int>> boxed(char c) {
    DL_TRY_ASSIGN(int v, parse_digit(c));
    return std::make_unique<int>(v);
}

TEST(ResultTest, MacrosPropagateErrors) {
    auto ok = sum_digits('3', '4');
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);

    auto bad_first = sum_digits('x', '4');
    ASSERT_FALSE(bad_first.ok());
    EXPECT_EQ(bad_first.error().to_string(), "Invalid input: not a digit: x");

    auto bad_second = sum_digits('1', '?');
    ASSERT_FALSE(bad_second.ok());
    EXPECT_EQ(bad_second.error().text(), "not a digit: ?");

    // Both digits parse, but 0 + 0 fails check_positive, so this error comes from DL_TRY and not
    // from an assignment.
    auto not_positive = sum_digits('0', '0');
    ASSERT_FALSE(not_positive.ok());
    EXPECT_EQ(not_positive.error().code(), ErrorCode::UserInputError);

    auto b = boxed('5');
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(**b, 5);
    // Calling value() on an rvalue lets the pointer be moved out; a unique_ptr cannot be copied.
    std::unique_ptr<int> taken = std::move(b).value();
    EXPECT_EQ(*taken, 5);
    EXPECT_EQ(boxed('z').error().code(), ErrorCode::InvalidInput);

    EXPECT_EQ(parse_digit('q').value_or(-1), -1);
    EXPECT_EQ(parse_digit('8').value_or(-1), 8);

    // A string literal converts straight into a successful Result<std::string>.
    dl::Result<std::string> s = "text";
    EXPECT_EQ(s->size(), 4u);
    // A default-constructed Result<void> is a success, the same as `return {}`.
    dl::Result<void> v;
    EXPECT_TRUE(v.ok());
}

// Wraps the parser in a task so that the macros below get an expression containing co_await.
dl::Task<dl::Result<int>> co_parse(char c) { co_return parse_digit(c); }

// The coroutine twin of sum_digits. It needs its own macros because a plain return is not allowed
// in a coroutine; an early exit has to be a co_return.
dl::Task<dl::Result<int>> co_sum(char a, char b) {
    DL_CO_TRY_ASSIGN(auto x, co_await co_parse(a));
    int y = 0;
    DL_CO_TRY_ASSIGN(y, co_await co_parse(b));
    DL_CO_TRY(check_positive(x + y));
    co_return x + y;
}

TEST(ResultTest, CoroutineMacrosPropagateErrors) {
    // block_on hands back the task's own Result and not one nested in another, so a single ok()
    // covers both and error() is the error the parser made.
    auto ok = dl::block_on(co_sum('2', '5'));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 7);
    // '2' parses, so the failure comes from the second co_await, after the coroutine has already
    // resumed once.
    auto bad = dl::block_on(co_sum('2', 'x'));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "Invalid input: not a digit: x");
    auto zero = dl::block_on(co_sum('0', '0'));
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().code(), ErrorCode::UserInputError);
}

TEST(ResultDeathTest, ValueOfErrorStopsWithDebugForm) {
    auto r = parse_digit('x');
    // value() on an error ends the process, so gtest runs the statement in a child and matches its
    // stderr. The pattern is a regular expression, hence the escaped braces.
    EXPECT_DEATH((void)r.value(), "InvalidInput \\{ description: \"not a digit: x\" \\}");
}

}  // namespace
