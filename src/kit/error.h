#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/ints.h"

namespace dl {

// Why an ICC profile (or a transform read from it) cannot be used.
enum class ICCProfileNotSupportedReason : std::uint8_t {
    Only3x3ClutSupported = 0,
    Only3Input3OutputAToBSupported = 1,
    LutAToBTransformOffsetNotHandled = 2,
    ExpectedXYZPCS = 3,
};

// The reason's variant name (also its display and debug form).
std::string_view icc_reason_name(ICCProfileNotSupportedReason reason) noexcept;
std::ostream& operator<<(std::ostream& os, ICCProfileNotSupportedReason reason);

// Expands the fields of an error kind in kit/error_kinds.def: m(field) for each field,
// sep() between two.
#define DL_ERROR_MAP_(m, sep, ...) \
    DL_ERROR_CAT_(DL_ERROR_MAP_, DL_ERROR_COUNT_(__VA_ARGS__))(m, sep __VA_OPT__(, ) __VA_ARGS__)
#define DL_ERROR_MAP_0(m, sep)
#define DL_ERROR_MAP_1(m, sep, a) m(a)
#define DL_ERROR_MAP_2(m, sep, a, b) m(a) sep() m(b)
#define DL_ERROR_MAP_3(m, sep, a, b, c) m(a) sep() m(b) sep() m(c)
#define DL_ERROR_MAP_4(m, sep, a, b, c, d) m(a) sep() m(b) sep() m(c) sep() m(d)
#define DL_ERROR_COUNT_(...) DL_ERROR_COUNT_N_(__VA_ARGS__ __VA_OPT__(, ) 4, 3, 2, 1, 0)
#define DL_ERROR_COUNT_N_(a, b, c, d, n, ...) n
#define DL_ERROR_CAT_(a, b) DL_ERROR_CAT2_(a, b)
#define DL_ERROR_CAT2_(a, b) a##b
#define DL_ERROR_COMMA_() ,
// A field as a factory parameter.
#define DL_ERROR_PARAM_(field) DL_ERROR_PARAM_##field
#define DL_ERROR_PARAM_TEXT(name, slot) std::string name
#define DL_ERROR_PARAM_UINT(type, name, slot) type name
#define DL_ERROR_PARAM_U128(name, slot) u128 name
#define DL_ERROR_PARAM_F32(name, slot) float name
#define DL_ERROR_PARAM_F64(name, slot) double name
#define DL_ERROR_PARAM_CHAR(name) char32_t name
#define DL_ERROR_PARAM_REASON(name) ICCProfileNotSupportedReason name

// The kind of an Error (kit/error_kinds.def). The numbers are stable identities.
enum class ErrorCode : std::uint8_t {
#define DL_ERROR(name, number, ...) name = number,
#include "kit/error_kinds.def"
#undef DL_ERROR
};

inline constexpr std::size_t kErrorCodeCount = 0
#define DL_ERROR(...) +1
#include "kit/error_kinds.def"
#undef DL_ERROR
        ;

// The variant name of an error kind ("InvalidInput").
std::string_view error_code_name(ErrorCode code) noexcept;

namespace detail {
// Payload slots shared by all error kinds; each kind uses the slots of its
// fields in declaration order (texts in s, unsigned integers in u, floats in f).
struct ErrorPayload {
    std::string s[2];
    u128 u[3] = {0, 0, 0};
    double f[3] = {0.0, 0.0, 0.0};
    char32_t ch = 0;
    ICCProfileNotSupportedReason reason = ICCProfileNotSupportedReason::Only3x3ClutSupported;

    bool operator==(const ErrorPayload&) const = default;
};
}  // namespace detail

// The one error type of the system: an error kind with its payload.
// Plain owned data: copyable, movable, safe to hand between threads.
class Error {
public:
    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error();

    ErrorCode code() const noexcept { return code_; }
    std::string_view name() const noexcept { return error_code_name(code_); }

    // One factory per kind, fields in declaration order.
#define DL_ERROR(name, number, form, text, ...) \
    static Error name(DL_ERROR_MAP_(DL_ERROR_PARAM_, DL_ERROR_COMMA_ __VA_OPT__(, ) __VA_ARGS__));
#include "kit/error_kinds.def"
#undef DL_ERROR

    // A JSON reader failure (nlohmann::json::exception or one of its subclasses)
    // becomes JsonParsingFailed with the failure's own text.
    template <class JsonException>
        requires std::derived_from<JsonException, std::exception> && requires(const JsonException& e) { e.id; }
    static Error from_json_error(const JsonException& e) { return JsonParsingFailed(std::string(e.what())); }
    // Operating-system failures become IoFailed with the system's description.
    static Error from_io_error(const std::error_code& ec);
    static Error from_system_error(const std::system_error& e);
    static Error from_errno(int errno_value);

    // Payload accessors. Each returns the field of that name for the kinds that
    // have it, and an empty/zero value for other kinds.
    const std::string& text() const noexcept { return payload().s[0]; }  // the (first) text field
    const std::string& description() const noexcept {
        return code_ == ErrorCode::JPEGDecodeFailed ? payload().s[1] : payload().s[0];
    }
    const std::string& expected_type() const noexcept { return payload().s[0]; }
    const std::string& file_path() const noexcept { return payload().s[0]; }
    const std::string& url() const noexcept { return payload().s[0]; }
    const std::string& stage() const noexcept { return payload().s[0]; }
    const std::string& shader() const noexcept { return payload().s[0]; }
    const std::string& error_message() const noexcept { return payload().s[1]; }
    const std::string& tag() const noexcept { return payload().s[0]; }
    const std::string& color_space() const noexcept { return payload().s[0]; }
    // The value of the kinds holding one unsigned integer (UnsupportedColorType,
    // UnexpectedBitDepth, ICCUnexpectedParametricCurveType, GraphNotFound).
    u128 number() const noexcept { return payload().u[0]; }
    std::uint64_t node_type_id() const noexcept {
        return static_cast<std::uint64_t>(code_ == ErrorCode::NullInputFound ? payload().u[1] : payload().u[0]);
    }
    std::size_t idx() const noexcept { return static_cast<std::size_t>(payload().u[0]); }
    std::uint16_t status_code() const noexcept { return static_cast<std::uint16_t>(payload().u[0]); }
    std::uint32_t glyph_id() const noexcept { return static_cast<std::uint32_t>(payload().u[0]); }
    std::uint32_t max_dimension() const noexcept { return static_cast<std::uint32_t>(payload().u[0]); }
    std::uint32_t requested_width() const noexcept { return static_cast<std::uint32_t>(payload().u[1]); }
    std::uint32_t requested_height() const noexcept { return static_cast<std::uint32_t>(payload().u[2]); }
    std::uint64_t max_size() const noexcept { return static_cast<std::uint64_t>(payload().u[0]); }
    std::uint64_t requested_size() const noexcept { return static_cast<std::uint64_t>(payload().u[1]); }
    u128 graph_id() const noexcept { return payload().u[0]; }
    std::size_t input_idx() const noexcept { return static_cast<std::size_t>(payload().u[2]); }
    // MovieRecipeTimeOutOfRange's value (a 32-bit float, widened exactly).
    double float_value() const noexcept { return payload().f[0]; }
    double timeout_secs() const noexcept { return payload().f[0]; }
    // FontAxisValueOutOfRange's value, min and max.
    double axis_value() const noexcept { return payload().f[0]; }
    double axis_min() const noexcept { return payload().f[1]; }
    double axis_max() const noexcept { return payload().f[2]; }
    char32_t character() const noexcept { return payload().ch; }  // FontCharacterNotFound
    ICCProfileNotSupportedReason reason() const noexcept { return payload().reason; }

    // The user-facing display text.
    std::string to_string() const;
    // The debug form: the kind's name and its fields ("InvalidSlotIdx { idx: 3 }").
    std::string debug_string() const;

    friend bool operator==(const Error& a, const Error& b) noexcept;

private:
    explicit Error(ErrorCode code) noexcept : code_(code) {}
    Error(ErrorCode code, std::unique_ptr<detail::ErrorPayload> payload) noexcept
        : code_(code), payload_(std::move(payload)) {}
    const detail::ErrorPayload& payload() const noexcept;

    ErrorCode code_;
    std::unique_ptr<detail::ErrorPayload> payload_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& os, const Error& e);

// Shortest round-trip float texts, as used in error messages.
// Display: positional, no exponent, integral values without a decimal point.
std::string float_display(double v);
std::string float_display(float v);
// Debug: always with a fractional part or an exponent ("300.0", "1e20").
std::string float_debug(double v);
std::string float_debug(float v);

}  // namespace dl
