/*
 * Builds Error values and renders them as text, driven by the entries of kit/error_kinds.def. The
 * list is expanded twice here: once into the kKinds table, which records each kind's template,
 * form and fields, and once into the factories, which store their arguments in payload slots.
 * Rendering goes the other way: the error code indexes kKinds, each field is read back from its
 * slot, and the pieces go into the display template or the debug form. Table and factories
 * therefore have to agree on slots, which holds because both take them from the same entry. The
 * float and character helpers exist to give those texts a fixed, locale-independent shape.
 */
#include "kit/error.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "kit/result.h"

namespace dl {

namespace {

// Replaces each "{}" of a template by the next argument and each "{i}" by argument i.
std::string fill(std::string_view tpl, const std::vector<std::string>& args) {
    // Scans left to right and copies the literal text before each hole. A "{i}" does not advance
    // the counter used by "{}": with arguments "a" and "b", "{1} {}" gives "b a".
    std::string out;
    out.reserve(tpl.size() + 16);
    std::size_t next = 0, pos = 0;
    while (true) {
        const std::size_t open = tpl.find('{', pos);
        const std::size_t close = open == std::string_view::npos ? open : tpl.find('}', open);
        // Reached when there is no further "{" or when one is never closed; the rest of the
        // template is then copied as it stands after the loop.
        if (close == std::string_view::npos) break;
        std::size_t index = next;
        const std::string_view inside = tpl.substr(open + 1, close - open - 1);
        if (inside.empty()) {
            ++next;
        } else if (std::from_chars(inside.data(), inside.data() + inside.size(), index).ptr !=
                   inside.data() + inside.size()) {
            index = args.size();  // not a hole: kept as it is
        }
        out.append(tpl.substr(pos, open - pos));
        if (index < args.size()) {
            out.append(args[index]);
        } else {
            // Not a number, or no such argument: the braces and their content stay visible in the
            // output.
            out.append(tpl.substr(open, close + 1 - open));
        }
        // Scanning resumes in the template, not in the output, so braces inside an argument's text
        // are never taken for holes.
        pos = close + 1;
    }
    out.append(tpl.substr(pos));
    return out;
}

// Expects a valid scalar value, since it checks neither surrogates nor the upper limit; callers
// filter those first. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_encode(char32_t c) {
    // Not a Unicode scalar value: show the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    append_utf8(out, c);
    return out;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
    // Large enough for the longest case: three characters of prefix, eight hex digits, the closing
    // brace and the terminator make 13.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

// Escapes one code point for a debug form. `quote` is the delimiter that must be escaped.
void append_debug_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\0': out += "\\0"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    // Only the delimiter in use is escaped, so an apostrophe stays plain inside double quotes and
    // a double quote stays plain inside single ones.
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        append_hex_escape(out, c);
        return;
    }
    append_utf8(out, c);
}

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(const std::string& s) {
    // Works on bytes without decoding them: ASCII goes through the escaper, and other bytes are
    // copied unchanged, apart from the two-byte C1 controls.
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            append_debug_escaped(out, b, '"');
            ++i;
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control character (U+0080..U+009F).
            append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
            i += 2;
        } else {
            out += s[i];
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string debug_char(char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        std::string out = "'";
        append_hex_escape(out, c);
        return out + "'";
    }
    std::string out = "'";
    append_debug_escaped(out, c, '\'');
    out += '\'';
    return out;
}

// Shortest round-trip digits of a finite, non-negative float: "d[ddd]" and the
// decimal exponent of the first digit.
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
    // Splits the scientific form produced by std::to_chars: 1250.0 is written "1.25e+03" and
    // yields digits "125" and exponent 3. The sign must be removed beforehand, because everything
    // before the "e" except the point is taken as a digit.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    exponent = 0;
    std::string_view ex = s.substr(e + 1);
    bool neg = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        neg = ex[0] == '-';
        ex.remove_prefix(1);
    }
    for (char c : ex) exponent = exponent * 10 + (c - '0');
    if (neg) exponent = -exponent;
}

// Positional form of digits d1d2...dn x 10^(exponent - n + 1).
std::string positional(const std::string& digits, int exponent, bool always_fraction) {
    // With digits "125", exponent -3 gives "0.00125", exponent 1 gives "12.5" and exponent 4 gives
    // "12500", or "12500.0" when always_fraction is set. The other two branches contain a point
    // anyway.
    std::string out;
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out = digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        if (always_fraction) out += ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

template <class F>
std::string float_display_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string digits;
    int exponent = 0;
    shortest_digits(std::fabs(v), digits, exponent);
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // is shown as "-0".
    std::string out = std::signbit(v) ? "-" : "";
    return out + positional(digits, exponent, false);
}

template <class F>
std::string float_debug_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string digits;
    int exponent = 0;
    F a = std::fabs(v);
    shortest_digits(a, digits, exponent);
    std::string out = std::signbit(v) ? "-" : "";
    // The bounds decide between the two notations: 1e15 prints as "1000000000000000.0" but 1e16 as
    // "1e16", and 0.0001 stays positional while 0.00001 becomes "1e-5".
    if (a == 0 || (exponent >= -4 && exponent < 16)) return out + positional(digits, exponent, true);
    // Exponent form: "1e20", "1.5e-7".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

// The kinds' table, from kit/error_kinds.def.
enum class FieldKind : std::uint8_t { Text, Unsigned, U128, F32, F64, Char, Reason };
// Decides how debug_string writes a kind: the bare name, the name with one value in parentheses,
// or the name with named fields in braces.
enum class Form : std::uint8_t { Unit, Tuple, Struct };

// Says where a field lives in ErrorPayload. The kind selects the array (s, u or f) and slot is the
// index in it; Char and Reason have a single member each and ignore the slot.
struct Field {
    FieldKind kind;
    std::uint8_t slot;
    std::string_view name;
};

struct Kind {
    std::string_view name;
    std::string_view text;
    Form form;
    std::size_t field_count;
    // Only the first field_count entries are meaningful; four is also the most that DL_ERROR_MAP_
    // can expand.
    std::array<Field, 4> fields;
};

// clang-format off
#define DL_ERROR_FORM_UNIT Form::Unit
#define DL_ERROR_FORM_TUPLE Form::Tuple
#define DL_ERROR_FORM_STRUCT Form::Struct
// Pastes the prefix onto a field entry, so that TEXT(url, 0) would become Field{FieldKind::Text,
// 0, "url"}.
#define DL_ERROR_FIELD_(field) DL_ERROR_FIELD_##field
#define DL_ERROR_FIELD_TEXT(name, slot) Field{FieldKind::Text, slot, #name}
// The integer type is dropped here because the payload widens it to u128; only the factory's
// parameter list needs it.
#define DL_ERROR_FIELD_UINT(type, name, slot) Field{FieldKind::Unsigned, slot, #name}
#define DL_ERROR_FIELD_U128(name, slot) Field{FieldKind::U128, slot, #name}
#define DL_ERROR_FIELD_F32(name, slot) Field{FieldKind::F32, slot, #name}
#define DL_ERROR_FIELD_F64(name, slot) Field{FieldKind::F64, slot, #name}
#define DL_ERROR_FIELD_CHAR(name) Field{FieldKind::Char, 0, #name}
#define DL_ERROR_FIELD_REASON(name) Field{FieldKind::Reason, 0, #name}

// Rows follow the order of the .def entries, and the assertions below tie that order to the error
// numbers. This is what allows kKinds to be indexed directly by an ErrorCode.
constexpr Kind kKinds[] = {
#define DL_ERROR(name, number, form, text, ...)                                              \
    Kind{#name, text, DL_ERROR_FORM_##form, DL_ERROR_COUNT_(__VA_ARGS__),                   \
         {DL_ERROR_MAP_(DL_ERROR_FIELD_, DL_ERROR_COMMA_ __VA_OPT__(, ) __VA_ARGS__)}},
#include "kit/error_kinds.def"
#undef DL_ERROR
};
// clang-format on
static_assert(std::size(kKinds) == kErrorCodeCount);

// Expands to one comparison per entry against a running count, so a gap, duplicate or swap stops
// the build: numbers 0, 1, 3 fail at the third entry, where 2 is expected.
constexpr bool listed_by_number() {
    std::size_t i = 0;
#define DL_ERROR(name, number, ...) \
    if (number != i++) return false;
#include "kit/error_kinds.def"
#undef DL_ERROR
    return true;
}
static_assert(listed_by_number(), "kit/error_kinds.def lists the kinds by number, from 0");

// A field's part of the display text.
std::string display(const Field& field, const detail::ErrorPayload& p) {
    switch (field.kind) {
        case FieldKind::Text: return p.s[field.slot];
        // std::to_string has no 128-bit overload, hence the cast back from the widened slot.
        case FieldKind::Unsigned: return std::to_string(static_cast<std::uint64_t>(p.u[field.slot]));
        case FieldKind::U128: return u128_to_string(p.u[field.slot]);
        // The slot holds a double, so the value is narrowed before formatting; otherwise 0.1f
        // would show as 0.10000000149011612 instead of 0.1.
        case FieldKind::F32: return float_display(static_cast<float>(p.f[field.slot]));
        case FieldKind::F64: return float_display(p.f[field.slot]);
        case FieldKind::Char: return utf8_encode(p.ch);
        case FieldKind::Reason: return std::string(icc_reason_name(p.reason));
    }
    return {};
}

// A field's part of the debug form.
std::string debug(const Field& field, const detail::ErrorPayload& p) {
    switch (field.kind) {
        // Text is quoted and escaped here, so its limits and control characters stay visible,
        // whereas display inserts it raw.
        case FieldKind::Text: return debug_quote(p.s[field.slot]);
        case FieldKind::Unsigned: return std::to_string(static_cast<std::uint64_t>(p.u[field.slot]));
        case FieldKind::U128: return u128_to_string(p.u[field.slot]);
        case FieldKind::F32: return float_debug(static_cast<float>(p.f[field.slot]));
        case FieldKind::F64: return float_debug(p.f[field.slot]);
        case FieldKind::Char: return debug_char(p.ch);
        case FieldKind::Reason: return std::string(icc_reason_name(p.reason));
    }
    return {};
}

}  // namespace

std::string float_display(double v) { return float_display_impl(v); }
// A separate float overload matters because the shortest round-trip digits depend on the type.
std::string float_display(float v) { return float_display_impl(v); }
std::string float_debug(double v) { return float_debug_impl(v); }
std::string float_debug(float v) { return float_debug_impl(v); }

std::string_view icc_reason_name(ICCProfileNotSupportedReason reason) noexcept {
    switch (reason) {
        case ICCProfileNotSupportedReason::Only3x3ClutSupported: return "Only3x3ClutSupported";
        case ICCProfileNotSupportedReason::Only3Input3OutputAToBSupported: return "Only3Input3OutputAToBSupported";
        case ICCProfileNotSupportedReason::LutAToBTransformOffsetNotHandled: return "LutAToBTransformOffsetNotHandled";
        case ICCProfileNotSupportedReason::ExpectedXYZPCS: return "ExpectedXYZPCS";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& os, ICCProfileNotSupportedReason reason) {
    return os << icc_reason_name(reason);
}

std::string_view error_code_name(ErrorCode code) noexcept {
    const auto i = static_cast<std::size_t>(code);
    // The bounds check covers codes cast from arbitrary numbers. The returned view refers to
    // static storage and does not expire.
    return i < kErrorCodeCount ? kKinds[i].name : "Unknown";
}

// Each Error owns its payload alone, so copying duplicates it; a null payload stays null and costs
// no allocation.
Error::Error(const Error& other)
    : code_(other.code_),
      payload_(other.payload_ ? std::make_unique<detail::ErrorPayload>(*other.payload_) : nullptr) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        code_ = other.code_;
        payload_ = other.payload_ ? std::make_unique<detail::ErrorPayload>(*other.payload_) : nullptr;
    }
    return *this;
}

Error::~Error() = default;

const detail::ErrorPayload& Error::payload() const noexcept {
    // Stands in for a null payload, as found in kinds without fields and in moved-from errors, so
    // the accessors can return references without checking.
    static const detail::ErrorPayload empty{};
    return payload_ ? *payload_ : empty;
}

// Compares through payload(), so a null payload equals one with all slots at their defaults. An
// error holding a NaN is not equal even to itself.
bool operator==(const Error& a, const Error& b) noexcept { return a.code_ == b.code_ && a.payload() == b.payload(); }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

Error Error::from_io_error(const std::error_code& ec) { return IoFailed(ec.message()); }

Error Error::from_system_error(const std::system_error& e) { return IoFailed(std::string(e.what())); }

// The caller must save errno before any call that could overwrite it.
Error Error::from_errno(int errno_value) { return from_io_error(std::error_code(errno_value, std::system_category())); }

std::string Error::to_string() const {
    const auto i = static_cast<std::size_t>(code_);
    if (i >= kErrorCodeCount) return std::string(name());
    const Kind& kind = kKinds[i];
    std::vector<std::string> args;
    // Arguments are collected in declaration order, which is what the "{i}" numbers of the
    // template refer to.
    for (std::size_t f = 0; f < kind.field_count; ++f) args.push_back(display(kind.fields[f], payload()));
    return fill(kind.text, args);
}

std::string Error::debug_string() const {
    const auto i = static_cast<std::size_t>(code_);
    if (i >= kErrorCodeCount || kKinds[i].form == Form::Unit) return std::string(name());
    const Kind& kind = kKinds[i];
    std::string out(kind.name);
    // The tuple form prints the first field only, so a kind with several fields has to use the
    // struct form.
    if (kind.form == Form::Tuple) return out + "(" + debug(kind.fields[0], payload()) + ")";
    for (std::size_t f = 0; f < kind.field_count; ++f) {
        // The opening brace is written together with the first field: InvalidSlotIdx with idx 3
        // builds "InvalidSlotIdx", " { ", "idx", ": ", "3" and finally " }".
        out += f == 0 ? " { " : ", ";
        out += kind.fields[f].name;
        out += ": ";
        out += debug(kind.fields[f], payload());
    }
    return out + " }";
}

// Counterpart of DL_ERROR_FIELD_: each macro writes the slot that the table later reads. A new
// field type needs both, plus a DL_ERROR_PARAM_ macro.
#define DL_ERROR_STORE_(field) DL_ERROR_STORE_##field
#define DL_ERROR_STORE_TEXT(name, slot) p->s[slot] = std::move(name);
#define DL_ERROR_STORE_UINT(type, name, slot) p->u[slot] = name;
#define DL_ERROR_STORE_U128(name, slot) p->u[slot] = name;
#define DL_ERROR_STORE_F32(name, slot) p->f[slot] = name;
#define DL_ERROR_STORE_F64(name, slot) p->f[slot] = name;
#define DL_ERROR_STORE_CHAR(name) p->ch = name;
#define DL_ERROR_STORE_REASON(name) p->reason = name;
// Empty separator: the stores are statements with their own semicolons, so a comma between them
// would not compile.
#define DL_ERROR_NOTHING_()
// Defines one factory per kind. For kinds without fields the __VA_OPT__ part vanishes, p stays
// null and nothing is allocated.
#define DL_ERROR(name, number, form, text, ...)                                                     \
    Error Error::name(DL_ERROR_MAP_(DL_ERROR_PARAM_, DL_ERROR_COMMA_ __VA_OPT__(, ) __VA_ARGS__)) { \
        std::unique_ptr<detail::ErrorPayload> p;                                                    \
        __VA_OPT__(p = std::make_unique<detail::ErrorPayload>();                                    \
                   DL_ERROR_MAP_(DL_ERROR_STORE_, DL_ERROR_NOTHING_, __VA_ARGS__))                  \
        return Error(ErrorCode::name, std::move(p));                                                \
    }
#include "kit/error_kinds.def"
#undef DL_ERROR

namespace detail {

void result_value_on_error(const Error& e) noexcept {
    std::fprintf(stderr, "fatal: value taken from a Result holding an error: %s\n", e.debug_string().c_str());
    // abort need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// Mirror case of the function above; there is no error to describe, so the message is fixed.
// Neither function returns.
void result_error_on_value() noexcept {
    std::fprintf(stderr, "fatal: error taken from a Result holding a value\n");
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace dl
